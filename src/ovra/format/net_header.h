#pragma once

#include <cstddef>
#include <cstdint>

#include "ovra/format/lists.h"

namespace vorta::ovra {

/// The head of a net block. Blobs arrive in this form, so every field keeps its byte position.
struct NetHeader {
  uint32_t blockSize;  ///< the pool's free list ends here
  uint32_t freeCount;  ///< entries of the pool's free list
  uint64_t netOps;     ///< address of the backend's net-operations record (run time)
  uint32_t versionMajor;
  uint32_t versionMinor;
  uint32_t versionPatch;
  uint32_t buildNo;  ///< revision of the tool that wrote the block
  uint64_t modelId;  ///< the parameter blob carries the same value
  uint32_t poolStart;
  uint32_t backendId;
  uint64_t deviceCtx;      ///< address of the device context (run time)
  uint64_t paramBase;      ///< parameter blob address - 8 (run time)
  uint64_t workspaceBase;  ///< workspace address - 8, 0 = none (run time)
  uint32_t paramSize;      ///< bytes the parameter blob must have at least
  ParamHeap paramHeap;
  uint32_t workspaceSize;  ///< workspace bytes the net needs
  ParamHeap workspaceHeap;
  U32Array tensors;  ///< every activation tensor
  U32Array inputs;   ///< Input layers
  U32Array ops;      ///< op layers in execution order
  U32Array outputs;  ///< Output layers
  uint32_t memPlan;  ///< offset of the memory-plan object, 0 = none
  uint32_t flags;    ///< NetFlag bits
  uint64_t dynWord;  ///< caller value of a dynamic-mode create or forward
  uint32_t dynLevel;
  U32Array paramIds;     ///< dynamic parameter ids, ascending
  U32Array paramValues;  ///< offsets of their values, same order
  uint32_t dynParamSize;
  uint64_t dynBlock;
  U32Array altInputs;
  U32Array altOps;
  U32Array altOutputs;
};

static_assert(offsetof(NetHeader, netOps) == 8);
static_assert(offsetof(NetHeader, versionMajor) == 16);
static_assert(offsetof(NetHeader, buildNo) == 28);
static_assert(offsetof(NetHeader, modelId) == 32);
static_assert(offsetof(NetHeader, poolStart) == 40);
static_assert(offsetof(NetHeader, backendId) == 44);
static_assert(offsetof(NetHeader, deviceCtx) == 48);
static_assert(offsetof(NetHeader, paramBase) == 56);
static_assert(offsetof(NetHeader, workspaceBase) == 64);
static_assert(offsetof(NetHeader, paramSize) == 72);
static_assert(offsetof(NetHeader, paramHeap) == 76);
static_assert(offsetof(NetHeader, workspaceSize) == 88);
static_assert(offsetof(NetHeader, workspaceHeap) == 92);
static_assert(offsetof(NetHeader, tensors) == 104);
static_assert(offsetof(NetHeader, inputs) == 116);
static_assert(offsetof(NetHeader, ops) == 128);
static_assert(offsetof(NetHeader, outputs) == 140);
static_assert(offsetof(NetHeader, memPlan) == 152);
static_assert(offsetof(NetHeader, flags) == 156);
static_assert(offsetof(NetHeader, dynWord) == 160);
static_assert(offsetof(NetHeader, dynLevel) == 168);
static_assert(offsetof(NetHeader, paramIds) == 172);
static_assert(offsetof(NetHeader, paramValues) == 184);
static_assert(offsetof(NetHeader, dynParamSize) == 196);
static_assert(offsetof(NetHeader, dynBlock) == 200);
static_assert(offsetof(NetHeader, altInputs) == 208);
static_assert(offsetof(NetHeader, altOutputs) == 232);
static_assert(sizeof(NetHeader) == 248);

/// The part of the header that can be read before the block is allocated.
inline constexpr uint32_t kNetInfoSize = 160;
/// The header of a block whose dynamic level is 0 ends here; the fields after it are not present.
inline constexpr uint32_t kStaticHeaderSize = 168;

/// The parameter blob's head: the writer's version in the form of header bytes 16-31, the model id.
struct ParamBlobHead {
  uint32_t versionMajor;
  uint32_t versionMinor;
  uint32_t versionPatch;
  uint32_t buildNo;
  uint64_t modelId;
};
static_assert(sizeof(ParamBlobHead) == 24);

/// Parameter data offsets are counted from the blob address - 8, so offset 8 is the blob's first byte.
inline constexpr uint32_t kBaseBias = 8;

inline NetHeader* header(Net* net) { return reinterpret_cast<NetHeader*>(net); }
inline const NetHeader* header(const Net* net) { return reinterpret_cast<const NetHeader*>(net); }

}  // namespace vorta::ovra
