// Vismet's face-net pass through a recording engine: the order of the engine calls, the input planes
// the net is given and the class decision on the scores it returns. The link wraps the engine calls
// of the module (see CMakeLists.txt); each wrapper records its call and passes it on, but for the run,
// which writes the scores of the test.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "modules/vismet/vismet_image.h"
#include "ovra/engine/zeln.h"

namespace {

std::vector<std::string> calls;
const float* boundInput = nullptr;
float* boundOutput = nullptr;
std::vector<float> seenInput;
std::vector<float> answer;
int32_t refusedBytes = -1;  // an allocation of this size fails

void record(const char* name, uint32_t index, uint32_t value) {
  calls.push_back(std::string(name) + "(" + std::to_string(index) + ", " + std::to_string(value) + ")");
}

}  // namespace

extern "C" {
uint32_t __real_ZelN_GetNetInfo(const void* header, uint32_t key);
uint32_t __real_ZelN_CreateNet(ZelN_Net** out, void* netBlock, uint32_t netBufferSize, const void* paramBlob,
                               uint32_t paramSize, void* workspace, uint32_t workspaceSize, uint64_t flags);
uint32_t __real_ZelN_DestroyNet(ZelN_Net* net);
uint32_t __real_ZelN_SetInputData(ZelN_Net* net, uint32_t index, void* data);
uint32_t __real_ZelN_SetInputExtents(ZelN_Net* net, uint32_t index, const uint32_t v[4]);
uint32_t __real_ZelN_SetInputDataType(ZelN_Net* net, uint32_t index, uint32_t dataType);
uint32_t __real_ZelN_SetInputLayout(ZelN_Net* net, uint32_t index, uint32_t layout);
uint32_t __real_ZelN_SetOutputData(ZelN_Net* net, uint32_t index, void* data);
uint32_t __real_ZelN_SetOutputExtents(ZelN_Net* net, uint32_t index, const uint32_t v[4]);
uint32_t __real_ZelN_SetOutputDataType(ZelN_Net* net, uint32_t index, uint32_t dataType);
uint32_t __real_ZelN_SetOutputLayout(ZelN_Net* net, uint32_t index, uint32_t layout);

void* __real_MMemAlloc(void* manager, int32_t size);
void* __wrap_MMemAlloc(void* manager, int32_t size) {
  return size == refusedBytes ? nullptr : __real_MMemAlloc(manager, size);
}

uint32_t __wrap_ZelN_GetNetInfo(const void* header, uint32_t key) {
  record("GetNetInfo", key, 0);
  return __real_ZelN_GetNetInfo(header, key);
}
uint32_t __wrap_ZelN_CreateNet(ZelN_Net** out, void* netBlock, uint32_t netBufferSize, const void* paramBlob,
                               uint32_t paramSize, void* workspace, uint32_t workspaceSize, uint64_t flags) {
  calls.emplace_back("CreateNet");
  return __real_ZelN_CreateNet(out, netBlock, netBufferSize, paramBlob, paramSize, workspace, workspaceSize,
                               flags);
}
uint32_t __wrap_ZelN_DestroyNet(ZelN_Net* net) {
  calls.emplace_back("DestroyNet");
  return __real_ZelN_DestroyNet(net);
}
uint32_t __wrap_ZelN_Forward(ZelN_Net*, uint64_t word) {
  record("Forward", 0, static_cast<uint32_t>(word));
  seenInput.assign(boundInput, boundInput + 3 * 384 * 384);
  std::copy(answer.begin(), answer.end(), boundOutput);
  return 0;
}
uint32_t __wrap_ZelN_SetInputData(ZelN_Net* net, uint32_t index, void* data) {
  record("SetInputData", index, 0);
  boundInput = static_cast<const float*>(data);
  return __real_ZelN_SetInputData(net, index, data);
}
uint32_t __wrap_ZelN_SetInputExtents(ZelN_Net* net, uint32_t index, const uint32_t v[4]) {
  record("SetInputExtents", index, v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3]);
  return __real_ZelN_SetInputExtents(net, index, v);
}
uint32_t __wrap_ZelN_SetInputDataType(ZelN_Net* net, uint32_t index, uint32_t dataType) {
  record("SetInputDataType", index, dataType);
  return __real_ZelN_SetInputDataType(net, index, dataType);
}
uint32_t __wrap_ZelN_SetInputLayout(ZelN_Net* net, uint32_t index, uint32_t layout) {
  record("SetInputLayout", index, layout);
  return __real_ZelN_SetInputLayout(net, index, layout);
}
uint32_t __wrap_ZelN_SetOutputData(ZelN_Net* net, uint32_t index, void* data) {
  record("SetOutputData", index, 0);
  boundOutput = static_cast<float*>(data);
  return __real_ZelN_SetOutputData(net, index, data);
}
uint32_t __wrap_ZelN_SetOutputExtents(ZelN_Net* net, uint32_t index, const uint32_t v[4]) {
  record("SetOutputExtents", index, v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3]);
  return __real_ZelN_SetOutputExtents(net, index, v);
}
uint32_t __wrap_ZelN_SetOutputDataType(ZelN_Net* net, uint32_t index, uint32_t dataType) {
  record("SetOutputDataType", index, dataType);
  return __real_ZelN_SetOutputDataType(net, index, dataType);
}
uint32_t __wrap_ZelN_SetOutputLayout(ZelN_Net* net, uint32_t index, uint32_t layout) {
  record("SetOutputLayout", index, layout);
  return __real_ZelN_SetOutputLayout(net, index, layout);
}
}

namespace vorta::vismet {
namespace {

constexpr int kSide = kNetSide, kPixels = kSide * kSide;

TEST(VismetNetPass, EngineCallsPlanesAndClassDecision) {
  // B, G and R differ at every pixel, so a swapped plane shows.
  std::vector<uint8_t> bgr(3 * kPixels);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      uint8_t* p = &bgr[3 * (y * kSide + x)];
      p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y),
      p[2] = static_cast<uint8_t>(x + 2 * y + 7);
    }
  // Background wins outside rows and columns 100 to 199; inside, the face wins, ties and unordered
  // scores go to the face too, and one pixel where the background is ahead by a little becomes a hole.
  answer.assign(2 * kPixels, 0.0f);
  for (int i = 0; i < kPixels; ++i) answer[i] = 1.0f;
  const auto inside = [](int y, int x) { return y >= 100 && y < 200 && x >= 100 && x < 200; };
  for (int y = 100; y < 200; ++y)
    for (int x = 100; x < 200; ++x) answer[kPixels + y * kSide + x] = 2.0f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  answer[kPixels + 120 * kSide + 120] = 1.0f;  // equal
  answer[kPixels + 130 * kSide + 130] = nan;   // unordered
  answer[140 * kSide + 140] = nan;             // unordered
  answer[kPixels + 150 * kSide + 150] = 0.999f;

  Image input;
  input.width = input.height = kSide, input.format = kBgr, input.pitch[0] = 3 * kSide,
  input.plane[0] = bgr.data();
  std::vector<uint8_t> maskBytes(kPixels, 9);
  Mask mask{maskBytes.data(), kSide, kSide, kSide};
  calls.clear();
  ASSERT_EQ(segmentFace(nullptr, input, &mask), 0);

  const std::vector<std::string> expected = {"GetNetInfo(1, 0)",
                                             "GetNetInfo(2, 0)",
                                             "GetNetInfo(3, 0)",
                                             "CreateNet",
                                             "SetInputData(0, 0)",
                                             "SetInputExtents(0, 1111)",
                                             "SetInputDataType(0, 20)",
                                             "SetInputLayout(0, 0)",
                                             "SetOutputExtents(0, 1111)",
                                             "SetOutputDataType(0, 20)",
                                             "SetOutputLayout(0, 0)",
                                             "SetOutputData(0, 0)",
                                             "Forward(0, 0)",
                                             "DestroyNet"};
  EXPECT_EQ(calls, expected);

  ASSERT_EQ(seenInput.size(), 3u * kPixels);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const uint8_t* p = &bgr[3 * (y * kSide + x)];
      const int i = y * kSide + x;
      ASSERT_EQ(seenInput[i], static_cast<float>(p[2]) / 255.0f) << y << ", " << x;
      ASSERT_EQ(seenInput[kPixels + i], static_cast<float>(p[1]) / 255.0f) << y << ", " << x;
      ASSERT_EQ(seenInput[2 * kPixels + i], static_cast<float>(p[0]) / 255.0f) << y << ", " << x;
    }

  // One region: the clean-up leaves the mask as the decision made it.
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const int expectedValue = inside(y, x) && !(y == 150 && x == 150) ? 255 : 0;
      ASSERT_EQ(maskBytes[y * kSide + x], expectedValue) << y << ", " << x;
    }
}

// The clean-up counts the areas of any number of regions: for one region they are 4 bytes from the
// memory manager, and when the manager cannot give them the clean-up answers -201 and leaves the mask.
// With them, the single region is kept whole, outer ring included.
TEST(VismetNetPass, CleanUpTakesTheAreasOfASingleRegion) {
  for (const int32_t refused : {4, -1}) {
    SCOPED_TRACE(refused);
    Mask mask;
    ASSERT_EQ(allocMask(nullptr, mask, 40, 30), 0);
    fillMask(mask, 0);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 25; ++x) mask.data[y * mask.pitch + x] = 200;
    refusedBytes = refused;
    EXPECT_EQ(cleanFaceMask(nullptr, mask), refused == 4 ? kVismetOutOfMemory : 0);
    refusedBytes = -1;
    int kept = 0;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) kept += mask.data[y * mask.pitch + x] == 200;
    EXPECT_EQ(kept, 500);
    freeMask(nullptr, mask);
  }
}

}  // namespace
}  // namespace vorta::vismet
