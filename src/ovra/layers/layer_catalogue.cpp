#include "ovra/layers/layer_catalogue.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "ovra/format/codes.h"
#include "ovra/format/layer_object.h"
#include "ovra/layers/shape_rules.h"

namespace vorta::ovra::layers {
namespace {

constexpr uint32_t F(float x) { return std::bit_cast<uint32_t>(x); }

// A parameter word whose default is not 0; every other byte of a new record is cleared.
struct Word {
  uint16_t at;
  uint32_t value;
};

struct LayerClass {
  uint32_t opType;
  uint32_t id;
  const char* name;
};

constexpr LayerClass kLayerClasses[] = {
#define OVRA_LAYER_CLASS(opType, id, name) {opType, id, name},
#include "ovra/format/layer_classes.inc"
#undef OVRA_LAYER_CLASS
};

// The record of a layer class; row I of kRows belongs to row I of kLayerClasses.
struct Row {
  uint32_t opType;
  uint32_t size;
  bool inPlace;
  ShapeRule rule;
  Word defaults[11];
};

template <uint32_t HeightAt, uint32_t WidthAt, int32_t Channels, PlaneForm Planes>
uint32_t cropResize(const ShapeView& v) {
  return cropResizeShape(v, HeightAt, WidthAt, Channels, Planes);
}

// OpType, record size, in place, shape rule, non-zero defaults.
constexpr Row kRows[] = {
    {0,
     88,
     false,
     outputShape,
     {{40, 20}, {48, 1}, {52, 1}, {56, 1}, {60, 1}, {64, 1}, {68, 1}, {72, 1}, {76, 1}, {80, 1}, {84, 1}}},
    {1,
     104,
     false,
     inputShape,
     {{40, 20}, {48, 1}, {52, 1}, {56, 1}, {60, 1}, {64, 1}, {68, 1}, {72, 1}, {76, 1}, {80, 1}, {84, 1}}},
    {2,
     172,
     false,
     convShape,
     {{48, 1}, {52, 1}, {56, 1}, {60, 1}, {64, 1}, {68, 1}, {72, 1}, {76, 1}, {100, 1}}},
    {3, 120, false, poolingShape, {{48, 1}, {52, 1}, {56, 1}, {60, 1}}},
    {4, 76, true, copy5Shape, {}},
    {5, 96, false, innerProductShape, {{40, 1}, {48, 1}, {52, 1}, {56, 1}, {60, 1}}},
    {6, 592, false, softmaxShape, {{32, 1}, {36, 1}, {40, 1}}},
    {7, 124, false, permuteShape, {{36, 2}, {40, 3}, {44, 1}, {84, 4}, {88, 1}}},
    {8, 69, true, flattenShape, {}},
    {9, 116, false, concatShape, {{32, 1}, {76, 22}}},
    {10, 84, true, reshapeShape, {{32, 1}, {36, 1}, {40, 1}, {44, 1}, {52, 1}}},
    {11, 320, false, copy5Shape, {}},
    {12, 68, false, noShape, {}},
    {13, 64, false, copy5Shape, {}},
    {14, 68, true, copy4Shape, {}},
    {15, 116, false, eltwiseShape, {{32, 1}, {76, 22}}},
    {16, 72, true, copy5Shape, {}},
    {17, 160, false, sliceShape, {}},
    {18, 76, false, copy4Shape, {{32, 1}}},
    {19, 72, false, upSampleShape, {{32, F(1.0f)}, {36, 2}}},
    {20, 488, false, priorBoxShape, {{440, F(0.5f)}, {448, 1}}},
    {21, 171, false, deconvShape, {{48, 1}, {52, 1}, {56, 1}, {60, 1}, {64, 1}, {68, 1}, {72, 1}, {76, 1}}},
    {23, 81, false, resizeBilinearShape, {{61, 1}}},
    {24, 68, true, copy4Shape, {}},
    {25, 80, true, copy5Shape, {}},
    {26, 104, false, padding3dShape, {}},
    {27, 112, false, transposeShape, {}},
    {28, 76, false, depth2SpaceShape, {{36, 1}}},
    {29, 76, false, space2DepthShape, {{36, 1}}},
    {30, 80, true, storedDims32Shape, {{32, 1}, {36, 1}, {40, 1}, {44, 1}}},
    {31, 64, false, copy4Shape, {}},
    {32, 100, false, storedDims52Shape, {{32, 2}, {52, 1}, {56, 1}, {60, 1}, {64, 1}}},
    {33, 88, false, resizeNearestShape, {}},
    {34, 76, true, copy5Shape, {}},
    {35, 76, false, copy4Shape, {}},
    {36, 92, false, reductionShape, {}},
    {37, 100, false, copy4Shape, {}},
    {38, 72, false, semiPlanarToRgbShape, {}},
    {39, 80, false, copy5Shape, {}},
    {40, 116, false, shuffleChannelConcatShape, {{32, 1}, {76, 22}}},
    {41, 100, false, copy4Shape, {{64, 1}}},
    {42, 72, false, rgbToYuvShape, {}},
    {43, 320, false, copy4Shape, {}},
    {44, 64, false, clampShape, {}},
    {45, 88, false, unpoolingShape, {}},
    {46, 65, false, copy5Shape, {{32, 2}}},
    {47, 80, false, copy5Shape, {{36, 1}}},
    {48, 84, false, tileShape, {}},
    {49, 64, false, copy4Shape, {}},
    {50, 80, false, axpyShape, {{40, 22}}},
    {51,
     116,
     false,
     detectionOutputShape,
     {{36, 1}, {48, F(0.3f)}, {52, 1}, {56, F(1.0f)}, {60, 1}, {68, 0xFFFFFFFFu}}},
    {52, 76, false, copy4Shape, {}},
    {53, 72, false, copy4Shape, {}},
    {54, 88, false, opType54Shape, {}},
    {55, 76, false, copy4Shape, {}},
    {56, 76, false, upSample3dShape, {{32, 1}, {36, 1}, {40, 1}}},
    {57,
     192,
     false,
     conv3dShape,
     {{48, 1}, {52, 1}, {60, 1}, {64, 1}, {72, 1}, {76, 1}, {84, 1}, {88, 1}, {120, 1}}},
    {58, 76, false, channelGrowthShape, {{36, 1}}},
    {59, 64, false, equalSelectShape, {}},
    {60, 68, false, copy5Shape, {}},
    {61,
     144,
     false,
     stridedSliceShape,
     {{32, 0xFFFFFFFFu},
      {36, 0xFFFFFFFFu},
      {40, 0xFFFFFFFFu},
      {44, 0xFFFFFFFFu},
      {48, 0xFFFFFFFFu},
      {92, 1},
      {96, 1},
      {100, 1},
      {104, 1},
      {108, 1}}},
    {62, 84, false, copy5Shape, {{32, 5}}},
    {63, 76, false, copy5Shape, {{32, F(2.0f)}, {36, 1}, {40, F(1e-12f)}}},
    {64, 84, false, noShape, {}},
    {65, 144, false, pooling3dShape, {}},
    {66, 68, false, fixPointShape, {{32, 1}}},
    {67, 68, false, unfixPointShape, {{32, 1}}},
    {68, 104, false, paddingShape, {}},
    {69, 80, false, cropShape, {}},
    {70, 68, false, copy5Shape, {}},
    {71, 68, false, yv12ToRgbShape, {}},
    {72, 72, false, copy5Shape, {{32, F(1.0f)}}},
    {73, 96, false, cropResize<60, 56, 3, PlaneForm::kYvu>, {}},
    {74, 92, false, cropResize<56, 52, 0, PlaneForm::kSingle>, {}},
    {75, 68, false, rgbToYuvShape, {}},
    {76, 68, false, yuvPlanarToRgbShape, {}},
    {77, 68, false, rgbToYuvShape, {}},
    {78, 68, false, yuvPlanarToRgbShape, {}},
    {79, 68, false, rgbToYuvShape, {}},
    {80, 68, false, packedToRgbShape, {}},
    {81, 68, false, rgbToYuyvShape, {}},
    {82, 76, false, storedWidthShape, {}},
    {83, 96, false, cropResize<60, 56, 3, PlaneForm::kYuv>, {}},
    {84, 100, false, storedSizeShape, {}},
    {85, 116, false, cropResize<76, 80, 0, PlaneForm::kSingle>, {}},
    {86, 68, false, batch2SpaceShape, {{32, 1}}},
    {87, 72, false, space2BatchShape, {{32, 1}}},
    {88, 120, false, cropResize<76, 80, 3, PlaneForm::kYvu>, {}},
    {89, 96, false, cropResize<60, 56, 3, PlaneForm::kSemiPlanar>, {}},
    {90, 120, false, cropResize<76, 80, 3, PlaneForm::kSemiPlanar>, {}},
    {91, 96, false, cropResize<60, 56, 3, PlaneForm::kYuv>, {}},
    {92, 120, false, cropResize<76, 80, 3, PlaneForm::kYuv>, {}},
    {93, 96, false, cropResize<60, 56, 3, PlaneForm::kSingle>, {}},
    {94, 120, false, cropResize<76, 80, 3, PlaneForm::kSingle>, {}},
    {95, 68, false, toGrayShape, {}},
    {96, 64, false, toGrayShape, {}},
    {97, 64, false, packedToGrayShape, {}},
    {98, 120, false, cropResize<76, 80, 1, PlaneForm::kSingle>, {}},
    {99, 116, false, cropResize<76, 80, 1, PlaneForm::kSingle>, {}},
    {100, 116, false, cropResize<76, 80, 1, PlaneForm::kSingle>, {}},
    {101, 120, false, cropResize<76, 80, 3, PlaneForm::kYuv>, {}},
    {102, 64, false, matMulShape, {}},
    {103, 76, false, pairedStoredSizeShape, {}},
    {104, 68, false, argExtremumShape, {}},
    {105, 80, false, threeToOneCopy5Shape, {}},
    {106, 64, false, copy5Shape, {}},
    {107, 76, false, gridSampleShape, {}},
    {108, 68, false, argExtremumShape, {}},
    {109, 68, true, copy5Shape, {}},
    {110, 64, false, twoToOneCopy5Shape, {}},
    {111, 72, false, gatherShape, {}},
    {112, 72, false, twoWaySplitShape, {}},
    {113, 92, false, storedChannelsShape, {}},
    {114, 68, false, opType114Shape, {}},
    {115, 84, false, copy5Shape, {}},
    {116, 72, false, copy5Shape, {}},
    {117, 64, false, semiPlanarToRgbShape, {}},
    {118, 80, false, cropToRgbShape, {}},
    {119, 92, false, cropResize<56, 52, 3, PlaneForm::kSemiPlanar>, {}},
    {120, 64, false, packedToRgbShape, {}},
    {121, 92, false, cropResize<56, 52, 3, PlaneForm::kSingle>, {}},
    {122, 64, false, packedToGrayShape, {}},
    {123, 116, false, cropResize<76, 80, 0, PlaneForm::kSingle>, {}},
    {124, 68, false, packedToRgbShape, {}},
    {125, 96, false, cropResize<60, 56, 3, PlaneForm::kSingle>, {}},
    {126, 120, false, cropResize<76, 80, 3, PlaneForm::kSingle>, {}},
    {127, 68, false, copy5Shape, {}},
    {128, 68, false, manyToOneCopy5Shape, {}},
    {129, 104, false, im2colShape, {{32, 1}, {36, 1}, {40, 1}, {44, 1}, {48, 1}, {52, 1}}},
    {130, 64, false, inverseShape, {}},
};
constexpr size_t kRowCount = std::size(kRows);
static_assert(
    kRowCount == std::size(kLayerClasses) &&
        [] {
          for (size_t i = 0; i < kRowCount; ++i) {
            if (kRows[i].opType != kLayerClasses[i].opType) return false;
          }
          return true;
        }(),
    "each layer class row needs its record, in the same order");

template <size_t I>
void initRow(Net* net, void* object) {
  constexpr const Row& row = kRows[I];
  ZelN_LayerInitCommon(net, object);
  auto* bytes = static_cast<uint8_t*>(object);
  std::memset(bytes + kLayerHeadSize, 0, row.size - kLayerHeadSize);
  for (const Word& w : row.defaults) {
    if (w.at != 0) store<uint32_t>(bytes, w.at, w.value);
  }
  static_cast<LayerHead*>(object)->typeWord = tagOf(kLayerClasses[I].id);
}

template <size_t I>
uint32_t inferRow(Net* net, uint32_t layer) {
  if (layer == 0) return kZelNOk;
  return kRows[I].rule(ShapeView(net, layer));
}

template <size_t... I>
constexpr std::array<LayerDef, sizeof...(I)> makeDefs(std::index_sequence<I...>) {
  return {LayerDef{{kRows[I].size, initRow<I>, ZelN_LayerReleaseCommon},
                   kRows[I].opType,
                   kRows[I].inPlace ? ZelN_LayerInPlace : ZelN_LayerNotInPlace,
                   inferRow<I>}...};
}

constexpr LayerDef kBaseDef = {
    {kLayerHeadSize, ZelN_LayerInitCommon, ZelN_LayerReleaseCommon}, 0, nullptr, nullptr};
constexpr auto kDefs = makeDefs(std::make_index_sequence<kRowCount>());

template <size_t... I>
constexpr std::array<LayerType, 1 + sizeof...(I)> makeTypes(std::index_sequence<I...>) {
  return {
      LayerType{0, kBaseLayerClass, kLayerHeadSize, "Base", &kBaseDef},
      LayerType{kRows[I].opType, kLayerClasses[I].id, kRows[I].size, kLayerClasses[I].name, &kDefs[I]}...};
}
constexpr auto kTypes = makeTypes(std::make_index_sequence<kRowCount>());

// Positions in kTypes sorted by class id, for the lookup by id.
constexpr auto kById = [] {
  std::array<uint16_t, kTypes.size()> order{};
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint16_t>(i);
  std::sort(order.begin(), order.end(), [](uint16_t a, uint16_t b) { return kTypes[a].id < kTypes[b].id; });
  return order;
}();

// Positions in kTypes by OpType (0 = none; OpType 0 is the Output layer, not the base class).
constexpr uint32_t kLargestOpType = 130;
constexpr auto kByOpType = [] {
  std::array<uint16_t, kLargestOpType + 1> index{};
  for (size_t i = 1; i < kTypes.size(); ++i) index[kTypes[i].opType] = static_cast<uint16_t>(i);
  return index;
}();

static_assert(kTypes.size() == 131);
static_assert([] {
  for (size_t i = 1; i < kById.size(); ++i) {
    if (kTypes[kById[i - 1]].id >= kTypes[kById[i]].id) return false;
  }
  for (const Row& row : kRows) {
    for (const Word& w : row.defaults) {
      if (w.at != 0 && (w.at < kLayerHeadSize || w.at + 4u > row.size)) return false;
    }
  }
  return true;
}());

}  // namespace

const LayerDef* layerDefById(uint32_t id) {
  const auto* found = std::lower_bound(kById.begin(), kById.end(), id, [](uint16_t position, uint32_t key) {
    return kTypes[position].id < key;
  });
  if (found == kById.end() || kTypes[*found].id != id) return nullptr;
  return kTypes[*found].def;
}

const LayerType* layerTypeOf(uint32_t opType) {
  if (opType > kLargestOpType) return nullptr;
  const uint16_t position = kByOpType[opType];
  return position == 0 ? nullptr : &kTypes[position];
}

std::span<const LayerType> layerTypes() { return kTypes; }

}  // namespace vorta::ovra::layers
