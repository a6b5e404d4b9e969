#include "bayer_merge.h"

#include <algorithm>
#include <cmath>

namespace vorta::htp {
namespace {

constexpr int kValuesPerCell = 12;
constexpr int kGreen = 1;
constexpr int kNoiseBlock = 16;
// The noise of a tile is taken from its flatter blocks: this quantile of the block estimates.
constexpr float kNoiseQuantile = 0.2f;
// Mean absolute difference of two samples to the standard deviation of one: sqrt(pi) / 2.
constexpr float kMadToSigma = 0.886227f;
// A sample counts fully when it lies within a few noise deviations of the guide.
constexpr float kRangeInSigmas = 2.0f;
constexpr float kRangeCutoff = 3.0f;
// Frame 0's samples merge over the 5 x 5 neighbourhood, the other frames' over 3 x 3, weighed by
// 4 x 2^(-d^2 / 4) for a distance of d pixels (by |dy| and |dx|): a red or blue site meets its own
// colour only two pixels away, and a single frame has no other samples to lean on.
constexpr int kRadius = 2;
constexpr float kSpatial[3][3] = {
    {4.0f, 3.3635857f, 2.0f}, {3.3635857f, 2.8284271f, 1.6817929f}, {2.0f, 1.6817929f, 1.0f}};

// Tukey's biweight of a distance already divided by the cutoff.
inline float biweight(float t) {
  const float t2 = t * t;
  return t2 >= 1.0f ? 0.0f : (1.0f - t2) * (1.0f - t2);
}

struct Tile {
  int frames;
  int size;  // pixels per side
  const int8_t* colour;
  const float* value;
  size_t at(int f, int x, int y) const { return (static_cast<size_t>(f) * size + y) * size + x; }
};

// Frame 0 demosaiced by averaging each colour over the 3 x 3 neighbourhood where it is missing.
void buildGuide(const Tile& t, float* guide) {
  const size_t plane = static_cast<size_t>(t.size) * t.size;
  for (int y = 0; y < t.size; ++y) {
    for (int x = 0; x < t.size; ++x) {
      float sum[3] = {0, 0, 0};
      int n[3] = {0, 0, 0};
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int qx = x + dx, qy = y + dy;
          if (qx < 0 || qy < 0 || qx >= t.size || qy >= t.size) continue;
          const int8_t c = t.colour[t.at(0, qx, qy)];
          if (c < 0) continue;
          sum[c] += t.value[t.at(0, qx, qy)];
          ++n[c];
        }
      }
      const size_t i = t.at(0, x, y);
      for (int c = 0; c < 3; ++c) {
        float v = n[c] > 0 ? sum[c] / static_cast<float>(n[c]) : 0.0f;
        if (t.colour[i] == c) v = t.value[i];
        guide[c * plane + static_cast<size_t>(y) * t.size + x] = v;
      }
    }
  }
}

// Standard deviation of colour c's samples in frame 0, from the differences of same-colour
// neighbours two pixels apart, over the flatter blocks of the tile.
float noiseOf(const Tile& t, int c, std::vector<float>& spread) {
  spread.clear();
  for (int by = 0; by + kNoiseBlock <= t.size; by += kNoiseBlock) {
    for (int bx = 0; bx + kNoiseBlock <= t.size; bx += kNoiseBlock) {
      float sum = 0;
      int n = 0;
      for (int y = by; y < by + kNoiseBlock; ++y) {
        for (int x = bx; x + 2 < bx + kNoiseBlock; ++x) {
          const size_t a = t.at(0, x, y), b = t.at(0, x + 2, y);
          if (t.colour[a] != c || t.colour[b] != c) continue;
          sum += std::fabs(t.value[a] - t.value[b]);
          ++n;
        }
      }
      if (n >= 8) spread.push_back(kMadToSigma * sum / static_cast<float>(n));
    }
  }
  if (spread.empty()) return 0.0f;
  const auto k = static_cast<size_t>(kNoiseQuantile * static_cast<float>(spread.size() - 1));
  std::nth_element(spread.begin(), spread.begin() + static_cast<std::ptrdiff_t>(k), spread.end());
  return spread[k];
}

// How a sample's range weight is found: against frame 0's guide at the sample's own place when
// `guide` is given (the other frames' red and blue), else the merged quantity (the sample, or its
// difference from `base`) against `centre`, its value at p. With `green`, the merged green at the
// sample must also lie near the one at p, so that a colour difference stops at an edge of light.
struct Range {
  const float* guide;
  float centre;
  float cutoff;
  const float* green = nullptr;
  float greenCutoff = 0;
};

// Weighted mean over frames and the window around p of colour c's samples (or their difference from
// `base` when given). Frame 0's own sample at p always counts fully.
bool weighted(const Tile& t, int x, int y, int c, const Range& range, const float* base, float* result) {
  float sum = 0, weight = 0;
  for (int f = 0; f < t.frames; ++f) {
    const int r = f == 0 ? kRadius : 1;
    for (int dy = -r; dy <= r; ++dy) {
      for (int dx = -r; dx <= r; ++dx) {
        const int qx = x + dx, qy = y + dy;
        if (qx < 0 || qy < 0 || qx >= t.size || qy >= t.size) continue;
        const size_t i = t.at(f, qx, qy);
        if (t.colour[i] != c) continue;
        const size_t q = static_cast<size_t>(qy) * t.size + qx;
        const float s = base != nullptr ? t.value[i] - base[q] : t.value[i];
        float w = kSpatial[std::abs(dy)][std::abs(dx)];
        if (f != 0 || dx != 0 || dy != 0) {
          const float d = range.guide != nullptr ? t.value[i] - range.guide[q] : s - range.centre;
          w *= biweight(d / range.cutoff);
          if (range.green != nullptr)
            w *= biweight((range.green[q] - range.green[static_cast<size_t>(y) * t.size + x]) /
                          range.greenCutoff);
        }
        sum += w * s;
        weight += w;
      }
    }
  }
  if (weight <= 0) return false;
  *result = sum / weight;
  return true;
}

uint16_t encode(float v, const HtpQuantisation& q) {
  const float code = std::nearbyint(v / q.outScale) + static_cast<float>(q.outZero);
  return static_cast<uint16_t>(std::clamp(code, 0.0f, 65535.0f));
}

}  // namespace

void mergeBayerTile(const HtpModelDescriptor& model, const uint16_t* in, uint16_t* out,
                    BayerMergeScratch& scratch) {
  const int cells = static_cast<int>(model.shape.rows);
  const int frames = static_cast<int>(model.shape.channels) / kValuesPerCell;
  const int size = 2 * cells;
  const size_t plane = static_cast<size_t>(size) * size;
  const HtpQuantisation& quant = model.quant;
  scratch.colour.assign(plane * frames, -1);
  scratch.value.assign(plane * frames, 0.0f);
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const uint16_t* v = in + (static_cast<size_t>(y >> 1) * cells + (x >> 1)) * kValuesPerCell * frames +
                            kValuesPerCell * f + 3 * (2 * (y & 1) + (x & 1));
        for (int c = 0; c < 3; ++c) {
          if (v[c] == 0) continue;
          const size_t i = (static_cast<size_t>(f) * size + y) * size + x;
          scratch.colour[i] = static_cast<int8_t>(c);
          scratch.value[i] = static_cast<float>(static_cast<int32_t>(v[c]) - quant.inZero) * quant.inScale;
          break;
        }
      }
    }
  }
  const Tile tile{frames, size, scratch.colour.data(), scratch.value.data()};
  scratch.guide.resize(3 * plane);
  buildGuide(tile, scratch.guide.data());
  float cutoff[3];
  const float floor = 2.0f * quant.inScale;
  for (int c = 0; c < 3; ++c)
    cutoff[c] =
        kRangeCutoff * std::max(kRangeInSigmas * model.strength * noiseOf(tile, c, scratch.spread), floor);

  // Green first; red and blue then follow their differences from the merged green. A single frame's
  // red or blue sample would only meet itself in its own guide, so its difference from green is
  // weighed against the one at p.
  const bool single = frames == 1;
  scratch.green.resize(plane);
  const float* guideG = scratch.guide.data() + kGreen * plane;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const size_t p = static_cast<size_t>(y) * size + x;
      float g;
      if (!weighted(tile, x, y, kGreen, {nullptr, guideG[p], cutoff[kGreen]}, nullptr, &g)) g = guideG[p];
      scratch.green[p] = g;
    }
  }
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const size_t p = static_cast<size_t>(y) * size + x;
      uint16_t* o = out + p * 3;
      o[kGreen] = encode(scratch.green[p], quant);
      for (const int c : {0, 2}) {
        const float* guide = scratch.guide.data() + c * plane;
        float d;
        const Range range = single ? Range{nullptr, guide[p] - scratch.green[p], cutoff[c],
                                           scratch.green.data(), cutoff[kGreen]}
                                   : Range{guide, 0, cutoff[c]};
        const float v =
            weighted(tile, x, y, c, range, scratch.green.data(), &d) ? scratch.green[p] + d : guide[p];
        o[c] = encode(v, quant);
      }
    }
  }
}

}  // namespace vorta::htp
