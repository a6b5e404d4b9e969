#pragma once

#include <cstddef>
#include <cstdint>

#include "ovra/core/object_model.h"
#include "ovra/format/lists.h"

// The CPU memory plan (class 106) places every activation tensor of a CPU net inside the caller's
// workspace. A stored plan is final: a list of block starts, one per block number; tensors name their
// block by number and may share one. The engine applies the plan and computes no lifetimes.

namespace vorta::ovra {

struct CpuPlan {
  uint32_t typeWord;
  uint32_t total;     ///< bytes of the region: the highest end of any planned block
  uint32_t base;      ///< where the region starts, added to the workspace base (set by allocate)
  uint32_t planHeap;  ///< planning only: offset of a ParamHeap
  uint32_t requests;  ///< planning only: offset of a U32Array of request records
  IndexList blocks;   ///< start of every block, in block-number order
  /// Bytes of every block, same order, so that a reshape can refuse shapes that outgrow the plan;
  /// empty in plans that only bound the region.
  IndexList sizes;
  uint32_t reserved36;
};
static_assert(offsetof(CpuPlan, total) == 4);
static_assert(offsetof(CpuPlan, base) == 8);
static_assert(offsetof(CpuPlan, blocks) == 20);
static_assert(offsetof(CpuPlan, sizes) == 28);
static_assert(sizeof(CpuPlan) == 40);

/// Bytes that block number `block` (1-based) may hold: its stored size, or up to the region's end.
uint32_t cpuPlanBlockCapacity(const Net* net, uint32_t plan, uint32_t block);

/// Nets written by this revision or later place the region's first block at the workspace's first byte.
inline constexpr uint32_t kPlanBaseRevision = 37;

/// The base that allocate gives a plan whose region is the first block of the net's workspace heap,
/// as it is for every net the builder writes: offsets that no create rebases are written with it.
uint32_t cpuPlanFirstBase(const Net* net);

extern const MemPlanDef kCpuPlanDef;

/// Planning: a block of size bytes (rounded up to 16); returns its start.
uint32_t mf_ZelN_CpuPlanRequest(Net* net, uint32_t plan, uint32_t size);
void mf_ZelN_CpuPlanGiveBack(Net* net, uint32_t plan, uint32_t start, uint32_t size);

void mf_ZelN_CpuPlanInit(Net* net, void* plan);
void mf_ZelN_CpuPlanRelease(Net* net, void* plan);
void mf_ZelN_CpuPlanFinalize(Net* net, uint32_t plan);
uint32_t mf_ZelN_CpuPlanAllocate(Net* net, uint32_t plan);
void mf_ZelN_CpuPlanBindTensor(Net* net, uint32_t plan, uint32_t tensor);
void mf_ZelN_CpuPlanUnbindTensor(Net* net, uint32_t plan, uint32_t tensor);
void mf_ZelN_CpuPlanDeallocate(Net* net, uint32_t plan);

}  // namespace vorta::ovra
