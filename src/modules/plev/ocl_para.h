#pragma once

// What the OpenCL layer needs about a run, in two records that the engine fills once per run before
// any GPU work: the run's sizes, colour and noise parameters, flow settings and counts (`OclMfPara`),
// and per frame the host buffers of the prepared input, luminance and flow (`OclMfFrameBufs`).

#include <cstdint>

#include "image/flow/dense_flow.h"

namespace vorta::plev {

struct OclMfContext;

inline constexpr int kOclFrameSlots = 16;

/// What the device merge writes (OclMfPara::result_type): B, G, R gamma codes, the B, G, R merge as
/// linear Bayer codes, or the Bayer merge of whole cells; the last two one channel, mirrored to RGGB.
inline constexpr int32_t kResultGammaBgr = 1, kResultLinearBayer = 2, kResultBayerCells = 3;

struct OclMfFrameBufs {
  OclMfContext* ocl = nullptr;
  int32_t count = 0;
  void* ptr_raw[kOclFrameSlots] = {};
  int32_t raw_fd[kOclFrameSlots] = {};
  void* ptr_lum[kOclFrameSlots] = {};  ///< with align_mode bit 5 the second tile-matcher image
  int32_t lum_fd[kOclFrameSlots] = {};
  void* ptr_flow[kOclFrameSlots] = {};  ///< with align_mode bit 5 the tile motion grid
  int32_t flow_fd[kOclFrameSlots] = {};
};

/// Where a run's blocks sit: the block side and working size, the frame size, the zoom and window
/// offset between the frames and the blocks, and the flow's scale (frame size >> lumShift).
struct MergeGeometry {
  int block = 0, work = 0;
  int brows = 0, bcols = 0;
  float zoom = 1;
  int ox = 0, oy = 0;
  int lumShift = 1;
};

struct OclMfPara {
  int32_t brows = 0, bcols = 0;
  int32_t hrows = 0, hcols = 0;
  uint32_t pat = 0;  ///< 2-bit colour (0 B, 1 G, 2 R) per cell position
  int32_t verbose = 0;
  float wbbgr[3] = {1, 1, 1};
  float sensorgain = 1, ispgain = 1;
  float iso_gain = 100;
  uint8_t lsc = 0;
  float cs = 1;  ///< noise_scale
  int32_t depth = 0;
  int32_t blacklevel4[4] = {};
  int32_t rawsat = 0;
  float noise_a = 0, noise_b = 0;  ///< the run-level noise model
  int32_t left = 0, right = 0, top = 0, bottom = 0;
  uint32_t rawft = 0;  ///< 2-bit plane index per cell position: B, G of B rows, G of R rows, R
  const float* table[4] = {};
  int32_t table_cols = 0, table_rows = 0;
  int32_t map_cols = 0, map_rows = 0;
  float unit_scale = 1;
  flow::OclDisPara dis;
  int32_t lum_flag = 1;
  int32_t dis_coarsest = 0;
  int32_t dis_type[flow::kTypedScales] = {};
  int32_t count = 0;
  int32_t total = 0;
  int32_t result_type = kResultGammaBgr;  ///< kResultLinearBayer for a Bayer network
  int32_t aibit = 16;
  int32_t weight_flg = 1;
  float rawA_list[kOclFrameSlots] = {};
  float rawB_list[kOclFrameSlots] = {};
};

/// The run-level noise model from the total gain x 100 and the noise scale.
void runNoiseModel(float isoGain, float noiseScale, float* a, float* b);

/// Prints both records, one "%30s=..." line per field to standard output and the log.
void printOclPara(const OclMfPara& para, const OclMfFrameBufs& bufs);

}  // namespace vorta::plev
