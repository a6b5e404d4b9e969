// The output picture on the GPU: convert_bgr_to_yuv in its two steps.

#include <algorithm>
#include <cmath>

#include "runtime/opencl/users.h"
#include "stages/gpu/gpu_module.h"
#include "stages/gpu/hdr_gpu.h"
#include "stages/gpu/stage_memory.h"
#include "stages/raw/yuv_output.h"

namespace vorta {

using cl::ElementCode;
using cl::NdRange;
using gpu::Flow;
using gpu::KernelId;

Status convert_bgr_to_yuv_ocl(OclPPGModule* module, uint16_t* bgr, int bgr_fd, bool is_signed, uint32_t width,
                              uint32_t height, uint16_t* y, int y_fd, uint32_t y_pitch, uint16_t* uv,
                              int uv_fd, uint32_t uv_pitch, int src_bits, int dst_bits, const float* ccm,
                              const uint16_t* lut) {
  if (!module || !bgr || !y || !uv || !ccm || !lut || width == 0 || height == 0 || y_pitch < width ||
      uv_pitch < width || dst_bits < 1 || dst_bits > 16 || src_bits > 16) {
    cl::logLine(cl::kHdrUser, "convert_bgr_to_yuv_ocl: images not taken.\n");
    return CL_INVALID_VALUE;
  }
  // As the CPU form: nothing is written when the depth would grow.
  if (src_bits < dst_bits) return kOk;
  const gpu::StageBuffer buffers[] = {
      {bgr, bgr_fd, height, 3 * width, ElementCode::kInt16, Flow::kInOut},
      {y, y_fd, height, y_pitch, ElementCode::kInt16, Flow::kInOut},
      {uv, uv_fd, height / 2, uv_pitch, ElementCode::kInt16, Flow::kInOut},
  };
  gpu::StageMemory mem;
  RETURN_IF_ERROR(module->take(buffers, &mem));
  cl::DeviceMem curve, coefficients;
  RETURN_IF_ERROR(
      gpu::uploadTable(*module->runtime, lut, uint32_t{1} << dst_bits, ElementCode::kInt16, &curve));
  RETURN_IF_ERROR(
      gpu::uploadTable(*module->runtime, kYuvCoefficients, 9, ElementCode::kInt32, &coefficients));

  const int32_t shift = src_bits - dst_bits;
  const int32_t round = shift > 0 ? 1 << (shift - 1) : 0;
  const int32_t maxv = (1 << dst_bits) - 1;
  int32_t m[9];
  for (int i = 0; i < 9; ++i) m[i] = static_cast<int32_t>(std::lround(ccm[i] * 1024.0f));
  const auto w = static_cast<int32_t>(width);
  const gpu::KernelLabels toneLabels{"clSetKernelArg convert_bgr_to_yuv_ocl0",
                                     "clEnqueueNDRangeKernel convert_bgr_to_yuv_ocl0"};
  RETURN_IF_ERROR(module->enqueue(KernelId::kBgrTone, toneLabels, NdRange::of(width, height), nullptr, mem[0],
                                  3 * w, w, static_cast<int32_t>(height), is_signed ? 1 : 0, shift, round,
                                  maxv, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8],
                                  curve.buffer()));
  // One work item per column pair of the widest row, so that the columns past the picture are
  // cleared in both planes.
  const uint32_t columns = std::max({width, y_pitch, uv_pitch});
  const gpu::KernelLabels yuvLabels{"clSetKernelArg convert_bgr_to_yuv_ocl1",
                                    "clEnqueueNDRangeKernel convert_bgr_to_yuv_ocl1"};
  if (height >= 2) {
    RETURN_IF_ERROR(module->enqueue(
        KernelId::kBgrToYuv, yuvLabels, NdRange::of((columns + 1) / 2, height / 2), nullptr, mem[0], 3 * w, w,
        mem[1], static_cast<int32_t>(y_pitch), mem[2], static_cast<int32_t>(uv_pitch), maxv,
        int32_t{1} << (dst_bits - 1), coefficients.buffer()));
  }
  return module->finish(yuvLabels, mem);
}

}  // namespace vorta
