// The vector requantiser against the exact scalar one over the edge values of every argument.

#include "ovra/cpu/kernels/requantise_vec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace vorta::ovra {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();

// Words near 0, near the ends and around every power of two.
std::vector<int32_t> edges() {
  std::vector<int32_t> v = {kMin, kMin + 1, kMin + 2, kMax - 1, kMax, 0};
  for (int k = 0; k < 31; ++k)
    for (int64_t d : {-1, 0, 1}) {
      v.push_back(static_cast<int32_t>((int64_t{1} << k) + d));
      v.push_back(static_cast<int32_t>(-(int64_t{1} << k) + d));
    }
  return v;
}

TEST(RequantiseVecTest, EqualsTheScalarRequantiserAtEveryEdge) {
  const hn::ScalableTag<int32_t> d32;
  const hn::Rebind<uint8_t, decltype(d32)> d8;
  const size_t n = hn::Lanes(d32);
  const std::vector<int32_t> words = edges();
  std::vector<int32_t> sums(n);
  std::vector<uint8_t> got(n);
  for (int32_t m : words)
    for (uint32_t s = 1; s <= 63; ++s)
      for (int zero : {0, 1, 37, 128, 254, 255}) {
        const auto z = static_cast<uint8_t>(zero);
        const RequantVec r(m, s, z);
        // The edge words, then the sums either side of each step of the byte into and out of the clamp.
        std::vector<int32_t> as = words;
        if (m != 0)
          for (int t : {-zero - 1, -zero, -zero + 1, 254 - zero, 255 - zero, 256 - zero}) {
            const __int128 at = ((__int128{t} << s) - (__int128{1} << (s - 1))) / m;
            for (int d = -2; d <= 2; ++d)
              if (at + d >= kMin && at + d <= kMax) as.push_back(static_cast<int32_t>(at + d));
          }
        for (size_t i = 0; i < as.size(); i += n) {
          for (size_t j = 0; j < n; ++j) sums[j] = as[std::min(i + j, as.size() - 1)];
          hn::StoreU(r.bytes(hn::LoadU(d32, sums.data())), d8, got.data());
          for (size_t j = 0; j < n; ++j)
            ASSERT_EQ(got[j], requantiseExact(sums[j], m, s, z))
                << "a " << sums[j] << " M " << m << " s " << s << " zo " << zero;
        }
      }
}

}  // namespace
}  // namespace vorta::ovra
