#pragma once

// A FastRPC shared block that the GPU and the DSP may import by its descriptor, freed at the end.

#include <cstddef>
#include <cstring>

#include "modules/dravik/frame_stages.h"
#include "runtime/base/status.h"
#include "runtime/platform/rpcmem.h"

namespace vorta::dravik {

class SharedBlock {
 public:
  SharedBlock() = default;
  SharedBlock(SharedBlock&& o) noexcept : data_(o.data_), fd_(o.fd_), bytes_(o.bytes_) { o.data_ = nullptr; }
  SharedBlock& operator=(SharedBlock&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(fd_, o.fd_);
    std::swap(bytes_, o.bytes_);
    return *this;
  }
  ~SharedBlock() { rpcmem_free(data_); }

  /// A zeroed block of `bytes`: kNoMemory when the heap has none.
  Status allocate(size_t bytes) {
    rpcmem_free(data_);
    data_ = bytes <= 0x7FFFFFFF
                ? rpcmem_alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, static_cast<int>(bytes))
                : nullptr;
    if (data_ == nullptr) return kNoMemory;
    std::memset(data_, 0, bytes);
    bytes_ = bytes;
    fd_ = rpcmem_to_fd(data_);
    return kOk;
  }
  template <typename T>
  T* as() const {
    return static_cast<T*>(data_);
  }
  SharedView view() const { return {data_, fd_}; }
  size_t bytes() const { return bytes_; }

 private:
  void* data_ = nullptr;
  int fd_ = 0;
  size_t bytes_ = 0;
};

}  // namespace vorta::dravik
