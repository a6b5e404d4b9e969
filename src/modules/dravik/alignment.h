#pragma once

// The global alignment of a burst and its dense refinement, both on half-size luminance planes.

#include <array>
#include <cstdint>
#include <vector>

#include "image/flow/dense_flow.h"
#include "image/hx/mat.h"
#include "image/tracking/plane.h"
#include "runtime/base/status.h"

namespace vorta::dravik {

/// Homographies of frames [1, frames) to frame 0 at luminance resolution (row-major), through corners
/// tracked on quarter-size gray images; a frame without a usable model keeps the identity and
/// `valid[i]` = 0. Runs the frames on the hx pool. `verbose` bit 0 logs the keypoint and pair counts,
/// bit 3 the timing of each step.
void estimateHomographies(const std::vector<hx::Mat>& luminance, int frames, const uint8_t* lut,
                          std::vector<std::array<double, 9>>& homos, std::vector<uint8_t>& valid,
                          uint8_t verbose);

/// Half of a luminance plane (cols / 2 x rows / 2), bilinear through hx::resize, so that an exact
/// halving is the 2 x 2 mean rounded half to even; each value, read as unsigned 16-bit, then indexes
/// the 2048-entry display curve `lut`, values past it taking its last entry.
tracking::Plane8 downSampleGamma(const hx::Mat& lum, const uint8_t* lut);

/// Dense flow of frames [1, frames) to frame 0 inside `window` (half-size pixels), written into each
/// frame's flow plane (x, y pairs, rows x cols) with `settings`; the field outside the window is left as
/// it was. A window too small to search leaves the fields unchanged.
Status denseFlow(const flow::DisSettings& settings, const std::vector<hx::Mat>& luminance, int frames,
                 hx::Rect window, const std::vector<float*>& flows, int rows, int cols);

/// The display curve of the dense flow's 8-bit images (the Rec. 709 transfer curve).
using flow::GrayCurve;
inline constexpr const GrayCurve& kFlowGrayCurve = flow::kRec709Gray11;

/// The curve for the 11-bit luminance codes [0, 2047].
const std::array<uint8_t, 2048>& flowGrayCurve();

/// The half-size window of dense flow: the whole plane, or the face region grown by 128 pixels and
/// clamped to the frame; its width rounded down to a multiple of 4.
hx::Rect denseFlowWindow(bool whole, const int32_t face[4], int brows, int bcols);

}  // namespace vorta::dravik
