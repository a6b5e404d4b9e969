#pragma once

// The translation of the host's frame records into the engine's: one frame's image and raw info into
// a _tag_RAWImage and its lens-shading table (per-position values reordered into R, Gr, Gb, B), and
// the host's face list into the engine's (at most four faces).

#include <vorta/hdr.h>

#include "runtime/base/status.h"
#include "stages/raw/raw_image.h"

namespace vorta::api {

inline constexpr int kMaxFaces = 4;
/// A lens-shading grid whose first gain is below this counts as empty: unit gains.
inline constexpr float kEmptyShadingGain = 0.1f;

/// Fills `lsc` from the raw info's grids (read as 17 x 13) and replaces an empty table by unit gains.
/// `entry` prefixes the log lines; null logs nothing. `table_lines` logs the table's flag, sizes and
/// first gain before the empty-table check; Process logs only that check.
void fillLensShading(const ZEL_HDR_RAWINFO& raw, _tag_ZEL_LenshadingTable* lsc, const char* entry,
                     bool table_lines = true);

/// The raw info's white-balance gains of R, G (the green of the red rows) and B for a Bayer pattern.
void whiteBalanceRgb(const ZEL_HDR_RAWINFO& raw, int32_t pattern, float rgb[3]);

/// Fills `out` (data, size, depth, pattern, the whole-number EV, gains, white balance, black levels,
/// lux index, fd) and `lsc` from one frame. Leaves `ccm`, `angle` and the table pointer to the caller.
/// kInvalidArgument when image or raw is null.
Status ZEL_HDR_RAWINFO_2_YUL_RAWImage(const KoviOFFSCREEN* image, int32_t ev, int32_t fd, uint32_t format,
                                      const ZEL_HDR_RAWINFO* raw, _tag_RAWImage* out,
                                      _tag_ZEL_LenshadingTable* lsc);

/// An EV as the engine takes it: its whole part, truncated toward zero (-1.5 gives -1).
int32_t wholeEv(float ev);

/// Copies at most four faces with the host's one orientation into dst, whose arrays hold four. A
/// null list or null rectangles leave dst untouched; a negative count is kept (no faces).
void ConvertFaceInfo(const ZEL_HDR_FACEINFO* src, faceInfo* dst);

}  // namespace vorta::api
