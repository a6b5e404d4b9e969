// The multi-frame network input of one block. The Bayer-warp form moves every frame's 2 x 2 cells by
// its dense flow straight into the network input; the raw-table form converts and warps each frame
// into its own 3-channel block image (by its homography, or by its flow for quad-Bayer frames) and
// then interleaves them. Both have a full-resolution layout (3 values per frame and pixel) and the
// half-float variant's half-resolution one (12 values per frame and 2 x 2 cell).

#include "modules/plev/vst_warp.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>

#include "modules/plev/cv_bridge.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/tasks.h"

namespace vorta::plev {
namespace {

constexpr int kCellValues = 12;  // 3 channels x 4 positions

// The index can be negative, so each table pointer must point at the entry for sample 0, with
// limit entries on both sides.
uint16_t lookUp(const CellTables& t, int q, int sample) {
  return t.table[q][std::clamp(sample, -t.limit, t.limit)];
}

// Mirrors a coordinate once across each edge of 0 .. n - 1, then keeps it inside.
int mirrorOnce(int v, int n) {
  // The left edge sample is not repeated but the right one is: for n = 10, -3 becomes 3, 10
  // becomes 9 and 12 becomes 7.
  v = std::abs(v);
  if (v >= n) v = 2 * n - 1 - v;
  // Catches coordinates more than one image size outside, which a single reflection leaves out of
  // range.
  return std::clamp(v, 0, n - 1);
}

// Goes row by row, so it makes no assumption that rows follow each other without gaps.
void zero(Mat& m) {
  for (int r = 0; r < m.rows; ++r) std::memset(m.ptr(r), 0, static_cast<size_t>(m.cols) * m.elemSize());
}

}  // namespace

std::array<int, 4> cellChannels(int pattern, bool rgbOrder) {
  std::array<int, 4> ch{};
  // 2 - colour swaps B and R and leaves G at 1.
  for (int q = 0; q < 4; ++q) ch[q] = rgbOrder ? 2 - cellColour(pattern, q) : cellColour(pattern, q);
  return ch;
}

// Clearing comes first because each sample fills only one of its pixel's three channels. Where dst
// is larger than src, the excess stays zero.
void convertCells(const Mat& src, Mat& dst, const CellTables& t, bool quad) {
  zero(dst);
  const int rows = std::min(src.rows, dst.rows), cols = std::min(src.cols, dst.cols);
  auto row = [&](int y) {
    const int16_t* s = src.ptr<int16_t>(y);
    uint16_t* d = dst.ptr<uint16_t>(y);
    for (int x = 0; x < cols; ++x) {
      // The position is counted from the corner of src, so src must begin on a cell boundary: even
      // coordinates, or multiples of 4 for quad. In quad form, y = 5 and x = 2 give quadrant 1.
      const int q = quad ? 2 * ((y >> 1) & 1) + ((x >> 1) & 1) : 2 * (y & 1) + (x & 1);
      d[3 * x + t.channel[q]] = lookUp(t, q, s[x]);
    }
  };
  if (!quad) {
    // One item is a row pair, a row of whole 2 x 2 cells.
    forEachItem(Range(0, rows / 2), [&](int r) {
      row(2 * r);
      row(2 * r + 1);
    });
    return;
  }
  // Quad-Bayer items are rows of whole 4 x 4 cells, claimed in chunks.
  forEachChunk(Range(0, (rows + 3) / 4), [&](int a, int b) {
    // The last item may be a partial cell, so its end is cut to the row count.
    for (int y = 4 * a; y < std::min(4 * b, rows); ++y) row(y);
  });
}

// Works in half-resolution coordinates, one homography evaluation per cell, and writes four map
// entries from it. The block's sides should be even, as an odd last row or column gets no entries.
void cellHomographyMaps(const std::array<double, 9>& h, const Rect& block, int regionX, int regionY,
                        Mat& mapX, Mat& mapY) {
  const int half = block.height / 2, halfCols = block.width / 2;
  const int hx0 = block.x / 2, hy0 = block.y / 2;
  auto mapRow = [&](int r) {
    float* x0 = mapX.ptr<float>(2 * r);
    float* x1 = mapX.ptr<float>(2 * r + 1);
    float* y0 = mapY.ptr<float>(2 * r);
    float* y1 = mapY.ptr<float>(2 * r + 1);
    const double y = hy0 + r;
    for (int k = 0; k < halfCols; ++k) {
      const double x = hx0 + k;
      const double den = 1 + h[6] * x + h[7] * y;
      float dx = 0, dy = 0;
      // Without a positive denominator the projection is meaningless, so the displacement stays
      // zero and the cell reads its own position.
      if (den > 0) {
        dx = static_cast<float>((h[2] + h[0] * x + h[1] * y) / den - x);
        dy = static_cast<float>((h[5] + h[3] * x + h[4] * y) / den - y);
      }
      // Doubling turns cells into pixels, and subtracting the region's origin makes the coordinate
      // relative to the converted window. A shift of 1.5 cells moves the cell by 3 pixels.
      const float X = 2 * dx + static_cast<float>(block.x - regionX + 2 * k);
      const float Y = 2 * dy + static_cast<float>(block.y + 2 * r - regionY);
      x0[2 * k] = x1[2 * k] = X;
      x0[2 * k + 1] = x1[2 * k + 1] = X + 1;
      y0[2 * k] = y0[2 * k + 1] = Y;
      y1[2 * k] = y1[2 * k + 1] = Y + 1;
    }
  };
  forEachChunk(Range(0, half), [&](int a, int b) {
    for (int r = a; r < b; ++r) mapRow(r);
  });
}

// Must cover what cellHomographyMaps will address, so it moves the block's four corners with the
// same half-resolution homography and takes their bounding box.
Rect homographyRegion(const Rect& block, const std::array<double, 9>& h, int frameCols, int frameRows,
                      int maxSide) {
  int lo[2] = {INT_MAX, INT_MAX}, hi[2] = {INT_MIN, INT_MIN};
  for (int corner = 0; corner < 4; ++corner) {
    const int x = block.x + (corner & 1) * block.width, y = block.y + (corner >> 1) * block.height;
    const double X = x / 2, Y = y / 2;
    const double den = h[6] * X + h[7] * Y + 1;
    // Written as a negation so that a NaN denominator is skipped too.
    if (!(den > 0)) continue;
    // The displacement is rounded in cells and then doubled, so 1.4 cells become 2 pixels. The
    // maps keep the fraction, which can differ from this by up to a pixel; the margin added below
    // takes that up.
    const int p[2] = {x + 2 * static_cast<int>(std::nearbyint((h[0] * X + h[1] * Y + h[2]) / den - X)),
                      y + 2 * static_cast<int>(std::nearbyint((h[3] * X + h[4] * Y + h[5]) / den - Y))};
    for (int a = 0; a < 2; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
  }
  if (lo[0] == INT_MAX) return block;
  const int size[2] = {frameCols, frameRows};
  int o[2], s[2];
  for (int a = 0; a < 2; ++a) {
    // Whole cells inside the frame, so that the region keeps the frame's Bayer phase.
    o[a] = std::clamp(std::max(lo[a], 2) - 2, 0, size[a] - 2) & ~1;
    // Four more than the span gives the margin on both sides, limited by the frame and maxSide,
    // and even. Corners from 101 to 229 give origin 98 and size 132, covering 98 .. 229 if the
    // limits allow.
    s[a] = std::max(std::min(size[a] - o[a], std::min(hi[a] - lo[a] + 4, maxSide)), 2) & ~1;
  }
  return {o[0], o[1], s[0], s[1]};
}

void warpQuadFlow(const Mat& frame, Mat& out, const Mat& flow, const CellTables& t, const Rect& rect) {
  zero(out);
  forEachItem(Range(0, rect.height), [&](int r) {
    const int y = rect.y + r;
    // Flow is indexed by the position in the frame, not in the block; pixels past the last flow
    // cell use that last cell.
    const float* f = flow.ptr<float>(std::min(y >> 2, flow.rows - 1));
    uint16_t* o = out.ptr<uint16_t>(r);
    for (int c = 0; c < rect.width; ++c) {
      const int x = rect.x + c;
      const int fx = std::min(x >> 2, flow.cols - 1);
      // The flow is in cells of 4 pixels, and adding 0.5 before the cast rounds non-negative
      // positions. At x = 10 a flow of 1.3 gives 15.7, so column 15 is read.
      const int sx = mirrorOnce(static_cast<int>(4 * f[2 * fx] + static_cast<float>(x) + 0.5f), frame.cols);
      const int sy =
          mirrorOnce(static_cast<int>(4 * f[2 * fx + 1] + static_cast<float>(y) + 0.5f), frame.rows);
      // Table and channel follow the place the sample was read from, not where it lands, so shifts
      // that are no multiple of 4 and mirrored reads still keep the right colour. Column 15 in row
      // 0 is quadrant 1.
      const int q = 2 * ((sy & 3) >= 2) + ((sx & 3) >= 2);
      o[3 * c + t.channel[q]] = lookUp(t, q, frame.ptr<int16_t>(sy)[sx]);
    }
  });
}

// All frames must have the size of the first. Six bytes are one pixel's three 16-bit channels;
// with 4 frames, pixel 2 of frame 1 starts at value 27 of the row.
void interleaveFrames(const std::vector<const Mat*>& frames, uint16_t* out, size_t step) {
  const int n = static_cast<int>(frames.size());
  forEachItem(Range(0, frames[0]->rows), [&](int r) {
    uint16_t* o = out + static_cast<size_t>(r) * step;
    for (int j = 0; j < frames[0]->cols; ++j) {
      for (int i = 0; i < n; ++i) std::memcpy(o + 3 * (n * j + i), frames[i]->ptr<uint16_t>(r) + 3 * j, 6);
    }
  });
}

void packCells(const std::vector<const Mat*>& frames, uint16_t* out, size_t step, bool mirrored) {
  const int n = static_cast<int>(frames.size());
  const int rows = frames[0]->rows, cells = frames[0]->cols / 2;
  // One item is a row pair, every frame's cells of it; the items are claimed in chunks.
  forEachChunk(Range(0, rows / 2), [&](int a, int b) {
    for (int r = a; r < b; ++r) {
      // Mirroring also swaps the two rows within a pair: with 8 rows, output row 0 takes row 7 as
      // its top and row 6 as its bottom.
      const int y0 = mirrored ? rows - 1 - 2 * r : 2 * r, y1 = mirrored ? y0 - 1 : y0 + 1;
      for (int i = 0; i < n; ++i) {
        const uint16_t* s[2] = {frames[i]->ptr<uint16_t>(y0), frames[i]->ptr<uint16_t>(y1)};
        uint16_t* o = out + static_cast<size_t>(r) * step + kCellValues * i;
        // Neighbouring cells of one frame lie 12 x n values apart, with the other frames' values
        // between them.
        for (int c = 0; c < cells; ++c, o += kCellValues * n) {
          for (int ch = 0; ch < 3; ++ch) {
            // p >> 1 picks the row and p & 1 the column of the cell, so channel 2 at the bottom
            // right is value 11.
            for (int p = 0; p < 4; ++p) o[4 * ch + p] = s[p >> 1][3 * (2 * c + (p & 1)) + ch];
          }
        }
      }
    }
  });
}

// The result keeps a pointer to the tables inside r, so r must outlive it.
AlignedFrames alignedFrames(const FusionRecords& r) {
  return {.count = r.run.count,
          .frames = r.aligned.input,
          .flows = r.aligned.corspd,
          .tileGrids = r.aligned.tilecorspd,
          .useHomo = r.aligned.useHomo,
          .homoMatrix = r.aligned.homoMatrix,
          .tables = &r.tables,
          .levels = r.run.levels,
          .plan = r.run.plan,
          .brows = r.sizes.brows,
          .bcols = r.sizes.bcols,
          .WPSZ = r.layout.geo.WPSZ,
          .log = (r.run.verbose & kVerboseValues) != 0};
}

// Copies samples from the Bayer frames straight to their final places, without block images in
// between. step counts 16-bit values, not bytes.
void warpRawToNetwork(const AlignedFrames& a, const Rect& rect, uint16_t* out, size_t step) {
  const int count = a.count;
  const std::span<const Mat> input = a.frames, corspd = a.flows;
  const bool half = a.plan.variant == NetworkVariant::kRaw;
  const int perPixel = 3 * count, perCell = kCellValues * count;
  const int outRows = half ? rect.height / 2 : rect.height;
  const size_t rowValues =
      half ? static_cast<size_t>(rect.width / 2) * perCell : static_cast<size_t>(rect.width) * perPixel;
  // Each frame fills one of three channels per pixel, so the others must be zero beforehand.
  for (int r = 0; r < outRows; ++r) std::memset(out + r * step, 0, sizeof(uint16_t) * rowValues);
  const int start_x = rect.x, start_y = rect.y;
  HX_Assert(hx::PlevCore, start_x % 2 == 0 && start_y % 2 == 0);
  const std::array<int, 4> colourChannel = cellChannels(a.levels.pattern, half);
  const int rawsat = a.levels.rawsat;
  const int rows = input[0].rows, cols = input[0].cols;
  for (int i = 0; i < count; ++i) {
    // Frames are handled one after another, and only the row pairs of a frame are shared out. Each
    // pair writes its own output rows.
    parallel_for_(
        Range(rect.y / 2, (rect.y + rect.height) / 2),
        [&](const Range& pairs) {
          for (int py = pairs.start; py < pairs.end; ++py) {
            const int y = 2 * py;
            const float* flow = corspd[i].ptr<float>(std::min(py, corspd[i].rows - 1));
            for (int x = rect.x; x < rect.x + rect.width; x += 2) {
              const int fx = std::min(x / 2, corspd[i].cols - 1);
              // Flow is in cells, so it is doubled to pixels. The limit of cols - 2 leaves room
              // for the cell's second column.
              const int sx = std::clamp(x + static_cast<int>(std::nearbyint(2 * flow[2 * fx])), 0, cols - 2);
              const int sy =
                  std::clamp(y + static_cast<int>(std::nearbyint(2 * flow[2 * fx + 1])), 0, rows - 2);
              // The rounded shift can be odd, so the source may start at any of the four Bayer
              // positions.
              const int p = 2 * (sy & 1) + (sx & 1);
              for (int k = 0; k < 4; ++k) {
                const int oy = y + (k >> 1) - rect.y, ox = x + (k & 1) - rect.x;
                // With an odd width the last cell overhangs the block by a column, which is
                // dropped.
                if (oy < 0 || oy >= rect.height || ox < 0 || ox >= rect.width) continue;
                // Stepping one row or column flips that parity bit, so XOR gives the Bayer
                // position of each source sample. From an odd column, p = 1: k = 0 is position 1
                // and k = 1 is position 0.
                const int q = p ^ k;
                const int s =
                    std::clamp<int>(input[i].ptr<int16_t>(sy + (k >> 1))[sx + (k & 1)], -rawsat, rawsat);
                // The channel comes from the source position, while the place within a packed cell
                // comes from the output position.
                const size_t at =
                    half ? (oy >> 1) * step + static_cast<size_t>(ox >> 1) * perCell + kCellValues * i +
                               4 * colourChannel[q] + 2 * (oy & 1) + (ox & 1)
                         : oy * step + static_cast<size_t>(ox) * perPixel + 3 * i + colourChannel[q];
                out[at] = a.tables->vst_tables[q][s];
              }
            }
          }
        },
        4);
  }
}

// Frame 0 is the reference and is converted without a warp, as are frames whose useHomo is not
// set. Outputs are P x P with P the width, so rect is expected to be square.
void vstWarpFrames(const AlignedFrames& a, const Rect& rect, std::vector<Mat>& outputs, BlockWork& w) {
  const ModePlan& plan = a.plan;
  const std::span<const Mat> input = a.frames;
  const int P = rect.width;
  const bool rgb = plan.quadBayer || plan.variant == NetworkVariant::kRaw;
  CellTables t;
  t.table = a.tables->vst_tables;
  t.channel = cellChannels(a.levels.pattern, rgb);
  t.limit = a.levels.rawsat;
  outputs.resize(a.count);
  for (int i = 0; i < a.count; ++i) {
    ensure(outputs[i], P, P, hx::HX_16UC3);
    // Matched quad-Bayer frames leave here, so the homography path below only sees plain Bayer
    // frames and converts with quad off.
    if (plan.quadBayer && i != 0 && a.useHomo[i]) {
      warpQuadFlow(input[i], outputs[i], a.flows[i], t, rect);
      continue;
    }
    if (i == 0 || !a.useHomo[i]) {
      if (i != 0 && a.log) printf(0, "iimg%d not matched\n", i);
      convertCells(Mat(input[i], rect), outputs[i], t, plan.quadBayer);
      continue;
    }
    const Rect region = homographyRegion(rect, a.homoMatrix[i], a.bcols, a.brows, a.WPSZ);
    ensure(w.window, region.height, region.width, hx::HX_16UC3);
    // Conversion comes before the warp, so every sample already sits in its colour's channel and a
    // shift by an odd number of pixels cannot change it. The region's even origin keeps the Bayer
    // phase.
    convertCells(Mat(input[i], region), w.window, t, false);
    ensure(w.map_x, P, P, hx::HX_32FC1);
    ensure(w.map_y, P, P, hx::HX_32FC1);
    cellHomographyMaps(a.homoMatrix[i], rect, region.x, region.y, w.map_x, w.map_y);
    cv::Mat dst = cvView(outputs[i]);
    // Nearest neighbour moves whole pixels; interpolation would mix samples with the zeros in the
    // empty channels.
    cv::remap(cvView(w.window), dst, cvView(w.map_x), cvView(w.map_y), cv::INTER_NEAREST, cv::BORDER_REFLECT,
              cv::Scalar(0));
  }
}

void warpFramesToNetwork(const AlignedFrames& a, const Rect& rect, Mat& out, std::vector<Mat>& frames,
                         BlockWork& work) {
  const int count = a.count;
  // A packed row holds twice the values of a full-resolution one, over half as many rows: for a 64
  // x 64 block and 4 frames, 1536 against 768.
  const bool half = a.plan.variant == NetworkVariant::kRaw;
  // Full resolution: a row of 3 x count values per pixel; packed: a row of 12 x count per 2 x 2 cell.
  const size_t step = static_cast<size_t>(half ? rect.width / 2 * kCellValues : rect.width * 3) * count;
  auto* dst = reinterpret_cast<uint16_t*>(out.data);
  // This form fills out directly and leaves frames and work untouched.
  if (a.plan.fusion == BlockFusion::kBayerWarp) {
    warpRawToNetwork(a, rect, dst, step);
    return;
  }
  vstWarpFrames(a, rect, frames, work);
  // The pointers are taken after vstWarpFrames, because its resize of frames can move the
  // elements.
  std::vector<const Mat*> views;
  for (const Mat& m : frames) views.push_back(&m);
  if (half) {
    std::fill_n(dst, step * (rect.height / 2), uint16_t{0});
    packCells(views, dst, step, false);
  } else {
    interleaveFrames(views, dst, step);
  }
}

}  // namespace vorta::plev
