#pragma once

// A kernel of a built program and its typed launch: each argument is set by its C++ type (a memory
// object, a local block, an SVM pointer or a plain value), then the range is enqueued. A local size
// is passed only where it divides the range in every dimension; ranges are never rounded up, since
// kernels rely on the range for their bounds.

#include <array>
#include <cstddef>
#include <type_traits>

#include "runtime/base/status.h"
#include "runtime/opencl/handles.h"
#include "runtime/opencl/runtime.h"

namespace vorta::cl {

/// One, two or three dimensions; unused sizes are 1.
struct NdRange {
  cl_uint dims = 1;
  std::array<size_t, 3> size{1, 1, 1};
  static NdRange of(size_t x) { return {1, {x, 1, 1}}; }
  static NdRange of(size_t x, size_t y) { return {2, {x, y, 1}}; }
  static NdRange of(size_t x, size_t y, size_t z) { return {3, {x, y, z}}; }
};

/// A __local argument of `bytes`.
struct LocalBytes {
  size_t bytes;
};

/// A shared-virtual-memory pointer argument.
struct SvmPointer {
  void* pointer;
};

/// The local size to pass for `global`, or null where `local` is empty or does not divide it.
const size_t* localSizeFor(const NdRange& global, const NdRange* local);

class Kernel {
 public:
  Kernel() = default;

  /// Creates kernel `name` of `source`, building the program first when the process has not.
  static Status create(const Runtime& runtime, const ProgramSource& source, const char* name, Kernel* out);
  /// Creates kernel `name` of a built `program`; `name` must outlive the kernel.
  static Status fromProgram(const ClUser& user, cl_program program, const char* name, Kernel* out);

  explicit operator bool() const { return static_cast<bool>(kernel_); }
  cl_kernel get() const { return kernel_.get(); }
  /// Releases the kernel now, a failing release issued once more; the kernel is gone either way.
  cl_int release() { return kernel_.reset(2); }

  /// Sets arguments 0, 1, ... from `args` in order; stops at the first failure.
  template <typename... Args>
  Status setArgs(const Args&... args) {
    return setArgsFrom(0, args...);
  }
  /// The same from argument `first` on: the arguments that change while the others stay.
  template <typename... Args>
  Status setArgsFrom(cl_uint first, const Args&... args) {
    cl_uint index = first;
    Status status = kOk;
    ((status = status == kOk ? setArg(index++, args) : status), ...);
    return status;
  }

  Status setArg(cl_uint index, cl_mem mem) const { return setRaw(index, sizeof(mem), &mem); }
  Status setArg(cl_uint index, const LocalBytes& local) const { return setRaw(index, local.bytes, nullptr); }
  Status setArg(cl_uint index, const SvmPointer& svm) const;
  template <typename T>
  requires(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>) Status
      setArg(cl_uint index, const T& value)
  const { return setRaw(index, sizeof(T), &value); }

  /// Enqueues over `global` on the runtime's queue; with `local` where it divides the range.
  Status launch(const Runtime& runtime, const NdRange& global, const NdRange* local = nullptr) const;

  /// Leaves the failure lines of this kernel's argument setting and enqueue to its caller, which logs
  /// them under the step's own label; by default the kernel logs them itself.
  void leaveFailureLinesToCaller() { ownLines_ = false; }

  /// setArgs, then launch.
  template <typename... Args>
  Status run(const Runtime& runtime, const NdRange& global, const NdRange* local, const Args&... args) {
    RETURN_IF_ERROR(setArgs(args...));
    return launch(runtime, global, local);
  }

 private:
  Status setRaw(cl_uint index, size_t bytes, const void* value) const;

  const ClUser* user_ = nullptr;
  const char* name_ = nullptr;
  bool ownLines_ = true;
  KernelHandle kernel_;
};

}  // namespace vorta::cl
