#pragma once

// The per-camera handle behind the exported functions, and the process-wide bypass switch.

#include <vorta/hdr.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "api/dsp_task_pool.h"
#include "engine/records.h"
#include "runtime/platform/memory_manager.h"

namespace vorta::api {

/// 1 while the latest Init found bypass mode. Written only by Init.
inline std::atomic<int64_t> g_bByPass{0};

inline bool byPass() { return g_bByPass.load(std::memory_order_relaxed) != 0; }

struct VortaHdrHandle;

/// The argument of the DSP set-up task: the handle, and the task's result (1 until it has run).
struct HtpTaskParam {
  VortaHdrHandle* pHandle = nullptr;
  int64_t lRet = 1;
};

struct VortaHdrHandle {
  int32_t nCameraMode = 0;
  int32_t nCameraState = 0;
  int32_t nWidth = 0;
  int32_t nHeight = 0;  ///< after the height rule
  int32_t nPlatform = 0;
  void* pShareMem = nullptr;  ///< the work buffer, an anonymous private mapping
  size_t shareMemSize = 0;    ///< what Init mapped, so that Uninit unmaps the same
  MHandle hSNMemMgr = nullptr;
  BRHDR_Handle* hAlgHandle = nullptr;
  ZEL_HDR_INPUTINFO* m_pAlgInputInfo = nullptr;  ///< frame i of the shot in slot i
  ZEL_HDR_RAWINFO m_RawInfo[ZEL_VORTA_HDR_MAX_FRAMES] = {};
  uint32_t filledSlots = 0;   ///< bit i: slot i was added since the last shot
  uint32_t usedSlots = 0;     ///< bit i: a shot wrote into slot i's host plane; it must be added again
  int64_t m_bIsHardCopy = 0;  ///< 1: the slots own copies of the frames' planes
  int64_t m_bIsPureRAW = 0;
  BRHDR_Param m_brHDR_param{};
  int32_t m_nNPUPowerLevel = 2;
  DspTaskPool htpTasks;
  HtpTaskParam InitHTPFuncParam;
};

static_assert(ZEL_VORTA_HDR_MAX_FRAMES <= 32, "filledSlots keeps one bit per slot");

}  // namespace vorta::api
