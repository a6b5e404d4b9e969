// A test double of the vendor-support library: its same-process-HAL loader opens with dlopen and
// counts its calls, and can be told to refuse.

#include <dlfcn.h>

#define DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int gLoads = 0, gUnloads = 0;
bool gRefuse = false;
}  // namespace

DOUBLE_EXPORT void* android_load_sphal_library(const char* name, int flags) {
  if (gRefuse) return nullptr;
  ++gLoads;
  return dlopen(name, flags);
}
DOUBLE_EXPORT int android_unload_sphal_library(void* handle) {
  ++gUnloads;
  return dlclose(handle);
}
DOUBLE_EXPORT int vndk_loads() { return gLoads; }
DOUBLE_EXPORT int vndk_unloads() { return gUnloads; }
DOUBLE_EXPORT void vndk_refuse(int refuse) { gRefuse = refuse != 0; }
