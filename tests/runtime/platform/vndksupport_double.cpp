// Opens libraries like the phone's vendor-support loader would, and counts the calls. Built a second
// time without the unload entry.

#include <dlfcn.h>

#define DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

static int loads = 0;
static int unloads = 0;

DOUBLE_EXPORT void* android_load_sphal_library(const char* name, int flags) {
  ++loads;
  return dlopen(name, flags);
}

#ifndef VNDKSUPPORT_LOAD_ONLY
DOUBLE_EXPORT int android_unload_sphal_library(void* handle) {
  ++unloads;
  return dlclose(handle);
}
#endif

DOUBLE_EXPORT int vndksupport_double_calls() { return loads * 100 + unloads; }
