#pragma once

// The measures that set the DIS pass of the ghost masks: how noisy the frames are inside the highlight
// ghosts, the threshold scale of the difference masks that follows from it, whether a highlight
// ghost is so saturated that the pass takes the whole image, and whether faces moved or the portrait
// masks agree.

#include <vector>

#include "image/mqv/mat.h"

namespace vorta {

/// The mean absolute difference of an 8-bit image from its 5 x 5 median where mask is non-zero;
/// 0 when the mask has no pixel.
float calc_noise_level(const mqv::Mat& image, const mqv::Mat& mask);

/// The threshold scale of the difference masks from the noise ratio of the darkest and the
/// reference frame inside the highlight ghosts and from the bracket's exposure gain: 1 .. 3.
float calc_diff_thres_scale(const std::vector<mqv::Mat>& warped_gray, const mqv::Mat& hl_ghost_mid,
                            const mqv::Mat& hl_ghost, const std::vector<float>& ev, int ref,
                            float total_gain);

/// Over the pixels where mask is 255: true when more than a tenth, or more than 0.4 of those that
/// clip in y, are near white in x.
bool highlight_saturated(const mqv::Mat& mask, const mqv::Mat& x, const mqv::Mat& y);

/// True when more than 1% of the face pixels (255 in face_mask) differ by more than 20 in the
/// pyramid's difference map: the faces moved, and the highlight ghosts give them up.
bool face_moved(const mqv::Mat& face_mask, const mqv::Mat& pyramid_diff);

/// True when more than half of the face pixels (non-zero in face_mask) are above `level` in a DIS
/// difference map: the faces still differ after the flow.
bool face_ghosted(const mqv::Mat& face_mask, const mqv::Mat& dis_diff, int level);

/// True when the two portrait masks agree: at least 80% of the pixels that `portrait` marks are above
/// 100 in `portrait_u8`, or `portrait` marks none.
bool portraits_agree(const mqv::Mat& portrait, const mqv::Mat& portrait_u8);

}  // namespace vorta
