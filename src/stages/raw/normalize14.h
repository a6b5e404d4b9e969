#pragma once

// Bringing the frames of a burst to one linear 14-bit scale (white 16383): scale the samples to 14
// bits, take off the black level of each sample's colour, stretch black..white back to 0..16383 and
// apply the ISP gain in Q10. Black levels of 961 or more are read as already on the 14-bit scale.

#include "image/mqv/mat.h"
#include "stages/raw/raw_image.h"

namespace vorta {

inline constexpr int kWhite14 = 16383;

/// Lens shading (the Q10 gain map of lsc_resize, frame-sized) and digital gain; values below black
/// become 0. The record keeps its ISP gain and gets the 14-bit black levels and depth 14.
void apply_lsc_digitalgain_to14b(_tag_RAWImage& frame, const mqv::Mat& lsc);
/// As apply_lsc_digitalgain_to14b, but values below black stay negative (down to -16383).
void apply_lsc_digitalgain_to14b_ob(_tag_RAWImage& frame, const mqv::Mat& lsc);
/// Digital gain into -16383..16383; the record then has black 0, ISP gain 1 and depth 14.
void apply_digitalgain_to14b(_tag_RAWImage& frame);
/// Digital gain into 0..16383 over a pedestal P (the first converted black level): the record then has
/// black P everywhere, its sensor gain times the old ISP gain, ISP gain 1 and depth 14.
void apply_digitalgain_aitolq_to14b(_tag_RAWImage& frame);

/// Every sample of a signed 16-bit BGR image times gain (Q10), limited to +-(2^bits - 1).
void apply_rgb_digitalgain(mqv::Mat& img, float gain, int bits);

/// 16-bit samples from src_bits to dst_bits (dst_bits - src_bits in -10 .. 5), rounding half up when
/// going down; src and dst may be the same buffer. Nothing happens when the depths are equal.
void CovertRawToCertainBit(unsigned char* src, unsigned char* dst, int width, int height, int stride,
                           int src_bits, int dst_bits);

/// The Q10 gain of the shaded forms: black .. white stretched to 0 .. white, times the ISP gain.
int shading_gain_q10(float isp_gain, int black);

/// A black level brought to 14 bits from a frame of `depth` bits (kept when it is 961 or more).
int black_to_14bit(int black, int first_black, int depth);

}  // namespace vorta
