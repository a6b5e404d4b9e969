// Whole shots on the machine's OpenCL device (VORTA_OPENCL=any) whose driver fails: the start of the
// shared context or of one runtime's queue, a program's build, or a kernel's launch, each from its
// first call, from a middle one, or only at its last. Each shot ends with an error, or gives the
// picture of a shot whose driver did not fail: never status 0 over garbage. When the handle is gone
// and the device released, the driver holds no object of the library, and no thread or descriptor is
// left behind.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/opencl/failing_driver.h"
#include "runtime/opencl/runtime.h"
#include "stress.h"

namespace vorta::api {
namespace {

using cl::testing::DriverCall;
using cl::testing::failingDriver;

struct Road {
  const char* name;
  const char* forceMode;  ///< nullptr: the camera's default
};

class OpenClFailureTest : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    if (cl::testing::loadFailingDriver() != kOk) GTEST_SKIP() << "no OpenCL driver on this machine";
    setenv("VORTA_OPENCL", "any", 1);
    if (GetParam().forceMode) {
      setenv("VENDOR_MORVANE_VORTA_HDR_FORCEMODE", GetParam().forceMode, 1);
    } else {
      unsetenv("VENDOR_MORVANE_VORTA_HDR_FORCEMODE");
    }
  }
  void TearDown() override {
    unsetenv("VENDOR_MORVANE_VORTA_HDR_FORCEMODE");
    unsetenv("VORTA_OPENCL");
  }
};

TEST_P(OpenClFailureTest, AFailingDriverGivesAnErrorOrThePicture) {
  // Modes 0 and 1 need 672 rows.
  sim::BurstConfig config;
  config.height = 672;
  const sim::Burst burst = sim::simulateBurst(config);
  const cl::ScopedEntryTable entries(cl::testing::failingEntries());
  cl::testing::resetFailingDriver();
  Picture expected;
  {
    Camera camera(burst);
    expected = shoot(camera, burst);
    ASSERT_EQ(expected.status, 0);
  }
  int calls[static_cast<int>(DriverCall::kCount)];
  for (int c = 0; c < static_cast<int>(DriverCall::kCount); ++c) calls[c] = failingDriver().calls[c];
  ASSERT_GT(calls[static_cast<int>(DriverCall::kLaunch)], 0) << "the road runs kernels";
  ASSERT_TRUE(cl::releaseIdleDevice());
  ASSERT_EQ(failingDriver().liveObjects, 0) << "a clean shot";
  const int threads = threadCount();
  const int descriptors = descriptorCount();

  for (int c = 0; c < static_cast<int>(DriverCall::kCount); ++c) {
    const int made = calls[c];
    if (made == 0) continue;
    for (const int from : {1, (made + 1) / 2, made}) {
      const std::string trace = std::string(cl::testing::kDriverCallNames[c]) + " from call " +
                                std::to_string(from) + " of " + std::to_string(made);
      SCOPED_TRACE(trace);
      cl::testing::resetFailingDriver();
      failingDriver().failing = static_cast<DriverCall>(c);
      failingDriver().failFrom = from;
      {
        Camera camera(burst, false, 0, /*mayFail=*/true);
        if (camera.openStatus() == 0) {
          const Picture picture = shoot(camera, burst);
          if (picture.status == 0) {
            EXPECT_LT(meanDifference(picture.y, expected.y), kDegradedDifference);
            EXPECT_LT(meanDifference(picture.uv, expected.uv), kDegradedDifference);
          }
        }
      }
      failingDriver().failFrom = 0;
      EXPECT_TRUE(cl::releaseIdleDevice()) << "no runtime outlives its handle";
      EXPECT_EQ(failingDriver().liveObjects, 0) << "driver objects left";
      EXPECT_LE(settledThreadCount(threads), threads);
      EXPECT_EQ(descriptorCount(), descriptors);
    }
  }
  // The driver works again: so does the next handle, with the first picture.
  cl::testing::resetFailingDriver();
  Camera camera(burst);
  const Picture after = shoot(camera, burst);
  EXPECT_TRUE(after.status == 0 && after.y == expected.y && after.uv == expected.uv);
}

INSTANTIATE_TEST_SUITE_P(Roads, OpenClFailureTest,
                         ::testing::Values(Road{"Default", nullptr}, Road{"ForceMode0", "0"},
                                           Road{"ForceMode1", "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorta::api
