// The portrait and face masks: the plane turns, Vismet's mask of a face box, Lunq's portrait mask and
// the refusals that leave the picture without them.

#include "engine/face_masks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/mqv/log.h"

#include "modules/lunq/lunq.h"

namespace vorta {
namespace {

TEST(FaceMasks, RotateMaskPlaneTurnsAndKeepsUnknownOrientations) {
  // A 2 x 3 plane: 0 1 2 / 3 4 5.
  struct Case {
    int orientation;
    std::vector<uint8_t> out;
  };
  const Case cases[] = {{90, {2, 5, 1, 4, 0, 3}},
                        {270, {3, 0, 4, 1, 5, 2}},
                        {180, {5, 4, 3, 2, 1, 0}},
                        {0, {0, 1, 2, 3, 4, 5}},
                        {3, {0, 1, 2, 3, 4, 5}}};
  for (const Case& c : cases) {
    std::vector<uint8_t> plane = {0, 1, 2, 3, 4, 5};
    rotate_mask_plane(plane.data(), 2, 3, c.orientation);
    EXPECT_EQ(plane, c.out) << c.orientation;
  }
  EXPECT_EQ(face_orientation_degrees(1), 0);
  EXPECT_EQ(face_orientation_degrees(2), 90);
  EXPECT_EQ(face_orientation_degrees(4), 180);
  EXPECT_EQ(face_orientation_degrees(8), 270);
  EXPECT_EQ(face_orientation_degrees(3), 3);
}

TEST(FaceMasks, FaceMaskCoversTheQuarteredBoxOnly) {
  mqv::Mat src(48, 64, mqv::MQV_8UC3);
  src.setTo(128);
  __tag_rect face = {80, 40, 160, 140};  // full-frame pixels: x 20..40, y 10..35 at a quarter
  faceInfo faces;
  faces.lFaceNum = 1;
  faces.pFaceRects = &face;
  mqv::Mat mask;
  ASSERT_EQ(get_face_mask(src, mask, faces), kOk);
  ASSERT_EQ(mask.rows, 48);
  ASSERT_EQ(mask.cols, 64);
  EXPECT_EQ(mask.ptr<uint8_t>(22)[30], 255);
  EXPECT_EQ(mask.ptr<uint8_t>(45)[5], 0);
  EXPECT_EQ(mask.ptr<uint8_t>(5)[60], 0);
}

TEST(FaceMasks, GhostStageFaceMaskRewritesOrientationsInPlace) {
  mqv::Mat src(48, 64, mqv::MQV_8UC3);
  src.setTo(128);
  __tag_rect boxes[5] = {{80, 40, 160, 140}, {0, 0, 16, 16}, {0, 0, 16, 16}, {0, 0, 16, 16}, {0, 0, 16, 16}};
  int32_t orient[5] = {1, 2, 4, 8, 3};
  faceInfo faces{5, boxes, orient};
  mqv::Mat mask;
  ASSERT_EQ(get_face_mask_deg(faces, src, mask), kOk);
  EXPECT_EQ(std::vector<int32_t>(orient, orient + 5), (std::vector<int32_t>{0, 90, 180, 270, 3}));
  ASSERT_EQ(mask.rows, 48);
  EXPECT_EQ(mask.ptr<uint8_t>(22)[30], 255);
  // The portrait stage translates again later: degrees pass through unchanged.
  translate_face_orientations(faces);
  EXPECT_EQ(std::vector<int32_t>(orient, orient + 5), (std::vector<int32_t>{0, 90, 180, 270, 3}));

  faceInfo none{0, boxes, orient};
  mqv::Mat untouched;
  EXPECT_EQ(get_face_mask_deg(none, src, untouched), kOk);
  EXPECT_TRUE(untouched.empty());
}

TEST(FaceMasks, PortraitMaskHasThePicturesSizeAndFailuresLeaveItAlone) {
  mqv::Mat src(96, 128, mqv::MQV_8UC3);
  for (int y = 0; y < src.rows; ++y)
    for (int x = 0; x < 3 * src.cols; ++x) src.ptr<uint8_t>(y)[x] = static_cast<uint8_t>((x + 2 * y) & 255);
  __tag_rect face = {160, 100, 320, 280};
  int32_t orient = 2;
  faceInfo faces;
  faces.lFaceNum = 1;
  faces.pFaceRects = &face;
  faces.i32FaceOrientation = &orient;

  mqv::Mat mask;
  float ratio = -1;
  EXPECT_EQ(
      calc_portrait_background_highlight(src, mqv::Mat(96, 128, mqv::MQV_8UC1), faces, nullptr, mask, &ratio),
      kInvalidArgument);
  EXPECT_TRUE(mask.empty());
  EXPECT_EQ(ratio, -1);

  LUNQ_HANDLE lunq = nullptr;
  ASSERT_EQ(LUNQ_Init(nullptr, 169, &lunq), 0);
  mqv::Mat gray(96, 128, mqv::MQV_8UC1);
  gray.setTo(0);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 128; ++x) gray.ptr<uint8_t>(y)[x] = 250;  // a quarter of the picture clips
  EXPECT_EQ(calc_portrait_background_highlight(src, gray, faces, lunq, mask, &ratio), kOk);
  EXPECT_EQ(orient, 90);  // the host's code 2, rewritten in place
  EXPECT_EQ(mask.rows, 96);
  EXPECT_EQ(mask.cols, 128);
  EXPECT_FLOAT_EQ(ratio, 0.25f);

  faceInfo none;
  mqv::Mat untouched;
  EXPECT_EQ(calc_portrait_background_highlight(src, gray, none, lunq, untouched, &ratio), kOk);
  EXPECT_TRUE(untouched.empty());

  // The brightness over the largest face is logged: a second, larger box reaching over the top-left
  // corner (left -20 comes to -5 at a quarter and counts as 0, top -2 is clipped) lies on the clipped
  // band, so its mean is 250.
  __tag_rect two_faces[2] = {face, {-20, -8, 400, 96}};
  int32_t orients[2] = {1, 1};
  faces.lFaceNum = 2;
  faces.pFaceRects = two_faces;
  faces.i32FaceOrientation = orients;
  const int level = mqv::default_loglevel;
  mqv::default_loglevel = 2;
  testing::internal::CaptureStderr();
  EXPECT_EQ(calc_portrait_background_highlight(src, gray, faces, lunq, mask, &ratio), kOk);
  const std::string log = testing::internal::GetCapturedStderr();
  mqv::default_loglevel = level;
  EXPECT_NE(log.find("avg_ref_face = 0.980392"), std::string::npos) << log;
  // Each portrait mask names the segmenter's version.
  EXPECT_NE(log.find("Lunq version: "), std::string::npos) << log;

  // A picture that is not 8-bit BGR is refused with the type check's own line.
  testing::internal::CaptureStderr();
  mqv::Mat refused;
  EXPECT_EQ(get_portrait_mask_process(gray, refused, 0, lunq), kInvalidArgument);
  const std::string type_log = testing::internal::GetCapturedStderr();
  EXPECT_NE(type_log.find("src_bgr.type() == ((0) | ((3 - 1) << 3))"), std::string::npos) << type_log;
  EXPECT_NE(type_log.find("get_portrait_mask_process"), std::string::npos) << type_log;
  EXPECT_TRUE(refused.empty());
  LUNQ_Uninit(&lunq);
}

}  // namespace
}  // namespace vorta
