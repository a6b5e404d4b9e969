/*
 * Picks a work-buffer size by scanning a table of pixel classes in ascending order, then lets that
 * class's property override the default when it holds a usable number of MiB.
 */
#include "api/work_buffer.h"

#include <cstdlib>

#include "api/api_log.h"
#include "runtime/platform/properties.h"

namespace vorta::api {
namespace {

constexpr uint32_t kMiB = 1u << 20;
/// A property value stays below this many MiB, so that the byte count fits 32 bits.
constexpr int kMaxPropertyMiB = 4096;

struct BufferClass {
  int64_t max_pixels;
  const char* property;
  const char* log_name;
  uint32_t default_bytes;
};

// The bounds must ascend and the last must stay INT64_MAX, because the scan has no other end.
// Bounds are inclusive: 12,192,768 pixels still take the first class, one more takes the second.
constexpr BufferClass kBufferClasses[] = {
    {12'192'768, "vendor.morvane.vortahdr_12Workingbuffer", "i32Workingbuffer12MB", 400 * kMiB},
    {16'277'376, "vendor.morvane.vortahdr_16Workingbuffer", "i32Workingbuffer16MB", 450 * kMiB},
    {20'113'920, "vendor.morvane.vortahdr_20Workingbuffer", "i32Workingbuffer20MB", 450 * kMiB},
    {INT64_MAX, "vendor.morvane.vortahdr_27Workingbuffer", "i32Workingbuffer27MB", 450 * kMiB},
};

}  // namespace

Status GetMemSizesFromWidthHeight(int32_t cameraMode, int32_t width, int32_t height, uint32_t* out) {
  if (cameraMode < 1 || !out) {
    API_LOG("GetMemSizesFromWidthHeight failed: [%d][%d,%d][%p]", cameraMode, width, height,
            static_cast<void*>(out));
    return kInvalidArgument;
  }
  const int64_t pixels = int64_t{width} * height;
  const BufferClass* cls = &kBufferClasses[0];
  while (pixels > cls->max_pixels) ++cls;
  const std::string value = platform::property(cls->property);
  // Text without a leading number gives 0 and so the class default, as does 4096, whose byte count
  // of 2^32 would wrap to 0.
  const int mib = std::atoi(value.c_str());
  API_LOG("szPropValue = %s", value.c_str());
  API_LOG("GetProperty::%s = %d", cls->log_name, mib);
  *out = mib >= 1 && mib < kMaxPropertyMiB ? static_cast<uint32_t>(mib) * kMiB : cls->default_bytes;
  return kOk;
}

}  // namespace vorta::api
