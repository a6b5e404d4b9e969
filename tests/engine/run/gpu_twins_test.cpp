// The engine's GPU routes on the machine's OpenCL device (VORTA_OPENCL=any): each route equals its CPU
// form on images whose rows are not packed, and whole shots give the picture of the CPU forms.

#include "engine/gpu_twins.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "burst_records.h"
#include "engine/engine.h"
#include "image/mqv/cv_view.h"
#include "runtime/opencl/fake_driver.h"
#include "runtime/opencl/runtime.h"
#include "stages/gpu/hdr_gpu.h"
#include "support/gpu_module.h"

namespace vorta {
namespace {

constexpr int kWidth = 404;
constexpr int kHeight = 302;

// An image of random values inside a larger block, so that its rows are not packed.
mqv::Mat strided(int rows, int cols, int type, int lo, int hi, uint32_t seed, mqv::Mat* block) {
  *block = mqv::Mat(rows + 2, cols + 5, type);
  cv::Mat view = mqv::cvView(*block);
  cv::theRNG().state = seed;
  cv::randu(view, lo, hi);
  return mqv::Mat(*block, mqv::Rect(3, 1, cols, rows));
}

bool same(const mqv::Mat& a, const mqv::Mat& b) {
  cv::Mat diff = mqv::cvView(a) != mqv::cvView(b);
  return cv::countNonZero(diff.reshape(1)) == 0;
}

// A 10-bit RAW record over `pixels`, black levels `black` to `black` + 3, with a descriptor that is
// not this memory's: the routes copy.
_tag_RAWImage raw10(const mqv::Mat& pixels, int32_t bayer, float ispGain, int black) {
  _tag_RAWImage r;
  r.i32Width = kWidth;
  r.i32Height = kHeight;
  r.step = static_cast<int32_t>(pixels.step);
  r.depth = 10;
  r.bayer = bayer;
  r.ispGain = ispGain;
  for (int c = 0; c < 4; ++c) r.lBlackLevel[c] = black + c;
  r.fd = 9;
  r.data = pixels.ptr<uint16_t>();
  return r;
}

class GpuRoutes : public testing::GpuModuleSuite {};

TEST_F(GpuRoutes, LowFrameDemosaicEqualsTheCpuFormInEveryPattern) {
  for (int pattern = 0; pattern < 4; ++pattern) {
    SCOPED_TRACE(pattern);
    mqv::Mat cpu_block, gpu_block;
    mqv::Mat cpu_raw = strided(kHeight, kWidth, mqv::MQV_16UC1, 2000, 2400, 5 + pattern, &cpu_block);
    mqv::Mat gpu_raw = strided(kHeight, kWidth, mqv::MQV_16UC1, 2000, 2400, 5 + pattern, &gpu_block);
    // A bright edge, so that the demosaic overshoots the 15-bit white.
    for (int y = 0; y < kHeight; ++y) {
      for (int x = kWidth / 2; x < kWidth; x += 1 + (y & 1)) {
        cpu_raw.ptr<uint16_t>(y)[x] = 32000;
        gpu_raw.ptr<uint16_t>(y)[x] = 32000;
      }
    }
    mqv::Mat cpu, gpu;
    ASSERT_EQ(low_raw_demosaic(nullptr, cpu_raw, cpu, pattern, 15), kOk);
    ASSERT_EQ(low_raw_demosaic(module_, gpu_raw, gpu, pattern, 15), kOk);
    EXPECT_TRUE(same(cpu_raw, gpu_raw));  // the green equilibration, in place
    EXPECT_TRUE(same(cpu, gpu));
    double top = 0;
    cv::minMaxLoc(mqv::cvView(cpu).reshape(1), nullptr, &top);
    EXPECT_EQ(top, 32767);

    // The multi-frame step's form: 14 bits, straight into three planes that are views.
    std::vector<mqv::Mat> blocks(6), cpu_planes, gpu_planes;
    for (int c = 0; c < 3; ++c) {
      cpu_planes.push_back(strided(kHeight, kWidth, mqv::MQV_16SC1, 0, 1, 20, &blocks[c]));
      gpu_planes.push_back(strided(kHeight, kWidth, mqv::MQV_16SC1, 0, 1, 20, &blocks[3 + c]));
    }
    mqv::Mat raw14_block;
    const mqv::Mat raw14 = strided(kHeight, kWidth, mqv::MQV_16SC1, -100, 16384, 21 + pattern, &raw14_block);
    ASSERT_EQ(demosaic_to_planes(nullptr, raw14, cpu_planes, pattern, 14), kOk);
    ASSERT_EQ(demosaic_to_planes(module_, raw14, gpu_planes, pattern, 14), kOk);
    for (int c = 0; c < 6; ++c) EXPECT_TRUE(same(blocks[c], blocks[(c + 3) % 6])) << c;
  }
}

TEST_F(GpuRoutes, RgbStagesEqualTheCpuFormsOnViews) {
  mqv::Mat blocks[8];
  // Linear fusion: the low plane into A, the high plane into B, the preview into P.
  mqv::Mat a0 = strided(kHeight, kWidth, mqv::MQV_16UC3, 0, 16384, 1, &blocks[0]);
  mqv::Mat b0 = strided(kHeight, kWidth, mqv::MQV_16UC3, 0, 16384, 2, &blocks[1]);
  mqv::Mat w = strided(kHeight, kWidth, mqv::MQV_8UC1, 0, 129, 3, &blocks[2]);
  mqv::Mat a1, b1, p0(kHeight / 4, kWidth / 4, mqv::MQV_8UC3), p1(kHeight / 4, kWidth / 4, mqv::MQV_8UC3);
  a0.copyTo(a1);
  b0.copyTo(b1);
  p0.setTo(0);
  p1.setTo(0);
  ASSERT_EQ(linear_fusion_down4(nullptr, a1, 2.0f, b1, 0.5f, w, 16, p1, 0.25f), kOk);
  ASSERT_EQ(linear_fusion_down4(module_, a0, 2.0f, b0, 0.5f, w, 16, p0, 0.25f), kOk);
  EXPECT_TRUE(same(a0, a1));
  EXPECT_TRUE(same(b0, b1));
  EXPECT_TRUE(same(p0, p1));

  // The reference alone: its high plane back into S, the low plane into L.
  mqv::Mat s0 = strided(kHeight, kWidth, mqv::MQV_16SC3, -100, 17000, 10, &blocks[0]);
  mqv::Mat s1, l0(kHeight, kWidth, mqv::MQV_16UC3), l1(kHeight, kWidth, mqv::MQV_16UC3);
  mqv::Mat q0(kHeight / 4, kWidth / 4, mqv::MQV_8UC3), q1(kHeight / 4, kWidth / 4, mqv::MQV_8UC3);
  s0.copyTo(s1);
  l0.setTo(0);  // the rows below the last whole block keep it
  l1.setTo(0);
  q0.setTo(0);
  q1.setTo(0);
  ASSERT_EQ(reference_down4(nullptr, s1, l1, 6.0f, 18, q1, 0.1f), kOk);
  ASSERT_EQ(reference_down4(module_, s0, l0, 6.0f, 18, q0, 0.1f), kOk);
  EXPECT_TRUE(same(s0, s1));
  EXPECT_TRUE(same(l0, l1));
  EXPECT_TRUE(same(q0, q1));

  // The low frame's colour pull.
  mqv::Mat low = strided(kHeight, kWidth, mqv::MQV_16UC3, 0, 32768, 4, &blocks[3]);
  mqv::Mat mask = strided(kHeight, kWidth, mqv::MQV_8UC1, 0, 256, 5, &blocks[4]);
  mqv::Mat low_cpu;
  low.copyTo(low_cpu);
  ASSERT_EQ(adjust_low_rgb(nullptr, low_cpu, mask), kOk);
  ASSERT_EQ(adjust_low_rgb(module_, low, mask), kOk);
  EXPECT_TRUE(same(low, low_cpu));

  // The low frame's noise backfill, with a noisy frame of its own row step.
  {
    mqv::Mat noisy_block, den_block, cells_block;
    const mqv::Mat noisy = strided(kHeight, kWidth, mqv::MQV_16SC1, -200, 16384, 14, &noisy_block);
    const mqv::Mat den0 = strided(kHeight, kWidth, mqv::MQV_16UC1, 0, 16384, 15, &den_block);
    const mqv::Mat cells = strided(kHeight, kWidth, mqv::MQV_8UC1, 0, 256, 16, &cells_block);
    mqv::Mat den1, before;
    den0.copyTo(den1);
    den0.copyTo(before);
    _tag_RAWImage ori;
    ori.data = noisy.ptr<uint16_t>();
    ori.i32Width = kWidth;
    ori.i32Height = kHeight;
    ori.step = static_cast<int32_t>(noisy.step);
    _tag_RAWImage gpu = ori, cpu = ori;
    gpu.data = den0.ptr<uint16_t>();
    gpu.step = static_cast<int32_t>(den0.step);
    cpu.data = den1.ptr<uint16_t>();
    cpu.step = static_cast<int32_t>(den1.step);
    const RawBackfill k{30, 60, 90, 10};
    ASSERT_EQ(backfill_raw(nullptr, ori, cpu, k, cells), kOk);
    ASSERT_EQ(backfill_raw(module_, ori, gpu, k, cells), kOk);
    EXPECT_TRUE(same(den0, den1));
    EXPECT_FALSE(same(den0, before));
  }

  // The RGB noise backfill, and its refusal of a plane of the wrong size on both routes.
  mqv::Mat den = strided(kHeight, kWidth, mqv::MQV_16SC3, 0, 16384, 6, &blocks[5]);
  mqv::Mat masks = strided(2 * kHeight, kWidth, mqv::MQV_8UC1, 0, 256, 7, &blocks[6]);
  std::vector<mqv::Mat> planes;
  for (int c = 0; c < 3; ++c) {
    planes.emplace_back(kHeight, kWidth, mqv::MQV_16SC1);
    cv::Mat view = mqv::cvView(planes.back());
    cv::randu(view, 0, 16384);
  }
  RgbBackfill k;
  k.bits = 14;
  k.base = 30;
  k.face = 60;
  k.sky = 80;
  mqv::Mat den_cpu;
  den.copyTo(den_cpu);
  ASSERT_EQ(backfill_rgb_channels(nullptr, planes, den_cpu, k, masks), kOk);
  ASSERT_EQ(backfill_rgb_channels(module_, planes, den, k, masks), kOk);
  EXPECT_TRUE(same(den, den_cpu));
  // The same noise interleaved, on the road of modes 4 and 5.
  mqv::Mat interleaved(kHeight, kWidth, mqv::MQV_16SC3);
  cv::Mat interleaved_view = mqv::cvView(interleaved);
  cv::merge(std::vector<cv::Mat>{mqv::cvView(planes[0]), mqv::cvView(planes[1]), mqv::cvView(planes[2])},
            interleaved_view);
  den_cpu.copyTo(den);  // both routes start again from the first backfill's result
  ASSERT_EQ(backfill_rgb(nullptr, interleaved, den_cpu, k, masks), kOk);
  ASSERT_EQ(backfill_rgb(module_, interleaved, den, k, masks), kOk);
  EXPECT_TRUE(same(den, den_cpu));
  planes[2] = mqv::Mat(planes[2], mqv::Rect(0, 0, kWidth - 2, kHeight));
  EXPECT_EQ(backfill_rgb_channels(module_, planes, den, k, masks), kInvalidArgument);
  EXPECT_TRUE(same(den, den_cpu));

  // The final scaling through the fusion's hook, on views; within 1 of the CPU form.
  mqv::Mat gray_block;
  const cv::Mat gray = mqv::cvView(strided(kHeight, kWidth, mqv::MQV_16UC1, 0, 65536, 8, &gray_block));
  cv::Mat A(kHeight, kWidth + 3, CV_32FC1), B(kHeight, kWidth + 3, CV_32FC1);
  cv::randu(A, -0.3f, 0.3f);
  cv::randu(B, -3000.0f, 3000.0f);
  cv::Mat high = mqv::cvView(strided(kHeight, kWidth, mqv::MQV_16UC3, 0, 2, 9, &blocks[7]));
  cv::Mat lowWide(kHeight, kWidth, CV_16UC3);
  cv::randu(lowWide, 0, 65535);
  cv::Mat high_cpu = high.clone();
  const cv::Rect rows(1, 0, kWidth, kHeight);
  scale_to_final_rgb14(gray, A(rows), B(rows), high_cpu, lowWide, 16, 16, 4.0f);
  ASSERT_EQ(final_scaling_gpu(module_, gray, A(rows), B(rows), high, lowWide, {}, 16, 16, 4.0f), kOk);
  cv::Mat diff;
  cv::absdiff(high, high_cpu, diff);
  double largest = 0;
  cv::minMaxLoc(diff.reshape(1), nullptr, &largest);
  EXPECT_LE(largest, 1.0);
}

TEST_F(GpuRoutes, DigitalGainsEqualTheCpuFormsOnStridedFrames) {
  for (const bool pedestal : {false, true}) {
    mqv::Mat cpu_block, gpu_block;
    const mqv::Mat cpu_pixels = strided(kHeight, kWidth, mqv::MQV_16UC1, 0, 1024, 11, &cpu_block);
    const mqv::Mat gpu_pixels = strided(kHeight, kWidth, mqv::MQV_16UC1, 0, 1024, 11, &gpu_block);
    _tag_RAWImage cpu = raw10(cpu_pixels, 1, 1.5f, 64);
    cpu.sensorGain = 2.0f;
    _tag_RAWImage gpu = raw10(gpu_pixels, 1, 1.5f, 64);
    gpu.sensorGain = 2.0f;
    if (pedestal) {
      ASSERT_EQ(digital_gain_aitolq_to14b(nullptr, cpu), kOk);
      ASSERT_EQ(digital_gain_aitolq_to14b(module_, gpu), kOk);
    } else {
      ASSERT_EQ(digital_gain_to14b(nullptr, cpu), kOk);
      ASSERT_EQ(digital_gain_to14b(module_, gpu), kOk);
    }
    EXPECT_TRUE(same(cpu_block, gpu_block)) << pedestal;  // the samples around the frame too
    EXPECT_EQ(gpu.depth, 14);
    EXPECT_EQ(gpu.sensorGain, cpu.sensorGain);
    EXPECT_EQ(gpu.lBlackLevel[0], cpu.lBlackLevel[0]);
    EXPECT_EQ(gpu.fd, 9);
  }
  // Lens shading with either treatment of values below black, through a gain map of its own pitch.
  for (const bool keep_below_black : {false, true}) {
    mqv::Mat cpu_block, gpu_block, lsc_block;
    const mqv::Mat cpu_pixels = strided(kHeight, kWidth, mqv::MQV_16UC1, 0, 1024, 12, &cpu_block);
    const mqv::Mat gpu_pixels = strided(kHeight, kWidth, mqv::MQV_16UC1, 0, 1024, 12, &gpu_block);
    const mqv::Mat lsc = strided(kHeight, kWidth, mqv::MQV_16SC1, 700, 3000, 13, &lsc_block);
    _tag_RAWImage cpu = raw10(cpu_pixels, 2, 1.25f, 60);
    _tag_RAWImage gpu = raw10(gpu_pixels, 2, 1.25f, 60);
    ASSERT_EQ(shade_to14b(nullptr, cpu, lsc, keep_below_black), kOk);
    ASSERT_EQ(shade_to14b(module_, gpu, lsc, keep_below_black), kOk);
    EXPECT_TRUE(same(cpu_block, gpu_block)) << keep_below_black;
    EXPECT_EQ(gpu.depth, 14);
  }
}

// A machine without a GPU keeps the run on the CPU; a GPU that fails to start ends the run.
TEST(GpuStart, NoGpuMeansTheCpuFormsAndAFailedStartIsTheRunsError) {
  {
    const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
    setenv("VORTA_OPENCL", "auto", 1);
    BRHDR_Handle handle;
    cl::testing::resetFake({.type = CL_DEVICE_TYPE_CPU});
    EXPECT_EQ(start_gpu_stages(&handle), kOk);
    EXPECT_EQ(gpu_module(handle), nullptr);
    cl::testing::resetFake({.platforms = 0});
    EXPECT_EQ(start_gpu_stages(&handle), kOk);
    EXPECT_EQ(gpu_module(handle), nullptr);
    for (const auto step : {cl::testing::StartStep::kContext, cl::testing::StartStep::kQueue}) {
      cl::testing::resetFake();
      cl::testing::fake().failAt = step;
      EXPECT_EQ(start_gpu_stages(&handle), CL_OUT_OF_HOST_MEMORY);
      EXPECT_EQ(gpu_module(handle), nullptr);
      EXPECT_EQ(cl::liveRuntimes(), 0);
    }
    cl::testing::resetFake();
    ASSERT_EQ(start_gpu_stages(&handle), kOk);
    EXPECT_NE(gpu_module(handle), nullptr);
    EXPECT_EQ(handle.ocl_enable, 1);
    stop_gpu_stages(&handle);
    EXPECT_EQ(gpu_module(handle), nullptr);
    EXPECT_EQ(handle.ocl_enable, 1);  // stays after the run
    EXPECT_EQ(cl::liveRuntimes(), 0);
    EXPECT_TRUE(cl::releaseIdleDevice());
  }
  setenv("VORTA_OPENCL", "any", 1);
}

// The fusion's final scaling reaches its five planes by their descriptors, in the stage's order (gray,
// A, B, high, low), when each is packed and has one; a view or a plane without a descriptor makes the
// stage copy all five. The driver imports dma-bufs and fails every map: the shared planes need no map
// and the stage runs, the copied ones stop at their first map.
TEST(GpuFinalScaling, ImportsThePlanesByTheirDescriptors) {
  {
    const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
    setenv("VORTA_OPENCL", "auto", 1);
    cl::testing::resetFake({.vendor = "ARM"});
    int status = -1;
    OclPPGModule* module = OclPPGInit(&status);
    ASSERT_EQ(status, kOk);
    constexpr int kRows = 6, kCols = 10;
    cv::Mat gray(kRows, kCols, CV_16UC1, cv::Scalar(500)), A(kRows, kCols, CV_32FC1, cv::Scalar(0));
    cv::Mat B = A.clone(), wideA(kRows, kCols + 2, CV_32FC1, cv::Scalar(0));
    cv::Mat high(kRows, kCols, CV_16UC3, cv::Scalar::all(0)), low(kRows, kCols, CV_16UC3, cv::Scalar::all(9));
    const FinalScalingFds fds{.full_gray = 13, .A = 21, .B = 22, .bgr_high = 12, .bgr_low = 11};
    const size_t gray_bytes = kRows * kCols * 2, plane_bytes = kRows * kCols * 4, bgr_bytes = 3 * gray_bytes;
    struct Case {
      const char* what;
      cv::Mat A;
      FinalScalingFds fds;
      std::vector<std::pair<int, size_t>> imports;
      bool runs;
    };
    FinalScalingFds no_b = fds;
    no_b.B = 0;
    const Case cases[] = {
        {"shared planes",
         A,
         fds,
         {{13, gray_bytes}, {21, plane_bytes}, {22, plane_bytes}, {12, bgr_bytes}, {11, bgr_bytes}},
         true},
        {"A a view", wideA(cv::Rect(1, 0, kCols, kRows)), fds, {}, false},
        {"B in plain memory", A, no_b, {}, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      cl::testing::fake().imports.clear();
      EXPECT_EQ(final_scaling_gpu(module, gray, c.A, B, high, low, c.fds, 16, 16, 4.0f) == kOk, c.runs);
      EXPECT_EQ(cl::testing::fake().imports, c.imports);
      EXPECT_EQ(cl::testing::fake().liveMems, 1);  // the module's own table only
    }
    OclPPGUnInit(module);
    EXPECT_TRUE(cl::releaseIdleDevice());
  }
  setenv("VORTA_OPENCL", "any", 1);
}

// One shot of a road on the CPU forms (VORTA_OPENCL=off) or the GPU device; the log of the run.
std::string run_shot(int force_mode, const char* opencl, test::EngineShot& shot, sim::Burst& burst) {
  test::fill_engine_shot(burst, shot);
  shot.param.force_mode = force_mode;
  shot.param.loglevel = 2;
  setenv("VORTA_OPENCL", opencl, 1);
  BRHDR_Handle* h = nullptr;
  EXPECT_EQ(BrisenHDR_Init(nullptr, &h, &shot.param), kOk);
  EXPECT_EQ(BrisenHDR_Init_Step2(nullptr, h, &shot.param), kOk);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(BrisenHDR_RGB_Run(nullptr, h, &shot.frames, &shot.param, &shot.out, nullptr, nullptr), kOk);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(BrisenHDR_Uninit(nullptr, h), kOk);
  return log;
}

TEST(GpuShot, TheGpuStagesGiveTheCpuFormsPicture) {
  // The reference road (low-frame demosaic, colour pull, linear fusion, final scaling, RGB backfill)
  // and the Tolq road (its digital gains on the step's own module).
  for (const int mode : {2, 3}) {
    SCOPED_TRACE(mode);
    sim::BurstConfig config;
    config.evs = {-4.0f, -2.0f, 0.0f, 0.0f, 0.0f};
    sim::Burst cpu_burst = sim::simulateBurst(config);
    sim::Burst gpu_burst = sim::simulateBurst(config);
    test::EngineShot cpu, gpu;
    const std::string cpu_log = run_shot(mode, "off", cpu, cpu_burst);
    const std::string gpu_log = run_shot(mode, "any", gpu, gpu_burst);
    EXPECT_EQ(cpu_log.find("pHandle->ocl_handle="), std::string::npos);
    EXPECT_NE(gpu_log.find("pHandle->ocl_handle="), std::string::npos);
    EXPECT_EQ(gpu_log.find("OpenCL Error"), std::string::npos) << gpu_log;
    ASSERT_EQ(cpu.y.size(), gpu.y.size());
    int largest = 0;
    for (size_t i = 0; i < cpu.y.size(); ++i) largest = std::max(largest, std::abs(cpu.y[i] - gpu.y[i]));
    for (size_t i = 0; i < cpu.uv.size(); ++i) largest = std::max(largest, std::abs(cpu.uv[i] - gpu.uv[i]));
    EXPECT_LE(largest, 1);
  }
}

}  // namespace
}  // namespace vorta
