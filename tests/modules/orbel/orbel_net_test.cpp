// Orbel's class decision on scores of our choosing: the engine's forward pass is wrapped at link time
// and writes the scores into the net's output planes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "modules/orbel/orbel.h"
#include "modules/orbel/orbel_context.h"
#include "ovra/engine/zeln.h"
#include "runtime/platform/memory_manager.h"

namespace {

float* gOutput = nullptr;                     // the net's two output planes
const std::vector<float>* gScores = nullptr;  // what the next forward pass leaves there
int32_t gRefusedBytes = -1;                   // an allocation of this size fails

}  // namespace

extern "C" {
uint32_t __real_ZelN_Forward(ZelN_Net* net, uint64_t dynamicWord);
uint32_t __wrap_ZelN_Forward(ZelN_Net* net, uint64_t dynamicWord) {
  if (gScores == nullptr) return __real_ZelN_Forward(net, dynamicWord);
  std::memcpy(gOutput, gScores->data(), gScores->size() * sizeof(float));
  return 0;
}
void* __real_MMemAlloc(void* manager, int32_t size);
void* __wrap_MMemAlloc(void* manager, int32_t size) {
  return size == gRefusedBytes ? nullptr : __real_MMemAlloc(manager, size);
}
}

namespace vorta {
namespace {

constexpr int kSide = 384, kPixels = kSide * kSide;

struct Manager {
  std::vector<uint8_t> block = std::vector<uint8_t>(8 << 20);
  MHandle mm = MMemMgrCreate(block.data(), static_cast<int32_t>(block.size()));
  ~Manager() { MMemMgrDestroy(mm); }
};

// Scores a (first plane) and b (second plane) for every pixel, from a function of the column.
template <class Pair>
std::vector<float> scores(Pair pairOfColumn) {
  std::vector<float> s(2 * kPixels);
  for (int i = 0; i < kPixels; ++i) {
    const auto [a, b] = pairOfColumn(i % kSide);
    s[i] = a, s[kPixels + i] = b;
  }
  return s;
}

// 1 when b >= max(a, -1), else 0 when a >= -1, else 255: neither class scored.
TEST(OrbelNet, ClassOfEachPairOfScores) {
  struct Case {
    float a, b;
    uint8_t want;
  };
  const Case cases[] = {
      {-2.0f, -3.0f, 255},       {-5.0f, -2.0f, 255},  // b above a, both below -1
      {-1.5f, -1.0000001f, 255}, {-2.0f, -1.0f, 1},    // b reaching -1
      {-1.0f, -1.5f, 0},         {-1.0f, -1.0f, 1},    // a at -1 counts
      {0.5f, 0.5f, 1},           {0.5f, 0.4999999f, 0}, {3.0f, 7.0f, 1},
  };
  constexpr int kCases = sizeof(cases) / sizeof(cases[0]);
  Manager manager;
  orbel::Network* network = nullptr;
  ASSERT_EQ(orbel::createNetwork(manager.mm, orbel::NetMode::kAccurate, &network), 0);
  const std::vector<float> s = scores([&](int x) {
    return std::pair{cases[x % kCases].a, cases[x % kCases].b};
  });
  gOutput = network->ovra.output, gScores = &s;
  std::vector<uint8_t> rgb(kPixels * 3, 90), mask(kPixels, 77);
  const orbel::Image image{kSide, kSide, kSide * 3, rgb.data()};
  orbel::Image out{kSide, kSide, kSide, mask.data()};
  EXPECT_EQ(orbel::runNetwork(*network, image, out), 0);
  gScores = nullptr;
  for (int i = 0; i < kPixels; ++i) {
    const Case& c = cases[(i % kSide) % kCases];
    ASSERT_EQ(mask[i], c.want) << "a " << c.a << ", b " << c.b << " at " << i;
  }
  orbel::destroyNetwork(manager.mm, network);
}

// Through a whole call, bands of 64 columns scored (-2, -3), (-2, -1), (-1, -1.5), (-5, -2), (0.5, 0.5)
// and (-1.0000001, -1.0000001): the classes are 255, 1, 0, 255, 1, 255. The unscored pixels have no
// region, so the clean-up gives them their neighbours' values: those of the first band stay 255 (the
// first pixel looks at itself, the rest of row 0 to the left, every other row up), those of the fourth
// take the third band's 0 and those of the last the fifth band's 1; every 1 becomes 11.
TEST(OrbelNet, UnscoredPixelsThroughAWholeCall) {
  const float bands[6][2] = {{-2, -3}, {-2, -1},     {-1, -1.5f},
                             {-5, -2}, {0.5f, 0.5f}, {-1.0000001f, -1.0000001f}};
  const uint8_t want[6] = {255, 11, 0, 0, 11, 11};
  Manager manager;
  void* h = nullptr;
  ASSERT_EQ(ORBEL_Init(manager.mm, &h, 0), 0);
  const std::vector<float> s = scores([&](int x) { return std::pair{bands[x / 64][0], bands[x / 64][1]}; });
  gOutput = static_cast<orbel::Context*>(h)->network->ovra.output, gScores = &s;
  for (const int side : {384, 768}) {  // as the net sees it, and twice the size by nearest samples
    std::vector<uint8_t> rgb(static_cast<size_t>(3 * side * side), 120),
        pixels(static_cast<size_t>(side * side), 77);
    KoviOFFSCREEN image{}, mask{};
    image.u32PixelArrayFormat = KOVI_PAF_BGR24, image.i32Width = image.i32Height = side;
    image.ppu8Plane[0] = rgb.data(), image.pi32Pitch[0] = side * 3;
    mask.u32PixelArrayFormat = KOVI_PAF_GRAY8, mask.ppu8Plane[0] = pixels.data();
    const uint16_t orientation = 0;
    ASSERT_EQ(ORBEL_ORBELSegmentation(h, &image, &orientation, &mask), 0);
    ASSERT_EQ(mask.pi32Pitch[0], side);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        ASSERT_EQ(pixels[static_cast<size_t>(y * side + x)], want[x * 384 / side / 64])
            << side << " at " << x << ", " << y;
  }
  gScores = nullptr;
  EXPECT_EQ(ORBEL_UnInit(h), 0);
}

// Orientation 45 has no turn: image B keeps the previous call's picture, the net still runs and its
// mask comes back unturned. A resize whose index table cannot be allocated writes nothing, and the
// call still answers the net's 0 with the mask's size set.
TEST(OrbelNet, UnknownOrientationAndFailedResize) {
  Manager manager;
  void* h = nullptr;
  ASSERT_EQ(ORBEL_Init(manager.mm, &h, 0), 0);
  auto* c = static_cast<orbel::Context*>(h);
  // Sky (score b above a) in the left half of the net's picture, ground in the right.
  const std::vector<float> s = scores([](int x) {
    return x < kSide / 2 ? std::pair{0.f, 1.f} : std::pair{1.f, 0.f};
  });
  gOutput = c->network->ovra.output, gScores = &s;
  constexpr int kWidth = 397;  // its column table, 1588 bytes, is the allocation that fails
  std::vector<uint8_t> first(static_cast<size_t>(3 * kWidth * kSide), 120),
      second(static_cast<size_t>(3 * kWidth * kSide), 200);
  const auto call = [&](std::vector<uint8_t>& bgr, uint16_t orientation, std::vector<uint8_t>& pixels,
                        KoviOFFSCREEN& mask) {
    KoviOFFSCREEN image{};
    image.u32PixelArrayFormat = KOVI_PAF_BGR24, image.i32Width = kWidth, image.i32Height = kSide;
    image.ppu8Plane[0] = bgr.data(), image.pi32Pitch[0] = kWidth * 3;
    mask = KoviOFFSCREEN{};
    mask.u32PixelArrayFormat = KOVI_PAF_GRAY8, mask.ppu8Plane[0] = pixels.data();
    return ORBEL_ORBELSegmentation(h, &image, &orientation, &mask);
  };
  const size_t maskBytes = static_cast<size_t>(orbelMaskPitch(kWidth)) * kSide;
  std::vector<uint8_t> pixels(maskBytes, 77);
  KoviOFFSCREEN mask{};
  ASSERT_EQ(call(first, 90, pixels, mask), 0);
  const std::vector<uint8_t> turned(c->imageB.data, c->imageB.data + kPixels * 3);
  for (uint8_t v : turned) ASSERT_EQ(v, 120);
  std::fill(pixels.begin(), pixels.end(), 77);
  ASSERT_EQ(call(second, 45, pixels, mask), 0);
  EXPECT_TRUE(std::equal(turned.begin(), turned.end(), c->imageB.data));
  EXPECT_EQ(c->resizeStatus, 0);
  // Unturned: output column x samples net column (2 x 384 x + 383) / (2 x 397), sky below 192.
  for (int x = 0; x < kWidth; ++x)
    ASSERT_EQ(pixels[static_cast<size_t>(x)], (2 * 384 * x + 383) / (2 * kWidth) < 192 ? 11 : 0) << x;

  std::fill(pixels.begin(), pixels.end(), 77);
  gRefusedBytes = 4 * kWidth;
  EXPECT_EQ(call(first, 0, pixels, mask), 0);
  gRefusedBytes = -1;
  EXPECT_EQ(c->resizeStatus, 4);
  EXPECT_EQ(mask.i32Width, kWidth);
  EXPECT_EQ(mask.i32Height, kSide);
  EXPECT_EQ(mask.pi32Pitch[0], orbelMaskPitch(kWidth));
  for (uint8_t v : pixels) ASSERT_EQ(v, 77);
  gScores = nullptr;
  EXPECT_EQ(ORBEL_UnInit(h), 0);
}

}  // namespace
}  // namespace vorta
