// The kernel tuner and the tensor dumps, on lavapipe under the validation layer.

#include "ovra/vulkan/tuning.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "ovra/format/codes.h"
#include "ovra/vulkan/runtime.h"
#include "ovra/vulkan/tensor_io.h"
#include "validation.h"

namespace vorta::ovra::vk {
namespace {

using testing::validationLog;

// The address is only a key for acquire, netContext and release; the tests never dereference it.
const void* kNet = reinterpret_cast<const void*>(0x2000);
constexpr uint32_t kFloat = static_cast<uint32_t>(DType::kFloat32);

// Runs each test once per storage kind: the parameter goes to forceImageMode, 0 for buffers and 1
// for images. A test starts in an empty working directory of its own and has to destroy its
// objects itself, before TearDown releases the context.
class Tools : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The first call builds the log, which sets the environment variables that the Vulkan loader
    // and the layer read. It has to come before anything creates an instance, hence before
    // acquire.
    validationLog();
    forceImageMode(GetParam());
    ASSERT_EQ(acquire(kNet, kAnyDeviceType), 0u);
    ASSERT_EQ(netContext(kNet), 1u);
    // The dumps write below the working directory.
    old_ = std::filesystem::current_path();
    // The process id keeps test processes that run side by side out of each other's dumps.
    dir_ = std::filesystem::temp_directory_path() / ("vorta_dump_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Step out of the directory before deleting it, or the process would be left with a working
    // directory that no longer exists.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
    release(kNet);
    // Read after release, so that messages caused by the teardown count too. The log is never
    // cleared: a message from one test also fails the later ones in the same process.
    EXPECT_EQ(validationLog().messages(), "");
    forceImageMode(-1);
  }
  std::filesystem::path old_, dir_;
};

// A missing file gives an empty vector, so callers check the size before they index.
std::vector<std::string> lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

// The file that this test's dumps wrote under `name`, whatever the process-wide counter was, or "".
std::string dumped(const std::string& name) {
  // The directory must exist, since the iterator throws otherwise. Should several files match, the
  // last one visited is returned, in no particular order.
  std::string found;
  for (const auto& e : std::filesystem::directory_iterator("vulkan_dump")) {
    const std::string file = e.path().filename().string();
    const std::string tail = "_" + name + ".txt";
    // The first character that is not a digit must be where the tail begins, so only digits may
    // precede it. For "small", "0_small.txt" has 11 characters and a tail of 10, and its first
    // non-digit is at 1 = 11 - 10; "0_smallq.txt" does not end with the tail.
    if (file.size() > tail.size() && file.ends_with(tail) &&
        file.find_first_not_of("0123456789") == file.size() - tail.size())
      found = e.path().string();
  }
  return found;
}

TEST(VulkanTuning, TagsDivideTheGlobalSize) {
  const uint32_t requested[3] = {100, 20, 3};
  uint32_t g[3];
  // The w4 tag gives 100 / 4 = 25 and h1 leaves 20 alone; the third size has no tag and stays 3.
  taggedGlobal("convolution_w4h1_push", requested, g);
  EXPECT_EQ(g[0], 25u);
  EXPECT_EQ(g[1], 20u);
  EXPECT_EQ(g[2], 3u);
  const uint32_t odd[3] = {101, 9, 7};
  // A tag that occurs twice divides twice: 101 becomes 51, then 13. The other axes round up as
  // well, 9 / 2 to 5 and 7 / 4 to 2.
  taggedGlobal("conv_w2_w4_h2_c4", odd, g);
  EXPECT_EQ(g[0], 13u);  // ceil(ceil(101 / 2) / 4)
  EXPECT_EQ(g[1], 5u);
  EXPECT_EQ(g[2], 2u);
  taggedGlobal("conv_w8", odd, g);
  EXPECT_EQ(g[0], 13u);
  EXPECT_EQ(g[1], 9u);
}

TEST_P(Tools, TuningSearchesOnceThenRetimes) {
  const TensorShape shape{9, 5, 6, 1};
  Data* in = createTensor(shape, kFloat);
  Data* out = createTensor(shape, kFloat);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  setAccess(in, 1);
  setAccess(out, 2);
  Data* objects[] = {in, out};
  const uint32_t push[] = {shape.w, shape.h, slices(shape.c), slices(shape.c)};
  const char* candidates[] = {"relu6"};
  uint32_t local[3] = {}, global[3] = {shape.w, shape.h, slices(shape.c)};
  // No call can report -5, as a pick is an index or -1, so a call that leaves the variable alone
  // is noticed.
  int32_t chosen = -5;
  // The total runs on across tests, so only its growth is checked.
  const double before = tuneTotal();
  const double t = tuneKernel({}, objects, push, candidates, local, global, &chosen, kFloat);
  EXPECT_EQ(chosen, 0);
  EXPECT_GE(t, 0.0);
  // kUntimed is what a call without any timed candidate returns, so a real time has to lie below
  // it.
  EXPECT_LT(t, kUntimed);
  EXPECT_EQ(global[0], shape.w);
  EXPECT_GE(local[0] * local[1] * local[2], 1u);
  EXPECT_LE(local[0] * local[1] * local[2], runtime()->device.maxComputeWorkGroupInvocations);
  // The same constants and size again: the cached pick comes back.
  uint32_t local2[3] = {}, global2[3] = {shape.w, shape.h, slices(shape.c)};
  int32_t chosen2 = -5;
  ::testing::internal::CaptureStdout();
  const double t2 = tuneKernel({}, objects, push, candidates, local2, global2, &chosen2, kFloat);
  const std::string said = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("need_tune 0"), std::string::npos) << said;
  EXPECT_EQ(chosen2, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(local2[i], local[i]);
    EXPECT_EQ(global2[i], global[i]);
  }
  // The call answered from the cache still times its kernel, and that time is added to the total
  // too.
  EXPECT_NEAR(tuneTotal(), before + t + t2, 1e-6);
  // No candidate that builds: nothing to report, nothing changed.
  const char* none[] = {"no_such_kernel"};
  // The sevens would reveal a write to the local size. The pick, by contrast, must be overwritten:
  // it still holds 0 from the first call.
  uint32_t local3[3] = {7, 7, 7}, global3[3] = {shape.w, shape.h, 1};
  EXPECT_EQ(tuneKernel({}, objects, push, none, local3, global3, &chosen, kFloat), kUntimed);
  EXPECT_EQ(chosen, -1);
  EXPECT_EQ(local3[0], 7u);
  destroyData(in);
  destroyData(out);
}

// A cached pick is the kernel whose list holds it, whatever list the later caller passes.
TEST_P(Tools, CachedPicksFollowTheirKernelIntoAnotherList) {
  const TensorShape shape{7, 3, 4, 1};
  Data* in = createTensor(shape, kFloat);
  Data* out = createTensor(shape, kFloat);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  setAccess(in, 1);
  setAccess(out, 2);
  Data* objects[] = {in, out};
  const uint32_t push[] = {shape.w, shape.h, slices(shape.c), slices(shape.c)};
  const char* both[] = {"no_such_kernel", "relu6"};
  const char* alone[] = {"relu6"};
  struct Case {
    std::span<const char*const> tuned, asked;
    // The index of relu6 in each list: 1 in both, 0 in alone. Handing back the stored index
    // unchanged would name the wrong entry or run past the list.
    int32_t tunedPick, askedPick;
    uint32_t height;  // a size of its own, so that each case tunes afresh
  };
  // Heights are 30 and 31 for buffers, 32 and 33 for images, so no case finds the pick of another
  // one.
  const Case cases[] = {{both, alone, 1, 0, 30 + 2 * static_cast<uint32_t>(GetParam())},
                        {alone, both, 0, 1, 31 + 2 * static_cast<uint32_t>(GetParam())}};
  for (const Case& c : cases) {
    uint32_t local[3] = {}, global[3] = {shape.w, c.height, 1};
    int32_t chosen = -5;
    EXPECT_LT(tuneKernel({}, objects, push, c.tuned, local, global, &chosen, kFloat), kUntimed);
    EXPECT_EQ(chosen, c.tunedPick);
    uint32_t local2[3] = {}, global2[3] = {shape.w, c.height, 1};
    int32_t chosen2 = -5;
    ::testing::internal::CaptureStdout();
    const double t = tuneKernel({}, objects, push, c.asked, local2, global2, &chosen2, kFloat);
    const std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_LT(t, kUntimed) << said;
    EXPECT_EQ(chosen2, c.askedPick);
    EXPECT_NE(said.find("need_tune 0"), std::string::npos) << said;
    // The line break before the name requires it to start a line of the output.
    EXPECT_NE(said.find("\nrelu6 "), std::string::npos) << said;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(local2[i], local[i]);
      EXPECT_EQ(global2[i], global[i]);
    }
  }
  destroyData(in);
  destroyData(out);
}

TEST_P(Tools, DumpsWriteChannelMajorValues) {
  const TensorShape shape{6, 5, 3, 1};
  std::vector<float> planar(size_t{6} * 5 * 3);
  // Multiples of 0.25 are exact both as floats and in six decimals, so the text can be compared
  // for equality.
  for (size_t i = 0; i < planar.size(); ++i) planar[i] = static_cast<float>(i) * 0.25f - 3.0f;
  Data* t = createTensor(shape, kFloat);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(writeTensor(t, planar.data(), shape, kFloat, 1), VK_SUCCESS);
  // Without the directory nothing is written and the counter stays.
  ::testing::internal::CaptureStdout();
  dumpTensor(t, 6, 5, 1, 3, 1, 0, kFloat, "t");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "open out file error\n");
  std::filesystem::create_directory("vulkan_dump");
  // This dump gets number 0, which shows that the refused one above did not use it up.
  dumpTensor(t, 6, 5, 1, 3, 1, 0, kFloat, "t");
  // Scale 1 and zero point 0 leave values unchanged, so both functions must write the same
  // numbers.
  dumpTensorQuant(t, 6, 5, 1, 3, 1, 0, kFloat, 1.0f, 0, "q");
  for (const char* path : {"vulkan_dump/0_t.txt", "vulkan_dump/0_q.txt"}) {
    const std::vector<std::string> got = lines(path);
    // 6 x 5 x 3 = 90 lines, one for each value asked for.
    ASSERT_EQ(got.size(), 90u) << path;
    for (size_t i = 0; i < planar.size(); ++i)
      EXPECT_EQ(std::stof(got[i]), planar[i]) << path << " line " << i;
    EXPECT_EQ(got[1], "-2.750000");
  }
  dumpTensor(t, 6, 5, 1, 3, 1, 0, kFloat, "t");
  EXPECT_TRUE(std::filesystem::exists("vulkan_dump/1_t.txt"));
  destroyData(t);
  // The tensor is already destroyed, so the early return leaks nothing.
  if (GetParam() != 0) return;
  // uint8 data of a buffer, dequantised: 130 with zero point 128 and scale 0.5 is 1.
  Data* bytes = createBuffer(2 * 1 * 4, static_cast<uint32_t>(DType::kUint8));
  ASSERT_NE(bytes, nullptr);
  auto* p = static_cast<uint8_t*>(mapData(bytes));
  // Each pixel takes four bytes, but three channels are asked for: bytes 3 and 7, which would read
  // 1.5 and 3.5, must not show up.
  for (uint32_t i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(128 + i);
  unmapData(bytes);
  dumpTensorQuant(bytes, 2, 1, 1, 3, 1, 0, static_cast<uint32_t>(DType::kUint8), 0.5f, 128, "u8");
  const std::vector<std::string> got = lines("vulkan_dump/0_u8.txt");
  // Channel 0 of both pixels, then channel 1, then channel 2: bytes 0, 4, 1, 5, 2, 6.
  const std::vector<std::string> want = {"0.000000", "2.000000", "0.500000",
                                         "2.500000", "1.000000", "3.000000"};
  EXPECT_EQ(got, want);
  destroyData(bytes);
}

// A dump reads the caller's extent of the object, never its whole storage, and refuses an extent
// larger than the object.
TEST_P(Tools, DumpsCopyTheAskedExtentOnly) {
  const TensorShape shape{64, 64, 8, 1};
  std::vector<float> planar(size_t{64} * 64 * 8);
  // The remainder keeps values below 500 in steps of 0.5, which six decimals print exactly.
  for (size_t i = 0; i < planar.size(); ++i) planar[i] = static_cast<float>(i % 1000) * 0.5f;
  Data* t = createTensor(shape, kFloat);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(writeTensor(t, planar.data(), shape, kFloat, 1), VK_SUCCESS);
  std::filesystem::create_directory("vulkan_dump");
  dumpTensor(t, 2, 2, 1, 4, 1, 0, kFloat, "small");
  dumpTensorQuant(t, 2, 2, 1, 4, 1, 0, kFloat, 1.0f, 0, "smallq");
  for (const char* name : {"small", "smallq"}) {
    const std::string path = dumped(name);
    const std::vector<std::string> got = lines(path);
    // 2 x 2 x 4 = 16 lines, out of the 32768 values stored.
    ASSERT_EQ(got.size(), 16u) << path;
    if (GetParam() == 0) continue;  // a buffer's first bytes are not a 2x2 corner
    // Channel by channel, row by row: the top-left 2x2 corner of channels 0 to 3.
    for (uint32_t ch = 0; ch < 4; ++ch)
      for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 2; ++x)
          EXPECT_EQ(std::stof(got[(ch * 2 + y) * 2 + x]), planar[(ch * 64 + y) * 64 + x]) << path;
  }
  // Wider, taller or deeper than the object: a line, and no file.
  const uint32_t tooLarge[][3] = {{65, 64, 8}, {64, 65, 8}, {64, 64, 12}};
  for (const auto& e : tooLarge) {
    ::testing::internal::CaptureStdout();
    dumpTensor(t, e[0], e[1], 1, e[2], 1, 0, kFloat, "large");
    dumpTensorQuant(t, e[0], e[1], 1, e[2], 1, 0, kFloat, 1.0f, 0, "largeq");
    const std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("Vulkan dump: "), std::string::npos) << e[0] << "x" << e[1] << "x" << e[2];
  }
  // The directory exists from the small dumps, so an empty result means that no file was written.
  EXPECT_EQ(dumped("large"), "");
  EXPECT_EQ(dumped("largeq"), "");
  destroyData(t);
}

INSTANTIATE_TEST_SUITE_P(Both, Tools, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Image" : "Buffer"; });

}  // namespace
}  // namespace vorta::ovra::vk
