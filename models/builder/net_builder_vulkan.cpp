// The net builder's Vulkan lowering and plan: identities dropped and ReLUs fused into the layer
// before them, weights laid out for the kernels, and the Vulkan memory plan.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <numeric>

#include "models/builder/net_builder_common.h"
#include "models/builder/quantiser.h"
#include "ovra/core/class_ids.h"
#include "ovra/engine/object_table.h"
#include "ovra/engine/registry.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/layer_records.h"
#include "ovra/format/tensor.h"
#include "ovra/vulkan/conv_weights.h"
#include "ovra/vulkan/half.h"
#include "ovra/vulkan/memory_plan.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::builder {
namespace {

// Rewrites the node list for Vulkan, re-encodes constants, and then gives layers their OpEnvs and
// tensors their memory blocks. lowerForVulkan changes nodes_ itself, while planVulkan pairs
// nodes_[i] with layerAt[i] and envTensorAt[i], so lowering has to be finished before those
// offsets are built. The constant helpers know a layer only through its LayerSpec: they run its
// params writer on a zeroed scratch record and read groups, bias flags or kernel sizes back from
// it. Failures come back as status codes, in most cases with a text in error_.
constexpr uint32_t kReluOpType = 4;
constexpr uint32_t kIdentityOpType = 14;
constexpr uint32_t kEltwiseOpType = 15;
constexpr uint32_t kEltwiseActivationWord = 20;
constexpr uint32_t kRecordBytes = 1024;  // room for any layer record when reading its parameters
constexpr uint32_t kInnerProductBiasWord = 11;

// The fused-activation word of a Conv or Eltwise record, by byte.
uint32_t activationByte(uint32_t opType) {
  // Any type other than Conv gets the Eltwise offset, word 20 or byte 80, so callers check the
  // type first.
  return opType == kConvOpType ? kConvActivationAt : 4 * kEltwiseActivationWord;
}

// Copies the word out, as a byte buffer gives no typed access; byte must leave four bytes inside
// the record.
uint32_t recordWordOf(const std::vector<uint8_t>& record, uint32_t byte) {
  uint32_t v;
  std::memcpy(&v, record.data() + byte, sizeof v);
  return v;
}

}  // namespace

// Reads the bytes as 32-bit floats, so packing has to come before vulkanHalf. Only the bytes are
// replaced: the type and n, c, h and w stay those of the dense kernel, even where the packed data
// has another length.
Constant vulkanConvWeights(const LayerSpec& spec, const Constant& dense) {
  std::vector<uint8_t> record(kRecordBytes, 0);
  if (spec.params) spec.params(record.data());
  // Only a Conv record is read for its group count; other layer types are packed as one group.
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

// Conv3D has a layout of its own, the other weighted types share one, and a constant of any other
// layer keeps the layout passed in.
uint32_t vulkanWeightLayout(uint32_t opType, uint32_t layout) {
  if (opType == kConv3DOpType) return static_cast<uint32_t>(Layout::kWeights3D);
  if (opType == kConvOpType || opType == kDeConvOpType || opType == kInnerProductOpType)
    return static_cast<uint32_t>(Layout::kWeights);
  return layout;
}

// Index 0 is the weights and index 1 the bias, if the layer has one. In a float16 Conv without a
// bias, index 1 is therefore refused, as whatever stands there is not a bias.
bool vulkanHalfConstant(const LayerSpec& spec, size_t index) {
  const bool conv = spec.opType == kConvOpType;
  if (spec.outputType != DType::kFloat16 || (!conv && spec.opType != kInnerProductOpType) || index > 1)
    return false;
  if (index == 0) return true;
  std::vector<uint8_t> record(kRecordBytes, 0);
  if (spec.params) spec.params(record.data());
  return conv ? reinterpret_cast<const ConvLayer*>(record.data())->hasBias != 0
              : recordWordOf(record, 4 * kInnerProductBiasWord) != 0;
}

// Constants that are not float32 come back unchanged, so a second call does no harm. Three floats
// in 12 bytes become three halves in 6 bytes; the shape stays.
Constant vulkanHalf(const Constant& k) {
  if (k.type != DType::kFloat32) return k;
  std::vector<float> values(k.bytes.size() / sizeof(float));
  std::memcpy(values.data(), k.bytes.data(), values.size() * sizeof(float));
  std::vector<uint16_t> halves(values.size());
  vk::floatToHalf(halves.data(), values.data(), static_cast<int32_t>(values.size()));
  Constant h = k;
  h.type = DType::kFloat16;
  h.bytes.resize(halves.size() * sizeof(uint16_t));
  std::memcpy(h.bytes.data(), halves.data(), h.bytes.size());
  return h;
}

// Rewrites k in place and must run once per layer: a second run would pack packed weights and fold
// the input zero point into the bias again. k[0] has to exist; the bias k[1] may be missing.
void vulkanQuantConv(const LayerSpec& spec, std::vector<Constant>& k, float inScale, int32_t inZero) {
  std::vector<uint8_t> record(kRecordBytes, 0);
  if (spec.params) spec.params(record.data());
  const uint32_t groups = reinterpret_cast<const ConvLayer*>(record.data())->group;
  // A full copy, because the zero point folding below still needs the weights in dense order after
  // k[0] has been packed.
  const Constant dense = k[0];
  const uint32_t plane = dense.h * dense.w;
  k[0].bytes = vk::packConvWeightsQuant(dense.bytes.data(), dense.n, dense.c, plane, groups,
                                        static_cast<uint8_t>(dense.zeroPoint));
  if (k.size() < 2) return;
  Constant& b = k[1];
  std::vector<int32_t> bias(b.bytes.size() / 4);
  // A float bias is quantised here; any other type is taken as 32-bit integers already in steps of
  // inScale times the weight scale, and is not rescaled. With scales 0.5 and 0.02 one step is
  // 0.01.
  if (b.type == DType::kFloat32) {
    std::vector<float> values(bias.size());
    std::memcpy(values.data(), b.bytes.data(), b.bytes.size());
    bias = quantiseBias(values, inScale, dense.scale, BiasRounding::kHalfAway);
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

// Unlike vulkanQuantConv, this leaves the input zero point out of the bias and packs with a single
// group.
void vulkanQuantOwnZeroPoints(const LayerSpec& spec, std::vector<Constant>& k, float inScale) {
  Constant& w = k[0];
  const auto zero = static_cast<uint8_t>(w.zeroPoint);
  // A 3-D kernel's weights are one row of input channels by taps per output; its record tells the taps.
  uint32_t inputs = w.c, taps = w.h * w.w;
  // The input count is derived from the byte size, so this must precede the packing that replaces
  // w.bytes. With 8 outputs, a 3 x 3 x 3 kernel and 3456 bytes, taps is 27 and inputs is 3456 / 8
  // / 27 = 16. A kernel size of 0 counts as 1, which keeps the divisor from being zero.
  if (spec.opType == kConv3DOpType && w.n != 0) {
    std::vector<uint8_t> record(kRecordBytes, 0);
    if (spec.params) spec.params(record.data());
    taps = 1;
    for (uint32_t a = 0; a < 3; ++a) taps *= std::max(recordWordOf(record, kConv3DKernelAt + 4 * a), 1u);
    inputs = static_cast<uint32_t>(w.bytes.size() / w.n / taps);
  }
  w.bytes = spec.opType == kInnerProductOpType
                ? vk::packInnerProductWeightsQuant(w.bytes.data(), w.n, w.c, w.h * w.w, zero)
                : vk::packConvWeightsQuant(w.bytes.data(), w.n, inputs, taps, 1, zero);
  // A bias that is not float32 is left wholly as it is, its scale and zero point included.
  if (k.size() < 2 || k[1].type != DType::kFloat32) return;
  Constant& b = k[1];
  std::vector<float> values(b.bytes.size() / sizeof(float));
  std::memcpy(values.data(), b.bytes.data(), b.bytes.size());
  const std::vector<int32_t> bias = quantiseBias(values, inScale, w.scale, BiasRounding::kHalfAway);
  b.type = DType::kInt32;
  b.zeroPoint = 0;
  b.scale = inScale * w.scale;
  // No resize is needed, since float and int32 values both take four bytes.
  std::memcpy(b.bytes.data(), bias.data(), b.bytes.size());
}

// Walks the nodes once, so producers must stand before their readers. Dropped nodes leave their
// output tensors in tensors_, without a producer; indices do not shift.
uint32_t NetBuilder::lowerForVulkan() {
  // Maps each tensor to the one that now holds its value. For Conv to t1, Identity to t2, ReLU to
  // t3, both t2 and t3 end up as t1, and later readers of t3 read t1.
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
    // Works on a copy, and feeder below points into kept, so a failed lowering leaves nodes_
    // untouched.
    Node node = nodes_[i];
    for (TensorId& t : node.spec.inputs) t.index = alias[t.index];
    const uint32_t op = node.spec.opType;
    if (node.kind == Node::kOp && op == kIdentityOpType && node.spec.inputs.size() == 1) {
      alias[node.outputs[0].index] = node.spec.inputs[0].index;
      continue;
    }
    if (node.kind == Node::kOp && op == kReluOpType && node.spec.inputs.size() == 1) {
      const uint32_t t = node.spec.inputs[0].index;
      // producer holds positions in the old list, keptAt turns them into positions in kept; -1
      // means there is no kept producer to fuse into.
      const int64_t p = producer[t] < 0 ? -1 : keptAt[producer[t]];
      Node* feeder = p < 0 ? nullptr : &kept[p];
      bool fusable = feeder != nullptr && readers[t] == 1 &&
                     (feeder->spec.opType == kConvOpType || feeder->spec.opType == kEltwiseOpType);
      if (fusable) {
        std::vector<uint8_t> record(kRecordBytes, 0);
        if (feeder->spec.params) feeder->spec.params(record.data());
        uint32_t activation;
        std::memcpy(&activation, record.data() + activationByte(feeder->spec.opType), sizeof activation);
        // One activation fits in a record. A second ReLU in a row resolves to the same feeder,
        // finds kRelu there and is refused.
        fusable = activation == static_cast<uint32_t>(FusedActivation::kNone);
      }
      if (!fusable) {
        error_ = "a ReLU that does not follow a Conv or an Eltwise of its own has no Vulkan operator";
        return kZelNUnsupported;
      }
      auto before = feeder->spec.params;
      const uint32_t byte = activationByte(feeder->spec.opType);
      // The earlier writer runs first, as it fills the record and would otherwise overwrite the
      // activation.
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
      // A no-memory result that left the layer without an OpEnv is reported as an unsupported
      // type; other codes pass through.
      return r == kZelNNoMemory && at<LayerHead>(net, layerAt[i])->opEnv == 0 ? kZelNUnsupported : r;
    }
    uint32_t* words = at<uint32_t>(net, at<LayerHead>(net, layerAt[i])->opEnv);
    if (words[0] == 0) {
      // A class without an init slot leaves a fresh object as allocated: its type word and zeros are
      // the converter's to write.
      const LayerHead& l = *at<LayerHead>(net, layerAt[i]);
      // An output node has no output tensor, so its class is chosen by the type of its input.
      const IndexList& list = nodes_[i].kind == Node::kOutput ? l.inputs : l.outputs;
      const uint32_t type = list.count == 0 ? 0 : at<Tensor>(net, listAt(net, list, 0))->dataType;
      const uint32_t id = vk::vkClassFor(nodes_[i].spec.opType, type);
      for (const vk::VkClass& c : vk::kVkClasses) {
        if (c.id == id) std::memset(words, 0, c.def->head.size), words[0] = tagOf(id);
      }
    }
    // Comes after the clearing above, which could otherwise wipe these words.
    for (size_t k = 0; k < envTensorAt[i].size(); ++k) words[kEnvTensorWord + k] = envTensorAt[i][k];
  }
  const uint32_t plan = ZelN_CreateObject(net, tagOf(kVulkanPlanClass));
  // A plan object without its block table counts as a failed allocation too.
  if (plan == 0 || at<VkPlan>(net, plan)->blocks.offset == 0) return kZelNNoMemory;
  const std::vector<size_t> lastUse = lastUses();
  // Tensors orphaned by the lowering never get a block, so they must be kept out of the release
  // below.
  std::vector<bool> planned(tensors_.size(), false);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    for (TensorId id : nodes_[i].outputs) {
      const Tensor& t = *at<Tensor>(net, tensorAt[id.index]);
      // Widened to 64 bits, as 65536 x 65536 would wrap to 0 in 32 bits and pass for an empty
      // tensor.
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
    // Blocks are given back only after the layer's outputs have theirs and the layer is prepared,
    // so an output cannot land on an input that is still being read. The next node may reuse them.
    // dataRef counts from 1, the plan's blocks from 0.
    for (size_t k = 0; k < tensors_.size(); ++k) {
      if (lastUse[k] == i && planned[k])
        mf_ZelN_VkMemPlanRelease(net, plan, at<Tensor>(net, tensorAt[k])->dataRef - 1);
    }
  }
  // Follows the last assignment and release; the header receives the plan only once nothing can
  // fail any more.
  mf_ZelN_VkMemPlanFinalize(net, plan);
  header(net)->memPlan = plan;
  header(net)->workspaceSize = 0;
  return kZelNOk;
}

}  // namespace vorta::ovra::builder
