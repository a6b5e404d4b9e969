// The layers that change element types: fixPoint and unfixPoint against plain loops over the padded
// accelerator layouts, DataTypeConvert and Dequantize by worked values and inside a built net, and the
// layers they refuse.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/cpu/fix_point_ops.h"
#include "ovra/cpu/net_input.h"
#include "ovra/cpu/type_convert_ops.h"
#include "ovra/engine/zeln.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra {
namespace {

using testing::LayerBlock;

// Runs one type-changing layer at a time over vectors the test owns, and compares the stored
// results with values worked out by hand or by plain loops. A LayerBlock carries the layer's
// parameter words and tensors, and these are set before the forward runs. For fixPoint the output
// tensor's extents describe the accelerator's padded side, for unfixPoint the input's. Buffers are
// prefilled with a marker where padding or a tail has to stay untouched. Two tests send dense data
// through testing::runLayer instead, so there padding must not show in the result.
constexpr uint8_t kGuardByte = 0xA5;
// In the float-to-bytes test the output proper ends at 2 x 2 x 3 x 32 = 384, and bytes 384 to 399
// must still hold the marker.
constexpr uint32_t kGuard = 16;

// Word 36 of the block selects the kind of move; word 32 is the factor F that quantising
// multiplies by and dequantising divides by.
uint32_t fixPoint(LayerBlock& b) { return b.run(cpu::kFixPointDef.forward); }
uint32_t unfixPoint(LayerBlock& b) { return b.run(cpu::kUnfixPointDef.forward); }

// Overwrites the leading extents in order, so the list must be no longer than the array. Each
// extent is a rounding quantum: index 0 rounds the accelerator's row (20 with quantum 16 becomes
// 32), index 2 its channel count (3 with quantum 4 becomes 4).
void setExtents(Tensor& t, std::initializer_list<uint32_t> e) {
  uint32_t i = 0;
  for (const uint32_t v : e) t.extents[i++] = v;
}

// Floats in one CPU plane: the plane as a whole, not each row, is rounded up to a multiple of 4. A
// 2 x 3 plane takes 8, a 3 x 5 plane 16, a 3 x 20 plane exactly 60.
uint32_t plane4(uint32_t h, uint32_t w) { return (h * w + 3) / 4 * 4; }

TEST(FixPointOperator, FloatToBytesWithRowPadding) {
  // Rows of 20 go out as 20 values and 12 zeros; the saturating cases sit in the first sixteen and in
  // the last four of every row.
  constexpr uint32_t n = 2, c = 2, h = 3, w = 20, padded = 32;
  const uint32_t P = plane4(h, w);
  std::vector<float> in(n * c * P, NAN);
  const float cases[] = {300.0f, -2.5f, 7.9f, 254.99f, NAN, 0.5f};
  // The cycle shifts by one per plane, so a plane written in another's place gives wrong bytes:
  // element 0 is 300 in plane 0 and -2.5 in plane 1.
  for (uint32_t p = 0; p < n * c; ++p)
    for (uint32_t i = 0; i < h * w; ++i) in[p * P + i] = cases[(i + p) % 6];
  std::vector<uint8_t> out(n * c * h * padded + kGuard, kGuardByte);
  LayerBlock b;
  b.word<uint32_t>(36, 0);
  b.addInput(n, c, h, w, in.data());
  setExtents(b.addOutput(n, c, h, w, out.data(), DType::kUint8), {16, 1, 1, 1, 1});
  ASSERT_EQ(fixPoint(b), kZelNOk);
  // Truncated, then clamped at both ends: 254.99 gives 254 rather than 255, and NaN gives 0.
  const uint8_t expect[] = {255, 0, 7, 254, 0, 0};
  for (uint32_t p = 0; p < n * c; ++p)
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < padded; ++x) {
        // The input element is rebuilt from the unpadded width: plane 1, row 1, x 3 is element 23,
        // and (23 + 1) % 6 = 0 expects 255.
        const uint8_t want = x < w ? expect[(y * w + x + p) % 6] : 0;
        ASSERT_EQ(out[(p * h + y) * padded + x], want) << p << " " << y << " " << x;
      }
  for (uint32_t i = n * c * h * padded; i < out.size(); ++i) ASSERT_EQ(out[i], kGuardByte);
}

TEST(FixPointOperator, IntegersWithChannelPadding) {
  // Float times F truncated and saturated; three channels padded to four with one zero plane per image.
  constexpr uint32_t n = 2, c = 3, h = 2, w = 3;
  const uint32_t P = plane4(h, w);
  std::vector<float> in(n * c * P, 0.0f);
  for (uint32_t p = 0; p < n * c; ++p)
    for (uint32_t i = 0; i < h * w; ++i) in[p * P + i] = (static_cast<float>(p * 7 + i) - 10.3f) * 0.37f;
  // Times 256 these two leave the int32 range, one at each end.
  in[0] = 1.0e12f;
  in[1] = -1.0e12f;
  std::vector<int32_t> out(n * 4 * h * w + 4, INT_MIN);
  LayerBlock b;
  b.word<uint32_t>(32, 256);
  b.word<uint32_t>(36, 5);
  b.addInput(n, c, h, w, in.data());
  setExtents(b.addOutput(n, c, h, w, out.data(), DType::kInt32), {1, 1, 4, 1, 1});
  ASSERT_EQ(fixPoint(b), kZelNOk);
  for (uint32_t img = 0; img < n; ++img)
    for (uint32_t k = 0; k < 4; ++k)
      for (uint32_t i = 0; i < h * w; ++i) {
        const int32_t got = out[(img * 4 + k) * h * w + i];
        // No input stands behind the fourth plane, yet it must be written with zeros: the buffer
        // started at INT_MIN.
        if (k == 3) {
          ASSERT_EQ(got, 0);
          continue;
        }
        // Input planes count by 3 and output planes by 4, so image 1's first channel is read from
        // plane 3 and found in plane 4.
        const float v = in[(img * c + k) * P + i] * 256.0f;
        // Casting a float outside the int32 range is undefined in C++, so the two saturating
        // elements get their limits by hand.
        const int32_t want =
            img == 0 && k == 0 && i < 2 ? (i == 0 ? INT_MAX : INT_MIN) : static_cast<int32_t>(v);
        ASSERT_EQ(got, want) << img << " " << k << " " << i;
      }
  EXPECT_EQ(out[n * 4 * h * w], INT_MIN);

  // Bytes to integers through the input's scale and zero point, (q - z) x 128; an 8-bit tensor's zero
  // point is the low byte of its stored word (384 is 128, -1 is 255).
  const struct {
    // The 128 is scale 0.5 times F 256. (200 - 128) x 128 = 9216; with zero point 255, (200 - 255)
    // x 128 = -7040.
    int32_t zeroPoint;
    int32_t want[3];
  } zeros[] = {{128, {9216, -16384, 0}}, {384, {9216, -16384, 0}}, {-1, {-7040, -32640, -16256}}};
  for (const auto& z : zeros) {
    std::vector<uint8_t> q(8, 0);
    q[0] = 200, q[1] = 0, q[2] = 128;
    std::vector<int32_t> wide(8, 7);
    LayerBlock u;
    u.word<uint32_t>(32, 256);
    Tensor& x = u.addInput(1, 1, 1, 3, q.data(), DType::kUint8);
    x.scale = 0.5f, x.zeroPoint = z.zeroPoint;
    setExtents(u.addOutput(1, 1, 1, 3, wide.data(), DType::kInt32), {4, 1, 1, 1, 1});
    ASSERT_EQ(fixPoint(u), kZelNOk);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(wide[i], z.want[i]) << z.zeroPoint << " " << i;
    // The row of 3 is rounded to 4: index 3 is padding and is zeroed, index 4 lies past the row
    // and keeps its 7.
    EXPECT_EQ(wide[3], 0);
    EXPECT_EQ(wide[4], 7);
  }
}

TEST(FixPointOperator, UnpackDequantises) {
  constexpr uint32_t c = 2, h = 2, w = 3, padded = 4;
  std::vector<int32_t> in(c * h * padded);
  // Every fourth word is accelerator padding; if rows were read densely, 999999 would turn up as
  // about 3906 among the floats.
  for (uint32_t i = 0; i < in.size(); ++i)
    in[i] = i % padded == 3 ? 999999 : static_cast<int32_t>(i * 250) - 1500;
  in[0] = 1000;
  // To floats: x / F; the accelerator's padding is skipped and the CPU's left alone.
  std::vector<float> real(c * plane4(h, w), -1.0f);
  LayerBlock f;
  f.word<uint32_t>(32, 256);
  setExtents(f.addInput(1, c, h, w, in.data(), DType::kInt32), {4, 1, 1, 1, 1});
  f.addOutput(1, c, h, w, real.data());
  ASSERT_EQ(unfixPoint(f), kZelNOk);
  EXPECT_EQ(real[0], 3.90625f);
  // Element i is found again by row and column: channel 1, i = 4 is row 1, column 1, read from
  // word (2 + 1) x 4 + 1 = 13.
  for (uint32_t k = 0; k < c; ++k)
    for (uint32_t i = 0; i < h * w; ++i)
      ASSERT_EQ(real[k * plane4(h, w) + i],
                static_cast<float>(in[(k * h + i / w) * padded + i % w]) * (1.0f / 256));
  // Index 6 is the first of the two floats that pad plane 0 to 8.
  EXPECT_EQ(real[h * w], -1.0f);

  // To bytes: zOut + x / (sOut F) = zOut + x / 2, saturated, zOut the low byte of the stored zero point.
  const struct {
    // Halving 256, -300 and 64 gives 128, -150 and 32. Zero point 128 makes that 256, -22 and 160
    // before clamping; 255 makes it 383, 105 and 287.
    int32_t zeroPoint;
    uint8_t want[3];
  } zeros[] = {{128, {255, 0, 160}}, {384, {255, 0, 160}}, {-1, {255, 105, 255}}};
  for (const auto& z : zeros) {
    std::vector<int32_t> codes = {256, -300, 64, 0};
    std::vector<uint8_t> bytes(16, kGuardByte);
    LayerBlock u;
    u.word<uint32_t>(32, 256);
    setExtents(u.addInput(1, 1, 1, 3, codes.data(), DType::kInt32), {4, 1, 1, 1, 1});
    Tensor& y = u.addOutput(1, 1, 1, 3, bytes.data(), DType::kUint8);
    y.scale = 0.0078125f, y.zeroPoint = z.zeroPoint;
    ASSERT_EQ(unfixPoint(u), kZelNOk);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bytes[i], z.want[i]) << z.zeroPoint << " " << i;
    EXPECT_EQ(bytes[3], kGuardByte);
  }
}

TEST(FixPointOperator, DenseMovesTheFirstImage) {
  // Kind 3 packs the first image's padded planes and rows densely, and unpacks it again in one buffer;
  // the second image is left where it is.
  constexpr uint32_t n = 2, c = 3, h = 3, w = 5;
  const uint32_t P = plane4(h, w);
  std::vector<float> planes(n * c * P);
  // Each float holds its own index, so a misplaced one tells where it came from.
  for (uint32_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<float>(i);
  std::vector<float> dense(n * c * h * w + 4, -1.0f);
  LayerBlock pack;
  pack.word<uint32_t>(36, 3);
  pack.addInput(n, c, h, w, planes.data());
  pack.addOutput(n, c, h, w, dense.data());
  ASSERT_EQ(fixPoint(pack), kZelNOk);
  // Padded planes start every 16 floats and dense ones every 15, so dense[15] must hold 16.
  for (uint32_t p = 0; p < c; ++p)
    for (uint32_t i = 0; i < h * w; ++i) ASSERT_EQ(dense[p * h * w + i], planes[p * P + i]);
  // One image is 3 x 15 = 45 floats; the rest of the buffer must keep its marker.
  for (uint32_t i = c * h * w; i < dense.size(); ++i) ASSERT_EQ(dense[i], -1.0f) << i;

  std::vector<float> shared(n * c * P, -1.0f);
  std::memcpy(shared.data(), dense.data(), c * h * w * sizeof(float));
  LayerBlock unpack;
  unpack.word<uint32_t>(36, 3);
  // Both tensors lie on one buffer, so the order of the moves matters. Plane 1 goes from 15 to 16
  // and its last float lands on 30, where the dense plane 2 starts; plane 2 has to be moved or
  // saved before that.
  unpack.addInput(n, c, h, w, shared.data());
  unpack.addOutput(n, c, h, w, shared.data());
  ASSERT_EQ(unfixPoint(unpack), kZelNOk);
  for (uint32_t p = 0; p < c; ++p)
    for (uint32_t i = 0; i < h * w; ++i) ASSERT_EQ(shared[p * P + i], planes[p * P + i]);
  for (uint32_t i = c * P; i < shared.size(); ++i) ASSERT_EQ(shared[i], -1.0f) << i;

  // Byte rows of 8 to rows of 5 and back.
  std::vector<uint8_t> rows(n * c * h * 8), packed(n * c * h * w + kGuard, kGuardByte);
  // The padding bytes are nonzero too (rows[5] is 35), so a copy that took them along would show
  // in `back`.
  for (uint32_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 7);
  LayerBlock bytePack;
  bytePack.word<uint32_t>(36, 3);
  bytePack.addInput(n, c, h, w, rows.data(), DType::kUint8);
  bytePack.addOutput(n, c, h, w, packed.data(), DType::kUint8);
  ASSERT_EQ(fixPoint(bytePack), kZelNOk);
  for (uint32_t i = c * h * w; i < packed.size(); ++i) ASSERT_EQ(packed[i], kGuardByte) << i;
  std::vector<uint8_t> back(rows.size(), 0);
  LayerBlock byteUnpack;
  byteUnpack.word<uint32_t>(36, 3);
  byteUnpack.addInput(n, c, h, w, packed.data(), DType::kUint8);
  byteUnpack.addOutput(n, c, h, w, back.data(), DType::kUint8);
  ASSERT_EQ(unfixPoint(byteUnpack), kZelNOk);
  // The three padding bytes of each row and the whole second image must still be the zeros `back`
  // started with.
  for (uint32_t r = 0; r < n * c * h; ++r)
    for (uint32_t x = 0; x < 8; ++x)
      ASSERT_EQ(back[r * 8 + x], r < c * h && x < w ? rows[r * 8 + x] : 0) << r;
}

// In with two images, Out with one, each in a buffer of one image: the dense move takes the first
// image and answers 0; the routes that run over In's images refuse with 2 and write nothing.
TEST(FixPointOperator, OutputWithFewerImages) {
  constexpr uint32_t c = 2, h = 2, w = 3;
  struct Case {
    const char* what;
    bool unfix;
    uint32_t kind;
    DType inType, outType;
    Layout inLayout, outLayout;
    uint32_t status;
  };
  const Case cases[] = {
      {"dense pack", false, 3, DType::kFloat32, DType::kFloat32, Layout::kPlanar, Layout::kPlanar, kZelNOk},
      {"dense unpack", true, 3, DType::kFloat32, DType::kFloat32, Layout::kPlanar, Layout::kPlanar, kZelNOk},
      {"quantising pack", false, 0, DType::kFloat32, DType::kUint8, Layout::kPlanar, Layout::kPlanar,
       kZelNBadArgument},
      {"dequantising unpack", true, 0, DType::kInt32, DType::kFloat32, Layout::kPlanar, Layout::kPlanar,
       kZelNBadArgument},
      {"to NHWC", false, 2, DType::kFloat32, DType::kFloat32, Layout::kPlanar, Layout::kNhwc,
       kZelNBadArgument},
      {"from NHWC", true, 2, DType::kFloat32, DType::kFloat32, Layout::kNhwc, Layout::kPlanar,
       kZelNBadArgument},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<float> in(2 * c * plane4(h, w), 1.0f);
    // The output buffer holds exactly one image of the widest of its layouts, so AddressSanitizer
    // sees any write past it.
    std::vector<float> out(c * plane4(h, w), -1.0f);
    LayerBlock b;
    b.word<uint32_t>(36, k.kind);
    b.word<uint32_t>(32, 1);
    Tensor& x = b.addInput(2, c, h, w, in.data(), k.inType);
    x.layout = static_cast<uint32_t>(k.inLayout);
    Tensor& y = b.addOutput(1, c, h, w, out.data(), k.outType);
    y.layout = static_cast<uint32_t>(k.outLayout);
    // Kind 0 needs a padded side, since all extents of 1 are refused. Setting rows of 4 leaves the
    // image count as the reason for the refusal.
    if (k.kind == 0) setExtents(k.unfix ? x : y, {4, 1, 1, 1, 1});
    EXPECT_EQ(k.unfix ? unfixPoint(b) : fixPoint(b), k.status);
    if (k.status != kZelNOk) {
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -1.0f; }));
    }
  }
}

TEST(FixPointOperator, NhwcAndSharedBuffers) {
  constexpr uint32_t n = 2, c = 3, h = 2, w = 5;
  std::vector<uint8_t> planar(n * c * h * 8);
  for (uint32_t i = 0; i < planar.size(); ++i) planar[i] = static_cast<uint8_t>(i * 13 + 1);
  std::vector<uint8_t> nhwc(n * h * w * c + kGuard, kGuardByte);
  for (const uint32_t kind : {2u, 9u}) {
    LayerBlock b;
    b.word<uint32_t>(36, kind);
    b.addInput(n, c, h, w, planar.data(), DType::kUint8);
    // The output goes in typed float32 and must come out typed uint8 like the input: these kinds
    // reorder elements without converting them.
    Tensor& y = b.addOutput(n, c, h, w, nhwc.data(), DType::kFloat32);
    y.layout = static_cast<uint32_t>(Layout::kNhwc);
    ASSERT_EQ(fixPoint(b), kZelNOk);
    EXPECT_EQ(y.dataType, static_cast<uint32_t>(DType::kUint8));
    // Image 1, channel 1, row 0, x 2 goes from planar[(4 x 2) x 8 + 2] = planar[66] to nhwc[(2 x 5
    // + 2) x 3 + 1] = nhwc[37].
    for (uint32_t img = 0; img < n; ++img)
      for (uint32_t k = 0; k < c; ++k)
        for (uint32_t r = 0; r < h; ++r)
          for (uint32_t x = 0; x < w; ++x)
            ASSERT_EQ(nhwc[((img * h + r) * w + x) * c + k], planar[((img * c + k) * h + r) * 8 + x]);
    EXPECT_EQ(nhwc[n * h * w * c], kGuardByte);
  }
  // And back to planar floats.
  std::vector<float> dense(n * h * w * c), planes(n * c * plane4(h, w), -1.0f);
  for (uint32_t i = 0; i < dense.size(); ++i) dense[i] = static_cast<float>(i) * 0.5f;
  for (const uint32_t kind : {2u, 10u}) {
    LayerBlock b;
    b.word<uint32_t>(36, kind);
    b.addInput(n, c, h, w, dense.data()).layout = static_cast<uint32_t>(Layout::kNhwc);
    b.addOutput(n, c, h, w, planes.data());
    ASSERT_EQ(unfixPoint(b), kZelNOk);
    // Image 1, channel 2, element 3: planes[5 x 12 + 3] = planes[63] must equal dense[(10 + 3) x 3
    // + 2] = dense[41], which is 20.5.
    for (uint32_t img = 0; img < n; ++img)
      for (uint32_t k = 0; k < c; ++k)
        for (uint32_t i = 0; i < h * w; ++i)
          ASSERT_EQ(planes[(img * c + k) * plane4(h, w) + i], dense[((img * h) * w + i) * c + k]);
  }
  // Kinds 8-10 with one form on both sides share the address and touch nothing.
  LayerBlock s;
  s.word<uint32_t>(36, 8);
  std::vector<float> a(4, 1.0f), z(4, 2.0f);
  s.addInput(1, 1, 1, 3, a.data());
  Tensor& shared = s.addOutput(1, 1, 1, 3, z.data());
  ASSERT_EQ(fixPoint(s), kZelNOk);
  // The output tensor is pointed at the input's buffer, so its own buffer z keeps its 2 and
  // whoever reads the output tensor next sees a.
  EXPECT_EQ(dataOf<float>(shared), a.data());
  EXPECT_EQ(z[0], 2.0f);
}

// The first line of a refusal follows the checks' order: the padding form, the types, then the image
// count and the data; a missing address is reported.
TEST(FixPointOperator, FirstLineOfEachRefusal) {
  std::vector<float> in(64, 1.0f), out(64, 0.0f);
  struct Case {
    const char* what;
    bool unfix;
    // The arrays behind these lists live as long as `cases`, because Case is an aggregate
    // initialised in place. With a constructor taking the list, they would be gone before the loop
    // runs.
    std::initializer_list<uint32_t> extents;
    uint32_t inN, outN;
    DType inType, outType;
    bool data;
    const char* first;  // the start of the first line
  };
  // The first two rows break two rules at once, which is what pins the order: padding is reported
  // before the image count, and so are the types.
  const Case cases[] = {
      {"all extents 1, fewer output images",
       false,
       {1, 1, 1, 1, 1},
       2,
       1,
       DType::kFloat32,
       DType::kUint8,
       true,
       "Error Alignment in fixPoint [4]."},
      {"float to float, fewer output images",
       false,
       {4, 1, 1, 1, 1},
       2,
       1,
       DType::kFloat32,
       DType::kFloat32,
       true,
       "Error data type. 20 20 "},
      {"fewer output images",
       false,
       {4, 1, 1, 1, 1},
       2,
       1,
       DType::kFloat32,
       DType::kUint8,
       true,
       "Error: fixPoint output of 1 images for 2 input images."},
      {"no data",
       false,
       {4, 1, 1, 1, 1},
       1,
       1,
       DType::kFloat32,
       DType::kUint8,
       false,
       "Error: fixPoint input data "},
      {"unfix, no data",
       true,
       {4, 1, 1, 1, 1},
       1,
       1,
       DType::kInt32,
       DType::kFloat32,
       false,
       "Error: unfixPoint input data "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LayerBlock b;
    b.word<uint32_t>(32, 1);
    Tensor& x = b.addInput(k.inN, 2, 2, 3, k.data ? in.data() : nullptr, k.inType);
    Tensor& y = b.addOutput(k.outN, 2, 2, 3, out.data(), k.outType);
    setExtents(k.unfix ? x : y, k.extents);
    const auto [status, lines] = testing::runReporting([&] { return k.unfix ? unfixPoint(b) : fixPoint(b); });
    EXPECT_EQ(status, kZelNBadArgument);
    // Stops the test here when nothing was printed, so lines[0] is not read from an empty vector.
    ASSERT_FALSE(lines.empty());
    // Searching back from position 0 can match only at the start, so this is a prefix test and the
    // rest of the line is left open.
    EXPECT_EQ(lines[0].rfind(k.first, 0), 0u) << lines[0];
    EXPECT_EQ(out[0], 0.0f);
  }
}

TEST(FixPointOperator, Refusals) {
  std::vector<float> in(64, 1.0f), out(64, 0.0f);
  struct Case {
    const char* what;
    bool unfix;
    uint32_t kind;
    std::initializer_list<uint32_t> extents;
    DType inType, outType;
    uint32_t outC, factor;
  };
  // The last two numbers are the output's channels and the factor. The input has 2 channels, so
  // only "sizes differ" departs in the first and only "factor 0" in the second. Rounding up to a
  // quantum divides by it, which is why a zero quantum has to be turned away.
  const Case cases[] = {
      {"all extents 1", false, 0, {1, 1, 1, 1, 1}, DType::kFloat32, DType::kUint8, 2, 1},
      {"extents[1] padding", false, 1, {1, 4, 1, 1, 1}, DType::kFloat32, DType::kUint8, 2, 1},
      {"zero row quantum", false, 0, {0, 1, 1, 1, 1}, DType::kFloat32, DType::kUint8, 2, 1},
      {"zero channel quantum", true, 0, {1, 1, 0, 1, 1}, DType::kInt32, DType::kFloat32, 2, 1},
      {"float to float", false, 0, {4, 1, 1, 1, 1}, DType::kFloat32, DType::kFloat32, 2, 1},
      {"int32 out of unfix", true, 0, {4, 1, 1, 1, 1}, DType::kInt32, DType::kInt32, 2, 1},
      {"float into unfix", true, 5, {4, 1, 1, 1, 1}, DType::kFloat32, DType::kFloat32, 2, 1},
      {"factor 0", true, 0, {4, 1, 1, 1, 1}, DType::kInt32, DType::kFloat32, 2, 0},
      {"kind 4", false, 4, {4, 1, 1, 1, 1}, DType::kFloat32, DType::kUint8, 2, 1},
      {"kind 11", true, 11, {4, 1, 1, 1, 1}, DType::kInt32, DType::kFloat32, 2, 1},
      {"sizes differ", false, 0, {4, 1, 1, 1, 1}, DType::kFloat32, DType::kUint8, 3, 1},
      {"sharing, other forms", false, 8, {4, 1, 1, 1, 1}, DType::kFloat32, DType::kFloat32, 2, 1},
      {"dense int32", false, 3, {1, 4, 1, 1, 1}, DType::kInt32, DType::kInt32, 2, 1},
  };
  for (const Case& k : cases) {
    LayerBlock b;
    b.word<uint32_t>(32, k.factor);
    b.word<uint32_t>(36, k.kind);
    Tensor& x = b.addInput(1, 2, 2, 3, in.data(), k.inType);
    Tensor& y = b.addOutput(1, k.outC, 2, 3, out.data(), k.outType);
    setExtents(k.unfix ? x : y, k.extents);
    EXPECT_EQ(k.unfix ? unfixPoint(b) : fixPoint(b), kZelNBadArgument) << k.what;
    EXPECT_EQ(out[0], 0.0f) << k.what;
  }
}

TEST(TypeConvertOperators, WorkedValuesAndRefusals) {
  // Truncation toward zero, saturation, and the plane's padding converted as well.
  std::vector<float> in = {2.9f, -2.9f, 3.0e9f, -3.0e9f, NAN, 0.5f, 7.0f, -1.5f};
  // Two planes of 3 padded to 4 make 8 converted values; the four after them must stay 77.
  std::vector<int32_t> out(8 + 4, 77);
  LayerBlock b;
  // Word 32 is the conversion code here, not a factor: 4 takes float32 to int32, and 0 is refused
  // below with the same tensors.
  b.word<uint32_t>(32, 4);
  b.addInput(1, 2, 1, 3, in.data());
  b.addOutput(1, 2, 1, 3, out.data(), DType::kInt32);
  ASSERT_EQ(b.run(cpu::kDataTypeConvertDef.forward), kZelNOk);
  // Indices 3 and 7 are the padding of the two planes: -3.0e9 saturates and -1.5 truncates there
  // just as in the values proper.
  const int32_t want[] = {2, -2, INT_MAX, INT_MIN, 0, 0, 7, -1};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], want[i]) << i;
  EXPECT_EQ(out[8], 77);
  b.word<uint32_t>(32, 0);
  const auto [status, lines] =
      testing::runReportingTagged([&] { return b.run(cpu::kDataTypeConvertDef.forward); });
  EXPECT_EQ(status, kZelNBadArgument);
  EXPECT_EQ(lines,
            (std::vector<std::string>{testing::hexTagOf("type_convert_ops.cpp", "dataTypeConvertForward") +
                                      "[Error]: do not support DataTypeConvert input : 20  output: 68  "}));

  // q s - z s with a row pitch of 8 into rows of 5.
  std::vector<uint8_t> q(2 * 8, 9);
  // With scale 0.5 and zero point 128, 0 gives -64, 255 gives 63.5 and the filler 9 gives -59.5.
  // q[8] opens the second row and must land at real[5], since float rows follow each other without
  // a gap.
  q[0] = 0, q[1] = 255, q[8] = 128;
  std::vector<float> real(12 + 4, -7.0f);
  LayerBlock d;
  Tensor& x = d.addInput(1, 1, 2, 5, q.data(), DType::kUint8);
  x.scale = 0.5f, x.zeroPoint = 128;
  d.addOutput(1, 1, 2, 5, real.data());
  ASSERT_EQ(d.run(cpu::kDequantizeDef.forward), kZelNOk);
  EXPECT_EQ(real[0], -64.0f);
  EXPECT_EQ(real[1], 63.5f);
  EXPECT_EQ(real[2], -59.5f);
  EXPECT_EQ(real[5], 0.0f);
  // The plane of 10 floats is padded to 12, and unlike DataTypeConvert this layer leaves the
  // padding unwritten.
  EXPECT_EQ(real[10], -7.0f);
  // An empty batch counts as success and writes nothing, which the renewed marker shows.
  x.n = 0;
  real[0] = -7.0f;
  EXPECT_EQ(d.run(cpu::kDequantizeDef.forward), kZelNOk);
  EXPECT_EQ(real[0], -7.0f);
  // Back to one image, so that the element type alone is left to cause the refusal.
  x.n = 1;
  x.dataType = static_cast<uint32_t>(DType::kUint16);
  EXPECT_EQ(d.run(cpu::kDequantizeDef.forward), kZelNBadArgument);
}

// An int32 tensor is laid out like a float32 one, so a built net converts planes of any h x w.
TEST(TypeConvertOperators, DataTypeConvertInsideANet) {
  constexpr uint32_t kDataTypeConvertOp = 70, batch = 2, c = 3, h = 2;
  // h x w is 6, 8 and 10, padded to 8, 8 and 12, so both padded and exactly filled planes occur.
  for (const uint32_t w : {3u, 4u, 5u}) {
    const uint32_t count = batch * c * h * w;
    std::vector<float> in(count);
    // The values cross zero, where truncating and rounding down differ: i = 1 is -19.3 and must
    // give -19, not -20.
    for (uint32_t i = 0; i < count; ++i) in[i] = static_cast<float>(i) * 0.7f - 20.0f;
    const builder::LayerSpec spec{
        .opType = kDataTypeConvertOp, .outputType = DType::kInt32, .params = [](uint8_t* r) {
          const uint32_t code = 4;
          std::memcpy(r + 32, &code, sizeof code);
        }};
    const auto values =
        testing::runLayer<int32_t>(spec, {{batch, c, h, w, DType::kFloat32, 0, in.data()}}, count);
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(values[i], static_cast<int32_t>(in[i])) << w << " " << i;
  }
}

// The Input layer's direct path: a uint16 caller buffer laid out as the tensor's padded rows is bound,
// not copied; one of other rows is copied into the tensor's own memory.
TEST(InputOperator, Uint16CallerBindsOnTheDirectPath) {
  // Tensor rows of 3 with quantum 2 take 4 elements. A caller quantum of 4 also gives 4, so the
  // buffer is bound; a quantum of 1 gives rows of 3, so it is copied.
  for (const uint32_t callerRow : {1u, 4u}) {
    LayerBlock b;
    for (uint32_t w = 1; w < 4; ++w) b.env()[w] = 0;
    std::vector<uint16_t> caller = {1, 2, 3, 4, 5, 6, 7, 8}, own(8, 0);
    auto& l = *reinterpret_cast<LayerIo*>(b.layerBytes());
    l.data = reinterpret_cast<uintptr_t>(caller.data());
    l.dataType = static_cast<uint32_t>(DType::kUint16);
    l.layout = 0;
    // Both sides' quanta, equal word for word: caller rows of w rounded to `callerRow`, tensor rows
    // of w rounded to 2.
    const uint32_t quanta[5] = {callerRow, 1, 1, 2, 1};
    std::memcpy(l.extents, quanta, sizeof quanta);
    const uint32_t dims[5] = {1, 1, 2, 3, 1};
    std::memcpy(l.dims, dims, sizeof dims);
    Tensor& t = b.addOutput(1, 1, 2, 3, own.data(), DType::kUint16);
    // The five words agree on both sides in both rounds, so comparing them alone would bind the
    // unpadded buffer too; the row lengths they lead to must decide.
    std::memcpy(t.extents, quanta, sizeof quanta);
    ASSERT_EQ(b.run(cpu::inputForward), kZelNOk) << callerRow;
    if (callerRow == 4) {
      // Once bound, the tensor reads the caller's memory directly, so that buffer has to outlive
      // its use.
      EXPECT_EQ(t.data, reinterpret_cast<uintptr_t>(caller.data()));
    } else {
      EXPECT_EQ(t.data, reinterpret_cast<uintptr_t>(own.data()));
      EXPECT_EQ(own, (std::vector<uint16_t>{1, 2, 3, 0, 4, 5, 6, 0}));
    }
  }
}

TEST(TypeConvertOperators, DequantizeInsideANet) {
  constexpr uint32_t kDequantizeOp = 13, batch = 2, c = 3, h = 2;
  constexpr int32_t zeroPoint = 100;
  for (const uint32_t w : {5u, 8u, 13u}) {
    const uint32_t count = batch * c * h * w;
    std::vector<uint8_t> in(count);
    // 37 is odd, so its multiples repeat modulo 256 only after 256 steps; the 156 bytes at most
    // are all different and a swapped pair shows.
    for (uint32_t i = 0; i < count; ++i) in[i] = static_cast<uint8_t>(i * 37 + w);
    const auto values =
        testing::runLayer<float>(builder::LayerSpec{.opType = kDequantizeOp},
                                 {{batch, c, h, w, DType::kUint8, zeroPoint, in.data()}}, count);
    // The expected value is plain q - 100, a scale of 1; the subtraction is done in int, so bytes
    // below 100 come out negative.
    for (uint32_t i = 0; i < count; ++i)
      ASSERT_EQ(values[i], static_cast<float>(in[i] - zeroPoint)) << w << " " << i;
  }
}

}  // namespace
}  // namespace vorta::ovra
