#pragma once

// Aligned blocks for the image cores. Small blocks come from the heap. Large ones get pages of their
// own, which go back to the system when the block is freed: the heap would keep a freed frame-size
// image's pages for its later requests, and a shot whose images die at different times on different
// threads would then hold those pages beside the ones it still works in.

#include <cstddef>

namespace vorta {

/// Blocks of this size and above are mapped pages of their own.
inline constexpr size_t kMappedBlockBytes = size_t{1} << 20;

/// Whether large blocks are mapped: under AddressSanitizer every block comes from the heap, where an
/// access past a block's end is caught.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMapsLargeBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMapsLargeBlocks = false;
#else
inline constexpr bool kMapsLargeBlocks = true;
#endif
#else
inline constexpr bool kMapsLargeBlocks = true;
#endif

/// Whether a block of `bytes` is fresh mapped pages, which read as zeros until written and take no
/// memory until then.
inline constexpr bool comes_zeroed(size_t bytes) { return kMapsLargeBlocks && bytes >= kMappedBlockBytes; }

/// A block of at least `bytes` at a multiple of `alignment` (a power of two from 16 to 4096); null
/// when the system refuses.
void* alloc_aligned_block(size_t bytes, size_t alignment);
/// Frees a block of alloc_aligned_block; null does nothing.
void free_aligned_block(void* block);
/// Gives back the whole pages of the `bytes` at `first`, a part of `block` (of alloc_aligned_block)
/// whose contents are no longer needed: they read as zeros again and take no memory until written. A
/// heap block keeps its pages, and its contents.
void release_block_pages(void* block, void* first, size_t bytes);
/// Gives back the whole pages of the `bytes` at `first`, private memory that the caller owns whole and
/// writes before it reads it again (a part of a mapped or a heap block): they take no memory until
/// written, and read as zeros.
void release_pages(void* first, size_t bytes);

}  // namespace vorta
