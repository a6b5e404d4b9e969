/*
 * Holds the entry point of the demosaic and two passes for its methods to build on. makeDemosaic
 * checks the input, makes the output fit, and runs the routine whose table row matches the method
 * number. pre_interpolate puts each raw sample into the channel of its colour, and
 * border_interpolate fills missing channels near the frame's edge from those samples, so it must
 * run second.
 */
#include "stages/raw/demosaic.h"

#include <algorithm>

#include "image/mqv/error.h"
#include "image/mqv/parallel.h"
#include "stages/raw/demosaic_frame.h"
#include "stages/raw/raw_checks.h"

namespace vorta::raw_engine {
namespace {

struct MethodRow {
  DemosaicMethod method;
  void (*run)(const DemosaicFrame&);
};

constexpr MethodRow kMethods[] = {
    {DemosaicMethod::kAhd, demosaic_ahd},
    {DemosaicMethod::kBilinear, demosaic_bilinear},
    {DemosaicMethod::kPpg, demosaic_ppg},
    {DemosaicMethod::kRcd, demosaic_rcd},
};

}  // namespace

DemosaicMethod demosaic_method(int number) {
  switch (number) {
    case 1: return DemosaicMethod::kBilinear;
    case 2: return DemosaicMethod::kPpg;
    case 3: return DemosaicMethod::kRcd;
    default: return DemosaicMethod::kAhd;
  }
}

void makeDemosaic(const mqv::Mat& raw, mqv::Mat& out, int pattern, int method, int bits) {
  RAW_ASSERT(raw.type() == mqv::MQV_16SC1 || raw.type() == mqv::MQV_16UC1,
             "raw_img.type() == ((3) | ((1 - 1) << 3)) || raw_img.type() == ((2) | ((1 - 1) << 3))",
             "Base_Demosaic", kDemosaicSource);
  RAW_ASSERT(bits >= 1 && bits <= 16, "bits >= 1 && bits <= 16", "makeDemosaic", kDemosaicSource);
  if (out.rows != raw.rows || out.cols != raw.cols || out.data == nullptr || out.elemSize() != 6) {
    out.create(raw.rows, raw.cols, mqv::MQV_16UC3);
  }
  // Only the low two bits of the pattern count, so 5 acts as 1. The last field is the white level:
  // 10 bits give 1023.
  DemosaicFrame f{raw, out, raw.cols, raw.rows, BayerLayout{pattern & 3}, (int32_t{1} << bits) - 1};
  for (const MethodRow& row : kMethods) {
    if (row.method == demosaic_method(method)) row.run(f);
  }
}

void pre_interpolate(const DemosaicFrame& f, bool clamp_negative, int32_t white) {
  const mqv::Mat& raw = f.raw;
  const mqv::Mat& bgr = f.bgr;
  const BayerLayout layout = f.layout;
  const int w = f.width;
  const uint16_t top = static_cast<uint16_t>(std::min<int32_t>(white, 65535));
  const int h = f.height;
  // Stripes of row pairs; an odd frame's last row is copied too.
  mqv::parallel_for(
      mqv::Range(0, (h + 1) / 2),
      [&raw, &bgr, layout, w, h, top, clamp_negative](const mqv::Range& r) {
        for (int y = 2 * r.start; y < std::min(2 * r.end, h); ++y) {
          const uint16_t* in = raw.ptr<uint16_t>(y);
          uint16_t* out = bgr.ptr<uint16_t>(y);
          // Colours repeat every two columns, so two lookups serve the whole row.
          const int even = layout.channel_at(y, 0), odd = layout.channel_at(y, 1);
          for (int x = 0; x < w; ++x) {
            const uint16_t v = in[x];
            // With clamp_negative, a sample with its top bit set, such as 0xFFFF, becomes 0;
            // without it, the same sample is limited to top. The site's other two channels are not
            // written here.
            const uint16_t s = clamp_negative && static_cast<int16_t>(v) < 0 ? 0 : v > top ? top : v;
            out[3 * x + ((x & 1) ? odd : even)] = s;
          }
        }
      },
      static_cast<double>(int64_t{f.width} * f.height / 262144));
}

void border_interpolate(const DemosaicFrame& f, int border) {
  for (int r = 0; r < f.height; ++r) {
    for (int c = 0; c < f.width; ++c) {
      // Jumps over the interior: with width 1000 and border 100, column 100 becomes 900. The width
      // test keeps a narrow frame from jumping backward, which would loop forever.
      if (c == border && r >= border && r < f.height - border && f.width - border > border)
        c = f.width - border;
      if (c >= f.width) break;
      uint32_t sum[3] = {}, count[3] = {};
      for (int y = r - 1; y <= r + 1; ++y) {
        for (int x = c - 1; x <= c + 1; ++x) {
          // As unsigned, -1 becomes huge, so one comparison covers both ends.
          if (static_cast<unsigned>(y) >= static_cast<unsigned>(f.height) ||
              static_cast<unsigned>(x) >= static_cast<unsigned>(f.width)) {
            continue;
          }
          const int k = f.colour(y, x);
          // A neighbour is read only in its own colour, so values filled in earlier do not feed
          // later sums.
          sum[k] += f.pixel(y, x)[k];
          ++count[k];
        }
      }
      const int own = f.colour(r, c);
      for (int k = 0; k < 3; ++k) {
        if (k != own && count[k] != 0)
          f.pixel(r, c)[k] = static_cast<uint16_t>((sum[k] + count[k] / 2) / count[k]);
      }
    }
  }
}

}  // namespace vorta::raw_engine
