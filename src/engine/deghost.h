#pragma once

// The ghost masks of the bracket: the pyramid ghost maps after alignment, the EV refinement, the
// check that decides whether the bracket may be fused at all, and the final hard mask of each frame
// (its weight in 128ths in the linear fusions), which takes over its gray_adjust entry's buffer.

#include "engine/frame_set.h"
#include "image/mqv/dump.h"
#include "stages/effect_param.h"
#include "stages/raw/raw_image.h"

namespace vorta {

/// The face threshold of the ghost-area check is 32 times this level, on the 0..128 DIS masks.
inline constexpr int kGhostFaceLevel = 2;

/// Warps the under-exposed frames' quarter-size images onto the reference, builds the ghost maps
/// (lsc_mat: the full-size 16UC1 lens-shading gain map), applies the bracket-size rules to the
/// highlight ghosts and, when the linear-green maps exist, refines fs.ev from them. With
/// `gain_highlight_threshold` the highlight ghosts' threshold follows the reference's gain.
void deghost_hardmask_p1(FrameSetPlan& fs, const mqv::Mat& lsc_mat, const effect_param& effect,
                         bool gain_highlight_threshold, const mqv::DumpTarget& dump);

/// True when the bracket must not be fused: too much ghost area (a limit that DIS motion tightens)
/// or faces that moved.
bool check_ghost_area(const FrameSetPlan& fs, bool face_check, const faceInfo& faces);

/// The final hard masks into fs.hard_mask, in the buffers of fs.gray_adjust[0 .. fusion_num - 1]. The
/// DIS pass's face mask, whose last reader is check_ghost_area, is freed first.
Status deghost_hardmask_p2(FrameSetPlan& fs, const std::vector<_tag_RAWImage>& hdr);

/// The highlight ghost masks together, for the RAW backfill: a copy of hl_ghost (empty stays empty),
/// plus hl_ghost_mid where it is not empty, saturating at 255.
void merge_ghost_masks(const GhostMasks& ghosts, mqv::Mat& out);

}  // namespace vorta
