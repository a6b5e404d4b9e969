#pragma once

// The engine's frame alignment calls: corners on the reference's small gray image, tracked into each
// frame, and a perspective fit per frame. Thin forms of the shared tracker and fit.

#include <vorta/kovi.h>

#include "image/tracking/feature_tracker.h"
#include "runtime/platform/memory_manager.h"

namespace vorta {

using TrackMT = tracking::FeatureTracker;

/// A tracker on the first plane of `reference` (8-bit) for `frames` frames (1 .. 16), with the grid
/// counts a and b (the larger along the longer side), rounds per cell and a point cap; null for no
/// image, a bad count or memory that `manager` (the heap when null) cannot give. out_x and out_y,
/// when both given, receive the detected points.
TrackMT* CreateTrackMT(MHandle manager, const KoviOFFSCREEN* reference, int a, int b, int rounds,
                       int max_points, int frames, float* out_x, float* out_y);
/// Tracks every point into `frame` in slot `index`; returns the number tracked. out_x and out_y,
/// when both given, receive the positions (a lost point keeps its reference position).
int TrackFrameMT(TrackMT* tracker, const KoviOFFSCREEN* frame, float* out_x, float* out_y, int index,
                 int update_reference);
/// Copies the pairs of slot `index` whose match distance is 0 .. 44; returns their number.
int getValidPointPairs(const TrackMT* tracker, int index, float* ref_x, float* ref_y, float* cur_x,
                       float* cur_y);
/// Returns the tracker's memory to the manager it was created with; null is ignored.
void ReleaseTrackMT(MHandle manager, TrackMT* tracker);

/// The engine's perspective fit of n pairs from images of width x height: 0 with the model in A, T
/// and P; otherwise a negative code, with the identity, the best model or the mean translation left
/// in the outputs.
int RansacPerspective(int width, int height, const float* ref_x, const float* ref_y, const float* cur_x,
                      const float* cur_y, int n, double* A, double* T, double* P);

}  // namespace vorta
