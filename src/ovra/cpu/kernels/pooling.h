#pragma once

#include <cstdint>

#include "ovra/format/codes.h"
#include "ovra/format/layer_records.h"

// Pooling of one batch image over a source that is already bordered, so that every window lies
// inside it, and the generic routines that clip windows to the unbordered input themselves.

namespace vorta::ovra {

/// Pads in the pooling order: left, right, top, bottom.
struct PoolPads {
  int32_t left = 0, right = 0, top = 0, bottom = 0;
};

struct PoolArgsFloat {
  const float* in;  ///< First plane of the source; rows `inW` apart.
  int32_t inOrgH, inOrgW;
  int32_t inC;
  int32_t inH, inW;
  int32_t inPlane;
  float* out;  ///< Rows `outW` apart.
  int32_t outC, outH, outW;
  int32_t outPlane;
  int32_t method;
  PoolPads pads;     ///< The border around the source.
  PoolPads average;  ///< How far beyond the input positions still count toward an average.
};

struct PoolArgsU8 {
  int32_t inOrgH, inOrgW;
  int32_t inC;
  int32_t inH, inW;
  int32_t inPitch;
  int32_t inPlane;
  int32_t outC, outH, outW;
  int32_t outPitch;
  int32_t outPlane;
  const uint8_t* in;
  uint8_t* out;
  PoolPads pads;
  PoolPads average;
};

/// A window kernel: its window and stride select it.
struct PoolWindow {
  int32_t kh, kw, stride;
  PoolMethod method;
};

using PoolKernelFloat = uint32_t (*)(const PoolArgsFloat*);
using PoolKernelU8 = void (*)(const PoolArgsU8*);

/// The window kernel for a method, window and stride, or null.
PoolKernelFloat choosePoolKernelFloat(PoolMethod method, int32_t kh, int32_t kw, int32_t sh, int32_t sw);
PoolKernelU8 choosePoolKernelU8(PoolMethod method, int32_t kh, int32_t kw, int32_t sh, int32_t sw);

/// Whole planes to one value each (at the start of each output plane).
uint32_t globalPoolFloat(const PoolArgsFloat* args);
void globalMaxPoolU8(const PoolArgsU8* args);
void globalAveragePoolU8(const PoolArgsU8* args);

/// Any window, stride and pads over the unbordered input of one image: float. 2 for an unknown method.
struct GenericPoolFloat {
  const float* in;
  int32_t inH, inW, inPlane;
  float* out;
  int32_t outC, outH, outW, outPlane;
  int32_t strideH, strideW, kernelH, kernelW;
  int32_t method;
  int32_t padTop, padLeft;
  PoolPads average;
};
uint32_t genericPoolFloat(const GenericPoolFloat& args);

/// Any geometry over the unbordered input of one 8-bit image. Average windows count and sum the
/// positions within the average pads; those outside the input add `padByte` when any average pad is
/// positive.
struct GenericPoolU8 {
  const uint8_t* in;
  int32_t inH, inW, inPitch, inPlane;
  uint8_t* out;
  int32_t outC, outH, outW, outPitch, outPlane;
  int32_t strideH, strideW, kernelH, kernelW;
  int32_t padTop, padLeft;
  PoolPads average;
  uint8_t padByte;
};
void genericMaxPoolU8(const GenericPoolU8& args);
void genericAveragePoolU8(const GenericPoolU8& args);

}  // namespace vorta::ovra
