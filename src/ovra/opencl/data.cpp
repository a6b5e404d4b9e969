/*
 * Allocates the OpenCL memory behind tensors, as a buffer, shared virtual memory or an image of
 * four-element texels, and moves host data in and out of it. Shapes and pitches are kept in
 * elements: setShape derives them from the aligned extents, and an image then takes the driver's
 * pitches at creation or at a map, so offsets must be computed from the values current after that.
 * Most transfers run between a map and its matching unmap, while whole copies of a plain buffer
 * use queued reads and writes. An image whose rows share texels can carry a companion buffer with
 * one element per row; uploads fill both, and assembleRows copies the buffer into the image. The
 * free functions choose storage, alignment and pitches from the layout and the image mode, then
 * call the class.
 */
#include "ovra/opencl/data.h"

#include <cmath>
#include <cstring>

#include "ovra/format/codes.h"
#include "ovra/opencl/backend_runtime.h"
#include "runtime/base/arith.h"
#include "runtime/opencl/users.h"

namespace vorta::ovra::ocl {
namespace {

using typecode::kInt32, typecode::kUint16, typecode::kUint8;
constexpr uint32_t kHalf = typecode::kFloat16;

// Rounds x up to a multiple of a, which must be a power of two for the mask to work: 5 with a = 4
// gives (5 + 3) & ~3 = 8. An alignment of 0 or 1 leaves x as it is.
uint32_t aligned(uint32_t x, uint32_t a) { return a <= 1 ? x : (x + a - 1) & ~(a - 1); }

// Image texels by element type: integers keep their own channel types, so that no 16- or 32-bit
// integer is read through a float format.
cl_image_format imageFormat(uint32_t dataType) {
  switch (dataType) {
    case kHalf: return {CL_RGBA, CL_HALF_FLOAT};
    case kUint8: return {CL_RGBA, CL_UNSIGNED_INT8};
    case kUint16: return {CL_RGBA, CL_UNSIGNED_INT16};
    case kInt32: return {CL_RGBA, CL_SIGNED_INT32};
    default: return {CL_RGBA, CL_FLOAT};
  }
}

}  // namespace

OclData::~OclData() = default;

namespace {

// Ask the driver for a pitch (Qualcomm devices); a failing query is issued once more and counts as
// failed whatever the second one says.
bool askPitch(const cl::Runtime& rt, size_t texelsW, size_t texelsH, const cl_image_format& format,
              cl_uint what, size_t* pitch) {
  const auto ask = [&] {
    return cl::call<&cl::EntryTable::clGetDeviceImageInfoQCOM>(rt.user(), rt.deviceId(), texelsW, texelsH,
                                                               &format, what, sizeof *pitch, pitch, nullptr);
  };
  if (ask() == CL_SUCCESS) return true;
  ask();
  return false;
}

bool onQualcomm(const cl::Runtime& rt) { return rt.vendor() == cl::kVendorQualcomm; }

}  // namespace

// The low four bits of the data type are the element size in bytes, so a type with none of them
// set is refused, as is any zero extent. The object comes back zeroed and belongs to the caller;
// every failure after the allocation deletes the half-built object and returns null.
OclData* OclData::create(DataKind kind, uint32_t dataType, uint32_t w, uint32_t h, uint32_t planes,
                         uint32_t alignW, uint32_t alignH, uint32_t alignC) {
  const cl::Runtime* rt = runtime();
  const uint32_t size = dataType & 15u;
  if (rt == nullptr || size == 0 || w == 0 || h == 0 || planes == 0) return nullptr;
  auto* d = new OclData;
  // The kind has to be set before askPitches and clear run, since both choose their calls by it.
  d->kind_ = kind;
  d->setShape(dataType, w, h, planes, alignW, alignH, alignC);
  cl_int err = CL_SUCCESS;
  const cl::ClUser& user = rt->user();
  // Host-allocated memory: the maps of every upload and download then copy nothing.
  constexpr cl_mem_flags kFlags = CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR;
  if (kind == DataKind::kBuffer) {
    d->mem_ = cl::MemHandle(user, cl::call<&cl::EntryTable::clCreateBuffer>(user, rt->context(), kFlags,
                                                                            d->bytes_, nullptr, &err));
  } else if (kind == DataKind::kSvm) {
    d->svm_ = cl::SvmBlock(
        user, rt->context(),
        cl::call<&cl::EntryTable::clSVMAlloc>(user, rt->context(), CL_MEM_READ_WRITE, size_t{d->bytes_}, 0u));
    // clSVMAlloc has no error argument and reports failure by a null pointer alone, so the null is
    // turned into an error code here for the common check below.
    if (!d->svm_.get()) err = CL_MEM_OBJECT_ALLOCATION_FAILURE;
  } else {
    const cl_image_format format = imageFormat(dataType);
    cl_image_desc desc{};
    if (kind == DataKind::kImage2D) {
      desc.image_type = CL_MEM_OBJECT_IMAGE2D;
      // One image row holds a whole plane, its rows packed one after another without regard to
      // texel borders: a plane of 1 x 6 elements takes (6 + 3) / 4 = 2 texels, and 8 planes make
      // the image 2 x 8.
      desc.image_width = (d->sliceSize_ + 3) / 4;
      desc.image_height = d->planes_;
    } else {
      desc.image_type = CL_MEM_OBJECT_IMAGE3D;
      desc.image_width = (d->width_ + 3) / 4;  // four elements of a row in a texel
      desc.image_height = d->height_;
      desc.image_depth = d->planes_;
    }
    d->mem_ = cl::MemHandle(user, cl::call<&cl::EntryTable::clCreateImage>(user, rt->context(), kFlags,
                                                                           &format, &desc, nullptr, &err));
    if (d->mem_ && err == CL_SUCCESS && onQualcomm(*rt) && !d->askPitches(desc, format))
      err = CL_INVALID_VALUE;
  }
  // The first clear maps the object once, which gives other drivers' image pitches.
  if ((!d->mem_ && !d->svm_.get()) || err != CL_SUCCESS || !d->clear()) {
    delete d;
    return nullptr;
  }
  return d;
}

// Replaces the computed pitches by the driver's. In a 3-D image the driver's row is a tensor row
// and its slice a plane. In a 2-D image the driver's row is a whole plane, so it becomes the slice
// pitch, and the tensor rows inside it stay packed at the width.
bool OclData::askPitches(const cl_image_desc& desc, const cl_image_format& format) {
  const cl::Runtime& rt = *runtime();
  const uint32_t size = elementSize();
  size_t row = 0, slice = 0;
  if (!askPitch(rt, desc.image_width, desc.image_height, format, CL_IMAGE_ROW_PITCH, &row)) return false;
  if (kind_ == DataKind::kImage3D) {
    if (!askPitch(rt, desc.image_width, desc.image_height, format, CL_IMAGE_SLICE_PITCH, &slice))
      return false;
    setPitches(row, slice);
  } else {
    setPitches(size_t{width_} * size, row);
  }
  return true;
}

// Takes bytes and stores elements, and recomputes the byte size so that it covers the driver's
// padding. With 2-byte elements, a 128-byte row, a 4096-byte slice and 8 planes this gives a row
// size of 64, a slice size of 2048 and 32768 bytes.
void OclData::setPitches(size_t rowBytes, size_t sliceBytes) {
  const uint32_t size = elementSize();
  rowSize_ = static_cast<uint32_t>(rowBytes / size);
  sliceSize_ = static_cast<uint32_t>(sliceBytes / size);
  bytes_ = uint64_t{sliceSize_} * planes_ * size;
}

// Makes an untyped byte view of a window of a buffer. The memory is shared, so nothing is cleared
// and the parent's contents stay visible. The end of the window is summed in 64 bits, so a large
// offset cannot wrap past the bounds check. OpenCL also refuses an offset that breaks the device's
// base address alignment, which ends in null here.
OclData* OclData::createOver(const OclData* parent, uint32_t offset, uint32_t bytes, bool readOnly) {
  const cl::Runtime* rt = runtime();
  if (rt == nullptr || parent == nullptr || parent->kind_ != DataKind::kBuffer || bytes == 0 ||
      uint64_t{offset} + bytes > parent->bytes_)
    return nullptr;
  const cl_buffer_region region{offset, bytes};
  cl_int err = CL_SUCCESS;
  const cl::ClUser& user = rt->user();
  cl::MemHandle sub(user, cl::call<&cl::EntryTable::clCreateSubBuffer>(
                              user, parent->memory(), readOnly ? CL_MEM_READ_ONLY : CL_MEM_READ_WRITE,
                              CL_BUFFER_CREATE_TYPE_REGION, &region, &err));
  if (!sub || err != CL_SUCCESS) return nullptr;
  auto* d = new OclData;
  // The low four bits are 1, an element size of one byte, so the width, the pitches and the byte
  // size are all the same number.
  d->dataType_ = 0x51;  // bytes
  d->width_ = d->rowSize_ = d->sliceSize_ = bytes;
  d->height_ = d->planes_ = 1;
  d->bytes_ = bytes;
  d->mem_ = std::move(sub);
  return d;
}

// Typed form of the view: the aligned shape decides how many bytes of the parent are taken. 2-byte
// elements of 6 x 5 x 3 with alignments 4, 4 and 1 become 8 x 8 x 3, which is 384 bytes.
OclData* OclData::createOver(const OclData* parent, uint32_t offset, uint32_t dataType, uint32_t w,
                             uint32_t h, uint32_t planes, uint32_t alignW, uint32_t alignH, uint32_t alignC,
                             bool readOnly) {
  if ((dataType & 15u) == 0 || w == 0 || h == 0 || planes == 0) return nullptr;
  // A temporary without memory, used to run the same size computation as the final object. The
  // size must fit 32 bits because the byte form takes it as such.
  OclData shape;
  shape.setShape(dataType, w, h, planes, alignW, alignH, alignC);
  if (shape.bytes_ > UINT32_MAX) return nullptr;
  OclData* d = createOver(parent, offset, static_cast<uint32_t>(shape.bytes_), readOnly);
  // The byte form has described the window as one row of bytes; this puts the typed shape over it
  // and leaves the memory handle alone.
  if (d != nullptr) d->setShape(dataType, w, h, planes, alignW, alignH, alignC);
  return d;
}

// The aligned extents become the object's own extents, so later bounds checks accept anything up
// to the padded size. Pitches start out equal to them, which holds for buffers; images get theirs
// replaced through setPitches.
void OclData::setShape(uint32_t dataType, uint32_t w, uint32_t h, uint32_t planes, uint32_t alignW,
                       uint32_t alignH, uint32_t alignC) {
  dataType_ = dataType;
  width_ = aligned(w, alignW);
  height_ = aligned(h, alignH);
  planes_ = aligned(planes, alignC);
  rowSize_ = width_;
  sliceSize_ = width_ * height_;
  bytes_ = uint64_t{elementSize()} * sliceSize_ * planes_;
}

// Lays a 2-D image over part of a buffer on Qualcomm devices. On others it falls back to an image
// with memory of its own, ignoring parent and offset, so a caller cannot rely on the two sharing
// contents. The shared image is not cleared, as that would wipe the parent's data.
OclData* OclData::createImage2DOver(const OclData* parent, uint32_t offset, uint32_t dataType, uint32_t w,
                                    uint32_t h, uint32_t planes, uint32_t alignW, uint32_t alignH,
                                    uint32_t alignC) {
  const cl::Runtime* rt = runtime();
  if (rt == nullptr || !onQualcomm(*rt))
    return create(DataKind::kImage2D, dataType, w, h, planes, alignW, alignH, alignC);
  const uint32_t size = dataType & 15u;
  if (parent == nullptr || parent->kind_ != DataKind::kBuffer || size == 0 || w == 0 || h == 0 || planes == 0)
    return nullptr;
  auto* d = new OclData;
  d->kind_ = DataKind::kImage2D;
  d->dataType_ = dataType;
  d->width_ = aligned(w, alignW);
  d->height_ = aligned(h, alignH);
  d->planes_ = aligned(planes, alignC);
  const cl_image_format format = imageFormat(dataType);
  cl_image_desc desc{};
  desc.image_type = CL_MEM_OBJECT_IMAGE2D;
  desc.image_width = (size_t{d->width_} * d->height_ + 3) / 4;
  desc.image_height = d->planes_;
  size_t pitch = 0;
  const cl::ClUser& user = rt->user();
  // The window is measured with the driver's pitch, which can be wider than the plane's texels, so
  // the bounds check has to wait for the query. Planes that would fit tightly packed can still be
  // refused for their padding.
  if (!askPitch(*rt, desc.image_width, desc.image_height, format, CL_IMAGE_ROW_PITCH, &pitch) ||
      uint64_t{offset} + uint64_t{pitch} * d->planes_ > parent->bytes_) {
    delete d;
    return nullptr;
  }
  // Each plane starts at a multiple of the driver's pitch, while rows inside a plane follow one
  // another at the aligned width.
  d->setPitches(size_t{d->width_} * size, pitch);
  // The image lies over a window of the parent, rows at the driver's pitch; the window's own reference
  // goes once the image holds it.
  const cl_buffer_region region{offset, pitch * d->planes_};
  cl_int err = CL_SUCCESS;
  cl_mem window = cl::call<&cl::EntryTable::clCreateSubBuffer>(user, parent->memory(), CL_MEM_READ_WRITE,
                                                               CL_BUFFER_CREATE_TYPE_REGION, &region, &err);
  if (window != nullptr && err == CL_SUCCESS) {
    // The image must be created with the very pitch the window was sized by; otherwise its last
    // rows would not line up with the end of the window.
    desc.image_row_pitch = pitch;
    desc.buffer = window;
    d->mem_ = cl::MemHandle(user, cl::call<&cl::EntryTable::clCreateImage>(
                                      user, rt->context(), CL_MEM_READ_WRITE, &format, &desc, nullptr, &err));
  }
  if (window != nullptr && cl::call<&cl::EntryTable::clReleaseMemObject>(user, window) != CL_SUCCESS)
    cl::call<&cl::EntryTable::clReleaseMemObject>(user, window);
  if (!d->mem_ || err != CL_SUCCESS) {
    delete d;
    return nullptr;
  }
  return d;
}

// Gives kernels that take a buffer access to the object. Buffer and shared memory kinds hand out
// their own memory; for an image on Qualcomm a buffer over the same storage is made at the first
// call and kept in bufferView_. The handle belongs to this object, so callers must not release it.
// A failed creation leaves the view empty, and the next call tries again.
cl_mem OclData::memoryAsBuffer() const {
  switch (kind_) {
    case DataKind::kBuffer:
    case DataKind::kSvm: return memory();
    case DataKind::kImage2D:
    case DataKind::kImage3D: break;
  }
  const cl::Runtime* rt = runtime();
  if (!bufferView_ && rt != nullptr && onQualcomm(*rt)) {
    cl_int err = CL_SUCCESS;
    cl_mem view = cl::call<&cl::EntryTable::clCreateBufferFromImageQCOM>(rt->user(), mem_.get(),
                                                                         CL_MEM_READ_WRITE, &err);
    if (view != nullptr && err == CL_SUCCESS) bufferView_ = cl::MemHandle(rt->user(), view);
  }
  return bufferView_.get();
}

// Maps the whole object for reading and writing and waits until the pointer is usable. The pitches
// come back in bytes and must be used for all addressing, since an image's can differ from the
// computed ones. A non-null result has to be handed to unmap before kernels use the object again;
// null means nothing was mapped.
void* OclData::map(size_t* rowBytes, size_t* sliceBytes) {
  const cl::Runtime* rt = runtime();
  if (rt == nullptr) return nullptr;
  const cl::ClUser& user = rt->user();
  cl_int err = CL_SUCCESS;
  void* p = nullptr;
  *rowBytes = size_t{rowSize_} * elementSize();
  *sliceBytes = size_t{sliceSize_} * elementSize();
  if (kind_ == DataKind::kBuffer) {
    p = cl::call<&cl::EntryTable::clEnqueueMapBuffer>(user, rt->queue(), mem_.get(), CL_TRUE,
                                                      CL_MAP_READ | CL_MAP_WRITE, 0, bytes_, 0, nullptr,
                                                      nullptr, &err);
  } else if (kind_ == DataKind::kSvm) {
    // Shared memory keeps its address, so the map call only synchronises it and the allocation's
    // own pointer is returned.
    p = svm_.get();
    err = cl::call<&cl::EntryTable::clEnqueueSVMMap>(user, rt->queue(), CL_TRUE, CL_MAP_READ | CL_MAP_WRITE,
                                                     p, size_t{bytes_}, 0, nullptr, nullptr);
  } else {
    const bool flat = kind_ == DataKind::kImage2D;
    const size_t origin[3] = {0, 0, 0};
    // The region is counted in texels and derived from the extents, not from sliceSize_, because
    // that may already include the driver's padding and would then reach past the image's width.
    const size_t region[3] = {flat ? (size_t{width_} * height_ + 3) / 4 : (size_t{width_} + 3) / 4,
                              flat ? planes_ : height_, flat ? 1 : planes_};
    size_t row = 0, slice = 0;
    p = cl::call<&cl::EntryTable::clEnqueueMapImage>(user, rt->queue(), mem_.get(), CL_TRUE,
                                                     CL_MAP_READ | CL_MAP_WRITE, origin, region, &row, &slice,
                                                     0, nullptr, nullptr, &err);
    // A 2-D image's rows are its planes; each plane's rows follow one another inside them.
    if (flat) {
      // The driver reports the distance between image rows, which is the distance between planes
      // here, so it moves to the slice and the row pitch is computed from the width.
      slice = row;
      row = size_t{width_} * elementSize();
    }
    if (p != nullptr && err == CL_SUCCESS) {
      // Kept in the object as well, so that size checks and copies made after this map use the
      // driver's real layout.
      setPitches(row, slice);
      *rowBytes = row;
      *sliceBytes = slice;
    }
  }
  return err == CL_SUCCESS ? p : nullptr;
}

// Takes the pointer that map returned. After a failed release the call is issued once more so that
// the mapping does not linger, but the result stays false even if the second attempt succeeds.
bool OclData::unmap(void* mapped) {
  const cl::Runtime* rt = runtime();
  if (rt == nullptr) return false;
  const cl::ClUser& user = rt->user();
  const auto release = [&] {
    return kind_ == DataKind::kSvm
               ? cl::call<&cl::EntryTable::clEnqueueSVMUnmap>(user, rt->queue(), mapped, 0, nullptr, nullptr)
               : cl::call<&cl::EntryTable::clEnqueueUnmapMemObject>(user, rt->queue(), mem_.get(), mapped, 0,
                                                                    nullptr, nullptr);
  };
  if (release() == CL_SUCCESS) return true;
  release();
  return false;
}

// Checks a host transfer against the object's extents and the host pitches against each other, all
// in elements. Width 10, height 4 and row pitch 12 need a slice pitch of at least 48; 40 is
// refused because planes would overlap. A volume pitch of 0 skips the last check, while a depth of
// 0 is always refused.
bool OclData::fits(const Extent& e) const {
  return e.w <= width_ && e.h <= height_ && e.planes <= planes_ && e.w <= e.rowPitch &&
         uint64_t{e.rowPitch} * e.h <= e.slicePitch && e.depth != 0 &&
         (e.volumePitch == 0 || uint64_t{e.slicePitch} * e.depth <= e.volumePitch);
}

// Zeroes by slice pitch, not by width and height, so the padding between planes is cleared too.
bool OclData::clear() {
  size_t row = 0, slice = 0;
  void* p = map(&row, &slice);
  if (p == nullptr) return false;
  std::memset(p, 0, slice * planes_);
  return unmap(p);
}

// The companion buffer is one element wide with a row for each element of a plane, so a kernel can
// write single rows without touching neighbours in the same texel. It is made on first use and
// sized by the slice pitch current at that time, which is the spacing assembleRows reads it with.
// Objects whose rows do not share texels get null.
cl_mem OclData::rowBuffer() {
  if (!rowsShareTexels()) return nullptr;
  if (!rows_) rows_.reset(create(DataKind::kBuffer, dataType_, 1, sliceSize_, planes_, 1, 1, 1));
  return madeRowBuffer();
}

// Brings the image up to date with its row buffer and succeeds at once when there is none. It has
// to run after kernels wrote the row buffer and before anything reads the image.
bool OclData::assembleRows() const {
  const cl::Runtime* rt = runtime();
  if (!rows_) return true;
  if (rt == nullptr) return false;
  const cl::ClUser& user = rt->user();
  // One copy for all planes when the image's rows hold nothing beyond their texels, else one a plane.
  const size_t texels = (size_t{width_} * height_ + 3) / 4;
  // A buffer-to-image copy reads its source rows tightly packed, so planes can go together only if
  // the slice pitch equals the texels' elements. For 1 x 6 planes that is 2 texels or 8 elements:
  // a slice size of 8 allows one copy, a slice size of 64 needs one for each plane.
  const uint32_t together = sliceSize_ == texels * 4 ? planes_ : 1;
  for (uint32_t k = 0; k < planes_; k += together) {
    const size_t origin[3] = {0, k, 0}, region[3] = {texels, together, 1};
    const auto copy = [&] {
      return cl::call<&cl::EntryTable::clEnqueueCopyBufferToImage>(
          user, rt->queue(), rows_->memory(), mem_.get(), size_t{k} * sliceSize_ * elementSize(), origin,
          region, 0, nullptr, nullptr);
    };
    // Unlike in unmap, a second attempt that succeeds counts here, because repeating the copy
    // writes the same texels again.
    if (copy() != CL_SUCCESS && copy() != CL_SUCCESS) return false;
  }
  return true;
}

// Writes a host block whose extents may be smaller than the object's. The row buffer, if there is
// one, is filled first from the same source; otherwise a later assembleRows would put its old
// values back into the image.
bool OclData::upload(const void* host, const Extent& from) {
  if (host == nullptr || !fits(from)) return false;
  if (rows_ && !rows_->upload(host, from)) return false;
  size_t row = 0, slice = 0;
  auto* p = static_cast<uint8_t*>(map(&row, &slice));
  if (p == nullptr) return false;
  const size_t es = elementSize(), rowBytes = size_t{from.w} * es, fullRow = size_t{width_} * es;
  const auto* src = static_cast<const uint8_t*>(host);
  // Every element of the object that the transfer does not write becomes zero: the memory may hold
  // another tensor's values from before, which kernels reading whole texels or padded rows would meet.
  for (uint32_t k = 0; k < planes_; ++k) {
    for (uint32_t y = 0; y < height_; ++y) {
      // Row y of plane k on the device side, in bytes by the mapped pitches; the host side below
      // counts in elements and is scaled by the element size.
      uint8_t* to = p + k * slice + y * row;
      const bool written = k < from.planes && y < from.h;
      if (written) std::memcpy(to, src + (from.planeAt(k) + size_t{y} * from.rowPitch) * es, rowBytes);
      std::memset(to + (written ? rowBytes : 0), 0, fullRow - (written ? rowBytes : 0));
    }
    // A 2-D image's plane ends with the rest of its last texel.
    if (kind_ == DataKind::kImage2D) {
      // A 1 x 3 plane uses 3 elements of a 4-element texel, so one element is zeroed here; a plane
      // that fills its texels gives a length of 0.
      const size_t used = size_t{height_} * fullRow;
      std::memset(p + k * slice + used, 0, ((size_t{width_} * height_ + 3) / 4 * 4) * es - used);
    }
  }
  return unmap(p);
}

// Copies just the requested extent, leaving the gaps between rows and planes of the host block
// untouched. It reads the object itself, not the row buffer, so rows written there must have been
// assembled before.
bool OclData::download(void* host, const Extent& to) {
  if (host == nullptr || !fits(to)) return false;
  size_t row = 0, slice = 0;
  auto* p = static_cast<uint8_t*>(map(&row, &slice));
  if (p == nullptr) return false;
  const size_t es = elementSize(), rowBytes = size_t{to.w} * es;
  auto* dst = static_cast<uint8_t*>(host);
  for (uint32_t k = 0; k < to.planes; ++k)
    for (uint32_t y = 0; y < to.h; ++y)
      std::memcpy(dst + (to.planeAt(k) + size_t{y} * to.rowPitch) * es, p + k * slice + y * row, rowBytes);
  return unmap(p);
}

// Copies a linear run of bytes from the object's start, so the host block must have the same
// layout as the object, an image's driver padding included. Zero bytes succeed without touching
// anything; shared memory objects and runs longer than the object are refused.
bool OclData::copyWhole(bool toDevice, void* host, uint64_t bytes) {
  if (bytes == 0) return true;
  const cl::Runtime* rt = runtime();
  if (rt == nullptr || kind_ == DataKind::kSvm || mem_.get() == nullptr || bytes > bytes_) return false;
  if (kind_ == DataKind::kBuffer) {
    const cl::ClUser& user = rt->user();
    const auto call = [&] {
      return toDevice ? cl::call<&cl::EntryTable::clEnqueueWriteBuffer>(
                            user, rt->queue(), mem_.get(), CL_TRUE, 0, bytes, host, 0, nullptr, nullptr)
                      : cl::call<&cl::EntryTable::clEnqueueReadBuffer>(user, rt->queue(), mem_.get(), CL_TRUE,
                                                                       0, bytes, host, 0, nullptr, nullptr);
    };
    // The queue calls block, so the host block may be reused or read as soon as this returns. A
    // retry after a failure does not change the false result.
    if (call() == CL_SUCCESS) return true;
    call();
    return false;
  }
  size_t row = 0, slice = 0;
  void* p = map(&row, &slice);
  if (p == nullptr) return false;
  if (toDevice)
    std::memcpy(p, host, bytes);
  else
    std::memcpy(host, p, bytes);
  // The row buffer of an image whose rows share texels holds what the image holds.
  const bool rowsKept = !toDevice || !rows_ || rows_->copyWhole(true, host, bytes);
  return unmap(p) && rowsKept;
}

// Size of a whole move. A buffer is measured by the caller's element size and volume pitch: 4
// bytes, c = 8, n = 2 and a volume pitch of 64 give 4096. An image is measured by its own slice
// pitch, and depth multiplies the planes only for the 3-D kind.
uint64_t OclData::wholeBytes(uint32_t elementSize, uint32_t depth, uint32_t c, uint32_t n,
                             uint32_t volumePitch) const {
  const uint64_t volumes = uint64_t{c} * n;
  if (kind_ == DataKind::kBuffer) return uint64_t{elementSize} * volumes * volumePitch;
  const uint64_t planes = kind_ == DataKind::kImage3D ? volumes * depth : volumes;
  return uint64_t{sliceSize_} * planes * this->elementSize();
}

// The unnamed extents and pitches do not matter, since the block is copied in one piece. The cast
// is sound because copyWhole only reads the host block when copying to the device.
bool OclData::write(const void* host, uint32_t elementSize, uint32_t, uint32_t, uint32_t depth, uint32_t c,
                    uint32_t n, uint32_t, uint32_t, uint32_t volumePitch) {
  return copyWhole(true, const_cast<void*>(host), wholeBytes(elementSize, depth, c, n, volumePitch));
}

bool OclData::read(void* host, uint32_t elementSize, uint32_t, uint32_t, uint32_t depth, uint32_t c,
                   uint32_t n, uint32_t, uint32_t, uint32_t volumePitch) {
  return copyWhole(false, host, wholeBytes(elementSize, depth, c, n, volumePitch));
}

// Moves n * c volumes row by row between two layouts, with pitches for row, slice and volume in
// elements on both sides. An upload also zeroes the object's gaps. With w = 3, h = 2, depth 1 and
// object pitches 4, 12 and 16, one element is cleared after each row, 4 after the rows and 4 after
// the slice.
bool OclData::movePitched(bool upload, void* host, const uint32_t hostPitches[3], uint32_t elementSize,
                          uint32_t w, uint32_t h, uint32_t depth, uint32_t c, uint32_t n,
                          const uint32_t objectPitches[3]) {
  const uint64_t row = objectPitches[0], slice = objectPitches[1], volume = objectPitches[2];
  const uint64_t volumes = uint64_t{c} * n, es = elementSize;
  // An empty move with a valid host pointer counts as success and leaves the object as it was.
  if (host == nullptr || w == 0 || h == 0 || depth == 0 || volumes == 0) return host != nullptr;
  // The object's side must hold its rows apart and inside the object.
  if (w > row || h * row > slice || depth * slice > volume || volumes * volume * es > bytes_) return false;
  // The pitches returned by the map are not used below: addressing follows objectPitches, so for
  // an image the caller has to pass the object's own.
  size_t rowBytes = 0, sliceBytes = 0;
  auto* mapped = static_cast<uint8_t*>(map(&rowBytes, &sliceBytes));
  if (mapped == nullptr) return false;
  auto* base = static_cast<uint8_t*>(host);
  const uint64_t used = w * es;
  for (uint64_t v = 0; v < volumes; ++v) {
    uint8_t* vol = mapped + v * volume * es;
    for (uint64_t z = 0; z < depth; ++z) {
      uint8_t* plane = vol + z * slice * es;
      for (uint64_t y = 0; y < h; ++y) {
        uint8_t* to = plane + y * row * es;
        uint8_t* from = base + (v * hostPitches[2] + z * hostPitches[1] + y * hostPitches[0]) * es;
        // A download leaves the mapped object unchanged, so the clearing of gaps below applies to
        // uploads alone.
        if (!upload) {
          std::memcpy(from, to, used);
          continue;
        }
        std::memcpy(to, from, used);
        std::memset(to + used, 0, (row - w) * es);
      }
      if (upload) std::memset(plane + h * row * es, 0, (slice - h * row) * es);
    }
    if (upload) std::memset(vol + depth * slice * es, 0, (volume - depth * slice) * es);
  }
  // The row buffer is filled from the mapped memory, gaps included, so this has to happen before
  // the unmap ends the pointer's validity.
  const bool rowsKept = !upload || !rows_ || rows_->copyWhole(true, mapped, volumes * volume * es);
  return unmap(mapped) && rowsKept;
}

namespace {

// An image's memory is laid out by the driver: its own row and plane sizes replace the caller's
// pitches, and a volume is `depth` planes. False when the volume has no 32-bit size.
bool imagePitches(const OclData& d, uint32_t depth, uint32_t pitches[3]) {
  // Multiplied in 64 bits so that the check can see a volume too large for the 32-bit pitch.
  const uint64_t volume = uint64_t{d.sliceSize()} * depth;
  if (volume > UINT32_MAX) return false;
  pitches[0] = d.rowSize();
  pitches[1] = d.sliceSize();
  pitches[2] = static_cast<uint32_t>(volume);
  return true;
}

// The element size and extents of a move between a host block and an object.
struct MoveShape {
  uint32_t elementSize, w, h, depth, c, n;
};

// Moves a host block to (`upload`) or from an object: in one piece where both sides share their
// pitches in buffer storage, otherwise pitched, with an image's own pitches in image storage.
void moveHost(bool upload, const MoveShape& m, void* host, const uint32_t hostPitches[3], OclData* object,
              const uint32_t pitches[3]) {
  // A null host block or object makes the move do nothing.
  if (host == nullptr || object == nullptr) return;
  const bool images = imageMode();
  if (!images && hostPitches[0] == pitches[0] && hostPitches[1] == pitches[1] &&
      hostPitches[2] == pitches[2]) {
    if (upload)
      object->write(host, m.elementSize, m.w, m.h, m.depth, m.c, m.n, pitches[0], pitches[1], pitches[2]);
    else
      object->read(host, m.elementSize, m.w, m.h, m.depth, m.c, m.n, pitches[0], pitches[1], pitches[2]);
    return;
  }
  // A local copy, because in image mode the caller's pitches are overwritten by the image's own.
  uint32_t objectPitches[3] = {pitches[0], pitches[1], pitches[2]};
  if (images && !imagePitches(*object, m.depth, objectPitches)) return;
  object->movePitched(upload, host, hostPitches, m.elementSize, m.w, m.h, m.depth, m.c, m.n, objectPitches);
}

}  // namespace

// Pitches are in elements, the source's describing the host block and the destination's the
// object. In image mode the destination pitches are ignored in favour of the image's. The source
// is only read, which is why its const can be cast away.
void mf_ZelN_OclUpload(uint32_t elementSize, uint32_t w, uint32_t h, uint32_t depth, uint32_t c, uint32_t n,
                       const void* src, uint32_t srcRowPitch, uint32_t srcSlicePitch, uint32_t srcVolumePitch,
                       OclData* dst, uint32_t dstRowPitch, uint32_t dstSlicePitch, uint32_t dstVolumePitch) {
  const uint32_t hostPitches[3] = {srcRowPitch, srcSlicePitch, srcVolumePitch};
  const uint32_t objectPitches[3] = {dstRowPitch, dstSlicePitch, dstVolumePitch};
  moveHost(true, {elementSize, w, h, depth, c, n}, const_cast<void*>(src), hostPitches, dst, objectPitches);
}

// The roles are swapped against the upload: here the destination pitches describe the host block.
void mf_ZelN_OclDownload(uint32_t elementSize, uint32_t w, uint32_t h, uint32_t depth, uint32_t c, uint32_t n,
                         OclData* src, uint32_t srcRowPitch, uint32_t srcSlicePitch, uint32_t srcVolumePitch,
                         void* dst, uint32_t dstRowPitch, uint32_t dstSlicePitch, uint32_t dstVolumePitch) {
  const uint32_t hostPitches[3] = {dstRowPitch, dstSlicePitch, dstVolumePitch};
  const uint32_t objectPitches[3] = {srcRowPitch, srcSlicePitch, srcVolumePitch};
  moveHost(false, {elementSize, w, h, depth, c, n}, dst, hostPitches, src, objectPitches);
}

// Chooses storage and padding by the layout's form; the caller owns the result, which is null for
// a layout without a form. A flat image of width 1 is not widened to 4, so its rows stay packed
// several to a texel: w = 1, h = 6, c = 5 gives 8 planes of 2 texels each.
OclData* mf_ZelN_OclCreateDataForLayout(uint32_t layout, uint32_t dataType, uint32_t w, uint32_t h,
                                        uint32_t c) {
  const bool images = imageMode();
  switch (layoutForm(layout)) {
    case LayoutForm::kPlanes:
      return OclData::create(images ? DataKind::kImage3D : DataKind::kBuffer, dataType, w, h, c, 4, 4, 4);
    case LayoutForm::kFlat:
      return images ? OclData::create(DataKind::kImage2D, dataType, w, h, c, w == 1 ? 1 : 4, 1, 4)
                    : OclData::create(DataKind::kBuffer, dataType, w, h, c, 1, 1, 4);
    case LayoutForm::kVector: return OclData::create(DataKind::kBuffer, dataType, w, h, c, 1, 1, 4);
    case LayoutForm::kNone: break;
  }
  return nullptr;
}

// Like the layout create, but over a window of the parent where the storage allows it. Results in
// plane form do not round the plane count: c = 3 stays 3 there and becomes 4 in the other forms. A
// 3-D image gets zeroed memory of its own, so the parent's data does not appear in it.
OclData* mf_ZelN_OclCreateSubData(OclData* parent, uint32_t offset, uint32_t layout, uint32_t dataType,
                                  uint32_t w, uint32_t h, uint32_t c) {
  const bool images = imageMode();
  // A read-only buffer over the parent, with the element type, extents and pitches of its own create.
  const auto view = [&](uint32_t alignW, uint32_t alignH, uint32_t alignC) {
    return OclData::createOver(parent, offset, dataType, w, h, c, alignW, alignH, alignC, true);
  };
  switch (layoutForm(layout)) {
    // A 3-D image never shares memory.
    case LayoutForm::kPlanes:
      return images ? OclData::create(DataKind::kImage3D, dataType, w, h, c, 4, 4, 1) : view(4, 4, 1);
    case LayoutForm::kFlat:
      return images ? OclData::createImage2DOver(parent, offset, dataType, w, h, c, w == 1 ? 1 : 4, 1, 4)
                    : view(1, 1, 4);
    case LayoutForm::kVector: return view(1, 1, 4);
    case LayoutForm::kNone: break;
  }
  return nullptr;
}

OclData* mf_ZelN_OclCreateBuffer(uint32_t dataType, uint32_t w, uint32_t h, uint32_t c, uint32_t alignW,
                                 uint32_t alignH, uint32_t alignC) {
  return OclData::create(DataKind::kBuffer, dataType, w, h, c, alignW, alignH, alignC);
}

OclData* mf_ZelN_OclCreateData2D(uint32_t dataType, uint32_t w, uint32_t h, uint32_t c, uint32_t alignW,
                                 uint32_t alignH, uint32_t alignC) {
  const bool images = imageMode();
  // One zero among the alignments replaces all three by the defaults, including those the caller
  // did set. In image mode a width of 10 then becomes 12, while a width of 1 stays 1.
  if (alignW == 0 || alignH == 0 || alignC == 0) alignW = images && w != 1 ? 4 : 1, alignH = 1, alignC = 4;
  return OclData::create(images ? DataKind::kImage2D : DataKind::kBuffer, dataType, w, h, c, alignW, alignH,
                         alignC);
}

// No defaults are filled in here; an alignment of 0 simply means no rounding.
OclData* mf_ZelN_OclCreateData3D(uint32_t dataType, uint32_t w, uint32_t h, uint32_t c, uint32_t alignW,
                                 uint32_t alignH, uint32_t alignC) {
  return OclData::create(imageMode() ? DataKind::kImage3D : DataKind::kBuffer, dataType, w, h, c, alignW,
                         alignH, alignC);
}

cl_mem mf_ZelN_OclDataMem(const OclData* d) { return d == nullptr ? nullptr : d->memory(); }

void mf_ZelN_OclDestroyData(OclData* d) { delete d; }

// Dequantises 32-bit or unsigned 8-bit integer weights into half floats as (value - zeroPoint) *
// scale: a byte of 130 with zero point 128 and scale 0.5 is stored as 1.0, or 0x3C00. Runs of
// `inner` elements are contiguous on both sides, and strides and pitches count elements. Other
// types, null pointers and a failed map return 0xFFFFFFFF.
uint32_t mf_ZelN_OclUploadWeights(uint32_t inner, uint32_t cols, uint32_t rows, uint32_t depth3,
                                  uint32_t depth4, const void* src, uint32_t srcType, uint32_t srcColStride,
                                  uint32_t srcRowStride, uint32_t srcBlockStride, OclData* dst,
                                  uint32_t dstType, uint32_t dstColPitch, uint32_t dstRowPitch,
                                  uint32_t dstBlockPitch, int32_t zeroPoint, float scale) {
  constexpr uint32_t kFailed = 0xFFFFFFFFu;
  if ((srcType != kInt32 && srcType != kUint8) || dstType != kHalf || src == nullptr || dst == nullptr)
    return kFailed;
  size_t row = 0, slice = 0;
  auto* out = static_cast<uint16_t*>(dst->map(&row, &slice));
  if (out == nullptr) return kFailed;
  // Clearing the whole object first makes the gaps between runs, and any run skipped below, read
  // as zero.
  std::memset(out, 0, slice * dst->planes());
  const uint64_t blocks = uint64_t{depth3} * depth4;
  // Capacity in half floats, two bytes each, to match the element offsets it is compared with.
  const uint64_t room = dst->byteSize() / 2;
  for (uint64_t b = 0; b < blocks; ++b)
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t c = 0; c < cols; ++c) {
        const uint64_t from = b * srcBlockStride + uint64_t{r} * srcRowStride + uint64_t{c} * srcColStride;
        const uint64_t to = b * dstBlockPitch + uint64_t{r} * dstRowPitch + uint64_t{c} * dstColPitch;
        if (to + inner > room) continue;  // past the object: nothing lands outside it
        for (uint32_t i = 0; i < inner; ++i) {
          // Widened to 64 bits so that subtracting the zero point cannot overflow for values near
          // the ends of the 32-bit range.
          const int64_t v = srcType == kInt32 ? static_cast<const int32_t*>(src)[from + i]
                                              : static_cast<const uint8_t*>(src)[from + i];
          const float f = static_cast<float>(v - zeroPoint) * scale;
          // A NaN, which a NaN or infinite scale can produce, is stored with one fixed bit
          // pattern, not through the conversion.
          out[to + i] = std::isnan(f) ? uint16_t{0x7FFF} : float_to_half(f);
        }
      }
  dst->unmap(out);
  return 0;
}

namespace {

// Both directions of the 4:2:0 packers: rows of one picture after another, luma then interleaved
// chroma, between the host's packed planes and the object's pitched rows.
void movePlanar(bool upload, uint32_t elementSize, uint32_t w, uint32_t h, uint32_t images, uint8_t* host,
                uint32_t rowLength, uint32_t lumaSize, OclData* data, uint32_t rowPitch,
                uint32_t chromaOffset) {
  // The host's luma must be packed, its row length equal to w and its plane size to h * w;
  // anything else returns without moving data.
  if (host == nullptr || data == nullptr || rowLength != w || uint64_t{h} * rowLength != lumaSize) return;
  // Odd sizes round up so that the last column and row still have a chroma pair: a 5 x 3 picture
  // has 2 chroma rows of 6 values.
  const uint64_t chromaW = (uint64_t{w} + 1) & ~uint64_t{1}, chromaRows = (uint64_t{h} + 1) / 2;
  // Every row of the last picture must lie inside the object.
  if (images == 0 || w > rowPitch || chromaW > rowPitch || uint64_t{h} * rowPitch > chromaOffset) return;
  // Counts to the last chroma value, without padding after it. Device pictures lie 2 *
  // chromaOffset apart, so two 6 x 4 pictures with row pitch 8 and chroma offset 32 end at 64 + 32
  // + 8 + 6 = 110 elements.
  const uint64_t end =
      2 * uint64_t{chromaOffset} * (images - 1) + chromaOffset + (chromaRows - 1) * rowPitch + chromaW;
  if (end * elementSize > data->byteSize()) return;
  size_t row = 0, slice = 0;
  auto* mapped = static_cast<uint8_t*>(data->map(&row, &slice));
  if (mapped == nullptr) return;
  const size_t es = elementSize;
  for (uint32_t i = 0; i < images; ++i) {
    // Host pictures follow each other without gaps: for 6 x 4 that is 24 luma and 2 * 6 chroma
    // values, so the next picture starts 36 elements on.
    uint8_t* hostPicture = host + i * (lumaSize + chromaRows * chromaW) * es;
    uint8_t* devicePicture = mapped + 2 * uint64_t{i} * chromaOffset * es;
    // Offsets are in elements from the start of the current picture; `upload` only decides which
    // side is the source, so both directions share the same addressing.
    const auto rowCopy = [&](uint64_t hostAt, uint64_t deviceAt, uint64_t count) {
      uint8_t* a = hostPicture + hostAt * es;
      uint8_t* b = devicePicture + deviceAt * es;
      std::memcpy(upload ? b : a, upload ? a : b, count * es);
    };
    for (uint32_t y = 0; y < h; ++y) rowCopy(uint64_t{y} * w, uint64_t{y} * rowPitch, w);
    for (uint64_t r = 0; r < chromaRows; ++r)
      rowCopy(lumaSize + r * chromaW, chromaOffset + r * rowPitch, chromaW);
  }
  data->unmap(mapped);
}

}  // namespace

// The unnamed parameters have no effect: chroma sizes are derived from w and h, and the chroma
// rows use the same device pitch as the luma.
void mf_ZelN_OclUploadPlanar(uint32_t elementSize, uint32_t w, uint32_t h, uint32_t, uint32_t,
                             uint32_t images, const void* src, uint32_t srcRowLength, uint32_t srcLumaSize,
                             uint32_t, OclData* dst, uint32_t dstRowPitch, uint32_t dstChromaOffset) {
  // The host side is only read when uploading.
  movePlanar(true, elementSize, w, h, images, static_cast<uint8_t*>(const_cast<void*>(src)), srcRowLength,
             srcLumaSize, dst, dstRowPitch, dstChromaOffset);
}

void mf_ZelN_OclDownloadPlanar(uint32_t elementSize, uint32_t w, uint32_t h, uint32_t, uint32_t,
                               uint32_t images, OclData* src, uint32_t srcRowPitch, uint32_t srcChromaOffset,
                               uint32_t, void* dst, uint32_t dstRowLength, uint32_t dstLumaSize) {
  movePlanar(false, elementSize, w, h, images, static_cast<uint8_t*>(dst), dstRowLength, dstLumaSize, src,
             srcRowPitch, srcChromaOffset);
}

}  // namespace vorta::ovra::ocl
