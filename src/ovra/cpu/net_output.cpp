#include "ovra/core/class_ids.h"
#include "ovra/cpu/cpu_classes.h"
#include "ovra/cpu/io_layouts.h"
#include "ovra/cpu/net_input.h"
#include "ovra/layers/layer_catalogue.h"

namespace vorta::ovra::cpu {
namespace {

constexpr uint32_t kUnfixPoint = static_cast<uint32_t>(layers::OpType::kUnfixPoint);
constexpr uint32_t kExternalOp = static_cast<uint32_t>(layers::OpType::kExternalOp);
constexpr uint32_t kUnfixKindAt = 36;  // layer word 9

// The layer type of the layer at `offset`; a layer of unknown class counts as none.
uint32_t opTypeOf(const Net* net, uint32_t offset) {
  if (offset == 0) return UINT32_MAX;
  const LayerDef* def = layers::layerDefById(classIdOfWord(*at<uint32_t>(net, offset)));
  return def == nullptr ? UINT32_MAX : def->opType;
}

bool sameExtents(const LayerIo& l, const Tensor& t) {
  return std::memcmp(l.extents, t.extents, sizeof(l.extents)) == 0;
}
bool unitExtents(const Tensor& t) {
  for (uint32_t e : t.extents) {
    if (e != 1) return false;
  }
  return true;
}

template <class Src, class Dst, class Convert>
uint32_t toCaller(const LayerIo& l, const CallerPitches& p, const Tensor& t, bool floatTensor, bool nhwc,
                  Convert convert) {
  RETURN_OVRA(planarCheck("Output", l, t, floatTensor, sizeof(Src), cpuTensorBytes(t)));
  const Src* src = dataOf<const Src>(t);
  Dst* dst = reinterpret_cast<Dst*>(static_cast<uintptr_t>(l.data));
  const Dims s = dimsOfLayer(l);
  each4(s, [&](uint64_t b, uint64_t k, uint64_t y, uint64_t x) {
    const uint64_t from = floatTensor ? floatPlanar(t, b, k, y, x) : paddedRows(t, b, k, y, x);
    const uint64_t to =
        nhwc ? b * p.batch + y * p.row + x * p.x + k : b * p.batch + k * p.plane + y * p.row + x;
    dst[to] = convert(src[from]);
  });
  return kZelNOk;
}
template <class E>
E same(E x) {
  return x;
}

template <class E>
uint32_t fiveDToCaller(const LayerIo& l, const CallerPitches& p, const Tensor& t) {
  const uint64_t n = l.dims[0], c = l.dims[1], h = l.dims[2], w = l.dims[3], d = l.dims[4];
  const uint64_t rt = up(t.w, t.extents[4]);
  RETURN_OVRA(fitCheck("Output", l, t, cpuTensorBytes(t), [&] {
    return endOf(dimsOfLayer(l), (Wide{n} * c * d * h - 1) * rt + w - 1, sizeof(E), true);
  }));
  const auto* src = dataOf<const E>(t);
  E* dst = reinterpret_cast<E*>(static_cast<uintptr_t>(l.data));
  for (uint64_t b = 0; b < n; ++b)
    for (uint64_t k = 0; k < c; ++k)
      for (uint64_t z = 0; z < d; ++z)
        for (uint64_t y = 0; y < h; ++y) {
          std::memcpy(dst + b * p.batch + k * p.volume + z * p.plane + y * p.row,
                      src + (((b * c + k) * d + z) * h + y) * rt, w * sizeof(E));
        }
  return kZelNOk;
}

template <class E>
void denseTranspose(const LayerIo& l, const Tensor& t, bool toNhwc) {
  const auto* src = dataOf<const E>(t);
  E* dst = reinterpret_cast<E*>(static_cast<uintptr_t>(l.data));
  // The tensor's geometry places the element read, the caller's dims the element written.
  const Dims s = dimsOfLayer(l);
  auto planar = [](const Dims& g, uint64_t b, uint64_t k, uint64_t y, uint64_t x) {
    return ((b * g.c + k) * g.h + y) * g.w + x;
  };
  auto nhwc = [](const Dims& g, uint64_t b, uint64_t k, uint64_t y, uint64_t x) {
    return k + g.c * (x + g.w * (y + b * g.h));
  };
  const Dims tensor{t.n, t.c, t.h, t.w, t.d};
  each4(s, [&](uint64_t b, uint64_t k, uint64_t y, uint64_t x) {
    if (toNhwc) {
      dst[nhwc(s, b, k, y, x)] = src[planar(tensor, b, k, y, x)];
    } else {
      dst[planar(s, b, k, y, x)] = src[nhwc(tensor, b, k, y, x)];
    }
  });
}

bool imageLayout(uint32_t layout) {
  return is(layout, Layout::kNv21) || is(layout, Layout::kNv12) || is(layout, Layout::kYv12) ||
         is(layout, Layout::kI420) || is(layout, Layout::kYuv422P) || is(layout, Layout::kYuyv);
}

// Every layout reads the caller's dims out of the tensor, so none may exceed the tensor's: the depth
// only where the layout has one, and an image layout's channel count names its planes, whose bytes
// (two planes of chroma layouts a batch item, one of YUYV) the tensor must hold.
uint32_t dimsCheck(const LayerIo& l, const Tensor& t) {
  const bool image = imageLayout(l.layout);
  return fitCheck(
      "Output", l, t, cpuTensorBytes(t),
      [&] { return image ? imageEnd<Wide>(l.dims[0], is(l.layout, Layout::kYuyv) ? 1 : 2, t) : Wide{0}; },
      image);
}

uint32_t channelCheck(const LayerIo& l, uint32_t want, const char* message) {
  if (l.dims[1] == want) return kZelNOk;
  OVRA_REPORT("%s", message);
  return kZelNBadArgument;
}

uint32_t imageToCaller(const LayerIo& l, const Tensor& t, CallerPitches p) {
  const uint32_t layout = l.layout;
  const bool semi = is(layout, Layout::kNv21) || is(layout, Layout::kNv12);
  const bool planar420 = is(layout, Layout::kYv12) || is(layout, Layout::kI420);
  const bool planar422 = is(layout, Layout::kYuv422P);
  if (semi) RETURN_OVRA(channelCheck(l, 2, "[ERROR] Wrong channel size in NV21 or NV12 format!"));
  if (planar420) RETURN_OVRA(channelCheck(l, 2, "[ERROR] Wrong channel size in YV12 format!"));
  if (planar422) RETURN_OVRA(channelCheck(l, 2, "[ERROR] Wrong channel size in YUV422P format of output!"));
  if (is(layout, Layout::kYuyv))
    RETURN_OVRA(channelCheck(l, 1, "[ERROR] The channel size of output of YUYV is wrong!"));
  bool swap = false;
  if (semi) {
    const bool ok =
        (is(layout, Layout::kNv12) && (is(t.layout, Layout::kNv21) || is(t.layout, Layout::kNv12))) ||
        (is(layout, Layout::kNv21) && is(t.layout, Layout::kNv21));
    if (!ok) {
      OVRA_REPORT("[ERROR] Unsupported data layout transform in Output OpEnv!");
      return kZelNUnsupported;
    }
    swap = is(layout, Layout::kNv12) && is(t.layout, Layout::kNv21);
  }
  // The tensor's geometry places the bytes read (its chroma after its own rows), the caller's dims the
  // bytes written.
  const uint64_t n = l.dims[0], h = l.dims[2], w = l.dims[3];
  const uint64_t rt = up(t.w, t.extents[3]), luma = rt * t.h;
  const auto* src = dataOf<const uint8_t>(t);
  auto* dst = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(l.data));
  if (is(layout, Layout::kYuyv)) p.batch = up(up(p.row * h, l.extents[1]), l.extents[2]);
  for (uint64_t b = 0; b < n; ++b) {
    const uint8_t* s = src + b * t.c * t.h * rt;
    uint8_t* o = dst + b * p.batch;
    copyRows(o, p.row, s, rt, w, h);
    if (semi) {
      for (uint64_t i = 0; i < semiChromaRows(h); ++i) {
        const uint8_t* from = s + luma + i * rt;
        uint8_t* to = o + p.plane + i * p.row;
        if (swap) {
          for (uint64_t x = 0; x < w; ++x) to[x ^ 1] = from[x];
        } else {
          std::memcpy(to, from, w);
        }
      }
    } else if (planar420) {
      const uint64_t second = p.plane + up(p.chromaRow * (h / 2), l.extents[1]);
      for (uint64_t i = 0; i < h / 2; ++i) {
        std::memcpy(o + p.plane + i * p.chromaRow, s + luma + i * rt, w / 2);
        std::memcpy(o + second + i * p.chromaRow, s + luma + luma / 2 + i * rt, w / 2);
      }
    } else if (planar422) {
      const uint64_t second = p.plane + up(p.chromaRow * h, l.extents[1]);
      for (uint64_t i = 0; i < h; ++i) {
        const uint64_t from = luma + (i & 1) * (w / 2) + (i >> 1) * rt;
        std::memcpy(o + p.plane + i * p.chromaRow, s + from, w / 2);
        std::memcpy(o + second + i * p.chromaRow, s + from + luma / 2, w / 2);
      }
    }
  }
  return kZelNOk;
}

uint32_t generalPath(const LayerIo& l, const Tensor& t) {
  CallerPitches p = callerPitches(l);
  const uint32_t type = l.dataType;
  const uint32_t layout = l.layout;
  const bool nhwc = is(layout, Layout::kNhwc);
  if (is(type, DType::kFloat32) || is(type, DType::kInt32)) {
    if (is(layout, Layout::kPlanar)) p.batch = p.plane * l.dims[1];  // the batch quantum is not applied
  }
  if (is(type, DType::kFloat32)) {
    if (!isType(t, DType::kFloat32)) {
      OVRA_REPORT("[ERROR] Unsupported Data Type in output.");
      return kZelNUnsupported;
    }
    if (is(layout, Layout::kPlanar) || nhwc) return toCaller<float, float>(l, p, t, true, nhwc, same<float>);
    if (is(layout, Layout::kPlanar5D) && (is(t.layout, Layout::kPlanar) || is(t.layout, Layout::kPlanar5D))) {
      return fiveDToCaller<float>(l, p, t);
    }
    OVRA_REPORT("[ERROR] Unsupported data layout transform in Output OpEnv!");
    return kZelNUnsupported;
  }
  if (is(type, DType::kUint8)) {
    if (isType(t, DType::kFloat32)) {
      if ((is(layout, Layout::kPlanar) || nhwc) && is(t.layout, Layout::kPlanar)) {
        return toCaller<float, uint8_t>(l, p, t, true, nhwc, sat8);
      }
      OVRA_REPORT("Unsupported data layout transform in Output OpEnv!");
      return kZelNUnsupported;
    }
    if (!isType(t, DType::kUint8)) {
      OVRA_REPORT("Unsupported data type in Output OpEnv!");
      return kZelNUnsupported;
    }
    if (is(layout, Layout::kPlanar) || nhwc)
      return toCaller<uint8_t, uint8_t>(l, p, t, false, nhwc, same<uint8_t>);
    if (is(layout, Layout::kPlanar5D)) {
      return is(t.layout, Layout::kPlanar5D) ? fiveDToCaller<uint8_t>(l, p, t) : kZelNOk;
    }
    if (imageLayout(layout)) return imageToCaller(l, t, p);
    OVRA_REPORT("[ERROR] Unsupported Layout of Output Data (%d).\n", layout);
    return kZelNUnsupported;
  }
  if (is(type, DType::kUint16)) {
    if (is(layout, Layout::kPlanar) || nhwc) {
      if (!is(t.layout, Layout::kPlanar)) {
        OVRA_REPORT(nhwc ? "[ERROR] Unsupported data layout in NHWC2NCHW(U16) of output."
                         : "[ERROR] Unsupported data layout in NCHW2NCHW(U16) of output.");
        return kZelNUnsupported;
      }
      return toCaller<uint16_t, uint16_t>(l, p, t, false, nhwc, same<uint16_t>);
    }
    OVRA_REPORT("[ERROR] Unsupported data layout in output(U16).");
    return kZelNUnsupported;
  }
  if (is(type, DType::kInt32)) {
    if (!is(layout, Layout::kPlanar) || !is(t.layout, Layout::kPlanar)) return kZelNUnsupported;
    return toCaller<int32_t, int32_t>(l, p, t, true, false, same<int32_t>);
  }
  OVRA_REPORT("[ERROR] Unsupported Data Type in output.");
  return kZelNUnsupported;
}

}  // namespace

uint32_t outputReshape(Net* net, uint32_t envOffset, uint32_t layer) {
  OpView v(net, envOffset, layer);
  const LayerIo& l = v.params<LayerIo>();
  Tensor* t = v.input();
  if (t == nullptr || t->producer == 0) return kZelNOk;
  if (opTypeOf(net, t->producer) == kUnfixPoint) {
    const auto* q = at<LayerHead>(net, t->producer);
    const uint32_t kind = load<uint32_t>(q, kUnfixKindAt);
    if (kind >= 8 && kind <= 10) {
      Tensor* u = q->inputs.count == 0 ? nullptr : at<Tensor>(net, listAt(net, q->inputs, 0));
      if (u != nullptr && sameExtents(l, *t) && l.layout == t->layout && is(l.layout, Layout::kNhwc)) {
        u->data = l.data;
        t->data = l.data;
      }
      if (u != nullptr) u->dataType = l.dataType;
      t->dataType = l.dataType;
      return kZelNOk;
    }
    if (!is(l.layout, Layout::kPlanar)) return kZelNOk;
    bool unit = true;
    for (uint32_t e : l.extents) unit = unit && e == 1;
    if (unit && ((isType(*t, DType::kUint8) && t->w % 8 == 0) ||
                 (isType(*t, DType::kFloat32) && (uint64_t{t->h} * t->w) % 4 == 0))) {
      t->data = l.data;
    }
  }
  return t->data != 0 ? kZelNOk : kZelNBadArgument;
}

uint32_t outputForward(Net* net, uint32_t envOffset, uint32_t layer) {
  OpView v(net, envOffset, layer);
  const LayerIo& l = v.params<LayerIo>();
  const Tensor* t = v.input();
  if (t == nullptr) {
    OVRA_REPORT("Error: the Output layer has no tensor.");
    return kZelNBadArgument;
  }
  const NetHeader* h = header(net);
  const uint32_t lastOp = h->ops.count == 0 ? 0 : arrayData(net, h->ops)[h->ops.count - 1];
  if (t->data != l.data && opTypeOf(net, lastOp) == kExternalOp) {
    if (l.data == 0 || t->data == 0) {
      OVRA_REPORT("Error: output data %p, tensor data %p.", reinterpret_cast<void*>(l.data), dataOf(*t));
      return kZelNBadArgument;
    }
    // The whole tensor moves: it must lie within its own storage and within the caller's buffer.
    const Wide bytes = Wide{t->c} * t->h * t->w * elementSize(t->dataType);
    const Wide buffer = Wide{l.dims[0]} * l.dims[1] * l.dims[2] * l.dims[3] * elementSize(l.dataType);
    const uint64_t room = cpuTensorBytes(*t);
    if (room == UINT64_MAX || bytes > room || bytes > buffer) {
      OVRA_REPORT("[ERROR] The Output copy of %llu bytes passes its tensor or the caller's buffer.",
                  static_cast<unsigned long long>(bytes));
      return kZelNBadArgument;
    }
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(l.data)), dataOf(*t),
                static_cast<size_t>(bytes));
    return kZelNOk;
  }
  if (static_cast<int32_t>(l.dims[0]) < 1) return kZelNOk;
  if (t->data == l.data) return kZelNOk;  // the producer wrote straight into the caller's buffer
  if (l.data == 0 || t->data == 0) {
    OVRA_REPORT("Error: output data %p, tensor data %p.", reinterpret_cast<void*>(l.data), dataOf(*t));
    return kZelNBadArgument;
  }
  RETURN_OVRA(dimsCheck(l, *t));
  if (sameExtents(l, *t) && unitExtents(*t) && opTypeOf(net, t->producer) == kUnfixPoint) {
    const uint32_t type = l.dataType;
    const bool movable = is(type, DType::kUint16) || is(type, DType::kUint8) || is(type, DType::kFloat32);
    if (l.layout == t->layout) {
      uint64_t count = uint64_t{l.dims[0]} * l.dims[1] * l.dims[2] * l.dims[3];
      if (is(l.layout, Layout::kPlanar5D) || is(l.layout, Layout::kNdhwc)) count *= l.dims[4];
      RETURN_OVRA(
          fitCheck("Output", l, *t, cpuTensorBytes(*t), [&] { return Wide{count} * elementSize(type); }));
      std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(l.data)), dataOf(*t),
                  count * elementSize(type));
      return kZelNOk;
    }
    if (is(t->layout, Layout::kPlanar) && is(l.layout, Layout::kNhwc)) {
      if (!movable) return kZelNBadArgument;
      if (t->dataType != type) return kZelNOk;
      if (is(type, DType::kFloat32)) denseTranspose<float>(l, *t, true);
      if (is(type, DType::kUint16)) denseTranspose<uint16_t>(l, *t, true);
      if (is(type, DType::kUint8)) denseTranspose<uint8_t>(l, *t, true);
      return kZelNOk;
    }
    if (is(t->layout, Layout::kNhwc) && is(l.layout, Layout::kPlanar)) {
      if (!movable) {
        OVRA_REPORT("Error: Unsupported Data Type.");
        return kZelNUnsupported;
      }
      if (t->dataType != type) return kZelNOk;
      if (is(type, DType::kFloat32)) denseTranspose<float>(l, *t, false);
      if (is(type, DType::kUint16)) denseTranspose<uint16_t>(l, *t, false);
      if (is(type, DType::kUint8)) denseTranspose<uint8_t>(l, *t, false);
      return kZelNOk;
    }
    OVRA_REPORT("Error: Unsupported Data Layout.");
    return kZelNUnsupported;
  }
  return generalPath(l, *t);
}

const OpEnvDef kOutputDef = {
    .head = {kIoEnvSize, initOpEnv<kCpuOutputClass, kIoEnvSize>, ZelN_ObjectReleaseNoOp},
    .create = ZelN_OpEnvNoOp,
    .destroy = ZelN_OpEnvNoOp,
    .reshape = outputReshape,
    .forward = outputForward,
    .preForward = nullptr,
    .bind = [](Net*, uint32_t, uint32_t) {},
};

}  // namespace vorta::ovra::cpu
