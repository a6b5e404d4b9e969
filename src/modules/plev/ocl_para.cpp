/*
 * Turns a run's settings and buffers into the two records the device work reads. oclRunSource
 * picks the inputs out of the engine's records, and fillOclRecords clears and fills both records
 * from them, calling setOclLensPara for the lens grids and runNoiseModel for the noise terms.
 * setOclFramePara then lays one frame's gains and black levels over the filled record, so it has
 * to run after the fill, which would wipe them. The records hold plain pointers into the source's
 * images and grids, which must outlive them.
 */
#include "modules/plev/ocl_para.h"

#include <cinttypes>
#include <cstdio>
#include <type_traits>

#include "modules/plev/ocl_fusion.h"
#include "modules/plev/plev_impl.h"
#include "runtime/platform/log.h"

namespace vorta::plev {
namespace {

// One line per value, its format chosen by its type.
template <typename T>
void line(const char* n, T value) {
  constexpr auto kBoth = platform::LineSinks::kOutputAndLog;
  // Pointers are tested first because they too can be wider than 4 bytes. The cast to const void*
  // prints an address whatever the pointee, and the branches not taken are never compiled for T.
  if constexpr (std::is_pointer_v<T>) {
    platform::printLine(kBoth, ANDROID_LOG_INFO, "plev", "%30s=%p\n", n, static_cast<const void*>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    platform::printLine(kBoth, ANDROID_LOG_INFO, "plev", "%30s=%f\n", n, static_cast<double>(value));
  } else if constexpr (sizeof(T) > 4) {
    platform::printLine(kBoth, ANDROID_LOG_INFO, "plev", "%30s=%ld\n", n, static_cast<long>(value));
  } else {
    // Narrow types such as the uint8_t lsc print as numbers; a uint32_t with its top bit set
    // prints as negative.
    platform::printLine(kBoth, ANDROID_LOG_INFO, "plev", "%30s=%d\n", n, static_cast<int>(value));
  }
}

}  // namespace

void runNoiseModel(float isoGain, float noiseScale, float* a, float* b) {
  const auto G = static_cast<double>(isoGain);
  // The square of 2.0009775171065494, rounded to f32; no factor 0.5 at the run level.
  const float s = noiseScale * 4.003910541534424f;
  *a = static_cast<float>(G * 0.0005 + 0.0050057) * s;
  *b = static_cast<float>(G * G * 7.06e-7 + G * 0.000394 + 0.225) * s;
}

// The labels hold a literal "[i]", so only the order of the lines tells which element a value
// belongs to. The buffer loops run to g.count and the rawA and rawB loop to p.count; both index
// arrays of kOclFrameSlots entries, so neither count may exceed that.
void printOclPara(const OclMfPara& p, const OclMfFrameBufs& g) {
  line("para.bcols", p.bcols);
  line("para.brows", p.brows);
  line("para.top", p.top);
  line("para.bottom", p.bottom);
  line("para.left", p.left);
  line("para.right", p.right);
  for (int i = 0; i < 3; ++i) line("para.wbbgr[i]", p.wbbgr[i]);
  line("para.sensorgain", p.sensorgain);
  line("para.ispgain", p.ispgain);
  line("para.rawsat", p.rawsat);
  line("para.depth", p.depth);
  line("para.pat", p.pat);
  line("para.rawft", p.rawft);
  line("para.count", p.count);
  line("para.cs", p.cs);
  line("para.verbose", p.verbose);
  line("gpu_ocl_para.count", g.count);
  line("gpu_ocl_para.ocl", static_cast<const void*>(g.ocl));
  for (int i = 0; i < g.count; ++i) {
    line("(void*)gpu_ocl_para.ptr_raw[i]", static_cast<const void*>(g.ptr_raw[i]));
    line("gpu_ocl_para.raw_fd[i]", g.raw_fd[i]);
  }
  for (int i = 0; i < g.count; ++i) {
    line("(void*)gpu_ocl_para.ptr_flow[i]", static_cast<const void*>(g.ptr_flow[i]));
    line("gpu_ocl_para.flow_fd[i]", g.flow_fd[i]);
  }
  for (int i = 0; i < 4; ++i) line("para.table[i]", static_cast<const void*>(p.table[i]));
  line("para.lsc", p.lsc);
  line("para.table_cols", p.table_cols);
  line("para.table_rows", p.table_rows);
  for (int i = 0; i < g.count; ++i) {
    line("(void*)gpu_ocl_para.ptr_lum[i]", static_cast<const void*>(g.ptr_lum[i]));
    line("gpu_ocl_para.lum_fd[i]", g.lum_fd[i]);
  }
  line("para.dis.finest_scale", p.dis.finest_scale);
  line("para.dis.grad_descent_iter", p.dis.grad_descent_iter);
  line("para.dis.variational_refinement_iter", p.dis.variational_refinement_iter);
  line("para.dis.use_mean_normalization", p.dis.use_mean_normalization);
  line("para.dis.use_spatial_propagation", p.dis.use_spatial_propagation);
  line("para.dis.coarsest_scale", p.dis.coarsest_scale);
  // The coarsest scale itself is left out, and kTypedScales bounds the per-scale arrays: finest 1
  // and coarsest 3 print scales 1 and 2 at most.
  for (int i = p.dis.finest_scale; i < p.dis.coarsest_scale && i < flow::kTypedScales; ++i) {
    line("para.dis.patch_size[i]", p.dis.patch_size[i]);
    line("para.dis.patch_stride[i]", p.dis.patch_stride[i]);
    line("para.dis.border_size[i]", p.dis.border_size[i]);
    line("para.dis.patch_size_half[i]", p.dis.patch_size_half[i]);
    line("para.dis_type[i]", p.dis_type[i]);
  }
  line("para.dis_coarsest", p.dis_coarsest);
  line("para.lum_flag", p.lum_flag);
  line("para.result_type", p.result_type);
  line("para.total", p.total);
  line("para.aibit", p.aibit);
  for (int i = 0; i < p.count; ++i) {
    line("para.rawA_list[i]", p.rawA_list[i]);
    line("para.rawB_list[i]", p.rawB_list[i]);
  }
  line("para.weight_flg", p.weight_flg);
}

void setOclLensPara(const OclRunSource& s, OclMfPara& p) {
  p.brows = s.brows, p.bcols = s.bcols;
  p.lsc = s.lsc ? 1 : 0;
  // A missing or empty grid becomes a null plane, which OclMfLenshade refuses when lsc is set.
  for (int k = 0; k < 4; ++k) {
    const bool grid = k < static_cast<int>(s.lensGrids.size()) && !s.lensGrids[k].empty();
    p.table[k] = grid ? s.lensGrids[k].ptr<float>() : nullptr;
  }
  const bool grids = !s.lensGrids.empty();
  // One size serves all four planes and comes from the first grid, so the grids must share their
  // dimensions.
  p.table_cols = grids ? s.lensGrids[0].cols : 0, p.table_rows = grids ? s.lensGrids[0].rows : 0;
  p.left = p.right = p.top = p.bottom = 0;
}

// The tile plan switches the images and the flows together, while the descriptor lists stay the
// same on both routes.
OclRunSource oclRunSource(const FusionRecords& r) {
  // The tile route's device work reads the matcher's images and motion grids in place of the
  // luminance and dense flows.
  return {.count = r.run.count,
          .blockCount = r.layout.blocks.block_count,
          .brows = r.sizes.brows,
          .bcols = r.sizes.bcols,
          .levels = r.run.levels,
          .plan = r.run.plan,
          .depth = r.run.depth,
          .verbose = r.run.verbose,
          .rawA = r.tables.rawA,
          .rawB = r.tables.rawB,
          .input = r.aligned.input,
          .luminance = r.run.plan.tiles ? r.aligned.bgrluminary : r.aligned.luminary,
          .flows = r.run.plan.tiles ? r.aligned.tilecorspd : r.aligned.corspd,
          .rawFd = r.run.rpc_fd,
          .lumFd = r.blocks.lum_fd,
          .flowFd = r.blocks.flow_fd,
          .lsc = r.run.lsc,
          .lensGrids = r.shading.src};
}

// Both lists are reversed on the way in: awb {2.0, 1.0, 1.6} becomes wbbgr {1.6, 1.0, 2.0}, and
// blacklevel[3] lands in blacklevel4[0], the B entry. iso_gain and the noise terms keep the values
// computed from the run's levels.
void setOclFramePara(const PLEV_FrameParam& f, OclMfPara& p) {
  p.ispgain = f.ispgain;
  for (int c = 0; c < 3; ++c) p.wbbgr[c] = f.awb[2 - c];
  for (int c = 0; c < 4; ++c) p.blacklevel4[c] = f.blacklevel[3 - c];
}

Status fillOclRecords(const OclRunSource& s, OclMfPara& p, OclMfFrameBufs& g) {
  const int count = s.count;
  // Checked before anything is written, so a refused run leaves both records as they were.
  if (count > OCL_MAX_FRAME) {
    return refuseCheck("HX_Assert failed: count <= OCL_MAX_FRAME");
  }
  // Clearing first keeps a reused record from carrying over old slots; blacklevel4 stays zero
  // until setOclFramePara sets it.
  p = {};
  g = {};
  p.count = count;
  p.brows = s.brows, p.bcols = s.bcols;
  p.sensorgain = s.levels.sensorgain, p.ispgain = s.levels.ispgain;
  p.cs = s.levels.noise_scale;
  // OclMfFusion releases the frames after block total - 1, so 12 blocks release them at index 11.
  p.total = s.blockCount;
  p.verbose = s.verbose;
  p.pat = patternWord(kPatternColours, s.levels.pattern);
  g.count = count;
  // Unlike pat, which gives both greens colour 1, this word tells them apart by row as planes 1
  // and 2.
  p.rawft = patternWord(kPatternRows, s.levels.pattern);
  g.ocl = s.ocl;
  // Lists may be shorter than count: a missing image gives null and a missing descriptor 0, which
  // means the buffer is not imported.
  auto dataOf = [](std::span<const Mat> v, int i) -> void* {
    return i < static_cast<int>(v.size()) ? v[i].data : nullptr;
  };
  auto fdOf = [](std::span<const int32_t> v, int i) { return i < static_cast<int>(v.size()) ? v[i] : 0; };
  for (int i = 0; i < count; ++i) {
    g.ptr_raw[i] = dataOf(s.input, i);
    g.raw_fd[i] = fdOf(s.rawFd, i);
    g.ptr_flow[i] = dataOf(s.flows, i);
    g.flow_fd[i] = fdOf(s.flowFd, i);
    g.lum_fd[i] = fdOf(s.lumFd, i);
    g.ptr_lum[i] = dataOf(s.luminance, i);
  }
  for (int c = 0; c < 3; ++c) p.wbbgr[c] = s.levels.wbbgr[c];
  p.unit_scale = 1.0f;
  setOclLensPara(s, p);
  p.rawsat = s.levels.rawsat;
  p.depth = s.depth;
  // Total gain times 100: sensorgain 2 and ispgain 1.5 give 300. It must be set before
  // runNoiseModel reads it.
  p.iso_gain = s.levels.sensorgain * s.levels.ispgain * 100;
  p.aibit = s.plan.aibit;
  p.map_rows = s.brows, p.map_cols = s.bcols;
  runNoiseModel(p.iso_gain, s.levels.noise_scale, &p.noise_a, &p.noise_b);
  p.hrows = s.brows / 2, p.hcols = s.bcols / 2;
  // Needs the half sizes set just above, columns first, and fills the coarsest scale copied next.
  setOclDisPara(p.dis, p.hcols, p.hrows, s.plan.tiles);
  p.dis_coarsest = p.dis.coarsest_scale;
  for (int i = 0; i < flow::kTypedScales; ++i) p.dis_type[i] = i < 2 ? 1 : 0;
  p.lum_flag = 1;
  p.result_type = s.plan.bayerNetwork ? kResultLinearBayer : kResultGammaBgr;
  // Frames beyond the end of rawA keep the zeros from the clearing.
  for (int i = 0; i < count && i < static_cast<int>(s.rawA.size()); ++i) {
    p.rawA_list[i] = static_cast<float>(s.rawA[i]);
    p.rawB_list[i] = static_cast<float>(s.rawB[i]);
  }
  p.weight_flg = 1;
  // Printed last so that the output shows the finished records.
  if (s.verbose & kVerboseValues) printOclPara(p, g);
  return kOk;
}

}  // namespace vorta::plev
