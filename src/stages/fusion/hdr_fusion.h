#pragma once

// The fusion chains: from the merged linear HDR image of the bracket (32-bit BGR samples held as a
// high and a low 16UC3 plane) to the finished 14-bit BGR image, written into the high plane.

#include <vector>

#include <vorta/hdr.h>

#include "image/mqv/dump.h"
#include "image/mqv/mat.h"
#include "runtime/base/status.h"
#include "stages/effect_param.h"
#include "stages/fusion/fusion_base.h"
#include "stages/fusion/gain_map.h"

namespace vorta {

/// One shot as the engine hands it to a fusion chain.
struct FusionShot {
  mqv::Mat* bgr_high = nullptr;  ///< H x W 16UC3; receives the 14-bit result
  mqv::Mat* bgr_low = nullptr;   ///< H x W 16UC3
  /// Full-size 16-bit scratch images (at least two of H x W); padded to four from the pool.
  std::vector<mqv::Mat>* buffer_raws = nullptr;
  mqv::Mat* full_gray = nullptr;        ///< H x W 16UC1 over the engine's raw buffer
  const mqv::Mat* face_mask = nullptr;  ///< quarter-size 8-bit face mask, at least h x w; may be empty
  const mqv::Mat* sky_mask = nullptr;   ///< quarter-size 8-bit sky mask; may be empty
  int bgr_bits = 16;                    ///< significant bits of the merged samples
  float ev_range = 0;                   ///< EV span of the merged image above ev_base
  float ev_base = 0;
  bool use_ccm = false;
  const float* ccm = nullptr;             ///< 3 x 3 row-major colour matrix when use_ccm
  const mqv::Mat* lum_map = nullptr;      ///< half-resolution Q10 lens-shading map; may be empty
  int use_ocl = 0;                        ///< 1 asks for the GPU final scaling
  GpuFinalScaling gpu_scaling = nullptr;  ///< the GPU twin of the final scaling, when the engine has one
  void* gpu_context = nullptr;
  uint32_t* ion_handle = nullptr;  ///< the shared buffers of the GPU final scaling's coefficients
  int32_t raw_fd = 0;              ///< shared-buffer descriptors of full_gray, bgr_high and bgr_low
  int32_t ref_fd = 0;              ///< (0: plain memory)
  int32_t low_fd = 0;
  const MODE_HANDLE* mode = nullptr;
  bool face_outline = false;        ///< the camera mode outlines a face's fused detail
  bool plain_maximum_gray = false;  ///< the camera mode's full-size gray is the plain channel maximum
  mqv::ZiziRad* pool = nullptr;
  mqv::DumpTarget dump;  ///< where the run's debug dumps go
};

/// The full chain: seven simulated exposures, exposure fusion and the tone and protection steps.
/// Returns 0, the callback's value at one of its two cancel points, or the status of a failed GPU final
/// scaling; bgr_high holds the result only after 0. The tuning record is only read.
Status Single_BGR_HDR(const FusionShot& shot, const effect_param& effect, BRHDR_ProgressCallback callback,
                      void* user);

/// The short chain of low-dynamic scenes: a dark exposure and the reference, reference and face
/// protection. Returns 0 or the status of a failed GPU final scaling. The tuning record is only read.
Status Single_BGR_HDR_LOW_DYNAMIC(const FusionShot& shot, const effect_param& effect);

/// The reference frame of the short pipeline as the fast path sees it.
struct FastFrame {
  float ev = 0;
  int lux_index = 0;
  bool face_outline = false;  ///< as in FusionShot
  bool plain_maximum_gray = false;
};

/// The short pipeline's fusion: turns the 14-bit BGR reference `bgr` into 20-bit merged samples,
/// picks the simulated EV span from how dark the frame is and runs the full chain on it. `raw_frames`
/// (H x W 16-bit) serve as scratch and `full_gray` holds the chain's full-size gray. `effect` leaves
/// with sky protection off (`sky_protect_level` -1) and no portrait over-exposure (`por_ovp_ratio` 0).
Status Single_BGR_hdrplus(const FastFrame& first, std::vector<mqv::Mat>& raw_frames, mqv::Mat& bgr,
                          mqv::Mat& full_gray, effect_param& effect, mqv::ZiziRad* pool, mqv::Mat& lum_map,
                          const mqv::DumpTarget& dump);

/// Chooses the fast path's EV offset above the base from the gray preview's dark shares.
float fastPathBitOffset(float cdfLevel4, int lux_index, float fEVBase);

/// The gray of an 8-bit BGR preview (OpenCV's BGR-to-gray weights), an image of its own.
mqv::Mat previewGray(const mqv::Mat& preview);

/// The cumulative histogram of an 8-bit image: hist[k] = share of its pixels at or below k.
void getImhist(const mqv::Mat& src, float hist[256]);

/// Gamma and degamma tables of the chains, 16384 entries each.
void buildFusionGammaTables(uint16_t* gamma, uint16_t* degamma);

/// The working EV of the full chain and the EV delta that over-exposed portraits take.
float fusionWorkingEv(float ev_range, float ev_base, const effect_param& effect, const MODE_HANDLE& mode);

/// The ratios of the full chain's extra gray planes: 0.5, 0.707 and 1 for face protection when
/// `por_ovp_ratio` exceeds 0.01, else 1 alone; then the dark-boost ratio when it is positive. A boost
/// above 4 raises `ev_work` by log2(boost / 4) and takes the ratio 4; `effect` is only read.
std::vector<float> fusionExtraRatios(const effect_param& effect, float& ev_work);

/// The low-dynamic chain's pull back to the reference plane `grays[ref]`: below its 8-bit level 192
/// the result is the reference itself, above it `fused` returns within a Gaussian of 16 levels.
/// Weight planes 0 and 1 receive the blend's weights.
void ref_protect(cv::Mat& fused, std::vector<cv::Mat>& grays, std::vector<cv::Mat>& weights, int bits,
                 int ref, mqv::ZiziRad* pool);

}  // namespace vorta
