#include "modules/plev/linearise_cells.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vorta::plev {
namespace {

constexpr int kMid = 32768;

// Random phase tables over the whole 16-bit range, as signed as the linearised samples may be, and a
// luminance table that tells every index apart.
struct Tables {
  std::vector<int16_t> phase[4], lum;
  CellRowTables view() const {
    return {{phase[0].data() + kMid, phase[1].data() + kMid, phase[2].data() + kMid, phase[3].data() + kMid},
            lum.data() + kMid};
  }
};

Tables randomTables(std::mt19937& rng) {
  std::uniform_int_distribution<int> value(-16384, 16383);
  Tables t;
  for (auto& p : t.phase) {
    p.resize(65536);
    for (auto& v : p) v = static_cast<int16_t>(value(rng));
  }
  t.lum.resize(65536);
  for (int i = 0; i < 65536; ++i) t.lum[i] = static_cast<int16_t>(i - kMid);
  return t;
}

// The rule, one sample at a time: look up, shade with rounding and clamp, store, average the cell.
void plainRow(std::vector<int16_t>& top, std::vector<int16_t>& bottom, const std::vector<int16_t>* gain,
              const CellRowTables& t, std::vector<int16_t>& lum) {
  for (size_t c = 0; c < lum.size(); ++c) {
    int sum = 0;
    for (int k = 0; k < 4; ++k) {
      int16_t& s = (k < 2 ? top : bottom)[2 * c + (k & 1)];
      int v = t.phase[k][s];
      if (gain) v = std::clamp((gain[k][c] * v + 2048) >> 12, -16384, 16383);
      s = static_cast<int16_t>(v);
      sum += v;
    }
    lum[c] = t.toLum[sum >> 2];
  }
}

TEST(LineariseCellRow, MatchesThePlainRuleWithAndWithoutShading) {
  std::mt19937 rng(11);
  const Tables tables = randomTables(rng);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  // Gains from none to 8x, with the extremes that drive the clamp both ways.
  std::uniform_int_distribution<int> gainValue(0, 32767);
  // Rows shorter than a step of eight cells, exactly one step, and steps with cells left over.
  for (const int cells : {1, 7, 8, 301}) {
    for (const bool shaded : {false, true}) {
      std::vector<int16_t> top(2 * cells), bottom(2 * cells);
      for (auto* row : {&top, &bottom}) {
        for (auto& v : *row) v = static_cast<int16_t>(sample(rng));
      }
      // The ends of the tables, on both rows and both phases of a cell, in the first and last cells.
      top.front() = -32768, top.back() = 32767, bottom.front() = 32767, bottom.back() = -32768;
      std::vector<int16_t> gain[4];
      const int16_t* gainRows[4];
      for (int k = 0; k < 4; ++k) {
        gain[k].resize(cells);
        for (auto& g : gain[k]) g = static_cast<int16_t>(gainValue(rng));
        gain[k][0] = k & 1 ? 32767 : 0;
        gainRows[k] = gain[k].data();
      }
      std::vector<int16_t> wantTop = top, wantBottom = bottom, wantLum(cells), lum(cells);
      plainRow(wantTop, wantBottom, shaded ? gain : nullptr, tables.view(), wantLum);
      if (shaded) {
        lineariseCellRow<true>(top.data(), bottom.data(), gainRows, tables.view(), lum.data(), cells);
      } else {
        lineariseCellRow<false>(top.data(), bottom.data(), nullptr, tables.view(), lum.data(), cells);
      }
      SCOPED_TRACE(testing::Message() << cells << " cells, shaded " << shaded);
      EXPECT_EQ(top, wantTop);
      EXPECT_EQ(bottom, wantBottom);
      EXPECT_EQ(lum, wantLum);
    }
  }
}

}  // namespace
}  // namespace vorta::plev
