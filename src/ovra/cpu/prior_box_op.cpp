#include "ovra/cpu/prior_box_op.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vorta::ovra::cpu {
namespace {

constexpr int32_t kListSize = 30;

struct PriorBoxLayer {
  LayerHead head;
  int32_t imageH, imageW;
  float stepY, stepX;
  float variance[4];
  int32_t varianceCount;
  float minSize[kListSize];
  int32_t minCount;
  float maxSize[kListSize];
  int32_t maxCount;
  float aspect[kListSize];
  int32_t aspectCount;
  float offset;
  int32_t priorsPerCell;
  int32_t word112;
  int32_t clip;
};
static_assert(offsetof(PriorBoxLayer, priorsPerCell) == 444);

constexpr double kUnitAspect = 1e-6;
constexpr float kNoStep = 1e-6f;
constexpr uint32_t kBoxValues = 4;

bool isUnit(float a) { return std::fabs(static_cast<double>(a) - 1.0) < kUnitAspect; }

// Boxes each cell gets: one per minimum size, one more per pair with a maximum size, and one per
// aspect ratio other than 1 for each minimum size.
int64_t boxesPerCell(const PriorBoxLayer& L) {
  int64_t ratios = 0;
  for (int32_t a = 0; a < L.aspectCount; ++a) ratios += isUnit(L.aspect[a]) ? 0 : 1;
  return int64_t{L.minCount} * (1 + (L.maxCount > 0 ? 1 : 0) + ratios);
}

void writeBoxes(const PriorBoxLayer& L, const Tensor& map, const Tensor& image, float* boxes) {
  const float imgH = static_cast<float>(L.imageH != 0 ? L.imageH : static_cast<int32_t>(image.h));
  const float imgW = static_cast<float>(L.imageW != 0 ? L.imageW : static_cast<int32_t>(image.w));
  const float stepY = std::fabs(L.stepY) < kNoStep ? imgH / static_cast<float>(map.h) : L.stepY;
  const float stepX = std::fabs(L.stepX) < kNoStep ? imgW / static_cast<float>(map.w) : L.stepX;
  const float rx = 1.0f / imgW, ry = 1.0f / imgH;
  for (uint64_t y = 0; y < map.h; ++y) {
    float* row = boxes + y * map.w * static_cast<uint64_t>(L.priorsPerCell) * kBoxValues;
    for (uint64_t x = 0; x < map.w; ++x) {
      float* b = row + x * static_cast<uint64_t>(L.priorsPerCell) * kBoxValues;
      const float cx = (static_cast<float>(x) + L.offset) * stepX,
                  cy = (static_cast<float>(y) + L.offset) * stepY;
      const auto put = [&](float hw, float hh) {
        b[0] = (cx - hw) * rx, b[1] = (cy - hh) * ry, b[2] = (cx + hw) * rx, b[3] = (cy + hh) * ry;
        b += kBoxValues;
      };
      for (int32_t i = 0; i < L.minCount; ++i) {
        const float s = L.minSize[i];
        put(s * 0.5f, s * 0.5f);
        if (L.maxCount > 0) {
          const float half = std::sqrt(L.maxSize[i] * s) * 0.5f;
          put(half, half);
        }
        for (int32_t a = 0; a < L.aspectCount; ++a) {
          if (isUnit(L.aspect[a])) continue;
          const double r = std::sqrt(static_cast<double>(L.aspect[a]));
          put(static_cast<float>(r * s) * 0.5f, static_cast<float>(s / r) * 0.5f);
        }
      }
    }
  }
}

uint32_t mf_ZelN_PriorBox_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const Tensor* map = op.input(0);
  const Tensor* image = op.input(1);
  const Tensor* y = op.output();
  if (!map || !image || !y) return kZelNBadArgument;
  if (!isType(*y, DType::kFloat32)) {
    OVRA_REPORT("Error: Unsupported Data Type (U8) in priorbox.");
    return kZelNUnsupported;
  }
  if (dataOf<void>(*y) == dataOf<void>(*map)) {
    OVRA_REPORT("Error: Unsupported Inplace Operation in priorbox.");
    return kZelNUnsupported;
  }
  const auto& L = op.params<PriorBoxLayer>();
  // The lists hold 30 entries, every maximum size pairs with a minimum size, and each cell's boxes
  // stay inside its stride and the output's plane.
  const auto listFits = [](int32_t count) { return count >= 0 && count <= kListSize; };
  const uint64_t P = floatPlane(*y), values = uint64_t{y->h} * y->w;
  const bool fits =
      listFits(L.minCount) && listFits(L.aspectCount) && listFits(L.maxCount) &&
      (L.maxCount == 0 || L.maxCount >= L.minCount) && L.priorsPerCell >= 0 &&
      boxesPerCell(L) <= L.priorsPerCell &&
      uint64_t{map->h} * map->w * static_cast<uint64_t>(L.priorsPerCell) * kBoxValues <= values &&
      y->c >= 2 && map->h >= 1 && map->w >= 1 && dataOf<void>(*y);
  if (!fits) {
    OVRA_REPORT("[ERROR] PriorBox of %d min, %d max and %d aspect sizes for %d priors a cell.", L.minCount,
                L.maxCount, L.aspectCount, L.priorsPerCell);
    return kZelNBadArgument;
  }
  for (uint64_t n = 0; n < y->n; ++n) {
    float* boxes = dataOf<float>(*y) + n * y->c * P;
    writeBoxes(L, *map, *image, boxes);
    if (L.clip != 0)
      for (uint64_t i = 0; i < values; ++i)
        boxes[i] = boxes[i] <= 0.0f ? 0.0f : boxes[i] >= 1.0f ? 1.0f : boxes[i];
    float* variances = boxes + P;
    for (uint64_t i = 0; i < values / kBoxValues * kBoxValues; ++i)
      variances[i] = L.varianceCount == 1 ? L.variance[0] : L.variance[i % kBoxValues];
  }
  return kZelNOk;
}

}  // namespace

const OpEnvDef kPriorBoxDef =
    plainOpEnvDef<kCpuPriorBoxClass, kPriorBoxEnvSize, mf_ZelN_PriorBox_OpEnv_Forward>();

}  // namespace vorta::ovra::cpu
