// The reference-frame query: which frame of a burst the engine would take as its reference. It needs
// no handle: the host passes the whole burst at once.

#include <memory>
#include <new>
#include <vector>

#include "api/api_log.h"
#include "api/frame_format.h"
#include "api/handle.h"
#include "api/param_log.h"
#include "api/record_conversion.h"
#include "api/validator.h"
#include "engine/engine.h"

namespace vorta::api {
namespace {

constexpr const char* kEntry = "ZEL_Vorta_HDR_GetBaseFrameIndexV3";

struct QueryWork {
  _tag_RAWImage frames[ZEL_VORTA_HDR_MAX_FRAMES];
  _tag_ZEL_LenshadingTable tables[ZEL_VORTA_HDR_MAX_FRAMES];
  __tag_rect faceRects[kMaxFaces] = {};
  int32_t faceOrientations[kMaxFaces] = {};
  faceInfo faces{0, faceRects, faceOrientations};
  ZEL_HDR_INPUTINFO emptyInfo{};
  _tag_ZEL_LenshadingTable emptyTable;
};

Status validateBurst(const ZEL_HDR_INPUTINFO& info, const ZEL_HDR_RAWINFO* raw) {
  const int32_t n = info.i32ImgNum;
  InputCheck check(kEntry);
  check.frameCount(n);
  const KoviOFFSCREEN& first = info.InputImages[0];
  for (int i = 0; i < n && check.status() == kOk; ++i) {
    const KoviOFFSCREEN& image = info.InputImages[i];
    check.rawImage(image, i)
        .frameSize(image, i, first.i32Width, frameRows(first.i32Width, first.i32Height))
        .frameFormat(image.u32PixelArrayFormat, i, first.u32PixelArrayFormat)
        .rawInfo(raw[i], i, Exposure::kRequired)
        .evLabel(info.InputImagesEV[i], i)
        .blackLevels(raw[i], image.u32PixelArrayFormat, i)
        .lensShading(raw[i], image.u32PixelArrayFormat, i);
  }
  return check.status();
}

}  // namespace
}  // namespace vorta::api

using namespace vorta;
using namespace vorta::api;

extern "C" {

ZEL_VORTA_HDR_API int64_t
ZEL_Vorta_HDR_GetBaseFrameIndexV3(const ZEL_HDR_INPUTINFO* pInputInfo, const ZEL_HDR_RAWINFO* pRawInfoList,
                                  const ZEL_HDR_FACEINFO* pFaceInfo, int32_t sceneMode, int32_t inputMode,
                                  int32_t* i32RefIndex, int32_t cameraFocus, int32_t i32CameraMode,
                                  int32_t i32CameraState, int32_t* nDeleteNumber, int32_t* deleteInputList) {
  PerformanceScope scope(kEntry);
  if (!pInputInfo || !pRawInfoList) {
    apiLine("ZEL_Vorta_HDR_GetBaseFrameIndexV3::pInputInfo == MNull || pRawInfoList == MNull");
    return kInvalidArgument;
  }
  if (!pFaceInfo || !i32RefIndex) {
    apiLine("ZEL_Vorta_HDR_GetBaseFrameIndexV3::pFaceInfo == MNull || i32RefIndex == MNull");
    return kInvalidArgument;
  }
  API_LOG("ZEL_Vorta_HDR_GetBaseFrameIndexV3::sceneMode = %d, inputMode = %d", sceneMode, inputMode);
  API_LOG("ZEL_Vorta_HDR_GetBaseFrameIndexV3::cameraFocus = %d, i32CameraState = %d, i32CameraMode = %d",
          cameraFocus, i32CameraState, i32CameraMode);
  API_LOG("ZEL_Vorta_HDR_GetBaseFrameIndexV3::i32RefIndex = %p, nDeleteNumber = %p, deleteInputList = %p",
          static_cast<void*>(i32RefIndex), static_cast<void*>(nDeleteNumber),
          static_cast<void*>(deleteInputList));
  const int32_t n = pInputInfo->i32ImgNum;
  if (n < 1) {
    API_LOG("ZEL_Vorta_HDR_GetBaseFrameIndexV3::ZEL_HDR_RAWINFO_2_YUL_RAWImage::nRet = %ld",
            static_cast<long>(ZEL_VORTA_HDR_ERR_NOTHING_TO_DO));
    return ZEL_VORTA_HDR_ERR_NOTHING_TO_DO;
  }
  RETURN_IF_ERROR(validateBurst(*pInputInfo, pRawInfoList));

  std::unique_ptr<QueryWork> w(new (std::nothrow) QueryWork);
  if (!w) return kNoMemory;
  Status status = kOk;
  for (int i = 0; i < n && status == kOk; ++i) {
    const KoviOFFSCREEN& image = pInputInfo->InputImages[i];
    status = ZEL_HDR_RAWINFO_2_YUL_RAWImage(&image, wholeEv(pInputInfo->InputImagesEV[i]),
                                            pInputInfo->i32InputFd[i], image.u32PixelArrayFormat,
                                            &pRawInfoList[i], &w->frames[i], &w->tables[i]);
    w->frames[i].lsc = &w->tables[i];
    w->frames[i].input_index = i;
    w->frames[i].i32Height = frameRows(image.i32Width, image.i32Height);
  }
  API_LOG("ZEL_Vorta_HDR_GetBaseFrameIndexV3::ZEL_HDR_RAWINFO_2_YUL_RAWImage::nRet = %ld",
          static_cast<long>(status));
  RETURN_IF_ERROR(status);
  ConvertFaceInfo(pFaceInfo, &w->faces);
  Alg_Log::Run(nullptr, w->frames, &w->emptyInfo, &w->emptyTable, &w->faces, n, sceneMode, inputMode,
               i32CameraState, ParamLogMode::kQuery);

  const std::vector<_tag_RAWImage> burst(w->frames, w->frames + n);
  const SelectRefArgs args{&w->faces, cameraFocus, inputMode};
  {
    CallTimer timer(__FILE__, "ZEL_Vorta_HDR_GetBaseFrameIndexV3::Keshdr_RefIndex");
    *i32RefIndex = selectrefindex(&burst, &args);
  }
  API_LOG("ZEL_Vorta_HDR_GetBaseFrameIndexV3::Keshdr_RefIndex, i32RefIndex = %d, ", *i32RefIndex);
  if (nDeleteNumber) {
    *nDeleteNumber = 0;
    API_LOG("ZEL_Vorta_HDR_GetBaseFrameIndexV3::*nDeleteNumber = %d", *nDeleteNumber);
  }
  return kOk;
}

ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_GetBaseFrameIndex(const ZEL_HDR_INPUTINFO* pInputInfo,
                                                          const ZEL_HDR_RAWINFO* pRawInfoList,
                                                          const ZEL_HDR_FACEINFO* pFaceInfo,
                                                          int32_t sceneMode, int32_t inputMode,
                                                          int32_t* i32RefIndex, int32_t cameraFocus,
                                                          int32_t i32CameraMode, int32_t i32CameraState,
                                                          int32_t* nDeleteNumber, int32_t* deleteInputList) {
  PerformanceScope scope("ZEL_Vorta_HDR_GetBaseFrameIndex");
  if (byPass()) {
    if (i32RefIndex) *i32RefIndex = -1;
    return kOk;
  }
  return ZEL_Vorta_HDR_GetBaseFrameIndexV3(pInputInfo, pRawInfoList, pFaceInfo, sceneMode, inputMode,
                                           i32RefIndex, cameraFocus, i32CameraMode, i32CameraState,
                                           nDeleteNumber, deleteInputList);
}

}  // extern "C"
