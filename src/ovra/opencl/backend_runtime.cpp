#include "ovra/opencl/backend_runtime.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "ovra/format/tensor.h"
#include "ovra/opencl/data.h"
#include "runtime/opencl/call.h"
#include "runtime/opencl/device_family.h"
#include "runtime/opencl/users.h"
#include "runtime/platform/properties.h"

namespace vorta::ovra::ocl {
namespace {

struct State {
  std::mutex mutex;
  int uses = 0;
  std::unique_ptr<cl::Runtime> runtime;
  cl_platform_id platform = nullptr;
  std::string suffix;
  /// The programs built from registered binaries, by kernel name and variant; they go before the
  /// runtime closes.
  std::map<std::string, std::unique_ptr<ProgramEntry>, std::less<>> programs;
};

State& state() {
  static State s;
  return s;
}

/// The registered binaries, by full name; filled before any lookup and only read afterwards.
using BinaryRegistry = std::map<std::string, std::shared_ptr<StringPack>, std::less<>>;
BinaryRegistry& binaryRegistry() {
  static BinaryRegistry registry;
  return registry;
}
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

std::atomic<int> gForcedStorage{-1};

}  // namespace

int32_t mf_ZelN_OclStartup() {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  if (s.uses == 0) {
    // A user without a CPU form of its own: on a machine without a GPU, any device will do. A start
    // that fails takes no use: a start that came after it would otherwise report a runtime that does
    // not run.
    if (cl::Runtime::start(cl::kOvraUser, &s.runtime, cl::CpuForm::kNone) != kOk) return -1;
    const cl::DeviceInfo& d = s.runtime->device();
    s.suffix = cl::deviceSuffix(
        s.runtime->vendor(), {d.name, d.version, d.driverVersion, platform::property("ro.product.device")});
    s.platform = nullptr;
    call<&cl::EntryTable::clGetDeviceInfo>(cl::kOvraUser, s.runtime->deviceId(), CL_DEVICE_PLATFORM,
                                           sizeof s.platform, &s.platform, nullptr);
  }
  ++s.uses;
  return 0;
}

uint32_t mf_ZelN_OclShutdown() {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  if (s.uses != 0 && --s.uses == 0) {
    // The last release closes everything: the programs, the queue after a finish, the context (unless
    // another of the library's users still runs on it), then the library.
    for (auto& [name, entry] : s.programs) entry->program.reset(cl::kOvraUser.attempts);
    s.programs.clear();
    s.runtime.reset();
    if (cl::releaseIdleDevice(cl::kOvraUser.attempts)) cl::mf_ZelN_UnloadOpenCL();
    s.platform = nullptr;
    s.suffix.clear();
  }
  return 1;
}

uint32_t mf_ZelN_OclAcquire() { return mf_ZelN_OclStartup() == 0 ? 0 : 9; }
uint32_t mf_ZelN_OclRelease() {
  mf_ZelN_OclShutdown();
  return 0;
}

const cl::Runtime* runtime() { return state().runtime.get(); }

int useCount() {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  return s.uses;
}

cl_platform_id mf_ZelN_OclGetPlatform() { return runtime() == nullptr ? nullptr : state().platform; }
cl_device_id mf_ZelN_OclGetDevice() { return runtime() == nullptr ? nullptr : runtime()->deviceId(); }
cl_context mf_ZelN_OclGetContext() { return runtime() == nullptr ? nullptr : runtime()->context(); }
cl_command_queue mf_ZelN_OclGetQueue() { return runtime() == nullptr ? nullptr : runtime()->queue(); }
const std::string& deviceSuffix() { return state().suffix; }

void mf_ZelN_OclRegisterBinary(const std::string& name, const uint8_t* data, int64_t size,
                               const std::vector<OclItemBlock>& blocks) {
  const std::lock_guard lock(registryMutex());
  binaryRegistry().try_emplace(name, std::make_shared<StringPack>(StringPack{data, size, blocks}));
}

const ProgramEntry* mf_ZelN_OclGetProgram(const std::string& name) {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  if (s.runtime == nullptr) return nullptr;
  if (const auto kept = s.programs.find(name); kept != s.programs.end()) return kept->second.get();
  std::shared_ptr<StringPack> pack;
  {
    const std::lock_guard registryLock(registryMutex());
    const auto found = binaryRegistry().find(name + s.suffix);
    if (found != binaryRegistry().end()) pack = found->second;
  }
  if (pack == nullptr || pack->data == nullptr || pack->size <= 0 || pack->blocks.empty()) return nullptr;
  const cl::ClUser& user = s.runtime->user();
  const cl_device_id device = s.runtime->deviceId();
  const auto size = static_cast<size_t>(pack->size);
  const unsigned char* bytes = pack->data;
  // A failing call is issued once more (up to the user's attempts), and the lookup fails all the same;
  // what a later attempt makes is released.
  const auto create = [&] {
    cl_int status = CL_SUCCESS;
    cl_program p = call<&cl::EntryTable::clCreateProgramWithBinary>(user, s.runtime->context(), 1, &device,
                                                                    &size, &bytes, nullptr, &status);
    if (p != nullptr && status != CL_SUCCESS) {
      call<&cl::EntryTable::clReleaseProgram>(user, p);
      p = nullptr;
    }
    return p;
  };
  cl::ProgramHandle program(user, create());
  if (!program) {
    for (int i = 1; i < user.attempts; ++i) cl::ProgramHandle(user, create()).reset(user.attempts);
    return nullptr;
  }
  // Binaries are built with no options; a program that does not build is released, and nothing kept.
  const auto build = [&] {
    return call<&cl::EntryTable::clBuildProgram>(user, program.get(), 1, &device, nullptr, nullptr, nullptr);
  };
  if (build() != CL_SUCCESS) {
    for (int i = 1; i < user.attempts; ++i) build();
    program.reset(user.attempts);
    return nullptr;
  }
  auto entry = std::make_unique<ProgramEntry>(ProgramEntry{std::move(program), pack->blocks});
  return s.programs.insert_or_assign(name, std::move(entry)).first->second.get();
}

TensorMemory tensorMemory(const void* tensor) {
  if (tensor == nullptr) return {};
  const auto* t = static_cast<const Tensor*>(tensor);
  const auto* d = reinterpret_cast<const OclData*>(static_cast<uintptr_t>(t->data));
  if (d == nullptr) return {};
  return {d->memory(), d->kind() == DataKind::kImage3D, t->dataType, d->rowSize(), d->sliceSize()};
}

namespace {
const OclData* objectOf(const void* tensor) {
  return tensor == nullptr ? nullptr
                           : reinterpret_cast<const OclData*>(
                                 static_cast<uintptr_t>(static_cast<const Tensor*>(tensor)->data));
}
}  // namespace

cl_mem mf_ZelN_OclTensorMem(const void* tensor) {
  const OclData* d = objectOf(tensor);
  return d == nullptr ? nullptr : d->memoryAsBuffer();
}

uint64_t mf_ZelN_OclTensorByteSize(const void* tensor) {
  const OclData* d = objectOf(tensor);
  return d == nullptr ? 0 : d->byteSize();
}

namespace {
// The pitch of a tensor's memory: the stored one for the 4-D layouts in buffer storage, the object's
// own for those in image storage and for the flat and vector layouts.
uint64_t tensorPitch(const void* tensor, bool slice) {
  const OclData* d = objectOf(tensor);
  if (d == nullptr) return 0;
  const Tensor& t = *static_cast<const Tensor*>(tensor);
  const LayoutForm form = layoutForm(t.layout);
  if (form == LayoutForm::kNone) return 0;
  if (form == LayoutForm::kPlanes && !imageMode())
    return slice ? uint64_t{t.extents[0]} * t.extents[1] : t.extents[0];
  return slice ? d->sliceSize() : d->rowSize();
}
}  // namespace

uint64_t mf_ZelN_OclTensorRowPitch(const void* tensor) { return tensorPitch(tensor, false); }
uint64_t mf_ZelN_OclTensorSlicePitch(const void* tensor) { return tensorPitch(tensor, true); }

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
