#pragma once

#include <cstdint>

#include "ovra/cpu/colour_convert_ops.h"

// Where the samples of one image of a YUV camera frame lie, for every operator that reads one: the
// luma of a pixel, and the chroma sample that serves it.

namespace vorta::ovra::cpu {

/// How the chroma of a frame is stored beside its luma.
enum class ChromaForm : uint8_t {
  kPlanar420,   ///< U and V planes of half the rows and half the columns (I420, YV12)
  kSemiPlanar,  ///< one plane of chroma pairs, half the rows (NV21, NV12)
  kPlanar422,   ///< U and V planes of half the columns, two chroma rows to each pitch line (YUV422P)
  kPacked,      ///< inside the luma rows, one group of four bytes to each pixel pair (YUYV, UYVY)
};

struct YuvImage {
  const uint8_t* y;      ///< luma of pixel 0 of row 0
  const uint8_t *u, *v;  ///< chroma planes, or the U and V bytes of the first pair
  uint64_t lumaPitch;
  ChromaForm form;
  uint64_t chromaPitch;    ///< bytes between chroma rows; planar 4:2:2 between pitch lines
  uint64_t halfWidth = 0;  ///< planar 4:2:2: where the odd chroma row starts in its pitch line

  /// Luma of pixel x in row r.
  uint8_t luma(uint64_t r, uint64_t x) const {
    return y[r * lumaPitch + x * (form == ChromaForm::kPacked ? 2 : 1)];
  }
  /// The offset, from u and from v, of the chroma sample in chroma row cr and chroma column cc.
  uint64_t chromaAt(uint64_t cr, uint64_t cc) const {
    switch (form) {
      case ChromaForm::kPlanar420: return cr * chromaPitch + cc;
      case ChromaForm::kSemiPlanar: return cr * chromaPitch + 2 * cc;
      case ChromaForm::kPlanar422: return (cr >> 1) * chromaPitch + (cr & 1) * halfWidth + cc;
      case ChromaForm::kPacked: break;
    }
    return cr * chromaPitch + 4 * cc;
  }
  /// The chroma row that serves luma row r.
  uint64_t chromaRow(uint64_t r) const {
    return form == ChromaForm::kPlanar420 || form == ChromaForm::kSemiPlanar ? r >> 1 : r;
  }
  /// The offset, from u and from v, of the chroma of pixel x in row r.
  uint64_t chroma(uint64_t r, uint64_t x) const { return chromaAt(chromaRow(r), x >> 1); }
};

/// Whether a Y-plane tensor and a tensor of chroma pairs make one NV12 or NV21 frame: the pairs of the
/// same n, c and w and half the height, in a UV or VU plane. `layout` then becomes the frame's; otherwise
/// the line that says why is reported, `shape` (with n, c, h and w of the pairs and of the luma) or
/// `layouts` (with the luma's layout and the pairs').
bool pairedFrameLayout(const Tensor& luma, const Tensor& pairs, const char* shape, const char* layouts,
                       uint32_t& layout);

/// Converts (y, u, v) and stores R, G and B at `at` of three planes `plane` bytes apart; with `bgr` R
/// goes to the third plane and B to the first.
inline void storeRgb(uint8_t* out, uint64_t plane, uint64_t at, bool bgr, uint8_t y, uint8_t u, uint8_t v) {
  uint8_t rgb[3];
  mf_ZelN_YuvToRgb_Q16(y, u, v, rgb);
  out[(bgr ? 2 : 0) * plane + at] = rgb[0];
  out[plane + at] = rgb[1];
  out[(bgr ? 0 : 2) * plane + at] = rgb[2];
}

}  // namespace vorta::ovra::cpu
