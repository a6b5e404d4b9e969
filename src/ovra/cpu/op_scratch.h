#pragma once

#include <algorithm>
#include <cstdint>

#include "ovra/core/memory.h"
#include "ovra/cpu/op_frame.h"

namespace vorta::ovra::cpu {

inline constexpr uint32_t kScratchAlign = 16;

/// Owns a block of mf_ZelN_FastMalloc_Align16Byte.
struct HeapBlock {
  void operator()(void* p) const { mf_ZelN_FastFree_Align16Byte(p); }
};

/// The largest scratch an operator asks the memory plan for.
inline constexpr uint64_t kScratchRequestMax = UINT32_MAX / 2;

/// A scratch need as a plan request that refuses one beyond the largest: 0, no slice, so the operator
/// meets its missing scratch when it runs.
inline uint32_t scratchOrNone(uint64_t bytes) {
  return bytes > kScratchRequestMax ? 0 : static_cast<uint32_t>(bytes);
}

/// A scratch need as a plan request capped at the largest, which the plan then fails to hold.
inline uint32_t scratchCapped(uint64_t bytes) {
  return static_cast<uint32_t>(bytes > kScratchRequestMax ? kScratchRequestMax : bytes);
}

/// An operator's scratch: a cursor over its workspace slice, bounded by the bytes granted to the
/// operator and by the caller's workspace.
class Scratch {
 public:
  /// The slice at `offset` from the workspace base, of `grant` bytes (the OpEnv's capacity word, for
  /// operators that keep one; others are bounded by the workspace alone).
  Scratch(const OpView& op, uint32_t offset, uint64_t grant = UINT64_MAX) {
    const NetHeader* h = header(op.net());
    if (h->workspaceBase == 0 || offset < kBaseBias) return;
    const uint64_t end = uint64_t{h->workspaceSize} + kBaseBias;
    if (offset > end) return;
    cursor_ = h->workspaceBase + offset;
    end_ = h->workspaceBase + std::min(end, offset + std::min(grant, end));
  }
  /// `bytes` from the cursor rounded up to `align` (a power of two); null when the workspace is absent or
  /// too short.
  void* take(uint64_t bytes, uint64_t align = kScratchAlign) {
    if (cursor_ == 0) return nullptr;
    const uint64_t start = (cursor_ + align - 1) & ~(align - 1);
    if (start + bytes > end_) return nullptr;
    cursor_ = start + bytes;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(start));
  }
  /// A block at the cursor that the next take may reuse.
  void* peek(uint64_t bytes) const {
    Scratch copy = *this;
    return copy.take(bytes);
  }

 private:
  uint64_t cursor_ = 0;
  uint64_t end_ = 0;
};

/// The blocks of one forward call: from the operator's workspace slice (OpEnv word 1, word 2 bytes) for
/// nets of revision 283 on, each block past the ones before it, else from the heap. A block that the
/// slice cannot hold is null; every block is given back when the call ends.
class SliceBlocks {
 public:
  explicit SliceBlocks(const OpView& op) {
    if (op.revision() < kScratchRevision) return;
    remaining_ = op.scratchSize();
    next_ = header(op.net())->workspaceBase == 0 ? nullptr : static_cast<uint8_t*>(op.scratch());
  }
  SliceBlocks(const SliceBlocks&) = delete;
  SliceBlocks& operator=(const SliceBlocks&) = delete;
  ~SliceBlocks() {
    for (uint32_t i = 0; i < count_; ++i) mf_ZelN_WorkspaceFree(blocks_[i], next_ != nullptr);
  }
  void* take(uint64_t bytes) {
    if (count_ == kMaxBlocks) return nullptr;
    void* slice = next_;
    void* block = mf_ZelN_WorkspaceAlloc(bytes, &remaining_, &slice);
    if (!block) return nullptr;
    if (next_) next_ += bytes + kScratchAlign;
    blocks_[count_++] = block;
    return block;
  }

 private:
  static constexpr uint32_t kMaxBlocks = 4;
  uint8_t* next_ = nullptr;
  int32_t remaining_ = 0;
  void* blocks_[kMaxBlocks] = {};
  uint32_t count_ = 0;
};

/// True when the `bytes` at `block` share none with the data of `t`. A table that an operator reads
/// back while it writes its output must lie apart from it, or the writes could turn its entries into
/// offsets outside the input.
inline bool apart(const void* block, uint64_t bytes, const Tensor& t) {
  const auto start = reinterpret_cast<uintptr_t>(block);
  const uint64_t size = cpuTensorBytes(t);
  return t.data >= start + bytes || (size != UINT64_MAX && t.data + size <= start);
}

}  // namespace vorta::ovra::cpu
