// The builder's 8-bit form of a layer given in float: its weights and bias quantised, its
// requantiser worked out from the scales of its input, weights and output.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "models/builder/net_builder.h"
#include "models/builder/quantiser.h"
#include "ovra/format/layer_records.h"

namespace vorta::ovra::builder {
namespace {

constexpr uint32_t kConvOpType = 2;
constexpr uint32_t kInnerProductOpType = 5;
constexpr uint32_t kDeConvOpType = 21;
constexpr uint32_t kConv3DOpType = 57;
constexpr uint32_t kConv3DBiasAt = 116;

// Where an 8-bit layer keeps its requantiser, bias flag and pad value (0: none), by byte.
struct QuantWords {
  uint32_t opType;
  uint32_t multiplierAt, shiftAt, shiftBytes, biasFlagAt, padValueAt;
};
constexpr QuantWords kQuantWords[] = {
    {kConvOpType, kConvQuantMultiplierAt, kConvQuantShiftAt, 1, offsetof(ConvWords, hasBias),
     offsetof(ConvWords, padValue)},
    {kInnerProductOpType, 32, 36, 4, 44, 0},
    {kDeConvOpType, 112, 119, 4, offsetof(ConvWords, hasBias), 0},
    {kConv3DOpType, 136, 143, 1, kConv3DBiasAt, 40},
};

std::vector<float> floatsOf(const Constant& k) {
  std::vector<float> v(k.bytes.size() / sizeof(float));
  std::memcpy(v.data(), k.bytes.data(), v.size() * sizeof(float));
  return v;
}
}  // namespace

bool NetBuilder::quantiseLayer(LayerSpec& spec) {
  const QuantWords* words = nullptr;
  for (const QuantWords& q : kQuantWords)
    if (q.opType == spec.opType) words = &q;
  const TensorInfo* x = spec.inputs.empty() ? nullptr : &tensors_[spec.inputs[0].index];
  const auto fail = [&](const char* why) {
    if (deferred_.empty()) deferred_ = "layer type " + std::to_string(spec.opType) + ": " + why;
    return false;
  };
  if (words == nullptr) return fail("no 8-bit form to quantise to");
  if (x == nullptr || x->type != DType::kUint8 || !(x->scale > 0.0f))
    return fail("a quantised layer needs an 8-bit input with a scale");
  if (spec.constants.empty() || spec.constants[0].type != DType::kFloat32 || spec.constants[0].n == 0 ||
      (spec.constants.size() > 1 && spec.constants[1].type != DType::kFloat32))
    return fail("a quantised layer takes float weights and bias");
  const std::vector<float> w = floatsOf(spec.constants[0]);
  const auto [lo, hi] = std::minmax_element(w.begin(), w.end());
  const ByteScale ws = w.empty() ? ByteScale{} : byteScaleFor(*lo, *hi);
  const ByteScale xs{x->scale, x->zeroPoint};
  Requantisation rq;
  if (!requantisationFor(double{xs.scale} * ws.scale / spec.outputScale, rq))
    return fail("no multiplier and shift express the layer's scales");

  Constant& weights = spec.constants[0];
  weights.type = DType::kUint8;
  weights.bytes = quantise(w, ws);
  weights.zeroPoint = ws.zeroPoint;
  weights.scale = ws.scale;
  // Without a bias, one zero per weight row (n); the operator checks that it covers the outputs.
  const std::vector<float> bias =
      spec.constants.size() > 1 ? floatsOf(spec.constants[1]) : std::vector<float>(weights.n);
  const std::vector<int32_t> q = quantiseBias(bias, xs.scale, ws.scale);
  const auto count = static_cast<uint32_t>(q.size());
  Constant b{count, 1, 1, 1, DType::kInt32, std::vector<uint8_t>(q.size() * sizeof(int32_t)), 0};
  b.scale = xs.scale * ws.scale;
  std::memcpy(b.bytes.data(), q.data(), b.bytes.size());
  // A Conv keeps its float slopes (fused PReLU), which the Vulkan 8-bit class applies to the real value;
  // the other 8-bit operators have no fused activation.
  const bool slopes = spec.opType == kConvOpType && spec.constants.size() > 2;
  spec.constants.resize(slopes ? 3 : 2);
  spec.constants[1] = std::move(b);
  spec.outputType = DType::kUint8;

  auto before = spec.params;
  spec.params = [before, words, rq, xs](uint8_t* r) {
    if (before) before(r);
    std::memcpy(r + words->multiplierAt, &rq.multiplier, sizeof rq.multiplier);
    const auto shift = static_cast<uint32_t>(rq.shift);
    std::memcpy(r + words->shiftAt, &shift, words->shiftBytes);
    const uint32_t one = 1;
    std::memcpy(r + words->biasFlagAt, &one, sizeof one);
    if (words->padValueAt != 0) {
      float pad = 0.0f;
      std::memcpy(&pad, r + words->padValueAt, sizeof pad);
      const uint32_t byte = quantise({pad}, xs)[0];
      std::memcpy(r + words->padValueAt, &byte, sizeof byte);
    }
  };
  return true;
}

}  // namespace vorta::ovra::builder
