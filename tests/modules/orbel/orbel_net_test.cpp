// Orbel's class decision on scores of our choosing: the engine's forward pass is wrapped at link time
// and writes the scores into the net's output planes.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "modules/orbel/orbel.h"
#include "modules/orbel/orbel_context.h"
#include "ovra/engine/zeln.h"
#include "runtime/platform/memory_manager.h"

namespace {

float* gOutput = nullptr;                     // the net's two output planes
const std::vector<float>* gScores = nullptr;  // what the next forward pass leaves there

}  // namespace

extern "C" {
uint32_t __real_ZelN_Forward(ZelN_Net* net, uint64_t dynamicWord);
uint32_t __wrap_ZelN_Forward(ZelN_Net* net, uint64_t dynamicWord) {
  if (gScores == nullptr) return __real_ZelN_Forward(net, dynamicWord);
  std::memcpy(gOutput, gScores->data(), gScores->size() * sizeof(float));
  return 0;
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

}  // namespace
}  // namespace vorta
