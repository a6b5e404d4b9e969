#pragma once

// The wrapper's denoising network: an edge-preserving smoother of interleaved 16-bit tiles, run on
// decorrelated luma and chroma planes with a noise level estimated around each sample.

#include <cstdint>

namespace vorta::htp {

/// Denoises `rows` x `columns` samples of `channels` (3: R, G, B; 4: R, G, G, B) from `in` into `out`.
/// `strength` scales the noise level that the smoother removes; the mean is kept. A sample depends on
/// input samples at most 16 away in each direction. The planes and sums are the call's own (mapped
/// pages, given back when it returns: 4 bytes a sample and channel, and some hundred KiB of rows and
/// sums for a row of 512): an idle context holds no memory.
/// Throws std::bad_alloc when they cannot be had.
void denoiseTile(const uint16_t* in, uint16_t* out, int rows, int columns, int channels, float strength);

}  // namespace vorta::htp
