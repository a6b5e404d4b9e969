#pragma once

// The main road of one shot: preprocess, the multi-frame step on its own thread, the bracket's lens
// shading, alignment, ghost masks, the RGB noise backfill and the fusion into the BGR result.

#include <deque>
#include <vector>

#include "engine/records.h"
#include "runtime/base/status.h"

namespace vorta {

/// The shared buffers that the body allocates for a run; the run entry gives them back once the body
/// has ended.
class RunSharedBuffers {
 public:
  explicit RunSharedBuffers(uint32_t* ion_handle) : ion_handle_(ion_handle) {}
  ~RunSharedBuffers();
  RunSharedBuffers(const RunSharedBuffers&) = delete;
  RunSharedBuffers& operator=(const RunSharedBuffers&) = delete;

  /// A new buffer, recorded with its place in the list; its ptr is null when none could be had.
  const ion_buf& allocate(int32_t bytes);
  /// Frees every buffer that was had and empties the list.
  void release();

 private:
  uint32_t* ion_handle_;
  std::deque<ion_buf> list_;
};

/// What the run entry hands the pipeline.
struct PipelineIo {
  void* mem_mgr = nullptr;
  BRHDR_Handle* handle = nullptr;
  const std::vector<_tag_RAWImage>* frames = nullptr;  ///< as the host gave them
  std::vector<_tag_RAWImage>* work_frames = nullptr;   ///< the run's copy; reordered and changed
  BRHDR_Param* param = nullptr;
  KoviOFFSCREEN* out = nullptr;  ///< plane 0 serves as scratch until the picture is written
  uint16_t* bgr = nullptr;       ///< w x h x 3 samples (twice that in modes 4 and 5), of mqv::fastMalloc
  int32_t bgr_fd = 0;            ///< bgr's descriptor: the pool's in the Tolq mode, 0 for heap memory
  BRHDR_ProgressCallback cb = nullptr;
  void* user = nullptr;
  RunSharedBuffers* shared_buffers = nullptr;  ///< where the body allocates the run's shared buffers
};

/// Some camera modes open the low frame's own denoise for a narrow, gained bracket or a dark scene.
bool open_low_calmora(const RunGlobals& g, const std::vector<_tag_RAWImage>& work);

/// The full pipeline. 0 also on the exits that deliver the multi-frame result alone; otherwise the
/// status of preprocess (the BGR buffer then holds the last working frame demosaiced), 2 for a
/// multi-frame mode outside 0..5, the callback's value at a cancel point, the multi-frame step's
/// failure, or the fusion's. Sets *bgr_written when the BGR buffer holds a picture: the multi-frame
/// result once the step has made it (also when the run stops after that), the fused one once the
/// fusion is complete.
Status BrisenHDR_Run_Main(const PipelineIo& io, bool* bgr_written);

/// The short pipeline of input mode 9: Tolq merges the burst on the caller's thread (multi-frame modes
/// 2 and 3 only), then the fast fusion. 0, the status of the fast preprocess (the BGR buffer then holds
/// the last working frame demosaiced), the callback's value at its one cancel point (the merged picture
/// stays in the buffer), 2 in the other multi-frame modes, which merge no picture to fuse, the step's
/// status when it could not write its picture, or the fusion's when it refused.
Status Keshdr_FAST(const PipelineIo& io, bool* bgr_written);

}  // namespace vorta
