#pragma once

#include "image/tracking/plane.h"

namespace vorta::tracking {

/// One level down: the 1-2-1 binomial filter in both directions, every second sample, truncated.
/// `dst` keeps its size, which must be at most half of `src` in each direction; reads outside `src`
/// repeat its first row and column. `row` holds at least src.width values of scratch; without it
/// the scratch comes from the manager of the destination's memory.
void downsample_binomial(GrayView src, Plane8& dst, int* row);
void downsample_binomial(GrayView src, Plane8& dst);

/// Sobel responses divided by 8 (arithmetic shift), which always fit a signed byte; edges replicate.
/// `row` holds at least src.width values of scratch (without it, from gx's manager); planes already
/// of src's size are not remade.
void gradients(GrayView src, GradientPlane& gx, GradientPlane& gy, int* row);
void gradients(GrayView src, GradientPlane& gx, GradientPlane& gy);

/// The image pyramid of one frame: level k is (width >> k) x (height >> k). With `row` (at least
/// level0.width values) and planes of those sizes already, it allocates nothing; without `row` the
/// scratch comes from `out`'s manager.
void build_pyramid(GrayView level0, int levels, ManagedVector<Plane8>& out, int* row);
void build_pyramid(GrayView level0, int levels, ManagedVector<Plane8>& out);

}  // namespace vorta::tracking
