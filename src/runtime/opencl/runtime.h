#pragma once

// The OpenCL runtime of one user. The process has one device, one context and one program cache,
// opened by the first runtime that starts and kept for the next ones (the performance hint is low
// while no runtime lives); each runtime adds its own in-order queue and its own reading of the
// vendor. Which device is taken follows
// VORTA_OPENCL: "auto" (the default) takes a GPU, "any" takes any device as if it were one, "off"
// sees none. Under "auto" a user without a CPU form of its work takes any device when there is no
// GPU, and a user with one refuses a device that is not a GPU, so that it runs its CPU form. A
// CPU-type device is the generic vendor in buffer mode, whatever its vendor text.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/base/status.h"
#include "runtime/opencl/binary_set.h"
#include "runtime/opencl/handles.h"
#include "runtime/opencl/user.h"

namespace vorta::cl {

/// Start failures besides the OpenCL codes: no library, no platform, no device.
inline constexpr Status kNoLibrary = kBadState;
inline constexpr Status kNoPlatform = CL_PLATFORM_NOT_FOUND_KHR;
inline constexpr Status kNoDevice = CL_DEVICE_NOT_FOUND;

/// What the process's device says of itself.
struct DeviceInfo {
  cl_device_type type = 0;
  std::string vendor;
  std::string name;
  std::string version;
  std::string driverVersion;
  std::string extensions;
  cl_uint imagePitchAlignment = 0;  ///< pixels; 0 when the device has no images over buffers
};

/// Whether the work of a user can run on the CPU when there is no GPU.
enum class CpuForm : uint8_t { kAvailable, kNone };

/// A program of embedded OpenCL C: built on first use, once per process.
struct ProgramSource {
  const char* name;  ///< for the log
  std::string_view text;
  const char* options;  ///< the program's own definitions, "" for none
};

class Runtime {
 public:
  /// Starts a runtime for `user`. A failure returns its status with nothing left open, and the next
  /// start tries again from the beginning.
  static Status start(const ClUser& user, std::unique_ptr<Runtime>* out,
                      CpuForm cpuForm = CpuForm::kAvailable);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const ClUser& user() const { return user_; }
  int32_t vendor() const { return vendor_; }
  /// The user keeps its data in images on this device.
  bool imageMode() const { return imageMode_; }
  BinarySet binarySet() const { return binarySet_; }
  const DeviceInfo& device() const;
  cl_device_id deviceId() const;
  cl_context context() const;
  cl_command_queue queue() const { return queue_.get(); }

  /// The built program for `source`, from the process's cache; the cache keeps ownership.
  Status program(const ProgramSource& source, cl_program* out) const;

 private:
  Runtime(const ClUser& user, int32_t vendor, bool imageMode, BinarySet set, QueueHandle queue);

  const ClUser& user_;
  int32_t vendor_;
  bool imageMode_;
  BinarySet binarySet_;
  QueueHandle queue_;
};

/// The layer's names for the start of a runtime and the build of a program.
inline Status OclRuntimeInit(const ClUser& user, std::unique_ptr<Runtime>* out,
                             CpuForm cpuForm = CpuForm::kAvailable) {
  return Runtime::start(user, out, cpuForm);
}
inline Status Ocl_BuildProgram(const Runtime& runtime, const ProgramSource& source, cl_program* out) {
  return runtime.program(source, out);
}

/// Closes the process's device, context and programs when no runtime lives (false otherwise); the
/// next start opens them again. For a driver that goes away, such as a test's, and for a user whose
/// last release closes everything. A failing release is issued up to `attempts` calls in all.
bool releaseIdleDevice(int attempts = 1);

/// Runtimes alive in the process (the use count of the shared context).
int liveRuntimes();

}  // namespace vorta::cl
