// Instance decoding of grid models: the best class per cell, thresholds on score and mask area, a
// score that mixes mask quality and class score, soft suppression of overlapping instances of one
// class, and a cap on their number.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "modules/lunq/lunq_context.h"

namespace vorta::lunq {
namespace {

constexpr float kSigma = 0.5f;

template <typename T>
std::vector<T> gather(const std::vector<T>& v, const std::vector<int32_t>& order, size_t stride = 1) {
  std::vector<T> out;
  out.reserve(order.size() * stride);
  for (int32_t i : order) out.insert(out.end(), v.begin() + i * stride, v.begin() + (i + 1) * stride);
  return out;
}

template <typename T>
void transposeInPlace(T* matrix, int32_t rows, int32_t cols) {
  const int64_t total = static_cast<int64_t>(rows) * cols;
  if (total < 3) return;
  std::vector<bool> visited(total, false);
  for (int64_t start = 1; start < total - 1; ++start) {
    if (visited[start]) continue;
    // The element at position p of the result comes from position (p x cols) mod (total - 1).
    int64_t p = start;
    const T first = matrix[p];
    while (true) {
      visited[p] = true;
      const int64_t from = (p * cols) % (total - 1);
      if (from == start) {
        matrix[p] = first;
        break;
      }
      matrix[p] = matrix[from];
      p = from;
    }
  }
}

}  // namespace

std::vector<int32_t> LunqArgsort(const std::vector<float>& v, bool descending) {
  std::vector<int32_t> idx(v.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(),
                   [&](int32_t a, int32_t b) { return descending ? v[a] > v[b] : v[a] < v[b]; });
  return idx;
}

void LunqTransposeInts(int32_t* matrix, int32_t rows, int32_t cols) { transposeInPlace(matrix, rows, cols); }
void LunqTransposeFloats(float* matrix, int32_t rows, int32_t cols) { transposeInPlace(matrix, rows, cols); }

void LunqSoftSuppress(std::vector<float>& s, const std::vector<int32_t>& classes,
                      const std::vector<int32_t>& masks, int32_t k, int32_t m, float sigma) {
  if (k == 0) return;
  std::vector<uint8_t> used(k, 0);
  for (int32_t round = 0; round + 1 < k; ++round) {
    int32_t b = -1;
    float best = -1.0f;
    for (int32_t j = 0; j < k; ++j)
      if (!used[j] && s[j] > best) best = s[j], b = j;
    if (b < 0) return;
    used[b] = 1;
    for (int32_t j = 0; j < k; ++j) {
      if (used[j] || classes[j] != classes[b]) continue;
      int64_t inter = 0, uni = 0;
      for (int32_t p = 0; p < m; ++p) {
        const int32_t a = masks[static_cast<int64_t>(b) * m + p], c = masks[static_cast<int64_t>(j) * m + p];
        inter += a & c, uni += a | c;
      }
      const float iou = uni == 0 ? 0.0f : static_cast<float>(inter) / static_cast<float>(uni);
      s[j] = s[j] * std::exp(-(iou * iou) / sigma);
    }
  }
}

void LunqMatrixSuppress(std::vector<float>& s, const std::vector<int32_t>& classes,
                        const std::vector<int32_t>& masks, int32_t k, int32_t m, int32_t kernel,
                        float sigma) {
  std::vector<int32_t> transposed(masks.begin(), masks.begin() + static_cast<int64_t>(k) * m);
  LunqTransposeInts(transposed.data(), k, m);
  std::vector<int64_t> inter(static_cast<size_t>(k) * k, 0), area(k, 0);
  for (int32_t i = 0; i < k; ++i)
    for (int32_t j = 0; j < k; ++j)
      for (int32_t p = 0; p < m; ++p)
        inter[i * k + j] +=
            masks[static_cast<int64_t>(i) * m + p] * transposed[static_cast<int64_t>(p) * k + j];
  for (int32_t i = 0; i < k; ++i) area[i] = inter[i * k + i];
  std::vector<float> iou(static_cast<size_t>(k) * k, 0.0f), comp(k, 0.0f);
  for (int32_t i = 0; i < k; ++i)
    for (int32_t j = i + 1; j < k; ++j)
      if (classes[i] == classes[j]) {
        const int64_t d = area[j] - inter[i * k + j] + area[i];
        iou[i * k + j] = d == 0 ? 0.0f : static_cast<float>(inter[i * k + j]) / static_cast<float>(d);
      }
  for (int32_t i = 0; i < k; ++i)
    for (int32_t r = 0; r < k; ++r) comp[i] = std::max(comp[i], iou[r * k + i]);
  for (int32_t j = 0; j < k; ++j) {
    float coef = 3.4028235e38f;
    for (int32_t i = 0; i < k; ++i) {
      const float x = iou[i * k + j];
      const float decay =
          kernel == 0 ? static_cast<float>(std::exp(
                            -(static_cast<double>(x) * x - static_cast<double>(comp[i]) * comp[i]) / sigma))
                      : (1.0f - x) / (1.0f - comp[i]);
      coef = std::min(coef, decay);
    }
    s[j] = s[j] * coef;
  }
}

Instances LunqDecodeInstances(const float* masks, const float* categories, int32_t maskRows, int32_t maskCols,
                              int32_t grid, int32_t classCount, int32_t preLimit, int32_t maxInstances,
                              float scoreThreshold, float qualityWeight, float keepThreshold,
                              float maskThreshold, int32_t method) {
  const int64_t n = static_cast<int64_t>(grid) * grid, m = static_cast<int64_t>(maskRows) * maskCols;
  std::vector<int32_t> cells, classes, bits;
  std::vector<float> best, quality;
  for (int64_t i = 0; i < n; ++i) {
    float top = 0.0f;
    int32_t cls = -1;
    for (int32_t c = 1; c < classCount; ++c)
      if (categories[c * n + i] > top) top = categories[c * n + i], cls = c;
    if (cls < 0 || !(top > scoreThreshold)) continue;
    const float* plane = masks + i * m;
    std::vector<int32_t> b(m);
    int64_t area = 0;
    float q = 0.0f;
    for (int64_t p = 0; p < m; ++p) {
      b[p] = plane[p] > maskThreshold;
      area += b[p];
      q += static_cast<float>(4.0 * (plane[p] - 0.5) * (plane[p] - 0.5));
    }
    if (!(static_cast<float>(area) > static_cast<float>(static_cast<double>(m) * 0.001))) continue;
    cells.push_back(static_cast<int32_t>(i)), classes.push_back(cls), best.push_back(top),
        quality.push_back(q);
    bits.insert(bits.end(), b.begin(), b.end());
  }
  std::vector<float> combined(cells.size());
  for (size_t k = 0; k < cells.size(); ++k)
    combined[k] = (quality[k] * qualityWeight) / static_cast<float>(m) + (1.0f - qualityWeight) * best[k];
  std::vector<int32_t> order = LunqArgsort(combined, true);
  if (order.size() > static_cast<size_t>(preLimit)) order.resize(preLimit);
  cells = gather(cells, order), classes = gather(classes, order), combined = gather(combined, order);
  bits = gather(bits, order, static_cast<size_t>(m));
  const auto k = static_cast<int32_t>(order.size());
  std::vector<float> decayed = combined;
  if (method == 1)
    LunqMatrixSuppress(decayed, classes, bits, k, static_cast<int32_t>(m), 0, kSigma);
  else
    LunqSoftSuppress(decayed, classes, bits, k, static_cast<int32_t>(m), kSigma);
  std::vector<int32_t> kept;
  for (int32_t i = 0; i < k; ++i)
    if (decayed[i] > keepThreshold) kept.push_back(i);
  cells = gather(cells, kept), classes = gather(classes, kept), combined = gather(combined, kept);
  order = LunqArgsort(combined, true);
  if (order.size() > static_cast<size_t>(maxInstances)) order.resize(maxInstances);
  return {gather(cells, order), gather(classes, order)};
}

}  // namespace vorta::lunq
