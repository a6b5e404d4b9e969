#pragma once

// Noise backfill after the AI denoise: each sample moves from its denoised value back toward its
// value before denoising by a Q10 weight that follows a denoise intensity (100 keeps the denoised
// value, 0 restores the noisy one). Face, sky and ghost masks pull the weight toward their own
// intensities. The RGB forms put back the luminance of the noise only.

#include <vector>

#include "image/mqv/mat.h"
#include "runtime/base/status.h"
#include "stages/raw/raw_image.h"

namespace vorta {

/// The Q10 backfill weight of an intensity: (100 - i) / 100 x 1024, rounded.
int backfill_weight(int intensity);

/// Intensities of the RAW low frame.
struct RawBackfill {
  int base = 100;
  int face = 100;
  int sky = 100;
  int ghost = 100;
};

/// Per 2x2 cell of den (changed in place) toward ori (same size and pattern). masks holds three
/// (H / 2) x (W / 2) planes: faces at 0, sky at W x H / 4, ghost at W x H / 2. kInvalidArgument
/// (logged, den untouched) for a base intensity outside 0..100 or an unknown pattern.
Status backfill_raw_noise_with_mask(const _tag_RAWImage& ori, _tag_RAWImage& den, const RawBackfill& k,
                                    const mqv::Mat& masks);

/// Intensities of the RGB result; the ratios (percentages) are read by the tuned form only.
struct RgbBackfill {
  int bits = 14;
  int base = 100;
  int face = 100;
  int sky = 100;
  int highlight_ratio = 100;
  int shadow_ratio = 100;
  int face_highlight_ratio = 100;
  int face_shadow_ratio = 100;
};

/// den (16SC3, in place) toward ori (16SC3, same size). masks holds two planes of den's size: faces
/// at 0, sky at rows x cols. kInvalidArgument (logged, den untouched) for a base intensity outside
/// 0..100.
Status backfill_rgb_lumnoise_with_mask(const mqv::Mat& ori, mqv::Mat& den, const RgbBackfill& k,
                                       const mqv::Mat& masks);
/// The same with ori as three 16-bit planes in den's channel order.
Status backfill_rgb_lumnoise_channel_with_mask(const std::vector<mqv::Mat>& ori, mqv::Mat& den,
                                               const RgbBackfill& k, const mqv::Mat& masks);
/// The form whose weights follow the denoised luminance between a shadow and a highlight ratio (a
/// second pair for faces).
Status backfill_rgb_lumnoise_with_mask_tunning(const mqv::Mat& ori, mqv::Mat& den, const RgbBackfill& k,
                                               const mqv::Mat& masks);

/// Writes a and b, resized bilinearly to dst's rows x cols, as two 8-bit planes back to back into
/// dst's buffer (which holds 2 x rows x cols bytes); an empty source gives a plane of zeros.
void pack_full_masks(const mqv::Mat& a, const mqv::Mat& b, mqv::Mat& dst);

/// The RAW backfill's masks: a (portrait), b (sky weight) and c (ghost), resized bilinearly to
/// (dst.rows / 2) x (dst.cols / 2), as three 8-bit planes back to back from dst's first byte (at 0,
/// rows x cols / 4 and rows x cols / 2); an empty source gives a plane of zeros.
void pack_half_masks(const mqv::Mat& a, const mqv::Mat& b, const mqv::Mat& c, mqv::Mat& dst);

}  // namespace vorta
