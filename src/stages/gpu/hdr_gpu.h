#pragma once

// The GPU twins of nine HDR pixel stages. Each produces its CPU form's result (named at each entry)
// and returns 0 or an OpenCL error code; it returns when its kernels have finished.
//
// Every image comes as a host pointer and a dma-buf descriptor (0 when it has none). The first
// image of each stage decides: with a pointer and a descriptor of 1 or more every image is imported
// by its own descriptor and the GPU works in the caller's memory; otherwise the inputs are copied to
// device buffers and the outputs copied back, and a stage that fails leaves the caller's memory as
// it was. Rows are packed: a BGR row holds 3 x width 16-bit values.

#include <cstdint>

#include <opencv2/core.hpp>

#include "runtime/base/status.h"
#include "stages/raw/raw_image.h"

namespace vorta {

struct OclPPGModule;
struct FinalScalingFds;

/// The filter word of each Bayer pattern 0..3, as the demosaic takes it.
inline constexpr uint32_t kBayerFilterWords[4] = {0x16161616u, 0x49494949u, 0x61616161u, 0x94949494u};

/// A module on the process's GPU, with every kernel of its stages made; never null. *status is 0,
/// why no device could be used (under VORTA_OPENCL=auto a device that is not a GPU is refused: the
/// callers then run the CPU forms), or the first kernel that could not be made.
OclPPGModule* OclPPGInit(int* status);
/// Frees the module; 0.
int OclPPGUnInit(OclPPGModule* module);

/// PPG demosaic (makeDemosaic with method 2) of an even-sized frame of at least 8 x 8 into three
/// planes (0 blue, 1 green, 2 red), every value limited to 0 .. 2^bits - 1. `filters` is the pattern's
/// filter word; any other word is CL_INVALID_VALUE.
Status ppg_demosaic_ocl(OclPPGModule* module, uint16_t* raw, int raw_fd, void* const planes[3],
                        const int plane_fds[3], uint32_t width, uint32_t height, uint32_t filters,
                        uint32_t bits);

/// backfill_rgb_lumnoise_channel_with_mask on `bgr` (signed 16-bit BGR, in place) from the three
/// noisy planes; `masks` holds the face plane, then the sky plane, each height x width.
Status backfill_rgb_lumnoise_channel_with_mask_ocl(OclPPGModule* module, void* const noisy[3],
                                                   const int noisy_fds[3], uint16_t* bgr, int bgr_fd,
                                                   uint32_t width, uint32_t height, int bits, int base,
                                                   int face, int sky, uint8_t* masks, int masks_fd);

/// backfill_rgb_lumnoise_with_mask: the same from a noisy interleaved BGR image of bgr's size.
Status backfill_rgb_lumnoise_with_mask_ocl(OclPPGModule* module, const int16_t* noisy, int noisy_fd,
                                           uint16_t* bgr, int bgr_fd, uint32_t width, uint32_t height,
                                           int bits, int base, int face, int sky, uint8_t* masks,
                                           int masks_fd);

/// bgr_scale_linearfusion_separate_down4: A (low exposure) gets the low plane, B (reference) the
/// high plane, P (P_rows x P_cols BGR bytes) the preview through `table` (1024 entries).
Status bgr_scale_linearfusion_separate_down4_ocl(OclPPGModule* module, uint16_t* A, int A_fd, uint16_t* B,
                                                 int B_fd, uint32_t width, uint32_t height, uint8_t* W,
                                                 int W_fd, int n, uint8_t* P, int P_fd, const uint16_t* table,
                                                 uint32_t P_cols, uint32_t P_rows, float sA, float sB,
                                                 float sP);

/// bgr16_to_bgr32_scale_separate_down4: S (signed 14-bit BGR) scaled by s into the wide image, its
/// high plane into S and its low plane into L; P (P_rows x P_cols BGR bytes) the preview through
/// `table` (1024 entries).
Status bgr16_to_bgr32_scale_separate_down4_ocl(OclPPGModule* module, int16_t* S, int S_fd, uint16_t* L,
                                               int L_fd, uint32_t width, uint32_t height, int n, uint8_t* P,
                                               int P_fd, const uint16_t* table, uint32_t P_cols,
                                               uint32_t P_rows, float s, float sP);

/// scale_to_final_rgb14 with bgr_bits q, lut_bits t and cap f: `ref` (the high plane) receives the
/// final 14-bit BGR.
Status scale_to_final_rgb14_ocl(OclPPGModule* module, uint16_t* L, int L_fd, float* A, int A_fd, float* B,
                                int B_fd, uint16_t* ref, int ref_fd, uint16_t* low, int low_fd,
                                uint32_t width, uint32_t height, int q, int t, float f);

/// The same on the images of the fusion (continuous, of one size), `module` being an OclPPGModule:
/// the planes are imported by `fds` when every one of the five has a descriptor, and copied otherwise.
Status scale_to_final_rgb14_gpu(void* module, const cv::Mat& full_gray, const cv::Mat& A, const cv::Mat& B,
                                cv::Mat& bgr_high, const cv::Mat& bgr_low, const FinalScalingFds& fds,
                                int bgr_bits, int lut_bits, float cap);

/// apply_digitalgain_to14b and apply_digitalgain_aitolq_to14b on the frame's samples (descriptor
/// frame.fd), with the same updates of the record. The depth and the converted black levels are
/// written before the kernel runs and stay when it fails.
Status apply_digitalgain_to14b_ocl(OclPPGModule* module, _tag_RAWImage& frame);
Status apply_digitalgain_aitolq_to14b_ocl(OclPPGModule* module, _tag_RAWImage& frame);

/// apply_lsc_digitalgain_to14b (and with keep_below_black its _ob form) with the frame-sized Q10 gain
/// map `lsc` (lsc_pitch values per row), with the same updates of the record.
Status apply_lsc_digitalgain_to14b_ocl(OclPPGModule* module, _tag_RAWImage& frame, const int16_t* lsc,
                                       int lsc_fd, uint32_t lsc_pitch, bool keep_below_black);

/// backfill_raw_noise_with_mask of `den` (in place) toward `ori`, both of the frame's size with their
/// own steps in bytes (0: packed); `masks` holds the face, sky and ghost planes of (height / 2) x
/// (width / 2) back to back. The base intensity is 0..100; all four 100 changes nothing and runs
/// nothing.
Status backfill_raw_noise_with_mask_ocl(OclPPGModule* module, const uint16_t* ori, int ori_fd, int ori_step,
                                        uint16_t* den, int den_fd, int den_step, uint32_t width,
                                        uint32_t height, int base, int face, int sky, int ghost,
                                        const uint8_t* masks, int masks_fd);

/// raw_engine::green_equilibrate in place; `work` (height x ceil(width / 2) 16-bit values) is used
/// only when the frame is imported. A threshold of 0.001 or less does nothing.
Status green_equilibrate_ocl(OclPPGModule* module, uint16_t* raw, int raw_fd, uint32_t width, uint32_t height,
                             uint16_t* work, int work_fd, int pattern, float thresh);

/// convert_bgr_to_yuv: bgr (packed rows, signed or not; toned in place) into the Y plane (y_pitch
/// values per row) and the interleaved U, V plane (uv_pitch values per row), with the colour matrix
/// `ccm` and the tone table `lut` of 2^dst_bits entries.
Status convert_bgr_to_yuv_ocl(OclPPGModule* module, uint16_t* bgr, int bgr_fd, bool is_signed, uint32_t width,
                              uint32_t height, uint16_t* y, int y_fd, uint32_t y_pitch, uint16_t* uv,
                              int uv_fd, uint32_t uv_pitch, int src_bits, int dst_bits, const float* ccm,
                              const uint16_t* lut);

/// adjust_lowImg_rgb on 16-bit BGR in place, with limit 2^bits - 1 and shift bits.
Status adjust_lowImg_rgb_ocl(OclPPGModule* module, uint16_t* bgr, int bgr_fd, uint32_t width, uint32_t height,
                             int bits, uint8_t* mask, int mask_fd);

}  // namespace vorta
