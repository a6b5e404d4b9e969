// The OpenCL net input and output classes: the caller's buffers in and out of the device.

#include <algorithm>
#include <memory>

#include "ovra/format/caller_pitches.h"
#include "ovra/opencl/class_frame.h"

namespace vorta::ovra::ocl {
namespace {

// ---- Net input and output (classes 124, 125) ----
//
// The caller's buffer moves as its planes (a 4:2:0 frame, layouts 16 and 17, only to and from a tensor
// of the same layout), at the planar pitches of its quanta: rows roundup(w, e0) apart, depth slices
// roundup(row x h, e1), channels roundup(slice x d, e2), and items c channels apart. Channel-interleaved
// buffers (layout 4, and 19 with depths) go through a dense planar copy on the host. A caller type equal
// to the tensor's is moved straight; float and half callers of the other type, and 8- and 16-bit callers
// of float or half tensors, go through a staging object of the caller's type and a conversion kernel.
// Class words: 0-1 the staging record (made at create), 2-3 the planar host copy.

bool interleaved(uint32_t layout) { return is(layout, Layout::kNhwc) || is(layout, Layout::kNdhwc); }

// The staging record: the tensor's n, c, h, w and d when the net was made, and the staging object of a
// caller of another type. The staging object takes those dims (or a later shape's, where an output's
// outgrows them), so later shapes reuse it; an input's built dims also bound its later shapes, with the
// same channels.
struct Staging {
  uint32_t n = 0, c = 0, h = 0, w = 0, d = 0;
  bool limits = false;
  std::unique_ptr<OclData> data;

  bool bounds(const Tensor& t) const {
    return !limits || (t.n <= n && t.c == c && t.h <= h && t.w <= w && depthOf(t) <= d);
  }
};

Staging* stagingRecord(const Env& e) {
  return reinterpret_cast<Staging*>(static_cast<uintptr_t>(load<uint64_t>(e.words(), 4 * kClassWord)));
}
void setStagingRecord(const Env& e, Staging* s) {
  store<uint64_t>(e.words(), 4 * kClassWord, reinterpret_cast<uint64_t>(s));
}
OclData* staging(const Env& e) {
  const Staging* s = stagingRecord(e);
  return s == nullptr ? nullptr : s->data.get();
}
std::vector<uint8_t>* planarCopy(const Env& e) {
  return reinterpret_cast<std::vector<uint8_t>*>(
      static_cast<uintptr_t>(load<uint64_t>(e.words(), 4 * kClassWord + 8)));
}
void setPlanarCopy(const Env& e, std::vector<uint8_t>* v) {
  store<uint64_t>(e.words(), 4 * kClassWord + 8, reinterpret_cast<uint64_t>(v));
}

// The transfer between the host and the device: the dense planar copy of an interleaved caller, else
// the caller's own buffer at its planar pitches. False when a pitch passes 32 bits.
bool hostExtent(const LayerIo& io, const Tensor& t, Extent* out) {
  const uint32_t depth = std::max(t.d, 1u);
  if (interleaved(io.layout)) {
    *out = {t.w, t.h, planesOf(t), t.w, t.w * t.h};
    return true;
  }
  const PlanarPitches p = planarPitches(t.c, depth, t.h, t.w, io.extents);
  if (p.volume > UINT32_MAX) return false;
  *out = {t.w,
          t.h,
          planesOf(t),
          static_cast<uint32_t>(p.row),
          static_cast<uint32_t>(p.plane),
          depth,
          static_cast<uint32_t>(p.volume)};
  return true;
}

// A 4:2:0 tensor takes a caller of its own layout, and no other.
bool layoutsMatch(uint32_t host, const Tensor& t) {
  for (const Layout frame : {Layout::kNv21, Layout::kNv12})
    if (is(t.layout, frame) && !is(host, frame)) return false;
  return true;
}

void dropConversion(const Env& e) {
  destroySlots(e);
  if (Staging* s = stagingRecord(e)) s->data.reset();
}

// The tensor still has the dims it was built with.
uint32_t ioCreate(const Env& e, const Tensor* t, bool input) {
  e.setSlot(0, nullptr);
  auto* record = new Staging;
  if (t != nullptr) *record = {t->n, t->c, t->h, t->w, depthOf(*t), input};
  setStagingRecord(e, record);
  setPlanarCopy(e, nullptr);
  return refuseSharedMemoryBesideImages(e);
}
uint32_t inputCreate(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  const Env e{net, env, layer};
  return ioCreate(e, e.output(), true);
}
uint32_t outputCreate(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  const Env e{net, env, layer};
  return ioCreate(e, e.input(), false);
}

uint32_t ioDestroy(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  const Env e{net, env, layer};
  destroySlots(e);
  delete stagingRecord(e);
  setStagingRecord(e, nullptr);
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
// whenever the caller changed its type, or an output's tensor outgrew the staging object.
uint32_t ioReshape(const Env& e, Tensor& t, bool input) {
  Staging* record = stagingRecord(e);
  if (record == nullptr) return kFailedArgs;
  const auto& io = e.params<LayerIo>();
  // An input checks a 4:2:0 tensor's caller before it looks for the caller's address, an output after.
  if (input && !layoutsMatch(io.layout, t)) return kFailedArgs;
  if (io.data == 0) return 0;
  if (!input && !layoutsMatch(io.layout, t)) return kFailedArgs;
  Extent host;
  if (!hostExtent(io, t, &host)) return kFailedArgs;
  OclData* device = dataOfTensor(&t);
  if (device == nullptr) return kFailedData;
  if (interleaved(io.layout)) {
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
    record->data.reset(OclData::create(device->kind(), io.dataType, std::max(record->w, t.w),
                                       std::max(record->h, t.h),
                                       std::max(record->n * record->c * record->d, planesOf(t))));
    s = record->data.get();
    if (s == nullptr) return kFailedData;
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

// An interleaved caller's elements move as 4-, 2- or 1-byte values: float, half, 16- and 8-bit.
bool movesInterleaved(uint32_t type) {
  return type == kFloat || type == kHalf || type == typecode::kUint16 || type == typecode::kUint8;
}

// Moves the caller's interleaved elements to the dense planar copy (or back): element (n, c, z, y, x)
// of the copy at (((n c + c) d + z) h + y) w + x.
void moveInterleaved(const Env& e, const Tensor& t, uint8_t* host, bool toPlanar) {
  const auto& io = e.params<LayerIo>();
  const size_t size = elementSize(io.dataType);
  const uint32_t depth = std::max(t.d, 1u);
  const InterleavedPitches b = interleavedPitches(t.c, depth, t.h, t.w, io.extents);
  uint8_t* planar = planarCopy(e)->data();
  for (uint32_t n = 0; n < t.n; ++n)
    for (uint32_t c = 0; c < t.c; ++c)
      for (uint32_t z = 0; z < depth; ++z)
        for (uint32_t y = 0; y < t.h; ++y)
          for (uint32_t x = 0; x < t.w; ++x) {
            uint8_t* p = planar + (((((size_t{n} * t.c + c) * depth + z) * t.h + y) * t.w + x) * size);
            uint8_t* h = host + (n * b.batch + z * b.plane + y * b.row + x * b.pixel + c) * size;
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
  const Staging* s = stagingRecord(e);
  if (s == nullptr || !s->bounds(*t)) return kFailedArgs;
  return ioReshape(e, *t, true);
}

uint32_t inputForward(Net* net, uint32_t env, uint32_t layer) {
  const Env e{net, env, layer};
  const auto& io = e.params<LayerIo>();
  Tensor* t = e.output();
  if (io.data == 0) return 0;
  const void* host = reinterpret_cast<const void*>(static_cast<uintptr_t>(io.data));
  if (interleaved(io.layout)) {
    if (planarCopy(e) == nullptr || !movesInterleaved(io.dataType)) return kFailedArgs;
    moveInterleaved(e, *t, static_cast<uint8_t*>(const_cast<void*>(host)), true);
    host = planarCopy(e)->data();
  }
  OclData* target = staging(e) != nullptr ? staging(e) : dataOfTensor(t);
  Extent extent;
  if (target == nullptr || !hostExtent(io, *t, &extent) || !target->upload(host, extent)) return kFailedRun;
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
  if (interleaved(io.layout) && (planarCopy(e) == nullptr || !movesInterleaved(io.dataType)))
    return kFailedArgs;
  const KernelObject* k = e.slot(0);
  if (k != nullptr && k->run() != kOk) return kFailedRun;
  OclData* source = staging(e) != nullptr ? staging(e) : dataOfTensor(t);
  auto* host = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(io.data));
  // The read waits for every kernel before it on the queue.
  Extent extent;
  if (source == nullptr || !hostExtent(io, *t, &extent) ||
      !source->download(interleaved(io.layout) ? planarCopy(e)->data() : host, extent))
    return kFailedRun;
  if (interleaved(io.layout)) moveInterleaved(e, *t, host, false);
  return 0;
}

void ioBind(Net*, uint32_t, uint32_t) {}

}  // namespace

const OpEnvDef kOclInputDef = {{kEnvSize, initEnv<kOclInputClass, kEnvSize>, noRelease},
                               inputCreate,
                               ioDestroy,
                               inputReshape,
                               inputForward,
                               nullptr,
                               ioBind};
const OpEnvDef kOclOutputDef = {{kEnvSize, initEnv<kOclOutputClass, kEnvSize>, noRelease},
                                outputCreate,
                                ioDestroy,
                                outputReshape,
                                outputForward,
                                nullptr,
                                ioBind};

}  // namespace vorta::ovra::ocl
