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

/// Fills the flow record of a run on half-size planes of width x height; `tileGrid` (align_mode bit
/// 5) gives the tile preset.
void setOclDisPara(flow::OclDisPara& dis, int width, int height, bool tileGrid);

class OclBlockFusion {
 public:
  /// Starts the layer. kBadState when this machine has no device to use (the CPU forms serve then);
  /// any other failure is the device's.
  static Status start(std::unique_ptr<OclBlockFusion>* out);

  /// Linearises a frame in place through its tables (PLEV::linearTables) and, with shade, the lens
  /// gains of the run, and writes its half-size 11-bit luminance into lum.
  Status lineariseFrame(const PLEV& m, const Mat& tables, bool shade, Mat& frame, Mat& lum);
  /// The flow settings of a run on half-size planes of width x height: the record of setOclDisPara,
  /// its depth as `dis_coarsest` and the run's `dis_type`.
  static flow::DisSettings disSettings(int width, int height, bool tileGrid);
  /// Dense flow of frames [1, count) of the half-size luminance planes (11-bit codes, s16) onto frame
  /// 0 with `settings`: flows[i] becomes the plane's size, (dx, dy) in plane pixels, and flows[0] zero.
  /// Planes too small for the settings give zero flows.
  Status denseFlow(const std::vector<Mat>& luminance, int count, const flow::DisSettings& settings,
                   std::vector<Mat>& flows);
  /// One frame of the flow, the reference first: the reference's pyramid is kept for the run, every
  /// other frame's flow onto it written into `flow` (the plane's size, zeroed first). A frame before
  /// the reference is refused (kBadState) and logged; endFlow() frees the run's objects.
  Status disProcess(const Mat& luminance, Mat& flow, bool isReference);
  void endFlow() { flow_.releaseMem(); }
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
  bool flowMade_ = false;
  cl::Kernel seed_, green_, rbGreen_, rbDiagonal_, warp_, lum_, box_, weights_, accumulate_, normalise_;
  std::vector<cl::DeviceMem> frames_, flows_;
  cl::DeviceMem region_, ref_, frame_, lumRef_, lum_img_, refSum_, diffSum_, weight_, weightSum_, acc_,
      quant_, out_;
  int count_ = 0;
};

}  // namespace vorta::plev
