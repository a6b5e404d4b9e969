// The entry points: the life cycle of a record, and the checks that every run passes before any of
// its pixels is read.

#include <cmath>
#include <cstring>

#include "modules/module_version.h"
#include "modules/plev/ai_factory.h"
#include "modules/plev/clm.h"
#include "modules/plev/dumps.h"
#include "modules/plev/ocl_fusion.h"
#include "modules/plev/plev_impl.h"

namespace vorta {
namespace {

using plev::ModePlan;
using plev::PLEV;

// Mode bits that choose the network: a run must keep the ones its record was initialised with.
constexpr int kNetworkBits = (1 << 1) | (1 << 2) | (1 << 7) | (7 << 9);
constexpr int kMinDepth = 9;
constexpr int kMaxDepth = 14;
constexpr Status kOclStartFailed = -5;

struct RawFamily {
  uint32_t base;
  int depth;
};
constexpr RawFamily kRawFamilies[] = {{3337, 10}, {3345, 12}, {3393, 14}, {4373, 10}, {4389, 12}, {4405, 14}};
// Pattern codes (0 RGGB, 1 BGGR, 2 GRBG, 3 GBRG) of the four codes of a family, in order.
constexpr int kFamilyPatterns[4] = {0, 2, 3, 1};

bool rawType(uint32_t code, int* pattern, int* depth) {
  for (const RawFamily& f : kRawFamilies) {
    if (code >= f.base && code < f.base + 4) {
      *pattern = kFamilyPatterns[code - f.base];
      *depth = f.depth;
      return true;
    }
  }
  return false;
}

bool positive(float v) { return std::isfinite(v) && v > 0; }

void banner(const PLEV_Param* mr, const char* name, const char* where) {
  if (mr->verbose & plev::kVerboseValues) plev::printf(0, "========  %s %s  ========\n", name, where);
}

Status refuse(const char* why) {
  plev::printf(0, "zel_plev_run_all: %s\n", why);
  return kInvalidArgument;
}

// Everything a run reads of the record, checked before anything is touched.
Status checkRun(const PLEV_Param& mr, const ModePlan& initPlan, ModePlan* plan, int* pattern, int* depth) {
  if (mr.count < 1 || mr.count > plev::OCL_MAX_FRAME) return refuse("frame count out of range");
  if (decodeMode(mr.align_mode, plan) != kOk) return refuse("unknown align_mode");
  if ((plan->word & kNetworkBits) != (initPlan.word & kNetworkBits)) {
    return refuse("align_mode chooses another network than initialisation");
  }
  if (!plan->fuseFirst && mr.count != plan->networkFrames)
    return refuse("frame count of a multi-frame network");
  if (!rawType(mr.input[0].u32PixelArrayFormat, pattern, depth)) return refuse("unsupported raw format");
  const int w = mr.input[0].i32Width, h = mr.input[0].i32Height;
  const int minSide = plan->geometry.PADSZ;
  if (w < minSide || h < minSide || (w | h) & (plan->quadBayer ? 3 : 1)) return refuse("frame size");
  for (int i = 0; i < mr.count; ++i) {
    const KoviOFFSCREEN& in = mr.input[i];
    if (!in.ppu8Plane[0] || in.i32Width != w || in.i32Height != h ||
        in.u32PixelArrayFormat != mr.input[0].u32PixelArrayFormat) {
      return refuse("frames differ in size or format");
    }
    if (in.pi32Pitch[0] != 0 && in.pi32Pitch[0] != w * 2) return refuse("padded frame rows");
    const PLEV_FrameParam& f = mr.frame[i];
    if (f.depth < kMinDepth || f.depth > kMaxDepth) return refuse("frame depth");
    if (!positive(f.sensorgain) || !positive(f.ispgain) || !positive(f.adrcgain) || !positive(f.shutter)) {
      return refuse("zero or invalid gain or shutter");
    }
    for (float a : f.awb) {
      if (!positive(a)) return refuse("white balance");
    }
    for (int b : f.blacklevel) {
      if (b < 0 || (b >> (14 - f.depth)) >= (1 << f.depth) - 1) return refuse("black level");
    }
  }
  for (float g : mr.wbbgr) {
    if (!positive(g)) return refuse("white balance");
  }
  if (!positive(mr.sensorgain) || !positive(mr.ispgain) || !positive(mr.noise_scale) ||
      !positive(mr.gain_before_clm) || !positive(mr.dni)) {
    return refuse("zero or invalid gain");
  }
  if (mr.rawdark < 0 || (mr.rawdark >> (14 - *depth)) >= (1 << *depth) - 1) return refuse("black level");
  const KoviOFFSCREEN& out = mr.output;
  const int ch = plan->bayerNetwork ? 1 : 3;
  if (!out.ppu8Plane[0] || out.i32Width <= 0 || out.i32Height <= 0 || (out.i32Width | out.i32Height) & 1) {
    return refuse("output image");
  }
  if (out.pi32Pitch[0] != 0 && out.pi32Pitch[0] != out.i32Width * 2 * ch) return refuse("padded output rows");
  const bool crop = mr.top | mr.bottom | mr.left | mr.right;
  if (crop) {
    if ((mr.top | mr.bottom | mr.left | mr.right) & 1 || mr.left < 0 || mr.top < 0 || mr.right > w ||
        mr.bottom > h || mr.right - mr.left < 2 || mr.bottom - mr.top < 2) {
      return refuse("crop");
    }
  } else if (out.i32Width != w || out.i32Height != h) {
    return refuse("output size without a crop");
  }
  if (mr.lsc) {
    // The grids span the frame at half resolution and must resolve both of its axes.
    if (mr.lsc_rows <= 2 || mr.lsc_cols <= 2 || mr.lsc_rows > h / 2 || mr.lsc_cols > w / 2) {
      return refuse("lens-shading grid size");
    }
    for (int i = 0; i < 4; ++i) {
      if (!mr.lsc_table[i] || mr.lsc_step[i] < mr.lsc_cols * static_cast<int>(sizeof(float))) {
        return refuse("lens-shading grid");
      }
    }
  }
  // The raw variant's hook and the single-thread variants' float hooks write nothing; only the
  // single-thread variants' scaling of a zooming middle stage leaves a picture.
  const bool scalesOnly =
      plan->networkThreads == 1 && plan->middleZoom != 1.0f && plan->fuseFirst && !plan->bayerNetwork;
  if (!plan->noNetwork && plan->variant != plev::NetworkVariant::kDenoiser && !scalesOnly) {
    return refuse("the network of this align_mode writes no output");
  }
  // The only multi-frame denoiser refuses to start; without a network the last stage reads the
  // multi-frame input as it stands.
  if (!plan->fuseFirst && !plan->noNetwork) return refuse("no network takes the frames together");
  const bool built =
      plan->fusion == plev::BlockFusion::kMotionMerge || plan->fusion == plev::BlockFusion::kBayerWarp ||
      plan->fusion == plev::BlockFusion::kVstWarp ||
      (plan->fusion == plev::BlockFusion::kTileWindow && plan->fuseFirst && !plan->bayerNetwork) ||
      (plan->fusion == plev::BlockFusion::kWholeImageCopy && plan->fuseFirst && !plan->bayerNetwork);
  const bool aligned =
      plan->align == plev::AlignRoute::kDenseFlow || plan->align == plev::AlignRoute::kHomography ||
      plan->align == plev::AlignRoute::kTileFlow || plan->align == plev::AlignRoute::kPatchMatch;
  if (!aligned || !built || (plan->quadBayer && (plan->bayerNetwork || plan->wholeImage || plan->tiles))) {
    return refuse("route not available in this build");
  }
  return kOk;
}

void resetRecord(PLEV_Param* mr) {
  PLEV_Param fresh;
  fresh.verbose = mr->verbose;
  fresh.noise_scale = mr->noise_scale;
  fresh.align_mode = mr->align_mode;
  fresh.frame = mr->frame;
  fresh.impl = mr->impl;
  *mr = fresh;
}

}  // namespace

Status zel_plev_pre_initialize(PLEV_Param* mr) {
  if (!mr) return kInvalidArgument;
  banner(mr, "zel_plev_pre_initialize", "begin");
  mr->align_mode = plev::fixModeWord(mr->align_mode);
  zel_plev_post_release(mr);
  resetRecord(mr);
  auto* impl = new PLEV();
  mr->impl = impl;
  impl->verbose = mr->verbose;
  impl->init_status = plev::decodeMode(mr->align_mode, &impl->plan);
  impl->geo = impl->plan.geometry;
  impl->factory = std::make_unique<plev::AIFactory>();
  banner(mr, "zel_plev_pre_initialize", "end");
  return impl->init_status;
}

Status zel_plev_initialize(PLEV_Param* mr, int clmmodel, int iUse_hta) {
  if (!mr) return kInvalidArgument;
  banner(mr, "zel_plev_initialize", "begin");
  Status status = zel_plev_pre_initialize(mr);
  PLEV& m = *mr->impl;
  m.clmmodel = clmmodel;
  m.iUse_hta = iUse_hta;
  if (status == kOk && (iUse_hta < 0 || iUse_hta > 2)) status = kInvalidArgument;
  if (status == kOk) {
    // A device that this machine offers must start; none at all leaves the CPU forms.
    plev::lap_timer timer;
    timer.start("ocl_init", m.verbose);
    timer.lap("ocl_init_begin");
    const Status gpu = plev::OclBlockFusion::start(&m.gpu);
    timer.lap("OclMfInit()");
    if (gpu != kOk && gpu != kBadState) status = kOclStartFailed;
  }
  if (status == kOk && !m.plan.noNetwork) {
    for (int t = 0; t < m.plan.networkThreads; ++t) {
      auto h = std::make_unique<plev::ClmHandle>(m.plan, m.plan.networkBlock, clmmodel, iUse_hta,
                                                 m.verbose & plev::kVerboseValues);
      if (h->status() != kOk) status = h->status();
      m.clms.push_back(std::move(h));
    }
  }
  m.init_status = status;
  banner(mr, "zel_plev_initialize", "end");
  return status;
}

Status zel_plev_run_all(PLEV_Param* mr) {
  if (!mr) return kInvalidArgument;
  banner(mr, "zel_plev_run_all", "begin");
  mr->align_mode = plev::fixModeWord(mr->align_mode);
  if (!mr->impl) return kBadState;
  PLEV& m = *mr->impl;
  if (mr->verbose & plev::kVerboseValues) plev::printRecord(*mr);
  if (m.init_status != kOk) return m.init_status;
  ModePlan plan;
  int pattern = 0, depth = 0;
  RETURN_IF_ERROR(checkRun(*mr, m.plan, &plan, &pattern, &depth));
  m.plan = plan;
  m.geo = plan.geometry;
  m.verbose = mr->verbose;
  m.pattern = pattern;
  m.depth = depth;
  m.ret = kOk;
  if (mr->bpc) m.correctBadPixels(*mr);
  m.prepareBuffers(*mr);
  if (mr->lsc) m.importLsc(*mr);
  Status status = m.runAll();
  if (status == kOk) mr->idxref = m.idxref;
  m.releaseRunBuffers();
  if (m.logValues()) plev::printf(0, "zel_plev_run_all ret=%d\n", status);
  banner(mr, "zel_plev_run_all", "end");
  return status;
}

Status zel_plev_release(PLEV_Param* mr) {
  if (!mr) return kOk;
  banner(mr, "zel_plev_release", "begin");
  if (mr->impl) mr->impl->clms.clear();
  zel_plev_post_release(mr);
  banner(mr, "zel_plev_release", "end");
  return kOk;
}

Status zel_plev_post_release(PLEV_Param* mr) {
  if (!mr) return kOk;
  delete mr->impl;
  mr->impl = nullptr;
  return kOk;
}

ModuleVersion zel_plev_version() {
  return {1,
          0,
          125235105,
          52,
          "Morvane_PLEV_1.0.125235105.52_#21067-8-B648",
          "Jun  6 2024, 09:44:35",
          kModuleCopyright};
}

}  // namespace vorta
