#pragma once

// The device memory of one tensor: a buffer of channel planes or a 3-D image, both holding each plane
// as pitched rows. A buffer keeps element (x, y, k) at k x slice + y x row + x; an image keeps four
// consecutive x of a row in one RGBA texel, at texel (x / 4, y, k). Uploads and downloads move pitched
// planar rows in either direction and refuse (false) an extent that does not fit either side.

#include <cstdint>

#include "runtime/opencl/handles.h"

namespace vorta::ovra::ocl {

enum class DataKind : uint8_t { kBuffer, kImage3D };

/// Rows, planes and bytes of one transfer; pitches in elements.
struct Extent {
  uint32_t w, h, planes;
  uint32_t rowPitch, slicePitch;
};

class OclData {
 public:
  ~OclData();
  OclData(const OclData&) = delete;
  OclData& operator=(const OclData&) = delete;

  /// w x h elements in `planes` planes of `dataType` (DType); w, h and planes are rounded up to the
  /// alignments, which are powers of two. Null when the device refuses the object.
  static OclData* create(DataKind kind, uint32_t dataType, uint32_t w, uint32_t h, uint32_t planes,
                         uint32_t alignW = 4, uint32_t alignH = 1, uint32_t alignC = 1);
  /// A buffer over `bytes` bytes of `parent` from `offset` (which the device's base alignment must
  /// divide); null when it does not fit the parent.
  static OclData* createOver(const OclData* parent, uint32_t offset, uint32_t bytes);

  DataKind kind() const { return kind_; }
  uint32_t dataType() const { return dataType_; }
  uint32_t elementSize() const { return dataType_ & 15u; }
  /// Elements between rows and between planes.
  uint32_t rowSize() const { return rowSize_; }
  uint32_t sliceSize() const { return sliceSize_; }
  uint32_t planes() const { return planes_; }
  uint64_t byteSize() const { return bytes_; }
  /// Whether the object has room for w x h elements in `planes` planes.
  bool holds(uint32_t w, uint32_t h, uint32_t planes) const {
    return w <= width_ && h <= height_ && planes <= planes_;
  }
  cl_mem memory() const { return mem_.get(); }

  /// Copies host rows into the object (host pitches in `from`); the rest of every row and plane
  /// of the object stays or becomes zero. False when the extent does not fit, or a call fails.
  bool upload(const void* host, const Extent& from);
  bool download(void* host, const Extent& to);
  /// Zero-fills the whole object.
  bool clear();

 private:
  OclData() = default;
  bool fits(const Extent& e) const;
  void* map(size_t* rowBytes, size_t* sliceBytes);
  bool unmap(void* mapped);

  DataKind kind_ = DataKind::kBuffer;
  uint32_t dataType_ = 0;
  uint32_t width_ = 0, height_ = 0, planes_ = 0;  ///< aligned extents
  uint32_t rowSize_ = 0, sliceSize_ = 0;
  uint64_t bytes_ = 0;
  cl::MemHandle mem_;
};

}  // namespace vorta::ovra::ocl
