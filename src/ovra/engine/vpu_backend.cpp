/*
 * Runs a net on the VPU through a small heap proxy that callers hold in place of the net block.
 * Create records the net, parameters and workspace in the proxy and sends a load request; the data
 * setters then fill the input and output entries, and each forward builds a whole run request from
 * them. Requests are zeroed byte arrays with fields at fixed offsets, and load and run read their
 * result from a status word preset to "not run". Descriptor edits go through the CPU backend's
 * slots on the net block behind the proxy.
 */
#include "ovra/engine/vpu_backend.h"

#include <cstdlib>
#include <cstring>

#include "ovra/engine/cpu_backend.h"
#include "ovra/format/codes.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/lists.h"
#include "ovra/format/net_header.h"
#include "ovra/format/tensor.h"
#include "ovra/offload/accelerators.h"
#include "ovra/offload/vpu_glue.h"
#include "runtime/platform/vpu.h"

namespace vorta::ovra {
namespace {

using platform::kVpuInfoAnswerAt;
using platform::kVpuInfoCountAt;
using platform::kVpuRunCountsAt;
using platform::kVpuRunStatusAt;
using platform::kVpuStatusNotRun;

// Bounds the inputs and the outputs of a run request separately, which fixes the first output slot
// at 3 + 8 = 11.
constexpr uint32_t kMaxIo = 8;
constexpr uint8_t kQueryDims = 28, kQueryVersion = 20;

struct VpuEntry {
  uint64_t address;
  uint32_t shareFd;
  uint32_t reserved;
};

// The handle given out by create is this record cast to Net*, so it must go through proxyOf or
// netOf before any use as a net block. It refers to the net, parameters and workspace without
// owning them.
struct VpuProxy {
  uint64_t reserved;
  uint64_t netOps;
  Net* net;
  uint32_t inputCount;
  uint32_t outputCount;
  VpuEntry entries[];  ///< net, param, workspace, the inputs, the outputs
};
// Code that holds the handle knows it only as a Net*, so the operations pointer has to keep its
// fixed place.
static_assert(offsetof(VpuProxy, netOps) == 8);

VpuProxy* proxyOf(Net* handle) { return reinterpret_cast<VpuProxy*>(handle); }

void setEntry(VpuEntry& e, const void* address) {
  e.address = reinterpret_cast<uint64_t>(address);
  e.shareFd = mf_ZelN_IonBlockFd(address);
}

// Slot k takes 24 bytes: for k = 3 the address goes to byte 80 and the block size to byte 88. The
// size is looked up anew from the address on each call.
void storeEntry(uint8_t* request, uint32_t k, uint64_t address) {
  store<uint64_t>(request, 24 * k + 8, address);
  store<uint32_t>(request, 24 * k + 16,
                  mf_ZelN_IonBlockSize(reinterpret_cast<const void*>(static_cast<uintptr_t>(address))));
}

uint32_t vpuCreate(Net** out, Net* net, uint32_t netBufferSize, const void* param, uint32_t paramSize,
                   void* workspace, uint32_t workspaceSize, uint64_t) {
  *out = nullptr;
  if (workspace == nullptr) return kZelNBadArgument;  // the VPU works in the caller's workspace
  acceleratorRuntimes();
  NetHeader* h = header(net);
  h->netOps = reinterpret_cast<uint64_t>(&kVpuNetOps);
  // Counts are copied from the header here and size the array once; the setters and forward rely
  // on the proxy's copies.
  const uint32_t entries = 3 + h->inputs.count + h->outputs.count;
  // Zeroed memory gives inputs and outputs a null address until their setters run.
  auto* p = static_cast<VpuProxy*>(std::calloc(1, sizeof(VpuProxy) + entries * sizeof(VpuEntry)));
  if (p == nullptr) return kZelNNoMemory;
  p->netOps = reinterpret_cast<uint64_t>(&kVpuNetOps);
  p->net = net;
  p->inputCount = h->inputs.count;
  p->outputCount = h->outputs.count;
  setEntry(p->entries[0], net);
  setEntry(p->entries[1], param);
  setEntry(p->entries[2], workspace);
  *out = reinterpret_cast<Net*>(p);
  uint8_t request[platform::kVpuLoadRequestSize] = {};
  store<uint64_t>(request, 0, p->entries[0].shareFd);
  store<uint64_t>(request, 8, p->entries[0].address);
  store<uint32_t>(request, 16, netBufferSize);
  store<uint64_t>(request, 24, p->entries[1].shareFd);
  store<uint64_t>(request, 32, p->entries[1].address);
  store<uint32_t>(request, 40, paramSize);
  store<uint64_t>(request, 48, p->entries[2].shareFd);
  store<uint64_t>(request, 56, p->entries[2].address);
  store<uint32_t>(request, 64, workspaceSize);
  // Preset so that a call which never writes a status is not taken for success.
  store<uint32_t>(request, 72, kVpuStatusNotRun);
  // Both bases are stored less kBaseBias, so whoever turns an offset into an address must add the
  // bias back.
  h->paramBase = reinterpret_cast<uint64_t>(param) - kBaseBias;
  h->workspaceBase = reinterpret_cast<uint64_t>(workspace) - kBaseBias;
  mf_ZelN_VpuCallLoad(request);
  return load<uint32_t>(request, 72);
}

uint32_t vpuForward(Net* handle, uint64_t) {
  VpuProxy* p = proxyOf(handle);
  // A ninth input would land in slot 3 + 8 = 11, which belongs to the first output, so larger nets
  // are turned away before anything is written.
  if (p->inputCount > kMaxIo || p->outputCount > kMaxIo) return kVpuStatusNotRun;
  uint8_t request[platform::kVpuRunRequestSize] = {};
  for (uint32_t k = 0; k < 3; ++k) storeEntry(request, k, p->entries[k].address);
  for (uint32_t i = 0; i < p->inputCount; ++i) storeEntry(request, 3 + i, p->entries[3 + i].address);
  // Outputs sit right behind the inputs in the proxy but start at slot 11 in the request. With two
  // inputs, output 0 moves from entry 5 to slot 11.
  for (uint32_t j = 0; j < p->outputCount; ++j)
    storeEntry(request, 11 + j, p->entries[3 + p->inputCount + j].address);
  store<uint32_t>(request, kVpuRunCountsAt, p->inputCount);
  store<uint32_t>(request, kVpuRunCountsAt + 4, p->outputCount);
  store<uint32_t>(request, kVpuRunStatusAt, kVpuStatusNotRun);
  mf_ZelN_VpuCallForward(request);
  return load<uint32_t>(request, kVpuRunStatusAt);
}

// Frees the proxy alone; the net block, parameters and workspace stay with the caller.
uint32_t vpuDestroy(Net* handle) {
  std::free(proxyOf(handle));
  return kZelNOk;
}

Net* netOf(Net* h) { return proxyOf(h)->net; }

// An index past the inputs is ignored without a result. The address is kept until it is set again,
// so the buffer must stay valid for every later forward.
void setInputData(Net* h, uint32_t i, uint64_t a) {
  if (i < proxyOf(h)->inputCount) setEntry(proxyOf(h)->entries[3 + i], reinterpret_cast<void*>(a));
}
void setOutputData(Net* h, uint32_t i, uint64_t a) {
  VpuProxy* p = proxyOf(h);
  if (i < p->outputCount) setEntry(p->entries[3 + p->inputCount + i], reinterpret_cast<void*>(a));
}
// Descriptor edits and reads are the CPU backend's slot of the same name, on the net block the proxy
// holds.
template <auto slot>
struct OnNet;
// Takes the result and argument types from the slot's own member pointer, so each wrapper matches
// its slot's signature. Passing the handle straight to the CPU slot would make it read the proxy
// as a net header.
template <typename R, typename... A, R (*NetOps::*slot)(Net*, A...)>
struct OnNet<slot> {
  static R call(Net* h, A... a) { return (kCpuNetOps.*slot)(netOf(h), a...); }
};
// Receives a net header rather than a handle, so there is no proxy to unwrap.
uint32_t infoQuery(const void* netHeader, uint32_t key) { return kCpuNetOps.infoQuery(netHeader, key); }

// Asks the VPU; its answered count is bounded by the answer area.
uint32_t getOutputDims(Net* h, uint32_t i, uint32_t* out, uint32_t n) {
  // Number of 32-bit words between the answer's start and the count field; reading more would run
  // into the count itself.
  constexpr uint32_t kAnswerDims = (kVpuInfoCountAt - kVpuInfoAnswerAt) / 4;
  if (n < 2 || out == nullptr) return 0;
  uint8_t request[platform::kVpuInfoRequestSize] = {};
  store<uint64_t>(request, 8, reinterpret_cast<uint64_t>(netOf(h)));
  store<uint32_t>(request, 16, mf_ZelN_IonBlockSize(netOf(h)));
  request[24] = kQueryDims, request[25] = 1, request[26] = static_cast<uint8_t>(i);
  mf_ZelN_VpuCallGetInfo(request);
  uint32_t count = load<uint32_t>(request, kVpuInfoCountAt);
  if (count == 0) return 0;
  if (count > kAnswerDims) count = kAnswerDims;
  const uint32_t m = count < n ? count : n;
  for (uint32_t k = 0; k < m; ++k) out[k] = load<uint32_t>(request, kVpuInfoAnswerAt + 4 * k);
  // Ends the list with a 0 when there is room: 4 dimensions into n = 5 set out[4] to 0, while n =
  // 4 leaves no terminator and only the returned count tells the length.
  if (m < n) out[m] = 0;
  return m;
}

// Needs no net, so it makes sure of the runtimes itself before calling.
uint32_t version(uint8_t out[16]) {
  if (out == nullptr) return kZelNBadArgument;
  acceleratorRuntimes();
  uint8_t request[platform::kVpuInfoRequestSize] = {};
  request[24] = kQueryVersion, request[25] = 2;
  store<uint32_t>(request, kVpuInfoCountAt, kZelNUnsupported);
  mf_ZelN_VpuCallGetInfo(request);
  std::memcpy(out, request + kVpuInfoAnswerAt, 16);
  return kZelNOk;
}

}  // namespace

const NetOps kVpuNetOps = {
    .create = vpuCreate,
    .forward = vpuForward,
    .destroy = vpuDestroy,
    .setInputData = setInputData,
    .getInputTensor = nullptr,
    .setInputDims = OnNet<&NetOps::setInputDims>::call,
    .setInputExtents = OnNet<&NetOps::setInputExtents>::call,
    .setInputDataType = OnNet<&NetOps::setInputDataType>::call,
    .setInputLayout = OnNet<&NetOps::setInputLayout>::call,
    .inputScale = OnNet<&NetOps::inputScale>::call,
    .inputZeroPoint = OnNet<&NetOps::inputZeroPoint>::call,
    .setOutputData = setOutputData,
    .getOutputTensor = nullptr,
    .setOutputDims = OnNet<&NetOps::setOutputDims>::call,
    .setOutputExtents = OnNet<&NetOps::setOutputExtents>::call,
    .setOutputDataType = OnNet<&NetOps::setOutputDataType>::call,
    .setOutputLayout = OnNet<&NetOps::setOutputLayout>::call,
    .outputScale = OnNet<&NetOps::outputScale>::call,
    .outputZeroPoint = OnNet<&NetOps::outputZeroPoint>::call,
    .reserved = refuseReserved,
    .createOwnWorkspace = refuseOwnWorkspace,
    .getInputDims = OnNet<&NetOps::getInputDims>::call,
    .getOutputDims = getOutputDims,
    .infoQuery = infoQuery,
    .setNetParam = OnNet<&NetOps::setNetParam>::call,
    .attachDynamicBlock = nullptr,
    .dynamicExchange = nullptr,
    .endDynamicForward = nullptr,
    .setDynamicValue = nullptr,
    .partialRun = nullptr,
    .version = version,
};

}  // namespace vorta::ovra
