#pragma once

// A double-precision normalisation over plain planes: the independent answer for the instance, group
// and row normalisations.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorta::ovra::testing {

/// `x` of shape (n, c, h, w) normalised by groups of c / `groups` planes, or by rows with `rows`, each
/// element then times gamma plus beta of its channel (its column for rows) when they are given.
inline std::vector<float> naiveNorm(const std::vector<float>& x, std::array<uint32_t, 4> s, uint32_t groups,
                                    bool rows, float eps, const std::vector<float>& gamma = {},
                                    const std::vector<float>& beta = {}) {
  const size_t plane = size_t{s[2]} * s[3];
  const size_t span = rows ? s[3] : plane * (s[1] / groups);
  std::vector<float> out(x.size());
  for (size_t start = 0; start < x.size(); start += span) {
    double sum = 0, square = 0;
    for (size_t i = start; i < start + span; ++i) sum += x[i];
    const double mean = sum / span;
    for (size_t i = start; i < start + span; ++i) square += (x[i] - mean) * (x[i] - mean);
    const double inverse = 1.0 / std::sqrt(square / span + eps);
    for (size_t i = start; i < start + span; ++i) {
      const size_t affine = rows ? i % s[3] : i / plane % s[1];
      const double v = (x[i] - mean) * inverse;
      out[i] = float(gamma.empty() ? v : v * gamma[affine] + beta[affine]);
    }
  }
  return out;
}

}  // namespace vorta::ovra::testing
