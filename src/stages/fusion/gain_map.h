#pragma once

// The last stage of both fusion chains: a per-pixel gain from the fused, tone-mapped gray to the
// merged linear image, formed in a log domain, smoothed edge-aware at half the working size, and
// applied to the 32-bit BGR samples to give the 14-bit result.

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

#include "image/mqv/dump.h"
#include "runtime/base/status.h"
#include "stages/fusion/fusion_base.h"

namespace vorta {

/// The folder that the fusion's picture dumps name their files under.
inline constexpr char kPictureDumpFolder[] = "D:/tmp/Keshdr_debug";

/// The log and exp tables of 2^n entries: log[i] = rint(log2(i + 1) k), exp[i] = rint(2^(i / k) - 1),
/// k = (2^n - 1) / n.
struct LogExpTables {
  explicit LogExpTables(int n);
  std::vector<uint16_t> log, exp;
};

/// The single-precision log2 approximation of every guide image.
float fastlog2(float x);

/// The face branch's 8-bit inputs at half size (D8 8UC1, G3 8UC3 and C 32FC1, allocated): D8 is the
/// truncated delta shifted right by 8, G3 each channel's 16 fastlog2(v + 1) rounded half away from zero,
/// both saturated to a byte; C, the solver's confidence, is 0.999 where the blurred mask is within 4 of
/// 0 or 255 and 0.001 in its transition band.
void prepareFaceInputs(const cv::Mat& halfDelta, const cv::Mat& reducedBgr, const cv::Mat& blurredMask,
                       cv::Mat& D8, cv::Mat& G3, cv::Mat& C);

/// The face branch's merge at half size: the smoothed 8-bit delta (times 256) enters the delta s with
/// weight min(m, 255 - m) / 256 in the transition band of the blurred mask m, and the result v replaces
/// s with weight (128 - g) / 128 where the refined mask g is below 128. 32-bit arithmetic, arithmetic
/// shifts.
void mergeFaceDelta(cv::Mat& halfDelta, const cv::Mat& blurredMask, const cv::Mat& refinedMask,
                    const cv::Mat& smoothed);

/// Edge-aware refinement of the half-size delta (32FC1) around the face: the bilateral solver, a median
/// and the domain transform smooth an 8-bit copy of it, guided by the reduced BGR's log, and the result
/// is merged back in the transition band of the blurred mask, outside the mask refined over the gray of
/// that log. `rows2` x `cols2` is the working size; the per-pixel steps run only when both are 2 or more.
void refineAroundFace(cv::Mat& halfDelta, const cv::Mat& rgb_small, const cv::Mat& face_mask, int rows2,
                      int cols2);

/// The shared-buffer descriptors of the final scaling's five planes (0: plain memory).
struct FinalScalingFds {
  int32_t full_gray = 0;
  int32_t A = 0;
  int32_t B = 0;
  int32_t bgr_high = 0;
  int32_t bgr_low = 0;
};

/// The GPU twin of scale_to_final_rgb14: the same per-pixel result written into bgr_high, or a
/// failure status. `fds` names the buffers that hold the planes, for a twin that imports them.
using GpuFinalScaling = Status (*)(void* context, const cv::Mat& full_gray, const cv::Mat& A,
                                   const cv::Mat& B, cv::Mat& bgr_high, const cv::Mat& bgr_low,
                                   const FinalScalingFds& fds, int bgr_bits, int lut_bits, float cap);

/// What the gain map reads besides the images.
struct GainMapParams {
  const uint16_t* degamma_table = nullptr;  ///< gamma-coded fused value to a linear level
  int degamma_bits = 14;
  int bgr_bits = 16;
  int lut_bits = 16;
  float ev = 0;                      ///< the gain cap is 2^ev, raised by the map's corner gains
  const cv::Mat* lum_map = nullptr;  ///< only its four corners are read; may be empty
  bool face_refine = false;          ///< refine the gain around the face mask
  bool use_gpu = false;              ///< apply through gpu_scaling when there is one
  GpuFinalScaling gpu_scaling = nullptr;
  void* gpu_context = nullptr;
  /// Where the GPU application's two coefficient planes come from; without a buffer from it the CPU
  /// form runs.
  uint32_t* ion_handle = nullptr;
  int32_t raw_fd = 0;  ///< shared-buffer descriptor of full_gray's plane (0: plain memory)
  int32_t ref_fd = 0;  ///< of bgr_high's plane
  int32_t low_fd = 0;  ///< of bgr_low's plane
  mqv::ZiziRad* pool = nullptr;
  mqv::DumpTarget dump;  ///< from log level 5 the half-size preview of the gain is formed for the dumps
};

/// Applies the gain to the merged image in `bgr_high` / `bgr_low`, writing the 14-bit BGR into
/// `bgr_high`. `gray_small` (at least 2 x 2) is `full_gray` reduced to the working size of `fused`.
/// Fails only with the status of a GPU application that failed; without a GPU twin, or when the shared
/// buffers give no room for A and B, the CPU form runs.
Status LinearScale_Log_high_precision(const cv::Mat& rgb_small, const cv::Mat& gray_small,
                                      const cv::Mat& fused, const cv::Mat& full_gray, cv::Mat& bgr_high,
                                      const cv::Mat& bgr_low, const cv::Mat& face_mask,
                                      const GainMapParams& params);

/// The half-size preview of the gain for the picture dumps: `half_delta` becomes the log delta that the
/// coefficients a, b give over `gray_small` reduced to their size, and the result is that reduced gray
/// with the delta applied.
cv::Mat gain_map_preview(const cv::Mat& gray_small, const cv::Mat& a, const cv::Mat& b, cv::Mat& half_delta,
                         int lut_bits);

/// The CPU application: A and B (32FC1, output size) give the log delta over the full gray.
void scale_to_final_rgb14(const cv::Mat& full_gray, const cv::Mat& A, const cv::Mat& B, cv::Mat& bgr_high,
                          const cv::Mat& bgr_low, int bgr_bits, int lut_bits, float cap);

/// The same from the half-size coefficients a and b, enlarged bilinearly to the output size in bands of
/// rows beside the scaling, with the bytes of enlarging them whole first. Needs the output's rows to be
/// a power-of-two multiple of a's; returns false, and does nothing, otherwise.
bool scale_to_final_rgb14_banded(const cv::Mat& full_gray, const cv::Mat& a, const cv::Mat& b,
                                 cv::Mat& bgr_high, const cv::Mat& bgr_low, int bgr_bits, int lut_bits,
                                 float cap);

}  // namespace vorta
