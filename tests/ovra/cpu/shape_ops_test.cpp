// The axis-reordering layers inside built nets against index arithmetic (three widths, two batch
// items, guard values past every caller buffer), the block swaps, and the layers they refuse.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/cpu/permute_ops.h"
#include "ovra/cpu/rearrange_ops.h"
#include "ovra/cpu/reshape_ops.h"
#include "ovra/cpu/slice_ops.h"
#include "ovra/engine/zeln.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra {
namespace {

using builder::Blobs;
using builder::LayerSpec;
using builder::NetBuilder;
using testing::LayerBlock;
using testing::LiveNet;

// The sizes 2, 3, 4 and each width below differ from one another, so a layer that mixes up two
// axes cannot produce matching extents by accident.
constexpr uint32_t kBatch = 2, kChannels = 3, kRows = 4;
// 8 is even and a multiple of four; 5 and 13 are odd, so they leave partial groups and are skipped
// where 2 x 2 blocks are needed.
constexpr uint32_t kWidths[] = {5, 8, 13};
// Bytes appended to each output buffer, not elements, so the guard has the same size for floats
// and codes.
constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xA5;
constexpr uint32_t kPermuteOp = 7, kTransposeOp = 27, kSliceOp = 17, kShuffleOp = 18, kSpace2DepthOp = 29,
                   kTileOp = 48, kStridedSliceOp = 61, kReshapeOp = 10;

// input -> layer -> one output per entry of `counts` (elements each); the outputs, guards checked.
template <class T>
std::vector<std::vector<T>> runPieces(LayerSpec spec, uint32_t w, const std::vector<T>& in, DType type,
                                      const std::vector<size_t>& counts) {
  // Failures here use EXPECT because the function returns a value, which gtest's ASSERT macros do
  // not allow; a failed step is therefore reported and the run goes on.
  NetBuilder b;
  spec.inputs = {b.input(kBatch, kChannels, kRows, w, type)};
  spec.outputType = type;
  spec.outputs = static_cast<uint32_t>(counts.size());
  // The layer's outputs become net outputs in their own order, so output j of the net belongs to
  // counts[j] below.
  for (const auto t : b.layer(spec)) b.output(t);
  Blobs blobs;
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet live(blobs);
  EXPECT_EQ(live.result, 0u);
  std::vector<std::vector<uint8_t>> out;
  // The whole buffer starts as guard bytes, so elements the net leaves unwritten also show up as
  // wrong values.
  for (const size_t n : counts) out.emplace_back(n * sizeof(T) + kGuard, kGuardByte);
  EXPECT_EQ(ZelN_SetInputData(live.net, 0, const_cast<T*>(in.data())), 0u);
  for (size_t j = 0; j < out.size(); ++j)
    EXPECT_EQ(ZelN_SetOutputData(live.net, static_cast<uint32_t>(j), out[j].data()), 0u);
  EXPECT_EQ(ZelN_Forward(live.net, 0), 0u);
  std::vector<std::vector<T>> values;
  for (size_t j = 0; j < out.size(); ++j) {
    // The guard starts after counts[j] elements in bytes: 30 floats end at byte 120, and bytes 120
    // to 135 must still hold the fill.
    for (size_t i = counts[j] * sizeof(T); i < out[j].size(); ++i)
      EXPECT_EQ(out[j][i], kGuardByte) << "guard " << i;
    values.emplace_back(counts[j]);
    // The outputs live in byte vectors; copying into typed storage avoids reading them through a
    // pointer of another type.
    std::memcpy(values.back().data(), out[j].data(), counts[j] * sizeof(T));
  }
  return values;
}

// A count of 0 stands for as many elements as the input, which fits layers that only reorder; a
// layer that grows or cuts the tensor has to pass its own count.
template <class T>
std::vector<T> runOne(LayerSpec spec, uint32_t w, const std::vector<T>& in, DType type, size_t count = 0) {
  return runPieces(std::move(spec), w, in, type, {count ? count : in.size()})[0];
}

// out(i) = in(j) with j[p[k]] = i[k], dense tensors of input dims `d`.
template <class T>
void expectPermuted(const std::vector<T>& in, const std::vector<T>& out, const uint32_t d[4],
                    const uint32_t p[4]) {
  // Output axis k has the length of input axis p[k]. With p = (0, 2, 3, 1) and w = 5, (2, 3, 4, 5)
  // becomes (2, 4, 5, 3).
  const uint32_t od[4] = {d[p[0]], d[p[1]], d[p[2]], d[p[3]]};
  uint32_t i[4];
  size_t at = 0;
  for (i[0] = 0; i[0] < od[0]; ++i[0])
    for (i[1] = 0; i[1] < od[1]; ++i[1])
      for (i[2] = 0; i[2] < od[2]; ++i[2])
        for (i[3] = 0; i[3] < od[3]; ++i[3], ++at) {
          uint32_t j[4];
          // Turns an output index back into an input index. With p = (0, 2, 3, 1), output (0, 1,
          // 2, 0) gives j[2] = 1 and j[3] = 2, so it must equal input (0, 0, 1, 2).
          for (uint32_t k = 0; k < 4; ++k) j[p[k]] = i[k];
          ASSERT_EQ(out[at], in[((j[0] * d[1] + j[1]) * d[2] + j[2]) * d[3] + j[3]]) << at;
        }
}

// The six orders are the permutations that keep the batch axis first; moving it is tried among the
// refusals further down.
TEST(ShapeNets, PermuteAndTransposeEveryOrder) {
  const uint32_t orders[6][4] = {{0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 1, 3},
                                 {0, 2, 3, 1}, {0, 3, 1, 2}, {0, 3, 2, 1}};
  for (const uint32_t w : kWidths) {
    const uint32_t dims[4] = {kBatch, kChannels, kRows, w};
    std::vector<float> f(kBatch * kChannels * kRows * w);
    std::vector<uint8_t> q(f.size());
    for (size_t i = 0; i < f.size(); ++i)
      f[i] = static_cast<float>(i) + 0.5f, q[i] = static_cast<uint8_t>(i * 7);
    for (const auto& p : orders) {
      SCOPED_TRACE(::testing::Message() << "width " << w << " order " << p[1] << p[2] << p[3]);
      // Permute reads its order from byte 32 and the number of axes to examine from byte 84.
      // Without that count it only copies, so the word is part of the request. The lambda may
      // capture by reference because it is used up within this loop pass.
      LayerSpec permute{.opType = kPermuteOp, .params = [&](uint8_t* r) {
                          std::memcpy(r + 32, p, 16);
                          const uint32_t count = 4;
                          std::memcpy(r + 84, &count, 4);
                        }};
      expectPermuted(f, runOne(permute, w, f, DType::kFloat32), dims, p);
      expectPermuted(q, runOne(permute, w, q, DType::kUint8), dims, p);
      // Transpose keeps its order at byte 40 and needs no count. Only four words are written, so
      // the fifth axis entry is not set here.
      LayerSpec transpose{.opType = kTransposeOp, .params = [&](uint8_t* r) { std::memcpy(r + 40, p, 16); }};
      expectPermuted(f, runOne(transpose, w, f, DType::kFloat32), dims, p);
      expectPermuted(q, runOne(transpose, w, q, DType::kUint8), dims, p);
    }
  }
}

// Dense (n, c, h, w) index of the input.
size_t inAt(uint32_t w, uint32_t b, uint32_t k, uint32_t y, uint32_t x) {
  // The place of an element in the caller's dense buffer, which has no padding between rows or
  // planes even where a layer's own tensors do.
  return ((b * kChannels + k) * kRows + y) * w + x;
}

// Runs the cutting and reordering layers for one width and one type; the values only need to be
// distinguishable, since the checks compare positions.
template <class T>
void cutsAndRearrangements(DType type, uint32_t w, const std::vector<T>& in) {
  // Slice at 1 along c, h and w.
  for (const uint32_t axis : {1u, 2u, 3u}) {
    // Byte 32 holds the axis and byte 36 the cut position 1; byte 124 holds the number of pieces,
    // which has to agree with the two outputs asked for below.
    LayerSpec slice{.opType = kSliceOp, .params = [&](uint8_t* r) {
                      const int32_t words[] = {static_cast<int32_t>(axis), 1};
                      std::memcpy(r + 32, words, sizeof words);
                      const int32_t slices = 2;
                      std::memcpy(r + 124, &slices, 4);
                    }};
    // The first piece has length 1 along the axis and the second the rest. Along h with w = 5 that
    // is 2 x 3 x 1 x 5 = 30 and 2 x 3 x 3 x 5 = 90 elements.
    uint32_t d0[4] = {kBatch, kChannels, kRows, w}, d1[4] = {kBatch, kChannels, kRows, w};
    d0[axis] = 1, d1[axis] -= 1;
    const auto pieces = runPieces(
        slice, w, in, type, {size_t{d0[0]} * d0[1] * d0[2] * d0[3], size_t{d1[0]} * d1[1] * d1[2] * d1[3]});
    for (uint32_t j = 0; j < 2; ++j) {
      const uint32_t* d = j ? d1 : d0;
      size_t at = 0;
      for (uint32_t b = 0; b < d[0]; ++b)
        for (uint32_t k = 0; k < d[1]; ++k)
          for (uint32_t y = 0; y < d[2]; ++y)
            for (uint32_t x = 0; x < d[3]; ++x, ++at) {
              uint32_t i[4] = {b, k, y, x};
              // Piece 1 starts at the cut, one step further along the axis, so its index shifts by
              // j = 1 there and nowhere else.
              i[axis] += j;
              ASSERT_EQ(pieces[j][at], in[inAt(w, i[0], i[1], i[2], i[3])])
                  << "axis " << axis << " piece " << j;
            }
    }
  }
  // StridedSlice: rows 1 and 3, every second column from 1.
  {
    // The axes to cut are named from byte 32, with -1 for unused places, while start, end and step
    // are indexed by the axis itself, from bytes 52, 72 and 92. Rows therefore use the third entry
    // and columns the fourth. The end 1000 lies past every width and must stop at the row's end.
    LayerSpec cut{.opType = kStridedSliceOp, .params = [&](uint8_t* r) {
                    const int32_t axes[5] = {2, 3, -1, -1, -1}, begin[4] = {0, 0, 1, 1},
                                  end[4] = {0, 0, 4, 1000}, step[4] = {1, 1, 2, 2};
                    std::memcpy(r + 32, axes, sizeof axes);
                    std::memcpy(r + 52, begin, sizeof begin);
                    std::memcpy(r + 72, end, sizeof end);
                    std::memcpy(r + 92, step, sizeof step);
                  }};
    // From column 1 in steps of 2 there are w / 2 columns: 1 and 3 of five, 1, 3, 5 and 7 of
    // eight.
    const uint32_t cols = w / 2;
    const auto out = runOne(cut, w, in, type, size_t{kBatch} * kChannels * 2 * cols);
    size_t at = 0;
    for (uint32_t b = 0; b < kBatch; ++b)
      for (uint32_t k = 0; k < kChannels; ++k)
        for (uint32_t y = 0; y < 2; ++y)
          for (uint32_t x = 0; x < cols; ++x, ++at)
            ASSERT_EQ(out[at], in[inAt(w, b, k, 1 + 2 * y, 1 + 2 * x)]);
  }
  // Reshape to (n, 1, 6 w, 2) keeps the element order, channels first or (layout 4) channels last.
  for (const uint32_t order : {0u, 4u}) {
    // A 0 in the target keeps the input's size and -1 is worked out from the others: 3 * 4 * w /
    // (1 * 2) = 6w. The fifth word, at byte 48, is the layout whose element order is kept.
    LayerSpec reshape{.opType = kReshapeOp, .params = [=](uint8_t* r) {
                        const int32_t dims[5] = {0, 1, -1, 2, static_cast<int32_t>(order)};
                        std::memcpy(r + 32, dims, sizeof dims);
                      }};
    const auto out = runOne(reshape, w, in, type);
    size_t at = 0;
    for (uint32_t b = 0; b < kBatch; ++b)
      for (uint32_t i = 0; i < kChannels * kRows * w; ++i, ++at) {
        // Channels last, the channel changes fastest; channels first, it changes once per plane.
        // With w = 5, element 7 is channel 0, row 1, column 2 in planar order, but channel 1, row
        // 0, column 2 with channels last.
        const uint32_t k = order ? i % kChannels : i / (kRows * w);
        const uint32_t yx = order ? i / kChannels : i % (kRows * w);
        ASSERT_EQ(out[at], in[inAt(w, b, k, yx / w, yx % w)]) << "order " << order << " at " << at;
      }
  }
  // Reshape to (1, 12 w, 2, 1): the batch count changes, and the builder plans the scratch it goes through.
  if (type == DType::kFloat32) {
    // The inferred second size is 2 * 3 * 4 * w / 2 = 12w, since the single output item takes in
    // both input items.
    LayerSpec reshape{.opType = kReshapeOp, .params = [](uint8_t* r) {
                        const int32_t dims[5] = {1, -1, 2, 1, 0};
                        std::memcpy(r + 32, dims, sizeof dims);
                      }};
    EXPECT_EQ(runOne(reshape, w, in, type), in);
  }
  // ShuffleChannel with as many groups as channels keeps the planes in their order.
  {
    // Three groups of one channel each: the shuffle takes the first channel of each group in turn,
    // which gives 0, 1, 2 again.
    LayerSpec shuffle{.opType = kShuffleOp, .params = [](uint8_t* r) { r[32] = 3; }};
    EXPECT_EQ(runOne(shuffle, w, in, type), in);
  }
}

// Tile and Space2Depth are run for floats only, after both types have passed through the shared
// cuts.
TEST(ShapeNets, SliceStridedSliceShuffle) {
  for (const uint32_t w : kWidths) {
    SCOPED_TRACE(::testing::Message() << "width " << w);
    std::vector<float> f(kBatch * kChannels * kRows * w);
    std::vector<uint8_t> q(f.size());
    for (size_t i = 0; i < f.size(); ++i)
      f[i] = static_cast<float>(i) + 0.25f, q[i] = static_cast<uint8_t>(i * 5 + 1);
    cutsAndRearrangements(DType::kFloat32, w, f);
    cutsAndRearrangements(DType::kUint8, w, q);
    // Tile by (1, 2, 1, 2) and Space2Depth with 2 x 2 blocks in both channel orders.
    LayerSpec tile{.opType = kTileOp, .params = [](uint8_t* r) {
                     const int32_t repeats[4] = {1, 2, 1, 2};
                     std::memcpy(r + 48, repeats, sizeof repeats);
                   }};
    // Two repeats along c and two along w make four times the input's elements, so the count has
    // to be given.
    const auto tiled = runOne(tile, w, f, DType::kFloat32, f.size() * 4);
    size_t at = 0;
    for (uint32_t b = 0; b < kBatch; ++b)
      for (uint32_t k = 0; k < 2 * kChannels; ++k)
        for (uint32_t y = 0; y < kRows; ++y)
          for (uint32_t x = 0; x < 2 * w; ++x, ++at)
            ASSERT_EQ(tiled[at], f[inAt(w, b, k % kChannels, y, x % w)]);
    // Space2Depth by 2 needs an even width; of the three only 8 qualifies, and the four rows are
    // even already.
    if (w % 2 == 0) {
      for (const uint32_t mode : {0u, 1u}) {
        LayerSpec s2d{.opType = kSpace2DepthOp, .params = [=](uint8_t* r) {
                        const uint32_t words[3] = {2, 0, mode};
                        std::memcpy(r + 36, words, sizeof words);
                      }};
        const auto out = runOne(s2d, w, f, DType::kFloat32);
        // Blocks of 2 x 2 turn 3 x 4 x 8 into 12 x 2 x 4 with the same number of elements, so the
        // default count is right above.
        const uint32_t oc = 4 * kChannels, oh = kRows / 2, ow = w / 2;
        for (uint32_t b = 0; b < kBatch; ++b)
          for (uint32_t k = 0; k < kChannels; ++k)
            for (uint32_t y = 0; y < kRows; ++y)
              for (uint32_t x = 0; x < w; ++x) {
                const uint32_t pos = 2 * (y % 2) + x % 2;
                // Mode 0 puts the channels of one block position together, mode 1 the four
                // positions of one channel. Channel 1 at an odd row and even column has position 2
                // and lands in channel 2 * 3 + 1 = 7 or 1 * 4 + 2 = 6.
                const uint32_t ch = mode == 0 ? pos * kChannels + k : k * 4 + pos;
                ASSERT_EQ(out[((b * oc + ch) * oh + y / 2) * ow + x / 2], f[inAt(w, b, k, y, x)]) << mode;
              }
      }
    }
  }
}

TEST(ShapeOperators, GatherAndCopy) {
  // One index list along c; one index per output element along w.
  {
    LayerBlock b;
    // Byte 32 is the axis. The word at byte 40 is 1 for this form, where one list selects whole
    // planes, and is left unset for the form with an index for each output element.
    b.word<uint32_t>(32, 1), b.word<uint32_t>(40, 1);
    // Planes of one float lie four apart.
    std::vector<float> data = {10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40, 0, 0, 0}, out(8, NAN);
    std::vector<int32_t> index = {3, 0};
    b.addInput(1, 4, 1, 1, data.data());
    b.addInput(1, 2, 1, 1, index.data(), DType::kInt32);
    b.addOutput(1, 2, 1, 1, out.data());
    ASSERT_EQ(b.run(cpu::kGatherDef.forward), kZelNOk);
    // Index 3 selects the fourth plane and index 0 the first; the second output plane starts four
    // floats on, like the input's.
    EXPECT_EQ(out[0], 40.0f);
    EXPECT_EQ(out[4], 10.0f);
    // The input has four channels, so 4 is the first index out of range.
    index[1] = 4;
    EXPECT_EQ(b.run(cpu::kGatherDef.forward), kZelNBadArgument);
    // The bad index is still in place, yet the answer changes to unsupported, so the axis is
    // judged before the indices.
    b.word<uint32_t>(32, 4);
    EXPECT_EQ(b.run(cpu::kGatherDef.forward), kZelNUnsupported);
  }
  {
    LayerBlock b;
    b.word<uint32_t>(32, 3);
    std::vector<float> data = {1, 2, 3, 4, 5, 6, 0, 0}, out(8, NAN);
    // Taken row by row along w: indices 2 and 0 in the row 1, 2, 3 give 3 and 1; indices 1 and 1
    // in the row 4, 5, 6 give 5 twice. An index may repeat.
    std::vector<int32_t> index = {2, 0, 1, 1, 0, 0, 0, 0};
    b.addInput(1, 1, 2, 3, data.data());
    b.addInput(1, 1, 2, 2, index.data(), DType::kInt32);
    b.addOutput(1, 1, 2, 2, out.data());
    ASSERT_EQ(b.run(cpu::kGatherDef.forward), kZelNOk);
    EXPECT_EQ(out[0], 3.0f);
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], 5.0f);
    EXPECT_EQ(out[3], 5.0f);
    // A negative index is refused rather than counted from the end.
    index[3] = -1;
    EXPECT_EQ(b.run(cpu::kGatherDef.forward), kZelNBadArgument);
  }
  // Copy into separate memory moves every row of both types: all 64 float bytes, and the 4 real
  // bytes of each 8-byte row.
  for (const DType type : {DType::kFloat32, DType::kUint8}) {
    LayerBlock b;
    std::vector<uint8_t> in(64), out(64, 0);
    // No input byte is 0, so a 0 in the output marks a byte that was not copied.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i + 1);
    b.addInput(1, 2, 2, 4, in.data(), type);
    b.addOutput(1, 2, 2, 4, out.data(), type);
    ASSERT_EQ(b.run(cpu::kCopyDef.forward), kZelNOk);
    const bool isFloat = type == DType::kFloat32;
    // Two channels of two rows take 32 bytes at a pitch of 8. In the 8-bit case bytes 4 to 7 of a
    // row are padding and must stay 0.
    for (size_t i = 0; i < (isFloat ? 64u : 32u); ++i)
      EXPECT_EQ(out[i], isFloat || i % 8 < 4 ? in[i] : 0) << static_cast<uint32_t>(type) << " " << i;
  }
}

TEST(ShapeOperators, ReshapeLayouts) {
  // (1, 2, 2, 3) planar to five dimensions (1, 2, 1, 2, 3) with rows of 3 floats 4 apart, and back.
  LayerBlock b;
  // NaN compares unequal to everything, so an element left unwritten fails its check.
  std::vector<float> in(16, NAN), five(16, NAN), back(16, NAN);
  for (uint32_t k = 0; k < 2; ++k)
    for (uint32_t i = 0; i < 6; ++i) in[k * 8 + i] = static_cast<float>(k * 6 + i);
  b.addInput(1, 2, 2, 3, in.data());
  Tensor& y = b.addOutput(1, 2, 2, 3, five.data());
  // These fields are changed after the output was added: the layout becomes the five-dimensional
  // one, and extents[4] sets the row pitch of 4 floats.
  y.layout = 18, y.extents[4] = 4;
  ASSERT_EQ(b.run(cpu::kReshape5DDef.forward), kZelNOk);
  // Channels and rows run on as four rows: row r starts at five[4r] and holds 3r to 3r + 2. The
  // fourth float of a row is not examined.
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(five[r * 4 + x], static_cast<float>(r * 3 + x));
  // With both sides planar there is no conversion between four and five dimensions to do, and the
  // layer declines.
  y.layout = 0;
  EXPECT_EQ(b.run(cpu::kReshape5DDef.forward), kZelNUnsupported);
  // In place a float reshape is refused; elements that do not match in number too.
  LayerBlock c;
  // Input and output share one pointer, with equal shapes, so sharing is the only ground for the
  // refusal.
  c.addInput(1, 2, 2, 3, in.data());
  c.addOutput(1, 2, 2, 3, in.data());
  EXPECT_EQ(c.run(cpu::kReshapeDef.forward), kZelNUnsupported);
  LayerBlock d;
  // 12 elements cannot fill 1 x 2 x 2 x 4 = 16.
  d.addInput(1, 2, 2, 3, in.data());
  d.addOutput(1, 2, 2, 4, back.data());
  EXPECT_EQ(d.run(cpu::kReshapeDef.forward), kZelNBadArgument);
}

// Channels-first float items keep their element order across padded planes, with the heap buffer of
// nets before revision 45 or without one; a changed batch count and channels becoming items likewise.
TEST(ShapeOperators, ReshapeMovesItemsAcrossPlanes) {
  // One reshape from (n, c, h, w) to (n2, c2, h2, w2); outQuantum is the number of floats that the
  // spacing of output planes is rounded up to.
  struct Case {
    const char* name;
    uint32_t n, c, h, w, n2, c2, h2, w2, outQuantum;
  };
  // The batch count changes in the last two cases; in the last one, items of a single channel are
  // wanted, which takes no scratch.
  const Case cases[] = {
      {"three padded planes into one plane", 1, 3, 2, 3, 1, 1, 2, 9, 4},
      {"one plane into two planes placed 16 apart", 1, 1, 4, 4, 1, 2, 2, 4, 16},
      {"padded planes into padded planes", 1, 3, 1, 3, 1, 1, 3, 3, 4},
      {"a changed batch count", 2, 2, 2, 2, 1, 8, 2, 1, 4},
      {"channels becoming items", 1, 4, 2, 2, 4, 1, 2, 2, 4},
  };
  for (const Case& k : cases) {
    for (const uint32_t revision : {40u, 300u}) {
      SCOPED_TRACE(::testing::Message() << k.name << ", revision " << revision);
      // Element i of the input (in n, c, h, w order) holds i; planes are padded to 4 floats.
      const uint32_t P = (k.h * k.w + 3) / 4 * 4,
                     Q = (k.h2 * k.w2 + k.outQuantum - 1) / k.outQuantum * k.outQuantum;
      // The input padding is -1, a value no element has, so padding that slips into the result is
      // noticed. In the first case planes of 6 floats lie 8 apart and the output plane of 18 gets
      // 20.
      std::vector<float> in(uint64_t{k.n} * k.c * P, -1.0f), out(uint64_t{k.n2} * k.c2 * Q, NAN);
      // Element i belongs to plane i / (h * w) and keeps its place within it: with planes of 6
      // spaced by 8, element 7 is stored at 8 + 1 = 9.
      for (uint32_t i = 0; i < k.n * k.c * k.h * k.w; ++i)
        in[i / (k.h * k.w) * P + i % (k.h * k.w)] = float(i);
      // Revisions 40 and 300 lie on the two sides of 45, where the choice between heap buffer and
      // direct copy changes; the result must be the same.
      LayerBlock b(revision);
      b.addInput(k.n, k.c, k.h, k.w, in.data());
      // extents[1] is set after adding the output so that the plane spacing the layer computes
      // agrees with Q.
      b.addOutput(k.n2, k.c2, k.h2, k.w2, out.data()).extents[1] = k.outQuantum;
      ASSERT_EQ(b.run(cpu::kReshapeDef.forward), kZelNOk);
      // Output padding is not compared, because only the real elements of a plane are walked.
      for (uint32_t i = 0; i < k.n2 * k.c2 * k.h2 * k.w2; ++i)
        EXPECT_EQ(out[i / (k.h2 * k.w2) * Q + i % (k.h2 * k.w2)], float(i)) << i;
      // A changed batch count goes through the scratch (here the workspace's first bytes), every input
      // plane de-pitched into it, at any revision; nothing else touches it.
      const bool scratch = k.n != k.n2 && k.c2 != 1;
      for (uint32_t i = 0; i < k.n * k.c * k.h * k.w; ++i) {
        // The workspace is raw bytes, so the float is copied out instead of being read through a
        // cast pointer.
        float v;
        std::memcpy(&v, b.workspace() + 4 * i, sizeof v);
        // Where the scratch is not used its bytes must still read as 0.0; the first element is 0.0
        // either way, the later ones tell the two apart.
        EXPECT_EQ(v, scratch ? float(i) : 0.0f) << "scratch " << i;
      }
    }
  }
  // The de-pitch and en-pitch copies and the item's own lines; the heap blocks of an early net that cannot be
  // had.
  std::vector<float> f(8, 1.0f), g(8, 2.0f);
  std::vector<uint8_t> bytes(64, 1), more(64, 0);
  // The operation is a callable returning its status; the copies return nothing, so their lambdas
  // add a 0 by the comma operator.
  struct Refusal {
    const char* name;
    std::function<uint32_t()> run;
    uint32_t status;
    std::vector<std::string> lines;
  };
  const Refusal refusals[] = {
      {"de-pitch of a negative count",
       [&] { return cpu::mcDePitch(g.data(), f.data(), -1, 2, 4), 0u; },
       0,
       {"mcDePitch() parameters error!"}},
      {"en-pitch of a negative count",
       [&] { return cpu::mcEnPitch(g.data(), f.data(), -1, 2, 4), 0u; },
       0,
       {"mcEnPitch() parameters error!"}},
      {"one item of unequal counts",
       [&] {
         // 2 * 1 * 3 = 6 elements against 1 * 1 * 5 = 5. The message names the six sizes, so its
         // text depends on this choice.
         return cpu::mf_ZelN_Reshape_OneBatch_C_FL(f.data(), 2, 1, 3, 4, g.data(), 1, 1, 5, 8, 300, nullptr);
       },
       kZelNBadArgument,
       {"Error: Reshape iInCh(2)*iInH(1)*iInW(3) != iOutCh(1)*iOutH(1)*iOutW(5)."}},
      {"one item in place",
       [&] {
         // The counts agree at 6, so only the shared pointer is left to refuse, and that happens
         // without a line.
         return cpu::mf_ZelN_Reshape_OneBatch_C_FL(f.data(), 2, 1, 3, 4, f.data(), 1, 1, 6, 8, 300, nullptr);
       },
       kZelNBadArgument,
       {}},
      {"channels last before revision 45, a buffer past 64 bits",
       [&] {
         // 4 * 2^60 floats are 2^64 bytes, which wraps to 0 in 64 bits. The size must be
         // recognised before it is allocated or used, as the real buffers hold eight floats.
         LayerBlock b(40);
         b.word<uint32_t>(48, 4);
         b.addInput(4, 1u << 20, 1u << 20, 1u << 20, f.data());
         b.addOutput(4, 1u << 20, 1u << 20, 1u << 20, g.data());
         return b.run(cpu::kReshapeDef.forward);
       },
       kZelNNoMemory,
       {"[ERROR] mf_ZelN_FastMalloc_Align16Byte in reshape."}},
      {"8-bit padded rows before revision 45, a buffer past 64 bits",
       [&] {
         // 2^22 * 2^21 * (2^21 + 1) bytes is 2^64 + 2^43 and would wrap to a much smaller,
         // plausible size. The odd width is what makes the rows padded and sends the item through
         // the buffer.
         LayerBlock b(40);
         b.addInput(1, 1u << 22, 1u << 21, (1u << 21) + 1, bytes.data(), DType::kUint8);
         b.addOutput(1, 1u << 22, 1u << 21, (1u << 21) + 1, more.data(), DType::kUint8);
         return b.run(cpu::kReshapeDef.forward);
       },
       kZelNNoMemory,
       {"[ERROR] Failed to Malloc.", "Error: mf_ZelN_Reshape_C_FL."}},
  };
  for (const Refusal& k : refusals) {
    SCOPED_TRACE(k.name);
    // This form returns the messages without tags; the test of routine names further down checks
    // the tags of the two copies.
    const auto [status, lines] = testing::runReporting(k.run);
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(lines, k.lines);
  }
  // None of the refused calls may have written to the output they share.
  EXPECT_EQ(g, std::vector<float>(8, 2.0f));
  // An 8-bit item of padded rows in an early net goes through its heap block: rows of 3 bytes (pitch 8)
  // to one row of 9.
  std::vector<uint8_t> q(24, 0xEE), r(16, 0xEE);
  // Value i sits in row i / 3 at column i % 3, in rows eight bytes apart; the padding holds 0xEE,
  // so copying it along would show in the nine output bytes.
  for (uint8_t i = 0; i < 9; ++i) q[i / 3 * 8 + i % 3] = i;
  LayerBlock early(40);
  early.addInput(1, 1, 3, 3, q.data(), DType::kUint8);
  early.addOutput(1, 1, 1, 9, r.data(), DType::kUint8);
  ASSERT_EQ(early.run(cpu::kReshapeDef.forward), kZelNOk);
  for (uint8_t i = 0; i < 9; ++i) EXPECT_EQ(r[i], i);
}

// The five-axis gathers: record 871 for both types and any perm (perm[4] = 0 included), record 449
// for bytes once perm[4] is not 0. Both tensors in the 5-D layout, rows of w rounded up to
// extents[4] (4 for the input, 8 for the output); the reference walks the output and sums the input
// strides (c d h R, d h R, h R, R, 1) along perm. Input padding holds a value no element has, and the
// output's row padding keeps its fill.
TEST(ShapeOperators, FiveAxisGathersInTheFiveDimensionalLayout) {
  // Only sizes 2 and 3 occur, which keeps the tensor at 72 elements; a value therefore identifies
  // its element and still fits a byte.
  constexpr uint32_t kIn[5] = {2, 3, 2, 2, 3};  // n, c, d, h, w
  constexpr uint32_t kInRow = 4, kOutRow = 8;
  const struct {
    bool fiveDRecord;
    DType type;
    uint32_t perm[5];
  } cases[] = {
      {true, DType::kFloat32, {0, 2, 4, 1, 3}}, {true, DType::kUint8, {0, 2, 4, 1, 3}},
      {true, DType::kFloat32, {1, 4, 3, 2, 0}}, {true, DType::kUint8, {0, 1, 2, 3, 4}},
      {false, DType::kUint8, {0, 3, 1, 4, 2}},  {false, DType::kUint8, {2, 0, 1, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.fiveDRecord ? 871 : 449) << " type " << static_cast<int>(c.type) << " perm "
                 << c.perm[0] << c.perm[1] << c.perm[2] << c.perm[3] << c.perm[4]);
    uint32_t out[5];
    // For perm (0, 2, 4, 1, 3) the output is (2, 2, 3, 3, 2): output axis k has the size of input
    // axis perm[k].
    for (uint32_t k = 0; k < 5; ++k) out[k] = kIn[c.perm[k]];
    // The steps in elements are 48, 16, 8, 4 and 1. They count the padded row of 4 and not the
    // real width 3, so the reference skips the padding.
    const uint32_t inStride[5] = {kIn[1] * kIn[2] * kIn[3] * kInRow, kIn[2] * kIn[3] * kInRow,
                                  kIn[3] * kInRow, kInRow, 1};
    const size_t inCount = size_t{kIn[0]} * kIn[1] * kIn[2] * kIn[3] * kInRow;
    const size_t outCount = size_t{out[0]} * out[1] * out[2] * out[3] * kOutRow;
    // Both constants are above 71, the largest element, and still fit a byte, so they serve the
    // float and the 8-bit runs alike.
    constexpr uint32_t kPad = 250, kFill = 251;
    std::vector<uint32_t> in(inCount, kPad), want(outCount, kFill);
    // Numbers the elements densely while storing them in padded rows: row 6, column 2 holds 6 * 3
    // + 2 = 20 at in[26].
    for (size_t row = 0; row < inCount / kInRow; ++row)
      for (uint32_t x = 0; x < kIn[4]; ++x) in[row * kInRow + x] = static_cast<uint32_t>(row * kIn[4] + x);
    uint32_t i[5];
    for (i[0] = 0; i[0] < out[0]; ++i[0])
      for (i[1] = 0; i[1] < out[1]; ++i[1])
        for (i[2] = 0; i[2] < out[2]; ++i[2])
          for (i[3] = 0; i[3] < out[3]; ++i[3])
            for (i[4] = 0; i[4] < out[4]; ++i[4]) {
              size_t from = 0;
              // With perm (0, 2, 4, 1, 3) the output axes step through the input by 48, 8, 1, 16
              // and 4. Output (0, 1, 2, 1, 0) thus reads 8 + 2 + 16 = 26, which holds element 20.
              for (uint32_t m = 0; m < 5; ++m) from += size_t{inStride[c.perm[m]]} * i[m];
              want[(((size_t{i[0]} * out[1] + i[1]) * out[2] + i[2]) * out[3] + i[3]) * kOutRow + i[4]] =
                  in[from];
            }
    LayerBlock b;
    std::memcpy(b.layerBytes() + 40, c.perm, sizeof c.perm);
    const bool isFloat = c.type == DType::kFloat32;
    // The same small integers are exact as floats, so one table of wanted values serves both
    // types.
    std::vector<float> inF(in.begin(), in.end()), outF(outCount, static_cast<float>(kFill));
    std::vector<uint8_t> inB(in.begin(), in.end()), outB(outCount, static_cast<uint8_t>(kFill));
    Tensor& x = b.addInput(kIn[0], kIn[1], kIn[3], kIn[4],
                           isFloat ? static_cast<void*>(inF.data()) : inB.data(), c.type);
    Tensor& y = b.addOutput(out[0], out[1], out[3], out[4],
                            isFloat ? static_cast<void*>(outF.data()) : outB.data(), c.type);
    // The block helper takes n, c, h and w only, so depth, row pitch and layout are set
    // afterwards, all before the run.
    x.d = kIn[2], y.d = out[2];
    x.extents[4] = kInRow, y.extents[4] = kOutRow;
    x.layout = y.layout = static_cast<uint32_t>(Layout::kPlanar5D);
    ASSERT_EQ(b.run(c.fiveDRecord ? cpu::kTranspose5DDef.forward : cpu::kTransposeDef.forward), kZelNOk);
    // Walks the whole buffer, padding included, so a write into the unused end of a row fails as
    // well.
    for (size_t k = 0; k < outCount; ++k)
      ASSERT_EQ(isFloat ? static_cast<uint32_t>(outF[k]) : outB[k], want[k]) << "element " << k;
  }
}

TEST(ShapeOperators, TransposeBlockSwap) {
  // blockDims (2, 3, 1, 4) with perm (0, 2, 1, 3, 4): a 2 x 3 grid of 4-float blocks becomes 3 x 2.
  LayerBlock b;
  // The order is five words at byte 40 and the block sizes four words at byte 64. Exchanging the
  // two grid axes is what the entries 2, 1 in the middle of perm ask for.
  const uint32_t perm[5] = {0, 2, 1, 3, 4}, blocks[4] = {2, 3, 1, 4};
  std::memcpy(b.layerBytes() + 40, perm, sizeof perm);
  std::memcpy(b.layerBytes() + 64, blocks, sizeof blocks);
  std::vector<float> in(24), out(24, NAN);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  b.addInput(1, 1, 1, 24, in.data());
  b.addOutput(1, 1, 1, 24, out.data());
  ASSERT_EQ(b.run(cpu::kTransposeDef.forward), kZelNOk);
  // Input block 3a + s goes to output block 2s + a: block 3, holding 12 to 15, lands at positions
  // 4 to 7.
  for (uint32_t a = 0; a < 2; ++a)
    for (uint32_t s = 0; s < 3; ++s)
      for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(out[(2 * s + a) * 4 + j], in[(3 * a + s) * 4 + j]);
}

// Without a count of axes to examine Permute is a plain copy of each channel as the input holds it,
// even into an output whose extents the shape inference permuted; it refuses only what would pass the
// output's images or read images the input lacks.
TEST(ShapeOperators, PermuteWithoutAxisCountCopies) {
  const uint32_t order[4] = {0, 2, 3, 1};
  std::vector<float> f(32), g(32, -7.0f);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(i) + 0.5f;
  std::vector<uint8_t> bytes(64), more(128, 0xEE);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  // Runs one shape pair and returns status and printed lines. The order is the same in all calls,
  // and because the count stays 0 it must have no effect on what is copied.
  const auto permute = [&](const std::array<uint32_t, 4>& in, const std::array<uint32_t, 4>& out,
                           DType type) {
    LayerBlock b;
    std::memcpy(b.layerBytes() + 32, order, sizeof order);  // dimCount (word 21) stays 0
    const bool isFloat = type == DType::kFloat32;
    b.addInput(in[0], in[1], in[2], in[3], isFloat ? static_cast<void*>(f.data()) : bytes.data(), type);
    b.addOutput(out[0], out[1], out[2], out[3], isFloat ? static_cast<void*>(g.data()) : more.data(), type);
    return testing::runReporting([&] { return b.run(cpu::kPermuteDef.forward); });
  };
  // (1,1,2,4) into the (1,2,4,1) that the order gives: the 8 dense floats run over both planes of 4.
  auto [status, lines] = permute({1, 1, 2, 4}, {1, 2, 4, 1}, DType::kFloat32);
  ASSERT_EQ(status, kZelNOk);
  EXPECT_TRUE(lines.empty());
  // Eight floats are copied and the remaining 24 must keep -7, so a copy that follows the larger
  // output shape is caught.
  for (size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i], i < 8 ? f[i] : -7.0f) << i;
  // 8-bit (1,2,2,5) into (1,2,5,2): two rows of 5 bytes per channel, from pitch 8 to pitch 8, the
  // output's channels 5 rows (40 bytes) apart; row padding and the rest stay as they were.
  std::tie(status, lines) = permute({1, 2, 2, 5}, {1, 2, 5, 2}, DType::kUint8);
  ASSERT_EQ(status, kZelNOk);
  for (size_t i = 0; i < more.size(); ++i) {
    const size_t k = i / 40, r = i % 40 / 8, x = i % 8;
    // Two channels of two rows of five bytes. Output channel 1 starts at byte 40, while its input
    // starts at byte 16, so the two sides need their own plane spacing.
    const bool written = k < 2 && r < 2 && x < 5;
    EXPECT_EQ(more[i], written ? bytes[k * 16 + r * 8 + x] : 0xEE) << i;
  }
  // Channels that would run past the output image, and more output images than the input holds.
  std::fill(g.begin(), g.end(), -7.0f);
  // Both shapes hold 16 elements, but the second channel would begin one plane further, past the
  // only plane of the output; the equal total does not help.
  std::tie(status, lines) = permute({1, 2, 2, 4}, {1, 1, 4, 4}, DType::kFloat32);
  EXPECT_EQ(status, kZelNBadArgument);
  EXPECT_EQ(lines, (std::vector<std::string>{"Error: Permute of 2x2x4 into 1x4x4.",
                                             "Error: mf_ZelN_Permute_OpEnv_C_FL."}));
  // The output asks for two images and the input has one.
  std::tie(status, lines) = permute({1, 1, 2, 4}, {2, 1, 2, 4}, DType::kFloat32);
  EXPECT_EQ(status, kZelNBadArgument);
  EXPECT_EQ(g, std::vector<float>(32, -7.0f));
}

TEST(ShapeOperators, RefusedLayers) {
  // Outputs start at -7; the blocks below share both buffers, as most of them are refused for
  // their shape or order.
  std::vector<float> f(24, 1.0f), out(24, -7.0f);
  // Permute moving the batch axis; a Transpose order that repeats an axis or names one past the last;
  // a float block swap of another order; blocks past the tensors; an output of other extents.
  {
    // The order's first entry is 1, which would put channels where the items belong. The count 3
    // makes Permute look at the order at all.
    LayerBlock b;
    b.word<uint32_t>(32, 1);
    b.word<uint32_t>(84, 3);
    b.addInput(1, 2, 3, 4, f.data());
    b.addOutput(1, 2, 3, 4, out.data());
    EXPECT_EQ(b.run(cpu::kPermuteDef.forward), kZelNUnsupported);
  }
  // A five-axis float order that is no block swap is refused with 2, as every other one it cannot do.
  for (const auto& perm : {std::vector<uint32_t>{0, 1, 1, 3, 0}, std::vector<uint32_t>{0, 1, 2, 7, 0},
                           std::vector<uint32_t>{0, 1, 3, 2, 5}}) {
    LayerBlock b;
    // Twenty bytes are the five axis entries. A last entry of 0 marks a four-axis order; 5 takes
    // the five-axis path, which answers with the other status.
    std::memcpy(b.layerBytes() + 40, perm.data(), 20);
    b.addInput(1, 2, 3, 4, f.data());
    b.addOutput(1, 2, 3, 4, out.data());
    EXPECT_EQ(b.run(cpu::kTransposeDef.forward), perm[4] == 5 ? kZelNBadArgument : kZelNUnsupported)
        << perm[2] << perm[3];
  }
  {
    LayerBlock b;
    // A five-axis order, since its last entry is 4, but it exchanges the third and fourth axes
    // instead of the second and third, so it is no block swap.
    const uint32_t perm[5] = {0, 1, 3, 2, 4};
    std::memcpy(b.layerBytes() + 40, perm, sizeof perm);
    b.addInput(1, 2, 3, 4, f.data());
    b.addOutput(1, 2, 3, 4, out.data());
    EXPECT_EQ(b.run(cpu::kTransposeDef.forward), kZelNBadArgument);
  }
  {
    LayerBlock b;
    // Four times three blocks of four floats are 48, twice what the 24-float tensors hold.
    const uint32_t perm[5] = {0, 2, 1, 3, 4}, blocks[4] = {4, 3, 1, 4};
    std::memcpy(b.layerBytes() + 40, perm, sizeof perm);
    std::memcpy(b.layerBytes() + 64, blocks, sizeof blocks);
    b.addInput(1, 1, 1, 24, f.data());
    b.addOutput(1, 1, 1, 24, out.data());
    EXPECT_EQ(b.run(cpu::kTransposeDef.forward), kZelNBadArgument);
  }
  {
    LayerBlock b;
    // Order (0, 2, 3, 1) applied to (1, 2, 3, 4) calls for an output of (1, 3, 4, 2), while the
    // output keeps the input's extents.
    b.word<uint32_t>(84, 4);
    const uint32_t order[4] = {0, 2, 3, 1};
    std::memcpy(b.layerBytes() + 32, order, sizeof order);
    b.addInput(1, 2, 3, 4, f.data());
    b.addOutput(1, 2, 3, 4, out.data());
    EXPECT_EQ(b.run(cpu::kPermuteDef.forward), kZelNBadArgument);
  }
  // Slice pieces that end past the input; a StridedSlice start past it; a shuffle whose groups do not
  // divide the channels; a Space2Depth of another mode.
  {
    LayerBlock b;
    // Pieces of 2 and 1 channels need three channels and the input has two.
    b.word<uint32_t>(32, 1);
    b.addInput(1, 2, 3, 4, f.data());
    b.addOutput(1, 2, 3, 4, out.data());
    b.addOutput(1, 1, 3, 4, out.data());
    EXPECT_EQ(b.run(cpu::kSliceDef.forward), kZelNBadArgument);
    // The same pieces along axis 0: a cut of the batch is refused too.
    b.word<uint32_t>(32, 0);
    EXPECT_EQ(b.run(cpu::kSliceDef.forward), kZelNBadArgument);
  }
  {
    LayerBlock b;
    // Two channels from start 2 would be channels 2 and 3 of an input that ends at 2. Moving the
    // start to 1 takes channels 1 and 2, and the same block then succeeds.
    b.word<int32_t>(56, 2);  // start along c
    b.word<int32_t>(96, 1);  // step along c
    b.addInput(1, 3, 2, 4, f.data());
    b.addOutput(1, 2, 2, 4, out.data());
    EXPECT_EQ(b.run(cpu::kStridedSliceDef.forward), kZelNBadArgument);
    b.word<int32_t>(56, 1);
    EXPECT_EQ(b.run(cpu::kStridedSliceDef.forward), kZelNOk);
  }
  // StridedSlice's refusals close with the float routine's line, then the operator's.
  for (const bool fifth : {true, false}) {
    LayerBlock b;
    Tensor& x = b.addInput(1, 2, 2, 4, f.data());
    // A depth of 2 is a bad argument; a depth of 1 passes that check and fails later, as nothing
    // is to be cut.
    x.d = fifth ? 2 : 1;
    b.addOutput(1, 2, 2, 4, out.data());  // no cut
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(b.run(cpu::kStridedSliceDef.forward), fifth ? kZelNBadArgument : kZelNUnsupported);
    const std::string log = ::testing::internal::GetCapturedStdout();
    const size_t routine = log.find(": [ERROR]: mf_ZelN_StridedSlice_C_FL.\n");
    EXPECT_NE(routine, std::string::npos) << log;
    // The second search starts at the first hit, so it also proves the order of the two lines.
    EXPECT_NE(log.find(": [ERROR] mf_ZelN_StrideSlice_OpEnv_C_FL\n", routine), std::string::npos) << log;
  }
  {
    LayerBlock b;
    // Six channels do not divide into four groups.
    b.word<uint32_t>(32, 4);
    b.addInput(1, 6, 1, 4, f.data());
    b.addOutput(1, 6, 1, 4, out.data());
    EXPECT_EQ(b.run(cpu::kShuffleChannelDef.forward), kZelNBadArgument);
    // Two groups of three: output channel 2j + g is input channel 3g + j, whole planes.
    std::vector<float> planes(6 * 4), shuffled(6 * 4, NAN);
    for (uint32_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<float>(i);
    LayerBlock two;
    two.word<uint32_t>(32, 2);
    two.addInput(1, 6, 1, 4, planes.data());
    two.addOutput(1, 6, 1, 4, shuffled.data());
    ASSERT_EQ(two.run(cpu::kShuffleChannelDef.forward), kZelNOk);
    // The output takes input channels 0, 3, 1, 4, 2, 5: the first of both groups, then the second,
    // then the third.
    for (uint32_t j = 0; j < 3; ++j)
      for (uint32_t g = 0; g < 2; ++g)
        for (uint32_t x = 0; x < 4; ++x)
          EXPECT_EQ(shuffled[(2 * j + g) * 4 + x], planes[(3 * g + j) * 4 + x]);
  }
  {
    LayerBlock b;
    // The block size 2 fits the shapes, so the mode 2, which is neither 0 nor 1, decides the
    // answer.
    b.word<uint32_t>(36, 2), b.word<uint32_t>(44, 2);
    b.addInput(1, 1, 2, 2, f.data());
    b.addOutput(1, 4, 1, 1, out.data());
    EXPECT_EQ(b.run(cpu::kSpace2DepthDef.forward), kZelNUnsupported);
  }
}

// Slice's and StridedSlice's refusals as "tag: message": a path's axis and form checks under the
// path's name, the 8-bit Slice path closing under its own, the float one under the forward's fixed tag.
TEST(ShapeOperators, SliceLinesUnderTheirTags) {
  // The tag is derived from source file and function name; checking its form first gives a clear
  // failure before it is built into the wanted lines.
  const std::string forward = testing::fixedTag("slice_ops.cpp", "mf_ZelN_Slice_OpEnv_Forward");
  ASSERT_TRUE(testing::isFixedTag(forward)) << forward;
  const std::string floatClose = forward + ": Error: mf_ZelN_Slice_C_FL.",
                    strided = "mf_ZelN_StrideSlice_OpEnv_C_FL: [ERROR] mf_ZelN_StrideSlice_OpEnv_C_FL";
  std::vector<float> f(64, 1.0f), out(64, 0.0f);
  // The output gets the input's extents in each case, and d is the input's depth, set apart from
  // the four dims.
  struct Case {
    const char* what;
    const OpEnvDef* def;
    DType type;
    uint32_t dims[4], d, axis;
    uint32_t status;
    std::vector<std::string> lines;
  };
  // The printed axis is the stored one less 1, so 1 appears as 0 and 0 as -1. Dims is 2 for the
  // one-channel shape (1, 1, 4, 4) and 3 for (1, 2, 3, 4).
  const Case cases[] = {
      {"float row along h",
       &cpu::kSliceDef,
       DType::kFloat32,
       {1, 1, 1, 8},
       1,
       2,
       kZelNBadArgument,
       {"mf_ZelN_Slice_C_FL: slice not supported", floatClose}},
      {"8-bit row along h",
       &cpu::kSliceDef,
       DType::kUint8,
       {1, 1, 1, 8},
       1,
       2,
       kZelNBadArgument,
       {"mf_ZelN_Slice_C_Qua: slice not supported", "mf_ZelN_Slice_C_Qua: Error: mf_ZelN_Slice_C_Qua."}},
      {"float plane along c",
       &cpu::kSliceDef,
       DType::kFloat32,
       {1, 1, 4, 4},
       1,
       1,
       kZelNBadArgument,
       {"mf_ZelN_Slice_C_FL: Dims: 2,  Axis: 0", floatClose}},
      {"8-bit volume along n",
       &cpu::kSliceDef,
       DType::kUint8,
       {1, 2, 3, 4},
       1,
       0,
       kZelNBadArgument,
       {"mf_ZelN_Slice_C_Qua: Dims: 3,  Axis: -1", "mf_ZelN_Slice_C_Qua: Error: mf_ZelN_Slice_C_Qua."}},
      {"float fifth dimension",
       &cpu::kStridedSliceDef,
       DType::kFloat32,
       {1, 2, 2, 4},
       2,
       0,
       kZelNBadArgument,
       {"mf_ZelN_StridedSlice_C_FL: [ERROR]: Unsupported 5 dimension in StrideSlice Neon(C).",
        "mf_ZelN_StrideSlice_OpEnv_C_FL: [ERROR]: mf_ZelN_StridedSlice_C_FL.", strided}},
      {"8-bit, no cut",
       &cpu::kStridedSliceDef,
       DType::kUint8,
       {1, 2, 2, 4},
       1,
       0,
       kZelNUnsupported,
       {std::string("mf_ZelN_StridedSlice_C_U8: ") +
            "[ERROR]: Unsupported Axes or unnecessary op in StrideSlice Neon(C)" + std::string(25, ' ') +
            "Inp:1x2x2x4, Out:1x2x2x4, Step:0-0-0-0, Start:0-0-0-0.",
        strided}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LayerBlock b;
    // Slice reads its axis here; for StridedSlice the same word is the first entry of its axis
    // list, and the step and start words stay 0, as the printed line shows.
    b.word<uint32_t>(32, k.axis);
    Tensor& x = b.addInput(k.dims[0], k.dims[1], k.dims[2], k.dims[3], f.data(), k.type);
    x.d = k.d;
    b.addOutput(k.dims[0], k.dims[1], k.dims[2], k.dims[3], out.data(), k.type);
    const auto [status, lines] = testing::runReportingTagged([&] { return b.run(k.def->forward); });
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(lines, k.lines);
  }
}

// A channel cut with a step: planes start, start + step, ... of the input, whole.
TEST(ShapeOperators, StridedSliceChannelStep) {
  // Planes of 4 x 4 need no padding, so plane k starts at 16k on both sides.
  std::vector<float> in(8 * 16), out(4 * 16, -1.0f);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  LayerBlock b;
  b.word<int32_t>(56, 1);  // start along c
  b.word<int32_t>(96, 2);  // step along c
  b.addInput(1, 8, 4, 4, in.data());
  b.addOutput(1, 4, 4, 4, out.data());
  ASSERT_EQ(b.run(cpu::kStridedSliceDef.forward), kZelNOk);
  // Start 1 and step 2 give four planes, the last being 7, the final channel of eight.
  const uint32_t planes[] = {1, 3, 5, 7};
  for (uint32_t k = 0; k < 4; ++k)
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(out[k * 16 + i], in[planes[k] * 16 + i]) << k << " " << i;
}

// The shape operators' refusals, each with the lines it prints in order.
// Lines that belong to a named routine go out under its name, whichever C++ function prints them.
TEST(ShapeOperators, RoutinesReportUnderTheirNames) {
  std::vector<float> f(8, 1.0f), g(8, 2.0f);
  std::vector<uint8_t> bytes(32, 3), out(32, 0);
  // Both tensors keep the planar layout of the helper, in either type; the two types go through
  // routines with different names.
  const auto fiveD = [&](DType type) {
    LayerBlock b;
    void* in = type == DType::kUint8 ? static_cast<void*>(bytes.data()) : f.data();
    void* to = type == DType::kUint8 ? static_cast<void*>(out.data()) : g.data();
    b.addInput(1, 2, 1, 4, in, type);
    b.addOutput(1, 2, 1, 4, to, type);  // both channels first: neither direction
    return b.run(cpu::kReshape5DDef.forward);
  };
  // The input pointer is null and the count 3 leads past the plain copy, so the routine named in
  // the lines is the one that finds the missing data.
  const auto permute = [&](DType type) {
    LayerBlock b;
    b.word<uint32_t>(84, 3);
    b.addInput(1, 2, 1, 4, nullptr, type);
    b.addOutput(1, 2, 1, 4, type == DType::kUint8 ? static_cast<void*>(out.data()) : g.data(), type);
    return b.run(cpu::kPermuteDef.forward);
  };
  const std::string permuteTag = testing::hexTagOf("permute_ops.cpp", "permuteForward");
  const std::string gatherTag = testing::hexTagOf("rearrange_ops.cpp", "mf_ZelN_Gather_OpEnv_Neon_forward");
  std::vector<float> gathered(8, 0.0f);
  std::vector<int32_t> index = {0};
  // One index and a valid shape leave the axis as the only thing that can be wrong. The result has
  // a buffer of its own, apart from g.
  const auto gather = [&](uint32_t axis) {
    LayerBlock b;
    b.word<uint32_t>(32, axis), b.word<uint32_t>(40, 1);
    b.addInput(1, 2, 1, 1, f.data());
    b.addInput(1, 1, 1, 1, index.data(), DType::kInt32);
    b.addOutput(1, 2, 1, 1, gathered.data());
    return b.run(cpu::kGatherDef.forward);
  };
  // The message prints addresses that are known only at run time, so the wanted text is formatted
  // here with the same %p, the null pointer included.
  char floatPointers[96], bytePointers[96];
  std::snprintf(floatPointers, sizeof floatPointers, "mf_ZelN_Permute_C_FL: pfInData: %p, pfOutData: %p",
                static_cast<void*>(nullptr), static_cast<void*>(g.data()));
  std::snprintf(bytePointers, sizeof bytePointers, "mf_ZelN_Permute_C_Qua: pucInData: %p, pucOutData: %p",
                static_cast<void*>(nullptr), static_cast<void*>(out.data()));
  struct Case {
    const char* name;
    std::function<uint32_t()> run;
    uint32_t status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"de-pitch of a negative count",
       [&] { return cpu::mcDePitch(g.data(), f.data(), -1, 2, 4), 0u; },
       0,
       {"mcDePitch: mcDePitch() parameters error!"}},
      {"en-pitch of a negative count",
       [&] { return cpu::mcEnPitch(g.data(), f.data(), -1, 2, 4), 0u; },
       0,
       {"mcEnPitch: mcEnPitch() parameters error!"}},
      {"float 5-D reshape between planar layouts",
       [&] { return fiveD(DType::kFloat32); },
       kZelNUnsupported,
       {"mf_ZelN_3DCNN_Reshape_FL_Imp: Error: Unsupported Data layout."}},
      {"8-bit 5-D reshape between planar layouts",
       [&] { return fiveD(DType::kUint8); },
       kZelNUnsupported,
       {"mf_ZelN_3DCNN_Reshape_U8_Imp: Error: Unsupported Data layout."}},
      {"float Permute without input data",
       [&] { return permute(DType::kFloat32); },
       kZelNBadArgument,
       {floatPointers, "mf_ZelN_Permute_C_FL: Error: mf_ZelN_Permute_C_FL.",
        permuteTag + "Error: mf_ZelN_Permute_OpEnv_C_FL."}},
      {"8-bit Permute without input data",
       [&] { return permute(DType::kUint8); },
       kZelNBadArgument,
       {bytePointers, "mf_ZelN_Permute_C_Qua: Error: mf_ZelN_Permute_C_Qua.",
        permuteTag + "Error: mf_ZelN_Permute_OpEnv_C_Qua."}},
      // Gather's forward reports under its fixed tag, a stored axis of -1 as -1.
      {"Gather along axis -1",
       [&] { return gather(0xFFFFFFFFu); },
       kZelNUnsupported,
       {gatherTag + "gather axis [-1] error!"}},
      {"Gather along axis 4",
       [&] { return gather(4); },
       kZelNUnsupported,
       {gatherTag + "gather axis [4] error!"}},
      {"5-D reshape into another type",
       [&] {
         // The layouts fit a conversion from four to five dimensions, so the refusal comes from
         // the differing types, although the printed line lists sizes and pitches.
         LayerBlock b;
         b.addInput(1, 2, 1, 4, f.data());
         Tensor& y = b.addOutput(1, 2, 1, 4, out.data(), DType::kUint8);
         y.layout = static_cast<uint32_t>(Layout::kPlanar5D);
         return b.run(cpu::kReshape5DDef.forward);
       },
       kZelNBadArgument,
       {testing::hexTagOf("reshape_ops.cpp", "reshape5DForward") +
        "iInW: 4, iOutW: 4, iInH: 1, iOutH: 1, iInCh: 2, iOutCh: 2, iInPitch: 4, iOutPitch: 4"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto [status, lines] = testing::runReportingTagged(k.run);
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(lines, k.lines);
  }
  // Covers the float calls that name g as their target; the refused copies must not write either.
  EXPECT_EQ(g, std::vector<float>(8, 2.0f));
}

TEST(ShapeOperators, RefusalLines) {
  std::vector<uint8_t> bytes(256, 3), out(256, 0);
  std::vector<float> floats(64, 1.0f);
  // Formats an address as the library's %p does. The null input is written out as (nil) in the
  // wanted line, which is how glibc prints it.
  const auto pointer = [](const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return std::string(text);
  };
  struct Case {
    const char* name;
    std::function<uint32_t()> run;
    uint32_t status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"8-bit Reshape whose items differ in size (2,1,1,4) to (1,2,1,4)",
       [&] {
         // Both shapes hold 8 elements in total, but an item has 4 on one side and 8 on the other,
         // and the 8-bit path works item by item.
         LayerBlock b;
         b.addInput(2, 1, 1, 4, bytes.data(), DType::kUint8);
         b.addOutput(1, 2, 1, 4, out.data(), DType::kUint8);
         return b.run(cpu::kReshapeDef.forward);
       },
       kZelNBadArgument,
       {"Error: Reshape iInCh*iInH*iInW != iOutCh*iOutH*iOutW.", "Error: mf_ZelN_Reshape_C_FL."}},
      {"float Reshape (2,2,2,2) to (1,8,2,1), a changed batch count, without scratch",
       [&] {
         LayerBlock b;
         // Clearing this word takes the scratch away, without which a changed batch count with
         // eight output channels cannot be carried out; the 16 elements would otherwise match.
         b.env()[1] = 0;
         b.addInput(2, 2, 2, 2, floats.data());
         b.addOutput(1, 8, 2, 1, floats.data() + 32);
         return b.run(cpu::kReshapeDef.forward);
       },
       kZelNBadArgument,
       {"[ERROR] The pointer of buffer is null in mf_ZelN_Reshape_Common_C_FL.",
        "[ERROR] mf_ZelN_Reshape_Common_C_FL."}},
      {"ShuffleChannel of no channels in no groups",
       [&] {
         // The group word is left unset. With no channels there is nothing to shuffle, and the
         // layer succeeds silently; six channels in no groups, two cases on, are refused.
         LayerBlock b;
         b.addInput(1, 0, 1, 4, floats.data());
         b.addOutput(1, 0, 1, 4, floats.data() + 32);
         return b.run(cpu::kShuffleChannelDef.forward);
       },
       kZelNOk,
       {}},
      {"ShuffleChannel of no items in groups that do not divide the channels",
       [&] {
         LayerBlock b;
         // Four groups do not divide six channels, but with a batch of 0 no item reaches that
         // check.
         b.word<uint32_t>(32, 4);
         b.addInput(0, 6, 1, 4, floats.data());
         b.addOutput(0, 6, 1, 4, floats.data() + 32);
         return b.run(cpu::kShuffleChannelDef.forward);
       },
       kZelNOk,
       {}},
      {"ShuffleChannel of 6 channels in no groups",
       [&] {
         LayerBlock b;
         b.addInput(1, 6, 1, 4, floats.data());
         b.addOutput(1, 6, 1, 4, floats.data() + 32);
         return b.run(cpu::kShuffleChannelDef.forward);
       },
       kZelNBadArgument,
       {"Error: group number error in channelshuffle.", "Error: mf_ZelN_ChannelShuffle_C_FL."}},
      {"8-bit ShuffleChannel into a smaller plane",
       [&] {
         LayerBlock b;
         // One group divides anything, so the differing plane size is what gets reported, in a
         // single line.
         b.word<uint32_t>(32, 1);
         b.addInput(1, 2, 2, 2, bytes.data(), DType::kUint8);
         b.addOutput(1, 2, 1, 1, out.data(), DType::kUint8);
         return b.run(cpu::kShuffleChannelDef.forward);
       },
       kZelNBadArgument,
       {"[ERROR] The input's size (H:2 W:2) is not equal to output's (H:1 W:1)"}},
      {"8-bit Permute without input data",
       [&] {
         LayerBlock b;
         b.word<uint32_t>(84, 3);
         b.addInput(1, 2, 1, 4, nullptr, DType::kUint8);
         b.addOutput(1, 2, 1, 4, out.data(), DType::kUint8);
         return b.run(cpu::kPermuteDef.forward);
       },
       kZelNBadArgument,
       {"pucInData: (nil), pucOutData: " + pointer(out.data()), "Error: mf_ZelN_Permute_C_Qua.",
        "Error: mf_ZelN_Permute_OpEnv_C_Qua."}},
      {"Permute of no items with an order that moves the batch",
       [&] {
         LayerBlock b;
         // The same leading entry that RefusedLayers sees refused; with no items the layer answers
         // success without a line.
         b.word<uint32_t>(32, 1);
         b.word<uint32_t>(84, 3);
         b.addInput(0, 2, 1, 4, bytes.data(), DType::kUint8);
         b.addOutput(0, 2, 1, 4, out.data(), DType::kUint8);
         return b.run(cpu::kPermuteDef.forward);
       },
       kZelNOk,
       {}},
      {"Tile of an empty channel axis into two channels",
       [&] {
         LayerBlock b;
         // No number of repeats makes 2 out of 0, so the sizes are refused.
         b.addInput(1, 0, 1, 4, floats.data());
         b.addOutput(1, 2, 1, 4, floats.data() + 32);
         return b.run(cpu::kTileDef.forward);
       },
       kZelNBadArgument,
       {"[ERROR] Tile of 1x0x1x1x4 into 1x2x1x1x4."}},
      {"Tile into bytes",
       [&] {
         LayerBlock b;
         // One channel into two would be an ordinary repeat; the refusal comes from the differing
         // types, and the line still shows only the sizes.
         b.addInput(1, 1, 1, 4, floats.data());
         b.addOutput(1, 2, 1, 4, out.data(), DType::kUint8);
         return b.run(cpu::kTileDef.forward);
       },
       kZelNBadArgument,
       {"[ERROR] Tile of 1x1x1x1x4 into 1x2x1x1x4."}},
      {"float Transpose of five axes that is no block swap",
       [&] {
         LayerBlock b;
         // The non-zero last entry selects the five-axis path, where the only order done for
         // floats is the block swap.
         const uint32_t perm[5] = {0, 1, 3, 2, 5};
         std::memcpy(b.layerBytes() + 40, perm, sizeof perm);
         b.addInput(1, 2, 3, 4, floats.data());
         b.addOutput(1, 2, 3, 4, floats.data() + 32);
         return b.run(cpu::kTransposeDef.forward);
       },
       kZelNBadArgument,
       {"Unsupported perm in Transpose op."}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Status and lines are both compared, so the cases that succeed must also print nothing.
    const auto [status, lines] = testing::runReporting(k.run);
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(lines, k.lines);
  }
}

}  // namespace
}  // namespace vorta::ovra
