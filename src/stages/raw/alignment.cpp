/*
 * Wraps the shared feature tracker and perspective fit in plain functions that take image structs
 * and raw arrays. CreateTrackMT hands out a tracker, TrackFrameMT fills one frame slot,
 * getValidPointPairs reads that slot's matches, and RansacPerspective turns such pairs into a
 * model. The caller owns the tracker until ReleaseTrackMT.
 */
#include "stages/raw/alignment.h"

#include <algorithm>

#include "image/tracking/ransac.h"

namespace vorta {
namespace {

// Passes on the plane's pointer and does not check for null, so callers test the image first.
tracking::GrayView first_plane(const KoviOFFSCREEN* image) {
  return {image->ppu8Plane[0], image->i32Width, image->i32Height, image->pi32Pitch[0]};
}

}  // namespace

TrackMT* CreateTrackMT(MHandle manager, const KoviOFFSCREEN* reference, int a, int b, int rounds,
                       int max_points, int frames, float* out_x, float* out_y) {
  if (reference == nullptr) return nullptr;
  tracking::TrackerOptions options;
  options.grid_columns = a;
  options.grid_rows = b;
  options.turn_grid_for_portrait = true;
  options.rounds_per_cell = rounds;
  options.max_points = max_points;
  options.frame_slots = frames;
  std::unique_ptr<TrackMT> t = TrackMT::create(first_plane(reference), options, manager);
  // The arrays need room for every detected point; their number is not returned here.
  if (t != nullptr && out_x != nullptr && out_y != nullptr) {
    std::copy(t->ref_x().begin(), t->ref_x().end(), out_x);
    std::copy(t->ref_y().begin(), t->ref_y().end(), out_y);
  }
  return t.release();
}

int TrackFrameMT(TrackMT* tracker, const KoviOFFSCREEN* frame, float* out_x, float* out_y, int index,
                 int update_reference) {
  if (tracker == nullptr || frame == nullptr) return 0;
  const int found = tracker->track(first_plane(frame), index, update_reference != 0);
  // The slot is checked before its points are read. The arrays need room for all points of the
  // slot, lost ones included.
  if (out_x != nullptr && out_y != nullptr && index >= 0 && index < tracker->slots()) {
    const auto& points = tracker->tracked(index);
    for (size_t i = 0; i < points.size(); ++i) out_x[i] = points[i].x, out_y[i] = points[i].y;
  }
  return found;
}

int getValidPointPairs(const TrackMT* tracker, int index, float* ref_x, float* ref_y, float* cur_x,
                       float* cur_y) {
  if (tracker == nullptr) return 0;
  return tracker->valid_pairs(index, ref_x, ref_y, cur_x, cur_y);
}

void ReleaseTrackMT(MHandle, TrackMT* tracker) { delete tracker; }

int RansacPerspective(int width, int height, const float* ref_x, const float* ref_y, const float* cur_x,
                      const float* cur_y, int n, double* A, double* T, double* P) {
  const tracking::RansacResult r =
      tracking::ransac_perspective({ref_x, ref_y, cur_x, cur_y, n}, width, height, tracking::kEngineRansac);
  // Copied whatever the code is, so callers must look at the return value before using the model.
  std::copy(r.model.A.begin(), r.model.A.end(), A);
  std::copy(r.model.T.begin(), r.model.T.end(), T);
  std::copy(r.model.P.begin(), r.model.P.end(), P);
  return r.code;
}

}  // namespace vorta
