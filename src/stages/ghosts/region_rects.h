#pragma once

#include <vorta/kovi.h>

#include <cstdint>

#include "image/mqv/dump.h"
#include "stages/ghosts/scratch.h"

namespace vorta {

/// Most rectangles `RegionMask` returns; more regions than this give one whole-image rectangle.
inline constexpr int32_t kMaxRegionRects = 19;

struct RegionRectOptions {
  int32_t grid = 1;          ///< rectangles are widened to multiples of this step
  bool whole_image = false;  ///< return the whole image at once
  bool check_area = false;   ///< rectangles covering more than half the image become the whole image
  mqv::DumpTarget dump;      ///< where the labelled masks go at dump level
};

/// Turns the nonzero pixels of a width x height mask (rows `pitch` bytes apart) into at most 19
/// grid-aligned rectangles (right and bottom exclusive) around its regions, touching boxes merged.
/// The whole-image answer is {0, 0, width - 1, height - 1}. `area_exceeded` is set only when the area
/// check replaced the rectangles; it may be null.
void RegionMask(MHandle mm, const uint8_t* mask, int32_t width, int32_t height, int32_t pitch,
                __tag_rect* rects, int32_t* rect_count, const RegionRectOptions& options,
                int32_t* area_exceeded);

/// Copies into `dst` (dst = max(dst, src)) every 8-connected region of the nonzero pixels of `src` that
/// touches a nonzero pixel of `dst`; with `move` it also clears the region in `src`.
void filter_mask_regions(MHandle mm, uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
                         int32_t src_pitch, int32_t dst_pitch, bool move);

}  // namespace vorta
