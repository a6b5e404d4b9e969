// One frame's exposure of the scene: shake, the moving object, lens fall-off, the colour filter, shot and
// read noise, clipping and quantisation to the sensor's depth.
#pragma once

#include "simulator/scene.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vorta::sim {

struct SensorModel {
  int width = 0;
  int height = 0;
  int pattern = 0;
  int white = 0;  ///< 2^bits - 1
  int black = 0;
  std::array<float, 3> sensitivity{};
  bool noise = true;
  float full_well = 0;
  float read_noise = 0;
  float gain = 1;  ///< sensor x ISP gain: scales both noises relative to the signal
};

/// What the frame sees: the background rendered with `margin` around it, and the object's place.
struct FrameView {
  const std::vector<float>* background = nullptr;  // B, G, R
  int margin = 0;
  double dx = 0, dy = 0, rotation_rad = 0;
  bool object = false;
  ObjectPlace place;
  double exposure = 1;  // 2^EV
  uint64_t seed = 0;
  uint64_t stream = 0;  // distinct per frame: independent noise
};

/// Writes width x height samples, `stride` samples apart from row to row.
void exposeFrame(const SensorModel& sensor, const Scene& scene, const FrameView& view,
                 const std::vector<float>& attenuation, uint16_t* out, int stride);

}  // namespace vorta::sim
