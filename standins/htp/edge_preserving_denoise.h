#pragma once

// The wrapper's denoising network: an edge-preserving smoother of interleaved 16-bit tiles, run on
// decorrelated luma and chroma planes with a noise level estimated around each sample.

#include <cstdint>
#include <vector>

namespace vorta::htp {

/// Planes and sums of one tile; one per execution context, so that contexts run at once.
struct DenoiseScratch {
  std::vector<float> buffer;
};

/// Denoises `rows` x `columns` samples of `channels` (3: R, G, B; 4: R, G, G, B) from `in` into `out`.
/// `strength` scales the noise level that the smoother removes; the mean is kept. A sample depends on
/// input samples at most 16 away in each direction.
void denoiseTile(const uint16_t* in, uint16_t* out, int rows, int columns, int channels, float strength,
                 DenoiseScratch& scratch);

}  // namespace vorta::htp
