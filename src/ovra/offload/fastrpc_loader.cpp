#include "ovra/offload/fastrpc_loader.h"

#include <dlfcn.h>

#include <cstdio>

#include "runtime/platform/library.h"

namespace vorta::ovra {
namespace {

constexpr int kLoadFlags = RTLD_NOW | RTLD_GLOBAL;  // 258
constexpr const char* kRuntimeName = "libcdsprpc.so";

struct Loader {
  bool loaded = false;
  void* runtime = nullptr;
  bool plain = false;
  FastRpcEntries entries{};
};
Loader gLoader;

template <class F>
void resolve(F& entry, const char* name) {
  entry = reinterpret_cast<F>(dlsym(gLoader.runtime, name));
}

uint32_t low32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// An absent entry answers -1 instead of being called.
template <class F, class... A>
int callOr(F entry, A... args) {
  return entry == nullptr ? -1 : entry(args...);
}

}  // namespace

const FastRpcEntries& fastRpc() { return gLoader.entries; }

bool fastRpcOpenedPlainly() { return gLoader.plain; }

uint32_t mf_ZelN_LoadFastRpc() {
  if (gLoader.loaded) return 0;
  gLoader.loaded = true;
  gLoader.runtime = nullptr;
  gLoader.plain = false;
  gLoader.entries = {};
  // The support library's loader first; where it is missing or refuses, a plain dlopen.
  gLoader.runtime = platform::openVendorLibrary(kRuntimeName, kLoadFlags);
  if (gLoader.runtime != nullptr && !platform::vendorLoader().throughSupport()) gLoader.plain = true;
  if (gLoader.runtime == nullptr) {
    gLoader.runtime = dlopen(kRuntimeName, kLoadFlags);
    gLoader.plain = true;
  }
  if (gLoader.runtime == nullptr) {
    mf_ZelN_UnloadFastRpc();
    return 0xFFFFFFFFu;
  }
  FastRpcEntries& e = gLoader.entries;
  resolve(e.remote_handle_open, "remote_handle_open");
  resolve(e.remote_handle64_open, "remote_handle64_open");
  resolve(e.remote_handle_invoke, "remote_handle_invoke");
  resolve(e.remote_handle64_invoke, "remote_handle64_invoke");
  resolve(e.remote_handle_close, "remote_handle_close");
  resolve(e.remote_handle64_close, "remote_handle64_close");
  resolve(e.remote_handle_control, "remote_handle_control");
  resolve(e.remote_handle64_control, "remote_handle64_control");
  resolve(e.remote_session_control, "remote_session_control");
  resolve(e.remote_mmap, "remote_mmap");
  resolve(e.remote_munmap, "remote_munmap");
  resolve(e.remote_register_buf, "remote_register_buf");
  resolve(e.remote_register_buf_attr, "remote_register_buf_attr");
  resolve(e.remote_register_dma_handle, "remote_register_dma_handle");
  resolve(e.remote_register_dma_handle_attr, "remote_register_dma_handle_attr");
  resolve(e.remote_set_mode, "remote_set_mode");
  resolve(e.remote_register_fd, "remote_register_fd");
  resolve(e.rpcmem_alloc, "rpcmem_alloc");
  resolve(e.rpcmem_free, "rpcmem_free");
  resolve(e.rpcmem_to_fd, "rpcmem_to_fd");
  if (e.remote_handle_open == nullptr || e.rpcmem_alloc == nullptr) {
    mf_ZelN_UnloadFastRpc();
    return 0xFFFFFFFFu;
  }
  return 0;
}

void mf_ZelN_UnloadFastRpc() {
  const bool wasLoaded = gLoader.loaded;
  gLoader.loaded = false;
  if (!wasLoaded) return;
  if (gLoader.runtime != nullptr) {
    if (gLoader.plain) {
      dlclose(gLoader.runtime);
    } else {
      platform::closeVendorLibrary(gLoader.runtime);
    }
  }
  gLoader.runtime = nullptr;
  gLoader.plain = false;
  gLoader.entries = {};
}

}  // namespace vorta::ovra

using vorta::ovra::callOr;
using vorta::ovra::fastRpc;
using vorta::ovra::low32;

extern "C" {

int vndk_remote_handle_open(const char* name, remote_handle* ph) {
  const int r = callOr(fastRpc().remote_handle_open, name, ph);
  std::printf("vndk_remote_handle_open: name = %s,ph = 0x%x,res = %d\n", name, *ph, r);
  return r;
}
int t_vndk_remote_handle64_open(const char* name, remote_handle64* ph) {
  const int r = callOr(fastRpc().remote_handle64_open, name, ph);
  std::printf("t_vndk_remote_handle64_open: name = %s,ph = 0x%x,res = %d\n", name, static_cast<uint32_t>(*ph),
              r);
  return r;
}
int vndk_remote_handle_invoke(remote_handle h, uint32_t scalars, remote_arg* pra) {
  const int r = callOr(fastRpc().remote_handle_invoke, h, scalars, pra);
  std::printf("vndk_remote_handle_invoke: h = 0x%x,dwScalars = %d,pra = 0x%x,res = %d\n", h, scalars,
              low32(pra), r);
  return r;
}
int vndk_remote_handle64_invoke(remote_handle64 h, uint32_t scalars, remote_arg* pra) {
  const int r = callOr(fastRpc().remote_handle64_invoke, h, scalars, pra);
  std::printf("vndk_remote_handle64_invoke: h = 0x%x,dwScalars = %d,pra = 0x%x,res = %d\n",
              static_cast<uint32_t>(h), scalars, low32(pra), r);
  return r;
}
int vndk_remote_handle_close(remote_handle h) {
  const int r = callOr(fastRpc().remote_handle_close, h);
  std::printf("vndk_remote_handle_close: h = 0x%x,res = %d\n", h, r);
  return r;
}
int vndk_remote_handle64_close(remote_handle64 h) {
  const int r = callOr(fastRpc().remote_handle64_close, h);
  std::printf("vndk_remote_handle64_close: h = 0x%x,res = %d\n", static_cast<uint32_t>(h), r);
  return r;
}
int t_vndk_remote_handle_control(uint32_t req, void* data, uint32_t datalen) {
  const int r = callOr(fastRpc().remote_handle_control, req, data, datalen);
  std::printf("t_vndk_remote_handle_control: req = %d,data = 0x%x,datalen = %d,res = %d\n", req, low32(data),
              datalen, r);
  return r;
}
int vndk_remote_handle64_control(remote_handle64 h, uint32_t req, void* data, uint32_t datalen) {
  const int r = callOr(fastRpc().remote_handle64_control, h, req, data, datalen);
  std::printf("vndk_remote_handle64_control: h = 0x%x,req = %d,data = 0x%x,datalen = %d,res = %d\n",
              static_cast<uint32_t>(h), req, low32(data), datalen, r);
  return r;
}
int vndk_remote_session_control(uint32_t req, void* data, uint32_t datalen) {
  const int r = callOr(fastRpc().remote_session_control, req, data, datalen);
  std::printf("vndk_remote_session_control: req = %d,data = 0x%x,datalen = %d,res = %d\n", req, low32(data),
              datalen, r);
  return r;
}
int vndk_remote_mmap(int fd, uint32_t flags, uint32_t vaddrin, int size, uint32_t* vaddrout) {
  const int r = callOr(fastRpc().remote_mmap, fd, flags, vaddrin, size, vaddrout);
  std::printf("vndk_remote_mmap: fd = %d,flags = %d,vaddrin = %d,size = %d,vaddrout = 0x%x,res = %d\n", fd,
              flags, vaddrin, size, *vaddrout, r);
  return r;
}
int vndk_remote_munmap(uint32_t vaddrout, int size) {
  const int r = callOr(fastRpc().remote_munmap, vaddrout, size);
  std::printf("vndk_remote_munmap: vaddrout = %d,size = %d,res = %d\n", vaddrout, size, r);
  return r;
}
int vndk_remote_register_buf(void* buf, int size, int fd) {
  if (fastRpc().remote_register_buf) fastRpc().remote_register_buf(buf, size, fd);
  return std::printf("vndk_remote_register_buf: buf = 0x%x,size = %d,fd = %d\n", low32(buf), size, fd);
}
int vndk_remote_register_buf_attr(void* buf, int size, int fd, int attr) {
  if (fastRpc().remote_register_buf_attr) fastRpc().remote_register_buf_attr(buf, size, fd, attr);
  return std::printf("vndk_remote_register_buf_attr: buf = 0x%x,size = %d,fd = %d,attr = %d\n", low32(buf),
                     size, fd, attr);
}
int vndk_remote_register_dma_handle(int fd, uint32_t len) {
  const int r = callOr(fastRpc().remote_register_dma_handle, fd, len);
  std::printf("vndk_remote_register_dma_handle: fd = %d,len = %d,res = %d\n", fd, len, r);
  return r;
}
int vndk_remote_register_dma_handle_attr(int fd, uint32_t len, uint32_t attr) {
  const int r = callOr(fastRpc().remote_register_dma_handle_attr, fd, len, attr);
  std::printf("vndk_remote_register_dma_handle_attr: fd = %d,len = %d,attr = %d,res = %d\n", fd, len, attr,
              r);
  return r;
}
int vndk_remote_set_mode(uint32_t mode) {
  const int r = callOr(fastRpc().remote_set_mode, mode);
  std::printf("vndk_remote_set_mode: mode = %d,res = %d\n", mode, r);
  return r;
}
int vndk_remote_register_fd(int fd, int size) {
  void* p = fastRpc().remote_register_fd ? fastRpc().remote_register_fd(fd, size) : nullptr;
  std::printf("vndk_remote_register_fd: fd = %d,size = %d,ptr = 0x%x\n", fd, size, low32(p));
  return static_cast<int>(low32(p));
}

}  // extern "C"
