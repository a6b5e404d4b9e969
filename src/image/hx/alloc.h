#pragma once

// Aligned blocks of the two cores. hx blocks are recorded in a process-wide table of live
// blocks, each with its allocation sequence number and size; blocks still live at process exit are
// listed then. plev blocks are plain aligned blocks. Running out of memory is fatal in both.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorta::hx {

/// The alignment of every pixel and shape block.
inline constexpr size_t kBlockAlignment = 32;

/// A recorded block of at least `size` bytes; never null.
void* alignMalloc(size_t size);
/// Frees a block of alignMalloc; any other pointer is fatal (code -214). Null does nothing.
void alignFree(void* ptr);

/// A live block of the table.
struct LiveBlock {
  void* ptr;
  uint64_t id;
  uint64_t size;
};

/// The blocks that are live now, in allocation order.
std::vector<LiveBlock> liveBlocks();

/// Prints the live blocks under a header line at information level; prints nothing when none is live.
/// Runs at process exit.
void reportLiveBlocks();

}  // namespace vorta::hx

namespace vorta::plev {

void* fastMalloc(size_t size);
void fastFree(void* ptr);

}  // namespace vorta::plev
