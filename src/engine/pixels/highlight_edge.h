#pragma once

// Small byte kernels of the ghost masks: the brightness-step edge mask of an 8-bit gray image and
// the hard mask of a burst with nothing to deghost.

#include "image/mqv/mat.h"

namespace vorta {

/// dst (8UC1, src's size) = 255 where the brightness steps by more than threshold to the right or
/// downward neighbour, else 0; the last row and column stay 0.
void get_highlight_edge(const mqv::Mat& src, mqv::Mat& dst, int threshold);

/// Fills a hard mask with the full weight 128 (a single-frame burst takes its frame in full).
void fill_hard_mask(mqv::Mat& mask);

}  // namespace vorta
