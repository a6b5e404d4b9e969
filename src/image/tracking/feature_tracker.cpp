/*
 * Holds one reference image with its corners and follows those corners into frames, one result set
 * per slot. create builds the reference pyramid, gradients, corner positions and descriptors, then
 * sizes the buffers of each slot. track fills a slot's pyramid and points from a frame, and
 * valid_pairs reads them back beside the reference positions. The reference arrays and a slot's
 * points share one index per corner, so their lengths and order must stay equal.
 */
#include "image/tracking/feature_tracker.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "image/tracking/pyramid.h"

namespace vorta::tracking {
namespace {

constexpr int kMaxSlots = 16;
constexpr int kRegionMargin = 10;
// The record's block starts with the manager it came from, keeping the record 16-byte aligned.
constexpr size_t kRecordHeader = 16;
static_assert(sizeof(MHandle) <= kRecordHeader);

}  // namespace

void* FeatureTracker::operator new(size_t size, MHandle manager) {
  // The total goes to the manager as an int32_t, so the limit is tested with the header subtracted
  // from the maximum; adding it to size first could wrap.
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - kRecordHeader) throw std::bad_alloc();
  auto* block = static_cast<unsigned char*>(MMemAlloc(manager, static_cast<int32_t>(size + kRecordHeader)));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, &manager, sizeof manager);
  return block + kRecordHeader;
}

void FeatureTracker::operator delete(void* record) {
  if (record == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(record) - kRecordHeader;
  MHandle manager = nullptr;
  std::memcpy(&manager, block, sizeof manager);
  // The manager is copied out of the block before the block is freed, since the header lies inside
  // it.
  MMemFree(manager, block);
}

// The language calls this form when the constructor throws after operator new(size, manager) has
// succeeded; without it the block would leak.
void FeatureTracker::operator delete(void* record, MHandle) { operator delete(record); }

std::unique_ptr<FeatureTracker> FeatureTracker::create(GrayView reference, const TrackerOptions& options,
                                                       MHandle manager) {
  if (reference.data == nullptr || options.frame_slots < 1 || options.frame_slots > kMaxSlots) return nullptr;
  if (reference.width < 3 || reference.height < 3) return nullptr;
  try {
    return build(reference, options, manager);
  } catch (const std::bad_alloc&) {
    return nullptr;  // whatever was allocated has been released on the way out
  }
}

std::unique_ptr<FeatureTracker> FeatureTracker::build(GrayView reference, const TrackerOptions& options,
                                                      MHandle manager) {
  const int w = reference.width;
  const int h = reference.height;
  std::unique_ptr<FeatureTracker> t(new (manager) FeatureTracker(manager));
  t->options_ = options;

  int cols = options.grid_columns;
  int rows = options.grid_rows;
  // A 5 x 4 grid on a 480 x 640 image becomes 4 x 5; a square image or equal counts leave the grid
  // as given.
  if (options.turn_grid_for_portrait && ((cols > rows && w < h) || (cols < rows && w > h)))
    std::swap(cols, rows);
  t->grid_ = {cols, rows, options.rounds_per_cell, options.max_points, 0};
  // For 640 x 480 and 5 x 4 cells this is 640 / 5 = 128, then 128 / 4 = 32 pixels. The 1 in the
  // inner maximum prevents division by zero when both counts are 0.
  t->grid_.radius = (std::max(w, h) / std::max({cols, rows, 1})) / 4;

  const int levels = pyramid_levels(static_cast<long long>(w) * h);
  t->ref_.levels.assign(levels, Plane8(manager));
  t->ref_.gx.assign(levels, GradientPlane(manager));
  t->ref_.gy.assign(levels, GradientPlane(manager));
  {
    // One row of filter sums serves the whole reference pyramid and its gradients.
    ManagedVector<int> row(static_cast<size_t>(w), ManagedAllocator<int>(manager));
    build_pyramid(reference, levels, t->ref_.levels, row.data());
    for (int k = 0; k < levels; ++k)
      gradients(view_of(t->ref_.levels[k]), t->ref_.gx[k], t->ref_.gy[k], row.data());
  }

  // The detector's work buffers are its own: when the manager cannot give them, the tracker is
  // still made, with no points, and tracks nothing.
  CornerList corners{ManagedAllocator<Corner>(manager)};
  try {
    ResponseMap response{ManagedAllocator<uint32_t>(manager)};
    corner_response(t->ref_.gx[0], t->ref_.gy[0], response);
    // On a side shorter than 20 pixels both edges become 10, giving an empty rectangle instead of
    // an inverted one.
    const PixelRect region{kRegionMargin, kRegionMargin, std::max(w, 20) - kRegionMargin,
                           std::max(h, 20) - kRegionMargin};
    corners = pick_corners(response, w, h, &region, t->grid_);
  } catch (const std::bad_alloc&) {
    corners.clear();
  }
  const size_t n = corners.size();
  t->ref_x_.reserve(n);
  t->ref_y_.reserve(n);
  t->ref_desc_.reserve(n);
  for (const Corner& c : corners) {
    t->ref_x_.push_back(static_cast<float>(c.x));
    t->ref_y_.push_back(static_cast<float>(c.y));
    // Taken from level 0 of the pyramid, not from the caller's image, so that it describes the
    // same pixels the tracking works on.
    t->ref_desc_.push_back(patch_descriptor(view_of(t->ref_.levels[0]), c.x, c.y));
  }
  // Every slot's buffers are made here, so that tracking allocates nothing.
  t->slots_.reserve(options.frame_slots);
  for (int i = 0; i < options.frame_slots; ++i) {
    Slot& s = t->slots_.emplace_back(manager);
    s.pyramid.assign(levels, Plane8(manager));
    for (int k = 0; k < levels; ++k) s.pyramid[k].resize(w >> k, h >> k);
    s.points.resize(n);
    s.descriptors.resize(n);
    s.row.resize(static_cast<size_t>(w));
    // Until its first track, a slot thus reports each point as lost instead of showing zeroed
    // positions with a status of 0, which would pass for a perfect match.
    t->mark_lost(s);
  }
  return t;
}

// A slot that holds no track of its own: every point lost at its reference position.
void FeatureTracker::mark_lost(Slot& s) const {
  for (size_t i = 0; i < s.points.size(); ++i)
    s.points[i] = {ref_x_[i], ref_y_[i], static_cast<int>(PointLoss::kUntrackable)};
}

// Without a reference update this writes only to its own slot and merely reads the reference,
// which is what lets different slots run in parallel.
int FeatureTracker::track(GrayView frame, int slot, bool update_reference) {
  if (frame.data == nullptr || slot < 0 || slot >= static_cast<int>(slots_.size())) return 0;
  Slot& s = slots_[slot];
  if (frame.width != ref_.levels[0].width || frame.height != ref_.levels[0].height) {
    mark_lost(s);  // no pair of an earlier frame in this slot outlives the refusal
    return 0;
  }
  build_pyramid(frame, levels(), s.pyramid, s.row.data());
  const int n = point_count();
  s.points.resize(n);
  s.descriptors.resize(n);
  int found = 0;
  for (int i = 0; i < n; ++i) {
    s.points[i] =
        track_point(ref_, s.pyramid, ref_x_[i], ref_y_[i], options_.point, &ref_desc_[i], &s.descriptors[i]);
    // Counts points with a status above 44 too, which valid_pairs drops, so this result can exceed
    // the number of pairs.
    if (s.points[i].status >= 0) ++found;
  }
  // Other slots would still hold results measured against the old reference, so with several slots
  // the request is ignored.
  if (update_reference && slots_.size() == 1) {
    for (int k = 0; k < levels(); ++k) {
      gradients(view_of(s.pyramid[k]), ref_.gx[k], ref_.gy[k], s.row.data());
      // The gradients must be taken before this swap, while the slot still holds the new frame.
      // Afterwards the slot owns the old reference planes, which have the same sizes and serve as
      // buffers for the next frame.
      std::swap(ref_.levels[k], s.pyramid[k]);
    }
    for (int i = 0; i < n; ++i) {
      // Lost points are kept as well, so n and the meaning of index i never change.
      ref_x_[i] = s.points[i].x;
      ref_y_[i] = s.points[i].y;
      ref_desc_[i] = s.descriptors[i];
    }
  }
  return found;
}

int FeatureTracker::valid_pairs(int slot, PointPairs& out) const {
  const size_t n = static_cast<size_t>(point_count());
  out.ref_x.resize(n);
  out.ref_y.resize(n);
  out.cur_x.resize(n);
  out.cur_y.resize(n);
  // The arrays are first sized for the case that all points qualify, then cut to the number found;
  // a bad slot gives 0 and leaves all four empty.
  const int found = valid_pairs(slot, out.ref_x.data(), out.ref_y.data(), out.cur_x.data(), out.cur_y.data());
  out.ref_x.resize(found);
  out.ref_y.resize(found);
  out.cur_x.resize(found);
  out.cur_y.resize(found);
  return found;
}

int FeatureTracker::valid_pairs(int slot, float* ref_x, float* ref_y, float* cur_x, float* cur_y) const {
  if (slot < 0 || slot >= static_cast<int>(slots_.size())) return 0;
  const Slot& s = slots_[slot];
  int found = 0;
  for (size_t i = 0; i < s.points.size(); ++i) {
    // A negative status turns into a huge unsigned number, so one comparison rejects both lost
    // points and distances above 44.
    if (static_cast<unsigned>(s.points[i].status) > static_cast<unsigned>(kMaxMatchDistance)) continue;
    ref_x[found] = ref_x_[i];
    ref_y[found] = ref_y_[i];
    cur_x[found] = s.points[i].x;
    cur_y[found] = s.points[i].y;
    ++found;
  }
  return found;
}

}  // namespace vorta::tracking
