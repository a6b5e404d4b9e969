// The face net on one turned face box, and the clean-up that keeps its large regions.

#include <algorithm>
#include <cstring>

#include "models/segmenters/segmenter_nets.h"
#include "modules/kovi/region_labels.h"
#include "modules/vismet/vismet_image.h"
#include "ovra/engine/zeln.h"
#include "ovra/format/codes.h"
#include "runtime/platform/memory_manager.h"

namespace vorta::vismet {
namespace {

constexpr int32_t kPixels = kNetSide * kNetSide;
constexpr uint32_t kPlanar = 0;
constexpr uint32_t kUnitExtents[4] = {1, 1, 1, 1};
constexpr auto kFloat32 = static_cast<uint32_t>(ovra::DType::kFloat32);
// The provisional label table of the clean-up: w x h / 32 entries, 1024 for masks of up to 32,799
// pixels.
constexpr int64_t kSmallMask = 32799;
constexpr int64_t kSmallTable = 1024;

template <typename T>
T* allocate(void* mm, int64_t count) {
  const int64_t bytes = count * static_cast<int64_t>(sizeof(T));
  return bytes > INT32_MAX ? nullptr : static_cast<T*>(MMemAlloc(mm, static_cast<int32_t>(bytes)));
}

// Creates the net from fresh copies of its blobs, runs it on `bgr` and destroys it. The engine calls
// go in one fixed order: the three sizes, the creation, the input's binding, the output's, the run.
int32_t runNet(void* mm, const uint8_t* bgr, int64_t pitch, float* output) {
  const ovra::builder::Blobs& blobs = segmenters::faceNet();
  if (blobs.net.empty()) return kVismetBadFormat;
  float* input = allocate<float>(mm, 3 * kPixels);
  uint8_t* block = allocate<uint8_t>(mm, static_cast<int64_t>(blobs.net.size()));
  uint8_t* param = allocate<uint8_t>(mm, static_cast<int64_t>(blobs.param.size()));
  uint8_t* workspace = nullptr;
  int32_t result = kVismetOutOfMemory;
  if (input != nullptr && block != nullptr && param != nullptr) {
    for (int32_t y = 0; y < kNetSide; ++y)
      for (int32_t x = 0; x < kNetSide; ++x) {
        const uint8_t* p = bgr + y * pitch + 3 * x;
        for (int32_t c = 0; c < 3; ++c) input[c * kPixels + y * kNetSide + x] = p[2 - c] / 255.0f;
      }
    std::memcpy(block, blobs.net.data(), blobs.net.size());
    std::memcpy(param, blobs.param.data(), blobs.param.size());
    const uint32_t blockSize = ZelN_GetNetInfo(block, ZELN_INFO_BLOCK_SIZE);
    const uint32_t paramSize = ZelN_GetNetInfo(block, ZELN_INFO_PARAM_SIZE);
    const uint32_t workspaceSize = ZelN_GetNetInfo(block, ZELN_INFO_WORKSPACE_SIZE);
    if (workspaceSize != 0) workspace = allocate<uint8_t>(mm, workspaceSize);
    if (workspaceSize == 0 || workspace != nullptr) {
      ZelN_Net* net = nullptr;
      result = static_cast<int32_t>(
          ZelN_CreateNet(&net, block, blockSize, param, paramSize, workspace, workspaceSize, 0));
      if (result == 0) {
        ZelN_SetInputData(net, 0, input);
        ZelN_SetInputExtents(net, 0, kUnitExtents);
        ZelN_SetInputDataType(net, 0, kFloat32);
        ZelN_SetInputLayout(net, 0, kPlanar);
        ZelN_SetOutputExtents(net, 0, kUnitExtents);
        ZelN_SetOutputDataType(net, 0, kFloat32);
        ZelN_SetOutputLayout(net, 0, kPlanar);
        ZelN_SetOutputData(net, 0, output);
        result = static_cast<int32_t>(ZelN_Forward(net, 0));
        ZelN_DestroyNet(net);
      }
    }
  }
  for (void* p : {static_cast<void*>(input), static_cast<void*>(block), static_cast<void*>(param),
                  static_cast<void*>(workspace)})
    MMemFree(mm, p);
  return result;
}

int32_t netMask(void* mm, const Image& input, Mask& mask) {
  float* output = allocate<float>(mm, 2 * kPixels);
  if (output == nullptr) return kVismetOutOfMemory;
  // The net's own buffers never come from the handle's manager.
  const int32_t status = runNet(nullptr, input.plane[0], input.pitch[0], output);
  if (status == 0) {
    for (int32_t y = 0; y < kNetSide; ++y)
      for (int32_t x = 0; x < kNetSide; ++x) {
        const int32_t i = y * kNetSide + x;
        mask.data[y * mask.pitch + x] = output[i] > output[kPixels + i] ? 0 : 255;
      }
  }
  MMemFree(mm, output);
  return status;
}

}  // namespace

Status VismetLabelMapAlloc(void* mm, VismetLabelMap* map, int32_t w, int32_t h) {
  if (map == nullptr) return kVismetBadGeometry;
  const auto pitch = static_cast<int32_t>(align4(w));
  auto* labels = allocate<int32_t>(mm, static_cast<int64_t>(pitch) * h);
  if (labels == nullptr) return kVismetOutOfMemory;
  *map = {w, h, pitch, labels};
  return 0;
}

void VismetLabelMapFree(void* mm, VismetLabelMap* map) {
  if (map == nullptr) return;
  if (map->labels != nullptr) MMemFree(mm, map->labels);
  *map = {};
}

Status VismetLabelComponents(void* mm, const Mask* mask, VismetLabelMap* labels, int32_t** areas,
                             int32_t* n) {
  if (mask == nullptr || labels == nullptr || labels->labels == nullptr || areas == nullptr || n == nullptr)
    return kVismetBadGeometry;
  const auto w = static_cast<int32_t>(mask->width), h = static_cast<int32_t>(mask->height);
  if (labels->width != w || labels->height != h || labels->pitch < w) return kVismetBadGeometry;
  if (w < 1 || h < 1) {
    *areas = nullptr, *n = 0;
    return 0;
  }
  const int64_t pixels = static_cast<int64_t>(w) * h;
  Mask copy;
  RETURN_IF_ERROR(allocMask(mm, copy, w, h));
  // The copy was made at the mask's size, so copying cannot refuse.
  static_cast<void>(copyMask(*mask, copy));
  auto* scratch = allocate<int32_t>(mm, pixels + 1);
  if (scratch == nullptr) {
    freeMask(mm, copy);
    return kVismetOutOfMemory;
  }
  std::memset(copy.data, 0, static_cast<size_t>(w));
  for (int32_t y = 0; y < h; ++y) copy.data[y * copy.pitch] = 0;
  int32_t opened = 0;
  int32_t* map = labels->labels;
  const int32_t regions =
      LabelRegions8(copy.data, copy.pitch, w, h, RegionRule::kNonzero, 0, map, scratch, &opened);
  freeMask(mm, copy);
  MMemFree(mm, scratch);
  // The labeller writes rows of w labels; from the last row up they move to the map's pitch.
  const int32_t pitch = labels->pitch;
  for (int32_t y = h - 1; y > 0 && pitch != w; --y)
    std::memmove(map + static_cast<int64_t>(y) * pitch, map + static_cast<int64_t>(y) * w,
                 static_cast<size_t>(w) * sizeof(int32_t));
  for (int32_t y = 0; y < h; ++y) map[static_cast<int64_t>(y) * pitch + w - 1] = 0;
  std::memset(map + static_cast<int64_t>(h - 1) * pitch, 0, static_cast<size_t>(w) * sizeof(int32_t));
  *areas = nullptr;
  // A mask too fragmented for the label table is left unlabelled.
  const int64_t table = pixels > kSmallMask ? pixels / 32 : kSmallTable;
  if (opened >= table - 1) return 0;
  if (regions < 1) {
    *n = 0;
    return 0;
  }
  auto* area = allocate<int32_t>(mm, regions);
  if (area == nullptr) return kVismetOutOfMemory;
  std::memset(area, 0, static_cast<size_t>(regions) * sizeof(int32_t));
  for (int32_t y = 1; y < h - 1; ++y)
    for (int32_t x = 1; x < w - 1; ++x)
      if (const int32_t l = map[static_cast<int64_t>(y) * pitch + x]) ++area[l - 1];
  *areas = area, *n = regions;
  return 0;
}

Status cleanFaceMask(void* mm, Mask& mask) {
  const auto w = static_cast<int32_t>(mask.width), h = static_cast<int32_t>(mask.height);
  VismetLabelMap labels;
  int32_t* area = nullptr;
  int32_t regions = 0;
  int32_t result = VismetLabelMapAlloc(mm, &labels, w, h);
  if (result == 0) result = VismetLabelComponents(mm, &mask, &labels, &area, &regions);
  // A single region, or none, is kept as the net wrote it, and so is a mask the labelling gave up on.
  if (result == 0 && regions >= 2) {
    // Entry k - 1 of both arrays belongs to region k.
    auto* keep = allocate<int32_t>(mm, regions);
    if (keep == nullptr) {
      result = kVismetOutOfMemory;
    } else {
      std::memset(keep, 0, static_cast<size_t>(regions) * sizeof(int32_t));
      int32_t largest = 0;
      for (int32_t k = 1; k < regions; ++k)
        if (area[k] > area[largest]) largest = k;
      keep[largest] = 1;
      const double limit = 0.5 * static_cast<double>(area[largest]);
      for (int32_t k = 0; k < regions; ++k)
        if (static_cast<double>(area[k]) > limit) keep[k] = 1;
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
          const int32_t l = labels.labels[static_cast<int64_t>(y) * labels.pitch + x];
          if (l <= regions && (l == 0 || keep[l - 1] == 0)) mask.data[y * mask.pitch + x] = 0;
        }
      MMemFree(mm, keep);
    }
  }
  if (area != nullptr) MMemFree(mm, area);
  VismetLabelMapFree(mm, &labels);
  return result;
}

Status segmentFace(void* mm, const Image& input, Mask* mask) {
  if (mask == nullptr) return kVismetBadGeometry;
  RETURN_IF_ERROR(netMask(mm, input, *mask));
  return cleanFaceMask(mm, *mask);
}

}  // namespace vorta::vismet
