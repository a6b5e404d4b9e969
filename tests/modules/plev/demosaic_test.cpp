#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "modules/plev/demosaic.h"
#include "modules/plev/demosaic_fast.h"

namespace vorta::plev {
namespace {

// Colour (0 B, 1 G, 2 R) of a pixel for pattern p, at the level of pixels or of 2 x 2 quads.
int colourOf(int p, int r, int c, bool quad) {
  constexpr uint8_t kCodes[4] = {0x16, 0x94, 0x49, 0x61};
  if (quad) r >>= 1, c >>= 1;
  return (kCodes[p] >> (2 * (2 * (r & 1) + (c & 1)))) & 3;
}

using Scene = std::function<float(int ch, float x, float y)>;

Mat mosaic(int rows, int cols, int p, bool quad, const Scene& scene) {
  Mat m(rows, cols, hx::HX_16SC1);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      m.at<int16_t>(r, c) =
          static_cast<int16_t>(std::lround(scene(colourOf(p, r, c, quad), float(c), float(r))));
    }
  }
  return m;
}

// The largest error against the scene, away from a margin.
float worstError(const Mat& bgr, const Scene& scene, int margin) {
  float worst = 0;
  for (int r = margin; r < bgr.rows - margin; ++r) {
    for (int c = margin; c < bgr.cols - margin; ++c) {
      for (int ch = 0; ch < 3; ++ch) {
        worst = std::max(worst, std::fabs(bgr.ptr<int16_t>(r)[3 * c + ch] - scene(ch, float(c), float(r))));
      }
    }
  }
  return worst;
}

const Scene kFlat = [](int, float, float) { return 1234.0f; };
const Scene kNegative = [](int, float, float) { return -700.0f; };
// Smooth, with colours that differ by a constant: colour differences are what both methods interpolate.
const Scene kSmooth = [](int ch, float x, float y) {
  return 3000.0f + 500.0f * ch + 400.0f * std::sin(x * 0.05f) * std::cos(y * 0.04f);
};

TEST(PlevDemosaic, RecoversFlatAndSmoothScenesInEveryPattern) {
  struct Case {
    const char* name;
    const Scene* scene;
    int margin;
    float tolerance;
  };
  const Case cases[] = {{"flat", &kFlat, 0, 0}, {"negative", &kNegative, 4, 0}, {"smooth", &kSmooth, 4, 4}};
  for (int p = 0; p < 4; ++p) {
    for (const Case& c : cases) {
      Mat bgr;
      demosaic(mosaic(64, 80, p, false, *c.scene), bgr, p << 4, DemosaicTypes::PPG, 3);
      EXPECT_LE(worstError(bgr, *c.scene, c.margin), c.tolerance) << "PPG " << c.name << ", pattern " << p;
      Mat quad(64, 80, hx::HX_16SC3);
      demosaic_fast(mosaic(64, 80, p, true, *c.scene), quad, p << 4, 32768, 32767);
      EXPECT_LE(worstError(quad, *c.scene, c.margin + 2), c.tolerance * 3)
          << "quad " << c.name << ", pattern " << p;
    }
  }
}

TEST(PlevDemosaic, SmallImagesAreBorderMeansOnly) {
  // RGGB quads, 8 x 8: every missing channel is the rounded mean of its samples in the 5 x 5 window.
  Mat raw(8, 8, hx::HX_16SC1);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c)
      raw.at<int16_t>(r, c) = static_cast<int16_t>(100 * colourOf(0, r, c, true) + r + c);
  }
  Mat out(8, 8, hx::HX_16SC3);
  demosaic_fast(raw, out, 0, 32768, 32767);
  // Pixel (0, 0) is red: green from (0, 2), (1, 2), (2, 0), (2, 1), blue from (2, 2).
  const int green = (102 + 103 + 102 + 103 + 2) / 4;
  EXPECT_EQ(out.ptr<int16_t>(0)[1], green);
  EXPECT_EQ(out.ptr<int16_t>(0)[0], 4);
  EXPECT_EQ(out.ptr<int16_t>(0)[2], 200);
  // Each pixel keeps its own sample in both methods.
  Mat ppg;
  demosaic(raw, ppg, 0, DemosaicTypes::PPG, 1);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c)
      EXPECT_EQ(out.ptr<int16_t>(r)[3 * c + colourOf(0, r, c, true)], raw.at<int16_t>(r, c));
  }
}

// The block fusion spreads the stripes over the pool: any number of them gives one stripe's pixels.
// Every method of the set takes the one interpolation and gives the same pixels.
TEST(PlevDemosaic, StripeCountAndMethodLeaveThePixelsAlone) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> v(0, 16383);
  Mat raw(70, 38, hx::HX_16SC1);
  for (int r = 0; r < raw.rows; ++r) {
    for (int c = 0; c < raw.cols; ++c) raw.at<int16_t>(r, c) = static_cast<int16_t>(v(rng));
  }
  for (int p = 0; p < 4; ++p) {
    Mat one;
    demosaic(raw, one, p << 4, DemosaicTypes::PPG, 1);
    for (int stripes : {0, 3, 7, 35}) {
      Mat many;
      demosaic(raw, many, p << 4, DemosaicTypes::PPG, stripes);
      EXPECT_EQ(std::memcmp(one.data, many.data, one.total() * one.elemSize()), 0)
          << "pattern " << p << ", " << stripes << " stripes";
    }
    // The caller's stripes, each pass's run last to first, over an image of other values: every pixel
    // is written, as demosaic writes it.
    for (int stripes : {1, 3, 7, 40}) {
      Mat split(raw.rows, raw.cols, hx::HX_16SC3);
      std::memset(split.data, 0x5A, split.total() * split.elemSize());
      const PpgStripes ppg(raw, split, p << 4, stripes);
      for (int s = stripes - 1; s >= 0; --s) ppg.first(s);
      for (int s = stripes - 1; s >= 0; --s) ppg.second(s);
      EXPECT_EQ(std::memcmp(one.data, split.data, one.total() * one.elemSize()), 0)
          << "pattern " << p << ", " << stripes << " caller's stripes";
    }
  }
}

// The PPG method as its steps read, one pixel at a time in plain integers: the reference that the
// demosaic must equal bit for bit.
std::vector<int> referencePpg(const Mat& raw, int p) {
  constexpr uint32_t kWords[4] = {0x16161616, 0x94949494, 0x49494949, 0x61616161};
  const uint32_t F = kWords[p];
  const int rows = raw.rows, cols = raw.cols;
  auto colour = [&](int r, int c) { return static_cast<int>((F >> ((((r << 1) & 14) | (c & 1)) << 1)) & 3); };
  std::vector<int> d(static_cast<size_t>(rows) * cols * 3, 0);
  auto at = [&](int r, int c, int ch) -> int& { return d[(static_cast<size_t>(r) * cols + c) * 3 + ch]; };
  auto clamp16 = [](int v) { return std::clamp(v, -32768, 32767); };
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      if (raw.channels() == 1) {
        at(r, c, colour(r, c)) = raw.ptr<int16_t>(r)[c];
      } else {
        for (int ch = 0; ch < 3; ++ch) at(r, c, ch) = raw.ptr<int16_t>(r)[3 * c + ch];
      }
    }
  constexpr int b = 3;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      if (!(r < b || r >= rows - b || c < b || c >= cols - b)) continue;
      for (int ch = 0; ch < 3; ++ch) {
        if (ch == colour(r, c)) continue;
        int sum = 0, n = 0;
        for (int y = r - 1; y <= r + 1; ++y)
          for (int x = c - 1; x <= c + 1; ++x)
            if (y >= 0 && y < rows && x >= 0 && x < cols && colour(y, x) == ch) sum += at(y, x, ch), ++n;
        if (n > 0) at(r, c, ch) = (sum + n / 2) / n;
      }
    }
  for (int r = 3; r < rows - 3; ++r)
    for (int c = 3 + (colour(r, 3) & 1); c < cols - 3; c += 2) {
      const int ch = colour(r, c);
      int guess[2], diff[2];
      for (int i = 0; i < 2; ++i) {
        const int dr = i, dc = 1 - i;
        auto P = [&](int k, int q) { return at(r + k * dr, c + k * dc, q); };
        guess[i] = (P(-1, 1) + P(0, ch) + P(1, 1)) * 2 - P(-2, ch) - P(2, ch);
        diff[i] =
            (std::abs(P(-2, ch) - P(0, ch)) + std::abs(P(2, ch) - P(0, ch)) + std::abs(P(-1, 1) - P(1, 1))) *
                3 +
            (std::abs(P(3, 1) - P(1, 1)) + std::abs(P(-3, 1) - P(-1, 1))) * 2;
      }
      const int j = diff[0] > diff[1] ? 1 : 0;
      const int a = at(r + j, c + 1 - j, 1), z = at(r - j, c - 1 + j, 1);
      at(r, c, 1) = std::clamp(guess[j] / 4, std::min(a, z), std::max(a, z));
    }
  for (int r = 1; r < rows - 1; ++r) {
    for (int c = 1 + (colour(r, 0) & 1); c < cols - 1; c += 2) {
      const int ch = colour(r, c + 1);
      at(r, c, ch) = clamp16(
          (at(r, c - 1, ch) + at(r, c + 1, ch) + 2 * at(r, c, 1) - at(r, c - 1, 1) - at(r, c + 1, 1)) / 2);
      const int cv = 2 - ch;
      at(r, c, cv) = clamp16(
          (at(r - 1, c, cv) + at(r + 1, c, cv) + 2 * at(r, c, 1) - at(r - 1, c, 1) - at(r + 1, c, 1)) / 2);
    }
    for (int c = 1 + (colour(r, 1) & 1); c < cols - 1; c += 2) {
      const int ch = 2 - colour(r, c);
      int guess[2], diff[2];
      for (int i = 0; i < 2; ++i) {
        const int dc = i == 0 ? 1 : -1;
        const int m = at(r - 1, c - dc, ch), q = at(r + 1, c + dc, ch);
        const int gm = at(r - 1, c - dc, 1), gq = at(r + 1, c + dc, 1), g = at(r, c, 1);
        diff[i] = std::abs(m - q) + std::abs(gm - g) + std::abs(gq - g);
        guess[i] = m + q + 2 * g - gm - gq;
      }
      at(r, c, ch) = diff[0] != diff[1] ? clamp16(guess[diff[0] > diff[1] ? 1 : 0] / 2)
                                        : clamp16((guess[0] + guess[1]) / 4);
    }
  }
  return d;
}

TEST(PlevDemosaic, EqualsTheMethodsStepsBitForBit) {
  // Wide-ranging samples (negative ones and ones near the top, so the truncating divisions and the
  // 16-bit limit are reached), one-channel and three-channel inputs, the 6 x 6 case without pass 0.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> wide(-20000, 32767);
  for (const auto& [rows, cols] : {std::pair{6, 6}, std::pair{16, 22}, std::pair{40, 34}}) {
    for (const int channels : {1, 3}) {
      Mat raw(rows, cols, channels == 1 ? hx::HX_16SC1 : hx::HX_16SC3);
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols * channels; ++c) raw.ptr<int16_t>(r)[c] = static_cast<int16_t>(wide(rng));
      for (int p = 0; p < 4; ++p) {
        Mat out;
        demosaic(raw, out, p << 4, DemosaicTypes::PPG, 1);
        const std::vector<int> want = referencePpg(raw, p);
        int wrong = 0;
        for (int r = 0; r < rows; ++r)
          for (int c = 0; c < 3 * cols; ++c)
            wrong += out.ptr<int16_t>(r)[c] != want[static_cast<size_t>(r) * 3 * cols + c];
        EXPECT_EQ(wrong, 0) << rows << " x " << cols << ", " << channels << " channels, pattern " << p;
      }
    }
  }
}

TEST(PlevDemosaicDeathTest, OnlyPpgIsBuilt) {
  Mat raw(8, 8, hx::HX_16SC1), dst;
  std::memset(raw.data, 0, raw.total() * raw.elemSize());
  for (DemosaicTypes method : {DemosaicTypes::LIN, DemosaicTypes::VNG, DemosaicTypes::AHD}) {
    const std::string text =
        "\\(-213\\): \\(the demosaic method " + std::to_string(static_cast<int>(method)) + " is not built\\)";
    EXPECT_DEATH(demosaic(raw, dst, 0, method, 1), text) << static_cast<int>(method);
  }
}

}  // namespace
}  // namespace vorta::plev
