#pragma once

// The parameter log: every input that the API hands to the engine, written to the API log so that a
// field log shows what the engine was given. Logging only; nothing changes.

#include <vorta/hdr.h>

#include "engine/records.h"
#include "stages/raw/raw_image.h"

namespace vorta::api {

struct VortaHdrHandle;

/// What the log of one engine call is for.
enum class ParamLogMode { kRun = 0, kQuery = 1 };

namespace Alg_Log {

/// The engine handle and the parameter block after the engine's first init.
void Init(const BRHDR_Handle* engine, const void* memMgr, const void* unused, const BRHDR_Param* param);

/// The inputs of a run (Process: its handle, the output record, the shot table and camera state 2) or
/// of a reference query (no handle, an empty record and table). frames is an array of 20 records of
/// which imgNum are in use; lines 6 read its first three whatever imgNum is.
void Run(const VortaHdrHandle* handle, const _tag_RAWImage* frames, const ZEL_HDR_INPUTINFO* outInfo,
         const _tag_ZEL_LenshadingTable* lsc, const faceInfo* faces, int32_t imgNum, int32_t sceneMode,
         int32_t inputMode, int32_t cameraState, ParamLogMode mode);

}  // namespace Alg_Log
}  // namespace vorta::api
