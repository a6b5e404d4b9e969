/*
 * Exposes the engine as C functions over a net block that lives in the caller's memory. Both
 * create calls check the block against its parameter blob, reset the fields that only a run can
 * fill in, and pass control to the function record that the block's backend id selects. Later
 * calls on a net find that record again through a word in the net's header, so they reach a
 * backend only once a create has stored it. The other functions prepare option records, read
 * header fields, compare blobs, keep a path or answer version numbers, and need no created net.
 */
#include <cstring>
#include <initializer_list>

#include "ovra/engine/blob_check.h"
#include "ovra/engine/registry.h"
#include "ovra/engine/zeln.h"
#include "ovra/format/codes.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/lists.h"
#include "ovra/format/net_header.h"
#include "ovra/format/pool.h"
#include "ovra/format/tensor.h"

namespace vorta::ovra {
namespace {

constexpr uint32_t kOptionMinSize = 64;
constexpr uint32_t kExtOptionMinSize = 16;
constexpr uint32_t kOptionValue = 2;
constexpr size_t kMaxPath = 1024;

// The engine's version record; only its first 16 bytes cross the interface.
struct VersionRecord {
  uint32_t major, minor, patch, build;
  // Each array is exactly its literal plus the terminating zero, here 32 characters and one more,
  // so a longer literal stops the build until the size follows.
  char tag[33];
  char date[11];
  char text[49];
};
constexpr VersionRecord kVersion = {kEngineMajor,
                                    kEngineMinor,
                                    kEnginePatch,
                                    kEngineBuild,
                                    "6f1c2a9e0b7d4c3f8a5e1d2b9c0f7a64",
                                    "03/13/2023",
                                    "Morvane_ZelNN_1.2.0.471_#21918-82,21938-31-B4810"};

// Shared by the whole process. The extra byte leaves room for the terminator of a path of the full
// kMaxPath characters.
char gPath[kMaxPath + 1];

// A handle is the block's own address under another type. A backend may answer a different object
// as the handle, and that object must then keep its record word where header() finds it.
Net* netOf(ZelN_Net* net) { return reinterpret_cast<Net*>(net); }

// The net-operations record of a created net; null for a null net or a block whose record word names
// no record of this build (never created, or created and failed).
const NetOps* opsOf(ZelN_Net* handle) {
  if (handle == nullptr) return nullptr;
  // The word may hold stale bits from a stored block, so it is only compared with the known
  // records and never followed until one of them matches.
  const auto* ops = reinterpret_cast<const NetOps*>(static_cast<uintptr_t>(header(netOf(handle))->netOps));
  for (uint32_t id : {2u, 3u, 4u, 6u, 13u}) {
    // The lookup can answer null for an id, and without the null test a zero word would match such
    // an id.
    if (ops != nullptr && ops == mf_ZelN_GetNetOps(id)) return ops;
  }
  return nullptr;
}

// The checks that both creations share, in their order: 2, 5, 1, then a damaged block gives 2.
uint32_t checkBlobs(ZelN_Net** out, void* netBlock, uint32_t netBufferSize, const void* param,
                    uint32_t paramSize) {
  // *out is cleared as soon as it is known to be usable, so a refusal by any later check leaves
  // the caller with a null handle.
  if (out == nullptr) return kZelNBadArgument;
  *out = nullptr;
  if (netBlock == nullptr || param == nullptr) return kZelNBadArgument;
  // These sizes are tested before the first read, because the version and model comparisons below
  // already read both heads.
  if (netBufferSize < kNetInfoSize || paramSize < sizeof(ParamBlobHead)) return kZelNNoMemory;
  // The header and every record are read in place: the block must be 8-byte aligned.
  if (reinterpret_cast<uintptr_t>(netBlock) % 8 != 0) return kZelNBadArgument;
  const NetHeader* h = header(static_cast<const Net*>(netBlock));
  const auto* p = static_cast<const ParamBlobHead*>(param);
  if (h->versionMajor != kEngineMajor || h->versionMinor != kEngineMinor || p->versionMajor != kEngineMajor ||
      p->versionMinor != kEngineMinor || h->modelId != p->modelId) {
    return kZelNWrongBlob;
  }
  // The header states its own sizes, and they must fit the real buffers before checkNetBlock
  // follows offsets inside them. A block that claims 5000 bytes in a buffer of 4096 stops here.
  if (h->blockSize > netBufferSize || h->paramSize > paramSize) return kZelNNoMemory;
  return checkNetBlock(static_cast<const Net*>(netBlock), param, paramSize);
}

// Steps 5 and 6: the pool's single free range and the parameter base.
void seed(Net* net, const void* param) {
  seedPool(net);
  NetHeader* h = header(net);
  // Bases are stored less kBaseBias, so code that needs the real address has to add it back, as
  // releaseOwnWorkspace does for the workspace.
  h->paramBase = reinterpret_cast<uint64_t>(param) - kBaseBias;
  // Run-time flags of a stored block mean nothing yet: no workspace is the engine's, nothing is live.
  h->flags &= ~(kNetLive | kOwnWorkspace);
  // Nor do the stored addresses of tensors and caller buffers: only binding gives them.
  for (const U32Array NetHeader::*list : {&NetHeader::inputs, &NetHeader::ops, &NetHeader::outputs}) {
    // The list is read afresh through a member pointer, so one loop body serves the input,
    // operator and output layers.
    const U32Array layers = header(net)->*list;
    for (uint32_t i = 0; i < layers.count; ++i) {
      const uint32_t layer = arrayData(net, layers)[i];
      LayerHead& l = *at<LayerHead>(net, layer);
      for (const IndexList* tensors : {&l.inputs, &l.outputs, &l.constants})
        for (uint32_t k = 0; k < tensors->count; ++k) at<Tensor>(net, listAt(net, *tensors, k))->data = 0;
      // Only input and output layers are laid out as LayerIo. Writing that field in an operator
      // layer would overwrite something of its own.
      if (list != &NetHeader::ops) at<LayerIo>(net, layer)->data = 0;
    }
  }
  const U32Array tensors = header(net)->tensors;
  // The net's own tensor list is cleared as well as the tensors reached through the layers. A
  // leftover address would look like a finished binding: the CPU backend skips a constant whose
  // data is not 0.
  for (uint32_t i = 0; i < tensors.count; ++i) at<Tensor>(net, arrayData(net, tensors)[i])->data = 0;
}

// A tensor's scale or zero point from the net's backend; `none` for a net without one or a backend
// without the slot.
template <typename R, typename T>
T tensorNumber(ZelN_Net* net, R (*NetOps::*slot)(Net*, uint32_t), uint32_t index, T none) {
  // The slot's result is cast to the type of `none`. A zero point of -128 leaves the backend as
  // the unsigned 4294967168 and becomes -128 again here.
  const NetOps* ops = opsOf(net);
  return ops == nullptr || ops->*slot == nullptr ? none : static_cast<T>((ops->*slot)(netOf(net), index));
}

}  // namespace
}  // namespace vorta::ovra

using namespace vorta::ovra;

extern "C" {

void* ZelN_InitOption(void* record, uint32_t size) {
  // The minimum covers the writes below, and `size` must not exceed the memory behind `record`,
  // since all of it is cleared.
  if (record == nullptr || size < kOptionMinSize) return nullptr;
  std::memset(record, 0, size);
  store<uint32_t>(record, 0, size);
  store<uint32_t>(record, 4, kOptionValue);
  return record;
}

uint32_t ZelN_SetOptionValue(void* record, uint32_t value) {
  if (record == nullptr) return kZelNBadArgument;
  store<uint32_t>(record, 4, value);
  return kZelNOk;
}

void* ZelN_InitExtOption(void* record, uint32_t size) {
  if (record == nullptr || size < kExtOptionMinSize) return nullptr;
  std::memset(record, 0, size);
  store<uint32_t>(record, 0, size);
  // The 64-bit word at byte 8 starts with all bits set instead of zero. It ends at byte 16, which
  // is exactly the minimum size accepted above.
  store<uint64_t>(record, 8, ~uint64_t{0});
  return record;
}

uint32_t ZelN_GetNetHeaderSize(void) { return kNetInfoSize; }

// Works on a block that was never created, because it goes by the stored backend id and not by the
// record word. A null header, an unknown key and a backend without the query all answer 0, which a
// true value of 0 cannot be told from.
uint32_t ZelN_GetNetInfo(const void* netHeader, uint32_t key) {
  if (netHeader == nullptr) return 0;
  const NetHeader* h = header(static_cast<const Net*>(netHeader));
  switch (key) {
    case ZELN_INFO_BLOCK_SIZE: return h->blockSize;
    case ZELN_INFO_PARAM_SIZE: return h->paramSize;
    case ZELN_INFO_WORKSPACE_SIZE: return h->workspaceSize;
    case ZELN_INFO_BACKEND: return h->backendId;
    case 0x40000001u:
    case 0x80000001u:
    case 0x80000002u:
    case 0x80000004u: {
      const NetOps* ops = mf_ZelN_GetNetOps(h->backendId);
      return ops == nullptr || ops->infoQuery == nullptr ? 0 : ops->infoQuery(netHeader, key);
    }
    default: return 0;
  }
}

uint32_t ZelN_CreateNet(ZelN_Net** out, void* netBlock, uint32_t netBufferSize, const void* paramBlob,
                        uint32_t paramSize, void* workspace, uint32_t workspaceSize, uint64_t dynamicWord) {
  RETURN_OVRA(checkBlobs(out, netBlock, netBufferSize, paramBlob, paramSize));
  Net* net = static_cast<Net*>(netBlock);
  NetHeader* h = header(net);
  seed(net, paramBlob);
  const uint32_t required = h->workspaceSize;
  const auto address = reinterpret_cast<uintptr_t>(workspace);
  if (h->backendId == static_cast<uint32_t>(BackendId::kCpu)) {
    // The start is rounded up to 16 bytes and the lost bytes count against the buffer. For address
    // 0x1008 the start is 0x1010, so a net that requires 100 bytes needs a workspaceSize of at
    // least 108.
    h->workspaceBase = ((address + 15) & ~uintptr_t{15}) - kBaseBias;
    // The aligned start must leave the net's whole workspace inside the caller's buffer.
    if (workspace != nullptr &&
        uint64_t{required} + ((address + 15) & ~uintptr_t{15}) - address > workspaceSize) {
      return kZelNWrongBlob;
    }
  } else {
    h->workspaceBase = workspace == nullptr ? 0 : address - kBaseBias;
    if (h->backendId == static_cast<uint32_t>(BackendId::kOpenCl)) {
      if (required > workspaceSize) return kZelNWrongBlob;
      // A null workspace is accepted only for a net that requires none. A given one is cleared
      // over its full size, not just the required part.
      if (workspace == nullptr && required != 0) return kZelNBadArgument;
      if (workspace != nullptr) std::memset(workspace, 0, workspaceSize);
    } else if (workspace != nullptr && required > workspaceSize &&
               h->backendId != static_cast<uint32_t>(BackendId::kDsp)) {
      // The DSP keeps its own workspace: its create refuses any host workspace with 2.
      return kZelNWrongBlob;
    }
  }
  *out = reinterpret_cast<ZelN_Net*>(net);
  // *out already names the block at this point, so a missing backend or create slot returns an
  // error together with a non-null handle.
  const NetOps* ops = mf_ZelN_GetNetOps(h->backendId);
  if (ops == nullptr || ops->create == nullptr) return kZelNNoBackend;
  Net* handle = net;
  // The backend is told the required size, not the size of the caller's buffer. It may change
  // `handle`, and *out takes the result even on failure: the CPU backend sets it to null when a
  // needed workspace is missing.
  const uint32_t r =
      ops->create(&handle, net, netBufferSize, paramBlob, paramSize, workspace, required, dynamicWord);
  // The accelerator backends answer a proxy of their own in place of the block.
  *out = reinterpret_cast<ZelN_Net*>(handle);
  return r;
}

uint32_t ZelN_CreateNetOwnWorkspace(ZelN_Net** out, void* netBlock, uint32_t netBufferSize,
                                    const void* paramBlob, uint32_t paramSize, uint64_t dynamicWord) {
  RETURN_OVRA(checkBlobs(out, netBlock, netBufferSize, paramBlob, paramSize));
  Net* net = static_cast<Net*>(netBlock);
  // No workspace base is set here. That is left to the backend's slot, which on the CPU goes
  // through takeOwnWorkspace.
  seed(net, paramBlob);
  *out = reinterpret_cast<ZelN_Net*>(net);
  const NetOps* ops = mf_ZelN_GetNetOps(header(net)->backendId);
  if (ops == nullptr || ops->createOwnWorkspace == nullptr)
    return ops == nullptr ? kZelNNoBackend : kZelNUnsupported;
  Net* handle = net;
  const uint32_t r = ops->createOwnWorkspace(&handle, net, netBufferSize, paramBlob, paramSize, dynamicWord);
  *out = reinterpret_cast<ZelN_Net*>(handle);
  return r;
}

uint32_t ZelN_CheckBlobPair(const void* netHeader, const void* paramBlob, uint8_t out[16]) {
  if (netHeader == nullptr || paramBlob == nullptr) return kZelNBadArgument;
  const auto* h = static_cast<const uint8_t*>(netHeader);
  const auto* p = static_cast<const uint8_t*>(paramBlob);
  // Bytes 16 to 39 of the header must equal bytes 0 to 23 of the parameter blob. No sizes are
  // passed in, so the caller must make sure that both buffers reach that far.
  if (std::memcmp(h + 16, p, 16) != 0 || std::memcmp(h + 32, p + 16, 8) != 0) return kZelNWrongBlob;
  if (out != nullptr) std::memcpy(out, h + 16, 16);
  return kZelNOk;
}

uint32_t ZelN_GetVersion(uint8_t out[16]) {
  if (out == nullptr) return kZelNBadArgument;
  // Copies the four leading 32-bit numbers, major to build, in the machine's byte order.
  std::memcpy(out, &kVersion, 16);
  return kZelNOk;
}

uint32_t ZelN_QueryBackend(uint32_t backendId, uint8_t out[16]) {
  const NetOps* ops = mf_ZelN_GetNetOps(backendId);
  if (ops == nullptr) return kZelNNoBackend;
  if (ops->version == nullptr) return kZelNUnsupported;
  return ops->version(out);
}

uint32_t ZelN_SetPath(const char* path) {
  if (path == nullptr) return kZelNBadArgument;
  // The scan stops one past the limit, so an unterminated buffer is not read further. A length of
  // 1024 is accepted and 1025 refused, and the copy includes the terminator.
  const size_t length = strnlen(path, kMaxPath + 1);
  if (length > kMaxPath) return kZelNBadArgument;
  std::memcpy(gPath, path, length + 1);
  return kZelNOk;
}

// The thunks: one slot of the net's record each; an uncreated net gives 7, an empty slot 101.
#define ZELN_THUNK(slot, fallback, ...)              \
  const NetOps* ops = opsOf(net);                    \
  if (ops == nullptr) return fallback;               \
  if (ops->slot == nullptr) return kZelNUnsupported; \
  return ops->slot(netOf(net), ##__VA_ARGS__)
// For slots whose result is not passed on: kZelNOk says that the slot was called, not that the
// index named an existing input or output.
#define ZELN_SETTER(slot, ...)                       \
  const NetOps* ops = opsOf(net);                    \
  if (ops == nullptr) return kZelNNotLoaded;         \
  if (ops->slot == nullptr) return kZelNUnsupported; \
  ops->slot(netOf(net), ##__VA_ARGS__);              \
  return kZelNOk

uint32_t ZelN_Forward(ZelN_Net* net, uint64_t dynamicWord) {
  ZELN_THUNK(forward, kZelNNotLoaded, dynamicWord);
}
uint32_t ZelN_ReservedOp(ZelN_Net* net, uint64_t argument) { ZELN_THUNK(reserved, kZelNNotLoaded, argument); }
uint32_t ZelN_DestroyNet(ZelN_Net* net) {
  // A block that was never created, or whose create failed and unwound, has nothing to destroy.
  if (net != nullptr && opsOf(net) == nullptr) return kZelNOk;
  // Only a null net can still reach the fallback, since a block without a record was answered just
  // above.
  ZELN_THUNK(destroy, kZelNBadArgument);
}
uint32_t ZelN_SetInputData(ZelN_Net* net, uint32_t index, void* data) {
  ZELN_SETTER(setInputData, index, reinterpret_cast<uint64_t>(data));
}
uint32_t ZelN_GetInputTensor(ZelN_Net* net, uint32_t index, ZelN_Tensor** out) {
  ZELN_SETTER(getInputTensor, index, reinterpret_cast<uint64_t*>(out));
}
uint32_t ZelN_SetInputDims(ZelN_Net* net, uint32_t index, const uint32_t dims[5]) {
  ZELN_THUNK(setInputDims, kZelNNotLoaded, index, dims);
}
uint32_t ZelN_GetInputDims(ZelN_Net* net, uint32_t index, uint32_t* dims, uint32_t count) {
  // An uncreated net answers 0 here instead of kZelNNotLoaded.
  ZELN_THUNK(getInputDims, 0, index, dims, count);
}
uint32_t ZelN_SetInputExtents(ZelN_Net* net, uint32_t index, const uint32_t v[4]) {
  ZELN_SETTER(setInputExtents, index, v);
}
uint32_t ZelN_SetInputDataType(ZelN_Net* net, uint32_t index, uint32_t dataType) {
  ZELN_SETTER(setInputDataType, index, dataType);
}
uint32_t ZelN_SetInputLayout(ZelN_Net* net, uint32_t index, uint32_t layout) {
  ZELN_SETTER(setInputLayout, index, layout);
}
float ZelN_GetInputScale(ZelN_Net* net, uint32_t index) {
  // With a scale of 1 and a zero point of 0 as the defaults, converting a value by them leaves it
  // unchanged.
  return tensorNumber(net, &NetOps::inputScale, index, 1.0f);
}
int32_t ZelN_GetInputZeroPoint(ZelN_Net* net, uint32_t index) {
  return tensorNumber(net, &NetOps::inputZeroPoint, index, int32_t{0});
}
uint32_t ZelN_SetOutputData(ZelN_Net* net, uint32_t index, void* data) {
  ZELN_SETTER(setOutputData, index, reinterpret_cast<uint64_t>(data));
}
uint32_t ZelN_GetOutputTensor(ZelN_Net* net, uint32_t index, ZelN_Tensor** out) {
  ZELN_SETTER(getOutputTensor, index, reinterpret_cast<uint64_t*>(out));
}
uint32_t ZelN_SetOutputDims(ZelN_Net* net, uint32_t index, const uint32_t dims[5]) {
  // Unlike ZelN_SetInputDims, which returns the slot's own answer, this one reports only that the
  // slot was called.
  ZELN_SETTER(setOutputDims, index, dims);
}
uint32_t ZelN_GetOutputDims(ZelN_Net* net, uint32_t index, uint32_t* dims, uint32_t count) {
  ZELN_THUNK(getOutputDims, 0, index, dims, count);
}
uint32_t ZelN_SetOutputExtents(ZelN_Net* net, uint32_t index, const uint32_t v[4]) {
  ZELN_SETTER(setOutputExtents, index, v);
}
uint32_t ZelN_SetOutputDataType(ZelN_Net* net, uint32_t index, uint32_t dataType) {
  ZELN_SETTER(setOutputDataType, index, dataType);
}
uint32_t ZelN_SetOutputLayout(ZelN_Net* net, uint32_t index, uint32_t layout) {
  ZELN_SETTER(setOutputLayout, index, layout);
}
float ZelN_GetOutputScale(ZelN_Net* net, uint32_t index) {
  return tensorNumber(net, &NetOps::outputScale, index, 1.0f);
}
int32_t ZelN_GetOutputZeroPoint(ZelN_Net* net, uint32_t index) {
  return tensorNumber(net, &NetOps::outputZeroPoint, index, int32_t{0});
}
uint32_t ZelN_SetNetParam(ZelN_Net* net, uint32_t paramId, const void* value, uint32_t dataType) {
  ZELN_THUNK(setNetParam, kZelNNotLoaded, paramId, value, dataType);
}

}  // extern "C"
