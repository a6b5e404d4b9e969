// The float convolution operator on hand-laid net blocks: each route (kernel with a border, the
// whole-input routine, the plain convolution, groups, batches, activations) against the double loop,
// and the layers it must refuse.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ovra/cpu/conv_op.h"
#include "ovra/format/layer_records.h"
#include "ovra/format/net_header.h"
#include "ovra/format/tensor.h"
#include "support/ovra/naive_conv.h"

namespace vorta::ovra::cpu {
namespace {

using testing::Lcg;

// Builds a one-layer net in memory, runs the convolution operator on it, and checks either the
// pixels or the refusal. A Layer holds plain settings; Block turns them into header, layer record,
// tensors and constants, all cross-linked by offsets. forward() then fills the block's output
// vector, and expectMatches() recomputes the result from the same input and parameters, so it
// belongs after a forward() that succeeded. Tests that need a fault the settings can't express
// alter the finished block between construction and forward().
struct Layer {
  int n = 1, inC = 1, outC = 1, h = 5, w = 5;
  int kh = 3, kw = 3, sh = 1, sw = 1, dh = 1, dw = 1;
  int top = 0, left = 0, bottom = 0, right = 0;
  int groups = 1;
  uint32_t activation = 0;
  bool bias = true;
  int outH = -1, outW = -1;  // -1: from the shape rule
  int weightShortBy = 0;
};

constexpr uint32_t kPlaneQuantum = 4;
// Offsets from the start of the net block, chosen by hand so that no record overlaps the next. The
// five tensors sit 112 bytes apart, and the constants list of three 32-bit offsets runs from 1080
// to 1092. A new record must fit below kBlockBytes and clear of these.
constexpr uint32_t kLayerAt = 256, kEnvAt = 448, kInAt = 512, kOutAt = 624, kWeightsAt = 736, kBiasAt = 848,
                   kSlopesAt = 960, kConstListAt = 1080, kBlockBytes = 1200;
constexpr uint32_t kWorkspaceBytes = 1 << 16;

// Output length along one axis: the dilated kernel spans (k - 1) * d + 1 positions, and the rest
// is divided into strides. For 9 rows, k 3, d 2, s 2 that is (9 - 4 - 1) / 2 + 1 = 3. A stride of
// 0 gives 1, so a block with that fault can still be built without dividing by zero.
int extent(int in, int k, int d, int s) { return s > 0 ? (in - (k - 1) * d - 1) / s + 1 : 1; }

// A net block with one Conv layer, its tensors, its constants in a parameter blob and a workspace.
struct Block {
  // 64-bit elements keep the block 8-byte aligned for the records that are cast onto it.
  std::vector<uint64_t> bytes = std::vector<uint64_t>(kBlockBytes / 8);
  std::vector<float> params, input, output;
  // The 16 extra bytes make room for rounding the start up to a 16-byte boundary, which can skip
  // up to 15.
  std::vector<uint8_t> workspace = std::vector<uint8_t>(kWorkspaceBytes + 16);
  Layer l;
  int outH, outW;
  // Floats from one channel's start to the next, padding included; a 5x5 plane holds 25 values but
  // takes 28.
  uint32_t inPlane, outPlane;

  Net* net() { return reinterpret_cast<Net*>(bytes.data()); }
  Tensor& tensor(uint32_t at) { return *reinterpret_cast<Tensor*>(net() + at); }

  // The header and tensors receive raw addresses of this object's own vectors. A copied Block
  // would still point at the source's buffers, and resizing a vector after this point would leave
  // a stale address in the net.
  explicit Block(const Layer& layer, uint32_t seed = 1) : l(layer) {
    outH = l.outH >= 0 ? l.outH : extent(l.h + l.top + l.bottom, l.kh, l.dh, l.sh);
    outW = l.outW >= 0 ? l.outW : extent(l.w + l.left + l.right, l.kw, l.dw, l.sw);
    inPlane = roundUp(l.h * l.w, kPlaneQuantum);
    // The clamps to 0 stop a negative extent from turning into a huge unsigned size.
    outPlane = roundUp(std::max(outH, 0) * std::max(outW, 0), kPlaneQuantum);
    Lcg lcg(seed);
    const size_t weightCount =
        static_cast<size_t>(l.outC) * (l.inC / l.groups) * l.kh * l.kw - l.weightShortBy;
    // One blob holds the weights, then outC biases, then outC slopes. When weightShortBy is set,
    // the biases start that much earlier too, so the weights tensor is short while the other two
    // stay complete.
    params = lcg.fill(weightCount + 2 * l.outC);
    for (int c = 0; c < l.outC; ++c) params[weightCount + l.outC + c] = 0.1f * (c + 1);  // slopes
    input = lcg.fill(static_cast<size_t>(l.n) * l.inC * inPlane);
    // A pixel the operator leaves unwritten stays NaN, and a NaN fails any nearness check.
    output.assign(static_cast<size_t>(l.n) * l.outC * outPlane, NAN);

    auto* h = reinterpret_cast<NetHeader*>(net());
    h->buildNo = kEngineBuild;
    // The base is stored less kBaseBias and every reference into the blob is stored plus
    // kBaseBias, so the two cancel: base + reference is params.data() plus the byte offset.
    // Changing one side alone would shift every constant.
    h->paramBase = reinterpret_cast<uintptr_t>(params.data()) - kBaseBias;
    h->workspaceBase = ((reinterpret_cast<uintptr_t>(workspace.data()) + 15) & ~uintptr_t{15}) - kBaseBias;
    h->workspaceSize = kWorkspaceBytes;
    auto& L = *reinterpret_cast<ConvLayer*>(net() + kLayerAt);
    L.head.opEnv = kEnvAt;
    // With a count of 1 the offset names the tensor itself; the three constants below go through a
    // list of tensor offsets instead.
    L.head.inputs = {kInAt, 1};
    L.head.outputs = {kOutAt, 1};
    L.head.constants = {kConstListAt, 3};
    // The order is weights, bias, slopes. All three are listed even when the layer has no bias or
    // activation; hasBias and activation in the record say what is wanted.
    const uint32_t constants[] = {kWeightsAt, kBiasAt, kSlopesAt};
    std::memcpy(net() + kConstListAt, constants, sizeof constants);
    L.group = l.groups;
    L.kernelH = l.kh, L.kernelW = l.kw, L.strideH = l.sh, L.strideW = l.sw, L.dilationH = l.dh,
    L.dilationW = l.dw;
    L.padTop = l.top, L.padLeft = l.left, L.padBottom = l.bottom, L.padRight = l.right;
    L.hasBias = l.bias ? 1 : 0;
    L.activation = l.activation;
    reinterpret_cast<uint32_t*>(net() + kEnvAt)[1] = kBaseBias;  // the scratch at the workspace start
    setTensor(kInAt, l.n, l.inC, l.h, l.w, input.data());
    setTensor(kOutAt, l.n, l.outC, outH, outW, output.data());
    setConstant(kWeightsAt, weightCount, 0);
    setConstant(kBiasAt, l.outC, weightCount);
    setConstant(kSlopesAt, l.outC, weightCount + l.outC);
  }
  // Input and output carry an absolute address, unlike the constants, which are found relative to
  // the parameter base.
  void setTensor(uint32_t at, int n, int c, int h, int w, float* data) {
    Tensor& t = tensor(at);
    t.dataType = static_cast<uint32_t>(DType::kFloat32);
    for (uint32_t& e : t.extents) e = 1;
    t.extents[1] = kPlaneQuantum;
    t.n = n, t.c = c, t.h = h, t.w = w, t.d = 1;
    t.data = reinterpret_cast<uintptr_t>(data);
  }
  // Describes count floats of the blob as a 1 x count x 1 x 1 tensor, starting at float number
  // first. For 2 in, 2 out and a 3x3 kernel the weights are 36 floats, so the bias reference is
  // kBaseBias + 144.
  void setConstant(uint32_t at, size_t count, size_t first) {
    Tensor& t = tensor(at);
    t.dataType = static_cast<uint32_t>(DType::kFloat32);
    for (uint32_t& e : t.extents) e = 1;
    t.n = 1, t.c = static_cast<uint32_t>(count), t.h = 1, t.w = 1, t.d = 1;
    t.dataRef = static_cast<uint32_t>(kBaseBias + first * sizeof(float));
  }
  uint32_t forward() { return mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide(net(), kEnvAt, kLayerAt); }

  // The double loop on a zero-bordered copy, then the activation.
  void expectMatches() {
    const int hp = l.top + l.h + l.bottom, wp = l.left + l.w + l.right;
    // This is the full count, without weightShortBy, so the bias and slope positions below are
    // right only for blocks with complete weights. Negative pads are out as well, since they would
    // index before the padded copy.
    const size_t weightCount = static_cast<size_t>(l.outC) * (l.inC / l.groups) * l.kh * l.kw;
    for (int b = 0; b < l.n; ++b) {
      std::vector<float> padded(static_cast<size_t>(l.inC) * hp * wp, 0.0f);
      for (int c = 0; c < l.inC; ++c)
        for (int y = 0; y < l.h; ++y)
          for (int x = 0; x < l.w; ++x)
            padded[(static_cast<size_t>(c) * hp + y + l.top) * wp + x + l.left] =
                input[(static_cast<size_t>(b) * l.inC + c) * inPlane + y * l.w + x];
      // The reference works on tightly packed planes of hp * wp and outH * outW values, while the
      // operator's planes are rounded up; hence the separate inPlane and outPlane strides when
      // reading its buffers.
      const testing::NaiveConv g{l.inC, hp,   wp,   hp * wp, l.outC, outH, outW,    outH * outW,
                                 l.kh,  l.kw, l.sh, l.sw,    l.dh,   l.dw, l.groups};
      const auto want =
          naiveConv(g, padded.data(), params.data(), l.bias ? params.data() + weightCount : nullptr);
      for (int o = 0; o < l.outC; ++o) {
        for (int p = 0; p < outH * outW; ++p) {
          double v = want.value[static_cast<size_t>(o) * outH * outW + p];
          if (l.activation == 1) v = std::max(v, 0.0);
          if (l.activation == 2) v = std::min(std::max(v, 0.0), 6.0);
          // Negative values are scaled by their own channel's slope: -2 in channel 1, slope 0.2,
          // becomes -0.4.
          if (l.activation == 3 && v < 0) v *= params[weightCount + l.outC + o];
          const double got = output[(static_cast<size_t>(b) * l.outC + o) * outPlane + p];
          // The tolerance grows with the magnitude reported for the pixel, so large terms that
          // cancel out don't fail on float rounding; the + 1 keeps it above zero. A magnitude of 9
          // allows 1e-4. A failure leaves this method, but the calling test goes on to its next
          // layer.
          ASSERT_NEAR(got, v, 1e-5 * (want.magnitude[static_cast<size_t>(o) * outH * outW + p] + 1))
              << "image " << b << " channel " << o << " pixel " << p;
        }
      }
    }
  }
};

TEST(ConvOperator, EveryRouteMatchesTheDoubleLoop) {
  const Layer layers[] = {
      {.inC = 3, .outC = 4, .h = 7, .w = 6, .top = 1, .left = 1, .bottom = 1, .right = 1},  // 3x3 kernel,
                                                                                            // bordered
      {.n = 2,
       .inC = 2,
       .outC = 2,
       .h = 6,
       .w = 9,
       .top = 2,
       .left = 0,
       .bottom = 1,
       .right = 3,
       .groups = 2},
      {.inC = 6, .outC = 4, .h = 4, .w = 5, .kh = 1, .kw = 1, .groups = 2, .activation = 1},
      {.inC = 2, .outC = 3, .h = 8, .w = 8, .kh = 6, .kw = 6, .top = 1, .activation = 3},  // plain
                                                                                           // convolution
      {.inC = 3, .outC = 3, .h = 10, .w = 10, .kh = 10, .kw = 10, .groups = 3},            // whole input
      {.inC = 4, .outC = 2, .h = 9, .w = 9, .kh = 9, .kw = 9, .bias = false},
      {.inC = 2,
       .outC = 5,
       .h = 9,
       .w = 11,
       .kh = 5,
       .kw = 5,
       .sh = 2,
       .sw = 2,
       .top = 2,
       .left = 2,
       .bottom = 2,
       .right = 2,
       .activation = 2},
      {.inC = 3, .outC = 2, .h = 9, .w = 9, .sh = 2, .sw = 1, .dh = 2, .dw = 3, .left = 1},  // no kernel
  };
  // A new seed per layer varies the data yet keeps each run repeatable.
  uint32_t seed = 1;
  for (const Layer& l : layers) {
    Block block(l, seed++);
    ASSERT_EQ(block.forward(), kZelNOk) << seed;
    block.expectMatches();
  }
}

TEST(ConvOperator, RefusesLayersItCannotRun) {
  struct Refusal {
    Layer layer;
    uint32_t want;
  };
  // Each row breaks one thing in a layer that is otherwise accepted. For example, 8 channels don't
  // divide by 3 groups, a 5-wide input under a 3-wide kernel gives 3 columns rather than 4, and
  // the short weights declare 35 of 36 values.
  const Refusal refusals[] = {
      {{.inC = 2, .outC = 2, .top = 1, .left = -1}, kZelNBadArgument},  // negative pad
      {{.inC = 8, .outC = 3, .groups = 3}, kZelNBadArgument},           // groups
      {{.inC = 2, .outC = 2, .activation = 5}, kZelNBadArgument},       // activation kind
      {{.inC = 2, .outC = 2, .outW = 4}, kZelNBadArgument},             // output too wide
      {{.inC = 2, .outC = 2, .weightShortBy = 1}, kZelNBadArgument},    // short weights
      {{.inC = 2, .outC = 2, .sh = 0}, kZelNBadArgument},               // zero stride
  };
  for (const Refusal& r : refusals) {
    Block block(r.layer);
    EXPECT_EQ(block.forward(), r.want);
  }
  Block notFloat(Layer{});
  // Only the declared type changes; the buffer still holds floats, so the refusal has to come from
  // the tensor's type field.
  notFloat.tensor(kInAt).dataType = static_cast<uint32_t>(DType::kFloat16);
  EXPECT_EQ(notFloat.forward(), kZelNUnsupported);
  // The whole-input routine needs no scratch, so it runs without a workspace.
  Block whole({.inC = 2, .outC = 2, .h = 9, .w = 9, .kh = 9, .kw = 9, .groups = 2});
  reinterpret_cast<NetHeader*>(whole.net())->workspaceBase = 0;
  EXPECT_EQ(whole.forward(), kZelNOk);
  whole.expectMatches();
  Block noData(Layer{});
  noData.tensor(kOutAt).data = 0;
  EXPECT_EQ(noData.forward(), kZelNNotLoaded);
}

// Each layer holds two faults; the operator checks in a fixed order (data, type, batch, the inputs
// list, the run-time filters, then geometry, pads and groups), so it is told of the first one, with
// that check's status and text.
TEST(ConvOperator, TellsTheFirstOfTwoFaults) {
  // Lies past the constants list, which ends at 1092, and leaves room for three offsets before the
  // block's end at 1200.
  constexpr uint32_t kInputListAt = 1100;
  // Replaces the direct single-input reference with a list of tensor offsets, the form needed for
  // more than one input. The extra inputs reuse constant tensors that are already in the block.
  const auto inputs = [](Block& b, std::initializer_list<uint32_t> tensors) {
    auto& L = *reinterpret_cast<ConvLayer*>(b.net() + kLayerAt);
    L.head.inputs = {kInputListAt, static_cast<uint32_t>(tensors.size())};
    std::memcpy(b.net() + kInputListAt, tensors.begin(), tensors.size() * sizeof(uint32_t));
  };
  const auto threeInputs = [&](Block& b) { inputs(b, {kInAt, kWeightsAt, kBiasAt}); };
  // The weights constant as run-time filters: one plane per value, so c is far from 1.
  const auto wideFilters = [&](Block& b) { inputs(b, {kInAt, kWeightsAt}); };
  struct Case {
    const char* name;
    Layer layer;
    std::function<void(Block&)> fault;
    uint32_t want;
    const char* text;  // the first fault's line; nullptr: no line at all
    bool trailer;      // followed by the operator's own failure line
  };
  // Several pairs share one status, such as a wrong batch and three inputs, so there the text
  // alone shows which check ran first. Reordering the operator's checks shows up here as a changed
  // status or line.
  const Case cases[] = {
      {"no data, not float",
       {},
       [](Block& b) {
         b.tensor(kOutAt).data = 0;
         b.tensor(kInAt).dataType = static_cast<uint32_t>(DType::kFloat16);
       },
       kZelNNotLoaded,
       "Error: In Ptr:",
       false},
      {"not float, batch",
       {},
       [](Block& b) {
         b.tensor(kInAt).dataType = static_cast<uint32_t>(DType::kFloat16);
         b.tensor(kOutAt).n = 2;
       },
       kZelNUnsupported,
       "Error: Unsupported Data Type.",
       false},
      {"batch, three inputs",
       {},
       [&](Block& b) {
         b.tensor(kOutAt).n = 2;
         threeInputs(b);
       },
       kZelNBadArgument,
       "Error: The batch size of input and output is not equal.",
       true},
      {"three inputs, zero stride",
       {.inC = 2, .outC = 2, .sh = 0},
       threeInputs,
       kZelNBadArgument,
       "[ERROR] The number of input is wrong.",
       true},
      {"wide filters, negative pad",
       {.inC = 2, .outC = 2, .top = 1, .left = -1},
       wideFilters,
       kZelNUnsupported,
       "[ERROR] Unsupported Convolution.",
       true},
      {"wide filters, groups",
       {.inC = 8, .outC = 3, .groups = 3},
       wideFilters,
       kZelNUnsupported,
       "[ERROR] Unsupported Convolution.",
       true},
      {"negative pad, groups",
       {.inC = 8, .outC = 3, .top = 1, .left = -1, .groups = 3},
       nullptr,
       kZelNBadArgument,
       "[ERROR] mf_ZelN_MakeBorder3D_Neon_FL",
       true},
      {"negative pad, zero dilation",
       {.inC = 2, .outC = 2, .dh = 0, .top = 1, .left = -1},
       nullptr,
       kZelNBadArgument,
       "[ERROR] mf_ZelN_MakeBorder3D_Neon_FL",
       true},
      {"groups, zero dilation",
       {.inC = 8, .outC = 3, .dh = 0, .groups = 3},
       nullptr,
       kZelNBadArgument,
       "[ERROR]: Group convolution error.",
       true},
      {"groups, short weights",
       {.inC = 8, .outC = 3, .groups = 3, .weightShortBy = 1},
       nullptr,
       kZelNBadArgument,
       "[ERROR]: Group convolution error.",
       true},
      {"no images, groups and short weights",
       {.n = 0, .inC = 8, .outC = 3, .groups = 3, .weightShortBy = 1},
       [](Block& b) {  // empty images still have an address
         // With n = 0 both vectors are empty and their data() may be null, which would end in
         // kZelNNotLoaded before the batch is looked at. The parameter blob lends a non-zero
         // address.
         b.tensor(kInAt).data = b.tensor(kOutAt).data = reinterpret_cast<uintptr_t>(b.params.data());
       },
       kZelNOk,
       nullptr,
       false},
  };
  for (const Case& c : cases) {
    Block block(c.layer);
    // A nullptr fault becomes an empty std::function, which tests false; those cases have both
    // faults in the Layer itself.
    if (c.fault) c.fault(block);
    ::testing::internal::CaptureStdout();
    const uint32_t got = block.forward();
    // Ends the capture before the checks, so that their own failure messages reach the real
    // output.
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.want) << c.name;
    if (!c.text) {
      EXPECT_EQ(log, "") << c.name;
      continue;
    }
    // Looks at the first line alone, because a later line could mention the second fault or the
    // operator's closing message. If there is no newline, the whole log is searched.
    EXPECT_NE(log.substr(0, log.find('\n')).find(c.text), std::string::npos) << c.name << ": " << log;
    // Checked in both directions: the closing line must appear when trailer is set and must be
    // absent otherwise.
    EXPECT_EQ(log.find("[ERROR] mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide") != std::string::npos, c.trailer)
        << c.name << ": " << log;
  }
}

}  // namespace
}  // namespace vorta::ovra::cpu
