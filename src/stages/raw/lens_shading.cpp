#include "stages/raw/lens_shading.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "image/mqv/error.h"
#include "image/mqv/log.h"
#include "image/mqv/parallel.h"
#include "runtime/base/arith.h"
#include "stages/raw/raw_checks.h"

namespace vorta {
namespace {

// White-balance gain (R, G, B) of each colour R, Gr, Gb, B.
constexpr int kGainOfColour[4] = {0, 1, 1, 2};

// For each output index along one axis: the grid index, its weight and the next index's weight
// (8-bit weights summing to 256). The grid's first and last nodes lie on the image's edges.
struct AxisWeights {
  std::vector<int> index, next;
  std::vector<uint32_t> w0, w1;

  AxisWeights(int outputs, int grid) : index(outputs), next(outputs), w0(outputs), w1(outputs) {
    for (int j = 0; j < outputs; ++j) {
      const double pos = (j + 0.5) * (grid - 1) / outputs;
      int i = static_cast<int>(std::floor(pos));
      int w = static_cast<int>((i - pos + 1) * 256);
      if (pos < 0) i = 0, w = 256;
      if (i >= grid) i = grid - 1, w = 0;
      index[j] = i;
      next[j] = std::min(i + 1, grid - 1);
      w0[j] = static_cast<uint32_t>(w);
      w1[j] = static_cast<uint32_t>(256 - w);
    }
  }
};

// The outputs that lie between the same two grid nodes: their terms differ only in the weights.
struct Span {
  int begin, end, i0, i1;
};

std::vector<Span> node_spans(const AxisWeights& axis) {
  std::vector<Span> spans;
  const int n = static_cast<int>(axis.index.size());
  for (int c = 0; c < n; ++c) {
    if (spans.empty() || axis.index[c] != spans.back().i0 || axis.next[c] != spans.back().i1)
      spans.push_back({c, c, axis.index[c], axis.next[c]});
    spans.back().end = c + 1;
  }
  return spans;
}

}  // namespace

Status check_lens_shading(const _tag_ZEL_LenshadingTable& table, const float* gains, ShadingCell* bad) {
  if (table.enable_lsc == 0) return kOk;
  if (table.lsc_w < 1 || table.lsc_h < 1 || table.lsc_w * table.lsc_h > kLensShadingCells) {
    MQV_LOG("lens shading grid %d x %d is not usable", table.lsc_w, table.lsc_h);
    return kInvalidArgument;
  }
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < table.lsc_w * table.lsc_h; ++i) {
      const float v = table.flscTable[c][i];
      if (!(v > 0.0f) || !(v * gains[kGainOfColour[c]] < kMaxShadingGain)) {
        MQV_LOG("lens shading gain %f of grid %d cell %d is out of range", static_cast<double>(v), c, i);
        if (bad) *bad = {c, i};
        return kInvalidArgument;
      }
    }
  }
  return kOk;
}

void split_color_lum_shading(_tag_ZEL_LenshadingTable* table, mqv::Mat& lum, const float* gains) {
  const int w = table->lsc_w;
  const int h = table->lsc_h;
  RAW_ASSERT(w > 0 && h > 0, "h > 0 && w > 0", "split_color_lum_shading", kRawProcessSource);
  lum.create(h, w, mqv::MQV_16SC1);
  for (int i = 0; i < w * h; ++i) {
    float* cell[4] = {&table->flscTable[0][i], &table->flscTable[1][i], &table->flscTable[2][i],
                      &table->flscTable[3][i]};
    for (int c = 0; c < 4; ++c) *cell[c] *= gains[kGainOfColour[c]];
    int m = 0;
    for (int c = 1; c < 4; ++c) {
      if (*cell[c] < *cell[m]) m = c;
    }
    RAW_ASSERT(*cell[m] > 0, "*cell[m] > 0", "split_color_lum_shading", kRawProcessSource);
    for (int c = 0; c < 4; ++c) {
      if (c != m) *cell[c] /= *cell[m];
    }
    // Rounded half away from zero; a table past the check's bound saturates rather than wraps.
    lum.ptr<int16_t>(i / w)[i % w] = saturate_trunc<int16_t>(std::round(*cell[m] * 1024.0f));
    *cell[m] = 1.0f;
  }
}

void lsc_resize(const _tag_ZEL_LenshadingTable* table, mqv::Mat& dst, int pattern, const float* gains) {
  // The check's text names the grid's sides as the stage's report gives them.
  const int Ws = table->lsc_w;
  const int Hs = table->lsc_h;
  static_assert(kLensShadingCells == 1024);
  RAW_ASSERT(Ws * Hs <= 1024, "Ws * Hs <= 1024", "lsc_resize", kRawProcessSource);
  const bool enabled = table->enable_lsc != 0;
  const int ws = enabled ? table->lsc_w : kLensShadingDefaultWidth;
  const int hs = enabled ? table->lsc_h : kLensShadingDefaultHeight;
  const bool known = valid_pattern(pattern);
  const BayerLayout layout{known ? pattern : 0};
  float phase_gain[4];
  for (int p = 0; p < 4; ++p)
    phase_gain[p] = known ? gains[kGainOfColour[static_cast<int>(layout.colour(p))]] : 1.0f;
  std::vector<uint16_t> planes(static_cast<size_t>(4) * ws * hs);
  for (int p = 0; p < 4; ++p) {
    const float* grid = table->flscTable[known ? static_cast<int>(layout.colour(p)) : p];
    for (int i = 0; i < ws * hs; ++i) {
      const float g = enabled ? (grid[i] * 1024.0f) * phase_gain[p] : phase_gain[p] * 1024.0f;
      planes[static_cast<size_t>(p) * ws * hs + i] = static_cast<uint16_t>(saturate_trunc<int>(g));
    }
  }
  const int R = dst.rows / 2;
  const int C = dst.cols / 2;
  const AxisWeights rows(R, hs), cols(C, ws);
  const std::vector<Span> spans = node_spans(cols);
  // A phase's value is (wa g00 + wb g10 + wc g01 + wd g11) >> 16 with each weight a row weight times a
  // column weight, in 32-bit unsigned arithmetic, which is exact modulo 2^32: the same sum is each
  // column weight times the row-weighted sum of its grid column, so that the grid's two rows are mixed
  // once a row pair and each output needs only the two column terms.
  mqv::parallel_for(
      mqv::Range(0, R),
      [&](const mqv::Range& r) {
        std::vector<uint32_t> mixed(static_cast<size_t>(4) * ws);
        const uint32_t* w0 = cols.w0.data();
        const uint32_t* w1 = cols.w1.data();
        for (int j = r.start; j < r.end; ++j) {
          for (int p = 0; p < 4; ++p) {
            const uint16_t* g0 = planes.data() + (static_cast<size_t>(p) * hs + rows.index[j]) * ws;
            const uint16_t* g1 = planes.data() + (static_cast<size_t>(p) * hs + rows.next[j]) * ws;
            uint32_t* m = mixed.data() + static_cast<size_t>(p) * ws;
            for (int i = 0; i < ws; ++i) m[i] = rows.w0[j] * g0[i] + rows.w1[j] * g1[i];
          }
          uint16_t* out0 = dst.ptr<uint16_t>(2 * j);
          uint16_t* out1 = dst.ptr<uint16_t>(2 * j + 1);
          for (const Span s : spans) {  // a copy: the stores below could alias it
            uint32_t a[4], b[4];
            for (int p = 0; p < 4; ++p) {
              a[p] = mixed[static_cast<size_t>(p) * ws + s.i0];
              b[p] = mixed[static_cast<size_t>(p) * ws + s.i1];
            }
            for (int c = s.begin; c < s.end; ++c) {
              out0[2 * c] = static_cast<uint16_t>((w0[c] * a[0] + w1[c] * b[0]) >> 16);
              out0[2 * c + 1] = static_cast<uint16_t>((w0[c] * a[1] + w1[c] * b[1]) >> 16);
              out1[2 * c] = static_cast<uint16_t>((w0[c] * a[2] + w1[c] * b[2]) >> 16);
              out1[2 * c + 1] = static_cast<uint16_t>((w0[c] * a[3] + w1[c] * b[3]) >> 16);
            }
          }
        }
      },
      static_cast<double>(int64_t{R} * C / 65536));
}

void lumshading_resize(const mqv::Mat& src, mqv::Mat& dst) {
  RAW_ASSERT(src.cols * src.rows <= kLensShadingCells, "src_w * src_h <= 1024", "lumshading_resize",
             kRawProcessSource);
  const AxisWeights rows(dst.rows, src.rows), cols(dst.cols, src.cols);
  const std::vector<Span> spans = node_spans(cols);
  mqv::parallel_for(
      mqv::Range(0, dst.rows),
      [&](const mqv::Range& r) {
        const uint32_t* w0 = cols.w0.data();
        const uint32_t* w1 = cols.w1.data();
        for (int y = r.start; y < r.end; ++y) {
          const uint16_t* g0 = src.ptr<uint16_t>(rows.index[y]);
          const uint16_t* g1 = src.ptr<uint16_t>(rows.next[y]);
          const uint32_t r0 = rows.w0[y], r1 = rows.w1[y];
          uint16_t* out = dst.ptr<uint16_t>(y);
          for (const Span s : spans) {  // a copy: the stores below could alias it
            const uint32_t left = g0[s.i0] * r0 + g1[s.i0] * r1;
            const uint32_t right = g0[s.i1] * r0 + g1[s.i1] * r1;
            for (int x = s.begin; x < s.end; ++x)
              out[x] = static_cast<uint16_t>((left * w0[x] + right * w1[x]) >> 16);
          }
        }
      },
      static_cast<double>(int64_t{dst.rows} * dst.cols / 65536));
}

void apply_lsc_lum(mqv::Mat& img, const mqv::Mat& lum, int bits) {
  const int32_t maxv = (1 << bits) - 1;
  mqv::parallel_for(
      mqv::Range(0, img.rows),
      [&](const mqv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
          int16_t* row = img.ptr<int16_t>(y);
          const int16_t* l = lum.ptr<int16_t>(y / 2);
          for (int x = 0; x < img.cols; ++x) {
            const int32_t g = l[x / 2];
            for (int c = 0; c < 3; ++c)
              row[3 * x + c] = static_cast<int16_t>(std::min((g * row[3 * x + c]) >> 10, maxv));
          }
        }
      },
      static_cast<double>(int64_t{img.rows} * img.cols / 262144));
}

}  // namespace vorta
