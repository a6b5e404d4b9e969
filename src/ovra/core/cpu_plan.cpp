/*
 * Plans and applies the memory layout of a CPU net's activations. While planning, Request reserves
 * ranges in a private heap and records each one; Finalize turns the records into lists of starts
 * and sizes and drops the planning state. Allocate then takes one region of the finished total
 * from the net's workspace heap, BindTensor gives tensors their addresses in it, and Deallocate
 * returns it. Planned starts count from 8, but the total stored by Finalize does not include that
 * 8.
 */
#include "ovra/core/cpu_plan.h"

#include <cstdio>

#include "ovra/format/arrays.h"
#include "ovra/format/codes.h"
#include "ovra/format/net_header.h"
#include "ovra/format/pool.h"
#include "ovra/format/tensor.h"

namespace vorta::ovra {
namespace {

// Offsets begin at 8 so that a start of 0 can mean that no range was found.
constexpr uint32_t kPlanningFirst = 8;
constexpr uint32_t kPlanningSpan = 0xDFFFFFF8u;
constexpr uint32_t kRequestSize = 12;  // {size, start, reserved}
constexpr uint32_t kRequestStartAt = 4;

CpuPlan* planAt(Net* net, uint32_t plan) { return at<CpuPlan>(net, plan); }

// Adds back the 8 that Allocate takes off from kPlanBaseRevision on, so that the free names the
// range the heap gave out: base 0 means start 8.
uint32_t regionStart(const Net* net, const CpuPlan& plan) {
  return header(net)->buildNo >= kPlanBaseRevision ? plan.base + 8 : plan.base;
}

}  // namespace

const MemPlanDef kCpuPlanDef = {
    .head = {sizeof(CpuPlan), mf_ZelN_CpuPlanInit, mf_ZelN_CpuPlanRelease},
    .finalize = mf_ZelN_CpuPlanFinalize,
    .allocate = mf_ZelN_CpuPlanAllocate,
    .bindTensor = mf_ZelN_CpuPlanBindTensor,
    .unbindTensor = mf_ZelN_CpuPlanUnbindTensor,
    .deallocate = mf_ZelN_CpuPlanDeallocate,
};

void mf_ZelN_CpuPlanInit(Net* net, void* object) {
  auto* plan = static_cast<CpuPlan*>(object);
  plan->total = 0;
  plan->base = 0;
  plan->blocks = {0, 0};
  plan->sizes = {0, 0};
  plan->reserved36 = 0;
  // Either allocation may fail and leave 0 in its field; Request then refuses every size.
  plan->planHeap = mf_ZelN_PoolAlloc(net, sizeof(ParamHeap));
  if (plan->planHeap != 0) mf_ZelN_ParamHeapInit(net, plan->planHeap, kPlanningFirst, kPlanningSpan);
  plan->requests = mf_ZelN_PoolAlloc(net, sizeof(U32Array));
  if (plan->requests != 0) mf_ZelN_U32ArrayInit(net, at<U32Array>(net, plan->requests), 4);
  plan->typeWord = tagOf(kCpuPlanClass);
}

void mf_ZelN_CpuPlanRelease(Net* net, void* object) {
  auto* plan = static_cast<CpuPlan*>(object);
  mf_ZelN_ListFree(net, &plan->blocks);
  mf_ZelN_ListFree(net, &plan->sizes);
}

uint32_t cpuPlanBlockCapacity(const Net* net, uint32_t planOffset, uint32_t block) {
  const CpuPlan* plan = at<CpuPlan>(net, planOffset);
  if (block == 0 || block > plan->blocks.count) return 0;
  if (plan->sizes.count == plan->blocks.count) return listAt(net, plan->sizes, block - 1);
  const uint32_t start = listAt(net, plan->blocks, block - 1);
  // The 8 missing from the stored total is added back: a total of 96 ends at 104, so a block at 40
  // may hold 64 bytes.
  const uint32_t end = plan->total + kPlanningFirst;
  return start < end ? end - start : 0;
}

uint32_t mf_ZelN_CpuPlanRequest(Net* net, uint32_t planOffset, uint32_t size) {
  CpuPlan* plan = planAt(net, planOffset);
  // Sizes above 0xFFFFFFF0 would wrap in the rounding below: 0xFFFFFFF1 + 15 is 0 in 32 bits.
  if (plan->planHeap == 0 || plan->requests == 0 || size > 0xFFFFFFF0u) return 0;
  size = (size + 15) & ~15u;
  const uint32_t start = mf_ZelN_ParamHeapAlloc(net, plan->planHeap, size);
  if (start == 0) return 0;
  plan = planAt(net, planOffset);
  if (start + size > plan->total) plan->total = start + size;
  const uint32_t record = mf_ZelN_PoolAlloc(net, kRequestSize);
  if (record == 0) return 0;
  store<uint32_t>(net, record, size);
  store<uint32_t>(net, record + kRequestStartAt, start);
  store<uint32_t>(net, record + 8, 0);
  auto* requests = at<U32Array>(net, planAt(net, planOffset)->requests);
  // Appending makes the order of requests the block numbering: the first record becomes block 1.
  mf_ZelN_U32ArrayInsert(net, requests, requests->count, record);
  return start;
}

// Rounds the size as Request does, so that the whole range is freed. The record and the total
// stay, so the block keeps its number while a later request may reuse its bytes.
void mf_ZelN_CpuPlanGiveBack(Net* net, uint32_t planOffset, uint32_t start, uint32_t size) {
  const CpuPlan* plan = planAt(net, planOffset);
  if (plan->planHeap == 0) return;
  mf_ZelN_ParamHeapFree(net, plan->planHeap, start, (size + 15) & ~15u);
}

void mf_ZelN_CpuPlanFinalize(Net* net, uint32_t planOffset) {
  CpuPlan* plan = planAt(net, planOffset);
  if (plan->planHeap != 0) {
    mf_ZelN_ParamHeapRelease(net, plan->planHeap);
    mf_ZelN_PoolFree(net, plan->planHeap, sizeof(ParamHeap));
    plan->planHeap = 0;
  }
  if (plan->requests == 0) return;
  auto* requests = at<U32Array>(net, plan->requests);
  const uint32_t count = requests->count;
  IndexList blocks;
  IndexList sizes;
  mf_ZelN_ListInit(net, &blocks, count);
  mf_ZelN_ListInit(net, &sizes, count);
  plan = planAt(net, planOffset);
  requests = at<U32Array>(net, plan->requests);
  for (uint32_t i = 0; i < count && blocks.count == count && sizes.count == count; ++i) {
    const uint32_t record = arrayData(net, *requests)[i];
    listSet(net, blocks, i, load<uint32_t>(net, record + kRequestStartAt));
    listSet(net, sizes, i, load<uint32_t>(net, record));
  }
  for (uint32_t i = 0; i < count; ++i) mf_ZelN_PoolFree(net, arrayData(net, *requests)[i], kRequestSize);
  plan->blocks = blocks;
  plan->sizes = sizes;
  // Drops the 8 before the first block: one 20-byte request placed at 8 rounds to 32, raises the
  // total to 40 and leaves 32 here. Without requests the total stays 0.
  plan->total = plan->total >= kPlanningFirst ? plan->total - kPlanningFirst : 0;
  mf_ZelN_U32ArrayFree(net, requests);
  mf_ZelN_PoolFree(net, plan->requests, sizeof(U32Array));
  plan->requests = 0;
}

uint32_t cpuPlanFirstBase(const Net* net) {
  // The workspace heap starts at 8, like an empty plan's region.
  return header(net)->buildNo >= kPlanBaseRevision ? kPlanningFirst - 8 : kPlanningFirst;
}

uint32_t mf_ZelN_CpuPlanAllocate(Net* net, uint32_t planOffset) {
  CpuPlan* plan = planAt(net, planOffset);
  const uint32_t heap = static_cast<uint32_t>(offsetof(NetHeader, workspaceHeap));
  // An empty plan takes nothing from the heap, which is why the failure path below and Deallocate
  // free only when the total is not 0.
  const uint32_t start = plan->total == 0 ? kPlanningFirst : mf_ZelN_ParamHeapAlloc(net, heap, plan->total);
  if (start == 0) return kZelNNoMemory;
  plan = planAt(net, planOffset);
  const uint32_t base = header(net)->buildNo >= kPlanBaseRevision ? start - 8 : start;
  // Every block must land inside the caller's workspace: its last byte is at base + total.
  if (uint64_t{base} + plan->total > header(net)->workspaceSize || base % 8 != 0) {
    std::printf("Ptr Err: plan region %u+%u outside a workspace of %u bytes\n", base, plan->total,
                header(net)->workspaceSize);
    if (plan->total != 0) mf_ZelN_ParamHeapFree(net, heap, start, plan->total);
    return kZelNBadArgument;
  }
  plan->base = base;
  return kZelNOk;
}

// Needs the base that Allocate stored. Block numbers start at 1; a tensor with 0 or a number past
// the list keeps its data as it was.
void mf_ZelN_CpuPlanBindTensor(Net* net, uint32_t planOffset, uint32_t tensorOffset) {
  const CpuPlan* plan = planAt(net, planOffset);
  Tensor* tensor = at<Tensor>(net, tensorOffset);
  const uint32_t block = tensor->dataRef;
  if (block == 0 || block > plan->blocks.count) return;
  const uint64_t base = header(net)->workspaceBase;
  const uint64_t address = base + plan->base + listAt(net, plan->blocks, block - 1);
  if (address < base)
    std::printf("Ptr Err: %p %p \n", reinterpret_cast<void*>(base), reinterpret_cast<void*>(address));
  tensor->data = address;
}

void mf_ZelN_CpuPlanUnbindTensor(Net* net, uint32_t, uint32_t tensorOffset) {
  // The block number in dataRef stays, so a later bind finds the same block.
  at<Tensor>(net, tensorOffset)->data = 0;
}

void mf_ZelN_CpuPlanDeallocate(Net* net, uint32_t planOffset) {
  CpuPlan* plan = planAt(net, planOffset);
  if (plan->total != 0) {
    mf_ZelN_ParamHeapFree(net, static_cast<uint32_t>(offsetof(NetHeader, workspaceHeap)),
                          regionStart(net, *plan), plan->total);
  }
  plan->base = 0;
}

}  // namespace vorta::ovra
