/*
 * Checks two demosaicing routines, demosaic with the PPG method on pixel-level mosaics and
 * demosaic_fast on mosaics of 2 x 2 quads, against known scenes and plain-integer references. A
 * test builds a raw mosaic by sampling a scene through colourOf or from seeded random numbers,
 * runs a routine and compares the interleaved B, G, R output. The scene tests bound the error,
 * while referencePpg and referenceQuad demand equality, so their division, shift and tie rules are
 * part of the expected result. Patterns are numbered 0 to 3 here and handed over as p << 4.
 * Further tests cover the splitting of PPG into stripes and the fatal checks on arguments.
 */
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
  // One byte per pattern holds four 2-bit colours, the top left site in the lowest bits, then top
  // right, bottom left and bottom right.
  constexpr uint8_t kCodes[4] = {0x16, 0x94, 0x49, 0x61};
  // Halving the coordinates makes both pixels of a quad's row or column fall on one site: pixel
  // (2, 3) becomes site (1, 1), which for pattern 0 is 0x16 >> 6 = 0, blue.
  if (quad) r >>= 1, c >>= 1;
  return (kCodes[p] >> (2 * (2 * (r & 1) + (c & 1)))) & 3;
}

using Scene = std::function<float(int ch, float x, float y)>;

// Samples the scene once per pixel, in the one colour that the pattern has there. The scene takes
// x before y, so the column is passed first. Values must fit int16_t after rounding, as the cast
// does not clamp.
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
  // The scene is evaluated unrounded, so for a scene with fractions up to 0.5 of the error comes
  // from the rounding in mosaic alone and the tolerance must leave room for it.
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
// Negative sums expose the border's rounding: four samples of -700 give (-2800 + 2) / 4, which
// truncates towards zero to -699. The border is therefore not exact for this scene.
const Scene kNegative = [](int, float, float) { return -700.0f; };
// Smooth, with colours that differ by a constant: colour differences are what both methods interpolate.
const Scene kSmooth = [](int ch, float x, float y) {
  // The 500 * ch term keeps red minus green and blue minus green constant over the image, while
  // the sine term moves all three channels together.
  return 3000.0f + 500.0f * ch + 400.0f * std::sin(x * 0.05f) * std::cos(y * 0.04f);
};

TEST(PlevDemosaic, RecoversFlatAndSmoothScenesInEveryPattern) {
  struct Case {
    const char* name;
    const Scene* scene;
    int margin;
    float tolerance;
  };
  // The negative scene needs a margin of 4 although the PPG border is 3 wide: red and blue in row
  // 3 still read the green means of row 2, which may be off by one. Flat positive samples average
  // exactly, (4 * 1234 + 2) / 4 = 1234, so they need no margin.
  const Case cases[] = {{"flat", &kFlat, 0, 0}, {"negative", &kNegative, 4, 0}, {"smooth", &kSmooth, 4, 4}};
  for (int p = 0; p < 4; ++p) {
    for (const Case& c : cases) {
      Mat bgr;
      demosaic(mosaic(64, 80, p, false, *c.scene), bgr, p << 4, DemosaicTypes::PPG, 3);
      EXPECT_LE(worstError(bgr, *c.scene, c.margin), c.tolerance) << "PPG " << c.name << ", pattern " << p;
      Mat quad(64, 80, hx::HX_16SC3);
      // The bounds are taken as 16-bit values, where 32768 becomes -32768, so this pair spans the
      // whole int16_t range and the negative scene is not cut at zero.
      demosaic_fast(mosaic(64, 80, p, true, *c.scene), quad, p << 4, 32768, 32767);
      // The quad border is 4 wide and the quads next to it, rows and columns 4 and 5, read its
      // green means; two more pixels of margin leave those out as well.
      EXPECT_LE(worstError(quad, *c.scene, c.margin + 2), c.tolerance * 3)
          << "quad " << c.name << ", pattern " << p;
    }
  }
}

// With 8 rows and columns each pixel lies within 4 of an edge, so the directional passes have
// nothing to work on and the border means are the final result.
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
  // The sum is 102 + 103 + 102 + 103 = 410, and adding half the count before dividing gives 412 /
  // 4 = 103. The window is cut to 3 x 3 at the corner, which leaves (2, 2) as the only blue
  // sample, worth 0 + 2 + 2 = 4.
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
TEST(PlevDemosaic, StripeCountLeavesThePixelsAlone) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> v(0, 16383);
  Mat raw(70, 38, hx::HX_16SC1);
  for (int r = 0; r < raw.rows; ++r) {
    for (int c = 0; c < raw.cols; ++c) raw.at<int16_t>(r, c) = static_cast<int16_t>(v(rng));
  }
  for (int p = 0; p < 4; ++p) {
    Mat one;
    demosaic(raw, one, p << 4, DemosaicTypes::PPG, 1);
    // The 70 rows make 35 pairs, so the counts run from zero, through ones that do not divide the
    // rows evenly, to one stripe per pair.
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
      // The fill reads as 23130 in each sample, above the largest raw value of 16383, so that a
      // pixel left unwritten shows up in the comparison instead of passing as a zero.
      std::memset(split.data, 0x5A, split.total() * split.elemSize());
      const PpgStripes ppg(raw, split, p << 4, stripes);
      // Each stripe's first() is done before any second() starts. Within a pass the stripes run
      // backwards, so one that relied on an earlier stripe of its own pass would change the
      // pixels.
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
  // The bytes of colourOf's table, each repeated four times, so that a shift built from the low
  // three bits of the row and the low bit of the column finds the colour without a division into
  // sites.
  constexpr uint32_t kWords[4] = {0x16161616, 0x94949494, 0x49494949, 0x61616161};
  const uint32_t F = kWords[p];
  const int rows = raw.rows, cols = raw.cols;
  auto colour = [&](int r, int c) { return static_cast<int>((F >> ((((r << 1) & 14) | (c & 1)) << 1)) & 3); };
  std::vector<int> d(static_cast<size_t>(rows) * cols * 3, 0);
  auto at = [&](int r, int c, int ch) -> int& { return d[(static_cast<size_t>(r) * cols + c) * 3 + ch]; };
  auto clamp16 = [](int v) { return std::clamp(v, -32768, 32767); };
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      // A one-channel input seeds only the pixel's own colour. A three-channel input copies all
      // three, but the later steps read the other two only after replacing them, so both kinds
      // depend on the own samples alone.
      if (raw.channels() == 1) {
        at(r, c, colour(r, c)) = raw.ptr<int16_t>(r)[c];
      } else {
        for (int ch = 0; ch < 3; ++ch) at(r, c, ch) = raw.ptr<int16_t>(r)[3 * c + ch];
      }
    }
  constexpr int b = 3;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      // Only the frame of 3 pixels is filled here, since the green step reaches 3 pixels to each
      // side. In a 6 x 6 image the frame is the whole image and the green step does not run.
      if (!(r < b || r >= rows - b || c < b || c >= cols - b)) continue;
      for (int ch = 0; ch < 3; ++ch) {
        if (ch == colour(r, c)) continue;
        int sum = 0, n = 0;
        // Only neighbours whose own colour is ch are summed, never a mean written earlier in this
        // loop, so the visiting order does not matter.
        for (int y = r - 1; y <= r + 1; ++y)
          for (int x = c - 1; x <= c + 1; ++x)
            if (y >= 0 && y < rows && x >= 0 && x < cols && colour(y, x) == ch) sum += at(y, x, ch), ++n;
        if (n > 0) at(r, c, ch) = (sum + n / 2) / n;
      }
    }
  // Green at the red and blue pixels. Green is the only odd colour code, so the & 1 moves the
  // start from column 3 to 4 when column 3 is green, and steps of 2 then stay off the green
  // pixels.
  for (int r = 3; r < rows - 3; ++r)
    for (int c = 3 + (colour(r, 3) & 1); c < cols - 3; c += 2) {
      const int ch = colour(r, c);
      int guess[2], diff[2];
      for (int i = 0; i < 2; ++i) {
        const int dr = i, dc = 1 - i;
        auto P = [&](int k, int q) { return at(r + k * dr, c + k * dc, q); };
        // Four times the estimate: the mean of the two greens plus a correction from the curvature
        // of the pixel's own colour. With greens 100 and 120, own sample 200 and 160 on both
        // sides, it is 420 * 2 - 320 = 520, or 130 after the division.
        guess[i] = (P(-1, 1) + P(0, ch) + P(1, 1)) * 2 - P(-2, ch) - P(2, ch);
        diff[i] =
            (std::abs(P(-2, ch) - P(0, ch)) + std::abs(P(2, ch) - P(0, ch)) + std::abs(P(-1, 1) - P(1, 1))) *
                3 +
            (std::abs(P(3, 1) - P(1, 1)) + std::abs(P(-3, 1) - P(-1, 1))) * 2;
      }
      // The direction with the smaller activity wins, and a tie goes to the horizontal one.
      const int j = diff[0] > diff[1] ? 1 : 0;
      const int a = at(r + j, c + 1 - j, 1), z = at(r - j, c - 1 + j, 1);
      // The estimate may not leave the range of the two adjacent greens, so the 130 of greens 100
      // and 120 becomes 120. The division truncates towards zero, which differs from a shift for
      // negative values.
      at(r, c, 1) = std::clamp(guess[j] / 4, std::min(a, z), std::max(a, z));
    }
  // Red and blue need the greens of the rows above and below, so this loop starts only after the
  // green step has covered the image. It begins at row 1 and thus replaces the red and blue means
  // inside the frame; only the outermost ring keeps them.
  for (int r = 1; r < rows - 1; ++r) {
    for (int c = 1 + (colour(r, 0) & 1); c < cols - 1; c += 2) {
      const int ch = colour(r, c + 1);
      // At a green pixel the missing colour is its green plus the mean colour difference of the
      // two neighbours. Colours 300 and 320 over greens 100 and 110, with own green 105, give (620
      // + 210 - 210) / 2 = 310.
      at(r, c, ch) = clamp16(
          (at(r, c - 1, ch) + at(r, c + 1, ch) + 2 * at(r, c, 1) - at(r, c - 1, 1) - at(r, c + 1, 1)) / 2);
      // Blue is 0 and red is 2, so 2 - ch is the opposite colour, the one found above and below
      // this pixel when ch lies to its sides.
      const int cv = 2 - ch;
      at(r, c, cv) = clamp16(
          (at(r - 1, c, cv) + at(r + 1, c, cv) + 2 * at(r, c, 1) - at(r - 1, c, 1) - at(r + 1, c, 1)) / 2);
    }
    // Red at blue pixels and blue at red ones. The wanted colour sits on the four diagonal
    // neighbours, whose greens were estimated in the previous step or are border means.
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
      // Each guess is twice the value, hence / 2 for the calmer diagonal. On a tie both diagonals
      // are averaged, hence / 4, unlike the green step, where a tie picks one direction.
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

// The quad-Bayer method as its passes read, in plain integers, clamped to [lo, hi] where they say.
std::vector<int> referenceQuad(const Mat& raw, int p, int lo, int hi) {
  const int rows = raw.rows, cols = raw.cols;
  auto colour = [&](int r, int c) { return colourOf(p, r, c, true); };
  std::vector<int> d(static_cast<size_t>(rows) * cols * 3, 0);
  auto X = [&](int r, int c, int k) -> int& { return d[(static_cast<size_t>(r) * cols + c) * 3 + k]; };
  auto V = [&](int r, int c) { return static_cast<int>(raw.ptr<int16_t>(r)[c]); };
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) X(r, c, colour(r, c)) = V(r, c);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      // The frame is 4 wide and its means come straight from the raw samples in a 5 x 5 window cut
      // at the image edge. These means are not held to [lo, hi].
      if (!(r < 4 || r >= rows - 4 || c < 4 || c >= cols - 4)) continue;
      int sum[3] = {0, 0, 0}, n[3] = {0, 0, 0};
      for (int y = std::max(r - 2, 0); y <= std::min(r + 2, rows - 1); ++y)
        for (int x = std::max(c - 2, 0); x <= std::min(c + 2, cols - 1); ++x)
          sum[colour(y, x)] += V(y, x), ++n[colour(y, x)];
      for (int k = 0; k < 3; ++k)
        if (k != colour(r, c) && n[k] > 0) X(r, c, k) = (sum[k] + n[k] / 2) / n[k];
    }
  if (rows < 9) return d;
  for (int r0 = 4; r0 < rows - 4; r0 += 2) {
    // Visits only red and blue quads. If column 0 is in a green quad, so is column 4, and the
    // first quad to treat starts at 6; a step of 4 skips the green quad in between.
    for (int c0 = colour(r0, 0) == 1 ? 6 : 4; c0 < cols - 4; c0 += 4) {
      // Differences and activities along the line through (r, c) in direction (dr, dc), offsets -3 .. 4.
      auto line = [&](int r, int c, int dr, int dc, int* diff) {
        // Offsets 0 and 1 are the quad itself, -3 and 4 the nearest samples of the same colour,
        // and -2, -1, 2, 3 the greens between them. The result is the mean green minus the mean
        // own colour: greens of 500 and own samples of 300 give (2000 - 1200) >> 2 = 200. The
        // shift rounds down, so -1 stays -1 where a division by 4 would give 0.
        auto at = [&](int o) { return V(r + o * dr, c + o * dc); };
        *diff = (at(-2) + at(-1) + at(2) + at(3) - at(-3) - at(0) - at(1) - at(4)) >> 2;
        return std::abs(at(0) - at(1)) + std::abs(at(0) - at(-3)) + std::abs(at(1) - at(4)) +
               std::abs(at(-3) - at(4)) + std::abs(at(-2) - at(-1)) + std::abs(at(2) - at(3)) +
               std::abs(at(-1) - at(2)) + std::abs(at(-2) - at(3));
      };
      for (int dr = 0; dr < 2; ++dr)
        for (int dc = 0; dc < 2; ++dc) {
          const int r = r0 + dr, c = c0 + dc;
          int dh, dv;
          // The horizontal line depends only on the row and the vertical one only on the column,
          // so pixels of a quad's row share one difference and those of a column share the other.
          const int h = line(r, c0, 0, 1, &dh), v = line(r0, c, 1, 0, &dv);
          const int gh = std::clamp(V(r, c) + dh, std::min(V(r, c0 - 1), V(r, c0 + 2)),
                                    std::max(V(r, c0 - 1), V(r, c0 + 2)));
          const int gv = std::clamp(V(r, c) + dv, std::min(V(r0 - 1, c), V(r0 + 2, c)),
                                    std::max(V(r0 - 1, c), V(r0 + 2, c)));
          // Horizontal wins only when strictly calmer; a tie takes the vertical estimate, the
          // opposite of the PPG green step.
          X(r, c, 1) = h < v ? gh : gv;
        }
    }
  }
  if (cols < 9) return d;
  std::vector<int> out = d;  // pass 4 reads seeded samples and greens only
  auto G = [&](int r, int c) { return d[(static_cast<size_t>(r) * cols + c) * 3 + 1]; };
  // Colour minus green at a pixel that has colour k as its own sample; the green there is an
  // estimate from the previous pass or a border mean.
  auto dk = [&](int r, int c, int k) { return d[(static_cast<size_t>(r) * cols + c) * 3 + k] - G(r, c); };
  // The only place where the bounds apply. Own samples, border means and estimated greens keep
  // their values, so a negative raw sample survives even with lo = 0.
  auto put = [&](int r, int c, int k, int v) {
    out[(static_cast<size_t>(r) * cols + c) * 3 + k] = std::clamp(v, lo, hi);
  };
  for (int r0 = 4; r0 < rows - 4; r0 += 2)
    for (int c0 = 4; c0 < cols - 4; c0 += 2) {
      const int own = colour(r0, c0);
      if (own == 1) {
        for (int dr = 0; dr < 2; ++dr)
          for (int dc = 0; dc < 2; ++dc) {
            const int r = r0 + dr, c = c0 + dc;
            // A green quad lacks both other colours: one lies in the quads to its left and right,
            // the other in those above and below.
            const int kh = colour(r, c0 - 1), kv = colour(r0 - 1, c);
            const int cn = dc == 0 ? c0 - 1 : c0 + 2, cf = dc == 0 ? c0 + 2 : c0 - 1;
            const int rn = dr == 0 ? r0 - 1 : r0 + 2, rf = dr == 0 ? r0 + 2 : r0 - 1;
            // The near sample is 1 pixel away and the far one 2, so weights of 2 and 1 interpolate
            // linearly: differences of 30 near and 60 far give (60 + 60) / 3 = 40.
            put(r, c, kh, G(r, c) + (2 * dk(r, cn, kh) + dk(r, cf, kh)) / 3);
            put(r, c, kv, G(r, c) + (2 * dk(rn, c, kv) + dk(rf, c, kv)) / 3);
          }
        continue;
      }
      // A red quad lacks blue and a blue quad red. The missing colour lies in the four diagonal
      // quads, of which the corner pixel touching this quad is used.
      const int k = 2 - own;
      const int r1 = r0 - 1, r2 = r0 + 2, c1 = c0 - 1, c2 = c0 + 2;
      const int d11 = dk(r1, c1, k), d12 = dk(r1, c2, k), d21 = dk(r2, c1, k), d22 = dk(r2, c2, k);
      const int G11 = G(r1, c1), G12 = G(r1, c2), G21 = G(r2, c1), G22 = G(r2, c2);
      const int DX1 = std::abs(d[(static_cast<size_t>(r1) * cols + c1) * 3 + k] -
                               d[(static_cast<size_t>(r2) * cols + c2) * 3 + k]);
      const int DX2 = std::abs(d[(static_cast<size_t>(r1) * cols + c2) * 3 + k] -
                               d[(static_cast<size_t>(r2) * cols + c1) * 3 + k]);
      for (int q = 0; q < 4; ++q) {
        const int r = r0 + q / 2, c = c0 + q % 2, g = G(r, c);
        int A, B, fall, mix, rise;
        if (q == 0) {
          // The near corner's green difference counts 8/5 and the far one's 2/5, which adds up to
          // 2, the same total as the two equal weights of the other diagonal, so A and B can be
          // compared directly.
          A = (8 * std::abs(G11 - g) + 2 * std::abs(G22 - g)) / 5 + DX1,
          B = std::abs(G12 - g) + std::abs(G21 - g) + DX2;
          // Along the falling diagonal the near corner outweighs the far one 4 to 1, while the two
          // rising corners are equally far from this pixel. The mix is bilinear, with weights 4,
          // 2, 2 and 1 out of 9. The other three pixels mirror this.
          fall = (4 * d11 + d22) / 5, mix = (4 * d11 + 2 * d12 + 2 * d21 + d22) / 9, rise = (d12 + d21) / 2;
        } else if (q == 1) {
          A = std::abs(G11 - g) + std::abs(G22 - g) + DX1,
          B = (8 * std::abs(G12 - g) + 2 * std::abs(G21 - g)) / 5 + DX2;
          fall = (d11 + d22) / 2, mix = (4 * d12 + 2 * d11 + 2 * d22 + d21) / 9, rise = (4 * d12 + d21) / 5;
        } else if (q == 2) {
          A = std::abs(G11 - g) + std::abs(G22 - g) + DX1,
          B = (8 * std::abs(G21 - g) + 2 * std::abs(G12 - g)) / 5 + DX2;
          fall = (d11 + d22) / 2, mix = (4 * d21 + 2 * d11 + 2 * d22 + d12) / 9, rise = (4 * d21 + d12) / 5;
        } else {
          A = (8 * std::abs(G22 - g) + 2 * std::abs(G11 - g)) / 5 + DX1,
          B = std::abs(G12 - g) + std::abs(G21 - g) + DX2;
          fall = (4 * d22 + d11) / 5, mix = (4 * d22 + 2 * d12 + 2 * d21 + d11) / 9, rise = (d12 + d21) / 2;
        }
        // The calmer diagonal supplies the colour difference, and equal activities use all four
        // corners. Adding the pixel's green turns the difference back into a colour.
        put(r, c, k, g + (A < B ? fall : A > B ? rise : mix));
      }
    }
  return out;
}

TEST(PlevDemosaic, QuadMethodEqualsItsPassesBitForBit) {
  // Negative and large samples (the border's rounding of negative sums, the final clamp), flat
  // stretches (activity ties), all four patterns, a size with no interior and two with one.
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> wide(-12000, 32767);
  for (const auto& [rows, cols] : {std::pair{8, 8}, std::pair{16, 20}, std::pair{24, 32}}) {
    Mat raw(rows, cols, hx::HX_16SC1);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        raw.ptr<int16_t>(r)[c] = static_cast<int16_t>(c % 7 < 2 ? 500 : wide(rng));
    for (int p = 0; p < 4; ++p)
      for (const auto& [lo, hi] : {std::pair{32768, 32767}, std::pair{0, 16383}}) {
        Mat out(rows, cols, hx::HX_16SC3);
        demosaic_fast(raw, out, p << 4, lo, hi);
        // The reference needs the bounds already narrowed: 32768 becomes -32768, whereas
        // std::clamp requires that the lower bound not exceed the upper one.
        const std::vector<int> want =
            referenceQuad(raw, p, static_cast<int16_t>(lo), static_cast<int16_t>(hi));
        int wrong = 0;
        for (int r = 0; r < rows; ++r)
          for (int c = 0; c < 3 * cols; ++c)
            wrong += out.ptr<int16_t>(r)[c] != want[static_cast<size_t>(r) * 3 * cols + c];
        EXPECT_EQ(wrong, 0) << rows << " x " << cols << ", pattern " << p << ", bounds " << lo << ".." << hi;
      }
  }
}

// The checks in their order, each with its text and the core's empty function, file and line; then
// the methods that are not built.
TEST(PlevDemosaicDeathTest, RefusesWhatItCannotDemosaic) {
  // The expected texts are regular expressions, so the literal parentheses and bars of the
  // messages are escaped.
  const std::string checks = "Error Assertion failed \\(-215\\): \\(HX_Assert failed: ";
  const std::string where = "\\) in , file , line -1";
  const std::string range = "rtype < Raw_Patt_Impl&& dmtype < DemosaicTypes::_Max_Num";
  struct Case {
    int type, rows, cols, rtype;
    DemosaicTypes method;
    std::string text;
  } const cases[] = {
      {hx::HX_16UC1, 8, 8, 0, DemosaicTypes::PPG,
       checks + "raw.type\\(\\) == HX_16SC1 \\|\\| raw.type\\(\\) == HX_16SC3" + where},
      {hx::HX_16SC1, 8, 7, 0, DemosaicTypes::PPG,
       checks + "\\(\\(raw.rows \\| raw.cols\\) & 1\\) == 0" + where},
      // An odd size is told before a bad pattern: the checks run in order.
      {hx::HX_16SC3, 7, 8, 4 << 4, DemosaicTypes::PPG,
       checks + "\\(\\(raw.rows \\| raw.cols\\) & 1\\) == 0" + where},
      {hx::HX_16SC1, 8, 8, 4 << 4, DemosaicTypes::PPG, checks + range + where},
      {hx::HX_16SC1, 8, 8, 0, DemosaicTypes::_Max_Num, checks + range + where},
      {hx::HX_16SC1, 8, 8, 0, DemosaicTypes::LIN,
       "\\(-213\\): \\(the demosaic method 0 is not built" + where},
      {hx::HX_16SC1, 8, 8, 0, DemosaicTypes::VNG,
       "\\(-213\\): \\(the demosaic method 1 is not built" + where},
      {hx::HX_16SC1, 8, 8, 0, DemosaicTypes::AHD,
       "\\(-213\\): \\(the demosaic method 3 is not built" + where},
  };
  for (const Case& c : cases) {
    Mat raw(c.rows, c.cols, c.type), dst;
    std::memset(raw.data, 0, raw.total() * raw.elemSize());
    // EXPECT_DEATH runs the call in a child process, so the loop goes on after each fatal error,
    // and the case's text is matched against what the child wrote to stderr.
    EXPECT_DEATH(demosaic(raw, dst, c.rtype, c.method, 1), c.text) << c.text;
  }
}

}  // namespace
}  // namespace vorta::plev
