#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "modules/plev/plev_impl.h"

namespace vorta::plev {
namespace {

struct Case {
  const char* name;
  int depth;
  int black;
  int flat;
  std::vector<std::array<int, 3>> hot;    // row, column, value
  std::vector<std::array<int, 3>> after;  // row, column, expected value in every frame
};

TEST(PlevBadPixels, HotPixelsAloneAndInPairsAreClampedInEveryFrame) {
  const int W = 24, H = 20;
  const Case cases[] = {
      {"lone", 10, 64, 164, {{10, 10, 1064}}, {{10, 10, 164}}},
      {"pair in a row", 10, 64, 164, {{10, 10, 1064}, {10, 12, 1064}}, {{10, 10, 164}, {10, 12, 164}}},
      {"diagonal pair", 10, 64, 164, {{8, 8, 1064}, {10, 10, 1064}}, {{8, 8, 164}, {10, 10, 1064}}},
      {"small spike", 10, 64, 164, {{10, 10, 266}}, {{10, 10, 164}}},
      {"no change two above black", 10, 64, 64, {{10, 10, 66}}, {{10, 10, 66}}},
      {"14-bit green weighing above 16 bits is not wrapped and is clamped",
       14,
       0,
       100,
       {{10, 11, 4000}},
       {{10, 11, 100}}},
      {"near the border", 10, 64, 164, {{2, 2, 1064}}, {{2, 2, 1064}}},
  };
  // Packed rows (pitch 0), and padded rows whose padding holds bright samples that no neighbourhood
  // may reach and that nothing may change.
  const uint16_t kPadding = 4000;
  for (const int pad : {0, 5}) {
    const int stride = W + pad;
    for (const Case& c : cases) {
      std::vector<std::vector<uint16_t>> frames(2, std::vector<uint16_t>(stride * H, kPadding));
      for (auto& f : frames) {
        for (int y = 0; y < H; ++y) std::fill_n(f.begin() + y * stride, W, static_cast<uint16_t>(c.flat));
        for (const auto& h : c.hot) f[h[0] * stride + h[1]] = static_cast<uint16_t>(h[2]);
      }
      PLEV_Param mr;
      mr.count = 2;
      mr.rawdark = c.black;
      for (int i = 0; i < 2; ++i) {
        mr.input[i].i32Width = W;
        mr.input[i].i32Height = H;
        mr.input[i].ppu8Plane[0] = reinterpret_cast<uint8_t*>(frames[i].data());
        mr.input[i].pi32Pitch[0] = pad ? stride * 2 : 0;
      }
      correctBadPixels(mr, 0, c.depth);
      for (int i = 0; i < 2; ++i) {
        for (const auto& a : c.after) {
          EXPECT_EQ(frames[i][a[0] * stride + a[1]], a[2])
              << c.name << ", frame " << i << ", padding " << pad;
        }
        for (int y = 0; y < H; ++y) {
          for (int x = W; x < stride; ++x) ASSERT_EQ(frames[i][y * stride + x], kPadding) << c.name;
        }
      }
    }
  }
}

// A lone hot pixel at (10, 10), cell position 0, 500 above black, beside one adjacent pixel 400 above
// black: it is marked only when the adjacent pixel's weighted value does not pass its own, each weighed
// by the white balance of its colour. Gains of 2 give 1000 or 800, of 1 give 500 or 400, worked by
// hand from each pattern's red and blue positions.
TEST(PlevBadPixels, EachPixelIsWeighedByTheGainOfItsColour) {
  const struct {
    int pattern;
    std::array<float, 3> wbbgr;
    int adjRow, adjCol;  // the bright adjacent pixel
    bool corrected;
  } cases[] = {
      {0, {1, 1, 2}, 11, 11, true},   // R 1000 against B 400
      {0, {2, 1, 1}, 11, 11, false},  // R 500 against B 800
      {1, {2, 1, 1}, 11, 11, true},   // B 1000 against R 400
      {1, {1, 1, 2}, 11, 11, false},  // B 500 against R 800
      {2, {1, 1, 2}, 10, 11, false},  // G 500 against R 800
      {2, {2, 1, 1}, 10, 11, true},   // G 500 against R 400
      {3, {1, 1, 2}, 11, 10, false},  // G 500 against R 800
      {3, {1, 1, 2}, 10, 11, true},   // G 500 against B 400
  };
  const int W = 24, H = 20, black = 64;
  for (const auto& c : cases) {
    std::vector<uint16_t> frame(W * H, 164);
    frame[10 * W + 10] = 564;
    frame[c.adjRow * W + c.adjCol] = 464;
    PLEV_Param mr;
    mr.count = 1;
    mr.rawdark = black;
    mr.wbbgr = c.wbbgr;
    mr.input[0].i32Width = W;
    mr.input[0].i32Height = H;
    mr.input[0].ppu8Plane[0] = reinterpret_cast<uint8_t*>(frame.data());
    correctBadPixels(mr, c.pattern, 10);
    EXPECT_EQ(frame[10 * W + 10], c.corrected ? 164 : 564)
        << "pattern " << c.pattern << ", adjacent (" << c.adjRow << ", " << c.adjCol << ")";
  }
}

}  // namespace
}  // namespace vorta::plev
