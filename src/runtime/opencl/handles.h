#pragma once

// Owning handles of OpenCL objects: each releases its object once, through the guarded entry, and
// reports a failing release under its user's tag.

#include <utility>

#include "runtime/opencl/call.h"

namespace vorta::cl {

template <typename T, auto Release>
class Handle {
 public:
  Handle() = default;
  Handle(const ClUser& user, T object) : user_(&user), object_(object) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : user_(other.user_), object_(std::exchange(other.object_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      user_ = other.user_;
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }

  /// A view of an object that another handle owns: this one never releases it.
  static Handle borrowed(T object) {
    Handle view;
    view.object_ = object;
    return view;
  }

  T get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  /// Releases the object, a failing release issued again up to `attempts` calls in all; the handle is
  /// empty after it whatever the driver gave. The status of the last release (CL_SUCCESS for an empty
  /// or borrowed handle).
  cl_int reset(int attempts = 1) {
    if (!object_) return CL_SUCCESS;
    if (!user_) {
      object_ = nullptr;
      return CL_SUCCESS;
    }
    const T object = std::exchange(object_, nullptr);
    cl_int status = CL_SUCCESS;
    for (int i = 0; i < attempts; ++i) {
      status = call<Release>(*user_, object);
      if (status == CL_SUCCESS) break;
      logFailure(*user_, kEntryName<Release>, status);
    }
    return status;
  }

 private:
  const ClUser* user_ = nullptr;
  T object_ = nullptr;
};

using ContextHandle = Handle<cl_context, &EntryTable::clReleaseContext>;
using QueueHandle = Handle<cl_command_queue, &EntryTable::clReleaseCommandQueue>;
using ProgramHandle = Handle<cl_program, &EntryTable::clReleaseProgram>;
using KernelHandle = Handle<cl_kernel, &EntryTable::clReleaseKernel>;
using MemHandle = Handle<cl_mem, &EntryTable::clReleaseMemObject>;
using EventHandle = Handle<cl_event, &EntryTable::clReleaseEvent>;
using SamplerHandle = Handle<cl_sampler, &EntryTable::clReleaseSampler>;

/// A shared-virtual-memory block of a context.
class SvmBlock {
 public:
  SvmBlock() = default;
  SvmBlock(const ClUser& user, cl_context context, void* block)
      : user_(&user), context_(context), block_(block) {}
  ~SvmBlock() { reset(); }
  SvmBlock(SvmBlock&& other) noexcept
      : user_(other.user_), context_(other.context_), block_(std::exchange(other.block_, nullptr)) {}
  SvmBlock& operator=(SvmBlock&& other) noexcept {
    if (this != &other) {
      reset();
      user_ = other.user_;
      context_ = other.context_;
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }

  void* get() const { return block_; }
  void reset() {
    if (block_) call<&EntryTable::clSVMFree>(*user_, context_, std::exchange(block_, nullptr));
  }

 private:
  const ClUser* user_ = nullptr;
  cl_context context_ = nullptr;
  void* block_ = nullptr;
};

}  // namespace vorta::cl
