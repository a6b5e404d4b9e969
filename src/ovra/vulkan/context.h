#pragma once

// A net's command context and the small recording and submission steps that the runtime and the
// operators compose. A context belongs to one net and is used from the thread that runs it.

#include <cstdint>

#include "ovra/vulkan/device.h"

namespace vorta::ovra::vk {

inline constexpr uint32_t kTimestampQueries = 2000;

struct Context {
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer compute = VK_NULL_HANDLE;   ///< a net's dispatches, on the compute queue
  VkCommandBuffer transfer = VK_NULL_HANDLE;  ///< one-off uploads and copies, on the transfer queue
  VkFence fence = VK_NULL_HANDLE;             ///< created unsignalled
  uint32_t queryCount = 0;
  VkQueryPool queries = VK_NULL_HANDLE;
  VkCommandPool transferPool = VK_NULL_HANDLE;  ///< only when the transfer family differs
};

/// Creates the pool(s), both command buffers, the fence and the timestamp pool; the first failing
/// result is returned and what was made stays for destroyCommandContext.
VkResult createCommandContext(const DeviceInfo& device, Context* context);
void destroyCommandContext(VkDevice device, Context* context);

/// An unsignalled fence.
VkResult createFence(VkDevice device, VkFence* fence);
VkResult resetFence(VkDevice device, VkFence fence);
/// Resets the context's compute buffer and destroys its timestamp pool, when it has one (timestamps
/// are then no longer written for that context).
VkResult resetCompute(VkDevice device, Context* context);

VkResult beginCommandBuffer(VkCommandBuffer cmd);
VkResult endCommandBuffer(VkCommandBuffer cmd);
/// Resets the fence, submits `cmd` alone under the runtime's queue lock and waits without time-out
/// after unlocking. Returns the first failing result.
VkResult submitWait(VkDevice device, VkQueue queue, VkCommandBuffer cmd, VkFence fence);

/// Access scopes of a barrier: what came before, what comes after.
struct Scope {
  VkPipelineStageFlags stages;
  VkAccessFlags access;
};
inline constexpr Scope kShaderWrite{VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT};
inline constexpr Scope kShaderRead{VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT};
inline constexpr Scope kShaderAny{VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                  VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT};
inline constexpr Scope kTransferWrite{VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
inline constexpr Scope kTransferRead{VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT};
inline constexpr Scope kHostRead{VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT};
inline constexpr Scope kHostWrite{VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_WRITE_BIT};

/// A barrier over a buffer range: shader writes before, shader reads after unless told otherwise.
void bufferBarrier(VkCommandBuffer cmd, VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
                   Scope before = kShaderWrite, Scope after = kShaderRead);
/// A layout transition of a whole colour image, with compute and transfer work on both sides.
void imageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout oldLayout, VkImageLayout newLayout);

void resetTimestamps(VkCommandBuffer cmd, VkQueryPool pool, uint32_t first, uint32_t count);
void writeTimestamp(VkCommandBuffer cmd, VkQueryPool pool, uint32_t query);
/// Queries `first` and `first + 1` as two 64-bit values; zeros without a pool.
void readTimestamps(VkDevice device, VkQueryPool pool, uint32_t first, uint64_t* out);

}  // namespace vorta::ovra::vk
