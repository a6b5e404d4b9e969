// The whole-image fusion of the tile route, before the block pipeline: one Wiener-type weight per tile
// and frame from the tile's smoothed luminance against the reference, with a noise allowance growing
// from the image centre to three times at the corners, then an overlap-add of every frame's tiles under
// the raised-cosine window, the reference filling the weight the others leave, as network codes.

#include <algorithm>
#include <cmath>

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

}  // namespace

void PLEV::fuseTilesWholeImage() {
  const int TR = aligned_.tilecorspd[0].rows, TC = aligned_.tilecorspd[0].cols;
  const int R = aligned_.bgrluminary[0].rows, C = aligned_.bgrluminary[0].cols;
  const float cy = static_cast<float>(R - 1) * 0.5f, cx = static_cast<float>(C - 1) * 0.5f;
  const float k = 2.0f / (cy * cy + cx * cx);

  // The reference's tile means, then every other frame's tile weights and absolute tile positions.
  fusion_weights.resize(run_.count);
  for (Mat& w : fusion_weights) ensure(w, TR, TC, hx::HX_32FC1);
  smooth(aligned_.bgrluminary[0]);
  for (int ty = 0; ty < TR; ++ty) {
    const int32_t* g = aligned_.tilecorspd[0].ptr<int32_t>(ty);
    for (int tx = 0; tx < TC; ++tx) {
      int32_t s = 0;
      for (int r = 0; r < kTile; ++r) {
        for (int c = 0; c < kTile; ++c)
          s += *pixelAt(aligned_.bgrluminary[0], g[2 * tx + 1] + r, g[2 * tx] + c);
      }
      fusion_weights[0].ptr<float>(ty)[tx] = static_cast<float>(s) * kInvTileArea;
    }
  }
  forEachItem(Range(1, run_.count), [&](int f) {
    smooth(aligned_.bgrluminary[f]);
    const float a = static_cast<float>(tables.rawA[0] + tables.rawA[f]),
                b = static_cast<float>(tables.rawB[0] + tables.rawB[f]);
    for (int ty = 0; ty < TR; ++ty) {
      const int32_t* g0 = aligned_.tilecorspd[0].ptr<int32_t>(ty);
      int32_t* gf = aligned_.tilecorspd[f].ptr<int32_t>(ty);
      for (int tx = 0; tx < TC; ++tx) {
        const int x0 = g0[2 * tx], y0 = g0[2 * tx + 1], dx = gf[2 * tx], dy = gf[2 * tx + 1];
        int32_t ssd = 0;
        for (int r = 0; r < kTile; ++r) {
          for (int c = 0; c < kTile; ++c) {
            const int16_t d =
                static_cast<int16_t>(*pixelAt(aligned_.bgrluminary[0], y0 + r, x0 + c) -
                                     *pixelAt(aligned_.bgrluminary[f], y0 + dy + r, x0 + dx + c));
            ssd += d * d;
          }
        }
        const float m = fusion_weights[0].ptr<float>(ty)[tx];
        const float ry = static_cast<float>(y0) - cy, rx = static_cast<float>(x0) - cx;
        const float sigma2 = (m * a + b) * (k * (ry * ry + rx * rx) + 1);
        const int level = std::clamp(static_cast<int>(std::nearbyint(m)), 0, 2047);
        fusion_weights[f].ptr<float>(ty)[tx] =
            tables.frame_weight_lut[f][level] * sigma2 / (sigma2 + static_cast<float>(ssd) * kInvTileArea);
        gf[2 * tx] = x0 + dx;
        gf[2 * tx + 1] = y0 + dy;
      }
    }
  });
  timer.lap(logTiming(), "warplumi", false);

  // Overlap-add of the four tiles over every output pixel.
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
        const int16_t* P0 = pixelAt(aligned_.bgr[0], Y, X);
        const int tr[4] = {U, U, L, L}, tc[4] = {colA[x], colB[x], colA[x], colB[x]};
        const int pi[4] = {kStep + ry, kStep + ry, ry, ry}, pj[4] = {kStep + rx, rx, kStep + rx, rx};
        float sum[3] = {0, 0, 0};
        for (int t = 0; t < 4; ++t) {
          float S = 0, a[3] = {0, 0, 0};
          for (int f = run_.count - 1; f >= 1; --f) {
            const float w = fusion_weights[f].ptr<float>(tr[t])[tc[t]];
            S += w;
            const int32_t* pos = aligned_.tilecorspd[f].ptr<int32_t>(tr[t]) + 2 * tc[t];
            const int16_t* P = pixelAt(aligned_.bgr[f], pos[1] + pi[t], pos[0] + pj[t]);
            for (int c = 0; c < 3; ++c) a[c] += w * static_cast<float>(P[c]);
          }
          const float rest = static_cast<float>(run_.count) - S;
          const float g = win[pi[t]] * win[pj[t]];
          for (int c = 0; c < 3; ++c) sum[c] += g * (a[c] + rest * static_cast<float>(P0[c]));
        }
        for (int c = 0; c < 3; ++c) out[3 * x + c] = sum[c];
      }
    }
  });
  timer.lap(logTiming(), "summary", false);

  ensure(fused, H, W, hx::HX_16SC3);
  const int16_t* lut = tables.quant_lut.ptr<int16_t>() + 32768;
  const float inv = 1.0f / static_cast<float>(run_.count);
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
  timer.lap(logTiming(), "getbgr", false);
}

}  // namespace vorta::plev
