#pragma once

#include <cstdint>
#include <vector>

#include "image/mqv/mat.h"
#include "runtime/base/status.h"
#include "stages/raw/bayer.h"

namespace vorta {

/// What the final hard masks of a bracket of N frames are built from. Per-frame lists have N entries in
/// bracket order; images are 8UC1 of the small size of `grays[0]` unless said otherwise.
struct HardMaskInputs {
  std::vector<mqv::Mat> grays;   ///< guides of the smoothing; continuous
  std::vector<mqv::Mat> bright;  ///< per-pixel maximum of B, G, R
  std::vector<mqv::Mat>
      raws;  ///< 16-bit Bayer frames, at least 4 x the small size; only the reference's is read
  _tag_ZEL_BAYER_PATITEMN pattern = ZBP_RGGB;
  int32_t bits = 14;      ///< of the RAW samples, 10 .. 16
  mqv::Mat ghost;         ///< ghost map of the ghost-area pyramid
  mqv::Mat hl_ghost;      ///< its highlight ghost map
  mqv::Mat mid_hl_ghost;  ///< its middle-frame highlight ghost map
  mqv::Mat ref_weights;   ///< blend weights of the reference's smoothing (0: no blend)
  mqv::Mat hl_weights;    ///< blend weights of the highlight DIS pass
  mqv::Mat weights;       ///< blend weights of the other frames' smoothing and of the middle DIS pass
  std::vector<mqv::Mat> dis_diff;  ///< DIS difference maps, 0..128
  int32_t ref = 0;                 ///< the reference frame, N - 1
  int32_t hl_count = 0;            ///< highlight ghost pixels of the pyramid
  int32_t mid_count = 0;           ///< middle-frame highlight ghost pixels
};

/// Rewrites the N per-frame hard masks: 0..128 weights (128 = the frame's full weight) for frames
/// 1 .. N - 1, where each frame is valid below saturation, forced on under the ghost maps, smoothed
/// along the scene's edges and blended with the DIS difference maps. Frame 0 only gets its validity
/// and ghost marking. kInvalidArgument for lists that do not describe such a bracket; the guided
/// filter's own status when it cannot run (the masks are then half-made and not to be used).
Status calc_hardmask_dis_refine(const HardMaskInputs& in, std::vector<mqv::Mat>& masks);

/// The mean green of every 4 x 4 block of a 16-bit Bayer frame on a 12-bit scale, into the existing
/// 16-bit image `green`, which must fit four times into `raw` in each direction.
void downsample4_G(const mqv::Mat& raw, mqv::Mat& green, _tag_ZEL_BAYER_PATITEMN pattern, int32_t bits);

}  // namespace vorta
