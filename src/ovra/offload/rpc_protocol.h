#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// What crosses between the host and the DSP skeleton that runs a whole net: the skeleton's URI, the
// 64-byte tensor descriptor, and every remote method with its number, scalars word and primary
// blocks. Each method passes its scalar arguments in its first in-buffer and gets its scalar answers
// in its first out-buffer; the invoke result is the operation's result (0, a negative transport
// failure, or a positive engine code from the skeleton).

namespace vorta::ovra {

inline constexpr char kSkeletonUri[] =
    "file:///libovra_1_1_skel.so?ovra_1_2_skel_handle_invoke&_modver=1.0&_dom=cdsp";

/// The wire form of one input or output (inputs first, then outputs).
struct RpcTensorDesc {
  uint64_t data;  ///< host address of the tensor's data
  int32_t dims[5];
  int32_t extents[4];
  uint32_t dataType;
  uint32_t layout;
  float scale;
  int32_t zeroPoint;
  uint32_t reserved;
};
static_assert(offsetof(RpcTensorDesc, dims) == 8);
static_assert(offsetof(RpcTensorDesc, extents) == 28);
static_assert(offsetof(RpcTensorDesc, dataType) == 44);
static_assert(offsetof(RpcTensorDesc, scale) == 52);
static_assert(sizeof(RpcTensorDesc) == 64);

/// The remote methods the protocol defines.
enum class RpcMethod : uint32_t {
  kMethod2 = 2,
  kLoad = 3,
  kForward1x1 = 4,
  kForward4x4 = 5,
  kForward8x8 = 6,
  kDestroy = 7,
  kSyncDescriptors = 8,
  kAttachBlock = 9,
  kExchangeBlock = 10,
  kSetValue = 11,
  kSetParam = 12,
  kMethod13 = 13,
  kForward1x2 = 14,
  kForward4x5 = 15,
  kForward8x9 = 16,
};

/// The shape of one method: its scalars word and the sizes of its primary blocks (0 = none).
struct RpcMethodShape {
  RpcMethod method;
  uint32_t scalars;
  uint32_t primaryIn;
  uint32_t primaryOut;
  uint32_t maxInputs;  ///< data slots of a forward method, 0 for others
  uint32_t maxOutputs;
};
inline constexpr RpcMethodShape kRpcMethods[] = {
    {RpcMethod::kMethod2, 0x2010000, 12, 0, 0, 0},         {RpcMethod::kLoad, 0x3030100, 12, 16, 0, 0},
    {RpcMethod::kForward1x1, 0x4030200, 24, 4, 1, 1},      {RpcMethod::kForward4x4, 0x5060500, 48, 4, 4, 4},
    {RpcMethod::kForward8x8, 0x60a0900, 80, 4, 8, 8},      {RpcMethod::kDestroy, 0x7010100, 8, 4, 0, 0},
    {RpcMethod::kSyncDescriptors, 0x8020200, 16, 4, 0, 0}, {RpcMethod::kAttachBlock, 0x9020100, 16, 4, 0, 0},
    {RpcMethod::kExchangeBlock, 0xa020200, 16, 4, 0, 0},   {RpcMethod::kSetValue, 0xb010100, 16, 4, 0, 0},
    {RpcMethod::kSetParam, 0xc010100, 32, 4, 0, 0},        {RpcMethod::kMethod13, 0xd010000, 16, 0, 0, 0},
    {RpcMethod::kForward1x2, 0xe030300, 24, 4, 1, 2},      {RpcMethod::kForward4x5, 0xf060600, 48, 4, 4, 5},
    {RpcMethod::kForward8x9, 0x100a0a00, 80, 4, 8, 9},
};
/// The shape of a method number; null for numbers the protocol does not define.
const RpcMethodShape* rpcMethodShape(uint32_t method);

/// Primary-in block of the forward methods: net id, descriptor count, then the input lengths and the
/// output lengths (slots past the net's counts are 0).
inline constexpr uint32_t kForwardLengthsAt = 12;

/// One data buffer of a call.
struct RpcBuffer {
  const void* data;
  uint32_t length;
};

/// The process-wide skeleton handle, opened on first need (the open's failure leaves it 0, and the
/// next call tries again).
uint64_t ovraSkeletonHandle();
/// Sets *handle to the skeleton handle; the open's result when it had to open, else 0.
int ovra_skel_open(uint64_t* handle);
/// Closes an open skeleton handle, zeroing it when the close succeeds.
int ovra_skel_close();

// The host's calls; each reaches the skeleton first and returns the invoke result. Out arguments are
// written only on result 0.
int rpcLoad(RpcBuffer net, RpcBuffer param, uint32_t workspaceSize, uint64_t* netId, uint32_t* status);
/// Method 4, 5 or 6 by shape; `inputs` and `outputs` hold the net's own slots only.
int rpcForward(RpcMethod method, uint64_t netId, RpcTensorDesc* descriptors, uint32_t count,
               std::span<const RpcBuffer> inputs, std::span<const RpcBuffer> outputs, uint32_t* status);
int rpcDestroy(uint64_t netId, uint32_t* status);
int rpcSyncDescriptors(uint64_t netId, RpcTensorDesc* descriptors, uint32_t count, uint32_t* status);
int rpcAttachBlock(uint64_t netId, void* block, uint32_t length, uint32_t* status);
int rpcExchangeBlock(uint64_t netId, void* block, uint32_t length, uint32_t* status);
int rpcSetValue(uint64_t netId, uint32_t value, uint32_t* status);
int rpcSetParam(uint64_t netId, uint32_t paramId, uint64_t value, uint32_t dataType, uint32_t* status);

}  // namespace vorta::ovra
