#pragma once

// The value tables of a run: half floats, the per-frame noise model, the raw tables of the network
// input, the network's input codes and the two tables that map network codes back to 14-bit values.
// Each step reads the levels and switches it needs as arguments and writes its tables.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "image/hx/mat.h"
#include "modules/plev/mode.h"
#include "modules/plev/plev.h"

namespace vorta::plev {

/// The reference frame's black and white levels, Bayer pattern and gains, set once per run (the white
/// level by prepare()): what the luminance, raw and output tables and the GPU record read.
struct RawLevels {
  int rawdark = 0;
  int rawsat = 0;
  int pattern = 0;
  std::array<float, 3> wbbgr = {1, 1, 1};
  float sensorgain = 1;
  float ispgain = 1;
  float dni = 1;
  float gain_before_clm = 1;
  float noise_scale = 1;  ///< the caller's scale of every noise model
};

/// Levels of the 11-bit luminance that index the noise model's weights.
inline constexpr int kMergeLevels = 2048;
/// 1.0 of the block merge's Q14 weights.
inline constexpr int kMergeWeightOne = 16384;

/// The block merge's noise: each frame's Q14 share of the mean at every luminance level, and the noise
/// of its difference with the reference, var = a x S + 49 b for a 7 x 7 luminance sum S.
struct MergeNoise {
  std::vector<std::array<double, kMergeLevels>> share;
  std::vector<double> a, b;
};

/// The tables of a run. They persist between runs and are remade where their shape has changed.
struct ValueTables {
  int aimax = 65535;                                 ///< the network's largest code
  Mat half_lut;                                      ///< the float value of every binary16 code
  std::vector<double> rawA, rawB;                    ///< noise model: variance = rawA x signal + rawB
  std::vector<std::vector<float>> frame_weight_lut;  ///< tile route: inverse-variance share by level
  Mat quant_lut, plain_lut, inverse_lut;
  float vst_alpha = 0, vst_beta = 0;
  Mat vst_lut;                                  ///< rows B, G, R; raw value x at column x + rawsat
  std::array<const uint16_t*, 4> vst_tables{};  ///< per cell position, indexed by the signed raw value
  float inverQnt_scale = 1.0f / 65535;
  int inverQnt_offset = 0;
};

void setHalfLut(Mat& half_lut);
/// Each frame's noise slope a and offset b (variance = a x level + b), scaled by noise_scale.
void setNoiseModel(std::vector<double>& a, std::vector<double>& b, int count, float noise_scale,
                   std::span<const PLEV_FrameParam> frames);
/// Each of count frames' inverse-variance share of every luminance level v under var = a v + b, times
/// total, so that the shares of a level sum to total.
std::vector<std::array<double, kMergeLevels>> inverseVarianceShares(std::span<const double> a,
                                                                    std::span<const double> b, int count,
                                                                    double total);
/// The tile route's frame_weight_lut: the shares of the noise model a, b, times count.
void setFrameWeights(std::vector<std::vector<float>>& weights, const std::vector<double>& a,
                     const std::vector<double>& b, int count);
/// The block merge's noise for count frames of the burst under noise_scale.
void setMergeNoise(MergeNoise& noise, int count, float noise_scale, std::span<const PLEV_FrameParam> frames);
/// vst_alpha and vst_beta of the half-float transfer mode.
void setVstParam(const RawLevels& levels, ValueTables& t);
/// vst_lut and vst_tables: the 14-bit values of every signed raw value, or in the half-float transfer
/// mode their stabilised binary16 codes.
void setVstLut(const RawLevels& levels, bool halfFloat, ValueTables& t);
/// quant_lut: the network code of every signed 14-bit value, by the 1/2.2 curve or, for a Bayer
/// network, linearly.
void setQuantLut(const ModePlan& plan, ValueTables& t);
/// plain_lut and inverse_lut, or in the half-float transfer mode inverse_lut's three colour rows.
void setOutputLuts(const RawLevels& levels, const ModePlan& plan, ValueTables& t);
void setHalfFloatInverseLut(const RawLevels& levels, ValueTables& t);

}  // namespace vorta::plev
