// The ghost stages' own lines: their markers at each log level, and the texts of their fatal checks.

#include <gtest/gtest.h>

#include <functional>
#include <opencv2/imgproc.hpp>
#include <string>

#include "image/imgproc/dis_flow.h"
#include "image/mqv/log.h"
#include "stages/ghosts/dis_rect_align.h"
#include "stages/ghosts/ghost_area_pyramid.h"
#include "stages/ghosts/ghost_regions.h"
#include "stages/ghosts/hard_mask_refine.h"

namespace vorta {
namespace {

// type & 7 keeps the depth bits and the view has one channel, so it matches m for the one-channel
// types used here. It points at m's data, so setTo writes m's own pixels.
mqv::Mat filled(int rows, int cols, int type, double value) {
  mqv::Mat m(rows, cols, type);
  cv::Mat view(rows, cols, CV_MAKETYPE(type & 7, 1), m.data, m.step);
  view.setTo(value);
  return m;
}

// One highlight region overlapped by a ghost region: every label of the check is written.
void overlapping_highlight_ghost() {
  mqv::Mat highlight = filled(30, 40, mqv::MQV_8UC1, 0), ghost = filled(30, 40, mqv::MQV_8UC1, 0);
  cv::Mat h(30, 40, CV_8UC1, highlight.data), g(30, 40, CV_8UC1, ghost.data);
  h(cv::Rect(5, 5, 10, 10)).setTo(255);
  // The highlight covers columns and rows 5 to 14, the ghost columns 8 to 17 and rows 8 to 13: 42
  // pixels overlap, and three ghost columns stick out on the right.
  g(cv::Rect(8, 8, 10, 6)).setTo(255);
  check_highlight_ghost(highlight.data, ghost.data, 40, 30, 40);
}

// The searching mode's second flow: a blob gives a second rectangle, an empty mask none at all. The
// second maps are x2_rows x x2_cols and y2_rows x y2_cols (0 for an empty map).
void second_flow(bool with_blob, int x2_rows = 48, int x2_cols = 64, int y2_rows = 48, int y2_cols = 64) {
  const int rows = 48, cols = 64;
  mqv::Mat mask = filled(rows, cols, mqv::MQV_8UC1, 0);
  if (with_blob) cv::Mat(rows, cols, CV_8UC1, mask.data)(cv::Rect(8, 8, 16, 16)).setTo(255);
  mqv::Mat x = filled(rows, cols, mqv::MQV_32FC1, 0), y = filled(rows, cols, mqv::MQV_32FC1, 0);
  auto map = [](int r, int c) { return r > 0 && c > 0 ? filled(r, c, mqv::MQV_32FC1, 0) : mqv::Mat(); };
  mqv::Mat x2 = map(x2_rows, x2_cols), y2 = map(y2_rows, y2_cols);
  const mqv::Mat gray = filled(rows, cols, mqv::MQV_8UC1, 80);
  // All four images are the same flat gray and the first maps are zero, so the blob and the sizes
  // of the second maps alone tell the calls apart.
  const DisFlowImages pair = {gray, gray, gray, gray};
  const DisRectOptions options = {
      .tag = "norm_mid", .grid = 8, .whole_image = true, .check_area = true, .second_rect_search = true};
  uint8_t exceeded = 0;
  auto dis = mqv::DISOpticalFlow::create(1);
  dis_rectalign(nullptr, *dis, mask, pair, x, y, options, {&x2, &y2, &exceeded});
}

struct Line {
  const char* call;
  std::function<void()> run;
  int level;
  const char* expected;  // a line of the log, or of the fatal report
  bool present;
};

TEST(GhostLines, MarkersAtEachLevelAndFatalTexts) {
  // Each row runs its call afresh and looks for one text. A trailing newline makes a label match
  // to its end, while a bare prefix such as "check_hl_" rules out a whole family at once. In the
  // refusal rows an empty X2 also differs in size from the 48 by 64 Y2, yet only N2 may appear. A
  // 16 by 16 X2 beside that Y2 gives N3; two 16 by 16 maps agree with each other but not with the
  // mask, which gives N4.
  const Line lines[] = {
      {"check_highlight_ghost", overlapping_highlight_ghost, 0, "I/QB: check_hl_0\n", true},
      {"check_highlight_ghost", overlapping_highlight_ghost, 0, "I/QB: check_hl_equal\n", true},
      {"check_highlight_ghost", overlapping_highlight_ghost, 0, "I/QB: check_hl_5\n", true},
      {"check_highlight_ghost", overlapping_highlight_ghost, 0, "I/QB: check_hl_6\n", true},
      {"check_highlight_ghost", overlapping_highlight_ghost, -1, "check_hl_", false},
      {"dis_rectalign, second rectangle", [] { second_flow(true); }, 0, "I/QB: L1\n", true},
      {"dis_rectalign, second rectangle", [] { second_flow(true); }, 0, "I/QB: NI1\n", true},
      {"dis_rectalign, second rectangle", [] { second_flow(true); }, 0, "I/QB: NI6\n", true},
      {"dis_rectalign, second rectangle", [] { second_flow(true); }, 0, "I/QB: L2\n", true},
      {"dis_rectalign, second rectangle", [] { second_flow(true); }, -1, "I/QB: NI", false},
      {"dis_rectalign, no second rectangle", [] { second_flow(false); }, 0, "I/QB: N1\n", true},
      {"dis_rectalign, no second rectangle", [] { second_flow(false); }, -1, "I/QB: N1\n", false},
      // The refusals in their order: each input also breaks the next rule, and only the first is told.
      {"dis_rectalign, no rectangle, empty X2", [] { second_flow(false, 0, 0); }, 0, "I/QB: N1\n", true},
      {"dis_rectalign, no rectangle, empty X2", [] { second_flow(false, 0, 0); }, 0, "I/QB: N2\n", false},
      {"dis_rectalign, empty X2", [] { second_flow(true, 0, 0); }, 0, "I/QB: N2\n", true},
      {"dis_rectalign, empty X2", [] { second_flow(true, 0, 0); }, 0, "I/QB: N3\n", false},
      {"dis_rectalign, small X2 beside Y2", [] { second_flow(true, 16, 16); }, 0, "I/QB: N3\n", true},
      {"dis_rectalign, small X2 beside Y2", [] { second_flow(true, 16, 16); }, 0, "I/QB: N4\n", false},
      {"dis_rectalign, small X2 and Y2", [] { second_flow(true, 16, 16, 16, 16); }, 0, "I/QB: N4\n", true},
      {"dis_rectalign, small X2 and Y2", [] { second_flow(true, 16, 16, 16, 16); }, -1, "I/QB: N4\n", false},
  };
  // The level is a global shared with the other tests of the program, so it is put back after the
  // loop. The check inside is an EXPECT, because a failing ASSERT would return before that.
  const int saved = mqv::default_loglevel.load();
  for (const Line& l : lines) {
    SCOPED_TRACE(std::string(l.call) + " at level " + std::to_string(l.level) + ": " + l.expected);
    mqv::default_loglevel = l.level;
    ::testing::internal::CaptureStderr();
    l.run();
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.find(l.expected) != std::string::npos, l.present) << text;
  }
  mqv::default_loglevel = saved;
}

// googletest runs suites whose names end in DeathTest ahead of the others. EXPECT_DEATH makes the
// call in a child process, so the fatal check ends only the child and the loop goes on.
TEST(GhostLinesDeathTest, FatalChecksNameTheirExpressionFunctionAndFile) {
  GhostPyramidInputs in;
  // A negative id ends the process, whereas an id past the last frame returns kInvalidArgument, as
  // the pyramid tests check.
  in.ref_id = -1;
  GhostMaps out;
  // green is 4 by 4, so the source needs 16 by 16. raw has 15 rows and fails the row check; narrow
  // passes that with 16 rows and fails on its 15 columns.
  mqv::Mat raw(15, 16, mqv::MQV_16SC1), narrow(16, 15, mqv::MQV_16SC1), green(4, 4, mqv::MQV_16SC1);
  // The expected texts are regular expressions, hence the escaped parentheses and star. The first
  // accepts any line number, the other two fix theirs.
  const struct {
    const char* call;
    std::function<void()> run;
    const char* expected;
  } checks[] = {
      {"calc_ghost_area_pyramid",
       [&] { static_cast<void>(calc_ghost_area_pyramid(in, effect_param{}, out)); },
       "E/QB: Assert occurs: ref_id >= 0, at calc_ghost_area_pyramid:deghost:[0-9]+: "},
      {"downsample4_G, rows", [&] { downsample4_G(raw, green, ZBP_RGGB, 12); },
       "E/QB: Assert occurs: src_h >= \\(4 \\* dst_h\\), at downsample4_G:deghost:1848: "},
      {"downsample4_G, columns", [&] { downsample4_G(narrow, green, ZBP_RGGB, 12); },
       "E/QB: Assert occurs: src_w >= \\(4 \\* dst_w\\), at downsample4_G:deghost:1849: "},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.call);
    EXPECT_DEATH(c.run(), c.expected);
  }
}

}  // namespace
}  // namespace vorta
