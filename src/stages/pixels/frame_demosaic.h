#pragma once

// One RAW frame on its own: its exchange-record format, and the demosaic entries that shade,
// gain and demosaic it into 16-bit B, G, R (the single-frame correction and the pipeline's
// fallback picture). Frames are packed rows: step 2 x width bytes, the BGR image 6 x width.

#include <vorta/kovi.h>

#include <cstdint>

#include "image/mqv/mat.h"
#include "runtime/base/status.h"
#include "stages/raw/raw_image.h"

namespace vorta {

/// The pixel-array format of a RAW frame: 3337, 3345 or 3393 plus the pattern for 10, 12 and 14 bits;
/// 0 for any other depth or pattern.
uint32_t combine_format(int bayer, int depth);

/// Describes the frame in out: size, packed pitch, its samples as plane 0 and its format; other
/// fields are kept. kInvalidArgument for a null out or a frame without a format.
Status convertRaw2Kovi(const _tag_RAWImage& raw, KoviOFFSCREEN* out);

/// PPG demosaic of raw into bgr's samples (bgr: same size, step 3 x raw's step).
Status BayerRaw_demosaic(const _tag_RAWImage& raw, const _tag_RAWImage& bgr);

/// Demosaic of input with method `type` into bgrout's own pixels. A picture of another size, or whose
/// rows are not three times input's, is refused: the failed check is logged and nothing is written.
Status BayerRaw_demosaic_type(const _tag_RAWImage& input, const mqv::Mat& bgrout, int type);

/// Lens shading and digital gain on the caller's frame in place, demosaic, then the 10-bit YUV
/// output through the frame's colour matrix and the tone table `lut` (1024 entries) into out's
/// planes 0 (Y) and 1 (interleaved UV).
Status BayerRaw_demosaic(_tag_RAWImage& raw, const _tag_ZEL_LenshadingTable* lsc, KoviOFFSCREEN* out,
                         const uint16_t* lut);

/// The same shading on a copy of the frame brought to `bits`, demosaiced into bgr_data (6 x width x
/// height bytes); the caller's frame is not changed.
Status BayerRaw_demosaic(const _tag_RAWImage& raw, const _tag_ZEL_LenshadingTable* lsc, void* bgr_data,
                         int bits);

}  // namespace vorta
