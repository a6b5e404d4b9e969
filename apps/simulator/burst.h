// A bracketed RAW burst of the procedural scene, in the host records of the public header, with its
// ground truth. The defaults are a valid shot at the quick size: 768 x 576, EV -4, -2, 0, 0, 0 (darkest
// first), 10-bit RGGB (format 3337), black 64, pitch 2 x width, lens shading on (17 x 13), identity colour
// matrix, camera shake, a moving object, shot and read noise. Everything follows from the seed.
#pragma once

#include <vorta/hdr.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorta::sim {

/// The camera mode and input mode of a valid shot.
inline constexpr int32_t kValidCameraMode = 1516;
inline constexpr int32_t kValidInputMode = 0;

/// Where a frame's content lies relative to the scene (the truth): a scene point q appears at
/// c + R(rotation) (q - c) + (dx, dy) of the frame, c being the image centre, in pixel coordinates
/// whose pixel centres lie at half-integers (R turns +x towards +y).
struct FrameMotion {
  double dx = 0;
  double dy = 0;
  double rotation_deg = 0;
};

struct BurstConfig {
  int width = 768;
  int height = 576;
  std::vector<float> evs = {-4, -2, 0, 0, 0};  ///< One per frame, at most 20; darkest first.
  int bits = 10;                               ///< 10, 12, 14 or 16.
  int pattern = 0;                             ///< 0 RGGB, 1 GRBG, 2 GBRG, 3 BGGR.
  /// As the records give it; -1: 64, 256, 1024, 1024 for 10, 12, 14, 16 bits. From 961 up it is on the
  /// 14-bit scale, as the library reads it (1024 is 4096 in 16-bit samples, 2000 is 125 in 10-bit ones).
  int black_level = -1;
  int pitch_bytes = 0;  ///< 0: 2 x width.
  uint64_t seed = 1;

  float peak = 6.0f;   ///< The sun, in EV 0 whites.
  bool face = false;   ///< Adds a face to the scene and to the face list.
  int reference = -1;  ///< Frame whose geometry is the truth's; -1: the last.

  float shake_px = 3.0f;             ///< Random shift of the other frames, up to this in x and y ...
  float shake_deg = 0.15f;           ///< ... and rotation up to this (at most 45).
  std::vector<FrameMotion> motions;  ///< One per frame: replaces the random shake.

  bool moving_object = true;
  double object_step = 0.03;  ///< The object's travel per frame, as a fraction of the width.
  double object_row = 0.86;   ///< The height of its path, as a fraction of the height.

  bool noise = true;
  float full_well = 10000.0f;  ///< Electrons at clipping, at unit gain.
  float read_noise = 3.0f;     ///< Electrons, before the gain.

  float lens_shading = 1.0f;  ///< Fall-off strength; 0 is flat.
  float shutter_ms = 20.0f;   ///< At EV 0; the others scale by 2^EV.
  float sensor_gain = 2.0f;
  float isp_gain = 1.0f;
  std::array<float, 3> sensitivity = {0.5f, 1.0f, 0.65f};  ///< R, G, B response; WB gains are 1 / this.
};

struct Truth {
  int width = 0;
  int height = 0;
  int reference = 0;
  std::vector<float> radiance;  ///< B, G, R per pixel in EV 0 whites, the moving object where the
                                ///< reference frame shows it.
  std::vector<std::vector<uint8_t>> motion_masks;  ///< Per frame, in scene pixels: 255 where the
                                                   ///< aligned frame shows the object differently.
  std::vector<FrameMotion> motions;                ///< Per frame.
  std::array<double, 9> toScene(int frame) const;  ///< Row-major 3x3: frame pixel -> scene pixel.
};

/// Owns the pixels and the records that point at them; moving keeps every pointer valid.
class Burst {
 public:
  Burst() = default;
  Burst(Burst&&) = default;
  Burst& operator=(Burst&&) = default;
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;

  int frameCount() const { return static_cast<int>(raw_info.size()); }
  int width() const { return truth.width; }
  int height() const { return truth.height; }
  int pitch() const { return input.InputImages[0].pi32Pitch[0]; }
  uint16_t* plane(int frame) { return planes_[frame].data(); }
  const uint16_t* plane(int frame) const { return planes_[frame].data(); }
  /// A sample, as the sensor wrote it (black level included).
  uint16_t at(int frame, int x, int y) const {
    return planes_[frame][static_cast<size_t>(y) * (pitch() / 2) + x];
  }

  /// The record that adds one frame: slot 0 holds it, nCurIndex names it.
  ZEL_HDR_INPUTINFO frameInput(int frame) const;

  ZEL_HDR_INPUTINFO input{};              ///< Every frame in its slot.
  std::vector<ZEL_HDR_RAWINFO> raw_info;  ///< One per frame.
  VortaHdrCameraInfo camera{};            ///< Identity colour matrix, no gamma curve.
  ZEL_HDR_FACEINFO faces{};               ///< The scene's face, or none.
  int32_t camera_mode = kValidCameraMode;
  int32_t input_mode = kValidInputMode;
  int bits = 0;
  int pattern = 0;
  int black_level = 0;  ///< The samples' black, on their own scale.
  Truth truth;

 private:
  friend Burst simulateBurst(const BurstConfig& config);
  std::vector<std::vector<uint16_t>> planes_;
  std::vector<float> ccm_;
  std::vector<__tag_rect> face_rects_;
};

/// Throws std::invalid_argument for a configuration outside the ranges above.
Burst simulateBurst(const BurstConfig& config = {});

/// The RAW pixel-array code of a depth and pattern (3337 for 10-bit RGGB).
uint32_t rawFormat(int bits, int pattern);

}  // namespace vorta::sim
