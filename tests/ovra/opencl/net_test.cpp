// OpenCL nets built by the net builder against the same graphs on the CPU backend, in buffer and in
// image storage, with float and half activations. The CPU has no bilinear resize: its part of the
// graph runs as two CPU nets with a plain resize between them.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/core/class_ids.h"
#include "ovra/engine/gpu_backend.h"
#include "ovra/engine/partial_run.h"
#include "ovra/engine/registry.h"
#include "ovra/engine/zeln.h"
#include "ovra/format/layer_records.h"
#include "ovra/format/layer_view.h"
#include "ovra/format/net_header.h"
#include "ovra/layers/layer_catalogue.h"
#include "ovra/opencl/backend_runtime.h"
#include "ovra/opencl/data.h"
#include "ovra/opencl/kernels.h"
#include "ovra/opencl/ocl_classes.h"
#include "runtime/base/arith.h"
#include "support/ovra/live_net.h"
#include "support/ovra/naive_conv.h"
#include "support/ovra/naive_conv3d.h"
#include "support/ovra/naive_norm.h"

namespace vorta::ovra {
namespace {

// Where the class of an OpEnv object keeps its padding and depthwise words.
const ocl::ClassLayout& layoutAt(const uint32_t* env) { return ocl::layoutOf(classIdOfWord(env[0])); }

using builder::Blobs;
using builder::LayerSpec;
using builder::NetBuilder;
using builder::Target;
using builder::TensorId;
using layers::OpType;
using testing::Lcg;
using testing::LiveNet;

constexpr uint32_t kH = 17, kW = 19;

// Workspace bytes that no layer wrote read as this.
constexpr uint8_t kUnwritten = 0xCD;

LayerSpec conv(TensorId in, uint32_t cin, uint32_t cout, uint32_t k, uint32_t groups, bool relu, Lcg& lcg) {
  LayerSpec s{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {in}};
  s.constants = {builder::floats(lcg.fill(cout * (cin / groups) * k * k), cout, cin / groups, k, k),
                 builder::floats(lcg.fill(cout), cout)};
  s.params = [=](uint8_t* r) {
    auto& L = *reinterpret_cast<ConvLayer*>(r);
    L.group = groups, L.numOutput = cout, L.kernelH = L.kernelW = k, L.strideH = L.strideW = 1;
    L.dilationH = L.dilationW = 1;
    L.padTop = L.padLeft = L.padBottom = L.padRight = static_cast<int32_t>(k / 2);
    L.hasBias = 1, L.activation = relu ? static_cast<uint32_t>(FusedActivation::kRelu) : 0;
  };
  return s;
}

// A k x k deconvolution of stride 2 and one-pixel pads, inC -> outC channels, with a bias; `Relu`
// fuses a ReLU, and the output is enlarged by `Bottom` rows and `Right` columns. Enlargements add rows
// and columns past the cut, and past the full result where they pass the pads; where no input reaches,
// the bias alone.
template <uint32_t K, uint32_t InC, uint32_t OutC, bool Relu, uint8_t Bottom = 0, uint8_t Right = 0>
LayerSpec deconvS2(const std::vector<TensorId>& in, Lcg& lcg) {
  LayerSpec s{.opType = static_cast<uint32_t>(OpType::kDeConv), .inputs = {in[0]}};
  s.constants = {builder::floats(lcg.fill(OutC * InC * K * K), OutC, InC, K, K),
                 builder::floats(lcg.fill(OutC), OutC)};
  s.params = [](uint8_t* r) {
    auto& L = *reinterpret_cast<DeConvLayer*>(r);
    L.group = 1, L.numOutput = OutC, L.kernelH = L.kernelW = K, L.strideH = L.strideW = 2;
    L.dilationH = L.dilationW = 1, L.padTop = L.padLeft = L.padBottom = L.padRight = 1, L.hasBias = 1;
    if (Relu) setDeconvActivation(r, static_cast<uint32_t>(FusedActivation::kRelu));
    r[141] = Bottom, r[142] = Right;
  };
  return s;
}
constexpr auto deconv4x4 = deconvS2<4, 5, 3, true>;

// An inner product of 10 values over the whole (5, 6, 7) input, with a fused ReLU.
LayerSpec innerProduct(const std::vector<TensorId>& in, Lcg& lcg) {
  LayerSpec s{.opType = static_cast<uint32_t>(OpType::kInnerProduct), .inputs = in};
  s.constants = {builder::floats(lcg.fill(10 * 5 * 6 * 7), 10, 5 * 6 * 7), builder::floats(lcg.fill(10), 10)};
  s.params = [](uint8_t* r) {
    store<uint32_t>(r, 44, 1);
    store<uint32_t>(r, 52, 10);
    store<uint32_t>(r, 64, static_cast<uint32_t>(FusedActivation::kRelu));
  };
  return s;
}

// PReLU of five channels, and a Scale of factors and biases per element of a (3, kH, kW) input.
LayerSpec prelu(const std::vector<TensorId>& in, Lcg& lcg) {
  return LayerSpec{.opType = 16, .inputs = in, .constants = {builder::floats(lcg.fill(5), 5)}};
}
LayerSpec scalePerElement(const std::vector<TensorId>& in, Lcg& lcg) {
  LayerSpec s{.opType = 25, .inputs = in};
  s.constants = {builder::floats(lcg.fill(3 * kH * kW), 1, 3, kH, kW),
                 builder::floats(lcg.fill(3 * kH * kW), 1, 3, kH, kW)};
  return s;
}

// A normalisation layer of `opType` with its words set and `count` random constants of `size` values
// (gamma, beta, then the PReLU slopes).
LayerSpec normalisation(uint32_t opType, const std::vector<TensorId>& in,
                        std::vector<std::pair<uint32_t, uint32_t>> words, uint32_t size, uint32_t count,
                        Lcg& lcg) {
  LayerSpec s{.opType = opType, .inputs = in};
  s.params = [words](uint8_t* r) {
    for (const auto& [at, v] : words) store<uint32_t>(r, at, v);
  };
  for (uint32_t i = 0; i < count; ++i) s.constants.push_back(builder::floats(lcg.fill(size), size));
  return s;
}

// The values of float constant `k` of a layer.
std::vector<float> floatsOf(const LayerSpec& s, size_t k) {
  std::vector<float> v(s.constants[k].bytes.size() / sizeof(float));
  std::memcpy(v.data(), s.constants[k].bytes.data(), v.size() * sizeof(float));
  return v;
}

LayerSpec add(TensorId a, TensorId b) {
  LayerSpec s{.opType = static_cast<uint32_t>(OpType::kEltwise), .inputs = {a, b}};
  s.params = [](uint8_t* r) {
    const uint32_t sum = 1;
    std::memcpy(r + 32, &sum, 4);
  };
  return s;
}

LayerSpec maxPool(TensorId in) {
  LayerSpec s{.opType = static_cast<uint32_t>(OpType::kPooling), .inputs = {in}};
  s.params = [](uint8_t* r) {
    auto& L = *reinterpret_cast<PoolingLayer*>(r);
    L.sizeRule = 2, L.kernelH = L.kernelW = 2, L.strideH = L.strideW = 2, L.method = 0;
  };
  return s;
}

// Bilinear resize to h x w; byte 32 aligns the corners, byte 36 samples at pixel centres.
LayerSpec resize(TensorId in, uint32_t h, uint32_t w, bool corners = false, bool centres = true) {
  LayerSpec s{.opType = 23, .inputs = {in}};
  s.params = [=](uint8_t* r) {
    store<uint32_t>(r, 32, corners);
    store<uint32_t>(r, 36, centres);
    store<uint32_t>(r, 40, h);
    store<uint32_t>(r, 44, w);
  };
  return s;
}

LayerSpec concat(std::vector<TensorId> ins) {
  LayerSpec s{.opType = static_cast<uint32_t>(OpType::kConcat), .inputs = std::move(ins)};
  s.params = [](uint8_t* r) { reinterpret_cast<ConcatLayer*>(r)->axis = 1; };
  return s;
}

LayerSpec softmax(TensorId in) {
  LayerSpec s{.opType = static_cast<uint32_t>(OpType::kSoftmax), .inputs = {in}};
  s.params = [](uint8_t* r) {
    const uint32_t channels = 1;
    std::memcpy(r + 32, &channels, 4);
  };
  return s;
}

// A Reduction layer of `method` across the channels or across the plane.
LayerSpec reduction(const std::vector<TensorId>& in, uint32_t method, bool channels) {
  LayerSpec s{.opType = 36, .inputs = in};
  s.params = [=](uint8_t* r) {
    store<uint32_t>(r, 32, method);
    if (channels) {
      store<uint32_t>(r, 40, 1);
    } else {
      store<uint32_t>(r, 44, 1);
      store<uint32_t>(r, 48, 1);
    }
  };
  return s;
}

// A Permute layer whose output axis j is the input's axis order[j].
LayerSpec permute(const std::vector<TensorId>& in, std::array<uint32_t, 4> order) {
  LayerSpec s{.opType = 7, .inputs = in};
  s.params = [=](uint8_t* r) { std::memcpy(r + 32, order.data(), 16); };
  return s;
}

// A Depth2Space (28) or Space2Depth (29) layer with blocks of `block` and the block offset outside
// (mode 0) or inside (mode 1) the channel.
LayerSpec spaceDepth(const std::vector<TensorId>& in, uint32_t opType, uint32_t block, uint32_t mode) {
  LayerSpec s{.opType = opType, .inputs = in};
  s.params = [=](uint8_t* r) {
    store<uint32_t>(r, 36, block);
    store<uint32_t>(r, 44, mode);
  };
  return s;
}

// A MatMul layer of operand order 1 (the held matrix first) or 2 (second) with a held matrix of
// `dims` (n, c, h, w); N, the output size the record gives, is its h for order 1 and its w for 2.
LayerSpec heldMatMul(const std::vector<TensorId>& in, uint32_t order, std::array<uint32_t, 4> dims,
                     Lcg& lcg) {
  LayerSpec s{.opType = 102, .inputs = in};
  s.constants = {builder::floats(lcg.fill(size_t{dims[0]} * dims[1] * dims[2] * dims[3]), dims[0], dims[1],
                                 dims[2], dims[3])};
  s.params = [order, n = order == 1 ? dims[2] : dims[3]](uint8_t* r) {
    store<uint32_t>(r, 36, order);
    store<uint32_t>(r, 40, n);
  };
  return s;
}

// A PriorBox layer of two minimum sizes, each with a maximum size, and aspect ratios 1, 2 and 1/2:
// the CPU reads the lists from the record, the OpenCL class from the layer's constants.
LayerSpec priorBox(const std::vector<TensorId>& in, bool stored) {
  static constexpr float kMin[] = {8, 16}, kMax[] = {12, 24}, kAspect[] = {1, 2, 0.5f};
  LayerSpec s{.opType = 20, .inputs = in};
  s.constants = {builder::floats({kMin, kMin + 2}, 2), builder::floats({kMax, kMax + 2}, 2),
                 builder::floats({kAspect, kAspect + 3}, 3)};
  s.params = [stored](uint8_t* r) {
    if (stored) {
      store<uint32_t>(r, 32, 60), store<uint32_t>(r, 36, 90);
      store<float>(r, 40, 11.0f), store<float>(r, 44, 13.5f);
    }
    const float variances[4] = {0.1f, 0.1f, 0.2f, 0.25f};
    std::memcpy(r + 48, variances, sizeof variances);
    store<uint32_t>(r, 64, 4);
    std::memcpy(r + 68, kMin, sizeof kMin);
    store<uint32_t>(r, 188, 2);
    std::memcpy(r + 192, kMax, sizeof kMax);
    store<uint32_t>(r, 312, 2);
    std::memcpy(r + 316, kAspect, sizeof kAspect);
    store<uint32_t>(r, 436, 3);
    store<float>(r, 440, 0.5f);
    store<uint32_t>(r, 444, 8);
    store<uint32_t>(r, 452, stored ? 0 : 1);
  };
  return s;
}

// Plain bilinear resize with samples at pixel centres, clamped at the border.
std::vector<float> naiveResize(const std::vector<float>& in, uint32_t c, uint32_t ih, uint32_t iw,
                               uint32_t oh, uint32_t ow) {
  std::vector<float> out(size_t{c} * oh * ow);
  const double sy = double(ih) / oh, sx = double(iw) / ow;
  for (uint32_t k = 0; k < c; ++k)
    for (uint32_t y = 0; y < oh; ++y)
      for (uint32_t x = 0; x < ow; ++x) {
        const double fy = std::max((y + 0.5) * sy - 0.5, 0.0), fx = std::max((x + 0.5) * sx - 0.5, 0.0);
        const uint32_t y0 = std::min<uint32_t>(uint32_t(fy), ih - 1),
                       x0 = std::min<uint32_t>(uint32_t(fx), iw - 1);
        const uint32_t y1 = std::min(y0 + 1, ih - 1), x1 = std::min(x0 + 1, iw - 1);
        const double ty = fy - y0, tx = fx - x0;
        const float* p = in.data() + size_t{k} * ih * iw;
        const double top = p[y0 * iw + x0] * (1 - tx) + p[y0 * iw + x1] * tx;
        const double bottom = p[y1 * iw + x0] * (1 - tx) + p[y1 * iw + x1] * tx;
        out[(size_t{k} * oh + y) * ow + x] = static_cast<float>(top * (1 - ty) + bottom * ty);
      }
  return out;
}

// Runs a built net on `inputs`; the outputs are pre-filled with NaN, so that every value is written.
std::vector<std::vector<float>> run(const Blobs& blobs, const std::vector<std::vector<float>>& inputs,
                                    const std::vector<size_t>& outputSizes) {
  LiveNet live(blobs, kUnwritten);
  EXPECT_EQ(live.result, 0u);
  if (live.result != 0) return {};
  std::vector<std::vector<float>> outs;
  for (size_t size : outputSizes) outs.emplace_back(size, std::numeric_limits<float>::quiet_NaN());
  for (size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(ZelN_SetInputData(live.net, uint32_t(i), const_cast<float*>(inputs[i].data())), 0u);
  for (size_t i = 0; i < outs.size(); ++i)
    EXPECT_EQ(ZelN_SetOutputData(live.net, uint32_t(i), outs[i].data()), 0u);
  EXPECT_EQ(ZelN_Forward(live.net, 0), 0u);
  return outs;
}

// The scratch blocks of a built net's layers of OpenCL class `id`, in net order: the tensors of the
// memory plan's blocks that their class word 4 names.
std::vector<const Tensor*> scratchBlocks(const Blobs& blobs, uint32_t id, uint32_t slotWord = 0) {
  if (slotWord == 0) slotWord = ocl::layoutOf(id).scratchSlot[0];
  const uint8_t* net = blobs.net.data();
  const auto& h = *reinterpret_cast<const NetHeader*>(net);
  const auto* plan = reinterpret_cast<const uint32_t*>(net + h.memPlan);
  std::vector<const Tensor*> out;
  for (uint32_t i = 0; i < h.ops.count; ++i) {
    const uint32_t layer = load<uint32_t>(net, h.ops.offset + 4 * i);
    const auto* env =
        reinterpret_cast<const uint32_t*>(net + reinterpret_cast<const LayerHead*>(net + layer)->opEnv);
    if (env[0] != tagOf(id)) continue;
    const uint32_t block = env[slotWord];
    out.push_back(block < plan[5]
                      ? reinterpret_cast<const Tensor*>(net + load<uint32_t>(net, plan[6] + 4 * block) + 8)
                      : nullptr);
  }
  return out;
}

// The integer form of a layer's float constants: the first as uint8 (zero point 128, steps of 1/64),
// the others as int32 (zero point -3, steps of 1/128). `integers` false gives the floats that those
// integers stand for, which half floats hold exactly, so that the two forms are one layer.
void integerConstants(LayerSpec& s, bool integers) {
  for (size_t k = 0; k < s.constants.size(); ++k) {
    builder::Constant& c = s.constants[k];
    const bool bytes = k == 0;
    const int32_t zeroPoint = bytes ? 128 : -3;
    const float scale = bytes ? 1.0f / 64 : 1.0f / 128;
    const size_t count = c.bytes.size() / sizeof(float);
    std::vector<int32_t> q(count);
    for (size_t i = 0; i < count; ++i) {
      const long v = std::lround(load<float>(c.bytes.data(), 4 * i) / scale) + zeroPoint;
      q[i] = bytes ? static_cast<int32_t>(std::clamp(v, 0L, 255L)) : static_cast<int32_t>(v);
    }
    if (!integers) {
      for (size_t i = 0; i < count; ++i) store<float>(c.bytes.data(), 4 * i, float(q[i] - zeroPoint) * scale);
      continue;
    }
    c.type = bytes ? DType::kUint8 : DType::kInt32;
    c.zeroPoint = zeroPoint, c.scale = scale;
    c.bytes.assign(count * (bytes ? 1 : 4), 0);
    for (size_t i = 0; i < count; ++i) {
      if (bytes)
        c.bytes[i] = static_cast<uint8_t>(q[i]);
      else
        store<int32_t>(c.bytes.data(), 4 * i, q[i]);
    }
  }
}

// Lays every constant of a built net out again at the end of its parameter blob, with padded rows and
// slices: in the 4-D layouts (0, 4, 18, 19) rows of w values w + 3 elements apart (a0) in slices of
// h + 1 rows (a1); in the others rows of h x w x d values rounded up to 8 elements (a0) and slices of c
// rows rounded up to 16 (a1). The padding holds 0xFF bytes, NaN in a float, so that a reader that
// takes the values packed meets it.
void padConstants(Blobs& blobs) {
  const auto multiple = [](uint64_t x, uint64_t q) { return (x + q - 1) / q * q; };
  Net* net = reinterpret_cast<Net*>(blobs.net.data());
  for (uint32_t i = 0; i < header(net)->ops.count; ++i) {
    const LayerHead* layer = at<LayerHead>(net, arrayData(net, header(net)->ops)[i]);
    for (uint32_t k = 0; k < layer->constants.count; ++k) {
      Tensor& t = *at<Tensor>(net, listAt(net, layer->constants, k));
      if (t.dataRef == 0) continue;
      const uint64_t d = std::max(t.d, 1u);
      uint64_t x, y, z, rowPitch, slicePitch;
      if (t.layout == 0 || t.layout == 4 || t.layout == 18 || t.layout == 19) {
        x = t.w, y = t.h, z = t.c * d * t.n;
        t.extents[0] = static_cast<uint32_t>(x + 3), t.extents[1] = static_cast<uint32_t>(y + 1);
        rowPitch = x + 3, slicePitch = rowPitch * (y + 1);
      } else {
        x = t.h * t.w * d, y = t.c, z = t.n;
        t.extents[0] = 8, t.extents[1] = 16;
        rowPitch = multiple(x, 8), slicePitch = multiple(rowPitch * y, 16);
      }
      const size_t es = t.dataType & 15, from = t.dataRef - kBaseBias;
      const std::vector<uint8_t> values(blobs.param.begin() + from,
                                        blobs.param.begin() + from + x * y * z * es);
      const size_t to = multiple(blobs.param.size(), 128);
      blobs.param.resize(to + ((z - 1) * slicePitch + (y - 1) * rowPitch + x) * es, 0xFF);
      for (uint64_t s = 0; s < z; ++s)
        for (uint64_t r = 0; r < y; ++r)
          std::memcpy(&blobs.param[to + (s * slicePitch + r * rowPitch) * es], &values[(s * y + r) * x * es],
                      x * es);
      t.dataRef = static_cast<uint32_t>(to + kBaseBias);
    }
  }
  header(net)->paramSize = static_cast<uint32_t>(blobs.param.size());
}

class OpenClNet : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ocl::forceStorage(GetParam()); }
  void TearDown() override { ocl::forceStorage(-1); }
};

TEST_P(OpenClNet, GraphMatchesTheCpu) {
  constexpr uint32_t kPh = kH / 2, kPw = kW / 2;
  // One set of weights for all three nets: the builders draw them in the same order.
  const auto gpuGraph = [](NetBuilder& b, Lcg lcg) {
    const auto x = b.input(1, 3, kH, kW);
    const auto a = b.layer(conv(x, 3, 5, 3, 1, true, lcg))[0];
    const auto d = b.layer(conv(a, 5, 5, 3, 5, false, lcg))[0];
    const auto s = b.layer(add(a, d))[0];
    const auto p = b.layer(maxPool(s))[0];
    const auto r = b.layer(resize(p, kH, kW))[0];
    const auto cat = b.layer(concat({x, s, r}))[0];
    const auto mix = b.layer(conv(cat, 13, 5, 1, 1, false, lcg))[0];
    b.output(b.layer(softmax(mix))[0]);
  };
  Lcg lcg(7);
  const std::vector<float> x = Lcg(99).fill(3 * kH * kW);

  // The CPU in two nets, with the resize between them.
  NetBuilder head;
  {
    Lcg w = lcg;
    const auto in = head.input(1, 3, kH, kW);
    const auto a = head.layer(conv(in, 3, 5, 3, 1, true, w))[0];
    const auto d = head.layer(conv(a, 5, 5, 3, 5, false, w))[0];
    const auto s = head.layer(add(a, d))[0];
    head.output(s);
    head.output(head.layer(maxPool(s))[0]);
  }
  Blobs headBlobs;
  ASSERT_EQ(head.build(headBlobs), 0u) << head.error();
  const auto headOut = run(headBlobs, {x}, {5 * kH * kW, 5 * kPh * kPw});
  ASSERT_EQ(headOut.size(), 2u);
  const std::vector<float> r = naiveResize(headOut[1], 5, kPh, kPw, kH, kW);
  NetBuilder tail;
  {
    Lcg w = lcg;
    // The tail's weights follow the head's in the draw.
    w.fill(5 * 3 * 9), w.fill(5), w.fill(5 * 9), w.fill(5);
    const auto in = tail.input(1, 3, kH, kW);
    const auto s = tail.input(1, 5, kH, kW);
    const auto rr = tail.input(1, 5, kH, kW);
    const auto cat = tail.layer(concat({in, s, rr}))[0];
    const auto mix = tail.layer(conv(cat, 13, 5, 1, 1, false, w))[0];
    tail.output(tail.layer(softmax(mix))[0]);
  }
  Blobs tailBlobs;
  ASSERT_EQ(tail.build(tailBlobs), 0u) << tail.error();
  const auto want = run(tailBlobs, {x, headOut[0], r}, {5 * kH * kW});
  ASSERT_EQ(want.size(), 1u);

  for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
    SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
    NetBuilder b(1, Target{BackendId::kOpenCl, activations});
    gpuGraph(b, lcg);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    const auto got = run(blobs, {x}, {5 * kH * kW});
    ASSERT_EQ(got.size(), 1u);
    const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-4f;
    for (size_t i = 0; i < got[0].size(); ++i) ASSERT_NEAR(got[0][i], want[0][i], tolerance) << "at " << i;
  }
}

// Constants that the parameter blob holds with padded rows and slices: a convolution's weights (rows
// rounded up to a quantum) and bias, and a per-element scale whose maps lie in 4-D rows and slices of
// their own pitches. The CPU and OpenCL nets read the values that the padding surrounds: each gives
// the bits of its packed net, and those match a plain reference of the unpadded values.
TEST_P(OpenClNet, PaddedConstantsReadAsPacked) {
  constexpr uint32_t kC = 4;
  Lcg lcg(31);
  LayerSpec c = conv(TensorId{0}, 3, kC, 3, 1, false, lcg);
  c.constants[0].layout = static_cast<uint32_t>(Layout::kWeights);
  LayerSpec scale{.opType = 25};
  scale.constants = {builder::floats(lcg.fill(kC * kH * kW), 1, kC, kH, kW),
                     builder::floats(lcg.fill(kC * kH * kW), 1, kC, kH, kW)};
  const std::vector<float> x = Lcg(32).fill(3 * kH * kW);

  // The convolution over a zero border, then value x factor + offset.
  std::vector<float> bordered(3 * (kH + 2) * (kW + 2), 0.0f);
  for (uint32_t k = 0; k < 3; ++k)
    for (uint32_t r = 0; r < kH; ++r)
      std::copy_n(&x[(k * kH + r) * kW], kW, &bordered[(k * (kH + 2) + r + 1) * (kW + 2) + 1]);
  const testing::NaiveResult sums =
      testing::naiveConv({3, kH + 2, kW + 2, (kH + 2) * (kW + 2), kC, kH, kW, kH * kW, 3, 3, 1, 1, 1, 1},
                         bordered.data(), floatsOf(c, 0).data(), floatsOf(c, 1).data());
  const std::vector<float> factor = floatsOf(scale, 0), offset = floatsOf(scale, 1);

  const auto graph = [&](NetBuilder& b) {
    const auto in = b.input(1, 3, kH, kW);
    LayerSpec cs = c, ss = scale;
    cs.inputs = {in};
    ss.inputs = {b.layer(cs)[0]};
    b.output(b.layer(ss)[0]);
  };
  for (const BackendId backend : {BackendId::kCpu, BackendId::kOpenCl}) {
    SCOPED_TRACE(backend == BackendId::kCpu ? "CPU" : "OpenCL");
    NetBuilder b(1, Target{backend, backend == BackendId::kCpu ? DType::kNone : DType::kFloat32});
    graph(b);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    const auto packed = run(blobs, {x}, {kC * kH * kW});
    ASSERT_EQ(packed.size(), 1u);
    for (size_t i = 0; i < packed[0].size(); ++i) {
      const double want = sums.value[i] * factor[i] + offset[i];
      ASSERT_NEAR(packed[0][i], want, 1e-5 * (1 + sums.magnitude[i] * std::fabs(factor[i]))) << "at " << i;
    }
    padConstants(blobs);
    const auto padded = run(blobs, {x}, {kC * kH * kW});
    ASSERT_EQ(padded.size(), 1u);
    EXPECT_EQ(padded[0], packed[0]);

    // A 4-D row pitch shorter than the row describes no layout: the net is refused.
    Net* net = reinterpret_cast<Net*>(blobs.net.data());
    const LayerHead* last = at<LayerHead>(net, arrayData(net, header(net)->ops)[1]);
    at<Tensor>(net, listAt(net, last->constants, 0))->extents[0] = kW - 1;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(LiveNet(blobs, kUnwritten).result, 2u);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("damaged net block: constant layout"),
              std::string::npos);
  }
}

// Scratch comes from the memory plan, shared between layers: the Winograd tiles in a float buffer
// block, which stays a buffer in image storage, and an element-wise chain's intermediate in a block of
// its output's geometry. The net matches the CPU.
TEST_P(OpenClNet, ScratchLivesInSharedWorkspaceBlocks) {
  constexpr uint32_t kC = 16;  // Winograd's least
  const auto graph = [](NetBuilder& b, Lcg lcg) {
    const auto x = b.input(1, kC, kH, kW);
    const auto a = b.layer(conv(x, kC, kC, 3, 1, true, lcg))[0];
    const auto c = b.layer(conv(a, kC, kC, 3, 1, false, lcg))[0];
    LayerSpec sum = add(x, a);
    sum.inputs.push_back(c);
    b.output(b.layer(sum)[0]);
  };
  const Lcg lcg(5);
  // Small inputs keep the sums of two 3 x 3 x 16 layers within the reach of half floats.
  std::vector<float> x = Lcg(6).fill(kC * kH * kW);
  for (float& v : x) v /= 8;
  NetBuilder cpu;
  graph(cpu, lcg);
  Blobs cpuBlobs;
  ASSERT_EQ(cpu.build(cpuBlobs), 0u) << cpu.error();
  const auto want = run(cpuBlobs, {x}, {kC * kH * kW});
  ASSERT_EQ(want.size(), 1u);
  for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
    SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
    NetBuilder b(1, Target{BackendId::kOpenCl, activations});
    graph(b, lcg);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    const auto tiles = scratchBlocks(blobs, ocl::kOclWinogradClass);
    ASSERT_EQ(tiles.size(), 2u);
    ASSERT_NE(tiles[0], nullptr);
    EXPECT_EQ(tiles[0], tiles[1]);
    EXPECT_EQ(tiles[0]->layout, static_cast<uint32_t>(Layout::kVector));
    EXPECT_EQ(tiles[0]->dataType, static_cast<uint32_t>(DType::kFloat32));
    const auto between = scratchBlocks(blobs, ocl::kOclEltwiseClass, ocl::kEltwiseIntermediateSlotWord);
    ASSERT_EQ(between.size(), 1u);
    ASSERT_NE(between[0], nullptr);
    EXPECT_EQ(between[0]->layout, static_cast<uint32_t>(Layout::kPlanar));
    EXPECT_EQ(between[0]->dataType, static_cast<uint32_t>(activations));
    EXPECT_EQ(between[0]->c, kC);
    const auto got = run(blobs, {x}, {kC * kH * kW});
    ASSERT_EQ(got.size(), 1u);
    const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-4f;
    for (size_t i = 0; i < got[0].size(); ++i) ASSERT_NEAR(got[0][i], want[0][i], tolerance) << "at " << i;
  }
}

// Inputs are uploaded before any layer runs and outputs read after the last one, wherever the graph
// declares them: an input declared after layers and an output declared before more of them keep their
// blocks through the whole run (every tensor here has one geometry, so blocks are shared). Against
// plain 1 x 1 convolutions.
TEST_P(OpenClNet, InputsAndOutputsDeclaredBetweenLayersKeepTheirBlocks) {
  constexpr uint32_t kC = 3, kPlane = kH * kW;
  Lcg lcg(9);
  const std::vector<float> x = Lcg(10).fill(kC * kPlane), y = Lcg(11).fill(kC * kPlane);
  // The same draws: each layer's weights, then its biases.
  const auto pointwise = [&](const std::vector<float>& in) {
    const std::vector<float> w = lcg.fill(kC * kC), bias = lcg.fill(kC);
    std::vector<float> out(kC * kPlane);
    for (uint32_t o = 0; o < kC; ++o)
      for (uint32_t p = 0; p < kPlane; ++p) {
        double sum = bias[o];
        for (uint32_t i = 0; i < kC; ++i) sum += double(w[o * kC + i]) * in[i * kPlane + p];
        out[o * kPlane + p] = float(sum);
      }
    return out;
  };
  const std::vector<float> wantA = pointwise(x);
  std::vector<float> wantS = pointwise(wantA);
  for (size_t i = 0; i < wantS.size(); ++i) wantS[i] += y[i];
  // The CPU plans its tensors by the same lives.
  for (const BackendId backend : {BackendId::kCpu, BackendId::kOpenCl}) {
    SCOPED_TRACE(backend == BackendId::kCpu ? "CPU" : "OpenCL");
    NetBuilder b(1, Target{backend});
    Lcg draw(9);
    const auto a = b.layer(conv(b.input(1, kC, kH, kW), kC, kC, 1, 1, false, draw))[0];
    b.output(a);
    const auto c = b.layer(conv(a, kC, kC, 1, 1, false, draw))[0];
    b.output(b.layer(add(c, b.input(1, kC, kH, kW)))[0]);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    const auto got = run(blobs, {x, y}, {kC * kPlane, kC * kPlane});
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < wantA.size(); ++i) {
      ASSERT_NEAR(got[0][i], wantA[i], 1e-5f) << "a at " << i;
      ASSERT_NEAR(got[1][i], wantS[i], 1e-5f) << "sum at " << i;
    }
  }
}

// Two branches from two inputs, and a third output that reads both. A partial run from input 0 to
// output 0 runs only the first branch: the other outputs keep what the caller left in them.
TEST_P(OpenClNet, PartialRunLeavesTheOtherOutputsAlone) {
  Lcg lcg(3);
  NetBuilder b(1, Target{BackendId::kOpenCl, DType::kFloat32, true});
  const auto x0 = b.input(1, 3, kH, kW);
  const auto x1 = b.input(1, 5, kH, kW);
  const auto a = b.layer(conv(x0, 3, 5, 3, 1, false, lcg))[0];
  const auto p = b.layer(maxPool(x1))[0];
  b.output(a);
  b.output(p);
  b.output(b.layer(add(a, x1))[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet live(blobs, kUnwritten);
  ASSERT_EQ(live.result, 0u);
  const std::vector<float> in0 = Lcg(5).fill(3 * kH * kW), in1 = Lcg(6).fill(5 * kH * kW);
  const auto filled = [](size_t n) { return std::vector<float>(n, std::numeric_limits<float>::quiet_NaN()); };
  std::vector<float> out0 = filled(5 * kH * kW), out1 = filled(5 * (kH / 2) * (kW / 2)),
                     out2 = filled(5 * kH * kW);
  ZelN_SetInputData(live.net, 0, const_cast<float*>(in0.data()));
  ZelN_SetInputData(live.net, 1, const_cast<float*>(in1.data()));
  ZelN_SetOutputData(live.net, 0, out0.data());
  ZelN_SetOutputData(live.net, 1, out1.data());
  ZelN_SetOutputData(live.net, 2, out2.data());
  Net* net = reinterpret_cast<Net*>(live.net);
  const NetOps* ops = mf_ZelN_GetNetOps(static_cast<uint32_t>(BackendId::kOpenCl));
  const uint32_t first[] = {0}, second[] = {1}, bad[] = {3};
  // Input 1 does not cut the path from input 0 to output 0; a failed set-up keeps the full lists.
  EXPECT_EQ(ops->partialRun(net, second, 1, first, 1), 8u);
  EXPECT_EQ(ops->partialRun(net, bad, 1, first, 1), 2u);
  EXPECT_EQ(ops->partialRun(net, first, 1, bad, 1), 2u);
  ASSERT_EQ(ops->partialRun(net, first, 1, first, 1), 0u);
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  for (const float v : out1) ASSERT_TRUE(std::isnan(v));
  for (const float v : out2) ASSERT_TRUE(std::isnan(v));
  const std::vector<float> partial = out0;
  for (const float v : partial) ASSERT_FALSE(std::isnan(v));
  // The whole net agrees on the branch that the partial run computed.
  ASSERT_EQ(
      ops->partialRun(net, std::vector<uint32_t>{0, 1}.data(), 2, std::vector<uint32_t>{0, 1, 2}.data(), 3),
      0u);
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  EXPECT_EQ(out0, partial);
  for (const float v : out1) ASSERT_FALSE(std::isnan(v));
  for (size_t i = 0; i < out2.size(); ++i) ASSERT_NEAR(out2[i], out0[i] + in1[i], 1e-5f);
  // Reset lists are empty, of their main lists' capacities, and the net stays on them: the next
  // partial run rebuilds them, and one over every input and output computes the whole net again.
  ASSERT_EQ(ops->partialRun(net, first, 1, first, 1), 0u);
  ASSERT_EQ(mf_ZelN_ResetPartialLists(net), 0u);
  const NetHeader& h = *header(net);
  EXPECT_EQ(h.altInputs.count + h.altOps.count + h.altOutputs.count, 0u);
  EXPECT_EQ(h.altInputs.capacity, h.inputs.capacity);
  EXPECT_EQ(h.altOps.capacity, h.ops.capacity);
  EXPECT_EQ(h.altOutputs.capacity, h.outputs.capacity);
  EXPECT_NE(h.flags & kPartialRun, 0u);
  ASSERT_EQ(ops->partialRun(net, std::vector<uint32_t>{1}.data(), 1, std::vector<uint32_t>{1}.data(), 1), 0u);
  std::fill(out1.begin(), out1.end(), std::numeric_limits<float>::quiet_NaN());
  std::fill(out2.begin(), out2.end(), std::numeric_limits<float>::quiet_NaN());
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  for (const float v : out1) ASSERT_FALSE(std::isnan(v));
  for (const float v : out2) ASSERT_TRUE(std::isnan(v));
  ASSERT_EQ(
      ops->partialRun(net, std::vector<uint32_t>{0, 1}.data(), 2, std::vector<uint32_t>{0, 1, 2}.data(), 3),
      0u);
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  for (size_t i = 0; i < out2.size(); ++i) ASSERT_NEAR(out2[i], out0[i] + in1[i], 1e-5f);
}

// A one-layer net: its inputs (c, h, w) and its layer, built alike for the CPU and for OpenCL.
struct OneLayerRow {
  const char* name;
  std::vector<std::array<uint32_t, 3>> inputs;  // c, h, w
  LayerSpec (*layer)(const std::vector<TensorId>& ins, Lcg& lcg);
  size_t count = 0;  ///< output values; 0 takes them from the net's output dims
};

// Each row's net on OpenCL, in float and half activations, against the same net on the CPU.
void expectMatchesTheCpu(std::span<const OneLayerRow> rows) {
  for (const OneLayerRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::vector<float>> inputs;
    const auto build = [&](NetBuilder& b) {
      Lcg lcg(17);
      std::vector<TensorId> ins;
      for (const auto& shape : row.inputs) ins.push_back(b.input(1, shape[0], shape[1], shape[2]));
      b.output(b.layer(row.layer(ins, lcg))[0]);
    };
    for (size_t i = 0; i < row.inputs.size(); ++i)
      inputs.push_back(
          Lcg(uint32_t(40 + i)).fill(size_t{row.inputs[i][0]} * row.inputs[i][1] * row.inputs[i][2]));
    NetBuilder cpu;
    build(cpu);
    Blobs cpuBlobs;
    ASSERT_EQ(cpu.build(cpuBlobs), 0u) << cpu.error();
    uint32_t dims[5] = {};
    {
      LiveNet live(cpuBlobs, kUnwritten);
      ASSERT_EQ(live.result, 0u);
      ZelN_GetOutputDims(live.net, 0, dims, 5);
    }
    const size_t count = row.count != 0 ? row.count : size_t{dims[0]} * dims[1] * dims[2] * dims[3];
    ASSERT_GT(count, 0u);
    const auto want = run(cpuBlobs, inputs, {count});
    ASSERT_EQ(want.size(), 1u);
    // Half activations round every input and result to 11 bits: the tolerance follows the inputs' range.
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      NetBuilder gpu(1, Target{BackendId::kOpenCl, activations});
      build(gpu);
      Blobs gpuBlobs;
      ASSERT_EQ(gpu.build(gpuBlobs), 0u) << gpu.error();
      const auto got = run(gpuBlobs, inputs, {count});
      ASSERT_EQ(got.size(), 1u);
      const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-4f;
      for (size_t i = 0; i < count; ++i)
        ASSERT_NEAR(got[0][i], want[0][i], tolerance * std::max(1.0f, std::fabs(want[0][i]))) << "at " << i;
    }
  }
}

// One-layer nets of the other classes and layer words, against the same layer on the CPU.
TEST_P(OpenClNet, OneLayerNetsMatchTheCpu) {
  const auto eltwise = [](uint32_t method, uint32_t activation) {
    return [=](uint8_t* r) {
      std::memcpy(r + 32, &method, 4);
      std::memcpy(r + 80, &activation, 4);
    };
  };
  static const auto kEltwise = eltwise;
  const OneLayerRow
      rows[] =
          {
              {"deconvolution 4x4 stride 2 pad 1", {{5, kH, kW}}, deconv4x4},
              {"deconvolution 3x3 stride 2 pad 1, enlarged by a row and a column",
               {{4, kH, kW}},
               (deconvS2<3, 4, 2, false, 1, 1>)},
              {"deconvolution 3x3 stride 2 pad 1, enlarged past its bottom and right pads",
               {{4, kH, kW}},
               (deconvS2<3, 4, 2, false, 3, 2>)},
              {"deconvolution 2x2 stride 2 in groups, unpadded, enlarged at the top and left",
               {{4, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg& lcg) {
                 LayerSpec s{.opType = static_cast<uint32_t>(OpType::kDeConv), .inputs = {in[0]}};
                 s.constants = {builder::floats(lcg.fill(4 * 2 * 4), 4, 2, 2, 2),
                                builder::floats(lcg.fill(4), 4)};
                 s.params = [](uint8_t* r) {
                   auto& L = *reinterpret_cast<DeConvLayer*>(r);
                   L.group = 2, L.numOutput = 4, L.kernelH = L.kernelW = 2, L.strideH = L.strideW = 2;
                   L.dilationH = L.dilationW = 1, L.hasBias = 1;
                   r[139] = 2, r[140] = 1;
                 };
                 return s;
               }},
              {"convolution 5x3 stride 2 dilated, 13 channels in groups",
               {{13, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg& lcg) {
                 LayerSpec s{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {in[0]}};
                 s.constants = {builder::floats(lcg.fill(13 * 5 * 3), 13, 1, 5, 3),
                                builder::floats(lcg.fill(13), 13)};
                 s.params = [](uint8_t* r) {
                   auto& L = *reinterpret_cast<ConvLayer*>(r);
                   L.group = 13, L.numOutput = 13, L.kernelH = 5, L.kernelW = 3, L.strideH = L.strideW = 2;
                   L.dilationH = 2, L.dilationW = 1, L.padTop = 4, L.padBottom = 4,
                   L.padLeft = L.padRight = 1;
                   L.hasBias = 1, L.activation = static_cast<uint32_t>(FusedActivation::kRelu6);
                 };
                 return s;
               }},
              {"Winograd convolution 3x3, 16 -> 17 channels with ReLU",
               {{16, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg& lcg) {
                 return conv(in[0], 16, 17, 3, 1, true, lcg);
               }},
              {"direct convolution 3x3, 16 -> 17 channels in groups",
               {{16, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg& lcg) {
                 return conv(in[0], 16, 16, 3, 2, true, lcg);
               }},
              {"average pooling 3x3 stride 2 padded",
               {{5, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) {
                 LayerSpec s{.opType = static_cast<uint32_t>(OpType::kPooling), .inputs = {in[0]}};
                 s.params = [](uint8_t* r) {
                   auto& L = *reinterpret_cast<PoolingLayer*>(r);
                   L.sizeRule = 2, L.kernelH = L.kernelW = 3, L.strideH = L.strideW = 2, L.method = 1;
                   L.padTop = L.padLeft = L.padBottom = L.padRight = 1;
                 };
                 return s;
               }},
              {"global average pooling",
               {{13, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) {
                 LayerSpec s{.opType = static_cast<uint32_t>(OpType::kPooling), .inputs = {in[0]}};
                 s.params = [](uint8_t* r) {
                   auto& L = *reinterpret_cast<PoolingLayer*>(r);
                   L.sizeRule = 2, L.globalPooling = 1, L.kernelH = kH, L.kernelW = kW,
                   L.strideH = L.strideW = 1;
                   L.method = 1;
                 };
                 return s;
               },
               13},
              {"eltwise product",
               {{5, kH, kW}, {5, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) {
                 return LayerSpec{.opType = static_cast<uint32_t>(OpType::kEltwise),
                                  .inputs = in,
                                  .params = kEltwise(0, 0)};
               }},
              {"eltwise maximum with ReLU",
               {{13, kH, kW}, {13, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) {
                 return LayerSpec{.opType = static_cast<uint32_t>(OpType::kEltwise),
                                  .inputs = in,
                                  .params = kEltwise(2, 1)};
               }},
              {"eltwise sum with a channel vector",
               {{5, kH, kW}, {5, 1, 1}},
               [](const std::vector<TensorId>& in, Lcg&) {
                 return LayerSpec{.opType = static_cast<uint32_t>(OpType::kEltwise),
                                  .inputs = in,
                                  .params = kEltwise(1, 0)};
               }},
              {"softmax along axis 2",
               {{5, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) {
                 LayerSpec s{.opType = static_cast<uint32_t>(OpType::kSoftmax), .inputs = in};
                 s.params = [](uint8_t* r) { store<uint32_t>(r, 32, 2); };
                 return s;
               }},
              {"softmax along rows of 100",
               {{2, 3, 100}},
               [](const std::vector<TensorId>& in, Lcg&) {
                 LayerSpec s{.opType = static_cast<uint32_t>(OpType::kSoftmax), .inputs = in};
                 s.params = [](uint8_t* r) { store<uint32_t>(r, 32, 3); };
                 return s;
               }},
              {"max pooling of 1x1 windows, stride 2",
               {{3, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) {
                 LayerSpec s{.opType = static_cast<uint32_t>(OpType::kPooling), .inputs = in};
                 s.params = [](uint8_t* r) {
                   auto& L = *reinterpret_cast<PoolingLayer*>(r);
                   L.sizeRule = 2, L.kernelH = L.kernelW = 1, L.strideH = L.strideW = 2, L.method = 0;
                 };
                 return s;
               }},
              {"maximum along whole rows",
               {{3, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) {
                 LayerSpec s{.opType = static_cast<uint32_t>(OpType::kPooling), .inputs = in};
                 s.params = [](uint8_t* r) {
                   auto& L = *reinterpret_cast<PoolingLayer*>(r);
                   L.sizeRule = 2, L.kernelH = 1, L.kernelW = kW, L.strideH = L.strideW = 1, L.method = 0;
                 };
                 return s;
               },
               3 * kH},
              {"average along whole rows",
               {{3, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) {
                 LayerSpec s{.opType = static_cast<uint32_t>(OpType::kPooling), .inputs = in};
                 s.params = [](uint8_t* r) {
                   auto& L = *reinterpret_cast<PoolingLayer*>(r);
                   L.sizeRule = 2, L.kernelH = 1, L.kernelW = kW, L.strideH = L.strideW = 1, L.method = 1;
                 };
                 return s;
               },
               3 * kH},
              {"softmax along axis 3",
               {{5, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) {
                 LayerSpec s{.opType = static_cast<uint32_t>(OpType::kSoftmax), .inputs = in};
                 s.params = [](uint8_t* r) { store<uint32_t>(r, 32, 3); };
                 return s;
               }},
              {"ReLU",
               {{5, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) { return LayerSpec{.opType = 4, .inputs = in}; }},
              {"ReLU6",
               {{5, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) { return LayerSpec{.opType = 34, .inputs = in}; }},
              {"PReLU", {{5, kH, kW}}, prelu},
              {"sigmoid",
               {{13, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) { return LayerSpec{.opType = 11, .inputs = in}; }},
              {"tanh",
               {{3, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) { return LayerSpec{.opType = 43, .inputs = in}; }},
              {"hardswish",
               {{5, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) { return LayerSpec{.opType = 52, .inputs = in}; }},
              {"hardsigmoid",
               {{5, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) {
                 LayerSpec s{.opType = 116, .inputs = in};
                 s.params = [](uint8_t* r) {
                   store<float>(r, 32, 0.4f);
                   store<float>(r, 36, 0.5f);
                 };
                 return s;
               }},
              {"scale per channel with ReLU6",
               {{5, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg& lcg) {
                 LayerSpec s{.opType = 25, .inputs = in};
                 s.constants = {builder::floats(lcg.fill(5), 5), builder::floats(lcg.fill(5), 5)};
                 s.constants[0].layout = s.constants[1].layout = 2;
                 s.params = [](uint8_t* r) { store<uint32_t>(r, 44, 2); };
                 return s;
               }},
              {"scale per element", {{3, kH, kW}}, scalePerElement},
              {"reshape channels first",
               {{6, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) {
                 LayerSpec s{.opType = 10, .inputs = in};
                 s.params = [](uint8_t* r) {
                   const int32_t dims[4] = {0, 3, 2 * kH, kW};
                   std::memcpy(r + 32, dims, 16);
                 };
                 return s;
               }},
              {"reshape channels last",
               {{6, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) {
                 LayerSpec s{.opType = 10, .inputs = in};
                 s.params = [](uint8_t* r) {
                   const int32_t dims[4] = {0, 2, -1, kW};
                   std::memcpy(r + 32, dims, 16);
                   store<uint32_t>(r, 48, 4);
                 };
                 return s;
               }},
              {"nearest resize 17x19 -> 23x11, truncating",
               {{5, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) {
                 LayerSpec s{.opType = 33, .inputs = in};
                 s.params = [](uint8_t* r) {
                   store<uint32_t>(r, 40, 23);
                   store<uint32_t>(r, 44, 11);
                 };
                 return s;
               }},
              {"nearest resize 17x19 -> 6x40, corners aligned",
               {{3, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) {
                 LayerSpec s{.opType = 33, .inputs = in};
                 s.params = [](uint8_t* r) {
                   store<uint32_t>(r, 32, 1);
                   store<uint32_t>(r, 40, 6);
                   store<uint32_t>(r, 44, 40);
                 };
                 return s;
               }},
              {"bilinear resize 17x19 -> 23x11, corners aligned",
               {{3, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) { return resize(in[0], 23, 11, true, false); }},
              {"bilinear resize 17x19 -> 9x40, pixel centres",
               {{3, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) { return resize(in[0], 9, 40, false, true); }},
              {"bilinear resize 17x19 -> 40x9, neither",
               {{2, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) { return resize(in[0], 40, 9, false, false); }},
              {"upsample by 3 with a multiplier",
               {{5, 7, 9}},
               [](const std::vector<TensorId>& in, Lcg&) {
                 LayerSpec s{.opType = 19, .inputs = in};
                 s.params = [](uint8_t* r) {
                   store<float>(r, 32, -1.5f);
                   store<int32_t>(r, 36, 3);
                 };
                 return s;
               }},
              {"mean across the channels",
               {{5, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) { return reduction(in, 0, true); }},
              {"maximum across the channels",
               {{13, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) { return reduction(in, 5, true); }},
              {"sum across the plane",
               {{5, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) { return reduction(in, 1, false); },
               5},
              {"mean across the plane",
               {{3, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) { return reduction(in, 0, false); },
               3},
              {"permute to channels last",
               {{5, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) { return permute(in, {0, 2, 3, 1}); }},
              {"permute columns first",
               {{3, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) { return permute(in, {0, 3, 1, 2}); }},
              {"permute rows and columns",
               {{5, kH, kW}},
               [](const std::vector<TensorId>& in, Lcg&) { return permute(in, {0, 1, 3, 2}); }},
              {"depth to space, blocks of 2 outside the channel",
               {{12, 8, 9}},
               [](const std::vector<TensorId>& in, Lcg&) { return spaceDepth(in, 28, 2, 0); }},
              {"depth to space, blocks of 3 inside the channel",
               {{18, 5, 6}},
               [](const std::vector<TensorId>& in, Lcg&) { return spaceDepth(in, 28, 3, 1); }},
              {"space to depth, blocks of 2 outside the channel",
               {{3, 16, 18}},
               [](const std::vector<TensorId>& in, Lcg&) { return spaceDepth(in, 29, 2, 0); }},
              {"space to depth, blocks of 3 inside the channel",
               {{2, 15, 18}},
               [](const std::vector<TensorId>& in, Lcg&) { return spaceDepth(in, 29, 3, 1); }},
              {"concatenation along rows",
               {{3, kH, kW}, {3, 5, kW}},
               [](const std::vector<TensorId>& in, Lcg&) {
                 LayerSpec s{.opType = static_cast<uint32_t>(OpType::kConcat), .inputs = in};
                 s.params = [](uint8_t* r) { reinterpret_cast<ConcatLayer*>(r)->axis = 2; };
                 return s;
               }},
          };
  expectMatchesTheCpu(rows);
}

// A deconvolution that enlarges its output runs through the border stage: the kernel writes the full
// result into an intermediate Q, which "padding_remove" crops into the output, or "padding_constant"
// copies where Q's margins are all 0. Built nets against the CPU, and stored nets whose words move
// Q's offsets (enlargement bytes at the bottom and right in place of those at the top and left, for
// the same output) or shrink its margins: the output's elements outside Q then hold the pad value.
TEST_P(OpenClNet, DeconvolutionBorderStageMatchesTheCpu) {
  static constexpr float kPadValue = 0.75f;
  static constexpr uint32_t kIn[3] = {4, 7, 9};  // c, h, w
  struct Case {
    const char* name;
    uint32_t k;
    int32_t pad;
    std::array<uint8_t, 4> grow;     ///< bytes 139-142: top, left, bottom, right
    std::array<int32_t, 4> margins;  ///< the builder's: top, left, bottom, right
    std::array<uint8_t, 4> stored;   ///< the bytes a stored net holds instead
    std::array<int32_t, 4> storedMargins;
    int padded;  ///< rows and columns of the pad value: 0 none, -1 the first, 1 the last
  };
  static const Case kCases[] = {
      {"3x3 pad 1 enlarged at the bottom and right: Q cropped", 3, 1, {0, 0, 1, 1}, {1, 1, 0, 0}},
      {"4x4 pad 1 enlarged at the top and left: Q is the output", 4, 1, {1, 1, 0, 0}, {0, 0, 0, 0}},
      {"4x4 pad 2 enlarged at the top: Q cropped by offsets 1 and 2", 4, 2, {1, 0, 0, 0}, {1, 2, 1, 2}},
      {"unpadded 2x2 enlarged at the top and left: Q starts before the full result",
       2,
       0,
       {2, 1, 0, 0},
       {2, 1, 0, 0}},
      {"stored: offsets of 1 pad the first row and column",
       4,
       1,
       {1, 1, 0, 0},
       {0, 0, 0, 0},
       {0, 0, 1, 1},
       {0, 0, 0, 0},
       -1},
      {"stored: margins of -1 at the bottom and right pad the last row and column",
       4,
       1,
       {1, 1, 0, 0},
       {0, 0, 0, 0},
       {1, 1, 0, 0},
       {0, 0, -1, -1},
       1},
      {"no enlargement: the margins are the pads, no border stage", 4, 1, {0, 0, 0, 0}, {1, 1, 1, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto build = [&](Target target, Blobs& blobs) {
      NetBuilder b(1, target);
      LayerSpec s{.opType = static_cast<uint32_t>(OpType::kDeConv),
                  .inputs = {b.input(1, kIn[0], kIn[1], kIn[2])}};
      Lcg lcg(23);
      s.constants = {builder::floats(lcg.fill(2 * kIn[0] * c.k * c.k), 2, kIn[0], c.k, c.k),
                     builder::floats(lcg.fill(2), 2)};
      s.params = [&c](uint8_t* r) {
        auto& L = *reinterpret_cast<DeConvLayer*>(r);
        L.group = 1, L.numOutput = 2, L.kernelH = L.kernelW = c.k, L.strideH = L.strideW = 2;
        L.dilationH = L.dilationW = 1, L.padTop = L.padLeft = L.padBottom = L.padRight = c.pad;
        L.hasBias = 1, L.padValue = std::bit_cast<uint32_t>(kPadValue);
        std::copy(c.grow.begin(), c.grow.end(), r + kDeConvGrowAt);
      };
      b.output(b.layer(s)[0]);
      return b.build(blobs);
    };
    Blobs cpuBlobs;
    ASSERT_EQ(build(Target{}, cpuBlobs), 0u);
    uint32_t dims[5] = {};
    {
      LiveNet live(cpuBlobs, kUnwritten);
      ASSERT_EQ(live.result, 0u);
      ZelN_GetOutputDims(live.net, 0, dims, 5);
    }
    const uint32_t oh = dims[2], ow = dims[3];
    const size_t count = size_t{2} * oh * ow;
    const std::vector<float> x = Lcg(41).fill(size_t{kIn[0]} * kIn[1] * kIn[2]);
    const auto cpuOut = run(cpuBlobs, {x}, {count});
    ASSERT_EQ(cpuOut.size(), 1u);
    std::vector<float> want = cpuOut[0];
    for (uint32_t k = 0; k < 2; ++k)
      for (uint32_t y = 0; y < oh; ++y)
        for (uint32_t x = 0; x < ow; ++x)
          if ((c.padded < 0 && (y == 0 || x == 0)) || (c.padded > 0 && (y == oh - 1 || x == ow - 1)))
            want[(k * oh + y) * ow + x] = kPadValue;
    const bool bordered = c.grow != std::array<uint8_t, 4>{};
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      Blobs gpuBlobs;
      ASSERT_EQ(build(Target{BackendId::kOpenCl, activations}, gpuBlobs), 0u);
      uint8_t* net = gpuBlobs.net.data();
      const auto& h = *reinterpret_cast<const NetHeader*>(net);
      const uint32_t layer = load<uint32_t>(net, h.ops.offset);
      auto* env = reinterpret_cast<int32_t*>(net + reinterpret_cast<const LayerHead*>(net + layer)->opEnv);
      ASSERT_EQ(env[ocl::kDeconvBorderFlagWord], bordered ? 1 : 0);
      for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(env[ocl::kDeconvMarginsWord + i], c.margins[i]) << i;
      if (bordered) {
        // Q's block holds the output with its margins.
        const auto* plan = reinterpret_cast<const uint32_t*>(net + h.memPlan);
        const auto& q = *reinterpret_cast<const Tensor*>(
            net + load<uint32_t>(net, plan[6] + 4 * env[ocl::kDeconvBorderSlotWord]) + 8);
        EXPECT_EQ(q.w, c.margins[1] + ow + c.margins[3]);
        EXPECT_EQ(q.h, c.margins[0] + oh + c.margins[2]);
      }
      if (c.padded != 0) {
        std::copy(c.stored.begin(), c.stored.end(), net + layer + kDeConvGrowAt);
        for (uint32_t i = 0; i < 4; ++i) env[ocl::kDeconvMarginsWord + i] = c.storedMargins[i];
      }
      const auto got = run(gpuBlobs, {x}, {count});
      ASSERT_EQ(got.size(), 1u);
      const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-4f;
      for (size_t i = 0; i < count; ++i)
        ASSERT_NEAR(got[0][i], want[i], tolerance * std::max(1.0f, std::fabs(want[i]))) << "at " << i;
    }
  }
}

// One-layer nets of the dense, detection and Winograd classes, against the same layer on the CPU.
TEST_P(OpenClNet, DenseAndDetectionNetsMatchTheCpu) {
  const OneLayerRow rows[] = {
      {"Winograd convolution 3x3 unpadded, 20 -> 16 channels with ReLU6",
       {{20, 14, 11}},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         LayerSpec s = conv(in[0], 20, 16, 3, 1, false, lcg);
         const auto fill = s.params;
         s.params = [fill](uint8_t* r) {
           fill(r);
           auto& L = *reinterpret_cast<ConvLayer*>(r);
           L.padTop = L.padLeft = L.padBottom = L.padRight = 0;
           L.activation = static_cast<uint32_t>(FusedActivation::kRelu6);
         };
         return s;
       }},
      {"inner product over the whole input with ReLU", {{5, 6, 7}}, innerProduct, 10},
      {"inner product over the whole input into rows of five, in work-groups of 64",
       {{13, 5, 9}},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         LayerSpec s{.opType = static_cast<uint32_t>(OpType::kInnerProduct), .inputs = in};
         s.constants = {builder::floats(lcg.fill(30 * 13 * 5 * 9), 30, 13 * 5 * 9),
                        builder::floats(lcg.fill(30), 30)};
         s.params = [](uint8_t* r) {
           store<uint32_t>(r, 44, 1);
           store<uint32_t>(r, 52, 3), store<uint32_t>(r, 56, 2), store<uint32_t>(r, 60, 5);
         };
         return s;
       },
       30},
      {"inner product along the rows with PReLU",
       {{5, kH, kW}},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         LayerSpec s{.opType = static_cast<uint32_t>(OpType::kInnerProduct), .inputs = in};
         s.constants = {builder::floats(lcg.fill(7 * kW), 7, kW), builder::floats(lcg.fill(7), 7),
                        builder::floats(lcg.fill(5), 5)};
         s.params = [](uint8_t* r) {
           store<uint32_t>(r, 40, 7);
           store<uint32_t>(r, 44, 1);
           store<uint32_t>(r, 64, static_cast<uint32_t>(FusedActivation::kPrelu));
           store<uint32_t>(r, 68, kW);
         };
         return s;
       }},
      {"matrix product of two inputs with ReLU6",
       {{3, 6, 9}, {3, 9, 5}},
       [](const std::vector<TensorId>& in, Lcg&) {
         LayerSpec s{.opType = 102u, .inputs = in};
         s.params = [](uint8_t* r) {
           store<uint32_t>(r, 32, static_cast<uint32_t>(FusedActivation::kRelu6));
         };
         return s;
       }},
      {"matrix product of a held matrix by the input",
       {{3, 9, 5}},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         return heldMatMul(in, 1, {1, 3, 6, 9}, lcg);
       }},
      {"matrix product of the input by a held matrix",
       {{1, 6, 9}},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         return heldMatMul(in, 2, {1, 1, 9, 7}, lcg);
       }},
      {"vector of channels by a held matrix",
       {{9, 1, 1}},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         return heldMatMul(in, 2, {1, 1, 9, 7}, lcg);
       },
       7},
      {"prior boxes sized by the image input, clipped",
       {{3, 4, 5}, {3, 32, 40}},
       [](const std::vector<TensorId>& in, Lcg&) { return priorBox(in, false); },
       2 * 4 * 5 * 8 * 4},
      {"prior boxes of a stored image size and steps",
       {{3, 3, 6}, {3, 32, 40}},
       [](const std::vector<TensorId>& in, Lcg&) { return priorBox(in, true); },
       2 * 3 * 6 * 8 * 4},
  };
  expectMatchesTheCpu(rows);
}

// A matrix product adds a bias only when the layer holds one beside its operands and slopes: a held
// operand or PReLU slopes alone are never read as the bias. Against a plain product per channel.
TEST_P(OpenClNet, MatMulAddsABiasOnlyWhenGiven) {
  // A held second operand takes one-channel inputs (the shape rule of order 2).
  constexpr uint32_t kC = 1, kM = 5, kK = 6, kN = 7;
  const std::vector<float> a = Lcg(81).fill(kC * kM * kK), held = Lcg(82).fill(kC * kK * kN),
                           bias = Lcg(83).fill(kN), slopes = {0.25f};
  struct Case {
    const char* name;
    bool heldSecond, withBias, prelu;
  };
  for (const Case c :
       {Case{"held matrix alone", true, false, false}, Case{"held matrix and bias", true, true, false},
        Case{"held matrix and PReLU slopes", true, false, true},
        Case{"held matrix, bias and PReLU slopes", true, true, true},
        Case{"two inputs and a bias", false, true, false},
        Case{"two inputs and PReLU slopes", false, false, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<float> want(kC * kM * kN);
    for (uint32_t k = 0; k < kC; ++k)
      for (uint32_t y = 0; y < kM; ++y)
        for (uint32_t x = 0; x < kN; ++x) {
          double sum = c.withBias ? bias[x] : 0.0;
          for (uint32_t i = 0; i < kK; ++i)
            sum += double(a[(k * kM + y) * kK + i]) * held[(k * kK + i) * kN + x];
          const float v = float(sum);
          want[(k * kM + y) * kN + x] = c.prelu && v < 0 ? v * slopes[k] : v;
        }
    NetBuilder b(1, Target{BackendId::kOpenCl});
    LayerSpec s{.opType = 102, .inputs = {b.input(1, kC, kM, kK)}};
    if (c.heldSecond)
      s.constants.push_back(builder::floats(held, 1, kC, kK, kN));
    else
      s.inputs.push_back(b.input(1, kC, kK, kN));
    if (c.withBias) s.constants.push_back(builder::floats(bias, kN));
    if (c.prelu) s.constants.push_back(builder::floats(slopes, kC));
    s.params = [c](uint8_t* r) {
      store<uint32_t>(r, 32, c.prelu ? static_cast<uint32_t>(FusedActivation::kPrelu) : 0);
      store<uint32_t>(r, 36, c.heldSecond ? 2 : 0);
      store<uint32_t>(r, 40, kN);
    };
    b.output(b.layer(s)[0]);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    const auto got = c.heldSecond ? run(blobs, {a}, {want.size()}) : run(blobs, {a, held}, {want.size()});
    ASSERT_EQ(got.size(), 1u);
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[0][i], want[i], 1e-5f) << "at " << i;
  }
}

// Border padding in its four modes, pads wider than the plane included, against a plain reference
// that folds an index back one reflection at a time.
// Element (c, y, x) of planes of h x w under a border of `mode` (0 constant `value`, 1 reflect,
// 2 symmetric, 3 replicate) where y and x may lie outside the plane.
float bordered(const std::vector<float>& x, int32_t h, int32_t w, uint32_t mode, float value, uint32_t c,
               int32_t y, int32_t xx) {
  const auto source = [mode](int32_t i, int32_t n) {
    if (mode == 0) return i >= 0 && i < n ? i : -1;
    if (mode == 3 || n == 1) return std::clamp(i, 0, n - 1);
    while (i < 0 || i >= n) {
      if (i < 0) i = mode == 1 ? -i : -i - 1;
      if (i >= n) i = mode == 1 ? 2 * n - 2 - i : 2 * n - 1 - i;
    }
    return i;
  };
  const int32_t sy = source(y, h), sx = source(xx, w);
  return sy < 0 || sx < 0 ? value : x[(size_t{c} * h + sy) * w + sx];
}

TEST_P(OpenClNet, PaddingMatchesAPlainReference) {
  constexpr uint32_t kC = 3, kIh = 5, kIw = 7, kTop = 2, kBottom = 6, kLeft = 3, kRight = 1;
  constexpr uint32_t kOh = kTop + kIh + kBottom, kOw = kLeft + kIw + kRight;
  constexpr float kValue = -2.5f;
  const std::vector<float> x = Lcg(12).fill(kC * kIh * kIw);
  for (const uint32_t mode : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(mode);
    std::vector<float> want(kC * kOh * kOw);
    for (uint32_t c = 0; c < kC; ++c)
      for (uint32_t y = 0; y < kOh; ++y)
        for (uint32_t xx = 0; xx < kOw; ++xx) {
          want[(c * kOh + y) * kOw + xx] = bordered(x, kIh, kIw, mode, kValue, c, int32_t(y) - int32_t(kTop),
                                                    int32_t(xx) - int32_t(kLeft));
        }
    // Padding keeps its pads of h and w at 56 to 68, Padding3D at 44 to 56.
    for (const bool volume : {false, true})
      for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
        SCOPED_TRACE(std::string(activations == DType::kFloat16 ? "half" : "float") + (volume ? " 3-D" : ""));
        NetBuilder b(1, Target{BackendId::kOpenCl, activations});
        LayerSpec s{.opType = volume ? 26u : 68u, .inputs = {b.input(1, kC, kIh, kIw)}};
        s.params = [mode, volume](uint8_t* r) {
          store<uint32_t>(r, 32, mode);
          store<float>(r, volume ? 68 : 36, kValue);
          const uint32_t pads = volume ? 44 : 56;
          store<int32_t>(r, pads, kTop);
          store<int32_t>(r, pads + 4, kBottom);
          store<int32_t>(r, pads + 8, kLeft);
          store<int32_t>(r, pads + 12, kRight);
        };
        b.output(b.layer(s)[0]);
        Blobs blobs;
        ASSERT_EQ(b.build(blobs), 0u) << b.error();
        const auto got = run(blobs, {x}, {want.size()});
        ASSERT_EQ(got.size(), 1u);
        const float tolerance = activations == DType::kFloat16 ? 2e-2f : 0.0f;
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[0][i], want[i], tolerance) << "at " << i;
      }
  }
}

// A convolution whose border is not zeros pads its input by a copy first. Direct and Winograd
// convolutions (16 channels each side) with each mode of their layer words 10 and 11 against the CPU
// running the same convolution without pads on the input padded by a plain loop.
TEST_P(OpenClNet, ConvolutionBordersMatchAnExplicitPadding) {
  constexpr uint32_t kTop = 2, kLeft = 1, kBottom = 1, kRight = 2;
  constexpr float kValue = -1.5f;
  struct Case {
    const char* name;
    uint32_t channels, kernel, groups;
  };
  const Case cases[] = {{"direct", 3, 3, 1}, {"grouped 5x5", 4, 5, 2}, {"winograd", 16, 3, 1}};
  for (const Case& c : cases)
    for (const uint32_t mode : {0u, 1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
      const std::vector<float> x = Lcg(21).fill(c.channels * kH * kW);
      const auto convolution = [&](TensorId in, bool bordered) {
        Lcg lcg(22);
        LayerSpec s = conv(in, c.channels, c.channels, c.kernel, c.groups, false, lcg);
        s.params = [mode, bordered, value = kValue, base = s.params](uint8_t* r) {
          base(r);
          auto& L = *reinterpret_cast<ConvLayer*>(r);
          L.padTop = bordered ? kTop : 0, L.padLeft = bordered ? kLeft : 0;
          L.padBottom = bordered ? kBottom : 0, L.padRight = bordered ? kRight : 0;
          L.padKind = bordered ? mode : 0;
          L.padValue = bordered ? std::bit_cast<uint32_t>(value) : 0;
        };
        return s;
      };
      constexpr uint32_t kPh = kTop + kH + kBottom, kPw = kLeft + kW + kRight;
      std::vector<float> padded(c.channels * kPh * kPw);
      for (uint32_t k = 0; k < c.channels; ++k)
        for (uint32_t y = 0; y < kPh; ++y)
          for (uint32_t xx = 0; xx < kPw; ++xx)
            padded[(k * kPh + y) * kPw + xx] = bordered(
                x, kH, kW, mode, kValue, k, int32_t(y) - int32_t(kTop), int32_t(xx) - int32_t(kLeft));
      NetBuilder cpu;
      cpu.output(cpu.layer(convolution(cpu.input(1, c.channels, kPh, kPw), false))[0]);
      const uint32_t oh = kPh - c.kernel + 1, ow = kPw - c.kernel + 1;
      const size_t count = size_t{c.channels} * oh * ow;
      Blobs cpuBlobs;
      ASSERT_EQ(cpu.build(cpuBlobs), 0u) << cpu.error();
      const auto want = run(cpuBlobs, {padded}, {count});
      ASSERT_EQ(want.size(), 1u);
      for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
        SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
        NetBuilder b(1, Target{BackendId::kOpenCl, activations});
        b.output(b.layer(convolution(b.input(1, c.channels, kH, kW), true))[0]);
        Blobs blobs;
        ASSERT_EQ(b.build(blobs), 0u) << b.error();
        const auto got = run(blobs, {x}, {count});
        ASSERT_EQ(got.size(), 1u);
        const float tolerance = activations == DType::kFloat16 ? 3e-2f : 1e-4f;
        for (size_t i = 0; i < count; ++i) ASSERT_NEAR(got[0][i], want[0][i], tolerance) << "at " << i;
      }
    }
}

// A convolution whose weights arrive as its second input, in [out][in / group][kh][kw] planes, packs
// them at every run: new weights in a second run give the new result. Against the CPU with the same
// inputs, on the input padded by a plain loop for the borders that are not zeros.
TEST_P(OpenClNet, RuntimeWeightsMatchTheCpu) {
  struct Case {
    const char* name;
    uint32_t cin, cout, kernel, groups, mode;
    int32_t pad;
  };
  const Case cases[] = {{"one group, zero border", 3, 4, 3, 1, 0, 1},
                        {"two groups 5x5, reflected", 4, 6, 5, 2, 1, 2},
                        {"depthwise 3x3, replicated", 4, 4, 3, 4, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t filters = c.cout * (c.cin / c.groups);
    const std::vector<float> x = Lcg(31).fill(c.cin * kH * kW);
    const auto layer = [&](TensorId in, TensorId w, int32_t pad, uint32_t mode) {
      LayerSpec s{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {in, w}};
      s.constants = {builder::floats(Lcg(33).fill(c.cout), c.cout)};
      s.params = [c, pad, mode](uint8_t* r) {
        auto& L = *reinterpret_cast<ConvLayer*>(r);
        L.group = c.groups, L.numOutput = c.cout, L.kernelH = L.kernelW = c.kernel;
        L.strideH = L.strideW = L.dilationH = L.dilationW = 1;
        L.padTop = L.padLeft = L.padBottom = L.padRight = pad;
        L.padKind = mode, L.hasBias = 1;
      };
      return s;
    };
    const uint32_t ph = kH + 2 * c.pad, pw = kW + 2 * c.pad;
    std::vector<float> padded(c.cin * ph * pw);
    for (uint32_t k = 0; k < c.cin; ++k)
      for (uint32_t y = 0; y < ph; ++y)
        for (uint32_t i = 0; i < pw; ++i)
          padded[(k * ph + y) * pw + i] =
              bordered(x, kH, kW, c.mode, 0.0f, k, int32_t(y) - c.pad, int32_t(i) - c.pad);
    NetBuilder cpu;
    {
      const auto in = cpu.input(1, c.cin, ph, pw);
      cpu.output(cpu.layer(layer(in, cpu.input(filters, 1, c.kernel, c.kernel), 0, 0))[0]);
    }
    Blobs cpuBlobs;
    ASSERT_EQ(cpu.build(cpuBlobs), 0u) << cpu.error();
    const size_t count = size_t{c.cout} * kH * kW;
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      NetBuilder b(1, Target{BackendId::kOpenCl, activations});
      {
        const auto in = b.input(1, c.cin, kH, kW);
        b.output(b.layer(layer(in, b.input(filters, 1, c.kernel, c.kernel), c.pad, c.mode))[0]);
      }
      Blobs blobs;
      ASSERT_EQ(b.build(blobs), 0u) << b.error();
      LiveNet live(blobs, kUnwritten);
      ASSERT_EQ(live.result, 0u);
      for (const uint32_t seed : {35u, 36u}) {
        SCOPED_TRACE(seed);
        const std::vector<float> w = Lcg(seed).fill(filters * c.kernel * c.kernel);
        const auto want = run(cpuBlobs, {padded, w}, {count});
        ASSERT_EQ(want.size(), 1u);
        std::vector<float> got(count, std::numeric_limits<float>::quiet_NaN());
        ZelN_SetInputData(live.net, 0, const_cast<float*>(x.data()));
        ZelN_SetInputData(live.net, 1, const_cast<float*>(w.data()));
        ZelN_SetOutputData(live.net, 0, got.data());
        ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
        const float tolerance = activations == DType::kFloat16 ? 3e-2f : 1e-4f;
        for (size_t i = 0; i < count; ++i) ASSERT_NEAR(got[i], want[0][i], tolerance) << "at " << i;
      }
    }
  }
}

// The OpEnv words of op layer `op` of a net block.
uint32_t* opEnvOf(uint8_t* net, uint32_t op = 0) {
  const auto& h = *reinterpret_cast<const NetHeader*>(net);
  return reinterpret_cast<uint32_t*>(
      net + reinterpret_cast<const LayerHead*>(net + load<uint32_t>(net, h.ops.offset + 4 * op))->opEnv);
}

// The name of the kernel in slot `s` of op layer `op` of a live net; "" for none.
std::string kernelNameOf(LiveNet& live, uint32_t s, uint32_t op = 0) {
  const ocl::KernelObject* k =
      ocl::kernelOf(opEnvOf(reinterpret_cast<uint8_t*>(live.block.data()), op) + 1 + ocl::kSlotWords * s);
  return k == nullptr ? "" : k->name();
}

// A convolution's depthwise word chooses its kernel: 0 runs a layer of one group per channel as any
// grouped one unless its window covers the whole padded input, 1 always through the windowed depthwise
// kernel, and one group runs the plain kernel whatever the word. The class of run-time weights has no
// whole-input kernel. -1 keeps the builder's word. Each net also matches the same layer on the CPU.
TEST_P(OpenClNet, ConvolutionKernelFollowsTheDepthwiseWord) {
  struct Case {
    uint32_t cin, cout, groups, kernel, h, w;
    int32_t pad;
    bool runtimeWeights;
    int32_t flag;
    const char* kernelName;
  };
  const Case cases[] = {
      {4, 4, 4, 3, 3, 3, 0, false, 0, "depthwise_full_conv"},
      {4, 4, 4, 3, 3, 4, 0, false, 0, "group_conv_k3x3_s1x1_d1x1"},
      {4, 4, 4, 3, 3, 3, 0, false, 1, "depthwise_conv_k3x3_s1x1_d1x1_p0x0x0x0"},
      {4, 4, 4, 3, 3, 4, 0, false, 1, "depthwise_conv_k3x3_s1x1_d1x1_p0x0x0x0"},
      {4, 4, 4, 3, 3, 3, 0, false, 2, "depthwise_full_conv"},
      {4, 4, 4, 3, 3, 4, 0, false, 2, "depthwise_conv_k3x3_s1x1_d1x1_p0x0x0x0"},
      {3, 5, 1, 3, 6, 7, 1, false, 1, "conv_k3x3_s1x1_d1x1"},
      {4, 8, 4, 3, 6, 7, 1, false, 1, "depthwise_conv_k3x3_s1x1_d1x1_p1x1x1x1"},
      {4, 4, 4, 5, 1, 1, 2, false, -1, "depthwise_full_conv"},
      {4, 4, 4, 3, 6, 7, 1, false, -1, "depthwise_conv_k3x3_s1x1_d1x1_p1x1x1x1"},
      {4, 4, 4, 3, 3, 3, 0, true, 0, "group_conv_k3x3_s1x1_d1x1"},
      {4, 4, 4, 3, 3, 3, 0, true, 2, "depthwise_conv_k3x3_s1x1_d1x1_p0x0x0x0"},
      {4, 4, 4, 3, 6, 7, 1, true, -1, "depthwise_conv_k3x3_s1x1_d1x1_p1x1x1x1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kernelName) + (c.runtimeWeights ? ", run-time weights" : "") + ", word " +
                 std::to_string(c.flag) + ", input " + std::to_string(c.h) + "x" + std::to_string(c.w));
    const uint32_t filters = c.cout * (c.cin / c.groups), taps = c.kernel * c.kernel;
    const std::vector<float> x = Lcg(71).fill(c.cin * c.h * c.w), w = Lcg(72).fill(filters * taps),
                             bias = Lcg(73).fill(c.cout);
    const auto build = [&](NetBuilder& b) {
      LayerSpec s{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {b.input(1, c.cin, c.h, c.w)}};
      if (c.runtimeWeights)
        s.inputs.push_back(b.input(filters, 1, c.kernel, c.kernel));
      else
        s.constants.push_back(builder::floats(w, c.cout, c.cin / c.groups, c.kernel, c.kernel));
      s.constants.push_back(builder::floats(bias, c.cout));
      s.params = [c](uint8_t* r) {
        auto& L = *reinterpret_cast<ConvLayer*>(r);
        L.group = c.groups, L.numOutput = c.cout, L.kernelH = L.kernelW = c.kernel;
        L.strideH = L.strideW = L.dilationH = L.dilationW = 1;
        L.padTop = L.padLeft = L.padBottom = L.padRight = c.pad, L.hasBias = 1;
      };
      b.output(b.layer(s)[0]);
    };
    std::vector<std::vector<float>> inputs = {x};
    if (c.runtimeWeights) inputs.push_back(w);
    const size_t count = size_t{c.cout} * (c.h + 2 * c.pad - c.kernel + 1) * (c.w + 2 * c.pad - c.kernel + 1);
    NetBuilder cpu;
    build(cpu);
    Blobs cpuBlobs;
    ASSERT_EQ(cpu.build(cpuBlobs), 0u) << cpu.error();
    const auto want = run(cpuBlobs, inputs, {count});
    ASSERT_EQ(want.size(), 1u);
    NetBuilder gpu(1, Target{BackendId::kOpenCl});
    build(gpu);
    Blobs blobs;
    ASSERT_EQ(gpu.build(blobs), 0u) << gpu.error();
    if (uint32_t* env = opEnvOf(blobs.net.data()); c.flag >= 0)
      env[layoutAt(env).depthwiseFlag] = uint32_t(c.flag);
    LiveNet live(blobs, kUnwritten);
    ASSERT_EQ(live.result, 0u);
    EXPECT_EQ(kernelNameOf(live, 0), c.kernelName);
    std::vector<float> got(count, std::numeric_limits<float>::quiet_NaN());
    for (uint32_t i = 0; i < inputs.size(); ++i) ZelN_SetInputData(live.net, i, inputs[i].data());
    ZelN_SetOutputData(live.net, 0, got.data());
    ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
    for (size_t i = 0; i < count; ++i) ASSERT_NEAR(got[i], want[0][i], 1e-4f) << "at " << i;
  }
}

// A depthwise layer whose window covers its whole padded input keeps its weights, after create, as a
// 3-D object of one kernel-sized plane per output channel in the weights' own type (a 3-D image in
// image storage, rows and planes rounded up to four in buffers), and its kernel reads them there: square
// and oblong windows, padded or not, float and half weights and activations, against the CPU.
TEST_P(OpenClNet, WholeWindowDepthwiseWeightsAreReLaidAsPlanes) {
  struct Case {
    uint32_t channels, kh, kw, h, w;
    int32_t pad;
  };
  const Case cases[] = {{4, 3, 3, 3, 3, 0}, {6, 5, 7, 3, 5, 1}, {5, 5, 5, 1, 1, 2}};
  for (const Case& c : cases)
    for (const DType weightType : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(std::to_string(c.channels) + " channels, window " + std::to_string(c.kh) + "x" +
                   std::to_string(c.kw) + (weightType == DType::kFloat16 ? ", half weights" : ""));
      // Half weights hold exactly the values the CPU gets as floats.
      std::vector<float> w = Lcg(141).fill(c.channels * c.kh * c.kw);
      for (float& v : w) v = half_to_float(float_to_half(v));
      const std::vector<float> x = Lcg(142).fill(c.channels * c.h * c.w), bias = Lcg(143).fill(c.channels);
      const auto build = [&](Target target, DType type, Blobs& blobs) {
        NetBuilder b(1, target);
        LayerSpec s{.opType = static_cast<uint32_t>(OpType::kConv),
                    .inputs = {b.input(1, c.channels, c.h, c.w)}};
        builder::Constant weights = builder::floats(w, c.channels, 1, c.kh, c.kw);
        if (type == DType::kFloat16) {
          weights.type = type;
          weights.bytes.resize(2 * w.size());
          for (size_t i = 0; i < w.size(); ++i)
            store<uint16_t>(weights.bytes.data(), 2 * i, float_to_half(w[i]));
        }
        s.constants = {weights, builder::floats(bias, c.channels)};
        s.params = [c](uint8_t* r) {
          auto& L = *reinterpret_cast<ConvLayer*>(r);
          L.group = L.numOutput = c.channels, L.kernelH = c.kh, L.kernelW = c.kw;
          L.strideH = L.strideW = L.dilationH = L.dilationW = 1;
          L.padTop = L.padLeft = L.padBottom = L.padRight = c.pad, L.hasBias = 1;
        };
        b.output(b.layer(s)[0]);
        return b.build(blobs);
      };
      Blobs cpuBlobs;
      ASSERT_EQ(build(Target{}, DType::kFloat32, cpuBlobs), 0u);
      const auto want = run(cpuBlobs, {x}, {c.channels});
      ASSERT_EQ(want.size(), 1u);
      for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
        SCOPED_TRACE(activations == DType::kFloat16 ? "half activations" : "float activations");
        Blobs blobs;
        ASSERT_EQ(build(Target{BackendId::kOpenCl, activations}, weightType, blobs), 0u);
        LiveNet live(blobs, kUnwritten);
        ASSERT_EQ(live.result, 0u);
        ASSERT_EQ(kernelNameOf(live, 0), "depthwise_full_conv");
        auto* net = reinterpret_cast<Net*>(live.block.data());
        const auto& h = *reinterpret_cast<const NetHeader*>(net);
        const uint32_t layer = load<uint32_t>(net, h.ops.offset);
        const LayerView view(net, at<LayerHead>(net, layer)->opEnv, layer);
        const Tensor& t = *view.constant(0);
        EXPECT_EQ((std::array<uint32_t, 4>{t.n, t.c, t.h, t.w}),
                  (std::array<uint32_t, 4>{c.channels, 1, c.kh, c.kw}));
        const auto* d = dataOf<ocl::OclData>(t);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->dataType(), static_cast<uint32_t>(weightType));
        EXPECT_TRUE(d->holds(c.kw, c.kh, c.channels));
        if (GetParam() == 1) {
          EXPECT_EQ(d->kind(), ocl::DataKind::kImage3D);
        } else {
          EXPECT_EQ(d->kind(), ocl::DataKind::kBuffer);
          EXPECT_EQ(d->rowSize(), (c.kw + 3) / 4 * 4);
          EXPECT_EQ(d->sliceSize(), d->rowSize() * ((c.kh + 3) / 4 * 4));
          EXPECT_EQ(d->planes(), (c.channels + 3) / 4 * 4);
        }
        std::vector<float> got(c.channels, std::numeric_limits<float>::quiet_NaN());
        ZelN_SetInputData(live.net, 0, const_cast<float*>(x.data()));
        ZelN_SetOutputData(live.net, 0, got.data());
        ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
        const float tolerance = activations == DType::kFloat16 ? 3e-2f : 1e-4f;
        for (uint32_t i = 0; i < c.channels; ++i)
          ASSERT_NEAR(got[i], want[0][i], tolerance * std::max(1.0f, std::fabs(want[0][i]))) << "at " << i;
      }
    }
}

// A net block whose direct convolutions are stored as a net's author lays them out by hand: a
// convolution of constant weights (404 bytes) and one of run-time weights (596 bytes), each padding
// its input by a copy. The builder's objects hold the same words, the hand-written block runs, the
// padded records get the padded extents and pitches rounded up to four, and the result matches the
// CPU on inputs padded by a plain loop.
TEST_P(OpenClNet, DirectConvolutionObjectsStoredByHandMatchTheCpu) {
  constexpr uint32_t kC = 3, kOut = 4, kK = 3;
  constexpr uint32_t kPh = kH + 2, kPw = kW + 2;
  const uint32_t floatType = static_cast<uint32_t>(DType::kFloat32);
  const std::vector<float> x = Lcg(81).fill(kC * kH * kW), w = Lcg(82).fill(kOut * kC * kK * kK);
  // Reflected for the first layer, replicated for the second.
  const auto layer = [&](TensorId in, uint32_t cin, uint32_t mode, int32_t pad, std::vector<TensorId> more) {
    Lcg lcg(83);
    LayerSpec s = conv(in, cin, more.empty() ? kC : kOut, kK, 1, false, lcg);
    if (!more.empty()) {
      s.inputs.push_back(more[0]);
      s.constants.erase(s.constants.begin());
    }
    s.params = [mode, pad, base = s.params](uint8_t* r) {
      base(r);
      auto& L = *reinterpret_cast<ConvLayer*>(r);
      L.padTop = L.padLeft = L.padBottom = L.padRight = pad, L.padKind = mode;
    };
    return s;
  };
  const auto padAll = [](const std::vector<float>& v, uint32_t c, uint32_t mode) {
    std::vector<float> out(size_t{c} * kPh * kPw);
    for (uint32_t k = 0; k < c; ++k)
      for (uint32_t y = 0; y < kPh; ++y)
        for (uint32_t i = 0; i < kPw; ++i)
          out[(k * kPh + y) * kPw + i] = bordered(v, kH, kW, mode, 0.0f, k, int32_t(y) - 1, int32_t(i) - 1);
    return out;
  };
  std::vector<float> want;
  {
    NetBuilder first, second;
    first.output(first.layer(layer(first.input(1, kC, kPh, kPw), kC, 0, 0, {}))[0]);
    const auto in = second.input(1, kC, kPh, kPw);
    second.output(second.layer(layer(in, kC, 0, 0, {second.input(kOut * kC, 1, kK, kK)}))[0]);
    Blobs a, b;
    ASSERT_EQ(first.build(a), 0u) << first.error();
    ASSERT_EQ(second.build(b), 0u) << second.error();
    const auto y = run(a, {padAll(x, kC, 1)}, {size_t{kC} * kH * kW});
    ASSERT_EQ(y.size(), 1u);
    const auto z = run(b, {padAll(y[0], kC, 3), w}, {size_t{kOut} * kH * kW});
    ASSERT_EQ(z.size(), 1u);
    want = z[0];
  }
  NetBuilder gpu(1, Target{BackendId::kOpenCl});
  {
    const auto in = gpu.input(1, kC, kH, kW), weights = gpu.input(kOut * kC, 1, kK, kK);
    const auto y = gpu.layer(layer(in, kC, 1, 1, {}))[0];
    gpu.output(gpu.layer(layer(y, kC, 3, 1, {weights}))[0]);
  }
  Blobs blobs;
  ASSERT_EQ(gpu.build(blobs), 0u) << gpu.error();
  uint32_t* env[2] = {opEnvOf(blobs.net.data(), 0), opEnvOf(blobs.net.data(), 1)};
  // Class 123: padded record 37-64 (41 type, 42 layout, 48 n, 49 c, 52 d), 65 its block, 66 the flag,
  // 67-69 zero; class 640: padded record 55-82, 83 its block, 84 the flag, weight buffer record 85-112
  // (89 type, 97 c, 98 h, 99 w), 114-116 zero.
  struct Object {
    uint32_t id, bytes, record, slot, flag;
  };
  const Object objects[2] = {{123, 404, 37, 65, 66}, {640, 596, 55, 83, 84}};
  for (uint32_t i = 0; i < 2; ++i) {
    const Object& o = objects[i];
    SCOPED_TRACE(o.id);
    ASSERT_EQ(classIdOfWord(env[i][0]), o.id);
    std::vector<uint32_t> hand(o.bytes / 4, 0);
    hand[0] = env[i][0];
    hand[o.record + 4] = floatType, hand[o.record + 5] = static_cast<uint32_t>(Layout::kPlanar);
    hand[o.record + 11] = 1, hand[o.record + 12] = kC, hand[o.record + 15] = 1;
    hand[o.slot] = env[i][o.slot];
    hand[o.flag] = 1;
    if (o.id == 640) hand[89] = floatType, hand[97] = kOut * kC, hand[98] = kK, hand[99] = kK;
    for (uint32_t k = 0; k < hand.size(); ++k) EXPECT_EQ(env[i][k], hand[k]) << "word " << k;
    std::memcpy(env[i], hand.data(), o.bytes);
  }
  LiveNet live(blobs, kUnwritten);
  ASSERT_EQ(live.result, 0u);
  std::vector<float> got(want.size(), std::numeric_limits<float>::quiet_NaN());
  ASSERT_EQ(live.run({x.data(), w.data()}, {got.data()}), 0u);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4f) << "at " << i;
  for (uint32_t i = 0; i < 2; ++i) {
    const uint32_t* words = opEnvOf(reinterpret_cast<uint8_t*>(live.block.data()), i);
    const uint32_t r = objects[i].record;
    EXPECT_EQ(words[r + 14], kPw);
    EXPECT_EQ(words[r + 13], kPh);
    EXPECT_EQ(words[r + 6], (kPw + 3) / 4 * 4);
    EXPECT_EQ(words[r + 7], (kPh + 3) / 4 * 4);
    EXPECT_NE(load<uint64_t>(words, 4 * (r + 20)), 0u);
  }
}

// A Winograd convolution stored by hand as a net's author lays it out (964 bytes): the padded-input
// record P at 91-118 with its block in 119 and the flag in 120, and the blocks of the transformed
// input T1 and the products T2 in 205 and 206, with T1's and T2's records (149-176, 177-204) a row
// of floats each. The builder's object holds the same words; the hand-written one runs against the
// CPU on the input padded by a plain loop, and reshape and create fill P's extents and pitches (the
// copy covers whole 4 x 4 output tiles: 1 + 19 + 1 + 1 wide, 1 + 17 + 1 + 3 high), W's transformed
// geometry (121-148), the blocks' addresses and each kernel's work extents; step 0's kernel is gone.
TEST_P(OpenClNet, WinogradObjectStoredByHandMatchesTheCpu) {
  constexpr uint32_t kC = 16, kPh = kH + 2, kPw = kW + 2;
  constexpr uint32_t kTilesW = (kW + 3) / 4, kTilesH = (kH + 3) / 4,
                     kTileFloats = 36 * kC * kTilesW * kTilesH;
  const std::vector<float> x = Lcg(91).fill(kC * kH * kW);
  const auto layer = [&](TensorId in, int32_t pad, uint32_t mode) {
    Lcg lcg(92);
    LayerSpec s = conv(in, kC, kC, 3, 1, false, lcg);
    s.params = [pad, mode, base = s.params](uint8_t* r) {
      base(r);
      auto& L = *reinterpret_cast<ConvLayer*>(r);
      L.padTop = L.padLeft = L.padBottom = L.padRight = pad, L.padKind = mode;
    };
    return s;
  };
  std::vector<float> padded(size_t{kC} * kPh * kPw);
  for (uint32_t k = 0; k < kC; ++k)
    for (uint32_t y = 0; y < kPh; ++y)
      for (uint32_t i = 0; i < kPw; ++i)
        padded[(k * kPh + y) * kPw + i] = bordered(x, kH, kW, 2, 0.0f, k, int32_t(y) - 1, int32_t(i) - 1);
  NetBuilder cpu;
  cpu.output(cpu.layer(layer(cpu.input(1, kC, kPh, kPw), 0, 0))[0]);
  Blobs cpuBlobs;
  ASSERT_EQ(cpu.build(cpuBlobs), 0u) << cpu.error();
  const auto want = run(cpuBlobs, {padded}, {size_t{kC} * kH * kW});
  ASSERT_EQ(want.size(), 1u);
  NetBuilder gpu(1, Target{BackendId::kOpenCl});
  gpu.output(gpu.layer(layer(gpu.input(1, kC, kH, kW), 1, 2))[0]);
  Blobs blobs;
  ASSERT_EQ(gpu.build(blobs), 0u) << gpu.error();
  uint32_t* env = opEnvOf(blobs.net.data());
  ASSERT_EQ(classIdOfWord(env[0]), 312u);
  std::vector<uint32_t> hand(964 / 4, 0);
  hand[0] = env[0];
  hand[95] = static_cast<uint32_t>(DType::kFloat32), hand[96] = static_cast<uint32_t>(Layout::kPlanar);
  hand[102] = 1, hand[103] = kC, hand[106] = 1;
  hand[119] = env[119], hand[120] = 1, hand[205] = env[205], hand[206] = env[206];
  for (const uint32_t r : {149u, 177u}) {
    hand[r + 4] = static_cast<uint32_t>(DType::kFloat32),
             hand[r + 5] = static_cast<uint32_t>(Layout::kVector);
    hand[r + 6] = kTileFloats, hand[r + 7] = hand[r + 8] = 1;
    hand[r + 11] = hand[r + 12] = hand[r + 13] = hand[r + 15] = 1, hand[r + 14] = kTileFloats;
  }
  EXPECT_NE(hand[205], hand[206]);
  for (uint32_t k = 0; k < hand.size(); ++k) EXPECT_EQ(env[k], hand[k]) << "word " << k;
  std::memcpy(env, hand.data(), 964);
  LiveNet live(blobs, kUnwritten);
  ASSERT_EQ(live.result, 0u);
  std::vector<float> got(want[0].size(), std::numeric_limits<float>::quiet_NaN());
  ASSERT_EQ(live.run({x.data()}, {got.data()}), 0u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[0][i], 1e-4f) << "at " << i;
  const uint32_t* words = opEnvOf(reinterpret_cast<uint8_t*>(live.block.data()));
  EXPECT_EQ(words[105], 22u);
  EXPECT_EQ(words[104], 22u);
  EXPECT_EQ(words[97], 24u);
  EXPECT_EQ(words[98], 24u);
  // The work extents each record keeps (w, h, c at record words 2-4, d and n at 10-11): step 1 and
  // step 3 over the output, step 2 over the tiles, the output's channel groups of four and the 36
  // positions, and the padding over the copy.
  struct Work {
    uint32_t record;
    std::array<uint32_t, 5> whcdn;
  };
  const Work works[] = {{19, {kW, kH, kC, 1, 1}},
                        {37, {kTilesW * kTilesH, (kC + 3) / 4, 36, 1, 1}},
                        {55, {kW, kH, kC, 1, 1}},
                        {73, {22, 22, kC, 1, 1}}};
  for (const Work& k : works) {
    const uint32_t* r = words + k.record;
    EXPECT_EQ((std::array<uint32_t, 5>{r[2], r[3], r[4], r[10], r[11]}), k.whcdn) << "record " << k.record;
  }
  EXPECT_EQ(load<uint64_t>(words, 4), 0u);
  EXPECT_EQ(words[121 + 12], 36u);
  EXPECT_EQ(words[121 + 13], kC);
  EXPECT_EQ(words[121 + 14], kC);
  for (const uint32_t data : {111u, 141u, 169u, 197u}) EXPECT_NE(load<uint64_t>(words, 4 * data), 0u) << data;
}

// A deconvolution stored by hand as a net's author lays it out (612 bytes), padding its input by a
// copy: the padded record at 37-64 with its block in 65 and the flag in 66, the pads in 67-70 and the
// margins in 122-125. The copy's block is the one the identity convolution in front pads into. The
// builder's object holds the same words but the stage's; the hand-written one runs against the CPU's
// deconvolution of the input padded by a plain loop, whose result begins with the GPU's.
TEST_P(OpenClNet, DeconvolutionObjectStoredByHandMatchesTheCpu) {
  constexpr uint32_t kC = 3, kPh = kH + 2, kPw = kW + 2;
  static constexpr float kPad = -0.75f;
  const std::vector<float> x = Lcg(97).fill(kC * kH * kW);
  const auto deconv = [](TensorId in) {
    Lcg lcg(98);
    LayerSpec s = deconvS2<3, kC, 2, false>({in}, lcg);
    s.params = [base = s.params](uint8_t* r) {
      base(r);
      reinterpret_cast<DeConvLayer*>(r)->padValue = std::bit_cast<uint32_t>(kPad);
    };
    return s;
  };
  std::vector<float> padded(size_t{kC} * kPh * kPw, kPad);
  for (uint32_t k = 0; k < kC; ++k)
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t i = 0; i < kW; ++i) padded[(k * kPh + y + 1) * kPw + i + 1] = x[(k * kH + y) * kW + i];
  NetBuilder cpu;
  cpu.output(cpu.layer(deconv(cpu.input(1, kC, kPh, kPw)))[0]);
  Blobs cpuBlobs;
  ASSERT_EQ(cpu.build(cpuBlobs), 0u) << cpu.error();
  constexpr uint32_t kOh = 2 * kH - 1, kOw = 2 * kW - 1, kCpuH = 2 * kPh - 1, kCpuW = 2 * kPw - 1;
  const auto full = run(cpuBlobs, {padded}, {size_t{2} * kCpuH * kCpuW});
  ASSERT_EQ(full.size(), 1u);
  std::vector<float> want;
  for (uint32_t k = 0; k < 2; ++k)
    for (uint32_t y = 0; y < kOh; ++y)
      for (uint32_t i = 0; i < kOw; ++i) want.push_back(full[0][(k * kCpuH + y) * kCpuW + i]);
  NetBuilder gpu(1, Target{BackendId::kOpenCl});
  {
    std::vector<float> identity(kC * kC * 9, 0.0f);
    for (uint32_t c = 0; c < kC; ++c) identity[(c * kC + c) * 9 + 4] = 1.0f;
    LayerSpec copy{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {gpu.input(1, kC, kH, kW)}};
    copy.constants = {builder::floats(identity, kC, kC, 3, 3)};
    copy.params = [](uint8_t* r) {
      auto& L = *reinterpret_cast<ConvLayer*>(r);
      L.group = 1, L.numOutput = kC, L.kernelH = L.kernelW = 3, L.strideH = L.strideW = 1;
      L.dilationH = L.dilationW = 1, L.padTop = L.padLeft = L.padBottom = L.padRight = 1, L.padKind = 1;
    };
    gpu.output(gpu.layer(deconv(gpu.layer(copy)[0]))[0]);
  }
  Blobs blobs;
  ASSERT_EQ(gpu.build(blobs), 0u) << gpu.error();
  const uint32_t* front = opEnvOf(blobs.net.data(), 0);
  uint32_t* env = opEnvOf(blobs.net.data(), 1);
  ASSERT_EQ(classIdOfWord(env[0]), 276u);
  std::vector<uint32_t> hand(612 / 4, 0);
  hand[0] = env[0];
  for (uint32_t k = 122; k < 126; ++k) hand[k] = 1;
  for (uint32_t k = 0; k < hand.size(); ++k) EXPECT_EQ(env[k], hand[k]) << "word " << k;
  hand[41] = static_cast<uint32_t>(DType::kFloat32), hand[42] = static_cast<uint32_t>(Layout::kPlanar);
  hand[48] = 1, hand[49] = kC, hand[52] = 1;
  hand[65] = front[layoutAt(front).paddedSlot], hand[66] = 1;
  for (uint32_t k = 67; k < 71; ++k) hand[k] = 1;
  std::memcpy(env, hand.data(), 612);
  LiveNet live(blobs, kUnwritten);
  ASSERT_EQ(live.result, 0u);
  std::vector<float> got(want.size(), std::numeric_limits<float>::quiet_NaN());
  ASSERT_EQ(live.run({x.data()}, {got.data()}), 0u);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4f) << "at " << i;
  const uint32_t* words = opEnvOf(reinterpret_cast<uint8_t*>(live.block.data()), 1);
  EXPECT_EQ(words[51], kPw);
  EXPECT_EQ(words[50], kPh);
  EXPECT_EQ(words[43], (kPw + 3) / 4 * 4);
  EXPECT_EQ(words[44], (kPh + 3) / 4 * 4);
  EXPECT_NE(load<uint64_t>(words, 4 * 57), 0u);
}

// Element-wise objects stored by hand as a net's author lays them out: the one-kernel classes in 204
// bytes (the Scale records 823 and 701 in 212), all zero past the type word, and Eltwise in 1364 bytes
// with its step kinds at 301 + k, intermediate 0's record at 127 (131 type, 132 layout, 138 n, 139 c)
// and its block in 295. The builder's objects hold the same words; the hand-written ones run against
// the CPU, Scale with a fused PReLU whose slopes are its third owned tensor.
TEST_P(OpenClNet, ElementWiseObjectsStoredByHandMatchTheCpu) {
  constexpr uint32_t kC = 4;
  const std::vector<float> factors = {0.5f, -2.0f, 1.25f, 3.0f}, offsets = {1.0f, 0.0f, -0.5f, 0.25f},
                           slopes = {0.1f, -0.5f, 2.0f, 0.0f};
  const auto scale = [&](const std::vector<TensorId>& in) {
    LayerSpec s{.opType = 25, .inputs = {in[0]}};
    s.constants = {builder::floats(factors, kC), builder::floats(offsets, kC), builder::floats(slopes, kC)};
    for (auto& t : s.constants) t.layout = static_cast<uint32_t>(Layout::kVector);
    s.params = [](uint8_t* r) { store<uint32_t>(r, 44, static_cast<uint32_t>(FusedActivation::kPrelu)); };
    return s;
  };
  struct Case {
    const char* name;
    uint32_t built, stored, bytes, inputs;
    std::function<LayerSpec(const std::vector<TensorId>&)> layer;
  };
  const Case cases[] = {
      {"ReLU", 128, 128, 204, 1,
       [](const std::vector<TensorId>& in) { return LayerSpec{.opType = 4, .inputs = in}; }},
      {"Scale with PReLU", 823, 823, 212, 1, scale},
      {"the second Scale record", 823, 701, 212, 1, scale},
      {"the layout-shared Scale record", 823, 287, 204, 1, scale},
      {"sum of three", 265, 265, 1364, 3,
       [](const std::vector<TensorId>& in) {
         LayerSpec s = add(in[0], in[1]);
         s.inputs.push_back(in[2]);
         return s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> x;
    for (uint32_t i = 0; i < c.inputs; ++i) x.push_back(Lcg(101 + i).fill(kC * kH * kW));
    const auto build = [&](NetBuilder& b) {
      std::vector<TensorId> in;
      for (uint32_t i = 0; i < c.inputs; ++i) in.push_back(b.input(1, kC, kH, kW));
      b.output(b.layer(c.layer(in))[0]);
    };
    NetBuilder cpu;
    build(cpu);
    Blobs cpuBlobs;
    ASSERT_EQ(cpu.build(cpuBlobs), 0u) << cpu.error();
    const auto want = run(cpuBlobs, x, {size_t{kC} * kH * kW});
    ASSERT_EQ(want.size(), 1u);
    NetBuilder gpu(1, Target{BackendId::kOpenCl});
    build(gpu);
    Blobs blobs;
    ASSERT_EQ(gpu.build(blobs), 0u) << gpu.error();
    uint32_t* env = opEnvOf(blobs.net.data());
    ASSERT_EQ(classIdOfWord(env[0]), c.built);
    // The class's objects, as the net block holds them and the blob check sizes them.
    const ocl::OclClass* record = std::find_if(std::begin(ocl::kOclClasses), std::end(ocl::kOclClasses),
                                               [&](const ocl::OclClass& k) { return k.id == c.stored; });
    ASSERT_NE(record, std::end(ocl::kOclClasses));
    EXPECT_EQ(record->def->head.size, c.bytes);
    std::vector<uint32_t> hand(c.bytes / 4, 0);
    hand[0] = tagOf(c.stored);
    if (c.stored == 265) {
      hand[127 + 4] = static_cast<uint32_t>(DType::kFloat32),
                 hand[127 + 5] = static_cast<uint32_t>(Layout::kPlanar);
      hand[127 + 11] = 1, hand[127 + 12] = kC;
      hand[295] = env[295];
    }
    if (c.built == c.stored) {
      for (uint32_t k = 0; k < hand.size(); ++k) EXPECT_EQ(env[k], hand[k]) << "word " << k;
    }
    std::memcpy(env, hand.data(), c.bytes);
    LiveNet live(blobs, kUnwritten);
    ASSERT_EQ(live.result, 0u);
    std::vector<float> got(want[0].size(), std::numeric_limits<float>::quiet_NaN());
    std::vector<const float*> inputs;
    for (const auto& v : x) inputs.push_back(v.data());
    ASSERT_EQ(live.run(inputs, {got.data()}), 0u);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[0][i], 1e-5f) << "at " << i;
    if (c.stored == 265) {
      const uint32_t* words = opEnvOf(reinterpret_cast<uint8_t*>(live.block.data()));
      EXPECT_EQ(words[127 + 14], kW);
      EXPECT_EQ(words[127 + 13], kH);
      EXPECT_NE(load<uint64_t>(words, 4 * (127 + 20)), 0u);
    }
  }
}

// A Scale that owns a single tensor passes it in all three places: factors, offsets and (823, 701)
// the PReLU slopes, against a plain loop. The layout-shared record (287) has no third, so its PReLU
// fails the creation with 2.
TEST_P(OpenClNet, ScaleOfOneOwnedTensorPassesItInEveryPlace) {
  constexpr uint32_t kC = 3;
  const std::vector<float> t = {0.5f, -2.0f, 1.5f};
  const std::vector<float> x = Lcg(111).fill(kC * kH * kW);
  std::vector<float> want(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const float k = t[i / (kH * kW)], v = std::fma(x[i], k, k);
    want[i] = v > 0.0f ? v : v * k;
  }
  for (const uint32_t id : {823u, 701u, 287u}) {
    SCOPED_TRACE(id);
    NetBuilder gpu(1, Target{BackendId::kOpenCl});
    LayerSpec s{.opType = 25, .inputs = {gpu.input(1, kC, kH, kW)}};
    s.constants = {builder::floats(t, kC)};
    s.constants[0].layout = static_cast<uint32_t>(Layout::kVector);
    s.params = [](uint8_t* r) { store<uint32_t>(r, 44, static_cast<uint32_t>(FusedActivation::kPrelu)); };
    gpu.output(gpu.layer(s)[0]);
    Blobs blobs;
    ASSERT_EQ(gpu.build(blobs), 0u) << gpu.error();
    opEnvOf(blobs.net.data())[0] = tagOf(id);
    LiveNet live(blobs, kUnwritten);
    if (id == 287) {
      EXPECT_EQ(live.result, 2u);
      continue;
    }
    ASSERT_EQ(live.result, 0u);
    std::vector<float> got(x.size(), std::numeric_limits<float>::quiet_NaN());
    ASSERT_EQ(live.run({x.data()}, {got.data()}), 0u);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5f) << "at " << i;
  }
}

// The first largest and smallest value's channel at every position, and its place in each plane,
// against a plain scan. The values are distinct eighths, exact in half floats, with ties placed so
// that the first one must win.
TEST_P(OpenClNet, ArgExtremaMatchAPlainScan) {
  constexpr uint32_t kC = 5, kIh = 6, kIw = 9, kN = kC * kIh * kIw;
  std::vector<float> x(kN);
  for (uint32_t i = 0; i < kN; ++i) x[i] = float((i * 97) % kN) / 8.0f - 16.0f;
  x[3 * kIh * kIw + 4] = x[1 * kIh * kIw + 4] = 40.0f;             // a tie across channels at position 4
  x[2 * kIh * kIw + 7] = x[2 * kIh * kIw + 2 * kIw + 1] = -40.0f;  // a tie inside plane 2
  for (const bool largest : {true, false})
    for (const uint32_t axis : {1u, 7u}) {
      SCOPED_TRACE(std::string(largest ? "max " : "min ") + std::to_string(axis));
      const auto better = [&](float a, float b) { return largest ? a > b : a < b; };
      std::vector<float> want;
      if (axis == 1) {
        for (uint32_t i = 0; i < kIh * kIw; ++i) {
          uint32_t at = 0;
          for (uint32_t c = 1; c < kC; ++c)
            if (better(x[c * kIh * kIw + i], x[at * kIh * kIw + i])) at = c;
          want.push_back(float(at));
        }
      } else {
        for (uint32_t c = 0; c < kC; ++c) {
          uint32_t at = 0;
          for (uint32_t i = 1; i < kIh * kIw; ++i)
            if (better(x[c * kIh * kIw + i], x[c * kIh * kIw + at])) at = i;
          want.insert(want.end(), {0.0f, float(at / kIw), float(at % kIw)});
        }
      }
      for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
        NetBuilder b(1, Target{BackendId::kOpenCl, activations});
        LayerSpec s{.opType = largest ? 104u : 108u, .inputs = {b.input(1, kC, kIh, kIw)}};
        s.params = [axis](uint8_t* r) { store<uint32_t>(r, 32, axis); };
        b.output(b.layer(s)[0]);
        Blobs blobs;
        ASSERT_EQ(b.build(blobs), 0u) << b.error();
        const auto got = run(blobs, {x}, {want.size()});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], want);
      }
    }
}

// The k largest values along each axis and their indices, against a stable sort, over a 4-D input and
// a volume. The values are eighths, exact in half floats, and every line holds ties, which the lower
// index must win.
TEST_P(OpenClNet, TopKMatchesAPlainSort) {
  // Extents in memory order n, c, d, h, w; the layer's axis codes 0 n, 1 c, 2 h, 3 w, 4 d.
  using Dims = std::array<uint32_t, 5>;
  constexpr uint32_t kMemoryAxis[5] = {0, 1, 3, 4, 2};
  const auto at = [](const Dims& d, const Dims& i) {
    return (((i[0] * d[1] + i[1]) * d[2] + i[2]) * d[3] + i[3]) * d[4] + i[4];
  };
  struct Case {
    Dims dims;
    uint32_t axis, k;
  };
  constexpr Dims kPlain = {2, 5, 1, 6, 9}, kVolume = {2, 3, 5, 4, 6};
  for (const Case c : {Case{kPlain, 0, 2}, Case{kPlain, 1, 3}, Case{kPlain, 2, 4}, Case{kPlain, 3, 6},
                       Case{kPlain, 3, 1}, Case{kVolume, 4, 3}, Case{kVolume, 4, 5}, Case{kVolume, 0, 1},
                       Case{kVolume, 1, 2}, Case{kVolume, 3, 2}}) {
    const bool volume = c.dims[2] > 1;
    SCOPED_TRACE(std::string(volume ? "volume" : "4-D") + " axis " + std::to_string(c.axis) + " k " +
                 std::to_string(c.k));
    const uint32_t m = kMemoryAxis[c.axis], count = c.dims[0] * c.dims[1] * c.dims[2] * c.dims[3] * c.dims[4];
    std::vector<float> x(count);
    for (uint32_t i = 0; i < count; ++i) x[i] = float((i * 7) % 5 + (i / 7) % 2) / 8.0f - 0.25f;
    Dims out = c.dims;
    out[m] = c.k;
    const uint32_t outCount = out[0] * out[1] * out[2] * out[3] * out[4];
    std::vector<float> values(outCount), indices(outCount);
    Dims i{};
    for (i[0] = 0; i[0] < out[0]; ++i[0])
      for (i[1] = 0; i[1] < out[1]; ++i[1])
        for (i[2] = 0; i[2] < out[2]; ++i[2])
          for (i[3] = 0; i[3] < out[3]; ++i[3])
            for (i[4] = 0; i[4] < out[4]; ++i[4]) {
              if (i[m] != 0) continue;
              std::vector<std::pair<float, uint32_t>> line;
              Dims j = i;
              for (j[m] = 0; j[m] < c.dims[m]; ++j[m]) line.push_back({x[at(c.dims, j)], j[m]});
              std::stable_sort(line.begin(), line.end(), [](auto a, auto b) { return a.first > b.first; });
              for (j[m] = 0; j[m] < c.k; ++j[m]) {
                values[at(out, j)] = line[j[m]].first;
                indices[at(out, j)] = float(line[j[m]].second);
              }
            }
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      NetBuilder b(1, Target{BackendId::kOpenCl, activations});
      const TensorId input = volume ? b.input5D(c.dims[0], c.dims[1], c.dims[2], c.dims[3], c.dims[4])
                                    : b.input(c.dims[0], c.dims[1], c.dims[3], c.dims[4]);
      LayerSpec s{.opType = 112, .inputs = {input}, .outputs = 2};
      if (volume) s.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
      s.params = [c](uint8_t* r) {
        store<uint32_t>(r, 32, c.axis);
        store<uint32_t>(r, 36, c.k);
      };
      const auto outs = b.layer(s);
      b.output(outs[0]);
      b.output(outs[1]);
      Blobs blobs;
      ASSERT_EQ(b.build(blobs), 0u) << b.error();
      // The picks buffer's record in the object: floats, two for each output position and pass.
      const uint32_t* env = opEnvOf(blobs.net.data());
      EXPECT_EQ(env[23], 20u);
      EXPECT_EQ(env[25], outCount * 2);
      const auto got = run(blobs, {x}, {outCount, outCount});
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0], values);
      EXPECT_EQ(got[1], indices);
    }
  }
}

// A GridSample layer: `mode` 0 bilinear, 1 nearest; `padding` 0 zeros, 1 border, 2 reflection.
LayerSpec gridSample(std::vector<TensorId> in, uint32_t mode, uint32_t padding, bool align) {
  LayerSpec s{.opType = 107, .inputs = std::move(in)};
  s.params = [=](uint8_t* r) {
    store<uint32_t>(r, 32, mode);
    store<uint32_t>(r, 36, padding);
    store<uint32_t>(r, 40, align);
  };
  return s;
}

// Grid sampling against a plain reference, in both interpolations and the three paddings, with the
// grid as the second input or held by the net; the grid's random points reach past [-1, 1] on every
// side and fall on no rounding tie of the nearest mode.
TEST_P(OpenClNet, GridSampleMatchesAPlainReference) {
  constexpr uint32_t kN = 2, kC = 3, kIh = 7, kIw = 9, kOh = 5, kOw = 11;
  const std::vector<float> x = Lcg(21).fill(kN * kC * kIh * kIw);
  std::vector<float> grid = Lcg(22).fill(kN * kOh * kOw * 2);
  for (float& g : grid) g *= 1.25f;
  const auto reference = [&](uint32_t mode, uint32_t padding, bool align, bool held) {
    const auto coordinate = [&](double g, int n) {
      double c = align ? (g + 1) / 2 * (n - 1) : ((g + 1) * n - 1) / 2;
      if (padding == 2) {
        const double lo = align ? 0 : -0.5, hi = align ? n - 1 : n - 0.5;
        while (c < lo || c > hi) c = c < lo ? 2 * lo - c : 2 * hi - c;
      }
      if (padding >= 1) c = std::clamp(c, 0.0, double(n - 1));
      return c;
    };
    std::vector<float> out(kN * kC * kOh * kOw);
    for (uint32_t n = 0; n < kN; ++n)
      for (uint32_t c = 0; c < kC; ++c)
        for (uint32_t y = 0; y < kOh; ++y)
          for (uint32_t xx = 0; xx < kOw; ++xx) {
            const float* g = &grid[(((held ? 0 : n) * kOh + y) * kOw + xx) * 2];
            const double sx = coordinate(g[0], kIw), sy = coordinate(g[1], kIh);
            const auto tap = [&](long px, long py) {
              return px < 0 || py < 0 || px >= long(kIw) || py >= long(kIh)
                         ? 0.0
                         : double(x[((n * kC + c) * kIh + py) * kIw + px]);
            };
            double v;
            if (mode == 1) {
              v = tap(std::lrint(sx), std::lrint(sy));
            } else {
              const long ix = long(std::floor(sx)), iy = long(std::floor(sy));
              const double tx = sx - ix, ty = sy - iy;
              v = (tap(ix, iy) * (1 - tx) + tap(ix + 1, iy) * tx) * (1 - ty) +
                  (tap(ix, iy + 1) * (1 - tx) + tap(ix + 1, iy + 1) * tx) * ty;
            }
            out[((n * kC + c) * kOh + y) * kOw + xx] = float(v);
          }
    return out;
  };
  for (const bool held : {false, true})
    for (const uint32_t mode : {0u, 1u})
      for (const uint32_t padding : {0u, 1u, 2u})
        for (const bool align : {false, true}) {
          SCOPED_TRACE(std::string(held ? "held " : "input ") + std::to_string(mode) + " " +
                       std::to_string(padding) + (align ? " aligned" : ""));
          const std::vector<float> want = reference(mode, padding, align, held);
          NetBuilder b(1, Target{BackendId::kOpenCl});
          LayerSpec s = gridSample({b.input(kN, kC, kIh, kIw)}, mode, padding, align);
          if (held)
            s.constants = {builder::floats({grid.begin(), grid.begin() + kOh * kOw * 2}, 1, kOh, kOw, 2)};
          else
            s.inputs.push_back(b.input(kN, kOh, kOw, 2));
          b.output(b.layer(s)[0]);
          Blobs blobs;
          ASSERT_EQ(b.build(blobs), 0u) << b.error();
          const auto got = held ? run(blobs, {x}, {want.size()}) : run(blobs, {x, grid}, {want.size()});
          ASSERT_EQ(got.size(), 1u);
          for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[0][i], want[i], 1e-4f) << "at " << i;
        }
}

// Grid sampling of volumes at (x, y, z) triples, trilinear and nearest, against a plain reference.
TEST_P(OpenClNet, VolumeGridSampleMatchesAPlainReference) {
  constexpr uint32_t kC = 2, kD = 4, kIh = 5, kIw = 6, kOd = 3, kOh = 2, kOw = 7;
  const std::vector<float> x = Lcg(23).fill(kC * kD * kIh * kIw);
  // Points reach past [-1, 1] on every side; random ones fall on no rounding tie of the nearest mode.
  std::vector<float> grid = Lcg(24).fill(kOd * kOh * kOw * 3);
  for (float& g : grid) g *= 1.25f;
  for (const uint32_t mode : {0u, 1u})
    for (const uint32_t padding : {0u, 1u, 2u})
      for (const bool align : {false, true}) {
        SCOPED_TRACE(std::to_string(mode) + " " + std::to_string(padding) + (align ? " aligned" : ""));
        const auto coordinate = [&](double g, int n) {
          double c = align ? (g + 1) / 2 * (n - 1) : ((g + 1) * n - 1) / 2;
          if (padding == 2) {
            const double lo = align ? 0 : -0.5, hi = align ? n - 1 : n - 0.5;
            while (c < lo || c > hi) c = c < lo ? 2 * lo - c : 2 * hi - c;
          }
          return padding >= 1 ? std::clamp(c, 0.0, double(n - 1)) : c;
        };
        std::vector<float> want;
        for (uint32_t c = 0; c < kC; ++c)
          for (uint32_t z = 0; z < kOd; ++z)
            for (uint32_t y = 0; y < kOh; ++y)
              for (uint32_t xx = 0; xx < kOw; ++xx) {
                const float* g = &grid[((z * kOh + y) * kOw + xx) * 3];
                const double s[3] = {coordinate(g[0], kIw), coordinate(g[1], kIh), coordinate(g[2], kD)};
                const auto tap = [&](long px, long py, long pz) {
                  return px < 0 || py < 0 || pz < 0 || px >= long(kIw) || py >= long(kIh) || pz >= long(kD)
                             ? 0.0
                             : double(x[((c * kD + pz) * kIh + py) * kIw + px]);
                };
                if (mode == 1) {
                  want.push_back(float(tap(std::lrint(s[0]), std::lrint(s[1]), std::lrint(s[2]))));
                  continue;
                }
                const long i0 = long(std::floor(s[0])), j0 = long(std::floor(s[1])),
                           k0 = long(std::floor(s[2]));
                const double t[3] = {s[0] - i0, s[1] - j0, s[2] - k0};
                double v = 0;
                for (int dz = 0; dz < 2; ++dz)
                  for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                      v += tap(i0 + dx, j0 + dy, k0 + dz) * (dx ? t[0] : 1 - t[0]) * (dy ? t[1] : 1 - t[1]) *
                           (dz ? t[2] : 1 - t[2]);
                want.push_back(float(v));
              }
        NetBuilder b(1, Target{BackendId::kOpenCl});
        const LayerSpec s = gridSample({b.input5D(1, kC, kD, kIh, kIw), b.input5D(1, kOd, kOh, kOw, 3)}, mode,
                                       padding, align);
        b.output(b.layer(s)[0]);
        Blobs blobs;
        ASSERT_EQ(b.build(blobs), 0u) << b.error();
        const auto got = run(blobs, {x, grid}, {want.size()});
        ASSERT_EQ(got.size(), 1u);
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[0][i], want[i], 1e-4f) << "at " << i;
      }
}

// An LSTM of `layer` (float constants: input weights, recurrent weights, bias) over `sequences` of
// `steps` rows of `inputs` values, each from zero states, by a plain loop over the steps with the
// gates in the order input, forget, cell, output.
std::vector<float> naiveLstm(const LayerSpec& layer, const std::vector<float>& x, uint32_t sequences,
                             uint32_t steps, uint32_t inputs, uint32_t hidden) {
  const std::vector<float> w = floatsOf(layer, 0), r = floatsOf(layer, 1), bias = floatsOf(layer, 2);
  const uint32_t gates = 4 * hidden;
  std::vector<float> want(size_t{sequences} * steps * hidden);
  const auto sigmoid = [](double v) { return 1 / (1 + std::exp(-v)); };
  for (uint32_t s = 0; s < sequences; ++s) {
    std::vector<double> h(hidden, 0.0), cell(hidden, 0.0);
    for (uint32_t t = 0; t < steps; ++t) {
      std::vector<double> g(gates);
      for (uint32_t row = 0; row < gates; ++row) {
        g[row] = bias[row];
        for (uint32_t i = 0; i < inputs; ++i)
          g[row] += double(w[row * inputs + i]) * x[(s * steps + t) * inputs + i];
        for (uint32_t m = 0; m < hidden; ++m) g[row] += double(r[row * hidden + m]) * h[m];
      }
      for (uint32_t j = 0; j < hidden; ++j) {
        cell[j] = sigmoid(g[hidden + j]) * cell[j] + sigmoid(g[j]) * std::tanh(g[2 * hidden + j]);
        h[j] = sigmoid(g[3 * hidden + j]) * std::tanh(cell[j]);
        want[(s * steps + t) * hidden + j] = float(h[j]);
      }
    }
  }
  return want;
}

// An LSTM over the rows of three planes of two batch items, against a plain loop over the steps. A
// second run starts from zero states too.
TEST_P(OpenClNet, LstmMatchesAPlainLoop) {
  constexpr uint32_t kN = 2, kC = 3, kT = 5, kI = 6, kHidden = 7, kGates = 4 * kHidden;
  const std::vector<float> x = Lcg(31).fill(kN * kC * kT * kI);
  // The weights are values of their integer forms, so that a half net takes them as integers too.
  LayerSpec layer{.opType = 82};
  layer.constants = {builder::floats(Lcg(32).fill(kGates * kI), kGates, kI),
                     builder::floats(Lcg(33).fill(kGates * kHidden), kGates, kHidden),
                     builder::floats(Lcg(34).fill(kGates), kGates)};
  layer.params = [](uint8_t* rec) { store<uint32_t>(rec, 36, kHidden); };
  integerConstants(layer, false);
  const std::vector<float> want = naiveLstm(layer, x, kN * kC, kT, kI, kHidden);
  struct Variant {
    const char* name;
    DType activations;
    bool integers;
  };
  for (const Variant v : {Variant{"float", DType::kFloat32, false}, Variant{"half", DType::kFloat16, false},
                          Variant{"half, integer weights", DType::kFloat16, true}}) {
    SCOPED_TRACE(v.name);
    const DType activations = v.activations;
    NetBuilder b(1, Target{BackendId::kOpenCl, activations});
    LayerSpec s = layer;
    s.inputs = {b.input(kN, kC, kT, kI)};
    integerConstants(s, v.integers);
    b.output(b.layer(s)[0]);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    const auto gates = scratchBlocks(blobs, ocl::kOclLstmClass);
    ASSERT_EQ(gates.size(), 1u);
    ASSERT_NE(gates[0], nullptr);
    EXPECT_EQ(gates[0]->layout, static_cast<uint32_t>(Layout::kVector));
    LiveNet live(blobs, kUnwritten);
    ASSERT_EQ(live.result, 0u);
    std::vector<float> out(want.size());
    ZelN_SetInputData(live.net, 0, const_cast<float*>(x.data()));
    ZelN_SetOutputData(live.net, 0, out.data());
    const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-5f;
    for (int pass = 0; pass < 2; ++pass) {
      std::fill(out.begin(), out.end(), std::numeric_limits<float>::quiet_NaN());
      ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
      for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(out[i], want[i], tolerance) << "at " << i;
    }
  }
}

// One layer whose OpenCL object is written by hand, word by word at its class's size; the builder's
// object must hold the same words (block numbers of the memory plan are the builder's, copied).
struct HandLaidRow {
  const char* name;
  uint32_t classId, bytes;
  std::vector<std::array<uint32_t, 4>> inputs;  // n, c, h, w
  LayerSpec (*layer)(const std::vector<TensorId>& in, Lcg& lcg);
  size_t count;
  void (*words)(uint32_t* hand, const uint32_t* built);
  /// A plain reference over the layer; none: the CPU engine.
  std::vector<float> (*reference)(const LayerSpec& layer, const std::vector<float>& x) = nullptr;
};

// A tensor record of float values in rows, as an object embeds it: type and layout (words 4, 5), row
// pitch, rows and planes (6-8), then n, c, h, w, d (11-15).
void writeRecord(uint32_t* r, uint32_t pitch, uint32_t rows, uint32_t planes, uint32_t n, uint32_t c,
                 uint32_t w) {
  r[4] = 20, r[5] = 2, r[6] = pitch, r[7] = rows, r[8] = planes;
  r[11] = n, r[12] = c, r[13] = 1, r[14] = w, r[15] = 1;
}

void expectHandLaidMatchesTheCpu(std::span<const HandLaidRow> rows) {
  for (const HandLaidRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::vector<float>> inputs;
    for (size_t i = 0; i < row.inputs.size(); ++i)
      inputs.push_back(
          Lcg(uint32_t(60 + i))
              .fill(size_t{row.inputs[i][0]} * row.inputs[i][1] * row.inputs[i][2] * row.inputs[i][3]));
    LayerSpec spec;
    const auto build = [&](NetBuilder& b) {
      Lcg lcg(19);
      std::vector<TensorId> ins;
      for (const auto& d : row.inputs) ins.push_back(b.input(d[0], d[1], d[2], d[3]));
      spec = row.layer(ins, lcg);
      b.output(b.layer(spec)[0]);
    };
    std::vector<float> want;
    NetBuilder cpu;
    build(cpu);
    if (row.reference != nullptr) {
      want = row.reference(spec, inputs[0]);
    } else {
      Blobs cpuBlobs;
      ASSERT_EQ(cpu.build(cpuBlobs), 0u) << cpu.error();
      const auto cpuOut = run(cpuBlobs, inputs, {row.count});
      ASSERT_EQ(cpuOut.size(), 1u);
      want = cpuOut[0];
    }
    ASSERT_EQ(want.size(), row.count);
    NetBuilder gpu(1, Target{BackendId::kOpenCl});
    build(gpu);
    Blobs blobs;
    ASSERT_EQ(gpu.build(blobs), 0u) << gpu.error();
    uint32_t* env = opEnvOf(blobs.net.data());
    ASSERT_EQ(classIdOfWord(env[0]), row.classId);
    std::vector<uint32_t> hand(row.bytes / 4, 0);
    hand[0] = env[0];
    row.words(hand.data(), env);
    for (uint32_t k = 0; k < hand.size(); ++k) EXPECT_EQ(env[k], hand[k]) << "word " << k;
    std::memcpy(env, hand.data(), row.bytes);
    const auto got = run(blobs, inputs, {row.count});
    ASSERT_EQ(got.size(), 1u);
    for (size_t i = 0; i < row.count; ++i)
      ASSERT_NEAR(got[0][i], want[i], 1e-4f * std::max(1.0f, std::fabs(want[i]))) << "at " << i;
  }
}

// The dense and recurrent objects as a net's author lays them out: InnerProduct's axis at word 19,
// MatMul's kernel word 67 clear, the LSTM's gate, hidden and cell records (55, 83, 111) with the gates'
// block at 139, and PriorBox with no words of its own. A MatMul kernel word other than 0 names no
// kernel.
TEST_P(OpenClNet, DenseAndRecurrentObjectsStoredByHandMatchTheCpu) {
  const HandLaidRow rows[] = {
      {"inner product over the whole input",
       127,
       212,
       {{1, 5, 6, 7}},
       innerProduct,
       10,
       [](uint32_t* w, const uint32_t*) { w[19] = 0; }},
      {"matrix product by a held matrix",
       734,
       404,
       {{1, 1, 6, 9}},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         return heldMatMul(in, 2, {1, 1, 9, 7}, lcg);
       },
       6 * 7,
       [](uint32_t*, const uint32_t*) {}},
      {"LSTM of 7 hidden values over 5 steps of 6 values",
       678,
       684,
       {{2, 3, 5, 6}},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         LayerSpec s{.opType = 82, .inputs = in};
         s.constants = {builder::floats(lcg.fill(28 * 6), 28, 6), builder::floats(lcg.fill(28 * 7), 28, 7),
                        builder::floats(lcg.fill(28), 28)};
         s.params = [](uint8_t* r) { store<uint32_t>(r, 36, 7); };
         return s;
       },
       2 * 3 * 5 * 7,
       [](uint32_t* w, const uint32_t* built) {
         // The gates: 4 x 7 values for each of 5 steps of 6 sequences, in one row.
         writeRecord(w + 55, 840, 1, 1, 1, 1, 840);
         // A row of 7 values, pitched to 8, for each of the 2 x 3 sequences.
         writeRecord(w + 83, 8, 1, 6, 2, 3, 7);
         writeRecord(w + 111, 8, 1, 6, 2, 3, 7);
         w[139] = built[139];
       },
       [](const LayerSpec& s, const std::vector<float>& x) { return naiveLstm(s, x, 2 * 3, 5, 6, 7); }},
      {"prior boxes sized by the image input",
       283,
       204,
       {{1, 3, 4, 5}, {1, 3, 32, 40}},
       [](const std::vector<TensorId>& in, Lcg&) { return priorBox(in, false); },
       2 * 4 * 5 * 8 * 4,
       [](uint32_t*, const uint32_t*) {}},
  };
  expectHandLaidMatchesTheCpu(rows);

  NetBuilder gpu(1, Target{BackendId::kOpenCl});
  Lcg lcg(19);
  gpu.output(gpu.layer(heldMatMul({gpu.input(1, 1, 6, 9)}, 2, {1, 1, 9, 7}, lcg))[0]);
  Blobs blobs;
  ASSERT_EQ(gpu.build(blobs), 0u) << gpu.error();
  opEnvOf(blobs.net.data())[67] = 1;
  EXPECT_EQ(LiveNet(blobs, kUnwritten).result, 3u);
}

// The resampling objects as a net's author lays them out: the resizes at 212 bytes, the others at
// 204, with no words of their own but GridSample's kernel word 19 (0 planes, 1 volumes), which the
// builder writes from the grid; a value that names no kernel fails the creation.
TEST_P(OpenClNet, ResamplingObjectsStoredByHandMatchTheCpu) {
  const auto none = [](uint32_t*, const uint32_t*) {};
  const HandLaidRow rows[] = {
      {"bilinear resize 6x7 -> 9x4, corners aligned",
       286,
       212,
       {{1, 3, 6, 7}},
       [](const std::vector<TensorId>& in, Lcg&) { return resize(in[0], 9, 4, true, false); },
       3 * 9 * 4,
       none},
      {"nearest resize 6x7 -> 11x5",
       303,
       212,
       {{1, 2, 6, 7}},
       [](const std::vector<TensorId>& in, Lcg&) {
         LayerSpec s{.opType = 33, .inputs = in};
         s.params = [](uint8_t* r) {
           store<uint32_t>(r, 40, 11);
           store<uint32_t>(r, 44, 5);
         };
         return s;
       },
       2 * 11 * 5,
       none},
      {"upsample by 2",
       293,
       204,
       {{1, 3, 4, 5}},
       [](const std::vector<TensorId>& in, Lcg&) {
         LayerSpec s{.opType = 19, .inputs = in};
         s.params = [](uint8_t* r) {
           store<float>(r, 32, 1.0f);
           store<int32_t>(r, 36, 2);
         };
         return s;
       },
       3 * 8 * 10,
       none},
  };
  expectHandLaidMatchesTheCpu(rows);

  // A grid of (x, y) pairs held by the net.
  constexpr uint32_t kOh = 4, kOw = 5;
  for (const uint32_t word : {0u, 1u, 2u}) {
    SCOPED_TRACE(word);
    NetBuilder gpu(1, Target{BackendId::kOpenCl});
    LayerSpec s = gridSample({gpu.input(1, 2, 6, 7)}, 0, 1, false);
    s.constants = {builder::floats(Lcg(23).fill(kOh * kOw * 2), 1, kOh, kOw, 2)};
    gpu.output(gpu.layer(s)[0]);
    Blobs blobs;
    ASSERT_EQ(gpu.build(blobs), 0u) << gpu.error();
    uint32_t* env = opEnvOf(blobs.net.data());
    ASSERT_EQ(classIdOfWord(env[0]), 872u);
    EXPECT_EQ(env[19], 0u);
    env[19] = word;
    LiveNet live(blobs, kUnwritten);
    // 1 names the volume kernel, which a grid of pairs does not fit.
    ASSERT_EQ(live.result, word == 2 ? 3u : 0u);
    if (word == 2) continue;
    std::vector<float> x = Lcg(24).fill(2 * 6 * 7), got(2 * kOh * kOw);
    ZelN_SetInputData(live.net, 0, x.data());
    ZelN_SetOutputData(live.net, 0, got.data());
    EXPECT_EQ(ZelN_Forward(live.net, 0), word == 0 ? 0u : 2u);
  }
}

// The layout and copy objects as a net's author lays them out: Concat and ShuffleChannelConcat at 1340
// bytes, Slice at 1332, the others at 204, Transpose and Tile with their mode at word 19. Create writes
// Concat's constant flag and source count (words 303, 304) and Slice's axis in the five-axis
// numbering (word 301), which destroy clears.
TEST_P(OpenClNet, LayoutObjectsStoredByHandMatchTheCpu) {
  const auto none = [](uint32_t*, const uint32_t*) {};
  const HandLaidRow rows[] = {
      {"concatenation of 8, 16 and 4 channels",
       194,
       1340,
       {{1, 8, 5, 6}, {1, 16, 5, 6}, {1, 4, 5, 6}},
       [](const std::vector<TensorId>& in, Lcg&) { return concat(in); },
       28 * 5 * 6,
       none},
      {"slice of the rows at 2",
       290,
       1332,
       {{2, 3, 7, 6}},
       [](const std::vector<TensorId>& in, Lcg&) {
         LayerSpec s{.opType = 17, .inputs = in, .outputs = 2};
         s.params = [](uint8_t* r) {
           store<uint32_t>(r, 32, 2);
           store<uint32_t>(r, 36, 2);
           store<uint32_t>(r, 124, 2);
         };
         return s;
       },
       2 * 3 * 2 * 6,
       none},
      {"channels of two inputs interleaved",
       643,
       1340,
       {{1, 2, 4, 5}, {1, 2, 4, 5}},
       [](const std::vector<TensorId>& in, Lcg&) {
         LayerSpec s{.opType = 40, .inputs = in};
         s.params = [](uint8_t* r) { store<uint32_t>(r, 32, 1); };
         return s;
       },
       4 * 4 * 5,
       none},
      {"permute to channels last",
       281,
       204,
       {{1, 5, 4, 6}},
       [](const std::vector<TensorId>& in, Lcg&) {
         return permute(in, {0, 2, 3, 1});
       },
       5 * 4 * 6,
       none},
      {"depth to space, blocks of 2",
       277,
       204,
       {{1, 12, 4, 5}},
       [](const std::vector<TensorId>& in, Lcg&) { return spaceDepth(in, 28, 2, 0); },
       12 * 4 * 5,
       none},
      {"transpose of rows and columns",
       292,
       204,
       {{1, 3, 4, 6}},
       [](const std::vector<TensorId>& in, Lcg&) {
         LayerSpec s{.opType = 27, .inputs = in};
         s.params = [](uint8_t* r) {
           const int32_t order[4] = {0, 1, 3, 2};
           std::memcpy(r + 40, order, sizeof order);
         };
         return s;
       },
       3 * 4 * 6,
       [](uint32_t* w, const uint32_t*) { w[19] = 1; }},
      {"tile of the plane twice by three",
       310,
       204,
       {{1, 2, 3, 4}},
       [](const std::vector<TensorId>& in, Lcg&) {
         LayerSpec s{.opType = 48, .inputs = in};
         s.params = [](uint8_t* r) {
           const uint32_t times[4] = {1, 1, 2, 3};
           std::memcpy(r + 48, times, sizeof times);
         };
         return s;
       },
       2 * 6 * 12,
       [](uint32_t* w, const uint32_t*) { w[19] = 0; }},
  };
  expectHandLaidMatchesTheCpu(rows);

  for (const bool slice : {false, true}) {
    SCOPED_TRACE(slice ? "slice" : "concatenation");
    NetBuilder gpu(1, Target{BackendId::kOpenCl});
    Lcg lcg(19);
    const HandLaidRow& row = rows[slice ? 1 : 0];
    std::vector<TensorId> ins;
    for (const auto& d : row.inputs) ins.push_back(gpu.input(d[0], d[1], d[2], d[3]));
    gpu.output(gpu.layer(row.layer(ins, lcg))[0]);
    Blobs blobs;
    ASSERT_EQ(gpu.build(blobs), 0u) << gpu.error();
    LiveNet live(blobs, kUnwritten);
    ASSERT_EQ(live.result, 0u);
    Net* net = reinterpret_cast<Net*>(live.block.data());
    const uint32_t* env = opEnvOf(net);
    if (slice) {
      // Rows are the fourth of n, c, d, h, w.
      EXPECT_EQ(env[301], 3u);
    } else {
      EXPECT_EQ(env[303], 0u);
      EXPECT_EQ(env[304], 3u);
    }
  }
}

// A net of one layer over a volume input (1, c, d, h, w), built and run on the CPU or on OpenCL.
Blobs buildVolume(const Target& target, std::array<uint32_t, 4> cdhw, const LayerSpec& layer) {
  NetBuilder b(1, target);
  LayerSpec s = layer;
  s.inputs = {b.input5D(1, cdhw[0], cdhw[1], cdhw[2], cdhw[3])};
  s.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
  b.output(b.layer(s)[0]);
  Blobs blobs;
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  return blobs;
}
std::vector<float> runVolume(const Target& target, std::array<uint32_t, 4> cdhw, const LayerSpec& layer,
                             const std::vector<float>& x, size_t count) {
  const Blobs blobs = buildVolume(target, cdhw, layer);
  LiveNet live(blobs, kUnwritten);
  EXPECT_EQ(live.result, 0u);
  if (live.result != 0) return {};
  // The CPU takes the caller's volumes in its 5-D layout; the OpenCL net takes planar buffers.
  if (target.backend == BackendId::kCpu) {
    EXPECT_EQ(ZelN_SetInputLayout(live.net, 0, static_cast<uint32_t>(Layout::kPlanar5D)), 0u);
    EXPECT_EQ(ZelN_SetOutputLayout(live.net, 0, static_cast<uint32_t>(Layout::kPlanar5D)), 0u);
  }
  std::vector<float> out(count, std::numeric_limits<float>::quiet_NaN());
  ZelN_SetInputData(live.net, 0, const_cast<float*>(x.data()));
  ZelN_SetOutputData(live.net, 0, out.data());
  EXPECT_EQ(ZelN_Forward(live.net, 0), 0u);
  return out;
}

// 3-D pooling of volumes with tails in every axis, against the CPU: windows with and without pads,
// averages that count the pads or the input alone, and global pooling.
TEST_P(OpenClNet, Pooling3DMatchesTheCpu) {
  constexpr std::array<uint32_t, 4> kIn = {3, 5, 7, 9};  // c, d, h, w
  struct Case {
    const char* name;
    uint32_t method, sizeRule, global;
    uint32_t kernel[3], stride[3];
    int32_t pads[6];  // front, top, left, bottom, right, back
    uint32_t out[3];  // d, h, w
  };
  const Case cases[] = {
      {"maximum 2x2x2 stride 2", 0, 2, 0, {2, 2, 2}, {2, 2, 2}, {}, {2, 3, 4}},
      {"average 3x3x3 strides 1, 2, 2 padded, pads counted",
       1,
       2,
       0,
       {3, 3, 3},
       {1, 2, 2},
       {1, 1, 1, 1, 1, 1},
       {5, 4, 5}},
      {"average 2x3x2 padded, input only", 1, 1, 0, {2, 3, 2}, {2, 1, 3}, {1, 1, 0, 1, 1, 0}, {3, 7, 3}},
      {"maximum 1x3x3 padded", 0, 2, 0, {1, 3, 3}, {1, 2, 2}, {0, 1, 1, 1, 1, 0}, {5, 4, 5}},
      {"global average", 1, 2, 1, {1, 1, 1}, {1, 1, 1}, {}, {1, 1, 1}},
  };
  const std::vector<float> x = Lcg(51).fill(kIn[0] * kIn[1] * kIn[2] * kIn[3]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerSpec s{.opType = 65};
    s.params = [c](uint8_t* r) {
      store<uint32_t>(r, 32, c.sizeRule);
      for (int a = 0; a < 3; ++a) {
        store<uint32_t>(r, 48 + 4 * a, c.kernel[a]);
        store<uint32_t>(r, 60 + 4 * a, c.stride[a]);
      }
      for (int i = 0; i < 6; ++i) store<int32_t>(r, 72 + 4 * i, c.pads[i]);
      store<uint32_t>(r, 96, c.global);
      store<uint32_t>(r, 100, c.method);
    };
    const size_t count = size_t{kIn[0]} * c.out[0] * c.out[1] * c.out[2];
    const std::vector<float> want = runVolume(Target{}, kIn, s, x, count);
    ASSERT_EQ(want.size(), count);
    for (const float v : want) ASSERT_FALSE(std::isnan(v));
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      const std::vector<float> got = runVolume(Target{BackendId::kOpenCl, activations}, kIn, s, x, count);
      ASSERT_EQ(got.size(), count);
      const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-5f;
      for (size_t i = 0; i < count; ++i) ASSERT_NEAR(got[i], want[i], tolerance) << "at " << i;
    }
  }
}

// A stored global pooling that also has the row word set names the window kernel of its layer words
// (a window of the whole plane, as shape inference sets it) and still reduces each whole plane, as the
// CPU's global pooling does.
TEST_P(OpenClNet, GlobalPoolingUnderTheRowWordKeepsTheWindowName) {
  struct Case {
    uint32_t method, stride, h, w;
    const char* kernelName;
  };
  const Case cases[] = {{0, 2, kH, kW, "pooling_max_k17x19_s2x2"},
                        {1, 1, kH, kW, "pooling_ave_k17x19_s1x1"},
                        {1, 2, 1, 1, "pooling_k1x1_s2x2"}};
  constexpr uint32_t kC = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernelName);
    const std::vector<float> x = Lcg(57).fill(kC * c.h * c.w);
    const auto build = [&](NetBuilder& b) {
      LayerSpec s{.opType = static_cast<uint32_t>(OpType::kPooling), .inputs = {b.input(1, kC, c.h, c.w)}};
      s.params = [c](uint8_t* r) {
        auto& L = *reinterpret_cast<PoolingLayer*>(r);
        L.strideH = L.strideW = c.stride, L.globalPooling = 1, L.method = c.method;
      };
      b.output(b.layer(s)[0]);
    };
    NetBuilder cpu;
    build(cpu);
    Blobs cpuBlobs;
    ASSERT_EQ(cpu.build(cpuBlobs), 0u) << cpu.error();
    const auto want = run(cpuBlobs, {x}, {kC});
    ASSERT_EQ(want.size(), 1u);
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      NetBuilder gpu(1, Target{BackendId::kOpenCl, activations});
      build(gpu);
      Blobs blobs;
      ASSERT_EQ(gpu.build(blobs), 0u) << gpu.error();
      // Class 126 (428 bytes) keeps the row-pooling flag in word 75.
      opEnvOf(blobs.net.data())[75] = 1;
      LiveNet live(blobs, kUnwritten);
      ASSERT_EQ(live.result, 0u);
      EXPECT_EQ(kernelNameOf(live, 0), c.kernelName);
      std::vector<float> got(kC, std::numeric_limits<float>::quiet_NaN());
      ZelN_SetInputData(live.net, 0, const_cast<float*>(x.data()));
      ZelN_SetOutputData(live.net, 0, got.data());
      ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
      const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-5f;
      for (uint32_t i = 0; i < kC; ++i) EXPECT_NEAR(got[i], want[0][i], tolerance) << "at " << i;
    }
  }
}

// A stored global pooling, 2-D or 3-D, whose padding flag is set but which has no pads reduces each
// plane (each volume) of its input as it stands, as the CPU's global pooling does, against a plain
// loop: no padding stage is made or run, and none needs a block (slot word -1). Pads over a global
// window ask for more than one value per plane, which the global kernel does not give: create
// refuses them (2).
TEST_P(OpenClNet, GlobalPoolingUnderThePaddingFlagReadsItsInput) {
  constexpr uint32_t kN = 2, kC = 3, kD = 4, kHh = 5, kWw = 9;
  struct Case {
    const char* name;
    uint32_t method;
    bool volume, rowWord;
    int32_t pad;
  };
  const Case cases[] = {
      {"maximum of planes", 0, false, false, 0},
      {"average of planes", 1, false, false, 0},
      {"average under the row word", 1, false, true, 0},
      {"maximum of volumes", 0, true, false, 0},
      {"average of volumes", 1, true, false, 0},
      {"maximum of planes with pads", 0, false, false, 1},
      {"average of volumes with pads", 1, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t volume = size_t{c.volume ? kD : 1} * kHh * kWw, volumes = size_t{kN} * kC;
    const std::vector<float> x = Lcg(59).fill(volumes * volume);
    std::vector<float> want;
    for (size_t v = 0; v < volumes; ++v) {
      const auto first = x.begin() + std::ptrdiff_t(v * volume), last = first + std::ptrdiff_t(volume);
      double sum = 0.0;
      for (auto e = first; e != last; ++e) sum += *e;
      want.push_back(c.method == 1 ? float(sum / double(volume)) : *std::max_element(first, last));
    }
    const auto build = [&](const Target& target) {
      NetBuilder b(1, target);
      LayerSpec s{.opType = c.volume ? 65u : static_cast<uint32_t>(OpType::kPooling),
                  .inputs = {c.volume ? b.input5D(kN, kC, kD, kHh, kWw) : b.input(kN, kC, kHh, kWw)}};
      s.params = [c](uint8_t* r) {
        if (!c.volume) {
          auto& L = *reinterpret_cast<PoolingLayer*>(r);
          L.sizeRule = 2, L.kernelH = L.kernelW = 1, L.strideH = L.strideW = 1, L.globalPooling = 1;
          L.method = c.method, L.padTop = L.padLeft = L.padBottom = L.padRight = c.pad;
          return;
        }
        store<uint32_t>(r, 32, 2);
        for (int a = 0; a < 3; ++a) store<uint32_t>(r, 48 + 4 * a, 1), store<uint32_t>(r, 60 + 4 * a, 1);
        for (int i = 0; i < 6; ++i) store<int32_t>(r, 72 + 4 * i, c.pad);
        store<uint32_t>(r, 96, 1);
        store<uint32_t>(r, 100, c.method);
      };
      if (c.volume) s.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
      b.output(b.layer(s)[0]);
      Blobs blobs;
      EXPECT_EQ(b.build(blobs), 0u) << b.error();
      return blobs;
    };
    if (c.pad == 0) {
      SCOPED_TRACE("CPU");
      const auto cpu = run(build(Target{}), {x}, {volumes});
      ASSERT_EQ(cpu.size(), 1u);
      for (size_t i = 0; i < volumes; ++i) ASSERT_NEAR(cpu[0][i], want[i], 1e-5f) << "at " << i;
    }
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      Blobs blobs = build(Target{BackendId::kOpenCl, activations});
      uint32_t* env = opEnvOf(blobs.net.data());
      env[layoutAt(env).paddingFlag] = 1;
      env[layoutAt(env).paddedSlot] = uint32_t(-1);
      if (c.rowWord) env[layoutAt(env).rowPooling] = 1;
      LiveNet live(blobs, kUnwritten);
      if (c.pad != 0) {
        EXPECT_EQ(live.result, 2u);
        continue;
      }
      ASSERT_EQ(live.result, 0u);
      EXPECT_EQ(kernelNameOf(live, 1), "");
      std::vector<float> got(volumes, std::numeric_limits<float>::quiet_NaN());
      ZelN_SetInputData(live.net, 0, const_cast<float*>(x.data()));
      ZelN_SetOutputData(live.net, 0, got.data());
      ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
      const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-5f;
      for (size_t i = 0; i < volumes; ++i) ASSERT_NEAR(got[i], want[i], tolerance) << "at " << i;
    }
  }
}

// A stored 3-D pooling whose padding flag is set pools a copy of its input padded on every side: by
// the layer's pad value (word 10) around an average, by the edge around a maximum. The CPU's pooling
// of that padded volume, without pads, is the reference. An identity Conv3D with replicated borders in
// front has a padded block of the pooling's padded extents, which the pooling's slot word then names.
TEST_P(OpenClNet, Pooling3DPadsItsInputByACopy) {
  constexpr int kC = 2, kD = 3, kHh = 4, kWw = 6, kPd = kD + 2, kPh = kHh + 2, kPw = kWw + 2;
  constexpr float kPad = 0.75f;
  const std::vector<float> x = Lcg(53).fill(kC * kD * kHh * kWw);
  struct Case {
    const char* name;
    uint32_t method, kernel[3], stride[3];
    const char* paddingKernel;
  };
  const Case cases[] = {{"maximum 3x3x3", 0, {3, 3, 3}, {1, 2, 2}, "padding3d_replicate"},
                        {"average 2x3x3", 1, {2, 3, 3}, {2, 1, 2}, "padding3d_constant"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pooling = [&](bool padded) {
      LayerSpec s{.opType = 65};
      s.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
      s.params = [c, padded, value = kPad](uint8_t* r) {
        store<uint32_t>(r, 32, 2);
        store<float>(r, 40, value);
        for (int a = 0; a < 3; ++a) {
          store<uint32_t>(r, 48 + 4 * a, c.kernel[a]);
          store<uint32_t>(r, 60 + 4 * a, c.stride[a]);
        }
        for (int i = 0; i < 6; ++i) store<int32_t>(r, 72 + 4 * i, padded ? 1 : 0);
        store<uint32_t>(r, 100, c.method);
      };
      return s;
    };
    std::vector<float> bordered(kC * kPd * kPh * kPw);
    for (int k = 0; k < kC; ++k)
      for (int z = 0; z < kPd; ++z)
        for (int y = 0; y < kPh; ++y)
          for (int i = 0; i < kPw; ++i) {
            const int sz = z - 1, sy = y - 1, sx = i - 1;
            const bool inside = sz >= 0 && sz < kD && sy >= 0 && sy < kHh && sx >= 0 && sx < kWw;
            bordered[((k * kPd + z) * kPh + y) * kPw + i] =
                c.method == 1 && !inside
                    ? kPad
                    : x[((k * kD + std::clamp(sz, 0, kD - 1)) * kHh + std::clamp(sy, 0, kHh - 1)) * kWw +
                        std::clamp(sx, 0, kWw - 1)];
          }
    uint32_t out[3];
    for (int a = 0; a < 3; ++a)
      out[a] = (uint32_t(a == 0 ? kPd : a == 1 ? kPh : kPw) - c.kernel[a]) / c.stride[a] + 1;
    const size_t count = size_t{kC} * out[0] * out[1] * out[2];
    const std::vector<float> want = runVolume(Target{}, {kC, kPd, kPh, kPw}, pooling(false), bordered, count);
    ASSERT_EQ(want.size(), count);
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      NetBuilder b(1, Target{BackendId::kOpenCl, activations});
      const testing::NaiveConv3D g{kC,        kC,        1,         {kD, kHh, kWw}, {3, 3, 3},
                                   {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1},      1};
      std::vector<float> identity(kC * kC * 27, 0.0f);
      for (int k = 0; k < kC; ++k) identity[(k * kC + k) * 27 + 13] = 1.0f;
      LayerSpec conv{.opType = 57, .inputs = {b.input5D(1, kC, kD, kHh, kWw)}};
      conv.constants = {builder::floats(identity, kC, kC * 27)};
      conv.params = [g](uint8_t* r) { testing::storeConv3D(r, g, false, 0); };
      conv.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
      LayerSpec pool = pooling(true);
      pool.inputs = {b.layer(conv)[0]};
      b.output(b.layer(pool)[0]);
      Blobs blobs;
      ASSERT_EQ(b.build(blobs), 0u) << b.error();
      uint32_t* env[2] = {opEnvOf(blobs.net.data(), 0), opEnvOf(blobs.net.data(), 1)};
      ASSERT_EQ(env[0][layoutAt(env[0]).paddingFlag], 1u);
      ASSERT_EQ(env[1][layoutAt(env[1]).paddingFlag], 0u);
      env[1][layoutAt(env[1]).paddingFlag] = 1;
      env[1][layoutAt(env[1]).paddedSlot] = env[0][layoutAt(env[0]).paddedSlot];
      // The pooling's padded record (words 37-64): type, layout, items, channels and depth, those of the
      // convolution's padded copy, whose input has the pooling input's geometry.
      for (const uint32_t w : {4u, 5u, 11u, 12u, 15u})
        env[1][37 + w] = env[0][layoutAt(env[0]).paddedRecord + w];
      LiveNet live(blobs, kUnwritten);
      ASSERT_EQ(live.result, 0u);
      EXPECT_EQ(kernelNameOf(live, 1, 1), c.paddingKernel);
      std::vector<float> got(count, std::numeric_limits<float>::quiet_NaN());
      ZelN_SetInputData(live.net, 0, const_cast<float*>(x.data()));
      ZelN_SetOutputData(live.net, 0, got.data());
      ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
      const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-5f;
      for (size_t i = 0; i < count; ++i) ASSERT_NEAR(got[i], want[i], tolerance) << "at " << i;
    }
  }
}

// Padding3D, upsampling by whole factors and trilinear resizing of volumes, against plain references.
TEST_P(OpenClNet, VolumeResamplersMatchPlainReferences) {
  constexpr uint32_t kC = 2, kD = 3, kH = 5, kW = 6;
  const std::vector<float> x = Lcg(61).fill(kC * kD * kH * kW);
  const auto in = [&](uint32_t c, uint32_t z, uint32_t y, uint32_t xx) {
    return x[((c * kD + z) * kH + y) * kW + xx];
  };
  struct Row {
    std::string name;
    LayerSpec layer;
    std::array<uint32_t, 3> out;  // d, h, w
    std::vector<float> want;
    bool planes = false;  // the layer takes the slices as the planes of a 4-D tensor
  };
  std::vector<Row> rows;
  const auto volume = [&](std::array<uint32_t, 3> out, auto value) {
    std::vector<float> v;
    for (uint32_t c = 0; c < kC; ++c)
      for (uint32_t z = 0; z < out[0]; ++z)
        for (uint32_t y = 0; y < out[1]; ++y)
          for (uint32_t xx = 0; xx < out[2]; ++xx) v.push_back(value(c, z, y, xx));
    return v;
  };
  // Padding: front 2, back 1, top 1, bottom 3, left 2, right 5, in the four border modes.
  const auto fold = [](int32_t i, int32_t n, uint32_t mode) {
    if (mode == 0) return i >= 0 && i < n ? i : -1;
    if (mode == 3) return std::clamp(i, 0, n - 1);
    while (i < 0 || i >= n) {
      if (i < 0) i = mode == 1 ? -i : -i - 1;
      if (i >= n) i = mode == 1 ? 2 * n - 2 - i : 2 * n - 1 - i;
    }
    return i;
  };
  for (const uint32_t mode : {0u, 1u, 2u, 3u}) {
    LayerSpec s{.opType = 26};
    s.params = [mode](uint8_t* r) {
      store<uint32_t>(r, 32, mode);
      store<int32_t>(r, 44, 1), store<int32_t>(r, 48, 3);
      store<int32_t>(r, 52, 2), store<int32_t>(r, 56, 5);
      store<float>(r, 68, 0.75f);
      store<int32_t>(r, 72, 2), store<int32_t>(r, 76, 1);
    };
    const std::array<uint32_t, 3> out = {kD + 3, kH + 4, kW + 7};
    rows.push_back({"padding mode " + std::to_string(mode), s, out,
                    volume(out, [&](uint32_t c, uint32_t z, uint32_t y, uint32_t xx) {
                      const int32_t sz = fold(int32_t(z) - 2, kD, mode), sy = fold(int32_t(y) - 1, kH, mode),
                                    sx = fold(int32_t(xx) - 2, kW, mode);
                      return sz < 0 || sy < 0 || sx < 0 ? 0.75f : in(c, sz, sy, sx);
                    })});
  }
  for (const std::array<uint32_t, 3> f :
       {std::array<uint32_t, 3>{2, 2, 2}, std::array<uint32_t, 3>{1, 3, 3}}) {
    LayerSpec s{.opType = 56};
    s.params = [f](uint8_t* r) {
      store<uint32_t>(r, 32, f[0]);
      store<uint32_t>(r, 36, f[2]);
      store<uint32_t>(r, 40, f[1]);
    };
    const std::array<uint32_t, 3> out = {kD * f[0], kH * f[1], kW * f[2]};
    rows.push_back({"upsampling by " + std::to_string(f[0]) + "x" + std::to_string(f[1]), s, out,
                    volume(out, [&](uint32_t c, uint32_t z, uint32_t y, uint32_t xx) {
                      return in(c, z / f[0], y / f[1], xx / f[2]);
                    })});
  }
  // Trilinear resizing: corners aligned by byte 32, samples at pixel centres by byte 36.
  struct Flags {
    bool corners, centres;
  };
  for (const Flags flags : {Flags{false, false}, Flags{true, false}, Flags{false, true}, Flags{true, true}}) {
    const std::array<uint32_t, 3> out = {5, 9, 4};
    LayerSpec s{.opType = 23};
    s.params = [flags, out](uint8_t* r) {
      store<uint32_t>(r, 32, flags.corners);
      store<uint32_t>(r, 36, flags.centres);
      store<uint32_t>(r, 40, out[1]);
      store<uint32_t>(r, 44, out[2]);
      store<int32_t>(r, 61, int32_t(out[0]));
    };
    const auto tap = [flags](uint32_t i, uint32_t from, uint32_t to, uint32_t& a, uint32_t& b) {
      const float scale = flags.corners && to > 1 ? float(from - 1) / float(to - 1) : float(from) / float(to);
      const float f = flags.centres ? std::max(std::fma(i + 0.5f, scale, -0.5f), 0.0f) : float(i) * scale;
      a = std::min(uint32_t(f), from - 1), b = std::min(a + 1, from - 1);
      return double(f) - a;
    };
    rows.push_back({std::string("trilinear resize") + (flags.corners ? ", corners aligned" : "") +
                        (flags.centres ? ", pixel centres" : ""),
                    s, out, volume(out, [&](uint32_t c, uint32_t z, uint32_t y, uint32_t xx) {
                      uint32_t z0, z1, y0, y1, x0, x1;
                      const double tz = tap(z, kD, out[0], z0, z1), ty = tap(y, kH, out[1], y0, y1),
                                   tx = tap(xx, kW, out[2], x0, x1);
                      const auto plane = [&](uint32_t k) {
                        return (in(c, k, y0, x0) * (1 - tx) + in(c, k, y0, x1) * tx) * (1 - ty) +
                               (in(c, k, y1, x0) * (1 - tx) + in(c, k, y1, x1) * tx) * ty;
                      };
                      return float(plane(z0) * (1 - tz) + plane(z1) * tz);
                    })});
  }
  // Nearest samples of every plane: mode 0 truncates at the plain scale, any other mode rounds with
  // the corners aligned.
  for (const uint32_t mode : {0u, 1u, 2u}) {
    const std::array<uint32_t, 3> out = {kD, 9, 4};
    LayerSpec s{.opType = 33};
    s.params = [mode, out](uint8_t* r) {
      store<uint32_t>(r, 32, mode);
      store<uint32_t>(r, 40, out[1]);
      store<uint32_t>(r, 44, out[2]);
    };
    const auto pick = [mode](uint32_t i, uint32_t from, uint32_t to) {
      const float scale = mode != 0 ? float(from - 1) / float(to - 1) : float(from) / float(to);
      const float f = float(i) * scale;
      return std::min(uint32_t(mode != 0 ? f + 0.5f : f), from - 1);
    };
    rows.push_back(
        {"nearest resize, mode " + std::to_string(mode), s, out,
         volume(out, [&](uint32_t c, uint32_t z, uint32_t y,
                         uint32_t xx) { return in(c, z, pick(y, kH, out[1]), pick(xx, kW, out[2])); }),
         true});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      const Target target{BackendId::kOpenCl, activations};
      std::vector<float> got;
      if (row.planes) {
        NetBuilder b(1, target);
        LayerSpec s = row.layer;
        s.inputs = {b.input(1, kC * kD, kH, kW)};
        b.output(b.layer(s)[0]);
        Blobs blobs;
        ASSERT_EQ(b.build(blobs), 0u) << b.error();
        const auto outs = run(blobs, {x}, {row.want.size()});
        ASSERT_EQ(outs.size(), 1u);
        got = outs[0];
      } else {
        got = runVolume(target, {kC, kD, kH, kW}, row.layer, x, row.want.size());
      }
      ASSERT_EQ(got.size(), row.want.size());
      const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-5f;
      for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], row.want[i], tolerance) << "at " << i;
    }
  }
}

// Conv3D layers against a plain loop. Those of 3 x 3 windows in h and w run through the 3-D Winograd
// class: depth windows with strides, dilations and pads, output widths and heights that end inside a
// tile, channels that are not multiples of four, bias, the fused activations and every border mode.
// The rest run through the direct class: other windows, strides, dilations and groups.
TEST_P(OpenClNet, Conv3DMatchesAPlainLoop) {
  struct Case {
    const char* name;
    testing::NaiveConv3D g;
    uint32_t activation;
    bool bias;
    float padValue = 0.0f;
  };
  // Borders other than zeros go through the padding stage: a constant, and the modes in the
  // numbering that Conv3D layers give them (1 replicate, 2 reflect, 3 symmetric).
  const Case cases[] = {
      {"constant -1.5",
       {3, 2, 1, {3, 5, 6}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 2, 1}, {2, 1, 2}, 0},
       0,
       true,
       -1.5f},
      {"replicate", {2, 3, 1, {4, 5, 6}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 2}, {2, 2, 1}, 1}, 0, true},
      {"reflect", {2, 3, 1, {4, 5, 6}, {3, 3, 3}, {2, 1, 1}, {1, 1, 1}, {2, 1, 2}, {1, 2, 1}, 2}, 1, true},
      {"symmetric", {2, 3, 1, {4, 5, 6}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 2, 2}, {2, 1, 2}, 3}, 0, false},
      {"3x3x3 padded, 5 columns",
       {3, 6, 1, {4, 6, 5}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
       0,
       true},
      {"depth 2 stride 2, ReLU",
       {5, 4, 1, {5, 9, 7}, {2, 3, 3}, {2, 1, 1}, {1, 1, 1}, {1, 0, 2}, {0, 2, 1}},
       1,
       true},
      {"depth 3 dilated, unpadded, ReLU6, no bias",
       {2, 7, 1, {6, 5, 10}, {3, 3, 3}, {1, 1, 1}, {2, 1, 1}, {0, 0, 0}, {0, 0, 0}},
       2,
       false},
      {"depth 1", {4, 3, 1, {2, 4, 4}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}}, 0, true},
      {"direct 2x2x2 stride 2",
       {3, 4, 1, {4, 6, 7}, {2, 2, 2}, {2, 2, 2}, {1, 1, 1}, {0, 0, 1}, {0, 0, 0}},
       1,
       true},
      {"direct 1x5x3 in groups, dilated",
       {4, 6, 2, {3, 9, 8}, {1, 5, 3}, {1, 1, 2}, {1, 2, 1}, {0, 4, 1}, {0, 4, 1}},
       2,
       true},
      {"direct 3x1x1, reflected",
       {2, 3, 1, {5, 4, 6}, {3, 1, 1}, {1, 1, 1}, {1, 1, 1}, {2, 0, 0}, {2, 0, 0}, 2},
       0,
       false},
      {"direct 2x3x3 stride 2, symmetric",
       {2, 2, 1, {4, 7, 9}, {2, 3, 3}, {1, 2, 2}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, 3},
       0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::NaiveConv3D& g = c.g;
    const size_t volume = size_t{1} * g.in[0] * g.in[1] * g.in[2];
    const int weights = g.outC * g.inC * g.k[0] * g.k[1] * g.k[2];
    Lcg rng(static_cast<uint32_t>(g.inC * 17 + g.in[2]));
    const std::vector<float> x = rng.fill(g.inC * volume), w = rng.fill(weights), bias = rng.fill(g.outC);
    LayerSpec s{.opType = 57};
    s.constants = {builder::floats(w, g.outC, weights / g.outC),
                   builder::floats(c.bias ? bias : std::vector<float>(g.outC, 0.0f), g.outC)};
    s.params = [g, c](uint8_t* r) {
      testing::storeConv3D(r, g, c.bias, c.activation);
      store<float>(r, 40, c.padValue);
    };
    std::vector<double> want = testing::naiveConv3D<double>(
        g, x, w, c.bias ? std::vector<double>(bias.begin(), bias.end()) : std::vector<double>{}, c.padValue,
        [](float v) { return double{v}; }, [](float v) { return double{v}; });
    for (double& v : want) v = c.activation == 0 ? v : std::clamp(v, 0.0, c.activation == 2 ? 6.0 : 1e300);
    const std::array<uint32_t, 4> cdhw = {uint32_t(g.inC), uint32_t(g.in[0]), uint32_t(g.in[1]),
                                          uint32_t(g.in[2])};
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      const std::vector<float> got =
          runVolume(Target{BackendId::kOpenCl, activations}, cdhw, s, x, want.size());
      ASSERT_EQ(got.size(), want.size());
      const double tolerance = activations == DType::kFloat16 ? 2e-2 : 1e-4;
      for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance) << "at " << i;
    }
  }
}

// Normalisation objects stored by hand as a net's author lays them out. Instance and group norm (876
// bytes): S0's record at 73-100 and S1's at 157-184, float vectors of one value a group (type, layout,
// row pitch, rows, third extent, c, h, w), and instance norm's offsets in a caller's buffer at 189 and
// 190; the norm by groups (908, 508 bytes) and the one of two more inputs (840, 516 bytes): S0 at
// 37-64 and S1 at 65-92, 908's group count at 95 and 840's offsets at 93 and 94; the channel max norm
// (388 bytes): its scratch block at 65, whose address reshape keeps at 57; NormalizeNN and Softmax
// (204 bytes, Softmax's mode word 19 clear). The builder's objects hold the same words; the hand-written
// ones run against the CPU or a plain loop, and create and reshape fill the records' data words.
TEST_P(OpenClNet, NormalisationObjectsStoredByHandMatchTheCpu) {
  constexpr uint32_t kC = 6;
  const uint32_t floatType = static_cast<uint32_t>(DType::kFloat32),
                 vector = static_cast<uint32_t>(Layout::kVector);
  using Hand = std::vector<uint32_t>;
  // A statistics record at `at` of `groups` floats.
  const auto record = [&](Hand& h, uint32_t at, uint32_t groups) {
    h[at + 4] = floatType, h[at + 5] = vector, h[at + 6] = groups, h[at + 7] = 1, h[at + 8] = 1;
    h[at + 11] = 1, h[at + 12] = 1, h[at + 13] = 1, h[at + 14] = groups, h[at + 15] = 1;
  };
  static constexpr uint32_t eps4 = std::bit_cast<uint32_t>(1e-4f), eps5 = std::bit_cast<uint32_t>(1e-5f);
  struct Case {
    const char* name;
    uint32_t classId, bytes, inputs;
    std::function<LayerSpec(const std::vector<TensorId>&, Lcg&)> layer;
    std::function<void(Hand&)> words;
    std::vector<uint32_t> dataWords;  ///< words of data objects that create or reshape fill
    std::function<std::vector<float>(const LayerSpec&, const std::vector<std::vector<float>>&)> want;
  };
  const Case cases[] = {
      {"instance norm",
       280,
       876,
       1,
       [&](const std::vector<TensorId>& in, Lcg& lcg) {
         return normalisation(35, in, {{32, eps5}, {36, 4}}, kC, 2, lcg);
       },
       [&](Hand& h) {
         record(h, 73, kC), record(h, 157, kC);
         h[189] = 0, h[190] = 128;
       },
       {93, 177},
       nullptr},
      {"group norm of 3 groups",
       311,
       876,
       1,
       [&](const std::vector<TensorId>& in, Lcg& lcg) {
         return normalisation(47, in, {{32, eps4}, {36, 3}, {40, 4}}, kC, 2, lcg);
       },
       [&](Hand& h) { record(h, 73, 3), record(h, 157, 3); },
       {93, 177},
       [](const LayerSpec& s, const std::vector<std::vector<float>>& in) {
         return testing::naiveNorm(in[0], {1, kC, kH, kW}, 3, false, 1e-4f, floatsOf(s, 0), floatsOf(s, 1));
       }},
      {"instance norm by 3 groups",
       908,
       508,
       1,
       [&](const std::vector<TensorId>& in, Lcg& lcg) {
         return normalisation(115, in, {{32, eps4}, {36, 1}, {40, 3}, {44, 4}}, kC, 2, lcg);
       },
       [&](Hand& h) { record(h, 37, 3), record(h, 65, 3), h[95] = 3; },
       {57, 85},
       [](const LayerSpec& s, const std::vector<std::vector<float>>& in) {
         return testing::naiveNorm(in[0], {1, kC, kH, kW}, 3, false, 1e-4f, floatsOf(s, 0), floatsOf(s, 1));
       }},
      {"instance norm scaled and shifted by two inputs",
       840,
       516,
       3,
       [&](const std::vector<TensorId>& in, Lcg& lcg) {
         return normalisation(105, in, {{36, eps5}, {40, 4}}, kC, 2, lcg);
       },
       // Only the type, layout and c, h, w of each record: this class sizes S0 and S1 from those.
       [&](Hand& h) {
         for (const uint32_t at : {37u, 65u})
           h[at + 4] = floatType, h[at + 5] = vector, h[at + 12] = 1, h[at + 13] = 1, h[at + 14] = kC;
         h[93] = 0, h[94] = 128;
       },
       {57, 85},
       [](const LayerSpec& s, const std::vector<std::vector<float>>& in) {
         std::vector<float> out =
             testing::naiveNorm(in[0], {1, kC, kH, kW}, kC, false, 1e-5f, floatsOf(s, 0), floatsOf(s, 1));
         for (size_t i = 0; i < out.size(); ++i) out[i] = out[i] * in[1][i] + in[2][i];
         return out;
       }},
      {"channel max norm with a margin",
       413,
       388,
       1,
       [](const std::vector<TensorId>& in, Lcg&) {
         LayerSpec s{.opType = 60, .inputs = in};
         s.params = [](uint8_t* r) { store<float>(r, 40, 0.25f); };
         return s;
       },
       // The scratch's pitch pair (rows of 20, slices of 20 rows) and planes at record words 43, 44, 49.
       [&](Hand& h) { h[43] = (kW + 3) / 4 * 4, h[44] = (kH + 3) / 4 * 4, h[49] = kC; },
       {57},
       // The channels within the margin of their position's largest value are 1, the others 0.
       [](const LayerSpec&, const std::vector<std::vector<float>>& in) {
         std::vector<float> out(in[0].size());
         for (uint32_t p = 0; p < kH * kW; ++p) {
           float top = in[0][p];
           for (uint32_t k = 1; k < kC; ++k) top = std::max(top, in[0][k * kH * kW + p]);
           for (uint32_t k = 0; k < kC; ++k)
             out[k * kH * kW + p] = in[0][k * kH * kW + p] - top + 0.25f >= 0.0f;
         }
         return out;
       }},
      {"NormalizeNN",
       832,
       204,
       1,
       [](const std::vector<TensorId>& in, Lcg&) {
         LayerSpec s{.opType = 63, .inputs = in};
         s.params = [](uint8_t* r) {
           store<float>(r, 32, 2.0f), store<uint32_t>(r, 36, 1), store<float>(r, 40, 1e-6f);
         };
         return s;
       },
       nullptr,
       {},
       nullptr},
      {"softmax across the channels",
       129,
       204,
       1,
       [](const std::vector<TensorId>& in, Lcg&) { return softmax(in[0]); },
       nullptr,
       {},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> x;
    for (uint32_t i = 0; i < c.inputs; ++i) x.push_back(Lcg(141 + i).fill(kC * kH * kW));
    LayerSpec layer;
    const auto build = [&](NetBuilder& b) {
      std::vector<TensorId> in;
      for (uint32_t i = 0; i < c.inputs; ++i) in.push_back(b.input(1, kC, kH, kW));
      Lcg lcg(151);
      layer = c.layer(in, lcg);
      b.output(b.layer(layer)[0]);
    };
    std::vector<float> want;
    if (c.want) {
      NetBuilder b;
      build(b);
      want = c.want(layer, x);
    } else {
      NetBuilder cpu;
      build(cpu);
      Blobs cpuBlobs;
      ASSERT_EQ(cpu.build(cpuBlobs), 0u) << cpu.error();
      const auto out = run(cpuBlobs, x, {size_t{kC} * kH * kW});
      ASSERT_EQ(out.size(), 1u);
      want = out[0];
    }
    NetBuilder gpu(1, Target{BackendId::kOpenCl});
    build(gpu);
    Blobs blobs;
    ASSERT_EQ(gpu.build(blobs), 0u) << gpu.error();
    uint32_t* env = opEnvOf(blobs.net.data());
    ASSERT_EQ(classIdOfWord(env[0]), c.classId);
    const ocl::OclClass* k = std::find_if(std::begin(ocl::kOclClasses), std::end(ocl::kOclClasses),
                                          [&](const ocl::OclClass& r) { return r.id == c.classId; });
    ASSERT_NE(k, std::end(ocl::kOclClasses));
    EXPECT_EQ(k->def->head.size, c.bytes);
    Hand hand(c.bytes / 4, 0);
    hand[0] = env[0];
    if (c.words) c.words(hand);
    if (c.classId == 413) hand[65] = env[65];
    // The builder also fills the records' extents, n and d, which the hand-written 840 object leaves
    // clear.
    const std::vector<uint32_t> builderOnly =
        c.classId == 840 ? std::vector<uint32_t>{43, 44, 45, 48, 52, 71, 72, 73, 76, 80}
                         : std::vector<uint32_t>{};
    for (uint32_t w = 0; w < hand.size(); ++w) {
      if (std::find(builderOnly.begin(), builderOnly.end(), w) == builderOnly.end()) {
        EXPECT_EQ(env[w], hand[w]) << "word " << w;
      }
    }
    std::memcpy(env, hand.data(), c.bytes);
    LiveNet live(blobs, kUnwritten);
    ASSERT_EQ(live.result, 0u);
    std::vector<float> got(want.size(), std::numeric_limits<float>::quiet_NaN());
    std::vector<const float*> inputs;
    for (const auto& v : x) inputs.push_back(v.data());
    ASSERT_EQ(live.run(inputs, {got.data()}), 0u);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4f) << "at " << i;
    const uint32_t* words = opEnvOf(reinterpret_cast<uint8_t*>(live.block.data()));
    for (const uint32_t w : c.dataWords) EXPECT_NE(load<uint64_t>(words, 4 * w), 0u) << "word " << w;
  }
}

// The channel-maximum mask's scratch record names the pitches and planes its kernels use: a record
// whose rows are shorter than the input's, whose planes are fewer, or whose rows reach past the
// block's object fails the reshape, and the run, with 2.
TEST_P(OpenClNet, ChannelMaxScratchRecordMustHoldTheInputInItsBlock) {
  NetBuilder b(1, Target{BackendId::kOpenCl});
  LayerSpec mask{.opType = 60, .inputs = {b.input(1, 6, kH, kW)}};
  mask.params = [](uint8_t* r) { store<float>(r, 40, 0.25f); };  // a margin: the two-step class
  b.output(b.layer(mask)[0]);
  Blobs built;
  ASSERT_EQ(b.build(built), 0u) << b.error();
  ASSERT_EQ(classIdOfWord(opEnvOf(built.net.data())[0]), 413u);
  const struct {
    const char* name;
    uint32_t word, value, result;
  } cases[] = {
      {"as built", 43, (kW + 3) / 4 * 4, 0},
      {"rows shorter than the input", 43, kW - 1, 2},
      {"rows past the block", 43, 64, 2},
      {"slices shorter than the input", 44, kH - 1, 2},
      {"fewer planes", 49, 5, 2},
      {"planes past the block", 49, 64, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Blobs blobs = built;
    opEnvOf(blobs.net.data())[c.word] = c.value;
    LiveNet live(blobs);
    ASSERT_EQ(live.result, 0u);
    std::vector<float> x(6 * kH * kW, 0.5f), y(x.size());
    EXPECT_EQ(live.run({x.data()}, {y.data()}), c.result);
  }
}

// The Winograd classes transform their weights once, at create, into a 3-D object W of floats: one row
// of input values per output channel in each of 36 planes (a 3-D image in image storage), which the
// record at words 121-148 describes and the multiply step reads. 2-D (class 312) and 3-D (class 453),
// float and half weights, float and half activations, against the CPU on the same values: half weights
// in a float net keep the float net's accuracy.
TEST_P(OpenClNet, WinogradWeightsLieInA3DObjectOfFloats) {
  // The weights rounded to halves, kept as floats for the CPU or stored as halves.
  const auto rounded = [](builder::Constant c, DType type) {
    const size_t count = c.bytes.size() / 4;
    std::vector<uint8_t> bytes(count * (type == DType::kFloat16 ? 2 : 4));
    for (size_t i = 0; i < count; ++i) {
      const uint16_t h = float_to_half(load<float>(c.bytes.data(), 4 * i));
      if (type == DType::kFloat16)
        store<uint16_t>(bytes.data(), 2 * i, h);
      else
        store<float>(bytes.data(), 4 * i, half_to_float(h));
    }
    c.type = type, c.bytes = std::move(bytes);
    return c;
  };
  // 2-D: 16 -> 16 channels over the test's plane; 3-D: 3 -> 4 channels over a 3 x 5 x 6 volume.
  Lcg lcg(151);
  LayerSpec plane = conv(TensorId{0}, 16, 16, 3, 1, false, lcg);
  const testing::NaiveConv3D g{3, 4, 1, {3, 5, 6}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
  LayerSpec volume{.opType = 57};
  volume.constants = {builder::floats(Lcg(152).fill(4 * 3 * 27), 4, 3 * 27),
                      builder::floats(Lcg(153).fill(4), 4)};
  volume.params = [g](uint8_t* r) { testing::storeConv3D(r, g, true, 0); };
  const std::array<uint32_t, 4> cdhw = {3, 3, 5, 6};
  const std::vector<float> x2 = Lcg(154).fill(16 * kH * kW), x3 = Lcg(155).fill(3 * 3 * 5 * 6);
  const auto run2d = [&](const Target& target, const LayerSpec& layer, Blobs* kept) {
    NetBuilder b(1, target);
    LayerSpec s = layer;
    s.inputs = {b.input(1, 16, kH, kW)};
    b.output(b.layer(s)[0]);
    Blobs blobs;
    EXPECT_EQ(b.build(blobs), 0u) << b.error();
    if (kept != nullptr) *kept = blobs;
    return run(blobs, {x2}, {size_t{16} * kH * kW}).at(0);
  };
  for (const bool threeD : {false, true})
    for (const DType weightType : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(std::string(threeD ? "3-D" : "2-D") +
                   (weightType == DType::kFloat16 ? ", half weights" : ""));
      LayerSpec cpu = threeD ? volume : plane, gpu = cpu;
      cpu.constants[0] = rounded(cpu.constants[0], DType::kFloat32);
      gpu.constants[0] = rounded(gpu.constants[0], weightType);
      const size_t count = threeD ? size_t{4} * 3 * 5 * 6 : size_t{16} * kH * kW;
      const std::vector<float> want =
          threeD ? runVolume(Target{}, cdhw, cpu, x3, count) : run2d(Target{}, cpu, nullptr);
      ASSERT_EQ(want.size(), count);
      for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
        SCOPED_TRACE(activations == DType::kFloat16 ? "half activations" : "float activations");
        const Target target{BackendId::kOpenCl, activations};
        Blobs blobs;
        std::vector<float> got;
        if (threeD) {
          blobs = buildVolume(target, cdhw, gpu);
          got = runVolume(target, cdhw, gpu, x3, count);
        } else {
          got = run2d(target, gpu, &blobs);
        }
        ASSERT_EQ(classIdOfWord(opEnvOf(blobs.net.data())[0]), threeD ? 453u : 312u);
        ASSERT_EQ(got.size(), count);
        const float tolerance = activations == DType::kFloat16 ? 3e-2f : 1e-4f;
        for (size_t i = 0; i < count; ++i)
          ASSERT_NEAR(got[i], want[i], tolerance * std::max(1.0f, std::fabs(want[i]))) << "at " << i;
        // W as create leaves it: columns are the input channels (times the kernel depth in 3-D).
        LiveNet live(blobs, kUnwritten);
        ASSERT_EQ(live.result, 0u);
        const uint32_t* env = opEnvOf(reinterpret_cast<uint8_t*>(live.block.data()));
        const uint32_t columns = threeD ? 3 * 3 : 16, outC = threeD ? 4 : 16;
        const auto* u =
            reinterpret_cast<const ocl::OclData*>(static_cast<uintptr_t>(load<uint64_t>(env, 4 * 141)));
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->dataType(), static_cast<uint32_t>(DType::kFloat32));
        EXPECT_EQ(u->kind(), GetParam() == 1 ? ocl::DataKind::kImage3D : ocl::DataKind::kBuffer);
        EXPECT_TRUE(u->holds(columns, outC, 36));
        if (GetParam() == 0) {
          EXPECT_EQ(u->rowSize(), (columns + 3) / 4 * 4);
          EXPECT_EQ(u->sliceSize(), u->rowSize() * ((outC + 3) / 4 * 4));
        }
        EXPECT_EQ(env[125], static_cast<uint32_t>(DType::kFloat32));
        EXPECT_EQ((std::array<uint32_t, 5>{env[132], env[133], env[134], env[135], env[136]}),
                  (std::array<uint32_t, 5>{1, 36, outC, columns, 1}));
        EXPECT_EQ((std::array<uint32_t, 3>{env[127], env[128], env[129]}),
                  (std::array<uint32_t, 3>{(columns + 3) / 4 * 4, (outC + 3) / 4 * 4, 36}));
      }
    }
}

// A fused PReLU (activation 3, one slope per output channel in the layer's last constant, some of
// them negative) on every convolution class, against the same layer on the CPU: direct (123),
// Winograd (312), run-time weights (640), transposed (276), and the 3-D direct (448) and Winograd
// (453) classes.
TEST_P(OpenClNet, FusedPreluOfTheConvolutionsMatchesTheCpu) {
  static constexpr uint32_t kPrelu = static_cast<uint32_t>(FusedActivation::kPrelu);
  const auto withSlopes = [](LayerSpec s, uint32_t channels, uint32_t seed) {
    std::vector<float> slopes = Lcg(seed).fill(channels);
    slopes[0] = -0.5f, slopes[1] = 0.25f;
    s.constants.push_back(builder::floats(slopes, channels));
    return s;
  };
  struct Case {
    const char* name;
    uint32_t classId, inC, outC;
    std::function<LayerSpec(NetBuilder&, TensorId)> layer;
  };
  const Case cases[] = {
      {"direct", 123, 3, 4,
       [&](NetBuilder&, TensorId in) {
         Lcg lcg(121);
         LayerSpec s = conv(in, 3, 4, 3, 1, false, lcg);
         s.params = [base = s.params](uint8_t* r) {
           base(r);
           reinterpret_cast<ConvLayer*>(r)->activation = kPrelu;
         };
         return withSlopes(s, 4, 122);
       }},
      {"Winograd", 312, 16, 16,
       [&](NetBuilder&, TensorId in) {
         Lcg lcg(123);
         LayerSpec s = conv(in, 16, 16, 3, 1, false, lcg);
         s.params = [base = s.params](uint8_t* r) {
           base(r);
           reinterpret_cast<ConvLayer*>(r)->activation = kPrelu;
         };
         return withSlopes(s, 16, 124);
       }},
      {"run-time weights", 640, 3, 4,
       [&](NetBuilder& b, TensorId in) {
         Lcg lcg(125);
         LayerSpec s = conv(in, 3, 4, 3, 1, false, lcg);
         s.inputs.push_back(b.input(4 * 3, 1, 3, 3));
         s.constants.erase(s.constants.begin());
         s.params = [base = s.params](uint8_t* r) {
           base(r);
           reinterpret_cast<ConvLayer*>(r)->activation = kPrelu;
         };
         return withSlopes(s, 4, 126);
       }},
      {"transposed", 276, 5, 3,
       [&](NetBuilder&, TensorId in) {
         Lcg lcg(127);
         LayerSpec s = deconvS2<4, 5, 3, false>({in}, lcg);
         s.params = [base = s.params](uint8_t* r) {
           base(r);
           setDeconvActivation(r, kPrelu);
         };
         return withSlopes(s, 3, 128);
       }},
  };
  const std::vector<float> weights = Lcg(129).fill(4 * 3 * 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> x = Lcg(130).fill(size_t{c.inC} * kH * kW);
    std::vector<std::vector<float>> inputs = {x};
    if (c.classId == 640) inputs.push_back(weights);
    const auto build = [&](Target target, Blobs& blobs) {
      NetBuilder b(1, target);
      const TensorId in = b.input(1, c.inC, kH, kW);
      b.output(b.layer(c.layer(b, in))[0]);
      return b.build(blobs);
    };
    Blobs cpuBlobs;
    ASSERT_EQ(build(Target{}, cpuBlobs), 0u);
    uint32_t dims[5] = {};
    {
      LiveNet live(cpuBlobs, kUnwritten);
      ASSERT_EQ(live.result, 0u);
      ZelN_GetOutputDims(live.net, 0, dims, 5);
    }
    const size_t count = size_t{c.outC} * dims[2] * dims[3];
    const auto want = run(cpuBlobs, inputs, {count});
    ASSERT_EQ(want.size(), 1u);
    EXPECT_TRUE(std::any_of(want[0].begin(), want[0].end(), [](float v) { return v < 0.0f; }));
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      Blobs blobs;
      ASSERT_EQ(build(Target{BackendId::kOpenCl, activations}, blobs), 0u);
      ASSERT_EQ(classIdOfWord(opEnvOf(blobs.net.data())[0]), c.classId);
      const auto got = run(blobs, inputs, {count});
      ASSERT_EQ(got.size(), 1u);
      const float tolerance = activations == DType::kFloat16 ? 3e-2f : 1e-4f;
      for (size_t i = 0; i < count; ++i)
        ASSERT_NEAR(got[0][i], want[0][i], tolerance * std::max(1.0f, std::fabs(want[0][i]))) << "at " << i;
    }
  }
  // Conv3D, direct and by the 3-D Winograd class (a stored net's choice for a PReLU layer).
  const testing::NaiveConv3D g{3, 4, 1, {3, 5, 6}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
  const std::vector<float> x = Lcg(131).fill(3 * 3 * 5 * 6), w = Lcg(132).fill(4 * 3 * 27);
  LayerSpec s{.opType = 57};
  s.constants = {builder::floats(w, 4, 3 * 27), builder::floats(Lcg(133).fill(4), 4)};
  s = withSlopes(s, 4, 134);
  s.params = [g](uint8_t* r) { testing::storeConv3D(r, g, true, kPrelu); };
  const std::array<uint32_t, 4> cdhw = {3, 3, 5, 6};
  const size_t count = size_t{4} * 3 * 5 * 6;
  const std::vector<float> want = runVolume(Target{}, cdhw, s, x, count);
  ASSERT_EQ(want.size(), count);
  for (const uint32_t id : {448u, 453u}) {
    SCOPED_TRACE(id);
    // The builder takes the direct class for a PReLU layer; the 3-D Winograd one is built from the
    // layer without it (the slopes already its last constant), which a stored net then sets.
    LayerSpec layer = s;
    if (id == 453) layer.params = [g](uint8_t* r) { testing::storeConv3D(r, g, true, 0); };
    Blobs blobs = buildVolume(Target{BackendId::kOpenCl}, cdhw, layer);
    ASSERT_EQ(classIdOfWord(opEnvOf(blobs.net.data())[0]), id);
    uint8_t* net = blobs.net.data();
    testing::storeConv3D(net + load<uint32_t>(net, reinterpret_cast<const NetHeader*>(net)->ops.offset), g,
                         true, kPrelu);
    LiveNet live(blobs, kUnwritten);
    ASSERT_EQ(live.result, 0u);
    std::vector<float> got(count, std::numeric_limits<float>::quiet_NaN());
    ZelN_SetInputData(live.net, 0, const_cast<float*>(x.data()));
    ZelN_SetOutputData(live.net, 0, got.data());
    ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
    for (size_t i = 0; i < count; ++i) ASSERT_NEAR(got[i], want[i], 1e-4f) << "at " << i;
  }
}

// A direct Conv3D whose stored weights keep their depth (out 3, in 2, depth 2, 2 x 2) binds them whole
// through every route: the view of the shared parameter copy, an object of each constant's own when the
// workspace has no room for the shared handle, and in image storage with dynamic parameters a view of
// the dynamic parameter buffer at the tensor's own offset there (8 bytes past where its data lies, so
// that only the upload can put it in place).
TEST_P(OpenClNet, ConstantsAreBoundWholeInEveryRoute) {
  const testing::NaiveConv3D g{2, 3, 1, {4, 5, 6}, {2, 2, 2}, {2, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}};
  constexpr uint32_t kWeights = 3 * 2 * 8;
  Lcg rng(11);
  const std::vector<float> x = rng.fill(2 * 4 * 5 * 6), w = rng.fill(kWeights), bias = rng.fill(3);
  NetBuilder b(1, Target{BackendId::kOpenCl});
  LayerSpec s{.opType = 57, .inputs = {b.input5D(1, 2, 4, 5, 6)}};
  s.constants = {builder::floats(w, 3, 2 * 2, 2, 2), builder::floats(bias, 3)};
  s.params = [g](uint8_t* r) { testing::storeConv3D(r, g, true, 0); };
  s.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
  b.output(b.layer(s)[0]);
  Blobs built;
  ASSERT_EQ(b.build(built), 0u) << b.error();
  const std::vector<double> want = testing::naiveConv3D<double>(
      g, x, w, std::vector<double>(bias.begin(), bias.end()), 0.0f, [](float v) { return double{v}; },
      [](float v) { return double{v}; });
  // Packed, and padded in the parameter blob (rows of the 2 x 2 weight planes 5 elements apart, slices
  // of 3 rows): the object holds the weights packed either way.
  enum Route { kShared, kNoSlot, kDynamic };
  for (const bool padded : {false, true})
    for (const Route route : {kShared, kNoSlot, kDynamic}) {
      SCOPED_TRACE(::testing::Message() << route << (padded ? " padded" : ""));
      Blobs blobs = built;
      Net* stored = reinterpret_cast<Net*>(blobs.net.data());
      NetHeader* h = header(stored);
      const LayerHead* layer = at<LayerHead>(stored, arrayData(stored, h->ops)[0]);
      Tensor* weights = at<Tensor>(stored, listAt(stored, layer->constants, 0));
      weights->c = 2, weights->d = 2;
      if (padded) padConstants(blobs);
      if (route == kNoSlot) h->workspaceSize = blobs.workspaceSize = 0;
      if (route == kDynamic) {
        h->flags |= kDynamicParams;
        h->dynLevel = 1;
        h->dynParamSize = h->paramSize - kOclConstantStart + 256;
        for (uint32_t i = 0; i < layer->constants.count; ++i) {
          Tensor* t = at<Tensor>(stored, listAt(stored, layer->constants, i));
          t->dynOffset = t->dataRef - kBaseBias - kOclConstantStart + 256;
        }
      }
      LiveNet live(blobs, kUnwritten);
      ASSERT_EQ(live.result, 0u);
      Net* net = reinterpret_cast<Net*>(live.block.data());
      const Tensor* bound =
          at<Tensor>(net, listAt(net, at<LayerHead>(net, arrayData(net, header(net)->ops)[0])->constants, 0));
      const auto* d = reinterpret_cast<const ocl::OclData*>(static_cast<uintptr_t>(bound->data));
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->byteSize(), kWeights * sizeof(float));
      const uint64_t slot = header(net)->workspaceSize < 16 ? 0 : load<uint64_t>(live.workspace.data(), 0);
      const auto* shared = reinterpret_cast<const ocl::OclData*>(static_cast<uintptr_t>(slot));
      const bool images = GetParam() != 0;
      if (route == kNoSlot || (images && route == kShared)) {
        EXPECT_EQ(shared, nullptr);
      } else {
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(shared->byteSize(),
                  images ? header(net)->dynParamSize : header(net)->paramSize - kOclConstantStart);
      }
      std::vector<float> out(want.size(), std::numeric_limits<float>::quiet_NaN());
      ASSERT_EQ(live.run({x.data()}, {out.data()}), 0u);
      for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], want[i], 1e-4) << "at " << i;
    }
}

// The memory plan makes each block's object from its stored layout, type and extents: a 4-D block is a
// 3-D image in image storage, a flat one (layout 1) a 2-D image there, buffers otherwise, and the
// Sigmoid reads and writes it in each form; a layout that has no object fails creation with 1, which
// prints nothing. While the blocks
// live the plan holds eight bytes of the workspace heap, which go back at destroy unless the workspace
// is below 16 bytes. Every net that creates runs the Sigmoid right and records its work size.
TEST_P(OpenClNet, PlanBlocksFollowTheirLayoutAndHoldEightWorkspaceBytes) {
  NetBuilder b(1, Target{BackendId::kOpenCl});
  b.output(b.layer(LayerSpec{.opType = 11, .inputs = {b.input(1, 3, 5, 7)}})[0]);
  Blobs built;
  ASSERT_EQ(b.build(built), 0u) << b.error();
  const bool images = GetParam() != 0;
  const auto firstFree = [](Net* net) {
    return at<HeapRange>(net, header(net)->workspaceHeap.offset)->start;
  };
  const auto blockOf = [](Net* net) {
    const uint32_t* plan = at<uint32_t>(net, header(net)->memPlan);
    return at<Tensor>(net, load<uint32_t>(net, plan[6]) + 8);
  };
  struct Case {
    const char* name;
    uint32_t layout, workspaceSize, result;
    ocl::DataKind kind;
  };
  const Case cases[] = {
      {"planar", 0, built.workspaceSize, 0, images ? ocl::DataKind::kImage3D : ocl::DataKind::kBuffer},
      {"flat", 1, built.workspaceSize, 0, images ? ocl::DataKind::kImage2D : ocl::DataKind::kBuffer},
      {"vector", 2, built.workspaceSize, 0, ocl::DataKind::kBuffer},
      {"planar, no workspace", 0, 0, 0, images ? ocl::DataKind::kImage3D : ocl::DataKind::kBuffer},
      {"layout without an object", 5, built.workspaceSize, 1, ocl::DataKind::kBuffer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Blobs blobs = built;
    Net* stored = reinterpret_cast<Net*>(blobs.net.data());
    blockOf(stored)->layout = c.layout;
    header(stored)->workspaceSize = blobs.workspaceSize = c.workspaceSize;
    const uint32_t unreserved = firstFree(stored);
    ::testing::internal::CaptureStdout();
    LiveNet live(blobs);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // a refusal is its status alone
    ASSERT_EQ(live.result, c.result);
    Net* net = reinterpret_cast<Net*>(live.block.data());
    if (c.result != 0) {
      EXPECT_EQ(firstFree(net), unreserved);
      continue;
    }
    const auto* d = reinterpret_cast<const ocl::OclData*>(static_cast<uintptr_t>(blockOf(net)->data));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind(), c.kind);
    EXPECT_TRUE(d->holds(7, 5, 3));
    EXPECT_EQ(firstFree(net), unreserved + 8);
    std::vector<float> x(105), y(105, -7.0f);
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(i % 11) * 0.25f - 1.25f;
    ASSERT_EQ(live.run({x.data()}, {y.data()}), 0u);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], 1 / (1 + std::exp(-double(x[i]))), 1e-6) << i;
    // The Sigmoid's kernel record holds the extents of its work size (w, h, c in words 2-4, d and n
    // in 10-11) and its next-argument word is back at 0.
    const uint32_t layer = load<uint32_t>(net, header(net)->ops.offset);
    const uint32_t* record = at<uint32_t>(net, load<uint32_t>(net, layer + 4)) + 1;
    EXPECT_EQ((std::array<uint32_t, 6>{record[2], record[3], record[4], record[9], record[10], record[11]}),
              (std::array<uint32_t, 6>{7, 5, 3, 0, 1, 1}));
    ASSERT_EQ(ZelN_DestroyNet(live.net), 0u);
    live.net = nullptr;
    EXPECT_EQ(firstFree(net), c.workspaceSize >= 16 ? unreserved : unreserved + 8);
  }
}

// The plan's tensor table names, for each planned tensor, a record whose first word is the block
// number. Here the records are two words laid by hand apart from the blocks (plan words 1 and 2),
// and the blocks' own first words are spoiled, so only the named record can bind the tensors.
TEST_P(OpenClNet, PlannedTensorsTakeTheBlockOfTheRecordTheirTableNames) {
  NetBuilder b(1, Target{BackendId::kOpenCl});
  const TensorId x = b.input(1, 2, 3, 5);
  b.output(
      b.layer(LayerSpec{.opType = 11, .inputs = {b.layer(LayerSpec{.opType = 11, .inputs = {x}})[0]}})[0]);
  Blobs built;
  ASSERT_EQ(b.build(built), 0u) << b.error();
  uint8_t* stored = built.net.data();
  const auto& h = *reinterpret_cast<const NetHeader*>(stored);
  auto* plan = reinterpret_cast<uint32_t*>(stored + h.memPlan);
  ASSERT_EQ(plan[5], 2u);
  std::vector<uint32_t> entries(plan[5]);
  for (uint32_t k = 0; k < plan[5]; ++k) entries[k] = load<uint32_t>(stored, plan[6] + 4 * k);
  // The block each planned tensor is meant to take, read from the record the builder named.
  for (uint32_t i = 0; i < h.tensors.count; ++i) {
    const auto& t =
        *reinterpret_cast<const Tensor*>(stored + load<uint32_t>(stored, h.tensors.offset + 4 * i));
    if (t.dataRef == 0) continue;
    const uint32_t record = load<uint32_t>(stored, plan[3] + 4 * (t.dataRef - 1));
    const auto block = std::find(entries.begin(), entries.end(), record);
    ASSERT_NE(block, entries.end()) << "tensor " << i;
    store<uint32_t>(stored, plan[3] + 4 * (t.dataRef - 1),
                    h.memPlan + 4 + 4 * uint32_t(block - entries.begin()));
  }
  for (uint32_t k = 0; k < plan[5]; ++k) store<uint32_t>(stored, entries[k], 7);
  plan[1] = 0, plan[2] = 1;
  std::vector<float> x0(30), y(30, -7.0f);
  for (size_t i = 0; i < x0.size(); ++i) x0[i] = float(i % 7) * 0.5f - 1.5f;
  {
    LiveNet live(built);
    ASSERT_EQ(live.result, 0u);
    ASSERT_EQ(live.run({x0.data()}, {y.data()}), 0u);
    for (size_t i = 0; i < x0.size(); ++i) {
      const double s = 1 / (1 + std::exp(-double(x0[i])));
      EXPECT_NEAR(y[i], 1 / (1 + std::exp(-s)), 1e-6) << i;
    }
  }
  // A record that names no block, or lies outside the stored block, is refused before anything runs.
  Blobs noBlock = built, outside = built;
  store<uint32_t>(noBlock.net.data(), h.memPlan + 8, 2);
  store<uint32_t>(outside.net.data(), plan[3], uint32_t(outside.net.size()) + 64);
  for (const Blobs* broken : {&noBlock, &outside}) {
    LiveNet live(*broken);
    EXPECT_EQ(live.result, 2u);
  }
}

// The blocks of a built net's memory plan, in plan order.
std::vector<Tensor*> planBlocks(uint8_t* net) {
  const auto& h = *reinterpret_cast<const NetHeader*>(net);
  const auto* plan = reinterpret_cast<const uint32_t*>(net + h.memPlan);
  std::vector<Tensor*> out;
  for (uint32_t b = 0; b < plan[5]; ++b)
    out.push_back(reinterpret_cast<Tensor*>(net + load<uint32_t>(net, plan[6] + 4 * b) + 8));
  return out;
}

// A one-input graph of the tests below, built alike for the CPU and for OpenCL.
using OneInputGraph = void (*)(NetBuilder& b, TensorId x, Lcg& lcg);

// The CPU net's result of `graph` on x, an input of (c, h, w); empty when the net does not build or
// run. A result of one value per channel has no plane dimensions.
std::vector<float> cpuResult(OneInputGraph graph, std::array<uint32_t, 3> input,
                             const std::vector<float>& x) {
  NetBuilder cpu;
  Lcg lcg(7);
  graph(cpu, cpu.input(1, input[0], input[1], input[2]), lcg);
  Blobs blobs;
  if (cpu.build(blobs) != 0) return {};
  uint32_t dims[5] = {};
  {
    LiveNet live(blobs);
    if (live.result != 0) return {};
    ZelN_GetOutputDims(live.net, 0, dims, 5);
  }
  const size_t count = size_t{dims[0]} * dims[1] * std::max(dims[2], 1u) * std::max(dims[3], 1u);
  auto want = run(blobs, {x}, {count});
  return want.size() == 1 ? std::move(want[0]) : std::vector<float>{};
}

// Nets whose blocks are flat (layout 1: 2-D images in image storage) or vectors (layout 2: buffers
// there), beside 3-D images, against the same graphs on the CPU, in float and half: every kernel reads
// and writes each of its tensors in the form of its object, whatever the others' are. A flat block's
// image rows are its planes at its row pitch: w rounded up to 4, or 1 for a width of 1.
TEST_P(OpenClNet, FlatAndVectorBlocksMatchTheCpu) {
  struct Row {
    const char* name;
    std::array<uint32_t, 3> input;  // c, h, w
    OneInputGraph graph;
    uint32_t (*layout)(size_t index, const Tensor& block);  ///< the layout each block is stored with
  };
  static const Row rows[] = {
      {"inner product into a vector after a convolution into a flat block",
       {4, 6, 6},
       [](NetBuilder& b, TensorId x, Lcg& lcg) {
         const TensorId a = b.layer(conv(x, 4, 8, 3, 1, true, lcg))[0];
         LayerSpec ip{.opType = static_cast<uint32_t>(OpType::kInnerProduct), .inputs = {a}};
         ip.constants = {builder::floats(lcg.fill(10 * 8 * 36), 10, 8 * 36),
                         builder::floats(lcg.fill(10), 10)};
         ip.params = [](uint8_t* r) {
           store<uint32_t>(r, 44, 1);
           store<uint32_t>(r, 52, 10);
         };
         b.output(b.layer(ip)[0]);
       },
       [](size_t, const Tensor& t) { return t.c == 8   ? 1u
                                            : t.w == 1 ? 2u
                                                       : 0u; }},
      {"softmax across the channels of a vector",
       {10, 1, 1},
       [](NetBuilder& b, TensorId x, Lcg&) { b.output(b.layer(softmax(x))[0]); },
       [](size_t, const Tensor&) { return 2u; }},
      {"a flat convolution result reshaped to a vector, then its softmax",
       {3, 5, 7},
       [](NetBuilder& b, TensorId x, Lcg& lcg) {
         const TensorId a = b.layer(conv(x, 3, 4, 3, 1, false, lcg))[0];
         LayerSpec flatten{.opType = 10, .inputs = {a}};
         flatten.params = [](uint8_t* r) {
           const int32_t dims[4] = {0, 4 * 5 * 7, 1, 1};
           std::memcpy(r + 32, dims, 16);
         };
         b.output(b.layer(softmax(b.layer(flatten)[0]))[0]);
       },
       [](size_t, const Tensor& t) { return t.c == 4   ? 1u
                                            : t.w == 1 ? 2u
                                                       : 0u; }},
      // In half nets the caller's floats enter and leave the flat blocks through conversion kernels.
      {"a sigmoid from a flat input to a flat output",
       {3, 5, 7},
       [](NetBuilder& b, TensorId x, Lcg&) { b.output(b.layer(LayerSpec{.opType = 11, .inputs = {x}})[0]); },
       [](size_t, const Tensor&) { return 1u; }},
      {"a flat convolution result added to the 3-D input",
       {4, 6, 9},
       [](NetBuilder& b, TensorId x, Lcg& lcg) {
         const TensorId a = b.layer(conv(x, 4, 4, 3, 1, true, lcg))[0];
         b.output(b.layer(add(x, a))[0]);
       },
       // Blocks in net order: the input, the convolution's result, the sum.
       [](size_t i, const Tensor&) { return i == 1 ? 1u : 0u; }},
  };
  const bool images = GetParam() != 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [c, h, w] = row.input;
    const std::vector<float> x = Lcg(31).fill(size_t{c} * h * w);
    const std::vector<float> want = cpuResult(row.graph, row.input, x);
    ASSERT_FALSE(want.empty());
    const size_t count = want.size();
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      NetBuilder b(1, Target{BackendId::kOpenCl, activations});
      Lcg lcg(7);
      row.graph(b, b.input(1, c, h, w), lcg);
      Blobs blobs;
      ASSERT_EQ(b.build(blobs), 0u) << b.error();
      uint32_t flat = 0, vectors = 0;
      const std::vector<Tensor*> blocks = planBlocks(blobs.net.data());
      for (size_t i = 0; i < blocks.size(); ++i) {
        Tensor* block = blocks[i];
        block->layout = row.layout(i, *block);
        flat += block->layout == 1, vectors += block->layout == 2;
      }
      ASSERT_GT(flat + vectors, 0u);
      LiveNet live(blobs, kUnwritten);
      ASSERT_EQ(live.result, 0u);
      for (const Tensor* block : planBlocks(reinterpret_cast<uint8_t*>(live.block.data()))) {
        const auto* d = reinterpret_cast<const ocl::OclData*>(static_cast<uintptr_t>(block->data));
        ASSERT_NE(d, nullptr);
        const bool planes = block->layout == 0;
        EXPECT_EQ(d->kind(), !images || block->layout == 2 ? ocl::DataKind::kBuffer
                             : planes                      ? ocl::DataKind::kImage3D
                                                           : ocl::DataKind::kImage2D);
        if (block->layout == 1 && images) {
          EXPECT_EQ(d->rowSize(), block->w == 1 ? 1u : (block->w + 3) / 4 * 4);
        }
      }
      std::vector<float> got(count, std::numeric_limits<float>::quiet_NaN());
      ASSERT_EQ(live.run({x.data()}, {got.data()}), 0u);
      const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-4f;
      for (size_t i = 0; i < count; ++i)
        ASSERT_NEAR(got[i], want[i], tolerance * std::max(1.0f, std::fabs(want[i]))) << "at " << i;
    }
  }
}

// A flat block of width 1 keeps four of its rows in one texel in image storage, which no work-item
// that computes one row can write alone: layers write such blocks through row buffers whose rows are
// then assembled into the texels. Every block of width 1 here is flat, with row counts that leave the
// last texel part-filled; the readers of each block see what its writer assembled, and in half nets
// the input conversion writes one too. Each net against the same net on the CPU.
TEST_P(OpenClNet, FlatBlocksOfWidthOneMatchTheCpu) {
  struct Row {
    const char* name;
    std::array<uint32_t, 3> input;  // c, h, w
    OneInputGraph graph;
  };
  static const Row rows[] = {
      {"a sigmoid",
       {3, 9, 1},
       [](NetBuilder& b, TensorId x, Lcg&) { b.output(b.layer(LayerSpec{.opType = 11, .inputs = {x}})[0]); }},
      {"a 3 x 3 convolution with its ReLU, then a sigmoid of its result",
       {3, 7, 1},
       [](NetBuilder& b, TensorId x, Lcg& lcg) {
         const TensorId a = b.layer(conv(x, 3, 5, 3, 1, true, lcg))[0];
         b.output(b.layer(LayerSpec{.opType = 11, .inputs = {a}})[0]);
       }},
      {"the input added to its convolution",
       {4, 6, 1},
       [](NetBuilder& b, TensorId x, Lcg& lcg) {
         b.output(b.layer(add(x, b.layer(conv(x, 4, 4, 3, 1, false, lcg))[0]))[0]);
       }},
      {"a softmax across the channels",
       {5, 10, 1},
       [](NetBuilder& b, TensorId x, Lcg&) { b.output(b.layer(softmax(x))[0]); }},
      {"the input beside its convolution along the channels",
       {2, 5, 1},
       [](NetBuilder& b, TensorId x, Lcg& lcg) {
         b.output(b.layer(concat({x, b.layer(conv(x, 2, 3, 1, 1, false, lcg))[0]}))[0]);
       }},
  };
  const bool images = GetParam() != 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [c, h, w] = row.input;
    const std::vector<float> x = Lcg(29).fill(size_t{c} * h * w);
    const std::vector<float> want = cpuResult(row.graph, row.input, x);
    ASSERT_FALSE(want.empty());
    const size_t count = want.size();
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      NetBuilder b(1, Target{BackendId::kOpenCl, activations});
      Lcg lcg(7);
      row.graph(b, b.input(1, c, h, w), lcg);
      Blobs blobs;
      ASSERT_EQ(b.build(blobs), 0u) << b.error();
      uint32_t flat = 0;
      for (Tensor* block : planBlocks(blobs.net.data())) {
        if (block->w != 1) continue;
        block->layout = 1;
        ++flat;
      }
      ASSERT_GE(flat, 2u);
      LiveNet live(blobs, kUnwritten);
      ASSERT_EQ(live.result, 0u);
      if (images) {
        for (const Tensor* block : planBlocks(reinterpret_cast<uint8_t*>(live.block.data()))) {
          if (block->layout != 1) continue;
          const auto* d = reinterpret_cast<const ocl::OclData*>(static_cast<uintptr_t>(block->data));
          ASSERT_NE(d, nullptr);
          EXPECT_EQ(d->kind(), ocl::DataKind::kImage2D);
          EXPECT_TRUE(d->rowsShareTexels());
        }
      }
      std::vector<float> got(count, std::numeric_limits<float>::quiet_NaN());
      // Twice: the second forward writes over the assembled texels of the first.
      for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(live.run({x.data()}, {got.data()}), 0u);
        const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-4f;
        for (size_t i = 0; i < count; ++i)
          ASSERT_NEAR(got[i], want[i], tolerance * std::max(1.0f, std::fabs(want[i]))) << "at " << i;
      }
    }
  }
}

// A reduction's kernel runs work-groups of G x 1 x 1 items, one per reduction, and its record says so:
// G is the first extent (word 2) and the local size (words 5-7), written by reshape over the 2 x 2 x 2
// that the stored net held; the reductions (word 3 and, for the inner product, word 4) follow. G is
// the largest power of two not above a quarter of the size reduced (that of each plane, group or row
// with its rows rounded up to four; a whole-input inner product at most 64), and for a softmax along
// rows 16 to 256 by the row's width alone. Each net against the same net on the CPU.
TEST_P(OpenClNet, ReductionKernelsRecordTheirGroupAsTheLocalSize) {
  constexpr uint32_t kRowReduce = ocl::kSoftmaxRowReduce;
  struct Row {
    const char* name;
    uint32_t classId;
    std::array<uint32_t, 4> input;  // n, c, h, w
    LayerSpec (*layer)(const std::vector<TensorId>& in, Lcg& lcg);
    /// Record words 2-12 after reshape: extents w, h, c, local size, variant, next argument, d, n, tuned.
    std::array<uint32_t, 11> record;
    size_t count;  ///< output values
    /// A softmax's reduce mode as the stored net holds it, and as create leaves it.
    uint32_t storedMode = 0, mode = 0;
    /// A plain reference over the layer; none: the CPU engine.
    std::vector<float> (*reference)(const LayerSpec& s, const std::vector<float>& x) = nullptr;
  };
  static const auto kPool = [](const std::vector<TensorId>& in, uint32_t method) {
    LayerSpec s{.opType = static_cast<uint32_t>(OpType::kPooling), .inputs = in};
    s.params = [method](uint8_t* r) {
      auto& L = *reinterpret_cast<PoolingLayer*>(r);
      L.sizeRule = 2, L.globalPooling = 1, L.kernelH = L.kernelW = 1, L.strideH = L.strideW = 1;
      L.method = method;
    };
    return s;
  };
  static const auto kRowSoftmax = [](const std::vector<TensorId>& in, Lcg&) {
    LayerSpec s{.opType = static_cast<uint32_t>(OpType::kSoftmax), .inputs = in};
    s.params = [](uint8_t* r) { store<uint32_t>(r, 32, 3); };
    return s;
  };
  const Row rows[] = {
      {"inner product over the whole input: 6 x 5 x 8 = 240 reduced",
       ocl::kOclInnerProductClass,
       {1, 5, 6, 7},
       innerProduct,
       {32, 10, 1, 32, 1, 1, 0, 0, 1, 1, 0},
       10},
      {"global average pooling of 16 x 16 planes",
       ocl::kOclPoolingClass,
       {1, 13, 16, 16},
       [](const std::vector<TensorId>& in, Lcg&) { return kPool(in, 1); },
       {64, 13, 1, 64, 1, 1, 0, 0, 1, 1, 0},
       13},
      {"global maximum pooling of 7 x 7 planes: 8 x 7 = 56 reduced, at least 32",
       ocl::kOclPoolingClass,
       {2, 3, 7, 7},
       [](const std::vector<TensorId>& in, Lcg&) { return kPool(in, 0); },
       {8, 6, 1, 8, 1, 1, 0, 0, 1, 1, 0},
       6},
      {"sum across 9 x 30 planes",
       ocl::kOclReductionClass,
       {1, 4, 9, 30},
       [](const std::vector<TensorId>& in, Lcg&) { return reduction(in, 1, false); },
       {64, 4, 1, 64, 1, 1, 0, 0, 1, 1, 0},
       4},
      {"instance norm of 10 x 13 planes with gamma, beta and PReLU slopes",
       ocl::kOclInstanceNormClass,
       {1, 6, 10, 13},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         return normalisation(35, in, {{32, std::bit_cast<uint32_t>(1e-5f)}, {36, 4}, {40, 3}}, 6, 3, lcg);
       },
       {32, 6, 1, 32, 1, 1, 0, 0, 1, 1, 0},
       6 * 10 * 13},
      {"group norm of 2 groups of 4 channels of 5 x 5",
       ocl::kOclGroupNormClass,
       {1, 8, 5, 5},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         return normalisation(47, in, {{32, std::bit_cast<uint32_t>(1e-4f)}, {36, 2}, {40, 4}}, 8, 2, lcg);
       },
       {32, 2, 1, 32, 1, 1, 0, 0, 1, 1, 0},
       8 * 5 * 5,
       0,
       0,
       [](const LayerSpec& s, const std::vector<float>& x) {
         return testing::naiveNorm(x, {1, 8, 5, 5}, 2, false, 1e-4f, floatsOf(s, 0), floatsOf(s, 1));
       }},
      {"instance norm by 3 groups of 2 channels",
       ocl::kOclGroupLayerNormClass,
       {1, 6, 9, 21},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         return normalisation(115, in, {{32, std::bit_cast<uint32_t>(1e-4f)}, {36, 1}, {40, 3}, {44, 4}}, 6,
                              2, lcg);
       },
       {64, 3, 1, 64, 1, 1, 0, 0, 1, 1, 0},
       6 * 9 * 21,
       0,
       0,
       [](const LayerSpec& s, const std::vector<float>& x) {
         return testing::naiveNorm(x, {1, 6, 9, 21}, 3, false, 1e-4f, floatsOf(s, 0), floatsOf(s, 1));
       }},
      {"softmax along rows of 93 (96 rounded): the row reduction, which create records",
       ocl::kOclSoftmaxClass,
       {1, 2, 3, 93},
       kRowSoftmax,
       {16, 3, 2, 16, 1, 1, 0, 0, 1, 1, 0},
       2 * 3 * 93,
       0,
       kRowReduce},
      {"softmax along rows of 600",
       ocl::kOclSoftmaxClass,
       {1, 2, 2, 600},
       kRowSoftmax,
       {128, 2, 2, 128, 1, 1, 0, 0, 1, 1, 0},
       2 * 2 * 600,
       0,
       kRowReduce},
      {"softmax along rows of 40 that the stored net reduces",
       ocl::kOclSoftmaxClass,
       {2, 3, 4, 40},
       kRowSoftmax,
       {16, 4, 3, 16, 1, 1, 0, 0, 1, 2, 0},
       2 * 3 * 4 * 40,
       kRowReduce,
       kRowReduce},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto build = [&](NetBuilder& b, Blobs& blobs) {
      Lcg lcg(23);
      b.output(b.layer(row.layer({b.input(row.input[0], row.input[1], row.input[2], row.input[3])}, lcg))[0]);
      return b.build(blobs);
    };
    const std::vector<float> x =
        Lcg(7).fill(size_t{row.input[0]} * row.input[1] * row.input[2] * row.input[3]);
    const size_t count = row.count;
    std::vector<std::vector<float>> want;
    if (row.reference != nullptr) {
      Lcg lcg(23);
      want = {row.reference(row.layer({}, lcg), x)};
    } else {
      NetBuilder cpu;
      Blobs cpuBlobs;
      ASSERT_EQ(build(cpu, cpuBlobs), 0u) << cpu.error();
      want = run(cpuBlobs, {x}, {count});
    }
    ASSERT_EQ(want.size(), 1u);
    ASSERT_EQ(want[0].size(), count);
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      NetBuilder gpu(1, Target{BackendId::kOpenCl, activations});
      Blobs blobs;
      ASSERT_EQ(build(gpu, blobs), 0u) << gpu.error();
      uint8_t* stored = blobs.net.data();
      const uint32_t layer = load<uint32_t>(stored, reinterpret_cast<const NetHeader*>(stored)->ops.offset);
      const uint32_t env = reinterpret_cast<const LayerHead*>(stored + layer)->opEnv;
      ASSERT_EQ(load<uint32_t>(stored, env), tagOf(row.classId));
      for (uint32_t i = 0; i < 3; ++i) store<uint32_t>(stored, env + 4 * (1 + ocl::kRecordLocalSize + i), 2);
      const uint32_t modeAt = env + 4 * 19;  // the Softmax object's reduce mode
      if (row.classId == ocl::kOclSoftmaxClass) store<uint32_t>(stored, modeAt, row.storedMode);
      LiveNet live(blobs, kUnwritten);
      ASSERT_EQ(live.result, 0u);
      std::vector<float> got(count, std::numeric_limits<float>::quiet_NaN());
      ASSERT_EQ(live.run({x.data()}, {got.data()}), 0u);
      const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-4f;
      for (size_t i = 0; i < count; ++i)
        ASSERT_NEAR(got[i], want[0][i], tolerance * std::max(1.0f, std::fabs(want[0][i]))) << "at " << i;
      const auto* net = reinterpret_cast<const uint8_t*>(live.net);
      const uint32_t* record = reinterpret_cast<const uint32_t*>(net + env) + 1;
      std::array<uint32_t, 11> words;
      std::copy(record + 2, record + 13, words.begin());
      EXPECT_EQ(words, row.record);
      if (row.classId == ocl::kOclSoftmaxClass) {
        EXPECT_EQ(load<uint32_t>(net, modeAt), row.mode);
      }
      const auto* k =
          reinterpret_cast<const ocl::KernelObject*>(static_cast<uintptr_t>(load<uint64_t>(net, env + 4)));
      ASSERT_NE(k, nullptr);
      EXPECT_EQ(k->localSize(), (std::array<size_t, 3>{row.record[0], 1, 1}));
    }
  }
}

// Reductions of one kernel stored by hand (204 bytes; the words from 19 on are class fields): a
// Reduction's kernel follows its mode word 19, whatever the layer's axis flags say, and reshape
// sets the scale of a mean or a sum in word 20 (over the channels, or over the plane in mode 0) and
// leaves a maximum's as it stands; ArgMax and ArgMin keep nothing past their kernel. The builder's
// objects hold the same words, and each hand-written net matches the CPU.
TEST_P(OpenClNet, ReductionObjectsStoredByHandMatchTheCpu) {
  constexpr uint32_t kC = 5, kIh = 6, kIw = 7;
  struct Case {
    const char* name;
    uint32_t classId, mode;  ///< mode: word 19 of a Reduction
    LayerSpec (*layer)(const std::vector<TensorId>& in);
    size_t count;
    float scale;  ///< word 20 after reshape, from 7 stored before; 0: not a Reduction
  };
  const Case cases[] = {
      {"mean across the channels", 316, 1,
       [](const std::vector<TensorId>& in) { return reduction(in, 0, true); }, kIh * kIw, 1.0f / kC},
      {"sum of each plane", 316, 0, [](const std::vector<TensorId>& in) { return reduction(in, 1, false); },
       kC, 1.0f},
      {"mean of each plane", 316, 0, [](const std::vector<TensorId>& in) { return reduction(in, 0, false); },
       kC, 1.0f / (kIh * kIw)},
      {"largest channel", 316, 1, [](const std::vector<TensorId>& in) { return reduction(in, 5, true); },
       kIh * kIw, 7.0f},
      {"position of the largest channel", 835, 0,
       [](const std::vector<TensorId>& in) {
         LayerSpec s{.opType = 104, .inputs = in};
         s.params = [](uint8_t* r) { store<uint32_t>(r, 32, 1); };
         return s;
       },
       kIh * kIw, 0.0f},
  };
  const std::vector<float> x = Lcg(95).fill(kC * kIh * kIw);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetBuilder cpu;
    cpu.output(cpu.layer(c.layer({cpu.input(1, kC, kIh, kIw)}))[0]);
    Blobs cpuBlobs;
    ASSERT_EQ(cpu.build(cpuBlobs), 0u) << cpu.error();
    const auto want = run(cpuBlobs, {x}, {c.count});
    ASSERT_EQ(want.size(), 1u);
    NetBuilder gpu(1, Target{BackendId::kOpenCl});
    gpu.output(gpu.layer(c.layer({gpu.input(1, kC, kIh, kIw)}))[0]);
    Blobs blobs;
    ASSERT_EQ(gpu.build(blobs), 0u) << gpu.error();
    uint32_t* env = opEnvOf(blobs.net.data());
    ASSERT_EQ(classIdOfWord(env[0]), c.classId);
    std::vector<uint32_t> hand(204 / 4, 0);
    hand[0] = env[0];
    if (c.classId == 316) hand[19] = c.mode;
    for (uint32_t k = 0; k < hand.size(); ++k) EXPECT_EQ(env[k], hand[k]) << "word " << k;
    if (c.classId == 316) hand[20] = std::bit_cast<uint32_t>(7.0f);
    std::memcpy(env, hand.data(), 204);
    LiveNet live(blobs, kUnwritten);
    ASSERT_EQ(live.result, 0u);
    std::vector<float> got(c.count, std::numeric_limits<float>::quiet_NaN());
    ASSERT_EQ(live.run({x.data()}, {got.data()}), 0u);
    for (size_t i = 0; i < c.count; ++i) ASSERT_NEAR(got[i], want[0][i], 1e-4f) << "at " << i;
    if (c.scale != 0.0f) {
      EXPECT_EQ(load<float>(opEnvOf(reinterpret_cast<uint8_t*>(live.block.data())), 4 * 20), c.scale);
    }
  }
  // A mode word that names no kernel fails the creation.
  NetBuilder gpu(1, Target{BackendId::kOpenCl});
  gpu.output(gpu.layer(reduction({gpu.input(1, kC, kIh, kIw)}, 0, true))[0]);
  Blobs blobs;
  ASSERT_EQ(gpu.build(blobs), 0u) << gpu.error();
  opEnvOf(blobs.net.data())[19] = 2;
  LiveNet live(blobs, kUnwritten);
  EXPECT_EQ(live.result, 2u);
}

// A top-k object written by hand at its 316 bytes: the picks buffer's record at words 19-46 (23 the
// type, 25-27 its row pitch, rows and planes, 30-34 its extents), the rest clear. Its net picks the
// three largest channels of every position as a stable sort does; create makes the buffer at words
// 39-40 and destroy clears them. A record too small for the picks fails reshape; with k = 0 reshape
// and forward have nothing to do and answer 0.
TEST_P(OpenClNet, TopKObjectStoredByHandMatchesASort) {
  constexpr uint32_t kC = 6, kIh = 3, kIw = 5, kK = 3, kPlane = kIh * kIw;
  std::vector<float> x(kC * kPlane);
  for (uint32_t i = 0; i < x.size(); ++i) x[i] = float((i * 11) % 7) / 4.0f - 0.5f;
  std::vector<float> values(kK * kPlane), indices(kK * kPlane);
  for (uint32_t p = 0; p < kPlane; ++p) {
    std::vector<std::pair<float, uint32_t>> line;
    for (uint32_t c = 0; c < kC; ++c) line.push_back({x[c * kPlane + p], c});
    std::stable_sort(line.begin(), line.end(), [](auto a, auto b) { return a.first > b.first; });
    for (uint32_t j = 0; j < kK; ++j)
      values[j * kPlane + p] = line[j].first, indices[j * kPlane + p] = float(line[j].second);
  }
  const auto build = [&](Blobs& blobs) {
    NetBuilder b(1, Target{BackendId::kOpenCl});
    LayerSpec s{.opType = 112, .inputs = {b.input(1, kC, kIh, kIw)}, .outputs = 2};
    s.params = [](uint8_t* r) {
      store<uint32_t>(r, 32, 1);
      store<uint32_t>(r, 36, kK);
    };
    const auto outs = b.layer(s);
    b.output(outs[0]);
    b.output(outs[1]);
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
  };
  // Two floats for each of the 3 x 3 x 5 output positions.
  const auto handLaid = [](uint32_t tag, uint32_t picks) {
    std::vector<uint32_t> hand(316 / 4, 0);
    hand[0] = tag;
    hand[23] = 20, hand[24] = 2;
    hand[25] = picks, hand[26] = 1, hand[27] = 1;
    hand[30] = 1, hand[31] = 1, hand[32] = 1, hand[33] = picks, hand[34] = 1;
    return hand;
  };
  {
    Blobs blobs;
    build(blobs);
    uint32_t* env = opEnvOf(blobs.net.data());
    ASSERT_EQ(classIdOfWord(env[0]), 887u);
    const std::vector<uint32_t> hand = handLaid(env[0], 90);
    for (uint32_t k = 0; k < hand.size(); ++k) EXPECT_EQ(env[k], hand[k]) << "word " << k;
    std::memcpy(env, hand.data(), 316);
    LiveNet live(blobs, kUnwritten);
    ASSERT_EQ(live.result, 0u);
    uint32_t* liveEnv = opEnvOf(reinterpret_cast<uint8_t*>(live.block.data()));
    EXPECT_NE(load<uint64_t>(liveEnv, 4 * 39), 0u);
    std::vector<float> got0(values.size(), -9.0f), got1(indices.size(), -9.0f);
    ZelN_SetInputData(live.net, 0, x.data());
    ZelN_SetOutputData(live.net, 0, got0.data());
    ZelN_SetOutputData(live.net, 1, got1.data());
    ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
    EXPECT_EQ(got0, values);
    EXPECT_EQ(got1, indices);
    // k = 0: the layer's word 9 read as the class reads it.
    Net* net = reinterpret_cast<Net*>(live.block.data());
    const auto& h = *reinterpret_cast<const NetHeader*>(net);
    const uint32_t layer = load<uint32_t>(net, h.ops.offset);
    const uint32_t envOff = reinterpret_cast<const LayerHead*>(net + layer)->opEnv;
    const OpEnvDef& topK =
        *std::find_if(std::begin(ocl::kOclClasses), std::end(ocl::kOclClasses), [](auto& c) {
           return c.id == 887;
         })->def;
    store<uint32_t>(net + layer, 36, 0);
    EXPECT_EQ(topK.reshape(net, envOff, layer), 0u);
    EXPECT_EQ(topK.forward(net, envOff, layer), 0u);
    topK.destroy(net, envOff, layer, 0);
    EXPECT_EQ(load<uint64_t>(liveEnv, 4 * 39), 0u);
    EXPECT_EQ(topK.create(net, envOff, layer, 0), 0u);
  }
  // One float short of the picks.
  Blobs blobs;
  build(blobs);
  uint32_t* env = opEnvOf(blobs.net.data());
  const std::vector<uint32_t> hand = handLaid(env[0], 89);
  std::memcpy(env, hand.data(), 316);
  LiveNet live(blobs, kUnwritten);
  ASSERT_EQ(live.result, 0u);
  std::vector<float> got0(values.size()), got1(indices.size());
  ZelN_SetInputData(live.net, 0, x.data());
  ZelN_SetOutputData(live.net, 0, got0.data());
  ZelN_SetOutputData(live.net, 1, got1.data());
  EXPECT_EQ(ZelN_Forward(live.net, 0), 2u);
}

// EqualSelect keeps the first operand where the two agree: every third element of the second operand
// is changed, and both operands are exact in half floats.
TEST_P(OpenClNet, EqualSelectMatchesTheCpu) {
  constexpr uint32_t kC = 5;
  std::vector<float> a(kC * kH * kW), b;
  for (size_t i = 0; i < a.size(); ++i) a[i] = float(int(i * 37 % 301) - 150) / 4.0f;
  b = a;
  for (size_t i = 0; i < b.size(); i += 3) b[i] += 0.5f;
  const auto build = [](NetBuilder& nb) {
    LayerSpec s{.opType = 59, .inputs = {nb.input(1, kC, kH, kW), nb.input(1, kC, kH, kW)}};
    nb.output(nb.layer(s)[0]);
  };
  NetBuilder cpu;
  build(cpu);
  Blobs cpuBlobs;
  ASSERT_EQ(cpu.build(cpuBlobs), 0u) << cpu.error();
  const auto want = run(cpuBlobs, {a, b}, {a.size()});
  ASSERT_EQ(want.size(), 1u);
  for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
    NetBuilder gpu(1, Target{BackendId::kOpenCl, activations});
    build(gpu);
    Blobs gpuBlobs;
    ASSERT_EQ(gpu.build(gpuBlobs), 0u) << gpu.error();
    const auto got = run(gpuBlobs, {a, b}, {a.size()});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], want[0]);
  }
}

// An inner product across the channels at every position, the axis a stored net may name in its
// OpEnv, against a plain sum.
TEST_P(OpenClNet, InnerProductAcrossTheChannels) {
  constexpr uint32_t kIn = 5, kOut = 7;
  const std::vector<float> x = Lcg(71).fill(kIn * kH * kW), w = Lcg(72).fill(kOut * kIn),
                           bias = Lcg(73).fill(kOut);
  NetBuilder b(1, Target{BackendId::kOpenCl});
  LayerSpec s{.opType = static_cast<uint32_t>(OpType::kInnerProduct), .inputs = {b.input(1, kIn, kH, kW)}};
  s.constants = {builder::floats(w, kOut, kIn), builder::floats(bias, kOut)};
  s.params = [](uint8_t* r) {
    store<uint32_t>(r, 44, 1);
    store<uint32_t>(r, 52, kOut), store<uint32_t>(r, 56, kH), store<uint32_t>(r, 60, kW);
  };
  b.output(b.layer(s)[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  const auto* h = reinterpret_cast<const NetHeader*>(blobs.net.data());
  const uint32_t layer = load<uint32_t>(blobs.net.data(), h->ops.offset);
  const uint32_t env = load<uint32_t>(blobs.net.data(), layer + 4);
  ASSERT_EQ(load<uint32_t>(blobs.net.data(), env + 4 * 19), 0u);
  store<uint32_t>(blobs.net.data(), env + 4 * 19, 1);
  const auto got = run(blobs, {x}, {kOut * kH * kW});
  ASSERT_EQ(got.size(), 1u);
  for (uint32_t o = 0; o < kOut; ++o)
    for (uint32_t i = 0; i < kH * kW; ++i) {
      double want = bias[o];
      for (uint32_t c = 0; c < kIn; ++c) want += double(w[o * kIn + c]) * x[c * kH * kW + i];
      ASSERT_NEAR(got[0][o * kH * kW + i], want, 1e-5) << o << " " << i;
    }
}

// Half nets take integer weights: every weighted class converts its uint8 and int32 constants to
// halves at create and reads them so. Each layer, of the class named, against the same layer with the
// integers' float values on the CPU; a float net refuses the integers (2) rather than read them as floats.
TEST_P(OpenClNet, IntegerWeightsWithHalfActivationsMatchTheCpu) {
  struct Row {
    const char* name;
    uint32_t classId;
    std::vector<std::array<uint32_t, 4>> inputs;  // n, c, h, w
    LayerSpec (*layer)(const std::vector<TensorId>& in, Lcg& lcg);
    size_t count = 0;  ///< output values; 0 takes them from the net's output dims
    /// A plain reference over the layer with its integers' float values; none: the CPU engine.
    std::vector<float> (*reference)(const LayerSpec& floats,
                                    const std::vector<std::vector<float>>& in) = nullptr;
    /// The class the builder gives the layer, when the row's is another that a stored net may hold
    /// for it: the built net's object then takes the row's class.
    uint32_t builtAs = 0;
  };

  const Row rows[] = {
      {"direct convolution 5x5 in two groups, ReLU",
       ocl::kOclConvClass,
       {{1, 4, kH, kW}},
       [](const std::vector<TensorId>& in, Lcg& lcg) { return conv(in[0], 4, 6, 5, 2, true, lcg); }},
      {"Winograd convolution 3x3, 16 -> 16",
       ocl::kOclWinogradClass,
       {{1, 16, 9, 11}},
       [](const std::vector<TensorId>& in, Lcg& lcg) { return conv(in[0], 16, 16, 3, 1, false, lcg); }},
      {"convolution with run-time weights and an integer bias",
       ocl::kOclRuntimeWeightConvClass,
       {{1, 3, kH, kW}, {12, 1, 3, 3}},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         LayerSpec s = conv(in[0], 3, 4, 3, 1, false, lcg);
         s.inputs.push_back(in[1]);
         s.constants.erase(s.constants.begin());
         // The CPU takes run-time weights unpadded.
         s.params = [fill = s.params](uint8_t* r) {
           fill(r);
           auto& L = *reinterpret_cast<ConvLayer*>(r);
           L.padTop = L.padLeft = L.padBottom = L.padRight = 0;
         };
         return s;
       }},
      {"deconvolution 4x4 stride 2", ocl::kOclDeconvClass, {{1, 5, kH, kW}}, deconv4x4},
      {"inner product over the whole input", ocl::kOclInnerProductClass, {{1, 5, 6, 7}}, innerProduct, 10},
      {"matrix product of the input by a held matrix",
       ocl::kOclMatMulClass,
       {{1, 1, 6, 9}},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         return heldMatMul(in, 2, {1, 1, 9, 7}, lcg);
       }},
      {"PReLU", ocl::kOclPreluClass, {{1, 5, kH, kW}}, prelu},
      {"scale per element", ocl::kOclScaleClass, {{1, 3, kH, kW}}, scalePerElement},
      {"scale per element, second class",
       ocl::kOclScaleBClass,
       {{1, 3, kH, kW}},
       scalePerElement,
       0,
       nullptr,
       ocl::kOclScaleClass},
      {"scale per element, class of shared layouts",
       ocl::kOclSharedLayoutScaleClass,
       {{1, 3, kH, kW}},
       scalePerElement,
       0,
       nullptr,
       ocl::kOclScaleClass},
      {"clamp between channel bounds",
       ocl::kOclClampClass,
       {{1, 5, kH, kW}},
       [](const std::vector<TensorId>& in, Lcg&) {
         LayerSpec s{.opType = 44, .inputs = in};
         s.constants = {builder::floats({0.5f, 0.9f, 0.0f, 1.0f, -0.2f}, 5),
                        builder::floats({-0.5f, 0.1f, -0.3f, -1.0f, 0.2f}, 5)};
         s.constants[0].layout = 2;
         return s;
       }},
      {"instance norm with gamma, beta and PReLU slopes",
       ocl::kOclInstanceNormClass,
       {{1, 6, kH, kW}},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         return normalisation(35, in, {{32, std::bit_cast<uint32_t>(1e-5f)}, {36, 4}, {40, 3}}, 6, 3, lcg);
       }},
      {"instance norm scaled and shifted by two inputs, with gamma and beta",
       ocl::kOclInstanceNormMadClass,
       {{1, 6, kH, kW}, {1, 6, kH, kW}, {1, 6, kH, kW}},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         return normalisation(105, in, {{36, std::bit_cast<uint32_t>(1e-5f)}, {40, 4}}, 6, 2, lcg);
       },
       0,
       [](const LayerSpec& s, const std::vector<std::vector<float>>& in) {
         std::vector<float> out =
             testing::naiveNorm(in[0], {1, 6, kH, kW}, 6, false, 1e-5f, floatsOf(s, 0), floatsOf(s, 1));
         for (size_t i = 0; i < out.size(); ++i) out[i] = out[i] * in[1][i] + in[2][i];
         return out;
       }},
      {"LSTM of 7 hidden values over rows of 6",
       ocl::kOclLstmClass,
       {{2, 3, 5, 6}},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         constexpr uint32_t kGates = 4 * 7;
         LayerSpec s{.opType = 82, .inputs = in};
         s.constants = {builder::floats(lcg.fill(kGates * 6), kGates, 6),
                        builder::floats(lcg.fill(kGates * 7), kGates, 7),
                        builder::floats(lcg.fill(kGates), kGates)};
         s.params = [](uint8_t* r) { store<uint32_t>(r, 36, 7); };
         return s;
       },
       0,
       [](const LayerSpec& s, const std::vector<std::vector<float>>& in) {
         return naiveLstm(s, in[0], 2 * 3, 5, 6, 7);
       }},
      {"group norm of 3 groups with gamma and beta",
       ocl::kOclGroupNormClass,
       {{1, 6, kH, kW}},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         return normalisation(47, in, {{32, std::bit_cast<uint32_t>(1e-4f)}, {36, 3}, {40, 4}}, 6, 2, lcg);
       },
       0,
       [](const LayerSpec& s, const std::vector<std::vector<float>>& in) {
         return testing::naiveNorm(in[0], {1, 6, kH, kW}, 3, false, 1e-4f, floatsOf(s, 0), floatsOf(s, 1));
       }},
      {"normalisation of each row with column gamma and beta",
       ocl::kOclGroupLayerNormClass,
       {{1, 3, kH, kW}},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         return normalisation(115, in, {{32, std::bit_cast<uint32_t>(1e-4f)}, {44, 4}}, kW, 2, lcg);
       },
       0,
       [](const LayerSpec& s, const std::vector<std::vector<float>>& in) {
         return testing::naiveNorm(in[0], {1, 3, kH, kW}, 1, true, 1e-4f, floatsOf(s, 0), floatsOf(s, 1));
       }},
      {"compare >= against a constant map",
       ocl::kOclCompareClass,
       {{1, 2, 5, 7}},
       [](const std::vector<TensorId>& in, Lcg& lcg) {
         LayerSpec s{.opType = 128, .inputs = in};
         s.params = [](uint8_t* r) { store<uint32_t>(r, 32, 3); };
         s.constants = {builder::floats(lcg.fill(70), 1, 2, 5, 7)};
         return s;
       },
       0,
       [](const LayerSpec& s, const std::vector<std::vector<float>>& in) {
         const std::vector<float> k = floatsOf(s, 0);
         std::vector<float> out(k.size());
         for (size_t i = 0; i < out.size(); ++i) out[i] = in[0][i] >= k[i] ? 1.0f : 0.0f;
         return out;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::vector<float>> inputs;
    for (size_t i = 0; i < row.inputs.size(); ++i)
      inputs.push_back(
          Lcg(uint32_t(40 + i))
              .fill(size_t{row.inputs[i][0]} * row.inputs[i][1] * row.inputs[i][2] * row.inputs[i][3]));
    const auto build = [&](NetBuilder& b, bool integers, Blobs& blobs) {
      Lcg lcg(17);
      std::vector<TensorId> ins;
      for (const auto& d : row.inputs) ins.push_back(b.input(d[0], d[1], d[2], d[3]));
      LayerSpec s = row.layer(ins, lcg);
      integerConstants(s, integers);
      b.output(b.layer(s)[0]);
      return b.build(blobs);
    };
    const auto storeClass = [&](Blobs& blobs) {
      if (row.builtAs == 0) return;
      uint8_t* net = blobs.net.data();
      const auto& h = *reinterpret_cast<const NetHeader*>(net);
      for (uint32_t i = 0; i < h.ops.count; ++i) {
        const uint32_t layer = load<uint32_t>(net, h.ops.offset + 4 * i);
        const uint32_t env = reinterpret_cast<const LayerHead*>(net + layer)->opEnv;
        if (load<uint32_t>(net, env) == tagOf(row.builtAs)) store<uint32_t>(net, env, tagOf(row.classId));
      }
    };
    std::vector<std::vector<float>> want;
    size_t count = row.count;
    if (row.reference != nullptr) {
      Lcg lcg(17);
      LayerSpec floats = row.layer({}, lcg);
      integerConstants(floats, false);
      want = {row.reference(floats, inputs)};
      count = want[0].size();
    } else {
      NetBuilder cpu;
      Blobs cpuBlobs;
      ASSERT_EQ(build(cpu, false, cpuBlobs), 0u) << cpu.error();
      uint32_t dims[5] = {};
      {
        LiveNet live(cpuBlobs, kUnwritten);
        ASSERT_EQ(live.result, 0u);
        ZelN_GetOutputDims(live.net, 0, dims, 5);
      }
      if (count == 0) count = size_t{dims[0]} * dims[1] * dims[2] * dims[3];
      want = run(cpuBlobs, inputs, {count});
    }
    ASSERT_EQ(want.size(), 1u);
    NetBuilder gpu(1, Target{BackendId::kOpenCl, DType::kFloat16});
    Blobs gpuBlobs;
    ASSERT_EQ(build(gpu, true, gpuBlobs), 0u) << gpu.error();
    storeClass(gpuBlobs);
    ASSERT_EQ(scratchBlocks(gpuBlobs, row.classId).size(), 1u);
    const auto got = run(gpuBlobs, inputs, {count});
    ASSERT_EQ(got.size(), 1u);
    for (size_t i = 0; i < count; ++i)
      ASSERT_NEAR(got[0][i], want[0][i], 2e-2f * std::max(1.0f, std::fabs(want[0][i]))) << "at " << i;
    // The integers taken from padded rows and slices give the same halves.
    padConstants(gpuBlobs);
    const auto padded = run(gpuBlobs, inputs, {count});
    ASSERT_EQ(padded.size(), 1u);
    EXPECT_EQ(padded[0], got[0]);
    NetBuilder floats(1, Target{BackendId::kOpenCl, DType::kFloat32});
    Blobs floatBlobs;
    ASSERT_EQ(build(floats, true, floatBlobs), 0u) << floats.error();
    storeClass(floatBlobs);
    // At create where the class reads its weights there (Winograd), else at the shapes' reshape.
    LiveNet refused(floatBlobs, kUnwritten);
    EXPECT_EQ(refused.result != 0 ? refused.result : ZelN_Forward(refused.net, 0), 2u);
  }
  // Conv3D by its two classes.
  const struct {
    const char* name;
    uint32_t classId;
    testing::NaiveConv3D g;
  } volumes[] = {
      {"3-D Winograd 3x3x3",
       ocl::kOclWinograd3dClass,
       {3, 4, 1, {4, 6, 5}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
      {"direct 2x2x2 stride 2",
       ocl::kOclConv3dClass,
       {3, 4, 1, {4, 6, 7}, {2, 2, 2}, {2, 2, 2}, {1, 1, 1}, {0, 0, 1}, {0, 0, 0}}},
  };
  for (const auto& v : volumes) {
    SCOPED_TRACE(v.name);
    const testing::NaiveConv3D& g = v.g;
    const int weights = g.outC * g.inC * g.k[0] * g.k[1] * g.k[2];
    Lcg rng(7);
    const std::vector<float> x = rng.fill(size_t{1} * g.inC * g.in[0] * g.in[1] * g.in[2]);
    LayerSpec s{.opType = 57};
    s.constants = {builder::floats(rng.fill(weights), g.outC, weights / g.outC),
                   builder::floats(rng.fill(g.outC), g.outC)};
    s.params = [g](uint8_t* r) { testing::storeConv3D(r, g, true, 1); };
    const std::array<uint32_t, 4> cdhw = {uint32_t(g.inC), uint32_t(g.in[0]), uint32_t(g.in[1]),
                                          uint32_t(g.in[2])};
    LayerSpec integers = s;
    integerConstants(s, false);
    integerConstants(integers, true);
    ASSERT_EQ(
        scratchBlocks(buildVolume(Target{BackendId::kOpenCl, DType::kFloat16}, cdhw, integers), v.classId)
            .size(),
        1u);
    size_t count = g.outC;
    for (int a = 0; a < 3; ++a)
      count *= (g.in[a] + g.before[a] + g.after[a] - g.dl[a] * (g.k[a] - 1) - 1) / g.s[a] + 1;
    const std::vector<float> want = runVolume(Target{}, cdhw, s, x, count);
    const std::vector<float> got =
        runVolume(Target{BackendId::kOpenCl, DType::kFloat16}, cdhw, integers, x, count);
    ASSERT_EQ(want.size(), count);
    ASSERT_EQ(got.size(), count);
    for (size_t i = 0; i < count; ++i)
      ASSERT_NEAR(got[i], want[i], 2e-2f * std::max(1.0f, std::fabs(want[i]))) << "at " << i;
  }
}

// A border mode (of Padding or Padding3D) or an upsampling factor that no kernel serves fails the
// net's creation with 3.
TEST(OpenClNetOps, UnservedPaddingModeAndFactorFailCreation) {
  const auto build = [](LayerSpec s, Blobs& blobs) {
    NetBuilder b(1, Target{BackendId::kOpenCl});
    s.inputs = {b.input(1, 3, 5, 7)};
    b.output(b.layer(s)[0]);
    return b.build(blobs);
  };
  LayerSpec pad{.opType = 68};
  pad.params = [](uint8_t* r) { store<uint32_t>(r, 32, 4); };
  LayerSpec up{.opType = 19};
  up.params = [](uint8_t* r) {
    store<float>(r, 32, 1.0f);
    store<int32_t>(r, 36, 5);
  };
  LayerSpec pad3d{.opType = 26};
  pad3d.params = [](uint8_t* r) { store<uint32_t>(r, 32, 4); };
  for (const LayerSpec& s : {pad, up, pad3d}) {
    Blobs blobs;
    ASSERT_EQ(build(s, blobs), 0u);
    LiveNet live(blobs, kUnwritten);
    EXPECT_EQ(live.result, 3u);
  }
}

// Slices into two pieces along the channels and along the columns, against the CPU.
TEST_P(OpenClNet, SlicesMatchTheCpu) {
  struct Cut {
    uint32_t axis, point;
  };
  for (const Cut cut : {Cut{1, 5}, Cut{2, 6}, Cut{3, 7}}) {
    SCOPED_TRACE(cut.axis);
    const auto build = [&](NetBuilder& b) {
      LayerSpec s{.opType = 17, .inputs = {b.input(2, 13, kH, kW)}, .outputs = 2};
      s.params = [cut](uint8_t* r) {
        store<uint32_t>(r, 32, cut.axis);
        store<uint32_t>(r, 36, cut.point);
        store<uint32_t>(r, 124, 2);
      };
      const auto pieces = b.layer(s);
      b.output(pieces[0]);
      b.output(pieces[1]);
    };
    const std::vector<float> x = Lcg(8).fill(2 * 13 * kH * kW);
    const size_t first = cut.axis == 1 ? 2 * 5 * kH * kW : cut.axis == 2 ? 2 * 13 * 6 * kW : 2 * 13 * kH * 7;
    const size_t second = x.size() - first;
    NetBuilder cpu;
    build(cpu);
    Blobs cpuBlobs;
    ASSERT_EQ(cpu.build(cpuBlobs), 0u) << cpu.error();
    NetBuilder gpu(1, Target{BackendId::kOpenCl});
    build(gpu);
    Blobs gpuBlobs;
    ASSERT_EQ(gpu.build(gpuBlobs), 0u) << gpu.error();
    const auto want = run(cpuBlobs, {x}, {first, second});
    const auto got = run(gpuBlobs, {x}, {first, second});
    ASSERT_EQ(want.size(), 2u);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], want[0]);
    EXPECT_EQ(got[1], want[1]);
  }
}

// Values that half floats hold exactly, so that a copy is exact in both activations.
std::vector<float> exactValues(size_t count, float base) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = base + float(i % 1024);
  return v;
}

// The plain concatenation of planar (n, c, h, w) operands along the channels (axis 1) or the rows (2).
std::vector<float> joined(const std::vector<std::vector<float>>& parts,
                          const std::vector<std::array<uint32_t, 4>>& dims, uint32_t axis) {
  std::vector<float> out;
  const uint32_t n = dims[0][0], c = dims[0][1];
  for (uint32_t b = 0; b < n; ++b)
    for (uint32_t ch = 0; ch < (axis == 1 ? 1 : c); ++ch)
      for (size_t j = 0; j < parts.size(); ++j) {
        const auto [pn, pc, ph, pw] = dims[j];
        const size_t run = axis == 1 ? size_t{pc} * ph * pw : size_t{ph} * pw;
        const size_t from = axis == 1 ? b * run : (size_t{b} * pc + ch) * run;
        out.insert(out.end(), parts[j].begin() + from, parts[j].begin() + from + run);
      }
  return out;
}

// Concatenation with the layer's constant as the last source (one owned tensor, or two, the second
// unread), and chains past eight sources, against a plain concatenation and the CPU; a chain past its
// sixteen steps fails creation with 2.
TEST_P(OpenClNet, ConcatenationWithAConstantMatchesAPlainLoopAndTheCpu) {
  struct Case {
    const char* name;
    uint32_t axis;
    std::vector<std::array<uint32_t, 4>> inputs;  ///< n, c, h, w
    std::array<uint32_t, 4> constant;             ///< n 0: none
    uint32_t owned;
  };
  const std::vector<Case> cases = {
      {"one input and a constant along the channels", 1, {{1, 3, 4, 5}}, {1, 2, 4, 5}, 1},
      {"one input and a constant beside a second tensor", 1, {{1, 3, 4, 5}}, {1, 2, 4, 5}, 2},
      {"two inputs and a constant along the channels", 1, {{1, 3, 4, 5}, {1, 1, 4, 5}}, {1, 2, 4, 5}, 2},
      {"two items, two inputs and a constant along the rows",
       2,
       {{2, 2, 3, 6}, {2, 2, 5, 6}},
       {2, 2, 2, 6},
       1},
      {"ten inputs along the channels", 1, std::vector<std::array<uint32_t, 4>>(10, {1, 2, 3, 9}), {}, 0},
      {"sixteen inputs and a constant",
       1,
       std::vector<std::array<uint32_t, 4>>(16, {1, 1, 3, 5}),
       {1, 2, 3, 5},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> parts;
    for (size_t j = 0; j < c.inputs.size(); ++j)
      parts.push_back(exactValues(size_t{c.inputs[j][0]} * c.inputs[j][1] * c.inputs[j][2] * c.inputs[j][3],
                                  -300.0f + 37.0f * float(j)));
    const std::vector<float> held =
        exactValues(size_t{c.constant[0]} * c.constant[1] * c.constant[2] * c.constant[3], 1000.0f);
    const auto build = [&](NetBuilder& b) {
      LayerSpec s{.opType = static_cast<uint32_t>(OpType::kConcat)};
      for (const auto& d : c.inputs) s.inputs.push_back(b.input(d[0], d[1], d[2], d[3]));
      if (c.owned > 0)
        s.constants.push_back(
            builder::floats(held, c.constant[0], c.constant[1], c.constant[2], c.constant[3]));
      if (c.owned > 1) s.constants.push_back(builder::floats({0.0f, 0.0f}, 2));
      s.params = [&c](uint8_t* r) {
        reinterpret_cast<ConcatLayer*>(r)->axis = static_cast<int32_t>(c.axis);
        reinterpret_cast<ConcatLayer*>(r)->constantOperand = c.owned > 0 ? 1 : 0;
      };
      b.output(b.layer(s)[0]);
    };
    std::vector<std::vector<float>> sources = parts;
    std::vector<std::array<uint32_t, 4>> dims = c.inputs;
    if (c.owned > 0) sources.push_back(held), dims.push_back(c.constant);
    const std::vector<float> want = joined(sources, dims, c.axis);
    NetBuilder cpu;
    build(cpu);
    Blobs cpuBlobs;
    ASSERT_EQ(cpu.build(cpuBlobs), 0u) << cpu.error();
    const auto fromCpu = run(cpuBlobs, parts, {want.size()});
    ASSERT_EQ(fromCpu.size(), 1u);
    EXPECT_EQ(fromCpu[0], want);
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      NetBuilder gpu(1, Target{BackendId::kOpenCl, activations});
      build(gpu);
      Blobs gpuBlobs;
      ASSERT_EQ(gpu.build(gpuBlobs), 0u) << gpu.error();
      const auto got = run(gpuBlobs, parts, {want.size()});
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], want);
    }
  }
  NetBuilder b(1, Target{BackendId::kOpenCl});
  LayerSpec s{.opType = static_cast<uint32_t>(OpType::kConcat)};
  for (int j = 0; j < 18; ++j) s.inputs.push_back(b.input(1, 1, 3, 5));
  s.params = [](uint8_t* r) { reinterpret_cast<ConcatLayer*>(r)->axis = 1; };
  b.output(b.layer(s)[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet live(blobs, kUnwritten);
  EXPECT_EQ(live.result, 2u);
}

// Volumes of one depth joined along the batch or the channels, a single volume and its constant along
// the rows, and two or more volumes along axis 2, which the shape rule reads as the depth, against a
// plain concatenation of their runs in memory order; volumes of other rows fail the run.
TEST_P(OpenClNet, ConcatenationOfVolumesMatchesAPlainLoop) {
  using Dims = std::array<uint32_t, 5>;  ///< n, c, d, h, w
  struct Case {
    uint32_t axis;
    std::vector<Dims> inputs;
    Dims constant;  ///< n 0 for none
  };
  const Case cases[] = {
      {1, {{2, 2, 3, 2, 5}, {2, 1, 3, 2, 5}, {2, 3, 3, 2, 5}}, {}},
      {0, {{1, 2, 3, 2, 5}, {2, 2, 3, 2, 5}}, {}},
      {2, {{1, 2, 3, 2, 5}}, {1, 2, 3, 1, 5}},
      {2, {{1, 2, 3, 2, 5}, {1, 2, 2, 2, 5}}, {}},
      {2, {{2, 3, 2, 3, 6}, {2, 3, 1, 3, 6}, {2, 3, 4, 3, 6}}, {}},
  };
  const auto count = [](const Dims& d) { return size_t{d[0]} * d[1] * d[2] * d[3] * d[4]; };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "axis " << c.axis);
    std::vector<std::vector<float>> parts;
    for (size_t j = 0; j < c.inputs.size(); ++j)
      parts.push_back(exactValues(count(c.inputs[j]), -200.0f + 300.0f * float(j)));
    const bool held = c.constant[0] != 0;
    std::vector<float> constant;
    if (held) constant = exactValues(count(c.constant), 700.0f);
    // Along the batch the sources follow each other whole; along the channels, item by item; along the
    // rows, plane by plane; in depth, channel by channel.
    std::vector<const std::vector<float>*> sources;
    for (const auto& part : parts) sources.push_back(&part);
    if (held) sources.push_back(&constant);
    const Dims& first = c.inputs[0];
    const bool inDepth = c.axis == 2 && c.inputs.size() > 1;
    const size_t blocks = c.axis == 0   ? 1
                          : c.axis == 1 ? first[0]
                          : inDepth     ? size_t{first[0]} * first[1]
                                        : size_t{first[0]} * first[1] * first[2];
    std::vector<float> want;
    for (size_t k = 0; k < blocks; ++k)
      for (const auto* source : sources) {
        const size_t run = source->size() / blocks;
        want.insert(want.end(), source->begin() + k * run, source->begin() + (k + 1) * run);
      }
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      NetBuilder b(1, Target{BackendId::kOpenCl, activations});
      LayerSpec s{.opType = static_cast<uint32_t>(OpType::kConcat)};
      for (const auto& [n, ch, d, h, w] : c.inputs) s.inputs.push_back(b.input5D(n, ch, d, h, w));
      if (held)
        s.constants.push_back(
            builder::floats(constant, c.constant[0], c.constant[1], c.constant[3], c.constant[4]));
      s.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
      s.params = [&c](uint8_t* r) { reinterpret_cast<ConcatLayer*>(r)->axis = static_cast<int32_t>(c.axis); };
      b.output(b.layer(s)[0]);
      Blobs blobs;
      ASSERT_EQ(b.build(blobs), 0u) << b.error();
      // The builder's constants are four-dimensional: the stored one is given its depth.
      if (held) {
        Net* net = reinterpret_cast<Net*>(blobs.net.data());
        const LayerHead* layer = at<LayerHead>(net, arrayData(net, header(net)->ops)[0]);
        at<Tensor>(net, listAt(net, layer->constants, 0))->d = c.constant[2];
      }
      const auto got = run(blobs, parts, {want.size()});
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], want);
    }
  }
  NetBuilder b(1, Target{BackendId::kOpenCl});
  LayerSpec s{.opType = static_cast<uint32_t>(OpType::kConcat),
              .inputs = {b.input5D(1, 2, 3, 2, 5), b.input5D(1, 2, 3, 4, 5)}};
  s.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
  s.params = [](uint8_t* r) { reinterpret_cast<ConcatLayer*>(r)->axis = 2; };
  b.output(b.layer(s)[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet live(blobs, kUnwritten);
  ASSERT_EQ(live.result, 0u);
  const std::vector<float> x = exactValues(60, 0.0f), y = exactValues(120, 0.0f);
  std::vector<float> out(120);
  EXPECT_EQ(live.run({x.data(), y.data()}, {out.data()}), 2u);
}

// A 5-D input of (n, c, d, h, w) = (2, 3, 4, 2, 5) cut in two along each of its five axes, and a 4-D
// one cut in ten pieces along the channels, against a plain copy of the input's runs.
TEST_P(OpenClNet, SlicesOfVolumesAndLongChainsMatchAPlainLoop) {
  struct Case {
    std::array<uint32_t, 5> dims;  ///< n, c, d, h, w; d 0 for a 4-D input
    uint32_t axis;                 ///< as the layer numbers it
    std::vector<uint32_t> points;
  };
  std::vector<uint32_t> nine(9);
  for (uint32_t i = 0; i < 9; ++i) nine[i] = i + 1;
  const Case cases[] = {
      {{2, 3, 4, 2, 5}, 0, {1}}, {{2, 3, 4, 2, 5}, 1, {1}}, {{2, 3, 4, 2, 5}, 2, {3}},
      {{2, 3, 4, 2, 5}, 3, {1}}, {{2, 3, 4, 2, 5}, 4, {2}}, {{1, 10, 0, 3, 6}, 1, nine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "axis " << c.axis << " of " << (c.dims[2] == 0 ? "4-D" : "5-D"));
    const bool volume = c.dims[2] != 0;
    // The extents in memory order, and the input's axis that the layer's number names.
    const std::array<uint32_t, 5> extent = {c.dims[0], c.dims[1], std::max(c.dims[2], 1u), c.dims[3],
                                            c.dims[4]};
    constexpr uint32_t kFourAxes[4] = {0, 1, 3, 4};
    const uint32_t axis = volume ? c.axis : kFourAxes[c.axis];
    const size_t count = size_t{extent[0]} * extent[1] * extent[2] * extent[3] * extent[4];
    const std::vector<float> x = exactValues(count, -500.0f);
    size_t inner = 1, outer = 1;
    for (uint32_t a = axis + 1; a < 5; ++a) inner *= extent[a];
    for (uint32_t a = 0; a < axis; ++a) outer *= extent[a];
    std::vector<uint32_t> cuts = c.points;
    cuts.insert(cuts.begin(), 0);
    cuts.push_back(extent[axis]);
    std::vector<std::vector<float>> want(cuts.size() - 1);
    for (size_t j = 0; j + 1 < cuts.size(); ++j)
      for (size_t o = 0; o < outer; ++o)
        want[j].insert(want[j].end(), x.begin() + (o * extent[axis] + cuts[j]) * inner,
                       x.begin() + (o * extent[axis] + cuts[j + 1]) * inner);
    std::vector<size_t> sizes;
    for (const auto& w : want) sizes.push_back(w.size());
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      NetBuilder b(1, Target{BackendId::kOpenCl, activations});
      LayerSpec s{.opType = 17,
                  .inputs = {volume ? b.input5D(c.dims[0], c.dims[1], c.dims[2], c.dims[3], c.dims[4])
                                    : b.input(c.dims[0], c.dims[1], c.dims[3], c.dims[4])},
                  .outputs = static_cast<uint32_t>(want.size())};
      if (volume) s.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
      s.params = [&c, pieces = want.size()](uint8_t* r) {
        store<uint32_t>(r, 32, c.axis);
        for (size_t k = 0; k < c.points.size(); ++k) store<uint32_t>(r, 36 + 4 * k, c.points[k]);
        store<uint32_t>(r, 124, static_cast<uint32_t>(pieces));
      };
      const auto pieces = b.layer(s);
      for (const TensorId t : pieces) b.output(t);
      Blobs blobs;
      ASSERT_EQ(b.build(blobs), 0u) << b.error();
      const auto got = run(blobs, {x}, sizes);
      ASSERT_EQ(got.size(), want.size());
      for (size_t j = 0; j < want.size(); ++j) EXPECT_EQ(got[j], want[j]) << "piece " << j;
    }
  }
}

// A byte caller of a float net, channel-interleaved with a padded pixel stride.
TEST_P(OpenClNet, InterleavedBytesFeedAFloatNet) {
  NetBuilder b(1, Target{BackendId::kOpenCl});
  const auto x = b.input(1, 3, kH, kW);
  b.output(b.layer(maxPool(x))[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet live(blobs, kUnwritten);
  ASSERT_EQ(live.result, 0u);
  constexpr uint32_t kPixel = 4;
  std::vector<uint8_t> in(size_t{kH} * kW * kPixel);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 29 + 3);
  std::vector<float> out(3 * (kH / 2) * (kW / 2), std::numeric_limits<float>::quiet_NaN());
  const uint32_t extents[4] = {kPixel, 1, 1, 1};
  ASSERT_EQ(ZelN_SetInputDataType(live.net, 0, 49), 0u);
  ASSERT_EQ(ZelN_SetInputLayout(live.net, 0, 4), 0u);
  ASSERT_EQ(ZelN_SetInputExtents(live.net, 0, extents), 0u);
  ZelN_SetInputData(live.net, 0, in.data());
  ZelN_SetOutputData(live.net, 0, out.data());
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  for (uint32_t c = 0; c < 3; ++c)
    for (uint32_t y = 0; y < kH / 2; ++y)
      for (uint32_t x2 = 0; x2 < kW / 2; ++x2) {
        uint8_t m = 0;
        for (uint32_t dy = 0; dy < 2; ++dy)
          for (uint32_t dx = 0; dx < 2; ++dx)
            m = std::max(m, in[((2 * y + dy) * kW + 2 * x2 + dx) * kPixel + c]);
        ASSERT_EQ(out[(c * (kH / 2) + y) * (kW / 2) + x2], float(m)) << c << " " << y << " " << x2;
      }
  // The caller changes to planar floats: the byte conversion goes, and the values are the floats'.
  std::vector<float> planar(3 * kH * kW);
  for (uint32_t c = 0; c < 3; ++c)
    for (uint32_t i = 0; i < kH * kW; ++i) planar[c * kH * kW + i] = -float(in[i * kPixel + c]);
  const uint32_t ones[4] = {1, 1, 1, 1};
  ASSERT_EQ(ZelN_SetInputDataType(live.net, 0, 20), 0u);
  ASSERT_EQ(ZelN_SetInputLayout(live.net, 0, 0), 0u);
  ASSERT_EQ(ZelN_SetInputExtents(live.net, 0, ones), 0u);
  ZelN_SetInputData(live.net, 0, planar.data());
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  for (uint32_t c = 0; c < 3; ++c)
    for (uint32_t y = 0; y < kH / 2; ++y)
      for (uint32_t x2 = 0; x2 < kW / 2; ++x2) {
        float m = -1e9f;
        for (uint32_t dy = 0; dy < 2; ++dy)
          for (uint32_t dx = 0; dx < 2; ++dx)
            m = std::max(m, planar[(c * kH + 2 * y + dy) * kW + 2 * x2 + dx]);
        ASSERT_EQ(out[(c * (kH / 2) + y) * (kW / 2) + x2], m) << c << " " << y << " " << x2;
      }
}

// The net Input and Output objects written by hand at 324 bytes: their staging records' n, c, h, w, d
// at words 30-34, the rest clear. A uint8 caller of interleaved pixels (layout 4, three channels to a
// pixel of four bytes) goes in through a staging object (words 39-40, type word 23 = 49) and the host
// copy (words 47-49), and a float caller comes out of a half net likewise; each object's word 50 is
// then 1. The Input's limits are those words: shapes within the tensor but past them are refused.
TEST_P(OpenClNet, InputAndOutputObjectsStoredByHandCarryTheirStaging) {
  constexpr uint32_t kC = 3, kIh = 4, kIw = 5, kPixel = 4;
  NetBuilder b(1, Target{BackendId::kOpenCl, DType::kFloat16});
  LayerSpec relu{.opType = static_cast<uint32_t>(OpType::kRelu), .inputs = {b.input(1, kC, kIh, kIw)}};
  b.output(b.layer(relu)[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  uint8_t* block = blobs.net.data();
  const auto& h = *reinterpret_cast<const NetHeader*>(block);
  const auto envOf = [&](uint8_t* net, const U32Array& list) {
    return reinterpret_cast<uint32_t*>(
        net + reinterpret_cast<const LayerHead*>(net + load<uint32_t>(net, list.offset))->opEnv);
  };
  const auto handLaid = [](uint32_t tag, std::array<uint32_t, 5> ncwhd) {
    std::vector<uint32_t> hand(324 / 4, 0);
    hand[0] = tag;
    std::copy(ncwhd.begin(), ncwhd.end(), hand.begin() + 30);
    return hand;
  };
  for (const U32Array* list : {&h.inputs, &h.outputs}) {
    uint32_t* env = envOf(block, *list);
    const std::vector<uint32_t> hand = handLaid(env[0], {1, kC, kIh, kIw, 1});
    for (uint32_t k = 0; k < hand.size(); ++k) EXPECT_EQ(env[k], hand[k]) << "word " << k;
    std::memcpy(env, hand.data(), 324);
  }
  std::vector<uint8_t> pixels(kIh * kIw * kPixel, 0xEE);
  std::vector<float> want(kC * kIh * kIw);
  for (uint32_t i = 0; i < want.size(); ++i) {
    const uint32_t x = i % kIw, y = i / kIw % kIh, c = i / (kIw * kIh);
    pixels[(y * kIw + x) * kPixel + c] = uint8_t(i * 13 % 251);
    want[i] = float(i * 13 % 251);
  }
  const std::array<uint32_t, 4> extents = {kPixel, 1, 1, 1};
  {
    LiveNet live(blobs, kUnwritten);
    ASSERT_EQ(live.result, 0u);
    ASSERT_EQ(ZelN_SetInputDataType(live.net, 0, 49), 0u);
    ASSERT_EQ(ZelN_SetInputLayout(live.net, 0, 4), 0u);
    ASSERT_EQ(ZelN_SetInputExtents(live.net, 0, extents.data()), 0u);
    ASSERT_EQ(ZelN_SetOutputDataType(live.net, 0, 20), 0u);
    std::vector<float> got(want.size(), -1.0f);
    ZelN_SetInputData(live.net, 0, pixels.data());
    ZelN_SetOutputData(live.net, 0, got.data());
    ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
    EXPECT_EQ(got, want);
    uint8_t* net = reinterpret_cast<uint8_t*>(live.block.data());
    const auto& lh = *reinterpret_cast<const NetHeader*>(net);
    const uint32_t* in = envOf(net, lh.inputs);
    const uint32_t* out = envOf(net, lh.outputs);
    EXPECT_EQ(in[23], 49u);
    EXPECT_EQ(out[23], 20u);
    EXPECT_NE(load<uint64_t>(in, 4 * 39), 0u);
    EXPECT_NE(load<uint64_t>(out, 4 * 39), 0u);
    EXPECT_EQ(in[50], 1u);
    EXPECT_EQ(out[50], 1u);
    // The host copy of the interleaved caller is planar at the caller's pitches: rows of
    // roundup(5, 4) = 8 bytes, 4 rows to a 32-byte channel, 3 channels: 96 bytes.
    EXPECT_NE(load<uint64_t>(in, 4 * 47), 0u);
    EXPECT_EQ(in[49], 96u);
    EXPECT_EQ(load<uint64_t>(out, 4 * 47), 0u);
  }
  // Limits of 3 rows and 5 columns: the built 4 rows are past them.
  uint32_t* env = envOf(block, h.inputs);
  env[32] = 3;
  LiveNet live(blobs, kUnwritten);
  ASSERT_EQ(live.result, 0u);
  std::vector<float> x(want.size()), got(want.size());
  ZelN_SetInputData(live.net, 0, x.data());
  ZelN_SetOutputData(live.net, 0, got.data());
  EXPECT_EQ(ZelN_Forward(live.net, 0), 2u);
  const std::array<uint32_t, 5> within = {1, kC, 3, kIw, 1};
  ASSERT_EQ(ZelN_SetInputDims(live.net, 0, within.data()), 0u);
  EXPECT_EQ(ZelN_Forward(live.net, 0), 0u);
}

// The caller's element types and layouts, in and out, around a ReLU net with float and half tensors:
// 16-bit and half callers either way round, a float caller read back as saturated bytes, planar and
// interleaved buffers whose pitches the caller's quanta round up, of 4-D and of 5-D tensors, and
// callers of another layout (2), which move at the planar pitches. Against plain loops.
TEST_P(OpenClNet, CallerTypesAndLayoutsBothWays) {
  constexpr uint32_t kC = 3, kD = 2;
  struct Case {
    const char* name;
    uint32_t inType, outType, inLayout, outLayout;
    bool volume;
    std::array<uint32_t, 4> extents;
  };
  const Case cases[] = {
      {"16-bit in and out", 82, 82, 0, 0, false, {1, 1, 1, 1}},
      {"half in and out, rows of 8", 34, 34, 0, 0, false, {8, 1, 1, 1}},
      {"float in, bytes out, padded rows, planes and channels", 20, 49, 0, 0, false, {4, 32, 64, 1}},
      {"float planar volumes in and out, padded slices", 20, 20, 18, 18, true, {2, 16, 128, 1}},
      {"16-bit interleaved in, float interleaved out", 82, 20, 4, 4, false, {4, 32, 1, 1}},
      {"half interleaved volumes in and out", 34, 34, 19, 19, true, {4, 32, 1, 1}},
      {"float of layout 4 with depths in, half of layout 19 out, padded slices",
       20,
       34,
       4,
       19,
       true,
       {4, 32, 256, 1}},
      {"half in and float out of layout 2, padded rows and planes", 34, 20, 2, 2, false, {8, 64, 1, 1}},
      {"float volumes of layout 2 in and out, padded slices", 20, 20, 2, 2, true, {2, 16, 128, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t d = c.volume ? kD : 1;
    const size_t count = size_t{kC} * d * kH * kW;
    const auto up = [](size_t x, uint32_t q) { return (x + q - 1) / q * q; };
    const auto& e = c.extents;
    // Planar: rows, depth slices and channels rounded up by e0, e1, e2. Interleaved: pixels, rows and
    // depth slices rounded up by e0, e1, e2.
    const size_t planarRow = up(kW, e[0]), planarSlice = up(planarRow * kH, e[1]),
                 planarChannel = up(planarSlice * d, e[2]);
    const size_t pixel = up(kC, e[0]), row = up(pixel * kW, e[1]), slice = up(row * kH, e[2]);
    // Values exact in half floats, some negative (ReLU makes them 0) and some above 255.
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = float(int(i * 37 % 1201) - 300) / 2;
    if (c.inType == 82)
      for (float& v : values) v = std::fabs(std::round(v * 4));
    const auto relu = [](float v) { return std::max(v, 0.0f); };
    // The caller's element for element i of the planar order (c, z, y, x).
    const auto place = [&](uint32_t layout, size_t i) {
      const size_t x = i % kW, y = i / kW % kH, z = i / (kW * kH) % d, ch = i / (size_t{kW} * kH * d);
      if (layout == 4 || layout == 19) return z * slice + y * row + x * pixel + ch;
      return ch * planarChannel + z * planarSlice + y * planarRow + x;
    };
    const auto spanOf = [&](uint32_t layout) { return place(layout, count - 1) + 1; };
    const size_t span = spanOf(c.inLayout), outSpan = spanOf(c.outLayout);
    std::vector<uint8_t> in(span * elementSize(c.inType));
    for (size_t i = 0; i < count; ++i) {
      const size_t at = place(c.inLayout, i);
      if (c.inType == 82) store<uint16_t>(in.data(), 2 * at, uint16_t(values[i]));
      if (c.inType == 34) store<uint16_t>(in.data(), 2 * at, float_to_half(values[i]));
      if (c.inType == 20) store<float>(in.data(), 4 * at, values[i]);
    }
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      NetBuilder b(1, Target{BackendId::kOpenCl, activations});
      const auto x = c.volume ? b.input5D(1, kC, kD, kH, kW) : b.input(1, kC, kH, kW);
      LayerSpec s{.opType = static_cast<uint32_t>(OpType::kRelu), .inputs = {x}};
      if (c.volume) s.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
      b.output(b.layer(s)[0]);
      Blobs blobs;
      ASSERT_EQ(b.build(blobs), 0u) << b.error();
      LiveNet live(blobs, kUnwritten);
      ASSERT_EQ(live.result, 0u);
      std::vector<uint8_t> out(outSpan * elementSize(c.outType), 0xEE);
      ASSERT_EQ(ZelN_SetInputDataType(live.net, 0, c.inType), 0u);
      ASSERT_EQ(ZelN_SetOutputDataType(live.net, 0, c.outType), 0u);
      ASSERT_EQ(ZelN_SetInputLayout(live.net, 0, c.inLayout), 0u);
      ASSERT_EQ(ZelN_SetOutputLayout(live.net, 0, c.outLayout), 0u);
      ASSERT_EQ(ZelN_SetInputExtents(live.net, 0, e.data()), 0u);
      ASSERT_EQ(ZelN_SetOutputExtents(live.net, 0, e.data()), 0u);
      ZelN_SetInputData(live.net, 0, in.data());
      ZelN_SetOutputData(live.net, 0, out.data());
      ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
      // Bytes saturate and truncate; every other value is exact.
      const auto read = [&](size_t at) {
        switch (c.outType) {
          case 82: return float(load<uint16_t>(out.data(), 2 * at));
          case 34: return half_to_float(load<uint16_t>(out.data(), 2 * at));
          case 49: return float(out[at]);
          default: return load<float>(out.data(), 4 * at);
        }
      };
      std::vector<bool> written(outSpan);
      for (size_t i = 0; i < count; ++i) {
        const float want = c.outType == 49 ? std::min(std::floor(relu(values[i])), 255.0f) : relu(values[i]);
        ASSERT_EQ(read(place(c.outLayout, i)), want) << "at " << i;
        written[place(c.outLayout, i)] = true;
      }
      // The gaps between the caller's rows, slices and pixels keep what the caller had there.
      const size_t size = elementSize(c.outType);
      for (size_t at = 0; at < outSpan; ++at) {
        if (!written[at]) {
          ASSERT_EQ(out[at * size], 0xEE) << "gap at " << at;
        }
      }
    }
  }
}

// Planar float callers whose quanta pad the rows, the depth slices and the channels, in and out of a
// ReLU net, on OpenCL and (for 4-D tensors, which its ReLU takes) on the CPU: both leave the gaps alone
// and agree with a plain loop. (The CPU rounds a 4-D caller's item pitch by e2, OpenCL its channel
// pitch, so e2 stays 1 for layout 0.)
TEST_P(OpenClNet, PlanarCallerPitchesMatchTheCpu) {
  constexpr uint32_t kC = 3, kD = 2, kHh = 5, kWw = 5;
  struct Case {
    const char* name;
    bool volume;
    std::array<uint32_t, 4> extents;
    size_t span;  // elements of the caller's buffer
  };
  const Case cases[] = {
      {"rows of 8", false, {8, 1, 1, 1}, kC * kHh * 8},
      {"rows of 8, planes of 64", false, {8, 64, 1, 1}, kC * 64},
      {"volumes: rows of 8, slices of 64, channels of 256", true, {8, 64, 256, 1}, kC * 256},
  };
  constexpr float kGap = 12345.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t d = c.volume ? kD : 1;
    const size_t row = c.extents[0], slice = std::max<size_t>(row * kHh, c.extents[1]),
                 channel = c.volume ? c.extents[2] : slice;
    std::vector<float> in(c.span, -7.0f), want(c.span, kGap);
    for (uint32_t k = 0, i = 0; k < kC; ++k)
      for (uint32_t z = 0; z < d; ++z)
        for (uint32_t y = 0; y < kHh; ++y)
          for (uint32_t x = 0; x < kWw; ++x, ++i) {
            const size_t at = k * channel + z * slice + y * row + x;
            in[at] = float(int(i * 37 % 61) - 20);
            want[at] = std::max(in[at], 0.0f);
          }
    for (const BackendId backend : {BackendId::kCpu, BackendId::kOpenCl}) {
      if (c.volume && backend == BackendId::kCpu) continue;
      SCOPED_TRACE(backend == BackendId::kCpu ? "CPU" : "OpenCL");
      const Target target = backend == BackendId::kCpu ? Target{} : Target{backend};
      LayerSpec relu{.opType = static_cast<uint32_t>(OpType::kRelu)};
      Blobs blobs;
      if (c.volume) {
        blobs = buildVolume(target, {kC, kD, kHh, kWw}, relu);
      } else {
        NetBuilder b(1, target);
        relu.inputs = {b.input(1, kC, kHh, kWw)};
        b.output(b.layer(relu)[0]);
        ASSERT_EQ(b.build(blobs), 0u) << b.error();
      }
      LiveNet live(blobs, kUnwritten);
      ASSERT_EQ(live.result, 0u);
      const uint32_t layout = c.volume ? 18 : 0;
      ASSERT_EQ(ZelN_SetInputLayout(live.net, 0, layout), 0u);
      ASSERT_EQ(ZelN_SetOutputLayout(live.net, 0, layout), 0u);
      ASSERT_EQ(ZelN_SetInputExtents(live.net, 0, c.extents.data()), 0u);
      ASSERT_EQ(ZelN_SetOutputExtents(live.net, 0, c.extents.data()), 0u);
      std::vector<float> out(c.span, kGap);
      ZelN_SetInputData(live.net, 0, in.data());
      ZelN_SetOutputData(live.net, 0, out.data());
      ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
      EXPECT_EQ(out, want);
    }
  }
}

// An input takes the shape it was built with and every shape within it, whatever it was first run
// at; other channels, or more items, rows, columns or depth slices than built, are refused with 2.
// Alike for a float caller, whose staging object is sized once to the built shape, and a half caller,
// which has none. Around a ReLU net of five-dimensional half tensors, against a plain loop.
TEST_P(OpenClNet, AnInputTakesTheShapesWithinItsBuiltOne) {
  using Dims = std::array<uint32_t, 5>;  ///< n, c, h, w, d
  constexpr Dims kBuilt = {2, 3, 8, 9, 2};
  struct Step {
    Dims dims;
    bool within;
  };
  const Step steps[] = {{{1, 3, 6, 7, 1}, true},
                        {kBuilt, true},
                        {{1, 3, 9, 9, 2}, false},
                        {{2, 3, 8, 10, 2}, false},
                        {{3, 3, 8, 9, 2}, false},
                        {{1, 3, 6, 7, 3}, false},
                        {{2, 2, 8, 9, 2}, false},
                        {{1, 4, 6, 7, 1}, false},
                        {{1, 3, 4, 5, 2}, true},
                        {{2, 3, 1, 9, 1}, true},
                        {kBuilt, true}};
  for (const uint32_t callerType : {typecode::kFloat32, typecode::kFloat16}) {
    const bool converted = callerType == typecode::kFloat32;
    SCOPED_TRACE(converted ? "float caller" : "half caller");
    NetBuilder b(1, Target{BackendId::kOpenCl, DType::kFloat16});
    LayerSpec relu{.opType = static_cast<uint32_t>(OpType::kRelu),
                   .inputs = {b.input5D(kBuilt[0], kBuilt[1], kBuilt[4], kBuilt[2], kBuilt[3])}};
    b.output(b.layer(relu)[0]);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    LiveNet live(blobs, kUnwritten);
    ASSERT_EQ(live.result, 0u);
    ASSERT_EQ(ZelN_SetInputDataType(live.net, 0, callerType), 0u);
    ASSERT_EQ(ZelN_SetOutputDataType(live.net, 0, typecode::kFloat16), 0u);
    // Room for the largest shape tried.
    const size_t most = size_t{3} * 4 * 9 * 10 * 3;
    std::vector<float> values(most);
    for (size_t i = 0; i < most; ++i) values[i] = float(int(i * 37 % 301) - 100) / 4;
    std::vector<uint16_t> halves(most);
    for (size_t i = 0; i < most; ++i) halves[i] = float_to_half(values[i]);
    for (const Step& step : steps) {
      const auto& [n, c, h, w, d] = step.dims;
      SCOPED_TRACE(::testing::Message() << n << "x" << c << "x" << h << "x" << w << "x" << d);
      ASSERT_EQ(ZelN_SetInputDims(live.net, 0, step.dims.data()), 0u);
      std::vector<uint16_t> out(most, 0xFFFF);
      ZelN_SetInputData(live.net, 0, converted ? static_cast<void*>(values.data()) : halves.data());
      ZelN_SetOutputData(live.net, 0, out.data());
      ASSERT_EQ(ZelN_Forward(live.net, 0), step.within ? 0u : 2u);
      if (!step.within) continue;
      const size_t count = size_t{n} * c * d * h * w;
      for (size_t i = 0; i < count; ++i)
        ASSERT_EQ(half_to_float(out[i]), std::max(values[i], 0.0f)) << "at " << i;
    }
  }
}

// A 4:2:0 tensor moves only to and from a caller of its own layout; any other is refused with 2, by
// an output only when it has the caller's address.
TEST_P(OpenClNet, FramesTakeCallersOfTheirOwnLayout) {
  constexpr uint32_t kHh = 10, kWw = 14;
  const std::vector<float> frame(size_t{kHh + kHh / 2} * kWw, 100.0f);
  for (const uint32_t host : {16u, 17u, 0u, 4u}) {
    SCOPED_TRACE(host);
    NetBuilder b(1, Target{BackendId::kOpenCl});
    const auto x = b.input(1, 1, kHh + kHh / 2, kWw, DType::kFloat32, 0, 1.0f, Layout::kNv21);
    LayerSpec toRgb{.opType = 38, .inputs = {x}};
    b.output(b.layer(toRgb)[0]);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    LiveNet live(blobs, kUnwritten);
    ASSERT_EQ(live.result, 0u);
    std::vector<float> rgb(3 * kHh * kWw, -1.0f);
    ASSERT_EQ(ZelN_SetInputLayout(live.net, 0, host), 0u);
    // The input refuses a caller of another layout before it asks for the caller's address.
    ZelN_SetOutputData(live.net, 0, rgb.data());
    EXPECT_EQ(ZelN_Forward(live.net, 0), host == 16 ? 0u : 2u);
    EXPECT_EQ(live.run({frame.data()}, {rgb.data()}), host == 16 ? 0u : 2u);
  }
  const std::vector<float> rgb(3 * kHh * kWw, 50.0f);
  for (const uint32_t host : {16u, 17u, 0u}) {
    SCOPED_TRACE(host);
    NetBuilder b(1, Target{BackendId::kOpenCl});
    LayerSpec toFrame{.opType = 42, .inputs = {b.input(1, 3, kHh, kWw)}};
    toFrame.outputLayout = static_cast<uint32_t>(Layout::kNv21);
    b.output(b.layer(toFrame)[0]);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    LiveNet live(blobs, kUnwritten);
    ASSERT_EQ(live.result, 0u);
    std::vector<float> out(2 * kHh * kWw, -1.0f);
    ASSERT_EQ(ZelN_SetOutputLayout(live.net, 0, host), 0u);
    ZelN_SetInputData(live.net, 0, const_cast<float*>(rgb.data()));
    EXPECT_EQ(ZelN_Forward(live.net, 0), 0u);
    EXPECT_EQ(live.run({rgb.data()}, {out.data()}), host == 16 ? 0u : 2u);
  }
}

// The GPU net operations: the run-options record, the version, creation without the workspace the
// net needs, a plan that points outside the block, and the runtime use that each net holds.
TEST(OpenClNetOps, RefusalsVersionAndRuntimeUse) {
  NetBuilder b(1, Target{BackendId::kOpenCl});
  b.output(b.layer(maxPool(b.input(1, 3, kH, kW)))[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  const NetOps* ops = mf_ZelN_GetNetOps(static_cast<uint32_t>(BackendId::kOpenCl));
  uint8_t version[16];
  ASSERT_EQ(ops->version(version), 0u);
  uint32_t words[4];
  std::memcpy(words, version, 16);
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(words[3], 471u);
  const int before = ocl::useCount();
  {
    LiveNet live(blobs, kUnwritten);
    ASSERT_EQ(live.result, 0u);
    EXPECT_EQ(ocl::useCount(), before + 1);
    uint32_t options[8] = {};
    options[6] = 1;
    EXPECT_EQ(ZelN_Forward(live.net, reinterpret_cast<uint64_t>(options)), 101u);
    // Partial lists belong to nets of dynamic parameters.
    EXPECT_EQ(mf_ZelN_ResetPartialLists(reinterpret_cast<Net*>(live.net)), 101u);
  }
  EXPECT_EQ(ocl::useCount(), before);
  {
    std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
    std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
    std::vector<uint8_t> param = blobs.param;
    ZelN_Net* net = nullptr;
    EXPECT_NE(ZelN_CreateNet(&net, block.data(), uint32_t(blobs.net.size()), param.data(),
                             uint32_t(param.size()), nullptr, 0, 0),
              0u);
    EXPECT_EQ(ocl::useCount(), before);
  }
  // A plan table outside the block, a kernel address left in a stored OpEnv, and a CPU net that
  // claims the OpenCL backend are all refused before anything runs.
  Blobs badPlan = blobs, badEnv = blobs;
  const uint32_t plan = reinterpret_cast<const NetHeader*>(badPlan.net.data())->memPlan;
  store<uint32_t>(badPlan.net.data(), plan + 24, uint32_t(badPlan.net.size()) + 64);
  const uint32_t firstOp =
      load<uint32_t>(badEnv.net.data(), reinterpret_cast<const NetHeader*>(badEnv.net.data())->ops.offset);
  const uint32_t env = load<uint32_t>(badEnv.net.data(), firstOp + 4);
  store<uint64_t>(badEnv.net.data(), env + 4, 0x1234);
  NetBuilder cpu;
  cpu.output(cpu.layer(maxPool(cpu.input(1, 3, kH, kW)))[0]);
  Blobs cpuBlobs;
  ASSERT_EQ(cpu.build(cpuBlobs), 0u) << cpu.error();
  reinterpret_cast<NetHeader*>(cpuBlobs.net.data())->backendId = static_cast<uint32_t>(BackendId::kOpenCl);
  for (const Blobs* broken : {&badPlan, &badEnv, &cpuBlobs}) {
    LiveNet live(*broken);
    EXPECT_EQ(live.result, 2u);
    EXPECT_EQ(ocl::useCount(), before);
  }
  // A convolution whose weights are fewer than its shape reads is refused at its first reshape.
  NetBuilder small(1, Target{BackendId::kOpenCl});
  Lcg lcg(1);
  small.output(small.layer(conv(small.input(1, 3, kH, kW), 3, 5, 3, 1, false, lcg))[0]);
  Blobs smallBlobs;
  ASSERT_EQ(small.build(smallBlobs), 0u) << small.error();
  const NetHeader* h = reinterpret_cast<const NetHeader*>(smallBlobs.net.data());
  const uint32_t convLayer = load<uint32_t>(smallBlobs.net.data(), h->ops.offset);
  const uint32_t weights = load<uint32_t>(smallBlobs.net.data(), convLayer + 24);  // the constants' array
  ASSERT_EQ(load<uint32_t>(smallBlobs.net.data(), convLayer + 28), 2u);
  const uint32_t first = load<uint32_t>(smallBlobs.net.data(), weights);
  store<uint32_t>(smallBlobs.net.data(), first + 44, 1);  // n: one output channel's weights
  LiveNet live(smallBlobs, kUnwritten);
  ASSERT_EQ(live.result, 0u);
  std::vector<float> in(3 * kH * kW, 1.0f), out(5 * kH * kW);
  ZelN_SetInputData(live.net, 0, in.data());
  ZelN_SetOutputData(live.net, 0, out.data());
  EXPECT_EQ(ZelN_Forward(live.net, 0), 2u);
}

INSTANTIATE_TEST_SUITE_P(Storage, OpenClNet, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Image" : "Buffer"; });

}  // namespace
}  // namespace vorta::ovra
