/*
 * Runs the dense inverse search as a queue of OpenCL launches. The reference frame becomes a gray
 * pyramid with gradients and per-patch sums that stay on the device, and each later frame is
 * searched against them from the coarsest level to the finest. reference() has to succeed before
 * current(), because the level sizes, area tables and flow planes it sets up are reused for the
 * current frames; run() does both for a list of frames and then drops the device memory. Two
 * launch forms share the code and differ in global sizes, fixed groups, flushing and whether
 * window offsets are passed. The first failing step ends the work and its status goes up to the
 * caller.
 */
#include "image/flow/gpu_dense_flow.h"

#include <algorithm>
#include <string>

#include "dense_flow_cl.h"
#include "image/flow/dense_flow.h"
#include "runtime/opencl/call.h"
#include "runtime/opencl/labelled_launch.h"
#include "runtime/opencl/user.h"

namespace vorta::flow {
namespace {

constexpr size_t kGrayGroupX = 32, kGrayGroupY = 8;
constexpr int kMaxGroupPatch = 64;  // MAX_PATCH of the row kernels

// Rounds up to a multiple of `to`, which must not be 0: 100 to a multiple of 32 is 131 / 32 = 4
// groups, so 128, while 96 stays 96.
size_t roundUp(size_t v, size_t to) { return (v + to - 1) / to * to; }
// Propagation compares patches only, so it is the one type that needs neither the patch sums nor
// the patch size limit of the row kernels; OclDISPrepareRef asks here for both.
bool descends(SearchType t) { return t != SearchType::kPropagation; }
// A plain range of n items: at least one, so a row narrower than one item is still covered.
size_t items(size_t n) { return std::max<size_t>(n, 1); }

// The fixed group sizes of the plane form.
const cl::NdRange kGroup32x8 = cl::NdRange::of(32, 8), kGroup32x16 = cl::NdRange::of(32, 16),
                  kGroup16x1 = cl::NdRange::of(16, 1), kGroup64x8 = cl::NdRange::of(64, 8),
                  kGroup2x2 = cl::NdRange::of(2, 2);

}  // namespace

// Keeps the address of `runtime`, not a copy, so the runtime must outlive this object. A null rt_
// is how reference() and current() recognise that create() has not run.
Status GpuDenseFlow::create(const cl::Runtime& runtime, const GpuFlowSetup& setup) {
  rt_ = &runtime;
  setup_ = setup;
  const cl::ProgramSource program{.name = setup.program, .text = kDenseFlowClSource, .options = ""};
  struct Named {
    const char* name;
    cl::Kernel* kernel;
  };
  // Pairs each kernel's name in the program text with the member that holds it. The member's
  // address also serves as a key below, where the two resize kernels are picked out for their own
  // build options.
  const Named kernels[] = {{"Knl_CalGrayImg", &gray_},
                           {"Knl_ResizeAREA", &resizeArea_},
                           {"Knl_spatialGradient", &gradient_},
                           {"Knl_precomputeStructureTensor_hor", &tensorHor_},
                           {"Knl_precomputeStructureTensor_ver", &tensorVer_},
                           {"Knl_SetZero", &zero_},
                           {"Knl_CopyMakeBoder", &border_},
                           {"Knl_CopyDataUchar", &copyUchar_},
                           {"Knl_CopyDataFloat", &copyFloat_},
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
                           {"Knl_patch_inverse_search_bwd_ver0", &bwdVer0_},
                           {"Knl_patch_inverse_search_fwd0_1", &scanRowsFwd_},
                           {"Knl_patch_inverse_search_bwd_ver", &scanColsBwd_},
                           {"Knl_patch_inverse_search_fwd_ver", &scanColsFwd_},
                           {"Knl_patch_inverse_search_bwd0_1", &scanRowsBwd_}};
  // The plane form's gray image and smoothing take no window offsets.
  const char* form = setup.launches == FlowLaunches::kPlane ? " -D PLANE_LAUNCHES" : "";
  // Each kernel is created from its own copy of the program description, since the options differ.
  // `own.options` only points into `options`, so that string has to live until create returns. The
  // form's text starts with a space, which keeps it apart from the setup's options before it.
  for (const Named& k : kernels) {
    cl::ProgramSource own = program;
    std::string options = k.kernel == &resizeArea_ ? setup.areaOptions
                          : k.kernel == &resize_   ? setup.flowResizeOptions
                                                   : "";
    options += form;
    own.options = options.c_str();
    RETURN_IF_ERROR(cl::Kernel::create(runtime, own, k.name, k.kernel));
  }
  return kOk;
}

// Makes `mem` a device buffer of exactly this shape and element type. A match is kept with its old
// contents, so repeated frames of one size allocate nothing; a larger buffer does not count as a
// match. Otherwise the old one is dropped before the new one is created, so that the two need not
// exist together.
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

// Gives a caller's plane a device buffer. With a descriptor above 0 the shared memory itself is
// wrapped, nothing is copied and `in` has no effect. Without one a private buffer is made, filled
// from p.data when `in` is set. The previous binding is dropped first, since it may wrap another
// frame's memory.
Status GpuDenseFlow::bind(SharedPlane p, int rows, int cols, cl::ElementCode code, bool in,
                          cl::DeviceMem& mem) {
  mem = {};
  if (p.fd > 0)
    return cl::DeviceMem::create(*rt_,
                                 {.height = static_cast<uint32_t>(rows),
                                  .width = static_cast<uint32_t>(cols),
                                  .code = code,
                                  .kind = cl::MemKind::kIonBuffer,
                                  .host = p.data,
                                  .fd = p.fd},
                                 &mem);
  RETURN_IF_ERROR(slot(mem, rows, cols, code));
  return in ? mem.write(*rt_, p.data) : kOk;
}

// Queues one kernel. In the plane form the queue is flushed after each launch, which submits the
// work to the device without waiting for it.
template <typename... Args>
Status GpuDenseFlow::launch(cl::Kernel& k, const cl::NdRange& global, const cl::NdRange* local,
                            const char* label, const Args&... args) {
  RETURN_IF_ERROR(cl::launchLabelled(*rt_, k, global, local, label, args...));
  if (!plane()) return kOk;
  return cl::call<&cl::EntryTable::clFlush>(rt_->user(), rt_->queue());
}

// Passes the status through unchanged, so a caller can return the result directly. The step names
// run from the innermost step outwards. A setup without a grayStep logs nothing, which also keeps
// the null name that the gray callers put into `steps` from being printed.
Status GpuDenseFlow::failed(Status s, std::initializer_list<const char*> steps) const {
  if (setup_.grayStep != nullptr)
    for (const char* step : steps) cl::logLine(rt_->user(), "%s\n", step);
  return s;
}

// Takes ownership of images the caller made. slot() keeps them as long as size and element type
// match and replaces them otherwise, apart from the integer flow image that OclDISFlow accepts.
// releaseMem() drops them too, so they have to be adopted again after run().
void GpuDenseFlow::adoptImages(cl::DeviceMem grayCur, cl::DeviceMem grayRef, cl::DeviceMem flow) {
  grayCur_ = std::move(grayCur);
  grayRef_ = std::move(grayRef);
  flowRect_ = std::move(flow);
}

// Counts the members that currently hold a buffer. It walks the same members as releaseMem(), so
// the count is 0 after a release; a new device member belongs in both lists.
int GpuDenseFlow::heldImages() const {
  int n = 0;
  auto count = [&n](const cl::DeviceMem& m) { n += m.buffer() != nullptr; };
  for (const cl::DeviceMem* m : {&flowRect_, &grayRef_, &grayCur_, &disLum_, &flowOut_, &s_, &c_}) count(*m);
  for (int l = 0; l < kMaxLevels; ++l) {
    for (const cl::DeviceMem* m : {&i0s_[l], &i1s_[l], &i1es_[l], &i0xs_[l], &i0ys_[l], &us_[l], &areaOfs_[l],
                                   &areaMap_[l], &areaAlpha_[l]})
      count(*m);
    for (const cl::DeviceMem& m : sums_[l]) count(m);
  }
  for (const cl::DeviceMem& m : aux_) count(m);
  return n;
}

// Frees the device memory and with it forgets the reference: without its pyramid and sums
// current() has nothing to search against and returns kBadState until reference() runs again. The
// kernels stay, so create() need not be repeated.
void GpuDenseFlow::releaseMem() {
  for (cl::DeviceMem* m : {&flowRect_, &grayRef_, &grayCur_, &disLum_, &flowOut_, &s_, &c_}) *m = {};
  for (int l = 0; l < kMaxLevels; ++l) {
    for (cl::DeviceMem* m : {&i0s_[l], &i1s_[l], &i1es_[l], &i0xs_[l], &i0ys_[l], &us_[l], &areaOfs_[l],
                             &areaMap_[l], &areaAlpha_[l]})
      *m = {};
    for (cl::DeviceMem& m : sums_[l]) m = {};
  }
  for (cl::DeviceMem& m : aux_) m = {};
  coarsest_ = -1;
  haveReference_ = false;
}

// Turns the window of a 16-bit luminance plane into the 8-bit image the search works on. The plane
// is taken as `cols` samples a row with no padding, and `gray` gets the window's size, not the
// plane's. disLum_ stays bound on return; the callers drop it.
Status GpuDenseFlow::grayWindow(SharedPlane lum, int rows, int cols, hx::Rect window, cl::DeviceMem& gray) {
  RETURN_IF_ERROR(bind(lum, rows, cols, cl::ElementCode::kInt16, true, disLum_));
  RETURN_IF_ERROR(slot(gray, window.height, window.width, cl::ElementCode::kUint8));
  const GrayCurve& c = setup_.curve;
  const cl::NdRange group = cl::NdRange::of(kGrayGroupX, kGrayGroupY);
  // Built with PLANE_LAUNCHES the kernel has no parameters for the window's corner, so this
  // argument list ends at the curve. Nothing is lost, as reference() refuses a plane-form window
  // that is not the whole plane, and the global size is then the window's.
  if (plane())
    return launch(gray_, cl::NdRange::of(cols, rows), &group, "OclCalGrayImg", disLum_.buffer(), cols, rows,
                  cols, gray.buffer(), window.width, window.height, window.width, c.ddiv, c.a0, c.b0, c.c0,
                  c.d0, c.g0);
  // The global size is rounded up to whole groups; the kernel skips the pixels past the window.
  const cl::NdRange global =
      cl::NdRange::of(roundUp(window.width, kGrayGroupX), roundUp(window.height, kGrayGroupY));
  return launch(gray_, global, &group, "OclCalGrayImg", disLum_.buffer(), cols, rows, cols, gray.buffer(),
                window.width, window.height, window.width, c.ddiv, c.a0, c.b0, c.c0, c.d0, c.g0, window.x,
                window.y);
}

// The kernel follows the source's element type, not the target's: a float flow may be copied into
// an adopted 32-bit integer image. For a row of 103 values the plane form launches 25 items, the
// last taking 7 values, and the other form 26. A plane-form row of 3 values still gets one item.
Status GpuDenseFlow::copy(const cl::DeviceMem& src, const cl::DeviceMem& dst) {
  cl::Kernel& k = src.code() == cl::ElementCode::kFloat ? copyFloat_ : copyUchar_;
  const int sw = static_cast<int>(src.width()), sh = static_cast<int>(src.height());
  const int dw = static_cast<int>(dst.width()), dh = static_cast<int>(dst.height());
  // Four values an item; in the plane form the last item of a row takes the one to three past them.
  const size_t across = plane() ? items(dw / 4) : (dw + 3) / 4;
  return launch(k, cl::NdRange::of(across, dh), fixedGroup(kGroup32x8), "OclCopyDataBuffer2buffer",
                src.buffer(), sw, sh, sw, dst.buffer(), dw, dh, dw);
}

// `level` picks the uploaded tables, which must have been made for exactly these two sizes.
// Comparing widths is enough to choose the plain copy, because the pyramid shrinks both directions
// together; it happens when the finest level is 0 and has the window's own size.
Status GpuDenseFlow::resizeArea(const cl::DeviceMem& src, cl::DeviceMem& dst, int level) {
  const int sw = static_cast<int>(src.width()), sh = static_cast<int>(src.height());
  const int dw = static_cast<int>(dst.width()), dh = static_cast<int>(dst.height());
  if (sw == dw && sh != 0 && dh != 0) return copy(src, dst);
  return launch(resizeArea_, cl::NdRange::of(dw, dh), fixedGroup(kGroup32x8), "OclResizeAREA", src.buffer(),
                sw, 0, sh, sw, dst.buffer(), dw, 0, dh, dw, static_cast<float>(sw) / static_cast<float>(dw),
                static_cast<float>(sh) / static_cast<float>(dh), areaOfs_[level].buffer(),
                areaMap_[level].buffer(), areaAlpha_[level].buffer());
}

// Widths here count floats, two per pixel, while the kernel takes pixel counts and a row length in
// bytes: 240 floats are 120 pixels and 960 bytes.
Status GpuDenseFlow::resizeFlow(const cl::DeviceMem& src, const cl::DeviceMem& dst, float scale) {
  const int sw = static_cast<int>(src.width()), sh = static_cast<int>(src.height());
  const int dw = static_cast<int>(dst.width()), dh = static_cast<int>(dst.height());
  // The copy ignores `scale`. That holds because equal widths occur only between level 0 and the
  // window, where the scale is 1 << 0 = 1.
  if (sw == dw && sh != 0 && dh != 0) return copy(src, dst);
  const int pair = 2 * static_cast<int>(sizeof(float));
  return launch(resize_, cl::NdRange::of(dw / 2, dh), fixedGroup(kGroup64x8), "OclResizeRescale_32fc2",
                src.buffer(), sw / 2 * pair, 0, sh, sw / 2, dst.buffer(), dw / 2 * pair, 0, dh, dw / 2,
                static_cast<float>(sw / 2) / static_cast<float>(dw / 2),
                static_cast<float>(sh) / static_cast<float>(dh), scale);
}

// Works out on the CPU which source cells each output of level l covers and uploads the result.
// The level's rows and cols must be set already. Tables are needed because the ratio is not always
// 2: 135 rows become 67, a ratio of about 2.015. The current frame's pyramid has the same sizes
// and reuses them.
Status GpuDenseFlow::OclResizeAreaUpload(const cl::DeviceMem& src, int l) {
  const Level& lv = levels_[l];
  const AreaTables t =
      areaTables(static_cast<int>(src.width()), static_cast<int>(src.height()), lv.cols, lv.rows);
  RETURN_IF_ERROR(slot(areaOfs_[l], 1, static_cast<int>(t.ofs.size()), cl::ElementCode::kInt32));
  RETURN_IF_ERROR(slot(areaMap_[l], 1, static_cast<int>(t.map.size()), cl::ElementCode::kInt32));
  RETURN_IF_ERROR(slot(areaAlpha_[l], 1, static_cast<int>(t.alpha.size()), cl::ElementCode::kFloat));
  RETURN_IF_ERROR(areaOfs_[l].write(*rt_, t.ofs.data()));
  RETURN_IF_ERROR(areaMap_[l].write(*rt_, t.map.data()));
  RETURN_IF_ERROR(areaAlpha_[l].write(*rt_, t.alpha.data()));
  return kOk;
}

// Sizes the levels and builds their reference images and gradients. It goes from fine to coarse
// because each level is reduced from the one before it, and it leaves in levels_ the sizes that
// the later steps read.
Status GpuDenseFlow::OclDISBuildRefPyramid(hx::Rect window) {
  const DisSettings& s = setup_.settings;
  Status st = kOk;
  // Maxima over the levels, for the buffers the levels share. Sharing works because densify()
  // turns a level's patch vectors into us_ before the next level writes its own, and a level's row
  // sums are consumed before the next level's are queued.
  size_t auxSize = 0, patches = 0;
  for (int l = finest_; l <= coarsest_; ++l) {
    const LevelSettings& ls = s.at(l);
    const cl::DeviceMem& src = l == finest_ ? grayRef_ : i0s_[l - 1];
    Level& lv = levels_[l];
    // Sizes are halved with truncation. A 1920 x 1080 window with finest 1 gives 960 x 540, 480 x
    // 270, 240 x 135 and 120 x 67.
    lv.rows = l == finest_ ? window.height >> l : levels_[l - 1].rows / 2;
    lv.cols = l == finest_ ? window.width >> l : levels_[l - 1].cols / 2;
    // Counts the patches that lie wholly inside the level: 960 columns with patch 32 and stride 24
    // give 928 / 24 + 1 = 39, and 540 rows give 508 / 24 + 1 = 22. The level must hold at least
    // one patch, which coarsestLevel ensures for the searched depth.
    lv.ws = (lv.cols - ls.patch) / ls.step() + 1;
    lv.hs = (lv.rows - ls.patch) / ls.step() + 1;
    // Row sums keep each pixel row but have one value per patch across, so 540 x 39 = 21060 in
    // that example, against 22 x 39 = 858 patches.
    auxSize = std::max(auxSize, static_cast<size_t>(lv.rows) * lv.ws);
    patches = std::max(patches, static_cast<size_t>(lv.hs) * lv.ws);
    RETURN_IF_ERROR(OclResizeAreaUpload(src, l));
    RETURN_IF_ERROR(slot(i0s_[l], lv.rows, lv.cols, cl::ElementCode::kUint8));
    st = resizeArea(src, i0s_[l], l);
    if (st != kOk) return failed(st, {"process OclResizeAREA", "process OclPrepareBuf_Ref"});
    for (cl::DeviceMem& m : sums_[l]) RETURN_IF_ERROR(slot(m, lv.hs, lv.ws, cl::ElementCode::kFloat));
    RETURN_IF_ERROR(slot(i0xs_[l], lv.rows, lv.cols, cl::ElementCode::kInt16));
    RETURN_IF_ERROR(slot(i0ys_[l], lv.rows, lv.cols, cl::ElementCode::kInt16));
    RETURN_IF_ERROR(slot(us_[l], lv.rows, 2 * lv.cols, cl::ElementCode::kFloat));
    st = launch(gradient_, cl::NdRange::of(lv.cols, lv.rows), fixedGroup(kGroup32x8), "OclSpatialGradient",
                i0s_[l].buffer(), lv.cols, lv.cols, lv.rows, i0xs_[l].buffer(), lv.cols, i0ys_[l].buffer(),
                lv.cols);
    if (st != kOk) return failed(st, {"process OclSpatialGradient", "process OclPrepareBuf_Ref"});
  }
  // The sparse flow, the cost plane and the row sums are shared by all levels: sized for the largest.
  RETURN_IF_ERROR(slot(s_, 1, static_cast<int>(2 * patches), cl::ElementCode::kFloat));
  RETURN_IF_ERROR(slot(c_, 1, static_cast<int>(patches), cl::ElementCode::kFloat));
  for (cl::DeviceMem& m : aux_)
    RETURN_IF_ERROR(slot(m, 1, static_cast<int>(auxSize), cl::ElementCode::kFloat));
  return kOk;
}

// Prepares all that depends on the reference alone: depth, gray image, pyramid, gradients and
// patch sums. The depth comes first because the later steps loop over finest_ to coarsest_.
Status GpuDenseFlow::OclDISPrepareRef(SharedPlane lum, int rows, int cols, hx::Rect window) {
  const DisSettings& s = setup_.settings;
  finest_ = s.finest;
  coarsest_ = coarsestLevel(window.width, window.height, s);
  // A window too small for a patch is not an error. The reference counts as set, and current()
  // then returns kOk without writing the flow.
  if (coarsest_ < 0) return kOk;
  // The row kernels hold one work item per patch row.
  for (int l = finest_; l <= coarsest_; ++l)
    if (descends(s.at(l).type) && s.at(l).patch > kMaxGroupPatch) return kInvalidArgument;
  Status st = grayWindow(lum, rows, cols, window, grayRef_);
  if (st != kOk) return failed(st, {setup_.grayStep});
  RETURN_IF_ERROR(OclDISBuildRefPyramid(window));
  // Row sums, then the patches' sums of them, at every level but 0, and at 0 where it descends (a
  // propagation-only search reads none).
  for (int l = coarsest_; l >= finest_; --l) {
    const LevelSettings& ls = s.at(l);
    if (l == 0 && !descends(ls.type)) continue;
    const Level& lv = levels_[l];
    const Sums& a = aux_;
    const Sums& t = sums_[l];
    constexpr const char* kLabel = "OclprecomputeStructureTensor";
    // One item per pixel row sums over each patch's columns into the five aux_ planes; the second
    // launch has one item per patch column and adds those up over the patch's rows. Patches of 32
    // on a stride of 24 overlap by 8 rows, whose row sums thus serve two patches.
    st = launch(tensorHor_, cl::NdRange::of(lv.rows), nullptr, kLabel, i0xs_[l].buffer(), i0ys_[l].buffer(),
                lv.cols, lv.rows, lv.cols, lv.ws, a[0].buffer(), a[1].buffer(), a[2].buffer(), a[3].buffer(),
                a[4].buffer(), ls.patch, ls.step(), ls.half, ls.border);
    // The row sums are flushed before their column pass in either form (the plane form flushes every
    // launch).
    if (st == kOk && !plane()) st = cl::call<&cl::EntryTable::clFlush>(rt_->user(), rt_->queue());
    if (st == kOk)
      st = launch(tensorVer_, cl::NdRange::of(lv.ws), nullptr, kLabel, a[0].buffer(), a[1].buffer(),
                  a[2].buffer(), a[3].buffer(), a[4].buffer(), lv.cols, lv.rows, lv.cols, lv.ws,
                  t[0].buffer(), t[1].buffer(), t[2].buffer(), t[3].buffer(), t[4].buffer(), ls.patch,
                  ls.step(), ls.half, ls.border);
    if (st != kOk) return failed(st, {"process OclprecomputeStructureTensor"});
  }
  // Later steps read the gray pyramid, not the luminance, so the tie to the caller's plane ends
  // here. After a failure it lasts until the next bind or releaseMem().
  disLum_ = {};
  return kOk;
}

// Forward and backward pass of kRowPasses. Each patch depends on its neighbour in the row, so a
// row is one work group of `patch` items and different rows can run side by side: patch 32 and 22
// patch rows make 704 items in 22 groups.
Status GpuDenseFlow::searchRows(int l) {
  const DisSettings& s = setup_.settings;
  const LevelSettings& ls = s.at(l);
  const Level& lv = levels_[l];
  const Sums& t = sums_[l];
  const cl::NdRange rows = cl::NdRange::of(static_cast<size_t>(ls.patch) * lv.hs);
  const cl::NdRange group = cl::NdRange::of(static_cast<size_t>(ls.patch));
  // Row width of the bordered current image: 960 columns with a border of 32 on both sides make
  // 1024.
  const int e = static_cast<int>(i1es_[l].width());
  constexpr const char* kLabel = "OclPatchInverseSearch";
  RETURN_IF_ERROR(launch(forward_, rows, &group, kLabel, us_[l].buffer(), i0s_[l].buffer(), i1es_[l].buffer(),
                         i0xs_[l].buffer(), i0ys_[l].buffer(), t[0].buffer(), t[1].buffer(), t[2].buffer(),
                         t[3].buffer(), t[4].buffer(), 2 * lv.cols, e, lv.cols, lv.rows, lv.cols, lv.ws,
                         lv.hs, s.iterations, s_.buffer(), ls.patch, ls.step(), ls.half, ls.border));
  // Has no us_ argument: it goes on from the vectors the forward pass left in s_, so the two
  // launches cannot be swapped.
  return launch(backward_, rows, &group, kLabel, i0s_[l].buffer(), i1es_[l].buffer(), i0xs_[l].buffer(),
                i0ys_[l].buffer(), t[0].buffer(), t[1].buffer(), t[2].buffer(), t[3].buffer(), t[4].buffer(),
                2 * lv.ws, e, lv.cols, lv.rows, lv.cols, lv.ws, lv.hs, s.iterations, s_.buffer(), ls.patch,
                ls.step(), ls.half, ls.border);
}

// Alternates two kinds of launch: a propagation along the patch rows, one group a row, and a
// descent in which the patches are independent of each other. They meet in s_, which each launch
// reads and updates, so their order is part of the result.
Status GpuDenseFlow::OclPatchSearch(int l, int rounds) {
  const DisSettings& s = setup_.settings;
  const LevelSettings& ls = s.at(l);
  const Level& lv = levels_[l];
  const Sums& t = sums_[l];
  const cl::NdRange rows = cl::NdRange::of(static_cast<size_t>(ls.patch) * lv.hs);
  const cl::NdRange group = cl::NdRange::of(static_cast<size_t>(ls.patch));
  // The descents: one item a patch, or in the plane form a group of p items a patch.
  const size_t perPatch = plane() ? static_cast<size_t>(ls.patch) : 1;
  // With 39 x 22 patches of 32 the plane form launches 1248 x 22 items in groups of 32 x 1, the
  // other form 39 x 22 items.
  const cl::NdRange patches = cl::NdRange::of(perPatch * lv.ws, lv.hs);
  const cl::NdRange patchGroup = cl::NdRange::of(perPatch, 1);
  const cl::NdRange* descentGroup = fixedGroup(patchGroup);
  const int e = static_cast<int>(i1es_[l].width());
  // One round logs its four launches apart, two rounds under one name.
  const bool numbered = rounds == 1;
  // `pass` matters only when one round is run; with two rounds each index gives the same name,
  // which is why the second round can pass 0 for both of its propagations.
  auto label = [&](int pass) {
    static constexpr const char* kNumbered[] = {"OclPatchInverseSearch0", "OclPatchInverseSearch1",
                                                "OclPatchInverseSearch2", "OclPatchInverseSearch3"};
    return numbered ? kNumbered[pass] : "OclPatchInverseSearch";
  };
  // Refines the vectors of the propagation queued just before it, so it has to follow one. Both
  // rounds use it, as they do descendBackward.
  auto descendForward = [&] {
    return launch(fwd2_, patches, descentGroup, label(1), us_[l].buffer(), i0s_[l].buffer(),
                  i1es_[l].buffer(), i0xs_[l].buffer(), i0ys_[l].buffer(), t[0].buffer(), t[1].buffer(),
                  t[2].buffer(), t[3].buffer(), t[4].buffer(), 2 * lv.cols, e, lv.cols, lv.rows, lv.cols,
                  lv.ws, lv.hs, s.iterations, s_.buffer(), ls.patch, ls.step(), ls.half, ls.border);
  };
  auto descendBackward = [&] {
    return launch(bwd2_, patches, descentGroup, label(3), i0s_[l].buffer(), i1es_[l].buffer(),
                  i0xs_[l].buffer(), i0ys_[l].buffer(), t[0].buffer(), t[1].buffer(), t[2].buffer(),
                  t[3].buffer(), t[4].buffer(), lv.cols, lv.rows, lv.cols, lv.ws, lv.hs, s.iterations,
                  s_.buffer(), e, 2 * lv.ws, ls.patch, ls.step(), ls.half, ls.border);
  };
  // First round: forward from the level's flow, then backward.
  RETURN_IF_ERROR(launch(fwd1_, rows, &group, label(0), us_[l].buffer(), i0s_[l].buffer(), i1es_[l].buffer(),
                         2 * lv.cols, e, lv.cols, lv.rows, lv.cols, lv.ws, lv.hs, s_.buffer(), ls.patch,
                         ls.step(), ls.half, ls.border));
  RETURN_IF_ERROR(descendForward());
  RETURN_IF_ERROR(launch(bwd1_, rows, &group, label(2), i0s_[l].buffer(), i1es_[l].buffer(), lv.cols, lv.rows,
                         lv.cols, lv.ws, lv.hs, s_.buffer(), e, 2 * lv.ws, ls.patch, ls.step(), ls.half,
                         ls.border));
  RETURN_IF_ERROR(descendBackward());
  if (rounds < 2) return kOk;
  // Second round, from the first round's vectors.
  for (cl::Kernel* propagate : {&fwdVer0_, &bwdVer0_}) {
    // These kernels are not given the level's flow. Seeding from it again would discard what the
    // first round found.
    RETURN_IF_ERROR(launch(*propagate, rows, &group, label(0), i0s_[l].buffer(), i1es_[l].buffer(), lv.cols,
                           lv.rows, lv.cols, lv.ws, lv.hs, s_.buffer(), e, ls.patch, ls.step(), ls.half,
                           ls.border));
    RETURN_IF_ERROR(propagate == &fwdVer0_ ? descendForward() : descendBackward());
  }
  return kOk;
}

// Runs the four scans of kPropagation, one work item per line: a patch row for the scans along
// rows, a patch column for the others. Besides the vectors in s_ the scans share the costs in c_.
// The seeded first scan sets them, and the later ones replace a vector only when the neighbour's
// costs less, so that scan must come first.
Status GpuDenseFlow::OclPatchPropagate(int l) {
  const LevelSettings& ls = setup_.settings.at(l);
  const Level& lv = levels_[l];
  const int e = static_cast<int>(i1es_[l].width());
  const cl::NdRange alongRows = cl::NdRange::of(lv.hs), downColumns = cl::NdRange::of(lv.ws);
  const cl::NdRange rowGroup = cl::NdRange::of(8), columnGroup = cl::NdRange::of(16);
  constexpr const char* kLabel = "OclPatchInverseSearch";
  auto forward = [&](cl::Kernel& k, const cl::NdRange& global, const cl::NdRange& group) {
    return launch(k, global, &group, kLabel, us_[l].buffer(), i0s_[l].buffer(), i1es_[l].buffer(),
                  2 * lv.cols, e, lv.cols, lv.rows, lv.cols, lv.ws, lv.hs, s_.buffer(), c_.buffer(), ls.patch,
                  ls.step(), ls.half, ls.border);
  };
  auto backward = [&](cl::Kernel& k, const cl::NdRange& global, const cl::NdRange& group) {
    return launch(k, global, &group, kLabel, i0s_[l].buffer(), i1es_[l].buffer(), lv.cols, lv.rows, lv.cols,
                  lv.ws, lv.hs, s_.buffer(), c_.buffer(), e, 2 * lv.ws, ls.patch, ls.step(), ls.half,
                  ls.border);
  };
  RETURN_IF_ERROR(forward(scanRowsFwd_, alongRows, rowGroup));
  RETURN_IF_ERROR(backward(scanColsBwd_, downColumns, columnGroup));
  RETURN_IF_ERROR(forward(scanColsFwd_, downColumns, columnGroup));
  return backward(scanRowsBwd_, alongRows, columnGroup);
}

// Searches level l by its schedule, then densifies. When it returns, the launches that fill the
// next finer level's us_, or the window's flow, have been queued, so the levels must be taken from
// coarse to fine.
Status GpuDenseFlow::search(int l) {
  const SearchType type = setup_.settings.at(l).type;
  Status st = kOk;
  switch (type) {
    case SearchType::kRowPasses: st = searchRows(l); break;
    case SearchType::kTwoRounds: st = OclPatchSearch(l, 2); break;
    case SearchType::kDescentPasses: st = OclPatchSearch(l, 1); break;
    case SearchType::kPropagation: st = OclPatchPropagate(l); break;
  }
  if (st != kOk)
    return failed(st, {type == SearchType::kRowPasses ? "process OclPatchInverseSearch_type0"
                                                      : "process OclPatchInverseSearch_type1",
                       "process OclCal"});
  return densify(l);
}

// Turns the patch vectors into a flow per pixel. us_[l] held the level's starting flow until here
// and is now overwritten with its result, so the search launches must come first.
Status GpuDenseFlow::densify(int l) {
  const LevelSettings& ls = setup_.settings.at(l);
  const Level& lv = levels_[l];
  Status st = launch(densify_, cl::NdRange::of(lv.cols, lv.rows), fixedGroup(kGroup16x1), "OclDensification",
                     s_.buffer(), i0s_[l].buffer(), i1s_[l].buffer(), lv.cols, lv.rows, lv.cols, lv.ws,
                     us_[l].buffer(), 2 * lv.cols, ls.patch, ls.step(), ls.half, ls.border);
  // Carried to the next finer level at twice its size, or into the window's flow.
  if (st == kOk) {
    const bool finer = l > finest_;
    // Vectors are in pixels of their own level: a motion of 3 at level 2 is 6 at level 1. The
    // factor between levels stays 2 even where truncation makes the size ratio slightly different.
    // From the finest level to the window it is 1 << finest_, so 2 for finest 1 and 4 for finest
    // 2.
    st = resizeFlow(us_[l], finer ? us_[l - 1] : flowRect_, finer ? 2.0f : static_cast<float>(1 << finest_));
  }
  if (st != kOk) return failed(st, {"process OclDensification", "process OclCal"});
  return kOk;
}

// Builds the current frame's pyramid with the sizes and area tables of the reference. No gradients
// are made, because the inverse-compositional descent uses the reference's.
Status GpuDenseFlow::OclDISBuildCurPyramid() {
  const DisSettings& s = setup_.settings;
  Status st = kOk;
  for (int l = finest_; l <= coarsest_; ++l) {
    const Level& lv = levels_[l];
    const int b = s.at(l).border;
    RETURN_IF_ERROR(slot(i1s_[l], lv.rows, lv.cols, cl::ElementCode::kUint8));
    st = resizeArea(l == finest_ ? grayCur_ : i1s_[l - 1], i1s_[l], l);
    if (st != kOk)
      return failed(st, {"process OclResizeAREA", "process OclPrepareBuf_Cur", "process OclCal"});
    // The bordered copy is what the searches read, so patches may reach past the edge: 960 x 540
    // with a border of 32 becomes 1024 x 604. The plain level is kept as well, as the next level's
    // source and for densify().
    RETURN_IF_ERROR(slot(i1es_[l], lv.rows + 2 * b, lv.cols + 2 * b, cl::ElementCode::kUint8));
    const cl::DeviceMem& e = i1es_[l];
    st = launch(border_, cl::NdRange::of(e.width(), e.height()), fixedGroup(kGroup32x8), "OclCopyMakerBorder",
                i1s_[l].buffer(), lv.cols, lv.rows, lv.cols, e.buffer(), static_cast<int>(e.width()),
                static_cast<int>(e.height()), static_cast<int>(e.width()), b);
    if (st != kOk)
      return failed(st, {"process OclCopyMakerBorder", "process OclPrepareBuf_Cur", "process OclCal"});
  }
  return kOk;
}

Status GpuDenseFlow::OclDISFlow(SharedPlane lum, SharedPlane flow, int rows, int cols, hx::Rect window) {
  // The caller's flow is loaded although it is an output. The box writes at the window's place,
  // and the whole plane is read back at the end, so pixels outside the window would otherwise
  // return with undefined values.
  RETURN_IF_ERROR(bind(flow, rows, 2 * cols, cl::ElementCode::kFloat, true, flowOut_));
  // A caller's finest flow image of 32-bit integers holds the floats as well.
  const bool heldFlow = flowRect_.buffer() != nullptr && flowRect_.code() == cl::ElementCode::kInt32 &&
                        flowRect_.height() == static_cast<uint32_t>(window.height) &&
                        flowRect_.width() == static_cast<uint32_t>(2 * window.width);
  // slot() alone would replace an adopted integer image, because its element type differs from
  // float.
  if (!heldFlow) RETURN_IF_ERROR(slot(flowRect_, window.height, 2 * window.width, cl::ElementCode::kFloat));
  Status st = grayWindow(lum, rows, cols, window, grayCur_);
  if (st != kOk) return failed(st, {setup_.grayStep});
  RETURN_IF_ERROR(OclDISBuildCurPyramid());
  // The coarsest level starts from no motion.
  const cl::DeviceMem& u = us_[coarsest_];
  // Four floats an item, rounded up: 120 pixels are 240 floats and 60 items. us_ still holds the
  // previous frame's flow, so it must be cleared; the finer levels need no clearing, as each is
  // overwritten by the resize from the level above.
  st = launch(zero_, cl::NdRange::of((u.width() + 3) / 4, u.height()), fixedGroup(kGroup32x16), "OclSetZero",
              u.buffer(), static_cast<int>(u.width()), static_cast<int>(u.width()));
  if (st != kOk) return failed(st, {"process OclSetZero", "process OclCal"});
  for (int l = coarsest_; l >= finest_; --l) RETURN_IF_ERROR(search(l));
  const int tw = static_cast<int>(flowRect_.width()), th = static_cast<int>(flowRect_.height());
  if (plane()) {
    // Eight values (four pixels) an item, the last of a row taking the pixels past the others.
    const cl::NdRange* boxGroup = rt_->vendor() == cl::kVendorArm        ? &kGroup2x2
                                  : rt_->vendor() == cl::kVendorQualcomm ? &kGroup32x8
                                                                         : nullptr;
    // Vendors other than these two get a null group and leave the choice to the driver. For 1922
    // columns 3844 / 8 gives 480 items and the last one takes the remaining two pixels; the other
    // form rounds up to 481.
    st = launch(box_, cl::NdRange::of(items(2 * cols / 8), rows), boxGroup, "OclBoxC2", flowRect_.buffer(),
                tw, th, tw, flowOut_.buffer(), 2 * cols, rows, 2 * cols);
  } else {
    st = launch(box_, cl::NdRange::of((tw + 7) / 8, th), nullptr, "OclBoxC2", flowRect_.buffer(), tw, th, tw,
                flowOut_.buffer(), 2 * cols, rows, 2 * cols, window.x, window.y);
  }
  if (st != kOk) return failed(st, {"process OclBoxC2", "process OclCal"});
  // A shared flow plane is written in place, so the queue must be finished before the caller may
  // look at it. A private buffer has to be copied back instead.
  if (flow.fd > 0)
    RETURN_IF_ERROR(cl::call<&cl::EntryTable::clFinish>(rt_->user(), rt_->queue()));
  else
    RETURN_IF_ERROR(flowOut_.read(*rt_, flow.data));
  // Both are tied to this call's planes and are bound anew for the next frame.
  disLum_ = {};
  flowOut_ = {};
  return kOk;
}

Status GpuDenseFlow::reference(SharedPlane lum, int rows, int cols, hx::Rect window) {
  if (rt_ == nullptr) return kBadState;
  if (lum.data == nullptr || window.x < 0 || window.y < 0 || window.x + window.width > cols ||
      window.y + window.height > rows)
    return kInvalidArgument;
  // The plane form's kernels take no window offsets: its window is the whole plane.
  if (plane() && (window.x != 0 || window.y != 0 || window.width != cols || window.height != rows))
    return kInvalidArgument;
  // Cleared before the work starts, because a failure halfway leaves a pyramid partly overwritten;
  // current() must not search against that.
  haveReference_ = false;
  RETURN_IF_ERROR(OclDISPrepareRef(lum, rows, cols, window));
  haveReference_ = true;
  window_ = window;
  return kOk;
}

// Searches one frame against the stored reference and may be called repeatedly after a single
// reference(). The window has to equal the reference's in place as well as size.
Status GpuDenseFlow::current(SharedPlane lum, SharedPlane flow, int rows, int cols, hx::Rect window) {
  if (rt_ == nullptr) return kBadState;
  if (!haveReference_) {
    cl::logLine(rt_->user(), "The Ref Frame is NULL\n");
    return kBadState;
  }
  // The levels and their tables are the reference's: the window must be its window.
  if (lum.data == nullptr || flow.data == nullptr || window.x != window_.x || window.y != window_.y ||
      window.width != window_.width || window.height != window_.height)
    return kInvalidArgument;
  if (coarsest_ < 0) return kOk;
  return OclDISFlow(lum, flow, rows, cols, window);
}

// Frame 0 is the reference for each later frame, not just for its neighbour. flows[0] is never
// written, yet `flows` needs an entry for it because frames and flows share an index. The first
// failure stops the loop and leaves its index in failedFrame_; arguments refused up front leave it
// at -1.
Status GpuDenseFlow::run(const std::vector<SharedPlane>& luminance, int rows, int cols, int frames,
                         hx::Rect window, const std::vector<SharedPlane>& flows) {
  failedFrame_ = -1;
  if (window.x < 0 || window.y < 0 || window.x + window.width > cols || window.y + window.height > rows)
    return kInvalidArgument;
  if (frames < 2) return kOk;
  if (rt_ == nullptr || luminance.size() < static_cast<size_t>(frames) ||
      flows.size() < static_cast<size_t>(frames))
    return kInvalidArgument;
  Status st = reference(luminance[0], rows, cols, window);
  if (st != kOk) failedFrame_ = 0;
  for (int f = 1; st == kOk && f < frames; ++f) {
    st = current(luminance[f], flows[f], rows, cols, window);
    if (st != kOk) failedFrame_ = f;
  }
  // Reached after success and failure alike, so a finished run holds no device memory and leaves
  // no reference behind.
  releaseMem();
  return st;
}

}  // namespace vorta::flow
