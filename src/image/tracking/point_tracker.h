#pragma once

#include <cstdint>
#include <vector>

#include "image/tracking/descriptor.h"
#include "image/tracking/plane.h"

namespace vorta::tracking {

/// The reference image pyramid with its gradients: the tracker's fixed template side.
struct ReferencePyramid {
  ManagedVector<Plane8> levels;
  ManagedVector<GradientPlane> gx;
  ManagedVector<GradientPlane> gy;
};

/// Why a point was lost. Callers that do not tell the reasons apart see every loss as kUntrackable.
enum class PointLoss : int {
  kUntrackable = -1,     ///< At the border, or too little texture at level 0.
  kSingularCoarse = -2,  ///< Near-singular gradient matrix on a coarse level.
  kLeftCoarse = -3,      ///< Left the image or moved too far on a coarse level.
  kSingularFine = -4,    ///< Near-singular gradient matrix at level 0.
  kLeftFine = -5,        ///< Left the image at level 0.
  kMovedTooFarFine = -6  ///< Moved too far at level 0.
};

struct TrackedPoint {
  float x = 0;
  float y = 0;
  int status = 0;  ///< Hamming distance of the descriptors (0 without them), or a negative loss.
};

/// How the trackability test turns the window's mean off-diagonal gradient product b into the
/// integer it compares: truncating 2b keeps a half of b that truncating b first drops, so the two
/// rules disagree on points whose mean b has a fraction of one half or more.
enum class OffDiagonalRule : uint8_t {
  kTruncateTwice,   ///< trunc(2b), the engine's rule
  kDoubleTruncated  ///< 2 trunc(b), the rule of Plev's and Dravik's trackers
};

struct PointTrackOptions {
  int radius = 10;                   ///< Window half-size.
  bool detailed_loss_codes = false;  ///< Report each PointLoss; otherwise every loss is -1.
  OffDiagonalRule off_diagonal = OffDiagonalRule::kTruncateTwice;
};

/// Follows the reference point (x, y) into `frame` by pyramidal Lucas-Kanade in the inverse form:
/// integer steps on the coarse levels, then 1/16 pixel at level 0. A lost point keeps (x, y).
/// With `reference` given, the status is the descriptor distance at the tracked position, and the
/// descriptor computed there is stored in `current` when that is given.
TrackedPoint track_point(const ReferencePyramid& ref, const ManagedVector<Plane8>& frame, float x, float y,
                         const PointTrackOptions& options, const Descriptor* reference, Descriptor* current);

}  // namespace vorta::tracking
