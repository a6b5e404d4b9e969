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
  const int nw = std::max(flow_.max_width, width), nh = std::max(flow_.max_height, height),
            nc = std::max(flow_.max_count, n);
  const bool remake = flow_.max_count < n || flow_.max_width < width || flow_.max_height < height ||
                      flow_.buffer_mode != mr.align_mode;
  const char* what = remake ? "ION_BUFFER_RELEASE_CREATE" : "ION_BUFFER_NO_CREATE";
  if (logValues()) {
    printf(0, "%s:width:%d\theight:%d\tcount:%d\n", what, width, height, n);
    printf(0, "%s:max_width:%d\tmax_height:%d\tmax_count:%d\n", what, nw, nh, nc);
  }
  if (remake) {
    releaseBuffer();
    const Status made =
        makeFlowBlocks(run_.plan, engines_.ionRecord(), nw, nh, nc, mr.align_mode, logValues(), flow_);
    if (made != kOk) ret.store(made);
  }
  flow_.buffer_mode = mr.align_mode;
}

Status makeFlowBlocks(const ModePlan& plan, const int32_t* ion, int w, int h, int c, int mode, bool log,
                      FlowBlocks& f) {
  f.max_width = std::max(f.max_width, w);
  f.max_height = std::max(f.max_height, h);
  f.max_count = std::max({f.max_count, c, kMinFrames});
  if (log)
    printf(0, "ION_BUFFER_CREATE:width:%d\theight:%d\tcount:%d\n", f.max_width, f.max_height, f.max_count);
  const bool tiles = mode & kTileLayout;
  const int k = plan.quadBayer && !plan.fuseFirst ? 4 : 2;
  const int W = f.max_width, H = f.max_height;
  const size_t flowBytes =
      tiles ? size_t(W / kTileStep - 1) * size_t(H / kTileStep - 1) * 8 : size_t(W / k) * size_t(H / k) * 8;
  const size_t lumBytes = tiles ? size_t(W) * size_t(H) * 2 : size_t(W / k) * size_t(H / k) * 2;
  const size_t smallLumBytes = size_t(W / 2) * size_t(H / 2) * 2;
  f.flow_blocks.assign(f.max_count, nullptr);
  f.lum_blocks.assign(f.max_count, nullptr);
  f.small_lum_blocks.assign(f.max_count, nullptr);
  f.flow_fd.fill(0);
  f.lum_fd.fill(0);
  f.buffer_tiles = tiles;
  auto take = [&](size_t bytes, void** block, int32_t* fd) {
    return plev_mem_alloc(ion, static_cast<int32_t>(bytes), block, fd) == 0;
  };
  int32_t unused = 0;
  const bool ownLum = tiles || (mode & kWholeImage);
  // Every frame's flow (or tile) block first, then every frame's luminance.
  for (int i = 0; i < f.max_count; ++i) {
    if (!take(flowBytes, &f.flow_blocks[i], &f.flow_fd[i])) return kSharedMemoryFailed;
  }
  for (int i = 0; i < f.max_count; ++i) {
    if (!ownLum) {
      f.lum_blocks[i] = f.flow_blocks[i];
      f.lum_fd[i] = f.flow_fd[i];
    } else if (!take(lumBytes, &f.lum_blocks[i], &f.lum_fd[i])) {
      return kSharedMemoryFailed;
    }
    if (tiles && !take(smallLumBytes, &f.small_lum_blocks[i], &unused)) return kSharedMemoryFailed;
  }
  if (!log) return kOk;
  for (int i = 0; i < f.max_count; ++i) {
    if (tiles) {
      valueLine("(void*)m->tilecorspd[i].data", f.flow_blocks[i]);
      valueLine("(void*)m->bgrluminary[i].data", f.lum_blocks[i]);
      valueLine("(void*)m->corspd[i].data", f.lum_blocks[i]);
      valueLine("(void*)m->luminary[i].data", f.small_lum_blocks[i]);
    } else {
      valueLine("(void*)m->corspd[i].data", f.flow_blocks[i]);
      valueLine("(void*)m->luminary[i].data", f.lum_blocks[i]);
    }
    valueLine("m->flow_fd[i]", static_cast<long>(f.flow_fd[i]));
    valueLine("m->lum_fd[i]", static_cast<long>(f.lum_fd[i]));
  }
  return kOk;
}

void PLEV::setFrameViews() {
  const int held = std::min(run_.count, static_cast<int>(flow_.flow_blocks.size()));
  aligned_.luminary.resize(run_.count);
  if (flow_.buffer_tiles) {
    aligned_.tilecorspd.resize(run_.count);
    aligned_.bgrluminary.resize(run_.count);
  }
  aligned_.corspd.resize(run_.count);
  for (int i = 0; i < held; ++i) {
    if (!flow_.flow_blocks[i] || !flow_.lum_blocks[i]) return;
    if (flow_.buffer_tiles) {
      if (!flow_.small_lum_blocks[i]) return;
      aligned_.tilecorspd[i] = Mat(sizes.brows / kTileStep - 1, sizes.bcols / kTileStep - 1,
                                   hx::HX_MAKETYPE(hx::HX_32S, 2), flow_.flow_blocks[i]);
      aligned_.bgrluminary[i] = Mat(sizes.brows, sizes.bcols, hx::HX_16SC1, flow_.lum_blocks[i]);
      // Pairs at half size fill the full-size luminance's block exactly; no tile step writes them.
      aligned_.corspd[i] =
          Mat(sizes.brows / 2, sizes.bcols / 2, hx::HX_MAKETYPE(hx::HX_32S, 2), flow_.lum_blocks[i]);
      aligned_.luminary[i] = Mat(sizes.lumrows, sizes.lumcols, hx::HX_16SC1, flow_.small_lum_blocks[i]);
    } else {
      aligned_.corspd[i] = Mat(sizes.lumrows, sizes.lumcols, hx::HX_32FC2, flow_.flow_blocks[i]);
      aligned_.luminary[i] = Mat(sizes.lumrows, sizes.lumcols, hx::HX_16SC1, flow_.lum_blocks[i]);
    }
  }
}

std::vector<int32_t> PLEV::heldDescriptors(const std::vector<Mat>& planes, const std::vector<void*>& blocks,
                                           const std::array<int32_t, 16>& fds) const {
  std::vector<int32_t> held(run_.count, 0);
  for (int i = 0; i < run_.count && i < static_cast<int>(planes.size()); ++i) {
    if (std::find(blocks.begin(), blocks.end(), planes[i].data) != blocks.end()) held[i] = fds[i];
  }
  return held;
}

void PLEV::releaseBuffer() {
  timer.lap(logTiming(), "uninit_IONBlockBuffer()", false);
  freeFlowBlocks(engines_.ionRecord(), flow_);
  timer.lap(logTiming(), "uninitFlowBuffer(this)", false);
  flow_.max_count = 0;
}

void freeFlowBlocks(const int32_t* ion, FlowBlocks& f) {
  // A luminance at the start of its flow block goes with that block.
  for (size_t i = 0; i < f.lum_blocks.size() && i < f.flow_blocks.size(); ++i) {
    if (f.lum_blocks[i] == f.flow_blocks[i]) f.lum_blocks[i] = nullptr;
  }
  for (std::vector<void*>* blocks : {&f.flow_blocks, &f.lum_blocks, &f.small_lum_blocks}) {
    for (void*& b : *blocks) {
      if (b) plev_mem_free(ion, 0, b);
      b = nullptr;
    }
    blocks->clear();
  }
  f.flow_fd.fill(0);
  f.lum_fd.fill(0);
}

}  // namespace vorta::plev
