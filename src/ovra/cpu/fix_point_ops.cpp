#include "ovra/cpu/fix_point_ops.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "ovra/cpu/io_layouts.h"
#include "ovra/cpu/tensor_box.h"
#include "runtime/base/arith.h"

namespace vorta::ovra::cpu {
namespace {

struct FixPointLayer {
  LayerHead head;
  uint32_t factor;  ///< an accelerator integer is the real value times this
  uint32_t kind;
  uint8_t pads[4];  ///< read by the shape inference of kind 4 only
};

// Kinds of conversion; a kind names a group that both layers treat alike.
bool isQuantising(uint32_t kind) { return kind == 0 || kind == 1 || kind == 5; }
bool isSharing(uint32_t kind) { return kind >= 8 && kind <= 10; }
constexpr uint32_t kToNhwc = 2, kDense = 3;

constexpr uint32_t kFloatPlaneQuantum = 4, kByteRowQuantum = 8, kShortRowQuantum = 4;

// The CPU side as these layers address it, whatever its extents say: float planes of ceil(h w / 4)
// with packed rows, 8-bit rows of ceil(w / 8), 16-bit rows of ceil(w / 4). Counts are in elements.
struct CpuSide {
  uint32_t elementBytes = 0;
  uint64_t row = 0, plane = 0;
};

bool cpuSideOf(uint32_t type, uint32_t h, uint32_t w, CpuSide& s) {
  switch (static_cast<DType>(type)) {
    case DType::kFloat32: s = {4, w, roundUp(h * w, kFloatPlaneQuantum)}; return true;
    case DType::kUint16:
      s = {2, roundUp(w, kShortRowQuantum), uint64_t{h} * roundUp(w, kShortRowQuantum)};
      return true;
    case DType::kUint8:
      s = {1, roundUp(w, kByteRowQuantum), uint64_t{h} * roundUp(w, kByteRowQuantum)};
      return true;
    default: return false;
  }
}

// The accelerator's padded planar form: rows padded to a multiple of extents[0], or each image's
// channels padded to a multiple of extents[2] with zero planes.
struct Padding {
  uint64_t afterRow = 0, afterImage = 0;
};

// False, with the report, when the extents name no padding form. A zero quantum names none either,
// as nothing can be rounded up to a multiple of it.
bool paddingOf(const Tensor& acc, uint32_t c, uint32_t h, uint32_t w, Padding& p) {
  const uint32_t* e = acc.extents;
  uint32_t fault = 0;
  if (e[0] != 1) {
    if (e[0] == 0)
      fault = 1;
    else
      p.afterRow = (uint64_t{w} + e[0] - 1) / e[0] * e[0] - w;
  } else if (e[1] != 1) {
    fault = 1;
  } else if (e[2] != 1) {
    if (e[2] == 0)
      fault = 3;
    else
      p.afterImage = ((uint64_t{c} + e[2] - 1) / e[2] * e[2] - c) * h * w;
  } else {
    fault = e[3] != 1 ? 3 : 4;
  }
  if (fault != 0) OVRA_REPORT("Error Alignment in fixPoint [%d].\n", static_cast<int>(fault));
  return fault == 0;
}

// The rows of a CPU tensor against the accelerator's padded form: `row(cpuOffset, accOffset)` for every
// row of w elements, `pad(accOffset, count)` for every run of padding, in the accelerator's order.
template <class RowFn, class PadFn>
void walkPadded(const Tensor& cpuTensor, const CpuSide& s, const Padding& p, RowFn row, PadFn pad) {
  uint64_t acc = 0;
  const uint64_t c = cpuTensor.c, h = cpuTensor.h, w = cpuTensor.w;
  for (uint64_t b = 0; b < cpuTensor.n; ++b) {
    for (uint64_t k = 0; k < c; ++k)
      for (uint64_t y = 0; y < h; ++y) {
        row((b * c + k) * s.plane + y * s.row, acc);
        acc += w;
        if (p.afterRow) pad(acc, p.afterRow), acc += p.afterRow;
      }
    if (p.afterImage) pad(acc, p.afterImage), acc += p.afterImage;
  }
}

// The routes that run over In's images write that many of Out's: refused when Out holds fewer.
bool holdsImages(const Tensor& out, uint32_t images, const char* layer) {
  if (out.n >= images) return true;
  OVRA_REPORT("Error: %s output of %u images for %u input images.", layer, out.n, images);
  return false;
}

// Both tensors' data, or a report of the missing address.
bool hasData(const Tensor& x, const Tensor& y, const char* layer) {
  if (dataOf<void>(x) && dataOf<void>(y)) return true;
  OVRA_REPORT("Error: %s input data %p, output data %p.", layer, dataOf<void>(x), dataOf<void>(y));
  return false;
}

uint32_t quantisingPack(const OpView& op, const Tensor& in, Tensor& out) {
  Padding pad;
  if (!paddingOf(out, in.c, in.h, in.w, pad)) return kZelNBadArgument;
  const bool fromFloat = isType(in, DType::kFloat32), toBytes = isType(out, DType::kUint8);
  if ((!fromFloat && !isType(in, DType::kUint8)) || (!toBytes && !isType(out, DType::kInt32))) {
    OVRA_REPORT("Error data type. %d %d \n", static_cast<int>(in.dataType), static_cast<int>(out.dataType));
    return kZelNBadArgument;
  }
  if (!holdsImages(out, in.n, "fixPoint") || !hasData(in, out, "fixPoint")) return kZelNBadArgument;
  CpuSide s;
  cpuSideOf(in.dataType, in.h, in.w, s);
  const uint64_t w = in.w;
  const float F = static_cast<float>(op.params<FixPointLayer>().factor);
  const float inFactor = in.scale * F;
  const int32_t zIn = static_cast<uint8_t>(in.zeroPoint);  // an 8-bit tensor's zero point is its low byte
  const auto run = [&](auto* dst, auto convert) {
    using D = std::remove_pointer_t<decltype(dst)>;
    walkPadded(
        in, s, pad,
        [&](uint64_t from, uint64_t to) {
          if (fromFloat) {
            const float* src = dataOf<const float>(in) + from;
            for (uint64_t x = 0; x < w; ++x) dst[to + x] = convert(src[x]);
          } else {
            const uint8_t* src = dataOf<const uint8_t>(in) + from;
            for (uint64_t x = 0; x < w; ++x) dst[to + x] = convert(src[x]);
          }
        },
        [&](uint64_t at, uint64_t count) { std::fill(dst + at, dst + at + count, D{0}); });
  };
  if (toBytes) {
    run(dataOf<uint8_t>(out), [](auto v) {
      if constexpr (std::is_same_v<decltype(v), float>)
        return sat8(v);
      else
        return v;  // bytes pass unchanged: the input's scale and zero point are not applied
    });
  } else {
    run(dataOf<int32_t>(out), [&](auto v) {
      if constexpr (std::is_same_v<decltype(v), float>)
        return saturate_trunc<int32_t>(v * F);
      else
        return saturate_trunc<int32_t>(static_cast<float>(v - zIn) * inFactor);
    });
  }
  return kZelNOk;
}

uint32_t dequantisingUnpack(const OpView& op, const Tensor& in, Tensor& out) {
  Padding pad;
  if (!paddingOf(in, out.c, out.h, out.w, pad)) return kZelNBadArgument;
  if (!isType(in, DType::kInt32)) {
    OVRA_REPORT("Error data type. %d %d \n", static_cast<int>(in.dataType), static_cast<int>(out.dataType));
    return kZelNBadArgument;
  }
  if (isType(out, DType::kInt32)) {
    OVRA_REPORT("Error NEON Don't Support S32 type yet.");
    return kZelNBadArgument;
  }
  const bool toFloat = isType(out, DType::kFloat32);
  if (!toFloat && !isType(out, DType::kUint8)) {
    OVRA_REPORT("Error data type. %d %d \n", static_cast<int>(in.dataType), static_cast<int>(out.dataType));
    return kZelNBadArgument;
  }
  const uint32_t F = op.params<FixPointLayer>().factor;
  if (F == 0) {
    OVRA_REPORT("Error: fixed-point factor 0 in unfixPoint.");
    return kZelNBadArgument;
  }
  if (!holdsImages(out, in.n, "unfixPoint") || !hasData(in, out, "unfixPoint")) return kZelNBadArgument;
  CpuSide s;
  cpuSideOf(out.dataType, out.h, out.w, s);
  // The CPU tensor's images follow the accelerator's n.
  Tensor shape = out;
  shape.n = in.n;
  const int32_t* src = dataOf<const int32_t>(in);
  const uint64_t w = out.w;
  const float toReal = 1.0f / static_cast<float>(F);
  const float toCode = 1.0f / (out.scale * static_cast<float>(F));
  const auto zOut =
      static_cast<float>(static_cast<uint8_t>(out.zeroPoint));  // an 8-bit zero point is its low byte
  walkPadded(
      shape, s, pad,
      [&](uint64_t to, uint64_t from) {
        if (toFloat) {
          float* dst = dataOf<float>(out) + to;
          for (uint64_t x = 0; x < w; ++x) dst[x] = static_cast<float>(src[from + x]) * toReal;
        } else {
          uint8_t* dst = dataOf<uint8_t>(out) + to;
          for (uint64_t x = 0; x < w; ++x) dst[x] = sat8(zOut + static_cast<float>(src[from + x]) * toCode);
        }
      },
      [](uint64_t, uint64_t) {});
  return kZelNOk;
}

// Strides of the CPU side along (n, c, h, w), and of dense NHWC along the same axes.
void cpuStrides(const CpuSide& s, uint32_t c, int64_t st[4]) {
  st[0] = static_cast<int64_t>(c * s.plane), st[1] = static_cast<int64_t>(s.plane);
  st[2] = static_cast<int64_t>(s.row), st[3] = 1;
}
void nhwcStrides(const Tensor& t, int64_t st[4]) {
  st[3] = t.c, st[2] = int64_t{t.w} * t.c, st[1] = 1, st[0] = int64_t{t.h} * t.w * t.c;
}

// Dense NHWC and the CPU layout of the tensor `cpu`'s type, either way; false for another type.
bool transposeNhwc(const Tensor& cpuTensor, const Tensor& nhwc, bool toNhwc, uint32_t type) {
  CpuSide s;
  if (!cpuSideOf(type, cpuTensor.h, cpuTensor.w, s)) return false;
  int64_t cpuSt[4], accSt[4];
  cpuStrides(s, cpuTensor.c, cpuSt);
  nhwcStrides(nhwc, accSt);
  const Tensor& from = toNhwc ? cpuTensor : nhwc;
  const Tensor& to = toNhwc ? nhwc : cpuTensor;
  const int64_t* src = toNhwc ? cpuSt : accSt;
  const int64_t* dst = toNhwc ? accSt : cpuSt;
  // In destination order: NHWC moves (n, h, w, c), the planar side (n, c, h, w).
  const uint32_t nhwcOrder[4] = {0, 2, 3, 1}, planarOrder[4] = {0, 1, 2, 3};
  const uint32_t* order = toNhwc ? nhwcOrder : planarOrder;
  const uint64_t extent[4] = {from.n, cpuTensor.c, cpuTensor.h, cpuTensor.w};
  StridedBox box;
  box.rank = 4;
  for (uint32_t k = 0; k < 4; ++k) {
    box.extent[k] = extent[order[k]];
    box.src[k] = src[order[k]];
    box.dst[k] = dst[order[k]];
  }
  Tensor typed = from;
  typed.dataType = type;
  return copyBox(typed, 0, to, box);
}

// Rows (or float planes) of the first image between the CPU layout and the accelerator's dense one.
// The moves may share one buffer: packing runs forward, unpacking backward.
bool denseMove(const Tensor& cpuTensor, const Tensor& dense, bool pack, uint32_t type) {
  CpuSide s;
  if (!cpuSideOf(type, cpuTensor.h, cpuTensor.w, s)) return false;
  const uint64_t images = cpuTensor.n >= 1 && dense.n >= 1 ? 1 : 0;
  const bool isFloat = is(type, DType::kFloat32);
  const uint64_t runs = images * cpuTensor.c * (isFloat ? 1 : cpuTensor.h);
  const uint64_t span = isFloat ? uint64_t{cpuTensor.h} * cpuTensor.w : cpuTensor.w;
  const uint64_t cpuPitch = isFloat ? s.plane : s.row;
  auto* cpuData = dataOf<uint8_t>(cpuTensor);
  auto* denseData = dataOf<uint8_t>(dense);
  const uint64_t bytes = span * s.elementBytes;
  for (uint64_t i = 0; i < runs; ++i) {
    const uint64_t r = pack ? i : runs - 1 - i;
    uint8_t* c = cpuData + r * cpuPitch * s.elementBytes;
    uint8_t* d = denseData + r * bytes;
    if (pack)
      std::memmove(d, c, bytes);
    else
      std::memmove(c, d, bytes);
  }
  return true;
}

bool sameShape(const Tensor& in, const Tensor& out) {
  if (in.c == out.c && in.h == out.h && in.w == out.w) return true;
  OVRA_REPORT("Error size don't match.");
  return false;
}

bool sameForm(const Tensor& a, const Tensor& b) {
  return a.layout == b.layout && std::memcmp(a.extents, b.extents, sizeof a.extents) == 0;
}

bool planarToNhwc(const Tensor& in, const Tensor& out) {
  return is(in.layout, Layout::kPlanar) && is(out.layout, Layout::kNhwc);
}

// fixPoint kinds 2, 3 and 8 to 10: In, a CPU tensor, to Out in the accelerator's layout.
uint32_t packLayout(uint32_t kind, const Tensor& x, Tensor& y) {
  if (isSharing(kind) && sameForm(x, y)) {
    y.data = x.data;
    y.dataType = x.dataType;
    return kZelNOk;
  }
  if (isSharing(kind) && !planarToNhwc(x, y)) {
    OVRA_REPORT("Error, VUDAV [%d] parameter doesn't support! \n", static_cast<int>(kind));
    return kZelNBadArgument;
  }
  if (!hasData(x, y, "fixPoint")) return kZelNBadArgument;
  if (planarToNhwc(x, y)) {
    CpuSide s;
    if (!cpuSideOf(x.dataType, x.h, x.w, s)) {
      OVRA_REPORT("Error: fixPoint of data type %u to NHWC.", x.dataType);
      return kZelNUnsupported;
    }
    if (!holdsImages(y, x.n, "fixPoint")) return kZelNBadArgument;
    y.dataType = x.dataType;
    transposeNhwc(x, y, true, x.dataType);
    return kZelNOk;
  }
  return denseMove(x, y, true, x.dataType) ? kZelNOk : kZelNBadArgument;
}

// unfixPoint kinds 2, 3 and 8 to 10: In, in the accelerator's layout, to Out, a CPU tensor.
uint32_t unpackLayout(uint32_t kind, const Tensor& x, Tensor& y) {
  const bool fromNhwc = is(x.layout, Layout::kNhwc);
  if (isSharing(kind)) {
    if (!fromNhwc) return kZelNBadArgument;
    if (is(y.layout, Layout::kNhwc)) {
      if (!sameForm(x, y)) return kZelNBadArgument;
      y.data = x.data;
      return kZelNOk;
    }
    if (!is(y.layout, Layout::kPlanar) || !hasData(x, y, "unfixPoint")) return kZelNBadArgument;
    if (!holdsImages(y, x.n, "unfixPoint")) return kZelNBadArgument;
    return transposeNhwc(y, x, false, x.dataType) ? kZelNOk : kZelNBadArgument;
  }
  if (!hasData(x, y, "unfixPoint")) return kZelNBadArgument;
  if (kind == kToNhwc && fromNhwc && is(y.layout, Layout::kPlanar)) {
    if (!isType(x, DType::kFloat32)) return kZelNBadArgument;
    if (!holdsImages(y, x.n, "unfixPoint")) return kZelNBadArgument;
    transposeNhwc(y, x, false, x.dataType);
    return kZelNOk;
  }
  return denseMove(y, x, false, x.dataType) ? kZelNOk : kZelNBadArgument;
}

// The two sides of the boundary: fixPoint turns a CPU tensor into the accelerator's form, unfixPoint
// turns the accelerator's result back.
struct Direction {
  const char* layer;  ///< the layer's name in its reports
  uint32_t (*quantised)(const OpView& op, const Tensor& in, Tensor& out);  ///< kinds 0, 1 and 5
  uint32_t (*laidOut)(uint32_t kind, const Tensor& in, Tensor& out);       ///< kinds 2, 3 and 8 to 10
};
constexpr Direction kPack{"fixPoint", quantisingPack, packLayout};
constexpr Direction kUnpack{"unfixPoint", dequantisingUnpack, unpackLayout};

template <const Direction& D>
uint32_t fixPointRun(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status] = OVRA_OPERANDS(op);
  if (status != kZelNOk) return status;
  if (!sameShape(*x, *y)) return kZelNBadArgument;
  const uint32_t kind = op.params<FixPointLayer>().kind;
  if (isQuantising(kind)) return D.quantised(op, *x, *y);
  if (kind != kToNhwc && kind != kDense && !isSharing(kind)) {
    OVRA_REPORT("Error ,no support type in %s [%d] \n", D.layer, static_cast<int>(kind));
    return kZelNBadArgument;
  }
  return D.laidOut(kind, *x, *y);
}

}  // namespace

const OpEnvDef kFixPointDef = plainOpEnvDef<kCpuFixPointClass, kFixPointEnvSize, fixPointRun<kPack>>();
const OpEnvDef kUnfixPointDef = plainOpEnvDef<kCpuUnfixPointClass, kFixPointEnvSize, fixPointRun<kUnpack>>();

}  // namespace vorta::ovra::cpu
