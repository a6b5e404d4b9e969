#pragma once

// OpenCV's pyramid steps (reflect-101 borders) with their result rows in stripes on the image core's
// pool. A result row reads a few source rows only, so each stripe runs the step on its own band of
// source rows, with a row more at each end, and keeps the rows that its band holds whole: the bytes
// are those of the step over the whole image.

#include <opencv2/core.hpp>

#include <vector>

namespace vorta::fusion {

/// cv::pyrDown(src, dst, dsize, cv::BORDER_REFLECT_101); dst is not src.
void pyrDownRows(const cv::Mat& src, cv::Mat& dst, cv::Size dsize = cv::Size());

/// cv::pyrUp(src, dst, dsize, cv::BORDER_REFLECT_101); dst is not src.
void pyrUpRows(const cv::Mat& src, cv::Mat& dst, cv::Size dsize = cv::Size());

/// cv::buildPyramid(src, pyr, maxlevel, cv::BORDER_REFLECT_101): level 0 is src itself.
void buildPyramidRows(const cv::Mat& src, std::vector<cv::Mat>& pyr, int maxlevel);

/// cv::resize(src, dst, dsize, 0, 0, interpolation) for cv::INTER_LINEAR or cv::INTER_AREA, then a
/// conversion to ddepth (-1 keeps the depth). Where src is a whole multiple of dsize on both axes, a
/// result row reads only its own block of source rows, so stripes of result rows are reduced and
/// converted on the pool; any other size runs the whole call. dst is not src.
void shrinkRows(const cv::Mat& src, cv::Mat& dst, cv::Size dsize, int interpolation, int ddepth = -1);

}  // namespace vorta::fusion
