#pragma once

// Frame selection: the sharpest of the leading frames becomes the reference and moves to the front,
// the others follow from the sharpest to the blurriest. Nothing is dropped.

#include <vector>

#include "image/mqv/mat.h"
#include "stages/raw/raw_image.h"

namespace vorta {

/// Ghost ratio above which the scene counts as moving.
inline constexpr float kSceneGhostRatio = 0.5f;

/// Reorders `frames` in place (reference first, the rest by ascending blurvalue) and writes the
/// reference's input index. Sharpness is measured in the first face when `use_face` and a face is
/// given, else in the central region. Sets ghost_flag to 1 when more than half of the scene moves
/// (never clears it).
void select_frames_keshdr(std::vector<RAWImageSelect>& frames, int select_range, int& reference_index,
                          const faceInfo* faces, bool use_face, int& ghost_flag);

/// gray becomes the 8-bit brightness-boosted thumbnail of the frame's greens, half its size (for both
/// down ratios, 2 and 4). Fatal for another ratio, a depth below 9 or a pattern outside 0..3.
void RAWImage_G_downsample(const _tag_RAWImage& frame, mqv::Mat& gray, int down_ratio);

/// Adds to *sharpness the sum of the gradient magnitudes of the central region plus once more the
/// largest 5 percent of them; `histogram` is 512 zeroed bins.
void calc_top_var(const mqv::Mat& gray, int* histogram, int* sharpness);
/// The same inside the face rectangle divided by `ratio`.
void calc_top_var_face(const mqv::Mat& gray, int* histogram, int* sharpness, const __tag_rect* face,
                       int ratio);

/// Sets ghost_flag to 1 when, at an eighth of the thumbnails' size, more than half of the scene
/// differs from the reference in some frame.
void detectSceneGhostRatio(const std::vector<mqv::Mat>& grays, int reference, int& ghost_flag);

}  // namespace vorta
