// The module's stages one by one, against worked values and naive references.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "image/flow/dense_flow.h"
#include "modules/dravik/alignment.h"
#include "modules/dravik/colour_tasks.h"
#include "modules/dravik/frame_kernels.h"
#include "modules/dravik/frame_tasks.h"
#include "modules/dravik/network.h"
#include "modules/dravik/run_preparation.h"
#include "runtime/base/arith.h"
#include "runtime/base/display_curves.h"
#include "runtime/platform/htp_model.h"

namespace vorta::dravik {
namespace {

TEST(DravikColour, MatrixRoundsClampsAndLeavesIdentityAlone) {
  // 13 pixels: a full vector of eight and five more.
  std::vector<uint16_t> px(13 * 3);
  std::iota(px.begin(), px.end(), uint16_t{16345});
  const std::vector<uint16_t> before = px;
  hx::Mat img(1, 13, hx::HX_16UC3, px.data());
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  hx::runTask(hx::Range(0, 1), hx::CCM(&img, 14, identity), 1);
  EXPECT_EQ(px, before);
  // R' = 0.5 R + 0.5 G: 16383.5 rounds to 16384 and clamps; negatives become 0.
  px[0] = 100, px[1] = 16383, px[2] = 16384;
  const float m[9] = {0.5f, 0.5f, 0, 0, 1, 0, 0, -1, 0};
  hx::runTask(hx::Range(0, 1), hx::CCM(&img, 14, m), 1);
  EXPECT_EQ(px[2], 16383);
  EXPECT_EQ(px[1], 16383);
  EXPECT_EQ(px[0], 0);
}

TEST(DravikColour, GammaTablesFollowTheCurveAndRefuseBadDepths) {
  hx::Gamma forward(nullptr, 14, nullptr, false);
  ASSERT_TRUE(forward.valid());
  EXPECT_EQ(forward.table()[0], 0);
  EXPECT_EQ(forward.table()[16383], 16383);
  // 295 / 16383 lies just above 0.018, on the power segment.
  EXPECT_EQ(forward.table()[295],
            saturate_round<int>((1.099 * std::pow(295.0 / 16383, 0.45) - 0.099) * 16383));
  std::vector<uint16_t> curve(257);
  for (int i = 0; i < 257; ++i) curve[i] = static_cast<uint16_t>(std::min(4 * i, 1023));
  for (const int depth : {9, 15}) EXPECT_FALSE(hx::Gamma(nullptr, depth, curve.data(), false).valid());
  EXPECT_TRUE(hx::Gamma(nullptr, 15, nullptr, false).valid());
  // The identity curve gives (nearly) the identity table.
  hx::Gamma straight(nullptr, 12, curve.data(), false);
  for (int i = 0; i < 4096; i += 97) EXPECT_NEAR(straight.table()[i], i, 1) << i;
}

// The curve table worked step by step: knots scaled in float, the natural spline's tridiagonal
// system eliminated forward and substituted back, each input found by bisection, truncated.
std::vector<uint16_t> splineTable(const std::vector<uint16_t>& curve, int depth, bool linearise) {
  const int n = 257, maxv = (1 << depth) - 1;
  std::vector<float> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    const float axis = i == 256 ? 1023.0f : static_cast<float>(4 * i);
    x[i] = linearise ? static_cast<float>(curve[i]) : axis;
    y[i] = linearise ? axis : static_cast<float>(curve[i]);
  }
  const float xs = static_cast<float>(maxv) / x[n - 1],
              ys = static_cast<float>(maxv) / *std::max_element(y.begin(), y.end());
  for (int i = 0; i < n; ++i) {
    x[i] *= xs;
    y[i] *= ys;
  }
  // Rows 1 .. n-2; m[0] = m[n-1] = 0 sit on the right side as zero terms.
  std::vector<float> diag(n, 2.0f), lower(n), upper(n), rhs(n), m(n, 0.0f);
  for (int i = 1; i < n - 1; ++i) {
    const float h0 = x[i] - x[i - 1], h = x[i + 1] - x[i];
    lower[i] = h0 / (h0 + h);
    upper[i] = h / (h0 + h);
    const float s0 = (y[i] - y[i - 1]) / h0, s = (y[i + 1] - y[i]) / h;
    rhs[i] = 6.0f * (s - s0) / (h0 + h);
  }
  for (int i = 2; i < n - 1; ++i) {
    const float f = lower[i] / diag[i - 1];
    diag[i] = diag[i] - f * upper[i - 1];
    rhs[i] = rhs[i] - f * rhs[i - 1];
  }
  m[n - 2] = rhs[n - 2] / diag[n - 2];
  for (int i = n - 3; i >= 1; --i) m[i] = (rhs[i] - upper[i] * m[i + 1]) / diag[i];
  const float xmin = *std::min_element(x.begin(), x.end()), xmax = *std::max_element(x.begin(), x.end());
  std::vector<uint16_t> table(maxv + 1);
  float value = 0;
  for (int i = 0; i <= maxv; ++i) {
    const float v = static_cast<float>(i);
    if (xmin <= v && v <= xmax) {
      int lo = 0, hi = n - 1;
      while (hi - lo > 1) {
        const int k = (hi + lo) / 2;
        (x[k] > v ? hi : lo) = k;
      }
      const float h = x[hi] - x[lo], a = (x[hi] - v) / h, b = (v - x[lo]) / h;
      const float bend = h * h * ((a * a * a - a) * m[lo] + (b * b * b - b) * m[hi]);
      value = static_cast<float>(a * y[lo] + b * y[hi] + bend / 6.0);
    }
    table[i] = static_cast<uint16_t>(std::clamp(static_cast<int>(value), 0, maxv));
  }
  return table;
}

TEST(DravikColour, CurveTablesEqualTheSplineWorkedStepByStep) {
  std::vector<uint16_t> root(257), ess(257), raised(257), plateau(257);
  for (int i = 0; i < 257; ++i) {
    const double t = i / 256.0;
    root[i] = static_cast<uint16_t>(std::lround(1023 * std::sqrt(t)));
    ess[i] = static_cast<uint16_t>(std::lround(1023 * t * t * (3 - 2 * t)));
    raised[i] = static_cast<uint16_t>(40 + 3 * i);  // starts above 0: low inputs lie before the first knot
    plateau[i] = static_cast<uint16_t>(std::min(8 * i, 900));  // a knee, then flat knots
  }
  const struct {
    const char* name;
    const std::vector<uint16_t>& curve;
    int depth;
    bool linearise;
  } cases[] = {
      {"root, forward, 14 bits", root, 14, false},      {"root, linearise, 12 bits", root, 12, true},
      {"S-curve, forward, 10 bits", ess, 10, false},    {"S-curve, forward, 14 bits", ess, 14, false},
      {"raised, linearise, 14 bits", raised, 14, true}, {"knee, forward, 13 bits", plateau, 13, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const hx::Gamma gamma(nullptr, c.depth, c.curve.data(), c.linearise);
    ASSERT_TRUE(gamma.valid());
    const std::vector<uint16_t> want = splineTable(c.curve, c.depth, c.linearise);
    const std::vector<uint16_t>& got = gamma.table();
    int differing = 0;
    for (size_t i = 0; i < want.size(); ++i) differing += got[i] != want[i];
    EXPECT_EQ(differing, 0);
    for (size_t i = 0; i < want.size() && differing > 0; ++i) {
      if (got[i] != want[i]) {
        ADD_FAILURE() << "entry " << i << ": " << got[i] << " against " << want[i];
        break;
      }
    }
  }
  // Before the first knot, at 40 / 808 x 16383 = 811.04, the linearising table holds 0.
  const hx::Gamma raisedBack(nullptr, 14, raised.data(), true);
  EXPECT_EQ(raisedBack.table()[810], 0);
  EXPECT_GT(raisedBack.table()[812], 0);
}

TEST(DravikNetwork, QuantisationTablesMatchTheModels) {
  std::vector<uint16_t> q(65536), dq(65536);
  buildQuantTables(0, q.data(), dq.data());
  EXPECT_EQ(dq[0], 0);
  EXPECT_NEAR(half_to_float(dq[65535]), 65535 * 0.00029727133, 0.01);
  EXPECT_EQ(q[float_to_half(0.0f)], 0);
  for (const uint16_t negative : {uint16_t{0x8001}, uint16_t{0xBC00}, uint16_t{0xFBFF}})
    EXPECT_EQ(q[negative], 0);
  buildQuantTables(2, q.data(), dq.data());
  EXPECT_EQ(dq[4661], 0);
  EXPECT_LT(half_to_float(dq[4660]), 0.0f);
  // Ties go away from zero: 1 + 2^-11 lies halfway between two half values.
  EXPECT_EQ(halfTiesAway(1.0f + 0x1p-11f), 0x3C01);
  EXPECT_EQ(halfTiesAway(-1.0f - 0x1p-11f), 0xBC01);
  EXPECT_EQ(halfTiesAway(0x1p-26f), 0);
  EXPECT_EQ(halfTiesAway(2e5f), 0x7FFF);
}

// A wrapper call that fails is reported on the error sink with its call text and status, and the
// status goes back to the caller: here an execute whose input has no channels.
TEST(DravikNetwork, AFailedExecuteIsReportedAndReturned) {
  std::unique_ptr<Network> net;
  ASSERT_EQ(Network::create(0, &net), kOk);
  std::vector<uint16_t> in(16), out(16);
  ::testing::internal::CaptureStderr();
  const Status status = net->infer(in.data(), out.data(), 0);
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(status, kOk);
  const std::string line =
      "Error Internal error (-3): (error when call `QNN_Inference(hqt, 1, S, had, "
      "static_cast<ClmParam*>(hap), D, inc, outc)', return " +
      std::to_string(status) + ") in , file , line -1\n";
  EXPECT_EQ(text.substr(0, line.size()), line);  // standard error first, then the log's copy
}

// Initialise builds the four models' tables at once; the network reads the chosen model's.
TEST(DravikNetwork, EachModelReadsItsOwnTables) {
  std::vector<uint16_t> q(65536), dq(65536);
  for (int m = 0; m < 4; ++m) {
    std::unique_ptr<Network> net;
    ASSERT_EQ(Network::create(m, &net), kOk);
    buildQuantTables(m, q.data(), dq.data());
    EXPECT_TRUE(std::equal(q.begin(), q.end(), net->q())) << m;
    EXPECT_TRUE(std::equal(dq.begin(), dq.end(), net->dq())) << m;
    EXPECT_EQ(net->inScale(), kModelQuant[m].qscale) << m;
    EXPECT_EQ(net->inZero(), kModelQuant[m].qzero) << m;
  }
}

TEST(DravikNetwork, AFailedLoadIsReportedAndReturned) {
  setenv("VORTA_STANDIN_FAIL", "htp_init", 1);
  std::unique_ptr<Network> net;
  ::testing::internal::CaptureStderr();
  const Status status = Network::create(1, &net);
  const std::string text = ::testing::internal::GetCapturedStderr();
  unsetenv("VORTA_STANDIN_FAIL");
  EXPECT_NE(status, kOk);
  EXPECT_EQ(net, nullptr);
  const std::string line = "Error Internal error (-3): (error when call `QNN_Init(&hqt, 1, model)', return " +
                           std::to_string(status) + ") in , file , line -1\n";
  EXPECT_EQ(text.substr(0, line.size()), line);
  // Unloading a context that was never loaded is the wrapper's refusal, not a success.
  EXPECT_NE(QNN_UnInit(nullptr, 1), 0);

  // A loaded network whose unload fails names the call and its result when it goes.
  ASSERT_EQ(Network::create(1, &net), kOk);
  setenv("VORTA_STANDIN_FAIL", "htp_uninit", 1);
  ::testing::internal::CaptureStderr();
  net.reset();
  const std::string unload = ::testing::internal::GetCapturedStderr();
  unsetenv("VORTA_STANDIN_FAIL");
  const std::string unloadLine = "Error Internal error (-3): (error when call `QNN_UnInit(hqt, 1)', return " +
                                 std::to_string(kHtpBadArgument) + ") in , file , line -1\n";
  EXPECT_EQ(unload.substr(0, unloadLine.size()), unloadLine);
}

TEST(DravikPreparation, BlockGridCoversTheFrameWithPulledBackEdges) {
  const hx::Mat none;
  std::vector<BlockRects> g = blockGrid(672, 672, {}, none);
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[2].pad.y, 144);
  EXPECT_EQ(g[2].warp.y, 0);
  EXPECT_EQ(g[2].block.y, 160);
  g = blockGrid(3000, 4000, {}, none);
  ASSERT_EQ(g.size(), 48u);
  EXPECT_EQ(g.back().pad.y, 2472);
  EXPECT_EQ(g.back().block.y, 2488);
  std::vector<uint8_t> zeros(672 * 672, 0);
  const hx::Mat mask(672, 672, hx::HX_8UC1, zeros.data());
  EXPECT_TRUE(blockGrid(672, 672, {}, mask).empty());
}

TEST(DravikPreparation, InverseTablesUndoTheForwardNormalisation) {
  // The linear norms' tables map the code of a normalised level back to the level.
  std::vector<uint16_t> q(65536), dq(65536);
  buildQuantTables(0, q.data(), dq.data());
  const float wb[3] = {1.5f, 1.0f, 2.0f};
  const int depth = 12, sat = 4095, dark = 64;
  for (const Norm norm : {Norm::kLinear, Norm::kLinearUngained}) {
    const NormConstants k = normConstants(norm, 1.0f, wb, depth);
    const std::vector<uint16_t> t =
        inverseTables({norm, k, dq.data(), sat, dark, {wb[0], wb[1], wb[2]}, 1.0f});
    for (const int v : {100, 1000, 3000}) {
      for (int c = 0; c < 3; ++c) {
        const double s = sat - dark;
        const double n = (k.cvtK * v + k.cvtB) / s * (norm == Norm::kLinear ? wb[c] : 1.0);
        const int code = std::clamp(static_cast<int>(std::lround(n / 0.00029727133)), 0, 65535);
        const double want = v / s * wb[c] * 16383;
        EXPECT_NEAR(t[c * 65536 + code], std::min(want, 16383.0), 4) << static_cast<int>(norm) << " " << v;
      }
    }
  }
}

// Norm 1: the variance-stabilising constants of the noise model at 100 x sensorgain, and the
// tables that invert the stabilisation.
TEST(DravikPreparation, VarianceStabilisingConstantsAndTheirInverse) {
  const float wb[3] = {1.5f, 1.0f, 2.0f};
  for (const float gain : {1.0f, 4.0f}) {
    const NormConstants k = normConstants(Norm::kVarianceStabilising, gain, wb, 12);
    const float g = 100.0f * gain;
    const float a = 0.00052926224f * g + 0.014463904f;
    const float b = 8.163604e-7f * g * g + 0.00088776695f * g + 0.058539607f;
    EXPECT_EQ(k.vstK, 153.67802f);
    for (int c = 0; c < 3; ++c) {
      const float va = wb[c] * (a / 255.0f);
      EXPECT_EQ(k.vstA[c], va) << c;
      const double s = 0.375 * va * va + std::max(b / 65025.0 * wb[c] * wb[c], 0.0) - 0.0625 * va;
      EXPECT_EQ(k.vstS[c], static_cast<float>(s)) << c;
    }
    std::vector<uint16_t> q(65536), dq(65536);
    buildQuantTables(0, q.data(), dq.data());
    const int sat = 4095, dark = 64;
    const float ispgain = 1.25f;
    const std::vector<uint16_t> t =
        inverseTables({Norm::kVarianceStabilising, k, dq.data(), sat, dark, {wb[0], wb[1], wb[2]}, ispgain});
    int inside = 0;
    for (int code = 0; code < 65536; code += 257) {
      const float h = half_to_float(dq[code]);
      for (int c = 0; c < 3; ++c) {
        const float hc = h < 0 ? 0.0f : std::min(h, 1.0f);
        const float tt = k.vstK * (k.vstA[c] * hc) * 0.5f;
        const float v = (tt * tt - k.vstS[c]) / k.vstA[c] - 0.0625f;
        const float want = ispgain * static_cast<float>(sat) / static_cast<float>(sat - dark) * v * 16383.0f;
        const int expected = std::clamp(static_cast<int>(std::nearbyint(want)), 0, 16383);
        EXPECT_EQ(t[c * 65536 + code], expected) << gain << " " << code << " " << c;
        inside += expected > 0 && expected < 16383;
      }
    }
    EXPECT_GT(inside, 10);  // the table is not only clamped ends
  }
}

TEST(DravikColour, LinearisingTablesInvertTheForwardOnes) {
  // Without a curve: the inverse of the Rec. 709 curve, linear below 0.08124794403514046.
  const hx::Gamma forward(nullptr, 14, nullptr, false), back(nullptr, 14, nullptr, true);
  ASSERT_TRUE(back.valid());
  EXPECT_EQ(back.table()[1000], saturate_round<int>(0.22154406753006375 * 1000 / 16383 * 16383));
  EXPECT_EQ(back.table()[8000],
            saturate_round<int>(std::pow((8000.0 / 16383 + 0.099) * 0.9099181073703367, 2.2222222222222223) *
                                16383));
  for (int i = 0; i < 16384; i += 61) EXPECT_NEAR(back.table()[forward.table()[i]], i, 8) << i;
  // With a curve: the knots swap, so the linearising table undoes the forward one.
  std::vector<uint16_t> curve(257);
  for (int i = 0; i < 257; ++i) curve[i] = static_cast<uint16_t>(std::lround(1023 * std::sqrt(i / 256.0)));
  const hx::Gamma up(nullptr, 12, curve.data(), false), down(nullptr, 12, curve.data(), true);
  ASSERT_TRUE(up.valid() && down.valid());
  for (int i = 64; i < 4096; i += 37) EXPECT_NEAR(down.table()[up.table()[i]], i, 12) << i;
  EXPECT_NEAR(up.table()[1024], 2047, 4);  // a quarter of the axis is half of the curve
}

TEST(DravikTasks, FlowWindowsAndScoresFollowTheirRules) {
  // The face window of a 4000 x 3000 frame.
  const int32_t face[4] = {202, 300, 600, 702};
  const hx::Rect w = denseFlowWindow(false, face, 3000, 4000);
  EXPECT_EQ(w.x, 37);
  EXPECT_EQ(w.y, 86);
  EXPECT_EQ(w.width, 324);
  EXPECT_EQ(w.height, 329);
  // Displaced positions spread over 400 half-size columns: the window is 336 wide, placed by the mean.
  const int rows = 300, cols = 600;
  std::vector<float> flow(static_cast<size_t>(rows) * cols * 2, 0.0f);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      flow[(static_cast<size_t>(y) * cols + x) * 2] = static_cast<float>(x - 100) * 1.5f;
  ::testing::internal::CaptureStdout();
  const hx::Rect r =
      limitWindow(flow.data(), static_cast<size_t>(cols) * 2, {100, 10, 264, 264}, cols - 1, rows - 1, true);
  const std::string text = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.width, 336);
  // Only the columns are limited: one set of lines, the last giving the window's size.
  EXPECT_NE(text.find("ave_offset: ("), std::string::npos) << text;
  EXPECT_NE(text.find("limit warprect:("), std::string::npos) << text;
  EXPECT_NE(text.find("limit width:336,\t height:"), std::string::npos) << text;
  EXPECT_EQ(text.find("limit width:", text.find("limit width:") + 1), std::string::npos) << text;
  // Identity homography: zero flow; a negative weight gives zero there too.
  const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  homographyFlow(id, flow.data(), rows, cols);
  EXPECT_TRUE(std::all_of(flow.begin(), flow.end(), [](float v) { return v == 0.0f; }));
  const double tilt[9] = {1, 0, 5, 0, 1, 0, -0.01, 0, 1};
  homographyFlow(tilt, flow.data(), rows, cols);
  EXPECT_EQ(flow[(10 * cols + 200) * 2], 0.0f);
  EXPECT_NE(flow[(10 * cols + 20) * 2], 0.0f);
  // A uniform region scores 0; a region of 100 x 100 counts its 500 largest gradients.
  std::vector<int16_t> lum(100 * 100, 700);
  const auto& lut = rec709ByteTable();
  const hx::Mat plane(100, 100, hx::HX_16SC1, lum.data());
  EXPECT_EQ(sharpness(plane, {0, 100, 0, 100}, lut.data()), 0u);
  for (int i = 0; i < 100 * 100; i += 2) lum[i] = 0;
  EXPECT_EQ(sharpness(plane, {0, 100, 0, 100}, lut.data()), 500u * lut[700]);
}

TEST(DravikTasks, PatternTurnsRoundTripAndShadingScales) {
  for (const CellPattern p :
       {CellPattern::kRGGB, CellPattern::kGRBG, CellPattern::kGBRG, CellPattern::kBGGR}) {
    std::vector<uint16_t> frame(6 * 8);
    std::iota(frame.begin(), frame.end(), uint16_t{1});
    convertToBggr(frame.data(), 6, 8, 8, p);
    // The converted frame, seen as pixels of three equal samples, restores to the original.
    std::vector<uint16_t> image;
    for (const uint16_t v : frame) image.insert(image.end(), {v, v, v});
    restoreFromBggr(image.data(), 6, 8, 24, p);
    for (int i = 0; i < 48; ++i) EXPECT_EQ(image[3 * i], i + 1) << static_cast<int>(p);
  }
  // Gains of 4096 keep samples, 8192 doubles them up to 16383; green takes the mean of its two gains.
  std::vector<int16_t> planes(4 * 264 * 264);
  std::fill(planes.begin(), planes.begin() + 264 * 264, int16_t{8192});  // phase 0: red of RGGB
  std::fill(planes.begin() + 264 * 264, planes.begin() + 2 * 264 * 264, int16_t{4096});
  std::fill(planes.begin() + 2 * 264 * 264, planes.begin() + 3 * 264 * 264, int16_t{8192});
  std::fill(planes.begin() + 3 * 264 * 264, planes.end(), int16_t{4096});  // blue
  std::vector<uint16_t> block(528 * 528 * 3);
  for (size_t i = 0; i < block.size(); i += 3) block[i] = 1000, block[i + 1] = 1000, block[i + 2] = 9000;
  const BlockShading s{planes.data(), 264, 264, colourPhases(0x16161616)};
  shadeRows(s, {0, 0}, block.data(), 528, 0, 264);
  EXPECT_EQ(block[0], 1000);
  EXPECT_EQ(block[1], 1500);
  EXPECT_EQ(block[2], 16383);
}

TEST(DravikTasks, BlockTasksClaimShrinkingChunksOfAtLeast32) {
  // One thread over 528 rows: 528 / 16 = 33 rows first, then chunks of 32, the last one cut at the end.
  int next = 0;
  std::vector<std::pair<int, int>> claims;
  claimChunks(&next, 528, [&](int a, int b) { claims.emplace_back(a, b); });
  ASSERT_EQ(claims.size(), 17u);
  EXPECT_EQ(claims[0], std::make_pair(0, 33));
  for (size_t k = 1; k < 16; ++k)
    EXPECT_EQ(claims[k], std::make_pair(33 + 32 * static_cast<int>(k - 1), 33 + 32 * static_cast<int>(k)));
  EXPECT_EQ(claims[16], std::make_pair(513, 528));
  // A 2000-item run takes 125, 117, 109, ... as the work runs out.
  next = 0;
  claims.clear();
  claimChunks(&next, 2000, [&](int a, int b) { claims.emplace_back(a, b); });
  EXPECT_EQ(claims[1], std::make_pair(125, 242));
  EXPECT_EQ(claims[2], std::make_pair(242, 351));

  // The tasks on the whole pool write what their row functions write on one thread.
  std::mt19937 rng(3);
  std::vector<uint16_t> tables(3 * 65536);
  for (uint16_t& v : tables) v = static_cast<uint16_t>(rng() & 0x3FFF);
  std::vector<uint16_t> out(528 * 528 * 3);
  for (uint16_t& v : out) v = static_cast<uint16_t>(rng());
  std::vector<uint16_t> rows(out.size()), task(out.size());
  inverseRows(out.data(), tables.data(), rows.data(), 528, 0, 528);
  hx::runTask(hx::Range(0, 528), Inverse(out.data(), tables.data(), task.data(), 528), -1);
  EXPECT_EQ(rows, task);
  std::vector<int16_t> planes(4 * 300 * 300);
  for (int16_t& g : planes) g = static_cast<int16_t>(4096 + (rng() % 4096));
  const BlockShading s{planes.data(), 300, 300, colourPhases(0x94949494)};
  shadeRows(s, {20, 12}, rows.data(), 528, 0, 264);
  hx::runTask(hx::Range(0, 264), RunLSC(s, {20, 12}, task.data(), 528), -1);
  EXPECT_EQ(rows, task);
}

TEST(DravikTasksDeathTest, TheSharpnessTaskChecksItsScoresAndRegion) {
  const std::vector<hx::Mat> planes(3, hx::Mat(8, 8, hx::HX_16SC1));
  std::vector<uint32_t> two(2);
  const uint8_t* lut = rec709ByteTable().data();
  EXPECT_DEATH(Gradient(planes, {0, 8, 0, 8}, lut, two),
               "HX_Assert failed: v.size\\(\\) == static_cast<size_t>\\(mr->count\\)");
  std::vector<uint32_t> three(3);
  EXPECT_DEATH(Gradient(planes, {0, 2048, 0, 2100}, lut, three),
               "HX_Assert failed: row\\[1\\] \\* col\\[1\\] \\* INT64_C\\(511\\) < INT_MAX");
}

TEST(DravikKernels, NormalisationAndWarpPlaceEachSampleInItsChannel) {
  NormaliseParams p{};
  for (int k = 0; k < 4; ++k)
    p.colour[k] = static_cast<int>(phaseColour(0x16161616, k)), p.channel[k] = 2 - p.colour[k];
  p.rawdark = 64, p.cvtK = 1, p.cvtB = 0, p.inv = 1.0f / 4031, p.gain[0] = p.gain[1] = p.gain[2] = 1;
  p.maxValue = 1, p.quant = 1, p.scale = 1.0f / 4031, p.zeroPoint = 0;
  // Codes are the samples above black, and never 0.
  EXPECT_EQ(normalisedCode(p, 0, 1064), 1000);
  EXPECT_EQ(normalisedCode(p, 0, 10), 1);
  EXPECT_EQ(quantisedZero(p), 0);
  p.zeroPoint = 70000, p.scale = 0.5f;
  EXPECT_EQ(quantisedZero(p), 65535);
  p.zeroPoint = 0, p.scale = 1.0f / 4031;
  // A frame whose sample is its position, warped by a flow of one half-size pixel: every pixel of the
  // block takes the sample two pixels to its right, in that sample's colour channel.
  const int n = 672;
  std::vector<uint16_t> frame(static_cast<size_t>(n) * n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) frame[static_cast<size_t>(y) * n + x] = static_cast<uint16_t>(64 + x + 3 * y);
  const hx::Rect staged{0, 0, n, n};
  std::vector<uint16_t> staging(static_cast<size_t>(n) * n * 3, 0);
  normaliseWindow(p, frame.data(), n, staged, nullptr, staging.data());
  std::vector<float> flow(static_cast<size_t>(n / 2) * n, 0.0f);
  for (size_t i = 0; i < flow.size(); i += 2) flow[i] = 1.0f;
  std::vector<uint16_t> net(264 * 264 * 24, 7);
  const BlockLayout layout{1, 2};
  warpIntoBlock(staging.data(), staged, flow.data(), n, {0, 0, 264, 264}, {0, 0, 528, 528}, layout,
                net.data());
  for (const auto& [x, y] : {std::pair{0, 0}, {1, 0}, {0, 1}, {5, 9}, {527, 527}}) {
    const int sx = reflectIndex(x + 2, n);
    const uint16_t* v = net.data() + layout.offset(x, y);
    const int c = 2 - static_cast<int>(phaseColour(0x16161616, 2 * (y & 1) + (sx & 1)));
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(v[ch], ch == c ? sx + 3 * y : 0) << x << "," << y;
  }
  // The reference goes straight into the network input: with a zero point of 5 each pixel's other two
  // channels hold the quantised zero trunc(0 / scale + 5) = 5, and its own channel the code plus 5.
  p.zeroPoint = 5;
  const BlockLayout reference{0, 2};
  normaliseWindow(p, frame.data(), n, {2, 4, 528, 528}, &reference, net.data());
  for (const auto& [x, y] : {std::pair{0, 0}, {1, 0}, {0, 1}, {527, 527}}) {
    const uint16_t* v = net.data() + reference.offset(x, y);
    const int c = 2 - static_cast<int>(phaseColour(0x16161616, 2 * (y & 1) + (x & 1)));
    for (int ch = 0; ch < 3; ++ch)
      EXPECT_EQ(v[ch], ch == c ? (2 + x) + 3 * (4 + y) + 5 : 5) << x << "," << y << "," << ch;
  }
}

}  // namespace
}  // namespace vorta::dravik

namespace vorta::dravik {
namespace {

using namespace flow;  // the dense flow search that Dravik runs

TEST(DravikAlignment, TheHalfSizeGrayRoundsTiesToEvenAndClampsIntoTheCurve) {
  // Each 2 x 2 block holds one value above the three others; the block sums 2, 3, 6 and 10 have
  // means 0.5, 0.75, 1.5 and 2.5.
  struct Block {
    int16_t low, high;
    uint8_t want;
  };
  const Block blocks[] = {{0, 2, 0}, {0, 3, 1}, {1, 3, 2}, {2, 4, 2}, {3000, 3000, 99}, {-2, -2, 99}};
  constexpr int kBlocks = sizeof blocks / sizeof blocks[0];
  std::vector<int16_t> lum(2 * 2 * kBlocks);
  for (int b = 0; b < kBlocks; ++b) {
    lum[2 * b] = lum[2 * b + 1] = lum[2 * kBlocks + 2 * b] = blocks[b].low;
    lum[2 * kBlocks + 2 * b + 1] = blocks[b].high;
  }
  std::array<uint8_t, 2048> lut{};
  for (int i = 0; i < 2048; ++i) lut[i] = static_cast<uint8_t>(i & 63);
  lut[2047] = 99;
  const hx::Mat plane(2, 2 * kBlocks, hx::HX_16SC1, lum.data());
  const tracking::Plane8 half = downSampleGamma(plane, lut.data());
  ASSERT_EQ(half.width, kBlocks);
  ASSERT_EQ(half.height, 1);
  for (int b = 0; b < kBlocks; ++b) EXPECT_EQ(half.row(0)[b], blocks[b].want) << b;
}

TEST(DravikAlignment, VerboseBitsLogTheCountsAndTheStepTimes) {
  // Two textured luminance planes, the second moved by 6 x 4 pixels.
  std::mt19937 rng(3);
  std::vector<int16_t> base(360 * 480);
  for (auto& v : base) v = static_cast<int16_t>(200 + rng() % 1600);
  std::vector<std::vector<int16_t>> planes(2, std::vector<int16_t>(base.size()));
  for (int f = 0; f < 2; ++f)
    for (int y = 0; y < 360; ++y)
      for (int x = 0; x < 480; ++x)
        planes[f][y * 480 + x] =
            base[std::clamp(y + 4 * f, 0, 359) / 4 * 4 * 480 + std::clamp(x + 6 * f, 0, 479) / 4 * 4];
  std::vector<hx::Mat> lum;
  for (auto& p : planes) lum.emplace_back(360, 480, hx::HX_16SC1, p.data());
  std::vector<std::array<double, 9>> homos;
  std::vector<uint8_t> valid;
  for (const uint8_t verbose : {0, 1, 8}) {
    ::testing::internal::CaptureStdout();
    estimateHomographies(lum, 2, flowGrayCurve().data(), homos, valid, verbose);
    const std::string text = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(text.find("ref detected harris kpts num: ") != std::string::npos, verbose == 1) << text;
    EXPECT_EQ(text.find("1-0 matched kpts num: ") != std::string::npos, verbose == 1) << text;
    for (const char* line : {"HomoRansacRef: thread_", " process detectKpts 0 | cost time : ",
                             " process ransac 1 | cost time : ", "HomoRansac: thread_"})
      EXPECT_EQ(text.find(line) != std::string::npos, verbose == 8) << line << "\n" << text;
    if (verbose == 0) {
      EXPECT_EQ(text, "");
    }
  }
}

TEST(DravikDenseFlow, FindsAKnownShiftAndSizesThePyramidByTheWindow) {
  // A texture moved by (3.4, -2.2): the flow of the interior is that shift.
  auto tex = [](double x, double y) {
    return 128 + 50 * std::sin(x * 0.21) * std::cos(y * 0.17) + 40 * std::sin((x + 2 * y) * 0.09);
  };
  const int rows = 200, cols = 260;
  std::vector<uint8_t> ref(rows * cols), cur(rows * cols);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      ref[y * cols + x] = static_cast<uint8_t>(std::lround(tex(x, y)));
      cur[y * cols + x] = static_cast<uint8_t>(std::lround(tex(x - 3.4, y + 2.2)));
    }
  DenseFlow search;
  ASSERT_TRUE(search.setReference(ref.data(), rows, cols, cols));
  std::vector<float> flow(rows * cols * 2);
  search.search(cur.data(), cols, flow.data());
  std::vector<float> err;
  for (int y = 30; y < rows - 30; ++y)
    for (int x = 30; x < cols - 30; ++x)
      err.push_back(std::hypot(flow[(y * cols + x) * 2] - 3.4f, flow[(y * cols + x) * 2 + 1] + 2.2f));
  std::nth_element(err.begin(), err.begin() + static_cast<std::ptrdiff_t>(err.size() / 2), err.end());
  EXPECT_LT(err[err.size() / 2], 0.3f);
  // The depth follows the window: a 64 x 64 window is searched at its half only, and a smaller one
  // not at all.
  EXPECT_EQ(coarsestLevel(64, 64, {}), 1);
  EXPECT_EQ(coarsestLevel(62, 200, {}), -1);
  EXPECT_EQ(coarsestLevel(1000, 750, {}), 3);
}

TEST(DravikDenseFlow, AFullHalfSizeFrameIsSearchedAtLevelsThreeToOne) {
  // 1000 x 750 with the run's record: depth min(log2(23), log2(7.8) + 0.5) = 3; levels 3, 2 and 1, the
  // last 500 x 375 with 20 x 15 patches, two rounds at level 1 and rows above.
  AIBayerDisPara record;
  setDisPara(record, 750, 1000);
  EXPECT_EQ(record.dis_coarsest, 3);
  EXPECT_EQ(record.dis_width, 1000);
  const flow::DisSettings settings = flowSettings(record);
  EXPECT_EQ(settings.coarsest, flow::kDepthOfWindow);
  EXPECT_EQ(settings.iterations, 15);
  for (int l = 0; l < flow::kMaxLevels; ++l) {
    const flow::LevelSettings& ls = settings.at(l);
    EXPECT_EQ(ls.patch, 32);
    EXPECT_EQ(ls.stride, 24);
    EXPECT_EQ(ls.half, 16);
    EXPECT_EQ(ls.border, 32);
    EXPECT_EQ(ls.type, l < 2 ? flow::SearchType::kTwoRounds : flow::SearchType::kRowPasses) << l;
  }
  const std::vector<uint8_t> gray(1000 * 750, 77);
  DenseFlow search(settings);
  ASSERT_TRUE(search.setReference(gray.data(), 750, 1000, 1000));
  EXPECT_EQ(search.levels(), 3);
  const DenseFlow::LevelShape want[] = {{375, 500, 15, 20}, {187, 250, 7, 10}, {93, 125, 3, 4}};
  for (int l = 1; l <= 3; ++l) {
    const DenseFlow::LevelShape got = search.shape(l);
    EXPECT_EQ(got.rows, want[l - 1].rows) << l;
    EXPECT_EQ(got.cols, want[l - 1].cols) << l;
    EXPECT_EQ(got.hs, want[l - 1].hs) << l;
    EXPECT_EQ(got.ws, want[l - 1].ws) << l;
  }
}

TEST(DravikDenseFlow, TheGrayCurveIsTheRec709TransferCurve) {
  const std::array<uint8_t, 2048>& lut = flowGrayCurve();
  for (int i = 0; i < 2048; ++i) {
    const double l = i / 2047.0;
    const double want = 255.0 * (l < 0.018 ? 4.5 * l : 1.099 * std::pow(l, 0.45) - 0.099);
    EXPECT_LE(std::fabs(lut[i] - want), 0.6) << i;
    if (i > 0) {
      EXPECT_GE(lut[i], lut[i - 1]) << i;
    }
  }
  EXPECT_EQ(lut[2047], 255);
}

TEST(DravikDenseFlow, AreaTablesCoverEachOutputOnce) {
  // Five cells onto two: 0, 1 and half of 2; the other half of 2, then 3 and 4.
  int32_t map[14] = {}, ofs[3] = {};
  float alpha[14] = {};
  computeResizeAreaTab(5, 2, map, alpha, ofs, 2.5);
  EXPECT_EQ(ofs[1], 3);
  EXPECT_EQ(ofs[2], 6);
  const int32_t wantMap[] = {0, 1, 2, 2, 3, 4};
  const float wantAlpha[] = {0.4f, 0.4f, 0.2f, 0.2f, 0.4f, 0.4f};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(map[k], wantMap[k]) << k;
    EXPECT_FLOAT_EQ(alpha[k], wantAlpha[k]) << k;
  }
  // Every output's weights add up to one, in both directions, for halvings and odd scales.
  for (const auto& [from, to] : {std::pair{500, 250}, {375, 187}, {1001, 500}, {93, 46}, {64, 64}}) {
    const AreaTables t = areaTables(from, from, to, to);
    for (int d = 0; d < to; ++d) {
      float sum = 0;
      for (int k = t.ofs[d]; k < t.ofs[d + 1]; ++k) {
        EXPECT_GE(t.map[k], 0);
        EXPECT_LT(t.map[k], from);
        sum += t.alpha[k];
      }
      EXPECT_NEAR(sum, 1.0f, 1e-5f) << from << " -> " << to << " at " << d;
    }
  }
}

TEST(DravikDenseFlow, GradientsAreOpenCvsAndPatchSumsTheNaiveOnes) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> value(0, 255);
  const int rows = 83, cols = 101, ps = 32, st = 24;
  Grid<uint8_t> img;
  img.resize(rows, cols);
  for (auto& v : img.v) v = static_cast<uint8_t>(value(rng));
  Grid<int16_t> gx, gy;
  spatialGradient(img, gx, gy);
  cv::Mat dx, dy;
  cv::spatialGradient(cv::Mat(rows, cols, CV_8UC1, img.v.data()), dx, dy, 3, cv::BORDER_REPLICATE);
  EXPECT_EQ(cv::countNonZero(dx != cv::Mat(rows, cols, CV_16SC1, gx.v.data())), 0);
  EXPECT_EQ(cv::countNonZero(dy != cv::Mat(rows, cols, CV_16SC1, gy.v.data())), 0);
  const int ws = (cols - ps) / st + 1, hs = (rows - ps) / st + 1;
  std::vector<float> sums(static_cast<size_t>(5) * ws * hs);
  patchSums(gx, gy, ps, st, ws, hs, sums.data());
  for (int i = 0; i < hs; ++i)
    for (int j = 0; j < ws; ++j) {
      double want[5] = {};
      for (int y = i * st; y < i * st + ps; ++y)
        for (int x = j * st; x < j * st + ps; ++x) {
          const double a = gx.at(y, x) / 8.0, b = gy.at(y, x) / 8.0;
          want[0] += a * a, want[1] += b * b, want[2] += a * b, want[3] += a, want[4] += b;
        }
      for (int c = 0; c < 5; ++c)
        EXPECT_NEAR(sums[(static_cast<size_t>(c) * hs + i) * ws + j], want[c],
                    1e-5 * (1 + std::fabs(want[c])))
            << c << " at " << i << "," << j;
    }
}

TEST(DravikDenseFlow, TheWindowsFlowIsSmoothedByAThreeByThreeBox) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> value(-6.0f, 6.0f);
  Grid<float> u;
  u.resize(37, 2 * 29);
  for (auto& v : u.v) v = value(rng);
  std::vector<float> ours(u.v.size());
  boxFlow(u, ours.data());
  cv::Mat want;
  cv::blur(cv::Mat(37, 29, CV_32FC2, u.v.data()), want, cv::Size(3, 3), cv::Point(-1, -1),
           cv::BORDER_REPLICATE);
  EXPECT_LT(cv::norm(want, cv::Mat(37, 29, CV_32FC2, ours.data()), cv::NORM_INF), 1e-5);
}

TEST(DravikDenseFlow, AreaResizeMatchesOpenCv) {
  // OpenCV rounds the halving's ties up and ours to even, so codes may differ by one.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> value(0, 255);
  for (const auto& [rows, cols, toRows, toCols] :
       {std::array{375, 500, 187, 250}, {750, 1000, 375, 500}, {281, 359, 140, 179}, {64, 64, 32, 32}}) {
    Grid<uint8_t> src;
    src.resize(rows, cols);
    for (auto& v : src.v) v = static_cast<uint8_t>(value(rng));
    Grid<uint8_t> ours;
    resizeArea(src, areaTables(cols, rows, toCols, toRows), ours);
    cv::Mat in(rows, cols, CV_8UC1, src.v.data()), want;
    cv::resize(in, want, cv::Size(toCols, toRows), 0, 0, cv::INTER_AREA);
    int worst = 0;
    for (int y = 0; y < toRows; ++y)
      for (int x = 0; x < toCols; ++x)
        worst = std::max(worst, std::abs(ours.at(y, x) - want.at<uint8_t>(y, x)));
    EXPECT_LE(worst, 1) << rows << " x " << cols;
  }
}

}  // namespace
}  // namespace vorta::dravik
