/*
 * Maps an algorithm id to the function that runs it on one input and one output buffer. The
 * functions share a signature, so a caller finds a row once and calls through it without knowing
 * the algorithm. Identity and rotation work directly on bytes for any element size, while the
 * others cast the buffers to their sample type and hand over to kernels declared elsewhere.
 */
#include "algorithms.h"

#include <cstring>

#include "sky_segment.h"

namespace vorta::htp {
namespace {

void identity(const HtpModelDescriptor& model, const void* in, void* out, ContextScratch&) {
  // The first factor is widened to size_t so that the byte count is not computed in 32 bits.
  const HtpShape& s = model.shape;
  std::memcpy(out, in, static_cast<size_t>(s.rows) * s.columns * s.channels * s.elementSize);
}

void rotate(const HtpModelDescriptor& model, const void* in, void* out, ContextScratch&) {
  const HtpShape& s = model.shape;
  const size_t element = s.elementSize, pixel = element * s.channels;
  const auto* from = static_cast<const uint8_t*>(in);
  auto* to = static_cast<uint8_t*>(out);
  // Channel n takes channel n + 1 and the last takes the first, so (a, b, c) becomes (b, c, a).
  // The buffers must be distinct: in place, channel 0 would be overwritten before the last channel
  // reads it.
  for (size_t p = 0; p < size_t{s.rows} * s.columns; ++p)
    for (uint32_t n = 0; n < s.channels; ++n)
      std::memcpy(to + p * pixel + n * element, from + p * pixel + (n + 1) % s.channels * element, element);
}

void denoise(const HtpModelDescriptor& model, const void* in, void* out, ContextScratch&) {
  const HtpShape& s = model.shape;
  denoiseTile(static_cast<const uint16_t*>(in), static_cast<uint16_t*>(out), static_cast<int>(s.rows),
              static_cast<int>(s.columns), static_cast<int>(s.channels), model.strength);
}

void sky(const HtpModelDescriptor& model, const void* in, void* out, ContextScratch&) {
  segmentSky(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), static_cast<int>(model.shape.rows),
             static_cast<int>(model.shape.columns));
}

void mergeBayer(const HtpModelDescriptor& model, const void* in, void* out, ContextScratch& scratch) {
  mergeBayerTile(model, static_cast<const uint16_t*>(in), static_cast<uint16_t*>(out), scratch.merge);
}

constexpr AlgorithmRow kAlgorithms[] = {
    {HtpAlgorithm::kIdentity, 0, 0, identity},     {HtpAlgorithm::kDenoiseRgb, 3, 2, denoise},
    {HtpAlgorithm::kDenoiseBayer, 4, 2, denoise},  {HtpAlgorithm::kSkySegment, 3, 1, sky, 2},
    {HtpAlgorithm::kBayerMerge, 0, 2, mergeBayer}, {HtpAlgorithm::kChannelRotate, 0, 0, rotate},
};

}  // namespace

// The row lives in a constant table, so the pointer stays valid; an id without a row gives null.
const AlgorithmRow* findAlgorithm(HtpAlgorithm algorithm) {
  for (const AlgorithmRow& row : kAlgorithms)
    if (row.algorithm == algorithm) return &row;
  return nullptr;
}

}  // namespace vorta::htp
