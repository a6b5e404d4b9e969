// The translations of host records: positions to colours, defaults, the face list, the effect values
// and the work-buffer size.

#include <gtest/gtest.h>

#include <cstdlib>

#include "api/effect_table.h"
#include "api/frame_intake.h"
#include "api/record_conversion.h"
#include "api/work_buffer.h"

namespace vorta::api {
namespace {

// Builds the host record that the conversion and intake tests start from. The four black levels
// all differ, so each output value shows which position it came from. Position 0 and position 3
// share the gain 1.0, so only the blacks tell those two apart.
ZEL_HDR_RAWINFO rawInfo() {
  ZEL_HDR_RAWINFO r{};
  const float gains[4] = {1.0f, 2.0f, 1.6f, 1.0f};
  const int32_t black[4] = {64, 65, 66, 67};
  for (int k = 0; k < 4; ++k) {
    r.fChannelGains[k] = gains[k];
    r.blackLevel[k] = black[k];
  }
  r.sensorGain = 2.0f;
  r.ispGain = 1.5f;
  // Deliberately not 2.0 x 1.5 = 3.0, so a test can tell a total passed through from one computed
  // out of the two gains.
  r.fTotalGain = 7.0f;
  for (auto& grid : r.fLensShadingTable)
    for (float& v : grid) v = 1.25f;
  return r;
}

// Pattern 1 puts red at position 1: gain 2.0 and black 65 come first, then Gr from position 0, Gb
// from 3 and B from 2. The single green gain is the one at Gr's position: for pattern 3 that is
// position 2, so 1.6 and not the 2.0 of Gb at position 1. Black levels are only reordered, not
// scaled to the depth.
TEST(RecordConversion, ReordersPositionsIntoColoursByPattern) {
  const struct {
    uint32_t format;
    int32_t depth, pattern;
    float wb[3];       // R, G, B
    int32_t black[4];  // R, Gr, Gb, B
  } cases[] = {
      {3394, 14, 1, {2.0f, 1.0f, 1.6f}, {65, 64, 67, 66}},
      {3340, 10, 3, {1.0f, 1.6f, 1.0f}, {67, 66, 65, 64}},
      {3363, 16, 2, {1.6f, 1.0f, 2.0f}, {66, 67, 64, 65}},
      {KOVI_PAF_NV12, 0, 0, {1.0f, 2.0f, 1.0f}, {64, 65, 66, 67}},  // not RAW: RGGB order
  };
  const ZEL_HDR_RAWINFO raw = rawInfo();
  for (const auto& c : cases) {
    KoviOFFSCREEN image{c.format, 8, 6, {}, {16}};
    _tag_RAWImage out;
    _tag_ZEL_LenshadingTable lsc;
    ASSERT_EQ(ZEL_HDR_RAWINFO_2_YUL_RAWImage(&image, -1, 7, c.format, &raw, &out, &lsc), kOk);
    EXPECT_EQ(out.depth, c.depth);
    EXPECT_EQ(out.bayer, c.pattern);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out.fWbGains[i], c.wb[i]) << c.format << " gain " << i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out.lBlackLevel[i], c.black[i]) << c.format << " black " << i;
    EXPECT_EQ(out.ev, -1.0f);
    EXPECT_EQ(out.fd, 7);
    EXPECT_EQ(out.totalGain, 7.0f);
    // 17 x 13 cells are in use, yet the copy carries each channel's table on past them, as entry
    // 1023 shows.
    EXPECT_EQ(lsc.lsc_w * lsc.lsc_h, 221);
    EXPECT_EQ(lsc.flscTable[3][1023], 1.25f);
  }
  EXPECT_EQ(ZEL_HDR_RAWINFO_2_YUL_RAWImage(nullptr, 0, 0, 3337, &raw, nullptr, nullptr), kInvalidArgument);
}

TEST(RecordConversion, EmptyShadingBecomesUnitGainsAndEvsTruncate) {
  ZEL_HDR_RAWINFO raw = rawInfo();
  _tag_ZEL_LenshadingTable lsc;
  // The first cell of the first channel decides for the whole table: at 0.05 even channel 2, which
  // holds 1.25, becomes 1.0, while at 0.1 every value checked is kept as given.
  raw.fLensShadingTable[0][0] = 0.05f;
  fillLensShading(raw, &lsc, nullptr);
  EXPECT_EQ(lsc.flscTable[0][0], 1.0f);
  EXPECT_EQ(lsc.flscTable[2][300], 1.0f);
  raw.fLensShadingTable[0][0] = 0.1f;
  fillLensShading(raw, &lsc, nullptr);
  EXPECT_EQ(lsc.flscTable[0][0], 0.1f);
  EXPECT_EQ(lsc.flscTable[2][300], 1.25f);

  // Rounding is toward zero, not down: -1.5 gives -1 where a floor would give -2. NaN needs its
  // own answer, since converting it to an integer is undefined in C++.
  EXPECT_EQ(wholeEv(-1.5f), -1);
  EXPECT_EQ(wholeEv(0.7f), 0);
  EXPECT_EQ(wholeEv(-2.5f), -2);
  EXPECT_EQ(wholeEv(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(RecordConversion, KeepsAtMostFourFaces) {
  __tag_rect host[6];
  for (int i = 0; i < 6; ++i) host[i] = {i, i, 10 + i, 10 + i};
  __tag_rect rects[kMaxFaces] = {};
  int32_t orientations[kMaxFaces] = {};
  faceInfo faces{0, rects, orientations};
  // The host gives one orientation for all its faces; the conversion repeats it for each face
  // kept, so the fourth has it too.
  ZEL_HDR_FACEINFO six{host, 6, ZEL_VORTA_HDR_FACE_ORIENT_90};
  ConvertFaceInfo(&six, &faces);
  EXPECT_EQ(faces.lFaceNum, 4);
  EXPECT_EQ(rects[3].right, 13);
  EXPECT_EQ(orientations[3], ZEL_VORTA_HDR_FACE_ORIENT_90);

  // A negative count passes through as it is, whereas a null rectangle list or a null record
  // leaves the target's earlier count of 3 in place.
  faceInfo none{0, rects, orientations};
  ZEL_HDR_FACEINFO negative{host, -1, 0};
  ConvertFaceInfo(&negative, &none);
  EXPECT_EQ(none.lFaceNum, -1);
  faceInfo untouched{3, rects, orientations};
  ZEL_HDR_FACEINFO noRects{nullptr, 2, 0};
  ConvertFaceInfo(&noRects, &untouched);
  ConvertFaceInfo(nullptr, &untouched);
  EXPECT_EQ(untouched.lFaceNum, 3);
}

TEST(FrameIntake, CopiesRawInfoWithItsDefaults) {
  ZEL_HDR_RAWINFO slots[3] = {};
  ZEL_HDR_RAWINFO raw = rawInfo();
  raw.blackLevel[0] = raw.blackLevel[3] = 0;
  // Slot 0 has to be filled first, because a later frame without a total gain borrows from it.
  // Only the zero blacks get the default; the 65 at position 1 stays.
  ASSERT_EQ(CopyRawInfo(slots, &raw, 0, 3, 3346, 1), kOk);
  EXPECT_EQ(slots[0].fTotalGain, 3.0f);  // sensor x ISP, not the host's 7
  EXPECT_EQ(slots[0].blackLevel[0], 256);
  EXPECT_EQ(slots[0].blackLevel[1], 65);
  EXPECT_EQ(slots[0].blackLevel[3], 256);
  ASSERT_EQ(CopyRawInfo(slots, &raw, 1, 3, 3362, 1), kOk);
  EXPECT_EQ(slots[1].blackLevel[0], 0);  // 16 bit has no default
  ASSERT_EQ(CopyRawInfo(slots, &raw, 2, 3, 3338, 0), kOk);
  EXPECT_EQ(slots[2].blackLevel[0], 0);  // not pure RAW: no default
  // The product becomes 2.0 x 0 = 0, which counts as unset, and the host's own 7.0 is not used
  // instead.
  raw.ispGain = 0.0f;
  ASSERT_EQ(CopyRawInfo(slots, &raw, 2, 3, 3338, 1), kOk);
  EXPECT_EQ(slots[2].fTotalGain, 3.0f);  // an unset total takes frame 0's
  EXPECT_EQ(CopyRawInfo(slots, &raw, 3, 3, 3338, 1), kInvalidArgument);
}

TEST(FrameIntake, CopiesBothPlanesOfAnOutput) {
  uint16_t y[64 * 6], uv[64 * 3];
  for (int i = 0; i < 64 * 6; ++i) y[i] = static_cast<uint16_t>(i);
  for (int i = 0; i < 64 * 3; ++i) uv[i] = static_cast<uint16_t>(1000 + i);
  // The pitch is in bytes: 64 samples of 2 bytes make 128. The interleaved chroma plane has half
  // the rows, 3 for 6, at the same pitch.
  KoviOFFSCREEN host{
      KOVI_PAF_P010, 64, 6, {reinterpret_cast<uint8_t*>(y), reinterpret_cast<uint8_t*>(uv)}, {128, 128}};
  KoviOFFSCREEN copy;
  ASSERT_EQ(AllocOffScreenBySrc(&host, &copy, CopyPlanes::kYuv), kOk);
  copyOffScreenPlanes(host, copy);
  EXPECT_EQ(reinterpret_cast<uint16_t*>(copy.ppu8Plane[0])[64 * 6 - 1], 64 * 6 - 1);
  EXPECT_EQ(reinterpret_cast<uint16_t*>(copy.ppu8Plane[1])[64 * 3 - 1], 1000 + 64 * 3 - 1);
  reinterpret_cast<uint16_t*>(copy.ppu8Plane[1])[5] = 7;
  copyOffScreenPlanes(copy, host);
  EXPECT_EQ(uv[5], 7);
  ReleaseOffScreen(&copy);
  EXPECT_EQ(copy.ppu8Plane[0], nullptr);
  EXPECT_EQ(copy.ppu8Plane[1], nullptr);
}

// A row's lower ISO bound belongs to it: 399.9 still takes the first row and 400.0 the next. Above
// the last bound the last row holds. A mode without rows leaves the zeroed block unused.
TEST(EffectTable, ChoosesTheRowByCameraModeAndIso) {
  const struct {
    int32_t mode;
    float iso;
    int64_t use;
    int32_t calmora, face;
  } cases[] = {
      {1516, 399.9f, 1, ZEL_VORTA_HDR_EFFECT_AUTO, 20},
      {1516, 400.0f, 1, 80, 50},
      {1516, 3199.0f, 1, 90, 55},
      {1516, 6400.0f, 1, 95, 90},
      {1516, 1e9f, 1, 95, 90},
      {1517, 100.0f, 0, 0, 0},
  };
  for (const auto& c : cases) {
    VortaHdrAlgParam block{};
    SetSNEffectParam(c.mode, &block, 3, 0, nullptr, c.iso);
    EXPECT_EQ(block.use_outer_param, c.use) << c.mode << " at ISO " << c.iso;
    EXPECT_EQ(block.values.lCalmora, c.calmora) << c.mode << " at ISO " << c.iso;
    EXPECT_EQ(block.values.lCalmoraFace, c.face) << c.mode << " at ISO " << c.iso;
  }
  VortaHdrEffectParam host{};
  host.i32MagicNumber = MORVANE_INTERNALLY_VORTA_HDR_MAGIC_NUMBER;
  host.values.lSharpness = 42;
  host.values.lCalmoraLowGhost = -999;
  // A host record with the right magic wins even for mode 1517, which has no rows, and its -999
  // arrives unclamped.
  VortaHdrAlgParam block{};
  SetSNEffectParam(1517, &block, 3, 0, &host, 100.0f);
  EXPECT_EQ(block.use_outer_param, 1);
  EXPECT_EQ(block.values.lSharpness, 42);
  EXPECT_EQ(block.values.lCalmoraLowGhost, -999);
  host.i32MagicNumber ^= 1u << 20;  // any other magic: the table decides
  // The block still holds the host's 42 from the call before, so the table's row must overwrite
  // it, not just fill gaps.
  SetSNEffectParam(1516, &block, 3, 0, &host, 100.0f);
  EXPECT_EQ(block.values.lSharpness, ZEL_VORTA_HDR_EFFECT_AUTO);
  EXPECT_EQ(block.values.lCalmoraFace, 20);
}

TEST(WorkBuffer, SizesByPixelClassAndProperty) {
  uint32_t bytes = 0;
  // 4032 x 3024 = 12,192,768 pixels is still in the 400 MiB class; one more row, 12,196,800
  // pixels, moves to 450 MiB.
  ASSERT_EQ(GetMemSizesFromWidthHeight(1516, 4032, 3024, &bytes), kOk);
  EXPECT_EQ(bytes, 400u << 20);
  ASSERT_EQ(GetMemSizesFromWidthHeight(1516, 4032, 3025, &bytes), kOk);
  EXPECT_EQ(bytes, 450u << 20);
  // The property gives the size in MiB and is read on each call, so a change takes effect at once.
  // Text that is no number falls back to the size of the class.
  setenv("VENDOR_MORVANE_VORTAHDR_12WORKINGBUFFER", "300", 1);
  ASSERT_EQ(GetMemSizesFromWidthHeight(1516, 4000, 3000, &bytes), kOk);
  EXPECT_EQ(bytes, 300u << 20);
  setenv("VENDOR_MORVANE_VORTAHDR_12WORKINGBUFFER", "many", 1);
  ASSERT_EQ(GetMemSizesFromWidthHeight(1516, 4000, 3000, &bytes), kOk);
  EXPECT_EQ(bytes, 400u << 20);
  unsetenv("VENDOR_MORVANE_VORTAHDR_12WORKINGBUFFER");
  // A marker value: a refused mode must leave the caller's size as it was.
  bytes = 5;
  EXPECT_EQ(GetMemSizesFromWidthHeight(0, 4000, 3000, &bytes), kInvalidArgument);
  EXPECT_EQ(bytes, 5u);
}

}  // namespace
}  // namespace vorta::api
