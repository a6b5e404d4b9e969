#include "stages/pixels/exposure_refine.h"

#include <algorithm>
#include <cmath>

#include "image/imgproc/box_filter.h"
#include "image/mqv/diff_maps.h"
#include "stages/ghosts/mask_kernels.h"

namespace vorta {
namespace {

constexpr int kEdgeThreshold = 32;
constexpr int kEdgeSpread = 5;  // pixels within two of an edge are left out
constexpr double kAreaMargin = 0.125;
constexpr float kTolerance = 0.03f;
constexpr float kLowestRatio = 0.8f;
constexpr float kHighestRatio = 1.2f;
constexpr int kAreaShare = 48;

}  // namespace

float calc_exposure_ratio(const mqv::Mat& a, const mqv::Mat& b, int bits, const MeasureArea& area,
                          const mqv::Mat& mask1, const mqv::Mat& mask2, const mqv::Mat& mask3) {
  const int lo = static_cast<int>((1 << bits) * 0.02);
  const int hi = static_cast<int>((1 << bits) * 0.9);
  double sum_a = 0;
  double sum_b = 0;
  int64_t count = 0;
  for (int y = area.y0; y < area.y1; ++y) {
    const uint16_t* pa = a.ptr<uint16_t>(y);
    const uint16_t* pb = b.ptr<uint16_t>(y);
    const uint8_t* m1 = mask1.ptr<uint8_t>(y);
    const uint8_t* m2 = mask2.ptr<uint8_t>(y);
    const uint8_t* m3 = mask3.ptr<uint8_t>(y);
    for (int x = area.x0; x < area.x1; ++x) {
      if (m1[x] | m2[x] | m3[x]) continue;
      if (pa[x] <= lo || pa[x] >= hi || pb[x] <= lo || pb[x] >= hi) continue;
      sum_a += pa[x];
      sum_b += pb[x];
      ++count;
    }
  }
  const int64_t size = int64_t{area.x1 - area.x0} * (area.y1 - area.y0);
  if (count <= size / kAreaShare) return -1.0f;
  return static_cast<float>(sum_b / sum_a);
}

void refine_frame_ev(const EvRefineInput& in, std::vector<float>& ev) {
  const int n = in.frame_count;
  if (n < 2) return;
  const std::vector<mqv::Mat>& gray = *in.gray;

  // Edges of every frame but the brightest, merged, then widened by their own 5 x 5 mean.
  std::vector<mqv::Mat> edges(n - 1);
  for (int i = 0; i < n - 1; ++i) {
    get_highlight_edge(gray[i], edges[i], kEdgeThreshold);
    if (i > 0) mqv::maxMask(edges[i], edges[i - 1]);
  }
  mqv::Mat edge = edges[n - 2];
  mqv::boxFilter(edge, edge, -1, mqv::Size(kEdgeSpread, kEdgeSpread));

  const int w = gray[0].cols;
  const int h = gray[0].rows;
  const MeasureArea area{static_cast<int>(kAreaMargin * w), static_cast<int>(kAreaMargin * h),
                         static_cast<int>((1 - kAreaMargin) * w), static_cast<int>((1 - kAreaMargin) * h)};
  std::vector<float> expected(n - 1, 0.0f);
  std::vector<float> measured(n - 1, 0.0f);
  const std::vector<float>& shutter = *in.shutter;
  for (int i = 0; i < n - 1; ++i) {
    if (!(shutter[i] < in.shutter_max)) continue;
    expected[i] = std::exp2(ev[i + 1]) / std::exp2(ev[i]);
    measured[i] = calc_exposure_ratio((*in.linear)[i], (*in.linear)[i + 1], in.bits, area, *in.ghost_map,
                                      *in.hl_ghost, edge);
  }
  for (int i = n - 2; i >= 0; --i) {
    if (measured[i] == -1.0f || !(shutter[i] < in.shutter_max)) continue;
    if (std::fabs(measured[i] - expected[i]) / expected[i] <= kTolerance) continue;
    const float m = std::clamp(measured[i], kLowestRatio * expected[i], kHighestRatio * expected[i]);
    ev[i] = ev[i + 1] - std::log2(m);
  }
}

}  // namespace vorta
