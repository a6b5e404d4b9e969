#include "stages/fusion/pyramid_stripes.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>

#include "stages/fusion/fusion_base.h"

namespace vorta::fusion {
namespace {

constexpr int kBandRows = 16;  // result rows of a band (source rows for the up step)

// Runs band(first, last) over bands of kBandRows, on the pool when the result is large enough.
template <typename Band>
bool inBands(int64_t resultPixels, int rows, const Band& band) {
  const double stripes = pixelStripes(resultPixels);
  if (stripes < 2) return false;
  parallelRows(0, (rows + kBandRows - 1) / kBandRows, stripes, [&](int first, int last) {
    for (int b = first; b < last; ++b) band(b * kBandRows, std::min(rows, (b + 1) * kBandRows));
  });
  return true;
}

}  // namespace

void pyrDownRows(const cv::Mat& src, cv::Mat& dst, cv::Size dsize) {
  if (dsize.empty()) dsize = cv::Size((src.cols + 1) / 2, (src.rows + 1) / 2);
  dst.create(dsize, src.type());
  // Result row y reads source rows 2y - 2 .. 2y + 2; a band starts at an even source row, one result
  // row early, and reaches the image's end with its last band.
  const bool banded = inBands(int64_t{dsize.width} * dsize.height, dsize.height, [&](int y0, int y1) {
    const int a = std::max(0, 2 * y0 - 2);
    const int b = y1 == dsize.height ? src.rows : std::min(src.rows, 2 * y1 + 1);
    cv::Mat part;
    cv::pyrDown(src.rowRange(a, b), part, cv::Size(dsize.width, y1 - a / 2), cv::BORDER_REFLECT_101);
    cv::Mat rows = dst.rowRange(y0, y1);
    part.rowRange(y0 - a / 2, y1 - a / 2).copyTo(rows);
  });
  if (!banded) cv::pyrDown(src, dst, dsize, cv::BORDER_REFLECT_101);
}

void pyrUpRows(const cv::Mat& src, cv::Mat& dst, cv::Size dsize) {
  if (dsize.empty()) dsize = cv::Size(src.cols * 2, src.rows * 2);
  dst.create(dsize, src.type());
  // Result rows 2y and 2y + 1 read source rows y - 1 .. y + 1; a band of source rows [y0, y1) takes
  // one more at each end, and the last band's result keeps the whole image's last rows.
  const int n = src.rows;
  const bool banded = inBands(int64_t{dsize.width} * dsize.height, n, [&](int y0, int y1) {
    const int a = std::max(0, y0 - 1), b = std::min(n, y1 + 1);
    const int height = b == n ? dsize.height - 2 * a : 2 * (b - a);
    const int top = 2 * y0, bottom = y1 == n ? dsize.height : 2 * y1;
    cv::Mat part;
    cv::pyrUp(src.rowRange(a, b), part, cv::Size(dsize.width, height), cv::BORDER_REFLECT_101);
    cv::Mat rows = dst.rowRange(top, bottom);
    part.rowRange(top - 2 * a, bottom - 2 * a).copyTo(rows);
  });
  if (!banded) cv::pyrUp(src, dst, dsize, cv::BORDER_REFLECT_101);
}

void buildPyramidRows(const cv::Mat& src, std::vector<cv::Mat>& pyr, int maxlevel) {
  pyr.resize(static_cast<size_t>(maxlevel) + 1);
  pyr[0] = src;
  for (int l = 1; l <= maxlevel; ++l) pyrDownRows(pyr[l - 1], pyr[l]);
}

void shrinkRows(const cv::Mat& src, cv::Mat& dst, cv::Size dsize, int interpolation, int ddepth) {
  const int depth = ddepth < 0 ? src.depth() : ddepth;
  auto shrink = [&](const cv::Mat& from, cv::Mat& to, cv::Size size) {
    if (depth == src.depth()) {
      cv::resize(from, to, size, 0, 0, interpolation);
      return;
    }
    cv::Mat reduced;
    cv::resize(from, reduced, size, 0, 0, interpolation);
    reduced.convertTo(to, depth);
  };
  const bool whole = (interpolation == cv::INTER_LINEAR || interpolation == cv::INTER_AREA) &&
                     dsize.width > 0 && dsize.height > 0 && src.cols % dsize.width == 0 &&
                     src.rows % dsize.height == 0;
  const double stripes = pixelStripes(src.total());
  if (!whole || stripes < 2) {
    shrink(src, dst, dsize);
    return;
  }
  // With a whole factor k, result row y samples source rows within [k y, k y + k) by the same
  // weights in any band that starts at a multiple of k.
  const int k = src.rows / dsize.height;
  dst.create(dsize, CV_MAKETYPE(depth, src.channels()));
  parallelRows(0, dsize.height, stripes, [&](int begin, int end) {
    cv::Mat rows = dst.rowRange(begin, end);
    shrink(src.rowRange(k * begin, k * end), rows, cv::Size(dsize.width, end - begin));
  });
}

}  // namespace vorta::fusion
