#include "ovra/engine/gpu_backend.h"

#include <cstring>
#include <vector>

#include "ovra/engine/cpu_backend.h"
#include "ovra/engine/graph.h"
#include "ovra/engine/partial_run.h"
#include "ovra/engine/registry.h"
#include "ovra/format/constant_layout.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/lists.h"
#include "ovra/format/net_header.h"
#include "ovra/format/tensor.h"
#include "ovra/opencl/backend_runtime.h"
#include "ovra/opencl/data.h"

namespace vorta::ovra {
namespace {

constexpr uint32_t kNoDevice = 9;
constexpr uint32_t kParamSlotBytes = 16;
constexpr uint32_t kVersion[4] = {1, 2, 0, 471};

DeviceCtx gOclContext = {reinterpret_cast<uint64_t>(&kOclDeviceOps),
                         static_cast<uint32_t>(BackendId::kOpenCl)};

DeviceCtx* contextOf(const Net* net) {
  return reinterpret_cast<DeviceCtx*>(static_cast<uintptr_t>(header(net)->deviceCtx));
}
bool isLive(const Net* net) { return net != nullptr && (header(net)->flags & kNetLive) != 0; }
bool dynamic(const Net* net) {
  return (header(net)->flags & kDynamicParams) != 0 && header(net)->dynLevel != 0;
}

uint8_t* workspaceOf(const Net* net) {
  const NetHeader* h = header(net);
  return h->workspaceBase == 0
             ? nullptr
             : reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(h->workspaceBase + kBaseBias));
}

// The device copy of the parameter blob lives in the workspace's first eight bytes.
ocl::OclData* paramBuffer(const Net* net) {
  const uint8_t* w = workspaceOf(net);
  if (w == nullptr || header(net)->workspaceSize < kParamSlotBytes) return nullptr;
  return reinterpret_cast<ocl::OclData*>(static_cast<uintptr_t>(load<uint64_t>(w, 0)));
}
void setParamBuffer(Net* net, ocl::OclData* d) {
  if (uint8_t* w = workspaceOf(net); w != nullptr && header(net)->workspaceSize >= kParamSlotBytes)
    store<uint64_t>(w, 0, reinterpret_cast<uint64_t>(d));
}

// The caller's dynamic block: its byte size, whether the engine keeps a device copy of it (flags bit
// 0), and where inside it the copy's handle lives.
constexpr uint32_t kBlockSizeAt = 40, kBlockFlagsAt = 52, kBlockHandleAt = 72;

uint8_t* dynamicBlockOf(const Net* net) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(header(net)->dynBlock));
}
bool keepsDeviceCopy(const uint8_t* block) { return (load<uint32_t>(block, kBlockFlagsAt) & 1u) != 0; }
ocl::OclData* blockCopy(const uint8_t* block) {
  return reinterpret_cast<ocl::OclData*>(
      static_cast<uintptr_t>(load<uint64_t>(block, load<uint32_t>(block, kBlockHandleAt))));
}
void setBlockCopy(uint8_t* block, ocl::OclData* d) {
  store<uint64_t>(block, load<uint32_t>(block, kBlockHandleAt), reinterpret_cast<uint64_t>(d));
}

// The device copy that the engine made goes with the net's bindings.
void releaseBlockCopy(Net* net) {
  uint8_t* block = dynamicBlockOf(net);
  if (!dynamic(net) || block == nullptr || !keepsDeviceCopy(block)) return;
  ocl::mf_ZelN_OclDestroyData(blockCopy(block));
  setBlockCopy(block, nullptr);
}

DeviceCtx* oclDeviceGet() { return &gOclContext; }
uint32_t oclDeviceInit(DeviceCtx*) { return ocl::mf_ZelN_OclStartup() == 0 ? kZelNOk : kNoDevice; }
void oclDeviceRelease(DeviceCtx*, Net* net) {
  if (net != nullptr) releaseBlockCopy(net);
  ocl::mf_ZelN_OclShutdown();
}

// Before a dynamic forward: a block that asks for a device copy gets one, made once.
uint32_t oclPreForward(DeviceCtx*, Net* net, uint64_t) {
  uint8_t* block = dynamicBlockOf(net);
  if (!dynamic(net) || block == nullptr) return kZelNUnsupported;
  if (!keepsDeviceCopy(block) || blockCopy(block) != nullptr) return kZelNOk;
  const uint32_t bytes = load<uint32_t>(block, kBlockSizeAt);
  ocl::OclData* d = ocl::mf_ZelN_OclCreateBuffer(0x51, bytes, 1, 1, 1, 1, 1);
  if (d == nullptr) return kZelNNoMemory;
  setBlockCopy(block, d);
  return kZelNOk;
}

// After it: the block's bytes as the caller left them go to its device copy.
uint32_t oclPostForward(DeviceCtx*, Net* net) {
  uint8_t* block = dynamicBlockOf(net);
  if (!dynamic(net) || block == nullptr) return kZelNUnsupported;
  ocl::OclData* d = keepsDeviceCopy(block) ? blockCopy(block) : nullptr;
  if (d == nullptr) return kZelNOk;
  const uint32_t bytes = load<uint32_t>(block, kBlockSizeAt);
  if (!d->upload(block, {bytes, 1, 1, bytes, bytes})) return kZelNNoMemory;
  return kZelNOk;
}

// The net's shared device object for its constants, made by the first binding: in buffer storage a
// copy of the parameter blob past its head; in image storage with dynamic parameters an empty buffer
// of the dynamic parameter size. None without the workspace slot, and none in image storage otherwise.
uint32_t sharedConstants(Net* net, ocl::OclData** out) {
  NetHeader* h = header(net);
  *out = paramBuffer(net);
  if (*out != nullptr || h->workspaceSize < kParamSlotBytes) return kZelNOk;
  ocl::OclData* d = nullptr;
  if (!ocl::imageMode()) {
    if (h->paramSize <= kOclConstantStart) return kZelNBadArgument;
    const uint32_t bytes = h->paramSize - kOclConstantStart;
    d = ocl::mf_ZelN_OclCreateBuffer(0x51, bytes, 1, 1, 1, 1, 1);
    const auto* blob = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(h->paramBase + kBaseBias));
    if (d == nullptr || !d->upload(blob + kOclConstantStart, {bytes, 1, 1, bytes, bytes})) {
      ocl::mf_ZelN_OclDestroyData(d);
      return kZelNNoMemory;
    }
  } else if (dynamic(net) && h->dynParamSize != 0) {
    d = ocl::mf_ZelN_OclCreateBuffer(0x51, h->dynParamSize, 1, 1, 1, 1, 1);
    if (d == nullptr) return kZelNNoMemory;
  }
  setParamBuffer(net, d);
  *out = d;
  return kZelNOk;
}

// Uploads a constant's values into its flat device object, packed; one that the blob pads is packed on
// the host first.
bool uploadConstant(const ConstantLayout& g, const uint8_t* src, ocl::OclData* d) {
  const auto size = static_cast<uint32_t>(g.values() * g.elementSize);
  std::vector<uint8_t> packed;
  if (!g.packed()) {
    packed.resize(size);
    packConstant(g, src, packed.data());
    src = packed.data();
  }
  return d->upload(src, {size, 1, 1, size, size});
}

// A constant's device object holds its values packed, as the kernels read them. In buffer storage a
// constant that the parameter blob holds packed is a view of the shared copy, where its bytes already
// are; otherwise it is a view of the dynamic parameter buffer at the tensor's offset there, or an
// object of its own, and its rows are uploaded from the blob at the blob's pitches.
uint32_t oclBindConstant(DeviceCtx*, Net* net, uint32_t offset) {
  NetHeader* h = header(net);
  Tensor& t = *at<Tensor>(net, offset);
  if (h->memPlan == 0 || t.dataRef == 0) return kZelNOk;
  ocl::OclData* shared = nullptr;
  RETURN_OVRA(sharedConstants(net, &shared));
  ConstantLayout g;
  const uint32_t start = t.dataRef - kBaseBias;
  if (!constantLayout(t, &g) || g.values() == 0 || start < kOclConstantStart ||
      uint64_t{start} + g.spanBytes() > h->paramSize)
    return kZelNBadArgument;
  const auto size = static_cast<uint32_t>(g.values() * g.elementSize);
  ocl::OclData* d = nullptr;
  if (shared != nullptr && !ocl::imageMode() && g.packed()) {
    d = ocl::OclData::createOver(shared, start - kOclConstantStart, size, true);
  } else {
    d = shared != nullptr && ocl::imageMode() ? ocl::OclData::createOver(shared, t.dynOffset, size, true)
                                              : ocl::mf_ZelN_OclCreateBuffer(0x51, size, 1, 1, 1, 1, 1);
    if (d != nullptr && !uploadConstant(g, constantSource(net, t), d)) {
      ocl::mf_ZelN_OclDestroyData(d);
      d = nullptr;
    }
  }
  if (d == nullptr) return kZelNNoMemory;
  t.data = reinterpret_cast<uint64_t>(d);
  return kZelNOk;
}

void oclUnbindConstant(DeviceCtx*, Net* net, uint32_t offset) {
  Tensor& t = *at<Tensor>(net, offset);
  ocl::mf_ZelN_OclDestroyData(reinterpret_cast<ocl::OclData*>(static_cast<uintptr_t>(t.data)));
  t.data = 0;
  releaseBlockCopy(net);
  // The shared copy goes with the first unbinding; its sub-buffers keep it alive until they end.
  ocl::mf_ZelN_OclDestroyData(paramBuffer(net));
  setParamBuffer(net, nullptr);
}

// Undoes a create that failed part-way, so that nothing stays taken and a later destroy is harmless.
void unwind(Net* net) {
  mf_ZelN_DestroyOpEnvs(net);
  mf_ZelN_UnbindTensors(net);
  mf_ZelN_ClearIoPointers(net);
  if (contextOf(net) != nullptr) mf_ZelN_ReleaseDeviceContext(contextOf(net), net);
  header(net)->deviceCtx = 0;
  releaseOwnWorkspace(net);
  header(net)->flags &= ~kNetLive;
}

uint32_t createCommon(Net* net) {
  NetHeader* h = header(net);
  h->netOps = reinterpret_cast<uint64_t>(&kGpuNetOps);
  if (h->memPlan == 0) return kZelNBadArgument;
  // The OpenCL parameter slot is read as a handle: whatever the caller left there is not one.
  if (uint8_t* w = workspaceOf(net); h->backendId == static_cast<uint32_t>(BackendId::kOpenCl) &&
                                     w != nullptr && h->workspaceSize >= kParamSlotBytes)
    std::memset(w, 0, kParamSlotBytes);
  uint32_t r = mf_ZelN_CreateDeviceContext(&h->deviceCtx, h->backendId);
  if (r == kZelNOk) r = mf_ZelN_BindTensors(net);
  if (r == kZelNOk) r = mf_ZelN_CreateOpEnvs(net);
  if (r != kZelNOk) {
    unwind(net);
    return r;
  }
  header(net)->flags |= kNetLive | kReshapeNeeded;
  return kZelNOk;
}

uint32_t gpuCreate(Net** out, Net* net, uint32_t, const void*, uint32_t, void* workspace, uint32_t,
                   uint64_t option) {
  NetHeader* h = header(net);
  h->flags &= ~(kOwnWorkspace | kNetLive);
  if (workspace == nullptr && h->workspaceSize != 0) {
    *out = nullptr;
    return kZelNBadArgument;
  }
  if ((h->flags & kDynamicParams) != 0) {
    h->dynWord = option;
  } else if (option != 0) {
    return kZelNUnsupported;
  }
  return createCommon(net);
}

uint32_t gpuCreateOwnWorkspace(Net**, Net* net, uint32_t, const void*, uint32_t, uint64_t) {
  header(net)->flags &= ~kNetLive;
  if (!takeOwnWorkspace(net)) return kZelNNoMemory;
  return createCommon(net);
}

uint32_t gpuForward(Net* net, uint64_t runOptions) {
  if (net == nullptr || !isLive(net)) return kZelNNotLoaded;
  if (runOptions != 0 &&
      load<uint32_t>(reinterpret_cast<const void*>(static_cast<uintptr_t>(runOptions)), 24) != 0)
    return kZelNUnsupported;
  return mf_ZelN_ForwardPass(net, runOptions);
}

uint32_t gpuDestroy(Net* net) {
  if (!isLive(net)) return kZelNOk;
  const uint32_t a = mf_ZelN_DestroyOpEnvs(net);
  const uint32_t b = mf_ZelN_UnbindTensors(net);
  const uint32_t c = mf_ZelN_ClearIoPointers(net);
  mf_ZelN_ReleaseDeviceContext(contextOf(net), net);
  header(net)->deviceCtx = 0;
  releaseOwnWorkspace(net);
  header(net)->flags = (header(net)->flags & ~kNetLive) | kReshapeNeeded;
  return a != kZelNOk ? a : b != kZelNOk ? b : c;
}

void getInputTensor(Net* net, uint32_t i, uint64_t* out) {
  const uint32_t layer = mf_ZelN_InputAt(net, i);
  if (layer == 0 || out == nullptr) return;
  const LayerHead* l = at<LayerHead>(net, layer);
  if (l->outputs.count != 0) *out = reinterpret_cast<uint64_t>(net + listAt(net, l->outputs, 0));
}
void getOutputTensor(Net* net, uint32_t i, uint64_t* out) {
  const uint32_t layer = mf_ZelN_OutputAt(net, i);
  if (layer == 0 || out == nullptr) return;
  const LayerHead* l = at<LayerHead>(net, layer);
  if (l->inputs.count != 0) *out = reinterpret_cast<uint64_t>(net + listAt(net, l->inputs, 0));
}

// The dynamic-parameter entries; the hooks they reach are the device record's.
uint32_t attachDynamicBlock(Net* net, void* block, uint64_t argument) {
  if (!dynamic(net)) return kZelNUnsupported;
  header(net)->dynBlock = reinterpret_cast<uint64_t>(block);
  return mf_ZelN_PreForward(net, argument);
}
uint32_t dynamicExchange(Net*, void*) { return kZelNUnsupported; }
uint32_t endDynamicForward(Net* net) { return dynamic(net) ? mf_ZelN_PostForward(net) : kZelNUnsupported; }
uint32_t setDynamicValue(Net* net, uint32_t value) {
  return dynamic(net) ? mf_ZelN_SetDynamicBlockFlag(net, value) : kZelNUnsupported;
}

uint32_t gpuVersion(uint8_t out[16]) {
  std::memcpy(out, kVersion, sizeof(kVersion));
  return kZelNOk;
}

// The CPU record's slot would run the CPU plan's check; a GPU plan's blocks are sized by its own
// reshape, as in the forward pass.
uint32_t getOutputDims(Net* net, uint32_t i, uint32_t* out, uint32_t capacity) {
  const uint32_t layer = mf_ZelN_OutputAt(net, i);
  return layer == 0 ? 0 : mf_ZelN_Net_GetOutputDims(net, layer, out, capacity);
}

NetOps makeGpuOps() {
  NetOps ops = kCpuNetOps;  // the accessors by index are the CPU record's
  ops.create = gpuCreate;
  ops.forward = gpuForward;
  ops.destroy = gpuDestroy;
  ops.getInputTensor = getInputTensor;
  ops.getOutputTensor = getOutputTensor;
  ops.getOutputDims = getOutputDims;
  ops.createOwnWorkspace = gpuCreateOwnWorkspace;
  ops.attachDynamicBlock = attachDynamicBlock;
  ops.dynamicExchange = dynamicExchange;
  ops.endDynamicForward = endDynamicForward;
  ops.setDynamicValue = setDynamicValue;
  ops.partialRun = mf_ZelN_EnablePartialRun;
  ops.version = gpuVersion;
  return ops;
}

}  // namespace

const NetOps kGpuNetOps = makeGpuOps();

const DeviceOps kOclDeviceOps = {
    .getContext = oclDeviceGet,
    .init = oclDeviceInit,
    .release = oclDeviceRelease,
    .bindTensor = oclBindConstant,
    .unbindTensor = oclUnbindConstant,
    .beforeForward = oclPreForward,
    .afterForward = oclPostForward,
};

}  // namespace vorta::ovra
