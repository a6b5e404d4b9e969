#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "hwy/highway.h"
#include "ovra/cpu/kernels/requantise.h"

namespace vorta::ovra {

/// `requantiseExact` over vectors of 32-bit sums, lane for lane, with one channel's constants set up once.
///
/// Why it is exact. Write v(a) for the arithmetic shift of sum(a) = a·M + 2^(s-1) (mod 2^64), so that
/// the byte is clamp(v(a) + zo, 0, 255).
/// - The arithmetic shift of a 64-bit word x equals the logical shift of x + 2^63 (mod 2^64) less
///   2^(63-s): adding 2^63 flips the sign bit, which the logical shift then carries down as 2^(63-s),
///   and the other bits shift alike. So `round` below holds 2^(s-1) + 2^63, and the subtraction is
///   folded with zo into `offset`, modulo 2^32.
/// - The byte is monotonic in a: a·M is, and sum(a) never wraps except for a = M = -2^31 with s = 63
///   (|a·M| <= 2^62 and 2^(s-1) <= 2^62). So once the byte is 0 or 255 it stays so towards that end,
///   and clamping a to [lo, hi], where lo is the last sum giving the byte of INT32_MIN and hi the first
///   giving that of INT32_MAX (when those are 0 or 255; else the ends themselves), leaves every byte as
///   it was. The one wrapping case is answered apart: there the exact v is 1 at a = -2^31 and 0
///   elsewhere.
/// - Within the window v(a) + zo lies between its values at lo and hi. A step of a moves v by at most
///   |M| / 2^s + 1 <= 2^30 + 1. Either lo is INT32_MIN with a byte in 1..254, or v(lo) + zo <= 0 <
///   v(lo + 1) + zo, so v(lo) + zo > -2^30 - 1; likewise v(hi) + zo < 2^30 + 256 (a window closed at
///   both ends to one point holds a constant byte, and there v is 0 or 1). So |v(a) + zo| < 2^31: the
///   low 32 bits of the shifted word, plus `offset`, are v(a) + zo exactly, and a 32-bit clamp to
///   0..255 gives the byte.
class RequantVec {
 public:
  RequantVec() = default;
  RequantVec(int32_t multiplier, uint32_t shift, uint8_t zero)
      : multiplier_(multiplier),
        round_((uint64_t{1} << (shift - 1)) + (uint64_t{1} << 63)),
        shift_(static_cast<int>(shift)),
        offset_(static_cast<int32_t>(uint32_t{zero} - static_cast<uint32_t>(uint64_t{1} << (63 - shift)))) {
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
    auto byte = [&](int32_t a) { return requantiseExact(a, multiplier, shift, zero); };
    if (multiplier == kMin && shift == 63) {
      corner_ = true;
      zero_ = zero;
      return;
    }
    const uint8_t low = byte(kMin), high = byte(kMax);
    if (low == 0 || low == 255) lo_ = last(kMin, kMax, [&](int32_t a) { return byte(a) == low; });
    if (high == 0 || high == 255) hi_ = first(kMin, kMax, [&](int32_t a) { return byte(a) == high; });
  }

  /// The bytes of `requantiseExact` over `acc`.
  hwy::HWY_NAMESPACE::Vec<hwy::HWY_NAMESPACE::Rebind<uint8_t, hwy::HWY_NAMESPACE::ScalableTag<int32_t>>>
  bytes(hwy::HWY_NAMESPACE::Vec<hwy::HWY_NAMESPACE::ScalableTag<int32_t>> acc) const {
    namespace hn = hwy::HWY_NAMESPACE;
    const hn::ScalableTag<int32_t> d32;
    const hn::Repartition<uint64_t, decltype(d32)> du64;
    if (corner_) {
      // (-2^31)^2 + 2^62 is 2^63, one step of the shift; every other sum shifts to 0.
      const auto at = hn::Eq(acc, hn::Set(d32, std::numeric_limits<int32_t>::min()));
      const auto v = hn::IfThenElse(at, hn::Set(d32, std::min(zero_ + 1, 255)), hn::Set(d32, zero_));
      return hn::DemoteTo(hn::Rebind<uint8_t, decltype(d32)>(), v);
    }
    const auto a = hn::Min(hn::Max(acc, hn::Set(d32, lo_)), hn::Set(d32, hi_));
    const auto m = hn::Set(d32, multiplier_);
    const auto round = hn::Set(du64, round_);
    auto scale = [&](decltype(acc) v) {
      return hn::ShiftRightSame(hn::Add(hn::BitCast(du64, hn::MulEven(v, m)), round), shift_);
    };
    const auto even = scale(a);
    const auto odd = scale(hn::BitCast(d32, hn::ShiftRight<32>(hn::BitCast(du64, a))));
    const auto low = hn::OddEven(hn::BitCast(d32, hn::ShiftLeft<32>(odd)), hn::BitCast(d32, even));
    // Clamped in 32 bits: the narrowing goes through 16-bit words and need not saturate from beyond them.
    const auto v = hn::Min(hn::Max(hn::Add(low, hn::Set(d32, offset_)), hn::Zero(d32)), hn::Set(d32, 255));
    return hn::DemoteTo(hn::Rebind<uint8_t, decltype(d32)>(), v);
  }

 private:
  // The last a in [from, to] where `holds`, which holds from `from` up to some point.
  template <class F>
  static int32_t last(int32_t from, int32_t to, F holds) {
    int64_t yes = from, no = int64_t{to} + 1;
    while (no - yes > 1) {
      const int64_t mid = yes + (no - yes) / 2;
      (holds(static_cast<int32_t>(mid)) ? yes : no) = mid;
    }
    return static_cast<int32_t>(yes);
  }
  // The first a in [from, to] where `holds`, which holds from some point up to `to`.
  template <class F>
  static int32_t first(int32_t from, int32_t to, F holds) {
    int64_t no = int64_t{from} - 1, yes = to;
    while (yes - no > 1) {
      const int64_t mid = no + (yes - no) / 2;
      (holds(static_cast<int32_t>(mid)) ? yes : no) = mid;
    }
    return static_cast<int32_t>(yes);
  }

  int32_t multiplier_ = 0;
  uint64_t round_ = 0;
  int shift_ = 1;
  int32_t offset_ = 0;
  int32_t lo_ = std::numeric_limits<int32_t>::min();
  int32_t hi_ = std::numeric_limits<int32_t>::max();
  bool corner_ = false;  // multiplier -2^31 at shift 63
  int32_t zero_ = 0;
};

}  // namespace vorta::ovra
