#pragma once

#include <cstddef>
#include <cstdint>

#include "ovra/core/object_model.h"
#include "ovra/format/lists.h"

// The Vulkan memory plan (class 597) keeps one device object per block; activation tensors name their
// block by its 1-based number and share it with every tensor of that number. The stored net carries
// the block list; the planning calls (assign, release, finalize) serve the net's converter.

namespace vorta::ovra {

struct VkPlan {
  uint32_t typeWord;
  U32Array blocks;  ///< offsets of the block entries, in block-number order
};
static_assert(sizeof(VkPlan) == 16);

/// One block: its device object and the largest shape it holds.
struct VkPlanBlock {
  uint64_t data;
  uint32_t w, h, c, n;
  uint32_t inUse;
  uint32_t d;
  uint32_t dataType;
};
static_assert(offsetof(VkPlanBlock, w) == 8);
static_assert(offsetof(VkPlanBlock, inUse) == 24);
static_assert(offsetof(VkPlanBlock, dataType) == 32);
inline constexpr uint32_t kVkPlanBlockSize = 36;

extern const MemPlanDef kVkPlanDef;

void mf_ZelN_VkMemPlanInit(Net* net, void* plan);
void mf_ZelN_VkMemPlanClear(Net* net, void* plan);
void mf_ZelN_VkMemPlanFinalize(Net* net, uint32_t plan);
uint32_t mf_ZelN_VkMemPlanAlloc(Net* net, uint32_t plan);
void mf_ZelN_VkMemPlanBind(Net* net, uint32_t plan, uint32_t tensor);
void mf_ZelN_VkMemPlanUnbind(Net* net, uint32_t plan, uint32_t tensor);
void mf_ZelN_VkMemPlanFree(Net* net, uint32_t plan);

/// Planning: gives `tensor` a block (a free one it fits with little growth, or a new one) and writes
/// its number into the tensor. 0, or 1 when the pool is full.
uint32_t mf_ZelN_VkMemPlanAssign(Net* net, uint32_t plan, uint32_t tensor);
/// Planning: block `index` (0-based) is free for later tensors.
void mf_ZelN_VkMemPlanRelease(Net* net, uint32_t plan, uint32_t index);

/// The block entry of a 0-based index, or null.
VkPlanBlock* vkPlanBlock(Net* net, uint32_t plan, uint32_t index);

}  // namespace vorta::ovra
