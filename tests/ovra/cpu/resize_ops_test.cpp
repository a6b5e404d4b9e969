// The resampling tables and blends by their worked values, and ResizeBilinear, ResizeNearestNeighbor
// and UpSample inside built nets against plain references (three widths, two batch items, guard bytes
// past every output), with the layers they refuse.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/cpu/kernels/resize_coefficients.h"
#include "ovra/cpu/resize_ops.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"
#include "support/ovra/naive_conv.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra {
namespace {

using builder::LayerSpec;
using testing::LayerBlock;
using testing::runLayer;

// Two items of two channels make four planes, which the checks walk with one index p below kBatch
// * kChannels; in dense data plane p starts at p * rows * width.
constexpr uint32_t kBatch = 2, kChannels = 2, kRows = 3;
// Width 8 splits evenly into groups of four or eight, while 5 and 13 leave 1 over a multiple of
// four and 5 over a multiple of eight, so whole groups and leftovers both occur.
constexpr uint32_t kWidths[] = {5, 8, 13};
constexpr uint32_t kUpSampleOp = 19, kResizeBilinearOp = 23, kResizeNearestOp = 33;

// The number of bytes written is sizeof v, so the argument's type matters: the callers pass
// four-byte values, and an eight-byte one at 32 would also overwrite the word at 36. memcpy puts
// no alignment demand on r + byte.
template <class T>
void put(uint8_t* r, uint32_t byte, T v) {
  std::memcpy(r + byte, &v, sizeof v);
}

// Used inside EXPECT_TRUE, so a mismatch reports the sizes and index streamed there, not the
// fields.
bool operator==(const ResizeCoef& a, const ResizeCoef& b) {
  return a.lo == b.lo && a.hi == b.hi && a.frac == b.frac;
}

// Entry d follows the half-pixel position (d + 0.5) * src / dst - 0.5: its floor and the next
// index, both kept inside the source, and the fraction in units of 2^-22. For 2 -> 4, d = 0 lies
// at -0.25: the floor is -1, the fraction 0.75 is 3145728, and both indices clamp to 0. For 4 ->
// 2, d = 1 lies at 2.5 and gives {2, 3, 2097152}.
TEST(ResizeHelpers, TablesAndBlends) {
  const struct {
    int32_t src, dst;
    std::vector<ResizeCoef> want;
  } tables[] = {{3, 3, {{0, 1, 0}, {1, 2, 0}, {2, 2, 0}}},
                {2, 4, {{0, 0, 3145728}, {0, 1, 1048576}, {0, 1, 3145728}, {1, 1, 1048576}}},
                {4, 2, {{0, 1, 2097152}, {2, 3, 2097152}}}};
  for (const auto& t : tables) {
    // One entry more than dst, preset to a value no wanted entry has, reveals a write past the
    // end.
    std::vector<ResizeCoef> got(t.dst + 1, ResizeCoef{-9, -9, -9});
    mf_ZelN_ResizeCoefTable(t.src, t.dst, got.data(), 22,
                            static_cast<float>(t.src) / static_cast<float>(t.dst));
    for (int32_t i = 0; i < t.dst; ++i)
      EXPECT_TRUE(got[i] == t.want[i]) << t.src << "->" << t.dst << " " << i;
    EXPECT_TRUE((got[t.dst] == ResizeCoef{-9, -9, -9}));
  }
  std::vector<ResizeCoef> none(1, ResizeCoef{-9, -9, -9});
  // With no outputs even the first entry must stay as it was.
  mf_ZelN_ResizeCoefTable(4, 0, none.data(), 22, 1.0f);
  EXPECT_EQ(none[0].lo, -9);
  // Equal corners must come back unchanged whatever the fractions. 40000 * 2^16 is 2,621,440,000,
  // beyond a signed 32-bit integer, so a plain weighted sum would need unsigned or wider
  // intermediates.
  EXPECT_EQ(mf_ZelN_BilinearBlend_U16(40000, 40000, 40000, 40000, 12345, 54321, 16), 40000u);
  EXPECT_EQ(mf_ZelN_BilinearBlend_U8(10, 20, 30, 40, 0, 0, 16), 10u);
  // 1 << 16 is the fraction 1 at 16 bits, the inclusive upper end, and selects the fourth corner
  // entirely.
  EXPECT_EQ(mf_ZelN_BilinearBlend_U8(10, 20, 30, 40, 1 << 16, 1 << 16, 16), 40u);
  // The first fraction moves from the first corner to the second: halfway between 0 and 255 is
  // 127.5, which rounds up to 128.
  EXPECT_EQ(mf_ZelN_BilinearBlend_U8(0, 255, 0, 255, 32768, 0, 16), 128u);
  // The corners of 65535 must vanish exactly at fractions of 1; 65535 * 2^16 is 4,294,901,760,
  // just inside 32 unsigned bits.
  EXPECT_EQ(mf_ZelN_BilinearBlend_U16(0, 65535, 65535, 0, 1 << 16, 1 << 16, 16), 0u);
}

// Bilinear at output (r, c) of a plane of `h x w`, in double: source positions by the layer's rule.
double bilinearAt(const float* plane, uint32_t h, uint32_t w, uint32_t oh, uint32_t ow, uint32_t r,
                  uint32_t c, bool corners, bool centres) {
  // Maps output index d of one axis to two input indices and the weight of the second; columns and
  // rows go through it separately, with their own sizes.
  const auto axis = [&](uint32_t in, uint32_t out, uint32_t d, int32_t& lo, int32_t& hi, double& f) {
    // The corner rule divides by out - 1 so that the last output falls on the last input: 5 -> 9
    // steps by 4 / 8 = 0.5. A single output would divide by zero and takes in / out instead.
    const double scale = corners && out >= 2 ? double(in - 1) / (out - 1) : double(in) / out;
    const double pos = centres ? (d + 0.5) * scale - 0.5 : d * scale;
    const double fl = std::floor(pos);
    // The weight below uses the floor before clamping. At position -0.25 the floor is -1, lo and
    // hi both become 0, and the weight 0.75 blends a pixel with itself, so the border needs no
    // case of its own.
    lo = std::max(0, static_cast<int32_t>(fl));
    hi = std::min(static_cast<int32_t>(fl) + 1, static_cast<int32_t>(in) - 1);
    f = pos - fl;
  };
  int32_t x0, x1, y0, y1;
  double fx, fy;
  axis(w, ow, c, x0, x1, fx);
  axis(h, oh, r, y0, y1, fy);
  // Blends along the row in both source rows first, then between the two results. The plane is
  // dense, so w serves as width and as row stride.
  const double top = plane[y0 * w + x0] + fx * (plane[y0 * w + x1] - plane[y0 * w + x0]);
  const double bottom = plane[y1 * w + x0] + fx * (plane[y1 * w + x1] - plane[y1 * w + x0]);
  return top + fy * (bottom - top);
}

// Builds the spec shared by both resize layers. Bilinear takes word 8 as the aligned-corners flag
// and word 9 as the half-pixel flag; nearest takes word 8 as its mode. The lambda captures by
// value because it runs after this function has returned.
LayerSpec resize(uint32_t op, uint32_t oh, uint32_t ow, uint32_t word8, uint32_t word9, DType type) {
  return LayerSpec{.opType = op, .outputType = type, .params = [=](uint8_t* r) {
                     put(r, 32, word8);
                     put(r, 36, word9);
                     put(r, 40, static_cast<int32_t>(oh));
                     put(r, 44, static_cast<int32_t>(ow));
                   }};
}

TEST(ResizeNets, BilinearBothConventions) {
  for (const uint32_t w : kWidths) {
    const uint32_t count = kBatch * kChannels * kRows * w;
    auto f = testing::Lcg(w).fill(count);
    std::vector<uint8_t> q(count);
    // The step 37 is odd, so 256 successive elements take 256 different values, and neighbours in
    // a row lie at least 37 apart, far beyond the tolerance of one code.
    for (uint32_t i = 0; i < count; ++i) q[i] = static_cast<uint8_t>((i * 37 + w) % 256);
    // The same codes as floats let the byte layer be checked by the same reference.
    std::vector<float> qf(q.begin(), q.end());
    // The first size enlarges, with an aligned-corners step of exactly 0.5 on both axes: 2 / 4 for
    // rows, (w - 1) / (2w - 2) for columns. The second shrinks 3 rows to 2 and drops two columns.
    for (const auto& [oh, ow] : {std::pair{5u, 2 * w - 1}, std::pair{2u, w - 2}}) {
      // The pairs are words 8 and 9: neither rule, aligned corners, half-pixel centres. Both flags
      // together are not run.
      for (const auto& [corners, centres] : {std::pair{0u, 0u}, std::pair{1u, 0u}, std::pair{0u, 1u}}) {
        const uint32_t outCount = kBatch * kChannels * oh * ow;
        const auto y =
            runLayer<float>(resize(kResizeBilinearOp, oh, ow, corners, centres, DType::kFloat32),
                            {{kBatch, kChannels, kRows, w, DType::kFloat32, 0, f.data()}}, outCount);
        const auto z =
            runLayer<uint8_t>(resize(kResizeBilinearOp, oh, ow, corners, centres, DType::kUint8),
                              {{kBatch, kChannels, kRows, w, DType::kUint8, 0, q.data()}}, outCount);
        for (uint32_t p = 0; p < kBatch * kChannels; ++p)
          for (uint32_t r = 0; r < oh; ++r)
            for (uint32_t c = 0; c < ow; ++c) {
              const uint32_t at = (p * oh + r) * ow + c;
              const double want = bilinearAt(&f[p * kRows * w], kRows, w, oh, ow, r, c, corners, centres);
              // The tolerance covers the layer's single precision against a reference in double.
              ASSERT_NEAR(y[at], want, 1e-5) << w << " " << corners << centres << " " << at;
              const double wantByte =
                  bilinearAt(&qf[p * kRows * w], kRows, w, oh, ow, r, c, corners, centres);
              // A byte result is rounded, so one code of difference is accepted: an exact 127.5
              // may come back as 127 or 128.
              ASSERT_NEAR(z[at], wantByte, 1.0) << w << " " << corners << centres << " " << at;
            }
      }
    }
  }
}

// Mode 0 takes the floor of i * in / out, mode 2 adds 0.5 first, and mode 1 rounds with the step
// (in - 1) / (out - 1). For 2 -> 4, index 1 lies at 0.5, so mode 0 reads column 0 and mode 2
// column 1; for 4 -> 2, mode 1 steps by 3 and reaches the last column.
TEST(ResizeNets, NearestAndUpSample) {
  // Nearest indices of 2 -> 4 and 4 -> 2 in the three modes.
  const struct {
    uint32_t in, out, mode;
    std::vector<float> want;
  } rows[] = {{2, 4, 0, {0, 0, 1, 1}}, {2, 4, 2, {0, 1, 1, 1}}, {2, 4, 1, {0, 0, 1, 1}},
              {4, 2, 0, {0, 2}},       {4, 2, 2, {0, 2}},       {4, 2, 1, {0, 3}}};
  for (const auto& k : rows) {
    // Both rows hold their own column numbers, so an output value is the source column it was read
    // from.
    std::vector<float> x(2 * k.in);
    for (uint32_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % k.in);
    const auto y = runLayer<float>(resize(kResizeNearestOp, 2, k.out, k.mode, 0, DType::kFloat32),
                                   {{1, 1, 2, k.in, DType::kFloat32, 0, x.data()}}, 2 * k.out);
    // Rows go 2 -> 2 with equal contents, so the first output row is enough to show the column
    // choice.
    for (uint32_t i = 0; i < k.out; ++i)
      EXPECT_EQ(y[i], k.want[i]) << k.in << "->" << k.out << " mode " << k.mode;
  }
  for (const uint32_t w : kWidths) {
    const uint32_t count = kBatch * kChannels * kRows * w;
    std::vector<uint8_t> q(count);
    for (uint32_t i = 0; i < count; ++i) q[i] = static_cast<uint8_t>(i * 7 + w);
    const uint32_t oh = 7, ow = w + 3;
    const auto y = runLayer<uint8_t>(resize(kResizeNearestOp, oh, ow, 2, 0, DType::kUint8),
                                     {{kBatch, kChannels, kRows, w, DType::kUint8, 0, q.data()}},
                                     kBatch * kChannels * oh * ow);
    for (uint32_t p = 0; p < kBatch * kChannels; ++p)
      for (uint32_t r = 0; r < oh; ++r)
        for (uint32_t c = 0; c < ow; ++c) {
          // Mode 2 again, in single precision. The clamp matters for the last row: 6 * 3 / 7 + 0.5
          // is about 3.07, which would name row 3 of a three-row plane.
          const auto sr =
              std::min<uint32_t>(static_cast<uint32_t>(r * (float(kRows) / oh) + 0.5f), kRows - 1);
          const auto sc = std::min<uint32_t>(static_cast<uint32_t>(c * (float(w) / ow) + 0.5f), w - 1);
          ASSERT_EQ(y[(p * oh + r) * ow + c], q[(p * kRows + sr) * w + sc]) << w;
        }
    // UpSample by 2 with a multiplier, by 3, and by 41, whose single-precision reciprocal times an index
    // truncates below the integer quotient at 41 and 82. Floats divide in integers; bytes repeat
    // unchanged, their source index trunc(i x fl(1/S)) except in the last H % 4 rows, where the row and
    // the last W % 4 columns divide in integers.
    auto f = testing::Lcg(w).fill(count);
    // The multipliers are powers of two, so f * m is exact and the floats can be compared for
    // equality.
    for (const auto& [S, m] : {std::pair{2, 0.5f}, std::pair{3, 1.0f}, std::pair{41, 2.0f}}) {
      // H is 6, 9 or 123, leaving 2, 1 or 3 rows after the groups of four, so the remainder rule
      // is reached with every factor.
      const uint32_t H = kRows * S, W = w * S;
      const LayerSpec spec{.opType = kUpSampleOp, .params = [=](uint8_t* r) {
                             put(r, 32, m);
                             put(r, 36, S);
                           }};
      const auto up = runLayer<float>(spec, {{kBatch, kChannels, kRows, w, DType::kFloat32, 0, f.data()}},
                                      kBatch * kChannels * H * W);
      // The byte run keeps the multiplier word of the float run; the wanted bytes are the plain
      // source codes.
      LayerSpec byteSpec = spec;
      byteSpec.outputType = DType::kUint8;
      const auto upBytes = runLayer<uint8_t>(
          byteSpec, {{kBatch, kChannels, kRows, w, DType::kUint8, 0, q.data()}}, kBatch * kChannels * H * W);
      const float inverse = 1.0f / static_cast<float>(S);
      // The product is rounded to float before truncation. Writing i / S here would expect source
      // 1 at index 41, where the byte layer reads source 0.
      const auto reciprocal = [inverse](uint32_t i) {
        return static_cast<uint32_t>(static_cast<float>(i) * inverse);
      };
      for (uint32_t p = 0; p < kBatch * kChannels; ++p)
        for (uint32_t r = 0; r < H; ++r)
          for (uint32_t c = 0; c < W; ++c) {
            const uint32_t at = (p * H + r) * W + c, from = (p * kRows + r / S) * w + c / S;
            ASSERT_EQ(up[at], f[from] * m) << S << " " << at;
            // H / 4 * 4 is the first row after the whole groups: for H = 123 it is 120, so rows
            // 120 to 122 divide in integers.
            const bool lastRows = r >= H / 4 * 4, lastColumns = c >= W / 4 * 4;
            const uint32_t byteRow = lastRows ? r / S : reciprocal(r);
            // Both conditions are needed: in the row groups even the last columns go by the
            // reciprocal.
            const uint32_t byteCol = lastRows && lastColumns ? c / S : reciprocal(c);
            ASSERT_EQ(upBytes[at], q[(p * kRows + byteRow) * w + byteCol]) << S << " " << r << " " << c;
          }
    }
  }
}

// ResizeBilinear's OpEnv: word 2 a workspace offset of an area the forward fills, else (0) word 1 the
// offset in the parameters of tables carried by the net, used as they are.
TEST(ResizeOperators, BilinearTablesFromTheWorkspaceOrTheNet) {
  // One row of two codes, blown up to four. Buffers hold eight bytes because 8-bit rows are padded
  // to eight, and the bytes after the fourth must keep 0xEE.
  std::vector<uint8_t> in = {10, 200, 0, 0, 0, 0, 0, 0}, out(8, 0xEE);
  const auto block = [&](LayerBlock& b) {
    b.word<uint32_t>(36, 1);  // half-pixel centres
    b.addInput(1, 1, 1, 2, in.data(), DType::kUint8);
    b.addOutput(1, 1, 1, 4, out.data(), DType::kUint8);
  };
  {
    LayerBlock b;
    block(b);
    b.env()[1] = 0;
    b.env()[2] = kBaseBias + 64;  // an offset, not a byte count
    // The fractions here are in 1024ths: 256 gives 10 + 190 / 4 = 57.5, stored as 58, and 768
    // gives 152.5, stored as 153. The outer columns blend a pixel with itself and stay 10 and 200.
    ASSERT_EQ(b.run(cpu::kResizeBilinearDef.forward), kZelNOk);
    // Column entries {0, 0, 768}, {0, 1, 256}, {0, 1, 768}, {1, 1, 256}.
    EXPECT_EQ(out, (std::vector<uint8_t>{10, 58, 153, 200, 0xEE, 0xEE, 0xEE, 0xEE}));
  }
  // Carried tables: columns reversed, one row; a table naming column 2 of a 2-wide input is refused.
  for (const int32_t last : {0, 2}) {
    LayerBlock b;
    block(b);
    // Triples of lo, hi and fraction, four columns and then one row. The third blends 10 and 200
    // by 512 / 1024 into 105. With last = 2 the fourth names a column outside the input and is
    // refused although its fraction is 0.
    const std::vector<int32_t> tables = {1, 1, 0, 1, 1, 0, 0, 1, 512, 0, last, 0, 0, 0, 0};
    b.env()[1] = at<Tensor>(b.net(), b.addLoose(tables, DType::kInt32))->dataRef;
    b.env()[2] = 0;
    // The run before has written here, so the fill is renewed; otherwise the untouched check after
    // a refusal would prove nothing.
    out.assign(8, 0xEE);
    const uint32_t status = b.run(cpu::kResizeBilinearDef.forward);
    if (last == 0) {
      ASSERT_EQ(status, kZelNOk);
      EXPECT_EQ(out, (std::vector<uint8_t>{200, 200, 105, 10, 0xEE, 0xEE, 0xEE, 0xEE}));
    } else {
      EXPECT_EQ(status, kZelNBadArgument);
      EXPECT_EQ(out[0], 0xEE);
    }
  }
}

TEST(ResizeOperators, Refusals) {
  std::vector<float> f(256, 1.0f), g(256, 0.0f);
  // Runs one layer whose input is two rows high. The factor at byte 36 is UpSample's scale;
  // ResizeBilinear reads the same word as its half-pixel flag.
  const auto run = [&](const OpEnvDef& def, uint32_t inN, uint32_t inC, uint32_t inW, uint32_t outN,
                       uint32_t outC, uint32_t outH, uint32_t outW, DType type, int32_t factor = 2) {
    LayerBlock b;
    b.word<int32_t>(36, factor);
    b.addInput(inN, inC, 2, inW, f.data(), type);
    b.addOutput(outN, outC, outH, outW, g.data(), type);
    return b.run(def.forward);
  };
  // A single output column is refused by the float bilinear path, although the batch and channels
  // agree.
  EXPECT_EQ(run(cpu::kResizeBilinearDef, 1, 1, 2, 1, 1, 4, 1, DType::kFloat32), kZelNBadArgument);
  // Without output images the float path answers 0 before it checks the sizes.
  EXPECT_EQ(run(cpu::kResizeBilinearDef, 1, 1, 2, 0, 1, 4, 1, DType::kFloat32), kZelNOk);
  EXPECT_EQ(run(cpu::kResizeBilinearDef, 2, 1, 2, 1, 1, 4, 4, DType::kUint8), kZelNBadArgument);
  EXPECT_EQ(run(cpu::kResizeBilinearDef, 1, 1, 2, 1, 1, 4, 4, DType::kInt32), kZelNUnsupported);
  EXPECT_EQ(run(cpu::kResizeNearestDef, 1, 1, 2, 1, 2, 4, 4, DType::kFloat32), kZelNBadArgument);
  EXPECT_EQ(run(cpu::kResizeNearestDef, 1, 1, 2, 2, 1, 4, 4, DType::kUint8),
            kZelNBadArgument);  // one image short
  // Factor 2 turns 2 columns into 4, and the output offers 3.
  EXPECT_EQ(run(cpu::kUpSampleDef, 1, 1, 2, 1, 1, 4, 3, DType::kFloat32), kZelNBadArgument);
  EXPECT_EQ(run(cpu::kUpSampleDef, 1, 1, 2, 1, 2, 4, 4, DType::kUint8), kZelNBadArgument);
  EXPECT_EQ(run(cpu::kUpSampleDef, 1, 1, 2, 1, 1, 4, 4, DType::kUint8, 0), kZelNBadArgument);
  EXPECT_EQ(run(cpu::kUpSampleDef, 1, 1, 2, 1, 1, 4, 4, DType::kInt32), kZelNUnsupported);
  // One output buffer serves the whole list, so this covers the runs above together.
  EXPECT_EQ(g[0], 0.0f);
}

// The refusal lines of ResizeBilinear and ResizeNearestNeighbor with their tags: each level of a path
// reports under its routine's name, the forward under its fixed tag.
TEST(ResizeOperators, RefusalLines) {
  std::vector<float> f(256, 1.0f), g(256, 0.0f);
  const std::string bilinear = testing::hexTagOf("resize_ops.cpp", "resizeBilinearForward"),
                    nearest = testing::hexTagOf("resize_ops.cpp", "resizeNearestNeighborForward");
  // The input is always 2 x 2, so a case gives only its batch and channels; lines are listed in
  // the order printed, innermost routine first.
  struct Case {
    const char* name;
    const OpEnvDef* def;
    uint32_t inN, inC, outN, outC, outH, outW;
    DType type;
    uint32_t status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"float bilinear into one column",
       &cpu::kResizeBilinearDef,
       1,
       1,
       1,
       1,
       4,
       1,
       DType::kFloat32,
       kZelNBadArgument,
       {"mf_ZelN_ResizeBilinear_Neon_FL: [ERROR] Output Image Size Err: 4 1 ",
        "mf_ZelN_Neon_ResizeBilinear_Run_FL: Error: mf_ZelN_ResizeBilinear_Neon_FL.",
        "mf_ZelN_ResizeBilinear_FLOAT_Neon_OpEnv: Error: mf_ZelN_Neon_ResizeBilinear_Run_FL.",
        bilinear + "Error: mf_ZelN_ResizeBilinear_FLOAT_Neon_OpEnv."}},
      {"8-bit bilinear of two images into one",
       &cpu::kResizeBilinearDef,
       2,
       1,
       1,
       1,
       4,
       4,
       DType::kUint8,
       kZelNBadArgument,
       {"mf_ZelN_ResizeBilinear_Quant_Neon_U8: Error: The batch size of input and output is not equal.",
        bilinear + "Error: mf_ZelN_ResizeBilinear_Quant_Neon_U8."}},
      {"int32 bilinear",
       &cpu::kResizeBilinearDef,
       1,
       1,
       1,
       1,
       4,
       4,
       DType::kInt32,
       kZelNUnsupported,
       {bilinear + "Error: Unsupported Data Type."}},
      {"float nearest into other channels",
       &cpu::kResizeNearestDef,
       1,
       1,
       1,
       2,
       4,
       4,
       DType::kFloat32,
       kZelNBadArgument,
       {"mf_ZelN_ResizeNearestNeighbor_Neon_FL: Output Image Size Err: 4 4 ",
        "mf_ZelN_Neon_ResizeNearestNeighbor_Run_FL: Error: mf_ZelN_ResizeNearestNeighbor_Neon_FL.",
        "mf_ZelN_ResizeNearestNeighbor_Float_OpEnv_Neon: Error: mf_ZelN_Neon_ResizeNearestNeighbor_Run_FL.",
        nearest + "Error: mf_ZelN_ResizeNearestNeighbor_Float_OpEnv_Neon. 2"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LayerBlock b;
    b.addInput(k.inN, k.inC, 2, 2, f.data(), k.type);
    b.addOutput(k.outN, k.outC, k.outH, k.outW, g.data(), k.type);
    const auto [status, lines] = testing::runReportingTagged([&] { return b.run(k.def->forward); });
    EXPECT_EQ(status, k.status);
    // Comparing whole vectors also catches a line too many or in another order.
    EXPECT_EQ(lines, k.lines);
    EXPECT_EQ(g[0], 0.0f);
  }
}

// The float size failure: the general routine's line, then the path's two; an 8-bit output below S times
// the input takes the samples of its positions.
TEST(ResizeOperators, UpSampleSizes) {
  // Factor 2 needs 4 output columns. The float path refuses 3, while the byte path further down
  // fills an output of 3 x 3.
  std::vector<float> f(16, 1.0f), g(32, 0.0f);
  LayerBlock b;
  b.word<int32_t>(36, 2);
  b.addInput(1, 1, 2, 2, f.data());
  b.addOutput(1, 1, 4, 3, g.data());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(b.run(cpu::kUpSampleDef.forward), kZelNBadArgument);
  const std::string log = ::testing::internal::GetCapturedStdout();
  const size_t size = log.find("mf_ZelN_UpSample_C_FL@");
  const size_t named = log.find(": Error: mf_ZelN_UpSample_C_FL.\n");
  const size_t path = log.find(": [ERROR] mf_ZelN_UpSample_FLOAT_Neon_OpEnv\n");
  // Position 0 means that nothing was printed ahead of the general routine's tag.
  EXPECT_EQ(size, 0u) << log;
  EXPECT_NE(log.find("Error: In/Out Img size of upsample  iInpImgWth: 2, iOutImgWth: 3, iInpImgHgt: 2, "
                     "iOutImgHgt: 4 \n"),
            std::string::npos)
      << log;
  EXPECT_NE(named, std::string::npos) << log;
  EXPECT_NE(path, std::string::npos) << log;
  EXPECT_LT(named, path);
  // Searching backwards from the second message finds the tag in front of it, which must start
  // right after the first newline; so the second line belongs to the OpEnv routine.
  EXPECT_EQ(log.rfind("mf_ZelN_UpSample_FLOAT_Neon_OpEnv@", named), log.find('\n') + 1) << log;

  const uint8_t in[2 * 8] = {1, 2, 0, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> out(3 * 8, 0xEE);
  LayerBlock q;
  q.word<int32_t>(36, 2);
  q.addInput(1, 1, 2, 2, const_cast<uint8_t*>(in), DType::kUint8);
  q.addOutput(1, 1, 3, 3, out.data(), DType::kUint8);
  ASSERT_EQ(q.run(cpu::kUpSampleDef.forward), kZelNOk);
  // Output positions 0, 1 and 2 read sources 0, 0 and 1 on both axes, in rows eight bytes apart.
  const uint8_t want[3][3] = {{1, 1, 2}, {1, 1, 2}, {3, 3, 4}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(out[y * 8 + x], want[y][x]) << y << " " << x;
}

// The 8-bit source index by 41 at each of the walk's four places: 3x3 codes 1..9 into 83x83, whose rows and
// columns 80-82 are the remainders. The single-precision reciprocal takes index 41 to 0 and 82 to 1, where
// integer division gives 1 and 2.
TEST(ResizeOperators, UpSampleBytesByFortyOne) {
  uint8_t in[3 * 8] = {};
  for (int i = 0; i < 9; ++i) in[i / 3 * 8 + i % 3] = static_cast<uint8_t>(i + 1);
  // Rows of 83 bytes are padded to 88.
  std::vector<uint8_t> out(83 * 88, 0xEE);
  LayerBlock q;
  q.word<int32_t>(36, 41);
  q.addInput(1, 1, 3, 3, in, DType::kUint8);
  q.addOutput(1, 1, 83, 83, out.data(), DType::kUint8);
  ASSERT_EQ(q.run(cpu::kUpSampleDef.forward), kZelNOk);
  // At (82, 41) the row divides to 2 while the column, still inside a group of four, goes by the
  // reciprocal to 0: code 7. At (82, 82) both divide, giving row 2, column 2: code 9.
  const struct {
    int y, x;
    uint8_t want;
  } cases[] = {
      {40, 40, 1}, {41, 0, 1},  {0, 41, 1},  {0, 82, 2},   // row blocks: every column by the reciprocal
      {82, 0, 7},  {82, 41, 7}, {82, 82, 9}, {81, 81, 5},  // last rows: integers, but the column blocks
  };
  for (const auto& k : cases) EXPECT_EQ(out[k.y * 88 + k.x], k.want) << k.y << " " << k.x;
  EXPECT_EQ(out[83], 0xEE);  // the row pitch's slack
}

// ResizeBilinear's init writes its tag and leaves every other word as the net holds it.
TEST(ResizeOperators, BilinearInitWritesOnlyTheTag) {
  const OpEnvDef& def = cpu::kResizeBilinearDef;
  // A fill that init would hardly write by chance makes a changed word visible; the size is in
  // bytes, hence the division by 4.
  std::vector<uint32_t> words(def.head.size / 4, 0x5A5A5A5Au);
  def.head.init(nullptr, words.data());
  EXPECT_EQ(words[0] & 0x80000000u, 0x80000000u);
  for (size_t i = 1; i < words.size(); ++i) EXPECT_EQ(words[i], 0x5A5A5A5Au) << i;
}

}  // namespace
}  // namespace vorta::ovra
