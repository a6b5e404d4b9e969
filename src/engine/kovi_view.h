#pragma once

// The one-plane image record that the modules take, over the pixels of a matrix.

#include <vorta/kovi.h>

#include <cstdint>

#include "image/mqv/mat.h"

namespace vorta {

/// A view of m as a one-plane image of the given pixel format (KOVI_PAF_GRAY8 or KOVI_PAF_BGR24); it
/// holds m's pixels, not a copy.
inline KoviOFFSCREEN kovi_view(const mqv::Mat& m, uint32_t format) {
  KoviOFFSCREEN k{};
  k.u32PixelArrayFormat = format;
  k.i32Width = m.cols;
  k.i32Height = m.rows;
  k.ppu8Plane[0] = m.data;
  k.pi32Pitch[0] = static_cast<int32_t>(m.step);
  return k;
}

}  // namespace vorta
