/*
 * Serves image memory from one shared buffer by marking runs of chunks as used, with the heap as
 * the fallback. The ez_ functions lock the pool's mutex and leave the work to takeRun, which finds
 * and marks a run, and giveBack, which finds the run again from its address. Both move the cursor
 * chunk_cur_id, where the next search begins. create or initEmpty comes first, update starts each
 * shot afresh, and deallocate ends the pool's service. Of these only update takes the lock, so the
 * others are for times when no other thread uses the pool.
 */
#include "image/mqv/zizirad.h"

#include <algorithm>

#include "image/mqv/alloc.h"
#include "image/mqv/ion_buffer.h"
#include "image/mqv/log.h"

namespace vorta::mqv {
namespace {

// A shift count, not a size: bytes >> 20 gives whole MiB for the log.
constexpr int kMiB = 20;

// The test of chunk_size also guards the division in chunksFor, and that of chunk_num gives
// findRun a first chunk to look at.
bool serves(const ZiziRad& pool) { return pool.pool_ptr && pool.chunk_size >= 1 && pool.chunk_num >= 1; }

bool inside(const uint8_t* p, const uint8_t* base, int32_t size) {
  return base && p >= base && p < base + size;
}

// Rounds up, with one chunk as the least: with chunks of 1 MiB, 3000000 bytes need 3 chunks and 0
// bytes need 1.
int32_t chunksFor(const ZiziRad& pool, int64_t bytes) {
  return static_cast<int32_t>(std::max<int64_t>(1, (bytes + pool.chunk_size - 1) / pool.chunk_size));
}

bool acceptable(ChunkState state, bool takeReserved) {
  return state == ChunkState::kFree || (takeReserved && state == ChunkState::kReserved);
}

// The first run of `need` acceptable chunks from the cursor to the end, then from chunk 0 over the
// whole pool once more; runs never wrap round the end. -1 when none fits.
int32_t findRun(const ZiziRad& pool, int32_t need, bool takeReserved) {
  int32_t i = pool.chunk_cur_id;
  int32_t start = i, length = 0;
  // The second pass covers the whole pool, not just the part before the cursor, because a run may
  // lie across the cursor. With 8 chunks, 5 to 7 free, the cursor at 6 and a need of 3, the first
  // pass counts only 6 and 7; the second finds the run at 5.
  bool secondPass = false;
  while (true) {
    if (acceptable(pool.chunks[i].state, takeReserved)) {
      if (++length == need) return start;
    } else {
      length = 0;
      start = i + 1;
    }
    if (i == pool.chunk_num - 1) {
      if (secondPass) return -1;
      secondPass = true;
      i = start = length = 0;
    } else {
      ++i;
    }
  }
}

void logRequest(const ZiziRad& pool, int32_t need, int64_t bytes) {
  MQV_LOG("ez_reuse: chunk_num = %d, chunk_use = %d, chunk_free = %d, chunk_need = %d, mem_size = %d",
          pool.chunk_num, pool.chunk_use, pool.chunk_free, need, static_cast<int>(bytes >> kMiB));
}

// Hands out a run from the pool, or null when it cannot serve the request. Holds the pool's lock.
uint8_t* takeRun(ZiziRad& pool, int64_t bytes, bool takeReserved) {
  // The counters and the chunk count are 32-bit, so a larger request is left to the heap before
  // any narrowing.
  if (!serves(pool) || bytes > INT32_MAX) return nullptr;
  const int32_t need = chunksFor(pool, bytes);
  logRequest(pool, need, bytes);
  if (need > pool.chunk_num) return nullptr;
  const int32_t s = findRun(pool, need, takeReserved);
  if (s < 0) return nullptr;
  // Cannot overflow: need is at most chunk_num here, so the product is at most pool_size.
  const int32_t taken = need * pool.chunk_size;
  pool.chunk_use += need;
  pool.chunk_free -= need;
  pool.mem_use += taken;
  pool.mem_free -= taken;
  pool.ptr_cur += taken;
  pool.chunk_cur_id = s + need;
  for (int32_t i = s; i < s + need; ++i) {
    ZiziRadChunk& chunk = pool.chunks[i];
    // The reserved mark is kept while the chunk is in use, so that a raw ez_free can set it aside
    // again.
    chunk.state = chunk.state == ChunkState::kReserved ? ChunkState::kReservedUsed : ChunkState::kUsed;
  }
  // Only the first chunk knows the length of the run; giveBack reads it there, which is why a
  // block must be returned by its start address.
  pool.chunks[s].run = static_cast<uint32_t>(need);
  MQV_LOG("ez_reuse: chunk_num = %d, chunk_use = %d, chunk_free = %d, chunk_need = %d, start_chunk_id = %d",
          pool.chunk_num, pool.chunk_use, pool.chunk_free, need, s);
  // Keeps the cursor a valid index, since findRun reads the chunk at the cursor before it checks
  // for the end.
  if (pool.chunk_cur_id >= pool.chunk_num) {
    pool.chunk_cur_id = 0;
    pool.ptr_cur = pool.pool_ptr;
  }
  return pool.chunks[s].addr;
}

// Gives a run back when the address lies in the pool; false for any other address. Holds the lock.
bool giveBack(ZiziRad& pool, const uint8_t* p, bool keepReserved) {
  // Answers true so that ez_free does not hand an address from the old buffer to fastFree.
  if (inside(p, pool.retired_ptr, pool.retired_size)) return true;  // the buffer is gone already
  if (!inside(p, pool.pool_ptr, pool.pool_size)) return false;
  const int32_t s = static_cast<int32_t>((p - pool.pool_ptr) / pool.chunk_size);
  if (s >= pool.chunk_num) return true;  // the unused tail past the last chunk: nothing was handed out
  // A run already given back has length 0 here, so a repeated free changes no chunk state and no
  // count.
  const int32_t run = static_cast<int32_t>(pool.chunks[s].run);
  for (int32_t i = s; i < s + run; ++i) {
    ZiziRadChunk& chunk = pool.chunks[i];
    if (chunk.state == ChunkState::kUsed) chunk.state = ChunkState::kFree;
    if (chunk.state == ChunkState::kReservedUsed && keepReserved) chunk.state = ChunkState::kReserved;
  }
  pool.chunk_use -= run;
  pool.chunk_free += run;
  MQV_LOG("ez_free: chunk_num = %d, chunk_use = %d, chunk_free = %d, chunk_delete = %d, start_chunk_id = %d",
          pool.chunk_num, pool.chunk_use, pool.chunk_free, run, s);
  pool.chunks[s].run = 0;
  // The next search starts at the run just freed, so a request of the same size gets the same
  // chunks if they are still free.
  pool.chunk_cur_id = s;
  pool.ptr_cur = pool.chunks[s].addr;
  return true;
}

Mat reuseMat(ZiziRad& pool, int32_t rows, int32_t cols, int32_t type) {
  // Computed in 64 bits: 20000 rows of 30000 four-byte pixels are 2400000000 bytes, more than
  // int32_t holds, and takeRun must see the true size to refuse it.
  const int64_t bytes = int64_t{rows} * cols * static_cast<int64_t>(typeElemSize(type));
  if (rows > 0 && cols > 0) {
    if (uint8_t* block = takeRun(pool, bytes, false)) return Mat(rows, cols, type, block);
  }
  return Mat(rows, cols, type);
}

}  // namespace

void ZiziRad::initEmpty() {
  pool_ptr = ptr_cur = nullptr;
  pool_fd = pool_size = 0;
  h_ion_handle = nullptr;
  chunk_size = chunk_num = chunk_use = chunk_free = chunk_cur_id = 0;
  chunks.clear();
  mem_use = mem_free = 0;
  retired_ptr = nullptr;
  retired_size = 0;
}

int32_t ZiziRad::create(int32_t poolSize, int32_t chunkSize, uint32_t* ionHandle) {
  MQV_LOG("ZiziRad::create in");
  pool_ptr = ptr_cur = nullptr;
  pool_fd = 0;
  mem_use = 0;
  h_ion_handle = ionHandle;
  pool_size = std::max(0, poolSize);
  if (pool_size >= 1) {
    void* buffer = nullptr;
    int32_t fd = 0;
    if (vortahdr_ion_malloc(ionHandle, pool_size, &buffer, &fd) == 0) {
      pool_ptr = static_cast<uint8_t*>(buffer);
      pool_fd = fd;
    }
  }
  MQV_LOG("h_ion_handle = %p, pool_size = %d, pool_ptr = %p, pool_fd = %d", static_cast<void*>(h_ion_handle),
          pool_size, static_cast<void*>(pool_ptr), pool_fd);
  // With a size of 0 there are no chunks either, and serves() turns every request down.
  if (!pool_ptr) pool_size = 0;  // nothing to carve: the heap serves every request
  chunk_size = std::clamp(chunkSize, kMinChunkSize, kMaxChunkSize);
  // Rounds down: 10 MiB in chunks of 4 MiB gives 2 chunks and a tail of 2 MiB that is never handed
  // out, though mem_free counts it.
  chunk_num = pool_size / chunk_size;
  mem_free = pool_size;
  ptr_cur = pool_ptr;
  chunk_use = 0;
  chunk_free = chunk_num;
  chunk_cur_id = 0;
  chunks.assign(chunk_num, ZiziRadChunk{});
  for (int32_t i = 0; i < chunk_num; ++i)
    chunks[i] = {static_cast<uint32_t>(i), ChunkState::kFree, pool_ptr + int64_t{i} * chunk_size, 0};
  return 0;
}

void ZiziRad::update() {
  // Frees reserved and used chunks alike, without regard to who still holds a block. Blocks from
  // the shot before must be out of use by now, or new requests will share their memory.
  std::lock_guard lock(mutex);
  ptr_cur = pool_ptr;
  mem_use = 0;
  mem_free = pool_size;
  MQV_LOG(
      "ZiziRad update: pool_ptr = %p, pool_fd = %d, pool_size = %d, ptr_cur = %p, mem_use = %d, mem_free = "
      "%d",
      static_cast<void*>(pool_ptr), pool_fd, pool_size, static_cast<void*>(ptr_cur), mem_use, mem_free);
  chunk_cur_id = 0;
  chunk_use = 0;
  chunk_free = chunk_num;
  chunks.resize(chunk_num);
  MQV_LOG("ZiziRad update: chunk_use = %d, chunk_free = %d, chunk_cur_id = %d", chunk_use, chunk_free,
          chunk_cur_id);
  for (int32_t i = 0; i < chunk_num; ++i)
    chunks[i] = {static_cast<uint32_t>(i), ChunkState::kFree, pool_ptr + int64_t{i} * chunk_size, 0};
}

void ZiziRad::deallocate() {
  MQV_LOG("ZiziRad::deallocate in");
  if (!pool_ptr) return;
  MQV_LOG("vortahdr_ion_free = %p, pool_size = %d", static_cast<void*>(pool_ptr), pool_size);
  vortahdr_ion_free(h_ion_handle, pool_size, pool_ptr, pool_fd);
  // Blocks may still be out when the buffer goes. The range is kept so that giveBack can recognise
  // them later, and the null pool_ptr then stops new requests in serves().
  retired_ptr = pool_ptr;
  retired_size = pool_size;
  pool_ptr = nullptr;
}

void* ez_reuse(ZiziRad* pool, int32_t bytes, int32_t mode) {
  const size_t size = static_cast<size_t>(std::max(0, bytes));
  if (!pool) return fastMalloc(size);
  std::lock_guard lock(pool->mutex);
  if (uint8_t* block = takeRun(*pool, size, mode != kFreeChunksOnly)) return block;
  return fastMalloc(size);
}

Mat ez_reuse(ZiziRad* pool, int32_t rows, int32_t cols, int32_t type) {
  if (!pool) return Mat(rows, cols, type);
  std::lock_guard lock(pool->mutex);
  return reuseMat(*pool, rows, cols, type);
}

Mat ez_reuse(ZiziRad* pool, Size size, int32_t type) { return ez_reuse(pool, size.height, size.width, type); }

void ez_free(ZiziRad* pool, void* ptr) {
  if (!ptr) return;
  if (pool) {
    std::lock_guard lock(pool->mutex);
    // False means that the address is not the pool's, so the block came from fastMalloc and goes
    // back to fastFree below.
    if (giveBack(*pool, static_cast<uint8_t*>(ptr), true)) return;
  }
  fastFree(ptr);
}

void ez_free(ZiziRad* pool, Mat& m) {
  // A matrix over pool chunks has no refcount, while one that owns heap storage has one and needs
  // only the release below. Nothing counts other matrices over the same chunks, so none may be in
  // use after this.
  if (pool && m.data && !m.refcount) {
    std::lock_guard lock(pool->mutex);
    giveBack(*pool, m.data, false);
  }
  m.release();
}

void ez_reserve_mem(ZiziRad* pool, int32_t bytes) {
  if (!pool) return;
  std::lock_guard lock(pool->mutex);
  if (!serves(*pool)) return;
  const int32_t need = chunksFor(*pool, std::max(0, bytes));
  logRequest(*pool, need, bytes);
  if (need > pool->chunk_num) return;
  const int32_t s = findRun(*pool, need, false);
  if (s < 0) return;
  // Only the state changes: reserved chunks still count in chunk_free until they are handed out,
  // and the cursor stays put. A request for 0 bytes sets one chunk aside.
  for (int32_t i = s; i < s + need; ++i) pool->chunks[i].state = ChunkState::kReserved;
  MQV_LOG(
      "ez_reserve_mem: chunk_num = %d, chunk_use = %d, chunk_free = %d, chunk_need = %d, start_chunk_id = %d",
      pool->chunk_num, pool->chunk_use, pool->chunk_free, need, s);
}

void ez_unreserve_mem(ZiziRad* pool) {
  if (!pool) return;
  std::lock_guard lock(pool->mutex);
  for (ZiziRadChunk& chunk : pool->chunks) {
    // Chunks in kReservedUsed keep their mark, and a later raw ez_free returns them to kReserved.
    if (chunk.state == ChunkState::kReserved) chunk.state = ChunkState::kFree;
  }
}

void ez_move_to_pool(ZiziRad* pool, Mat& m) {
  if (!pool) return;
  std::lock_guard lock(pool->mutex);
  if (!pool->pool_ptr) return;
  // The pixels wait in a copy because m must let go of its storage before it gets the new block.
  Mat copy;
  m.copyTo(copy);
  const int rows = m.rows, cols = m.cols, type = m.type();
  m.release();
  // Calls reuseMat and not ez_reuse, because the mutex is already held and std::mutex cannot be
  // locked twice by one thread.
  m = reuseMat(*pool, rows, cols, type);
  copy.copyTo(m);
}

int32_t ez_mem_use(ZiziRad* pool) {
  if (!pool) return 0;
  std::lock_guard lock(pool->mutex);
  return pool->mem_use;
}

}  // namespace vorta::mqv
