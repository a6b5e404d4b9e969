#pragma once

// Homography warps of RAW frames. Displacements are rounded to even numbers of pixels and whole 2x2
// cells are fetched, so the four Bayer phases never mix; the smooth change of a homography over the
// frame comes from blending cells fetched with the displacements of the four nearest grid nodes.

#include <vorta/kovi.h>

#include <vector>

#include "image/mqv/mat.h"

namespace vorta {

/// Offsets X - x, Y - y (32FC1 fields allocated by the caller) of every grid point under the
/// homography (reference -> frame); points behind the projection keep their values.
void get_homo_offset(const std::vector<double>& homo, mqv::Mat& offsetX, mqv::Mat& offsetY);

/// Shrinks rect (right and bottom inclusive) to the grid points whose source lies inside the grid.
void get_croprect(const mqv::Mat& offsetX, const mqv::Mat& offsetY, __tag_rect& rect);

/// Absolute remap maps x + offsetX, y + offsetY, clamped into the grid (32FC1, offsetX's size).
void convert2Maps(const mqv::Mat& offsetX, const mqv::Mat& offsetY, mqv::Mat& mapX, mqv::Mat& mapY);

/// Warps a 16-bit RAW frame (H, W even, at least 16) by thumbnail offset fields: out(y, x) samples
/// in(y + dy, x + dx). Input and output are distinct images of the same size.
void warp_rawimage_by_offset(const mqv::Mat& in, mqv::Mat& out, const mqv::Mat& offsetX,
                             const mqv::Mat& offsetY);

/// Warps by node maps: two 32SC1 maps of H / 16 x W / 16 even displacements in frame pixels, node
/// (i, g) at the centre of 16x16 block (i, g).
void warp_rawimage_short(const mqv::Mat& in, mqv::Mat& out, const mqv::Mat& mapX, const mqv::Mat& mapY);

}  // namespace vorta
