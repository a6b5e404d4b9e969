#include "runtime/opencl/entry_table.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "runtime/opencl/runtime.h"
#include "runtime/opencl/users.h"
#include "runtime/platform/library.h"

namespace vorta::cl {
namespace {

std::mutex loadMutex;
std::atomic<const EntryTable*> active{nullptr};

// The process's driver and the vendor-support library it was opened through: made by the first
// load, ended by the unload. Under loadMutex.
struct ProcessDriver {
  platform::LibraryLoader loader{"libvndksupport.so"};
  DriverLoad driver{kDriverLibraries, loader};
};
ProcessDriver* processDriver = nullptr;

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

// The line of a load that failed on `loader`'s route.
void logLoadFailure(const ClUser& user, const platform::LibraryLoader& loader) {
  if (loader.missingEntry()) {
    logLine(user, "Error: dlsym %s not found.\n", loader.missingEntry());
  } else {
    logLine(user, loader.throughSupport() ? "Error: load libOpenCL.so via vndksupport failed.\n"
                                          : "Error: dlopen libOpenCL.so failed.\n");
  }
}

}  // namespace

Status resolveEntries(std::span<const char* const> names, EntryTable* table, void** library,
                      const ClUser* user, const platform::LibraryLoader& loader) {
  *library = nullptr;
  if (loader.missingEntry()) {
    if (user) logLoadFailure(*user, loader);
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
    if (user) logLoadFailure(*user, loader);
    return kBadState;
  }
#define VORTA_CL_RESOLVE(name, type) resolve(handle, #name, &table->name);
  VORTA_CL_ENTRIES(VORTA_CL_RESOLVE)
#undef VORTA_CL_RESOLVE
  resolveExtension(*table, "clImportMemoryARM", &table->clImportMemoryARM);
  resolveExtension(*table, "clSetPerfHintQCOM", &table->clSetPerfHintQCOM);
  return kOk;
}

int UnloadOpenCLLibrary(void* library, const ClUser* user, const platform::LibraryLoader& loader) {
  const int status = loader.close(library);
  if (status != 0 && user) logLine(*user, "Error: unload libOpenCL.so failed.\n");
  return status;
}

Status DriverLoad::load(const ClUser& user) {
  if (tried_) {
    if (status_ != kOk) logLoadFailure(user, loader_);
    return status_;
  }
  tried_ = true;
  user_ = &user;
  status_ = resolveEntries(names_, &table_, &library_, &user, loader_);
  return status_;
}

Status loadEntryTable(const ClUser& user) {
  if (active.load(std::memory_order_acquire)) return kOk;
  const std::lock_guard lock(loadMutex);
  if (active.load(std::memory_order_acquire)) return kOk;
  if (!processDriver) processDriver = new ProcessDriver;
  RETURN_IF_ERROR(processDriver->driver.load(user));
  active.store(&processDriver->driver.table(), std::memory_order_release);
  return kOk;
}

uint32_t mf_ZelN_LoadOpenCL() { return loadEntryTable(kOvraUser) == kOk ? 1 : 0; }

uint32_t mf_ZelN_UnloadOpenCL() {
  // A runtime still running, of any of the library's users, keeps the library it calls.
  if (liveRuntimes() != 0) return 1;
  const std::lock_guard lock(loadMutex);
  if (!processDriver) return 1;
  // A test's table in front keeps the driver behind it, which it gives back when it ends.
  const EntryTable* table = &processDriver->driver.table();
  if (!active.compare_exchange_strong(table, nullptr, std::memory_order_acq_rel)) return 1;
  delete processDriver;  // the library, then the vendor-support library
  processDriver = nullptr;
  return 1;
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
