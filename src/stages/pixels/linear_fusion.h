#pragma once

// Blends of two frames under a hard ghost mask (weights 0..128, 128 takes the second frame in full),
// the exposure scaling that brings under-exposed RAW frames to the darkest frame's exposure at
// 15-bit scale, and the logarithmic tone table of the blended reference preview.

#include <array>
#include <cstdint>

#include "image/mqv/mat.h"
#include "stages/ghosts/mask_kernels.h"  // kHardMaskFull

namespace vorta {

/// out = (w x b + (128 - w) x a) >> 7 per sample (flooring), saturated to 16 bits. a, b and out are
/// 16SC1 of a's size (out may be a or b), w 8UC1.
void LinearFusionRaw_short(const mqv::Mat& a, const mqv::Mat& b, const mqv::Mat& w, mqv::Mat& out);

/// Scales A by sA and B by sB (both rounded to Q10), limits each to 2^bits - 1 and blends them under W
/// as LinearFusionRaw_short does; A, B and out are 16UC3 of A's size (out may be A or B).
void LinearFusionRGB_scale(const mqv::Mat& A, float sA, const mqv::Mat& B, float sB, const mqv::Mat& W,
                           mqv::Mat& out, int bits);

/// Multiplies every sample of a 16SC1 frame in place by 2^(15 - depth + ev_darkest - ev_frame), with
/// rounding and saturation to 16 bits; negative samples stay negative.
void scale_raw_to_darkest(mqv::Mat& frame, int depth, float ev_darkest, float ev_frame);

using LogToneTable = std::array<uint16_t, 1024>;

/// The preview's tone table for a blend made `stops` under the reference: 1023 log2(1 + a i / 1023) /
/// log2(1 + a) with a = 2^(2 + 2 |stops|), rounded.
LogToneTable log_tone_table(float stops);

/// out (8UC3, bgr's size) = table[sample] >> (bits - 8) for every sample of a 16UC3 image whose
/// samples are below 1024.
void apply_log_tone_preview(const mqv::Mat& bgr, const LogToneTable& table, int bits, mqv::Mat& out);

}  // namespace vorta
