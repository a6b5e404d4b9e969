// The segmentation driver: the stage of the model's kind, the writer chosen by model id, and the
// optional temporal smoothing and border clean-up.

#include <cmath>
#include <cstring>

#include "modules/lunq/lunq_context.h"
#include "runtime/platform/memory_manager.h"

namespace vorta {
namespace {

using namespace lunq;

// Runs one image through the model and writes its mask. LUNQ_DoSegment_SoftMaskOut takes a zeroed
// score buffer, lets the model's kind pick a stage, and hands the scores to writeMask unless the
// stage writes the mask itself. writeMask chooses the writer by id list, kind and single id, the
// first match winning. With smoothing on, the mask is blended with the one kept in the context, so
// frames must come in order. Some ids get their borders cleaned last.
struct IdRange {
  int32_t first, last;
};

bool inRanges(int32_t id, std::initializer_list<IdRange> ranges) {
  for (const IdRange& r : ranges)
    if (id >= r.first && id <= r.last) return true;
  return false;
}

// Models whose mask is every score plane but the second.
bool listA(int32_t id) {
  return inRanges(
      id, {{151, 151},   {158, 158},   {162, 162},   {2006, 2006}, {5057, 5057}, {8000, 8003}, {8011, 8012},
           {8036, 8036}, {8100, 8102}, {8108, 8109}, {8116, 8116}, {8121, 8122}, {8130, 8130}, {8200, 8202},
           {8208, 8210}, {8214, 8215}, {8223, 8223}, {8300, 8302}, {8304, 8304}, {8310, 8310}});
}

// Models whose single score plane is written through the single-channel writer.
bool listB(int32_t id) {
  return inRanges(
      id, {{141, 141},   {152, 153},   {161, 161},   {164, 164},   {173, 173},   {204, 204},   {2015, 2015},
           {8014, 8014}, {8020, 8026}, {8029, 8030}, {8034, 8035}, {8037, 8042}, {8044, 8045}, {8048, 8051},
           {8054, 8054}, {8057, 8064}, {8067, 8068}, {8110, 8115}, {8117, 8120}, {8123, 8128}, {8204, 8205},
           {8211, 8213}, {8218, 8219}, {8221, 8221}, {8224, 8224}, {8227, 8228}, {8236, 8237}, {8240, 8243},
           {8263, 8263}, {8265, 8265}, {8303, 8303}, {8305, 8307}, {8311, 8311}});
}

}  // namespace

namespace lunq {

Status LunqSingleChannelMask(Context& c, const float* scores, uint8_t* mask) {
  if (scores == nullptr || mask == nullptr) return kBadArgument;
  const bool activated = c.nets[0]->outputs[0].activated != 0;
  const int64_t n = static_cast<int64_t>(c.maskHeight) * c.maskWidth;
  for (int64_t i = 0; i < n; ++i) {
    if (activated) {
      mask[i] = scoreByte(scores[i]);
    } else {
      // Scores the net has not activated go through the sigmoid here. Score 0 gives e = 1, sum = 2
      // and 127.5, cut to 127; at -100 the exponential overflows to infinity and the byte becomes
      // 0.
      const float e = std::exp(-scores[i]);
      const float sum = 1.0f + e;
      mask[i] = static_cast<uint8_t>(saturate_trunc<int64_t>(255.0 * (1.0 / static_cast<double>(sum))));
    }
  }
  return kOk;
}

Status LunqSmoothMask(Context& c, uint8_t* mask, const uint8_t* input) {
  if (c.smoothEnabled == 0 || c.prevMask == nullptr || c.prevImage == nullptr) return kBadModel;
  const int64_t n = static_cast<int64_t>(c.maskHeight) * c.maskWidth;
  // The first frame has nothing to blend with: it seeds the history and leaves the mask unchanged.
  // The input is read as three bytes for each mask pixel.
  if (c.smoothFirst != 0) {
    std::memcpy(c.prevMask, mask, n);
    std::memcpy(c.prevImage, input, 3 * n);
    c.smoothFirst = 0;
    return kOk;
  }
  for (int64_t p = 0; p < n; ++p) {
    float v;
    if (c.smoothAdaptive != 0) {
      int32_t d = 0;
      // d / 3 is the mean channel change, 0 to 255, and indexes the weight table. Bytes 10, 20, 30
      // against 13, 20, 36 give d = 9 and entry 3.
      for (int k = 0; k < 3; ++k) d += std::abs(input[3 * p + k] - c.prevImage[3 * p + k]);
      const float w = (1.0f - c.smoothAlpha) * c.smoothWeights[d / 3];
      v = w * c.prevMask[p] + (1.0f - w) * mask[p];
      std::memcpy(c.prevImage + 3 * p, input + 3 * p, 3);
    } else {
      v = (1.0f - c.smoothAlpha) * c.prevMask[p] + c.smoothAlpha * mask[p];
    }
    // The blended value, not the net's own, becomes the history, so older frames keep fading
    // through later ones. In the fixed mode with alpha 0.25, 200 before and 100 now give 175.
    c.prevMask[p] = mask[p] = static_cast<uint8_t>(static_cast<int32_t>(v));
  }
  return kOk;
}

Status LunqCleanBorders(Context& c, uint8_t* mask) {
  const auto rows = static_cast<int32_t>(c.nets[0]->inputs[0].height);
  const auto cols = static_cast<int32_t>(c.nets[0]->inputs[0].width);
  // The steps below reach back to row rows - 10 and column cols - 4; a smaller mask would be
  // indexed below zero.
  if (rows < 10 || cols < 4) return kOk;
  const auto at = [&](int32_t r, int32_t col) -> uint8_t& {
    return mask[static_cast<int64_t>(r) * cols + col];
  };
  for (int32_t col : {0, 1, 2, cols - 1, cols - 2, cols - 3}) {
    int32_t a = 0, b = 0;
    for (int32_t r = 0; r < rows; ++r) a += at(r, col) > 64, b += at(r, col) > 123;
    // The first test also guards the second: with a = 0 it fails and the division by a is skipped.
    // For cols = 100, a = 20 and b = 15 give 0.2 and 0.75, so the column is repaired.
    if (static_cast<double>(a) / cols > 0.1 && static_cast<double>(b) / a > 0.7) {
      // The source is the nearest column outside the three treated on that side, so it has not
      // been altered by this loop.
      const int32_t from = col < 3 ? 3 : cols - 4;
      for (int32_t r = 0; r < rows; ++r)
        if (at(r, col) >= 64) at(r, col) = at(r, from);
    }
  }
  bool changed = false;
  for (int32_t r = rows - 4; r < rows; ++r) {
    int32_t a = 0, b = 0;
    for (int32_t col = 0; col < cols; ++col) a += at(r, col) > 64, b += at(r, col) > 123;
    if (static_cast<double>(a) / cols > 0.23 && static_cast<double>(b) / a > 0.8) {
      // Here the whole row is replaced, not just its bright pixels. Row rows - 5 lies above the
      // four tested rows and already has its side columns repaired.
      std::memcpy(&at(r, 0), &at(rows - 5, 0), cols);
      changed = true;
    }
  }
  if (changed)
    for (int32_t r = rows - 10; r < rows; ++r)
      for (int32_t col = 0; col < cols; ++col)
        if (at(r, col) > 200) at(r, col) = 255;
  return kOk;
}

Status writeMask(Context& c, float* scores, uint8_t* mask) {
  const int32_t id = c.modelId;
  static constexpr uint64_t kFlags10[2] = {1, 0}, kFlags01[2] = {0, 1}, kFlags00[2] = {0, 0};
  // Order decides: a model in listA takes this writer even when its kind or singleChannel would
  // select the single-channel one below.
  if (listA(id)) return LunqChannelMask(c, scores, mask, 1);
  if (c.kind == kKindPrior2Single || c.kind == kKindImageSingle || listB(id) || c.singleChannel == 1)
    return LunqSingleChannelMask(c, scores, mask);
  if (inRanges(
          id,
          {{76, 76}, {93, 93}, {103, 104}, {124, 125}, {143, 143}, {156, 156}, {8203, 8203}, {8207, 8207}}))
    return LunqClassMask(c, scores, mask, 0, 1, nullptr, 0);
  if (id == 172) return LunqClassMask(c, scores, mask, 0, 1, kFlags10, 2);
  if (id == 8206) return LunqClassMask(c, scores, mask, 0, 0, nullptr, 0);
  if (id == 8230) return LunqClassMask(c, scores, mask, 0, 0, kFlags01, 2);
  if (id == 8231) return LunqClassMask(c, scores, mask, 0, 0, kFlags00, 2);
  if (inRanges(id, {{178, 180}, {182, 182}, {184, 184}})) return LunqPlaneMask(c, scores, mask);
  if (id == 8031) return LunqRegionMask(c, scores, mask);
  return LunqChannelMask(c, scores, mask, 0);
}

}  // namespace lunq

int32_t LUNQ_DoSegment_SoftMaskOut(LUNQ_HANDLE handle, const uint8_t* input, uint8_t* mask) {
  if (handle == nullptr || input == nullptr || mask == nullptr) return kBadArgument;
  auto& c = *static_cast<Context*>(handle);
  // A context whose creation failed has no nets to run.
  if (!c.ready) return kLunqModelNotAvailable;
  const uint64_t bytes = 4ull * c.maskHeight * c.maskWidth * c.maskChannels;
  auto* scores = reinterpret_cast<float*>(allocBytes(c.memoryManager, bytes));
  if (scores == nullptr) return kNoMemory;
  // Planes that a stage leaves unwritten read as 0, not as the heap's leftovers.
  std::memset(scores, 0, bytes);
  // These kinds write the mask directly, so the score buffer stays unused and writeMask is skipped
  // for them.
  const bool stageB = kindIn(c.kind, {kKindMatting, kKindMattingAdaptive, kKindMattingRects,
                                      kKindMattingPrior, kKindClassDetail, kKindFullSmall});
  int32_t status = stageB ? LunqRunToMask(c, input, mask) : LunqRunScores(c, input, scores);
  if (status != kOk) {
    MMemFree(c.memoryManager, scores);
    return status;
  }
  if (!stageB) status = writeMask(c, scores, mask);
  // Smoothing and the border clean-up refine a mask already written; the run answers the writer's status.
  if (c.smoothEnabled != 0) static_cast<void>(LunqSmoothMask(c, mask, input));
  // Runs after smoothing, which has already stored its history, so the repaired borders are not
  // blended into the next frame.
  if (inRanges(c.modelId, {{8034, 8035}, {8113, 8114}, {8123, 8125}}))
    static_cast<void>(LunqCleanBorders(c, mask));
  MMemFree(c.memoryManager, scores);
  return status;
}

}  // namespace vorta
