#pragma once

// Dense inverse search on the OpenCL device: the kernels of dense_flow.cl driven level by level as
// DenseFlow drives its CPU form. The settings, the gray curve and the log lines are the caller's, so
// every module that searches a dense flow runs these kernels. The reference call leaves its pyramid,
// gradients, structure sums, area tables and flow objects in the slots for every current-frame call of
// the run; every slot keeps its object while the size it is asked for agrees, and releaseMem() empties
// them all. Planes that come with a shared-memory descriptor are imported, the others copied.

#include <array>
#include <initializer_list>
#include <vector>

#include "image/flow/dense_flow.h"
#include "image/hx/mat.h"
#include "runtime/opencl/device_memory.h"
#include "runtime/opencl/kernel.h"
#include "runtime/opencl/runtime.h"

namespace vorta::flow {

/// A plane the device may share: host address and shared-memory descriptor (0 or less: none, the
/// plane is copied).
struct SharedPlane {
  void* data = nullptr;
  int fd = 0;
};

/// How a caller's layer shapes the launches of the search.
/// - kWindow: the gray image and the smoothed flow take the window's offsets; the gray image's range is
///   rounded up to whole groups of 32 x 8, the copies' and the smoothing's ranges up to whole items, and
///   only the gray image and the row kernels are given group sizes; each descent item is one patch.
/// - kPlane: the window is the whole plane, so no kernel takes offsets; every range is the plain one
///   (a copy over width / 4 items, the smoothing over width / 8, the last item of a row taking the
///   values past the others), each kernel has its fixed group size (the smoothing's by vendor), the
///   descents run p items per patch in groups of {p, 1}, and every launch is flushed at once, the
///   flush's status being the launch's.
enum class FlowLaunches { kWindow, kPlane };

/// What a caller chooses of the search: its settings, its gray curve, the program's name and, where
/// it logs the steps that fail, the "process" line of the gray image.
struct GpuFlowSetup {
  DisSettings settings;
  GrayCurve curve;
  const char* program = "dense_flow";
  /// Null: only the failing launches are logged.
  const char* grayStep = nullptr;
  /// The own build options of the area resize and of the flow resize, where the caller's layer gives
  /// those kernels programs of their own.
  const char* areaOptions = "";
  const char* flowResizeOptions = "";
  FlowLaunches launches = FlowLaunches::kWindow;
};

class GpuDenseFlow {
 public:
  Status create(const cl::Runtime& runtime, const GpuFlowSetup& setup);
  /// The settings of later runs (the program stays).
  void setSettings(const DisSettings& s) { setup_.settings = s; }
  /// Dense flow of frames [1, frames) to frame 0 inside `window` of the luminance planes (rows x cols
  /// int16 codes), written into each frame's flow field (rows x cols pairs); the fields outside the
  /// window keep their values. A window too small to search leaves them all.
  Status run(const std::vector<SharedPlane>& luminance, int rows, int cols, int frames, hx::Rect window,
             const std::vector<SharedPlane>& flows);
  /// The frame whose search failed the last run: 0 the reference, -1 a run refused before its first.
  int failedFrame() const { return failedFrame_; }
  /// The same one frame at a time: the reference first, then each current frame, whose flow field is
  /// written; releaseMem() ends the run. A current frame without a reference is refused (kBadState).
  Status reference(SharedPlane lum, int rows, int cols, hx::Rect window);
  Status current(SharedPlane lum, SharedPlane flow, int rows, int cols, hx::Rect window);

  /// Takes a caller's images as the slots of the gray images of the frame being aligned and of the
  /// reference (rows x cols bytes) and of the finest flow at full flow size (rows x 2 cols, float or
  /// 32-bit integer elements holding floats); a slot that a run wants at another size is made again.
  void adoptImages(cl::DeviceMem grayCur, cl::DeviceMem grayRef, cl::DeviceMem flow);
  /// Frees every slot of the search.
  void releaseMem();
  /// The memory objects the slots hold now.
  int heldImages() const;

 private:
  static constexpr int kSums = 5;
  using Sums = std::array<cl::DeviceMem, kSums>;
  struct Level {
    int rows = 0, cols = 0, ws = 0, hs = 0;
  };

  /// The reference's gray image, pyramid and structure sums.
  Status OclDISPrepareRef(SharedPlane lum, int rows, int cols, hx::Rect window);
  /// Levels finest..coarsest of the reference (area tables, gradients, their slots) and the shared
  /// sparse flow, cost and row-sum slots.
  Status OclDISBuildRefPyramid(hx::Rect window);
  /// The area tables of `level` from `src`, uploaded.
  Status OclResizeAreaUpload(const cl::DeviceMem& src, int level);
  /// The current frame's pyramid and its bordered levels.
  Status OclDISBuildCurPyramid();
  /// The flow of a current frame onto the reference, written into `flow`.
  Status OclDISFlow(SharedPlane lum, SharedPlane flow, int rows, int cols, hx::Rect window);
  Status grayWindow(SharedPlane lum, int rows, int cols, hx::Rect window, cl::DeviceMem& gray);
  /// The area resize onto a level, or a copy where the widths agree.
  Status resizeArea(const cl::DeviceMem& src, cl::DeviceMem& dst, int level);
  /// The bilinear resize of a flow, scaled by `scale`, or a copy where the widths agree.
  Status resizeFlow(const cl::DeviceMem& src, const cl::DeviceMem& dst, float scale);
  Status copy(const cl::DeviceMem& src, const cl::DeviceMem& dst);
  Status search(int level);
  Status searchRows(int level);
  /// The propagation and descent passes of a level, `rounds` times.
  Status OclPatchSearch(int level, int rounds);
  /// The four propagation-only scans of a level.
  Status OclPatchPropagate(int level);
  Status densify(int level);
  /// Keeps the slot's object when it has this size and element code, else makes a new one.
  Status slot(cl::DeviceMem& mem, int rows, int cols, cl::ElementCode code);
  /// A caller's plane as a memory object: imported with a descriptor, else a copy (in when `in`).
  Status bind(SharedPlane p, int rows, int cols, cl::ElementCode code, bool in, cl::DeviceMem& mem);
  /// Sets the arguments, then launches; a failure of either is logged with `label` and returned.
  template <typename... Args>
  Status launch(cl::Kernel& k, const cl::NdRange& global, const cl::NdRange* local, const char* label,
                const Args&... args);
  /// The group size of a kernel in the plane form (null in the window form, or none).
  const cl::NdRange* fixedGroup(const cl::NdRange& size) const { return plane() ? &size : nullptr; }
  bool plane() const { return setup_.launches == FlowLaunches::kPlane; }
  /// Logs the "process" lines of a failing step where the caller logs them.
  Status failed(Status s, std::initializer_list<const char*> steps) const;

  const cl::Runtime* rt_ = nullptr;
  GpuFlowSetup setup_;
  cl::Kernel gray_, resizeArea_, gradient_, tensorHor_, tensorVer_, zero_, border_, copyUchar_, copyFloat_,
      forward_, backward_, densify_, resize_, box_;
  cl::Kernel fwd1_, fwd2_, bwd1_, bwd2_, fwdVer0_, bwdVer0_;          // descent passes
  cl::Kernel scanRowsFwd_, scanColsBwd_, scanColsFwd_, scanRowsBwd_;  // propagation scans

  int finest_ = 1, coarsest_ = -1;
  bool haveReference_ = false;
  int failedFrame_ = -1;
  hx::Rect window_{};
  std::array<Level, kMaxLevels> levels_{};
  cl::DeviceMem disLum_, grayRef_, grayCur_, flowOut_, flowRect_, s_, c_;
  std::array<cl::DeviceMem, kMaxLevels> i0s_, i1s_, i1es_, i0xs_, i0ys_, us_, areaOfs_, areaMap_, areaAlpha_;
  std::array<Sums, kMaxLevels> sums_;
  Sums aux_;
};

}  // namespace vorta::flow
