#pragma once

// Synthetic scenes for the segmenters, packed 8-bit B, G, R with their ground-truth masks: a smooth
// blue sky over textured ground, a skin-coloured face, and a head-and-shoulders bust.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace vorta::testing {

struct Scene {
  int width = 0, height = 0;
  std::vector<uint8_t> bgr;    // width x height x 3, no padding
  std::vector<uint8_t> truth;  // width x height, 1 on the class
  uint8_t* pixel(int x, int y) { return &bgr[(static_cast<size_t>(y) * width + x) * 3]; }
};

inline uint8_t clampByte(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

/// Textured ground: brown and green patches with strong pixel noise.
inline void paintGround(Scene& s, int x, int y, std::mt19937& rng, double exposure) {
  std::uniform_real_distribution<double> noise(-40, 40);
  const double patch = 0.5 + 0.5 * std::sin(x * 0.05) * std::cos(y * 0.07);
  const double b = 40 + 20 * patch, g = 80 + 40 * (1 - patch), r = 90 + 30 * patch;
  const double n = noise(rng);
  uint8_t* p = s.pixel(x, y);
  p[0] = clampByte((b + n) * exposure), p[1] = clampByte((g + n) * exposure),
  p[2] = clampByte((r + n) * exposure);
}

/// Sky above a wavy horizon at `horizon` x height, textured ground below; `exposure` scales both.
inline Scene skyScene(int width, int height, double horizon, uint32_t seed, double exposure = 1.0) {
  Scene s{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3),
          std::vector<uint8_t>(static_cast<size_t>(width) * height)};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> grain(-2, 2);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double line = height * (horizon + 0.04 * std::sin(x * 6.0 / width));
      if (y < line) {
        const double t = y / line;  // 0 at the top, 1 at the horizon
        const double n = grain(rng);
        uint8_t* p = s.pixel(x, y);
        p[0] = clampByte((215 + 20 * t + n) * exposure), p[1] = clampByte((140 + 50 * t + n) * exposure);
        p[2] = clampByte((80 + 80 * t + n) * exposure);
        s.truth[static_cast<size_t>(y) * width + x] = 1;
      } else {
        paintGround(s, x, y, rng, exposure);
      }
    }
  return s;
}

/// Textured ground everywhere.
inline Scene groundScene(int width, int height, uint32_t seed) {
  Scene s{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3),
          std::vector<uint8_t>(static_cast<size_t>(width) * height)};
  std::mt19937 rng(seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) paintGround(s, x, y, rng, 1.0);
  return s;
}

struct Skin {
  double b, g, r;
};
inline constexpr Skin kLightSkin = {150, 175, 225};
inline constexpr Skin kDarkSkin = {48, 66, 98};

/// A face: a skin ellipse inscribed in (left, top, right, bottom) with dark eyes, on a smooth
/// blue-gray background.
inline Scene faceScene(int width, int height, int left, int top, int right, int bottom, Skin skin) {
  Scene s{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3),
          std::vector<uint8_t>(static_cast<size_t>(width) * height)};
  const double cx = (left + right) / 2.0, cy = (top + bottom) / 2.0;
  const double ax = (right - left) / 2.0, ay = (bottom - top) / 2.0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = s.pixel(x, y);
      const double dx = (x - cx) / ax, dy = (y - cy) / ay;
      if (dx * dx + dy * dy <= 1.0) {
        const double ex = std::min(std::hypot(x - cx + 0.35 * ax, y - cy + 0.2 * ay),
                                   std::hypot(x - cx - 0.35 * ax, y - cy + 0.2 * ay));
        const double shade = ex < 0.08 * ax ? 0.3 : 1.0 - 0.15 * dy;
        p[0] = clampByte(skin.b * shade), p[1] = clampByte(skin.g * shade), p[2] = clampByte(skin.r * shade);
        s.truth[static_cast<size_t>(y) * width + x] = 1;
      } else {
        p[0] = 150, p[1] = 130, p[2] = 110;
      }
    }
  return s;
}

/// A head-and-shoulders bust: skin head with dark hair, a neck and a dark shirt widening to the
/// bottom, centred at column `cx` (a fraction of the width), on a pale background; `exposure` scales it.
inline Scene bustScene(int width, int height, double cx, double exposure, Skin skin = kLightSkin) {
  Scene s{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3),
          std::vector<uint8_t>(static_cast<size_t>(width) * height)};
  const double hx = cx * width, hy = 0.33 * height, ax = 0.15 * width, ay = 0.2 * height;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = s.pixel(x, y);
      const double dx = (x - hx) / ax, dy = (y - hy) / ay;
      const bool head = dx * dx + dy * dy <= 1.0;
      const bool hair = head && dy < -0.55;
      const bool neck = std::abs(x - hx) < 0.07 * width && y > hy && y < 0.62 * height;
      const double shoulder = 0.6 * height + 0.25 * std::abs(x - hx);
      const bool torso = y >= shoulder && std::abs(x - hx) < 0.4 * width;
      double b = 205, g = 215, r = 200;
      if (torso) b = 110, g = 60, r = 50;
      if (neck || head) b = skin.b, g = skin.g, r = skin.r;
      if (hair) b = 30, g = 35, r = 45;
      p[0] = clampByte(b * exposure), p[1] = clampByte(g * exposure), p[2] = clampByte(r * exposure);
      s.truth[static_cast<size_t>(y) * width + x] = head || neck || torso;
    }
  return s;
}

/// Intersection over union of a mask (nonzero = class, or above `threshold`) and the truth.
inline double iou(const uint8_t* mask, size_t pitch, const Scene& s, int threshold = 0) {
  size_t both = 0, either = 0;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const bool m = mask[y * pitch + x] > threshold, t = s.truth[static_cast<size_t>(y) * s.width + x] != 0;
      both += m && t;
      either += m || t;
    }
  return either == 0 ? 1.0 : static_cast<double>(both) / static_cast<double>(either);
}

}  // namespace vorta::testing
