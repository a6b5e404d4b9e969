/*
 * Reads the VORTA_OPENCL environment variable into a device choice, and turns that choice into the
 * device-type mask of a device query.
 */
#include "runtime/opencl/device_choice.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "runtime/platform/log.h"

namespace vorta::cl {

DeviceChoice deviceChoice() {
  const char* value = std::getenv("VORTA_OPENCL");
  const std::string_view choice = value ? value : "auto";
  if (choice == "any") return DeviceChoice::kAny;
  if (choice == "off") return DeviceChoice::kOff;
  if (choice != "auto") {
    // exchange hands back the old flag, so of several threads arriving together one logs. value is
    // not null here, as a null was read as "auto" above.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      __android_log_print(ANDROID_LOG_WARN, "VortaHdr",
                          "VORTA_OPENCL=%s is not one of auto, any and off: auto is used", value);
    }
  }
  return DeviceChoice::kAuto;
}

cl_device_type deviceTypes(DeviceChoice choice) {
  switch (choice) {
    case DeviceChoice::kAuto: return CL_DEVICE_TYPE_GPU;
    case DeviceChoice::kAny: return CL_DEVICE_TYPE_ALL;
    case DeviceChoice::kOff: break;
  }
  return 0;
}

}  // namespace vorta::cl
