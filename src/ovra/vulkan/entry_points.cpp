#include "ovra/vulkan/entry_points.h"

#include <dlfcn.h>

#include "runtime/platform/library.h"
#include "runtime/platform/log.h"

#define VORTA_LOG_ERROR(text) __android_log_write(ANDROID_LOG_ERROR, "ovra", text)

namespace vorta::ovra::vk {
namespace {

EntryPoints table;
const char* libraryOverride = nullptr;
// Libraries opened once stay open for the process: drivers keep allocations and threads of their own
// that do not survive being unloaded, and a second start then finds the same handle.
void* openedLibrary = nullptr;
const char* openedName = nullptr;

// The development link name first, then the versioned name that every system installs.
constexpr const char* kLibraries[] = {"libvulkan.so", "libvulkan.so.1"};

void clearCommands() {
  const uint32_t properties2 = table.properties2;
  const auto features2 = table.vkGetPhysicalDeviceFeatures2KHR;
  table = EntryPoints{};
  table.properties2 = properties2;
  table.vkGetPhysicalDeviceFeatures2KHR = features2;
}

void* openLibrary(const platform::LibraryLoader& loader, const char* name) {
  return loader.missingEntry() != nullptr ? dlopen(name, RTLD_NOW) : loader.open(name, RTLD_NOW);
}

}  // namespace

EntryPoints& vk() { return table; }

void setLibraryNameForTesting(const char* name) { libraryOverride = name; }

int32_t loadVulkan(const platform::LibraryLoader& loader) {
  void* handle = nullptr;
  if (openedLibrary && openedName == libraryOverride) {
    handle = openedLibrary;
  } else if (libraryOverride) {
    handle = openLibrary(loader, libraryOverride);
  } else {
    for (const char* name : kLibraries) {
      handle = openLibrary(loader, name);
      if (handle) break;
    }
  }
  if (!handle) return kNoLibrary;
  openedLibrary = handle;
  openedName = libraryOverride;
  table.library = handle;
  bool complete = true;
#define VORTA_VK_RESOLVE(name)                                                    \
  table.name = reinterpret_cast<PFN_##name>(platform::findSymbol(handle, #name)); \
  complete = complete && table.name != nullptr;
  VORTA_VK_ENTRIES(VORTA_VK_RESOLVE)
#undef VORTA_VK_RESOLVE
  if (!complete) {
    // A loader without every command cannot run the backend: refuse it rather than crash later.
    VORTA_LOG_ERROR("ovra vulkan: the loader library lacks a command");
    unloadVulkan();
    return kNoLibrary;
  }
  return 0;
}

void unloadVulkan() { clearCommands(); }

}  // namespace vorta::ovra::vk
