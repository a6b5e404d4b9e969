#pragma once

// Headers of the image core over the pixels of the fusion's working images, for the image core's own
// operations (CLAHE, tone curves, blur, mask passes). No pixel is copied.

#include <opencv2/core.hpp>

#include "image/imgproc/clahe.h"
#include "image/mqv/cv_view.h"

namespace vorta::fusion {

inline mqv::Mat asMqv(const cv::Mat& m) { return mqv::mqvView(m); }

/// The image core's CLAHE over m's pixels, in place, its tables freed afterwards.
inline void claheInPlace(cv::Mat& m, mqv::Size tiles, int bits, mqv::ResidualMode mode, float clip_limit) {
  auto clahe = mqv::createCLAHE(tiles, bits, mode, clip_limit);
  mqv::Mat view = asMqv(m);
  clahe->apply(view, view);
  clahe->collectGarbage();
}

}  // namespace vorta::fusion
