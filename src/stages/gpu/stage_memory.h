#pragma once

// The device memory of one stage call. The stage's first buffer decides the mode: imported when it
// has a host pointer and a dma-buf descriptor of 1 or more (every buffer then needs one), copied
// otherwise. Everything is released when the call ends, on every path.

#include <span>
#include <vector>

#include "runtime/opencl/device_memory.h"

namespace vorta::gpu {

/// The module's names for its memory records: made (a failure logs "ERR:<kind name>" and leaves the
/// record empty), mapped for the host, unmapped and released (the or of the releases).
inline Status OclCreateMem(const cl::Runtime& runtime, const cl::MemRequest& request, cl::DeviceMem* out) {
  return cl::DeviceMem::create(runtime, request, out);
}
inline Status OclCreateMap(const cl::Runtime& runtime, cl::DeviceMem* mem, cl::Mapping* out) {
  return cl::Mapping::map(runtime, mem, out);
}
inline Status OclCreateUnMap(cl::Mapping* mapping) { return mapping->unmap(); }
inline Status OclReleaseMem(cl::DeviceMem* mem) { return mem->release(); }

enum class Flow : uint8_t { kIn, kOut, kInOut, kScratch };

struct StageBuffer {
  void* host;
  int fd;
  uint32_t rows;
  uint32_t elements;  ///< per row
  cl::ElementCode code;
  Flow flow;
};

class StageMemory {
 public:
  /// Creates one object per buffer and, in copy mode, fills the inputs. Failures log the stage's
  /// lines and return the OpenCL code.
  /// `hostConsistent`: ARM imports ask for data consistency with the host.
  static Status create(const cl::Runtime& runtime, std::span<const StageBuffer> buffers, StageMemory* out,
                       bool hostConsistent = false);

  /// Copy mode: the outputs back into the caller's memory.
  Status copyBack(const cl::Runtime& runtime);

  /// Releases every object now: the or of the releases, logged with the stage's release line.
  Status release();
  /// A further object of the stage (a table it uploaded), released with the others.
  void adopt(cl::DeviceMem&& mem) {
    buffers_.push_back({nullptr, 0, mem.height(), mem.width(), mem.code(), Flow::kScratch});
    mems_.push_back(std::move(mem));
  }

  cl_mem operator[](size_t i) const { return mems_[i].buffer(); }
  bool imported() const { return imported_; }

 private:
  std::vector<StageBuffer> buffers_;
  std::vector<cl::DeviceMem> mems_;
  bool imported_ = false;
};

/// The module's own 512 x 512 byte table into a plain buffer. A failing map or unmap is told and the
/// buffer is kept; the result is for the record only.
Status uploadModuleTable(const cl::Runtime& runtime, cl::DeviceMem* out);

/// A plain device buffer filled from `host`: the module's tables, in either mode.
Status uploadTable(const cl::Runtime& runtime, const void* host, uint32_t elements, cl::ElementCode code,
                   cl::DeviceMem* out);

}  // namespace vorta::gpu
