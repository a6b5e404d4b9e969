#pragma once

// Device memory of the kinds the GPU stages share, made by one creator. A user's memory style (the
// MemoryStyle of its profile) decides the details that differ between users: 2-D image or image
// array, host-allocated buffers, the ARM import properties. Memory and its mappings end before the
// runtime that made them.

#include <cstdint>

#include "runtime/base/status.h"
#include "runtime/opencl/handles.h"
#include "runtime/opencl/runtime.h"

namespace vorta::cl {

enum class MemKind : uint32_t {
  kBuffer = 0,        ///< CL_MEMORY_TYPE_BUFFER
  kImage = 1,         ///< CL_MEMORY_TYPE_IMAGE: RGBA texels of four elements
  kSvm = 2,           ///< CL_MEMORY_TYPE_SVM: fine-grain shared virtual memory
  kIonBuffer = 3,     ///< CL_MEMORY_TYPE_ION_BUFFER: the caller's dma-buf, imported by descriptor
  kBuffer2Image = 5,  ///< CL_MEMORY_TYPE_BUFFER2IMAGE: pitch-aligned buffer with a 2-D image on it
  kInnerRpc = 6,      ///< CL_MEMORY_TYPE_INNER_RPC: a host-allocated buffer, then kept as kind 0
};

/// Element codes: the low four bits are the bytes of one element, the high bits its class.
enum class ElementCode : uint32_t {
  kFloat = 0x14,
  kInt32 = 0x24,
  kUint16 = 0x32,
  kInt16 = 0x42,
  kUint8 = 0x51,
  kChar8 = 0x61,
  kHalf = 0x82,
};

constexpr uint32_t elementBytes(ElementCode code) { return static_cast<uint32_t>(code) & 15; }

struct MemRequest {
  uint32_t height;
  uint32_t width;  ///< elements per row
  uint32_t channels = 1;
  ElementCode code;
  MemKind kind;
  uint32_t texelChannels = 1;   ///< kind 5: 4 gives RGBA texels, anything else one channel
  void* host = nullptr;         ///< kind 3: the mapped bytes of the descriptor
  int fd = -1;                  ///< kind 3: the dma-buf descriptor
  bool hostConsistent = false;  ///< kind 3 on ARM: ask for data consistency with the host
};

class DeviceMem {
 public:
  DeviceMem() = default;

  /// Creates the object; a failure logs "ERR:<kind name>" and leaves `out` empty.
  static Status create(const Runtime& runtime, const MemRequest& request, DeviceMem* out);
  /// The record create() would make, with its sizes and no object (images: the first five fields).
  static Status describe(const Runtime& runtime, const MemRequest& request, DeviceMem* out);

  /// Takes `from`'s buffer and image, where it has them, as views: this record never releases
  /// them and must end before `from` does.
  void share(const DeviceMem& from) {
    if (from.buffer_) buffer_ = MemHandle::borrowed(from.buffer_.get());
    if (from.image_) image_ = MemHandle::borrowed(from.image_.get());
  }

  MemKind kind() const { return kind_; }
  ElementCode code() const { return code_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t channels() const { return channels_; }
  /// Elements per row of the device layout (images: from the mapped pitch, 0 before a map).
  uint32_t rowStep() const { return rowStep_; }
  uint32_t planeSize() const { return planeSize_; }
  size_t bytes() const { return bytes_; }

  cl_mem buffer() const { return buffer_.get(); }
  cl_mem image() const { return image_.get(); }
  void* svm() const { return svm_.get(); }
  /// Copies the whole buffer from or to `host` (bytes() bytes), waiting for the copy: the route of
  /// memory that has no shared descriptor. kOk without a buffer.
  Status write(const Runtime& runtime, const void* host) const;
  Status read(const Runtime& runtime, void* host) const;

  /// Releases the record's objects now; the or of the releases' codes (CL_SUCCESS when empty).
  cl_int release() {
    const cl_int status = image_.reset() | buffer_.reset();
    svm_.reset();
    return status;
  }

  /// The object that a kernel reads: the image of kinds 1 and 5 when asked, else the buffer.
  cl_mem object() const { return image_ ? image_.get() : buffer_.get(); }

 private:
  friend class Mapping;
  MemKind kind_ = MemKind::kBuffer;
  ElementCode code_ = ElementCode::kUint8;
  uint32_t width_ = 0, height_ = 0, channels_ = 0, rowStep_ = 0, planeSize_ = 0;
  size_t bytes_ = 0;
  MemHandle buffer_;
  MemHandle image_;
  SvmBlock svm_;
};

/// A blocking read-write mapping of a device object, unmapped when it ends. Images store the mapped
/// row pitch in their record.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping() { unmap(); }
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;

  static Status map(const Runtime& runtime, DeviceMem* mem, Mapping* out);

  void* data() const { return data_; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(data_);
  }
  /// Bytes between rows, and between image layers.
  size_t rowPitch() const { return rowPitch_; }
  size_t slicePitch() const { return slicePitch_; }

  /// Enqueues the unmap; the status of that call (CL_SUCCESS when not mapped).
  cl_int unmap();

 private:
  const ClUser* user_ = nullptr;
  cl_command_queue queue_ = nullptr;
  cl_mem mem_ = nullptr;
  void* data_ = nullptr;
  size_t rowPitch_ = 0;
  size_t slicePitch_ = 0;
};

/// The layer's names for making, describing, sharing, mapping, copying and freeing a record.
inline Status OclMemCreate(const Runtime& runtime, const MemRequest& request, DeviceMem* out) {
  return DeviceMem::create(runtime, request, out);
}
inline Status OclMemDescribe(const Runtime& runtime, const MemRequest& request, DeviceMem* out) {
  return DeviceMem::describe(runtime, request, out);
}
inline void OclMemShare(const DeviceMem& from, DeviceMem* to) { to->share(from); }
/// The host pointer of the mapping `out` now holds (unmapped when it ends), or null on a failure.
inline void* OclMemMap(const Runtime& runtime, DeviceMem* mem, Mapping* out) {
  return Mapping::map(runtime, mem, out) == kOk ? out->data() : nullptr;
}
inline Status OclMemRead(const Runtime& runtime, void* host, const DeviceMem& mem) {
  return mem.read(runtime, host);
}
inline Status OclMemWrite(const Runtime& runtime, const void* host, const DeviceMem& mem) {
  return mem.write(runtime, host);
}
inline void OclMemRelease(DeviceMem* mem) { *mem = DeviceMem(); }

}  // namespace vorta::cl
