#pragma once

// Headers of the image core over the pixels of the fusion's working images, for the image core's own
// operations (CLAHE, tone curves, blur, mask passes). No pixel is copied.

#include <opencv2/core.hpp>

#include "image/mqv/cv_view.h"

namespace vorta::fusion {

inline mqv::Mat asMqv(const cv::Mat& m) { return mqv::mqvView(m); }

}  // namespace vorta::fusion
