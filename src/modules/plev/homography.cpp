// Alignment by one global homography per frame: reference corners are tracked into the frame, a
// perspective model is fitted to the reliable pairs, and the model is expanded into a dense flow so
// that the fusion treats both alignments alike. A frame whose fit fails keeps a zero flow.

#include <algorithm>
#include <array>

#include "image/tracking/feature_tracker.h"
#include "image/tracking/ransac.h"
#include "modules/plev/cv_bridge.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/tasks.h"

namespace vorta::plev {
namespace {

constexpr std::array<double, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

tracking::GrayView view(const Mat& m) { return {m.data, m.cols, m.rows, static_cast<int>(m.step[0])}; }

}  // namespace

void homographyFlow(const RunParams& run, const Mat& gamma8, AlignmentResults& aligned) {
  const int rows = aligned.luminary[0].rows, cols = aligned.luminary[0].cols;
  const uint8_t* g8 = gamma8.ptr<uint8_t>();
  std::vector<Mat> gray(run.count);
  // Every luminance is read before any flow is written: a frame's luminance may lie in its flow block.
  forEachItem(Range(0, run.count), [&](int i) { toGamma8(aligned.luminary[i], gray[i], g8); });
  aligned.homoMatrix.assign(run.count, kIdentity);
  aligned.useHomo.assign(run.count, 1);
  aligned.corspd.resize(run.count);
  // Every flow starts at zero, so a frame whose fit fails and the pixels that a model sends behind
  // the camera (w <= 0) move by nothing, not by what the flow's memory held before: the fusion reads
  // every frame's flow, and the block is shared with the luminance.
  for (Mat& f : aligned.corspd) {
    ensure(f, rows, cols, hx::HX_32FC2);
    cvView(f).setTo(0);
  }
  if (run.count < 2) return;
  tracking::TrackerOptions options;
  options.max_points = 128;
  options.grid_columns = 5;
  options.grid_rows = 4;
  options.rounds_per_cell = 5;
  options.frame_slots = run.count - 1;
  options.point.off_diagonal = tracking::OffDiagonalRule::kDoubleTruncated;
  const auto tracker = tracking::FeatureTracker::create(view(gray[0]), options);
  if (!tracker) {
    // A reference too small to track: no frame has a fitted model, and every one keeps a zero flow.
    std::fill(aligned.useHomo.begin() + 1, aligned.useHomo.end(), 0);
    return;
  }
  forEachItem(Range(1, run.count), [&](int i) {
    tracking::PointPairs pairs;
    tracker->track(view(gray[i]), i - 1);
    tracker->valid_pairs(i - 1, pairs);
    const tracking::RansacResult fit = tracking::ransac_perspective(
        {pairs.ref_x.data(), pairs.ref_y.data(), pairs.cur_x.data(), pairs.cur_y.data(), pairs.size()}, cols,
        rows, tracking::kPlevRansac);
    if (fit.code != 0) {
      aligned.useHomo[i] = 0;
      return;
    }
    aligned.homoMatrix[i] = fit.model.homography();
    homographyToFlow(aligned.homoMatrix[i], aligned.corspd[i]);
  });
}

void homographyToFlow(const std::array<double, 9>& h, Mat& flow) {
  for (int y = 0; y < flow.rows; ++y) {
    float* f = flow.ptr<float>(y);
    for (int x = 0; x < flow.cols; ++x) {
      const double w = (h[6] * x + 1) + h[7] * y;
      if (w <= 0) continue;
      f[2 * x] = static_cast<float>((h[2] + (h[1] * y + h[0] * x)) / w - x);
      f[2 * x + 1] = static_cast<float>((h[5] + (h[4] * y + h[3] * x)) / w - y);
    }
  }
}

}  // namespace vorta::plev
