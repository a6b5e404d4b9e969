// The net builder's CPU plan: each layer's operator, the weights of the cache-blocked and 3-D
// convolutions laid out for their kernels, and the memory plan.

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "models/builder/conv3d_packing.h"
#include "models/builder/conv_packing.h"
#include "models/builder/net_builder_common.h"
#include "models/builder/quantiser.h"
#include "ovra/core/class_ids.h"
#include "ovra/core/cpu_plan.h"
#include "ovra/cpu/conv_cached_op.h"
#include "ovra/cpu/cpu_classes.h"
#include "ovra/cpu/kernels/conv3d.h"
#include "ovra/cpu/kernels/conv_cached.h"
#include "ovra/engine/object_table.h"
#include "ovra/engine/registry.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/layer_records.h"
#include "ovra/format/pool.h"
#include "ovra/format/tensor.h"
#include "ovra/offload/external_op.h"

namespace vorta::ovra::builder {
namespace {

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

// The Conv3D record's bias flag, by byte.
constexpr uint32_t kConv3DBiasAt = 116;
// Below this many channels on either side Winograd's transforms cost about what they save (at 16
// channels it runs as fast as the direct kernel, at 64 half as fast again).
constexpr uint32_t kConv3DWinogradChannels = 32;

// The packing a Conv3D layer gets when its spec names none: the direct kernels for 3x3x3 windows they
// serve, Winograd for wide ones, the four-channel tiles for groups and the 3x3x3 stride-2 table row,
// and the column matrix for the rest.
uint32_t chooseConv3DPacking(Net* net, uint32_t layer, const Conv3DShape& s, bool bytes) {
  if (s.group != 1) return static_cast<uint32_t>(Layout::kWeights3DOc4);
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
               ? static_cast<uint32_t>(Layout::kWeights3DWinograd)
               : static_cast<uint32_t>(Layout::kWeights3D);
  if (k3 && bytes && strides(1, 2, 2)) return static_cast<uint32_t>(Layout::kWeights3D);
  if (k3 && strides(2, 2, 2)) return static_cast<uint32_t>(Layout::kWeights3DOc4);
  return static_cast<uint32_t>(Layout::kWeights3DGemm);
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
  const auto kind = static_cast<Layout>(packing);
  const bool k3 = s.kd == 3 && s.kh == 3 && s.kw == 3;
  const bool fits = kind == Layout::kWeights3DOc4 || (group == 1 && (kind == Layout::kWeights3DGemm || k3));
  if (!fits || (kind != Layout::kWeights3D && kind != Layout::kWeights3DOc4 &&
                kind != Layout::kWeights3DWinograd && kind != Layout::kWeights3DGemm))
    return kZelNBadArgument;
  if (bytes && kind != Layout::kWeights3DWinograd && in.zeroPoint != 0) {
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
      case Layout::kWeights3D: break;  // the plain order itself
      case Layout::kWeights3DOc4: replaceWeights(param, w, packConv3DOc4(plain, s), type); break;
      case Layout::kWeights3DGemm: replaceWeights(param, w, packConv3DGemm(plain, s), type); break;
      case Layout::kWeights3DWinograd:
        if constexpr (std::is_same_v<T, float>) {
          replaceWeights(param, w, packConv3DWinograd(plain, s), type);
        } else {
          replaceWeights(param, w, packConv3DWinogradBytes(plain, s, static_cast<uint8_t>(w.zeroPoint)),
                         DType::kUint16);
        }
        break;
      default: break;  // refused above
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
      if (c->placeScratch != nullptr) {
        c->placeScratch(net, env, layerAt[i], start);
      } else {
        at<OpEnvHead>(net, env)->scratchOffset = start;
        if (c->sizeWord != 0) at<uint32_t>(net, env)[c->sizeWord] = scratch + 16;
      }
      // An external op keeps its engine's address in its scratch from creation to destruction: no
      // other layer's memory may lie over it.
      if (c->id != kExternalOpClass) mf_ZelN_CpuPlanGiveBack(net, plan, start, scratch + 16);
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

}  // namespace vorta::ovra::builder
