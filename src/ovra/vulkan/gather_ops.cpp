// The data-movement classes: Crop (943), Padding (944), Padding3D (951), Permute (950), Transpose
// (916), ShuffleChannel (925), Depth2Space (924), Space2Depth (926), Tile (946), StridedSlice (947)
// and ResizeNearestNeighbor (838). Each is one kernel over every batch item that fetches each output
// element from its place in the input (gather.glsl). The stated push blocks are followed by the
// shapes and depths of both tensors and the words a block cannot carry: the padding mode, the axis order, and
// the resolved starts and strides of a strided slice.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 56;
constexpr uint32_t kPermuteEnvSize = 60;
constexpr uint32_t kPermuteCodeWord = 3;
constexpr uint32_t kPermuteLocalWord = 4;
constexpr uint32_t kFitZ = 32;
constexpr uint32_t kLastPadMode = 3;
constexpr uint32_t kLastBlockMode = 1;
constexpr Access kAccess[] = {Access::kRead, Access::kWrite};

// Layer words of the records that these classes read.
constexpr uint32_t kCropX = 8, kCropY = 9;
constexpr uint32_t kPermuteOrder = 8;
constexpr uint32_t kTransposeOrder = 10;
constexpr uint32_t kShuffleGroup = 8;
constexpr uint32_t kBlockSize = 9, kBlockMode = 11;
constexpr uint32_t kSliceAxes = 8, kSliceBegin = 13, kSliceStride = 23;
constexpr uint32_t kNearestMode = 8, kCornerMode = 1;

// Where the pads of a padding record lie: the mode, the value, and the first word of each pair of
// pads (before, after) of n, c, h, w and d (0: the record has none).
struct PadWords {
  uint32_t mode, value, n, c, h, w, d;
};
constexpr PadWords kPadding{8, 9, 10, 12, 14, 16, 0};
constexpr PadWords kPadding3D{8, 17, 9, 15, 11, 13, 18};

enum class Local { kFitChannels, kFit32, kChoose };

struct Mover {
  uint32_t id;
  const char* shader;
  Local local;
  /// 0, or 101 with a log line when the layer is not served.
  uint32_t (*check)(const VkOp& op);
  std::vector<uint32_t> (*stated)(const VkOp& op);
  std::vector<uint32_t> (*extra)(const VkOp& op);
  std::vector<uint32_t> (*constants)(const VkOp& op);
  /// The program for 8-bit tensors, when it is another one.
  const char* byteShader = nullptr;
  /// Whether the program moves depth slices (the others keep each one where it is).
  bool movesDepth = false;
};

const Tensor& in(const VkOp& op) { return *op.input(); }
const Tensor& out(const VkOp& op) { return *op.output(); }

uint32_t refuse(const VkOp& op, const char* what) {
  const Tensor &i = in(op), &t = out(op);
  std::printf("Vulkan %s: %ux%ux%ux%u into %ux%ux%ux%u is not served.\n", what, i.n, i.c, i.h, i.w, t.n, t.c,
              t.h, t.w);
  return kZelNUnsupported;
}

bool sameItems(const VkOp& op) { return in(op).n == out(op).n; }
bool samePlane(const VkOp& op) { return in(op).h == out(op).h && in(op).w == out(op).w; }

// --- The stated blocks

std::vector<uint32_t> shapesBlock(const VkOp& op) {
  const Tensor &i = in(op), &t = out(op);
  return {i.w, i.h, slices(i.c), t.w, t.h, slices(t.c)};
}

std::vector<uint32_t> shapesAndChannelsBlock(const VkOp& op) {
  std::vector<uint32_t> b = shapesBlock(op);
  b.push_back(out(op).c);
  return b;
}

std::vector<uint32_t> cropBlock(const VkOp& op) {
  const Tensor &i = in(op), &t = out(op);
  return {3,
          i.w,
          i.h,
          slices(i.c) * i.n,
          i.w * i.h,
          3,
          t.w,
          t.h,
          slices(t.c) * t.n,
          t.w * t.h,
          op.layerWord(kCropX),
          op.layerWord(kCropY),
          0};
}

template <const PadWords& P>
std::vector<uint32_t> padBlock(const VkOp& op) {
  std::vector<uint32_t> b = shapesBlock(op);
  b.insert(b.end(), {op.layerWord(P.w), op.layerWord(P.h), op.layerWord(P.value)});
  return b;
}

std::vector<uint32_t> permuteBlock(const VkOp& op) {
  std::vector<uint32_t> b = shapesBlock(op);
  b.push_back(op.words()[kPermuteCodeWord]);
  return b;
}

std::vector<uint32_t> transposeBlock(const VkOp& op) { return {out(op).w, out(op).h, slices(out(op).c)}; }

std::vector<uint32_t> shuffleBlock(const VkOp& op) {
  const Tensor &i = in(op), &t = out(op);
  return {i.w, i.h, i.c, t.w, t.h, slices(t.c), op.layerWord(kShuffleGroup)};
}

std::vector<uint32_t> stridedBlock(const VkOp& op) {
  const Tensor &i = in(op), &t = out(op);
  return {i.w,
          i.h,
          slices(i.c) * i.n,
          t.w,
          t.h,
          slices(t.c) * t.n,
          op.layerWord(kSliceBegin + 3),
          op.layerWord(kSliceBegin + 2),
          op.layerWord(kSliceBegin + 1),
          op.layerWord(kSliceStride + 3),
          op.layerWord(kSliceStride + 2),
          op.layerWord(kSliceStride + 1)};
}

// The CPU operator's ratios: (in - 1) / (out - 1) for corner alignment, in / out otherwise, in f32.
uint32_t nearestRatio(uint32_t mode, uint32_t inSize, uint32_t outSize) {
  const bool corners = mode == kCornerMode && outSize >= 2;
  const float ratio = corners ? static_cast<float>(inSize - 1) / static_cast<float>(outSize - 1)
                              : static_cast<float>(inSize) / static_cast<float>(outSize);
  return std::bit_cast<uint32_t>(ratio);
}

std::vector<uint32_t> nearestBlock(const VkOp& op) {
  const Tensor &i = in(op), &t = out(op);
  const uint32_t mode = op.layerWord(kNearestMode);
  return planeShapesThen(i, t, {mode, nearestRatio(mode, i.w, t.w), nearestRatio(mode, i.h, t.h)});
}

// --- The words after the shapes

std::vector<uint32_t> none(const VkOp&) { return {}; }

bool bytesOut(const VkOp& op) { return out(op).dataType == static_cast<uint32_t>(DType::kUint8); }

// The byte of an 8-bit output nearest to a real pad value (halves away from zero), within 0 to 255;
// NaN when the output's scale or the value cannot give one.
double padByte(const VkOp& op, uint32_t valueWord) {
  const Tensor& t = out(op);
  const double q = std::round(double{std::bit_cast<float>(op.layerWord(valueWord))} / t.scale) + t.zeroPoint;
  return t.scale > 0.0f && std::isfinite(q) ? std::clamp(q, 0.0, 255.0) : NAN;
}

// The mode, then the pads before of the items, the channels and the depth slices; for 8-bit tensors
// the pad byte.
template <const PadWords& P>
std::vector<uint32_t> padMode(const VkOp& op) {
  std::vector<uint32_t> words = {op.layerWord(P.mode), op.layerWord(P.n), op.layerWord(P.c),
                                 P.d == 0 ? 0 : op.layerWord(P.d)};
  if (bytesOut(op)) words.push_back(static_cast<uint32_t>(padByte(op, P.value)));
  return words;
}

// The order of a permutation in memory order (n, c, d, h, w): a 4-D order of dims indices (n, c, h,
// w) keeps the depth where it is; a Transpose with one zero among its five entries is already one.
constexpr uint32_t kMemoryOf[4] = {0, 1, 3, 4};
constexpr uint32_t kUnknownAxis = 5;

bool fiveDTranspose(const VkOp& op) {
  uint32_t zeros = 0;
  for (uint32_t k = 0; k < 5; ++k) zeros += op.layerWord(kTransposeOrder + k) == 0 ? 1 : 0;
  return zeros == 1;
}

template <uint32_t First>
std::vector<uint32_t> axisOrder(const VkOp& op) {
  if (First == kTransposeOrder && fiveDTranspose(op)) {
    std::vector<uint32_t> order;
    for (uint32_t k = 0; k < 5; ++k) order.push_back(op.layerWord(First + k));
    return order;
  }
  std::vector<uint32_t> order(5, 2);
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t a = op.layerWord(First + k);
    order[kMemoryOf[k]] = a < 4 ? kMemoryOf[a] : kUnknownAxis;
  }
  return order;
}

// The start and stride of every axis, by dims index (n, c, h, w, d), as the layer's shape rule takes
// them: a 4-D input names dims indices in its first four slots, a volume memory-order axes (n, c, d,
// h, w) in all five; each start and stride sits at the slot's axis in its array, and a negative start
// counts from one past the end.
struct SliceBox {
  int32_t begin[5] = {0, 0, 0, 0, 0};
  int32_t stride[5] = {1, 1, 1, 1, 1};
};

SliceBox sliceBox(const VkOp& op) {
  constexpr uint32_t kAxis5DMap[5] = {0, 1, 4, 2, 3};
  const Tensor& i = in(op);
  const uint32_t dims[5] = {i.n, i.c, i.h, i.w, i.d};
  const uint32_t slots = i.d >= 2 ? 5 : i.d == 1 ? 4 : 0;
  SliceBox box;
  for (uint32_t s = 0; s < slots; ++s) {
    const auto a = static_cast<int32_t>(op.layerWord(kSliceAxes + s));
    if (a < 0 || a > 4) continue;
    const uint32_t at = i.d >= 2 ? kAxis5DMap[a] : static_cast<uint32_t>(a);
    int64_t begin = static_cast<int32_t>(op.layerWord(kSliceBegin + static_cast<uint32_t>(a)));
    if (begin < 0) begin += int64_t{dims[at]} + 1;
    box.begin[at] = static_cast<int32_t>(std::clamp<int64_t>(begin, INT32_MIN, INT32_MAX));
    box.stride[at] = static_cast<int32_t>(op.layerWord(kSliceStride + static_cast<uint32_t>(a)));
  }
  return box;
}

std::vector<uint32_t> sliceStarts(const VkOp& op) {
  const SliceBox box = sliceBox(op);
  std::vector<uint32_t> w;
  for (int32_t b : box.begin) w.push_back(static_cast<uint32_t>(b));
  for (int32_t s : box.stride) w.push_back(static_cast<uint32_t>(s));
  return w;
}

std::vector<uint32_t> blockConstants(const VkOp& op) {
  return {op.layerWord(kBlockSize), op.layerWord(kBlockMode)};
}

// --- The checks

uint32_t checkCrop(const VkOp& op) {
  const bool fits = op.inputCount() == 1 && sameItems(op) && in(op).c == out(op).c;
  return fits ? kZelNOk : refuse(op, "Crop of a colour image");
}

// Any pads, of every axis the record has, in a known mode; the program folds each place back into an
// input that has every extent.
template <const PadWords& P>
uint32_t checkPad(const VkOp& op) {
  const Tensor& i = in(op);
  const bool fits = op.layerWord(P.mode) <= kLastPadMode && i.n >= 1 && i.c >= 1 && i.h >= 1 && i.w >= 1;
  if (!fits) return refuse(op, "Padding of an empty input or in an unknown mode");
  if (bytesOut(op) && std::isnan(padByte(op, P.value))) {
    std::printf("Vulkan Padding (8-bit): the pad value has no byte in an output of scale %g.\n",
                double{out(op).scale});
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// The order must be a permutation of the five axes, and the output the input so permuted.
bool permutes(const VkOp& op, const std::vector<uint32_t>& order) {
  const Tensor &i = in(op), &t = out(op);
  const uint32_t inDims[5] = {i.n, i.c, std::max(i.d, 1u), i.h, i.w};
  const uint32_t outDims[5] = {t.n, t.c, std::max(t.d, 1u), t.h, t.w};
  uint32_t seen = 0;
  for (uint32_t k = 0; k < 5; ++k) {
    if (order[k] > 4 || outDims[k] != inDims[order[k]]) return false;
    seen |= 1u << order[k];
  }
  return seen == 0x1F;
}

uint32_t checkPermute(const VkOp& op) {
  return permutes(op, axisOrder<kPermuteOrder>(op)) ? kZelNOk : refuse(op, "Permute");
}

// Two zeros among the five entries make a 4-D order (the fifth entry unused), one a 5-D order; the
// layer's shape rule refuses any other count.
uint32_t checkTranspose(const VkOp& op) {
  uint32_t zeros = 0;
  for (uint32_t k = 0; k < 5; ++k) zeros += op.layerWord(kTransposeOrder + k) == 0 ? 1 : 0;
  return (zeros == 1 || zeros == 2) && permutes(op, axisOrder<kTransposeOrder>(op)) ? kZelNOk
                                                                                    : refuse(op, "Transpose");
}

uint32_t checkShuffle(const VkOp& op) {
  const uint32_t groups = op.layerWord(kShuffleGroup);
  const bool fits =
      groups >= 1 && in(op).c % groups == 0 && in(op).c == out(op).c && sameItems(op) && samePlane(op);
  return fits ? kZelNOk : refuse(op, "ShuffleChannel");
}

// `spatial` is B times `deep` in height and width with B^2 times fewer channels.
bool blocksFit(const VkOp& op, const Tensor& spatial, const Tensor& deep) {
  const uint32_t b = op.layerWord(kBlockSize);
  return b >= 1 && op.layerWord(kBlockMode) <= kLastBlockMode && sameItems(op) &&
         deep.c == b * b * spatial.c && spatial.h == deep.h * b && spatial.w == deep.w * b;
}
uint32_t checkDepth2Space(const VkOp& op) {
  return blocksFit(op, out(op), in(op)) ? kZelNOk : refuse(op, "Depth2Space");
}
uint32_t checkSpace2Depth(const VkOp& op) {
  return blocksFit(op, in(op), out(op)) ? kZelNOk : refuse(op, "Space2Depth");
}

uint32_t checkTile(const VkOp& op) {
  const Tensor& i = in(op);
  const bool fits = i.n >= 1 && i.c >= 1 && i.h >= 1 && i.w >= 1;
  return fits ? kZelNOk : refuse(op, "Tile of an empty input");
}

// Slices whose every taken place lies inside the input. The shape rule counts the places b, b + s, ...
// below the end: it divides by a zero stride and walks no place backwards, so strides below 1 are
// not served, nor starts that stay before the input or places past it.
uint32_t checkStridedSlice(const VkOp& op) {
  const Tensor &i = in(op), &t = out(op);
  const SliceBox box = sliceBox(op);
  const uint32_t inDims[5] = {i.n, i.c, i.h, i.w, std::max(i.d, 1u)};
  const uint32_t outDims[5] = {t.n, t.c, t.h, t.w, std::max(t.d, 1u)};
  bool fits = true;
  for (uint32_t a = 0; a < 5; ++a) {
    const int64_t last = int64_t{box.begin[a]} + int64_t{box.stride[a]} * (int64_t{outDims[a]} - 1);
    fits = fits && box.stride[a] >= 1 && box.begin[a] >= 0 && (outDims[a] == 0 || last < inDims[a]);
  }
  return fits ? kZelNOk : refuse(op, "StridedSlice with a stride below 1 or places outside the input");
}

uint32_t checkNearest(const VkOp& op) {
  const bool fits = sameItems(op) && in(op).c == out(op).c && in(op).h >= 1 && in(op).w >= 1;
  return fits ? kZelNOk : refuse(op, "ResizeNearestNeighbor");
}

constexpr Mover kMovers[] = {
    {kVkResizeNearestClass, "resize_nearest_neighbor", Local::kChoose, checkNearest, nearestBlock, none,
     nullptr, "resize_nearest_neighbor_quant"},
    {kVkTransposeClass, "transpose", Local::kFit32, checkTranspose, transposeBlock,
     axisOrder<kTransposeOrder>, nullptr, "transpose_quant", true},
    {kVkDepth2SpaceClass, "depth_to_space", Local::kChoose, checkDepth2Space, shapesBlock, none,
     blockConstants},
    {kVkDepth2SpaceQuantClass, "depth_to_space_quant", Local::kFit32, checkDepth2Space,
     shapesAndChannelsBlock, none, blockConstants},
    {kVkShuffleChannelClass, "shufflechannel", Local::kFit32, checkShuffle, shuffleBlock, none, nullptr,
     "shufflechannel_quant"},
    {kVkSpace2DepthClass, "space_to_depth", Local::kFit32, checkSpace2Depth, shapesBlock, none,
     blockConstants, "space_to_depth_quant"},
    {kVkCropClass, "crop", Local::kFitChannels, checkCrop, cropBlock, none, nullptr, "crop_quant"},
    {kVkPaddingClass, "pad", Local::kFitChannels, checkPad<kPadding>, padBlock<kPadding>, padMode<kPadding>,
     nullptr, "pad_quant"},
    {kVkTileClass, "tile", Local::kFitChannels, checkTile, shapesBlock, none, nullptr, "tile_quant", true},
    {kVkStridedSliceClass, "strided_slice", Local::kFitChannels, checkStridedSlice, stridedBlock, sliceStarts,
     nullptr, "strided_slice_quant", true},
    {kVkPermuteClass, "permute", Local::kFitChannels, checkPermute, permuteBlock, axisOrder<kPermuteOrder>,
     nullptr, "permute_quant", true},
    {kVkPadding3DClass, "pad", Local::kFitChannels, checkPad<kPadding3D>, padBlock<kPadding3D>,
     padMode<kPadding3D>, nullptr, "pad_quant", true},
};

constexpr const Mover& rowOf(uint32_t id) {
  for (const Mover& m : kMovers) {
    if (m.id == id) return m;
  }
  return kMovers[0];
}

std::vector<Data*> objectsOf(const VkOp& op) { return {dataOf(op.input()), dataOf(op.output())}; }

std::vector<uint32_t> pushOf(const VkOp& op, const Mover& m) {
  const Tensor &i = in(op), &t = out(op);
  std::vector<uint32_t> push = m.stated(op);
  push.insert(push.end(), {i.w, i.h, i.c, i.n, t.w, t.h, t.c, t.n, i.d, t.d});
  const std::vector<uint32_t> extra = m.extra(op);
  push.insert(push.end(), extra.begin(), extra.end());
  return push;
}

// The whole output, volumes with every depth slice of each channel slice.
void moverGlobal(const VkOp& op, uint32_t global[3]) {
  wholeOutput(op, global);
  global[2] *= std::max(out(op).d, 1u);
}

uint32_t build(const VkOp& op, const Mover& m) {
  const Tensor& t = out(op);
  if (in(op).dataType != t.dataType) return refuse(op, m.shader);
  const bool bytes = t.dataType == static_cast<uint32_t>(DType::kUint8);
  if (!m.movesDepth && std::max(in(op).d, 1u) != std::max(t.d, 1u)) return refuse(op, m.shader);
  RETURN_OVRA(m.check(op));
  const std::vector<Data*> objects = objectsOf(op);
  const std::vector<uint32_t> constants = m.constants != nullptr ? m.constants(op) : std::vector<uint32_t>{};
  const uint32_t localWord = m.id == kVkPermuteClass ? kPermuteLocalWord : kLocalWord;
  KernelSpec spec{bytes && m.byteShader != nullptr ? m.byteShader : m.shader,
                  objects,
                  kAccess,
                  constants,
                  static_cast<uint32_t>(pushOf(op, m).size()),
                  {},
                  {},
                  t.dataType};
  moverGlobal(op, spec.global);
  switch (m.local) {
    case Local::kFitChannels: storedOrFit(op, (t.c + 7) / 8, spec.local, localWord); break;
    case Local::kFit32: storedOrFit(op, kFitZ, spec.local, localWord); break;
    case Local::kChoose: storedOrChoose(op, spec.global, spec.local, localWord); break;
  }
  return buildKernel(op, kPipelineWord, spec);
}

template <uint32_t Id>
constexpr KernelClass kClass{kPipelineWord, onRow<rowOf, build, Id>,  moverGlobal,
                             objectsOf,     onRow<rowOf, pushOf, Id>, kAccess};

template <uint32_t Id, uint32_t Size = kEnvSize>
constexpr OpEnvDef moverDef() {
  return kernelClassDef<Id, Size, kClass<Id>>();
}

}  // namespace

const OpEnvDef kVkResizeNearestDef = moverDef<kVkResizeNearestClass>();
const OpEnvDef kVkTransposeDef = moverDef<kVkTransposeClass>();
const OpEnvDef kVkDepth2SpaceDef = moverDef<kVkDepth2SpaceClass>();
const OpEnvDef kVkShuffleChannelDef = moverDef<kVkShuffleChannelClass>();
const OpEnvDef kVkSpace2DepthDef = moverDef<kVkSpace2DepthClass>();
const OpEnvDef kVkCropDef = moverDef<kVkCropClass>();
const OpEnvDef kVkPaddingDef = moverDef<kVkPaddingClass>();
const OpEnvDef kVkTileDef = moverDef<kVkTileClass>();
const OpEnvDef kVkStridedSliceDef = moverDef<kVkStridedSliceClass>();
const OpEnvDef kVkPermuteDef = moverDef<kVkPermuteClass, kPermuteEnvSize>();
const OpEnvDef kVkPadding3DDef = moverDef<kVkPadding3DClass>();
const OpEnvDef kVkDepth2SpaceQuantDef = moverDef<kVkDepth2SpaceQuantClass>();

}  // namespace vorta::ovra::vk
