// The sky net. Sky is blue, or bright and neutral, and smooth; the top of an upright picture is more
// likely sky than its bottom. The first layer summarises 4 x 4 blocks (colour, luminance and four
// pixel-scale texture filters), the middle layers smooth and combine the evidence at 96 x 96, and a
// transposed convolution brings the clamped decision back to 384 x 384.

#include <array>

#include "models/segmenters/graph_pieces.h"
#include "models/segmenters/segmenter_nets.h"

namespace vorta::segmenters {
namespace {

using ovra::builder::Blobs;

// The normalisation of the input planes: value = (sample - mean) / deviation.
constexpr std::array<float, 3> kMean = {123.675f, 116.28f, 103.53f};
constexpr std::array<float, 3> kDeviation = {58.395f, 57.12f, 57.375f};
constexpr std::array<float, 3> kLuma = {0.299f, 0.587f, 0.114f};

constexpr uint32_t kBlock = 4;
constexpr uint32_t kGrid = kSkyNetSide / kBlock;  // 96
constexpr uint32_t kPriorGrid = 24;

// Thresholds in units of full scale.
constexpr float kBlueMin = 0.03f;       // blue over luminance of a blue sky
constexpr float kBrightMin = 0.55f;     // luminance of a bright overcast sky
constexpr float kGlareMin = 0.92f;      // luminance of the glow around the sun, whatever its colour
constexpr float kTextureScale = 0.05f;  // mean absolute pixel-scale contrast that rules out sky

using Rgb = std::array<float, 3>;
using Pattern = std::array<std::array<float, kBlock>, kBlock>;

Pattern flat() {
  Pattern p{};
  for (auto& row : p) row.fill(1.0f / (kBlock * kBlock));
  return p;
}

// A pattern of signs along one axis, averaged over the block.
Pattern signs(std::array<float, kBlock> s, bool vertical) {
  Pattern p{};
  for (uint32_t y = 0; y < kBlock; ++y)
    for (uint32_t x = 0; x < kBlock; ++x) p[y][x] = (vertical ? s[y] : s[x]) / (kBlock * kBlock);
  return p;
}

// One block feature: sum over the block of pattern x (colour weights . sample) / 255, on the normalised
// input. Appends its weights and returns its bias.
float blockFeature(std::vector<float>& w, const Rgb& colour, const Pattern& p, float sign) {
  float sum = 0.0f;
  for (const auto& row : p)
    for (float v : row) sum += v;
  float bias = 0.0f;
  for (uint32_t c = 0; c < 3; ++c) {
    for (const auto& row : p)
      for (float v : row) w.push_back(sign * colour[c] * kDeviation[c] * v / 255.0f);
    bias += sign * colour[c] * kMean[c] * sum / 255.0f;
  }
  return bias;
}

Blobs build(SkyNetForm form, NetBackend backend) {
  NetBuilder b(kSkyNetModelId, targetOf(backend));
  const TensorId in = b.input(1, 3, kSkyNetSide, kSkyNetSide);

  // Layer 1, per 4 x 4 block: luminance, the two chroma differences split by sign, and the texture
  // filters split by sign (each pair is an absolute value once added).
  const Rgb luma = kLuma;
  const Rgb blue = {-kLuma[0], -kLuma[1], 1.0f - kLuma[2]};
  const Rgb red = {1.0f - kLuma[0], -kLuma[1], -kLuma[2]};
  std::vector<Pattern> texture = {signs({1, -1, 1, -1}, false), signs({1, -1, 1, -1}, true)};
  if (form == SkyNetForm::kAccurate) {
    texture.push_back(signs({1, 1, -1, -1}, false));
    texture.push_back(signs({1, 1, -1, -1}, true));
  }
  std::vector<float> w1, b1;
  b1.push_back(blockFeature(w1, luma, flat(), 1));
  for (const Rgb& chroma : {blue, red})
    for (float sign : {1.0f, -1.0f}) b1.push_back(blockFeature(w1, chroma, flat(), sign));
  for (const Pattern& p : texture)
    for (float sign : {1.0f, -1.0f}) b1.push_back(blockFeature(w1, luma, p, sign));
  // A plane of ones: the next layer counts with it how many neighbours of a block lie in the picture.
  const auto ones = static_cast<uint32_t>(b1.size());
  w1.insert(w1.end(), 3 * kBlock * kBlock, 0.0f);
  b1.push_back(1.0f);
  const auto c1 = static_cast<uint32_t>(b1.size());
  const TensorId blocks = conv(
      b, in, {.inputs = 3, .outputs = c1, .kernelH = kBlock, .kernelW = kBlock, .stride = kBlock}, w1, b1);
  constexpr uint32_t kY = 0, kChroma = 1, kTexture = 5;

  // Layer 2, 3 x 3 at 96 x 96: smoothed pixel texture, the block-scale Laplacian of luminance split
  // by sign (accurate form), luminance and smoothed chroma.
  const bool laplacian = form == SkyNetForm::kAccurate;
  const uint32_t c2 = laplacian ? 8 : 6;
  std::vector<float> w2(static_cast<size_t>(c2) * c1 * 9, 0.0f);
  auto tap = [&](uint32_t o, uint32_t i, uint32_t k) -> float& { return w2[(o * c1 + i) * 9 + k]; };
  uint32_t o = 0;
  for (uint32_t i = kTexture; i < ones; ++i)
    for (uint32_t k = 0; k < 9; ++k) tap(o, i, k) = 1.0f / 9.0f;
  ++o;
  tap(o++, kY, 4) = 1.0f;
  for (uint32_t i = kChroma; i < kTexture; ++i, ++o)
    for (uint32_t k = 0; k < 9; ++k) tap(o, i, k) = 1.0f / 9.0f;
  std::vector<float> b2(c2, 0.0f);
  if (laplacian) {
    for (float sign : {1.0f, -1.0f}) {
      for (uint32_t k = 0; k < 9; ++k) tap(o, kY, k) = sign * (k == 4 ? 1.0f : -0.125f);
      ++o;
    }
    // Outside the picture the padding reads 0, which would make every edge block look like a bright
    // spot; the positive half is lowered by the missing neighbours' share, which no luminance exceeds.
    for (uint32_t k = 0; k < 9; ++k) tap(o - 2, ones, k) = k == 4 ? 0.0f : 0.125f;
    b2[o - 2] = -1.0f;
  }
  const TensorId smoothed = conv(b, blocks,
                                 {.inputs = c1,
                                  .outputs = c2,
                                  .kernelH = 3,
                                  .kernelW = 3,
                                  .padTop = 1,
                                  .padLeft = 1,
                                  .padBottom = 1,
                                  .padRight = 1},
                                 w2, b2);
  // Channels of `smoothed`: 0 texture, 1 luminance, 2-5 chroma (blue +, blue -, red +, red -), 6-7 the
  // Laplacian.

  // Layer 3, 1 x 1: smoothness, blue, bright-neutral and glare evidence, each with its excess over 1 so
  // that the next layer can clamp it.
  const float laplacianWeight = laplacian ? 2.0f : 0.0f;
  const float t = 1.0f / kTextureScale;
  const std::vector<float> smooth = {-t, 0, 0, 0, 0, 0, -laplacianWeight * t, -laplacianWeight * t};
  const std::vector<float> blueSky = {0, 0, 12, 0, -6, 0, 0, 0};
  const std::vector<float> bright = {0, 10, -20, -20, -20, -20, 0, 0};
  const std::vector<float> glare = {0, 10, 0, 0, 0, 0, 0, 0};
  const TensorId evidence = mix(b, smoothed, c2, {smooth, blueSky, blueSky, bright, bright, glare, glare},
                                {1.0f, -12 * kBlueMin, -12 * kBlueMin - 1, -10 * kBrightMin,
                                 -10 * kBrightMin - 1, -10 * kGlareMin, -10 * kGlareMin - 1});
  constexpr uint32_t kEvidence = 7;

  // The prior: 1 on the top row down to 0 on the bottom row, made at 24 x 24 and enlarged.
  std::vector<float> ramp(kPriorGrid);
  for (uint32_t y = 0; y < kPriorGrid; ++y) ramp[y] = 1.0f - static_cast<float>(y) / (kPriorGrid - 1);
  const TensorId coarse = pool(b, evidence,
                               {.kernelH = kGrid / kPriorGrid,
                                .kernelW = kGrid / kPriorGrid,
                                .strideH = kGrid / kPriorGrid,
                                .strideW = kGrid / kPriorGrid});
  const TensorId prior = upsample(b, positionMap(b, coarse, kEvidence, kPriorGrid, 1, ramp),
                                  kGrid / kPriorGrid, {{1.0f}}, {0.0f});

  // Layer 4: sky evidence = clamped colour evidence AND smoothness; then the decision
  // d = 2 sky + 0.6 (prior - 0.5) - 0.5, carried as 1, max(d + 1, 0), max(d - 0.99, 0).
  const TensorId joint = concat(b, {evidence, prior});
  const TensorId sky =
      mix(b, joint, kEvidence + 1, {{1, 1, -1, 1, -1, 1, -1, 0}, {0, 0, 0, 0, 0, 0, 0, 1}}, {-1.0f, 0.0f});
  const TensorId decision = mix(b, sky, 2, {{0, 0}, {2, 0.6f}, {2, 0.6f}}, {1.0f, 0.2f, -1.79f});

  // Scores: a = -clamp(d, -1, 0.99) interpolated, b = -a; b >= a exactly where the interpolated clamped
  // decision is not negative, and a stays above -1.
  b.output(upsample(b, decision, kBlock, {{1, -1, 1}, {-1, 1, -1}}, {0.0f, 0.0f}));
  Blobs blobs;
  if (b.build(blobs) != 0) blobs = {};
  return blobs;
}

}  // namespace

const Blobs& skyNet(SkyNetForm form, NetBackend backend) {
  if (backend == NetBackend::kOpenCl) {
    static const Blobs accurate = build(SkyNetForm::kAccurate, NetBackend::kOpenCl);
    static const Blobs light = build(SkyNetForm::kLight, NetBackend::kOpenCl);
    return form == SkyNetForm::kAccurate ? accurate : light;
  }
  static const Blobs accurate = build(SkyNetForm::kAccurate, NetBackend::kCpu);
  static const Blobs light = build(SkyNetForm::kLight, NetBackend::kCpu);
  return form == SkyNetForm::kAccurate ? accurate : light;
}

}  // namespace vorta::segmenters
