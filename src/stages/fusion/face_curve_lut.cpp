/*
 * Stretches the host's face curve points so that the last one lands on the table's maximum on both
 * axes, then samples the curve into a table.
 */
#include "image/imgproc/tone_curve.h"
#include "stages/fusion/bracket_preparation.h"

namespace vorta {

void build_face_curve_lut(const Tuning_Param& tuning, int lut_bits, uint16_t* table) {
  const int32_t maxv = (1 << lut_bits) - 1;
  mqv::ToneCurve curve(maxv);
  // The length must be at least 1, because point k - 1 sets both scales.
  const int k = std::min(tuning.face_curve_len, kFaceCurveCapacity);
  const int32_t lastX = tuning.face_curve_x[k - 1];
  const int32_t lastY = tuning.face_curve_y[k - 1];
  for (int i = 0; i < k; ++i) {
    // A zero last point leaves the curve unscaled.
    const int32_t x = lastX ? tuning.face_curve_x[i] * maxv / lastX : tuning.face_curve_x[i] * maxv;
    const int32_t y = lastY ? tuning.face_curve_y[i] * maxv / lastY : tuning.face_curve_y[i] * maxv;
    curve.addPoint(x, y);
  }
  static_cast<void>(curve.toLUT(table));  // always kOk
}

}  // namespace vorta
