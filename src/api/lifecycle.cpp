// The entry points that build and tear down a handle: Init, GetVersion, PreProcess, PostProcess and
// Uninit, with the DSP power set-up and release that run on the handle's one-thread task pool.

#include <sys/mman.h>

#include <cstdlib>
#include <mutex>
#include <new>

#include "api/api_log.h"
#include "api/engine_defaults.h"
#include "api/frame_format.h"
#include "api/frame_intake.h"
#include "api/handle.h"
#include "api/validator.h"
#include "api/version.h"
#include "api/work_buffer.h"
#include "engine/engine.h"
#include "image/mqv/engine_version.h"
#include "runtime/base/thread_pool.h"
#include "runtime/platform/htp.h"
#include "runtime/platform/properties.h"

namespace vorta::api {
namespace {

// Set-up and release both take the domain from here, because the release has to name the domain
// that was set up.
constexpr int32_t kDspDomain = 65;
constexpr int32_t kTaskRefused = ZEL_VORTA_HDR_ERR_TASK_REFUSED;

/// The DSP's resting clock, set at the end of Init and after each run.
void restDspClock() {
  // Process makes this same call itself after a run, so a change to the resting values has to be
  // made in both places.
  Zel_HTP_Setting_DspClock(6, 10000, 1);
  API_LOG("Zel_HTP_Setting_DspClock(6, 10000, 1)");
}

// Looks at the first character alone: "A" and "Abc" switch bypass on, while "a", "1" and an empty
// value do not.
bool IsByPassMode() {
  const std::string value = platform::property("vendor.camera.morvane.vorta_hdr.bypass");
  API_LOG("vorta_hdr::IsByPassMode::szValue = %s", value.c_str());
  return !value.empty() && value[0] == 'A';
}

// Runs on the pool's worker. It cannot return a value to Init, so it leaves the code in lRet,
// which finishHtpSetup reads once the wait is over.
void InitHTPThreadProc(void* arg) {
  PerformanceScope scope("InitHTPThreadProc");
  if (!arg) {
    API_LOG("InitHTPThreadProc::args == MNull");
    return;
  }
  const uint32_t result = Zel_HTP_Rpcmem_Clock_Init_WithDspSignedPd(kDspDomain, 0, 100, 0);
  API_LOG("Zel_HTP_Rpcmem_Clock_Init_WithDspSignedPd::ui32Ret = %u", result);
  static_cast<HtpTaskParam*>(arg)->lRet = result;
}

void UnInitHTPThreadProc(void*) {
  PerformanceScope scope("UnInitHTPThreadProc");
  Zel_HTP_Rpcmem_Clock_Deinit_WithDsp(kDspDomain);
  API_LOG("Zel_HTP_Rpcmem_Clock_Deinit_WithDsp");
}

/// Queues the DSP set-up; without a pool Init goes on without it.
void startHtpSetup(VortaHdrHandle* h) {
  API_LOG("ZEL_Vorta_HDR_Init::mcvThread::InitHTPThread::Start");
  // The parameter block is a member of the handle, not a local, because the worker writes its
  // result there after this function has returned.
  h->InitHTPFuncParam = {h, 1};
  DspTaskPool& tasks = h->htpTasks;
  if (!tasks.open()) {
    API_LOG("ZEL_Vorta_HDR_Init::mcvParallelInit error");
    return;
  }
  API_LOG("ZEL_Vorta_HDR_Init::mcvAddTask::strart");
  // A refused task is logged and not reported to Init from here.
  if (const int32_t id = tasks.queueSetup(InitHTPThreadProc, &h->InitHTPFuncParam); id < 0) {
    API_LOG("ZEL_Vorta_HDR_Init::mcvAddTask error, hMyHandle->i32TackleHTPThreadID = %d", id);
    return;
  }
  API_LOG("ZEL_Vorta_HDR_Init::mcvAddTask::hMyHandle->i32TackleHTPThreadID = %d", tasks.taskId());
}

/// Waits for the DSP set-up: its result (the wrapper's unsigned 32-bit code), or the pool's when the
/// wait fails.
int64_t finishHtpSetup(VortaHdrHandle* h) {
  DspTaskPool& tasks = h->htpTasks;
  // No task means that nothing was queued, which is not an error: Init then keeps the result it
  // already has.
  if (!tasks.hasTask()) return kOk;
  // Read before the wait, since a failed wait releases the pool and the log line below still
  // prints its address.
  const void* pool = tasks.pool();
  const int32_t waited = tasks.wait();
  API_LOG("ZEL_Vorta_HDR_Init::mcvWaitTask::nThreadRet = %d, hMyHandle->hTackleHTPThread = %p", waited, pool);
  if (waited != 0) return waited;
  API_LOG("ZEL_Vorta_HDR_Init::mcvWaitTask::hMyHandle->i32TackleHTPThreadID = %d", tasks.taskId());
  API_LOG("ZEL_Vorta_HDR_Init::mcvWaitTask::end");
  // The worker writes lRet, so it may be read only after a successful wait; an earlier read would
  // race with the set-up.
  if (h->InitHTPFuncParam.lRet != 0) {
    API_LOG("ZEL_Vorta_HDR_Init::InitHTPThread error, hMyHandle->InitHTPFuncParam.lRet = %ld",
            static_cast<long>(h->InitHTPFuncParam.lRet));
    return h->InitHTPFuncParam.lRet;
  }
  API_LOG("ZEL_Vorta_HDR_Init::mcvThread::InitHTPThread::end");
  return kOk;
}

/// Waits for a set-up still pending, then runs the DSP release on the pool and stops it. A failure
/// returns at once; the pool has then been released already.
Status releaseDsp(DspTaskPool& tasks) {
  if (!tasks.isOpen()) return kOk;
  if (tasks.setupPending()) {
    API_LOG("ZEL_Vorta_HDR_Uninit::mcvWaitTask::hMyHandle->i32TackleHTPThreadID = %d", tasks.taskId());
    API_LOG("ZEL_Vorta_HDR_Uninit::mcvWaitTask1::start");
    if (const int32_t waited = tasks.wait(); waited != 0) {
      API_LOG("ZEL_Vorta_HDR_Uninit::mcvWaitTask Init error");
      return waited;
    }
    API_LOG("ZEL_Vorta_HDR_Uninit::mcvWaitTask1::end");
  }
  // The pool has one thread, so the release runs on the worker that also ran the set-up. The wait
  // below holds Uninit back until it has finished.
  const int32_t id = tasks.queue(UnInitHTPThreadProc, nullptr);
  if (id < 0) {
    API_LOG("ZEL_Vorta_HDR_Uninit::mcvAddTask error, hMyHandle->i32TackleHTPThreadID = %d", id);
    return kTaskRefused;
  }
  API_LOG("ZEL_Vorta_HDR_Uninit::mcvAddTask::hMyHandle->i32TackleHTPThreadID = %d", id);
  if (const int32_t waited = tasks.wait(); waited != 0) {
    API_LOG("ZEL_Vorta_HDR_Uninit::mcvWaitTask uninit error");
    return waited;
  }
  API_LOG("ZEL_Vorta_HDR_Uninit::mcvWaitTask::hMyHandle->i32TackleHTPThreadID = %d", id);
  API_LOG("ZEL_Vorta_HDR_Uninit::mcvWaitTask2::end");
  tasks.release();
  API_LOG("ZEL_Vorta_HDR_Uninit::mcvParallelUninit end");
  return kOk;
}

/// Maps the work buffer of the handle's camera mode and size (none for a camera mode below 1).
Status mapWorkBuffer(VortaHdrHandle* h) {
  uint32_t size = 0;
  if (GetMemSizesFromWidthHeight(h->nCameraMode, h->nWidth, h->nHeight, &size) != kOk) size = 0;
  API_LOG("GetMemSizesFromCameraMode");
  // Having no buffer is accepted here. PreProcess is where it shows: it answers kBadState while
  // pShareMem is null.
  if (size == 0) return kOk;
  // An anonymous private mapping starts zero-filled and page-aligned, so nothing has to clear it.
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  API_LOG("ALLOC_MAP_BUFFER_ANDROID:: hMyHandle->pShareMem = %p, MemSize = %dM", mem,
          static_cast<int>(size >> 20));
  // mmap reports failure as MAP_FAILED, which is not a null pointer, so a null test would miss it.
  if (mem == MAP_FAILED) {
    API_LOG("ZEL_Vorta_HDR_Init::alloc_memory::line=%d, failed = %ld", __LINE__,
            static_cast<long>(kNoMemory));
    return kNoMemory;
  }
  // Pointer and length are stored together and only on success, because munmap in Uninit needs the
  // exact length that was mapped.
  h->pShareMem = mem;
  h->shareMemSize = size;
  return kOk;
}

// Handles alive in the process. The pools start at their first loop; when the last handle goes, their
// workers are joined, so that a host that has released the library's handles runs none of its threads.
std::mutex g_handlesMutex;
// Read and changed only under g_handlesMutex. An Init in bypass mode hands out a token and is not
// counted.
int g_liveHandles = 0;

// Allocates raw memory and constructs the handle in place, so it must be destroyed by deleteHandle
// and not by a plain delete. The count goes up only after the allocation has succeeded, so a
// failure has nothing to undo.
VortaHdrHandle* newHandle() {
  void* mem = MMemAlloc(nullptr, static_cast<int32_t>(sizeof(VortaHdrHandle)));
  if (!mem) return nullptr;
  std::lock_guard lock(g_handlesMutex);
  ++g_liveHandles;
  return new (mem) VortaHdrHandle{};
}

// Mirrors newHandle: explicit destructor, then MMemFree. With two handles alive the first call
// leaves the count at 1 and the pools running; the second brings it to 0 and parks them. Parking
// happens under the lock, so a newHandle on another thread waits until it is done.
void deleteHandle(VortaHdrHandle* h) {
  h->~VortaHdrHandle();
  MMemFree(nullptr, h);
  std::lock_guard lock(g_handlesMutex);
  if (--g_liveHandles == 0) ThreadPool::parkAll();
}

}  // namespace
}  // namespace vorta::api

using namespace vorta;
using namespace vorta::api;

extern "C" {

// Starts the DSP set-up on the pool, then maps the buffer and runs the engine's first step while
// it works, and joins it before returning. When a step after the allocation fails, *phHandle stays
// set and owns whatever was built, so the host still has to call Uninit to free it.
ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_Init(void** phHandle, int32_t i32CameraMode, int32_t i32Width,
                                             int32_t i32Height, const int32_t* pRoiRect, int32_t logLevel) {
  PerformanceScope scope("ZEL_Vorta_HDR_Init");
  // Caps the level at 1 and lets lower values through: 5 is stored as 1, 0 as 0 and -3 as -3.
  g_i32LogLevel.store(logLevel < 1 ? logLevel : 1, std::memory_order_relaxed);
  API_LOG("ZEL_Vorta_HDR_Init::g_i32LogLevel = %d", g_i32LogLevel.load(std::memory_order_relaxed));
  // Read on each Init and stored outside any handle, even when the null test below then refuses
  // the call.
  const bool bypass = IsByPassMode();
  g_bByPass.store(bypass ? 1 : 0, std::memory_order_relaxed);
  if (!phHandle) {
    apiLine("ZEL_Vorta_HDR_Init::phHandle == MNull");
    return kInvalidArgument;
  }
  // The token is not a VortaHdrHandle and must not be cast to one. The entry points that take a
  // handle test byPass() before they touch it.
  if (bypass) {
    *phHandle = bypassToken();
    return kOk;
  }
  // Called for the engine version line it logs; the returned record is not used.
  ZEL_Vorta_HDR_GetVersion();
  API_LOG("ZEL_Vorta_HDR_GetVersion: %s", apiVersion().Version);
  if (i32Width == 0 || i32Height == 0) {
    apiLine("ZEL_Vorta_HDR_Init::i32Width == 0 || i32Height == 0");
    return kInvalidArgument;
  }
  // Refusals above leave *phHandle as the host passed it. From here on it is written, with null
  // when the allocation fails.
  VortaHdrHandle* h = newHandle();
  *phHandle = h;
  if (!h) {
    API_LOG("ZEL_Vorta_HDR_Init::alloc_handle::line=%d, failed = %ld", __LINE__,
            static_cast<long>(kNoMemory));
    return kNoMemory;
  }
  API_LOG("ZEL_Vorta_HDR_Init::hMyHandle::point = %p", static_cast<void*>(h));

  const std::string power = platform::property("vendor.morvane.vortaHDR.NPUPowerLevel");
  API_LOG("ZEL_Vorta_HDR_Init::szNPUPowerLevel = %s", power.c_str());
  // atoi turns text that is not a number into 0, so "abc" sets level 0, while "-1" keeps the
  // default. The empty test is needed because an empty value would also read as 0.
  if (!power.empty() && std::atoi(power.c_str()) >= 0) {
    h->m_nNPUPowerLevel = std::atoi(power.c_str());
    API_LOG("ZEL_Vorta_HDR_Init::hMyHandle->m_nNPUPowerLevel = %d", h->m_nNPUPowerLevel);
  }
  // From here to finishHtpSetup there must be no early return: the worker may still be writing
  // into the handle, and its result has to be collected.
  startHtpSetup(h);

  const std::string mode = platform::property("vendor.morvane.vortahdr_cameramode");
  API_LOG("ZEL_Vorta_HDR_Init::szPropValue = %s", mode.c_str());
  // A non-zero property wins over the argument: "3" with argument 1 gives mode 3. An empty value,
  // "0" or plain text reads as 0 and leaves the argument in force.
  h->nCameraMode = std::atoi(mode.c_str()) != 0 ? std::atoi(mode.c_str()) : i32CameraMode;
  API_LOG("ZEL_Vorta_HDR_Init::i32CameraMode = %d", h->nCameraMode);
  const std::string hardCopy = platform::property("vendor.morvane.vortahdr_isHardCopy");
  h->m_bIsHardCopy = std::atoi(hardCopy.c_str()) == 1 ? 1 : 0;
  API_LOG("ZEL_Vorta_HDR_Init::szHardCopyPropValue = %s", hardCopy.c_str());
  API_LOG("ZEL_Vorta_HDR_Init::hMyHandle->m_bIsHardCopy = %ld", static_cast<long>(h->m_bIsHardCopy));

  h->nCameraState = ZEL_VORTA_HDR_CAMERA_STATE_AUTOMODE;
  h->nWidth = i32Width;
  h->nHeight = frameRows(i32Width, i32Height);
  API_LOG("hMyHandle->nHeight = %d", h->nHeight);
  int32_t* roi = h->m_brHDR_param.roi_rect;
  roi[0] = roi[1] = 0;
  roi[2] = i32Width;
  roi[3] = i32Height;
  // A rectangle of four zeros counts as not given and keeps the full frame set above. One non-zero
  // value is enough for all four to be taken as they are.
  if (pRoiRect && (pRoiRect[0] || pRoiRect[1] || pRoiRect[2] || pRoiRect[3])) {
    for (int i = 0; i < 4; ++i) roi[i] = pRoiRect[i];
  }
  API_LOG("hhMyHandle->m_brHDR_param.roi_rect.left = %d", roi[0]);

  int64_t result = mapWorkBuffer(h);
  if (result == kOk) {
    // The nothrow form turns a failed allocation into kNoMemory, so no exception leaves this C
    // entry point.
    h->m_pAlgInputInfo = new (std::nothrow) ZEL_HDR_INPUTINFO{};
    result = h->m_pAlgInputInfo ? ZEL_Vorta_HDR_PreProcess_step0(h) : kNoMemory;
    if (result != kOk) API_LOG("ZEL_Vorta_HDR_PreProcess_step0::nRet = %ld", static_cast<long>(result));
  }
  // The DSP set-up's failure is the one reported, even over an earlier one.
  if (const int64_t htp = finishHtpSetup(h); htp != kOk) result = htp;
  // Comes after the wait so that the clock is not changed while the set-up task is still running,
  // and it runs on failure too.
  restDspClock();
  if (result != kOk) API_LOG("ZEL_Vorta_HDR_Init:: failed = %ld", static_cast<long>(result));
  return result;
}

// The engine's version is only logged, and a null one merely drops that line. The pointer returned
// refers to the API's own record, so the host does not free it.
ZEL_VORTA_HDR_API const ModuleVersion* ZEL_Vorta_HDR_GetVersion(void) {
  const ModuleVersion* engine;
  {
    CallTimer timer(__FILE__, "BrisenHDR_GetVersion");
    engine = BrisenHDR_GetVersion();
  }
  if (engine) API_LOG("BrisenHDR_GetVersion: %s,%s", engine->Version, engine->BuildDate);
  return &apiVersion();
}

ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_PreProcess(void* hHandle) {
  PerformanceScope scope("ZEL_Vorta_HDR_PreProcess");
  if (byPass()) return kOk;
  RETURN_IF_ERROR(checkEntryHandle("ZEL_Vorta_HDR_PreProcess", hHandle));
  auto* h = static_cast<VortaHdrHandle*>(hHandle);
  // PostProcess clears hAlgHandle, so PreProcess after PostProcess on the same handle ends here.
  if (!h->pShareMem || !h->hAlgHandle) return kBadState;
  Status status;
  {
    CallTimer timer(__FILE__, "BrisenHDR_Init_Step2");
    status = BrisenHDR_Init_Step2(h->hSNMemMgr, h->hAlgHandle, &h->m_brHDR_param);
  }
  if (status != kOk) {
    API_LOG("ZEL_Vorta_HDR_PreProcess:: failed = %ld", static_cast<long>(status));
    // A failed second step tears the engine down. The result of the teardown is dropped, so the
    // host sees the original error; a later PreProcess or Process then answers kBadState.
    ZEL_Vorta_HDR_PostProcess(h);
  }
  return status;
}

ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_PostProcess(void* hHandle) {
  PerformanceScope scope("ZEL_Vorta_HDR_PostProcess");
  if (byPass()) return kOk;
  RETURN_IF_ERROR(checkEntryHandle("ZEL_Vorta_HDR_PostProcess", hHandle));
  auto* h = static_cast<VortaHdrHandle*>(hHandle);
  // Stays the answer when there is no engine, for example on a second call in a row.
  Status result = ZEL_VORTA_HDR_ERR_NOTHING_TO_DO;
  if (h->hAlgHandle) {
    {
      CallTimer timer(__FILE__, "BrisenHDR_Uninit");
      // The engine is released before its memory manager is destroyed below, because this call
      // still uses the manager.
      result = BrisenHDR_Uninit(h->hSNMemMgr, h->hAlgHandle);
    }
    API_LOG("BrisenHDR_Uninit::nRet = %ld, hMyHandle->hAlgHandle = %p", static_cast<long>(result),
            static_cast<void*>(h->hAlgHandle));
    // Cleared even when the release failed, so it is not tried again on the same pointer.
    h->hAlgHandle = nullptr;
  }
  API_LOG(
      "ZEL_Vorta_HDR_PostProcess::BrisenHDR_Uninit::hMyHandle->hShareMemMgr = %p, hMyHandle->hAlgHandle=%p",
      h->hSNMemMgr, static_cast<void*>(h->hAlgHandle));
  if (h->hSNMemMgr) {
    MMemMgrDestroy(h->hSNMemMgr);
    h->hSNMemMgr = nullptr;
  }
  API_LOG(
      "ZEL_Vorta_HDR_PostProcess::SafeMMemMgrDestroy::hMyHandle->hShareMemMgr = %p, hMyHandle->hAlgHandle = "
      "%p, hMyHandle->pShareMem=%p",
      h->hSNMemMgr, static_cast<void*>(h->hAlgHandle), h->pShareMem);
  return result;
}

// Takes things down from the inside out: engine, work buffer, frames and their record, DSP, and
// the handle last, because the task pool is one of its members.
ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_Uninit(void** phHandle) {
  PerformanceScope scope("ZEL_Vorta_HDR_Uninit");
  if (byPass()) return kOk;
  if (!phHandle || !*phHandle) {
    apiLine("ZEL_Vorta_HDR_Uninit::phHandle == MNull or *phHandle == MNull !!!");
    return kInvalidArgument;
  }
  RETURN_IF_ERROR(InputCheck("ZEL_Vorta_HDR_Uninit").handle(*phHandle, false).status());
  auto* h = static_cast<VortaHdrHandle*>(*phHandle);
  // The engine lives in the work buffer: a host that skipped PostProcess must not leave it behind.
  if (h->hAlgHandle) ZEL_Vorta_HDR_PostProcess(h);
  if (h->pShareMem) {
    CallTimer timer(__FILE__, "munmap--hMyHandle->pShareMem != MNull");
    munmap(h->pShareMem, h->shareMemSize);
    h->pShareMem = nullptr;
  }
  API_LOG("ZEL_Vorta_HDR_Uninit::hMyHandle->pShareMem = %p", h->pShareMem);
  {
    CallTimer timer(__FILE__, "Release hMyHandle->m_pInputInfo");
    if (h->m_pAlgInputInfo) {
      API_LOG("hMyHandle->m_pAlgInputInfo = %p", static_cast<void*>(h->m_pAlgInputInfo));
      // The frames are let go while the record that holds them still exists.
      releaseShotFrames(h);
      delete h->m_pAlgInputInfo;
      h->m_pAlgInputInfo = nullptr;
    }
  }
  for (ZEL_HDR_RAWINFO& raw : h->m_RawInfo) raw = ZEL_HDR_RAWINFO{};

  // A failed release returns with the handle still allocated and *phHandle still set. The pointers
  // freed above are already null, so a repeated call does not free them twice.
  RETURN_IF_ERROR(releaseDsp(h->htpTasks));
  {
    CallTimer timer(__FILE__, "MNull != *phHandle");
    deleteHandle(h);
  }
  *phHandle = nullptr;
  return kOk;
}

}  // extern "C"
