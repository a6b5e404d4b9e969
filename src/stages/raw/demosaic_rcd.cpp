/*
 * Rebuilds full colour from Bayer samples in overlapping 256-pixel tiles, interpolating along the
 * direction with less high-frequency energy. Each tile is loaded as floats, gets direction
 * weights, then green, then red and blue as differences to that green. The steps share one
 * RcdScratch and must run in the order of rcd_tile, since later ones read or reuse planes that
 * earlier ones filled. Only the inner part of a tile is stored, so parallel tiles write disjoint
 * pixels, and a last pass fills the frame's rim from raw samples.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "image/mqv/parallel.h"
#include "stages/raw/demosaic_frame.h"

namespace vorta::raw_engine {
namespace {

constexpr int kTile = 256;
// The last steps look outwards in turn: step 4.3 reads red and blue 3 away, and step 4.2 reads
// green 2 away from there. From row 9 that reaches row 6 and then row 4, the first row where step
// 3 has computed green.
constexpr int kBorder = 9;
// Neighbouring tiles overlap by 18 so that their stored parts meet without a gap: the first stores
// columns 9 to 246, the second starts at 238 and stores from 247.
constexpr int kTileAdvance = kTile - 2 * kBorder;
// Keeps gradient sums and ratio denominators above zero, so flat or black areas do not divide by
// zero.
constexpr float kEps = 1e-5f;
constexpr float kEpsSq = 1e-10f;
constexpr int w = kTile;  // row stride of the tile arrays

struct RcdScratch {
  std::vector<float> cfa, rgb[3], vh, hpf_v, hpf_h, lpf, p_hpf, q_hpf;
  RcdScratch()
      : cfa(kTile * kTile),
        rgb{std::vector<float>(kTile * kTile), std::vector<float>(kTile * kTile),
            std::vector<float>(kTile * kTile)},
        vh(kTile * kTile),
        hpf_v(kTile * kTile),
        hpf_h(kTile * kTile),
        lpf(kTile * kTile / 2),
        p_hpf(kTile * kTile / 2),
        q_hpf(kTile * kTile / 2) {}
  // The low-pass of step 2 and, once step 3 has read it, the diagonal weights of step 4.1.
  float* lowPassPlane() { return lpf.data(); }
  float* diagonalPlane() { return lpf.data(); }
  // directionAt also reads vh just outside the part that step 1 writes. Without the reset those
  // cells would keep the previous tile's weights, and the result would depend on which tiles
  // shared the buffer.
  void clear() {
    for (auto* v : {&cfa, &rgb[0], &rgb[1], &rgb[2], &vh, &hpf_v, &hpf_h, &lpf, &p_hpf, &q_hpf}) {
      std::fill(v->begin(), v->end(), 0.0f);
    }
  }
};

// The tile's place in the frame and its extent.
struct TileArea {
  const DemosaicFrame& f;
  int row_start, col_start, rows, cols;
  int colour(int r, int c) const { return f.colour(row_start + r, col_start + c); }
};

float sq(float v) { return v * v; }

// The weight of the centre against its neighbours' mean: the one nearer the undecided 0.5 loses.
float discriminate(float centre, float mean) {
  return std::abs(0.5f - centre) < std::abs(0.5f - mean) ? mean : centre;
}

// The vertical-horizontal weight at x, decided against its four diagonal neighbours.
float directionAt(const float* vh, int x) {
  return discriminate(vh[x], 0.25f * (vh[x - w - 1] + vh[x - w + 1] + vh[x + w - 1] + vh[x + w + 1]));
}

// The raw samples into the CFA plane and into the plane of each sample's own colour.
void loadTile(const TileArea& t, RcdScratch& s) {
  const int rows = t.rows, cols = t.cols;
  float* cfa = s.cfa.data();
  for (int r = 0; r < rows; ++r) {
    // A row holds two colours, and both planes take every sample of it. At a red position the
    // green plane thus starts with the red value, until step 3 replaces it inside the 4-pixel rim.
    const int c0 = t.colour(r, 0), c1 = t.colour(r, 1);
    for (int c = 0; c < cols; ++c) {
      const int x = r * w + c;
      cfa[x] = s.rgb[c0][x] = s.rgb[c1][x] = static_cast<float>(t.f.sample(t.row_start + r, t.col_start + c));
    }
  }
}

// Step 1: direction of the smaller high-pass energy, vertical against horizontal.
void directionWeights(const TileArea& t, RcdScratch& s) {
  const int rows = t.rows, cols = t.cols;
  const float* cfa = s.cfa.data();
  // Taps at even offsets (-3, 6, -3) hit the centre's colour and those at odd offsets (1, -1, -1,
  // 1) the other one. Each group sums to zero, so a flat area gives 0 even when its two colours
  // differ in level. `d` is 1 along a row and w along a column.
  auto hpf = [&](int x, int d) {
    return sq(cfa[x - 3 * d] - cfa[x - d] - cfa[x + d] + cfa[x + 3 * d] -
              3 * (cfa[x - 2 * d] + cfa[x + 2 * d]) + 6 * cfa[x]);
  };
  for (int r = 3; r < rows - 3; ++r) {
    for (int c = 4; c < cols - 4; ++c) s.hpf_v[r * w + c] = hpf(r * w + c, w);
  }
  for (int r = 4; r < rows - 4; ++r) {
    for (int c = 3; c < cols - 3; ++c) s.hpf_h[r * w + c] = hpf(r * w + c, 1);
    for (int c = 4; c < cols - 4; ++c) {
      const int x = r * w + c;
      const float V = std::max(kEpsSq, s.hpf_v[x - w] + s.hpf_v[x] + s.hpf_v[x + w]);
      const float H = std::max(kEpsSq, s.hpf_h[x - 1] + s.hpf_h[x] + s.hpf_h[x + 1]);
      // Near 1 means strong vertical change, so later steps lean on the horizontal estimate. V =
      // 300 and H = 100 give 0.75.
      s.vh[x] = V / (V + H);
    }
  }
}

// Step 2: low-pass of the non-green positions.
void lowPassNonGreen(const TileArea& t, RcdScratch& s) {
  const int rows = t.rows, cols = t.cols;
  const float* cfa = s.cfa.data();
  float* lpf = s.lowPassPlane();
  for (int r = 2; r < rows - 2; ++r) {
    for (int c = 2 + (t.colour(r, 0) & 1); c < cols - 2; c += 2) {
      const int x = r * w + c;
      lpf[x / 2] = cfa[x] + 0.5f * (cfa[x - w] + cfa[x + w] + cfa[x - 1] + cfa[x + 1]) +
                   0.25f * (cfa[x - w - 1] + cfa[x - w + 1] + cfa[x + w - 1] + cfa[x + w + 1]);
    }
  }
}

// Step 3: green at red and blue positions.
void greenAtRedAndBlue(const TileArea& t, RcdScratch& s) {
  const int rows = t.rows, cols = t.cols;
  const float* cfa = s.cfa.data();
  float* g = s.rgb[1].data();
  const float* lpf = s.lowPassPlane();
  for (int r = 4; r < rows - 4; ++r) {
    for (int c = 4 + (t.colour(r, 0) & 1); c < cols - 4; c += 2) {
      const int x = r * w + c;
      const float N = kEps + std::abs(cfa[x - w] - cfa[x + w]) + std::abs(cfa[x] - cfa[x - 2 * w]) +
                      std::abs(cfa[x - w] - cfa[x - 3 * w]) + std::abs(cfa[x - 2 * w] - cfa[x - 4 * w]);
      const float S = kEps + std::abs(cfa[x - w] - cfa[x + w]) + std::abs(cfa[x] - cfa[x + 2 * w]) +
                      std::abs(cfa[x + w] - cfa[x + 3 * w]) + std::abs(cfa[x + 2 * w] - cfa[x + 4 * w]);
      const float W = kEps + std::abs(cfa[x - 1] - cfa[x + 1]) + std::abs(cfa[x] - cfa[x - 2]) +
                      std::abs(cfa[x - 1] - cfa[x - 3]) + std::abs(cfa[x - 2] - cfa[x - 4]);
      const float E = kEps + std::abs(cfa[x - 1] - cfa[x + 1]) + std::abs(cfa[x] - cfa[x + 2]) +
                      std::abs(cfa[x + 1] - cfa[x + 3]) + std::abs(cfa[x + 2] - cfa[x + 4]);
      const float L = lpf[x / 2];
      // Scales the green neighbour by the brightness here relative to the average with the
      // position two pixels away. With a neighbour of 100, L = 400 and 200 to the north, the
      // estimate is 100 * 800 / 600, about 133.
      const float Nest = cfa[x - w] * 2 * L / (kEps + L + lpf[(x - 2 * w) / 2]);
      const float Sest = cfa[x + w] * 2 * L / (kEps + L + lpf[(x + 2 * w) / 2]);
      const float West = cfa[x - 1] * 2 * L / (kEps + L + lpf[(x - 2) / 2]);
      const float Eest = cfa[x + 1] * 2 * L / (kEps + L + lpf[(x + 2) / 2]);
      // Each estimate is weighted by the opposite side's gradient, so the smoother side counts
      // more: N = 10 and S = 30 give the north estimate three quarters.
      const float Vest = (S * Nest + N * Sest) / (N + S);
      const float Hest = (W * Eest + E * West) / (E + W);
      const float disc = directionAt(s.vh.data(), x);
      g[x] = Vest + disc * (Hest - Vest);
    }
  }
}

// Step 4.0 and 4.1: diagonal directions of the non-green positions.
void diagonalWeights(const TileArea& t, RcdScratch& s) {
  const int rows = t.rows, cols = t.cols;
  const float* cfa = s.cfa.data();
  for (int r = 3; r < rows - 3; ++r) {
    for (int c = 3; c < cols - 3; c += 2) {
      const int x = r * w + c;
      s.p_hpf[x / 2] = sq(cfa[x - 3 * w - 3] - cfa[x - w - 1] - cfa[x + w + 1] + cfa[x + 3 * w + 3] -
                          3 * (cfa[x - 2 * w - 2] + cfa[x + 2 * w + 2]) + 6 * cfa[x]);
      s.q_hpf[x / 2] = sq(cfa[x - 3 * w + 3] - cfa[x - w + 1] - cfa[x + w - 1] + cfa[x + 3 * w - 3] -
                          3 * (cfa[x - 2 * w + 2] + cfa[x + 2 * w - 2]) + 6 * cfa[x]);
    }
  }
  // This overwrites the low-pass values, so greenAtRedAndBlue must have finished with them.
  float* pq = s.diagonalPlane();
  for (int r = 4; r < rows - 4; ++r) {
    for (int c = 4 + (t.colour(r, 0) & 1); c < cols - 4; c += 2) {
      const int x = r * w + c;
      const float P = std::max(kEpsSq, s.p_hpf[(x - w - 1) / 2] + s.p_hpf[x / 2] + s.p_hpf[(x + w + 1) / 2]);
      const float Q = std::max(kEpsSq, s.q_hpf[(x - w + 1) / 2] + s.q_hpf[x / 2] + s.q_hpf[(x + w - 1) / 2]);
      pq[x / 2] = P / (P + Q);
    }
  }
}

// Step 4.2: red at blue and blue at red.
void redAndBlueAtEachOther(const TileArea& t, RcdScratch& s) {
  const int rows = t.rows, cols = t.cols;
  const float* g = s.rgb[1].data();
  const float* pq = s.diagonalPlane();
  for (int r = 4; r < rows - 4; ++r) {
    for (int c = 4 + (t.colour(r, 0) & 1); c < cols - 4; c += 2) {
      const int x = r * w + c;
      // The opposite colour's plane: blue (0) at red (2) and red at blue. The diagonal neighbours
      // read from it are raw samples of that colour, which this loop does not write, so the order
      // of positions does not matter.
      float* R = s.rgb[2 - t.colour(r, c)].data();
      const float disc = discriminate(pq[x / 2], 0.25f * (pq[(x - w - 1) / 2] + pq[(x - w + 1) / 2] +
                                                          pq[(x + w - 1) / 2] + pq[(x + w + 1) / 2]));
      const float NW = kEps + std::abs(R[x - w - 1] - R[x + w + 1]) +
                       std::abs(R[x - w - 1] - R[x - 3 * w - 3]) + std::abs(g[x] - g[x - 2 * w - 2]);
      const float NE = kEps + std::abs(R[x - w + 1] - R[x + w - 1]) +
                       std::abs(R[x - w + 1] - R[x - 3 * w + 3]) + std::abs(g[x] - g[x - 2 * w + 2]);
      const float SW = kEps + std::abs(R[x - w + 1] - R[x + w - 1]) +
                       std::abs(R[x + w - 1] - R[x + 3 * w - 3]) + std::abs(g[x] - g[x + 2 * w - 2]);
      const float SE = kEps + std::abs(R[x - w - 1] - R[x + w + 1]) +
                       std::abs(R[x + w + 1] - R[x + 3 * w + 3]) + std::abs(g[x] - g[x + 2 * w + 2]);
      // The estimates are differences to green, and adding g[x] back carries the green detail into
      // the new colour: differences of 20 and 30 with equal gradients add 25.
      const float NWest = R[x - w - 1] - g[x - w - 1], NEest = R[x - w + 1] - g[x - w + 1];
      const float SWest = R[x + w - 1] - g[x + w - 1], SEest = R[x + w + 1] - g[x + w + 1];
      const float Pest = (NW * SEest + SE * NWest) / (NW + SE);
      const float Qest = (NE * SWest + SW * NEest) / (NE + SW);
      R[x] = g[x] + Pest + disc * (Qest - Pest);
    }
  }
}

// Step 4.3: red and blue at green positions.
void redAndBlueAtGreen(const TileArea& t, RcdScratch& s) {
  const int rows = t.rows, cols = t.cols;
  const float* g = s.rgb[1].data();
  for (int r = 4; r < rows - 4; ++r) {
    for (int c = 4 + (t.colour(r, 1) & 1); c < cols - 4; c += 2) {
      const int x = r * w + c;
      const float disc = directionAt(s.vh.data(), x);
      const float N1 = kEps + std::abs(g[x] - g[x - 2 * w]), S1 = kEps + std::abs(g[x] - g[x + 2 * w]);
      const float W1 = kEps + std::abs(g[x] - g[x - 2]), E1 = kEps + std::abs(g[x] - g[x + 2]);
      // Step 4.2 must come first: of the pairs beside and above-below a green pixel, one holds raw
      // samples of `ch` and the other the values filled in there.
      for (int ch : {0, 2}) {
        float* R = s.rgb[ch].data();
        const float SN = std::abs(R[x - w] - R[x + w]), EW = std::abs(R[x - 1] - R[x + 1]);
        const float N = N1 + SN + std::abs(R[x - w] - R[x - 3 * w]);
        const float S = S1 + SN + std::abs(R[x + w] - R[x + 3 * w]);
        const float W = W1 + EW + std::abs(R[x - 1] - R[x - 3]);
        const float E = E1 + EW + std::abs(R[x + 1] - R[x + 3]);
        const float Nest = R[x - w] - g[x - w], Sest = R[x + w] - g[x + w];
        const float West = R[x - 1] - g[x - 1], Eest = R[x + 1] - g[x + 1];
        const float Vest = (N * Sest + S * Nest) / (N + S);
        const float Hest = (E * West + W * Eest) / (E + W);
        R[x] = g[x] + Vest + disc * (Hest - Vest);
      }
    }
  }
}

// The inner pixels, rounded and limited to 16 bits, into the frame.
void storeTile(const TileArea& t, const RcdScratch& s) {
  const int rows = t.rows, cols = t.cols;
  for (int r = kBorder; r < rows - kBorder; ++r) {
    for (int c = kBorder; c < cols - kBorder; ++c) {
      uint16_t* out = t.f.pixel(t.row_start + r, t.col_start + c);
      for (int ch = 0; ch < 3; ++ch) {
        // Interpolated values can fall below 0 or above 65535, and converting such a float to
        // uint16_t directly would be undefined.
        const float v = std::round(s.rgb[ch][r * w + c]);
        out[ch] = static_cast<uint16_t>(std::clamp(v, 0.0f, 65535.0f));
      }
    }
  }
}

void rcd_tile(const DemosaicFrame& f, int row_start, int col_start, RcdScratch& s) {
  const int row_end = std::min(row_start + kTile, f.height);
  const int col_end = std::min(col_start + kTile, f.width);
  const TileArea t{f, row_start, col_start, row_end - row_start, col_end - col_start};
  // A tile this small has no inner pixels. At a width of 490 the third tile starts at 476 with 14
  // columns; the second stores up to column 480 and the rim pass fills the rest.
  if (t.rows <= 2 * kBorder || t.cols <= 2 * kBorder) return;
  s.clear();
  loadTile(t, s);
  directionWeights(t, s);
  lowPassNonGreen(t, s);
  greenAtRedAndBlue(t, s);
  diagonalWeights(t, s);
  redAndBlueAtEachOther(t, s);
  redAndBlueAtGreen(t, s);
  storeTile(t, s);
}

// The outer rows and columns: integer 3x3 means of each colour's raw samples.
void border_interpolate_raw(const DemosaicFrame& f, int b) {
  // Reads only raw samples, so it needs nothing from the tiles. Means are truncated, and a colour
  // absent from the clipped window, as in a one-pixel-wide frame, becomes 0.
  auto fill = [&](int r, int c) {
    uint32_t sum[3] = {}, count[3] = {};
    for (int y = std::max(r - 1, 0); y <= std::min(r + 1, f.height - 1); ++y) {
      for (int x = std::max(c - 1, 0); x <= std::min(c + 1, f.width - 1); ++x) {
        sum[f.colour(y, x)] += f.sample(y, x);
        ++count[f.colour(y, x)];
      }
    }
    const int own = f.colour(r, c);
    uint16_t* px = f.pixel(r, c);
    for (int k = 0; k < 3; ++k)
      px[k] = k == own ? f.sample(r, c) : count[k] ? static_cast<uint16_t>(sum[k] / count[k]) : 0;
  };
  for (int r = 0; r < f.height; ++r) {
    for (int c = 0; c < std::min(b, f.width); ++c) fill(r, c);
    for (int c = std::max(f.width - b, b); c < f.width; ++c) fill(r, c);
  }
  for (int r = 0; r < f.height; ++r) {
    // In a frame of at most 2 * b rows none is skipped, so this pass fills the whole frame, for
    // which no tile stores anything.
    if (r >= b && r < f.height - b) continue;
    for (int c = b; c < f.width - b; ++c) fill(r, c);
  }
}

}  // namespace

void demosaic_rcd(const DemosaicFrame& f) {
  const int tiles_x = (f.width + kTileAdvance - 1) / kTileAdvance;
  const int tiles_y = (f.height + kTileAdvance - 1) / kTileAdvance;
  const int tiles = tiles_x * tiles_y;
  mqv::parallel_for(
      mqv::Range(0, tiles),
      [&](const mqv::Range& r) {
        RcdScratch scratch;
        for (int t = r.start; t < r.end; ++t)
          rcd_tile(f, kTileAdvance * (t / tiles_x), kTileAdvance * (t % tiles_x), scratch);
      },
      static_cast<double>(tiles / 8));
  border_interpolate_raw(f, kBorder);
}

}  // namespace vorta::raw_engine
