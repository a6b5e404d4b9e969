#include "stages/fusion/hdr_fusion.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

#include "image/mqv/cv_view.h"
#include "image/mqv/parallel.h"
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
    s.shot.camera_mode = 8201;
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
    return ++c->n == c->cancelAt ? kCancelled : 0;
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
  EXPECT_EQ(s.effect.fusion_ev_gain, 4.0f);
  Shot l(202, 154);
  EXPECT_EQ(Single_BGR_HDR_LOW_DYNAMIC(l.shot, l.effect), kOk);
  for (int i = 1; i < kPatches; ++i) EXPECT_GT(l.patchMean(i, 1), l.patchMean(i - 1, 1)) << i;
}

TEST(HdrFusion, RejectsTooFewScratchImagesAndPassesOnAGpuFailure) {
  Shot s(64, 48);
  s.raws.resize(1);
  EXPECT_EQ(Single_BGR_HDR(s.shot, s.effect, nullptr, nullptr), kInvalidArgument);
  s.raws.emplace_back(48, 64, mqv::MQV_16SC1);
  s.shot.use_ocl = 1;  // without a GPU twin the CPU form runs
  EXPECT_EQ(Single_BGR_HDR(s.shot, s.effect, nullptr, nullptr), kOk);
  s.shot.gpu_scaling = [](void*, const cv::Mat&, const cv::Mat&, const cv::Mat&, cv::Mat&, const cv::Mat&,
                          int, int, float) -> Status { return kBadState; };
  EXPECT_EQ(Single_BGR_HDR(s.shot, s.effect, nullptr, nullptr), kBadState);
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
  EXPECT_EQ(Single_BGR_hdrplus(FastFrame{-2.0f, 100, 0}, raws, bgr, fullGray, effect, nullptr, noMap), kOk);
  EXPECT_EQ(effect.sky_protect_level, -1);
  EXPECT_EQ(effect.por_ovp_ratio, 0.0f);
  for (int x = 8; x < W; x += 8) EXPECT_GE(b.at<cv::Vec3w>(48, x)[1], b.at<cv::Vec3w>(48, x - 8)[1]) << x;
  EXPECT_GT(b.at<cv::Vec3w>(48, W - 4)[1], b.at<cv::Vec3w>(48, 4)[1] + 2000);
}

TEST(FastFusion, OffsetFollowsDarkShareAndLux) {
  EXPECT_EQ(fastPathBitOffset(0.81f, 1000, 1.0f), 0.1f);
  EXPECT_EQ(fastPathBitOffset(0.8f, 301, 1.0f), 0.8f);
  EXPECT_EQ(fastPathBitOffset(0.8f, 300, 1.0f), 1.0f);
}

}  // namespace
}  // namespace vorta
