#include "stages/fusion/bilateral_solver.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/platform/memory_manager.h"

namespace vorta {
namespace {

// Work buffers of the platform memory manager: a null manager means the heap. A buffer that the
// manager cannot count in its 32-bit sizes is not served.
template <typename T>
T* takeBuffer(void* memory, size_t count) {
  const size_t bytes = std::max<size_t>(count, 1) * sizeof(T);
  if (bytes > static_cast<size_t>(INT32_MAX)) return nullptr;
  return static_cast<T*>(MMemAlloc(memory, static_cast<int32_t>(bytes)));
}
void giveBuffer(void* memory, void* block) { MMemFree(memory, block); }

// Frees every buffer it was given when it leaves scope.
class Buffers {
 public:
  explicit Buffers(void* memory) : memory_(memory) {}
  ~Buffers() {
    for (void* b : blocks_) giveBuffer(memory_, b);
  }
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;
  template <typename T>
  T* take(size_t count) {
    T* b = takeBuffer<T>(memory_, count);
    if (b) blocks_.push_back(b);
    return b;
  }
  template <typename T>
  T* takeZeroed(size_t count) {
    T* b = take<T>(count);
    if (b) std::memset(b, 0, std::max<size_t>(count, 1) * sizeof(T));
    return b;
  }

 private:
  void* memory_;
  std::vector<void*> blocks_;
};

constexpr int kKeyBits = 18;
constexpr int kKeySpace = 1 << kKeyBits;
constexpr int kSmallCell = 8;
constexpr int kLargeCell = 16;
constexpr int kLargeCellPixels = 97201;
constexpr int kRangeSteps[3] = {1, 64, 4096};
constexpr float kBlurDiagonal = 10.0f;
constexpr float kLambda = 16.0f;
constexpr int kBistochasticPasses = 5;
constexpr int kMaxIterations = 32;
constexpr double kMinDiagonal = 0.0001;

int rangeKey(const uint8_t* bgr) { return (bgr[0] >> 3) * 4096 + (bgr[1] >> 3) * 64 + (bgr[2] >> 3); }

// y = C v, or C^T v when `transpose`.
void multiplyMSR(const float* values, const int32_t* indices, const float* v, float* y, int n,
                 bool transpose) {
  if (transpose) {
    for (int i = 0; i < n; ++i) y[i] = values[i] * v[i];
    for (int i = 0; i < n; ++i)
      for (int k = indices[i]; k < indices[i + 1]; ++k) y[indices[k]] += values[k] * v[i];
    return;
  }
  for (int i = 0; i < n; ++i) {
    float s = values[i] * v[i];
    for (int k = indices[i]; k < indices[i + 1]; ++k) s += values[k] * v[indices[k]];
    y[i] = s;
  }
}

float dot(const float* a, const float* b, int n) {
  float s = 0.0f;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

int BuildBilateralGrid(void* memory, float* values, int32_t* indices, int32_t* pixelMap,
                       const uint8_t* reference, int capacity, int width, int height, int referenceStep) {
  const int cell = width * height < kLargeCellPixels ? kSmallCell : kLargeCell;
  const int blockRows = (height - 1) / cell + 1;
  const int blockCols = (width - 1) / cell + 1;
  const int blocks = blockRows * blockCols;
  const int64_t edgeCapacity = int64_t{3} * capacity;

  Buffers buf(memory);
  int32_t* firstVertex = buf.take<int32_t>(blocks);
  int32_t* vertexCount = buf.take<int32_t>(blocks);
  int32_t* vertexKey = buf.take<int32_t>(capacity);
  // Local index + 1 of a key in the current block, the block above and the block to the left. The
  // entries are 16 bits wide: a 16 x 16 block can hold 256 distinct keys.
  uint16_t* current = buf.takeZeroed<uint16_t>(kKeySpace);
  uint16_t* other = buf.takeZeroed<uint16_t>(kKeySpace);
  int32_t* edgeRow = buf.take<int32_t>(edgeCapacity);
  int32_t* edgeCol = buf.take<int32_t>(edgeCapacity);
  float* edgeValue = buf.take<float>(edgeCapacity);
  int32_t* rowCount = buf.takeZeroed<int32_t>(capacity + 1);
  if (!firstVertex || !vertexCount || !vertexKey || !current || !other || !edgeRow || !edgeCol ||
      !edgeValue || !rowCount)
    return 0;

  int64_t edges = 0;
  auto addPair = [&](int a, int b) {
    if (edges + 2 > edgeCapacity) return false;
    edgeRow[edges] = a;
    edgeCol[edges] = b;
    edgeValue[edges++] = 1.0f;
    edgeRow[edges] = b;
    edgeCol[edges] = a;
    edgeValue[edges++] = 1.0f;
    ++rowCount[a];
    ++rowCount[b];
    return true;
  };
  // Pairs every vertex of block `blk` with the vertex of the same key in block `nb`.
  auto linkBlock = [&](int blk, int nb) {
    for (int v = 0; v < vertexCount[nb]; ++v)
      other[vertexKey[firstVertex[nb] + v]] = static_cast<uint16_t>(v + 1);
    bool ok = true;
    for (int v = 0; v < vertexCount[blk] && ok; ++v) {
      const int vertex = firstVertex[blk] + v;
      const int local = other[vertexKey[vertex]];
      if (local) ok = addPair(vertex, firstVertex[nb] + local - 1);
    }
    for (int v = 0; v < vertexCount[nb]; ++v) other[vertexKey[firstVertex[nb] + v]] = 0;
    return ok;
  };

  int vertices = 0;
  for (int by = 0; by < blockRows; ++by) {
    for (int bx = 0; bx < blockCols; ++bx) {
      const int blk = by * blockCols + bx;
      firstVertex[blk] = vertices;
      int count = 0;
      for (int y = by * cell; y < std::min(height, (by + 1) * cell); ++y) {
        for (int x = bx * cell; x < std::min(width, (bx + 1) * cell); ++x) {
          const int key = rangeKey(reference + y * referenceStep + x * 3);
          if (!current[key]) {
            if (vertices >= capacity) return -1;
            current[key] = static_cast<uint16_t>(++count);
            vertexKey[vertices++] = key;
          }
          pixelMap[y * width + x] = firstVertex[blk] + current[key] - 1;
        }
      }
      vertexCount[blk] = count;
      for (int v = 0; v < count; ++v) {
        const int vertex = firstVertex[blk] + v;
        for (int step : kRangeSteps) {
          const int local = current[vertexKey[vertex] + step];
          if (local && !addPair(vertex, firstVertex[blk] + local - 1)) return -1;
        }
      }
      if (by > 0 && !linkBlock(blk, blk - blockCols)) return -1;
      if (bx > 0 && !linkBlock(blk, blk - 1)) return -1;
      for (int v = 0; v < count; ++v) current[vertexKey[firstVertex[blk] + v]] = 0;
    }
  }

  indices[0] = vertices + 1;
  for (int i = 0; i < vertices; ++i) {
    values[i] = kBlurDiagonal;
    indices[i + 1] = indices[i] + rowCount[i];
  }
  if (indices[vertices] > edgeCapacity) return -1;
  std::vector<int32_t> next(indices, indices + vertices);
  for (int64_t e = 0; e < edges; ++e) {
    const int pos = next[edgeRow[e]]++;
    if (pos >= edgeCapacity) return -1;
    indices[pos] = edgeCol[e];
    values[pos] = edgeValue[e];
  }
  return vertices;
}

void SparseAddMSR(float* outValues, int32_t* outIndices, const float* valuesA, const int32_t* indicesA,
                  const float* valuesB, const int32_t* indicesB, int order) {
  std::vector<float> rowB(order, 0.0f);
  outIndices[0] = order + 1;
  int pos = order + 1;
  for (int i = 0; i < order; ++i) {
    outValues[i] = valuesA[i] + valuesB[i];
    for (int k = indicesB[i]; k < indicesB[i + 1]; ++k) rowB[indicesB[k]] += valuesB[k];
    for (int k = indicesA[i]; k < indicesA[i + 1]; ++k) {
      outIndices[pos] = indicesA[k];
      outValues[pos++] = valuesA[k] + rowB[indicesA[k]];
    }
    for (int k = indicesB[i]; k < indicesB[i + 1]; ++k) rowB[indicesB[k]] = 0.0f;
    outIndices[i + 1] = pos;
  }
}

int SolveBiCGMSR(void* memory, float* x, const float* values, const int32_t* indices, const float* b,
                 int order) {
  Buffers buf(memory);
  float* work = buf.take<float>(size_t{5} * order);
  if (!work) return 0;
  const int n = order;
  float* cp = work;
  float* r = work + n;
  float* rh = work + 2 * n;
  float* p = work + 3 * n;
  float* ph = work + 4 * n;
  multiplyMSR(values, indices, x, cp, n, false);
  for (int i = 0; i < n; ++i) r[i] = rh[i] = p[i] = ph[i] = b[i] - cp[i];
  float rho = std::max(dot(rh, r, n), 1.0f);
  const float tolerance = 0.001f * rho;
  std::vector<float> ctph(n);
  for (int iteration = 0;; ++iteration) {
    multiplyMSR(values, indices, p, cp, n, false);
    multiplyMSR(values, indices, ph, ctph.data(), n, true);
    const float alpha = rho / dot(ph, cp, n);
    for (int i = 0; i < n; ++i) {
      x[i] += alpha * p[i];
      r[i] -= alpha * cp[i];
      rh[i] -= alpha * ctph[i];
    }
    const float rhoNew = dot(rh, r, n);
    if (-tolerance < rhoNew && rhoNew < tolerance) return 1;
    const float beta = rhoNew / rho;
    for (int i = 0; i < n; ++i) {
      p[i] = r[i] + beta * p[i];
      ph[i] = rh[i] + beta * ph[i];
    }
    if (iteration + 1 == kMaxIterations) return 0;
    rho = rhoNew;
  }
}

int BilateralSolver(void* memory, const uint8_t* reference, uint8_t* target, const float* confidence,
                    int width, int height, const void*) {
  const int n = width * height;
  Buffers buf(memory);
  int32_t* map = buf.take<int32_t>(n);
  float* values = buf.take<float>(size_t{3} * n);
  int32_t* indices = buf.take<int32_t>(size_t{3} * n);
  if (!map || !values || !indices) return 0;
  const int v = BuildBilateralGrid(memory, values, indices, map, reference, n, width, height, width * 3);
  if (v < 1) return 1;

  float* m = buf.takeZeroed<float>(v);
  float* nv = buf.take<float>(v);
  float* bn = buf.take<float>(v);
  float* wsum = buf.takeZeroed<float>(v);
  float* wt = buf.takeZeroed<float>(v);
  float* y = buf.take<float>(v);
  const int offDiagonal = indices[v] - (v + 1);
  float* cValues = buf.take<float>(static_cast<size_t>(v) + 1 + offDiagonal);
  int32_t* cIndices = buf.take<int32_t>(static_cast<size_t>(v) + 1 + offDiagonal);
  float* dValues = buf.take<float>(static_cast<size_t>(v) + 1);
  int32_t* dIndices = buf.take<int32_t>(static_cast<size_t>(v) + 1);
  if (!m || !nv || !bn || !wsum || !wt || !y || !cValues || !cIndices || !dValues || !dIndices) return 0;

  for (int p = 0; p < n; ++p)
    if (map[p] >= 0 && map[p] < v) m[map[p]] += 1.0f;
  for (int i = 0; i < v; ++i) nv[i] = 1.0f;
  for (int pass = 0; pass < kBistochasticPasses; ++pass) {
    multiplyMSR(values, indices, nv, bn, v, false);
    for (int i = 0; i < v; ++i) nv[i] = std::sqrt(nv[i] * m[i] / bn[i]);
  }
  // Smoothness matrix A = lambda (diag(m) - diag(n) B diag(n)), in place on B.
  for (int i = 0; i < v; ++i) {
    for (int k = indices[i]; k < indices[i + 1]; ++k)
      values[k] = -kLambda * values[k] * nv[i] * nv[indices[k]];
    values[i] = kLambda * (m[i] - nv[i] * values[i] * nv[i]);
  }
  for (int p = 0; p < n; ++p) {
    wsum[map[p]] += confidence[p];
    wt[map[p]] += confidence[p] * target[p];
  }
  for (int i = 0; i < v; ++i) y[i] = static_cast<double>(wsum[i]) > kMinDiagonal ? wt[i] / wsum[i] : 0.0f;

  dIndices[0] = v + 1;
  for (int i = 0; i < v; ++i) {
    dValues[i] = wsum[i];
    dIndices[i + 1] = v + 1;
  }
  SparseAddMSR(cValues, cIndices, values, indices, dValues, dIndices, v);
  for (int i = 0; i < v; ++i) {
    if (std::abs(cValues[i]) <= kMinDiagonal) continue;
    const float inv = 1.0f / cValues[i];
    wt[i] *= inv;
    for (int k = cIndices[i]; k < cIndices[i + 1]; ++k) cValues[k] *= inv;
    cValues[i] = 1.0f;
  }
  if (SolveBiCGMSR(memory, y, cValues, cIndices, wt, v) != 1) return 0;
  for (int p = 0; p < n; ++p) {
    const int k = static_cast<int>(y[map[p]]);
    if (k >= 0 && k <= 255) target[p] = static_cast<uint8_t>(k);
  }
  return 0;
}

int DT_Filter(void* memory, uint8_t* image, int width, int height, int iterations, const void*, float sigmaS,
              float sigmaR) {
  constexpr int kMaxRadius = 100;
  const int n = width * height;
  Buffers buf(memory);
  int32_t* ctH = buf.take<int32_t>(n);
  int32_t* dV = buf.take<int32_t>(n);
  int32_t* ctV = buf.take<int32_t>(n);
  int16_t* work = buf.take<int16_t>(n);
  int16_t* temp = buf.take<int16_t>(n);
  if (!ctH || !dV || !ctV || !work || !temp) return 0;

  int32_t reciprocal[2 * kMaxRadius + 1];
  reciprocal[0] = 32768;
  for (int k = 1; k <= 2 * kMaxRadius; ++k) reciprocal[k] = 32768 / k;

  for (int i = 0; i < n; ++i) work[i] = image[i];
  const int ratio = static_cast<int>(sigmaS / sigmaR);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int i = y * width + x;
      ctH[i] = x == 0 ? 1 : 1 + ratio * std::abs(image[i] - image[i - 1]);
      dV[i] = y == 0 ? 1 : 1 + ratio * std::abs(image[i] - image[i - width]);
    }
  // Domain coordinates: running sums along the rows, and along the columns of the transposed map.
  for (int y = 0; y < height; ++y)
    for (int x = 1; x < width; ++x) ctH[y * width + x] += ctH[y * width + x - 1];
  for (int x = 0; x < width; ++x) {
    int32_t sum = 0;
    for (int y = 0; y < height; ++y) ctV[x * height + y] = sum += dV[y * width + x];
  }

  // One pass along `lines` lines of `length` samples: src line i at src + i * length, result written
  // transposed into dst.
  auto pass = [&](const int16_t* src, int16_t* dst, const int32_t* ct, int lines, int length, int radius) {
    for (int line = 0; line < lines; ++line) {
      const int16_t* s = src + line * length;
      const int32_t* c = ct + line * length;
      int l = 0, r = 0;
      int32_t sum = 0;
      for (int x = 0; x < length; ++x) {
        while (c[l] < c[x] - radius) sum -= s[l++];
        while (r < length && c[r] < c[x] + radius) sum += s[r++];
        const uint32_t prod = static_cast<uint32_t>(reciprocal[r - l]) * static_cast<uint32_t>(sum);
        dst[x * lines + line] = static_cast<int16_t>(prod >> 15);
      }
    }
  };
  for (int i = 1; i <= iterations; ++i) {
    const float sigma = sigmaS * 1.7320508f * std::pow(2.0f, static_cast<float>(iterations - i)) /
                        std::sqrt(std::pow(4.0f, static_cast<float>(iterations)) - 1.0f);
    const int radius = std::min(static_cast<int>(sigma * 1.7320508f + 0.5f), kMaxRadius);
    pass(work, temp, ctH, height, width, radius);
    pass(temp, work, ctV, width, height, radius);
  }
  for (int i = 0; i < n; ++i) image[i] = static_cast<uint8_t>(work[i]);
  return 0;
}

}  // namespace vorta
