#pragma once

// Reduction of the colour cast that high-gain night shots show toward the corners: three amounts,
// chosen by camera mode, total gain and lux index, are subtracted from every pixel of the 16-bit
// BGR result, weighted by a fixed map that is strongest in the corners.

#include "image/mqv/mat.h"
#include "runtime/base/status.h"
#include "stages/raw/raw_image.h"

namespace vorta {

/// Subtraction amounts per channel, at map strength 1.0.
struct PurpleAmounts {
  int blue = 0;
  int green = 0;
  int red = 0;
  bool any() const { return blue != 0 || green != 0 || red != 0; }
};

/// The amounts for a camera mode at this total gain and lux index.
PurpleAmounts purple_amounts(int cameramode, float total_gain, int lux_index);

/// Subtracts the amounts, weighted by the strength map (flat: 1.0 everywhere) resized to half the
/// image, from each 2x2 block of a 16-bit BGR image (samples read unsigned, limited below at 0). An
/// odd last row or column is left unchanged.
void reduce_purple_rgbdata(mqv::Mat& bgr, const PurpleAmounts& amounts, bool flat);

/// Chooses the amounts from frame 0 of the run and reduces the cast in place; nothing is done when
/// they are all 0. kInvalidArgument for an image that is not 16-bit with three channels.
Status get_purple_strength(const _tag_RAWImage& frame, mqv::Mat& bgr, int cameramode, bool flat);

}  // namespace vorta
