// The 11-bit luminance of every frame, at half the Bayer size. With the frames fused before the
// network, the frames are first linearised in place: black level, white balance and gain per frame,
// then the lens-shading gains, all through per-frame tables.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "modules/plev/cv_bridge.h"
#include "modules/plev/linearise_cells.h"
#include "modules/plev/ocl_fusion.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/tasks.h"

namespace vorta::plev {
namespace {

constexpr int kLumMax = 2047;
constexpr int kWhite = 16383;
constexpr double kLumScale = 0.12494659097845327;  // 2047 / 16383
constexpr int kTableSize = 65536;
constexpr int kTableMid = 32768;

int16_t roundLum(float v) {
  return static_cast<int16_t>(std::clamp(std::nearbyint(v), 0.0f, float(kLumMax)));
}

double msSince(int64_t start) { return static_cast<double>(getTickCount() - start) * 1e-6; }

// Frames claimed one at a time by each worker; with trace set, each frame's time and the worker's total
// are printed.
template <class Fn>
class TimedFrames final : public ParallelTask {
 public:
  TimedFrames(Fn fn, bool trace) : fn_(std::move(fn)), trace_(trace) {}
  void operator()(int* next, int end) const override {
    const int64_t begin = getTickCount();
    const std::string thread = "thread_" + std::to_string(getThreadId());
    for (int i = claimItem(next); i < end; i = claimItem(next)) {
      const int64_t start = getTickCount();
      fn_(i);
      if (trace_) {
        printf(0, "%s | cost time : %4.3f \n", (thread + " process lum " + std::to_string(i)).c_str(),
               msSince(start));
      }
    }
    if (trace_) printf(0, "%s | cost time : %4.3f \n", ("Luminary: " + thread).c_str(), msSince(begin));
  }

 private:
  Fn fn_;
  bool trace_;
};

// The luminance weights of a raw frame's 2 x 2 cell positions: the gain, the range onto 11 bits and the
// white balance of the position's colour, a quarter each; the quad form sums 16 samples and scales by
// 1/16, so its weights are four times as large.
std::array<float, 4> rawCellWeights(const RawLevels& l, bool quad) {
  std::array<float, 4> coef;
  for (int k = 0; k < 4; ++k) {
    coef[k] = l.ispgain * (2047.0f / static_cast<float>(l.rawsat - l.rawdark)) *
              l.wbbgr[cellColour(l.pattern, k)] * 0.25f;
  }
  if (quad) {
    for (float& k : coef) k *= 4.0f;
  }
  return coef;
}

// A raw frame's luminance, lr x lc: the weighted sum of each 2 x 2 cell, or of each 4 x 4 quad cell.
void rawLuminance(const Mat& input, const std::array<float, 4>& coef, bool quad, int lr, int lc, Mat& lum) {
  ensure(lum, lr, lc, hx::HX_16SC1);
  if (quad) {
    // Rows 4r, 4r + 1 weigh (c0, c1, c0, c1) across, rows 4r + 2, 4r + 3 (c2, c3, c2, c3).
    for (int r = 0; r < lr; ++r) {
      int16_t* out = lum.ptr<int16_t>(r);
      for (int c = 0; c < lc; ++c) {
        float v = 0;
        for (int y = 0; y < 4; ++y) {
          const int16_t* p = input.ptr<int16_t>(4 * r + y) + 4 * c;
          const float* k = coef.data() + 2 * (y >> 1);
          for (int x = 0; x < 4; ++x) v += k[x & 1] * p[x];
        }
        out[c] = roundLum(v * 0.0625f);
      }
    }
    return;
  }
  for (int r = 0; r < lr; ++r) {
    const int16_t* p0 = input.ptr<int16_t>(2 * r);
    const int16_t* p1 = input.ptr<int16_t>(2 * r + 1);
    int16_t* out = lum.ptr<int16_t>(r);
    for (int c = 0; c < lc; ++c) {
      const float v =
          coef[0] * p0[2 * c] + coef[1] * p0[2 * c + 1] + coef[2] * p1[2 * c] + coef[3] * p1[2 * c + 1];
      out[c] = roundLum(v);
    }
  }
}

// A quad-Bayer frame linearised in place through its tables by cell position (t.phase) and, with gain,
// shaded: four 2 x 2 blocks of one colour each, every sample of a block taking its map's gain at
// (2r, 2c); its luminance, lr x lc, is that of each quad cell's mean.
void lineariseQuadFrame(Mat& input, const CellRowTables& t, const std::array<Mat, 4>* gains, int lr, int lc,
                        Mat& lum) {
  for (int r = 0; r < lr; ++r) {
    int16_t* out = lum.ptr<int16_t>(r);
    int16_t* rows[4];
    const int16_t* gain[4] = {};
    for (int y = 0; y < 4; ++y) rows[y] = input.ptr<int16_t>(4 * r + y);
    if (gains) {
      for (int k = 0; k < 4; ++k) gain[k] = (*gains)[k].ptr<int16_t>(2 * r);
    }
    for (int c = 0; c < lc; ++c) {
      int sum = 0;
      for (int y = 0; y < 4; ++y) {
        int16_t* p = rows[y] + 4 * c;
        for (int x = 0; x < 4; ++x) {
          const int k = 2 * (y >> 1) + (x >> 1);
          int v = t.phase[k][p[x]];
          if (gains) v = std::clamp((gain[k][2 * c] * v + 2048) >> 12, -16384, 16383);
          p[x] = static_cast<int16_t>(v);
          sum += v;
        }
      }
      out[c] = t.toLum[sum >> 4];
    }
  }
}

// A Bayer frame linearised in place by cell rows, shaded with gains when given; its luminance is lr x lc.
void lineariseBayerFrame(Mat& input, const CellRowTables& t, const std::array<Mat, 4>* gains, int lr, int lc,
                         Mat& lum) {
  for (int r = 0; r < lr; ++r) {
    int16_t* top = input.ptr<int16_t>(2 * r);
    int16_t* bottom = input.ptr<int16_t>(2 * r + 1);
    int16_t* out = lum.ptr<int16_t>(r);
    if (gains) {
      const int16_t* gain[4];
      for (int k = 0; k < 4; ++k) gain[k] = (*gains)[k].ptr<int16_t>(r);
      lineariseCellRow<true>(top, bottom, gain, t, out, lc);
    } else {
      lineariseCellRow<false>(top, bottom, nullptr, t, out, lc);
    }
  }
}

}  // namespace

namespace {

// Rows B, Gb, Gr, R: (x - b) x 16383 / (rawsat - b) x w x g, rounded; row 4: the luminance of a code.
void linearTables(const double (&w)[4], const double (&b)[4], double g, int rawsat, Mat& tables) {
  ensure(tables, 5, kTableSize, hx::HX_16SC1);
  for (int row = 0; row < 4; ++row) {
    int16_t* t = tables.ptr<int16_t>(row);
    for (int x = -kTableMid; x < kTableMid; ++x) {
      const double v = std::nearbyint((x - b[row]) * kWhite / (rawsat - b[row]) * w[row] * g);
      t[x + kTableMid] = static_cast<int16_t>(std::clamp(v, -16384.0, 16383.0));
    }
  }
  int16_t* lumRow = tables.ptr<int16_t>(4);
  for (int x = -kTableMid; x < kTableMid; ++x) {
    lumRow[x + kTableMid] =
        static_cast<int16_t>(std::clamp(std::nearbyint(x * kLumScale), 0.0, double(kLumMax)));
  }
}

}  // namespace

void linearTables(const PLEV_FrameParam& f, int rawsat, Mat& tables) {
  const int s = 1 << (14 - f.depth);
  const double w[4] = {f.awb[2], f.awb[1], f.awb[1], f.awb[0]};  // B, Gb, Gr, R
  const double b[4] = {double(f.blacklevel[3]) / s, double(f.blacklevel[2]) / s, double(f.blacklevel[1]) / s,
                       double(f.blacklevel[0]) / s};
  linearTables(w, b, f.ispgain, rawsat, tables);
}

void linearTables(const OclMfPara& p, Mat& tables) {
  const int s = 1 << (14 - p.depth);
  const double w[4] = {p.wbbgr[0], p.wbbgr[1], p.wbbgr[1], p.wbbgr[2]};
  double b[4];
  for (int c = 0; c < 4; ++c) b[c] = double(p.blacklevel4[c]) / s;
  linearTables(w, b, p.ispgain, p.rawsat, tables);
}

void calInputLum(const RunParams& run, const FrameGeometry& sizes, const LensShading& shading,
                 AlignmentResults& aligned) {
  aligned.luminary.resize(run.count);
  const int lr = sizes.brows >> run.plan.lumShift, lc = sizes.bcols >> run.plan.lumShift;
  const bool quad = run.plan.quadBayer;
  if (!run.plan.fuseFirst) {
    const std::array<float, 4> coef = rawCellWeights(run.levels, quad);
    auto frame = [&](int i) { rawLuminance(aligned.input[i], coef, quad, lr, lc, aligned.luminary[i]); };
    if (quad) {
      runTask(Range(0, run.count), TimedFrames<decltype(frame)>(frame, run.verbose & kVerboseTrace), -1);
    } else {
      forEachItem(Range(0, run.count), frame);
    }
    return;
  }
  // Linearised frames: per-frame tables B, Gb, Gr, R and the luminance row.
  const std::array<Mat, 4>* gains = run.lsc && !shading.gain[0].empty() ? &shading.gain : nullptr;
  forEachItem(
      Range(0, run.count),
      [&](int i) {
        Mat tables;
        linearTables(run.frames[i], run.levels.rawsat, tables);
        CellRowTables rowTables{};
        for (int k = 0; k < 4; ++k)
          rowTables.phase[k] =
              tables.ptr<int16_t>((kPatternRows[run.levels.pattern] >> (2 * k)) & 3) + kTableMid;
        rowTables.toLum = tables.ptr<int16_t>(4) + kTableMid;
        ensure(aligned.luminary[i], lr, lc, hx::HX_16SC1);
        if (run.verbose & kVerboseTrace) {
          printf(0, "%s, iimg %d\n",
                 quad ? "virtual void plev::PLEV::LuminaryQuadLSC::operator()(int *const, const int) const"
                      : "virtual void plev::PLEV::LuminaryLSC::operator()(int *const, const int) const",
                 i);
        }
        if (quad) {
          lineariseQuadFrame(aligned.input[i], rowTables, gains, lr, lc, aligned.luminary[i]);
        } else {
          lineariseBayerFrame(aligned.input[i], rowTables, gains, lr, lc, aligned.luminary[i]);
        }
      },
      quad ? 1 : -1);  // the quad form with lens shading runs on one thread
}

}  // namespace vorta::plev
