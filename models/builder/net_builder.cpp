#include "models/builder/net_builder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "ovra/core/class_ids.h"
#include "ovra/core/cpu_plan.h"
#include "ovra/cpu/cpu_classes.h"
#include "ovra/engine/backend_records.h"
#include "ovra/engine/graph.h"
#include "ovra/engine/object_table.h"
#include "ovra/format/arrays.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/net_header.h"
#include "ovra/format/pool.h"
#include "ovra/format/tensor.h"
#include "ovra/layers/layer_catalogue.h"

namespace vorta::ovra::builder {
namespace {

constexpr uint32_t kRevision = kEngineBuild;  // at or above every revision threshold of the operators
constexpr uint32_t kWorkspaceSpan = 0xC0000000u;
constexpr uint32_t kRunTimePool = 1024;  // pool bytes left free for the engine's own bookkeeping
constexpr uint32_t kConstantAlign = 16;
constexpr uint32_t kInputOpType = 1;
constexpr uint32_t kOutputOpType = 0;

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

const cpu::CpuClass* cpuClass(uint32_t id) {
  for (const cpu::CpuClass& c : cpu::kCpuClasses) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

}  // namespace

Constant floats(std::vector<float> values, uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
  Constant k{n, c, h, w, DType::kFloat32, {}};
  k.bytes.resize(values.size() * sizeof(float));
  std::memcpy(k.bytes.data(), values.data(), k.bytes.size());
  return k;
}

TensorId NetBuilder::input(uint32_t n, uint32_t c, uint32_t h, uint32_t w, DType type) {
  const TensorId t{static_cast<uint32_t>(tensors_.size())};
  tensors_.push_back({type, 0});
  nodes_.push_back({LayerSpec{kInputOpType}, {t}, Node::kInput, {n, c, h, w}, type});
  return t;
}

void NetBuilder::output(TensorId tensor) {
  LayerSpec spec{kOutputOpType, {tensor}, 0};
  nodes_.push_back({spec, {}, Node::kOutput, {1, 1, 1, 1}, tensors_[tensor.index].type});
}

std::vector<TensorId> NetBuilder::layer(LayerSpec spec) {
  std::vector<TensorId> outs;
  for (uint32_t i = 0; i < spec.outputs; ++i) {
    outs.push_back({static_cast<uint32_t>(tensors_.size())});
    tensors_.push_back({spec.outputType, spec.outputLayout});
  }
  nodes_.push_back({std::move(spec), outs, Node::kOp, {1, 1, 1, 1}, DType::kFloat32});
  return outs;
}

uint32_t NetBuilder::build(Blobs& out) {
  error_.clear();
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

uint32_t NetBuilder::layOut(std::vector<uint8_t>& block, std::vector<uint8_t>& param, Blobs& out) {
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
  h->backendId = static_cast<uint32_t>(BackendId::kCpu);
  seedPool(net);

  // The parameter blob: the writer's version and the model id, then the constants.
  param.assign(sizeof(ParamBlobHead), 0);
  const ParamBlobHead head{kEngineMajor, kEngineMinor, kEnginePatch, kRevision, modelId_};
  std::memcpy(param.data(), &head, sizeof(head));

  std::vector<uint32_t> tensorAt(tensors_.size());
  for (size_t i = 0; i < tensors_.size(); ++i) {
    tensorAt[i] = mf_ZelN_NewTensor(net);
    if (tensorAt[i] == 0) return kZelNNoMemory;
    Tensor& t = *at<Tensor>(net, tensorAt[i]);
    t.flags = kActivationTensor;
    t.dataType = static_cast<uint32_t>(tensors_[i].type);
    t.layout = tensors_[i].layout;
    RETURN_OVRA(append(net, &NetHeader::tensors, tensorAt[i]));
  }

  std::vector<uint32_t> layerAt(nodes_.size());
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
    for (TensorId t : node.outputs) {
      outs.push_back(tensorAt[t.index]);
      at<Tensor>(net, tensorAt[t.index])->producer = layer;
    }
    for (const Constant& k : node.spec.constants) {
      const uint32_t offset = mf_ZelN_NewTensor(net);
      if (offset == 0) return kZelNNoMemory;
      Tensor& t = *at<Tensor>(net, offset);
      t.n = k.n, t.c = k.c, t.h = k.h, t.w = k.w;
      t.dataType = static_cast<uint32_t>(k.type);
      param.resize((param.size() + kConstantAlign - 1) & ~size_t{kConstantAlign - 1});
      t.dataRef = static_cast<uint32_t>(param.size()) + kBaseBias;
      param.insert(param.end(), k.bytes.begin(), k.bytes.end());
      constants.push_back(offset);
    }
    LayerHead& l = *at<LayerHead>(net, layer);
    RETURN_OVRA(newList(net, l.inputs, ins));
    RETURN_OVRA(newList(net, at<LayerHead>(net, layer)->outputs, outs));
    RETURN_OVRA(newList(net, at<LayerHead>(net, layer)->constants, constants));
    if (node.kind == Node::kInput) {
      auto& io = *at<LayerIo>(net, layer);
      std::copy(node.dims, node.dims + 4, io.dims);
      io.dataType = static_cast<uint32_t>(node.type);
      io.layout = 0;
    } else if (node.kind == Node::kOutput) {
      at<LayerIo>(net, layer)->dataType = static_cast<uint32_t>(node.type);
      at<LayerIo>(net, layer)->layout = 0;
    }
    if (node.spec.params) node.spec.params(net + layer);
    U32Array NetHeader::*list = node.kind == Node::kInput    ? &NetHeader::inputs
                                : node.kind == Node::kOutput ? &NetHeader::outputs
                                                             : &NetHeader::ops;
    RETURN_OVRA(append(net, list, layer));
  }

  // Shapes, then the operator of every layer with the tensor alignment it asks for.
  uint32_t r = mf_ZelN_InferShapes(net);
  if (r != kZelNOk) {
    error_ = "shape inference failed";
    return r;
  }
  RETURN_OVRA(mf_ZelN_CreateDeviceContext(&header(net)->deviceCtx, static_cast<uint32_t>(BackendId::kCpu)));
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const DeviceOps* device = mf_ZelN_GetDeviceOps(static_cast<uint32_t>(BackendId::kCpu));
    r = device->generateOpEnv(nullptr, net, layerAt[i]);
    if (r != kZelNOk) {
      error_ = "layer type " + std::to_string(nodes_[i].spec.opType) + " has no CPU operator";
      return r == kZelNNoMemory && at<LayerHead>(net, layerAt[i])->opEnv == 0 ? kZelNUnsupported : r;
    }
  }
  header(net)->deviceCtx = 0;

  // Lifetimes: a tensor lives from its producer to its last reader; each operator's scratch only
  // while it runs. The planner hands out one block per request, numbered in request order.
  const uint32_t plan = ZelN_CreateObject(net, tagOf(kCpuPlanClass));
  if (plan == 0 || at<CpuPlan>(net, plan)->planHeap == 0 || at<CpuPlan>(net, plan)->requests == 0)
    return kZelNNoMemory;
  std::vector<size_t> lastUse(tensors_.size(), 0);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    for (TensorId t : nodes_[i].spec.inputs) lastUse[t.index] = std::max(lastUse[t.index], i);
    for (TensorId t : nodes_[i].outputs) lastUse[t.index] = std::max(lastUse[t.index], i);
  }
  std::vector<uint32_t> blockStart(tensors_.size());
  std::vector<uint32_t> blockBytes(tensors_.size());
  uint32_t blocks = 0;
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
      at<OpEnvHead>(net, env)->scratchSize = scratch + 16;
      mf_ZelN_CpuPlanGiveBack(net, plan, start, scratch + 16);
    }
    for (size_t k = 0; k < tensors_.size(); ++k) {
      if (lastUse[k] == i && blockBytes[k] != 0)
        mf_ZelN_CpuPlanGiveBack(net, plan, blockStart[k], blockBytes[k]);
    }
  }
  mf_ZelN_CpuPlanFinalize(net, plan);
  h = header(net);
  h->memPlan = plan;
  h->workspaceSize = at<CpuPlan>(net, plan)->total;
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
  h->flags = kInputsChanged | kOutputsChanged | kReshapeNeeded;
  const uint32_t storedEnd = (poolEntry(net, 0).offset + 7) & ~7u;
  h->poolStart = storedEnd;
  h->blockSize = storedEnd + kRunTimePool;
  h->freeCount = 1;
  out.net.assign(block.begin(), block.begin() + h->blockSize);
  std::memset(out.net.data() + storedEnd, 0, kRunTimePool);
  store<PoolEntry>(out.net.data(), h->blockSize - 8, {storedEnd, kRunTimePool - 8});
  out.param = std::move(param);
  out.workspaceSize = h->workspaceSize;
  return kZelNOk;
}

}  // namespace vorta::ovra::builder
