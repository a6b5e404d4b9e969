// The raw-table warp of the multi-frame network input, against per-sample references written from
// the layouts: colours by their letters, moves by whole cells, and the packed network layouts.

#include "modules/plev/vst_warp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "modules/plev/plev_impl.h"

namespace vorta {
namespace {

// The colour letters of each pattern code at (0,0), (0,1), (1,0), (1,1), and a channel by letter.
constexpr const char* kLetters[4] = {"RGGB", "BGGR", "GRBG", "GBRG"};
// Channels count in B, G, R order; 2 - bgr swaps the two ends for R, G, B order and leaves green
// at 1.
int channelOf(char letter, bool rgb) {
  const int bgr = letter == 'B' ? 0 : letter == 'G' ? 1 : 2;
  return rgb ? 2 - bgr : bgr;
}

// A fixed seed makes the content repeatable. The upper limit has to fit int16_t; the layout test
// also uses this to fill three-channel rows by asking for 3 * cols columns.
plev::Mat randomBayer(int rows, int cols, int lo, int hi, unsigned seed) {
  plev::Mat m(rows, cols, hx::HX_16SC1);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> v(lo, hi);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) m.ptr<int16_t>(r)[c] = static_cast<int16_t>(v(rng));
  }
  return m;
}

// An aligned burst with raw tables of depth 10, black 64, and frames of the given size, every frame
// unmoved until a test moves it.
struct Fixture {
  plev::RawLevels levels;
  plev::ValueTables tables;
  plev::ModePlan plan;
  int count, rows, cols, WPSZ = plev::BlockGeometry{}.WPSZ;
  std::vector<plev::Mat> input, corspd;
  std::vector<uint8_t> useHomo;
  std::vector<std::array<double, 9>> homoMatrix;
  plev::BlockWork work;

  // Pairs the value table of each cell position with the channel its colour goes to. The rgb flag
  // changes only the channels, never the converted values.
  plev::CellTables cellTables(bool rgb) const {
    plev::CellTables t;
    t.table = tables.vst_tables;
    t.channel = plev::cellChannels(levels.pattern, rgb);
    t.limit = levels.rawsat;
    return t;
  }
  // Built at each call, so it picks up the moves, flags and plan a test has set by then. It holds
  // a pointer to tables, so the fixture must outlive it.
  plev::AlignedFrames view() const {
    return {.count = count,
            .frames = input,
            .flows = corspd,
            .useHomo = useHomo,
            .homoMatrix = homoMatrix,
            .tables = &tables,
            .levels = levels,
            .plan = plan,
            .brows = rows,
            .bcols = cols,
            .WPSZ = WPSZ};
  }
  // The levels are filled in before setVstLut because the tables are computed from them. Each
  // frame has its own seed, so reading the wrong frame shows up as wrong samples. No flow is set
  // here; tests on the flow routes add it to corspd.
  Fixture(int pattern, int count, int rows, int cols) : count(count), rows(rows), cols(cols) {
    levels.rawsat = 1023;
    levels.rawdark = 64;
    levels.pattern = pattern;
    levels.wbbgr = {1.5f, 1, 2};
    plev::setVstLut(levels, false, tables);
    for (int i = 0; i < count; ++i) input.push_back(randomBayer(rows, cols, 0, 1023, 11 + i));
    useHomo.assign(count, 1);
    homoMatrix.assign(count, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  }
};

TEST(PlevVstWarp, EverySampleGoesToItsColoursChannelOnly) {
  for (int pattern = 0; pattern < 4; ++pattern) {
    for (const bool rgb : {false, true}) {
      for (const bool quad : {false, true}) {
        Fixture f(pattern, 1, 16, 24);
        plev::Mat out(16, 24, hx::HX_16UC3);
        plev::convertCells(f.input[0], out, f.cellTables(rgb), quad);
        int wrong = 0;
        for (int y = 0; y < 16; ++y) {
          for (int x = 0; x < 24; ++x) {
            // Position within the colour cell, 0 to 3 in row order. Quad patterns repeat each
            // colour over 2 x 2 samples, so the coordinates are halved first: y = 2, x = 5 is
            // position 1 in a plain pattern and 2 in a quad one.
            const int q = quad ? 2 * ((y / 2) % 2) + (x / 2) % 2 : 2 * (y % 2) + x % 2;
            const int want = channelOf(kLetters[pattern][q], rgb);
            const uint16_t v = f.tables.vst_tables[q][f.input[0].ptr<int16_t>(y)[x]];
            // The two other channels must be written as zero, not merely left alone.
            for (int c = 0; c < 3; ++c) wrong += out.ptr<uint16_t>(y)[3 * x + c] != (c == want ? v : 0);
          }
        }
        EXPECT_EQ(wrong, 0) << "pattern " << pattern << " rgb " << rgb << " quad " << quad;
      }
    }
  }
  // B sits at (0, 0) of pattern 1 in channel 0, R at (0, 0) of pattern 0 in channel 0 in R, G, B order.
  EXPECT_EQ(plev::cellChannels(1, false)[0], 0);
  EXPECT_EQ(plev::cellChannels(0, true)[0], 0);
}

// A frame that saw the scene (6, -4) pixels away: the homography's move brings it back cell by cell,
// and the block equals the reference's converted pixels; a frame whose fit failed enters unmoved.
TEST(PlevVstWarp, HomographyMovesWholeCellsOntoTheReference) {
  const int rows = 96, cols = 128, P = 32;
  Fixture f(2, 3, rows, cols);
  f.WPSZ = 64;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      // Frame 1 holds at (y, x) what the reference has at (y + 4, x - 6). Both shifts are even, so
      // each sample keeps its colour. The clamping affects only the borders, which the block below
      // does not read.
      const int sy = std::clamp(y + 4, 0, rows - 1), sx = std::clamp(x - 6, 0, cols - 1);
      f.input[1].ptr<int16_t>(y)[x] = f.input[0].ptr<int16_t>(sy)[sx];
    }
  }
  f.homoMatrix[1] = {1, 0, 3, 0, 1, -2, 0, 0, 1};  // half-resolution (3, -2)
  // Frame 2 gets the same matrix with its flag off, so a result equal to its unmoved pixels shows
  // that the flag decides and not the matrix.
  f.useHomo[2] = 0;
  f.homoMatrix[2] = f.homoMatrix[1];
  // The origin is even in both directions, so position (0, 0) of a cut-out block has the same
  // colour as position (0, 0) of the frame. At the moved place the block reads columns 46 to 77
  // and rows 28 to 59, inside the frame.
  const plev::Rect block(40, 32, P, P);
  std::vector<plev::Mat> out;
  plev::vstWarpFrames(f.view(), block, out, f.work);
  ASSERT_EQ(out.size(), 3u);
  plev::Mat ref(P, P, hx::HX_16UC3), raw2(P, P, hx::HX_16UC3);
  plev::convertCells(plev::Mat(f.input[0], block), ref, f.cellTables(false), false);
  plev::convertCells(plev::Mat(f.input[2], block), raw2, f.cellTables(false), false);
  int wrong = 0;
  for (int y = 0; y < P; ++y) {
    for (int k = 0; k < 3 * P; ++k) {
      wrong += out[0].ptr<uint16_t>(y)[k] != ref.ptr<uint16_t>(y)[k];
      wrong += out[1].ptr<uint16_t>(y)[k] != ref.ptr<uint16_t>(y)[k];
      wrong += out[2].ptr<uint16_t>(y)[k] != raw2.ptr<uint16_t>(y)[k];
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(PlevVstWarp, CellMapsStayAtTheirOffsetsWhereTheHomographyFolds) {
  // The block begins at half-resolution column 4, where the denominator is 1 - 4 = -3, so every
  // cell of it folds. The matrix's shift of 5 must then leave no trace: the maps hold plain block
  // coordinates less the region origin (2, 0), 6 to 13 across and 4 to 11 down.
  const plev::Rect block(8, 4, 8, 8);
  plev::Mat mx(8, 8, hx::HX_32FC1), my(8, 8, hx::HX_32FC1);
  // 1 + h6 x is not positive from half-resolution column 1 on.
  plev::cellHomographyMaps({1, 0, 5, 0, 1, 5, -1, 0, 1}, block, 2, 0, mx, my);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      EXPECT_EQ(mx.ptr<float>(r)[c], static_cast<float>(block.x - 2 + c)) << r << "," << c;
      EXPECT_EQ(my.ptr<float>(r)[c], static_cast<float>(block.y + r)) << r << "," << c;
    }
  }
}

// The identity case shows the margin of two samples on each side: 64 - 2 = 62 and 32 + 4 = 36.
// Matrix shifts count in half-resolution units, so 20 moves the third block by 40, to 96 + 40 - 2
// = 134, and the frame width of 160 leaves 26 columns. When no corner can be mapped, the block
// itself comes back without a margin.
TEST(PlevVstWarp, WarpRegionsStayInsideTheFrameAndTheWindow) {
  const std::array<double, 9> id = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const struct {
    plev::Rect block;
    std::array<double, 9> h;
    plev::Rect want;
  } cases[] = {
      {{64, 64, 32, 32}, id, {62, 62, 36, 36}},
      {{0, 0, 32, 32}, {1, 0, -8, 0, 1, -8, 0, 0, 1}, {0, 0, 36, 36}},
      {{96, 64, 32, 32}, {1, 0, 20, 0, 1, 0, 0, 0, 1}, {134, 62, 26, 36}},  // stops at the frame edge
      {{64, 64, 32, 32}, {2, 0, 0, 0, 2, 0, 0, 0, 1}, {126, 126, 34, 34}},  // stops at 34 rows
      {{64, 64, 32, 32}, {1, 0, 0, 0, 1, 0, -1, 0, 1}, {64, 64, 32, 32}},   // every corner folds
  };
  for (const auto& c : cases) {
    const plev::Rect r = plev::homographyRegion(c.block, c.h, 160, 160, 40);
    EXPECT_EQ(std::make_tuple(r.x, r.y, r.width, r.height),
              std::make_tuple(c.want.x, c.want.y, c.want.width, c.want.height))
        << c.block.x << "," << c.block.y << " h0 " << c.h[0] << " h2 " << c.h[2];
  }
}

// Quad-Bayer flow reaching past the frame mirrors back once: -3 reads 3 and n + 1 reads n - 2.
TEST(PlevVstWarp, QuadFlowMirrorsAtTheFrameEdges) {
  const int n = 16;
  Fixture f(0, 1, n, n);
  plev::Mat flow(n / 4, n / 4, hx::HX_32FC2);
  for (int r = 0; r < n / 4; ++r) {
    for (int c = 0; c < n / 4; ++c) {
      float* v = flow.ptr<float>(r) + 2 * c;
      // One flow vector serves a 4 x 4 cell and is measured in cells, so -0.875 is 3.5 samples to
      // the left and 0.375 is 1.5 to the right. Only the outer columns move, and they reach past
      // the frame.
      v[0] = c == 0 ? -0.875f : c == n / 4 - 1 ? 0.375f : 0.0f;
      v[1] = 0;
    }
  }
  plev::Mat out(n, n, hx::HX_16UC3);
  const plev::CellTables t = f.cellTables(true);
  plev::warpQuadFlow(f.input[0], out, flow, t, {0, 0, n, n});
  auto sampleAt = [&](int y, int x, int sx) {
    // The colour comes from the source column, not the output column. Column 0 reads column 3,
    // which lies in the other half of the quad cell, so its value lands in another colour's
    // channel.
    const int q = 2 * ((y & 3) >= 2) + ((sx & 3) >= 2);
    const uint16_t* px = out.ptr<uint16_t>(y) + 3 * x;
    return px[t.channel[q]] == f.tables.vst_tables[q][f.input[0].ptr<int16_t>(y)[sx]];
  };
  for (int y = 0; y < n; ++y) {
    EXPECT_TRUE(sampleAt(y, 0, 3)) << y;
    EXPECT_TRUE(sampleAt(y, n - 1, n - 2)) << y;
    EXPECT_TRUE(sampleAt(y, 6, 6)) << y;
  }
}

// Both network layouts, by their index rules, and the Bayer-warp route's half-resolution form, which
// writes the layout of the packed raw-table images.
TEST(PlevVstWarp, NetworkLayoutsPlaceEveryFramesValues) {
  const int rows = 8, cols = 12, n = 3;
  std::vector<plev::Mat> storage, frames;
  std::vector<const plev::Mat*> views;
  for (int i = 0; i < n; ++i) storage.push_back(randomBayer(rows, 3 * cols, 0, 30000, 40 + i));
  // These frames borrow the pixels of storage and views points into frames, so neither vector may
  // change once this setup is done.
  for (plev::Mat& s : storage) frames.emplace_back(rows, cols, hx::HX_16UC3, s.data);
  for (const plev::Mat& f : frames) views.push_back(&f);
  auto at = [&](int i, int y, int x, int c) { return frames[i].ptr<uint16_t>(y)[3 * x + c]; };

  // Five extra samples per row, 113 instead of 108, expose code that assumes tightly packed rows.
  const size_t step = 3 * n * cols + 5;
  std::vector<uint16_t> inter(step * rows);
  plev::interleaveFrames(views, inter.data(), step);
  int wrong = 0;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      for (int i = 0; i < n; ++i) {
        // The frames of one pixel lie side by side, three channels each. For y = 1, x = 2, i = 1,
        // c = 0 the index is 113 + 18 + 3 = 134.
        for (int c = 0; c < 3; ++c) wrong += inter[y * step + 3 * n * x + 3 * i + c] != at(i, y, x, c);
      }
    }
  }
  EXPECT_EQ(wrong, 0);

  for (const bool mirrored : {false, true}) {
    const size_t cstep = 12 * n * (cols / 2);
    std::vector<uint16_t> packed(cstep * rows / 2);
    plev::packCells(views, packed.data(), cstep, mirrored);
    wrong = 0;
    for (int r = 0; r < rows / 2; ++r) {
      for (int m = 0; m < cols / 2; ++m) {
        for (int i = 0; i < n; ++i) {
          for (int c = 0; c < 3; ++c) {
            for (int p = 0; p < 4; ++p) {
              // p numbers the four samples of a 2 x 2 cell in row order. They become four
              // neighbouring values, so a cell takes 12 values per frame and the output has half
              // the rows.
              const int y = 2 * r + p / 2, x = 2 * m + p % 2;
              // Mirroring turns the rows upside down before packing: output cell row 0 takes
              // source rows 7 and 6, in that order.
              const uint16_t want = at(i, mirrored ? rows - 1 - y : y, x, c);
              wrong += packed[r * cstep + 12 * (n * m + i) + 4 * c + p] != want;
            }
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0) << "mirrored " << mirrored;
  }

  Fixture f(3, 2, 32, 48);
  f.plan.variant = plev::NetworkVariant::kRaw;
  for (int i = 0; i < 2; ++i) {
    f.corspd.emplace_back(16, 24, hx::HX_32FC2);
    for (int r = 0; r < 16; ++r) std::fill_n(f.corspd[i].ptr<float>(r), 48, 0.0f);
  }
  const plev::Rect block(8, 4, 16, 16);
  const size_t hstep = 12 * 2 * 8 + 3;
  // The filler also sits in the three spare values at each row's end. Both buffers start with it
  // and are compared whole, so a write into the padding fails the test.
  std::vector<uint16_t> half(hstep * 8, 0xBEEF);
  plev::warpRawToNetwork(f.view(), block, half.data(), hstep);
  std::vector<plev::Mat> conv(2, plev::Mat(16, 16, hx::HX_16UC3));
  // Gives the second entry pixels of its own, so converting frame 1 cannot land in frame 0's
  // buffer whether or not Mat copies share their data.
  conv[1] = plev::Mat(16, 16, hx::HX_16UC3);
  for (int i = 0; i < 2; ++i)
    plev::convertCells(plev::Mat(f.input[i], block), conv[i], f.cellTables(true), false);
  std::vector<uint16_t> want(hstep * 8, 0xBEEF);
  plev::packCells({&conv[0], &conv[1]}, want.data(), hstep, false);
  EXPECT_EQ(half, want);
}

// The block task of every multi-frame route against the layout written out sample by sample: frame i
// moved by whole cells (its homography, or its dense flow on the Bayer-warp route), each sample through
// its cell position's table into its colour's channel, the frames side by side.
TEST(PlevVstWarp, BlockTaskBuildsEachRoutesNetworkInput) {
  const int rows = 96, cols = 112, P = 32;
  // Moves as (dx, dy) in half-resolution samples, different for each frame. Doubled, they are at
  // most 6 samples, so the block at (40, 30) never reads outside the 96 x 112 frame.
  const int shifts[6][2] = {{0, 0}, {2, -1}, {-3, 1}, {1, 2}, {0, -2}, {-1, -1}};
  for (const int mode : {4, 5, 4 | 0x400, 5 | 0x400}) {
    const bool packed = mode & 0x400;
    const int n = packed ? 4 : 6;
    Fixture f(mode == 5 ? 1 : 2, n, rows, cols);
    ASSERT_EQ(plev::decodeMode(mode, &f.plan), kOk);
    const plev::Rect block(40, 30, P, P);
    for (int i = 0; i < n; ++i) {
      const float dx = static_cast<float>(shifts[i][0]), dy = static_cast<float>(shifts[i][1]);
      // The same move goes into the homography and into the dense flow, so the expected output is
      // the same whichever of the two a route reads.
      f.homoMatrix[i] = {1, 0, dx, 0, 1, dy, 0, 0, 1};
      f.corspd.emplace_back(rows / 2, cols / 2, hx::HX_32FC2);
      for (int r = 0; r < rows / 2; ++r) {
        float* d = f.corspd[i].ptr<float>(r);
        for (int c = 0; c < cols / 2; ++c) d[2 * c] = dx, d[2 * c + 1] = dy;
      }
    }
    // Values per output row. Packed rows are P / 2 in number and 16 * 12 * 4 = 768 long, the
    // others P in number and 32 * 18 = 576 long; either way they fill P * P * 3 * n values
    // exactly.
    const size_t step = packed ? size_t(P / 2) * 12 * n : size_t(P) * 3 * n;
    plev::Mat out(P, P * 3 * n, hx::HX_16SC1);
    auto* got = reinterpret_cast<uint16_t*>(out.data);
    // The expected buffer starts at zero and this one does not, so the task has to write the empty
    // channels too.
    std::fill_n(got, size_t(P) * P * 3 * n, uint16_t{0xBEEF});
    std::vector<plev::Mat> frames;
    plev::warpFramesToNetwork(f.view(), block, out, frames, f.work);

    std::vector<uint16_t> want(size_t(P) * P * 3 * n, 0);
    for (int i = 0; i < n; ++i) {
      for (int y = 0; y < P; ++y) {
        for (int x = 0; x < P; ++x) {
          const int fy = block.y + y + 2 * shifts[i][1], fx = block.x + x + 2 * shifts[i][0];
          // Block coordinates suffice for the cell position because the block origin and the
          // doubled shifts are even.
          const int pos = 2 * (y & 1) + (x & 1);
          const int ch = channelOf(kLetters[f.levels.pattern][pos], packed);
          const uint16_t v = f.tables.vst_tables[pos][f.input[i].ptr<int16_t>(fy)[fx]];
          // Packed example with four frames: y = 1, x = 3, i = 1, ch = 0 is cell column 1 at
          // position 3, so the index is 48 + 12 + 0 + 3 = 63.
          const size_t at = packed ? (y / 2) * step + size_t(x / 2) * 12 * n + 12 * i + 4 * ch + pos
                                   : y * step + size_t(x) * 3 * n + 3 * i + ch;
          want[at] = v;
        }
      }
    }
    int wrong = 0;
    for (size_t k = 0; k < want.size(); ++k) wrong += got[k] != want[k];
    EXPECT_EQ(wrong, 0) << "mode " << mode;
  }
}

}  // namespace
}  // namespace vorta
