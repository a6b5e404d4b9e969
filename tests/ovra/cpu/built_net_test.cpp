// A small network built by the net builder and run through the C interface: padded convolution with
// its fused activation, pooling, transposed convolution and concatenation, against the double loop.
// The builder sizes every operator's scratch, so the padded layers run from the workspace.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/engine/zeln.h"
#include "ovra/format/layer_records.h"
#include "ovra/layers/layer_catalogue.h"
#include "support/ovra/live_net.h"
#include "support/ovra/naive_conv.h"

namespace vorta::ovra {
namespace {

using builder::Blobs;
using builder::NetBuilder;
using layers::OpType;
using testing::Lcg;
using testing::LiveNet;

// Runs x (3 x 8 x 10) through Conv to c (4 x 8 x 10), Pooling to p (4 x 4 x 5) and DeConv to u (4
// x 8 x 10), then joins c and u into 8 channels. Having c in the output lets one forward check the
// convolution by itself before the upsampled half, which depends on it.
TEST(BuiltNet, ConvolutionPoolingDeconvolutionConcat) {
  constexpr uint32_t kC = 3, kH = 8, kW = 10, kOut = 4;
  Lcg lcg(21);
  // The seed and the order of the draws fix the data: filters, biases, upsampling filters,
  // upsampling biases, then the picture. Moving one fill changes the values drawn after it.
  const std::vector<float> weights = lcg.fill(kOut * kC * 9), bias = lcg.fill(kOut);
  const std::vector<float> upWeights = lcg.fill(kOut * kOut * 4), upBias = lcg.fill(kOut);
  NetBuilder b;
  const auto x = b.input(1, kC, kH, kW);
  builder::LayerSpec conv{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {x}};
  conv.constants = {builder::floats(weights, kOut, kC, 3, 3), builder::floats(bias, kOut)};
  conv.params = [](uint8_t* r) {
    auto& L = *reinterpret_cast<ConvLayer*>(r);
    // The activation sits in the convolution's own record, so c is already rectified when Pooling
    // and Concat read it; the reference has to apply the ReLU by hand.
    L.group = 1, L.numOutput = kOut, L.kernelH = L.kernelW = 3, L.strideH = L.strideW = 1;
    L.dilationH = L.dilationW = 1, L.padTop = L.padLeft = L.padBottom = L.padRight = 1;
    L.hasBias = 1, L.activation = static_cast<uint32_t>(FusedActivation::kRelu);
  };
  const auto c = b.layer(conv)[0];
  builder::LayerSpec pool{.opType = static_cast<uint32_t>(OpType::kPooling), .inputs = {c}};
  pool.params = [](uint8_t* r) {
    auto& L = *reinterpret_cast<PoolingLayer*>(r);
    // Windows of 2 at stride 2 divide 8 x 10 evenly into 4 x 5, so no window crosses an edge and
    // the reference needs no border case.
    L.sizeRule = 2, L.kernelH = L.kernelW = 2, L.strideH = L.strideW = 2, L.method = 0;
  };
  const auto p = b.layer(pool)[0];
  builder::LayerSpec up{.opType = static_cast<uint32_t>(OpType::kDeConv), .inputs = {p}};
  up.constants = {builder::floats(upWeights, kOut, kOut, 2, 2), builder::floats(upBias, kOut)};
  up.params = [](uint8_t* r) {
    auto& L = *reinterpret_cast<DeConvLayer*>(r);
    // The size is (4 - 1) * 2 + 2 = 8 by (5 - 1) * 2 + 2 = 10; u must match c in height and width
    // to be joined along the channels.
    L.group = 1, L.numOutput = kOut, L.kernelH = L.kernelW = 2, L.strideH = L.strideW = 2;
    L.dilationH = L.dilationW = 1, L.hasBias = 1;
  };
  const auto u = b.layer(up)[0];
  builder::LayerSpec cat{.opType = static_cast<uint32_t>(OpType::kConcat), .inputs = {c, u}};
  cat.params = [](uint8_t* r) { reinterpret_cast<ConcatLayer*>(r)->axis = 1; };
  b.output(b.layer(cat)[0]);
  Blobs blobs;
  // An assertion, since the blobs of a failed build must not reach LiveNet; the builder's text
  // goes into the failure message.
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);

  const std::vector<float> in = lcg.fill(kC * kH * kW);
  // NaN marks a sample the net has not written: a comparison with it fails at any tolerance.
  std::vector<float> out(2 * kOut * kH * kW, NAN);
  ASSERT_EQ(ZelN_SetInputData(live.net, 0, const_cast<float*>(in.data())), 0u);
  ASSERT_EQ(ZelN_SetOutputData(live.net, 0, out.data()), 0u);
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);

  // The reference: convolution on a zero-bordered copy, ReLU, 2x2 maxima, 2x2 stride-2 upsampling.
  std::vector<float> padded(kC * (kH + 2) * (kW + 2), 0.0f);
  // Shifts each plane by one row and one column inside the zero border. Channel 1 at (0, 0) moves
  // from in[80] to padded[(10 + 1) * 12 + 1] = padded[133].
  for (uint32_t ch = 0; ch < kC; ++ch)
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x0 = 0; x0 < kW; ++x0)
        padded[(ch * (kH + 2) + y + 1) * (kW + 2) + x0 + 1] = in[(ch * kH + y) * kW + x0];
  // The list gives input channels, height, width and plane size, the same four for the output,
  // then kernel, stride and dilation. It has no padding entry, hence the bordered copy: 10 - 3 + 1
  // = 8 rows and 12 - 3 + 1 = 10 columns come out.
  const auto ref =
      testing::naiveConv({kC, kH + 2, kW + 2, (kH + 2) * (kW + 2), kOut, kH, kW, kH * kW, 3, 3, 1, 1, 1, 1},
                         padded.data(), weights.data(), bias.data());
  std::vector<double> relu(ref.value.size());
  for (size_t i = 0; i < relu.size(); ++i) relu[i] = std::max(ref.value[i], 0.0);
  // c is the first input of the concatenation, so out[0] to out[319] are its 4 x 80 samples.
  for (size_t i = 0; i < relu.size(); ++i) ASSERT_NEAR(out[i], relu[i], 1e-5) << "conv " << i;
  for (uint32_t o = 0; o < kOut; ++o)
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x0 = 0; x0 < kW; ++x0) {
        // Pooling and upsampling are folded into one sum. As the kernel equals the stride,
        // upsampled windows do not overlap, and a sample is the bias plus one product for each
        // input channel.
        double v = upBias[o];
        for (uint32_t i = 0; i < kOut; ++i) {
          double m = -1e30;
          // Finds the pooled value behind row y: y = 5 belongs to pooled row 2, the maximum over
          // rows 4 and 5, and y % 2 = 1 then picks the kernel's second row.
          for (uint32_t dy = 0; dy < 2; ++dy)
            for (uint32_t dx = 0; dx < 2; ++dx)
              m = std::max(m, relu[(i * kH + (y / 2) * 2 + dy) * kW + (x0 / 2) * 2 + dx]);
          // The filters are indexed output channel first, then input channel, row and column: o =
          // 1, i = 2, y = 5, x0 = 4 reads upWeights[((4 + 2) * 2 + 1) * 2 + 0] = upWeights[26].
          v += m * upWeights[((o * kOut + i) * 2 + y % 2) * 2 + x0 % 2];
        }
        ASSERT_NEAR(out[((kOut + o) * kH + y) * kW + x0], v, 1e-4) << o << " " << y << " " << x0;
      }
}

// A Conv of two inputs takes its filters from the second: one 3x3 plane for each output channel
// (planes the tensor holds aligned are packed dense before the kernel reads them), depthwise over
// three channels. Against the double loop over the same filters.
TEST(BuiltNet, TwoInputConvolutionReadsItsFilters) {
  constexpr uint32_t kC = 3, kH = 7, kW = 9;
  NetBuilder b;
  const auto x = b.input(1, kC, kH, kW);
  // One filter to an image index and a single channel, since a depthwise filter sees one input
  // plane. The order of the input calls makes this input 1 at run time.
  const auto filters = b.input(kC, 1, 3, 3);
  builder::LayerSpec conv{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {x, filters}};
  conv.params = [](uint8_t* r) {
    auto& L = *reinterpret_cast<ConvLayer*>(r);
    // With group equal to both channel counts, plane k is filtered by filter k alone. hasBias is
    // left unset, which is why the reference gets a null bias.
    L.group = kC, L.numOutput = kC, L.kernelH = L.kernelW = 3, L.strideH = L.strideW = 1;
    L.dilationH = L.dilationW = 1, L.padTop = L.padLeft = L.padBottom = L.padRight = 1;
  };
  b.output(b.layer(conv)[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  Lcg lcg(33);
  // The 27 filter values are dense, 9 to a filter, and the same vector feeds the net and the
  // reference.
  const std::vector<float> in = lcg.fill(kC * kH * kW), weights = lcg.fill(kC * 9);
  std::vector<float> out(kC * kH * kW, NAN);
  ASSERT_EQ(ZelN_SetInputData(live.net, 0, const_cast<float*>(in.data())), 0u);
  ASSERT_EQ(ZelN_SetInputData(live.net, 1, const_cast<float*>(weights.data())), 0u);
  ASSERT_EQ(ZelN_SetOutputData(live.net, 0, out.data()), 0u);
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  std::vector<float> padded(kC * (kH + 2) * (kW + 2), 0.0f);
  for (uint32_t ch = 0; ch < kC; ++ch)
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x0 = 0; x0 < kW; ++x0)
        padded[(ch * (kH + 2) + y + 1) * (kW + 2) + x0 + 1] = in[(ch * kH + y) * kW + x0];
  // The fifteenth entry is the group count, which the first test leaves out.
  const auto ref =
      testing::naiveConv({kC, kH + 2, kW + 2, (kH + 2) * (kW + 2), kC, kH, kW, kH * kW, 3, 3, 1, 1, 1, 1, kC},
                         padded.data(), weights.data(), nullptr);
  for (size_t i = 0; i < ref.value.size(); ++i) ASSERT_NEAR(out[i], ref.value[i], 1e-5) << i;
}

// A chain of cache-blocked convolutions: 3x3 padded (direct or Winograd), depthwise 3x3 stride 2,
// 1x1 and dense 3x3 stride 2, whose weights the builder packs and which share one scratch tensor.
TEST(BuiltNet, CacheBlockedConvolutionsShareTheirScratch) {
  constexpr int kC = 3, kH = 12, kW = 14, kMid = 5, kOut = 7;
  struct Conv {
    int inC, outC, k, stride, pad, group;
  };
  // Sizes along the chain: 12 x 14 stays, then (14 - 3) / 2 + 1 = 6 by (16 - 3) / 2 + 1 = 7, the
  // 1x1 keeps 6 x 7, and the last gives 2 x 3 in 5 channels, 30 values in all.
  const Conv convs[] = {{kC, kMid, 3, 1, 1, 1},
                        {kMid, kMid, 3, 2, 1, kMid},
                        {kMid, kOut, 1, 1, 0, 1},
                        {kOut, kMid, 3, 2, 0, 1}};
  for (const bool winograd : {false, true}) {
    // Seeded inside the loop, so the direct and the Winograd run see the same weights and the same
    // picture.
    Lcg lcg(5);
    std::vector<std::vector<float>> weights, biases;
    NetBuilder b;
    auto t = b.input(1, kC, kH, kW);
    for (const Conv& cv : convs) {
      // A filter covers inC / group planes: the depthwise layer draws 5 * 1 * 9 = 45 values, the
      // last one 5 * 7 * 9 = 315.
      weights.push_back(lcg.fill(static_cast<size_t>(cv.outC) * (cv.inC / cv.group) * cv.k * cv.k));
      biases.push_back(lcg.fill(cv.outC));
      builder::LayerSpec conv{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {t}};
      conv.constants = {builder::floats(weights.back(), cv.outC, cv.inC / cv.group, cv.k, cv.k),
                        builder::floats(biases.back(), cv.outC)};
      conv.cacheBlocked = true;
      conv.winograd = winograd;
      conv.params = [cv](uint8_t* r) {
        auto& L = *reinterpret_cast<ConvLayer*>(r);
        L.group = cv.group, L.numOutput = cv.outC, L.kernelH = L.kernelW = cv.k;
        L.strideH = L.strideW = cv.stride, L.dilationH = L.dilationW = 1;
        L.padTop = L.padLeft = L.padBottom = L.padRight = cv.pad;
        L.hasBias = 1, L.activation = static_cast<uint32_t>(FusedActivation::kRelu);
      };
      t = b.layer(conv)[0];
    }
    b.output(t);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    LiveNet live(blobs);
    ASSERT_EQ(live.result, 0u);

    std::vector<float> x = lcg.fill(static_cast<size_t>(kC) * kH * kW);
    int h = kH, w = kW;
    std::vector<double> ref(x.begin(), x.end());
    // The largest magnitude met in any layer widens the final bound; starting at 1 keeps the bound
    // from falling below 1e-4.
    double scale = 1.0;
    // cv must stay a reference into convs: its address less the array's start is the layer number
    // that picks the weights and biases.
    for (const Conv& cv : convs) {
      const int hp = h + 2 * cv.pad, wp = w + 2 * cv.pad;
      std::vector<float> padded(static_cast<size_t>(cv.inC) * hp * wp, 0.0f);
      for (int ch = 0; ch < cv.inC; ++ch)
        for (int y = 0; y < h; ++y)
          for (int x0 = 0; x0 < w; ++x0)
            padded[(static_cast<size_t>(ch) * hp + y + cv.pad) * wp + x0 + cv.pad] =
                static_cast<float>(ref[(static_cast<size_t>(ch) * h + y) * w + x0]);
      const int oh = (hp - cv.k) / cv.stride + 1, ow = (wp - cv.k) / cv.stride + 1;
      const auto r =
          testing::naiveConv({cv.inC, hp, wp, hp * wp, cv.outC, oh, ow, oh * ow, cv.k, cv.k, cv.stride,
                              cv.stride, 1, 1, cv.group},
                             padded.data(), weights[&cv - convs].data(), biases[&cv - convs].data());
      ref.assign(r.value.size(), 0.0);
      for (size_t i = 0; i < ref.size(); ++i) ref[i] = std::max(r.value[i], 0.0);
      for (const double m : r.magnitude) scale = std::max(scale, m);
      // Updated last, because the padding loop above still reads ref with the old h and w.
      h = oh, w = ow;
    }
    std::vector<float> out(ref.size(), NAN);
    ASSERT_EQ(ZelN_SetInputData(live.net, 0, x.data()), 0u);
    ASSERT_EQ(ZelN_SetOutputData(live.net, 0, out.data()), 0u);
    ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
    // The reference rounds each layer's input to float as the net does; the kernels' own rounding
    // stays far below this bound.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], ref[i], 1e-4 * scale) << winograd << " " << i;
  }
}

// A semi-planar Crop in a built net: the input's layout picks the form, while the output keeps the
// plain layout its shape rule gives it. Window (2, 1) of 2 x 4 over a 4 x 8 frame: luma rows 1-2 from
// column 2, and chroma row 0 (rows y0 / 2 up to (min(1 + 2, 4) / 2) - 1) from the even column 2.
TEST(BuiltNet, SemiPlanarCropTakesItsFormFromTheInput) {
  constexpr uint32_t kH = 4, kW = 8;
  for (const Layout layout : {Layout::kNv21, Layout::kNv12}) {
    NetBuilder b;
    // The tensor is declared as two planes of 4 x 8, though the frame fills 48 bytes: 32 of luma
    // and 16 of interleaved chroma.
    const auto x = b.input(1, 2, kH, kW, DType::kUint8, 0, 1.0f, layout);
    builder::LayerSpec crop{.opType = 69, .inputs = {x}, .outputType = DType::kUint8};
    crop.params = [](uint8_t* r) {
      // Column, row, height, width, placed from byte 32 of the layer's record.
      const int32_t words[4] = {2, 1, 2, 4};
      std::memcpy(r + 32, words, sizeof words);
    };
    b.output(b.layer(crop)[0]);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    LiveNet live(blobs);
    ASSERT_EQ(live.result, 0u);
    std::vector<uint8_t> in(kH * kW + kH / 2 * kW);
    // The values 1 to 48 are distinct, so an output byte tells which input byte it came from.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i + 1);
    std::vector<uint8_t> out(2 * 2 * 4, 0xEE);
    ASSERT_EQ(ZelN_SetInputData(live.net, 0, in.data()), 0u);
    ASSERT_EQ(ZelN_SetOutputData(live.net, 0, out.data()), 0u);
    ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
    // Row 1, column 2 is byte 8 + 2 = 10, which holds 11; one row down is byte 18, which holds 19.
    const uint8_t luma[8] = {11, 12, 13, 14, 19, 20, 21, 22};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], luma[i]) << i;
    // Chroma starts at byte 32, so column 2 of its row 0 holds 35. The pairs are copied in stored
    // order, hence one expectation for both layouts, and they follow the 8 luma bytes directly.
    const uint8_t chroma[4] = {35, 36, 37, 38};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(out[8 + i], chroma[i]) << i;
  }
}

}  // namespace
}  // namespace vorta::ovra
