#include "models/builder/net_builder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "models/builder/net_builder_common.h"
#include "ovra/core/class_ids.h"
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

namespace vorta::ovra::builder {
namespace {

constexpr uint32_t kRevision = kEngineBuild;  // at or above every revision threshold of the operators
constexpr uint32_t kWorkspaceSpan = 0xC0000000u;
constexpr uint32_t kRunTimePool = 1024;  // pool bytes left free for the engine's own bookkeeping
constexpr uint32_t kInputOpType = 1;
constexpr uint32_t kOutputOpType = 0;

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

std::vector<size_t> NetBuilder::lastUses() const {
  std::vector<size_t> lastUse(tensors_.size(), 0);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    for (TensorId t : nodes_[i].spec.inputs) lastUse[t.index] = std::max(lastUse[t.index], i);
    for (TensorId t : nodes_[i].outputs) lastUse[t.index] = std::max(lastUse[t.index], i);
  }
  return lastUse;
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
    const uint32_t op = node.spec.opType;
    if (vulkan && bytes && (op == kInnerProductOpType || op == kDeConvOpType || op == kConv3DOpType) &&
        !node.spec.inputs.empty()) {
      const TensorInfo& x = tensors_[node.spec.inputs[0].index];
      vulkanQuantOwnZeroPoints(node.spec, owned, x.scale);
    }
    for (size_t c = 0; c < owned.size(); ++c) {
      const bool packed = vulkan && c == 0 && !bytes &&
                          (node.spec.opType == kConvOpType || node.spec.opType == kInnerProductOpType);
      Constant k = packed ? vulkanConvWeights(node.spec, owned[c]) : owned[c];
      if (vulkan && c == 0 && !bytes) k.layout = vulkanWeightLayout(node.spec.opType, k.layout);
      if (vulkan && vulkanHalfConstant(node.spec, c)) k = vulkanHalf(k);
      const uint32_t offset = newConstant(net, param, k, align);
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
