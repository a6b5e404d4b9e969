#include "models/builder/net_builder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <numeric>
#include <type_traits>

#include "models/builder/conv3d_packing.h"
#include "models/builder/conv_packing.h"
#include "models/builder/quantiser.h"
#include "ovra/core/class_ids.h"
#include "ovra/core/cpu_plan.h"
#include "ovra/cpu/conv_cached_op.h"
#include "ovra/cpu/cpu_classes.h"
#include "ovra/cpu/kernels/conv3d.h"
#include "ovra/cpu/kernels/conv_cached.h"
#include "ovra/engine/backend_records.h"
#include "ovra/engine/gpu_backend.h"
#include "ovra/engine/graph.h"
#include "ovra/engine/object_table.h"
#include "ovra/engine/partial_run.h"
#include "ovra/format/arrays.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/layer_records.h"
#include "ovra/format/net_header.h"
#include "ovra/format/pool.h"
#include "ovra/format/tensor.h"
#include "ovra/layers/layer_catalogue.h"
#include "ovra/offload/external_op.h"
#include "ovra/opencl/ocl_classes.h"
#include "ovra/vulkan/conv_weights.h"
#include "ovra/vulkan/memory_plan.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::builder {
namespace {

constexpr uint32_t kRevision = kEngineBuild;  // at or above every revision threshold of the operators
constexpr uint32_t kWorkspaceSpan = 0xC0000000u;
constexpr uint32_t kRunTimePool = 1024;  // pool bytes left free for the engine's own bookkeeping
constexpr uint32_t kConstantAlign = 16;
// The OpenCL workspace holds only the handle of the device copy of the parameter blob.
constexpr uint32_t kOclWorkspace = 16;
constexpr uint32_t kEnvTensorWord = 2;
constexpr uint32_t kInputOpType = 1;
constexpr uint32_t kOutputOpType = 0;
constexpr uint32_t kConvOpType = 2;
constexpr uint32_t kReluOpType = 4;
constexpr uint32_t kInnerProductOpType = 5;
constexpr uint32_t kIdentityOpType = 14;
constexpr uint32_t kEltwiseOpType = 15;
constexpr uint32_t kEltwiseActivationWord = 20;
constexpr uint32_t kConv3DOpType = 57;
constexpr uint32_t kRecordBytes = 1024;  // room for any layer record when reading its parameters

// The caller layout of a net input or output over a tensor of `layout`.
uint32_t fiveD(uint32_t layout) {
  return layout == static_cast<uint32_t>(Layout::kPlanar5D) ? layout : static_cast<uint32_t>(Layout::kPlanar);
}

uint32_t newList(Net* net, IndexList& list, const std::vector<uint32_t>& values) {
  mf_ZelN_ListInit(net, &list, static_cast<uint32_t>(values.size()));
  if (list.count != values.size()) return kZelNNoMemory;
  for (uint32_t i = 0; i < values.size(); ++i) listSet(net, list, i, values[i]);
  return kZelNOk;
}

uint32_t append(Net* net, U32Array NetHeader::*field, uint32_t value) {
  U32Array& array = header(net)->*field;
  const uint32_t before = array.count;
  mf_ZelN_U32ArrayInsert(net, &(header(net)->*field), before, value);
  return (header(net)->*field).count == before + 1 ? kZelNOk : kZelNNoMemory;
}

// Turns every type word back into its tag: index values belong to one build, blobs carry tags.
void retag(Net* net, uint32_t offset) {
  if (offset == 0) return;
  uint32_t& word = *at<uint32_t>(net, offset);
  if (const uint32_t id = classIdOfWord(word)) word = tagOf(id);
}

// A constant tensor whose data goes to the parameter blob; its offset in the block, 0 when full.
uint32_t newConstant(Net* net, std::vector<uint8_t>& param, const Constant& k, uint32_t align) {
  const uint32_t offset = mf_ZelN_NewTensor(net);
  if (offset == 0) return 0;
  Tensor& t = *at<Tensor>(net, offset);
  t.n = k.n, t.c = k.c, t.h = k.h, t.w = k.w;
  t.dataType = static_cast<uint32_t>(k.type);
  t.zeroPoint = k.zeroPoint;
  t.scale = k.scale;
  t.layout = k.layout;
  param.resize((param.size() + align - 1) & ~size_t{align - 1});
  t.dataRef = static_cast<uint32_t>(param.size()) + kBaseBias;
  param.insert(param.end(), k.bytes.begin(), k.bytes.end());
  return offset;
}

// OpenCL OpEnv classes by OpType.
struct OclChoice {
  uint32_t opType, classId;
};
constexpr OclChoice kOclChooser[] = {
    {0, ocl::kOclOutputClass},
    {1, ocl::kOclInputClass},
    {2, ocl::kOclConvClass},
    {3, ocl::kOclPoolingClass},
    {4, ocl::kOclReluClass},
    {5, ocl::kOclInnerProductClass},
    {6, ocl::kOclSoftmaxClass},
    {7, ocl::kOclPermuteClass},
    {9, ocl::kOclConcatClass},
    {10, ocl::kOclReshapeClass},
    {11, ocl::kOclSigmoidClass},
    {15, ocl::kOclEltwiseClass},
    {16, ocl::kOclPreluClass},
    {17, ocl::kOclSliceClass},
    {18, ocl::kOclShuffleChannelClass},
    {19, ocl::kOclUpSampleClass},
    {20, ocl::kOclPriorBoxClass},
    {21, ocl::kOclDeconvClass},
    {23, ocl::kOclResizeBilinearClass},
    {25, ocl::kOclScaleClass},
    {26, ocl::kOclPadding3dClass},
    {27, ocl::kOclTransposeClass},
    {28, ocl::kOclDepth2SpaceClass},
    {29, ocl::kOclSpace2DepthClass},
    {33, ocl::kOclResizeNearestClass},
    {34, ocl::kOclRelu6Class},
    {35, ocl::kOclInstanceNormClass},
    {36, ocl::kOclReductionClass},
    {38, ocl::kOclNv21ToRgbClass},
    {40, ocl::kOclShuffleChannelConcatClass},
    {42, ocl::kOclRgbToNv21Class},
    {43, ocl::kOclTanhClass},
    {44, ocl::kOclClampClass},
    {46, ocl::kOclMathClass},
    {47, ocl::kOclGroupNormClass},
    {48, ocl::kOclTileClass},
    {52, ocl::kOclHardSwishClass},
    {56, ocl::kOclUpSample3dClass},
    {57, ocl::kOclWinograd3dClass},
    {59, ocl::kOclEqualSelectClass},
    {60, ocl::kOclChannelMaxNormClass},
    {61, ocl::kOclStridedSliceClass},
    {63, ocl::kOclNormalizeNNClass},
    {65, ocl::kOclPooling3dClass},
    {68, ocl::kOclPaddingClass},
    {69, ocl::kOclCropClass},
    {82, ocl::kOclLstmClass},
    {102, ocl::kOclMatMulClass},
    {104, ocl::kOclArgMaxClass},
    {105, ocl::kOclInstanceNormMadClass},
    {107, ocl::kOclGridSampleClass},
    {108, ocl::kOclArgMinClass},
    {111, ocl::kOclGatherClass},
    {112, ocl::kOclTopKClass},
    {115, ocl::kOclGroupLayerNormClass},
    {116, ocl::kOclHardSigmoidClass},
    {128, ocl::kOclCompareClass},
};

// Wide 3 x 3 stride-1 convolutions of one group take the Winograd class, whose transform pays off
// once both sides have many channels.
constexpr uint32_t kWinogradChannels = 16;
bool winogradFits(Net* net, uint32_t layer) {
  const auto& p = *at<ConvLayer>(net, layer);
  const LayerHead& l = p.head;
  if (l.inputs.count != 1 || l.outputs.count != 1 || l.constants.count == 0) return false;
  const Tensor& in = *at<Tensor>(net, listAt(net, l.inputs, 0));
  const Tensor& out = *at<Tensor>(net, listAt(net, l.outputs, 0));
  return p.kernelH == 3 && p.kernelW == 3 && p.strideH == 1 && p.strideW == 1 && p.dilationH == 1 &&
         p.dilationW == 1 && p.group == 1 && p.padLeft >= 0 && p.padTop >= 0 && in.c >= kWinogradChannels &&
         out.c >= kWinogradChannels && in.n == 1;
}

// The OpenCL Transpose class's mode for the layer's permutation at bytes 40-56: a swap of the rows
// and columns (1), of the channels and depths of a 5-D tensor (2); any other order is permuted (9).
// Mode 0 is left to stored nets: its plane groups are fixed layer words, which a reshape of the
// batch or the channels would outdate.
void chooseTransposeMode(Net* net, uint32_t layer, uint32_t env) {
  int32_t p[5];
  std::memcpy(p, net + layer + 40, sizeof(p));
  const auto is = [&](std::array<int32_t, 5> q) { return std::equal(q.begin(), q.end(), p); };
  const uint32_t mode = is({0, 1, 3, 2, 0}) || is({0, 1, 2, 4, 3}) ? 1 : is({0, 2, 1, 3, 4}) ? 2 : 9;
  at<uint32_t>(net, env)[ocl::kClassWord + ocl::kTransposeModeWord] = mode;
}

// An inner product runs along the rows when the input's width is the layer's last-axis width, as its
// shape rule has it, and over the whole input otherwise.
constexpr uint32_t kLastAxisWidthAt = 68;
uint32_t innerProductAxis(Net* net, uint32_t layer) {
  const LayerHead& l = *at<LayerHead>(net, layer);
  if (l.inputs.count == 0) return 0;
  const Tensor& in = *at<Tensor>(net, listAt(net, l.inputs, 0));
  return in.w == load<uint32_t>(&l, kLastAxisWidthAt) ? 2 : 0;
}

uint32_t oclClassFor(uint32_t opType) {
  for (const OclChoice& c : kOclChooser)
    if (c.opType == opType) return c.classId;
  return 0;
}

const cpu::CpuClass* cpuClass(uint32_t id) {
  for (const cpu::CpuClass& c : cpu::kCpuClasses) {
    if (c.id == id) return &c;
  }
  return id == kExternalOpRow.id ? &kExternalOpRow : nullptr;
}

// Writes `packed` as the layer's weights, at the end of the parameter blob when it outgrows them.
template <class T>
void replaceWeights(std::vector<uint8_t>& param, Tensor& w, const std::vector<T>& packed, DType type) {
  const size_t had = size_t{w.n} * w.c * w.h * w.w * elementSize(w.dataType);
  if (packed.size() * sizeof(T) != had) {
    param.resize((param.size() + kConstantAlign - 1) & ~size_t{kConstantAlign - 1});
    w.dataRef = static_cast<uint32_t>(param.size()) + kBaseBias;
    param.resize(param.size() + packed.size() * sizeof(T));
    w.n = w.h = w.w = 1;
    w.c = static_cast<uint32_t>(packed.size());
  }
  w.dataType = static_cast<uint32_t>(type);
  std::memcpy(param.data() + (w.dataRef - kBaseBias), packed.data(), packed.size() * sizeof(T));
}

template <class T>
std::vector<T> plainWeights(const std::vector<uint8_t>& param, const Tensor& w, size_t count) {
  std::vector<T> plain(count);
  std::memcpy(plain.data(), param.data() + (w.dataRef - kBaseBias), count * sizeof(T));
  return plain;
}

// The 8-bit kernels take input bytes raw: the input zero point's share of every sum moves into the
// bias, sum over the channel's weights of -zeroPoint x (w - weight zero point).
uint32_t foldInputZeroPoint(Net* net, std::vector<uint8_t>& param, uint32_t layer,
                            const std::vector<uint8_t>& plain, uint32_t perChannel) {
  const auto& L = *at<ConvLayer>(net, layer);
  const Tensor& in = *at<Tensor>(net, listAt(net, L.head.inputs, 0));
  const Tensor& w = *at<Tensor>(net, listAt(net, L.head.constants, 0));
  if (in.zeroPoint == 0) return kZelNOk;
  if (L.hasBias == 0 || L.head.constants.count < 2) return kZelNBadArgument;
  const Tensor& b = *at<Tensor>(net, listAt(net, L.head.constants, 1));
  if (b.dataType != static_cast<uint32_t>(DType::kInt32) ||
      size_t{b.n} * b.c * b.h * b.w < plain.size() / perChannel)
    return kZelNBadArgument;
  auto* bias = reinterpret_cast<int32_t*>(param.data() + (b.dataRef - kBaseBias));
  for (size_t o = 0; o < plain.size() / perChannel; ++o) {
    int64_t sum = 0;
    for (uint32_t i = 0; i < perChannel; ++i)
      sum += int64_t{plain[o * perChannel + i]} - (w.zeroPoint & 0xFF);
    int32_t value = 0;
    std::memcpy(&value, bias + o, sizeof value);
    value = static_cast<int32_t>(value - sum * in.zeroPoint);
    std::memcpy(bias + o, &value, sizeof value);
  }
  return kZelNOk;
}

// The same for a sliding-window 8-bit Conv of plain weights and one weight zero point; per-channel
// zero points (record word 35 at 1) stay as they are.
uint32_t foldPlainInputZeroPoint(Net* net, std::vector<uint8_t>& param, uint32_t layer) {
  const auto& L = *at<ConvLayer>(net, layer);
  if (L.word140 == 1 || L.head.constants.count == 0 || L.head.inputs.count == 0 || L.head.outputs.count == 0)
    return kZelNOk;
  const Tensor& w = *at<Tensor>(net, listAt(net, L.head.constants, 0));
  const Tensor& out = *at<Tensor>(net, listAt(net, L.head.outputs, 0));
  const size_t count = size_t{w.n} * w.c * w.h * w.w;
  if (w.dataType != static_cast<uint32_t>(DType::kUint8) || out.c == 0 || count % out.c != 0) return kZelNOk;
  return foldInputZeroPoint(net, param, layer, plainWeights<uint8_t>(param, w, count),
                            static_cast<uint32_t>(count / out.c));
}

// Re-lays a cache-blocked Conv's weights for its kernel (depthwise ones stay plain) and, for 8-bit
// layers, folds the input zero point into the bias.
uint32_t packCachedWeights(Net* net, std::vector<uint8_t>& param, uint32_t layer, bool winograd) {
  const auto& L = *at<ConvLayer>(net, layer);
  const LayerHead& l = L.head;
  const Tensor& in = *at<Tensor>(net, listAt(net, l.inputs, 0));
  const Tensor& out = *at<Tensor>(net, listAt(net, l.outputs, 0));
  Tensor& w = *at<Tensor>(net, listAt(net, l.constants, 0));
  const bool depthwise = L.group == in.c && L.group == out.c;
  const size_t count = size_t{w.n} * w.c * w.h * w.w;
  const bool bytes = in.dataType == static_cast<uint32_t>(DType::kUint8);
  const DType type = bytes ? DType::kUint8 : DType::kFloat32;
  if (w.dataType != static_cast<uint32_t>(type) ||
      count != size_t{out.c} * (depthwise ? 1 : in.c) * L.kernelH * L.kernelW)
    return kZelNBadArgument;
  if (bytes) {
    const std::vector<uint8_t> plain = plainWeights<uint8_t>(param, w, count);
    RETURN_OVRA(foldInputZeroPoint(net, param, layer, plain, static_cast<uint32_t>(count / out.c)));
  }
  if (depthwise) return kZelNOk;
  CachedLayout layout = CachedLayout::kDirect3x3;
  if (L.kernelH == 1) {
    layout = CachedLayout::k1x1;
  } else if (L.strideH == 2) {
    layout = CachedLayout::kDirect3x3S2;
  } else if (winograd) {
    layout = CachedLayout::kWinograd;
  }
  const auto relay = [&](auto plain) {
    using T = typename decltype(plain)::value_type;
    if (layout == CachedLayout::k1x1) {
      replaceWeights(param, w, packConv1x1(plain, out.c, in.c), type);
    } else if (layout != CachedLayout::kWinograd) {
      replaceWeights(param, w, packConvDirect3x3(plain, out.c, in.c), type);
    } else if constexpr (std::is_same_v<T, float>) {
      replaceWeights(param, w, packConvWinograd(plain, out.c, in.c), type);
    } else {
      // The 8-bit transform holds signed 16-bit values with the weight zero point removed.
      replaceWeights(param, w, packConvWinogradBytes(plain, out.c, in.c, static_cast<uint8_t>(w.zeroPoint)),
                     DType::kUint16);
    }
  };
  if (bytes) {
    relay(plainWeights<uint8_t>(param, w, count));
  } else {
    relay(plainWeights<float>(param, w, count));
  }
  w.layout = static_cast<uint32_t>(layout);
  return kZelNOk;
}

// Conv3D record words by byte: group, then kernel, strides and dilations by axis (depth, height,
// width), and the bias flag.
constexpr uint32_t kConv3DGroupAt = 48, kConv3DKernelAt = 56, kConv3DStrideAt = 68, kConv3DDilationAt = 80;
constexpr uint32_t kConv3DBiasAt = 116;
// Below this many channels on either side Winograd's transforms cost about what they save (at 16
// channels it runs as fast as the direct kernel, at 64 half as fast again).
constexpr uint32_t kConv3DWinogradChannels = 32;

int32_t recordWord(Net* net, uint32_t layer, uint32_t byte) {
  int32_t v = 0;
  std::memcpy(&v, net + layer + byte, sizeof v);
  return v;
}

// Whether the OpenCL 3-D Winograd class serves a Conv3D layer: 3 x 3 windows of stride and dilation
// 1 in h and w, one group, no PReLU, and zero borders (constant mode, value 0).
constexpr uint32_t kConv3DPadValueAt = 40, kConv3DPadModeAt = 44, kConv3DActivationAt = 156;
bool winograd3dFits(Net* net, uint32_t layer) {
  constexpr uint32_t kHeight = 4, kWidth = 8;
  bool fits = recordWord(net, layer, kConv3DGroupAt) == 1 && recordWord(net, layer, kConv3DPadModeAt) == 0 &&
              recordWord(net, layer, kConv3DPadValueAt) == 0 &&
              static_cast<uint32_t>(recordWord(net, layer, kConv3DActivationAt)) <= 2;
  for (const uint32_t axis : {kHeight, kWidth})
    fits = fits && recordWord(net, layer, kConv3DKernelAt + axis) == 3 &&
           recordWord(net, layer, kConv3DStrideAt + axis) == 1 &&
           recordWord(net, layer, kConv3DDilationAt + axis) == 1;
  return fits;
}

// The packing a Conv3D layer gets when its spec names none: the direct kernels for 3x3x3 windows they
// serve, Winograd for wide ones, the four-channel tiles for groups and the 3x3x3 stride-2 table row,
// and the column matrix for the rest.
uint32_t chooseConv3DPacking(Net* net, uint32_t layer, const Conv3DShape& s, bool bytes) {
  if (s.group != 1) return static_cast<uint32_t>(W3DPacking::kOc4);
  bool k3 = s.kd == 3 && s.kh == 3 && s.kw == 3;
  uint32_t stride[3];
  for (uint32_t a = 0; a < 3; ++a) {
    stride[a] = static_cast<uint32_t>(recordWord(net, layer, kConv3DStrideAt + 4 * a));
    k3 = k3 && recordWord(net, layer, kConv3DDilationAt + 4 * a) == 1;
  }
  const auto strides = [&](uint32_t d, uint32_t h, uint32_t w) {
    return stride[0] == d && stride[1] == h && stride[2] == w;
  };
  if (k3 && strides(1, 1, 1))
    return s.inC >= kConv3DWinogradChannels && s.outC >= kConv3DWinogradChannels
               ? static_cast<uint32_t>(W3DPacking::kWinograd)
               : static_cast<uint32_t>(W3DPacking::kPlain);
  if (k3 && bytes && strides(1, 2, 2)) return static_cast<uint32_t>(W3DPacking::kPlain);
  if (k3 && strides(2, 2, 2)) return static_cast<uint32_t>(W3DPacking::kOc4);
  return static_cast<uint32_t>(W3DPacking::kGemm);
}

// Packs a Conv3D layer's plain weights for its route and names the packing in their layout word. The
// 8-bit routes other than Winograd take input bytes raw, so the input zero point moves into the bias.
uint32_t packConv3DWeights(Net* net, std::vector<uint8_t>& param, uint32_t layer, uint32_t packing) {
  const LayerHead& l = *at<LayerHead>(net, layer);
  if (l.inputs.count != 1 || l.outputs.count != 1 || l.constants.count == 0) return kZelNBadArgument;
  const Tensor& in = *at<Tensor>(net, listAt(net, l.inputs, 0));
  const Tensor& out = *at<Tensor>(net, listAt(net, l.outputs, 0));
  Tensor& w = *at<Tensor>(net, listAt(net, l.constants, 0));
  const auto group = static_cast<uint32_t>(recordWord(net, layer, kConv3DGroupAt));
  Conv3DShape s{out.c, in.c, group};
  uint32_t* kernel[3] = {&s.kd, &s.kh, &s.kw};
  for (uint32_t a = 0; a < 3; ++a)
    *kernel[a] = static_cast<uint32_t>(recordWord(net, layer, kConv3DKernelAt + 4 * a));
  const bool bytes = in.dataType == static_cast<uint32_t>(DType::kUint8);
  const size_t count = size_t{w.n} * w.c * w.h * w.w * w.d;
  if (group == 0 || in.c % group != 0 || out.c % group != 0 || s.taps() == 0 ||
      w.dataType != static_cast<uint32_t>(bytes ? DType::kUint8 : DType::kFloat32) ||
      count != size_t{out.c} * (in.c / group) * s.taps())
    return kZelNBadArgument;
  if (packing == 0) packing = chooseConv3DPacking(net, layer, s, bytes);
  const auto kind = static_cast<W3DPacking>(packing);
  const bool k3 = s.kd == 3 && s.kh == 3 && s.kw == 3;
  const bool fits = kind == W3DPacking::kOc4 || (group == 1 && (kind == W3DPacking::kGemm || k3));
  if (!fits || (kind != W3DPacking::kPlain && kind != W3DPacking::kOc4 && kind != W3DPacking::kWinograd &&
                kind != W3DPacking::kGemm))
    return kZelNBadArgument;
  if (bytes && kind != W3DPacking::kWinograd && in.zeroPoint != 0) {
    const Tensor* b = l.constants.count < 2 ? nullptr : at<Tensor>(net, listAt(net, l.constants, 1));
    if (recordWord(net, layer, kConv3DBiasAt) == 0 || b == nullptr ||
        b->dataType != static_cast<uint32_t>(DType::kInt32) || size_t{b->n} * b->c * b->h * b->w < out.c)
      return kZelNBadArgument;
    std::vector<int32_t> bias = plainWeights<int32_t>(param, *b, out.c);
    builder::foldInputZeroPoint(bias, plainWeights<uint8_t>(param, w, count), out.c, w.zeroPoint & 0xFF,
                                in.zeroPoint & 0xFF);
    std::memcpy(param.data() + (b->dataRef - kBaseBias), bias.data(), bias.size() * sizeof(int32_t));
  }
  const auto relay = [&](auto plain) {
    using T = typename decltype(plain)::value_type;
    const DType type = bytes ? DType::kUint8 : DType::kFloat32;
    switch (kind) {
      case W3DPacking::kPlain: break;  // the plain order itself
      case W3DPacking::kOc4: replaceWeights(param, w, packConv3DOc4(plain, s), type); break;
      case W3DPacking::kGemm: replaceWeights(param, w, packConv3DGemm(plain, s), type); break;
      case W3DPacking::kWinograd:
        if constexpr (std::is_same_v<T, float>) {
          replaceWeights(param, w, packConv3DWinograd(plain, s), type);
        } else {
          replaceWeights(param, w, packConv3DWinogradBytes(plain, s, static_cast<uint8_t>(w.zeroPoint)),
                         DType::kUint16);
        }
        break;
    }
  };
  if (bytes) {
    relay(plainWeights<uint8_t>(param, w, count));
  } else {
    relay(plainWeights<float>(param, w, count));
  }
  w.layout = packing;
  return kZelNOk;
}

}  // namespace

Constant floats(std::vector<float> values, uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
  Constant k{n, c, h, w, DType::kFloat32, {}, 0};
  k.bytes.resize(values.size() * sizeof(float));
  std::memcpy(k.bytes.data(), values.data(), k.bytes.size());
  return k;
}

TensorId NetBuilder::input(uint32_t n, uint32_t c, uint32_t h, uint32_t w, DType type, int32_t zeroPoint,
                           float scale, Layout layout) {
  const TensorId t{static_cast<uint32_t>(tensors_.size())};
  tensors_.push_back({type, static_cast<uint32_t>(layout), zeroPoint, scale});
  nodes_.push_back(
      {LayerSpec{kInputOpType}, {t}, Node::kInput, {n, c, h, w, 1}, type, static_cast<uint32_t>(layout)});
  return t;
}

TensorId NetBuilder::input5D(uint32_t n, uint32_t c, uint32_t d, uint32_t h, uint32_t w, DType type,
                             int32_t zeroPoint, float scale) {
  const TensorId t = input(n, c, h, w, type, zeroPoint, scale, Layout::kPlanar5D);
  nodes_.back().dims[4] = d;
  return t;
}

void NetBuilder::output(TensorId tensor) {
  LayerSpec spec{kOutputOpType, {tensor}, 0};
  nodes_.push_back({spec, {}, Node::kOutput, {1, 1, 1, 1, 1}, tensors_[tensor.index].type});
}

std::vector<TensorId> NetBuilder::layer(LayerSpec spec) {
  if (spec.quantise) quantiseLayer(spec);
  // A 3-D convolution's outputs are five-dimensional, whatever layout the layer asks for.
  if (spec.opType == kConv3DOpType) spec.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
  std::vector<TensorId> outs;
  for (uint32_t i = 0; i < spec.outputs; ++i) {
    outs.push_back({static_cast<uint32_t>(tensors_.size())});
    tensors_.push_back({spec.outputType, spec.outputLayout, spec.outputZeroPoint, spec.outputScale});
  }
  nodes_.push_back({std::move(spec), outs, Node::kOp, {1, 1, 1, 1, 1}, DType::kFloat32});
  return outs;
}

uint32_t NetBuilder::build(Blobs& out) {
  error_ = deferred_;
  if (!error_.empty()) return kZelNBadArgument;
  if (target_.backend == BackendId::kVulkan && !lowered_) {
    RETURN_OVRA(lowerForVulkan());
    lowered_ = true;
  }
  // A pass takes every input before the first op and reads every output after the last, wherever the
  // graph declared them: the plans see the nodes in that order, so that their lives are the run's.
  std::stable_sort(nodes_.begin(), nodes_.end(),
                   [](const Node& a, const Node& b) { return a.kind < b.kind; });
  size_t capacity = 16384 + 4096 * nodes_.size();
  for (int attempt = 0; attempt < 8; ++attempt, capacity *= 2) {
    std::vector<uint8_t> block(capacity);
    std::vector<uint8_t> param;
    const uint32_t r = layOut(block, param, out);
    if (r != kZelNNoMemory || !error_.empty()) return r;
  }
  error_ = "the net does not fit a block";
  return kZelNNoMemory;
}

namespace {
// The weights of a Vulkan convolution or inner product in the layout its kernels read; an inner
// product's weights are (outputs, input channels, input height, input width).
Constant vulkanConvWeights(const LayerSpec& spec, const Constant& dense) {
  std::vector<uint8_t> record(kRecordBytes, 0);
  if (spec.params) spec.params(record.data());
  const uint32_t groups =
      spec.opType == kConvOpType ? reinterpret_cast<const ConvLayer*>(record.data())->group : 1;
  std::vector<float> values(dense.bytes.size() / sizeof(float));
  std::memcpy(values.data(), dense.bytes.data(), values.size() * sizeof(float));
  Constant k = dense;
  const std::vector<float> packed =
      vk::packConvWeights(values.data(), dense.n, dense.c, dense.h * dense.w, groups);
  k.bytes.resize(packed.size() * sizeof(float));
  std::memcpy(k.bytes.data(), packed.data(), k.bytes.size());
  return k;
}

// The weights and bias of an 8-bit Vulkan convolution as its kernels read them: the weight bytes
// packed (see conv_weights.h), the bias in int32 steps of input scale x weight scale with the input
// zero point folded in, since the kernels take input bytes as they are.
void vulkanQuantConv(const LayerSpec& spec, std::vector<Constant>& k, float inScale, int32_t inZero) {
  std::vector<uint8_t> record(kRecordBytes, 0);
  if (spec.params) spec.params(record.data());
  const uint32_t groups = reinterpret_cast<const ConvLayer*>(record.data())->group;
  const Constant dense = k[0];
  const uint32_t plane = dense.h * dense.w;
  k[0].bytes = vk::packConvWeightsQuant(dense.bytes.data(), dense.n, dense.c, plane, groups,
                                        static_cast<uint8_t>(dense.zeroPoint));
  if (k.size() < 2) return;
  Constant& b = k[1];
  std::vector<int32_t> bias(b.bytes.size() / 4);
  if (b.type == DType::kFloat32) {
    std::vector<float> values(bias.size());
    std::memcpy(values.data(), b.bytes.data(), b.bytes.size());
    bias = quantiseBias(values, inScale, dense.scale);
  } else {
    std::memcpy(bias.data(), b.bytes.data(), b.bytes.size());
  }
  builder::foldInputZeroPoint(bias, dense.bytes, dense.n, dense.zeroPoint, inZero);
  b.type = DType::kInt32;
  b.zeroPoint = 0;
  b.scale = inScale * dense.scale;
  b.bytes.resize(bias.size() * sizeof(int32_t));
  std::memcpy(b.bytes.data(), bias.data(), b.bytes.size());
}

// The weights and bias of an 8-bit Vulkan inner product as its kernel reads them: the weight bytes in
// the float form's 4 x 4 blocks (see conv_weights.h), a float bias in int32 steps of input scale x
// weight scale. The kernel subtracts both zero points itself, so nothing is folded into the bias.
void vulkanQuantInnerProduct(std::vector<Constant>& k, float inScale) {
  Constant& w = k[0];
  w.bytes = vk::packInnerProductWeightsQuant(w.bytes.data(), w.n, w.c, w.h * w.w,
                                             static_cast<uint8_t>(w.zeroPoint));
  if (k.size() < 2 || k[1].type != DType::kFloat32) return;
  Constant& b = k[1];
  std::vector<float> values(b.bytes.size() / sizeof(float));
  std::memcpy(values.data(), b.bytes.data(), b.bytes.size());
  const std::vector<int32_t> bias = quantiseBias(values, inScale, w.scale);
  b.type = DType::kInt32;
  b.zeroPoint = 0;
  b.scale = inScale * w.scale;
  std::memcpy(b.bytes.data(), bias.data(), b.bytes.size());
}

// The fused-activation word of a Conv or Eltwise record, by byte.
uint32_t activationByte(uint32_t opType) {
  return opType == kConvOpType ? offsetof(ConvLayer, activation) : 4 * kEltwiseActivationWord;
}
}  // namespace

uint32_t NetBuilder::lowerForVulkan() {
  std::vector<uint32_t> alias(tensors_.size());
  std::iota(alias.begin(), alias.end(), 0u);
  std::vector<uint32_t> readers(tensors_.size(), 0);
  std::vector<int64_t> producer(tensors_.size(), -1);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    for (TensorId t : nodes_[i].spec.inputs) ++readers[t.index];
    for (TensorId t : nodes_[i].outputs) producer[t.index] = static_cast<int64_t>(i);
  }
  std::vector<Node> kept;
  std::vector<int64_t> keptAt(nodes_.size(), -1);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    Node node = nodes_[i];
    for (TensorId& t : node.spec.inputs) t.index = alias[t.index];
    const uint32_t op = node.spec.opType;
    if (node.kind == Node::kOp && op == kIdentityOpType && node.spec.inputs.size() == 1) {
      alias[node.outputs[0].index] = node.spec.inputs[0].index;
      continue;
    }
    if (node.kind == Node::kOp && op == kReluOpType && node.spec.inputs.size() == 1) {
      const uint32_t t = node.spec.inputs[0].index;
      const int64_t p = producer[t] < 0 ? -1 : keptAt[producer[t]];
      Node* feeder = p < 0 ? nullptr : &kept[p];
      bool fusable = feeder != nullptr && readers[t] == 1 &&
                     (feeder->spec.opType == kConvOpType || feeder->spec.opType == kEltwiseOpType);
      if (fusable) {
        std::vector<uint8_t> record(kRecordBytes, 0);
        if (feeder->spec.params) feeder->spec.params(record.data());
        uint32_t activation;
        std::memcpy(&activation, record.data() + activationByte(feeder->spec.opType), sizeof activation);
        fusable = activation == static_cast<uint32_t>(FusedActivation::kNone);
      }
      if (!fusable) {
        error_ = "a ReLU that does not follow a Conv or an Eltwise of its own has no Vulkan operator";
        return kZelNUnsupported;
      }
      auto before = feeder->spec.params;
      const uint32_t byte = activationByte(feeder->spec.opType);
      feeder->spec.params = [before, byte](uint8_t* r) {
        if (before) before(r);
        const uint32_t relu = static_cast<uint32_t>(FusedActivation::kRelu);
        std::memcpy(r + byte, &relu, sizeof relu);
      };
      alias[node.outputs[0].index] = t;
      continue;
    }
    keptAt[i] = static_cast<int64_t>(kept.size());
    kept.push_back(std::move(node));
  }
  nodes_ = std::move(kept);
  return kZelNOk;
}

std::vector<size_t> NetBuilder::lastUses() const {
  std::vector<size_t> lastUse(tensors_.size(), 0);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    for (TensorId t : nodes_[i].spec.inputs) lastUse[t.index] = std::max(lastUse[t.index], i);
    for (TensorId t : nodes_[i].outputs) lastUse[t.index] = std::max(lastUse[t.index], i);
  }
  return lastUse;
}

uint32_t NetBuilder::planCpu(Net* net, std::vector<uint8_t>& param, const std::vector<uint32_t>& layerAt,
                             const std::vector<uint32_t>& tensorAt,
                             const std::vector<std::vector<uint32_t>>& envTensorAt, uint32_t* scratchOut) {
  uint64_t sharedScratch = 0;
  RETURN_OVRA(mf_ZelN_CreateDeviceContext(&header(net)->deviceCtx, static_cast<uint32_t>(BackendId::kCpu)));
  uint32_t r = kZelNOk;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const DeviceOps* device = mf_ZelN_GetDeviceOps(static_cast<uint32_t>(BackendId::kCpu));
    r = device->generateOpEnv(nullptr, net, layerAt[i]);
    if (r != kZelNOk) {
      error_ = "layer type " + std::to_string(nodes_[i].spec.opType) + " has no CPU operator";
      return r == kZelNNoMemory && at<LayerHead>(net, layerAt[i])->opEnv == 0 ? kZelNUnsupported : r;
    }
    const LayerHead& head = *at<LayerHead>(net, layerAt[i]);
    const uint32_t outType =
        head.outputs.count == 0 ? 0 : at<Tensor>(net, listAt(net, head.outputs, 0))->dataType;
    const bool bytes = outType == static_cast<uint32_t>(DType::kUint8);
    if (classIdOfWord(*at<uint32_t>(net, at<LayerHead>(net, layerAt[i])->opEnv)) == kCpuConvCachedClass) {
      const LayerSpec& spec = nodes_[i].spec;
      if (spec.cacheBlocked && (bytes || outType == static_cast<uint32_t>(DType::kFloat32))) {
        if (packCachedWeights(net, param, layerAt[i], spec.winograd) != kZelNOk) {
          error_ = "the weights of layer " + std::to_string(i) +
                   " do not fit its shape, or its input zero point has no bias to go to";
          return kZelNBadArgument;
        }
        sharedScratch = std::max(sharedScratch, cpu::cachedConvSharedBytes(net, layerAt[i]));
      } else {
        // The sliding-window class serves every Conv that did not ask for the cache-blocked one.
        ZelN_DestroyObject(net, at<LayerHead>(net, layerAt[i])->opEnv);
        at<LayerHead>(net, layerAt[i])->opEnv = 0;
        const uint32_t env = ZelN_CreateObject(net, tagOf(kCpuConvClass));
        if (env == 0) return kZelNNoMemory;
        at<LayerHead>(net, layerAt[i])->opEnv = env;
      }
    }
    // The sliding-window 8-bit kernels take input bytes raw too, whichever way the layer came to the
    // class: a zero point shared by the weights folds into the bias.
    if (bytes && classIdOfWord(*at<uint32_t>(net, at<LayerHead>(net, layerAt[i])->opEnv)) == kCpuConvClass &&
        foldPlainInputZeroPoint(net, param, layerAt[i]) != kZelNOk) {
      error_ = "the input zero point of layer " + std::to_string(i) + " has no bias to go to";
      return kZelNBadArgument;
    }
    if (classIdOfWord(*at<uint32_t>(net, at<LayerHead>(net, layerAt[i])->opEnv)) == kCpuConv3DClass &&
        packConv3DWeights(net, param, layerAt[i], nodes_[i].spec.packing) != kZelNOk) {
      error_ = "the weights of Conv3D layer " + std::to_string(i) +
               " do not fit its shape or packing, or its input zero point has no bias to go to";
      return kZelNBadArgument;
    }
    uint32_t* words = at<uint32_t>(net, at<LayerHead>(net, layerAt[i])->opEnv);
    for (size_t k = 0; k < envTensorAt[i].size(); ++k) words[kEnvTensorWord + k] = envTensorAt[i][k];
  }
  header(net)->deviceCtx = 0;

  // The cache-blocked convolutions share one scratch tensor for the whole net.
  uint32_t& scratchAt = *scratchOut;
  scratchAt = 0;
  if (sharedScratch > 0x7FFFFFFF) {
    error_ = "the shared scratch outgrows the workspace";
    return kZelNBadArgument;
  }
  if (sharedScratch != 0) {
    scratchAt = mf_ZelN_NewTensor(net);
    if (scratchAt == 0) return kZelNNoMemory;
    Tensor& t = *at<Tensor>(net, scratchAt);
    t.flags = kActivationTensor;
    t.refCount = 1;
    t.dataType = static_cast<uint32_t>(DType::kUint8);
    for (uint32_t& e : t.extents) e = 1;
    t.n = t.h = t.w = t.d = 1;
    t.c = static_cast<uint32_t>(sharedScratch);
    RETURN_OVRA(append(net, &NetHeader::tensors, scratchAt));
  }

  // Lifetimes: a tensor lives from its producer to its last reader; each operator's scratch only
  // while it runs. The planner hands out one block per request, numbered in request order.
  const uint32_t plan = ZelN_CreateObject(net, tagOf(kCpuPlanClass));
  if (plan == 0 || at<CpuPlan>(net, plan)->planHeap == 0 || at<CpuPlan>(net, plan)->requests == 0)
    return kZelNNoMemory;
  const std::vector<size_t> lastUse = lastUses();
  std::vector<uint32_t> blockStart(tensors_.size());
  std::vector<uint32_t> blockBytes(tensors_.size());
  uint32_t blocks = 0;
  if (scratchAt != 0) {
    // Held for the whole run.
    if (mf_ZelN_CpuPlanRequest(net, plan, static_cast<uint32_t>(sharedScratch)) == 0) return kZelNNoMemory;
    at<Tensor>(net, scratchAt)->dataRef = ++blocks;
  }
  for (size_t i = 0; i < nodes_.size(); ++i) {
    for (TensorId id : nodes_[i].outputs) {
      Tensor& t = *at<Tensor>(net, tensorAt[id.index]);
      const uint64_t bytes = cpu::cpuTensorBytes(t);
      if (bytes == 0 || bytes > 0x7FFFFFFF) {
        error_ = "tensor " + std::to_string(id.index) + " has no size";
        return kZelNBadArgument;
      }
      blockBytes[id.index] = static_cast<uint32_t>(bytes);
      blockStart[id.index] = mf_ZelN_CpuPlanRequest(net, plan, blockBytes[id.index]);
      if (blockStart[id.index] == 0) return kZelNNoMemory;
      t.dataRef = ++blocks;
    }
    const uint32_t env = at<LayerHead>(net, layerAt[i])->opEnv;
    const cpu::CpuClass* c = cpuClass(classIdOfWord(*at<uint32_t>(net, env)));
    const uint32_t scratch =
        c == nullptr || c->scratchBytes == nullptr ? 0 : c->scratchBytes(net, layerAt[i]);
    if (scratch != 0) {
      const uint32_t start = mf_ZelN_CpuPlanRequest(net, plan, scratch + 16);
      if (start == 0) return kZelNNoMemory;
      ++blocks;
      at<OpEnvHead>(net, env)->scratchOffset = start;
      if (c->sizeWord != 0) at<uint32_t>(net, env)[c->sizeWord] = scratch + 16;
      mf_ZelN_CpuPlanGiveBack(net, plan, start, scratch + 16);
    } else if (c != nullptr && c->scratchBytes != nullptr && c->sizeWord != 0) {
      // An operator that needs no scratch here states none: its size word may hold what the pool held
      // before. Classes without scratch have no size word, and their objects may end before it.
      at<uint32_t>(net, env)[c->sizeWord] = 0;
    }
    for (size_t k = 0; k < tensors_.size(); ++k) {
      if (lastUse[k] == i && blockBytes[k] != 0)
        mf_ZelN_CpuPlanGiveBack(net, plan, blockStart[k], blockBytes[k]);
    }
  }
  mf_ZelN_CpuPlanFinalize(net, plan);
  header(net)->memPlan = plan;
  header(net)->workspaceSize = at<CpuPlan>(net, plan)->total;
  return kZelNOk;
}

// Every layer takes the OpenCL class of its type. Activation tensors share a device block when their
// lives do not overlap and their geometry (type, width, height, planes) is the same, since a block is
// an image or a pitched buffer of that geometry.
uint32_t NetBuilder::planOpenCl(Net* net, const std::vector<uint32_t>& layerAt,
                                const std::vector<uint32_t>& tensorAt) {
  std::vector<uint32_t> classOf(nodes_.size());
  for (size_t i = 0; i < nodes_.size(); ++i) {
    uint32_t& id = classOf[i];
    id = oclClassFor(nodes_[i].spec.opType);
    if (id == ocl::kOclConvClass && winogradFits(net, layerAt[i])) id = ocl::kOclWinogradClass;
    // Conv3D layers have no direct OpenCL class.
    if (id == ocl::kOclWinograd3dClass && !winograd3dFits(net, layerAt[i])) id = 0;
    const uint32_t env = id == 0 ? 0 : ZelN_CreateObject(net, tagOf(id));
    if (id == 0) {
      error_ = "layer type " + std::to_string(nodes_[i].spec.opType) + " has no OpenCL operator";
      return kZelNUnsupported;
    }
    if (env == 0) return kZelNNoMemory;
    at<LayerHead>(net, layerAt[i])->opEnv = env;
    if (id == ocl::kOclTransposeClass) chooseTransposeMode(net, layerAt[i], env);
    // Instance norm's statistics go to a caller's buffer in nets of dynamic parameters.
    if (id == ocl::kOclInstanceNormClass || id == ocl::kOclInstanceNormMadClass) {
      const Tensor& in = *at<Tensor>(net, listAt(net, at<LayerHead>(net, layerAt[i])->inputs, 0));
      ocl::setStatisticsOffsets(at<uint32_t>(net, env), in.n * in.c);
    }
    if (id == ocl::kOclTileClass) {
      const LayerHead& l = *at<LayerHead>(net, layerAt[i]);
      at<uint32_t>(net, env)[ocl::kClassWord + ocl::kTileModeWord] =
          ocl::tileModeFor(dimsOf(*at<Tensor>(net, listAt(net, l.inputs, 0))),
                           dimsOf(*at<Tensor>(net, listAt(net, l.outputs, 0))));
    }
    if (id == ocl::kOclInnerProductClass)
      at<uint32_t>(net, env)[ocl::kClassWord + ocl::kInnerProductAxisWord] =
          innerProductAxis(net, layerAt[i]);
  }
  struct Block {
    uint32_t type, w, h, planes, layout;  ///< layout 2: a float buffer in either storage
    size_t freeAfter;                     ///< node after which the block is free again
  };
  std::vector<Block> blocks;
  std::vector<uint32_t> blockOf(tensors_.size(), 0);
  const std::vector<size_t> lastUse = lastUses();
  // A block free before node i of geometry `want`, taken until node `until`.
  const auto takeBlock = [&](size_t i, const Block& want, size_t until) {
    size_t b = 0;
    while (b < blocks.size() &&
           !(blocks[b].freeAfter < i && blocks[b].type == want.type && blocks[b].w == want.w &&
             blocks[b].h == want.h && blocks[b].planes == want.planes && blocks[b].layout == want.layout))
      ++b;
    if (b == blocks.size()) blocks.push_back(want);
    blocks[b].freeAfter = until;
    return static_cast<uint32_t>(b);
  };
  const auto geometryOf = [](const Tensor& t) {
    return Block{t.dataType, t.w, t.h, t.n * t.c * std::max(t.d, 1u), static_cast<uint32_t>(Layout::kPlanar)};
  };
  for (size_t i = 0; i < nodes_.size(); ++i) {
    for (TensorId id : nodes_[i].outputs) {
      const Tensor& t = *at<Tensor>(net, tensorAt[id.index]);
      if (t.w == 0 || t.h == 0 || t.n * t.c == 0) {
        error_ = "tensor " + std::to_string(id.index) + " has no size";
        return kZelNBadArgument;
      }
      blockOf[id.index] = takeBlock(i, geometryOf(t), lastUse[id.index]);
    }
    // Scratch lives through its layer alone, in a block that other layers share.
    const uint32_t env = at<LayerHead>(net, layerAt[i])->opEnv;
    if (ocl::ScratchNeed need; ocl::scratchNeed(net, env, layerAt[i], &need)) {
      if (need.floats > UINT32_MAX / 4) {
        error_ = "layer " + std::to_string(i) + " needs more scratch than a buffer holds";
        return kZelNBadArgument;
      }
      const Block want = need.like != nullptr ? geometryOf(*need.like)
                                              : Block{static_cast<uint32_t>(DType::kFloat32),
                                                      static_cast<uint32_t>(need.floats), 1, 1,
                                                      static_cast<uint32_t>(Layout::kVector)};
      at<uint32_t>(net, env)[ocl::kClassWord + ocl::kScratchSlotWord] = takeBlock(i, want, i);
    }
  }
  const uint32_t plan = ZelN_CreateObject(net, tagOf(ocl::kOclPlanClass));
  const uint32_t tensorTable = mf_ZelN_PoolAlloc(net, static_cast<uint32_t>(4 * tensors_.size() + 4));
  const uint32_t blockTable = mf_ZelN_PoolAlloc(net, static_cast<uint32_t>(4 * blocks.size() + 4));
  if (plan == 0 || tensorTable == 0 || blockTable == 0) return kZelNNoMemory;
  for (size_t b = 0; b < blocks.size(); ++b) {
    const uint32_t entry = mf_ZelN_PoolAlloc(net, ocl::kBlockRecordSize);
    if (entry == 0) return kZelNNoMemory;
    std::memset(net + entry, 0, ocl::kBlockRecordSize);
    Tensor& t = *at<Tensor>(net, entry + 8);
    t.dataType = blocks[b].type;
    t.layout = blocks[b].layout;
    t.n = 1, t.c = blocks[b].planes, t.h = blocks[b].h, t.w = blocks[b].w, t.d = 1;
    at<uint32_t>(net, blockTable)[b] = entry;
  }
  for (size_t i = 0; i < tensors_.size(); ++i) {
    at<uint32_t>(net, tensorTable)[i] = blockOf[i];
    at<Tensor>(net, tensorAt[i])->dataRef = static_cast<uint32_t>(i + 1);
  }
  uint32_t* words = at<uint32_t>(net, plan);
  words[3] = tensorTable;
  words[5] = static_cast<uint32_t>(blocks.size());
  words[6] = blockTable;
  header(net)->memPlan = plan;
  header(net)->workspaceSize = kOclWorkspace;
  return kZelNOk;
}

// Every tensor takes a block of the Vulkan plan from its producer on and gives it back after its last
// reader; the net needs no workspace.
uint32_t NetBuilder::planVulkan(Net* net, const std::vector<uint32_t>& layerAt,
                                const std::vector<uint32_t>& tensorAt,
                                const std::vector<std::vector<uint32_t>>& envTensorAt) {
  // The device's init is not run: a Vulkan net's device starts only when the net is created.
  const DeviceOps* device = mf_ZelN_GetDeviceOps(static_cast<uint32_t>(BackendId::kVulkan));
  if (device == nullptr || device->generateOpEnv == nullptr) {
    error_ = "the backend has no device record";
    return kZelNNoBackend;
  }
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const uint32_t r = device->generateOpEnv(nullptr, net, layerAt[i]);
    if (r != kZelNOk) {
      error_ = "layer type " + std::to_string(nodes_[i].spec.opType) + " has no Vulkan operator";
      return r == kZelNNoMemory && at<LayerHead>(net, layerAt[i])->opEnv == 0 ? kZelNUnsupported : r;
    }
    uint32_t* words = at<uint32_t>(net, at<LayerHead>(net, layerAt[i])->opEnv);
    for (size_t k = 0; k < envTensorAt[i].size(); ++k) words[kEnvTensorWord + k] = envTensorAt[i][k];
  }
  const uint32_t plan = ZelN_CreateObject(net, tagOf(kVulkanPlanClass));
  if (plan == 0 || at<VkPlan>(net, plan)->blocks.offset == 0) return kZelNNoMemory;
  const std::vector<size_t> lastUse = lastUses();
  std::vector<bool> planned(tensors_.size(), false);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    for (TensorId id : nodes_[i].outputs) {
      const Tensor& t = *at<Tensor>(net, tensorAt[id.index]);
      if (uint64_t{t.w} * t.h * t.c * t.n == 0) {
        error_ = "tensor " + std::to_string(id.index) + " has no size";
        return kZelNBadArgument;
      }
      RETURN_OVRA(mf_ZelN_VkMemPlanAssign(net, plan, tensorAt[id.index]));
      planned[id.index] = true;
    }
    if (const uint32_t r = vk::vkPrepareLayer(net, layerAt[i], plan); r != kZelNOk) {
      error_ = "layer type " + std::to_string(nodes_[i].spec.opType) + " cannot be prepared for Vulkan";
      return r;
    }
    for (size_t k = 0; k < tensors_.size(); ++k) {
      if (lastUse[k] == i && planned[k])
        mf_ZelN_VkMemPlanRelease(net, plan, at<Tensor>(net, tensorAt[k])->dataRef - 1);
    }
  }
  mf_ZelN_VkMemPlanFinalize(net, plan);
  header(net)->memPlan = plan;
  header(net)->workspaceSize = 0;
  return kZelNOk;
}

uint32_t NetBuilder::layOut(std::vector<uint8_t>& block, std::vector<uint8_t>& param, Blobs& out) {
  const bool opencl = target_.backend == BackendId::kOpenCl;
  const bool vulkan = target_.backend == BackendId::kVulkan;
  Net* net = block.data();
  NetHeader* h = header(net);
  h->blockSize = static_cast<uint32_t>(block.size());
  h->freeCount = 1;
  h->versionMajor = kEngineMajor;
  h->versionMinor = kEngineMinor;
  h->versionPatch = kEnginePatch;
  h->buildNo = kRevision;
  h->modelId = modelId_;
  h->poolStart = sizeof(NetHeader);
  // The accelerator backends carry CPU operators: the net is planned as a CPU net and names its own
  // backend once laid out.
  h->backendId = static_cast<uint32_t>(opencl || vulkan ? target_.backend : BackendId::kCpu);
  seedPool(net);

  // The parameter blob: the writer's version and the model id, then the constants.
  param.assign(sizeof(ParamBlobHead), 0);
  const ParamBlobHead head{kEngineMajor, kEngineMinor, kEnginePatch, kRevision, modelId_};
  std::memcpy(param.data(), &head, sizeof(head));
  // OpenCL constants lie from byte 128 on, each at a multiple of 128: the device takes that part of
  // the blob whole and cuts each constant out of it.
  const uint32_t align = opencl ? kOclConstantStart : kConstantAlign;
  if (opencl) param.resize(kOclConstantStart, 0);

  std::vector<uint32_t> tensorAt(tensors_.size());
  for (size_t i = 0; i < tensors_.size(); ++i) {
    tensorAt[i] = mf_ZelN_NewTensor(net);
    if (tensorAt[i] == 0) return kZelNNoMemory;
    Tensor& t = *at<Tensor>(net, tensorAt[i]);
    t.flags = kActivationTensor;
    t.dataType =
        static_cast<uint32_t>(target_.activations == DType::kNone ? tensors_[i].type : target_.activations);
    t.layout = tensors_[i].layout;
    t.zeroPoint = tensors_[i].zeroPoint;
    t.scale = tensors_[i].scale;
    RETURN_OVRA(append(net, &NetHeader::tensors, tensorAt[i]));
  }

  std::vector<uint32_t> layerAt(nodes_.size());
  std::vector<std::vector<uint32_t>> envTensorAt(nodes_.size());
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Node& node = nodes_[i];
    const layers::LayerType* type = layers::layerTypeOf(node.spec.opType);
    if (type == nullptr) {
      error_ = "no layer type " + std::to_string(node.spec.opType);
      return kZelNBadArgument;
    }
    const uint32_t layer = ZelN_CreateObject(net, tagOf(type->id));
    if (layer == 0) return kZelNNoMemory;
    layerAt[i] = layer;
    std::vector<uint32_t> ins, outs, constants;
    for (TensorId t : node.spec.inputs) ins.push_back(tensorAt[t.index]);
    for (size_t k = 0; k < node.outputs.size(); ++k) {
      const uint32_t t = tensorAt[node.outputs[k].index];
      outs.push_back(t);
      Tensor& tensor = *at<Tensor>(net, t);
      tensor.producer = layer;
      if (k < node.spec.outputDims.size()) {
        const auto& d = node.spec.outputDims[k];
        tensor.n = d[0], tensor.c = d[1], tensor.h = d[2], tensor.w = d[3];
      }
    }
    std::vector<Constant> owned = node.spec.constants;
    const bool bytes = !owned.empty() && owned[0].type == DType::kUint8;
    if (vulkan && bytes && node.spec.opType == kConvOpType && !node.spec.inputs.empty()) {
      const TensorInfo& x = tensors_[node.spec.inputs[0].index];
      vulkanQuantConv(node.spec, owned, x.scale, x.zeroPoint);
    }
    if (vulkan && bytes && node.spec.opType == kInnerProductOpType && !node.spec.inputs.empty()) {
      const TensorInfo& x = tensors_[node.spec.inputs[0].index];
      vulkanQuantInnerProduct(owned, x.scale);
    }
    for (size_t c = 0; c < owned.size(); ++c) {
      const Constant& k = owned[c];
      const bool packed = vulkan && c == 0 && !bytes &&
                          (node.spec.opType == kConvOpType || node.spec.opType == kInnerProductOpType);
      const uint32_t offset = newConstant(net, param, packed ? vulkanConvWeights(node.spec, k) : k, align);
      if (offset == 0) return kZelNNoMemory;
      constants.push_back(offset);
    }
    for (const Constant& k : node.spec.envTensors) {
      const uint32_t offset = newConstant(net, param, k, align);
      if (offset == 0) return kZelNNoMemory;
      envTensorAt[i].push_back(offset);
    }
    LayerHead& l = *at<LayerHead>(net, layer);
    RETURN_OVRA(newList(net, l.inputs, ins));
    RETURN_OVRA(newList(net, at<LayerHead>(net, layer)->outputs, outs));
    RETURN_OVRA(newList(net, at<LayerHead>(net, layer)->constants, constants));
    if (node.kind == Node::kInput) {
      auto& io = *at<LayerIo>(net, layer);
      std::copy(node.dims, node.dims + 5, io.dims);
      io.dataType = static_cast<uint32_t>(node.type);
      io.layout = node.layout;
    } else if (node.kind == Node::kOutput) {
      // A caller reads a 5-D tensor as dense (n, c, d, h, w); every other one in the planar layout.
      at<LayerIo>(net, layer)->dataType = static_cast<uint32_t>(node.type);
      at<LayerIo>(net, layer)->layout = fiveD(tensors_[node.spec.inputs[0].index].layout);
    }
    if (node.spec.params) node.spec.params(net + layer);
    U32Array NetHeader::*list = node.kind == Node::kInput    ? &NetHeader::inputs
                                : node.kind == Node::kOutput ? &NetHeader::outputs
                                                             : &NetHeader::ops;
    RETURN_OVRA(append(net, list, layer));
  }

  // Shapes, then the operator of every layer and the memory plan.
  uint32_t r = mf_ZelN_InferShapes(net);
  if (r != kZelNOk) {
    error_ = "shape inference failed";
    return r;
  }
  uint32_t scratchAt = 0;
  RETURN_OVRA(opencl   ? planOpenCl(net, layerAt, tensorAt)
              : vulkan ? planVulkan(net, layerAt, tensorAt, envTensorAt)
                       : planCpu(net, param, layerAt, tensorAt, envTensorAt, &scratchAt));
  h = header(net);
  if (target_.partialRuns) {
    h->dynLevel = 2;
    h->workspaceSize = std::max(h->workspaceSize, mf_ZelN_PartialRunWorkspace(net));
  }
  const uint32_t plan = h->memPlan;
  mf_ZelN_ParamHeapInit(net, static_cast<uint32_t>(offsetof(NetHeader, workspaceHeap)), kBaseBias,
                        kWorkspaceSpan);
  if (header(net)->workspaceHeap.count != 1) return kZelNNoMemory;

  // Seal: tags in every type word, run-time fields cleared, the stored objects below the pool start
  // and a small pool after them.
  for (uint32_t layer : layerAt) {
    retag(net, at<LayerHead>(net, layer)->opEnv);
    retag(net, layer);
  }
  retag(net, plan);
  for (uint32_t t : tensorAt) at<Tensor>(net, t)->data = 0;
  h = header(net);
  h->netOps = 0;
  h->deviceCtx = 0;
  h->paramBase = 0;
  h->workspaceBase = 0;
  h->paramSize = static_cast<uint32_t>(param.size());
  h->flags = kInputsChanged | kOutputsChanged | kReshapeNeeded | (target_.partialRuns ? kDynamicParams : 0u);
  if (scratchAt != 0) {
    // The scratch tensor's word lies among the dynamic fields of the header.
    h->flags |= kDynamicParams;
    h->dynLevel = std::max<uint32_t>(h->dynLevel, 1);
    h->dynParamSize = scratchAt;
  }
  const uint32_t storedEnd = (poolEntry(net, 0).offset + 7) & ~7u;
  h->poolStart = storedEnd;
  h->blockSize = storedEnd + kRunTimePool;
  h->freeCount = 1;
  h->backendId = static_cast<uint32_t>(target_.backend);
  out.net.assign(block.begin(), block.begin() + h->blockSize);
  std::memset(out.net.data() + storedEnd, 0, kRunTimePool);
  store<PoolEntry>(out.net.data(), h->blockSize - 8, {storedEnd, kRunTimePool - 8});
  out.param = std::move(param);
  out.workspaceSize = h->workspaceSize;
  return kZelNOk;
}

}  // namespace vorta::ovra::builder
