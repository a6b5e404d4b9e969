#pragma once

#include <vorta/kovi.h>

#include <cstdint>

#include "image/mqv/mat.h"

namespace vorta {

/// Full-range BT.601 in Q15: the Y, U and V rows, each applied to R, G, B.
inline constexpr int32_t kYuvCoefficients[3][3] = {
    {9798, 19235, 3736}, {-5526, -10848, 16374}, {16378, -13714, -2663}};

/// The output picture: bgr (16-bit B, G, R, changed in place) goes from srcBits to dstBits, through
/// the colour matrix (row-major RGB to RGB, Q10) and the tone table `lut` (2^dstBits entries), then
/// to YUV 4:2:0 with full-range BT.601 coefficients: y (rows x cols 16-bit words) and uv (rows / 2
/// rows of interleaved U, V). Values stand in the low bits of each word; samples between cols and a
/// plane's pitch are 0. With srcBits < dstBits nothing is written.
void convert_bgr_to_yuv(mqv::Mat& bgr, mqv::Mat& y, mqv::Mat& uv, int srcBits, int dstBits, const float* ccm,
                        const uint16_t* lut);

/// An 8-bit B, G, R view of a 16-bit B, G, R image of `bits` bits through a fixed colour matrix and
/// the display curve, for image dumps. Returns 0.
int LinearSrgbAndGamma(const KoviOFFSCREEN* src, KoviOFFSCREEN* dst, int bits);

}  // namespace vorta
