#include "ovra/cpu/kernels/deconv.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vorta::ovra {
namespace {

// The generic routine starts from the bias for any non-zero `hasBias`, the fixed kernels only for 1.
void startPlanes(float* out, int32_t channels, int32_t plane, const float* bias, int32_t hasBias) {
  for (int32_t o = 0; o < channels; ++o) {
    const float v = hasBias != 0 ? bias[o] : 0.0f;
    std::fill(out + static_cast<int64_t>(o) * plane, out + static_cast<int64_t>(o + 1) * plane, v);
  }
}

// One input channel's products with one output channel's filter, added to the output plane.
inline void scatterChannel(const float* in, int32_t inH, int32_t inW, const float* w, int32_t taps,
                           const int32_t* offsets, float* plane, int64_t rowStep, int32_t colStep) {
  for (int32_t y = 0; y < inH; ++y)
    for (int32_t x = 0; x < inW; ++x) {
      const float v = in[static_cast<int64_t>(y) * inW + x];
      float* base = plane + y * rowStep + static_cast<int64_t>(x) * colStep;
      for (int32_t t = 0; t < taps; ++t) base[offsets[t]] = std::fma(w[t], v, base[offsets[t]]);
    }
}

}  // namespace

void deconvGenericFloat(const DeconvArgsFloat& a, const DeconvGeometry& g, DeconvOrder order,
                        int32_t* offsets) {
  const int32_t taps = g.kh * g.kw;
  for (int32_t ky = 0; ky < g.kh; ++ky)
    for (int32_t kx = 0; kx < g.kw; ++kx) offsets[ky * g.kw + kx] = ky * g.dh * a.outW + kx * g.dw;
  startPlanes(a.out, a.outC, a.outPlane, a.bias, a.hasBias);
  const int64_t rowStep = int64_t{g.sh} * a.outW;
  for (int32_t o = 0; o < a.outC; ++o) {
    float* plane = a.out + static_cast<int64_t>(o) * a.outPlane;
    const float* filters = a.weights + static_cast<int64_t>(o) * a.inC * taps;
    if (order == DeconvOrder::kChannelOuter) {
      for (int32_t i = 0; i < a.inC; ++i)
        scatterChannel(a.in + static_cast<int64_t>(i) * a.inPlane, a.inH, a.inW,
                       filters + static_cast<int64_t>(i) * taps, taps, offsets, plane, rowStep, g.sw);
      continue;
    }
    for (int32_t y = 0; y < a.inH; ++y)
      for (int32_t x = 0; x < a.inW; ++x) {
        float* base = plane + y * rowStep + static_cast<int64_t>(x) * g.sw;
        for (int32_t i = 0; i < a.inC; ++i) {
          const float v = a.in[static_cast<int64_t>(i) * a.inPlane + static_cast<int64_t>(y) * a.inW + x];
          const float* w = filters + static_cast<int64_t>(i) * taps;
          for (int32_t t = 0; t < taps; ++t) base[offsets[t]] = std::fma(w[t], v, base[offsets[t]]);
        }
      }
  }
}

void deconvGenericU8(const DeconvArgsU8& a, const DeconvGeometry& g, int32_t* offsets) {
  const int32_t taps = g.kh * g.kw;
  for (int32_t ky = 0; ky < g.kh; ++ky)
    for (int32_t kx = 0; kx < g.kw; ++kx) offsets[ky * g.kw + kx] = ky * g.dh * a.accPitch + kx * g.dw;
  const int64_t round = int64_t{1} << (a.shift - 1);
  for (int32_t o = 0; o < a.outC; ++o) {
    int32_t* acc = a.acc;  // one accumulator plane, reused channel after channel
    std::fill(acc, acc + a.accPlane, a.hasBias == 1 ? a.bias[o] : 0);
    for (int32_t y = 0; y < a.inH; ++y)
      for (int32_t x = 0; x < a.inW; ++x) {
        int32_t* base = acc + static_cast<int64_t>(y) * g.sh * a.accPitch + static_cast<int64_t>(x) * g.sw;
        for (int32_t i = 0; i < a.inC; ++i) {
          const int32_t v =
              int32_t{a.in[static_cast<int64_t>(i) * a.inPlane + static_cast<int64_t>(y) * a.inPitch + x]} -
              a.inZero;
          const uint8_t* w = a.weights + (static_cast<int64_t>(o) * a.inC + i) * taps;
          for (int32_t t = 0; t < taps; ++t) {
            // Sums wrap in 32 bits.
            const uint32_t p = static_cast<uint32_t>((int32_t{w[t]} - a.weightZero) * v);
            base[offsets[t]] = static_cast<int32_t>(static_cast<uint32_t>(base[offsets[t]]) + p);
          }
        }
      }
    uint8_t* dst = a.out + static_cast<int64_t>(o) * a.outPlane;
    for (int32_t y = 0; y < a.outH; ++y)
      for (int32_t x = 0; x < a.outW; ++x) {
        const int64_t q =
            ((int64_t{acc[static_cast<int64_t>(y) * a.accPitch + x]} * a.multiplier + round) >> a.shift) +
            a.outZero;
        dst[static_cast<int64_t>(y) * a.outPitch + x] = static_cast<uint8_t>(std::clamp<int64_t>(q, 0, 255));
      }
  }
}

namespace {

template <class T>
uint32_t cut(const T* src, T* dst, const CutArgs& c, const char* tag) {
  const int32_t growH = c.grow[0] + c.grow[2], growW = c.grow[1] + c.grow[3];
  // The window must also lie inside the full result: output padding past an end pad would leave it.
  if (c.dstH != c.srcH - c.top - c.bottom + growH || c.dstW != c.srcW - c.left - c.right + growW ||
      c.top < 0 || c.left < 0 || c.top + c.dstH > c.srcH || c.left + c.dstW > c.srcW) {
    std::printf("%s@%d: [ERROR] Pad error %d %d %d %d %d %d, %d %d %d %d %d %d\n", tag, __LINE__, c.dstH,
                c.srcH, c.top, c.bottom, c.grow[0], c.grow[2], c.dstW, c.srcW, c.left, c.right, c.grow[3],
                c.grow[1]);
    return kZelNBadArgument;
  }
  for (int32_t ch = 0; ch < c.channels; ++ch)
    for (int32_t r = 0; r < c.dstH; ++r) {
      const T* s =
          src + static_cast<int64_t>(ch) * c.srcPlane + static_cast<int64_t>(c.top + r) * c.srcPitch + c.left;
      std::memmove(dst + static_cast<int64_t>(ch) * c.dstPlane + static_cast<int64_t>(r) * c.dstPitch, s,
                   sizeof(T) * static_cast<size_t>(c.dstW));
    }
  return kZelNOk;
}

}  // namespace

uint32_t cutBorderFloat(const float* src, float* dst, const CutArgs& args) {
  return cut(src, dst, args, "mf_ZelN_CutBorder3D_Neon_FL");
}
uint32_t cutBorderU8(const uint8_t* src, uint8_t* dst, const CutArgs& args) {
  return cut(src, dst, args, "mf_ZelN_CutBorder3D_Neon_Quant");
}

}  // namespace vorta::ovra
