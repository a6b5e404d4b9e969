// A run's frame geometry: the window around the crop, the zoom from the crop to the output and its
// stages' block sides, worked by hand for the default block geometry (padded block 544, border 16,
// warp window 800) and three stages of which the last zooms.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "modules/plev/plev_impl.h"

namespace vorta {
namespace {

struct Frames {
  plev::RunParams run;
  plev::AlignmentResults aligned;
  plev::Mat output;
};

void expectRect(const plev::Rect& r, const plev::Rect& want) {
  EXPECT_EQ(r.x, want.x);
  EXPECT_EQ(r.y, want.y);
  EXPECT_EQ(r.width, want.width);
  EXPECT_EQ(r.height, want.height);
}

Frames framesOf(int rows, int cols, int outRows, int outCols, plev::Rect crop) {
  Frames f;
  f.run.count = 2;
  f.run.left = crop.x, f.run.top = crop.y;
  f.run.right = crop.x + crop.width, f.run.bottom = crop.y + crop.height;
  for (int i = 0; i < f.run.count; ++i) f.aligned.input.emplace_back(rows, cols, hx::HX_16UC1);
  f.output = plev::Mat(outRows, outCols, hx::HX_16UC3);
  return f;
}

// The steps of modifyInput(), in its order.
Status frameGeometry(Frames& f, plev::FrameGeometry& sizes, plev::ZoomStages& zoom,
                     plev::BlockLayout& layout) {
  RETURN_IF_ERROR(plev::checkFrameSizes(f.run, f.output, f.aligned.input, sizes));
  zoom.ratio = plev::zoomRatio(f.run, sizes);
  plev::setZoomStages(f.run.plan, sizes, false, zoom, layout);
  return plev::cropWindow(f.run, layout.geo, f.aligned, sizes);
}

TEST(PlevFrameWindow, WindowZoomAndBlockSidesOfACrop) {
  struct Case {
    const char* name;
    int rows, cols, outRows, outCols;
    plev::Rect crop;
    plev::Rect window;  // the crop with 128 around it, at least a warp window, moved inside the frames
    float zoom;
    int lastSide, lastBorder;  // the last stage's padded block and border
  } cases[] = {
      {"no crop", 600, 800, 600, 800, {0, 0, 0, 0}, {0, 0, 800, 600}, 1, 544, 16},
      // 800 / 400 and 600 / 300.
      {"inside the frames, zoom 2",
       1200,
       1600,
       600,
       800,
       {400, 300, 400, 300},
       {272, 172, 800, 800},
       2,
       1088,
       32},
      // 600 / 400 = 1.5 and 452 / 300 = 1.5067, snapped to 1.5; the window moves left and up.
      {"at the corner, zoom 1.5",
       1000,
       1400,
       452,
       600,
       {1000, 700, 400, 300},
       {600, 200, 800, 800},
       1.5f,
       816,
       24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frames f = framesOf(c.rows, c.cols, c.outRows, c.outCols, c.crop);
    plev::FrameGeometry sizes;
    plev::ZoomStages zoom;
    plev::BlockLayout layout;
    ASSERT_EQ(frameGeometry(f, sizes, zoom, layout), kOk);
    expectRect(sizes.before_warp_rect, c.window);
    const plev::Rect crop = c.crop.width ? c.crop : plev::Rect(0, 0, c.cols, c.rows);
    expectRect(sizes.after_warp_rect, crop);
    EXPECT_EQ(sizes.brows, c.window.height);
    EXPECT_EQ(sizes.bcols, c.window.width);
    EXPECT_EQ(sizes.hrows * 2, c.window.height);
    EXPECT_EQ(sizes.lumcols, c.window.width >> plev::kBayerShift);
    EXPECT_EQ(zoom.ratio, c.zoom);
    EXPECT_EQ(zoom.count, 3);
    EXPECT_EQ(zoom.stage[0], 1);
    EXPECT_EQ(zoom.stage[2], c.zoom);
    EXPECT_EQ(layout.blksz[0], 544);
    EXPECT_EQ(layout.blksz[3], c.lastSide);
    EXPECT_EQ(layout.blocks.LPADSZ, c.lastSide);
    EXPECT_EQ(layout.blocks.LBORDER, c.lastBorder);
    EXPECT_EQ(layout.blocks.LBLOCKSZ, c.lastSide - 2 * c.lastBorder);
    EXPECT_EQ(layout.NPADSZ_IN, 544);
    EXPECT_EQ(layout.NPADSZ_OUT, 544);
    // Each frame's window is a view into the caller's frame.
    for (int i = 0; i < f.run.count; ++i) {
      EXPECT_EQ(f.aligned.input_ori[i].rows, c.rows);
      EXPECT_EQ(f.aligned.input[i].ptr<uint16_t>(0),
                f.aligned.input_ori[i].ptr<uint16_t>(c.window.y) + c.window.x);
    }
  }
}

TEST(PlevFrameWindow, FramesAndWindowsTheRunCannotHoldAreRefused) {
  struct Case {
    const char* name;
    int rows, cols, outRows;
    bool wholeImage;
    Status expected;
  } cases[] = {
      {"odd output", 600, 800, 599, false, kInvalidArgument},
      {"window below a padded block", 520, 800, 520, false, kInvalidArgument},
      {"the same window, whole-image fusion", 520, 800, 520, true, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frames f = framesOf(c.rows, c.cols, c.outRows, c.cols, {0, 0, 0, 0});
    f.run.plan.wholeImage = c.wholeImage;
    plev::FrameGeometry sizes;
    plev::ZoomStages zoom;
    plev::BlockLayout layout;
    EXPECT_EQ(frameGeometry(f, sizes, zoom, layout), c.expected);
  }
  Frames unequal = framesOf(600, 800, 600, 800, {0, 0, 0, 0});
  unequal.aligned.input[1] = plev::Mat(600, 802, hx::HX_16UC1);
  plev::FrameGeometry sizes;
  EXPECT_EQ(plev::checkFrameSizes(unequal.run, unequal.output, unequal.aligned.input, sizes),
            kInvalidArgument);
}

// The write-back of one 8 x 8 block (stage 1) whose core {2, 3, 4, 4} is its region at (2, 3): the
// raw variant (mode bits 9-11 equal to 2) puts the buffer's first image A into the output and the second
// B into the second picture, every other mode the other way round; without a network only the second
// picture is written. A zoom within 0.01 of 1 copies, a larger one resizes.
TEST(PlevFrameWindow, ABlockGoesBackToTheOutputsByItsModesPairing) {
  const int S = 8;
  std::vector<int16_t> buffer(2 * S * S * 3);
  for (size_t k = 0; k < buffer.size(); ++k)
    buffer[k] = static_cast<int16_t>(k < buffer.size() / 2 ? k : 5000 + k);
  const int16_t* A = buffer.data();
  const int16_t* B = buffer.data() + S * S * 3;
  const struct {
    int mode;
    float zoom;
    const int16_t* first;   // what the output's core holds, or null for untouched
    const int16_t* second;  // what the second picture's core holds, or null for resized
  } cases[] = {
      {3, 1.0f, B, A},       {3 | 0x400, 1.0f, A, B}, {3 | 0xC00, 1.0f, B, A},      {3 | 0x600, 1.0f, B, A},
      {7, 1.0f, nullptr, A}, {3, 1.005f, B, A},       {3, 1.02f, nullptr, nullptr},
  };
  constexpr int16_t kUntouched = 0x7777;
  for (const auto& c : cases) {
    plev::ModePlan plan;
    ASSERT_EQ(plev::decodeMode(c.mode, &plan), kOk) << c.mode;
    plev::BlockLayout layout;
    layout.blksz[1] = S;
    layout.blocks.core_rects = {{2, 3, 4, 4}};
    layout.blocks.block_rects = {{}, {{0, 0, S, S}}};
    plev::ZoomStages zoom;
    zoom.stage[1] = c.zoom;
    plev::Mat out[2] = {plev::Mat(12, 12, hx::HX_16SC3), plev::Mat(12, 12, hx::HX_16SC3)};
    for (plev::Mat& m : out) {
      for (int y = 0; y < 12; ++y) std::fill_n(m.ptr<int16_t>(y), 36, kUntouched);
    }
    plev::putBackBlock(plan, layout, zoom, buffer.data(), 0, 1, out[0], out[1]);
    for (int t = 0; t < 2; ++t) {
      const int16_t* want = t == 0 ? c.first : c.second;
      bool copied = true;
      for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 12; ++x) {
          const bool core = y >= 3 && y < 7 && x >= 2 && x < 6;
          for (int ch = 0; ch < 3; ++ch) {
            const int16_t v = out[t].ptr<int16_t>(y)[3 * x + ch];
            if (!core) {
              ASSERT_EQ(v, kUntouched) << "mode " << c.mode << ": outside the core";
            } else if (want) {
              ASSERT_EQ(v, want[3 * (y * S + x) + ch]) << "mode " << c.mode << ", picture " << t;
            } else if (c.mode == 7) {
              ASSERT_EQ(v, kUntouched) << "no network: the output is not written";
            } else {
              copied = copied && v == (t == 0 ? B : A)[3 * (y * S + x) + ch];
            }
          }
        }
      }
      if (!want && c.mode != 7) {
        EXPECT_FALSE(copied) << "zoom " << c.zoom << " resizes, picture " << t;
      }
    }
  }
}

}  // namespace
}  // namespace vorta
