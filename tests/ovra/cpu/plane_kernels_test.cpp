// The layer-definition kernels of Scale and Crop_UYVYToI444_Resize against worked examples.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ovra/cpu/i444_kernels.h"
#include "ovra/cpu/scale_plane.h"

namespace vorta::ovra::cpu {
namespace {

TEST(ScalePlane, ElementWiseAndPerChannel) {
  const std::vector<float> in = {1, 2, 3, 4, 5, 6};
  const std::vector<float> scale = {2, -1, 0.5f, 3, 1, 0};
  const std::vector<float> bias = {1, 1, 1, 1, 1, 1};
  std::vector<float> out(6);
  ZelN_ScaleKernelArgs a{1, in.data(), 0, 6, out.data(), bias.data(), scale.data(), 1};
  EXPECT_EQ(mf_ZelN_Scale_Plane_FL(&a), &a);
  EXPECT_EQ(out, (std::vector<float>{3, -1, 2.5f, 13, 6, 1}));
  a.hasBias = 0;
  mf_ZelN_Scale_Plane_FL(&a);
  EXPECT_EQ(out, (std::vector<float>{2, -2, 1.5f, 12, 5, 0}));
  // Two channels of three: scale[k], bias[k] per channel.
  a = {3, in.data(), 2, 3, out.data(), bias.data(), scale.data(), 1};
  mf_ZelN_Scale_Plane_FL(&a);
  EXPECT_EQ(out, (std::vector<float>{3, 5, 7, -3, -4, -5}));
}

// A 16-pixel, 2-row UYVY source whose bytes are their own offsets within the row, plus 100 per row.
struct Uyvy {
  std::vector<uint8_t> source = std::vector<uint8_t>(2 * 32);
  std::vector<uint8_t> planes = std::vector<uint8_t>(3 * 8 * 2);
  std::vector<int32_t> table = std::vector<int32_t>(16);
  ZelN_YUV422CropArgs args{};
  Uyvy() {
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i % 32 + 100 * (i / 32));
    args.srcHeight = 2, args.srcWidth = 32, args.srcStride = 32;
    args.outRows = 2, args.outCols = 8, args.outRowLength = 8, args.outPlaneStride = 16;
    args.source = source.data(), args.destination = planes.data(), args.indexTable = table.data();
    args.resizeMode = 1, args.yStep = 1.0f;
  }
  uint8_t y(int r, int j) const { return planes[r * 8 + j]; }
  uint8_t u(int r, int j) const { return planes[16 + r * 8 + j]; }
  uint8_t v(int r, int j) const { return planes[32 + r * 8 + j]; }
};

TEST(UyvyNearest, MapsColumnsToPixelsAndClampsAtTheEdges) {
  Uyvy p;
  p.args.cropX = 3, p.args.xStep = 1.0f;
  mf_ZelN_Crop_UYVYToI444_Resize_Nearest_U8_NEON(&p.args);
  EXPECT_EQ(p.y(0, 0), 7);  // pixel 3: Y byte 7, its pair starts at 4
  EXPECT_EQ(p.u(0, 0), 4);
  EXPECT_EQ(p.v(0, 0), 6);
  Uyvy q;
  q.args.cropX = 3, q.args.xStep = 2.0f, q.args.cropY = 1, q.args.yStep = 3.0f;
  mf_ZelN_UYVYToI444_NearestResize_U8(&q.args);  // the resize-mode table's name of the same kernel
  EXPECT_EQ(q.y(0, 1), 111);                     // pixel 5 of row 1
  EXPECT_EQ(q.u(0, 1), 108);
  EXPECT_EQ(q.y(0, 7), 131);  // pixel 17 clamps to the last, 15
  EXPECT_EQ(q.y(1, 0), 107);  // row 1 + 3 clamps to the last row
}

TEST(UyvyNearest, SplitCopiesWholeGroupsOfEight) {
  Uyvy p;
  p.args.cropX = 2;
  mf_ZelN_Neon_SplitYUV422Rows_U8(&p.args);
  for (int j = 0; j < 8; ++j) {
    const int pixel = 2 + j;
    EXPECT_EQ(p.y(0, j), 2 * pixel + 1);
    EXPECT_EQ(p.u(0, j), 4 * (pixel / 2));
    EXPECT_EQ(p.v(1, j), 100 + 4 * (pixel / 2) + 2);
  }
  Uyvy odd;
  odd.args.cropX = 3;
  mf_ZelN_Neon_SplitYUV422Rows_U8(&odd.args);
  EXPECT_EQ(odd.y(0, 0), 7);
  EXPECT_EQ(odd.u(0, 0), 4);
  EXPECT_EQ(odd.y(0, 1), 9);
  EXPECT_EQ(odd.u(0, 1), 8);
}

}  // namespace
}  // namespace vorta::ovra::cpu
