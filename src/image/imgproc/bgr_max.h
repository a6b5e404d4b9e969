#pragma once

#include "image/mqv/mat.h"

namespace vorta::mqv {

/// dst (MQV_8UC1, created at src's size) = the largest of B, G and R of each pixel of src (MQV_8UC3).
/// Any other source is fatal.
void cvtColorBGR2Max(Mat& src, Mat& dst);

}  // namespace vorta::mqv
