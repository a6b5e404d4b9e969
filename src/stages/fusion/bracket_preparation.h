#pragma once

// From the merged linear BGR image to everything the fusion works on: the simulated-exposure grays,
// the extra and face grays, the reduced and full-size linear grays, the quarter-size linear RGB and
// the host's linear gray outputs.

#include <opencv2/core.hpp>
#include <vector>

#include "image/mqv/dump.h"
#include "stages/tuning_param.h"

namespace vorta {

inline constexpr int kMaxSimulatedExposures = 8;
inline constexpr int kMaxExtraExposures = 12;

/// Fixed-point multipliers of the simulated exposures: log2 of the factor rises linearly by
/// ev_range - hdr_bit_offset from exposure 0 to the reference, then by hdr_bit_offset to the last.
struct ExposureScales {
  uint32_t scale[kMaxSimulatedExposures] = {};
  uint32_t extra[kMaxExtraExposures] = {};
  int shift = 0;
};
ExposureScales calScale(float ev_range, float hdr_bit_offset, float lum_map_bit, int lut_bits, int gray_bits,
                        int num_frames, int ref_index, const std::vector<float>& extra_ratios);

/// What the bracket preparation reads.
struct BracketSource {
  const cv::Mat* high = nullptr;  ///< 16UC3 high halves
  const cv::Mat* low = nullptr;   ///< 16UC3 low halves
  float ev_range = 0;             ///< EV span of the simulated bracket
  float hdr_bit_offset = 0;       ///< part of the span above the reference exposure
  const uint16_t* lut = nullptr;  ///< the chain's tone table of 2^lut_bits entries
  int lut_bits = 14;
  int bits_in = 16;    ///< significant bits of the merged samples
  int gray_bits = 16;  ///< depth of the full-size grays
  bool use_ccm = false;
  const float* ccm = nullptr;        ///< 3 x 3, row-major, rows give R', G', B'
  const cv::Mat* lum_map = nullptr;  ///< half-resolution Q10 luminance map; empty means unity
  int num_frames = 7;
  int ref_index = 4;
  int lum_start = 0;  ///< first exposure to which the luminance map applies
  const Tuning_Param* tuning = nullptr;
  bool plain_maximum_gray = false;  ///< the full-size gray is the channel maximum, without the hue mix
  mqv::DumpTarget dump;
};

/// What it writes. `grays` (num_frames planes) and `extra_grays` are 16SC1 of one size; `rgb_small`
/// is zero-filled by the caller and at least a quarter of the frame per side.
struct BracketOutputs {
  std::vector<cv::Mat>* grays = nullptr;
  cv::Mat* gray_small = nullptr;
  cv::Mat* full_gray = nullptr;
  cv::Mat* rgb_small = nullptr;
  std::vector<cv::Mat>* extra_grays = nullptr;
  const std::vector<float>* extra_ratios = nullptr;
  cv::Mat* face_img = nullptr;
  cv::Mat* lin_small_gray = nullptr;
  cv::Mat* lin_full_gray = nullptr;
};

/// The full-size grays of the colour-corrected image: `full_gray` the channel maximum mixed toward a
/// luminance by hue (or the plain maximum), `luma` the weighted luminance, both at `gray_bits`. The
/// colours of every fourth column, shifted, are added into `rgb_small`, four rows into each of its rows.
void cal_linear_full_gray(const BracketSource& in, cv::Mat& fullGray, cv::Mat& lumaGray, cv::Mat& rgbSmall);

void bgr_hdrframes_downscale_int32_separate_extra(const BracketSource& in, const BracketOutputs& out);

/// Face-curve table of 2^lut_bits entries from the host's curve, scaled to the table's range.
void build_face_curve_lut(const Tuning_Param& tuning, int lut_bits, uint16_t* table);

}  // namespace vorta
