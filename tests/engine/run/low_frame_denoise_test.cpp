// The low-frame denoise threads: the inline denoise's memory manager over a pool block, the join of
// its GPU thread on every exit, and the separate thread's one set-up per shot.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/calmora_gpu_thread.h"
#include "engine/low_frame_denoise.h"
#include "image/mqv/ion_buffer.h"
#include "image/mqv/log.h"
#include "modules/calmora/calmora_bayer.h"
#include "runtime/opencl/fake_driver.h"
#include "stages/gpu/hdr_gpu.h"
#include "support/no_new_threads.h"

namespace vorta {
namespace {

constexpr int kW = 256;
constexpr int kH = 256;
constexpr int32_t kManagerBytes = 52428800 + 4 * kW * kH;

std::vector<uint16_t> noisy_mosaic(uint32_t seed, int max) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.03f * static_cast<float>(max));
  std::vector<uint16_t> v(static_cast<size_t>(kW) * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const float clean = static_cast<float>(max) * (0.2f + 0.5f * static_cast<float>(x) / kW);
      v[static_cast<size_t>(y) * kW + x] =
          static_cast<uint16_t>(std::clamp(clean + noise(rng), 0.0f, static_cast<float>(max)));
    }
  return v;
}

int occurrences(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

_tag_RAWImage record(std::vector<uint16_t>& pixels) {
  _tag_RAWImage f;
  f.data = pixels.data();
  f.i32Width = kW;
  f.i32Height = kH;
  f.step = 2 * kW;
  f.depth = 14;
  return f;
}

// An engine handle with the HTP Calmora model and a pool that can hold the manager's block.
class LowFrameDenoiseTest : public ::testing::Test {
 protected:
  LowFrameDenoiseTest() {
    Calmora_GetDefaultParam(&param_);
    param_.iHeight = kH;
    param_.iWidth = kW;
    param_.iModelindex = 3833;
    param_.iUse_hta = 2;
    EXPECT_EQ(Calmora_Init(handle_.calmora.init_slot(), &param_), 0);
    mqv::vortahdr_ion_init(&ion_);
    pool_.initEmpty();
    EXPECT_EQ(pool_.create(96 << 20, 4 << 20, ion_), 0);
    handle_.ez_pool = &pool_;
    effect_.ai_intensity_low = effect_.ai_intensity_low_face = effect_.ai_intensity_low_sky =
        effect_.ai_intensity_low_ghost = 100;
    scratch_.ppu8Plane[0] = plane_.data();
    scratch_.pi32Pitch[0] = 2 * kW;
  }
  ~LowFrameDenoiseTest() override {
    // The engine's release order: the pool goes before the module, which must hold nothing of the
    // managers that lived in it.
    pool_.deallocate();
    EXPECT_EQ(handle_.calmora.close(), 0);
    mqv::vortahdr_ion_uninit(ion_);
  }

  // The handle's own parameter record, which the tests also set directly.
  static ZCMParam& held_param(BRHDR_Handle& handle) {
    handle.calmora_param.reset(new ZCMParam{});
    return *handle.calmora_param.get();
  }

  BRHDR_Handle handle_;
  ZCMParam& param_ = held_param(handle_);
  mqv::ZiziRad pool_;
  uint32_t* ion_ = nullptr;
  effect_param effect_{};
  std::vector<uint8_t> plane_ = std::vector<uint8_t>(2 * kW * kH);
  KoviOFFSCREEN scratch_{};
};

TEST_F(LowFrameDenoiseTest, TheModuleWorksInAPoolManagerExceptInFourModes) {
  const std::vector<uint16_t> input = noisy_mosaic(5, 32767);
  const std::vector<uint16_t> dark = noisy_mosaic(6, 32767);
  const mqv::Mat none;
  struct Case {
    int camera_mode;
    bool manager;
  };
  std::vector<std::vector<uint16_t>> results;
  for (const Case c : {Case{1516, true}, Case{484, false}, Case{12318, false}, Case{12339, false},
                       Case{12410, false}, Case{100, true}}) {
    SCOPED_TRACE(c.camera_mode);
    pool_.update();
    std::vector<uint16_t> low = input;
    std::vector<uint16_t> ev = dark;
    _tag_RAWImage low_rec = record(low);
    handle_.run.profile = camera_profile(c.camera_mode);
    {
      LowFrameDenoise denoise(handle_, effect_, 2, nullptr, nullptr);
      denoise.take_ev_minus(record(ev), none);
      denoise.start(low_rec);
      ASSERT_TRUE(handle_.gpu_denoise_thread.joinable());
      EXPECT_EQ(denoise.finish(&scratch_, {none, none, none}), kOk);
      EXPECT_FALSE(handle_.gpu_denoise_thread.joinable());
    }
    EXPECT_EQ(mqv::ez_mem_use(&pool_) >= kManagerBytes, c.manager);
    EXPECT_EQ(low_rec.depth, 14);
    EXPECT_NE(low, input);
    results.push_back(low);
  }
  // Where the module's memory comes from does not change the picture.
  for (const std::vector<uint16_t>& r : results) EXPECT_EQ(r, results.front());
}

// The low frame's samples before the denoise: a bracket of three keeps them in the frame that the low
// frame's blend used up, a bracket of two in a pool block. Either way the picture is the same.
TEST_F(LowFrameDenoiseTest, ABracketOfThreeKeepsTheLowFrameBeforeItsDenoiseInItsSpentFrame) {
  const std::vector<uint16_t> input = noisy_mosaic(5, 32767);
  const std::vector<uint16_t> dark = noisy_mosaic(6, 32767);
  const mqv::Mat none;
  int64_t pool_use[2] = {};
  std::vector<uint16_t> results[2];
  for (const int fusion_num : {2, 3}) {
    SCOPED_TRACE(fusion_num);
    pool_.update();
    std::vector<uint16_t> low = input;
    std::vector<uint16_t> ev = dark;
    std::vector<uint16_t> spent(input.size(), 0xABCD);
    _tag_RAWImage low_rec = record(low);
    _tag_RAWImage spent_rec = record(spent);
    {
      LowFrameDenoise denoise(handle_, effect_, fusion_num, nullptr, nullptr);
      denoise.take_ev_minus(record(ev), none);
      const int64_t before = mqv::ez_mem_use(&pool_);
      denoise.start(low_rec, &spent_rec);
      pool_use[fusion_num - 2] = mqv::ez_mem_use(&pool_) - before;
      if (fusion_num == 3)
        EXPECT_EQ(spent, input);
      else
        EXPECT_EQ(std::count(spent.begin(), spent.end(), uint16_t{0xABCD}), static_cast<long>(spent.size()));
      EXPECT_EQ(denoise.finish(&scratch_, {none, none, none}), kOk);
    }
    results[fusion_num - 2] = low;
  }
  EXPECT_GE(pool_use[0] - pool_use[1], int64_t{2} * kW * kH);
  EXPECT_EQ(results[0], results[1]);
}

// A GPU that runs nothing fails the raw noise backfill: the low frame stays the denoised one and the
// run goes on.
TEST_F(LowFrameDenoiseTest, AFailedNoiseBackfillLeavesTheDenoisedFrame) {
  const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
  cl::testing::resetFake();
  int status = 0;
  OclPPGModule* module = OclPPGInit(&status);
  ASSERT_EQ(status, kOk);
  handle_.ocl_handle.reset(module);
  handle_.ocl_enable = 1;
  cl::testing::fake().enqueueFailures = 1 << 20;
  effect_.ai_intensity_low = 50;  // some noise goes back
  const std::vector<uint16_t> input = noisy_mosaic(5, 32767);
  std::vector<uint16_t> low = input;
  std::vector<uint16_t> ev = noisy_mosaic(6, 32767);
  _tag_RAWImage low_rec = record(low);
  low_rec.bayer = 0;
  const mqv::Mat none;
  {
    LowFrameDenoise denoise(handle_, effect_, 2, nullptr, nullptr);
    denoise.take_ev_minus(record(ev), none);
    denoise.start(low_rec);
    const int level = mqv::default_loglevel;
    mqv::default_loglevel = 2;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(denoise.finish(&scratch_, {none, none, none}), kOk);
    const std::string log = ::testing::internal::GetCapturedStderr();
    mqv::default_loglevel = level;
    EXPECT_NE(log.find("backfill_raw_nosie returned"), std::string::npos) << log;
  }
  EXPECT_EQ(low_rec.depth, 14);
  EXPECT_NE(low, input);
  handle_.ocl_enable = 0;
  handle_.ocl_handle.close();
}

TEST_F(LowFrameDenoiseTest, AnExitBetweenTheHalvesWaitsForTheThreadAndGivesTheMemoryBack) {
  const std::vector<uint16_t> input = noisy_mosaic(7, 32767);
  const mqv::Mat none;
  for (int shot = 0; shot < 2; ++shot) {
    pool_.update();
    std::vector<uint16_t> low = input;
    std::vector<uint16_t> ev = input;
    _tag_RAWImage low_rec = record(low);
    {
      LowFrameDenoise denoise(handle_, effect_, 2, nullptr, nullptr);
      denoise.take_ev_minus(record(ev), none);
      denoise.start(low_rec);
    }  // an error return of the body: no finish
    EXPECT_FALSE(handle_.gpu_denoise_thread.joinable());
    EXPECT_NE(low, input) << "the run ended before the frame was given back";
  }
}

TEST_F(LowFrameDenoiseTest, TheSeparateThreadSetsUpOncePerShot) {
  std::vector<std::vector<uint16_t>> pixels = {noisy_mosaic(1, 16383), noisy_mosaic(2, 16383),
                                               noisy_mosaic(3, 16383)};
  const std::vector<std::vector<uint16_t>> input = pixels;
  std::vector<_tag_RAWImage> frames;
  for (std::vector<uint16_t>& p : pixels) frames.push_back(record(p));
  effect_.raw_clm_log = 1;
  const int level = mqv::default_loglevel;
  mqv::default_loglevel = 2;
  ::testing::internal::CaptureStderr();
  t_rawclm_process(&handle_, frames, 3, effect_, nullptr, nullptr);
  const std::string log = ::testing::internal::GetCapturedStderr();
  mqv::default_loglevel = level;
  auto count = [&](const std::string& text) { return occurrences(log, text); };
  EXPECT_EQ(count("Calmoracpu_Init ret 0"), 1);
  EXPECT_EQ(count("Calmoracpu_UnInit ret 0"), 1);
  EXPECT_EQ(count("Run_Calmora_GPU_thread ret 0"), 2);
  EXPECT_EQ(count("Calmora end and return 0"), 2);
  EXPECT_NE(pixels[0], input[0]);
  EXPECT_NE(pixels[1], input[1]);
  EXPECT_EQ(pixels[2], input[2]);
  EXPECT_FALSE(handle_.gpu_denoise_thread.joinable());
}

// A GPU thread that cannot start is logged and leaves its frame as it was; the shot goes on and gives
// the module's set-up back.
TEST_F(LowFrameDenoiseTest, AThreadThatCannotStartLeavesTheFrameAsItWas) {
  std::vector<std::vector<uint16_t>> pixels = {noisy_mosaic(1, 16383), noisy_mosaic(2, 16383)};
  const std::vector<std::vector<uint16_t>> input = pixels;
  std::vector<_tag_RAWImage> frames;
  for (std::vector<uint16_t>& p : pixels) frames.push_back(record(p));
  const int level = mqv::default_loglevel;
  mqv::default_loglevel = 2;
  ::testing::internal::CaptureStderr();
  {
    const testing::NoNewThreads no_threads;
    t_rawclm_process(&handle_, frames, 2, effect_, nullptr, nullptr);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  mqv::default_loglevel = level;
  EXPECT_EQ(occurrences(log, "Run_Calmora_GPU_thread: the thread did not start"), 1) << log;
  EXPECT_EQ(occurrences(log, "Calmora begin"), 0);
  EXPECT_EQ(occurrences(log, "Calmoracpu_UnInit ret 0"), 1);
  EXPECT_EQ(pixels, input);
  EXPECT_FALSE(handle_.gpu_denoise_thread.joinable());
}

// The black-level flag sends the run through the module's signed entry, which denoises the frame
// as that entry does on its own, and otherwise through the plain one. The frame has its black level
// subtracted, so its dark samples are negative: the plain entry would read them as bright ones.
TEST_F(LowFrameDenoiseTest, TheBlackLevelFlagRunsTheSignedEntry) {
  std::vector<uint16_t> input = noisy_mosaic(7, 16383);
  for (uint16_t& v : input) v = static_cast<uint16_t>(static_cast<int16_t>(v - 3500));
  param_.iBitDepthIn = param_.iBitDepthOut = 14;
  ASSERT_EQ(Calmoracpu_Init(nullptr, handle_.calmora.get(), &param_), 0);
  std::vector<uint16_t> by_flag[2] = {input, input};
  for (const int64_t black_level : {int64_t{0}, int64_t{1}}) {
    CalmoraGpuTask task{
        handle_.calmora.get(), &param_, by_flag[black_level].data(), black_level, nullptr, nullptr, 0};
    run_calmora_gpu(&task);
    EXPECT_EQ(task.result, 0);
  }
  std::vector<uint16_t> plain = input, signed_entry = input;
  EXPECT_EQ(Calmora(handle_.calmora.get(), &param_, plain.data(), nullptr, nullptr), 0);
  EXPECT_EQ(Calmora_WithBlackLevel(handle_.calmora.get(), &param_,
                                   reinterpret_cast<int16_t*>(signed_entry.data()), nullptr, nullptr),
            0);
  EXPECT_EQ(Calmoracpu_UnInit(nullptr, handle_.calmora.get(), &param_), 0);
  EXPECT_EQ(by_flag[0], plain);
  EXPECT_EQ(by_flag[1], signed_entry);
  EXPECT_NE(plain, signed_entry);
}

TEST(EvMinusMask, GhostWeightsTurnIntoTheSecondImagesWeights) {
  mqv::Mat m(1, 5, mqv::MQV_8UC1);
  const uint8_t in[5] = {0, 1, 100, 128, 255};
  const uint8_t want[5] = {255, 253, 55, 0, 0};
  for (int x = 0; x < 5; ++x) m.ptr<uint8_t>(0)[x] = in[x];
  invert_ev_minus_mask(m);
  for (int x = 0; x < 5; ++x) EXPECT_EQ(m.ptr<uint8_t>(0)[x], want[x]) << x;
}

}  // namespace
}  // namespace vorta
