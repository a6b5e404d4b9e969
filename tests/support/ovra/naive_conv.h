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
