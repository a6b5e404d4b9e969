/*
 * Weights each pixel by how far blue exceeds green and red, scaled by brightness, for a later blue
 * adjustment. rgb2hsv supplies the saturation, two 256-entry tables turn saturation and blue into
 * fade factors, and a box filter smooths the product.
 */
#include "stages/ghosts/awb_adjust_mask.h"

#include <algorithm>
#include <cmath>

#include "image/imgproc/box_filter.h"
#include "image/mqv/parallel.h"

namespace vorta {

namespace {

constexpr float kFalloff = 33.941124f;      // 24 * sqrt(2): a Gaussian falloff of standard deviation 24
constexpr int kSaturationKnee = 160;        // saturations above this fade out
constexpr int kBlueKnee = 192;              // blue values below this fade out
constexpr float kDarkValue = 0.015686275f;  // 4 / 255: below it a pixel has no saturation
constexpr int32_t kGrayFloor = 4;

float falloff(int difference) {
  const float q = static_cast<float>(difference) / kFalloff;
  return std::exp(-(q * q));
}

}  // namespace

void rgb2hsv(const mqv::Mat& src, mqv::Mat& dst) {
  mqv::parallel_for(
      mqv::Range(0, src.rows),
      [&](const mqv::Range& range) {
        for (int32_t y = range.start; y < range.end; ++y) {
          const uint8_t* in = src.ptr<uint8_t>(y);
          uint8_t* out = dst.ptr<uint8_t>(y);
          for (int32_t x = 0; x < src.cols; ++x, in += 3, out += 3) {
            const float b = in[0] / 255.0f, g = in[1] / 255.0f, r = in[2] / 255.0f;
            const float hi = std::max(std::max(r, g), b), lo = std::min(std::min(r, g), b), d = hi - lo;
            int32_t hue = 0;
            // Gray pixels have d = 0, so they keep hue 0 and skip the division.
            if (hi != lo) {
              if (hi == r) {
                // The added 360 keeps the sum positive when blue exceeds green: -10 becomes 350,
                // and a sum of 360 or more wraps below.
                hue = static_cast<int32_t>((g - b) * 60.0f / d) + 360;
              } else if (hi == g) {
                hue = static_cast<int32_t>((b - r) * 60.0f / d) + 120;
              } else {
                hue = static_cast<int32_t>((r - g) * 60.0f / d) + 240;
              }
              hue %= 360;
            }
            out[0] = static_cast<uint8_t>(hue / 2);
            // This test also catches black, where d / hi would be 0 / 0.
            out[1] = hi < kDarkValue ? 0 : static_cast<uint8_t>(d * 255.0f / hi);
            out[2] = static_cast<uint8_t>(hi * 255.0f);
          }
        }
      },
      static_cast<double>(src.rows * src.cols / 65536));
}

void calc_awb_adjust_mask(const mqv::Mat& bgr, const mqv::Mat& gray, mqv::Mat& mask) {
  mask.create(bgr.rows, bgr.cols, mqv::MQV_8UC1);
  mqv::Mat hsv(bgr.rows, bgr.cols, mqv::MQV_8UC3);
  rgb2hsv(bgr, hsv);

  float by_saturation[256], by_blue[256];
  for (int i = 0; i < 256; ++i) {
    // At 24 codes past either knee, saturation 184 or blue 168, the factor is exp(-0.5), about
    // 0.61. The difference is squared, so its sign does not matter.
    by_saturation[i] = i < kSaturationKnee ? 1.0f : falloff(i - kSaturationKnee);
    by_blue[i] = i < kBlueKnee ? falloff(i - kBlueKnee) : 1.0f;
  }
  for (int32_t y = 0; y < bgr.rows; ++y) {
    const uint8_t* in = bgr.ptr<uint8_t>(y);
    const uint8_t* s = hsv.ptr<uint8_t>(y);
    const uint8_t* luma = gray.ptr<uint8_t>(y);
    uint8_t* out = mask.ptr<uint8_t>(y);
    for (int32_t x = 0; x < bgr.cols; ++x) {
      const int32_t b = in[3 * x], g = in[3 * x + 1], r = in[3 * x + 2];
      // Luma 68 with b = 200 and g = r = 190 gives 64 * 20 = 1280, and 1280 >> 4 = 80. Both
      // factors are 1 there, so 80 is stored. Luma of 4 or less gives 0.
      const int32_t t = (std::max<int32_t>(luma[x], kGrayFloor) - kGrayFloor) * (2 * b - g - r);
      // A negative t means blue is below the mean of green and red.
      const int32_t v = t < 0 ? 0 : std::min(t >> 4, 255);
      out[x] = static_cast<uint8_t>(by_blue[b] * (by_saturation[s[3 * x + 1]] * static_cast<float>(v)));
    }
  }
  mqv::boxFilter(mask, mask, -1, mqv::Size(3, 3));
}

}  // namespace vorta
