#include "stages/fusion/hdr_fusion.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "image/mqv/cv_view.h"
#include "image/mqv/ion_buffer.h"
#include "image/mqv/parallel.h"
#include "image/mqv/stopwatch.h"
#include "image/mqv/zizirad.h"
#include "stages/fusion/fusion_chain.h"
#include "stages/fusion/wide_bgr.h"

namespace vorta {
namespace {

constexpr int kPatches = 8;
constexpr double kTint[3] = {0.55, 1.0, 0.8};  // B, G, R relative to G

// A merged 20-bit image of a coloured step wedge: eight columns from 2^10 to about 2^19.
struct Shot {
  int W, H;
  mqv::Mat high, low, fullGray, lumMap, faceMask, skyMask;
  std::vector<mqv::Mat> raws;
  effect_param effect{};
  FusionShot shot;

  Shot(int width, int height) : W(width), H(height) {
    high = mqv::Mat(H, W, mqv::MQV_16UC3);
    low = mqv::Mat(H, W, mqv::MQV_16UC3);
    fullGray = mqv::Mat(H, W, mqv::MQV_16UC1);
    raws = {mqv::Mat(H, W, mqv::MQV_16SC1), mqv::Mat(H, W, mqv::MQV_16SC1)};
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const double g = patchLevel(x * kPatches / W);
        for (int c = 0; c < 3; ++c)
          fusion::storeWide(high.ptr<uint16_t>(y), low.ptr<uint16_t>(y), 3 * x + c,
                            static_cast<uint32_t>(g * kTint[c]));
      }
    effect.tone_length = 10;
    effect.tone_contrast = 15;
    effect.face_protect_level = 192;
    effect.face_blend_levels = 4;
    effect.dehalo_enable = 1;
    effect.dehalo_strength = 0.2f;
    effect.dro_inv_strength = 15;
    effect.sky_protect = 1;
    effect.sky_protect_level = 220;
    shot.bgr_high = &high;
    shot.bgr_low = &low;
    shot.buffer_raws = &raws;
    shot.full_gray = &fullGray;
    shot.face_mask = &faceMask;
    shot.sky_mask = &skyMask;
    shot.bgr_bits = 20;
    shot.ev_range = 4.0f;
    shot.ev_base = 1.0f;
    shot.lum_map = &lumMap;
    shot.mode = &kDefaultModeSwitches;
  }
  static double patchLevel(int i) { return std::exp2(10.0 + 1.3 * i); }
  cv::Mat result() const { return mqv::cvView(high); }
  double patchMean(int i, int c, int y0 = 0, int y1 = -1) const {
    const cv::Mat r = result();
    const int x0 = i * W / kPatches + W / (4 * kPatches), x1 = (i + 1) * W / kPatches - W / (4 * kPatches);
    cv::Mat ch;
    cv::extractChannel(r(cv::Range(y0, y1 < 0 ? H : y1), cv::Range(x0, x1)), ch, c);
    return cv::mean(ch)[0];
  }
};

TEST(HdrFusion, StepWedgeKeepsOrderLiftsShadowsAndColour) {
  Shot s(256, 192);
  ASSERT_EQ(Single_BGR_HDR(s.shot, s.effect, nullptr, nullptr), kOk);
  EXPECT_EQ(s.raws.size(), 4u);
  for (int i = 1; i < kPatches; ++i) EXPECT_GT(s.patchMean(i, 1), s.patchMean(i - 1, 1) + 20) << i;
  EXPECT_GT(s.patchMean(0, 1), Shot::patchLevel(0) / 64 * 2);  // the darkest patch is lifted
  EXPECT_GT(s.patchMean(kPatches - 1, 1) - s.patchMean(kPatches - 2, 1), 100);
  for (int i = 0; i < kPatches; ++i) {
    const double g = s.patchMean(i, 1);
    if (g > 16000) continue;  // clipped
    EXPECT_NEAR(s.patchMean(i, 0) / g, kTint[0], 0.02 * kTint[0]) << i;
    EXPECT_NEAR(s.patchMean(i, 2) / g, kTint[2], 0.02 * kTint[2]) << i;
  }
}

TEST(HdrFusion, SameBytesOnOneAndManyThreads) {
  Shot a(512, 384), b(512, 384);
  ASSERT_EQ(Single_BGR_HDR(a.shot, a.effect, nullptr, nullptr), kOk);
  // Loops nested in a parallel body run on that body's thread alone.
  mqv::parallel_for(
      Range(0, 2),
      [&](const Range& r) {
        if (r.start == 0) {
          EXPECT_EQ(Single_BGR_HDR(b.shot, b.effect, nullptr, nullptr), kOk);
        }
      },
      1.0);
  EXPECT_EQ(cv::norm(a.result(), b.result(), cv::NORM_INF), 0.0);
}

uint64_t fnv1a(const cv::Mat& m) {
  uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < m.rows; ++y) {
    const uint8_t* p = m.ptr<uint8_t>(y);
    for (size_t i = 0; i < m.cols * m.elemSize(); ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  return h;
}

// The wedge's result as recorded on x86-64; aarch64 must give the same bytes. A deliberate change of
// the chain's output records a new value.
TEST(HdrFusion, SameBytesOnEveryMachine) {
  Shot s(256, 192);
  ASSERT_EQ(Single_BGR_HDR(s.shot, s.effect, nullptr, nullptr), kOk);
  EXPECT_EQ(fnv1a(s.result()), 0x417c6e3ba9a85003ull);
}

// A chunk pool over a shared buffer, released at the end.
class ShotPool {
 public:
  ShotPool(int32_t bytes, int32_t chunk) {
    mqv::vortahdr_ion_init(&ion_);
    pool_.initEmpty();
    pool_.create(bytes, chunk, ion_);
  }
  ~ShotPool() {
    pool_.deallocate();
    mqv::vortahdr_ion_uninit(ion_);
  }
  mqv::ZiziRad* get() { return &pool_; }
  bool holds(const mqv::Mat& m) const {
    return m.data >= pool_.pool_ptr && m.data < pool_.pool_ptr + pool_.pool_size;
  }

 private:
  uint32_t* ion_ = nullptr;
  mqv::ZiziRad pool_;
};

TEST(HdrFusion, PoolScratchGivesTheHeapsBytesAndGoesBack) {
  constexpr int32_t kChunk = 256 * 1024;
  Shot heap(256, 192), pooled(256, 192), mixed(256, 192);
  ASSERT_EQ(Single_BGR_HDR(heap.shot, heap.effect, nullptr, nullptr), kOk);
  ShotPool pool(64 * kChunk, kChunk);
  pooled.shot.pool = pool.get();
  ASSERT_EQ(Single_BGR_HDR(pooled.shot, pooled.effect, nullptr, nullptr), kOk);
  EXPECT_EQ(cv::norm(heap.result(), pooled.result(), cv::NORM_INF), 0.0);
  // The two padded scratch entries stay in the caller's list, in the pool; every other plane (the
  // extra exposures, the gain map's coefficients) went back.
  ASSERT_EQ(pooled.raws.size(), 4u);
  EXPECT_TRUE(pool.holds(pooled.raws[2]) && pool.holds(pooled.raws[3]));
  EXPECT_EQ(pool.get()->chunk_use, 2);
  EXPECT_GT(mqv::ez_mem_use(pool.get()), 2 * kChunk);
  // A pool of one chunk serves the first scratch entry and leaves the rest to the heap.
  ShotPool tiny(kChunk, kChunk);
  mixed.shot.pool = tiny.get();
  ASSERT_EQ(Single_BGR_HDR(mixed.shot, mixed.effect, nullptr, nullptr), kOk);
  EXPECT_EQ(cv::norm(heap.result(), mixed.result(), cv::NORM_INF), 0.0);
  EXPECT_TRUE(tiny.holds(mixed.raws[2]));
  EXPECT_FALSE(tiny.holds(mixed.raws[3]));
  EXPECT_EQ(tiny.get()->chunk_use, 1);
}

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(HdrFusion, DumpsItsStepsAtTheRunsDumpLevel) {
  const std::string folder = testing::TempDir() + "fusion_dumps_" + std::to_string(getpid());
  ASSERT_EQ(std::system(("mkdir -p " + folder).c_str()), 0);
  struct Dumped {
    const char* name;
    size_t bytes;
  };
  const Dumped files[] = {{"shot_SHDR_fusion_g_16x12.gray", 192},
                          {"shot_SHDR_fusion_g_clahe_16x12.gray", 192},
                          {"shot_SHDR_fusion_g_4_dark_boost_keep_16x12.gray", 192},
                          {"shot_SHDR_fusion_g_6_dehalo_16x12.gray", 192},
                          {"shot_SHDR_fusion_g_7_LocalLaplacianFilter_16x12.gray", 192},
                          {"shot_SHDR_fusion_g_8_toodark_protect_16x12.gray", 192},
                          {"shot_SHDR_fusion_g_9_faceback_16x12.gray", 192},
                          {"shot_bgr_i32_low_64x48.bgr16", 64 * 48 * 6},
                          {"shot_bgr_i32_high_64x48.bgr16", 64 * 48 * 6},
                          {"shot_linear_full_gray_64x48.gray16", 64 * 48 * 2},
                          {"shot_linear_full_gray_tmp_64x48.gray16", 64 * 48 * 2},
                          {"shot_linear_rgb_16x12.bgr16", 16 * 12 * 6},
                          {"lin_small_gray_lsc_out_adjustlum_64x48.gray", 16 * 12},
                          {"lin_full_gray_lsc_out_adjustlum_64x48.gray", 64 * 48}};
  for (const int level : {5, 6}) {
    Shot s(64, 48);
    s.effect.small_linear_gray = mqv::Mat(12, 16, mqv::MQV_16UC1);
    s.effect.full_linear_gray = mqv::Mat(48, 64, mqv::MQV_16UC1);
    s.shot.dump = {folder.c_str(), "shot", level};
    ASSERT_EQ(Single_BGR_HDR(s.shot, s.effect, nullptr, nullptr), kOk);
    for (const Dumped& d : files) {
      const std::vector<uint8_t> bytes = fileBytes(folder + "/" + d.name);
      EXPECT_EQ(bytes.size(), level == 6 ? d.bytes : 0u) << d.name << " at level " << level;
    }
    // No face: no face-protection preview.
    EXPECT_TRUE(fileBytes(folder + "/shot_SHDR_fusion_g_5_face_protect_16x12.gray").empty());
    if (level < 6) continue;
    // The last preview is the fused gray that the gain map reads, each byte a sample / 64.
    const std::vector<uint8_t> last = fileBytes(folder + "/shot_SHDR_fusion_g_9_faceback_16x12.gray");
    const cv::Mat fused(12, 16, CV_16SC1, s.raws[1].ptr() + 12 * 16 * 2);
    for (int i = 0; i < 192; ++i) ASSERT_EQ(last[i], fused.at<int16_t>(i / 16, i % 16) / 64) << i;
  }
  ASSERT_EQ(std::system(("rm -rf " + folder).c_str()), 0);
}

TEST(HdrFusion, LocalContrastPreviewShowsTheRestoredFaceOutline) {
  // The preview of the local contrast step is taken after the face outline goes back in: with the
  // outline sensor, the only step it changes, each sample is (blend x m + filtered x (256 - m)) >> 8,
  // m the outline's weight. So each byte (a sample / 64) lies between the byte of the preview without
  // the sensor and the byte of the blend's own preview, equals them where they agree, and somewhere
  // near the face it moves away from the unrestored one.
  const std::string folder = testing::TempDir() + "fusion_outline_" + std::to_string(getpid());
  ASSERT_EQ(std::system(("mkdir -p " + folder).c_str()), 0);
  const cv::Point centre(36, 30);
  const int radius = 9;
  auto previews = [&](bool outline) {
    Shot s(256, 192);
    s.shot.face_outline = outline;
    s.faceMask = mqv::Mat(s.H / 4, s.W / 4, mqv::MQV_8UC1);
    cv::Mat m = mqv::cvView(s.faceMask);
    m.setTo(0);
    cv::circle(m, centre, radius, cv::Scalar(255), cv::FILLED);
    s.shot.dump = {folder.c_str(), "shot", 6};
    EXPECT_EQ(Single_BGR_HDR(s.shot, s.effect, nullptr, nullptr), kOk);
    return std::make_pair(fileBytes(folder + "/shot_SHDR_fusion_g_64x48.gray"),
                          fileBytes(folder + "/shot_SHDR_fusion_g_7_LocalLaplacianFilter_64x48.gray"));
  };
  const auto [blend, plain] = previews(false);
  const std::vector<uint8_t> restored = previews(true).second;
  ASSERT_EQ(plain.size(), 64u * 48u);
  ASSERT_EQ(blend.size(), plain.size());
  ASSERT_EQ(restored.size(), plain.size());
  int changed = 0;
  for (int i = 0; i < 64 * 48; ++i) {
    const cv::Point p(i % 64, i / 64);
    if (plain[i] == blend[i]) {
      ASSERT_EQ(restored[i], plain[i]) << p;
      continue;
    }
    ASSERT_GE(restored[i] + 1, std::min(plain[i], blend[i])) << p;
    ASSERT_LE(restored[i], std::max(plain[i], blend[i])) << p;
    changed += restored[i] != plain[i];
  }
  EXPECT_GT(changed, 0);
  ASSERT_EQ(std::system(("rm -rf " + folder).c_str()), 0);
}

TEST(HdrFusion, TimesItsStepsInOrder) {
  Shot s(64, 48);
  mqv::stopWatchVerbose = true;
  testing::internal::CaptureStdout();
  ASSERT_EQ(Single_BGR_HDR(s.shot, s.effect, nullptr, nullptr), kOk);
  const std::string out = testing::internal::GetCapturedStdout();
  mqv::stopWatchVerbose = false;
  // Each timer's lines in order: its title, then the whole label up to its colour reset.
  auto expectSteps = [&out](const std::string& title, std::initializer_list<const char*> labels) {
    size_t at = 0;
    for (const char* label : labels) {
      at = out.find(title + "  step:", at);
      ASSERT_NE(at, std::string::npos) << title << " " << label;
      at = out.find(std::string("module_name:") + label + "\033[m", at);
      ASSERT_NE(at, std::string::npos) << title << " " << label;
    }
  };
  expectSteps("Single_BGR_HDR -||||",
              {"keshdrframes_down2", "calc_weight_mask", "Laplacianblending", "result clamp", "RawCLAHE",
               "dark_protect", "apply_retinex", "sky protect", "norm region keep", "dark_protect",
               "face protect", "dehalo", "clamp", "LaplacianFilter", "apply_retinex", "dark_protect",
               "LinearScale_Log_high_precision"});
  expectSteps("RawCLAHE -|", {"convertTo", "apply", "convertTo"});
  expectSteps("Laplacianblending -|||||",
              {"buildPyramid", "buildDiffPyramid and fusionDiff", "buildPortraitPyramid",
               "Maxlevel Layer Gray Fusion", "GenerateExpFpTable_pTable_face", "GenerateExpFpTable",
               "axb_adjustFusion_face"});
  expectSteps("dehalo", {"GaussianBlur", "calc delta", "FastGuidedFilter", "add delta"});
  expectSteps("LinearScale_Log_high_precision",
              {"log and get delta", "resize AB", "scale_to_final_rgb14", "EZMatRelease"});
  for (const char* inner : {"bgr_hdrframes_down2 -||||", "module_name:scale to final rgb"})
    EXPECT_NE(out.find(inner), std::string::npos) << inner;
}

TEST(HdrFusion, MasksRaiseADarkFaceAndProtectASky) {
  // A face on the fourth step, which the range compression left darker than the normal exposure.
  constexpr int fp = 4;
  auto run = [](bool face, bool sky) {
    Shot s(256, 192);
    const int h = s.H / 4, w = s.W / 4;
    if (face) {
      s.faceMask = mqv::Mat(h, w, mqv::MQV_8UC1);
      cv::Mat m = mqv::cvView(s.faceMask);
      m.setTo(0);
      cv::circle(m, {fp * w / 8 + w / 16, h * 3 / 4}, 6, cv::Scalar(255), cv::FILLED);
    }
    if (sky) {
      s.skyMask = mqv::Mat(h, w, mqv::MQV_8UC1);
      cv::Mat m = mqv::cvView(s.skyMask);
      m.setTo(0);
      m(cv::Rect(0, 0, w, h / 4)).setTo(255);
    }
    EXPECT_EQ(Single_BGR_HDR(s.shot, s.effect, nullptr, nullptr), kOk);
    return std::pair{s.patchMean(fp, 1, s.H * 3 / 4 - 8, s.H * 3 / 4 + 8), s.patchMean(3, 1, 0, s.H / 8)};
  };
  const auto plain = run(false, false);
  const auto masked = run(true, true);
  EXPECT_GT(masked.first, plain.first + 100);
  EXPECT_GT(masked.second, plain.second + 50);
}

TEST(HdrFusion, RareRoutesRunClean) {
  // Face EV and face curve, the lighter filter, the face outline sensor, the masked highlight recovery,
  // portrait face masks and the gain map's face refinement, in both chains.
  MODE_HANDLE mode = kDefaultModeSwitches;
  mode.face_mode = 1;
  mode.lite_mode = 1;
  mode.face_refine_enable = 1;
  mode.dehighlight_mask = 1;
  for (bool lowDynamic : {false, true}) {
    Shot s(256, 192);
    s.shot.mode = &mode;
    s.shot.face_outline = true;
    s.effect.por_ovp_ratio = 0.35f;
    s.effect.fusion_ev_gain = 2.0f;
    Tuning_Param& t = s.effect.tuning_param;
    t.tuning_mode = 1;
    t.enable_ev = 1;
    t.ev_fixAE = -0.5f;
    t.enable_face_curve = 1;
    t.face_curve_len = 3;
    const uint16_t xs[3] = {0, 100, 255}, ys[3] = {0, 140, 255};
    std::copy(xs, xs + 3, t.face_curve_x);
    std::copy(ys, ys + 3, t.face_curve_y);
    t.face_highlight_thres = 200;
    s.lumMap = mqv::Mat(s.H / 2, s.W / 2, mqv::MQV_16UC1);
    mqv::cvView(s.lumMap).setTo(1100);
    s.faceMask = mqv::Mat(s.H / 4, s.W / 4, mqv::MQV_8UC1);
    cv::Mat m = mqv::cvView(s.faceMask);
    m.setTo(0);
    cv::circle(m, {36, 30}, 9, cv::Scalar(255), cv::FILLED);
    const Status status = lowDynamic ? Single_BGR_HDR_LOW_DYNAMIC(s.shot, s.effect)
                                     : Single_BGR_HDR(s.shot, s.effect, nullptr, nullptr);
    EXPECT_EQ(status, kOk) << lowDynamic;
    EXPECT_LT(s.patchMean(0, 1), s.patchMean(kPatches - 1, 1)) << lowDynamic;
    // A span of 3 EV leaves the shading to the grays in the full chain; the short chain bakes it in.
    EXPECT_EQ(cv::countNonZero(mqv::cvView(s.lumMap) != (lowDynamic ? 1024 : 1100)), 0) << lowDynamic;
  }
}

TEST(HdrFusion, CancelAtEitherPointReturnsItsStatus) {
  struct Calls {
    int n = 0, cancelAt = 0;
  };
  auto callback = [](long, long, void* user) -> long {
    auto* c = static_cast<Calls*>(user);
    return ++c->n == c->cancelAt ? long{kCancelled} : 0L;
  };
  for (int point : {1, 2}) {
    Shot s(128, 96);
    const cv::Mat before = s.result().clone();
    Calls calls{0, point};
    EXPECT_EQ(Single_BGR_HDR(s.shot, s.effect, callback, &calls), kCancelled) << point;
    EXPECT_EQ(calls.n, point);
    // Past the lens shading nothing has touched the image.
    EXPECT_EQ(cv::norm(before, s.result(), cv::NORM_INF), 0.0) << point;
  }
}

TEST(HdrFusion, OddSizeWithoutMapAndTheLowDynamicChain) {
  Shot s(202, 154);
  s.effect.small_linear_gray = mqv::Mat(38, 50, mqv::MQV_16UC1);
  s.effect.full_linear_gray = mqv::Mat(154, 202, mqv::MQV_16UC1);
  s.effect.fusion_ev_gain = 8.0f;
  EXPECT_EQ(Single_BGR_HDR(s.shot, s.effect, nullptr, nullptr), kOk);
  EXPECT_EQ(s.effect.fusion_ev_gain, 8.0f);  // the cut to 4 lives in the ratio, not the record
  Shot l(202, 154);
  EXPECT_EQ(Single_BGR_HDR_LOW_DYNAMIC(l.shot, l.effect), kOk);
  for (int i = 1; i < kPatches; ++i) EXPECT_GT(l.patchMean(i, 1), l.patchMean(i - 1, 1)) << i;
}

TEST(HdrFusion, RejectsTooFewScratchImagesAndPassesOnAGpuFailure) {
  // Refusals and the GPU failure are logged at the default level.
  ASSERT_EQ(mqv::default_loglevel.load(), 0);
  Shot s(64, 48);
  s.raws.resize(1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Single_BGR_HDR(s.shot, s.effect, nullptr, nullptr), kInvalidArgument);
  std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("E/QB: Assert occurs: bufferNum >= 2, at Single_BGR_HDR:"), std::string::npos) << text;
  Shot l(64, 48);
  l.raws[1] = mqv::Mat(48, 60, mqv::MQV_16SC1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Single_BGR_HDR_LOW_DYNAMIC(l.shot, l.effect), kInvalidArgument);
  text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("Assert occurs: buffer_raws[i].rows == height && buffer_raws[i].cols == width, at "
                      "Single_BGR_HDR_LOW_DYNAMIC:"),
            std::string::npos)
      << text;
  s.raws.emplace_back(48, 64, mqv::MQV_16SC1);
  s.shot.use_ocl = 1;  // without a GPU twin the CPU form runs
  EXPECT_EQ(Single_BGR_HDR(s.shot, s.effect, nullptr, nullptr), kOk);
  s.shot.gpu_scaling = [](void*, const cv::Mat&, const cv::Mat&, const cv::Mat&, cv::Mat&, const cv::Mat&,
                          const FinalScalingFds&, int, int, float) -> Status { return kBadState; };
  uint32_t heap = mqv::kIonHeap;  // the twin's coefficient planes come from the shared buffers
  s.shot.ion_handle = &heap;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Single_BGR_HDR(s.shot, s.effect, nullptr, nullptr), kBadState);
  text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("E/QB: scale_to_final_rgb14_ocl return error code="), std::string::npos) << text;
  s.shot.use_ocl = 2;
  EXPECT_EQ(Single_BGR_HDR(s.shot, s.effect, nullptr, nullptr), kOk);
}

TEST(FastFusion, RunsTheFullChainOnTheReference) {
  const int W = 128, H = 96;
  mqv::Mat bgr(H, W, mqv::MQV_16UC3), fullGray(H, W, mqv::MQV_16UC1), noMap;
  cv::Mat b = mqv::cvView(bgr);
  for (int x = 0; x < W; ++x) b.col(x).setTo(cv::Scalar::all(200 + 120 * x));
  std::vector<mqv::Mat> raws = {mqv::Mat(H, W, mqv::MQV_16SC1), mqv::Mat(H, W, mqv::MQV_16SC1)};
  effect_param effect{};
  effect.fEVBase = 1.0f;
  effect.sky_protect_level = 220;
  effect.por_ovp_ratio = 0.5f;
  EXPECT_EQ(Single_BGR_hdrplus(FastFrame{-2.0f, 100}, raws, bgr, fullGray, effect, nullptr, noMap, {}), kOk);
  EXPECT_EQ(effect.sky_protect_level, -1);
  EXPECT_EQ(effect.por_ovp_ratio, 0.0f);
  for (int x = 8; x < W; x += 8) EXPECT_GE(b.at<cv::Vec3w>(48, x)[1], b.at<cv::Vec3w>(48, x - 8)[1]) << x;
  EXPECT_GT(b.at<cv::Vec3w>(48, W - 4)[1], b.at<cv::Vec3w>(48, 4)[1] + 2000);
}

TEST(FastFusion, PoolScratchGivesTheHeapsBytes) {
  const int W = 128, H = 96;
  ShotPool pool(64 * 256 * 1024, 256 * 1024);
  auto run = [&](mqv::ZiziRad* p) {
    mqv::Mat bgr(H, W, mqv::MQV_16UC3), fullGray(H, W, mqv::MQV_16UC1), noMap;
    cv::Mat b = mqv::cvView(bgr);
    for (int x = 0; x < W; ++x) b.col(x).setTo(cv::Scalar::all(200 + 120 * x));
    std::vector<mqv::Mat> raws = {mqv::Mat(H, W, mqv::MQV_16SC1), mqv::Mat(H, W, mqv::MQV_16SC1)};
    effect_param effect{};
    effect.fEVBase = 1.0f;
    EXPECT_EQ(Single_BGR_hdrplus(FastFrame{-2.0f, 100}, raws, bgr, fullGray, effect, p, noMap, {}), kOk);
    return b.clone();
  };
  const cv::Mat heap = run(nullptr);
  EXPECT_EQ(cv::norm(heap, run(pool.get()), cv::NORM_INF), 0.0);
  // The preview and the low halves went back; the chain's two padded entries are the caller's.
  EXPECT_EQ(pool.get()->chunk_use, 2);
}

TEST(FastFusion, OffsetFollowsDarkShareAndLux) {
  EXPECT_EQ(fastPathBitOffset(0.81f, 1000, 1.0f), 0.1f);
  EXPECT_EQ(fastPathBitOffset(0.8f, 301, 1.0f), 0.8f);
  EXPECT_EQ(fastPathBitOffset(0.8f, 300, 1.0f), 1.0f);
}

// The share of pixels at or below each level, against a count of a random picture's pixels; a
// picture that is not 8-bit gives no shares.
TEST(FastFusion, CumulativeHistogramCountsThePixelsAtOrBelowEachLevel) {
  cv::Mat gray(37, 53, CV_8UC1);
  cv::RNG rng(5);
  rng.fill(gray, cv::RNG::UNIFORM, 0, 256);
  gray(cv::Rect(0, 0, 53, 9)).setTo(4);
  float hist[256];
  getImhist(mqv::mqvView(gray), hist);
  for (int k = 0; k < 256; ++k)
    ASSERT_EQ(hist[k], static_cast<float>(cv::countNonZero(gray <= k)) / static_cast<float>(gray.total()))
        << k;
  EXPECT_EQ(hist[255], 1.0f);
  const cv::Mat wide(4, 4, CV_16UC1, cv::Scalar(3));
  getImhist(mqv::mqvView(wide), hist);
  EXPECT_TRUE(std::all_of(hist, hist + 256, [](float v) { return v == 0.0f; }));
}

TEST(HdrFusion, WorkingEvFollowsThePortraitOverExposure) {
  struct Case {
    float ratio;
    int deltaMode;
    float evRange;
    int faceEv;  // tuning_mode and enable_ev
    float fixAE;
    float want;
  };
  const Case cases[] = {
      {0.3f, 1, 4.0f, 0, 0, 4.0f},      {0.35f, 1, 4.0f, 0, 0, 3.9f}, {0.4f, 1, 4.0f, 0, 0, 3.8f},
      {0.9f, 1, 4.0f, 0, 0, 3.8f},      {0.4f, 0, 4.0f, 0, 0, 4.0f},  // EV-delta mode 0: no delta
      {0.4f, 1, 0.1f, 0, 0, 0.0f},                                    // the delta never passes the range
      {0.4f, 1, 4.0f, 1, 0.5f, 4.5f},                                 // face EV: the fixed offset alone
      {0.4f, 1, 4.0f, 1, -10.0f, 1.0f},                               // ... never below the base
  };
  for (const Case& c : cases) {
    effect_param effect{};
    effect.por_ovp_ratio = c.ratio;
    effect.tuning_param.tuning_mode = c.faceEv;
    effect.tuning_param.enable_ev = static_cast<uint8_t>(c.faceEv);
    effect.tuning_param.ev_fixAE = c.fixAE;
    MODE_HANDLE mode = kDefaultModeSwitches;
    mode.ev_delta_mode = c.deltaMode;
    EXPECT_NEAR(fusionWorkingEv(c.evRange, 1.0f, effect, mode), c.want, 1e-6f) << (&c - cases);
  }
}

TEST(HdrFusion, ExtraPlanesAndTheDarkBoost) {
  struct Case {
    float ratio, boost;
    std::vector<float> want;
    float evGain;
  };
  const Case cases[] = {
      {0.01f, 0, {1.0f}, 0},  // exactly 0.01: one plane
      {0.02f, 0, {0.5f, 0.707f, 1.0f}, 0},
      {0.02f, 8.0f, {0.5f, 0.707f, 1.0f, 4.0f}, 1.0f},  // a boost of 8 is 1 EV and the ratio 4
      {0.0f, 2.0f, {1.0f, 2.0f}, 0},
  };
  for (const Case& c : cases) {
    effect_param effect{};
    effect.por_ovp_ratio = c.ratio;
    effect.fusion_ev_gain = c.boost;
    float ev = 3.0f;
    EXPECT_EQ(fusionExtraRatios(effect, ev), c.want) << (&c - cases);
    EXPECT_FLOAT_EQ(ev, 3.0f + c.evGain) << (&c - cases);
    EXPECT_EQ(effect.fusion_ev_gain, c.boost) << (&c - cases);  // the record is only read
  }
}

TEST(HdrFusion, GammaAndLogTablesAtTheirWorkedPoints) {
  std::vector<uint16_t> gamma(16384), degamma(16384);
  buildFusionGammaTables(gamma.data(), degamma.data());
  // Index: gamma, degamma. 51 and 52 sit on either side of the gamma curve's knee, 663 and 664 of
  // the degamma curve's.
  const int points[][3] = {{0, 0, 0},       {1, 9, 0},       {51, 504, 5},        {52, 515, 5},
                           {663, 3384, 65}, {664, 3387, 65}, {8192, 11886, 3739}, {16383, 16383, 16383}};
  for (const auto& p : points) {
    EXPECT_EQ(gamma[p[0]], p[1]) << p[0];
    EXPECT_EQ(degamma[p[0]], p[2]) << p[0];
  }
  const std::vector<uint16_t> log = fusionLogTable(256.0f);  // 3 EV above the base
  const int logPoints[][2] = {{0, 0}, {1, 46}, {255, 8163}, {4096, 33461}, {65535, 65535}};
  for (const auto& p : logPoints) EXPECT_EQ(log[p[0]], p[1]) << p[0];
  EXPECT_TRUE(std::is_sorted(log.begin(), log.end()));
}

// The merged image's lens shading runs only while the span above the base is below log2 3.
TEST(HdrFusion, LensShadingStopsAtASpanOfLog2Three) {
  for (const float span : {1.58f, 1.5849625f}) {
    Shot s(64, 48);
    s.lumMap = mqv::Mat(24, 32, mqv::MQV_16UC1);
    mqv::cvView(s.lumMap).setTo(2048);  // twice the gain everywhere
    const cv::Mat before = mqv::cvView(s.low).clone();
    s.shot.ev_base = 0.0f;  // the span exactly
    s.shot.ev_range = span;
    ASSERT_EQ(Single_BGR_HDR(s.shot, s.effect, nullptr, nullptr), kOk);
    EXPECT_EQ(cv::norm(before, mqv::cvView(s.low), cv::NORM_INF) == 0, span >= 1.5849625f) << span;
  }
}

}  // namespace
}  // namespace vorta
