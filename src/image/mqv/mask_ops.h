#pragma once

// Small operations on 8-bit masks and images that the mask stages share.

#include "image/mqv/mat.h"

namespace vorta::mqv {

/// In place: every sample becomes the maximum over the (2r + 1)^2 square around it, clipped to the
/// image, for 0 <= r < min(rows, cols). Three comparisons per sample whatever the radius.
void max_filter(Mat& mask, int r);
/// The same with the minimum.
void min_filter(Mat& mask, int r);

/// dst = min(a + b, 2^bits - 1) for bits <= 8; nothing for larger bits. dst has a's size.
void addImage(const Mat& a, const Mat& b, Mat& dst, int bits);

/// dst = clamp((m a + (128 - m) b + 64) >> 7, 0, 2^bits - 1) with m the one-channel mask, for one- or
/// three-channel 8-bit a and b (m = 128 selects a); other channel counts leave dst unchanged.
void blend_image(const Mat& a, const Mat& b, Mat& dst, const Mat& mask, int bits);

}  // namespace vorta::mqv
