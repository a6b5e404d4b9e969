#pragma once

// The Bayer denoise of the bracket's fused low frame: in a 15-bit log domain, through the handle's
// Calmora Bayer model, with part of the noise put back by the low-frame intensities.

#include <vorta/hdr.h>

#include "engine/records.h"
#include "image/mqv/mat.h"
#include "runtime/base/status.h"
#include "stages/effect_param.h"

#include <vector>

namespace vorta {

/// The low-frame denoise thread of the camera modes that run it apart: every under-exposed frame
/// of its own copy of the bracket's records (the pixels are the bracket's) is denoised in place at
/// 14 bits, in the log domain when `raw_clm_log` is set. Failures are logged; the frames stay whole.
void t_rawclm_process(BRHDR_Handle* handle, std::vector<_tag_RAWImage> frames, int fusion_num,
                      effect_param effect, BRHDR_ProgressCallback cb, void* user);

/// Denoises `low` (15-bit scale, samples within 0 .. 32767) in place. A failed set-up or run, or an
/// intensity outside 0 .. 100, is logged and leaves the frame valid; only a cancel is returned.
/// `scratch` (the host's output plane, w x h 16-bit) holds the backfill's masks, packed from the
/// quarter-size portrait, sky weight and merged ghost masks (any may be empty).
struct LowFrameMasks {
  const mqv::Mat& portrait;
  const mqv::Mat& sky_weight;
  const mqv::Mat& ghost;
};
Status denoise_low_frame(BRHDR_Handle& handle, _tag_RAWImage& low, int fusion_num, const effect_param& effect,
                         KoviOFFSCREEN* scratch, const LowFrameMasks& masks, BRHDR_ProgressCallback cb,
                         void* user);

/// The half-size luminance-shading map of a grid from split_color_lum_shading: `map` becomes
/// (height / 2) x (width / 2) 16SC1, over its own memory when it already has that size and 2-byte
/// elements.
void get_lum_map(const mqv::Mat& grid, mqv::Mat& map, int width, int height);

}  // namespace vorta
