#pragma once

// Dense inverse search on the OpenCL device: the kernels of dense_flow.cl driven level by level as
// DenseFlow drives its CPU form. The settings, the gray curve and the names in the log lines are the
// caller's, so every module that searches a dense flow runs these kernels. The reference call leaves its
// pyramid, gradients, structure sums, area tables and flow objects in the slots for every current-frame call
// of the run; every slot keeps its object while the size it is asked for agrees, and releaseMem() empties
// them all.

#include <array>
#include <initializer_list>
#include <vector>

#include "image/flow/dense_flow.h"
#include "image/hx/mat.h"
#include "runtime/opencl/device_memory.h"
#include "runtime/opencl/kernel.h"
#include "runtime/opencl/runtime.h"

namespace vorta::flow {

/// What a caller chooses of the search: its settings, its gray curve, the program's name and the
/// "process" line logged when the gray image fails.
struct GpuFlowSetup {
  DisSettings settings;
  GrayCurve curve;
  const char* program = "dense_flow";
  const char* grayStep = "process OclCalGrayImg";
};

class GpuDenseFlow {
 public:
  Status create(const cl::Runtime& runtime, const GpuFlowSetup& setup);
  /// Dense flow of frames [1, frames) to frame 0 inside `window` of the luminance planes (rows x cols
  /// int16 codes), written into each frame's flow field (rows x cols pairs); the fields outside the
  /// window keep their values. A window too small to search leaves them all.
  Status run(const std::vector<const void*>& luminance, int rows, int cols, int frames, hx::Rect window,
             const std::vector<void*>& flows);

  /// Frees every slot of the search.
  void releaseMem();

 private:
  static constexpr int kLevels = 11;
  static constexpr int kSums = 5;
  using Sums = std::array<cl::DeviceMem, kSums>;
  struct Level {
    int rows = 0, cols = 0, ws = 0, hs = 0;
  };

  Status setReference(const void* lum, int rows, int cols, hx::Rect window);
  Status setCurrent(const void* lum, void* flow, int rows, int cols, hx::Rect window);
  Status grayWindow(const void* lum, int rows, int cols, hx::Rect window, cl::DeviceMem& gray);
  Status resizeArea(const cl::DeviceMem& src, cl::DeviceMem& dst, int level);
  Status search(int level);
  /// The two rounds of a type-1 level; the last status.
  Status searchSeparately(int level);
  /// Keeps the slot's object when it has this size and element code, else makes a new one.
  Status slot(cl::DeviceMem& mem, int rows, int cols, cl::ElementCode code);
  /// Logs a failing launch with its label, and returns its status.
  Status launched(Status s, const char* label) const;
  /// Logs the "process" labels of a failing step.
  Status failed(Status s, std::initializer_list<const char*> steps) const;

  const cl::Runtime* rt_ = nullptr;
  GpuFlowSetup setup_;
  cl::Kernel gray_, resizeArea_, gradient_, tensorHor_, tensorVer_, zero_, forward_, backward_, densify_,
      resize_, box_;
  cl::Kernel fwd1_, fwd2_, bwd1_, bwd2_, fwdVer0_, bwdVer0_;  // type-1 levels

  int finest_ = 1, coarsest_ = -1;
  std::array<Level, kLevels> levels_{};
  cl::DeviceMem disLum_, grayRef_, grayCur_, flowOut_, flowRect_, s_;
  std::array<cl::DeviceMem, kLevels> i0s_, i1s_, i0xs_, i0ys_, us_, areaOfs_, areaMap_, areaAlpha_;
  std::array<Sums, kLevels> sums_;
  Sums aux_;
};

}  // namespace vorta::flow
