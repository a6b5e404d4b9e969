#pragma once

// Small helpers of the ghost-mask passes (deghost.cpp, deghost_dis.cpp), whose masks are 8-bit images.

#include <opencv2/core.hpp>

#include "image/mqv/cv_view.h"
#include "image/mqv/mat.h"

namespace vorta::ghost_masks {

inline constexpr int kMaskBits = 8;

/// A rows x cols image of `type`, cleared.
inline mqv::Mat zeros(int rows, int cols, int type = mqv::MQV_8UC1) {
  mqv::Mat m(rows, cols, type);
  m.setTo(0);
  return m;
}

/// The pixels of m that are not 0; an empty image has none.
inline int non_zero(const mqv::Mat& m) { return m.empty() ? 0 : cv::countNonZero(mqv::cvView(m)); }

}  // namespace vorta::ghost_masks
