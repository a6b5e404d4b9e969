// Vismet: face masks. Segments a box around each listed face with a network.
#pragma once

#include <vorta/kovi.h>

#include <cstdint>

#include "modules/module_version.h"

namespace vorta {

inline constexpr int64_t kVismetLandmarkCount = 122;

/// Vismet's statuses besides 0, 2 (null argument), 4 (no memory for the handle) and those of the net.
enum VismetStatus : int32_t {
  kVismetBadGeometry = -2,
  kVismetBadFormat = -101,
  kVismetSizeMismatch = -102,
  kVismetOutOfMemory = -201,
  kVismetNoLandmarks = -1301,
  kVismetBadLandmarkCount = -1302,
};

/// A face spans `right - left` columns and `bottom - top` rows.
struct VismetRect {
  int32_t left, top, right, bottom;
};

struct VismetPoint {
  int32_t x, y;
};

/// The points only widen the face's box; their order has no meaning here.
struct VismetLandmarkSet {
  const VismetPoint* points;
  int64_t count;  ///< Must be kVismetLandmarkCount.
};

/// Three arrays of `count` entries, in source pixels.
struct VismetFaceInfo {
  const VismetRect* rects;
  const int64_t* orient;  ///< Degrees; negative values count as 0.
  const VismetLandmarkSet* landmarks;
  int64_t count;
};

extern "C" {

/// Opens a handle that takes its memory from `hMemMgr` (null: the heap). Returns 0, 2 or 4.
[[nodiscard]] int32_t VISMET_Create(void* hMemMgr, void** handle);

/// A null handle is allowed.
void VISMET_Release(void* handle);

/// Clears `mask` (8-bit gray, any size) and merges the mask of each face into it: 255 on the face, 0 away
/// from it. `src` is BGR, packed 4:2:2 (0x501, 0x502), planar 4:2:0, NV12 or NV21. A face that fails ends
/// the call with its status; the faces before it stay merged.
[[nodiscard]] int32_t VISMET_VismetExtract(void* handle, const KoviOFFSCREEN* src,
                                           const VismetFaceInfo* faces, KoviOFFSCREEN* mask);

const ModuleVersion* VISMET_GetVersion();

}  // extern "C"

}  // namespace vorta
