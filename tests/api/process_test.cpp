// Process as the host sees it, and what it leaves in the engine's parameter block: hard copy against
// direct writing, the colour matrix default, the tuning values and the raw-info dump.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "api/frame_intake.h"
#include "api/handle.h"
#include "api/raw_info_dump.h"
#include "camera.h"
#include "simulator/burst.h"

namespace vorta::api {
namespace {

class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The reference multi-frame step runs without any module.
    setenv("VENDOR_MORVANE_VORTA_HDR_FORCEMODE", "2", 1);
    burst_ = new sim::Burst(sim::simulateBurst());
  }
  static void TearDownTestSuite() {
    delete burst_;
    unsetenv("VENDOR_MORVANE_VORTA_HDR_FORCEMODE");
  }
  static sim::Burst* burst_;
};
sim::Burst* ProcessTest::burst_ = nullptr;

TEST_F(ProcessTest, HardCopyCarriesBothPlanesAndLeavesTheHostFramesAlone) {
  Camera direct(*burst_);
  direct.addFrames();
  const Picture expected = direct.process(burst_->camera);
  ASSERT_EQ(expected.status, 0);

  Camera copying(*burst_, true);
  ASSERT_EQ(copying.handle().m_bIsHardCopy, 1);
  copying.addFrames();
  copying.addFrames();  // a frame added again replaces its copy
  const Picture copied = copying.process(burst_->camera);
  ASSERT_EQ(copied.status, 0);
  EXPECT_EQ(copied.y, expected.y);
  EXPECT_EQ(copied.uv, expected.uv);
  EXPECT_EQ(copied.rect.right, expected.rect.right);
  for (int i = 0; i < burst_->frameCount(); ++i) {
    EXPECT_TRUE(std::equal(copying.planes()[i].begin(), copying.planes()[i].end(), burst_->plane(i)))
        << "frame " << i << " was written";
  }
  // The shot used its frames up: the copies are gone, and a second Process is refused, not run on them.
  EXPECT_EQ(copying.handle().m_pAlgInputInfo->InputImages[0].ppu8Plane[0], nullptr);
  EXPECT_EQ(copying.process(burst_->camera).status, ZEL_VORTA_HDR_ERR_INVALID_PARAM);
}

TEST_F(ProcessTest, RefusalsOfTheEntryPointsAnswer2WithTheirLineAtLogLevel0) {
  Camera camera(*burst_);
  camera.addFrames();  // Process checks the camera state once the burst is there
  void* h = &camera.handle();
  const ZEL_HDR_INPUTINFO frame = burst_->frameInput(0);
  const ZEL_HDR_RAWINFO raw = burst_->raw_info[0];
  ZEL_HDR_INPUTINFO result{};
  __tag_rect rect{};
  const auto add = [&](const ZEL_HDR_RAWINFO* r, const ZEL_HDR_INPUTINFO& f) {
    return ZEL_Vorta_HDR_AddOneInputInfo(h, r, &f);
  };
  const auto withRaw = [&](auto spoil) {
    ZEL_HDR_RAWINFO r = raw;
    spoil(r);
    return add(&r, frame);
  };
  const auto withState = [&](int32_t state) {
    ZEL_HDR_INPUTINFO f = frame;
    f.i32CameraState = state;
    return add(&raw, f);
  };
  const struct {
    const char* line;
    std::function<int64_t()> call;
  } cases[] = {
      {"pRawInfo == MNull", [&] { return add(nullptr, frame); }},
      {"i32CameraState = 7 is error!", [&] { return withState(7); }},
      {"fChannelGains[1] = 0.000000",
       [&] { return withRaw([](ZEL_HDR_RAWINFO& r) { r.fChannelGains[1] = 0; }); }},
      {"blackLevel[2] = 1023", [&] { return withRaw([](ZEL_HDR_RAWINFO& r) { r.blackLevel[2] = 1023; }); }},
      {"nCurIndex = 9 is error!",
       [&] {
         ZEL_HDR_INPUTINFO f = frame;
         f.nCurIndex = 9;
         return add(&raw, f);
       }},
      {"i32CameraState = 0",
       [&] {
         return ZEL_Vorta_HDR_Process(h, nullptr, &burst_->camera, &result, nullptr, 0, 0, 0, 0, &rect,
                                      nullptr, nullptr, nullptr, nullptr, 0, 0, -1, 0.0f, 0.0f);
       }},
      {"pCameraInfo == MNull",
       [&] {
         return ZEL_Vorta_HDR_Process(h, nullptr, nullptr, &result, nullptr, 0, 3, 0, 0, &rect, nullptr,
                                      nullptr, nullptr, nullptr, 0, 0, -1, 0.0f, 0.0f);
       }},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    const int64_t status = c.call();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, ZEL_VORTA_HDR_ERR_INVALID_PARAM) << c.line;
    EXPECT_NE(log.find(c.line), std::string::npos) << "no line \"" << c.line << "\" in:\n" << log;
  }
}

// A frame whose camera state is outside 1 to 3 is refused after its image, EV, descriptor, index and
// count are stored; its raw info is not, and its slot stays unfilled, so the shot is refused until the
// frame comes again with a valid state.
TEST_F(ProcessTest, ACameraStateOutsideOneToThreeIsRefusedWithTheImageStored) {
  Camera camera(*burst_, true);
  camera.addFrames();
  VortaHdrHandle& h = camera.handle();
  ZEL_HDR_INPUTINFO frame = burst_->frameInput(1);
  frame.i32CameraState = 7;
  frame.InputImagesEV[0] = 3.5f;
  ZEL_HDR_RAWINFO raw = burst_->raw_info[1];
  raw.luxIndex = h.m_RawInfo[1].luxIndex + 17;
  KoviOFFSCREEN& slot = h.m_pAlgInputInfo->InputImages[1];
  ReleaseOffScreen(&slot);
  ASSERT_EQ(ZEL_Vorta_HDR_AddOneInputInfo(&h, &raw, &frame), ZEL_VORTA_HDR_ERR_INVALID_PARAM);
  ASSERT_NE(slot.ppu8Plane[0], nullptr);
  EXPECT_TRUE(std::equal(burst_->plane(1), burst_->plane(1) + burst_->width(),
                         reinterpret_cast<const uint16_t*>(slot.ppu8Plane[0])));
  EXPECT_EQ(h.m_pAlgInputInfo->InputImagesEV[1], 3.5f);
  EXPECT_EQ(h.m_pAlgInputInfo->i32CameraState, 7);
  EXPECT_EQ(h.m_pAlgInputInfo->nCurIndex, 1);
  EXPECT_NE(h.m_RawInfo[1].luxIndex, raw.luxIndex);
  EXPECT_EQ(camera.process(burst_->camera).status, ZEL_VORTA_HDR_ERR_INVALID_PARAM);
}

// A 10-bit black of 64 and the same black given on the 14-bit scale (1024) are one black: every stage
// reads them alike, through the digital gains that rewrite the record.
TEST_F(ProcessTest, ABlackLevelOnThe14BitScaleGivesTheSamePicture) {
  Camera tenBit(*burst_);
  tenBit.addFrames();
  const Picture expected = tenBit.process(burst_->camera);
  ASSERT_EQ(expected.status, 0);

  sim::Burst fourteenBit = sim::simulateBurst();
  ASSERT_EQ(fourteenBit.black_level, 64);
  for (ZEL_HDR_RAWINFO& r : fourteenBit.raw_info)
    for (int32_t& black : r.blackLevel) black = 1024;
  Camera camera(fourteenBit);
  camera.addFrames();
  const Picture picture = camera.process(fourteenBit.camera);
  ASSERT_EQ(picture.status, 0);
  EXPECT_EQ(picture.y, expected.y);
  EXPECT_EQ(picture.uv, expected.uv);
}

// Without hard copy the engine works on the host's planes. A second Process over frames that the first
// wrote into is refused with its line until they are added again; frames it left as they were serve
// again, and the picture is the first one.
TEST_F(ProcessTest, AUsedUpShotIsRefusedUntilItsFramesAreAddedAgain) {
  // Of a lower exposure group only the first frame is a bracket frame: the second EV -4 frame is
  // dropped, so the run leaves it as the host gave it.
  sim::BurstConfig config;
  config.evs = {-4, -4, -2, 0, 0, 0};
  const sim::Burst burst = sim::simulateBurst(config);
  Camera direct(burst);
  direct.addFrames();
  const Picture first = direct.process(burst.camera);
  ASSERT_EQ(first.status, 0);
  std::vector<int> written, untouched;
  for (int i = 0; i < burst.frameCount(); ++i) {
    const bool same = std::equal(direct.planes()[i].begin(), direct.planes()[i].end(), burst.plane(i));
    (same ? untouched : written).push_back(i);
  }
  ASSERT_FALSE(written.empty()) << "the run wrote into no frame: the refusal is not exercised";
  ASSERT_EQ(untouched, std::vector<int>{1}) << "the dropped frame was written, or another was not";

  testing::internal::CaptureStderr();
  const Picture spent = direct.process(burst.camera);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(spent.status, ZEL_VORTA_HDR_ERR_INVALID_PARAM);
  EXPECT_NE(log.find("ZEL_Vorta_HDR_Process::frame " + std::to_string(written.front()) + " of " +
                     std::to_string(burst.frameCount()) + " was used up"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("frame 1 of"), std::string::npos) << "the untouched frame was called used up:\n" << log;
  EXPECT_TRUE(std::all_of(spent.y.begin(), spent.y.end(), [](uint16_t v) { return v == 0; }))
      << "a refused shot wrote its output";

  // Only the frames that were written go back; the untouched one serves again as it is.
  direct.addFrames(written);
  const Picture again = direct.process(burst.camera);
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(again.y, first.y);
  EXPECT_EQ(again.uv, first.uv);
  EXPECT_TRUE(std::equal(direct.planes()[1].begin(), direct.planes()[1].end(), burst.plane(1)));

  // With hard copy the shot releases its copies: a second Process is refused, the host's frames untouched.
  Camera copying(burst, true);
  copying.addFrames();
  ASSERT_EQ(copying.process(burst.camera).status, 0);
  EXPECT_EQ(copying.process(burst.camera).status, ZEL_VORTA_HDR_ERR_INVALID_PARAM);
  copying.addFrames();
  const Picture copied = copying.process(burst.camera);
  ASSERT_EQ(copied.status, 0);
  EXPECT_EQ(copied.y, first.y);
  EXPECT_EQ(copied.uv, first.uv);
}

TEST_F(ProcessTest, NoColourMatrixMeansIdentity) {
  Camera camera(*burst_);
  camera.addFrames();
  const Picture identity = camera.process(burst_->camera);
  ASSERT_EQ(identity.status, 0);
  VortaHdrCameraInfo none = burst_->camera;
  none.pCCM = nullptr;
  camera.addFrames();
  const Picture defaulted = camera.process(none);
  ASSERT_EQ(defaulted.status, 0);
  EXPECT_EQ(defaulted.y, identity.y);
  EXPECT_EQ(defaulted.uv, identity.uv);
}

TEST_F(ProcessTest, FillsTheParameterBlockAndReportsBack) {
  Camera camera(*burst_, false, 1);  // logging, which must print no text from the user record
  const float gammaX[3] = {0, 512, 1023.9f};
  const float gammaY[3] = {0, 600.7f, 1023};
  VortaHdrCameraInfo withGamma = burst_->camera;
  withGamma.gamma_table_len = 3;
  withGamma.fGammaTable[0] = gammaX;
  withGamma.fGammaTable[1] = gammaY;
  VortaHdrUserData user{};
  char notText[4] = {'a', 'b', 'c', 'd'};  // no terminator: reading it as a string overruns
  user.szGroupFileName = notText;
  camera.addFrames();
  testing::internal::CaptureStderr();
  const Picture picture = camera.process(withGamma, &user, 3);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(picture.status, 0);
  // The shot's table is read without the frame conversion's table lines, which each frame logs.
  EXPECT_EQ(log.find("ZEL_Vorta_HDR_Process::lscTable.enable_lsc"), std::string::npos);
  EXPECT_EQ(log.find("ZEL_Vorta_HDR_Process::pRawInfo->fLensShadingTable"), std::string::npos);
  EXPECT_NE(log.find("ZEL_HDR_RAWINFO_2_YUL_RAWImage::lscTable.enable_lsc = "), std::string::npos) << log;
  const BRHDR_Param& p = camera.handle().m_brHDR_param;
  EXPECT_EQ(p.gammaTable.gamma_table_len, 3);
  EXPECT_EQ(p.gammaTable.gamma_table_x[2], 1023);
  EXPECT_EQ(p.gammaTable.gamma_table_y[1], 600);
  // The simulated ISO is 2 x 1 x 1 x 100 = 200: the first row of camera mode 1516.
  EXPECT_EQ(p.use_outer_param, 1);
  EXPECT_EQ(p.outer_values.lCalmoraFace, 20);
  EXPECT_EQ(p.tuning_param.tuning_mode, 1);
  EXPECT_EQ(p.tuning_param.enable_ev, 1);
  EXPECT_EQ(p.tuning_param.ev_fixAE, 0.5f);
  EXPECT_EQ(p.input_mode, burst_->input_mode);
  EXPECT_EQ(user.i32RefIndex, p.ref_idx);
  EXPECT_GE(user.i32RefIndex, 0);
  EXPECT_EQ(user.lreserved1, &p.AlgProcessMode);
  EXPECT_EQ(static_cast<const void*>(user.szGroupFileName), static_cast<const void*>(&p.RGBAIModel));
  EXPECT_NE(picture.rect.right, 0);
}

TEST_F(ProcessTest, DumpsTheRawInfoWhenAsked) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("vorta_raw_info_dump_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "data/vendor/camera");
  setenv("VORTA_DEVICE_ROOT", root.c_str(), 1);
  Camera camera(*burst_);
  camera.addFrames();
  setenv("PERSIST_VENDOR_MORVANE_VORTAHDR_DUMPRAWINFO", (rawInfoDumpKey() + "x").c_str(), 1);
  EXPECT_EQ(SaveRawInfo(&camera.handle(), &burst_->faces, 0), 0);
  EXPECT_TRUE(std::filesystem::is_empty(root / "data/vendor/camera"));
  setenv("PERSIST_VENDOR_MORVANE_VORTAHDR_DUMPRAWINFO", rawInfoDumpKey().c_str(), 1);
  EXPECT_EQ(SaveRawInfo(&camera.handle(), &burst_->faces, 5), 0);
  unsetenv("PERSIST_VENDOR_MORVANE_VORTAHDR_DUMPRAWINFO");
  unsetenv("VORTA_DEVICE_ROOT");

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(root / "data/vendor/camera"))
    files.push_back(entry);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].filename().string().find("_768x576.txt"), std::string::npos);
  std::ifstream in(files[0], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("Morvane VortaHDR Algorithm\r\n[InputFrameIndex:0]\r\n", 0), 0u);
  EXPECT_NE(text.find("\r\n\r\n[InputFrameIndex:1]\r\n"), std::string::npos);
  EXPECT_NE(text.find("scene_mode:5\r\n"), std::string::npos);
  EXPECT_NE(text.find("raw_format:3337\r\n"), std::string::npos);
  // Frame 0's red grid: 13 lines of 17 values, the last ending the channel.
  const size_t red = text.find(" =======LSC Table R=======\r\n");
  const size_t green = text.find(" =======LSC Table Gr=======\r\n");
  ASSERT_NE(red, std::string::npos);
  ASSERT_NE(green, std::string::npos);
  std::istringstream grid(text.substr(red, green - red));
  std::string line;
  std::getline(grid, line);
  int lines = 0;
  while (std::getline(grid, line) && line != "\r") {
    ++lines;
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), lines < 13 ? 17 : 16) << "line " << lines;
  }
  EXPECT_EQ(lines, 13);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vorta::api
