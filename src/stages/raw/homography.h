#pragma once

// Per-frame homography records (row-major 3x3 doubles, reference -> frame, at least 9 entries),
// histogram matching of the alignment images and the valid rectangle of a warp.

#include <vorta/kovi.h>

#include <cstdint>
#include <vector>

#include "image/mqv/mat.h"
#include "image/tracking/perspective_model.h"

namespace vorta {

void InitHomoMatrix(std::vector<double>& homo);
/// Stores the perspective model as [A0 A1 T0; A2 A3 T1; -P0 -P1 1].
void CopyHomoMatrix(std::vector<double>& homo, const double* A, const double* T, const double* P);

/// Counts of the 256 levels of an 8UC1 image.
void getHist(uint32_t* histogram, const mqv::Mat& image);
/// Remaps an 8UC1 image in place so that its histogram follows the reference's. Returns 0.
int matchHistogram(mqv::Mat& image, const mqv::Mat& reference);

/// dst is (re)made like src (8UC1) for the caller's warp; out receives the rectangle (right and
/// bottom exclusive) of dst whose source pixels lie inside src under the homography.
void get_warp_croprect(const mqv::Mat& src, mqv::Mat& dst, const std::vector<double>& homography,
                       __tag_rect* out);

/// The valid rectangle of warping a src-sized image into a dst-sized one, found on a grid of blocks
/// (about 22 to 44 along the longer side), optionally within `region`. Returns 1.
int blockHomoCropRect(mqv::Size src, mqv::Size dst, const tracking::PerspectiveModel& model,
                      const __tag_rect* region, __tag_rect* out);

}  // namespace vorta
