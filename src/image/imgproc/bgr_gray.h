#pragma once

#include "image/mqv/mat.h"

namespace vorta::mqv {

/// dst (MQV_8UC1, created at src's size; kept when it already is) = the luma of each BGR pixel of src
/// (MQV_8UC3), by the standard weights of an 8-bit BGR-to-gray conversion.
void cvtColorBGR2Gray(const Mat& src, Mat& dst);

}  // namespace vorta::mqv
