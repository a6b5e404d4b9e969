// MediaTek's ION entries over the ION stand-in: clients, buffers by size, mappings of shared
// descriptors and the cache-sync command (a check of the handle: memfd pages need no maintenance).

#include <sys/mman.h>
#include <unistd.h>

#include "ion.h"
#include "runtime/platform/ion.h"
#include "system/failure_switch.h"

using vorta::standin::injectedFailure;

// The name only has to be non-null; it is not passed on.
VORTA_LOOPBACK_EXPORT int mt_ion_open(const char* name) {
  if (name == nullptr || injectedFailure("mt_ion_open")) return -1;
  return vorta_ion_open_client();
}

// An alignment of 0 or a power of two is accepted: 64 & 63 is 0, while 48 & 47 is 32 and fails.
// The value is checked but not passed to the allocation.
VORTA_LOOPBACK_EXPORT int ion_alloc_mm(int client, size_t length, size_t align, unsigned int, int* handle) {
  if (const auto injected = injectedFailure("ion_alloc_mm")) return *injected;
  if (length == 0 || handle == nullptr || (align & (align - 1)) != 0) return -1;
  return vorta_ion_alloc(client, length, handle);
}

// Failure is MAP_FAILED, as with mmap, and not null. The client is ignored because the shared
// descriptor alone identifies the memory.
VORTA_LOOPBACK_EXPORT void* ion_mmap(int, void* address, size_t length, int prot, int flags, int shareFd,
                                     off_t offset) {
  if (injectedFailure("ion_mmap")) return MAP_FAILED;
  return mmap(address, length, prot, flags, shareFd, offset);
}

VORTA_LOOPBACK_EXPORT int ion_munmap(int, void* address, size_t length) {
  if (const auto injected = injectedFailure("ion_munmap")) return *injected;
  return munmap(address, length);
}

// Closes just this descriptor; the handle keeps its reference, and existing mappings stay valid.
VORTA_LOOPBACK_EXPORT int ion_share_close(int, int shareFd) { return close(shareFd); }

VORTA_LOOPBACK_EXPORT int ion_cache_sync_flush_all(int) { return 0; }

// Accepts only command 0 with a flush or invalidate request, then answers 0 if this client holds
// the handle and -1 if not.
VORTA_LOOPBACK_EXPORT int ion_custom_ioctl(int client, unsigned int command, void* argument) {
  const auto* sync = static_cast<const vorta::platform::IonCacheSync*>(argument);
  if (command != 0 || sync == nullptr) return -1;
  if (sync->syncType != vorta::platform::kIonSyncFlush &&
      sync->syncType != vorta::platform::kIonSyncInvalidate)
    return -1;
  return vorta_ion_check(client, static_cast<int>(sync->handle));
}
