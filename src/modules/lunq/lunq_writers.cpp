// The class, plane and region mask writers, and the softmax that keeps each pixel's winning channel.

#include <cmath>
#include <cstring>
#include <vector>

#include "modules/lunq/lunq_context.h"
#include "runtime/platform/memory_manager.h"

namespace vorta::lunq {
namespace {

// Turns a net's score planes into mask bytes in three ways: plane by plane, by a class order that
// can swap two outputs and add background classes without scores, or by keeping only regions found
// in a guide plane. All three first run outputs that are not activated through LunqSoftmaxWinner,
// which overwrites the scores and leaves a value only in each pixel's winning channel. The box
// search and the region step share this threshold, so they judge pixels by the same limit.
constexpr int32_t kRegionThreshold = 48;
constexpr float kRegionFraction = 0.5f;

// The softmax of every output that does not hold probabilities yet.
int32_t softmaxOutputs(Context& c, float* scores, const uint64_t* flags, int32_t flagCount) {
  const NetBase& net = *c.nets[0];
  // The score buffer holds maskChannels planes: outputs that would reach past it are refused before
  // any is touched.
  const uint64_t plane = static_cast<uint64_t>(c.maskWidth) * c.maskHeight;
  // Offsets count elements over all outputs, activated ones included, since the outputs lie one
  // after the other in the score buffer.
  uint64_t end = 0;
  for (int32_t k = 0; k < net.outputCount; ++k) {
    const TensorDesc& t = net.outputs[k];
    if (t.activated == 0 && end + plane * t.channels > plane * static_cast<uint64_t>(c.maskChannels))
      return kBadModel;
    end += t.elements();
  }
  uint64_t offset = 0;
  for (int32_t k = 0; k < net.outputCount; ++k) {
    const TensorDesc& t = net.outputs[k];
    if (t.activated == 0) {
      // A non-zero flag gives that output a background class with no scores of its own; outputs
      // past flagCount have none.
      const uint64_t background = k < flagCount ? flags[k] : 0;
      if (const int32_t s = LunqSoftmaxWinner(c.memoryManager, scores + offset, c.maskWidth, c.maskHeight,
                                              static_cast<int32_t>(t.channels), background))
        return s;
    }
    offset += t.elements();
  }
  return kOk;
}

}  // namespace

// Softmax in place that keeps the winning channel's probability and sets the others to 0. With
// `background` set, an extra class with a fixed score of 0 competes too, and where it wins all
// channels become 0.
Status LunqSoftmaxWinner(void* mm, float* data, int32_t width, int32_t height, int32_t channels,
                         uint64_t background) {
  const int64_t p = static_cast<int64_t>(width) * height;
  // Three planes of four bytes a pixel: the maximum, the sum and the winner's index.
  uint8_t* scratch = allocBytes(mm, 12ull * p);
  if (scratch == nullptr) return kNoMemory;
  auto* maximum = reinterpret_cast<float*>(scratch);
  float* sum = maximum + p;
  auto* winner = reinterpret_cast<int32_t*>(sum + p);
  for (int64_t i = 0; i < p; ++i) {
    maximum[i] = background != 0 ? 0.0f : -3.4028235e38f;
    winner[i] = background != 0 ? -1 : 0;
    sum[i] = 0.0f;
  }
  for (int32_t c = 0; c < channels; ++c)
    for (int64_t i = 0; i < p; ++i)
      if (data[c * p + i] > maximum[i]) maximum[i] = data[c * p + i], winner[i] = c;
  for (int32_t c = 0; c < channels; ++c)
    for (int64_t i = 0; i < p; ++i) data[c * p + i] = std::exp(data[c * p + i] - maximum[i]);
  // The background's score of 0 is shifted by the maximum like the others. Scores 2 and 1 give
  // terms 1 and 0.368, the background adds 0.135, and the winner keeps 1 / 1.503 = 0.665; without
  // a background it would keep 0.731.
  if (background != 0)
    for (int64_t i = 0; i < p; ++i)
      sum[i] = static_cast<float>(std::exp(0.0 - static_cast<double>(maximum[i])));
  for (int32_t c = 0; c < channels; ++c)
    for (int64_t i = 0; i < p; ++i) sum[i] += data[c * p + i];
  for (int32_t c = 0; c < channels; ++c)
    for (int64_t i = 0; i < p; ++i) data[c * p + i] = winner[i] == c ? data[c * p + i] / sum[i] : 0.0f;
  MMemFree(mm, scratch);
  return kOk;
}

Status LunqPlaneMask(Context& c, float* scores, uint8_t* mask) {
  if (scores == nullptr || mask == nullptr) return kBadArgument;
  const TensorDesc& out = c.nets[0]->outputs[0];
  // The softmax runs over the output's channels, which the buffer's planes must hold; an activated
  // output is read only over the buffer's planes, whatever it declares.
  if (out.activated == 0 && out.channels > static_cast<uint32_t>(c.maskChannels)) return kBadModel;
  if (out.activated == 0)
    if (const int32_t s = LunqSoftmaxWinner(c.memoryManager, scores, c.maskWidth, c.maskHeight,
                                            static_cast<int32_t>(out.channels), 0))
      return s;
  // All maskChannels planes are converted, not just those of output 0.
  const int64_t n = static_cast<int64_t>(c.maskHeight) * c.maskWidth * c.maskChannels;
  for (int64_t i = 0; i < n; ++i) mask[i] = scoreByte(scores[i]);
  return kOk;
}

// Writes one mask plane for each class, in an order built from the outputs' channel counts and the
// background flags. `skipChannel` counts mask classes, not score channels.
Status LunqClassMask(Context& c, float* scores, uint8_t* mask, uint32_t skipChannel,
                     int64_t secondOutputFirst, const uint64_t* flags, int32_t flagCount) {
  if (scores == nullptr || mask == nullptr) return kBadArgument;
  if (const int32_t s = softmaxOutputs(c, scores, flags, flagCount)) return s;
  const NetBase& net = *c.nets[0];
  int32_t total = 0;
  for (const TensorDesc& t : net.outputs) total += static_cast<int32_t>(t.channels);
  int32_t implicit = 0;
  for (int32_t k = 0; k < flagCount; ++k) implicit += flags[k] != 0;
  // Each mask class needs either a score channel or a flag. A total of 0 is refused because the
  // class map below takes a remainder by it.
  if (total + implicit != c.maskChannels || total == 0) return kBadArgument;
  const auto channelsOf = [&](size_t k) {
    return k < net.outputs.size() ? static_cast<int32_t>(net.outputs[k].channels) : 0;
  };
  // base is the score channel the order starts from, and pos is the class index where the second
  // group begins.
  int32_t base = 0, pos = channelsOf(0);
  uint64_t firstFlag = flagCount >= 1 ? flags[0] : 0, secondFlag = flagCount >= 2 ? flags[1] : 0;
  if (secondOutputFirst != 0) {
    base = channelsOf(0), pos = channelsOf(1);
    std::swap(firstFlag, secondFlag);
  }
  auto* classMap = reinterpret_cast<int32_t*>(allocBytes(c.memoryManager, 4ull * c.maskChannels));
  if (classMap == nullptr) return kNoMemory;
  int32_t m = 0;
  // The map gives each class its score channel, or -1 for a background. Outputs of 2 and 3
  // channels with both flags set give -1, 0, 1, -1, 2, 3, 4; pos moves from 2 to 3 because the
  // first background takes a place. With secondOutputFirst and no flags the order is 2, 3, 4, 0,
  // 1.
  for (int32_t j = 0; j < c.maskChannels; ++j) {
    if (flagCount >= 1 && j == 0 && firstFlag != 0) {
      classMap[0] = -1;
      ++pos;
    } else if (flagCount >= 1 && j == pos && secondFlag != 0) {
      classMap[j] = -1;
    } else {
      classMap[j] = (m++ + base) % total;
    }
  }
  const int64_t n = static_cast<int64_t>(c.maskHeight) * c.maskWidth;
  int32_t w = 0, backgroundChannel = -1, backgroundPlane = -1;
  for (int32_t j = 0; j < c.maskChannels; ++j) {
    // w counts written planes, so the planes after a skipped class move up by one. A skipChannel
    // of maskChannels or more skips nothing.
    if (static_cast<uint32_t>(j) == skipChannel) continue;
    if (classMap[j] == -1) {
      backgroundChannel = j, backgroundPlane = w++;
      continue;
    }
    for (int64_t i = 0; i < n; ++i) mask[w * n + i] = scoreByte(scores[classMap[j] * n + i]);
    ++w;
  }
  // A background has no score plane, so it gets 1 minus the scores of the classes after it. Where
  // the one winner kept 0.7 it gets 0.3, and where every one of them is 0 it gets 1.
  if (backgroundChannel >= 0) {
    for (int64_t i = 0; i < n; ++i) {
      float s = 0.0f;
      for (int32_t jj = backgroundChannel + 1; jj < c.maskChannels; ++jj)
        if (classMap[jj] >= 0) s += scores[classMap[jj] * n + i];
      mask[backgroundPlane * n + i] = scoreByte(1.0f - s);
    }
  }
  MMemFree(c.memoryManager, classMap);
  return kOk;
}

// Score plane 1 becomes the mask and plane 3 the guide. Boxes are found on the guide, then
// LunqKeepRegions works on the mask with them.
Status LunqRegionMask(Context& c, float* scores, uint8_t* mask) {
  if (scores == nullptr || mask == nullptr) return kBadArgument;
  const int64_t n = static_cast<int64_t>(c.maskHeight) * c.maskWidth;
  // Score plane 3 is the guide: both the driver's buffer (maskChannels planes) and the net's outputs
  // must reach it, or the guide would be read past the scores.
  uint64_t scoreElements = 0;
  for (int32_t k = 0; k < c.nets[0]->outputCount; ++k) scoreElements += c.nets[0]->outputs[k].elements();
  if (c.maskChannels < 4 || scoreElements < 4ull * static_cast<uint64_t>(n)) return kBadModel;
  if (const int32_t s = softmaxOutputs(c, scores, nullptr, 0)) return s;
  uint8_t* guide = allocBytes(c.memoryManager, static_cast<uint64_t>(n));
  if (guide == nullptr) return kNoMemory;
  // The mask is filled before the box search, so after a failed search it still holds plane 1 as
  // converted here.
  for (int64_t i = 0; i < n; ++i) mask[i] = scoreByte(scores[n + i]), guide[i] = scoreByte(scores[3 * n + i]);
  LunqBoxList boxes;
  if (LunqBoxListCreate(c.memoryManager, boxes) != kOk) {
    MMemFree(c.memoryManager, guide);
    return kNoMemory;
  }
  const int32_t found = LunqRegionBoxes(c.memoryManager, guide, boxes, c.maskHeight, c.maskWidth,
                                        kRegionThreshold, kRegionFraction);
  // The guide is needed only for the search and is released before the result is looked at, so
  // both outcomes free it.
  MMemFree(c.memoryManager, guide);
  // Without its box list the region step cannot run: the scratch failure is the one status reported.
  if (found == kOk)
    (void)LunqKeepRegions(c.memoryManager, mask, boxes, c.maskHeight, c.maskWidth, kRegionThreshold);
  LunqBoxListFree(c.memoryManager, boxes);
  return found;
}

}  // namespace vorta::lunq
