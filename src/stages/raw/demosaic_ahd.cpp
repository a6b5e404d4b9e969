/*
 * Builds two full-colour candidates for each pixel away from the frame's edge, one with green
 * interpolated along the row and one along the column, and prefers the one whose surroundings are
 * more uniform in CIELab. demosaic_ahd first lays down the raw samples and fills a wide border,
 * then runs ahd_tile over overlapping tiles in parallel, each range with its own TileScratch. The
 * passes inside a tile build on one another in order, each covering one pixel less per side than
 * the one before.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "image/mqv/parallel.h"
#include "stages/raw/demosaic_frame.h"

namespace vorta::raw_engine {
namespace {

constexpr int kTile = 256;
constexpr int kTileAdvance = 250;  // tiles overlap by the 6 pixels the passes need
constexpr int kFirstOrigin = 2;
constexpr int kBorder = 100;

// Camera-to-XYZ rows applied to channels (blue, green, red); each row sums to 1.
constexpr float kToXyz[3][3] = {
    {0.6806098818778992f, 0.03515376150608063f, 0.28423622250556946f},
    {0.24833427369594574f, 0.7166106104850769f, 0.03505510836839676f},
    {0.10779012739658356f, -0.5059595704078674f, 1.3984483480453491f},
};

const std::vector<float>& cube_root_table() {
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (int i = 0; i < 65536; ++i) {
      const double r = i / 65535.0;
      t[i] = static_cast<float>(r > 0.008856 ? std::pow(r, 1 / 3.0) : 7.7870001792907715 * r + 16 / 116.0);
    }
    return t;
  }();
  return table;
}

void cielab(const uint16_t* x, int16_t* lab, const std::vector<float>& cbrt) {
  float f[3];
  for (int row = 0; row < 3; ++row) {
    const float s =
        ((kToXyz[row][0] * static_cast<float>(x[0]) + 0.5f) + kToXyz[row][1] * static_cast<float>(x[1])) +
        kToXyz[row][2] * static_cast<float>(x[2]);
    // The third row has a negative weight, so strong green can go below 0: (0, 1000, 0) gives
    // about -505 and reads index 0.
    f[row] = cbrt[std::clamp(static_cast<int>(s), 0, 65535)];
  }
  // Lab times 64, hence 500 x 64 = 32000 and 200 x 64 = 12800. f runs from 16/116 to 1, so L
  // reaches 6400 and a about 27586, which fit int16_t.
  lab[0] = static_cast<int16_t>(static_cast<int>((116.0f * f[1] - 16.0f) * 64.0f));
  lab[1] = static_cast<int16_t>(static_cast<int>((f[0] - f[1]) * 32000.0f));
  lab[2] = static_cast<int16_t>(static_cast<int>((f[1] - f[2]) * 12800.0f));
}

// Buffers for one tile, reused by the next; d picks the candidate (0 row, 1 column) and r and c
// are relative to the tile.
struct TileScratch {
  std::vector<uint16_t> rgb;  // [2][kTile][kTile][3]
  std::vector<int16_t> lab;   // [2][kTile][kTile][3]
  std::vector<uint8_t> homo;  // [2][kTile][kTile]
  TileScratch() : rgb(2 * kTile * kTile * 3), lab(2 * kTile * kTile * 3), homo(2 * kTile * kTile) {}
  uint16_t* rgb_at(int d, int r, int c) { return rgb.data() + ((d * kTile + r) * kTile + c) * 3; }
  int16_t* lab_at(int d, int r, int c) { return lab.data() + ((d * kTile + r) * kTile + c) * 3; }
  uint8_t& homo_at(int d, int r, int c) { return homo[(d * kTile + r) * kTile + c]; }
};

void ahd_tile(const DemosaicFrame& f, int top, int left, TileScratch& t, const std::vector<float>& cbrt) {
  const int w = f.width, h = f.height;
  auto raw = [&](int r, int c) -> int32_t { return f.sample(r, c); };
  // Green twice: from the row and from the column.
  for (int r = top; r < top + kTile && r < h - 2; ++r) {
    // Green is channel 1, so the low bit moves the start to the row's first red or blue site, and
    // steps of 2 stay on that colour.
    for (int c = left + (f.colour(r, left) & 1); c < left + kTile && c < w - 2; c += 2) {
      const int32_t C = raw(r, c);
      // Mean of the two greens plus a quarter of the centre's second difference, limited below to
      // the range of those greens. Greens 100 and 120, centre 220 and outer samples 180 give 520
      // >> 2 = 130, stored as 120.
      const int32_t hv = ((raw(r, c - 1) + C + raw(r, c + 1)) * 2 - raw(r, c - 2) - raw(r, c + 2)) >> 2;
      const int32_t vv = ((raw(r - 1, c) + C + raw(r + 1, c)) * 2 - raw(r - 2, c) - raw(r + 2, c)) >> 2;
      t.rgb_at(0, r - top, c - left)[1] = static_cast<uint16_t>(
          std::clamp(hv, std::min(raw(r, c - 1), raw(r, c + 1)), std::max(raw(r, c - 1), raw(r, c + 1))));
      t.rgb_at(1, r - top, c - left)[1] = static_cast<uint16_t>(
          std::clamp(vv, std::min(raw(r - 1, c), raw(r + 1, c)), std::max(raw(r - 1, c), raw(r + 1, c))));
    }
  }
  // Red and blue for both candidates, then CIELab.
  for (int d = 0; d < 2; ++d) {
    for (int r = top + 1; r < top + kTile - 1 && r < h - 3; ++r) {
      for (int c = left + 1; c < left + kTile - 1 && c < w - 3; ++c) {
        const int tr = r - top, tc = c - left;
        uint16_t* x = t.rgb_at(d, tr, tc);
        const uint16_t* pix = f.pixel(r, c);
        const int col = f.colour(r, c);
        auto g = [&](int dr, int dc) -> int32_t { return t.rgb_at(d, tr + dr, tc + dc)[1]; };
        auto p = [&](int dr, int dc, int ch) -> int32_t { return f.pixel(r + dr, c + dc)[ch]; };
        if (col == 1) {
          const int c2 = f.colour(r + 1, c);
          // Interpolates the difference to green, not the colour itself: green 100 with neighbours
          // 80 and 90 whose greens are 95 and 99 gives 100 + (-24 >> 1) = 88.
          x[2 - c2] = clip16(pix[1] + ((p(0, -1, 2 - c2) + p(0, 1, 2 - c2) - g(0, -1) - g(0, 1)) >> 1));
          x[c2] = clip16(pix[1] + ((p(-1, 0, c2) + p(1, 0, c2) - g(-1, 0) - g(1, 0)) >> 1));
        } else {
          const int c2 = 2 - col;
          x[c2] = clip16(x[1] + ((p(-1, -1, c2) + p(-1, 1, c2) + p(1, -1, c2) + p(1, 1, c2) - g(-1, -1) -
                                  g(-1, 1) - g(1, -1) - g(1, 1) + 1) >>
                                 2));
        }
        // The own sample stays exact in both candidates, so the final write puts back the same
        // value and overlapping tiles read unchanged raw samples in whatever order they run.
        x[col] = pix[col];
        cielab(x, t.lab_at(d, tr, tc), cbrt);
      }
    }
  }
  // Homogeneity: neighbours whose Lab distance stays within the tighter of the two directions.
  std::fill(t.homo.begin(), t.homo.end(), uint8_t{0});
  constexpr int kDr[4] = {0, 0, -1, 1}, kDc[4] = {-1, 1, 0, 0};
  for (int r = top + 2; r < top + kTile - 2 && r < h - 4; ++r) {
    for (int c = left + 2; c < left + kTile - 2 && c < w - 4; ++c) {
      const int tr = r - top, tc = c - left;
      int32_t ldiff[2][4];
      int64_t abdiff[2][4];
      for (int d = 0; d < 2; ++d) {
        const int16_t* o = t.lab_at(d, tr, tc);
        for (int i = 0; i < 4; ++i) {
          const int16_t* n = t.lab_at(d, tr + kDr[i], tc + kDc[i]);
          ldiff[d][i] = std::abs(o[0] - n[0]);
          // 64-bit because a difference can reach 65535, whose square exceeds int32_t.
          const int64_t da = o[1] - n[1], db = o[2] - n[2];
          abdiff[d][i] = da * da + db * db;
        }
      }
      // The row candidate sets its limit from left and right, the column candidate from above and
      // below; maxima of 30 and 50 give 30 for both.
      const int32_t leps = std::min(std::max(ldiff[0][0], ldiff[0][1]), std::max(ldiff[1][2], ldiff[1][3]));
      const int64_t abeps =
          std::min(std::max(abdiff[0][0], abdiff[0][1]), std::max(abdiff[1][2], abdiff[1][3]));
      for (int d = 0; d < 2; ++d) {
        int n = 0;
        for (int i = 0; i < 4; ++i) n += ldiff[d][i] <= leps && abdiff[d][i] <= abeps;
        t.homo_at(d, tr, tc) = static_cast<uint8_t>(n);
      }
    }
  }
  // Each pixel takes the more homogeneous candidate, or their mean on a tie.
  for (int r = top + 3; r < top + kTile - 3 && r < h - 5; ++r) {
    for (int c = left + 3; c < left + kTile - 3 && c < w - 5; ++c) {
      const int tr = r - top, tc = c - left;
      int hm[2] = {};
      for (int d = 0; d < 2; ++d) {
        for (int i = tr - 1; i <= tr + 1; ++i) {
          for (int j = tc - 1; j <= tc + 1; ++j) hm[d] += t.homo_at(d, i, j);
        }
      }
      uint16_t* out = f.pixel(r, c);
      const uint16_t* a = t.rgb_at(0, tr, tc);
      const uint16_t* b = t.rgb_at(1, tr, tc);
      for (int ch = 0; ch < 3; ++ch) {
        out[ch] =
            hm[0] != hm[1] ? (hm[0] > hm[1] ? a[ch] : b[ch]) : static_cast<uint16_t>((a[ch] + b[ch]) >> 1);
      }
    }
  }
}

}  // namespace

void demosaic_ahd(const DemosaicFrame& f) {
  pre_interpolate(f, false);
  const std::vector<float>& cbrt = cube_root_table();
  // Must precede the tiles, which overwrite all but the outer 5 pixels on each side.
  border_interpolate(f, kBorder);
  // Adding 239 rounds up to the count that reaches column width - 6: width 1000 gives 4 tiles, the
  // last starting at 752 and writing 755 to 994. At 10 or less there are none and the border fill
  // stands.
  const int tiles_x = (f.width + 239) / kTileAdvance;
  const int tiles_y = (f.height + 239) / kTileAdvance;
  const int tiles = tiles_x * tiles_y;
  if (tiles <= 0) return;
  mqv::parallel_for(
      mqv::Range(0, tiles),
      [&](const mqv::Range& r) {
        TileScratch scratch;
        for (int t = r.start; t < r.end; ++t) {
          ahd_tile(f, kTileAdvance * (t / tiles_x) + kFirstOrigin,
                   kTileAdvance * (t % tiles_x) + kFirstOrigin, scratch, cbrt);
        }
      },
      static_cast<double>(tiles / 8));
}

}  // namespace vorta::raw_engine
