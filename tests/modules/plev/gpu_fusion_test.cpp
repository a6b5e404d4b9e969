// The block fusion and the dense flow on the machine's OpenCL device (taken with VORTA_OPENCL=any)
// against their CPU forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "burst.h"
#include "modules/plev/bayer_pattern.h"
#include "modules/plev/clm.h"
#include "modules/plev/mode.h"
#include "modules/plev/ocl_fusion.h"
#include "modules/plev/ocl_mf.h"
#include "modules/plev/plev_impl.h"
#include "runtime/opencl/entry_table.h"
#include "runtime/opencl/fake_driver.h"
#include "support/plev_merge_scene.h"

namespace vorta {
namespace {

using testing::mergeTexture;
using testing::uniformFlow;

// A merge of two frames in blocks of 32 on the fake driver's ARM device, which runs no kernel.
void startFakeMerge(testing::MergeScene& m, int rows, int cols) {
  setenv("VORTA_OPENCL", "auto", 1);
  cl::testing::resetFake({.vendor = "ARM"});
  ASSERT_EQ(plev::OclBlockFusion::start(&m.gpu), kOk);
  testing::setUpBlockMerge(m, rows, cols, 2, {{0, 0, 32, 32}});
}

// Runs `mode` on a copy of the frames with the device choice `opencl`, lens-shaded by `grid` (one
// gain grid of 9 x 7 for every colour) when given; returns the output.
std::vector<uint16_t> runWith(const char* opencl, const std::vector<std::vector<uint16_t>>& frames, int w,
                              int h, uint32_t format, int mode, const std::vector<float>* grid = nullptr) {
  setenv("VORTA_OPENCL", opencl, 1);
  Burst b(w, h, static_cast<int>(frames.size()), format);
  b.frames = frames;
  b.mr.align_mode = mode;
  EXPECT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, mode == 643 ? 3833 : 3496, 1), kOk);
  b.fill({2, 1, 1.5f});
  if (mode == 643) b.mr.output.pi32Pitch[0] = w * 2;
  b.mr.noise_scale = 30;
  if (grid != nullptr) {
    b.mr.lsc = true;
    b.mr.lsc_cols = 9, b.mr.lsc_rows = 7;
    for (int i = 0; i < 4; ++i) b.mr.lsc_table[i] = grid->data(), b.mr.lsc_step[i] = 9 * 4;
  }
  EXPECT_EQ(zel_plev_run_all(&b.mr), kOk) << opencl;
  EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  unsetenv("VORTA_OPENCL");
  return b.output;
}

struct Identity {
  static Status run(void*, const uint16_t* in, uint16_t* out, int n, int channels) {
    std::copy_n(in, static_cast<size_t>(n) * n * channels, out);
    return kOk;
  }
};

TEST(PlevGpuFusion, MatchesTheCpuMergeOnTheSameFlows) {
  plev::setBlockNetworkOverride({&Identity::run, nullptr});
  const int shifts[4][2] = {{0, 0}, {6, -4}, {-8, 2}, {4, 6}};
  // B, G, R gamma codes with the frames lens-shaded (on the device from the uploaded grid, on the CPU
  // through its gain maps), the Bayer network's linear codes (align_mode bit 7) on its larger blocks,
  // and the homography route.
  struct Case {
    int mode, width, height;
    bool shade;
  };
  std::vector<float> grid(9 * 7);
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 9; ++c) grid[r * 9 + c] = 1.0f + 0.02f * float((r - 3) * (r - 3) + (c - 4) * (c - 4));
  // Mode 2 searches one homography per frame on the CPU after the run's record is filled; the device
  // merge reads the flows through that record.
  for (const Case c : {Case{3, 1024, 544, true}, Case{643, 1088, 1088, false}, Case{2, 1024, 544, false}}) {
    const int W = c.width, H = c.height;
    for (uint32_t p = 0; p < 4; ++p) {
      std::vector<std::vector<uint16_t>> frames(4, std::vector<uint16_t>(W * H));
      std::mt19937 rng(p);
      std::normal_distribution<float> noise(0, 120);
      for (int i = 0; i < 4; ++i) {
        for (int r = 0; r < H; ++r) {
          for (int x = 0; x < W; ++x) {
            const float v = mergeTexture(float(x - shifts[i][0]), float(r - shifts[i][1])) + noise(rng);
            frames[i][r * W + x] = static_cast<uint16_t>(std::clamp(v, 0.0f, 16383.0f));
          }
        }
      }
      const auto cpu = runWith("off", frames, W, H, 3393 + p, c.mode, c.shade ? &grid : nullptr);
      const auto gpu = runWith("any", frames, W, H, 3393 + p, c.mode, c.shade ? &grid : nullptr);
      double se = 0;
      for (size_t i = 0; i < cpu.size(); ++i) se += double(cpu[i] - gpu[i]) * (cpu[i] - gpu[i]);
      const double psnr = 10 * std::log10(16383.0 * 16383.0 / std::max(se / cpu.size(), 1e-12));
      std::printf("mode %d, pattern %u: GPU against CPU %.1f dB\n", c.mode, p, psnr);
      EXPECT_GT(psnr, 50) << "mode " << c.mode << ", pattern " << p;
    }
  }
  plev::setBlockNetworkOverride({});
}

// A run on part of the frame is aligned and fused on the CPU, with a device or without one: the same
// bytes.
TEST(PlevGpuFusion, ACroppedRunTakesTheCpuRoutesWithADevice) {
  plev::setBlockNetworkOverride({&Identity::run, nullptr});
  const int W = 1024, H = 544, right = W - 32;
  std::vector<std::vector<uint16_t>> frames(3, std::vector<uint16_t>(W * H));
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0, 120);
  for (int i = 0; i < 3; ++i) {
    for (int r = 0; r < H; ++r) {
      for (int x = 0; x < W; ++x) {
        const float v = mergeTexture(float(x) - 2.3f * float(i), float(r) + 1.7f * float(i)) + noise(rng);
        frames[i][r * W + x] = static_cast<uint16_t>(std::clamp(v, 0.0f, 16383.0f));
      }
    }
  }
  std::vector<uint16_t> outputs[2];
  const char* choices[2] = {"off", "any"};
  for (int k = 0; k < 2; ++k) {
    setenv("VORTA_OPENCL", choices[k], 1);
    Burst b(W, H, 3);
    b.frames = frames;
    ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
    b.fill({2, 1, 1.5f});
    b.mr.top = 0, b.mr.bottom = H, b.mr.left = 0, b.mr.right = right;
    b.mr.output.i32Width = right;
    b.mr.output.pi32Pitch[0] = right * 6;
    EXPECT_EQ(zel_plev_run_all(&b.mr), kOk) << choices[k];
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
    unsetenv("VORTA_OPENCL");
    outputs[k] = b.output;
  }
  EXPECT_TRUE(outputs[0] == outputs[1]);
  plev::setBlockNetworkOverride({});
}

// The Bayer merge of whole cells (result type 3), which no run of this system asks for, through the
// merge itself: identical frames give back the reference's own samples in RGGB order, and shifted
// noisy frames on whole-cell flows merge as the CPU's Bayer merge does (its luminance weighs the four
// samples alike, the device's by colour, so the weights differ a little).
TEST(PlevGpuFusion, TheBayerMergeOfCellsAgreesWithTheCpuMerge) {
  setenv("VORTA_OPENCL", "any", 1);
  const int rows = 256, cols = 256, B = 128, frames = 3;
  const hx::Rect block{64, 64, B, B}, window{48, 48, 160, 160};
  for (const bool same : {true, false}) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      testing::MergeScene m;
      ASSERT_EQ(plev::OclBlockFusion::start(&m.gpu), kOk);
      testing::setUpBlockMerge(m, rows, cols, frames, {block});
      m.run.levels.pattern = pattern;
      m.run.plan.bayerNetwork = true;
      m.run.plan.aibit = 14;
      m.tables.aimax = 16383;
      std::mt19937 rng(pattern);
      std::normal_distribution<float> noise(0, 150);
      for (int i = 0; i < frames; ++i) {
        // Frame i moved by whole cells: (2i, -2i) pixels, a flow of (i, -i) half-size pixels.
        const int dx = same ? 0 : 2 * i, dy = same ? 0 : -2 * i;
        const plev::Mat f = testing::mergeFrame(rows, cols, [&](int r, int c) {
          return mergeTexture(float(c - dx), float(r - dy)) * (0.5f + 0.25f * ((r & 1) + (c & 1))) +
                 (same ? 0.0f : noise(rng));
        });
        testing::addMergeFrame(m, f, uniformFlow(rows, cols, float(dx), float(dy)),
                               {i == 0 ? block : window});
      }
      testing::finishMergeTables(m);
      ASSERT_EQ(m.prepareOCLPara(), kOk);
      plev::Mat cpu(B, B, hx::HX_16SC1);
      plev::mergeBlock(m.mergeInput(), 0, cpu, m.work);
      std::vector<int16_t> gpu(B * B, -1);
      ASSERT_EQ(m.gpu->beginRun(m.oclRunInput(), plev::kResultBayerCells), kOk);
      ASSERT_EQ(m.gpu->fuseBlock(m.oclBlockPlaces(), 0, gpu.data()), kOk);
      m.gpu->endRun();
      double se = 0;
      int differ = 0;
      for (int r = 0; r < B; ++r)
        for (int c = 0; c < B; ++c) {
          const double d = cpu.ptr<int16_t>(r)[c] - gpu[r * B + c];
          se += d * d;
          differ += d != 0;
        }
      if (same) {
        EXPECT_EQ(differ, 0) << "pattern " << pattern;
      } else {
        const double psnr = 10 * std::log10(16383.0 * 16383.0 / std::max(se / (B * B), 1e-12));
        std::printf("pattern %d: Bayer merge of cells against the CPU's %.1f dB\n", pattern, psnr);
        EXPECT_GT(psnr, 45) << "pattern " << pattern;
      }
    }
  }
  unsetenv("VORTA_OPENCL");
}

// The layer's own block merge over the caller's buffers: the CPU merge's block, the frames kept for
// every block and released after the last; an output with a descriptor is imported, never copied.
// The reference is taken at its block as it stands: its flow is never read, its rectangle's size
// never used.
TEST(PlevGpuFusion, TheLayersMergeOfABlockMatchesTheCpuMerge) {
  setenv("VORTA_OPENCL", "any", 1);
  const int rows = 256, cols = 256, B = 128, frames = 3;
  const hx::Rect block{64, 64, B, B}, window{48, 48, 160, 160};
  testing::MergeScene m;
  testing::setUpBlockMerge(m, rows, cols, frames, {block});
  testing::setMergeCodes(m, 2, 16);
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0, 150);
  std::vector<std::vector<int16_t>> raw(frames);
  std::vector<std::vector<float>> flowData(frames);
  for (int i = 0; i < frames; ++i) {
    const float dx = 1.5f * i, dy = -0.75f * i;
    const plev::Mat f = testing::mergeFrame(
        rows, cols, [&](int r, int c) { return mergeTexture(float(c) - dx, float(r) - dy) + noise(rng); });
    raw[i].assign(f.ptr<int16_t>(), f.ptr<int16_t>() + rows * cols);
    const plev::Mat flow = uniformFlow(rows, cols, dx, dy);
    flowData[i].assign(flow.ptr<float>(), flow.ptr<float>() + rows * cols / 2);
    testing::addMergeFrame(m, f, flow, {i == 0 ? block : window});
  }
  testing::finishMergeTables(m);
  ASSERT_EQ(m.prepareOCLPara(), kOk);
  plev::Mat cpu(B, B, hx::HX_16SC3);
  plev::mergeBlock(m.mergeInput(), 0, cpu, m.work);

  plev::OclMfContext* ocl = plev::OclMfInit();
  ASSERT_NE(ocl, nullptr);
  EXPECT_EQ(plev::OclMfCreateMem_fusion(ocl, frames, B), 0);
  EXPECT_EQ(plev::OclMfMemCount(ocl), 8);
  plev::OclMfFrameBufs bufs;
  bufs.ocl = ocl, bufs.count = frames;
  for (int i = 0; i < frames; ++i) bufs.ptr_raw[i] = raw[i].data(), bufs.ptr_flow[i] = flowData[i].data();
  std::fill(flowData[0].begin(), flowData[0].end(), 5.0f);
  plev::OclMfPara para = m.para;
  para.total = 2;
  std::vector<int16_t> out(3 * B * B, -1), again(3 * B * B, -1), shared(3 * B * B, -1);
  const hx::Rect grown{block.x, block.y, B + 2, B + 2};
  std::vector<uint8_t> map(B / 2 * B / 2, 0xAB);
  plev::OclMfBlock job{
      .rect = block, .index = 0, .warp = {grown, window, window}, .out = out.data(), .map = map.data()};
  ASSERT_EQ(plev::OclMfFusion(ocl, bufs, para, job), kOk);
  // The map holds the reference's share of each cell: a third of it for three frames alike.
  double share = 0;
  for (const uint8_t v : map) share += v;
  share /= map.size();
  EXPECT_GT(share, 255 / 3.0 - 15);
  EXPECT_LT(share, 255 / 3.0 + 15);
  double se = 0;
  for (int k = 0; k < 3 * B * B; ++k) se += std::pow(double(out[k]) - cpu.ptr<int16_t>()[k], 2);
  const double psnr = 10 * std::log10(65535.0 * 65535.0 / std::max(se / (3 * B * B), 1e-12));
  EXPECT_GT(psnr, 50);
  // Without the half-size map (weight_flg 2) the codes are the same; the equal-share merge serves
  // only gamma codes.
  plev::OclMfPara noMap = para;
  noMap.weight_flg = 2;
  std::vector<int16_t> withoutMap(3 * B * B, -1);
  job.out = withoutMap.data();
  std::fill(map.begin(), map.end(), uint8_t{0xAB});
  ASSERT_EQ(plev::OclMfFusion(ocl, bufs, noMap, job), kOk);
  EXPECT_EQ(withoutMap, out);
  EXPECT_EQ(map, std::vector<uint8_t>(B / 2 * B / 2, 0xAB));
  job.map = nullptr;
  // Frames of one noise model have equal noise-model shares: equal shares on the run's noise model
  // merge them as the CPU does.
  plev::OclMfPara equal = para;
  equal.weight_flg = 0;
  std::vector<int16_t> shares(3 * B * B, -1);
  job.out = shares.data();
  ASSERT_EQ(plev::OclMfFusion(ocl, bufs, equal, job), kOk);
  double seEqual = 0;
  for (int k = 0; k < 3 * B * B; ++k)
    seEqual += std::pow(double(uint16_t(shares[k])) - uint16_t(cpu.ptr<int16_t>()[k]), 2);
  const double psnrEqual = 10 * std::log10(65535.0 * 65535.0 / std::max(seEqual / (3 * B * B), 1e-12));
  std::printf("equal shares against the CPU merge: %.1f dB\n", psnrEqual);
  EXPECT_GT(psnrEqual, 50);
  plev::OclMfPara linear = para;
  linear.weight_flg = 0, linear.result_type = 2;
  EXPECT_EQ(plev::OclMfFusion(ocl, bufs, linear, job), kInvalidArgument);
  // This device cannot import: the block fails and the caller's buffer stays as it was.
  job.out = shared.data(), job.out_fd = 7;
  EXPECT_NE(plev::OclMfFusion(ocl, bufs, para, job), kOk);
  EXPECT_EQ(shared, std::vector<int16_t>(3 * B * B, -1));
  // The last block gives the same codes, then the frames go and a further block is refused.
  job.out = again.data(), job.out_fd = 0, job.index = 1;
  ASSERT_EQ(plev::OclMfFusion(ocl, bufs, para, job), kOk);
  EXPECT_EQ(again, out);
  EXPECT_NE(plev::OclMfFusion(ocl, bufs, para, job), kOk);
  EXPECT_EQ(plev::OclMfReleaseFrameMem(ocl, para), 0);
  EXPECT_EQ(plev::OclMfReleaseMem(ocl), 0);
  EXPECT_EQ(plev::OclMfMemCount(ocl), 0);
  EXPECT_EQ(plev::OclMfUnInit(ocl), 0);
  unsetenv("VORTA_OPENCL");
}

// The equal-share merge (para.weight_flg other than 1 or 2, which no run sets) through the layer,
// on flat frames whose demosaic and warp are exact, against its arithmetic on the host: the 11-bit
// luminance of each frame, its 7 x 7 squared difference with the reference against the run's noise
// model, the Q10 weights and the mean over frames, each bringing the reference's rest.
TEST(PlevGpuFusion, TheEqualShareMergeFollowsItsArithmetic) {
  setenv("VORTA_OPENCL", "any", 1);
  const int rows = 256, cols = 256, B = 128, frames = 3;
  const hx::Rect block{64, 64, B, B}, window{48, 48, 160, 160};
  const int level[frames] = {4000, 4480, 6000};
  // B, G, R of frame f; RGGB sites.
  auto value = [&](int f, int ch) { return level[f] + (ch == 0 ? -300 : ch == 2 ? 500 : 0); };
  std::vector<std::vector<int16_t>> raw(frames, std::vector<int16_t>(rows * cols));
  std::vector<std::vector<float>> flows(frames, std::vector<float>(rows * cols, 0.0f));
  for (int f = 0; f < frames; ++f)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        raw[f][r * cols + c] = static_cast<int16_t>(value(f, (r & 1) == 0 && (c & 1) == 0   ? 2
                                                             : (r & 1) == 1 && (c & 1) == 1 ? 0
                                                                                            : 1));
  plev::OclMfPara para;
  para.count = frames, para.total = 1;
  para.brows = rows, para.bcols = cols, para.hrows = rows / 2, para.hcols = cols / 2;
  para.pat = plev::patternWord(plev::kPatternColours, 0);
  para.aibit = 16, para.result_type = 1, para.weight_flg = 0;
  para.iso_gain = 200, para.cs = 100;
  plev::OclMfContext* ocl = plev::OclMfInit();
  ASSERT_NE(ocl, nullptr);
  EXPECT_EQ(plev::OclMfCreateMem_fusion(ocl, frames, B), 0);
  plev::OclMfFrameBufs bufs;
  bufs.ocl = ocl, bufs.count = frames;
  for (int f = 0; f < frames; ++f) bufs.ptr_raw[f] = raw[f].data(), bufs.ptr_flow[f] = flows[f].data();
  std::vector<uint16_t> out(3 * B * B);
  const plev::OclMfBlock job{.rect = block, .index = 0, .warp = {block, window, window}, .out = out.data()};
  ASSERT_EQ(plev::OclMfFusion(ocl, bufs, para, job), kOk);
  EXPECT_EQ(plev::OclMfReleaseMem(ocl), 0);
  EXPECT_EQ(plev::OclMfUnInit(ocl), 0);

  int L[frames], w[frames];
  for (int f = 0; f < frames; ++f) {
    const float s = 0.0035609780f * float(4 * value(f, 0)) + 0.018335912f * float(4 * value(f, 1)) +
                    0.0093397582f * float(4 * value(f, 2));
    L[f] = static_cast<int>(std::clamp(std::nearbyint(s), 0.0f, 2047.0f));
  }
  const double G = para.iso_gain;
  const float k = para.cs * 4.003911f;
  const float a = k * float(G * 0.0005 + 0.0050057), b = k * float(G * G * 7.06e-7 + G * 0.000394 + 0.225);
  const float var = 2.0f * (a * float(49 * L[0]) + 49.0f * b);
  w[0] = 1024;
  for (int f = 1; f < frames; ++f)
    w[f] =
        static_cast<int>(std::nearbyint(1024.0f / (float(49 * (L[f] - L[0]) * (L[f] - L[0])) / var + 1.0f)));
  EXPECT_GT(w[1], 700);
  EXPECT_LT(w[2], 600);
  int worst = 0;
  for (int ch = 0; ch < 3; ++ch) {
    int v = 0;
    for (int f = 0; f < frames; ++f) v += w[f] * value(f, ch) + (1024 - w[f]) * value(0, ch);
    const int m = (v + 512 * frames) / (1024 * frames);
    const int code =
        std::min(int(std::nearbyint(std::pow(float(m) * (1.0f / 16383.0f), 1.0f / 2.2f) * 65535.0f)), 65535);
    for (int px = 0; px < B * B; ++px) worst = std::max(worst, std::abs(int(out[3 * px + 2 - ch]) - code));
  }
  std::printf("equal-share weights %d, %d, %d: largest code difference %d\n", w[0], w[1], w[2], worst);
  EXPECT_LE(worst, 1);
  unsetenv("VORTA_OPENCL");
}

// The frames linearised on the device, with lens shading in every pattern: the device interpolates
// the run's uploaded grids itself and gives the same samples and luminance as the CPU's gain maps.
TEST(PlevGpuFusion, LinearisesAndShadesFramesAsTheCpuFormDoes) {
  setenv("VORTA_OPENCL", "any", 1);
  const int rows = 96, cols = 160, gridRows = 7, gridCols = 9;
  for (int pattern = 0; pattern < 4; ++pattern) {
    plev::OclMfHandle ocl(plev::OclMfInit());
    plev::OclBlockFusion* device = plev::OclMfDevice(ocl.get());
    ASSERT_NE(device, nullptr);
    std::mt19937 rng(pattern);
    std::uniform_int_distribution<int> sample(-200, 4095);
    std::uniform_real_distribution<float> gain(0.6f, 2.4f);
    std::array<plev::Mat, 4> grids;
    for (plev::Mat& g : grids) {
      g.create(gridRows, gridCols, hx::HX_32FC1);
      for (int r = 0; r < gridRows; ++r)
        for (int c = 0; c < gridCols; ++c) g.ptr<float>(r)[c] = gain(rng);
    }
    grids[pattern].ptr<float>(3)[4] = 9.0f;  // beyond the Q12 range: the gain saturates at 32767
    std::vector<plev::Mat> raw;
    for (int i = 0; i < 2; ++i) {
      plev::Mat f(rows, cols, hx::HX_16SC1);
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) f.ptr<int16_t>(r)[c] = static_cast<int16_t>(sample(rng));
      }
      raw.push_back(f);
    }
    // The same run for both: the CPU shades the frames before the alignment, the device as it
    // linearises them.
    auto records = [&](bool onDevice) {
      plev::StepRecords s;
      s.run.count = 2;
      s.run.plan.fuseFirst = true;
      s.run.levels.pattern = pattern;
      s.run.levels.rawsat = 4095;
      s.run.lsc = true;
      s.run.frames.resize(2);
      for (int i = 0; i < 2; ++i) {
        s.run.frames[i].depth = 12;
        s.run.frames[i].ispgain = 1.25f + 0.5f * i;
        s.run.frames[i].awb = {1.9f, 1.0f, 1.6f};
        s.run.frames[i].blacklevel = {256, 260, 252, 248};
      }
      s.sizes.brows = s.sizes.in_rows = rows, s.sizes.bcols = s.sizes.in_cols = cols;
      s.sizes.hrows = rows / 2, s.sizes.hcols = cols / 2;
      s.sizes.before_warp_rect = hx::Rect(0, 0, cols, rows);
      s.switches = {.do_lsc_pass0 = !onDevice};
      s.shading.rows = gridRows, s.shading.cols = gridCols;
      for (int k = 0; k < 4; ++k) {
        grids[k].copyTo(s.shading.src[k]);
        grids[k].copyTo(s.shading.pass0[k]);
      }
      for (const plev::Mat& f : raw) {
        s.aligned.input.emplace_back();
        f.copyTo(s.aligned.input.back());
      }
      return s;
    };
    plev::StepRecords shaded = records(false);
    ASSERT_EQ(plev::lensShade(0, shaded.switches, shaded.sizes, shaded.shading), kOk);
    plev::StepRecords& cpu = shaded;
    plev::StepRecords gpu = records(true);
    plev::calInputLum(cpu.run, cpu.sizes, cpu.shading, cpu.aligned);
    // The run's record as it was filled, with its grid: black levels 0 and unit gains until each frame
    // sets its own.
    plev::OclMfPara record;
    plev::setOclLensPara({.brows = rows, .bcols = cols, .lsc = true, .lensGrids = gpu.shading.src}, record);
    record.depth = 12, record.rawsat = 4095, record.lum_flag = 1;
    record.rawft = plev::patternWord(plev::kPatternRows, pattern);
    plev::setOclDisPara(record.dis, cols / 2, rows / 2, false);
    record.dis_coarsest = record.dis.coarsest_scale;
    ASSERT_EQ(plev::OclMfLenshade(ocl.get(), record), kOk);  // the alignment's lens-shading step
    for (int i = 0; i < 2; ++i) {
      // Each frame's step: its levels into the record, then its tables and the device's pass. The
      // layer's flow entry linearises the frame the same way, and reads it back.
      plev::setOclFramePara(gpu.run.frames[i], record);
      plev::Mat tables;
      plev::linearTables(record, tables);
      gpu.aligned.luminary.emplace_back(rows / 2, cols / 2, hx::HX_16SC1);
      ASSERT_EQ(device->lineariseFrame(record, record.rawft, tables, true, gpu.aligned.input[i],
                                       gpu.aligned.luminary[i]),
                kOk);
      std::vector<int16_t> entryFrame(raw[i].ptr<int16_t>(), raw[i].ptr<int16_t>() + rows * cols);
      std::vector<float> flow(size_t(rows / 2) * (cols / 2) * 2);
      ASSERT_EQ(plev::OclMfDISProcess(ocl.get(), entryFrame.data(), 0, flow.data(), 0, record, i, i == 0),
                kOk);
      EXPECT_TRUE(std::equal(entryFrame.begin(), entryFrame.end(), gpu.aligned.input[i].ptr<int16_t>()))
          << "frame " << i;
    }
    // The record holds the last frame's levels: white balance B, G, R and black levels B, Gb, Gr, R.
    EXPECT_EQ(record.ispgain, 1.75f);
    EXPECT_EQ(std::to_array(record.wbbgr), (std::array<float, 3>{1.6f, 1.0f, 1.9f}));
    EXPECT_EQ(std::to_array(record.blacklevel4), (std::array<int32_t, 4>{248, 252, 260, 256}));
    EXPECT_TRUE(gpu.shading.gain[0].empty()) << "the device needs no gain maps";
    int differ = 0, changed = 0;
    for (int i = 0; i < 2; ++i) {
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
          differ += cpu.aligned.input[i].ptr<int16_t>(r)[c] != gpu.aligned.input[i].ptr<int16_t>(r)[c];
          changed += cpu.aligned.input[i].ptr<int16_t>(r)[c] != raw[i].ptr<int16_t>(r)[c];
        }
      }
      for (int r = 0; r < rows / 2; ++r) {
        for (int c = 0; c < cols / 2; ++c)
          differ += cpu.aligned.luminary[i].ptr<int16_t>(r)[c] != gpu.aligned.luminary[i].ptr<int16_t>(r)[c];
      }
    }
    EXPECT_EQ(differ, 0) << "pattern " << pattern;
    EXPECT_GT(changed, rows * cols) << "pattern " << pattern;
  }
  unsetenv("VORTA_OPENCL");
}

// The flow entry's linearisation with a black level, a gain and a table for each cell position. With
// depth 12 the blacks B, Gb, Gr, R 400, 800, 1200, 1600 are 100, 200, 300, 400 at the samples' scale;
// each scale is 16383 / (4095 - black) x wb x 1.25 with wb 1.5, 1, 1, 2. A sample of 1000 becomes
// B 900 x 16383 / 3995 x 1.875 = 6920.2, Gb 800 x 16383 / 3895 x 1.25 = 4206.2,
// Gr 700 x 16383 / 3795 x 1.25 = 3777.4 and R 600 x 16383 / 3695 x 2.5 = 6650.7. rawft 0x4E gives the
// cell positions Gr, R / B, Gb.
TEST(PlevGpuFusion, TheFlowEntryLinearisesEachCellPositionByItsOwnLevels) {
  setenv("VORTA_OPENCL", "any", 1);
  plev::OclMfHandle ocl(plev::OclMfInit());
  ASSERT_NE(plev::OclMfDevice(ocl.get()), nullptr);
  const int rows = 16, cols = 16;
  plev::OclMfPara para;
  para.brows = rows, para.bcols = cols;
  para.depth = 12, para.rawsat = 4095, para.rawft = 0x4E;
  para.blacklevel4[0] = 400, para.blacklevel4[1] = 800, para.blacklevel4[2] = 1200,
  para.blacklevel4[3] = 1600;
  para.wbbgr[0] = 1.5f, para.wbbgr[1] = 1.0f, para.wbbgr[2] = 2.0f;
  para.ispgain = 1.25f;
  plev::setOclDisPara(para.dis, cols / 2, rows / 2, false);  // planes too small to search
  para.dis_coarsest = para.dis.coarsest_scale;
  std::vector<int16_t> frame(rows * cols, 1000);
  std::vector<float> flow(size_t(rows / 2) * (cols / 2) * 2, 7.0f);
  ASSERT_EQ(plev::OclMfDISProcess(ocl.get(), frame.data(), 0, flow.data(), 0, para, 0, 1), kOk);
  const int16_t cell[2][2] = {{3777, 6651}, {6920, 4206}};
  int differ = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) differ += frame[r * cols + c] != cell[r & 1][c & 1];
  }
  EXPECT_EQ(differ, 0) << frame[0] << " " << frame[1] << " / " << frame[cols] << " " << frame[cols + 1];
  EXPECT_EQ(flow, std::vector<float>(flow.size(), 0.0f)) << "the reference's flow is zero";
  unsetenv("VORTA_OPENCL");
}

// The layer's lens-shading entry: a record without shading uploads nothing, a grid too small or a
// missing plane is refused, and shading before any grid is refused.
TEST(PlevGpuFusion, LensShadingEntryUploadsOnlyAValidGrid) {
  setenv("VORTA_OPENCL", "any", 1);
  plev::OclMfContext* ocl = plev::OclMfInit();
  ASSERT_NE(ocl, nullptr);
  std::vector<float> plane(5 * 6, 1.0f);
  plev::OclMfPara para;
  para.brows = 64, para.bcols = 64;
  para.table_rows = 5, para.table_cols = 6;
  for (const float*& t : para.table) t = plane.data();
  EXPECT_EQ(plev::OclMfLenshade(ocl, para), kOk);
  EXPECT_EQ(plev::OclMfMemCount(ocl), 0);
  para.lsc = 1;
  para.table[2] = nullptr;
  EXPECT_EQ(plev::OclMfLenshade(ocl, para), kInvalidArgument);
  para.table[2] = plane.data();
  para.table_cols = 2;
  EXPECT_EQ(plev::OclMfLenshade(ocl, para), kInvalidArgument);
  para.table_cols = 6;
  EXPECT_EQ(plev::OclMfLenshade(ocl, para), kOk);
  EXPECT_EQ(plev::OclMfMemCount(ocl), 1);
  EXPECT_EQ(plev::OclMfReleaseMem(ocl), 0);
  EXPECT_EQ(plev::OclMfMemCount(ocl), 0);
  EXPECT_EQ(plev::OclMfUnInit(ocl), 0);
  EXPECT_EQ(plev::OclMfLenshade(nullptr, para), kBadState);

  std::unique_ptr<plev::OclBlockFusion> gpu;
  ASSERT_EQ(plev::OclBlockFusion::start(&gpu), kOk);
  plev::Mat frame(8, 8, hx::HX_16SC1), lum(4, 4, hx::HX_16SC1), tables;
  PLEV_FrameParam f;
  f.depth = 12;
  plev::linearTables(f, 4095, tables);
  EXPECT_EQ(gpu->lineariseFrame(para, 0, tables, true, frame, lum), kBadState);
  unsetenv("VORTA_OPENCL");
}

// Where a run's steps go with a device: the frames are lens-shaded on the device only where it also
// linearises them (dense flow, fused first, whole frame, not quad Bayer); a crop or a quad-Bayer
// mosaic shades on the CPU, and quad Bayer keeps the CPU merge, whose fast demosaic reads it.
TEST(PlevGpuFusion, RoutesTheLensShadingWithTheAlignment) {
  setenv("VORTA_OPENCL", "any", 1);
  struct Case {
    int mode;
    bool crop, lsc;
    int alignGpu, mfGpu;
    bool gpuShade, pass0, pass1;
  };
  for (const Case& c :
       {Case{3, false, true, 1, 1, true, false, false}, Case{3, true, true, 0, 2, false, true, false},
        Case{3, false, false, 1, 1, false, false, false},
        Case{3 | 1 << 15, false, true, 1, 2, false, true, false},
        Case{2, false, true, 0, 1, false, true, false}, Case{1, false, true, 0, 2, false, false, true}}) {
    SCOPED_TRACE(c.mode);
    plev::RunParams run;
    ASSERT_EQ(plev::decodeMode(c.mode, &run.plan), kOk);
    plev::FrameGeometry sizes;
    sizes.in_rows = 1088, sizes.in_cols = 2048;
    if (c.crop) run.top = 8, run.bottom = 1000, run.left = 16, run.right = 1800;
    run.lsc = c.lsc;
    const plev::RunSwitches s = plev::chooseRunSwitches(run, sizes, true);
    EXPECT_EQ(s.align_GPU, c.alignGpu);
    EXPECT_EQ(s.MF_GPU, c.mfGpu);
    EXPECT_EQ(s.do_lsc_gpu, c.gpuShade);
    EXPECT_EQ(s.do_lsc_pass0, c.pass0);
    EXPECT_EQ(s.do_lsc_pass1, c.pass1);
    const plev::RunSwitches cpu = plev::chooseRunSwitches(run, sizes, false);
    EXPECT_EQ(cpu.align_GPU, 0);
    EXPECT_EQ(cpu.MF_GPU, 2);
    EXPECT_FALSE(cpu.do_lsc_gpu);
  }
  unsetenv("VORTA_OPENCL");
}

// The flow record of a run: its depth from the plane, small patches that only propagate at level 1
// and large ones that descend above it, or the tile preset.
TEST(PlevGpuFusion, FlowSettingsFollowTheRunsRecord) {
  struct Case {
    int width, height;
    bool tileGrid;
    int finest, coarsest;
  };
  for (const Case& c :
       {Case{2000, 1500, false, 1, 4}, Case{544, 544, false, 1, 2}, Case{2000, 1500, true, 0, 4}}) {
    SCOPED_TRACE(c.width);
    const flow::DisSettings s = plev::OclBlockFusion::disSettings(c.width, c.height, c.tileGrid);
    EXPECT_EQ(s.finest, c.finest);
    EXPECT_EQ(s.coarsest, c.coarsest);
    EXPECT_EQ(s.iterations, 15);
    for (int l = 0; l < flow::kMaxLevels; ++l) {
      const flow::LevelSettings& ls = s.at(l);
      const flow::LevelSettings want = c.tileGrid ? flow::LevelSettings{16, 8, 8, 16}
                                       : l == 0   ? flow::LevelSettings{0, 0, 0, 0}
                                       : l == 1   ? flow::LevelSettings{8, 6, 4, 8}
                                                  : flow::LevelSettings{32, 24, 16, 32};
      EXPECT_EQ(ls.patch, want.patch) << l;
      EXPECT_EQ(ls.stride, want.stride) << l;
      EXPECT_EQ(ls.half, want.half) << l;
      EXPECT_EQ(ls.border, want.border) << l;
      EXPECT_EQ(ls.type, l < 2 ? flow::SearchType::kPropagation : flow::SearchType::kDescentPasses) << l;
    }
  }
}

// The device's flow of a texture moved by known shifts, on a plane whose width is no multiple of 8,
// against the CPU search and the shifts themselves.
TEST(PlevGpuFusion, DenseFlowAgreesWithTheCpuFlow) {
  setenv("VORTA_OPENCL", "any", 1);
  const int rows = 300, cols = 398;
  const float shifts[3][2] = {{0, 0}, {5.5f, -3.25f}, {-9, 6.5f}};
  std::unique_ptr<plev::OclBlockFusion> gpu;
  ASSERT_EQ(plev::OclBlockFusion::start(&gpu), kOk);
  plev::StepRecords records;
  records.run.count = 3;
  plev::Mat& gamma8 = records.gamma8;
  gamma8 = plev::Mat(1, 2048, hx::HX_8UC1);
  for (int i = 0; i < 2048; ++i) {
    const double x = i / 2047.0;
    const double v = x < 0.018 ? 4.5137744 * x : 1.099 * std::pow(x, 0.45) - 0.099;
    gamma8.ptr<uint8_t>()[i] = static_cast<uint8_t>(std::lround(v * 255));
  }
  std::vector<plev::Mat> lum;
  for (const auto& s : shifts) {
    plev::Mat l(rows, cols, hx::HX_16SC1);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const float u = c - s[0], v = r - s[1];
        l.ptr<int16_t>(r)[c] = static_cast<int16_t>(900 + 500 * std::sin(u * 0.19f) * std::cos(v * 0.13f) +
                                                    300 * std::sin((u + 2 * v) * 0.07f));
      }
    }
    lum.push_back(l);
  }
  records.aligned.luminary = lum;
  plev::denseFlowCpu(records.run, records.gamma8, records.aligned);
  std::vector<plev::Mat> flows;
  ASSERT_EQ(gpu->denseFlow(lum, 3, plev::OclBlockFusion::disSettings(cols, rows, false), flows), kOk);
  ASSERT_EQ(flows.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(flows[i].rows, rows);
    ASSERT_EQ(flows[i].cols, cols);
    std::vector<float> apart, off;
    int unset = 0;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const float* g = flows[i].ptr<float>(r) + 2 * c;
        const float* p = records.aligned.corspd[i].ptr<float>(r) + 2 * c;
        unset += std::isnan(g[0]) || std::isnan(g[1]);
        if (r < 24 || c < 24 || r >= rows - 24 || c >= cols - 24) continue;
        apart.push_back(std::hypot(g[0] - p[0], g[1] - p[1]));
        // The flow at a reference pixel points to where it lies in frame i.
        off.push_back(std::hypot(g[0] - shifts[i][0], g[1] - shifts[i][1]));
      }
    }
    for (std::vector<float>* v : {&apart, &off})
      std::nth_element(v->begin(), v->begin() + v->size() / 2, v->end());
    EXPECT_EQ(unset, 0) << "frame " << i;
    // The two searches differ in their finest levels (descent against propagation only).
    EXPECT_LT(apart[apart.size() / 2], 0.5f) << "frame " << i;
    EXPECT_LT(off[off.size() / 2], 0.3f) << "frame " << i;
  }
  // The layer's entry, frame by frame from the run's raw frames and record, gives the same flows; a
  // frame before any reference gets none and says why. The frames are 14-bit with black 64 on every
  // colour and unit gains, so a sample v is linearised to round((v - 64) x 16383 / 16319) and a cell
  // of four equal samples has the luminance round(that x 2047 / 16383): each cell is the smallest v
  // whose luminance is lum's there.
  plev::OclMfContext* ocl = plev::OclMfInit();
  plev::OclMfPara para;
  para.brows = 2 * rows, para.bcols = 2 * cols;
  para.depth = 14, para.rawsat = 16383, para.rawft = 0x1B;
  for (int32_t& b : para.blacklevel4) b = 64;
  plev::setOclDisPara(para.dis, cols, rows, false);
  para.dis_coarsest = para.dis.coarsest_scale;
  for (int k = 0; k < flow::kTypedScales; ++k) para.dis_type[k] = k < 2 ? 1 : 0;
  auto linear = [](int v) { return static_cast<int>(std::nearbyint((v - 64) * 16383.0 / 16319.0)); };
  auto luma = [](int x) { return static_cast<int>(std::nearbyint(x * 2047.0 / 16383.0)); };
  std::vector<std::vector<int16_t>> raw(3), linearised(3);
  for (int i = 0; i < 3; ++i) {
    raw[i].resize(size_t(para.brows) * para.bcols);
    linearised[i].resize(raw[i].size());
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const int want = lum[i].ptr<int16_t>(r)[c];
        int v = 64 + want * 16319 / 2047 - 8;
        while (luma(linear(v)) < want) ++v;
        ASSERT_EQ(luma(linear(v)), want);
        for (int k = 0; k < 4; ++k) {
          const size_t at = size_t(2 * r + k / 2) * para.bcols + 2 * c + k % 2;
          raw[i][at] = static_cast<int16_t>(v);
          linearised[i][at] = static_cast<int16_t>(linear(v));
        }
      }
    }
  }
  std::vector<float> entryFlow(size_t(rows) * cols * 2, 7.0f);
  std::vector<int16_t> frame = raw[1];
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(plev::OclMfDISProcess(ocl, frame.data(), 0, entryFlow.data(), 0, para, 1, 0), kBadState);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("The Ref Frame is NULL"), std::string::npos);
  // The flow's memory: its two gray images and its finest flow image, which its frames then read. A
  // context without them makes its own: its reference makes one gray image more, its next frame the
  // other two, and from there both hold as many.
  plev::OclMfContext* bare = plev::OclMfInit();
  ASSERT_EQ(plev::OclMfCreateMem_dis(ocl, para.brows, para.bcols), 0);
  EXPECT_EQ(plev::OclMfMemCount(ocl), 3);
  std::vector<float> bareFlow(entryFlow.size());
  for (int i = 0; i < 3; ++i) {
    frame = raw[i];
    std::vector<int16_t> bareFrame = raw[i];
    ASSERT_EQ(plev::OclMfDISProcess(ocl, frame.data(), 0, entryFlow.data(), 0, para, i, i == 0), kOk);
    ASSERT_EQ(plev::OclMfDISProcess(bare, bareFrame.data(), 0, bareFlow.data(), 0, para, i, i == 0), kOk);
    EXPECT_EQ(frame, linearised[i]) << "frame " << i;
    EXPECT_EQ(plev::OclMfMemCount(ocl), plev::OclMfMemCount(bare) + (i == 0 ? 2 : 0)) << "frame " << i;
    EXPECT_EQ(entryFlow, bareFlow) << "frame " << i;
    int differ = 0;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < 2 * cols; ++c)
        differ += entryFlow[size_t(r) * 2 * cols + c] != flows[i].ptr<float>(r)[c];
    }
    EXPECT_EQ(differ, 0) << "frame " << i;
  }
  EXPECT_EQ(plev::OclMfDISProcess(ocl, nullptr, 0, entryFlow.data(), 0, para, 1, 0), kInvalidArgument);
  // A saturation at a black level would give tables of no finite scale.
  plev::OclMfPara flat = para;
  flat.rawsat = 64;
  EXPECT_EQ(plev::OclMfDISProcess(ocl, frame.data(), 0, entryFlow.data(), 0, flat, 1, 0), kInvalidArgument);
  EXPECT_EQ(plev::OclMfReleaseMem_dis(ocl), 0);
  EXPECT_EQ(plev::OclMfMemCount(ocl), 0);
  // The context made last is the process-wide one, which a null context names: it ends that one and
  // only that one (a second call finds none).
  EXPECT_EQ(plev::OclMfUnInit(nullptr), 0);
  EXPECT_EQ(plev::OclMfUnInit(nullptr), 0);
  EXPECT_EQ(plev::OclMfMemCount(ocl), 0);
  EXPECT_EQ(plev::OclMfUnInit(ocl), 0);
  EXPECT_EQ(plev::OclMfDISProcess(nullptr, frame.data(), 0, entryFlow.data(), 0, para, 0, 1), kBadState);
  plev::Mat late;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(gpu->disProcess(lum[1], late, false), kBadState);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("The Ref Frame is NULL"), std::string::npos);
  // The last column pair is smoothed like the others: the box reaches every column.
  EXPECT_NEAR(flows[1].ptr<float>(rows / 2)[2 * (cols - 1)], shifts[1][0], 1.0f);
  unsetenv("VORTA_OPENCL");
}

// The step timer's lines of a run, in order: (step number, label).
std::vector<std::pair<int, std::string>> stepLines(const std::string& out) {
  std::vector<std::pair<int, std::string>> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    int step = 0, used = 0;
    double ms = 0;
    if (std::sscanf(line.c_str(), "%d: %lf | %n", &step, &ms, &used) == 2 && used > 0)
      lines.emplace_back(step, line.substr(used));
  }
  return lines;
}

// The alignment's steps and their numbers, from its first line: the device's route (reference,
// record, then the flow's memory, lens shading, matcher memory, one line per frame), and the CPU's
// Bayer, homography and tile routes, where the Bayer routes count the record's step without a line.
TEST(PlevGpuFusion, TheAlignmentTimesItsStepsInOrder) {
  plev::setBlockNetworkOverride({&Identity::run, nullptr});
  const std::string matcher = "OclMatcherCreateMem(m->ocl, &para, bcols, brows)";
  const struct {
    const char* opencl;
    int mode;
    std::vector<std::pair<int, std::string>> steps;
  } cases[] = {
      {"any",
       3,
       {{0, "swap_ref()"},
        {1, "prepareOCLPara()"},
        {2, "OclMfCreateMem_dis"},
        {3, "ret = OclMfLenshade(&para)"},
        {4, matcher},
        {5, "OclMfDISProcess"},
        {6, "OclMfDISProcess"},
        {7, "OclMfDISProcess"},
        {8, "OclMfReleaseMem_dis(m->ocl)"},
        {9, "DIS_OCL(this)"}}},
      {"off", 3, {{0, "CalInputLum(this)"}, {1, "swap_ref()"}, {3, "dis match"}}},
      {"off", 2, {{0, "CalInputLum(this)"}, {1, "swap_ref()"}, {3, "homo ransac"}}},
      {"off",
       35,
       {{0, "CalInputLum(this)"},
        {1, "interpolate"},
        {2, "bgr2lum"},
        {3, "swap_ref()"},
        {4, "patch match"},
        {5, "prepareOCLPara()"}}},
  };
  for (const auto& c : cases) {
    setenv("VORTA_OPENCL", c.opencl, 1);
    Burst b(640, 544, 3);
    for (auto& f : b.frames) std::fill(f.begin(), f.end(), 3000);
    b.mr.align_mode = c.mode;
    b.mr.verbose = plev::kVerboseTiming;
    ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
    b.fill();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(zel_plev_run_all(&b.mr), kOk);
    const std::vector<std::pair<int, std::string>> lines =
        stepLines(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
    const auto first = std::find_if(lines.begin(), lines.end(),
                                    [&](const auto& l) { return l.second == c.steps.front().second; });
    ASSERT_NE(first, lines.end()) << c.mode;
    ASSERT_GE(lines.end() - first, static_cast<ptrdiff_t>(c.steps.size())) << c.mode;
    std::vector<std::pair<int, std::string>> seen;
    for (auto l = first; l != first + static_cast<ptrdiff_t>(c.steps.size()); ++l)
      seen.emplace_back(l->first - first->first, l->second);
    EXPECT_EQ(seen, c.steps) << "mode " << c.mode << ", OpenCL " << c.opencl;
    const bool device = c.opencl == std::string("any");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.second == "CalInputLum(this)"; }),
              device ? 0 : 1);
  }
  unsetenv("VORTA_OPENCL");
  plev::setBlockNetworkOverride({});
}

// On a driver that imports dma-bufs and runs nothing: the planes of a run that lie in shared memory go
// to the device by their descriptors, and a plane on the heap, or a frame cut from a larger plane, as
// a copy, whatever descriptor it carries.
TEST(PlevGpuFusion, SharedPlanesGoToTheDeviceByTheirDescriptors) {
  {
    const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
    const int rows = 64, cols = 64;
    testing::MergeScene m;
    startFakeMerge(m, rows, cols);
    const plev::Mat wide(rows, cols + 8, hx::HX_16SC1);
    m.aligned.input_ori = {plev::Mat(rows, cols, hx::HX_16SC1), wide};
    m.aligned.input = {m.aligned.input_ori[0], plev::Mat(wide, hx::Rect(0, 0, cols, rows))};
    m.run.rpc_fd = {5, 6, 0};
    m.aligned.corspd = {plev::Mat(rows / 2, cols / 2, hx::HX_32FC2),
                        plev::Mat(rows / 2, cols / 2, hx::HX_32FC2)};
    m.blocks.flow_blocks = {m.aligned.corspd[0].data};
    m.blocks.flow_fd = {8, 9};
    plev::setQuantLut(m.run.plan, m.tables);
    plev::setNoiseModel(m.tables.rawA, m.tables.rawB, m.run.count, m.run.levels.noise_scale, m.run.frames);
    ASSERT_EQ(m.prepareOCLPara(), kOk);
    // The merge takes its planes from the record: descriptors changed after it was filled are not read.
    m.run.rpc_fd[0] = 7, m.blocks.flow_fd[0] = 10;
    // The fake runs no kernel: only what was imported is looked at.
    static_cast<void>(m.gpu->beginRun(m.oclRunInput()));
    const size_t frameBytes = size_t{rows} * cols * 2, flowBytes = size_t{rows / 2} * cols * 4;
    EXPECT_EQ(cl::testing::fake().imports,
              (std::vector<std::pair<int, size_t>>{{5, frameBytes}, {8, flowBytes}}));
    m.gpu->endRun();
    // A record that no longer names the run's planes (a flow made anew after it was filled, or a
    // record of another run) is refused before anything is imported, naming the first frame it
    // does not hold.
    cl::testing::fake().imports.clear();
    const plev::Mat kept = m.aligned.corspd[1];
    m.aligned.corspd[1] = plev::Mat(rows / 2, cols / 2, hx::HX_32FC2);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(m.gpu->beginRun(m.oclRunInput()), kBadState);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "gpu_ocl_para: frame 1 is not the run's\n");
    m.aligned.corspd[1] = kept;
    m.bufs.count = 3;
    EXPECT_EQ(m.gpu->beginRun(m.oclRunInput()), kBadState);
    EXPECT_TRUE(cl::testing::fake().imports.empty());
    m.gpu->endRun();

    // The device flow: luminance planes and a kept flow plane by their descriptors; a flow plane made
    // anew has none.
    cl::testing::fake().imports.clear();
    const int side = 256;
    const std::vector<plev::Mat> lum = {plev::Mat(side, side, hx::HX_16SC1),
                                        plev::Mat(side, side, hx::HX_16SC1)};
    std::vector<plev::Mat> flows = {plev::Mat(), plev::Mat(side, side, hx::HX_32FC2)};
    const int32_t lumFd[] = {11, 12}, flowFd[] = {13, 14};
    // Only the descriptors it imported are looked at.
    static_cast<void>(m.gpu->denseFlow(lum, 2, plev::OclBlockFusion::disSettings(side, side, false), flows,
                                       nullptr, lumFd, flowFd));
    std::vector<int> fds;
    for (const auto& [fd, bytes] : cl::testing::fake().imports) fds.push_back(fd);
    EXPECT_EQ(std::count(fds.begin(), fds.end(), 13), 0);
    EXPECT_GE(std::count(fds.begin(), fds.end(), 11), 1);
    EXPECT_GE(std::count(fds.begin(), fds.end(), 12), 1);
    EXPECT_GE(std::count(fds.begin(), fds.end(), 14), 1);
    m.gpu.reset();
    m.blocks.flow_blocks.clear();  // the test's own plane, not a shared block
    EXPECT_TRUE(cl::releaseIdleDevice());
    EXPECT_EQ(cl::testing::fake().liveMems, 0);
  }
  setenv("VORTA_OPENCL", "any", 1);
}

// Every launch of a block is flushed at once, and the warp runs in groups of 16 x 32 on every device.
TEST(PlevGpuFusion, EachLaunchOfABlockIsFlushedWithItsGroupSize) {
  {
    const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
    const int rows = 64, cols = 64;
    testing::MergeScene m;
    startFakeMerge(m, rows, cols);
    m.aligned.input_ori = {plev::Mat(rows, cols, hx::HX_16SC1), plev::Mat(rows, cols, hx::HX_16SC1)};
    m.aligned.input = m.aligned.input_ori;
    m.aligned.corspd = {plev::Mat(rows / 2, cols / 2, hx::HX_32FC2),
                        plev::Mat(rows / 2, cols / 2, hx::HX_32FC2)};
    m.layout.warp_rects.frames = {{{0, 0, 32, 32}}, {{0, 0, 40, 40}}};
    plev::setQuantLut(m.run.plan, m.tables);
    plev::setNoiseModel(m.tables.rawA, m.tables.rawB, m.run.count, m.run.levels.noise_scale, m.run.frames);
    ASSERT_EQ(m.prepareOCLPara(), kOk);
    ASSERT_EQ(m.gpu->beginRun(m.oclRunInput()), kOk);
    cl::testing::FakeState& fake = cl::testing::fake();
    const int before = fake.enqueueCalls;
    const size_t launchesBefore = fake.globalSizes.size(), groupsBefore = fake.localSizes.size();
    fake.flushedAfter.clear();
    std::vector<int16_t> out(3 * 32 * 32);
    // The fake driver reads nothing back: the block ends in a failed read, after its launches.
    ::testing::internal::CaptureStderr();
    EXPECT_NE(m.gpu->fuseBlock(m.oclBlockPlaces(), 0, out.data()), kOk);
    ::testing::internal::GetCapturedStderr();
    std::vector<int> each(fake.enqueueCalls - before);
    std::iota(each.begin(), each.end(), before + 1);
    EXPECT_EQ(fake.flushedAfter, each);
    // Demosaic of both frames, the warp, luminance, two box passes and the merge.
    ASSERT_EQ(fake.globalSizes.size() - launchesBefore, 7u);
    ASSERT_EQ(fake.localSizes.size() - groupsBefore, 7u);
    EXPECT_EQ(fake.globalSizes[launchesBefore + 2], (std::array<size_t, 3>{32, 32, 0}));
    EXPECT_EQ(fake.localSizes[groupsBefore + 2], (std::array<size_t, 3>{16, 32, 0}));
    // The arguments each kernel holds at its launch, worked from the block (B = 32, so H = 16 and a
    // working image of W = 800), two frames, noise-model weights with the map (weight_flg 1) and
    // gamma codes out: (kernel, argument, value as its 32 bits), and each kernel's argument count.
    auto bitsOf = [](float f) {
      uint32_t u = 0;
      std::memcpy(&u, &f, sizeof u);
      return u;
    };
    const uint32_t top = (1u << m.run.plan.aibit) - 1;
    struct Arg {
      const char* kernel;
      cl_uint index;
      uint32_t value;
    };
    const Arg args[] = {
        {"Knl_warp_diff", 1, 3 * 800},        // Wk.step
        {"Knl_warp_diff", 2, 3 * 800 * 800},  // Wk.plane: W x 3W
        {"Knl_warp_diff", 7, 1},              // the flow is used
        {"Knl_warp_diff", 8, bitsOf(2.0f)},   // half-resolution flow, scaled by 2
        {"Knl_warp_diff", 10, 3 * 32},        // K.step
        {"Knl_warp_diff", 11, 3 * 32 * 32},   // K.plane
        {"Knl_warp_diff", 12, 1},             // the frame's plane
        {"Knl_Luminary2", 2, 3 * 32 * 32},    // K.plane
        {"Knl_Luminary2", 5, 16 * 16},        // A.plane
        {"Knl_Luminary2", 6, 0x3b695f4c},     // 0.114 x 0.031236648
        {"Knl_Luminary2", 7, 0x3c963532},     // 0.587 x 0.031236648
        {"Knl_Luminary2", 8, 0x3c1905c9},     // 0.299 x 0.031236648
        {"Knl_Luminary2", 9, 0},
        {"Knl_Luminary2", 10, 2047},
        {"Knl_Box_7x7_step1", 6, 16},   // A.width
        {"Knl_Box_7x7_step1", 8, 2},    // n
        {"Knl_Box0_7x7_step3", 10, 2},  // n
        {"Knl_Box0_7x7_step3", 13, 16384},
        {"Knl_Box0_7x7_step3", 14, 1},      // g: weight_flg 1
        {"Knl_Box0_7x7_step3", 16, 16},     // M.step
        {"Knl_Fusion_new", 8, 0x38800200},  // 1 / 16383
        {"Knl_Fusion_new", 9, 0x3ee8ba2f},  // 1 / 2.2
        {"Knl_Fusion_new", 10, top},
        {"Knl_Fusion_new", 11, top},
        {"Knl_Fusion_new", 12, 0},
        {"Knl_Fusion_new", 13, 2},   // n
        {"Knl_Fusion_new", 15, 16},  // E.step
        {"Knl_Fusion_new", 16, 1},   // result type 1
    };
    auto launchOf = [&](const char* kernel) -> const std::map<cl_uint, std::vector<unsigned char>>* {
      for (size_t i = launchesBefore; i < fake.launchedKernels.size(); ++i)
        if (fake.launchedKernels[i] == kernel) return &fake.launchArgs[i];
      return nullptr;
    };
    for (const Arg& want : args) {
      SCOPED_TRACE(std::string(want.kernel) + " argument " + std::to_string(want.index));
      const auto* set = launchOf(want.kernel);
      ASSERT_NE(set, nullptr);
      ASSERT_EQ(set->count(want.index), 1u);
      const std::vector<unsigned char>& bytes = set->at(want.index);
      ASSERT_EQ(bytes.size(), 4u);
      uint32_t got = 0;
      std::memcpy(&got, bytes.data(), sizeof got);
      EXPECT_EQ(got, want.value);
    }
    // Each kernel's argument count; the warp's last four place the blocks of a zooming stage.
    const std::pair<const char*, size_t> counts[] = {{"Knl_warp_diff", 19 + 4},
                                                     {"Knl_Luminary2", 11},
                                                     {"Knl_Box_7x7_step1", 9},
                                                     {"Knl_Box0_7x7_step3", 17},
                                                     {"Knl_Fusion_new", 17}};
    for (const auto& [kernel, n] : counts) {
      const auto* set = launchOf(kernel);
      ASSERT_NE(set, nullptr) << kernel;
      EXPECT_EQ(set->size(), n) << kernel;
    }
    m.gpu->endRun();
  }
  unsetenv("VORTA_OPENCL");
}

// The Bayer path's launches of one block: the values of every argument that is not a buffer, worked
// from a 64 x 64 block at (16, 8) of two 128 x 128 frames with their half-size flows (B = 64, so
// H = 32), and each kernel's argument count.
TEST(PlevGpuFusion, TheBayerMergeOfABlockTakesItsArgumentsInOrder) {
  {
    const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
    const int rows = 128, cols = 128, B = 64, H = B / 2;
    setenv("VORTA_OPENCL", "auto", 1);
    cl::testing::resetFake({.vendor = "ARM"});
    testing::MergeScene m;
    ASSERT_EQ(plev::OclBlockFusion::start(&m.gpu), kOk);
    testing::setUpBlockMerge(m, rows, cols, 2, {{16, 8, B, B}});
    m.run.plan.bayerNetwork = true;
    m.aligned.input_ori = {plev::Mat(rows, cols, hx::HX_16SC1), plev::Mat(rows, cols, hx::HX_16SC1)};
    m.aligned.input = m.aligned.input_ori;
    m.aligned.corspd = {plev::Mat(rows / 2, cols / 2, hx::HX_32FC2),
                        plev::Mat(rows / 2, cols / 2, hx::HX_32FC2)};
    m.layout.warp_rects.frames = {{{16, 8, B, B}}, {{8, 0, 80, 80}}};
    plev::setQuantLut(m.run.plan, m.tables);
    plev::setNoiseModel(m.tables.rawA, m.tables.rawB, m.run.count, m.run.levels.noise_scale, m.run.frames);
    ASSERT_EQ(m.prepareOCLPara(), kOk);
    ASSERT_EQ(m.gpu->beginRun(m.oclRunInput(), plev::kResultBayerCells), kOk);
    cl::testing::FakeState& fake = cl::testing::fake();
    const size_t launchesBefore = fake.launchedKernels.size();
    std::vector<int16_t> out(static_cast<size_t>(B) * B);
    // The fake driver reads nothing back: the block ends in a failed read, after its launches.
    ::testing::internal::CaptureStderr();
    EXPECT_NE(m.gpu->fuseBlock(m.oclBlockPlaces(), 0, out.data()), kOk);
    ::testing::internal::GetCapturedStderr();
    auto launchOf = [&](const char* kernel) -> size_t {
      for (size_t i = launchesBefore; i < fake.launchedKernels.size(); ++i)
        if (fake.launchedKernels[i] == kernel) return i;
      return fake.launchedKernels.size();
    };
    auto bitsOf = [](float f) {
      uint32_t u = 0;
      std::memcpy(&u, &f, sizeof u);
      return u;
    };
    const uint32_t top = (1u << m.run.plan.aibit) - 1;
    struct Arg {
      const char* kernel;
      cl_uint index;
      uint32_t value;
    };
    const Arg args[] = {
        {"Knl_warp_raw1", 1, cols},          // F[1].step
        {"Knl_warp_raw1", 2, cols * rows},   // F[1].plane
        {"Knl_warp_raw1", 4, cols},          // V[1].step: H pairs of floats per row
        {"Knl_warp_raw1", 5, rows / 2 - 1},  // fr = V.height - 1
        {"Knl_warp_raw1", 6, cols / 2 - 1},  // fc = V.width / 2 - 1
        {"Knl_warp_raw1", 7, 1},
        {"Knl_warp_raw1", 8, bitsOf(2.0f)},
        {"Knl_warp_raw1", 10, B},  // K.step: a row of B cells' samples
        {"Knl_warp_raw1", 11, B * B},
        {"Knl_warp_raw1", 12, 1},  // the frame
        {"Knl_warp_raw1", 13, cols},
        {"Knl_warp_raw1", 14, rows},
        {"Knl_warp_raw1", 15, 16},  // bx
        {"Knl_warp_raw1", 16, 8},   // by
        {"Knl_Luminary_raw", 1, B},
        {"Knl_Luminary_raw", 2, B * B},
        {"Knl_Luminary_raw", 4, H},  // A.step
        {"Knl_Luminary_raw", 5, H * H},
        {"Knl_Luminary_raw", 6, 0x3c695f4c},  // 0.014243912: the BGR weights times 4, 2 and 4
        {"Knl_Luminary_raw", 7, 0x3d163532},  // 0.036671825
        {"Knl_Luminary_raw", 8, 0x3d1905c9},  // 0.037359033
        {"Knl_Luminary_raw", 9, 0},
        {"Knl_Luminary_raw", 10, 2047},
        {"Knl_Luminary_raw", 13, cols},  // F[0].step
        {"Knl_Luminary_raw", 14, 16},    // bx
        {"Knl_Luminary_raw", 15, 8},     // by
        {"Knl_Fusion_new_raw2", 1, B},
        {"Knl_Fusion_new_raw2", 2, B * B},
        {"Knl_Fusion_new_raw2", 4, H},           // D.step
        {"Knl_Fusion_new_raw2", 7, B},           // O.step
        {"Knl_Fusion_new_raw2", 8, 0x38800200},  // 1 / 16383
        {"Knl_Fusion_new_raw2", 9, 0x3ee8ba2f},  // 1 / 2.2
        {"Knl_Fusion_new_raw2", 10, top},
        {"Knl_Fusion_new_raw2", 11, top},
        {"Knl_Fusion_new_raw2", 12, 0},
        {"Knl_Fusion_new_raw2", 13, 2},     // n
        {"Knl_Fusion_new_raw2", 15, H},     // E.step
        {"Knl_Fusion_new_raw2", 18, cols},  // F[0].step
        {"Knl_Fusion_new_raw2", 19, 16},    // bx
        {"Knl_Fusion_new_raw2", 20, 8},     // by
        {"Knl_Fusion_new_raw2", 21, B},
        {"Knl_Fusion_new_raw2", 22, B},
    };
    for (const Arg& want : args) {
      SCOPED_TRACE(std::string(want.kernel) + " argument " + std::to_string(want.index));
      const size_t at = launchOf(want.kernel);
      ASSERT_LT(at, fake.launchedKernels.size());
      const auto& set = fake.launchArgs[at];
      ASSERT_EQ(set.count(want.index), 1u);
      const std::vector<unsigned char>& bytes = set.at(want.index);
      ASSERT_EQ(bytes.size(), 4u);
      uint32_t got = 0;
      std::memcpy(&got, bytes.data(), sizeof got);
      EXPECT_EQ(got, want.value);
    }
    // The pattern word is the same in the luminance and the merge; the warp's last four place the
    // blocks of a zooming stage.
    const size_t lum = launchOf("Knl_Luminary_raw"), merge = launchOf("Knl_Fusion_new_raw2");
    ASSERT_LT(lum, fake.launchedKernels.size());
    ASSERT_LT(merge, fake.launchedKernels.size());
    EXPECT_EQ(fake.launchArgs[lum].at(11), fake.launchArgs[merge].at(16));
    const std::pair<const char*, size_t> counts[] = {
        {"Knl_warp_raw1", 17 + 4}, {"Knl_Luminary_raw", 16}, {"Knl_Fusion_new_raw2", 23}};
    for (const auto& [kernel, n] : counts) {
      const size_t at = launchOf(kernel);
      ASSERT_LT(at, fake.launchedKernels.size()) << kernel;
      EXPECT_EQ(fake.launchArgs[at].size(), n) << kernel;
    }
    // The warp runs over {H, H} in groups of 16 x 32, the luminance over {H, H, n}.
    const size_t warp = launchOf("Knl_warp_raw1");
    EXPECT_EQ(fake.globalSizes[warp], (std::array<size_t, 3>{H, H, 0}));
    EXPECT_EQ(fake.localSizes[warp], (std::array<size_t, 3>{16, 32, 0}));
    EXPECT_EQ(fake.globalSizes[lum], (std::array<size_t, 3>{H, H, 2}));
    EXPECT_EQ(fake.globalSizes[merge], (std::array<size_t, 3>{H, H, 0}));
    m.gpu->endRun();
  }
  unsetenv("VORTA_OPENCL");
}

// The merge's kernels take a run's arguments at its start and each block's before its launch, each
// logged under its own step; the two resize programs of the flow build with their own options.
TEST(PlevGpuFusion, ARunsArgumentsAreSetAtItsStartAndEachBlocksAtItsLaunch) {
  {
    const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
    const int rows = 64, cols = 64;
    testing::MergeScene m;
    startFakeMerge(m, rows, cols);
    m.aligned.input_ori = {plev::Mat(rows, cols, hx::HX_16SC1), plev::Mat(rows, cols, hx::HX_16SC1)};
    m.aligned.input = m.aligned.input_ori;
    m.aligned.corspd = {plev::Mat(rows / 2, cols / 2, hx::HX_32FC2),
                        plev::Mat(rows / 2, cols / 2, hx::HX_32FC2)};
    m.layout.warp_rects.frames = {{{0, 0, 32, 32}}, {{0, 0, 40, 40}}};
    plev::setQuantLut(m.run.plan, m.tables);
    plev::setNoiseModel(m.tables.rawA, m.tables.rawB, m.run.count, m.run.levels.noise_scale, m.run.frames);
    ASSERT_EQ(m.prepareOCLPara(), kOk);
    struct Case {
      bool atStart;  // the failing setting is the run's first, else the first block's
      const char* line;
    };
    for (const Case c : {Case{true, "func clSetKernelArg Ocl_demosaic_PPG failed!"},
                         Case{false, "func clSetKernelArg Ocl_demosaic_PPG_process failed!"}}) {
      cl::testing::fake().argFailures = c.atStart ? 1 : 0;
      ::testing::internal::CaptureStderr();
      const Status started = m.gpu->beginRun(m.oclRunInput());
      std::vector<int16_t> out(3 * 32 * 32);
      cl::testing::fake().argFailures = 1;
      const int before = cl::testing::fake().argCalls;
      const Status fused = c.atStart ? kOk : m.gpu->fuseBlock(m.oclBlockPlaces(), 0, out.data());
      const std::string text = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
      EXPECT_EQ(text.find("clSetKernelArg Ocl_demosaic_PPG failed!") == std::string::npos, !c.atStart)
          << text;
      // The step's line is the only one: the kernel prints no argument line of its own.
      EXPECT_EQ(text.find("argument "), std::string::npos) << text;
      EXPECT_EQ(text.find("func clSetKernelArg failed!"), std::string::npos) << text;
      EXPECT_EQ(started != kOk, c.atStart);
      EXPECT_EQ(fused != kOk, !c.atStart);
      // A block sets only its own arguments: the demosaic's frame, output and rectangle first.
      if (!c.atStart) {
        EXPECT_EQ(cl::testing::fake().argCalls - before, 1);
      }
      m.gpu->endRun();
    }
    cl::testing::fake().argFailures = 0;
    const int side = 256;
    const std::vector<plev::Mat> lum = {plev::Mat(side, side, hx::HX_16SC1),
                                        plev::Mat(side, side, hx::HX_16SC1)};
    std::vector<plev::Mat> flows(2);
    // Only the programs it built are looked at.
    static_cast<void>(m.gpu->denseFlow(lum, 2, plev::OclBlockFusion::disSettings(side, side, false), flows));
    const std::vector<std::string>& built = cl::testing::fake().buildOptions;
    for (const char* own :
         {" -D cn=1 -D WTV=float -D convertToWTV=convert_float", "-D INTER_LINEAR -D depth_test=5"})
      EXPECT_EQ(std::count_if(built.begin(), built.end(),
                              [&](const std::string& o) { return o.find(own) != std::string::npos; }),
                1)
          << own;
  }
  unsetenv("VORTA_OPENCL");
}

// The layer's flow entry linearises the frame it is given with the luminance kernel its record
// chooses, over the half-size plane, in the groups of the device's vendor, flushed at once. The plane is
// 256 wide, so that both vendors' groups divide it.
TEST(PlevGpuFusion, TheFlowEntryLaunchesTheRecordsLuminanceKernelInTheVendorsGroups) {
  struct Case {
    const char* vendor;
    uint8_t lsc;
    int32_t lensFlag;    // the flag of the record the grid is uploaded with
    int32_t lumFlag;     // the flag of the frame's own record, which chooses the kernel
    int32_t gridCols;    // the frame record's grid width; the uploaded grid is 3 x 3
    const char* kernel;  // null: no launch
    std::array<size_t, 3> local;
  };
  const Case cases[] = {
      {"ARM", 0, 1, 1, 3, "Knl_Luminary0", {4, 4, 0}},
      {"ARM", 1, 0, 0, 3, "Knl_Luminary1", {4, 4, 0}},
      {"QUALCOMM", 1, 1, 1, 3, "Knl_Luminary", {256, 1, 0}},
      {"Fake GPU Vendor", 0, 1, 1, 3, "Knl_Luminary0", {0, 0, 0}},
      {"ARM", 1, 2, 2, 3, nullptr, {}},
      // The grid's record and the frame's differ: the frame's own flag holds.
      {"ARM", 1, 0, 1, 3, "Knl_Luminary", {4, 4, 0}},
      {"QUALCOMM", 1, 1, 0, 3, "Knl_Luminary1", {256, 1, 0}},
      // A frame record naming a wider grid than the uploaded one would read past it.
      {"ARM", 1, 1, 1, 4, nullptr, {}},
  };
  setenv("VORTA_OPENCL", "auto", 1);
  const std::vector<float> gains(3 * 3, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + " lsc " + std::to_string(c.lsc) + " flags " +
                 std::to_string(c.lensFlag) + "/" + std::to_string(c.lumFlag) + " grid cols " +
                 std::to_string(c.gridCols));
    {
      const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
      cl::testing::resetFake({.vendor = c.vendor});
      plev::OclMfContext* ocl = plev::OclMfInit();
      plev::OclMfPara para;
      para.brows = 16, para.bcols = 512, para.depth = 14, para.rawsat = 16383, para.rawft = 0x1B;
      para.lsc = c.lsc, para.lum_flag = c.lensFlag;
      para.table_cols = para.table_rows = 3;
      for (const float*& plane : para.table) plane = gains.data();
      ASSERT_EQ(plev::OclMfLenshade(ocl, para), kOk);
      para.lum_flag = c.lumFlag, para.table_cols = c.gridCols;
      std::vector<int16_t> frame(16 * 512, 100);
      std::vector<float> flow(8 * 256 * 2);
      cl::testing::FakeState& fake = cl::testing::fake();
      const size_t before = fake.launchedKernels.size();
      fake.flushedAfter.clear();
      ::testing::internal::CaptureStderr();
      // The fake driver reads nothing back: the frame ends in a failed read, after its launch.
      EXPECT_NE(plev::OclMfDISProcess(ocl, frame.data(), 0, flow.data(), 0, para, 0, 1), kOk);
      const std::string log = ::testing::internal::GetCapturedStderr();
      if (c.kernel == nullptr) {
        EXPECT_EQ(fake.launchedKernels.size(), before);
        EXPECT_EQ(log.find("clSetKernelArg Luminary_kernel_ocl") != std::string::npos, c.gridCols == 3);
      } else {
        ASSERT_EQ(fake.launchedKernels.size(), before + 1);
        EXPECT_EQ(fake.launchedKernels[before], c.kernel);
        EXPECT_EQ(fake.localSizes[before], c.local);
        EXPECT_EQ(fake.globalSizes[before], (std::array<size_t, 3>{256, 8, 0}));
        EXPECT_EQ(fake.flushedAfter, std::vector<int>{fake.enqueueCalls});
      }
      EXPECT_EQ(plev::OclMfUnInit(ocl), 0);
    }
  }
  unsetenv("VORTA_OPENCL");
}

}  // namespace
}  // namespace vorta
