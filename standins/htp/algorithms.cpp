#include "algorithms.h"

#include <cstring>

namespace vorta::htp {
namespace {

void identity(const HtpModelDescriptor& model, const void* in, void* out, ContextScratch&) {
  const HtpShape& s = model.shape;
  std::memcpy(out, in, static_cast<size_t>(s.rows) * s.columns * s.channels * s.elementSize);
}

void denoise(const HtpModelDescriptor& model, const void* in, void* out, ContextScratch& scratch) {
  const HtpShape& s = model.shape;
  denoiseTile(static_cast<const uint16_t*>(in), static_cast<uint16_t*>(out), static_cast<int>(s.rows),
              static_cast<int>(s.columns), static_cast<int>(s.channels), model.strength, scratch.denoise);
}

constexpr AlgorithmRow kAlgorithms[] = {
    {HtpAlgorithm::kIdentity, 0, 0, identity},
    {HtpAlgorithm::kDenoiseRgb, 3, 2, denoise},
    {HtpAlgorithm::kDenoiseBayer, 4, 2, denoise},
};

}  // namespace

const AlgorithmRow* findAlgorithm(HtpAlgorithm algorithm) {
  for (const AlgorithmRow& row : kAlgorithms)
    if (row.algorithm == algorithm) return &row;
  return nullptr;
}

}  // namespace vorta::htp
