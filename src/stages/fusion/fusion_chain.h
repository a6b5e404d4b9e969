#pragma once

// The working set of one fusion chain: views of the shot's images, the scratch planes carved out of
// the engine's full-size buffers, the gamma tables, and the steps both chains share.

#include <opencv2/core.hpp>
#include <vector>

#include "image/mqv/stopwatch.h"
#include "runtime/base/status.h"
#include "stages/effect_param.h"
#include "stages/fusion/hdr_fusion.h"

namespace vorta {

inline constexpr int kBits = 14;
inline constexpr int kMax14 = (1 << kBits) - 1;
inline constexpr int kGrayBits = 16;
inline constexpr int kLogLutBits = 16;

/// The log curve of the chains' gray: 65536 entries, L[i] = 65535 log2(1 + G i / 65535) / log2(1 + G)
/// in single precision, rounded half away from zero.
std::vector<uint16_t> fusionLogTable(float G);

class ChainImages {
 public:
  ChainImages() = default;
  ~ChainImages();
  ChainImages(const ChainImages&) = delete;
  ChainImages& operator=(const ChainImages&) = delete;

  /// Checks the shot, pads buffer_raws to four entries and carves the planes; `frames` gray and weight
  /// planes of h x w (h = H / 4, w = W / 4). A broken precondition logs the assertion line with
  /// `entry`, the fusion that was called, and returns kInvalidArgument.
  Status setUp(const FusionShot& shot, int frames, const char* entry);

  /// A zeroed h x w 16SC1 plane from the shot's pool, given back with the chain.
  cv::Mat poolPlane();

  /// The bracket preparation with the chain's fixed depths. The record is only read; the bracket step
  /// writes the pixels of its two linear grays, which are the host's memory.
  void prepareBracket(const FusionShot& shot, const effect_param& effect, float evWork, float hdrBitOffset,
                      int lumStart, std::vector<cv::Mat>& extras, const std::vector<float>& ratios,
                      cv::Mat& faceImg);

  /// The log-encoded small linear gray, with 2^exponent the log curve's gain.
  cv::Mat logGray(float exponent) const;

  /// The host's linear gray outputs scaled by 2^(evDiff - 6) in their own memory, and their previews.
  void scaleLinearOutputs(const effect_param& effect, float evDiff, const mqv::DumpTarget& dump) const;

  /// Resizes the full gray to the working size and applies the gain map.
  Status finalScaling(const FusionShot& shot, float evWork, const MODE_HANDLE& mode, mqv::StopWatch& sw);

  int H = 0, W = 0, h = 0, w = 0;
  cv::Mat high, low, fullGray, lumMap;  ///< views of the shot's images
  cv::Mat graySmall, fused, rgbSmall;
  cv::Mat faceMask, skyMask;  ///< h x w views, empty when the shot has none
  std::vector<cv::Mat> grays, weights;
  std::vector<uint16_t> gamma, degamma;
  mqv::ZiziRad* pool = nullptr;

 private:
  std::vector<mqv::Mat> pooled_;
};

/// The face-curve log line at level 2.
void logFaceCurve(const Tuning_Param& tuning);

/// dst = (other * m + dst * (total - m) + round) >> 8 per pixel, m the 8-bit mask.
void mixRows(cv::Mat& dst, const cv::Mat& other, const cv::Mat& mask, int total, int round);

}  // namespace vorta
