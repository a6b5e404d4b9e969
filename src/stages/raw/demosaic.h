#pragma once

// Bayer demosaic of one 16-bit frame into B, G, R (colour c in channel c: 0 blue, 1 green, 2 red).

#include "image/mqv/mat.h"

namespace vorta::raw_engine {

enum class DemosaicMethod : int { kAhd = 0, kBilinear = 1, kPpg = 2, kRcd = 3 };

/// The method of a caller's number: 1 bilinear, 2 PPG, 3 RCD, any other AHD.
DemosaicMethod demosaic_method(int number);

/// Demosaics `raw` (16UC1 or 16SC1, even width and height) into `out`. An `out` of the raw frame's
/// size with 6-byte pixels is written in place and keeps its type (16UC3 or 16SC3); any other is
/// made 16UC3 of that size. Each raw sample is kept in the channel of its own colour. PPG reads
/// samples as signed and takes negatives as 0; the other methods read them unsigned. PPG limits every
/// value to the white of `bits` (2^bits - 1, 1..16), so that its overshoot at edges stays inside the
/// frame's depth; the other methods limit to 16 bits. A raw type other than 16-bit single-channel is
/// fatal.
void makeDemosaic(const mqv::Mat& raw, mqv::Mat& out, int pattern, int method, int bits = 16);

/// Evens out the two green sites of a Bayer frame in place where the neighbourhood is flat but the
/// greens disagree. `scratch` holds at least rows x ceil(cols / 2) 16-bit values. A threshold of
/// 0.001 or less does nothing; a pattern outside 0..3 is fatal.
void green_equilibrate(mqv::Mat& raw, mqv::Mat& scratch, float thresh, int pattern);

}  // namespace vorta::raw_engine
