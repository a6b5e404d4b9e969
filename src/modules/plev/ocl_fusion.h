#pragma once

// The block fusion on an OpenCL device: the frames and flows of a run are uploaded once, then every
// block runs the stages of the CPU merge as kernels and its network codes are read back.

#include <memory>
#include <vector>

#include "image/flow/gpu_dense_flow.h"
#include "image/hx/mat.h"
#include "runtime/base/status.h"
#include "runtime/opencl/device_memory.h"
#include "runtime/opencl/kernel.h"
#include "runtime/opencl/runtime.h"

namespace vorta::plev {

class PLEV;
using Mat = hx::BasicMat<hx::PlevCore>;

class OclBlockFusion {
 public:
  /// Starts the layer. kBadState when this machine has no device to use (the CPU forms serve then);
  /// any other failure is the device's.
  static Status start(std::unique_ptr<OclBlockFusion>* out);

  /// Linearises a frame in place through its tables (PLEV::linearTables) and, with shade, the lens
  /// gains of the run, and writes its half-size 11-bit luminance into lum.
  Status lineariseFrame(const PLEV& m, const Mat& tables, bool shade, Mat& frame, Mat& lum);
  /// Dense flow of frames [1, count) of the half-size luminance planes (11-bit codes, s16) onto frame
  /// 0, searched from level `finest` of the pyramid: flows[i] becomes the plane's size, (dx, dy) in
  /// plane pixels, and flows[0] zero.
  Status denseFlow(const std::vector<Mat>& luminance, int count, int finest, std::vector<Mat>& flows);
  /// Uploads the run's frames and flows and makes the block buffers.
  Status beginRun(const PLEV& m);
  /// Fuses one block into out (P x P x 3 network codes, R, G, B).
  Status fuseBlock(const PLEV& m, int block, int16_t* out);
  /// Frees the run's device memory.
  void endRun();

 private:
  Status kernels();

  std::unique_ptr<cl::Runtime> runtime_;
  cl::Kernel linearise_;
  flow::GpuDenseFlow flow_;
  int flowFinest_ = -1;  // the finest level flow_ was made for
  cl::Kernel seed_, green_, rbGreen_, rbDiagonal_, warp_, lum_, box_, weights_, accumulate_, normalise_;
  std::vector<cl::DeviceMem> frames_, flows_;
  cl::DeviceMem region_, ref_, frame_, lumRef_, lum_img_, refSum_, diffSum_, weight_, weightSum_, acc_,
      quant_, out_;
  int count_ = 0;
};

}  // namespace vorta::plev
