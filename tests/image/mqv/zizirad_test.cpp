/*
 * Tests a pool that cuts one shared-memory buffer into equal chunks and serves each request with a
 * run of adjacent ones. The search starts at a cursor that allocation and freeing both move, and
 * requests that the pool cannot serve go to the heap. Chunks may also be reserved, which hides
 * them from ordinary requests. The tests read the pool's counters and chunk states directly and
 * return blocks with ez_free.
 */
#include "image/mqv/zizirad.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/mqv/ion_buffer.h"
#include "image/mqv/log.h"

namespace vorta::mqv {
namespace {

constexpr int32_t kMiB = 1 << 20;

// A pool over a FastRPC buffer, released at the end.
class Pool {
 public:
  Pool(int32_t poolSize, int32_t chunkSize) {
    vortahdr_ion_init(&ion_);
    pool_.initEmpty();
    EXPECT_EQ(pool_.create(poolSize, chunkSize, ion_), 0);
  }
  ~Pool() {
    // The buffer goes back before the handle it was allocated with is closed.
    pool_.deallocate();
    vortahdr_ion_uninit(ion_);
  }
  ZiziRad* operator->() { return &pool_; }
  ZiziRad* get() { return &pool_; }

  // Marks chunks by hand, for the search cases.
  void set(int first, int last, ChunkState state) {
    // Only the states change; chunk_use and chunk_free keep their earlier values.
    for (int i = first; i <= last; ++i) pool_.chunks[i].state = state;
  }
  // Rounds down to the chunk that holds p, and is meaningful only for pointers into the buffer.
  int chunkOf(const void* p) const {
    return static_cast<int>((static_cast<const uint8_t*>(p) - pool_.pool_ptr) / pool_.chunk_size);
  }

 private:
  uint32_t* ion_ = nullptr;
  ZiziRad pool_;
};

TEST(ZiziRad, LaysOutClampedChunks) {
  struct Case {
    int32_t chunkSize;
    int32_t effective;
    int32_t chunks;
  };
  // 100 KiB is raised to 256 KiB and 8 MiB is lowered to 4 MiB. The last case fits two whole
  // chunks, 8 of the 10 MiB, yet mem_free still reports the full 10 MiB.
  const Case cases[] = {{kMiB, kMiB, 10}, {100 * 1024, 256 * 1024, 40}, {8 * kMiB, 4 * kMiB, 2}};
  for (const Case& c : cases) {
    Pool pool(10 * kMiB, c.chunkSize);
    ASSERT_NE(pool->pool_ptr, nullptr);
    EXPECT_EQ(pool->chunk_size, c.effective);
    EXPECT_EQ(pool->chunk_num, c.chunks);
    EXPECT_EQ(pool->chunk_free, c.chunks);
    EXPECT_EQ(pool->mem_free, 10 * kMiB);
    EXPECT_EQ(pool->chunks.back().addr, pool->pool_ptr + (c.chunks - 1) * c.effective);
  }
}

TEST(ZiziRad, RequestsTakeWholeChunks) {
  Pool pool(10 * kMiB, kMiB);
  // A single byte still takes all of chunk 0.
  void* one = ez_reuse(pool.get(), 1, kFreeChunksOnly);
  EXPECT_EQ(one, pool->pool_ptr);
  void* two = ez_reuse(pool.get(), 2 * kMiB, kFreeChunksOnly);
  EXPECT_EQ(pool.chunkOf(two), 1);
  // The length of a run is kept in its first chunk.
  EXPECT_EQ(pool->chunks[1].run, 2u);
  EXPECT_EQ(pool->chunk_use, 3);
  EXPECT_EQ(pool->chunk_cur_id, 3);
  EXPECT_EQ(ez_mem_use(pool.get()), 3 * kMiB);
  ez_free(pool.get(), two);
  EXPECT_EQ(pool->chunk_use, 1);
  EXPECT_EQ(pool->chunk_cur_id, 1);  // the next request looks at the freed run first
  // This figure does not fall with chunk_use, so it cannot be read as the memory in use now.
  EXPECT_EQ(ez_mem_use(pool.get()), 3 * kMiB);
  EXPECT_EQ(ez_reuse(pool.get(), kMiB, kFreeChunksOnly), two);
}

TEST(ZiziRad, FirstFitFromTheCursorWithoutWrapping) {
  struct Case {
    int usedFirst, usedLast, cursor, need, start, cursorAfter;
  };
  const Case cases[] = {
      {0, 2, 2, 3, 3, 6},  // the run after the used chunks
      {3, 7, 8, 3, 0, 3},  // chunks 8, 9 are too few; a run never wraps round the end
      {0, 6, 0, 3, 7, 0},  // a run that ends at the last chunk resets the cursor
  };
  for (const Case& c : cases) {
    Pool pool(10 * kMiB, kMiB);
    pool.set(c.usedFirst, c.usedLast, ChunkState::kUsed);
    // In the second case the search from 8 finds only two chunks, starts again at 0 and takes 0 to
    // 2. The cursor then rests on 3, a used chunk: it is a starting point, not a promise of free
    // space.
    pool->chunk_cur_id = c.cursor;
    void* block = ez_reuse(pool.get(), c.need * kMiB, kFreeChunksOnly);
    EXPECT_EQ(pool.chunkOf(block), c.start) << "cursor " << c.cursor;
    EXPECT_EQ(pool->chunk_cur_id, c.cursorAfter);
    pool->update();
  }
}

TEST(ZiziRad, HeapServesWhatThePoolCannot) {
  Pool pool(10 * kMiB, kMiB);
  // 11 MiB is more than the whole buffer, so the block must lie outside it and leave the chunk
  // count alone.
  void* big = ez_reuse(pool.get(), 11 * kMiB, kFreeChunksOnly);
  ASSERT_NE(big, nullptr);
  EXPECT_FALSE(big >= pool->pool_ptr && big < pool->pool_ptr + pool->pool_size);
  EXPECT_EQ(pool->chunk_use, 0);
  std::memset(big, 0, 11 * kMiB);
  ez_free(pool.get(), big);
  EXPECT_EQ(pool->chunk_use, 0);

  // The step is 200 * 6 = 1200 bytes. A view into the pool has no counter, so its destructor does
  // not return the chunks; ez_free has to.
  Mat view = ez_reuse(pool.get(), 100, 200, MQV_16UC3);
  EXPECT_EQ(view.data, pool->pool_ptr);
  EXPECT_EQ(view.refcount, nullptr);
  EXPECT_TRUE(view.isContinuous());
  EXPECT_EQ(view.step, 1200);
  Mat heap = ez_reuse(pool.get(), Size(4000, 3000), MQV_16UC1);  // 24 MB
  EXPECT_NE(heap.refcount, nullptr);
  ez_free(pool.get(), view);
  ez_free(pool.get(), heap);
  // ez_free also clears the header, so the matrix does not keep pointing at memory it gave up.
  EXPECT_EQ(view.data, nullptr);
  EXPECT_EQ(heap.data, nullptr);
  EXPECT_EQ(pool->chunk_use, 0);

  // Without a buffer everything goes to the heap, and comes back there.
  pool->deallocate();
  void* raw = ez_reuse(pool.get(), 100, kFreeChunksOnly);
  EXPECT_EQ(pool->chunk_use, 0);
  ez_free(pool.get(), raw);
  ZiziRad empty;
  empty.initEmpty();
  Mat m = ez_reuse(&empty, 8, 8, MQV_8UC1);
  EXPECT_NE(m.refcount, nullptr);
  ez_free(&empty, m);
}

TEST(ZiziRad, ReservedChunksAreForRequestsThatAskForThem) {
  Pool pool(10 * kMiB, kMiB);
  ez_reserve_mem(pool.get(), 3 * kMiB);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pool->chunks[i].state, ChunkState::kReserved);
  EXPECT_EQ(pool->chunk_cur_id, 0);
  void* plain = ez_reuse(pool.get(), kMiB, kFreeChunksOnly);
  EXPECT_EQ(pool.chunkOf(plain), 3);
  // One row of 1 MiB fills exactly one chunk. The matrix form without a flag skips reserved chunks
  // too.
  Mat view = ez_reuse(pool.get(), 1, kMiB, MQV_8UC1);
  EXPECT_EQ(pool.chunkOf(view.data), 4);
  // The cursor has moved past the reserved chunks; set back to 0, the search meets them first.
  pool->chunk_cur_id = 0;
  void* reserved = ez_reuse(pool.get(), 2 * kMiB, 1);
  EXPECT_EQ(pool.chunkOf(reserved), 0);
  EXPECT_EQ(pool->chunks[0].state, ChunkState::kReservedUsed);
  ez_unreserve_mem(pool.get());
  // Ending the reservation frees chunk 2 at once, but chunks 0 and 1 are still held by a block and
  // keep their state.
  EXPECT_EQ(pool->chunks[1].state, ChunkState::kReservedUsed);  // still in use
  EXPECT_EQ(pool->chunks[2].state, ChunkState::kFree);
  ez_reserve_mem(pool.get(), kMiB);
  ez_free(pool.get(), reserved);
  EXPECT_EQ(pool->chunks[0].state, ChunkState::kReserved);  // freed, still set aside
}

TEST(ZiziRad, FreeingInsideARunMovesOnlyTheCursor) {
  Pool pool(10 * kMiB, kMiB);
  void* run = ez_reuse(pool.get(), 3 * kMiB, kFreeChunksOnly);
  // This address is the second chunk of the run, not its head, so nothing is released.
  ez_free(pool.get(), static_cast<uint8_t*>(run) + kMiB);
  EXPECT_EQ(pool->chunk_use, 3);
  EXPECT_EQ(pool->chunk_cur_id, 1);
  // Freeing by the first chunk's address releases all three.
  ez_free(pool.get(), run);
  EXPECT_EQ(pool->chunk_use, 0);
}

TEST(ZiziRad, MovesAMatrixIntoThePool) {
  Pool pool(10 * kMiB, kMiB);
  Mat m(30, 40, MQV_16SC1);
  for (int y = 0; y < 30; ++y) {
    // Row 0 gives values from 0 down to -39, so negative samples are covered as well.
    for (int x = 0; x < 40; ++x) m.ptr<int16_t>(y)[x] = static_cast<int16_t>(y * 40 - x);
  }
  ez_move_to_pool(pool.get(), m);
  // The header now points at the pool's copy and has lost its counter, so it has to be returned
  // with ez_free like any other pool view.
  EXPECT_EQ(m.data, pool->pool_ptr);
  EXPECT_EQ(m.refcount, nullptr);
  EXPECT_EQ(m.type(), MQV_16SC1);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) ASSERT_EQ(m.ptr<int16_t>(y)[x], y * 40 - x);
  }
  ez_free(pool.get(), m);
}

TEST(ZiziRad, LogsItsRequestsAtLevelOne) {
  Pool pool(4 * kMiB, kMiB);
  // The log level is a global, so it is put back before the checks.
  const int saved = default_loglevel;
  default_loglevel = 1;
  testing::internal::CaptureStderr();
  void* block = ez_reuse(pool.get(), 2 * kMiB, kFreeChunksOnly);
  ez_free(pool.get(), block);
  const std::string log = testing::internal::GetCapturedStderr();
  default_loglevel = saved;
  // A request logs its counts before taking chunks: chunk_use is still 0 although 2 are needed.
  EXPECT_NE(
      log.find("ez_reuse: chunk_num = 4, chunk_use = 0, chunk_free = 4, chunk_need = 2, mem_size = 2\n"),
      std::string::npos);
  EXPECT_NE(log.find("start_chunk_id = 0\n"), std::string::npos);
  // A free logs its counts after the release, so chunk_use is already back to 0 while chunk_delete
  // shows the 2 chunks returned.
  EXPECT_NE(
      log.find("ez_free: chunk_num = 4, chunk_use = 0, chunk_free = 4, chunk_delete = 2, start_chunk_id = 0"),
      std::string::npos);
}

TEST(ZiziRad, BlocksOutWhenTheBufferGoesAreNotFreedTwice) {
  Pool pool(4 * kMiB, kMiB);
  void* block = ez_reuse(pool.get(), kMiB, kFreeChunksOnly);
  // The fixture's destructor calls deallocate again, so a second call on an emptied pool has to be
  // harmless.
  pool->deallocate();
  ez_free(pool.get(), block);  // the buffer went back already: nothing to do
  EXPECT_EQ(pool->pool_ptr, nullptr);
}

}  // namespace
}  // namespace vorta::mqv
