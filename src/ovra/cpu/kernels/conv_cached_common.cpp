// The padding step and the activation that every cache-blocked float kernel shares.

#include <algorithm>
#include <cstring>

#include "ovra/cpu/kernels/conv_cached.h"
#include "runtime/base/arith.h"

namespace vorta::ovra {

// `padded` must hold inChannels x sp floats. A 5 x 5 input with pads of 1 gives wp = hp = 7 and
// planes 52 floats apart (49 rounded up). A second call returns at once, since the pads are then
// 0.
void mf_ZelN_Conv_Cached_PadInput_FLOAT(ConvCacheArgs* a) {
  if (a->padLeft == 0 && a->padTop == 0 && a->padRight == 0 && a->padBottom == 0) return;
  const int64_t wp = int64_t{a->padLeft} + a->inWidth + a->padRight;
  const int64_t hp = int64_t{a->padTop} + a->inHeight + a->padBottom;
  const int64_t sp = (hp * wp + 3) & ~int64_t{3};
  for (int32_t c = 0; c < a->inChannels; ++c) {
    float* dst = a->padded + c * sp;
    const float* src = a->input + int64_t{c} * a->inPlaneStride;
    std::fill_n(dst, a->padTop * wp, 0.0f);
    dst += a->padTop * wp;
    for (int32_t y = 0; y < a->inHeight; ++y, dst += wp) {
      std::fill_n(dst, a->padLeft, 0.0f);
      std::memcpy(dst + a->padLeft, src + int64_t{y} * a->inWidth, sizeof(float) * a->inWidth);
      std::fill_n(dst + a->padLeft + a->inWidth, a->padRight, 0.0f);
    }
    std::fill_n(dst, a->padBottom * wp, 0.0f);
  }
  // Changed only after the last channel, because the copy loop still reads the old pointer, sizes
  // and strides.
  a->input = a->padded;
  a->inHeight = static_cast<int32_t>(hp);
  a->inWidth = static_cast<int32_t>(wp);
  a->inPlaneStride = static_cast<int32_t>(sp);
  a->padLeft = a->padTop = a->padRight = a->padBottom = 0;
}

float applyCached(const CachedActivation& act, float v, float slope) {
  switch (act.kind) {
    case 1:
    case 2: {
      const float low = max_nan(v, 0.0f);
      // The comparison is false for NaN, so NaN passes through; with clampMax = 6, 7.5 becomes 6
      // and -2 becomes 0.
      return low > act.clampMax ? act.clampMax : low;
    }
    case 3: return v <= 0.0f ? v * slope : v;
    default: return v;
  }
}

// The caller looks up `slope` for the row's channel; act.slopes is not read here. Each value
// depends on its own index alone, which is what permits working in place.
void applyCachedRow(const CachedActivation& act, const float* in, float* out, int32_t n, float slope) {
  switch (act.kind) {
    case 1:
    case 2:
      for (int32_t i = 0; i < n; ++i) {
        const float low = max_nan(in[i], 0.0f);
        out[i] = low > act.clampMax ? act.clampMax : low;
      }
      return;
    case 3:
      for (int32_t i = 0; i < n; ++i) out[i] = in[i] <= 0.0f ? in[i] * slope : in[i];
      return;
    default:
      if (in != out) std::copy_n(in, n, out);
  }
}

}  // namespace vorta::ovra
