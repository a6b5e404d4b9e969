#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "image/mqv/ion_buffer.h"
#include "image/mqv/log.h"
#include "runtime/platform/rpcmem.h"
#include "stages/fusion/bilateral_solver.h"
#include "stages/fusion/gain_map.h"
#include "stages/fusion/guided_filter.h"
#include "stages/fusion/linear_gray_output.h"
#include "stages/fusion/rgb_lens_shading.h"
#include "stages/fusion/wide_bgr.h"

namespace vorta {
namespace {

// A merged image whose every channel holds `value`.
void wideImage(cv::Size size, uint32_t value, cv::Mat& high, cv::Mat& low) {
  high.create(size, CV_16UC3);
  low.create(size, CV_16UC3);
  high.setTo(cv::Scalar::all(value >> 16));
  low.setTo(cv::Scalar::all(value & 0xFFFF));
}

uint32_t wideAt(const cv::Mat& high, const cv::Mat& low, int y, int x, int c = 0) {
  return fusion::wideSample(high.ptr<uint16_t>(y), low.ptr<uint16_t>(y), 3 * x + c);
}

TEST(RgbLensShading, AppliesTheMapOnceAndResetsIt) {
  struct Case {
    int bits, firstGain, gain;
    uint32_t value, expected;
  };
  const Case cases[] = {
      {16, 1024, 1024, 40000, 40000},
      {20, 4096, 4100, 1000, 4000},               // pre 3 drops the gain's low bits: 4100 >> 3 = 512
      {16, 4096, 4100, 1000, 4003},               // pre 0 keeps them
      {20, 1024, 8192, 1000000, (1u << 20) - 1},  // a gain beyond the first sample holds at the top
  };
  for (const auto& c : cases) {
    cv::Mat high, low;
    wideImage(cv::Size(7, 5), c.value, high, low);
    cv::Mat map(2, 3, CV_16UC1, cv::Scalar(c.gain));
    map.at<uint16_t>(0, 0) = static_cast<uint16_t>(c.firstGain);
    apply_rgb_lsc(high, low, map, c.bits);
    EXPECT_EQ(wideAt(high, low, 4, 6, 2), c.expected)
        << c.bits << " " << c.gain;  // odd sides read the last map cell
    EXPECT_EQ(cv::countNonZero(map != 1024), 0);
  }
  cv::Mat high, low, empty;
  wideImage(cv::Size(4, 4), 777, high, low);
  apply_rgb_lsc(high, low, empty, 16);
  EXPECT_EQ(wideAt(high, low, 3, 3), 777u);
}

TEST(LinearGrayOutput, CopiesResizesAndAppliesTheMap) {
  cv::Mat full(6, 9, CV_16UC1);
  cv::randu(full, 0, 60000);
  cv::Mat smallOut(3, 4, CV_16UC1), fullOut(6, 9, CV_16UC1), noMap;
  outputLinearGray(smallOut, fullOut, full, noMap, 9, 6, 16);
  EXPECT_EQ(cv::countNonZero(fullOut != full), 0);
  cv::Mat expected;
  cv::resize(full, expected, smallOut.size(), 0, 0, cv::INTER_LINEAR);
  EXPECT_EQ(cv::countNonZero(smallOut != expected), 0);

  cv::Mat map(3, 4, CV_16UC1, cv::Scalar(1024));
  map.at<uint16_t>(2, 3) = 4096;  // serves the last (odd) row and columns 6..8
  cv::Mat unrequested;
  outputLinearGray(unrequested, fullOut, full, map, 9, 6, 16);
  EXPECT_EQ(fullOut.at<uint16_t>(0, 0), full.at<uint16_t>(0, 0));
  EXPECT_EQ(fullOut.at<uint16_t>(5, 8), std::min(full.at<uint16_t>(5, 8) * 4, 65535));
}

// The frame's own colour matrix is handed over and not read: a zero matrix still gives white.
TEST(LinearGrayOutput, WhiteFourteenBitFrameGivesTenBitWhite) {
  cv::Mat bgr(4, 4, CV_16UC3, cv::Scalar::all(16383)), buf(4, 4, CV_16UC1), fullOut(4, 4, CV_16UC1), none;
  cv::Mat smallOut;
  const float zero_matrix[9] = {};
  get_linear_gray_for_output(bgr, 14, 10, none, smallOut, fullOut, zero_matrix, buf);
  EXPECT_EQ(fullOut.at<uint16_t>(2, 2), 1023);
}

TEST(GainMap, TablesAndFastLog) {
  const LogExpTables t(16);
  EXPECT_EQ(t.log[0], 0);
  EXPECT_EQ(t.log[65535], 65535);
  EXPECT_EQ(t.exp[0], 0);
  EXPECT_NEAR(t.exp[t.log[30000]], 30000, 8);
  // k = 65535 / 16 = 4095.9375: log[1023] = rint(10 k) = rint(40959.375), log[16383] = rint(14 k) =
  // rint(57343.125), and exp[57343] = rint(2^(57343 / k) - 1) = rint(16382.65).
  EXPECT_EQ(t.log[1023], 40959);
  EXPECT_EQ(t.log[16383], 57343);
  EXPECT_EQ(t.exp[57343], 16383);
  EXPECT_EQ(t.exp[65535], 65535);
  for (float x : {1.0f, 2.5f, 100.0f, 65536.0f}) EXPECT_NEAR(fastlog2(x), std::log2(x), 2e-4f) << x;
  // The approximation itself, worked from its formula: 7 has the bits 0x40E00000, so y = 129.75 and
  // mx = 0.875; 101 has y = 133.578125, mx = 0.7890625. Both lie over 4e-5 from log2.
  EXPECT_NEAR(fastlog2(7.0f), 2.8072227f, 2e-5f);
  EXPECT_NEAR(fastlog2(101.0f), 6.6581657f, 2e-5f);
}

// The face branch's 8-bit inputs at worked points. fastlog2(v + 1) is 16 x (k - 2.3e-6) for v + 1 = 2^k,
// and 25.359, 44.916, 106.531 for v = 2, 6, 100 (16 times 1.5849518, 2.8072227, 6.6581657), so that
// rounding half away from zero gives 25, 45 and 107 where truncation would give 15 for v = 1.
TEST(GainMap, FaceBranchInputsAtWorkedPoints) {
  struct Case {
    float delta;
    int bgr[3], mb;
    int d8, g3[3];
    float c;
  };
  const Case cases[] = {
      {1000.7f, {0, 1, 2}, 0, 3, {0, 16, 25}, 0.999f},          // 1000 >> 8
      {255.9f, {6, 15, 100}, 4, 0, {45, 64, 107}, 0.999f},      // truncated first: 255 >> 8
      {256.0f, {255, 65535, 3}, 5, 1, {128, 255, 32}, 0.001f},  // 16 x 16 saturates
      {-1.0f, {0, 0, 0}, 128, 0, {0, 0, 0}, 0.001f},            // -1 >> 8 = -1, saturated to 0
      {-300.5f, {0, 0, 0}, 250, 0, {0, 0, 0}, 0.001f},
      {70000.0f, {0, 0, 0}, 251, 255, {0, 0, 0}, 0.999f},  // 273 saturates, it does not wrap
      {511.99f, {0, 0, 0}, 255, 1, {0, 0, 0}, 0.999f},
  };
  const int n = sizeof cases / sizeof cases[0];
  cv::Mat delta(1, n, CV_32FC1), bgr(1, n, CV_16UC3), mb(1, n, CV_8UC1);
  for (int i = 0; i < n; ++i) {
    delta.at<float>(0, i) = cases[i].delta;
    for (int c = 0; c < 3; ++c) bgr.at<cv::Vec3w>(0, i)[c] = static_cast<uint16_t>(cases[i].bgr[c]);
    mb.at<uint8_t>(0, i) = static_cast<uint8_t>(cases[i].mb);
  }
  cv::Mat D8(1, n, CV_8UC1), G3(1, n, CV_8UC3), C(1, n, CV_32FC1);
  prepareFaceInputs(delta, bgr, mb, D8, G3, C);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(D8.at<uint8_t>(0, i), cases[i].d8);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(G3.at<cv::Vec3b>(0, i)[c], cases[i].g3[c]) << c;
    EXPECT_EQ(C.at<float>(0, i), cases[i].c);
  }
}

TEST(GainMap, FaceBranchMergeAtItsWorkedPoints) {
  struct Case {
    int s, m, d, g, want;  // half delta, blurred mask, smoothed delta, refined mask
  };
  const Case cases[] = {
      {1000, 200, 10, 0, 1331},    // upper band: (55 x 2560 + 200 x 1000 + 128) >> 8
      {1000, 200, 10, 64, 1166},   // half of it outside the refined mask's half
      {1000, 200, 10, 128, 1000},  // inside the refined mask the delta stays
      {1000, 0, 10, 0, 1000},      // outside the blurred mask the delta stays
      {1000, 50, 10, 0, 1301},     // lower band: (205 x 1000 + 50 x 2560 + 128) >> 8
      {-1000, 50, 0, 0, -801},     // arithmetic shifts round down
      {-1000, 129, 3, 100, -809},
  };
  const int n = sizeof cases / sizeof cases[0];
  cv::Mat delta(1, n, CV_32FC1), blurred(1, n, CV_8UC1), refined(1, n, CV_8UC1), smoothed(1, n, CV_8UC1);
  for (int i = 0; i < n; ++i) {
    delta.at<float>(0, i) = static_cast<float>(cases[i].s);
    blurred.at<uint8_t>(0, i) = static_cast<uint8_t>(cases[i].m);
    smoothed.at<uint8_t>(0, i) = static_cast<uint8_t>(cases[i].d);
    refined.at<uint8_t>(0, i) = static_cast<uint8_t>(cases[i].g);
  }
  mergeFaceDelta(delta, blurred, refined, smoothed);
  for (int i = 0; i < n; ++i) EXPECT_EQ(delta.at<float>(0, i), static_cast<float>(cases[i].want)) << i;
}

// The face branch whole, on a 64 x 64 working size: its reference takes OpenCV's resizes and box filter,
// the 8-bit gray of the log guide by OpenCV's fixed-point weights written out, the mask refined over that
// gray, and the solver, median and domain transform in that order, each one of the stage's own parts.
TEST(GainMap, FaceBranchRefinesTheMaskAndSmoothsInItsOrder) {
  const int size = 64;
  cv::Mat rgb(size, size, CV_16UC3), faceMask(size, size, CV_8UC1, cv::Scalar(0));
  cv::Mat delta(size / 2, size / 2, CV_32FC1);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const int edge = x + y / 2 > 40 ? 3000 : 0;
      rgb.at<cv::Vec3w>(y, x) = cv::Vec3w(static_cast<uint16_t>(200 + 37 * x + edge),
                                          static_cast<uint16_t>(900 + 23 * y + (x * y) % 97),
                                          static_cast<uint16_t>(50 + ((x * 13 + y * 7) % 61) * 40 + edge));
    }
  cv::circle(faceMask, {30, 34}, 17, cv::Scalar(255), cv::FILLED);
  for (int y = 0; y < delta.rows; ++y)
    for (int x = 0; x < delta.cols; ++x)
      delta.at<float>(y, x) =
          static_cast<float>(256 * (40 + (x * 29 + y * 53) % 170) + (x * y) % 256) + 0.75f;

  const cv::Size half(size / 2, size / 2);
  cv::Mat M, Mb, Bh;
  cv::resize(faceMask, M, half, 0, 0, cv::INTER_LINEAR);
  cv::boxFilter(M, Mb, -1, cv::Size(33, 33), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  cv::resize(rgb, Bh, half, 0, 0, cv::INTER_LINEAR);
  cv::Mat D8(half, CV_8UC1), G3(half, CV_8UC3), C(half, CV_32FC1), gray8(half, CV_8UC1);
  prepareFaceInputs(delta, Bh, Mb, D8, G3, C);
  for (int y = 0; y < half.height; ++y)
    for (int x = 0; x < half.width; ++x) {
      const cv::Vec3b g = G3.at<cv::Vec3b>(y, x);
      gray8.at<uint8_t>(y, x) = static_cast<uint8_t>((1868 * g[0] + 9617 * g[1] + 4899 * g[2] + 8192) >> 14);
    }
  cv::Mat refined = M.clone();
  FastGuidedFilter(gray8, M, refined, 4, 2.0, CV_8U, 2);
  const auto smooth = [&](bool medianFirst) {
    cv::Mat d = D8.clone();
    BilateralSolver(nullptr, G3.ptr<uint8_t>(), d.ptr<uint8_t>(), C.ptr<float>(), half.width, half.height,
                    nullptr);
    if (!medianFirst) DT_Filter(nullptr, d.ptr<uint8_t>(), half.width, half.height, 1, nullptr, 60.0f, 5.0f);
    cv::medianBlur(d, d, 3);
    if (medianFirst) DT_Filter(nullptr, d.ptr<uint8_t>(), half.width, half.height, 1, nullptr, 60.0f, 5.0f);
    return d;
  };
  cv::Mat want = delta.clone();
  mergeFaceDelta(want, Mb, refined, smooth(true));

  cv::Mat got = delta.clone();
  refineAroundFace(got, rgb, faceMask, size, size);
  EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);

  // The fixture tells the faults apart: the other order of the smoothing, the unrefined mask, and the
  // gray of the channels taken the other way round each move the result.
  cv::Mat swapped = delta.clone(), unrefined = delta.clone(), rgbGray = delta.clone(), grayRgb;
  mergeFaceDelta(swapped, Mb, refined, smooth(false));
  mergeFaceDelta(unrefined, Mb, M, smooth(true));
  cv::cvtColor(G3, grayRgb, cv::COLOR_RGB2GRAY);
  cv::Mat refinedRgb = M.clone();
  FastGuidedFilter(grayRgb, M, refinedRgb, 4, 2.0, CV_8U, 2);
  mergeFaceDelta(rgbGray, Mb, refinedRgb, smooth(true));
  EXPECT_GT(cv::norm(swapped, want, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(unrefined, want, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(rgbGray, want, cv::NORM_INF), 0.0);
}

TEST(GainMap, FinalScalingOfZeroGrayAndClamps) {
  cv::Mat gray(2, 2, CV_16UC1, cv::Scalar(0)), A(2, 2, CV_32FC1, cv::Scalar(0)), B = A.clone();
  cv::Mat high, low;
  wideImage(cv::Size(2, 2), 40000, high, low);
  scale_to_final_rgb14(gray, A, B, high, low, 16, 16, 16.0f);
  EXPECT_EQ(high.at<uint16_t>(0, 0), (40000 * 128 + 256) >> 9);  // unity gain where the gray is 0
  wideImage(cv::Size(2, 2), 65535, high, low);
  gray.setTo(100);
  B.setTo(20000.0f);  // a large lift clamps at 14 bits
  scale_to_final_rgb14(gray, A, B, high, low, 16, 16, 16.0f);
  EXPECT_EQ(high.at<uint16_t>(1, 1), 16383);
  // A 20-bit highlight times a gain of 16 passes 2^31: it stays white instead of wrapping to black.
  wideImage(cv::Size(2, 2), (1u << 20) - 1, high, low);
  scale_to_final_rgb14(gray, A, B, high, low, 20, 16, 16.0f);
  EXPECT_EQ(high.at<uint16_t>(1, 1), 16383);
}

// The scaling against its rule written plainly, one pixel at a time in 64-bit integers with the
// integer quotient: wide rows of several gain chunks, 16- and 20-bit samples, grays of 0, caps that
// bind often, never, and one of 0 (every gain capped to 0).
TEST(GainMap, FinalScalingMatchesThePlainRule) {
  struct Case {
    int bgrBits, lutBits;
    float cap;
  };
  const Case cases[] = {{16, 14, 16.0f}, {20, 16, 16.0f}, {16, 16, 0.7f}, {20, 14, 2.0f}, {16, 14, 0.0f}};
  cv::RNG rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bgrBits << " " << c.lutBits << " " << c.cap);
    const cv::Size size(611, 9);
    cv::Mat A(size, CV_32FC1), B(size, CV_32FC1), gray(size, CV_16UC1), high(size, CV_16UC3), low;
    rng.fill(A, cv::RNG::UNIFORM, -1.5, 1.5);
    rng.fill(B, cv::RNG::UNIFORM, -4000.0, 4000.0);
    rng.fill(gray, cv::RNG::UNIFORM, 0, 1 << c.lutBits);
    for (int x = 0; x < size.width; x += 7) gray.at<uint16_t>(x % size.height, x) = 0;
    rng.fill(high, cv::RNG::UNIFORM, 0, 1 << (c.bgrBits - 16));
    low.create(size, CV_16UC3);
    rng.fill(low, cv::RNG::UNIFORM, 0, 65536);
    const LogExpTables tables(c.lutBits);
    const int32_t maxv = (1 << c.lutBits) - 1;
    const int64_t capQ7 = static_cast<int64_t>(c.cap * 128.0f);
    cv::Mat expected = high.clone();
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x) {
        const int I = gray.at<uint16_t>(y, x);
        const float delta = B.at<float>(y, x) + A.at<float>(y, x) * fastlog2(static_cast<float>(I) + 1.0f);
        const int32_t L = std::clamp(static_cast<int32_t>(std::clamp(delta, -2e9f, 2e9f)), -maxv, maxv);
        const int32_t q = std::min<int32_t>(maxv, I);
        int64_t gain = 128;
        if (q >= 1)
          gain = std::min((int64_t{tables.exp[std::clamp(L + tables.log[q], 0, maxv)]} << 7) / q, capQ7);
        for (int ch = 0; ch < 3; ++ch) {
          const int64_t v = (int64_t{wideAt(high, low, y, x, ch)} * gain + (int64_t{1} << (c.bgrBits - 8))) >>
                            (c.bgrBits - 7);
          expected.ptr<uint16_t>(y)[3 * x + ch] = static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 16383));
        }
      }
    scale_to_final_rgb14(gray, A, B, high, low, c.bgrBits, c.lutBits, c.cap);
    EXPECT_EQ(cv::norm(expected, high, cv::NORM_INF), 0.0);
    if (c.cap > 0) {
      EXPECT_GT(cv::countNonZero(high.reshape(1) != 16383), static_cast<int>(high.total()));
    }
  }
}

// The banded form against enlarging the coefficients whole first: the same bytes, over heights of
// one band, of several with a short last one, and of a multiple of two or of eight; a height that is no
// power-of-two multiple is left to the whole form.
TEST(GainMap, BandedFinalScalingGivesTheWholePlanesBytes) {
  struct Case {
    cv::Size half;
    int factor;
  };
  const Case cases[] = {{{9, 5}, 8}, {{31, 29}, 8}, {{16, 17}, 2}, {{7, 40}, 4}};
  cv::RNG rng(29);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.half << " x" << c.factor);
    const cv::Size full(c.half.width * c.factor + 3, c.half.height * c.factor);
    cv::Mat a(c.half, CV_32FC1), b(c.half, CV_32FC1), gray(full, CV_16UC1);
    rng.fill(a, cv::RNG::UNIFORM, -1.5, 1.5);
    rng.fill(b, cv::RNG::UNIFORM, -3000.0, 3000.0);
    rng.fill(gray, cv::RNG::UNIFORM, 0, 16384);
    cv::Mat A, B, whole, low, banded;
    cv::resize(a, A, full, 0, 0, cv::INTER_LINEAR);
    cv::resize(b, B, full, 0, 0, cv::INTER_LINEAR);
    wideImage(full, 0, whole, low);
    rng.fill(low, cv::RNG::UNIFORM, 0, 65536);  // 16-bit samples: few of them clamp
    banded = whole.clone();
    scale_to_final_rgb14(gray, A, B, whole, low, 16, 14, 16.0f);
    ASSERT_TRUE(scale_to_final_rgb14_banded(gray, a, b, banded, low, 16, 14, 16.0f));
    EXPECT_EQ(cv::norm(whole, banded, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::countNonZero(whole.reshape(1) != 16383), whole.total() * 2);
  }
  cv::Mat a(5, 4, CV_32FC1, cv::Scalar(0)), gray(15, 12, CV_16UC1, cv::Scalar(100)), high, low;
  wideImage(gray.size(), 9000, high, low);
  const cv::Mat before = high.clone();
  EXPECT_FALSE(scale_to_final_rgb14_banded(gray, a, a, high, low, 16, 14, 16.0f));
  EXPECT_EQ(cv::norm(before, high, cv::NORM_INF), 0.0);
}

TEST(GainMap, TargetTwiceTheGrayDoublesTheImage) {
  std::vector<uint16_t> degamma(16384);
  for (int i = 0; i < 16384; ++i) degamma[i] = static_cast<uint16_t>(i);
  const cv::Size work(16, 12), full(64, 48);
  cv::Mat graySmall(work, CV_16UC1, cv::Scalar(8000)), fused(work, CV_16SC1, cv::Scalar(4000));
  cv::Mat fullGray(full, CV_16UC1, cv::Scalar(8000)), rgbSmall(work, CV_16UC3, cv::Scalar::all(0));
  cv::Mat noMask, noMap;
  for (auto [ev, expected] : {std::pair{4.0f, 4000}, std::pair{0.0f, 2000}}) {  // a cap of 1 keeps unity gain
    cv::Mat high, low;
    wideImage(full, 8000, high, low);
    GainMapParams p;
    p.degamma_table = degamma.data();
    p.ev = ev;
    p.lum_map = &noMap;
    EXPECT_EQ(LinearScale_Log_high_precision(rgbSmall, graySmall, fused, fullGray, high, low, noMask, p),
              kOk);
    EXPECT_NEAR(high.at<uint16_t>(20, 30), expected, expected / 100) << ev;
  }
}

TEST(GainMap, PreviewAppliesTheCoefficientsAtHalfSize) {
  const double k = 65535.0 / 16;  // one stop in log units
  cv::Mat gray(12, 16, CV_16UC1);
  for (int y = 0; y < gray.rows; ++y)
    for (int x = 0; x < gray.cols; ++x) gray.at<uint16_t>(y, x) = static_cast<uint16_t>(1000 + 100 * (y + x));
  struct Case {
    float a, b;
    double factor;
  };
  // b alone lifts or lowers by whole stops; a delta past the table's end takes every level to the top.
  for (const Case c :
       {Case{0, static_cast<float>(k), 2.0}, Case{0, static_cast<float>(-k), 0.5}, Case{0, 1e9f, 0.0}}) {
    cv::Mat a(6, 8, CV_32FC1, cv::Scalar(c.a)), b(6, 8, CV_32FC1, cv::Scalar(c.b));
    cv::Mat delta(6, 8, CV_32FC1, cv::Scalar(0));
    const cv::Mat out = gain_map_preview(gray, a, b, delta, 16);
    cv::Mat reduced;
    cv::resize(gray, reduced, a.size(), 0, 0, cv::INTER_LINEAR);
    for (int y = 0; y < out.rows; ++y)
      for (int x = 0; x < out.cols; ++x) {
        const double v = reduced.at<uint16_t>(y, x);
        const double want = c.factor > 0 ? (v + 1) * c.factor - 1 : 65535;
        ASSERT_NEAR(out.at<uint16_t>(y, x), want, want / 200 + 1) << y << "," << x;
        ASSERT_EQ(delta.at<float>(y, x), c.factor > 0 ? std::trunc(c.b) : 65535.0f);
      }
  }
}

TEST(GainMap, PreviewLevelLeavesTheResultAlone) {
  std::vector<uint16_t> degamma(16384);
  for (int i = 0; i < 16384; ++i) degamma[i] = static_cast<uint16_t>(i);
  const cv::Size work(16, 12), full(64, 48);
  cv::Mat graySmall(work, CV_16UC1), fused(work, CV_16SC1);
  cv::randu(graySmall, 500, 9000);
  cv::randu(fused, 1000, 12000);
  cv::Mat fullGray, rgbSmall(work, CV_16UC3, cv::Scalar::all(0)), noMask, noMap;
  cv::resize(graySmall, fullGray, full, 0, 0, cv::INTER_LINEAR);
  cv::Mat results[2];
  for (int run = 0; run < 2; ++run) {
    cv::Mat low;
    wideImage(full, 8000, results[run], low);
    GainMapParams p;
    p.degamma_table = degamma.data();
    p.ev = 4.0f;
    p.lum_map = &noMap;
    p.dump.log_level = run == 0 ? 0 : 5;
    ASSERT_EQ(
        LinearScale_Log_high_precision(rgbSmall, graySmall, fused, fullGray, results[run], low, noMask, p),
        kOk);
  }
  EXPECT_EQ(cv::norm(results[0], results[1], cv::NORM_INF), 0.0);
}

// A flat field worked by hand: gray 1023 with a target level of 16383 (16-bit degamma, so the target
// indexes the log table as it is). log[1023] = rint(10 k) = 40959 and log[16383] = rint(14 k) = 57343
// (k = 4095.9375), a delta of 16384; exp[57343] = rint(2^13.99997 - 1) = 16383, so the gain is
// (16383 << 7) / 1023 = 2049 in Q7. A sample of 1000 becomes (1000 g + 256) >> 9: 4002 uncapped, or
// the cap 2^ev (times the largest of the map's four corner gains) in Q7 where that is lower.
TEST(GainMap, FlatFieldGainAndItsCapFromTheMapsCorners) {
  std::vector<uint16_t> degamma(65536);
  for (int i = 0; i < 65536; ++i) degamma[i] = static_cast<uint16_t>(i);
  const cv::Size work(16, 12), full(64, 48);
  cv::Mat graySmall(work, CV_16UC1, cv::Scalar(1023)), fused(work, CV_16UC1, cv::Scalar(16383));
  cv::Mat fullGray(full, CV_16UC1, cv::Scalar(1023)), rgbSmall(work, CV_16UC3, cv::Scalar::all(0)), noMask;
  struct Case {
    float ev;
    int corners[4];  // first and last of the first row, first and last of the last row; 0: no map
    int want;
  };
  const Case cases[] = {
      {5, {0, 0, 0, 0}, 4002},              // cap 32: the gain 2049 itself
      {4, {0, 0, 0, 0}, 4000},              // cap 16 = 2048 in Q7
      {3, {1024, 1024, 1024, 1024}, 2000},  // unity corners keep 2^3 whatever the middle holds
      {3, {2048, 1024, 1024, 1024}, 4000},  // each corner alone doubles the cap
      {3, {1024, 2048, 1024, 1024}, 4000},
      {3, {1024, 1024, 2048, 1024}, 4000},
      {3, {1024, 1024, 1024, 2048}, 4000},
      {3, {700, 512, 1536, 1000}, 3000},  // the largest corner, 1.5: 1536 in Q7
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ev << " " << c.corners[0] << "," << c.corners[1] << ","
                                    << c.corners[2] << "," << c.corners[3]);
    cv::Mat map;
    if (c.corners[0] != 0) {
      map.create(5, 7, CV_16UC1);
      map.setTo(8192);  // only the corners are read
      map.at<uint16_t>(0, 0) = static_cast<uint16_t>(c.corners[0]);
      map.at<uint16_t>(0, 6) = static_cast<uint16_t>(c.corners[1]);
      map.at<uint16_t>(4, 0) = static_cast<uint16_t>(c.corners[2]);
      map.at<uint16_t>(4, 6) = static_cast<uint16_t>(c.corners[3]);
    }
    cv::Mat high, low;
    wideImage(full, 1000, high, low);
    GainMapParams p;
    p.degamma_table = degamma.data();
    p.degamma_bits = 16;
    p.ev = c.ev;
    p.lum_map = &map;
    ASSERT_EQ(LinearScale_Log_high_precision(rgbSmall, graySmall, fused, fullGray, high, low, noMask, p),
              kOk);
    EXPECT_EQ(cv::countNonZero(high.reshape(1) != c.want), 0) << high.at<uint16_t>(0, 0);
  }
}

// What the stand-in GPU twin saw: the descriptors of the buffers under A and B, and those it was given.
struct TwinCall {
  int calls = 0;
  int fdA = -1, fdB = -1;
  FinalScalingFds given{-1, -1, -1, -1, -1};
};
TwinCall twinCall;

// The twin computes what the CPU form does, over the planes it is given.
Status recordingTwin(void*, const cv::Mat& full_gray, const cv::Mat& A, const cv::Mat& B, cv::Mat& bgr_high,
                     const cv::Mat& bgr_low, const FinalScalingFds& fds, int bgr_bits, int lut_bits,
                     float cap) {
  ++twinCall.calls;
  twinCall.fdA = rpcmem_to_fd(A.data);
  twinCall.fdB = rpcmem_to_fd(B.data);
  twinCall.given = fds;
  scale_to_final_rgb14(full_gray, A, B, bgr_high, bgr_low, bgr_bits, lut_bits, cap);
  return kOk;
}

// The GPU application takes A and B from two shared buffers of the handle and names every descriptor
// in its level-1 line; a handle that gives no buffer leaves the shot to the CPU form. Every route gives
// the CPU form's bytes.
TEST(GainMap, GpuApplicationTakesSharedBuffersAndNamesTheirDescriptors) {
  std::vector<uint16_t> degamma(16384);
  for (int i = 0; i < 16384; ++i) degamma[i] = static_cast<uint16_t>(i);
  const cv::Size work(16, 12), full(64, 48);
  cv::Mat graySmall(work, CV_16UC1), fused(work, CV_16SC1);
  cv::randu(graySmall, 500, 9000);
  cv::randu(fused, 1000, 12000);
  cv::Mat fullGray, rgbSmall(work, CV_16UC3, cv::Scalar::all(0)), noMask, noMap;
  cv::resize(graySmall, fullGray, full, 0, 0, cv::INTER_LINEAR);
  auto run = [&](bool gpu, uint32_t* handle, cv::Mat& high) {
    cv::Mat low;
    wideImage(full, 8000, high, low);
    GainMapParams p;
    p.degamma_table = degamma.data();
    p.ev = 4.0f;
    p.lum_map = &noMap;
    p.use_gpu = gpu;
    p.gpu_scaling = recordingTwin;
    p.ion_handle = handle;
    p.low_fd = 11;
    p.ref_fd = 12;
    p.raw_fd = 13;
    return LinearScale_Log_high_precision(rgbSmall, graySmall, fused, fullGray, high, low, noMask, p);
  };
  cv::Mat cpu;
  ASSERT_EQ(run(false, nullptr, cpu), kOk);

  uint32_t* shared = nullptr;
  ASSERT_EQ(mqv::vortahdr_ion_init(&shared), kOk);
  uint32_t heap = mqv::kIonHeap, caller = mqv::kIonCallerMemory;
  struct Case {
    uint32_t* handle;
    bool onGpu;
  };
  const Case cases[] = {{shared, true}, {&heap, true}, {&caller, false}, {nullptr, false}};
  mqv::default_loglevel = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle ? *c.handle : 0u);
    twinCall = TwinCall{};
    cv::Mat high;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(run(true, c.handle, high), kOk);
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(twinCall.calls, c.onGpu ? 1 : 0);
    EXPECT_EQ(cv::norm(cpu, high, cv::NORM_INF), 0.0);
    const size_t at = text.find("I/QB: bgr_low_ion.fd=11, bgr_ref_ion.fd=12, buffer_raw_ion.fd=13, buf0.fd=");
    ASSERT_EQ(at != std::string::npos, c.onGpu) << text;
    if (!c.onGpu) continue;
    // Both kinds name descriptor 0 here; only the shared kind's planes are shared blocks.
    EXPECT_EQ(text.compare(at + 74, 12, "0, buf1.fd=0"), 0) << text;
    const int want = c.handle == shared ? 0 : -1;
    EXPECT_EQ(twinCall.fdA, want);
    EXPECT_EQ(twinCall.fdB, want);
    // The twin is handed the descriptors of the line: the caller's three and the two planes' own.
    EXPECT_EQ(twinCall.given.full_gray, 13);
    EXPECT_EQ(twinCall.given.bgr_high, 12);
    EXPECT_EQ(twinCall.given.bgr_low, 11);
    EXPECT_EQ(twinCall.given.A, 0);
    EXPECT_EQ(twinCall.given.B, 0);
  }
  mqv::default_loglevel = 0;
  mqv::vortahdr_ion_uninit(shared);
}

}  // namespace
}  // namespace vorta
