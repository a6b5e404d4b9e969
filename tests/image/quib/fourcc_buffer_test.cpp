/*
 * Exercises pixel-format buffers: building one from a host record, laying planes out in a single
 * block, taking regions, copying, wrapping a matrix, and reading formats and sizes out of names
 * and paths. Calls expected to fail run inside codeOf, which turns the thrown ErrorCode into a
 * number to compare. The log handler outlives a single test, so a test that provokes failures
 * installs its own first and puts the previous one back at the end.
 */
#include "image/quib/fourcc_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "error_code.h"
#include "image/quib/log.h"

namespace vorta::qb {
namespace {

struct Lines {
  std::vector<std::string> text;
};

int32_t keep(const LogRecord*, const char* text, void* context) {
  static_cast<Lines*>(context)->text.emplace_back(text);
  return 0;
}

TEST(QuibFourcc, HostRecordBecomesFixedBufferWithPlaneViews) {
  std::vector<uint8_t> y(8 * 5), uv(8 * 3);
  KoviOFFSCREEN image{0x802, 7, 5, {y.data(), uv.data(), nullptr, nullptr}, {8, 8, 0, 0}};
  const FourccBuffer b = cvtFourccFrom(image);
  EXPECT_EQ(b.format, 15);
  EXPECT_EQ(b.refcount, nullptr);
  // 7 x 5 is odd both ways, so chroma rounds up: 4 pairs by 3 rows. A row is 4 x 2 = 8 bytes,
  // which fills the step and makes the view continuous.
  const Mat chroma = b.plane(1);
  EXPECT_EQ(chroma.type(), makeType(QB_8U, 2));
  EXPECT_EQ(chroma.cols, 4);
  EXPECT_EQ(chroma.rows, 3);
  EXPECT_EQ(chroma.step, 8u);
  EXPECT_TRUE(chroma.isContinuous());

  Lines lines;
  void* old = nullptr;
  const LogHandler previous = setLogHandler(keep, &lines, &old);
  image.u32PixelArrayFormat = 0x604;
  EXPECT_EQ(codeOf([&] { cvtFourccFrom(image); }), 28);
  setLogHandler(previous, old, nullptr);
  ASSERT_EQ(lines.text.size(), 3u);
  EXPECT_EQ(lines.text[0], "Assert failed in cvtFourccFrom(), quib/fourcc_cvt:77");
  // The message prints the format in decimal: 0x604 is 6 x 256 + 4 = 1540.
  EXPECT_EQ(lines.text[2],
            "    Fail to find matched pixel format for KoviOFFSCREEN { u32PixelArrayFormat=1540 }!");
}

TEST(QuibFourcc, CreateLaysPlanesOutInOneBlock) {
  const LogHandler previous =
      setLogHandler([](const LogRecord*, const char*, void*) { return 0; }, nullptr, nullptr);
  FourccBuffer b;
  b.create(640, 480, 12);
  EXPECT_EQ(b.steps[0], 640);
  EXPECT_EQ(b.steps[1], 320);
  EXPECT_EQ(b.steps[2], 320);
  // Plane 1 follows 640 x 480 = 307200 bytes; plane 2 follows another 320 x 240 = 76800, at
  // 384000.
  EXPECT_EQ(b.planes[1] - b.datastart, 307200);
  EXPECT_EQ(b.planes[2] - b.datastart, 384000);
  FourccBuffer p;
  p.create(64, 2, 16);
  EXPECT_EQ(p.steps[0], 128);
  EXPECT_EQ(p.steps[1], 128);
  FourccBuffer odd;
  // Format 14 refuses the odd width 3 with code 4; format 6 accepts it at 2 bytes a pixel, and the
  // refused object can still be created afterwards.
  EXPECT_EQ(codeOf([&] { odd.create(3, 4, 14); }), 4);
  odd.create(3, 4, 6);
  EXPECT_EQ(odd.steps[0], 6);

  FourccBuffer nv;
  nv.create(8, 8, 14);
  EXPECT_EQ(codeOf([&] { FourccBuffer(nv, 1, 0, 2, 2); }), 28);
  const FourccBuffer sub(nv, 2, 2, 4, 4);
  // Two rows down is one chroma row (8 bytes), and two columns across is one chroma pair (2
  // bytes). An offset of 1, tried above, would split a pair.
  EXPECT_EQ(sub.planes[1] - nv.planes[1], 8 + 2);
  EXPECT_EQ(*nv.refcount, 2);
  EXPECT_TRUE(sub.plane(0).isSubmatrix());
  EXPECT_FALSE(nv.plane(0).isSubmatrix());

  // 8 x 8 bytes plus 8 x 4 bytes of chroma make the 96 filled here.
  for (int i = 0; i < 96; ++i) nv.datastart[i] = static_cast<uint8_t>(i);
  FourccBuffer copy;
  nv.copyTo(copy);
  EXPECT_EQ(copy.planes[1][5], nv.planes[1][5]);
  EXPECT_NE(copy.datastart, nv.datastart);

  uint8_t fixedData[16];
  int32_t steps[1] = {4};
  uint8_t* planes[1] = {fixedData};
  FourccBuffer fixed(4, 4, 0, planes, steps);
  // Planes supplied by the caller cannot be replaced, so another size raises 29.
  EXPECT_EQ(codeOf([&] { fixed.create(8, 4, 0); }), 29);
  setLogHandler(previous, nullptr, nullptr);
}

TEST(QuibFourcc, BufferOverMatrix) {
  const Mat m(4, 6, makeType(QB_8U, 4));
  const FourccBuffer b(m, 5);
  EXPECT_EQ(b.format, 5);
  EXPECT_EQ(*m.refcount, 2);
  // The matrix type can change the requested format: four 8-bit channels turn 1 into 3, and a
  // 16-bit matrix turns 0 into 17.
  EXPECT_EQ(FourccBuffer(m, 1).format, 3);
  EXPECT_EQ(FourccBuffer(Mat(2, 2, QB_16U), 0).format, 17);
  const LogHandler previous =
      setLogHandler([](const LogRecord*, const char*, void*) { return 0; }, nullptr, nullptr);
  EXPECT_EQ(codeOf([] { FourccBuffer(Mat(2, 2, makeType(QB_8U, 2)), 0); }), 11);
  setLogHandler(previous, nullptr, nullptr);
}

TEST(QuibFourcc, NamesAndPaths) {
  struct Case {
    const char* text;
    int format;
  };
  const Case names[] = {{"YV12", 13}, {"bgr32", 3},       {"nv21", 15}, {"gray", 0},
                        {"y16", 17},  {"abcdefghij", -1}, {"bgr2", -1}};
  for (const Case& c : names) EXPECT_EQ(pixelFormatFromName(c.text), c.format) << c.text;
  EXPECT_EQ(pixelFormatFromPath("/d/shot.1920x1080.nv12"), 14);
  EXPECT_EQ(pixelFormatFromPath("noext"), -1);
  Size s;
  EXPECT_TRUE(sizeFromPath(s, "/d/shot_1920x1080.nv21"));
  EXPECT_EQ(s, (Size{1920, 1080}));
  EXPECT_FALSE(sizeFromPath(s, "/d/shot_9000x1080.nv21"));
  EXPECT_FALSE(sizeFromPath(s, "/d/shot_x1080.nv21"));
  // The two failed parses above left the earlier size in place.
  EXPECT_EQ(s, (Size{1920, 1080}));
}

}  // namespace
}  // namespace vorta::qb
