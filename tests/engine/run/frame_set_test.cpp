// The frame set's output crop from the frames' valid areas, the blended reference preview that the
// portrait mask is made from, and the sky flag of a bracket whose segmentation found no sky.

#include "engine/frame_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "engine/iso_tuning.h"
#include "engine/sky_mask.h"
#include "image/mqv/ion_buffer.h"
#include "image/mqv/log.h"
#include "image/mqv/zizirad.h"
#include "stages/raw/previews.h"
#include "support/filled_mat.h"

namespace vorta {
namespace {

using testing::filled;

TEST(FrameSetCrop, KeepsTheMarginsInsideEveryValidArea) {
  struct Case {
    std::vector<__tag_rect> valid;  // quarter size of a 384 x 288 frame: 96 x 72
    __tag_rect given;
    __tag_rect crop;
  };
  const Case cases[] = {
      // Whole frames: 8 columns and 2 rows go on each side.
      {{{0, 0, 96, 72}, {0, 0, 96, 72}}, {0, 0, 384, 288}, {8, 2, 376, 286}},
      // A frame warped 3 quarter columns left and 2 rows down, and a reference that its DIS flow narrowed.
      {{{0, 2, 93, 72}, {1, 0, 96, 71}}, {0, 0, 384, 288}, {12, 10, 364, 282}},
      // The caller's rectangle wins where it is tighter.
      {{{0, 0, 96, 72}}, {20, 0, 300, 250}, {20, 2, 300, 250}},
  };
  for (const Case& c : cases) {
    const __tag_rect r = crop_from_valid_rects(c.valid, c.given);
    EXPECT_EQ(r.left, c.crop.left);
    EXPECT_EQ(r.top, c.crop.top);
    EXPECT_EQ(r.right, c.crop.right);
    EXPECT_EQ(r.bottom, c.crop.bottom);
  }
}

// The preview's tone curve, straight from its definition.
int log_tone(int v, double stops) {
  const double k = std::exp2(2.0 * (1.0 + std::fabs(stops)));
  return static_cast<int>(std::lround(1023.0 * std::log2(1.0 + k * v / 1023.0) / std::log2(1.0 + k))) >> 2;
}

TEST(FrameSetPreview, BlendsLowAndReferenceUnderTheHardMaskAndToneMaps) {
  constexpr int kW = 64, kH = 32;
  const float unit[3] = {1, 1, 1};
  for (float ev0 : {-2.0f, -5.0f}) {
    FrameSetPlan fs;
    fs.fusion_num = 2;
    fs.ref_index = 1;
    fs.width = kW;
    fs.height = kH;
    fs.small_width = kW / 4;
    fs.small_height = kH / 4;
    fs.ev = {ev0, 0.0f};
    const mqv::Mat ref = filled(kH, kW, mqv::MQV_16SC1, 0x20);  // 8224 of 14 bits
    const mqv::Mat low = filled(kH, kW, mqv::MQV_16SC1, 0x08);  // 2056 at 15-bit scale
    fs.hard_mask = {mqv::Mat(), filled(kH / 4, kW / 4, mqv::MQV_8UC1, 0)};
    for (int y = 0; y < kH / 4; ++y)
      for (int x = kW / 8; x < kW / 4; ++x) fs.hard_mask[1].ptr<uint8_t>(y)[x] = 128;  // right: reference
    mqv::Mat preview;
    raw_warp_preprocess_se_p2(fs, ref, low, nullptr, preview);

    // The two linear 10-bit renderings, each through the stage that makes them.
    mqv::Mat lin_ref(kH / 4, kW / 4, mqv::MQV_16UC3), lin_low(kH / 4, kW / 4, mqv::MQV_16UC3);
    spit_raw_bgr_down4_linear10(ref, lin_ref, unit, 0, 1.0f, 0, 14, true);
    spit_raw_bgr_down4_linear10(low, lin_low, unit, 0, 0.5f, 0, 14, true);
    const double e0 = std::max(ev0, -3.0f);
    const int a = static_cast<int>(std::floor(1024.0 * std::exp2(e0 - ev0) + 0.5));
    const int b = static_cast<int>(std::floor(1024.0 * std::exp2(e0) + 0.5));
    ASSERT_EQ(preview.type(), mqv::MQV_8UC3);
    for (int y = 0; y < kH / 4; ++y)
      for (int x = 0; x < kW / 4; ++x)
        for (int c = 0; c < 3; ++c) {
          const bool reference = x >= kW / 8;
          const int v = reference ? std::min((b * lin_ref.ptr<uint16_t>(y)[3 * x + c]) >> 10, 1023)
                                  : std::min((a * lin_low.ptr<uint16_t>(y)[3 * x + c]) >> 10, 1023);
          ASSERT_EQ(preview.ptr<uint8_t>(y)[3 * x + c], log_tone(v, e0)) << ev0 << " " << x;
        }
  }
}

TEST(FrameSetPreview, OneFrameIsTheReferenceThroughTheDisplayCurve) {
  FrameSetPlan fs;
  fs.width = 32;
  fs.height = 16;
  fs.small_width = 8;
  fs.small_height = 4;
  fs.ev = {0.0f};
  const mqv::Mat ref = filled(16, 32, mqv::MQV_16SC1, 0x10);
  mqv::Mat preview;
  raw_warp_preprocess_se_p2(fs, ref, ref, nullptr, preview);
  const float unit[3] = {1, 1, 1};
  mqv::Mat lin(4, 8, mqv::MQV_16UC3), expected(4, 8, mqv::MQV_8UC3);
  spit_raw_bgr_down4_linear10(ref, lin, unit, 0, 1.0f, 0, 14, true);
  rgb_lin10_to_gamma8(lin, expected);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 24; ++x) ASSERT_EQ(preview.ptr<uint8_t>(y)[x], expected.ptr<uint8_t>(y)[x]);
}

// The chunks that the pool holds set aside, in use or not.
int reserved_chunks(const mqv::ZiziRad& pool) {
  int n = 0;
  for (const mqv::ZiziRadChunk& c : pool.chunks)
    n += c.state == mqv::ChunkState::kReserved || c.state == mqv::ChunkState::kReservedUsed;
  return n;
}

long record_reserved_chunks(long, long, void* user) {
  auto* seen = static_cast<std::pair<const mqv::ZiziRad*, std::vector<int>>*>(user);
  seen->second.push_back(reserved_chunks(*seen->first));
  return 0;
}

// The hand-off's region (12 bytes a pixel: three chunks here) is given back before the linear fusion,
// and two runs of 4 bytes a pixel (a chunk each) are set aside after it: the fusion's cancel points see
// those two and nothing of the first.
TEST(FrameSetFusion, GivesBackTheHandOffsRegionAndSetsAsideTwoPlanes) {
  constexpr int kW = 256, kH = 192;  // 4 x w x h is under a chunk of 256 KiB, 12 x w x h takes three
  uint32_t* ion = nullptr;
  mqv::vortahdr_ion_init(&ion);
  mqv::ZiziRad pool;
  pool.initEmpty();
  ASSERT_EQ(pool.create(16 * mqv::kMinChunkSize, mqv::kMinChunkSize, ion), 0);
  mqv::ez_reserve_mem(&pool, 12 * kW * kH);
  ASSERT_EQ(reserved_chunks(pool), 3);

  FrameSetPlan fs;
  fs.fusion_num = 1;
  fs.width = kW;
  fs.height = kH;
  fs.small_width = kW / 4;
  fs.small_height = kH / 4;
  fs.ev = {0.0f};
  mqv::Mat bgr = filled(kH, kW, mqv::MQV_16UC3, 0x10);
  BRHDR_Param param{};
  effect_param effect{};
  std::vector<_tag_RAWImage> frames(1);
  set_effect_param_by_iso(param, effect, {}, frames, 300, 0, 1.0f);
  BRHDR_Handle handle;
  handle.ez_pool = &pool;
  std::vector<uint8_t> plane(2 * kW * kH);
  KoviOFFSCREEN scratch{};
  scratch.ppu8Plane[0] = plane.data();
  scratch.pi32Pitch[0] = 2 * kW;
  std::pair<const mqv::ZiziRad*, std::vector<int>> seen{&pool, {}};
  EXPECT_EQ(fuse_frame_set(fs, bgr, effect, handle, &scratch, record_reserved_chunks, &seen), kOk);
  EXPECT_EQ(seen.second, (std::vector<int>{2, 2}));
  handle.ez_pool = nullptr;
  pool.deallocate();
  mqv::vortahdr_ion_uninit(ion);
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Without an answer from Orbel (no handle here, as for a picture under its net's side or a failed call)
// every frame keeps a map without sky: nothing clipped is sky, so the flag says few clipped sky pixels.
// A refused orientation segments nothing and leaves no map: no pixel counts as sky either, and the
// tuned level stays, as no sky weight is measured.
TEST(SkyMask, FramesWithoutAnAnswerKeepAMapWithNoSky) {
  const std::vector<mqv::Mat> pictures = {filled(30, 40, mqv::MQV_8UC3, 200),
                                          filled(30, 40, mqv::MQV_8UC3, 90)};
  const std::vector<std::vector<double>> identity(2, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  const std::vector<mqv::Mat> grays = {filled(30, 40, mqv::MQV_8UC1, 60), filled(30, 40, mqv::MQV_8UC1, 255)};
  struct Case {
    int orientation;
    bool maps;
  };
  const int level = mqv::default_loglevel;
  mqv::default_loglevel = 2;
  for (const Case c : {Case{0, true}, Case{270, true}, Case{45, false}}) {
    ::testing::internal::CaptureStderr();
    SkyDetection sky(nullptr, pictures, c.orientation);
    std::vector<mqv::Mat>& masks = sky.join();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Each frame logs its orientation, a refused one too; each segmented frame the module's version.
    const std::string orient = "device_orient=" + std::to_string(c.orientation) + "\n";
    EXPECT_EQ(occurrences(log, orient), 2) << c.orientation;
    EXPECT_EQ(occurrences(log, "ORBEL_VERSION:"), c.maps ? 2 : 0) << c.orientation;
    ASSERT_EQ(masks.size(), 2u);
    for (const mqv::Mat& m : masks) {
      ASSERT_EQ(m.empty(), !c.maps) << c.orientation;
      if (c.maps) {
        ASSERT_EQ(m.rows, 30);
        ASSERT_EQ(m.cols, 40);
        for (int y = 0; y < m.rows; ++y)
          for (int x = 0; x < m.cols; ++x) ASSERT_EQ(m.ptr<uint8_t>(y)[x], 0) << c.orientation;
      }
    }
    const SkyResult r = measure_sky(masks, identity, grays, 200);
    EXPECT_TRUE(r.few_clipped) << c.orientation;
    EXPECT_EQ(r.level, c.maps ? -1 : 200) << c.orientation;
    EXPECT_TRUE(r.weight.empty()) << c.orientation;
  }
  mqv::default_loglevel = level;
}

// A grid that the homography puts behind the projection has no offset there: each frame's map stays
// where it is, and the sky weight follows the maps' own sky, full on its left half and none on its
// right.
TEST(SkyMask, PointsBehindTheProjectionKeepTheirPlace) {
  std::vector<mqv::Mat> masks = {filled(30, 40, mqv::MQV_8UC1, 0), filled(30, 40, mqv::MQV_8UC1, 0)};
  for (mqv::Mat& m : masks)
    for (int y = 0; y < m.rows; ++y) std::fill_n(m.ptr<uint8_t>(y), 20, kSkyLabel);
  const std::vector<std::vector<double>> behind(2, {1, 0, 0, 0, 1, 0, 0, 0, -1});
  const std::vector<mqv::Mat> grays = {filled(30, 40, mqv::MQV_8UC1, 60), filled(30, 40, mqv::MQV_8UC1, 120)};
  const SkyResult r = measure_sky(masks, behind, grays, 200);
  EXPECT_EQ(r.level, 120);
  ASSERT_EQ(r.weight.rows, 30);
  for (int y = 0; y < 30; ++y) {
    EXPECT_EQ(r.weight.ptr<uint8_t>(y)[2], 255) << y;
    EXPECT_EQ(r.weight.ptr<uint8_t>(y)[37], 0) << y;
  }
  // A tuning without the sky weight makes none, and the level stays the tuned one.
  const SkyResult off = measure_sky(masks, behind, grays, 200, {}, false);
  EXPECT_TRUE(off.weight.empty());
  EXPECT_EQ(off.level, 200);
}

}  // namespace
}  // namespace vorta
