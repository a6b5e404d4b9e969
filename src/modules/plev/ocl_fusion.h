#pragma once

// The block fusion on an OpenCL device: the frames and flows of a run are uploaded once, then every
// block runs the stages of the CPU merge as kernels and its network codes are read back. Three
// outputs: B, G, R gamma codes (result type 1), the B, G, R merge written as linear Bayer codes
// (2), and the Bayer merge of whole cells (3), both mirrored to RGGB.

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "image/flow/gpu_dense_flow.h"
#include "image/hx/factory.h"
#include "image/hx/mat.h"
#include "modules/plev/ocl_para.h"
#include "modules/plev/warp_rects.h"
#include "runtime/base/status.h"
#include "runtime/opencl/device_memory.h"
#include "runtime/opencl/kernel.h"
#include "runtime/opencl/runtime.h"

namespace vorta::plev {

using Mat = hx::BasicMat<hx::PlevCore>;

/// One block: its rectangle, every frame's warp rectangle (the reference's first) and, when given,
/// where its half-size map goes: an imported buffer, or host memory of (B / 2)^2 bytes.
struct MergeBlock {
  hx::Rect rect;
  const hx::Rect* warp;
  void* map = nullptr;
  const cl::DeviceMem* sharedMap = nullptr;
};

/// What the device merge of a run uploads: the run's GPU records and the frames and flows they name
/// (entry 0 the reference), the caller's whole frames and the alignment's shared flow blocks (a frame
/// or flow that is one of them whole is imported by its descriptor), the window's size and the warp
/// geometry.
struct OclRunInput {
  int count = 0;
  OclMfPara para;
  OclMfFrameBufs bufs;
  std::span<const Mat> frames, flows;
  std::span<const Mat> callerFrames;
  std::span<void* const> flowBlocks;
  int brows = 0, bcols = 0;
  WarpGeometry warp;
};

/// Where the device merge puts the blocks of a run: each frame's warp rectangle and each block's rect
/// at the first zoom stage, and the run's half-size map with its descriptor (imported when 1 or more).
struct OclBlockPlaces {
  std::span<const std::vector<hx::Rect>> warpRects;  ///< [frame][block]
  std::span<const hx::Rect> blockRects;              ///< [block]
  Mat map;
  int32_t mapFd = 0;
};

struct FusionRecords;
/// What the device merge uploads of a run whose GPU records are para and bufs, and where it puts the
/// blocks.
OclRunInput oclRunInput(const FusionRecords& r, const OclMfPara& para, const OclMfFrameBufs& bufs);
OclBlockPlaces oclBlockPlaces(const FusionRecords& r);

/// The frames and flows of a run as the merge takes them from the run's records, and where its blocks
/// sit. The records must still name the run's planes (a flow is written into the plane they name), or
/// the run is refused (kBadState). A frame keeps its descriptor only when it is one of the caller's
/// frames whole, a flow only when it is one of the alignment's shared blocks: the others are uploaded.
Status oclMergeRecords(const OclRunInput& run, OclMfFrameBufs* bufs, MergeGeometry* g);

/// A caller's buffer of rows x cols elements as a memory object: imported by its descriptor when that is
/// 1 or more, else a plain buffer, filled from host when `upload` is set.
Status bindShared(const cl::Runtime& rt, void* host, int32_t fd, uint32_t rows, uint32_t cols,
                  cl::ElementCode code, bool upload, cl::DeviceMem* out);

/// Fills the flow record of a run on half-size planes of width x height; `tileGrid` (align_mode bit
/// 5) gives the tile preset.
void setOclDisPara(flow::OclDisPara& dis, int width, int height, bool tileGrid);

class OclBlockFusion {
 public:
  /// Starts the layer. kBadState when this machine has no device to use (the CPU forms serve then);
  /// any other failure is the device's.
  static Status start(std::unique_ptr<OclBlockFusion>* out);

  /// Keeps the run's lens-shading grids (para.table: four f32 grids of table_rows x table_cols, one
  /// per cell position, over the frame of brows x bcols at half resolution) as one four-channel grid
  /// on the device. Nothing is uploaded when para.lsc is 0.
  Status uploadLensGrid(const OclMfPara& para);
  /// Linearises a frame in place through its tables (linearTables), `cellRows` naming the table row
  /// of each cell position (2 bits each, as kPatternRows and para.rawft), and, with shade, the gains
  /// interpolated from the uploaded lens-shading grid, and writes its half-size 11-bit luminance into lum.
  /// The shading's kernel (para.lum_flag), grid steps and window offsets come from `para`, the frame's
  /// own record. Shading before any grid was uploaded, or with a record whose lsc is 0, is refused
  /// (kBadState); a record whose grid size is not the uploaded grid's is refused (kInvalidArgument).
  Status lineariseFrame(const OclMfPara& para, uint32_t cellRows, const Mat& tables, bool shade, Mat& frame,
                        Mat& lum);
  /// The flow settings of a run on half-size planes of width x height: the record of setOclDisPara,
  /// its depth as `dis_coarsest` and the run's `dis_type`.
  static flow::DisSettings disSettings(int width, int height, bool tileGrid);
  /// Makes the flow's device objects and searches with `settings` from now on.
  Status beginFlow(const flow::DisSettings& settings) { return useFlowSettings(settings); }
  /// Dense flow of frames [1, count) of the half-size luminance planes (11-bit codes, s16) onto frame
  /// 0 with `settings`: flows[i] becomes the plane's size, (dx, dy) in plane pixels, and flows[0] zero.
  /// Planes too small for the settings give zero flows. After each frame `cancel`, when given, is
  /// asked; a cancel leaves the remaining flows zero and answers kOk (the block pipeline asks again).
  /// A plane whose descriptor in lumFd or flowFd (by frame) is 1 or more is imported, not copied; a
  /// flow plane made anew here has none. `step`, when given, hears of each stage by its label.
  Status denseFlow(const std::vector<Mat>& luminance, int count, const flow::DisSettings& settings,
                   std::vector<Mat>& flows, const FactoryCallback* cancel = nullptr,
                   std::span<const int32_t> lumFd = {}, std::span<const int32_t> flowFd = {},
                   const std::function<void(const char*)>& step = {});
  /// One frame of the flow, the reference first: the reference's pyramid is kept for the run, every
  /// other frame's flow onto it written into `flow` (the plane's size, zeroed first). A frame before
  /// the reference is refused (kBadState) and logged; endFlow() frees the run's objects. Planes with a
  /// descriptor of 1 or more are imported; a flow made anew here loses its descriptor.
  Status disProcess(const Mat& luminance, Mat& flow, bool isReference, int32_t lumFd = 0, int32_t flowFd = 0);
  /// The same on planes of rows x cols held by their callers (imported when their descriptor is 1 or
  /// more), searched with `settings`; the flow plane holds rows x 2 cols f32.
  Status disProcess(const flow::DisSettings& settings, flow::SharedPlane luminance, flow::SharedPlane flow,
                    int rows, int cols, bool isReference);
  void endFlow() { flow_.releaseMem(); }
  /// The flow's gray images and its finest flow image for frames of height x width, made now and read
  /// by the flow's frames while their sizes serve.
  Status makeFlowImages(int height, int width);
  /// The flow's memory objects held now.
  int flowImageCount() const { return flow_.heldImages(); }
  /// Uploads the run's frames, flows and noise models and makes the block images. `resultType` 0
  /// takes the run's: 2 for a Bayer network (align_mode bit 7), else 1. Records that no longer name
  /// the run's frames and flows are refused (kBadState).
  Status beginRun(const OclRunInput& run, int resultType = 0);
  /// Fuses one block of the merge begun into out: P x P x 3 network codes R, G, B for result type 1,
  /// else P x P Bayer codes in RGGB order.
  Status fuseBlock(const OclBlockPlaces& places, int block, int16_t* out);

  /// The images of the merge for `count` frames, blocks of side `block` and a working image of
  /// work x 3 work; kept while their sizes serve.
  Status makeImages(int count, int block, int work);
  /// Starts a merge over frames F[i] (brows x bcols, 16-bit) and flows V[i] (flow rows x 2 flow cols,
  /// f32) made by the caller, with `para`'s pattern, noise models and code range. para.weight_flg 1
  /// weighs by the frames' noise models and writes the half-size map, 2 the same without the map;
  /// other values give every frame an equal share, weighed by the run's noise model, and serve only
  /// B, G, R gamma codes (result type 1; others are refused).
  Status beginMerge(const OclMfPara& para, const MergeGeometry& g, std::vector<cl::DeviceMem> frames,
                    std::vector<cl::DeviceMem> flows, int resultType = 0);
  /// Fuses one block: into `shared` when given (an imported output, waited for), else read into out.
  /// The half-size map (the reference's share of each cell, 255 for all of it) goes where the block
  /// says when the merge writes one (weight_flg 1).
  Status fuseAt(const MergeBlock& b, const cl::DeviceMem* shared, void* out);
  /// Frees frames and flows [0, count).
  void releaseFrames(int count);
  /// The merge's images now held.
  int imageCount() const;
  const cl::Runtime& runtime() const { return *runtime_; }
  /// Frees the run's device memory.
  void endRun();

 private:
  Status kernels();
  /// Makes the flow's program at its first use, and searches with `settings` from now on.
  Status useFlowSettings(const flow::DisSettings& settings);
  Status shareFlow(flow::SharedPlane luminance, flow::SharedPlane flow, int rows, int cols, bool isReference);
  // The merge's kernels: the set-up of a run (the arguments that hold for every block), then each
  // block's process (the arguments that change, and the launch).
  Status OclDemosaicWarpSetArgs();
  Status OclDemosaicWarpProcess(const MergeBlock& b);
  Status OclWarpRawSetArgs();
  Status OclWarpRawProcess(const MergeBlock& b);
  Status OclBox7x7Step1SetArgs();
  Status OclBox7x7Step2SetArgs(float a, float nb);
  Status OclBox7x7Step2Process(const MergeBlock& b);
  Status OclFusionSetArgs();
  Status OclFusionProcess(const MergeBlock& b, const cl::DeviceMem& out);
  Status OclFusionRawSetArgs();
  Status OclFusionRawProcess(const MergeBlock& b, const cl::DeviceMem& out);
  Status setNoiseArgs();
  Status box1Process();

  std::unique_ptr<cl::Runtime> runtime_;
  cl::Kernel luminary0_, luminary1_, luminary_;  // without lens shading; with it, lum_flag 0 and 1
  flow::GpuDenseFlow flow_;
  bool flowMade_ = false;
  // Kernels of the merge, by the names of the program table.
  cl::Kernel ppgRggb_, ppgGrbg_, warpDiff_, warpRaw1_, luminary2_, luminaryRaw_, box1_, box2_, box3_,
      fusionNew_, fusionNewRaw_, fusionNewRaw2_, fusion25_;
  cl::Kernel* ppg_ = nullptr;                  // the run's demosaic kernel, by its pattern word
  std::vector<cl::DeviceMem> frames_, flows_;  // F[i], V[i]
  // Wk, K, A, N, D, E, O, M and the two noise lists.
  cl::DeviceMem work_, block_, lum_, sums_, weights_, total_, out_, map_, noiseA_, noiseB_;
  cl::DeviceMem grid_;  // the lens-shading grid, one float4 per node
  int count_ = 0, resultType_ = kResultGammaBgr;
  OclMfPara para_;
  MergeGeometry geo_;
  std::vector<int16_t> readBack_;
};

}  // namespace vorta::plev
