#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <opencv2/core.hpp>

#include "engine/deghost.h"
#include "engine/deghost_dis.h"
#include "engine/face_masks.h"
#include "image/mqv/cv_view.h"
#include "modules/lunq/lunq.h"
#include "support/filled_mat.h"

namespace vorta {
namespace {

using testing::filled;

// A two-frame set of 40 x 30 with `count` pixels of total ghost in its first rows.
FrameSetPlan ghost_set(int count) {
  FrameSetPlan fs;
  fs.fusion_num = 2;
  fs.ref_index = 1;
  fs.small_width = 40;
  fs.small_height = 30;
  fs.ghosts.ghost_total = filled(30, 40, mqv::MQV_8UC1, 0);
  for (int i = 0; i < count; ++i) fs.ghosts.ghost_total.ptr<uint8_t>(i / 40)[i % 40] = 255;
  return fs;
}

void set_flow(FrameSetPlan& fs, float dx) {
  fs.dis_flow_x = {mqv::Mat(), filled(30, 40, mqv::MQV_32FC1, 0)};
  fs.dis_flow_y = {mqv::Mat(), filled(30, 40, mqv::MQV_32FC1, 0)};
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) fs.dis_flow_x[1].ptr<float>(y)[x] = dx;
}

TEST(MergeGhostMasks, AddsTheMiddleFramesHighlightGhostsSaturating) {
  GhostMasks ghosts;
  mqv::Mat merged;
  merge_ghost_masks(ghosts, merged);
  EXPECT_TRUE(merged.empty()) << "no highlight ghost map, no merged mask";
  ghosts.hl_ghost = mqv::Mat(1, 3, mqv::MQV_8UC1);
  const uint8_t hl[3] = {0, 100, 200}, mid[3] = {7, 100, 100};
  std::copy(hl, hl + 3, ghosts.hl_ghost.data);
  merge_ghost_masks(ghosts, merged);
  EXPECT_TRUE(std::equal(hl, hl + 3, merged.data)) << "without a middle-frame map the copy is plain";
  EXPECT_NE(merged.data, ghosts.hl_ghost.data);
  ghosts.hl_ghost_mid = mqv::Mat(1, 3, mqv::MQV_8UC1);
  std::copy(mid, mid + 3, ghosts.hl_ghost_mid.data);
  merge_ghost_masks(ghosts, merged);
  const uint8_t want[3] = {7, 200, 255};
  EXPECT_TRUE(std::equal(want, want + 3, merged.data));
}

TEST(GhostAreaCheck, AreaLimitTightensWithLargeDisMotion) {
  const faceInfo no_faces;
  struct Case {
    int ghosts;
    int dis_pixels;  ///< highlight ghost pixels; 0: no DIS pass
    float flow;      ///< quarter-size pixels, every pixel
    bool bypass;
  } cases[] = {
      {600, 0, 0, false},   // exactly half of 1,200: not more
      {601, 0, 0, true},    // more than half
      {200, 0, 0, false},   //
      {200, 64, 0, false},  // a DIS pass whose flow does not move: the half limit stays
      {200, 64, 3, true},   // every pixel moves 3 of 40 (over 5 %): the limit becomes 16 %, 192
      {100, 64, 3, false}, {150, 64, 5, true},  // 5 / 40 = 12.5 % > 10 %: 8 % = 96 pixels
      {90, 64, 5, false},
  };
  for (const Case& c : cases) {
    FrameSetPlan fs = ghost_set(c.ghosts);
    fs.ghosts.dis_refine[1] = c.dis_pixels;
    if (c.dis_pixels) set_flow(fs, c.flow);
    EXPECT_EQ(check_ghost_area(fs, false, no_faces), c.bypass) << c.ghosts << " ghosts, flow " << c.flow;
  }
}

TEST(GhostAreaCheck, MovingFaceBypasses) {
  __tag_rect rect{0, 0, 16, 16};
  int32_t orientation = 1;
  const faceInfo faces{1, &rect, &orientation};
  for (bool moving : {false, true}) {
    FrameSetPlan fs = ghost_set(10);
    fs.ghosts.dis_refine[1] = 64;
    set_flow(fs, moving ? 5.0f : 0.0f);
    fs.face_mask = filled(30, 40, mqv::MQV_8UC1, 0);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) fs.face_mask.ptr<uint8_t>(y)[x] = 255;
    EXPECT_EQ(check_ghost_area(fs, false, faces), moving);
  }
  // The face check alone: most face pixels differ after the flow.
  FrameSetPlan fs = ghost_set(10);
  fs.ghosts.dis_refine[1] = 64;
  set_flow(fs, 0.0f);
  fs.face_mask = filled(30, 40, mqv::MQV_8UC1, 255);
  fs.dis_diff_mask = {mqv::Mat(), filled(30, 40, mqv::MQV_8UC1, 32 * kGhostFaceLevel + 1)};
  EXPECT_FALSE(check_ghost_area(fs, false, faces));
  EXPECT_TRUE(check_ghost_area(fs, true, faces));
}

constexpr int kBracketW = 64, kBracketH = 48;

// A two-frame bracket whose reference clips a bright square that the dark frame shows, moved by 4
// pixels in the reference, over a flat field of 60 in the dark frame and `ref_field` in the
// reference: the DIS pass runs over it.
FrameSetPlan bright_square_bracket(uint8_t ref_field = 120) {
  constexpr int kW = kBracketW, kH = kBracketH;
  FrameSetPlan fs;
  fs.fusion_num = 2;
  fs.ref_index = 1;
  fs.small_width = kW;
  fs.small_height = kH;
  fs.ev = {-2, 0};
  fs.valid_rect = {{0, 0, kW, kH}, {0, 0, kW, kH}};
  fs.optical_flow_x = {filled(kH, kW, mqv::MQV_32FC1, 0), filled(kH, kW, mqv::MQV_32FC1, 0)};
  fs.optical_flow_y = fs.optical_flow_x;
  auto image = [ref_field](int i, int type, int channels) {
    mqv::Mat m = filled(kH, kW, type, i == 0 ? 60 : ref_field);
    for (int y = 16; y < 32; ++y)
      for (int x = 20 + 4 * i; x < 36 + 4 * i; ++x)
        for (int ch = 0; ch < channels; ++ch) m.ptr<uint8_t>(y)[channels * x + ch] = i == 0 ? 200 : 255;
    return m;
  };
  for (int i = 0; i < 2; ++i) {
    fs.images.gray.push_back(image(i, mqv::MQV_8UC1, 1));
    fs.images.gray_max.push_back(image(i, mqv::MQV_8UC1, 1));
    fs.images.small_bgr2.push_back(image(i, mqv::MQV_8UC3, 3));
    fs.images.small_bgr_uchar.push_back(image(i, mqv::MQV_8UC3, 3));
  }
  fs.warp_gray_adjust = {image(0, mqv::MQV_8UC1, 1), image(1, mqv::MQV_8UC1, 1)};
  fs.images.small_bgr.push_back(image(0, mqv::MQV_8UC3, 3));
  fs.ghosts.hl_ghost = filled(kH, kW, mqv::MQV_8UC1, 0);
  fs.ghosts.hl_ghost_mid = filled(kH, kW, mqv::MQV_8UC1, 0);
  for (int y = 16; y < 32; ++y)
    for (int x = 20; x < 40; ++x) fs.ghosts.hl_ghost.ptr<uint8_t>(y)[x] = 255;
  fs.ghosts.dis_refine[1] = 16 * 20;
  return fs;
}

// Every frame's offset fields, frame 0's too, are quarter-size float fields, zero where no pass
// writes.
TEST(DisPass, EveryFramesOffsetsAreFieldsAndFrameZerosStayZero) {
  constexpr int kW = kBracketW, kH = kBracketH;
  FrameSetPlan fs = bright_square_bracket();
  deghost_hardmask_dis(fs, {}, effect_param{});
  ASSERT_EQ(fs.dis_flow_x.size(), 2u);
  for (const std::vector<mqv::Mat>* field : {&fs.dis_flow_x, &fs.dis_flow_y}) {
    for (const mqv::Mat& f : *field) {
      ASSERT_EQ(f.rows, kH);
      ASSERT_EQ(f.cols, kW);
      ASSERT_EQ(f.type(), mqv::MQV_32FC1);
    }
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) ASSERT_EQ((*field)[0].ptr<float>(y)[x], 0.0f) << x << "," << y;
  }
}

// A portrait segmentation that fails leaves its mask at zero. Here the segmenter cannot read the
// 8-bit picture and finds no portrait in the other, so no pixel is portrait and the portrait rule
// stands as the camera mode sets it, as on a shot without a segmenter. The fields differ by 12
// around the square, between the two ramps' ends, so the difference mask tells the rules apart.
TEST(DisPass, AFailedPortraitSegmentationKeepsTheCameraModesPortraitRule) {
  __tag_rect face = {80, 64, 160, 128};
  int32_t orient = 0;
  effect_param effect{};
  effect.face_num = 1;
  auto diff_mask = [&](bool rule, bool segmenter) {
    FrameSetPlan fs = bright_square_bracket(72);
    fs.images.small_bgr_uchar[1] = filled(kBracketH, kBracketW, mqv::MQV_8UC1, 72);
    fs.ghosts.pym_diffmask = filled(kBracketH, kBracketW, mqv::MQV_8UC1, 0);  // the face did not move
    faceInfo faces;
    faces.lFaceNum = 1;
    faces.pFaceRects = &face;
    faces.i32FaceOrientation = &orient;
    DisPassContext ctx;
    ctx.portrait_rule = rule;
    ctx.faces = &faces;
    LUNQ_HANDLE lunq = nullptr;
    if (segmenter) {
      EXPECT_EQ(LUNQ_Init(nullptr, 169, &lunq), 0);
      mqv::Mat portrait;
      EXPECT_EQ(get_portrait_mask_process(fs.images.small_bgr2[1], portrait, 0, lunq, {}), kOk);
      EXPECT_EQ(cv::countNonZero(mqv::cvView(portrait)), 0);
    }
    ctx.lunq = lunq;
    deghost_hardmask_dis(fs, ctx, effect);
    if (lunq) LUNQ_Uninit(&lunq);
    mqv::Mat out;
    fs.dis_diff_mask[1].copyTo(out);
    return out;
  };
  const mqv::Mat failed = diff_mask(true, true);
  const mqv::Mat without_segmenter = diff_mask(true, false);
  const mqv::Mat no_rule = diff_mask(false, false);
  EXPECT_EQ(cv::countNonZero(mqv::cvView(failed) != mqv::cvView(without_segmenter)), 0);
  EXPECT_GT(cv::countNonZero(mqv::cvView(failed) != mqv::cvView(no_rule)), 0);
}

TEST(HardMasks, OneFrameTakesTheReferenceInFullAndTheFaceMaskIsFreed) {
  FrameSetPlan fs;
  fs.fusion_num = 1;
  fs.ref_index = 0;
  fs.small_width = 33;
  fs.small_height = 7;
  fs.images.gray_adjust.resize(2);
  // The ghost-area check's face mask: the masks' step drops the plan's hold on its memory, and
  // what it writes does not come from it.
  fs.face_mask = filled(7, 33, mqv::MQV_8UC1, 255);
  const mqv::Mat face = fs.face_mask;
  ASSERT_EQ(*face.refcount, 2);
  ASSERT_EQ(deghost_hardmask_p2(fs, {}), kOk);
  EXPECT_TRUE(fs.face_mask.empty());
  EXPECT_EQ(*face.refcount, 1);
  ASSERT_EQ(fs.hard_mask[0].rows, 7);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 33; ++x) ASSERT_EQ(fs.hard_mask[0].ptr<uint8_t>(y)[x], 128);
}

}  // namespace
}  // namespace vorta
