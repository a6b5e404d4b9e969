// The layer on the machine's OpenCL driver (a CPU device, taken with VORTA_OPENCL=any): a kernel
// built from source runs through the typed launch on buffers and images, read back through mappings.

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "layer_test_cl.h"
#include "runtime/opencl/device_memory.h"
#include "runtime/opencl/entry_table.h"
#include "runtime/opencl/kernel.h"
#include "runtime/opencl/runtime.h"
#include "runtime/opencl/users.h"

namespace vorta::cl {
namespace {

// The options are part of the build. ImageKernelReadsTheMappedTexels expects doubled texels, so
// SCALE and that test have to change together.
constexpr ProgramSource kProgram{.name = "layer_test", .text = kLayerTestClSource, .options = "-DSCALE=2.0f"};

// Gives each test a running runtime and closes the device afterwards, so a test does not depend on
// what an earlier one left open.
class OnThisMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be set before the start, which would otherwise not take a CPU device. The last
    // argument replaces a value already in the environment.
    setenv("VORTA_OPENCL", "any", 1);
    // A failed assertion here skips the test body, but TearDown still runs.
    ASSERT_EQ(Runtime::start(kHdrUser, &runtime_), kOk);
  }
  void TearDown() override {
    // The runtime has to end first, as the device counts as idle only when no runtime uses it.
    runtime_.reset();
    releaseIdleDevice();
  }
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(OnThisMachine, ACpuDeviceIsGenericInBufferMode) {
  EXPECT_EQ(runtime_->vendor(), kVendorGeneric);
  EXPECT_FALSE(runtime_->imageMode());
  // The type is a bit mask, so the CPU bit is tested rather than the whole value compared.
  EXPECT_TRUE(runtime_->device().type & CL_DEVICE_TYPE_CPU);
}

// The unload keeps the library while a runtime runs; once none does it drops the table (twice in a
// row: the second does nothing), and the next load and start open the driver afresh.
TEST_F(OnThisMachine, TheUnloadClosesTheLibraryOnceNoRuntimeRuns) {
  const EntryTable* loaded = activeEntries();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(mf_ZelN_LoadOpenCL(), 1u);
  // The unload returns 1 even when it keeps the library, so the unchanged table pointer on the
  // next line is what shows that nothing was closed.
  EXPECT_EQ(mf_ZelN_UnloadOpenCL(), 1u);
  EXPECT_EQ(activeEntries(), loaded);
  runtime_.reset();
  // Ending the runtime leaves the device open; it has to be released before the unload can drop
  // the table.
  ASSERT_TRUE(releaseIdleDevice());
  EXPECT_EQ(mf_ZelN_UnloadOpenCL(), 1u);
  EXPECT_EQ(activeEntries(), nullptr);
  EXPECT_EQ(mf_ZelN_UnloadOpenCL(), 1u);
  EXPECT_EQ(mf_ZelN_LoadOpenCL(), 1u);
  ASSERT_NE(activeEntries(), nullptr);
  // Starts into the fixture's own pointer, so TearDown ends this runtime as well.
  ASSERT_EQ(Runtime::start(kDravikUser, &runtime_, CpuForm::kNone), kOk);
  Kernel kernel;
  // Building a kernel shows that the reloaded table works and that no program from before the
  // unload is needed.
  EXPECT_EQ(Kernel::create(*runtime_, kProgram, "scale_add", &kernel), kOk);
}

TEST_F(OnThisMachine, BufferKernelRunsAndReadsBack) {
  // 30 elements with a local size of 4 that does not divide it: the range is kept as it is.
  for (const MemKind kind : {MemKind::kBuffer, MemKind::kInnerRpc}) {
    DeviceMem mem;
    ASSERT_EQ(DeviceMem::create(*runtime_,
                                {.height = 3, .width = 10, .code = ElementCode::kInt32, .kind = kind}, &mem),
              kOk);
    {
      // The inner scope ends the mapping before the kernel is launched, so the device sees the
      // written values.
      Mapping mapping;
      ASSERT_EQ(Mapping::map(*runtime_, &mem, &mapping), kOk);
      // Fills in -5 to 24, so negative numbers pass through the kernel too.
      std::iota(mapping.as<int32_t>(), mapping.as<int32_t>() + 30, -5);
    }
    Kernel kernel;
    ASSERT_EQ(Kernel::create(*runtime_, kProgram, "scale_add", &kernel), kOk);
    const NdRange local = NdRange::of(4);
    // The kernel multiplies by 3 and adds 7 in place: the first element goes from -5 to -8, the
    // last from 24 to 79.
    ASSERT_EQ(kernel.run(*runtime_, NdRange::of(30), &local, mem.buffer(), int32_t{3}, int32_t{7}), kOk);
    Mapping mapping;
    ASSERT_EQ(Mapping::map(*runtime_, &mem, &mapping), kOk);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(mapping.as<int32_t>()[i], (i - 5) * 3 + 7) << i;
  }
}

TEST_F(OnThisMachine, CopiedBuffersTravelByReadAndWrite) {
  DeviceMem mem;
  ASSERT_EQ(
      DeviceMem::create(
          *runtime_, {.height = 4, .width = 5, .code = ElementCode::kInt32, .kind = MemKind::kBuffer}, &mem),
      kOk);
  std::vector<int32_t> host(20);
  // Starts at 100 so that the expected results, 0 to 19, differ from what host already holds; a
  // read that copied nothing would be noticed.
  std::iota(host.begin(), host.end(), 100);
  ASSERT_EQ(mem.write(*runtime_, host.data()), kOk);
  Kernel kernel;
  ASSERT_EQ(Kernel::create(*runtime_, kProgram, "scale_add", &kernel), kOk);
  // The null local size leaves the choice of work-group size open. Multiplying by 1 and adding
  // -100 turns 100 + i into i.
  ASSERT_EQ(kernel.run(*runtime_, NdRange::of(20), nullptr, mem.buffer(), int32_t{1}, int32_t{-100}), kOk);
  ASSERT_EQ(mem.read(*runtime_, host.data()), kOk);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(host[i], i);
}

TEST_F(OnThisMachine, SvmBlockIsReadAfterTheKernel) {
  DeviceMem mem;
  const Status made = DeviceMem::create(
      *runtime_, {.height = 2, .width = 7, .code = ElementCode::kInt32, .kind = MemKind::kSvm}, &mem);
  ASSERT_EQ(made, kOk);
  // The row of 7 is padded to 8 elements. Two rows therefore hold 16, which is why the fill, the
  // launch and the check below use 16 and not 14.
  EXPECT_EQ(mem.rowStep(), 8u);
  Mapping mapping;
  ASSERT_EQ(Mapping::map(*runtime_, &mem, &mapping), kOk);
  std::iota(mapping.as<int32_t>(), mapping.as<int32_t>() + 16, 0);
  Kernel kernel;
  ASSERT_EQ(Kernel::create(*runtime_, kProgram, "scale_add", &kernel), kOk);
  ASSERT_EQ(kernel.run(*runtime_, NdRange::of(16), nullptr, SvmPointer{mem.svm()}, int32_t{-2}, int32_t{1}),
            kOk);
  // The block is mapped again after the launch, because the pointer from before the kernel does
  // not promise its results. Element 15 becomes -2 * 15 + 1 = -29.
  ASSERT_EQ(Mapping::map(*runtime_, &mem, &mapping), kOk);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(mapping.as<int32_t>()[i], -2 * i + 1) << i;
}

// The layer's names: a described record has create's sizes and no object; a shared record runs a
// kernel on the owner's buffer and ends without releasing it; the map hands out the host pointer.
TEST_F(OnThisMachine, TheLayerNamesDescribeShareAndMap) {
  // For a width of 7 only the SVM block pads its rows, to 8 elements; the other two kinds stay
  // packed.
  struct {
    MemKind kind;
    uint32_t rowStep;
  } cases[] = {{MemKind::kBuffer, 7}, {MemKind::kSvm, 8}, {MemKind::kInnerRpc, 7}};
  for (const auto& c : cases) {
    const MemRequest request{
        .height = 3, .width = 7, .channels = 2, .code = ElementCode::kInt32, .kind = c.kind};
    DeviceMem described, made;
    ASSERT_EQ(OclMemDescribe(*runtime_, request, &described), kOk);
    ASSERT_EQ(OclMemCreate(*runtime_, request, &made), kOk);
    EXPECT_EQ(described.rowStep(), c.rowStep);
    EXPECT_EQ(described.planeSize(), c.rowStep * 3);
    // Rows times height times channels times 4 bytes: 8 * 3 * 2 * 4 = 192 for SVM, and 168 for the
    // packed kinds.
    EXPECT_EQ(described.bytes(), size_t{c.rowStep} * 3 * 2 * 4);
    EXPECT_EQ(described.bytes(), made.bytes());
    EXPECT_EQ(described.kind(), made.kind());
    EXPECT_EQ(described.buffer(), nullptr);
    EXPECT_EQ(described.svm(), nullptr);
  }
  DeviceMem image;
  ASSERT_EQ(OclMemDescribe(*runtime_,
                           {.height = 5, .width = 12, .code = ElementCode::kFloat, .kind = MemKind::kImage},
                           &image),
            kOk);
  EXPECT_EQ(image.width(), 12u);
  EXPECT_EQ(image.height(), 5u);
  // A described image keeps its width and height but reports no bytes, unlike the buffer kinds
  // above.
  EXPECT_EQ(image.bytes(), 0u);
  EXPECT_EQ(image.image(), nullptr);

  const MemRequest request{.height = 4, .width = 5, .code = ElementCode::kInt32, .kind = MemKind::kBuffer};
  DeviceMem owner;
  ASSERT_EQ(OclMemCreate(*runtime_, request, &owner), kOk);
  {
    // This mapping has to end before the kernel uses the buffer.
    Mapping mapping;
    int32_t* host = static_cast<int32_t*>(OclMemMap(*runtime_, &owner, &mapping));
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host, mapping.data());
    std::iota(host, host + 20, 0);
  }
  Kernel kernel;
  ASSERT_EQ(Kernel::create(*runtime_, kProgram, "scale_add", &kernel), kOk);
  {
    // The view lives only in this scope, so its end comes before the owner's next launch; had it
    // released the buffer, that launch would use a dead object.
    DeviceMem view;
    ASSERT_EQ(OclMemDescribe(*runtime_, request, &view), kOk);
    OclMemShare(owner, &view);
    EXPECT_EQ(view.buffer(), owner.buffer());
    ASSERT_EQ(kernel.run(*runtime_, NdRange::of(20), nullptr, view.buffer(), int32_t{2}, int32_t{1}), kOk);
  }
  // The view has ended; the owner's buffer still runs and reads back both kernels' work.
  ASSERT_EQ(kernel.run(*runtime_, NdRange::of(20), nullptr, owner.buffer(), int32_t{1}, int32_t{10}), kOk);
  std::vector<int32_t> host(20);
  ASSERT_EQ(OclMemRead(*runtime_, host.data(), owner), kOk);
  // The two launches add up: i becomes 2i + 1 through the view, then 2i + 11 through the owner, so
  // element 19 is 49.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(host[i], 2 * i + 11) << i;
}

TEST_F(OnThisMachine, ImageKernelReadsTheMappedTexels) {
  // 12 float elements per row are 3 RGBA texels; each row is written at the mapped pitch.
  constexpr uint32_t kWidth = 12, kHeight = 5;
  DeviceMem image;
  ASSERT_EQ(
      DeviceMem::create(
          *runtime_,
          {.height = kHeight, .width = kWidth, .code = ElementCode::kFloat, .kind = MemKind::kImage}, &image),
      kOk);
  DeviceMem target;
  ASSERT_EQ(DeviceMem::create(
                *runtime_,
                {.height = kHeight, .width = kWidth, .code = ElementCode::kFloat, .kind = MemKind::kBuffer},
                &target),
            kOk);
  {
    Mapping mapping;
    ASSERT_EQ(Mapping::map(*runtime_, &image, &mapping), kOk);
    // The row step is known once the image is mapped. It counts elements, not bytes, and may be
    // larger than the width.
    ASSERT_GE(image.rowStep(), kWidth);
    for (uint32_t y = 0; y < kHeight; ++y) {
      float* row = mapping.as<float>() + size_t{y} * image.rowStep();
      // Each value names its own place, so row 3, column 7 holds 307 and a wrong pitch shows up as
      // a shifted number.
      for (uint32_t x = 0; x < kWidth; ++x) row[x] = static_cast<float>(y * 100 + x);
    }
  }
  Kernel kernel;
  ASSERT_EQ(Kernel::create(*runtime_, kProgram, "unpack", &kernel), kOk);
  // The range counts texels, not floats: 12 / 4 = 3 across and 5 down. The width is passed so that
  // the kernel can place rows in the packed buffer.
  ASSERT_EQ(kernel.run(*runtime_, NdRange::of(kWidth / 4, kHeight), nullptr, image.image(), target.buffer(),
                       static_cast<int32_t>(kWidth)),
            kOk);
  Mapping mapping;
  ASSERT_EQ(Mapping::map(*runtime_, &target, &mapping), kOk);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      // The target is a buffer, so its rows follow each other at kWidth without a pitch. The 307
      // from above is expected as 614.
      EXPECT_EQ(mapping.as<float>()[y * kWidth + x], 2.0f * static_cast<float>(y * 100 + x)) << x << "," << y;
    }
  }
}

TEST_F(OnThisMachine, ImageArraysTakeTheirPitchesFromTheMap) {
  // 10 columns and 3 channels: 3 layers of 3 RGBA texels per row.
  std::unique_ptr<Runtime> dravik;
  // A second runtime, for another user, runs beside the fixture's.
  ASSERT_EQ(Runtime::start(kDravikUser, &dravik), kOk);
  DeviceMem image;
  ASSERT_EQ(
      DeviceMem::create(
          *dravik,
          {.height = 4, .width = 10, .channels = 3, .code = ElementCode::kInt16, .kind = MemKind::kImage},
          &image),
      kOk);
  // The driver chooses an image's pitches, so the step stays zero until the first map.
  EXPECT_EQ(image.rowStep(), 0u);
  {
    Mapping mapping;
    ASSERT_EQ(Mapping::map(*dravik, &image, &mapping), kOk);
    // Steps count int16 elements and the mapping's pitches count bytes, hence the factor of 2.
    EXPECT_EQ(size_t{image.rowStep()} * 2, mapping.rowPitch());
    EXPECT_EQ(size_t{image.planeSize()} * 2, mapping.slicePitch());
    // Ten columns round up to 3 texels of 4 channels, so a row has at least 12 elements.
    EXPECT_GE(image.rowStep(), 12u);
    EXPECT_GE(image.planeSize(), 4 * image.rowStep());
    int16_t* data = mapping.as<int16_t>();
    // Marks the last channel of the third texel in row 1 of each layer. With a row step of 12 and
    // a plane of 48 these are elements 23, 71 and 119, so a wrong slice pitch would miss them.
    for (uint32_t layer = 0; layer < 3; ++layer)
      data[layer * image.planeSize() + image.rowStep() + 11] = 100 + layer;
  }
  Mapping mapping;
  // The first mapping has ended, so these values come back through a new one.
  ASSERT_EQ(Mapping::map(*dravik, &image, &mapping), kOk);
  for (uint32_t layer = 0; layer < 3; ++layer) {
    EXPECT_EQ(mapping.as<int16_t>()[layer * image.planeSize() + image.rowStep() + 11], 100 + layer);
  }
}

TEST_F(OnThisMachine, AProgramIsBuiltOncePerProcess) {
  cl_program first = nullptr;
  ASSERT_EQ(runtime_->program(kProgram, &first), kOk);
  std::unique_ptr<Runtime> other;
  ASSERT_EQ(Runtime::start(kDravikUser, &other), kOk);
  cl_program second = nullptr;
  ASSERT_EQ(other->program(kProgram, &second), kOk);
  // Both users get the same program handle although each has its own queue.
  EXPECT_EQ(first, second);
  EXPECT_NE(runtime_->queue(), other->queue());
  // Another text under the same name is another program.
  const ProgramSource sameName{
      .name = kProgram.name, .text = "__kernel void one(__global int* d) { d[0] = 1; }", .options = ""};
  cl_program third = nullptr;
  ASSERT_EQ(runtime_->program(sameName, &third), kOk);
  // The name alone does not identify a program; a cache keyed by it would return the first one
  // here.
  EXPECT_NE(third, first);
  // The next shot's runtimes find it built.
  other.reset();
  runtime_.reset();
  // No runtime is left, but the device was not released, and the built programs stay with it.
  ASSERT_EQ(liveRuntimes(), 0);
  ASSERT_EQ(Runtime::start(kHdrUser, &runtime_), kOk);
  cl_program again = nullptr;
  ASSERT_EQ(runtime_->program(kProgram, &again), kOk);
  EXPECT_EQ(again, first);

  // A program that does not build is an error each time, and nothing is cached.
  const ProgramSource broken{.name = "broken", .text = "__kernel void f() { undefined(); }", .options = ""};
  // The second attempt shows that a failed build is not remembered as a usable program.
  for (int attempt = 0; attempt < 2; ++attempt) {
    cl_program program = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_NE(runtime_->program(broken, &program), kOk);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(program, nullptr);
    // The build's failure is told by the driver call and again by the build step.
    const size_t call_line = lines.find("OpenCL Error: func clBuildProgram failed! error code = ");
    ASSERT_NE(call_line, std::string::npos) << lines;
    // The search starts at the first message, so this checks the order of the two lines as well as
    // their presence.
    EXPECT_NE(lines.find("OpenCL Error: func Ocl_BuildProgram failed! error code = ", call_line),
              std::string::npos)
        << lines;
  }
  Kernel kernel;
  // The program itself builds, so the error comes from creating the kernel: the driver's code is
  // passed on and the kernel stays empty.
  EXPECT_EQ(Kernel::create(*runtime_, kProgram, "no_such_kernel", &kernel), CL_INVALID_KERNEL_NAME);
  EXPECT_FALSE(kernel);
}

}  // namespace
}  // namespace vorta::cl
