#pragma once

// Small helpers of the ghost-mask passes (deghost.cpp, deghost_dis.cpp), whose masks are 8-bit images.

#include <opencv2/core.hpp>

#include "image/mqv/cv_view.h"
#include "image/mqv/mat.h"
#include "runtime/base/aligned_block.h"

namespace vorta::ghost_masks {

inline constexpr int kMaskBits = 8;

/// A rows x cols image of `type`, cleared. A new image of mapped pages reads as zeros already, and
/// clearing it would fault in every page of a flow map that the passes write only around the ghosts.
inline mqv::Mat zeros(int rows, int cols, int type = mqv::MQV_8UC1) {
  mqv::Mat m(rows, cols, type);
  if (!comes_zeroed(static_cast<size_t>(m.step) * m.rows)) m.setTo(0);
  return m;
}

/// The pixels of m that are not 0; an empty image has none.
inline int non_zero(const mqv::Mat& m) { return m.empty() ? 0 : cv::countNonZero(mqv::cvView(m)); }

}  // namespace vorta::ghost_masks
