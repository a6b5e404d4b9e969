#pragma once

// The inference engine names the GPU family of a device in the key of its program binaries: a
// suffix of "_arm64" and the family, chosen by vendor from the device's name or version text (and,
// for two vendors, a driver release). Kept apart from any build so that the key of a device is known
// before anything is compiled.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorta::cl {

struct DeviceTexts {
  std::string_view name;
  std::string_view version;
  std::string_view driverVersion;
  std::string_view productDevice;  ///< the phone's "ro.product.device"
};

/// The family of a device of the inference engine's vendor `vendor` (1 to 9), "" for others.
std::string deviceFamily(int32_t vendor, const DeviceTexts& texts);

/// "_arm64" followed by the family.
std::string deviceSuffix(int32_t vendor, const DeviceTexts& texts);

}  // namespace vorta::cl
