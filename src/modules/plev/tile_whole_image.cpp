// The whole-image fusion of the tile route, before the block pipeline: one Wiener-type weight per tile
// and frame from the tile's smoothed luminance against the reference, with a noise allowance growing
// from the image centre to three times at the corners, then an overlap-add of every frame's tiles under
// the raised-cosine window, the reference filling the weight the others leave, as network codes.

#include <algorithm>
#include <cmath>
#include <vector>

#include "image/hx/box_filter.h"
#include "image/hx/parallel.h"
#include "modules/plev/cv_bridge.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/tasks.h"
#include "modules/plev/tile_grid.h"

namespace vorta::plev {
namespace {

using namespace tile_grid;

void smooth(Mat& lum) {
  Mat s;
  boxFilter(lum, s, -1, Size(kBox, kBox), true);
  lum = s;
}

// The mean of the reference's smoothed luminance over each tile of its grid.
void tileMeans(const Mat& grid, const Mat& lum, Mat& means) {
  for (int ty = 0; ty < grid.rows; ++ty) {
    const int32_t* g = grid.ptr<int32_t>(ty);
    for (int tx = 0; tx < grid.cols; ++tx) {
      int32_t s = 0;
      for (int r = 0; r < kTile; ++r) {
        for (int c = 0; c < kTile; ++c) s += *pixelAt(lum, g[2 * tx + 1] + r, g[2 * tx] + c);
      }
      means.ptr<float>(ty)[tx] = static_cast<float>(s) * kInvTileArea;
    }
  }
}

// The noise allowance's growth from the centre of a rows x cols image: 1 there, 3 at the corners.
struct CentreFalloff {
  float cy, cx, k;
  CentreFalloff(int rows, int cols)
      : cy(static_cast<float>(rows - 1) * 0.5f),
        cx(static_cast<float>(cols - 1) * 0.5f),
        k(2.0f / (cy * cy + cx * cx)) {}
  float at(int y, int x) const {
    const float ry = static_cast<float>(y) - cy, rx = static_cast<float>(x) - cx;
    return k * (ry * ry + rx * rx) + 1;
  }
};

// What every frame's tile weights are measured against: the reference's tile grid, smoothed luminance
// and tile means, and the noise allowance's growth.
struct TileReference {
  const Mat& grid;
  const Mat& lum;
  const Mat& means;
  CentreFalloff falloff;
};

// Frame f's Wiener-type weight per tile from its smoothed luminance against the reference's, with the
// frames' noise models; its grid of offsets becomes one of absolute tile positions.
void weighTiles(const TileReference& ref, const ValueTables& tables, int f, const Mat& lum, Mat& grid,
                Mat& weights) {
  const float a = static_cast<float>(tables.rawA[0] + tables.rawA[f]),
              b = static_cast<float>(tables.rawB[0] + tables.rawB[f]);
  for (int ty = 0; ty < ref.means.rows; ++ty) {
    const int32_t* g0 = ref.grid.ptr<int32_t>(ty);
    int32_t* gf = grid.ptr<int32_t>(ty);
    for (int tx = 0; tx < ref.means.cols; ++tx) {
      const int x0 = g0[2 * tx], y0 = g0[2 * tx + 1], dx = gf[2 * tx], dy = gf[2 * tx + 1];
      int32_t ssd = 0;
      for (int r = 0; r < kTile; ++r) {
        for (int c = 0; c < kTile; ++c) {
          const int16_t d = static_cast<int16_t>(*pixelAt(ref.lum, y0 + r, x0 + c) -
                                                 *pixelAt(lum, y0 + dy + r, x0 + dx + c));
          ssd += d * d;
        }
      }
      const float m = ref.means.ptr<float>(ty)[tx];
      const float sigma2 = (m * a + b) * ref.falloff.at(y0, x0);
      const int level = std::clamp(static_cast<int>(std::nearbyint(m)), 0, 2047);
      weights.ptr<float>(ty)[tx] =
          tables.frame_weight_lut[f][level] * sigma2 / (sigma2 + static_cast<float>(ssd) * kInvTileArea);
      gf[2 * tx] = x0 + dx;
      gf[2 * tx + 1] = y0 + dy;
    }
  }
}

// The overlap-add of the four tiles over every output pixel (the crop's offset in the window), B, G, R
// sums of `count` frames: each tile's frames by their weights, the reference filling what they leave.
Mat overlapAddTiles(const FrameGeometry& sizes, const AlignmentResults& aligned,
                    const std::vector<Mat>& weights, int count) {
  const int TR = aligned.tilecorspd[0].rows, TC = aligned.tilecorspd[0].cols;
  const int H = sizes.uprows, W = sizes.upcols;
  const int ox = sizes.after_warp_rect.x - sizes.before_warp_rect.x,
            oy = sizes.after_warp_rect.y - sizes.before_warp_rect.y;
  const float* win = tileWindow();
  std::vector<int> colA(W), colB(W);
  for (int x = 0; x < W; ++x) {
    const int X = x + ox;
    colA[x] = std::min(std::max(X >> 3, 1) - 1, TC - 1);
    colB[x] = std::min(X >> 3, TC - 1);
  }
  Mat acc(H, W, hx::HX_MAKETYPE(hx::HX_32F, 3));
  parallel_for_(Range(0, H), [&](const Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const int Y = y + oy, ry = Y & 7;
      const int U = std::min(std::max(Y >> 3, 1) - 1, TR - 1), L = std::min(Y >> 3, TR - 1);
      float* out = acc.ptr<float>(y);
      for (int x = 0; x < W; ++x) {
        const int X = x + ox, rx = X & 7;
        const int16_t* P0 = pixelAt(aligned.bgr[0], Y, X);
        const int tr[4] = {U, U, L, L}, tc[4] = {colA[x], colB[x], colA[x], colB[x]};
        const int pi[4] = {kStep + ry, kStep + ry, ry, ry}, pj[4] = {kStep + rx, rx, kStep + rx, rx};
        float sum[3] = {0, 0, 0};
        for (int t = 0; t < 4; ++t) {
          float S = 0, a[3] = {0, 0, 0};
          for (int f = count - 1; f >= 1; --f) {
            const float w = weights[f].ptr<float>(tr[t])[tc[t]];
            S += w;
            const int32_t* pos = aligned.tilecorspd[f].ptr<int32_t>(tr[t]) + 2 * tc[t];
            const int16_t* P = pixelAt(aligned.bgr[f], pos[1] + pi[t], pos[0] + pj[t]);
            for (int c = 0; c < 3; ++c) a[c] += w * static_cast<float>(P[c]);
          }
          const float rest = static_cast<float>(count) - S;
          const float g = win[pi[t]] * win[pj[t]];
          for (int c = 0; c < 3; ++c) sum[c] += g * (a[c] + rest * static_cast<float>(P0[c]));
        }
        for (int c = 0; c < 3; ++c) out[3 * x + c] = sum[c];
      }
    }
  });
  return acc;
}

// The mean of the sums over `count` frames, clamped to 14 bits, through the quantisation table, as
// network codes R, G, B.
void quantiseTileMean(const Mat& acc, const Mat& quantLut, int count, Mat& fused) {
  const int H = acc.rows, W = acc.cols;
  ensure(fused, H, W, hx::HX_16SC3);
  const int16_t* lut = quantLut.ptr<int16_t>() + 32768;
  const float inv = 1.0f / static_cast<float>(count);
  for (int y = 0; y < H; ++y) {
    const float* a = acc.ptr<float>(y);
    int16_t* o = fused.ptr<int16_t>(y);
    for (int x = 0; x < W; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int v = std::clamp(static_cast<int>(std::nearbyint(a[3 * x + c] * inv)), 0, kWhite);
        o[3 * x + 2 - c] = lut[v];
      }
    }
  }
}

}  // namespace

void fuseTilesWholeImage(const RunParams& run, const FrameGeometry& sizes, const ValueTables& tables,
                         StepTimer& timer, AlignmentResults& aligned, WholeImageFusion& whole) {
  const bool logTiming = run.verbose & kVerboseTiming;
  const int n = run.count;
  const Mat& grid = aligned.tilecorspd[0];
  whole.fusion_weights.resize(n);
  for (Mat& w : whole.fusion_weights) ensure(w, grid.rows, grid.cols, hx::HX_32FC1);
  smooth(aligned.bgrluminary[0]);
  tileMeans(grid, aligned.bgrluminary[0], whole.fusion_weights[0]);
  const Mat& lum = aligned.bgrluminary[0];
  const TileReference ref{grid, lum, whole.fusion_weights[0], CentreFalloff(lum.rows, lum.cols)};
  forEachItem(Range(1, n), [&](int f) {
    smooth(aligned.bgrluminary[f]);
    weighTiles(ref, tables, f, aligned.bgrluminary[f], aligned.tilecorspd[f], whole.fusion_weights[f]);
  });
  timer.lap(logTiming, "warplumi", false);
  const Mat acc = overlapAddTiles(sizes, aligned, whole.fusion_weights, n);
  timer.lap(logTiming, "summary", false);
  quantiseTileMean(acc, tables.quant_lut, n, whole.fused);
  timer.lap(logTiming, "getbgr", false);
}

}  // namespace vorta::plev
