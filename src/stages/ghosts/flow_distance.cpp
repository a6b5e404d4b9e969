/*
 * Counts large displacements in one pass over the flow; a pixel exceeding both limits counts once.
 */
#include "stages/ghosts/flow_distance.h"

#include <cmath>

namespace vorta {

int32_t calc_dist_count(const mqv::Mat& ux, const mqv::Mat& uy, const mqv::Mat& mask, int32_t percent) {
  // The division is done in integers before the cast: 1001 columns at 90 percent give 100, and a
  // shift of exactly 100 is not counted.
  const float tx = static_cast<float>(ux.cols * (100 - percent) / 100);
  const float ty = static_cast<float>(ux.rows * (100 - percent) / 100);
  const bool masked = mask.data != nullptr;
  int32_t count = 0;
  for (int32_t y = 0; y < ux.rows; ++y) {
    const float* fx = ux.ptr<float>(y);
    const float* fy = uy.ptr<float>(y);
    const uint8_t* m = masked ? mask.ptr<uint8_t>(y) : nullptr;
    for (int32_t x = 0; x < ux.cols; ++x) {
      if ((!m || m[x]) && (std::fabs(fx[x]) > tx || std::fabs(fy[x]) > ty)) ++count;
    }
  }
  return count;
}

}  // namespace vorta
