// The engine's glue between its stages: the ISO tuning's worked values, the luminance split of the lens
// shading, the alignment fit's fallback, the portrait highlight-ghost count, the Tolq road's picture and
// the Plev road's colour match, and the RGB denoise whose set-up thread cannot start.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "burst_records.h"
#include "engine/frame_set.h"
#include "engine/iso_tuning.h"
#include "engine/low_frame_denoise.h"
#include "engine/multi_frame_step.h"
#include "engine/plev_step.h"
#include "engine/rgb_denoise.h"
#include "engine/tolq_step.h"
#include "image/mqv/ion_buffer.h"
#include "image/mqv/log.h"
#include "image/mqv/zizirad.h"
#include "modules/tolq/tolq.h"
#include "stages/raw/alignment.h"
#include "stages/raw/homography.h"
#include "stages/raw/lens_shading.h"
#include "support/filled_mat.h"
#include "support/no_new_threads.h"

// The glue's initialisation, recorded and passed on (the linker routes the engine's call here), so that
// a test sees the pool words the engine hands it.
namespace {
struct TolqInitCall {
  uint32_t width, height, third;
  void* pool;
  uint32_t poolWord1, poolWord2;
};
std::vector<TolqInitCall> tolqInitCalls;
}  // namespace

extern "C" {
int32_t __real_hx_tolq_initialize(vorta::HX_TOLQ_Param*, uint32_t, uint32_t, uint32_t, void*, uint32_t,
                                  uint32_t);
int32_t __wrap_hx_tolq_initialize(vorta::HX_TOLQ_Param* p, uint32_t w, uint32_t h, uint32_t third, void* pool,
                                  uint32_t word1, uint32_t word2) {
  tolqInitCalls.push_back({w, h, third, pool, word1, word2});
  return __real_hx_tolq_initialize(p, w, h, third, pool, word1, word2);
}
}

namespace vorta {
namespace {

using testing::filled;

constexpr float kUnit[3] = {1.0f, 1.0f, 1.0f};

struct Tuned {
  effect_param e{};
  BRHDR_Param p;
};

Tuned tune(int camera_mode, float g, int lux, int sr_mode = 0) {
  Tuned t;
  t.p.cameramode = camera_mode;
  std::vector<_tag_RAWImage> frames(2);
  set_effect_param_by_iso(t.p, t.e, camera_profile(camera_mode), frames, lux, sr_mode, g);
  return t;
}

TEST(IsoTuning, WorkedValuesOfTheGenericMode) {
  const Tuned t = tune(100, 10.0f, 300);
  EXPECT_EQ(t.e.ghost_diff_thresh, 12);
  EXPECT_EQ(t.e.mf_noisevar, 30);
  EXPECT_EQ(t.e.mf_difftor, 0);
  EXPECT_EQ(t.e.dehalo_enable, 1);
  EXPECT_EQ(t.e.dro_inv_strength, 30);
  EXPECT_EQ(t.e.ai_intensity, 98);
  EXPECT_EQ(t.e.ai_intensity_face, 98);
  EXPECT_EQ(t.e.ai_intensity_sky, 98);
  EXPECT_EQ(t.e.tone_length, 11);
  EXPECT_FLOAT_EQ(t.e.fEVBase, 1.0f);
  for (int v : {t.e.ai_intensity_low, t.e.ai_intensity_low_face, t.e.ai_intensity_low_sky,
                t.e.ai_intensity_low_ghost})
    EXPECT_EQ(v, 100);
  EXPECT_EQ(t.e.lum_shading_by_pipeline, 1);
  EXPECT_EQ(tune(100, 0.0f, 300).e.mf_noisevar, 25);
  // The host's words that the tuning hands on.
  Tuned host;
  host.p.enable_skyseg = 3;
  host.p.tuned_source_flag = 7;
  std::vector<_tag_RAWImage> frames(2);
  set_effect_param_by_iso(host.p, host.e, {}, frames, 300, 0, 10.0f);
  EXPECT_EQ(host.e.skyseg_enable, 1);
  EXPECT_EQ(host.e.tuned_source_flag, 7);
}

TEST(IsoTuning, EdgesOfTheLuxGainAndModeRules) {
  struct Case {
    int lux;
    int dro;
    int dehalo;
  } lux_cases[] = {{250, 15, 0}, {251, 15, 0}, {260, 20, 0}, {280, 30, 0}, {281, 30, 1}, {400, 30, 1}};
  for (const Case& c : lux_cases) {
    const Tuned t = tune(100, 10.0f, c.lux);
    EXPECT_EQ(t.e.dro_inv_strength, c.dro) << c.lux;
    EXPECT_EQ(t.e.dehalo_enable, c.dehalo) << c.lux;
  }
  EXPECT_EQ(tune(1839, 1.2f, 300).e.curve_shadow, 8);
  EXPECT_EQ(tune(1839, 1.21f, 300).e.curve_shadow, 0);
  const Tuned tuned = tune(1516, 30.0f, 300, 4);
  EXPECT_EQ(tuned.e.ai_intensity, 85);
  EXPECT_EQ(tuned.e.ai_intensity_face, 60);  // 1516 protects faces less above gain 16
  EXPECT_EQ(tuned.e.ai_intensity_sky, 98);
  EXPECT_EQ(tune(492, 30.0f, 300, 4).e.ai_intensity_face, 80);
}

// The outer effect block as its twenty words in order, for whole-block comparisons.
using OuterWords = std::array<int32_t, 20>;

OuterWords words_of(const VortaHdrEffectValues& v) {
  static_assert(sizeof(VortaHdrEffectValues) == sizeof(OuterWords));
  OuterWords w;
  std::memcpy(w.data(), &v, sizeof w);
  return w;
}

VortaHdrEffectValues block_of(const OuterWords& w) {
  VortaHdrEffectValues v;
  std::memcpy(&v, w.data(), sizeof v);
  return v;
}

// The block a run settles to when every word takes its tuned value: brightness, mid, highlight and
// contrast 0, tone contrast 15, the four ratios 100, the low, low-sky and ghost intensities 100.
OuterWords settled_block(int curve_shadow, int tone_length, int ai, int face, int sky, int ev, int low_face,
                         int sharpness = 0) {
  return {0,    curve_shadow, 0,   0,   0,         15, tone_length, ai,       100, 100,
          face, 100,          100, sky, sharpness, ev, 100,         low_face, 100, 100};
}

// The record's words that copy the outer block, in the block's order (EV base in hundredths).
OuterWords record_words(const effect_param& e) {
  return {e.bright_ness,
          e.curve_shadow,
          e.curve_mid,
          e.curve_highlight,
          e.curve_contrast,
          e.tone_contrast,
          e.tone_length,
          e.ai_intensity,
          e.ai_intensity_highlight_ratio,
          e.ai_intensity_shadow_ratio,
          e.ai_intensity_face,
          e.ai_intensity_face_highlight_ratio,
          e.ai_intensity_face_shadow_ratio,
          e.ai_intensity_sky,
          e.sharpness_bgr,
          static_cast<int32_t>(std::lround(e.fEVBase * 100.0f)),
          e.ai_intensity_low,
          e.ai_intensity_low_face,
          e.ai_intensity_low_sky,
          e.ai_intensity_low_ghost};
}

struct Settled {
  effect_param e{};
  BRHDR_Param p;
};

Settled settle(int camera_mode, int scene_mode, int sr_mode, int lux, float g, int64_t use_outer,
               const OuterWords& host) {
  Settled s;
  s.p.cameramode = camera_mode;
  s.p.scene_mode = scene_mode;
  s.p.use_outer_param = use_outer;
  s.p.outer_values = block_of(host);
  std::vector<_tag_RAWImage> frames(2);
  EXPECT_EQ(set_effect_param_by_iso(s.p, s.e, camera_profile(camera_mode), frames, lux, sr_mode, g), 0);
  return s;
}

// Camera modes and the values they settle to, worked by hand from the tuning rules. Each case runs with
// the outer block ignored (its words overwritten) and with every word asking for the tuned value: both
// end with the same block, and the record holds the block's values.
TEST(IsoTuning, CameraModesSettleTheOuterBlockAndTheRecord) {
  struct Case {
    int mode, scene, sr_mode, lux;
    float g;
    OuterWords block;
    int sky_level, dehalo, ob, dro;
  } cases[] = {
      // Tuned class, sr_mode 0 and 1: ai = 80 + min(T((max(lux,150) - 150) / 10), 15), sky 100, low
      // face 65 + min(T((max(lux,150) - 150) / 5), 35); tone length max(6 - T(2g/5), 1); EV base 50.
      {388, 0, 0, 300, 10, settled_block(0, 2, 95, 95, 100, 50, 95), 220, 1, 0, 30},
      {12301, 0, 1, 179, 10, settled_block(0, 2, 82, 82, 100, 50, 70), 220, 0, 0, 15},
      {12458, 0, 0, 100, 10, settled_block(0, 2, 80, 80, 100, 50, 65), 220, 0, 0, 15},
      {418, 0, 0, 400, 10, settled_block(0, 2, 95, 95, 100, 50, 100), 220, 0, 0, 30},  // no de-halo
      {391, 0, 1, 300, 10, settled_block(0, 2, 95, 95, 100, 50, 95), 220, 0, 0, 30},   // no de-halo
      {495, 0, 0, 300, 10, settled_block(0, 2, 95, 95, 100, 50, 95), 220, 1, 1, 30},   // black level
      {492, 0, 0, 300, 10, settled_block(0, 2, 95, 95, 100, 50, 95), 232, 1, 0, 30},
      {1533, 0, 0, 300, 10, settled_block(0, 2, 95, 95, 100, 50, 95), 232, 1, 0, 30},
      {12402, 0, 0, 300, 10, settled_block(0, 2, 95, 95, 100, 50, 95), 232, 1, 0, 30},
      {12521, 0, 0, 300, 10, settled_block(0, 2, 95, 95, 100, 50, 95), 232, 1, 0, 30},
      // Tuned class, sr_mode 2 and up: ai = min(T(g/3 + 75), 95), face min(T(g/3 + 70), 98), sky
      // min(T(g + 94), 98).
      {422, 0, 2, 300, 7, settled_block(0, 4, 77, 72, 98, 50, 95), 220, 1, 0, 30},
      {12339, 0, 4, 400, 1, settled_block(0, 6, 75, 70, 95, 50, 100), 220, 1, 0, 30},
      // Faces at 60 above gain 16 in the listed modes, whatever sr_mode; 12428 at 16 is not above.
      {12314, 0, 4, 300, 30, settled_block(0, 1, 85, 60, 98, 50, 95), 220, 1, 0, 30},
      {479, 0, 4, 300, 16, settled_block(0, 1, 80, 75, 98, 50, 95), 220, 1, 0, 30},
      {479, 0, 4, 300, 16.5f, settled_block(0, 1, 80, 60, 98, 50, 95), 220, 1, 0, 30},
      {1516, 0, 0, 300, 20, settled_block(0, 1, 95, 60, 100, 50, 95), 220, 1, 0, 30},
      {12428, 0, 0, 300, 16, settled_block(0, 1, 95, 95, 100, 50, 95), 220, 1, 0, 30},
      // Mode 1839: min(T(g + 88), 98) for all three, curve shadow 8 up to gain 1.2, tone length
      // max(15 - T(2g/5), 1), EV base 150, sky level 200; scene mode 2 changes nothing.
      {1839, 0, 0, 300, 1.2f, settled_block(8, 15, 89, 89, 89, 150, 100), 200, 1, 0, 30},
      {1839, 2, 0, 300, 1.21f, settled_block(0, 15, 89, 89, 89, 150, 100), 200, 1, 0, 30},
      // Generic modes, EV base 100; 8201 in scene mode 2 turns the inverse-luminance pass off.
      {8201, 2, 0, 300, 10, settled_block(0, 11, 98, 98, 98, 100, 100), 200, 1, 0, 0},
      {8201, 0, 0, 300, 10, settled_block(0, 11, 98, 98, 98, 100, 100), 200, 1, 0, 30},
      {100, 2, 0, 300, 10, settled_block(0, 11, 98, 98, 98, 100, 100), 200, 1, 0, 30},
      {387, 0, 4, 300, 5, settled_block(0, 13, 93, 93, 93, 100, 100), 200, 1, 0, 30},
      {12300, 0, 0, 300, 40, settled_block(0, 1, 98, 98, 98, 100, 100), 200, 1, 0, 30},
      // Scene mode 5 sharpens at 60 in any class.
      {100, 5, 0, 300, 10, settled_block(0, 11, 98, 98, 98, 100, 100, 60), 200, 1, 0, 30},
      {388, 5, 0, 300, 10, settled_block(0, 2, 95, 95, 100, 50, 95, 60), 220, 1, 0, 30},
  };
  OuterWords asks_tuned;
  asks_tuned.fill(kEffectAuto);
  OuterWords stale;
  stale.fill(7);
  for (const Case& c : cases) {
    for (const auto& [use_outer, host] : {std::pair{int64_t{0}, stale}, std::pair{int64_t{1}, asks_tuned}}) {
      const std::string what = "mode " + std::to_string(c.mode) + " scene " + std::to_string(c.scene) +
                               " sr " + std::to_string(c.sr_mode) + " lux " + std::to_string(c.lux) + " g " +
                               std::to_string(c.g) + " outer " + std::to_string(use_outer);
      const Settled s = settle(c.mode, c.scene, c.sr_mode, c.lux, c.g, use_outer, host);
      EXPECT_EQ(words_of(s.p.outer_values), c.block) << what;
      EXPECT_EQ(record_words(s.e), c.block) << what;
      EXPECT_EQ(s.e.sky_protect_level, c.sky_level) << what;
      EXPECT_EQ(s.e.dehalo_enable, c.dehalo) << what;
      EXPECT_EQ(s.e.input_ob_compensation, c.ob) << what;
      EXPECT_EQ(s.e.dro_inv_strength, c.dro) << what;
    }
  }

  // Every mode of the tuned class takes its rules; modes around them are generic.
  for (int mode :
       {388,   389,   390,   391,   415,   416,   417,   418,   421,   422,   423,   424,   479,
        484,   488,   492,   495,   508,   511,   1488,  1493,  1516,  1523,  1533,  12301, 12309,
        12314, 12318, 12329, 12339, 12371, 12402, 12410, 12424, 12428, 12429, 12458, 12521, 12522}) {
    const Settled s = settle(mode, 0, 0, 300, 10, 0, stale);
    EXPECT_EQ(s.p.outer_values.lCalmora, 95) << mode;
    EXPECT_EQ(s.p.outer_values.lEVBase, 50) << mode;
    EXPECT_EQ(s.p.outer_values.lCalmoraLowFace, 95) << mode;
  }
  for (int mode : {0, 387, 392, 414, 425, 1489, 1839 + 1, 12302, 12523}) {
    const Settled s = settle(mode, 0, 0, 300, 10, 0, stale);
    EXPECT_EQ(words_of(s.p.outer_values), settled_block(0, 11, 98, 98, 98, 100, 100)) << mode;
    EXPECT_EQ(s.e.sky_protect_level, 200) << mode;
  }
}

// With the outer block in use, the host's words pass through and only -999 asks for the tuned value;
// the four low words reach the record each in its own place.
TEST(IsoTuning, HostWordsPassThroughOrTakeTheirTunedValue) {
  OuterWords host;
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<int32_t>(11 + i);
  const Settled kept = settle(388, 0, 0, 300, 10, 1, host);
  EXPECT_EQ(words_of(kept.p.outer_values), host);
  EXPECT_EQ(record_words(kept.e), host);
  EXPECT_EQ(kept.e.ai_intensity_low, 27);
  EXPECT_EQ(kept.e.ai_intensity_low_face, 28);
  EXPECT_EQ(kept.e.ai_intensity_low_sky, 29);
  EXPECT_EQ(kept.e.ai_intensity_low_ghost, 30);

  OuterWords sharpened = host;
  sharpened[14] = 60;  // lSharpness
  const Settled scene5 = settle(100, 5, 0, 300, 10, 1, host);
  EXPECT_EQ(words_of(scene5.p.outer_values), sharpened);
  EXPECT_EQ(scene5.e.sharpness_bgr, 60);

  // Tone length, EV base and the low face ask for the tuned value in a tuned mode (2, 50 and 95).
  OuterWords mixed = host;
  mixed[6] = mixed[15] = mixed[17] = kEffectAuto;
  OuterWords expected = host;
  expected[6] = 2;
  expected[15] = 50;
  expected[17] = 95;
  const Settled s = settle(388, 0, 0, 300, 10, 1, mixed);
  EXPECT_EQ(words_of(s.p.outer_values), expected);
  EXPECT_EQ(record_words(s.e), expected);
  EXPECT_FLOAT_EQ(s.e.fEVBase, 0.5f);
}

// Above gain 64 the noise factor scales by the last frame's shutter over the second frame's, at most 3.
TEST(IsoTuning, NoiseFactorFollowsTheShutterRatioAboveGain64) {
  struct Case {
    float g;
    std::vector<float> shutters;
    float factor;
  } cases[] = {
      {0, {0.08f, 0.01f, 0.02f}, 0.01f},
      {64, {0.08f, 0.01f, 0.02f}, 0.01426667f},    // ratio not applied at 64
      {100, {0.08f, 0.01f, 0.02f}, 0.02333333f},   // second and last frames, ratio 2
      {100, {0.01f, 0.01f, 0.01f, 0.04f}, 0.03f},  // ratio 4 held at 3
      {300, {0.01f, 0.01f, 0.05f}, 0.055f},        // gain term held at 0.015
      {300, {0.01f, 0.04f, 0.02f}, 0.0175f},       // a ratio below 1 lowers it
  };
  for (const Case& c : cases) {
    Settled s;
    std::vector<_tag_RAWImage> frames(c.shutters.size());
    for (size_t i = 0; i < frames.size(); ++i) frames[i].shutter = c.shutters[i];
    set_effect_param_by_iso(s.p, s.e, camera_profile(100), frames, 300, 0, c.g);
    EXPECT_NEAR(s.e.gain_noise_factor, c.factor, 1e-6f) << c.g << " over " << c.shutters.size() << " frames";
  }
}

// At level 1 the tuning logs the host's low words as they stand, then the record's words in their
// order; at level 0 it writes nothing.
TEST(IsoTuning, LogsTheLowWordsAsTheyStandThenTheRecord) {
  OuterWords host{};
  host[16] = 1;
  host[17] = 2;
  host[18] = 3;
  host[19] = 4;
  const int saved = mqv::default_loglevel.load();
  mqv::default_loglevel = 1;
  ::testing::internal::CaptureStderr();
  settle(495, 0, 0, 300, 10, 0, host);
  const std::string text = ::testing::internal::GetCapturedStderr();
  mqv::default_loglevel = 0;
  ::testing::internal::CaptureStderr();
  settle(495, 0, 0, 300, 10, 0, host);
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  mqv::default_loglevel = saved;
  EXPECT_EQ(text,
            "I/QB: lCalmoraLow = 1\n"
            "I/QB: lCalmoraLowFace = 2\n"
            "I/QB: lCalmoraLowSky = 3\n"
            "I/QB: lCalmoraLowGhost = 4\n"
            "I/QB: use_outer_param = 0\n"
            "I/QB: ai_intensity_low = 100\n"
            "I/QB: mf_noisevar = 30\n"
            "I/QB: mf_difftor = 0\n"
            "I/QB: bright_ness = 0\n"
            "I/QB: curve_shadow = 0\n"
            "I/QB: curve_mid = 0\n"
            "I/QB: curve_highlight = 0\n"
            "I/QB: curve_contrast = 0\n"
            "I/QB: tone_contrast = 15\n"
            "I/QB: tone_length = 2\n"
            "I/QB: ai_intensity = 95\n"
            "I/QB: ai_intensity_face = 95\n"
            "I/QB: ai_intensity_sky = 100\n"
            "I/QB: sharpness = 0\n"
            "I/QB: fEVBase = 0.500000\n"
            "I/QB: sharpness_bgr = 0\n"
            "I/QB: ai_intensity_low = 100\n"
            "I/QB: ai_intensity_low_face = 95\n"
            "I/QB: ai_intensity_low_sky = 100\n"
            "I/QB: ai_intensity_low_ghost = 100\n"
            "I/QB: input_ob_compensation = 1\n"
            "I/QB: ai_intensity_shadow_ratio = 100\n"
            "I/QB: ai_intensity_highlight_ratio = 100\n"
            "I/QB: ai_intensity_face_shadow_ratio = 100\n"
            "I/QB: ai_intensity_face_highlight_ratio = 100\n");
  EXPECT_EQ(quiet, "");
}

// A table whose four colours vary differently over the grid, so that each colour is the weakest
// somewhere.
_tag_ZEL_LenshadingTable varied_table() {
  _tag_ZEL_LenshadingTable t;
  t.enable_lsc = 1;
  for (int i = 0; i < t.lsc_w * t.lsc_h; ++i) {
    const float x = static_cast<float>(i % t.lsc_w) / static_cast<float>(t.lsc_w - 1);
    const float y = static_cast<float>(i / t.lsc_w) / static_cast<float>(t.lsc_h - 1);
    t.flscTable[0][i] = 1.2f + 1.1f * x * x;
    t.flscTable[1][i] = 1.0f + 1.3f * y;
    t.flscTable[2][i] = 1.05f + 0.9f * (1 - x) * y;
    t.flscTable[3][i] = 1.5f + 0.2f * x - 0.4f * y;
  }
  return t;
}

TEST(LuminanceSplit, ColourTimesLuminanceGivesBackEveryCell) {
  const _tag_ZEL_LenshadingTable whole = varied_table();
  _tag_ZEL_LenshadingTable colour = whole;
  mqv::Mat grid;
  split_color_lum_shading(&colour, grid, kUnit);
  ASSERT_EQ(grid.rows, whole.lsc_h);
  ASSERT_EQ(grid.cols, whole.lsc_w);
  for (int i = 0; i < whole.lsc_w * whole.lsc_h; ++i) {
    // The naive split: the weakest colour is the cell's luminance, the others relative to it.
    float weakest = whole.flscTable[0][i];
    for (int c = 1; c < 4; ++c) weakest = std::min(weakest, whole.flscTable[c][i]);
    EXPECT_EQ(grid.ptr<int16_t>(i / whole.lsc_w)[i % whole.lsc_w], std::lround(weakest * 1024.0f)) << i;
    int ones = 0;
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(colour.flscTable[c][i] * weakest, whole.flscTable[c][i], 1e-5f) << i << " colour " << c;
      ones += colour.flscTable[c][i] == 1.0f;
    }
    EXPECT_GE(ones, 1) << i;
  }
}

// The half-size map scales every pixel of the BGR result by the luminance under it: a table of one
// luminance everywhere gives exactly that factor, each channel alike, limited at 14 bits.
TEST(LuminanceSplit, UniformLuminanceScalesTheResultByItsGain) {
  _tag_ZEL_LenshadingTable t;
  t.enable_lsc = 1;
  const float colours[4] = {2.1f, 1.5f, 1.8f, 1.5f};  // green the weakest: luminance 1.5
  for (int c = 0; c < 4; ++c)
    for (int i = 0; i < t.lsc_w * t.lsc_h; ++i) t.flscTable[c][i] = colours[c];
  mqv::Mat grid, map;
  split_color_lum_shading(&t, grid, kUnit);
  constexpr int kW = 40, kH = 30;
  get_lum_map(grid, map, kW, kH);
  ASSERT_EQ(map.rows, kH / 2);
  ASSERT_EQ(map.cols, kW / 2);
  ASSERT_EQ(map.type(), mqv::MQV_16SC1);
  mqv::Mat bgr(kH, kW, mqv::MQV_16SC3);
  for (int y = 0; y < kH; ++y)
    for (int i = 0; i < 3 * kW; ++i)
      bgr.ptr<int16_t>(y)[i] = static_cast<int16_t>((y * 977 + i * 31) % 12000 - 200);
  mqv::Mat before;
  bgr.copyTo(before);
  apply_lsc_lum(bgr, map, 14);
  for (int y = 0; y < kH; ++y)
    for (int i = 0; i < 3 * kW; ++i) {
      const int v = before.ptr<int16_t>(y)[i];
      ASSERT_EQ(bgr.ptr<int16_t>(y)[i], std::min((1536 * v) >> 10, 16383)) << y << "," << i;
    }
}

// The bilinear weights of one output line over a grid of n nodes: node index and its weight of 256.
std::vector<std::pair<int, int>> grid_weights(int lines, int n) {
  std::vector<std::pair<int, int>> w(lines);
  for (int j = 0; j < lines; ++j) {
    const double pos = (j + 0.5) * (n - 1) / lines;
    const int i = static_cast<int>(std::floor(pos));
    w[j] = pos < 0 ? std::pair{0, 256} : std::pair{i, static_cast<int>((i - pos + 1) * 256)};
  }
  return w;
}

// A table whose luminance varies across the frame: the half-size map is the grid's bilinear
// interpolation with its first and last nodes on the frame's edges, and each pixel takes the map's
// value at half its coordinates, both against a naive reference.
TEST(LuminanceSplit, VaryingLuminanceFollowsTheGridAcrossTheFrame) {
  _tag_ZEL_LenshadingTable t = varied_table();
  mqv::Mat grid, map;
  split_color_lum_shading(&t, grid, kUnit);
  constexpr int kW = 52, kH = 38;
  get_lum_map(grid, map, kW, kH);
  ASSERT_EQ(map.rows, kH / 2);
  ASSERT_EQ(map.cols, kW / 2);
  const auto rows = grid_weights(map.rows, grid.rows);
  const auto cols = grid_weights(map.cols, grid.cols);
  auto node = [&grid](int y, int x) {
    return static_cast<uint32_t>(
        static_cast<uint16_t>(grid.ptr<int16_t>(std::min(y, grid.rows - 1))[std::min(x, grid.cols - 1)]));
  };
  for (int y = 0; y < map.rows; ++y)
    for (int x = 0; x < map.cols; ++x) {
      const auto [i, wr] = rows[y];
      const auto [k, wc] = cols[x];
      const uint32_t left = node(i, k) * wr + node(i + 1, k) * (256 - wr);
      const uint32_t right = node(i, k + 1) * wr + node(i + 1, k + 1) * (256 - wr);
      const uint32_t expected = (left * wc + right * (256 - wc)) >> 16;
      ASSERT_EQ(map.ptr<int16_t>(y)[x], static_cast<int16_t>(expected)) << y << "," << x;
    }
  mqv::Mat bgr(kH, kW, mqv::MQV_16SC3);
  for (int y = 0; y < kH; ++y)
    for (int i = 0; i < 3 * kW; ++i)
      bgr.ptr<int16_t>(y)[i] = static_cast<int16_t>((y * 613 + i * 47) % 14000 - 300);
  mqv::Mat before;
  bgr.copyTo(before);
  apply_lsc_lum(bgr, map, 14);
  for (int y = 0; y < kH; ++y)
    for (int i = 0; i < 3 * kW; ++i) {
      const int lum = map.ptr<int16_t>(y / 2)[i / 3 / 2];
      ASSERT_EQ(bgr.ptr<int16_t>(y)[i], std::min((lum * before.ptr<int16_t>(y)[i]) >> 10, 16383))
          << y << "," << i;
    }
}

TEST(LuminanceSplit, MapKeepsItsMemoryAtTheSameSize) {
  _tag_ZEL_LenshadingTable t = varied_table();
  mqv::Mat grid;
  split_color_lum_shading(&t, grid, kUnit);
  mqv::Mat map(12, 16, mqv::MQV_16UC1);
  const uint8_t* memory = map.data;
  get_lum_map(grid, map, 32, 24);
  EXPECT_EQ(map.data, memory);
  EXPECT_EQ(map.type(), mqv::MQV_16SC1);
  mqv::Mat resized(12, 16, mqv::MQV_16SC1);
  lumshading_resize(grid, resized);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(map.ptr<int16_t>(y)[x], resized.ptr<int16_t>(y)[x]);
  get_lum_map(grid, map, 34, 24);  // another size: new memory
  EXPECT_EQ(map.cols, 17);
}

bool is_identity(const std::vector<double>& h) {
  const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i)
    if (std::fabs(h[i] - id[i]) > 1e-12) return false;
  return true;
}

TEST(WarpFit, TooFewPairsOrAFailedFitLeaveTheIdentity) {
  std::vector<float> rx, ry, cx, cy;
  for (int i = 0; i < 40; ++i) {
    rx.push_back(static_cast<float>(10 + (i * 37) % 300));
    ry.push_back(static_cast<float>(8 + (i * 53) % 200));
    cx.push_back(rx.back() + 3.0f);
    cy.push_back(ry.back() - 2.0f);
  }
  std::vector<double> h(9, 0.0);
  // Two pairs are never fitted, even when they agree.
  EXPECT_EQ(fit_homography(0, 320, 240, {rx.data(), ry.data(), cx.data(), cy.data(), 2}, h), 0);
  EXPECT_TRUE(is_identity(h));
  // A consistent shift is fitted: the reference's (x, y) lands on (x + 3, y - 2).
  EXPECT_EQ(fit_homography(0, 320, 240, {rx.data(), ry.data(), cx.data(), cy.data(), 40}, h), 0);
  EXPECT_NEAR(h[2], 3.0, 1e-3);
  EXPECT_NEAR(h[5], -2.0, 1e-3);
  // Four pairs are too few for the model: the fit fails and leaves the mean translation behind,
  // which the frame does not take.
  double A[4], T[2], P[2];
  const int code = RansacPerspective(320, 240, rx.data(), ry.data(), cx.data(), cy.data(), 4, A, T, P);
  ASSERT_NE(code, 0);
  ASSERT_NEAR(T[0], 3.0, 1e-6);
  const int level = mqv::default_loglevel;
  mqv::default_loglevel = 3;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(fit_homography(1, 320, 240, {rx.data(), ry.data(), cx.data(), cy.data(), 4}, h), code);
  const std::string log = ::testing::internal::GetCapturedStderr();
  mqv::default_loglevel = level;
  EXPECT_TRUE(is_identity(h));
  const std::string code_text = std::to_string(code);
  const size_t fit = log.find("frame 1 RansacPerspective return " + code_text + "\n");
  const size_t failed = log.find("frame 1 RansacPerspective failed and return " + code_text + "\n");
  EXPECT_NE(fit, std::string::npos) << log;
  EXPECT_NE(failed, std::string::npos) << log;
  EXPECT_LT(fit, failed);
}

TEST(PortraitHighlightGhosts, CountsGhostsOfEitherMaskOnThePortraitOnly) {
  GhostMasks ghosts;
  mqv::Mat portrait;
  EXPECT_EQ(portrait_highlight_ghosts(ghosts, portrait, 32), 0);  // no masks
  ghosts.hl_ghost = filled(6, 8, mqv::MQV_8UC1, 0);
  ghosts.hl_ghost_mid = filled(6, 8, mqv::MQV_8UC1, 0);
  portrait = filled(6, 8, mqv::MQV_8UC1, 0);
  for (int x = 0; x < 8; ++x) {
    portrait.ptr<uint8_t>(1)[x] = 33;  // on the portrait
    portrait.ptr<uint8_t>(2)[x] = 32;  // at the level: not on it
  }
  ghosts.hl_ghost.ptr<uint8_t>(1)[0] = 255;
  ghosts.hl_ghost_mid.ptr<uint8_t>(1)[1] = 255;
  ghosts.hl_ghost.ptr<uint8_t>(1)[2] = ghosts.hl_ghost_mid.ptr<uint8_t>(1)[2] = 255;  // counted once
  ghosts.hl_ghost.ptr<uint8_t>(2)[3] = 255;
  ghosts.hl_ghost.ptr<uint8_t>(4)[3] = 255;
  EXPECT_EQ(portrait_highlight_ghosts(ghosts, portrait, 32), 3);
}

// The Tolq module reads and writes no pixel: the road's picture is frame 0 shaded and demosaiced, and
// the module's answer does not change it. A module context that refuses the run (never initialised)
// gives the same picture, with status 0, as one that takes it.
TEST(TolqStep, TheModulesAnswerLeavesThePicture) {
  auto picture = [](bool initialised) {
    sim::BurstConfig config;
    config.width = 128;
    config.height = 96;
    sim::Burst burst = sim::simulateBurst(config);
    test::EngineShot shot;
    test::fill_engine_shot(burst, shot);
    const int w = burst.width(), h = burst.height();
    BRHDR_Handle handle;
    handle.tolq.reset(new HX_TOLQ_Param{});
    HX_TOLQ_Param& record = *handle.tolq.get();
    if (initialised) {
      EXPECT_EQ(hx_tolq_initialize(&record, w, h, 0, nullptr, 0, 0), 0);
    }
    mqv::Mat result(h, w, mqv::MQV_16SC3);
    result.setTo(0);
    EXPECT_EQ(run_tolq_bgr(&handle, shot.frames, 3, shot.param.lscTable, &shot.param, result, 0, nullptr,
                           nullptr, nullptr),
              kOk);
    EXPECT_EQ(shot.param.AlgProcessMode, 3);
    handle.tolq.close();
    std::vector<int16_t> samples;
    for (int y = 0; y < h; ++y)
      samples.insert(samples.end(), result.ptr<int16_t>(y), result.ptr<int16_t>(y) + 3 * w);
    return samples;
  };
  const std::vector<int16_t> taken = picture(true);
  EXPECT_GT(std::count_if(taken.begin(), taken.end(), [](int16_t v) { return v > 0; }),
            static_cast<long>(taken.size() / 2));
  EXPECT_TRUE(picture(false) == taken);
}

// The run record carries the first frame's exposure and lux index, the grids' row pitches and, after
// the frames' descriptors, the result buffer's.
TEST(TolqStep, TheRecordTakesTheFirstFramesExposureAndTheResultsDescriptor) {
  sim::BurstConfig config;
  config.width = 128;
  config.height = 96;
  sim::Burst burst = sim::simulateBurst(config);
  test::EngineShot shot;
  test::fill_engine_shot(burst, shot);
  const int w = burst.width(), h = burst.height();
  shot.frames[0].shutter = 0.02f;
  shot.frames[0].lLuxIndex = 300;
  shot.frames[1].shutter = 0.08f;
  shot.frames[1].lLuxIndex = 120;
  shot.param.lscTable.enable_lsc = 1;
  shot.param.lscTable.lsc_w = 17;
  shot.param.lscTable.lsc_h = 13;
  for (auto& table : shot.param.lscTable.flscTable) std::fill_n(table, 17 * 13, 1.0f);
  BRHDR_Handle handle;
  handle.tolq.reset(new HX_TOLQ_Param{});
  HX_TOLQ_Param& record = *handle.tolq.get();
  ASSERT_EQ(hx_tolq_initialize(&record, w, h, 0, nullptr, 0, 0), 0);
  mqv::Mat result(h, w, mqv::MQV_16SC3);
  constexpr int32_t kResultFd = 41;
  EXPECT_EQ(run_tolq_bgr(&handle, shot.frames, 3, shot.param.lscTable, &shot.param, result, kResultFd,
                         nullptr, nullptr, nullptr),
            kOk);
  EXPECT_EQ(record.shutter, 0.02f);
  EXPECT_EQ(record.luxIndex, 300.0f);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(record.lscPitches[c], 17 * 4) << c;
  EXPECT_EQ(record.rpc_fd[3], kResultFd);
}

// The clamp that comes before it, and the colour match against its rule as one chain of double sums
// and one double expression a sample, over a frame of several stripes. Samples outside 0 .. 2^bits - 1
// (the result before its clamp) take the rule too; a channel whose sum is 0 keeps its values.
TEST(PlevResult, ClampAndColourMatchFollowThePlainRules) {
  constexpr int kW = 1024, kH = 768, kBits = 14;
  const int mask = (1 << kBits) - 1;
  mqv::Mat result(kH, kW, mqv::MQV_16SC3), reference(kH, kW, mqv::MQV_16SC3);
  for (int y = 0; y < kH; ++y) {
    int16_t* p = result.ptr<int16_t>(y);
    int16_t* q = reference.ptr<int16_t>(y);
    for (int x = 0; x < 3 * kW; ++x) {
      const uint32_t h = static_cast<uint32_t>((y * 3 * kW + x) * 2654435761u) >> 8;
      const int c = x % 3;
      p[x] = c == 2 ? 0 : static_cast<int16_t>(static_cast<int>(h % (mask + 600)) - 300);
      q[x] = static_cast<int16_t>((h >> 3) % (c == 0 ? mask / 2 : mask + 1));
    }
  }
  mqv::Mat expected;
  result.copyTo(expected);
  // The rule in exact arithmetic: with the means m and r of the two channels, k = (r - m) / m and a
  // sample v becomes trunc(k v + v) = trunc(v r / m), a fraction of whole sums worked in 64 bits.
  int64_t sum[3] = {}, ref[3] = {};
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < 3 * kW; ++x) {
      sum[x % 3] += result.ptr<int16_t>(y)[x];
      ref[x % 3] += reference.ptr<int16_t>(y)[x];
    }
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < 3 * kW; ++x) {
      const int c = x % 3;
      const int64_t v = expected.ptr<int16_t>(y)[x];
      const lldiv_t q = std::lldiv(v * ref[c], sum[c] != 0 ? sum[c] : 1);
      expected.ptr<int16_t>(y)[x] = static_cast<int16_t>(sum[c] != 0 ? q.quot : v);
    }
  mqv::Mat clamped;
  result.copyTo(clamped);
  rgbdata_clamp(clamped, kBits);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < 3 * kW; ++x)
      ASSERT_EQ(clamped.ptr<int16_t>(y)[x], std::clamp<int>(result.ptr<int16_t>(y)[x], 0, mask))
          << x << "," << y;
  tolqclm_streamline_postprocess(result, reference, kBits);
  int lowered = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < 3 * kW; ++x) {
      ASSERT_EQ(result.ptr<int16_t>(y)[x], expected.ptr<int16_t>(y)[x]) << x << "," << y;
      if (x % 3 == 0 && result.ptr<int16_t>(y)[x] > 0 && result.ptr<int16_t>(y)[x] < mask) ++lowered;
    }
  EXPECT_GT(lowered, kW * kH / 2);
}

// Worked colour matches of a 2 x 2 result, channel by channel (B, G, R).
TEST(PlevResult, ColourMatchWorkedValues) {
  struct Case {
    int16_t result[4];
    int16_t reference[4];
    int16_t matched[4];
  } cases[] = {
      // k = 0.5: 16000 becomes 24000, past 14 bits.
      {{16000, 16000, 16000, 16000}, {24000, 24000, 24000, 24000}, {24000, 24000, 24000, 24000}},
      // A reference channel that sums to 0: k = -1 clears the channel.
      {{100, 200, 300, 400}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      // A result channel that sums to 0 has no ratio and keeps its samples.
      {{0, 0, 0, 0}, {50, 50, 50, 50}, {0, 0, 0, 0}},
      // k = 1: 30000 would be 60000, beyond the signed 16 bits: it saturates.
      {{30000, 2000, 2000, 2000}, {18000, 18000, 18000, 18000}, {32767, 4000, 4000, 4000}},
      // k = -0.25 truncates toward zero: 3 x 0.75 = 2.25 gives 2, -4 x 0.75 = -3.
      {{3, -4, 5, 8}, {2, 3, 1, 3}, {2, -3, 3, 6}},
  };
  for (const Case& c : cases) {
    mqv::Mat result(2, 2, mqv::MQV_16SC3), reference(2, 2, mqv::MQV_16SC3);
    for (int i = 0; i < 4; ++i)
      for (int ch = 0; ch < 3; ++ch) {
        result.ptr<int16_t>(i / 2)[3 * (i % 2) + ch] = c.result[i];
        reference.ptr<int16_t>(i / 2)[3 * (i % 2) + ch] = c.reference[i];
      }
    tolqclm_streamline_postprocess(result, reference, 14);
    for (int i = 0; i < 4; ++i)
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_EQ(result.ptr<int16_t>(i / 2)[3 * (i % 2) + ch], c.matched[i]) << c.result[0] << " at " << i;
  }
}

// The RGB model follows the parameter block's two indices and the gain threshold, 16 or 8201's 10; a
// block that names no model runs model 0 whatever the camera mode.
TEST(RgbDenoise, ModelComesFromTheParameterBlockByGain) {
  BRHDR_Param named;
  named.ai_model_index_rgb[0] = 71;
  named.ai_model_index_rgb[1] = 72;
  const BRHDR_Param none;
  struct Case {
    const BRHDR_Param* param;
    int camera_mode;
    float gain;
    int32_t model;
  } cases[] = {{&named, 100, 15.9f, 72},  {&named, 100, 16.0f, 71}, {&named, 8201, 9.9f, 72},
               {&named, 8201, 10.0f, 71}, {&none, 12371, 20.0f, 0}, {&none, 12371, 2.0f, 0},
               {&none, 100, 20.0f, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(rgb_denoise_model(*c.param, camera_profile(c.camera_mode), c.gain), c.model)
        << c.camera_mode << " at gain " << c.gain;
}

// The parameter log separates its blocks of frame lines with empty lines.
TEST(ParamLog, BlocksAreSeparatedByEmptyLines) {
  std::vector<_tag_RAWImage> frames(1);
  uint16_t sample = 0;
  frames[0].data = &sample;
  frames[0].i32Width = frames[0].i32Height = 2;
  frames[0].depth = 14;
  BRHDR_Param param;
  const int level = mqv::default_loglevel;
  mqv::default_loglevel = 1;
  ::testing::internal::CaptureStderr();
  param_log(nullptr, nullptr, frames, 1, &param, nullptr);
  const std::string log = ::testing::internal::GetCapturedStderr();
  mqv::default_loglevel = level;
  EXPECT_NE(log.find("I/QB: \n"), std::string::npos) << log;
  EXPECT_EQ(log.find("I/QB:  \n"), std::string::npos) << log;
}

// A set-up that fails (no model 0) leaves no model, but its release still runs once, with its lines.
TEST(RgbDenoise, AFailedSetUpIsStillReleasedOnce) {
  BRHDR_Handle handle;
  BRHDR_Param param;
  _tag_RAWImage frame0{};
  frame0.i32Width = 64;
  frame0.i32Height = 48;
  frame0.totalGain = 1.0f;
  const int level = mqv::default_loglevel;
  mqv::default_loglevel = 1;
  ::testing::internal::CaptureStderr();
  {
    RgbDenoise denoise(&handle, &param, frame0);
    denoise.join_setup();
    denoise.release();
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  mqv::default_loglevel = level;
  EXPECT_NE(log.find("Calmora_Init_RGB failed and error code ="), std::string::npos) << log;
  const size_t begin = log.find("Calmora_UnInit_RGB begin");
  ASSERT_NE(begin, std::string::npos) << log;
  EXPECT_EQ(log.find("Calmora_UnInit_RGB begin", begin + 1), std::string::npos) << log;
  EXPECT_NE(log.find("Calmora_UnInit_RGB end and return ", begin), std::string::npos) << log;
}

// A model set-up whose thread the system refuses loads no model: the run answers 1 and the picture
// stays as it was.
TEST(RgbDenoise, ASetUpThatCannotStartLeavesThePicture) {
  BRHDR_Param param;
  const _tag_RAWImage frame0{};
  mqv::Mat bgr(4, 6, mqv::MQV_16SC3);
  for (int y = 0; y < bgr.rows; ++y) std::fill_n(bgr.ptr<int16_t>(y), 3 * bgr.cols, int16_t{1234});
  {
    const testing::NoNewThreads no_threads;
    RgbDenoise denoise(nullptr, &param, frame0);
    EXPECT_EQ(denoise.run(bgr, 14), 1);
  }
  for (int y = 0; y < bgr.rows; ++y)
    for (int x = 0; x < 3 * bgr.cols; ++x) ASSERT_EQ(bgr.ptr<int16_t>(y)[x], 1234) << y << "," << x;
}

// The engine hands the glue its frame size, 0 as the third word, and its shared-memory pool as the
// pool's buffer, descriptor and size; without a pool, null and 0.
TEST(TolqStep, InitialisationHandsTheEnginesPool) {
  for (const bool withPool : {true, false}) {
    SCOPED_TRACE(withPool);
    uint32_t kind = mqv::kIonRpcmem;
    mqv::ZiziRad pool;
    BRHDR_Handle handle;
    handle.ion_handle = &kind;
    handle.ez_pool = withPool ? &pool : nullptr;
    std::vector<_tag_RAWImage> frames(1);
    frames[0].i32Width = 256, frames[0].i32Height = 128;
    BRHDR_Param param;
    param.width = 256, param.height = 128;
    tolqInitCalls.clear();
    ASSERT_EQ(tolq_init(&handle, frames, &param), kOk);
    ASSERT_EQ(tolqInitCalls.size(), 1u);
    const TolqInitCall& call = tolqInitCalls[0];
    EXPECT_EQ(std::tie(call.width, call.height, call.third), std::tuple(256u, 128u, 0u));
    if (withPool) {
      ASSERT_NE(pool.pool_ptr, nullptr);
      EXPECT_GT(pool.pool_size, 0);
      EXPECT_EQ(call.pool, static_cast<void*>(pool.pool_ptr));
      EXPECT_EQ(call.poolWord1, static_cast<uint32_t>(pool.pool_fd));
      EXPECT_EQ(call.poolWord2, static_cast<uint32_t>(pool.pool_size));
    } else {
      EXPECT_EQ(call.pool, nullptr);
      EXPECT_EQ(std::tie(call.poolWord1, call.poolWord2), std::tuple(0u, 0u));
    }
    tolq_uninit(&handle);
    if (withPool) pool.deallocate();
    handle.ez_pool = nullptr, handle.ion_handle = nullptr;
  }
}

}  // namespace
}  // namespace vorta

namespace vorta {
namespace {

// Two frames that differ in every word the run record copies.
std::vector<_tag_RAWImage> plev_frames(std::vector<uint16_t>& samples) {
  samples.assign(64 * 48 * 2, 0);
  std::vector<_tag_RAWImage> frames(2);
  for (int i = 0; i < 2; ++i) {
    _tag_RAWImage& f = frames[i];
    f.data = samples.data() + i * 64 * 48;
    f.i32Width = 64;
    f.i32Height = 48;
    f.step = 128;
    f.depth = i == 0 ? 14 : 12;
    f.bayer = i == 0 ? ZBP_GRBG : ZBP_BGGR;
    f.ev = i == 0 ? -2.0f : 1.0f;
    f.sensorGain = 8.0f + i;
    f.ispGain = 1.5f + i;
    f.totalGain = 12.0f + i;
    f.adrcGain = 2.5f;
    f.shutter = 0.01f * (i + 1);
    f.fWbGains[0] = 2.0f + i;
    f.fWbGains[1] = 1.0f;
    f.fWbGains[2] = 1.6f + i;
    for (int k = 0; k < 9; ++k) f.ccm[k] = static_cast<float>(10 * i + k);
    for (int c = 0; c < 4; ++c) f.lBlackLevel[c] = 1024 * (i + 1) + c;
    f.lLuxIndex = 300 + i;
    f.angle = i == 0 ? 90 : 270;
    f.fd = i == 0 ? 7 : -1;
  }
  return frames;
}

TEST(PlevRecord, RunTakesFrameZerosGainsAndEveryFramesOwnRecord) {
  std::vector<uint16_t> samples;
  MultiFrameJob job;
  BRHDR_Param param;
  param.input_mode = 7;
  job.param = &param;
  job.frames = plev_frames(samples);
  job.result = mqv::Mat(48, 64, mqv::MQV_16SC3);
  job.lsc.enable_lsc = 0;
  PLEV_Param mr;
  ASSERT_EQ(fill_run(mr, job, 2), kOk);

  EXPECT_EQ(mr.rawdark, 1024);
  EXPECT_EQ(mr.wbbgr, (std::array<float, 3>{1.6f, 1.0f, 2.0f}));  // B, G, R of frame 0
  EXPECT_FLOAT_EQ(mr.sensorgain, 1.0f);                           // 8 x 0.125 in input mode 7
  EXPECT_FLOAT_EQ(mr.ispgain, 1.5f);
  EXPECT_FLOAT_EQ(mr.adrcgain, 1.0f);
  EXPECT_FLOAT_EQ(mr.frame[0].shutter, 0.01f);  // the record carries it in the frame's
  EXPECT_FLOAT_EQ(mr.luxindex, 300.0f);
  EXPECT_EQ(mr.count, 2);
  EXPECT_EQ(mr.idxref, 0);
  EXPECT_FALSE(mr.bpc);
  EXPECT_EQ(mr.align_mode, 3);
  EXPECT_FALSE(mr.lsc);  // enable_lsc 0: no grids
  EXPECT_EQ(mr.lsc_table[0], nullptr);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    const _tag_RAWImage& f = job.frames[i];
    const PLEV_FrameParam& fp = mr.frame[i];
    EXPECT_EQ(fp.width, 64);
    EXPECT_EQ(fp.height, 48);
    EXPECT_EQ(fp.step, 128);
    EXPECT_EQ(fp.depth, f.depth);
    EXPECT_EQ(fp.bayer, f.bayer);
    EXPECT_EQ(fp.ev, f.ev);
    EXPECT_EQ(fp.sensorgain, f.sensorGain);  // the frame's own, unscaled
    EXPECT_EQ(fp.ispgain, f.ispGain);
    EXPECT_EQ(fp.totalgain, f.totalGain);
    EXPECT_EQ(fp.adrcgain, 1.0f);  // always 1, whatever the frame's ADRC gain
    EXPECT_EQ(fp.shutter, f.shutter);
    EXPECT_EQ(fp.awb, (std::array<float, 3>{f.fWbGains[0], f.fWbGains[1], f.fWbGains[2]}));  // R, G, B
    EXPECT_TRUE(std::equal(fp.ccm.begin(), fp.ccm.end(), f.ccm));
    EXPECT_TRUE(std::equal(fp.blacklevel.begin(), fp.blacklevel.end(), f.lBlackLevel));
    EXPECT_EQ(fp.luxindex, f.lLuxIndex);
    EXPECT_EQ(fp.zero, (std::array<int, 2>{}));
    EXPECT_EQ(fp.rotation, f.angle);
    EXPECT_EQ(fp.fd, f.fd);
    EXPECT_EQ(mr.input[i].i32Width, 64);
    EXPECT_EQ(mr.input[i].ppu8Plane[0], reinterpret_cast<uint8_t*>(f.data));
  }
  EXPECT_EQ(mr.rpc_fd[0], 7);
  EXPECT_EQ(mr.rpc_fd[1], 0);  // plain memory
  EXPECT_EQ(mr.rpc_fd[2], 0);  // the result's
  EXPECT_EQ(mr.output.u32PixelArrayFormat, 0x604u);
  EXPECT_EQ(mr.output.i32Width, 64);
  EXPECT_EQ(mr.output.i32Height, 48);
  EXPECT_EQ(mr.output.ppu8Plane[0], job.result.data);
  EXPECT_EQ(mr.output.pi32Pitch[0], 64 * 6);
  for (int k = 1; k < 4; ++k) {
    EXPECT_EQ(mr.output.ppu8Plane[k], nullptr);
    EXPECT_EQ(mr.output.pi32Pitch[k], 0);
  }
}

// The analog gain's scale by input mode, and the middle-reference gains: the fusion gain (the
// record's noise scale) and the gain before the network, by gain mode and lux index.
TEST(PlevRecord, RunGainsFollowTheInputModeTheGainModeAndTheLux) {
  struct Case {
    int input_mode, gain_mode, lux;
    float sensor, fusion, before_clm;
  };
  constexpr float kScale = 0.75f, kThird = 1.0f / 3.0f;
  const Case cases[] = {
      {7, 0, 100, 1.0f, kScale, 1.0f},       {5, 0, 100, 8.0f, kScale, 1.0f},
      {9, 0, 100, 8.0f, kScale, 1.0f},       {3, 2, 251, 1.0f, kScale, kThird},
      {3, 2, 250, 1.0f, kScale, 1.0f},       {3, 0, 100, 1.0f, 3 * kScale, 1.0f},
      {3, 1, 100, 1.0f, 3 * kScale, kThird}, {3, 0, 251, 1.0f, 3 * kScale, kThird},
      {3, 0, 250, 1.0f, 3 * kScale, 1.0f},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> samples;
    MultiFrameJob job;
    BRHDR_Param param;
    param.input_mode = c.input_mode;
    job.param = &param;
    job.frames = plev_frames(samples);
    job.frames[0].lLuxIndex = c.lux;
    job.result = mqv::Mat(48, 64, mqv::MQV_16SC3);
    job.effect.plev_gain_mode = c.gain_mode;
    job.effect.plev_gain_scale = kScale;
    PLEV_Param mr;
    ASSERT_EQ(fill_run(mr, job, 1), kOk);
    SCOPED_TRACE(::testing::Message()
                 << "input mode " << c.input_mode << ", gain mode " << c.gain_mode << ", lux " << c.lux);
    EXPECT_EQ(mr.count, 1);
    EXPECT_FLOAT_EQ(mr.sensorgain, c.sensor);
    EXPECT_FLOAT_EQ(mr.noise_scale, c.fusion);
    EXPECT_EQ(mr.gain_before_clm, c.before_clm);
  }
}

// The frame record's words in their stored order: 42 words of 4 bytes.
TEST(PlevRecord, FrameRecordKeepsItsStoredLayout) {
  static_assert(sizeof(PLEV_FrameParam) == 42 * 4);
  EXPECT_EQ(offsetof(PLEV_FrameParam, width), 0u);
  EXPECT_EQ(offsetof(PLEV_FrameParam, bayer), 4 * 4u);
  EXPECT_EQ(offsetof(PLEV_FrameParam, ev), 5 * 4u);
  EXPECT_EQ(offsetof(PLEV_FrameParam, adrcgain), 9 * 4u);
  EXPECT_EQ(offsetof(PLEV_FrameParam, awb), 11 * 4u);
  EXPECT_EQ(offsetof(PLEV_FrameParam, ccm), 14 * 4u);
  EXPECT_EQ(offsetof(PLEV_FrameParam, blacklevel), 23 * 4u);
  EXPECT_EQ(offsetof(PLEV_FrameParam, luxindex), 27 * 4u);
  EXPECT_EQ(offsetof(PLEV_FrameParam, zero), 28 * 4u);
  EXPECT_EQ(offsetof(PLEV_FrameParam, rotation), 30 * 4u);
  EXPECT_EQ(offsetof(PLEV_FrameParam, fd), 31 * 4u);
  EXPECT_EQ(offsetof(PLEV_FrameParam, tail), 32 * 4u);
  EXPECT_EQ(offsetof(PLEV_FrameParam, reserved), 41 * 4u);
}

}  // namespace
}  // namespace vorta

namespace vorta {
namespace {

// The split clamps the interleaved image in place and copies its channels out, on frames large
// enough for the pool to split the rows.
TEST(MultiFrameStep, SplitClampsInPlaceAndCopiesEachChannel) {
  constexpr int kRows = 600, kCols = 500, kDepth = 14;
  mqv::Mat bgr(kRows, kCols, mqv::MQV_16SC3), b(kRows, kCols, mqv::MQV_16SC1),
      g(kRows, kCols, mqv::MQV_16SC1), r(kRows, kCols, mqv::MQV_16SC1);
  auto sample = [](int y, int x, int c) {
    return static_cast<int16_t>(((y * 131 + x * 7 + c * 4099) % 40000) - 12000);
  };
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < 3 * kCols; ++x) bgr.ptr<int16_t>(y)[x] = sample(y, x / 3, x % 3);
  }
  split_rgb_and_data_clamp(bgr, b, g, r, kDepth);
  const mqv::Mat* planes[3] = {&b, &g, &r};
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < kCols; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int16_t expected = static_cast<int16_t>(std::clamp<int>(sample(y, x, c), 0, (1 << kDepth) - 1));
        ASSERT_EQ(bgr.ptr<int16_t>(y)[3 * x + c], expected) << y << "," << x << "," << c;
        ASSERT_EQ(planes[c]->ptr<int16_t>(y)[x], expected) << y << "," << x << "," << c;
      }
    }
  }
}

}  // namespace
}  // namespace vorta
