// The engine's OpenCL runtime use, its data objects and its kernel table, on the machine's device.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/engine/zeln.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/layer_records.h"
#include "ovra/format/lists.h"
#include "ovra/format/net_header.h"
#include "ovra/format/tensor.h"
#include "ovra/layers/layer_catalogue.h"
#include "ovra/opencl/backend_runtime.h"
#include "ovra/opencl/data.h"
#include "ovra/opencl/kernels.h"
#include "ovra/opencl/ocl_classes.h"
#include "runtime/opencl/call.h"
#include "runtime/opencl/entry_table.h"
#include "runtime/opencl/fake_driver.h"
#include "runtime/opencl/user.h"
#include "runtime/opencl/users.h"

namespace vorta::ovra::ocl {
namespace {

// The fake driver, reset to answer for a Qualcomm device of `version`.
cl::testing::FakeState& qualcommDevice(const char* version) {
  cl::testing::FakeDevice device;
  device.vendor = "QUALCOMM";
  device.version = version;
  cl::testing::resetFake(device);
  return cl::testing::fake();
}

// The engine's results of a start and a release, and the running runtime's objects: null before the
// start and after the last release.
TEST(OpenClRuntime, AcquireReleaseAndTheRuntimeObjects) {
  EXPECT_EQ(mf_ZelN_OclGetPlatform(), nullptr);
  EXPECT_EQ(mf_ZelN_OclGetQueue(), nullptr);
  ASSERT_EQ(mf_ZelN_OclAcquire(), 0u);
  ASSERT_NE(mf_ZelN_OclGetDevice(), nullptr);
  EXPECT_EQ(mf_ZelN_OclGetDevice(), runtime()->deviceId());
  EXPECT_EQ(mf_ZelN_OclGetContext(), runtime()->context());
  EXPECT_EQ(mf_ZelN_OclGetQueue(), runtime()->queue());
  cl_platform_id platform = nullptr;
  ASSERT_EQ(
      cl::call<&cl::EntryTable::clGetDeviceInfo>(cl::kOvraUser, mf_ZelN_OclGetDevice(), CL_DEVICE_PLATFORM,
                                                 sizeof platform, &platform, nullptr),
      CL_SUCCESS);
  EXPECT_EQ(mf_ZelN_OclGetPlatform(), platform);
  EXPECT_EQ(deviceSuffix().rfind("_arm64", 0), 0u);
  EXPECT_EQ(mf_ZelN_OclFinish(), 0);
  EXPECT_EQ(mf_ZelN_OclFlush(), 0);
  EXPECT_EQ(mf_ZelN_OclRelease(), 0u);
  EXPECT_EQ(useCount(), 0);
  EXPECT_EQ(mf_ZelN_OclGetContext(), nullptr);
  EXPECT_EQ(mf_ZelN_OclFinish(), -1);
  ASSERT_EQ(setenv("VORTA_OPENCL", "off", 1), 0);
  EXPECT_EQ(mf_ZelN_OclAcquire(), 9u);
  EXPECT_EQ(useCount(), 0);
  ASSERT_EQ(unsetenv("VORTA_OPENCL"), 0);
  EXPECT_EQ(mf_ZelN_OclShutdown(), 1u);
}

TEST(OpenClRuntime, UsesAreCounted) {
  mf_ZelN_OclShutdown();  // without a use: nothing
  EXPECT_EQ(useCount(), 0);
  ASSERT_EQ(mf_ZelN_OclStartup(), 0);
  ASSERT_EQ(mf_ZelN_OclStartup(), 0);
  const cl::Runtime* first = runtime();
  ASSERT_NE(first, nullptr);
  mf_ZelN_OclShutdown();
  EXPECT_EQ(runtime(), first);
  EXPECT_EQ(useCount(), 1);
  mf_ZelN_OclShutdown();
  EXPECT_EQ(runtime(), nullptr);
  EXPECT_EQ(useCount(), 0);
}

// A start that fails holds no use: the next one starts afresh.
TEST(OpenClRuntime, AFailedStartLeavesNoUse) {
  ASSERT_EQ(setenv("VORTA_OPENCL", "off", 1), 0);
  EXPECT_NE(mf_ZelN_OclStartup(), 0);
  EXPECT_EQ(useCount(), 0);
  EXPECT_EQ(runtime(), nullptr);
  ASSERT_EQ(unsetenv("VORTA_OPENCL"), 0);
  ASSERT_EQ(mf_ZelN_OclStartup(), 0);
  EXPECT_EQ(useCount(), 1);
  mf_ZelN_OclShutdown();
}

// An ARM device of the driver release that the product property refines.
cl::testing::FakeState& armDevice() {
  cl::testing::resetFake({.vendor = "ARM", .name = "Mali-G78", .version = "OpenCL 3.0 v1.r26p0-01eac0"});
  return cl::testing::fake();
}

TEST(OpenClRuntime, TheDeviceSuffixReadsTheProductDevice) {
  const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
  for (const char* product : {"", "KT5871_EEA"}) {
    armDevice();
    ASSERT_EQ(setenv("RO_PRODUCT_DEVICE", product, 1), 0);
    ASSERT_EQ(mf_ZelN_OclStartup(), 0);
    EXPECT_EQ(deviceSuffix(), std::string("_arm64_mali_valhall_r26p0") + (*product ? "_kt5871" : ""))
        << product;
    mf_ZelN_OclShutdown();
  }
  ASSERT_EQ(unsetenv("RO_PRODUCT_DEVICE"), 0);
}

// A failing call of the start is issued once more; all but the name, version and extension queries
// then fail the start, and those leave their text empty.
TEST(OpenClRuntime, AFailingStartCallIsIssuedOnceMore) {
  const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
  const struct {
    const char* call;
    bool starts;
    std::string cl::DeviceInfo::*emptied = nullptr;
  } cases[] = {
      {"clGetPlatformIDs count", false},
      {"clGetPlatformIDs", false},
      {"clGetDeviceIDs", false},
      {"CL_DEVICE_VENDOR", false},
      {"CL_DEVICE_NAME", true, &cl::DeviceInfo::name},
      {"CL_DEVICE_VERSION", true, &cl::DeviceInfo::version},
      {"CL_DEVICE_EXTENSIONS", true, &cl::DeviceInfo::extensions},
      {"clCreateContext", false},
      {"clCreateCommandQueue", false},
  };
  for (const auto& c : cases) {
    cl::testing::FakeState& fake = armDevice();
    fake.failNext[c.call] = 1;
    EXPECT_EQ(mf_ZelN_OclStartup(), c.starts ? 0 : -1) << c.call;
    EXPECT_EQ(fake.tries[c.call], 2) << c.call;
    if (c.starts) {
      EXPECT_EQ(runtime()->device().*c.emptied, "") << c.call;
      mf_ZelN_OclShutdown();
    }
    // The second attempt's objects go too: nothing stays of a start that failed.
    EXPECT_EQ(fake.liveContexts, 0) << c.call;
    EXPECT_EQ(fake.liveQueues, 0) << c.call;
  }
}

// The vendor is known before anything is made: a device of no vendor the engine knows fails the start
// without a context.
TEST(OpenClRuntime, AnUnknownVendorFailsBeforeAContext) {
  const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
  cl::testing::resetFake({.vendor = "Nobody Graphics"});
  EXPECT_EQ(mf_ZelN_OclStartup(), -1);
  EXPECT_EQ(cl::testing::fake().contextsMade, 0);
  mf_ZelN_OclShutdown();
}

// A program whose creation or build fails is asked for once more and not kept; a program that does
// not build is released, a failing release issued once more.
TEST(OpenClRuntime, AFailingProgramCallIsIssuedOnceMore) {
  const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
  static const uint8_t kBinary[4] = {1, 2, 3, 4};
  for (const char* failing : {"clCreateProgramWithBinary", "clBuildProgram"}) {
    cl::testing::FakeState& fake = armDevice();
    ASSERT_EQ(mf_ZelN_OclStartup(), 0);
    const std::string name = std::string("failing_program_") + failing;
    mf_ZelN_OclRegisterBinary(name + deviceSuffix(), kBinary, 4, {{{1, 1, 1, 1, 1}}});
    fake.failNext[failing] = 1;
    fake.failNext["clReleaseProgram"] = 1;
    EXPECT_EQ(mf_ZelN_OclGetProgram(name), nullptr) << failing;
    EXPECT_EQ(fake.tries[failing], 2) << failing;
    // The program that did not build, or the one the second creation made, goes after a second release.
    EXPECT_EQ(fake.tries["clReleaseProgram"], 2) << failing;
    EXPECT_EQ(fake.livePrograms, 0) << failing;
    EXPECT_NE(mf_ZelN_OclGetProgram(name), nullptr) << failing;  // nothing was kept: it tries again
    mf_ZelN_OclShutdown();
  }
}

// Only the last release closes, and it closes everything: programs, the queue after a finish, the
// context; each failing release is issued once more and the next object is released all the same.
TEST(OpenClRuntime, TheLastReleaseClosesEverythingAndRepeatsFailures) {
  const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
  cl::testing::FakeState& fake = armDevice();
  ASSERT_EQ(mf_ZelN_OclStartup(), 0);
  ASSERT_EQ(mf_ZelN_OclStartup(), 0);
  static const uint8_t kBinary[4] = {1, 2, 3, 4};
  mf_ZelN_OclRegisterBinary("last_release_probe" + deviceSuffix(), kBinary, 4, {{{1, 1, 1, 1, 1}}});
  ASSERT_NE(mf_ZelN_OclGetProgram("last_release_probe"), nullptr);
  for (const char* call : {"clReleaseProgram", "clFinish", "clReleaseCommandQueue", "clReleaseContext"})
    fake.failNext[call] = 1;
  mf_ZelN_OclShutdown();
  EXPECT_EQ(fake.livePrograms, 1);
  EXPECT_EQ(fake.liveQueues, 1);
  EXPECT_EQ(fake.liveContexts, 1);
  mf_ZelN_OclShutdown();
  for (const char* call : {"clReleaseProgram", "clFinish", "clReleaseCommandQueue", "clReleaseContext"})
    EXPECT_EQ(fake.tries[call], 2) << call;
  EXPECT_EQ(fake.livePrograms, 0);
  EXPECT_EQ(fake.liveQueues, 0);
  EXPECT_EQ(fake.liveContexts, 0);
  EXPECT_EQ(mf_ZelN_OclGetContext(), nullptr);
}

class OpenClData : public ::testing::TestWithParam<DataKind> {
 protected:
  void SetUp() override { ASSERT_EQ(mf_ZelN_OclStartup(), 0); }
  void TearDown() override { mf_ZelN_OclShutdown(); }
};

TEST_P(OpenClData, PitchedRowsRoundTrip) {
  for (const uint32_t type : {20u, 34u}) {
    // 5 x 3 elements in 6 planes from host rows 7 apart and planes 24 apart.
    const uint32_t size = type & 15u;
    const Extent host{5, 3, 6, 7, 24};
    std::vector<uint8_t> in(size_t{host.slicePitch} * host.planes * size);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 37 + 1);
    OclData* d = OclData::create(GetParam(), type, 5, 3, 6);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->rowSize(), 8u);
    EXPECT_EQ(d->sliceSize(), 24u);
    ASSERT_TRUE(d->upload(in.data(), host));
    std::vector<uint8_t> out(in.size(), 0xEE);
    ASSERT_TRUE(d->download(out.data(), host));
    for (uint32_t k = 0; k < host.planes; ++k)
      for (uint32_t y = 0; y < host.h; ++y)
        for (uint32_t x = 0; x < host.w * size; ++x) {
          const size_t at = (size_t{k} * host.slicePitch + y * host.rowPitch) * size + x;
          ASSERT_EQ(out[at], in[at]) << "plane " << k << " row " << y;
        }
    // Past the rows nothing was written.
    EXPECT_EQ(out[host.w * size], 0xEE);
    // The device's row padding stays zero: a download of the full pitch shows it.
    std::vector<uint8_t> full(size_t{8} * 3 * 6 * size, 0xEE);
    ASSERT_TRUE(d->download(full.data(), {8, 3, 6, 8, 24}));
    EXPECT_EQ(full[5 * size], 0);
    EXPECT_EQ(full[7 * size + size - 1], 0);
    // A smaller upload over those values leaves zeros wherever it writes nothing.
    const Extent small{2, 2, 2, 3, 7};
    ASSERT_TRUE(d->upload(in.data(), small));
    ASSERT_TRUE(d->download(full.data(), {8, 3, 6, 8, 24}));
    std::vector<uint8_t> want(full.size(), 0);
    for (uint32_t k = 0; k < small.planes; ++k)
      for (uint32_t y = 0; y < small.h; ++y)
        std::memcpy(&want[(size_t{k} * 24 + y * 8) * size],
                    &in[(size_t{k} * small.slicePitch + y * small.rowPitch) * size], small.w * size);
    EXPECT_EQ(full, want);
    // Transfers that do not fit either side copy nothing and fail.
    EXPECT_FALSE(d->upload(in.data(), {9, 3, 6, 9, 27}));
    EXPECT_FALSE(d->upload(in.data(), {5, 3, 7, 7, 24}));
    EXPECT_FALSE(d->download(out.data(), {5, 4, 6, 5, 20}));
    EXPECT_FALSE(d->upload(in.data(), {5, 3, 6, 4, 24}));  // rows overlap on the host
    delete d;
  }
}

const char* kindName(DataKind kind) {
  constexpr const char* kNames[] = {"Buffer", "Image2D", "Image3D", "Svm"};
  return kNames[static_cast<int>(kind)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, OpenClData,
                         ::testing::Values(DataKind::kBuffer, DataKind::kImage2D, DataKind::kImage3D,
                                           DataKind::kSvm),
                         [](const auto& info) { return std::string(kindName(info.param)); });

// The class and alignments by layout: a float buffer of 5 x 3 x 6 aligned (4, 4, 4) has rows of 8,
// planes of 32 and 1024 bytes; flat layouts in images keep a width of 1 unaligned.
TEST(OpenClData, ObjectsByLayout) {
  ASSERT_EQ(mf_ZelN_OclStartup(), 0);
  struct Case {
    int storage;
    uint32_t layout, w;
    DataKind kind;
    uint32_t rowSize, sliceSize;
  };
  for (const Case& c : {Case{0, 0, 5, DataKind::kBuffer, 8, 32}, Case{1, 0, 5, DataKind::kImage3D, 8, 32},
                        Case{0, 1, 5, DataKind::kBuffer, 5, 15}, Case{1, 1, 1, DataKind::kImage2D, 1, 4},
                        Case{1, 20, 2, DataKind::kImage2D, 4, 12}, Case{1, 2, 5, DataKind::kBuffer, 5, 15}}) {
    SCOPED_TRACE(testing::Message() << "layout " << c.layout << " storage " << c.storage);
    forceStorage(c.storage);
    OclData* d = mf_ZelN_OclCreateDataForLayout(c.layout, 20, c.w, 3, 6);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind(), c.kind);
    EXPECT_EQ(d->rowSize(), c.rowSize);
    EXPECT_EQ(d->sliceSize(), c.sliceSize);
    if (c.layout == 0 && c.storage == 0) {
      EXPECT_EQ(d->byteSize(), 1024u);
    }
    // A buffer serves as itself; an image on this device has no buffer over it.
    EXPECT_EQ(d->memoryAsBuffer(), c.kind == DataKind::kBuffer ? d->memory() : nullptr);
    delete d;
  }
  forceStorage(-1);
  EXPECT_EQ(mf_ZelN_OclCreateDataForLayout(5, 20, 4, 4, 4), nullptr);
  EXPECT_EQ(mf_ZelN_OclCreateDataForLayout(21, 20, 4, 4, 4), nullptr);
  EXPECT_EQ(mf_ZelN_OclTensorMem(nullptr), nullptr);
  mf_ZelN_OclShutdown();
}

// On a driver that answers for a Qualcomm device: image pitches come from its query (padded rows here),
// a failing query is asked once more and refuses the image, a buffer over an image is made once, and a
// 2-D image over a parent buffer lies in a window of the parent at the driver's pitch.
TEST(OpenClData, QualcommPitchesAndBuffersOverImagesOnAFakeDriver) {
  const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
  cl::testing::FakeState& fake = qualcommDevice("OpenCL 2.0 Adreno(TM) 640");
  fake.maps = true;
  fake.imagePitchPad = 16;
  ASSERT_EQ(mf_ZelN_OclStartup(), 0);
  // Half elements, 5 x 3 in 6 planes aligned (4, 1, 4): 6 texels of 8 bytes, rows of 48 + 16 bytes.
  OclData* flat = OclData::create(DataKind::kImage2D, 34, 5, 3, 6, 4, 1, 4);
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(fake.pitchQueries, 1);
  EXPECT_EQ(fake.lastImage.image_width, 6u);
  EXPECT_EQ(fake.lastImage.image_height, 8u);
  EXPECT_EQ(flat->rowSize(), 8u);
  EXPECT_EQ(flat->sliceSize(), 32u);
  EXPECT_EQ(flat->byteSize(), 8u * 32 * 2);
  // Rows land at the driver's pitch: plane k starts 64 bytes after plane k - 1.
  std::vector<uint16_t> in(5 * 3 * 6), out(in.size());
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint16_t>(i + 1);
  ASSERT_TRUE(flat->upload(in.data(), {5, 3, 6, 5, 15}));
  const std::vector<unsigned char>& bytes = fake.bytes[flat->memory()];
  uint16_t second = 0;
  std::memcpy(&second, bytes.data() + 64, 2);
  EXPECT_EQ(second, in[15]);
  ASSERT_TRUE(flat->download(out.data(), {5, 3, 6, 5, 15}));
  EXPECT_EQ(out, in);
  cl_mem view = flat->memoryAsBuffer();
  EXPECT_NE(view, nullptr);
  EXPECT_EQ(flat->memoryAsBuffer(), view);
  EXPECT_EQ(fake.bufferViews, 1);
  // 3-D images ask for both pitches; a failure is asked once more and refuses the image.
  OclData* cube = OclData::create(DataKind::kImage3D, 20, 8, 2, 3);
  ASSERT_NE(cube, nullptr);
  EXPECT_EQ(fake.pitchQueries, 3);
  EXPECT_EQ(cube->rowSize(), (2u * 16 + 16) / 4);
  EXPECT_EQ(cube->sliceSize(), (2u * 16 + 16) * 2 / 4);
  fake.pitchFailures = 1;
  EXPECT_EQ(OclData::create(DataKind::kImage2D, 34, 5, 3, 6, 4, 1, 4), nullptr);
  EXPECT_EQ(fake.pitchQueries, 5);
  // An image over 4 planes of a parent from byte 256: the window is 4 rows of the driver's pitch.
  OclData* parent = OclData::create(DataKind::kBuffer, 0x51, 4096, 1, 1, 1);
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(fake.lastBufferFlags, cl_mem_flags{CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR});
  const int mems = fake.liveMems;
  OclData* over = OclData::createImage2DOver(parent, 256, 34, 4, 4, 4, 4, 1, 4);
  ASSERT_NE(over, nullptr);
  EXPECT_EQ(fake.lastSubBufferFlags, cl_mem_flags{CL_MEM_READ_WRITE});
  EXPECT_EQ(fake.lastRegion.origin, 256u);
  EXPECT_EQ(fake.lastRegion.size, 4u * (4 * 8 + 16));
  EXPECT_EQ(fake.lastImage.image_row_pitch, 4u * 8 + 16);
  EXPECT_NE(fake.lastImage.buffer, nullptr);
  EXPECT_EQ(fake.liveMems, mems + 1);  // the window's own reference is gone
  EXPECT_EQ(OclData::createImage2DOver(parent, 4000, 34, 4, 4, 4, 4, 1, 4), nullptr);
  // The constant views are read-only windows.
  OclData* constants = OclData::createOver(parent, 512, 64, true);
  ASSERT_NE(constants, nullptr);
  EXPECT_EQ(fake.lastSubBufferFlags, cl_mem_flags{CL_MEM_READ_ONLY});
  delete constants;
  delete over;
  delete parent;
  delete cube;
  delete flat;
  mf_ZelN_OclShutdown();
  EXPECT_EQ(fake.liveMems, 0);
}

// Two 4:2:0 pictures of 5 x 3 bytes (chroma rows of 6, two of them) into rows 8 apart, chroma from
// element 32 of each 64-element picture, and back; calls whose host sizes disagree do nothing.
TEST(OpenClData, PlanarPicturesRoundTrip) {
  ASSERT_EQ(mf_ZelN_OclStartup(), 0);
  constexpr uint32_t kW = 5, kH = 3, kLuma = kW * kH, kPicture = kLuma + 2 * 6;
  std::vector<uint8_t> host(2 * kPicture);
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<uint8_t>(i + 1);
  OclData* d = OclData::create(DataKind::kBuffer, 0x51, 128, 1, 1, 1);
  ASSERT_NE(d, nullptr);
  mf_ZelN_OclUploadPlanar(1, kW, kH, 1, 1, 2, host.data(), kW, kLuma, 0, d, 8, 32);
  std::vector<uint8_t> device(128);
  ASSERT_TRUE(d->download(device.data(), {128, 1, 1, 128, 128}));
  const auto at = [&](uint32_t picture, uint32_t offset) { return device[picture * 64 + offset]; };
  EXPECT_EQ(at(0, 8 + 4), host[kW + 4]);              // luma row 1, last column
  EXPECT_EQ(at(0, 8 + 5), 0);                         // past the row
  EXPECT_EQ(at(0, 32 + 8 + 5), host[kLuma + 6 + 5]);  // chroma row 1, last element
  EXPECT_EQ(at(1, 0), host[kPicture]);                // the second picture
  EXPECT_EQ(at(1, 32 + 8 + 5), host[kPicture + kLuma + 6 + 5]);
  std::vector<uint8_t> back(host.size(), 0);
  mf_ZelN_OclDownloadPlanar(1, kW, kH, 1, 1, 2, d, 8, 32, 0, back.data(), kW, kLuma);
  EXPECT_EQ(back, host);
  std::vector<uint8_t> untouched(host.size(), 0);
  mf_ZelN_OclDownloadPlanar(1, kW, kH, 1, 1, 2, d, 8, 32, 0, untouched.data(), kW + 1, kLuma);
  mf_ZelN_OclDownloadPlanar(1, kW, kH, 1, 1, 2, d, 8, 32, 0, untouched.data(), kW, kLuma + 1);
  mf_ZelN_OclDownloadPlanar(1, kW, kH, 1, 1, 3, d, 8, 32, 0, untouched.data(), kW, kLuma);  // past the object
  EXPECT_EQ(untouched, std::vector<uint8_t>(host.size(), 0));
  delete d;
  mf_ZelN_OclShutdown();
}

// The class's whole-object copies move the bytes their arguments count, from offset 0, and nothing
// when that count passes the object. A float buffer of 5 x 3 x 6 aligned (4, 4, 4) holds 1024 bytes in
// planes of 32 elements; an image moves its own planes, whatever pitches the caller gives.
TEST(OpenClData, WholeCopiesCountTheirBytes) {
  ASSERT_EQ(mf_ZelN_OclStartup(), 0);
  std::vector<uint8_t> host(2048);
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<uint8_t>(i * 13 + 5);
  OclData* b = mf_ZelN_OclCreateBuffer(20, 5, 3, 6, 4, 4, 4);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->byteSize(), 1024u);
  struct Case {
    uint32_t c, n, volumePitch;
    bool ok;
    size_t moved;  // bytes from offset 0
  };
  const Case cases[] = {
      {6, 1, 32, true, 768}, {3, 2, 32, true, 768}, {8, 1, 32, true, 1024}, {2, 1, 7, true, 56},
      {0, 1, 32, true, 0},   {9, 1, 32, false, 0},  {6, 2, 32, false, 0},
  };
  const std::vector<uint8_t> zeros(1024, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "c " << c.c << " n " << c.n << " volume " << c.volumePitch);
    ASSERT_TRUE(b->write(zeros.data(), 4, 8, 4, 1, 8, 1, 8, 32, 32));
    EXPECT_EQ(b->write(host.data(), 4, 5, 3, 1, c.c, c.n, 8, 32, c.volumePitch), c.ok);
    std::vector<uint8_t> back(1024, 0xEE), want(1024, 0);
    std::memcpy(want.data(), host.data(), c.moved);
    ASSERT_TRUE(b->read(back.data(), 4, 8, 4, 1, 8, 1, 8, 32, 32));
    EXPECT_EQ(back, want);
    // A read of the same count gives back those bytes and leaves the rest of the host alone.
    std::vector<uint8_t> part(1024, 0xEE), partWant(1024, 0xEE);
    std::memcpy(partWant.data(), host.data(), c.moved);
    EXPECT_EQ(b->read(part.data(), 4, 5, 3, 1, c.c, c.n, 8, 32, c.volumePitch), c.ok);
    EXPECT_EQ(part, partWant);
  }
  delete b;

  // A 3-D image moves its slice size x depth x c x n elements; past its planes nothing moves.
  OclData* image = OclData::create(DataKind::kImage3D, 20, 5, 3, 6, 4, 1, 1);
  ASSERT_NE(image, nullptr);
  const size_t plane = size_t{image->sliceSize()} * 4;
  ASSERT_LE(6 * plane, host.size());
  EXPECT_TRUE(image->write(host.data(), 4, 5, 3, 1, 3, 2, 1, 1, 1));
  std::vector<uint8_t> back(6 * plane, 0xEE);
  EXPECT_TRUE(image->read(back.data(), 4, 5, 3, 1, 6, 1, 0, 0, 0));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), host.begin()));
  EXPECT_FALSE(image->write(zeros.data(), 4, 5, 3, 1, 7, 1, 1, 1, 1));
  EXPECT_TRUE(image->read(back.data(), 4, 5, 3, 1, 6, 1, 0, 0, 0));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), host.begin()));
  delete image;
  OclData* svm = OclData::create(DataKind::kSvm, 20, 5, 3, 6);
  if (svm != nullptr) {
    EXPECT_FALSE(svm->write(host.data(), 4, 5, 3, 1, 1, 1, 8, 24, 24));
  }
  delete svm;
  mf_ZelN_OclShutdown();
}

// The packers between host rows and an object: in buffer storage equal pitches take one whole write
// and other pitches go row by row at the caller's object pitches; in image storage the object's own
// pitches hold. Uploads zero the rest of the object's rows, planes and volumes; a transfer past the
// object or with a null side does nothing.
TEST(OpenClData, UploadAndDownloadByStorage) {
  ASSERT_EQ(mf_ZelN_OclStartup(), 0);
  constexpr uint32_t kW = 5, kH = 3, kC = 3, kN = 2, kEs = 4;
  // Host rows 6 apart, planes 20 apart, volumes 64 apart.
  const uint32_t hostPitch[3] = {6, 20, 64};
  std::vector<uint8_t> host(size_t{hostPitch[2]} * kC * kN * kEs);
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<uint8_t>(i * 29 + 3);
  // The object's layout of element (x, y, volume v) at pitches p, or 0 for padding.
  const auto expected = [&](const uint32_t p[3], size_t bytes) {
    std::vector<uint8_t> want(bytes, 0);
    for (uint32_t v = 0; v < kC * kN; ++v)
      for (uint32_t y = 0; y < kH; ++y)
        std::memcpy(&want[(size_t{v} * p[2] + y * p[0]) * kEs],
                    &host[(size_t{v} * hostPitch[2] + y * hostPitch[0]) * kEs], kW * kEs);
    return want;
  };
  struct Case {
    int storage;
    uint32_t objectPitch[3];  // as the caller passes them
    uint32_t laidOut[3];      // as the memory holds them
  };
  const Case cases[] = {
      {0, {6, 20, 64}, {6, 20, 64}},  // equal pitches: one write
      {0, {8, 24, 32}, {8, 24, 32}},
      {1, {1, 1, 1}, {0, 0, 0}},  // an image's own pitches
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "storage " << c.storage << " row pitch " << c.objectPitch[0]);
    forceStorage(c.storage);
    OclData* d = c.storage == 0 ? mf_ZelN_OclCreateBuffer(0x14, 64, 1, kC * kN, 1, 1, 1)
                                : mf_ZelN_OclCreateData3D(0x14, kW, kH, kC * kN, 4, 1, 1);
    ASSERT_NE(d, nullptr);
    uint32_t laid[3] = {c.laidOut[0], c.laidOut[1], c.laidOut[2]};
    if (c.storage == 1) laid[0] = d->rowSize(), laid[1] = laid[2] = d->sliceSize();
    const size_t bytes = d->byteSize();
    const std::vector<uint8_t> dirty(bytes, 0xEE);
    ASSERT_TRUE(d->write(dirty.data(), kEs, 0, 0, 1, kC * kN, 1, 0, 0,
                         static_cast<uint32_t>(bytes / kEs / (kC * kN))));
    mf_ZelN_OclUpload(kEs, kW, kH, 1, kC, kN, host.data(), hostPitch[0], hostPitch[1], hostPitch[2], d,
                      c.objectPitch[0], c.objectPitch[1], c.objectPitch[2]);
    std::vector<uint8_t> memory(bytes, 0xAA);
    ASSERT_TRUE(d->read(memory.data(), kEs, 0, 0, 1, kC * kN, 1, 0, 0,
                        static_cast<uint32_t>(bytes / kEs / (kC * kN))));
    std::vector<uint8_t> want = expected(laid, size_t{laid[2]} * kC * kN * kEs);
    if (c.storage == 0 && c.objectPitch[0] == hostPitch[0]) {
      // One write moves the host's bytes whole, padding and all.
      want.assign(host.begin(), host.begin() + static_cast<std::ptrdiff_t>(want.size()));
    }
    want.resize(bytes, 0xEE);
    EXPECT_EQ(memory, want);
    std::vector<uint8_t> back(host.size(), 0), backWant(host.size(), 0);
    for (uint32_t v = 0; v < kC * kN; ++v)
      for (uint32_t y = 0; y < kH; ++y) {
        const size_t at = (size_t{v} * hostPitch[2] + y * hostPitch[0]) * kEs;
        std::memcpy(&backWant[at], &host[at], kW * kEs);
      }
    mf_ZelN_OclDownload(kEs, kW, kH, 1, kC, kN, d, c.objectPitch[0], c.objectPitch[1], c.objectPitch[2],
                        back.data(), hostPitch[0], hostPitch[1], hostPitch[2]);
    if (c.storage == 0 && c.objectPitch[0] == hostPitch[0]) {
      backWant.assign(host.begin(), host.end());
    }
    EXPECT_EQ(back, backWant);
    // Past the object (one batch more), or a null side: nothing moves either way.
    const std::vector<uint8_t> before = memory;
    mf_ZelN_OclUpload(kEs, kW, kH, 1, kC, kN + 1, host.data(), 6, 20, 99, d, c.objectPitch[0],
                      c.objectPitch[1], c.objectPitch[2] + (c.storage == 0 ? 40 : 0));
    mf_ZelN_OclUpload(kEs, kW, kH, 1, kC, kN, nullptr, 6, 20, 64, d, 6, 20, 64);
    ASSERT_TRUE(d->read(memory.data(), kEs, 0, 0, 1, kC * kN, 1, 0, 0,
                        static_cast<uint32_t>(bytes / kEs / (kC * kN))));
    EXPECT_EQ(memory, before);
    std::vector<uint8_t> untouched(host.size(), 0x11);
    mf_ZelN_OclDownload(kEs, kW, kH, 1, kC, kN + 4, d, c.objectPitch[0], c.objectPitch[1],
                        c.objectPitch[2] + 1, untouched.data(), 6, 20, 65);
    EXPECT_EQ(untouched, std::vector<uint8_t>(host.size(), 0x11));
    delete d;
  }
  forceStorage(-1);
  mf_ZelN_OclShutdown();
}

// The create helpers by storage: a buffer of the given alignments; 2-D objects with their default
// alignments when one is 0; 3-D objects as images in image storage; objects over a parent by layout.
TEST(OpenClData, CreateHelpersByStorage) {
  ASSERT_EQ(mf_ZelN_OclStartup(), 0);
  OclData* parent = mf_ZelN_OclCreateBuffer(0x51, 4096, 1, 1, 1, 1, 1);
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->byteSize(), 4096u);
  struct Case {
    int storage;
    OclData* (*make)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
    uint32_t w, alignW, alignH, alignC;
    DataKind kind;
    uint32_t rowSize, sliceSize;
    uint64_t bytes;
  };
  const Case cases[] = {
      {0, mf_ZelN_OclCreateBuffer, 5, 4, 4, 4, DataKind::kBuffer, 8, 32, 4 * 32 * 8},
      {0, mf_ZelN_OclCreateData2D, 5, 0, 2, 2, DataKind::kBuffer, 5, 15, 4 * 15 * 8},
      {1, mf_ZelN_OclCreateData2D, 5, 0, 2, 2, DataKind::kImage2D, 8, 24, 4 * 24 * 8},
      {1, mf_ZelN_OclCreateData2D, 1, 0, 0, 0, DataKind::kImage2D, 1, 4, 4 * 4 * 8},
      {0, mf_ZelN_OclCreateData3D, 5, 4, 4, 1, DataKind::kBuffer, 8, 32, 4 * 32 * 6},
      {1, mf_ZelN_OclCreateData3D, 5, 4, 4, 1, DataKind::kImage3D, 8, 32, 0},
      // A 3-D image's rows are the caller's aligned width, four elements to a texel.
      {1, mf_ZelN_OclCreateData3D, 5, 16, 4, 1, DataKind::kImage3D, 16, 64, 0},
      {1, mf_ZelN_OclCreateData3D, 5, 1, 4, 1, DataKind::kImage3D, 8, 32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "storage " << c.storage << " w " << c.w << " alignW " << c.alignW);
    forceStorage(c.storage);
    OclData* d = c.make(20, c.w, 3, 6, c.alignW, c.alignH, c.alignC);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind(), c.kind);
    EXPECT_EQ(d->rowSize(), c.rowSize);
    EXPECT_EQ(d->sliceSize(), c.sliceSize);
    if (c.bytes != 0) {
      EXPECT_EQ(d->byteSize(), c.bytes);
    }
    EXPECT_EQ(mf_ZelN_OclDataMem(d), d->memory());
    mf_ZelN_OclDestroyData(d);
  }
  struct Sub {
    int storage;
    uint32_t layout;
    DataKind kind;   ///< kSvm: none
    uint64_t bytes;  ///< buffers: the aligned extents' bytes, with their row and plane pitches
    uint32_t row, slice;
  };
  // float32 5 x 3 x 6: the 4-D layout's buffer aligns (4, 4, 1), the others (1, 1, 4).
  const Sub subs[] = {
      {0, 0, DataKind::kBuffer, 4 * 6 * 4 * 8, 8, 32}, {1, 0, DataKind::kImage3D, 0, 0, 0},
      {0, 1, DataKind::kBuffer, 4 * 8 * 3 * 5, 5, 15}, {1, 1, DataKind::kImage2D, 0, 0, 0},
      {1, 2, DataKind::kBuffer, 4 * 8 * 3 * 5, 5, 15}, {0, 5, DataKind::kSvm, 0, 0, 0},
  };
  for (const Sub& c : subs) {
    SCOPED_TRACE(testing::Message() << "storage " << c.storage << " layout " << c.layout);
    forceStorage(c.storage);
    OclData* d = mf_ZelN_OclCreateSubData(parent, 256, c.layout, 20, 5, 3, 6);
    if (c.kind == DataKind::kSvm) {
      EXPECT_EQ(d, nullptr);
      continue;
    }
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind(), c.kind);
    if (c.bytes != 0) {
      EXPECT_EQ(d->dataType(), 20u);
      EXPECT_EQ(d->elementSize(), 4u);
      EXPECT_EQ(d->byteSize(), c.bytes);
      EXPECT_EQ(d->rowSize(), c.row);
      EXPECT_EQ(d->sliceSize(), c.slice);
    }
    mf_ZelN_OclDestroyData(d);
  }
  forceStorage(0);
  EXPECT_EQ(mf_ZelN_OclCreateSubData(nullptr, 0, 0, 20, 5, 3, 6), nullptr);
  EXPECT_EQ(mf_ZelN_OclCreateSubData(parent, 4000, 0, 20, 5, 3, 6), nullptr);  // past the parent
  forceStorage(-1);
  EXPECT_EQ(mf_ZelN_OclDataMem(nullptr), nullptr);
  mf_ZelN_OclDestroyData(nullptr);
  mf_ZelN_OclDestroyData(parent);
  mf_ZelN_OclShutdown();
}

// A tensor's byte size and pitches: the stored pitches for a 4-D layout in buffer storage, the
// object's own in image storage and for the flat and vector layouts; 0 for other layouts and for a
// tensor without device memory.
TEST(OpenClData, TensorSizesAndPitches) {
  ASSERT_EQ(mf_ZelN_OclStartup(), 0);
  struct Case {
    int storage;
    uint32_t layout;
    uint64_t row, slice;
  };
  for (const Case& c : {Case{0, 0, 12, 36}, Case{0, 4, 12, 36}, Case{1, 0, 8, 32}, Case{0, 1, 5, 15},
                        Case{1, 1, 8, 24}, Case{0, 2, 5, 15}, Case{0, 5, 0, 0}, Case{0, 21, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "storage " << c.storage << " layout " << c.layout);
    forceStorage(c.storage);
    OclData* d = mf_ZelN_OclCreateDataForLayout(c.layout > 4 ? 0 : c.layout, 20, 5, 3, 6);
    ASSERT_NE(d, nullptr);
    Tensor t{};
    t.layout = c.layout;
    t.extents[0] = 12, t.extents[1] = 3;
    t.data = reinterpret_cast<uint64_t>(d);
    EXPECT_EQ(mf_ZelN_OclTensorRowPitch(&t), c.row);
    EXPECT_EQ(mf_ZelN_OclTensorSlicePitch(&t), c.slice);
    EXPECT_EQ(mf_ZelN_OclTensorByteSize(&t), d->byteSize());
    t.data = 0;
    EXPECT_EQ(mf_ZelN_OclTensorRowPitch(&t), 0u);
    EXPECT_EQ(mf_ZelN_OclTensorByteSize(&t), 0u);
    mf_ZelN_OclDestroyData(d);
  }
  forceStorage(-1);
  EXPECT_EQ(mf_ZelN_OclTensorSlicePitch(nullptr), 0u);
  EXPECT_EQ(mf_ZelN_OclTensorByteSize(nullptr), 0u);
  mf_ZelN_OclShutdown();
}

TEST(OpenClData, SubBuffersStayInsideTheirParent) {
  ASSERT_EQ(mf_ZelN_OclStartup(), 0);
  OclData* parent = OclData::create(DataKind::kBuffer, 0x51, 1024, 1, 1, 1);
  ASSERT_NE(parent, nullptr);
  OclData* sub = OclData::createOver(parent, 128, 256);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->byteSize(), 256u);
  EXPECT_EQ(OclData::createOver(parent, 896, 256), nullptr);
  EXPECT_EQ(OclData::createOver(nullptr, 0, 16), nullptr);
  delete sub;
  delete parent;
  mf_ZelN_OclShutdown();
}

TEST(OpenClKernels, NamesOfTheCatalogue) {
  ASSERT_NE(findKernel("conv_k3x3_s1x1_d1x1"), nullptr);
  EXPECT_STREQ(findKernel("pooling_max_k2x2_s2x2")->function, "pool");
  EXPECT_STREQ(findKernel("pooling3d_ave_k3x3x3_s1x2x2")->function, "pool");
  EXPECT_STREQ(findKernel("conv_k24x24_s1x1_d1x1")->function, "conv2d");
  EXPECT_STREQ(findKernel("depthwise_conv_k3x3_s1x1_d1x1_p1x1x1x1")->function, "conv2d");
  EXPECT_STREQ(findKernel("deconv_k4x4_s2x2_d1x1")->function, "deconv2d");
  for (const char* name :
       {"conv_k3x3_s1x1", "conv_k3x3_s1x1_d1x1_", "conv_kx3_s1x1_d1x1", "conv_k3x3_s1x1_d1",
        "depthwise_conv_k3x3_s1x1_d1x1", "pooling_min_k2x2_s2x2", "pooling3d_max_k3x3_s1x1", "", "elu_"})
    EXPECT_EQ(findKernel(name), nullptr) << name;
  for (const char* name : {"elu", "softplus"}) EXPECT_STREQ(findKernel(name)->function, "unary") << name;
  // Every kernel name that the classes form for the layers they serve.
  for (const char* name : {"argmax_axis_c",
                           "argmax_axis_dhw",
                           "argmin_axis_c",
                           "argmin_axis_dhw",
                           "clamp",
                           "compare",
                           "concat_common",
                           "constexpand_axis_c",
                           "conv3d_k1x1x1_s2x2x2_d1x1x1",
                           "conv3d_k3x3x3_s1x1x1_d1x1x1",
                           "conv3d_k3x3x3_s1x1x1_d2x2x2",
                           "conv3d_k3x3x3_s2x2x2_d1x1x1",
                           "conv_k1x1_s1x1_d1x1",
                           "conv_k1x1_s2x2_d1x1",
                           "conv_k1x3_s1x1_d1x1",
                           "conv_k1x5_s1x1_d1x1",
                           "conv_k1x7_s1x1_d1x1",
                           "conv_k2x2_s1x1_d1x1",
                           "conv_k2x2_s2x2_d1x1",
                           "conv_k3x1_s1x1_d1x1",
                           "conv_k3x3_s1x1_d16x16",
                           "conv_k3x3_s1x1_d1x1",
                           "conv_k3x3_s1x1_d2x2",
                           "conv_k3x3_s1x1_d4x4",
                           "conv_k3x3_s1x1_d8x8",
                           "conv_k3x3_s2x2_d1x1",
                           "conv_k3x3_s3x3_d1x1",
                           "conv_k4x4_s1x1_d1x1",
                           "conv_k4x4_s2x2_d1x1",
                           "conv_k4x4_s4x1_d1x1",
                           "conv_k4x4_s4x4_d1x1",
                           "conv_k5x1_s1x1_d1x1",
                           "conv_k5x5_s1x1_d1x1",
                           "conv_k5x5_s2x2_d1x1",
                           "conv_k5x5_s3x3_d1x1",
                           "conv_k7x1_s1x1_d1x1",
                           "conv_k7x7_s1x1_d1x1",
                           "conv_k7x7_s2x2_d1x1",
                           "conv_k7x7_s3x3_d1x1",
                           "conv_k9x9_s1x1_d1x1",
                           "cost_volume",
                           "deconv_k16x16_s8x8_d1x1",
                           "deconv_k2x2_s2x2_d1x1",
                           "deconv_k3x3_s2x2_d1x1",
                           "deconv_k3x3_s2x2_d1x1_p1x1",
                           "deconv_k3x3_s3x3_d1x1",
                           "deconv_k4x4_s2x2_d1x1",
                           "deconv_k4x4_s2x2_d1x1_p1x1x1x1",
                           "deconv_k4x4_s4x4_d1x1",
                           "deconv_k8x8_s4x4_d1x1",
                           "deconv_k8x8_s8x8_d1x1",
                           "depth2space",
                           "depth2space_common",
                           "depthwise_conv_k3x3_s1x1_d1x1_p1x1x1x1",
                           "depthwise_conv_k3x3_s2x2_d1x1_p0x1x0x1",
                           "depthwise_conv_k5x5_s1x1_d1x1_p2x2x2x2",
                           "depthwise_conv_k5x5_s2x2_d1x1_p1x2x1x2",
                           "depthwise_full_conv",
                           "dt2uchar",
                           "dt2ushort",
                           "eltwise_matrix_matrix",
                           "eltwise_matrix_scalar",
                           "eltwise_matrix_vector",
                           "elu",
                           "equal_select",
                           "float2half",
                           "gather",
                           "global_pooling_ave",
                           "global_pooling_max",
                           "gman",
                           "grid_sample_4d",
                           "grid_sample_5d",
                           "group_conv_k1x1_s1x1_d1x1",
                           "group_conv_k1x1_s1x4_d1x1",
                           "group_conv_k2x2_s2x2_d1x1",
                           "group_conv_k3x3_s1x1_d1x1",
                           "group_conv_k3x3_s1x1_d2x2",
                           "group_conv_k3x3_s1x1_d4x4",
                           "group_conv_k3x3_s1x1_d8x8",
                           "group_conv_k3x3_s2x2_d1x1",
                           "group_conv_k3x3_s3x3_d1x1",
                           "group_conv_k4x4_s2x2_d1x1",
                           "group_conv_k5x5_s1x1_d1x1",
                           "group_conv_k5x5_s2x2_d1x1",
                           "group_conv_k7x7_s1x1_d1x1",
                           "group_conv_k7x7_s2x2_d1x1",
                           "group_conv_k9x9_s1x1_d1x1",
                           "group_deconv_k16x16_s8x8_d1x1",
                           "group_deconv_k1x1_s2x2_d1x1",
                           "group_deconv_k2x2_s2x2_d1x1",
                           "group_deconv_k3x3_s2x2_d1x1",
                           "group_deconv_k3x3_s3x3_d1x1",
                           "group_deconv_k4x4_s2x2_d1x1",
                           "group_deconv_k4x4_s4x4_d1x1",
                           "group_deconv_k8x8_s4x4_d1x1",
                           "half2float",
                           "hardsigmoid",
                           "hardswish",
                           "inner_product_axis_c",
                           "inner_product_axis_chw",
                           "inner_product_axis_w",
                           "instance_norm_step0",
                           "instance_norm_step1",
                           "layer_norm_w_step0",
                           "layer_norm_w_step1",
                           "lstm_step0",
                           "lstm_step1",
                           "lstm_step2",
                           "mad_in",
                           "math_function",
                           "matmul_axis_w",
                           "max_select",
                           "max_select_norm_step0",
                           "max_select_norm_step1",
                           "nchw_to_oihw",
                           "normalizenn_axis_c",
                           "nv21_to_rgb",
                           "padding3d_constant",
                           "padding3d_reflect",
                           "padding_constant",
                           "padding_reflect",
                           "padding_remove",
                           "padding_replicate",
                           "permute",
                           "pooling_ave_k2x2_s2x2",
                           "pooling_ave_k3x3_s1x1",
                           "pooling_ave_k3x3_s2x2",
                           "pooling_ave_k3x3_s3x3",
                           "pooling_ave_k4x4_s1x1",
                           "pooling_ave_k4x8_s4x8",
                           "pooling_ave_k5x1_s1x1",
                           "pooling_ave_k7x7_s1x1",
                           "pooling_k1x1_s2x2",
                           "pooling_k1x1_s4x4",
                           "pooling_max_k13x13_s1x1",
                           "pooling_max_k2x2_s1x1",
                           "pooling_max_k2x2_s2x1",
                           "pooling_max_k2x2_s2x2",
                           "pooling_max_k3x3_s1x1",
                           "pooling_max_k3x3_s2x2",
                           "pooling_max_k3x3_s3x3",
                           "pooling_max_k5x5_s1x1",
                           "pooling_max_k7x7_s3x3",
                           "pooling_max_k9x9_s1x1",
                           "priorbox",
                           "reduce_max_axis_c",
                           "reduce_mean_axis_c",
                           "reduce_min_axis_c",
                           "relu",
                           "reshape_chw",
                           "reshape_hwc",
                           "resize_bilinear",
                           "resize_nearest",
                           "rgb_to_nv21",
                           "scale",
                           "shuffle_channel",
                           "shuffle_channel_concat",
                           "sigmoid",
                           "slice_axis_w",
                           "slice_common",
                           "softmax_axis_c",
                           "softmax_axis_h",
                           "softmax_axis_w",
                           "softmax_axis_w_reduce",
                           "softplus",
                           "space2depth",
                           "space2depth_common",
                           "strided_slice",
                           "tanh",
                           "tile_axis_c",
                           "tile_axis_hw",
                           "tile_common",
                           "topk",
                           "transpose_axis_c",
                           "transpose_axis_hw",
                           "uchar2dt",
                           "upsample3d_2x2x2",
                           "upsample_2x2",
                           "ushort2dt",
                           "winograd_4x4_3x3_step0",
                           "winograd_4x4_3x3_step1",
                           "winograd_4x4_3x3_step2",
                           "winograd_4x4_3x3_step3"})
    EXPECT_NE(findKernel(name), nullptr) << name;
  // The catalogue's blocks: each group of the published table by its block records, the number of base
  // names that hold them and a few of those names.
  using Blocks = std::vector<std::array<int32_t, 5>>;
  const struct {
    Blocks blocks;
    size_t bases;
    std::vector<std::string_view> names;
  } groups[] = {
      {{{4, 1, 1, 1, 1}}, 94, {"argmax_axis_c", "permute", "winograd_4x4_3x3_step2", "conv_k4x4_s4x4_d1x1"}},
      {{{4, 2, 1, 1, 1}}, 23, {"eltwise_matrix_matrix", "eltwise_matrix_vector", "rgb_to_nv21"}},
      {{{1, 1, 1, 1, 1}}, 11, {"depthwise_full_conv", "topk", "argmin_axis_dhw"}},
      {{{4, 1, 1, 4, 1}}, 10, {"conv_k1x1_s1x1_d1x1", "space2depth"}},
      {{{4, 2, 1, 2, 1}}, 8, {"conv_k3x3_s1x1_d1x1", "conv_k7x1_s1x1_d1x1"}},
      {{{4, 4, 1, 1, 1}}, 7, {"transpose_axis_hw", "group_conv_k9x9_s1x1_d1x1"}},
      {{{4, 1, 1, 2, 1}}, 6, {"conv_k1x3_s1x1_d1x1", "conv_k5x5_s3x3_d1x1"}},
      {{{8, 2, 1, 1, 1}}, 6, {"depth2space", "upsample_2x2"}},
      {{{8, 2, 1, 2, 1}}, 3, {"deconv_k3x3_s2x2_d1x1_p1x1"}},
      {{{32, 1, 1, 2, 1}}, 2, {"deconv_k8x8_s8x8_d1x1"}},
      {{{12, 3, 1, 1, 1}}, 2, {"group_deconv_k3x3_s3x3_d1x1"}},
      {{{8, 2, 1, 1, 1}, {8, 4, 1, 1, 1}}, 2, {"deconv_k4x4_s2x2_d1x1", "deconv_k4x4_s2x2_d1x1_p1x1x1x1"}},
      {{{16, 4, 1, 1, 1}}, 2, {"deconv_k4x4_s4x4_d1x1"}},
      {{{4, 4, 1, 4, 1}}, 2, {"winograd_4x4_3x3_step1", "winograd_4x4_3x3_step3"}},
      {{{4, 2, 1, 2, 1}, {4, 1, 1, 2, 1}}, 1, {"conv_k4x4_s2x2_d1x1"}},
      {{{16, 1, 1, 2, 1}}, 1, {"deconv_k8x8_s4x4_d1x1"}},
      {{{32, 1, 1, 1, 1}}, 1, {"group_deconv_k16x16_s8x8_d1x1"}},
      {{{16, 1, 1, 1, 1}}, 1, {"group_deconv_k8x8_s4x4_d1x1"}},
      {{{1, 4, 1, 1, 1}}, 1, {"inner_product_axis_chw"}},
      {{{8, 2, 2, 1, 1}}, 1, {"upsample3d_2x2x2"}},
  };
  const auto blocksOf = [](std::span<const OclItemBlock> found) {
    Blocks out;
    for (const OclItemBlock& b : found) out.push_back({b.c[0], b.c[1], b.c[2], b.c[3], b.c[4]});
    return out;
  };
  size_t listed = 0;
  for (const auto& g : groups) {
    listed += g.bases;
    for (std::string_view name : g.names) EXPECT_EQ(blocksOf(catalogueBlocks(name)), g.blocks) << name;
    size_t holding = 0;
    for (const CatalogueBase& base : catalogue()) holding += blocksOf(catalogueBlocks(base.name)) == g.blocks;
    EXPECT_EQ(holding, g.bases) << g.names.front();
  }
  EXPECT_EQ(listed, 184u);
  EXPECT_EQ(catalogue().size(), 184u);
  // Every base of the catalogue is a kernel the engine can build; names outside it have no blocks.
  for (const CatalogueBase& base : catalogue()) EXPECT_NE(findKernel(base.name), nullptr) << base.name;
  for (std::string_view name : {"conv_k24x24_s1x1_d1x1", "padding3d_replicate", "deconv_k4x4_s2x2", ""})
    EXPECT_TRUE(catalogueBlocks(name).empty()) << name;

  ASSERT_EQ(mf_ZelN_OclStartup(), 0);
  EXPECT_EQ(KernelObject::create("conv_k11x11_s1x1", 20, false), nullptr);
  // A kernel built from the sources keeps the catalogue's block of the kernel its variant picks: the
  // second one for variant 1 of a two-block base, the first for a variant past its kernels.
  const struct {
    const char* name;
    uint32_t variant;
    size_t index;
    std::array<int32_t, 5> block;
  } records[] = {
      {"deconv_k4x4_s2x2_d1x1", 1, 1, {8, 4, 1, 1, 1}}, {"deconv_k4x4_s2x2_d1x1", 2, 0, {8, 2, 1, 1, 1}},
      {"deconv_k4x4_s2x2_d1x1", 0, 0, {8, 2, 1, 1, 1}}, {"conv_k4x4_s2x2_d1x1", 1, 1, {4, 1, 1, 2, 1}},
      {"conv_k3x3_s1x1_d1x1", 0, 0, {4, 2, 1, 2, 1}},   {"conv_k3x3_s1x1_d1x1", 1, 0, {4, 2, 1, 2, 1}},
      {"depth2space", 0, 0, {8, 2, 1, 1, 1}},           {"upsample3d_2x2x2", 0, 0, {8, 2, 2, 1, 1}},
      {"conv_k24x24_s1x1_d1x1", 1, 0, {0, 0, 0, 0, 0}},
  };
  for (const auto& r : records) {
    for (const bool half : {false, true}) {
      KernelObject* kernel = KernelObject::create(r.name, half ? 34 : 20, false, r.variant);
      ASSERT_NE(kernel, nullptr) << r.name;
      const OclItemBlock& b = kernel->recordBlock();
      EXPECT_EQ(kernel->blockIndex(), r.index) << r.name << " variant " << r.variant;
      EXPECT_EQ((std::array<int32_t, 5>{b.c[0], b.c[1], b.c[2], b.c[3], b.c[4]}), r.block)
          << r.name << " variant " << r.variant;
      delete kernel;
    }
  }
  KernelObject* k = KernelObject::create("softmax_axis_c", 20, false);
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->setWorkSize(10, 5, 0, 3, 0));
  EXPECT_FALSE(k->setWorkSize(10, 0, 1, 3, 1));
  EXPECT_FALSE(k->setWorkSize(10, 5, 1, 0, 1));
  delete k;
  mf_ZelN_OclShutdown();
}

// The kernel record: create fills the address (0 for an unknown name); the next-argument word counts
// on also past a failed setting; the first work size is recorded (depth and batch of 0 as 1) and a zero
// row count fails without changing it; an empty record runs as success; destroy clears the address.
TEST(OpenClKernels, TuningMarksTheRecordAndKeepsWhatItCouldNotMeasure) {
  ASSERT_EQ(mf_ZelN_OclStartup(), 0);
  uint32_t empty[13] = {};
  mf_ZelN_OclTuneLocalSize(nullptr);
  mf_ZelN_OclTuneLocalSize(empty);  // no kernel: nothing
  EXPECT_EQ(empty[kRecordTuned], 0u);
  // A kernel whose arguments are not set cannot be enqueued, so no candidate is measured: the record
  // keeps its variant and local size, and is marked tuned all the same.
  uint32_t record[13] = {};
  mf_ZelN_OclCreateKernel(record, "softmax_axis_c", 20);
  ASSERT_NE(kernelOf(record), nullptr);
  ASSERT_EQ(mf_ZelN_OclSetWorkSize(record, 16, 8, 1, 4, 1), 0);
  record[kRecordVariant] = 2;
  record[kRecordLocalSize] = 8, record[kRecordLocalSize + 1] = 2, record[kRecordLocalSize + 2] = 1;
  mf_ZelN_OclTuneLocalSize(record);
  EXPECT_EQ(record[kRecordTuned], 1u);
  EXPECT_EQ(record[kRecordVariant], 2u);
  EXPECT_EQ((std::vector<uint32_t>{record[kRecordLocalSize], record[kRecordLocalSize + 1],
                                   record[kRecordLocalSize + 2]}),
            (std::vector<uint32_t>{8, 2, 1}));
  // Tuned and without a local size, the driver chooses on every device.
  record[kRecordLocalSize] = record[kRecordLocalSize + 1] = record[kRecordLocalSize + 2] = 0;
  ASSERT_EQ(mf_ZelN_OclSetWorkSize(record, 16, 8, 1, 4, 1), 0);
  EXPECT_EQ(kernelOf(record)->localSize(), (std::array<size_t, 3>{0, 0, 0}));
  mf_ZelN_OclDestroyKernel(record);
  mf_ZelN_OclShutdown();
}

// Tuning on a driver that reports profiling times: the strictly fastest local size within the
// device's item sizes and the work-group limit wins, and the driver's choice stands unless beaten.
TEST(OpenClKernels, TuningKeepsTheFastestLocalSizeOnAFakeDriver) {
  const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
  struct Case {
    std::map<std::array<size_t, 3>, cl_ulong> nanos;
    std::array<uint32_t, 3> local;
  };
  // Extents (32, 2, 1, 4, 1) give the global size (8, 2, 4). x stops at the device's 4 and the kernel
  // takes groups of 8: 14 sizes are tried after the driver's own. (4, 2, 1) and (1, 2, 4) tie; the
  // first tried is kept. A size that is faster but never tried changes nothing.
  const std::map<std::array<size_t, 3>, cl_ulong> beaten = {
      {{0, 0, 0}, 4000}, {{4, 2, 1}, 3000}, {{1, 2, 4}, 3000}, {{8, 1, 1}, 100}, {{2, 2, 2}, 3500}};
  for (const Case& c : {Case{beaten, {4, 2, 1}}, Case{{{{0, 0, 0}, 2000}, {{8, 1, 1}, 100}}, {0, 0, 0}}}) {
    cl::testing::FakeDevice device;
    device.vendor = "QUALCOMM";
    device.version = "OpenCL 2.0 Adreno(TM) 640";
    cl::testing::resetFake(device);
    cl::testing::FakeState& fake = cl::testing::fake();
    fake.maxWorkItems = {4, 1024, 64};
    fake.workGroupSize = 8;
    fake.runNanos = c.nanos;
    ASSERT_EQ(mf_ZelN_OclStartup(), 0);
    uint32_t record[13] = {};
    record[kRecordVariant] = 2;
    setKernelOf(record, KernelObject::create("relu", 20, false));
    ASSERT_NE(kernelOf(record), nullptr);
    ASSERT_EQ(mf_ZelN_OclSetWorkSize(record, 32, 2, 1, 4, 1), 0);
    mf_ZelN_OclTuneLocalSize(record);
    EXPECT_EQ(record[kRecordTuned], 1u);
    EXPECT_EQ(record[kRecordVariant], 0u);  // the kernel's own variant is the one candidate
    EXPECT_EQ((std::array<uint32_t, 3>{record[kRecordLocalSize], record[kRecordLocalSize + 1],
                                       record[kRecordLocalSize + 2]}),
              c.local);
    ASSERT_EQ(fake.localSizes.size(), 15u);
    EXPECT_EQ(fake.localSizes[0], (std::array<size_t, 3>{0, 0, 0}));
    for (const auto& l : fake.localSizes)
      EXPECT_LE(l[0] * std::max<size_t>(l[1], 1) * std::max<size_t>(l[2], 1), 8u);
    mf_ZelN_OclDestroyKernel(record);
    mf_ZelN_OclShutdown();
  }
}

TEST(OpenClKernels, KernelRecords) {
  ASSERT_EQ(mf_ZelN_OclStartup(), 0);
  uint32_t record[13] = {};
  mf_ZelN_OclCreateKernel(record, "conv_k11x11_s1x1", 20);
  EXPECT_EQ(kernelOf(record), nullptr);
  EXPECT_EQ(mf_ZelN_OclRunKernel(record), 0);
  EXPECT_EQ(mf_ZelN_OclSetArg(record, 4, record), -1);
  EXPECT_EQ(mf_ZelN_OclMaxWorkGroup(record), 0u);
  mf_ZelN_OclCreateKernel(nullptr, "tanh", 20);
  record[kRecordVariant] = 3;  // a source program holds one variant: variant 0 serves
  mf_ZelN_OclCreateKernel(record, "softmax_axis_c", 20);
  ASSERT_NE(kernelOf(record), nullptr);
  const cl_int value = 1;
  EXPECT_EQ(mf_ZelN_OclSetArg(record, sizeof value, &value), -1);  // argument 0 is a buffer
  EXPECT_EQ(record[kRecordNextArg], 1u);
  record[kRecordNextArg] = 40;
  EXPECT_EQ(mf_ZelN_OclSetArg(record, sizeof value, &value), -1);  // no such argument
  EXPECT_EQ(record[kRecordNextArg], 41u);
  EXPECT_EQ(mf_ZelN_OclSetWorkSize(record, 10, 5, 0, 3, 0), 0);
  const uint32_t recorded[5] = {10, 5, 3, 1, 1};
  const auto expectRecorded = [&] {
    EXPECT_EQ(record[kRecordExtents], recorded[0]);
    EXPECT_EQ(record[kRecordExtents + 1], recorded[1]);
    EXPECT_EQ(record[kRecordExtents + 2], recorded[2]);
    EXPECT_EQ(record[kRecordDepth], recorded[3]);
    EXPECT_EQ(record[kRecordDepth + 1], recorded[4]);
  };
  expectRecorded();
  EXPECT_EQ(mf_ZelN_OclSetWorkSize(record, 10, 0, 1, 3, 1), -1);
  EXPECT_EQ(mf_ZelN_OclSetWorkSize(record, 12, 6, 2, 4, 2), 0);
  expectRecorded();
  // A record that arrives with extents of its own keeps them; its depth of 0 reads as 1.
  uint32_t stored[13] = {};
  stored[kRecordExtents] = 20, stored[kRecordExtents + 1] = 7, stored[kRecordExtents + 2] = 5;
  stored[kRecordDepth + 1] = 2;
  mf_ZelN_OclCreateKernel(stored, "softmax_axis_c", 20);
  ASSERT_NE(kernelOf(stored), nullptr);
  EXPECT_EQ(mf_ZelN_OclSetWorkSize(stored, 10, 5, 0, 3, 0), 0);
  EXPECT_EQ(
      (std::vector<uint32_t>{stored[kRecordExtents], stored[kRecordExtents + 1], stored[kRecordExtents + 2],
                             stored[kRecordDepth], stored[kRecordDepth + 1]}),
      (std::vector<uint32_t>{20, 7, 5, 1, 2}));
  mf_ZelN_OclDestroyKernel(stored);
  const uint64_t width = mf_ZelN_OclMaxWorkGroup(record);
  EXPECT_GE(width, 1u);
  EXPECT_EQ(width & (width - 1), 0u);
  EXPECT_EQ(mf_ZelN_OclBufferMode(), imageMode() ? 0u : 1u);
  mf_ZelN_OclDestroyKernel(record);
  EXPECT_EQ(kernelOf(record), nullptr);
  mf_ZelN_OclDestroyKernel(record);
  mf_ZelN_OclShutdown();
}

// A binary registered under a kernel's name, variant and the device's suffix serves that kernel: its
// kernel "encrypted_kernel_name_" followed by the record's variant (0 past the binary's kernels). The
// first record of a name stays; a kernel without one comes from the engine's sources.
TEST(OpenClKernels, RegisteredBinariesServeTheirKernels) {
  ASSERT_EQ(mf_ZelN_OclStartup(), 0);
  forceStorage(0);
  // Two kernels of the tanh kernel's arguments that write 7 and 9.
  const char* source = R"(
    #define FILL(name, v) __kernel void name(__global const float* src, __global float* dst,            \
        __global const float* slopes, int4 gs, int4 gd, int4 p, float2 q) {                              \
      const int x = get_global_id(0), y = get_global_id(1), k = get_global_id(2);                       \
      if (x < gd.x && y < gd.y) dst[k * gd.w + y * gd.z + x] = v;                                       \
    }
    FILL(encrypted_kernel_name_0, 7.0f)
    FILL(encrypted_kernel_name_1, 9.0f))";
  cl_device_id device = mf_ZelN_OclGetDevice();
  cl_int err = CL_SUCCESS;
  cl_program program = cl::call<&cl::EntryTable::clCreateProgramWithSource>(
      cl::kOvraUser, mf_ZelN_OclGetContext(), 1, &source, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  ASSERT_EQ(cl::call<&cl::EntryTable::clBuildProgram>(cl::kOvraUser, program, 1, &device, nullptr, nullptr,
                                                      nullptr),
            CL_SUCCESS);
  size_t size = 0;
  ASSERT_EQ(cl::call<&cl::EntryTable::clGetProgramInfo>(cl::kOvraUser, program, CL_PROGRAM_BINARY_SIZES,
                                                        sizeof size, &size, nullptr),
            CL_SUCCESS);
  static std::vector<uint8_t> binary;
  binary.assign(size, 0);
  uint8_t* bytes = binary.data();
  ASSERT_EQ(cl::call<&cl::EntryTable::clGetProgramInfo>(cl::kOvraUser, program, CL_PROGRAM_BINARIES,
                                                        sizeof bytes, &bytes, nullptr),
            CL_SUCCESS);
  cl::call<&cl::EntryTable::clReleaseProgram>(cl::kOvraUser, program);
  const std::string name = "tanh_buffer" + deviceSuffix();
  mf_ZelN_OclRegisterBinary(name, binary.data(), static_cast<int64_t>(size),
                            {{{1, 1, 1, 1, 1}}, {{1, 1, 1, 1, 1}}});
  static const uint8_t kNotABinary[4] = {1, 2, 3, 4};
  mf_ZelN_OclRegisterBinary(name, kNotABinary, 4, {{{1, 1, 1, 1, 1}}});
  // A binary that the driver refuses gives no kernel, and nothing is kept.
  mf_ZelN_OclRegisterBinary("sigmoid_buffer" + deviceSuffix(), kNotABinary, 4, {{{1, 1, 1, 1, 1}}});
  EXPECT_EQ(mf_ZelN_OclGetProgram("sigmoid_buffer"), nullptr);
  EXPECT_EQ(mf_ZelN_OclGetProgram("sigmoid_buffer"), nullptr);
  EXPECT_EQ(mf_ZelN_OclGetProgram("relu_buffer"), nullptr);
  const ProgramEntry* entry = mf_ZelN_OclGetProgram("tanh_buffer");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(mf_ZelN_OclGetProgram("tanh_buffer"), entry);
  EXPECT_EQ(entry->blocks.size(), 2u);

  constexpr uint32_t kW = 5, kH = 3, kC = 2;
  OclData* in = mf_ZelN_OclCreateBuffer(20, kW, kH, kC, 1, 1, 1);
  OclData* out = mf_ZelN_OclCreateBuffer(20, kW, kH, kC, 1, 1, 1);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  std::vector<float> x(kW * kH * kC, 0.5f);
  ASSERT_TRUE(in->upload(x.data(), {kW, kH, kC, kW, kW * kH}));
  struct Case {
    uint32_t dataType, variant;
    float want;
  };
  for (const Case& c :
       {Case{20, 0, 7.0f}, Case{20, 1, 9.0f}, Case{20, 2, 7.0f}, Case{34, 1, std::tanh(0.5f)}}) {
    SCOPED_TRACE(testing::Message() << "type " << c.dataType << " variant " << c.variant);
    uint32_t record[13] = {};
    record[kRecordVariant] = c.variant;
    mf_ZelN_OclCreateKernel(record, "tanh", c.dataType);
    ASSERT_NE(kernelOf(record), nullptr);
    OclData* o = out;
    OclData* src = in;
    OclData* half = nullptr;
    if (c.dataType == 34) {
      // The source program's half variant reads and writes halves: 0.5 is 0x3800.
      half = mf_ZelN_OclCreateBuffer(34, kW, kH, kC, 1, 1, 1);
      std::vector<uint16_t> h(x.size(), 0x3800);
      ASSERT_TRUE(half->upload(h.data(), {kW, kH, kC, kW, kW * kH}));
      src = half;
      o = half;
    }
    const cl_mem args[3] = {src->memory(), o->memory(), nullptr};
    const cl_int4 g = {{kW, kH, kW, kW * kH}};
    const cl_int4 p = {{4, 1, 0, 0}};
    const cl_float2 q = {{0, 0}};
    int32_t failed = 0;
    for (const cl_mem& m : args) failed |= mf_ZelN_OclSetArg(record, sizeof m, &m);
    failed |= mf_ZelN_OclSetArg(record, sizeof g, &g);
    failed |= mf_ZelN_OclSetArg(record, sizeof g, &g);
    failed |= mf_ZelN_OclSetArg(record, sizeof p, &p);
    failed |= mf_ZelN_OclSetArg(record, sizeof q, &q);
    ASSERT_EQ(failed, 0);
    ASSERT_EQ(mf_ZelN_OclSetWorkSize(record, kW, kH, 1, kC, 1), 0);
    ASSERT_EQ(mf_ZelN_OclRunKernel(record), 0);
    ASSERT_EQ(mf_ZelN_OclFinish(), 0);
    if (c.dataType == 34) {
      std::vector<uint16_t> h(x.size());
      ASSERT_TRUE(half->download(h.data(), {kW, kH, kC, kW, kW * kH}));
      // tanh(0.5) = 0.4621 is 0x3765 in halves, within a step.
      for (const uint16_t v : h) EXPECT_NEAR(v, 0x3765, 1);
    } else {
      std::vector<float> y(x.size());
      ASSERT_TRUE(out->download(y.data(), {kW, kH, kC, kW, kW * kH}));
      for (const float v : y) EXPECT_EQ(v, c.want);
    }
    mf_ZelN_OclDestroyData(half);
    mf_ZelN_OclDestroyKernel(record);
  }
  mf_ZelN_OclDestroyData(in);
  mf_ZelN_OclDestroyData(out);
  forceStorage(-1);
  mf_ZelN_OclShutdown();
}

// On a driver that answers for an Adreno 650 (device suffix "_arm64_qc_adreno_640"): a half-precision
// image kernel is looked up under its full name with its block, and a two-kernel binary gives the
// kernel of the record's variant and its block, variant 0 past its kernels. Names registered for
// another family serve nothing here.
TEST(OpenClKernels, RegisteredBinariesByDeviceSuffixOnAFakeDriver) {
  const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
  cl::testing::FakeState& fake = qualcommDevice("OpenCL 2.0 Adreno(TM) 650");
  static const uint8_t kBytes[64] = {};
  mf_ZelN_OclRegisterBinary("conv_k3x3_s1x1_d1x1_image_half_arm64_qc_adreno_640", kBytes, 48,
                            {{{4, 2, 1, 2, 1}}});
  mf_ZelN_OclRegisterBinary("deconv_k4x4_s2x2_d1x1_image_arm64_qc_adreno_640", kBytes, 64,
                            {{{8, 2, 1, 1, 1}}, {{8, 4, 1, 1, 1}}});
  mf_ZelN_OclRegisterBinary("pooling_max_k2x2_s2x2_image_arm64_qc_adreno_730", kBytes, 32,
                            {{{4, 1, 1, 1, 1}}});
  ASSERT_EQ(mf_ZelN_OclStartup(), 0);
  EXPECT_EQ(deviceSuffix(), "_arm64_qc_adreno_640");
  forceStorage(1);
  const ProgramEntry* conv = mf_ZelN_OclGetProgram("conv_k3x3_s1x1_d1x1_image_half");
  ASSERT_NE(conv, nullptr);
  ASSERT_EQ(conv->blocks.size(), 1u);
  EXPECT_EQ(std::vector<int32_t>(conv->blocks[0].c, conv->blocks[0].c + 5),
            (std::vector<int32_t>{4, 2, 1, 2, 1}));
  EXPECT_EQ(mf_ZelN_OclGetProgram("conv_k3x3_s1x1_d1x1_image"), nullptr);
  EXPECT_EQ(mf_ZelN_OclGetProgram("pooling_max_k2x2_s2x2_image"), nullptr);
  EXPECT_EQ(fake.binarySizes, (std::vector<size_t>{48}));
  struct Case {
    const char* name;
    uint32_t dataType, variant;
    const char* kernel;
    uint32_t extents[5];
    std::array<size_t, 3> global;
  };
  const Case cases[] = {
      {"conv_k3x3_s1x1_d1x1", 34, 3, "encrypted_kernel_name_0", {17, 5, 1, 3, 1}, {5, 3, 2}},
      {"deconv_k4x4_s2x2_d1x1", 20, 1, "encrypted_kernel_name_1", {17, 5, 1, 3, 1}, {3, 2, 3}},
      {"deconv_k4x4_s2x2_d1x1", 20, 2, "encrypted_kernel_name_0", {17, 5, 1, 3, 1}, {3, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " variant " << c.variant);
    uint32_t record[13] = {};
    record[kRecordVariant] = c.variant;
    mf_ZelN_OclCreateKernel(record, c.name, c.dataType);
    ASSERT_NE(kernelOf(record), nullptr);
    EXPECT_EQ(fake.kernelNames.back(), c.kernel);
    ASSERT_EQ(
        mf_ZelN_OclSetWorkSize(record, c.extents[0], c.extents[1], c.extents[2], c.extents[3], c.extents[4]),
        0);
    ASSERT_EQ(mf_ZelN_OclRunKernel(record), 0);
    EXPECT_EQ(fake.globalSizes.back(), c.global);
    mf_ZelN_OclDestroyKernel(record);
  }
  // Each binary is made into a program once.
  EXPECT_EQ(fake.binarySizes, (std::vector<size_t>{48, 64}));
  forceStorage(-1);
  mf_ZelN_OclShutdown();
}

// On a driver that answers for a Qualcomm device: groups of at most 4 along each axis unless the device
// is of the 509 family, the kernels' work-group limit as a power of two, and a failing argument setting,
// enqueue or kernel release issued once more before it counts as failed.
TEST(OpenClKernels, QualcommGroupsAndRetriesOnAFakeDriver) {
  EXPECT_TRUE(smallGroupsOn(cl::kVendorQualcomm, {"", "OpenCL 2.0 Adreno(TM) 640", "", ""}));
  EXPECT_FALSE(smallGroupsOn(cl::kVendorQualcomm, {"", "OpenCL 2.0 Adreno(TM) 509", "", ""}));
  EXPECT_FALSE(smallGroupsOn(cl::kVendorArm, {"Mali-G78", "OpenCL 2.0", "", ""}));
  const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
  struct Case {
    const char* version;
    std::array<size_t, 3> local;
  };
  // Extents (32, 2, 1, 4, 1) give the global size (8, 2, 4).
  for (const Case& c :
       {Case{"OpenCL 2.0 Adreno(TM) 640", {4, 2, 4}}, Case{"OpenCL 2.0 Adreno(TM) 509", {0, 0, 0}}}) {
    SCOPED_TRACE(c.version);
    cl::testing::FakeDevice device;
    device.vendor = "QUALCOMM";
    device.version = c.version;
    cl::testing::resetFake(device);
    cl::testing::FakeState& fake = cl::testing::fake();
    ASSERT_EQ(mf_ZelN_OclStartup(), 0);
    KernelObject* k = KernelObject::create("relu", 20, false);
    ASSERT_NE(k, nullptr);
    ASSERT_TRUE(k->setWorkSize(32, 2, 1, 4, 1));
    EXPECT_EQ(k->localSize(), c.local);
    ASSERT_EQ(k->run(), kOk);
    ASSERT_EQ(fake.localSizes.size(), 1u);
    EXPECT_EQ(fake.localSizes[0], c.local);
    // The first work size is kept; a chosen local size is clamped to the global one; once tuned
    // without one, the driver chooses.
    ASSERT_TRUE(k->setWorkSize(16, 2, 0, 4, 0));
    EXPECT_EQ(k->extents(), (std::array<uint32_t, 5>{32, 2, 1, 4, 1}));
    k->chooseLocalSize(2, 8, 1);
    EXPECT_EQ(k->localSize(), (std::array<size_t, 3>{2, 2, 1}));
    k->chooseLocalSize(0, 0, 0);
    k->markTuned();
    EXPECT_EQ(k->localSize(), (std::array<size_t, 3>{0, 0, 0}));
    ASSERT_TRUE(k->setWorkSize(32, 2, 1, 4, 1));
    // The work-group limit is the smaller of the kernel's and the device's, rounded down to a power of
    // two from 2 on, asked once and kept; a failing query is issued once more, gives 0 and keeps
    // nothing, so that the next call asks again.
    struct Limit {
      size_t kernel, device;
      int failures;
      uint32_t width;
      int queries;
    };
    for (const Limit& l :
         {Limit{200, 1024, 0, 128, 2}, Limit{1024, 512, 0, 512, 2}, Limit{300, 1024, 0, 256, 2},
          Limit{1, 1024, 0, 1, 2}, Limit{1024, 512, 1, 0, 3}, Limit{1024, 512, 2, 0, 3}}) {
      SCOPED_TRACE(l.kernel);
      KernelObject* limited = KernelObject::create("relu", 20, false);
      ASSERT_NE(limited, nullptr);
      fake.workGroupSize = l.kernel;
      fake.deviceWorkGroupSize = l.device;
      fake.groupQueryFailures = l.failures;
      const int queries = fake.groupQueries;
      EXPECT_EQ(limited->maxGroupWidth(), l.width);
      EXPECT_EQ(fake.groupQueries - queries, l.queries);
      // The driver's answer changes; the kept one stands, or a failed one is asked again.
      fake.workGroupSize = fake.deviceWorkGroupSize = 64;
      EXPECT_EQ(limited->maxGroupWidth(), l.width == 0 ? 64u : l.width);
      EXPECT_EQ(fake.groupQueries - queries, l.queries + (l.width == 0 ? 2 : 0));
      delete limited;
    }
    fake.groupQueryFailures = 0;
    // A kernel object whose kernel is gone answers with the kept limit, 1 until asked.
    KernelObject* released = KernelObject::create("relu", 20, false);
    ASSERT_NE(released, nullptr);
    released->kernel().release();
    const int queries = fake.groupQueries;
    EXPECT_EQ(released->maxGroupWidth(), 1u);
    EXPECT_EQ(fake.groupQueries, queries);
    delete released;
    const int value = 1;
    // A failing call is issued once more and the operation fails whatever the second gives; a call
    // that succeeds is never repeated.
    for (const int failures : {0, 1, 2}) {
      SCOPED_TRACE(failures);
      const int args = fake.argCalls, enqueues = fake.enqueueCalls;
      fake.argFailures = failures;
      EXPECT_EQ(k->setArg(0, sizeof value, &value), failures == 0);
      EXPECT_EQ(fake.argCalls - args, failures == 0 ? 1 : 2);
      fake.enqueueFailures = failures;
      EXPECT_EQ(k->run() == kOk, failures == 0);
      EXPECT_EQ(fake.enqueueCalls - enqueues, failures == 0 ? 1 : 2);
      // Destroying the kernel releases it, a failing release issued once more.
      uint32_t record[13] = {};
      mf_ZelN_OclCreateKernel(record, "relu", 20);
      ASSERT_NE(kernelOf(record), nullptr);
      const cl_kernel handle = kernelOf(record)->kernel().get();
      const int releases = fake.kernelReleases;
      fake.kernelReleaseFailures = failures;
      mf_ZelN_OclDestroyKernel(record);
      EXPECT_EQ(kernelOf(record), nullptr);
      EXPECT_EQ(fake.kernelReleases - releases, failures == 0 ? 1 : 2);
      // Two failures leave the driver holding it.
      if (failures == 2) {
        EXPECT_EQ(cl::testing::fakeEntries().clReleaseKernel(handle), CL_SUCCESS);
      }
    }
    delete k;
    mf_ZelN_OclShutdown();
  }
}

// The first op layer of a net block.
const LayerHead* firstOp(const uint8_t* net) {
  const auto& h = *reinterpret_cast<const NetHeader*>(net);
  return reinterpret_cast<const LayerHead*>(net + load<uint32_t>(net, h.ops.offset));
}

// On the fake driver, creation steps that fail, in both storages. Winograd's weight transform (step 0,
// "winograd4x4_weights"), when its enqueue or its wait fails, makes create answer 7 with the step's
// kernel kept for destroy, which the engine's undo of a failed create runs: no kernel stays with the
// driver. A whole-window depthwise convolution whose packed weights cannot be read back answers 1 and
// leaves its weights tensor without a data object. When every call answers, the transform's kernel is
// gone after create and the re-laid weights are an object of their own.
TEST(OpenClClasses, FailedCreationStepsOnAFakeDriver) {
  const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
  struct Case {
    const char* name;
    bool winograd;
    int enqueueFailures;
    const char* failing;  ///< a call whose next two tries fail, or null
    uint32_t result;
  };
  const Case cases[] = {
      {"winograd, every call answers", true, 0, nullptr, 0},
      {"winograd, the transform's enqueue fails", true, 2, nullptr, 7},
      {"winograd, the wait for the transform fails", true, 0, "clFinish", 7},
      {"whole window, every call answers", false, 0, nullptr, 0},
      {"whole window, the packed weights cannot be read", false, 0, "clEnqueueReadBuffer", 1},
  };
  for (const int storage : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (storage == 1 ? ", images" : ", buffers"));
      forceStorage(storage);
      cl::testing::resetFake({.vendor = "ARM", .name = "Mali-G78", .version = "OpenCL 3.0 v1.r26p0-01eac0"});
      cl::testing::FakeState& fake = cl::testing::fake();
      fake.maps = true;
      // 16 -> 16 channels over 8 x 8 with pads 1 (Winograd), or 4 channels of a 3 x 3 window over 3 x 3.
      const uint32_t channels = c.winograd ? 16 : 4, side = c.winograd ? 8 : 3,
                     perGroup = c.winograd ? 16 : 1;
      builder::NetBuilder b(1, builder::Target{BackendId::kOpenCl});
      builder::LayerSpec s{.opType = static_cast<uint32_t>(layers::OpType::kConv),
                           .inputs = {b.input(1, channels, side, side)}};
      s.constants = {builder::floats(std::vector<float>(size_t{channels} * perGroup * 9, 0.5f), channels,
                                     perGroup, 3, 3),
                     builder::floats(std::vector<float>(channels, 0.25f), channels)};
      s.params = [&c, channels](uint8_t* r) {
        auto& L = *reinterpret_cast<ConvLayer*>(r);
        L.group = c.winograd ? 1 : channels, L.numOutput = channels, L.kernelH = L.kernelW = 3;
        L.strideH = L.strideW = L.dilationH = L.dilationW = 1;
        L.padTop = L.padLeft = L.padBottom = L.padRight = c.winograd ? 1 : 0, L.hasBias = 1;
      };
      b.output(b.layer(s)[0]);
      builder::Blobs blobs;
      ASSERT_EQ(b.build(blobs), 0u) << b.error();
      std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
      std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
      std::vector<uint8_t> workspace(blobs.workspaceSize + 16), param = blobs.param;
      fake.enqueueFailures = c.enqueueFailures;
      if (c.failing != nullptr) fake.failNext[c.failing] = 2;
      ZelN_Net* net = nullptr;
      EXPECT_EQ(ZelN_CreateNet(&net, block.data(), static_cast<uint32_t>(blobs.net.size()), param.data(),
                               static_cast<uint32_t>(param.size()), workspace.data(),
                               static_cast<uint32_t>(workspace.size()), 0),
                c.result);
      const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
      const LayerHead* layer = firstOp(bytes);
      const auto& weights = *reinterpret_cast<const Tensor*>(
          bytes + listAt(reinterpret_cast<const Net*>(bytes), layer->constants, 0));
      std::vector<std::string> live;
      for (const auto& [kernel, name] : fake.kernelOf) live.push_back(name);
      if (c.winograd) {
        EXPECT_EQ(fake.kernelNames.back(), "winograd4x4_weights");
        EXPECT_EQ(live.size(), c.result == 0 ? 3u : 0u);
        EXPECT_EQ(std::count(live.begin(), live.end(), "winograd4x4_weights"), 0);
      } else {
        EXPECT_EQ(fake.kernelNames.back(), "depthwise_full_conv");
        EXPECT_EQ(weights.data != 0, c.result == 0);
      }
      if (c.result != 0) {
        EXPECT_EQ(fake.liveMems, 0);
      }
      ZelN_DestroyNet(net);
    }
  }
  forceStorage(-1);
}

}  // namespace
}  // namespace vorta::ovra::ocl
