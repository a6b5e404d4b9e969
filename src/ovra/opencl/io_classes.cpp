// The OpenCL net input and output classes: the caller's buffers in and out of the device.

#include <algorithm>

#include "ovra/format/caller_pitches.h"
#include "ovra/opencl/class_frame.h"

namespace vorta::ovra::ocl {
namespace {

// ---- Net input and output (classes 124, 125) ----
//
// The caller's buffer moves as its planes (a 4:2:0 frame, layouts 16 and 17, only to and from a tensor
// of the same layout), at the planar pitches of its quanta: rows roundup(w, e0) apart, depth slices
// roundup(row x h, e1), channels roundup(slice x d, e2), and items c channels apart. Channel-interleaved
// buffers (layout 4, and 19 with depths) go through a planar copy on the host at those same pitches (its
// items c channels apart too, as the transfer counts them). A caller type equal
// to the tensor's is moved straight; float and half callers of the other type, and 8- and 16-bit callers
// of float or half tensors, go through a staging object of the caller's type and a conversion kernel.
// The object: the conversion kernel in slot 0; the staging record at word 19 (its type word 23 the
// caller's type once a staging object exists, its n, c, h, w, d at words 30-34 the tensor's dims as
// the builder stored them, its data object at words 39-40); the host copy of an interleaved caller
// (u64 at word 47, its bytes at word 49); and word 50, 1 while a conversion kernel and its staging
// object exist.

bool interleaved(uint32_t layout) { return is(layout, Layout::kNhwc) || is(layout, Layout::kNdhwc); }

constexpr uint32_t kTypeWord = kIoStagingRecord + 4, kDimsWord = kIoStagingRecord + 11,
                   kStagingWord = kIoStagingRecord + kRecordDataWord;

// The builder's n, c, h, w, d of the tensor: the staging object takes them (or a later shape's, where
// an output's outgrows them), so later shapes reuse it; an input's also bound its later shapes, with
// the same channels, when all five are set.
struct StagedDims {
  uint32_t n, c, h, w, d;
  bool set() const { return n != 0 && c != 0 && h != 0 && w != 0 && d != 0; }
  bool bounds(const Tensor& t) const {
    return !set() || (t.n <= n && t.c == c && t.h <= h && t.w <= w && depthOf(t) <= d);
  }
};
StagedDims stagedDims(const Env& e) {
  const uint32_t* w = e.words() + kDimsWord;
  return {w[0], w[1], w[2], w[3], w[4]};
}

OclData* staging(const Env& e) {
  return reinterpret_cast<OclData*>(static_cast<uintptr_t>(load<uint64_t>(e.words(), 4 * kStagingWord)));
}
void setStaging(const Env& e, OclData* d) {
  store<uint64_t>(e.words(), 4 * kStagingWord, reinterpret_cast<uint64_t>(d));
}
uint8_t* hostCopy(const Env& e) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(load<uint64_t>(e.words(), 4 * kIoHostCopyWord)));
}
// The host copy holds at least `bytes` bytes: a larger one replaces it when it is smaller.
bool growHostCopy(const Env& e, size_t bytes) {
  if (bytes <= e.words()[kIoHostSizeWord] && hostCopy(e) != nullptr) return true;
  delete[] hostCopy(e);
  store<uint64_t>(e.words(), 4 * kIoHostCopyWord, 0);
  e.words()[kIoHostSizeWord] = 0;
  if (bytes > UINT32_MAX) return false;
  auto* copy = new uint8_t[bytes];
  store<uint64_t>(e.words(), 4 * kIoHostCopyWord, reinterpret_cast<uint64_t>(copy));
  e.words()[kIoHostSizeWord] = static_cast<uint32_t>(bytes);
  return true;
}

// The transfer between the host and the device, at the caller's planar pitches: those of the planar
// copy of an interleaved caller, else of the caller's own buffer. False when a pitch passes 32 bits.
bool hostExtent(const LayerIo& io, const Tensor& t, Extent* out) {
  const uint32_t depth = std::max(t.d, 1u);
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
  delete staging(e);
  setStaging(e, nullptr);
  e.words()[kIoConversionWord] = 0;
}

uint32_t ioCreate(const Env& e) {
  e.setSlot(0, nullptr);
  return refuseSharedMemoryBesideImages(e);
}
uint32_t ioCreateSlot(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  return ioCreate({net, env, layer});
}

uint32_t ioDestroy(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  const Env e{net, env, layer};
  dropConversion(e);
  delete[] hostCopy(e);
  store<uint64_t>(e.words(), 4 * kIoHostCopyWord, 0);
  e.words()[kIoHostSizeWord] = 0;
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
  const StagedDims built = stagedDims(e);
  const auto& io = e.params<LayerIo>();
  // An input checks a 4:2:0 tensor's caller before it looks for the caller's address, an output after.
  if (input && !layoutsMatch(io.layout, t)) return kFailedArgs;
  if (io.data == 0) return 0;
  if (!input && !layoutsMatch(io.layout, t)) return kFailedArgs;
  Extent host;
  if (!hostExtent(io, t, &host)) return kFailedArgs;
  OclData* device = dataOfTensor(&t);
  if (device == nullptr) return kFailedData;
  // The planar copy of an interleaved caller holds n x c channels of the volume pitch.
  if (interleaved(io.layout) &&
      !growHostCopy(e, uint64_t{elementSize(io.dataType)} * t.n * t.c * host.volumePitch))
    return kFailedArgs;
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
    const uint32_t w = std::max(built.w, t.w), h = std::max(built.h, t.h),
                   planes = std::max(built.n * built.c * built.d, planesOf(t));
    // In buffer storage 8- and 16-bit callers stage in a plain buffer, float and half ones in the
    // runtime's 3-D data object; in image storage the staging object takes the tensor's own kind, so
    // that the conversion kernel reads both alike.
    const bool small = io.dataType == typecode::kUint8 || io.dataType == typecode::kUint16;
    s = device->kind() != DataKind::kBuffer || imageMode()
            ? OclData::create(device->kind(), io.dataType, w, h, planes)
        : small ? mf_ZelN_OclCreateBuffer(io.dataType, w, h, planes, 4, 4, 1)
                : mf_ZelN_OclCreateData3D(io.dataType, w, h, planes, 4, 4, 1);
    if (s == nullptr) return kFailedData;
    setStaging(e, s);
    e.words()[kTypeWord] = io.dataType;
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
    e.words()[kIoConversionWord] = 1;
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

// Moves the caller's interleaved elements to the planar copy (or back): element (n, c, z, y, x) of the
// copy at (n c + c) volume + z plane + y row + x, the caller's planar pitches.
void moveInterleaved(const Env& e, const Tensor& t, uint8_t* host, bool toPlanar) {
  const auto& io = e.params<LayerIo>();
  const size_t size = elementSize(io.dataType);
  const uint32_t depth = std::max(t.d, 1u);
  const InterleavedPitches b = interleavedPitches(t.c, depth, t.h, t.w, io.extents);
  const PlanarPitches s = planarPitches(t.c, depth, t.h, t.w, io.extents);
  uint8_t* planar = hostCopy(e);
  for (uint32_t n = 0; n < t.n; ++n)
    for (uint32_t c = 0; c < t.c; ++c)
      for (uint32_t z = 0; z < depth; ++z)
        for (uint32_t y = 0; y < t.h; ++y)
          for (uint32_t x = 0; x < t.w; ++x) {
            uint8_t* p = planar + ((uint64_t{n} * t.c + c) * s.volume + z * s.plane + y * s.row + x) * size;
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
  if (!stagedDims(e).bounds(*t)) return kFailedArgs;
  return ioReshape(e, *t, true);
}

uint32_t inputForward(Net* net, uint32_t env, uint32_t layer) {
  const Env e{net, env, layer};
  const auto& io = e.params<LayerIo>();
  Tensor* t = e.output();
  if (io.data == 0) return 0;
  const void* host = reinterpret_cast<const void*>(static_cast<uintptr_t>(io.data));
  if (interleaved(io.layout)) {
    if (hostCopy(e) == nullptr || !movesInterleaved(io.dataType)) return kFailedArgs;
    moveInterleaved(e, *t, static_cast<uint8_t*>(const_cast<void*>(host)), true);
    host = hostCopy(e);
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
  if (interleaved(io.layout) && (hostCopy(e) == nullptr || !movesInterleaved(io.dataType)))
    return kFailedArgs;
  const KernelObject* k = e.slot(0);
  if (k != nullptr && k->run() != kOk) return kFailedRun;
  OclData* source = staging(e) != nullptr ? staging(e) : dataOfTensor(t);
  auto* host = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(io.data));
  // The read waits for every kernel before it on the queue.
  Extent extent;
  if (source == nullptr || !hostExtent(io, *t, &extent) ||
      !source->download(interleaved(io.layout) ? hostCopy(e) : host, extent))
    return kFailedRun;
  if (interleaved(io.layout)) moveInterleaved(e, *t, host, false);
  return 0;
}

void ioBind(Net*, uint32_t, uint32_t) {}

}  // namespace

void storeIoStagingRecord(Net* net, uint32_t env, uint32_t layer) {
  const Env e{net, env, layer};
  const Tensor* t = classIdOfWord(e.words()[0]) == kOclInputClass ? e.output() : e.input();
  if (t == nullptr) return;
  uint32_t* dims = e.words() + kDimsWord;
  dims[0] = t->n, dims[1] = t->c, dims[2] = t->h, dims[3] = t->w, dims[4] = depthOf(*t);
}

constexpr uint32_t kIoSize = layoutOf(kOclInputClass).size;
static_assert(layoutOf(kOclOutputClass).size == kIoSize);

const OpEnvDef kOclInputDef = {{kIoSize, initEnv<kOclInputClass, kIoSize>, noRelease},
                               ioCreateSlot,
                               ioDestroy,
                               inputReshape,
                               inputForward,
                               nullptr,
                               ioBind};
const OpEnvDef kOclOutputDef = {{kIoSize, initEnv<kOclOutputClass, kIoSize>, noRelease},
                                ioCreateSlot,
                                ioDestroy,
                                outputReshape,
                                outputForward,
                                nullptr,
                                ioBind};

}  // namespace vorta::ovra::ocl
