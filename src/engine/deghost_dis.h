#pragma once

// The DIS pass of the ghost masks: where the bracket has highlight ghosts (bright moving content
// that one exposure clips and another does not), optical flow inside rectangles around them warps
// the middle frame and the reference onto the darker frame, a difference mask per frame marks
// where they still disagree, and inside it their images are pulled towards the darker frame.

#include "engine/frame_set.h"
#include "stages/effect_param.h"
#include "stages/raw/raw_image.h"

namespace vorta {

/// What the DIS pass reads besides the frame set.
struct DisPassContext {
  bool saturation_checks = false;   ///< dis_saturation_checks(effect_param)
  bool portrait_rule = false;       ///< dis_portrait_rule(effect_param)
  bool second_rect_search = false;  ///< the camera mode's second search of the normal pair's rectangle
  faceInfo* faces = nullptr;        ///< its orientation codes are rewritten in degrees
  void* lunq = nullptr;             ///< portrait segmenter; null: no portrait masks
  mqv::ZiziRad* pool = nullptr;     ///< the engine's pool, reported by the face mask
  mqv::DumpTarget dump;
};

/// The frame height from which the camera modes' DIS settings hold as they stand.
inline constexpr int kDisProfileRows = 1536;
/// The finest DIS scale for frames of `rows`: the mode's `finest`, one lower for each halving below
/// kDisProfileRows (rounded up), never below 0. A patch then covers about the same share of the scene
/// as on the frames the modes were set for; on a 768 x 576 frame the mode's patches at its finest scale
/// spanned a moving object and the static edges beside it, and the flow bent those edges.
int dis_finest_scale_for(int finest, int rows);

/// Fills fs.dis_flow_x/y, dis_diff_mask, refactor_gray, refactor_max, face_mask and the portrait
/// masks, edits and recounts the highlight ghosts and narrows the valid rectangles. Without
/// highlight ghosts it only sizes its vectors.
void deghost_hardmask_dis(FrameSetPlan& fs, const DisPassContext& ctx, const effect_param& effect);

}  // namespace vorta
