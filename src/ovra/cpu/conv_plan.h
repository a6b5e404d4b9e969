#pragma once

#include <cstdint>

#include "ovra/cpu/kernels/border.h"
#include "ovra/cpu/kernels/conv_extent.h"
#include "ovra/cpu/kernels/conv_kernel.h"
#include "ovra/format/layer_records.h"
#include "ovra/format/tensor.h"

// What both convolution paths read of a layer before they plan: its window, pads and groups, and the
// extents of the bordered input.

namespace vorta::ovra::cpu {

struct ConvShape {
  ConvGeometry g;
  Pads pads;
  int32_t groups;
  int32_t hp, wp;  ///< the bordered input's extents; kUnaddressable when they pass the 32-bit range
};

inline ConvShape convShapeOf(const ConvLayer& L, const Tensor& in) {
  ConvShape s{
      {static_cast<int32_t>(L.kernelH), static_cast<int32_t>(L.kernelW), static_cast<int32_t>(L.strideH),
       static_cast<int32_t>(L.strideW), static_cast<int32_t>(L.dilationH), static_cast<int32_t>(L.dilationW)},
      {L.padTop, L.padLeft, L.padBottom, L.padRight},
      static_cast<int32_t>(L.group),
      0,
      0};
  s.hp = paddedExtent(s.pads.top, in.h, s.pads.bottom);
  s.wp = paddedExtent(s.pads.left, in.w, s.pads.right);
  return s;
}

/// The bordered input's extents as the layer stores them, unclamped, for checks and scratch requests
/// that must see a layer the forward pass refuses as it is.
struct BorderedExtents {
  int64_t h, w;
};
inline BorderedExtents borderedExtents(const ConvLayer& L, const Tensor& in) {
  return {int64_t{L.padTop} + in.h + L.padBottom, int64_t{L.padLeft} + in.w + L.padRight};
}

/// True when the output extents are the ones the window gives over the bordered input.
inline bool outputFollows(const ConvShape& s, const Tensor& out) {
  const ConvGeometry& g = s.g;
  const int64_t oh = extentOf(s.hp, g.kh, g.dh, g.sh), ow = extentOf(s.wp, g.kw, g.dw, g.sw);
  return oh != 0 && ow != 0 && out.h == oh && out.w == ow;
}

}  // namespace vorta::ovra::cpu
