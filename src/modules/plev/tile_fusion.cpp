// Task 0 of the tile route: one fused block from the tile grids. Every pixel lies under four 16 x 16
// tiles placed every 8 pixels, each weighed by a raised-cosine window whose overlapping halves sum to
// 1; in each tile every other frame adds its tile-displaced pixel by a Wiener-type weight from the
// tile's smoothed luminance against the reference, and the reference fills the weight they leave.

#include <algorithm>
#include <cmath>

#include "image/hx/box_filter.h"
#include "modules/plev/cv_bridge.h"
#include "modules/plev/demosaic.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/tile_grid.h"
#include "modules/plev/vst_warp.h"

namespace vorta::plev {
namespace {

using namespace tile_grid;
constexpr int kCellValues = 12;

// The tile pair of an image row or column: the earlier tile and its window phase, then the later.
struct TilePair {
  int first, firstPhase, second, secondPhase;
};
TilePair tilePair(int v, int tiles) {
  return {std::max(v / kStep, 1) - 1, kStep + (v & 7), std::min(v / kStep, tiles - 1), v & 7};
}

Rect clip(const Rect& r, int cols, int rows) {
  const int x0 = std::clamp(r.x, 0, cols - 1), y0 = std::clamp(r.y, 0, rows - 1);
  const int x1 = std::clamp(r.x + r.width, x0 + 1, cols), y1 = std::clamp(r.y + r.height, y0 + 1, rows);
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

// The four tiles of a pixel, in the order (upper, left), (upper, right), (lower, left), (lower, right).
struct PixelTiles {
  int row[4], col[4], rowPhase[4], colPhase[4];
};
PixelTiles pixelTiles(const TilePair& rp, const TilePair& cp) {
  return {{rp.first, rp.first, rp.second, rp.second},
          {cp.first, cp.second, cp.first, cp.second},
          {rp.firstPhase, rp.firstPhase, rp.secondPhase, rp.secondPhase},
          {cp.firstPhase, cp.secondPhase, cp.firstPhase, cp.secondPhase}};
}

// One axis of the whole-cell choice: the four tiles' offsets all take the parity that the windowed
// displacements lie closest to, so that the four samples share one Bayer position.
void shareParity(const double m[4], const double g[4], int offset[4]) {
  double D = 0.0;
  int n[4];
  for (int k = 0; k < 4; ++k) {
    n[k] = static_cast<int>(m[k]);
    const double e = (n[k] & 1) ? m[k] - n[k] : n[k] + 1 - m[k];
    D += g[k] * e;
  }
  const int parity = D < 0.5 ? 1 : 0;
  for (int k = 0; k < 4; ++k) offset[k] = (n[k] & 1) == parity ? n[k] : n[k] + 1;
}

}  // namespace

const float* tileWindow() {
  static const float* w = [] {
    static float t[kTile];
    for (int k = 0; k < kTile; ++k) {
      const double s = std::sin(M_PI * (k + 0.5) / kTile);
      t[k] = static_cast<float>(s * s);
    }
    return t;
  }();
  return w;
}

namespace {

// A frame's part of a tile block: its warp rectangle, that rectangle demosaiced, and its smoothed green
// luminance.
struct TileFrame {
  Rect warp;
  Mat tile;
  Mat smooth;
};

TileFrame demosaicWarpRect(const AlignedFrames& a, const TileBlock& block, int f) {
  TileFrame t{.warp = clip(block.warp[f], a.bcols, a.brows)};
  if (a.plan.quadBayer) {
    // The quad demosaic of the whole frame, made for the alignment, seen through the rectangle: a
    // rectangle's own demosaic would read its quad sites as Bayer cells.
    t.tile = Mat(block.demosaiced[f], t.warp);
  } else {
    demosaic(Mat(a.frames[f], t.warp), t.tile, block.rtype, DemosaicTypes::PPG, 1);
  }
  Mat lum;
  greenLuminance(t.tile, lum);
  boxFilter(lum, t.smooth, -1, Size(kBox, kBox), true);
  return t;
}

// The reference's mean smoothed luminance in each tile of the block.
void referenceTileMeans(const Mat& refLum, const Rect& cells, Mat& means) {
  for (int ty = 0; ty < cells.height; ++ty) {
    for (int tx = 0; tx < cells.width; ++tx) {
      int32_t s = 0;
      for (int r = 0; r < kTile; ++r) {
        for (int c = 0; c < kTile; ++c) s += *pixelAt(refLum, kStep * ty + r, kStep * tx + c);
      }
      means.ptr<float>(ty)[tx] = static_cast<float>(s) * kInvTileArea;
    }
  }
}

// Frame f's weight in each tile: its exposure weight by the reference's mean, times a Wiener-type
// ratio of the noise expected at that mean to the tile's difference from the reference.
void frameTileWeights(const AlignedFrames& burst, int f, const Rect& cells, const TileFrame& ref,
                      const TileFrame& frame, const Mat& means, Mat& weights) {
  const int cx = cells.x, cy = cells.y;
  const Mat& refLum = ref.smooth;
  const Mat& smooth = frame.smooth;
  const ValueTables& tables = *burst.tables;
  const float a = static_cast<float>(tables.rawA[0] + tables.rawA[f]),
              b = static_cast<float>(tables.rawB[0] + tables.rawB[f]);
  for (int gy = cy; gy < cy + cells.height; ++gy) {
    const int32_t* g0 = burst.tileGrids[0].ptr<int32_t>(gy);
    const int32_t* gf = burst.tileGrids[f].ptr<int32_t>(gy);
    for (int gx = cx; gx < cx + cells.width; ++gx) {
      const int X0 = g0[2 * gx], Y0 = g0[2 * gx + 1], dx = gf[2 * gx], dy = gf[2 * gx + 1];
      int32_t ssd = 0;
      for (int r = 0; r < kTile; ++r) {
        for (int c = 0; c < kTile; ++c) {
          const int16_t d =
              static_cast<int16_t>(*pixelAt(refLum, Y0 - kStep * cy + r, X0 - kStep * cx + c) -
                                   *pixelAt(smooth, Y0 + dy - frame.warp.y + r, X0 + dx - frame.warp.x + c));
          ssd += d * d;
        }
      }
      const float m = means.ptr<float>(gy - cy)[gx - cx];
      const float s = m * a + b;
      const int level = std::clamp(static_cast<int>(std::nearbyint(m)), 0, 2047);
      weights.ptr<float>(gy - cy)[gx - cx] =
          tables.frame_weight_lut[f][level] * (s / (s + static_cast<float>(ssd / 256.0)));
    }
  }
}

// The merge, pixel by pixel: each of its four tiles adds the other frames' displaced pixels by their
// weights under the tile's window, and the reference fills the weight they leave.
void mergeTiles(const AlignedFrames& a, const Rect& rect, const Rect& cells,
                std::span<const TileFrame> frames, std::span<const Mat> weights, Mat& out) {
  const int cx = cells.x, cy = cells.y;
  const float* W = tileWindow();
  // In R, G, B order.
  const int TR = a.tileGrids[0].rows, TC = a.tileGrids[0].cols;
  std::vector<TilePair> colPairs(rect.width);
  for (int x = 0; x < rect.width; ++x) colPairs[x] = tilePair(rect.x + x, TC);
  const int16_t* lut = a.tables->quant_lut.ptr<int16_t>() + 32768;
  const float inv = 1.0f / static_cast<float>(a.count);
  int16_t* dst = out.ptr<int16_t>();
  for (int y = rect.y; y < rect.y + rect.height; ++y) {
    const TilePair rp = tilePair(y, TR);
    for (int x = rect.x; x < rect.x + rect.width; ++x) {
      const PixelTiles pt = pixelTiles(rp, colPairs[x - rect.x]);
      const int *u = pt.row, *t = pt.col, *ph_i = pt.rowPhase, *ph_j = pt.colPhase;
      float S = 0, T[3] = {0, 0, 0};
      for (int k = 0; k < 4; ++k) {
        const int ty = std::clamp(u[k] - cy, 0, cells.height - 1),
                  tx = std::clamp(t[k] - cx, 0, cells.width - 1);
        const int32_t* g0 = a.tileGrids[0].ptr<int32_t>(u[k]) + 2 * t[k];
        float sk = 0, acc[3] = {0, 0, 0};
        for (int f = a.count - 1; f >= 1; --f) {
          const float w = weights[f].ptr<float>(ty)[tx];
          sk += w;
          const int32_t* gf = a.tileGrids[f].ptr<int32_t>(u[k]) + 2 * t[k];
          const int16_t* P = pixelAt(frames[f].tile, g0[1] + gf[1] + ph_i[k] - frames[f].warp.y,
                                     g0[0] + gf[0] + ph_j[k] - frames[f].warp.x);
          for (int c = 0; c < 3; ++c) acc[c] += w * static_cast<float>(P[c]);
        }
        const float g = W[ph_i[k]] * W[ph_j[k]];
        for (int c = 0; c < 3; ++c) T[c] += g * acc[c];
        S += g * sk;
      }
      const float R = static_cast<float>(a.count) - S;
      const int16_t* P0 = pixelAt(frames[0].tile, y - frames[0].warp.y, x - frames[0].warp.x);
      int16_t* o = dst + 3 * (static_cast<size_t>(y - rect.y) * rect.width + (x - rect.x));
      int v[3];
      for (int c = 0; c < 3; ++c) {
        v[c] = std::clamp(static_cast<int>(std::nearbyint((T[c] + R * static_cast<float>(P0[c])) * inv)), 0,
                          kWhite);
      }
      o[0] = lut[v[2]], o[1] = lut[v[1]], o[2] = lut[v[0]];
    }
  }
}

}  // namespace

Status fuseBlockTiles(const AlignedFrames& a, const TileBlock& block, Mat& out) {
  std::vector<TileFrame> frames(a.count);
  for (int f = 0; f < a.count; ++f) frames[f] = demosaicWarpRect(a, block, f);
  std::vector<Mat> weights(a.count);
  for (Mat& w : weights) ensure(w, block.cells.height, block.cells.width, hx::HX_32FC1);
  referenceTileMeans(frames[0].smooth, block.cells, weights[0]);
  for (int f = 1; f < a.count; ++f)
    frameTileWeights(a, f, block.cells, frames[0], frames[f], weights[0], weights[f]);
  mergeTiles(a, block.rect, block.cells, frames, weights, out);
  return kOk;
}

Status PLEV::fuseBlockTiles(int block, Mat& out) {
  std::vector<Rect> warp(run_.count);
  for (int f = 0; f < run_.count; ++f) warp[f] = layout_.warp_rects.frames[f][block];
  const TileBlock tiles{.rect = layout_.blocks.block_rects_win[block],
                        .cells = layout_.warp_rects.ref_cells[block],
                        .warp = warp,
                        .rtype = rawType(),
                        .demosaiced = aligned_.bgr};
  return plev::fuseBlockTiles(alignedFrames(), tiles, out);
}

void fuseBlockTilesRaw(const AlignedFrames& a, const Rect& rect, Mat& out) {
  const int count = a.count;
  const std::span<const Mat> input = a.frames, tilecorspd = a.tileGrids;
  const float* W = tileWindow();
  const int rawsat = a.levels.rawsat;
  const CellTables t{a.tables->vst_tables, cellChannels(a.levels.pattern, true), rawsat};
  std::vector<Mat> images(count);
  for (Mat& m : images) {
    m.create(rect.height, rect.width, hx::HX_16SC3);
    cvView(m).setTo(0);
  }
  convertCells(Mat(input[0], rect), images[0], t, false);

  const int TR = tilecorspd[0].rows, TC = tilecorspd[0].cols;
  std::vector<TilePair> colPairs(rect.width);
  for (int x = 0; x < rect.width; ++x) colPairs[x] = tilePair(rect.x + x, TC);
  for (int f = 1; f < count; ++f) {
    const Mat& frame = input[f];
    for (int y = rect.y; y < rect.y + rect.height; ++y) {
      const TilePair rp = tilePair(y, TR);
      int16_t* o = images[f].ptr<int16_t>(y - rect.y);
      for (int x = rect.x; x < rect.x + rect.width; ++x) {
        const PixelTiles pt = pixelTiles(rp, colPairs[x - rect.x]);
        double mx[4], my[4], g[4];
        float gf[4];
        for (int k = 0; k < 4; ++k) {
          const int32_t* d = tilecorspd[f].ptr<int32_t>(pt.row[k]) + 2 * pt.col[k];
          mx[k] = d[0], my[k] = d[1];
          gf[k] = W[pt.rowPhase[k]] * W[pt.colPhase[k]];
          g[k] = gf[k];
        }
        int ox[4], oy[4];
        shareParity(mx, g, ox);
        shareParity(my, g, oy);
        float v = 0.0f;
        for (int k = 0; k < 4; ++k) {
          v += gf[k] * static_cast<float>(*pixelAt(frame, kStep * pt.row[k] + pt.rowPhase[k] + oy[k],
                                                   kStep * pt.col[k] + pt.colPhase[k] + ox[k]));
        }
        const int sample = std::clamp(static_cast<int>(std::nearbyint(v)), -kWhite, kWhite);
        const int p = 2 * ((y + oy[0]) & 1) + ((x + ox[0]) & 1);
        o[3 * (x - rect.x) + t.channel[p]] =
            static_cast<int16_t>(t.table[p][std::clamp(sample, -rawsat, rawsat)]);
      }
    }
  }

  const size_t step = static_cast<size_t>(rect.width / 2) * kCellValues * count;
  uint16_t* dst = reinterpret_cast<uint16_t*>(out.data);
  std::fill_n(dst, step * (rect.height / 2), uint16_t{0});
  std::vector<const Mat*> views;
  for (const Mat& m : images) views.push_back(&m);
  packCells(views, dst, step, false);
}

}  // namespace vorta::plev
