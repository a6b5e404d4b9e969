// Lunq: portrait segmentation. Per image: LUNQ_PreProcess, then LUNQ_DoSegment_SoftMaskOut.
//
// Statuses: 0, 2 (bad argument), 4 (no memory), 5 (bad model data), 12 (no such model), or one passed up
// from an image kernel or the net. One handle serves one call at a time.
#pragma once

#include <vorta/kovi.h>

#include <cstdint>

struct __tag_rect;

namespace vorta {

using LUNQ_HANDLE = void*;

/// The model that the library holds: 320 x 320 in, the probability of a person out.
inline constexpr int32_t kLunqPortraitModel = 169;

inline constexpr int32_t kLunqModelNotAvailable = 12;

struct LunqVersion {
  int32_t lCodebase;
  int32_t lMajor;
  int32_t lMinor;
  int32_t lBuild;
  const char* Version;
  const char* BuildDate;
  const char* CopyRight;
};

extern "C" {

void LUNQ_GetVersion(LunqVersion* version);

/// Opens model `modelId` (1 to 19998) with memory from `hMemMgr` (null: the heap). `*handle` must be null.
/// Unless the result is 2 the handle is set, also after a failure, and must go to LUNQ_Uninit.
[[nodiscard]] int32_t LUNQ_Init(void* hMemMgr, int32_t modelId, LUNQ_HANDLE* handle);

/// The size of the mask, and the number of score planes behind it.
[[nodiscard]] int32_t LUNQ_GetSegWHC(LUNQ_HANDLE handle, uint32_t* width, uint32_t* height,
                                     uint32_t* channels);

/// Cuts `region` (null: everything) out of `src` (BGR, RGB, gray, NV12 or NV21), resamples it to the
/// model's input size and turns it clockwise by `orientation` degrees. `dst` receives packed B, G, R
/// pixels, or one byte a pixel for a gray source. `mode` is 0 (bilinear), 1 (area average) or 3 (YUV is
/// converted before it is resized); some models force their own.
[[nodiscard]] int32_t LUNQ_PreProcess(LUNQ_HANDLE handle, const KoviOFFSCREEN* src, const __tag_rect* region,
                                      int32_t orientation, uint8_t* dst, uint8_t mode);

/// Segments a pre-processed image. The portrait model writes one packed plane: probability times 255.
[[nodiscard]] int32_t LUNQ_DoSegment_SoftMaskOut(LUNQ_HANDLE handle, const uint8_t* input, uint8_t* mask);

/// Releases the handle and sets it to null. Null, or a pointer to null, is allowed.
void LUNQ_Uninit(LUNQ_HANDLE* handle);

}  // extern "C"

}  // namespace vorta
