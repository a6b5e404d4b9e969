#include "ovra/opencl/backend_runtime.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "ovra/format/tensor.h"
#include "ovra/opencl/data.h"
#include "runtime/opencl/users.h"

namespace vorta::ovra::ocl {
namespace {

struct State {
  std::mutex mutex;
  int uses = 0;
  std::unique_ptr<cl::Runtime> runtime;
};

State& state() {
  static State s;
  return s;
}

std::atomic<int> gForcedStorage{-1};

}  // namespace

Status startup() {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  if (s.uses == 0) {
    // A user without a CPU form of its own: on a machine without a GPU, any device will do.
    RETURN_IF_ERROR(cl::Runtime::start(cl::kOvraUser, &s.runtime, cl::CpuForm::kNone));
  }
  ++s.uses;
  return kOk;
}

void shutdown() {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  if (s.uses == 0) return;
  if (--s.uses == 0) s.runtime.reset();
}

const cl::Runtime* runtime() { return state().runtime.get(); }

int useCount() {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  return s.uses;
}

TensorMemory tensorMemory(const void* tensor) {
  if (tensor == nullptr) return {};
  const auto* t = static_cast<const Tensor*>(tensor);
  const auto* d = reinterpret_cast<const OclData*>(static_cast<uintptr_t>(t->data));
  if (d == nullptr) return {};
  return {d->memory(), d->kind() == DataKind::kImage3D, t->dataType, d->rowSize(), d->sliceSize()};
}

cl_mem mf_ZelN_OclTensorMem(const void* tensor) {
  if (tensor == nullptr) return nullptr;
  const auto* d =
      reinterpret_cast<const OclData*>(static_cast<uintptr_t>(static_cast<const Tensor*>(tensor)->data));
  return d == nullptr ? nullptr : d->memoryAsBuffer();
}

bool gpuPresent() {
  static const bool present = [] {
    std::unique_ptr<cl::Runtime> probe;
    if (cl::Runtime::start(cl::kOvraUser, &probe, cl::CpuForm::kAvailable) != kOk) return false;
    return (probe->device().type & CL_DEVICE_TYPE_GPU) != 0;
  }();
  return present;
}

bool imageMode() {
  const int forced = gForcedStorage.load();
  if (forced >= 0) return forced != 0;
  const cl::Runtime* r = runtime();
  return r != nullptr && r->imageMode();
}

void forceStorage(int mode) { gForcedStorage.store(mode < 0 ? -1 : mode != 0); }

}  // namespace vorta::ovra::ocl
