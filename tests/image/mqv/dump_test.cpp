#include "image/mqv/dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/mqv/engine_version.h"
#include "image/mqv/log.h"

namespace vorta::mqv {
namespace {

class Dump : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = default_loglevel;
    dir_ = testing::TempDir() + "mqv_dump_" + std::to_string(getpid());
    std::string command = "mkdir -p " + dir_;
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  void TearDown() override {
    default_loglevel = saved_;
    std::string command = "rm -rf " + dir_;
    std::system(command.c_str());
  }
  std::vector<uint8_t> read(const std::string& name) const {
    std::ifstream file(dir_ + "/" + name, std::ios::binary);
    if (!file) return {};
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  bool exists(const std::string& name) const { return std::ifstream(dir_ + "/" + name).good(); }
  void writeAll() const {
    const int16_t gray[] = {-5, 20000, 640, 64, 0, 0};
    const int16_t bgr[] = {64, 128, 6400, 1, 2, 3};
    const uint16_t samples[] = {10, 300, 7};
    const float flow[] = {-1.5f, 0.0f, 0.2f, 200.0f};
    dump_raw(samples, 6, "%s/%s_%dx%d.raw", dir_.c_str(), "step", 3, 1);
    dump_u16_scaled_gray(samples, 5, 1.0, "%s/scaled_%dx%d.gray", dir_.c_str(), 2, 1);
    dump_gray16_gray8(gray, 2, 1, 4, 64.0f, 0.5f, "%s/g16_%dx%d.gray", dir_.c_str(), 2, 1);
    dump_bgr16_bgr24(bgr, 1, 2, 3, 64.0f, 0.5f, "%s/FusionRef_%dx%d.bgr24", dir_.c_str(), 1, 2);
    dump_f32_gray(flow, 2, 2, 2, 128, 10.0f, "%s/flow_%dx%d.gray", dir_.c_str(), 2, 2);
  }

  std::string dir_;
  int saved_ = 0;
};

TEST_F(Dump, NothingBelowLevelSix) {
  default_loglevel = 5;
  writeAll();
  for (const char* name :
       {"step_3x1.raw", "scaled_2x1.gray", "g16_2x1.gray", "FusionRef_1x2.bgr24", "flow_2x2.gray"}) {
    EXPECT_FALSE(exists(name)) << name;
  }
}

TEST_F(Dump, WritersConvertTheirSamples) {
  default_loglevel = 6;
  writeAll();
  EXPECT_EQ(read("step_3x1.raw").size(), 6u);
  // Odd byte counts drop the half sample; 300 keeps only its low byte.
  EXPECT_EQ(read("scaled_2x1.gray"), (std::vector<uint8_t>{10, 300 & 0xff}));
  // -5 / 64 + 0.5 is below 0, 20000 / 64 + 0.5 = 313 is above 255; rows follow the step.
  EXPECT_EQ(read("g16_2x1.gray"), (std::vector<uint8_t>{0, 255}));
  EXPECT_EQ(read("FusionRef_1x2.bgr24"), (std::vector<uint8_t>{1, 2, 100, 0, 0, 0}));
  // -15 + 128.5, 128.5, 2 + 128.5, 2000 + 128.5.
  EXPECT_EQ(read("flow_2x2.gray"), (std::vector<uint8_t>{113, 128, 130, 255}));
}

TEST_F(Dump, DataFilesAndTheirLogLine) {
  default_loglevel = 1;
  const char bytes[] = "abc";
  testing::internal::CaptureStderr();
  dump_data((dir_ + "/plain.bin").c_str(), bytes, 3);
  dump_data((dir_ + "/missing/folder.bin").c_str(), bytes, 3);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read("plain.bin"), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(log, "I/QB: Dump data: " + dir_ + "/plain.bin\n");
}

TEST_F(Dump, PathsThatDoNotFitAreSkipped) {
  default_loglevel = 6;
  char buffer[16];
  EXPECT_TRUE(dump_format_path(buffer, sizeof buffer, "%s_%d", "abc", 7));
  EXPECT_STREQ(buffer, "abc_7");
  EXPECT_FALSE(dump_format_path(buffer, sizeof buffer, "%s", std::string(40, 'x').c_str()));
  EXPECT_STREQ(buffer, "");
  const std::string name(300, 'n');
  const int16_t gray[] = {1};
  dump_gray16_gray8(gray, 1, 1, 1, 1.0f, 0.0f, "%s/%s", dir_.c_str(), name.c_str());
  EXPECT_FALSE(exists(name.substr(0, 200)));
  EXPECT_EQ(dump_raw16_path(gray, 2, "%s/x.raw", dir_.c_str()), 1);
  Mat bgr(2, 2, MQV_16UC3);
  bgr.setTo(0x40);
  dump_offscreen_jpg(bgr, (dir_ + "/pic.jpg").c_str());
  EXPECT_FALSE(exists("pic.jpg"));  // no image-file encoder
}

TEST(EngineVersion, OneStaticRecord) {
  const ModuleVersion* version = BrisenHDR_GetVersion();
  EXPECT_EQ(version, BrisenHDR_GetVersion());
  EXPECT_EQ(version->lCodebase, 3);
  EXPECT_EQ(version->lMajor, 0);
  EXPECT_EQ(version->lMinor, 125235105);
  EXPECT_EQ(version->lBuild, 311);
  EXPECT_STREQ(version->Version, "Morvane_Keshdr_3.0.125235105.311");
  EXPECT_STREQ(version->BuildDate, "Jul 25 2024, 19:06:28");
  EXPECT_NE(std::string(version->CopyRight).find("Vorta HDR contributors"), std::string::npos);
}

}  // namespace
}  // namespace vorta::mqv
