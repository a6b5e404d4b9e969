// The host-input check: one valid shot description, and a table of the ways a host gets it wrong.

#include "api/validator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "api/frame_format.h"

namespace vorta::api {
namespace {

/// What the entry points check about one shot, filled as a valid 768 x 576 10-bit burst.
struct Shot {
  int32_t count = 5;
  // One bit for each frame: 0x1f sets bits 0 to 4 for the five frames, while the 0x17 used further
  // down lacks bit 3.
  uint32_t filled = 0x1f;
  int32_t mode = 5;
  // A reference of -1 passes as well as a real index; with five frames 4 is accepted and 5
  // refused.
  int32_t ref = -1;
  int32_t width = 768;
  int32_t rows = 576;
  uint32_t burstFormat = KOVI_PAF_RAW10;
  uint16_t pixels[4] = {};  // never read: the check looks at records only
  // The pitch is in bytes, with two for each sample: 2 x 768 = 1536. A wider, padded pitch such as
  // 1600 is refused.
  KoviOFFSCREEN frame{KOVI_PAF_RAW10, 768, 576, {}, {1536}};
  ZEL_HDR_RAWINFO raw{};
  float gammaX[2] = {0, 65535};
  float gammaY[2] = {0, 65535};
  // Each row sums to 1, for example 1.6 - 0.5 - 0.1, so the matrix keeps neutral colours neutral.
  float ccm[9] = {1.6f, -0.5f, -0.1f, -0.2f, 1.5f, -0.3f, 0.0f, -0.6f, 1.6f};
  // Holds pointers into this same object, as the image planes do. A copied Shot would still point
  // into the one it came from, so build a fresh Shot for each case instead of copying a prepared
  // one.
  VortaHdrCameraInfo camera{ccm, 2, 0, {gammaX, gammaY}};
  KoviOFFSCREEN out{KOVI_PAF_P010, 768, 576, {}, {1536, 1536}};
  KoviOFFSCREEN fullGray{KOVI_PAF_GRAY16, 768, 576, {}, {1536}};
  float ev = -2;

  Shot() {
    // The plane pointers only have to be non-null, so all the images can share this tiny buffer.
    // Passing a Shot to code that reads or writes pixels would run past its four samples.
    auto* p = reinterpret_cast<uint8_t*>(pixels);
    frame.ppu8Plane[0] = out.ppu8Plane[0] = out.ppu8Plane[1] = fullGray.ppu8Plane[0] = p;
    raw.shutter = 20;
    raw.sensorGain = 2;
    raw.ispGain = 1;
    raw.adrc_gain = raw.fDarkBoostGain = 1;
    // The check bounds shading gain times white balance. These defaults give 2 x 1.5 = 3, while
    // the table of refusals uses 32 / 1.5 = 21.33 to reach 32 exactly, so changing 1.5 here also
    // shifts that case and its expected log text.
    for (float& g : raw.fChannelGains) g = 1.5f;
    // Shading is on so that the grids are really judged. nLscChannelLength stays 0 from the braces
    // above, which passes, whereas a stated length of 10 is refused.
    raw.bEnableLSC = 1;
    for (auto& grid : raw.fLensShadingTable)
      for (float& v : grid) v = 2.0f;
  }

  // Changes the frame, both outputs and the expected size together, so that a case about size
  // limits is not refused for records that disagree. The expected rows go through frameRows, while
  // the image records take h as it is.
  void resize(int32_t w, int32_t h) {
    width = w;
    rows = frameRows(w, h);
    frame.i32Width = out.i32Width = fullGray.i32Width = w;
    frame.i32Height = out.i32Height = fullGray.i32Height = h;
    frame.pi32Pitch[0] = out.pi32Pitch[0] = out.pi32Pitch[1] = fullGray.pi32Pitch[0] = 2 * w;
  }

  // Chains the checks over a single frame, index 0. The chain keeps its first failure, so when a
  // change breaks several rules the earliest check in this order decides the status and writes the
  // log line. Reordering the calls can therefore change which message a case sees.
  Status check() const {
    return InputCheck("test")
        .frameCount(count)
        .slotsFilled(filled, count)
        .rawImage(frame, 0)
        .frameSize(frame, 0, width, rows)
        .frameFormat(frame.u32PixelArrayFormat, 0, burstFormat)
        .multiFrameMode(mode)
        .sizeForMode(width, rows, mode)
        .rawInfo(raw, 0, Exposure::kRequired)
        .evLabel(ev, 0)
        .blackLevels(raw, frame.u32PixelArrayFormat, 0)
        .lensShading(raw, frame.u32PixelArrayFormat, 0)
        .referenceIndex(ref, count)
        .gammaCurve(camera)
        .colourMatrix(camera)
        .outputImage(out, width, rows, true, HeightRule::kApply)
        .grayImage(fullGray, "full-size linear gray", width, rows)
        .status();
  }
};

TEST(InputCheck, AcceptsTheValidShotAndRealSensorSizes) {
  EXPECT_EQ(Shot().check(), kOk);
  const int sizes[][2] = {{4000, 3000}, {4080, 3072}, {4056, 3040}, {3264, 2448}, {2592, 1944}, {2048, 1536}};
  // Only large frames can go through every mode: the default 768 x 576 is refused in mode 0. The
  // loop runs from -1, the automatic choice, to 5, the last valid mode.
  for (const auto& size : sizes) {
    Shot shot;
    shot.resize(size[0], size[1]);
    for (int mode = -1; mode <= 5; ++mode) {
      shot.mode = mode;
      EXPECT_EQ(shot.check(), kOk) << size[0] << " x " << size[1] << " in mode " << mode;
    }
  }
  Shot lensShadingOff;
  lensShadingOff.raw.bEnableLSC = 0;
  lensShadingOff.raw.fLensShadingTable[0][7] = -1;  // not read when off
  EXPECT_EQ(lensShadingOff.check(), kOk);
  Shot emptyTable;  // a first gain below 0.1 reads as unit gains
  emptyTable.raw.fLensShadingTable[0][0] = 0.05f;
  // With the white balance of 1.5 this gain would give 1500, far above the limit. It passes
  // because the low first gain of grid 0 makes all the grids read as empty, not grid 0 alone.
  emptyTable.raw.fLensShadingTable[2][5] = 1000.0f;
  EXPECT_EQ(emptyTable.check(), kOk);
  // The colour matrix is optional: a null pointer passes, whereas a matrix that is present has
  // every entry checked.
  Shot noMatrix;
  noMatrix.camera.pCCM = nullptr;
  EXPECT_EQ(noMatrix.check(), kOk);
  Shot largestEntries;
  // The bound is inclusive on both sides; -256.5 is among the refused values further down.
  largestEntries.ccm[0] = 256;
  largestEntries.ccm[8] = -256;
  EXPECT_EQ(largestEntries.check(), kOk);
}

// Every exposure field, one at a time: what the arithmetic cannot carry is refused with one line that
// names the frame and the field, and values that cameras report pass. A burst's frame passes only with
// all of them; one frame developed alone reads only its ISP gain (a digital gain), so that one is bounded
// there too and the others need only be finite.
TEST(InputCheck, RefusesEachExposureFieldTheArithmeticCannotCarry) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const struct Field {
    const char* name;
    // Returns a reference into the Shot it is given, so one accessor serves to write both the
    // refused and the accepted values.
    std::function<float&(Shot&)> at;
    std::vector<float> refused;
    std::vector<float> accepted;
    // Selects what a lone frame should do with the refused values. kBurstOnly expects only the
    // non-finite ones to fail there, kAlsoAlone expects all of them to. fDarkBoostGain can be
    // kAlsoAlone because its refused list holds nothing but non-finite values. kLabel marks a
    // value that is not part of the raw record.
    enum { kBurstOnly, kAlsoAlone, kLabel } reach;  // kAlsoAlone: bounded for one frame alone too
  } fields[] = {
      {"fChannelGains[0]",
       [](Shot& s) -> float& { return s.raw.fChannelGains[0]; },
       {kNaN, kInf, -kInf, 0, -1.5f, 1e30f, 1e-30f, 65},
       {0.25f, 1, 3.9f, 15},
       Field::kAlsoAlone},
      {"fChannelGains[3]",
       [](Shot& s) -> float& { return s.raw.fChannelGains[3]; },
       {kNaN, -kInf, 0, -0.0f, 1e30f},
       {1.0f / 1024, 2.2f},
       Field::kAlsoAlone},
      {"shutter",
       [](Shot& s) -> float& { return s.raw.shutter; },
       {kNaN, kInf, -kInf, 0, -20, 1e30f, 1e-30f, 2e12f},
       {1.25e-4f, 33.3f, 3e10f, 1e12f},  // 1/8000 s, 33 ms, 30 s in nanoseconds
       Field::kBurstOnly},
      {"sensorGain",
       [](Shot& s) -> float& { return s.raw.sensorGain; },
       {kNaN, kInf, 0, -2, 1e30f, 1e-30f, 1025},
       {1, 16, 256, 1024},
       Field::kBurstOnly},
      {"ispGain",
       [](Shot& s) -> float& { return s.raw.ispGain; },
       {kNaN, kInf, -kInf, 0, -1, 1e30f, 1e-30f, 1025, 9.7e-4f},
       {0.5f, 1, 8, 1024, 1.0f / 1024},
       Field::kAlsoAlone},
      {"adrc_gain",
       [](Shot& s) -> float& { return s.raw.adrc_gain; },
       {kNaN, -kInf, 0, -1, 1e30f, 1025, 9.7e-4f},
       {1, 4, 1.0f / 1024, 1024},
       Field::kBurstOnly},
      {"fDarkBoostGain",
       [](Shot& s) -> float& { return s.raw.fDarkBoostGain; },
       {kNaN, kInf},
       {0, -3, 1, 16, 1e30f},
       Field::kAlsoAlone},
      {"InputImagesEV",
       [](Shot& s) -> float& { return s.ev; },
       {kNaN, kInf, -kInf, 16.5f, -1e30f},
       {0, -1.5f, -8, 4, 16, -16},
       Field::kLabel},
  };
  for (const Field& f : fields) {
    for (const float v : f.refused) {
      Shot shot;
      f.at(shot) = v;
      // GoogleTest allows one stderr capture at a time, so each one must be fetched before the
      // next begins, even where the text is then dropped.
      testing::internal::CaptureStderr();
      EXPECT_EQ(shot.check(), kInvalidArgument) << f.name << " = " << v;
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << f.name << " = " << v << ":\n" << log;
      // The status alone would not show which check refused. Matching text such as "frame 0:
      // shutter = " ties the refusal to the field under test.
      EXPECT_NE(log.find(std::string("frame 0: ") + f.name + " = "), std::string::npos)
          << f.name << " = " << v << ":\n"
          << log;
      // The EV label is stored in the Shot and not in raw, so rawInfo could not see it.
      if (f.reach == Field::kLabel) continue;
      // One frame developed alone reads the white balance and the ISP gain; the rest need be finite only.
      testing::internal::CaptureStderr();
      const Status alone = InputCheck("test").rawInfo(shot.raw, 0, Exposure::kDevelopment).status();
      testing::internal::GetCapturedStderr();
      // A sensorGain of -2 fails in a burst but passes alone, since it is finite and not read
      // there; a NaN sensorGain fails in both. An ispGain of 1025 fails in both as well, because
      // its range holds for a lone frame too.
      const bool refusedAlone = f.reach == Field::kAlsoAlone || !std::isfinite(v);
      EXPECT_EQ(alone, refusedAlone ? kInvalidArgument : kOk) << "alone: " << f.name << " = " << v;
    }
    for (const float v : f.accepted) {
      Shot shot;
      // Several accepted values sit right on a limit: 1024 passes where 1025 is refused, and
      // 1/1024, about 9.77e-4, passes where 9.7e-4 is refused. A comparison that turned strict
      // would show up here.
      f.at(shot) = v;
      EXPECT_EQ(shot.check(), kOk) << f.name << " = " << v;
    }
  }
}

// A red black level of 961 or more puts all four on the 14-bit scale (white 16383), a smaller one on
// the frame's own (white 2^depth - 1); a level is refused at or above the white of its scale.
TEST(InputCheck, JudgesBlackLevelsOnTheScaleTheyAreReadOn) {
  // In this sample order red is blackLevel[3], so the last value picks the scale. With 64 there,
  // white is 1023 and the 2000s beside it are refused; with 2000 there, white is 16383 and all
  // four pass.
  constexpr uint32_t kRaw10Bggr = KOVI_PAF_RAW10 + 3;
  // The cases stand in pairs around each limit. With red at 960 a RAW10 frame keeps its own white
  // of 1023, so 1022 passes and 1023 fails. With red at 4096 a RAW16 frame moves to the 14-bit
  // scale, so 16383 fails although the frame's own white is 65535; with red at 900 it stays on its
  // own scale and 65534 passes.
  const struct {
    uint32_t format;
    int32_t black[4];  // raster order
    bool accepted;
  } cases[] = {
      {KOVI_PAF_RAW10, {64, 64, 64, 64}, true},
      {KOVI_PAF_RAW10, {960, 960, 1022, 960}, true},
      {KOVI_PAF_RAW10, {960, 960, 1023, 960}, false},
      {KOVI_PAF_RAW10, {64, 64, 64, 2000}, false},
      {KOVI_PAF_RAW10, {961, 961, 961, 961}, true},
      {KOVI_PAF_RAW10, {1024, 1024, 1024, 1024}, true},
      {KOVI_PAF_RAW10, {2000, 2000, 2000, 2000}, true},
      {KOVI_PAF_RAW10, {2000, 64, 64, 16382}, true},
      {KOVI_PAF_RAW10, {2000, 2000, 16383, 2000}, false},
      {KOVI_PAF_RAW10, {64, -64, 64, 64}, false},
      {kRaw10Bggr, {2000, 2000, 2000, 64}, false},  // the red one sits last: all on the 10-bit scale
      {kRaw10Bggr, {64, 64, 64, 2000}, true},
      {KOVI_PAF_RAW12, {256, 256, 256, 4094}, true},
      {KOVI_PAF_RAW12, {256, 4095, 256, 256}, false},
      {KOVI_PAF_RAW14, {1024, 1024, 1024, 16382}, true},
      {KOVI_PAF_RAW14, {16383, 1024, 1024, 1024}, false},
      {KOVI_PAF_RAW16, {900, 900, 900, 65534}, true},
      {KOVI_PAF_RAW16, {4096, 4096, 4096, 4096}, true},
      {KOVI_PAF_RAW16, {4096, 4096, 4096, 16383}, false},
  };
  for (const auto& c : cases) {
    Shot shot;
    // Both formats change together, or frameFormat would refuse the frame for differing from its
    // burst before the black levels were reached.
    shot.frame.u32PixelArrayFormat = shot.burstFormat = c.format;
    std::copy(std::begin(c.black), std::end(c.black), shot.raw.blackLevel);
    testing::internal::CaptureStderr();
    const int32_t status = shot.check();
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string label = "format " + std::to_string(c.format) + ", black " + std::to_string(c.black[0]) +
                              " " + std::to_string(c.black[1]) + " " + std::to_string(c.black[2]) + " " +
                              std::to_string(c.black[3]);
    EXPECT_EQ(status, c.accepted ? kOk : kInvalidArgument) << label;
    // Works in both directions: the phrase must appear for a refused case and be absent for an
    // accepted one. A refusal by some other check would therefore fail the test even though the
    // status matched.
    EXPECT_EQ(log.find("a black level lies") != std::string::npos, !c.accepted) << label << ":\n" << log;
  }
}

TEST(InputCheck, RefusesEachUncheckedInput) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    // Changes a valid Shot in place. It should break one rule only, or an earlier check in the
    // chain may refuse for a reason the case does not name.
    std::function<void(Shot&)> spoil;
    const char* line = "";  // a part of the refusal's log line
  } cases[] = {
      {"21 frames", [](Shot& s) { s.count = 21; }},
      {"no frames", [](Shot& s) { s.count = 0; }},
      {"a slot never added", [](Shot& s) { s.filled = 0x17; }},
      {"a reference past the burst", [](Shot& s) { s.ref = 5; }},
      {"a gamma curve of 1025 points", [](Shot& s) { s.camera.gamma_table_len = 1025; }},
      {"a negative gamma length", [](Shot& s) { s.camera.gamma_table_len = -1; }},
      {"an NV12 frame", [](Shot& s) { s.frame.u32PixelArrayFormat = KOVI_PAF_NV12; }},
      {"a code past the RAW families", [](Shot& s) { s.frame.u32PixelArrayFormat = 3341; }},
      {"no pixels", [](Shot& s) { s.frame.ppu8Plane[0] = nullptr; }},
      {"a padded pitch", [](Shot& s) { s.frame.pi32Pitch[0] = 1600; }},
      {"an odd width", [](Shot& s) { s.frame.i32Width = 767; }},
      {"an odd height", [](Shot& s) { s.frame.i32Height = 575; }},
      {"a frame of another size",
       [](Shot& s) {
         s.resize(768, 580);
         // resize has just set rows for 580 lines; putting 576 back makes the frame disagree with
         // the size expected of the burst.
         s.rows = 576;
       }},
      {"a frame of another format", [](Shot& s) { s.frame.u32PixelArrayFormat = KOVI_PAF_RAW12; }},
      {"multi-frame mode 6", [](Shot& s) { s.mode = 6; },
       "multi-frame mode 6 (property vendor.morvane.vorta_hdr_forcemode) is not one of 0 to 5, or -1"},
      {"multi-frame mode -2", [](Shot& s) { s.mode = -2; }, "multi-frame mode -2"},
      {"frames too small for mode 0", [](Shot& s) { s.mode = 0; }},
      {"frames too small for mode 5", [](Shot& s) { s.resize(768, 540); }},
      {"frames too small for the automatic choice",
       [](Shot& s) {
         s.mode = -1;
         // The automatic choice has a size limit of its own. Going through resize keeps the
         // records consistent and the size even, which leaves the limit as the reason for the
         // refusal.
         s.resize(540, 576);
       }},
      {"frames too small for mode 2",
       [](Shot& s) {
         s.mode = 2;
         s.resize(768, 254);
       }},
      {"frames too small for mode 1",
       [](Shot& s) {
         s.mode = 1;
         s.resize(1024, 670);
       }},
      {"a NaN white balance", [](Shot& s) { s.raw.fChannelGains[2] = kNaN; }},
      {"a zero white balance", [](Shot& s) { s.raw.fChannelGains[0] = 0; }},
      {"a negative white balance", [](Shot& s) { s.raw.fChannelGains[3] = -1.5f; }},
      {"an infinite ISP gain", [](Shot& s) { s.raw.ispGain = kInf; }},
      {"an infinite ADRC gain", [](Shot& s) { s.raw.adrc_gain = -kInf; }},
      {"a NaN shutter", [](Shot& s) { s.raw.shutter = kNaN; }},
      {"a zero shutter", [](Shot& s) { s.raw.shutter = 0; }},
      {"a negative sensor gain", [](Shot& s) { s.raw.sensorGain = -2; }},
      {"a zero shading gain", [](Shot& s) { s.raw.fLensShadingTable[3][220] = 0; }},
      {"a NaN shading gain", [](Shot& s) { s.raw.fLensShadingTable[1][17] = kNaN; }},
      {"shading times white balance of 32", [](Shot& s) { s.raw.fLensShadingTable[0][100] = 32 / 1.5f; },
       "grid 0, cell 100: gain 21.333334"},
      {"a grid of 10 gains",
       [](Shot& s) {
         s.raw.nLscChannelLength[2] = 10;
         // The gains past the stated length are zero, which would be refused as well. The expected
         // message names the length, so the length has to be judged before the cells.
         std::fill(std::begin(s.raw.fLensShadingTable[2]) + 10, std::end(s.raw.fLensShadingTable[2]), 0.0f);
       },
       "lens-shading grid 2 holds 10 gains (nLscChannelLength[2]), each grid needs 17 x 13 = 221"},
      {"a zero gain inside a grid's length",
       [](Shot& s) {
         s.raw.nLscChannelLength[1] = 221;
         // With the full 221 gains stated the length is in order, so here the refusal has to come
         // from the cell itself.
         s.raw.fLensShadingTable[1][30] = 0;
       },
       "grid 1, cell 30: gain 0.000000"},
      {"an infinite colour-matrix entry", [](Shot& s) { s.ccm[4] = kInf; },
       "pCCM[4] = inf is not a finite number"},
      {"a NaN colour-matrix entry", [](Shot& s) { s.ccm[8] = kNaN; }, "pCCM[8] = nan is not"},
      {"a colour-matrix entry past 256", [](Shot& s) { s.ccm[2] = -256.5f; },
       "pCCM[2] = -256.500000, a colour-matrix entry lies within +-256"},
      {"no output plane", [](Shot& s) { s.out.ppu8Plane[0] = nullptr; }},
      {"no chroma plane", [](Shot& s) { s.out.ppu8Plane[1] = nullptr; }},
      {"an output of another size", [](Shot& s) { s.out.i32Width = 640; }},
      {"a short output pitch", [](Shot& s) { s.out.pi32Pitch[1] = 1534; }},
      {"a full-size gray smaller than the frame", [](Shot& s) { s.fullGray.i32Height = 574; }},
      {"a full-size gray with a short pitch", [](Shot& s) { s.fullGray.pi32Pitch[0] = 768; }},
  };
  for (const auto& c : cases) {
    Shot shot;
    c.spoil(shot);
    testing::internal::CaptureStderr();
    EXPECT_EQ(shot.check(), kInvalidArgument) << c.what;
    const std::string log = testing::internal::GetCapturedStderr();
    // Exactly one newline means that the refusing check logged once and the checks after it stayed
    // silent.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.what << ":\n" << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.what << ":\n" << log;
  }
}

// The flag tells the check whether bypass is on. The token is refused without bypass and accepted
// with it, while an ordinary address such as that of a local variable passes without bypass.
TEST(InputCheck, KnowsTheBypassTokenOnlyOutsideBypass) {
  EXPECT_EQ(InputCheck("test").handle(bypassToken(), false).status(), kInvalidArgument);
  EXPECT_EQ(InputCheck("test").handle(bypassToken(), true).status(), kOk);
  int something = 0;
  EXPECT_EQ(InputCheck("test").handle(&something, false).status(), kOk);
}

TEST(InputCheck, FirstFailureWins) {
  // Later checks neither run nor log once one has failed.
  EXPECT_EQ(InputCheck("test").frameCount(0).frameCount(5).status(), kInvalidArgument);
  // Index 4 is the last one valid for five frames, and a chain in which nothing fails ends in kOk.
  EXPECT_EQ(InputCheck("test").frameCount(5).referenceIndex(4, 5).status(), kOk);
}

}  // namespace
}  // namespace vorta::api
