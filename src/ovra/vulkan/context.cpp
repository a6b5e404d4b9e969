/*
 * Creates and tears down a net's Vulkan command objects and wraps the small steps of recording,
 * submitting and timing work. A caller records between beginCommandBuffer and endCommandBuffer,
 * placing barriers and timestamps in between, then hands the buffer to submitWait, which blocks on
 * the fence. Null handles in the context carry meaning: no transferPool means both buffers share
 * one pool, and no query pool turns the timestamp helpers into no-ops. Failures come back as the
 * raw VkResult, with no clean-up done here.
 */
#include "ovra/vulkan/context.h"

#include "ovra/vulkan/queue_lock.h"

namespace vorta::ovra::vk {
namespace {

// The reset flag lets a buffer of this pool be reset on its own, which resetCompute relies on;
// without it only the whole pool could be reset.
VkResult makePool(VkDevice device, uint32_t family, VkCommandPool* pool) {
  VkCommandPoolCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  info.queueFamilyIndex = family;
  return vk().vkCreateCommandPool(device, &info, nullptr, pool);
}

VkResult makeBuffer(VkDevice device, VkCommandPool pool, VkCommandBuffer* cmd) {
  VkCommandBufferAllocateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  info.commandPool = pool;
  info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  info.commandBufferCount = 1;
  return vk().vkAllocateCommandBuffers(device, &info, cmd);
}

}  // namespace

VkResult createCommandContext(const DeviceInfo& device, Context* context) {
  const VkDevice d = device.device;
  context->queryCount = kTimestampQueries;
  VkResult r = makePool(d, device.computeFamily, &context->pool);
  if (r != VK_SUCCESS) return r;
  // A command buffer is submitted to queues of its pool's family: the transfer buffer gets a pool
  // of its own when the transfer queue comes from another family.
  VkCommandPool transferPool = context->pool;
  if (device.transferFamily != device.computeFamily) {
    r = makePool(d, device.transferFamily, &context->transferPool);
    if (r != VK_SUCCESS) return r;
    transferPool = context->transferPool;
  }
  r = makeBuffer(d, context->pool, &context->compute);
  if (r != VK_SUCCESS) return r;
  r = makeBuffer(d, transferPool, &context->transfer);
  if (r != VK_SUCCESS) return r;
  r = createFence(d, &context->fence);
  if (r != VK_SUCCESS) return r;
  VkQueryPoolCreateInfo queries{};
  queries.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
  queries.queryType = VK_QUERY_TYPE_TIMESTAMP;
  queries.queryCount = kTimestampQueries;
  return vk().vkCreateQueryPool(d, &queries, nullptr, &context->queries);
}

// Every handle is tested, so a context left half built by a failed creation can be passed in. The
// device must have finished with both command buffers first.
void destroyCommandContext(VkDevice device, Context* context) {
  if (context->queries) vk().vkDestroyQueryPool(device, context->queries, nullptr);
  if (context->fence) vk().vkDestroyFence(device, context->fence, nullptr);
  if (context->compute) vk().vkFreeCommandBuffers(device, context->pool, 1, &context->compute);
  if (context->transfer) {
    // A buffer must go back to the pool it was allocated from, so this repeats the choice made at
    // creation.
    vk().vkFreeCommandBuffers(device, context->transferPool ? context->transferPool : context->pool, 1,
                              &context->transfer);
  }
  if (context->transferPool) vk().vkDestroyCommandPool(device, context->transferPool, nullptr);
  if (context->pool) vk().vkDestroyCommandPool(device, context->pool, nullptr);
  *context = Context{};
}

VkResult createFence(VkDevice device, VkFence* fence) {
  VkFenceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  return vk().vkCreateFence(device, &info, nullptr, fence);
}

VkResult resetFence(VkDevice device, VkFence fence) { return vk().vkResetFences(device, 1, &fence); }

// The buffer is reset before the query pool goes, since its recorded commands may refer to that
// pool. The pool is destroyed even when the reset fails, and only the reset's result is returned.
VkResult resetCompute(VkDevice device, Context* context) {
  const VkResult r = vk().vkResetCommandBuffer(context->compute, 0);
  if (context->queries) vk().vkDestroyQueryPool(device, context->queries, nullptr);
  // Clearing the handle prevents a second destroy later and silences the timestamp helpers;
  // queryCount keeps its old value, so test the handle instead.
  context->queries = VK_NULL_HANDLE;
  return r;
}

// No usage flags are set, so a recorded buffer may be submitted again once its earlier run has
// completed.
VkResult beginCommandBuffer(VkCommandBuffer cmd) {
  VkCommandBufferBeginInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  return vk().vkBeginCommandBuffer(cmd, &info);
}

VkResult endCommandBuffer(VkCommandBuffer cmd) { return vk().vkEndCommandBuffer(cmd); }

VkResult submitWait(VkDevice device, VkQueue queue, VkCommandBuffer cmd, VkFence fence) {
  // A fence must be unsignalled when submitted, and the previous call leaves it signalled.
  VkResult r = resetFence(device, fence);
  if (r != VK_SUCCESS) return r;
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  {
    // Vulkan requires access to a queue to be serialised; the scope ends before the wait so other
    // threads can submit meanwhile.
    const std::lock_guard lock(queueLock());
    r = vk().vkQueueSubmit(queue, 1, &submit, fence);
  }
  // After a failed submission nothing would signal the fence, and the unlimited wait would hang.
  if (r != VK_SUCCESS) return r;
  return vk().vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
}

void bufferBarrier(VkCommandBuffer cmd, VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size, Scope before,
                   Scope after) {
  VkBufferMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  b.srcAccessMask = before.access;
  b.dstAccessMask = after.access;
  // Ignored families mean that no queue ownership is transferred.
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.buffer = buffer;
  b.offset = offset;
  b.size = size;
  vk().vkCmdPipelineBarrier(cmd, before.stages, after.stages, 0, 0, nullptr, 1, &b, 0, nullptr);
}

void imageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout oldLayout, VkImageLayout newLayout) {
  constexpr VkPipelineStageFlags kStages =
      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                    VK_ACCESS_TRANSFER_WRITE_BIT;
  b.oldLayout = oldLayout;
  b.newLayout = newLayout;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  // Covers one mip level and one array layer, both starting at 0.
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vk().vkCmdPipelineBarrier(cmd, kStages, kStages, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// Queries must be reset before they are written again.
void resetTimestamps(VkCommandBuffer cmd, VkQueryPool pool, uint32_t first, uint32_t count) {
  if (pool) vk().vkCmdResetQueryPool(cmd, pool, first, count);
}

void writeTimestamp(VkCommandBuffer cmd, VkQueryPool pool, uint32_t query) {
  if (pool) vk().vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, pool, query);
}

void readTimestamps(VkDevice device, VkQueryPool pool, uint32_t first, uint64_t* out) {
  // Zeroed first because the read does not wait: a query without a result yet leaves its zero.
  // With first = 4, queries 4 and 5 land in out[0] and out[1], as raw device ticks.
  out[0] = out[1] = 0;
  if (pool)
    vk().vkGetQueryPoolResults(device, pool, first, 2, 2 * sizeof(uint64_t), out, sizeof(uint64_t),
                               VK_QUERY_RESULT_64_BIT);
}

}  // namespace vorta::ovra::vk
