/*
 * Estimates how the frames of a burst move against frame 0, first as one homography per frame,
 * then as a dense flow field inside a window. estimateHomographies prepares frame 0 once, then
 * lets pool threads track and fit the other frames, each writing only its own result elements.
 * denseFlow is separate and sequential: it takes no homography, sets frame 0 as the reference of
 * one search object and runs the later frames through it in turn. Both paths turn luminance into
 * 8-bit gray first, the former through the caller's table at half the plane's size, the latter
 * through flowGrayCurve at full plane size.
 */
#include "modules/dravik/alignment.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "image/flow/dense_flow.h"
#include "image/hx/error.h"
#include "image/hx/parallel.h"
#include "image/hx/resize.h"
#include "image/tracking/feature_tracker.h"
#include "image/tracking/ransac.h"
#include "modules/dravik/hx_dravik.h"

namespace vorta::dravik {
namespace {

// In the units of the face rectangle, before denseFlowWindow halves them, so it adds 64 pixels a
// side on the luminance plane.
constexpr int kFaceMargin = 128;
constexpr int kLinear = 1;  // hx::resize's bilinear code
constexpr const char* kThread = "thread_";

}  // namespace

tracking::Plane8 downSampleGamma(const hx::Mat& lum, const uint8_t* lut) {
  hx::Mat half;
  hx::resize(lum, half, hx::Size(lum.cols / 2, lum.rows / 2), kLinear);
  tracking::Plane8 out;
  out.resize(half.cols, half.rows);
  for (int y = 0; y < out.height; ++y) {
    const auto* src = half.ptr<uint16_t>(y);
    for (int x = 0; x < out.width; ++x) out.row(y)[x] = lut[std::min<int>(src[x], 2047)];
  }
  return out;
}

namespace {

// The alignment's timing lines: the thread, the step and the frame, with the milliseconds since the
// clock last restarted.
class StepClock {
 public:
  explicit StepClock(bool print) : print_(print), start_(hx::getTickCount()) {}
  void restart() { start_ = hx::getTickCount(); }
  // `head` ends with "thread_", which the thread's id follows; frame < 0 leaves the index out.
  void mark(const char* head, const char* step, int frame) const {
    if (!print_) return;
    char text[160];
    if (frame < 0)
      std::snprintf(text, sizeof text, "%s%lu%s", head, hx::getThreadID(), step);
    else
      std::snprintf(text, sizeof text, "%s%lu%s%d", head, hx::getThreadID(), step, frame);
    hx::printf(0, "%s | cost time : %4.3f \n", text,
               static_cast<double>(hx::getTickCount() - start_) * 1000.0 / hx::getTickFrequency());
  }

 private:
  bool print_;
  int64_t start_;
};

// The constructor does the work on frame 0 before any thread runs; afterwards the threads share
// the object and differ only in the frame they hold. The luminance, table and result vectors are
// held by reference or pointer, so they must outlive the task.
class HomoRansac final : public hx::ParallelTask {
 public:
  HomoRansac(const std::vector<hx::Mat>& lum, const uint8_t* lut, std::vector<std::array<double, 9>>& homos,
             std::vector<uint8_t>& valid, int frames, uint8_t verbose)
      : lum_(lum), lut_(lut), homos_(homos), valid_(valid), verbose_(verbose) {
    const StepClock clock(timing());
    reference_ = downSampleGamma(lum[0], lut);
    clock.mark(kThread, " process downSampleGamma ", 0);
    tracking::TrackerOptions options;
    // Frame i uses slot i - 1, as the reference needs none: 5 frames take slots 0 to 3.
    options.frame_slots = std::max(1, frames - 1);
    options.point.detailed_loss_codes = true;  // each slot keeps the reason a point was lost
    options.point.off_diagonal = tracking::OffDiagonalRule::kDoubleTruncated;
    tracker_ = tracking::FeatureTracker::create(tracking::view_of(reference_), options);
    clock.mark(kThread, " process detectKpts ", 0);
    if (verbose_ & kVerboseValues)
      hx::printf(0, "ref detected harris kpts num: %d\n", tracker_ ? tracker_->point_count() : 0);
    clock.mark("HomoRansacRef: thread_", "", -1);
  }

  void operator()(int* next, int end) const override {
    const StepClock task(timing());
    // Threads draw frame indices one by one from the shared counter instead of getting fixed
    // ranges, so a slow frame does not hold up the rest.
    for (int i = vorta::claimItem(next); i < end; i = vorta::claimItem(next)) align(i);
    task.mark("HomoRansac: thread_", "", -1);
  }

 private:
  bool timing() const { return (verbose_ & kVerboseAlignment) != 0; }

  void align(int i) const {
    StepClock clock(timing());
    clock.mark(kThread, " process before_getImgIdx ", -1);
    clock.restart();
    clock.mark(kThread, " process getImgIdx ", i);
    // estimateHomographies presets this flag to 1; clearing it first means that a frame whose fit
    // fails ends with 0 and its preset identity.
    valid_[i] = 0;
    clock.mark(kThread, " process before_downSampleGamma ", i);
    const tracking::Plane8 frame = downSampleGamma(lum_[i], lut_);
    clock.mark(kThread, " process downSampleGamma ", i);
    tracking::PointPairs pairs;
    // Without a tracker the pairs stay empty and the fit still runs on a set of size 0; its code
    // and has_model then decide.
    if (tracker_) {
      // The tracker sets up its slot, builds the pyramid and matches in one call: the three lines
      // share its time.
      tracker_->track(tracking::view_of(frame), i - 1);
      tracker_->valid_pairs(i - 1, pairs);
      for (const char* step : {" process initCurMemory ", " process calcCurImgPry ", " process match "})
        clock.mark(kThread, step, i);
    }
    // The set only points into `pairs`, which must stay alive and unchanged until the fit returns.
    const tracking::PairSet set{pairs.ref_x.data(), pairs.ref_y.data(), pairs.cur_x.data(),
                                pairs.cur_y.data(), pairs.size()};
    const tracking::RansacResult fit =
        tracking::ransac_perspective(set, reference_.width, reference_.height, tracking::kDravikRansac);
    clock.mark(kThread, " process ransac ", i);
    if (fit.code == 0 && fit.has_model) {
      std::array<double, 9> h = fit.model.homography();
      // The fit is in pixels of the halved images. Going to luminance pixels doubles both
      // coordinates, which doubles the translation terms and halves the perspective terms, while
      // the other five stay: a shift of 3.5 becomes 7, a perspective term of 0.0002 becomes
      // 0.0001.
      h[2] *= 2;
      h[5] *= 2;
      h[6] /= 2;
      h[7] /= 2;
      homos_[i] = h;
      valid_[i] = 1;
    }
    if (verbose_ & kVerboseValues) hx::printf(0, "%d-0 matched kpts num: %d\n", i, pairs.size());
    clock.mark(kThread, " process HomoRansac ", i);
  }

  const std::vector<hx::Mat>& lum_;
  const uint8_t* lut_;
  std::vector<std::array<double, 9>>& homos_;
  std::vector<uint8_t>& valid_;
  uint8_t verbose_;
  tracking::Plane8 reference_;
  std::unique_ptr<tracking::FeatureTracker> tracker_;
};

// 8-bit window of a luminance plane through the display curve, as the flow search reads it.
std::vector<uint8_t> grayWindow(const hx::Mat& lum, hx::Rect w) {
  const std::array<uint8_t, 2048>& kLut = flowGrayCurve();
  std::vector<uint8_t> out(static_cast<size_t>(w.width) * w.height);
  for (int y = 0; y < w.height; ++y) {
    const auto* src = lum.ptr<int16_t>(w.y + y) + w.x;
    for (int x = 0; x < w.width; ++x)
      out[static_cast<size_t>(y) * w.width + x] = kLut[std::clamp<int>(src[x], 0, 2047)];
  }
  return out;
}

}  // namespace

const std::array<uint8_t, 2048>& flowGrayCurve() {
  static const std::array<uint8_t, 2048> kLut = [] {
    const GrayCurve& c = kFlowGrayCurve;
    std::array<uint8_t, 2048> lut{};
    for (int i = 0; i < 2048; ++i) {
      const float l = static_cast<float>(i) * c.ddiv;
      const float v = l < c.d0 ? c.c0 * l : c.a0 * std::pow(l, c.g0) + c.b0;
      // Clamping comes before the cast because converting an out-of-range float to uint8_t is
      // undefined.
      lut[i] = static_cast<uint8_t>(std::clamp(std::nearbyint(v * 255.0f), 0.0f, 255.0f));
    }
    return lut;
  }();
  return kLut;
}

void estimateHomographies(const std::vector<hx::Mat>& luminance, int frames, const uint8_t* lut,
                          std::vector<std::array<double, 9>>& homos, std::vector<uint8_t>& valid,
                          uint8_t verbose) {
  const std::array<double, 9> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
  homos.assign(luminance.size(), identity);
  valid.assign(luminance.size(), 1);
  // Leaves identities marked valid, and also keeps the task's constructor from reading
  // luminance[0] of an empty burst.
  if (frames < 2) return;
  const HomoRansac task(luminance, lut, homos, valid, frames, verbose);
  hx::runTask(hx::Range(1, frames), task, -1);
}

hx::Rect denseFlowWindow(bool whole, const int32_t face[4], int brows, int bcols) {
  hx::Rect r;
  if (whole) {
    r = {0, 0, bcols / 2, brows / 2};
  } else {
    // Taking the maximum before subtracting stops the origin at 0: a face edge at 100 gives 0, one
    // at 300 gives 172.
    const int x0 = std::max(face[0], kFaceMargin) - kFaceMargin,
              y0 = std::max(face[1], kFaceMargin) - kFaceMargin;
    const int x1 = std::min(bcols, face[2] + kFaceMargin), y1 = std::min(brows, face[3] + kFaceMargin);
    // The size is taken before halving. With x0 = 172 and x1 = 631, x is 86 and the width 459 >> 1
    // = 229, which the mask below cuts to 228. Rounding both down keeps the right edge within x1 /
    // 2.
    r = {x0 >> 1, y0 >> 1, std::max(0, x1 - x0) >> 1, std::max(0, y1 - y0) >> 1};
  }
  r.width &= ~3;
  return r;
}

Status denseFlow(const flow::DisSettings& settings, const std::vector<hx::Mat>& luminance, int frames,
                 hx::Rect window, const std::vector<float*>& flows, int rows, int cols) {
  // Must precede grayWindow and the copy into the flow planes, neither of which checks bounds.
  if (window.x < 0 || window.y < 0 || window.x + window.width > cols || window.y + window.height > rows)
    return kInvalidArgument;
  flow::DenseFlow search(settings);
  const std::vector<uint8_t> ref = grayWindow(luminance[0], window);
  // kOk is also returned here, so the status alone does not tell the caller that flow was written.
  if (!search.setReference(ref.data(), window.height, window.width, window.width)) return kOk;
  // One window-sized buffer serves all frames, so each result is copied out before the next
  // search.
  std::vector<float> field(static_cast<size_t>(window.width) * window.height * 2);
  for (int i = 1; i < frames; ++i) {
    const std::vector<uint8_t> cur = grayWindow(luminance[i], window);
    search.search(cur.data(), window.width, field.data());
    // The field is packed to the window but the flow plane has `cols` pairs per row, hence the
    // copy by rows. With cols = 1000 and a window at x = 20, y = 10, the first row lands at float
    // (10 * 1000 + 20) * 2 = 20040. flows[0] is never touched.
    for (int y = 0; y < window.height; ++y)
      std::copy(field.begin() + static_cast<std::ptrdiff_t>(y) * window.width * 2,
                field.begin() + static_cast<std::ptrdiff_t>(y + 1) * window.width * 2,
                flows[i] + (static_cast<size_t>(window.y + y) * cols + window.x) * 2);
  }
  return kOk;
}

}  // namespace vorta::dravik
