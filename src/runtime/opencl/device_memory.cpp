/*
 * Creates OpenCL memory of several kinds behind one record and maps it for the host. describe
 * works out the layout in elements and bytes, create calls it first and then makes the object from
 * those sizes, and Mapping::map gives the host a pointer with the pitches to walk it. An image's
 * layout is known only after a map, because the driver picks its pitch, and map writes it back
 * into the record. Driver calls go through call(), which leaves the status unwritten when an entry
 * is missing, so a null object counts as a failure even beside CL_SUCCESS.
 */
#include "runtime/opencl/device_memory.h"

#include <utility>

namespace vorta::cl {
namespace {

// The channel type of an image of each element code.
bool imageChannelType(ElementCode code, cl_channel_type* type) {
  switch (code) {
    case ElementCode::kFloat: *type = CL_FLOAT; return true;
    case ElementCode::kInt32: *type = CL_SIGNED_INT32; return true;
    case ElementCode::kInt16: *type = CL_SIGNED_INT16; return true;
    case ElementCode::kUint8: *type = CL_UNSIGNED_INT8; return true;
    case ElementCode::kHalf: *type = CL_HALF_FLOAT; return true;
    // kUint16 and kChar8 end here with *type unwritten, and create then refuses the image with
    // kInvalidArgument.
    default: return false;
  }
}

const char* failureLabel(MemKind kind) {
  switch (kind) {
    case MemKind::kBuffer: return "ERR:CL_MEMORY_TYPE_BUFFER";
    case MemKind::kImage: return "ERR:CL_MEMORY_TYPE_IMAGE";
    case MemKind::kSvm: return "ERR:CL_MEMORY_TYPE_SVM";
    case MemKind::kIonBuffer: return "ERR:CL_MEMORY_TYPE_ION_BUFFER";
    case MemKind::kBuffer2Image: return "ERR:CL_MEMORY_TYPE_BUFFER2IMAGE";
    case MemKind::kInnerRpc: return "ERR:CL_MEMORY_TYPE_INNER_RPC";
  }
  return "ERR:CL_MEMORY_TYPE";
}

// The integer division drops the remainder: 5 with step 4 gives 8 / 4 * 4 = 8, and 8 stays 8 (11 /
// 4 * 4). step must not be 0.
constexpr uint32_t roundUp(uint32_t value, uint32_t step) { return (value + step - 1) / step * step; }

cl_mem importDmaBuf(const Runtime& runtime, const MemRequest& request, size_t bytes, cl_int* status) {
  const ClUser& user = runtime.user();
  if (runtime.vendor() == kVendorArm) {
    const cl_import_properties_arm plain[] = {CL_IMPORT_TYPE_ARM, CL_IMPORT_TYPE_DMA_BUF_ARM, 0};
    const cl_import_properties_arm consistent[] = {CL_IMPORT_TYPE_ARM, CL_IMPORT_TYPE_DMA_BUF_ARM,
                                                   CL_IMPORT_DMA_BUF_DATA_CONSISTENCY_WITH_HOST_ARM, 1, 0};
    // The import takes the descriptor by address, and the request is const, so a local copy is
    // passed.
    int fd = request.fd;
    return call<&EntryTable::clImportMemoryARM>(
        user, runtime.context(), CL_MEM_READ_WRITE,
        user.memory.importWithConsistency || request.hostConsistent ? consistent : plain, &fd, bytes, status);
  }
  // Qualcomm: a buffer over the host mapping of the ion allocation.
  IonHostPtrQcom ion{CL_MEM_ION_HOST_PTR_QCOM, CL_MEM_HOST_IOCOHERENT_QCOM, request.fd, request.host};
  // CL_MEM_EXT_HOST_PTR_QCOM makes the driver read the host pointer argument as the ion record,
  // not as the data itself.
  return call<&EntryTable::clCreateBuffer>(
      user, runtime.context(), CL_MEM_USE_HOST_PTR | CL_MEM_EXT_HOST_PTR_QCOM, bytes, &ion, status);
}

}  // namespace

Status DeviceMem::describe(const Runtime& runtime, const MemRequest& request, DeviceMem* out) {
  const uint32_t e = elementBytes(request.code);
  DeviceMem mem;
  mem.kind_ = request.kind == MemKind::kInnerRpc ? MemKind::kBuffer : request.kind;
  mem.code_ = request.code;
  mem.width_ = request.width;
  mem.height_ = request.height;
  mem.channels_ = request.channels;
  uint32_t rowStep = 0;
  switch (request.kind) {
    case MemKind::kBuffer:
    case MemKind::kIonBuffer:
    case MemKind::kInnerRpc: rowStep = request.width; break;
    case MemKind::kSvm: rowStep = roundUp(request.width, 4); break;
    case MemKind::kBuffer2Image: {
      const uint32_t a = runtime.device().imagePitchAlignment;
      // Both tests guard the formula below: a zero alignment would divide by zero, and a zero
      // width would wrap in width - 1.
      if (a == 0 || request.width == 0) {
        logFailure(runtime.user(), failureLabel(request.kind), CL_INVALID_IMAGE_DESCRIPTOR);
        return CL_INVALID_IMAGE_DESCRIPTOR;
      }
      // Rounds the width up to the pitch alignment, then allows four elements per texel. With a =
      // 64 and width 100, 99 / 64 + 1 = 2 and the row step is 4 * 64 * 2 = 512 elements.
      rowStep = 4 * a * ((request.width - 1) / a + 1);
      break;
    }
    case MemKind::kImage: break;  // the layout comes from the first map
    default: break;               // any other kind is the record of its sizes alone
  }
  mem.rowStep_ = rowStep;
  mem.planeSize_ = rowStep * request.height;
  // planeSize_ is a 32-bit count, so rowStep * height must fit in it; only the channel and byte
  // factors are multiplied as size_t.
  mem.bytes_ = size_t{mem.planeSize_} * request.channels * e;
  *out = std::move(mem);
  return kOk;
}

// Everything is built in the local record and moved to *out only on the paths that return kOk, so
// a failure halfway drops what was already made.
Status DeviceMem::create(const Runtime& runtime, const MemRequest& request, DeviceMem* out) {
  const ClUser& user = runtime.user();
  const uint32_t e = elementBytes(request.code);
  DeviceMem mem;
  if (const Status described = describe(runtime, request, &mem); described != kOk) return described;
  const cl_mem_flags hostAllocated = CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR;
  cl_int status = CL_SUCCESS;
  switch (request.kind) {
    case MemKind::kBuffer:
    case MemKind::kInnerRpc: {
      const bool host = request.kind == MemKind::kInnerRpc || user.memory.hostAllocatedBuffers;
      mem.buffer_ = MemHandle(user, call<&EntryTable::clCreateBuffer>(
                                        user, runtime.context(), host ? hostAllocated : CL_MEM_READ_WRITE,
                                        mem.bytes_, nullptr, &status));
      break;
    }
    case MemKind::kImage: {
      cl_image_format format{CL_RGBA, 0};
      if (!imageChannelType(request.code, &format.image_channel_data_type)) {
        logLine(user, "Image of element code %u is not supported.\n", static_cast<uint32_t>(request.code));
        return kInvalidArgument;
      }
      cl_image_desc desc{};
      // The array form has one layer per channel and rounds a partial texel up, so width 10 gives
      // 3 texels. The 2-D form rounds down, 10 giving 2, and does not use channels. Mapping::map
      // repeats this arithmetic for its region, so the two must change together.
      if (user.memory.imageArray) {
        desc.image_type = CL_MEM_OBJECT_IMAGE2D_ARRAY;
        desc.image_width = (request.width + 3) / 4;
        desc.image_array_size = request.channels;
      } else {
        desc.image_type = CL_MEM_OBJECT_IMAGE2D;
        desc.image_width = request.width >> 2;
      }
      desc.image_height = request.height;
      mem.image_ = MemHandle(user, call<&EntryTable::clCreateImage>(user, runtime.context(), hostAllocated,
                                                                    &format, &desc, nullptr, &status));
      break;
    }
    case MemKind::kSvm: {
      void* block = call<&EntryTable::clSVMAlloc>(
          user, runtime.context(), CL_MEM_READ_WRITE | CL_MEM_SVM_FINE_GRAIN_BUFFER, mem.bytes_, 0);
      // clSVMAlloc has no status argument; a null block is its one sign of failure.
      if (!block) status = CL_MEM_OBJECT_ALLOCATION_FAILURE;
      mem.svm_ = SvmBlock(user, runtime.context(), block);
      break;
    }
    case MemKind::kIonBuffer: {
      // This must come before importDmaBuf, which treats each vendor other than ARM as Qualcomm.
      if (runtime.vendor() != kVendorArm && runtime.vendor() != kVendorQualcomm) {
        logLine(user, "This vender do not support ion buffer\n");
        return CL_INVALID_OPERATION;
      }
      mem.buffer_ = MemHandle(user, importDmaBuf(runtime, request, mem.bytes_, &status));
      break;
    }
    case MemKind::kBuffer2Image: {
      mem.buffer_ = MemHandle(user, call<&EntryTable::clCreateBuffer>(user, runtime.context(), hostAllocated,
                                                                      mem.bytes_, nullptr, &status));
      // Leaves status as the buffer's creation set it; image_ is still empty, so the check after
      // the switch reports the failure.
      if (!mem.buffer_) break;
      const cl_image_format format{
          request.texelChannels == 4 ? cl_channel_order{CL_RGBA} : cl_channel_order{CL_R}, CL_SIGNED_INT16};
      cl_image_desc desc{};
      desc.image_type = CL_MEM_OBJECT_IMAGE2D;
      desc.image_width = request.width;
      desc.image_height = request.height;
      // The row step counts elements while the pitch is in bytes: 512 elements of kInt16 give
      // 1024.
      desc.image_row_pitch = size_t{mem.rowStep_} * e;
      // The image is laid over the buffer's own bytes, so the record keeps both handles and a
      // write through one concerns the other.
      desc.buffer = mem.buffer_.get();
      mem.image_ =
          MemHandle(user, call<&EntryTable::clCreateImage>(user, runtime.context(), CL_MEM_READ_WRITE,
                                                           &format, &desc, nullptr, &status));
      break;
    }
    default:  // the record only: no object, and nothing failed
      *out = std::move(mem);
      return kOk;
  }
  // For kBuffer2Image the image is the one tested, since a buffer whose image failed is of no use
  // as this kind.
  const bool made = request.kind == MemKind::kSvm ? mem.svm_.get() != nullptr
                    : request.kind == MemKind::kImage || request.kind == MemKind::kBuffer2Image
                        ? static_cast<bool>(mem.image_)
                        : static_cast<bool>(mem.buffer_);
  if (!made) {
    // A missing entry gives a null object with status still CL_SUCCESS; returned as it is, that
    // would tell the caller the memory exists.
    if (status == CL_SUCCESS) status = CL_MEM_OBJECT_ALLOCATION_FAILURE;
    logFailure(user, failureLabel(request.kind), status);
    return status;
  }
  *out = std::move(mem);
  return kOk;
}

Status DeviceMem::write(const Runtime& runtime, const void* host) const {
  // Image and SVM records have no buffer_, so for them nothing is copied. For kBuffer2Image bytes_
  // includes the row padding, so host must be laid out with rowStep(), not width().
  if (!buffer_) return kOk;
  const cl_int status = call<&EntryTable::clEnqueueWriteBuffer>(
      runtime.user(), runtime.queue(), buffer_.get(), CL_TRUE, 0, bytes_, host, 0, nullptr, nullptr);
  if (status != CL_SUCCESS) logFailure(runtime.user(), "clEnqueueWriteBuffer", status);
  return status;
}

Status DeviceMem::read(const Runtime& runtime, void* host) const {
  if (!buffer_) return kOk;
  const cl_int status = call<&EntryTable::clEnqueueReadBuffer>(runtime.user(), runtime.queue(), buffer_.get(),
                                                               CL_TRUE, 0, bytes_, host, 0, nullptr, nullptr);
  if (status != CL_SUCCESS) logFailure(runtime.user(), "clEnqueueReadBuffer", status);
  return status;
}

// Clearing the other's data_ is what passes on the duty to unmap, because unmap() does nothing
// without it.
Mapping::Mapping(Mapping&& other) noexcept
    : user_(other.user_),
      queue_(other.queue_),
      mem_(other.mem_),
      data_(std::exchange(other.data_, nullptr)),
      rowPitch_(other.rowPitch_),
      slicePitch_(other.slicePitch_) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    // Ends the mapping held so far, whose pointer would otherwise be lost. When map() is given a
    // Mapping already in use, this runs after the new map has succeeded.
    unmap();
    user_ = other.user_;
    queue_ = other.queue_;
    mem_ = other.mem_;
    data_ = std::exchange(other.data_, nullptr);
    rowPitch_ = other.rowPitch_;
    slicePitch_ = other.slicePitch_;
  }
  return *this;
}

Status Mapping::map(const Runtime& runtime, DeviceMem* mem, Mapping* out) {
  const ClUser& user = runtime.user();
  const cl_map_flags access = CL_MAP_READ | CL_MAP_WRITE;
  cl_int status = CL_SUCCESS;
  Mapping mapping;
  mapping.user_ = &user;
  mapping.queue_ = runtime.queue();
  if (mem->kind_ == MemKind::kSvm) {
    // Fine-grain blocks need no map; waiting for the queue makes the device's writes visible.
    status = call<&EntryTable::clFinish>(user, runtime.queue());
    if (status != CL_SUCCESS) {
      logFailure(user, "clFinish", status);
      return status;
    }
    // mem_ stays null, which later tells unmap() to enqueue nothing, and slicePitch_ stays 0.
    mapping.data_ = mem->svm_.get();
    mapping.rowPitch_ = size_t{mem->rowStep_} * elementBytes(mem->code_);
    *out = std::move(mapping);
    return kOk;
  }
  if (mem->kind_ == MemKind::kImage) {
    const bool array = user.memory.imageArray;
    const size_t origin[3] = {0, 0, 0};
    // The region is in texels and spans the whole image; its third value is the layer count for an
    // array and must be 1 for a 2-D image.
    const size_t region[3] = {array ? (mem->width_ + 3) / 4 : mem->width_ >> 2, mem->height_,
                              array ? mem->channels_ : 1};
    mapping.mem_ = mem->image_.get();
    mapping.data_ = call<&EntryTable::clEnqueueMapImage>(user, runtime.queue(), mapping.mem_, CL_TRUE, access,
                                                         origin, region, &mapping.rowPitch_,
                                                         &mapping.slicePitch_, 0, nullptr, nullptr, &status);
    // Turns the driver's byte pitches into the record's element counts. A 2-D image reports a
    // slice pitch of 0, so its plane comes from the rows: a pitch of 256 bytes with kInt16 is 128
    // elements, and 10 rows make 1280.
    if (mapping.data_) {
      const uint32_t e = elementBytes(mem->code_);
      mem->rowStep_ = static_cast<uint32_t>(mapping.rowPitch_ / e);
      mem->planeSize_ = static_cast<uint32_t>(mapping.slicePitch_ ? mapping.slicePitch_ / e
                                                                  : size_t{mem->rowStep_} * mem->height_);
      mem->bytes_ = array ? mapping.slicePitch_ * mem->channels_ : mapping.rowPitch_ * mem->height_;
    }
  } else {
    mapping.mem_ = mem->buffer_.get();
    // A buffer map reports no pitches, so they come from the layout that describe stored.
    mapping.rowPitch_ = size_t{mem->rowStep_} * elementBytes(mem->code_);
    mapping.slicePitch_ = size_t{mem->planeSize_} * elementBytes(mem->code_);
    mapping.data_ = call<&EntryTable::clEnqueueMapBuffer>(
        user, runtime.queue(), mapping.mem_, CL_TRUE, access, 0, mem->bytes_, 0, nullptr, nullptr, &status);
  }
  if (!mapping.data_) {
    if (status == CL_SUCCESS) status = CL_MAP_FAILURE;
    logFailure(user, mem->kind_ == MemKind::kImage ? "clEnqueueMapImage" : "clEnqueueMapBuffer", status);
    return status;
  }
  *out = std::move(mapping);
  return kOk;
}

cl_int Mapping::unmap() {
  if (!data_) return CL_SUCCESS;
  // data_ is cleared before the call, so a repeated unmap() or the destructor cannot unmap twice,
  // even when the call fails.
  void* data = std::exchange(data_, nullptr);
  if (!mem_) return CL_SUCCESS;  // a shared-virtual-memory block
  const cl_int status =
      call<&EntryTable::clEnqueueUnmapMemObject>(*user_, queue_, mem_, data, 0, nullptr, nullptr);
  if (status != CL_SUCCESS) logFailure(*user_, "clEnqueueUnmapMemObject", status);
  return status;
}

}  // namespace vorta::cl
