#pragma once

// Quarter-size previews of a RAW frame: each output pixel sums a 4x4 block (four 2x2 cells) with
// white-balance gains (R, G, B), black level and depth in fixed point, to a 10-bit linear value, then
// an optional digital gain, lens shading, colour matrix and display curve. Sources are 16-bit, read
// as signed, rows packed; outputs (B, G, R) are allocated by the caller at most a quarter of the
// source per side. A pattern outside 0..3 or a wrong output type is fatal.

#include "image/mqv/mat.h"

namespace vorta {

/// dst with the digital gain, out2 without, both through the display curve; the built-in matrix on
/// both when use_matrix.
void spit_raw_bgr_down4(const mqv::Mat& src, mqv::Mat& dst, mqv::Mat& out2, const float* gains, int bayer,
                        float digital_gain, int black, int depth, bool use_matrix);
/// dst (16UC3): the linear 10-bit values after the digital gain (and the built-in matrix).
/// Negative samples count as 0.
void spit_raw_bgr_down4_linear10(const mqv::Mat& src, mqv::Mat& dst, const float* gains, int bayer,
                                 float digital_gain, int black, int depth, bool use_matrix);
/// As spit_raw_bgr_down4 with a matrix always (the caller's when use_given, else the built-in) and a
/// plain sRGB-like curve whose byte is entry >> 2. Negative samples count as 0.
void spit_raw_bgr_down4_ccm(const mqv::Mat& src, mqv::Mat& dst, mqv::Mat& out2, const float* gains, int bayer,
                            float digital_gain, int black, int depth, const float* matrix, bool use_given);
/// As spit_raw_bgr_down4 with the Q10 lens-shading map `lsc` (output-sized, 16SC1; empty: none)
/// after the digital gain on both outputs. Negative samples count as 0.
void spit_raw_bgr_down4_lsc(const mqv::Mat& src, mqv::Mat& dst, mqv::Mat& out2, const float* gains, int bayer,
                            float digital_gain, int black, int depth, bool use_matrix, const mqv::Mat& lsc);
/// dst gained, out2 ungained, both plain; out3 ungained with lens shading and the built-in matrix.
void spit_raw_bgr_down4_export2(const mqv::Mat& src, mqv::Mat& dst, mqv::Mat& out2, mqv::Mat& out3,
                                const float* gains, int bayer, float digital_gain, int black, int depth,
                                const mqv::Mat& lsc);
/// dst: linear 8-bit values straight from the sums, no curve.
void spit_raw_bgr_down4_uchar(const mqv::Mat& src, mqv::Mat& dst, const float* gains, int bayer, int black,
                              int depth);

/// dst (8UC3) = display curve of a 10-bit linear 16UC3 image; values above 1023 count as 1023.
void rgb_lin10_to_gamma8(const mqv::Mat& src, mqv::Mat& dst);

}  // namespace vorta
