// The raw-value tables of the multi-frame network input, against values worked out by hand and, for
// the half-float form, against the formula through the independent binary16 decoding table.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "modules/plev/cv_bridge.h"
#include "modules/plev/ocl_fusion.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/shared_memory.h"

namespace vorta {
namespace {

TEST(PlevTables, RawTablesScaleTheBlackToWhiteSpanTo14Bits) {
  plev::RawLevels levels{.rawdark = 64, .rawsat = 1023, .pattern = 0};
  plev::ValueTables t;
  plev::setVstLut(levels, false, t);
  auto at = [&](int q, int x) { return static_cast<int16_t>(t.vst_tables[q][x]); };
  EXPECT_EQ(at(0, 64), 0);
  EXPECT_EQ(at(0, 1023), 16383);
  EXPECT_EQ(at(0, 0), -1093);
  EXPECT_EQ(at(0, -1023), -16384);
  // Each cell position reads its colour's row: red gain 2 at (0, 0) of RGGB, blue gain 0.5 at (1, 1).
  levels.wbbgr = {0.5f, 1, 2};
  plev::setVstLut(levels, false, t);
  EXPECT_EQ(at(0, 544), 16383);
  EXPECT_EQ(at(1, 544), int(std::nearbyint(16383.0 / 959 * 480)));
  EXPECT_EQ(at(3, 544), int(std::nearbyint(16383.0 / 959 * 240)));
}

// Binary16 codes with their values: zeros, subnormals, normals, and the top exponent read as a finite
// power like any other.
TEST(PlevTables, HalfTableDecodesEveryCode) {
  plev::Mat half;
  plev::setHalfLut(half);
  const float* h = half.ptr<float>();
  const struct {
    uint16_t code;
    double value;
  } known[] = {{0x0000, 0.0},
               {0x0001, 5.9604644775390625e-08},
               {0x03FF, 6.0975551605224609e-05},
               {0x0400, 6.103515625e-05},
               {0x3555, 0.333251953125},
               {0x3C00, 1.0},
               {0x3C01, 1.0009765625},
               {0xC000, -2.0},
               {0x7BFF, 65504.0},
               {0x7C00, 65536.0},
               {0x7FFF, 131008.0},
               {0xFFFF, -131008.0}};
  for (const auto& k : known) EXPECT_EQ(h[k.code], k.value) << std::hex << k.code;
  EXPECT_TRUE(std::signbit(h[0x8000]) && h[0x8000] == 0.0f);
  for (int i = 0; i < 65536; ++i) {
    const int e = (i >> 10) & 31, m = i & 1023;
    const double mag = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
    ASSERT_EQ(h[i], (i & 0x8000) ? -mag : mag) << i;
  }
}

// The noise model and the transfer parameters, worked by hand in the precision of each step.
TEST(PlevTables, NoiseModelAndTransferParametersHoldTheirWorkedValues) {
  std::vector<PLEV_FrameParam> frames(2);
  frames[0].sensorgain = 2, frames[0].ispgain = 1.5f;
  frames[1].sensorgain = 1, frames[1].ispgain = 1;
  std::vector<double> a, b;
  plev::setNoiseModel(a, b, 2, 1.0f, frames);
  EXPECT_DOUBLE_EQ(a[0], 0.31031451550377487);
  EXPECT_DOUBLE_EQ(b[0], 0.8142753849439432);
  plev::setNoiseModel(a, b, 2, 2.0f, frames);
  EXPECT_DOUBLE_EQ(a[1], 0.22023792861096061);
  EXPECT_DOUBLE_EQ(b[1], 1.0869016865657806);

  const struct {
    float sensorgain, ispgain, dni, alpha, beta;
  } vst[] = {{4, 1.5f, 1, 3.0117053985595703f, 3.4863440990448f},
             {1, 1, 0.5f, 24.43252182006836f, 58.12192916870117f}};
  for (const auto& v : vst) {
    plev::RawLevels l{.sensorgain = v.sensorgain, .ispgain = v.ispgain};
    l.dni = v.dni;
    plev::ValueTables t;
    plev::setVstParam(l, t);
    EXPECT_EQ(t.vst_alpha, v.alpha) << v.sensorgain;
    EXPECT_EQ(t.vst_beta, v.beta) << v.sensorgain;
  }
}

// The network's input codes and the output tables back to 14 bits, at values worked by hand.
TEST(PlevTables, NetworkCodeTablesHoldTheirWorkedValues) {
  plev::ValueTables t;
  plev::ModePlan plan;
  t.aimax = 65535;
  plev::setQuantLut(plan, t);
  auto quant = [&](int v) {
    return reinterpret_cast<const uint16_t*>(t.quant_lut.ptr<int16_t>())[v + 32768];
  };
  const int gamma[][2] = {{-32768, 0},   {0, 0},         {1, 796},       {100, 6456},
                          {8192, 47825}, {16382, 65533}, {16383, 65535}, {32767, 65535}};
  for (const auto& g : gamma) EXPECT_EQ(quant(g[0]), g[1]) << g[0];
  plan.bayerNetwork = true;
  t.aimax = 1023;
  plev::setQuantLut(plan, t);
  EXPECT_EQ(quant(8192), 512);
  EXPECT_EQ(quant(16383), 1023);
  t.aimax = 16383;
  plev::setQuantLut(plan, t);
  for (int v = 1; v < 16383; v += 97) ASSERT_EQ(quant(v), v);

  // Frames fused first with an RGB network: a 2.2 power back to 14 bits; otherwise a division by the
  // gain before the network, ties to even.
  plev::RawLevels l;
  plan = {};
  plan.fuseFirst = true;
  t.aimax = 65535;
  t.inverQnt_offset = 100;
  t.inverQnt_scale = 1.0f / 60000;
  plev::setOutputLuts(l, plan, t);
  const uint16_t* plain = t.plain_lut.ptr<uint16_t>();
  const uint16_t* inverse = t.inverse_lut.ptr<uint16_t>();
  EXPECT_EQ(plain[1], 0);
  EXPECT_EQ(plain[32768], 3566);
  EXPECT_EQ(plain[65535], 16383);
  EXPECT_EQ(inverse[0], 0);
  EXPECT_EQ(inverse[30000], 3592);
  EXPECT_EQ(inverse[59900], 16383);
  plan.fuseFirst = false;
  l.gain_before_clm = 2;
  plev::setOutputLuts(l, plan, t);
  EXPECT_EQ(t.plain_lut.ptr<uint16_t>()[1000], 500);
  EXPECT_EQ(t.plain_lut.ptr<uint16_t>()[1001], 500);
  EXPECT_EQ(t.plain_lut.ptr<uint16_t>()[1003], 502);
  EXPECT_EQ(t.plain_lut.ptr<uint16_t>()[40000], 16383);
}

// The raw tables of the half-float transfer mode for a 12-bit frame with gains.
struct HalfFloatTables {
  plev::RawLevels l{
      .rawdark = 256, .rawsat = 4095, .wbbgr = {1.8f, 1, 1.4f}, .sensorgain = 4, .ispgain = 1.5f};
  plev::ValueTables t;
  HalfFloatTables() {
    plev::setHalfLut(t.half_lut);
    plev::setVstParam(l, t);
    plev::setVstLut(l, true, t);
  }
};

TEST(PlevTables, HalfFloatTablesHoldTheStabilisedValueToHalfAStep) {
  const HalfFloatTables m;
  const plev::RawLevels& l = m.l;
  const plev::ValueTables& t = m.t;
  const double span = l.rawsat - l.rawdark;
  const float U = static_cast<float>((t.vst_alpha * span + t.vst_beta) / span);
  int worst = 0;
  for (int c = 0; c < 3; ++c) {
    for (int x = -l.rawsat; x <= l.rawsat; x += 7) {
      const double lin = l.ispgain * std::max(x - l.rawdark, 0);
      const double want = std::clamp((t.vst_alpha * lin + t.vst_beta) / span * l.wbbgr[c], 0.0, double(U));
      const double got = t.half_lut.ptr<float>()[t.vst_lut.ptr<uint16_t>(c)[x + l.rawsat]];
      const double step =
          want > std::ldexp(1.0, -14) ? std::ldexp(1.0, std::ilogb(want) - 10) : std::ldexp(1.0, -24);
      // Half a step, and the single-precision rounding of the value before its conversion.
      worst += std::abs(got - want) > 0.5 * step + want * std::ldexp(1.0, -22);
    }
  }
  EXPECT_EQ(worst, 0);
}

// The half-float mode's three output rows undo the raw table of their colour: a raw value's code comes
// back as the normal table's 14-bit value, to the code's half step carried through the curve.
TEST(PlevTables, HalfFloatOutputRowsInvertTheirColoursRawTable) {
  HalfFloatTables m;
  const plev::RawLevels& l = m.l;
  plev::ValueTables& t = m.t;
  plev::ModePlan plan;
  plan.variant = plev::NetworkVariant::kRaw;
  plev::setOutputLuts(l, plan, t);
  ASSERT_EQ(t.inverse_lut.rows, 3);
  ASSERT_EQ(t.inverse_lut.cols, 65536);
  const double span = l.rawsat - l.rawdark;
  const double top = (t.vst_alpha * span + t.vst_beta) / span;
  int worst = 0, tested = 0;
  for (int c = 0; c < 3; ++c) {
    for (int x = l.rawdark; x <= l.rawsat; x += 3) {
      // Values that the raw table clips at the top of the curve do not come back.
      if ((t.vst_alpha * l.ispgain * (x - l.rawdark) + t.vst_beta) / span * l.wbbgr[c] > 0.999 * top)
        continue;
      ++tested;
      const uint16_t code = t.vst_lut.ptr<uint16_t>(c)[x + l.rawsat];
      const double y = t.half_lut.ptr<float>()[code];
      const double want = std::min(16383.0 / span * l.ispgain * (x - l.rawdark) * l.wbbgr[c], 16383.0);
      // Half a step of the code at y, through the inverse curve's slope.
      const double tol = 0.5 * std::ldexp(1.0, std::ilogb(y) - 10) / t.vst_alpha * 16383 + 1;
      worst += std::abs(t.inverse_lut.ptr<uint16_t>(c)[code] - want) > tol;
    }
  }
  EXPECT_EQ(worst, 0);
  EXPECT_GT(tested, 1500);
  EXPECT_TRUE(t.plain_lut.empty());
}

// The raw variant's network output (R, G, B) comes back as B, G, R through each colour's own row of the
// output table; the network output itself is left alone.
TEST(PlevTables, RawVariantOutputGoesThroughItsColoursRows) {
  HalfFloatTables m;
  plev::ModePlan plan;
  plan.variant = plev::NetworkVariant::kRaw;
  plev::setOutputLuts(m.l, plan, m.t);
  const plev::Mat& inverse = m.t.inverse_lut;
  const int rows = 40, pixels = 7;
  std::vector<uint16_t> a(size_t(rows) * pixels * 3), b(a.size(), 0);
  std::mt19937 rng(5);
  for (uint16_t& v : a) v = static_cast<uint16_t>(rng());
  const std::vector<uint16_t> kept = a;
  const uint16_t* tables[3] = {inverse.ptr<uint16_t>(0), inverse.ptr<uint16_t>(1), inverse.ptr<uint16_t>(2)};
  plev::aisrInverse(a.data(), b.data(), rows, pixels, tables);
  EXPECT_EQ(a, kept);
  for (size_t p = 0; p < a.size(); p += 3)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(b[p + c], tables[c][a[p + 2 - c]]) << p;
  // With identity tables only the order of the channels changes.
  std::vector<uint16_t> identity(65536);
  for (int i = 0; i < 65536; ++i) identity[i] = static_cast<uint16_t>(i);
  const uint16_t* same[3] = {identity.data(), identity.data(), identity.data()};
  plev::aisrInverse(a.data(), b.data(), rows, pixels, same);
  for (size_t p = 0; p < a.size(); p += 3) ASSERT_EQ(b[p], a[p + 2]);
}

// The tile route's frame weights share every level by inverse variance: for two frames frame 0 gets
// 2 var1 / (var0 + var1), and the weights of a level sum to the frame count. The block merge's Q14
// shares are the same split of 16384, and its differences carry the reference's noise.
TEST(PlevTables, FrameWeightsAndMergeSharesSplitEachLevelByInverseVariance) {
  std::vector<std::vector<float>> weights;
  plev::setFrameWeights(weights, {0.5, 2}, {3, 1}, 2);
  ASSERT_EQ(weights.size(), 2u);
  ASSERT_EQ(weights[0].size(), size_t(plev::kMergeLevels));
  int wrong = 0;
  for (int v = 0; v < plev::kMergeLevels; ++v) {
    const double var0 = 0.5 * v + 3, var1 = 2.0 * v + 1;
    wrong += std::abs(weights[0][v] - 2 * var1 / (var0 + var1)) > 1e-6;
    wrong += std::abs(weights[0][v] + weights[1][v] - 2) > 1e-6;
  }
  EXPECT_EQ(wrong, 0);

  std::vector<PLEV_FrameParam> frames(3);
  frames[1].sensorgain = 2, frames[2].sensorgain = 4, frames[2].ispgain = 1.5f;
  std::vector<double> a, b;
  plev::setNoiseModel(a, b, 3, 2, frames);
  plev::setFrameWeights(weights, a, b, 3);
  plev::MergeNoise noise;
  plev::setMergeNoise(noise, 3, 2, frames);
  for (int f = 0; f < 3; ++f) {
    for (int v = 0; v < plev::kMergeLevels; v += 5) {
      wrong += std::abs(noise.share[f][v] * 3 / 16384 - weights[f][v]) > 1e-5;
      // Brighter levels are noisier in the higher-gain frames: their share falls with the level.
      if (f == 2 && v > 0) wrong += noise.share[f][v] > noise.share[f][v - 5];
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(noise.a[0], a[0]);
  EXPECT_EQ(noise.a[2], a[0] + a[2]);
  EXPECT_EQ(noise.b[1], b[0] + b[1]);
}

// The single-thread variants' gamma path: codes to linear values by the power 2.2 and back, every code
// restored, values outside [0, 1] clamped.
TEST(PlevTables, GammaPathRestoresEveryCodeAndClamps) {
  std::vector<uint16_t> codes(65536), back(65536);
  for (int i = 0; i < 65536; ++i) codes[i] = static_cast<uint16_t>(i);
  std::vector<float> linear(65536);
  plev::gammaToLinear(codes.data(), linear.data(), codes.size());
  EXPECT_EQ(linear[0], 0.0f);
  EXPECT_EQ(linear[65535], 1.0f);
  EXPECT_NEAR(linear[32768], std::pow(32768 / 65535.0, 2.2), 1e-7);
  plev::linearToGamma(linear.data(), back.data(), linear.size());
  EXPECT_EQ(back, codes);
  const float outside[3] = {-0.25f, 1.5f, 0.5f};
  uint16_t clamped[3];
  plev::linearToGamma(outside, clamped, 3);
  EXPECT_EQ(clamped[0], 0);
  EXPECT_EQ(clamped[1], 65535);
  EXPECT_EQ(clamped[2], static_cast<uint16_t>(std::rint(std::pow(0.5, 1 / 2.2) * 65535)));
}

// A frame that saw the reference two pixels to the right, with a flow of one luminance pixel, gives the
// reference's own network input inside the block; every sample sits in its colour's channel only.
TEST(PlevTables, WarpedFramesGiveTheReferencesNetworkInput) {
  const int W = 96, H = 64, shift = 2;
  const plev::RawLevels levels{.rawdark = 64, .rawsat = 1023, .pattern = 1};
  plev::ValueTables tables;
  plev::setVstLut(levels, false, tables);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> value(0, 1023);
  std::vector<plev::Mat> input = {plev::Mat(H, W, hx::HX_16SC1), plev::Mat(H, W, hx::HX_16SC1)};
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) input[0].ptr<int16_t>(y)[x] = static_cast<int16_t>(value(rng));
  }
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x)
      input[1].ptr<int16_t>(y)[x] = input[0].ptr<int16_t>(y)[std::max(x - shift, 0)];
  }
  std::vector<plev::Mat> corspd = {plev::Mat(H / 2, W / 2, hx::HX_32FC2),
                                   plev::Mat(H / 2, W / 2, hx::HX_32FC2)};
  for (int y = 0; y < H / 2; ++y) {
    for (int x = 0; x < W; ++x) {
      corspd[0].ptr<float>(y)[x] = 0;
      corspd[1].ptr<float>(y)[x] = (x & 1) ? 0.0f : shift / 2.0f;
    }
  }
  const plev::Rect rect(8, 4, 64, 48);
  const size_t step = 6 * rect.width + 10;
  std::vector<uint16_t> out(step * rect.height, 0xBEEF);
  plev::warpRawToNetwork({.count = 2, .frames = input, .flows = corspd, .tables = &tables, .levels = levels},
                         rect, out.data(), step);
  int wrong = 0;
  for (int y = 0; y < rect.height; ++y) {
    for (int x = 0; x < rect.width; ++x) {
      const uint16_t* px = out.data() + y * step + 6 * x;
      const int Y = rect.y + y, X = rect.x + x, pos = 2 * (Y & 1) + (X & 1);
      const int colour = plev::cellColour(1, pos);
      for (int c = 0; c < 3; ++c) {
        const uint16_t want = c == colour ? tables.vst_tables[pos][input[0].ptr<int16_t>(Y)[X]] : 0;
        wrong += px[c] != want;
        wrong += px[3 + c] != want;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// The finished block's channels take their colour's gains: B and R their own, G the mean of the two
// greens; both stacked images use the same gain rows, and results stop at 14 bits.
TEST(PlevTables, BlockLensShadingAppliesEachColoursGain) {
  const int pattern = 0;  // R G / G B
  const int P = plev::BlockGeometry{}.PADSZ, S = P / 2;
  const int base[4] = {2048, 4096, 6144, 8192};  // R, G, G, B in Q12
  std::array<plev::Mat, 4> gain;
  for (int q = 0; q < 4; ++q) {
    gain[q] = plev::Mat(S, S, hx::HX_16SC1);
    for (int r = 0; r < S; ++r) {
      for (int c = 0; c < S; ++c) gain[q].ptr<int16_t>(r)[c] = static_cast<int16_t>(base[q] + r + c);
    }
  }
  plev::Mat block(2 * P, P, hx::HX_16SC3);
  for (int r = 0; r < 2 * P; ++r) {
    for (int c = 0; c < P; ++c) {
      int16_t* v = block.ptr<int16_t>(r) + 3 * c;
      v[0] = static_cast<int16_t>(r < P ? 1000 : 9000), v[1] = 2000, v[2] = 3000;
    }
  }
  plev::runTask(plev::Range(0, block.rows), plev::PLEV::RunLSC(pattern, gain, P, nullptr, block), -1);
  int wrong = 0;
  for (int r = 0; r < 2 * P; ++r) {
    const int gr = (r % P) / 2;
    for (int c = 0; c < P; ++c) {
      const int d = gr + c / 2;
      const double b = (r < P ? 1000 : 9000) * (8192 + d) / 4096.0;
      const double g = 2000 * ((4096 + d) + (6144 + d)) / 2 / 4096.0;
      const double red = 3000 * (2048 + d) / 4096.0;
      const int16_t* v = block.ptr<int16_t>(r) + 3 * c;
      wrong += std::abs(v[0] - std::min(b, 16383.0)) > 0.5 + 1e-9;
      wrong += std::abs(v[1] - g) > 0.5 + 1e-9;
      wrong += std::abs(v[2] - red) > 0.5 + 1e-9;
    }
  }
  EXPECT_EQ(wrong, 0);
}

// The GPU record of a run: sizes, pattern words, flow depth, result type and the two noise models.
TEST(PlevTables, TheGpuRecordHoldsTheRun) {
  struct Case {
    int cols, rows, pattern;
    bool bayerNetwork;
    uint32_t pat, rawft;
    int coarsest, resultType, aibit;
  };
  const Case cases[] = {
      {4000, 3000, 0, false, 0x16161616, 0x1b1b1b1b, 4, 1, 16},
      {1088, 1088, 1, true, 0x94949494, 0xe4e4e4e4, 2, 2, 14},
  };
  for (const Case& c : cases) {
    const double rawA[] = {0.5, 0.25, 0.125}, rawB[] = {3, 2, 1};
    plev::OclRunSource run{.count = 3, .brows = c.rows, .bcols = c.cols, .rawA = rawA, .rawB = rawB};
    run.levels.pattern = c.pattern;
    run.plan.bayerNetwork = c.bayerNetwork;
    run.plan.aibit = c.aibit;
    run.levels.sensorgain = 4, run.levels.ispgain = 1.5f, run.levels.noise_scale = 2;
    run.verbose = plev::kVerboseValues;
    plev::OclMfPara p;
    plev::OclMfFrameBufs bufs;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(plev::fillOclRecords(run, p, bufs), kOk);
    const std::string text = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.hcols, c.cols / 2);
    EXPECT_EQ(p.hrows, c.rows / 2);
    EXPECT_EQ(p.pat, c.pat);
    EXPECT_EQ(p.rawft, c.rawft);
    EXPECT_EQ(p.dis.finest_scale, 1);
    EXPECT_EQ(p.dis_coarsest, c.coarsest);
    EXPECT_EQ(p.result_type, c.resultType);
    EXPECT_EQ(p.aibit, c.aibit);
    EXPECT_EQ(p.dis_type[1], 1);
    EXPECT_EQ(p.dis_type[2], 0);
    EXPECT_FLOAT_EQ(p.iso_gain, 600);
    // G = 600: s = f32(2 x f32(4.003910541534424)) = 0x1.004012p+3; a = f32(f32(G x 0.0005 + 0.0050057)
    // x s) and b = f32(f32(G^2 x 7.06e-7 + G x 0.000394 + 0.225) x s), the polynomials in double.
    // Scaling the double polynomial by s before one rounding gives b = 0x1.6eb992p+2 instead.
    EXPECT_EQ(p.noise_a, 0x1.38a194p+1f);
    EXPECT_EQ(p.noise_b, 0x1.6eb994p+2f);
    EXPECT_FLOAT_EQ(p.rawA_list[1], 0.25f);
    EXPECT_FLOAT_EQ(p.rawB_list[2], 1.0f);
    EXPECT_EQ(bufs.count, 3);
    // Names (the field's expression) right-aligned in 30 columns; one line per scale from the finest
    // to the one below the coarsest, one per frame.
    auto line = [](const std::string& name, const std::string& value) {
      return std::string(30 - name.size(), ' ') + name + "=" + value + "\n";
    };
    auto lines = [&text](const std::string& name) {
      int n = 0;
      for (size_t at = text.find(name + "="); at != std::string::npos; at = text.find(name + "=", at + 1))
        ++n;
      return n;
    };
    EXPECT_EQ(text.find(line("para.bcols", std::to_string(c.cols))), 0u) << text;
    EXPECT_NE(text.find(line("para.dis.patch_size[i]", "8")), std::string::npos);
    EXPECT_EQ(lines("para.dis.patch_size[i]"), c.coarsest - 1);
    EXPECT_NE(text.find(line("para.rawA_list[i]", "0.125000")), std::string::npos);
    EXPECT_EQ(lines("para.rawA_list[i]"), 3);
    EXPECT_EQ(lines("para.wbbgr[i]"), 3);
  }
  // Seven frames: refused before any field is written.
  plev::OclMfPara p;
  plev::OclMfFrameBufs bufs;
  p.bcols = 1, bufs.count = 2;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(plev::fillOclRecords({.count = 7, .bcols = 640}, p, bufs), kInvalidArgument);
  EXPECT_NE(
      ::testing::internal::GetCapturedStderr().find(
          "E/plev::error: Error Assertion failed (-215): (HX_Assert failed: count <= OCL_MAX_FRAME) in , "
          "file , line -1\n"),
      std::string::npos);
  EXPECT_EQ(p.bcols, 1);
  EXPECT_EQ(bufs.count, 2);
}

// The automatic reference choice sums up to crop rows x crop cols x 511 in 32 bits: a luminance whose
// centre crop (three quarters of each side) passes INT_MAX is refused with its line; one just below is
// scored, and the textured frame wins over the flat one.
TEST(PlevTables, TheAutomaticReferenceChoiceRefusesACropTooLargeForItsSums) {
  struct Case {
    int rows, cols;
    Status status;
  };
  plev::Mat gamma8(1, 2048, hx::HX_8UC1);
  for (int v = 0; v < 2048; ++v) gamma8.ptr<uint8_t>()[v] = static_cast<uint8_t>(v / 8);
  for (const Case c : {Case{2720, 2736, kOk}, Case{2736, 2736, kInvalidArgument}}) {
    std::vector<plev::Mat> lum = {plev::Mat(c.rows, c.cols, hx::HX_16SC1),
                                  plev::Mat(c.rows, c.cols, hx::HX_16SC1)};
    for (int r = 0; r < c.rows; ++r) {
      for (int x = 0; x < c.cols; ++x) {
        lum[0].ptr<int16_t>(r)[x] = 1000;
        lum[1].ptr<int16_t>(r)[x] = static_cast<int16_t>(((r / 4 + x / 4) & 1) * 1600 + 200);
      }
    }
    int ref = -1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(plev::chooseReference(lum, -1, gamma8, &ref), c.status) << c.rows;
    const std::string text = ::testing::internal::GetCapturedStderr();
    const bool refused = text.find(
                             "E/plev::error: Error Assertion failed (-215): (HX_Assert failed: row[1] * "
                             "col[1] * INT64_C(511) < INT_MAX) in , file , line -1\n") != std::string::npos;
    EXPECT_EQ(refused, c.status != kOk) << text;
    EXPECT_EQ(ref, c.status == kOk ? 1 : -1) << "a refusal leaves the choice unset";
  }
}

// Scores worked by hand on 16 x 16 luminance images: the crop leaves 2 rows and columns out at each
// side, so 144 pixels and k = 7 (7.2 truncated); a pixel of the crop's first row or column has no
// gradient of its own but gives one to its neighbour below or to its right.
TEST(PlevTables, TheReferenceIsTheFrameWithTheLargestGradients) {
  plev::Mat gamma8(1, 2048, hx::HX_8UC1);
  for (int v = 0; v < 2048; ++v) gamma8.ptr<uint8_t>()[v] = static_cast<uint8_t>(std::min(v, 255));
  auto frame = [](std::initializer_list<std::array<int, 3>> crop, bool noisyBorder) {
    plev::Mat m(16, 16, hx::HX_16SC1);
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const bool outside = y < 2 || x < 2 || y >= 14 || x >= 14;
        m.ptr<int16_t>(y)[x] = static_cast<int16_t>(noisyBorder && outside ? ((x + y) & 1) * 255 : 0);
      }
    }
    for (const auto& p : crop) m.ptr<int16_t>(2 + p[0])[2 + p[1]] = static_cast<int16_t>(p[2]);
    return m;
  };
  const std::vector<plev::Mat> lum = {
      frame({}, true),                                                 // only outside the crop: 0
      frame({{5, 5, 100}}, false),                                     // 200 + 100 + 100
      frame({{7, 3, 100}}, false),                                     // the same, elsewhere
      frame({{2, 2, 70}, {2, 8, 70}, {8, 2, 70}, {8, 8, 70}}, false),  // 4 x 140 + 3 x 70
      frame({{0, 5, 90}, {5, 0, 50}}, false),                          // 90 + 50
  };
  const uint32_t scores[] = {0, 400, 400, 770, 140};
  for (size_t i = 0; i < lum.size(); ++i)
    EXPECT_EQ(plev::sharpness(lum[i], gamma8.ptr<uint8_t>()), scores[i]) << i;
  const struct { int given, ref; } choices[] = {{-1, 1}, {-2, 1}, {-3, 3}, {-4, 3}, {-5, 2}, {2, 2}, {9, 4}};
  for (const auto& c : choices) {
    int ref = -1;
    EXPECT_EQ(plev::chooseReference(lum, c.given, gamma8, &ref), kOk);
    EXPECT_EQ(ref, c.ref) << "given " << c.given;
  }
}

// A 12-bit frame's linearising tables, worked by hand: black levels (R, Gr, Gb, B) 256, 260, 264, 272
// at 14 bits are 64, 65, 66, 68 at 12; white balance (R, G, B) 2, 1, 1.5; gain 1.25.
TEST(PlevTables, LinearisingTablesMapBlackToZeroAndWhiteTo14Bits) {
  PLEV_FrameParam f;
  f.depth = 12;
  f.blacklevel = {256, 260, 264, 272};
  f.awb = {2, 1, 1.5f};
  f.ispgain = 1.25f;
  plev::Mat tables;
  plev::linearTables(f, 4095, tables);
  auto at = [&](int row, int x) { return tables.ptr<int16_t>(row)[x + 32768]; };
  const struct {
    int row, x, value;
  } points[] = {{0, 68, 0},     {0, 1000, 7109}, {0, 4095, 16383}, {0, -32768, -16384},
                {1, 0, -335},   {1, 66, 0},      {2, 2000, 9833},  {2, 65, 0},
                {3, 500, 4430}, {3, 64, 0},      {4, 16383, 2047}, {4, 8000, 1000},
                {4, -5, 0},     {4, 4, 0},       {4, 5, 1},        {4, 20000, 2047}};
  for (const auto& p : points) EXPECT_EQ(at(p.row, p.x), p.value) << "row " << p.row << ", x " << p.x;
}

// The quad-Bayer luminance weighs the columns of a 4 x 4 cell (c0, c1, c0, c1) in its top two rows and
// (c2, c3, c2, c3) in its bottom two: RGGB with white balance (B, G, R) 0.5, 1, 2 gives c = 2, 1, 1, 0.5.
TEST(PlevTables, QuadLuminanceWeighsAlternateColumns) {
  plev::RunParams run;
  run.count = 1;
  run.plan.quadBayer = true;
  run.plan.lumShift = 2;
  run.levels.rawsat = 2047;
  run.levels.wbbgr = {0.5f, 1, 2};
  plev::FrameGeometry sizes;
  sizes.brows = 8, sizes.bcols = 8;
  const struct {
    int y, x, lum;
  } samples[] = {{0, 0, 100}, {0, 1, 50}, {0, 2, 100}, {1, 3, 50},
                 {2, 0, 50},  {2, 2, 50}, {3, 1, 25},  {3, 3, 25}};
  for (const auto& s : samples) {
    plev::AlignmentResults aligned;
    aligned.input.emplace_back(8, 8, hx::HX_16SC1);
    plev::cvView(aligned.input[0]).setTo(0);
    aligned.input[0].ptr<int16_t>(s.y + 4)[s.x + 4] = 800;
    plev::calInputLum(run, sizes, {}, aligned);
    EXPECT_EQ(aligned.luminary[0].ptr<int16_t>(1)[1], s.lum) << s.y << "," << s.x;
    EXPECT_EQ(aligned.luminary[0].ptr<int16_t>(0)[0], 0);
  }
}

// The chosen reference moves to entry 0 of every per-frame array, its noise model and its shared
// blocks' descriptors with it; a given reference is kept (the last frame at most), and one of -count
// or less is the middle frame.
TEST(PlevTables, TheReferenceMovesToEntryZeroWithItsNoiseModel) {
  struct Case {
    int given, ref;
  };
  for (const Case c : {Case{1, 1}, Case{7, 2}, Case{-3, 1}, Case{0, 0}}) {
    plev::RunParams run;
    run.count = 3, run.idxref = c.given;
    run.frames.resize(3);
    for (int i = 0; i < 3; ++i) run.frames[i].depth = 10 + i;
    run.rpc_fd = {5, 6, 7, 0};
    plev::AlignmentResults aligned;
    aligned.luminary = {plev::Mat(4, 4, hx::HX_16SC1), plev::Mat(4, 4, hx::HX_16SC1),
                        plev::Mat(4, 4, hx::HX_16SC1)};
    const std::vector<plev::Mat> lum = aligned.luminary;
    // Every per-frame image moves as a header: the frames, flows, tile grids, demosaiced pictures and
    // their luminance.
    std::vector<plev::Mat>* images[] = {&aligned.input, &aligned.corspd, &aligned.tilecorspd, &aligned.bgr,
                                        &aligned.bgrluminary};
    for (std::vector<plev::Mat>* v : images) {
      *v = {plev::Mat(2, 2, hx::HX_16SC1), plev::Mat(2, 2, hx::HX_16SC1), plev::Mat(2, 2, hx::HX_16SC1)};
    }
    std::vector<std::vector<plev::Mat>> before;
    for (std::vector<plev::Mat>* v : images) before.push_back(*v);
    plev::FlowBlocks blocks;
    blocks.flow_fd = {8, 9, 10}, blocks.lum_fd = {11, 12, 13};
    plev::ValueTables tables;
    tables.rawA = {1, 2, 3}, tables.rawB = {4, 5, 6};
    tables.frame_weight_lut = {{20}, {21}, {22}};
    run.verbose = plev::kVerboseValues;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(plev::swapReference(plev::Mat(), run, aligned, blocks, tables), kOk);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The line, only when frames move: two GBK vertical bars and a blank, left-aligned in 40 columns.
    const std::string line =
        "\xA9\xA6 \xA9\xA6" + std::string(35, ' ') + "idxref = " + std::to_string(c.ref) + "\n";
    EXPECT_EQ(out.find(line) != std::string::npos, c.ref != 0) << c.given << ": " << out;
    EXPECT_EQ(out.find("idxref") != std::string::npos, c.ref != 0) << c.given;
    for (size_t k = 0; k < before.size(); ++k) {
      EXPECT_EQ((*images[k])[0].data, before[k][c.ref].data) << c.given << ", image " << k;
      EXPECT_EQ((*images[k])[c.ref].data, before[k][0].data) << c.given << ", image " << k;
    }
    EXPECT_EQ(tables.frame_weight_lut[0][0], 20 + c.ref) << c.given;
    EXPECT_EQ(run.idxref, c.ref) << c.given;
    EXPECT_EQ(aligned.luminary[0].data, lum[c.ref].data) << c.given;
    EXPECT_EQ(run.frames[0].depth, 10 + c.ref) << c.given;
    EXPECT_EQ(run.rpc_fd[0], 5 + c.ref) << c.given;
    EXPECT_EQ(blocks.flow_fd[0], 8 + c.ref) << c.given;
    EXPECT_EQ(blocks.lum_fd[0], 11 + c.ref) << c.given;
    EXPECT_EQ(tables.rawA[0], 1 + c.ref) << c.given;
    EXPECT_EQ(tables.rawB[0], 4 + c.ref) << c.given;
    EXPECT_EQ(tables.rawA[c.ref], 1) << c.given;
  }
}

// The shared-memory allocator answers -1 for an empty request and for a caller kind without a
// pointer; FastRPC and heap kinds hand out blocks with their descriptor.
TEST(PlevTables, SharedMemoryAllocatorKeepsItsMinusOneRule) {
  void* record = nullptr;
  ASSERT_EQ(plev::plev_ion_init(&record), 0);
  const auto* kind = static_cast<const int32_t*>(record);
  EXPECT_EQ(*kind, 1);
  void* p = nullptr;
  int32_t fd = -7;
  EXPECT_EQ(plev::plev_mem_alloc(kind, 64, &p, &fd), 0);
  EXPECT_NE(p, nullptr);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(plev::plev_mem_free(kind, 64, p), 0);
  p = nullptr;
  EXPECT_EQ(plev::plev_mem_alloc(kind, 0, &p, &fd), -1);
  plev::plev_mem_free(kind, 0, p);
  const int32_t heap = 4, caller = 2;
  EXPECT_EQ(plev::plev_mem_alloc(&heap, 16, &p, &fd), 0);
  EXPECT_EQ(fd, 0);
  plev::plev_mem_free(&heap, 16, p);
  int16_t own[8];
  p = nullptr;
  EXPECT_EQ(plev::plev_mem_alloc(&caller, 16, &p, &fd), -1);
  p = own;
  EXPECT_EQ(plev::plev_mem_alloc(&caller, 16, &p, &fd), 0);
  EXPECT_EQ(p, own);
  EXPECT_EQ(plev::plev_mem_free(&caller, 16, p), 0);
  EXPECT_EQ(plev::plev_ion_uninit(record), 0);
}

// A frame's luminance lies at the start of its flow block, under the flow's descriptor, except on the
// whole-image route (which warps the luminance by the flow) and the tile route; the release frees
// each block once.
TEST(PlevTables, TheLuminanceSharesItsFlowBlockWhereNoStepReadsBoth) {
  void* record = nullptr;
  ASSERT_EQ(plev::plev_ion_init(&record), 0);
  const auto* ion = static_cast<const int32_t*>(record);
  for (const int mode : {3, 3 | (1 << 8), 35}) {
    plev::FlowBlocks b;
    ASSERT_EQ(plev::makeFlowBlocks(plev::ModePlan{}, ion, 640, 544, 2, mode, false, b), kOk);
    ASSERT_EQ(b.flow_blocks.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const bool shared = mode == 3;
      EXPECT_EQ(b.lum_blocks[i] == b.flow_blocks[i], shared) << "mode " << mode;
      EXPECT_EQ(b.lum_fd[i] == b.flow_fd[i], shared || b.flow_fd[i] == 0) << "mode " << mode;
      EXPECT_NE(b.lum_blocks[i], nullptr);
    }
    plev::freeFlowBlocks(ion, b);
  }
  // The tile layout's print: per frame the tile grid, the full-size luminance, the half-size pairs that
  // view the start of its block, and the half-size luminance, then the two descriptors.
  plev::FlowBlocks b;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(plev::makeFlowBlocks(plev::ModePlan{}, ion, 640, 544, 2, 35, true, b), kOk);
  std::istringstream text(::testing::internal::GetCapturedStdout());
  std::vector<std::string> names, values;
  for (std::string line; std::getline(text, line);) {
    const size_t eq = line.find('=');
    if (eq != 30) continue;  // a value line's name is right-aligned in 30 columns
    const size_t first = line.find_first_not_of(' ');
    names.push_back(line.substr(first, eq - first));
    values.push_back(line.substr(eq + 1));
  }
  const std::vector<std::string> frame = {"(void*)m->tilecorspd[i].data",
                                          "(void*)m->bgrluminary[i].data",
                                          "(void*)m->corspd[i].data",
                                          "(void*)m->luminary[i].data",
                                          "m->flow_fd[i]",
                                          "m->lum_fd[i]"};
  ASSERT_EQ(names.size(), 2 * frame.size());
  for (size_t i = 0; i < 2; ++i) {
    for (size_t k = 0; k < frame.size(); ++k) EXPECT_EQ(names[i * frame.size() + k], frame[k]);
    EXPECT_EQ(values[i * frame.size() + 2], values[i * frame.size() + 1]) << "frame " << i;
    EXPECT_NE(values[i * frame.size() + 3], values[i * frame.size() + 1]) << "frame " << i;
  }
  plev::freeFlowBlocks(ion, b);
  EXPECT_EQ(plev::plev_ion_uninit(record), 0);
}

}  // namespace
}  // namespace vorta
