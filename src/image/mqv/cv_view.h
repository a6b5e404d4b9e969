#pragma once

// OpenCV routines applied to the image core's matrices. A view is a cv::Mat header over the same
// pixels: no copy and no count. OpenCV may write through it but never reallocate it; a routine that
// would give the view another size or type ends the process instead of silently writing elsewhere.
// OpenCV's own worker threads are switched off with the first view, so that its routines run on the
// thread that calls them and never compete with the pools.

#include <opencv2/core.hpp>

#include "image/mqv/mat.h"

namespace vorta::mqv {

/// A cv::Mat over the matrix's pixels; an empty matrix gives an empty cv::Mat.
cv::Mat cvView(const Mat& m);
/// A view over the cv::Mat's pixels (no count: the cv::Mat must outlive it).
Mat mqvView(const cv::Mat& m);

/// The cv::Mat type of an image-core type (the same numbering for depths 0 to 6).
int toCvType(int type);
/// The OpenCV border code of an image-core border (replicate and constant are swapped).
int toCvBorder(Border border);

}  // namespace vorta::mqv
