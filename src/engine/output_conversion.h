#pragma once

// The run's last step: the 14-bit BGR result into the host's image, as tone-curved 10-bit P010 or as
// a Bayer plane at the host's depth, and the built-in tone curves.

#include <vorta/kovi.h>

#include <cstdint>
#include <vector>

#include "engine/records.h"
#include "image/mqv/mat.h"
#include "runtime/base/status.h"

namespace vorta {

inline constexpr int kCurveEntries = 1024;

/// 1024 u16 entries of a monotone cubic through the given (index, value) points, rounded.
struct CurvePoint {
  int x;
  int y;
};
void monotone_curve(const CurvePoint* points, int count, uint16_t* lut);

/// The built-in output curve of the YUV output (10-bit level to 10-bit level).
const uint16_t* builtin_output_curve();
/// The built-in curve from which the face highlight threshold is read.
const uint16_t* builtin_face_curve();

/// Converts bgr (14-bit, frames[0]'s size) into out by output_mode; in_bits is the host's depth.
/// The host's gamma list may be rewritten into two lists (a later run reads them as points). The YUV
/// conversion runs on the GPU module `gpu` when there is one. 0, or the GPU's error.
Status rgb_to_res(const mqv::Mat& bgr, const std::vector<_tag_RAWImage>& frames, BRHDR_Param* param,
                  KoviOFFSCREEN* out, int in_bits, int bgr_bits, void* gpu);

/// Writes a defined picture where a run produced none: black, neutral chroma.
void write_black_output(KoviOFFSCREEN* out);

/// The pipelines' last line: the host's output image, its size, pitches and planes.
void log_output_image(const KoviOFFSCREEN* out);

}  // namespace vorta
