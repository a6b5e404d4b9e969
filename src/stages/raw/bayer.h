#pragma once

#include <cstdint>

namespace vorta {

/// The Bayer pattern of a frame, named by the colours of its first 2x2 cell in raster order.
enum _tag_ZEL_BAYER_PATITEMN : int32_t { ZBP_RGGB = 0, ZBP_GRBG = 1, ZBP_GBRG = 2, ZBP_BGGR = 3 };

/// The four colours of a cell in the order the per-colour records keep them (Gr: the green of the
/// red rows, Gb: the green of the blue rows).
enum class CfaColour : int { kR = 0, kGr = 1, kGb = 2, kB = 3 };

/// The channel of a colour in a BGR pixel.
enum class BgrChannel : int { kBlue = 0, kGreen = 1, kRed = 2 };

/// Where the colours of a pattern sit: the cell phase k = 2 (row & 1) + (column & 1) carries colour
/// k XOR pattern, so one XOR replaces every per-pattern position table.
struct BayerLayout {
  int pattern = ZBP_RGGB;

  static constexpr int phase(int row, int col) { return 2 * (row & 1) + (col & 1); }
  constexpr CfaColour colour(int phase) const { return static_cast<CfaColour>(phase ^ pattern); }
  constexpr int phase_of(CfaColour c) const { return static_cast<int>(c) ^ pattern; }
  /// The BGR channel that holds the sample of a phase.
  constexpr int channel(int phase) const {
    switch (colour(phase)) {
      case CfaColour::kR: return static_cast<int>(BgrChannel::kRed);
      case CfaColour::kB: return static_cast<int>(BgrChannel::kBlue);
      default: return static_cast<int>(BgrChannel::kGreen);
    }
  }
  constexpr int channel_at(int row, int col) const { return channel(phase(row, col)); }
  constexpr bool is_green(int phase) const { return channel(phase) == static_cast<int>(BgrChannel::kGreen); }
  /// Sample offset of a phase from the cell's top-left sample in rows of `stride` samples.
  static constexpr int offset(int phase, int stride) { return (phase >> 1) * stride + (phase & 1); }
};

inline constexpr bool valid_pattern(int pattern) { return static_cast<unsigned>(pattern) <= ZBP_BGGR; }

}  // namespace vorta
