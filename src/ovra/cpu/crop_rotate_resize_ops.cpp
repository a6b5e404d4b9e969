/*
 * Samples a rotated, scaled crop of each image bilinearly, writing 0 where the sampling cell
 * leaves the source. Layer parameters become an affine Q16 map once per call, one walker steps
 * through it for each output pixel, and the kernels differ in how they fetch and blend the four
 * neighbours. Plain one- and three-plane tensors go through one forward; YUV and planar RGB
 * sources share another, which describes each image as a Frame so that a single sampler can serve
 * all layouts. Both forwards check shapes before the loops, because the samplers themselves only
 * test positions against the source size.
 */
#include "ovra/cpu/crop_rotate_resize_ops.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>

#include "ovra/cpu/io_layouts.h"
#include "ovra/cpu/kernels/resize_coefficients.h"
#include "ovra/cpu/yuv_image.h"
#include "runtime/base/arith.h"

namespace vorta::ovra::cpu {
namespace {

// The unread words keep the later fields at their offsets: cropH is word 10 (byte 40) and zoom
// word 18 (byte 72). The output size comes from the output tensor, not from outH and outW.
struct RotateLayer {
  LayerHead head;
  uint32_t unread8, unread9;
  int32_t cropH, cropW, angle, cx, cy, ox, oy;
  uint32_t unread17;
  float zoom;
  int32_t outH, outW;
  uint32_t channelOrder;
};
static_assert(offsetof(RotateLayer, cropH) == 40 && offsetof(RotateLayer, zoom) == 72);

constexpr int32_t kStepBits = 16;
constexpr double kRadiansPerDegree = 3.141592653 / 180;

// Turns source pixels into Q16, saturating at the int32 range, which spans -32768 to just under
// 32768 pixels; 1.5 becomes 98304.
int32_t q16(float v) { return saturate_trunc<int32_t>(v * 65536.0f); }

// The output grid centred on the anchor, scaled by the crop over the output size and rotated about
// the source centre, as an origin and a column and a row step.
struct RotatedMap {
  int32_t x0, y0;
  int32_t colX, colY;  ///< per output column x grows by colX and y shrinks by colY
  int32_t rowX, rowY;  ///< per output row x grows by rowX and y by rowY
};

// The 4:2:0 and RGB sources place the origin with fused multiply-adds, the others in plain products.
RotatedMap rotatedMap(const RotateLayer& L, uint32_t outW, uint32_t outH, bool fused = false) {
  // The angle is in whole degrees. At 90 degrees, with equal crop and output size and zoom 1, colX
  // and rowY are about 0 while colY and rowX are 65536: one column to the right moves one source
  // row up, and one row down moves one source column right.
  const auto theta = static_cast<float>(L.angle * kRadiansPerDegree);
  float s, c;
  sincosf(theta, &s, &c);
  // Source pixels per output pixel: a 200-wide crop onto 100 columns at zoom 1 gives 2, and zoom
  // 0.5 brings it down to 1. The output size must not be 0, which both forwards ensure by
  // returning early on an empty output.
  const float sx = L.zoom * static_cast<float>(L.cropW) / static_cast<float>(outW),
              sy = L.zoom * static_cast<float>(L.cropH) / static_cast<float>(outH);
  const auto ox = static_cast<float>(L.ox), oy = static_cast<float>(L.oy);
  // Solved so that output pixel (ox, oy) lands on (cx, cy). With angle 0, sx 2, cx 100 and ox 50,
  // x0 is 100 - 2 * 50 = 0. The fused form rounds fewer times, so its last bits can differ from
  // the plain sum, and with them the truncated Q16 origin.
  const float x0 = fused ? std::fma(s * sy, oy, (c * sx) * ox) : c * sx * ox + s * sy * oy;
  const float y0 = fused ? std::fma(c * sy, oy, (s * sx) * -ox) : c * sy * oy - s * sx * ox;
  return {.x0 = q16(static_cast<float>(L.cx) - x0),
          .y0 = q16(static_cast<float>(L.cy) - y0),
          .colX = q16(c * sx),
          .colY = q16(s * sx),
          .rowX = q16(s * sy),
          .rowY = q16(c * sy)};
}

// A source position in Q16 and its border rule: only whole cells with a right and a lower neighbour
// inside the source are sampled.
struct Position {
  int32_t x, y;
  bool inside(int32_t W, int32_t H) const {
    // In a 640-wide source the last usable cell is column 638, whose right neighbour is 639; a
    // position of exactly 639.0 is already outside. A source one pixel wide or high has no usable
    // cell.
    return x >= 0 && y >= 0 && (x >> kStepBits) < W - 1 && (y >> kStepBits) < H - 1;
  }
  int32_t X() const { return x >> kStepBits; }
  int32_t Y() const { return y >> kStepBits; }
  // The fraction within the cell runs from 0 to 65535, so a blend does not get the full weight of
  // 65536.
  int32_t fx() const { return x & 0xFFFF; }
  int32_t fy() const { return y & 0xFFFF; }
};

/// Calls `pixel(i, j, position)` for every output pixel, stepping in wrapping 32-bit arithmetic.
template <class Pixel>
void forEachPosition(const RotatedMap& m, uint32_t outW, uint32_t outH, Pixel&& pixel) {
  // Each row starts from the map's origin plus i row steps; columns then advance by addition. The
  // unsigned type makes overflow wrap where signed arithmetic would be undefined, and the
  // conversion back gives the signed position the border test needs.
  for (uint32_t i = 0; i < outH; ++i) {
    auto x = static_cast<uint32_t>(m.x0) + i * static_cast<uint32_t>(m.rowX);
    auto y = static_cast<uint32_t>(m.y0) + i * static_cast<uint32_t>(m.rowY);
    for (uint32_t j = 0; j < outW; ++j) {
      pixel(i, j, Position{static_cast<int32_t>(x), static_cast<int32_t>(y)});
      x += static_cast<uint32_t>(m.colX);
      y -= static_cast<uint32_t>(m.colY);
    }
  }
}

/// The truncating blend of the 8-bit planes: each stage floors.
uint8_t truncatingBlend(const uint8_t* plane, uint64_t pitch, uint64_t step, const Position& p) {
  // The pointer is moved to the upper-left neighbour first, so both coefficients name neighbours 0
  // and 1 and differ only in the fraction. The position must have passed inside(), or the sum
  // would address memory outside the plane.
  return mf_ZelN_TableBlend(
      plane + static_cast<uint64_t>(p.Y()) * pitch + static_cast<uint64_t>(p.X()) * step, pitch, step,
      {0, 1, p.fy()}, {0, 1, p.fx()}, kStepBits);
}

// These are added to typed pointers, so they count samples rather than bytes, for 16-bit data too.
struct Planes {
  uint64_t inPitch, inPlane, outPitch, outPlane;
};

Planes planesOf(const Tensor& x, const Tensor& y) {
  const uint64_t Rin = rowPitch(x), Rout = rowPitch(y);
  return {Rin, uint64_t{x.h} * Rin, Rout, uint64_t{y.h} * Rout};
}

/// Three 8-bit planes with the truncating blend.
void mf_ZelN_Crop_Rotate_Resize_U8C3_NEON(const RotatedMap& m, const Tensor& x, const Tensor& y) {
  const Planes P = planesOf(x, y);
  const auto W = static_cast<int32_t>(x.w), H = static_cast<int32_t>(x.h);
  for (uint64_t b = 0; b < x.n; ++b) {
    const uint8_t* src = dataOf<const uint8_t>(x) + b * 3 * P.inPlane;
    uint8_t* dst = dataOf<uint8_t>(y) + b * 3 * P.outPlane;
    forEachPosition(m, y.w, y.h, [&](uint32_t i, uint32_t j, const Position& p) {
      // The border test depends on the position alone, so one result serves all three planes.
      const bool in = p.inside(W, H);
      for (uint64_t k = 0; k < 3; ++k)
        dst[k * P.outPlane + i * P.outPitch + j] =
            in ? truncatingBlend(src + k * P.inPlane, P.inPitch, 1, p) : 0;
    });
  }
}

/// One plane of 8- or 16-bit samples with the rounded blend.
template <class T, uint32_t (*Blend)(T, T, T, T, int32_t, int32_t, int32_t)>
void roundedC1(const RotatedMap& m, const Tensor& x, const Tensor& y) {
  const Planes P = planesOf(x, y);
  const auto W = static_cast<int32_t>(x.w), H = static_cast<int32_t>(x.h);
  for (uint64_t b = 0; b < x.n; ++b) {
    const T* src = dataOf<const T>(x) + b * P.inPlane;
    T* dst = dataOf<T>(y) + b * P.outPlane;
    forEachPosition(m, y.w, y.h, [&](uint32_t i, uint32_t j, const Position& p) {
      T v = 0;
      if (p.inside(W, H)) {
        // s[0] and s[1] lie on the upper row, the two at inPitch on the lower one; inside() has
        // ensured that all four exist.
        const T* s = src + static_cast<uint64_t>(p.Y()) * P.inPitch + static_cast<uint64_t>(p.X());
        v = static_cast<T>(Blend(s[0], s[1], s[P.inPitch], s[P.inPitch + 1], p.fx(), p.fy(), kStepBits));
      }
      dst[i * P.outPitch + j] = v;
    });
  }
}

// Accepts one 8- or 16-bit plane, or three 8-bit planes; three 16-bit planes are refused. The type
// and channel checks run before the empty-batch test, so a wrong type is an error even with no
// images, while an empty batch of a supported kind succeeds before its data pointers are looked
// at.
uint32_t Crop_Rotate_Resize_Neon_forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status] = operands(op);
  if (status != kZelNOk) return status;
  if (OVRA_REFUSE_TYPE(*x, DType::kFloat32, "[ERROR] Unsupported Crop_Rotate_Resize(FL)"))
    return kZelNUnsupported;
  const bool u16 = isType(*x, DType::kUint16);
  if (!u16 && !isType(*x, DType::kUint8)) {
    OVRA_REPORT("[ERROR] Wrong input data type in Crop_Rotate_Resize_Neon_forward.");
    return kZelNBadArgument;
  }
  const bool one = x->c == 1 && y->c == 1, three = !u16 && x->c == 3 && y->c == 3;
  if (!one && !three) {
    OVRA_REPORT(u16 ? "[ERROR] Unsupported the channel size of input and output in Crop_Rotate_Resize(U16)."
                    : "[ERROR] Unsupported the channel size of input and output in Crop_Rotate_Resize(U8).");
    return kZelNUnsupported;
  }
  if (x->n < 1) return kZelNOk;
  // The kernels write the output in the input's type, one image for each input image.
  if (y->dataType != x->dataType || y->n < x->n || !dataOf<void>(*x) || !dataOf<void>(*y)) {
    OVRA_REPORT("[ERROR] Crop_Rotate_Resize from %ux%ux%ux%u into %ux%ux%ux%u.", x->n, x->c, x->h, x->w, y->n,
                y->c, y->h, y->w);
    return kZelNBadArgument;
  }
  if (y->w < 1 || y->h < 1) return kZelNOk;
  const RotatedMap m = rotatedMap(op.params<RotateLayer>(), y->w, y->h);
  if (three)
    mf_ZelN_Crop_Rotate_Resize_U8C3_NEON(m, *x, *y);
  else if (u16)
    roundedC1<uint16_t, mf_ZelN_BilinearBlend_U16>(m, *x, *y);
  else
    roundedC1<uint8_t, mf_ZelN_BilinearBlend_U8>(m, *x, *y);
  return kZelNOk;
}

// The YUV sources. Every neighbour of a sampled cell takes the chroma of the sample that covers it.
enum class Source { kYuyv, kSemiPlanar, kYuv422P, kYPlane, kI420, kYv12, kRgb };

// A frame: the YUV sources through their image; planar RGB as three planes in its y, u and v.
struct Frame {
  Source source;
  YuvImage image;
};

struct Yuv {
  uint8_t y, u, v;
};

// One source pixel as a triple. RGB planes share a pitch and therefore one offset. The luma-only
// source must return before the chroma lookup, as its chroma pointers are null. For the rest one
// chroma offset is applied to both u and v, which already point at their own first samples.
Yuv fetch(const Frame& f, uint64_t col, uint64_t row) {
  const YuvImage& m = f.image;
  switch (f.source) {
    case Source::kRgb: {
      const uint64_t at = row * m.lumaPitch + col;
      return {m.y[at], m.u[at], m.v[at]};
    }
    case Source::kYPlane: return {m.luma(row, col), 0, 0};
    default: {
      const uint64_t at = m.chroma(row, col);
      return {m.luma(row, col), m.u[at], m.v[at]};
    }
  }
}

uint8_t blendQuad(const uint8_t (&quad)[4], const Position& p) {
  // The quad is a 2x2 plane of its own, with pitch 2 and step 1. For {10, 20, 30, 40} and both
  // fractions at 32768 the result is 25.
  return mf_ZelN_TableBlend(quad, 2, 1, {0, 1, p.fy()}, {0, 1, p.fx()}, kStepBits);
}

/// One image: RGB planes in `order` (gray: one plane of luma), 0 outside the sampled area.
void sampleYuvImage(const RotatedMap& m, const Frame& f, int32_t W, int32_t H, bool gray, uint32_t order,
                    uint8_t* out, uint64_t pitch, uint64_t plane, uint32_t outW, uint32_t outH) {
  forEachPosition(m, outW, outH, [&](uint32_t i, uint32_t j, const Position& p) {
    uint8_t* at = out + i * pitch + j;
    // Gray output may have a single plane, and clearing three would run past it.
    if (!p.inside(W, H)) {
      for (uint64_t k = 0; k < (gray ? 1 : 3); ++k) at[k * plane] = 0;
      return;
    }
    uint8_t Y[4], U[4], V[4];
    // Bit 0 of q picks the column and bit 1 the row, giving upper left, upper right, lower left,
    // lower right as blendQuad expects.
    for (uint32_t q = 0; q < 4; ++q) {
      const Yuv s = fetch(f, static_cast<uint64_t>(p.X()) + (q & 1), static_cast<uint64_t>(p.Y()) + (q >> 1));
      Y[q] = s.y, U[q] = s.u, V[q] = s.v;
    }
    if (f.source == Source::kRgb) {
      // BT.601 luma weights in Q16; they sum to 65536.
      const uint32_t p0 = blendQuad(Y, p), g = blendQuad(U, p), p2 = blendQuad(V, p);
      // An order of 1 means the first plane holds blue. Red 100, green 150 and blue 200 sum to
      // 9224200, which shifted by 16 gives 140; the largest sum, 255 * 65536, still fits 32 bits.
      const uint32_t r = order == 1 ? p2 : p0, b = order == 1 ? p0 : p2;
      at[0] = static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b) >> 16);
      return;
    }
    if (gray) {
      at[0] = blendQuad(Y, p);
      return;
    }
    // Y, U and V are blended separately first, so the colour conversion runs once per output pixel
    // instead of once per neighbour.
    storeRgb(at, plane, 0, order == 1, blendQuad(Y, p), blendQuad(U, p), blendQuad(V, p));
  });
}

// Message table of one source. A null entry also switches behaviour: without unsupported the
// channel order is not checked, and without interface the interface line is left out. An interface
// text must start with the 8 characters of "[ERROR] " and end in one character to drop, since the
// report tag is cut from it.
struct YuvNames {
  const char* floatInput;
  const char* wrongType;
  const char* count;        ///< with the input count
  const char* shape;        ///< two-input 4:2:0, with n, c, h, w of input 1 and input 0
  const char* layouts;      ///< two-input 4:2:0, with both layouts
  const char* unsupported;  ///< with the channel order, or for 4:2:0 the pair-order code
  const char* interface;
  const char* failed;
};

// Where the planes of one image lie in the input tensors.
struct RotatePlanes {
  uint64_t lumaPitch, lumaImage;
  uint64_t chromaPitch;  ///< of planar 4:2:0 chroma
  uint64_t chromaImage;  ///< bytes between images in a chroma tensor
};

// A 640x480 luma with pitch 640 takes 307200 bytes an image. One-channel semi-planar input then
// steps 153600 bytes per image in its chroma tensor; three-tensor 4:2:0 with 240 chroma rows at
// pitch 320 steps 76800. Planar 4:2:0 in one tensor gets 0, as its chroma is located from the luma
// pointer.
RotatePlanes rotatePlanes(const Tensor& x, const Tensor* c1, Source source, uint32_t inputs) {
  const bool planar420 = source == Source::kI420 || source == Source::kYv12;
  const uint64_t R = rowPitch(x), P = uint64_t{x.h} * R;
  const uint64_t chromaPitch = inputs == 3 ? rowPitch(*c1) : R >> 1;
  const uint64_t chromaImage = planar420 && inputs == 3 ? uint64_t{x.c} * chromaPitch * c1->h
                               : planar420              ? 0
                                                        : uint64_t{x.c} * (P >> 1);
  return {R, P, chromaPitch, chromaImage};
}

// Neighbours and chroma pairs are read up to the cell past the last sampled one: rows must hold whole
// pairs, planar chroma whole samples, and a frame in one tensor its chroma after the luma.
bool rotateFits(const Tensor& x, const Tensor& y, const Tensor* c1, const Tensor* c2, Source source,
                uint32_t inputs, bool gray, const RotatePlanes& f) {
  const bool planar420 = source == Source::kI420 || source == Source::kYv12;
  bool fits =
      y.c >= (gray ? 1u : 3u) && y.n >= x.n && isType(y, DType::kUint8) && dataOf<void>(x) && dataOf<void>(y);
  // x.w counts bytes here, and four bytes carry two pixels with their shared U and V.
  if (source == Source::kYuyv) fits = fits && f.lumaPitch >= roundUp(x.w, 4);
  if (source == Source::kSemiPlanar) fits = fits && f.lumaPitch >= roundUp(x.w, 2);
  if (source == Source::kYuv422P) fits = fits && x.w % 2 == 0;
  if (planar420) {
    fits = fits && f.chromaPitch >= (uint64_t{x.w} + 1) / 2;
    // Both chroma tensors are read at the second's pitch and height; the third need only hold as many
    // bytes, which the size check below asks of each.
    if (inputs == 3) fits = fits && uint64_t{c1->h} * 2 >= x.h;
  }
  if (source == Source::kRgb) fits = fits && x.c >= 3;
  // An image in one tensor spans x.c planes of P bytes, so two channels leave P bytes behind the
  // luma: planar 4:2:2 fills them with two halves, 4:2:0 needs half of them.
  if (inputs == 1 && (source == Source::kSemiPlanar || source == Source::kYuv422P || planar420))
    fits = fits && x.c >= 2;
  // Each chroma tensor that is present must cover the whole batch, not only one image. Packed,
  // Y-plane and RGB sources take nothing from these tensors and skip the test.
  for (const Tensor* c : {c1, c2})
    if (c != nullptr && source != Source::kYPlane && source != Source::kYuyv && source != Source::kRgb)
      fits = fits && isType(*c, DType::kUint8) && dataOf<void>(*c) &&
             cpuTensorBytes(*c) >= uint64_t{x.n} * f.chromaImage;
  return fits;
}

// Image b of the batch: its luma, and its chroma inside the luma rows, behind the luma or in the chroma
// tensors; RGB planes travel as luma, U and V.
Frame rotateFrame(const Tensor& x, const Tensor* c1, const Tensor* c2, Source source, uint32_t inputs,
                  bool uFirst, const RotatePlanes& f, uint64_t b) {
  const bool planar420 = source == Source::kI420 || source == Source::kYv12;
  const uint64_t R = f.lumaPitch, P = f.lumaImage;
  const ChromaForm form = source == Source::kYuyv         ? ChromaForm::kPacked
                          : source == Source::kSemiPlanar ? ChromaForm::kSemiPlanar
                          : source == Source::kYuv422P    ? ChromaForm::kPlanar422
                                                          : ChromaForm::kPlanar420;
  const uint8_t* luma = dataOf<const uint8_t>(x) + b * x.c * P;
  // Y-plane and RGB frames also fall into the planar 4:2:0 form; fetch asks for no chroma offset
  // for them, so u and v may stay null for the Y plane.
  Frame frame{source, {luma, nullptr, nullptr, R, form, planar420 ? f.chromaPitch : R, x.w >> 1}};
  YuvImage& img = frame.image;
  const auto chroma = [&](const Tensor* c) { return dataOf<const uint8_t>(*c) + b * f.chromaImage; };
  if (source == Source::kYuyv) {
    // Packed bytes run Y0 U Y1 V, so U starts at byte 1 and V at byte 3.
    img.u = luma + 1;
    img.v = luma + 3;
  } else if (source == Source::kSemiPlanar) {
    const uint8_t* pairs = inputs == 1 ? luma + P : chroma(c1);
    img.u = pairs + (uFirst ? 0 : 1);
    img.v = pairs + (uFirst ? 1 : 0);
  } else if (source == Source::kYuv422P) {
    img.u = inputs == 1 ? luma + P : chroma(c1);
    img.v = inputs == 1 ? luma + P + (P >> 1) : chroma(c2);
  } else if (planar420) {
    // I420 holds U first, YV12 V first.
    const uint8_t* first = inputs == 1 ? luma + P : chroma(c1);
    // With P 307200 the second plane starts 384000 bytes after the luma, since each chroma plane
    // takes a quarter of the luma's size.
    const uint8_t* second = inputs == 1 ? luma + P + P / 4 : chroma(c2);
    img.u = source == Source::kI420 ? first : second;
    img.v = source == Source::kI420 ? second : first;
  } else if (source == Source::kRgb) {
    img.u = luma + P;
    img.v = luma + 2 * P;
  }
  return frame;
}

// Common forward of the YUV and RGB sources: type, input count, empty batch, layout and channel
// order, plane fit, then one sampled frame per image. The order decides which status a caller
// sees: where the input count is tested, a wrong one fails even with an empty batch, while an
// unknown channel order does not. Nothing is written to the output before the checks have passed.
uint32_t cropYuvRotateForward(Net* net, uint32_t env, uint32_t layer, Source source, bool gray,
                              const YuvNames& names) {
  const OpView op(net, env, layer);
  const ByteInputOperands io = OVRA_BYTE_INPUT_OPERANDS(op, kZelNUnsupported, names.floatInput);
  if (io.status != kZelNOk) return io.status;
  const Tensor *x = io.x, *y = io.y;
  if (!isType(*x, DType::kUint8)) {
    OVRA_REPORT("%s", names.wrongType);
    return kZelNBadArgument;
  }
  const auto& L = op.params<RotateLayer>();
  const uint32_t inputs = op.inputCount();
  const Tensor* c1 = inputs > 1 ? op.input(1) : nullptr;
  const Tensor* c2 = inputs > 2 ? op.input(2) : nullptr;
  const bool planar420 = source == Source::kI420 || source == Source::kYv12;
  uint32_t pairOrder = x->layout;
  // The interface's lines go under its own name: its closing text without "[ERROR] " and the stop.
  const std::string tag = names.interface == nullptr
                              ? std::string(OVRA_OPERATOR_TAG)
                              : std::string(names.interface + 8, std::strlen(names.interface) - 9);
  // The closing line is the forward's own, under its tag (not the lambda's).
  const OperatorTag forwardTag = operatorTag(__FILE__, __func__);
  // Ends a failure with the closing line, preceded by the interface line for unsupported cases
  // only, and passes the code through so that it can be returned directly.
  const auto fail = [&](uint32_t code) {
    if (names.interface != nullptr && code == kZelNUnsupported)
      report(tag.c_str(), __LINE__, "%s", names.interface);
    report(forwardTag.text(), __LINE__, "%s", names.failed);
    return code;
  };
  // Semi-planar frames come as one tensor or as luma plus pairs, planar ones as one tensor or
  // three. The remaining sources read only input 0, so their input count is not tested.
  if (source == Source::kSemiPlanar) {
    if (inputs != 1 && inputs != 2) {
      OVRA_REPORT(names.count, static_cast<int>(inputs));
      return fail(kZelNBadArgument);
    }
    if (inputs == 2 && !pairedFrameLayout(*x, *c1, names.shape, names.layouts, pairOrder))
      return fail(kZelNBadArgument);
  } else if ((source == Source::kYuv422P || planar420) && inputs != 1 && inputs != 3) {
    OVRA_REPORT(names.count, static_cast<int>(inputs));
    return fail(kZelNBadArgument);
  }
  if (x->n < 1) return kZelNOk;
  if (names.unsupported != nullptr) {
    const bool known =
        source != Source::kSemiPlanar || is(pairOrder, Layout::kNv21) || is(pairOrder, Layout::kNv12);
    // The channel order must be 0 or 1, and semi-planar input must also name NV21 or NV12 pairs.
    if (!known || L.channelOrder > 1) {
      report(tag.c_str(), __LINE__, names.unsupported,
             static_cast<int>(source == Source::kSemiPlanar ? pairOrder : L.channelOrder));
      return fail(kZelNUnsupported);
    }
  }
  const RotatePlanes planes = rotatePlanes(*x, c1, source, inputs);
  if (!rotateFits(*x, *y, c1, c2, source, inputs, gray, planes)) {
    OVRA_REPORT("[ERROR] Rotated crop from %ux%ux%ux%u into %ux%ux%ux%u.", x->n, x->c, x->h, x->w, y->n, y->c,
                y->h, y->w);
    return fail(kZelNBadArgument);
  }
  if (y->w < 1 || y->h < 1) return kZelNOk;
  // Of the sources here only I420, YV12 and planar RGB take the fused origin; semi-planar 4:2:0
  // uses the plain products.
  const RotatedMap m = rotatedMap(L, y->w, y->h, planar420 || source == Source::kRgb);
  const bool uFirst = is(pairOrder, Layout::kNv12);
  // A packed row holds two bytes a pixel.
  const uint32_t W = source == Source::kYuyv ? x->w >> 1 : x->w;
  // Output images lie y->c planes apart, so channels beyond the ones written keep their old
  // contents.
  const uint64_t Rout = rowPitch(*y), Pout = uint64_t{y->h} * Rout;
  for (uint64_t b = 0; b < x->n; ++b)
    sampleYuvImage(m, rotateFrame(*x, c1, c2, source, inputs, uFirst, planes, b), static_cast<int32_t>(W),
                   static_cast<int32_t>(x->h), gray, L.channelOrder, dataOf<uint8_t>(*y) + b * y->c * Pout,
                   Rout, Pout, y->w, y->h);
  return kZelNOk;
}

constexpr YuvNames kYuyvRgbNames = {
    "[ERROR] Unsupported Crop_YUYVToRGB_Rotate_Resize(FL).",
    "[ERROR] Wrong input data type in Crop_YUYVTORGB_Rotate_Resize.",
    nullptr,
    nullptr,
    nullptr,
    "[ERROR] Unsupperted Channel Order (%d) in Crop_YUYVTORGB_Rotate_Resize(U8_NEON/Bilinear).\n",
    "[ERROR] mf_ZelN_Crop_YUYVToRGB_Rotate_Resize_Neon_Quant_Inferface.",
    "[ERROR] mf_ZelN_Crop_YUYVToRGB_Rotate_Resize_U8_NEON."};
// The only table with shape and layout texts, since only semi-planar frames compare two tensors.
// Its unsupported text prints the pair order instead of the channel order.
constexpr YuvNames kNv21RgbNames = {
    "[ERROR] Unsupported Crop_NV21ToRGB_Rotate_Resize(FL).",
    "[ERROR] Wrong input data type in Crop_NV21TORGB_Rotate_Resize_Neon_forward.",
    "[ERROR] The number of inputs is wrong (%d) in Crop_NV21ToRGB_Rotate_Resize_U8.\n",
    "[ERROR] The parameter is wrong inCrop_NV21ToRGB_Rotate_Resize_U8_Neon (B:%d %d, C:%d %d, H:%d %d, W:%d "
    "%d).\n",
    "[ERROR] Unsupported input's layout (%d, %d) in Crop_NV21ToRGB_Rotate_Resize_U8_Neon.\n",
    "[ERROR] Unsupperted DataLayout(%d) in Crop_NV21TORGB_Rotate_Resize(U8_NEON/Bilinear).\n",
    "[ERROR] mf_ZelN_Crop_NV21ToRGB_Rotate_Resize_Neon_Quant_Inferface.",
    "[ERROR] mf_ZelN_Crop_NV21ToRGB_Rotate_Resize_U8_NEON."};
constexpr YuvNames kYuv422PRgbNames = {
    "[ERROR] Unsupported Crop_YUV422PToRGB_Rotate_Resize(FL).",
    "[ERROR] Wrong input data type in Crop_YUV422PTORGB_Rotate_Resize.",
    "[ERROR] The number of inputs is wrong (%d) in Crop_YUYV422PToRGB_Rotate_Resize_Neon_U8.\n",
    nullptr,
    nullptr,
    "[ERROR] Unsupperted Channel Order (%d) in Crop_YUV422PTORGB_Rotate_Resize(U8_NEON/Bilinear).\n",
    "[ERROR] mf_ZelN_Crop_YUV422PToRGB_Rotate_Resize_Neon_Quant_Inferface.",
    "[ERROR] mf_ZelN_Crop_YUV422PToRGB_Rotate_Resize_U8_NEON."};
// Both unsupported and interface are null: gray taken straight from luma has no channel order to
// reject.
constexpr YuvNames kYPlaneGrayNames = {"[ERROR] Unsupported Crop_YPlaneToGray_Rotate_Resize(FL).",
                                       "[ERROR] Wrong input data type in Crop_YPlaneToGray_Rotate_Resize.",
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       "[ERROR] mf_ZelN_Crop_YPlaneToGray_Rotate_Resize_U8_NEON."};
constexpr YuvNames kYuyvGrayNames = {"[ERROR] Unsupported Crop_YUYVToGray_Rotate_Resize(FL_C).",
                                     "[ERROR] Wrong input data type in Crop_YUYVTOGray_Rotate_Resize.",
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     "[ERROR] mf_ZelN_Crop_YUYVToGray_Rotate_Resize_U8_NEON."};

constexpr YuvNames kI420RgbNames = {
    "[ERROR] Unsupported Crop_I420ToRGB_Rotate_Resize(FL).",
    "[ERROR] Wrong input data type in Crop_I420TORGB_Rotate_Resize.",
    "[ERROR] The number of inputs is wrong (%d) in Crop_I420ToRGB_Rotate_Resize_U8_Neon.\n",
    nullptr,
    nullptr,
    "[ERROR] Unsupperted Channel Order (%d) in Crop_I420TORGB_Rotate_Resize(U8_NEON/Bilinear).\n",
    "[ERROR] mf_ZelN_Crop_I420ToRGB_Rotate_Resize_Neon_Quant_Inferface.",
    "[ERROR] mf_ZelN_Crop_I420ToRGB_Rotate_Resize_U8_NEON."};
// In sampling, YV12 differs from I420 only in which chroma plane comes first.
constexpr YuvNames kYv12RgbNames = {
    "[ERROR] Unsupported Crop_YV12ToRGB_Rotate_Resize(FL)",
    "[ERROR] Wrong input data type in Crop_YV12TORGB_Rotate_Resize_Neon_forward.",
    "[ERROR] The number of inputs is wrong (%d) in Crop_YV12ToRGB_Rotate_Resize_Neon_U8.\n",
    nullptr,
    nullptr,
    "[ERROR] Unsupperted Channel Order (%d) in Crop_YV12TORGB_Rotate_Resize(U8_NEON/Bilinear).\n",
    "[ERROR] mf_ZelN_Crop_YV12ToRGB_Rotate_Resize_Neon_Quant_Inferface.",
    "[ERROR] mf_ZelN_Crop_YV12ToRGB_Rotate_Resize_U8_NEON."};
// Gray output from RGB still checks the channel order, as it decides which plane gets the red
// weight.
constexpr YuvNames kRgbGrayNames = {
    "[ERROR] Unsupported Crop_RGBToGray_Rotate_Resize(FL).",
    "[ERROR] Wrong input data type in Crop_RGBToGray_Rotate_Resize.",
    nullptr,
    nullptr,
    nullptr,
    "[ERROR] Unsupperted Channel Order (%d) in Crop_RGBToGray_Rotate_Resize(U8_NEON/Bilinear).\n",
    "[ERROR] mf_ZelN_Crop_RGBToGray_Rotate_Resize_Neon_Quant_Inferface.",
    "[ERROR] mf_ZelN_Crop_RGBToGray_Rotate_Resize_U8_NEON."};

// Binds source, gray flag and messages at compile time, so each instance has the plain forward
// signature that the definitions below take.
template <Source S, bool Gray, const YuvNames& Names>
uint32_t cropYuvRotate(Net* n, uint32_t e, uint32_t l) {
  return cropYuvRotateForward(n, e, l, S, Gray, Names);
}

}  // namespace

const OpEnvDef kCropRotateResizeDef =
    plainOpEnvDef<kCpuCropRotateResizeClass, kCropRotateResizeEnvSize, Crop_Rotate_Resize_Neon_forward>();

constexpr uint32_t kEnv36 = 36, kEnv40 = 40;
// Its word 1, the scratch offset, comes with the net and outlives init.
const OpEnvDef kCropYv12ToRgbRotateResizeDef =
    opEnvDef<kEnv40, initKeepingScratch<kCpuCropYv12ToRgbRotateResizeClass, kEnv40>, ZelN_OpEnvNoOp,
             cropYuvRotate<Source::kYv12, false, kYv12RgbNames>>();
const OpEnvDef kCropI420ToRgbRotateResizeDef =
    plainOpEnvDef<kCpuCropI420ToRgbRotateResizeClass, kEnv36,
                  cropYuvRotate<Source::kI420, false, kI420RgbNames>>();
const OpEnvDef kCropRgbToGrayRotateResizeDef =
    plainOpEnvDef<kCpuCropRgbToGrayRotateResizeClass, kEnv36,
                  cropYuvRotate<Source::kRgb, true, kRgbGrayNames>>();
// Serves NV12 as well, because the pair order is taken from the tensor layout at run time.
const OpEnvDef kCropNv21ToRgbRotateResizeDef =
    plainOpEnvDef<kCpuCropNv21ToRgbRotateResizeClass, kEnv40,
                  cropYuvRotate<Source::kSemiPlanar, false, kNv21RgbNames>>();
const OpEnvDef kCropYuv422PToRgbRotateResizeDef =
    plainOpEnvDef<kCpuCropYuv422PToRgbRotateResizeClass, kEnv36,
                  cropYuvRotate<Source::kYuv422P, false, kYuv422PRgbNames>>();
const OpEnvDef kCropYuyvToRgbRotateResizeDef =
    plainOpEnvDef<kCpuCropYuyvToRgbRotateResizeClass, kEnv36,
                  cropYuvRotate<Source::kYuyv, false, kYuyvRgbNames>>();
// Only the first plane of each image in input 0 is read.
const OpEnvDef kCropYPlaneToGrayRotateResizeDef =
    plainOpEnvDef<kCpuCropYPlaneToGrayRotateResizeClass, kEnv36,
                  cropYuvRotate<Source::kYPlane, true, kYPlaneGrayNames>>();
const OpEnvDef kCropYuyvToGrayRotateResizeDef =
    plainOpEnvDef<kCpuCropYuyvToGrayRotateResizeClass, kEnv36,
                  cropYuvRotate<Source::kYuyv, true, kYuyvGrayNames>>();

}  // namespace vorta::ovra::cpu
