#include "runtime/opencl/runtime.h"

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "runtime/base/scope_guard.h"
#include "runtime/opencl/device_choice.h"

namespace vorta::cl {
namespace {

constexpr size_t kInfoBytes = 1024;

// Every program starts with this line: the device must round as the CPU forms do.
constexpr std::string_view kSourcePrologue = "#pragma OPENCL FP_CONTRACT OFF\n";
constexpr const char* kBaseBuildOptions = "-cl-std=CL1.2";

// The process's device, context and programs, under `mutex`.
struct Shared {
  std::mutex mutex;
  int uses = 0;
  cl_device_id device = nullptr;
  DeviceInfo info;
  ContextHandle context;
  std::map<std::string, ProgramHandle> programs;  // by build options and text
  // The log tags that have reported a machine without a device of their kind: a phone without a GPU
  // says so once, not on every shot.
  std::set<std::string_view> toldNoDevice;
};

// Never destroyed: the driver may have finished before the process's last destructors run.
Shared& shared() {
  static Shared* instance = new Shared;
  return *instance;
}

bool contains(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

bool isQualcomm(const DeviceInfo& info) {
  return !(info.type & CL_DEVICE_TYPE_CPU) &&
         (contains(info.vendor, "Qualcomm") || contains(info.vendor, "QUALCOMM"));
}

// Issues a call; when it fails, again up to the user's attempts. The first failure stands.
template <auto Entry, typename... Args>
cl_int issued(const ClUser& user, Args... args) {
  const cl_int status = call<Entry>(user, args...);
  for (int i = 1; status != CL_SUCCESS && i < user.attempts; ++i) call<Entry>(user, args...);
  return status;
}

// Issues a call that makes an object (its status through the last argument); when it makes none,
// again up to the user's attempts. The first failure stands: what a later attempt makes is released.
template <auto Entry, auto Release, typename... Args>
auto made(const ClUser& user, cl_int* status, Args... args) {
  auto object = call<Entry>(user, args..., status);
  if (object != nullptr) return object;
  for (int i = 1; i < user.attempts; ++i) {
    cl_int again = CL_SUCCESS;
    if (auto late = call<Entry>(user, args..., &again); late != nullptr) call<Release>(user, late);
  }
  return object;
}

Status infoText(const ClUser& user, cl_device_id device, cl_device_info what, std::string* out) {
  char text[kInfoBytes] = {};
  const cl_int status =
      issued<&EntryTable::clGetDeviceInfo>(user, device, what, sizeof(text) - 1, text, nullptr);
  if (status != CL_SUCCESS) {
    logFailure(user, "clGetDeviceInfo", status);
    return status;
  }
  *out = text;
  return kOk;
}

Status readDeviceInfo(const ClUser& user, cl_device_id device, DeviceInfo* info) {
  cl_int status = call<&EntryTable::clGetDeviceInfo>(user, device, CL_DEVICE_TYPE, sizeof(info->type),
                                                     &info->type, nullptr);
  if (status != CL_SUCCESS) {
    logFailure(user, "clGetDeviceInfo", status);
    return status;
  }
  RETURN_IF_ERROR(infoText(user, device, CL_DEVICE_VENDOR, &info->vendor));
  for (auto [what, text] :
       {std::pair{CL_DEVICE_NAME, &info->name}, std::pair{CL_DEVICE_VERSION, &info->version},
        std::pair{CL_DRIVER_VERSION, &info->driverVersion}}) {
    const Status read = infoText(user, device, what, text);
    if (read != kOk && !user.onlyVendorRequired) return read;
  }
  // The extension list may be longer than the other texts.
  size_t bytes = 0;
  status =
      issued<&EntryTable::clGetDeviceInfo>(user, device, CL_DEVICE_EXTENSIONS, size_t{0}, nullptr, &bytes);
  if (status == CL_SUCCESS && bytes > 0) {
    std::vector<char> text(bytes + 1, '\0');
    status = issued<&EntryTable::clGetDeviceInfo>(user, device, CL_DEVICE_EXTENSIONS, bytes,
                                                  static_cast<void*>(text.data()), nullptr);
    if (status == CL_SUCCESS) info->extensions = text.data();
  }
  // Devices without images over buffers answer with an error or 0; kind 5 memory then fails.
  if (call<&EntryTable::clGetDeviceInfo>(user, device, CL_DEVICE_IMAGE_PITCH_ALIGNMENT,
                                         sizeof(info->imagePitchAlignment), &info->imagePitchAlignment,
                                         nullptr) != CL_SUCCESS) {
    info->imagePitchAlignment = 0;
  }
  return kOk;
}

// The first device of the wanted types on the first platform that has one. Called under the shared
// lock.
Status findDevice(const ClUser& user, cl_device_type types, cl_device_id* device) {
  cl_uint count = 0;
  cl_int status = issued<&EntryTable::clGetPlatformIDs>(user, 0, nullptr, &count);
  if (status != CL_SUCCESS || count == 0) {
    logLine(user, "Error: Getting platforms!\n");
    if (status != CL_SUCCESS) return status;
    return kNoPlatform;
  }
  std::vector<cl_platform_id> platforms(count);
  status = issued<&EntryTable::clGetPlatformIDs>(user, count, platforms.data(), nullptr);
  if (status != CL_SUCCESS) {
    logFailure(user, "clGetPlatformIDs", status);
    return status;
  }
  if (user.firstPlatformOnly) platforms.resize(1);
  for (cl_platform_id platform : platforms) {
    cl_uint devices = 0;
    status = call<&EntryTable::clGetDeviceIDs>(user, platform, types, 1, device, &devices);
    if (status == CL_SUCCESS && devices > 0) return kOk;
    if (status != CL_DEVICE_NOT_FOUND) {
      for (int i = 1; i < user.attempts; ++i)
        call<&EntryTable::clGetDeviceIDs>(user, platform, types, 1, device, &devices);
      logFailure(user, "clGetDeviceIDs", status);
      return status;
    }
  }
  // Finding none is how a machine is, not a failure of this call: tell it once per user.
  if (user.tag && shared().toldNoDevice.insert(user.tag).second) {
    logFailure(user, "clGetDeviceIDs", CL_DEVICE_NOT_FOUND);
  }
  return kNoDevice;
}

// The user's vendor id and data mode for the device.
Status classify(const ClUser& user, const DeviceInfo& info, int32_t* vendor, bool* imageMode) {
  *vendor = kVendorGeneric;
  *imageMode = false;
  if (info.type & CL_DEVICE_TYPE_CPU) return kOk;
  for (const VendorRow& row : user.vendors) {
    if (contains(info.vendor, row.names[0]) || contains(info.vendor, row.names[1])) {
      *vendor = row.id;
      *imageMode = row.imageMode;
      return kOk;
    }
  }
  logLine(user, "Unknown vendor name = %s.\n", info.vendor.c_str());
  return user.unknownVendorFails ? kBadState : kOk;
}

// Opens the device and the context of the process; on failure nothing stays open.
Status openShared(const ClUser& user, DeviceChoice choice, CpuForm cpuForm, Shared* state) {
  if (loadEntryTable(user) != kOk) {
    logLine(user, "Error: LoadOpenCLLibrary failed.\n");
    return kNoLibrary;
  }
  const cl_device_type types = deviceTypes(choice);
  if (types == 0) return kNoDevice;
  cl_device_id device = nullptr;
  Status found = findDevice(user, types, &device);
  if (found == kNoDevice && choice == DeviceChoice::kAuto && cpuForm == CpuForm::kNone) {
    found = findDevice(user, CL_DEVICE_TYPE_ALL, &device);
  }
  RETURN_IF_ERROR(found);
  DeviceInfo info;
  RETURN_IF_ERROR(readDeviceInfo(user, device, &info));
  // A user that runs only on the vendors it knows makes no context for another.
  if (user.unknownVendorFails) {
    int32_t vendor = kVendorGeneric;
    bool imageMode = false;
    RETURN_IF_ERROR(classify(user, info, &vendor, &imageMode));
  }

  const cl_context_properties qualcommHints[] = {kContextPerfHintQcom, kPerfHintHighQcom,
                                                 kContextPriorityHintQcom, kPriorityHintLowQcom, 0};
  cl_int status = CL_SUCCESS;
  ContextHandle context(user, made<&EntryTable::clCreateContext, &EntryTable::clReleaseContext>(
                                  user, &status, isQualcomm(info) ? qualcommHints : nullptr, cl_uint{1},
                                  static_cast<const cl_device_id*>(&device), nullptr, nullptr));
  if (!context) {
    if (status == CL_SUCCESS) status = CL_INVALID_CONTEXT;
    logFailure(user, "clCreateContext", status);
    return status;
  }
  state->device = device;
  state->info = std::move(info);
  state->context = std::move(context);
  return kOk;
}

// After its last user the device stays open with its programs, so that the next shot builds
// nothing; only the performance hint goes down until a runtime starts again.
void idleShared(const ClUser& user, Shared* state) {
  if (state->context && isQualcomm(state->info)) {
    const cl_int status = call<&EntryTable::clSetPerfHintQCOM>(user, state->context.get(), kPerfHintLowQcom);
    if (status != CL_SUCCESS) logFailure(user, "clSetPerfHintQCOM", status);
  }
}

// An open device serves a new runtime unless VORTA_OPENCL now sees none, or the user would rather
// run its CPU form than use a device that is not a GPU.
Status reuseShared(const ClUser& user, DeviceChoice choice, CpuForm cpuForm, Shared* state) {
  if (choice == DeviceChoice::kOff) return kNoDevice;
  if (choice == DeviceChoice::kAuto && cpuForm == CpuForm::kAvailable &&
      !(state->info.type & CL_DEVICE_TYPE_GPU)) {
    return kNoDevice;
  }
  if (state->uses == 0 && isQualcomm(state->info)) {
    const cl_int status = call<&EntryTable::clSetPerfHintQCOM>(user, state->context.get(),
                                                               static_cast<cl_uint>(kPerfHintHighQcom));
    if (status != CL_SUCCESS) {
      logFailure(user, "clSetPerfHintQCOM", status);
      return status;
    }
  }
  return kOk;
}

void releaseUse(const ClUser& user) {
  Shared& state = shared();
  const std::lock_guard lock(state.mutex);
  if (--state.uses == 0) idleShared(user, &state);
}

bool wantsLowPriority(const ClUser& user, int32_t vendor, const DeviceInfo& info) {
  switch (user.queuePriority) {
    case QueuePriority::kNever: return false;
    case QueuePriority::kOnArm: return vendor == kVendorArm;
    case QueuePriority::kWhenExtensionListed:
      return vendor != user.noPriorityVendor && contains(info.extensions, "cl_khr_priority_hints");
  }
  return false;
}

Status createQueue(const ClUser& user, cl_context context, cl_device_id device, bool lowPriority,
                   QueueHandle* out) {
  cl_int status = CL_SUCCESS;
  cl_command_queue queue = nullptr;
  if (lowPriority) {
    const cl_queue_properties properties[] = {CL_QUEUE_PRIORITY_KHR, CL_QUEUE_PRIORITY_LOW_KHR, 0};
    queue = made<&EntryTable::clCreateCommandQueueWithProperties, &EntryTable::clReleaseCommandQueue>(
        user, &status, context, device, static_cast<const cl_queue_properties*>(properties));
  } else {
    queue = made<&EntryTable::clCreateCommandQueue, &EntryTable::clReleaseCommandQueue>(
        user, &status, context, device, cl_command_queue_properties{0});
  }
  if (!queue) {
    if (status == CL_SUCCESS) status = CL_INVALID_COMMAND_QUEUE;
    logFailure(user, "clCreateCommandQueue", status);
    return status;
  }
  *out = QueueHandle(user, queue);
  return kOk;
}

std::string buildOptions(const Runtime& runtime, const ProgramSource& source) {
  std::string options = kBaseBuildOptions;
  const char* gpuOptions = runtime.user().gpuBuildOptions;
  if (!(runtime.device().type & CL_DEVICE_TYPE_CPU) && gpuOptions && *gpuOptions)
    (options += ' ') += gpuOptions;
  if (source.options && *source.options) (options += ' ') += source.options;
  if (runtime.vendor() == kVendorArm) options += runtime.user().armBuildOptions;
  if (runtime.vendor() == kVendorQualcomm) options += runtime.user().qualcommBuildOptions;
  return options;
}

void logBuildLog(const ClUser& user, cl_program program, cl_device_id device) {
  size_t bytes = 0;
  if (call<&EntryTable::clGetProgramBuildInfo>(user, program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr,
                                               &bytes) != CL_SUCCESS ||
      bytes == 0) {
    return;
  }
  std::vector<char> text(bytes + 1, '\0');
  if (call<&EntryTable::clGetProgramBuildInfo>(user, program, device, CL_PROGRAM_BUILD_LOG, bytes,
                                               text.data(), nullptr) == CL_SUCCESS) {
    logLine(user, "%s\n", text.data());
  }
}

}  // namespace

Status Runtime::start(const ClUser& user, std::unique_ptr<Runtime>* out, CpuForm cpuForm) {
  Shared& state = shared();
  const DeviceChoice choice = deviceChoice();
  bool opened = false;
  {
    const std::lock_guard lock(state.mutex);
    if (state.context) {
      RETURN_IF_ERROR(reuseShared(user, choice, cpuForm, &state));
    } else {
      RETURN_IF_ERROR(openShared(user, choice, cpuForm, &state));
      opened = true;
    }
    ++state.uses;
  }
  // A start that fails leaves the process as it found it: a device that it opened is closed again.
  auto rollback = ScopeExit([&] {
    releaseUse(user);
    if (opened) releaseIdleDevice();
  });

  int32_t vendor = kVendorGeneric;
  bool imageMode = false;
  RETURN_IF_ERROR(classify(user, state.info, &vendor, &imageMode));
  BinarySet set = BinarySet::kNone;
  if (user.binarySet) {
    set = user.binarySet(vendor, state.info.version);
    if (set == BinarySet::kNone && vendor == kVendorArm) {
      logLine(user, "Unsupported device version = %s.\n", state.info.version.c_str());
    }
  }
  QueueHandle queue;
  RETURN_IF_ERROR(createQueue(user, state.context.get(), state.device,
                              wantsLowPriority(user, vendor, state.info), &queue));
  out->reset(new Runtime(user, vendor, imageMode, set, std::move(queue)));
  rollback.dismiss();
  return kOk;
}

Runtime::Runtime(const ClUser& user, int32_t vendor, bool imageMode, BinarySet set, QueueHandle queue)
    : user_(user), vendor_(vendor), imageMode_(imageMode), binarySet_(set), queue_(std::move(queue)) {}

Runtime::~Runtime() {
  if (queue_) {
    const cl_int status = issued<&EntryTable::clFinish>(user_, queue_.get());
    if (status != CL_SUCCESS) logFailure(user_, "clFinish", status);
  }
  queue_.reset(user_.attempts);
  releaseUse(user_);
}

// The shared fields are written only while no runtime lives, so a live runtime reads them unlocked.
const DeviceInfo& Runtime::device() const { return shared().info; }
cl_device_id Runtime::deviceId() const { return shared().device; }
cl_context Runtime::context() const { return shared().context.get(); }

Status Runtime::program(const ProgramSource& source, cl_program* out) const {
  Shared& state = shared();
  const std::string options = buildOptions(*this, source);
  // Keyed by what the driver builds, so that two programs of one name never meet.
  const std::string key = options + '\n' + std::string(source.text);
  const std::lock_guard lock(state.mutex);
  if (const auto found = state.programs.find(key); found != state.programs.end()) {
    *out = found->second.get();
    return kOk;
  }
  const std::string text = std::string(kSourcePrologue) + std::string(source.text);
  const char* texts[] = {text.c_str()};
  const size_t lengths[] = {text.size()};
  cl_int status = CL_SUCCESS;
  ProgramHandle program(user_, call<&EntryTable::clCreateProgramWithSource>(user_, state.context.get(), 1,
                                                                            texts, lengths, &status));
  if (!program) {
    if (status == CL_SUCCESS) status = CL_INVALID_PROGRAM;
    logFailure(user_, "clCreateProgramWithSource", status);
    return status;
  }
  status = call<&EntryTable::clBuildProgram>(user_, program.get(), 1, &state.device, options.c_str(), nullptr,
                                             nullptr);
  if (status != CL_SUCCESS) {
    logLine(user_, "Program %s does not build:\n", source.name);
    logBuildLog(user_, program.get(), state.device);
    logFailure(user_, "clBuildProgram", status);
    logFailure(user_, "Ocl_BuildProgram", status);
    return status;
  }
  *out = program.get();
  state.programs.emplace(key, std::move(program));
  return kOk;
}

bool releaseIdleDevice(int attempts) {
  Shared& state = shared();
  const std::lock_guard lock(state.mutex);
  if (state.uses != 0) return false;
  for (auto& [key, program] : state.programs) program.reset(attempts);
  state.programs.clear();
  state.context.reset(attempts);
  state.device = nullptr;
  state.info = DeviceInfo{};
  return true;
}

int liveRuntimes() {
  Shared& state = shared();
  const std::lock_guard lock(state.mutex);
  return state.uses;
}

}  // namespace vorta::cl
