#pragma once

// What the engine derives from the 8-bit ghost masks for the stages after them: the soft blend
// weights of the hard masks and the highlight ghosts joined for the RAW backfill.

#include "image/mqv/mat.h"

namespace vorta {

/// The blend weights of a ghost mask: its 17 x 17 box mean, borders reflected (101).
mqv::Mat ghost_blend_weights(const mqv::Mat& mask);

/// The highlight ghost masks together: a copy of hl_ghost (empty stays empty), plus hl_ghost_mid where
/// it is not empty, saturating at 255.
void join_highlight_ghosts(const mqv::Mat& hl_ghost, const mqv::Mat& hl_ghost_mid, mqv::Mat& out);

}  // namespace vorta
