#pragma once

#include "image/mqv/dump.h"
#include "image/mqv/mat.h"
#include "stages/effect_param.h"

namespace vorta {

/// The images of one exposure pair after the current frame was warped onto the reference by its DIS
/// flow. All share the reference gray's size; colour images are 8UC3, the rest 8UC1.
struct DisPairImages {
  mqv::Mat ref_bgr;
  mqv::Mat cur_bgr;  ///< warped
  mqv::Mat ref_gray;
  mqv::Mat cur_gray;     ///< warped
  mqv::Mat valid;        ///< 0: not usable; above 128: well covered
  mqv::Mat face;         ///< nonzero (the normal pair: 255) on detected faces; continuous
  mqv::DumpTarget dump;  ///< where the steps' images go at dump level
  /// The pair's finest-scale reference and current grays of the middle-against-low pair: only dumped.
  mqv::Mat scale0_ref, scale0_cur;
};

/// Where the warped middle exposure still differs from the low one: a 0..128 blend weight in `diff`,
/// which the caller clears to 0. `face_mode` treats faces with less sensitive thresholds.
void calc_dis_diffmask_midlow(const DisPairImages& pair, mqv::Mat& diff, float thres_scale, bool face_mode,
                              const effect_param& effect);

/// The same for the normal exposure against the middle one. It smooths the pair's colour images in
/// place (they share their pixels with the caller's).
void calc_dis_diffmask_norm(const DisPairImages& pair, mqv::Mat& diff, float thres_scale, bool face_mode,
                            const effect_param& effect);

}  // namespace vorta
