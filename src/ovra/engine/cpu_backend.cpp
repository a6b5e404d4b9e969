/*
 * Runs nets on the CPU through two tables of functions, one for calls on a net and one for the
 * device work of binding constants and making operators. Creating a net stores its table, takes a
 * context, binds the tensors, builds one operator object per layer and only then sets the live
 * flag, which forward and destroy both test. A failure on the way undoes the steps already taken.
 * The class of each operator comes from a table built at compile time, indexed by operator type
 * and split by output type and by whether five-axis tensors are involved.
 */
#include "ovra/engine/cpu_backend.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "ovra/core/class_ids.h"
#include "ovra/core/cpu_plan.h"
#include "ovra/core/memory.h"
#include "ovra/cpu/op_frame.h"
#include "ovra/engine/graph.h"
#include "ovra/engine/object_table.h"
#include "ovra/engine/registry.h"
#include "ovra/format/constant_layout.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/layer_records.h"
#include "ovra/format/net_header.h"
#include "ovra/format/tensor.h"
#include "ovra/layers/layer_catalogue.h"
#include "ovra/offload/external_op.h"

namespace vorta::ovra {
namespace {

using layers::OpType;

constexpr uint32_t kFixPointOpType = static_cast<uint32_t>(OpType::kFixPoint);
constexpr uint32_t kConvOpType = static_cast<uint32_t>(OpType::kConv);

// Log lines of the backend carry the function and the line.
#define CPU_LOG OVRA_FUNCTION_LOG

// A single static context is handed out for CPU nets, so releasing it has nothing to free.
DeviceCtx gCpuContext = {reinterpret_cast<uint64_t>(&kCpuDeviceOps), static_cast<uint32_t>(BackendId::kCpu)};

bool isLive(const Net* net) { return net != nullptr && (header(net)->flags & kNetLive) != 0; }

DeviceCtx* contextOf(const Net* net) {
  return reinterpret_cast<DeviceCtx*>(static_cast<uintptr_t>(header(net)->deviceCtx));
}

// Refuses shapes that outgrow the blocks of the stored memory plan.
uint32_t checkPlan(Net* net) {
  const NetHeader* h = header(net);
  if (h->memPlan == 0) return kZelNOk;
  for (uint32_t i = 0; i < h->tensors.count; ++i) {
    const uint32_t offset = arrayData(net, h->tensors)[i];
    const Tensor& t = *at<Tensor>(net, offset);
    // A zero dataRef names no block of the plan, so there is no capacity to compare with.
    if (t.dataRef == 0) continue;
    const uint64_t bytes = cpu::cpuTensorBytes(t);
    const uint32_t capacity = cpuPlanBlockCapacity(net, h->memPlan, t.dataRef);
    if (bytes > capacity) {
      CPU_LOG("Error: tensor %u of %ux%ux%ux%u needs %" PRIu64 " bytes, its block holds %u.\n", offset, t.n,
              t.c, t.h, t.w, bytes, capacity);
      return kZelNBadArgument;
    }
  }
  return kZelNOk;
}

// The engine-allocated workspace keeps the distance to its heap block in the byte below it.
void* allocateWorkspace(uint32_t size) {
  // The sum is made in 64 bits, so a size close to the 32-bit limit does not wrap round to a tiny
  // allocation.
  auto* raw = static_cast<uint8_t*>(std::malloc(uint64_t{size} + 16));
  if (raw == nullptr) return nullptr;
  // Adding 16 before rounding down leaves a gap of 1 to 16 bytes, so there is always a byte for
  // the distance and the end stays inside the allocation. A raw address of 0x1008 gives 0x1010 and
  // distance 8; 0x1010 gives 0x1020 and distance 16.
  auto* workspace = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + 16) & ~uintptr_t{15});
  workspace[-1] = static_cast<uint8_t>(workspace - raw);
  return workspace;
}
// Takes only pointers that came from allocateWorkspace. For others the byte below is no distance,
// and the heap would be given a wrong address.
void freeWorkspace(void* workspace) {
  auto* w = static_cast<uint8_t*>(workspace);
  std::free(w - w[-1]);
}

// Undoes a create that failed part-way, so that nothing stays taken and a later destroy is harmless.
void unwind(Net* net) {
  mf_ZelN_DestroyOpEnvs(net);
  mf_ZelN_UnbindTensors(net);
  mf_ZelN_ClearIoPointers(net);
  // The context is null when taking it was the step that failed. It is released after the
  // unbinding, because the device's unbind function is given the context.
  if (contextOf(net) != nullptr) mf_ZelN_ReleaseDeviceContext(contextOf(net), net);
  releaseOwnWorkspace(net);
  header(net)->flags &= ~kNetLive;
}

// Steps 2 to 6 of create.
uint32_t createCommon(Net* net, uint64_t option) {
  NetHeader* h = header(net);
  // Stored before any step that can fail, so a destroy after a failed create still finds this
  // backend. It then sees the live flag clear and returns without undoing anything twice.
  h->netOps = reinterpret_cast<uint64_t>(&kCpuNetOps);
  h->flags &= ~kNetLive;
  if (h->memPlan == 0) {
    // Without a plan no operator is created, and such a net must not run.
    CPU_LOG("Error: the net has no memory plan.\n");
    return kZelNBadArgument;
  }
  uint32_t r = mf_ZelN_CreateDeviceContext(&h->deviceCtx, h->backendId);
  if (r == kZelNOk) r = mf_ZelN_BindTensors(net);
  if (r == kZelNOk) r = mf_ZelN_CreateOpEnvs(net);
  // The first external-accelerator op starts its SDK bridge with the creation options. Any later one
  // keeps no engine, and its forward answers that it has none.
  if (r == kZelNOk && (header(net)->flags & kHasExternalOp) != 0) {
    // The 64-bit creation word is read as the address of an array of 32-bit options, which must
    // stay valid for the length of this call.
    const auto* options = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(option));
    const U32Array& ops = header(net)->ops;
    for (uint32_t i = 0; i < ops.count; ++i) {
      const uint32_t layer = arrayData(net, header(net)->ops)[i];
      const LayerDef* def = layerDefOf(net, layer);
      if (def == nullptr || def->opType != kExternalOpType) continue;
      // The result falls through to the check after the loop, so a failed start also unwinds the
      // operators and bindings made before it.
      r = mf_ZelN_InitExternalOp(net, at<LayerHead>(net, layer)->opEnv, layer, options);
      break;
    }
  }
  if (r != kZelNOk) {
    unwind(net);
    return r;
  }
  // Set last, so that forward never accepts a net on which one of the steps above has failed.
  header(net)->flags |= kNetLive;
  return kZelNOk;
}

uint32_t cpuCreate(Net** out, Net* net, uint32_t, const void*, uint32_t, void* workspace, uint32_t,
                   uint64_t option) {
  // ZelN_CreateNet has already stored the workspace base, so the pointer serves only this test:
  // null is allowed when the net needs no workspace.
  if (workspace == nullptr && header(net)->workspaceSize != 0) {
    *out = nullptr;
    return kZelNBadArgument;
  }
  return createCommon(net, option);
}

uint32_t cpuCreateOwnWorkspace(Net**, Net* net, uint32_t, const void*, uint32_t, uint64_t option) {
  // The workspace is taken before the common steps. If one of those fails, unwind gives it back
  // through releaseOwnWorkspace.
  if (!takeOwnWorkspace(net)) return kZelNNoMemory;
  return createCommon(net, option);
}

uint32_t cpuForward(Net* net, uint64_t runOptions) {
  if (net == nullptr) {
    CPU_LOG("Error: ZelN_Net:%p.\n", static_cast<void*>(net));
    return kZelNNotLoaded;
  }
  const NetHeader* h = header(net);
  // Both bases and the live flag are needed. A destroyed net fails on the flag even though its
  // parameter base is still stored.
  if (h->workspaceBase == 0 || h->paramBase == 0 || !isLive(net)) {
    CPU_LOG("Error: ZelN_Net:%p.\n", static_cast<void*>(net));
    CPU_LOG("Error: Noload:%p, Param:%p .\n", reinterpret_cast<void*>(h->workspaceBase),
            reinterpret_cast<void*>(h->paramBase));
    return kZelNNotLoaded;
  }
  // The CPU backend does not use the partial-run lists: every pass walks the main lists.
  return mf_ZelN_ForwardPassResumable(net, runOptions, nullptr, nullptr, checkPlan, PassLists::kMain);
}

uint32_t cpuDestroy(Net* net) {
  // The flag is cleared at the end of a destroy, so a second call on the same block does nothing
  // and succeeds.
  if (!isLive(net)) return kZelNOk;
  const uint32_t a = mf_ZelN_DestroyOpEnvs(net);
  const uint32_t b = mf_ZelN_UnbindTensors(net);
  const uint32_t c = mf_ZelN_ClearIoPointers(net);
  mf_ZelN_ReleaseDeviceContext(contextOf(net), net);
  releaseOwnWorkspace(net);
  header(net)->flags &= ~kNetLive;
  // Every step runs even if an earlier one failed, and the first failure is the one reported: if
  // the unbinding and the pointer clearing both fail, the caller gets the code of the unbinding.
  return a != kZelNOk ? a : b != kZelNOk ? b : c;
}

// The setters here share one form: the caller's index is turned into the offset of its layer in
// the block, and the common routine works on that offset.
void setInputData(Net* net, uint32_t i, uint64_t a) {
  mf_ZelN_Net_SetInputData(net, mf_ZelN_InputAt(net, i), a);
}
uint32_t setInputDims(Net* net, uint32_t i, const uint32_t* d) {
  mf_ZelN_Net_SetInputDims(net, mf_ZelN_InputAt(net, i), d);
  return kZelNOk;
}
void setInputExtents(Net* net, uint32_t i, const uint32_t* v) {
  mf_ZelN_Net_SetInputExtents(net, mf_ZelN_InputAt(net, i), v);
}
void setInputType(Net* net, uint32_t i, uint32_t t) {
  mf_ZelN_Net_SetInputDataType(net, mf_ZelN_InputAt(net, i), t);
}
void setInputLayout(Net* net, uint32_t i, uint32_t l) {
  mf_ZelN_Net_SetInputLayout(net, mf_ZelN_InputAt(net, i), l);
}
float inputScale(Net* net, uint32_t i) {
  const uint32_t layer = mf_ZelN_InputAt(net, i);
  // Offset 0 means that no such input exists, and the neutral scale is answered. The value comes
  // from the layer itself, whereas an output's comes from a tensor.
  return layer == 0 ? 1.0f : at<LayerIo>(net, layer)->scale;
}
uint32_t inputZeroPoint(Net* net, uint32_t i) {
  const uint32_t layer = mf_ZelN_InputAt(net, i);
  return layer == 0 ? 0 : static_cast<uint32_t>(at<LayerIo>(net, layer)->zeroPoint);
}
void setOutputData(Net* net, uint32_t i, uint64_t a) {
  mf_ZelN_Net_SetOutputData(net, mf_ZelN_OutputAt(net, i), a);
}
void setOutputDims(Net* net, uint32_t i, const uint32_t* d) {
  mf_ZelN_Net_SetOutputDims(net, mf_ZelN_OutputAt(net, i), d);
}
void setOutputExtents(Net* net, uint32_t i, const uint32_t* v) {
  mf_ZelN_Net_SetOutputExtents(net, mf_ZelN_OutputAt(net, i), v);
}
void setOutputType(Net* net, uint32_t i, uint32_t t) {
  mf_ZelN_Net_SetOutputDataType(net, mf_ZelN_OutputAt(net, i), t);
}
void setOutputLayout(Net* net, uint32_t i, uint32_t l) {
  mf_ZelN_Net_SetOutputLayout(net, mf_ZelN_OutputAt(net, i), l);
}
// An output layer has no output tensor of its own, so its scale and zero point are those of the
// first tensor that feeds it. Null means a bad index or a layer without inputs.
const Tensor* outputTensor(Net* net, uint32_t i) {
  const uint32_t layer = mf_ZelN_OutputAt(net, i);
  if (layer == 0) return nullptr;
  const LayerHead* l = at<LayerHead>(net, layer);
  return l->inputs.count == 0 ? nullptr : at<Tensor>(net, listAt(net, l->inputs, 0));
}
float outputScale(Net* net, uint32_t i) {
  const Tensor* t = outputTensor(net, i);
  return t == nullptr ? 1.0f : t->scale;
}
uint32_t outputZeroPoint(Net* net, uint32_t i) {
  const Tensor* t = outputTensor(net, i);
  return t == nullptr ? 0 : static_cast<uint32_t>(t->zeroPoint);
}
uint32_t getInputDims(Net* net, uint32_t i, uint32_t* out, uint32_t capacity) {
  const uint32_t layer = mf_ZelN_InputAt(net, i);
  return layer == 0 ? 0 : mf_ZelN_Net_GetInputDims(net, layer, out, capacity);
}
uint32_t getOutputDims(Net* net, uint32_t i, uint32_t* out, uint32_t capacity) {
  const uint32_t layer = mf_ZelN_OutputAt(net, i);
  // The plan check goes along here but not for inputs.
  return layer == 0 ? 0 : mf_ZelN_Net_GetOutputDims(net, layer, out, capacity, checkPlan);
}
// ZelN_GetNetInfo may pass the header of a net that was never created, so nothing beyond stored
// header fields may be used.
uint32_t infoQuery(const void* netHeader, uint32_t key) {
  switch (key) {
    case 0x40000001u: return static_cast<const NetHeader*>(netHeader)->workspaceSize;
    case 0x80000001u:
    case 0x80000002u:
    case 0x80000004u: return 1;
    default: return 0;
  }
}
uint32_t setNetParam(Net* net, uint32_t id, const void* value, uint32_t type) {
  mf_ZelN_Net_SetParam(net, id, value, type);
  return kZelNOk;
}

DeviceCtx* cpuDeviceGet() { return &gCpuContext; }
void cpuDeviceRelease(DeviceCtx*, Net*) {}
// The operators read a constant's values packed, in place in the parameter blob. One that the blob
// holds with padded rows or slices is packed once into a copy of its own, kept in its backend data
// until the unbinding; a constant that two layers share is bound once.
uint32_t cpuBindConstant(DeviceCtx*, Net* net, uint32_t offset) {
  Tensor& t = *at<Tensor>(net, offset);
  ConstantLayout g;
  const uint8_t* src = constantSource(net, t);
  // A constant is left alone if it has no source, if another layer has already bound it, or if the
  // blob holds it packed. In the last case its data stays 0. The test on data relies on the create
  // call having cleared the stored addresses.
  if (src == nullptr || t.data != 0 || !constantLayout(t, &g) || g.packed() || g.values() == 0)
    return kZelNOk;
  void* copy = mf_ZelN_FastMalloc_Align16Byte(g.values() * g.elementSize);
  if (copy == nullptr) {
    CPU_LOG("Error: no memory for a packed copy of constant %u.\n", offset);
    return kZelNNoMemory;
  }
  packConstant(g, src, copy);
  t.data = reinterpret_cast<uint64_t>(copy);
  return kZelNOk;
}
void cpuUnbindConstant(DeviceCtx*, Net* net, uint32_t offset) {
  Tensor& t = *at<Tensor>(net, offset);
  mf_ZelN_FastFree_Align16Byte(dataOf<void>(t));
  // Back to 0, so that a later binding sees the constant as unbound and does not take the freed
  // copy for a live one.
  t.data = 0;
}

uint32_t cpuCreateMemPlan(DeviceCtx*, Net* net, uint32_t* out) {
  const uint32_t plan = ZelN_CreateObject(net, tagOf(kCpuPlanClass));
  if (plan != 0) *out = plan;
  return kZelNOk;
}

// The chooser's columns that pick a CPU class: float outputs, u8/u16 outputs, five-axis tensors.
enum Columns : uint8_t {
  kNoColumn = 0,
  kFloatColumn = 1,
  kByteColumn = 2,
  kFloatByteColumns = kFloatColumn | kByteColumn,
  kFiveDColumn = 4,
  kEveryColumn = kFloatByteColumns | kFiveDColumn,
};

// One entry may fill several columns of its row: kFloatByteColumns is 1 | 2 = 3 and enters the
// same class under both float and byte outputs.
struct ChoosableClass {
  uint32_t id;
  uint32_t opType;
  uint8_t columns;
};

// Class 846 stands in the chooser for OpType 103, and no list of this build has its record: choosing
// it fails the creation.
constexpr uint32_t kOpType103Class = 846;

// The included list expands the macro once for each class. Only the constant, the operator type
// and the columns are kept, so a class added to that list enters the chooser without a change
// here.
constexpr ChoosableClass kChoosable[] = {
#define OVRA_CPU_CLASS(constant, id, opType, columns, ...) {constant, static_cast<uint32_t>(opType), columns},
#include "ovra/format/cpu_classes.inc"
#undef OVRA_CPU_CLASS
    {kExternalOpClass, static_cast<uint32_t>(OpType::kExternalOp), kFloatByteColumns},
    {kOpType103Class, 103, kFloatColumn},
};

// CPU OpEnv classes by OpType: float, u8/u16 and 5-D columns (0 = none).
struct ChooserRow {
  uint32_t opType, floatClass, byteClass, fiveDClass;
};

constexpr uint32_t kChooserSize = [] {
  uint32_t largest = 0;
  for (const ChoosableClass& c : kChoosable) largest = std::max(largest, c.opType);
  // One more than the largest type, so that a type can index its row directly. The entry for 103
  // alone makes the table at least 104 rows long.
  return largest + 1;
}();

// One row an OpType, at its own position; each column of a row takes at most one class.
constexpr auto kChooser = [] {
  std::array<ChooserRow, kChooserSize> rows{};
  for (uint32_t op = 0; op < kChooserSize; ++op) rows[op].opType = op;
  for (const ChoosableClass& c : kChoosable) {
    ChooserRow& row = rows[c.opType];
    // A free column holds 0. A second claim turns it into ~0, which further claims leave as it is,
    // and the assertion below then stops the build.
    if ((c.columns & kFloatColumn) != 0) row.floatClass = row.floatClass == 0 ? c.id : ~0u;
    if ((c.columns & kByteColumn) != 0) row.byteClass = row.byteClass == 0 ? c.id : ~0u;
    if ((c.columns & kFiveDColumn) != 0) row.fiveDClass = row.fiveDClass == 0 ? c.id : ~0u;
  }
  return rows;
}();
static_assert(std::none_of(kChooser.begin(), kChooser.end(),
                           [](const ChooserRow& r) {
                             return r.floatClass == ~0u || r.byteClass == ~0u || r.fiveDClass == ~0u;
                           }),
              "two CPU classes claim one column of an OpType");

// The type can lie past the table, so the bound is tested before indexing. Types inside it that no
// class claims give a row of zeros.
const ChooserRow* chooserRow(uint32_t opType) { return opType < kChooserSize ? &kChooser[opType] : nullptr; }

// Before planning, the five extents hold alignment factors, one for each axis. With a factor of 8
// on the row axis, a row of 13 bytes would take 16.
void setAlignment(Tensor& t, uint32_t e0, uint32_t e1, uint32_t e2, uint32_t e3, uint32_t e4) {
  t.extents[0] = e0, t.extents[1] = e1, t.extents[2] = e2, t.extents[3] = e3, t.extents[4] = e4;
}

// Alignment words by output type: float32 planes to 4, 8-bit rows to 8, 16-bit rows to 4.
void alignFor(Tensor& t, bool fiveD) {
  switch (static_cast<DType>(t.dataType)) {
    case DType::kUint8: fiveD ? setAlignment(t, 1, 1, 1, 1, 8) : setAlignment(t, 1, 1, 1, 8, 1); break;
    // The five-axis flag is not looked at for 16-bit types. That holds because
    // ZelN_GenerateOpEnv_CPU passes it as true only for float32 and uint8 outputs.
    case DType::kUint16:
    case DType::kFloat16: setAlignment(t, 1, 1, 1, 4, 1); break;
    default: fiveD ? setAlignment(t, 1, 1, 1, 1, 4) : setAlignment(t, 1, 4, 1, 1, 1); break;
  }
}

// The 3x3 (strides 1, 2) and 1x1 convolutions that the cache-blocked class serves.
bool blockedConvFits(Net* net, uint32_t layer, bool floatColumn) {
  const auto& p = *at<ConvLayer>(net, layer);
  const LayerHead& l = p.head;
  if (l.inputs.count != 1 || l.outputs.count != 1 || p.dilationH != 1 || p.dilationW != 1) return false;
  const Tensor& in = *at<Tensor>(net, listAt(net, l.inputs, 0));
  const Tensor& out = *at<Tensor>(net, listAt(net, l.outputs, 0));
  const bool k3 =
      p.kernelH == 3 && p.kernelW == 3 && p.strideH == p.strideW && (p.strideH == 1 || p.strideH == 2);
  const bool k1 = p.kernelH == 1 && p.kernelW == 1 && p.strideH == 1 && p.strideW == 1;
  // Depthwise means one group per channel on both sides. With 32 channels in and out, group 32 and
  // a 3x3 kernel at stride 2 passes, but group 4 fails, and so does a 1x1 kernel with group 32.
  const bool depthwise = p.group == in.c && p.group == out.c;
  const bool shape = (depthwise && k3) || (p.group == 1 && (k3 || k1));
  if (!shape || p.word100 != 1 || p.padKind != 0) return false;
  // Float and 8-bit layers are limited by different fields, so the caller has to say which kind it
  // has.
  if (floatColumn) return load<float>(&p, 40) == 0.0f && p.activation < 4;
  return p.word140 == 0;
}

}  // namespace

bool takeOwnWorkspace(Net* net) {
  NetHeader* h = header(net);
  // Flag and base are cleared first, so if the allocation fails releaseOwnWorkspace finds nothing
  // to free. A net that needs no workspace succeeds with both still clear.
  h->flags &= ~kOwnWorkspace;
  h->workspaceBase = 0;
  if (h->workspaceSize == 0) return true;
  void* workspace = allocateWorkspace(h->workspaceSize);
  if (workspace == nullptr) return false;
  h->workspaceBase = reinterpret_cast<uint64_t>(workspace) - kBaseBias;
  h->flags |= kOwnWorkspace;
  return true;
}

void releaseOwnWorkspace(Net* net) {
  NetHeader* h = header(net);
  // Without the flag the memory belongs to the caller, so neither it nor the stored base is
  // touched.
  if ((h->flags & kOwnWorkspace) == 0) return;
  h->flags &= ~kOwnWorkspace;
  if (h->workspaceBase != 0)
    freeWorkspace(reinterpret_cast<void*>(static_cast<uintptr_t>(h->workspaceBase + kBaseBias)));
  h->workspaceBase = 0;
}

// Slots set to null or not named here, such as the version query, make the C interface answer
// kZelNUnsupported for a CPU net.
const NetOps kCpuNetOps = {
    .create = cpuCreate,
    .forward = cpuForward,
    .destroy = cpuDestroy,
    .setInputData = setInputData,
    .getInputTensor = nullptr,
    .setInputDims = setInputDims,
    .setInputExtents = setInputExtents,
    .setInputDataType = setInputType,
    .setInputLayout = setInputLayout,
    .inputScale = inputScale,
    .inputZeroPoint = inputZeroPoint,
    .setOutputData = setOutputData,
    .getOutputTensor = nullptr,
    .setOutputDims = setOutputDims,
    .setOutputExtents = setOutputExtents,
    .setOutputDataType = setOutputType,
    .setOutputLayout = setOutputLayout,
    .outputScale = outputScale,
    .outputZeroPoint = outputZeroPoint,
    .reserved = refuseReserved,
    .createOwnWorkspace = cpuCreateOwnWorkspace,
    .getInputDims = getInputDims,
    .getOutputDims = getOutputDims,
    .infoQuery = infoQuery,
    .setNetParam = setNetParam,
};

// The common binding and creation routines reach this backend through these entries, with the
// context from getContext as the first argument.
const DeviceOps kCpuDeviceOps = {
    .getContext = cpuDeviceGet,
    .init = nullptr,
    .release = cpuDeviceRelease,
    .bindTensor = cpuBindConstant,
    .unbindTensor = cpuUnbindConstant,
    .createMemPlan = cpuCreateMemPlan,
    .generateOpEnv = ZelN_GenerateOpEnv_CPU,
};

uint32_t cpuClassFor(uint32_t opType, uint32_t outputType, bool fiveD) {
  const ChooserRow* row = chooserRow(opType);
  if (row == nullptr) return 0;
  // For five-axis tensors the output type plays no part here, so the caller filters the types
  // first. Otherwise uint8 and uint16 take the byte column, and all other types, float16 and int32
  // among them, take the float column.
  if (fiveD) return row->fiveDClass;
  const bool bytes = outputType == static_cast<uint32_t>(DType::kUint8) ||
                     outputType == static_cast<uint32_t>(DType::kUint16);
  return bytes ? row->byteClass : row->floatClass;
}

uint32_t ZelN_GenerateOpEnv_CPU(DeviceCtx*, Net* net, uint32_t layer) {
  // A layer that already has an operator object is refused, since making another would lose track
  // of the first.
  if (layer == 0 || at<LayerHead>(net, layer)->opEnv != 0) return kZelNBadArgument;
  const LayerDef* def = layerDefOf(net, layer);
  if (def == nullptr) return kZelNNoMemory;
  const uint32_t op = def->opType;
  LayerHead& l = *at<LayerHead>(net, layer);
  Tensor* in = l.inputs.count == 0 ? nullptr : at<Tensor>(net, listAt(net, l.inputs, 0));
  // An id of 0 or a failed creation leaves the layer as it was. With two outputs of which only the
  // first finds a class, the first object therefore stays.
  const auto make = [&](uint32_t id) {
    const uint32_t env = id == 0 ? 0 : ZelN_CreateObject(net, tagOf(id));
    if (env == 0) return;
    // Only the OpEnv made for the last output stays; an earlier one goes back to the pool.
    if (at<LayerHead>(net, layer)->opEnv != 0) ZelN_DestroyObject(net, at<LayerHead>(net, layer)->opEnv);
    at<LayerHead>(net, layer)->opEnv = env;
  };
  if (def == layers::layerTypeOf(0)->def) {  // the Output layer: no output tensor of its own
    const bool narrow = in != nullptr && (in->dataType == static_cast<uint32_t>(DType::kUint8) ||
                                          in->dataType == static_cast<uint32_t>(DType::kUint16) ||
                                          in->dataType == static_cast<uint32_t>(DType::kFloat16));
    // With no output tensor to align, the narrow types are aligned on the input instead. A float32
    // input keeps the factors it has.
    if (narrow) alignFor(*in, false);
    make(kCpuOutputClass);
  } else {
    for (uint32_t i = 0; i < l.outputs.count; ++i) {
      Tensor& out = *at<Tensor>(net, listAt(net, at<LayerHead>(net, layer)->outputs, i));
      const bool fiveD = out.layout == static_cast<uint32_t>(Layout::kPlanar5D) ||
                         (in != nullptr && in->layout == static_cast<uint32_t>(Layout::kPlanar5D));
      uint32_t saved[5];
      // alignFor overwrites the factors, so they are kept here for the two operator types that
      // must end up with their stored ones.
      for (uint32_t k = 0; k < 5; ++k) saved[k] = out.extents[k];
      uint32_t id;
      if (fiveD) {
        const bool typed = out.dataType == static_cast<uint32_t>(DType::kFloat32) ||
                           out.dataType == static_cast<uint32_t>(DType::kUint8);
        // The alignment follows the output's own layout, while the class follows either side. A
        // four-axis output made from a five-axis input gets four-axis factors but a class from the
        // five-axis column.
        if (typed) alignFor(out, out.layout == static_cast<uint32_t>(Layout::kPlanar5D));
        id = typed ? cpuClassFor(op, out.dataType, true) : 0;
      } else {
        alignFor(out, false);
        if (op == kExternalOpType || op == kFixPointOpType) {
          for (uint32_t k = 0; k < 5; ++k) out.extents[k] = saved[k];
        }
        id = cpuClassFor(op, out.dataType, false);
      }
      // Only a layer that would get the general convolution class is considered, so a different
      // choice by the table stands.
      if (op == kConvOpType && id == kCpuConvClass && !fiveD) {
        // The float column's other types (int32 and the rest) keep the general class.
        const bool floatColumn = out.dataType == static_cast<uint32_t>(DType::kFloat32) ||
                                 out.dataType == static_cast<uint32_t>(DType::kFloat16);
        const bool u8 = out.dataType == static_cast<uint32_t>(DType::kUint8);
        // The cache-blocked class takes the layer when this build has it; else the general one stays.
        if ((floatColumn || u8) && blockedConvFits(net, layer, floatColumn) &&
            classEntryAt(static_cast<uint32_t>(std::max(classIndexOf(kCpuConvCachedClass), 0))) != nullptr) {
          id = kCpuConvCachedClass;
        }
      }
      make(id);
    }
  }
  // Success means that at least one object was made. An operator type without a fitting class ends
  // here with the same code as a full pool.
  return at<LayerHead>(net, layer)->opEnv == 0 ? kZelNNoMemory : kZelNOk;
}

}  // namespace vorta::ovra
