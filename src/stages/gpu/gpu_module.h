#pragma once

// The GPU module of the HDR stages: one OpenCL runtime of the layer and the kernels of its stages,
// all made when the module starts (their programs are built once per process). A module is used by one thread
// at a time; two modules may live at once and share the process's context and programs.

#include <array>
#include <memory>

#include "runtime/base/status.h"
#include "runtime/opencl/kernel.h"
#include "runtime/opencl/runtime.h"
#include "runtime/opencl/user.h"
#include "runtime/opencl/users.h"
#include "stages/gpu/stage_memory.h"

namespace vorta {

namespace gpu {

/// The kernels that a stage enqueues, in the numbering of the module's kernel table.
enum class KernelId : uint8_t {
  kPpgMerge = 0,
  kPpgInterG = 1,
  kPpgInterB0 = 2,  ///< then B1 .. B3 by pattern word
  kPpgInterR0 = 6,  ///< then R1 .. R3
  kBgrTone = 10,
  kBgrToYuv = 11,
  kBackfillRgbChannel = 12,
  kBackfillRgb = 13,
  kBackfillRaw = 14,
  kLinearFusionDown4 = 15,
  kReferenceDown4 = 16,
  kFinalRgb14 = 17,
  kShadingGain = 18,
  kDigitalGain = 19,
  kDigitalGainPedestal = 20,
  kGreenCopy = 21,
  kGreenEquilibrate = 22,
  kAdjustLowRgb = 23,
};
inline constexpr int kKernelSlots = 24;

/// The module's names for the start of its runtime and its end: the start's status, with the
/// runtime only when it is 0; the end waits for the runtime's queue and releases it, and answers 0.
inline Status OclInit(std::unique_ptr<cl::Runtime>* out) {
  return cl::Runtime::start(cl::kHdrUser, out, cl::CpuForm::kAvailable);
}
inline int OclUnInit(std::unique_ptr<cl::Runtime>* runtime) {
  runtime->reset();
  return kOk;
}

/// The noise backfills' largest intensity, which keeps the denoised value.
inline constexpr int kMaxIntensity = 100;

/// The Q10 backfill weight of an intensity: (100 - i) / 100 x 1024, the quotient and product in
/// single precision, rounded in double.
inline int32_t backfillWeight(int intensity) {
  const float x = static_cast<float>(kMaxIntensity - intensity) / 100.0f * 1024.0f;
  return static_cast<int32_t>(static_cast<double>(x) + 0.5);
}

/// What a failing kernel logs: the label of an argument failure, that of an enqueue failure, and the
/// stage's own line after either (or null).
struct KernelLabels {
  const char* arguments;
  const char* enqueue;
  const char* stageLine = nullptr;
};

}  // namespace gpu

struct OclPPGModule {
  std::unique_ptr<cl::Runtime> runtime;
  Status startStatus = kOk;
  std::array<cl::Kernel, gpu::kKernelSlots> kernels;

  /// The kernel of `id`, made at the start (or now, when that failed).
  Status kernel(gpu::KernelId id, cl::Kernel** out);

  /// Sets the arguments of `id` and enqueues it; a failure is logged with `labels` and returned.
  template <typename... Args>
  Status enqueue(gpu::KernelId id, const gpu::KernelLabels& labels, const cl::NdRange& global,
                 const cl::NdRange* local, const Args&... args) {
    cl::Kernel* k = nullptr;
    RETURN_IF_ERROR(kernel(id, &k));
    Status status = k->setArgs(args...);
    const char* label = labels.arguments;
    if (status == kOk) {
      status = k->launch(*runtime, global, local);
      label = labels.enqueue;
    }
    if (status != kOk) reportFailure(labels, label, status);
    return status;
  }

  /// One kernel of a stage that stops at its first failure. The arguments are set one by one and
  /// their codes or-ed; when one fails, the or is logged with the argument label and the stage's line
  /// and returned, and the kernel is not enqueued: it would run on arguments of an earlier call. A
  /// failing enqueue logs the enqueue label and the stage's line. 0 or the failure's code.
  template <typename... Args>
  Status launchStep(gpu::KernelId id, const gpu::KernelLabels& labels, const cl::NdRange& global,
                    const cl::NdRange* local, const Args&... args) {
    cl::Kernel* k = nullptr;
    RETURN_IF_ERROR(kernel(id, &k));
    const Status arguments = setEach(*k, args...);
    if (arguments != kOk) {
      reportFailure(labels, labels.arguments, arguments);
      return arguments;
    }
    const Status status = k->launch(*runtime, global, local);
    if (status != kOk) reportFailure(labels, labels.enqueue, status);
    return status;
  }

  /// One kernel of a stage that goes on to its remaining kernels whatever fails: argument and enqueue
  /// failures are logged with their labels and or-ed into `stage`. A kernel whose arguments could not
  /// all be set is not enqueued.
  template <typename... Args>
  void launchInto(Status& stage, gpu::KernelId id, const gpu::KernelLabels& labels, const cl::NdRange& global,
                  const cl::NdRange* local, const Args&... args) {
    cl::Kernel* k = nullptr;
    const Status created = kernel(id, &k);
    if (created != kOk) {
      stage |= created;
      return;
    }
    const Status arguments = setEach(*k, args...);
    if (arguments != kOk) {
      cl::logFailure(cl::kHdrUser, labels.arguments, arguments);
      stage |= arguments;
      return;
    }
    const Status enqueued = k->launch(*runtime, global, local);
    if (enqueued != kOk) cl::logFailure(cl::kHdrUser, labels.enqueue, enqueued);
    stage |= enqueued;
  }

  /// The end of a stage of launchInto kernels: a nonzero `stage` logs the stage's failure line and is
  /// returned without a copy back; otherwise as finish, then the release.
  Status endInto(Status stage, const gpu::KernelLabels& labels, gpu::StageMemory& mem);

  /// Waits for the queue: a stage returns when its kernels have finished.
  Status finish(const gpu::KernelLabels& labels);

  /// A stage's device objects for `buffers` (StageMemory::create); the start's failure when the module
  /// has no runtime.
  Status take(std::span<const gpu::StageBuffer> buffers, gpu::StageMemory* mem, bool hostConsistent = false);
  /// The end of a stage: waits for its kernels, then copies its outputs back in copy mode.
  Status finish(const gpu::KernelLabels& labels, gpu::StageMemory& mem);
  /// finish, then the release of the stage's objects (StageMemory::release).
  Status end(const gpu::KernelLabels& labels, gpu::StageMemory& mem);

  /// The module's 512 x 512 byte table, uploaded at creation and kept until the module ends.
  cl::DeviceMem table;

 private:
  template <typename... Args>
  static Status setEach(const cl::Kernel& k, const Args&... args) {
    cl_uint index = 0;
    Status status = kOk;
    ((status |= k.setArg(index++, args)), ...);
    return status;
  }

  void reportFailure(const gpu::KernelLabels& labels, const char* label, Status status) const;
};

}  // namespace vorta
