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
/// its pyramid and results, so different slots may be tracked on different threads at once. The
/// record, all its buffers and the scratch of its creation come from the memory manager given at
/// creation (the heap for none); the buffers are all made at creation, so tracking a frame
/// allocates nothing.
class FeatureTracker {
 public:
  /// Null for an empty reference, a slot count outside 1 .. 16, a reference below 3 x 3 or memory
  /// the manager cannot give; when only the corner detector's work buffers cannot be had, a tracker
  /// with no points.
  static std::unique_ptr<FeatureTracker> create(GrayView reference, const TrackerOptions& options,
                                                MHandle manager = nullptr);

  /// The record lives in the manager's memory; deleting it returns it there.
  static void* operator new(size_t size, MHandle manager);
  static void operator delete(void* record);
  static void operator delete(void* record, MHandle manager);

  int levels() const { return static_cast<int>(ref_.levels.size()); }
  int point_count() const { return static_cast<int>(ref_x_.size()); }
  int slots() const { return static_cast<int>(slots_.size()); }
  int grid_columns() const { return grid_.columns; }
  int grid_rows() const { return grid_.rows; }
  const ManagedVector<float>& ref_x() const { return ref_x_; }
  const ManagedVector<float>& ref_y() const { return ref_y_; }

  /// Tracks every point into `frame` (the reference's size) in slot `slot`; returns the number of
  /// points not lost, or 0 for a bad slot or size. A frame of another size leaves every point of
  /// the slot lost, as a slot is before its first track. With `update_reference` on a one-slot
  /// tracker the frame then becomes the reference.
  int track(GrayView frame, int slot, bool update_reference = false);

  /// The tracked points of a slot: position (the reference position when lost) and status.
  const ManagedVector<TrackedPoint>& tracked(int slot) const { return slots_[slot].points; }

  /// The pairs whose descriptor distance is 0 .. 44; lost points never qualify.
  int valid_pairs(int slot, PointPairs& out) const;
  /// The same pairs into four arrays of point_count() entries each; 0 for a bad slot.
  int valid_pairs(int slot, float* ref_x, float* ref_y, float* cur_x, float* cur_y) const;

 private:
  struct Slot {
    explicit Slot(MHandle m)
        : pyramid(ManagedAllocator<Plane8>(m)),
          points(ManagedAllocator<TrackedPoint>(m)),
          descriptors(ManagedAllocator<Descriptor>(m)),
          row(ManagedAllocator<int>(m)) {}

    ManagedVector<Plane8> pyramid;
    ManagedVector<TrackedPoint> points;
    ManagedVector<Descriptor> descriptors;
    ManagedVector<int> row;  ///< one image row of the pyramid and gradient filters: slots track in parallel
  };

  static std::unique_ptr<FeatureTracker> build(GrayView reference, const TrackerOptions& options,
                                               MHandle manager);
  void mark_lost(Slot& s) const;

  explicit FeatureTracker(MHandle m)
      : ref_{ManagedVector<Plane8>(ManagedAllocator<Plane8>(m)),
             ManagedVector<GradientPlane>(ManagedAllocator<GradientPlane>(m)),
             ManagedVector<GradientPlane>(ManagedAllocator<GradientPlane>(m))},
        ref_x_(ManagedAllocator<float>(m)),
        ref_y_(ManagedAllocator<float>(m)),
        ref_desc_(ManagedAllocator<Descriptor>(m)),
        slots_(ManagedAllocator<Slot>(m)) {}

  TrackerOptions options_;
  CornerGrid grid_;
  ReferencePyramid ref_;
  ManagedVector<float> ref_x_, ref_y_;
  ManagedVector<Descriptor> ref_desc_;
  ManagedVector<Slot> slots_;
};

/// Pyramid levels for an image of this many pixels: 3, or 4 above 1280 x 720.
inline int pyramid_levels(long long pixels) { return pixels > 921600 ? 4 : 3; }

}  // namespace vorta::tracking
