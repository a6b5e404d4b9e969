#pragma once

// The stride-1 dense 8-bit loop shared by the general and the cache-blocked kernels: a vector of output
// pixels at a time, two input channels in the 16-bit lanes of one pairwise multiply-add. The multiply-add
// is exact here (an input byte is at most 255, so no product pair reaches the one saturating case), and
// the sums wrap in 32 bits, so they equal those of a naive loop in any order.

#include <algorithm>
#include <cstdint>

#include "hwy/highway.h"
#include "ovra/cpu/kernels/requantise_vec.h"

namespace vorta::ovra::pairs {

constexpr int kGroup = 8;     ///< output channels sharing each input load
constexpr int kTable = 8192;  ///< 32-bit weight pairs of one channel group: 32 KB

/// True when a layer's weight pairs fit the table. The table lives on the stack of the calling thread:
/// the engine runs on its caller's threads and on the thread pool's, all made with the platform's
/// default stack (at least 512 KB), so 32 KB and the loop's vectors leave ample room.
inline bool fits(int32_t inC, int taps) { return (int64_t{inC} + 1) / 2 * taps * kGroup <= kTable; }

/// The planes one group reads and writes: the input is padded already, its row y + ky·D holding the
/// taps of output row y.
struct Planes {
  const uint8_t* input;
  int64_t inPlane, inRowPitch;
  int32_t inC, outH, outW;
  uint8_t* output;
  int64_t outPlane, outRowPitch;
  uint8_t outZero;
};

/// One output channel's requantiser and starting sum (its bias).
struct Lane {
  RequantVec requant;
  uint32_t start;
};

namespace hn = hwy::HWY_NAMESPACE;

/// Output channels o0 .. o0 + lanes - 1 (lanes <= kGroup) of a layer that `fits`. `delta(o, c, t)` is
/// weight (o, c, tap t) less its zero point, modulo 2^16.
template <int KH, int KW, int D, class Delta>
void group(const Planes& a, int32_t o0, int32_t lanes, const Lane (&lane)[kGroup], Delta delta) {
  using D32 = hn::ScalableTag<int32_t>;
  using V32 = hn::Vec<D32>;
  constexpr int kTaps = KH * KW;
  const int32_t pairCount = (a.inC + 1) / 2;
  // Per channel pair, tap and output lane: the pair's weights, the even channel in the low half.
  HWY_ALIGN int32_t table[kTable];
  for (int32_t q = 0; q < pairCount; ++q)
    for (int t = 0; t < kTaps; ++t)
      for (int l = 0; l < kGroup; ++l) {
        auto half = [&](int32_t c) -> uint32_t {
          return l < lanes && c < a.inC ? static_cast<uint16_t>(delta(o0 + l, c, t)) : 0u;
        };
        table[(q * kTaps + t) * kGroup + l] = static_cast<int32_t>(half(2 * q) | half(2 * q + 1) << 16);
      }
  const D32 d32;
  const hn::Repartition<int16_t, D32> d16;
  const hn::RebindToUnsigned<D32> du32;
  const hn::Rebind<uint8_t, D32> d8;
  const int32_t step = static_cast<int32_t>(hn::Lanes(d32));
  HWY_ALIGN uint8_t tail[hn::MaxLanes(D32())] = {};
  auto sum = [&]<bool kWhole>(int32_t y, int32_t x0, size_t n, V32(&s0)[kGroup], V32(&s1)[kGroup]) {
    auto load = [&](const uint8_t* p) {
      if constexpr (kWhole) return hn::PromoteTo(du32, hn::LoadU(d8, p));
      std::copy_n(p, n, tail);
      return hn::PromoteTo(du32, hn::Load(d8, tail));
    };
    for (int32_t q = 0; q < pairCount; ++q) {
      const int32_t c0 = 2 * q, c1 = std::min(2 * q + 1, a.inC - 1);  // a lone last channel has weight 0
      const int64_t at = static_cast<int64_t>(y) * a.inRowPitch + x0;
      const uint8_t* p0 = a.input + c0 * a.inPlane + at;
      const uint8_t* p1 = a.input + c1 * a.inPlane + at;
      const int32_t* w = table + q * kTaps * kGroup;
      for (int ky = 0; ky < KH; ++ky)
        for (int kx = 0; kx < KW; ++kx, w += kGroup) {
          const int64_t tap = static_cast<int64_t>(ky * D) * a.inRowPitch + kx * D;
          // Each pixel's two input bytes, the even channel in the low 16 bits.
          const auto both = hn::BitCast(d16, hn::Or(load(p0 + tap), hn::ShiftLeft<16>(load(p1 + tap))));
          for (int l = 0; l < kGroup; ++l)
            s0[l] =
                hn::ReorderWidenMulAccumulate(d32, both, hn::BitCast(d16, hn::Set(d32, w[l])), s0[l], s1[l]);
        }
    }
  };
  for (int32_t y = 0; y < a.outH; ++y)
    for (int32_t x0 = 0; x0 < a.outW; x0 += step) {
      // The last step of a row reads only its own pixels, through a copy.
      const size_t n = static_cast<size_t>(std::min(step, a.outW - x0));
      V32 s0[kGroup], s1[kGroup];
      for (int l = 0; l < kGroup; ++l) s0[l] = s1[l] = hn::Zero(d32);
      if (n == static_cast<size_t>(step))
        sum.template operator()<true>(y, x0, n, s0, s1);
      else
        sum.template operator()<false>(y, x0, n, s0, s1);
      for (int l = 0; l < lanes; ++l) {
        const V32 total = hn::Add(hn::RearrangeToOddPlusEven(s0[l], s1[l]),
                                  hn::Set(d32, static_cast<int32_t>(lane[l].start)));
        const auto bytes = lane[l].requant.bytes(total);
        uint8_t* dst = a.output + static_cast<int64_t>(o0 + l) * a.outPlane +
                       static_cast<int64_t>(y) * a.outRowPitch + x0;
        if (n == static_cast<size_t>(step)) {
          hn::StoreU(bytes, d8, dst);
        } else {
          HWY_ALIGN uint8_t part[hn::MaxLanes(D32())];
          hn::Store(bytes, d8, part);
          std::copy_n(part, n, dst);
        }
      }
    }
}

}  // namespace vorta::ovra::pairs
