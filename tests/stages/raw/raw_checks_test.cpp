// The RAW stages' fatal checks: each names the expression as the stage writes it, the function that
// was called and the stage family's source name.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "image/mqv/mat.h"
#include "stages/raw/demosaic.h"
#include "stages/raw/frame_select.h"
#include "stages/raw/homography.h"
#include "stages/raw/lens_shading.h"
#include "stages/raw/previews.h"
#include "stages/raw/raw_warp.h"
#include "stages/raw/white_balance.h"

namespace vorta {
namespace {

// One row of a death-test table: a call expected to abort and the message it must leave. A test
// builds all its rows before any of them runs, so building the table triggers no check.
struct Check {
  const char* call;
  // The lambdas stored here capture the test's locals by reference, so those locals must stay in
  // scope until expect_lines has returned.
  std::function<void()> run;
  // A regular expression, so literal parentheses, stars and bars are escaped. It is searched for
  // within the output and need not cover all of it: some rows match the line number with [0-9]+,
  // others stop at the colon after the source name. That way, moving a check within its source
  // breaks no row.
  const char* expected;
};

// Runs the rows in order. A row that fails doesn't stop the later ones, because EXPECT_DEATH
// records a non-fatal failure.
void expect_lines(const std::vector<Check>& checks) {
  for (const Check& c : checks) {
    // Every row fails at the same source line below, so this label is what tells them apart in a
    // failure report.
    SCOPED_TRACE(c.call);
    // The call runs in a child process, so an abort leaves the test alive and changes to the
    // captured objects don't reach later rows. The row passes only if the child dies and its
    // stderr matches; a call that returns normally is a failure.
    EXPECT_DEATH(c.run(), c.expected);
  }
}

// The DeathTest suffix makes googletest run this suite ahead of ordinary ones, before other tests
// can start threads that would make forking unreliable.
TEST(RawChecksDeathTest, WarpsGainsAndShading) {
  // Three entries get past the !homo.empty() half of the condition, so it is the size test, 3 >=
  // 9, that fails.
  const std::vector<double> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1}, short_homo = {1, 0, 0};
  // The messages spell a type as depth | ((channels - 1) << 3). For one float channel that is 5 |
  // (0 << 3) = 5, which f32 satisfies and s16 does not.
  mqv::Mat f32(4, 4, mqv::MQV_32FC1), s16(4, 4, mqv::MQV_16SC1), u8(4, 4, mqv::MQV_8UC1);
  // map_y has two rows against a 64-row raw, which trips the row comparison in
  // warp_rawimage_short; the .* in that row's pattern accepts the rest of the condition.
  mqv::Mat raw(64, 64, mqv::MQV_16UC1), out, map_x, map_y(2, 2, mqv::MQV_32SC1);
  __tag_rect rect{0, 0, 4, 4};
  const float gains[3] = {1, 1, 1};
  // 33 * 32 = 1056, one column beyond the largest table that passes, 32 * 32 = 1024.
  _tag_ZEL_LenshadingTable big;
  big.lsc_w = 33;
  big.lsc_h = 32;
  // A zero width is enough to fail h > 0 && w > 0, whatever the height.
  _tag_ZEL_LenshadingTable empty;
  empty.lsc_w = 0;
  // 32 rows by 33 columns, so again 1056 entries against the limit of 1024.
  mqv::Mat lum, wide(32, 33, mqv::MQV_16SC1);
  const std::vector<Check> checks = {
      {"get_homo_offset, short", [&] { get_homo_offset(short_homo, f32, f32); },
       "Assert occurs: \\(!homo.empty\\(\\)\\) && homo.size\\(\\) >= 9, at "
       "get_homo_offset:raw_process:[0-9]+: "},
      {"get_homo_offset, offsetX", [&] { get_homo_offset(identity, s16, f32); },
       "Assert occurs: offsetX.type\\(\\) == \\(\\(5\\) \\| \\(\\(1 - 1\\) << 3\\)\\), at "
       "get_homo_offset:raw_process:"},
      {"get_homo_offset, offsetY", [&] { get_homo_offset(identity, f32, s16); },
       "Assert occurs: offsetY.type\\(\\) == \\(\\(5\\) \\| \\(\\(1 - 1\\) << 3\\)\\), at "
       "get_homo_offset:raw_process:"},
      {"get_croprect", [&] { get_croprect(f32, s16, rect); },
       "Assert occurs: offsetX.type\\(\\) == \\(\\(5\\) \\| \\(\\(1 - 1\\) << 3\\)\\) && offsetX.type\\(\\) "
       "== "
       "offsetY.type\\(\\), at get_croprect:raw_process:"},
      {"convert2Maps", [&] { convert2Maps(s16, f32, map_x, map_y); },
       "Assert occurs: offsetX.type\\(\\) == \\(\\(5\\) \\| \\(\\(1 - 1\\) << 3\\)\\), at "
       "convert2Maps:raw_process:"},
      {"warp_rawimage_short", [&] { warp_rawimage_short(raw, out, map_y, map_y); },
       "Assert occurs: mapX.rows == gh .*, at warp_rawimage_short:raw_process:"},
      {"apply_awbgain_scale",
       [&] {
         mqv::Mat image(4, 4, mqv::MQV_16SC1);
         // The 4 after the gains is the Bayer pattern, one above the highest value that
         // green_equilibrate accepts, 3.
         apply_awbgain_scale(image, gains, 4, 1.0f, 14, 14, false);
       },
       "Error occurs \\(Bad argument\\) at apply_awbgain_scale:raw_process:[0-9]+: Unknown "
       "u32PixelArrayFormat  "
       "%d"},
      {"split_color_lum_shading", [&] { split_color_lum_shading(&empty, lum, gains); },
       "Assert occurs: h > 0 && w > 0, at split_color_lum_shading:raw_process:"},
      {"lsc_resize", [&] { lsc_resize(&big, out, 0, gains); },
       "Assert occurs: Ws \\* Hs <= 1024, at lsc_resize:raw_process:"},
      {"lumshading_resize", [&] { lumshading_resize(wide, out); },
       "Assert occurs: src_w \\* src_h <= 1024, at lumshading_resize:raw_process:"},
  };
  expect_lines(checks);
}

TEST(RawChecksDeathTest, SelectionPreviewsAndAlignment) {
  std::vector<uint16_t> pixels(64 * 64, 100);
  // The record only points at the samples in pixels, so that vector must outlive it and must not
  // be resized. The step is in bytes: 64 samples * 2 = 128.
  _tag_RAWImage frame;
  frame.data = pixels.data();
  frame.i32Width = frame.i32Height = 64;
  frame.step = 128;
  frame.depth = 10;
  // The copy shares the same samples and differs only in depth, so the shift check is the one it
  // reaches with the valid ratio 2.
  _tag_RAWImage shallow = frame;
  shallow.depth = 8;
  // 32 is 64 / 2, the right output size for a ratio of 2.
  mqv::Mat gray(32, 32, mqv::MQV_8UC1), gray16(32, 32, mqv::MQV_16UC1), out;
  // Each output breaks one size rule for the 16x16 source. small needs 4 * 5 = 20 rows but its 4
  // columns fit; narrow fits in rows and needs 20 columns.
  mqv::Mat src(16, 16, mqv::MQV_16SC1), small(5, 4, mqv::MQV_8UC3), narrow(4, 5, mqv::MQV_8UC3);
  // At 4x4 these fit exactly, 16 >= 4 * 4, so the calls get past the size checks to the type or
  // pattern check. Depth 0 is 8-bit unsigned and depth 2 is 16-bit unsigned.
  mqv::Mat u16c3(4, 4, mqv::MQV_16UC3), u8c3(4, 4, mqv::MQV_8UC3), two;
  const float gains[3] = {1, 1, 1};
  // Eight entries, one short of the nine required.
  std::vector<double> short_homo(8, 0.0);
  const std::vector<double> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  uint32_t hist[256];
  __tag_rect rect{};
  // A message names the function that holds the check, not always the one called: matchHistogram
  // passes its images on to getHist, so its row expects getHist. The selection and alignment
  // helpers report align as their source, the previews raw_process.
  const std::vector<Check> checks = {
      {"RAWImage_G_downsample, ratio", [&] { RAWImage_G_downsample(frame, gray, 3); },
       "Assert occurs: down_ratio == 2 \\|\\| down_ratio == 4, at RAWImage_G_downsample:raw_process:"},
      {"RAWImage_G_downsample, depth", [&] { RAWImage_G_downsample(shallow, gray, 2); },
       "Assert occurs: shift >= 0, at RAWImage_G_downsample:raw_process:"},
      {"spit_raw_bgr_down4, rows",
       [&] { spit_raw_bgr_down4(src, small, two, gains, 0, 1.0f, 64, 10, false); },
       "Assert occurs: src_h >= \\(4 \\* dst_h\\), at spit_raw_bgr_down4:raw_process:"},
      {"spit_raw_bgr_down4_uchar, columns", [&] { spit_raw_bgr_down4_uchar(src, narrow, gains, 0, 64, 10); },
       "Assert occurs: src_w >= \\(4 \\* dst_w\\), at spit_raw_bgr_down4_uchar:raw_process:"},
      {"spit_raw_bgr_down4_lsc, type",
       [&] { spit_raw_bgr_down4_lsc(src, u16c3, two, gains, 0, 1.0f, 64, 10, false, mqv::Mat()); },
       "Assert occurs: dst.depth\\(\\) == 0 && dst.channels\\(\\) == 3, at "
       "spit_raw_bgr_down4_lsc:raw_process:"},
      {"spit_raw_bgr_down4_linear10, type",
       [&] { spit_raw_bgr_down4_linear10(src, u8c3, gains, 0, 1.0f, 64, 10, false); },
       "Assert occurs: dst.depth\\(\\) == 2 && dst.channels\\(\\) == 3, at "
       "spit_raw_bgr_down4_linear10:raw_process:"},
      {"spit_raw_bgr_down4_export2, pattern",
       [&] { spit_raw_bgr_down4_export2(src, u8c3, two, two, gains, 7, 1.0f, 64, 10, mqv::Mat()); },
       "Error occurs \\(Bad argument\\) at spit_raw_bgr_down4_export2:raw_process:[0-9]+: wrong input bayer"},
      {"InitHomoMatrix", [&] { InitHomoMatrix(short_homo); },
       "Assert occurs: pHomoMatrix.size\\(\\) >= 9, at InitHomoMatrix:align:"},
      {"getHist", [&] { getHist(hist, gray16); },
       "Assert occurs: src.depth\\(\\) == 0 && src.channels\\(\\) == 1, at getHist:align:"},
      {"matchHistogram", [&] { matchHistogram(gray, gray16); },
       "Assert occurs: src.depth\\(\\) == 0 && src.channels\\(\\) == 1, at getHist:align:"},
      {"get_warp_croprect, homography", [&] { get_warp_croprect(gray, out, short_homo, &rect); },
       "Assert occurs: homo_matrix.size\\(\\) >= 9, at get_warp_croprect:align:"},
      {"get_warp_croprect, type", [&] { get_warp_croprect(gray16, out, identity, &rect); },
       "Assert occurs: src.type\\(\\) == \\(\\(0\\) \\| \\(\\(1 - 1\\) << 3\\)\\), at "
       "get_warp_croprect:align:"},
  };
  expect_lines(checks);
}

// A preview call with two faults reports the first in a fixed order: the rows, the columns, the
// output's type, then the Bayer pattern.
TEST(RawChecksDeathTest, PreviewsReportTheirFirstFault) {
  // large fails both size rules, 16 < 20, and its 8-bit type is also wrong for
  // spit_raw_bgr_down4_linear10, which wants depth 2. narrow passes the row rule, so the column
  // check is the first it can fail.
  mqv::Mat src(16, 16, mqv::MQV_16SC1), large(5, 5, mqv::MQV_8UC3), narrow(4, 5, mqv::MQV_8UC3);
  mqv::Mat u16c3(4, 4, mqv::MQV_16UC3), u8c3(4, 4, mqv::MQV_8UC3), two;
  const float gains[3] = {1, 1, 1};
  const float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The process dies at the first failed check, so the message shows which one ran first; swapping
  // two checks in a preview would break its row. Pattern 7 is invalid too, but must stay
  // unreported while the output type is wrong.
  const std::vector<Check> checks = {
      {"spit_raw_bgr_down4, rows and columns",
       [&] { spit_raw_bgr_down4(src, large, two, gains, 0, 1.0f, 64, 10, false); },
       "Assert occurs: src_h >= \\(4 \\* dst_h\\), at spit_raw_bgr_down4:raw_process:"},
      {"spit_raw_bgr_down4_linear10, rows and type",
       [&] { spit_raw_bgr_down4_linear10(src, large, gains, 0, 1.0f, 64, 10, false); },
       "Assert occurs: src_h >= \\(4 \\* dst_h\\), at spit_raw_bgr_down4_linear10:raw_process:"},
      {"spit_raw_bgr_down4_linear10, columns and type",
       [&] { spit_raw_bgr_down4_linear10(src, narrow, gains, 0, 1.0f, 64, 10, false); },
       "Assert occurs: src_w >= \\(4 \\* dst_w\\), at spit_raw_bgr_down4_linear10:raw_process:"},
      {"spit_raw_bgr_down4_linear10, type and pattern",
       [&] { spit_raw_bgr_down4_linear10(src, u8c3, gains, 7, 1.0f, 64, 10, false); },
       "Assert occurs: dst.depth\\(\\) == 2 && dst.channels\\(\\) == 3, at "
       "spit_raw_bgr_down4_linear10:raw_process:"},
      {"spit_raw_bgr_down4, type and pattern",
       [&] { spit_raw_bgr_down4(src, u16c3, two, gains, 7, 1.0f, 64, 10, false); },
       "Assert occurs: dst.depth\\(\\) == 0 && dst.channels\\(\\) == 3, at spit_raw_bgr_down4:raw_process:"},
      {"spit_raw_bgr_down4_ccm, type and pattern",
       [&] { spit_raw_bgr_down4_ccm(src, u16c3, two, gains, 7, 1.0f, 64, 15, matrix, true); },
       "Assert occurs: dst.depth\\(\\) == 0 && dst.channels\\(\\) == 3, at "
       "spit_raw_bgr_down4_ccm:raw_process:"},
      {"spit_raw_bgr_down4_lsc, type and pattern",
       [&] { spit_raw_bgr_down4_lsc(src, u16c3, two, gains, 7, 1.0f, 64, 10, false, mqv::Mat()); },
       "Assert occurs: dst.depth\\(\\) == 0 && dst.channels\\(\\) == 3, at "
       "spit_raw_bgr_down4_lsc:raw_process:"},
      {"spit_raw_bgr_down4_export2, type and pattern",
       [&] { spit_raw_bgr_down4_export2(src, u16c3, two, two, gains, 7, 1.0f, 64, 10, mqv::Mat()); },
       "Assert occurs: dst.depth\\(\\) == 0 && dst.channels\\(\\) == 3, at "
       "spit_raw_bgr_down4_export2:raw_process:"},
      {"spit_raw_bgr_down4_uchar, type and pattern",
       [&] { spit_raw_bgr_down4_uchar(src, u16c3, gains, 7, 64, 10); },
       "Assert occurs: dst.depth\\(\\) == 0 && dst.channels\\(\\) == 3, at "
       "spit_raw_bgr_down4_uchar:raw_process:"},
  };
  expect_lines(checks);
}

TEST(RawChecksDeathTest, DemosaicAndGreens) {
  // f32 is neither of the two accepted raw types, 16-bit signed (3) or 16-bit unsigned (2). raw is
  // a 16-bit image, leaving the pattern as the fault in the green_equilibrate row.
  mqv::Mat f32(8, 8, mqv::MQV_32FC1), raw(8, 8, mqv::MQV_16UC1), out(8, 8, mqv::MQV_16UC3),
      scratch(8, 8, mqv::MQV_16UC1);
  // makeDemosaic fails inside Base_Demosaic, so that name is expected, with demosaic as the
  // source. Pattern -1 lies just below the valid range 0 to 3.
  const std::vector<Check> checks = {
      {"makeDemosaic", [&] { raw_engine::makeDemosaic(f32, out, 0, 0); },
       "Assert occurs: raw_img.type\\(\\) == \\(\\(3\\) \\| \\(\\(1 - 1\\) << 3\\)\\) \\|\\| "
       "raw_img.type\\(\\) == "
       "\\(\\(2\\) \\| \\(\\(1 - 1\\) << 3\\)\\), at Base_Demosaic:demosaic:"},
      {"green_equilibrate", [&] { raw_engine::green_equilibrate(raw, scratch, 0.6f, -1); },
       "Assert occurs: pat >= 0 && pat <= 3, at green_equilibrate:rawEngine:"},
  };
  expect_lines(checks);
}

}  // namespace
}  // namespace vorta
