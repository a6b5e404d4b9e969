#pragma once

// The colour finish of an output block: a 3 x 3 colour matrix and a tone table, each a task over the
// rows of a B, G, R image of 16-bit samples, changed in place.

#include <cstdint>
#include <vector>

#include "image/hx/mat.h"
#include "image/hx/parallel.h"

namespace vorta::hx {

/// Multiplies every pixel by a row-major matrix applied in R, G, B order, rounding to nearest (ties to
/// even) and clamping to [0, 2^depth - 1].
class CCM final : public ParallelTask {
 public:
  CCM(Mat* image, int depth, const float* ccm);
  void operator()(int* next, int end) const override;

 private:
  Mat* image_;
  int maxval_;
  int cols_;
  float ccm_[9];
};

/// Maps every sample through a table of 2^depth entries built from a tone curve of 257 values (or
/// the built-in curve), forward or linearising.
class Gamma final : public ParallelTask {
 public:
  /// A curve needs a depth of 10 to 14; `valid()` is false otherwise.
  Gamma(Mat* image, int depth, const uint16_t* curve, bool linearise);
  void operator()(int* next, int end) const override;
  bool valid() const { return !table_.empty(); }
  const std::vector<uint16_t>& table() const { return table_; }

 private:
  Mat* image_;
  int rowElems_;
  std::vector<uint16_t> table_;
};

}  // namespace vorta::hx
