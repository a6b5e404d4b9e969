#pragma once

// Wide BGR values (more than 16 bits) carried as two 16-bit three-channel planes: the high plane
// holds value >> 16, the low plane value & 0xFFFF. Both scalers also write a quarter-size 8-bit
// preview of the wide image through the display curve in the same pass.

#include "image/mqv/mat.h"

namespace vorta {

/// Brings the low-exposure frame A (scale sA) and the reference B (scale sB) to one scale, blends
/// them under W (the reference's weight in 128ths, 8UC1) into n-bit values and writes the low plane
/// into A and the high plane into B; P (8UC3, at most a quarter per side) gets the preview at
/// scale sP. Large scales keep fewer fraction bits, so the products stay within 32 bits.
void bgr_scale_linearfusion_separate_down4(mqv::Mat& A, float sA, mqv::Mat& B, float sB, const mqv::Mat& W,
                                           int n, mqv::Mat& P, float sP);

/// Scales S (16-bit BGR, samples clamped to 0..16383) by s into n-bit values: S becomes the high
/// plane, L (S's size) the low plane; P the preview at scale sP.
void bgr16_to_bgr32_scale_separate_down4(mqv::Mat& S, mqv::Mat& L, float s, int n, mqv::Mat& P, float sP);

/// dst (made 16SC1, half size) = the sum of each cell's two greens (negatives as 0) >> (in_bits -
/// out_bits + 1).
void get_linear_g_half(const mqv::Mat& raw, mqv::Mat& dst, int bayer, int in_bits, int out_bits);

/// Fraction bits of the input scales: 10 while the larger scale is below about 90.5, fewer above.
int linear_fusion_shift(float sA, float sB);

}  // namespace vorta
