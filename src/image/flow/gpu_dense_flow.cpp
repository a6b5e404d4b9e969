#include "image/flow/gpu_dense_flow.h"

#include "dense_flow_cl.h"
#include "image/flow/dense_flow.h"
#include "runtime/opencl/user.h"

namespace vorta::flow {
namespace {

constexpr int kBorder = 32;  // of the settings; the search clamps its samples into the level instead
constexpr size_t kGrayGroupX = 32, kGrayGroupY = 8;

size_t roundUp(size_t v, size_t to) { return (v + to - 1) / to * to; }

}  // namespace

Status GpuDenseFlow::create(const cl::Runtime& runtime, const GpuFlowSetup& setup) {
  rt_ = &runtime;
  setup_ = setup;
  const cl::ProgramSource program{.name = setup.program, .text = kDenseFlowClSource, .options = ""};
  struct Named {
    const char* name;
    cl::Kernel* kernel;
  };
  const Named kernels[] = {{"Knl_CalGrayImg", &gray_},
                           {"Knl_ResizeAREA", &resizeArea_},
                           {"Knl_spatialGradient", &gradient_},
                           {"Knl_precomputeStructureTensor_hor", &tensorHor_},
                           {"Knl_precomputeStructureTensor_ver", &tensorVer_},
                           {"Knl_SetZero", &zero_},
                           {"Knl_Dis_forward", &forward_},
                           {"Knl_Dis_backward", &backward_},
                           {"Knl_densification", &densify_},
                           {"Knl_ResizeLN", &resize_},
                           {"Knl_BoxC2", &box_},
                           {"Knl_patch_inverse_search_fwd_1", &fwd1_},
                           {"Knl_patch_inverse_search_fwd_2", &fwd2_},
                           {"Knl_patch_inverse_search_bwd_1", &bwd1_},
                           {"Knl_patch_inverse_search_bwd_2", &bwd2_},
                           {"Knl_patch_inverse_search_fwd_ver0", &fwdVer0_},
                           {"Knl_patch_inverse_search_bwd_ver0", &bwdVer0_}};
  for (const Named& k : kernels) RETURN_IF_ERROR(cl::Kernel::create(runtime, program, k.name, k.kernel));
  return kOk;
}

Status GpuDenseFlow::slot(cl::DeviceMem& mem, int rows, int cols, cl::ElementCode code) {
  if (mem.buffer() != nullptr && mem.height() == static_cast<uint32_t>(rows) &&
      mem.width() == static_cast<uint32_t>(cols) && mem.code() == code)
    return kOk;
  mem = {};
  return cl::DeviceMem::create(*rt_,
                               {.height = static_cast<uint32_t>(rows),
                                .width = static_cast<uint32_t>(cols),
                                .code = code,
                                .kind = cl::MemKind::kBuffer},
                               &mem);
}

Status GpuDenseFlow::launched(Status s, const char* label) const {
  if (s != kOk) cl::logFailure(rt_->user(), label, s);
  return s;
}

Status GpuDenseFlow::failed(Status s, std::initializer_list<const char*> steps) const {
  for (const char* step : steps) cl::logLine(rt_->user(), "%s\n", step);
  return s;
}

void GpuDenseFlow::releaseMem() {
  for (cl::DeviceMem* m : {&flowRect_, &grayRef_, &grayCur_, &disLum_, &flowOut_, &s_}) *m = {};
  for (int l = 0; l < kLevels; ++l) {
    for (cl::DeviceMem* m :
         {&i0s_[l], &i1s_[l], &i0xs_[l], &i0ys_[l], &us_[l], &areaOfs_[l], &areaMap_[l], &areaAlpha_[l]})
      *m = {};
    for (cl::DeviceMem& m : sums_[l]) m = {};
  }
  for (cl::DeviceMem& m : aux_) m = {};
  coarsest_ = -1;
}

Status GpuDenseFlow::grayWindow(const void* lum, int rows, int cols, hx::Rect window, cl::DeviceMem& gray) {
  RETURN_IF_ERROR(slot(disLum_, rows, cols, cl::ElementCode::kInt16));
  RETURN_IF_ERROR(disLum_.write(*rt_, lum));
  RETURN_IF_ERROR(slot(gray, window.height, window.width, cl::ElementCode::kUint8));
  const GrayCurve& c = setup_.curve;
  // The global size is rounded up to whole groups; the kernel skips the pixels past the window.
  const cl::NdRange global =
      cl::NdRange::of(roundUp(window.width, kGrayGroupX), roundUp(window.height, kGrayGroupY));
  const cl::NdRange group = cl::NdRange::of(kGrayGroupX, kGrayGroupY);
  return launched(
      gray_.run(*rt_, global, &group, disLum_.buffer(), cols, rows, cols, gray.buffer(), window.width,
                window.height, window.width, c.ddiv, c.a0, c.b0, c.c0, c.d0, c.g0, window.x, window.y),
      "clSetKernelArg OclCalGrayImg");
}

Status GpuDenseFlow::resizeArea(const cl::DeviceMem& src, cl::DeviceMem& dst, int level) {
  const int sw = static_cast<int>(src.width()), sh = static_cast<int>(src.height());
  const int dw = static_cast<int>(dst.width()), dh = static_cast<int>(dst.height());
  return launched(
      resizeArea_.run(*rt_, cl::NdRange::of(dw, dh), nullptr, src.buffer(), sw, 0, sh, sw, dst.buffer(), dw,
                      0, dh, dw, static_cast<float>(sw) / static_cast<float>(dw),
                      static_cast<float>(sh) / static_cast<float>(dh), areaOfs_[level].buffer(),
                      areaMap_[level].buffer(), areaAlpha_[level].buffer()),
      "clSetKernelArg OclResizeAREA");
}

Status GpuDenseFlow::setReference(const void* lum, int rows, int cols, hx::Rect window) {
  const DisSettings& s = setup_.settings;
  finest_ = s.finest;
  // The depth comes from the window, so a small face window is never searched at empty levels.
  coarsest_ = coarsestLevel(window.width, window.height, s);
  if (coarsest_ < 0) return kOk;
  Status st = grayWindow(lum, rows, cols, window, grayRef_);
  if (st != kOk) return failed(st, {setup_.grayStep});
  for (int l = finest_; l <= coarsest_; ++l) {
    const cl::DeviceMem& src = l == finest_ ? grayRef_ : i0s_[l - 1];
    Level& lv = levels_[l];
    lv.rows = l == finest_ ? window.height >> l : levels_[l - 1].rows / 2;
    lv.cols = l == finest_ ? window.width >> l : levels_[l - 1].cols / 2;
    lv.ws = (lv.cols - s.patch) / s.stride + 1;
    lv.hs = (lv.rows - s.patch) / s.stride + 1;
    const AreaTables t =
        areaTables(static_cast<int>(src.width()), static_cast<int>(src.height()), lv.cols, lv.rows);
    RETURN_IF_ERROR(slot(areaOfs_[l], 1, static_cast<int>(t.ofs.size()), cl::ElementCode::kInt32));
    RETURN_IF_ERROR(slot(areaMap_[l], 1, static_cast<int>(t.map.size()), cl::ElementCode::kInt32));
    RETURN_IF_ERROR(slot(areaAlpha_[l], 1, static_cast<int>(t.alpha.size()), cl::ElementCode::kFloat));
    RETURN_IF_ERROR(areaOfs_[l].write(*rt_, t.ofs.data()));
    RETURN_IF_ERROR(areaMap_[l].write(*rt_, t.map.data()));
    RETURN_IF_ERROR(areaAlpha_[l].write(*rt_, t.alpha.data()));
    RETURN_IF_ERROR(slot(i0s_[l], lv.rows, lv.cols, cl::ElementCode::kUint8));
    st = resizeArea(src, i0s_[l], l);
    if (st != kOk) return failed(st, {"process OclResizeAREA", "process OclPrepareBuf_Ref"});
    if (l == finest_) {
      RETURN_IF_ERROR(slot(s_, lv.hs, 2 * lv.ws, cl::ElementCode::kFloat));
      for (cl::DeviceMem& m : aux_) RETURN_IF_ERROR(slot(m, lv.rows, lv.ws, cl::ElementCode::kFloat));
    }
    for (cl::DeviceMem& m : sums_[l]) RETURN_IF_ERROR(slot(m, lv.hs, lv.ws, cl::ElementCode::kFloat));
    RETURN_IF_ERROR(slot(i0xs_[l], lv.rows, lv.cols, cl::ElementCode::kInt16));
    RETURN_IF_ERROR(slot(i0ys_[l], lv.rows, lv.cols, cl::ElementCode::kInt16));
    RETURN_IF_ERROR(slot(us_[l], lv.rows, 2 * lv.cols, cl::ElementCode::kFloat));
    st = launched(gradient_.run(*rt_, cl::NdRange::of(lv.cols, lv.rows), nullptr, i0s_[l].buffer(), lv.cols,
                                lv.cols, lv.rows, i0xs_[l].buffer(), lv.cols, i0ys_[l].buffer(), lv.cols),
                  "clSetKernelArg OclSpatialGradient");
    if (st != kOk) return failed(st, {"process OclSpatialGradient", "process OclPrepareBuf_Ref"});
  }
  // Row sums into the finest level's first-pass planes (every coarser level fits in them), then the
  // patches' sums of them.
  for (int l = coarsest_; l >= finest_; --l) {
    const Level& lv = levels_[l];
    const Sums& a = aux_;
    const Sums& t = sums_[l];
    st =
        launched(tensorHor_.run(*rt_, cl::NdRange::of(lv.rows), nullptr, i0xs_[l].buffer(), i0ys_[l].buffer(),
                                lv.cols, lv.rows, lv.cols, lv.ws, a[0].buffer(), a[1].buffer(), a[2].buffer(),
                                a[3].buffer(), a[4].buffer(), s.patch, s.stride, s.patch / 2, kBorder),
                 "clSetKernelArg OclprecomputeStructureTensor");
    if (st == kOk)
      st = launched(tensorVer_.run(*rt_, cl::NdRange::of(lv.ws), nullptr, a[0].buffer(), a[1].buffer(),
                                   a[2].buffer(), a[3].buffer(), a[4].buffer(), lv.cols, lv.rows, lv.cols,
                                   lv.ws, t[0].buffer(), t[1].buffer(), t[2].buffer(), t[3].buffer(),
                                   t[4].buffer(), s.patch, s.stride, s.patch / 2, kBorder),
                    "clSetKernelArg OclprecomputeStructureTensor");
    if (st != kOk) return failed(st, {"process OclprecomputeStructureTensor"});
  }
  disLum_ = {};
  return kOk;
}

Status GpuDenseFlow::searchSeparately(int l) {
  const DisSettings& s = setup_.settings;
  const Level& lv = levels_[l];
  const Sums& t = sums_[l];
  const cl::NdRange rows = cl::NdRange::of(static_cast<size_t>(s.patch) * lv.hs);
  const cl::NdRange group = cl::NdRange::of(static_cast<size_t>(s.patch));
  const cl::NdRange patches = cl::NdRange::of(lv.ws, lv.hs);
  constexpr const char* kLabel = "clSetKernelArg OclPatchInverseSearch";
  auto descendForward = [&] {
    return launched(
        fwd2_.run(*rt_, patches, nullptr, us_[l].buffer(), i0s_[l].buffer(), i1s_[l].buffer(),
                  i0xs_[l].buffer(), i0ys_[l].buffer(), t[0].buffer(), t[1].buffer(), t[2].buffer(),
                  t[3].buffer(), t[4].buffer(), 2 * lv.cols, lv.cols, lv.cols, lv.rows, lv.cols, lv.ws, lv.hs,
                  s.iterations, s_.buffer(), s.patch, s.stride, s.patch / 2, kBorder),
        kLabel);
  };
  auto descendBackward = [&] {
    return launched(bwd2_.run(*rt_, patches, nullptr, i0s_[l].buffer(), i1s_[l].buffer(), i0xs_[l].buffer(),
                              i0ys_[l].buffer(), t[0].buffer(), t[1].buffer(), t[2].buffer(), t[3].buffer(),
                              t[4].buffer(), lv.cols, lv.rows, lv.cols, lv.ws, lv.hs, s.iterations,
                              s_.buffer(), lv.cols, 2 * lv.ws, s.patch, s.stride, s.patch / 2, kBorder),
                    kLabel);
  };
  // First round: forward from the level's flow, then backward.
  RETURN_IF_ERROR(launched(fwd1_.run(*rt_, rows, &group, us_[l].buffer(), i0s_[l].buffer(), i1s_[l].buffer(),
                                     2 * lv.cols, lv.cols, lv.cols, lv.rows, lv.cols, lv.ws, lv.hs,
                                     s_.buffer(), s.patch, s.stride, s.patch / 2, kBorder),
                           kLabel));
  RETURN_IF_ERROR(descendForward());
  RETURN_IF_ERROR(launched(
      bwd1_.run(*rt_, rows, &group, i0s_[l].buffer(), i1s_[l].buffer(), lv.cols, lv.rows, lv.cols, lv.ws,
                lv.hs, s_.buffer(), lv.cols, 2 * lv.ws, s.patch, s.stride, s.patch / 2, kBorder),
      kLabel));
  RETURN_IF_ERROR(descendBackward());
  // Second round, from the first round's vectors.
  for (cl::Kernel* propagate : {&fwdVer0_, &bwdVer0_}) {
    RETURN_IF_ERROR(launched(
        propagate->run(*rt_, rows, &group, i0s_[l].buffer(), i1s_[l].buffer(), lv.cols, lv.rows, lv.cols,
                       lv.ws, lv.hs, s_.buffer(), lv.cols, s.patch, s.stride, s.patch / 2, kBorder),
        kLabel));
    RETURN_IF_ERROR(propagate == &fwdVer0_ ? descendForward() : descendBackward());
  }
  return kOk;
}

Status GpuDenseFlow::search(int l) {
  const DisSettings& s = setup_.settings;
  const Level& lv = levels_[l];
  const Sums& t = sums_[l];
  const cl::NdRange rows = cl::NdRange::of(static_cast<size_t>(s.patch) * lv.hs);
  const cl::NdRange group = cl::NdRange::of(static_cast<size_t>(s.patch));
  Status st = kOk;
  if (s.typeOf(l) == SearchType::kSeparatePasses) {
    st = searchSeparately(l);
    if (st != kOk) return failed(st, {"process OclPatchInverseSearch_type1", "process OclCal"});
  } else {
    st = launched(
        forward_.run(*rt_, rows, &group, us_[l].buffer(), i0s_[l].buffer(), i1s_[l].buffer(),
                     i0xs_[l].buffer(), i0ys_[l].buffer(), t[0].buffer(), t[1].buffer(), t[2].buffer(),
                     t[3].buffer(), t[4].buffer(), 2 * lv.cols, lv.cols, lv.cols, lv.rows, lv.cols, lv.ws,
                     lv.hs, s.iterations, s_.buffer(), s.patch, s.stride, s.patch / 2, kBorder),
        "clSetKernelArg OclPatchInverseSearch");
    if (st == kOk)
      st = launched(
          backward_.run(*rt_, rows, &group, i0s_[l].buffer(), i1s_[l].buffer(), i0xs_[l].buffer(),
                        i0ys_[l].buffer(), t[0].buffer(), t[1].buffer(), t[2].buffer(), t[3].buffer(),
                        t[4].buffer(), 2 * lv.ws, lv.cols, lv.cols, lv.rows, lv.cols, lv.ws, lv.hs,
                        s.iterations, s_.buffer(), s.patch, s.stride, s.patch / 2, kBorder),
          "clSetKernelArg OclPatchInverseSearch");
    if (st != kOk) return failed(st, {"process OclPatchInverseSearch_type0", "process OclCal"});
  }
  st = launched(densify_.run(*rt_, cl::NdRange::of(lv.cols, lv.rows), nullptr, s_.buffer(), i0s_[l].buffer(),
                             i1s_[l].buffer(), lv.cols, lv.rows, lv.cols, lv.ws, us_[l].buffer(), 2 * lv.cols,
                             s.patch, s.stride, s.patch / 2, kBorder),
                "clSetKernelArg OclDensification");
  // Carried to the next finer level at twice its size, or into the window's flow.
  const bool finer = l > finest_;
  const cl::DeviceMem& to = finer ? us_[l - 1] : flowRect_;
  const int toCols = static_cast<int>(to.width()) / 2, toRows = static_cast<int>(to.height());
  const float scale = finer ? 2.0f : static_cast<float>(1 << finest_);
  const int pair = 2 * static_cast<int>(sizeof(float));
  if (st == kOk)
    st = launched(resize_.run(*rt_, cl::NdRange::of(toCols, toRows), nullptr, us_[l].buffer(), lv.cols * pair,
                              0, lv.rows, lv.cols, to.buffer(), toCols * pair, 0, toRows, toCols,
                              static_cast<float>(lv.cols) / static_cast<float>(toCols),
                              static_cast<float>(lv.rows) / static_cast<float>(toRows), scale),
                  "clSetKernelArg OclResizeRescale_32fc2");
  if (st != kOk) return failed(st, {"process OclDensification", "process OclCal"});
  return kOk;
}

Status GpuDenseFlow::setCurrent(const void* lum, void* flow, int rows, int cols, hx::Rect window) {
  RETURN_IF_ERROR(slot(flowOut_, rows, 2 * cols, cl::ElementCode::kFloat));
  RETURN_IF_ERROR(flowOut_.write(*rt_, flow));
  RETURN_IF_ERROR(slot(flowRect_, window.height, 2 * window.width, cl::ElementCode::kFloat));
  Status st = grayWindow(lum, rows, cols, window, grayCur_);
  if (st != kOk) return failed(st, {setup_.grayStep});
  for (int l = finest_; l <= coarsest_; ++l) {
    RETURN_IF_ERROR(slot(i1s_[l], levels_[l].rows, levels_[l].cols, cl::ElementCode::kUint8));
    st = resizeArea(l == finest_ ? grayCur_ : i1s_[l - 1], i1s_[l], l);
    if (st != kOk)
      return failed(st, {"process OclResizeAREA", "process OclPrepareBuf_Cur", "process OclCal"});
  }
  // The coarsest level starts from no motion.
  const cl::DeviceMem& u = us_[coarsest_];
  st = launched(zero_.run(*rt_, cl::NdRange::of((u.width() + 3) / 4, u.height()), nullptr, u.buffer(),
                          static_cast<int>(u.width()), static_cast<int>(u.width())),
                "clSetKernelArg OclSetZero");
  if (st != kOk) return failed(st, {"process OclSetZero", "process OclCal"});
  for (int l = coarsest_; l >= finest_; --l) RETURN_IF_ERROR(search(l));
  st = launched(box_.run(*rt_, cl::NdRange::of((flowRect_.width() + 7) / 8, flowRect_.height()), nullptr,
                         flowRect_.buffer(), static_cast<int>(flowRect_.width()),
                         static_cast<int>(flowRect_.height()), static_cast<int>(flowRect_.width()),
                         flowOut_.buffer(), 2 * cols, rows, 2 * cols, window.x, window.y),
                "clSetKernelArg OclBoxC2");
  if (st != kOk) return failed(st, {"process OclBoxC2", "process OclCal"});
  RETURN_IF_ERROR(flowOut_.read(*rt_, flow));
  disLum_ = {};
  flowOut_ = {};
  return kOk;
}

Status GpuDenseFlow::run(const std::vector<const void*>& luminance, int rows, int cols, int frames,
                         hx::Rect window, const std::vector<void*>& flows) {
  if (window.x < 0 || window.y < 0 || window.x + window.width > cols || window.y + window.height > rows)
    return kInvalidArgument;
  if (frames < 2) return kOk;
  if (rt_ == nullptr || luminance.size() < static_cast<size_t>(frames) ||
      flows.size() < static_cast<size_t>(frames))
    return kInvalidArgument;
  Status st = setReference(luminance[0], rows, cols, window);
  for (int f = 1; st == kOk && coarsest_ >= 0 && f < frames; ++f)
    st = setCurrent(luminance[f], flows[f], rows, cols, window);
  releaseMem();
  return st;
}

}  // namespace vorta::flow
