#pragma once

// The GPU stage's programs by device. A GPU gets the program of its key, "arm64" and a suffix chosen
// from the device's vendor, name and version texts; a device whose key has no program does not start
// the stage. Every program is built here from the stage's one source with the options of the vendors'
// builds; a CPU-type device (how the stage's kernels are checked) takes that source without a key.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/opencl/runtime.h"

namespace vorta::calmora {

/// A line of the stage's log: ERROR priority, tag "CalmoraOCL".
void calmoraOclLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// The stage's numbering of the vendors it knows.
enum class CalmoraVendor : int32_t {
  kNone = 0,
  kIntel = 1,
  kAmd = 3,
  kQualcomm = 4,
  kArm = 5,
  kXclipse = 6,
  kImagination = 7,
};

struct CalmoraDeviceTexts {
  std::string_view name, version, vendor, driverVersion;
};

struct CalmoraProgramKey {
  CalmoraVendor vendor;
  std::string key;  ///< "arm64" and the suffix; "arm64" alone when the device is unknown to its vendor
};

/// The key of a device, with the log lines of the choice; nothing (and "Unknown vendor name") for a
/// vendor the stage does not know.
std::optional<CalmoraProgramKey> calmoraProgramKey(const CalmoraDeviceTexts& texts);

struct CalmoraOclProgram {
  std::string_view source;
  const char* options;
};

/// The programs by key.
const std::map<std::string, CalmoraOclProgram>& CalmoraOCLBinaries();

/// The program of the runtime's device: 0, the failing clGetDeviceInfo's status, or -1 for a vendor
/// that the stage does not know or a key without a program ("cannot find binary").
int32_t calmoraChooseProgram(const cl::Runtime& runtime, CalmoraOclProgram* out);

}  // namespace vorta::calmora
