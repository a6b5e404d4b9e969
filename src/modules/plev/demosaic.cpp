#include "modules/plev/demosaic.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "image/hx/error.h"
#include "image/hx/parallel.h"
#include "modules/plev/cv_bridge.h"
#include "modules/plev/plev_impl.h"

namespace vorta::plev {
namespace {

constexpr uint32_t kPatternWords[4] = {0x16161616, 0x94949494, 0x49494949, 0x61616161};
constexpr int kBorder = 3;
constexpr int G = 1;

inline int colourAt(uint32_t F, int r, int c) { return (F >> ((((r << 1) & 14) | (c & 1)) << 1)) & 3; }
inline int clamp16(int v) { return std::clamp(v, -32768, 32767); }

class PpgBody final : public ParallelFor {
 public:
  PpgBody(Mat& dst, uint32_t F, int k, int pass) : dst_(dst), F_(F), k_(k), pass_(pass) {}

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
  // Samples from a pixel to the one below it (to the next across: 3).
  ptrdiff_t down() const { return static_cast<ptrdiff_t>(dst_.step[0] / sizeof(int16_t)); }

  // Green at the red and blue sites, from the flatter axis. Every sample it reads is a sensor sample:
  // the same colour two pixels away, green one and three pixels away.
  void greenPass(int s) const {
    const int rows = dst_.rows, cols = dst_.cols;
    const ptrdiff_t axis[2] = {3, down()};
    for (int r = std::max(s * k_, kBorder); r < std::min((s + 1) * k_, rows - kBorder); ++r) {
      const int c0 = kBorder + (colourAt(F_, r, kBorder) & 1);
      const int ch = colourAt(F_, r, c0);
      int16_t* p = px(r, c0);
      for (int c = c0; c < cols - kBorder; c += 2, p += 6) {
        int guess[2], diff[2];
        for (int i = 0; i < 2; ++i) {
          const ptrdiff_t d = axis[i];
          auto P = [&](int m, int chan) { return static_cast<int>(p[m * d + chan]); };
          guess[i] = (P(-1, G) + P(0, ch) + P(1, G)) * 2 - P(-2, ch) - P(2, ch);
          diff[i] = (std::abs(P(-2, ch) - P(0, ch)) + std::abs(P(2, ch) - P(0, ch)) +
                     std::abs(P(-1, G) - P(1, G))) *
                        3 +
                    (std::abs(P(3, G) - P(1, G)) + std::abs(P(-3, G) - P(-1, G))) * 2;
        }
        const int j = diff[0] > diff[1] ? 1 : 0;
        const int a = p[axis[j] + G], b = p[-axis[j] + G];
        p[G] = static_cast<int16_t>(std::clamp(guess[j] / 4, std::min(a, b), std::max(a, b)));
      }
    }
  }

  // Red and blue at the green sites from their neighbours along each axis, then the missing one of
  // red and blue at the other sites from the diagonal with the smaller gradient.
  void redBluePass(int s) const {
    const int rows = dst_.rows, cols = dst_.cols;
    const ptrdiff_t step = down();
    const int r0 = std::max(s * k_, 1), r1 = std::min((s + 1) * k_, rows - 1);
    for (int r = r0; r < r1; ++r) {
      const int c0 = 1 + (colourAt(F_, r, 0) & 1);
      const int ch = colourAt(F_, r, c0 + 1);
      const ptrdiff_t axis[2] = {3, step};
      const int channel[2] = {ch, 2 - ch};
      int16_t* p = px(r, c0);
      for (int c = c0; c < cols - 1; c += 2, p += 6) {
        for (int i = 0; i < 2; ++i) {
          const ptrdiff_t d = axis[i];
          const int c2 = channel[i];
          const int v = (p[-d + c2] + p[d + c2] + 2 * p[G] - p[-d + G] - p[d + G]) / 2;
          p[c2] = static_cast<int16_t>(clamp16(v));
        }
      }
    }
    const ptrdiff_t diagonal[2] = {step + 3, step - 3};
    for (int r = r0; r < r1; ++r) {
      const int c0 = 1 + (colourAt(F_, r, 1) & 1);
      const int ch = 2 - colourAt(F_, r, c0);
      int16_t* p = px(r, c0);
      for (int c = c0; c < cols - 1; c += 2, p += 6) {
        int guess[2], diff[2];
        for (int i = 0; i < 2; ++i) {
          const ptrdiff_t d = diagonal[i];
          diff[i] = std::abs(p[-d + ch] - p[d + ch]) + std::abs(p[-d + G] - p[G]) + std::abs(p[d + G] - p[G]);
          guess[i] = p[-d + ch] + p[d + ch] + 2 * p[G] - p[-d + G] - p[d + G];
        }
        int v;
        if (diff[0] != diff[1]) {
          v = guess[diff[0] > diff[1] ? 1 : 0] / 2;
        } else {
          v = (guess[0] + guess[1]) / 4;
        }
        p[ch] = static_cast<int16_t>(clamp16(v));
      }
    }
  }

  Mat& dst_;
  uint32_t F_;
  int k_;
  int pass_;
};

void borderFill(Mat& dst, uint32_t F) {
  const int rows = dst.rows, cols = dst.cols;
  for (int r = 0; r < rows; ++r) {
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
            sum += dst.ptr<int16_t>(y)[3 * x + ch];
            ++n;
          }
        }
        if (n > 0) dst.ptr<int16_t>(r)[3 * c + ch] = static_cast<int16_t>((sum + n / 2) / n);
      }
    }
  }
}

}  // namespace

void demosaic(const Mat& raw, Mat& dst, int rtype, DemosaicTypes method, int nstripes) {
  HX_Assert(hx::PlevCore, raw.type() == hx::HX_16SC1 || raw.type() == hx::HX_16SC3);
  HX_Assert(hx::PlevCore, ((raw.rows | raw.cols) & 1) == 0);
  const int p = (rtype >> 4) & 15;
  HX_Assert(hx::PlevCore, p < 4 && method == DemosaicTypes::PPG);
  if (raw.empty()) {
    dst.release();
    return;
  }
  ensure(dst, raw.rows, raw.cols, hx::HX_16SC3);
  const uint32_t F = kPatternWords[p];
  if (raw.type() == hx::HX_16SC1) {
    for (int r = 0; r < raw.rows; ++r) {
      const int16_t* s = raw.ptr<int16_t>(r);
      int16_t* d = dst.ptr<int16_t>(r);
      const int even = colourAt(F, r, 0), odd = colourAt(F, r, 1);
      for (int c = 0; c < raw.cols; c += 2) {
        d[3 * c + even] = s[c];
        d[3 * c + 3 + odd] = s[c + 1];
      }
    }
  } else {
    for (int r = 0; r < raw.rows; ++r) {
      std::copy_n(raw.ptr<int16_t>(r), 3 * raw.cols, dst.ptr<int16_t>(r));
    }
  }
  borderFill(dst, F);
  const int stripes = nstripes >= 1 ? nstripes : getNumThreads();
  const int k = (raw.rows + stripes - 1) / stripes;
  parallel_for_(Range(0, stripes), PpgBody(dst, F, k, 0), stripes);
  parallel_for_(Range(0, stripes), PpgBody(dst, F, k, 1), stripes);
}

}  // namespace vorta::plev
