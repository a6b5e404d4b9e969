// The OpenCL road on the machine's device (PoCL's CPU device where there is no GPU) against the CPU
// stages, its reference: the same bytes from every stage and from whole runs. Without a device the
// module refuses to start.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "burst.h"
#include "modules/dravik/frame_stages.h"
#include "modules/dravik/gpu_stages.h"
#include "modules/dravik/hx_dravik.h"
#include "modules/dravik/network.h"
#include "modules/dravik/ocl_context.h"
#include "modules/dravik/raw_format.h"
#include "modules/dravik/run_preparation.h"
#include "pinned_runs.h"
#include "runtime/opencl/runtime.h"

namespace vorta::dravik {
namespace {

constexpr float kWb[3] = {1.6f, 1.0f, 1.4f};

// Fills the stages' record by hand, so a stage can be tested without the preparation of a whole
// run. The record only borrows the grid: the caller's four vectors must outlive it, and null
// leaves the grid unset.
OclAIBayerPara paramsFor(int rows, int cols, int frames, const std::vector<float>* grid) {
  OclAIBayerPara p;
  p.brows = rows, p.bcols = cols, p.rawdark = 64, p.rawsat = 4095, p.ispgain = 1.25f;
  p.wbbgr[0] = kWb[0], p.wbbgr[1] = kWb[1], p.wbbgr[2] = kWb[2];
  p.pat = phaseWord(CellPattern::kGRBG);
  if (grid != nullptr) p.grid = {{grid[0].data(), grid[1].data(), grid[2].data(), grid[3].data()}, 17, 13};
  NormaliseParams& n = p.normalise;
  // The comma keeps both assignments in the loop body, colour first. Channels run opposite to
  // colours: colour 0 goes to channel 2, 1 stays and 2 goes to 0.
  for (int k = 0; k < 4; ++k)
    n.colour[k] = static_cast<int>(phaseColour(p.pat, k)), n.channel[k] = 2 - n.colour[k];
  // The scale 1/4031 is the span from black 64 to saturation 4095. The zero point 3 is what the
  // pixel check in the stage test looks for.
  n.rawdark = 64, n.cvtK = 14.8f, n.cvtB = 3.1f, n.inv = 1.0f / 4031, n.gain[0] = kWb[0], n.gain[1] = kWb[1];
  n.gain[2] = kWb[2], n.maxValue = 15.0f, n.quant = 1, n.scale = kModelQuant[0].qscale, n.zeroPoint = 3;
  p.count = frames, p.warp_count = frames;
  return p;
}

class OnThisDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without a device fails here instead of skipping, and gtest then does not run the
    // test body, so no test sees null stages.
    ASSERT_EQ(makeGpuStages(&gpu_), kOk);
    cpu_ = makeCpuStages();
  }
  std::unique_ptr<FrameStages> gpu_, cpu_;
};

// Both roads get the same random frames, grid and flows, and each output is compared exactly
// before the next stage runs. A mismatch thus points at the stage that made it.
TEST_F(OnThisDevice, EveryStageGivesTheCpuBytes) {
  const int rows = 704, cols = 676, frames = 6;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> sample(0, 4095);
  std::uniform_real_distribution<float> gain(0.9f, 2.5f), shift(-9.0f, 9.0f);
  std::vector<std::vector<uint16_t>> raw(frames, std::vector<uint16_t>(static_cast<size_t>(rows) * cols));
  for (auto& f : raw)
    for (auto& v : f) v = static_cast<uint16_t>(sample(rng));
  std::vector<float> grid[4];
  for (auto& g : grid) {
    g.resize(17 * 13);
    for (float& v : g) v = gain(rng);
  }
  // The buffers start with different fills, 1 to 4, so one that was never written cannot pass as
  // equal.
  const size_t values = static_cast<size_t>(kTileCells) * kTileCells * kValuesPerCell * frames;
  // Network buffers: the CPU's, then the GPU's three: two copied out and one shared by descriptor.
  std::vector<uint16_t> nCpu(values, 1), nGpu(values, 2), again(values, 3), shared(values, 4);
  OclAIBayerPara pc = paramsFor(rows, cols, frames, grid);
  // A row of the network block holds all frames of its cells side by side, hence the factor of
  // frames in the width.
  pc.block_num = 3, pc.block_height = kTileCells, pc.block_width = kTileCells * kValuesPerCell * frames;
  OclAIBayerPara pg = pc;
  pc.block[0] = {nCpu.data(), 0};
  // The second field is the descriptor: 0 marks plain host memory, and the 7 sends the third
  // buffer down the import path.
  pg.block[0] = {nGpu.data(), 0}, pg.block[1] = {again.data(), 0}, pg.block[2] = {shared.data(), 7};
  const size_t plane = static_cast<size_t>(rows / 2) * (cols / 2);
  std::vector<SharedView> in;
  for (auto& f : raw) in.push_back({f.data(), 0});
  // Allocates the outputs before taking views of them, since a later resize would leave the views
  // dangling. The gains hold four values per cell, the luminance one per cell and frame. The phase
  // passed here differs from the record's own, so a road that mixes up the two shows.
  auto shade = [&](FrameStages& s, const OclAIBayerPara& p, std::vector<int16_t>& gains,
                   std::vector<std::vector<int16_t>>& lum) {
    gains.assign(plane * 4, 0);
    lum.assign(frames, std::vector<int16_t>(plane, 0));
    std::vector<SharedView> lv;
    for (auto& l : lum) lv.push_back({l.data(), 0});
    return s.shadeAndLuminance(p, phaseWord(CellPattern::kGBRG), in, {gains.data(), 0}, lv);
  };
  std::vector<int16_t> gCpu, gGpu;
  std::vector<std::vector<int16_t>> lCpu, lGpu;
  ASSERT_EQ(shade(*cpu_, pc, gCpu, lCpu), kOk);
  ASSERT_EQ(shade(*gpu_, pg, gGpu, lGpu), kOk);
  EXPECT_EQ(gCpu, gGpu);
  EXPECT_EQ(lCpu, lGpu);

  std::vector<std::vector<float>> flows(frames, std::vector<float>(plane * 2));
  for (auto& f : flows)
    for (float& v : f) v = shift(rng);
  std::vector<SharedView> fv;
  for (auto& f : flows) fv.push_back({f.data(), 0});
  // Frames and flows are handed over once for the whole pass; the block calls carry only a job and
  // a buffer index. The vectors behind the views must therefore live until endBlocks.
  ASSERT_EQ(cpu_->beginBlocks(pc, in, fv, 0), kOk);
  ASSERT_EQ(gpu_->beginBlocks(pg, in, fv, 0), kOk);
  BlockJob job;
  job.block = {144, 176, 528, 528};
  job.warp.assign(frames, {0, 0, 0, 0});
  job.half.assign(frames, {72, 88, 264, 264});
  // Frame 0 keeps an empty warp window. The others differ per frame, so a mix-up shows: frame 1
  // gets {2, 34, 596, 638} and frame 5 {10, 42, 580, 630}. All numbers are even, which keeps the
  // Bayer phase, and all windows end inside the 676 x 704 image.
  for (int i = 1; i < frames; ++i) job.warp[i] = {2 * i, 32 + 2 * i, 600 - 4 * i, 640 - 2 * i};
  ASSERT_EQ(cpu_->block(job, 0), kOk);
  ASSERT_EQ(gpu_->block(job, 0), kOk);
  EXPECT_EQ(nCpu, nGpu);
  // The reference's pixels hold their code in one channel and the quantised zero, the zero point 3,
  // in the other two (a sample at black has the code 3 too).
  for (size_t cell = 0; cell < values; cell += kValuesPerCell * frames)
    for (int px = 0; px < 4; ++px) {
      const uint16_t* v = nGpu.data() + cell + 3 * px;
      // At least two and not exactly two, because a sample at black also has code 3 and then all
      // three channels match.
      EXPECT_GE((v[0] == 3) + (v[1] == 3) + (v[2] == 3), 2) << cell << "," << px;
    }
  // A second block reuses the staging image; a network buffer with a descriptor is imported, never
  // copied into: this device cannot import, so its first launch fails and the buffer stays alone.
  ASSERT_EQ(gpu_->block(job, 1), kOk);
  EXPECT_EQ(again, nCpu);
  EXPECT_NE(gpu_->block(job, 2), kOk);
  EXPECT_EQ(shared, std::vector<uint16_t>(values, 4));
  cpu_->endBlocks();
  // The pass is closed on the GPU road even though its last block call failed.
  gpu_->endBlocks();
}

// Walks one context through its whole life: create, allocate, bind, swap, unbind, release and
// close. The checks read the slots directly, without launching a kernel.
TEST(DravikOclContext, BindsSwapsAndFreesTheRunsSlots) {
  Status status = kBadState;
  // Starts as a failure, so the check below passes only if the call wrote kOk itself.
  std::unique_ptr<OclAIBayerContext> ocl = OclAIBayerInit(&status);
  ASSERT_EQ(status, kOk);
  ASSERT_NE(ocl, nullptr);
  ASSERT_EQ(OclAIBayerCreateMem(*ocl, 672, 672), kOk);
  EXPECT_EQ(ocl->warp_mem.height(), 672u);
  // Three values per pixel make a row of 672 * 3 = 2016, and 672 * 2016 values of two bytes are
  // 2709504 bytes.
  EXPECT_EQ(ocl->warp_mem.width(), 2016u);
  EXPECT_EQ(ocl->warp_mem.bytes(), 2709504u);
  const int rows = 48, cols = 64, frames = 6;
  std::vector<std::vector<uint16_t>> raw(frames, std::vector<uint16_t>(rows * cols));
  std::vector<std::vector<int16_t>> lum(frames, std::vector<int16_t>(rows * cols / 4));
  std::vector<int16_t> gains(rows * cols);
  std::vector<uint16_t> net(8 * 24);
  OclAIBayerPara p;
  p.brows = rows, p.bcols = cols, p.count = frames;
  for (int i = 0; i < frames; ++i) p.src[i] = {raw[i].data(), 0}, p.luminary[i] = {lum[i].data(), 0};
  p.lsc = {gains.data(), 0};
  p.block_num = 2, p.block_height = 8, p.block_width = 24;
  // Two slots share one host buffer, and each must still get a device buffer of its own: the count
  // below expects 2 for them.
  p.block[0] = p.block[1] = {net.data(), 0};
  EXPECT_EQ(OclAIBayerBindIon(*ocl, p), 0);
  // Counts the slots that hold a buffer over the full capacity, not just the six frames in use, so
  // a stray binding beyond them is noticed.
  auto bound = [&] {
    int n = ocl->lsc_mem.buffer() != nullptr;
    for (int j = 0; j < kMaxGpuFrames; ++j)
      n += (ocl->src_mem[j].buffer() != nullptr) + (ocl->lum_mem[j].buffer() != nullptr) +
           (ocl->block_mem[j].buffer() != nullptr);
    return n;
  };
  EXPECT_EQ(bound(), 1 + 6 + 6 + 2);
  EXPECT_EQ(ocl->src_mem[0].height(), 48u);
  EXPECT_EQ(ocl->lum_mem[0].width(), 32u);
  // The gains are 3072 values, four for each of the 24 x 32 cells, laid out as 96 rows of 32.
  EXPECT_EQ(ocl->lsc_mem.height(), 96u);
  // Plain copies of the handles, without a reference of their own; they serve only for comparison
  // while the slots stay bound.
  const cl_mem first = ocl->src_mem[0].buffer(), third = ocl->src_mem[3].buffer();
  const cl_mem lum0 = ocl->lum_mem[0].buffer();
  // Swapping slot 0 with itself must change nothing. Swapping with 3 exchanges the two source
  // buffers and leaves the luminance slots where they were.
  EXPECT_EQ(OclAIBayerSwapSrc(*ocl, 0), 0);
  EXPECT_EQ(ocl->src_mem[0].buffer(), first);
  EXPECT_EQ(OclAIBayerSwapSrc(*ocl, 3), 0);
  EXPECT_EQ(ocl->src_mem[0].buffer(), third);
  EXPECT_EQ(ocl->src_mem[3].buffer(), first);
  EXPECT_EQ(ocl->lum_mem[0].buffer(), lum0);
  EXPECT_EQ(OclAIBayerUnBindIon(*ocl), 0);
  EXPECT_EQ(bound(), 0);
  // Unbinding covers only the run's slots; the warp memory from OclAIBayerCreateMem needs this
  // call of its own before the context closes.
  EXPECT_EQ(OclAIBayerReleaseMem(*ocl), 0);
  EXPECT_EQ(ocl->warp_mem.buffer(), nullptr);
  EXPECT_EQ(OclAIBayerUnInit(ocl), 0);
  EXPECT_EQ(ocl, nullptr);
}

// The module's own names over the shared layer: a runtime, and a record made, mapped, unmapped (once
// more with nothing mapped) and freed, with the host's bytes on the device in between.
TEST(DravikOclContext, TheModulesMemoryNamesReachTheLayer) {
  std::unique_ptr<cl::Runtime> rt;
  ASSERT_EQ(OclAIBayerRuntimeInit(&rt), kOk);
  ASSERT_NE(rt, nullptr);
  cl::DeviceMem mem;
  ASSERT_EQ(OclAIBayerNewMem(*rt, {.height = 4, .width = 6, .code = cl::ElementCode::kInt16}, &mem), kOk);
  EXPECT_EQ(mem.bytes(), 48u);
  cl::Mapping mapping;
  auto* host = static_cast<int16_t*>(OclAIBayerMapMem(*rt, &mem, &mapping));
  ASSERT_NE(host, nullptr);
  // Values from -12 to 11 include negatives, so a loss of the sign on the way shows.
  for (int i = 0; i < 24; ++i) host[i] = static_cast<int16_t>(i - 12);
  EXPECT_EQ(OclAIBayerUnmapMem(&mapping), CL_SUCCESS);
  EXPECT_EQ(OclAIBayerUnmapMem(&mapping), CL_SUCCESS);
  std::vector<int16_t> back(24);
  // Read after the unmap, since only then does OpenCL guarantee that the device sees what the host
  // wrote.
  ASSERT_EQ(cl::OclMemRead(*rt, back.data(), mem), kOk);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(back[i], i - 12) << i;
  EXPECT_EQ(OclAIBayerFreeMem(&mem), 0);
  EXPECT_EQ(mem.buffer(), nullptr);
  EXPECT_EQ(OclAIBayerRuntimeUnInit(&rt), 0);
  EXPECT_EQ(rt, nullptr);
}

TEST_F(OnThisDevice, DenseFlowMatchesTheCpuForm) {
  // Half-size luminance of a texture moved by (2.6, -1.8) in frame 1 and (-4, 3.2) in frame 2.
  const int rows = 340, cols = 420;
  const double shift[3][2] = {{0, 0}, {2.6, -1.8}, {-4, 3.2}};
  std::vector<std::vector<int16_t>> lum(3, std::vector<int16_t>(static_cast<size_t>(rows) * cols));
  for (int f = 0; f < 3; ++f)
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        // Subtracting the shift moves the texture by it: frame 1 shows at x what frame 0 shows at
        // x - 2.6. The flow from frame 0 should then be the shift itself.
        const double u = x - shift[f][0], v = y - shift[f][1];
        // The two waves swing by at most 800 around 900, so the values stay between 100 and 1700
        // and the cast cannot overflow.
        lum[f][static_cast<size_t>(y) * cols + x] = static_cast<int16_t>(
            900 + 500 * std::sin(u * 0.19) * std::cos(v * 0.13) + 300 * std::sin((u + 2 * v) * 0.07));
      }
  std::vector<SharedView> lv;
  for (auto& l : lum) lv.push_back({l.data(), 0});
  AIBayerDisPara record;
  setDisPara(record, rows, cols);
  const flow::DisSettings kSettings = flowSettings(record);
  // Both roads start from fields filled with 7, a value outside the true flow, so untouched places
  // can be told from computed ones.
  std::vector<std::vector<float>> fc(3, std::vector<float>(static_cast<size_t>(rows) * cols * 2, 7.0f)),
      fg = fc;
  std::vector<SharedView> vc, vg;
  for (int f = 0; f < 3; ++f) vc.push_back({fc[f].data(), 0}), vg.push_back({fg[f].data(), 0});
  // A small face window is searched at its own depth (64 x 64: level 1 only), one too small not at
  // all; the wide window last, so its flow is checked below.
  for (const hx::Rect window :
       {hx::Rect{40, 50, 60, 60}, hx::Rect{100, 120, 64, 64}, hx::Rect{20, 30, 360, 280}}) {
    ASSERT_EQ(cpu_->denseFlow(kSettings, lv, rows, cols, 3, window, vc), kOk);
    ASSERT_EQ(gpu_->denseFlow(kSettings, lv, rows, cols, 3, window, vg), kOk);
    float worst = 0;
    // Starts at frame 1 because frame 0 is the one the others are matched against.
    for (int f = 1; f < 3; ++f)
      for (size_t i = 0; i < fc[f].size(); ++i) worst = std::max(worst, std::fabs(fc[f][i] - fg[f][i]));
    EXPECT_EQ(worst, 0.0f) << window.width;
    // This check relies on the small window running first: the fields are not refilled between
    // windows, so a later one would already have overwritten some of the sevens.
    if (window.width == 60) {
      EXPECT_EQ(fg[1], std::vector<float>(fg[1].size(), 7.0f));
    }
    if (window.width == 64) {
      // Row 150, column 130 lies inside the 64 x 64 window. The factor 2 steps over pairs of x and
      // y flow, so this is the x component.
      const size_t inside = (static_cast<size_t>(150) * cols + 130) * 2;
      EXPECT_NEAR(fg[1][inside], 2.6f, 0.3f);
    }
  }
  // Outside the window the fields are untouched; inside they hold the shift.
  EXPECT_EQ(fg[1][0], 7.0f);
  // Row 170, column 210 is inside the wide window and outside the two small ones, so its flow can
  // only come from the last search. The next entry, mid + 1, is the vertical component.
  const size_t mid = (static_cast<size_t>(170) * cols + 210) * 2;
  EXPECT_NEAR(fg[1][mid], 2.6f, 0.2f);
  EXPECT_NEAR(fg[2][mid + 1], 3.2f, 0.2f);
}

TEST(DravikOnOpenCl, AWholeRunMatchesTheCpuStages) {
  auto scene = [](int c, double x, double y) {
    return 0.2 + 0.1 * c + 0.15 * std::sin(x * 0.07 + c) * std::cos(y * 0.05) +
           ((static_cast<int>(x / 37) + static_cast<int>(y / 29)) % 2) * 0.1;
  };
  // The first frame is the unshifted base. The others mix whole and half pixels and both signs.
  const std::vector<std::pair<double, double>> shifts = {{0, 0}, {2.5, -1},  {-3, 4},
                                                         {5, 5}, {-6, -2.5}, {1, -4}};
  std::vector<uint16_t> outs[2];
  // Road 0 is the CPU reference and road 1 the module's own entry points. The burst is rebuilt
  // from the same seed each time, so both get equal frames even if a run writes into them.
  for (int road = 0; road < 2; ++road) {
    testing::Burst b = testing::makeBurst(scene, 672, 704, 2, shifts, 40.0, 5);
    HX_DRAVIK_Param mr;
    // Only the OpenCL road needs initialise, as runOnCpuStages builds its own network and stages.
    if (road == 1) {
      ASSERT_EQ(hx_dravik_initialize(&mr, 0, 0, 0), kOk);
    }
    testing::fillRecord(mr, b, 6, outs[road], kWb, 1.0f);
    // These settings add the shading grid and a face rectangle, which the pinned runs do not set,
    // to the comparison.
    mr.dolsc = 1;
    mr.facecnt = 1;
    mr.facerect = {200, 180, 420, 400};
    // The record keeps bare pointers to this grid, so it must live until the run has finished. All
    // four planes share it, and the pitch of 68 is in bytes: 17 floats of 4.
    std::vector<float> grid(17 * 13);
    for (size_t i = 0; i < grid.size(); ++i) grid[i] = 1.0f + 0.01f * static_cast<float>(i % 17);
    mr.lsc.i32Width = 17, mr.lsc.i32Height = 13;
    for (int k = 0; k < 4; ++k)
      mr.lsc.ppu8Plane[k] = reinterpret_cast<uint8_t*>(grid.data()), mr.lsc.pi32Pitch[k] = 68;
    EXPECT_EQ(road == 0 ? testing::runOnCpuStages(mr) : Status{hx_dravik_run_all(&mr)}, kOk);
    // Release runs on both roads, so it must also answer kOk for a record that was never
    // initialised.
    EXPECT_EQ(hx_dravik_release(&mr), kOk);
  }
  EXPECT_EQ(outs[0], outs[1]);
}

// The hashes are the ones the CPU stages are checked against, so a change that shifts both roads
// alike still fails here.
TEST(DravikOnOpenCl, PinnedRunsGiveTheBytesOfTheCpuStages) {
  for (const testing::PinnedRun& c : testing::kPinnedRuns) {
    HX_DRAVIK_Param mr;
    ASSERT_EQ(hx_dravik_initialize(&mr, 0, 0, 0), kOk);
    testing::Burst b = testing::integerBurst(c.frames);
    std::vector<uint16_t> out;
    testing::fillRecord(mr, b, c.frames, out, testing::kPinnedWb, 1.0f);
    ASSERT_EQ(hx_dravik_run_all(&mr), kOk);
    EXPECT_EQ(hx_dravik_release(&mr), kOk);
    EXPECT_EQ(testing::fnv(out), c.hash) << c.frames;
  }
}

TEST(DravikOnOpenCl, WithoutADeviceInitialiseReturnsFourAndKeepsTheOtherHandles) {
  ASSERT_EQ(cl::liveRuntimes(), 0);  // a device already open would serve this start too
  setenv("VORTA_OPENCL", "off", 1);
  HX_DRAVIK_Param mr;
  ::testing::internal::CaptureStdout();
  const Status status = hx_dravik_initialize(&mr, 0, 0, 0);
  const std::string text = ::testing::internal::GetCapturedStdout();
  // Cleared right after the call and before the checks, as the variable would otherwise switch off
  // the device for every later test in the process.
  unsetenv("VORTA_OPENCL");
  EXPECT_EQ(status, 4);
  EXPECT_NE(text.find("hx_dravik_initialize: no OpenCL device"), std::string::npos) << text;
  // A failed start keeps what it had already built, so the caller still has to release the record.
  EXPECT_NE(mr.handle[0], nullptr);  // the network
  EXPECT_NE(mr.handle[1], nullptr);  // the timer
  for (int k = 2; k < 8; ++k) EXPECT_EQ(mr.handle[k], nullptr) << k;
  EXPECT_EQ(cl::liveRuntimes(), 0);
  // The record cannot run: no CPU road is taken behind the caller's back.
  testing::Burst b = testing::integerBurst(1);
  std::vector<uint16_t> out;
  testing::fillRecord(mr, b, 1, out, testing::kPinnedWb, 1.0f);
  // The frames and output are filled in properly, so the refusal can only come from the missing
  // device.
  EXPECT_EQ(hx_dravik_run_all(&mr), kBadState);
  // Release must cope with the half-built record: it frees the two handles that exist and leaves
  // all of them null.
  EXPECT_EQ(hx_dravik_release(&mr), kOk);
  for (void* h : mr.handle) EXPECT_EQ(h, nullptr);
}

}  // namespace
}  // namespace vorta::dravik
