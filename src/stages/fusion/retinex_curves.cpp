#include <algorithm>
#include <array>
#include <vector>

#include "stages/fusion/retinex.h"

namespace vorta {
namespace {

struct Knot {
  int x, y;
};

// Rows that fix the two curves; between them the curves run straight, and each also passes through the
// other's rows mirrored (from x = 64 up), which keeps the round trip within a few codes.
constexpr Knot kLinRows[] = {{0, 0},        {16, 8},        {64, 36},      {256, 136},   {1024, 436},
                             {2048, 716},   {4096, 1307},   {6144, 2166},  {8192, 3301}, {10240, 4984},
                             {12288, 7757}, {14336, 11521}, {16383, 16383}};
constexpr Knot kOutRows[] = {{0, 0},         {16, 16},       {64, 96},      {256, 512},    {1024, 3202},
                             {2048, 5892},   {4096, 9286},   {6144, 11270}, {8192, 12549}, {10240, 13701},
                             {12288, 14660}, {14336, 15556}, {16383, 16383}};
constexpr int kMirrorFrom = 64;

// The output curve's dark end: flat at 0 up to x = 8, three steps of 4, then flat at 16 from 12 to 20.
constexpr uint16_t kOutDarkEnd[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 8, 12, 16, 16, 16, 16, 16, 16, 16, 16, 16};
constexpr int kDarkEndSize = static_cast<int>(std::size(kOutDarkEnd));
// Below this the output curve keeps rising in whole steps of 4 codes.
constexpr int kStepsUpTo = 256;
constexpr int kStep = 4;

std::vector<Knot> knotsOf(const Knot* own, size_t nOwn, const Knot* other, size_t nOther) {
  std::vector<Knot> knots(own, own + nOwn);
  for (size_t i = 0; i < nOther; ++i)
    if (other[i].x >= kMirrorFrom && other[i].x < kRetinexCurveSize - 1)
      knots.push_back({other[i].y, other[i].x});
  std::sort(knots.begin(), knots.end(), [](Knot a, Knot b) { return a.x < b.x; });
  return knots;
}

std::array<uint16_t, kRetinexCurveSize> interpolate(const std::vector<Knot>& knots) {
  std::array<uint16_t, kRetinexCurveSize> curve{};
  for (size_t k = 0; k + 1 < knots.size(); ++k) {
    const Knot a = knots[k], b = knots[k + 1];
    for (int x = a.x; x <= b.x; ++x)
      curve[x] = static_cast<uint16_t>(a.y + (static_cast<int64_t>(b.y - a.y) * (x - a.x)) / (b.x - a.x));
  }
  return curve;
}

struct Curves {
  std::array<uint16_t, kRetinexCurveSize> lin, out;
  Curves() {
    lin = interpolate(knotsOf(kLinRows, std::size(kLinRows), kOutRows, std::size(kOutRows)));
    std::vector<Knot> outKnots = knotsOf(kOutRows, std::size(kOutRows), kLinRows, std::size(kLinRows));
    outKnots.push_back({kDarkEndSize - 1, kOutDarkEnd[kDarkEndSize - 1]});
    std::sort(outKnots.begin(), outKnots.end(), [](Knot a, Knot b) { return a.x < b.x; });
    out = interpolate(outKnots);
    std::copy(std::begin(kOutDarkEnd), std::end(kOutDarkEnd), out.begin());
    for (int x = kDarkEndSize; x < kStepsUpTo; ++x) out[x] = static_cast<uint16_t>(out[x] / kStep * kStep);
  }
};

const Curves& curves() {
  static const Curves c;
  return c;
}

}  // namespace

const uint16_t* retinex_lin_curve() { return curves().lin.data(); }
const uint16_t* retinex_out_curve() { return curves().out.data(); }

}  // namespace vorta
