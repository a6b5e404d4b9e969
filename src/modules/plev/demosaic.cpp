#include "modules/plev/demosaic.h"

#include <hwy/cache_control.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "image/hx/error.h"
#include "image/hx/parallel.h"
#include "modules/plev/bayer_pattern.h"
#include "modules/plev/cv_bridge.h"
#include "modules/plev/plev_impl.h"

namespace vorta::plev {
namespace {

constexpr int kBorder = 3;
constexpr int G = 1;

inline int colourAt(uint32_t F, int r, int c) { return (F >> ((((r << 1) & 14) | (c & 1)) << 1)) & 3; }
inline int clamp16(int v) { return std::clamp(v, -32768, 32767); }

class PpgBody final : public ParallelFor {
 public:
  PpgBody(const Mat& mosaic, Mat& dst, uint32_t F, int k, int pass)
      : mosaic_(mosaic), dst_(dst), F_(F), k_(k), pass_(pass) {}

  void operator()(const Range& range) const override {
    for (int s = range.start; s < range.end; ++s) {
      if (pass_ == 0) {
        greenPass(s);
      } else {
        redBluePass(s);
      }
    }
  }

 private:
  int16_t* px(int r, int c) const { return dst_.ptr<int16_t>(r) + 3 * c; }

  // Green at the red and blue sites, from the flatter axis. Every sample it reads is a sensor sample
  // (the same colour two pixels away, green one and three pixels away), so it reads them from the
  // mosaic, where a row's sites are a plain stride apart, and a chunk of sites at a time.
  void greenPass(int s) const {
    constexpr int kChunk = 256;
    const int rows = dst_.rows, cols = dst_.cols;
    for (int r = std::max(s * k_, kBorder); r < std::min((s + 1) * k_, rows - kBorder); ++r) {
      const int c0 = kBorder + (colourAt(F_, r, kBorder) & 1);
      const int sites = (cols - kBorder - c0 + 1) / 2;
      int16_t* out = px(r, c0) + G;
      for (int t0 = 0; t0 < sites; t0 += kChunk) {
        const int n = std::min(kChunk, sites - t0);
        const int16_t* m[7];  // rows r - 3 .. r + 3, from the chunk's first site
        for (int k = 0; k < 7; ++k) m[k] = mosaic_.ptr<int16_t>(r + k - 3) + c0 + 2 * t0;
        const int16_t* h = m[3];
        int16_t green[kChunk];
        for (int t = 0; t < n; ++t) {
          const int x = 2 * t;
          const int p0 = h[x];
          const int hg1 = h[x - 1], hG1 = h[x + 1], hc2 = h[x - 2], hC2 = h[x + 2], hg3 = h[x - 3],
                    hG3 = h[x + 3];
          const int vg1 = m[2][x], vG1 = m[4][x], vc2 = m[1][x], vC2 = m[5][x], vg3 = m[0][x], vG3 = m[6][x];
          const int guessAcross = (hg1 + p0 + hG1) * 2 - hc2 - hC2;
          const int guessDown = (vg1 + p0 + vG1) * 2 - vc2 - vC2;
          const int diffAcross = (std::abs(hc2 - p0) + std::abs(hC2 - p0) + std::abs(hg1 - hG1)) * 3 +
                                 (std::abs(hG3 - hG1) + std::abs(hg3 - hg1)) * 2;
          const int diffDown = (std::abs(vc2 - p0) + std::abs(vC2 - p0) + std::abs(vg1 - vG1)) * 3 +
                               (std::abs(vG3 - vG1) + std::abs(vg3 - vg1)) * 2;
          const bool vertical = diffAcross > diffDown;
          const int guess = vertical ? guessDown : guessAcross;
          const int a = vertical ? vG1 : hG1, b = vertical ? vg1 : hg1;
          green[t] = static_cast<int16_t>(std::min(std::max(guess / 4, std::min(a, b)), std::max(a, b)));
        }
        for (int t = 0; t < n; ++t) out[6 * (t0 + t)] = green[t];
      }
    }
  }

  // Red and blue at the green sites from their neighbours along each axis, then the missing one of
  // red and blue at the other sites from the diagonal with the smaller gradient. The colours it reads
  // are sensor samples and come from the mosaic; the greens come from a plane of the stripe's rows
  // and the two beside them, which the green pass has finished.
  void redBluePass(int s) const {
    constexpr int kChunk = 256;
    const int rows = dst_.rows, cols = dst_.cols;
    const int r0 = std::max(s * k_, 1), r1 = std::min((s + 1) * k_, rows - 1);
    if (r0 >= r1) return;
    std::vector<int16_t> plane(static_cast<size_t>(r1 - r0 + 2) * cols);
    for (int y = r0 - 1; y <= r1; ++y) {
      const int16_t* p = px(y, 0) + G;
      int16_t* g = plane.data() + static_cast<size_t>(y - r0 + 1) * cols;
      for (int c = 0; c < cols; ++c) g[c] = p[3 * c];
    }
    auto green = [&](int y) { return plane.data() + static_cast<size_t>(y - r0 + 1) * cols; };
    // From column at: the mosaic rows above and below row r, then the greens of r, above and below.
    struct Around {
      const int16_t *mu, *md, *g, *gu, *gd;
    };
    auto around = [&](int r, int at) {
      return Around{mosaic_.ptr<int16_t>(r - 1) + at, mosaic_.ptr<int16_t>(r + 1) + at, green(r) + at,
                    green(r - 1) + at, green(r + 1) + at};
    };
    int16_t first[kChunk], second[kChunk];
    for (int r = r0; r < r1; ++r) {
      // The mosaic row that the next row reads below it, fetched while this one is interpolated;
      // the second loop finds the stripe's rows in the cache.
      if (r + 2 < rows) {
        const char* next = reinterpret_cast<const char*>(mosaic_.ptr<int16_t>(r + 2));
        for (size_t b = 0; b < sizeof(int16_t) * cols; b += 64) hwy::Prefetch(next + b);
      }
      const int c0 = 1 + (colourAt(F_, r, 0) & 1);
      const int ch = colourAt(F_, r, c0 + 1);
      const int sites = (cols - 1 - c0 + 1) / 2;
      int16_t* out = px(r, c0);
      for (int t0 = 0; t0 < sites; t0 += kChunk) {
        const int n = std::min(kChunk, sites - t0);
        const int at = c0 + 2 * t0;
        const int16_t* m = mosaic_.ptr<int16_t>(r) + at;
        const auto [mu, md, g, gu, gd] = around(r, at);
        for (int t = 0; t < n; ++t) {
          const int x = 2 * t;
          const int g0 = 2 * g[x];
          first[t] = static_cast<int16_t>(clamp16((m[x - 1] + m[x + 1] + g0 - g[x - 1] - g[x + 1]) / 2));
          second[t] = static_cast<int16_t>(clamp16((mu[x] + md[x] + g0 - gu[x] - gd[x]) / 2));
        }
        for (int t = 0; t < n; ++t) {
          out[6 * (t0 + t) + ch] = first[t];
          out[6 * (t0 + t) + 2 - ch] = second[t];
        }
      }
    }
    for (int r = r0; r < r1; ++r) {
      const int c0 = 1 + (colourAt(F_, r, 1) & 1);
      const int ch = 2 - colourAt(F_, r, c0);
      const int sites = (cols - 1 - c0 + 1) / 2;
      int16_t* out = px(r, c0) + ch;
      for (int t0 = 0; t0 < sites; t0 += kChunk) {
        const int n = std::min(kChunk, sites - t0);
        const int at = c0 + 2 * t0;
        const auto [mu, md, g, gu, gd] = around(r, at);
        for (int t = 0; t < n; ++t) {
          const int x = 2 * t;
          const int g0 = g[x];
          // Down the diagonal (up-left to down-right), then up it (down-left to up-right).
          const int a0 = mu[x - 1], b0 = md[x + 1], ga0 = gu[x - 1], gb0 = gd[x + 1];
          const int a1 = mu[x + 1], b1 = md[x - 1], ga1 = gu[x + 1], gb1 = gd[x - 1];
          const int diff0 = std::abs(a0 - b0) + std::abs(ga0 - g0) + std::abs(gb0 - g0);
          const int diff1 = std::abs(a1 - b1) + std::abs(ga1 - g0) + std::abs(gb1 - g0);
          const int guess0 = a0 + b0 + 2 * g0 - ga0 - gb0;
          const int guess1 = a1 + b1 + 2 * g0 - ga1 - gb1;
          const int v = diff0 != diff1 ? (diff0 > diff1 ? guess1 : guess0) / 2 : (guess0 + guess1) / 4;
          first[t] = static_cast<int16_t>(clamp16(v));
        }
        for (int t = 0; t < n; ++t) out[6 * (t0 + t)] = first[t];
      }
    }
  }

  const Mat& mosaic_;
  Mat& dst_;
  uint32_t F_;
  int k_;
  int pass_;
};

#if defined(__AVX2__)
// Eight mosaic samples spread to eight whole B, G, R pixels, each sample in its own colour and the
// other two channels 0 (the passes after write them all): the byte shuffles of the three 16-byte
// parts of the pixels, for a row whose even columns hold colour even and odd columns colour odd.
struct SpreadOwn {
  __m128i part[3];
  SpreadOwn(int even, int odd) {
    alignas(16) int8_t bytes[48];
    for (int b = 0; b < 48; ++b) {
      const int lane = b / 2, pixel = lane / 3;
      const bool own = lane % 3 == ((pixel & 1) != 0 ? odd : even);
      bytes[b] = static_cast<int8_t>(own ? 2 * pixel + (b & 1) : -1);
    }
    for (int k = 0; k < 3; ++k) part[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes + 16 * k));
  }
  // Pixels [c, c + 8) of the row from s to d.
  void operator()(const int16_t* s, int16_t* d) const {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    for (int k = 0; k < 3; ++k)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d) + k, _mm_shuffle_epi8(v, part[k]));
  }
};
#endif

// Rows [r0, r1) of dst: every pixel's own colour from the mosaic. The other channels of a Bayer
// mosaic's pixels may come out as 0 or as they were: the border fill and the passes write them.
void ownColours(const Mat& raw, Mat& dst, uint32_t F, int r0, int r1) {
  const int cols = raw.cols;
  for (int r = r0; r < r1; ++r) {
    const int16_t* s = raw.ptr<int16_t>(r);
    int16_t* d = dst.ptr<int16_t>(r);
    if (raw.type() == hx::HX_16SC3) {
      std::copy_n(s, 3 * cols, d);
      continue;
    }
    const int even = colourAt(F, r, 0), odd = colourAt(F, r, 1);
    int c = 0;
#if defined(__AVX2__)
    const SpreadOwn spread(even, odd);
    for (; c + 8 <= cols; c += 8) spread(s + c, d + 3 * c);
#endif
    for (; c < cols; c += 2) {
      d[3 * c + even] = s[c];
      d[3 * c + 3 + odd] = s[c + 1];
    }
  }
}

// The missing colours of the pixels within three of the edge, on rows [r0, r1): the rounded mean of
// the 3 x 3 neighbours of that colour. Neighbours hold their own colour, read from the mosaic.
void borderFill(const Mat& mosaic, Mat& dst, uint32_t F, int r0, int r1) {
  const int rows = dst.rows, cols = dst.cols;
  for (int r = r0; r < r1; ++r) {
    const bool edgeRow = r < kBorder || r >= rows - kBorder;
    for (int c = 0; c < cols; ++c) {
      if (!edgeRow && c >= kBorder && c < cols - kBorder) {
        c = cols - kBorder - 1;
        continue;
      }
      const int own = colourAt(F, r, c);
      for (int ch = 0; ch < 3; ++ch) {
        if (ch == own) continue;
        int sum = 0, n = 0;
        for (int y = std::max(r - 1, 0); y <= std::min(r + 1, rows - 1); ++y) {
          for (int x = std::max(c - 1, 0); x <= std::min(c + 1, cols - 1); ++x) {
            if (colourAt(F, y, x) != ch) continue;
            sum += mosaic.ptr<int16_t>(y)[x];
            ++n;
          }
        }
        if (n > 0) dst.ptr<int16_t>(r)[3 * c + ch] = static_cast<int16_t>((sum + n / 2) / n);
      }
    }
  }
}

void checkDemosaic(const Mat& raw, int rtype, DemosaicTypes method) {
  using hx::HX_16SC1, hx::HX_16SC3;  // the assertion's line names them unqualified
  HX_Assert(hx::PlevCore, raw.type() == HX_16SC1 || raw.type() == HX_16SC3);
  HX_Assert(hx::PlevCore, ((raw.rows | raw.cols) & 1) == 0);
  const int p = (rtype >> 4) & 15;
  if (!(p < 4 && static_cast<int>(method) < static_cast<int>(DemosaicTypes::_Max_Num)))
    hx::fail<hx::PlevCore>(hx::kStsAssert,
                           "HX_Assert failed: rtype < Raw_Patt_Impl&& dmtype < DemosaicTypes::_Max_Num");
  // Only PPG is built: no caller asks for the bilinear, VNG or AHD method, and a request for one is
  // refused like any other method that is not there.
  if (method != DemosaicTypes::PPG) {
    char text[64];
    std::snprintf(text, sizeof text, "the demosaic method %d is not built", static_cast<int>(method));
    hx::fail<hx::PlevCore>(hx::kStsNotImplemented, text);
  }
}

}  // namespace

void demosaic(const Mat& raw, Mat& dst, int rtype, DemosaicTypes method, int nstripes) {
  checkDemosaic(raw, rtype, method);
  if (raw.empty()) {
    dst.release();
    return;
  }
  ensure(dst, raw.rows, raw.cols, hx::HX_16SC3);
  const uint32_t F = patternWord(kPatternColours, (rtype >> 4) & 15);
  ownColours(raw, dst, F, 0, raw.rows);
  const int stripes = nstripes >= 1 ? nstripes : getNumThreads();
  const int k = (raw.rows + stripes - 1) / stripes;
  Mat own;  // a mosaic of the pixels' own colours, when they come as B, G, R
  if (raw.type() == hx::HX_16SC3) {
    own.create(raw.rows, raw.cols, hx::HX_16SC1);
    for (int r = 0; r < raw.rows; ++r) {
      const int16_t* s = raw.ptr<int16_t>(r);
      int16_t* d = own.ptr<int16_t>(r);
      for (int c = 0; c < raw.cols; ++c) d[c] = s[3 * c + colourAt(F, r, c)];
    }
  }
  const Mat& mosaic = raw.type() == hx::HX_16SC1 ? raw : own;
  borderFill(mosaic, dst, F, 0, raw.rows);
  parallel_for_(Range(0, stripes), PpgBody(mosaic, dst, F, k, 0), stripes);
  parallel_for_(Range(0, stripes), PpgBody(mosaic, dst, F, k, 1), stripes);
}

PpgStripes::PpgStripes(const Mat& mosaic, Mat& dst, int rtype, int stripes)
    : mosaic_(mosaic), dst_(dst), F_(patternWord(kPatternColours, (rtype >> 4) & 15)) {
  checkDemosaic(mosaic, rtype, DemosaicTypes::PPG);
  HX_Assert(hx::PlevCore, mosaic.type() == hx::HX_16SC1 && stripes >= 1);
  ensure(dst, mosaic.rows, mosaic.cols, hx::HX_16SC3);
  rows_ = (mosaic.rows + stripes - 1) / stripes;
}

void PpgStripes::first(int s) const {
  const int r0 = std::min(s * rows_, mosaic_.rows), r1 = std::min(r0 + rows_, mosaic_.rows);
  ownColours(mosaic_, dst_, F_, r0, r1);
  borderFill(mosaic_, dst_, F_, r0, r1);
  PpgBody(mosaic_, dst_, F_, rows_, 0)(Range(s, s + 1));
}

void PpgStripes::second(int s) const { PpgBody(mosaic_, dst_, F_, rows_, 1)(Range(s, s + 1)); }

}  // namespace vorta::plev
