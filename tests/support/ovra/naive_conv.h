#pragma once

// A double-precision convolution over plain planes: the independent answer for every float
// convolution kernel and operator.

#include <cmath>
#include <cstdint>
#include <vector>

namespace vorta::ovra::testing {

struct NaiveConv {
  int inC, inH, inW, inPlane;  // a bordered input: pads already applied
  int outC, outH, outW, outPlane;
  int kh, kw, sh, sw, dh, dw;
  int groups = 1;
};

/// Output values and the sum of magnitudes of their terms (for a relative tolerance), per output.
struct NaiveResult {
  std::vector<double> value;
  std::vector<double> magnitude;
};

inline NaiveResult naiveConv(const NaiveConv& g, const float* in, const float* weights, const float* bias) {
  NaiveResult r;
  r.value.assign(static_cast<size_t>(g.outC) * g.outH * g.outW, 0.0);
  r.magnitude = r.value;
  const int inCg = g.inC / g.groups, outCg = g.outC / g.groups;
  for (int o = 0; o < g.outC; ++o) {
    const int q = o / outCg;
    for (int y = 0; y < g.outH; ++y) {
      for (int x = 0; x < g.outW; ++x) {
        double acc = bias ? bias[o] : 0.0;
        double mag = std::fabs(acc);
        for (int j = 0; j < inCg; ++j) {
          const float* plane = in + static_cast<int64_t>(q * inCg + j) * g.inPlane;
          for (int ky = 0; ky < g.kh; ++ky) {
            for (int kx = 0; kx < g.kw; ++kx) {
              const double w = weights[((static_cast<int64_t>(o) * inCg + j) * g.kh + ky) * g.kw + kx];
              const double v = plane[(y * g.sh + ky * g.dh) * g.inW + x * g.sw + kx * g.dw];
              acc += w * v;
              mag += std::fabs(w * v);
            }
          }
        }
        const size_t at = (static_cast<size_t>(o) * g.outH + y) * g.outW + x;
        r.value[at] = acc;
        r.magnitude[at] = mag;
      }
    }
  }
  return r;
}

/// An 8-bit convolution of dense planes, with one stride, dilation and pad for both axes.
struct NaiveQuantConv {
  uint32_t n, inC, h, w, outC, kh, kw, stride, pad, dilation, groups;
  int32_t inZero, weightZero;
  uint32_t outH() const { return (h + 2 * pad - dilation * (kh - 1) - 1) / stride + 1; }
  uint32_t outW() const { return (w + 2 * pad - dilation * (kw - 1) - 1) / stride + 1; }
};

/// The sums of an 8-bit convolution in plain integers, [n][outC][outH][outW]: the bias plus, over the
/// taps inside the input, (x - inZero) x (w - weightZero). Taps in the padding add nothing.
inline std::vector<int64_t> naiveQuantSums(const NaiveQuantConv& g, const uint8_t* in, const uint8_t* weights,
                                           const int32_t* bias) {
  const uint32_t oh = g.outH(), ow = g.outW(), inG = g.inC / g.groups, outG = g.outC / g.groups;
  std::vector<int64_t> sums(size_t{g.n} * g.outC * oh * ow);
  for (uint32_t n = 0; n < g.n; ++n)
    for (uint32_t o = 0; o < g.outC; ++o)
      for (uint32_t y = 0; y < oh; ++y)
        for (uint32_t x = 0; x < ow; ++x) {
          int64_t acc = bias[o];
          for (uint32_t i = 0; i < inG; ++i)
            for (uint32_t ky = 0; ky < g.kh; ++ky)
              for (uint32_t kx = 0; kx < g.kw; ++kx) {
                const int64_t iy = int64_t{y} * g.stride + ky * g.dilation - g.pad;
                const int64_t ix = int64_t{x} * g.stride + kx * g.dilation - g.pad;
                if (iy < 0 || ix < 0 || iy >= g.h || ix >= g.w) continue;
                const uint32_t ic = o / outG * inG + i;
                acc += (int64_t{in[((size_t{n} * g.inC + ic) * g.h + iy) * g.w + ix]} - g.inZero) *
                       (int64_t{weights[((size_t{o} * inG + i) * g.kh + ky) * g.kw + kx]} - g.weightZero);
              }
          sums[((size_t{n} * g.outC + o) * oh + y) * ow + x] = acc;
        }
  return sums;
}

/// Deterministic values in [-1, 1) that are the same on every processor.
class Lcg {
 public:
  explicit Lcg(uint32_t seed) : state_(seed) {}
  float next() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int32_t>(state_ >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
  }
  std::vector<float> fill(size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = next();
    return v;
  }

 private:
  uint32_t state_;
};

}  // namespace vorta::ovra::testing
