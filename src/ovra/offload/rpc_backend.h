#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ovra/offload/backend_records.h"
#include "ovra/offload/rpc_protocol.h"

// The Hexagon cDSP backend (id 4): the whole net runs in the DSP skeleton. Create ships the two blobs
// once and answers a small proxy in place of the net block; descriptor edits stay in DSP-shareable
// memory until the next forward sends them all, except input and output dims, which sync at once.

namespace vorta::ovra {

/// The handle the cDSP create returns; it keeps the net-operations record in the second word, where
/// a net block keeps it, so the C interface's thunks work on either.
struct RpcProxy {
  uint64_t reserved;
  uint64_t netOps;
  uint64_t remoteId;
  uint32_t inputCount;
  uint32_t outputCount;
  RpcTensorDesc* descriptors;  ///< current: inputs, then outputs
  RpcTensorDesc* loaded;       ///< as they stood when the net was loaded
  uint64_t exchangeBlock;
  uint32_t exchangeLength;
  std::atomic<uint32_t> busy;
};
static_assert(offsetof(RpcProxy, netOps) == 8);

extern const NetOps kRpcNetOps;

/// Elements per outer index (E) and the unit U of a descriptor's layout, from its dims and extents; 0
/// for layouts without a formula.
int32_t mf_ZelN_RpcDescElements(const RpcTensorDesc& d);
int32_t mf_ZelN_RpcDescUnit(const RpcTensorDesc& d);
/// dims[0] x E x element bytes in 32-bit arithmetic, dims[0] rounded up to 128 for layout 22.
uint32_t mf_ZelN_RpcDescBytes(const RpcTensorDesc& d);

}  // namespace vorta::ovra
