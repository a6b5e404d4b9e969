#pragma once

// Small operations on 8-bit masks and images that the mask stages share.

#include <cstdint>

#include "image/mqv/mat.h"

namespace vorta::mqv {

/// In place: every sample becomes the maximum over the (2r + 1)^2 square around it, clipped to the
/// image, for 0 <= r < min(rows, cols). Three comparisons per sample whatever the radius; four at
/// r = 1, whose passes run along rows only.
void max_filter(Mat& mask, int r);
/// The same with the minimum.
void min_filter(Mat& mask, int r);

/// max_filter and min_filter at r = 1 of a packed plane (pitch = width) of sides 2 or more, into dst
/// through `work`, a plane of width x height bytes apart from both; src may be dst.
void max_filter3x3(const uint8_t* src, uint8_t* dst, uint8_t* work, int width, int height);
void min_filter3x3(const uint8_t* src, uint8_t* dst, uint8_t* work, int width, int height);

/// dst = min(a + b, 2^bits - 1) for bits <= 8; nothing for larger bits. dst has a's size.
void addImage(const Mat& a, const Mat& b, Mat& dst, int bits);

/// dst = clamp((m a + (128 - m) b + 64) >> 7, 0, 2^bits - 1) with m the one-channel mask, for one- or
/// three-channel 8-bit a and b (m = 128 selects a); other channel counts leave dst unchanged.
void blend_image(const Mat& a, const Mat& b, Mat& dst, const Mat& mask, int bits);

}  // namespace vorta::mqv
