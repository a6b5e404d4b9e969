// The face net. A face is skin-coloured (red over blue by a margin, neither green nor blue, not a
// saturated red; this holds for light and dark skin alike) and lies inside the ellipse that the
// module's crop gives it. The evidence is taken per 4 x 4 block, the ellipse is a constant map, and the
// decision d = 1.3 ellipse + skin - 1.2 is enlarged back to 384 x 384 as the score pair (-d, d).

#include <algorithm>
#include <cmath>

#include "models/segmenters/graph_pieces.h"
#include "models/segmenters/segmenter_nets.h"

namespace vorta::segmenters {
namespace {

using ovra::builder::Blobs;

constexpr uint32_t kBlock = 4;
constexpr uint32_t kGrid = kFaceNetSide / kBlock;  // 96
constexpr uint32_t kPriorGrid = 24;
constexpr uint32_t kPriorCell = kFaceNetSide / kPriorGrid;

// Where the crop puts the face, in input pixels.
constexpr float kFaceLeft = 55, kFaceRight = 329, kFaceTop = 73, kFaceBottom = 256;

constexpr float kSkinGain = 8.0f;
constexpr float kSkinMargin = 0.06f;  // red over blue, full scale

// Averages of a colour combination over a block of the R, G, B planes.
std::vector<float> blockAverage(float r, float g, float b) {
  std::vector<float> w;
  for (float c : {r, g, b}) w.insert(w.end(), kBlock * kBlock, c / (kBlock * kBlock));
  return w;
}

Blobs build() {
  NetBuilder b(kFaceNetModelId);
  const TensorId in = b.input(1, 3, kFaceNetSide, kFaceNetSide);
  std::vector<float> w1;
  for (const auto& part : {blockAverage(kSkinGain, 0, -kSkinGain), blockAverage(kSkinGain, 0, -kSkinGain),
                           blockAverage(1, -1, 0), blockAverage(-1, 1, 0), blockAverage(-1, 0, 1)})
    w1.insert(w1.end(), part.begin(), part.end());
  const float margin = kSkinGain * kSkinMargin;
  const TensorId colour =
      conv(b, in, {.inputs = 3, .outputs = 5, .kernelH = kBlock, .kernelW = kBlock, .stride = kBlock}, w1,
           {-margin, -margin - 1, -0.45f, -0.01f, 0.0f});
  // skin = clamp(red over blue) minus the vetoes, smoothed over 3 x 3 blocks.
  const std::vector<float> veto = {1, -1, -4, -8, -8};
  std::vector<float> w2;
  for (float v : veto) w2.insert(w2.end(), 9, v / 9.0f);
  const TensorId skin = conv(b, colour,
                             {.inputs = 5,
                              .outputs = 1,
                              .kernelH = 3,
                              .kernelW = 3,
                              .padTop = 1,
                              .padLeft = 1,
                              .padBottom = 1,
                              .padRight = 1},
                             w2, {0.0f});

  // The ellipse inscribed in the face box, 1 inside its inner part, falling to 0 at its rim.
  std::vector<float> ellipse(kPriorGrid * kPriorGrid);
  const float cx = (kFaceLeft + kFaceRight) / 2, cy = (kFaceTop + kFaceBottom) / 2;
  const float ax = (kFaceRight - kFaceLeft) / 2, ay = (kFaceBottom - kFaceTop) / 2;
  for (uint32_t y = 0; y < kPriorGrid; ++y)
    for (uint32_t x = 0; x < kPriorGrid; ++x) {
      const float dx = (static_cast<float>(x * kPriorCell) + kPriorCell / 2.0f - cx) / ax;
      const float dy = (static_cast<float>(y * kPriorCell) + kPriorCell / 2.0f - cy) / ay;
      ellipse[y * kPriorGrid + x] = std::clamp(2.0f * (1.0f - dx * dx - dy * dy), 0.0f, 1.0f);
    }
  const TensorId coarse = pool(b, skin,
                               {.kernelH = kGrid / kPriorGrid,
                                .kernelW = kGrid / kPriorGrid,
                                .strideH = kGrid / kPriorGrid,
                                .strideW = kGrid / kPriorGrid});
  const TensorId prior = upsample(b, positionMap(b, coarse, 1, kPriorGrid, kPriorGrid, ellipse),
                                  kGrid / kPriorGrid, {{1.0f}}, {0.0f});

  const TensorId decision = mix(b, concat(b, {skin, prior}), 2, {{1.0f, 1.3f}}, {-1.2f}, false);
  b.output(upsample(b, decision, kBlock, {{-1.0f}, {1.0f}}, {0.0f, 0.0f}));
  Blobs blobs;
  if (b.build(blobs) != 0) blobs = {};
  return blobs;
}

}  // namespace

const Blobs& faceNet() {
  static const Blobs blobs = build();
  return blobs;
}

}  // namespace vorta::segmenters
