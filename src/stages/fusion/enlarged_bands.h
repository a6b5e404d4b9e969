#pragma once

// Bilinear enlargement of two coefficient planes in bands of rows beside their consumer, so that the
// enlarged planes are never held whole.

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>

#include "stages/fusion/fusion_base.h"

namespace vorta::fusion {

/// One band's rows of the two enlarged planes, addressed by output row.
struct EnlargedBand {
  const cv::Mat& a;
  const cv::Mat& b;
  int offset;  ///< output row of the band's first row

  const float* rowA(int y) const { return a.ptr<float>(y - offset); }
  const float* rowB(int y) const { return b.ptr<float>(y - offset); }
};

/// Source rows per band.
inline constexpr int kEnlargeBandRows = 8;

/// Whether an enlargement from `sourceRows` rows to `rows` can go band by band: rows a power-of-two
/// multiple of at least 2 source rows.
inline bool enlargesInBands(int sourceRows, int rows) {
  return sourceRows >= 2 && rows % sourceRows == 0 &&
         std::has_single_bit(static_cast<unsigned>(rows / sourceRows));
}

/// Enlarges a and b (32FC1, one size) bilinearly to `size` band by band on the image core's pool and
/// calls rows(band, begin, end) for each band's output rows, which are those of enlarging the planes
/// whole. Returns false, and does nothing, where enlargesInBands(a.rows, size.height) does not hold.
template <typename Rows>
bool forEnlargedBands(const cv::Mat& a, const cv::Mat& b, cv::Size size, const Rows& rows) {
  // Rows of the enlargement are k apart in the source's rows. With k a power of two every position is
  // exact in single precision, so that an output row of a band's enlargement has the same source rows
  // and weights as in the whole one; a band carries one source row above and one below, so that none
  // of its own rows meets the band's edge.
  const int n = a.rows;
  if (!enlargesInBands(n, size.height)) return false;
  const int k = size.height / n;
  const int bands = (n + kEnlargeBandRows - 1) / kEnlargeBandRows;
  parallelRows(0, bands, pixelStripes(int64_t{size.height} * size.width), [&](int first, int last) {
    cv::Mat bandA, bandB;
    for (int band = first; band < last; ++band) {
      const int s0 = band * kEnlargeBandRows, s1 = std::min(n, s0 + kEnlargeBandRows);
      const int lo = std::max(0, s0 - 1), hi = std::min(n, s1 + 1);
      const cv::Size bandSize(size.width, k * (hi - lo));
      cv::resize(a.rowRange(lo, hi), bandA, bandSize, 0, 0, cv::INTER_LINEAR);
      cv::resize(b.rowRange(lo, hi), bandB, bandSize, 0, 0, cv::INTER_LINEAR);
      rows(EnlargedBand{bandA, bandB, k * lo}, k * s0, k * s1);
    }
  });
  return true;
}

}  // namespace vorta::fusion
