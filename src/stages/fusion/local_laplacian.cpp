#include "stages/fusion/local_laplacian.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "stages/fusion/fusion_base.h"
#include "stages/fusion/image16_ops.h"
#include "stages/fusion/pyramid_stripes.h"

namespace vorta {
namespace {

constexpr int kMaxLevels = 4;
// Groups of reference levels that run at once; each holds a pyramid of its own.
constexpr int kMaxLevelGroups = 6;

// acc += part, sample by sample, wrapping as the running sum does.
void wrappingAdd(cv::Mat& acc, const cv::Mat& part) {
  const int cols = acc.cols;
  for (int y = 0; y < acc.rows; ++y) {
    int16_t* a = acc.ptr<int16_t>(y);
    const int16_t* p = part.ptr<int16_t>(y);
    for (int x = 0; x < cols; ++x) a[x] = static_cast<int16_t>(a[x] + p[x]);
  }
}

// Zeroed 16SC1 images at the sizes of a pyramid's detail levels (all but its top).
std::vector<cv::Mat> zeroDetailLevels(const std::vector<cv::Mat>& pyr) {
  std::vector<cv::Mat> levels;
  for (size_t l = 0; l + 1 < pyr.size(); ++l) levels.push_back(cv::Mat::zeros(pyr[l].size(), CV_16SC1));
  return levels;
}

// The table, bound and width are locals: a 16-bit store may reach what the closure points to, and
// the row loops would reload them at every pixel.
void remapImage(const int16_t* table, const cv::Mat& src, cv::Mat& remapped, int maxv) {
  fusion::parallelRows(0, src.rows, -1, [&src, &remapped, table, maxv](int begin, int end) {
    const int16_t* const lut = table;
    const int bound = maxv;
    const int cols = src.cols;
    for (int y = begin; y < end; ++y) {
      const int16_t* s = src.ptr<int16_t>(y);
      int16_t* r = remapped.ptr<int16_t>(y);
      for (int x = 0; x < cols; ++x) r[x] = lut[std::clamp<int>(s[x], 0, bound)];
    }
  });
}

// Adds the share of one reference value's detail to the accumulator where the Gaussian level lies
// within one interval of it. Every pixel forms its share and a bit mask adds it or 0, without a branch,
// so the row takes vector lanes; a pixel outside the interval keeps its sum, as when it is skipped.
void refineLapPyramid(const cv::Mat& gauss, cv::Mat& acc, const cv::Mat& lap, float g, float step) {
  fusion::parallelRows(0, gauss.rows, -1, [&gauss, &acc, &lap, g, step](int begin, int end) {
    const int cols = gauss.cols;
    for (int y = begin; y < end; ++y) {
      const int16_t* gi = gauss.ptr<int16_t>(y);
      const int16_t* lr = lap.ptr<int16_t>(y);
      int16_t* a = acc.ptr<int16_t>(y);
      for (int x = 0; x < cols; ++x) {
        const float d = std::abs(static_cast<float>(gi[x]) - g);
        const int share = static_cast<int>(static_cast<float>(lr[x]) * (1.0f - d / step) + 0.5f);
        const int inside = -static_cast<int>(d < step);  // all ones within the interval
        a[x] = static_cast<int16_t>(a[x] + (share & inside));
      }
    }
  });
}

}  // namespace

void buildRemapTable(int16_t* table, float g, float alpha, float sigma, int bits) {
  const float maxv = static_cast<float>((1 << bits) - 1);
  const float c = 1.0f / maxv / maxv / (2.0f * sigma * sigma);
  for (int x = 0; x < (1 << bits); ++x) {
    const float d = static_cast<float>(x) - g;
    const float r = (d * alpha) * std::exp(-(c * d * d)) + static_cast<float>(x);
    table[x] = static_cast<int16_t>(static_cast<int>(r + 0.5f));
  }
}

void LocalLaplacianFilter(const cv::Mat& src, cv::Mat& dst, int K, int bits, float alpha, float sigma) {
  FUSION_CHECK(K >= 1 && src.type() == CV_16SC1);
  const int full = fusion::fullPyramidDepth(std::max(src.rows, src.cols));
  const int levels = full <= 3 ? full : kMaxLevels;
  const int maxv = (1 << bits) - 1;
  if (dst.empty()) dst.create(src.size(), src.type());
  src.copyTo(dst);

  // GI[0] is dst. The accumulators start at zero at GI's sizes; the top level keeps the input's own.
  std::vector<cv::Mat> gauss;
  fusion::buildPyramidRows(dst, gauss, levels - 1);
  std::vector<cv::Mat> acc = zeroDetailLevels(gauss);

  // The reference values run side by side, each group into its own accumulator. Each sample's sum
  // wraps as a 16-bit integer, so adding the groups' sums in any order gives the same bytes as one
  // running sum.
  const float step = static_cast<float>(1 << bits) / static_cast<float>(K);
  std::mutex merge;
  fusion::parallelRows(0, K + 1, std::min(K + 1, kMaxLevelGroups), [&](int first, int last) {
    std::vector<int16_t> table(static_cast<size_t>(1) << bits);
    std::vector<cv::Mat> part = zeroDetailLevels(gauss);
    // GR, remapped into its level 0; each detail level then becomes LR[l] in place, after the level
    // below has read it for its up-sampling.
    std::vector<cv::Mat> remappedPyr(static_cast<size_t>(levels));
    remappedPyr[0].create(src.size(), CV_16SC1);
    cv::Mat up;
    for (int i = first; i < last; ++i) {
      const float g = std::clamp(static_cast<float>(i) * step, 0.0f, static_cast<float>(1 << bits));
      buildRemapTable(table.data(), g, alpha, sigma, bits);
      remapImage(table.data(), src, remappedPyr[0], maxv);
      for (int l = 1; l < levels; ++l)
        cv::pyrDown(remappedPyr[l - 1], remappedPyr[l], cv::Size(), cv::BORDER_REFLECT_101);
      for (int l = 0; l + 1 < levels; ++l) {
        cv::pyrUp(remappedPyr[l + 1], up, remappedPyr[l].size(), cv::BORDER_REFLECT_101);
        calc_diff_image16s(remappedPyr[l], up, remappedPyr[l]);
        refineLapPyramid(gauss[l], part[l], remappedPyr[l], g, step);
      }
    }
    const std::lock_guard lock(merge);
    for (int l = 0; l + 1 < levels; ++l) wrappingAdd(acc[l], part[l]);
  });
  cv::Mat up;
  for (int l = levels - 2; l >= 0; --l) {
    fusion::pyrUpRows(gauss[l + 1], up, gauss[l].size());
    calc_add_image16s(acc[l], up, gauss[l]);
  }
}

}  // namespace vorta
