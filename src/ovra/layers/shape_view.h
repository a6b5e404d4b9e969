#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "ovra/format/block.h"
#include "ovra/format/codes.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/tensor.h"
#include "runtime/base/arith.h"

// What a shape rule sees of its layer. Shape arithmetic is 32-bit: sums and products wrap, divisions
// are signed, truncate toward zero and give 0 for a zero divisor; comparisons are signed.

namespace vorta::ovra::layers {

class ShapeView {
 public:
  ShapeView(Net* net, uint32_t layer) : net_(net), layer_(net + layer) {}

  uint32_t inputCount() const { return head().inputs.count; }
  uint32_t outputCount() const { return head().outputs.count; }
  uint32_t constantCount() const { return head().constants.count; }
  Tensor& input(uint32_t i = 0) const { return tensor(head().inputs, i); }
  Tensor& output(uint32_t i = 0) const { return tensor(head().outputs, i); }
  Tensor& constant(uint32_t i = 0) const { return tensor(head().constants, i); }

  // Parameter words by byte offset from the layer object's start (any alignment).
  uint32_t u32(uint32_t at) const { return load<uint32_t>(layer_, at); }
  int32_t i32(uint32_t at) const { return load<int32_t>(layer_, at); }
  float f32(uint32_t at) const { return load<float>(layer_, at); }
  uint8_t u8(uint32_t at) const { return layer_[at]; }
  void setI32(uint32_t at, int32_t v) const { store<int32_t>(layer_, at, v); }
  void setF32(uint32_t at, float v) const { store<float>(layer_, at, v); }
  template <class Record>
  Record& record() const {
    return *reinterpret_cast<Record*>(layer_);
  }

 private:
  LayerHead& head() const { return *reinterpret_cast<LayerHead*>(layer_); }
  Tensor& tensor(const IndexList& list, uint32_t i) const { return *at<Tensor>(net_, listAt(net_, list, i)); }

  Net* net_;
  uint8_t* layer_;
};

// Signed views and wrapping arithmetic of dims.
inline int32_t dim(const Tensor& t, uint32_t k) { return static_cast<int32_t>(dimsOf(t)[k]); }
inline void setDim(Tensor& t, uint32_t k, int32_t v) { dimsOf(t)[k] = static_cast<uint32_t>(v); }
inline int32_t add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t div(int32_t a, int32_t b) { return div_or_zero(a, b); }

/// f32 to i32 as Arm converts: toward zero, saturating, NaN giving 0.
inline int32_t truncToI32(float x) { return saturate_trunc<int32_t>(x); }

/// Output 0 takes all five dims of input 0 (copy5) or n, c, h, w only (copy4).
inline void copy5(Tensor& out, const Tensor& in) {
  for (uint32_t k = 0; k < 5; ++k) dimsOf(out)[k] = dimsOf(in)[k];
}
inline void copy4(Tensor& out, const Tensor& in) {
  for (uint32_t k = 0; k < 4; ++k) dimsOf(out)[k] = dimsOf(in)[k];
}
inline void setDims4(Tensor& t, int32_t n, int32_t c, int32_t h, int32_t w) {
  setDim(t, 0, n);
  setDim(t, 1, c);
  setDim(t, 2, h);
  setDim(t, 3, w);
}

/// Count tests of the shape rules.
struct Counts {
  uint32_t minInputs, maxInputs, minOutputs, maxOutputs;
  bool fit(const ShapeView& v) const {
    return v.inputCount() >= minInputs && v.inputCount() <= maxInputs && v.outputCount() >= minOutputs &&
           v.outputCount() <= maxOutputs;
  }
};
inline constexpr uint32_t kAny = 0xFFFFFFFFu;
inline constexpr Counts kOneToOne{1, 1, 1, 1};

}  // namespace vorta::ovra::layers
