// The entry points: the life cycle of a record, and the checks that every run passes before any of
// its pixels is read.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "modules/module_version.h"
#include "modules/plev/ai_factory.h"
#include "modules/plev/clm.h"
#include "modules/plev/dumps.h"
#include "modules/plev/ocl_fusion.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/shared_memory.h"
#include "modules/plev/thread_manager.h"

namespace vorta {
namespace {

using plev::ModePlan;
using plev::PLEV;
using plev::ThreadManager;

// Mode bits that choose the network: a run must keep the ones its record was initialised with.
constexpr int kNetworkBits = plev::kFuseFirstBit | plev::kNoNetworkBit | plev::kBayerNetworkBit |
                             (plev::kVariantMask << plev::kVariantShift);
constexpr int kMinDepth = 9;
constexpr int kMaxDepth = 14;
constexpr Status kOclStartFailed = -5;
// The record's handle slots.
constexpr int kClmDatabase = 1;
constexpr int kIonRecord = 3;
constexpr int kBlockPipeline = 4;
constexpr size_t kClmDatabaseBytes = 8;

struct RawFamily {
  uint32_t base;
  int depth;
};
constexpr RawFamily kRawFamilies[] = {{3337, 10}, {3345, 12}, {3393, 14}, {4373, 10}, {4389, 12}, {4405, 14}};
// Pattern codes (0 RGGB, 1 BGGR, 2 GRBG, 3 GBRG) of the four codes of a family, in order.
constexpr int kFamilyPatterns[4] = {0, 2, 3, 1};

bool get_raw_type(uint32_t code, int* pattern, int* depth) {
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
bool nonNegative(float v) { return std::isfinite(v) && v >= 0; }

void banner(const PLEV_Param* mr, const char* name, const char* where) {
  if (mr->verbose & plev::kVerboseValues) plev::printf(0, "========  %s %s  ========\n", name, where);
}

// The fix of every entry point: a Bayer network implies its variant bit.
void fixMode(PLEV_Param* mr) {
  if ((mr->align_mode & plev::kBayerNetworkBit) && (mr->verbose & plev::kVerboseValues))
    plev::printf(0, "fix input para: align |= (1 << 9);\n");
  mr->align_mode = plev::fixModeWord(mr->align_mode);
}

Status refuse(const char* why) {
  plev::printf(0, "zel_plev_run_all: %s\n", why);
  return kInvalidArgument;
}

// Bits 12-13 of the mode word choose the middle stage's zoom, of which there are three.
bool badZoomField(int word) { return ((word >> plev::kHtpShift) & plev::kHtpMask) == 3; }

// The mode word: known, with the network of initialisation and the frame count that network takes.
Status checkMode(const PLEV_Param& mr, const ModePlan& initPlan, ModePlan* plan) {
  if (mr.count < 1 || mr.count > plev::kMaxFrames) return refuse("frame count out of range");
  if (badZoomField(mr.align_mode)) return plev::refuseCheck("HX_Assert failed: 0 <= val && val <= 2");
  if (decodeMode(mr.align_mode, plan) != kOk) return refuse("unknown align_mode");
  if ((plan->word & kNetworkBits) != (initPlan.word & kNetworkBits)) {
    return refuse("align_mode chooses another network than initialisation");
  }
  if (!plan->fuseFirst && mr.count != plan->networkFrames) {
    return plev::refuseCheck(plan->networkFrames == 4 ? "HX_Assert failed: 4 == mr->count"
                                                      : "HX_Assert failed: 6==mr->count");
  }
  return kOk;
}

// The frames: one raw format and size that the geometry can cut, packed rows, usable gains and levels.
Status checkFrames(const PLEV_Param& mr, const ModePlan& plan, int* pattern, int* depth) {
  if (!get_raw_type(mr.input[0].u32PixelArrayFormat, pattern, depth)) {
    char text[64];
    std::snprintf(text, sizeof text, "unsupport Kovi_PAF_RAW type %u\n", mr.input[0].u32PixelArrayFormat);
    return plev::refuseCheck(text, hx::kStsUnsupportedFormat);
  }
  const int w = mr.input[0].i32Width, h = mr.input[0].i32Height;
  const int minSide = plan.geometry.PADSZ;
  if (w < minSide || h < minSide || (w | h) & (plan.quadBayer ? 3 : 1)) return refuse("frame size");
  for (int i = 0; i < mr.count; ++i) {
    const KoviOFFSCREEN& in = mr.input[i];
    if (in.i32Width != w || in.i32Height != h || in.u32PixelArrayFormat != mr.input[0].u32PixelArrayFormat) {
      return refuse("frames differ in size or format");
    }
    if (!in.ppu8Plane[0]) return plev::refuseCheck("HX_Assert failed: total() == 0 || data != NULL");
    // A row step of 0 means packed rows; any other is honoured, as long as it holds whole samples and
    // at least one row of them.
    if (in.pi32Pitch[0] % 2 != 0)
      return plev::refuseCheck("step must be a multiple of esz1", hx::kStsBadStep);
    if (in.pi32Pitch[0] != 0 && in.pi32Pitch[0] < w * 2) return refuse("frame row step shorter than a row");
    const PLEV_FrameParam& f = mr.frame[i];
    if (f.depth < kMinDepth || f.depth > kMaxDepth) return refuse("frame depth");
    // The exposure equalisation divides by each frame's gain and shutter product, the tables by the
    // range above the black level and by the run's white balance: a zero, negative or non-finite one
    // has no defined result. A frame's own white balance and dni only scale, and may be 0.
    if (!positive(f.sensorgain) || !positive(f.ispgain) || !positive(f.adrcgain) || !positive(f.shutter)) {
      return refuse("zero or invalid gain or shutter");
    }
    for (float a : f.awb) {
      if (!nonNegative(a)) return refuse("white balance");
    }
    for (int b : f.blacklevel) {
      if (b < 0 || (b >> (14 - f.depth)) >= (1 << f.depth) - 1) return refuse("black level");
    }
  }
  return kOk;
}

// The run's own gains and dark level.
Status checkRunLevels(const PLEV_Param& mr, int depth) {
  for (float g : mr.wbbgr) {
    if (!positive(g)) return refuse("white balance");
  }
  if (!positive(mr.sensorgain) || !positive(mr.ispgain) || !positive(mr.noise_scale) ||
      !positive(mr.gain_before_clm) || !nonNegative(mr.dni)) {
    return refuse("zero or invalid gain");
  }
  if (mr.rawdark < 0 || (mr.rawdark >> (14 - depth)) >= (1 << depth) - 1) {
    return plev::refuseCheck("HX_Assert failed: (rawdark>>(14-depth)) < rawsat");
  }
  return kOk;
}

// The output image, the crop inside the frames and the lens-shading grids over them.
Status checkOutputAndCrop(const PLEV_Param& mr, const ModePlan& plan) {
  const int w = mr.input[0].i32Width, h = mr.input[0].i32Height;
  const KoviOFFSCREEN& out = mr.output;
  const int ch = plan.bayerNetwork ? 1 : 3;
  if (!out.ppu8Plane[0] || out.i32Width <= 0 || out.i32Height <= 0 || (out.i32Width | out.i32Height) & 1) {
    return refuse("output image");
  }
  if (out.pi32Pitch[0] != 0 && out.pi32Pitch[0] != out.i32Width * 2 * ch) return refuse("padded output rows");
  // Without a crop an output of another size than the frames keeps its origin at theirs, unscaled.
  const bool crop = mr.top | mr.bottom | mr.left | mr.right;
  if ((mr.top | mr.bottom | mr.left | mr.right) % 2 != 0)
    return plev::refuseCheck("HX_Assert failed: (top | bottom | left | right) % 2 == 0");
  if (crop && (mr.left < 0 || mr.top < 0 || mr.right > w || mr.bottom > h || mr.right - mr.left < 2 ||
               mr.bottom - mr.top < 2)) {
    return refuse("crop");
  }
  if (mr.lsc) {
    // The grids span the frame at half resolution and must resolve both of its axes.
    if (mr.lsc_rows <= 2 && mr.lsc_cols > 2)
      return plev::refuseCheck("HX_Assert failed: !(rows <= 2) || (cols <= 2)");
    if (mr.lsc_rows <= 2 || mr.lsc_cols <= 2 || mr.lsc_rows > h / 2 || mr.lsc_cols > w / 2) {
      return refuse("lens-shading grid size");
    }
    for (int i = 0; i < 4; ++i) {
      if (!mr.lsc_table[i] || mr.lsc_step[i] < mr.lsc_cols * static_cast<int>(sizeof(float))) {
        return refuse("lens-shading grid");
      }
    }
  }
  return kOk;
}

// The routes this build runs: a network that writes a picture, an alignment and a block fusion.
Status checkRoute(const ModePlan& plan) {
  // The raw variant's hook and the single-thread variants' float hooks write nothing; only the
  // single-thread variants' scaling of a zooming middle stage leaves a picture.
  const bool scalesOnly =
      plan.networkThreads == 1 && plan.middleZoom != 1.0f && plan.fuseFirst && !plan.bayerNetwork;
  if (!plan.noNetwork && plan.variant != plev::NetworkVariant::kDenoiser && !scalesOnly) {
    return refuse("the network of this align_mode writes no output");
  }
  // The only multi-frame denoiser refuses to start; without a network the last stage reads the
  // multi-frame input as it stands.
  if (!plan.fuseFirst && !plan.noNetwork) return refuse("no network takes the frames together");
  const bool built =
      plan.fusion == plev::BlockFusion::kMotionMerge || plan.fusion == plev::BlockFusion::kBayerWarp ||
      plan.fusion == plev::BlockFusion::kVstWarp ||
      // The tile merge and the whole-image fusion make B, G, R pixels, which no Bayer network takes.
      (plan.fusion == plev::BlockFusion::kTileWindow && !plan.bayerNetwork) ||
      (plan.fusion == plev::BlockFusion::kWholeImageCopy && !plan.bayerNetwork);
  const bool aligned =
      plan.align == plev::AlignRoute::kDenseFlow || plan.align == plev::AlignRoute::kHomography ||
      plan.align == plev::AlignRoute::kTileFlow || plan.align == plev::AlignRoute::kPatchMatch;
  // Quad-Bayer frames have two routes fewer. The whole-image fusion reads its flows as half-size maps
  // (position >> 1, displacement x 2), while a quad frame's flow is a quarter of the frame: each
  // pixel's motion would come from the wrong place at half its size. The tile merge of frames that
  // enter together keeps whole 2 x 2 cells and names each sample's colour by its place in one, which
  // on 2 x 2 colour sites mixes the colours. The tile merge into one picture demosaics as quad.
  const bool quadRefused = plan.quadBayer && (plan.wholeImage || (plan.tiles && !plan.fuseFirst));
  if (!aligned || !built || quadRefused) {
    return refuse("route not available in this build");
  }
  return kOk;
}

// Everything a run reads of the record, checked before anything is touched.
Status checkRun(const PLEV_Param& mr, const ModePlan& initPlan, ModePlan* plan, int* pattern, int* depth) {
  RETURN_IF_ERROR(checkMode(mr, initPlan, plan));
  RETURN_IF_ERROR(checkFrames(mr, *plan, pattern, depth));
  RETURN_IF_ERROR(checkRunLevels(mr, *depth));
  RETURN_IF_ERROR(checkOutputAndCrop(mr, *plan));
  return checkRoute(*plan);
}

// The entry points' step timer: each line shows the time since the last reset, without the printing.
void resetEntryTimer(PLEV_Param* mr) {
  mr->step_no = 0;
  mr->sum = 0;
  mr->tick = plev::getTickCount();
}

void entryLap(PLEV_Param* mr, const char* label) {
  mr->sum += plev::getTickCount() - mr->tick;
  if (mr->verbose & plev::kVerboseTiming) {
    plev::printf(0, "\xA9\xC0\xA9\xA4%d %9.3f %s\n", mr->step_no,
                 static_cast<double>(mr->sum) * 1000 / plev::getTickFrequency(), label);
  }
  mr->tick = plev::getTickCount();
  ++mr->step_no;
}

// What post-release frees, without its lines: an implementation that an earlier initialisation left
// behind, and its handles. Dropped instead, they would be lost with their threads, network handles
// and memory to a caller that initialises a record twice.
void releaseQuietly(PLEV_Param* mr) {
  if (mr->impl) mr->impl->thread_manager.end_allthread();
  delete mr->impl;
  mr->impl = nullptr;
  std::free(mr->handle[kClmDatabase]);
  if (mr->handle[kIonRecord] && plev::plev_ion_uninit(mr->handle[kIonRecord]) != 0) {
    hx::fail<hx::PlevCore>(hx::kStsAssert, "HX_Assert failed: !plev_ion_uninit(mr->handle[3])");
  }
  delete static_cast<plev::AIFactory*>(mr->handle[kBlockPipeline]);
  mr->handle = {};
}

// The run's last step line, its result and its end banner.
Status endRun(PLEV_Param* mr, Status status) {
  entryLap(mr, "PLEV impl");
  if (mr->verbose & plev::kVerboseValues)
    plev::printf(0, "zel_plev_run_all ret=%d\n", static_cast<int>(status));
  banner(mr, "zel_plev_run_all", "end");
  return status;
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

// Slot 0 of the start-up: the OpenCL device. A device that this machine offers must start; none at
// all leaves the CPU forms.
Status PLEV::startDevice() {
  const bool values = run_.verbose & kVerboseValues, trace = run_.verbose & kVerboseTrace;
  if (values) printf(0, "========  PLEV_OclMfInit begin  ========\n");
  lap_timer timer;
  timer.start("ocl_init", run_.verbose);
  timer.lap("ocl_init_begin");
  if (trace) std::puts("PLEV_OCL");
  engines_.ocl.reset(OclMfInit());
  if (!engines_.ocl) return kOclStartFailed;
  // A device that this machine offers and that does not start fails the start-up too.
  const Status started = OclMfStartStatus(engines_.ocl.get());
  if (started != kOk && started != kBadState) return kOclStartFailed;
  timer.lap("OclMfInit()");
  if (trace) std::puts("PLEV_MEM");
  timer.lap("getPADSZ(pad_size, align_mode)");
  timer.lap("OclDISCreateMem(ocl_handle, height, width)");
  if (values) printf(0, "========  PLEV_OclMfInit end  ========\n");
  return kOk;
}

// Slot 1 of the start-up: one network handle per network thread; the last failure is the start-up's.
Status PLEV::startNetworks() {
  const bool values = run_.verbose & kVerboseValues;
  if (values) {
    printf(0, "========  PLEV_CLMInit begin  ========  \n");
    printf(0, "INTO initCLM(), align_mode=%d, clmmodel=%d, iUse_hta=%d\n", run_.plan.word, engines_.clmmodel,
           engines_.iUse_hta);
  }
  Status status = kOk;
  if (!run_.plan.noNetwork) {
    for (int t = 0; t < run_.plan.networkThreads; ++t) {
      if (run_.verbose & kVerboseTrace) std::puts("PLEV_CLM");
      auto h = std::make_unique<ClmHandle>(run_.plan, run_.plan.networkBlock, engines_.clmmodel,
                                           engines_.iUse_hta, values);
      if (h->status() != kOk) {
        status = h->status();
        if (values) verboseValue("clm_handle->ret", static_cast<long>(status));
      }
      engines_.clms.push_back(std::move(h));
    }
  }
  if (values) printf(0, "========  PLEV_CLMInit end  ========\n");
  return status;
}

void PLEV::releaseNetworks(PLEV_Param* mr) {
  thread_manager.end_allthread();
  entryLap(mr, "end_allthread");
  engines_.clms.clear();
}

void PLEV::releaseDevice(PLEV_Param* mr) {
  thread_manager.end_allthread();
  entryLap(mr, "end_allthread");
  engines_.ocl.reset();
}

Status zel_plev_pre_initialize(PLEV_Param* mr, int width, int height) {
  if (!mr) return kInvalidArgument;
  banner(mr, "zel_plev_pre_initialize", "begin");
  fixMode(mr);
  releaseQuietly(mr);
  resetRecord(mr);
  resetEntryTimer(mr);
  if (mr->verbose & plev::kVerboseValues) {
    plev::printf(0, "print zel_plev_initialize para\n");
    plev::printf(0, "mr->verbose=%d\n", mr->verbose);
    plev::printf(0, "mr->align_mode=%d\n", mr->align_mode);
  }
  auto* impl = new PLEV();
  mr->impl = impl;
  return impl->preInitialise(mr, width, height);
}

Status zel_plev_initialize(PLEV_Param* mr, int width, int height, int clmmodel, int iUse_hta) {
  if (!mr) return kInvalidArgument;
  banner(mr, "zel_plev_initialize", "begin");
  if (mr->verbose & plev::kVerboseValues) plev::printf(0, "mr->impl = %p\n", static_cast<void*>(mr->impl));
  fixMode(mr);
  const Status pre = zel_plev_pre_initialize(mr, width, height);
  entryLap(mr, "plev_pre_initialize");
  return mr->impl->initialise(mr, pre, clmmodel, iUse_hta);
}

Status zel_plev_run_all(PLEV_Param* mr) {
  if (!mr) return kInvalidArgument;
  banner(mr, "zel_plev_run_all", "begin");
  fixMode(mr);
  if (mr->count <= 0) {
    return plev::refuseCheck("HX_Assert failed: mr->count > 0");
  }
  if (!mr->impl) return kBadState;
  return mr->impl->run(mr);
}

// The start-up before the network's: the mode, the device's thread, the shared memory and the block
// pipeline. The run's record starts as the initialisation's mode.
Status PLEV::preInitialise(PLEV_Param* mr, int width, int height) {
  run_.verbose = mr->verbose;
  // The caller's frame size until the run's frames set the window.
  sizes.bcols = width;
  sizes.brows = height;
  engines_.init_status = badZoomField(mr->align_mode)
                             ? plev::refuseCheck("HX_Assert failed: 0 <= val && val <= 2")
                             : plev::decodeMode(mr->align_mode, &run_.plan);
  layout_.geo = run_.plan.geometry;
  entryLap(mr, "set_impl_blk_para");
  if (engines_.init_status == kOk)
    thread_manager.startThread(ThreadManager::kOpenCl, [this] { return startDevice(); });
  entryLap(mr, "startThread(0)");
  mr->handle[kClmDatabase] = std::calloc(1, kClmDatabaseBytes);
  entryLap(mr, "CLMB()");
  if (plev::plev_ion_init(&mr->handle[kIonRecord]) != 0) {
    hx::fail<hx::PlevCore>(hx::kStsAssert, "HX_Assert failed: !plev_ion_init(&(mr->handle[3]))");
  }
  engines_.ion = mr->handle[kIonRecord];
  entryLap(mr, "plev_ion_init");
  // The record owns the pipeline; the implementation works through its copy of the handle.
  mr->handle[kBlockPipeline] = new (std::nothrow)
      plev::AIFactory(fusionRecords(), switches_, engines_, static_cast<plev::BlockSteps&>(*this));
  engines_.factory = static_cast<plev::AIFactory*>(mr->handle[kBlockPipeline]);
  entryLap(mr, "AIFactory");
  if (engines_.init_status == kOk && (!engines_.ion || !engines_.factory)) engines_.init_status = kNoMemory;
  if (mr->verbose & plev::kVerboseValues)
    plev::printf(0, "plev_pre_initialize_ret=%d\n", static_cast<int>(engines_.init_status));
  banner(mr, "zel_plev_pre_initialize", "end");
  return mr->handle[kClmDatabase] ? engines_.init_status : kNoMemory;
}

// The network's start-up, after the rest (pre): its handles on their thread.
Status PLEV::initialise(PLEV_Param* mr, Status pre, int clmmodel, int iUse_hta) {
  engines_.clmmodel = clmmodel;
  engines_.iUse_hta = iUse_hta;
  Status status = pre;
  if (status == kOk && (iUse_hta < 0 || iUse_hta > 2))
    status = plev::refuseCheck("HX_Assert failed: iUse_hta_in >= 0 && iUse_hta_in <= 2");
  if (status == kOk) thread_manager.startThread(ThreadManager::kClm, [this] { return startNetworks(); });
  entryLap(mr, "startThread(1)");
  thread_manager.end_allthread();
  // The network's failure wins over the device's.
  if (status == kOk) {
    const Status clm = thread_manager.result(ThreadManager::kClm);
    const Status ocl = thread_manager.result(ThreadManager::kOpenCl);
    status = clm != kOk ? clm : ocl;
  }
  engines_.init_status = status;
  if (logValues()) plev::printf(0, "plev_initialize_ret=%d\n", static_cast<int>(status));
  banner(mr, "zel_plev_initialize", "end");
  return mr->handle[kClmDatabase] ? status : kNoMemory;
}

Status PLEV::run(PLEV_Param* mr) {
  resetEntryTimer(mr);
  if (mr->verbose & plev::kVerboseValues) plev::printRecord(*mr);
  ModePlan plan;
  int pattern = 0, depth = 0;
  const Status checked = checkRun(*mr, run_.plan, &plan, &pattern, &depth);
  entryLap(mr, "check_para");
  if (checked != kOk) return endRun(mr, checked);
  beginRun(mr->verbose, plan, pattern, depth);
  if (mr->bpc) correctBadPixels(*mr, pattern, depth);
  entryLap(mr, "bpc");
  Status status = engines_.init_status;
  if (status == kOk) {
    ret.store(kOk);
    prepareFlowBuffers(*mr);
    entryLap(mr, "prepare_impl_buffer");
    if (ret.load() == kOk) prepareBuffers(*mr);
    if (ret.load() == kOk) prepareLSC(*mr);
    entryLap(mr, "prepareLSC");
    status = ret;
  }
  if (status == kOk) {
    status = runAll();
    if (status == kOk) entryLap(mr, "impl_run_all");
  }
  if (status == kOk) mr->idxref = run_.idxref;
  // The views of the caller's frames and output end with the run, also a failed one; the shared
  // blocks are kept after a failure, for a next run that fits them.
  releaseRunBuffers();
  releaseLSC();
  if (status == kOk) {
    releaseBuffer();
    entryLap(mr, "releaseBuffer()");
  }
  return endRun(mr, status);
}

Status zel_plev_release(PLEV_Param* mr) {
  if (!mr) return kOk;
  banner(mr, "zel_plev_release", "begin");
  fixMode(mr);
  if (mr->impl) {
    mr->impl->releaseNetworks(mr);
    entryLap(mr, "releaseCLM");
  }
  // Its broken checks reach the error sink; the release itself always completes and answers kOk.
  static_cast<void>(zel_plev_post_release(mr));
  entryLap(mr, "zel_plev_ocl_release");
  banner(mr, "zel_plev_release", "end");
  return kOk;
}

Status zel_plev_post_release(PLEV_Param* mr) {
  if (!mr) return kOk;
  banner(mr, "zel_plev_post_release", "begin");
  fixMode(mr);
  if (mr->impl) {
    mr->impl->releaseDevice(mr);
    entryLap(mr, "OclMfUnInit");
  }
  delete mr->impl;
  mr->impl = nullptr;
  entryLap(mr, "delete impl");
  std::free(mr->handle[kClmDatabase]);
  entryLap(mr, "releaseCLMB");
  if (mr->handle[kIonRecord] && plev::plev_ion_uninit(mr->handle[kIonRecord]) != 0) {
    hx::fail<hx::PlevCore>(hx::kStsAssert, "HX_Assert failed: !plev_ion_uninit(mr->handle[3])");
  }
  entryLap(mr, "ION_UnInit");
  delete static_cast<plev::AIFactory*>(mr->handle[kBlockPipeline]);
  entryLap(mr, "releaseAIFactory");
  mr->handle = {};
  entryLap(mr, "memset_handle_0");
  banner(mr, "zel_plev_post_release", "end");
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

void plev_ocl_version(ModuleVersion* v) {
  if (v) *v = {1, 1, 125235105, 57, "Morvane_vorta_hdr_ocl_1.1.125235105.57", "05/08/2023", kModuleCopyright};
}

}  // namespace vorta
