#include "ovra/engine/registry.h"

#include "ovra/core/class_ids.h"
#include "ovra/engine/cpu_backend.h"
#include "ovra/engine/gpu_backend.h"
#include "ovra/engine/vpu_backend.h"
#include "ovra/engine/vulkan_device.h"
#include "ovra/format/codes.h"
#include "ovra/offload/rpc_backend.h"

namespace vorta::ovra {
namespace {

// Device and backend ids with their records. The two GPU backends share one net-operations record
// and differ in their device records. The DSP and VPU backends carry CPU operators and have no device
// record.
constexpr uint32_t kDeviceIds[] = {0, 2, 3, 13};
constexpr const DeviceOps* kDevices[] = {nullptr, &kCpuDeviceOps, &kOclDeviceOps, &kVkDeviceOps};
constexpr uint32_t kBackendIds[] = {0, 2, 3, 4, 6, 13};
constexpr const NetOps* kBackends[] = {nullptr,     &kCpuNetOps, &kGpuNetOps,
                                       &kRpcNetOps, &kVpuNetOps, &kGpuNetOps};

template <class Record, size_t N>
const Record* lookup(const uint32_t (&ids)[N], const Record* const (&records)[N], uint32_t id) {
  const uint32_t i = mf_ZelN_FindSorted(ids, static_cast<int32_t>(N), id);
  return i == 0xFFFFFFFFu ? nullptr : records[i];
}

}  // namespace

const DeviceOps* mf_ZelN_GetDeviceOps(uint32_t deviceId) { return lookup(kDeviceIds, kDevices, deviceId); }
const NetOps* mf_ZelN_GetNetOps(uint32_t backendId) { return lookup(kBackendIds, kBackends, backendId); }

uint32_t mf_ZelN_CreateDeviceContext(uint64_t* ctxField, uint32_t backendId) {
  if (ctxField == nullptr) return kZelNBadArgument;
  const DeviceOps* device = mf_ZelN_GetDeviceOps(backendId);
  DeviceCtx* ctx = device == nullptr || device->getContext == nullptr ? nullptr : device->getContext();
  if (ctx == nullptr) return kZelNNoMemory;
  *ctxField = reinterpret_cast<uint64_t>(ctx);
  // Contexts are shared by every net of a backend and normally hold these values already; writing only
  // a change keeps nets on other threads from racing on them.
  if (ctx->record != reinterpret_cast<uint64_t>(device)) ctx->record = reinterpret_cast<uint64_t>(device);
  if (ctx->backendId != backendId) ctx->backendId = backendId;
  return device->init == nullptr ? kZelNOk : device->init(ctx);
}

uint32_t mf_ZelN_ReleaseDeviceContext(DeviceCtx* ctx, Net* net) {
  if (ctx == nullptr) return kZelNOk;
  const auto* device = reinterpret_cast<const DeviceOps*>(static_cast<uintptr_t>(ctx->record));
  if (device != nullptr && device->release != nullptr) device->release(ctx, net);
  return kZelNOk;
}

}  // namespace vorta::ovra
