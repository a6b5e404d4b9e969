#include "ovra/engine/cpu_backend.h"

#include <algorithm>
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

constexpr uint32_t kFixPointOpType = 66;
constexpr uint32_t kConvOpType = 2;
constexpr uint32_t kConvClass = 109;
constexpr uint32_t kBlockedConvClass = 879;

// Log lines of the backend carry the function and the line.
#define CPU_LOG(...)                            \
  do {                                          \
    std::printf("%s@%d: ", __func__, __LINE__); \
    std::printf(__VA_ARGS__);                   \
  } while (0)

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
  auto* raw = static_cast<uint8_t*>(std::malloc(uint64_t{size} + 16));
  if (raw == nullptr) return nullptr;
  auto* workspace = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + 16) & ~uintptr_t{15});
  workspace[-1] = static_cast<uint8_t>(workspace - raw);
  return workspace;
}
void freeWorkspace(void* workspace) {
  auto* w = static_cast<uint8_t*>(workspace);
  std::free(w - w[-1]);
}

// Undoes a create that failed part-way, so that nothing stays taken and a later destroy is harmless.
void unwind(Net* net) {
  mf_ZelN_DestroyOpEnvs(net);
  mf_ZelN_UnbindTensors(net);
  mf_ZelN_ClearIoPointers(net);
  if (contextOf(net) != nullptr) mf_ZelN_ReleaseDeviceContext(contextOf(net), net);
  releaseOwnWorkspace(net);
  header(net)->flags &= ~kNetLive;
}

// Steps 2 to 6 of create.
uint32_t createCommon(Net* net, uint64_t option) {
  NetHeader* h = header(net);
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
    const auto* options = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(option));
    const U32Array& ops = header(net)->ops;
    for (uint32_t i = 0; i < ops.count; ++i) {
      const uint32_t layer = arrayData(net, header(net)->ops)[i];
      const LayerDef* def = layerDefOf(net, layer);
      if (def == nullptr || def->opType != kExternalOpType) continue;
      r = mf_ZelN_InitExternalOp(net, at<LayerHead>(net, layer)->opEnv, layer, options);
      break;
    }
  }
  if (r != kZelNOk) {
    unwind(net);
    return r;
  }
  header(net)->flags |= kNetLive;
  return kZelNOk;
}

uint32_t cpuCreate(Net** out, Net* net, uint32_t, const void*, uint32_t, void* workspace, uint32_t,
                   uint64_t option) {
  if (workspace == nullptr && header(net)->workspaceSize != 0) {
    *out = nullptr;
    return kZelNBadArgument;
  }
  return createCommon(net, option);
}

uint32_t cpuCreateOwnWorkspace(Net**, Net* net, uint32_t, const void*, uint32_t, uint64_t option) {
  if (!takeOwnWorkspace(net)) return kZelNNoMemory;
  return createCommon(net, option);
}

uint32_t cpuForward(Net* net, uint64_t runOptions) {
  if (net == nullptr) {
    CPU_LOG("Error: ZelN_Net:%p.\n", static_cast<void*>(net));
    return kZelNNotLoaded;
  }
  const NetHeader* h = header(net);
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
  if (!isLive(net)) return kZelNOk;
  const uint32_t a = mf_ZelN_DestroyOpEnvs(net);
  const uint32_t b = mf_ZelN_UnbindTensors(net);
  const uint32_t c = mf_ZelN_ClearIoPointers(net);
  mf_ZelN_ReleaseDeviceContext(contextOf(net), net);
  releaseOwnWorkspace(net);
  header(net)->flags &= ~kNetLive;
  return a != kZelNOk ? a : b != kZelNOk ? b : c;
}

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
  return layer == 0 ? 0 : mf_ZelN_Net_GetOutputDims(net, layer, out, capacity, checkPlan);
}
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
  t.data = 0;
}

uint32_t cpuCreateMemPlan(DeviceCtx*, Net* net, uint32_t* out) {
  const uint32_t plan = ZelN_CreateObject(net, tagOf(kCpuPlanClass));
  if (plan != 0) *out = plan;
  return kZelNOk;
}

// CPU OpEnv classes by OpType: float, u8/u16 and 5-D columns (0 = none).
struct ChooserRow {
  uint32_t opType, floatClass, byteClass, fiveDClass;
};
constexpr ChooserRow kChooser[] = {
    {0, 108, 108, 108},   // Output
    {1, 107, 107, 107},   // Input
    {2, 109, 109, 0},     // Conv
    {3, 110, 110, 0},     // Pooling
    {4, 111, 111, 0},     // ReLU
    {5, 133, 133, 0},     // InnerProduct
    {6, 134, 134, 0},     // Softmax
    {7, 253, 253, 0},     // Permute
    {8, 252, 252, 0},     // Flatten
    {9, 112, 112, 0},     // Concat
    {10, 254, 254, 869},  // Reshape
    {11, 258, 258, 0},    // Sigmoid
    {13, 828, 0, 0},      // Dequantize
    {14, 113, 113, 0},    // Identity
    {15, 131, 131, 870},  // Eltwise
    {16, 257, 257, 0},    // PReLU
    {17, 255, 255, 0},    // Slice
    {18, 259, 259, 0},    // ShuffleChannel
    {19, 256, 256, 0},    // UpSample
    {20, 378, 0, 0},      // PriorBox
    {21, 132, 132, 0},    // DeConv
    {23, 260, 260, 0},    // ResizeBilinear
    {25, 408, 408, 0},    // Scale
    {27, 449, 449, 871},  // Transpose
    {28, 459, 0, 0},      // Depth2Space
    {29, 1042, 0, 0},     // Space2Depth
    {33, 410, 410, 0},    // ResizeNearestNeighbor
    {34, 261, 0, 0},      // ReLU6
    {35, 477, 477, 0},    // InstanceNorm
    {36, 274, 274, 0},    // Reduction
    {37, 409, 0, 0},      // Normalize
    {38, 645, 645, 0},    // NV21ToRGB
    {40, 615, 615, 0},    // ShuffleChannelConcat
    {42, 687, 687, 0},    // RGBToNV21
    {43, 616, 616, 0},    // TanH
    {44, 622, 0, 0},      // Clamp
    {45, 830, 0, 0},      // Unpooling
    {48, 842, 1032, 0},   // Tile
    {50, 624, 624, 0},    // Axpy
    {51, 379, 0, 0},      // DetectionOutput
    {52, 621, 621, 0},    // HardSwish
    {55, 446, 0, 0},      // OpType 55
    {57, 0, 0, 867},      // Conv3D
    {59, 623, 0, 0},      // EqualSelect
    {60, 620, 620, 0},    // OpType 60
    {61, 1034, 1034, 0},  // StridedSlice
    {63, 629, 0, 0},      // NormalizeNN
    {64, 704, 704, 0},    // external accelerator layer
    {65, 0, 0, 868},      // Pooling3D
    {66, 702, 702, 0},    // fixPoint
    {67, 703, 703, 0},    // unfixPoint
    {69, 644, 644, 0},    // Crop
    {70, 1053, 0, 0},     // DataTypeConvert
    {71, 648, 648, 0},    // YV12ToRGB
    {73, 653, 653, 0},    // Crop_YV12ToRGB_Resize
    {74, 681, 681, 0},    // Crop_Resize
    {75, 682, 682, 0},    // RGBToYV12
    {76, 685, 685, 0},    // I420ToRGB
    {77, 683, 683, 0},    // RGBToI420
    {78, 686, 686, 0},    // YUV422PToRGB
    {79, 684, 684, 0},    // RGBToYUV422P
    {80, 689, 689, 0},    // YUYVToRGB
    {81, 688, 688, 0},    // RGBToYUYV
    {83, 693, 693, 0},    // Crop_I420ToRGB_Resize
    {85, 700, 700, 0},    // Crop_Rotate_Resize
    {88, 737, 737, 0},    // Crop_YV12ToRGB_Rotate_Resize
    {89, 735, 735, 0},    // Crop_NV21ToRGB_Resize
    {90, 736, 736, 0},    // Crop_NV21ToRGB_Rotate_Resize
    {91, 738, 738, 0},    // Crop_YUV422PToRGB_Resize
    {92, 739, 739, 0},    // Crop_YUV422PToRGB_Rotate_Resize
    {93, 740, 740, 0},    // Crop_YUYVToRGB_Resize
    {94, 741, 741, 0},    // Crop_YUYVToRGB_Rotate_Resize
    {98, 743, 743, 0},    // Crop_RGBToGray_Rotate_Resize
    {99, 744, 744, 0},    // Crop_YPlaneToGray_Rotate_Resize
    {100, 745, 745, 0},   // Crop_YUYVToGray_Rotate_Resize
    {101, 742, 742, 0},   // Crop_I420ToRGB_Rotate_Resize
    {102, 824, 0, 0},     // MatMul
    {103, 846, 0, 0},     // OpType 103
    {104, 999, 999, 0},   // ArgMax
    {111, 1052, 0, 0},    // Gather
    {116, 976, 0, 0},     // HardSigmoid
    {119, 992, 992, 0},   // Crop_NV21ToI444_Resize
    {121, 991, 991, 0},   // Crop_UYVYToI444_Resize
};

const ChooserRow* chooserRow(uint32_t opType) {
  for (const ChooserRow& row : kChooser) {
    if (row.opType == opType) return &row;
  }
  return nullptr;
}

void setAlignment(Tensor& t, uint32_t e0, uint32_t e1, uint32_t e2, uint32_t e3, uint32_t e4) {
  t.extents[0] = e0, t.extents[1] = e1, t.extents[2] = e2, t.extents[3] = e3, t.extents[4] = e4;
}

// Alignment words by output type: float32 planes to 4, 8-bit rows to 8, 16-bit rows to 4.
void alignFor(Tensor& t, bool fiveD) {
  switch (static_cast<DType>(t.dataType)) {
    case DType::kUint8: fiveD ? setAlignment(t, 1, 1, 1, 1, 8) : setAlignment(t, 1, 1, 1, 8, 1); break;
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
  const bool depthwise = p.group == in.c && p.group == out.c;
  const bool shape = (depthwise && k3) || (p.group == 1 && (k3 || k1));
  if (!shape || p.word100 != 1 || p.padKind != 0) return false;
  if (floatColumn) return load<float>(&p, 40) == 0.0f && p.activation < 4;
  return p.word140 == 0;
}

}  // namespace

bool takeOwnWorkspace(Net* net) {
  NetHeader* h = header(net);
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
  if ((h->flags & kOwnWorkspace) == 0) return;
  h->flags &= ~kOwnWorkspace;
  if (h->workspaceBase != 0)
    freeWorkspace(reinterpret_cast<void*>(static_cast<uintptr_t>(h->workspaceBase + kBaseBias)));
  h->workspaceBase = 0;
}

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
  if (fiveD) return row->fiveDClass;
  const bool bytes = outputType == static_cast<uint32_t>(DType::kUint8) ||
                     outputType == static_cast<uint32_t>(DType::kUint16);
  return bytes ? row->byteClass : row->floatClass;
}

uint32_t ZelN_GenerateOpEnv_CPU(DeviceCtx*, Net* net, uint32_t layer) {
  if (layer == 0 || at<LayerHead>(net, layer)->opEnv != 0) return kZelNBadArgument;
  const LayerDef* def = layerDefOf(net, layer);
  if (def == nullptr) return kZelNNoMemory;
  const uint32_t op = def->opType;
  LayerHead& l = *at<LayerHead>(net, layer);
  Tensor* in = l.inputs.count == 0 ? nullptr : at<Tensor>(net, listAt(net, l.inputs, 0));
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
    if (narrow) alignFor(*in, false);
    make(kCpuOutputClass);
  } else {
    for (uint32_t i = 0; i < l.outputs.count; ++i) {
      Tensor& out = *at<Tensor>(net, listAt(net, at<LayerHead>(net, layer)->outputs, i));
      const bool fiveD = out.layout == static_cast<uint32_t>(Layout::kPlanar5D) ||
                         (in != nullptr && in->layout == static_cast<uint32_t>(Layout::kPlanar5D));
      uint32_t saved[5];
      for (uint32_t k = 0; k < 5; ++k) saved[k] = out.extents[k];
      uint32_t id;
      if (fiveD) {
        const bool typed = out.dataType == static_cast<uint32_t>(DType::kFloat32) ||
                           out.dataType == static_cast<uint32_t>(DType::kUint8);
        if (typed) alignFor(out, out.layout == static_cast<uint32_t>(Layout::kPlanar5D));
        id = typed ? cpuClassFor(op, out.dataType, true) : 0;
      } else {
        alignFor(out, false);
        if (op == kExternalOpType || op == kFixPointOpType) {
          for (uint32_t k = 0; k < 5; ++k) out.extents[k] = saved[k];
        }
        id = cpuClassFor(op, out.dataType, false);
      }
      if (op == kConvOpType && id == kConvClass && !fiveD) {
        // The float column's other types (int32 and the rest) keep the general class.
        const bool floatColumn = out.dataType == static_cast<uint32_t>(DType::kFloat32) ||
                                 out.dataType == static_cast<uint32_t>(DType::kFloat16);
        const bool u8 = out.dataType == static_cast<uint32_t>(DType::kUint8);
        // The cache-blocked class takes the layer when this build has it; else the general one stays.
        if ((floatColumn || u8) && blockedConvFits(net, layer, floatColumn) &&
            classEntryAt(static_cast<uint32_t>(std::max(classIndexOf(kBlockedConvClass), 0))) != nullptr) {
          id = kBlockedConvClass;
        }
      }
      make(id);
    }
  }
  return at<LayerHead>(net, layer)->opEnv == 0 ? kZelNNoMemory : kZelNOk;
}

}  // namespace vorta::ovra
