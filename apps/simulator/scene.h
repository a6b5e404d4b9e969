// A procedural HDR scene: sky with a sun far above white, a building with dark windows and a lit one, a
// textured ground with a deep shadow, a striped board, a colour chart with a grey row, an optional face,
// and a bright object that moves between frames. Radiance is linear, white-balanced and in units of the
// EV 0 white: 1.0 just clips the green channel of a frame at EV 0.
#pragma once

#include <vorta/kovi.h>

#include <array>
#include <cstdint>
#include <vector>

namespace vorta::sim {

using Rgb = std::array<float, 3>;  // R, G, B

struct SceneOptions {
  int width = 0;
  int height = 0;
  uint64_t seed = 1;
  float peak = 6.0f;  ///< Radiance of the sun's green channel, the scene's brightest value.
  bool face = false;
};

/// Where the moving object is in one frame, in scene pixels.
struct ObjectPlace {
  double x = 0;
  double y = 0;
};

class Scene {
 public:
  explicit Scene(const SceneOptions& options);

  /// The static scene at a point given in scene pixels (pixel centres at half-integers).
  Rgb background(double x, double y) const;

  /// The static scene sampled at pixel centres over [-margin, width + margin) x [-margin, height +
  /// margin), B, G, R interleaved, row by row.
  std::vector<float> renderBackground(int margin) const;

  double objectRadius() const { return object_radius_; }
  const Rgb& objectRadiance() const { return object_radiance_; }
  bool objectCovers(const ObjectPlace& place, double x, double y) const;

  /// The face of the scene in scene pixels; empty (all zero) without one.
  const __tag_rect& faceRect() const { return face_rect_; }

 private:
  double noise(double x, double y, uint64_t stream) const;
  double fbm(double x, double y, int octaves, uint64_t stream) const;

  SceneOptions options_;
  double unit_;  // scene pixels per layout unit (the height)
  double horizon_phase_;
  double sun_x_, sun_y_;
  double object_radius_;
  Rgb object_radiance_;
  __tag_rect face_rect_{};
};

}  // namespace vorta::sim
