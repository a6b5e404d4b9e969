// The OpenCL net input and output classes: the caller's buffers in and out of the device.

#include <algorithm>

#include "ovra/opencl/class_frame.h"

namespace vorta::ovra::ocl {
namespace {

// ---- Net input and output (classes 124, 125) ----
//
// The caller's buffer is planar (layout 0), element (n, c, y, x) at ((n c + c) h + y) w + x, or dense
// five-dimensional (layout 18), whose (n, c, d) slices are the device's planes in the same order, or a
// 4:2:0 frame (layouts 16 and 17) as its planes, or channel-interleaved (layout 4, and 19 with depths):
// pixel stride roundup(c, e0), row stride roundup(pixel stride x w, e1), depth stride roundup(row stride
// x h, e2), item stride roundup(depth stride x d, e3), which goes through a planar copy on the host. A
// caller type equal to the tensor's is moved straight; float and half callers of the other type, and
// 8- and 16-bit callers of float or half tensors, go through a staging object of the caller's type and
// a conversion kernel. Class words: 0-1 the staging object, 2-3 the planar host copy.

bool interleaved(uint32_t layout) { return is(layout, Layout::kNhwc) || is(layout, Layout::kNdhwc); }

OclData* staging(const Env& e) {
  return reinterpret_cast<OclData*>(static_cast<uintptr_t>(load<uint64_t>(e.words(), 4 * kClassWord)));
}
void setStaging(const Env& e, OclData* d) {
  store<uint64_t>(e.words(), 4 * kClassWord, reinterpret_cast<uint64_t>(d));
}
std::vector<uint8_t>* planarCopy(const Env& e) {
  return reinterpret_cast<std::vector<uint8_t>*>(
      static_cast<uintptr_t>(load<uint64_t>(e.words(), 4 * kClassWord + 8)));
}
void setPlanarCopy(const Env& e, std::vector<uint8_t>* v) {
  store<uint64_t>(e.words(), 4 * kClassWord + 8, reinterpret_cast<uint64_t>(v));
}

Extent hostExtent(const Tensor& t) { return {t.w, t.h, planesOf(t), t.w, t.w * t.h}; }

void dropConversion(const Env& e) {
  destroySlots(e);
  delete staging(e);
  setStaging(e, nullptr);
}

uint32_t ioCreate(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  const Env e{net, env, layer};
  e.setSlot(0, nullptr);
  setStaging(e, nullptr);
  setPlanarCopy(e, nullptr);
  return refuseSharedMemoryBesideImages(e);
}

uint32_t ioDestroy(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  const Env e{net, env, layer};
  dropConversion(e);
  delete planarCopy(e);
  setPlanarCopy(e, nullptr);
  return 0;
}

// The conversion kernel of a caller type and a tensor type; null when none is needed or none serves
// (`supported` tells the two apart).
const char* conversionOf(uint32_t host, uint32_t tensor, bool input, bool* supported) {
  *supported = true;
  if (host == tensor) return nullptr;
  if (host == kFloat && tensor == kHalf) return input ? "float2half" : "half2float";
  if (host == kHalf && tensor == kFloat) return input ? "half2float" : "float2half";
  if (tensor == kFloat || tensor == kHalf) {
    if (host == typecode::kUint8) return input ? "uchar2dt" : "dt2uchar";
    if (host == typecode::kUint16) return input ? "ushort2dt" : "dt2ushort";
  }
  *supported = false;
  return nullptr;
}

// Makes the conversion kernel and its staging object at the first reshape that needs them, and again
// whenever the caller changed its type or its size.
uint32_t ioReshape(const Env& e, Tensor& t, bool input) {
  const auto& io = e.params<LayerIo>();
  if (io.data == 0) return 0;
  const bool planar = is(io.layout, Layout::kPlanar) || is(io.layout, Layout::kPlanar5D) ||
                      is(io.layout, Layout::kNv21) || is(io.layout, Layout::kNv12);
  if (!planar && !interleaved(io.layout)) return kFailedArgs;
  OclData* device = dataOfTensor(&t);
  if (device == nullptr) return kFailedData;
  if (interleaved(io.layout)) {
    // Only the 5-D form has depths.
    if (t.d > 1 && !is(io.layout, Layout::kNdhwc)) return kFailedArgs;
    const size_t bytes = size_t{elementSize(io.dataType)} * planesOf(t) * t.h * t.w;
    if (planarCopy(e) == nullptr) setPlanarCopy(e, new std::vector<uint8_t>);
    if (planarCopy(e)->size() < bytes) planarCopy(e)->resize(bytes);
  }
  bool supported = false;
  const char* name = conversionOf(io.dataType, t.dataType, input, &supported);
  if (!supported) return kFailedArgs;
  OclData* s = staging(e);
  if (name == nullptr || (s != nullptr && (s->dataType() != io.dataType || s->planes() < planesOf(t) ||
                                           s->rowSize() < t.w || s->sliceSize() < s->rowSize() * t.h))) {
    dropConversion(e);
    s = nullptr;
  }
  if (name == nullptr) return 0;
  if (s == nullptr) {
    s = OclData::create(device->kind(), io.dataType, t.w, t.h, planesOf(t));
    if (s == nullptr) return kFailedData;
    setStaging(e, s);
    // A flat tensor and its staging are 2-D images in image storage; an input whose texels hold
    // several rows is written through its row buffer.
    const bool flat = device->kind() == DataKind::kImage2D;
    const bool rows = input && device->rowsShareTexels();
    if (rows && device->rowBuffer() == nullptr) return kFailedData;
    KernelObject* k = KernelObject::create(name, t.dataType, flat || device->kind() == DataKind::kImage3D, 0,
                                           !flat  ? ""
                                           : rows ? " -DFORM_0=2 -DFORM_1=1"
                                                  : " -DFORM_0=2 -DFORM_1=2");
    e.setSlot(0, k);
    if (k == nullptr) return kNoKernel;
  }
  KernelObject* k = e.slot(0);
  if (k == nullptr) return kNoKernel;
  Tensor st = t;
  st.data = reinterpret_cast<uint64_t>(s);
  st.dataType = io.dataType;
  const Tensor* src = input ? &st : &t;
  const Tensor* dst = input ? &t : &st;
  const cl_mem to = input && device->rowsShareTexels() ? device->rowBuffer() : memOf(dst);
  const Arg args[] = {Arg::of(memOf(src)), Arg::of(to), Arg::of(geometry(src)), Arg::of(geometry(dst))};
  bool ok = k->setWorkSize(t.w, t.h, t.d, t.c, t.n);
  for (cl_uint i = 0; i < std::size(args); ++i) ok = k->setArg(i, args[i].size, args[i].bytes) && ok;
  if (!ok) return kFailedArgs;
  return 0;
}

uint32_t roundTo(uint32_t x, uint32_t q) { return q <= 1 ? x : (x + q - 1) / q * q; }

// Moves the caller's interleaved elements to the dense planar copy (or back): element (n, c, z, y, x)
// of the copy at (((n c + c) d + z) h + y) w + x.
void moveInterleaved(const Env& e, const Tensor& t, uint8_t* host, bool toPlanar) {
  const auto& io = e.params<LayerIo>();
  const size_t size = elementSize(io.dataType);
  const uint32_t depth = std::max(t.d, 1u);
  const size_t pixel = roundTo(t.c, io.extents[0]), row = roundTo(pixel * t.w, io.extents[1]);
  const size_t slice = roundTo(row * t.h, io.extents[2]), item = roundTo(slice * depth, io.extents[3]);
  uint8_t* planar = planarCopy(e)->data();
  for (uint32_t n = 0; n < t.n; ++n)
    for (uint32_t c = 0; c < t.c; ++c)
      for (uint32_t z = 0; z < depth; ++z)
        for (uint32_t y = 0; y < t.h; ++y)
          for (uint32_t x = 0; x < t.w; ++x) {
            uint8_t* p = planar + (((((size_t{n} * t.c + c) * depth + z) * t.h + y) * t.w + x) * size);
            uint8_t* h = host + (n * item + z * slice + y * row + x * pixel + c) * size;
            std::memcpy(toPlanar ? p : h, toPlanar ? h : p, size);
          }
}

uint32_t inputReshape(Net* net, uint32_t env, uint32_t layer) {
  const Env e{net, env, layer};
  Tensor* t = e.output();
  if (t == nullptr) return kFailedArgs;
  const auto& io = e.params<LayerIo>();
  if (io.dims[0] != t->n || io.dims[1] != t->c || io.dims[2] != t->h || io.dims[3] != t->w ||
      std::max(io.dims[4], 1u) != std::max(t->d, 1u))
    return kDimsDiffer;
  return ioReshape(e, *t, true);
}

uint32_t inputForward(Net* net, uint32_t env, uint32_t layer) {
  const Env e{net, env, layer};
  const auto& io = e.params<LayerIo>();
  Tensor* t = e.output();
  if (io.data == 0) return 0;
  const void* host = reinterpret_cast<const void*>(static_cast<uintptr_t>(io.data));
  if (interleaved(io.layout)) {
    if (planarCopy(e) == nullptr) return kFailedArgs;
    moveInterleaved(e, *t, static_cast<uint8_t*>(const_cast<void*>(host)), true);
    host = planarCopy(e)->data();
  }
  OclData* target = staging(e) != nullptr ? staging(e) : dataOfTensor(t);
  if (target == nullptr || !target->upload(host, hostExtent(*t))) return kFailedRun;
  const KernelObject* k = e.slot(0);
  if (k == nullptr) return 0;
  const OclData* d = dataOfTensor(t);
  return k->run() != kOk || (d != nullptr && !d->assembleRows()) ? kFailedRun : 0;
}

uint32_t outputReshape(Net* net, uint32_t env, uint32_t layer) {
  const Env e{net, env, layer};
  Tensor* t = e.input();
  return t == nullptr ? kFailedArgs : ioReshape(e, *t, false);
}

uint32_t outputForward(Net* net, uint32_t env, uint32_t layer) {
  const Env e{net, env, layer};
  const auto& io = e.params<LayerIo>();
  Tensor* t = e.input();
  if (io.data == 0) return 0;
  const KernelObject* k = e.slot(0);
  if (k != nullptr && k->run() != kOk) return kFailedRun;
  OclData* source = staging(e) != nullptr ? staging(e) : dataOfTensor(t);
  auto* host = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(io.data));
  if (interleaved(io.layout) && planarCopy(e) == nullptr) return kFailedArgs;
  // The read waits for every kernel before it on the queue.
  if (source == nullptr ||
      !source->download(interleaved(io.layout) ? planarCopy(e)->data() : host, hostExtent(*t)))
    return kFailedRun;
  if (interleaved(io.layout)) moveInterleaved(e, *t, host, false);
  return 0;
}

void ioBind(Net*, uint32_t, uint32_t) {}

}  // namespace

const OpEnvDef kOclInputDef = {{kEnvSize, initEnv<kOclInputClass, kEnvSize>, noRelease},
                               ioCreate,
                               ioDestroy,
                               inputReshape,
                               inputForward,
                               nullptr,
                               ioBind};
const OpEnvDef kOclOutputDef = {{kEnvSize, initEnv<kOclOutputClass, kEnvSize>, noRelease},
                                ioCreate,
                                ioDestroy,
                                outputReshape,
                                outputForward,
                                nullptr,
                                ioBind};

}  // namespace vorta::ovra::ocl
