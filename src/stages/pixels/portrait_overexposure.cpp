/*
 * Blurs the mask so that pixels near its outline take middle values, then returns the fraction of
 * those pixels that are close to white in the gray image.
 */
#include "stages/pixels/portrait_overexposure.h"

#include "image/imgproc/box_filter.h"

namespace vorta {
namespace {

constexpr int kWindow = 31;
constexpr int kBandLow = 11;
constexpr int kBandHigh = 249;
constexpr int kOverexposed = 251;
constexpr int64_t kMinBand = 2500;

}  // namespace

float calc_portrait_ovp_ratio(const mqv::Mat& gray, const mqv::Mat& mask) {
  mqv::Mat blurred;
  mqv::boxFilter(mask, blurred, -1, mqv::Size(kWindow, kWindow));
  int64_t band = 0;
  int64_t bright = 0;
  for (int y = 0; y < mask.rows; ++y) {
    const uint8_t* b = blurred.ptr<uint8_t>(y);
    const uint8_t* g = gray.ptr<uint8_t>(y);
    for (int x = 0; x < mask.cols; ++x) {
      // In a 0/255 mask, means near either end belong to pixels well outside or well inside the
      // outline.
      if (b[x] < kBandLow || b[x] > kBandHigh) continue;
      ++band;
      bright += g[x] >= kOverexposed;
    }
  }
  return band >= kMinBand ? static_cast<float>(bright) / static_cast<float>(band) : 0.0f;
}

}  // namespace vorta
