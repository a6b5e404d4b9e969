#pragma once

// Lens shading and digital gain of one RAW frame before it is demosaiced on its own: the coarse
// shading grids times the white-balance gains become four half-size Q10 gain planes, one per cell
// phase, and the frame's samples lose their black level, are stretched to full scale by the digital
// gain and are multiplied by the plane of their phase.

#include <cstdint>

#include "runtime/base/status.h"
#include "stages/raw/raw_image.h"

namespace vorta {

/// Number of gain planes: one per phase of the 2x2 cell (raster order).
inline constexpr int kGainPlanes = 4;

/// Fills planes[k] (cols x rows packed Q10 entries, phase k) from the table and the frame's
/// white-balance gains R, G, B. A null or disabled table gives constant planes (gain x 1024 rounded);
/// an enabled one is interpolated bilinearly from its grids with the grid's corner nodes on the
/// image's corners. kInvalidArgument (logged, planes untouched) for a grid of more than 1024 cells
/// or with a cell that is not positive. A pattern outside 0..3 counts as RGGB.
Status lsc_rescale(const _tag_ZEL_LenshadingTable* lsc, uint16_t* const planes[kGainPlanes], int cols,
                   int rows, int pattern, const float gains[3]);

/// Subtracts the black level (its first entry, read on the 14-bit scale above 960), stretches
/// black..white to 0..white with the ISP gain and multiplies by the phase's gain plane, in place.
/// Frames deeper than 14 bits are brought to 14 bits first (samples and black levels). The planes
/// are (width / 2) x (height / 2) each. kInvalidArgument (logged, frame untouched) when the combined
/// gain does not fit 16 bits or the frame has no samples.
Status apply_lsc_digitalgain(_tag_RAWImage& frame, const uint16_t* const planes[kGainPlanes]);

}  // namespace vorta
