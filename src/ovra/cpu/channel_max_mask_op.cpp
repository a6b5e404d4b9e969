/*
 * Marks, at each position, the channels that equal the maximum across channels, writing 1.0 for
 * floats and 255 for bytes, and zero elsewhere. The forward validates shapes and scratch size,
 * then maskItems makes two passes over each image: one gathers the maximum in scratch, the next
 * compares against it. scratchNeed serves both the size query and the forward's check, so the two
 * agree on the requirement.
 */
#include "ovra/cpu/channel_max_mask_op.h"

#include <algorithm>
#include <limits>

#include "ovra/cpu/elementwise_frame.h"
#include "ovra/cpu/op_scratch.h"
#include "runtime/base/arith.h"

namespace vorta::ovra::cpu {
namespace {

constexpr uint8_t kByteOn = 255;

uint64_t scratchNeed(const Tensor& x) {
  return isType(x, DType::kFloat32) ? uint64_t{x.h} * x.w * sizeof(float) : uint64_t{x.h} * rowPitch(x);
}

template <class T>
void maskItems(const Tensor& x, const Tensor& y, T* best, uint64_t span, uint64_t inPlane, uint64_t outPlane,
               T lowest, T on) {
  for (uint64_t n = 0; n < y.n; ++n) {
    // The scratch holds one image's maximum and is reused, so it must be reset or the previous
    // image's values would leak in.
    std::fill(best, best + span, lowest);
    const T* in = dataOf<const T>(x) + n * x.c * inPlane;
    T* out = dataOf<T>(y) + n * y.c * outPlane;
    for (uint64_t k = 0; k < y.c; ++k)
      for (uint64_t i = 0; i < span; ++i) best[i] = std::max(best[i], in[k * inPlane + i]);
    // Ties are all marked: bytes 3, 7, 7 become 0, 255, 255. A float NaN is never marked, as it
    // neither replaces the maximum nor equals it.
    for (uint64_t k = 0; k < y.c; ++k)
      for (uint64_t i = 0; i < span; ++i) out[k * outPlane + i] = in[k * inPlane + i] == best[i] ? on : T{0};
  }
}

uint32_t channelMaxMaskForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status, isFloat] = OVRA_FLOAT_OR_BYTES_OPERANDS(op);
  if (status != kZelNOk) return status;
  if (y->n < 1) return kZelNOk;
  void* scratch = op.scratch();
  // Each tensor keeps its own plane; an output plane holds every position the input's plane marks.
  const uint64_t inPlane = isFloat ? floatPlane(*x) : uint64_t{x->h} * rowPitch(*x);
  const uint64_t outPlane = isFloat ? floatPlane(*y) : uint64_t{y->h} * rowPitch(*y);
  // Float planes are processed without their trailing padding, byte planes with their row padding,
  // which matches the element count behind scratchNeed.
  const uint64_t span = isFloat ? uint64_t{x->h} * x->w : inPlane;
  if (!dataOf<void>(*x) || !dataOf<void>(*y) || y->dataType != x->dataType || outPlane < span ||
      x->c < y->c || x->n < y->n) {
    OVRA_REPORT_SHAPES(*x, *y);
    return kZelNBadArgument;
  }
  if (scratch == nullptr ||
      static_cast<uint64_t>(static_cast<uint32_t>(op.scratchSize())) < scratchNeed(*x)) {
    OVRA_REPORT("Error: ChannelMaxMask scratch of %u bytes for %llu.",
                static_cast<uint32_t>(op.scratchSize()), static_cast<unsigned long long>(scratchNeed(*x)));
    return kZelNBadArgument;
  }
  if (isFloat) {
    maskItems(*x, *y, static_cast<float*>(scratch), span, inPlane, outPlane,
              std::numeric_limits<float>::lowest(), 1.0f);
  } else {
    maskItems(*x, *y, static_cast<uint8_t*>(scratch), span, inPlane, outPlane, uint8_t{0}, kByteOn);
  }
  return kZelNOk;
}

}  // namespace

uint32_t channelMaxMaskScratchBytes(const Net* net, uint32_t layer) {
  const OpView op = layerOp(net, layer);
  const Tensor* x = op.input();
  if (!x) return 0;
  // The forward compares the scratch it is given with the uncapped need, so a buffer smaller than
  // this value is refused there rather than overrun.
  const uint64_t bytes = scratchNeed(*x);
  return scratchCapped(bytes);
}

const OpEnvDef kChannelMaxMaskDef =
    opEnvDef<kChannelMaxMaskEnvSize, initKeepingScratch<kCpuChannelMaxMaskClass, kChannelMaxMaskEnvSize>,
             mf_ZelN_OpEnvRebaseScratch, channelMaxMaskForward>();

}  // namespace vorta::ovra::cpu
