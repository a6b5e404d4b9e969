#pragma once

// The multi-frame GPU layer's interface: a context that holds the OpenCL device's block merge and
// the memory of a run, its start-up, memory and teardown, and the merge of one block from the
// caller's shared buffers. Where the device has no OpenCL the context holds nothing, the memory
// calls answer 0 and the merge refuses (kBadState).

#include <cstdint>
#include <memory>
#include <vector>

#include "image/hx/mat.h"
#include "modules/plev/ocl_para.h"
#include "runtime/base/status.h"

namespace vorta::plev {

struct OclMfContext;
class OclBlockFusion;

/// Makes a context, starts its device and makes it the process-wide one; null only when the context
/// cannot be allocated.
OclMfContext* OclMfInit();
/// Ends the device of `context` and frees it; the process-wide context is cleared when it was that
/// one. Each user frees its own context, so two users never free each other's; a null context names
/// the process-wide one. Returns 0.
int64_t OclMfUnInit(OclMfContext* context);
/// How the device of `context` started: kOk, kBadState where this machine has no device to use (the
/// CPU forms serve then), else the device's failure; kBadState for a null context.
Status OclMfStartStatus(const OclMfContext* context);
/// The device merge of `context`, null without a device.
OclBlockFusion* OclMfDevice(const OclMfContext* context);

/// A context that ends with its owner.
struct OclMfUnInitter {
  void operator()(OclMfContext* context) const { OclMfUnInit(context); }
};
using OclMfHandle = std::unique_ptr<OclMfContext, OclMfUnInitter>;
/// Ends the device of `context` with its memory; the context then holds none. Returns 0.
Status OclRuntimeRelease(OclMfContext* context);
/// The merge's memory (blocks of 544, `count` frames) and the flow's for frames of height x width.
/// The last four words (a size word and the caller's pool pointer and two pool words) are taken and
/// not used: every memory object comes from the OpenCL context itself.
Status OclMfCreateMem(OclMfContext* context, int32_t count, int32_t height, int32_t width, uint32_t third,
                      void* pool, uint32_t poolWord1, uint32_t poolWord2);
/// The merge's memory for `count` frames and blocks of side `block`; 0, or the failure of its images.
Status OclMfCreateMem_fusion(OclMfContext* context, int32_t count, int32_t block);
/// The flow's gray and flow images for frames of height x width.
Status OclMfCreateMem_dis(OclMfContext* context, int32_t height, int32_t width);
/// Releases every memory object of the context. Returns 0.
Status OclMfReleaseMem(OclMfContext* context);
Status OclMfReleaseMem_fusion(OclMfContext* context);
Status OclMfReleaseMem_dis(OclMfContext* context);
/// Releases frame and flow i for i < para.count. Returns 0.
Status OclMfReleaseFrameMem(OclMfContext* context, const OclMfPara& para);
/// The memory objects the context holds now.
int32_t OclMfMemCount(const OclMfContext* context);

/// Makes `para` the run's record for the device's lens shading and, when para.lsc is set, uploads its
/// four lens-shading grids (para.table, table_rows x table_cols f32 each) as one grid of four gains
/// per node, which the device's luminance then reads. kInvalidArgument for a grid of 2 rows or
/// columns or less, or a missing plane.
Status OclMfLenshade(OclMfContext* context, const OclMfPara& para);

/// One frame of the run's dense flow, the reference first. `frame` is the frame's samples
/// (para.brows x para.bcols, s16), linearised on the device through the tables of para's black
/// levels (blacklevel4: B, Gb, Gr, R at 14-bit scale), white balance, ISP gain, depth and rawsat, with
/// para.rawft naming each cell position's table and, with para.lsc, the grid of OclMfLenshade; the
/// linearised samples are read back into `frame`. Its half-size luminance is written at the start of
/// `flow`, which then receives the frame's flow onto the reference (para.brows / 2 x para.bcols / 2
/// (dx, dy) f32 pairs in half-size pixels; zero for the reference), imported when `flow_fd` is 1 or
/// more. Both are read through their host pointers, so `frame_fd` only names where they live. The
/// search follows para.dis, para.dis_coarsest and para.dis_type. A frame before any reference logs
/// "The Ref Frame is NULL\n" and is refused (kBadState); OclMfReleaseMem_dis ends the run's flow.
Status OclMfDISProcess(OclMfContext* context, void* frame, int32_t frame_fd, void* flow, int32_t flow_fd,
                       const OclMfPara& para, int32_t index, int32_t isReference);

/// One block of `OclMfFusion`: its rectangle {x, y, width, height}, index, every frame's warp
/// rectangle, and the output (P x 3P, or P x P for result types above 1, 16-bit) and half-size map
/// ((P / 2)^2 bytes, optional: written with para.weight_flg 1) buffers with their descriptors (1 or
/// more: imported, else copied out).
struct OclMfBlock {
  hx::Rect rect;
  uint32_t index = 0;
  std::vector<hx::Rect> warp;
  void* out = nullptr;
  int32_t out_fd = 0;
  void* map = nullptr;
  int32_t map_fd = 0;
};

/// Fuses one block of the frames and flows in `bufs` (frames brows x bcols 16-bit, flows
/// brows / 2 x 2 (bcols / 2) f32, imported when their descriptor is 1 or more, else uploaded at
/// block 0) with `para`; after the block para.total - 1 the frames and flows are released. The run's
/// `geometry`, read at block 0, places zoomed or window-offset blocks and names the working size and
/// the flows' scale (frame size >> lumShift); without it the blocks are regions of the frames, the
/// working size follows the block and the flows are half size. Its block side must be the context's.
Status OclMfFusion(OclMfContext* context, const OclMfFrameBufs& bufs, const OclMfPara& para,
                   const OclMfBlock& block, const MergeGeometry* geometry = nullptr);

/// The time of day in microseconds.
int64_t Ocl_getTimeUs();

}  // namespace vorta::plev
