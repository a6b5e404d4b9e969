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

struct Row {
  uint32_t opType;
  uint32_t id;
  uint32_t size;
  bool inPlace;
  const char* name;
  ShapeRule rule;
  Word defaults[11];
};

template <uint32_t HeightAt, uint32_t WidthAt, int32_t Channels, PlaneForm Planes>
uint32_t cropResize(const ShapeView& v) {
  return cropResizeShape(v, HeightAt, WidthAt, Channels, Planes);
}

// OpType, class id, record size, in place, name, shape rule, non-zero defaults.
constexpr Row kRows[] = {
    {0,
     8,
     88,
     false,
     "Output",
     outputShape,
     {{40, 20}, {48, 1}, {52, 1}, {56, 1}, {60, 1}, {64, 1}, {68, 1}, {72, 1}, {76, 1}, {80, 1}, {84, 1}}},
    {1,
     7,
     104,
     false,
     "Input",
     inputShape,
     {{40, 20}, {48, 1}, {52, 1}, {56, 1}, {60, 1}, {64, 1}, {68, 1}, {72, 1}, {76, 1}, {80, 1}, {84, 1}}},
    {2,
     2,
     172,
     false,
     "Conv",
     convShape,
     {{48, 1}, {52, 1}, {56, 1}, {60, 1}, {64, 1}, {68, 1}, {72, 1}, {76, 1}, {100, 1}}},
    {3, 4, 120, false, "Pooling", poolingShape, {{48, 1}, {52, 1}, {56, 1}, {60, 1}}},
    {4, 5, 76, true, "ReLU", copy5Shape, {}},
    {5, 3, 96, false, "InnerProduct", innerProductShape, {{40, 1}, {48, 1}, {52, 1}, {56, 1}, {60, 1}}},
    {6, 6, 592, false, "Softmax", softmaxShape, {{32, 1}, {36, 1}, {40, 1}}},
    {7, 29, 124, false, "Permute", permuteShape, {{36, 2}, {40, 3}, {44, 1}, {84, 4}, {88, 1}}},
    {8, 30, 69, true, "Flatten", flattenShape, {}},
    {9, 31, 116, false, "Concat", concatShape, {{32, 1}, {76, 22}}},
    {10, 37, 84, true, "Reshape", reshapeShape, {{32, 1}, {36, 1}, {40, 1}, {44, 1}, {52, 1}}},
    {11, 38, 320, false, "Sigmoid", copy5Shape, {}},
    {12, 34, 68, false, "OpType12", noShape, {}},
    {13, 41, 64, false, "Dequantize", copy5Shape, {}},
    {14, 43, 68, true, "Identity", copy4Shape, {}},
    {15, 46, 116, false, "Eltwise", eltwiseShape, {{32, 1}, {76, 22}}},
    {16, 49, 72, true, "PReLU", copy5Shape, {}},
    {17, 52, 160, false, "Slice", sliceShape, {}},
    {18, 58, 76, false, "ShuffleChannel", copy4Shape, {{32, 1}}},
    {19, 55, 72, false, "UpSample", upSampleShape, {{32, F(1.0f)}, {36, 2}}},
    {20, 63, 488, false, "PriorBox", priorBoxShape, {{440, F(0.5f)}, {448, 1}}},
    {21,
     61,
     171,
     false,
     "DeConv",
     deconvShape,
     {{48, 1}, {52, 1}, {56, 1}, {60, 1}, {64, 1}, {68, 1}, {72, 1}, {76, 1}}},
    {23, 117, 81, false, "ResizeBilinear", resizeBilinearShape, {{61, 1}}},
    {24, 121, 68, true, "OpType24", copy4Shape, {}},
    {25, 122, 80, true, "Scale", copy5Shape, {}},
    {26, 136, 104, false, "Padding3D", padding3dShape, {}},
    {27, 139, 112, false, "Transpose", transposeShape, {}},
    {28, 141, 76, false, "Depth2Space", depth2SpaceShape, {{36, 1}}},
    {29, 192, 76, false, "Space2Depth", space2DepthShape, {{36, 1}}},
    {30, 181, 80, true, "OpType30", storedDims32Shape, {{32, 1}, {36, 1}, {40, 1}, {44, 1}}},
    {31, 183, 64, false, "OpType31", copy4Shape, {}},
    {32, 185, 100, false, "OpType32", storedDims52Shape, {{32, 2}, {52, 1}, {56, 1}, {60, 1}, {64, 1}}},
    {33, 195, 88, false, "ResizeNearestNeighbor", resizeNearestShape, {}},
    {34, 204, 76, true, "ReLU6", copy5Shape, {}},
    {35, 206, 76, false, "InstanceNorm", copy4Shape, {}},
    {36, 232, 92, false, "Reduction", reductionShape, {}},
    {37, 237, 100, false, "Normalize", copy4Shape, {}},
    {38, 239, 72, false, "NV21ToRGB", semiPlanarToRgbShape, {}},
    {39, 240, 80, false, "OpType39", copy5Shape, {}},
    {40, 242, 116, false, "ShuffleChannelConcat", shuffleChannelConcatShape, {{32, 1}, {76, 22}}},
    {41, 250, 100, false, "UnNormalize", copy4Shape, {{64, 1}}},
    {42, 271, 72, false, "RGBToNV21", rgbToYuvShape, {}},
    {43, 294, 320, false, "TanH", copy4Shape, {}},
    {44, 297, 64, false, "Clamp", clampShape, {}},
    {45, 299, 88, false, "Unpooling", unpoolingShape, {}},
    {46, 304, 65, false, "Math", copy5Shape, {{32, 2}}},
    {47, 306, 80, false, "GroupNorm", copy5Shape, {{36, 1}}},
    {48, 308, 84, false, "Tile", tileShape, {}},
    {49, 313, 64, false, "OpType49", copy4Shape, {}},
    {50, 324, 80, false, "Axpy", axpyShape, {{40, 22}}},
    {51,
     341,
     116,
     false,
     "DetectionOutput",
     detectionOutputShape,
     {{36, 1}, {48, F(0.3f)}, {52, 1}, {56, F(1.0f)}, {60, 1}, {68, 0xFFFFFFFFu}}},
    {52, 343, 76, false, "HardSwish", copy4Shape, {}},
    {53, 380, 72, false, "OpType53", copy4Shape, {}},
    {54, 391, 88, false, "OpType54", opType54Shape, {}},
    {55, 411, 76, false, "OpType55", copy4Shape, {}},
    {56, 440, 76, false, "UpSample3D", upSample3dShape, {{32, 1}, {36, 1}, {40, 1}}},
    {57,
     442,
     192,
     false,
     "Conv3D",
     conv3dShape,
     {{48, 1}, {52, 1}, {60, 1}, {64, 1}, {72, 1}, {76, 1}, {84, 1}, {88, 1}, {120, 1}}},
    {58, 444, 76, false, "OpType58", channelGrowthShape, {{36, 1}}},
    {59, 460, 64, false, "EqualSelect", equalSelectShape, {}},
    {60, 463, 68, false, "OpType60", copy5Shape, {}},
    {61,
     466,
     144,
     false,
     "StridedSlice",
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
    {62, 580, 84, false, "OpType62", copy5Shape, {{32, 5}}},
    {63, 584, 76, false, "NormalizeNN", copy5Shape, {{32, F(2.0f)}, {36, 1}, {40, F(1e-12f)}}},
    {64, 593, 84, false, "ExternalOp", noShape, {}},
    {65, 594, 144, false, "Pooling3D", pooling3dShape, {}},
    {66, 611, 68, false, "fixPoint", fixPointShape, {{32, 1}}},
    {67, 613, 68, false, "unfixPoint", unfixPointShape, {{32, 1}}},
    {68, 618, 104, false, "Padding", paddingShape, {}},
    {69, 625, 80, false, "Crop", cropShape, {}},
    {70, 636, 68, false, "DataTypeConvert", copy5Shape, {}},
    {71, 646, 68, false, "YV12ToRGB", yv12ToRgbShape, {}},
    {72, 649, 72, false, "OpType72", copy5Shape, {{32, F(1.0f)}}},
    {73, 651, 96, false, "Crop_YV12ToRGB_Resize", cropResize<60, 56, 3, PlaneForm::kYvu>, {}},
    {74, 654, 92, false, "Crop_Resize", cropResize<56, 52, 0, PlaneForm::kSingle>, {}},
    {75, 656, 68, false, "RGBToYV12", rgbToYuvShape, {}},
    {76, 658, 68, false, "I420ToRGB", yuvPlanarToRgbShape, {}},
    {77, 660, 68, false, "RGBToI420", rgbToYuvShape, {}},
    {78, 662, 68, false, "YUV422PToRGB", yuvPlanarToRgbShape, {}},
    {79, 664, 68, false, "RGBToYUV422P", rgbToYuvShape, {}},
    {80, 666, 68, false, "YUYVToRGB", packedToRgbShape, {}},
    {81, 668, 68, false, "RGBToYUYV", rgbToYuyvShape, {}},
    {82, 671, 76, false, "OpType82", storedWidthShape, {}},
    {83, 679, 96, false, "Crop_I420ToRGB_Resize", cropResize<60, 56, 3, PlaneForm::kYuv>, {}},
    {84, 690, 100, false, "OpType84", storedSizeShape, {}},
    {85, 691, 116, false, "Crop_Rotate_Resize", cropResize<76, 80, 0, PlaneForm::kSingle>, {}},
    {86, 694, 68, false, "Batch2Space", batch2SpaceShape, {{32, 1}}},
    {87, 696, 72, false, "Space2Batch", space2BatchShape, {{32, 1}}},
    {88, 705, 120, false, "Crop_YV12ToRGB_Rotate_Resize", cropResize<76, 80, 3, PlaneForm::kYvu>, {}},
    {89, 707, 96, false, "Crop_NV21ToRGB_Resize", cropResize<60, 56, 3, PlaneForm::kSemiPlanar>, {}},
    {90, 709, 120, false, "Crop_NV21ToRGB_Rotate_Resize", cropResize<76, 80, 3, PlaneForm::kSemiPlanar>, {}},
    {91, 711, 96, false, "Crop_YUV422PToRGB_Resize", cropResize<60, 56, 3, PlaneForm::kYuv>, {}},
    {92, 713, 120, false, "Crop_YUV422PToRGB_Rotate_Resize", cropResize<76, 80, 3, PlaneForm::kYuv>, {}},
    {93, 715, 96, false, "Crop_YUYVToRGB_Resize", cropResize<60, 56, 3, PlaneForm::kSingle>, {}},
    {94, 717, 120, false, "Crop_YUYVToRGB_Rotate_Resize", cropResize<76, 80, 3, PlaneForm::kSingle>, {}},
    {95, 719, 68, false, "OpType95", toGrayShape, {}},
    {96, 720, 64, false, "OpType96", toGrayShape, {}},
    {97, 721, 64, false, "OpType97", packedToGrayShape, {}},
    {98, 722, 120, false, "Crop_RGBToGray_Rotate_Resize", cropResize<76, 80, 1, PlaneForm::kSingle>, {}},
    {99, 724, 116, false, "Crop_YPlaneToGray_Rotate_Resize", cropResize<76, 80, 1, PlaneForm::kSingle>, {}},
    {100, 726, 116, false, "Crop_YUYVToGray_Rotate_Resize", cropResize<76, 80, 1, PlaneForm::kSingle>, {}},
    {101, 728, 120, false, "Crop_I420ToRGB_Rotate_Resize", cropResize<76, 80, 3, PlaneForm::kYuv>, {}},
    {102, 730, 64, false, "MatMul", matMulShape, {}},
    {103, 797, 76, false, "OpType103", pairedStoredSizeShape, {}},
    {104, 833, 68, false, "ArgMax", argExtremumShape, {}},
    {105, 839, 80, false, "OpType105", threeToOneCopy5Shape, {}},
    {106, 841, 64, false, "OpType106", copy5Shape, {}},
    {107, 859, 76, false, "GridSample", gridSampleShape, {}},
    {108, 861, 68, false, "ArgMin", argExtremumShape, {}},
    {109, 874, 68, true, "ELU", copy5Shape, {}},
    {110, 880, 64, false, "OpType110", twoToOneCopy5Shape, {}},
    {111, 881, 72, false, "Gather", gatherShape, {}},
    {112, 883, 72, false, "OpType112", twoWaySplitShape, {}},
    {113, 892, 92, false, "OpType113", storedChannelsShape, {}},
    {114, 901, 68, false, "OpType114", opType114Shape, {}},
    {115, 906, 84, false, "OpType115", copy5Shape, {}},
    {116, 974, 72, false, "HardSigmoid", copy5Shape, {}},
    {117, 978, 64, false, "OpType117", semiPlanarToRgbShape, {}},
    {118, 980, 80, false, "OpType118", cropToRgbShape, {}},
    {119, 984, 92, false, "Crop_NV21ToI444_Resize", cropResize<56, 52, 3, PlaneForm::kSemiPlanar>, {}},
    {120, 987, 64, false, "OpType120", packedToRgbShape, {}},
    {121, 988, 92, false, "Crop_UYVYToI444_Resize", cropResize<56, 52, 3, PlaneForm::kSingle>, {}},
    {122, 993, 64, false, "OpType122", packedToGrayShape, {}},
    {123, 994, 116, false, "OpType123", cropResize<76, 80, 0, PlaneForm::kSingle>, {}},
    {124, 1000, 68, false, "OpType124", packedToRgbShape, {}},
    {125, 1001, 96, false, "OpType125", cropResize<60, 56, 3, PlaneForm::kSingle>, {}},
    {126, 1002, 120, false, "OpType126", cropResize<76, 80, 3, PlaneForm::kSingle>, {}},
    {127, 1007, 68, false, "OpType127", copy5Shape, {}},
    {128, 1010, 68, false, "OpType128", manyToOneCopy5Shape, {}},
    {129, 1013, 104, false, "Im2Col", im2colShape, {{32, 1}, {36, 1}, {40, 1}, {44, 1}, {48, 1}, {52, 1}}},
    {130, 1068, 64, false, "Inverse", inverseShape, {}},
};
constexpr size_t kRowCount = std::size(kRows);

template <size_t I>
void initRow(Net* net, void* object) {
  constexpr const Row& row = kRows[I];
  ZelN_LayerInitCommon(net, object);
  auto* bytes = static_cast<uint8_t*>(object);
  std::memset(bytes + kLayerHeadSize, 0, row.size - kLayerHeadSize);
  for (const Word& w : row.defaults) {
    if (w.at != 0) store<uint32_t>(bytes, w.at, w.value);
  }
  static_cast<LayerHead*>(object)->typeWord = tagOf(row.id);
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
  return {LayerType{0, kBaseLayerClass, kLayerHeadSize, "Base", &kBaseDef},
          LayerType{kRows[I].opType, kRows[I].id, kRows[I].size, kRows[I].name, &kDefs[I]}...};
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
