// The frame set's output crop from the frames' valid areas, the blended reference preview that the
// portrait mask is made from, and the sky flag of a bracket whose segmentation found no sky.

#include "engine/frame_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/alignment_images.h"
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

// The linear-green maps are made only for a short first shutter (below 0.2 s), two frames or more and
// a camera mode whose switch word 3 allows them; the step is timed either way.
// A bracket of 1 to 3 frames, as many as the fusion takes, makes a set; any other count is refused
// with status 2 and the check's line (where a frame set of its own would stop the process).
TEST(FrameSetConstruction, TakesOneToThreeFramesAndRefusesAnyOtherCount) {
  struct Case {
    int frames, fusion_num;
    const char* check;  // null: taken
  };
  const Case cases[] = {
      {1, 1, nullptr},
      {3, 3, nullptr},
      {2, 3, "hdrArray.size() >= _fnum"},
      {0, 0, "fusion_num >= 1"},
      {4, 4, "fusion_num == 1 || fusion_num == 2 || fusion_num == 3"},
      {3, 2, "fusion_num == 1 || fusion_num == 2 || fusion_num == 3"},
  };
  const CameraProfile profile = camera_profile(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frames << " frames, fusion_num " << c.fusion_num);
    std::vector<_tag_RAWImage> hdr(static_cast<size_t>(c.frames));
    for (size_t i = 0; i < hdr.size(); ++i) {
      hdr[i].i32Width = 384;
      hdr[i].i32Height = 288;
      hdr[i].ev = -2.0f + static_cast<float>(i);
      hdr[i].sensorGain = 1.0f;
      hdr[i].totalGain = 1.0f;
    }
    FrameSetPlan fs;
    ::testing::internal::CaptureStderr();
    const Status status = construct_frame_set(hdr, c.fusion_num, profile, fs);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    if (!c.check) {
      ASSERT_EQ(status, kOk) << lines;
      EXPECT_EQ(fs.ref_index, c.fusion_num - 1);
      EXPECT_EQ(fs.small_width, 96);
      EXPECT_EQ(fs.small_height, 72);
      EXPECT_EQ(fs.ev_ref, hdr.back().ev);
      EXPECT_EQ(fs.valid_rect.size(), static_cast<size_t>(c.fusion_num));
      continue;
    }
    EXPECT_EQ(status, kInvalidArgument);
    EXPECT_NE(lines.find(std::string("Assert occurs: ") + c.check + ", at Keshdr:"), std::string::npos)
        << lines;
  }
}

TEST(LinearGreen, GatedByShutterFrameCountAndSwitch) {
  constexpr int kW = 32, kH = 16;
  struct Case {
    float shutter0;
    int frames;
    int32_t switch_word;
    bool made;
  } cases[] = {{0.1f, 2, 1, true},  {0.199f, 3, 5, true}, {0.2f, 2, 1, false},
               {0.1f, 1, 1, false}, {0.1f, 2, 0, false},  {0.5f, 3, 1, false}};
  for (const Case& c : cases) {
    std::vector<mqv::Mat> pixels;
    std::vector<_tag_RAWImage> hdr(c.frames);
    for (int i = 0; i < c.frames; ++i) {
      pixels.push_back(filled(kH, kW, mqv::MQV_16SC1, 0x10));
      hdr[i].data = reinterpret_cast<uint16_t*>(pixels.back().data);
      hdr[i].i32Width = kW;
      hdr[i].i32Height = kH;
      hdr[i].step = static_cast<int>(pixels.back().step);
      hdr[i].depth = 14;
    }
    FrameSetPlan fs;
    fs.fusion_num = c.frames;
    fs.width = kW;
    fs.height = kH;
    fs.small_width = kW / 4;
    fs.small_height = kH / 4;
    fs.shutter.assign(c.frames, 0.5f);
    fs.shutter[0] = c.shutter0;
    fs.switches.linear_green = c.switch_word;
    mqv::StopWatch sw("linear green");
    get_linear_g(hdr, fs, sw);
    EXPECT_EQ(fs.use_linear_g, c.made) << c.shutter0 << " " << c.frames << " " << c.switch_word;
    EXPECT_EQ(fs.linear_g_param, 10);
    ASSERT_EQ(fs.linear_g.size(), c.made ? static_cast<size_t>(c.frames) : 0u);
    for (const mqv::Mat& g : fs.linear_g) {
      EXPECT_EQ(g.rows, kH / 4);
      EXPECT_EQ(g.cols, kW / 4);
      EXPECT_EQ(g.type(), mqv::MQV_16SC1);
    }
  }
}

// A 16-bit BGR picture with every sample at `value`.
mqv::Mat bgr16(int rows, int cols, uint16_t value) {
  mqv::Mat m(rows, cols, mqv::MQV_16UC3);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < 3 * cols; ++x) m.ptr<uint16_t>(y)[x] = value;
  return m;
}

std::vector<uint16_t> read_samples(const std::string& path, size_t count) {
  std::vector<uint16_t> v(count);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  const size_t got = std::fread(v.data(), sizeof(uint16_t), count, f);
  std::fclose(f);
  if (got != count) return {};
  return v;
}

// A bracket of three, the darkest frame 3.6 EV under a 12-bit reference: the fusion runs at
// bits = trunc(3.6 + 14.5) = 18, the low frame (15-bit scale) brought by 2^(18 - 15) = 8 and the
// reference by 2^(-3.6 + 18 - 12) = 2^2.4, in 10 fraction bits: 8192 and 5405. The reference's hard
// mask, made full size, weighs the two: a low frame of 16000 and a reference of 1000 give
// 5405 x 1000 >> 10 = 5278 under weight 128, 8192 x 16000 >> 10 = 128000 (high plane 1, low plane
// 62464) under 0, and (5278 x 32 + 128000 x 96 + 64) >> 7 = 97320 (1 and 31784) under 32. The fusion
// is handed these two planes, and its picture lands in the reference's buffer.
TEST(FrameSetFusion, ABracketOfThreeHandsTheFusionTheWorkedPlanes) {
  constexpr int kW = 64, kH = 32;
  uint32_t* ion = nullptr;
  mqv::vortahdr_ion_init(&ion);
  mqv::ZiziRad pool;
  pool.initEmpty();
  ASSERT_EQ(pool.create(16 * mqv::kMinChunkSize, mqv::kMinChunkSize, ion), 0);

  FrameSetPlan fs;
  fs.fusion_num = 3;
  fs.ref_index = 2;
  fs.width = kW;
  fs.height = kH;
  fs.small_width = kW / 4;
  fs.small_height = kH / 4;
  fs.ev = {-3.6f, -1.8f, 0.0f};
  fs.ev_dark = -3.6f;
  fs.ev_ref = 0.0f;
  fs.depth = 12;
  fs.bgr_low = bgr16(kH, kW, 16000);
  // Quarter columns 0..4 weigh the reference fully, 5..10 at a quarter, 11..15 not at all.
  mqv::Mat hard = filled(kH / 4, kW / 4, mqv::MQV_8UC1, 0);
  for (int y = 0; y < kH / 4; ++y)
    for (int x = 0; x < 11; ++x) hard.ptr<uint8_t>(y)[x] = x < 5 ? 128 : 32;
  fs.hard_mask = {filled(kH / 4, kW / 4, mqv::MQV_8UC1, 0), filled(kH / 4, kW / 4, mqv::MQV_8UC1, 0), hard};
  mqv::Mat bgr = bgr16(kH, kW, 1000);

  BRHDR_Param param{};
  effect_param effect{};
  std::vector<_tag_RAWImage> frames(3);
  set_effect_param_by_iso(param, effect, {}, frames, 300, 0, 1.0f);
  BRHDR_Handle handle;
  handle.ez_pool = &pool;
  const std::string folder = ::testing::TempDir() + "fuse_three";
  std::filesystem::create_directories(folder);
  handle.run.dump.folder = folder.c_str();
  handle.run.dump.prefix = "t";
  handle.run.dump.log_level = mqv::kDumpLevel;
  std::vector<uint8_t> plane(2 * kW * kH);
  KoviOFFSCREEN scratch{};
  scratch.ppu8Plane[0] = plane.data();
  scratch.pi32Pitch[0] = 2 * kW;
  ASSERT_EQ(fuse_frame_set(fs, bgr, effect, handle, &scratch, nullptr, nullptr), kOk);

  const size_t samples = 3 * kW * kH;
  const std::string size = std::to_string(kW) + "x" + std::to_string(kH);
  const std::vector<uint16_t> ref_in = read_samples(folder + "/t_bgr_ref_" + size + ".bgr16", samples);
  const std::vector<uint16_t> low_in = read_samples(folder + "/t_bgr_low_" + size + ".bgr16", samples);
  const std::vector<uint16_t> high =
      read_samples(folder + "/t_bgr_high_before_hdr_" + size + ".bgr16", samples);
  const std::vector<uint16_t> low =
      read_samples(folder + "/t_bgr_low_before_hdr_" + size + ".bgr16", samples);
  const std::vector<uint16_t> res = read_samples(folder + "/t_bgr_res_" + size + ".bgr16", samples);
  std::vector<uint8_t> mask(kW * kH);
  {
    FILE* f = std::fopen((folder + "/t_large_mask_" + size + ".gray").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(mask.data(), 1, mask.size(), f), mask.size());
    std::fclose(f);
  }
  ASSERT_FALSE(ref_in.empty());
  ASSERT_FALSE(low_in.empty());
  ASSERT_FALSE(high.empty());
  ASSERT_FALSE(low.empty());
  ASSERT_FALSE(res.empty());
  EXPECT_EQ(ref_in, std::vector<uint16_t>(samples, 1000));
  EXPECT_EQ(low_in, std::vector<uint16_t>(samples, 16000));
  struct Column {
    int x;
    uint8_t weight;
    uint16_t high, low;
  } columns[] = {{8, 128, 0, 5278}, {32, 32, 1, 31784}, {56, 0, 1, 62464}};
  for (const Column& c : columns)
    for (int y = 0; y < kH; ++y) {
      EXPECT_EQ(mask[y * kW + c.x], c.weight) << c.x << ", " << y;
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(high[3 * (y * kW + c.x) + k], c.high) << c.x << ", " << y;
        EXPECT_EQ(low[3 * (y * kW + c.x) + k], c.low) << c.x << ", " << y;
      }
    }
  // The picture is the fusion's, in the reference's buffer: not the reference, and what was dumped.
  EXPECT_EQ(std::memcmp(res.data(), bgr.data, 2 * samples), 0);
  EXPECT_NE(res, ref_in);
  handle.ez_pool = nullptr;
  pool.deallocate();
  mqv::vortahdr_ion_uninit(ion);
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A bracket of three quarter-size grays: frame 0 is the reference moved 2 right and 1 down, frame 1
// holds no texture, so its points are lost and it keeps the identity. At level 2 the tracker's lines
// give the reference's corners, each frame's pairs (all of frame 0's, none of frame 1's), the fit of
// frame 0 only, and every homography, the reference's last; level 1 gives none of them.
TEST(FrameSetAlignment, LogsTheTrackersPointsAndEveryFramesHomography) {
  constexpr int kW = 96, kH = 64, kDx = 2, kDy = 1;
  mqv::Mat ref = filled(kH, kW, mqv::MQV_8UC1, 40);
  // Bright blocks of differing sizes, well inside the frame, give the detector corners.
  const int blocks[][4] = {{10, 8, 9, 7},   {34, 12, 6, 11}, {60, 6, 12, 8}, {14, 36, 8, 10},
                           {44, 40, 10, 6}, {72, 34, 7, 12}, {26, 24, 5, 5}, {56, 22, 6, 9}};
  for (const auto& b : blocks)
    for (int y = b[1]; y < b[1] + b[3]; ++y)
      for (int x = b[0]; x < b[0] + b[2]; ++x) ref.ptr<uint8_t>(y)[x] = static_cast<uint8_t>(200 - x);
  mqv::Mat moved = filled(kH, kW, mqv::MQV_8UC1, 40);
  for (int y = kDy; y < kH; ++y)
    for (int x = kDx; x < kW; ++x) moved.ptr<uint8_t>(y)[x] = ref.ptr<uint8_t>(y - kDy)[x - kDx];
  const std::vector<mqv::Mat> grays = {moved, filled(kH, kW, mqv::MQV_8UC1, 128), ref};

  const int level = mqv::default_loglevel;
  mqv::default_loglevel = 1;
  ::testing::internal::CaptureStderr();
  mqv::StopWatch quiet("align");
  const std::vector<std::vector<double>> first = align_frames(grays, quiet);
  const std::string none = ::testing::internal::GetCapturedStderr();
  mqv::default_loglevel = 2;
  ::testing::internal::CaptureStderr();
  mqv::StopWatch sw("align");
  const std::vector<std::vector<double>> h = align_frames(grays, sw);
  const std::string log = ::testing::internal::GetCapturedStderr();
  mqv::default_loglevel = level;

  for (const char* line : {"ref img valid point", "cur img", "RansacPerspective", "homo_matrix"})
    EXPECT_EQ(none.find(line), std::string::npos) << line;
  EXPECT_EQ(first, h);

  int points = -1;
  const size_t at = log.find("ref img valid point ");
  ASSERT_NE(at, std::string::npos) << log;
  ASSERT_EQ(std::sscanf(log.c_str() + at, "ref img valid point %d ", &points), 1);
  EXPECT_GT(points, 2);
  EXPECT_LE(points, 128);
  int valid = -1, count = -1;
  const size_t cur0 = log.find("cur img 0 valid point ");
  ASSERT_NE(cur0, std::string::npos) << log;
  ASSERT_EQ(std::sscanf(log.c_str() + cur0, "cur img 0 valid point %d count %d", &valid, &count), 2);
  EXPECT_EQ(valid, points);  // a plain shift inside the frame loses no point
  EXPECT_EQ(count, points);
  const size_t cur1 = log.find("cur img 1 valid point 0 count ");
  ASSERT_NE(cur1, std::string::npos) << log;
  EXPECT_EQ(occurrences(log, "frame 0 RansacPerspective return 0"), 1);
  EXPECT_EQ(occurrences(log, "frame 1 RansacPerspective"), 0);
  EXPECT_EQ(occurrences(log, "RansacPerspective failed"), 0);

  // The fit carries every block's centre onto its moved place; the flat frame and the reference keep
  // the identity. Each line prints its frame's homography.
  ASSERT_EQ(h.size(), 3u);
  for (const auto& b : blocks) {
    const double x = b[0] + b[2] / 2.0, y = b[1] + b[3] / 2.0;
    const double d = h[0][6] * x + h[0][7] * y + h[0][8];
    EXPECT_NEAR((h[0][0] * x + h[0][1] * y + h[0][2]) / d, x + kDx, 0.25) << x << ", " << y;
    EXPECT_NEAR((h[0][3] * x + h[0][4] * y + h[0][5]) / d, y + kDy, 0.25) << x << ", " << y;
  }
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  size_t m[3];
  for (int i = 0; i < 3; ++i) {
    const std::string tag = "homo_matrix[" + std::to_string(i) + "]#";
    m[i] = log.find(tag);
    ASSERT_NE(m[i], std::string::npos) << log;
    double printed[9];
    ASSERT_EQ(std::sscanf(log.c_str() + m[i] + tag.size(), "{%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf}",
                          &printed[0], &printed[1], &printed[2], &printed[3], &printed[4], &printed[5],
                          &printed[6], &printed[7], &printed[8]),
              9);
    for (int k = 0; k < 9; ++k) {
      EXPECT_NEAR(printed[k], h[i][k], 1e-6) << i << ", " << k;
      if (i > 0) {
        EXPECT_EQ(h[i][k], identity[k]) << i << ", " << k;
      }
    }
  }
  const size_t m0 = m[0], m1 = m[1], m2 = m[2];
  const std::string identity_text =
      "{1.000000,0.000000,0.000000,0.000000,1.000000,0.000000,0.000000,0.000000,1.000000}";
  EXPECT_EQ(log.compare(m1 + 15, identity_text.size(), identity_text), 0) << log.substr(m1, 120);
  EXPECT_EQ(log.compare(m2 + 15, identity_text.size(), identity_text), 0) << log.substr(m2, 120);
  // In order: the points, the frames' pairs, then the homographies.
  EXPECT_LT(at, cur0);
  EXPECT_LT(cur0, cur1);
  EXPECT_LT(cur1, m0);
  EXPECT_LT(m0, m1);
  EXPECT_LT(m1, m2);
}

// The fusion's range from the darkest frame's EV e: bits = max(trunc(|e| + 14.5), 16), the reference
// brought by 2^(e + bits - depth - ev_r) and the result back by 2^(ev_r + 14 - bits - e). The offsets
// are (hdr_bit_offset + ev_r - e, hdr_bit_offset), or (-low_dynamic_offset, 0) for a low-dynamic scene.
TEST(FrameSetFusion, RangeGainsAndOffsetsFollowTheExposures) {
  struct Case {
    float ev_dark, ev_ref;
    int depth;
    int bits;
    double g_ref, g_out;
  } cases[] = {{-2.0f, 0.0f, 14, 16, 1.0, 1.0},
               {-3.6f, 0.0f, 14, 18, std::exp2(0.4), std::exp2(-0.4)},
               {-1.0f, 0.5f, 14, 16, std::exp2(0.5), std::exp2(-0.5)},
               {-2.0f, 0.0f, 12, 16, 4.0, 1.0},
               {-4.5f, 0.0f, 14, 19, std::exp2(0.5), std::exp2(-0.5)}};
  for (const Case& c : cases) {
    FrameSetPlan fs;
    fs.ev_dark = c.ev_dark;
    fs.ev_ref = c.ev_ref;
    fs.depth = c.depth;
    const FusionGains g = fusion_gains(fs);
    EXPECT_EQ(g.bits, c.bits) << c.ev_dark;
    EXPECT_NEAR(g.g_ref, c.g_ref, 1e-5 * c.g_ref) << c.ev_dark << " depth " << c.depth;
    EXPECT_NEAR(g.g_out, c.g_out, 1e-5 * c.g_out) << c.ev_dark;

    effect_param effect{};
    const FusionOffsets common = fusion_offsets(fs, effect, 0.8f);
    EXPECT_FLOAT_EQ(common.ev_range, 0.8f + c.ev_ref - c.ev_dark);
    EXPECT_FLOAT_EQ(common.ev_base, 0.8f);
    effect.low_dynamic = 1;
    effect.low_dynamic_offset = 0.25f;
    const FusionOffsets low = fusion_offsets(fs, effect, 0.8f);
    EXPECT_FLOAT_EQ(low.ev_range, -0.25f);
    EXPECT_FLOAT_EQ(low.ev_base, 0.0f);
  }
}

// The preview's dark share and the lux index choose the fast path's bit offset; the portrait ratio
// starts from 0 without a mask; word 6 (the CLAHE residual) goes up at or below the mode's lux index.
TEST(FrameSetFusion, PreviewTuningAndTheCameraModesResidualSwitch) {
  struct Tuning {
    int gray, lux;
    float offset;
  } tunings[] = {{0, 100, 0.1f}, {0, 400, 0.1f}, {128, 100, 0.5f}, {128, 300, 0.5f}, {128, 301, 0.8f}};
  for (const Tuning& t : tunings) {
    FrameSetPlan fs;
    fs.fusion_num = 3;
    fs.lux_index = t.lux;
    fs.device_orientation = 90;
    effect_param effect{};
    effect.fEVBase = 0.5f;
    effect.por_ovp_ratio = 0.7f;
    effect.sky_protect_level = 220;
    EXPECT_FLOAT_EQ(tune_from_preview(filled(8, 12, mqv::MQV_8UC1, t.gray), fs, effect), t.offset)
        << t.gray << " at lux " << t.lux;
    EXPECT_EQ(effect.por_ovp_ratio, 0.0f);
    EXPECT_EQ(effect.device_orientation, 90);
    EXPECT_EQ(effect.sky_protect_level, 220);
  }
  struct Residual {
    int32_t mode;
    int lux;
    int32_t word6;
  } residuals[] = {{12521, 324, 1}, {12521, 325, 0}, {12402, 0, 1},  {12402, 325, 0},
                   {1523, 349, 1},  {1523, 350, 0},  {1533, 100, 0}, {12522, 100, 0}};
  for (const Residual& c : residuals) {
    FrameSetPlan fs;
    fs.lux_index = c.lux;
    fs.switches.clahe_add_res_mode = 0;
    EXPECT_EQ(fusion_switches(fs, camera_profile(c.mode)).clahe_add_res_mode, c.word6)
        << c.mode << " at lux " << c.lux;
  }
}

// The portrait ratio is the share of over-exposed preview pixels (251 and up) in the mask's edge band,
// where its 31 x 31 mean lies in 11 .. 249. A portrait filling the columns left of 100: the window at
// column x holds 115 - x portrait columns, 2 .. 30 of them (means 16 .. 247) for x = 85 .. 113, of
// which the 15 left of 100 are over-exposed (251) and the rest just below (250). The ratio is 15 / 29
// from a band of 2,500 pixels up (87 rows), 0 below it (86 rows).
TEST(FrameSetFusion, PortraitRatioIsTheOverExposedShareOfTheMasksEdgeBand) {
  for (const int rows : {120, 87, 86}) {
    FrameSetPlan fs;
    fs.fusion_num = 3;
    fs.portrait_mask = filled(rows, 200, mqv::MQV_8UC1, 0);
    mqv::Mat preview = filled(rows, 200, mqv::MQV_8UC1, 250);
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < 100; ++x)
        fs.portrait_mask.ptr<uint8_t>(y)[x] = 255, preview.ptr<uint8_t>(y)[x] = 251;
    }
    effect_param effect{};
    tune_from_preview(preview, fs, effect);
    EXPECT_FLOAT_EQ(effect.por_ovp_ratio, rows >= 87 ? 15.0f / 29.0f : 0.0f) << rows;
  }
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
