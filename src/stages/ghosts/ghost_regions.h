#pragma once

#include <cstdint>

#include "stages/ghosts/region_table.h"

namespace vorta {

// Region rules of the ghost masks. Masks are 8-bit 0/255; tables are labelled with 8-connectivity,
// foreground 255 and final labels, their label rows `table.width` long.

/// Clears every region of fewer than `minimum` pixels from a mask with rows `stride` bytes apart.
void remove_small_regions(const RegionTable& table, uint8_t* mask, int32_t stride, int32_t minimum);

/// Adds to a packed w x h mask, grown by two pixels, every region of `b` that shares a pixel with a
/// region of `a`; with `area_check`, regions of `a` below 64 pixels add nothing. `scratch` holds w x h
/// bytes. The tables are not relabelled while the mask grows.
void add_overlap_regions(const RegionTable& a, uint8_t* mask, int32_t w, int32_t h, const RegionTable& b,
                         uint8_t* scratch, bool area_check);

/// Moves the regions of `source` that hold enough gray pixels above `threshold` into `destination`
/// and adds the moved pixels to `counter`.
void move_highlight_regions(MHandle mm, uint8_t* destination, uint8_t* source, const uint8_t* gray, int32_t w,
                            int32_t h, int32_t stride, int32_t threshold, int32_t* counter);

/// Moves the ghost regions that overlap highlight regions into the highlight mask.
void check_highlight_ghost(uint8_t* highlight, uint8_t* ghost, int32_t w, int32_t h, int32_t stride);

}  // namespace vorta
