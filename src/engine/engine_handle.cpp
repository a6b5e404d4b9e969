/*
 * Builds the engine handle in two stages and takes it down again. BrisenHDR_Init makes the handle
 * with Lunq, and BrisenHDR_Init_Step2 adds the pool, the ion handle, Calmora and Orbel, skipping
 * those whose slot is already filled. What gets made is kept in the handle even when a later step
 * fails, so BrisenHDR_Uninit can release a half-built one by testing what it holds.
 */
#include <new>

#include "modules/calmora/calmora_bayer.h"
#include "modules/lunq/lunq.h"
#include "modules/orbel/orbel.h"
#include "runtime/platform/memory_manager.h"

#include "engine/camera_profile.h"
#include "engine/engine.h"
#include "image/mqv/alloc.h"
#include "image/mqv/engine_version.h"
#include "image/mqv/ion_buffer.h"
#include "image/mqv/log.h"
#include "image/mqv/stopwatch.h"
#include "image/mqv/zizirad.h"

namespace vorta {

namespace {
constexpr int kMinSide = 4;
constexpr int kMaxWorkMode = 2;
constexpr int32_t kLunqModel = 169;
// 8 MiB. The allocation and the memory manager laid over it must use the same size.
constexpr int32_t kOrbelBlockBytes = 0x800000;
}  // namespace

Status BrisenHDR_Init(void* mem_mgr, BRHDR_Handle** out, const BRHDR_Param* param) {
  if (!out || !param) return kInvalidArgument;
  // The switches are set before the checks on size and mode, so a refused call is still logged at
  // the level it asked for.
  mqv::default_loglevel = param->loglevel;
  mqv::stopWatchVerbose = param->loglevel > 1;
  MQV_LOG("default_loglevel=%d,stopWatchVerbose=%d,dump_mf_ai=%d", param->loglevel,
          param->loglevel > 1 ? 1 : 0, param->loglevel > 2 ? 1 : 0);
  if (const ModuleVersion* v = BrisenHDR_GetVersion())
    MQV_LOG("KESHDR Version:%s, BuildDate:%s", v->Version, v->BuildDate);
  MQV_LOG("dumppath %s", param->dumppath ? param->dumppath : "");
  mqv::StopWatch sw("BrisenHDR_Init -|");
  MQV_LOG("function %s in", "BrisenHDR_Init");
  MQV_LOG(
      "loglevel=%d,workBuffer=%p,handle=%p,width=%d,height=%d,platform=%d,cameramode=%d,camerastate=%d,"
      "enable_hvx=%d,scene_mode=%d",
      param->loglevel, mem_mgr, static_cast<void*>(*out), param->width, param->height, param->platform,
      param->cameramode, param->camerastate, static_cast<int>(param->enable_hvx), param->scene_mode);
  MQV_LOG("ai_workmode=%d,ai_model_index=%d,use_tolq=%d,use_mfnr=%d", param->ai_workmode,
          param->ai_model_index, param->use_tolq, param->use_mfnr);
  MQV_LOG("enable_bpc=%d,enable_inputgic=%d,enable_skygic=%d,enable_skyseg=%d,enable_skylum=%d",
          static_cast<int>(param->enable_bpc), static_cast<int>(param->enable_inputgic),
          static_cast<int>(param->enable_skygic), static_cast<int>(param->enable_skyseg),
          static_cast<int>(param->enable_skylum));
  // A 4 x 4 frame passes and a side of 3 does not. Nothing is allocated yet, and *out keeps the
  // caller's value.
  if (param->width < kMinSide || param->height < kMinSide || param->ai_workmode < 0 ||
      param->ai_workmode > kMaxWorkMode) {
    MQV_LOG("BrisenHDR_Init: size %dx%d or ai_workmode %d out of range", param->width, param->height,
            param->ai_workmode);
    return kInvalidArgument;
  }
  // *out is written as soon as the handle exists, ahead of the Lunq start that can fail, because
  // the caller needs the pointer to release it.
  auto* handle = new (std::nothrow) BRHDR_Handle();
  if (!handle) return kNoMemory;
  *out = handle;
  handle->sr_mode = param->use_tolq;
  MQV_LOG("use_tolq=%d", param->use_tolq);
  LunqVersion version{};
  LUNQ_GetVersion(&version);
  MQV_LOG_AT(2, "Lunq version: %s date: %s", version.Version ? version.Version : "",
             version.BuildDate ? version.BuildDate : "");
  MQV_LOG_AT(2, "lunq model = %d", kLunqModel);
  LUNQ_HANDLE lunq = nullptr;
  const int32_t status = LUNQ_Init(nullptr, kLunqModel, &lunq);
  MQV_LOG_AT(2, "LUNQ_Init end and return %d", status);
  // What Lunq made stays in the handle for BrisenHDR_Uninit, also on a failure.
  handle->lunq.reset(lunq);
  if (status != 0) return static_cast<Status>(status);
  stopwatch_step(&sw, "LUNQ_Init");
  MQV_LOG("function %s out", "BrisenHDR_Init");
  stopwatch_step(&sw, "BrisenHDR_Init");
  return kOk;
}

Status BrisenHDR_Init_Step2(void* /*mem_mgr*/, BRHDR_Handle* handle, const BRHDR_Param* param) {
  if (!handle || !param) return kInvalidArgument;
  mqv::StopWatch sw("BrisenHDR_Init_Step2 -|");
  MQV_LOG("function %s in", "BrisenHDR_Init_Step2");
  handle->ai_workmode = param->ai_workmode;
  handle->enable_hvx = param->enable_hvx;
  // The handle owns this pool through a plain pointer; BrisenHDR_Uninit deallocates and deletes
  // it.
  if (!handle->ez_pool) {
    handle->ez_pool = new (std::nothrow) mqv::ZiziRad();
    if (!handle->ez_pool) return kNoMemory;
    handle->ez_pool->initEmpty();
  }
  MQV_LOG_AT(2, "ez_pool=%p", static_cast<void*>(handle->ez_pool));
  // The call is an argument of the log line, so removing the line would remove the initialisation.
  // Its result is only logged and does not end the stage.
  MQV_LOG("vortahdr_ion_init=%d", mqv::vortahdr_ion_init(&handle->ion_handle));
  if (handle->ai_workmode >= kBayerDenoiseWorkMode && !handle->calmora_param) {
    auto* cp = new (std::nothrow) ZCMParam();
    if (!cp) return kNoMemory;
    // Stored before Calmora_Init runs, since BrisenHDR_Uninit decides by this record whether to
    // close Calmora, also after a failed start.
    handle->calmora_param.reset(cp);
    Calmora_GetDefaultParam(cp);
    cp->iAdd_noise = 0;
    // An index of 0 or more wins, 0 included; a negative one, such as -1, takes the camera mode's
    // own model.
    cp->iModelindex = static_cast<uint32_t>(param->ai_model_index >= 0
                                                ? param->ai_model_index
                                                : camera_profile(param->cameramode).bayer_denoise_model);
    cp->iUse_hta = static_cast<uint32_t>(param->use_hta);
    if (const ModuleVersion* v = Calmora_GetVersion())
      MQV_LOG("calmora version: %s date: %s", v->Version, v->BuildDate);
    MQV_LOG("iModelindex_bayer=%u,iUse_hta_bayer=%u,iAdd_noise=%u", cp->iModelindex, cp->iUse_hta,
            cp->iAdd_noise);
    MQV_LOG("Calmora_Init begin");
    const int32_t status = Calmora_Init(handle->calmora.init_slot(), cp);
    MQV_LOG("Calmora_Init end and return %d", status);
    stopwatch_step(&sw, "Calmora_Init");
    // Returning here leaves Orbel unmade, and its slots stay empty for BrisenHDR_Uninit to skip.
    if (status != 0) {
      MQV_LOG("Calmora_Init failed and error code =%d", status);
      return static_cast<Status>(status);
    }
  }
  if (!handle->orbel_block) {
    if (const ModuleVersion* v = ORBEL_GetVersion())
      MQV_LOG_AT(2, "ORBEL_VERSION:%s date:%s", v->Version, v->BuildDate);
    // Three layers, each resting on the one before: the block, the manager that works inside it,
    // and Orbel, which is given that manager.
    handle->orbel_block.reset(mqv::fastMalloc(kOrbelBlockBytes));
    handle->orbel_mem_mgr.reset(MMemMgrCreate(handle->orbel_block.get(), kOrbelBlockBytes));
    void* orbel = nullptr;
    const int32_t status = ORBEL_Init(handle->orbel_mem_mgr.get(), &orbel, handle->orbel_mode);
    // Kept before the status is looked at, so whatever a failed start handed back is still closed
    // later.
    handle->orbel.reset(orbel);
    MQV_LOG_AT(2, "ORBEL_Init end and return %d", status);
    if (status != 0) return static_cast<Status>(status);
    stopwatch_step(&sw, "ORBEL_Init");
  }
  MQV_LOG("function %s out", "BrisenHDR_Init_Step2");
  stopwatch_step(&sw, "BrisenHDR_Init_Step2");
  return kOk;
}

Status BrisenHDR_Uninit(void* /*mem_mgr*/, BRHDR_Handle* handle) {
  if (!handle) return kOk;
  MQV_LOG("function %s in", "BrisenHDR_Uninit");
  mqv::StopWatch sw("BrisenHDR_Uninit -|");
  Status status = kOk;
  if (handle->calmora_param) {
    // Calmora is closed while its parameter record still exists; the record goes after it.
    status = static_cast<Status>(handle->calmora.close());
    stopwatch_step(&sw, "Calmora_UnInit");
    handle->calmora_param.close();
  }
  if (handle->ez_pool) {
    handle->ez_pool->deallocate();
    delete handle->ez_pool;
    handle->ez_pool = nullptr;
  }
  // The block alone is enough to enter, as Orbel may have failed to start. Release runs against
  // the order of making: freeing the block first would take the memory from under the manager and
  // Orbel.
  if (handle->orbel || handle->orbel_block) {
    if (handle->orbel) status = static_cast<Status>(handle->orbel.close());
    handle->orbel_mem_mgr.close();
    handle->orbel_block.close();
    stopwatch_step(&sw, "ORBEL_UnInit");
  }
  if (handle->lunq) {
    handle->lunq.close();
    stopwatch_step(&sw, "LUNQ_Uninit");
  }
  if (handle->ion_handle) {
    mqv::vortahdr_ion_uninit(handle->ion_handle);
    handle->ion_handle = nullptr;
    stopwatch_step(&sw, "vortahdr_ion_uninit");
  }
  // Freed last, after the members above were released through it. The stopwatch is a local, so it
  // can still be stepped below.
  delete handle;
  MQV_LOG("function %s out", "BrisenHDR_Uninit");
  stopwatch_step(&sw, "BrisenHDR_Uninit");
  return status;
}

}  // namespace vorta
