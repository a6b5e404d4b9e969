#include "ovra/engine/blob_check.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include "ovra/core/class_ids.h"
#include "ovra/core/cpu_plan.h"
#include "ovra/cpu/op_frame.h"
#include "ovra/engine/object_table.h"
#include "ovra/format/codes.h"
#include "ovra/format/constant_layout.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/net_header.h"
#include "ovra/format/tensor.h"
#include "ovra/opencl/ocl_classes.h"
#include "ovra/vulkan/memory_plan.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra {
namespace {

constexpr uint32_t kAlign = 8;
constexpr uint32_t kLargestQuantum = 1u << 16;
// The largest device block an OpenCL plan may ask for.
constexpr uint64_t kMaxOclBlockBytes = uint64_t{1} << 31;

// Rounding quanta are powers of two (0 counts as 1); any other value breaks every pitch.
bool quantaFit(const uint32_t* quanta, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t q = quanta[i];
    if (q > kLargestQuantum || (q & (q - 1)) != 0) return false;
  }
  return true;
}

// The operators a backend runs: the OpenCL and Vulkan backends their own classes, the CPU, DSP and
// VPU backends (and any id no backend answers) the CPU classes.
enum class Family { kCpu, kOpenCl, kVulkan };
Family familyOfBackend(uint32_t backendId) {
  if (backendId == static_cast<uint32_t>(BackendId::kOpenCl)) return Family::kOpenCl;
  if (backendId == static_cast<uint32_t>(BackendId::kVulkan)) return Family::kVulkan;
  return Family::kCpu;
}
Family familyOfOpEnv(uint32_t classId) {
  if (ocl::isOclClass(classId)) return Family::kOpenCl;
  for (const vk::VkClass& c : vk::kVkClasses)
    if (c.id == classId) return Family::kVulkan;
  return Family::kCpu;
}
Family familyOfPlan(uint32_t classId) {
  if (classId == ocl::kOclPlanClass) return Family::kOpenCl;
  if (classId == kVulkanPlanClass) return Family::kVulkan;
  return Family::kCpu;
}

// Reads the stored part of a block (from the header's end up to the pool start) without trusting it.
class Checker {
 public:
  Checker(const Net* net, const void* param, uint32_t paramSize)
      : net_(net), h_(*header(net)), param_(reinterpret_cast<uintptr_t>(param)), paramSize_(paramSize) {}

  uint32_t run() {
    RETURN_OVRA(checkHeader());
    RETURN_OVRA(checkArray(h_.tensors, "tensors"));
    RETURN_OVRA(checkLayers(h_.inputs, true));
    RETURN_OVRA(checkLayers(h_.ops));
    RETURN_OVRA(checkLayers(h_.outputs, true));
    for (uint32_t i = 0; i < h_.tensors.count; ++i) RETURN_OVRA(checkTensor(element(h_.tensors, i), false));
    RETURN_OVRA(checkPlan());
    RETURN_OVRA(checkDynamic());
    RETURN_OVRA(checkLayerBlocks());
    return checkApart();
  }

 private:
  uint32_t fail(const char* what, uint32_t value) const {
    std::printf("checkNetBlock: damaged net block: %s (%u).\n", what, value);
    return kZelNBadArgument;
  }

  // A range of `size` bytes at `offset` inside the stored objects.
  bool stored(uint32_t offset, uint64_t size) const {
    return offset >= headerEnd_ && uint64_t{offset} + size <= h_.poolStart;
  }
  bool object(uint32_t offset, uint64_t size) const { return offset % kAlign == 0 && stored(offset, size); }

  // The stored records and arrays that the engine reads and writes in place, as they are found (one
  // found again is the same record); checkApart then refuses any two that overlap, for a write into
  // one would change the other behind the checks.
  void keep(uint32_t offset, uint64_t size) const {
    if (size != 0) records_.push_back({offset, size});
  }
  uint32_t checkApart() const {
    std::sort(records_.begin(), records_.end());
    records_.erase(std::unique(records_.begin(), records_.end()), records_.end());
    for (size_t i = 1; i < records_.size(); ++i) {
      if (records_[i].offset < records_[i - 1].offset + records_[i - 1].size)
        return fail("overlapping records", records_[i].offset);
    }
    return kZelNOk;
  }

  uint32_t element(const U32Array& list, uint32_t i) const {
    return load<uint32_t>(net_, list.offset + 4 * i);
  }
  bool listed(uint32_t tensor) const {
    for (uint32_t i = 0; i < h_.tensors.count; ++i)
      if (element(h_.tensors, i) == tensor) return true;
    return false;
  }

  uint32_t checkHeader() {
    const uint32_t size = h_.blockSize;
    headerEnd_ = h_.dynLevel == 0 ? kStaticHeaderSize : static_cast<uint32_t>(sizeof(NetHeader));
    if (size % kAlign != 0 || size < headerEnd_ + 16) return fail("block size", size);
    if (h_.freeCount != 1) return fail("free-list entries", h_.freeCount);
    if (h_.poolStart % kAlign != 0 || h_.poolStart < headerEnd_ || h_.poolStart > size - 16) {
      return fail("pool start", h_.poolStart);
    }
    if (h_.dynLevel > 2) return fail("dynamic level", h_.dynLevel);
    if ((h_.flags & kPartialRun) != 0 && h_.dynLevel < 2) return fail("partial-run lists", h_.flags);
    if (h_.paramSize > paramSize_) return fail("parameter size", h_.paramSize);
    // The secondary heaps live in the pool at run time; a stored one must be empty or in bounds.
    for (const ParamHeap* heap : {&h_.paramHeap, &h_.workspaceHeap}) {
      if (heap->count > heap->capacity || heap->offset % 4 != 0 ||
          (heap->capacity != 0 && !stored(heap->offset, uint64_t{heap->capacity} * 8))) {
        return fail("secondary heap", heap->offset);
      }
      if (heap->capacity != 0) keep(heap->offset, uint64_t{heap->capacity} * 8);
    }
    return kZelNOk;
  }

  // An array owns its capacity: the engine appends into the free slots and, when it grows the array,
  // gives all of them back to the pool.
  uint32_t checkArray(const U32Array& list, const char* what) const {
    if (list.count > list.capacity) return fail(what, list.count);
    if (list.capacity != 0 && (list.offset % 4 != 0 || !stored(list.offset, uint64_t{list.capacity} * 4))) {
      return fail(what, list.offset);
    }
    if (list.capacity != 0) keep(list.offset, uint64_t{list.capacity} * 4);
    return kZelNOk;
  }

  uint32_t checkList(const IndexList& list, const char* what) const {
    if (list.count >= 2 &&
        (list.valueOrOffset % 4 != 0 || !stored(list.valueOrOffset, uint64_t{list.count} * 4))) {
      return fail(what, list.valueOrOffset);
    }
    if (list.count >= 2) keep(list.valueOrOffset, uint64_t{list.count} * 4);
    return kZelNOk;
  }

  // A layer object: its class, size and the arrays of its three lists.
  uint32_t checkLayerObject(uint32_t offset) const {
    if (!object(offset, kLayerHeadSize)) return fail("layer offset", offset);
    uint32_t word = at<LayerHead>(net_, offset)->typeWord;
    const int32_t index = resolveTypeWord(&word);
    const ClassEntry* entry = index <= 0 ? nullptr : classEntryAt(static_cast<uint32_t>(index));
    if (entry == nullptr || entry->kind != ClassKind::kLayer) return fail("layer class", word);
    const uint32_t size = static_cast<const LayerDef*>(entry->def)->head.size;
    if (!object(offset, size)) return fail("layer size", offset);
    keep(offset, size);
    const LayerHead& l = *at<LayerHead>(net_, offset);
    RETURN_OVRA(checkList(l.outputs, "output list"));
    RETURN_OVRA(checkList(l.inputs, "input list"));
    return checkList(l.constants, "constant list");
  }

  uint32_t checkTensor(uint32_t offset, bool constant) const {
    if (!object(offset, kTensorSize)) return fail("tensor offset", offset);
    keep(offset, kTensorSize);
    const Tensor& t = *at<Tensor>(net_, offset);
    // A constant's layout says what its first two words are: pitches in the 4-D layouts, which
    // constantLayout checks, rounding quanta otherwise.
    const bool pitches = constant && holdsPitches(t.layout);
    if (!quantaFit(t.extents + (pitches ? 2 : 0), pitches ? 3 : 5)) return fail("tensor quanta", offset);
    if (t.producer != 0) {
      RETURN_OVRA(checkLayerObject(t.producer));
      const LayerHead& q = *at<LayerHead>(net_, t.producer);
      for (uint32_t k = 0; k < q.inputs.count; ++k) {
        if (!object(listAt(net_, q.inputs, k), kTensorSize)) return fail("producer input", t.producer);
      }
    }
    if (!constant) return kZelNOk;
    ConstantLayout g;
    if (!constantLayout(t, &g)) return fail("constant layout", offset);
    // The Vulkan operators read their constants packed, in place or as their preparation repacks them.
    if (!g.packed() && familyOfBackend(h_.backendId) == Family::kVulkan)
      return fail("padded constant", offset);
    // The backend data of a constant is its binding's, which the engine releases at unbinding.
    if (t.data != 0) return fail("constant backend data", offset);
    // A constant's data must lie inside the parameter blob (offsets count from its address - 8).
    const uint64_t bytes = g.spanBytes();
    if (t.dataRef != 0 && (t.dataRef < kBaseBias || uint64_t{t.dataRef} - kBaseBias + bytes > paramSize_))
      return fail("constant data", t.dataRef);
    // Operators read constants as arrays of their element type.
    const uint32_t size = elementSize(t.dataType);
    if (size > 1 && (param_ + t.dataRef - kBaseBias) % size != 0)
      return fail("constant alignment", t.dataRef);
    return kZelNOk;
  }

  uint32_t checkLayers(const U32Array& list, bool io = false) const {
    RETURN_OVRA(checkArray(list, "layer list"));
    for (uint32_t i = 0; i < list.count; ++i) {
      const uint32_t offset = element(list, i);
      RETURN_OVRA(checkLayerObject(offset));
      const LayerHead& l = *at<LayerHead>(net_, offset);
      if (io && !quantaFit(at<LayerIo>(net_, offset)->extents, 5)) return fail("caller quanta", offset);
      // Activations are the header's tensors: the plan binds those and no others.
      for (const IndexList* io : {&l.outputs, &l.inputs})
        for (uint32_t k = 0; k < io->count; ++k) {
          const uint32_t t = listAt(net_, *io, k);
          if (!listed(t)) return fail("unlisted tensor", t);
          RETURN_OVRA(checkTensor(t, false));
        }
      for (uint32_t k = 0; k < l.constants.count; ++k)
        RETURN_OVRA(checkTensor(listAt(net_, l.constants, k), true));
      RETURN_OVRA(checkOpEnv(l.opEnv));
    }
    return kZelNOk;
  }

  uint32_t checkOpEnv(uint32_t offset) const {
    if (!object(offset, 4)) return fail("OpEnv offset", offset);
    uint32_t word = *at<uint32_t>(net_, offset);
    const int32_t index = resolveTypeWord(&word);
    const ClassEntry* entry = index <= 0 ? nullptr : classEntryAt(static_cast<uint32_t>(index));
    if (entry == nullptr || entry->kind != ClassKind::kOpEnv) return fail("OpEnv class", word);
    const uint32_t size = static_cast<const OpEnvDef*>(entry->def)->head.size;
    if (!object(offset, size)) return fail("OpEnv size", offset);
    keep(offset, size);
    // Each backend runs only its own classes; OpenCL and Vulkan ones arrive without run-time objects.
    if (familyOfOpEnv(entry->id) != familyOfBackend(h_.backendId)) return fail("OpEnv backend", word);
    const uint32_t* words = at<uint32_t>(net_, offset);
    if (ocl::isOclClass(entry->id) ? !ocl::runTimeWordsClear(words) : !vk::runTimeWordsClear(words))
      return fail("OpEnv run-time words", offset);
    return kZelNOk;
  }

  uint32_t checkPlan() const {
    if (h_.memPlan == 0) return kZelNOk;
    if (!object(h_.memPlan, 4)) return fail("memory plan offset", h_.memPlan);
    uint32_t word = *at<uint32_t>(net_, h_.memPlan);
    const int32_t index = resolveTypeWord(&word);
    const ClassEntry* entry = index <= 0 ? nullptr : classEntryAt(static_cast<uint32_t>(index));
    if (entry == nullptr || entry->kind != ClassKind::kMemPlan) return fail("memory plan class", word);
    // Each backend binds its tensors through its own plan.
    if (familyOfPlan(entry->id) != familyOfBackend(h_.backendId))
      return fail("memory plan backend", entry->id);
    if (entry->id == ocl::kOclPlanClass) return checkOclPlan();
    if (entry->id == kVulkanPlanClass) return checkVkPlan();
    if (!object(h_.memPlan, sizeof(CpuPlan))) return fail("memory plan size", h_.memPlan);
    keep(h_.memPlan, sizeof(CpuPlan));
    const CpuPlan& plan = *at<CpuPlan>(net_, h_.memPlan);
    RETURN_OVRA(checkList(plan.blocks, "plan blocks"));
    RETURN_OVRA(checkList(plan.sizes, "plan sizes"));
    if (plan.sizes.count != 0 && plan.sizes.count != plan.blocks.count)
      return fail("plan sizes", plan.sizes.count);
    if (plan.planHeap != 0 || plan.requests != 0) return fail("plan not final", plan.planHeap);
    // The region, where the revision places it, must fit the workspace the net asks for.
    const uint64_t shift = h_.buildNo >= kPlanBaseRevision ? 0 : kBaseBias;
    if (uint64_t{plan.total} + shift > h_.workspaceSize) return fail("plan total", plan.total);
    for (uint32_t i = 0; i < plan.blocks.count; ++i) {
      const uint64_t start = listAt(net_, plan.blocks, i);
      const uint64_t size = plan.sizes.count == 0 ? 0 : listAt(net_, plan.sizes, i);
      if (start < kBaseBias || start % kAlign != 0 || start + size > uint64_t{plan.total} + kBaseBias) {
        return fail("plan block", i);
      }
    }
    for (uint32_t i = 0; i < h_.tensors.count; ++i) {
      const Tensor& t = *at<Tensor>(net_, element(h_.tensors, i));
      if (t.dataRef > plan.blocks.count) return fail("tensor block number", t.dataRef);
    }
    return kZelNOk;
  }

  // On the CPU, the op layers of both lists and the shared scratch tensor against their blocks (the
  // lists, the plan and the scratch tensor's word are checked).
  uint32_t checkLayerBlocks() const {
    if (h_.memPlan == 0 || classIdOfWord(*at<uint32_t>(net_, h_.memPlan)) != kCpuPlanClass) return kZelNOk;
    const CpuPlan& plan = *at<CpuPlan>(net_, h_.memPlan);
    for (const U32Array* list : {&h_.ops, &h_.altOps}) {
      if (list == &h_.altOps && h_.dynLevel < 2) break;
      for (uint32_t i = 0; i < list->count; ++i) RETURN_OVRA(checkApartBlocks(plan, element(*list, i)));
    }
    // The cache-blocked convolutions stage their rows in the scratch tensor while they read their
    // tensors: its block is its own.
    const uint32_t scratch = h_.dynLevel == 0 || (h_.flags & kDynamicParams) == 0 ? 0 : h_.dynParamSize;
    const uint32_t own = scratch == 0 ? 0 : at<Tensor>(net_, scratch)->dataRef;
    for (uint32_t i = 0; own != 0 && i < h_.tensors.count; ++i) {
      const uint32_t t = element(h_.tensors, i);
      if (t != scratch && blocksMeet(plan, own, at<Tensor>(net_, t)->dataRef))
        return fail("scratch tensor block", t);
    }
    return kZelNOk;
  }

  // Whether two blocks of the CPU plan (numbers from 1, 0 for none) share memory; without the blocks'
  // sizes, whether they start together.
  bool blocksMeet(const CpuPlan& plan, uint32_t a, uint32_t b) const {
    if (a == 0 || b == 0) return false;
    const uint64_t aStart = listAt(net_, plan.blocks, a - 1), bStart = listAt(net_, plan.blocks, b - 1);
    if (plan.sizes.count == 0) return aStart == bStart;
    return a == b || (aStart < bStart + listAt(net_, plan.sizes, b - 1) &&
                      bStart < aStart + listAt(net_, plan.sizes, a - 1));
  }

  // A layer that does not work in place must not write a block that it reads.
  uint32_t checkApartBlocks(const CpuPlan& plan, uint32_t layer) const {
    uint32_t word = at<LayerHead>(net_, layer)->typeWord;
    const auto* def =
        static_cast<const LayerDef*>(classEntryAt(static_cast<uint32_t>(resolveTypeWord(&word)))->def);
    if (def->inPlace != nullptr && def->inPlace() != 0) return kZelNOk;
    const LayerHead& l = *at<LayerHead>(net_, layer);
    for (uint32_t o = 0; o < l.outputs.count; ++o) {
      const uint32_t out = at<Tensor>(net_, listAt(net_, l.outputs, o))->dataRef;
      for (uint32_t k = 0; k < l.inputs.count; ++k) {
        if (blocksMeet(plan, out, at<Tensor>(net_, listAt(net_, l.inputs, k))->dataRef))
          return fail("layer writes its input", layer);
      }
    }
    return kZelNOk;
  }

  // The OpenCL plan: its tables inside the block, every block record too, and every tensor's block
  // among them.
  uint32_t checkOclPlan() const {
    if (!object(h_.memPlan, ocl::kPlanSize)) return fail("memory plan size", h_.memPlan);
    keep(h_.memPlan, ocl::kPlanSize);
    const uint32_t* words = at<uint32_t>(net_, h_.memPlan);
    const uint32_t blocks = words[5];
    if (blocks != 0 && (words[6] % 4 != 0 || !stored(words[6], uint64_t{blocks} * 4)))
      return fail("plan block table", words[6]);
    keep(words[6], uint64_t{blocks} * 4);
    if (h_.tensors.count != 0 && (words[3] % 4 != 0 || !stored(words[3], uint64_t{h_.tensors.count} * 4)))
      return fail("plan tensor table", words[3]);
    if (h_.tensors.count != 0) keep(words[3], uint64_t{h_.tensors.count} * 4);
    for (uint32_t i = 0; i < blocks; ++i) {
      const uint32_t entry = at<uint32_t>(net_, words[6])[i];
      if (!object(entry, ocl::kBlockRecordSize)) return fail("plan block", i);
      keep(entry, ocl::kBlockRecordSize);
      const Tensor& t = *at<Tensor>(net_, entry + 8);
      if (t.data != 0 || uint64_t{t.w} * t.h * t.c * t.n * (t.dataType & 15u) > kMaxOclBlockBytes)
        return fail("plan block geometry", i);
    }
    for (uint32_t i = 0; i < h_.tensors.count; ++i) {
      const Tensor& t = *at<Tensor>(net_, element(h_.tensors, i));
      if (t.dataRef > h_.tensors.count) return fail("tensor block number", t.dataRef);
      if (t.dataRef == 0) continue;
      // The table's entry is the offset of a record whose first word is the block number.
      const uint32_t record = at<uint32_t>(net_, words[3])[t.dataRef - 1];
      if (record % 4 != 0 || !stored(record, 4) || *at<uint32_t>(net_, record) >= blocks)
        return fail("tensor block", t.dataRef);
    }
    return kZelNOk;
  }

  // The Vulkan plan: its block list inside the block, every entry a stored block record without a
  // device object yet, and every tensor's block among them.
  uint32_t checkVkPlan() const {
    if (!object(h_.memPlan, sizeof(VkPlan))) return fail("memory plan size", h_.memPlan);
    keep(h_.memPlan, sizeof(VkPlan));
    const VkPlan& plan = *at<VkPlan>(net_, h_.memPlan);
    RETURN_OVRA(checkArray(plan.blocks, "plan blocks"));
    for (uint32_t i = 0; i < plan.blocks.count; ++i) {
      const uint32_t entry = element(plan.blocks, i);
      if (!object(entry, kVkPlanBlockSize) || at<VkPlanBlock>(net_, entry)->data != 0)
        return fail("plan block", i);
      keep(entry, kVkPlanBlockSize);
    }
    for (uint32_t i = 0; i < h_.tensors.count; ++i) {
      const Tensor& t = *at<Tensor>(net_, element(h_.tensors, i));
      if (t.dataRef > plan.blocks.count) return fail("tensor block number", t.dataRef);
    }
    return kZelNOk;
  }

  uint32_t checkDynamic() const {
    if (h_.dynLevel == 0) return kZelNOk;
    // On the backends of CPU operators word 196 names the net's shared scratch tensor (0 for none),
    // which the plan binds like any activation: it must be one of the header's tensors.
    const uint32_t scratch = h_.dynParamSize;
    if (familyOfBackend(h_.backendId) == Family::kCpu && (h_.flags & kDynamicParams) != 0 && scratch != 0 &&
        !listed(scratch))
      return fail("scratch tensor", scratch);
    RETURN_OVRA(checkArray(h_.paramIds, "parameter ids"));
    RETURN_OVRA(checkArray(h_.paramValues, "parameter values"));
    for (uint32_t i = 0; i < h_.paramValues.count; ++i) {
      const uint32_t value = element(h_.paramValues, i);
      if (value != 0 && !stored(value, 4)) return fail("parameter value", value);
    }
    for (uint32_t i = 1; i < h_.paramIds.count; ++i) {
      if (element(h_.paramIds, i - 1) >= element(h_.paramIds, i)) return fail("parameter id order", i);
    }
    if (h_.dynLevel >= 2) {
      for (const U32Array* list : {&h_.altInputs, &h_.altOps, &h_.altOutputs})
        RETURN_OVRA(checkLayers(*list));
    }
    return kZelNOk;
  }

  const Net* net_;
  const NetHeader& h_;
  uintptr_t param_;
  uint32_t paramSize_;
  uint32_t headerEnd_ = kStaticHeaderSize;
  struct Range {
    uint64_t offset, size;
    auto operator<=>(const Range&) const = default;
  };
  mutable std::vector<Range> records_;
};

}  // namespace

uint32_t checkNetBlock(const Net* net, const void* param, uint32_t paramSize) {
  return Checker(net, param, paramSize).run();
}

}  // namespace vorta::ovra
