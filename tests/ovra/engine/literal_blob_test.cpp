// A tiny Input -> Conv -> Output net laid out byte by byte from the documented offsets, without the
// builder, run through the C interface: the stored format is what the engine reads.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "ovra/engine/zeln.h"
#include "support/ovra/naive_conv.h"

namespace {

// Writes a whole net into a zeroed buffer at fixed offsets and checks its convolution against a
// naive one. netBlock places the records through tensor and ioLayer; they refer to each other by
// byte offset from the start of the block, so the constants must agree with what is written there.
// Weights and bias go into a separate parameter buffer. The test hands block, parameters and
// workspace to ZelN_CreateNet, binds input and output, runs the net and destroys it while all of
// these buffers are still in scope.
class Bytes {
 public:
  // 64-bit words give the bytes 8-byte alignment, and the vector zeroes them, so a field that is
  // not written reads as 0. The size is rounded up: 268 bytes become 34 words.
  explicit Bytes(size_t size) : words_(size / 8 + 1) {}
  void u32(uint32_t at, uint32_t v) { std::memcpy(data() + at, &v, 4); }
  void f32(uint32_t at, float v) { std::memcpy(data() + at, &v, 4); }
  void u64(uint32_t at, uint64_t v) { std::memcpy(data() + at, &v, 8); }
  void u32s(uint32_t at, std::initializer_list<uint32_t> vs) {
    for (uint32_t v : vs) u32(at, v), at += 4;
  }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(words_.data()); }

 private:
  std::vector<uint64_t> words_;
};

// Offsets of the objects in the block.
constexpr uint32_t kInputLayer = 256, kConvLayer = 368, kOutputLayer = 544;
constexpr uint32_t kInTensor = 632, kOutTensor = 744, kWeights = 856, kBias = 968;
constexpr uint32_t kInputEnv = 1080, kConvEnv = 1120, kOutputEnv = 1160;
constexpr uint32_t kTensorList = 1200, kInputList = 1208, kOpList = 1212, kOutputList = 1216,
                   kConstList = 1220;
constexpr uint32_t kPlan = 1232, kPlanBlocks = 1272, kPlanSizes = 1280, kWorkspaceEntries = 1288;
constexpr uint32_t kPoolStart = 1296, kBlockSize = 1808;
// The 54 weights take 216 bytes and end at 248; the three bias floats run from 256 to 268, the
// parameter size.
constexpr uint32_t kWeightsAt = 32, kBiasAt = 256, kParamSize = 268, kWorkspaceSize = 256;
constexpr uint32_t kInC = 2, kH = 4, kW = 5, kOutC = 3;

void tensor(Bytes& b, uint32_t at, std::initializer_list<uint32_t> dims, uint32_t dataRef, uint32_t quantum,
            uint32_t producer) {
  b.u32(at + 8, dataRef);
  b.u32(at + 16, 20);  // float32
  b.u32s(at + 24, {1, quantum, 1, 1, 1});
  b.u32s(at + 44, dims);
  b.f32(at + 64, 1.0f);
  b.u32(at + 88, producer);
}

// Writes up to byte 88 of the record, which for the Output layer at 544 ends exactly where the
// first tensor begins, at 632.
void ioLayer(Bytes& b, uint32_t at, uint32_t tag, std::initializer_list<uint32_t> dims) {
  b.u32(at, tag);
  b.u32(at + 40, 20);
  b.u32s(at + 48, {1, 1, 1, 1, 1});
  b.u32s(at + 68, dims);
}

Bytes netBlock() {
  Bytes b(kBlockSize);
  b.u32s(0, {kBlockSize, 1});
  b.u32s(16, {1, 2, 0, 471});
  b.u64(32, 0x5eed);
  b.u32s(40, {kPoolStart, 2});
  b.u32(72, kParamSize);
  b.u32(88, kWorkspaceSize);
  b.u32s(92, {1, 1, kWorkspaceEntries});  // the workspace heap: one free range
  // Each list is stored as its length twice, then the block offset of its entries.
  b.u32s(104, {2, 2, kTensorList});
  b.u32s(116, {1, 1, kInputList});
  b.u32s(128, {1, 1, kOpList});
  b.u32s(140, {1, 1, kOutputList});
  b.u32(152, kPlan);
  b.u32(156, 0x7);  // inputs and outputs changed, reshape needed

  ioLayer(b, kInputLayer, 0x80000007, {1, kInC, kH, kW, 1});
  b.u32(kInputLayer + 4, kInputEnv);
  b.u32s(kInputLayer + 8, {kInTensor, 1});

  b.u32(kConvLayer, 0x80000002);
  b.u32(kConvLayer + 4, kConvEnv);
  // Pairs of list and count: outputs at 8, inputs at 16, constants at 24, with the weights ahead
  // of the bias.
  b.u32s(kConvLayer + 8, {kOutTensor, 1, kInTensor, 1, kConstList, 2});
  b.u32s(kConvLayer + 48, {1, kOutC, 3, 3, 1, 1, 1, 1});  // group, outputs, kernel, stride, dilation
  b.u32s(kConvLayer + 96, {1, 1});                        // bias flag, word 100

  // These dims are all 1, yet the test expects 1 x 3 x 2 x 3 back, so the reported size cannot be
  // these words as stored.
  ioLayer(b, kOutputLayer, 0x80000008, {1, 1, 1, 1, 1});
  b.u32(kOutputLayer + 4, kOutputEnv);
  b.u32s(kOutputLayer + 16, {kOutTensor, 1});

  tensor(b, kInTensor, {1, kInC, kH, kW, 1}, 1, 4, kInputLayer);
  tensor(b, kOutTensor, {1, kOutC, 2, 3, 1}, 2, 4, kConvLayer);
  // Constants are referred to by parameter offset plus 8. Quantum 1 keeps the 9-float kernels back
  // to back; 4 would space them at 12.
  tensor(b, kWeights, {kOutC, kInC, 3, 3, 1}, kWeightsAt + 8, 1, 0);
  tensor(b, kBias, {kOutC, 1, 1, 1, 1}, kBiasAt + 8, 1, 0);

  b.u32(kInputEnv, 0x80000000 | 107);
  b.u32(kConvEnv, 0x80000000 | 109);
  b.u32(kOutputEnv, 0x80000000 | 108);

  b.u32s(kTensorList, {kInTensor, kOutTensor});
  b.u32(kInputList, kInputLayer);
  b.u32(kOpList, kConvLayer);
  b.u32(kOutputList, kOutputLayer);
  b.u32s(kConstList, {kWeights, kBias});

  // The CPU plan: total, base, no planning state, two blocks with their sizes.
  b.u32s(kPlan, {0x80000000 | 106, kWorkspaceSize, 0, 0, 0, kPlanBlocks, 2, kPlanSizes, 2});
  // The input's two planes of 20 floats take 160 bytes, and the output's three planes of 6, padded
  // to 8, take 96; together they fill the 256-byte workspace.
  b.u32s(kPlanBlocks, {8, 168});
  b.u32s(kPlanSizes, {160, 96});
  b.u32s(kWorkspaceEntries, {8, 0xC0000000u});
  // The last two words give the pool's start and the bytes between it and these words: 1808 - 1296
  // - 8 = 504.
  b.u32s(kBlockSize - 8, {kPoolStart, kBlockSize - kPoolStart - 8});
  return b;
}

TEST(OvraLiteralBlob, InputConvOutputRunsThroughTheCInterface) {
  vorta::ovra::testing::Lcg lcg(3);
  const std::vector<float> weights = lcg.fill(kOutC * kInC * 9), bias = lcg.fill(kOutC),
                           in = lcg.fill(kInC * kH * kW);
  Bytes param(kParamSize);
  // The same words stand in the block at 16 and 32; change them together.
  param.u32s(0, {1, 2, 0, 471});
  param.u64(16, 0x5eed);
  std::memcpy(param.data() + kWeightsAt, weights.data(), weights.size() * 4);
  std::memcpy(param.data() + kBiasAt, bias.data(), bias.size() * 4);
  Bytes block = netBlock();
  std::vector<uint8_t> workspace(kWorkspaceSize + 16);
  ZelN_Net* net = nullptr;
  ASSERT_EQ(ZelN_CreateNet(&net, block.data(), kBlockSize, param.data(), kParamSize, workspace.data(),
                           static_cast<uint32_t>(workspace.size()), 0),
            0u);
  std::vector<float> out(kOutC * 2 * 3, 0.0f);
  ZelN_SetInputData(net, 0, const_cast<float*>(in.data()));
  ZelN_SetOutputData(net, 0, out.data());
  ASSERT_EQ(ZelN_Forward(net, 0), 0u);
  uint32_t dims[4];
  EXPECT_EQ(ZelN_GetOutputDims(net, 0, dims, 4), 4u);
  EXPECT_EQ((std::vector<uint32_t>(dims, dims + 4)), (std::vector<uint32_t>{1, kOutC, 2, 3}));
  const vorta::ovra::testing::NaiveConv g{kInC, kH, kW, kH * kW, kOutC, 2, 3, 6, 3, 3, 1, 1, 1, 1};
  const auto want = vorta::ovra::testing::naiveConv(g, in.data(), weights.data(), bias.data());
  // The tolerance grows with the magnitude of the sum, since float rounding depends on the order
  // of the additions.
  for (size_t i = 0; i < out.size(); ++i)
    EXPECT_NEAR(out[i], want.value[i], 1e-5 * (1 + want.magnitude[i])) << i;
  EXPECT_EQ(ZelN_DestroyNet(net), 0u);
}

}  // namespace
