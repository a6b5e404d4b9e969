#pragma once

// OpenCV headers over the pixels of a core matrix: both use the same type codes and steps, so a view
// costs nothing and writes land in the core matrix.

#include <opencv2/core.hpp>

#include "image/hx/mat.h"

namespace vorta::plev {

/// Keeps OpenCV's routines on the calling thread: the parallelism of a run is the Plev pool's, and
/// OpenCV's own threads would make it depend on their count.
void keepOpenCvOnCaller();

inline cv::Mat cvView(Mat& m) {
  keepOpenCvOnCaller();
  return cv::Mat(m.rows, m.cols, m.type(), m.data, m.step[0]);
}
inline cv::Mat cvView(const Mat& m) {
  keepOpenCvOnCaller();
  return cv::Mat(m.rows, m.cols, m.type(), const_cast<uint8_t*>(m.data), m.step[0]);
}

/// Makes m rows x cols of type unless it already is, keeping its buffer then.
inline void ensure(Mat& m, int rows, int cols, int type) {
  if (!(m.dims == 2 && m.rows == rows && m.cols == cols && m.type() == type && m.data))
    m.create(rows, cols, type);
}

}  // namespace vorta::plev
