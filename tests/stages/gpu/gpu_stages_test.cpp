// Each GPU stage against its CPU form on the machine's OpenCL device (VORTA_OPENCL=any), on frames
// of 1004 x 754 and, for the Bayer stages, in all four patterns: every stage gives the same values
// (the final scaling, a float stage, on a device with double precision, as the machine's is).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/opencl/cl_api.h"
#include "runtime/opencl/entry_table.h"
#include "runtime/opencl/failing_driver.h"
#include "runtime/opencl/fake_driver.h"
#include "runtime/opencl/runtime.h"
#include "stages/fusion/gain_map.h"
#include "stages/gpu/hdr_gpu.h"
#include "stages/pixels/channel_mosaic.h"
#include "stages/pixels/noise_backfill.h"
#include "stages/raw/demosaic.h"
#include "stages/raw/gamma_lut.h"
#include "stages/raw/linear_fusion_scale.h"
#include "stages/raw/normalize14.h"
#include "stages/raw/yuv_output.h"
#include "support/gpu_module.h"

namespace vorta {
namespace {

constexpr int kWidth = 1004;
constexpr int kHeight = 754;
constexpr size_t kPixels = size_t{kWidth} * kHeight;
constexpr uint32_t kPatternWords[4] = {0x16161616u, 0x49494949u, 0x61616161u, 0x94949494u};

template <typename T>
std::vector<T> randomValues(size_t count, int lo, int hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> value(lo, hi);
  std::vector<T> out(count);
  for (T& v : out) v = static_cast<T>(value(rng));
  return out;
}

// A mask that is 0 on about half the pixels and any byte elsewhere.
std::vector<uint8_t> sparseMask(size_t count, uint32_t seed) {
  std::vector<uint8_t> mask = randomValues<uint8_t>(count, -255, 255, seed);
  for (uint8_t& m : mask) m = static_cast<int8_t>(m) < 0 ? 0 : m;
  return mask;
}

class GpuStages : public testing::GpuModuleSuite {};

TEST_F(GpuStages, PpgDemosaicEqualsTheCpuFormInEveryPattern) {
  constexpr uint32_t kBits = 15;
  constexpr int kTop = (1 << kBits) - 1;
  for (int pattern = 0; pattern < 4; ++pattern) {
    SCOPED_TRACE(pattern);
    // Signed samples, a few of them negative: both forms read those as 0.
    std::vector<int16_t> raw = randomValues<int16_t>(kPixels, -300, kTop, 10 + pattern);
    mqv::Mat rawMat(kHeight, kWidth, mqv::MQV_16SC1, raw.data());
    mqv::Mat cpu;
    raw_engine::makeDemosaic(rawMat, cpu, pattern, 2, kBits);

    std::vector<uint16_t> planes[3];
    for (auto& p : planes) p.assign(kPixels, 0xABCD);
    void* planePtrs[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
    const int fds[3] = {5, 6, 7};  // not read: the raw frame has no descriptor
    ASSERT_EQ(ppg_demosaic_ocl(module_, reinterpret_cast<uint16_t*>(raw.data()), 0, planePtrs, fds, kWidth,
                               kHeight, kPatternWords[pattern], kBits),
              kOk);
    int mismatches = 0;
    for (int y = 0; y < kHeight; ++y) {
      const uint16_t* px = cpu.ptr<uint16_t>(y);
      for (int x = 0; x < kWidth; ++x) {
        for (int c = 0; c < 3; ++c) {
          const int expected = px[3 * x + c];
          if (planes[c][static_cast<size_t>(y) * kWidth + x] != expected && ++mismatches < 5) {
            ADD_FAILURE() << "plane " << c << " at " << y << "," << x << ": "
                          << planes[c][static_cast<size_t>(y) * kWidth + x] << " vs " << expected;
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST_F(GpuStages, GreenEquilibrationEqualsTheCpuFormInEveryPattern) {
  for (int pattern = 0; pattern < 4; ++pattern) {
    SCOPED_TRACE(pattern);
    // A gentle slope with the two greens apart and noise of changing strength, so that the pass acts
    // on some pixels and leaves others; the lower half is a highlight clipped at the top of 15 bits,
    // where the estimates overshoot.
    std::mt19937 rng(20 + pattern);
    std::uniform_int_distribution<int> noise(-12, 12);
    const BayerLayout layout{pattern};
    std::vector<uint16_t> frame(kPixels);
    for (int y = 0; y < kHeight; ++y) {
      const bool clipped = y >= kHeight / 2;
      for (int x = 0; x < kWidth; ++x) {
        const CfaColour c = layout.colour(BayerLayout::phase(y, x));
        const int offset = c == CfaColour::kGr ? 40 : c == CfaColour::kGb ? -40 : 0;
        const int strength = 1 + (x / 64 + y / 64) % 8;
        frame[static_cast<size_t>(y) * kWidth + x] = static_cast<uint16_t>(
            std::min((clipped ? 32300 + x / 4 : 3000 + x) + (y / 3) + offset + strength * noise(rng), 32767));
      }
    }
    std::vector<uint16_t> cpu = frame;
    std::vector<uint16_t> scratch(size_t{kHeight} * ((kWidth + 1) / 2));
    mqv::Mat cpuMat(kHeight, kWidth, mqv::MQV_16UC1, cpu.data());
    mqv::Mat scratchMat(kHeight, (kWidth + 1) / 2, mqv::MQV_16UC1, scratch.data());
    raw_engine::green_equilibrate(cpuMat, scratchMat, 0.6f, pattern);
    ASSERT_NE(cpu, frame);  // the fixture makes the pass act

    std::vector<uint16_t> gpu = frame;
    ASSERT_EQ(green_equilibrate_ocl(module_, gpu.data(), 0, kWidth, kHeight, nullptr, 0, pattern, 0.6f), kOk);
    EXPECT_EQ(gpu, cpu);
    EXPECT_EQ(*std::max_element(cpu.begin(), cpu.end()), 32767);  // no green past the signed top
    // At the threshold nothing runs.
    ASSERT_EQ(green_equilibrate_ocl(nullptr, gpu.data(), 0, kWidth, kHeight, nullptr, 0, pattern, 0.001f),
              kOk);
  }
}

TEST_F(GpuStages, DigitalGainsEqualTheCpuForms) {
  struct Case {
    int depth;
    int32_t black;  // the first level; the others differ by colour
    float ispGain;
  };
  const Case cases[] = {{10, 64, 1.5f}, {10, 960, 1.0f}, {12, 1000, 2.25f}, {16, 4096, 1.25f}};
  for (const bool pedestal : {false, true}) {
    for (const Case& c : cases) {
      for (int pattern = 0; pattern < 4; ++pattern) {
        SCOPED_TRACE(::testing::Message() << pedestal << " depth " << c.depth << " pattern " << pattern);
        std::vector<uint16_t> samples = randomValues<uint16_t>(kPixels, 0, (1 << c.depth) - 1, 30 + pattern);
        _tag_RAWImage cpu;
        cpu.i32Width = kWidth;
        cpu.i32Height = kHeight;
        cpu.depth = c.depth;
        cpu.bayer = pattern;
        cpu.ispGain = c.ispGain;
        cpu.sensorGain = 3.0f;
        for (int k = 0; k < 4; ++k) cpu.lBlackLevel[k] = c.black + 2 * k;
        _tag_RAWImage gpu = cpu;
        std::vector<uint16_t> gpuSamples = samples;
        cpu.data = samples.data();
        gpu.data = gpuSamples.data();
        if (pedestal) {
          apply_digitalgain_aitolq_to14b(cpu);
          ASSERT_EQ(apply_digitalgain_aitolq_to14b_ocl(module_, gpu), kOk);
        } else {
          apply_digitalgain_to14b(cpu);
          ASSERT_EQ(apply_digitalgain_to14b_ocl(module_, gpu), kOk);
        }
        EXPECT_EQ(gpuSamples, samples);
        EXPECT_EQ(gpu.depth, 14);
        EXPECT_EQ(std::memcmp(gpu.lBlackLevel, cpu.lBlackLevel, sizeof(cpu.lBlackLevel)), 0);
        EXPECT_EQ(gpu.ispGain, cpu.ispGain);
        EXPECT_EQ(gpu.sensorGain, cpu.sensorGain);
      }
    }
  }
}

// Both RGB forms: the noisy image as three planes and as one interleaved image.
TEST_F(GpuStages, RgbNoiseBackfillEqualsTheCpuForm) {
  struct Case {
    int base, face, sky;
  };
  for (const Case& c : {Case{40, 10, 70}, Case{100, 100, 100}, Case{0, 50, 20}}) {
    SCOPED_TRACE(c.base);
    std::vector<int16_t> den = randomValues<int16_t>(3 * kPixels, 0, 16383, 41);
    std::vector<int16_t> noisy[3];
    for (int k = 0; k < 3; ++k) noisy[k] = randomValues<int16_t>(kPixels, -200, 16600, 42 + k);
    std::vector<uint8_t> masks = sparseMask(2 * kPixels, 45);

    std::vector<int16_t> cpu = den;
    mqv::Mat cpuMat(kHeight, kWidth, mqv::MQV_16SC3, cpu.data());
    std::vector<mqv::Mat> planes;
    for (auto& p : noisy) planes.emplace_back(kHeight, kWidth, mqv::MQV_16SC1, p.data());
    mqv::Mat maskMat(2 * kHeight, kWidth, mqv::MQV_8UC1, masks.data());
    RgbBackfill k;
    k.bits = 14;
    k.base = c.base;
    k.face = c.face;
    k.sky = c.sky;
    ASSERT_EQ(backfill_rgb_lumnoise_channel_with_mask(planes, cpuMat, k, maskMat), kOk);

    std::vector<int16_t> gpu = den;
    void* noisyPtrs[3] = {noisy[0].data(), noisy[1].data(), noisy[2].data()};
    const int fds[3] = {0, 0, 0};
    ASSERT_EQ(backfill_rgb_lumnoise_channel_with_mask_ocl(
                  module_, noisyPtrs, fds, reinterpret_cast<uint16_t*>(gpu.data()), 0, kWidth, kHeight, 14,
                  c.base, c.face, c.sky, masks.data(), 0),
              kOk);
    EXPECT_EQ(gpu, cpu);

    // The same noise as one interleaved image.
    std::vector<int16_t> interleaved(3 * kPixels);
    for (size_t i = 0; i < kPixels; ++i) {
      for (int c = 0; c < 3; ++c) interleaved[3 * i + c] = noisy[c][i];
    }
    std::vector<int16_t> gpuInterleaved = den;
    ASSERT_EQ(backfill_rgb_lumnoise_with_mask_ocl(
                  module_, interleaved.data(), 0, reinterpret_cast<uint16_t*>(gpuInterleaved.data()), 0,
                  kWidth, kHeight, 14, c.base, c.face, c.sky, masks.data(), 0),
              kOk);
    std::vector<int16_t> cpuInterleaved = den;
    mqv::Mat cpuInterleavedMat(kHeight, kWidth, mqv::MQV_16SC3, cpuInterleaved.data());
    ASSERT_EQ(backfill_rgb_lumnoise_with_mask(mqv::Mat(kHeight, kWidth, mqv::MQV_16SC3, interleaved.data()),
                                              cpuInterleavedMat, k, maskMat),
              kOk);
    EXPECT_EQ(gpuInterleaved, cpuInterleaved);
  }
}

TEST_F(GpuStages, RawNoiseBackfillEqualsTheCpuForm) {
  const RawBackfill cases[] = {{40, 10, 70, 20}, {0, 100, 50, 0}, {100, 100, 100, 100}};
  for (const RawBackfill& k : cases) {
    SCOPED_TRACE(k.base);
    // The noisy frame has its own row pitch; negatives in it count as 0.
    constexpr int kNoisyPitch = kWidth + 4;
    std::vector<int16_t> noisy = randomValues<int16_t>(size_t{kNoisyPitch} * kHeight, -300, 16383, 46);
    std::vector<uint16_t> den = randomValues<uint16_t>(kPixels, 0, 16383, 47);
    std::vector<uint8_t> masks = sparseMask(3 * kPixels / 4, 48);
    _tag_RAWImage ori;
    ori.data = reinterpret_cast<uint16_t*>(noisy.data());
    ori.i32Width = kWidth;
    ori.i32Height = kHeight;
    ori.step = 2 * kNoisyPitch;
    _tag_RAWImage cpu = ori;
    std::vector<uint16_t> cpuDen = den;
    cpu.data = cpuDen.data();
    cpu.step = 2 * kWidth;
    ASSERT_EQ(
        backfill_raw_noise_with_mask(ori, cpu, k, mqv::Mat(1, 3 * kPixels / 4, mqv::MQV_8UC1, masks.data())),
        kOk);
    std::vector<uint16_t> gpuDen = den;
    ASSERT_EQ(backfill_raw_noise_with_mask_ocl(module_, ori.data, 0, ori.step, gpuDen.data(), 0, 0, kWidth,
                                               kHeight, k.base, k.face, k.sky, k.ghost, masks.data(), 0),
              kOk);
    EXPECT_EQ(gpuDen, cpuDen);
    if (k.base == 100 && k.ghost == 100) {
      EXPECT_EQ(gpuDen, den);
    }
  }
}

TEST_F(GpuStages, LinearFusionScalingFollowsItsWorkedValues) {
  // The fraction bits of the scales: r = round(log2(max(sA, sB))), 10 up to r = 6, then 16 - r.
  struct Shift {
    float sA, sB;
    int sh;
  };
  for (const Shift& c :
       {Shift{90.0f, 1.0f, 10}, Shift{1.0f, 91.0f, 9}, Shift{200.0f, 3.0f, 8}, Shift{1.0f, 1.0f, 10}})
    EXPECT_EQ(linear_fusion_shift(c.sA, c.sB), c.sh) << c.sA << " " << c.sB;

  // Two 4 x 4 blocks, worked by hand: sA = 100.3 gives r = 7, sh = 9, qA = trunc(512 x 100.3 + 0.5)
  // = 51354 (in Q10 it would be 102707, and a = 100299 where this gives 100300), qB = 512, qP = 10,
  // n = 24. Row y of both blocks has the weight 0, 128, 64 or 200 (200 extrapolates below 0); every
  // pixel of a block has the same A, every pixel the same B. f = (b w + a (128 - w) + 64) >> 7.
  constexpr int w = 8, h = 4;
  constexpr uint16_t kA[2][3] = {{1000, 2000, 37}, {40000, 0, 16383}};
  constexpr uint16_t kB[3] = {9000, 50000, 3};
  constexpr uint8_t kWeight[h] = {0, 128, 64, 200};
  // f & 0xFFFF and (f >> 16) & 0xFFFF, by block, row and channel: block 0's f are
  // {100300, 200601, 3711}, {9000, 50000, 3}, {54650, 125301, 1857}, {-42356, -34713, -2083}.
  constexpr uint16_t kLow[2][h][3] = {
      {{34764, 3993, 3711}, {9000, 50000, 3}, {54650, 59765, 1857}, {23180, 30823, 63453}},
      {{14335, 0, 4827}, {9000, 50000, 3}, {44436, 25000, 35183}, {51055, 12589, 58730}}};
  constexpr uint16_t kHigh[2][h][3] = {{{1, 3, 0}, {0, 0, 0}, {0, 1, 0}, {65535, 65535, 65535}},
                                       {{61, 0, 25}, {0, 0, 0}, {30, 0, 12}, {65501, 1, 65521}}};
  // The blocks' sums of f (486376, 1364756, 13952 and 15155368, 612500, 6162140) give the table
  // indices ((sum >> 8) x 10) >> 10.
  constexpr int kIndex[2][3] = {{18, 52, 0}, {578, 23, 235}};

  std::vector<uint16_t> a(3 * w * h), b(3 * w * h);
  std::vector<uint8_t> weights(w * h), preview(3 * 2, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      weights[y * w + x] = kWeight[y];
      for (int c = 0; c < 3; ++c) {
        a[3 * (y * w + x) + c] = kA[x / 4][c];
        b[3 * (y * w + x) + c] = kB[c];
      }
    }
  }
  ASSERT_EQ(bgr_scale_linearfusion_separate_down4_ocl(module_, a.data(), 0, b.data(), 0, w, h, weights.data(),
                                                      0, 24, preview.data(), 0, preview_gamma_lut.data(), 2,
                                                      1, 100.3f, 1.0f, 0.01f),
            kOk);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(::testing::Message() << "row " << y << " column " << x << " channel " << c);
        EXPECT_EQ(a[3 * (y * w + x) + c], kLow[x / 4][y][c]);
        EXPECT_EQ(b[3 * (y * w + x) + c], kHigh[x / 4][y][c]);
      }
    }
  }
  for (int block = 0; block < 2; ++block) {
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(preview[3 * block + c], preview_gamma_lut[kIndex[block][c]] >> 6) << block << " " << c;
  }
}

TEST_F(GpuStages, ReferenceScalingEqualsTheCpuForm) {
  for (const float s : {0.75f, 16.0f}) {
    SCOPED_TRACE(s);
    const int pc = kWidth / 4, pr = kHeight / 4;
    // Negative and over-white samples too: both forms take them as 0 and 16383.
    std::vector<int16_t> src = randomValues<int16_t>(3 * kPixels, -500, 17000, 55);
    std::vector<uint16_t> low(3 * kPixels, 0x5A5A);
    std::vector<uint8_t> p(size_t{3} * pc * pr, 0);
    std::vector<int16_t> cs = src;
    std::vector<uint16_t> cl = low;
    std::vector<uint8_t> cp = p;
    mqv::Mat S(kHeight, kWidth, mqv::MQV_16SC3, cs.data()), L(kHeight, kWidth, mqv::MQV_16UC3, cl.data());
    mqv::Mat P(pr, pc, mqv::MQV_8UC3, cp.data());
    bgr16_to_bgr32_scale_separate_down4(S, L, s, 20, P, 0.05f);
    ASSERT_EQ(
        bgr16_to_bgr32_scale_separate_down4_ocl(module_, src.data(), 0, low.data(), 0, kWidth, kHeight, 20,
                                                p.data(), 0, preview_gamma_lut.data(), pc, pr, s, 0.05f),
        kOk);
    EXPECT_EQ(src, cs);
    EXPECT_EQ(low, cl);
    EXPECT_EQ(p, cp);
  }
}

TEST_F(GpuStages, ShadedDigitalGainsEqualTheCpuForms) {
  for (const bool keep_below_black : {false, true}) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      SCOPED_TRACE(::testing::Message() << keep_below_black << " pattern " << pattern);
      std::vector<uint16_t> samples = randomValues<uint16_t>(kPixels, 0, 4095, 90 + pattern);
      // Gains of 0.5 .. 4 in Q10, with a row pitch wider than the frame.
      constexpr int kGainPitch = kWidth + 6;
      std::vector<int16_t> gains = randomValues<int16_t>(size_t{kGainPitch} * kHeight, 512, 4096, 95);
      _tag_RAWImage cpu;
      cpu.i32Width = kWidth;
      cpu.i32Height = kHeight;
      cpu.depth = 12;
      cpu.bayer = pattern;
      cpu.ispGain = 1.75f;
      for (int k = 0; k < 4; ++k) cpu.lBlackLevel[k] = 256 + 3 * k;
      _tag_RAWImage gpu = cpu;
      std::vector<uint16_t> gpuSamples = samples;
      cpu.data = samples.data();
      gpu.data = gpuSamples.data();
      const mqv::Mat lsc(kHeight, kWidth, mqv::MQV_16SC1, gains.data(), kGainPitch * 2);
      if (keep_below_black)
        apply_lsc_digitalgain_to14b_ob(cpu, lsc);
      else
        apply_lsc_digitalgain_to14b(cpu, lsc);
      ASSERT_EQ(apply_lsc_digitalgain_to14b_ocl(module_, gpu, gains.data(), 0, kGainPitch, keep_below_black),
                kOk);
      EXPECT_EQ(gpuSamples, samples);
      EXPECT_EQ(gpu.depth, 14);
      EXPECT_EQ(std::memcmp(gpu.lBlackLevel, cpu.lBlackLevel, sizeof(cpu.lBlackLevel)), 0);
      EXPECT_EQ(gpu.ispGain, cpu.ispGain);
    }
  }
}

TEST_F(GpuStages, FinalScalingEqualsTheCpuForm) {
  constexpr int kBgrBits = 16, kLutBits = 16;
  std::mt19937 rng(61);
  std::uniform_real_distribution<float> slope(-0.3f, 0.3f), offset(-3000.0f, 3000.0f);
  cv::Mat gray(kHeight, kWidth, CV_16UC1), A(kHeight, kWidth, CV_32FC1), B(kHeight, kWidth, CV_32FC1);
  cv::randu(gray, 0, 65535);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      A.at<float>(y, x) = slope(rng);
      B.at<float>(y, x) = offset(rng);
    }
  }
  cv::Mat high(kHeight, kWidth, CV_16UC3), low(kHeight, kWidth, CV_16UC3);
  // Wide samples of 17 bits, so that most results fall inside the 14-bit range.
  cv::randu(high, 0, 2);
  cv::randu(low, 0, 65535);
  for (const float cap : {4.0f, 16.0f}) {
    SCOPED_TRACE(cap);
    cv::Mat cpu = high.clone(), gpu = high.clone();
    scale_to_final_rgb14(gray, A, B, cpu, low, kBgrBits, kLutBits, cap);
    ASSERT_EQ(scale_to_final_rgb14_gpu(module_, gray, A, B, gpu, low, {}, kBgrBits, kLutBits, cap), kOk);
    EXPECT_EQ(cv::countNonZero(cpu.reshape(1) != gpu.reshape(1)), 0);
    EXPECT_GT(cv::countNonZero(cpu.reshape(1) != high.reshape(1)), 0);
  }
}

TEST_F(GpuStages, LowFrameAdjustmentEqualsTheCpuForm) {
  std::vector<uint16_t> bgr = randomValues<uint16_t>(3 * kPixels, 0, 40000, 71);
  std::vector<uint8_t> mask = sparseMask(kPixels, 72);
  std::vector<uint16_t> cpu = bgr;
  adjust_lowImg_rgb(mqv::Mat(kHeight, kWidth, mqv::MQV_16UC3, cpu.data()),
                    mqv::Mat(kHeight, kWidth, mqv::MQV_8UC1, mask.data()));
  ASSERT_EQ(adjust_lowImg_rgb_ocl(module_, bgr.data(), 0, kWidth, kHeight, 15, mask.data(), 0), kOk);
  EXPECT_EQ(bgr, cpu);
}

TEST_F(GpuStages, YuvOutputEqualsTheCpuForm) {
  struct Case {
    bool isSigned;
    int width, height;
  };
  const float ccm[9] = {1.6f, -0.5f, -0.1f, -0.2f, 1.4f, -0.2f, 0.1f, -0.7f, 1.6f};
  std::vector<uint16_t> lut = randomValues<uint16_t>(1024, 0, 1023, 101);
  std::sort(lut.begin(), lut.end());
  // An odd size leaves the last column and row out of the planes, as the CPU form does.
  for (const Case& c : {Case{false, kWidth, kHeight}, Case{true, 1001, 753}}) {
    SCOPED_TRACE(c.width);
    const size_t pixels = static_cast<size_t>(3 * c.width) * c.height;
    std::vector<uint16_t> bgr = c.isSigned ? randomValues<uint16_t>(pixels, -400, 16383, 102)
                                           : randomValues<uint16_t>(pixels, 0, 16383, 102);
    const int yPitch = c.width + 7, uvPitch = c.width + 3;
    std::vector<uint16_t> y(static_cast<size_t>(yPitch) * c.height, 0xABCD);
    std::vector<uint16_t> uv(static_cast<size_t>(uvPitch) * (c.height / 2), 0xABCD);
    std::vector<uint16_t> cpuBgr = bgr, cpuY = y, cpuUv = uv;
    mqv::Mat bgrMat(c.height, c.width, c.isSigned ? mqv::MQV_16SC3 : mqv::MQV_16UC3, cpuBgr.data());
    mqv::Mat yMat(c.height, c.width, mqv::MQV_16UC1, cpuY.data(), 2 * yPitch);
    mqv::Mat uvMat(c.height / 2, c.width, mqv::MQV_16UC1, cpuUv.data(), 2 * uvPitch);
    convert_bgr_to_yuv(bgrMat, yMat, uvMat, 14, 10, ccm, lut.data());
    ASSERT_EQ(convert_bgr_to_yuv_ocl(module_, bgr.data(), 0, c.isSigned, c.width, c.height, y.data(), 0,
                                     yPitch, uv.data(), 0, uvPitch, 14, 10, ccm, lut.data()),
              kOk);
    EXPECT_EQ(bgr, cpuBgr);
    EXPECT_EQ(y, cpuY);
    EXPECT_EQ(uv, cpuUv);
  }
}

TEST_F(GpuStages, FailuresReturnAnErrorAndLeaveTheCallersMemory) {
  std::vector<uint16_t> raw = randomValues<uint16_t>(kPixels, 0, 16383, 81);
  std::vector<uint16_t> planes[3];
  for (auto& p : planes) p.assign(kPixels, 7);
  void* planePtrs[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
  const int noFds[3] = {0, 0, 0};
  // A filter word of no pattern: merge and green run, the blue step has no kernel.
  EXPECT_EQ(ppg_demosaic_ocl(module_, raw.data(), 0, planePtrs, noFds, kWidth, kHeight, 0x12345678u, 15),
            CL_INVALID_KERNEL);
  // A descriptor on a device that cannot import one: an error, never a silent copy.
  const int fds[3] = {5, 6, 7};
  EXPECT_NE(ppg_demosaic_ocl(module_, raw.data(), 4, planePtrs, fds, kWidth, kHeight, kPatternWords[0], 15),
            kOk);
  // Frames the kernels cannot cover.
  EXPECT_EQ(ppg_demosaic_ocl(module_, raw.data(), 0, planePtrs, noFds, 7, 8, kPatternWords[0], 15),
            CL_INVALID_VALUE);
  for (const auto& p : planes)
    EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](uint16_t v) { return v == 7; }));
}

// The module's lines as the log writes them.
std::string logged(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) (text += "I/VORTAHDR_CL:: ") += line;
  return text;
}

constexpr const char* kMergeArgument =
    "OpenCL Error: func clSetKernelArg Ocl_PPG_Merge failed! error code = ";

// The two failure schemes on the machine's driver with its launches or kernel arguments failing,
// whole logs compared: the demosaic stops at its first failing kernel, green equilibration goes on to
// its second and ors the codes. A kernel whose argument failed is never enqueued, and no line but
// the stage's labelled ones is written.
TEST_F(GpuStages, KernelFailuresFollowTheStagesScheme) {
  using cl::testing::DriverCall;
  using cl::testing::failingDriver;
  ASSERT_EQ(cl::testing::loadFailingDriver(), kOk);
  const cl::ScopedEntryTable entries(cl::testing::failingEntries());
  const int launch = static_cast<int>(DriverCall::kLaunch);
  constexpr int w = 64, h = 16;
  constexpr int kMergeArguments = 9, kGreenArguments = 9;
  std::vector<uint16_t> raw = randomValues<uint16_t>(size_t{w} * h, 0, 16383, 91);
  std::vector<uint16_t> planes[3];
  for (auto& p : planes) p.assign(size_t{w} * h, 7);
  void* planePtrs[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
  const int noFds[3] = {0, 0, 0};
  const std::string badArgument = std::to_string(CL_INVALID_ARG_VALUE) + ".\n";
  struct Case {
    const char* what;
    uint32_t word;
    int launchFailFrom, argumentFailFrom;
    Status status;
    int launches;
    std::string lines;
  };
  const Case demosaics[] = {
      {"a word of no pattern: merge and green run, the blue step has no kernel", 0x12345678u, 0, 0,
       CL_INVALID_KERNEL, 2, logged({"Process Error: Ocl_Inter_PPG_B\n", "Process Error: OclPPG\n"})},
      {"the merge's enqueue fails", kPatternWords[0], 1, 0, CL_OUT_OF_RESOURCES, 1,
       logged({(std::string(kMergeArgument) + "-5.\n").c_str(), "Process Error: Ocl_PPG_Merge\n",
               "Process Error: OclPPG\n"})},
      {"the merge's last argument fails", kPatternWords[0], 0, kMergeArguments, CL_INVALID_ARG_VALUE, 0,
       logged({(kMergeArgument + badArgument).c_str(), "Process Error: Ocl_PPG_Merge\n",
               "Process Error: OclPPG\n"})},
      {"the blue step's first argument fails", kPatternWords[0], 0, kMergeArguments + kGreenArguments + 1,
       CL_INVALID_ARG_VALUE, 2, logged({"Process Error: Ocl_Inter_PPG_B\n", "Process Error: OclPPG\n"})},
  };
  for (const Case& c : demosaics) {
    SCOPED_TRACE(c.what);
    cl::testing::resetFailingDriver();
    failingDriver().failing = DriverCall::kLaunch;
    failingDriver().failFrom = c.launchFailFrom;
    failingDriver().argumentFailFrom = c.argumentFailFrom;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ppg_demosaic_ocl(module_, raw.data(), 0, planePtrs, noFds, w, h, c.word, 15), c.status);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.lines);
    EXPECT_EQ(failingDriver().calls[launch], c.launches);
    for (const auto& p : planes)
      EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](uint16_t v) { return v == 7; }));
  }

  const char* kMap = "Process Error: OclCreateMapPPG\n";
  const Case greens[] = {
      {"both enqueues fail", 0, 1, 0, CL_OUT_OF_RESOURCES, 2,
       logged({"OpenCL Error: func clEnqueueNDRangeKernel green_equilibrate_ocl0 failed! error code = -5.\n",
               "OpenCL Error: func clEnqueueNDRangeKernel green_equilibrate_ocl1 failed! error code = -5.\n",
               kMap})},
      {"both kernels' arguments fail", 0, 0, 1, CL_INVALID_ARG_VALUE, 0,
       logged(
           {("OpenCL Error: func clSetKernelArg green_equilibrate_ocl0 failed! error code = " + badArgument)
                .c_str(),
            ("OpenCL Error: func clSetKernelArg green_equilibrate_ocl1 failed! error code = " + badArgument)
                .c_str(),
            kMap})},
  };
  for (const Case& c : greens) {
    SCOPED_TRACE(c.what);
    std::vector<uint16_t> frame = raw;
    cl::testing::resetFailingDriver();
    failingDriver().failing = DriverCall::kLaunch;
    failingDriver().failFrom = c.launchFailFrom;
    failingDriver().argumentFailFrom = c.argumentFailFrom;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(green_equilibrate_ocl(module_, frame.data(), 0, w, h, nullptr, 0, 0, 0.6f), c.status);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.lines);
    EXPECT_EQ(failingDriver().calls[launch], c.launches);
    EXPECT_EQ(frame, raw);
  }
  cl::testing::resetFailingDriver();
}

TEST(GpuStagesStart, WithNoDeviceTheModuleReportsItAndEveryStageReturnsIt) {
  setenv("VORTA_OPENCL", "off", 1);
  int status = kOk;
  OclPPGModule* module = OclPPGInit(&status);
  ASSERT_NE(module, nullptr);
  EXPECT_NE(status, kOk);
  std::vector<uint16_t> bgr(3 * 64 * 8, 100);
  std::vector<uint8_t> mask(64 * 8, 255);
  EXPECT_EQ(adjust_lowImg_rgb_ocl(module, bgr.data(), 0, 64, 8, 15, mask.data(), 0), status);
  EXPECT_TRUE(std::all_of(bgr.begin(), bgr.end(), [](uint16_t v) { return v == 100; }));
  EXPECT_EQ(OclPPGUnInit(module), kOk);
  setenv("VORTA_OPENCL", "any", 1);
}

// The kernels are made at the start: a program that does not build fails it with the build's code,
// although no stage has run yet.
TEST(GpuStagesStart, AProgramThatDoesNotBuildFailsTheStart) {
  using cl::testing::failingDriver;
  setenv("VORTA_OPENCL", "any", 1);
  ASSERT_EQ(cl::testing::loadFailingDriver(), kOk);
  ASSERT_TRUE(cl::releaseIdleDevice());  // nothing built yet in the process
  {
    const cl::ScopedEntryTable entries(cl::testing::failingEntries());
    cl::testing::resetFailingDriver();
    failingDriver().failing = cl::testing::DriverCall::kBuild;
    failingDriver().failFrom = 2;  // the demosaic's program builds, the next ones do not
    int status = kOk;
    ::testing::internal::CaptureStderr();
    OclPPGModule* module = OclPPGInit(&status);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, CL_BUILD_PROGRAM_FAILURE);
    EXPECT_NE(lines.find("OpenCL Error: func Ocl_BuildProgram failed! error code = -11."), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("OpenCL Error: func Ocl_getKernel failed! error code = -11."), std::string::npos)
        << lines;
    EXPECT_EQ(OclPPGUnInit(module), kOk);
    cl::testing::resetFailingDriver();
    EXPECT_TRUE(cl::releaseIdleDevice());
  }
}

// On a driver that imports dma-bufs but runs no kernels: every image is imported by its descriptor
// (the demosaic's consistent with the host), and the failure that follows releases them all.
TEST(GpuStagesImport, ImportedImagesAreReleasedWhenTheStageFails) {
  {
    const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
    setenv("VORTA_OPENCL", "auto", 1);
    cl::testing::resetFake({.vendor = "ARM"});
    cl::testing::fake().enqueueFailures = 1 << 20;  // no kernel runs
    int status = -1;
    OclPPGModule* module = OclPPGInit(&status);
    ASSERT_EQ(status, kOk);
    EXPECT_EQ(cl::testing::fake().liveMems, 1);  // the 512 x 512 table, kept while the module lives
    std::vector<uint16_t> raw(64 * 8), planes[3];
    for (auto& p : planes) p.assign(64 * 8, 7);
    void* planePtrs[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
    const int fds[3] = {5, 6, 7};
    EXPECT_NE(ppg_demosaic_ocl(module, raw.data(), 4, planePtrs, fds, 64, 8, kPatternWords[0], 15), kOk);
    const std::vector<cl_import_properties_arm> plain = {CL_IMPORT_TYPE_ARM, CL_IMPORT_TYPE_DMA_BUF_ARM};
    std::vector<cl_import_properties_arm> consistent = plain;
    consistent.insert(consistent.end(), {CL_IMPORT_DMA_BUF_DATA_CONSISTENCY_WITH_HOST_ARM, 1});
    EXPECT_EQ(cl::testing::fake().importProperties, consistent);
    EXPECT_EQ(cl::testing::fake().liveMems, 1);  // the module's own table only

    std::vector<uint8_t> mask(64 * 8);
    std::vector<uint16_t> bgr(3 * 64 * 8);
    EXPECT_NE(adjust_lowImg_rgb_ocl(module, bgr.data(), 8, 64, 8, 15, mask.data(), 9), kOk);
    EXPECT_EQ(cl::testing::fake().importProperties, plain);
    // An imported call whose other image has no descriptor is refused before anything is made.
    EXPECT_EQ(adjust_lowImg_rgb_ocl(module, bgr.data(), 8, 64, 8, 15, mask.data(), 0), CL_INVALID_VALUE);
    EXPECT_EQ(cl::testing::fake().liveMems, 1);  // the module's own table only
    OclPPGUnInit(module);
    EXPECT_EQ(cl::testing::fake().liveMems, 0);
    EXPECT_TRUE(cl::releaseIdleDevice());
    EXPECT_EQ(cl::testing::fake().liveContexts, 0);
  }
  setenv("VORTA_OPENCL", "any", 1);
}

}  // namespace
}  // namespace vorta
