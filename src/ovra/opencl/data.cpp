#include "ovra/opencl/data.h"

#include <cstring>

#include "ovra/opencl/backend_runtime.h"
#include "runtime/opencl/users.h"

namespace vorta::ovra::ocl {
namespace {

constexpr uint32_t kHalf = 34, kUint8 = 49, kInt32 = 68, kUint16 = 82;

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

OclData* OclData::create(DataKind kind, uint32_t dataType, uint32_t w, uint32_t h, uint32_t planes,
                         uint32_t alignW, uint32_t alignH, uint32_t alignC) {
  const cl::Runtime* rt = runtime();
  const uint32_t size = dataType & 15u;
  if (rt == nullptr || size == 0 || w == 0 || h == 0 || planes == 0) return nullptr;
  auto* d = new OclData;
  d->kind_ = kind;
  d->dataType_ = dataType;
  // Images pack four elements of a row in a texel.
  d->width_ = aligned(w, kind == DataKind::kImage3D ? 4 : alignW);
  d->height_ = aligned(h, alignH);
  d->planes_ = aligned(planes, alignC);
  d->rowSize_ = d->width_;
  d->sliceSize_ = d->width_ * d->height_;
  d->bytes_ = uint64_t{size} * d->sliceSize_ * d->planes_;
  cl_int err = CL_SUCCESS;
  const cl::ClUser& user = rt->user();
  if (kind == DataKind::kBuffer) {
    d->mem_ = cl::MemHandle(user, cl::call<&cl::EntryTable::clCreateBuffer>(
                                      user, rt->context(), CL_MEM_READ_WRITE, d->bytes_, nullptr, &err));
  } else {
    const cl_image_format format = imageFormat(dataType);
    cl_image_desc desc{};
    desc.image_type = CL_MEM_OBJECT_IMAGE3D;
    desc.image_width = d->width_ / 4;
    desc.image_height = d->height_;
    desc.image_depth = d->planes_;
    d->mem_ = cl::MemHandle(user, cl::call<&cl::EntryTable::clCreateImage>(
                                      user, rt->context(), CL_MEM_READ_WRITE, &format, &desc, nullptr, &err));
  }
  if (!d->mem_ || err != CL_SUCCESS || !d->clear()) {
    delete d;
    return nullptr;
  }
  return d;
}

OclData* OclData::createOver(const OclData* parent, uint32_t offset, uint32_t bytes) {
  const cl::Runtime* rt = runtime();
  if (rt == nullptr || parent == nullptr || parent->kind_ != DataKind::kBuffer || bytes == 0 ||
      uint64_t{offset} + bytes > parent->bytes_)
    return nullptr;
  const cl_buffer_region region{offset, bytes};
  cl_int err = CL_SUCCESS;
  const cl::ClUser& user = rt->user();
  cl::MemHandle sub(
      user, cl::call<&cl::EntryTable::clCreateSubBuffer>(user, parent->memory(), CL_MEM_READ_WRITE,
                                                         CL_BUFFER_CREATE_TYPE_REGION, &region, &err));
  if (!sub || err != CL_SUCCESS) return nullptr;
  auto* d = new OclData;
  d->dataType_ = 0x51;  // bytes
  d->width_ = d->rowSize_ = d->sliceSize_ = bytes;
  d->height_ = d->planes_ = 1;
  d->bytes_ = bytes;
  d->mem_ = std::move(sub);
  return d;
}

void* OclData::map(size_t* rowBytes, size_t* sliceBytes) {
  const cl::Runtime* rt = runtime();
  if (rt == nullptr) return nullptr;
  const cl::ClUser& user = rt->user();
  cl_int err = CL_SUCCESS;
  void* p = nullptr;
  if (kind_ == DataKind::kBuffer) {
    p = cl::call<&cl::EntryTable::clEnqueueMapBuffer>(user, rt->queue(), mem_.get(), CL_TRUE,
                                                      CL_MAP_READ | CL_MAP_WRITE, 0, bytes_, 0, nullptr,
                                                      nullptr, &err);
    *rowBytes = size_t{rowSize_} * elementSize();
    *sliceBytes = size_t{sliceSize_} * elementSize();
  } else {
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {width_ / 4, height_, planes_};
    p = cl::call<&cl::EntryTable::clEnqueueMapImage>(user, rt->queue(), mem_.get(), CL_TRUE,
                                                     CL_MAP_READ | CL_MAP_WRITE, origin, region, rowBytes,
                                                     sliceBytes, 0, nullptr, nullptr, &err);
  }
  return err == CL_SUCCESS ? p : nullptr;
}

bool OclData::unmap(void* mapped) {
  const cl::Runtime* rt = runtime();
  if (rt == nullptr) return false;
  const cl::ClUser& user = rt->user();
  cl_int err = cl::call<&cl::EntryTable::clEnqueueUnmapMemObject>(user, rt->queue(), mem_.get(), mapped, 0,
                                                                  nullptr, nullptr);
  if (err != CL_SUCCESS) {
    cl::call<&cl::EntryTable::clEnqueueUnmapMemObject>(user, rt->queue(), mem_.get(), mapped, 0, nullptr,
                                                       nullptr);
    return false;
  }
  return true;
}

bool OclData::fits(const Extent& e) const {
  return e.w <= width_ && e.h <= height_ && e.planes <= planes_ && e.w <= e.rowPitch &&
         uint64_t{e.rowPitch} * e.h <= e.slicePitch;
}

bool OclData::clear() {
  size_t row = 0, slice = 0;
  void* p = map(&row, &slice);
  if (p == nullptr) return false;
  std::memset(p, 0, kind_ == DataKind::kBuffer ? bytes_ : slice * planes_);
  return unmap(p);
}

bool OclData::upload(const void* host, const Extent& from) {
  if (host == nullptr || !fits(from)) return false;
  size_t row = 0, slice = 0;
  auto* p = static_cast<uint8_t*>(map(&row, &slice));
  if (p == nullptr) return false;
  const size_t es = elementSize(), rowBytes = size_t{from.w} * es;
  const auto* src = static_cast<const uint8_t*>(host);
  for (uint32_t k = 0; k < from.planes; ++k)
    for (uint32_t y = 0; y < from.h; ++y)
      std::memcpy(p + k * slice + y * row,
                  src + (size_t{k} * from.slicePitch + size_t{y} * from.rowPitch) * es, rowBytes);
  return unmap(p);
}

bool OclData::download(void* host, const Extent& to) {
  if (host == nullptr || !fits(to)) return false;
  size_t row = 0, slice = 0;
  auto* p = static_cast<uint8_t*>(map(&row, &slice));
  if (p == nullptr) return false;
  const size_t es = elementSize(), rowBytes = size_t{to.w} * es;
  auto* dst = static_cast<uint8_t*>(host);
  for (uint32_t k = 0; k < to.planes; ++k)
    for (uint32_t y = 0; y < to.h; ++y)
      std::memcpy(dst + (size_t{k} * to.slicePitch + size_t{y} * to.rowPitch) * es, p + k * slice + y * row,
                  rowBytes);
  return unmap(p);
}

}  // namespace vorta::ovra::ocl
