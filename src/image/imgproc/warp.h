#pragma once

#include "image/mqv/mat.h"

namespace vorta::mqv {

/// Resamples src through two float maps (MQV_32FC1, horizontal then vertical component) with 7-bit
/// fixed-point bilinear weights. Maps of src's size hold absolute source coordinates; maps of any other
/// size are coarse displacement fields in map cells, spread over the image bilinearly. dst gets src's
/// size and type; dst may be src. Types: 8-bit unsigned and 16-bit signed or unsigned, 1 or 3
/// channels; any other is fatal.
void warpBilinear(Mat& src, Mat& dst, Mat& map_x, Mat& map_y);

/// Warps src by a coarse grid of integer displacements (about one node every 8 pixels): each output
/// pixel blends the four source pixels that the surrounding nodes point at, by its place in the cell,
/// and runs where the four nodes agree are copied. Maps denser than one node per 8 pixels are
/// resampled to that grid first. dst gets src's size and type; dst may be src. Types: 8-bit unsigned
/// and 16-bit signed or unsigned, any channel count; any other type is fatal.
void warpByBlock(Mat& src, Mat& dst, Mat& map_x, Mat& map_y);

}  // namespace vorta::mqv
