#pragma once

// ION memory ("libion.so" and MediaTek's "libion_mtk.so"): buffers shared with the VPU by descriptor,
// reached through a client descriptor. The engine loads both libraries at run time; these are the
// signatures of the entries it resolves.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vorta::platform {

using IonHandle = int;

using IonClose = int (*)(int client);
using IonShare = int (*)(int client, IonHandle handle, int* shareFd);
using IonFree = int (*)(int client, IonHandle handle);
using IonImport = int (*)(int client, int shareFd, IonHandle* handle);
using IonAllocMm = int (*)(int client, size_t length, size_t align, unsigned int flags, IonHandle* handle);
using IonMmap = void* (*)(int client, void* address, size_t length, int prot, int flags, int shareFd,
                          off_t offset);
using IonMunmap = int (*)(int client, void* address, size_t length);
using IonShareClose = int (*)(int client, int shareFd);
using MtIonOpen = int (*)(const char* name);
using IonCacheSyncFlushAll = int (*)(int client);
using IonCustomIoctl = int (*)(int client, unsigned int command, void* argument);

/// The cache-sync record of ion_custom_ioctl's command 0.
struct IonCacheSync {
  uint32_t zero0;
  uint32_t zero1;
  uint32_t handle;
  uint32_t zero3;
  uint64_t address;
  uint32_t size;
  uint32_t syncType;  ///< 2 before the device reads, 1 after it wrote
};
static_assert(sizeof(IonCacheSync) == 32);

inline constexpr uint32_t kIonSyncFlush = 2;
inline constexpr uint32_t kIonSyncInvalidate = 1;

}  // namespace vorta::platform
