#include "runtime/platform/library.h"

#include <dlfcn.h>

namespace vorta::platform {

LibraryLoader::LibraryLoader(const char* supportLibrary) {
  support_ = dlopen(supportLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (!support_) return;
  load_ = reinterpret_cast<SphalLoad>(dlsym(support_, "android_load_sphal_library"));
  unload_ = reinterpret_cast<SphalUnload>(dlsym(support_, "android_unload_sphal_library"));
  if (!load_ || !unload_) {
    // A half support library is not a route to the vendor's libraries, and dlopen is not either.
    missing_ = !load_ ? "android_load_sphal_library" : "android_unload_sphal_library";
    load_ = nullptr;
    unload_ = nullptr;
  }
}

LibraryLoader::~LibraryLoader() {
  if (support_) dlclose(support_);
}

void* LibraryLoader::open(const char* name, int flags) const {
  if (missing_) return nullptr;
  return load_ ? load_(name, flags) : dlopen(name, flags);
}

int LibraryLoader::close(void* handle) const {
  if (!handle) return 0;
  return unload_ ? unload_(handle) : dlclose(handle);
}

const LibraryLoader& vendorLoader() {
  static const LibraryLoader loader("libvndksupport.so");
  return loader;
}

void* openVendorLibrary(const char* name, int flags) { return vendorLoader().open(name, flags); }

int closeVendorLibrary(void* handle) { return vendorLoader().close(handle); }

void* findSymbol(void* handle, const char* name) { return handle ? dlsym(handle, name) : nullptr; }

}  // namespace vorta::platform
