#include "ovra/layers/shape_rules.h"

namespace vorta::ovra::layers {
namespace {

bool isChromaPair(const Tensor& t) {
  return is(t.layout, Layout::kUvPlane) || is(t.layout, Layout::kVuPlane);
}

// The plane forms an image may arrive in: one tensor, or one tensor per plane in a fixed order.
bool planesFit(const ShapeView& v, PlaneForm form) {
  if (v.inputCount() == 1) return true;
  switch (form) {
    case PlaneForm::kYvu:
      return v.inputCount() == 3 && is(v.input(0).layout, Layout::kYPlane) &&
             is(v.input(1).layout, Layout::kVPlane) && is(v.input(2).layout, Layout::kUPlane);
    case PlaneForm::kYuv:
      return v.inputCount() == 3 && is(v.input(0).layout, Layout::kYPlane) &&
             is(v.input(1).layout, Layout::kUPlane) && is(v.input(2).layout, Layout::kVPlane);
    case PlaneForm::kSemiPlanar:
      return v.inputCount() == 2 && is(v.input(0).layout, Layout::kYPlane) && isChromaPair(v.input(1));
    case PlaneForm::kSingle:
    default: return false;
  }
}

}  // namespace

uint32_t priorBoxShape(const ShapeView& v) {
  if (!Counts{2, 2, 1, 1}.fit(v)) return kZelNBadArgument;
  const Tensor& f = v.input();
  Tensor& out = v.output();
  const int32_t count = mul(mul(dim(f, 2), dim(f, 3)), v.i32(444));
  setDim(out, 0, 1);
  setDim(out, 1, 2);
  setDim(out, 2, mul(count, 4));
  if (count < 1) return kZelNBadArgument;
  setDim(out, 3, 1);
  return kZelNOk;
}

uint32_t detectionOutputShape(const ShapeView& v) {
  if (!Counts{3, 3, 1, 1}.fit(v)) return kZelNBadArgument;
  // Fewer than one kept row is a table no operator can fill.
  if (v.i32(68) < 1) return kZelNBadArgument;
  setDims4(v.output(), 1, 1, v.i32(68), 7);
  return kZelNOk;
}

uint32_t opType54Shape(const ShapeView& v) {
  if (v.inputCount() != 3 || v.outputCount() < 1) return kZelNBadArgument;
  const Tensor& q = v.input(2);
  const int32_t groups = v.u32(32) != 0 ? add(dim(q, 1), 1) : dim(q, 1);
  setDims4(v.output(), v.i32(36), div(v.i32(52), groups), dim(q, 2), dim(q, 3));
  return kZelNOk;
}

uint32_t fixPointShape(const ShapeView& v) {
  if (v.inputCount() < 1 || v.outputCount() < 1) return kZelNBadArgument;
  const Tensor& in = v.input();
  Tensor& out = v.output();
  copy5(out, in);
  if (v.u32(36) == static_cast<uint32_t>(Layout::kNhwc)) {
    setDim(out, 2, add(add(dim(in, 2), v.u8(40)), v.u8(41)));
    setDim(out, 3, add(add(dim(in, 3), v.u8(42)), v.u8(43)));
  }
  return kZelNOk;
}

uint32_t unfixPointShape(const ShapeView& v) {
  if (v.inputCount() < 1 || v.outputCount() < 1) return kZelNBadArgument;
  const Tensor& in = v.input();
  Tensor& out = v.output();
  copy5(out, in);
  if (v.u32(36) == static_cast<uint32_t>(Layout::kNhwc)) {
    const int32_t h = sub(sub(dim(in, 2), v.u8(40)), v.u8(41));
    const int32_t w = sub(sub(dim(in, 3), v.u8(42)), v.u8(43));
    // Borders as large as the plane leave an empty one; larger ones would give a negative size.
    if (h < 0 || w < 0) return kZelNBadArgument;
    setDim(out, 2, h);
    setDim(out, 3, w);
  }
  return kZelNOk;
}

uint32_t semiPlanarToRgbShape(const ShapeView& v) {
  if (v.outputCount() != 1) return kZelNBadArgument;
  if (v.inputCount() == 2) {
    if (!planesFit(v, PlaneForm::kSemiPlanar)) return kZelNBadArgument;
    const Tensor& y = v.input();
    setDims4(v.output(), dim(y, 0), 3, dim(y, 2), dim(y, 3));
    return kZelNOk;
  }
  if (v.inputCount() != 1) return kZelNBadArgument;
  const Tensor& in = v.input();
  const int32_t h = dim(in, 1) == 1 ? div(mul(2, dim(in, 2)), 3) : dim(in, 2);
  setDims4(v.output(), dim(in, 0), 3, h, dim(in, 3));
  return kZelNOk;
}

namespace {
uint32_t planarToRgb(const ShapeView& v, PlaneForm form) {
  if (v.outputCount() != 1 || (v.inputCount() != 1 && v.inputCount() != 3) || !planesFit(v, form)) {
    return kZelNBadArgument;
  }
  const Tensor& in = v.input();
  setDims4(v.output(), dim(in, 0), 3, dim(in, 2), dim(in, 3));
  return kZelNOk;
}
}  // namespace

uint32_t yv12ToRgbShape(const ShapeView& v) { return planarToRgb(v, PlaneForm::kYvu); }
uint32_t yuvPlanarToRgbShape(const ShapeView& v) { return planarToRgb(v, PlaneForm::kYuv); }

uint32_t packedToRgbShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  setDims4(v.output(), dim(in, 0), 3, dim(in, 2), dim(in, 3) >> 1);
  return kZelNOk;
}

uint32_t rgbToYuvShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  setDims4(v.output(), dim(in, 0), 2, dim(in, 2), dim(in, 3));
  return kZelNOk;
}

uint32_t rgbToYuyvShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  setDims4(v.output(), dim(in, 0), 1, dim(in, 2), mul(2, dim(in, 3)));
  return kZelNOk;
}

uint32_t toGrayShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  setDims4(v.output(), dim(in, 0), 1, dim(in, 2), dim(in, 3));
  return kZelNOk;
}

uint32_t packedToGrayShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  setDims4(v.output(), dim(in, 0), 1, dim(in, 2), dim(in, 3) >> 1);
  return kZelNOk;
}

uint32_t cropResizeShape(const ShapeView& v, uint32_t heightAt, uint32_t widthAt, int32_t channels,
                         PlaneForm planes) {
  if (v.outputCount() != 1 || v.inputCount() < 1) return kZelNBadArgument;
  if (v.inputCount() != 1 && (planes == PlaneForm::kSingle || !planesFit(v, planes))) return kZelNBadArgument;
  const Tensor& in = v.input();
  setDims4(v.output(), dim(in, 0), channels == 0 ? dim(in, 1) : channels, v.i32(heightAt), v.i32(widthAt));
  return kZelNOk;
}

uint32_t cropToRgbShape(const ShapeView& v) {
  if (v.outputCount() != 1 || v.inputCount() < 1) return kZelNBadArgument;
  if (v.inputCount() != 1 && !planesFit(v, PlaneForm::kSemiPlanar)) return kZelNBadArgument;
  const Tensor& in = v.input();
  setDims4(v.output(), dim(in, 0), 3, std::min(v.i32(40), dim(in, 2)), std::min(v.i32(44), dim(in, 3)));
  return kZelNOk;
}

uint32_t inputShape(const ShapeView& v) {
  if (v.outputCount() == 0) return kZelNOk;
  const auto& io = v.record<LayerIo>();
  Tensor& out = v.output();
  for (uint32_t k = 0; k < 5; ++k) dimsOf(out)[k] = io.dims[k];
  return kZelNOk;
}

uint32_t outputShape(const ShapeView& v) {
  if (v.inputCount() == 0) return kZelNOk;
  auto& io = v.record<LayerIo>();
  const Tensor& in = v.input();
  for (uint32_t k = 0; k < 5; ++k) io.dims[k] = dimsOf(in)[k];
  return kZelNOk;
}

uint32_t noShape(const ShapeView&) { return kZelNOk; }

uint32_t twoToOneCopy5Shape(const ShapeView& v) {
  if (!Counts{2, 2, 1, 1}.fit(v)) return kZelNBadArgument;
  copy5(v.output(), v.input());
  return kZelNOk;
}

uint32_t manyToOneCopy5Shape(const ShapeView& v) {
  if (!Counts{1, kAny, 1, 1}.fit(v)) return kZelNBadArgument;
  copy5(v.output(), v.input());
  return kZelNOk;
}

}  // namespace vorta::ovra::layers
