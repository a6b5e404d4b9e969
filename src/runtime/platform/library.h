#pragma once

// Vendor libraries (OpenCL, FastRPC, the HTP wrapper) are opened through the vendor-support loader
// "libvndksupport.so" when that library loads, so that the phone's linker namespaces allow them, and
// with dlopen otherwise. A support library that loads without both entry points opens nothing.

namespace vorta::platform {

/// The support library's two entry points, as the phone declares them.
using SphalLoad = void* (*)(const char* name, int flags);
using SphalUnload = int (*)(void* handle);

class LibraryLoader {
 public:
  /// Uses the named support library when it loads; without it, dlopen.
  explicit LibraryLoader(const char* supportLibrary);
  ~LibraryLoader();
  LibraryLoader(const LibraryLoader&) = delete;
  LibraryLoader& operator=(const LibraryLoader&) = delete;

  /// True when libraries go through the support library's loader.
  bool throughSupport() const { return load_ != nullptr; }
  /// True when the support library loaded (with or without its entry points).
  bool supportLoaded() const { return support_ != nullptr; }
  /// The first entry point that the loaded support library lacks, or null.
  const char* missingEntry() const { return missing_; }
  /// A handle, or null when the library cannot be opened (always null while an entry is missing).
  void* open(const char* name, int flags) const;
  /// Closes a handle from open(); a null handle does nothing. 0 on success.
  int close(void* handle) const;

 private:
  void* support_ = nullptr;
  SphalLoad load_ = nullptr;
  SphalUnload unload_ = nullptr;
  const char* missing_ = nullptr;
};

/// The process's loader over "libvndksupport.so".
const LibraryLoader& vendorLoader();

/// vendorLoader().open / close.
void* openVendorLibrary(const char* name, int flags);
int closeVendorLibrary(void* handle);

/// dlsym, null for a null handle.
void* findSymbol(void* handle, const char* name);

}  // namespace vorta::platform
