// One small shot on the default road, on the CPU, against the picture that the x86-64 build gives: the
// means of its 32 x 32 blocks, kept in reference_shot.txt. The 64-bit Arm build runs it under its
// emulator; both must lie within kBlockTolerance of the fixture in every block and every plane, and
// within kMeanBlockTolerance on average over a plane's blocks.
//
// A change that alters the picture on purpose writes the fixture again, on x86-64:
//   VORTA_WRITE_REFERENCE_SHOT=1 build/release/bin/api_reference_shot_test

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "stress.h"

namespace vorta::api {
namespace {

constexpr int kBlock = 32;
// The integer stages and our own float ones give the same bytes on every processor; OpenCV's float
// routines may not (its 64-bit Arm build fuses multiply-adds), and the stages behind them carry that
// on. The fusion's contrast step counts the distinct values of each tile, so one code moved by such a
// routine ahead of it moves a whole corner: the multi-frame warps are therefore our own. A kernel that
// goes wrong on one processor moves a block mean by tens.
constexpr double kBlockTolerance = 1.0;
constexpr double kMeanBlockTolerance = 0.25;

struct Signature {
  std::vector<double> planes[3];  ///< Y, U and V block means, row by row
};

Signature signatureOf(const Picture& p, int w, int h) {
  Signature s;
  for (int by = 0; by + kBlock <= h; by += kBlock) {
    for (int bx = 0; bx + kBlock <= w; bx += kBlock) {
      double sum[3] = {};
      for (int y = by; y < by + kBlock; ++y)
        for (int x = bx; x < bx + kBlock; ++x) sum[0] += p.y[static_cast<size_t>(y) * w + x];
      for (int y = by / 2; y < (by + kBlock) / 2; ++y) {
        for (int x = bx; x < bx + kBlock; x += 2) {
          sum[1] += p.uv[static_cast<size_t>(y) * w + x];
          sum[2] += p.uv[static_cast<size_t>(y) * w + x + 1];
        }
      }
      s.planes[0].push_back(sum[0] / (kBlock * kBlock));
      s.planes[1].push_back(sum[1] / (kBlock * kBlock / 4));
      s.planes[2].push_back(sum[2] / (kBlock * kBlock / 4));
    }
  }
  return s;
}

constexpr const char* kPlaneNames[] = {"y", "u", "v"};

void write(const Signature& s, const char* path) {
  std::ofstream out(path);
  out << "# Block means (32 x 32) of the default road's picture of the simulator's default burst, made on\n"
         "# x86-64 by api_reference_shot_test.\n";
  out.setf(std::ios::fixed);
  out.precision(3);
  for (int p = 0; p < 3; ++p) {
    out << kPlaneNames[p];
    for (double m : s.planes[p]) out << ' ' << m;
    out << '\n';
  }
}

bool read(const char* path, Signature* s) {
  std::ifstream in(path);
  int plane = 0;
  for (std::string line; plane < 3 && std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (name != kPlaneNames[plane]) return false;
    for (double m; words >> m;) s->planes[plane].push_back(m);
    ++plane;
  }
  return plane == 3;
}

TEST(ReferenceShot, MatchesThePictureOfTheX8664Build) {
  unsetenv("VENDOR_MORVANE_VORTA_HDR_FORCEMODE");
  setenv("VORTA_OPENCL", "off", 1);
  const sim::Burst burst = sim::simulateBurst();
  Camera camera(burst);
  const Picture picture = shoot(camera, burst);
  ASSERT_EQ(picture.status, 0);
  const Signature got = signatureOf(picture, burst.width(), burst.height());
  if (std::getenv("VORTA_WRITE_REFERENCE_SHOT") != nullptr) {
    write(got, VORTA_REFERENCE_SHOT);
    GTEST_SKIP() << "wrote " << VORTA_REFERENCE_SHOT;
  }
  Signature want;
  ASSERT_TRUE(read(VORTA_REFERENCE_SHOT, &want)) << VORTA_REFERENCE_SHOT;
  for (int p = 0; p < 3; ++p) {
    ASSERT_EQ(got.planes[p].size(), want.planes[p].size()) << kPlaneNames[p];
    double largest = 0, sum = 0;
    size_t at = 0;
    for (size_t i = 0; i < got.planes[p].size(); ++i) {
      const double d = std::fabs(got.planes[p][i] - want.planes[p][i]);
      sum += d;
      if (d > largest) largest = d, at = i;
    }
    EXPECT_LE(largest, kBlockTolerance) << kPlaneNames[p] << " block " << at;
    EXPECT_LE(sum / static_cast<double>(got.planes[p].size()), kMeanBlockTolerance) << kPlaneNames[p];
  }
}

}  // namespace
}  // namespace vorta::api
