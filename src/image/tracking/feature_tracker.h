#pragma once

#include <memory>
#include <vector>

#include "image/tracking/corners.h"
#include "image/tracking/descriptor.h"
#include "image/tracking/plane.h"
#include "image/tracking/point_tracker.h"

namespace vorta::tracking {

struct TrackerOptions {
  int grid_columns = 5;  ///< Cells across; with `turn_grid_for_portrait`, the first grid count.
  int grid_rows = 4;
  /// Swap the two grid counts when needed so that the larger lies along the longer side.
  bool turn_grid_for_portrait = false;
  int rounds_per_cell = 5;
  int max_points = 128;
  int frame_slots = 1;  ///< Frames tracked against one reference, 1 .. 16.
  PointTrackOptions point;
};

/// Point pairs between the reference and one frame, in point order.
struct PointPairs {
  std::vector<float> ref_x, ref_y, cur_x, cur_y;
  int size() const { return static_cast<int>(ref_x.size()); }
};

/// Finds corners on a reference gray image and follows them into other frames. Each frame slot owns
/// its pyramid and results, so different slots may be tracked on different threads at once.
class FeatureTracker {
 public:
  /// Null for an empty reference, a slot count outside 1 .. 16 or a reference below 3 x 3.
  static std::unique_ptr<FeatureTracker> create(GrayView reference, const TrackerOptions& options);

  int levels() const { return static_cast<int>(ref_.levels.size()); }
  int point_count() const { return static_cast<int>(ref_x_.size()); }
  int slots() const { return static_cast<int>(slots_.size()); }
  int grid_columns() const { return grid_.columns; }
  int grid_rows() const { return grid_.rows; }
  const std::vector<float>& ref_x() const { return ref_x_; }
  const std::vector<float>& ref_y() const { return ref_y_; }

  /// Tracks every point into `frame` (the reference's size) in slot `slot`; returns the number of
  /// points not lost, or 0 for a bad slot or size. With `update_reference` on a one-slot tracker the
  /// frame then becomes the reference.
  int track(GrayView frame, int slot, bool update_reference = false);

  /// The tracked points of a slot: position (the reference position when lost) and status.
  const std::vector<TrackedPoint>& tracked(int slot) const { return slots_[slot].points; }

  /// The pairs whose descriptor distance is 0 .. 44; lost points never qualify.
  int valid_pairs(int slot, PointPairs& out) const;

 private:
  struct Slot {
    std::vector<Plane8> pyramid;
    std::vector<TrackedPoint> points;
    std::vector<Descriptor> descriptors;
  };

  FeatureTracker() = default;

  TrackerOptions options_;
  CornerGrid grid_;
  ReferencePyramid ref_;
  std::vector<float> ref_x_, ref_y_;
  std::vector<Descriptor> ref_desc_;
  std::vector<Slot> slots_;
};

/// Pyramid levels for an image of this many pixels: 3, or 4 above 1280 x 720.
inline int pyramid_levels(long long pixels) { return pixels > 921600 ? 4 : 3; }

}  // namespace vorta::tracking
