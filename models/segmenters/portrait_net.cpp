// The portrait net. It finds skin (red over blue by a margin that scales with the brightness, so the
// test does not move with the exposure), keeps the head and neck below it, grows a widening torso from
// below the face, and keeps what falls inside a broad head-and-shoulders region. Everything runs on
// 4 x 4 blocks of the 320 x 320 input; the person probability is clamped to 0..1 and enlarged back.

#include <algorithm>
#include <cmath>

#include "models/segmenters/graph_pieces.h"
#include "models/segmenters/segmenter_nets.h"

namespace vorta::segmenters {
namespace {

using ovra::builder::Blobs;

constexpr uint32_t kBlock = 4;
constexpr uint32_t kGrid = kPortraitNetSide / kBlock;  // 80
constexpr uint32_t kPriorGrid = 20;

constexpr float kSkinGain = 0.3f;      // per level of red over blue
constexpr float kSkinMargin = 0.018f;  // per level of R + G + B
constexpr uint32_t kNeckCells = 12;    // head and neck kept below skin, in blocks
constexpr uint32_t kTorsoDrop = 34;    // the torso starts this many blocks below the skin
constexpr uint32_t kConeSteps = 10;    // each step grows it 4 blocks down and 2 to each side

// The input planes are B, G, R in 0..255.
std::vector<float> blockAverage(float b, float g, float r) {
  std::vector<float> w;
  for (float c : {b, g, r}) w.insert(w.end(), kBlock * kBlock, c / (kBlock * kBlock));
  return w;
}

TensorId maxDown(NetBuilder& nb, TensorId x, uint32_t rows, uint32_t side) {
  return pool(nb, x,
              {.kernelH = rows,
               .kernelW = 2 * side + 1,
               .strideH = 1,
               .strideW = 1,
               .padTop = static_cast<int32_t>(rows - 1),
               .padLeft = static_cast<int32_t>(side),
               .padRight = static_cast<int32_t>(side),
               .method = PoolMethod::kMaximum});
}

// max(0, min(a + b, 1)) of two channels, as one channel.
TensorId clampedSum(NetBuilder& nb, TensorId a, TensorId b) {
  const TensorId both = concat(nb, {a, b});
  const TensorId parts = mix(nb, both, 2, {{1, 1}, {1, 1}}, {0.0f, -1.0f});
  return mix(nb, parts, 2, {{1, -1}}, {0.0f});
}

Blobs build(NetBackend backend) {
  NetBuilder nb(kPortraitNetModelId, targetOf(backend));
  const TensorId in = nb.input(1, 3, kPortraitNetSide, kPortraitNetSide);
  std::vector<float> w1;
  const float m = kSkinMargin;
  for (const auto& part :
       {blockAverage(-kSkinGain - m, -m, kSkinGain - m), blockAverage(-kSkinGain - m, -m, kSkinGain - m),
        blockAverage(0, 0.2f, -0.2f), blockAverage(0.2f, 0, -0.2f)})
    w1.insert(w1.end(), part.begin(), part.end());
  const TensorId colour =
      conv(nb, in, {.inputs = 3, .outputs = 4, .kernelH = kBlock, .kernelW = kBlock, .stride = kBlock}, w1,
           {0.0f, -1.0f, 0.0f, 0.0f});
  const TensorId skin = mix(nb, colour, 4, {{1, -1, -4, -4}}, {0.0f});

  // Head and neck: skin carried straight down. Torso: skin moved down, then grown into a cone and
  // carried to the bottom.
  const TensorId head = maxDown(nb, skin, kNeckCells, 1);
  std::vector<float> shift(kTorsoDrop + 1, 0.0f);
  shift[0] = 1.0f;
  TensorId torso = conv(nb, skin,
                        {.inputs = 1,
                         .outputs = 1,
                         .kernelH = kTorsoDrop + 1,
                         .kernelW = 1,
                         .padTop = static_cast<int32_t>(kTorsoDrop)},
                        shift, {0.0f});
  for (uint32_t i = 0; i < kConeSteps; ++i) torso = maxDown(nb, torso, 5, 2);
  torso = maxDown(nb, torso, kGrid, 0);
  const TensorId person = clampedSum(nb, head, torso);

  // A broad head-and-shoulders region: an ellipse around the upper middle and the lower half.
  std::vector<float> region(kPriorGrid * kPriorGrid);
  for (uint32_t y = 0; y < kPriorGrid; ++y)
    for (uint32_t x = 0; x < kPriorGrid; ++x) {
      const float u = (static_cast<float>(x) + 0.5f) / kPriorGrid,
                  v = (static_cast<float>(y) + 0.5f) / kPriorGrid;
      const float dx = (u - 0.5f) / 0.36f, dy = (v - 0.38f) / 0.4f;
      const float inHead = std::clamp(3.0f * (1.0f - dx * dx - dy * dy), 0.0f, 1.0f);
      const float inBody = std::clamp((v - 0.45f) * 10.0f, 0.0f, 1.0f);
      region[y * kPriorGrid + x] = std::max(inHead, inBody);
    }
  const TensorId coarse = pool(nb, person,
                               {.kernelH = kGrid / kPriorGrid,
                                .kernelW = kGrid / kPriorGrid,
                                .strideH = kGrid / kPriorGrid,
                                .strideW = kGrid / kPriorGrid});
  const TensorId prior = upsample(nb, positionMap(nb, coarse, 1, kPriorGrid, kPriorGrid, region),
                                  kGrid / kPriorGrid, {{1.0f}}, {0.0f});
  // person AND prior, both in 0..1, is 0 wherever either is; the ones plane makes the background score.
  const TensorId kept = mix(nb, concat(nb, {person, prior}), 2, {{0, 0}, {1, 1}}, {1.0f, -1.0f});
  const TensorId scores = upsample(nb, kept, kBlock, {{1, -1}, {0, 1}}, {0.0f, 0.0f}, true);
  // min(x, 1) = 1 - max(1 - x, 0): rounding in the enlargement never leaves 0..1, and 0 stays 0.
  const TensorId excess = mix(nb, scores, 2, {{-1, 0}, {0, -1}}, {1.0f, 1.0f});
  nb.output(mix(nb, excess, 2, {{-1, 0}, {0, -1}}, {1.0f, 1.0f}));
  Blobs blobs;
  if (nb.build(blobs) != 0) blobs = {};
  return blobs;
}

}  // namespace

const Blobs& portraitNet(NetBackend backend) {
  static const Blobs cpu = build(NetBackend::kCpu);
  if (backend == NetBackend::kCpu) return cpu;
  static const Blobs opencl = build(NetBackend::kOpenCl);
  return opencl;
}

}  // namespace vorta::segmenters
