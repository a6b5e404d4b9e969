#pragma once

#include <cstdint>

#include "hwy/highway.h"

namespace vorta::ovra {

/// `requantise` over a vector of 32-bit sums, lane for lane, as bytes. The shifted values are clamped
/// to +-256 in 64 bits before they narrow, which leaves every clamped byte as it was.
inline hwy::HWY_NAMESPACE::Vec<hwy::HWY_NAMESPACE::Rebind<uint8_t, hwy::HWY_NAMESPACE::ScalableTag<int32_t>>>
requantiseBytes(hwy::HWY_NAMESPACE::Vec<hwy::HWY_NAMESPACE::ScalableTag<int32_t>> acc, int32_t multiplier,
                uint32_t shift, uint8_t zero) {
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::ScalableTag<int32_t> d32;
  const hn::Repartition<int64_t, decltype(d32)> d64;
  const hn::Repartition<uint64_t, decltype(d32)> du64;
  const auto m = hn::Set(d32, multiplier);
  const auto round = hn::Set(d64, static_cast<int64_t>(uint64_t{1} << (shift - 1)));
  const auto limit = hn::Set(d64, 256);
  auto scale = [&](decltype(acc) v) {
    const auto p = hn::ShiftRightSame(hn::Add(hn::MulEven(v, m), round), static_cast<int>(shift));
    return hn::BitCast(du64, hn::Min(hn::Max(p, hn::Neg(limit)), limit));
  };
  const auto even = scale(acc);
  const auto odd = scale(hn::BitCast(d32, hn::ShiftRight<32>(hn::BitCast(du64, acc))));
  const auto joined =
      hn::BitCast(d32, hn::Or(hn::And(even, hn::Set(du64, 0xFFFFFFFFu)), hn::ShiftLeft<32>(odd)));
  return hn::DemoteTo(hn::Rebind<uint8_t, decltype(d32)>(), hn::Add(joined, hn::Set(d32, int32_t{zero})));
}

}  // namespace vorta::ovra
