#include "ovra/offload/vpu_glue.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ovra/format/block.h"
#include "ovra/offload/accelerators.h"
#include "ovra/offload/fastrpc_loader.h"
#include "runtime/platform/device_path.h"
#include "runtime/platform/ion.h"
#include "runtime/platform/rpcmem.h"
#include "runtime/platform/vpu.h"

namespace vorta::ovra {
namespace {

using namespace platform;

constexpr uint32_t kBlocks = 800;
constexpr uint32_t kIonMinimum = 256;
constexpr uint32_t kIonAlign = 64;
constexpr int kLoadFlags = RTLD_NOW;

struct BlockEntry {
  uint64_t address;
  uint32_t size;
  uint32_t reserved;
  uint64_t base;  ///< share fd - address for ION blocks, 0 for FastRPC ones
  uint32_t inUse;
  uint32_t shareFd;
  uint32_t kind;  ///< 0 dsp_malloc, 1 dsp_malloc_req
  uint32_t reserved2;
};

// The allocator mutex is always taken before the table mutex.
pthread_mutex_t gAllocator = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gTable = PTHREAD_MUTEX_INITIALIZER;
BlockEntry gBlocks[kBlocks];

struct Libraries {
  void* vpu = nullptr;
  void* ionMtk = nullptr;
  void* ion = nullptr;
  VpuCreateInstance createInstance = nullptr;
  VpuGetVersion getVersion = nullptr;
  IonClose close = nullptr;
  IonShare share = nullptr;
  IonFree free = nullptr;
  IonImport import = nullptr;
  IonAllocMm allocMm = nullptr;
  IonMmap mmap = nullptr;
  IonMunmap munmap = nullptr;
  IonShareClose shareClose = nullptr;
  MtIonOpen open = nullptr;
  IonCacheSyncFlushAll flushAll = nullptr;
  IonCustomIoctl ioctl = nullptr;
};
Libraries gLibs;

class Lock {
 public:
  explicit Lock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~Lock() { pthread_mutex_unlock(&m_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pthread_mutex_t& m_;
};

// The vendor path first (below the device root when one is set), then the plain name.
bool readable(const char* vendorPath, const char* name) {
  for (const std::string& path : {devicePath(vendorPath), std::string(name)}) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

void* openEither(const char* vendorPath, const char* name) {
  void* h = dlopen(devicePath(vendorPath).c_str(), kLoadFlags);
  return h != nullptr ? h : dlopen(name, kLoadFlags);
}

// Under the table mutex: the entry of the block that starts at the address, entry 0 first.
BlockEntry* entryAt(const void* address) {
  const auto a = reinterpret_cast<uint64_t>(address);
  if (a == 0) return nullptr;
  for (BlockEntry& e : gBlocks) {
    if (e.inUse != 0 && e.address == a) return &e;
  }
  return nullptr;
}

void* allocate(uint32_t size, uint32_t kind) {
  Lock allocator(gAllocator);
  const int client = acceleratorRuntimes().ionClient;
  void* address = nullptr;
  int shareFd = 0;
  if (client != 0) {
    if (mf_ZelN_IonAlloc(client, size, kIonAlign, true, &shareFd, &address) == 0) return nullptr;
  } else {
    if (fastRpc().rpcmem_alloc == nullptr) return nullptr;
    if (kind == 0 && size == 0) std::printf("[ZelOvra]\tdsp_malloc size = 0\n");
    address = fastRpc().rpcmem_alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, static_cast<int>(size));
    if (address == nullptr) return nullptr;
    shareFd = fastRpc().rpcmem_to_fd != nullptr ? fastRpc().rpcmem_to_fd(address) : 0;
  }
  {
    Lock table(gTable);
    for (BlockEntry& e : gBlocks) {
      if (e.inUse != 0) continue;
      const auto a = reinterpret_cast<uint64_t>(address);
      e = {a,    size,
           0,    client != 0 ? static_cast<uint64_t>(shareFd) - a : 0,
           1,    static_cast<uint32_t>(shareFd),
           kind, 0};
      return address;
    }
  }
  // A full table: the block goes back.
  if (client != 0) {
    mf_ZelN_IonFree(client, size, shareFd, address);
  } else {
    fastRpc().rpcmem_free(address);
  }
  return nullptr;
}

void sync(const void* address, uint32_t type) {
  Lock allocator(gAllocator);
  const int client = acceleratorRuntimes().ionClient;
  if (client == 0 || gLibs.import == nullptr) return;
  uint32_t fd, size;
  {
    Lock table(gTable);
    const BlockEntry* e = entryAt(address);
    if (e == nullptr) return;
    fd = e->shareFd, size = e->size;
  }
  IonHandle handle = 0;
  if (gLibs.import(client, static_cast<int>(fd), &handle) != 0) return;
  IonCacheSync record{0,    0,   static_cast<uint32_t>(handle), 0, reinterpret_cast<uint64_t>(address),
                      size, type};
  gLibs.ioctl(client, 0, &record);
  gLibs.free(client, handle);
}

// One buffer of a request: a registered block start with a size, else left out.
struct Port {
  uint32_t port;
  const void* address;
  uint32_t size;
};

struct CallShape {
  const char* algorithm;
  const uint8_t* property;
  uint32_t propertySize;
};

// Steps 3 to 8 of every call: stream, algorithm, request, buffers, property, extra parameters, run and
// wait. True when the request completed.
bool runStream(const CallShape& call, const Port* ports, uint32_t portCount) {
  if (gLibs.createInstance == nullptr) return false;
  VpuStream* stream = gLibs.createInstance();
  if (stream == nullptr) return false;
  bool completed = false;
  void* algo = stream->table->getAlgo(stream, call.algorithm);
  VpuRequest* request = algo == nullptr ? nullptr : stream->table->acquire(stream, algo, 0);
  if (request != nullptr) {
    for (uint32_t k = 0; k < portCount; ++k) {
      const uint32_t fd = mf_ZelN_IonBlockFd(ports[k].address);
      if (fd == 0 || ports[k].size == 0) continue;
      VpuBufferRecord b{};
      b.one = 1, b.shareFd = fd, b.size = ports[k].size, b.size2 = ports[k].size, b.size3 = ports[k].size;
      b.one60 = 1, b.port = ports[k].port;
      request->table->addBuffer(request, &b);
    }
    VpuExtraParam extra{};
    extra.bytes[0] = 0xFF, extra.bytes[1] = 100, extra.bytes[16] = 0xFF;
    std::memset(extra.bytes + 20, 0xFF, 4);
    completed = request->table->setProperty(request, call.property, call.propertySize) &&
                request->table->setExtraParam(request, &extra) &&
                stream->table->runRequest(stream, request, 1) && stream->table->waitRequest(stream, request);
    stream->table->release(stream, request);
  }
  stream->table->destroy(stream);
  return completed;
}

const void* entryAddress(const uint8_t* request, uint32_t k) {
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(load<uint64_t>(request, 24 * k + 8)));
}

}  // namespace

uint32_t mf_ZelN_VpuProbeLibs() {
  return readable("/vendor/lib64/libvpu.so", "libvpu.so") &&
                 readable("/vendor/lib64/libion_mtk.so", "libion_mtk.so")
             ? 0
             : 0xFFFFFFFFu;
}

uint32_t mf_ZelN_VpuLoadLibs(uint32_t flags) {
  if (mf_ZelN_VpuProbeLibs() != 0) return 0xFFFFFFFFu;
  Libraries l;
  l.vpu = openEither("/vendor/lib64/libvpu.so", "libvpu.so");
  l.ionMtk = openEither("/vendor/lib64/libion_mtk.so", "libion_mtk.so");
  l.ion = dlopen("libion.so", kLoadFlags);
  if (l.ion == nullptr) l.ion = dlopen("libion.so", kLoadFlags);
  bool ok = l.vpu != nullptr && l.ionMtk != nullptr && l.ion != nullptr;
  dlerror();
  const auto resolve = [&ok](auto& entry, void* library, const char* name) {
    if (!ok) return;
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(library, name));
    if (dlerror() != nullptr) ok = false;
  };
  resolve(l.createInstance, l.vpu, kVpuCreateInstanceSymbol);
  if ((flags & 1) != 0) resolve(l.getVersion, l.vpu, kVpuVersionSymbol);
  resolve(l.close, l.ion, "ion_close");
  resolve(l.share, l.ion, "ion_share");
  resolve(l.free, l.ion, "ion_free");
  resolve(l.import, l.ion, "ion_import");
  resolve(l.allocMm, l.ionMtk, "ion_alloc_mm");
  resolve(l.mmap, l.ionMtk, "ion_mmap");
  resolve(l.munmap, l.ionMtk, "ion_munmap");
  resolve(l.shareClose, l.ionMtk, "ion_share_close");
  resolve(l.open, l.ionMtk, "mt_ion_open");
  resolve(l.flushAll, l.ionMtk, "ion_cache_sync_flush_all");
  resolve(l.ioctl, l.ionMtk, "ion_custom_ioctl");
  if (!ok) {
    for (void* h : {l.vpu, l.ionMtk, l.ion})
      if (h != nullptr) dlclose(h);
    return 0xFFFFFFFFu;
  }
  gLibs = l;
  return 0;
}

void mf_ZelN_VpuUnloadLibs() {
  for (void* h : {gLibs.vpu, gLibs.ionMtk, gLibs.ion})
    if (h != nullptr) dlclose(h);
  gLibs = {};
}

void* dsp_malloc(uint32_t size) { return allocate(size, 0); }
void* dsp_malloc_req(uint32_t size) { return allocate(size, 1); }

void dsp_free(void* address) {
  if (address == nullptr) return;
  Lock allocator(gAllocator);
  BlockEntry entry;
  {
    Lock table(gTable);
    const BlockEntry* e = entryAt(address);
    if (e == nullptr) return;
    entry = *e;
  }
  const int client = acceleratorRuntimes().ionClient;
  if (client != 0) {
    mf_ZelN_IonFree(client, entry.size, static_cast<int>(entry.shareFd), address);
  } else if (fastRpc().rpcmem_free != nullptr) {
    fastRpc().rpcmem_free(address);
  }
  Lock table(gTable);
  if (BlockEntry* e = entryAt(address)) *e = {};
}

void mf_ZelN_IonFlush(const void* address, uint32_t) { sync(address, kIonSyncFlush); }
void mf_ZelN_IonInvalidate(const void* address, uint32_t) { sync(address, kIonSyncInvalidate); }

uint32_t mf_ZelN_IonBlockFd(const void* address) {
  Lock table(gTable);
  const BlockEntry* e = entryAt(address);
  return e == nullptr ? 0 : e->shareFd;
}

uint32_t mf_ZelN_IonBlockSize(const void* address) {
  Lock table(gTable);
  const BlockEntry* e = entryAt(address);
  return e == nullptr ? 0 : e->size;
}

void mf_ZelN_IonClearTable() {
  Lock table(gTable);
  for (BlockEntry& e : gBlocks) e = {};
}

uint32_t mf_ZelN_IonAlloc(int client, uint32_t size, uint32_t align, bool cached, int* shareFd,
                          void** address) {
  if (gLibs.allocMm == nullptr) return 0;
  const uint32_t length = size <= kIonMinimum ? kIonMinimum : size;
  IonHandle handle = 0;
  if (gLibs.allocMm(client, length, align, cached ? 3 : 0, &handle) != 0) {
    std::printf("fail to get ion buffer handle (drv_h=0x%x, len=%d)\n", client, length);
    return 0;
  }
  if (gLibs.share(client, handle, shareFd) != 0) {
    std::printf("fail to get ion buffer share handle\n");
    if (gLibs.free(client, handle) != 0) std::printf("ion free fail");
    return 0;
  }
  void* p = gLibs.mmap(client, nullptr, length, 3, 1, *shareFd, 0);
  if (p == nullptr || p == reinterpret_cast<void*>(-1)) {
    gLibs.shareClose(client, *shareFd);
    gLibs.free(client, handle);
    *address = nullptr;
    std::printf("fail to get buffer virtual address\n");
    return 0;
  }
  *address = p;
  return 1;
}

uint32_t mf_ZelN_IonFree(int client, uint32_t size, int shareFd, void* address) {
  if (gLibs.import == nullptr) return 0;
  IonHandle handle = 0;
  if (gLibs.import(client, shareFd, &handle) != 0) {
    std::printf("fail to get import share buffer fd\n");
    return 0;
  }
  if (gLibs.free(client, handle) != 0) {
    std::printf("fail to free ion buffer (free ion_import ref cnt)\n");
    return 0;
  }
  const uint32_t length = size <= kIonMinimum ? kIonMinimum : size;
  const int unmapped = gLibs.munmap(client, address, length);
  const int closed = gLibs.shareClose(client, shareFd);
  if (unmapped != 0) {
    gLibs.free(client, handle);
    std::printf("fail to get unmap virtual memory\n");
    return 0;
  }
  if (closed != 0) {
    std::printf("fail to close share buffer fd\n");
    return 0;
  }
  if (gLibs.free(client, handle) != 0) {
    std::printf("fail to free ion buffer (free ion_alloc_mm ref cnt)\n");
    return 0;
  }
  return 1;
}

int mf_ZelN_IonOpen(const char* name) {
  if (gLibs.open == nullptr) return 0;
  const int client = gLibs.open(name);
  return client < 0 ? 0 : client;
}
int mf_ZelN_IonOpenClient() { return mf_ZelN_IonOpen("Zel_NN"); }
int mf_ZelN_IonCloseClient(int client) {
  if (gLibs.close != nullptr) gLibs.close(client);
  return 0;
}

uint32_t mf_ZelN_VpuCallLoad(uint8_t* r) {
  const void* net = reinterpret_cast<const void*>(static_cast<uintptr_t>(load<uint64_t>(r, 8)));
  const void* param = reinterpret_cast<const void*>(static_cast<uintptr_t>(load<uint64_t>(r, 32)));
  const void* workspace = reinterpret_cast<const void*>(static_cast<uintptr_t>(load<uint64_t>(r, 56)));
  const Port ports[] = {{kVpuPortNet, net, load<uint32_t>(r, 16)},
                        {kVpuPortParam, param, load<uint32_t>(r, 40)},
                        {kVpuPortWorkspace, workspace, load<uint32_t>(r, 64)}};
  for (const Port& p : ports) mf_ZelN_IonFlush(p.address, p.size);
  uint8_t property[96] = {};
  std::memcpy(property, r, 72);
  if (runStream({"vpu_lib_ovra_load", property, sizeof(property)}, ports, 3)) store<uint32_t>(r, 72, 0);
  for (const Port& p : ports) mf_ZelN_IonInvalidate(p.address, p.size);
  return 0;
}

uint32_t mf_ZelN_VpuCallForward(uint8_t* r) {
  auto* copy = static_cast<uint8_t*>(dsp_malloc_req(kVpuRunRequestSize));
  if (copy == nullptr) return 0;
  std::memcpy(copy, r, kVpuRunRequestSize);
  const uint32_t inputs = load<uint32_t>(r, kVpuRunCountsAt),
                 outputs = load<uint32_t>(r, kVpuRunCountsAt + 4);
  Port ports[5 + 16];
  uint32_t n = 0;
  const auto entry = [&](uint32_t port, uint32_t k) {
    ports[n++] = {port, entryAddress(r, k), load<uint32_t>(r, 24 * k + 16)};
  };
  entry(kVpuPortNet, 0);
  entry(kVpuPortParam, 1);
  entry(kVpuPortWorkspace, 2);
  if (entryAddress(r, 19) != nullptr) entry(kVpuPortExtra, 19);
  ports[n++] = {kVpuPortRequest, copy, kVpuRunRequestSize};
  const uint32_t firstInput = n;
  for (uint32_t i = 0; i < inputs && i < 8; ++i) entry(kVpuPortInputs + i, 3 + i);
  const uint32_t firstOutput = n;
  for (uint32_t j = 0; j < outputs && j < 8; ++j) entry(kVpuPortOutputs + j, 11 + j);
  for (uint32_t k = 0; k < firstOutput; ++k) mf_ZelN_IonFlush(ports[k].address, ports[k].size);
  uint8_t property[512] = {};
  std::memcpy(property, r, 24);
  std::memcpy(property + 456, r + 456, 24);
  std::memcpy(property + 492, r + 492, 4);
  runStream({"vpu_lib_ovra_forward", property, sizeof(property)}, ports, n);
  mf_ZelN_IonInvalidate(ports[0].address, ports[0].size);
  mf_ZelN_IonInvalidate(copy, kVpuRunRequestSize);
  for (uint32_t k = firstOutput; k < n; ++k) mf_ZelN_IonInvalidate(ports[k].address, ports[k].size);
  (void)firstInput;
  std::memcpy(r, copy, kVpuRunRequestSize);
  dsp_free(copy);
  return 0;
}

uint32_t mf_ZelN_VpuCallGetInfo(uint8_t* r) {
  auto* copy = static_cast<uint8_t*>(dsp_malloc_req(kVpuInfoRequestSize));
  if (copy == nullptr) return 0;
  std::memcpy(copy, r, kVpuInfoRequestSize);
  const Port ports[] = {{0, entryAddress(r, 0), load<uint32_t>(r, 16)}, {1, copy, kVpuInfoRequestSize}};
  const uint32_t first = ports[0].address != nullptr && ports[0].size != 0 ? 0 : 1;
  for (uint32_t k = first; k < 2; ++k) mf_ZelN_IonFlush(ports[k].address, ports[k].size);
  uint8_t property[80] = {};
  std::memcpy(property, r, 24);
  std::memcpy(property + 60, r + 60, 4);
  runStream({"vpu_lib_ovra_getinfo", property, sizeof(property)}, ports + first, 2 - first);
  for (uint32_t k = first; k < 2; ++k) mf_ZelN_IonInvalidate(ports[k].address, ports[k].size);
  std::memcpy(r, copy, kVpuInfoRequestSize);
  dsp_free(copy);
  return 0;
}

}  // namespace vorta::ovra
