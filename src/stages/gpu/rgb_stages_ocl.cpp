// The BGR stages on the GPU: RGB noise backfill, linear-fusion scaling (of the bracket and of the
// reference alone), the final 14-bit scaling and the low-frame colour adjustment.

#include <cmath>
#include <span>

#include "runtime/opencl/users.h"
#include "stages/fusion/gain_map.h"
#include "stages/gpu/gpu_module.h"
#include "stages/gpu/hdr_gpu.h"
#include "stages/gpu/stage_memory.h"
#include "stages/raw/linear_fusion_scale.h"

namespace vorta {
namespace {

using cl::ElementCode;
using cl::NdRange;
using gpu::Flow;
using gpu::KernelId;

// The caller's curve must hold this many entries, as the upload copies the full count without
// knowing the curve's length. The kernels get 1023, the last index.
constexpr uint32_t kPreviewTableSize = 1024;
constexpr int32_t kPreviewSumShift = 8;  // 16 pixels in a preview pixel, and a byte of it
// One is 128 at this precision. The cap in scale_to_final_rgb14_ocl is scaled by a literal 128.0f,
// so a change here has to be made there too.
constexpr int32_t kGainFractionBits = 7;
constexpr int32_t kRedFactor = 2048;
constexpr int32_t kGreenFactor = 1536;

// The caller works out sizesFit before the call, so that expression must not reach through the
// module, which may still be null.
bool checked(OclPPGModule* module, bool sizesFit, const char* stage) {
  if (module && sizesFit) return true;
  cl::logLine(cl::kHdrUser, "%s: images not taken.\n", stage);
  return false;
}

// The preview of the scaling stages: one pixel a 4 x 4 block of the image, its curve present, n bits.
bool previewFits(const uint16_t* table, uint32_t cols, uint32_t rows, uint32_t width, uint32_t height,
                 int n) {
  // Whole blocks must lie inside the image: a width of 4003 allows at most 1000 preview columns,
  // and three image columns then belong to no block. The limit of 30 on n keeps (1 << n) - 1
  // within an int32_t.
  return table && cols > 0 && rows > 0 && 4 * cols <= width && 4 * rows <= height && n >= 1 && n <= 30;
}

// The two backfills: the BGR image (buffer 0), the noisy image in `Planes` planes (one plane holds all
// three channels interleaved), then the masks. The kernel takes the noisy image and its row length first.
template <int Planes>
Status backfill(OclPPGModule* module, KernelId kernel, const gpu::KernelLabels& labels,
                std::span<const gpu::StageBuffer> buffers, uint32_t width, uint32_t height, int bits,
                int base, int face, int sky) {
  // The buffers must come in the order described above, because the kernel's arguments are picked
  // from mem by fixed index.
  gpu::StageMemory mem;
  RETURN_IF_ERROR(module->take(buffers, &mem));
  const auto w = static_cast<int32_t>(width);
  const auto h = static_cast<int32_t>(height);
  const NdRange local = NdRange::of(64, 1);
  // The two kernels differ in their leading arguments alone, so the lambda takes those as a pack
  // and puts the shared rest after them.
  const auto run = [&](const auto&... noisy) {
    // The masks follow the noisy planes, so they are mem[4] for three planes and mem[2] for one.
    // The last argument is the largest sample: 14 bits give 16383.
    return module->launchStep(kernel, labels, NdRange::of(width, height), &local, noisy..., mem[0], 3 * w,
                              mem[Planes + 1], w, w, h, gpu::backfillWeight(base), gpu::backfillWeight(face),
                              gpu::backfillWeight(sky), (int32_t{1} << bits) - 1);
  };
  // The row length follows the layout: w samples in a separate plane, 3 * w in the interleaved
  // image.
  if constexpr (Planes == 3) {
    RETURN_IF_ERROR(run(mem[1], mem[2], mem[3], w));
  } else {
    RETURN_IF_ERROR(run(mem[1], 3 * w));
  }
  return module->end(labels, mem);
}

}  // namespace

// The form for a noisy image in three separate planes. The arrays themselves are checked here; a
// null plane inside them is refused when the stage memory is made.
Status backfill_rgb_lumnoise_channel_with_mask_ocl(OclPPGModule* module, void* const noisy[3],
                                                   const int noisy_fds[3], uint16_t* bgr, int bgr_fd,
                                                   uint32_t width, uint32_t height, int bits, int base,
                                                   int face, int sky, uint8_t* masks, int masks_fd) {
  // At most 15 bits, so the largest sample, 32767, fits the signed 16-bit elements of the buffers.
  if (!checked(module, noisy && noisy_fds && width > 0 && height > 0 && bits >= 1 && bits <= 15,
               "backfill_rgb_lumnoise_channel_with_mask_ocl")) {
    return CL_INVALID_VALUE;
  }
  // The image holds three samples a pixel, hence 3 * width. The masks are one buffer of two
  // planes, the second starting height rows below the first.
  const gpu::StageBuffer buffers[] = {
      {bgr, bgr_fd, height, 3 * width, ElementCode::kInt16, Flow::kInOut},
      {noisy[0], noisy_fds[0], height, width, ElementCode::kInt16, Flow::kIn},
      {noisy[1], noisy_fds[1], height, width, ElementCode::kInt16, Flow::kIn},
      {noisy[2], noisy_fds[2], height, width, ElementCode::kInt16, Flow::kIn},
      {masks, masks_fd, 2 * height, width, ElementCode::kUint8, Flow::kIn},
  };
  const gpu::KernelLabels labels{"clSetKernelArg backfill_rgb_lumnoise_channel_with_mask",
                                 "clSetKernelArg backfill_rgb_lumnoise_channel_with_mask",
                                 "Process Error: backfill_rgb_lumnoise_channel_with_mask\n"};
  return backfill<3>(module, KernelId::kBackfillRgbChannel, labels, buffers, width, height, bits, base, face,
                     sky);
}

// The form for an interleaved noisy image, which therefore needs one buffer and one descriptor
// where the other form needs three.
Status backfill_rgb_lumnoise_with_mask_ocl(OclPPGModule* module, const int16_t* noisy, int noisy_fd,
                                           uint16_t* bgr, int bgr_fd, uint32_t width, uint32_t height,
                                           int bits, int base, int face, int sky, uint8_t* masks,
                                           int masks_fd) {
  if (!checked(module, noisy && width > 0 && height > 0 && bits >= 1 && bits <= 15,
               "backfill_rgb_lumnoise_with_mask_ocl")) {
    return CL_INVALID_VALUE;
  }
  const gpu::StageBuffer buffers[] = {
      {bgr, bgr_fd, height, 3 * width, ElementCode::kInt16, Flow::kInOut},
      {const_cast<int16_t*>(noisy), noisy_fd, height, 3 * width, ElementCode::kInt16, Flow::kIn},
      {masks, masks_fd, 2 * height, width, ElementCode::kUint8, Flow::kIn},
  };
  const gpu::KernelLabels labels{"clSetKernelArg backfill_rgb_lumnoise_with_mask",
                                 "clSetKernelArg backfill_rgb_lumnoise_with_mask",
                                 "Process Error: backfill_rgb_lumnoise_with_mask\n"};
  // The template argument has to match the buffer list: with 1 the masks are looked for at index
  // 2.
  return backfill<1>(module, KernelId::kBackfillRgb, labels, buffers, width, height, bits, base, face, sky);
}

// Scales A, B and the preview P in place in a single kernel run, with W read beside them. The
// float scales are turned into integers here, so the kernel receives fixed-point factors and the
// shift that belongs to them.
Status bgr_scale_linearfusion_separate_down4_ocl(OclPPGModule* module, uint16_t* A, int A_fd, uint16_t* B,
                                                 int B_fd, uint32_t width, uint32_t height, uint8_t* W,
                                                 int W_fd, int n, uint8_t* P, int P_fd, const uint16_t* table,
                                                 uint32_t P_cols, uint32_t P_rows, float sA, float sB,
                                                 float sP) {
  if (!checked(module, previewFits(table, P_cols, P_rows, width, height, n),
               "bgr_scale_linearfusion_separate_down4_ocl"))
    return CL_INVALID_VALUE;
  // A, B and P go both ways, so on the copying path samples the kernel leaves alone return with
  // their old values.
  const gpu::StageBuffer buffers[] = {
      {A, A_fd, height, 3 * width, ElementCode::kInt16, Flow::kInOut},
      {B, B_fd, height, 3 * width, ElementCode::kInt16, Flow::kInOut},
      {W, W_fd, height, width, ElementCode::kUint8, Flow::kIn},
      {P, P_fd, P_rows, 3 * P_cols, ElementCode::kUint8, Flow::kInOut},
  };
  gpu::StageMemory mem;
  RETURN_IF_ERROR(module->take(buffers, &mem));
  // The curve comes without a descriptor, so it is uploaded as a plain buffer even when the images
  // are imported.
  cl::DeviceMem curve;
  RETURN_IF_ERROR(gpu::uploadTable(*module->runtime, table, kPreviewTableSize, ElementCode::kInt16, &curve));
  // The handle is read before the move, after which curve no longer owns the buffer.
  const cl_mem curveBuffer = curve.buffer();
  // From here mem owns the curve's buffer, which keeps it alive for the launch and lets it go
  // together with the stage's other memory.
  mem.adopt(std::move(curve));

  // One shift serves both scales, so the two products stay on the same scale. With a shift of 10,
  // for example, unit is 1024 and a scale of 1.5 becomes 1536.
  const int32_t sh = linear_fusion_shift(sA, sB);
  const float unit = std::ldexp(1.0f, sh);
  const auto qA = static_cast<int32_t>(unit * sA + 0.5f);
  const auto qB = static_cast<int32_t>(unit * sB + 0.5f);
  // The preview's scale has its own fixed precision, Q10, whatever the shift above: 0.25 gives
  // 256.
  const auto qP = static_cast<int32_t>(static_cast<double>(sP * 1024.0f) + 0.5);
  const gpu::KernelLabels labels{"clSetKernelArg bgr_scale_linearfusion_separate_down4",
                                 "clSetKernelArg bgr_scale_linearfusion_separate_down4",
                                 "Process Error: bgr_scale_linearfusion_separate_down4\n"};
  const NdRange local = NdRange::of(64, 2);
  // The range is the preview's size, so a work item covers one preview pixel and its 4 x 4 block.
  // The preview, mem[3], is passed before the weights, mem[2], unlike their order in the buffer
  // list.
  RETURN_IF_ERROR(
      module->launchStep(KernelId::kLinearFusionDown4, labels, NdRange::of(P_cols, P_rows), &local, mem[0],
                         mem[1], static_cast<int32_t>(3 * width), mem[3], static_cast<int32_t>(3 * P_cols),
                         mem[2], static_cast<int32_t>(width), curveBuffer, (int32_t{1} << n) - 1,
                         static_cast<int32_t>(kPreviewTableSize - 1), kPreviewSumShift, qA, qB, qP, sh));
  return module->end(labels, mem);
}

// The counterpart for one exposure: S and L share a row length and a single scale, so there is no
// common shift to choose and the kernel gets plain Q10 factors.
Status bgr16_to_bgr32_scale_separate_down4_ocl(OclPPGModule* module, int16_t* S, int S_fd, uint16_t* L,
                                               int L_fd, uint32_t width, uint32_t height, int n, uint8_t* P,
                                               int P_fd, const uint16_t* table, uint32_t P_cols,
                                               uint32_t P_rows, float s, float sP) {
  if (!checked(module, previewFits(table, P_cols, P_rows, width, height, n),
               "bgr16_to_bgr32_scale_separate_down4_ocl"))
    return CL_INVALID_VALUE;
  const gpu::StageBuffer buffers[] = {
      {S, S_fd, height, 3 * width, ElementCode::kInt16, Flow::kInOut},
      {L, L_fd, height, 3 * width, ElementCode::kInt16, Flow::kInOut},  // kept beyond whole blocks
      {P, P_fd, P_rows, 3 * P_cols, ElementCode::kUint8, Flow::kInOut},
  };
  gpu::StageMemory mem;
  RETURN_IF_ERROR(module->take(buffers, &mem));
  // Stays owned by this function instead of being adopted by mem, so it lives until the return,
  // past the finish call; the kernel's buffer must not go earlier.
  cl::DeviceMem curve;
  RETURN_IF_ERROR(gpu::uploadTable(*module->runtime, table, kPreviewTableSize, ElementCode::kInt16, &curve));
  // The scales in the single precision of the CPU form.
  const auto q = static_cast<int32_t>(s * 1024.0f + 0.5f);
  // The product is taken in float and the half added in double, as for the preview scale of the
  // two-image stage; s above is rounded wholly in float.
  const auto qP = static_cast<int32_t>(static_cast<double>(sP * 1024.0f) + 0.5);
  const gpu::KernelLabels labels{"clSetKernelArg bgr16_to_bgr32_scale_separate_down4",
                                 "clSetKernelArg bgr16_to_bgr32_scale_separate_down4",
                                 "Process Error: bgr16_to_bgr32_scale_separate_down4\n"};
  const NdRange local = NdRange::of(64, 2);
  RETURN_IF_ERROR(module->enqueue(KernelId::kReferenceDown4, labels, NdRange::of(P_cols, P_rows), &local,
                                  mem[0], mem[1], static_cast<int32_t>(3 * width), mem[2],
                                  static_cast<int32_t>(3 * P_cols), curve.buffer(), (int32_t{1} << n) - 1,
                                  static_cast<int32_t>(kPreviewTableSize - 1), kPreviewSumShift, q, qP));
  return module->finish(labels, mem);
}

// Reads L, A, B and low and changes ref in place. Rows are taken as packed, since the kernel gets
// width and 3 * width as row lengths and no other step.
Status scale_to_final_rgb14_ocl(OclPPGModule* module, uint16_t* L, int L_fd, float* A, int A_fd, float* B,
                                int B_fd, uint16_t* ref, int ref_fd, uint16_t* low, int low_fd,
                                uint32_t width, uint32_t height, int q, int t, float f) {
  // q must be at least 8 so that the last kernel argument, q - 7, stays at 1 or more. t must be at
  // least 1 because a table of one entry would divide by log2(1), which is 0.
  if (!checked(module, width > 0 && height > 0 && q >= 8 && q <= 30 && t >= 1 && t <= 16,
               "scale_to_final_rgb14_ocl")) {
    return CL_INVALID_VALUE;
  }
  const gpu::StageBuffer buffers[] = {
      {L, L_fd, height, width, ElementCode::kInt16, Flow::kIn},
      {A, A_fd, height, width, ElementCode::kFloat, Flow::kIn},
      {B, B_fd, height, width, ElementCode::kFloat, Flow::kIn},
      {ref, ref_fd, height, 3 * width, ElementCode::kInt16, Flow::kInOut},
      {low, low_fd, height, 3 * width, ElementCode::kInt16, Flow::kIn},
  };
  gpu::StageMemory mem;
  RETURN_IF_ERROR(module->take(buffers, &mem));
  // The size, last index and scale of the logarithm table, whose entries the kernel works out.
  const int32_t size = int32_t{1} << t;
  // Chosen so that log2(size) lands on the last index: t = 10 gives 1023 / 10 = 102.3.
  const float k = static_cast<float>(size - 1) / std::log2(static_cast<float>(size));
  // The cap in the gain's 7-bit fraction, cut off and not rounded: 4.0 gives 512, 1.999 gives 255.
  const auto cap = static_cast<int32_t>(f * 128.0f);
  const gpu::KernelLabels labels{"clSetKernelArg scale_to_final_rgb14", "clSetKernelArg scale_to_final_rgb14",
                                 "Process Error: scale_to_final_rgb14\n"};
  const NdRange qualcommLocal = NdRange::of(1024, 1);
  // A group size is asked for on Qualcomm devices alone; elsewhere the null pointer goes to the
  // launch.
  const NdRange* local = module->runtime->vendor() == cl::kVendorQualcomm ? &qualcommLocal : nullptr;
  // The shift at the end takes the gain's fraction into account: q = 14 gives 7.
  RETURN_IF_ERROR(module->launchStep(KernelId::kFinalRgb14, labels, NdRange::of(width, height), local, mem[0],
                                     mem[1], mem[2], mem[3], mem[4], static_cast<int32_t>(width),
                                     static_cast<int32_t>(3 * width), size, size - 1, k, kGainFractionBits,
                                     int32_t{1} << kGainFractionBits, cap, q - kGainFractionBits));
  return module->end(labels, mem);
}

// Adapts OpenCV images to scale_to_final_rgb14_ocl: checks the layout that function takes for
// granted, settles the descriptors, and passes bgr_bits, lut_bits and cap on as q, t and f.
Status scale_to_final_rgb14_gpu(void* module, const cv::Mat& full_gray, const cv::Mat& A, const cv::Mat& B,
                                cv::Mat& bgr_high, const cv::Mat& bgr_low, const FinalScalingFds& fds,
                                int bgr_bits, int lut_bits, float cap) {
  const cv::Size size = full_gray.size();
  // An element size of 2 means one 16-bit sample a pixel, 6 means three. The images must be
  // continuous because their row step is not passed on; padding at the row ends would shift the
  // rows that follow.
  const bool fit = full_gray.elemSize() == 2 && A.type() == CV_32FC1 && B.type() == CV_32FC1 &&
                   bgr_high.elemSize() == 6 && bgr_low.elemSize() == 6 && A.size() == size &&
                   B.size() == size && bgr_high.size() == size && bgr_low.size() == size &&
                   full_gray.isContinuous() && A.isContinuous() && B.isContinuous() &&
                   bgr_high.isContinuous() && bgr_low.isContinuous();
  if (!checked(static_cast<OclPPGModule*>(module), fit, "scale_to_final_rgb14_gpu")) return CL_INVALID_VALUE;
  // The stage imports every plane or none: with a descriptor for each the GPU works in the shared
  // buffers, otherwise all five are copied (a plane in plain memory has nothing to import).
  const bool shared = fds.full_gray >= 1 && fds.A >= 1 && fds.B >= 1 && fds.bgr_high >= 1 && fds.bgr_low >= 1;
  // A descriptor of 0 counts as none in StageMemory::create. Without this, a descriptor on
  // full_gray and none on another plane would make the whole stage fail instead of falling back to
  // copies.
  const auto fd = [shared](int32_t descriptor) { return shared ? descriptor : 0; };
  // The const_casts serve the buffer list, which holds non-const pointers; these four images are
  // inputs there and are not copied back. bgr_high is the one that changes.
  return scale_to_final_rgb14_ocl(
      static_cast<OclPPGModule*>(module), const_cast<uint16_t*>(full_gray.ptr<uint16_t>()), fd(fds.full_gray),
      const_cast<float*>(A.ptr<float>()), fd(fds.A), const_cast<float*>(B.ptr<float>()), fd(fds.B),
      bgr_high.ptr<uint16_t>(), fd(fds.bgr_high), const_cast<uint16_t*>(bgr_low.ptr<uint16_t>()),
      fd(fds.bgr_low), static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height), bgr_bits,
      lut_bits, cap);
}

// Adjusts the image in place under a mask of one byte a pixel, with one kernel over the full
// image.
Status adjust_lowImg_rgb_ocl(OclPPGModule* module, uint16_t* bgr, int bgr_fd, uint32_t width, uint32_t height,
                             int bits, uint8_t* mask, int mask_fd) {
  if (!checked(module, width > 0 && height > 0 && bits >= 1 && bits <= 15, "adjust_lowImg_rgb_ocl")) {
    return CL_INVALID_VALUE;
  }
  // The same test StageMemory::create makes on its first buffer, so bgr has to stay at index 0 for
  // the element code to fit the path really taken.
  const bool imported = bgr != nullptr && bgr_fd >= 1;
  const gpu::StageBuffer buffers[] = {
      {bgr, bgr_fd, height, 3 * width, imported ? ElementCode::kUint16 : ElementCode::kInt16, Flow::kInOut},
      {mask, mask_fd, height, width, ElementCode::kUint8, Flow::kIn},
  };
  gpu::StageMemory mem;
  RETURN_IF_ERROR(module->take(buffers, &mem));
  const gpu::KernelLabels labels{"clSetKernelArg adjust_lowImg_rgb_ocl",
                                 "clEnqueueNDRangeKernel adjust_lowImg_rgb_ocl"};
  const auto w = static_cast<int32_t>(width);
  // Collects the launch's code, which endInto then turns into the stage's result together with the
  // memory's.
  Status stage = kOk;
  // The kernel gets both the bit count and the largest sample, 1023 for 10 bits. It sets no group
  // size.
  module->launchInto(stage, KernelId::kAdjustLowRgb, labels, NdRange::of(width, height), nullptr, mem[0],
                     3 * w, mem[1], w, bits, (int32_t{1} << bits) - 1, kRedFactor, kGreenFactor);
  return module->endInto(stage, labels, mem);
}

}  // namespace vorta
