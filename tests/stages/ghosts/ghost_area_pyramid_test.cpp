/*
 * Runs calc_ghost_area_pyramid on small synthetic brackets and checks which of its maps the moving
 * square lands in. Scene draws the frames and packs them into GhostPyramidInputs with the last
 * frame as reference; a test sets its fields first and then calls inputs(). Frames come from fixed
 * seeds, so repeated calls give the same pixels. Most checks ask for a share of covered pixels
 * rather than an exact mask, and maps that must stay empty are checked for zero.
 */
#include "stages/ghosts/ghost_area_pyramid.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "image/mqv/cv_view.h"

namespace vorta {
namespace {

constexpr int kRows = 120, kCols = 160;  // the small size: a quarter of the frame per side
// Three frames are the most that fit: place(2) spans columns 80 to 139 of 160, while a fourth
// square would end at column 169.
constexpr int kSquare = 60, kShift = 30;

// The view shares out's pixels and already has m's size and type, so copyTo fills out instead of
// allocating a new buffer.
mqv::Mat mqv_copy(const cv::Mat& m) {
  mqv::Mat out(m.rows, m.cols, m.type());
  m.copyTo(mqv::cvView(out));
  return out;
}

// A smooth textured background with fresh sensor noise per frame and, optionally, a square that
// moves by kShift pixels to the right from each frame to the next.
struct Scene {
  int frames = 2;
  bool square = true;
  int square_value = -1;  // -1: a dark checker texture
  int square_highlight =
      -1;  // the square in the highlight grays (their channel maxima); -1: as in the others
  uint32_t seed = 5;

  cv::Mat background() const {
    cv::Mat b(kRows, kCols, CV_8UC1);
    // A generator made anew from the seed gives each call the same background, so frames differ
    // only by the noise and the square.
    cv::RNG rng(seed);
    rng.fill(b, cv::RNG::UNIFORM, 70, 170);
    cv::GaussianBlur(b, b, cv::Size(9, 9), 4);
    return b;
  }
  cv::Mat frame(int i) const {
    cv::Mat f = background();
    if (square) {
      const cv::Rect r = place(i);
      for (int y = r.y; y < r.y + r.height; ++y) {
        for (int x = r.x; x < r.x + r.width; ++x) {
          // The 30 pixel shift moves the checker by five 6-pixel tiles, an odd number, so where
          // neighbouring squares overlap each pixel swaps 20 and 45. At column 50, row 30, frame 0
          // is in tile 5 and gets 20, frame 1 is in tile 0 and gets 45. With an even number of
          // tiles the overlap would look static.
          f.at<uint8_t>(y, x) =
              square_value >= 0 ? square_value : (((x - r.x) / 6 + (y - r.y) / 6) % 2 ? 20 : 45);
        }
      }
    }
    // Signed 16-bit noise keeps its negative half, and the sum saturates only on the way back to 8
    // bits, so a 255 square ends at 255 or slightly below.
    cv::Mat noise(kRows, kCols, CV_16SC1);
    cv::RNG(seed * 31 + i).fill(noise, cv::RNG::NORMAL, 0, 2);
    cv::Mat wide;
    f.convertTo(wide, CV_16SC1);
    wide += noise;
    wide.convertTo(f, CV_8UC1);
    return f;
  }
  cv::Rect place(int i) const { return cv::Rect(20 + kShift * i, 30, kSquare, kSquare); }

  GhostPyramidInputs inputs() const {
    GhostPyramidInputs in;
    for (int i = 0; i < frames; ++i) {
      const mqv::Mat f = mqv_copy(frame(i));
      in.compare.push_back(f);
      in.matched.push_back(f);
      in.highlight.push_back(f);
      if (square_highlight >= 0) {
        // A fresh copy with the same noise lets the square be painted here without touching the
        // mats given to compare and matched.
        in.highlight.back() = mqv_copy(frame(i));
        mqv::cvView(in.highlight.back())(place(i)).setTo(square_highlight);
      }
      in.ev.push_back(0.0f);
      in.valid.push_back({0, 0, kCols, kRows});
    }
    if (frames == 3) in.matched.push_back(in.matched[0]);
    in.lsc_gain = mqv_copy(cv::Mat(kRows * 4, kCols * 4, CV_16UC1, cv::Scalar(1024)));
    in.ref_id = frames - 1;
    in.gain = 1.0f;
    in.lux_index = 200;
    return in;
  }
};

effect_param tuning() {
  effect_param e{};
  e.ghost_diff_thresh = 12;
  return e;
}

double coverage(const mqv::Mat& map, const cv::Rect& r) {
  return cv::countNonZero(mqv::cvView(map)(r)) / static_cast<double>(r.area());
}

TEST(GhostAreaPyramid, StaticNoisyBracketHasNoGhosts) {
  for (const int frames : {2, 3}) {
    Scene scene;
    scene.frames = frames;
    scene.square = false;
    GhostMaps out;
    ASSERT_EQ(calc_ghost_area_pyramid(scene.inputs(), tuning(), out), kOk);
    for (const mqv::Mat* m : {&out.ghost, &out.hl_ghost, &out.mid_hl_ghost, &out.total}) {
      ASSERT_EQ(m->rows, kRows);
      EXPECT_EQ(cv::countNonZero(mqv::cvView(*m)), 0) << frames;
    }
    EXPECT_EQ(out.hl_count, 0);
    EXPECT_EQ(out.mid_count, 0);
  }
}

TEST(GhostAreaPyramid, MovedSquareIsCovered) {
  for (const int frames : {2, 3}) {
    Scene scene;
    scene.frames = frames;
    GhostMaps out;
    ASSERT_EQ(calc_ghost_area_pyramid(scene.inputs(), tuning(), out), kOk);
    const cv::Rect in_ref = scene.place(frames - 1), before = scene.place(frames - 2);
    EXPECT_GE(coverage(out.ghost, in_ref), 0.9) << frames;
    EXPECT_GE(coverage(out.ghost, before), 0.9) << frames;
    EXPECT_GE(coverage(out.total, in_ref), 0.9) << frames;
    EXPECT_EQ(cv::countNonZero(mqv::cvView(out.hl_ghost)), 0);
    // The masks grow by a few pixels at every level, but stay near the square.
    const cv::Rect path = scene.place(0) | scene.place(frames - 1);
    // For three frames the path is 120 by 60 pixels and the bound 18000 of the 19200 map pixels;
    // for two it is 90 by 60 and 13500. The clear top 8 rows limit the growth more tightly, as the
    // square starts at row 30.
    EXPECT_LT(cv::countNonZero(mqv::cvView(out.ghost)), 2.5 * path.area());
    EXPECT_EQ(cv::countNonZero(mqv::cvView(out.ghost)(cv::Rect(0, 0, kCols, 8))), 0);
  }
}

TEST(GhostAreaPyramid, WhiteSquareIsAHighlightGhost) {
  Scene scene;
  scene.square_value = 255;
  GhostMaps out;
  out.hl_count = 3;  // the counters are added to
  ASSERT_EQ(calc_ghost_area_pyramid(scene.inputs(), tuning(), out), kOk);
  EXPECT_GE(coverage(out.hl_ghost, scene.place(1)), 0.9);
  EXPECT_GT(out.hl_count, 3);
  EXPECT_EQ(out.mid_count, 0);
  EXPECT_LT(coverage(out.ghost, scene.place(1)), 0.1);
  EXPECT_EQ(cv::countNonZero(mqv::cvView(out.mid_hl_ghost)), 0);
}

// A square whose gray stays below the threshold is a highlight ghost when one of its channels clips.
TEST(GhostAreaPyramid, AClippedChannelMakesAHighlightGhost) {
  struct Case {
    int highlight;
    bool moved;
  };
  // The gray is 220 in all three cases, so only the highlight image decides: 240 still leaves the
  // square in ghost, 255 moves it to hl_ghost.
  for (const Case c : {Case{-1, false}, Case{240, false}, Case{255, true}}) {
    Scene scene;
    scene.square_value = 220;
    scene.square_highlight = c.highlight;
    GhostMaps out;
    ASSERT_EQ(calc_ghost_area_pyramid(scene.inputs(), tuning(), out), kOk);
    const mqv::Mat& expected = c.moved ? out.hl_ghost : out.ghost;
    const mqv::Mat& other = c.moved ? out.ghost : out.hl_ghost;
    EXPECT_GE(coverage(expected, scene.place(1)), 0.9) << c.highlight;
    EXPECT_LT(coverage(other, scene.place(1)), 0.1) << c.highlight;
    EXPECT_EQ(out.hl_count > 0, c.moved) << c.highlight;
  }
}

TEST(GhostAreaPyramid, WhiteInTheMiddleFrameTooIsAMiddleFrameGhost) {
  Scene scene;
  scene.frames = 3;
  scene.square_value = 255;
  GhostMaps out;
  ASSERT_EQ(calc_ghost_area_pyramid(scene.inputs(), tuning(), out), kOk);
  EXPECT_GE(coverage(out.mid_hl_ghost, scene.place(2)), 0.9);
  EXPECT_GE(coverage(out.mid_hl_ghost, scene.place(1)), 0.9);
  EXPECT_GT(out.mid_count, 0);
  EXPECT_EQ(out.hl_count, 0);  // every pixel the reference pass moved went on to the middle frame's map
  EXPECT_EQ(cv::countNonZero(mqv::cvView(out.hl_ghost)), 0);
}

TEST(GhostAreaPyramid, FramesOutsideTheBracketOrTheContract) {
  Scene scene;
  GhostPyramidInputs in = scene.inputs();
  // Only the reference is left to work with, and the call still succeeds with zeroed maps.
  in.ev[0] = -9.0f;  // takes no part
  GhostMaps out;
  ASSERT_EQ(calc_ghost_area_pyramid(in, tuning(), out), kOk);
  EXPECT_EQ(cv::countNonZero(mqv::cvView(out.ghost)), 0);
  EXPECT_EQ(cv::countNonZero(mqv::cvView(out.diff)), 0);

  GhostMaps untouched;
  untouched.hl_count = 5;
  in = scene.inputs();
  // With the reference at index 0 the call returns kOk but leaves the maps unallocated and the
  // counter as it was.
  in.ref_id = 0;
  ASSERT_EQ(calc_ghost_area_pyramid(in, tuning(), untouched), kOk);
  EXPECT_TRUE(untouched.ghost.empty());
  EXPECT_EQ(untouched.hl_count, 5);

  in = scene.inputs();
  // Two frames allow the ids 0 and 1, so 2 is refused by status.
  in.ref_id = 2;
  EXPECT_EQ(calc_ghost_area_pyramid(in, tuning(), untouched), kInvalidArgument);
  in = scene.inputs();
  in.valid.pop_back();
  EXPECT_EQ(calc_ghost_area_pyramid(in, tuning(), untouched), kInvalidArgument);
}

}  // namespace
}  // namespace vorta
