// The geometry of a run: the input window around the crop, the zoom stages, the padded blocks that cut
// the output and their rectangles at every stage, and the write-back of a finished block.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "image/hx/error.h"
#include "image/hx/resize.h"
#include "modules/plev/cv_bridge.h"
#include "modules/plev/plev_impl.h"

namespace vorta::plev {
namespace {

constexpr int kWindowMargin = 128;
constexpr int kCount = 16;  // frames a window can hold
// One tolerance serves both the snapping of the ratio and the tests for a stage that does not
// zoom, so a stage checked as unchanged here is also copied without a resize.
constexpr float kUnitZoom = 0.01f;

// Under the default rounding mode ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
int roundEven(double v) { return static_cast<int>(std::nearbyint(v)); }
int clampTo(int v, int m) { return v < 0 ? 0 : std::min(v, m); }

}  // namespace

// Takes the larger of the two axis ratios, so that the zoomed crop covers the output on both axes.
// A crop of 1000 x 750 for an output of 2004 x 1500 gives 2.004 and 2, and the result then snaps
// to 2. Without a crop the ratio stays 1.
float zoomRatio(const RunParams& run, const FrameGeometry& sizes) {
  const bool log = run.verbose & kVerboseValues;
  float zoom_ratio = 1;
  if (run.bottom - run.top == sizes.uprows && run.right - run.left == sizes.upcols) return zoom_ratio;
  if (run.hasCrop()) {
    const float x_ratio = static_cast<float>(sizes.upcols) / static_cast<float>(run.right - run.left);
    const float y_ratio = static_cast<float>(sizes.uprows) / static_cast<float>(run.bottom - run.top);
    zoom_ratio = x_ratio < y_ratio ? y_ratio : x_ratio;
    if (log) {
      valueLine("x_ratio", static_cast<double>(x_ratio));
      valueLine("y_ratio", static_cast<double>(y_ratio));
      valueLine("zoom_ratio", static_cast<double>(zoom_ratio));
    }
  }
  // The snap stores the exact constant, which prepareBlockRects relies on when it compares the
  // ratio with 1.5f for equality.
  for (float snap : {2.0f, 1.5f, 1.0f}) {
    if (std::fabs(zoom_ratio - snap) < kUnitZoom) zoom_ratio = snap;
  }
  if (log) valueLine("zoom_ratio", static_cast<double>(zoom_ratio));
  return zoom_ratio;
}

// Splits the ratio over the stages and derives the block side at every stage boundary: stage k
// takes blocks of blksz[k] to blksz[k + 1]. It needs zoom.ratio to be set and at least two stages,
// since blksz[nstages - 2] is read.
void setZoomStages(const ModePlan& plan, const FrameGeometry& sizes, bool log, ZoomStages& zoom,
                   BlockLayout& layout) {
  const int nstages = zoom.count = plan.nstages;
  float* stage_zoom = zoom.stage;
  float max_cols[16] = {}, max_rows[16] = {};  // the stages' extents, for the log
  stage_zoom[0] = 1;
  stage_zoom[1] = plan.middleZoom;
  // The last stage makes up what the middle one leaves: with three stages, ratio 1.5 and middle
  // zoom 2 give 1, 2, 0.75.
  stage_zoom[nstages - 1] = zoom.ratio / stage_zoom[0] / plan.middleZoom;
  // The swap has to come before the extents and block sides below, which are computed from the
  // final order of the stages.
  if (plan.swapZoomStages) std::swap(stage_zoom[0], stage_zoom[nstages - 1]);
  max_cols[nstages] = static_cast<float>(sizes.upcols);
  max_rows[nstages] = static_cast<float>(sizes.uprows);
  for (int k = nstages; k >= 1; --k) {
    max_cols[k - 1] = max_cols[k] / stage_zoom[k - 1];
    max_rows[k - 1] = max_rows[k] / stage_zoom[k - 1];
  }
  const int P = layout.geo.PADSZ;
  // PADSZ is the side after stage 0, so the side before it is found by division and the later ones
  // by multiplication. Halving, rounding and doubling keeps the sides even: PADSZ 128 with a first
  // zoom of 1.5 gives 85.33, then 43, then 86.
  layout.blksz[0] = 2 * roundEven(P / stage_zoom[0] * 0.5);
  layout.blksz[1] = P;
  for (int k = 1; k < nstages; ++k)
    layout.blksz[k + 1] = 2 * roundEven(stage_zoom[k] * layout.blksz[k] * 0.5);
  layout.blocks.LPADSZ = layout.blksz[nstages];
  // The border grows with the last stage alone. If PADSZ 128 and BORDER 16 enter a last zoom of 2,
  // the output block is 256 with a border of 32, which leaves a core of 192. The core must stay
  // positive, because prepareBlockRects divides by it and steps by it.
  layout.blocks.LBORDER = roundEven(stage_zoom[nstages - 1] * layout.geo.BORDER);
  layout.blocks.LBLOCKSZ = layout.blocks.LPADSZ - 2 * layout.blocks.LBORDER;
  layout.NPADSZ_OUT = layout.blksz[nstages - 1];
  layout.NPADSZ_IN = layout.blksz[nstages - 2];
  if (log) {
    for (int i = 0; i < nstages; ++i) {
      printf(0, "Stages_%d:\t max_cols:%f=>%f\t max_rows:%f=>%f\t blksz:%d=>%d\t zoom_ratio:%f\n", i,
             double(max_cols[i]), double(max_cols[i + 1]), double(max_rows[i]), double(max_rows[i + 1]),
             layout.blksz[i], layout.blksz[i + 1], double(stage_zoom[i]));
      if (std::fabs(stage_zoom[i] - 1) >= kUnitZoom) printf(0, "Using Zoom\n");
    }
    const std::pair<const char*, int> sides[] = {
        {"PADSZ", layout.geo.PADSZ},        {"BORDER", layout.geo.BORDER},
        {"BLOCKSZ", layout.geo.BLOCKSZ},    {"LPADSZ", layout.blocks.LPADSZ},
        {"LBORDER", layout.blocks.LBORDER}, {"LBLOCKSZ", layout.blocks.LBLOCKSZ},
        {"NPADSZ_IN", layout.NPADSZ_IN},    {"NPADSZ_OUT", layout.NPADSZ_OUT},
        {"WPBD", layout.geo.WPBD},          {"WPSZ", layout.geo.WPSZ},
        {"NCHANNELS", layout.geo.NCHANNELS}};
    for (const auto& [name, v] : sides) valueLine(name, static_cast<long>(v));
  }
}

// Tiles the output with cores, pads them to full blocks, and follows the blocks back through the
// stages to the input window. It depends on the sides from setZoomStages and the rectangles from
// cropWindow, so both must have run.
Status prepareBlockRects(const FrameGeometry& sizes, const ModePlan& plan, const ZoomStages& zoom,
                         BlockLayout& layout) {
  const int nstages = zoom.count;
  const float* stage_zoom = zoom.stage;
  // These lists are appended to below, so entries of an earlier call would shift the indices that
  // tie them to the blocks.
  layout.blocks.core_rects.clear();
  layout.blocks.pad_rects.clear();
  layout.blocks.block_rects_win.clear();
  layout.blocks.warp_windows.clear();
  // Rounds up, to agree with the number of cores that the loops below produce: 1000 rows with a
  // core of 192 give 999 / 192 + 1 = 6. The later loops index core_rects up to this count.
  layout.blocks.block_count =
      ((sizes.uprows - 1) / layout.blocks.LBLOCKSZ + 1) * ((sizes.upcols - 1) / layout.blocks.LBLOCKSZ + 1);
  // At 1.5 the padded blocks may reach slightly past the output, to an extent that is a multiple
  // of 6 and so divides by 1.5 into a multiple of 4: 1000 becomes 1002, which is 668 before the
  // zoom. The cores still stop at the real size.
  const bool sixths = zoom.ratio == 1.5f;
  const int W = sixths ? 6 * ((sizes.upcols + 5) / 6) : sizes.upcols;
  const int H = sixths ? 6 * ((sizes.uprows + 5) / 6) : sizes.uprows;
  for (int y = 0; y < sizes.uprows; y += layout.blocks.LBLOCKSZ) {
    for (int x = 0; x < sizes.upcols; x += layout.blocks.LBLOCKSZ) {
      layout.blocks.core_rects.emplace_back(x, y, std::min(sizes.upcols - x, layout.blocks.LBLOCKSZ),
                                            std::min(sizes.uprows - y, layout.blocks.LBLOCKSZ));
    }
  }
  layout.blocks.block_rects.assign(nstages + 1, std::vector<Rect>(layout.blocks.block_count));
  for (int i = 0; i < layout.blocks.block_count; ++i) {
    const Rect& c = layout.blocks.core_rects[i];
    // At an edge the padded block is moved inwards, not shrunk, so its core need not be centred.
    // With width 1000, side 256 and border 32, the core at 960 asks for 928 and gets 744, and so
    // starts 216 into its block.
    const Rect r(clampTo(c.x - layout.blocks.LBORDER, W - layout.blocks.LPADSZ),
                 clampTo(c.y - layout.blocks.LBORDER, H - layout.blocks.LPADSZ), layout.blocks.LPADSZ,
                 layout.blocks.LPADSZ);
    layout.blocks.block_rects[nstages][i] = r;
    layout.blocks.pad_rects.push_back(r);
  }
  const int fix_s = plan.quadBayer ? 4 : 2;
  // Runs from the output back to the input, since the rectangles at k come from those at k + 1.
  for (int k = nstages - 1; k >= 0; --k) {
    // Origins entering the last stage are rounded down to the period of the Bayer pattern, 4 for
    // quad Bayer and 2 otherwise: 160 / 1.5 rounds to 107, then becomes 104 or 106. Earlier stages
    // are rounded to whole pixels.
    const int fix = k == nstages - 1 ? fix_s : 1;
    for (int i = 0; i < layout.blocks.block_count; ++i) {
      const Rect& n = layout.blocks.block_rects[k + 1][i];
      const int x = roundEven(static_cast<float>(n.x) / stage_zoom[k]) / fix * fix;
      const int y = roundEven(static_cast<float>(n.y) / stage_zoom[k]) / fix * fix;
      layout.blocks.block_rects[k][i] = Rect(x, y, layout.blksz[k], layout.blksz[k]);
    }
  }
  // Blocks are placed relative to the crop while the frames are cut to the window, so this offset
  // converts between the two. It is zero without a crop; a crop at 500 with its window at 372
  // gives 128.
  const int dx = sizes.after_warp_rect.x - sizes.before_warp_rect.x,
            dy = sizes.after_warp_rect.y - sizes.before_warp_rect.y;
  for (int i = 0; i < layout.blocks.block_count; ++i) {
    Rect& b = layout.blocks.block_rects[0][i];
    b.x = clampTo(b.x, sizes.bcols - layout.blksz[0]);
    b.y = clampTo(b.y, sizes.brows - layout.blksz[0]);
    layout.blocks.block_rects_win.emplace_back(b.x + dx, b.y + dy, layout.blksz[0], layout.blksz[0]);
    // The warp window starts WPBD above and to the left of the block and keeps its full side by
    // moving inwards at the edges. With 1000 columns, WPBD 32 and WPSZ 192, a block at 900 asks
    // for 868 and gets 808.
    layout.blocks.warp_windows.emplace_back(
        clampTo(b.x + dx - layout.geo.WPBD, sizes.bcols - layout.geo.WPSZ),
        clampTo(b.y + dy - layout.geo.WPBD, sizes.brows - layout.geo.WPSZ), layout.geo.WPSZ, layout.geo.WPSZ);
  }
  // A stage that does not zoom passes its blocks on unchanged.
  for (int k = 0; k < nstages; ++k) {
    // Tested after the rounding and the clamp to the window, since either can move a block at one
    // end of the stage and not at the other.
    if (std::fabs(stage_zoom[k] - 1) >= kUnitZoom) continue;
    for (int i = 0; i < layout.blocks.block_count; ++i) {
      const Rect &a = layout.blocks.block_rects[k][i], &n = layout.blocks.block_rects[k + 1][i];
      if (a.x != n.x) return refuseCheck("HX_Assert failed: block_rects[k][i].x == block_rects[k + 1][i].x");
      if (a.y != n.y) return refuseCheck("HX_Assert failed: block_rects[k][i].y == block_rects[k + 1][i].y");
      if (a.width != n.width)
        return refuseCheck("HX_Assert failed: block_rects[k][i].width == block_rects[k + 1][i].width");
      if (a.height != n.height)
        return refuseCheck("HX_Assert failed: block_rects[k][i].height == block_rects[k + 1][i].height");
    }
  }
  return kOk;
}

// Checks that the sides are multiples of 8 and logs a size; it allocates nothing. Without bit 2 of
// MF_GPU it does neither.
Status PLEV::prepareBlockBuffer() {
  if (!(switches_.MF_GPU & 2)) return kOk;
  const int P = layout_.geo.PADSZ, W = layout_.geo.WPSZ;
  if (layout_.geo.BLOCKSZ % 8 != 0 || P % 8 != 0 || W % 8 != 0)
    return refuseCheck("HX_Assert failed: BLOCKSZ % 8 == 0 && PADSZ % 8 == 0 && WPSZ % 8 == 0");
  // The logs' block-buffer size of this geometry and frame count: per frame a block, two float planes
  // and a warp window on the route that fuses first, else every frame's block, one window and one
  // pair of planes. The fusion's own work images (`block_work`) are one set a frame that every block
  // reuses, made at the first block, and take less.
  const int64_t p2 = int64_t{P} * P, w2 = int64_t{W} * W, n = run_.count;
  int64_t totalbuffsz = 0;
  if (run_.plan.fuseFirst) {
    // With a side of 256, a window of 320 and 4 frames this is 6127616 bytes, logged as 5M because
    // the division truncates; the other route gives 2711552, logged as 2M.
    totalbuffsz = n * (8 * p2 + 6 * w2) + 6 * n * p2;
  } else if (!run_.plan.bayerCellWarp) {
    totalbuffsz = 6 * w2 + 8 * p2 + 6 * n * p2;
  }
  if (logValues()) printf(0, "%dM\n", static_cast<int>(totalbuffsz / 1048576));
  return kOk;
}

// Records the output size, then accepts the frames if they match the first one. The input must
// hold at least one frame, because input[0] is the reference for the size.
Status checkFrameSizes(const RunParams& run, const Mat& output, const std::vector<Mat>& input,
                       FrameGeometry& sizes) {
  const bool log = run.verbose & kVerboseValues;
  sizes.uprows = output.rows;
  sizes.upcols = output.cols;
  if (log) {
    printf(0, "DUMP_PATH=%s\n", "/data/local/tmp/plev_dump");
    const std::pair<const char*, long> lines[] = {
        {"input[0].rows", input[0].rows},
        {"input[0].cols", input[0].cols},
        {"(int)input[0].step[0]", static_cast<long>(input[0].step[0])},
        {"top", run.top},
        {"bottom", run.bottom},
        {"left", run.left},
        {"right", run.right},
        {"(int)rsz", run.rsz},
        {"upcols", sizes.upcols},
        {"uprows", sizes.uprows},
        {"(int)outputbgr.step[0]", static_cast<long>(output.step[0])}};
    for (const auto& [name, value] : lines) valueLine(name, value);
  }
  // The chroma view has half the rows and columns of the output, so both must be even.
  if (sizes.uprows % 2 != 0 || sizes.upcols % 2 != 0)
    return refuseCheck("HX_Assert failed: uprows % 2 == 0 && upcols % 2 == 0");
  // The list may be longer than run.count; the frames beyond it are neither checked nor used here.
  if (run.count > kCount || static_cast<int>(input.size()) < run.count)
    return refuseCheck("HX_Assert failed: count <= COUNT");
  for (int i = 0; i < run.count; ++i) {
    if (!input[i].isContinuous()) return refuseCheck("HX_Assert failed: input[i].isContinuous()");
    if (input[i].rows != input[0].rows || input[i].cols != input[0].cols)
      return refuseCheck("HX_Assert failed: input[i].size == sz");
  }
  sizes.in_rows = input[0].rows;
  sizes.in_cols = input[0].cols;
  return kOk;
}

// Chooses the part of the frames that the run works on, narrows the inputs to it and derives the
// sizes of the half-resolution and luminance planes. Without a crop both rectangles are the whole
// frame.
Status cropWindow(const RunParams& run, const BlockGeometry& geo, AlignmentResults& aligned,
                  FrameGeometry& sizes) {
  const bool log = run.verbose & kVerboseValues;
  if (!run.hasCrop()) {
    sizes.before_warp_rect = sizes.after_warp_rect = Rect(0, 0, sizes.in_cols, sizes.in_rows);
  } else {
    const int m = kWindowMargin;
    // The window is the crop plus the margin on both sides, at least one warp window wide and at
    // most the frame. For a crop from 2900 to 3900 in 4000 columns the width is 1256, and the left
    // edge moves from 2772 to 2744 to stay inside.
    const int width = std::min(sizes.in_cols, std::max(run.right - run.left + 2 * m, geo.WPSZ));
    const int x = run.left - m < 0 ? 0 : std::min(run.left - m, sizes.in_cols - width);
    const int height = std::min(sizes.in_rows, std::max(run.bottom - run.top + 2 * m, geo.WPSZ));
    const int y = run.top - m < 0 ? 0 : std::min(run.top - m, sizes.in_rows - height);
    sizes.before_warp_rect = Rect(x, y, width, height);
    sizes.after_warp_rect = Rect(run.left, run.top, run.right - run.left, run.bottom - run.top);
  }
  // The full frames are kept before the inputs are narrowed, and the windows are cut from them.
  aligned.input_ori = aligned.input;
  if (run.hasCrop()) {
    for (int i = 0; i < run.count; ++i) aligned.input[i] = Mat(aligned.input_ori[i], sizes.before_warp_rect);
  }
  // Read after the narrowing, so these are the window's sizes and not the frame's. A lumShift of 1
  // halves them: 1256 becomes 628.
  sizes.brows = aligned.input[0].rows;
  sizes.bcols = aligned.input[0].cols;
  sizes.hrows = sizes.brows / 2;
  sizes.hcols = sizes.bcols / 2;
  sizes.lumrows = sizes.brows >> run.plan.lumShift;
  sizes.lumcols = sizes.bcols >> run.plan.lumShift;
  if (log) {
    const std::pair<const char*, long> lines[] = {
        {"input_ori[0].rows", aligned.input_ori[0].rows},
        {"input_ori[0].cols", aligned.input_ori[0].cols},
        {"(int)input_ori[0].step[0]", static_cast<long>(aligned.input_ori[0].step[0])},
        {"input[0].rows", aligned.input[0].rows},
        {"input[0].cols", aligned.input[0].cols},
        {"(int)input[0].step[0]", static_cast<long>(aligned.input[0].step[0])},
        {"before_warp_rect.x", sizes.before_warp_rect.x},
        {"before_warp_rect.y", sizes.before_warp_rect.y},
        {"before_warp_rect.width", sizes.before_warp_rect.width},
        {"before_warp_rect.height", sizes.before_warp_rect.height},
        {"after_warp_rect.x", sizes.after_warp_rect.x},
        {"after_warp_rect.y", sizes.after_warp_rect.y},
        {"after_warp_rect.width", sizes.after_warp_rect.width},
        {"after_warp_rect.height", sizes.after_warp_rect.height}};
    for (const auto& [name, value] : lines) valueLine(name, value);
  }
  if (run.plan.quadBayer ? (sizes.brows % 4 != 0 || sizes.bcols % 4 != 0)
                         : (sizes.brows % 2 != 0 || sizes.bcols % 2 != 0)) {
    return refuseCheck(run.plan.quadBayer ? "HX_Assert failed: (brows % 4 == 0) && (bcols % 4 == 0)"
                                          : "HX_Assert failed: (brows % 2 == 0) && (bcols % 2 == 0)");
  }
  // When stage 0 does not zoom, the input block has side PADSZ, so this keeps the bounds of the
  // block clamp in prepareBlockRects from going negative. Plans that take the whole image are
  // exempt.
  if (!run.plan.wholeImage && (sizes.brows < geo.PADSZ || sizes.bcols < geo.PADSZ))
    return refuseCheck("HX_Assert failed: (brows >= PADSZ) && (bcols >= PADSZ)");
  return kOk;
}

// Fills the run's geometry, stopping at the first check that fails.
Status PLEV::modifyInput() {
  RETURN_IF_ERROR(checkFrameSizes(run_, outputbgr, aligned_.input, sizes));
  // The output's views are made from one image, so these hold whenever the image does.
  if (outputbgr.rows != sizes.uprows || outputbgr.cols != sizes.upcols)
    return refuseCheck("HX_Assert failed: outputbgr.rows == uprows && outputbgr.cols == upcols");
  if (outputy.rows != sizes.uprows || outputy.cols != sizes.upcols)
    return refuseCheck("HX_Assert failed: outputy.rows == uprows && outputy.cols == upcols");
  if (outputuv.rows != sizes.uprows / 2 || outputuv.cols != sizes.upcols / 2)
    return refuseCheck("HX_Assert failed: outputuv.rows == uprows / 2 && outputuv.cols == upcols / 2");
  // The order matters: the ratio needs the output size from checkFrameSizes, and the stages need
  // the ratio. cropWindow needs WPSZ and PADSZ, not the stages' results.
  zoom_.ratio = zoomRatio(run_, sizes);
  setZoomStages(run_.plan, sizes, logValues(), zoom_, layout_);
  return cropWindow(run_, layout_.geo, aligned_, sizes);
}

// Writes the core of block b into two output images. The buffer holds two square images back to
// back, both at the size that enters stage s, and that stage's zoom is applied here. Cores do not
// overlap, so different blocks write different pixels.
void putBackBlock(const ModePlan& plan, const BlockLayout& layout, const ZoomStages& zoom_stages,
                  const int16_t* buffer, int b, int s, Mat& output, Mat& second) {
  const int ch = plan.bayerNetwork ? 1 : 3;
  const int type = plan.bayerNetwork ? hx::HX_16SC1 : hx::HX_16SC3;
  const int S = layout.blksz[s];
  const float zoom = zoom_stages.stage[s];
  // Counted in samples, not bytes, as it offsets an int16_t pointer: a side of 256 with 3 channels
  // gives 196608.
  const size_t image = static_cast<size_t>(S) * S * ch;
  const int16_t* A = buffer;
  const int16_t* B = buffer + image;
  const Rect& core = layout.blocks.core_rects[b];
  const Rect& blk = layout.blocks.block_rects[s][b];
  const bool rawPair = plan.variant == NetworkVariant::kRaw;
  struct Target {
    Mat* image;
    const int16_t* source;
  };
  // The raw variant has the main output's image first in the buffer; the other variants have it
  // second.
  const Target targets[2] = {{&output, rawPair ? A : B}, {&second, rawPair ? B : A}};
  // Without a network the main output is left untouched and the second image alone is written.
  for (int t = plan.noNetwork ? 1 : 0; t < 2; ++t) {
    Mat src(S, S, type, const_cast<int16_t*>(targets[t].source));
    Mat dst(*targets[t].image, core);
    if (std::fabs(zoom - 1) < kUnitZoom) {
      // Without zoom the block and its core share one coordinate system, so their difference
      // locates the core: a core at 960 in a block at 744 starts at column 216.
      Mat(src, Rect(core.x - blk.x, core.y - blk.y, core.width, core.height)).copyTo(dst);
    } else {
      // Here the block's origin is in coordinates before the zoom and the core's in output
      // coordinates, so both are passed along with the zoom that relates them.
      resize_modify(src, dst, Size(core.width, core.height), hx::INTER_CUBIC, blk.x, blk.y, core.x, core.y,
                    zoom, zoom);
    }
  }
}

void PLEV::putBackBlock(const int16_t* buffer, int b, int s) {
  // The namespace qualifier is required: inside the class the plain name finds this method and
  // hides the free function.
  plev::putBackBlock(run_.plan, layout_, zoom_, buffer, b, s, outputbgr, outputsecond);
}

}  // namespace vorta::plev
