#pragma once

// Per-pixel passes between channel planes, BGR images and Bayer mosaics of the low frame and of the
// result: interleaving planes, the blue-dominance colour correction under a mask, and the re-mosaic.

#include <vector>

#include "image/mqv/mat.h"
#include "runtime/base/status.h"

namespace vorta {

/// out (16-bit, 3 channels, allocated by the caller or made 16UC3 of plane 0's size): channel k of
/// every pixel = planes[k]. kInvalidArgument without three planes of one size.
Status merge_channel_to_rgb(const std::vector<mqv::Mat>& planes, mqv::Mat& out);

/// The constants of the low frame's colour correction.
struct LowAwbAdjust {
  int limit = 32767;        ///< every sample is first limited to this
  int red_factor = 2048;    ///< Q10: red aims at twice its level, never above blue
  int green_factor = 1536;  ///< Q10: green at one and a half times
  int shift = 15;           ///< of the blue-weighted pull toward blue
};

/// In place on a 16UC3 B, G, R image: samples limited; where the mask (8UC1, same size) is m > 0,
/// red and green move by m / 255 toward a target between their scaled level and blue.
void adjust_lowImg_rgb(mqv::Mat bgr, const mqv::Mat& mask, const LowAwbAdjust& k = {});

/// A Bayer mosaic (16-bit single channel, bgr's size, allocated by the caller) from a signed 16-bit
/// B, G, R image: each site takes its colour's channel, shifted from bits_in to bits_out, and with
/// `limit` held to 0 .. 2^bits_out - 1. kInvalidArgument (mosaic untouched) for a pattern outside
/// 0..3 or mismatched sizes.
Status rgb_to_bayer(const mqv::Mat& bgr, mqv::Mat& bayer, int pattern, int bits_in, int bits_out,
                    bool limit = false);

/// The multi-frame result mosaicked back into a frame at its own depth, samples held to
/// 0 .. 2^depth - 1; a pattern outside 1..3 reads as RGGB.
Status BGRInvert2bayer(const mqv::Mat& bgr, mqv::Mat& raw, int pattern, int depth);

}  // namespace vorta
