#pragma once

// A matrix of one byte value everywhere, the usual start of a mask or plane fixture.

#include "image/mqv/mat.h"

namespace vorta::testing {

/// rows x cols of `type` with every byte set to `value` (so 8-bit samples equal it).
inline mqv::Mat filled(int rows, int cols, int type, int value) {
  mqv::Mat m(rows, cols, type);
  m.setTo(value);
  return m;
}

}  // namespace vorta::testing
