// The burst plan's rarer roads, each run through the frame preparation itself: the fast mode's
// candidates, the top-group modes' bracket folding and nearest dark frame, the single-group bracket's
// synthesised dark frame and the reference query's rescale of it,
// the host-given reference of input mode 4 and the face rectangles that leave the frame. The expected
// frames and orders are worked by hand from the ordering rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/camera_profile.h"
#include "engine/engine.h"
#include "engine/preprocess.h"

namespace vorta {
namespace {

constexpr int kW = 64, kH = 48;

struct Burst {
  std::vector<std::vector<uint16_t>> pixels;
  std::vector<_tag_RAWImage> frames;
};

// Frames of the given EVs, 14-bit, shutter 10 and unit gains, each with its own textured pixels.
Burst burst_of(const std::vector<float>& evs) {
  Burst b;
  b.pixels.resize(evs.size());
  for (size_t i = 0; i < evs.size(); ++i) {
    b.pixels[i].resize(static_cast<size_t>(kW) * kH);
    for (int k = 0; k < kW * kH; ++k)
      b.pixels[i][k] = static_cast<uint16_t>(2000 + ((k * 37 + static_cast<int>(i) * 11) % 97) * 40);
  }
  for (size_t i = 0; i < evs.size(); ++i) {
    _tag_RAWImage f;
    f.data = b.pixels[i].data();
    f.i32Width = kW;
    f.i32Height = kH;
    f.step = 2 * kW;
    f.depth = 14;
    f.ev = evs[i];
    f.shutter = 10.0f * std::exp2(evs[i]);
    f.lLuxIndex = 300;
    b.frames.push_back(f);
  }
  return b;
}

// Every frame of the top group but frame i made flat: frame i is the only sharp one.
void sharpen(Burst& b, int i) {
  for (size_t k = 1; k < b.pixels.size(); ++k)
    if (static_cast<int>(k) != i) std::fill(b.pixels[k].begin(), b.pixels[k].end(), uint16_t{4000});
}

struct PlanRun {
  Status status = kOk;
  BurstPlan plan;
  effect_param e{};
  BRHDR_Param param;
  std::vector<_tag_RAWImage> work;
};

struct Road {
  const char* name;
  std::vector<float> evs;
  int input_mode;
  std::function<void(Burst&, BRHDR_Param&)> prepare;
  std::function<void(const Burst&, const PlanRun&)> expect;
};

PlanRun run_road(const Road& road, Burst& b) {
  PlanRun r;
  r.param.input_mode = road.input_mode;
  r.param.cameramode = 100;
  r.param.ref_idx = -1;
  if (road.prepare) road.prepare(b, r.param);
  r.work = b.frames;
  if (road.input_mode == 9) {
    r.status = preprocess_keshdr_fastmode(r.work, b.frames, r.plan, r.e, r.param,
                                          camera_profile(r.param.cameramode), nullptr, nullptr);
  } else {
    BRHDR_Handle handle;
    handle.run.profile = camera_profile(r.param.cameramode);
    handle.sr_mode = 3;
    r.status = preprocess_keshdr(r.work, b.frames, r.plan, r.e, r.param, kDefaultModeSwitches, nullptr,
                                 nullptr, handle);
  }
  return r;
}

TEST(BurstPlan, RareRoadsGiveTheWorkedFramesAndOrder) {
  const Road roads[] = {
      // Fast mode without lens shading: the candidates are every frame from the last to the first, taken
      // before the working frames' gains are folded into the sensor gain.
      {"fast mode keeps the candidates' gains",
       {0, 0, 0},
       9,
       [](Burst& b, BRHDR_Param&) {
         for (_tag_RAWImage& f : b.frames) {
           f.sensorGain = 1.5f;
           f.ispGain = 2.0f;
           f.totalGain = 3.0f;
         }
       },
       [](const Burst& b, const PlanRun& r) {
         ASSERT_EQ(r.plan.mf.size(), 3u);
         for (int i = 0; i < 3; ++i) {
           EXPECT_EQ(r.plan.mf[i].data, b.frames[2 - i].data);
           EXPECT_FLOAT_EQ(r.plan.mf[i].sensorGain, 1.5f);
           EXPECT_FLOAT_EQ(r.plan.mf[i].ispGain, 2.0f);
           EXPECT_FLOAT_EQ(r.work[i].sensorGain, 3.0f);
           EXPECT_FLOAT_EQ(r.work[i].ispGain, 1.0f);
         }
         EXPECT_EQ(r.plan.fusion_num, 1);
         EXPECT_EQ(r.plan.mf_frame_count, 3);  // mode 9 takes at most 3
         EXPECT_EQ(r.param.ref_idx, 2);
       }},
      // Input mode 11: the dark group's first frame enters the bracket with its ADRC gain folded into
      // its ISP and total gains; the top group's frames are the candidates, last first.
      {"top-group mode folds the bracket frame's ADRC gain",
       {-2, 0, 0, 0},
       11,
       [](Burst& b, BRHDR_Param&) { b.frames[0].adrcGain = 2.0f; },
       [](const Burst& b, const PlanRun& r) {
         EXPECT_EQ(r.plan.fusion_num, 2);
         ASSERT_EQ(r.plan.hdr.size(), 2u);
         EXPECT_EQ(r.plan.hdr[0].data, b.frames[0].data);
         EXPECT_FLOAT_EQ(r.plan.hdr[0].adrcGain, 1.0f);
         EXPECT_FLOAT_EQ(r.plan.hdr[0].totalGain, 2.0f);
         // Without lens shading the folded gain moves on into the sensor gain.
         EXPECT_FLOAT_EQ(r.plan.hdr[0].sensorGain, 2.0f);
         ASSERT_EQ(r.plan.mf.size(), 3u);
         for (const _tag_RAWImage& f : r.plan.mf) EXPECT_NE(f.data, b.frames[0].data);
       }},
      // Input mode 11 with two dark frames: the bracket's dark frame is the one of its group nearest
      // the reference (frames 2 to 4; frame 1 is nearer than frame 0 to each), folded, and the EVs are
      // worked again: shutter 2.5 x ISP gain 2 against the reference's 10, one stop down. It takes no
      // sensor-gain rewrite.
      {"top-group mode takes the dark frame nearest the reference",
       {-2, -2, 0, 0, 0},
       11,
       [](Burst& b, BRHDR_Param&) { b.frames[1].adrcGain = 2.0f; },
       [](const Burst& b, const PlanRun& r) {
         ASSERT_EQ(r.status, kOk);
         EXPECT_EQ(r.plan.fusion_num, 2);
         ASSERT_EQ(r.plan.hdr.size(), 2u);
         EXPECT_EQ(r.plan.hdr[0].data, b.frames[1].data);
         EXPECT_FLOAT_EQ(r.plan.hdr[0].adrcGain, 1.0f);
         EXPECT_FLOAT_EQ(r.plan.hdr[0].ispGain, 2.0f);
         EXPECT_FLOAT_EQ(r.plan.hdr[0].totalGain, 2.0f);
         EXPECT_FLOAT_EQ(r.plan.hdr[0].sensorGain, 1.0f);
         EXPECT_FLOAT_EQ(r.plan.hdr[0].ev, -1.0f);
       }},
      // One group in input mode 3 whose matched candidates carry an ADRC gain of 4: a dark frame is
      // synthesised from the first matched candidate, 2 EV down, and opens the bracket.
      {"single-group bracket synthesises its dark frame",
       {0, 0, 0, 0},
       3,
       [](Burst& b, BRHDR_Param&) {
         for (_tag_RAWImage& f : b.frames) f.adrcGain = 4.0f;
       },
       [](const Burst& b, const PlanRun& r) {
         ASSERT_EQ(r.status, kOk);
         EXPECT_EQ(r.plan.fusion_num, 2);
         ASSERT_EQ(r.plan.hdr.size(), 2u);
         EXPECT_FLOAT_EQ(r.plan.hdr[0].ev, -2.0f);
         // Its pixels are its own copy of frame 2's (the first of the lower list).
         EXPECT_NE(r.plan.hdr[0].data, b.frames[2].data);
         EXPECT_EQ(r.plan.hdr[0].data[100], b.frames[2].data[100]);
         EXPECT_FALSE(r.plan.pre_mats[3].empty());
       }},
      // Input mode 4 keeps the host's reference: frame 2 is moved to the front of the multi-frame list.
      {"host reference moves to the front",
       {0, 0, 0},
       4,
       [](Burst&, BRHDR_Param& p) { p.ref_idx = 2; },
       [](const Burst& b, const PlanRun& r) {
         ASSERT_EQ(r.status, kOk);
         ASSERT_FALSE(r.plan.mf.empty());
         EXPECT_EQ(r.plan.mf[0].data, b.frames[2].data);
         EXPECT_EQ(r.param.ref_idx, 2);
       }},
      // ... and refuses a shot without one.
      {"no host reference in mode 4",
       {0, 0, 0},
       4,
       nullptr,
       [](const Burst&, const PlanRun& r) { EXPECT_EQ(r.status, kNoReference); }},
      // Input mode 0 takes at most 4 multi-frame frames below lux 360, 5 from there on.
      {"mode 0 below lux 360",
       {-2, 0, 0, 0, 0, 0},
       0,
       nullptr,
       [](const Burst&, const PlanRun& r) {
         EXPECT_EQ(r.plan.mf.size(), 5u);
         EXPECT_EQ(r.plan.mf_frame_count, 4);
       }},
      {"mode 0 from lux 360",
       {-2, 0, 0, 0, 0, 0},
       0,
       [](Burst& b, BRHDR_Param&) {
         for (_tag_RAWImage& f : b.frames) f.lLuxIndex = 360;
       },
       [](const Burst&, const PlanRun& r) { EXPECT_EQ(r.plan.mf_frame_count, 5); }},
      // Input mode 3 with a bracket: the reference takes the dark frame's record and pixels, brightened
      // by the 2 EV between them (shutter 2.5 of the dark frame, ISP gain 1 x 2^2).
      {"mode 3 merges the dark frame into the reference",
       {-2, 0, 0, 0},
       3,
       nullptr,
       [](const Burst& b, const PlanRun& r) {
         ASSERT_EQ(r.status, kOk);
         ASSERT_FALSE(r.plan.mf.empty());
         const _tag_RAWImage& ref = r.plan.mf[0];
         EXPECT_EQ(ref.data, b.frames[2].data);  // the lower list's first frame
         EXPECT_FLOAT_EQ(ref.shutter, 2.5f);
         EXPECT_FLOAT_EQ(ref.ispGain, 4.0f);
         EXPECT_FLOAT_EQ(ref.ev, 0.0f);
         for (int k : {0, 777, kW * kH - 1}) EXPECT_EQ(ref.data[k], b.pixels[0][k]) << k;
         EXPECT_FALSE(r.plan.low_ev_flag);
       }},
      // A camera mode of the list widens input mode 3's selection to three candidates and exchanges the
      // second matched candidate with the unmatched one: frame 4, the sharpest, can then be chosen.
      {"listed camera mode exchanges into the selection",
       {-2, 0, 0, 0, 0},
       3,
       [](Burst& b, BRHDR_Param& p) {
         p.cameramode = 1516;
         sharpen(b, 4);
       },
       [](const Burst& b, const PlanRun& r) {
         ASSERT_FALSE(r.plan.mf.empty());
         EXPECT_EQ(r.plan.mf[0].data, b.frames[4].data);
       }},
      {"unlisted camera mode keeps one candidate in the selection",
       {-2, 0, 0, 0, 0},
       3,
       [](Burst& b, BRHDR_Param&) { sharpen(b, 4); },
       [](const Burst& b, const PlanRun& r) {
         ASSERT_FALSE(r.plan.mf.empty());
         EXPECT_EQ(r.plan.mf[0].data, b.frames[3].data);
       }},
      // Camera mode 8201 widens a face that leaves the frame to the whole frame; others drop all faces.
      {"a face outside the frame in mode 8201",
       {-2, 0, 0},
       0,
       [](Burst&, BRHDR_Param& p) {
         static __tag_rect rects[2];
         rects[0] = {2, 2, 20, 20};
         rects[1] = {40, 10, kW + 5, 30};
         p.faces.lFaceNum = 2;
         p.faces.pFaceRects = rects;
         p.cameramode = 8201;
       },
       [](const Burst&, const PlanRun& r) {
         ASSERT_EQ(r.param.faces.lFaceNum, 2);
         const __tag_rect& f = r.param.faces.pFaceRects[1];
         EXPECT_EQ(f.left, 0);
         EXPECT_EQ(f.top, 0);
         EXPECT_EQ(f.right, kW);
         EXPECT_EQ(f.bottom, kH);
       }},
      {"a face outside the frame elsewhere",
       {-2, 0, 0},
       0,
       [](Burst&, BRHDR_Param& p) {
         static __tag_rect rects[1];
         rects[0] = {-1, 2, 20, 20};
         p.faces.lFaceNum = 1;
         p.faces.pFaceRects = rects;
       },
       [](const Burst&, const PlanRun& r) { EXPECT_EQ(r.param.faces.lFaceNum, 0); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    Burst b = burst_of(road.evs);
    const PlanRun r = run_road(road, b);
    if (road.expect) road.expect(b, r);
  }
}

// The host's reference query in input mode 3: two exposures, the top group's frames 1 to 5, of which
// only 2 and 5 are sharp, and alike. The candidates are 4, 3, 2, 1 (matched) and 5; the exchange puts 5
// second ([4, 5, 2, 1, 3]) and the sharper of two equals is the earlier one: frame 5. The third lens
// exchanges once more ([4, 2, 5, 1, 3]): frame 2.
TEST(BurstPlan, ReferenceQueryExchangesOnceOrTwiceByLens) {
  Burst b = burst_of({-2, 0, 0, 0, 0, 0});
  for (int k : {1, 3, 4}) std::fill(b.pixels[k].begin(), b.pixels[k].end(), uint16_t{4000});
  b.pixels[5] = b.pixels[2];
  const struct {
    int camera_lens;
    int reference;
  } cases[] = {{0, 5}, {1, 5}, {3, 2}};
  for (const auto& c : cases) {
    SelectRefArgs args;
    args.camera_lens = c.camera_lens;
    args.input_mode = 3;
    EXPECT_EQ(selectrefindex(&b.frames, &args), c.reference) << "lens " << c.camera_lens;
  }
}

// The reference query's PSL rescale: one exposure, input mode 3, frames 0 and 1 matched (ADRC gain
// a) and frame 2 not, all at ISP gain 3. Frames 0 and 1 are alike and strongly textured, but bright
// enough that frame selection's gray (green pair x rounded ISP gain >> 5) clips them flat at gain 3;
// frame 2 is dark and faintly textured. With a <= 3 the matched frames' ISP gain becomes 3 / a (2 after
// rounding for a = 2), their texture shows and the earlier of the two equals in the exchanged order
// [1, 2, 0] wins: frame 1. With a = 4 nothing is rescaled and only frame 2 has texture.
TEST(BurstPlan, ReferenceQueryRescalesASingleExposuresMatchedFrames) {
  const struct {
    float adrc_gain;
    int reference;
  } cases[] = {{2.0f, 1}, {3.0f, 1}, {4.0f, 2}};
  for (const auto& c : cases) {
    Burst b = burst_of({0, 0, 0});
    for (int k = 0; k < kW * kH; ++k) {
      const int t = (k * 37) % 97;
      b.pixels[0][k] = b.pixels[1][k] = static_cast<uint16_t>(1360 + t * 7);
      b.pixels[2][k] = static_cast<uint16_t>(400 + t);
    }
    for (_tag_RAWImage& f : b.frames) f.ispGain = 3.0f;
    b.frames[0].adrcGain = b.frames[1].adrcGain = c.adrc_gain;
    SelectRefArgs args;
    args.input_mode = 3;
    EXPECT_EQ(selectrefindex(&b.frames, &args), c.reference) << "ADRC gain " << c.adrc_gain;
  }
}

}  // namespace
}  // namespace vorta
