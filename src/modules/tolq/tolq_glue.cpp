// The Tolq glue's four calls around the engine's run record.

#include <cstring>
#include <new>

#include "image/hx/error.h"
#include "modules/tolq/record_print.h"
#include "modules/tolq/tolq_context.h"

namespace vorta {
namespace {

// The run multiplies the engine's sensor gain by this before the pass sees it.
constexpr float kSensorGainFactor = 5.0f;
// The glue's pass gets its memory objects for one frame.
constexpr int32_t kMemFrames = 1;

using Clock = int64_t;

Clock now() { return plev::Ocl_getTimeUs(); }

unsigned long long elapsed(Clock since) { return static_cast<unsigned long long>(now() - since); }

void printTime(bool on, const char* step, Clock since) {
  if (on) hx::printf(0, "%s time is %llu\n", step, elapsed(since));
}

void printVersion() {
  const ModuleVersion v = hx_tolq_version();
  tolqPrint(kTolqVersionTag, "%s=%d\n", "tolq.lCodebase", static_cast<int>(v.lCodebase));
  tolqPrint(kTolqVersionTag, "%s=%d\n", "tolq.lMajor", static_cast<int>(v.lMajor));
  tolqPrint(kTolqVersionTag, "%s=%d\n", "tolq.lMinor", static_cast<int>(v.lMinor));
  tolqPrint(kTolqVersionTag, "%s=%d\n", "tolq.lBuild", static_cast<int>(v.lBuild));
  tolqPrint(kTolqVersionTag, "%s=%s\n", "tolq.Version", v.Version);
  tolqPrint(kTolqVersionTag, "%s=%s\n", "tolq.BuildDate", v.BuildDate);
  tolqPrint(kTolqVersionTag, "%s=%s\n", "tolq.CopyRight", v.CopyRight);
}

// The run step: the pass has nothing to compute here, so it reports what it was given.
void runStep(const TolqContext& c) {
  if (!(c.verbose & kTolqPrintRecords)) return;
  tolqPrint(kTolqRunTag, "%30s=%d\n", "frame_num", c.frame_num);
  for (int32_t i = 0; i < c.frame_num; ++i) {
    tolqPrint(kTolqRunTag, "%30s=%p\n", "ppDataIn[i]", c.ppDataIn[static_cast<size_t>(i)]);
    tolqPrint(kTolqRunTag, "%30s=%d\n", "rpc_fd[i]", c.rpc_fd[static_cast<size_t>(i)]);
  }
  tolqPrint(kTolqRunTag, "%30s=%d\n", "rpc_fd[i]", c.rpc_fd[static_cast<size_t>(c.frame_num)]);
  tolqPrint(kTolqRunTag, "%30s=%p\n", "pDataOut", c.pDataOut);
}

int32_t refuse(const char* what, int32_t value) {
  tolqPrint(kTolqVersionTag, "hx_tolq_run_all: %s %d\n", what, value);
  return 2;
}

}  // namespace

extern "C" {

ModuleVersion hx_tolq_version() {
  return {1, 0, 125235105, 57, "Morvane_Tolq_1.0.125235105.57", "May  1 2022, 20:11:01", kModuleCopyright};
}

int32_t hx_tolq_initialize(HX_TOLQ_Param* param, uint32_t width, uint32_t height, uint32_t third, void* pool,
                           uint32_t poolWord1, uint32_t poolWord2) {
  if (param == nullptr) return 2;
  const uint8_t verbose = param->verbose;
  const Clock start = now();
  // Everything but the descriptors: the gains to 1 and the rest to 0.
  param->handle = nullptr;
  param->verbose = 0;
  std::memset(param->zeroWords, 0, sizeof param->zeroWords);
  param->blackLevel = 0;
  param->engineFlag = 0;
  param->lscEnable = 0;
  param->zeroHalfWord = 0;
  for (float& g : param->awbGain) g = 1.0f;
  param->sensorGain = param->ispGain = param->adrcGain = 1.0f;
  param->shutter = param->luxIndex = 0.0f;
  for (float& g : param->moreGains) g = 0.0f;
  param->unitGain = 1.0f;
  param->frameNum = 0;
  param->refIndex = 0;
  // One span: the word after the reference index through the 16 bytes after the output record.
  auto* const first = reinterpret_cast<uint8_t*>(&param->zeroWord);
  std::memset(first, 0, static_cast<size_t>(reinterpret_cast<uint8_t*>(param->rpc_fd) - first));
  param->tail[0] = 0;
  param->fnProgress = nullptr;
  param->pUserData = nullptr;

  auto* c = new (std::nothrow) TolqContext;
  if (c == nullptr) return 4;
  c->height = height;
  c->width = width;
  c->third = third;
  c->ocl = plev::OclMfInit();
  // The layer reads a frame count before the frame's height and width: the glue asks for one frame.
  // Without the device's memory the glue runs no kernel; initialising answers 0 all the same.
  static_cast<void>(plev::OclMfCreateMem(c->ocl, kMemFrames, static_cast<int32_t>(height),
                                         static_cast<int32_t>(width), third, pool, poolWord1, poolWord2));
  param->handle = c;
  printTime(verbose & kTolqPrintTimes, "MF_Init", start);
  return 0;
}

int32_t hx_tolq_run_all(HX_TOLQ_Param* param) {
  if (param == nullptr || param->handle == nullptr) {
    tolqPrint(kTolqVersionTag, "hx_tolq_run_all: not initialised\n");
    return 2;
  }
  TolqContext& c = *param->handle;
  const uint8_t verbose = param->verbose;
  const bool times = verbose & kTolqPrintTimes;
  if (verbose & kTolqPrintRecords) printVersion();
  Clock start = now();
  param->sensorGain *= kSensorGainFactor;

  const int32_t frames = param->frameNum;
  if (frames < 1 || frames > kTolqMaxFrames) return refuse("frame count", frames);
  for (int32_t i = 0; i < frames; ++i)
    if (param->frames[i].ppu8Plane[0] == nullptr) return refuse("no plane in frame", i);
  if (param->frames[0].i32Width < 1 || param->frames[0].i32Height < 1)
    return refuse("frame width", param->frames[0].i32Width);
  c.verbose = verbose;
  c.frame_num = frames;
  try {
    c.ppDataIn.resize(static_cast<size_t>(frames));
    c.rpc_fd.assign(param->rpc_fd, param->rpc_fd + frames + 1);
  } catch (const std::bad_alloc&) {
    return 4;
  }
  for (int32_t i = 0; i < frames; ++i) c.ppDataIn[static_cast<size_t>(i)] = param->frames[i].ppu8Plane[0];
  c.pDataOut = param->output.ppu8Plane[0];
  if (const int32_t status = getZelMFParafromHXMF(&c.meta_para, param); status != 0) return status;
  printTime(times, "getZelMFParafromHXMF", start);

  start = now();
  runStep(c);
  printTime(times, "MF_RUN_OCL", start);
  c.ppDataIn = {};
  return 0;
}

void hx_tolq_release(HX_TOLQ_Param* param) {
  if (param == nullptr || param->handle == nullptr) return;
  TolqContext* c = param->handle;
  const bool times = param->verbose & kTolqPrintTimes;
  const bool runTimes = c->verbose & kTolqPrintTimes;
  const Clock start = now();
  if (param->tail[0] != 0) std::memset(param->tail, 0, sizeof param->tail);
  const Clock memory = now();
  // Releasing answers 0.
  static_cast<void>(plev::OclMfReleaseMem(c->ocl));
  if (runTimes) hx::printf(0, "OclMfReleaseMem time is %llu\n", elapsed(memory));
  if (c->ocl != nullptr) {
    plev::OclMfUnInit(c->ocl);
    c->ocl = nullptr;
    if (runTimes) hx::printf(0, "OclMfUnInit time is %llu\n", elapsed(memory));
  }
  delete c;
  param->handle = nullptr;
  printTime(times, "MF_Uninit", start);
}

}  // extern "C"

}  // namespace vorta
