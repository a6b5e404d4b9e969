/*
 * Turns a homography into per-pixel offsets, and uses offsets of that form to find the valid crop,
 * build absolute sampling maps or warp a Bayer frame. An offset is source position minus output
 * position, so zero means no movement. warp_rawimage_by_offset reduces two offset planes to a
 * coarse grid of even frame offsets and hands it to warp_rawimage_short. That one fetches whole
 * 2x2 Bayer cells at neighbouring nodes' offsets and blends them sample by sample, so even offsets
 * keep the colours apart. No state is shared beyond the Mats passed in.
 */
#include "stages/raw/raw_warp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "image/mqv/cv_view.h"
#include "image/mqv/error.h"
#include "image/mqv/parallel.h"
#include "stages/raw/raw_checks.h"

namespace vorta {
namespace {

constexpr int kNodeSpacing = 16;  // frame pixels between grid nodes
// Cells are 2x2 pixels, so eight of them span one node spacing.
constexpr int kCellsPerBlock = 8;

// Blend weights in 64ths of the four nodes around cell (i, j) of an 8x8-cell block.
struct BlendWeights {
  // Upper left, upper right, lower left and lower right node; i runs down and j runs right, both
  // measured at cell centres.
  std::array<std::array<int32_t, 8>, 8> a{}, b{}, c{}, d{};
  constexpr BlendWeights() {
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 8; ++j) {
        a[i][j] = static_cast<int32_t>((7.5 - i) * (7.5 - j) + 0.5);
        b[i][j] = static_cast<int32_t>((7.5 - i) * (j + 0.5) + 0.5);
        c[i][j] = static_cast<int32_t>((i + 0.5) * (7.5 - j) + 0.5);
        // The remainder, not a rounded product, so the four always sum to 64 and flat areas keep
        // their level. At i = j = 3: 20, 16, 16, leaving 12.
        d[i][j] = 64 - a[i][j] - b[i][j] - c[i][j];
      }
    }
  }
};
constexpr BlendWeights kWeights;

// A node's offset in frame pixels; both parts must be even, or the fetch lands on another Bayer
// colour.
struct Node {
  int dx, dy;
};

}  // namespace

// Both planes are allocated by the caller, and offsetY needs at least offsetX's rows and columns,
// as offsetX alone sets the loops.
void get_homo_offset(const std::vector<double>& homo, mqv::Mat& offsetX, mqv::Mat& offsetY) {
  RAW_ASSERT(!homo.empty() && homo.size() >= 9, "(!homo.empty()) && homo.size() >= 9", "get_homo_offset",
             kRawProcessSource);
  RAW_ASSERT(offsetX.type() == mqv::MQV_32FC1, "offsetX.type() == ((5) | ((1 - 1) << 3))", "get_homo_offset",
             kRawProcessSource);
  RAW_ASSERT(offsetY.type() == mqv::MQV_32FC1, "offsetY.type() == ((5) | ((1 - 1) << 3))", "get_homo_offset",
             kRawProcessSource);
  // The matrix in locals: each row's stores would otherwise reload it.
  std::array<double, 9> h;
  // Row-major 3x3; entries past the ninth are ignored.
  std::copy_n(homo.begin(), 9, h.begin());
  const int cols = offsetX.cols;
  mqv::parallel_for(mqv::Range(0, offsetX.rows), [&offsetX, &offsetY, h, cols](const mqv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      float* ox = offsetX.ptr<float>(y);
      float* oy = offsetY.ptr<float>(y);
      const double fy = static_cast<float>(y);
      for (int x = 0; x < cols; ++x) {
        const double fx = static_cast<float>(x);
        const auto w = static_cast<float>(1.0 / ((h[6] * fx + h[7] * fy) + h[8]));
        // Where the projective divisor gives no positive weight (NaN included), the entry keeps
        // its earlier value, so the caller must fill the planes beforehand.
        if (!(w > 0)) continue;
        // With an identity matrix except h[2] = 5, w is 1 and every ox[x] is (x + 5) - x = 5.
        ox[x] = w * static_cast<float>((h[0] * fx + h[1] * fy) + h[2]) - static_cast<float>(fx);
        oy[x] = w * static_cast<float>((h[3] * fx + h[4] * fy) + h[5]) - static_cast<float>(fy);
      }
    }
  });
}

// Narrows rect and never widens it, so the caller must set it first and can pass the same one for
// several offset pairs. The bounds found for right and bottom are the last valid indices,
// inclusive.
void get_croprect(const mqv::Mat& offsetX, const mqv::Mat& offsetY, __tag_rect& rect) {
  RAW_ASSERT(offsetX.type() == mqv::MQV_32FC1 && offsetX.type() == offsetY.type(),
             "offsetX.type() == ((5) | ((1 - 1) << 3)) && offsetX.type() == offsetY.type()", "get_croprect",
             kRawProcessSource);
  const int rows = offsetX.rows, cols = offsetX.cols;
  int left = 0, right = cols, top = 0, bottom = rows;
  for (int y = 0; y < rows; ++y) {
    const float* o = offsetX.ptr<float>(y);
    // These starting values stand for a row with no valid column; they push left to cols and right
    // to -1, which leaves an empty rectangle.
    int first = cols, last = -1;
    for (int x = 0; x < cols; ++x) {
      if (o[x] + static_cast<float>(x) >= 0) {
        first = x;
        break;
      }
    }
    for (int x = cols - 1; x >= 0; --x) {
      if (o[x] + static_cast<float>(x) < static_cast<float>(cols)) {
        last = x;
        break;
      }
    }
    // The worst row decides. In 100 columns, a constant offset of -5 gives left 5 and right 99; +5
    // gives left 0 and right 94.
    left = y == 0 ? first : std::max(left, first);
    right = y == 0 ? last : std::min(right, last);
  }
  for (int x = 0; x < cols; ++x) {
    int first = rows, last = -1;
    for (int y = 0; y < rows; ++y) {
      if (offsetY.ptr<float>(y)[x] + static_cast<float>(y) >= 0) {
        first = y;
        break;
      }
    }
    for (int y = rows - 1; y >= 0; --y) {
      if (offsetY.ptr<float>(y)[x] + static_cast<float>(y) < static_cast<float>(rows)) {
        last = y;
        break;
      }
    }
    top = x == 0 ? first : std::max(top, first);
    bottom = x == 0 ? last : std::min(bottom, last);
  }
  rect.left = std::max(rect.left, left);
  rect.top = std::max(rect.top, top);
  rect.right = std::min(rect.right, right);
  rect.bottom = std::min(rect.bottom, bottom);
}

void convert2Maps(const mqv::Mat& offsetX, const mqv::Mat& offsetY, mqv::Mat& mapX, mqv::Mat& mapY) {
  RAW_ASSERT(offsetX.type() == mqv::MQV_32FC1, "offsetX.type() == ((5) | ((1 - 1) << 3))", "convert2Maps",
             kRawProcessSource);
  const int rows = offsetX.rows, cols = offsetX.cols;
  mapX.create(rows, cols, mqv::MQV_32FC1);
  mapY.create(rows, cols, mqv::MQV_32FC1);
  // Clamping to the last column and row makes positions outside the image repeat its edge.
  const float right = static_cast<float>(cols - 1), bottom = static_cast<float>(rows - 1);
  mqv::parallel_for(mqv::Range(0, rows), [&](const mqv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      const float* ox = offsetX.ptr<float>(y);
      const float* oy = offsetY.ptr<float>(y);
      float* mx = mapX.ptr<float>(y);
      float* my = mapY.ptr<float>(y);
      for (int x = 0; x < cols; ++x) {
        mx[x] = std::clamp(ox[x] + static_cast<float>(x), 0.0f, right);
        my[x] = std::clamp(oy[x] + static_cast<float>(y), 0.0f, bottom);
      }
    }
  });
}

void warp_rawimage_by_offset(const mqv::Mat& in, mqv::Mat& out, const mqv::Mat& offsetX,
                             const mqv::Mat& offsetY) {
  const int gh = in.rows / kNodeSpacing, gw = in.cols / kNodeSpacing;
  cv::Mat sx, sy;
  cv::resize(mqv::cvView(offsetX), sx, cv::Size(gw, gh), 0, 0, cv::INTER_LINEAR);
  cv::resize(mqv::cvView(offsetY), sy, cv::Size(gw, gh), 0, 0, cv::INTER_LINEAR);
  mqv::Mat nx(gh, gw, mqv::MQV_32SC1), ny(gh, gw, mqv::MQV_32SC1);
  // An offset of 1.3 thumbnail pixels is 5.2 frame pixels: 2.6 rounds to 3, doubled to 6.
  for (int i = 0; i < gh; ++i) {
    for (int g = 0; g < gw; ++g) {
      // One thumbnail pixel is four frame pixels; rounding to even keeps every Bayer phase.
      nx.ptr<int32_t>(i)[g] = 2 * static_cast<int32_t>(std::round(2.0f * sx.at<float>(i, g)));
      ny.ptr<int32_t>(i)[g] = 2 * static_cast<int32_t>(std::round(2.0f * sy.at<float>(i, g)));
    }
  }
  warp_rawimage_short(in, out, nx, ny);
}

// Needs an even width and height, node offsets in even frame pixels, and an out already allocated
// at the size of in. The two must not share samples, since a cell row reads source rows that other
// iterations would be writing.
void warp_rawimage_short(const mqv::Mat& in, mqv::Mat& out, const mqv::Mat& mapX, const mqv::Mat& mapY) {
  const int H = in.rows, W = in.cols;
  const int gh = H / kNodeSpacing, gw = W / kNodeSpacing;
  RAW_ASSERT(mapX.rows == gh && mapX.cols == gw && mapY.rows == gh && mapY.cols == gw && gw >= 1,
             "mapX.rows == gh && mapX.cols == gw && mapY.rows == gh && mapY.cols == gw && gw >= 1",
             "warp_rawimage_short", kRawProcessSource);
  auto node = [&](int i, int g) { return Node{mapX.ptr<int32_t>(i)[g], mapY.ptr<int32_t>(i)[g]}; };
  // Block b covers columns 16b + 8 to 16b + 23, between the centres of nodes b and b + 1. The
  // strict bound ends the last block before W: at W = 64 there are three, ending at 56, and the
  // right edge zone takes the other 8 columns.
  const int blocks = W > 24 ? (W - 24 + 15) / 16 : 0;  // middle blocks: 16 b < W - 24
  mqv::parallel_for(
      mqv::Range(0, H / 2),
      [&](const mqv::Range& range) {
        for (int k = range.start; k < range.end; ++k) {
          // Node rows sit at the centres of their 16-pixel bands, hence the shift by four cells.
          // For k = 13, i0 = 1, i1 = 2 and wi = 1. Past the last centre both indices are gh - 1.
          const int i0 = k < 4 ? 0 : std::min((k - 4) / kCellsPerBlock, gh - 1);
          const int i1 = std::min(i0 + 1, gh - 1);
          const int wi = (k + 4) % kCellsPerBlock;
          // The two source rows of a node's fetch for this cell row.
          auto rows_of = [&](const Node& n, const int16_t*& r0, const int16_t*& r1) {
            // H - 2 leaves room for the cell's second row, and being even it keeps the row phase.
            const int r = std::clamp(2 * k + n.dy, 0, H - 2);
            r0 = in.ptr<int16_t>(r);
            r1 = in.ptr<int16_t>(r + 1);
          };
          int16_t* o0 = out.ptr<int16_t>(2 * k);
          int16_t* o1 = out.ptr<int16_t>(2 * k + 1);
          // Border zones: two nodes of one column, fetched cell by cell with clamped columns.
          auto edge_zone = [&](int g, int x_begin, int x_end) {
            const Node up = node(i0, g), lo = node(i1, g);
            // Vertical weights only, again summing to 64: 60 and 4 at wi = 0, 4 and 60 at wi = 7.
            const int32_t wu = 60 - 8 * wi, wl = 4 + 8 * wi;
            const int16_t *u0, *u1, *l0, *l1;
            rows_of(up, u0, u1);
            rows_of(lo, l0, l1);
            for (int x = x_begin; x < x_end; x += 2) {
              const int su = std::clamp(x + up.dx, 0, W - 2), sl = std::clamp(x + lo.dx, 0, W - 2);
              for (int t = 0; t < 2; ++t) {
                o0[x + t] = static_cast<int16_t>((wu * u0[su + t] + wl * l0[sl + t] + 32) >> 6);
                o1[x + t] = static_cast<int16_t>((wu * u1[su + t] + wl * l1[sl + t] + 32) >> 6);
              }
            }
          };
          edge_zone(0, 0, std::min(8, W));
          for (int b = 0; b < blocks; ++b) {
            const int x0 = 16 * b + 8;
            const int g1 = std::min(b + 1, gw - 1);
            const Node n[4] = {node(i0, b), node(i0, g1), node(i1, b), node(i1, g1)};
            const int16_t* r0[4];
            const int16_t* r1[4];
            int s[4];
            for (int q = 0; q < 4; ++q) {
              rows_of(n[q], r0[q], r1[q]);
              // Sixteen samples are read from here, so the start stops at W - 16, which the gw >=
              // 1 check keeps from going negative. Near a border the whole fetch slides inwards,
              // unlike the edge zones' cell-by-cell clamp.
              s[q] = std::clamp(x0 + n[q].dx, 0, W - 16);
            }
            const bool same = n[0].dx == n[1].dx && n[0].dx == n[2].dx && n[0].dx == n[3].dx &&
                              n[0].dy == n[1].dy && n[0].dy == n[2].dy && n[0].dy == n[3].dy;
            // Equal offsets mean four identical fetches, and (64v + 32) >> 6 is v, so copying
            // gives exactly the blend's result.
            if (same) {
              std::copy_n(r0[0] + s[0], 16, o0 + x0);
              std::copy_n(r1[0] + s[0], 16, o1 + x0);
              continue;
            }
            for (int j = 0; j < 8; ++j) {
              const int32_t wa = kWeights.a[wi][j], wb = kWeights.b[wi][j], wc = kWeights.c[wi][j],
                            wd = kWeights.d[wi][j];
              // Both columns of a cell take the same weights, so each output sample blends four
              // source samples of its own colour. The weights are non-negative and sum to 64,
              // which keeps the result within 16 bits.
              for (int t = 2 * j; t < 2 * j + 2; ++t) {
                o0[x0 + t] = static_cast<int16_t>((wa * r0[0][s[0] + t] + wb * r0[1][s[1] + t] +
                                                   wc * r0[2][s[2] + t] + wd * r0[3][s[3] + t] + 32) >>
                                                  6);
                o1[x0 + t] = static_cast<int16_t>((wa * r1[0][s[0] + t] + wb * r1[1][s[1] + t] +
                                                   wc * r1[2][s[2] + t] + wd * r1[3][s[3] + t] + 32) >>
                                                  6);
              }
            }
          }
          edge_zone(gw - 1, 16 * blocks + 8, W);
        }
      },
      static_cast<double>(int64_t{H} * W / 262144));
}

}  // namespace vorta
