// InnerProduct on hand-laid blocks: the general, batched and row-wise float forms and the 8-bit form
// against the double and 64-bit loops, padded planes and rows, and the layers it refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ovra/cpu/inner_product_op.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/naive_conv.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra::cpu {
namespace {

using testing::LayerBlock;
using testing::Lcg;

struct Dims {
  uint32_t n, c, h, w;
};

uint32_t planeOf(Dims d) { return (d.h * d.w + 3) / 4 * 4; }

struct FloatCase {
  const char* name;
  Dims in, out, weights;
  bool rows = false;  // each input row against W(out) weight rows, else one weight row per output
  uint32_t relu = 0;
};

struct FloatRun {
  uint32_t status;
  std::vector<float> in, w, bias, out;
};

FloatRun runFloat(const FloatCase& c, DType type = DType::kFloat32) {
  FloatRun r;
  Lcg rng(c.in.c * 7 + c.out.c);
  r.in = rng.fill(size_t{c.in.n} * c.in.c * planeOf(c.in));
  r.w = rng.fill(size_t{c.weights.n} * c.weights.c * c.weights.h * c.weights.w);
  r.bias = rng.fill(c.rows ? c.out.w : c.out.c * c.out.h * c.out.w);
  r.out.assign(size_t{c.out.n} * c.out.c * planeOf(c.out), -9.0f);
  LayerBlock block;
  block.addInput(c.in.n, c.in.c, c.in.h, c.in.w, r.in.data(), type);
  block.addOutput(c.out.n, c.out.c, c.out.h, c.out.w, r.out.data());
  Tensor& w = block.addConstant(r.w);
  w.n = c.weights.n, w.c = c.weights.c, w.h = c.weights.h, w.w = c.weights.w;
  block.addConstant(r.bias);
  block.word<uint32_t>(44, 1);
  block.word<uint32_t>(64, c.relu);
  r.status = block.run(mf_ZelN_InnerProduct_OpEnv_Forward);
  return r;
}

TEST(InnerProductTest, FloatFormsMatchTheDoubleLoop) {
  const FloatCase cases[] = {
      {"general", {1, 8, 1, 1}, {1, 4, 1, 1}, {4, 8, 1, 1}},
      {"general, K 13 and six outputs", {1, 13, 1, 1}, {1, 6, 1, 1}, {6, 13, 1, 1}},
      {"general, padded input planes, ReLU6", {1, 3, 2, 3}, {1, 5, 1, 1}, {5, 18, 1, 1}, false, 2},
      {"general, padded output planes", {1, 3, 2, 3}, {1, 2, 1, 3}, {6, 18, 1, 1}},
      {"batched, padded input planes", {2, 3, 2, 3}, {2, 5, 1, 1}, {5, 18, 1, 1}},
      {"batched", {3, 16, 1, 1}, {3, 10, 1, 1}, {10, 16, 1, 1}},
      {"batched, one padded plane per image", {3, 1, 2, 3}, {3, 4, 1, 1}, {4, 6, 1, 1}},
      {"rows", {1, 2, 5, 16}, {1, 2, 5, 8}, {8, 16, 1, 1}, true},
  };
  for (const FloatCase& c : cases) {
    const FloatRun r = runFloat(c);
    ASSERT_EQ(r.status, kZelNOk) << c.name;
    const uint32_t inPlane = planeOf(c.in), outPlane = planeOf(c.out);
    for (uint32_t b = 0; b < c.out.n; ++b)
      for (uint32_t ch = 0; ch < c.out.c; ++ch)
        for (uint32_t p = 0; p < c.out.h * c.out.w; ++p) {
          double sum = 0, mag = 0;
          if (c.rows) {
            const uint32_t y = p / c.out.w, u = p % c.out.w;
            sum = r.bias[u];
            for (uint32_t i = 0; i < c.in.w; ++i) {
              const double t =
                  double{r.in[(b * c.in.c + ch) * inPlane + y * c.in.w + i]} * r.w[u * c.in.w + i];
              sum += t, mag += std::fabs(t);
            }
          } else {
            const uint32_t t = ch * c.out.h * c.out.w + p, k = c.in.c * c.in.h * c.in.w;
            sum = r.bias[t];
            for (uint32_t i = 0; i < k; ++i) {
              const double x = r.in[(b * c.in.c + i / (c.in.h * c.in.w)) * inPlane + i % (c.in.h * c.in.w)];
              sum += x * r.w[t * k + i], mag += std::fabs(x * r.w[t * k + i]);
            }
          }
          if (c.relu == 2) sum = std::min(std::max(sum, 0.0), 6.0);
          EXPECT_NEAR(r.out[(b * c.out.c + ch) * outPlane + p], sum, 1e-6 * (mag + 1))
              << c.name << " " << b << " " << ch << " " << p;
        }
  }
}

// The bias word: the general and row-wise forms add the bias only when it is 1; the batched form adds
// whatever bias the layer binds, which it does for any non-zero word. x = (1, 2) against the rows (1, 0)
// and (0, 1) with the bias (5, 7).
TEST(InnerProductTest, BiasWordOneAddsTheBias) {
  struct Form {
    const char* name;
    Dims in, out, weights;
    uint32_t biasWord;
    std::vector<float> want;
  };
  const Form forms[] = {
      {"general, word 1", {1, 2, 1, 1}, {1, 2, 1, 1}, {2, 2, 1, 1}, 1, {6, 9}},
      {"general, word 2", {1, 2, 1, 1}, {1, 2, 1, 1}, {2, 2, 1, 1}, 2, {1, 2}},
      {"rows, word 1", {1, 1, 1, 2}, {1, 1, 1, 2}, {2, 2, 1, 1}, 1, {6, 9}},
      {"rows, word 2", {1, 1, 1, 2}, {1, 1, 1, 2}, {2, 2, 1, 1}, 2, {1, 2}},
      {"batched, word 2", {2, 2, 1, 1}, {2, 2, 1, 1}, {2, 2, 1, 1}, 2, {6, 9, 6, 9}},
  };
  for (const Form& f : forms) {
    std::vector<float> in;
    for (uint32_t b = 0; b < f.in.n; ++b) {
      const size_t at = in.size();
      in.resize(at + f.in.c * planeOf(f.in), 0.0f);
      if (f.in.c == 2) {
        in[at] = 1, in[at + planeOf(f.in)] = 2;
      } else {
        in[at] = 1, in[at + 1] = 2;
      }
    }
    std::vector<float> w = {1, 0, 0, 1}, bias = {5, 7};
    std::vector<float> out(size_t{f.out.n} * f.out.c * planeOf(f.out), -9.0f);
    LayerBlock block;
    block.addInput(f.in.n, f.in.c, f.in.h, f.in.w, in.data());
    block.addOutput(f.out.n, f.out.c, f.out.h, f.out.w, out.data());
    Tensor& wt = block.addConstant(w);
    wt.n = f.weights.n, wt.c = f.weights.c, wt.h = f.weights.h, wt.w = f.weights.w;
    block.addConstant(bias);
    block.word<uint32_t>(44, f.biasWord);
    ASSERT_EQ(block.run(mf_ZelN_InnerProduct_OpEnv_Forward), kZelNOk) << f.name;
    std::vector<float> got;
    for (uint32_t b = 0; b < f.out.n; ++b)
      for (uint32_t ch = 0; ch < f.out.c; ++ch)
        for (uint32_t p = 0; p < f.out.h * f.out.w; ++p)
          got.push_back(out[(b * f.out.c + ch) * planeOf(f.out) + p]);
    EXPECT_EQ(got, f.want) << f.name;
  }
}

// The stated float order, bit for bit: four lanes over K in steps of 8 (lane l takes k = 8s + l, then
// 8s + 4 + l, by fused multiply-adds), a scalar from the bias taking the last K mod 8 products by fused
// multiply-adds, and (lane 0 + lane 1) + ((lane 2 + lane 3) + scalar). The general form sums so the
// outputs after its blocks of four (here outputs 4 and 5 of 6), the row-wise form every output.
TEST(InnerProductTest, FloatFinalAdditionsInTheStatedOrder) {
  const auto stated = [](const float* x, const float* row, uint32_t k, float bias) {
    float lane[4] = {0, 0, 0, 0};
    for (uint32_t s = 0; s + 8 <= k; s += 8)
      for (uint32_t half = 0; half < 8; half += 4)
        for (uint32_t l = 0; l < 4; ++l) lane[l] = std::fma(x[s + half + l], row[s + half + l], lane[l]);
    float scalar = bias;
    for (uint32_t i = k / 8 * 8; i < k; ++i) scalar = std::fma(x[i], row[i], scalar);
    return (lane[0] + lane[1]) + ((lane[2] + lane[3]) + scalar);
  };
  {
    const FloatCase c{"general", {1, 21, 1, 1}, {1, 6, 1, 1}, {6, 21, 1, 1}};
    const FloatRun r = runFloat(c);
    ASSERT_EQ(r.status, kZelNOk);
    for (uint32_t t = 4; t < 6; ++t) {
      std::vector<float> x(21);
      for (uint32_t i = 0; i < 21; ++i) x[i] = r.in[i * planeOf(c.in)];
      const float want = stated(x.data(), r.w.data() + t * 21, 21, r.bias[t]);
      EXPECT_EQ(std::bit_cast<uint32_t>(r.out[t * planeOf(c.out)]), std::bit_cast<uint32_t>(want)) << t;
    }
  }
  {
    const FloatCase c{"rows", {1, 2, 3, 19}, {1, 2, 3, 5}, {5, 19, 1, 1}, true};
    const FloatRun r = runFloat(c);
    ASSERT_EQ(r.status, kZelNOk);
    for (uint32_t ch = 0; ch < 2; ++ch)
      for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t u = 0; u < 5; ++u) {
          const float want =
              stated(r.in.data() + ch * planeOf(c.in) + y * 19, r.w.data() + u * 19, 19, r.bias[u]);
          EXPECT_EQ(std::bit_cast<uint32_t>(r.out[ch * planeOf(c.out) + y * 5 + u]),
                    std::bit_cast<uint32_t>(want))
              << ch << " " << y << " " << u;
        }
  }
}

TEST(InnerProductTest, FloatLayersItRefuses) {
  // Row-wise with other channel counts; batched with a weight count that is not C x K; an int32 input.
  EXPECT_EQ(runFloat({"rows, 3 channels", {1, 2, 5, 16}, {1, 3, 5, 8}, {8, 16, 1, 1}, true}).status,
            kZelNUnsupported);
  EXPECT_EQ(runFloat({"batched, short", {3, 16, 1, 1}, {3, 10, 1, 1}, {9, 16, 1, 1}}).status,
            kZelNBadArgument);
  EXPECT_EQ(runFloat({"general", {1, 8, 1, 1}, {1, 4, 1, 1}, {4, 8, 1, 1}}, DType::kInt32).status,
            kZelNUnsupported);
  // Null data: 2.
  std::vector<float> w(32, 1.0f), out(4, 0.0f);
  LayerBlock block;
  block.addInput(1, 8, 1, 1, nullptr);
  block.addOutput(1, 4, 1, 1, out.data());
  Tensor& wt = block.addConstant(w);
  wt.n = 4, wt.c = 8;
  EXPECT_EQ(block.run(mf_ZelN_InnerProduct_OpEnv_Forward), kZelNBadArgument);
}

// Scratch: the slice's capacity (OpEnv word 2) bounds the repacking buffer from revision 283 on, which
// then holds the input planes back to back; older nets take it from the heap and leave the workspace
// alone, whatever the capacity. A bias shorter than the general form's C x H x W outputs is refused.
TEST(InnerProductTest, ScratchCapacityAndBiasLength) {
  struct Case {
    uint32_t revision, capacity, biasValues, status;
  };
  // A padded input (h x w = 6 in planes of 8) needs 3 x 6 floats of repacking buffer.
  constexpr uint32_t kNeed = 3 * 6 * sizeof(float) + 16;
  for (const Case c : {Case{283, kNeed, 4, kZelNOk}, Case{283, kNeed - 1, 4, kZelNNoMemory},
                       Case{283, 0, 4, kZelNNoMemory}, Case{282, 0, 4, kZelNOk}, Case{282, kNeed, 4, kZelNOk},
                       Case{44, 0, 4, kZelNOk}, Case{283, kNeed, 2, kZelNBadArgument}}) {
    SCOPED_TRACE(::testing::Message() << "revision " << c.revision << " capacity " << c.capacity);
    Lcg rng(c.revision + c.capacity);
    std::vector<float> in = rng.fill(3 * 8), w = rng.fill(4 * 18), bias = rng.fill(c.biasValues);
    std::vector<float> out(4, -9.0f);
    LayerBlock block(c.revision);
    block.env()[2] = c.capacity;
    block.addInput(1, 3, 2, 3, in.data());
    block.addOutput(1, 1, 2, 2, out.data());
    Tensor& wt = block.addConstant(w);
    wt.n = 4, wt.c = 18;
    block.addConstant(bias);
    block.word<uint32_t>(44, 1);
    std::memset(block.workspace(), 0xA5, block.workspaceBytes());
    ASSERT_EQ(block.run(mf_ZelN_InnerProduct_OpEnv_Forward), c.status);
    if (c.status != kZelNOk) continue;
    const uint8_t* ws = block.workspace();
    if (c.revision < 283) {
      EXPECT_TRUE(std::all_of(ws, ws + block.workspaceBytes(), [](uint8_t v) { return v == 0xA5; }));
    } else {
      const auto* packed = reinterpret_cast<const float*>(ws);
      for (uint32_t i = 0; i < 18; ++i) EXPECT_EQ(packed[i], in[i / 6 * 8 + i % 6]) << i;
    }
    for (uint32_t t = 0; t < 4; ++t) {
      double want = bias[t];
      for (uint32_t i = 0; i < 18; ++i) want += double{in[i / 6 * 8 + i % 6]} * w[t * 18 + i];
      EXPECT_NEAR(out[t], want, 1e-4) << t;
    }
  }
}

// init writes the tag and zeroes words 3-8; the scratch offset and capacity come with the net.
TEST(InnerProductTest, InitKeepsTheScratchWords) {
  uint32_t env[9];
  std::fill(std::begin(env), std::end(env), 0xA5A5A5A5u);
  kInnerProductDef.head.init(nullptr, env);
  EXPECT_EQ(env[1], 0xA5A5A5A5u);
  EXPECT_EQ(env[2], 0xA5A5A5A5u);
  for (uint32_t i = 3; i < 9; ++i) EXPECT_EQ(env[i], 0u) << i;
}

// The general float form through its record: planes of one output (H x W = 1) at a pitch of 4 go
// through the staging block and land 4 floats apart; without the block, its line and 2.
TEST(InnerProductTest, GeneralFormStagesPaddedPlanes) {
  const std::vector<float> x = {1, 2, 3}, w = {1, 1, 1, 2, 0, 0, 0, 0, -1}, bias = {10, 20, 30};
  std::vector<float> out(12, NAN), block(3, NAN);
  int32_t remain = 3 * sizeof(float);
  ZelN_InnerProductFlParam p{x.data(), 3, 1, 1,        out.data(), block.data(), &remain, 3,
                             1,        1, 4, w.data(), 1,          bias.data()};
  ASSERT_EQ(mf_ZelN_InnerProduct_Neon_FL(&p), kZelNOk);
  EXPECT_EQ(out[0], 16.0f);
  EXPECT_EQ(out[4], 22.0f);
  EXPECT_EQ(out[8], 27.0f);
  EXPECT_TRUE(std::isnan(out[1]));
  p.iBiasTerm = 2;  // only 1 adds the bias
  ASSERT_EQ(mf_ZelN_InnerProduct_Neon_FL(&p), kZelNOk);
  EXPECT_EQ(out[4], 2.0f);
  remain = 11;
  const auto [status, lines] = testing::runReporting([&] { return mf_ZelN_InnerProduct_Neon_FL(&p); });
  EXPECT_EQ(status, kZelNBadArgument);
  EXPECT_EQ(lines, (std::vector<std::string>{"[ERROR] malloc fail in FC: 12 ."}));
}

struct ByteRun {
  uint32_t status;
  std::vector<uint8_t> out;
};

ByteRun runBytes(std::vector<uint8_t> in, Dims inDims, std::vector<uint8_t> w, std::vector<int32_t> bias,
                 Dims outDims, int32_t zx, int32_t zw, int32_t zo, int32_t multiplier, uint32_t shift) {
  ByteRun r{
      0, std::vector<uint8_t>(size_t{outDims.n} * outDims.c * outDims.h * ((outDims.w + 7) / 8 * 8), 0xEE)};
  LayerBlock block;
  block.addInput(inDims.n, inDims.c, inDims.h, inDims.w, in.data(), DType::kUint8).zeroPoint = zx;
  block.addOutput(outDims.n, outDims.c, outDims.h, outDims.w, r.out.data(), DType::kUint8).zeroPoint = zo;
  block.addConstant(w, DType::kUint8).zeroPoint = zw;
  block.addConstant(bias, DType::kInt32);
  block.word<uint32_t>(44, 1);
  block.word<int32_t>(32, multiplier);
  block.word<uint32_t>(36, shift);
  r.status = block.run(mf_ZelN_InnerProduct_OpEnv_Forward);
  return r;
}

TEST(InnerProductTest, BytesEqualTheNaiveLoop) {
  // The worked example: (130 - 128)(129 - 128) + (126 - 128)(127 - 128) = 4, requantised to 132.
  std::vector<uint8_t> in(16, 0);
  in[0] = 130, in[8] = 126;  // two channels of one byte, rows padded to 8
  const ByteRun one = runBytes(in, {1, 2, 1, 1}, {129, 127}, {0}, {1, 1, 1, 1}, 128, 128, 128, 1 << 20, 20);
  ASSERT_EQ(one.status, kZelNOk);
  EXPECT_EQ(one.out[0], 132);
  // Rows of 5 in pitches of 8, six outputs over two rows of 3, and saturation at both ends.
  const Dims inDims{2, 2, 2, 5}, outDims{2, 2, 1, 3};
  std::vector<uint8_t> x(2 * 2 * 2 * 8), w(6 * 20);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<uint8_t>(i * 53 % 256);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint8_t>(i * 91 % 256);
  const std::vector<int32_t> bias = {-3000, 0, 500, 70000, -70000, 12};
  const ByteRun r = runBytes(x, inDims, w, bias, outDims, 100, 120, 60, 1 << 22, 30);
  ASSERT_EQ(r.status, kZelNOk);
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t t = 0; t < 6; ++t) {
      int64_t acc = bias[t];
      for (uint32_t i = 0; i < 20; ++i) {
        const uint32_t row = i / 5, col = i % 5;
        acc += (int64_t{x[(b * 4 + row) * 8 + col]} - 100) * (int64_t{w[t * 20 + i]} - 120);
      }
      const int64_t q = std::clamp<int64_t>(((acc * (1 << 22) + (int64_t{1} << 29)) >> 30) + 60, 0, 255);
      EXPECT_EQ(r.out[(b * 2 + t / 3) * 8 + t % 3], q) << b << " " << t;
    }
  EXPECT_EQ(runBytes(x, inDims, w, bias, outDims, 100, 120, 60, 1 << 22, 0).status, kZelNBadArgument);
  // An output of more images than the input would leave its second image unwritten: refused, untouched.
  const ByteRun more = runBytes(in, {1, 2, 1, 1}, {129, 127}, {0}, {2, 1, 1, 1}, 128, 128, 128, 1 << 20, 20);
  EXPECT_EQ(more.status, kZelNBadArgument);
  EXPECT_TRUE(std::all_of(more.out.begin(), more.out.end(), [](uint8_t v) { return v == 0xEE; }));
}

// y = ((acc x M + 2^(s - 1)) >> s) + zo with the sum held exactly: at shift 63, acc = M = INT32_MIN
// gives 2^63, one past the 64-bit range (a 64-bit sum would give -1). The input equals its zero point,
// so acc is the bias alone.
TEST(InnerProductTest, BytesRequantiseTheExactSum) {
  struct Corner {
    int32_t bias, multiplier;
    uint32_t shift;
    uint8_t want;  // at output zero point 5
  };
  for (const Corner k : {Corner{INT32_MIN, INT32_MIN, 63, 6}, Corner{INT32_MIN, INT32_MIN, 62, 6},
                         Corner{INT32_MIN, INT32_MAX, 63, 5}, Corner{-3, 1, 1, 4}, Corner{3, 1, 1, 7}}) {
    const ByteRun r = runBytes(std::vector<uint8_t>(8, 9), {1, 1, 1, 1}, {200}, {k.bias}, {1, 1, 1, 1}, 9, 0,
                               5, k.multiplier, k.shift);
    ASSERT_EQ(r.status, kZelNOk);
    EXPECT_EQ(r.out[0], k.want) << k.bias << " x " << k.multiplier << " >> " << k.shift;
  }
}

// Each failing route's lines, as "tag: message": a path's own checks under the path's name, the
// forward's closing line under the forward's fixed tag of 32 hexadecimal digits.
TEST(InnerProductTest, ReportsUnderTheirTags) {
  const std::string forward = testing::fixedTag("inner_product_op.cpp", "mf_ZelN_InnerProduct_OpEnv_Forward");
  ASSERT_TRUE(testing::isFixedTag(forward)) << forward;
  const std::string floatPath = "mf_ZelN_InnerProduct_Float_OpEnv_Neon: ",
                    bytePath = "mf_ZelN_InnerProduct_Quant_OpEnv_Neon: ";
  std::vector<uint8_t> bytes(16, 128);
  const auto shortScratch = [] {
    std::vector<float> in(3 * 8, 1.0f), w(4 * 18, 1.0f), out(4, 0.0f);
    LayerBlock block(283);
    block.env()[2] = 0;
    block.addInput(1, 3, 2, 3, in.data());
    block.addOutput(1, 1, 2, 2, out.data());
    Tensor& wt = block.addConstant(w);
    wt.n = 4, wt.c = 18;
    return block.run(mf_ZelN_InnerProduct_OpEnv_Forward);
  };
  struct Case {
    const char* name;
    std::function<uint32_t()> run;
    uint32_t status;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"row-wise form of other channels",
       [] {
         return runFloat({"rows", {1, 2, 1, 4}, {1, 3, 1, 5}, {5, 4, 1, 1}, true}).status;
       },
       kZelNUnsupported,
       {floatPath + "[ERROR] Unsupported Matmul in fc.",
        forward + ": [ERROR] mf_ZelN_InnerProduct_Float_OpEnv_Neon"}},
      {"repacking buffer beyond the scratch",
       shortScratch,
       kZelNNoMemory,
       {floatPath + "[ERROR] Failed to malloc in FC.",
        forward + ": [ERROR] mf_ZelN_InnerProduct_Float_OpEnv_Neon"}},
      {"8-bit output of more images than the input",
       [&] {
         return runBytes(bytes, {1, 2, 1, 1}, {129, 127}, {0}, {2, 1, 1, 1}, 128, 128, 128, 1 << 20, 20)
             .status;
       },
       kZelNBadArgument,
       {bytePath + "Error: 8-bit InnerProduct of 2 inputs to 1 outputs with 2 weights, shift 20.",
        forward + ": [ERROR] mf_ZelN_InnerProduct_Quant_OpEnv_Neon"}},
      {"int32 input",
       [] {
         return runFloat({"general", {1, 8, 1, 1}, {1, 4, 1, 1}, {4, 8, 1, 1}}, DType::kInt32).status;
       },
       kZelNUnsupported,
       {forward + ": Error: Unsupported Data Type (68) in InnerProduct."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, lines] = testing::runReportingTagged(c.run);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace vorta::ovra::cpu
