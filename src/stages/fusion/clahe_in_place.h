#pragma once

// The image core's CLAHE over the pixels of a fusion working image. No pixel is copied.

#include <opencv2/core.hpp>

#include "image/imgproc/clahe.h"
#include "image/mqv/cv_view.h"

namespace vorta::fusion {

/// The image core's CLAHE over m's pixels, in place, its tables freed afterwards.
inline void claheInPlace(cv::Mat& m, mqv::Size tiles, int bits, mqv::ResidualMode mode, float clip_limit) {
  auto clahe = mqv::createCLAHE(tiles, bits, mode, clip_limit);
  mqv::Mat view = mqv::mqvView(m);
  clahe->apply(view, view);
  clahe->collectGarbage();
}

}  // namespace vorta::fusion
