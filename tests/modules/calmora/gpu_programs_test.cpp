// The GPU stage's program by device, on the fake driver: the key that each device's texts give, and
// whether the stage finds a program for it.

#include "modules/calmora/gpu_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "modules/calmora/calmora_bayer.h"
#include "runtime/opencl/users.h"
#include "tests/runtime/opencl/fake_driver.h"

namespace vorta::calmora {
namespace {

using cl::testing::FakeDevice;

struct DeviceCase {
  const char* vendor;
  const char* name;
  const char* version;
  const char* key;  // the key in the log line of a missing program, or the key found
  bool found;
};

const DeviceCase kCases[] = {
    {"ARM", "Mali-G78", "OpenCL 3.0 v1.r38p0-01eac0", "arm64_mali_g77_r38p1", true},
    {"ARM", "Mali-G715-Immortalis", "OpenCL 3.0 v1.r38p1", "arm64_mali_turse_r38p1", true},
    {"ARM", "Mali-G52", "OpenCL 3.0 v1.r26p0", "arm64_mali_g76_r26p0", true},
    {"ARM", "Mali-G31", "OpenCL 3.0 v1.r38p1", "arm64_mali_g31_r38p1", false},
    {"ARM", "Mali-G78", "OpenCL 3.0 v1.r50p0", "arm64_mali_g77", false},
    {"QUALCOMM", "QUALCOMM Adreno(TM)", "OpenCL 2.0 Adreno(TM) 650", "arm64_adreno_640", true},
    {"QUALCOMM", "QUALCOMM Adreno(TM)", "OpenCL 3.0 Adreno(TM) 750", "arm64_adreno_730", true},
    {"QUALCOMM", "QUALCOMM Adreno(TM)", "OpenCL 3.0 Adreno(TM) 740", "arm64_adreno_730", true},
    {"QUALCOMM", "QUALCOMM Adreno(TM)", "OpenCL 2.0 Adreno(TM) 540", "arm64", false},
    {"Intel(R) Corporation", "Intel(R) UHD Graphics 630", "OpenCL 3.0", "arm64_intel_630", false},
    {"Intel(R) Corporation", "Intel(R) Arc", "OpenCL 3.0", "arm64", false},
    {"Advanced Micro Devices, Inc.", "gfx1040", "OpenCL 2.0", "arm64_xclipse_920_3213", false},
    {"AMD", "gfx90c", "OpenCL 2.0", "arm64_amd_3213", false},
    {"Samsung Electronics", "Samsung Xclipse 940", "OpenCL 3.0", "arm64_xclipse_940", true},
    {"SAMSUNG", "Xclipse 530", "OpenCL 3.0", "arm64_xclipse_530", true},
    {"Imagination Technologies", "PowerVR B-Series BXM-8-256", "OpenCL 3.0", "arm64_pvr_bxm8256", true},
};

class CalmoraPrograms : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VORTA_OPENCL", "auto", 1); }
  void TearDown() override {
    cl::releaseIdleDevice();
    unsetenv("VORTA_OPENCL");
  }
  // The stage's choice on a device with these texts: its status and its log.
  int32_t choose(const FakeDevice& device, CalmoraOclProgram* program, std::string* log) {
    cl::testing::resetFake(device);
    std::unique_ptr<cl::Runtime> runtime;
    EXPECT_EQ(cl::Runtime::start(cl::kHdrUser, &runtime), kOk);
    if (runtime == nullptr) return -99;
    ::testing::internal::CaptureStderr();
    const int32_t status = calmoraChooseProgram(*runtime, program);
    *log = ::testing::internal::GetCapturedStderr();
    return status;
  }
  cl::ScopedEntryTable entries_{cl::testing::fakeEntries()};
};

TEST_F(CalmoraPrograms, TheDeviceTextsChooseTheProgram) {
  EXPECT_EQ(CalmoraOCLBinaries().size(), 15u);
  for (const DeviceCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.vendor << " / " << c.name << " / " << c.version);
    const std::optional<CalmoraProgramKey> key = calmoraProgramKey({c.name, c.version, c.vendor, "1.0"});
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->key, c.key);
    FakeDevice device;
    device.vendor = c.vendor, device.name = c.name, device.version = c.version;
    CalmoraOclProgram program{};
    std::string log;
    const int32_t status = choose(device, &program, &log);
    if (c.found) {
      EXPECT_EQ(status, 0) << log;
      EXPECT_STREQ(program.options, "-cl-mad-enable -cl-fast-relaxed-math -cl-unsafe-math-optimizations");
      EXPECT_FALSE(program.source.empty());
    } else {
      EXPECT_EQ(status, -1);
      EXPECT_NE(log.find(std::string("cannot find binary: ") + c.key + "\n"), std::string::npos) << log;
    }
  }
}

TEST_F(CalmoraPrograms, UnknownVendorsAndCpuDevices) {
  FakeDevice device;
  device.vendor = "Fake GPU Vendor";
  CalmoraOclProgram program{};
  std::string log;
  EXPECT_EQ(choose(device, &program, &log), -1);
  EXPECT_NE(log.find("Unknown vendor name = Fake GPU Vendor."), std::string::npos) << log;
  EXPECT_EQ(log.find("cannot find binary"), std::string::npos);
  // An unknown Mali logs the device, and an unknown driver release its version.
  device = {};
  device.vendor = "ARM", device.name = "Mali-G1000", device.version = "OpenCL 3.0 v1.r60p0";
  EXPECT_EQ(choose(device, &program, &log), -1);
  EXPECT_NE(log.find("Unsupported device = Mali-G1000."), std::string::npos) << log;
  EXPECT_NE(log.find("Unsupported device_version = OpenCL 3.0 v1.r60p0."), std::string::npos) << log;
  // A CPU-type device (how the kernels are checked here) takes the source as it is, whatever its vendor.
  device = {};
  device.vendor = "Fake CPU Vendor", device.type = CL_DEVICE_TYPE_CPU;
  cl::releaseIdleDevice();
  setenv("VORTA_OPENCL", "any", 1);
  EXPECT_EQ(choose(device, &program, &log), 0) << log;
  EXPECT_STREQ(program.options, "");
}

// Through the Bayer denoise's own set-up: a GPU whose key has no program refuses the GPU mode with the
// stage's -1 and its lines; a GPU with a program gets past the choice (the fake driver then fails the OpenCL
// net that the mode builds).
TEST_F(CalmoraPrograms, TheBayerGpuModeStartsOnlyWithAProgram) {
  struct Case {
    const char *vendor, *name, *line;
  };
  for (const Case& c :
       {Case{"ARM", "Mali-G31", "cannot find binary: arm64_mali_g31_r38p1\n"},
        Case{"Intel(R) Corporation", "Intel(R) UHD Graphics 630", "cannot find binary: arm64_intel_630\n"},
        Case{"ARM", "Mali-G78", nullptr}}) {
    SCOPED_TRACE(c.name);
    FakeDevice device;
    device.vendor = c.vendor, device.name = c.name, device.version = "OpenCL 3.0 v1.r38p1";
    cl::releaseIdleDevice();
    cl::testing::resetFake(device);
    ZCMParam p{};
    Calmora_GetDefaultParam(&p);
    p.iHeight = 1024, p.iWidth = 1024, p.iUse_hta = 0;
    void* handle = nullptr;
    EXPECT_EQ(Calmora_Init(&handle, &p), kCalmoraRefused);
    ::testing::internal::CaptureStderr();
    const int32_t status = Calmoracpu_Init(nullptr, handle, &p);
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (c.line != nullptr) {
      EXPECT_EQ(status, -1);
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
      EXPECT_NE(log.find("GPUPre&PostProcess = -1, Init failed!\n"), std::string::npos) << log;
      std::vector<uint16_t> image(size_t{1024} * 1024, 100);
      EXPECT_EQ(Calmora(handle, &p, image.data(), nullptr, nullptr), kCalmoraRefused);
      EXPECT_EQ(image, std::vector<uint16_t>(size_t{1024} * 1024, 100));
    } else {
      EXPECT_NE(status, -1);
      EXPECT_EQ(log.find("cannot find binary"), std::string::npos) << log;
    }
    EXPECT_EQ(Calmoracpu_UnInit(nullptr, handle, &p), 0);
    EXPECT_EQ(Calmora_UnInit(handle), 0);
  }
}

}  // namespace
}  // namespace vorta::calmora
