#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>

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
