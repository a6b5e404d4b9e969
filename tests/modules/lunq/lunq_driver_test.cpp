// Lunq's segmentation driver after the stages: which writer each model id and kind gets, the
// single-channel writer, the plane and region writers, the temporal smoothing and the border
// clean-up, against worked examples.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "modules/lunq/lunq_context.h"
#include "runtime/platform/memory_manager.h"

namespace vorta::lunq {
namespace {

constexpr int32_t kSide = 4, kPixels = kSide * kSide;

// A context of four-by-four masks whose first net only describes its tensors.
Context driverContext(int32_t modelId, int32_t kind, int32_t channels, bool activated, int32_t side = kSide) {
  Context c;
  c.nets.push_back(std::make_unique<NetBase>());
  TensorDesc t;
  t.height = t.width = static_cast<uint32_t>(side), t.channels = static_cast<uint32_t>(channels);
  t.activated = activated;
  c.nets[0]->inputs = {t};
  c.nets[0]->outputs = {t};
  c.nets[0]->outputCount = 1;
  c.modelId = modelId, c.kind = kind;
  c.maskWidth = c.maskHeight = side, c.maskChannels = channels;
  return c;
}

// Score planes that every writer reads differently: plane k rises across the pixels. The class rows
// declare up to four mask channels, and the default writer reads a score plane for each.
constexpr int kPlanes = 4;
std::vector<float> scorePlanes() {
  std::vector<float> s(kPlanes * kPixels);
  for (int k = 0; k < kPlanes; ++k)
    for (int i = 0; i < kPixels; ++i) s[k * kPixels + i] = 0.05f * float(k + 1) + 0.04f * float(i % 5);
  return s;
}

enum class Writer { kSkip1, kSingle, kClass, kPlane, kRegion, kSkip0 };

std::vector<uint8_t> runWriter(Writer w, Context& c, int32_t id) {
  std::vector<float> s = scorePlanes();
  std::vector<uint8_t> mask(kPlanes * kPixels, 0);
  switch (w) {
    // The writer's status is checked where it is under test; here its mask is.
    case Writer::kSkip1: static_cast<void>(LunqChannelMask(c, s.data(), mask.data(), 1)); break;
    case Writer::kSingle: static_cast<void>(LunqSingleChannelMask(c, s.data(), mask.data())); break;
    case Writer::kClass: {
      // The class rows of the table: the second output first, and the implicit backgrounds.
      static constexpr uint64_t k10[2] = {1, 0}, k01[2] = {0, 1}, k00[2] = {0, 0};
      const bool secondFirst = id != 8206 && id != 8230 && id != 8231;
      const uint64_t* flags = id == 172 ? k10 : id == 8230 ? k01 : id == 8231 ? k00 : nullptr;
      static_cast<void>(LunqClassMask(c, s.data(), mask.data(), 0, secondFirst, flags, flags ? 2 : 0));
      break;
    }
    case Writer::kPlane: static_cast<void>(LunqPlaneMask(c, s.data(), mask.data())); break;
    case Writer::kRegion: static_cast<void>(LunqRegionMask(c, s.data(), mask.data())); break;
    case Writer::kSkip0: static_cast<void>(LunqChannelMask(c, s.data(), mask.data(), 0)); break;
  }
  return mask;
}

// The ids of a list written as inclusive ranges.
std::vector<int32_t> expand(std::initializer_list<std::pair<int32_t, int32_t>> ranges) {
  std::vector<int32_t> ids;
  for (auto [first, last] : ranges)
    for (int32_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

TEST(LunqDriver, TheWriterTable) {
  const std::vector<int32_t> listA = expand(
      {{151, 151},   {158, 158},   {162, 162},   {2006, 2006}, {5057, 5057}, {8000, 8003}, {8011, 8012},
       {8036, 8036}, {8100, 8102}, {8108, 8109}, {8116, 8116}, {8121, 8122}, {8130, 8130}, {8200, 8202},
       {8208, 8210}, {8214, 8215}, {8223, 8223}, {8300, 8302}, {8304, 8304}, {8310, 8310}});
  const std::vector<int32_t> listB = expand(
      {{141, 141},   {152, 153},   {161, 161},   {164, 164},   {173, 173},   {204, 204},   {2015, 2015},
       {8014, 8014}, {8020, 8026}, {8029, 8030}, {8034, 8035}, {8037, 8042}, {8044, 8045}, {8048, 8051},
       {8054, 8054}, {8057, 8064}, {8067, 8068}, {8110, 8115}, {8117, 8120}, {8123, 8128}, {8204, 8205},
       {8211, 8213}, {8218, 8219}, {8221, 8221}, {8224, 8224}, {8227, 8228}, {8236, 8237}, {8240, 8243},
       {8263, 8263}, {8265, 8265}, {8303, 8303}, {8305, 8307}, {8311, 8311}});
  ASSERT_EQ(listA.size(), 35u);
  ASSERT_EQ(listB.size(), 83u);
  struct Row {
    int32_t id, kind, singleChannel;
    Writer writer;
  };
  std::vector<Row> rows;
  for (int32_t id : listA) rows.push_back({id, 2, 0, Writer::kSkip1});
  for (int32_t id : listB) rows.push_back({id, 2, 0, Writer::kSingle});
  for (int32_t id : {76, 93, 103, 104, 124, 125, 143, 156, 8203, 8207, 8206, 172, 8230, 8231})
    rows.push_back({id, 2, 0, Writer::kClass});
  for (int32_t id : {178, 179, 180, 182, 184}) rows.push_back({id, 2, 0, Writer::kPlane});
  rows.push_back({8031, 2, 0, Writer::kRegion});
  for (int32_t id : {169, 150, 8004, 181, 8032}) rows.push_back({id, 2, 0, Writer::kSkip0});
  rows.push_back({8000, 10, 0, Writer::kSkip1});  // rule a wins over the kind
  rows.push_back({169, 10, 0, Writer::kSingle});
  rows.push_back({169, 11, 0, Writer::kSingle});
  rows.push_back({8031, 2, 1, Writer::kSingle});  // single channel wins over the region writer
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "model " << r.id << " kind " << r.kind);
    Context c = driverContext(r.id, r.kind, 3, true);
    c.singleChannel = r.singleChannel;
    if (r.writer == Writer::kClass) {  // outputs of 2 and 1 channels, and a plane per set flag
      c.nets[0]->outputs[0].channels = 2;
      c.nets[0]->outputs.push_back(c.nets[0]->outputs[0]);
      c.nets[0]->outputs[1].channels = 1;
      c.nets[0]->outputCount = 2;
      c.maskChannels = r.id == 172 || r.id == 8230 ? 4 : 3;
    }
    const std::vector<uint8_t> want = runWriter(r.writer, c, r.id);
    // Models 8206 and 8231 write the score planes in order, as the default writer does.
    if (r.writer != Writer::kSkip0 && r.id != 8206 && r.id != 8231) {
      ASSERT_NE(want, runWriter(Writer::kSkip0, c, r.id));
    }
    std::vector<float> s = scorePlanes();
    std::vector<uint8_t> got(kPlanes * kPixels, 0);
    // The writer's status is checked where it is under test; here its mask is.
    static_cast<void>(writeMask(c, s.data(), got.data()));
    ASSERT_EQ(got, want);
  }
}

TEST(LunqDriver, SingleChannelWriter) {
  Context logits = driverContext(8020, 2, 1, false), scores = driverContext(8020, 2, 1, true);
  std::vector<float> s(kPixels, 0.0f);
  s[1] = 40.0f, s[2] = -40.0f, s[3] = 1.0f, s[4] = 0.5f;
  std::vector<uint8_t> mask(kPixels);
  ASSERT_EQ(LunqSingleChannelMask(logits, s.data(), mask.data()), 0);
  EXPECT_EQ(mask[0], 127);
  EXPECT_EQ(mask[1], 255);
  EXPECT_EQ(mask[2], 0);
  EXPECT_EQ(mask[3], 186);  // 255 / (1 + e^-1) = 186.4
  ASSERT_EQ(LunqSingleChannelMask(scores, s.data(), mask.data()), 0);
  EXPECT_EQ(mask[4], 127);
  EXPECT_EQ(mask[3], 255);
  EXPECT_EQ(LunqSingleChannelMask(scores, nullptr, mask.data()), 2);
}

// Model 180's plane writer: a softmax that keeps each pixel's winner, or the scores as they are.
TEST(LunqDriver, PlaneAndRegionWriters) {
  Context activated = driverContext(180, 2, 2, true, 1);
  float half[2] = {0.5f, 0.25f};
  uint8_t two[2];
  ASSERT_EQ(LunqPlaneMask(activated, half, two), 0);
  EXPECT_EQ(two[0], 127);
  EXPECT_EQ(two[1], 63);
  Context logits = driverContext(180, 2, 2, false, 1);
  float pair[2] = {1.0f, 3.0f};
  ASSERT_EQ(LunqPlaneMask(logits, pair, two), 0);
  EXPECT_EQ(two[0], 0);
  EXPECT_EQ(two[1], 224);  // e^0 / (e^-2 + e^0) = 0.8808 of 255

  // Model 8031: plane 1 is the mask and plane 3 the guide; a region of the mask stays where a large
  // guide region has its box centre, another goes, and a guide without any region clears the mask.
  constexpr int32_t kRegion = 12, kN = kRegion * kRegion;
  Context region = driverContext(8031, 2, 4, true, kRegion);
  std::vector<float> s(4 * kN, 0.0f);
  for (int y = 1; y < 5; ++y)
    for (int x = 1; x < 5; ++x) s[kN + y * kRegion + x] = 0.9f, s[3 * kN + y * kRegion + x] = 0.9f;
  for (int y = 7; y < 11; ++y)
    for (int x = 7; x < 11; ++x) s[kN + y * kRegion + x] = 0.8f;  // no guide here
  s[kN + 0] = 0.1f;                                               // below 48: cleared
  std::vector<uint8_t> mask(kN, 9);
  std::vector<float> copy = s;
  ASSERT_EQ(LunqRegionMask(region, copy.data(), mask.data()), 0);
  for (int i = 0; i < kN; ++i) {
    const int y = i / kRegion, x = i % kRegion;
    const bool kept = y >= 1 && y < 5 && x >= 1 && x < 5;
    ASSERT_EQ(mask[i], kept ? 229 : 0) << y << ", " << x;  // 0.9 of 255 = 229.5, just below in floats
  }
  // The box list's room of 100 boxes (1,600 bytes) comes from the context's memory manager: a
  // manager with room for the guide and the region tables but not for it answers 4.
  for (const auto& [bytes, status] : {std::pair(1536, 4), std::pair(8192, 0)}) {
    std::vector<uint8_t> block(static_cast<size_t>(bytes));
    region.memoryManager = MMemMgrCreate(block.data(), bytes);
    ASSERT_NE(region.memoryManager, nullptr);
    copy = s;
    EXPECT_EQ(LunqRegionMask(region, copy.data(), mask.data()), status) << bytes;
    MMemMgrDestroy(region.memoryManager);
    region.memoryManager = nullptr;
  }
  for (int i = 0; i < kN; ++i) s[3 * kN + i] = 0.0f;
  ASSERT_EQ(LunqRegionMask(region, s.data(), mask.data()), 0);
  for (uint8_t v : mask) ASSERT_EQ(v, 0);

  // The guide is score plane 3: a buffer of three planes is refused whatever the output claims, and
  // so is an output of three planes in a buffer of four. The buffers are exactly as long as the
  // context says, so a read of plane 3 would leave them.
  struct Short {
    int32_t maskChannels, outputChannels;
  };
  for (const Short k : {Short{3, 4}, Short{4, 3}, Short{3, 3}}) {
    Context c = driverContext(8031, 2, k.outputChannels, true, kRegion);
    c.maskChannels = k.maskChannels;
    std::vector<float> scores(static_cast<size_t>(k.maskChannels) * kN, 0.9f);
    std::vector<uint8_t> out(kN, 9);
    EXPECT_EQ(LunqRegionMask(c, scores.data(), out.data()), kBadModel) << k.maskChannels << k.outputChannels;
    EXPECT_EQ(out, std::vector<uint8_t>(kN, 9));
  }
}

// The score buffer holds maskChannels planes. Outputs to be softmaxed that declare more (six planes
// for four, or a second output beside four planes; two planes for the plane writer's one) are refused
// with 5 and the buffer is left as it was; outputs that fill it exactly run. The buffers are exactly
// maskChannels planes long, so a softmax past them shows under the address sanitizer. An activated
// output wider than the buffer is not softmaxed, and is written over the buffer's planes alone.
TEST(LunqDriver, OutputsLargerThanTheScoreBufferAreRefused) {
  constexpr int32_t kRegion = 12, kN = kRegion * kRegion;
  struct Case {
    int32_t modelId, maskChannels;
    std::vector<uint32_t> outputChannels;
    int32_t status;
    bool activated = false;
  };
  const Case cases[] = {{8031, 4, {6}, kBadModel},  {8031, 4, {4, 1}, kBadModel}, {8031, 4, {4}, 0},
                        {8031, 4, {2, 2}, 0},       {180, 1, {2}, kBadModel},     {180, 2, {2}, 0},
                        {76, 2, {1, 2}, kBadModel}, {180, 2, {3}, 0, true}};
  for (const Case& k : cases) {
    Context c = driverContext(k.modelId, kKindImage, 1, false, kRegion);
    c.maskChannels = k.maskChannels;
    c.nets[0]->outputs.clear();
    for (const uint32_t channels : k.outputChannels) {
      TensorDesc t = c.nets[0]->inputs[0];
      t.channels = channels, t.activated = k.activated;
      c.nets[0]->outputs.push_back(t);
    }
    c.nets[0]->outputCount = static_cast<int32_t>(k.outputChannels.size());
    std::vector<float> scores(static_cast<size_t>(k.maskChannels) * kN, 0.25f);
    std::vector<uint8_t> mask(static_cast<size_t>(k.maskChannels) * kN, 9);
    const int32_t status = k.modelId == 8031 ? LunqRegionMask(c, scores.data(), mask.data())
                           : k.modelId == 180
                               ? LunqPlaneMask(c, scores.data(), mask.data())
                               : LunqClassMask(c, scores.data(), mask.data(), 0, 1, nullptr, 0);
    EXPECT_EQ(status, k.status) << k.modelId << " " << k.maskChannels << " " << k.outputChannels.size();
    if (k.status != 0) {
      EXPECT_EQ(scores, std::vector<float>(scores.size(), 0.25f)) << k.modelId;
    }
    if (k.activated) {  // read only over the buffer's planes: every byte is trunc(0.25 x 255)
      EXPECT_EQ(mask, std::vector<uint8_t>(mask.size(), 63));
    }
  }
}

TEST(LunqDriver, TemporalSmoothing) {
  Context c = driverContext(169, 2, 1, true, 1);
  std::vector<uint8_t> prevMask(1), prevImage(3);
  uint8_t mask = 200, image[3] = {10, 20, 30};
  EXPECT_EQ(LunqSmoothMask(c, &mask, image), 5);  // off
  c.smoothEnabled = 1, c.prevMask = prevMask.data(), c.prevImage = prevImage.data(), c.smoothAlpha = 0.25f;
  ASSERT_EQ(LunqSmoothMask(c, &mask, image), 0);  // the first call only records
  EXPECT_EQ(mask, 200);
  EXPECT_EQ(prevMask[0], 200);
  EXPECT_EQ(prevImage[2], 30);
  mask = 100;
  ASSERT_EQ(LunqSmoothMask(c, &mask, image), 0);
  EXPECT_EQ(mask, 175);
  EXPECT_EQ(prevMask[0], 175);
  // Adaptive: the weight of the past follows the colour change, d = 3 + 6 + 9 = 18, entry 6.
  c.smoothAdaptive = 1;
  c.smoothWeights[6] = 0.5f;
  uint8_t moved[3] = {13, 26, 39};
  mask = 75;
  ASSERT_EQ(LunqSmoothMask(c, &mask, moved), 0);
  const float w = (1.0f - 0.25f) * 0.5f;
  EXPECT_EQ(mask, static_cast<uint8_t>(w * 175.0f + (1.0f - w) * 75.0f));
  EXPECT_EQ(prevImage[1], 26);
}

TEST(LunqDriver, BorderCleanUp) {
  Context c = driverContext(8034, 2, 1, true, 100);
  std::vector<uint8_t> mask(100 * 100, 0);
  for (int r = 10; r < 30; ++r) mask[r * 100] = 255;
  ASSERT_EQ(LunqCleanBorders(c, mask.data()), 0);
  for (int r = 0; r < 100; ++r) ASSERT_EQ(mask[r * 100], 0) << r;

  std::vector<uint8_t> band(100 * 100, 0);
  for (int x = 0; x < 30; ++x) band[99 * 100 + x] = 200;
  for (int x = 0; x < 100; ++x) band[95 * 100 + x] = static_cast<uint8_t>(x % 3 ? 201 : 7);
  band[90 * 100 + 50] = 220, band[89 * 100 + 50] = 220;
  ASSERT_EQ(LunqCleanBorders(c, band.data()), 0);
  for (int x = 0; x < 100; ++x) {
    EXPECT_EQ(band[99 * 100 + x], x % 3 ? 255 : 7) << x;  // row 95, then above 200 to 255
    EXPECT_EQ(band[95 * 100 + x], x % 3 ? 255 : 7) << x;
  }
  EXPECT_EQ(band[90 * 100 + 50], 255);
  EXPECT_EQ(band[89 * 100 + 50], 220);  // outside the last ten rows
}

}  // namespace
}  // namespace vorta::lunq
