#pragma once

// The densification of one level of the dense flow: every pixel's vector is the photometrically
// weighted mean of the vectors of the patches that cover it, each weighted by 1 / max(1, |d|), d the
// difference between the pixel and the current frame's bilinear value where the patch's vector takes
// it.

#include <cstddef>
#include <cstdint>

namespace vorta::plev {

struct DensifyLevel {
  const uint8_t* i0;      // the reference, w x h
  const uint8_t* i1;      // the current frame, w x h, without border
  size_t i0Step, i1Step;  // in bytes
  int w, h;               // at least patch x patch
  int patch, stride;
  const float* sx;  // the patch vectors, 1 + (w - patch) / stride to a patch row
  const float* sy;
  float* ux;  // the pixels' vectors, w x h
  float* uy;
  size_t uStep;  // in floats, of both
};

// Patch rows, and in every row patch columns, are taken in ascending order, and each pixel's three
// sums (weights, weighted u, weighted v) are added in that order; the pixels of a row go through
// vector lanes side by side.
void densifyLevel(const DensifyLevel& level);

}  // namespace vorta::plev
