#pragma once

// The valid shot as a table of roads: each row runs one burst and checks the picture.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "burst_records.h"
#include "engine/engine.h"

namespace vorta::test {

struct Handle {
  Handle(const BRHDR_Param& p) {
    // The shots take the CPU forms: no OpenCL runtime is loaded (its compiler's signal stacks do not
    // survive the address sanitizer's thread teardown). Bayer super-resolution (modes 0 and 1) has
    // no CPU form and takes any OpenCL device.
    const bool super_resolution = p.force_mode == 0 || p.force_mode == 1;
    setenv("VORTA_OPENCL", super_resolution ? "any" : "off", 1);
    EXPECT_EQ(BrisenHDR_Init(nullptr, &h, &p), kOk);
    EXPECT_EQ(BrisenHDR_Init_Step2(nullptr, h, &p), kOk);
  }
  ~Handle() { EXPECT_EQ(BrisenHDR_Uninit(nullptr, h), kOk); }
  BRHDR_Handle* h = nullptr;
};

inline double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

struct ShotCase {
  int force_mode;
  int input_mode;
  int process_mode;  ///< what the multi-frame step reports
  bool bracket;
  bool bayer_denoise = false;  ///< the camera mode's Bayer denoise of the low frame
  bool sky = false;            ///< full size with sky segmentation
  int camera_mode = 0;         ///< 0: the valid shot's
  bool no_models = false;      ///< the host names no RGB denoise model
  int height = 0;              ///< 0: the quick size; the super-resolution needs 672
  int ev0_frames = 3;          ///< after EV -4 and -2
  bool face = false;           ///< a face in the scene and in the face list
};

class ShotMode : public ::testing::TestWithParam<ShotCase> {};

TEST_P(ShotMode, DeliversNeutralOrderedPicture) {
  const ShotCase c = GetParam();
  sim::BurstConfig config;
  if (c.sky) {
    config.width = 2048;
    config.height = 1536;
  }
  if (c.height) config.height = c.height;
  config.evs.resize(2 + c.ev0_frames, 0.0f);
  config.face = c.face;
  sim::Burst burst = sim::simulateBurst(config);
  test::EngineShot shot;
  test::fill_engine_shot(burst, shot);
  shot.param.force_mode = c.force_mode;
  shot.param.input_mode = c.input_mode;
  shot.param.enable_skyseg = c.sky ? 1 : 0;
  if (c.face) {
    ASSERT_GT(burst.faces.i32FaceNum, 0);
    shot.param.faces.lFaceNum = burst.faces.i32FaceNum;
    shot.param.faces.pFaceRects = burst.faces.pFaceRects;
  }
  if (c.camera_mode) shot.param.cameramode = c.camera_mode;
  if (c.no_models) {
    shot.param.use_hta_rgb = 0;
    shot.param.ai_model_index_rgb[0] = shot.param.ai_model_index_rgb[1] = 0;
  }
  if (c.bayer_denoise) {
    shot.param.ai_workmode = 2;
    shot.param.use_hta = 2;
    shot.param.ai_model_index = 3833;
  }
  Handle handle(shot.param);
  ASSERT_EQ(BrisenHDR_RGB_Run(nullptr, handle.h, &shot.frames, &shot.param, &shot.out, nullptr, nullptr),
            kOk);
  EXPECT_EQ(shot.param.AlgProcessMode, c.process_mode);

  const int w = burst.width();
  const int h = burst.height();
  std::vector<double> grey_u, grey_v, low_y, high_y;
  for (int y = 8; y < h - 8; y += 2) {
    for (int x = 8; x < w - 8; x += 2) {
      const size_t i = static_cast<size_t>(y) * w + x;
      ASSERT_LE(shot.y[i], 1023);
      const float b = burst.truth.radiance[3 * i];
      const float g = burst.truth.radiance[3 * i + 1];
      const float r = burst.truth.radiance[3 * i + 2];
      const size_t c = static_cast<size_t>(y / 2) * w + (x & ~1);
      if (g > 0.1f && g < 0.8f && std::fabs(r - g) < 0.02f * g && std::fabs(b - g) < 0.02f * g) {
        grey_u.push_back(shot.uv[c]);
        grey_v.push_back(shot.uv[c + 1]);
      }
      const float lum = std::min({r, g, b});
      if (lum > 1.1f && lum < 1.6f) low_y.push_back(shot.y[i]);
      if (lum > 2.5f && lum < 8.0f) high_y.push_back(shot.y[i]);
    }
  }
  ASSERT_GT(grey_u.size(), 50u);
  EXPECT_NEAR(mean(grey_u), 512, 12);
  EXPECT_NEAR(mean(grey_v), 512, 12);
  if (!c.bracket) return;
  ASSERT_GT(low_y.size(), 20u);
  ASSERT_GT(high_y.size(), 20u);
  // Both levels clip at EV 0; the bracket keeps them apart and in order.
  EXPECT_GT(mean(high_y), mean(low_y) + 8);
}

// The reference demosaic, the super-resolution road, Plev with three EV 0 frames, and the short
}  // namespace vorta::test
