#pragma once

// One sample of a matrix of any depth the tests fill, as a double.

#include <cstdint>

#include "image/hx/mat.h"

namespace vorta::hx {

/// Sample x (channels counted) of row y.
inline double sampleAt(const Mat& m, int y, int x) {
  switch (m.depth()) {
    case HX_8U: return m.ptr<uint8_t>(y)[x];
    case HX_16U: return m.ptr<uint16_t>(y)[x];
    case HX_16S: return m.ptr<int16_t>(y)[x];
    case HX_32S: return m.ptr<int32_t>(y)[x];
    case HX_32F: return m.ptr<float>(y)[x];
    default: return m.ptr<double>(y)[x];
  }
}

}  // namespace vorta::hx
