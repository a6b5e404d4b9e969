// Damaged net blocks through creation and forward. The first input byte picks a seed net (a float
// chain of padded convolution, pooling, transposed convolution and concatenation, or an 8-bit chain of
// a bordered and an unfolded convolution, a float chain of element-wise, shape and normalising
// layers, one of resamplers, crops and a detection head, float and 8-bit chains of cache-blocked
// convolutions, one of pooling and products, float and 8-bit chains of 3-D convolutions, one of
// camera-frame crops, or one of shape operators); the rest is a list of edits, three bytes each (u16
// offset, u8 xor), applied to the stored part of its block. Every outcome must be a status, never a
// crash or a read outside the blocks.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "models/builder/net_builder.h"
#include "operator_seed.h"
#include "ovra/engine/zeln.h"
#include "ovra/format/layer_records.h"
#include "ovra/format/net_header.h"
#include "ovra/layers/layer_catalogue.h"

namespace {

using namespace vorta::ovra;
using builder::LayerSpec;
using layers::OpType;

constexpr uint32_t kMultiplierByte = 116, kShiftByte = 123;
constexpr uint32_t kDeconvMultiplierByte = 112, kDeconvShiftByte = 119;  // a 32-bit shift
constexpr uint64_t kMaxElements = 1 << 20, kSlack = 4, kExtra = 1 << 14;

void convWords(uint8_t* record, uint32_t out, uint32_t k, int32_t pad) {
  auto& p = *reinterpret_cast<ConvLayer*>(record);
  p.group = 1, p.numOutput = out, p.kernelH = p.kernelW = k, p.strideH = p.strideW = 1;
  p.dilationH = p.dilationW = 1, p.padTop = p.padLeft = p.padBottom = p.padRight = pad, p.hasBias = 1;
}

builder::Blobs floatChain() {
  builder::NetBuilder b;
  const builder::TensorId x = b.input(1, 2, 6, 6);
  LayerSpec conv{static_cast<uint32_t>(OpType::kConv), {x}};
  conv.constants = {builder::floats(std::vector<float>(3 * 2 * 9, 0.5f), 3, 2, 3, 3),
                    builder::floats(std::vector<float>(3, 0.25f), 3)};
  conv.params = [](uint8_t* r) {
    convWords(r, 3, 3, 1);
    reinterpret_cast<ConvLayer*>(r)->activation = static_cast<uint32_t>(FusedActivation::kRelu);
  };
  const builder::TensorId c = b.layer(conv)[0];
  LayerSpec pool{static_cast<uint32_t>(OpType::kPooling), {c}};
  pool.params = [](uint8_t* r) {
    auto& p = *reinterpret_cast<PoolingLayer*>(r);
    p.sizeRule = 2, p.kernelH = p.kernelW = 2, p.strideH = p.strideW = 2;
  };
  const builder::TensorId q = b.layer(pool)[0];
  LayerSpec up{static_cast<uint32_t>(OpType::kDeConv), {q}};
  up.constants = {builder::floats(std::vector<float>(3 * 3 * 16, 0.125f), 3, 3, 4, 4),
                  builder::floats(std::vector<float>(3, 0.5f), 3)};
  up.params = [](uint8_t* r) {
    auto& p = *reinterpret_cast<DeConvLayer*>(r);
    p.group = 1, p.numOutput = 3, p.kernelH = p.kernelW = 4, p.strideH = p.strideW = 2;
    p.dilationH = p.dilationW = 1, p.padTop = p.padLeft = p.padBottom = p.padRight = 1, p.hasBias = 1;
  };
  const builder::TensorId u = b.layer(up)[0];
  LayerSpec cat{static_cast<uint32_t>(OpType::kConcat), {c, u}};
  cat.params = [](uint8_t* r) { reinterpret_cast<ConcatLayer*>(r)->axis = 1; };
  b.output(b.layer(cat)[0]);
  builder::Blobs out;
  b.build(out);
  return out;
}

builder::Constant bytes(std::vector<uint8_t> values, uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
  return {n, c, h, w, DType::kUint8, std::move(values), 128};
}
builder::Constant words(const std::vector<int32_t>& values) {
  builder::Constant k{1, static_cast<uint32_t>(values.size()), 1, 1, DType::kInt32, {}, 0};
  k.bytes.resize(values.size() * 4);
  std::memcpy(k.bytes.data(), values.data(), k.bytes.size());
  return k;
}

builder::Blobs byteChain() {
  builder::NetBuilder b;
  const builder::TensorId x = b.input(1, 2, 6, 6, DType::kUint8, 3);
  auto requant = [](uint8_t* r) {
    const int32_t multiplier = 1 << 12;
    std::memcpy(r + kMultiplierByte, &multiplier, 4);
    r[kShiftByte] = 16;
  };
  LayerSpec bordered{static_cast<uint32_t>(OpType::kConv), {x}};
  bordered.outputType = DType::kUint8;
  bordered.outputZeroPoint = 5;
  bordered.constants = {bytes(std::vector<uint8_t>(3 * 2 * 9, 140), 3, 2, 3, 3), words({100, -100, 7})};
  bordered.params = [requant](uint8_t* r) {
    convWords(r, 3, 3, 1);
    requant(r);
  };
  const builder::TensorId c = b.layer(bordered)[0];
  // An 8-bit transposed convolution of its own kernel (3x3 stride 1) that keeps the size.
  LayerSpec spread{static_cast<uint32_t>(OpType::kDeConv), {c}};
  spread.outputType = DType::kUint8;
  spread.outputZeroPoint = 9;
  spread.constants = {bytes(std::vector<uint8_t>(3 * 3 * 9, 131), 3, 3, 3, 3), words({-50, 0, 50})};
  spread.params = [](uint8_t* r) {
    auto& p = *reinterpret_cast<DeConvLayer*>(r);
    p.group = 1, p.numOutput = 3, p.kernelH = p.kernelW = 3, p.strideH = p.strideW = 1;
    p.dilationH = p.dilationW = 1, p.padTop = p.padLeft = p.padBottom = p.padRight = 1, p.hasBias = 1;
    const int32_t multiplier = 1 << 14, shift = 16;
    std::memcpy(r + kDeconvMultiplierByte, &multiplier, 4);
    std::memcpy(r + kDeconvShiftByte, &shift, 4);
  };
  const builder::TensorId d = b.layer(spread)[0];
  LayerSpec unfolded{static_cast<uint32_t>(OpType::kConv), {d}};
  unfolded.outputType = DType::kUint8;
  unfolded.constants = {bytes(std::vector<uint8_t>(2 * 3 * 36, 120), 2, 3, 6, 6), words({9, 9})};
  unfolded.params = [requant](uint8_t* r) {
    convWords(r, 2, 6, 1);
    requant(r);
    reinterpret_cast<ConvLayer*>(r)->padKind = 2;
  };
  b.output(b.layer(unfolded)[0]);
  builder::Blobs out;
  b.build(out);
  return out;
}

const builder::Blobs& seed(uint8_t which) {
  static const builder::Blobs nets[] = {floatChain(),
                                        byteChain(),
                                        fuzz::operatorChain(),
                                        fuzz::resampleChain(),
                                        fuzz::cacheBlockedChain(false),
                                        fuzz::cacheBlockedChain(true),
                                        fuzz::poolingProductChain(),
                                        fuzz::conv3dChain(false),
                                        fuzz::conv3dChain(true),
                                        fuzz::cameraChain(),
                                        fuzz::shapeChain()};
  return nets[which % std::size(nets)];
}

}  // namespace

namespace vorta::ovra::fuzz {

// The status of creation, or of the second forward pass; 3 when the seed net could not be built.
uint32_t runDamaged(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const builder::Blobs& blobs = seed(data[0]);
  if (blobs.net.empty()) return 3;
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  auto* bytes = reinterpret_cast<uint8_t*>(block.data());
  const uint32_t stored = reinterpret_cast<const NetHeader*>(blobs.net.data())->poolStart;
  for (size_t i = 1; i + 3 <= size; i += 3) {
    const uint32_t at = (data[i] | uint32_t{data[i + 1]} << 8) % stored;
    bytes[at] ^= data[i + 2];
  }
  // The engine must leave the caller's parameters alone: later runs reuse the seed's.
  const std::vector<uint8_t> param = blobs.param;
  std::vector<uint8_t> workspace(blobs.workspaceSize + 64);
  ZelN_Net* net = nullptr;
  uint32_t status = ZelN_CreateNet(&net, bytes, static_cast<uint32_t>(blobs.net.size()), param.data(),
                                   static_cast<uint32_t>(param.size()), workspace.data(),
                                   static_cast<uint32_t>(workspace.size()), 0);
  if (status == 0) {
    // The host states its buffers: rows and planes unpadded, as large as the net says its input and
    // output are, with room for any element type.
    const uint32_t unpadded[4] = {1, 1, 1, 1};
    ZelN_SetInputExtents(net, 0, unpadded);
    ZelN_SetOutputExtents(net, 0, unpadded);
    uint64_t elements[2] = {1, 1};
    for (int k = 0; k < 2; ++k) {
      uint32_t dims[5] = {1, 1, 1, 1, 1};
      (k == 0 ? ZelN_GetInputDims : ZelN_GetOutputDims)(net, 0, dims, 5);
      for (const uint32_t d : dims) elements[k] *= d == 0 ? 1 : d;
    }
    // Every forward runs, whatever the dims claim. A run the engine accepts copies no more caller
    // elements than the net's own input and output tensors hold, and their blocks lie in the
    // workspace; so the buffers are capped at the larger of kMaxElements and the workspace's bytes,
    // which keeps the fuzzer's memory bounded. A net that claims more must be refused before any
    // copy: one that reads or writes past the cap is a fault the sanitizer reports.
    const uint64_t cap = std::max<uint64_t>(kMaxElements, workspace.size());
    std::vector<float> in(std::min(elements[0], cap) * kSlack + kExtra, 1.0f);
    std::vector<float> out(std::min(elements[1], cap) * kSlack + kExtra);
    const std::vector<float> given = in;
    ZelN_SetInputData(net, 0, in.data());
    ZelN_SetOutputData(net, 0, out.data());
    ZelN_Forward(net, 0);
    status = ZelN_Forward(net, 0);
    if (in != given) __builtin_trap();
  }
  if (param != blobs.param) __builtin_trap();
  ZelN_DestroyNet(net);
  return status;
}

}  // namespace vorta::ovra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorta::ovra::fuzz::runDamaged(data, size);
  return 0;
}
