// Lens shading: the caller's four gain grids, one per colour, become four gain maps of Q12 values at
// half resolution over the input window, one per cell position. With the frames fused before the
// network the luminance step applies them to the frames (pass 0); otherwise the finished blocks get
// them (pass 1).

#include <algorithm>
#include <cstring>

#include "image/hx/parallel.h"
#include "modules/plev/cv_bridge.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/shared_memory.h"
#include "modules/plev/tasks.h"

namespace vorta::plev {
namespace {

// The grid (0 R, 1 G on R's rows, 2 G on B's rows, 3 B) that serves each cell position, by pattern.
constexpr int kPlaneOfPosition[4][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 0, 3, 2}, {2, 3, 0, 1}};
constexpr float kGainOne = 4096.0f;
constexpr int kGainMax = 32767;
constexpr int kWhite = 16383;
constexpr int32_t kHeapMemory = 4;

}  // namespace

const int32_t* Engines::ionRecord() const { return ion ? static_cast<const int32_t*>(ion) : &kHeapMemory; }

void PLEV::prepareLSC(const PLEV_Param& mr) {
  // The GPU merge writes the reference's share of each cell of a block here.
  const int side = layout_.geo.PADSZ / 2;
  void* block = nullptr;
  if (plev_mem_alloc(engines_.ionRecord(), side * side, &block, &shading.gpu_fd) != 0) {
    ret.store(kSharedMemoryFailed);
  } else {
    shading.gpu_map = Mat(side, side, hx::HX_8UC1, block);
  }
  if (!mr.lsc) return;
  import_lsc_table(mr);
  split_lsc_table();
}

void PLEV::releaseLSC() {
  if (shading.gpu_map.empty()) return;
  plev_mem_free(engines_.ionRecord(), static_cast<int32_t>(shading.gpu_map.total()), shading.gpu_map.data);
  shading.gpu_map.release();
}

void PLEV::import_lsc_table(const PLEV_Param& mr) {
  const int rows = mr.lsc_rows, cols = mr.lsc_cols;
  HX_Assert(hx::PlevCore, !(rows <= 2) || (cols <= 2));
  shading.rows = rows;
  shading.cols = cols;
  for (int c = 0; c < 4; ++c) {
    const int plane = kPlaneOfPosition[run_.levels.pattern][c];
    ensure(shading.src[c], shading.rows, shading.cols, hx::HX_32FC1);
    ensure(shading.pass0[c], shading.rows, shading.cols, hx::HX_32FC1);
    ensure(shading.pass1[c], shading.rows, shading.cols, hx::HX_32FC1);
    const auto* base = reinterpret_cast<const uint8_t*>(mr.lsc_table[plane]);
    for (int r = 0; r < shading.rows; ++r) {
      std::memcpy(shading.src[c].ptr<float>(r), base + static_cast<size_t>(r) * mr.lsc_step[plane],
                  static_cast<size_t>(shading.cols) * sizeof(float));
    }
  }
}

void PLEV::split_lsc_table() {
  // The table goes to the pass that applies it; the other pass multiplies by one.
  for (int c = 0; c < 4; ++c) {
    shading.src[c].copyTo(run_.plan.fuseFirst ? shading.pass0[c] : shading.pass1[c]);
    cvView(run_.plan.fuseFirst ? shading.pass1[c] : shading.pass0[c]).setTo(1.0f);
  }
}

Status lensShade(int pass, const RunSwitches& switches, const FrameGeometry& sizes, LensShading& shading) {
  if ((pass == 0 && !switches.do_lsc_pass0) || (pass != 0 && !switches.do_lsc_pass1)) return kOk;
  // The grid must resolve the window and have no more rows or columns than its half-size maps.
  if (!(2 < shading.rows && shading.rows <= sizes.hrows)) {
    return refuseCheck("HX_Assert failed: 2 < lscrow && lscrow <= hrows");
  }
  if (!(2 < shading.cols && shading.cols <= sizes.hcols)) {
    return refuseCheck("HX_Assert failed: 2 < lsccol && lsccol <= hcols");
  }
  const auto& grids = pass == 0 ? shading.pass0 : shading.pass1;
  // Along the rows, single-threaded, into temporary maps of the grid's rows.
  const float sx = static_cast<float>(shading.cols - 1) / static_cast<float>(sizes.in_cols / 2);
  const int ox = sizes.before_warp_rect.x / 2;
  std::vector<int> x0(sizes.hcols);
  std::vector<float> tx(sizes.hcols);
  for (int j = 0; j < sizes.hcols; ++j) {
    const float x = sx * (static_cast<float>(ox + j) + 0.5f);
    x0[j] = static_cast<int>(x);
    tx[j] = x - static_cast<float>(x0[j]);
  }
  std::array<Mat, 4> across;
  for (int c = 0; c < 4; ++c) {
    across[c].create(shading.rows, sizes.hcols, hx::HX_16SC1);
    for (int r = 0; r < shading.rows; ++r) {
      const float* g = grids[c].ptr<float>(r);
      int16_t* t = across[c].ptr<int16_t>(r);
      for (int j = 0; j < sizes.hcols; ++j) {
        const float v = (g[x0[j]] + tx[j] * (g[x0[j] + 1] - g[x0[j]])) * kGainOne;
        t[j] = static_cast<int16_t>(std::min(static_cast<int>(v), kGainMax));
      }
    }
    ensure(shading.gain[c], sizes.hrows, sizes.hcols, hx::HX_16SC1);
  }
  // Down the columns, in Q12.
  const float sy = static_cast<float>(shading.rows - 1) / static_cast<float>(sizes.in_rows / 2);
  const int oy = sizes.before_warp_rect.y / 2;
  parallel_for_(Range(0, sizes.hrows), [&](const Range& range) {
    for (int r = range.start; r < range.end; ++r) {
      const float y = sy * (static_cast<float>(oy + r) + 0.5f);
      const int y0 = static_cast<int>(y);
      const int f = static_cast<int>((y - static_cast<float>(y0)) * kGainOne);
      for (int c = 0; c < 4; ++c) {
        const int16_t* t0 = across[c].ptr<int16_t>(y0);
        const int16_t* t1 = across[c].ptr<int16_t>(std::min(y0 + 1, shading.rows - 1));
        int16_t* out = shading.gain[c].ptr<int16_t>(r);
        for (int j = 0; j < sizes.hcols; ++j) {
          out[j] = static_cast<int16_t>(std::clamp(((4096 - f) * t0[j] + f * t1[j]) >> 12, -32768, 32767));
        }
      }
    }
  });
  return kOk;
}

PLEV::RunLSC::RunLSC(int pattern, const std::array<Mat, 4>& gain, int padsz, const Rect* rect, Mat& block)
    : block_(block), padsz_(padsz) {
  // The maps of the cell positions that hold B, the two G and R.
  int greens = 0;
  for (int q = 0; q < 4; ++q) {
    const int c = cellColour(pattern, q);
    pos_[c == 0 ? 0 : c == 2 ? 3 : 1 + greens++] = q;
  }
  for (int k = 0; k < 4; ++k) {
    const Mat& g = gain[pos_[k]];
    view_[k] = rect ? Mat(g, Rect(rect->x / 2, rect->y / 2, rect->width / 2, rect->height / 2)) : g;
    ofPosition_[pos_[k]] = &view_[k];
  }
}

void PLEV::RunLSC::operator()(int* next, int end) const {
  const int half = padsz_ / 2;
  const int cols = std::min(padsz_, block_.cols);
  for (int i = claimItem(next); i < end; i = claimItem(next)) {
    const int gr = std::min((i / 2) % half, view_[0].rows - 1);
    int16_t* px = block_.ptr<int16_t>(i);
    if (block_.channels() == 1) {
      // A Bayer block in the sensor's phase: every sample takes the gain of its own cell position.
      for (int j = 0; j < cols; ++j) {
        const Mat& g = *ofPosition_[2 * (i & 1) + (j & 1)];
        px[j] = static_cast<int16_t>(
            std::clamp((g.ptr<int16_t>(gr)[std::min(j / 2, g.cols - 1)] * px[j] + 2048) >> 12, 0, kWhite));
      }
      continue;
    }
    const int16_t* gB = view_[0].ptr<int16_t>(gr);
    const int16_t* gG1 = view_[1].ptr<int16_t>(gr);
    const int16_t* gG2 = view_[2].ptr<int16_t>(gr);
    const int16_t* gR = view_[3].ptr<int16_t>(gr);
    for (int j = 0; j < cols; ++j) {
      const int gc = std::min(j / 2, view_[0].cols - 1);
      int16_t* v = px + 3 * j;
      v[0] = static_cast<int16_t>(std::clamp((gB[gc] * v[0] + 2048) >> 12, 0, kWhite));
      v[1] = static_cast<int16_t>(std::clamp(((gG1[gc] + gG2[gc]) * v[1] / 2 + 2048) >> 12, 0, kWhite));
      v[2] = static_cast<int16_t>(std::clamp((gR[gc] * v[2] + 2048) >> 12, 0, kWhite));
    }
  }
}

}  // namespace vorta::plev
