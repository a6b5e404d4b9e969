// The default road under stress: a cancel from any progress call, two handles at once, and bursts that
// carry no picture at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stress.h"

namespace vorta::api {
namespace {

class RobustnessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The default road on the CPU.
    unsetenv("VENDOR_MORVANE_VORTA_HDR_FORCEMODE");
    setenv("VORTA_OPENCL", "off", 1);
  }
};

TEST_F(RobustnessTest, CancelFromAnyProgressCallEndsTheShotAndLeavesTheHandleFresh) {
  const sim::Burst burst = sim::simulateBurst();
  Picture expected;
  int calls = 0;
  int threads = 0;
  {
    Camera camera(burst);
    CountingUser user;
    expected = shoot(camera, burst, &user);
    ASSERT_EQ(expected.status, 0);
    calls = user.calls;
    threads = threadCount();
  }
  ASSERT_GT(calls, 1) << "the shot reports its progress";

  Camera camera(burst);
  for (int k = 1; k <= calls; ++k) {
    CountingUser cancelling;
    cancelling.cancelFrom = k;
    EXPECT_EQ(shoot(camera, burst, &cancelling).status, ZEL_VORTA_HDR_ERR_CANCELLED) << "from call " << k;
    EXPECT_LE(settledThreadCount(threads), threads) << "from call " << k;
    const Picture next = shoot(camera, burst);
    ASSERT_EQ(next.status, 0) << "after a cancel from call " << k;
    EXPECT_TRUE(next.y == expected.y && next.uv == expected.uv) << "after a cancel from call " << k;
  }
}

TEST_F(RobustnessTest, TwoHandlesShootingAtOnceGiveTheirSerialResults) {
  sim::BurstConfig faceBurst;
  faceBurst.seed = 7;
  faceBurst.face = true;
  const sim::Burst bursts[2] = {sim::simulateBurst(), sim::simulateBurst(faceBurst)};
  Picture serial[2];
  for (int i = 0; i < 2; ++i) {
    Camera camera(bursts[i]);
    serial[i] = shoot(camera, bursts[i]);
    ASSERT_EQ(serial[i].status, 0);
  }
  Picture parallel[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i)
    threads[i] = std::thread([&, i] {
      Camera camera(bursts[i]);
      parallel[i] = shoot(camera, bursts[i]);
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(parallel[i].status, 0) << "handle " << i;
    EXPECT_TRUE(parallel[i].y == serial[i].y && parallel[i].uv == serial[i].uv) << "handle " << i;
  }
}

// A platform call that fails (shared memory, the HTP wrapper's init or run) ends the handle's set-up or
// the shot with an error, or the shot still gives its picture: never status 0 over garbage. The handle
// leaves no thread or descriptor behind; the sanitizer build checks that it leaks no memory.
TEST_F(RobustnessTest, AFailingPlatformCallGivesAnErrorOrThePicture) {
  const sim::Burst burst = sim::simulateBurst();
  Picture expected;
  {
    Camera camera(burst);
    expected = shoot(camera, burst);
    ASSERT_EQ(expected.status, 0);
  }
  const int threads = threadCount();
  const int descriptors = descriptorCount();
  for (const char* call : {"rpcmem_alloc", "htp_init", "htp_process"}) {
    setenv("VORTA_STANDIN_FAIL", call, 1);
    {
      Camera camera(burst, false, 0, /*mayFail=*/true);
      if (camera.openStatus() == 0) {
        const Picture picture = shoot(camera, burst);
        // A stage that may fail alone (the low frames' denoise) leaves its frames as they were: the
        // picture keeps its noise there, and nothing else.
        if (picture.status == 0) {
          EXPECT_LT(meanDifference(picture.y, expected.y), kDegradedDifference) << call;
        }
      }
    }
    unsetenv("VORTA_STANDIN_FAIL");
    EXPECT_LE(settledThreadCount(threads), threads) << call;
    EXPECT_EQ(descriptorCount(), descriptors) << call;
  }
  Camera camera(burst);
  const Picture after = shoot(camera, burst);
  EXPECT_TRUE(after.status == 0 && after.y == expected.y) << "a handle after the failures";
}

// The DSP power set-up runs beside the handle's first stage; its failure is what Init reports, over
// the first stage's own (camera mode 0 maps no work buffer: 5). The handle is returned all the same.
TEST_F(RobustnessTest, InitReportsTheDspSetUpsFailureOverAnEarlierOne) {
  const sim::Burst burst = sim::simulateBurst();
  struct Case {
    int32_t mode;
    bool dspFails;
    int64_t status;
  } cases[] = {{0, false, kBadState},
               {0, true, int64_t{0xFFFFFFFFu}},
               {burst.camera_mode, true, int64_t{0xFFFFFFFFu}},
               {burst.camera_mode, false, 0}};
  for (const Case& c : cases) {
    if (c.dspFails) setenv("VORTA_STANDIN_FAIL", "htp_clock_init", 1);
    void* handle = nullptr;
    EXPECT_EQ(ZEL_Vorta_HDR_Init(&handle, c.mode, burst.width(), burst.height(), nullptr, 0), c.status)
        << "mode " << c.mode << (c.dspFails ? " with" : " without") << " a failing DSP set-up";
    unsetenv("VORTA_STANDIN_FAIL");
    ASSERT_NE(handle, nullptr);
    ZEL_Vorta_HDR_PostProcess(handle);
    EXPECT_EQ(ZEL_Vorta_HDR_Uninit(&handle), 0);
    EXPECT_EQ(handle, nullptr);
  }
}

struct BlankBurst {
  const char* name;
  enum Kind { kBlack, kWhite, kFlat, kNoise } kind;
};

/// Ten-bit codes that a picture of a flat scene may spread over: the rounding of a few stages.
constexpr int kFlatSpread = 8;

class BlankBurstTest : public RobustnessTest, public ::testing::WithParamInterface<BlankBurst> {};

// Bursts with no scene in them: every frame black, clipped, one flat grey or pure noise. Each gives a
// picture that is in range, neutral where the input is neutral, and dark or light as the input is.
TEST_P(BlankBurstTest, GivesASanePicture) {
  sim::Burst burst = sim::simulateBurst();
  const int white = (1 << burst.bits) - 1;
  const size_t samples = static_cast<size_t>(burst.pitch() / 2) * burst.height();
  std::mt19937 random(3);
  std::uniform_int_distribution<int> anySample(burst.black_level, white);
  for (int f = 0; f < burst.frameCount(); ++f) {
    uint16_t* p = burst.plane(f);
    for (size_t i = 0; i < samples; ++i) {
      switch (GetParam().kind) {
        case BlankBurst::kBlack: p[i] = static_cast<uint16_t>(burst.black_level); break;
        case BlankBurst::kWhite: p[i] = static_cast<uint16_t>(white); break;
        case BlankBurst::kFlat: p[i] = static_cast<uint16_t>((burst.black_level + white) / 4); break;
        case BlankBurst::kNoise: p[i] = static_cast<uint16_t>(anySample(random)); break;
      }
    }
  }
  // The sensor's response is flat here: white balance stays neutral, and the lens-shading grids are
  // emptied (a first gain of 0 reads as unit gains), as a flat raw frame behind a real grid is a scene
  // that brightens towards the corners.
  for (ZEL_HDR_RAWINFO& info : burst.raw_info) {
    std::fill(std::begin(info.fChannelGains), std::end(info.fChannelGains), 1.0f);
    for (float* grid : info.fLensShadingTable) grid[0] = 0.0f;
  }

  Camera camera(burst);
  const Picture picture = shoot(camera, burst);
  ASSERT_EQ(picture.status, 0);
  double sumY = 0, sumU = 0, sumV = 0;
  for (uint16_t y : picture.y) {
    ASSERT_LE(y, 1023) << "ten-bit samples";
    sumY += y;
  }
  for (size_t i = 0; i + 1 < picture.uv.size(); i += 2) {
    sumU += picture.uv[i];
    sumV += picture.uv[i + 1];
  }
  const double meanY = sumY / static_cast<double>(picture.y.size());
  const auto [minY, maxY] = std::minmax_element(picture.y.begin(), picture.y.end());
  const double chroma = static_cast<double>(picture.uv.size() / 2);
  switch (GetParam().kind) {
    case BlankBurst::kBlack: EXPECT_LT(meanY, 160); break;
    case BlankBurst::kWhite: EXPECT_GT(meanY, 800); break;
    case BlankBurst::kFlat: {
      EXPECT_GT(meanY, 100);
      EXPECT_LT(meanY, 940);
      // No stage may add a vignette, a border or a halo of its own to a scene without detail, on the
      // default road or on any multi-frame step that runs without OpenCL.
      EXPECT_LE(*maxY - *minY, kFlatSpread) << "from " << *minY << " to " << *maxY;
      for (const char* mode : {"2", "3", "4"}) {
        setenv("VENDOR_MORVANE_VORTA_HDR_FORCEMODE", mode, 1);
        Camera forced(burst);
        unsetenv("VENDOR_MORVANE_VORTA_HDR_FORCEMODE");
        const Picture p = shoot(forced, burst);
        ASSERT_EQ(p.status, 0) << "force mode " << mode;
        const auto [lo, hi] = std::minmax_element(p.y.begin(), p.y.end());
        EXPECT_LE(*hi - *lo, kFlatSpread) << "force mode " << mode << ": from " << *lo << " to " << *hi;
      }
      break;
    }
    case BlankBurst::kNoise: break;
  }
  if (GetParam().kind != BlankBurst::kNoise) {
    EXPECT_NEAR(sumU / chroma, 512, 12);
    EXPECT_NEAR(sumV / chroma, 512, 12);
  }
}

INSTANTIATE_TEST_SUITE_P(Bursts, BlankBurstTest,
                         ::testing::Values(BlankBurst{"black", BlankBurst::kBlack},
                                           BlankBurst{"white", BlankBurst::kWhite},
                                           BlankBurst{"flat", BlankBurst::kFlat},
                                           BlankBurst{"noise", BlankBurst::kNoise}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorta::api
