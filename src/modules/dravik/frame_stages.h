#pragma once

// The frame stages of a run: gain planes and luminance of every frame once, then the network input of
// every block. Runs take the OpenCL stages; the CPU stages are their reference and give the same bytes.

#include <cstdint>
#include <memory>
#include <vector>

#include "image/flow/dense_flow.h"
#include "image/flow/gpu_dense_flow.h"
#include "image/hx/mat.h"
#include "modules/dravik/frame_kernels.h"
#include "runtime/base/status.h"

namespace vorta::dravik {

/// A buffer that the GPU may share: host address and shared-memory descriptor (0 or less: none).
using SharedView = flow::SharedPlane;

/// Frame and network-buffer slots of the GPU context.
inline constexpr int kMaxGpuFrames = 8;

/// The dense flow's part of the run record: the shared flow record, then the depth, the level types
/// and the size of the luminance planes.
struct AIBayerDisPara : flow::OclDisPara {
  int32_t dis_coarsest = 0;
  int32_t dis_type[flow::kTypedScales] = {};
  int32_t dis_width = 0, dis_height = 0;
};

/// The search the record asks for: type 1 in two rounds, the others along the rows. The depth comes
/// from each window, so that a small face window is never searched at empty levels.
flow::DisSettings flowSettings(const AIBayerDisPara& dis);

/// The GPU parameter record of a run: what the frame stages read, filled once per run.
struct OclAIBayerPara {
  AIBayerDisPara dis;
  int brows = 0, bcols = 0;
  int rawdark = 0, rawsat = 0;
  float ispgain = 1;
  float wbbgr[3] = {1, 1, 1};
  uint32_t pat = 0;    ///< phase word of the frames as the blocks see them
  ShadingGrid grid{};  ///< no grid when `grid.cols` is 0
  NormaliseParams normalise{};
  int count = 0;       ///< frames
  int warp_count = 0;  ///< frames given to the network
  // The run's shared buffers; the stages take the frames, luminance planes and gain planes from their
  // own arguments, and the network buffers from here.
  SharedView src[kMaxGpuFrames] = {}, luminary[kMaxGpuFrames] = {}, lsc = {};
  int block_num = 0, block_width = 0, block_height = 0;
  SharedView block[kMaxGpuFrames] = {};
};

/// The windows of one block: the 528 window, then per frame the staged window and the 528 window
/// halved (entry 0 of both is the block window and unused).
struct BlockJob {
  hx::Rect block;
  std::vector<hx::Rect> warp;
  std::vector<hx::Rect> half;
};

/// The GPU calls of a run that one stage call stands for: a failed stage call names the one that
/// failed, and the run prints it in its error line.
enum class StageCall {
  kCreateMem,          ///< the frame stages' device memory
  kBindIon,            ///< the frames and luminance planes bound to the device
  kShadeAndLuminance,  ///< the lens-shading and luminance launches
  kDisCreateMem,       ///< the dense flow's memory for its window
  kDisReference,       ///< the reference frame's pyramid
  kDisFrame,           ///< one frame's flow
};

class FrameStages {
 public:
  virtual ~FrameStages() = default;
  /// The call that the last failed stage call stood for.
  StageCall failedCall() const { return failed_; }
  /// Gain planes (four of hrows x hcols in `gains`, only with a grid) and the luminance plane of every
  /// frame, read with the phase word `lumPhases`.
  virtual Status shadeAndLuminance(const OclAIBayerPara& p, uint32_t lumPhases,
                                   const std::vector<SharedView>& frames, SharedView gains,
                                   const std::vector<SharedView>& luminance) = 0;
  /// Makes the frames (reference first, as the blocks will read them: the run has exchanged frame 0
  /// and frame `reference`) and their flow fields ready for the blocks.
  virtual Status beginBlocks(const OclAIBayerPara& p, const std::vector<SharedView>& frames,
                             const std::vector<SharedView>& flows, int reference) = 0;
  /// Dense flow of frames [1, frames) to frame 0 inside `window` of the half-size luminance planes
  /// (rows x cols), written into each frame's flow field; the fields outside the window keep their
  /// values. A window too small to search leaves them all.
  virtual Status denseFlow(const flow::DisSettings& settings, const std::vector<SharedView>& luminance,
                           int rows, int cols, int frames, hx::Rect window,
                           const std::vector<SharedView>& flows) = 0;
  /// Writes the network input of one block into network buffer `buf` of the record (264 rows of
  /// 264 x 12 x warpCount values).
  virtual Status block(const BlockJob& job, int buf) = 0;
  virtual void endBlocks() = 0;

 protected:
  StageCall failed_ = StageCall::kShadeAndLuminance;
};

/// The CPU stages: the reference that the OpenCL kernels must match, never taken by a run.
std::unique_ptr<FrameStages> makeCpuStages();

}  // namespace vorta::dravik
