// 3-D pooling on hand-laid blocks against a naive loop over the padded windows: float and 8-bit, max
// and average, padding counted or not, and ceil-style windows that reach past the padded extent.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "ovra/cpu/pooling3d_op.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/naive_conv.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra::cpu {
namespace {

using testing::LayerBlock;

// Depth, height and width; one value stands for all three.
struct Axes {
  int v[3];
  // Implicit on purpose of use: a bare number in the case table stands for a cube, so a kernel of
  // 2 becomes {2, 2, 2}.
  constexpr Axes(int all) : v{all, all, all} {}
  constexpr Axes(int d, int h, int w) : v{d, h, w} {}
  int& operator[](int a) { return v[a]; }
  int operator[](int a) const { return v[a]; }
};

// One row of the table. Rows stop at the output extents, so the last three fields keep their
// defaults unless a test changes them on a copy.
struct Case {
  const char* name;
  bool bytes;
  bool average;
  uint32_t padMode;
  Axes k, s, before, after;
  Axes in;
  Axes out;  ///< as the output tensor states
  int channels = 5;
  uint8_t padByte = 7;
  // Batch size given to the output only; the input has one item, so any other value makes a
  // mismatch.
  uint32_t outItems = 1;
};

// Row length in elements, rounded up to 8 for bytes and to 4 for floats: 9 columns take 16 bytes
// or 12 floats. The buffers and the naive loop both index with it.
int pitchOf(const Case& c, int w) { return c.bytes ? (w + 7) / 8 * 8 : (w + 3) / 4 * 4; }

// Owns the buffers the layer works on, so a caller can compare input and output after the block is
// gone. Only the pair matching the case's type is used.
struct Result {
  uint32_t status;
  std::vector<float> inF, outF;
  std::vector<uint8_t> inB, outB;
};

// Lays out the case as a layer, runs the forward and returns status and buffers. The input type is
// separate from the case's element size, so a refusal test can label float data as something else.
Result run(const Case& c, DType inType) {
  Result r;
  const size_t inCount = size_t{1} * c.channels * c.in[0] * c.in[1] * pitchOf(c, c.in[2]);
  const size_t outCount = size_t{1} * c.channels * c.out[0] * c.out[1] * pitchOf(c, c.out[2]);
  testing::Lcg rng(static_cast<uint32_t>(c.in[2] * 31 + c.k[0]));
  r.inF = rng.fill(inCount);
  // Buffer positions, not pixels: 3 is column 3 of the first row, while 9 depends on the pitch.
  // With rows of 9 floats padded to 12 it lies past the last column, where no result may depend on
  // it.
  r.inF[3] = NAN;
  r.inF[9] = -INFINITY;
  r.inB.resize(inCount);
  for (size_t i = 0; i < inCount; ++i) r.inB[i] = static_cast<uint8_t>(i * 37 % 251);
  // The fill value shows whether an output element was written; a refused layer must leave it in
  // place.
  r.outF.assign(outCount * c.outItems, -5.0f);
  r.outB.assign(outCount * c.outItems, 0xEE);
  LayerBlock block;
  void* in = c.bytes ? static_cast<void*>(r.inB.data()) : r.inF.data();
  void* out = c.bytes ? static_cast<void*>(r.outB.data()) : r.outF.data();
  Tensor& ti = block.addInput(1, c.channels, c.in[1], c.in[2], in, inType);
  Tensor& to = block.addOutput(c.outItems, c.channels, c.out[1], c.out[2], out,
                               c.bytes ? DType::kUint8 : DType::kFloat32);
  ti.d = c.in[0];
  to.d = c.out[0];
  // The same 8 or 4 that pitchOf rounds to. The two must change together, or the naive loop would
  // index other elements than the layer.
  ti.extents[4] = to.extents[4] = c.bytes ? 8 : 4;
  block.word<uint32_t>(32, c.padMode);
  block.word<uint32_t>(40, c.padByte);
  // Word offsets by axis: depth, height, width. The padding after does not follow the order of the
  // padding before, since depth comes last at 92, so it cannot be written with a fixed step.
  const uint32_t beforeAt[3] = {72, 76, 80}, afterAt[3] = {92, 84, 88};
  for (int a = 0; a < 3; ++a) {
    block.word<int32_t>(48 + 4 * a, c.k[a]);
    block.word<int32_t>(60 + 4 * a, c.s[a]);
    block.word<int32_t>(beforeAt[a], c.before[a]);
    block.word<int32_t>(afterAt[a], c.after[a]);
  }
  block.word<uint32_t>(100, c.average ? 1 : 0);
  r.status = block.run(mf_ZelN_Pooling3D_OpEnv_Forward);
  return r;
}

// Recomputes each output element from its whole window. It returns void because the ASSERT macros
// need that; a failure leaves this function only, and the calling loop goes on to the next case.
void expectNaive(const Case& c, const Result& r) {
  const int inPitch = pitchOf(c, c.in[2]), outPitch = pitchOf(c, c.out[2]);
  for (int ch = 0; ch < c.channels; ++ch)
    for (int od = 0; od < c.out[0]; ++od)
      for (int oh = 0; oh < c.out[1]; ++oh)
        for (int ow = 0; ow < c.out[2]; ++ow) {
          const int o[3] = {od, oh, ow};
          // Starting at -FLT_MAX means a float window holding nothing but -inf is expected to give
          // -FLT_MAX, not -inf.
          double sum = 0, best = -FLT_MAX;
          float floatSum = 0.0f;  // the float sum in the stated order: depth, row, position
          bool nan = false;
          int64_t count = 1;
          for (int a = 0; a < 3; ++a) {
            const int lo = o[a] * c.s[a] - c.before[a], hi = lo + c.k[a];
            // The divisor is the overlap of the window with the counted range, multiplied over the
            // axes. For the first window of a 3x3x3 kernel with padding 1, mode 1 counts positions
            // 0 and 1 on each axis, giving 8; the other modes count -1 to 1, giving 27.
            const int low = c.padMode == 1 ? 0 : -c.before[a],
                      high = c.in[a] + (c.padMode == 1 ? 0 : c.after[a]);
            count *= std::max(0, std::min(hi, high) - std::max(lo, low));
          }
          for (int z = 0; z < c.k[0]; ++z)
            for (int y = 0; y < c.k[1]; ++y)
              for (int x = 0; x < c.k[2]; ++x) {
                const int p[3] = {od * c.s[0] + z - c.before[0], oh * c.s[1] + y - c.before[1],
                                  ow * c.s[2] + x - c.before[2]};
                bool inside = true, padded = true;
                for (int a = 0; a < 3; ++a) {
                  inside = inside && p[a] >= 0 && p[a] < c.in[a];
                  padded = padded && p[a] >= -c.before[a] && p[a] < c.in[a] + c.after[a];
                }
                // Positions past the padded extent add nothing to the sum, matching the clipping
                // of the divisor above.
                if (!padded) continue;
                // Meaningful only for a position inside the input; elsewhere the index may wrap,
                // and the reads below are guarded by the inside flag.
                const size_t at =
                    ((static_cast<size_t>(ch) * c.in[0] + p[0]) * c.in[1] + p[1]) * inPitch + p[2];
                double v = 0;
                if (c.bytes) {
                  v = inside ? r.inB[at] : c.average ? c.padByte : 0;
                } else {
                  // Padding is neutral for floats: 0 in a sum, the lowest finite value in a
                  // maximum. Byte averages add the pad byte instead.
                  v = inside ? r.inF[at] : c.average ? 0.0 : -FLT_MAX;
                }
                // Tracked apart because std::max(best, v) keeps best when v is NaN, which would
                // hide it. One NaN in the window must make the result NaN.
                nan = nan || std::isnan(v);
                sum += v;
                floatSum += static_cast<float>(v);
                best = std::max(best, v);
              }
          const size_t at = ((static_cast<size_t>(ch) * c.out[0] + od) * c.out[1] + oh) * outPitch + ow;
          const float recip = count > 0 ? 1.0f / static_cast<float>(count) : 1.0f;
          if (c.bytes) {
            // Rounds half up with a single rounding in the fused step: a sum of 20 over 8
            // positions gives 2.5 + 0.5, floored to 3.
            const double want =
                c.average
                    ? std::min(255.0, std::floor(double{std::fma(static_cast<float>(sum), recip, 0.5f)}))
                    : best;
            ASSERT_EQ(r.outB[at], want) << c.name << " " << ch << " " << od << " " << oh << " " << ow;
          } else if (nan) {
            ASSERT_TRUE(std::isnan(r.outF[at])) << c.name << " " << at;
          } else if (c.average && std::isinf(sum)) {
            ASSERT_EQ(r.outF[at], sum) << c.name << " " << at;
          } else if (c.average) {
            // Compared exactly, so the expectation must add in the same order and multiply by the
            // reciprocal; dividing by the count could differ in the last bit.
            ASSERT_EQ(r.outF[at], floatSum * recip) << c.name << " " << at;
          } else {
            ASSERT_EQ(r.outF[at], best) << c.name << " " << at;
          }
        }
}

constexpr bool kFloats = false, kBytes = true, kMax = false, kAverage = true;
// Name, type, method, padding mode, kernel, stride, padding before and after, input and output extents.
const Case kCases[] = {
    {"average 2x2x2 stride 2", kFloats, kAverage, 2, 2, 2, 0, 0, {4, 4, 4}, {2, 2, 2}},
    {"average, padding counted", kFloats, kAverage, 2, 3, 1, 1, 1, {3, 4, 5}, {3, 4, 5}},
    {"average, input only", kFloats, kAverage, 1, 3, 1, 1, 1, {3, 4, 5}, {3, 4, 5}},
    {"max with NaN and -inf", kFloats, kMax, 2, 3, 2, 1, 1, {5, 5, 7}, {3, 3, 4}},
    {"max 3x3x3 stride 1", kFloats, kMax, 2, 3, 1, 0, 0, {4, 5, 9}, {2, 3, 7}},
    {"ceil windows past the extent", kFloats, kAverage, 3, 2, 2, 0, 0, {3, 5, 5}, {2, 3, 3}},
    {"bytes average", kBytes, kAverage, 2, {2, 3, 3}, {1, 2, 2}, {0, 1, 1}, 1, {3, 6, 9}, {3, 3, 5}},
    {"bytes max", kBytes, kMax, 2, 3, 2, 1, 1, {4, 6, 11}, {2, 3, 6}},
    // Pad mode 0: the last window runs one position past the padded extent, which adds nothing to the
    // sum or the divisor.
    {"average, pad mode 0, no pads", kFloats, kAverage, 0, {1, 1, 2}, {1, 1, 3}, 0, 0, {1, 1, 4}, {1, 1, 2}},
    {"average, pad mode 0", kFloats, kAverage, 0, 3, 2, 1, 1, {4, 5, 6}, {3, 3, 4}},
    {"max, pad mode 0", kFloats, kMax, 0, 3, 2, 1, 1, {4, 5, 6}, {3, 3, 4}},
    {"bytes average, pad mode 0", kBytes, kAverage, 0, 3, 2, 1, 1, {4, 5, 6}, {3, 3, 4}},
};

TEST(Pooling3DTest, MatchesTheNaiveWindows) {
  for (const Case& c : kCases) {
    const Result r = run(c, c.bytes ? DType::kUint8 : DType::kFloat32);
    ASSERT_EQ(r.status, kZelNOk) << c.name;
    expectNaive(c, r);
  }
}

// Pad mode 0 over the columns 1, 2, 3, 40 by windows of 2 at stride 3: the second window takes the
// last column and one position of extension, which adds nothing and is not counted: 1.5 and 40.
TEST(Pooling3DTest, PadModeZeroExtendsWithoutCounting) {
  // The padding mode and pads are not written here, so the test relies on those words starting at
  // zero in the block.
  LayerBlock block;
  std::vector<float> in = {1, 2, 3, 40}, out(4, -5.0f);
  Tensor& ti = block.addInput(1, 1, 1, 4, in.data());
  Tensor& to = block.addOutput(1, 1, 1, 2, out.data());
  ti.d = to.d = 1;
  ti.extents[4] = to.extents[4] = 4;
  const int kernel[3] = {1, 1, 2}, stride[3] = {1, 1, 3};
  for (int a = 0; a < 3; ++a) {
    block.word<int32_t>(48 + 4 * a, kernel[a]);
    block.word<int32_t>(60 + 4 * a, stride[a]);
  }
  block.word<uint32_t>(100, 1);
  ASSERT_EQ(block.run(mf_ZelN_Pooling3D_OpEnv_Forward), kZelNOk);
  EXPECT_EQ(out[0], 1.5f);
  // Counting the extension position would give 40 / 2 = 20.
  EXPECT_EQ(out[1], 40.0f);
}

TEST(Pooling3DTest, RefusesOtherTypesAndBatches) {
  EXPECT_EQ(run(kCases[0], DType::kFloat16).status, kZelNUnsupported);
  Case zeroStride = kCases[0];
  // A zero stride on one axis, here height, is enough for the refusal.
  zeroStride.s[1] = 0;
  EXPECT_EQ(run(zeroStride, DType::kFloat32).status, kZelNBadArgument);
  // Two output items for one input item: the batch line under its routine's name, then the forward's.
  Case batch = kCases[0];
  batch.outItems = 2;
  Result r;
  // The lambda stores the whole result outside, so the output buffer can still be examined after
  // the status and lines are captured.
  const auto [status, lines] =
      testing::runReportingTagged([&] { return (r = run(batch, DType::kFloat32)).status; });
  EXPECT_EQ(status, kZelNBadArgument);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "mf_ZelN_Pooling3D_Batch_forward: Error: The batch size of input and output is not equal.");
  // Compares from the first ": " on, leaving out the tag in front of it.
  EXPECT_EQ(lines[1].substr(lines[1].find(": ")), ": [ERROR] mf_ZelN_Pooling_FLOAT_OpEnv_KnlSlide");
  EXPECT_TRUE(std::all_of(r.outF.begin(), r.outF.end(), [](float v) { return v == -5.0f; }));
}

// Init writes the tag, sets the scratch offset to 0 and keeps the scratch size the blob gives.
TEST(Pooling3DTest, InitKeepsTheScratchSize) {
  // Nonzero everywhere beforehand, so a word that init fails to clear shows up in the final loop.
  std::vector<uint32_t> env(kPooling3DEnvSize / 4, 0xABCDu);
  env[1] = 1000, env[2] = 777;
  kPooling3DDef.head.init(nullptr, env.data());
  EXPECT_EQ(env[0], 0x80000000u | 868u);
  EXPECT_EQ(env[1], 0u);
  EXPECT_EQ(env[2], 777u);
  for (size_t i = 3; i < env.size(); ++i) EXPECT_EQ(env[i], 0u) << i;
}

}  // namespace
}  // namespace vorta::ovra::cpu
