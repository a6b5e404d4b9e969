#pragma once

// The HDR bracket as one set of frames: quarter-size views for alignment, the warp of each
// under-exposed frame onto the reference, the crop rectangle, the fused low frame demosaiced, and
// the fusion of the low frame with the multi-frame result into the final BGR picture.

#include <vector>

#include "engine/camera_profile.h"
#include "engine/records.h"
#include "image/mqv/mat.h"
#include "image/mqv/stopwatch.h"
#include "image/mqv/zizirad.h"
#include "image/tracking/ransac.h"
#include "runtime/base/status.h"
#include "stages/effect_param.h"

namespace vorta {

/// Share of a side that the crop may remove before the fusion is bypassed.
inline constexpr float kMaxCropShare = 0.08f;

/// The quarter-size ghost masks of the bracket (8UC1, 0 or 255): made by the first ghost pass,
/// edited by the DIS pass, read by the hard masks, the low frame's denoise and the portrait check.
struct GhostMasks {
  mqv::Mat ghost_map, hl_ghost, pym_diffmask, hl_ghost_mid, ghost_total;
  int dis_refine[2] = {0, 0};  ///< highlight ghost pixels of the middle frame and of the reference
  mqv::Mat ghost_map_blur, hl_ghost_blur, hl_ghost_mid_blur;  ///< 17 x 17 means
};

/// The quarter-size images of the bracket that alignment, the ghost masks and the previews work on:
/// every frame at the reference's exposure through the display curve. Frame i as in FrameSetPlan.
struct AlignmentImages {
  std::vector<mqv::Mat> gray;             ///< of small_bgr2
  std::vector<mqv::Mat> gray_lsc;         ///< of small_bgr2 with the luminance shading
  std::vector<mqv::Mat> gray_max;         ///< the largest of B, G, R of small_bgr2
  std::vector<mqv::Mat> gray_max_lsc;     ///< the same with the luminance shading
  std::vector<mqv::Mat> gray_adjust;      ///< fusion_num + 1: histogram-matched gray of small_bgr
  std::vector<mqv::Mat> gray_adjust_lsc;  ///< gray of small_bgr with the luminance shading
  std::vector<mqv::Mat> small_bgr;        ///< fusion_num + 1, 8UC3, with the digital gain
  std::vector<mqv::Mat> small_bgr2;       ///< fusion_num + 1, 8UC3, without it
  std::vector<mqv::Mat> small_bgr_uchar;  ///< the reference entry: linear 8-bit BGR
  std::vector<mqv::Mat> bgr_ccm;          ///< per under-exposed frame, 8UC3 with the colour matrix
  std::vector<mqv::Mat> gray_ccm;
};

/// The frame set of one run. Frame i runs over 0 .. fusion_num - 1, EV ascending, the reference
/// last; "quarter" images are width / 4 x height / 4, 8UC1 unless said otherwise.
struct FrameSetPlan {
  int fusion_num = 1;
  int ref_index = 0;
  int width = 0;
  int height = 0;
  int small_width = 0;
  int small_height = 0;
  int bayer = 0;
  int depth = 14;
  float ev_dark = 0;  ///< EV of the darkest bracket frame
  float ev_ref = 0;
  float total_gain = 1;  ///< of the reference
  int lux_index = 0;
  int device_orientation = 0;  ///< of the reference, in degrees
  float ccm[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  /// What the small conversions of the fused, black-subtracted frames are handed: unit white-balance
  /// gains (R, G, B) and zero black levels.
  float gains[3] = {1, 1, 1};
  int32_t black_level[4] = {0, 0, 0, 0};
  std::vector<float> ev;       ///< per frame; refined from the linear-green maps when they exist
  std::vector<float> shutter;  ///< per frame
  std::vector<std::vector<double>> homographies;  ///< per frame (the reference's is the identity)
  mqv::Mat lum_map;        ///< half-size Q10 luminance shading that the pipeline applies; empty: none
  mqv::Mat lum_map_small;  ///< the same at quarter size, for the alignment images

  /// Made by get_align_small_img(); the under-exposed frames' entries are then warped onto the
  /// reference in place, and the hard masks take over the first fusion_num matched grays.
  AlignmentImages images;
  bool use_linear_g = false;
  int linear_g_param = 10;
  std::vector<mqv::Mat> linear_g;  ///< per frame, 16SC1 linear green of linear_g_param bits
  std::vector<mqv::Mat> optical_flow_x, optical_flow_y;  ///< 32FC1 homography offsets per frame
  std::vector<__tag_rect> valid_rect;                    ///< per frame, quarter-size, exclusive

  // Ghost masks.
  std::vector<mqv::Mat> hard_mask;             ///< fusion_num: the hard ghost masks (0..128) that the last
                                               ///< ghost pass writes over the first fusion_num matched grays
                                               ///< (images.gray_adjust)
  std::vector<mqv::Mat> warp_gray_adjust;      ///< gray_adjust warped onto the reference
  std::vector<mqv::Mat> warp_gray_adjust_lsc;  ///< gray_adjust_lsc warped onto the reference
  GhostMasks ghosts;
  std::vector<mqv::Mat> dis_flow_x, dis_flow_y;       ///< 32FC1 DIS offsets of the middle frame and reference
  std::vector<mqv::Mat> refactor_gray, refactor_max;  ///< gray, gray_max after the DIS pass
  std::vector<mqv::Mat> dis_diff_mask;                ///< 0..128 per frame
  mqv::Mat face_mask;                                 ///< the reference's face mask while deghosting
  mqv::Mat portrait_ref, portrait_ref_uchar;

  mqv::Mat ref_bgr;  ///< 8UC3 quarter-size: the blended reference preview that the portrait mask is made from
  mqv::Mat bgr_low;  ///< 16UC3: the fused low frame demosaiced, at the darkest exposure, 15-bit scale
  MODE_HANDLE switches = kDefaultModeSwitches;
  mqv::Mat sky_weight;     ///< quarter-size sky weight of the fusion; empty without sky
  mqv::Mat portrait_mask;  ///< quarter-size 8-bit portrait mask; empty without faces or segmenter
};

/// A cancel point of the pipeline body: the host's answer, logged when it is a cancel.
Status body_cancel_point(BRHDR_ProgressCallback cb, void* user);

/// What the frame set takes over from the multi-frame step at the hand-off.
struct MultiFrameHandOff {
  SYNC_SIGNAL* signal = nullptr;   ///< set by the step once its pool memory is no longer in use
  mqv::Mat* ref_pixels = nullptr;  ///< the reference's private pixels, which hdr.back() points at
};

/// Takes the bracket's frames, sizes, exposures and per-frame records into fs (hdr[fusion_num - 1] is
/// the reference); a frame count other than fusion_num (1 to 3) is refused.
Status construct_frame_set(const std::vector<_tag_RAWImage>& hdr, int fusion_num,
                           const CameraProfile& profile, FrameSetPlan& fs);

/// From a constructed frame set: aligns and warps the under-exposed frames (changed in place), writes the
/// crop into param.out_rect (setting effect.fusion_bypass when it removes too much), fuses them into the low
/// frame and denoises and demosaics it. hdr[fusion_num - 1] is the reference; the fused low frame ends in
/// hdr[fusion_num - 2]. The sky thread and the low frames' own denoise thread run beside the
/// alignment and ghost masks and are joined in that order; the host may stop the run after them, at
/// the body's second cancel point; the multi-frame hand-off is awaited after the first warp stage, and
/// the reference's pixels are moved into the pool and given back once its preview is made (the
/// record's data is then null). Its steps go on the body's timer `sw`. 0, or the host's stop.
Status prepare_frame_set(std::vector<_tag_RAWImage>& hdr, int fusion_num, BRHDR_Param& param,
                         effect_param& effect, BRHDR_Handle& handle, KoviOFFSCREEN* scratch,
                         const MultiFrameHandOff& hand_off, BRHDR_ProgressCallback cb, void* user,
                         FrameSetPlan& fs, mqv::StopWatch& sw);

/// Blends the low frame with the multi-frame result (bgr, 14-bit) under the reference's highlight
/// mask into a wide linear image and runs the HDR fusion, which writes the 14-bit picture into bgr.
/// A bracket of one frame fuses the reference alone. The fusion's status (a cancel included).
Status fuse_frame_set(FrameSetPlan& fs, mqv::Mat& bgr, effect_param& effect, BRHDR_Handle& handle,
                      KoviOFFSCREEN* scratch, BRHDR_ProgressCallback cb, void* user);

/// The output crop (full-size, {left, top, right, bottom}, exclusive): crop narrowed to every
/// frame's quarter-size valid area, 8 pixels in from its left and right and 2 from its top and bottom.
__tag_rect crop_from_valid_rects(const std::vector<__tag_rect>& valid_rect, __tag_rect crop);

/// The reference preview that the portrait mask is made from, into ref_bgr: the reference
/// (ref_raw, 14-bit) and the fused low frame (low_raw, 15-bit scale) as quarter-size linear 10-bit
/// BGR, blended under the reference's hard mask (fs.hard_mask[ref_index]) at most 3 stops under
/// the reference and tone-mapped by a log curve. One frame: the reference through the display curve.
void raw_warp_preprocess_se_p2(const FrameSetPlan& fs, const mqv::Mat& ref_raw, const mqv::Mat& low_raw,
                               mqv::ZiziRad* pool, mqv::Mat& ref_bgr);

/// Quarter-size pixels where a highlight ghost (of the reference or of the middle frame) lies on the
/// portrait, that is where portrait_mask is above `level`. 0 without a portrait mask.
int portrait_highlight_ghosts(const GhostMasks& ghosts, const mqv::Mat& portrait_mask, uint8_t level);

/// Point pairs of the reference and one frame, n of each.
using PointPairs = tracking::PairSet;

/// The frame's homography (reference -> frame) from its point pairs, fitted only when there are
/// more than two; too few pairs or a failed fit leave the identity. The fit's result (0 unfitted).
int fit_homography(int frame, int width, int height, const PointPairs& pairs,
                   std::vector<double>& homography);

/// The homographies (reference -> frame) of the bracket's quarter-size grays (8UC1, the reference
/// last) from the corners the tracker follows, logging at level 2 the reference's point count, each
/// frame's pairs and every homography. The reference, and a frame that cannot be fitted, keep the
/// identity; without a tracker every frame does. Steps go on `sw`.
std::vector<std::vector<double>> align_frames(const std::vector<mqv::Mat>& grays, mqv::StopWatch& sw);

/// What the gray preview tells the fusion: the fast path's bit offset (returned: 0.8 above lux index
/// 300, else `fEVBase`, and 0.1 when more than 80% of the preview is at 4 or below), and in `effect`
/// the portrait's overexposure ratio (0 without a portrait mask), the device orientation and, for a
/// one-frame bracket, no sky protection.
float tune_from_preview(const mqv::Mat& preview_gray, const FrameSetPlan& fs, effect_param& effect);

/// The camera mode's switches as the fusion runs them: at or below the mode's lux index (324 for
/// 12402 and 12521, 349 for 1523) the CLAHE residual, word 6, goes up.
MODE_HANDLE fusion_switches(const FrameSetPlan& fs, const CameraProfile& profile);

/// The fusion's bit depth, and the gains that bring the reference to it (and to the low frame's
/// exposure) and the result back to the reference's exposure at 14 bits.
struct FusionGains {
  int bits;
  float g_ref, g_out;
};
FusionGains fusion_gains(const FrameSetPlan& fs);

/// The two EV offsets the fusion is given: the span above the base and the base. A low-dynamic scene
/// takes its own offset below 0 and no base.
struct FusionOffsets {
  float ev_range, ev_base;
};
FusionOffsets fusion_offsets(const FrameSetPlan& fs, const effect_param& effect, float hdr_bit_offset);

/// The crop check: true when the rectangle removes more than 8% of a side.
bool crop_bypasses_fusion(const __tag_rect& rect, int width, int height);

}  // namespace vorta
