#pragma once

#include <cstdint>

#include "runtime/platform/fastrpc.h"

// The FastRPC runtime, loaded at run time so that the library also starts where it is missing: opened
// through the vendor-support loader when that works and with dlopen otherwise, its entry points kept
// in one process-wide record. An entry that stays null is absent.

namespace vorta::ovra {

struct FastRpcEntries {
  platform::RemoteHandleOpen remote_handle_open;
  platform::RemoteHandle64Open remote_handle64_open;
  platform::RemoteHandleInvoke remote_handle_invoke;
  platform::RemoteHandle64Invoke remote_handle64_invoke;
  platform::RemoteHandleClose remote_handle_close;
  platform::RemoteHandle64Close remote_handle64_close;
  platform::RemoteHandleControl remote_handle_control;
  platform::RemoteHandle64Control remote_handle64_control;
  platform::RemoteSessionControl remote_session_control;
  platform::RemoteMmap remote_mmap;
  platform::RemoteMunmap remote_munmap;
  platform::RemoteRegisterBuf remote_register_buf;
  platform::RemoteRegisterBufAttr remote_register_buf_attr;
  platform::RemoteRegisterDmaHandle remote_register_dma_handle;
  platform::RemoteRegisterDmaHandleAttr remote_register_dma_handle_attr;
  platform::RemoteSetMode remote_set_mode;
  platform::RemoteRegisterFd remote_register_fd;
  platform::RpcmemAlloc rpcmem_alloc;
  platform::RpcmemFree rpcmem_free;
  platform::RpcmemToFd rpcmem_to_fd;
};

/// The resolved entries; all null while the runtime is not loaded.
const FastRpcEntries& fastRpc();

/// 0 when the runtime is usable (loaded now or before), 0xFFFFFFFF when it is missing or lacks
/// remote_handle_open or rpcmem_alloc; a failed load leaves nothing open.
uint32_t mf_ZelN_LoadFastRpc();
/// Releases the runtime; safe when nothing is loaded, and a second call does nothing.
void mf_ZelN_UnloadFastRpc();
/// True when the runtime handle came from dlopen rather than the vendor-support loader.
bool fastRpcOpenedPlainly();

}  // namespace vorta::ovra

// Logging wrappers: each calls its entry, prints one line and returns the entry's result.
extern "C" {
int vndk_remote_handle_open(const char* name, remote_handle* ph);
int t_vndk_remote_handle64_open(const char* name, remote_handle64* ph);
int vndk_remote_handle_invoke(remote_handle h, uint32_t scalars, remote_arg* pra);
int vndk_remote_handle64_invoke(remote_handle64 h, uint32_t scalars, remote_arg* pra);
int vndk_remote_handle_close(remote_handle h);
int vndk_remote_handle64_close(remote_handle64 h);
int t_vndk_remote_handle_control(uint32_t req, void* data, uint32_t datalen);
int vndk_remote_handle64_control(remote_handle64 h, uint32_t req, void* data, uint32_t datalen);
int vndk_remote_session_control(uint32_t req, void* data, uint32_t datalen);
int vndk_remote_mmap(int fd, uint32_t flags, uint32_t vaddrin, int size, uint32_t* vaddrout);
int vndk_remote_munmap(uint32_t vaddrout, int size);
int vndk_remote_register_buf(void* buf, int size, int fd);
int vndk_remote_register_buf_attr(void* buf, int size, int fd, int attr);
int vndk_remote_register_dma_handle(int fd, uint32_t len);
int vndk_remote_register_dma_handle_attr(int fd, uint32_t len, uint32_t attr);
int vndk_remote_set_mode(uint32_t mode);
int vndk_remote_register_fd(int fd, int size);
}
