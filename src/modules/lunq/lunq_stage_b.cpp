// The channel writer of model 169 and stage B, the two-network matting path of kinds 12, 13, 14 and
// 16 and the one-network paths of kinds 17 and 18, with the rectangle and map helpers they share.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "modules/kovi/area_downscale.h"
#include "modules/kovi/morphology3x3.h"
#include "modules/kovi/whole_image_resize.h"
#include "modules/lunq/lunq_context.h"
#include "runtime/platform/memory_manager.h"

namespace vorta::lunq {
namespace {

// Turns an image and network scores into eight-bit mask planes. LunqRunToMask picks a path by the
// context's kind. The two-network path scores a resized copy of the image, cuts the result into a
// trimap, finds the box around everything that is not background, and runs the second net on that
// box only before its result is pasted or blended into the mask. The one-network paths fill the
// mask after a single run, and LunqChannelMask starts from scores that are already there.
// Rectangles include both their ends, so a width is right - left + 1, and planes are packed
// without row padding.
constexpr float kMostNegative = -3.4028235e38f;
// The lowest value LunqMaskBounds counts as covered. A trimap's 127 and 255 both pass, so a box
// found on a trimap encloses the unknown band as well as the sure foreground.
constexpr uint8_t kBoundsMin = 31;

// Four bytes a pixel: B, G, R of `bgr` and `extra`.
std::vector<uint8_t> withFourth(const uint8_t* bgr, const uint8_t* extra, int64_t n) {
  // `bgr` must hold 3 * n bytes and `extra` n bytes; pixel i of both lands at byte 4 * i.
  std::vector<uint8_t> out(4 * n);
  for (int64_t i = 0; i < n; ++i) std::memcpy(&out[4 * i], bgr + 3 * i, 3), out[4 * i + 3] = extra[i];
  return out;
}

// Hands `net` exactly `count` inputs: a net that declares another number is refused (5) before it
// runs, as its inputs would be read past the array or left unread.
int32_t runNet(NetBase& net, const uint8_t* const* inputs, int32_t count, float* const* outputs) {
  if (net.inputCount != count) return kBadModel;
  return net.Run(inputs, outputs, 0, nullptr);
}

// Runs `net` on an image and a plane: one four-byte input, or the two as inputs in the given order.
int32_t runImageAndPlane(NetBase& net, const uint8_t* bgr, const uint8_t* plane, int64_t n, float* out,
                         bool planeFirst) {
  float* outputs[1] = {out};
  if (net.inputCount == 1) {
    const std::vector<uint8_t> joined = withFourth(bgr, plane, n);
    const uint8_t* inputs[1] = {joined.data()};
    return runNet(net, inputs, 1, outputs);
  }
  // A net that declares neither one nor two inputs also comes this way and is refused by runNet's
  // count check.
  const uint8_t* inputs[2] = {planeFirst ? plane : bgr, planeFirst ? bgr : plane};
  return runNet(net, inputs, 2, outputs);
}

// Models whose trimap has thresholds of its own; the rows marked first win over the adaptive kind.
struct TrimapRow {
  int32_t modelId;
  TrimapParams params;
  bool first;
};
constexpr TrimapRow kTrimapRows[] = {
    {102, {245, 30, 4, 4}, true},  {1054, {245, 30, 4, 4}, true}, {7994, {250, 30, 5, 4}, false},
    {121, {250, 30, 5, 4}, false}, {105, {250, 30, 5, 5}, false},
};

// Coarse pass, trimap, box, refine pass, write-back, in that order. The refine net decides only
// the unknown band of the trimap; sure foreground and background are taken from the trimap itself.
int32_t twoNetMatting(Context& c, const uint8_t* input, uint8_t* mask) {
  void* mm = c.memoryManager;
  NetBase& coarseNet = *c.nets[0];
  // Kind 12 hands its coarse net one input, the others one or two, and the refine net takes one or two.
  const int32_t coarseMost = c.kind == kKindMatting ? 1 : 2;
  if (coarseNet.inputCount < 1 || coarseNet.inputCount > coarseMost || c.nets[1]->inputCount < 1 ||
      c.nets[1]->inputCount > 2)
    return kBadModel;
  const int32_t mw = c.maskWidth, mh = c.maskHeight;
  const auto w0 = static_cast<int32_t>(coarseNet.inputs[0].width),
             h0 = static_cast<int32_t>(coarseNet.inputs[0].height);
  const int64_t n0 = static_cast<int64_t>(w0) * h0, nm = static_cast<int64_t>(mw) * mh;
  std::vector<uint8_t> img0(3 * n0);
  KoviOFFSCREEN from{0x201, mw, mh, {const_cast<uint8_t*>(input)}, {3 * mw}};
  KoviOFFSCREEN to{0x201, w0, h0, {img0.data()}, {3 * w0}};
  // A refused resize leaves the coarse input at zero, which the net still scores; the run answers the net's
  // status.
  static_cast<void>(KoviResizeAreaBGR(&from, &to));
  // Two planes of n0 scores: the softmax below needs both, and the second one, from n0 on, becomes
  // the coarse mask.
  std::vector<float> scores0(2 * n0, 0.0f);
  const uint8_t* prior = c.kind == kKindMattingPrior ? c.priorMask : c.priorMask2;
  int32_t status;
  if (c.kind == kKindMatting) {
    const uint8_t* in[1] = {img0.data()};
    float* out[1] = {scores0.data()};
    status = runNet(coarseNet, in, 1, out);
  } else if (coarseNet.inputCount == 1) {
    // A joined four-byte input needs one prior value for each net pixel, so the prior is first
    // brought from inWidth x inHeight to the net's size. The two-input branch below hands the
    // prior over at its own size.
    std::vector<uint8_t> small(n0);
    if ((status = LunqResizePrior(mm, prior, c.inWidth, c.inHeight, small.data(), w0, h0)) != kOk)
      return status;
    status = runImageAndPlane(coarseNet, img0.data(), small.data(), n0, scores0.data(), false);
  } else {
    status = runImageAndPlane(coarseNet, img0.data(), prior, n0, scores0.data(), false);
  }
  // A failed coarse run leaves nothing to refine: its status is the call's.
  if (status != kOk) return status;
  // An activated output already holds probabilities; a second softmax would flatten them towards
  // one half.
  if (coarseNet.outputs[0].activated == 0 && LunqSoftmaxPlanes(mm, scores0.data(), w0, h0, 2) != kOk)
    return kNoMemory;
  std::vector<uint8_t> coarse(n0), tri0(n0), triFull(nm);
  for (int64_t i = 0; i < n0; ++i) coarse[i] = scoreByte(scores0[n0 + i]);
  const TrimapParams p = trimapParams(c, coarse.data(), w0, h0);
  LunqTrimap(coarse.data(), tri0.data(), h0, w0, p.hi, p.lo, p.erode, p.dilate);
  // Scratch shared by the resizes below that write mw or bw columns. It is sized for mw, the
  // widest of them, since the box lies inside the mask.
  std::vector<uint8_t> work(18ull * mw);
  status = ResizeGray8Bilinear(work.data(), 18 * mw, tri0.data(), w0, h0, w0, triFull.data(), mw, mh, mw);
  Rect box;
  std::vector<Rect> rects;
  // This kind starts from the whole coarse mask and later replaces only the refine rectangles. The
  // other kinds start from zero, so whatever lies outside the box stays background.
  if (c.kind == kKindMattingRects) {
    status = ResizeGray8Bilinear(work.data(), 18 * mw, coarse.data(), w0, h0, w0, mask, mw, mh, mw);
    LunqMaskBounds(triFull.data(), mh, mw, &box);
    // A mask under 2 x 2 leaves the box as it is.
    static_cast<void>(LunqAlignRect(mh, mw, &box));
    // Growing comes before merging because rectangles that were apart may overlap once they are
    // larger, and pixels shared by two rectangles would be blended twice. Aligning comes last, as
    // a union takes its edges from its parts.
    rects = LunqAlignRects(mh, mw,
                           LunqMergeRects(LunqExpandRects(c.refineRects, box, 0.55f, 0.65f, 0.55f, 0.3f)));
  } else {
    LunqMaskBounds(triFull.data(), mh, mw, &box);
    std::memset(mask, 0, nm);
  }
  // This uses the same limit as LunqMaskBounds. With no pixel reaching it the box is still
  // inverted, from mw - 1 to 0, and the width below would be 2 - mw, so the call has to end here
  // with the mask as filled above.
  if (std::none_of(triFull.begin(), triFull.end(), [](uint8_t v) { return v >= kBoundsMin; })) return status;

  NetBase& fineNet = *c.nets[1];
  const auto w1 = static_cast<int32_t>(fineNet.inputs[0].width),
             h1 = static_cast<int32_t>(fineNet.inputs[0].height);
  const int64_t n1 = static_cast<int64_t>(w1) * h1;
  const int32_t bw = box.right - box.left + 1, bh = box.bottom - box.top + 1;
  // Two sizes are in play: tri1, img1 and refined have the refine net's size, while boxMask has
  // the box's size in mask pixels.
  std::vector<uint8_t> tri1(n1), img1(3 * n1), refined(n1), boxMask(static_cast<size_t>(bw) * bh);
  // Trimap and image are cut with the same box and brought to the same size, so index i names the
  // same spot in tri1, img1 and scores1.
  if (LunqCropResizeGray(mm, triFull.data(), mw, mh, tri1.data(), w1, h1, &box) != kOk) return kNoMemory;
  if (LunqCropResizeBGR(mm, input, mw, mh, img1.data(), w1, h1, &box) != kOk) return kNoMemory;
  std::vector<float> scores1(n1, 0.0f);
  if (fineNet.inputCount == 1) {
    status = runImageAndPlane(fineNet, img1.data(), tri1.data(), n1, scores1.data(), false);
  } else {
    // With two inputs the refine net takes the trimap first and the image second, the reverse of
    // the coarse net's order.
    status = runImageAndPlane(fineNet, img1.data(), tri1.data(), n1, scores1.data(), true);
  }
  if (status != kOk) return status;
  const bool activated = fineNet.outputs[0].activated != 0;
  // The range starts inverted, so the first score sets both ends. It is used only for an output
  // that is not activated: with scores from -2 to 6, a score of 0 becomes (0 + 2) / 8 = 0.25.
  float lo1 = 3.4028235e38f, hi1 = kMostNegative;
  for (float v : scores1) lo1 = std::min(lo1, v), hi1 = std::max(hi1, v);
  for (int64_t i = 0; i < n1; ++i) {
    const uint8_t t = tri1[i];
    // Equal scores leave nothing to stretch: the unknown band takes them as they are.
    const float v = activated || hi1 == lo1 ? scores1[i] : (scores1[i] - lo1) / (hi1 - lo1);
    // Resizing has blurred the three trimap levels, so ranges are tested instead of exact values.
    // A pixel halfway between 127 and 255 is about 191 and still takes the net's score, while one
    // at 210 is set to 255.
    refined[i] = t > 200 ? 255 : t < 100 ? 0 : scoreByte(v);
  }
  // The refined plane goes back from the net's size to the box's size, so that one boxMask pixel
  // matches one mask pixel.
  status = ResizeGray8Bilinear(work.data(), 18 * mw, refined.data(), w1, h1, w1, boxMask.data(), bw, bh, bw);
  // The mask was cleared above, so the box is copied in whole, row by row, with no blending at its
  // border.
  if (c.kind != kKindMattingRects) {
    for (int32_t k = 0; k < bh; ++k)
      std::memcpy(mask + static_cast<int64_t>(box.top + k) * mw + box.left,
                  &boxMask[static_cast<size_t>(k) * bw], bw);
    return status;
  }
  for (const Rect& r : rects) {
    if (r.bottom < r.top) continue;
    // The fade is 5 percent of the shorter side, cut to a whole number: 10 pixels for a side of
    // 200, and 0 for a side under 20. With 0 the test d >= f holds everywhere, so the division by
    // f is never reached.
    const auto f = static_cast<int32_t>(std::min(r.right - r.left + 1, r.bottom - r.top + 1) * 0.05);
    for (int32_t y = r.top; y <= r.bottom; ++y)
      for (int32_t x = r.left; x <= r.right; ++x) {
        // d is the distance to the nearest edge that has to fade. An edge lying on the box's own
        // edge is left out, and with no fading edge d stays at its maximum, which copies the
        // refined value.
        int32_t d = INT32_MAX;
        if (r.top > box.top) d = std::min(d, y - r.top);
        if (r.bottom < box.bottom) d = std::min(d, r.bottom - y);
        if (r.left > box.left) d = std::min(d, x - r.left);
        if (r.right < box.right) d = std::min(d, r.right - x);
        const uint8_t b = boxMask[static_cast<size_t>(y - box.top) * bw + (x - box.left)];
        uint8_t& m = mask[static_cast<int64_t>(y) * mw + x];
        if (d >= f) {
          m = b;
        } else {
          // The weight rises from 0 at the rectangle's edge to 1 at distance f, so no seam shows
          // against the coarse mask. With f = 10 and d = 4, a coarse 100 and a refined 200 give
          // about 0.6 * 100 + 0.4 * 200 = 140.
          const float a = static_cast<float>(d) / static_cast<float>(f);
          m = static_cast<uint8_t>(static_cast<int32_t>((1 - a) * m + a * b));
        }
      }
  }
  return status;
}

// One run gives two results: a two-plane class score, which is cut into a trimap, and a one-plane
// detail score, which fills only the trimap's unknown pixels.
int32_t classAndDetail(Context& c, const uint8_t* input, uint8_t* mask) {
  NetBase& net = *c.nets[0];
  if (net.inputCount != 1) return kBadModel;
  const auto w0 = static_cast<int32_t>(net.inputs[0].width), h0 = static_cast<int32_t>(net.inputs[0].height);
  const int64_t n0 = static_cast<int64_t>(w0) * h0;
  // The map is written pixel for pixel into the mask, so the net's input may not hold more pixels.
  if (n0 > static_cast<int64_t>(c.maskWidth) * c.maskHeight) return kBadModel;
  std::vector<uint8_t> img(3 * n0), cls(n0), tri(n0);
  // The whole-image resize takes no scratch and answers 0.
  static_cast<void>(LunqResizeBGR(c.memoryManager, input, c.maskWidth, c.maskHeight, img.data(), w0, h0));
  std::vector<float> out0(2 * n0, 0.0f), out1(n0, 0.0f);
  const uint8_t* in[1] = {img.data()};
  float* outs[2] = {out0.data(), out1.data()};
  const int32_t status = runNet(net, in, 1, outs);
  if (LunqSoftmaxPlanes(c.memoryManager, out0.data(), w0, h0, 2) != kOk) return kNoMemory;
  // The mask comes from the first plane here, whereas twoNetMatting reads the second.
  for (int64_t i = 0; i < n0; ++i) cls[i] = scoreByte(out0[i]);
  LunqTrimap(cls.data(), tri.data(), h0, w0, 235, 40, 3, 3);
  // The map may hold fewer pixels than the mask, so the whole mask is cleared first and the rest
  // stays 0.
  std::memset(mask, 0, static_cast<size_t>(c.maskWidth) * c.maskHeight);
  for (int64_t i = 0; i < n0; ++i) {
    if (tri[i] == 0 || tri[i] == 255) {
      mask[i] = tri[i];
    } else {
      // The detail output is a raw score and goes through the logistic function: a score of 0
      // gives 255 / 2 = 127.5, stored as 127 after truncation.
      const float e = std::exp(-out1[i]);
      const float sum = 1.0f + e;
      mask[i] = static_cast<uint8_t>(saturate_trunc<int32_t>(255.0 / static_cast<double>(sum)));
    }
  }
  return status;
}

// Feeds one net the same picture twice, each time with the prior as the fourth byte: input 0 at
// full size, input 1 at the size the net declares for it. The prior must be inWidth x inHeight, as
// n pixels of it are read.
int32_t fullAndSmall(Context& c, const uint8_t* input, uint8_t* mask) {
  NetBase& net = *c.nets[0];
  if (net.inputs.size() < 2 || net.inputCount != 2) return kBadModel;
  const auto wb = static_cast<int32_t>(net.inputs[1].width), hb = static_cast<int32_t>(net.inputs[1].height);
  const int64_t nb = static_cast<int64_t>(wb) * hb, n = static_cast<int64_t>(c.inWidth) * c.inHeight;
  std::vector<uint8_t> small(3 * nb), prior(nb);
  // The whole-image resize takes no scratch and answers 0.
  static_cast<void>(LunqResizeBGR(c.memoryManager, input, c.maskWidth, c.maskHeight, small.data(), wb, hb));
  if (LunqResizePrior(c.memoryManager, c.priorMask, c.inWidth, c.inHeight, prior.data(), wb, hb) != kOk)
    return kNoMemory;
  const std::vector<uint8_t> full = withFourth(input, c.priorMask, n),
                             small4 = withFourth(small.data(), prior.data(), nb);
  const int64_t nm = static_cast<int64_t>(c.maskWidth) * c.maskHeight;
  std::vector<float> out(nm, 0.0f);
  const uint8_t* in[2] = {full.data(), small4.data()};
  float* outs[1] = {out.data()};
  const int32_t status = runNet(net, in, 2, outs);
  for (int64_t i = 0; i < nm; ++i) mask[i] = scoreByte(out[i]);
  return status;
}

}  // namespace

// Order of precedence: a table row marked first, then the adaptive rule, then a plain table row,
// then the defaults. Model 121 of the adaptive kind therefore gets the adaptive values, while
// model 102 keeps its row in either case.
TrimapParams trimapParams(const Context& c, const uint8_t* coarse, int32_t w0, int32_t h0) {
  const TrimapRow* row = nullptr;
  for (const TrimapRow& r : kTrimapRows)
    if (r.modelId == c.modelId) row = &r;
  if (row != nullptr && row->first) return row->params;
  if (c.kind == kKindMattingAdaptive) {
    Rect b;
    LunqMaskBounds(coarse, h0, w0, &b);
    const float rw = static_cast<float>(static_cast<double>(b.right - b.left + 1)) / static_cast<float>(w0);
    const float rh = static_cast<float>(static_cast<double>(b.bottom - b.top + 1)) / static_cast<float>(h0);
    // The smaller share of the plane covered by the mask scales the two counts, so a small subject
    // is not eaten away. A mask over 0.9 of the width and 0.5 of the height gives 2 and 3; full
    // cover gives 5 and 6. An empty plane has inverted bounds and ends at the floor of 2.
    const float r = std::min(rw, rh);
    return {247, 55, std::max(static_cast<int32_t>(5 * r), 2), std::max(static_cast<int32_t>(6 * r), 2)};
  }
  if (row != nullptr) return row->params;
  return {235, 40, 3, 3};
}

// Works in place on `channels` planes laid one after the other, so data must hold channels * width
// * height floats. The scratch is taken before the channel count is looked at, so a failed
// allocation answers kNoMemory with the data untouched.
Status LunqSoftmaxPlanes(void* mm, float* data, int32_t width, int32_t height, int32_t channels) {
  const int64_t n = static_cast<int64_t>(width) * height;
  auto* scratch = reinterpret_cast<float*>(allocBytes(mm, 8ull * n));
  if (scratch == nullptr) return kNoMemory;
  if (channels == 2) {
    for (int64_t i = 0; i < n; ++i) {
      // Taking the larger score away makes the larger exponential 1, so big scores cannot
      // overflow. Scores 1000 and 998 become 1 and 0.135, which gives 0.88 and 0.12.
      const float x0 = data[i], x1 = data[n + i], m = std::max(x0, x1);
      const float e0 = std::exp(x0 - m), e1 = std::exp(x1 - m), p0 = e0 / (e0 + e1);
      data[i] = p0, data[n + i] = 1.0f - p0;
    }
  } else if (channels >= 1) {
    float* maximum = scratch;
    float* sum = scratch + n;
    for (int64_t i = 0; i < n; ++i) maximum[i] = kMostNegative, sum[i] = 0.0f;
    for (int32_t c = 0; c < channels; ++c)
      for (int64_t i = 0; i < n; ++i) maximum[i] = std::max(maximum[i], data[c * n + i]);
    // Each exponential is stored and added to the pixel's sum in one pass; the division has to
    // wait until every channel is in the sum.
    for (int32_t c = 0; c < channels; ++c)
      for (int64_t i = 0; i < n; ++i) sum[i] += data[c * n + i] = std::exp(data[c * n + i] - maximum[i]);
    for (int32_t c = 0; c < channels; ++c)
      for (int64_t i = 0; i < n; ++i) data[c * n + i] /= sum[i];
  }
  MMemFree(mm, scratch);
  return kOk;
}

// Writes the score planes as bytes, leaving out channel `skip`. Scores that are not activated are
// overwritten with their softmax.
Status LunqChannelMask(Context& c, float* scores, uint8_t* mask, int32_t skip) {
  if (scores == nullptr || mask == nullptr) return kBadArgument;
  if (c.nets[0]->outputs[0].activated == 0)
    if (const int32_t s =
            LunqSoftmaxPlanes(c.memoryManager, scores, c.maskWidth, c.maskHeight, c.maskChannels))
      return s;
  const int64_t n = static_cast<int64_t>(c.maskHeight) * c.maskWidth;
  int64_t p = 0;
  for (int32_t ch = 0; ch < c.maskChannels; ++ch) {
    // p moves on only for planes that are written, so the mask has no gap: three channels with
    // skip 0 put channels 1 and 2 in planes 0 and 1. A skip outside the channel range, such as -1,
    // writes them all.
    if (ch == skip) continue;
    for (int64_t i = 0; i < n; ++i) mask[p * n + i] = scoreByte(scores[ch * n + i]);
    ++p;
  }
  return kOk;
}

Status LunqRunToMask(Context& c, const uint8_t* input, uint8_t* mask) {
  if (input == nullptr || mask == nullptr) return kBadArgument;
  // These kinds index nets[1], so the list must hold two nets before twoNetMatting is entered.
  if (kindIn(c.kind, {kKindMatting, kKindMattingAdaptive, kKindMattingRects, kKindMattingPrior}))
    return c.nets.size() < 2 ? kBadModel : twoNetMatting(c, input, mask);
  if (c.kind == kKindClassDetail) return classAndDetail(c, input, mask);
  if (c.kind == kKindFullSmall) return fullAndSmall(c, input, mask);
  return kBadArgument;
}

// Builds a three-level map: 255 for sure foreground, 127 for unknown, 0 for background. Eroding
// the sure area and dilating the possible one widens the unknown band on both sides of the
// outline, one 3 x 3 step for each count.
void LunqTrimap(const uint8_t* src, uint8_t* dst, int32_t h, int32_t w, int32_t hi, int32_t lo,
                int32_t erodeCount, int32_t dilateCount) {
  const int64_t n = static_cast<int64_t>(w) * h;
  std::vector<uint8_t> sure(n), possible(n), work(n);
  // Both limits are strict. With 235 and 40, a value of 236 is sure, 41 is possible and 40 is
  // background.
  for (int64_t i = 0; i < n; ++i) sure[i] = src[i] > hi ? 255 : 0, possible[i] = src[i] > lo ? 255 : 0;
  // A plane under 2 x 2 keeps its values.
  for (int32_t k = 0; k < dilateCount; ++k)
    static_cast<void>(Dilate3x3(possible.data(), possible.data(), work.data(), w, h));
  for (int32_t k = 0; k < erodeCount; ++k)
    static_cast<void>(Erode3x3(sure.data(), sure.data(), work.data(), w, h));
  // Sure is tested first, because a sure pixel is normally possible as well.
  for (int64_t i = 0; i < n; ++i) dst[i] = sure[i] == 255 ? 255 : possible[i] == 255 ? 127 : 0;
}

// Finds the smallest rectangle around the values of at least kBoundsMin. When there are none it
// answers false and leaves the inverted start value in `out`, so a caller must check before using
// it as a size.
bool LunqMaskBounds(const uint8_t* plane, int32_t h, int32_t w, Rect* out) {
  *out = {w - 1, h - 1, 0, 0};
  bool found = false;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      if (plane[static_cast<int64_t>(y) * w + x] >= kBoundsMin) {
        out->left = std::min(out->left, x), out->top = std::min(out->top, y);
        out->right = std::max(out->right, x), out->bottom = std::max(out->bottom, y);
        found = true;
      }
  return found;
}

// Moves a rectangle to an even left and top and an odd right and bottom, which makes both sides
// even: columns 3 to 8 become 2 to 7. Swapped ends are put in order and clamped to the image
// first.
Status LunqAlignRect(int32_t h, int32_t w, Rect* r) {
  if (h < 2 || w < 2) return kBadArgument;
  int32_t l = std::clamp(std::min(r->left, r->right), 0, w - 1),
          rr = std::clamp(std::max(r->left, r->right), 0, w - 1);
  int32_t t = std::clamp(std::min(r->top, r->bottom), 0, h - 1),
          b = std::clamp(std::max(r->top, r->bottom), 0, h - 1);
  l &= ~1, t &= ~1;
  if (rr % 2 == 0) --rr;
  if (b % 2 == 0) --b;
  // Shrinking can empty a rectangle one pixel wide: 4 to 4 becomes 4 to 3, and this widens it to 4
  // to 5. In an image 5 wide, column 5 does not exist, so the pair then moves to 2 to 3.
  if (l > rr) rr += 2;
  if (t > b) b += 2;
  // An end one past the image (a cut of the last column of an odd width) moves back inside.
  if (rr > w - 1) l -= 2, rr -= 2;
  if (b > h - 1) t -= 2, b -= 2;
  *r = {std::max(l, 0), std::max(t, 0), rr, b};
  return kOk;
}

std::vector<Rect> LunqAlignRects(int32_t h, int32_t w, std::vector<Rect> list) {
  // A plane under 2 x 2 leaves its rectangles as they are.
  for (Rect& r : list) static_cast<void>(LunqAlignRect(h, w, &r));
  return list;
}

// The scratch depends on the target width only, at 12 bytes a column. Apart from kNoMemory, the
// status is the resize's own.
Status LunqResizePrior(void* mm, const uint8_t* src, int32_t srcW, int32_t srcH, uint8_t* dst, int32_t dstW,
                       int32_t dstH) {
  uint8_t* work = allocBytes(mm, 12ull * dstW);
  if (work == nullptr) return kNoMemory;
  const int32_t s = ResizeGray8Bilinear(work, 12 * dstW, src, srcW, srcH, srcW, dst, dstW, dstH, dstW);
  MMemFree(mm, work);
  return s;
}

// A null `r` takes the whole plane. Otherwise the rectangle must lie inside the plane and not be
// inverted, since the rows are copied without clipping.
Status LunqCropResizeGray(void* mm, const uint8_t* src, int32_t srcW, int32_t srcH, uint8_t* dst,
                          int32_t dstW, int32_t dstH, const Rect* r) {
  const Rect box = r != nullptr ? *r : Rect{0, 0, srcW - 1, srcH - 1};
  const int32_t bw = box.right - box.left + 1, bh = box.bottom - box.top + 1;
  uint8_t* cut = allocBytes(mm, static_cast<uint64_t>(bw) * bh);
  if (cut == nullptr) return kNoMemory;
  for (int32_t y = 0; y < bh; ++y)
    std::memcpy(cut + static_cast<int64_t>(y) * bw, src + static_cast<int64_t>(box.top + y) * srcW + box.left,
                bw);
  const int32_t s = LunqResizePrior(mm, cut, bw, bh, dst, dstW, dstH);
  MMemFree(mm, cut);
  return s;
}

// A crop whose scratch cannot be had answers 4 and writes nothing: answering 0 would hand the refine
// net a picture that was never made.
Status LunqCropResizeBGR(void* mm, const uint8_t* src, int32_t srcW, int32_t /*srcH*/, uint8_t* dst,
                         int32_t dstW, int32_t dstH, const Rect* r) {
  // The rectangle is required here, with no whole-image default, and must lie inside the image.
  const Rect& box = *r;
  const int32_t bw = box.right - box.left + 1, bh = box.bottom - box.top + 1;
  uint8_t* cut = allocBytes(mm, 3ull * bw * bh);
  if (cut == nullptr) return kNoMemory;
  for (int32_t y = 0; y < bh; ++y)
    std::memcpy(cut + 3ll * y * bw, src + 3ll * ((box.top + y) * static_cast<int64_t>(srcW) + box.left),
                3ll * bw);
  ResizePixelArea8(cut, 3 * bw, bw, bh, dst, 3 * dstW, dstW, dstH, 3, 2);
  MMemFree(mm, cut);
  return kOk;
}

Status LunqResizeBGR(void* /*mm*/, const uint8_t* src, int32_t srcW, int32_t srcH, uint8_t* dst, int32_t dstW,
                     int32_t dstH) {
  ResizePixelArea8(src, 3 * srcW, srcW, srcH, dst, 3 * dstW, dstW, dstH, 3, 2);
  return kOk;
}

// Each side grows by its own fraction of the rectangle's original size and is then cut to
// `bounds`. With fl and fr at 0.5, columns 100 to 199 become 50 to 249.
std::vector<Rect> LunqExpandRects(const std::vector<Rect>& in, Rect bounds, float fl, float ft, float fr,
                                  float fb) {
  std::vector<Rect> out;
  for (const Rect& r : in) {
    const auto w = static_cast<float>(r.right - r.left + 1), h = static_cast<float>(r.bottom - r.top + 1);
    out.push_back({std::max(static_cast<int32_t>(static_cast<float>(r.left) - w * fl), bounds.left),
                   std::max(static_cast<int32_t>(static_cast<float>(r.top) - h * ft), bounds.top),
                   std::min(static_cast<int32_t>(static_cast<float>(r.right) + w * fr), bounds.right),
                   std::min(static_cast<int32_t>(static_cast<float>(r.bottom) + h * fb), bounds.bottom)});
  }
  return out;
}

// Replaces overlapping rectangles by their common bounding box until no two in the result overlap.
// Ends are inclusive, so 0 to 10 and 10 to 20 join, while 0 to 10 and 11 to 20 stay apart.
std::vector<Rect> LunqMergeRects(const std::vector<Rect>& in) {
  std::vector<Rect> out;
  for (Rect n : in) {
    bool took = true;
    while (took && !out.empty()) {
      // Each union makes n larger, so it may now reach a rectangle that was passed over earlier in
      // the same pass. The list is searched again until a whole pass takes nothing.
      took = false;
      for (size_t i = 0; i < out.size();) {
        const Rect& e = out[i];
        if (e.left <= n.right && n.left <= e.right && e.top <= n.bottom && n.top <= e.bottom) {
          // The union is stored in n before the erase, because e refers to the element being
          // removed.
          n = {std::min(n.left, e.left), std::min(n.top, e.top), std::max(n.right, e.right),
               std::max(n.bottom, e.bottom)};
          out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
          took = true;
        } else {
          ++i;
        }
      }
    }
    out.push_back(n);
  }
  return out;
}

}  // namespace vorta::lunq
