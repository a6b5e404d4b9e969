/*
 * Multiplies every colour sample by the gain of its map cell, then resets the map so that the gain
 * is not applied twice. The 10 fraction bits of the gain come off in two parts, pre before the
 * product and post after it.
 */
#include "stages/fusion/rgb_lens_shading.h"

#include <cmath>

#include "stages/fusion/fusion_base.h"
#include "stages/fusion/wide_bgr.h"

namespace vorta {

void apply_rgb_lsc(cv::Mat& high, cv::Mat& low, cv::Mat& lum_map, int bits) {
  if (lum_map.empty() || high.empty()) return;
  constexpr int kUnity = 1024;
  const int g0 = lum_map.at<uint16_t>(0, 0);
  // The test keeps zero out of the logarithm.
  const int L = g0 > 0 ? static_cast<int>(std::log2(static_cast<float>(g0))) : 0;
  // The first sample is the map's largest gain: pre keeps v x g below 2^31 for it.
  const int pre = std::clamp(30 - bits > L ? 0 : bits + L - 29, 0, 10);
  // With 20 bits and a first gain of 4096, L is 12, pre 3 and post 7. A gain of 1024 becomes 128,
  // and v * 128 >> 7 returns v unchanged.
  const int post = 10 - pre;
  const uint64_t maxv = (uint64_t{1} << bits) - 1;
  const int rows = high.rows;
  const int cols = high.cols;
  fusion::parallelRows(0, rows, -1, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      uint16_t* h = high.ptr<uint16_t>(y);
      uint16_t* l = low.ptr<uint16_t>(y);
      for (int x = 0; x < cols; ++x) {
        // Gains beyond the first sample are taken wide rather than wrapped.
        const uint64_t g = static_cast<uint64_t>(fusion::halfMapGain(lum_map, y, x) >> pre);
        for (int c = 0; c < 3; ++c) {
          const int i = 3 * x + c;
          const uint64_t r = std::min((fusion::wideSample(h, l, i) * g) >> post, maxv);
          fusion::storeWide(h, l, i, static_cast<uint32_t>(r));
        }
      }
    }
  });
  // The reset must wait until the pass above has read its gains.
  const int mapRows = std::min(rows / 2, lum_map.rows);
  const int mapCols = std::min(cols / 2, lum_map.cols);
  fusion::parallelRows(0, mapRows, -1, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      uint16_t* m = lum_map.ptr<uint16_t>(y);
      for (int x = 0; x < mapCols; ++x) m[x] = kUnity;
    }
  });
}

}  // namespace vorta
