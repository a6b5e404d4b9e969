/*
 * Takes the host's frames into the handle one at a time. ZEL_Vorta_HDR_AddOneInputInfo checks a
 * frame, stores its image by reference or as a heap copy depending on m_bIsHardCopy, then copies
 * its raw info, and sets the slot's bit in filledSlots as the last step. That bit is therefore the
 * sign of a complete slot. Frame 0 should be added first, because a frame without a usable total
 * gain borrows the gains in slot 0. releaseShotFrames ends the cycle by freeing the copies.
 */
#include "api/frame_intake.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "api/api_log.h"
#include "api/frame_format.h"
#include "api/validator.h"
#include "runtime/platform/memory_manager.h"

namespace vorta::api {
namespace {

constexpr const char* kAddEntry = "ZEL_Vorta_HDR_AddOneInputInfo";
/// A total gain below this is taken as unset.
constexpr float kUnsetTotalGain = 0.001f;

/// Rows of plane p of a copy with `rows` luma rows.
int32_t planeRows(int plane, int32_t rows) { return plane == 0 ? rows : rows / 2; }

// The product is formed in 64 bits, so a large pitch cannot overflow before the size is checked.
// With a pitch of 5120 and 3064 rows, plane 0 takes 15687680 bytes and plane 1, with 1532 rows,
// 7843840.
int64_t planeBytes(const KoviOFFSCREEN& image, int plane) {
  return int64_t{image.pi32Pitch[plane]} * planeRows(plane, image.i32Height);
}

}  // namespace

// dst is overwritten without freeing what it held, so a copy already there must be released first.
// src and dst must be different objects, as dst is cleared before src is read.
Status AllocOffScreenBySrc(const KoviOFFSCREEN* src, KoviOFFSCREEN* dst, CopyPlanes planes) {
  PerformanceScope scope("AllocOffScreenBySrc");
  if (!src || !dst) return kInvalidArgument;
  *dst = KoviOFFSCREEN{};
  dst->u32PixelArrayFormat = src->u32PixelArrayFormat;
  dst->i32Width = src->i32Width;
  dst->i32Height = frameRows(src->i32Width, src->i32Height);
  // The enum's value is the number of planes to allocate: 1 for kRaw, 2 for kYuv. The height is
  // set above because planeBytes reads it from dst.
  for (int p = 0; p < static_cast<int>(planes); ++p) {
    dst->pi32Pitch[p] = src->pi32Pitch[p];
    const int64_t bytes = planeBytes(*dst, p);
    // MMemAlloc takes a 32-bit size. A larger plane, or a negative size from a negative pitch or
    // height, is refused here rather than cut short by the cast.
    if (bytes < 0 || bytes > std::numeric_limits<int32_t>::max()) {
      ReleaseOffScreen(dst);
      return kNoMemory;
    }
    dst->ppu8Plane[p] = static_cast<uint8_t*>(MMemAlloc(nullptr, static_cast<int32_t>(bytes)));
    API_LOG("AllocOffScreenBySrc::MMemAlloc");
    // A null plane counts as a failure only when bytes were asked for; a plane with pitch 0
    // passes.
    if (!dst->ppu8Plane[p] && bytes > 0) {
      API_LOG("AllocOffScreenBySrc error!");
      ReleaseOffScreen(dst);
      return kNoMemory;
    }
  }
  return kOk;
}

// Planes missing on either side are skipped, so a RAW copy moves plane 0 alone. Whole pitches are
// copied, padding included. When a 3064-row copy goes back to a 3072-row image, the last 8 rows of
// plane 0 there stay as they were.
void copyOffScreenPlanes(const KoviOFFSCREEN& from, KoviOFFSCREEN& to) {
  for (int p = 0; p < 4; ++p) {
    if (!from.ppu8Plane[p] || !to.ppu8Plane[p]) continue;
    // A copy has the pitches of its source and the rows of the height rule, never more.
    const int64_t bytes = std::min(planeBytes(from, p), planeBytes(to, p));
    MMemCpy(to.ppu8Plane[p], from.ppu8Plane[p], static_cast<int32_t>(bytes));
  }
}

Status takeHostImage(const KoviOFFSCREEN& host, KoviOFFSCREEN& to, bool hardCopy, CopyPlanes planes,
                     const char* failure) {
  if (!hardCopy) {
    // This copies the plane pointers, not the pixels: writes through `to` land in the host's
    // memory, and these planes must not be passed to ReleaseOffScreen.
    to = host;
    to.i32Height = frameRows(host.i32Width, host.i32Height);
    return kOk;
  }
  const Status status = AllocOffScreenBySrc(&host, &to, planes);
  if (status != kOk) {
    API_LOG("%s", failure);
    return status;
  }
  copyOffScreenPlanes(host, to);
  return kOk;
}

void ReleaseOffScreen(KoviOFFSCREEN* image) {
  PerformanceScope scope("ReleaseOffScreen");
  // Looping by reference lets the pointer in the image itself be cleared, so a later release or a
  // test of plane 0 does not meet a freed address.
  for (uint8_t*& plane : image->ppu8Plane) {
    MMemFree(nullptr, plane);
    plane = nullptr;
  }
}

void releaseShotFrames(VortaHdrHandle* handle) {
  // Without hard copy the slots keep the host's planes from shot to shot: they stay filled.
  if (!handle->m_bIsHardCopy) return;
  if (handle->m_pAlgInputInfo) {
    // The loop goes by plane 0 and not by filledSlots, so it also frees a copy whose add was
    // refused after the image had been stored.
    for (KoviOFFSCREEN& image : handle->m_pAlgInputInfo->InputImages) {
      if (image.ppu8Plane[0]) ReleaseOffScreen(&image);
    }
  }
  handle->filledSlots = 0;
}

Status CopyRawInfo(ZEL_HDR_RAWINFO* slots, const ZEL_HDR_RAWINFO* src, int32_t index, int32_t count,
                   uint32_t format, int64_t isPureRAW) {
  if (!slots || !src || index < 0 || index >= count) return kInvalidArgument;
  ZEL_HDR_RAWINFO& d = slots[index];
  d.u32Opaque0 = src->u32Opaque0;
  std::memcpy(d.u32Opaque1, src->u32Opaque1, sizeof d.u32Opaque1);
  for (int k = 0; k < 4; ++k) {
    // The test is made for each channel: in pure-RAW 10-bit input a level of 0 becomes 64, while
    // 60 stays 60. For 16 bit the default is itself 0.
    d.blackLevel[k] = src->blackLevel[k] == 0 && isPureRAW ? defaultBlackLevel(format) : src->blackLevel[k];
    d.fChannelGains[k] = src->fChannelGains[k];
  }
  d.shutter = src->shutter;
  d.sensorGain = src->sensorGain;
  d.ispGain = src->ispGain;
  d.fTotalGain = src->sensorGain * src->ispGain;  // the host's total gain is not used
  d.luxIndex = src->luxIndex;
  d.expIndex = src->expIndex;
  d.adrc_gain = src->adrc_gain;
  d.fDarkBoostGain = src->fDarkBoostGain;
  d.ColorTemperature = src->ColorTemperature;
  d.bEnableLSC = src->bEnableLSC;
  std::memcpy(d.nLscChannelLength, src->nLscChannelLength, sizeof d.nLscChannelLength);
  std::memcpy(d.fLensShadingTable, src->fLensShadingTable, sizeof d.fLensShadingTable);
  API_LOG("CopyRawInfo::before::pDstRawInfo[%d].fTotalGain = %f", index, static_cast<double>(d.fTotalGain));
  // With gains of 0 and 1 the product is 0, so slot 0's gains are used instead, for example 2.0 x
  // 1.5 = 3.0. For index 0 this gives the same product again.
  if (d.fTotalGain < kUnsetTotalGain) {
    d.fTotalGain = slots[0].sensorGain * slots[0].ispGain;
    API_LOG("CopyRawInfo::pDstRawInfo[%d].fTotalGain = %f", index, static_cast<double>(d.fTotalGain));
  }
  return kOk;
}

}  // namespace vorta::api

using vorta::api::VortaHdrHandle;

extern "C" ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_AddOneInputInfo(void* hHandle,
                                                                   const ZEL_HDR_RAWINFO* pRawInfo,
                                                                   const ZEL_HDR_INPUTINFO* pInputInfo) {
  using namespace vorta;
  using namespace vorta::api;
  PerformanceScope scope(kAddEntry);
  if (byPass()) return kOk;
  if (!hHandle || !pRawInfo || !pInputInfo) {
    apiLine("ZEL_Vorta_HDR_AddOneInputInfo::hHandle == MNull || pRawInfo == MNull || pInputInfo == MNull");
    return kInvalidArgument;
  }
  RETURN_IF_ERROR(InputCheck(kAddEntry).handle(hHandle, false).status());
  auto* h = static_cast<VortaHdrHandle*>(hHandle);
  if (!h->hAlgHandle || !h->m_pAlgInputInfo) return kBadState;

  const int32_t idx = pInputInfo->nCurIndex;
  const int32_t n = pInputInfo->i32ImgNum;
  // The index must fit both the burst and the slot array. The second bound also keeps the shifts
  // by idx below within 32 bits.
  if (idx < 0 || idx >= n || idx >= ZEL_VORTA_HDR_MAX_FRAMES) {
    apiLine("nCurIndex = %d is error!", idx);
    return kInvalidArgument;
  }
  const int32_t state = pInputInfo->i32CameraState;
  // The host passes its frame in entry 0 whatever nCurIndex is; the index picks the slot in the
  // handle.
  const KoviOFFSCREEN& image = pInputInfo->InputImages[0];
  // These checks come before any write to the handle, so a frame refused here leaves the slot's
  // earlier content and bits intact.
  RETURN_IF_ERROR(InputCheck(kAddEntry)
                      .frameCount(n)
                      .rawImage(image, idx)
                      .frameSize(image, idx, h->nWidth, h->nHeight)
                      .rawInfo(*pRawInfo, idx, Exposure::kRequired)
                      .evLabel(pInputInfo->InputImagesEV[0], idx)
                      .blackLevels(*pRawInfo, image.u32PixelArrayFormat, idx)
                      .lensShading(*pRawInfo, image.u32PixelArrayFormat, idx)
                      .status());

  API_LOG("ZEL_Vorta_HDR_AddOneInputInfo::nCurIndex = %d, ImgNum = %d", idx, n);
  ZEL_HDR_INPUTINFO& info = *h->m_pAlgInputInfo;
  info.i32CameraState = state;
  info.nCurIndex = idx;
  info.i32ImgNum = n;
  KoviOFFSCREEN& slot = info.InputImages[idx];
  // Both bits are cleared before the slot changes, so a failure further down leaves it marked as
  // empty instead of pairing a new image with old raw info.
  h->filledSlots &= ~(1u << idx);
  h->usedSlots &= ~(1u << idx);
  // A frame added again replaces its copy.
  if (h->m_bIsHardCopy && slot.ppu8Plane[0]) ReleaseOffScreen(&slot);
  RETURN_IF_ERROR(
      takeHostImage(image, slot, h->m_bIsHardCopy, CopyPlanes::kRaw, "AllocOffScreenBySrc error"));
  info.InputImagesEV[idx] = pInputInfo->InputImagesEV[0];
  info.i32InputFd[idx] = pInputInfo->i32InputFd[0];
  API_LOG(
      "ZEL_Vorta_HDR_AddOneInputInfo::hMyHandle->m_pAlgInputInfo->InputImagesEV[%d]=%f, outerFD = %d, "
      "hMyHandle->m_pAlgInputInfo->i32InputFd[%d]=%d",
      idx, static_cast<double>(info.InputImagesEV[idx]), pInputInfo->i32InputFd[0], idx,
      info.i32InputFd[idx]);
  API_LOG("AllocOffScreenBySrc::Start CopyRawInfo");
  // A camera state outside 1 to 3 is refused once the image is stored; its slot stays unfilled, so
  // no shot runs on it.
  if (state < ZEL_VORTA_HDR_CAMERA_STATE_TRIPOD || state > ZEL_VORTA_HDR_CAMERA_STATE_AUTOMODE) {
    apiLine("ZEL_Vorta_HDR_AddOneInputInfo::i32CameraState = %d is error!", state);
    return kInvalidArgument;
  }
  // Every frame of a valid burst has frame 0's format, so the frame's own code names the family.
  const Status status =
      CopyRawInfo(h->m_RawInfo, pRawInfo, idx, n, image.u32PixelArrayFormat, h->m_bIsPureRAW);
  if (status != kOk) {
    API_LOG("CopyRawInfo error");
    return status;
  }
  // Set once image and raw info are both in place; frame 2, for example, sets the bit of value 4.
  h->filledSlots |= 1u << idx;
  return kOk;
}
