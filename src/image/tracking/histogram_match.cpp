/*
 * Remaps gray levels through a 256-entry table so that one image's cumulative histogram follows
 * another's.
 */
#include "image/tracking/histogram_match.h"

namespace vorta::tracking {

std::array<uint32_t, 256> histogram(GrayView image) {
  std::array<uint32_t, 256> h{};
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* row = image.row(y);
    for (int x = 0; x < image.width; ++x) ++h[row[x]];
  }
  return h;
}

std::array<uint8_t, 256> matching_levels(const std::array<uint32_t, 256>& hs,
                                         const std::array<uint32_t, 256>& hr) {
  std::array<int64_t, 256> cs{}, cr{};
  int64_t s = 0, r = 0;
  for (int i = 0; i < 256; ++i) {
    cs[i] = s += hs[i];
    cr[i] = r += hr[i];
  }
  std::array<uint8_t, 256> map{};
  int j = 0;
  for (int i = 0; i < 256; ++i) {
    const int j0 = j;
    // Finds the first reference level whose cumulative count reaches that of i. If there is none,
    // j stays put.
    for (int k = j0; k < 256; ++k) {
      if (cr[k] >= cs[i]) {
        j = k;
        break;
      }
    }
    int level = j;
    if (j != j0) {
      const int64_t before = i > 0 ? cs[i - 1] : 0;
      for (int m = j0; m < j; ++m) {
        // Prefers an earlier level that already covers half of this level's pixels. With hs[0] =
        // 10 and cr = 6, 12, j becomes 1, but 6 >= 5 picks level 0. The next search still starts
        // at j, so the map never decreases.
        if (cr[m] - before >= static_cast<int64_t>(hs[i] / 2)) {
          level = m;
          break;
        }
      }
    } else {
      level = j0;
    }
    map[i] = static_cast<uint8_t>(level);
  }
  return map;
}

void match_histogram(uint8_t* data, int width, int height, int stride, GrayView reference) {
  const GrayView self{data, width, height, stride};
  const auto map = matching_levels(histogram(self), histogram(reference));
  for (int y = 0; y < height; ++y) {
    uint8_t* row = data + static_cast<intptr_t>(y) * stride;
    for (int x = 0; x < width; ++x) row[x] = map[row[x]];
  }
}

}  // namespace vorta::tracking
