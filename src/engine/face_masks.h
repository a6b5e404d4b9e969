#pragma once

// The portrait mask (Lunq's segmentation of the reference picture) and the face mask (Vismet's
// masks of the host's face boxes), both 8-bit at the size of the small picture they are made from.

#include "image/mqv/dump.h"
#include "image/mqv/mat.h"
#include "image/mqv/zizirad.h"
#include "runtime/base/status.h"
#include "stages/raw/raw_image.h"

namespace vorta {

/// A host face orientation code (1, 2, 4, 8) in degrees (0, 90, 180, 270); other codes stay.
int32_t face_orientation_degrees(int32_t code);

/// Rewrites every face's orientation code in degrees, in place. Codes already in degrees stay, so
/// the stages that need degrees may each call it.
void translate_face_orientations(faceInfo& faces);

/// Turns a rows x cols byte plane in place: 90 gives cols rows of rows bytes with
/// out(i, j) = in(j, cols - 1 - i), 270 out(i, j) = in(rows - 1 - j, i), 180 reverses the plane; any
/// other orientation leaves it.
void rotate_mask_plane(uint8_t* plane, int rows, int cols, int orientation);

/// Lunq's portrait mask of src (8UC3), turned by the given orientation (in degrees) and
/// resized to src's size into dst. The failing Lunq call's status, dst untouched. The input and the
/// mask are dumped to `dump` at its level.
Status get_portrait_mask_process(const mqv::Mat& src_bgr, mqv::Mat& dst, int orientation, void* lunq,
                                 const mqv::DumpTarget& dump = {});

/// Without faces nothing. Otherwise the faces' orientation codes become degrees (in place), the
/// portrait mask of ref_bgr is made turned by the first face's, and the share of ref_gray (8UC1)
/// pixels at 241 or more goes into *highlight_ratio; the mean of ref_gray over the largest face is
/// logged. The Lunq status when the mask fails.
Status calc_portrait_background_highlight(const mqv::Mat& ref_bgr, const mqv::Mat& ref_gray, faceInfo& faces,
                                          void* lunq, mqv::Mat& portrait_mask, float* highlight_ratio,
                                          const mqv::DumpTarget& dump = {});

/// Vismet's mask of every face (boxes in full-frame pixels, src at a quarter of that size, each
/// face's orientation code passed as it stands) into dst (8UC1 of src's size), smoothed by a 5 x 5
/// box. Vismet's status when it fails. The pool, when given, is only reported.
Status get_face_mask(const mqv::Mat& src, mqv::Mat& dst, const faceInfo& faces, mqv::ZiziRad* pool = nullptr);

/// The ghost stage's face mask: with faces, the orientation codes become degrees (in place) and
/// mask (8UC1 of image's size) gets get_face_mask of image. Without faces nothing.
Status get_face_mask_deg(faceInfo& faces, const mqv::Mat& image, mqv::Mat& mask,
                         mqv::ZiziRad* pool = nullptr);

}  // namespace vorta
