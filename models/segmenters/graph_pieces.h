#pragma once

// Small pieces from which the segmenter nets are put together: convolutions given as weight arrays,
// pooling, upsampling and a constant positional map.

#include <vector>

#include "models/builder/net_builder.h"
#include "models/segmenters/segmenter_nets.h"

namespace vorta::segmenters {

using ovra::builder::NetBuilder;
using ovra::builder::TensorId;

/// The builder's target for a backend.
ovra::builder::Target targetOf(NetBackend backend);

struct ConvShape {
  uint32_t inputs, outputs;
  uint32_t kernelH, kernelW;
  uint32_t stride = 1;
  int32_t padTop = 0, padLeft = 0, padBottom = 0, padRight = 0;
  bool relu = true;
};

/// A convolution; `weights` is [output][input][row][column], `bias` one value per output.
TensorId conv(NetBuilder& b, TensorId x, const ConvShape& shape, std::vector<float> weights,
              std::vector<float> bias);

/// A 1 x 1 convolution (a per-pixel linear map, then ReLU unless `relu` is false).
TensorId mix(NetBuilder& b, TensorId x, uint32_t inputs, const std::vector<std::vector<float>>& rows,
             std::vector<float> bias, bool relu = true);

enum class PoolMethod : uint32_t { kMaximum = 0, kAverage = 1 };
struct PoolShape {
  uint32_t kernelH, kernelW, strideH, strideW;
  int32_t padTop = 0, padLeft = 0, padBottom = 0, padRight = 0;
  PoolMethod method = PoolMethod::kAverage;
};
TensorId pool(NetBuilder& b, TensorId x, const PoolShape& shape);

TensorId concat(NetBuilder& b, std::vector<TensorId> parts);

/// Enlarges by `factor` with bilinear (tent) weights, each channel on its own; `weights[o][i]` mixes
/// input channel i into output o on the way and `bias` is added after (then ReLU when `relu`).
TensorId upsample(NetBuilder& b, TensorId x, uint32_t factor, const std::vector<std::vector<float>>& weights,
                  std::vector<float> bias, bool relu = false);

/// A constant map of the given grid (row-major `map`, rows x cols), built from any tensor `anyAtGrid`
/// of that grid with `channels` channels: a plane of ones, then a convolution whose window sums
/// reproduce the map exactly.
TensorId positionMap(NetBuilder& b, TensorId anyAtGrid, uint32_t channels, uint32_t rows, uint32_t cols,
                     const std::vector<float>& map);

}  // namespace vorta::segmenters
