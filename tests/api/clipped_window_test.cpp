// A static lit window whose green clips in the EV 0 frames keeps its colour through the whole shot.
// The thin dark bars across it make the ghost masks mark the glass beside them; where the reference
// has a clipped channel those regions must be highlight ghosts, taken from the darker frame, and not
// ordinary ones painted in the reference's clipped grey-green. The region rules count pixels, so the
// marks survive where the bars span a few pixels of the ghost stages' quarter-size grays: bars 4 px
// wide at 1024 x 768 show what bars of half that share of the width show at 4000 x 3000.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "camera.h"
#include "simulator/burst.h"

namespace vorta::api {
namespace {

constexpr int kWidth = 1024, kHeight = 768;
constexpr int kBar = 4;                                             // width of the window bars in pixels
constexpr float kGlass[3] = {1.45f * 1.35f, 1.35f, 0.52f * 1.35f};  // R, G, B in EV 0 whites
constexpr float kWall = 0.09f, kBarLevel = 0.03f;

bool in_window(int x, int y) {
  return x > 0.3 * kWidth && x < 0.7 * kWidth && y > 0.2 * kHeight && y < 0.8 * kHeight;
}

// Distance from the nearest bar: three upright and three across, evenly between the window's sides.
double bar_distance(int x, int y) {
  double d = 1e9;
  for (int k = 1; k <= 3; ++k) {
    d = std::min(d, std::abs(x + 0.5 - (0.3 + 0.1 * k) * kWidth));
    d = std::min(d, std::abs(y + 0.5 - (0.2 + 0.15 * k) * kHeight));
  }
  return d;
}

// The burst's records with the window scene in its planes: white-balanced radiance divided by each
// site's gain, scaled by the frame's exposure, clipped at the white.
sim::Burst window_burst() {
  sim::BurstConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.evs = {-2, 0, 0, 0};
  config.noise = false;
  config.shake_px = 0.0f;
  config.shake_deg = 0.0f;
  config.moving_object = false;
  config.lens_shading = 0.0f;
  sim::Burst burst = sim::simulateBurst(config);
  const int black = burst.black_level, white = (1 << burst.bits) - 1;
  for (int i = 0; i < burst.frameCount(); ++i) {
    const float* gains = burst.raw_info[i].fChannelGains;
    const float exposure = std::exp2(burst.input.InputImagesEV[i]) * static_cast<float>(white - black);
    uint16_t* plane = burst.plane(i);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const int site = (y & 1) * 2 + (x & 1);  // RGGB
        const int channel = site == 0 ? 0 : site == 3 ? 2 : 1;
        float radiance = kWall;
        if (in_window(x, y)) radiance = bar_distance(x, y) < kBar / 2.0 ? kBarLevel : kGlass[channel];
        const float sample = radiance / gains[site] * exposure + static_cast<float>(black);
        plane[static_cast<size_t>(y) * (burst.pitch() / 2) + x] =
            static_cast<uint16_t>(std::clamp(std::lround(sample), 0L, static_cast<long>(white)));
      }
    }
  }
  return burst;
}

TEST(ClippedWindow, KeepsItsColourBesideTheBars) {
  const sim::Burst burst = window_burst();
  Camera camera(burst);
  camera.addFrames();
  const Picture picture = camera.process(burst.camera);
  ASSERT_EQ(picture.status, 0);

  // Hue and chroma of every chroma sample of the glass, away from the bars and the frame.
  std::vector<double> hue, chroma;
  for (int cy = 0; cy < kHeight / 2; ++cy) {
    for (int cx = 0; cx < kWidth / 2; ++cx) {
      const int x = 2 * cx, y = 2 * cy;
      if (!in_window(x - 8, y - 8) || !in_window(x + 9, y + 9) || bar_distance(x, y) < kBar + 6) continue;
      const size_t at = static_cast<size_t>(cy) * kWidth + 2 * cx;
      const double u = picture.uv[at] - 512.0, v = picture.uv[at + 1] - 512.0;
      hue.push_back(std::atan2(v, u) * 180.0 / M_PI);
      chroma.push_back(std::hypot(u, v));
    }
  }
  ASSERT_GT(hue.size(), 10000u);
  // The glass's own hue: the white-balanced colour through a display gamma, in the same chroma axes.
  auto display = [](float c) { return std::pow(c / kGlass[1], 1.0f / 2.2f); };
  const double r = display(kGlass[0]), g = display(kGlass[1]), b = display(kGlass[2]);
  const double u = -0.169 * r - 0.331 * g + 0.5 * b, v = 0.5 * r - 0.419 * g - 0.081 * b;
  const double truth = std::atan2(v, u) * 180.0 / M_PI;
  // The glass comes out with a chroma of about 180 (10-bit codes) within 1 degree of that hue; the
  // clipped reference's grey-green has under 70, 25 degrees off.
  size_t off = 0;
  for (size_t i = 0; i < hue.size(); ++i) off += std::abs(hue[i] - truth) > 10.0 || chroma[i] < 120.0;
  EXPECT_LT(static_cast<double>(off) / hue.size(), 0.01) << "glass hue " << truth;
}

}  // namespace
}  // namespace vorta::api
