// The debug dumps' files and bytes, and the lap timer's line.

#include "modules/plev/dumps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "modules/plev/plev.h"

namespace vorta::plev {
namespace {

std::vector<uint8_t> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PlevDumps : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("plev_dumps_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "data/local/tmp/plev_dump");
    setenv("VORTA_DEVICE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VORTA_DEVICE_ROOT");
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path dir() const { return root_ / "data/local/tmp/plev_dump"; }

 private:
  std::filesystem::path root_;
};

// A 3-channel 16-bit image of 64 x 32 raw, and scaled by 1/256 to bytes (rounded, ties to even,
// saturated); a one-channel image names its width by its samples, a third of them when converted.
TEST_F(PlevDumps, WriteTheSamplesAndTheirScaledBytes) {
  Mat image(32, 64, hx::HX_16UC3);
  for (int y = 0; y < 32; ++y) {
    for (int i = 0; i < 64 * 3; ++i)
      image.ptr<uint16_t>(y)[i] = static_cast<uint16_t>((y * 2311 + i * 389) % 65536);
  }
  dump_mat(image, "x", ".bgr16");
  const std::vector<uint8_t> raw = readFile(dir() / "x_64_32_3.bgr16");
  ASSERT_EQ(raw.size(), 12288u);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), image.ptr<uint8_t>()));

  dump_mat_scaled(image, "x", hx::HX_8UC3, ".bgr24", 1.0f / 256);
  const std::vector<uint8_t> scaled = readFile(dir() / "x_64x32.bgr24");
  ASSERT_EQ(scaled.size(), 6144u);
  for (size_t k = 0; k < scaled.size(); ++k) {
    const double v = image.ptr<uint16_t>()[k] / 256.0;
    ASSERT_EQ(scaled[k], std::min(255.0, std::nearbyint(v))) << k;
  }

  Mat row(4, 96, hx::HX_16UC1);
  std::fill_n(row.ptr<uint16_t>(), 4 * 96, uint16_t{300});
  dump_mat_scaled(row, "one", 0, ".raw", 1.0f / 256);
  EXPECT_EQ(readFile(dir() / "one_96x4.raw").size(), 4u * 96);
  dump_mat_scaled(row, "one", hx::HX_16UC1, ".raw", 1.0f);
  EXPECT_EQ(readFile(dir() / "one_32x4.raw").size(), 4u * 96 * 2);

  for (const auto& [path, data, cols] :
       {std::tuple{(const char*)nullptr, (const void*)image.data, 64},
        std::tuple{"/p", (const void*)nullptr, 64}, std::tuple{"/p", (const void*)image.data, 0}}) {
    testing::internal::CaptureStdout();
    write_dump_file(path, data, cols, 32, hx::HX_16UC3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed.\n");
  }
}

// A lap prints the timer's name in 40 columns, its step from 1 and the caller's text, cut at 254
// characters and a newline; a timer started without the timing bit prints nothing.
TEST(PlevLapTimer, PrintsOneLineALapCutTo254Characters) {
  lap_timer t;
  t.start("ocl_init", kVerboseTiming);
  const std::string longText(300, 'a');
  testing::internal::CaptureStdout();
  t.lap("%s", "short");
  t.lap("%s", longText.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  const size_t split = out.find('\n');
  ASSERT_NE(split, std::string::npos);
  const std::string first = out.substr(0, split + 1), second = out.substr(split + 1);
  EXPECT_EQ(first.rfind(std::string(32, ' ') + "ocl_init  step: 1  total_perf:", 0), 0u) << first;
  EXPECT_NE(first.find("  module_perf:"), std::string::npos);
  EXPECT_TRUE(first.ends_with("  module_name:short\n")) << first;
  ASSERT_EQ(second.size(), 255u) << second;
  EXPECT_EQ(second.rfind(std::string(32, ' ') + "ocl_init  step: 2", 0), 0u);
  EXPECT_EQ(second.back(), '\n');
  EXPECT_EQ(second[253], 'a');

  lap_timer quiet;
  quiet.start("ocl_init", 0);
  testing::internal::CaptureStdout();
  quiet.lap("%s", "x");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace vorta::plev
