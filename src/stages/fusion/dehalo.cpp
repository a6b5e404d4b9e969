/*
 * Darkens, in place, the parts of a fused image that lie below their blurred surroundings: the
 * scaled difference from a wide blur is stored around a mid-level offset, smoothed with the log
 * gray as guide, then added back.
 */
#include <opencv2/core.hpp>

#include "stages/fusion/region_protect.h"

#include "image/mqv/cv_view.h"
#include "image/mqv/stopwatch.h"
#include "stages/fusion/guided_filter.h"
#include "stages/raw/gaussian_q10.h"

namespace vorta {

void dehalo(cv::Mat& fused, const cv::Mat& log_gray, int bits, float strength) {
  const int half = 1 << (bits - 1);
  const int maxv = (1 << bits) - 1;
  mqv::StopWatch sw("dehalo");
  mqv::Mat blur(fused.rows, fused.cols, mqv::MQV_16SC1);
  GaussianBlur(mqv::mqvView(fused), blur, mqv::Size{21, 21}, 20.0);
  mqv::stopwatch_step(&sw, "GaussianBlur");
  cv::Mat delta(fused.size(), CV_16SC1);
  fusion::parallelRows(0, fused.rows, -1, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      const int16_t* f = fused.ptr<int16_t>(y);
      const int16_t* b = blur.ptr<int16_t>(y);
      int16_t* d = delta.ptr<int16_t>(y);
      for (int x = 0; x < fused.cols; ++x) {
        const float v = static_cast<float>(half) + strength * static_cast<float>(f[x] - b[x]);
        // The upper clamp drops differences above zero, so a positive strength only lowers pixels
        // darker than their blur: at 10 bits and strength 0.5, f = 100 and b = 140 store 512 - 20
        // = 492, which unsmoothed would give 80.
        d[x] = static_cast<int16_t>(std::clamp(static_cast<int>(v), 0, half));
      }
    }
  });
  mqv::stopwatch_step(&sw, "calc delta");
  FastGuidedFilter(log_gray, delta, delta, 20, 0.05, CV_16U, 2);
  mqv::stopwatch_step(&sw, "FastGuidedFilter");
  fusion::parallelRows(0, fused.rows, -1, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      int16_t* f = fused.ptr<int16_t>(y);
      // Read as unsigned to match the CV_16U depth requested from the filter; half is the zero
      // level.
      const uint16_t* d = delta.ptr<uint16_t>(y);
      for (int x = 0; x < fused.cols; ++x)
        f[x] = static_cast<int16_t>(std::clamp(f[x] + d[x] - half, 0, maxv));
    }
  });
  mqv::stopwatch_step(&sw, "add delta");
}

}  // namespace vorta
