#include "modules/plev/ocl_fusion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "block_fusion_cl.h"
#include "frame_luminance_cl.h"
#include "modules/plev/cv_bridge.h"
#include "modules/plev/plev_impl.h"
#include "runtime/opencl/users.h"

namespace vorta::plev {
namespace {

using cl::DeviceMem;
using cl::ElementCode;
using cl::MemKind;
using cl::NdRange;

constexpr cl::ProgramSource kProgram{
    .name = "plev_block_fusion", .text = kBlockFusionClSource, .options = ""};
constexpr cl::ProgramSource kLuminanceProgram{
    .name = "plev_frame_luminance", .text = kFrameLuminanceClSource, .options = ""};
constexpr uint32_t kPatternWords[4] = {0x16161616, 0x94949494, 0x49494949, 0x61616161};

Status buffer(const cl::Runtime& rt, uint32_t rows, uint32_t cols, ElementCode code, DeviceMem* out) {
  return DeviceMem::create(rt, {.height = rows, .width = cols, .code = code, .kind = MemKind::kBuffer}, out);
}

template <typename... Args>
Status launch(const cl::Runtime& rt, cl::Kernel& k, size_t w, size_t h, const Args&... args) {
  return k.run(rt, NdRange::of(w, h), nullptr, args...);
}

// Zeroes a buffer through a copy from the host.
Status clear(const cl::Runtime& rt, const DeviceMem& mem) {
  std::vector<uint8_t> zero(mem.bytes(), 0);
  return mem.write(rt, zero.data());
}

}  // namespace

Status OclBlockFusion::start(std::unique_ptr<OclBlockFusion>* out) {
  auto f = std::make_unique<OclBlockFusion>();
  const Status s = cl::Runtime::start(cl::kPlevUser, &f->runtime_);
  if (s == cl::kNoLibrary || s == cl::kNoPlatform || s == cl::kNoDevice) return kBadState;
  RETURN_IF_ERROR(s);
  RETURN_IF_ERROR(f->kernels());
  *out = std::move(f);
  return kOk;
}

void setOclDisPara(flow::OclDisPara& dis, int width, int height, bool tileGrid) {
  constexpr int32_t kTile[4] = {16, 8, 16, 8}, kFinest[4] = {8, 6, 8, 4}, kCoarse[4] = {32, 24, 32, 16};
  dis = {};
  dis.finest_scale = tileGrid ? 0 : 1;
  dis.grad_descent_iter = 30;
  dis.variational_refinement_iter = 5;
  dis.use_mean_normalization = 1;
  dis.use_spatial_propagation = 1;
  const int shortSide = std::min(width, height), longSide = std::max(width, height);
  // Planes too small for one patch of 32 have no level to search.
  dis.coarsest_scale = shortSide / 32 < 1
                           ? -1
                           : std::min(static_cast<int>(std::log2(static_cast<double>(shortSide / 32))),
                                      static_cast<int>(std::log2(longSide / 128.0) + 0.5));
  for (int i = 0; i < flow::OclDisPara::kScales; ++i) {
    static constexpr int32_t kNone[4] = {0, 0, 0, 0};
    const int32_t* v = tileGrid ? kTile : i == 0 ? kNone : i == 1 ? kFinest : kCoarse;
    // (patch_size, patch_stride, border_size, patch_size_half)
    dis.patch_size[i] = v[0];
    dis.patch_stride[i] = v[1];
    dis.border_size[i] = v[2];
    dis.patch_size_half[i] = v[3];
  }
}

flow::DisSettings OclBlockFusion::disSettings(int width, int height, bool tileGrid) {
  flow::OclDisPara dis;
  setOclDisPara(dis, width, height, tileGrid);
  // dis_type: 1 (propagation only) at scales 0 and 1, 0 (descent) above; dis_coarsest from the record.
  constexpr int32_t kDisType[flow::kTypedScales] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  return flow::settingsOf(dis, dis.coarsest_scale, kDisType,
                          {flow::SearchType::kPropagation, flow::SearchType::kDescentPasses});
}

Status OclBlockFusion::denseFlow(const std::vector<Mat>& luminance, int count,
                                 const flow::DisSettings& settings, std::vector<Mat>& flows) {
  if (count < 1 || static_cast<int>(luminance.size()) < count) return kInvalidArgument;
  if (!flowMade_) {
    const flow::GpuFlowSetup setup{.settings = settings,
                                   .curve = {1.0f / 2047.0f, 1.099f, -0.099f, 4.5137744f, 0.018f, 0.45f},
                                   .program = "plev_dense_flow"};
    RETURN_IF_ERROR(flow_.create(*runtime_, setup));
    flowMade_ = true;
  }
  flow_.setSettings(settings);
  flows.resize(count);
  Status st = kOk;
  for (int i = 0; st == kOk && i < count; ++i) st = disProcess(luminance[i], flows[i], i == 0);
  endFlow();
  return st;
}

Status OclBlockFusion::disProcess(const Mat& luminance, Mat& flow, bool isReference) {
  if (!flowMade_ || luminance.type() != hx::HX_16SC1 || !luminance.isContinuous()) return kInvalidArgument;
  const int rows = luminance.rows, cols = luminance.cols;
  const hx::Rect whole{0, 0, cols, rows};
  const flow::SharedPlane lum{luminance.data, 0};
  ensure(flow, rows, cols, hx::HX_32FC2);
  cvView(flow).setTo(0);
  if (isReference) return flow_.reference(lum, rows, cols, whole);
  return flow_.current(lum, {flow.data, 0}, rows, cols, whole);
}

Status OclBlockFusion::kernels() {
  const cl::Runtime& rt = *runtime_;
  const std::pair<cl::Kernel*, const char*> all[] = {
      {&seed_, "ppg_seed"},
      {&green_, "ppg_green"},
      {&rbGreen_, "ppg_rb_at_green"},
      {&rbDiagonal_, "ppg_rb_diagonal"},
      {&warp_, "warp_block"},
      {&lum_, "cell_luminance"},
      {&box_, "box7"},
      {&weights_, "cell_weights"},
      {&accumulate_, "accumulate"},
      {&normalise_, "normalise"},
  };
  for (const auto& [k, name] : all) RETURN_IF_ERROR(cl::Kernel::create(rt, kProgram, name, k));
  return cl::Kernel::create(rt, kLuminanceProgram, "linearise_luminance", &linearise_);
}

// Copies the rows of an image into one packed host block.
template <typename T>
std::vector<T> packedRows(const Mat& m) {
  const size_t row = static_cast<size_t>(m.cols) * m.channels();
  std::vector<T> out(row * m.rows);
  for (int r = 0; r < m.rows; ++r) std::copy_n(m.ptr<T>(r), row, out.data() + row * r);
  return out;
}

Status OclBlockFusion::lineariseFrame(const PLEV& m, const Mat& tables, bool shade, Mat& frame, Mat& lum) {
  const cl::Runtime& rt = *runtime_;
  DeviceMem frameMem, tableMem, gainMem, lumMem;
  const auto rows = static_cast<uint32_t>(frame.rows), cols = static_cast<uint32_t>(frame.cols);
  RETURN_IF_ERROR(buffer(rt, rows, cols, ElementCode::kInt16, &frameMem));
  std::vector<int16_t> samples = packedRows<int16_t>(frame);
  RETURN_IF_ERROR(frameMem.write(rt, samples.data()));
  RETURN_IF_ERROR(buffer(rt, 5, 65536, ElementCode::kInt16, &tableMem));
  RETURN_IF_ERROR(tableMem.write(rt, tables.data));
  const int plane = lum.rows * lum.cols;
  std::vector<int16_t> gains(shade ? 4 * static_cast<size_t>(plane) : 1, 0);
  if (shade) {
    for (int k = 0; k < 4; ++k) {
      const Mat view(m.lsc_gain[k], Rect(0, 0, lum.cols, lum.rows));
      const std::vector<int16_t> g = packedRows<int16_t>(view);
      std::copy(g.begin(), g.end(), gains.begin() + static_cast<ptrdiff_t>(k) * plane);
    }
  }
  RETURN_IF_ERROR(buffer(rt, 1, static_cast<uint32_t>(gains.size()), ElementCode::kInt16, &gainMem));
  RETURN_IF_ERROR(gainMem.write(rt, gains.data()));
  RETURN_IF_ERROR(buffer(rt, static_cast<uint32_t>(lum.rows), static_cast<uint32_t>(lum.cols),
                         ElementCode::kInt16, &lumMem));
  RETURN_IF_ERROR(launch(rt, linearise_, static_cast<size_t>(lum.cols), static_cast<size_t>(lum.rows),
                         frameMem.buffer(), static_cast<cl_int>(cols), tableMem.buffer(),
                         static_cast<cl_uint>(kPatternRows[m.pattern]), static_cast<cl_int>(shade),
                         gainMem.buffer(), static_cast<cl_int>(lum.cols), static_cast<cl_int>(plane),
                         lumMem.buffer(), static_cast<cl_int>(lum.cols), static_cast<cl_int>(lum.cols),
                         static_cast<cl_int>(lum.rows)));
  RETURN_IF_ERROR(frameMem.read(rt, samples.data()));
  for (int r = 0; r < frame.rows; ++r)
    std::copy_n(samples.data() + static_cast<size_t>(r) * cols, cols, frame.ptr<int16_t>(r));
  std::vector<int16_t> out(plane);
  RETURN_IF_ERROR(lumMem.read(rt, out.data()));
  for (int r = 0; r < lum.rows; ++r)
    std::copy_n(out.data() + static_cast<size_t>(r) * lum.cols, lum.cols, lum.ptr<int16_t>(r));
  return kOk;
}

Status OclBlockFusion::beginRun(const PLEV& m) {
  const cl::Runtime& rt = *runtime_;
  count_ = m.count;
  frames_.clear();
  flows_.clear();
  frames_.resize(count_);
  flows_.resize(count_);
  for (int i = 0; i < count_; ++i) {
    RETURN_IF_ERROR(buffer(rt, m.brows, m.bcols, ElementCode::kInt16, &frames_[i]));
    std::vector<int16_t> rows(static_cast<size_t>(m.brows) * m.bcols);
    for (int r = 0; r < m.brows; ++r) {
      std::copy_n(m.input[i].ptr<int16_t>(r), m.bcols, rows.data() + static_cast<size_t>(r) * m.bcols);
    }
    RETURN_IF_ERROR(frames_[i].write(rt, rows.data()));
    const Mat& f = m.corspd[i];
    RETURN_IF_ERROR(buffer(rt, f.rows, 2 * f.cols, ElementCode::kFloat, &flows_[i]));
    RETURN_IF_ERROR(flows_[i].write(rt, f.data));
  }
  const uint32_t P = m.geo.PADSZ, H = P / 2, W = m.geo.WPSZ;
  RETURN_IF_ERROR(buffer(rt, W, 3 * W, ElementCode::kInt16, &region_));
  RETURN_IF_ERROR(buffer(rt, P, 3 * P, ElementCode::kInt16, &ref_));
  RETURN_IF_ERROR(buffer(rt, P, 3 * P, ElementCode::kInt16, &frame_));
  RETURN_IF_ERROR(buffer(rt, H, H, ElementCode::kInt16, &lumRef_));
  RETURN_IF_ERROR(buffer(rt, H, H, ElementCode::kInt16, &lum_img_));
  RETURN_IF_ERROR(buffer(rt, H, H, ElementCode::kInt32, &refSum_));
  RETURN_IF_ERROR(buffer(rt, H, H, ElementCode::kInt32, &diffSum_));
  RETURN_IF_ERROR(buffer(rt, H, H, ElementCode::kInt16, &weight_));
  RETURN_IF_ERROR(buffer(rt, H, H, ElementCode::kInt16, &weightSum_));
  RETURN_IF_ERROR(buffer(rt, P, 3 * P, ElementCode::kInt32, &acc_));
  RETURN_IF_ERROR(buffer(rt, 1, 65536, ElementCode::kInt16, &quant_));
  RETURN_IF_ERROR(quant_.write(rt, m.quant_lut.data));
  return buffer(rt, P, 3 * P, ElementCode::kInt16, &out_);
}

Status OclBlockFusion::fuseBlock(const PLEV& m, int block, int16_t* out) {
  const cl::Runtime& rt = *runtime_;
  const int P = m.geo.PADSZ, H = P / 2;
  const Rect rect = m.block_rects[1][block];
  MergeNoise noise;
  m.setMergeNoise(noise);
  std::vector<float> tables(static_cast<size_t>(count_) * kMergeLevels);
  for (int f = 0; f < count_; ++f) {
    std::copy(noise.share[f].begin(), noise.share[f].end(),
              tables.begin() + static_cast<ptrdiff_t>(f) * kMergeLevels);
  }
  const std::vector<double>& a = noise.a;
  const std::vector<double>& b = noise.b;
  RETURN_IF_ERROR(clear(rt, weightSum_));
  RETURN_IF_ERROR(clear(rt, acc_));
  const int cell = 1 << m.plan.lumShift;
  const int frows = m.brows >> m.plan.lumShift, fcols = m.bcols >> m.plan.lumShift;
  const int ox = m.after_warp_rect.x - m.before_warp_rect.x, oy = m.after_warp_rect.y - m.before_warp_rect.y;
  const cl_uint F = kPatternWords[m.pattern];
  for (int i = 0; i < count_; ++i) {
    const Rect& wr = m.warp_rects[i][block];
    const int rw = wr.width, rh = wr.height;
    RETURN_IF_ERROR(
        launch(rt, seed_, rw, rh, frames_[i].buffer(), m.bcols, wr.x, wr.y, rw, rh, F, region_.buffer()));
    RETURN_IF_ERROR(launch(rt, green_, rw, rh, region_.buffer(), rw, rh, F));
    RETURN_IF_ERROR(launch(rt, rbGreen_, rw, rh, region_.buffer(), rw, rh, F));
    RETURN_IF_ERROR(launch(rt, rbDiagonal_, rw, rh, region_.buffer(), rw, rh, F));
    const DeviceMem& warped = i == 0 ? ref_ : frame_;
    RETURN_IF_ERROR(launch(rt, warp_, P, P, region_.buffer(), rw, rh, flows_[i].buffer(), fcols, frows,
                           rect.x, rect.y, m.stage_zoom[0], ox, oy, wr.x, wr.y, cell, P, warped.buffer()));
    if (i == 0) {
      RETURN_IF_ERROR(launch(rt, lum_, H, H, ref_.buffer(), P, lumRef_.buffer()));
      RETURN_IF_ERROR(launch(rt, box_, H, H, lumRef_.buffer(), lumRef_.buffer(), 0, H, refSum_.buffer()));
      continue;
    }
    RETURN_IF_ERROR(launch(rt, lum_, H, H, frame_.buffer(), P, lum_img_.buffer()));
    RETURN_IF_ERROR(launch(rt, box_, H, H, lumRef_.buffer(), lum_img_.buffer(), 1, H, diffSum_.buffer()));
    cl::DeviceMem one;
    RETURN_IF_ERROR(buffer(rt, 1, kMergeLevels, ElementCode::kFloat, &one));
    RETURN_IF_ERROR(one.write(rt, tables.data() + static_cast<size_t>(i) * kMergeLevels));
    RETURN_IF_ERROR(launch(rt, weights_, H, H, refSum_.buffer(), diffSum_.buffer(), one.buffer(),
                           static_cast<float>(a[i]), static_cast<float>(b[i]), H, weight_.buffer(),
                           weightSum_.buffer()));
    RETURN_IF_ERROR(launch(rt, accumulate_, P, P, frame_.buffer(), weight_.buffer(), P, acc_.buffer()));
  }
  RETURN_IF_ERROR(launch(rt, normalise_, P, P, acc_.buffer(), ref_.buffer(), weightSum_.buffer(),
                         quant_.buffer(), P, out_.buffer()));
  return out_.read(rt, out);
}

void OclBlockFusion::endRun() {
  frames_.clear();
  flows_.clear();
  for (DeviceMem* d : {&region_, &ref_, &frame_, &lumRef_, &lum_img_, &refSum_, &diffSum_, &weight_,
                       &weightSum_, &acc_, &quant_, &out_}) {
    *d = DeviceMem();
  }
}

}  // namespace vorta::plev
