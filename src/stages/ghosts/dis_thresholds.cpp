#include "stages/ghosts/dis_thresholds.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "image/mqv/cv_view.h"
#include "image/mqv/log.h"
#include "image/mqv/mask_ops.h"

namespace vorta {

namespace {

constexpr int kMaskBits = 8;

}  // namespace

float calc_noise_level(const mqv::Mat& image, const mqv::Mat& mask) {
  cv::Mat med;
  cv::medianBlur(mqv::cvView(image), med, 5);
  cv::Mat diff;
  cv::absdiff(mqv::cvView(image), med, diff);
  const cv::Mat m = mqv::cvView(mask) != 0;
  const int n = cv::countNonZero(m);
  if (n == 0) return 0.0f;
  return static_cast<float>(cv::sum(diff & m)[0]) / static_cast<float>(n);
}

float calc_diff_thres_scale(const std::vector<mqv::Mat>& warped_gray, const mqv::Mat& hl_ghost_mid,
                            const mqv::Mat& hl_ghost, const std::vector<float>& ev, int ref,
                            float total_gain) {
  mqv::Mat mask;
  mqv::addImage(hl_ghost, hl_ghost_mid, mask, kMaskBits);
  const int n = ref + 1;
  std::vector<float> noise(n);
  for (int i = 0; i < n; ++i) {
    noise[i] = calc_noise_level(warped_gray[i], mask);
    MQV_LOG_AT(2, "noise_intens[%d] = %d", i, static_cast<int>(noise[i]));
  }
  // An empty union measures nothing: the thresholds keep their scale.
  float s = 1.0f;
  if (noise[n - 1] > 0.0f) s = std::clamp(noise[0] / (1.5f * noise[n - 1]), 1.0f, 3.0f);
  float scale = s;
  const int g = static_cast<int>(2.0f * std::exp2(std::fabs(ev[0] - ev[ref])) + total_gain + 0.5f);
  if (g > 256)
    scale = 3.0f;
  else if (g >= 129)
    scale = s + (3.0f - s) * static_cast<float>(g - 128) / 128.0f;
  MQV_LOG_AT(2, "thres_scale = %f", scale);
  return scale;
}

bool highlight_saturated(const mqv::Mat& mask, const mqv::Mat& x, const mqv::Mat& y) {
  const cv::Mat m = mqv::cvView(mask) == 255;
  const int n = cv::countNonZero(m);
  const int a1 = cv::countNonZero(m & (mqv::cvView(x) > 223));
  const int a2 = cv::countNonZero(m & (mqv::cvView(y) > 253));
  return a1 > static_cast<int>(0.1 * n) || a1 > static_cast<int>(0.4 * a2);
}

}  // namespace vorta
