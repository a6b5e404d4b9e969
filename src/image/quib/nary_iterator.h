#pragma once

// Walks several same-sized matrices plane by plane: one plane of rows x cols elements when all are
// continuous, else one plane per row.

#include <cstdint>

#include "image/quib/mat.h"

namespace vorta::qb {

class NAryMatIterator {
 public:
  /// A negative narrays means the list ends at its first null entry (at most 1000).
  NAryMatIterator(const Mat** arrays, Mat* planes, uint8_t** ptrs, int narrays = -1);
  NAryMatIterator& operator++();

  const Mat* const* arrays;
  Mat* planes;
  uint8_t** ptrs;
  int32_t narrays = 0;
  int32_t nplanes = 0;
  int32_t size = 0;
  int32_t idx = 0;
};

/// The element image of sc's values at a type, repeated blockSize times; one value fills every channel.
void convertAndUnrollScalar(const Mat& sc, int type, uint8_t* buffer, int blockSize);

}  // namespace vorta::qb
