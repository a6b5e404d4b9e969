/*
 * Checks the tone mapper in two ways: broad properties of its output, and sample-for-sample
 * equality with a slow reference. The reference takes its brightness gains, level sizes, contrast
 * stretch and curves from the module itself, and works the weights, pyramids, fusion and final
 * gain independently. Separate tests pin those borrowed pieces to formulas and worked values, so
 * an error shared by both sides of the comparison can still show there. A context must be
 * initialised before its curves are read, and a run overwrites its image, so the tests keep their
 * own input.
 */
#include "modules/plev/tone_mapping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "image/hx/resize.h"
#include "modules/plev/cv_bridge.h"

namespace vorta::plev {
namespace {

// Builds a three-channel image from a function of row, column and channel. The plain function
// pointer accepts only lambdas without captures, and values have to fit int16_t because the cast
// does not clamp them.
Mat image(int rows, int cols, int (*value)(int r, int c, int ch)) {
  Mat m(rows, cols, hx::HX_16SC3);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      for (int ch = 0; ch < 3; ++ch) m.ptr<int16_t>(r)[3 * c + ch] = static_cast<int16_t>(value(r, c, ch));
    }
  }
  return m;
}

// The size is odd both ways, 121 x 203, so the half-size stages get 60 x 101 and the last row and
// column have no full 2 x 2 cell. The bounds are checked per sample, the brightening only on the
// mean gain.
TEST(PlevToneMapping, BrightensDarkScenesAndNeverDarkens) {
  struct Case {
    const char* name;
    int (*value)(int, int, int);
    bool brighter;
  };
  const Case cases[] = {
      {"black", [](int, int, int) { return 0; }, false},
      {"dark ramp", [](int r, int c, int ch) { return 300 + 4 * c + 2 * r + 100 * ch; }, true},
      {"bright", [](int, int c, int) { return 12000 + 10 * (c % 200); }, false},
  };
  for (const Case& k : cases) {
    hdrp_ctx ctx;
    hdrp_init(&ctx);
    ctx.maxval = 16383;
    ctx.image = image(121, 203, k.value);
    // Built a second time from the same function because hdrp_run writes its result into
    // ctx.image.
    const Mat before = image(121, 203, k.value);
    hdrp_run(&ctx);
    double gain = 0;
    for (int r = 0; r < before.rows; ++r) {
      for (int i = 0; i < 3 * before.cols; ++i) {
        const int in = before.ptr<int16_t>(r)[i], out = ctx.image.ptr<int16_t>(r)[i];
        ASSERT_GE(out, std::min(in, 16383)) << k.name;
        ASSERT_LE(out, 16383) << k.name;
        // A zero sample counts as gain 1, which avoids a division by zero and makes the black
        // image average 1, below the 1.1 limit.
        gain += in > 0 ? double(out) / in : 1;
      }
    }
    gain /= before.rows * 3.0 * before.cols;
    if (k.brighter) {
      EXPECT_GT(gain, 1.5) << k.name;
    } else {
      EXPECT_LT(gain, 1.1) << k.name;
    }
  }
}

// hdrp_run as its steps read, with plain matrices: the brightness and the contrast stretch come from
// their own functions (tested below), the curves from the tables; the exposures and weights, the
// pyramids, the fusion, the gain and the multiply are worked here from the steps' words.
std::vector<int16_t> referenceToneMap(const Mat& img, int maxval, const Mat& curves) {
  // Integer halves: the gray plane, the pyramids and the gain work at hr x hc, and an odd last row
  // or column has no cell there.
  const int rows = img.rows, cols = img.cols, hr = rows / 2, hc = cols / 2;
  const auto* fwd = reinterpret_cast<const uint16_t*>(curves.ptr<int16_t>(0));
  const auto* inv = reinterpret_cast<const uint16_t*>(curves.ptr<int16_t>(1));
  Mat grayMat(hr, hc, hx::HX_16SC1);
  // Fills grayMat as well as returning the three exposure gains, so it has to run before gray is
  // read. The scale stretches the range to 16383; for maxval 12000 it is about 1.365.
  const Evals evals = brightness(img, 16383.0f / static_cast<float>(maxval), grayMat);
  const cv::Mat gray = cvView(grayMat).clone();
  const std::vector<TmoLevel> table = levelTable(hr, hc);
  const int L = static_cast<int>(table.size());
  // Step 2: the exposures through the forward curve, and the weights by the middle one's top bits.
  std::vector<std::vector<cv::Mat>> E(3, std::vector<cv::Mat>(L)), W(3, std::vector<cv::Mat>(L));
  for (int l = 0; l < L; ++l)
    for (int i = 0; i < 3; ++i) {
      E[i][l] = cv::Mat(table[l].rows, table[l].cols, CV_16SC1, cv::Scalar(0));
      W[i][l] = cv::Mat(table[l].rows, table[l].cols, CV_16SC1, cv::Scalar(0));
    }
  int k[3];
  // Q12 gains: 1.414214 * 4096 = 5792.6 becomes 5793. The cap of 65536 keeps the product with the
  // largest int16_t, 65536 * 32767 = 2147418112, inside a 32-bit int.
  for (int i = 0; i < 3; ++i) k[i] = std::min(static_cast<int>(std::nearbyint(evals[i] * 4096)), 65536);
  for (int r = 0; r < hr; ++r)
    for (int c = 0; c < hc; ++c) {
      const int y = gray.at<int16_t>(r, c);
      for (int i = 0; i < 3; ++i)
        E[i][0].at<int16_t>(r, c) = static_cast<int16_t>(fwd[std::min((k[i] * y) >> 12, 16383)]);
      // The shift takes 0..16383 down to 0..255, and the factor is 1 / 255. The weights therefore
      // change only in 256 steps, just as the module's weight tables do.
      const double x = (E[1][0].at<int16_t>(r, c) >> 6) * 0.00392156862745098;
      double hi = 0, mid = 0;
      // Ramps join the three plateaus. For a shifted value of 133, x = 0.5216, so hi = 0.0261 and
      // mid = 0.9739, which become 107 and 3988 in Q12.
      if (x >= 0.58) {
        hi = 1;
      } else if (x >= 0.52) {
        hi = (x - 0.52) / 0.05999999999999994;
        mid = 1 - hi;
      } else if (x >= 0.42) {
        mid = 1;
      } else if (x >= 0.36) {
        mid = (x - 0.36) / 0.06;
      }
      // Both weights are truncated and the third takes the remainder, so the three sum to exactly
      // 4096. For 107 and 3988 that leaves 1, not 0, on the third exposure.
      const int hiT = static_cast<int>(hi * 4096), midT = static_cast<int>(mid * 4096);
      // A bright middle exposure puts its weight on the first, unbrightened exposure, and a dark
      // one on the third, which has the largest gain.
      W[0][0].at<int16_t>(r, c) = static_cast<int16_t>(hiT);
      W[1][0].at<int16_t>(r, c) = static_cast<int16_t>(midT);
      W[2][0].at<int16_t>(r, c) = static_cast<int16_t>(4096 - hiT - midT);
    }
  // Step 3: Gaussian pyramids of all six, then Laplacian levels of the exposures, fine to coarse.
  for (auto* P : {&E[0], &E[1], &E[2], &W[0], &W[1], &W[2]})
    for (int l = 1; l < L; ++l) cv::pyrDown((*P)[l - 1], (*P)[l], (*P)[l].size(), cv::BORDER_REFLECT_101);
  // Done in place, so the order matters: level l subtracts the expanded level l + 1 while that one
  // still holds its Gaussian values. The coarsest level is never changed and carries the base of
  // the image.
  for (int i = 0; i < 3; ++i)
    for (int l = 0; l + 1 < L; ++l) {
      cv::Mat up;
      cv::pyrUp(E[i][l + 1], up, E[i][l].size(), cv::BORDER_REFLECT_101);
      for (int r = 0; r < up.rows; ++r)
        for (int c = 0; c < up.cols; ++c) {
          const int d = E[i][l].at<int16_t>(r, c) - up.at<int16_t>(r, c);
          E[i][l].at<int16_t>(r, c) = static_cast<int16_t>(std::clamp(d, -32768, 32767));
        }
    }
  // Step 4: the weighted sum, coarse to fine, each level added onto the expanded coarser result.
  cv::Mat R(table[L - 1].rows, table[L - 1].cols, CV_16SC1, cv::Scalar(0));
  // R starts as zeros of the coarsest size, so the first pass stores the weighted sum alone.
  // Afterwards R already has the size of the next finer level, which is why the loops take their
  // bounds from R.
  for (int l = L - 1; l >= 0; --l) {
    for (int r = 0; r < R.rows; ++r)
      for (int c = 0; c < R.cols; ++c) {
        int sum = 0;
        for (int i = 0; i < 3; ++i) sum += E[i][l].at<int16_t>(r, c) * W[i][l].at<int16_t>(r, c);
        R.at<int16_t>(r, c) =
            static_cast<int16_t>(std::clamp(R.at<int16_t>(r, c) + (sum >> 12), -32768, 32767));
      }
    if (l >= 1) {
      cv::Mat up;
      cv::pyrUp(R, up, cv::Size(table[l - 1].cols, table[l - 1].rows), cv::BORDER_REFLECT_101);
      R = up;
    }
  }
  Mat blend(hr, hc, hx::HX_16SC1), adjusted(hr, hc, hx::HX_16SC1);
  R.copyTo(cvView(blend));
  stretchContrast(blend, adjusted);
  // Step 6: the Q12 gain, never below 1.0.
  Mat gain(hr, hc, hx::HX_16SC1);
  for (int r = 0; r < hr; ++r)
    for (int c = 0; c < hc; ++c) {
      // A gray value of zero or less divides as 1.
      const uint32_t d = static_cast<uint32_t>(std::max<int>(gray.at<int16_t>(r, c), 1));
      const uint32_t lin = inv[static_cast<uint16_t>(adjusted.ptr<int16_t>(r)[c])];
      // Taking the larger of d and lin keeps the gain at 4096 or more, and the limit of 32767
      // keeps it just under 8. With d = 1000 and lin = 3000 the gain is 12288, or 3.0.
      gain.ptr<int16_t>(r)[c] = static_cast<int16_t>(std::min<uint32_t>((std::max(d, lin) << 12) / d, 32767));
    }
  // Step 7: the gain at full size, each sample's product shifted down with 1 added when negative.
  Mat full;
  hx::resize(gain, full, hx::Size(cols, rows), hx::INTER_LINEAR);
  std::vector<int16_t> out(static_cast<size_t>(rows) * cols * 3);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      for (int ch = 0; ch < 3; ++ch) {
        const int prod = full.ptr<int16_t>(r)[c] * img.ptr<int16_t>(r)[3 * c + ch];
        // The shift rounds toward minus infinity, and the added 1 moves negative results up: -5000
        // gives -2 + 1 = -1. An exact multiple moves too, -4096 giving 0, so a truncating division
        // would not match here.
        const int v = (prod >> 12) + (prod < 0 ? 1 : 0);
        out[(static_cast<size_t>(r) * cols + c) * 3 + ch] =
            static_cast<int16_t>(std::clamp(std::min(v, maxval), -32768, 32767));
      }
  return out;
}

TEST(PlevToneMapping, RunEqualsItsStepsWorkedOneByOne) {
  struct Case {
    const char* name;
    int rows, cols, maxval, lo, hi;
  } const cases[] = {
      {"dark", 26, 44, 16383, 0, 2500},         // gain held at 8, weights on the dark exposure
      {"mid", 40, 30, 16383, 3000, 9000},       // the middle weights' ramps
      {"negative", 34, 50, 16383, -400, 1500},  // negative products in the multiply
      {"maxval", 48, 64, 12000, 2000, 16000},   // samples limited to maxval
      {"black", 20, 24, 16383, 0, 0},           // every gain 4096: the image comes back unchanged
  };
  for (const Case& k : cases) {
    // Seeding with the row count gives each case a repeatable image of its own.
    std::mt19937 rng(k.rows);
    std::uniform_int_distribution<int> v(k.lo, k.hi);
    Mat img(k.rows, k.cols, hx::HX_16SC3);
    for (int r = 0; r < k.rows; ++r)
      for (int i = 0; i < 3 * k.cols; ++i) {
        // A smooth field with noise, so that every pyramid level carries detail.
        const double s = 0.5 + 0.5 * std::sin(r * 0.3) * std::cos(i * 0.05);
        // s lies in 0..1, so samples stay between lo and hi: a draw of 9000 from 3000..9000 at s =
        // 0.5 gives 6000.
        img.ptr<int16_t>(r)[i] = static_cast<int16_t>(k.hi == k.lo ? k.lo : k.lo + (v(rng) - k.lo) * s);
      }
    hdrp_ctx ctx;
    hdrp_init(&ctx);
    ctx.maxval = k.maxval;
    img.copyTo(ctx.image);
    // Computed from the untouched img and the context's own curves, before the run replaces
    // ctx.image.
    const std::vector<int16_t> want = referenceToneMap(img, k.maxval, ctx.curves);
    hdrp_run(&ctx);
    int wrong = 0;
    for (int r = 0; r < k.rows; ++r)
      for (int i = 0; i < 3 * k.cols; ++i)
        wrong += ctx.image.ptr<int16_t>(r)[i] != want[static_cast<size_t>(r) * 3 * k.cols + i];
    EXPECT_EQ(wrong, 0) << k.name;
    if (k.hi == k.lo) {
      EXPECT_EQ(std::memcmp(ctx.image.data, img.data, img.total() * img.elemSize()), 0);
    }
  }
}

// The transfer curves, worked from their defining formulas: a linear foot below 0.018 (its image
// 0.08124794403514046 for the inverse), a 0.45 power above, entries past 16383 white.
TEST(PlevToneMapping, TransferCurvesFollowTheirFormulas) {
  hdrp_ctx ctx;
  hdrp_init(&ctx);
  const auto* fwd = reinterpret_cast<const uint16_t*>(ctx.curves.ptr<int16_t>(0));
  const auto* inv = reinterpret_cast<const uint16_t*>(ctx.curves.ptr<int16_t>(1));
  // Entries 294 and 295 straddle the end of the linear foot, since 0.018 * 16383 = 294.9. The last
  // two entries lie past white and stay at 16383.
  const struct {
    int i, fwd, inv;
  } points[] = {{0, 0, 0},
                {1, 5, 0},
                {100, 451, 22},
                {294, 1327, 65},
                {295, 1332, 65},
                {1000, 3494, 222},
                {8000, 11419, 4071},
                {16383, 16383, 16383},
                {16384, 16383, 16383},
                {32767, 16383, 16383}};
  for (const auto& p : points) {
    EXPECT_EQ(fwd[p.i], p.fwd) << p.i;
    EXPECT_EQ(inv[p.i], p.inv) << p.i;
  }
  for (int i = 0; i < 32768; ++i) {
    const double x = std::min(i * 6.103888176768602e-05, 1.0);
    const double f = x < 0.018 ? 4.513774668618915 * x : 1.099 * std::pow(x, 0.45) - 0.099;
    const double g = x < 0.08124794403514046 ? 0.22154406753006375 * x
                                             : std::pow((x + 0.099) * 0.9099181073703367, 2.2222222222222223);
    // Adding 0.5 before truncation rounds to nearest. For i = 100 the forward value is 451.4,
    // giving 451, and the inverse is 22.15, giving 22.
    ASSERT_EQ(fwd[i], static_cast<int>(f * 16383 + 0.5)) << i;
    ASSERT_EQ(inv[i], static_cast<int>(g * 16383 + 0.5)) << i;
  }
}

// Each level halves the one before and rounds up, as 125 to 63, and the chains listed here end at
// a short side of 2.
TEST(PlevToneMapping, LevelTableHalvesToTheShortSidesLogarithm) {
  const struct {
    int hr, hc;
    std::vector<int> shortSides;
  } cases[] = {
      {1000, 1500, {1000, 500, 250, 125, 63, 32, 16, 8, 4, 2}},
      {1025, 2000, {1025, 513, 257, 129, 65, 33, 17, 9, 5, 3, 2}},
      {3, 9, {3, 2}},
  };
  for (const auto& c : cases) {
    const std::vector<TmoLevel> t = levelTable(c.hr, c.hc);
    ASSERT_EQ(t.size(), c.shortSides.size()) << c.hr;
    int offset = 0;
    for (size_t l = 0; l < t.size(); ++l) {
      EXPECT_EQ(t[l].rows, c.shortSides[l]) << c.hr << ", level " << l;
      EXPECT_EQ(t[l].offset, offset) << c.hr << ", level " << l;
      // Offsets count units of 16 samples, with each level rounded up to whole units. The 3 x 9
      // level has 27 samples and takes 2 units, so the next level starts at offset 2.
      offset += (t[l].rows * t[l].cols + 15) / 16;
    }
  }
  EXPECT_EQ(levelTable(1000, 1500)[1].cols, 750);
  EXPECT_EQ(levelTable(1000, 1500)[1].offset, (1000 * 1500 + 15) / 16);
}

TEST(PlevToneMapping, WeightTablesRampAcrossTheMiddleExposure) {
  uint16_t hi[256], mid[256], lo[256];
  exposureWeightTables(hi, mid, lo);
  // t: x = t / 255 below 0.36, on the two ramps, on the flat middle, past 0.58.
  const struct {
    // In each row the weights sum to 4096. From 133 to 147 the low weight is 1, the remainder left
    // by truncating the other two.
    int t, hi, mid, lo;
  } rows[] = {{0, 0, 0, 4096},      {91, 0, 0, 4096},    {92, 0, 53, 4043}, {100, 0, 2195, 1901},
              {107, 0, 4069, 27},   {108, 0, 4096, 0},   {132, 0, 4096, 0}, {133, 107, 3988, 1},
              {140, 1981, 2114, 1}, {147, 3855, 240, 1}, {148, 4096, 0, 0}, {255, 4096, 0, 0}};
  for (const auto& r : rows) {
    EXPECT_EQ(hi[r.t], r.hi) << r.t;
    EXPECT_EQ(mid[r.t], r.mid) << r.t;
    EXPECT_EQ(lo[r.t], r.lo) << r.t;
  }
}

TEST(PlevToneMapping, ExposureGainIsHeldBetweenTwoAndEight) {
  const struct {
    int sample;
    double g;
  } cases[] = {
      {0, 8.0},                                                                    // black
      {16383, 2.0},                                                                // white
      {1000, 0.42484968054675043 / ((1 + 1000.0 * 8 * 10) / (8 * 10 * 16383.0))},  // within
  };
  // The half-size plane has 8 * 10 = 80 cells, hence the 80 in the third case. Its mean is about
  // 0.061 of white, which gives a gain near 6.96, inside the limits; the middle exposure takes the
  // square root, about 2.64.
  for (const auto& c : cases) {
    Mat img(16, 20, hx::HX_16SC3);
    cvView(img).setTo(c.sample);
    Mat gray(8, 10, hx::HX_16SC1);
    const Evals e = brightness(img, 1.0f, gray);
    EXPECT_EQ(gray.ptr<int16_t>(3)[4], c.sample) << c.sample;
    EXPECT_EQ(e[0], 1.0) << c.sample;
    EXPECT_DOUBLE_EQ(e[1], std::sqrt(c.g)) << c.sample;
    EXPECT_DOUBLE_EQ(e[2], c.g) << c.sample;
  }
}

TEST(PlevToneMapping, ContrastStretchIsAnSCurveFromBlackToWhite) {
  // 32,000 samples: 1 in 32,000 sets the black point (4000 - 8, held at 64), 32 of them the white
  // point (12000, held at 16319), so t = (v - 64) / 16256 before the S shape.
  Mat blend(160, 200, hx::HX_16SC1), adjusted(160, 200, hx::HX_16SC1);
  int16_t* b = blend.ptr<int16_t>();
  for (int p = 0; p < 32000; ++p) b[p] = p < 100 ? 4000 : p < 31868 ? 8000 : p < 31968 ? 12000 : 20000;
  stretchContrast(blend, adjusted);
  // One position from each group of equal samples. The S shape pushes 4000 down to 3570 and 12000
  // up to 12413 and leaves 8000 almost in place; 20000 gives t above 1 and ends at white.
  const struct { int at, value; } points[] = {{0, 3570}, {5000, 7978}, {31900, 12413}, {31999, 16383}};
  for (const auto& p : points) EXPECT_EQ(adjusted.ptr<int16_t>()[p.at], p.value) << p.at;
  // A constant black plane has no spread to stretch and must stay zero.
  cvView(blend).setTo(0);
  stretchContrast(blend, adjusted);
  EXPECT_EQ(cv::countNonZero(cvView(adjusted)), 0);
}

// The timing lines and the exposure line, with their tree prefix.
TEST(PlevToneMapping, PrintsItsStepsUnderTheTree) {
  hdrp_ctx ctx;
  hdrp_init(&ctx);
  ctx.verbose = 1 | 4;
  // A white image holds the gain at its lower limit of 2, so the printed exposures are 1, its
  // square root and 2.
  ctx.image = image(40, 40, [](int, int, int) { return 16383; });
  testing::internal::CaptureStdout();
  hdrp_run(&ctx);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("│ │" + std::string(33, ' ') + "evals = 1.000000, 1.414214, 2.000000\n"),
            std::string::npos)
      << out;
  // The search position carries over from label to label, so the steps must appear in this order
  // as well as exist. The assertions stop the test before a failed search could serve as the next
  // starting point.
  size_t at = 0;
  int step = 0;
  for (const char* label : {"evals", "graymask", "down-up", "fusion", "adjust", "scalar", "multiply"}) {
    at = out.find("│ ├─" + std::to_string(step++) + " ", at);
    ASSERT_NE(at, std::string::npos) << label;
    at = out.find(std::string(" ") + label + "\n", at);
    ASSERT_NE(at, std::string::npos) << label;
  }
}

}  // namespace
}  // namespace vorta::plev
