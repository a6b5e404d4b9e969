// The float transposed-convolution kernels with geometries of their own. Each output value takes its
// products in a fixed order, which these loops follow one value at a time; the vector width only
// decides which pixels count as a four-pixel step, so the bits are the same on every processor.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ovra/cpu/kernels/deconv.h"

namespace vorta::ovra {
namespace {

constexpr int kStep = 4;  // pixels (scatter) or columns (gather) of one step; the rest are the tail

struct Planes {
  const DeconvArgsFloat& a;
  const float* in(int32_t i) const { return a.in + static_cast<int64_t>(i) * a.inPlane; }
  float* out(int32_t o) const { return a.out + static_cast<int64_t>(o) * a.outPlane; }
  // Filter of output channel o and input channel i, taps row-major.
  const float* w(int32_t o, int32_t i, int k) const {
    return a.weights + (static_cast<int64_t>(o) * a.inC + i) * k * k;
  }
};

void start(const DeconvArgsFloat& a, int32_t o) {
  float* p = a.out + static_cast<int64_t>(o) * a.outPlane;
  std::fill(p, p + a.outPlane, a.hasBias == 1 ? a.bias[o] : 0.0f);
}

// One input channel alone: every tap fused, pixels in raster order, taps row-major.
template <int K, int S>
void scatterSingle(const Planes& p, int32_t o, int32_t i) {
  const float* in = p.in(i);
  const float* w = p.w(o, i, K);
  float* out = p.out(o);
  const int32_t W = p.a.outW;
  for (int32_t y = 0; y < p.a.inH; ++y)
    for (int32_t x = 0; x < p.a.inW; ++x) {
      const float v = in[static_cast<int64_t>(y) * p.a.inW + x];
      float* base = out + static_cast<int64_t>(y) * S * W + static_cast<int64_t>(x) * S;
      for (int ky = 0; ky < K; ++ky)
        for (int kx = 0; kx < K; ++kx) base[ky * W + kx] = std::fma(v, w[ky * K + kx], base[ky * W + kx]);
    }
}

// A pair of input channels over 2x2 blocks: each value fuses channel i's product, then channel
// i + 1's. `joinFirst`: pixels of four-pixel steps add the pair's rounded sum instead.
void pair2x2(const Planes& p, int32_t o, int32_t i, bool joinFirst) {
  const float* ia = p.in(i);
  const float* ib = p.in(i + 1);
  const float* wa = p.w(o, i, 2);
  const float* wb = p.w(o, i + 1, 2);
  float* out = p.out(o);
  const int32_t W = p.a.outW, steps = p.a.inW / kStep * kStep;
  for (int32_t y = 0; y < p.a.inH; ++y)
    for (int32_t x = 0; x < p.a.inW; ++x) {
      const float a = ia[static_cast<int64_t>(y) * p.a.inW + x],
                  b = ib[static_cast<int64_t>(y) * p.a.inW + x];
      float* base = out + static_cast<int64_t>(y) * 2 * W + static_cast<int64_t>(x) * 2;
      for (int t = 0; t < 4; ++t) {
        float& e = base[(t / 2) * W + t % 2];
        e = joinFirst && x < steps ? e + std::fma(b, wb[t], a * wa[t])
                                   : std::fma(b, wb[t], std::fma(a, wa[t], e));
      }
    }
}

void deconv2x2s2(const DeconvArgsFloat* args) {
  const Planes p{*args};
  const int32_t inPairs = args->inC / 2 * 2, outPairs = args->outC / 2 * 2;
  for (int32_t o = 0; o < args->outC; ++o) {
    start(*args, o);
    // Output channels in pairs fuse both products; the odd last one joins them first in the steps.
    const bool joinFirst = o >= outPairs;
    for (int32_t i = 0; i < inPairs; i += 2) pair2x2(p, o, i, joinFirst);
    if (inPairs < args->inC) scatterSingle<2, 2>(p, o, inPairs);
  }
}

// A pair of input channels scattered with stride 2 by a K-wide filter (K = 3 or 4). In a four-pixel
// step the columns 2x + kx with kx < 2 fuse channel i's product then channel i + 1's; the columns with
// kx >= 2 overlap the next pixel's, and take the pair's partial sums, rounded, after that pixel's
// fused products (the step's last pixel: at the end of the step, before the next pixel's). Tail pixels
// fuse each kernel row's taps of channel i, then of channel i + 1.
template <int K>
void pairStride2(const Planes& p, int32_t o, int32_t i) {
  const float* ia = p.in(i);
  const float* ib = p.in(i + 1);
  const float* wa = p.w(o, i, K);
  const float* wb = p.w(o, i + 1, K);
  float* out = p.out(o);
  const int32_t W = p.a.outW, steps = p.a.inW / kStep * kStep;
  for (int32_t y = 0; y < p.a.inH; ++y) {
    const float* ra = ia + static_cast<int64_t>(y) * p.a.inW;
    const float* rb = ib + static_cast<int64_t>(y) * p.a.inW;
    for (int ky = 0; ky < K; ++ky) {
      float* row = out + (static_cast<int64_t>(y) * 2 + ky) * W;
      const float* fa = wa + ky * K;
      const float* fb = wb + ky * K;
      for (int32_t x = 0; x < steps; x += kStep) {
        for (int j = 0; j < kStep; ++j)
          for (int kx = 0; kx < 2; ++kx) {
            float& e = row[2 * (x + j) + kx];
            e = std::fma(rb[x + j], fb[kx], std::fma(ra[x + j], fa[kx], e));
          }
        for (int j = 0; j < kStep; ++j)
          for (int kx = 2; kx < K; ++kx)
            row[2 * (x + j) + kx] += std::fma(rb[x + j], fb[kx], ra[x + j] * fa[kx]);
      }
      for (int32_t x = steps; x < p.a.inW; ++x) {
        for (int kx = 0; kx < K; ++kx) row[2 * x + kx] = std::fma(ra[x], fa[kx], row[2 * x + kx]);
        for (int kx = 0; kx < K; ++kx) row[2 * x + kx] = std::fma(rb[x], fb[kx], row[2 * x + kx]);
      }
    }
  }
}

template <int K>
void deconvStride2(const DeconvArgsFloat* args) {
  const Planes p{*args};
  const int32_t inPairs = args->inC / 2 * 2;
  for (int32_t o = 0; o < args->outC; ++o) {
    start(*args, o);
    for (int32_t i = 0; i < inPairs; i += 2) pairStride2<K>(p, o, i);
    for (int32_t i = inPairs; i < args->inC; ++i) scatterSingle<K, 2>(p, o, i);
  }
}

// Strides equal to the filter size: every value takes one fused product per input channel, in order.
template <int K>
void deconvTiled(const DeconvArgsFloat* args) {
  const Planes p{*args};
  for (int32_t o = 0; o < args->outC; ++o) {
    start(*args, o);
    for (int32_t i = 0; i < args->inC; ++i) scatterSingle<K, K>(p, o, i);
  }
}

// Stride 1 as a gather over the input bordered by K - 1 zeros, the filter turned half a turn: the
// terms of padded rows r, then columns c. Columns of four-column steps fuse every term into the value;
// tail columns sum a channel's terms first and add the sum once. With 4x4 filters the odd last output
// channel's tail adds the first padded row's sum, then fuses the other twelve terms.
template <int K>
void deconvGather(const DeconvArgsFloat* args) {
  constexpr int kPad = K - 1;
  const DeconvArgsFloat& a = *args;
  const Planes p{a};
  const int32_t steps = a.outW / kStep * kStep;
  const bool splitOddTail = K == 4 && a.outC % 2 == 1;
  for (int32_t o = 0; o < a.outC; ++o) {
    start(a, o);
    float* out = p.out(o);
    for (int32_t i = 0; i < a.inC; ++i) {
      const float* in = p.in(i);
      const float* w = p.w(o, i, K);
      auto q = [&](int32_t r, int32_t c) {
        r -= kPad;
        c -= kPad;
        return r >= 0 && r < a.inH && c >= 0 && c < a.inW ? in[static_cast<int64_t>(r) * a.inW + c] : 0.0f;
      };
      auto term = [&](int32_t y, int32_t x, int r, int c) { return q(y + r, x + c); };
      auto tap = [&](int r, int c) { return w[(K - 1 - r) * K + (K - 1 - c)]; };
      for (int32_t y = 0; y < a.outH; ++y) {
        float* row = out + static_cast<int64_t>(y) * a.outW;
        for (int32_t x = 0; x < steps; ++x)
          for (int r = 0; r < K; ++r)
            for (int c = 0; c < K; ++c) row[x] = std::fma(term(y, x, r, c), tap(r, c), row[x]);
        for (int32_t x = steps; x < a.outW; ++x) {
          const bool split = splitOddTail && o == a.outC - 1;
          float sum = term(y, x, 0, 0) * tap(0, 0);
          for (int t = 1; t < (split ? K : K * K); ++t)
            sum = std::fma(term(y, x, t / K, t % K), tap(t / K, t % K), sum);
          row[x] += sum;
          if (split)
            for (int t = K; t < K * K; ++t)
              row[x] = std::fma(term(y, x, t / K, t % K), tap(t / K, t % K), row[x]);
        }
      }
    }
  }
}

constexpr DeconvRow<DeconvKernelFloat> kKernels[] = {
    {2, 2, deconv2x2s2, "mf_ZelN_DeConv2x2s2_Neon_FL"},
    {3, 2, deconvStride2<3>, "mf_ZelN_DeConv3x3s2_Neon_FL"},
    {3, 1, deconvGather<3>, "mf_ZelN_DeConv3x3s1_Neon_assembly_FL_64"},
    {4, 4, deconvTiled<4>, "mf_ZelN_DeConv4x4s4_Neon_FL"},
    {4, 2, deconvStride2<4>, "mf_ZelN_DeConv4x4s2_Neon_FL"},
    {4, 1, deconvGather<4>, "mf_ZelN_DeConv4x4s1_Neon_FL"},
    {8, 8, deconvTiled<8>, "mf_ZelN_DeConv8x8s8_Neon_FL"},
};

}  // namespace

DeconvKernelFloat chooseDeconvKernelFloat(const DeconvGeometry& g) {
  return deconvRowOf(kKernels, g, nullptr).kernel;
}

const char* deconvKernelNameFloat(const DeconvGeometry& g) {
  return deconvRowOf(kKernels, g, "mf_ZelN_DeConv_C_FL").name;
}

}  // namespace vorta::ovra
