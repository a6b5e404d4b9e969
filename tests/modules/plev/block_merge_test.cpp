// The CPU merge of a block against the same merge spelt out step by step with the plain routines: the
// frame's warp rectangle demosaiced whole, remapped bicubically over all rows, the luminance, the 7 x 7
// box sums, the weights, the accumulator and the normalisation each in a loop of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/hx/box_filter.h"
#include "image/hx/remap.h"
#include "modules/plev/demosaic.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/warp_rects.h"
#include "support/plev_merge_scene.h"

namespace vorta {
namespace {

using plev::Mat;

int roundEven(double v) { return static_cast<int>(std::nearbyint(v)); }
int16_t lum11(float v) { return static_cast<int16_t>(std::clamp(std::nearbyint(v), 0.0f, 2047.0f)); }

// A burst as the merge reads it: frames with their exposures and flows, the blocks and their warp
// rectangles, and the run's tables. `in` views the others, so the burst stays where it was made.
struct MergeBurst {
  MergeBurst() = default;
  MergeBurst(const MergeBurst&) = delete;
  std::vector<Mat> frames, flows;
  std::vector<PLEV_FrameParam> exposures;
  std::vector<hx::Rect> blocks;
  std::vector<std::vector<hx::Rect>> warp_rects;
  plev::ValueTables tables;
  plev::BlockMergeInput in;
};

// Frame f's warp of the block onto the reference.
void plainWarp(const plev::BlockMergeInput& in, int f, int block, Mat& warped, Mat& lum) {
  const plev::WarpGeometry& g = in.geo;
  const int P = g.PADSZ, H = P / 2;
  const hx::Rect rect = in.block_rects[block], wr = in.warp_rects[f][block];
  warped.create(P, P, in.burst.plan.bayerNetwork ? hx::HX_16SC1 : hx::HX_16SC3);
  lum.create(H, H, hx::HX_16SC1);
  if (in.burst.plan.bayerNetwork) {
    plev::BlockWork work;
    plev::warpCells(g, rect, wr, in.burst.flows[f], in.burst.frames[f], work, warped, lum);
    return;
  }
  const int c = g.cell();
  Mat mx(P, P, hx::HX_32FC1), my(P, P, hx::HX_32FC1);
  for (int r = 0; r < P; ++r) {
    for (int k = 0; k < P; ++k) {
      const float Y =
          static_cast<float>(static_cast<double>(static_cast<float>(rect.y + r) + 0.5f) / g.zoom + g.oy);
      const float X =
          static_cast<float>(static_cast<double>(static_cast<float>(rect.x + k) + 0.5f) / g.zoom + g.ox);
      const int fy = std::clamp(roundEven(Y / c - 0.5), 0, g.planeRows() - 1);
      const int fx = std::clamp(roundEven(X / c - 0.5), 0, g.planeCols() - 1);
      const float* d = in.burst.flows[f].ptr<float>(fy) + 2 * fx;
      mx.ptr<float>(r)[k] = d[0] * c + X - 0.5f - static_cast<float>(wr.x);
      my.ptr<float>(r)[k] = d[1] * c + Y - 0.5f - static_cast<float>(wr.y);
    }
  }
  Mat region;
  plev::demosaic(Mat(in.burst.frames[f], wr), region, in.rtype, plev::DemosaicTypes::PPG, 0);
  hx::remapCubicRows(region, warped, mx, my, hx::Range(0, P));
  for (int r = 0; r < H; ++r) {
    for (int k = 0; k < H; ++k) {
      int s[3] = {};
      for (int y = 2 * r; y < 2 * r + 2; ++y)
        for (int x = 2 * k; x < 2 * k + 2; ++x)
          for (int ch = 0; ch < 3; ++ch) s[ch] += warped.ptr<int16_t>(y)[3 * x + ch];
      lum.ptr<int16_t>(r)[k] =
          lum11(0.003560978f * static_cast<float>(s[0]) + 0.018335912f * static_cast<float>(s[1]) +
                0.009339758f * static_cast<float>(s[2]));
    }
  }
}

Mat plainMerge(const plev::BlockMergeInput& in, int block) {
  const int P = in.geo.PADSZ, H = P / 2, ch = in.burst.plan.bayerNetwork ? 1 : 3;
  plev::MergeNoise noise;
  plev::setMergeNoise(noise, in.burst.count, in.noise_scale, in.exposures);
  std::vector<Mat> warped(in.burst.count), lum(in.burst.count);
  for (int f = 0; f < in.burst.count; ++f) plainWarp(in, f, block, warped[f], lum[f]);
  Mat S, D(H, H, hx::HX_32SC1);
  plev::boxFilter(lum[0], S, hx::HX_32S, hx::Size(7, 7), false);
  std::vector<int32_t> acc(static_cast<size_t>(P) * P * ch, 0);
  std::vector<int16_t> ws(static_cast<size_t>(H) * H, 0);
  for (int f = 1; f < in.burst.count; ++f) {
    for (int r = 0; r < H; ++r)
      for (int k = 0; k < H; ++k) {
        const int d = lum[f].ptr<int16_t>(r)[k] - lum[0].ptr<int16_t>(r)[k];
        D.ptr<int32_t>(r)[k] = d * d;
      }
    plev::boxFilter(D, D, -1, hx::Size(7, 7), false);
    std::vector<int16_t> w(static_cast<size_t>(H) * H);
    for (int r = 0; r < H; ++r)
      for (int k = 0; k < H; ++k) {
        const int32_t s = S.ptr<int32_t>(r)[k], d = D.ptr<int32_t>(r)[k];
        const int idx = std::clamp(static_cast<int>(static_cast<float>(s) * 0.020408163f), 0, 2047);
        const double var = noise.a[f] * s + 49 * noise.b[f];
        const float ratio = static_cast<float>(d) / static_cast<float>(var) + 0 + 1;
        w[r * H + k] = static_cast<int16_t>(roundEven(noise.share[f][idx] / ratio));
        ws[r * H + k] =
            static_cast<int16_t>(static_cast<uint16_t>(ws[r * H + k]) + static_cast<uint16_t>(w[r * H + k]));
      }
    for (int r = 0; r < P; ++r)
      for (int k = 0; k < P * ch; ++k)
        acc[static_cast<size_t>(r) * P * ch + k] +=
            warped[f].ptr<int16_t>(r)[k] * w[(r / 2) * H + k / ch / 2];
  }
  const int16_t* lut = in.burst.tables->quant_lut.ptr<int16_t>() + 32768;
  Mat out(P, P, hx::HX_MAKETYPE(hx::HX_16S, ch));
  for (int r = 0; r < P; ++r)
    for (int k = 0; k < P; ++k)
      for (int c = 0; c < ch; ++c) {
        const size_t at = (static_cast<size_t>(r) * P + k) * ch + c;
        const int v = acc[at] + (16384 - ws[(r / 2) * H + k / 2]) * warped[0].ptr<int16_t>(r)[k * ch + c];
        const int q = std::clamp((v + 8192) / 16384, -32768, 32767);
        out.ptr<int16_t>(r)[k * ch + ch - 1 - c] = lut[q];
      }
  if (ch == 1) plev::convertBayerPattern(out.ptr<uint16_t>(), P, P, in.burst.levels.pattern, 0);
  return out;
}

// Frames of rows x cols with noise and a smooth motion that reaches fractions of a pixel (frame 2 moves
// by whole pixels), two blocks of side B whose warp rectangles differ in size, frame 0 the reference at
// its own block.
void setUpMerge(MergeBurst& m, int frames, int pattern, bool bayer, unsigned seed, int B = 92) {
  const int rows = 240 + 2 * (B - 92), cols = 272 + 2 * (B - 92);
  m.exposures.resize(frames);
  m.blocks = {{40, 36, B, B}, {150, 120, B, B}};
  plev::ModePlan plan;
  plan.bayerNetwork = bayer;
  plan.aibit = 16;
  m.tables.aimax = 65535;
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0, 200);
  for (int f = 0; f < frames; ++f) {
    m.exposures[f].sensorgain = 2.0f + f, m.exposures[f].ispgain = 1;
    m.frames.push_back(testing::mergeFrame(rows, cols, [&](int r, int c) {
      return testing::mergeTexture(c - 1.7f * f, r + 0.9f * f) * (0.6f + 0.2f * ((r & 1) + (c & 1))) +
             noise(rng);
    }));
    m.flows.push_back(testing::mergeFlow(rows, cols, [&](int r, int c, float* d) {
      d[0] = f == 0 ? 0.0f : -0.85f * f + 0.6f * std::sin(0.07f * r + f);
      d[1] = f == 0 ? 0.0f : 0.45f * f + 0.5f * std::cos(0.05f * c - f);
      if (f == 2) {
        // Whole pixels that jump every few cells: the warp copies, a run of source pixels at a time.
        d[0] = static_cast<float>((c / 7) % 3 - 1);
        d[1] = static_cast<float>((r / 5) % 2);
      }
    }));
    if (f == 0) {
      m.warp_rects.push_back(m.blocks);
    } else {
      m.warp_rects.push_back({{24, 20, B + 32, B + 34}, {130, 98, B + 44, B + 40}});
    }
  }
  plev::setQuantLut(plan, m.tables);
  m.in = {.burst = {.count = frames,
                    .frames = m.frames,
                    .flows = m.flows,
                    .tables = &m.tables,
                    .levels = {.pattern = pattern},
                    .plan = plan},
          .geo = {.brows = rows, .bcols = cols, .PADSZ = B},
          .exposures = m.exposures,
          .warp_rects = m.warp_rects,
          .block_rects = m.blocks,
          .noise_scale = 100,
          .rtype = (14 - 1) | (pattern << 4)};  // 14-bit samples
}

TEST(PlevBlockMerge, TheFusedLoopsGiveThePlainMergesBytes) {
  for (const bool bayer : {false, true}) {
    for (const int frames : {1, 2, 4}) {
      for (int pattern = 0; pattern < 4; ++pattern) {
        MergeBurst m;
        // A wider block has rows of more cells than the weights take at a time (pattern 2); a zoom
        // puts the two rows of some cells on different flow rows (pattern 3).
        setUpMerge(m, frames, pattern, bayer, 11 * frames + pattern, pattern == 2 ? 140 : 92);
        if (pattern == 3) m.in.geo.zoom = 1.25f, m.in.geo.oy = 6;
        const int P = m.in.geo.PADSZ, ch = bayer ? 1 : 3;
        // Block by block, and with each merge demosaicing the next block's rectangles ahead.
        for (const bool ahead : {false, true}) {
          plev::BlockWork work;
          for (int block = 0; block < 2; ++block) {
            Mat fused(P, P, hx::HX_MAKETYPE(hx::HX_16S, ch));
            plev::mergeBlock(m.in, block, fused, work, ahead && block == 0 ? 1 : -1);
            // The B, G, R merge of block 1 must start from the rectangles demosaiced ahead.
            if (ahead && !bayer && block == 0) {
              EXPECT_EQ(work.ahead_block, 1);
            }
            const Mat plain = plainMerge(m.in, block);
            const size_t bytes = static_cast<size_t>(P) * P * ch * 2;
            EXPECT_EQ(std::memcmp(fused.ptr(), plain.ptr(), bytes), 0)
                << (bayer ? "Bayer" : "B, G, R") << ", " << frames << " frames, pattern " << pattern
                << ", side " << P << ", zoom " << m.in.geo.zoom << ", block " << block
                << (ahead ? ", demosaiced ahead" : "");
          }
        }
      }
    }
  }
}

// The flow rows above a block's first are given back during the block loop: the merge must give the
// same bytes when they hold anything at all, and the rows just below the first must be read.
TEST(PlevBlockMerge, ReadsNoFlowRowAboveTheBlocksFirst) {
  struct Crop {
    float zoom;
    int oy;
  };
  for (const bool bayer : {false, true}) {
    for (const Crop crop : {Crop{1.0f, 0}, Crop{1.25f, 6}}) {
      MergeBurst m;
      setUpMerge(m, 3, 1, bayer, 5);
      m.in.geo.zoom = crop.zoom, m.in.geo.oy = crop.oy;
      const int P = m.in.geo.PADSZ, ch = bayer ? 1 : 3;
      const size_t bytes = static_cast<size_t>(P) * P * ch * 2;
      plev::BlockWork work;
      auto merged = [&](int block) {
        Mat out(P, P, hx::HX_MAKETYPE(hx::HX_16S, ch));
        plev::mergeBlock(m.in, block, out, work);
        return out;
      };
      // Rows [0, end) of every flow: a displacement far past any frame.
      auto poisoned = [&](int block, int end) {
        std::vector<Mat> kept;
        for (Mat& flow : m.flows) {
          kept.emplace_back();
          flow.copyTo(kept.back());
          for (int r = 0; r < end; ++r)
            for (int c = 0; c < 2 * flow.cols; ++c) flow.ptr<float>(r)[c] = 1e6f;
        }
        Mat out = merged(block);
        for (size_t f = 0; f < kept.size(); ++f) kept[f].copyTo(m.flows[f]);
        return out;
      };
      for (int block = 0; block < 2; ++block) {
        const int first = plev::firstFlowRow(m.in.geo, m.blocks[block]);
        const std::string where = std::string(bayer ? "Bayer" : "B, G, R") + ", zoom " +
                                  std::to_string(crop.zoom) + ", block " + std::to_string(block);
        ASSERT_GT(first, 10) << where;
        const Mat plain = merged(block);
        EXPECT_EQ(std::memcmp(poisoned(block, first).ptr(), plain.ptr(), bytes), 0) << where;
        EXPECT_NE(std::memcmp(poisoned(block, first + 3).ptr(), plain.ptr(), bytes), 0) << where;
      }
    }
  }
}

// The whole-image fusion of 24 x 24 frames (pattern 0, sites R 3000 + o, G 2000 + o, B 1000 + o for a
// frame offset o) with zero flows, a reference luminance of 1000 and frame 1's 1000 + d, the noise
// model a = 0.05, b = 50 of the pair, and a table T(v) = v + 7. Worked from the step's rules: s = d^2,
// r = 1000, weight = round(1024 - s / (s + a r + b) x 1024): d = 0 gives 1024, d = 10 gives 512 and
// d = 20 gives round(204.8) = 205. The output is T[(sum + 512 n) / (1024 n)] with the channels
// reversed, so R = T[3000 + (100 w + 1024) / 2048] for frame 1 at o = 100: 3007 + 50, 25 and 10.
TEST(PlevWholeImage, WeightsAndTheMeanFollowTheirRulesAndTheChannelsComeOutReversed) {
  const int S = 24;
  const struct {
    int count, d;
    int weight;              // of frame 1
    std::array<int, 3> out;  // R, G, B
  } cases[] = {
      {1, 0, -1, {3007, 2007, 1007}},
      {2, 0, 1024, {3057, 2057, 1057}},
      {2, 10, 512, {3032, 2032, 1032}},
      {2, 20, 205, {3017, 2017, 1017}},
  };
  for (const auto& c : cases) {
    plev::RunParams run;
    run.plan.wholeImage = true;
    run.count = c.count;
    run.depth = 14;
    plev::FrameGeometry sizes;
    sizes.in_rows = sizes.in_cols = sizes.uprows = sizes.upcols = sizes.brows = sizes.bcols = S;
    sizes.hrows = sizes.hcols = sizes.lumrows = sizes.lumcols = S / 2;
    sizes.before_warp_rect = sizes.after_warp_rect = {0, 0, S, S};
    plev::ValueTables tables;
    tables.rawA.assign(c.count, 0.025);
    tables.rawB.assign(c.count, 25.0);
    tables.quant_lut.create(1, 65536, hx::HX_16SC1);
    for (int v = -32768; v < 32768; ++v)
      tables.quant_lut.ptr<int16_t>()[v + 32768] = static_cast<int16_t>(std::clamp(v + 7, -32768, 32767));
    plev::AlignmentResults aligned;
    for (int i = 0; i < c.count; ++i) {
      const int o = 100 * i;
      Mat frame(S, S, hx::HX_16SC1);
      for (int y = 0; y < S; ++y) {
        for (int x = 0; x < S; ++x) {
          const int pos = 2 * (y & 1) + (x & 1);
          frame.ptr<int16_t>(y)[x] = static_cast<int16_t>((pos == 0 ? 3000 : pos == 3 ? 1000 : 2000) + o);
        }
      }
      aligned.input.push_back(frame);
      Mat lum(S / 2, S / 2, hx::HX_16SC1), flow(S / 2, S / 2, hx::HX_32FC2);
      for (int y = 0; y < S / 2; ++y) {
        std::fill_n(lum.ptr<int16_t>(y), S / 2, static_cast<int16_t>(1000 + (i ? c.d : 0)));
        std::fill_n(flow.ptr<float>(y), S, 0.0f);
      }
      aligned.luminary.push_back(lum);
      aligned.corspd.push_back(flow);
    }
    plev::BlockLayout layout;
    plev::ZoomStages zoom;
    plev::StepTimer timer;
    plev::WholeImageFusion whole;
    plev::preprocess(run, sizes, layout, zoom, tables, timer, aligned, whole);
    ASSERT_EQ(whole.fused.rows, S);
    if (c.count > 1) {
      for (int y = 0; y < S / 2; ++y) {
        for (int x = 0; x < S / 2; ++x)
          ASSERT_EQ(whole.fusion_weights[1].ptr<int16_t>(y)[x], c.weight)
              << "d " << c.d << " at " << y << ", " << x;
      }
    }
    for (int y = 0; y < S; ++y) {
      for (int x = 0; x < S; ++x) {
        for (int ch = 0; ch < 3; ++ch)
          ASSERT_EQ(whole.fused.ptr<int16_t>(y)[3 * x + ch], c.out[ch])
              << c.count << " frames, d " << c.d << " at " << y << ", " << x << " channel " << ch;
      }
    }
  }
}

}  // namespace
}  // namespace vorta
