/*
 * Picks one amount each for blue, green and red from gain and lux, then subtracts them from the
 * image with a weight that depends on position. get_purple_strength is the entry: it checks the
 * pixel format, has purple_amounts run the rules in order, and skips the image pass when all three
 * amounts are 0. The pass stretches the coarse Q10 table, or a constant, to half the image size
 * and gives each 2x2 block one weight.
 */
#include "stages/pixels/purple_fringe.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "image/mqv/cv_view.h"
#include "image/mqv/parallel.h"

namespace vorta {
namespace {

constexpr int kMapRows = 13;
constexpr int kMapCols = 17;
constexpr uint16_t kFlatStrength = 1024;
constexpr int64_t kStripePixels = 262144;

// Strength of the subtraction in Q10, from the top-left corner of the image.
constexpr uint16_t kPurpleMap[kMapRows][kMapCols] = {
    {2427, 2160, 1941, 1829, 1728, 1646, 1580, 1557, 1544, 1566, 1610, 1667, 1771, 1850, 2008, 2260, 2523},
    {2229, 1965, 1814, 1701, 1593, 1509, 1447, 1412, 1399, 1420, 1462, 1541, 1632, 1725, 1862, 2073, 2363},
    {2036, 1851, 1712, 1580, 1474, 1384, 1322, 1289, 1288, 1300, 1336, 1413, 1509, 1631, 1756, 1920, 2176},
    {1912, 1754, 1622, 1489, 1371, 1288, 1239, 1205, 1201, 1214, 1256, 1323, 1415, 1534, 1677, 1818, 2003},
    {1842, 1703, 1562, 1412, 1304, 1227, 1173, 1140, 1133, 1149, 1192, 1257, 1337, 1463, 1607, 1758, 1916},
    {1837, 1676, 1516, 1370, 1268, 1189, 1134, 1108, 1100, 1109, 1153, 1217, 1296, 1416, 1564, 1714, 1900},
    {1801, 1655, 1495, 1350, 1251, 1174, 1122, 1095, 1087, 1103, 1134, 1199, 1278, 1397, 1546, 1699, 1867},
    {1824, 1663, 1507, 1362, 1260, 1186, 1131, 1107, 1095, 1112, 1147, 1210, 1293, 1414, 1565, 1703, 1889},
    {1832, 1688, 1542, 1402, 1293, 1222, 1164, 1135, 1126, 1139, 1181, 1246, 1321, 1442, 1596, 1736, 1914},
    {1901, 1738, 1607, 1465, 1349, 1270, 1218, 1187, 1182, 1196, 1234, 1295, 1391, 1509, 1647, 1793, 1970},
    {1977, 1821, 1671, 1540, 1437, 1353, 1293, 1264, 1254, 1271, 1308, 1377, 1474, 1594, 1717, 1876, 2098},
    {2165, 1918, 1763, 1661, 1548, 1459, 1402, 1365, 1359, 1373, 1422, 1493, 1586, 1681, 1811, 2020, 2274},
    {2459, 2058, 1880, 1750, 1674, 1601, 1537, 1497, 1492, 1505, 1555, 1611, 1684, 1810, 1951, 2210, 2454},
};

// The amount ladder: 2 up to an offset of 3, then one more for every two.
int ladder(int t) { return t < 4 ? 2 : t / 2 + 1; }
// Truncates toward zero: 1.3 times 11 is 14.3 and gives 14.
int scaled(double f, int a) { return static_cast<int>(f * a); }

// The rule of every camera mode, before the mode's own rules.
constexpr PurpleRule kGainRule = {96, 460, 25, 1.0, 1.3, kGreenFollowsBlue};

// A rule that applies replaces the amounts; a green that follows blue is left at -1.
void apply(const PurpleRule* r, float g, int lux, PurpleAmounts& amounts) {
  // The negated comparison also turns down a gain that is NaN.
  if (!r || !(g >= r->min_gain)) return;
  // A lux below the base gives a negative offset and still yields 2. For the gain rule, lux 480 is
  // an offset of 20, so k is 11 and the amounts are blue 11, red 14 and green -1; its cap of 25 is
  // reached at an offset of 48.
  const int k = std::min(ladder(lux - r->lux_base), r->cap);
  amounts = {scaled(r->blue, k), r->green == kGreenFollowsBlue ? -1 : scaled(r->green, k), scaled(r->red, k)};
}

}  // namespace

PurpleAmounts purple_amounts(const PurpleRules& rules, float g, int lux) {
  PurpleAmounts amounts{0, -1, 0};
  apply(&kGainRule, g, lux, amounts);
  apply(rules.first, g, lux, amounts);
  apply(rules.own, g, lux, amounts);
  // When no rule has applied so far, this turns the -1 into 0. It has to come before the last
  // rule, whose green may differ from blue.
  if (amounts.green < 0) amounts.green = amounts.blue;
  apply(rules.last, g, lux, amounts);
  return amounts;
}

void reduce_purple_rgbdata(mqv::Mat& bgr, const PurpleAmounts& amounts, bool flat) {
  const int map_rows = bgr.rows / 2;
  const int map_cols = bgr.cols / 2;
  if (map_rows < 1 || map_cols < 1) return;
  mqv::Mat coarse(kMapRows, kMapCols, mqv::MQV_16UC1);
  for (int y = 0; y < kMapRows; ++y) {
    for (int x = 0; x < kMapCols; ++x) coarse.ptr<uint16_t>(y)[x] = flat ? kFlatStrength : kPurpleMap[y][x];
  }
  mqv::Mat map(map_rows, map_cols, mqv::MQV_16UC1);
  cv::Mat map_view = mqv::cvView(map);
  // map_view already has the wanted size and type, so resize writes into map's own memory, which
  // the loop below reads.
  cv::resize(mqv::cvView(coarse), map_view, map_view.size(), 0, 0, cv::INTER_LINEAR);

  const int32_t amount[3] = {amounts.blue, amounts.green, amounts.red};
  mqv::parallel_for(
      mqv::Range(0, map_rows),
      [&](const mqv::Range& r) {
        for (int my = r.start; my < r.end; ++my) {
          const uint16_t* m = map.ptr<uint16_t>(my);
          // One map row owns two image rows, so parallel ranges do not write to the same samples.
          uint16_t* rows[2] = {bgr.ptr<uint16_t>(2 * my), bgr.ptr<uint16_t>(2 * my + 1)};
          for (int mx = 0; mx < map_cols; ++mx) {
            for (int ch = 0; ch < 3; ++ch) {
              // Q10 product rounded to nearest: an amount of 11 cuts 27 at strength 2523 and 12 at
              // 1087.
              const int32_t cut = (512 + amount[ch] * m[mx]) >> 10;
              for (uint16_t* row : rows) {
                for (int dx = 0; dx < 2; ++dx) {
                  uint16_t& s = row[3 * (2 * mx + dx) + ch];
                  // The limit comes before the cast; a negative difference would otherwise wrap to
                  // a value near 65535.
                  s = static_cast<uint16_t>(std::max<int32_t>(s - cut, 0));
                }
              }
            }
          }
        }
      },
      static_cast<double>(static_cast<int64_t>(bgr.rows) * bgr.cols / kStripePixels));
}

Status get_purple_strength(const _tag_RAWImage& frame, mqv::Mat& bgr, const PurpleRules& rules, bool flat) {
  if (bgr.channels() != 3 || bgr.elemSize() != 6) return kInvalidArgument;
  const PurpleAmounts amounts = purple_amounts(rules, frame.totalGain, frame.lLuxIndex);
  if (amounts.any()) reduce_purple_rgbdata(bgr, amounts, flat);
  return kOk;
}

}  // namespace vorta
