#pragma once

// ZiziRad hands out the engine's per-shot images from one shared buffer, cut into equal chunks: a
// request takes the first run of consecutive chunks that fits, searched from a moving cursor, and
// falls back to the heap when the pool has no buffer or no run fits, so callers never need to know
// where a block came from. A region can be set aside for the requests that ask for it.

#include <cstdint>
#include <mutex>
#include <vector>

#include "image/mqv/mat.h"

namespace vorta::mqv {

enum class ChunkState : uint32_t {
  kFree = 0,
  kUsed = 1,
  kReserved = 2,      ///< set aside, not handed out
  kReservedUsed = 3,  ///< set aside and handed out
};

struct ZiziRadChunk {
  uint32_t id = 0;
  ChunkState state = ChunkState::kFree;
  uint8_t* addr = nullptr;
  uint32_t run = 0;  ///< at the first chunk of a run handed out: its length in chunks
};

/// Chunk sizes are clamped to this range.
inline constexpr int32_t kMinChunkSize = 256 * 1024;
inline constexpr int32_t kMaxChunkSize = 4 * 1024 * 1024;

/// Mode of the raw ez_reuse that takes only free chunks (any other mode may use reserved ones).
inline constexpr int32_t kFreeChunksOnly = -1;

struct ZiziRad {
  uint8_t* pool_ptr = nullptr;
  int32_t pool_fd = 0;
  int32_t pool_size = 0;
  uint8_t* ptr_cur = nullptr;
  uint32_t* h_ion_handle = nullptr;
  int32_t chunk_size = 0;
  int32_t chunk_num = 0;
  int32_t chunk_use = 0;
  int32_t chunk_free = 0;
  int32_t chunk_cur_id = 0;
  std::vector<ZiziRadChunk> chunks;
  int32_t mem_use = 0;
  int32_t mem_free = 0;
  std::mutex mutex;

  /// No buffer and no chunks: every request is served by the heap.
  void initEmpty();
  /// Allocates the pool buffer through the buffer-kind handle (when poolSize >= 1) and lays out the
  /// chunks. Always 0: a buffer that cannot be had leaves the pool empty.
  int32_t create(int32_t poolSize, int32_t chunkSize, uint32_t* ionHandle);
  /// A new shot: every chunk free, cursor and counts back at the start.
  void update();
  /// Releases the buffer; later requests go to the heap.
  void deallocate();

  /// The range of a buffer given back by deallocate: blocks still out in it are no heap blocks.
  uint8_t* retired_ptr = nullptr;
  int32_t retired_size = 0;
};

/// A raw block of at least `bytes`, from the pool or the heap (fastMalloc).
void* ez_reuse(ZiziRad* pool, int32_t bytes, int32_t mode);
/// A matrix over pool chunks (free chunks only) or an owning heap matrix.
Mat ez_reuse(ZiziRad* pool, int32_t rows, int32_t cols, int32_t type);
Mat ez_reuse(ZiziRad* pool, Size size, int32_t type);
/// Returns a block from ez_reuse, wherever it came from.
void ez_free(ZiziRad* pool, void* ptr);
/// Returns a matrix's storage and leaves the matrix empty.
void ez_free(ZiziRad* pool, Mat& m);
/// Sets one run of free chunks aside.
void ez_reserve_mem(ZiziRad* pool, int32_t bytes);
/// Turns every reserved chunk not in use back into a free one.
void ez_unreserve_mem(ZiziRad* pool);
/// Moves a matrix's pixels into pool storage (or a new heap block when the pool cannot serve it).
void ez_move_to_pool(ZiziRad* pool, Mat& m);
/// Bytes handed out from the pool since the last update (frees do not lower it).
int32_t ez_mem_use(ZiziRad* pool);

}  // namespace vorta::mqv
