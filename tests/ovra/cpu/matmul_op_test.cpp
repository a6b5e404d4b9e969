// MatMul on hand-laid blocks: both operand orders with a constant, the one-element left plane, the
// stated sums of the 4x4, 4x1, 1x4 and 1x1 tiles against the double loop, and the layers it refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ovra/cpu/matmul_op.h"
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

struct Case {
  const char* name;
  uint32_t order;
  Dims a, b, out;
  uint32_t relu = 0;
  bool oneInput = false;  ///< order 0 with a single input, multiplied by itself
};

// out(b, ch) = A(b, ch) x B(b, ch), a constant of one item serving every item.
void expectProduct(const Case& c, const std::vector<float>& a, const std::vector<float>& b,
                   const std::vector<float>& out, bool aConstant, bool bConstant,
                   const std::vector<float>& slopes = {}) {
  const uint32_t pa = (c.a.h * c.a.w + 3) / 4 * 4, pb = (c.b.h * c.b.w + 3) / 4 * 4,
                 po = (c.out.h * c.out.w + 3) / 4 * 4;
  for (uint32_t n = 0; n < c.out.n; ++n)
    for (uint32_t ch = 0; ch < c.out.c; ++ch)
      for (uint32_t i = 0; i < c.out.h; ++i)
        for (uint32_t j = 0; j < c.out.w; ++j) {
          double sum = 0, mag = 0;
          for (uint32_t k = 0; k < c.a.w; ++k) {
            const double x = a[((aConstant ? 0 : n) * c.a.c + ch) * pa + i * c.a.w + k];
            const double y = b[((bConstant ? 0 : n) * c.b.c + ch) * pb + k * c.b.w + j];
            sum += x * y;
            mag += std::fabs(x * y);
          }
          if (c.relu == 1) sum = std::max(sum, 0.0);
          if (c.relu == 3 && sum <= 0.0) sum *= slopes[ch];
          EXPECT_NEAR(out[(n * c.out.c + ch) * po + i * c.out.w + j], sum, 1e-6 * (mag + 1e-30))
              << c.name << " " << n << " " << ch << " " << i << " " << j;
        }
}

struct Laid {
  uint32_t status;
  std::vector<float> a, b, out, slopes;
};

// A change to the laid block before it runs: the block, the input and the output.
using Edit = std::function<void(LayerBlock&, Tensor& in, Tensor& out)>;

Laid lay(const Case& c, uint32_t aType = 20, const Edit& edit = {}) {
  Laid l;
  Lcg rng(c.order * 17 + c.a.h);
  const auto planes = [](Dims d) { return size_t{d.n} * d.c * ((d.h * d.w + 3) / 4 * 4); };
  l.a = rng.fill(planes(c.a));
  l.b = c.oneInput ? l.a : rng.fill(planes(c.b));
  l.out.assign(planes(c.out), NAN);
  l.slopes = rng.fill(c.out.c);
  LayerBlock block;
  Tensor* in = nullptr;
  const auto shape = [](Tensor& t, Dims d) { t.n = d.n, t.c = d.c, t.h = d.h, t.w = d.w; };
  if (c.order == 1) {
    in = &block.addInput(c.b.n, c.b.c, c.b.h, c.b.w, l.b.data());
    shape(block.addConstant(l.a), c.a);
  } else {
    in = &block.addInput(c.a.n, c.a.c, c.a.h, c.a.w, l.a.data(), static_cast<DType>(aType));
    if (c.order == 0 && !c.oneInput) {
      block.addInput(c.b.n, c.b.c, c.b.h, c.b.w, l.b.data());
    } else if (c.order != 0) {
      shape(block.addConstant(l.b), c.b);
    }
  }
  // PReLU slopes are the last owned tensor: behind the constant operand, or alone.
  if (c.relu == 3) block.addConstant(l.slopes);
  Tensor& out = block.addOutput(c.out.n, c.out.c, c.out.h, c.out.w, l.out.data());
  block.word<uint32_t>(32, c.relu);
  block.word<uint32_t>(36, c.order);
  if (edit) edit(block, *in, out);
  l.status = block.run(mf_ZelN_MatMul_OpEnv_Forward);
  return l;
}

TEST(MatMulTest, ProductsMatchTheDoubleLoop) {
  const Case cases[] = {
      {"inputs, tiles of every kind", 0, {2, 3, 5, 6}, {2, 3, 6, 6}, {2, 3, 5, 6}},
      {"inputs, K 3", 0, {1, 2, 3, 3}, {1, 2, 3, 2}, {1, 2, 3, 2}, 1},
      {"constant left", 1, {1, 2, 4, 7}, {2, 2, 7, 9}, {2, 2, 4, 9}},
      {"constant right of one item, batch 2", 2, {2, 1, 6, 5}, {1, 1, 5, 8}, {2, 1, 6, 8}},
      {"one input by itself", 0, {2, 2, 5, 5}, {2, 2, 5, 5}, {2, 2, 5, 5}, 0, true},
      {"PReLU, slopes behind the constant", 2, {1, 3, 4, 6}, {1, 3, 6, 5}, {1, 3, 4, 5}, 3},
      {"PReLU, slopes alone", 0, {1, 2, 3, 4}, {1, 2, 4, 6}, {1, 2, 3, 6}, 3},
      {"PReLU over vectors", 2, {2, 6, 1, 1}, {1, 1, 6, 7}, {2, 1, 1, 7}, 3},
  };
  for (const Case& c : cases) {
    const Laid l = lay(c);
    ASSERT_EQ(l.status, kZelNOk) << c.name;
    if (c.a.h == 1 && c.a.w == 1) {
      // Item b's channels as one vector: the product is a (1 x C) row by B.
      const Case row{c.name, c.order, {c.a.n, 1, 1, c.a.c}, c.b, c.out, c.relu};
      std::vector<float> a(size_t{c.a.n} * 4 * ((c.a.c + 3) / 4), 0.0f);
      for (uint32_t i = 0; i < c.a.n * c.a.c; ++i)
        a[i / c.a.c * ((c.a.c + 3) / 4 * 4) + i % c.a.c] = l.a[i * 4];
      expectProduct(row, a, l.b, l.out, false, true, l.slopes);
      continue;
    }
    expectProduct(c, l.a, l.b, l.out, c.order == 1, c.order == 2, l.slopes);
  }
}

// The plane product bit for bit in the stated order: four lanes by k mod 4 from 0, added as
// (l0 + l2) + (l1 + l3) in the 4 x 4, 4 x 1 and 1 x 4 tiles and (l0 + l1) + (l2 + l3) in the 1 x 1 one,
// then the last K mod 4 products fused in increasing k.
TEST(MatMulTest, TilesSumInTheStatedOrder) {
  const Case c{"five rows, six columns, K 7", 0, {1, 1, 5, 7}, {1, 1, 7, 6}, {1, 1, 5, 6}};
  const Laid l = lay(c);
  ASSERT_EQ(l.status, kZelNOk);
  const uint32_t M = 5, N = 6, K = 7, body = K / 4 * 4;
  for (uint32_t i = 0; i < M; ++i)
    for (uint32_t j = 0; j < N; ++j) {
      float lane[4] = {};
      for (uint32_t k = 0; k < body; ++k) lane[k % 4] = std::fma(l.a[i * K + k], l.b[k * N + j], lane[k % 4]);
      const bool single = i >= M / 4 * 4 && j >= N / 4 * 4;
      float sum =
          single ? (lane[0] + lane[1]) + (lane[2] + lane[3]) : (lane[0] + lane[2]) + (lane[1] + lane[3]);
      for (uint32_t k = body; k < K; ++k) sum = std::fma(l.a[i * K + k], l.b[k * N + j], sum);
      EXPECT_EQ(std::bit_cast<uint32_t>(l.out[i * N + j]), std::bit_cast<uint32_t>(sum)) << i << " " << j;
    }
}

// A (2, 10, 1, 1) against a constant (1, 1, 10, 5): row b of the output is item b's vector times B,
// bit for bit in the stated order: lanes by k mod 4, added (l0 + l1) + (l2 + l3) for the group of four
// columns and the single one alike, then the last K mod 4 products fused in increasing k.
TEST(MatMulTest, OneElementLeftPlanesRunAsVectors) {
  const Case c{"vectors", 2, {2, 10, 1, 1}, {1, 1, 10, 5}, {2, 1, 1, 5}};
  const Laid l = lay(c);
  ASSERT_EQ(l.status, kZelNOk);
  constexpr uint32_t K = 10, N = 5, body = K / 4 * 4;
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t j = 0; j < N; ++j) {
      const auto v = [&](uint32_t k) { return l.a[(b * K + k) * 4]; };
      float lane[4] = {};
      for (uint32_t k = 0; k < body; ++k) lane[k % 4] = std::fma(v(k), l.b[k * N + j], lane[k % 4]);
      float sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
      for (uint32_t k = body; k < K; ++k) sum = std::fma(v(k), l.b[k * N + j], sum);
      EXPECT_EQ(std::bit_cast<uint32_t>(l.out[b * 8 + j]), std::bit_cast<uint32_t>(sum)) << b << " " << j;
    }
}

TEST(MatMulTest, RefusesLayersItCannotRun) {
  const Case good{"good", 2, {2, 1, 4, 4}, {1, 1, 4, 4}, {2, 1, 4, 4}};
  Case order = good;
  order.order = 3;
  EXPECT_EQ(lay(order).status, kZelNUnsupported);
  EXPECT_EQ(lay(good, 49).status, kZelNUnsupported);
  // A constant of two items against three: it would be read past its end.
  const Case shortConstant{"short", 2, {3, 1, 4, 4}, {2, 1, 4, 4}, {3, 1, 4, 4}};
  EXPECT_EQ(lay(shortConstant).status, kZelNBadArgument);
  // Inner extents that do not meet.
  const Case inner{"inner", 0, {1, 1, 4, 5}, {1, 1, 4, 4}, {1, 1, 4, 4}};
  EXPECT_EQ(lay(inner).status, kZelNBadArgument);
}

// Each refusal's lines, in order, each under its tag, and nothing written: the input's type, the order
// word, the input's layout, a missing output, and an activation the fused pass does not know (its own
// line, then the operator's) on the plane route and on the one-element route.
TEST(MatMulTest, RefusalsLogTheirLines) {
  static constexpr const char* kReport = "[ERROR] mf_ZelN_MatMul_OpEnv_Neon_FL";
  const Case planes{"planes", 2, {1, 1, 4, 4}, {1, 1, 4, 4}, {1, 1, 4, 4}};
  const Case vectors{"vectors", 2, {2, 4, 1, 1}, {1, 1, 4, 4}, {2, 1, 1, 4}};
  struct Row {
    const char* name;
    Case layer;
    uint32_t aType;
    Edit edit;
    uint32_t status;
    std::vector<const char*> lines;
  };
  Case order = planes;
  order.order = 3;
  Case unknownPlanes = planes, unknownVectors = vectors;
  unknownPlanes.relu = unknownVectors.relu = 5;
  const std::vector<Row> rows = {
      {"8-bit input", planes, 49, {}, kZelNUnsupported, {"[ERROR] Unsupported Data Type (49) in MatMul."}},
      {"order 3",
       order,
       20,
       {},
       kZelNUnsupported,
       {"[ERROR] Unsupported matmul_input_order in MatMulOp_compute_dims", kReport}},
      {"input in layout 4",
       planes,
       20,
       [](LayerBlock&, Tensor& in, Tensor&) { in.layout = 4; },
       kZelNBadArgument,
       {"[ERROR] Wrong input data type or layout in mf_ZelN_MatMul", kReport}},
      {"output without data",
       planes,
       20,
       [](LayerBlock&, Tensor&, Tensor& out) { out.data = 0; },
       kZelNBadArgument,
       {"Error: the MatMul output has no data.", kReport}},
      {"activation 5 over planes",
       unknownPlanes,
       20,
       {},
       kZelNBadArgument,
       {"Error: Unsupported relu(5).", "Error: mf_ZelN_Neon_Relu_For_NonReluOp_FL in MatMul.", kReport}},
      {"activation 5 over vectors",
       unknownVectors,
       20,
       {},
       kZelNBadArgument,
       {"Error: Unsupported relu(5).", "Error: mf_ZelN_Neon_Relu_For_NonReluOp_FL in MatMul(H1W1).",
        kReport}},
  };
  for (const Row& r : rows) {
    Laid l;
    const auto [status, lines] = testing::runReportingTagged([&] {
      l = lay(r.layer, r.aType, r.edit);
      return l.status;
    });
    EXPECT_EQ(status, r.status) << r.name;
    // The fused pass fails after the product is written; every other refusal writes nothing.
    if (r.layer.relu != 5) {
      EXPECT_TRUE(std::all_of(l.out.begin(), l.out.end(), [](float v) { return std::isnan(v); })) << r.name;
    }
    ASSERT_EQ(lines.size(), r.lines.size()) << r.name << ": " << (lines.empty() ? "" : lines[0]);
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string want = r.lines[i];
      EXPECT_TRUE(lines[i].size() >= want.size() &&
                  lines[i].compare(lines[i].size() - want.size(), want.size(), want) == 0)
          << r.name << ": " << lines[i] << " for " << want;
    }
  }
}

// Init writes the tag and clears the spare words; the scratch offset keeps the blob's value.
TEST(MatMulTest, InitKeepsTheScratchOffset) {
  std::vector<uint32_t> env(kMatMulEnvSize / 4, 0xABCDu);
  env[1] = 1000;
  kMatMulDef.head.init(nullptr, env.data());
  EXPECT_EQ(env[0], 0x80000000u | 824u);
  EXPECT_EQ(env[1], 1000u);
  for (size_t i = 2; i < env.size(); ++i) EXPECT_EQ(env[i], 0u) << i;
}

}  // namespace
}  // namespace vorta::ovra::cpu
