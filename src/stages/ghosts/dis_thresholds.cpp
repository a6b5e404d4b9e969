/*
 * Reduces masked pixel statistics to a threshold scale and several yes/no answers. Comparing an
 * 8-bit map with a number yields a mask of 0 or 255, so masks combine with & and countNonZero
 * gives the share's parts. calc_diff_thres_scale calls calc_noise_level for each frame up to the
 * reference; the other functions stand alone, and none keeps state between calls.
 */
#include "stages/ghosts/dis_thresholds.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "image/mqv/cv_view.h"
#include "image/mqv/log.h"
#include "image/mqv/mask_ops.h"

namespace vorta {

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
  constexpr int kMaskBits = 8;
  mqv::Mat mask;
  mqv::addImage(hl_ghost, hl_ghost_mid, mask, kMaskBits);
  const int n = ref + 1;
  std::vector<float> noise(n);
  for (int i = 0; i < n; ++i) {
    noise[i] = calc_noise_level(warped_gray[i], mask);
    MQV_LOG_AT(2, "noise_intens[%d] = %d", i, static_cast<int>(noise[i]));
  }
  // An empty union measures nothing, nor does a union flat in every frame (0 / 0): the thresholds
  // keep their scale. A flat reference under a noisy darkest frame (a clipped highlight) divides by
  // zero into the largest scale.
  float s = 1.0f;
  const bool measured = mqv::cvView(mask).empty() ? false : cv::countNonZero(mqv::cvView(mask)) > 0;
  if (measured && !(noise[0] == 0.0f && noise[n - 1] == 0.0f)) {
    // Noise of 6 in frame 0 and 2 in the reference gives q = 6 / 3 = 2; frames between them are
    // only logged.
    const float q = noise[0] / (1.5f * noise[n - 1]);
    s = q < 1.0f ? 1.0f : (q > 3.0f ? 3.0f : q);
  }
  float scale = s;
  // The gain only raises the scale: an EV gap of 4 and total_gain 160 give g = 192, so s = 2
  // becomes 2 + 1 * 64 / 128 = 2.5. The ramp starts from s at 128 and reaches 3 at 256, without a
  // jump.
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
  // Both limits truncate: n = 1000 and a2 = 100 give 100 and 40, so a1 = 50 passes by the second.
  // An empty mask gives false.
  return a1 > static_cast<int>(0.1 * n) || a1 > static_cast<int>(0.4 * a2);
}

bool face_moved(const mqv::Mat& face_mask, const mqv::Mat& pyramid_diff) {
  constexpr int kMovingFaceDiff = 20;
  constexpr double kMovingFaceShare = 0.01;
  const cv::Mat face = mqv::cvView(face_mask) == 255;
  const int f = cv::countNonZero(face);
  const int moving = cv::countNonZero(face & (mqv::cvView(pyramid_diff) > kMovingFaceDiff));
  // Testing f first avoids dividing by zero; of 200 face pixels, 2 moving are not enough, 3 are.
  return f > 0 && static_cast<double>(moving) / f > kMovingFaceShare;
}

bool face_ghosted(const mqv::Mat& face_mask, const mqv::Mat& dis_diff, int level) {
  const cv::Mat face = mqv::cvView(face_mask) != 0;
  // The comparison is strict, so an empty face mask gives false; of 5 pixels, 3 must exceed the
  // level.
  return cv::countNonZero(face & (mqv::cvView(dis_diff) > level)) > (cv::countNonZero(face) >> 1);
}

bool portraits_agree(const mqv::Mat& portrait, const mqv::Mat& portrait_u8) {
  constexpr int kPortraitAgree = 100;
  constexpr double kPortraitAgreeShare = 0.8;
  const cv::Mat p = mqv::cvView(portrait) != 0;
  const int np = cv::countNonZero(p);
  const int k = cv::countNonZero(p & (mqv::cvView(portrait_u8) > kPortraitAgree));
  // Of 10 marked pixels, 8 above the limit agree and 7 do not.
  return np < 1 || static_cast<double>(k) / np >= kPortraitAgreeShare;
}

}  // namespace vorta
