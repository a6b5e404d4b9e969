#include "stages/fusion/bilateral_solver.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/platform/memory_manager.h"

namespace vorta {
namespace {

TEST(DomainTransform, ConstantInteriorLosesToTheTruncatedReciprocal) {
  const int w = 420, h = 420;
  std::vector<uint8_t> img(w * h, 255);
  EXPECT_EQ(DT_Filter(nullptr, img.data(), w, h, 1, nullptr, 60.0f, 5.0f), 0);
  EXPECT_EQ(img[210 * w + 210], 251);  // 253 after the rows, 251 after the columns
}

TEST(DomainTransform, KeepsStrongEdges) {
  const int w = 64, h = 16;
  std::vector<uint8_t> img(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img[y * w + x] = x < 32 ? 40 : 200;
  DT_Filter(nullptr, img.data(), w, h, 1, nullptr, 60.0f, 5.0f);
  EXPECT_NEAR(img[8 * w + 31], 40, 2);
  EXPECT_NEAR(img[8 * w + 32], 200, 2);
}

TEST(BilateralGrid, CellsAndVertices) {
  // A uniform reference holds one vertex per block; the cell grows to 16 from 97201 pixels.
  for (auto [w, h, blocks] : {std::tuple{311, 312, 39 * 39}, std::tuple{312, 312, 20 * 20}}) {
    const int n = w * h;
    std::vector<uint8_t> ref(n * 3, 100);
    std::vector<float> values(3 * n);
    std::vector<int32_t> indices(3 * n), map(n);
    EXPECT_EQ(
        BuildBilateralGrid(nullptr, values.data(), indices.data(), map.data(), ref.data(), n, w, h, w * 3),
        blocks);
  }
  // 256 distinct keys fit the first 16 x 16 block; differences in the low three bits of a channel
  // share a vertex.
  const int w = 312, h = 312, n = w * h;
  std::vector<uint8_t> ref(n * 3, 100);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      uint8_t* px = &ref[(y * w + x) * 3];
      px[0] = static_cast<uint8_t>(x << 3 | (y & 7));
      px[1] = static_cast<uint8_t>(y << 3);
      px[2] = 7;
    }
  std::vector<float> values(3 * n);
  std::vector<int32_t> indices(3 * n), map(n);
  EXPECT_EQ(
      BuildBilateralGrid(nullptr, values.data(), indices.data(), map.data(), ref.data(), n, w, h, w * 3),
      256 + 399);
  EXPECT_NE(map[17 * w + 0], map[0]);
  EXPECT_EQ(map[15 * w + 15], 255);
}

TEST(BilateralSolver, FollowsConfidentPixelsAndKeepsEdges) {
  // Two colour regions; only a few pixels of each are confident about the target.
  const int w = 48, h = 32;
  std::vector<uint8_t> ref(w * h * 3), target(w * h, 0);
  std::vector<float> conf(w * h, 0.001f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool left = x < 24;
      for (int c = 0; c < 3; ++c) ref[(y * w + x) * 3 + c] = left ? 30 : 200;
      if (x % 6 == 2 && y % 6 == 2) {
        target[y * w + x] = left ? 60 : 180;
        conf[y * w + x] = 0.999f;
      }
    }
  const std::vector<uint8_t> given = target;
  EXPECT_EQ(BilateralSolver(nullptr, ref.data(), target.data(), conf.data(), w, h, nullptr), 0);
  EXPECT_NEAR(target[15 * w + 5], 60, 10);
  EXPECT_NEAR(target[15 * w + 40], 180, 10);
  EXPECT_GT(target[15 * w + 24] - target[15 * w + 23], 80);

  // The caller's memory manager serves the work buffers: the same answer from its block, and a block
  // too small for them leaves the target as it was.
  std::vector<uint8_t> block(4 << 20), small_block(4 << 10);
  for (std::vector<uint8_t>* b : {&block, &small_block}) {
    MHandle manager = MMemMgrCreate(b->data(), static_cast<int32_t>(b->size()));
    ASSERT_NE(manager, nullptr);
    std::vector<uint8_t> managed = given;
    EXPECT_EQ(BilateralSolver(manager, ref.data(), managed.data(), conf.data(), w, h, nullptr), 0);
    MMemMgrDestroy(manager);
    EXPECT_EQ(managed, b == &block ? target : given);
  }
}

TEST(SparseMSR, AddsTheDiagonalAndSolves) {
  // [[4, 1], [1, 3]] x = [1, 2] has x = [1/11, 7/11].
  const float aValues[] = {4, 3, 0, 1, 1};
  const int32_t aIndices[] = {3, 4, 5, 1, 0};
  const float dValues[] = {0, 0, 0};
  const int32_t dIndices[] = {3, 3, 3};
  float cValues[5];
  int32_t cIndices[5];
  SparseAddMSR(cValues, cIndices, aValues, aIndices, dValues, dIndices, 2);
  float x[2] = {0, 0};
  const float b[2] = {1, 2};
  EXPECT_EQ(SolveBiCGMSR(nullptr, x, cValues, cIndices, b, 2), 1);
  EXPECT_NEAR(x[0], 1.0f / 11, 1e-3f);
  EXPECT_NEAR(x[1], 7.0f / 11, 1e-3f);
}

}  // namespace
}  // namespace vorta
