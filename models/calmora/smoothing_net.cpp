#include "models/calmora/smoothing_net.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "ovra/format/layer_records.h"
#include "ovra/layers/layer_catalogue.h"

namespace vorta::models {
namespace {

using ovra::builder::Blobs;
using ovra::builder::LayerSpec;
using ovra::builder::NetBuilder;
using ovra::builder::TensorId;
using ovra::layers::OpType;

constexpr uint32_t kMaxChannels = 4;
// One 5 x 5 box, and the same box twice (a 9 x 9 tent).
constexpr uint32_t kBox = 5;
// How much of the luma's own detail is kept; colour differences take the tent only.
constexpr float kLumaSelf = 0.35f;
constexpr float kLumaBox = 0.65f;

using Matrix = std::array<std::array<float, kMaxChannels>, kMaxChannels>;

// Rows: luma, colour differences; columns: the input planes. RGB: Y = (R + 2G + B) / 4, U = R - G,
// V = B - G. Bayer: Y = (R + G1 + G2 + B) / 4, U = R - G, V = B - G, D = G1 - G2, G = (G1 + G2) / 2.
constexpr Matrix kForward3 = {{{0.25f, 0.5f, 0.25f, 0}, {1, -1, 0, 0}, {0, -1, 1, 0}, {}}};
constexpr Matrix kForward4 = {
    {{0.25f, 0.25f, 0.25f, 0.25f}, {1, -0.5f, -0.5f, 0}, {0, -0.5f, -0.5f, 1}, {0, 1, -1, 0}}};
// The exact inverses: G = Y - (U + V) / 4, R = U + G, B = V + G; G1, G2 = G +- D / 2.
constexpr Matrix kInverse3 = {{{1, 0.75f, -0.25f, 0}, {1, -0.25f, -0.25f, 0}, {1, -0.25f, 0.75f, 0}, {}}};
constexpr Matrix kInverse4 = {
    {{1, 0.75f, -0.25f, 0}, {1, -0.25f, -0.25f, 0.5f}, {1, -0.25f, -0.25f, -0.5f}, {1, -0.25f, 0.75f, 0}}};

LayerSpec pointwise(TensorId in, uint32_t inChannels, uint32_t outChannels, std::vector<float> weights) {
  LayerSpec conv{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {in}};
  conv.constants = {ovra::builder::floats(std::move(weights), outChannels, inChannels, 1, 1)};
  conv.params = [outChannels](uint8_t* r) {
    auto& L = *reinterpret_cast<ovra::ConvLayer*>(r);
    L.group = 1, L.numOutput = outChannels, L.kernelH = L.kernelW = 1, L.strideH = L.strideW = 1;
    L.dilationH = L.dilationW = 1, L.padTop = L.padLeft = L.padBottom = L.padRight = 0, L.hasBias = 0;
  };
  return conv;
}

// A box mean whose windows count only the positions inside the plane, so that edges keep their level.
LayerSpec boxMean(TensorId in) {
  LayerSpec pool{.opType = static_cast<uint32_t>(OpType::kPooling), .inputs = {in}};
  pool.params = [](uint8_t* r) {
    auto& L = *reinterpret_cast<ovra::PoolingLayer*>(r);
    L.sizeRule = 1, L.padMode = 0, L.kernelH = L.kernelW = kBox, L.strideH = L.strideW = 1;
    L.padTop = L.padLeft = L.padBottom = L.padRight = kBox / 2;
    L.method = static_cast<uint32_t>(ovra::PoolMethod::kAverage);
  };
  return pool;
}

LayerSpec eltwise(TensorId a, TensorId b, uint32_t method) {
  LayerSpec s{.opType = static_cast<uint32_t>(OpType::kEltwise), .inputs = {a, b}};
  s.params = [method](uint8_t* r) { std::memcpy(r + 32, &method, sizeof method); };
  return s;
}
constexpr uint32_t kProduct = 0, kSum = 1;

Blobs build(uint32_t channels, uint32_t rows, uint32_t columns, ovra::BackendId backend, bool levels) {
  const Matrix& forward = channels == 3 ? kForward3 : kForward4;
  const Matrix& inverse = channels == 3 ? kInverse3 : kInverse4;
  std::vector<float> toPlanes;
  for (uint32_t o = 0; o < channels; ++o)
    for (uint32_t i = 0; i < channels; ++i) toPlanes.push_back(forward[o][i]);
  // Output c = sum over planes j of inverse[c][j] x (the mix of plane j's three versions).
  std::vector<float> back(size_t{channels} * channels * 3, 0.0f);
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t j = 0; j < channels; ++j) {
      const float mix[3] = {j == 0 ? kLumaSelf : 0.0f, j == 0 ? kLumaBox : 0.0f, j == 0 ? 0.0f : 1.0f};
      for (uint32_t version = 0; version < 3; ++version)
        back[c * channels * 3 + version * channels + j] = inverse[c][j] * mix[version];
      // With levels the product is the smoothing's change: the input itself, inverse x planes, less.
      if (levels) back[c * channels * 3 + j] -= inverse[c][j];
    }

  const ovra::builder::Target target{
      backend, backend == ovra::BackendId::kCpu ? ovra::DType::kNone : ovra::DType::kFloat32};
  NetBuilder b(kCalmoraSmoothingModel, target);
  const TensorId x = b.input(1, channels, rows, columns);
  // With levels, input 1.
  const TensorId level = levels ? b.input(1, channels, rows, columns) : TensorId{};
  const TensorId planes = b.layer(pointwise(x, channels, channels, toPlanes))[0];
  const TensorId box = b.layer(boxMean(planes))[0];
  const TensorId tent = b.layer(boxMean(box))[0];
  LayerSpec cat{.opType = static_cast<uint32_t>(OpType::kConcat), .inputs = {planes, box, tent}};
  cat.params = [](uint8_t* r) { reinterpret_cast<ovra::ConcatLayer*>(r)->axis = 1; };
  const TensorId all = b.layer(cat)[0];
  const TensorId smoothed = b.layer(pointwise(all, channels * 3, channels, back))[0];
  if (levels) {
    // x + level x (smoothed - x), per sample.
    b.output(b.layer(eltwise(x, b.layer(eltwise(smoothed, level, kProduct))[0], kSum))[0]);
  } else {
    b.output(smoothed);
  }
  Blobs blobs;
  if (b.build(blobs) != 0) blobs = {};
  return blobs;
}

}  // namespace

const Blobs& calmoraSmoothingNet(uint32_t channels, uint32_t rows, uint32_t columns, ovra::BackendId backend,
                                 bool levels) {
  static std::mutex mutex;
  static std::map<std::tuple<uint32_t, uint32_t, uint32_t, ovra::BackendId, bool>, Blobs> built;
  static const Blobs kNone;
  if ((channels != 3 && channels != 4) || rows == 0 || columns == 0) return kNone;
  std::lock_guard lock(mutex);
  auto [it, fresh] = built.try_emplace({channels, rows, columns, backend, levels});
  if (fresh) it->second = build(channels, rows, columns, backend, levels);
  return it->second;
}

}  // namespace vorta::models
