#pragma once

// Reduction of the colour cast that high-gain night shots show toward the corners: three amounts,
// chosen by the camera mode's rules, total gain and lux index, are subtracted from every pixel of the
// 16-bit BGR result, weighted by a fixed map that is strongest in the corners.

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

/// One rule of the amounts, at or above its gain: k = min(ladder(lux - lux_base), cap), where the ladder
/// is 2 up to an offset of 3 and then one more for every two, and each colour's amount is its factor
/// times k, truncated.
struct PurpleRule {
  float min_gain;
  int32_t lux_base;
  int32_t cap;
  double blue;
  double red;
  double green;  ///< kGreenFollowsBlue: green takes the blue amount once the mode's own rule is done
};
inline constexpr double kGreenFollowsBlue = -1;

/// A camera mode's rules, applied after the gain rule that every mode has (blue min(ladder(lux - 460),
/// 25) and red 1.3 times that, from gain 96), in this order; each that applies replaces the amounts
/// before it. Null: the mode has no such rule.
struct PurpleRules {
  const PurpleRule* first = nullptr;  ///< before the mode's own rule
  const PurpleRule* own = nullptr;    ///< the mode's own rule; green then follows blue
  const PurpleRule* last = nullptr;   ///< after green has followed blue
};

/// The amounts for a camera mode's rules at this total gain and lux index.
PurpleAmounts purple_amounts(const PurpleRules& rules, float total_gain, int lux_index);

/// Subtracts the amounts, weighted by the strength map (flat: 1.0 everywhere) resized to half the
/// image, from each 2x2 block of a 16-bit BGR image (samples read unsigned, limited below at 0). An
/// odd last row or column is left unchanged.
void reduce_purple_rgbdata(mqv::Mat& bgr, const PurpleAmounts& amounts, bool flat);

/// Chooses the amounts from frame 0 of the run and reduces the cast in place; nothing is done when
/// they are all 0. kInvalidArgument for an image that is not 16-bit with three channels.
Status get_purple_strength(const _tag_RAWImage& frame, mqv::Mat& bgr, const PurpleRules& rules, bool flat);

}  // namespace vorta
