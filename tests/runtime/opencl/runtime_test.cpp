/*
 * Exercises the OpenCL runtime without real hardware: calls go through a table of driver entries,
 * and a scoped table swaps in an empty one or a fake driver's. Early tests cover loading the
 * library, the answers given when an entry is absent, and pure helpers. The fixture-based tests
 * describe a device with resetFake, start runtimes for particular users, then read the counters,
 * flags and property lists that the fake recorded. Runtimes share one open device, which outlives
 * the last of them until releaseIdleDevice closes it. That state, the environment variable and the
 * told-once messages are process-wide, so the order of resets, releases and cases matters.
 */
#include "runtime/opencl/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fake_driver.h"
#include "runtime/opencl/call.h"
#include "runtime/opencl/device_choice.h"
#include "runtime/opencl/device_memory.h"
#include "runtime/opencl/kernel.h"
#include "runtime/opencl/ovra_entries.h"
#include "runtime/opencl/users.h"

namespace vorta::cl {
namespace {

using testing::fake;
using testing::FakeDevice;
using testing::resetFake;
using testing::StartStep;

// Gives each test the fake entry table, a fresh fake and the "auto" choice. The table is a member,
// so it is installed before SetUp and removed after TearDown; closing the idle device in TearDown
// therefore still reaches the fake.
class FakeDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    resetFake();
    // The final 1 overwrites, so a value set by an earlier test, such as "any" or "off", does not
    // carry over.
    setenv("VORTA_OPENCL", "auto", 1);
  }
  // The test body's runtimes are gone by now, but the device they shared stays open after the last
  // release. Closing it here keeps the next test from starting on this one's context.
  void TearDown() override { releaseIdleDevice(); }
  ScopedEntryTable entries_{testing::fakeEntries()};
};

TEST(EntryTable, AMissingLibraryFailsEveryTime) {
  const char* names[] = {"libnonexistent_opencl.so", "libnonexistent_opencl.so.1"};
  for (int attempt = 0; attempt < 2; ++attempt) {
    EntryTable table;
    // Starts as a non-null pointer, so the null check below proves that a failed resolve clears
    // the handle rather than leaving it alone.
    void* library = &table;
    EXPECT_EQ(resolveEntries(names, &table, &library), kBadState);
    EXPECT_EQ(library, nullptr);
    EXPECT_EQ(table.clGetPlatformIDs, nullptr);
  }
}

// Loading has two routes, and stderr shows which was taken: through the vendor-support library if
// that opens, otherwise through plain dlopen. The loader is built per case from the support
// library's name, so each route can be forced.
TEST(EntryTable, TheLoadTellsItsRoute) {
  struct Case {
    const char* support;  // the vendor-support library
    const char* library;  // the driver
    Status want;
    // Each line must occur somewhere in the captured text; other lines and the user's tag in front
    // are allowed.
    std::vector<const char*> lines;
  };
  const Case cases[] = {
      // Without the support library the driver is opened with dlopen.
      {"libnonexistent_support.so",
       "libnonexistent_opencl.so",
       kBadState,
       {"Info: dlopen libvndksupport.so failed.\n", "Error: dlopen libOpenCL.so failed.\n"}},
      {"libnonexistent_support.so", "libm.so.6", kOk, {"Info: dlopen libvndksupport.so failed.\n"}},
      // A support library without its entry points opens nothing, not even through dlopen.
      {"libm.so.6", "libm.so.6", kBadState, {"Error: dlsym android_load_sphal_library not found.\n"}},
  };
  for (const Case& c : cases) {
    const platform::LibraryLoader loader(c.support);
    // libm.so.6 serves as a library that opens but has no OpenCL entries. A kOk result thus means
    // that the library was opened, not that any entry was found in it.
    const char* names[] = {c.library};
    EntryTable table;
    void* library = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(resolveEntries(names, &table, &library, &kDravikUser, loader), c.want) << c.support;
    const std::string text = ::testing::internal::GetCapturedStderr();
    for (const char* line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << text;
    // The handle is set exactly when the load succeeded. The unload below runs for the failed
    // cases too, and must answer 0 for their null handle.
    EXPECT_EQ(library != nullptr, c.want == kOk);
    EXPECT_EQ(UnloadOpenCLLibrary(library, &kDravikUser, loader), 0);
  }
}

// A DriverLoad keeps the outcome of its first load. Later calls return that status without opening
// anything, but a failure is still reported to each caller.
TEST(EntryTable, AFailedLoadStandsAndIsToldAgainWithoutATry) {
  const platform::LibraryLoader loader("libnonexistent_support.so");
  const char* missing[] = {"libnonexistent_opencl.so"};
  DriverLoad failing(missing, loader);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(failing.load(kDravikUser), kBadState);
  const std::string first = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(failing.load(kDravikUser), kBadState);
  const std::string second = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(first.find("Info: dlopen libvndksupport.so failed.\n"), std::string::npos) << first;
  // The second call opens nothing, so only the failure is told.
  EXPECT_EQ(second, "I/RIRIDODERA_CL:: Error: dlopen libOpenCL.so failed.\n") << second;
  // The repeated message is a substring of the first text, so the failure is worded identically
  // both times.
  EXPECT_NE(first.find(second), std::string::npos);
  const char* present[] = {"libm.so.6"};
  DriverLoad loading(present, loader);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(loading.load(kDravikUser), kOk);
  // A kept success is silent: the text compared below holds the one Info line of the first load
  // and nothing from this second call.
  EXPECT_EQ(loading.load(kDravikUser), kOk);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "I/RIRIDODERA_CL:: Info: dlopen libvndksupport.so failed.\n");
  EXPECT_EQ(loading.table().clGetPlatformIDs, nullptr);  // resolved from a library without them
}

// Runs the call wrapper with no entries at all. Each entry has its own fixed answer: an error
// code, a null object, -1 for the performance hint, or simply returning for a void function.
TEST(EntryTable, MissingEntriesAnswerWithTheirFixedFailure) {
  const EntryTable empty;
  const ScopedEntryTable scoped(empty);
  // A marker value: it must still be 7 afterwards, which shows that the missing entry wrote
  // nothing through the pointer.
  cl_uint count = 7;
  EXPECT_EQ(call<&EntryTable::clGetPlatformIDs>(kHdrUser, 0, nullptr, &count), CL_INVALID_VALUE);
  EXPECT_EQ(count, 7u);
  // OpenCL status codes are zero or negative, so a leftover 1 can only mean that the parameter was
  // not written.
  cl_int status = 1;
  EXPECT_EQ(call<&EntryTable::clCreateBufferFromImageQCOM>(kOvraUser, nullptr, 0, &status), nullptr);
  EXPECT_EQ(status, 1);  // the error out-parameter is not written
  EXPECT_EQ(call<&EntryTable::clSetPerfHintQCOM>(kPlevUser, nullptr, kPerfHintLowQcom), -1);
  call<&EntryTable::clSVMFree>(kDravikUser, nullptr, nullptr);
  // The ARM import is asked of the driver's extension lookup, and its absence is told first.
  int fd = 3;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call<&EntryTable::clImportMemoryARM>(kHdrUser, nullptr, 0, nullptr, &fd, 64, &status), nullptr);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  const size_t lookup = lines.find("Error: clGetExtensionFunctionAddress = ");
  ASSERT_NE(lookup, std::string::npos) << lines;
  // The search begins at the first message's position, so this checks the order of the two lines
  // as well as their presence.
  EXPECT_NE(lines.find("Error: clImportMemoryARM = ", lookup), std::string::npos) << lines;
  std::unique_ptr<Runtime> runtime;
  // With no entries a start must fail before it counts as live: the output stays null and the
  // process-wide count stays at zero.
  EXPECT_NE(Runtime::start(kHdrUser, &runtime), kOk);
  EXPECT_EQ(runtime, nullptr);
  EXPECT_EQ(liveRuntimes(), 0);
}

// The engine's entries take the entry's own arguments: with no entry they call nothing, write no
// error out-parameter and answer null, nothing or CL_INVALID_VALUE; with one they forward.
TEST(EntryTable, TheEngineEntriesForwardOrAnswerTheirFailure) {
  {
    // This table lives only in the inner block, so it is gone before the fake one is installed
    // below.
    const EntryTable empty;
    const ScopedEntryTable scoped(empty);
    cl_int status = 1;
    EXPECT_EQ(ovra_clCreateBufferFromImageQCOM(nullptr, 0, &status), nullptr);
    EXPECT_EQ(ovra_clCreateContext(nullptr, 0, nullptr, nullptr, nullptr, &status), nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(ovra_clEnqueueSVMMap(nullptr, CL_TRUE, 0, nullptr, 0, 0, nullptr, nullptr), CL_INVALID_VALUE);
    ovra_clSVMFree(nullptr, nullptr);
  }
  // Clears the fake's counters, so that the single try expected at the end is the one made by the
  // forwarded call.
  resetFake();
  const ScopedEntryTable fakeTable(testing::fakeEntries());
  cl_uint count = 0;
  EXPECT_EQ(ovra_clGetPlatformIDs(0, nullptr, &count), CL_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(fake().tries["clGetPlatformIDs count"], 1);
}

// VORTA_OPENCL's three values and its absence; any other value is read as auto, with one warning line
// in the process that names the three.
TEST(DeviceChoice, ReadsTheVariableAndWarnsOnceOfAnUnknownValue) {
  // The order of the rows matters. "bogus" uses up the process's one warning, so "OFF", equally
  // unknown because the match is case-sensitive, expects none. A test that reads an unknown value
  // earlier in the same process would break the "bogus" row.
  const struct {
    const char* value;  // nullptr: unset
    DeviceChoice choice;
    int warnings;
  } cases[] = {
      {nullptr, DeviceChoice::kAuto, 0}, {"auto", DeviceChoice::kAuto, 0},  {"any", DeviceChoice::kAny, 0},
      {"off", DeviceChoice::kOff, 0},    {"bogus", DeviceChoice::kAuto, 1}, {"OFF", DeviceChoice::kAuto, 0},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("VORTA_OPENCL", c.value, 1);
    } else {
      unsetenv("VORTA_OPENCL");
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(deviceChoice(), c.choice) << (c.value ? c.value : "unset");
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Counting newlines counts log lines, so a row that expects 0 also rejects unrelated output.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.warnings) << log;
    if (c.warnings) {
      EXPECT_NE(log.find("W/VortaHdr: VORTA_OPENCL=bogus is not one of auto, any and off"), std::string::npos)
          << log;
    }
  }
  unsetenv("VORTA_OPENCL");
}

// A local size is handed on only if it divides the global size in every dimension: 64 / 16 = 4 and
// 30 / 6 = 5 pass. A null result leaves the choice of work-group size to the driver.
TEST(LaunchRange, PassesALocalSizeOnlyWhereItDivides) {
  const NdRange global = NdRange::of(64, 30);
  const NdRange dividing = NdRange::of(16, 6);
  // Each range fails for its own reason: 30 is not a multiple of 4, a zero size cannot divide, one
  // dimension does not match two, and 64 is not a multiple of 7.
  const NdRange cases[] = {NdRange::of(16, 4), NdRange::of(0, 6), NdRange::of(16), NdRange::of(7, 6)};
  // The result points into the caller's own range, not to a copy, so that range must outlive the
  // launch that uses the pointer.
  EXPECT_EQ(localSizeFor(global, &dividing), dividing.size.data());
  EXPECT_EQ(localSizeFor(global, nullptr), nullptr);
  for (const NdRange& local : cases) EXPECT_EQ(localSizeFor(global, &local), nullptr) << local.size[0];
}

// Device texts and what each user makes of them.
struct DeviceCase {
  const char* vendor;
  const char* version;
  cl_device_type type;
  // The vendor number that both the kHdrUser and kPlevUser runtimes report. The kOvraUser number
  // is kept apart because it can differ: the Advanced Micro Devices row has 0 here and 3 there.
  int32_t stageVendor;
  // The two users read the same version text by different rules. Adreno 642L gives kA here and kB
  // for the other, 644 gives the reverse, and ARM r44p1 has a set only for the other.
  BinarySet hdrSet;
  BinarySet plevSet;
  int32_t ovraVendor;  // -1: the inference engine refuses the device
  bool ovraImages;
};

const DeviceCase kDeviceCases[] = {
    {"QUALCOMM", "OpenCL 3.0 Adreno(TM) 740", CL_DEVICE_TYPE_GPU, 4, BinarySet::kA, BinarySet::kA, 4, true},
    {"Qualcomm", "OpenCL 2.0 Adreno(TM) 640", CL_DEVICE_TYPE_GPU, 4, BinarySet::kB, BinarySet::kB, 4, true},
    {"QUALCOMM", "OpenCL 3.0 Adreno(TM) 642L", CL_DEVICE_TYPE_GPU, 4, BinarySet::kA, BinarySet::kB, 4, true},
    {"QUALCOMM", "OpenCL 3.0 Adreno(TM) 644", CL_DEVICE_TYPE_GPU, 4, BinarySet::kB, BinarySet::kA, 4, true},
    {"QUALCOMM", "OpenCL 3.0 Adreno(TM) 999", CL_DEVICE_TYPE_GPU, 4, BinarySet::kA, BinarySet::kA, 4, true},
    {"ARM", "OpenCL 3.0 v1.r38p1-01eac0", CL_DEVICE_TYPE_GPU, 5, BinarySet::kC, BinarySet::kC, 5, false},
    {"ARM", "OpenCL 3.0 v1.r32p1-00pxl0", CL_DEVICE_TYPE_GPU, 5, BinarySet::kD, BinarySet::kD, 5, false},
    {"ARM", "OpenCL 3.0 v1.r44p1-00eac0", CL_DEVICE_TYPE_GPU, 5, BinarySet::kNone, BinarySet::kC, 5, false},
    {"ARM", "OpenCL 3.0 v1.r40p0-01eac0", CL_DEVICE_TYPE_GPU, 5, BinarySet::kNone, BinarySet::kNone, 5,
     false},
    {"Intel(R) Corporation", "OpenCL 3.0 NEO", CL_DEVICE_TYPE_GPU, 1, BinarySet::kNone, BinarySet::kNone, 1,
     true},
    {"Advanced Micro Devices, Inc.", "OpenCL 2.0", CL_DEVICE_TYPE_GPU, 0, BinarySet::kNone, BinarySet::kNone,
     3, false},
    {"Someone", "OpenCL 1.2", CL_DEVICE_TYPE_GPU, 0, BinarySet::kNone, BinarySet::kNone, -1, false},
    // A CPU-type device is generic in buffer mode, whatever it calls itself.
    {"QUALCOMM", "OpenCL 3.0 Adreno(TM) 740", CL_DEVICE_TYPE_CPU, 0, BinarySet::kNone, BinarySet::kNone, 0,
     false},
};

TEST_F(FakeDriver, DeviceTextsGiveEachUsersVendorAndSet) {
  // Under "auto" the CPU-type row could be refused; "any" lets every row reach the vendor and set
  // checks.
  setenv("VORTA_OPENCL", "any", 1);
  for (const DeviceCase& c : kDeviceCases) {
    SCOPED_TRACE(std::string(c.vendor) + " / " + c.version);
    resetFake({.vendor = c.vendor, .version = c.version, .type = c.type});
    std::unique_ptr<Runtime> hdr, plev, ovra;
    ASSERT_EQ(Runtime::start(kHdrUser, &hdr), kOk);
    ASSERT_EQ(Runtime::start(kPlevUser, &plev), kOk);
    EXPECT_EQ(hdr->vendor(), c.stageVendor);
    EXPECT_EQ(plev->vendor(), c.stageVendor);
    EXPECT_EQ(hdr->binarySet(), c.hdrSet);
    EXPECT_EQ(plev->binarySet(), c.plevSet);
    // The status is kept rather than asserted, because a refusal is the expected result for one
    // row.
    const Status ovraStatus = Runtime::start(kOvraUser, &ovra);
    if (c.ovraVendor < 0) {
      EXPECT_NE(ovraStatus, kOk);
      EXPECT_EQ(ovra, nullptr);
    } else {
      ASSERT_EQ(ovraStatus, kOk);
      EXPECT_EQ(ovra->vendor(), c.ovraVendor);
      EXPECT_EQ(ovra->imageMode(), c.ovraImages);
    }
    EXPECT_EQ(fake().contextsMade, 1);  // one context for every user
    // Each started runtime owns one queue on the shared context. A refused start must leave none
    // behind, hence 2 instead of 3.
    EXPECT_EQ(fake().liveQueues, c.ovraVendor < 0 ? 2 : 3);
  }
}

// Options are joined in a fixed order: the language standard, the user's fast-math flags, the
// caller's own options, then the vendor's addition. For ARM on a GPU, kDravikUser gets all four
// parts; kHdrUser gets no fast-math flags on the devices tried here.
TEST_F(FakeDriver, BuildOptionsFollowTheUserAndTheDeviceType) {
  setenv("VORTA_OPENCL", "any", 1);
  // The leading space belongs to the value, since the expected string is formed by plain
  // concatenation.
  constexpr const char* kFastMath = " -cl-fast-relaxed-math -cl-mad-enable -cl-denorms-are-zero";
  struct Case {
    const char* vendor;
    cl_device_type type;
    const ClUser* user;
    std::string want;  // after "-cl-std=CL1.2"
  };
  const Case cases[] = {
      {"Fake GPU Vendor", CL_DEVICE_TYPE_GPU, &kDravikUser, std::string(kFastMath) + " -DK=1"},
      {"ARM", CL_DEVICE_TYPE_GPU, &kDravikUser,
       std::string(kFastMath) + " -DK=1 -cl-arm-non-uniform-work-group-size"},
      // A CPU-type device builds exactly, whatever it calls itself.
      {"ARM", CL_DEVICE_TYPE_CPU, &kDravikUser, " -DK=1"},
      {"Fake GPU Vendor", CL_DEVICE_TYPE_GPU, &kPlevUser, std::string(kFastMath) + " -DK=1"},
      {"ARM", CL_DEVICE_TYPE_GPU, &kPlevUser,
       std::string(kFastMath) + " -DK=1 -cl-arm-non-uniform-work-group-size"},
      {"ARM", CL_DEVICE_TYPE_CPU, &kPlevUser, " -DK=1"},
      {"Fake GPU Vendor", CL_DEVICE_TYPE_GPU, &kHdrUser, " -DK=1"},
      {"QUALCOMM", CL_DEVICE_TYPE_GPU, &kHdrUser, " -DK=1 -DWORK_GROUP_SIZE_HINT_ENABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + (c.type == CL_DEVICE_TYPE_CPU ? " CPU" : " GPU"));
    resetFake({.vendor = c.vendor, .type = c.type});
    std::unique_ptr<Runtime> runtime;
    ASSERT_EQ(Runtime::start(*c.user, &runtime, CpuForm::kNone), kOk);
    cl_program program = nullptr;
    ASSERT_EQ(runtime->program({.name = "p", .text = "__kernel void f() {}", .options = "-DK=1"}, &program),
              kOk);
    // Must stop the test on failure, because the next line indexes the first element.
    ASSERT_EQ(fake().buildOptions.size(), 1u);
    EXPECT_EQ(fake().buildOptions[0], "-cl-std=CL1.2" + c.want);
  }
}

// The whole stderr text is compared, so a missing, extra or reordered line fails. kPlevUser and
// kDravikUser report the failing call and then the function around it; kHdrUser reports the call
// alone. -46 is CL_INVALID_KERNEL_NAME.
TEST_F(FakeDriver, AKernelThatCannotBeMadeIsToldByEachUsersLines) {
  setenv("VORTA_OPENCL", "any", 1);
  const std::string plev =
      "I/PLEV_CL:: OpenCL Error: func clCreateKernel failed! error code = -46.\n"
      "I/PLEV_CL:: OpenCL Error: func Ocl_getKernel failed! error code = -46.\n";
  const std::string dravik =
      "I/RIRIDODERA_CL:: OpenCL Error: func clCreateKernel failed! error code = -46.\n"
      "I/RIRIDODERA_CL:: OpenCL Error: func Ocl_getKernel failed! error code = -46.\n";
  const std::string hdr = "I/VORTAHDR_CL:: OpenCL Error: func clCreateKernel failed! error code = -46.\n";
  const std::pair<const ClUser*, const std::string*> cases[] = {
      {&kPlevUser, &plev}, {&kDravikUser, &dravik}, {&kHdrUser, &hdr}};
  for (const auto& [user, want] : cases) {
    resetFake();
    std::unique_ptr<Runtime> runtime;
    ASSERT_EQ(Runtime::start(*user, &runtime, CpuForm::kNone), kOk);
    // One failure is armed and the first creation uses it up, which lets the second succeed on the
    // same runtime and the same Kernel object.
    fake().kernelCreateFailures = 1;
    Kernel k;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Kernel::create(*runtime, {.name = "p", .text = "__kernel void f() {}", .options = ""}, "f", &k),
              CL_INVALID_KERNEL_NAME);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), *want);
    // The next creation succeeds and tells nothing.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Kernel::create(*runtime, {.name = "p", .text = "__kernel void f() {}", .options = ""}, "f", &k),
              kOk);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// Walks the start sequence and fails it at each step in turn. The later steps matter most: when
// the queue fails a context already exists, and it must be closed, unlike after an ordinary last
// release, which keeps it open.
TEST_F(FakeDriver, AFailedStepFailsEveryStartAndLeavesNothingOpen) {
  for (StartStep step : {StartStep::kPlatformCount, StartStep::kPlatformIds, StartStep::kDeviceIds,
                         StartStep::kDeviceInfo, StartStep::kContext, StartStep::kQueue}) {
    SCOPED_TRACE(static_cast<int>(step));
    resetFake();
    fake().failAt = step;
    // The second attempt shows that a failure leaves no half-open device for the next start to
    // pick up.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::unique_ptr<Runtime> runtime;
      // The error injected by the fake comes back unchanged, not replaced by one of the runtime's
      // own codes.
      EXPECT_EQ(Runtime::start(kDravikUser, &runtime), CL_OUT_OF_HOST_MEMORY);
      EXPECT_EQ(runtime, nullptr);
      EXPECT_EQ(liveRuntimes(), 0);
      EXPECT_EQ(fake().liveContexts, 0);
      EXPECT_EQ(fake().liveQueues, 0);
    }
  }
}

// Separates the two refusals: no platform at all gives kNoPlatform, while a platform without an
// acceptable device gives kNoDevice. "off" gives kNoDevice even though the fake offers a GPU.
TEST_F(FakeDriver, NoPlatformNoDeviceOrOffIsAnError) {
  resetFake({.platforms = 0});
  std::unique_ptr<Runtime> runtime;
  EXPECT_EQ(Runtime::start(kHdrUser, &runtime), kNoPlatform);
  resetFake({.type = CL_DEVICE_TYPE_CPU});  // "auto" wants a GPU
  EXPECT_EQ(Runtime::start(kHdrUser, &runtime), kNoDevice);
  resetFake();
  setenv("VORTA_OPENCL", "off", 1);
  EXPECT_EQ(Runtime::start(kHdrUser, &runtime), kNoDevice);
  EXPECT_EQ(runtime, nullptr);
  EXPECT_EQ(fake().liveContexts, 0);
}

// A machine without a device is a normal state that would otherwise fill the log at every shot, so
// it is reported once per user. Other errors of the same driver call are reported every time.
TEST_F(FakeDriver, AMachineWithoutADeviceIsToldOncePerUserWhileRealFailuresAreToldEachTime) {
  const std::string noDevice = "clGetDeviceIDs failed! error code = -1.";
  auto countIn = [](const std::string& text, const std::string& part) {
    int n = 0;
    // Resumes one character past each match, so repeated messages are counted individually.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  resetFake({.type = CL_DEVICE_TYPE_CPU});  // "auto" finds no GPU
  ::testing::internal::CaptureStderr();
  std::unique_ptr<Runtime> runtime;
  // Three rounds with two users make six refused starts, yet at most two lines may appear.
  for (int shot = 0; shot < 3; ++shot) {
    EXPECT_EQ(Runtime::start(kPlevUser, &runtime), kNoDevice);
    EXPECT_EQ(Runtime::start(kHdrUser, &runtime, CpuForm::kAvailable), kNoDevice);
  }
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  // Earlier tests of this process may have told it already; never more than once per user.
  EXPECT_LE(countIn(quiet, noDevice), 2) << quiet;
  resetFake();
  fake().failAt = StartStep::kDeviceIds;
  ::testing::internal::CaptureStderr();
  for (int shot = 0; shot < 2; ++shot) EXPECT_EQ(Runtime::start(kPlevUser, &runtime), CL_OUT_OF_HOST_MEMORY);
  const std::string loud = ::testing::internal::GetCapturedStderr();
  // -6 is CL_OUT_OF_HOST_MEMORY, the injected error; two starts must give two lines, although this
  // user has already had its no-device message.
  EXPECT_EQ(countIn(loud, "clGetDeviceIDs failed! error code = -6."), 2) << loud;
}

// CpuForm tells the start whether the caller could run on the CPU instead. Under "auto",
// kAvailable makes a non-GPU device pointless and gives kNoDevice, while kNone accepts it as a
// last resort.
TEST_F(FakeDriver, UnderAutoOnlyAUserWithoutACpuFormTakesANonGpuDevice) {
  resetFake({.type = CL_DEVICE_TYPE_CPU});
  std::unique_ptr<Runtime> withCpuForm, withoutCpuForm, later;
  EXPECT_EQ(Runtime::start(kHdrUser, &withCpuForm, CpuForm::kAvailable), kNoDevice);
  ASSERT_EQ(Runtime::start(kDravikUser, &withoutCpuForm, CpuForm::kNone), kOk);
  EXPECT_EQ(withoutCpuForm->vendor(), kVendorGeneric);
  // The device is open now, and still not one for a user that can run on the CPU.
  EXPECT_EQ(Runtime::start(kHdrUser, &later, CpuForm::kAvailable), kNoDevice);
  // The refused start added nothing to the count, even though a device was open.
  EXPECT_EQ(liveRuntimes(), 1);
  // Leaves the device open but idle; the refusal must hold in that state as well.
  withoutCpuForm.reset();
  EXPECT_EQ(Runtime::start(kHdrUser, &later, CpuForm::kAvailable), kNoDevice);
  // A GPU is taken by both.
  resetFake();
  ASSERT_EQ(Runtime::start(kHdrUser, &withCpuForm, CpuForm::kAvailable), kOk);
  ASSERT_EQ(Runtime::start(kDravikUser, &withoutCpuForm, CpuForm::kNone), kOk);
  EXPECT_EQ(fake().contextsMade, 1);
}

// Follows the shared device through two users, an idle period and a restart. The hint is lowered
// only when the live count reaches zero, so one user's release cannot slow another that is still
// working.
TEST_F(FakeDriver, ThePerformanceHintDropsAtTheLastReleaseOnly) {
  resetFake({.vendor = "QUALCOMM", .version = "OpenCL 3.0 Adreno(TM) 730"});
  std::unique_ptr<Runtime> first, second;
  ASSERT_EQ(Runtime::start(kHdrUser, &first), kOk);
  ASSERT_EQ(Runtime::start(kOvraUser, &second), kOk);
  EXPECT_EQ(liveRuntimes(), 2);
  // Name and value pairs: high performance together with low priority. They are given when the
  // context is made, so the first raise needs no separate hint call.
  const std::vector<cl_context_properties> hints = {kContextPerfHintQcom, kPerfHintHighQcom,
                                                    kContextPriorityHintQcom, kPriorityHintLowQcom};
  EXPECT_EQ(fake().contextProperties, hints);
  first.reset();
  EXPECT_TRUE(fake().calls.empty());
  EXPECT_EQ(fake().liveContexts, 1);
  // Each runtime's queue goes with it, even while the context stays for the others.
  EXPECT_EQ(fake().liveQueues, 1);
  second.reset();
  EXPECT_EQ(fake().calls, (std::vector<std::string>{"perf hint low"}));
  EXPECT_EQ(fake().liveQueues, 0);
  EXPECT_EQ(liveRuntimes(), 0);
  // The device stays open for the next shot, which raises the hint again and makes no context.
  EXPECT_EQ(fake().liveContexts, 1);
  ASSERT_EQ(Runtime::start(kHdrUser, &first), kOk);
  EXPECT_EQ(fake().contextsMade, 1);
  first.reset();
  // The "high" entry comes from the restart on the kept context: no context is made then, so the
  // hint has to be raised by a call.
  EXPECT_EQ(fake().calls, (std::vector<std::string>{"perf hint low", "perf hint high", "perf hint low"}));
  EXPECT_TRUE(releaseIdleDevice());
  EXPECT_EQ(fake().liveContexts, 0);
}

// kPlevUser asks for low priority on ARM even without the extension, and not on QUALCOMM even with
// it. kOvraUser asks on QUALCOMM with the extension, but not on Imagination with it, nor on ARM
// without it.
TEST_F(FakeDriver, QueuesAskForLowPriorityByTheUsersRule) {
  const std::vector<cl_queue_properties> low = {CL_QUEUE_PRIORITY_KHR, CL_QUEUE_PRIORITY_LOW_KHR};
  struct Case {
    FakeDevice device;
    const ClUser* user;
    bool lowPriority;
  };
  const Case cases[] = {
      {{.vendor = "ARM", .extensions = ""}, &kPlevUser, true},
      {{.vendor = "QUALCOMM", .extensions = "cl_khr_priority_hints"}, &kPlevUser, false},
      {{.vendor = "QUALCOMM", .extensions = "cl_khr_priority_hints"}, &kOvraUser, true},
      {{.vendor = "Imagination Technologies", .extensions = "cl_khr_priority_hints"}, &kOvraUser, false},
      {{.vendor = "ARM", .extensions = ""}, &kOvraUser, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.vendor);
    resetFake(c.device);
    std::unique_ptr<Runtime> runtime;
    ASSERT_EQ(Runtime::start(*c.user, &runtime), kOk);
    EXPECT_EQ(fake().queueProperties, c.lowPriority ? low : std::vector<cl_queue_properties>{});
    // The context hints depend on the vendor alone, so they appear for QUALCOMM even in the row
    // whose queue has no low priority.
    EXPECT_EQ(fake().contextProperties.empty(), c.device.vendor != "QUALCOMM");
  }
}

TEST_F(FakeDriver, DmaBufImportsByVendor) {
  // Exactly the size of the request: 4 rows of 16 one-byte elements.
  uint8_t bytes[64] = {};
  const MemRequest request{.height = 4,
                           .width = 16,
                           .code = ElementCode::kUint8,
                           .kind = MemKind::kIonBuffer,
                           .host = bytes,
                           .fd = 7};
  {
    resetFake({.vendor = "QUALCOMM"});
    std::unique_ptr<Runtime> runtime;
    ASSERT_EQ(Runtime::start(kHdrUser, &runtime), kOk);
    // Declared after the runtime, so it is destroyed first and its memory object is released while
    // the runtime still exists.
    DeviceMem mem;
    ASSERT_EQ(DeviceMem::create(*runtime, request, &mem), kOk);
    // On QUALCOMM the import is an ordinary buffer creation with a host-pointer extension; the
    // file descriptor and the host address travel in the ION structure checked below.
    EXPECT_EQ(fake().lastBufferFlags, CL_MEM_USE_HOST_PTR | CL_MEM_EXT_HOST_PTR_QCOM);
    EXPECT_EQ(fake().lastIon.ionFiledesc, 7);
    EXPECT_EQ(fake().lastIon.ionHostptr, bytes);
    EXPECT_EQ(fake().lastIon.allocationType, static_cast<cl_uint>(CL_MEM_ION_HOST_PTR_QCOM));
    EXPECT_EQ(fake().liveMems, 1);
    EXPECT_EQ(mem.bytes(), 64u);
  }
  EXPECT_EQ(fake().liveMems, 0);
  for (const bool consistent : {false, true}) {
    resetFake({.vendor = "ARM"});
    std::unique_ptr<Runtime> runtime;
    ASSERT_EQ(Runtime::start(kHdrUser, &runtime), kOk);
    MemRequest asked = request;
    asked.hostConsistent = consistent;
    DeviceMem mem;
    ASSERT_EQ(DeviceMem::create(*runtime, asked, &mem), kOk);
    // A request for host consistency adds its pair.
    std::vector<cl_import_properties_arm> expected = {CL_IMPORT_TYPE_ARM, CL_IMPORT_TYPE_DMA_BUF_ARM};
    if (consistent) expected.insert(expected.end(), {CL_IMPORT_DMA_BUF_DATA_CONSISTENCY_WITH_HOST_ARM, 1});
    EXPECT_EQ(fake().importProperties, expected);
  }
  // Another vendor cannot import: an error, and no object.
  resetFake({.vendor = "Intel"});
  std::unique_ptr<Runtime> runtime;
  ASSERT_EQ(Runtime::start(kHdrUser, &runtime), kOk);
  DeviceMem mem;
  EXPECT_EQ(DeviceMem::create(*runtime, request, &mem), CL_INVALID_OPERATION);
  // A failed import must leave the object empty, with nothing for its destructor to release.
  EXPECT_EQ(mem.buffer(), nullptr);
  EXPECT_EQ(fake().liveMems, 0);
}

// Checks the sizes, flags and image descriptions that result from one request under different
// users. For example, kHdrUser allocates a kBuffer plainly, while kDravikUser adds the
// host-accessible flag.
TEST_F(FakeDriver, MemoryLayoutsFollowTheKindAndTheUser) {
  resetFake({.vendor = "QUALCOMM"});
  std::unique_ptr<Runtime> hdr, dravik;
  ASSERT_EQ(Runtime::start(kHdrUser, &hdr), kOk);
  ASSERT_EQ(Runtime::start(kDravikUser, &dravik), kOk);
  struct Case {
    const Runtime* runtime;
    MemRequest request;
    // Counted in elements of one channel, not in bytes: the two-channel row of width 5 still has a
    // step of 5.
    uint32_t rowStep;
    // Worked out by hand: 3 x 10 x 2 = 60, 2 x 5 x 2 channels x 4 = 80, and 2 rows x 512 elements
    // x 2 = 2048.
    size_t bytes;
    cl_mem_flags flags;
    // The kind reported afterwards, which may differ from the one requested: kInnerRpc comes back
    // as kBuffer.
    MemKind kind;
  };
  const cl_mem_flags host = CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR;
  // The kBuffer2Image row has to stay last, because the checks after the loop read the last image
  // the fake was asked for.
  const Case cases[] = {
      {hdr.get(),
       {.height = 3, .width = 10, .code = ElementCode::kInt16, .kind = MemKind::kBuffer},
       10,
       60,
       CL_MEM_READ_WRITE,
       MemKind::kBuffer},
      {dravik.get(),
       {.height = 3, .width = 10, .code = ElementCode::kInt16, .kind = MemKind::kBuffer},
       10,
       60,
       host,
       MemKind::kBuffer},
      {hdr.get(),
       {.height = 2, .width = 5, .channels = 2, .code = ElementCode::kFloat, .kind = MemKind::kInnerRpc},
       5,
       80,
       host,
       MemKind::kBuffer},
      // Pitch alignment 64: rows of 4 x 64 x ceil(100 / 64) elements.
      {dravik.get(),
       {.height = 2, .width = 100, .code = ElementCode::kInt16, .kind = MemKind::kBuffer2Image},
       512,
       2048,
       host,
       MemKind::kBuffer2Image},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rowStep);
    DeviceMem mem;
    const Status status = DeviceMem::create(*c.runtime, c.request, &mem);
    ASSERT_EQ(status, kOk);
    EXPECT_EQ(mem.rowStep(), c.rowStep);
    EXPECT_EQ(mem.bytes(), c.bytes);
    EXPECT_EQ(mem.kind(), c.kind);
    EXPECT_EQ(fake().lastBufferFlags, c.flags);
  }
  // The image over the pitch-aligned buffer: 100 one-channel texels per row, rows 1024 bytes apart.
  EXPECT_EQ(fake().lastImage.image_width, 100u);
  EXPECT_EQ(fake().lastImage.image_row_pitch, 1024u);
  EXPECT_NE(fake().lastImage.buffer, nullptr);
  EXPECT_EQ(fake().lastFormat.image_channel_order, static_cast<cl_channel_order>(CL_R));
  // Each case's memory is released at the end of its pass, including both the buffer and the image
  // laid over it.
  EXPECT_EQ(fake().liveMems, 0);

  // Kind 4 and the kinds above 6 are the record of their sizes alone: no object, no line, status 0.
  for (const uint32_t kind : {4u, 7u, 40u}) {
    SCOPED_TRACE(kind);
    DeviceMem record;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(DeviceMem::create(*dravik,
                                {.height = 3,
                                 .width = 10,
                                 .channels = 2,
                                 .code = ElementCode::kInt16,
                                 .kind = static_cast<MemKind>(kind)},
                                &record),
              kOk);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(record.width(), 10u);
    EXPECT_EQ(record.height(), 3u);
    EXPECT_EQ(static_cast<uint32_t>(record.kind()), kind);
    EXPECT_EQ(record.buffer(), nullptr);
    // Stays zero although 3 x 10 x 2 two-byte elements would take 120 bytes: nothing was
    // allocated.
    EXPECT_EQ(record.bytes(), 0u);
    EXPECT_EQ(fake().liveMems, 0);
  }

  // Images: one 2-D image of width / 4 texels, or an array of `channels` layers of (width + 3) / 4.
  DeviceMem image;
  // A width of 10 is not a multiple of four, which makes the two users' rounding visible: 10 / 4 =
  // 2 drops the remainder, (10 + 3) / 4 = 3 keeps it.
  const MemRequest request{
      .height = 8, .width = 10, .channels = 3, .code = ElementCode::kHalf, .kind = MemKind::kImage};
  ASSERT_EQ(DeviceMem::create(*hdr, request, &image), kOk);
  EXPECT_EQ(fake().lastImage.image_type, static_cast<cl_mem_object_type>(CL_MEM_OBJECT_IMAGE2D));
  EXPECT_EQ(fake().lastImage.image_width, 2u);
  // The target still holds the previous image, so this also covers creating into an object that is
  // already in use.
  ASSERT_EQ(DeviceMem::create(*dravik, request, &image), kOk);
  EXPECT_EQ(fake().lastImage.image_type, static_cast<cl_mem_object_type>(CL_MEM_OBJECT_IMAGE2D_ARRAY));
  EXPECT_EQ(fake().lastImage.image_width, 3u);
  EXPECT_EQ(fake().lastImage.image_array_size, 3u);
  EXPECT_EQ(fake().lastFormat.image_channel_data_type, static_cast<cl_channel_type>(CL_HALF_FLOAT));
  // kUint16 elements are refused for an image although the width of 8 gives whole texels, 8 / 4 =
  // 2. The kHalf request above was accepted by the same runtime.
  EXPECT_EQ(
      DeviceMem::create(
          *hdr, {.height = 8, .width = 8, .code = ElementCode::kUint16, .kind = MemKind::kImage}, &image),
      kInvalidArgument);
}

}  // namespace
}  // namespace vorta::cl
