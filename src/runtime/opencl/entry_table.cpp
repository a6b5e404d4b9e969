#include "runtime/opencl/entry_table.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "runtime/opencl/runtime.h"
#include "runtime/platform/library.h"

namespace vorta::cl {
namespace {

std::mutex loadMutex;
EntryTable loadedTable;
std::atomic<const EntryTable*> active{nullptr};

template <typename Fn>
void resolve(void* library, const char* name, Fn* entry) {
  *entry = reinterpret_cast<Fn>(platform::findSymbol(library, name));
}

// An extension that the library does not export may still be offered by the driver.
template <typename Fn>
void resolveExtension(const EntryTable& table, const char* name, Fn* entry) {
  if (*entry || !table.clGetExtensionFunctionAddress) return;
  *entry = reinterpret_cast<Fn>(table.clGetExtensionFunctionAddress(name));
}

}  // namespace

Status resolveEntries(std::span<const char* const> names, EntryTable* table, void** library,
                      const ClUser* user, const platform::LibraryLoader& loader) {
  *library = nullptr;
  if (loader.missingEntry()) {
    if (user) logLine(*user, "Error: dlsym %s not found.\n", loader.missingEntry());
    return kBadState;
  }
  if (user && !loader.supportLoaded()) logLine(*user, "Info: dlopen libvndksupport.so failed.\n");
  void* handle = nullptr;
  for (const char* name : names) {
    handle = loader.open(name, RTLD_NOW | RTLD_GLOBAL);
    if (handle) break;
  }
  *library = handle;
  if (!handle) {
    if (user)
      logLine(*user, loader.throughSupport() ? "Error: load libOpenCL.so via vndksupport failed.\n"
                                             : "Error: dlopen libOpenCL.so failed.\n");
    return kBadState;
  }
#define VORTA_CL_RESOLVE(name, type) resolve(handle, #name, &table->name);
  VORTA_CL_ENTRIES(VORTA_CL_RESOLVE)
#undef VORTA_CL_RESOLVE
  resolveExtension(*table, "clImportMemoryARM", &table->clImportMemoryARM);
  resolveExtension(*table, "clSetPerfHintQCOM", &table->clSetPerfHintQCOM);
  resolveExtension(*table, "clGetDeviceImageInfoQCOM", &table->clGetDeviceImageInfoQCOM);
  resolveExtension(*table, "clCreateBufferFromImageQCOM", &table->clCreateBufferFromImageQCOM);
  return kOk;
}

Status loadEntryTable(const ClUser& user) {
  if (active.load(std::memory_order_acquire)) return kOk;
  const std::lock_guard lock(loadMutex);
  if (active.load(std::memory_order_acquire)) return kOk;
  // The library stays open for the life of the process: no user can hold an address that goes away.
  void* library = nullptr;
  EntryTable table;
  RETURN_IF_ERROR(resolveEntries(kDriverLibraries, &table, &library, &user));
  loadedTable = table;
  active.store(&loadedTable, std::memory_order_release);
  return kOk;
}

const EntryTable* activeEntries() { return active.load(std::memory_order_acquire); }

ScopedEntryTable::ScopedEntryTable(const EntryTable& table) : previous_(active.load()) {
  releaseIdleDevice();
  active.store(&table, std::memory_order_release);
}

ScopedEntryTable::~ScopedEntryTable() {
  releaseIdleDevice();
  active.store(previous_, std::memory_order_release);
}

}  // namespace vorta::cl
