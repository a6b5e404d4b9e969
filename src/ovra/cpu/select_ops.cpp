/*
 * Implements two float selections over tensors: the position of the largest value along an axis,
 * and the values on which two inputs agree. Each forward takes its tensors through an OpView,
 * checks types, shapes and data before the first write, and then walks images and channels by
 * plane stride, leaving plane padding untouched. The forwards share no state and are local to this
 * unit; the definitions at the end make them reachable.
 */
#include "ovra/cpu/select_ops.h"

#include <cstdio>
#include <limits>

namespace vorta::ovra::cpu {
namespace {

struct ArgMaxLayer {
  LayerHead head;
  uint32_t axis;
};

constexpr uint32_t kChannelAxis = 1, kColumnAxis = 3;
// The scan needs a value strictly above this to move, so a run holding nothing but NaN or minus
// infinity yields index 0, as does an empty run.
constexpr float kLowest = -std::numeric_limits<float>::max();

// The index of the first largest of `count` values `stride` apart; the scan moves on only for a
// strictly greater value.
uint32_t firstLargest(const float* v, uint64_t count, uint64_t stride) {
  // For 2, 5, 5, 1 the best moves to 2 at index 0, then to 5 at index 1; the second 5 is not
  // greater, so the result is 1.
  float best = kLowest;
  uint32_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (v[i * stride] > best) best = v[i * stride], at = static_cast<uint32_t>(i);
  }
  return at;
}

// Writes indices as int32 or float, following the output's type. Unsupported axes and types return
// without a report, whereas a shape mismatch is reported.
uint32_t mf_ZelN_ArgMax_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const InOut io = operands(op);
  if (io.status != kZelNOk) return io.status;
  const Tensor *x = io.x, *y = io.y;
  const uint32_t axis = op.params<ArgMaxLayer>().axis;
  if ((axis != kChannelAxis && axis != kColumnAxis) || !isType(*x, DType::kFloat32)) return kZelNUnsupported;
  const bool asInt = isType(*y, DType::kInt32);
  if (!asInt && !isType(*y, DType::kFloat32)) return kZelNUnsupported;
  // Goes to standard output on every call with an int32 output, even one refused just below.
  if (asInt) std::printf("argmax: out:%d in:%d  axis: %d \n", 4, 1, static_cast<int>(axis));
  // Axis 1 gives one plane of the input's h x w, axis 3 one column per row of every channel.
  const bool channels = axis == kChannelAxis;
  // The output may be larger than needed: surplus images, planes (axis 1) or columns (axis 3) are
  // accepted and left as they were.
  const bool fits = y->n >= x->n && y->h == x->h &&
                    (channels ? y->c >= 1 && y->w == x->w : y->c == x->c && y->w >= 1) && dataOf<void>(*x) &&
                    dataOf<void>(*y);
  if (!fits) {
    OVRA_REPORT("[ERROR] ArgMax of %ux%ux%u into %ux%ux%u.", x->c, x->h, x->w, y->c, y->h, y->w);
    return kZelNBadArgument;
  }
  const uint64_t Pi = floatPlane(*x), Po = floatPlane(*y), W = x->w, H = x->h;
  const auto put = [&](uint64_t at, uint32_t index) {
    if (asInt)
      dataOf<int32_t>(*y)[at] = static_cast<int32_t>(index);
    else
      dataOf<float>(*y)[at] = static_cast<float>(index);
  };
  for (uint64_t n = 0; n < x->n; ++n) {
    const float* in = dataOf<const float>(*x) + n * x->c * Pi;
    const uint64_t out = n * y->c * Po;
    if (channels) {
      // Channels of one pixel lie a plane apart: with 3 channels and a plane of 16, pixel 2
      // compares values 2, 18 and 34. The index lands in plane 0 of the output image.
      for (uint64_t i = 0; i < H * W; ++i) put(out + i, firstLargest(in + i, x->c, Pi));
    } else {
      // Each row of W adjacent values gives one index, stored in column 0 of the matching output
      // row; the row stride is therefore the output's own width.
      for (uint64_t k = 0; k < x->c; ++k)
        for (uint64_t r = 0; r < H; ++r)
          put(out + k * Po + r * y->w, firstLargest(in + k * Pi + r * W, W, 1));
    }
  }
  return kZelNOk;
}

// Keeps a value where both inputs are equal and writes 0 elsewhere. A wrong output type returns
// kZelNUnsupported, a wrong input type kZelNBadArgument.
uint32_t mf_ZelN_EqualSelect_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const Tensor* a = op.input(0);
  const Tensor* b = op.input(1);
  const Tensor* y = op.output();
  if (!a || !b || !y) return kZelNBadArgument;
  if (!isType(*y, DType::kFloat32)) {
    OVRA_REPORT("[ERROR] Unsupported data type in EqualSelect.");
    return kZelNUnsupported;
  }
  if (!isType(*a, DType::kFloat32) || !isType(*b, DType::kFloat32)) {
    OVRA_REPORT("[ERROR] mf_ZelN_EqualSelect_OpEnv_Neon_FL.");
    return kZelNBadArgument;
  }
  // Types are checked even for an empty output, but data pointers and shapes are not.
  if (y->n < 1) return kZelNOk;
  if (!dataOf<void>(*a) || !dataOf<void>(*b) || !dataOf<void>(*y)) {
    OVRA_REPORT("pfIn0ImgData: %p, pfIn1ImgData: %p, pfOutImgData: %p\n", dataOf<void>(*a), dataOf<void>(*b),
                dataOf<void>(*y));
    OVRA_REPORT("[ERROR] mf_ZelN_EqualSelect_Neon_FL_InterFace.");
    OVRA_REPORT("[ERROR] mf_ZelN_EqualSelect_OpEnv_Neon_FL.");
    return kZelNBadArgument;
  }
  // The output's plane is the stride of all three tensors: both inputs must have it, and the reference
  // the output's shape as well.
  const uint64_t P = floatPlane(*y);
  const auto same = [&](const Tensor& t) {
    return t.c == y->c && t.h == y->h && t.w == y->w && t.n >= y->n && floatPlane(t) == P;
  };
  if (!same(*a) || !same(*b)) {
    OVRA_REPORT(
        "iInW: %d, iOutW: %d, iInH: %d, iOutH: %d, iInCh: %d, iOutCh: %d, iInPitch: %d, iOutPitch: %d\n",
        static_cast<int>(a->w), static_cast<int>(y->w), static_cast<int>(a->h), static_cast<int>(y->h),
        static_cast<int>(a->c), static_cast<int>(y->c), static_cast<int>(P), static_cast<int>(P));
    OVRA_REPORT("[ERROR] mf_ZelN_EqualSelect_Neon_FL_InterFace.");
    OVRA_REPORT("[ERROR] mf_ZelN_EqualSelect_OpEnv_Neon_FL.");
    return kZelNBadArgument;
  }
  const uint64_t N = uint64_t{y->h} * y->w;
  // One counter can run over images and channels together because all three tensors agree in
  // channel count and plane stride.
  for (uint64_t p = 0; p < uint64_t{y->n} * y->c; ++p) {
    const float* u = dataOf<const float>(*a) + p * P;
    const float* v = dataOf<const float>(*b) + p * P;
    float* o = dataOf<float>(*y) + p * P;
    // The comparison is exact, without tolerance: 1, 2, 3 against 1, 5, 3 gives 1, 0, 3. NaN
    // equals nothing, so it gives 0.
    for (uint64_t i = 0; i < N; ++i) o[i] = u[i] == v[i] ? u[i] : 0.0f;
  }
  return kZelNOk;
}

}  // namespace

const OpEnvDef kEqualSelectDef =
    plainOpEnvDef<kCpuEqualSelectClass, kSelectEnvSize, mf_ZelN_EqualSelect_OpEnv_Forward>();
const OpEnvDef kArgMaxDef = plainOpEnvDef<kCpuArgMaxClass, kSelectEnvSize, mf_ZelN_ArgMax_OpEnv_Forward>();

}  // namespace vorta::ovra::cpu
