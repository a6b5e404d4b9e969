#pragma once

// Correction of the burst's EVs from the brightness ratios measured between neighbouring frames, on
// flat, ghost-free, unsaturated pixels of the image's centre.

#include <vector>

#include "image/mqv/mat.h"

namespace vorta {

/// Corners of a measurement area: [x0, x1) x [y0, y1).
struct MeasureArea {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

/// Sum(b) / Sum(a) over the area's pixels where all three masks (8UC1) are 0 and both samples (16-bit,
/// read unsigned) lie strictly between 2 % and 90 % of 2^bits; -1 when no more than area / 48
/// pixels qualify.
float calc_exposure_ratio(const mqv::Mat& a, const mqv::Mat& b, int bits, const MeasureArea& area,
                          const mqv::Mat& mask1, const mqv::Mat& mask2, const mqv::Mat& mask3);

/// What the EV refinement reads: per frame (EV ascending) its 8-bit gray image, its linear green
/// image of `bits` and its shutter; the bracket's ghost map and highlight ghost mask.
struct EvRefineInput {
  const std::vector<mqv::Mat>* gray = nullptr;
  const std::vector<mqv::Mat>* linear = nullptr;
  const mqv::Mat* ghost_map = nullptr;
  const mqv::Mat* hl_ghost = nullptr;
  const std::vector<float>* shutter = nullptr;
  int bits = 10;
  int frame_count = 0;
  float shutter_max = 0.2f;  ///< longer exposures are trusted as they are
};

/// Rewrites ev[i] from the top pair down where the measured ratio to frame i + 1 differs from the
/// expected one by more than 3 %, limited to 0.8 .. 1.2 times the expected ratio.
void refine_frame_ev(const EvRefineInput& in, std::vector<float>& ev);

}  // namespace vorta
