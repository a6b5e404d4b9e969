// ZEL_Vorta_HDR_Process: the handle's frames and the host's shot records become the engine's inputs,
// the engine runs once, and the result goes back to the host.

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "api/api_log.h"
#include "api/effect_table.h"
#include "api/frame_fingerprint.h"
#include "api/frame_format.h"
#include "api/frame_intake.h"
#include "api/handle.h"
#include "api/param_log.h"
#include "api/raw_info_dump.h"
#include "api/record_conversion.h"
#include "api/validator.h"
#include "engine/engine.h"
#include "runtime/base/arith.h"
#include "runtime/platform/htp.h"

namespace vorta::api {
namespace {

constexpr const char* kEntry = "ZEL_Vorta_HDR_Process";
constexpr int32_t kMinFrames = 4;
// Applies in fast input mode; other modes need kMinFrames.
constexpr int32_t kMinFastFrames = 3;
/// Alg_Log always reports a run with this camera state.
constexpr int32_t kLoggedCameraState = 2;
constexpr float kEvOffsetSteps = 6.0f;  ///< i32EVoffset counts sixths of a stop
// Stands in when the host gives no colour matrix, so the frames still carry a valid one that
// changes nothing.
constexpr float kIdentityCcm[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

/// What one call owns; gone when it returns.
struct ShotWork {
  // Each frame's lsc points into the tables array below, so a ShotWork must stay where it was
  // created for as long as its frames are in use.
  _tag_RAWImage frames[ZEL_VORTA_HDR_MAX_FRAMES];
  _tag_ZEL_LenshadingTable tables[ZEL_VORTA_HDR_MAX_FRAMES];
  _tag_ZEL_LenshadingTable shotTable;
  GammaTable gamma;
  __tag_rect faceRects[kMaxFaces] = {};
  int32_t faceOrientations[kMaxFaces] = {};
  // Points at the two arrays above. A copy of this record shares them, so it is good only while
  // this ShotWork lives.
  faceInfo faces{0, faceRects, faceOrientations};
  ZEL_HDR_INPUTINFO output{};  ///< InputImages[0] is the image the engine writes
  VortaHdrAlgParam outer{};
  std::vector<_tag_RAWImage> burst;
};

// The arguments of one call, borrowed from the host. By the time it is filled, camera and result
// are known to be non-null; faceCurve may still be null.
struct ShotArgs {
  const ZEL_HDR_FACEINFO* faces;
  const VortaHdrCameraInfo* camera;
  ZEL_HDR_INPUTINFO* result;
  const VortaHdrEffectParam* effects;
  int32_t sceneMode;
  int32_t inputMode;
  int32_t dataZoomMode;
  const VortaHdrFaceCurveInfo* faceCurve;
  int32_t evOffset;
  int32_t rotation;
  // A negative value means that the host named no reference frame.
  int32_t refIndex;
  float faceLightRatio;
  float evFixAE;  ///< only logged
};

/// Everything the engine would read unchecked, before anything is written.
Status validateShot(const VortaHdrHandle& h, const ShotArgs& a) {
  const ZEL_HDR_INPUTINFO& info = *h.m_pAlgInputInfo;
  const int32_t n = info.i32ImgNum;
  InputCheck check(kEntry);
  check.frameCount(n).slotsFilled(h.filledSlots, n).slotsUnspent(h.usedSlots, n);
  // A refused count does not leave this function, so n can still be out of range here; the second
  // bound keeps the index inside the array. Each format is checked together with that of frame 0.
  for (int i = 0; i < n && i < ZEL_VORTA_HDR_MAX_FRAMES; ++i)
    check.frameFormat(info.InputImages[i].u32PixelArrayFormat, i, info.InputImages[0].u32PixelArrayFormat);
  const BRHDR_Param& p = h.m_brHDR_param;
  check.referenceIndex(a.refIndex, n)
      .gammaCurve(*a.camera)
      .colourMatrix(*a.camera)
      .faceCurve(a.faceCurve, p.tuning_param.tuning_mode)
      .multiFrameMode(p.force_mode)
      .sizeForMode(h.nWidth, h.nHeight, p.force_mode);
  // The main output image is checked for these two output modes; other modes skip the check.
  const bool p010 = p.output_mode == static_cast<int32_t>(OutputMode::kP010);
  if (p010 || p.output_mode == static_cast<int32_t>(OutputMode::kBayer))
    check.outputImage(a.result->InputImages[0], h.nWidth, h.nHeight, p010, HeightRule::kApply);
  // Two or more result images bring in the small gray one, and exactly three the full-size one.
  // takeGrayOutputs uses the same conditions, so the two must change together.
  if (a.result->i32ImgNum >= 2) check.grayImage(a.result->InputImages[1], "small linear gray", 1, 1);
  if (a.result->i32ImgNum == 3)
    check.grayImage(a.result->InputImages[2], "full-size linear gray", h.nWidth, h.nHeight);
  return check.status();
}

Status convertFrames(const VortaHdrHandle& h, const ShotArgs& a, ShotWork& w, int32_t n) {
  const ZEL_HDR_INPUTINFO& info = *h.m_pAlgInputInfo;
  const float* ccm = a.camera->pCCM ? a.camera->pCCM : kIdentityCcm;
  Status status = kOk;
  // Stops at the first frame that fails. The frames after it stay unconverted, which does no harm
  // because runShot returns on that status.
  for (int i = 0; i < n; ++i) {
    status = ZEL_HDR_RAWINFO_2_YUL_RAWImage(&info.InputImages[i], wholeEv(info.InputImagesEV[i]),
                                            info.i32InputFd[i], info.InputImages[i].u32PixelArrayFormat,
                                            &h.m_RawInfo[i], &w.frames[i], &w.tables[i]);
    w.frames[i].input_index = i;
    w.frames[i].angle = a.rotation;
    // Gives each frame its own lens table, kept apart from the shot-wide one that runShot fills.
    w.frames[i].lsc = &w.tables[i];
    // Copies all nine entries into each frame, so the frames do not depend on the host's matrix
    // afterwards.
    std::copy(ccm, ccm + 9, w.frames[i].ccm);
    if (status != kOk) break;
  }
  API_LOG("ZEL_HDR_RAWINFO_2_YUL_RAWImage::nRet = %ld", static_cast<long>(status));
  return status;
}

void convertGamma(const VortaHdrCameraInfo& camera, GammaTable& gamma) {
  gamma.gamma_table_len = camera.gamma_table_len;
  API_LOG("gammaTable.gamma_table_len = %d", gamma.gamma_table_len);
  // A curve needs both axes. When either is missing the whole table is reset, which also drops the
  // length copied just above.
  if (!camera.fGammaTable[0] || !camera.fGammaTable[1]) {
    gamma = GammaTable{};
    API_LOG("pCameraInfo->fGammaTable[0] == MNull || pCameraInfo->fGammaTable[1] == MNull");
  } else {
    // The length is not bounded here: it relies on validateShot having checked the curve before
    // this runs.
    for (int i = 0; i < gamma.gamma_table_len; ++i) {
      gamma.gamma_table_x[i] = saturate_trunc<uint16_t>(camera.fGammaTable[0][i]);
      gamma.gamma_table_y[i] = saturate_trunc<uint16_t>(camera.fGammaTable[1][i]);
    }
  }
  // Keeps the logging below in range for an empty table: with length 0 the index is 0 instead of
  // -1 and the last values are printed as 0. With length 5 it is entry 4.
  const int last = std::max(gamma.gamma_table_len - 1, 0);
  const uint16_t lastX = gamma.gamma_table_len > 0 ? gamma.gamma_table_x[last] : 0;
  const uint16_t lastY = gamma.gamma_table_len > 0 ? gamma.gamma_table_y[last] : 0;
  API_LOG("gammaTable.gamma_table_x[0, 1, %d] = [%hu, %hu, %hu]", gamma.gamma_table_len - 1,
          gamma.gamma_table_x[0], gamma.gamma_table_x[1], lastX);
  API_LOG("gammaTable.gamma_table_y[0, 1, %d] = [%hu, %hu, %hu]", gamma.gamma_table_len - 1,
          gamma.gamma_table_y[0], gamma.gamma_table_y[1], lastY);
}

// The loop reads w.faceRects directly, which is the array that w.faces was set up to point at.
void takeFaces(const ZEL_HDR_FACEINFO* src, ShotWork& w) {
  ConvertFaceInfo(src, &w.faces);
  API_LOG("ZEL_Vorta_HDR_Process::faceInfo.lFaceNum = %d, pFaceRects = %p", w.faces.lFaceNum,
          static_cast<void*>(w.faces.pFaceRects));
  for (int i = 0; i < w.faces.lFaceNum; ++i) {
    const __tag_rect& r = w.faceRects[i];
    API_LOG("ZEL_Vorta_HDR_Process::algFaceInfo.pFaceRects[%d] = (%d,%d,%d,%d), i32FaceOrientation = %d", i,
            r.left, r.top, r.right, r.bottom, w.faceOrientations[i]);
  }
}

/// The face curve counts only while the tuning mode is on.
void takeFaceCurve(const VortaHdrFaceCurveInfo* curve, Tuning_Param& t) {
  if (t.tuning_mode >= 1) {
    // With tuning on, a missing curve switches the face curve off for this shot, so one left in
    // the handle by an earlier shot does not apply.
    if (!curve) {
      t.enable_face_curve = 0;
    } else {
      t.enable_face_curve = curve->enable_face_curve != 0;
      t.face_curve_len = curve->face_curve_len;
      // Copies the whole array whatever face_curve_len says, so source and destination must keep
      // the same size.
      std::memcpy(t.face_curve_x, curve->face_curve_x, sizeof t.face_curve_x);
      std::memcpy(t.face_curve_y, curve->face_curve_y, sizeof t.face_curve_y);
      t.face_highlight_thres = 0;
      API_LOG("ZEL_Vorta_HDR_Process::enable_face_curve = %d, face_curve_len = %d, face_highlight_thres = %d",
              t.enable_face_curve, t.face_curve_len, t.face_highlight_thres);
      API_LOG("ZEL_Vorta_HDR_Process::face_curve_x = [%d, %d, %d, %d, %d]", t.face_curve_x[0],
              t.face_curve_x[1], t.face_curve_x[2], t.face_curve_x[3], t.face_curve_x[4]);
      API_LOG("ZEL_Vorta_HDR_Process::face_curve_y = [%d, %d, %d, %d, %d]", t.face_curve_y[0],
              t.face_curve_y[1], t.face_curve_y[2], t.face_curve_y[3], t.face_curve_y[4]);
    }
  }
  API_LOG("tuning_mode = %d, enable_face_curve = %d, enable_face_ev= %d, ev_face_fixAE = %f", t.tuning_mode,
          t.enable_face_curve, t.enable_face_ev, static_cast<double>(t.ev_face_fixAE));
}

void takeEffects(const VortaHdrHandle& h, const ShotArgs& a, ShotWork& w, int32_t n, BRHDR_Param& p) {
  // Without a reference frame the last one supplies the gains: refIndex -1 with 6 frames uses
  // frame 5.
  const int32_t isoFrame = a.refIndex >= 0 ? a.refIndex : n - 1;
  const _tag_RAWImage& f = w.frames[isoFrame];
  // The product of the three gains on a base of 100: sensor gain 4, ISP gain 1.5 and ADRC gain 1
  // give ISO 600.
  const float iso = f.ispGain * f.sensorGain * f.adrcGain * 100.0f;
  API_LOG("ZEL_Vorta_HDR_Process::SetSNEffectParam::i32Index = %d, fISOValue = %f", isoFrame,
          static_cast<double>(iso));
  // Needs the converted frames for the ISO value and the face count from takeFaces, so runShot has
  // to call both before this.
  SetSNEffectParam(h.nCameraMode, &w.outer, h.nCameraState, w.faces.lFaceNum, a.effects, iso);
  p.use_outer_param = w.outer.use_outer_param;
  p.outer_values = w.outer.values;
}

/// The image the engine writes: the host's own planes, or in hard-copy mode a copy of both planes.
Status prepareOutput(const VortaHdrHandle& h, const ZEL_HDR_INPUTINFO& result, ShotWork& w) {
  const KoviOFFSCREEN& host = result.InputImages[0];
  KoviOFFSCREEN& out = w.output.InputImages[0];
  // The output mode decides which planes are taken: P010 has YUV planes, and other modes are
  // treated as raw.
  const CopyPlanes planes = h.m_brHDR_param.output_mode == static_cast<int32_t>(OutputMode::kP010)
                                ? CopyPlanes::kYuv
                                : CopyPlanes::kRaw;
  RETURN_IF_ERROR(takeHostImage(host, out, h.m_bIsHardCopy, planes,
                                "ZEL_Vorta_HDR_Process::AllocOffScreenBySrc::error!"));
  // The descriptor belongs to the host's buffer, so it is passed on only when the engine writes
  // into that buffer and not into the copy.
  if (!h.m_bIsHardCopy) w.output.i32InputFd[0] = result.i32InputFd[0];
  return kOk;
}

void takeGrayOutputs(ZEL_HDR_INPUTINFO* result, BRHDR_Param& p) {
  // The parameter block lives in the handle from shot to shot, so both pointers are cleared first;
  // otherwise a shot without gray images would keep those of an earlier one.
  p.pSmallLinearGray = p.pFullLinearGray = nullptr;
  if (result->i32ImgNum < 2) return;
  // An entry without a plane counts as not requested. The pointer leads into the host's result
  // record, so that record must stay valid during the run.
  if (result->InputImages[1].ppu8Plane[0]) p.pSmallLinearGray = &result->InputImages[1];
  API_LOG("pResultInfo->i32ImgNum >= 2, pSmallLinearGray = %p", static_cast<void*>(p.pSmallLinearGray));
  if (result->i32ImgNum != 3) return;
  if (result->InputImages[2].ppu8Plane[0]) p.pFullLinearGray = &result->InputImages[2];
  API_LOG("pResultInfo->i32ImgNum == 3, pFullLinearGray = %p", static_cast<void*>(p.pFullLinearGray));
}

void takeEvOffset(int32_t evOffset, Tuning_Param& t) {
  // The cast to float keeps fractions of a stop: 6 becomes 1.0 and -3 becomes -0.5. An offset of 0
  // leaves the tuning fields as they stand.
  if (evOffset != 0) {
    t.tuning_mode = 1;
    t.ev_fixAE = static_cast<float>(evOffset) / kEvOffsetSteps;
    t.enable_ev = 1;
  }
  API_LOG("i32EVoffset = %d, hMyHandle->m_brHDR_param.tuning_param.ev_fixAE = %f", evOffset,
          static_cast<double>(t.ev_fixAE));
  API_LOG("hMyHandle->m_brHDR_param.tuning_param.tuning_mode = %d, enable_ev = %d", t.tuning_mode,
          t.enable_ev);
}

/// Ends the shot: the working copy goes back to the host, and the frames are the host's to add again.
void releaseShot(VortaHdrHandle& h, ZEL_HDR_INPUTINFO* result, ShotWork* w) {
  // The work record is null when its allocation failed, and then there is no copy to hand back.
  if (h.m_bIsHardCopy && w) {
    KoviOFFSCREEN& copy = w->output.InputImages[0];
    // The plane is null when the shot ended before prepareOutput had made the copy. Otherwise the
    // copy goes back whatever status the run gave.
    if (copy.ppu8Plane[0]) copyOffScreenPlanes(copy, result->InputImages[0]);
    ReleaseOffScreen(&copy);
  }
  releaseShotFrames(&h);
}

// Fills the handle's parameter block from the shot, runs the engine once and reports the valid
// rectangle. The block outlives the call, so fields that must not carry over are set again here.
// It does not release the shot on an early return; Process does that on the way out.
Status runShot(VortaHdrHandle& h, const ShotArgs& a, BRHDR_ProgressCallback progress, VortaHdrUserData* user,
               __tag_rect* outRect, ShotWork& w) {
  const int32_t n = h.m_pAlgInputInfo->i32ImgNum;
  BRHDR_Param& p = h.m_brHDR_param;
  w.output.i32CameraState = h.m_pAlgInputInfo->i32CameraState;
  RETURN_IF_ERROR(convertFrames(h, a, w, n));
  // The shot-wide table is built from the raw info of frame 0 alone.
  if (h.m_bIsPureRAW) fillLensShading(h.m_RawInfo[0], &w.shotTable, kEntry, false);
  convertGamma(*a.camera, w.gamma);
  p.gammaTable = w.gamma;
  takeFaces(a.faces, w);
  API_LOG("ZEL_Vorta_HDR_Process::fEVFixAE = %f", static_cast<double>(a.evFixAE));
  takeFaceCurve(a.faceCurve, p.tuning_param);
  takeEffects(h, a, w, n, p);
  // Copies the pointers and not the rectangles, so p.faces is valid only during this call.
  p.faces = w.faces;
  p.lscTable = w.shotTable;
  // Cleared so that a rectangle found here after the run comes from this run and not from an
  // earlier shot.
  p.out_rect = {0, 0, 0, 0};
  p.input_mode = a.inputMode;
  API_LOG("ZEL_Vorta_HDR_Process::inputMode = %d, hMyHandle->m_brHDR_param.input_mode = %d", a.inputMode,
          p.input_mode);
  p.scene_mode = a.sceneMode;
  p.fFaceLightRatio = a.faceLightRatio;
  p.dataZoomMode = a.dataZoomMode;
  API_LOG("ZEL_Vorta_HDR_Process::dataZoomMode = %d", p.dataZoomMode);
  API_LOG(
      "ZEL_Vorta_HDR_Process::hMyHandle->m_brHDR_param::lsc_table.enable_lsc = %ld, lsc_w = %d, lsc_h = %d, "
      "flscTable[0][220] = %f",
      static_cast<long>(p.lscTable.enable_lsc), p.lscTable.lsc_w, p.lscTable.lsc_h,
      static_cast<double>(p.lscTable.flscTable[0][220]));
  API_LOG("ZEL_Vorta_HDR_Process::hMyHandle->m_brHDR_param::fFaceLightRatio = %f",
          static_cast<double>(p.fFaceLightRatio));

  // The last step that can refuse the shot. It stands before the clock is raised, so an early
  // return leaves the DSP clock alone.
  RETURN_IF_ERROR(prepareOutput(h, *a.result, w));
  takeGrayOutputs(a.result, p);
  Alg_Log::Run(&h, w.frames, &w.output, &w.shotTable, &w.faces, n, a.sceneMode, a.inputMode,
               kLoggedCameraState, ParamLogMode::kRun);
  // Copies the frame records, not the pixels: data and lsc still point at the buffers and tables
  // of this shot.
  w.burst.assign(w.frames, w.frames + n);
  if (user) {
    API_LOG("pHDRPUserData->lreserved1 = %p", user->lreserved1);
    API_LOG("szGroupFileName = %p", static_cast<void*>(user->szGroupFileName));
  }
  takeEvOffset(a.evOffset, p.tuning_param);

  // Raised just for the engine call and set back right after it, whatever status the engine
  // returns.
  Zel_HTP_Setting_DspClock(h.m_nNPUPowerLevel, 100, 0);
  API_LOG("ZEL_Vorta_HDR_Process::before::Zel_HTP_Setting_DspClock(%d, 100, 0)", h.m_nNPUPowerLevel);
  // Goes in as the host's choice and is read again after the run, when its value is handed to the
  // user record.
  p.ref_idx = a.refIndex;
  p.output_fd = w.output.i32InputFd[0];
  API_LOG("BrisenHDR_RGB_Run::before::i32RefIndex = %d, hMyHandle->m_brHDR_param.ref_idx = %d", a.refIndex,
          p.ref_idx);
  Status status;
  {
    CallTimer timer(__FILE__, "BrisenHDR_RGB_Run");
    status =
        BrisenHDR_RGB_Run(h.hSNMemMgr, h.hAlgHandle, &w.burst, &p, &w.output.InputImages[0], progress, user);
  }
  API_LOG("BrisenHDR_RGB_Run, nRet = %ld", static_cast<long>(status));
  API_LOG("BrisenHDR_RGB_Run::after::i32RefIndex = %d", p.ref_idx);
  API_LOG("BrisenHDR_RGB_Run::AlgProcessMode = %d, RGBAIModel = %d", p.AlgProcessMode, p.RGBAIModel);
  if (user) {
    user->i32RefIndex = p.ref_idx;
    // Both pointer fields are reused to hand out the addresses of two integers inside the handle,
    // so szGroupFileName is not text after a run. The addresses hold until Uninit frees the
    // handle, and their contents change with a later shot.
    user->lreserved1 = &p.AlgProcessMode;
    user->szGroupFileName = reinterpret_cast<char*>(&p.RGBAIModel);
    API_LOG("i32RefIndex = %d", user->i32RefIndex);
  }
  Zel_HTP_Setting_DspClock(6, 10000, 1);
  API_LOG("ZEL_Vorta_HDR_Process::after::Zel_HTP_Setting_DspClock(6, 10000, 1)");

  const KoviOFFSCREEN& host = a.result->InputImages[0];
  const __tag_rect& r = p.out_rect;
  // A failed run or a rectangle of four zeros falls back to the whole host image: a 4000 by 3000
  // output gives {0, 0, 4000, 3000}.
  const bool reported = status == kOk && (r.left || r.top || r.right || r.bottom);
  *outRect = reported ? r : __tag_rect{0, 0, host.i32Width, host.i32Height};
  API_LOG("ZEL_Vorta_HDR_Process::pOutImgRect::(%d, %d, %d, %d)", outRect->left, outRect->top, outRect->right,
          outRect->bottom);
  return status;
}

}  // namespace
}  // namespace vorta::api

using namespace vorta;
using namespace vorta::api;

// Refuses bad input before it changes the handle, then runs the shot on a temporary work record
// and releases the frames at the end, whether the engine succeeded or not.
extern "C" ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_Process(
    void* hHandle, const ZEL_HDR_FACEINFO* pFaceInfo, const VortaHdrCameraInfo* pCameraInfo,
    ZEL_HDR_INPUTINFO* pResultInfo, const VortaHdrEffectParam* pParam, int32_t sceneMode,
    int32_t i32CameraState, int32_t inputMode, int32_t dataZoomMode, __tag_rect* pOutImgRect,
    BRHDR_ProgressCallback pfnProgress, VortaHdrUserData* pHDRPUserData,
    const VortaHdrFaceCurveInfo* pFaceCurveInfo, void* pReserved, int32_t i32EVoffset, int32_t i32Rotation,
    int32_t i32RefIndex, float fFaceLightRatio, float fEVFixAE) {
  (void)pReserved;
  PerformanceScope scope(kEntry);
  // Bypass reads no handle and writes no pixels. It reports the full output rectangle and returns
  // its own code instead of kOk, so the host can tell that the image was not produced.
  if (byPass()) {
    if (!pResultInfo || !pOutImgRect) {
      apiLine("ZEL_Vorta_HDR_Process::ByPass needs pResultInfo and pOutImgRect");
      return kInvalidArgument;
    }
    const KoviOFFSCREEN& out = pResultInfo->InputImages[0];
    *pOutImgRect = {0, 0, out.i32Width, out.i32Height};
    API_LOG("ByPass::pOutImgRect::(%d, %d, %d, %d)", pOutImgRect->left, pOutImgRect->top, pOutImgRect->right,
            pOutImgRect->bottom);
    return ZEL_VORTA_HDR_BYPASS;
  }
  // The other pointers are not demanded here; a missing face curve, for instance, is dealt with in
  // takeFaceCurve.
  if (!hHandle || !pCameraInfo || !pResultInfo || !pOutImgRect) {
    apiLine("hHandle == MNull || pCameraInfo == MNull || pResultInfo == MNull || pOutImgRect == MNull");
    return kInvalidArgument;
  }
  API_LOG("pFaceCurveInfo = %p", static_cast<const void*>(pFaceCurveInfo));
  RETURN_IF_ERROR(InputCheck(kEntry).handle(hHandle, false).status());
  auto* h = static_cast<VortaHdrHandle*>(hHandle);
  // The engine is gone after PostProcess or a failed PreProcess, and the shot cannot run without
  // it.
  if (!h->hAlgHandle) return kBadState;
  if (!h->m_pAlgInputInfo) {
    apiLine("hMyHandle->m_pAlgInputInfo == MNull");
    return kInvalidArgument;
  }
  // Three frames pass in fast mode and are refused in the others, which need four.
  const int32_t minFrames = inputMode == static_cast<int32_t>(InputMode::kFast) ? kMinFastFrames : kMinFrames;
  if (h->m_pAlgInputInfo->i32ImgNum < minFrames) {
    API_LOG("inputMode = %d, hMyHandle->m_pAlgInputInfo->i32ImgNum < %d", inputMode, minFrames);
    return ZEL_VORTA_HDR_ERR_TOO_FEW_FRAMES;
  }
  if (i32CameraState < ZEL_VORTA_HDR_CAMERA_STATE_TRIPOD ||
      i32CameraState > ZEL_VORTA_HDR_CAMERA_STATE_AUTOMODE) {
    apiLine("i32CameraState = %d", i32CameraState);
    apiLine(
        "i32CameraState < ZEL_VORTA_HDR_CAMERA_STATE_TRIPOD || i32CameraState > "
        "ZEL_VORTA_HDR_CAMERA_STATE_AUTOMODE");
    return kInvalidArgument;
  }
  const ShotArgs args{pFaceInfo,   pCameraInfo,     pResultInfo,    pParam,      sceneMode,
                      inputMode,   dataZoomMode,    pFaceCurveInfo, i32EVoffset, i32Rotation,
                      i32RefIndex, fFaceLightRatio, fEVFixAE};
  // Refusals up to this point leave the frames in the handle, so the host can correct its
  // arguments and call again. Both returns below go through releaseShot first.
  RETURN_IF_ERROR(validateShot(*h, args));
  // Stored before the run because the effect look-up and the parameter log read the state from the
  // handle.
  h->nCameraState = i32CameraState;
  h->m_brHDR_param.camerastate = i32CameraState;
  API_LOG("hMyHandle->m_brHDR_param.camerastate = %d", h->m_brHDR_param.camerastate);

  // The dump is a debugging aid: its only refusal (no handle or input-info record) cannot happen past the
  // checks above, and a dump that is not written never stops the shot.
  static_cast<void>(SaveRawInfo(h, pFaceInfo, sceneMode));
  // Kept on the heap because it holds a frame record and a lens table for the maximum number of
  // frames, which is a lot for a caller's stack.
  std::unique_ptr<ShotWork> work(new (std::nothrow) ShotWork);
  if (!work) {
    releaseShot(*h, pResultInfo, nullptr);
    return kNoMemory;
  }
  // Without hard copy the engine works on the host's planes: a frame that the run wrote into is used up.
  const int32_t n = h->m_pAlgInputInfo->i32ImgNum;
  SlotFingerprints before;
  if (!h->m_bIsHardCopy) before = takeFingerprints(h->m_pAlgInputInfo->InputImages, n);
  const Status status = runShot(*h, args, pfnProgress, pHDRPUserData, pOutImgRect, *work);
  if (!h->m_bIsHardCopy) {
    // Slots are added to those already marked: 0x1 joined with 0x4 gives 0x5, and validateShot
    // tests the mask on the next shot. This has to come before releaseShot, which lets go of the
    // images compared here.
    h->usedSlots |= changedSlots(before, h->m_pAlgInputInfo->InputImages);
    API_LOG("ZEL_Vorta_HDR_Process::used slots = 0x%x", h->usedSlots);
  }
  releaseShot(*h, pResultInfo, work.get());
  return status;
}
