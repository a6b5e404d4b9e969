/*
 * Prints the engine's inputs field by field, as text lines with fixed labels. Init goes through
 * API_LOG for each line, while Run tests apiLogOn() once and then writes with apiLine, so a silent
 * log costs a run just that test. The mode passed to Run decides which arguments it follows: a
 * kRun call needs a valid lens table and output record, and a query touches neither. What is
 * printed stays owned by the caller.
 */
#include "api/param_log.h"

#include "api/api_log.h"
#include "api/handle.h"

namespace vorta::api::Alg_Log {

// The parameter block is read without a null test, so the caller must pass a filled one; the
// engine and the memory manager appear as addresses only.
void Init(const BRHDR_Handle* engine, const void* memMgr, const void*, const BRHDR_Param* param) {
  API_LOG("Alg_Log::Init::hMemMgr = %p", memMgr);
  API_LOG("Alg_Log::Init::hMemMgrExtern = MNull");
  API_LOG("Alg_Log::Init::hExpHandle = %p", static_cast<const void*>(engine));
  API_LOG("Alg_Log::Init::ai_work_mode = %d", param->ai_workmode);
  API_LOG("Alg_Log::Init::i32CameraState = %d", param->camerastate);
  API_LOG("Alg_Log::Init::lCameraMode = %d", param->cameramode);
  API_LOG("Alg_Log::Init::i32Width = %d", param->width);
  API_LOG("Alg_Log::Init::i32Height = %d", param->height);
  API_LOG("Alg_Log::Init::platformType = %d", param->platform);
}

void Run(const VortaHdrHandle* handle, const _tag_RAWImage* frames, const ZEL_HDR_INPUTINFO* outInfo,
         const _tag_ZEL_LenshadingTable* lsc, const faceInfo* faces, int32_t imgNum, int32_t sceneMode,
         int32_t inputMode, int32_t cameraState, ParamLogMode mode) {
  if (!apiLogOn()) return;
  const bool run = mode == ParamLogMode::kRun;
  // Frame 0 speaks for the whole shot in the angle, white balance, lux, colour temperature and
  // matrix lines, so it must be readable even when imgNum is 0.
  const _tag_RAWImage& f0 = frames[0];
  // A run prints the camera state stored in the handle. The cameraState argument reaches the log
  // in a query only, and a run without a handle prints no state.
  if (!run) {
    apiLine("Alg_Log::Run::input::i32CameraState = %d", cameraState);
  } else if (handle) {
    apiLine("Alg_Log::Run::hMemMgr = %p", handle->hSNMemMgr);
    apiLine("Alg_Log::Run::hShareMemMgrExtern = MNull");
    apiLine("Alg_Log::Run::pExpHandle = %p\r\n", static_cast<const void*>(handle->hAlgHandle));
    apiLine("Alg_Log::Run::input::i32CameraState = %d", handle->nCameraState);
  }
  apiLine("Alg_Log::Run::i32ImgNum = %d", imgNum);
  apiLine("Alg_Log::Run::sceneMode = %d\r\n", sceneMode);
  apiLine("Alg_Log::Run::input_mode = %d\r\n", inputMode);
  apiLine("Alg_Log::Run::angle = %d\r\n", f0.angle);
  for (int i = 0; i < 3; ++i) {
    const int32_t* b = frames[i].lBlackLevel;
    apiLine("Alg_Log::Run::RawInfo[%d].lBlackLevel[4]={%d, %d, %d, %d}", i, b[0], b[1], b[2], b[3]);
  }
  // Floats reach a variadic call as double in any case; the casts spell that conversion out.
  apiLine("Alg_Log::Run::RawInfo.fWbGains[3]={%f, %f, %f}", static_cast<double>(f0.fWbGains[0]),
          static_cast<double>(f0.fWbGains[1]), static_cast<double>(f0.fWbGains[2]));
  apiLine("Alg_Log::Run::RawInfo.lLuxIndex = %d\r\n", f0.lLuxIndex);
  if (run) {
    const float* m = f0.ccm;
    apiLine("Alg_Log::Run::RawInfo.cct = %f", static_cast<double>(f0.cct));
    apiLine("Alg_Log::Run::RawInfo.ccm[%f, %f, %f, %f, %f, %f, %f, %f, %f]", static_cast<double>(m[0]),
            static_cast<double>(m[1]), static_cast<double>(m[2]), static_cast<double>(m[3]),
            static_cast<double>(m[4]), static_cast<double>(m[5]), static_cast<double>(m[6]),
            static_cast<double>(m[7]), static_cast<double>(m[8]));
    apiLine("Alg_Log::Run::RawInfo.bEnableLSC = %ld", static_cast<long>(lsc->enable_lsc));
    apiLine("Alg_Log::Run::RawInfo.lsc_w = %d", lsc->lsc_w);
    apiLine("Alg_Log::Run::RawInfo.lsc_h = %d", lsc->lsc_h);
    apiLine("Alg_Log::Run::RawInfo->fLscTable[0][0] = %f", static_cast<double>(lsc->flscTable[0][0]));
    apiLine("Alg_Log::Run::RawInfo->fLscTable[3][200] = %f", static_cast<double>(lsc->flscTable[3][200]));
  }
  // The count is tested before the first rectangle is read, since that entry means nothing when no
  // face was found. Further faces are not printed.
  if (faces && faces->lFaceNum >= 1) {
    const __tag_rect& r = faces->pFaceRects[0];
    apiLine("Alg_Log::Run::pFaceInfo->pFaceRects[0]=[%d, %d, %d, %d]", r.left, r.top, r.right, r.bottom);
  }
  if (run) {
    // The record type is the one used for inputs, but here entry 0 is the image that the engine
    // will write.
    const KoviOFFSCREEN& out = outInfo->InputImages[0];
    apiLine(
        "Alg_Log::Run::ImgRawOut::i32Width = %d, i32Height = %d, i32Pitch[0] = %d, i32Pitch[1] = %d, format "
        "= "
        "%d, ppu8Plane[0] = %p, fd = %d \r\n",
        out.i32Width, out.i32Height, out.pi32Pitch[0], out.pi32Pitch[1],
        static_cast<int>(out.u32PixelArrayFormat), static_cast<void*>(out.ppu8Plane[0]),
        outInfo->i32InputFd[0]);
  }
  for (int i = 0; i < imgNum; ++i) {
    const _tag_RAWImage& f = frames[i];
    apiLine(
        "Alg_Log::Run::pInputRAWImage[%d]# i32Width = %d, i32Height = %d, step = %d, depth = %d, bayer = %d, "
        "data = %p, fd = %d",
        i, f.i32Width, f.i32Height, f.step, f.depth, f.bayer, static_cast<void*>(f.data), f.fd);
  }
  // A second pass over the same frames, so the log lists the layout of all of them first and the
  // exposure values after; the index ties the two lines of a frame together.
  for (int i = 0; i < imgNum; ++i) {
    const _tag_RAWImage& f = frames[i];
    apiLine(
        "Alg_Log::Run::Input[%d]# sensorGain = %.3f, ispGain = %.3f, adrcGain = %f, totalGain = %f, "
        "fDarkBoostGain = %f, shutter = %.3f, ev = %f",
        i, static_cast<double>(f.sensorGain), static_cast<double>(f.ispGain), static_cast<double>(f.adrcGain),
        static_cast<double>(f.totalGain), static_cast<double>(f.fDarkBoostGain),
        static_cast<double>(f.shutter), static_cast<double>(f.ev));
  }
}

}  // namespace vorta::api::Alg_Log
