#include "ovra/format/pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "ovra/format/arrays.h"
#include "ovra/format/net_header.h"
#include "ovra/format/tensor.h"

namespace vorta::ovra {

void PrintTo(const PoolEntry& e, std::ostream* os) { *os << '{' << e.offset << ',' << e.size << '}'; }

namespace {

std::vector<PoolEntry> freeList(const Net* b) {
  std::vector<PoolEntry> out;
  for (uint32_t i = header(b)->freeCount; i-- > 0;) out.push_back(poolEntry(b, i));
  return out;  // lowest offset first
}

struct PoolTest : ::testing::Test {
  alignas(16) uint8_t bytes[256] = {};
  Net* pool = mf_ZelN_PoolInit(bytes, sizeof(bytes));
};

TEST(Pool, InitRefusesTinyBlocksAndRoundsDown) {
  alignas(16) uint8_t bytes[104] = {};
  EXPECT_EQ(mf_ZelN_PoolInit(bytes, 16), nullptr);
  EXPECT_EQ(mf_ZelN_PoolInit(nullptr, 100), nullptr);
  Net* pool = mf_ZelN_PoolInit(bytes, 100);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(header(pool)->blockSize, 96u);
  EXPECT_EQ(freeList(pool), (std::vector<PoolEntry>{{8, 80}}));
}

TEST_F(PoolTest, RequestsRoundToEightBytes) {
  // 1, 7 and 8 bytes take 8 each, 9 takes 16.
  EXPECT_EQ(mf_ZelN_PoolAlloc(pool, 1), 8u);
  EXPECT_EQ(mf_ZelN_PoolAlloc(pool, 7), 16u);
  EXPECT_EQ(mf_ZelN_PoolAlloc(pool, 8), 24u);
  EXPECT_EQ(mf_ZelN_PoolAlloc(pool, 9), 32u);
  EXPECT_EQ(mf_ZelN_PoolAlloc(pool, 1), 48u);
  // Sizes that would round to 0 are refused, not handed out.
  EXPECT_EQ(mf_ZelN_PoolAlloc(pool, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(mf_ZelN_PoolAlloc(pool, 0), 0u);
}

TEST_F(PoolTest, FreeMergesAndMovesListSlots) {
  const uint32_t a = mf_ZelN_PoolAlloc(pool, 16);  // 8
  const uint32_t b = mf_ZelN_PoolAlloc(pool, 16);  // 24
  const uint32_t c = mf_ZelN_PoolAlloc(pool, 16);  // 40
  const uint32_t d = mf_ZelN_PoolAlloc(pool, 16);  // 56
  ASSERT_EQ(d, 56u);
  const uint32_t tail = 256 - 72 - 8;
  EXPECT_EQ(freeList(pool), (std::vector<PoolEntry>{{72, tail}}));

  // No free neighbour: a new entry, and the tail gives up 8 bytes.
  mf_ZelN_PoolFree(pool, a, 16);
  EXPECT_EQ(freeList(pool), (std::vector<PoolEntry>{{8, 16}, {72, tail - 8}}));
  mf_ZelN_PoolFree(pool, c, 16);
  EXPECT_EQ(freeList(pool), (std::vector<PoolEntry>{{8, 16}, {40, 16}, {72, tail - 16}}));
  // Between two free ranges: all three merge and one slot returns to the tail.
  mf_ZelN_PoolFree(pool, b, 16);
  EXPECT_EQ(freeList(pool), (std::vector<PoolEntry>{{8, 48}, {72, tail - 8}}));
  // Touching the tail's start: the tail grows downwards, without a new entry; then everything merges.
  mf_ZelN_PoolFree(pool, d, 16);
  EXPECT_EQ(freeList(pool), (std::vector<PoolEntry>{{8, 256 - 16}}));
}

TEST_F(PoolTest, ExactFitsOfInnerRangesAndTheTail) {
  const uint32_t a = mf_ZelN_PoolAlloc(pool, 16);
  mf_ZelN_PoolAlloc(pool, 8);
  mf_ZelN_PoolFree(pool, a, 16);
  const auto before = freeList(pool);
  // The whole tail block would swallow the list: refused, pool unchanged.
  EXPECT_EQ(mf_ZelN_PoolAlloc(pool, before.back().size), 0u);
  EXPECT_EQ(freeList(pool), before);
  // An exact inner fit removes the entry and the tail regains 8 bytes.
  EXPECT_EQ(mf_ZelN_PoolAlloc(pool, 16), a);
  EXPECT_EQ(freeList(pool), (std::vector<PoolEntry>{{before.back().offset, before.back().size + 8}}));
}

// The report gives the block size and entry count, each free range from the lowest offset up, and
// their sum: two allocations of 16 and a free of the first leave {8, 16} and the tail {40, 200}.
TEST_F(PoolTest, ReportListsTheFreeRanges) {
  const uint32_t a = mf_ZelN_PoolAlloc(pool, 16);
  mf_ZelN_PoolAlloc(pool, 16);
  mf_ZelN_PoolFree(pool, a, 16);
  ::testing::internal::CaptureStdout();
  mf_ZelN_PoolReport(pool);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\tMemory Size = 256 Free Count = 2\n"
            "\tBase = 8 Size = 16\n"
            "\tBase = 40 Size = 200\n"
            "\tTotal free count = 216 Bytes\n");
}

TEST_F(PoolTest, NewTensorDefaultsAndLists) {
  const uint32_t t = mf_ZelN_NewTensor(pool);
  ASSERT_NE(t, 0u);
  const Tensor& tensor = *at<Tensor>(pool, t);
  EXPECT_EQ(tensor.dataType, 20u);
  EXPECT_EQ(tensor.layout, 0u);
  for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(dimsOf(tensor)[k], 1u);
  EXPECT_EQ(tensor.scale, 1.0f);
  EXPECT_EQ(tensor.zeroPoint, 0);
  EXPECT_EQ(tensor.data, 0u);

  const auto before = freeList(pool);
  IndexList one;
  mf_ZelN_ListInit(pool, &one, 1);  // held inline: nothing taken
  EXPECT_EQ(freeList(pool), before);
  one.valueOrOffset = 77;
  EXPECT_EQ(listAt(pool, one, 0), 77u);
  mf_ZelN_ListFree(pool, &one);
  EXPECT_EQ(one.count, 1u);

  IndexList three;
  mf_ZelN_ListInit(pool, &three, 3);
  ASSERT_NE(three.valueOrOffset, 0u);
  EXPECT_EQ(listAt(pool, three, 2), 0u);
  mf_ZelN_ListFree(pool, &three);
  EXPECT_EQ(three.count, 0u);
  EXPECT_EQ(freeList(pool), before);
}

TEST_F(PoolTest, ArraysGrowAndSkipZero) {
  U32Array array;
  mf_ZelN_U32ArrayInit(pool, &array, 0);
  for (uint32_t v = 1; v <= 5; ++v) mf_ZelN_U32ArrayInsert(pool, &array, array.count, v * 10);
  mf_ZelN_U32ArrayInsert(pool, &array, 0, 0);
  mf_ZelN_U32ArrayInsert(pool, &array, 9, 99);
  mf_ZelN_U32ArrayInsert(pool, &array, 1, 15);
  ASSERT_EQ(array.count, 6u);
  const uint32_t* data = arrayData(pool, array);
  EXPECT_EQ((std::vector<uint32_t>(data, data + 6)), (std::vector<uint32_t>{10, 15, 20, 30, 40, 50}));
  EXPECT_EQ(mf_ZelN_U32ArrayContains(pool, &array, 40), 1u);
  mf_ZelN_U32ArrayRemoveAt(pool, &array, 0);
  mf_ZelN_U32ArrayShrink(pool, &array);
  EXPECT_EQ(array.capacity, 5u);
  EXPECT_EQ(arrayData(pool, array)[0], 15u);
}

TEST_F(PoolTest, SecondaryHeapFirstFitAndMerging) {
  const uint32_t heap = mf_ZelN_PoolAlloc(pool, sizeof(ParamHeap));
  mf_ZelN_ParamHeapInit(pool, heap, 8, 100);
  EXPECT_EQ(mf_ZelN_ParamHeapAlloc(pool, heap, 10), 8u);  // rounds to 12
  EXPECT_EQ(mf_ZelN_ParamHeapAlloc(pool, heap, 8), 20u);
  EXPECT_EQ(mf_ZelN_ParamHeapAlloc(pool, heap, 80), 28u);  // the exact rest empties the heap
  EXPECT_EQ(at<ParamHeap>(pool, heap)->count, 0u);
  EXPECT_EQ(mf_ZelN_ParamHeapAlloc(pool, heap, 4), 0u);
  mf_ZelN_ParamHeapFree(pool, heap, 8, 12);
  mf_ZelN_ParamHeapFree(pool, heap, 28, 80);
  EXPECT_EQ(at<ParamHeap>(pool, heap)->count, 2u);
  mf_ZelN_ParamHeapFree(pool, heap, 20, 8);  // touches both sides
  const ParamHeap& h = *at<ParamHeap>(pool, heap);
  ASSERT_EQ(h.count, 1u);
  EXPECT_EQ(at<HeapRange>(pool, h.offset)->start, 8u);
  EXPECT_EQ(at<HeapRange>(pool, h.offset)->size, 100u);
}

}  // namespace
}  // namespace vorta::ovra
