#include "ovra/cpu/pooling3d_op.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "runtime/base/arith.h"

namespace vorta::ovra::cpu {
namespace {

// Words of the Pooling3D layer record.
enum Pool3DByte : uint32_t {
  kPadModeAt = 32,
  kPadValueAt = 40,
  kKernelAt = 48,  ///< depth, height, width
  kStrideAt = 60,
  kMethodAt = 100,
};
// Pads in the record: depth front 72, top 76, left 80, bottom 84, right 88, depth back 92.
constexpr uint32_t kBeforeAt[3] = {72, 76, 80}, kAfterAt[3] = {92, 84, 88};

int32_t word(const OpView& op, uint32_t byte) {
  int32_t v = 0;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&op.head()) + byte, sizeof v);
  return v;
}

// One axis: input size, kernel, stride and pads; output size from the output tensor.
struct Axis {
  int64_t in, k, s, before, after, out;
  int64_t padded() const { return before + in + after; }
};

enum class Place { kInput, kPad, kBeyond };

// A window position p of the padded axis: inside the input, in the padding, or past the padded
// extent (the ceil-style windows), where it contributes the neutral start value and is not counted.
inline Place placeOf(const Axis& a, int64_t p) {
  if (p >= a.before && p < a.before + a.in) return Place::kInput;
  return p >= 0 && p < a.padded() ? Place::kPad : Place::kBeyond;
}

// The averaging count along one axis: the window clipped to the padded extent, or to the input in
// pad mode 1.
int64_t clippedLength(const Axis& a, int64_t o, bool inputOnly) {
  const int64_t lo = o * a.s - a.before, hi = lo + a.k;
  const int64_t low = inputOnly ? 0 : -a.before, high = inputOnly ? a.in : a.in + a.after;
  return std::max<int64_t>(0, std::min(hi, high) - std::max(lo, low));
}

template <class T>
struct Planes {
  const T* data;
  int64_t plane, pitch;  // elements between depth planes and rows
};

struct Pool {
  Axis axes[3];  // depth, height, width
  bool average;
  bool inputOnly;
  uint8_t padByte;
};

float reciprocal(const Pool& p, int64_t od, int64_t oh, int64_t ow) {
  const float count = static_cast<float>(clippedLength(p.axes[0], od, p.inputOnly)) *
                      static_cast<float>(clippedLength(p.axes[1], oh, p.inputOnly)) *
                      static_cast<float>(clippedLength(p.axes[2], ow, p.inputOnly));
  return count > 0.0f ? 1.0f / count : 1.0f;
}

// One output value of a channel. Float max starts from the most negative float and lets NaN win;
// averages add in the order depth, row, column.
template <class T>
T window(const Pool& p, const T* channel, int64_t plane, int64_t pitch, int64_t od, int64_t oh, int64_t ow) {
  const Axis &ad = p.axes[0], &ah = p.axes[1], &aw = p.axes[2];
  constexpr bool kFloat = std::is_same_v<T, float>;
  float best = -FLT_MAX, sum = 0.0f;
  uint32_t bestByte = 0, total = 0;
  for (int64_t z = od * ad.s; z < od * ad.s + ad.k; ++z) {
    const Place pz = placeOf(ad, z);
    for (int64_t y = oh * ah.s; y < oh * ah.s + ah.k; ++y) {
      const Place py = placeOf(ah, y);
      for (int64_t x = ow * aw.s; x < ow * aw.s + aw.k; ++x) {
        const Place px = placeOf(aw, x);
        const bool beyond = pz == Place::kBeyond || py == Place::kBeyond || px == Place::kBeyond;
        const bool input = pz == Place::kInput && py == Place::kInput && px == Place::kInput;
        if (beyond) continue;  // neutral for every method
        if constexpr (kFloat) {
          const float v = input ? channel[(z - ad.before) * plane + (y - ah.before) * pitch + (x - aw.before)]
                          : p.average ? 0.0f
                                      : -FLT_MAX;
          if (p.average) {
            sum += v;
          } else {
            best = max_nan(best, v);
          }
        } else {
          const uint32_t v =
              input       ? channel[(z - ad.before) * plane + (y - ah.before) * pitch + (x - aw.before)]
              : p.average ? p.padByte
                          : 0u;
          total += v;
          bestByte = std::max(bestByte, v);
        }
      }
    }
  }
  if constexpr (kFloat) {
    return p.average ? sum * reciprocal(p, od, oh, ow) : best;
  } else {
    if (!p.average) return static_cast<T>(bestByte);
    const float v = std::fma(static_cast<float>(total), reciprocal(p, od, oh, ow), 0.5f);
    return static_cast<T>(std::min<uint32_t>(saturate_trunc<uint32_t>(v), 255u));
  }
}

template <class T>
void poolAll(const Pool& p, const Tensor& in, Tensor& out) {
  const int64_t inPitch = rowPitch5D(in), inPlane = int64_t{in.h} * inPitch;
  const int64_t outPitch = rowPitch5D(out), outPlane = int64_t{out.h} * outPitch;
  const T* src = dataOf<const T>(in);
  T* dst = dataOf<T>(out);
  for (uint64_t b = 0; b < in.n; ++b)
    for (uint64_t c = 0; c < in.c; ++c) {
      const T* channel = src + (b * in.c + c) * in.d * inPlane;
      T* result = dst + (b * out.c + c) * out.d * outPlane;
      for (int64_t od = 0; od < p.axes[0].out; ++od)
        for (int64_t oh = 0; oh < p.axes[1].out; ++oh)
          for (int64_t ow = 0; ow < p.axes[2].out; ++ow)
            result[od * outPlane + oh * outPitch + ow] = window<T>(p, channel, inPlane, inPitch, od, oh, ow);
    }
}

}  // namespace

uint32_t mf_ZelN_Pooling3D_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const Tensor* in = op.input();
  Tensor* out = op.output();
  const bool bytes = in && isType(*in, DType::kUint8);
  if (!in || !out || (!bytes && !isType(*in, DType::kFloat32))) {
    OVRA_REPORT("[Error]: Unsupported Data Type.");
    return kZelNUnsupported;
  }
  if (out->n != in->n) {
    report("mf_ZelN_Pooling3D_Batch_forward", __LINE__,
           "Error: The batch size of input and output is not equal.");
    OVRA_REPORT("[ERROR] mf_ZelN_Pooling_FLOAT_OpEnv_KnlSlide");
    return kZelNBadArgument;
  }
  Pool p{};
  const uint32_t dimsAt[3] = {in->d, in->h, in->w}, outAt[3] = {out->d, out->h, out->w};
  bool fits = out->dataType == in->dataType && out->c >= in->c && dataOf<void>(*in) && dataOf<void>(*out);
  for (int a = 0; a < 3; ++a) {
    Axis& x = p.axes[a];
    x = {dimsAt[a],
         word(op, kKernelAt + 4 * a),
         word(op, kStrideAt + 4 * a),
         word(op, kBeforeAt[a]),
         word(op, kAfterAt[a]),
         outAt[a]};
    fits = fits && x.k >= 1 && x.s >= 1 && x.before >= 0 && x.after >= 0;
  }
  if (!fits) {
    OVRA_REPORT("Error: a 3-D pooling of %ux%ux%u into %ux%ux%u does not fit its window.", in->d, in->h,
                in->w, out->d, out->h, out->w);
    OVRA_REPORT("[ERROR] mf_ZelN_Pooling_FLOAT_OpEnv_KnlSlide");
    return kZelNBadArgument;
  }
  p.average = word(op, kMethodAt) == 1;
  p.inputOnly = word(op, kPadModeAt) == 1;
  p.padByte = static_cast<uint8_t>(word(op, kPadValueAt));
  if (bytes) {
    poolAll<uint8_t>(p, *in, *out);
  } else {
    poolAll<float>(p, *in, *out);
  }
  return kZelNOk;
}

namespace {

// The init: the tag, the scratch offset 0, the scratch size (word 2) kept as the blob gives it, the
// spare words zeroed.
void initPooling3D(Net*, void* object) {
  auto* words = static_cast<uint32_t*>(object);
  words[0] = tagOf(kCpuPooling3DClass);
  words[1] = 0;
  for (uint32_t i = 3; i < kPooling3DEnvSize / 4; ++i) words[i] = 0;
}

}  // namespace

const OpEnvDef kPooling3DDef =
    opEnvDef<kPooling3DEnvSize, initPooling3D, mf_ZelN_OpEnvRebaseScratch, mf_ZelN_Pooling3D_OpEnv_Forward>();

}  // namespace vorta::ovra::cpu
