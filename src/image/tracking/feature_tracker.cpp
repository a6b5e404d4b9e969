#include "image/tracking/feature_tracker.h"

#include <algorithm>

#include "image/tracking/pyramid.h"

namespace vorta::tracking {
namespace {

constexpr int kMaxSlots = 16;
constexpr int kRegionMargin = 10;

}  // namespace

std::unique_ptr<FeatureTracker> FeatureTracker::create(GrayView reference, const TrackerOptions& options) {
  if (reference.data == nullptr || options.frame_slots < 1 || options.frame_slots > kMaxSlots) return nullptr;
  const int w = reference.width;
  const int h = reference.height;
  if (w < 3 || h < 3) return nullptr;
  std::unique_ptr<FeatureTracker> t(new FeatureTracker());
  t->options_ = options;

  int cols = options.grid_columns;
  int rows = options.grid_rows;
  if (options.turn_grid_for_portrait && ((cols > rows && w < h) || (cols < rows && w > h)))
    std::swap(cols, rows);
  t->grid_ = {cols, rows, options.rounds_per_cell, options.max_points, 0};
  t->grid_.radius = (std::max(w, h) / std::max({cols, rows, 1})) / 4;

  const int levels = pyramid_levels(static_cast<long long>(w) * h);
  build_pyramid(reference, levels, t->ref_.levels);
  t->ref_.gx.resize(levels);
  t->ref_.gy.resize(levels);
  for (int k = 0; k < levels; ++k) gradients(view_of(t->ref_.levels[k]), t->ref_.gx[k], t->ref_.gy[k]);

  std::vector<uint32_t> response;
  corner_response(t->ref_.gx[0], t->ref_.gy[0], response);
  const PixelRect region{kRegionMargin, kRegionMargin, std::max(w, 20) - kRegionMargin,
                         std::max(h, 20) - kRegionMargin};
  const std::vector<Corner> corners = pick_corners(response, w, h, region, t->grid_);
  for (const Corner& c : corners) {
    t->ref_x_.push_back(static_cast<float>(c.x));
    t->ref_y_.push_back(static_cast<float>(c.y));
    t->ref_desc_.push_back(patch_descriptor(view_of(t->ref_.levels[0]), c.x, c.y));
  }
  t->slots_.resize(options.frame_slots);
  return t;
}

int FeatureTracker::track(GrayView frame, int slot, bool update_reference) {
  if (frame.data == nullptr || slot < 0 || slot >= static_cast<int>(slots_.size())) return 0;
  if (frame.width != ref_.levels[0].width || frame.height != ref_.levels[0].height) return 0;
  Slot& s = slots_[slot];
  build_pyramid(frame, levels(), s.pyramid);
  const int n = point_count();
  s.points.resize(n);
  s.descriptors.resize(n);
  int found = 0;
  for (int i = 0; i < n; ++i) {
    s.points[i] =
        track_point(ref_, s.pyramid, ref_x_[i], ref_y_[i], options_.point, &ref_desc_[i], &s.descriptors[i]);
    if (s.points[i].status >= 0) ++found;
  }
  if (update_reference && slots_.size() == 1) {
    for (int k = 0; k < levels(); ++k) {
      gradients(view_of(s.pyramid[k]), ref_.gx[k], ref_.gy[k]);
      std::swap(ref_.levels[k], s.pyramid[k]);
    }
    for (int i = 0; i < n; ++i) {
      ref_x_[i] = s.points[i].x;
      ref_y_[i] = s.points[i].y;
      ref_desc_[i] = s.descriptors[i];
    }
  }
  return found;
}

int FeatureTracker::valid_pairs(int slot, PointPairs& out) const {
  out = {};
  if (slot < 0 || slot >= static_cast<int>(slots_.size())) return 0;
  const Slot& s = slots_[slot];
  for (size_t i = 0; i < s.points.size(); ++i) {
    if (static_cast<unsigned>(s.points[i].status) > static_cast<unsigned>(kMaxMatchDistance)) continue;
    out.ref_x.push_back(ref_x_[i]);
    out.ref_y.push_back(ref_y_[i]);
    out.cur_x.push_back(s.points[i].x);
    out.cur_y.push_back(s.points[i].y);
  }
  return out.size();
}

}  // namespace vorta::tracking
