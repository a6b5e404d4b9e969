#include "ovra/opencl/ocl_classes.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "ovra/core/class_ids.h"
#include "ovra/format/arrays.h"
#include "ovra/format/constant_layout.h"
#include "ovra/opencl/class_frame.h"

namespace vorta::ovra::ocl {
namespace {

// ---- The memory plan (class 130) ----

uint32_t* planWords(Net* net, uint32_t plan) { return at<uint32_t>(net, plan); }
Tensor& blockTensor(Net* net, uint32_t plan, uint32_t i) {
  const uint32_t entry = at<uint32_t>(net, planWords(net, plan)[6])[i];
  return *at<Tensor>(net, entry + 8);
}

void planInit(Net*, void* object) {
  std::memset(object, 0, kPlanSize);
  static_cast<uint32_t*>(object)[0] = tagOf(kOclPlanClass);
}

void destroyBlocks(Net* net, uint32_t plan) {
  for (uint32_t i = 0; i < planWords(net, plan)[5]; ++i) {
    Tensor& t = blockTensor(net, plan, i);
    delete dataOfTensor(&t);
    t.data = 0;
  }
}

// The plan keeps eight bytes of the workspace heap while the blocks live; their place is not kept, and
// they go back from the heap's first range when the workspace has room for them.
constexpr uint32_t kReservedAt = 8, kReservedBytes = 8, kReturnedFrom = 16;
constexpr uint32_t kWorkspaceHeapAt = static_cast<uint32_t>(offsetof(NetHeader, workspaceHeap));

void planDeallocate(Net* net, uint32_t plan) {
  destroyBlocks(net, plan);
  if (header(net)->workspaceSize >= kReturnedFrom)
    mf_ZelN_ParamHeapFree(net, kWorkspaceHeapAt, kReservedAt, kReservedBytes);
}

// Each block takes the object of its layout, type and extents (tensor words 5, 4 and 6 to 8: width,
// height, planes): 3-D images or buffers for the 4-D layouts, 2-D images or buffers for the flat ones,
// a buffer for the vector layout (the scratch that kernels read as floats, and vector activations).
uint32_t planAllocate(Net* net, uint32_t plan) {
  for (uint32_t i = 0; i < planWords(net, plan)[5]; ++i) {
    Tensor& t = blockTensor(net, plan, i);
    if (t.data != 0) continue;
    OclData* d =
        mf_ZelN_OclCreateDataForLayout(t.layout, t.dataType, t.extents[0], t.extents[1], t.extents[2]);
    if (d == nullptr) {
      destroyBlocks(net, plan);
      return kFailedData;
    }
    t.data = reinterpret_cast<uint64_t>(d);
  }
  mf_ZelN_ParamHeapAlloc(net, kWorkspaceHeapAt, kReservedBytes);
  return 0;
}

void planBind(Net* net, uint32_t plan, uint32_t tensor) {
  Tensor& t = *at<Tensor>(net, tensor);
  if ((t.flags & kActivationTensor) == 0 || t.dataRef == 0) return;
  // The tensor table names, for each planned tensor, a record whose first word is its block number.
  const uint32_t record = at<uint32_t>(net, planWords(net, plan)[3])[t.dataRef - 1];
  const uint32_t block = *at<uint32_t>(net, record);
  if (block < planWords(net, plan)[5]) t.data = blockTensor(net, plan, block).data;
}

void planUnbind(Net* net, uint32_t, uint32_t tensor) {
  Tensor& t = *at<Tensor>(net, tensor);
  if ((t.flags & kActivationTensor) != 0) t.data = 0;
}

// ---- The classes that do nothing (275, 278, 302): the type word alone, every slot succeeds ----

constexpr uint32_t kNoOpSize = 4;
uint32_t noOpCreate(Net*, uint32_t, uint32_t, uint32_t) { return 0; }
uint32_t noOpRun(Net*, uint32_t, uint32_t) { return 0; }

template <uint32_t Id>
constexpr OpEnvDef noOpDef() {
  return {{kNoOpSize, initEnv<Id, kNoOpSize>, noRelease},
          noOpCreate,
          noOpCreate,
          noOpRun,
          noOpRun,
          nullptr,
          nullptr};
}
const OpEnvDef kNoOpADef = noOpDef<kOclNoOpClassA>(), kNoOpBDef = noOpDef<kOclNoOpClassB>(),
               kNoOpCDef = noOpDef<kOclNoOpClassC>();

bool isNoOpClass(uint32_t id) { return id == kOclNoOpClassA || id == kOclNoOpClassB || id == kOclNoOpClassC; }

}  // namespace

const OclClass kOclClasses[kOclClassCount] = {
#define OVRA_OCL_CLASS(constant, id, record) {constant, &record},
#include "ovra/format/opencl_classes.inc"
#undef OVRA_OCL_CLASS
};

uint32_t tileModeFor(const uint32_t in[5], const uint32_t out[5]) {
  const bool sameDepth = std::max(in[4], 1u) == std::max(out[4], 1u);
  const bool sameItems = in[0] == out[0] && sameDepth;
  if (sameItems && in[1] == out[1]) return 0;
  return sameItems && in[2] == out[2] && in[3] == out[3] ? 1 : 2;
}

bool scratchNeed(Net* net, uint32_t env, uint32_t layer, ScratchNeed* out) {
  const Env e{net, env, layer};
  *out = {};
  switch (classIdOfWord(e.words()[0])) {
    case kOclChannelMaxNormClass: out->like = e.input(); break;
    case kOclWinogradClass:
      out->floats = winogradScratchFloats(e, false), out->secondFloats = winogradScratchFloats(e, true);
      break;
    case kOclWinograd3dClass:
      out->floats = winograd3dScratchFloats(e, false), out->secondFloats = winograd3dScratchFloats(e, true);
      break;
    case kOclLstmClass: out->floats = lstmScratchFloats(e); break;
    default: break;
  }
  return out->floats != 0 || out->like != nullptr;
}

void ZelN_PackCells4x4(const uint32_t* src, uint32_t rows, uint32_t cols, uint32_t cellLength,
                       uint32_t rowStride, uint32_t colStride, uint32_t* dst) {
  std::memset(dst, 0, 1024);
  rows = std::min(rows, 4u), cols = std::min(cols, 4u), cellLength = std::min(cellLength, 16u);
  for (uint32_t i = 0; i < rows; ++i)
    for (uint32_t j = 0; j < cols; ++j)
      std::memcpy(dst + i * 64 + j * 16, src + size_t{i} * rowStride + size_t{j} * colStride, 4 * cellLength);
}

uint32_t mf_ZelN_OclUploadLayerWeights(Net* net, const IndexList* tensors) {
  for (uint32_t i = 0; tensors != nullptr && i < tensors->count; ++i) {
    Tensor& t = *at<Tensor>(net, listAt(net, *tensors, i));
    if ((t.dataType != typecode::kInt32 && t.dataType != typecode::kUint8) || t.dataRef == 0) continue;
    delete dataOfTensor(&t);
    t.data = 0;
    // The kernels read a constant packed: the halves are one run of all the values, taken from the
    // blob's rows and slices at its pitches.
    ConstantLayout g;
    if (!constantLayout(t, &g) || g.values() == 0 || g.values() > UINT32_MAX / 2) return kFailedData;
    const auto values = static_cast<uint32_t>(g.values());
    OclData* d = OclData::create(DataKind::kBuffer, kHalf, values, 1, 1, 1);
    if (d == nullptr) return kFailedData;
    t.data = reinterpret_cast<uint64_t>(d);
    const uint32_t slice = g.x * g.y;
    if (mf_ZelN_OclUploadWeights(g.x, g.y, g.z, 1, 1, constantSource(net, t), t.dataType,
                                 static_cast<uint32_t>(g.rowPitch), static_cast<uint32_t>(g.slicePitch),
                                 values, d, kHalf, g.x, slice, values, t.zeroPoint, t.scale) != 0)
      return kFailedData;
  }
  return 0;
}

bool isOclClass(uint32_t id) {
  for (const OclClass& c : kOclClasses)
    if (c.id == id) return true;
  return false;
}

uint32_t statisticsRecord(uint32_t id, uint32_t i) {
  if (i > 1) return 0;
  switch (id) {
    case kOclInstanceNormClass:
    case kOclGroupNormClass: return i == 0 ? 73 : 157;
    case kOclGroupLayerNormClass:
    case kOclInstanceNormMadClass: return i == 0 ? 37 : 65;
    default: return 0;
  }
}

uint32_t statisticsOffsetWord(uint32_t id, uint32_t i) {
  if (i > 1) return 0;
  return id == kOclInstanceNormClass ? 189 + i : id == kOclInstanceNormMadClass ? 93 + i : 0;
}

bool runTimeWordsClear(const uint32_t* object) {
  // The no-op classes' objects end after their type word.
  const uint32_t id = classIdOfWord(object[0]);
  if (isNoOpClass(id)) return true;
  const ClassLayout& layout = layoutOf(id);
  for (uint32_t s = 0; s < layout.slots; ++s)
    if (load<uint64_t>(object, 4 + 4 * kSlotWords * s) != 0) return false;
  // The kernel and intermediates that a class keeps off the slots' places.
  constexpr uint32_t kData = offsetof(Tensor, data);
  if (id == kOclDeconvClass && (load<uint64_t>(object, 4 * kDeconvBorderRecordWord) != 0 ||
                                load<uint64_t>(object, 4 * kDeconvIntermediateWord + kData) != 0))
    return false;
  for (uint32_t k = 0; id == kOclEltwiseClass && k < kEltwiseIntermediates; ++k)
    if (load<uint64_t>(object, 4 * (kEltwiseIntermediateWord + kTensorWords * k) + kData) != 0) return false;
  // The objects that a class makes (staging, host copy, transformed weights) and the padded copy it
  // borrows.
  if (layout.paddedRecord != 0 && load<uint64_t>(object, 4 * (layout.paddedRecord + kRecordDataWord)) != 0)
    return false;
  for (const uint32_t word : layout.owned)
    if (word != 0 && load<uint64_t>(object, 4 * word) != 0) return false;
  for (const uint32_t record : layout.scratchRecord)
    if (record != 0 && load<uint64_t>(object, 4 * (record + kRecordDataWord)) != 0) return false;
  return true;
}

const MemPlanDef kOclPlanDef = {
    {kPlanSize, planInit, noRelease}, nullptr, planAllocate, planBind, planUnbind, planDeallocate};

}  // namespace vorta::ovra::ocl
