#pragma once

// The FastRPC runtime ("libcdsprpc.so"): remote handles to DSP skeletons and the calls on them. The
// engine loads the library at run time; these are its types and the signatures of its entry points.

#include <cstddef>
#include <cstdint>

extern "C" {

typedef uint32_t remote_handle;
typedef uint64_t remote_handle64;

/// One buffer of a remote call: its address and byte length.
typedef struct {
  void* pv;
  size_t nLen;
} remote_buf;

/// One argument of a remote call; the engine passes only buffers.
typedef union {
  remote_buf buf;
  remote_handle h;
  remote_handle64 h64;
} remote_arg;

}  // extern "C"

namespace vorta::platform {

/// The fields of a call's scalars word: method in bits 24-28, in-buffers in 16-23, out-buffers in 8-15.
constexpr uint32_t remoteMethod(uint32_t scalars) { return (scalars >> 24) & 0x1F; }
constexpr uint32_t remoteInBuffers(uint32_t scalars) { return (scalars >> 16) & 0xFF; }
constexpr uint32_t remoteOutBuffers(uint32_t scalars) { return (scalars >> 8) & 0xFF; }

using RemoteHandleOpen = int (*)(const char* name, remote_handle* ph);
using RemoteHandle64Open = int (*)(const char* name, remote_handle64* ph);
using RemoteHandleInvoke = int (*)(remote_handle h, uint32_t scalars, remote_arg* pra);
using RemoteHandle64Invoke = int (*)(remote_handle64 h, uint32_t scalars, remote_arg* pra);
using RemoteHandleClose = int (*)(remote_handle h);
using RemoteHandle64Close = int (*)(remote_handle64 h);
using RemoteHandleControl = int (*)(uint32_t req, void* data, uint32_t datalen);
using RemoteHandle64Control = int (*)(remote_handle64 h, uint32_t req, void* data, uint32_t datalen);
using RemoteSessionControl = int (*)(uint32_t req, void* data, uint32_t datalen);
using RemoteMmap = int (*)(int fd, uint32_t flags, uint32_t vaddrin, int size, uint32_t* vaddrout);
using RemoteMunmap = int (*)(uint32_t vaddrout, int size);
using RemoteRegisterBuf = void (*)(void* buf, int size, int fd);
using RemoteRegisterBufAttr = void (*)(void* buf, int size, int fd, int attr);
using RemoteRegisterDmaHandle = int (*)(int fd, uint32_t len);
using RemoteRegisterDmaHandleAttr = int (*)(int fd, uint32_t len, uint32_t attr);
using RemoteSetMode = int (*)(uint32_t mode);
using RemoteRegisterFd = void* (*)(int fd, int size);
using RpcmemAlloc = void* (*)(int heapid, uint32_t flags, int size);
using RpcmemFree = void (*)(void* po);
using RpcmemToFd = int (*)(void* po);

}  // namespace vorta::platform
