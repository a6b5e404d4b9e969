// Lens shading: the caller's four gain grids, one per colour, become four gain maps of Q12 values at
// half resolution over the input window, one per cell position. With the frames fused before the
// network the luminance step applies them to the frames (pass 0); otherwise the finished blocks get
// them (pass 1).

#include <algorithm>
#include <cstring>

#include "image/hx/parallel.h"
#include "modules/plev/cv_bridge.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/tasks.h"

namespace vorta::plev {
namespace {

// The grid (0 R, 1 G on R's rows, 2 G on B's rows, 3 B) that serves each cell position, by pattern.
constexpr int kPlaneOfPosition[4][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 0, 3, 2}, {2, 3, 0, 1}};
constexpr float kGainOne = 4096.0f;
constexpr int kGainMax = 32767;
constexpr int kWhite = 16383;

}  // namespace

void PLEV::importLsc(const PLEV_Param& mr) {
  lscrow = mr.lsc_rows;
  lsccol = mr.lsc_cols;
  for (int c = 0; c < 4; ++c) {
    const int plane = kPlaneOfPosition[pattern][c];
    ensure(lsc_src[c], lscrow, lsccol, hx::HX_32FC1);
    ensure(lsc_pass0[c], lscrow, lsccol, hx::HX_32FC1);
    ensure(lsc_pass1[c], lscrow, lsccol, hx::HX_32FC1);
    const auto* base = reinterpret_cast<const uint8_t*>(mr.lsc_table[plane]);
    for (int r = 0; r < lscrow; ++r) {
      std::memcpy(lsc_src[c].ptr<float>(r), base + static_cast<size_t>(r) * mr.lsc_step[plane],
                  static_cast<size_t>(lsccol) * sizeof(float));
    }
    // The table goes to the pass that applies it; the other pass multiplies by one.
    lsc_src[c].copyTo(plan.fuseFirst ? lsc_pass0[c] : lsc_pass1[c]);
    cvView(plan.fuseFirst ? lsc_pass1[c] : lsc_pass0[c]).setTo(1.0f);
  }
}

void PLEV::lensShade(int pass) {
  if ((pass == 0 && !do_lsc_pass0) || (pass != 0 && !do_lsc_pass1)) return;
  const auto& grids = pass == 0 ? lsc_pass0 : lsc_pass1;
  // Along the rows, single-threaded, into temporary maps of the grid's rows.
  const float sx = static_cast<float>(lsccol - 1) / static_cast<float>(in_cols / 2);
  const int ox = before_warp_rect.x / 2;
  std::vector<int> x0(hcols);
  std::vector<float> tx(hcols);
  for (int j = 0; j < hcols; ++j) {
    const float x = sx * (static_cast<float>(ox + j) + 0.5f);
    x0[j] = static_cast<int>(x);
    tx[j] = x - static_cast<float>(x0[j]);
  }
  std::array<Mat, 4> across;
  for (int c = 0; c < 4; ++c) {
    across[c].create(lscrow, hcols, hx::HX_16SC1);
    for (int r = 0; r < lscrow; ++r) {
      const float* g = grids[c].ptr<float>(r);
      int16_t* t = across[c].ptr<int16_t>(r);
      for (int j = 0; j < hcols; ++j) {
        const float v = (g[x0[j]] + tx[j] * (g[x0[j] + 1] - g[x0[j]])) * kGainOne;
        t[j] = static_cast<int16_t>(std::min(static_cast<int>(v), kGainMax));
      }
    }
    ensure(lsc_gain[c], hrows, hcols, hx::HX_16SC1);
  }
  // Down the columns, in Q12.
  const float sy = static_cast<float>(lscrow - 1) / static_cast<float>(in_rows / 2);
  const int oy = before_warp_rect.y / 2;
  parallel_for_(Range(0, hrows), [&](const Range& range) {
    for (int r = range.start; r < range.end; ++r) {
      const float y = sy * (static_cast<float>(oy + r) + 0.5f);
      const int y0 = static_cast<int>(y);
      const int f = static_cast<int>((y - static_cast<float>(y0)) * kGainOne);
      for (int c = 0; c < 4; ++c) {
        const int16_t* t0 = across[c].ptr<int16_t>(y0);
        const int16_t* t1 = across[c].ptr<int16_t>(std::min(y0 + 1, lscrow - 1));
        int16_t* out = lsc_gain[c].ptr<int16_t>(r);
        for (int j = 0; j < hcols; ++j) {
          out[j] = static_cast<int16_t>(std::clamp(((4096 - f) * t0[j] + f * t1[j]) >> 12, -32768, 32767));
        }
      }
    }
  });
}

void PLEV::shadeBlock(const Rect* rect, Mat& block) const {
  // The maps of the cell positions that hold B, the two G and R.
  int pos[4] = {0, 0, 0, 0};
  int greens = 0;
  for (int q = 0; q < 4; ++q) {
    const int c = cellColour(pattern, q);
    pos[c == 0 ? 0 : c == 2 ? 3 : 1 + greens++] = q;
  }
  std::array<Mat, 4> view;
  for (int k = 0; k < 4; ++k) {
    const Mat& g = lsc_gain[pos[k]];
    view[k] = rect ? Mat(g, Rect(rect->x / 2, rect->y / 2, rect->width / 2, rect->height / 2)) : g;
  }
  const int P = geo.PADSZ, half = P / 2;
  forEachItem(Range(0, block.rows), [&](int i) {
    const int gr = std::min((i / 2) % half, view[0].rows - 1);
    const int16_t* gB = view[0].ptr<int16_t>(gr);
    const int16_t* gG1 = view[1].ptr<int16_t>(gr);
    const int16_t* gG2 = view[2].ptr<int16_t>(gr);
    const int16_t* gR = view[3].ptr<int16_t>(gr);
    int16_t* px = block.ptr<int16_t>(i);
    for (int j = 0; j < std::min(P, block.cols); ++j) {
      const int gc = std::min(j / 2, view[0].cols - 1);
      int16_t* v = px + 3 * j;
      v[0] = static_cast<int16_t>(std::clamp((gB[gc] * v[0] + 2048) >> 12, 0, kWhite));
      v[1] = static_cast<int16_t>(std::clamp(((gG1[gc] + gG2[gc]) * v[1] / 2 + 2048) >> 12, 0, kWhite));
      v[2] = static_cast<int16_t>(std::clamp((gR[gc] * v[2] + 2048) >> 12, 0, kWhite));
    }
  });
}

}  // namespace vorta::plev
