#pragma once

// Small byte kernels of the ghost masks: the brightness-step edge mask of an 8-bit gray image, the
// hard mask of a burst with nothing to deghost, and the smoothing and counting of a mask.

#include "image/mqv/mat.h"

namespace vorta {

/// Full weight of the second frame in a hard mask.
inline constexpr int kHardMaskFull = 128;

/// dst (8UC1, src's size) = 255 where the brightness steps by more than threshold to the right or
/// downward neighbour, else 0; the last row and column stay 0.
void get_highlight_edge(const mqv::Mat& src, mqv::Mat& dst, int threshold);

/// Fills a hard mask with the full weight 128 (a single-frame burst takes its frame in full).
void fill_hard_mask(mqv::Mat& mask);

/// The number of pixels of a one-channel mask equal to v.
int count_equal(const mqv::Mat& m, int v);

/// A new image: src's 3x3 median (replicated border).
mqv::Mat median3(const mqv::Mat& src);

}  // namespace vorta
