// Calmora's GPU stage through its own interface, around a one-layer OpenCL net (a per-channel scale,
// as a test double for the denoiser), against the stage's arithmetic written out per pixel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "models/builder/net_builder.h"
#include "modules/calmora/gpu_programs.h"
#include "modules/calmora/gpu_stage.h"
#include "ovra/format/layer_records.h"
#include "ovra/layers/layer_catalogue.h"
#include "ovra/opencl/backend_runtime.h"
#include "runtime/opencl/call.h"
#include "runtime/opencl/handles.h"
#include "runtime/opencl/kernel.h"
#include "tests/runtime/opencl/failing_driver.h"

namespace vorta::calmora {
namespace {

using ovra::builder::Blobs;
using ovra::builder::NetBuilder;

// A cell is 2 x 2 pixels, one per channel, so a tile of 8 x 10 cells covers 16 x 20 pixels. Two
// tiles side by side make the image 16 rows by 40 columns, with a single row of tiles.
constexpr int kBlockRows = 8, kBlockColumns = 10, kTilesAcross = 2;
constexpr int kRows = 2 * kBlockRows, kColumns = 2 * kBlockColumns * kTilesAcross;
constexpr float kScale = 0.8f;

// Builds a 1 x 1 convolution over four channels with kScale on the diagonal of its weights and
// zero biases. Each output value is thus 0.8 times the input at the same channel and cell, which
// keeps the expected pixel a closed formula.
Blobs scaleNet(ovra::DType activations = ovra::DType::kFloat32) {
  NetBuilder b(1, {ovra::BackendId::kOpenCl, activations});
  const auto x = b.input(1, 4, kBlockRows, kBlockColumns);
  ovra::builder::LayerSpec conv{.opType = static_cast<uint32_t>(ovra::layers::OpType::kConv), .inputs = {x}};
  std::vector<float> w(16, 0.0f);
  // The 4 x 4 weights lie flat, so c * 4 + c picks entries 0, 5, 10 and 15. The other twelve stay
  // zero and no channel leaks into another.
  for (int c = 0; c < 4; ++c) w[c * 4 + c] = kScale;
  conv.constants = {ovra::builder::floats(w, 4, 4, 1, 1), ovra::builder::floats({0, 0, 0, 0}, 4)};
  // The callback receives the layer's record as raw bytes and fills it through a ConvLayer
  // pointer. Unit kernel, strides and dilations keep the output at the input's 8 x 10 cells.
  conv.params = [](uint8_t* r) {
    auto& L = *reinterpret_cast<ovra::ConvLayer*>(r);
    L.group = 1, L.numOutput = 4, L.kernelH = L.kernelW = 1, L.strideH = L.strideW = 1;
    L.dilationH = L.dilationW = 1;
  };
  b.output(b.layer(conv)[0]);
  Blobs blobs;
  // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
  // returning Blobs cannot do.
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  return blobs;
}

// Row bit first, then column bit. Pixel (2, 1) is channel 2 in the plain layout, from the low bits
// of y and x, but channel 1 in the quad layout, where the bits above them count and 2 x 2
// neighbours share a channel.
int channelOf(int x, int y, bool quad) {
  return quad ? (((y >> 1) & 1) << 1) | ((x >> 1) & 1) : ((y & 1) << 1) | (x & 1);
}
// The cell index of a pixel along one axis.
int cellOf(int p, bool quad) { return quad ? ((p >> 2) << 1) | (p & 1) : p >> 1; }

// In buffer and in image storage; the block's width is no multiple of an image texel's four cells.
class CalmoraGpuStage : public ::testing::TestWithParam<int> {
 protected:
  // The storage choice is global to the runtime and must be made before a test creates its net.
  // TearDown undoes it so that later tests do not inherit it.
  void SetUp() override { ovra::ocl::forceStorage(GetParam()); }
  void TearDown() override { ovra::ocl::forceStorage(-1); }
};

// One net serves all four cases. Each case runs the full cycle of Init, Upload, the tiles,
// Download and UnInit, then recomputes every output pixel in double precision.
TEST_P(CalmoraGpuStage, TilesGoThroughTheCurvesAndTheNet) {
  const Blobs blobs = scaleNet();
  // Words of 64 bits give the net's bytes 8-byte alignment, which a byte vector would not promise.
  // Dividing by 8 and adding 1 covers a remainder: 100 bytes take 13 words.
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  std::vector<uint8_t> param = blobs.param, workspace(blobs.workspaceSize + 16);
  ZelN_Net* net = nullptr;
  ASSERT_EQ(ZelN_CreateNet(&net, block.data(), uint32_t(blobs.net.size()), param.data(),
                           uint32_t(param.size()), workspace.data(), uint32_t(workspace.size()), 0),
            0u);
  std::vector<float> noise(kBlockRows * kBlockColumns);
  // The sine's period is about nine cells while a row has ten, so noise taken from a wrong row or
  // column gives a different value.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = 0.01f * std::sin(0.7f * float(i));
  // A few samples have the top bit set: the signed kernels read them as negatives, that is 0.
  std::vector<uint16_t> image(kRows * kColumns);
  // Ordinary samples run through the 10-bit range. Every 29th, starting with the first, is 0x8123,
  // or 33059: far above white when read unsigned, negative when read signed.
  for (size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<uint16_t>(i % 29 ? (i * 37) % 1024 : 0x8123);
  struct Case {
    int pattern, svm, negative;
  };
  // Pattern 1 is the plain layout and 5 the quad one; each runs with and without shared memory.
  // The signed read is covered once, by the last case.
  for (const Case k : {Case{1, 1, 0}, Case{5, 1, 0}, Case{1, 0, 0}, Case{5, 0, 1}}) {
    SCOPED_TRACE(::testing::Message()
                 << "pattern " << k.pattern << " svm " << k.svm << " signed " << k.negative);
    const bool quad = k.pattern > 3;
    CalmoraOclParams p;
    p.bitDepthIn = 10, p.bitDepthOut = 12, p.paddedRows = kRows, p.paddedColumns = kColumns;
    p.tileCount = kTilesAcross, p.netPattern = k.pattern, p.addNoise = 1;
    p.blockRows = kBlockRows, p.blockColumns = kBlockColumns;
    // The crop ends at the block's full size, so the tiles abut without overlap: the column
    // origins 0 and 10 are counted in cells.
    p.cropBottom = kBlockRows, p.cropRight = kBlockColumns;
    p.svm = k.svm, p.negativeInput = k.negative;
    p.gains[0] = 2.0f, p.gains[1] = 1.0f, p.gains[2] = 1.25f, p.gains[3] = 0.75f;
    ASSERT_EQ(CalmoraOCL_Init(&p, net, noise.data()), 0);
    ASSERT_EQ(p.svmInput != nullptr, k.svm == 1);
    if (k.svm) {
      // OpenCL lets the host touch coarse-grained shared memory only while it is mapped, so the
      // map must come before the copy.
      ASSERT_EQ(CalmoraOCL_Map(&p, p.svmInput), 0);
      std::memcpy(p.svmInput, image.data(), image.size() * 2);
    }
    ASSERT_EQ(CalmoraOCL_Upload(&p, image.data()), 0);
    for (int t = 0; t < kTilesAcross; ++t) {
      // Both tiles go through the same net tensors, so one must pass through all three calls
      // before the next begins: Ocl_Pre fills the input, ZelN_Forward runs the net and Ocl_Pro
      // takes the result into the image.
      p.tile = t, p.columnOrigin = t * kBlockColumns;
      ASSERT_EQ(Ocl_Pre(&p, nullptr, nullptr), 0);
      ASSERT_EQ(ZelN_Forward(net, 0), 0u);
      ASSERT_EQ(Ocl_Pro(&p), 0);
    }
    // 0xFFFF lies far above the 12-bit maximum of 4095, so a pixel that no tile wrote fails the
    // comparison.
    std::vector<uint16_t> out(image.size(), 0xFFFF);
    ASSERT_EQ(CalmoraOCL_Download(&p, out.data()), 0);
    if (k.svm) {
      // In the shared-memory cases the result is taken from svmOutput after the download call and
      // before the unmap, which ends the host's right to read it.
      std::memcpy(out.data(), p.svmOutput, out.size() * 2);
      ASSERT_EQ(CalmoraOCL_Unmap(&p, p.svmOutput), 0);
    }
    // The stage is closed before the check, yet the loop below still reads the gains, so UnInit
    // must leave them in the record.
    EXPECT_EQ(CalmoraOCL_UnInit(&p), 0);
    EXPECT_EQ(p.context, nullptr);
    const double maxIn = 1023, maxOut = 4095;
    for (int y = 0; y < kRows; ++y)
      for (int x = 0; x < kColumns; ++x) {
        const int c = channelOf(x, y, quad);
        // The gain becomes fixed point with ten fractional bits. A gain of 1.25 is 1280, and a
        // sample of 37 gives 37 * 1280 >> 10 = 46, the fraction dropped.
        const auto fixed = static_cast<uint64_t>(p.gains[c] * 1024.0f);
        const uint16_t sample = image[y * kColumns + x];
        // The sample 0x8123 counts as 0 in the signed case. In the others it stays 33059 and the
        // next line cuts it to 1023.
        const uint64_t read = k.negative && sample >= 0x8000 ? 0 : sample;
        const double v = std::min<double>(double((read * fixed) >> 10), maxIn);
        const double in = std::pow(v / maxIn, 1 / 2.2);
        // The modulo folds the second tile back onto the noise block, which both tiles share:
        // plain column 22 is cell 11 and reads noise column 1. Rows need no fold, as there is one
        // row of tiles.
        const int i = cellOf(y, quad), j = cellOf(x, quad) % kBlockColumns;
        const double n = noise[i * kBlockColumns + j];
        // The net's output plus noise is clamped and cut to 16-bit steps before the inverse curve.
        // This k hides the loop's Case, so reads of its fields must stay above this line.
        const double k = std::floor(std::clamp(kScale * in + n, 0.0, 1.0) * 65535) / 65535;
        const double w = std::min(std::floor(maxOut * std::pow(k, 2.2)), 65535.0);
        // The gain applied on the way in is divided out again. At full scale, 4095 under gain 2
        // becomes 2047, while under 0.75 it would be 5460 and is cut to 4095.
        const double want = std::min(std::floor(w / p.gains[c]), maxOut);
        // Two codes of slack cover rounding around the floors, since the reference works in
        // double. ASSERT stops at the first bad pixel and spares hundreds of messages.
        ASSERT_NEAR(out[y * kColumns + x], want, 2.0) << x << ", " << y;
      }
  }
  ZelN_DestroyNet(net);
}

// The kernels fill and read float32 tensors: a net of half activations is out of their reach.
TEST_P(CalmoraGpuStage, RefusesANetItCannotReach) {
  // Creating a half-precision net succeeds; the refusal must come from the stage's Init, when it
  // looks at the net's input.
  const Blobs blobs = scaleNet(ovra::DType::kFloat16);
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  std::vector<uint8_t> param = blobs.param, workspace(blobs.workspaceSize + 16);
  ZelN_Net* net = nullptr;
  ASSERT_EQ(ZelN_CreateNet(&net, block.data(), uint32_t(blobs.net.size()), param.data(),
                           uint32_t(param.size()), workspace.data(), uint32_t(workspace.size()), 0),
            0u);
  std::vector<float> noise(kBlockRows * kBlockColumns);
  CalmoraOclParams p;
  p.bitDepthIn = 10, p.bitDepthOut = 12, p.paddedRows = kRows, p.paddedColumns = kColumns;
  p.blockRows = kBlockRows, p.blockColumns = kBlockColumns;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CalmoraOCL_Init(&p, net, noise.data()), -1);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The message ties the -1 to the net's input, so a failure for another reason does not pass.
  EXPECT_NE(log.find("E/CalmoraOCL: Error: zelnn return input = "), std::string::npos) << log;
  // UnInit must accept a record whose Init failed, and a later Ocl_Pre must answer -1 instead of
  // launching.
  EXPECT_EQ(CalmoraOCL_UnInit(&p), 0);
  EXPECT_EQ(Ocl_Pre(&p, nullptr, nullptr), -1);
  ZelN_DestroyNet(net);

  // A net it can reach, over a padded image with an odd row or column count, which the 2 x 2 items of
  // the whole-image kernels would overrun.
  const Blobs reachable = scaleNet();
  std::vector<uint64_t> block32(reachable.net.size() / 8 + 1);
  std::memcpy(block32.data(), reachable.net.data(), reachable.net.size());
  std::vector<uint8_t> param32 = reachable.param, workspace32(reachable.workspaceSize + 16);
  ASSERT_EQ(ZelN_CreateNet(&net, block32.data(), uint32_t(reachable.net.size()), param32.data(),
                           uint32_t(param32.size()), workspace32.data(), uint32_t(workspace32.size()), 0),
            0u);
  // The sizes are 17 x 40 and 16 x 39, so each axis is odd on its own and a check of only one of
  // them would be caught.
  for (const auto& [rows, columns] : {std::pair{kRows + 1, kColumns}, std::pair{kRows, kColumns - 1}}) {
    CalmoraOclParams odd;
    odd.bitDepthIn = 10, odd.bitDepthOut = 12, odd.paddedRows = rows, odd.paddedColumns = columns;
    odd.blockRows = kBlockRows, odd.blockColumns = kBlockColumns;
    EXPECT_EQ(CalmoraOCL_Init(&odd, net, noise.data()), -1) << rows << " x " << columns;
    EXPECT_EQ(CalmoraOCL_UnInit(&odd), 0);
  }
  // The even size is taken.
  CalmoraOclParams even;
  even.bitDepthIn = 10, even.bitDepthOut = 12, even.paddedRows = kRows, even.paddedColumns = kColumns;
  even.blockRows = kBlockRows, even.blockColumns = kBlockColumns;
  // The same net that was refused twice is now accepted, which pins the refusals on the odd size
  // and shows that they left the net usable.
  EXPECT_EQ(CalmoraOCL_Init(&even, net, noise.data()), 0);
  EXPECT_EQ(CalmoraOCL_UnInit(&even), 0);
  ZelN_DestroyNet(net);
}

// A kernel that the driver will not release: the release logs it, goes on with the rest and answers
// the driver's status.
TEST(CalmoraGpuStageRelease, AKernelThatWillNotGoIsLoggedAndAnswered) {
  ASSERT_EQ(cl::testing::loadFailingDriver(), kOk);
  // Calls go through the failing driver's table while this object lives, so it must outlast the
  // net and the stage.
  const cl::ScopedEntryTable entries(cl::testing::failingEntries());
  cl::testing::resetFailingDriver();
  const Blobs blobs = scaleNet();
  std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
  std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
  std::vector<uint8_t> param = blobs.param, workspace(blobs.workspaceSize + 16);
  ZelN_Net* net = nullptr;
  ASSERT_EQ(ZelN_CreateNet(&net, block.data(), uint32_t(blobs.net.size()), param.data(),
                           uint32_t(param.size()), workspace.data(), uint32_t(workspace.size()), 0),
            0u);
  std::vector<float> noise(kBlockRows * kBlockColumns);
  CalmoraOclParams p;
  p.bitDepthIn = 10, p.bitDepthOut = 12, p.paddedRows = kRows, p.paddedColumns = kColumns;
  p.blockRows = kBlockRows, p.blockColumns = kBlockColumns;
  ASSERT_EQ(CalmoraOCL_Init(&p, net, noise.data()), 0);
  // Set only after Init has succeeded, so that the failures fall on the releases in UnInit.
  cl::testing::failingDriver().kernelReleaseFailures = 2;  // the first kernel's release and its retry
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CalmoraOCL_UnInit(&p), CL_INVALID_KERNEL);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line = "clReleaseKernel failed! error_code = -48.\n";
  const size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  // If the line was never found, at + 1 wraps to 0 and this search finds nothing either, so only
  // the check above fails.
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;  // the other seven went
  EXPECT_EQ(p.context, nullptr);
  ZelN_DestroyNet(net);
}

// The stage creates the 2 x 2 kernels beside the quad ones and runs only the quad ones, which follow
// their quad flag, or the program's cell layout where they take none: each 2 x 2 kernel must give its
// quad twin's result at flag 0 whatever flag and layout it gets.
TEST(CalmoraGpuKernels, PlainKernelsAreTheQuadOnesAtFlagZero) {
  // No net is created here, so the test starts the shared runtime itself; the references below are
  // valid until the shutdown at its end.
  ASSERT_EQ(ovra::ocl::mf_ZelN_OclStartup(), 0);
  const cl::Runtime& rt = *ovra::ocl::runtime();
  const cl::ClUser& user = rt.user();
  const CalmoraOclProgram program = CalmoraOCLBinaries().begin()->second;
  const char* quadOptions = "-DQUAD_CELLS=1";
  // The tile of 4 x 4 cells covers only 8 x 8 of the 16 x 16 pixels. The whole image is still
  // compared, so a write outside the tile by one twin alone also shows.
  constexpr int kSide = 16, kCells = 4;
  std::vector<uint16_t> image(kSide * kSide);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint16_t>((i * 53) % 1024);
  std::vector<float> planes(4 * kCells * kCells);
  for (size_t i = 0; i < planes.size(); ++i) planes[i] = 0.05f * float(i % 17);
  std::vector<float> noise(kCells * kCells, 0.01f);
  // CL_MEM_COPY_HOST_PTR copies the bytes during creation, so the host data is not written despite
  // the const_cast and need not outlive the call.
  auto buffer = [&](size_t bytes, const void* host) {
    cl_int err = CL_SUCCESS;
    cl::MemHandle m(user, cl::call<&cl::EntryTable::clCreateBuffer>(user, rt.context(),
                                                                    CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR,
                                                                    bytes, const_cast<void*>(host), &err));
    EXPECT_EQ(err, CL_SUCCESS);
    return m;
  };
  auto read = [&](const cl::MemHandle& m, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    EXPECT_EQ(cl::call<&cl::EntryTable::clEnqueueReadBuffer>(user, rt.queue(), m.get(), CL_TRUE, 0, bytes,
                                                             out.data(), 0, nullptr, nullptr),
              CL_SUCCESS);
    return out;
  };
  // The integer gains are in 1/1024 steps, 1536 being 1.5. The tables need not agree, and 900 is
  // about 0.88 against 0.9, because a kernel is compared only with its twin.
  const cl_int4 gains = {{1536, 1024, 1280, 900}};
  const cl_float4 fgains = {{1.5f, 1.0f, 1.25f, 0.9f}};
  // Runs kernel `name` with quad flag `quad` on fresh copies of the inputs; the bytes it wrote.
  auto run = [&](int k, const char* name, cl_int quad) {
    // The flag also picks the build: nonzero compiles the program with the quad cell layout, for
    // the kernels that take no flag.
    const cl::ProgramSource source{"calmora", program.source, quad ? quadOptions : ""};
    cl::Kernel kernel;
    EXPECT_EQ(cl::Kernel::create(rt, source, name, &kernel), kOk) << name;
    cl::MemHandle img = buffer(image.size() * 2, image.data()),
                  other = buffer(image.size() * 2, image.data());
    cl::MemHandle net = buffer(planes.size() * 4, planes.data()),
                  grain = buffer(noise.size() * 4, noise.data());
    const cl_int side = kSide, cells = kCells, plane = kCells * kCells;
    Status s = kOk;
    // Kernels 0 and 3 run one item per 2 x 2 pixels, here 8 x 8 items. Kernels 1 and 2 run one per
    // cell of the tile, 4 x 4.
    size_t x = kSide / 2, y = kSide / 2;
    if (k == 0) s = kernel.setArgs(img.get(), side, gains, cl_int{1023}, quad);
    if (k == 1) {
      s = kernel.setArgs(img.get(), side, net.get(), cells, plane, cl_int{0}, cl_int{1}, 0.0f, 1023.0f,
                         cl_int{1}, quad);
      x = y = kCells;
    }
    if (k == 2) {
      s = kernel.setArgs(net.get(), cells, plane, grain.get(), cells, img.get(), side, cl_int{1}, cl_int{0},
                         0.0f, 4095.0f, cl_int{0}, cells, cl_int{0}, cells, cl_int{1}, cl_int{1});
      x = y = kCells;
    }
    if (k == 3) s = kernel.setArgs(img.get(), side, other.get(), side, cl_int{4095}, fgains);
    EXPECT_EQ(s, kOk);
    EXPECT_EQ(kernel.launch(rt, cl::NdRange::of(x, y)), kOk);
    // Each kernel leaves its result elsewhere: 1 in the float planes, 3 in the second image, 0 and
    // 2 in the first. The read happens while the handles are still alive.
    return k == 1 ? read(net, planes.size() * 4) : read(k == 3 ? other : img, image.size() * 2);
  };
  const char* plain[] = {"Proc0Kernel_w2h2d1c1n1", "Proc1Kernel_w1h1d1c1n1", "Proc2Kernel_w1h1d1c1n1",
                         "Proc3Kernel_w2h2d1c1n1"};
  const char* quad[] = {"Proc0QuadKernel_w2h2d1c1n1", "Proc1QuadKernel_w2h2d1c1n1",
                        "Proc2QuadKernel_w1h1d1c1n1", "Proc3QuadKernel_w2h2d1c1n1"};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(plain[k]);
    // The plain kernel gets flag 1 and the quad build on purpose and must still match the twin's
    // flag 0. Without the last check, inputs blind to the layout would let the equality pass for
    // nothing.
    const std::vector<uint8_t> twin = run(k, quad[k], 0);
    EXPECT_EQ(run(k, plain[k], 1), twin);
    EXPECT_NE(run(k, quad[k], 1), twin);  // the inputs tell the two layouts apart
  }
  ovra::ocl::mf_ZelN_OclShutdown();
}

// The parameter goes straight to forceStorage: 0 selects buffers and 1 images.
INSTANTIATE_TEST_SUITE_P(Storage, CalmoraGpuStage, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Image" : "Buffer"; });

}  // namespace
}  // namespace vorta::calmora
