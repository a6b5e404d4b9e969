#include "models/segmenters/graph_pieces.h"

#include "ovra/format/layer_records.h"
#include "ovra/layers/layer_catalogue.h"
#include "ovra/opencl/backend_runtime.h"

namespace vorta::segmenters {

using ovra::builder::floats;
using ovra::builder::LayerSpec;
using ovra::layers::OpType;

ovra::builder::Target targetOf(NetBackend backend) {
  if (backend == NetBackend::kCpu) return {};
  return {ovra::BackendId::kOpenCl, ovra::DType::kFloat32};
}

NetBackend preferredBackend() { return ovra::ocl::gpuPresent() ? NetBackend::kOpenCl : NetBackend::kCpu; }

TensorId conv(NetBuilder& b, TensorId x, const ConvShape& s, std::vector<float> weights,
              std::vector<float> bias) {
  LayerSpec spec{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {x}};
  spec.constants = {floats(std::move(weights), s.outputs, s.inputs, s.kernelH, s.kernelW),
                    floats(std::move(bias), s.outputs)};
  spec.params = [s](uint8_t* r) {
    auto& L = *reinterpret_cast<ovra::ConvLayer*>(r);
    L.group = 1, L.numOutput = s.outputs, L.kernelH = s.kernelH, L.kernelW = s.kernelW;
    L.strideH = L.strideW = s.stride, L.dilationH = L.dilationW = 1;
    L.padTop = s.padTop, L.padLeft = s.padLeft, L.padBottom = s.padBottom, L.padRight = s.padRight;
    L.hasBias = 1;
    L.activation =
        static_cast<uint32_t>(s.relu ? ovra::FusedActivation::kRelu : ovra::FusedActivation::kNone);
  };
  return b.layer(std::move(spec))[0];
}

TensorId mix(NetBuilder& b, TensorId x, uint32_t inputs, const std::vector<std::vector<float>>& rows,
             std::vector<float> bias, bool relu) {
  std::vector<float> w;
  for (const auto& row : rows) {
    for (uint32_t i = 0; i < inputs; ++i) w.push_back(i < row.size() ? row[i] : 0.0f);
  }
  const ConvShape shape{.inputs = inputs,
                        .outputs = static_cast<uint32_t>(rows.size()),
                        .kernelH = 1,
                        .kernelW = 1,
                        .relu = relu};
  return conv(b, x, shape, std::move(w), std::move(bias));
}

TensorId pool(NetBuilder& b, TensorId x, const PoolShape& s) {
  LayerSpec spec{.opType = static_cast<uint32_t>(OpType::kPooling), .inputs = {x}};
  spec.params = [s](uint8_t* r) {
    auto& L = *reinterpret_cast<ovra::PoolingLayer*>(r);
    L.sizeRule = 2, L.padMode = 0, L.kernelH = s.kernelH, L.kernelW = s.kernelW;
    L.strideH = s.strideH, L.strideW = s.strideW;
    L.padTop = s.padTop, L.padLeft = s.padLeft, L.padBottom = s.padBottom, L.padRight = s.padRight;
    L.method = static_cast<uint32_t>(s.method);
  };
  return b.layer(std::move(spec))[0];
}

TensorId concat(NetBuilder& b, std::vector<TensorId> parts) {
  LayerSpec spec{.opType = static_cast<uint32_t>(OpType::kConcat), .inputs = std::move(parts)};
  spec.params = [](uint8_t* r) { reinterpret_cast<ovra::ConcatLayer*>(r)->axis = 1; };
  return b.layer(std::move(spec))[0];
}

TensorId upsample(NetBuilder& b, TensorId x, uint32_t factor, const std::vector<std::vector<float>>& weights,
                  std::vector<float> bias, bool relu) {
  const uint32_t k = 2 * factor;
  std::vector<float> tent(k);
  for (uint32_t i = 0; i < k; ++i) {
    const float pos = static_cast<float>(i) + 0.5f;
    tent[i] = (i < factor ? pos : static_cast<float>(k) - pos) / static_cast<float>(factor);
  }
  const auto outputs = static_cast<uint32_t>(weights.size());
  const auto inputs = static_cast<uint32_t>(weights[0].size());
  std::vector<float> w;
  for (uint32_t o = 0; o < outputs; ++o)
    for (uint32_t i = 0; i < inputs; ++i)
      for (uint32_t y = 0; y < k; ++y)
        for (uint32_t x0 = 0; x0 < k; ++x0) w.push_back(weights[o][i] * tent[y] * tent[x0]);
  LayerSpec spec{.opType = static_cast<uint32_t>(OpType::kDeConv), .inputs = {x}};
  spec.constants = {floats(std::move(w), outputs, inputs, k, k), floats(std::move(bias), outputs)};
  const auto pad = static_cast<int32_t>(factor / 2);
  spec.params = [=](uint8_t* r) {
    auto& L = *reinterpret_cast<ovra::DeConvLayer*>(r);
    L.group = 1, L.numOutput = outputs, L.kernelH = L.kernelW = k, L.strideH = L.strideW = factor;
    L.dilationH = L.dilationW = 1, L.padTop = L.padLeft = L.padBottom = L.padRight = pad, L.hasBias = 1;
    if (relu) ovra::setDeconvActivation(r, static_cast<uint32_t>(ovra::FusedActivation::kRelu));
  };
  return b.layer(std::move(spec))[0];
}

TensorId positionMap(NetBuilder& b, TensorId anyAtGrid, uint32_t channels, uint32_t rows, uint32_t cols,
                     const std::vector<float>& map) {
  const TensorId ones = mix(b, anyAtGrid, channels, {{}}, {1.0f});
  // With the window hanging rows - 1 and cols - 1 pixels above and left of each output, output (y, x)
  // sums the weights v[a][b] for a <= y, b <= x; so v is the map's second difference.
  auto m = [&](int64_t y, int64_t x) {
    return y < 0 || x < 0 ? 0.0f : map[static_cast<size_t>(y) * cols + static_cast<size_t>(x)];
  };
  std::vector<float> w(static_cast<size_t>(rows) * cols);
  for (int64_t a = 0; a < rows; ++a)
    for (int64_t c = 0; c < cols; ++c) {
      const float v = m(a, c) - m(a - 1, c) - m(a, c - 1) + m(a - 1, c - 1);
      w[static_cast<size_t>((rows - 1 - a) * cols + (cols - 1 - c))] = v;
    }
  const ConvShape shape{.inputs = 1,
                        .outputs = 1,
                        .kernelH = rows,
                        .kernelW = cols,
                        .padTop = static_cast<int32_t>(rows - 1),
                        .padLeft = static_cast<int32_t>(cols - 1),
                        .relu = false};
  return conv(b, ones, shape, std::move(w), {0.0f});
}

}  // namespace vorta::segmenters
