// Stage A: the first net of the model, fed as its kind asks (the image alone, or interleaved or
// side by side with the prior planes), its scores left in the driver's buffer; some kinds then update
// a prior plane, keep a recurrent state, or decode instances.

#include <cmath>
#include <cstring>
#include <vector>

#include "modules/lunq/lunq_context.h"
#include "runtime/platform/memory_manager.h"

namespace vorta::lunq {
namespace {

// Runs the model's first net on one image and leaves the scores in the caller's buffer.
// LunqRunScores switches on the context's kind: plain kinds call the net directly, most kinds with
// prior planes go through runWithPlanes, and the recurrent and instance kinds have their own
// helpers. Prior masks and recurrent state live in the context. Where a kind rewrites them after
// the run, the next call reads the result, so its frames must be passed in order. PriorRule names
// the ways scores become the next prior.
enum class PriorRule { kGreater, kHalf, kCopy, kNone, kNotGreater };

struct PriorRuleRow {
  int32_t modelId;
  PriorRule rule;
};
constexpr PriorRuleRow kPriorRules[] = {
    {151, PriorRule::kGreater},  {5057, PriorRule::kGreater}, {8000, PriorRule::kGreater},
    {8001, PriorRule::kGreater}, {8002, PriorRule::kGreater}, {8011, PriorRule::kGreater},
    {8012, PriorRule::kGreater}, {8201, PriorRule::kGreater}, {8208, PriorRule::kGreater},
    {8209, PriorRule::kGreater}, {8215, PriorRule::kGreater}, {8304, PriorRule::kGreater},
    {3, PriorRule::kHalf},       {1003, PriorRule::kHalf},    {8020, PriorRule::kCopy},
    {8021, PriorRule::kCopy},    {8034, PriorRule::kCopy},    {8035, PriorRule::kCopy},
    {8040, PriorRule::kCopy},    {8041, PriorRule::kCopy},    {152, PriorRule::kNone},
    {153, PriorRule::kNone},     {8022, PriorRule::kNone},    {8023, PriorRule::kNone},
};

// The two models of two prior planes whose scores update the last mask: by halves, or stretched.
constexpr int32_t kHalfPriorModel = 957, kStretchedPriorModel = 2006;

// A model missing from the table gets kNotGreater, not kNone, so its prior is still updated.
PriorRule priorRule(int32_t modelId) {
  for (const PriorRuleRow& row : kPriorRules)
    if (row.modelId == modelId) return row.rule;
  return PriorRule::kNotGreater;
}

// Truncates rather than rounds: a score of 0 gives 127.5 and so 127.
uint8_t sigmoidByte(float x) {
  const float e = std::exp(-x);
  const float sum = 1.0f + e;
  return static_cast<uint8_t>(saturate_trunc<int64_t>(255.0 * (1.0 / static_cast<double>(sum))));
}

void updatePrior(Context& c, PriorRule rule, const float* scores) {
  if (c.priorMask == nullptr || rule == PriorRule::kNone) return;
  const int64_t n = static_cast<int64_t>(c.maskHeight) * c.maskWidth;
  const bool activated = c.nets[0]->outputs[0].activated != 0;
  for (int64_t i = 0; i < n; ++i) {
    // Plane 1 follows plane 0 directly in the buffer, so n + i is the same pixel in the second
    // plane.
    const float d = scores[i] - scores[n + i];
    switch (rule) {
      // A tie counts as not greater. Scores 0.4 and 0.6 give d = -0.2: this rule writes 0, kHalf
      // 127 and kNotGreater 255.
      case PriorRule::kGreater: c.priorMask[i] = d <= 0 ? 0 : 255; break;
      case PriorRule::kHalf: c.priorMask[i] = d <= 0 ? 127 : 0; break;
      case PriorRule::kNotGreater: c.priorMask[i] = d <= 0 ? 255 : 0; break;
      case PriorRule::kCopy:
        c.priorMask[i] = activated ? scoreByte(scores[i]) : sigmoidByte(scores[i]);
        break;
      case PriorRule::kNone: break;
    }
  }
}

// Model 2006: plane 0 becomes the two-class probability and the prior its stretched copy.
void updatePriorStretched(Context& c, float* scores) {
  const int64_t n = static_cast<int64_t>(c.maskHeight) * c.maskWidth;
  // hi may start at 0 because the probabilities computed below are not negative.
  float lo = 3.4028235e38f, hi = 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    const float a = std::exp(scores[i]), b = std::exp(scores[n + i]);
    // Overwrites plane 0 in place, so the mask writer that runs later reads the probability
    // instead of the net's score. Plane 1 keeps its values.
    scores[i] = a / (a + b);
    lo = std::min(lo, scores[i]), hi = std::max(hi, scores[i]);
  }
  // Stretches lo..hi to 0..255: lo = 0.2 and hi = 0.7 give s = 510, and 0.6 becomes about 204. On
  // a flat plane hi equals lo and s is unusable, so the loop writes 0 without reading it.
  const float s = 255.0f / (hi - lo);
  for (int64_t i = 0; i < n; ++i)
    c.priorMask[i] = hi == lo ? 0 : static_cast<uint8_t>(saturate_trunc<int64_t>((scores[i] - lo) * s));
}

// Interleaves the image's bytes (`imageBytes` a pixel) with extra planes into one buffer.
std::vector<uint8_t> interleave(const Context& c, const uint8_t* image,
                                std::initializer_list<const uint8_t*> planes, int64_t imageBytes) {
  const int64_t n = static_cast<int64_t>(c.inHeight) * c.inWidth;
  // Bytes for one pixel in the joined buffer. Three image bytes and two planes give 5, so pixel 4
  // starts at byte 20, its plane bytes at 23 and 24.
  const auto width = static_cast<int64_t>(imageBytes + planes.size());
  std::vector<uint8_t> out(n * width);
  for (int64_t i = 0; i < n; ++i) {
    std::memcpy(&out[i * width], image + imageBytes * i, imageBytes);
    int64_t k = imageBytes;
    for (const uint8_t* p : planes) out[i * width + k++] = p[i];
  }
  return out;
}

// Runs nets[0] on the image and `planes`, interleaved for a one-input net, else as separate inputs.
int32_t runWithPlanes(Context& c, const uint8_t* image, std::initializer_list<const uint8_t*> planes,
                      float* scores, int64_t imageBytes = 3) {
  NetBase& net = *c.nets[0];
  float* outputs[1] = {scores};
  // The joined buffer is local and lives through the Run call. A net with several inputs gets the
  // original pointers instead, image first and planes in the order given, which must match the
  // order of the net's inputs.
  if (net.inputCount == 1) {
    const std::vector<uint8_t> joined = interleave(c, image, planes, imageBytes);
    const uint8_t* inputs[1] = {joined.data()};
    return net.Run(inputs, outputs, 0, nullptr);
  }
  std::vector<const uint8_t*> inputs = {image};
  inputs.insert(inputs.end(), planes.begin(), planes.end());
  return net.Run(inputs.data(), outputs, 0, nullptr);
}

int32_t recurrentRun(Context& c, const uint8_t* image, float* scores) {
  NetBase& net = *c.nets[0];
  uint64_t bytes = 0;
  if (net.GetStateSize(&bytes) != 0) return kBadModel;
  const uint8_t* inputs[1] = {image};
  float* outputs[1] = {scores};
  // Each mode has its own pair of state buffers, and the two are not mixed.
  const bool initMode = c.stateInitMode == kStateFromNetValues;
  uint8_t* in = initMode ? c.initStateIn : c.stateIn;
  uint8_t* out = initMode ? c.initStateOut : c.stateOut;
  const int32_t status = initMode ? net.RunWithInitState(inputs, in, out, outputs, 0, nullptr)
                                  : net.RunWithState(inputs, in, out, outputs);
  // The new state becomes the input of the next call. Without this copy each frame would start
  // from the same old state.
  std::memcpy(in, out, bytes);
  return status;
}

int32_t instanceRun(Context& c, const uint8_t* image, float* scores) {
  NetBase& net = *c.nets[0];
  const uint8_t* inputs[2] = {image, nullptr};
  float* outputs[2] = {c.outScores0, c.outScores1};
  const int32_t status = net.Run(inputs, outputs, 0, nullptr);
  const TensorDesc& cats = net.outputs[0];
  const TensorDesc& masks = net.outputs[1];
  const Instances found =
      LunqDecodeInstances(c.outScores1, c.outScores0, static_cast<int32_t>(masks.height),
                          static_cast<int32_t>(masks.width), static_cast<int32_t>(cats.height),
                          static_cast<int32_t>(cats.channels), 500, 10, 0.55f, 0.8f, 0.7f, 0.5f, 0);
  // Instances go into the score planes while they fit in the buffer and name a plane of the output.
  const uint64_t plane = static_cast<uint64_t>(masks.height) * masks.width;
  // Counted in floats, not bytes. With a mask of 256 x 256 x 1 there is room for 65536, so four
  // instance planes of 128 x 128 fit and a fifth ends the loop. Planes not filled keep the zeros
  // the driver put there.
  const uint64_t room = static_cast<uint64_t>(c.maskHeight) * c.maskWidth * c.maskChannels;
  for (size_t k = 0; k < found.cells.size(); ++k) {
    const auto cell = static_cast<uint64_t>(found.cells[k]);
    if ((k + 1) * plane > room || cell >= masks.channels) break;
    std::memcpy(scores + k * plane, c.outScores1 + cell * plane, plane * sizeof(float));
  }
  return status;
}

}  // namespace

Status LunqRunScores(Context& c, const uint8_t* input, float* scores) {
  if (input == nullptr || scores == nullptr) return kBadArgument;
  const auto kind = static_cast<uint32_t>(c.kind);
  // The cast makes a negative kind a very large number, so it leaves here too, with success and
  // the scores untouched.
  if (kind > kKindRefineRects) return kOk;
  NetBase& net = *c.nets[0];
  const uint64_t bytes = 4ull * c.maskHeight * c.maskWidth * c.maskChannels;
  float* outputs[1] = {scores};
  const uint8_t* image[1] = {input};
  switch (kind) {
    case kKindImage:
    case kKindImageSingle: return net.Run(image, outputs, 0, nullptr);
    // The input arrives as B, G, R; this kind's net gets a copy with the first and third bytes
    // exchanged, and the caller's image stays as it was.
    case kKindImageRgb: {
      const int64_t n = static_cast<int64_t>(c.inHeight) * c.inWidth;
      uint8_t* swapped = allocBytes(c.memoryManager, 3 * n);
      if (swapped == nullptr) return kNoMemory;
      for (int64_t i = 0; i < n; ++i)
        swapped[3 * i] = input[3 * i + 2], swapped[3 * i + 1] = input[3 * i + 1],
                    swapped[3 * i + 2] = input[3 * i];
      const uint8_t* in[1] = {swapped};
      const int32_t status = net.Run(in, outputs, 0, nullptr);
      MMemFree(c.memoryManager, swapped);
      return status;
    }
    case kKindRecurrent: return recurrentRun(c, input, scores);
    case kKindPrior: {
      // The net has to read the prior left by the previous call, so the update comes after the
      // run.
      const int32_t status = runWithPlanes(c, input, {c.priorMask}, scores);
      updatePrior(c, priorRule(c.modelId), scores);
      return status;
    }
    case kKindPrior2:
    case kKindPrior2Single: return runWithPlanes(c, input, {c.priorMask2}, scores);
    case kKindTwoPriors: {
      const int32_t status = runWithPlanes(c, input, {c.priorMask, c.priorMask2}, scores);
      if (c.modelId == kHalfPriorModel) updatePrior(c, PriorRule::kHalf, scores);
      // This also changes the scores that are about to be returned, not just the prior.
      if (c.modelId == kStretchedPriorModel) updatePriorStretched(c, scores);
      return status;
    }
    case kKindPrior2Gray: {
      const uint8_t* in[3] = {input, c.priorMask2, c.grayImage.ppu8Plane[0]};
      return net.Run(in, outputs, 0, nullptr);
    }
    case kKindInstances: return instanceRun(c, input, scores);
    case kKindMultiOutput: {
      float* outs[5] = {};
      uint64_t offset = 0;
      // The outputs lie one after another in the score buffer: if the first has 1000 elements, the
      // second starts at scores + 1000. Together they must fit in the size the mask dimensions
      // give.
      for (int32_t k = 0; k < net.outputCount && k < 5; ++k) {
        outs[k] = scores + offset;
        offset += net.outputs[k].elements();
      }
      return net.Run(image, outs, 0, nullptr);
    }
    case kKindRefineRects:
      // With no rectangles to refine the net is not run, and the all-zero scores count as a
      // successful result.
      if (c.refineRects.empty()) {
        std::memset(scores, 0, bytes);
        return kOk;
      }
      return runWithPlanes(c, input, {c.priorMask2}, scores, 1);  // a gray image: one byte a pixel
    default:
      // Kinds without a net of their own leave defined scores, not the buffer's old contents.
      std::memset(scores, 0, bytes);
      return kOk;
  }
}

}  // namespace vorta::lunq
