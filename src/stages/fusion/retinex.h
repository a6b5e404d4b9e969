#pragma once

// Retinex local tone mapping of a 16-bit luminance image in place: a log-domain gain from the locally
// normalised contrast, soft-limited by `tone_length`, faded out in the highlights, then a contrast
// S-curve of strength `tone_contrast`. Integer fixed point throughout.

#include <opencv2/core.hpp>

#include <cstdint>

namespace vorta {

inline constexpr int kRetinexCurveSize = 16384;

/// Maps a 14-bit value into the linearised domain of the tone mapper.
const uint16_t* retinex_lin_curve();
/// Maps a linearised 14-bit value back; a near inverse of retinex_lin_curve.
const uint16_t* retinex_out_curve();

/// The integer mean of the rows' integer means of a 16-bit single-channel image, read as signed (0 for
/// no rows); stops the process for another type.
int32_t calc_avgLum(const cv::Mat& m);

/// Rewrites img (16UC1 or 16SC1, values 0..2^bits - 1, 8 <= bits <= 14) in place.
void apply_retinex(cv::Mat& img, int tone_length, int tone_contrast, int bits);

}  // namespace vorta
