#include "ovra/cpu/detection_output_op.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "ovra/cpu/op_scratch.h"

namespace vorta::ovra::cpu {
namespace {

struct DetectionOutputLayer {
  LayerHead head;
  int32_t classCount;
  uint32_t words9[2];
  int32_t backgroundLabel;
  float nmsThreshold;
  int32_t nmsTopK;
  uint32_t words14[3];
  int32_t keepTopK;
  float confidenceThreshold;
};

constexpr uint32_t kBoxWords = 4, kRowValues = 7;
enum DetectionEnvWord : uint32_t { kWorkAreaWord = 1, kBoxAreaWord = 2 };

constexpr uint32_t kPriorsPerRow = 4;  // the prior input's h counts four values per prior
// Beyond these the working area no longer fits the engine's 32-bit sizes.
constexpr int64_t kMaxClasses = 1 << 16, kMaxTopK = 1 << 16;

// Boxes with their labels and scores, moved together by the sort.
struct Entries {
  float* boxes;
  int32_t* labels;
  float* scores;

  void swap(int64_t i, int64_t j) const {
    for (uint32_t k = 0; k < kBoxWords; ++k) std::swap(boxes[i * kBoxWords + k], boxes[j * kBoxWords + k]);
    std::swap(labels[i], labels[j]);
    std::swap(scores[i], scores[j]);
  }
  void copy(int64_t to, const Entries& from, int64_t i) const {
    std::memcpy(boxes + to * kBoxWords, from.boxes + i * kBoxWords, kBoxWords * sizeof(float));
    labels[to] = from.labels[i];
    scores[to] = from.scores[i];
  }
};

// Highest score first. The order of equal scores is this procedure's: keep it as it is.
void sortByScore(const Entries& e, int64_t lo, int64_t hi) {
  for (;;) {
    const float pivot = e.scores[(lo + hi) / 2];
    int64_t i = lo, j = hi;
    do {
      while (e.scores[i] > pivot) ++i;
      while (e.scores[j] < pivot) --j;
      if (i <= j) e.swap(i++, j--);
    } while (i <= j);
    if (j > lo) sortByScore(e, lo, j);
    if (i >= hi) return;
    lo = i;
  }
}

struct Sizes {
  int64_t classes, topK, priors;
};

// The working area: decoded and candidate boxes per prior, the keep list and areas per candidate
// slot, and every class's kept entries gathered one class after the other.
struct WorkArea {
  float* decoded;
  Entries candidates;
  int32_t* keep;
  float* areas;
  Entries gathered;

  /// The area a net lays out for the layer: (NC + 10 NP + K + 12 K NC) x 4 + 32 bytes, of which the
  /// pieces below take `used` from its start rounded up to 16.
  static uint64_t bytes(const Sizes& s) {
    const uint64_t P = s.priors, K = s.topK, C = s.classes;
    return (C + 10 * P + K + 12 * K * C) * sizeof(float) + 2 * kScratchAlign;
  }
  static uint64_t used(const Sizes& s) {
    const uint64_t P = s.priors, K = s.topK, C = s.classes;
    return (P * kBoxWords * 2 + P * 2 + K + C * K * (kBoxWords + 2)) * sizeof(float);
  }
  /// The box-area table, a block of its own: one float per suppressed candidate.
  static uint64_t areaBytes(const Sizes& s) { return uint64_t(s.topK) * sizeof(float); }
  static WorkArea carve(void* block, float* areas, const Sizes& s) {
    auto* p = static_cast<uint8_t*>(block);
    const auto take = [&](uint64_t count) {
      void* at = p;
      p += count * sizeof(float);
      return at;
    };
    const uint64_t P = s.priors, K = s.topK, CK = s.classes * s.topK;
    WorkArea w{};
    w.decoded = static_cast<float*>(take(P * kBoxWords));
    w.candidates = {static_cast<float*>(take(P * kBoxWords)), static_cast<int32_t*>(take(P)),
                    static_cast<float*>(take(P))};
    w.keep = static_cast<int32_t*>(take(K));
    w.areas = areas;
    w.gathered = {static_cast<float*>(take(CK * kBoxWords)), static_cast<int32_t*>(take(CK)),
                  static_cast<float*>(take(CK))};
    return w;
  }
};

bool sizesOf(const DetectionOutputLayer& L, const Tensor& priors, Sizes& s) {
  s = {L.classCount, L.nmsTopK, priors.h / kPriorsPerRow};
  return s.classes >= 1 && s.classes <= kMaxClasses && s.topK >= 1 && s.topK <= kMaxTopK;
}

void decode(const float* deltas, uint64_t Pd, const float* priors, uint64_t Pp, int64_t count, float* boxes) {
  const float* variance = priors + Pp;
  for (int64_t p = 0; p < count; ++p) {
    const float* c = priors + p * kBoxWords;
    const float* v = variance + p * kBoxWords;
    float t[kBoxWords];
    for (uint32_t k = 0; k < kBoxWords; ++k) t[k] = deltas[(p * kBoxWords + k) * Pd];
    const float pw = c[2] - c[0], ph = c[3] - c[1];
    const float pcx = (c[0] + c[2]) * 0.5f, pcy = (c[1] + c[3]) * 0.5f;
    const float cx = std::fma(t[0], v[0] * pw, pcx), cy = std::fma(t[1], v[1] * ph, pcy);
    const auto w = static_cast<float>(std::exp(static_cast<double>(t[2] * v[2])) * static_cast<double>(pw));
    const auto h = static_cast<float>(std::exp(static_cast<double>(t[3] * v[3])) * static_cast<double>(ph));
    float* b = boxes + p * kBoxWords;
    b[0] = cx - w * 0.5f, b[1] = cy - h * 0.5f, b[2] = cx + w * 0.5f, b[3] = cy + h * 0.5f;
  }
}

// The first m sorted candidates, each kept unless it overlaps a kept one by more than the threshold;
// the number kept.
int64_t mf_ZelN_NmsSortedBBoxes(const Entries& sorted, int64_t m, float threshold, float* areas,
                                int32_t* keep) {
  for (int64_t i = 0; i < m; ++i) {
    const float* b = sorted.boxes + i * kBoxWords;
    areas[i] = (b[3] - b[1]) * (b[2] - b[0]);
  }
  int64_t kept = 0;
  for (int64_t i = 0; i < m; ++i) {
    const float* a = sorted.boxes + i * kBoxWords;
    bool drop = false;
    for (int64_t j = 0; j < kept; ++j) {
      const float* b = sorted.boxes + keep[j] * kBoxWords;
      float inter = 0.0f;
      if (!(a[0] > b[2] || a[2] < b[0] || a[1] > b[3] || a[3] < b[1]))
        inter = (std::min(a[2], b[2]) - std::max(a[0], b[0])) * (std::min(a[3], b[3]) - std::max(a[1], b[1]));
      const float iou = inter / ((areas[i] - inter) + areas[keep[j]]);
      if (iou > threshold) drop = true;
    }
    if (!drop) keep[kept++] = static_cast<int32_t>(i);
  }
  return kept;
}

struct ItemData {
  const float* deltas;
  uint64_t deltaPlane;
  const float* scores;
  uint64_t scorePlane;
  const float* priors;
  uint64_t priorPlane;
  float* out;
  uint64_t outCount;
  uint32_t image;
};

// `areas`: the box-area table of the workspace, or null for nets older than the workspace, which take a
// block of m floats from the heap for each class that suppresses and free it after the class.
uint32_t mf_ZelN_DetectionOutput_C_FL(const DetectionOutputLayer& L, const Sizes& s, const ItemData& d,
                                      void* block, float* areas) {
  std::memset(block, 0, WorkArea::used(s));
  const WorkArea w = WorkArea::carve(block, areas, s);
  decode(d.deltas, d.deltaPlane, d.priors, d.priorPlane, s.priors, w.decoded);
  int64_t total = 0;
  for (int64_t c = 0; c < s.classes && s.priors > 0; ++c) {
    if (c == L.backgroundLabel) continue;
    int64_t count = 0;
    for (int64_t p = 0; p < s.priors; ++p) {
      const float score = d.scores[(p * s.classes + c) * d.scorePlane];
      if (!(score > L.confidenceThreshold)) continue;
      std::memcpy(w.candidates.boxes + count * kBoxWords, w.decoded + p * kBoxWords,
                  kBoxWords * sizeof(float));
      w.candidates.labels[count] = static_cast<int32_t>(c);
      w.candidates.scores[count++] = score;
    }
    if (count == 0) continue;
    sortByScore(w.candidates, 0, count - 1);
    const int64_t m = std::min(s.topK, count);
    std::unique_ptr<void, HeapBlock> classAreas;
    float* table = w.areas;
    if (!table) {
      classAreas.reset(mf_ZelN_FastMalloc_Align16Byte(uint64_t(m) * sizeof(float)));
      if (!(table = static_cast<float*>(classAreas.get()))) {
        report("mf_ZelN_NmsSortedBBoxes", __LINE__,
               "[ERROR] mf_ZelN_FastMalloc_Align16Byte in detectionoutput (BBox).");
        OVRA_REPORT("[ERROR] mcNmsSortedBBoxes ZELN_ERRCODE_MEMALLOC_FAIL");
        return kZelNNoMemory;
      }
    }
    const int64_t kept = mf_ZelN_NmsSortedBBoxes(w.candidates, m, L.nmsThreshold, table, w.keep);
    for (int64_t k = 0; k < kept; ++k) w.gathered.copy(total++, w.candidates, w.keep[k]);
  }
  if (total > 1) sortByScore(w.gathered, 0, total - 1);
  std::fill(d.out, d.out + d.outCount, 0.0f);
  const int64_t rows = L.keepTopK > 0 ? std::min<int64_t>(total, L.keepTopK) : 0;
  for (int64_t j = 0; j < rows; ++j) {
    float* row = d.out + j * kRowValues;
    row[0] = static_cast<float>(d.image);
    row[1] = static_cast<float>(w.gathered.labels[j]);
    row[2] = w.gathered.scores[j];
    std::memcpy(row + 3, w.gathered.boxes + j * kBoxWords, kBoxWords * sizeof(float));
  }
  return kZelNOk;
}

uint32_t mf_ZelN_DetectionOutput_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const Tensor* deltas = op.input(0);
  const Tensor* scores = op.input(1);
  const Tensor* priors = op.input(2);
  const Tensor* y = op.output();
  if (!deltas || !scores || !priors || !y) {
    OVRA_REPORT("Error: the layer has no input or output tensor.");
    return kZelNBadArgument;
  }
  if (!isType(*y, DType::kFloat32)) {
    OVRA_REPORT("[ERROR] The data type (U8) is not supported in detectionouput.");
    return kZelNBadArgument;
  }
  // The kernel runs once per output image, so an output without images answers 0 before it checks
  // anything; in it, data, then thresholds, then the sizes every index must keep within.
  if (y->n == 0) return kZelNOk;
  if (!dataOf<void>(*deltas) || !dataOf<void>(*scores) || !dataOf<void>(*priors) || !dataOf<void>(*y)) {
    OVRA_REPORT("Error: mf_ZelN_DetectionOutput_C_FL.");
    return kZelNBadArgument;
  }
  const auto& L = op.params<DetectionOutputLayer>();
  if (!(L.nmsThreshold > 0.0f && L.nmsThreshold < 1.0f) ||
      !(L.confidenceThreshold > 0.0f && L.confidenceThreshold < 1.0f)) {
    // The kernel's own checks, made here once for every image, go out under the kernel's name.
    report("mf_ZelN_DetectionOutput_C_FL", __LINE__,
           "[ERROR] fNmsThreshold:%f and fConfidenceThreshold:%f.\n", static_cast<double>(L.nmsThreshold),
           static_cast<double>(L.confidenceThreshold));
    OVRA_REPORT("Error: mf_ZelN_DetectionOutput_C_FL.");
    return kZelNBadArgument;
  }
  Sizes s;
  // Every index the kernel forms must lie inside its tensor: regressions 4 per prior, scores one per
  // prior and class, two prior planes, and the rows written.
  const bool fits = sizesOf(L, *priors, s) && isType(*deltas, DType::kFloat32) &&
                    isType(*scores, DType::kFloat32) && isType(*priors, DType::kFloat32) &&
                    uint64_t{deltas->c} >= uint64_t(s.priors) * kBoxWords &&
                    uint64_t{scores->c} >= uint64_t(s.priors) * uint64_t(s.classes) && priors->c >= 2 &&
                    deltas->n >= y->n && scores->n >= y->n && priors->n >= y->n &&
                    (L.keepTopK < 1 || uint64_t{y->h} * y->w >= uint64_t(L.keepTopK) * kRowValues);
  if (!fits) {
    OVRA_REPORT("[ERROR] DetectionOutput of %d classes, top %d and keep %d over %ux%u priors.", L.classCount,
                L.nmsTopK, L.keepTopK, priors->c, priors->h);
    return kZelNBadArgument;
  }
  const uint64_t need = WorkArea::bytes(s), areaNeed = WorkArea::areaBytes(s);
  std::unique_ptr<void, HeapBlock> ownBlock;
  void* block = nullptr;
  float* areas = nullptr;
  if (op.revision() < kEarlyScratchRevision) {
    ownBlock.reset(mf_ZelN_FastMalloc_Align16Byte(need));
    if (!ownBlock) {
      report("mf_ZelN_DetectionOutput_C_FL", __LINE__, "[ERROR] Malloc the whole memory in detectionoutput.");
      OVRA_REPORT("Error: mf_ZelN_DetectionOutput_C_FL.");
      return kZelNNoMemory;
    }
    block = ownBlock.get();
  } else {
    // Two blocks of the workspace: the working area at word 1, the box-area table at word 2.
    Scratch work(op, op.words()[kWorkAreaWord]), boxes(op, op.words()[kBoxAreaWord]);
    block = work.take(need);
    areas = static_cast<float*>(boxes.take(areaNeed));
    if (block == nullptr || areas == nullptr) {
      OVRA_REPORT("[ERROR] DetectionOutput scratch of %llu and %llu bytes outside the workspace.",
                  static_cast<unsigned long long>(need), static_cast<unsigned long long>(areaNeed));
      return kZelNBadArgument;
    }
  }
  const uint64_t Pd = floatPlane(*deltas), Ps = floatPlane(*scores), Pp = floatPlane(*priors),
                 Po = floatPlane(*y);
  for (uint32_t n = 0; n < y->n; ++n) {
    const ItemData item{dataOf<const float>(*deltas) + uint64_t{n} * deltas->c * Pd,
                        Pd,
                        dataOf<const float>(*scores) + uint64_t{n} * scores->c * Ps,
                        Ps,
                        dataOf<const float>(*priors) + uint64_t{n} * priors->c * Pp,
                        Pp,
                        dataOf<float>(*y) + uint64_t{n} * y->c * Po,
                        uint64_t{y->h} * y->w,
                        n};
    if (const uint32_t e = mf_ZelN_DetectionOutput_C_FL(L, s, item, block, areas); e != kZelNOk) {
      OVRA_REPORT("Error: mf_ZelN_DetectionOutput_C_FL.");
      return e;
    }
  }
  return kZelNOk;
}

void initDetectionOutputEnv(Net*, void* object) {
  auto* words = static_cast<uint32_t*>(object);
  words[0] = tagOf(kCpuDetectionOutputClass);
  for (uint32_t i = 3; i < kDetectionOutputEnvSize / 4; ++i) words[i] = 0;
  words[1] = 0;
}

}  // namespace

uint32_t detectionOutputScratchBytes(const Net* net, uint32_t layer) {
  const OpView op(const_cast<Net*>(net), 0, layer);
  const Tensor* priors = op.input(2);
  Sizes s;
  if (priors == nullptr || !sizesOf(op.params<DetectionOutputLayer>(), *priors, s)) return 0;
  const uint64_t bytes = WorkArea::bytes(s) + kScratchAlign + WorkArea::areaBytes(s) + kScratchAlign;
  return scratchOrNone(bytes);
}

void placeDetectionOutputScratch(Net* net, uint32_t env, uint32_t layer, uint32_t start) {
  const OpView op(net, env, layer);
  Sizes s;
  const Tensor* priors = op.input(2);
  uint32_t* words = op.words();
  words[kWorkAreaWord] = start;
  words[kBoxAreaWord] = 0;
  if (priors == nullptr || !sizesOf(op.params<DetectionOutputLayer>(), *priors, s)) return;
  words[kBoxAreaWord] =
      start + static_cast<uint32_t>(
                  ((WorkArea::bytes(s) + kScratchAlign - 1) & ~uint64_t{kScratchAlign - 1}) + kScratchAlign);
}

namespace {

// Rebases the two blocks, checked at the sizes the layer's shapes give; nets of the revisions that take
// them from the heap use neither.
uint32_t createDetectionOutputEnv(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  const OpView op(net, env, layer);
  const Tensor* priors = op.input(2);
  Sizes s;
  const bool sized = op.revision() >= kEarlyScratchRevision && priors != nullptr &&
                     sizesOf(op.params<DetectionOutputLayer>(), *priors, s);
  const uint64_t bytes[2] = {sized ? WorkArea::bytes(s) : 0, sized ? WorkArea::areaBytes(s) : 0};
  return mf_ZelN_OpEnvRebaseScratch2(net, env, layer, plan, bytes);
}

}  // namespace

const OpEnvDef kDetectionOutputDef =
    opEnvDef<kDetectionOutputEnvSize, initDetectionOutputEnv, createDetectionOutputEnv,
             mf_ZelN_DetectionOutput_OpEnv_Forward>();

}  // namespace vorta::ovra::cpu
