#pragma once

#include "runtime/opencl/cl_api.h"

namespace vorta::cl {

enum class DeviceChoice { kAuto, kAny, kOff };

/// VORTA_OPENCL: "auto" or unset, "any", "off"; any other value is read as "auto", with one warning
/// line in the process.
DeviceChoice deviceChoice();

/// The device types that a choice looks for (0 for none).
cl_device_type deviceTypes(DeviceChoice choice);

}  // namespace vorta::cl
