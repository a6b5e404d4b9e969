#pragma once

// Difference and mask maps of two aligned, brightness-matched 8-bit gray images: the building blocks
// of the ghost masks and of the scene-motion check.

#include <vorta/kovi.h>

#include "image/mqv/mat.h"

namespace vorta::mqv {

/// out (made 8UC1 of a's size, zeroed) holds inside the band of rect (one pixel in from each side)
/// the smallest |b - a'| over a and its four neighbours clipped to the band; 0 where a is 0.
void get_diffMap(const Mat& a, const Mat& b, Mat& out, const __tag_rect& rect);
/// acc = max(acc, get_diffMap of a median-then-box smoothed a against a box smoothed b).
void calc_diff_boxmedian(const Mat& a, const Mat& b, Mat& acc, const __tag_rect& rect);

/// H (made 8UC1 of D's size; may be D) = 255 where D exceeds thres plus an allowance that rises with
/// the reference brightness R above a knee of 128, else 0.
void get_hard_diffMap(const Mat& D, Mat& H, const Mat& R, int thres);
/// As get_hard_diffMap with the knee at 100 when gain > 1.1.
void get_hard_diffMap1(const Mat& D, Mat& H, const Mat& R, int thres, float gain);
/// The shot's input mode that orders the frames around the middle one (the engine's
/// InputMode::kMiddleReference): under it a bright scene lowers the knee further.
inline constexpr int kMiddleReferenceInputMode = 3;
/// As get_hard_diffMap with knee, scale and threshold chosen by gain, lux index and the input mode.
void get_hard_diffMap2(const Mat& D, Mat& H, const Mat& R, int thres, float gain, int lux_index, int mode);

/// dst = max(dst, src).
void maxMask(Mat& dst, const Mat& src);
/// dst = 255 where dst or src is nonzero, else 0 (src may be larger than dst).
void maxMaskPyr(Mat& dst, const Mat& src);
/// mask = min(mask, trans) where both are nonzero.
void addtransMask2(Mat& mask, const Mat& trans);
/// mask = low byte of (mask x scale) >> 10, scale a Q10 16UC1 image.
void shiftMask(Mat& mask, const Mat& scale);

}  // namespace vorta::mqv
