/*
 * Lets activation tensors take turns on the same device objects, in two phases. While planning,
 * Assign reserves a block and enlarges its recorded shape to cover the tensor, and Release opens
 * it to later tensors; no device memory is touched. Alloc then makes an object for each block from
 * the recorded shapes, and Bind copies its handle into a tensor, so Bind has to follow Alloc. Free
 * drops the objects but keeps the shapes, while Clear also returns the entries and their list to
 * the pool.
 */
#include "ovra/vulkan/memory_plan.h"

#include <algorithm>
#include <cstdio>

#include "ovra/format/arrays.h"
#include "ovra/format/codes.h"
#include "ovra/format/pool.h"
#include "ovra/format/tensor.h"
#include "ovra/vulkan/runtime.h"

namespace vorta::ovra {
namespace {

constexpr uint32_t kInitialBlocks = 2;
constexpr uint32_t kTensorKind = 3;

VkPlan* planAt(Net* net, uint32_t plan) { return at<VkPlan>(net, plan); }

vk::Data* dataOfBlock(const VkPlanBlock& b) {
  return reinterpret_cast<vk::Data*>(static_cast<uintptr_t>(b.data));
}

// Zeroing the handle makes a second call do nothing, as when Clear follows Free.
void destroyBlockData(VkPlanBlock& b) {
  if (b.data != 0) vk::destroyData(dataOfBlock(b));
  b.data = 0;
}

// Elements of w x h x c x d, wrapping as the stored nets' converter computed them.
uint32_t volume(uint32_t w, uint32_t h, uint32_t c, uint32_t d) { return w * h * c * d; }

}  // namespace

const MemPlanDef kVkPlanDef = {
    .head = {sizeof(VkPlan), mf_ZelN_VkMemPlanInit, mf_ZelN_VkMemPlanClear},
    .finalize = mf_ZelN_VkMemPlanFinalize,
    .allocate = mf_ZelN_VkMemPlanAlloc,
    .bindTensor = mf_ZelN_VkMemPlanBind,
    .unbindTensor = mf_ZelN_VkMemPlanUnbind,
    .deallocate = mf_ZelN_VkMemPlanFree,
};

// Null covers both an index past the list and an entry of 0.
VkPlanBlock* vkPlanBlock(Net* net, uint32_t plan, uint32_t index) {
  const U32Array& blocks = planAt(net, plan)->blocks;
  if (index >= blocks.count) return nullptr;
  const uint32_t entry = arrayData(net, blocks)[index];
  return entry == 0 ? nullptr : at<VkPlanBlock>(net, entry);
}

void mf_ZelN_VkMemPlanInit(Net* net, void* object) {
  auto* plan = static_cast<VkPlan*>(object);
  plan->blocks = {0, 0, 0};
  const uint32_t offset = static_cast<uint32_t>(static_cast<uint8_t*>(object) - net);
  mf_ZelN_U32ArrayInit(net, &at<VkPlan>(net, offset)->blocks, kInitialBlocks);
  at<VkPlan>(net, offset)->typeWord = tagOf(kVulkanPlanClass);
}

void mf_ZelN_VkMemPlanClear(Net* net, void* object) {
  const uint32_t offset = static_cast<uint32_t>(static_cast<uint8_t*>(object) - net);
  VkPlan* plan = planAt(net, offset);
  for (uint32_t i = 0; i < plan->blocks.count; ++i) {
    const uint32_t entry = arrayData(net, plan->blocks)[i];
    if (entry == 0) continue;
    destroyBlockData(*at<VkPlanBlock>(net, entry));
    *at<VkPlanBlock>(net, entry) = {};
    mf_ZelN_PoolFree(net, entry, kVkPlanBlockSize);
  }
  mf_ZelN_U32ArrayFree(net, &planAt(net, offset)->blocks);
}

void mf_ZelN_VkMemPlanFinalize(Net* net, uint32_t plan) {
  mf_ZelN_U32ArrayShrink(net, &planAt(net, plan)->blocks);
}

// On a repeated call each block's old object goes before its new one is made, so tensors bound
// earlier need Bind again. After a failure the blocks already made keep their objects until Free
// or Clear.
uint32_t mf_ZelN_VkMemPlanAlloc(Net* net, uint32_t plan) {
  RETURN_OVRA(vk::acquire(net, vk::kAnyDeviceType));
  for (uint32_t i = 0; i < planAt(net, plan)->blocks.count; ++i) {
    VkPlanBlock& b = *vkPlanBlock(net, plan, i);
    destroyBlockData(b);
    // A block holds n batches of whole slices; a 5-D tensor keeps its depth slices per channel slice.
    const uint32_t channels = b.n * vk::align4(b.c) * std::max(b.d, 1u);
    // With n = 2, c = 6 and d = 3 this asks for 2 x 8 x 3 = 48 channels.
    vk::Data* data = vk::createData(kTensorKind, b.w, b.h, channels, b.dataType);
    if (data == nullptr) {
      std::printf("Vulkan block %u of %ux%ux%u could not be made.\n", i + 1, b.w, b.h, channels);
      return kZelNNoMemory;
    }
    b.data = reinterpret_cast<uint64_t>(data);
  }
  return kZelNOk;
}

// Block number 0 leaves the tensor untouched, while a number outside the list sets its handle to
// 0.
void mf_ZelN_VkMemPlanBind(Net* net, uint32_t plan, uint32_t tensor) {
  Tensor& t = *at<Tensor>(net, tensor);
  if (t.dataRef == 0) return;
  const VkPlanBlock* b = vkPlanBlock(net, plan, t.dataRef - 1);
  t.data = b == nullptr ? 0 : b->data;
}

void mf_ZelN_VkMemPlanUnbind(Net* net, uint32_t, uint32_t tensor) { at<Tensor>(net, tensor)->data = 0; }

void mf_ZelN_VkMemPlanFree(Net* net, uint32_t plan) {
  for (uint32_t i = 0; i < planAt(net, plan)->blocks.count; ++i) {
    if (VkPlanBlock* b = vkPlanBlock(net, plan, i)) destroyBlockData(*b);
  }
}

uint32_t mf_ZelN_VkMemPlanAssign(Net* net, uint32_t plan, uint32_t tensor) {
  const Tensor t = *at<Tensor>(net, tensor);
  const uint32_t d = std::max(t.d, 1u);
  const uint32_t own = volume(t.w, t.h, t.c, d);
  int32_t chosen = -1;
  uint32_t w = 0, h = 0, c = 0, dd = 0;
  const uint32_t count = planAt(net, plan)->blocks.count;
  for (uint32_t i = 0; i < count; ++i) {
    const VkPlanBlock& b = *vkPlanBlock(net, plan, i);
    if (b.inUse != 0) continue;
    const uint32_t mw = std::max(b.w, t.w), mh = std::max(b.h, t.h), mc = std::max(b.c, t.c);
    const uint32_t md = std::max(std::max(b.d, 1u), d);
    // Growth leaves out the batch. For an 8x8x4 tensor (256 elements), a free 8x6x4 block grows
    // from 192 to 256, by 64, and qualifies; a free 8x4x8 block would grow from 256 to 512, by
    // 256, and is passed over.
    const uint32_t growth = volume(mw, mh, mc, md) - volume(b.w, b.h, b.c, std::max(b.d, 1u));
    if (growth == 0xFFFFFFFFu || growth >= own) continue;
    // The search goes on, so the last block that qualifies wins, even if an earlier one would grow
    // less.
    chosen = static_cast<int32_t>(i);
    w = mw, h = mh, c = mc, dd = md;
  }
  if (chosen >= 0) {
    VkPlanBlock& b = *vkPlanBlock(net, plan, static_cast<uint32_t>(chosen));
    b.w = w, b.h = h, b.c = c, b.d = dd;
    // The block keeps the largest batch any of its tensors has, so that none outgrows it.
    b.n = std::max(b.n, t.n);
    b.dataType = t.dataType;
    b.inUse = 1;
    at<Tensor>(net, tensor)->dataRef = static_cast<uint32_t>(chosen) + 1;
    return kZelNOk;
  }
  const uint32_t entry = mf_ZelN_PoolAlloc(net, kVkPlanBlockSize);
  if (entry == 0) return kZelNNoMemory;
  *at<VkPlanBlock>(net, entry) = {0, t.w, t.h, t.c, t.n, 1, d, t.dataType};
  U32Array* blocks = &planAt(net, plan)->blocks;
  // Inserting at the old count appends, so numbers already given stay valid. Success is read from
  // the new count; otherwise the entry goes back to the pool.
  mf_ZelN_U32ArrayInsert(net, blocks, count, entry);
  if (planAt(net, plan)->blocks.count != count + 1) {
    mf_ZelN_PoolFree(net, entry, kVkPlanBlockSize);
    return kZelNNoMemory;
  }
  at<Tensor>(net, tensor)->dataRef = count + 1;
  return kZelNOk;
}

// The index is one less than the number in dataRef. The tensor keeps that number, and the block
// its shape.
void mf_ZelN_VkMemPlanRelease(Net* net, uint32_t plan, uint32_t index) {
  if (VkPlanBlock* b = vkPlanBlock(net, plan, index)) b->inUse = 0;
}

}  // namespace vorta::ovra
