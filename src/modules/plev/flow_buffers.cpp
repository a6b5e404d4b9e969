// The alignment's per-frame planes in shared memory, where the GPU imports them by descriptor: each
// frame's flow and luminance (or, on the tile route, its tile grid and full-size luminance). They are
// kept from run to run while they are large enough and of the run's layout, and made again, as large
// as the largest frames seen, when not. A frame's luminance lies at the start of its flow block, as
// every step reads it before the frame's flow is written, except where a step reads both: the
// whole-image fusion warps the luminance by the flow, and the tile route's reference choice reads the
// half-size luminance after the full-size one is written; those luminances get blocks of their own.

#include <algorithm>

#include "modules/plev/plev_impl.h"
#include "modules/plev/shared_memory.h"

namespace vorta::plev {
namespace {

constexpr int kTileLayout = 1 << 5;
constexpr int kWholeImage = 1 << 8;
constexpr int kMinFrames = 2;
constexpr int kTileStep = 8;

}  // namespace

void PLEV::prepareFlowBuffers(const PLEV_Param& mr) {
  const int width = mr.input[0].i32Width, height = mr.input[0].i32Height, n = mr.count;
  const int nw = std::max(max_width, width), nh = std::max(max_height, height), nc = std::max(max_count, n);
  const bool remake =
      max_count < n || max_width < width || max_height < height || buffer_mode != mr.align_mode;
  const char* what = remake ? "ION_BUFFER_RELEASE_CREATE" : "ION_BUFFER_NO_CREATE";
  if (logValues()) {
    printf(0, "%s:width:%d\theight:%d\tcount:%d\n", what, width, height, n);
    printf(0, "%s:max_width:%d\tmax_height:%d\tmax_count:%d\n", what, nw, nh, nc);
  }
  if (remake) {
    releaseBuffer();
    initFlowBuffer(nw, nh, nc, mr.align_mode);
  }
  buffer_mode = mr.align_mode;
}

void PLEV::initFlowBuffer(int w, int h, int c, int mode) {
  max_width = std::max(max_width, w);
  max_height = std::max(max_height, h);
  max_count = std::max({max_count, c, kMinFrames});
  if (logValues())
    printf(0, "ION_BUFFER_CREATE:width:%d\theight:%d\tcount:%d\n", max_width, max_height, max_count);
  const bool tiles = mode & kTileLayout;
  const int k = plan.quadBayer && !plan.fuseFirst ? 4 : 2;
  const int W = max_width, H = max_height;
  const size_t flowBytes =
      tiles ? size_t(W / kTileStep - 1) * size_t(H / kTileStep - 1) * 8 : size_t(W / k) * size_t(H / k) * 8;
  const size_t lumBytes = tiles ? size_t(W) * size_t(H) * 2 : size_t(W / k) * size_t(H / k) * 2;
  const size_t smallLumBytes = size_t(W / 2) * size_t(H / 2) * 2;
  flow_blocks.assign(max_count, nullptr);
  lum_blocks.assign(max_count, nullptr);
  small_lum_blocks.assign(max_count, nullptr);
  flow_fd.fill(0);
  lum_fd.fill(0);
  buffer_tiles = tiles;
  auto take = [&](size_t bytes, void** block, int32_t* fd) {
    if (plev_mem_alloc(ionRecord(), static_cast<int32_t>(bytes), block, fd) == 0) return true;
    ret = kSharedMemoryFailed;
    return false;
  };
  int32_t unused = 0;
  const bool ownLum = tiles || (mode & kWholeImage);
  for (int i = 0; i < max_count; ++i) {
    if (!take(flowBytes, &flow_blocks[i], &flow_fd[i])) return;
    if (!ownLum) {
      lum_blocks[i] = flow_blocks[i];
      lum_fd[i] = flow_fd[i];
    } else if (!take(lumBytes, &lum_blocks[i], &lum_fd[i])) {
      return;
    }
    if (tiles && !take(smallLumBytes, &small_lum_blocks[i], &unused)) return;
  }
  if (!logValues()) return;
  for (int i = 0; i < max_count; ++i) {
    if (tiles) {
      valueLine("(void*)m->tilecorspd[i].data", flow_blocks[i]);
      valueLine("(void*)m->bgrluminary[i].data", lum_blocks[i]);
      valueLine("(void*)m->luminary[i].data", small_lum_blocks[i]);
    } else {
      valueLine("(void*)m->corspd[i].data", flow_blocks[i]);
      valueLine("(void*)m->luminary[i].data", lum_blocks[i]);
    }
    valueLine("m->flow_fd[i]", static_cast<long>(flow_fd[i]));
    valueLine("m->lum_fd[i]", static_cast<long>(lum_fd[i]));
  }
}

void PLEV::setFrameViews() {
  const int held = std::min(count, static_cast<int>(flow_blocks.size()));
  luminary.resize(count);
  if (buffer_tiles) {
    tilecorspd.resize(count);
    bgrluminary.resize(count);
  } else {
    corspd.resize(count);
  }
  for (int i = 0; i < held; ++i) {
    if (!flow_blocks[i] || !lum_blocks[i]) return;
    if (buffer_tiles) {
      if (!small_lum_blocks[i]) return;
      tilecorspd[i] = Mat(sizes.brows / kTileStep - 1, sizes.bcols / kTileStep - 1,
                          hx::HX_MAKETYPE(hx::HX_32S, 2), flow_blocks[i]);
      bgrluminary[i] = Mat(sizes.brows, sizes.bcols, hx::HX_16SC1, lum_blocks[i]);
      luminary[i] = Mat(sizes.lumrows, sizes.lumcols, hx::HX_16SC1, small_lum_blocks[i]);
    } else {
      corspd[i] = Mat(sizes.lumrows, sizes.lumcols, hx::HX_32FC2, flow_blocks[i]);
      luminary[i] = Mat(sizes.lumrows, sizes.lumcols, hx::HX_16SC1, lum_blocks[i]);
    }
  }
}

std::vector<int32_t> PLEV::heldDescriptors(const std::vector<Mat>& planes, const std::vector<void*>& blocks,
                                           const std::array<int32_t, 16>& fds) const {
  std::vector<int32_t> held(count, 0);
  for (int i = 0; i < count && i < static_cast<int>(planes.size()); ++i) {
    if (std::find(blocks.begin(), blocks.end(), planes[i].data) != blocks.end()) held[i] = fds[i];
  }
  return held;
}

void PLEV::releaseBuffer() {
  timer.lap(logTiming(), "uninit_IONBlockBuffer()", false);
  uninitFlowBuffer();
  timer.lap(logTiming(), "uninitFlowBuffer(this)", false);
  max_count = 0;
}

void PLEV::uninitFlowBuffer() {
  // A luminance at the start of its flow block goes with that block.
  for (size_t i = 0; i < lum_blocks.size() && i < flow_blocks.size(); ++i) {
    if (lum_blocks[i] == flow_blocks[i]) lum_blocks[i] = nullptr;
  }
  for (std::vector<void*>* blocks : {&flow_blocks, &lum_blocks, &small_lum_blocks}) {
    for (void*& b : *blocks) {
      if (b) plev_mem_free(ionRecord(), 0, b);
      b = nullptr;
    }
    blocks->clear();
  }
  flow_fd.fill(0);
  lum_fd.fill(0);
}

}  // namespace vorta::plev
