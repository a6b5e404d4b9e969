// Orbel on synthetic scenes against their ground truth, in every orientation and through the YUV
// paths, with the memory manager the engine gives it; and its statuses and mask clean-up.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "modules/orbel/orbel.h"
#include "modules/orbel/orbel_context.h"
#include "runtime/platform/memory_manager.h"
#include "support/segment_scenes.h"

// The entry points have C linkage: these declarations, outside any namespace, name the same functions,
// and the test links only when the library exports them unmangled.
extern "C" {
int32_t ORBEL_Init(void* memoryManager, void** handle, uint32_t mode);
int32_t ORBEL_UnInit(void* handle);
int32_t ORBEL_ORBELSegmentation(void* handle, const KoviOFFSCREEN* image, const uint16_t* orientation,
                                KoviOFFSCREEN* mask);
const vorta::ModuleVersion* ORBEL_GetVersion();
}

namespace vorta {
namespace {

using testing::Scene;

// Mode 7 lies outside the accepted 0 to 3, so the call must return 2 and leave the handle null.
// This lets the test call each entry point without a memory manager or an image.
TEST(Orbel, EntryPointsHaveCLinkage) {
  EXPECT_EQ(&::ORBEL_Init, &vorta::ORBEL_Init);
  EXPECT_EQ(&::ORBEL_GetVersion, &vorta::ORBEL_GetVersion);
  void* h = nullptr;
  ASSERT_EQ(::ORBEL_Init(nullptr, &h, 7), 2);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(::ORBEL_ORBELSegmentation(nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(::ORBEL_UnInit(nullptr), 0);
  EXPECT_NE(::ORBEL_GetVersion(), nullptr);
}

constexpr int32_t kManagerBytes = 8 << 20;

// The members initialise in declaration order, so block must stay above mm, which is created
// inside its bytes. The destructor body runs before block is released, so the manager goes while
// its memory still exists. A copy would destroy the same mm twice.
struct Manager {
  std::vector<uint8_t> block = std::vector<uint8_t>(kManagerBytes);
  MHandle mm = MMemMgrCreate(block.data(), kManagerBytes);
  ~Manager() { MMemMgrDestroy(mm); }
};

// The null default of h applies before the constructor body runs, so after a refused ORBEL_Init
// the destructor passes null, which ORBEL_UnInit accepts. Declare a Handle after its Manager:
// locals are destroyed in reverse, and the handle must go before the memory it was given.
struct Handle {
  explicit Handle(void* mm, uint32_t mode = 0) { status = ORBEL_Init(mm, &h, mode); }
  ~Handle() { static_cast<void>(ORBEL_UnInit(h)); }
  void* h = nullptr;
  int32_t status = 0;
};

// The record only points into the scene's bytes, with rows packed at width x 3, so the scene must
// outlive every use of the record.
KoviOFFSCREEN bgrRecord(Scene& s) {
  KoviOFFSCREEN r{};
  r.u32PixelArrayFormat = KOVI_PAF_BGR24, r.i32Width = s.width, r.i32Height = s.height;
  r.ppu8Plane[0] = s.bgr.data(), r.pi32Pitch[0] = s.width * 3;
  return r;
}

// The scene as the camera would deliver it when turning it clockwise by `angle` makes it upright.
Scene turnedAway(const Scene& s, int angle) {
  if (angle == 0) return s;
  // The turn is the inverse of the one that rights the scene: for 90 it rotates counterclockwise,
  // so an upright 618 x 450 scene comes out 450 wide and 618 high.
  const int code = angle == 90    ? cv::ROTATE_90_COUNTERCLOCKWISE
                   : angle == 180 ? cv::ROTATE_180
                                  : cv::ROTATE_90_CLOCKWISE;
  // These headers wrap the scene's vectors without copying. The const_cast only satisfies the
  // constructor, since cv::rotate reads them and writes to b2 and t2.
  cv::Mat bgr(s.height, s.width, CV_8UC3, const_cast<uint8_t*>(s.bgr.data()));
  cv::Mat truth(s.height, s.width, CV_8UC1, const_cast<uint8_t*>(s.truth.data()));
  cv::Mat b2, t2;
  cv::rotate(bgr, b2, code);
  cv::rotate(truth, t2, code);
  // cv::rotate allocates b2 and t2 itself, so their rows are contiguous and one range copies each
  // of them whole. The copy is needed because both matrices die on return.
  Scene out{b2.cols, b2.rows, std::vector<uint8_t>(b2.data, b2.data + b2.total() * 3),
            std::vector<uint8_t>(t2.data, t2.data + t2.total())};
  return out;
}

std::vector<uint8_t> segment(void* h, const KoviOFFSCREEN& image, uint16_t orientation, int32_t* status,
                             KoviOFFSCREEN* maskOut = nullptr) {
  // The 77 marks bytes nobody wrote, which lets a test prove that a refused call left the mask
  // alone. The buffer counts whole pitches, not widths, because rows may carry padding.
  std::vector<uint8_t> mask(static_cast<size_t>(orbelMaskPitch(image.i32Width)) * image.i32Height, 77);
  KoviOFFSCREEN m{};
  // Only the format and the plane are given; size and pitch start at zero, so a caller that asks
  // for maskOut sees what the call itself filled in. Its plane points into the returned vector and
  // is valid only while that vector lives.
  m.u32PixelArrayFormat = KOVI_PAF_GRAY8, m.ppu8Plane[0] = mask.data();
  *status = ORBEL_ORBELSegmentation(h, &image, &orientation, &m);
  if (maskOut != nullptr) *maskOut = m;
  return mask;
}

TEST(Orbel, FindsTheSkyInEveryOrientation) {
  Manager manager;
  Handle handle(manager.mm);
  ASSERT_EQ(handle.status, 0);
  // 618 is not a multiple of 4, so the mask has padded rows: a pitch of 620 upright and 452 when
  // the scene is turned to a width of 450.
  const Scene upright = testing::skyScene(618, 450, 0.4, 11);
  for (uint16_t orientation : {0, 90, 180, 270, 1, 2, 3}) {
    // The small codes do not follow the order of the angles: 2 means 270 and 3 means 180. Other
    // values are the angle itself.
    const int angle = orientation == 1 ? 90 : orientation == 2 ? 270 : orientation == 3 ? 180 : orientation;
    Scene s = turnedAway(upright, angle);
    int32_t status = -7;
    KoviOFFSCREEN m{};
    const auto mask = segment(handle.h, bgrRecord(s), orientation, &status, &m);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(m.i32Width, s.width);
    EXPECT_EQ(m.i32Height, s.height);
    EXPECT_EQ(m.pi32Pitch[0], (s.width + 3) & ~3);
    for (size_t i = 0; i < mask.size(); ++i) {
      // The remainder is the column within the padded row. At pitch 620, columns 618 and 619 are
      // padding, whose content is left open.
      if (i % m.pi32Pitch[0] < static_cast<size_t>(s.width)) {
        ASSERT_TRUE(mask[i] == 0 || mask[i] == kOrbelSky);
      }
    }
    EXPECT_GT(testing::iou(mask.data(), m.pi32Pitch[0], s), 0.9) << orientation;
  }
}

TEST(Orbel, SeesNoSkyInTexturedGroundInEveryMode) {
  Manager manager;
  for (uint32_t mode : {0u, 1u, 2u, 3u}) {
    // The handle lives for one pass of the loop, so it is released before the next mode is
    // initialised from the same manager.
    Handle handle(manager.mm, mode);
    ASSERT_EQ(handle.status, 0);
    Scene ground = testing::groundScene(512, 400, 5);
    int32_t status = -7;
    const auto mask = segment(handle.h, bgrRecord(ground), 0, &status);
    ASSERT_EQ(status, 0);
    size_t sky = 0;
    for (int y = 0; y < ground.height; ++y)
      for (int x = 0; x < ground.width; ++x) sky += mask[y * orbelMaskPitch(ground.width) + x] != 0;
    // Of 204800 pixels, fewer than 4096 may be marked as sky.
    EXPECT_LT(static_cast<double>(sky) / (ground.width * ground.height), 0.02) << mode;
    Scene sky2 = testing::skyScene(512, 400, 0.5, 6);
    // The same handle must then find real sky, so a mode that answers "no sky" to everything
    // cannot pass.
    const auto skyMask = segment(handle.h, bgrRecord(sky2), 0, &status);
    ASSERT_EQ(status, 0);
    EXPECT_GT(testing::iou(skyMask.data(), orbelMaskPitch(sky2.width), sky2), 0.9) << mode;
  }
}

// The YUV layouts, made from the BGR scene with OpenCV's full-range conversion.
TEST(Orbel, ReadsYuvLayoutsLikeTheirBgrOriginal) {
  Manager manager;
  Handle handle(manager.mm);
  Scene s = testing::skyScene(640, 480, 0.45, 12);
  cv::Mat bgr(s.height, s.width, CV_8UC3, s.bgr.data()), yuv;
  cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YCrCb);  // Y, V, U per pixel
  const int w = s.width, h = s.height;
  std::vector<uint8_t> luma(w * h), nv(w * h / 2), u(w * h / 4), v(w * h / 4), packed(w * h * 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const cv::Vec3b p = yuv.at<cv::Vec3b>(y, x);
      luma[y * w + x] = p[0];
      packed[y * w * 2 + x * 2] = p[0];
      // A group of two pixels takes four bytes. Columns 4 and 5 share the group at byte 8: their Y
      // go to bytes 8 and 10, the U of column 4 to byte 9 and the V of column 5 to byte 11.
      packed[y * w * 2 + (x & ~1) * 2 + 1 + 2 * (x & 1)] = x & 1 ? p[1] : p[2];  // Y0 U Y1 V
      // True only when both coordinates are even, so the top left pixel of each 2 x 2 square
      // supplies its chroma, without averaging.
      if ((x | y) % 2 == 0) {
        nv[(y / 2) * w + x] = p[2], nv[(y / 2) * w + x + 1] = p[1];
        u[(y / 2) * (w / 2) + x / 2] = p[2], v[(y / 2) * (w / 2) + x / 2] = p[1];
      }
    }
  // Planes and pitches that a layout does not name are zeroed by the aggregate initialisation, so
  // the loop below can copy all three slots.
  struct Case {
    uint32_t code;
    uint8_t* planes[3];
    int32_t pitches[3];
  } cases[] = {{0x801, {luma.data(), nv.data()}, {w, w}},
               {0x601, {luma.data(), u.data(), v.data()}, {w, w / 2, w / 2}},
               {0x505, {packed.data()}, {2 * w}}};
  for (const Case& c : cases) {
    KoviOFFSCREEN r{};
    r.u32PixelArrayFormat = c.code, r.i32Width = w, r.i32Height = h;
    for (int i = 0; i < 3; ++i) r.ppu8Plane[i] = c.planes[i], r.pi32Pitch[i] = c.pitches[i];
    int32_t status = -7;
    const auto mask = segment(handle.h, r, 0, &status);
    ASSERT_EQ(status, 0) << c.code;
    EXPECT_GT(testing::iou(mask.data(), orbelMaskPitch(w), s), 0.9) << c.code;
  }
}

TEST(Orbel, StatusesAndUntouchedMasks) {
  Manager manager;
  void* none = nullptr;
  // 4 is the first mode past the accepted range.
  EXPECT_EQ(ORBEL_Init(manager.mm, &none, 4), 2);
  EXPECT_EQ(none, nullptr);
  Handle handle(manager.mm);
  Scene s = testing::skyScene(400, 384, 0.4, 1);
  KoviOFFSCREEN r = bgrRecord(s);
  int32_t status = 0;
  EXPECT_EQ(segment(nullptr, r, 0, &status).size(), orbelMaskPitch(400) * 384u);
  EXPECT_EQ(status, 1);
  struct Case {
    const char* what;
    KoviOFFSCREEN image;
    uint16_t orientation;
    int32_t status;
  } cases[] = {{"narrow", r, 0, 2}, {"format", r, 0, 3}};
  // One column below 384 is already refused. Pitch and data still describe the 400-wide scene, so
  // the width alone decides the status.
  cases[0].image.i32Width = 383;
  cases[1].image.u32PixelArrayFormat = 0x503;
  for (const Case& c : cases) {
    KoviOFFSCREEN m{};
    const auto mask = segment(handle.h, c.image, c.orientation, &status, &m);
    EXPECT_EQ(status, c.status) << c.what;
    // A refused call must leave the mask record as well as its pixels as they were: the width is
    // still the zero it started with.
    EXPECT_EQ(m.i32Width, 0) << c.what;
    for (uint8_t v : mask) ASSERT_EQ(v, 77) << c.what;
  }
  EXPECT_EQ(ORBEL_UnInit(nullptr), 0);
  EXPECT_STREQ(ORBEL_GetVersion()->Version, "Morvane_Orbel_1.0.125235105.142");
}

// Two handles each run their own copy of the net: interleaved calls give each its own answer.
TEST(Orbel, HandlesShareNothing) {
  Manager m1, m2;
  Handle a(m1.mm), b(m2.mm);
  Scene sky = testing::skyScene(384, 384, 0.5, 2), ground = testing::groundScene(384, 384, 3);
  int32_t status = 0;
  const auto first = segment(a.h, bgrRecord(sky), 0, &status);
  // The result is dropped on purpose; this call only has to run between the two sky calls on the
  // other handle, where shared state would change the second answer.
  segment(b.h, bgrRecord(ground), 0, &status);
  EXPECT_EQ(segment(a.h, bgrRecord(sky), 0, &status), first);
}

// At 384 x 384 every sample is its own pixel: RGB passes through, BGR is reordered, and a neutral
// YUV image converts to its gray.
TEST(OrbelScale, NetSizedImagesPassThrough) {
  std::vector<uint8_t> src(384 * 384 * 3), rgb(384 * 384 * 3);
  // Multiplying and keeping bits 24 to 31 scatters the values: the first three bytes are 0, 158
  // and 60. The outer bytes of the first pixel differ, so the reordering checked below cannot go
  // unnoticed.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  orbel::Image out{384, 384, 384 * 3, rgb.data()};
  KoviOFFSCREEN r{0x204, 384, 384, {src.data()}, {384 * 3}};
  ASSERT_EQ(orbel::scaleToRgb(r, out), 0);
  EXPECT_EQ(rgb, src);
  r.u32PixelArrayFormat = KOVI_PAF_BGR24;
  ASSERT_EQ(orbel::scaleToRgb(r, out), 0);
  EXPECT_EQ(rgb[0], src[2]);
  EXPECT_EQ(rgb[2], src[0]);
  // Luma and chroma share one buffer, the second plane starting after 384 x 384 bytes. With
  // everything at 128 the chroma terms vanish and each channel comes out as the luma.
  std::vector<uint8_t> nv(384 * 384 * 3 / 2, 128);
  KoviOFFSCREEN y{KOVI_PAF_NV21, 384, 384, {nv.data(), nv.data() + 384 * 384}, {384, 384}};
  ASSERT_EQ(orbel::scaleToRgb(y, out), 0);
  for (uint8_t v : rgb) ASSERT_EQ(v, 128);
  y.u32PixelArrayFormat = 0x701;
  EXPECT_EQ(orbel::scaleToRgb(y, out), 3);
}

// Scaling at ratios other than 1, for every accepted code, against the definition: four samples at
// (xs, ys), (xs + hx, ys), (xs, ys + hy), (xs + hx, ys + hy), averaged; YUV through the 14-bit integer
// weights, out-of-range results 255 when their unshifted value is at least 8192, else 0.
TEST(OrbelScale, EveryCodeAtOtherRatiosMatchesTheDefinition) {
  // The argument already includes the rounding term. For example, 256 x 16384 shifts to 256 and
  // gives 255, while -1 shifts to -1 and gives 0.
  const auto clampByte = [](int32_t unshifted) {
    const int32_t v = unshifted >> 14;
    return v >= 0 && v <= 255 ? v : unshifted >= 8192 ? 255 : 0;
  };
  struct Code {
    uint32_t code;
    int kind;     // 0 RGB, 1 BGR, 2 packed 4:2:2, 3 three planes, 4 luma and pairs
    int y, u, v;  // byte of Y, U, V in a 4:2:2 group; for pairs, the place of U
  };
  const Code codes[] = {{0x204, 0, 0, 0, 0}, {0x201, 1, 0, 0, 0}, {0x501, 2, 2, 1, 3},
                        {0x502, 2, 2, 3, 1}, {0x505, 2, 0, 1, 3}, {0x506, 2, 0, 3, 1},
                        {0x601, 3, 0, 0, 0}, {0x801, 4, 0, 0, 0}, {0x802, 4, 0, 1, 0}};
  struct Size2 {
    int w, h;
  };
  // The first size has ratios 2 and 1.5, so hx is 1 but hy truncates to 0 and the lower samples
  // repeat the upper ones. The second has about 2.6 and 2.34, with both offsets 1.
  for (const Size2 size : {Size2{768, 576}, Size2{1000, 900}}) {
    const int w = size.w, h = size.h;
    std::vector<uint8_t> a(size_t(w) * h * 3), b(size_t(w) * h), c(size_t(w) * h);
    // The fixed seed makes the planes the same on every run; the unsigned product wraps, and the
    // top byte is kept.
    uint32_t seed = 12345;
    for (auto* plane : {&a, &b, &c})
      for (uint8_t& v : *plane) v = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    const float sx = float(w) / 384, sy = float(h) / 384;
    const int hx = int(sx / 2), hy = int(sy / 2);
    for (const Code& k : codes) {
      KoviOFFSCREEN image{k.code, w, h, {a.data()}, {3 * w}};
      if (k.kind == 2) image.pi32Pitch[0] = 2 * w;
      // Here c holds U and a holds V, which the expected sums below must match.
      if (k.kind == 3) image = {k.code, w, h, {b.data(), c.data(), a.data()}, {w, w / 2, w / 2}};
      if (k.kind == 4) image = {k.code, w, h, {b.data(), c.data()}, {w, w}};
      std::vector<uint8_t> rgb(384 * 384 * 3);
      orbel::Image out{384, 384, 384 * 3, rgb.data()};
      ASSERT_EQ(orbel::scaleToRgb(image, out), 0) << std::hex << k.code;
      for (int y = 0; y < 384; ++y)
        for (int x = 0; x < 384; ++x) {
          // Both coordinates truncate. At 1000 x 900 the last sample pair reaches column 998 and
          // row 898, so no read leaves the image.
          const int xs = int(sx * float(x)), ys = int(sy * float(y));
          const int px[4] = {xs, xs + hx, xs, xs + hx}, py[4] = {ys, ys, ys + hy, ys + hy};
          int want[3] = {};
          if (k.kind <= 1) {
            for (int ch = 0; ch < 3; ++ch) {
              int sum = 0;
              for (int s4 = 0; s4 < 4; ++s4)
                sum += a[(size_t(py[s4]) * w + px[s4]) * 3 + (k.kind == 1 ? 2 - ch : ch)];
              want[ch] = sum / 4;
            }
          } else {
            int ySum = 0, uSum = 0, vSum = 0;
            for (int s4 = 0; s4 < 4; ++s4) {
              if (k.kind == 2) {
                // Halving first finds the pair: column 5 belongs to the group at byte 8. Y comes
                // from one fixed byte of the group, so both columns of a pair give the same luma.
                const uint8_t* group = &a[size_t(py[s4]) * 2 * w + px[s4] / 2 * 4];
                ySum += group[k.y], uSum += group[k.u], vSum += group[k.v];
                continue;
              }
              ySum += b[size_t(py[s4]) * w + px[s4]];
              // The column is halved after its offset is added, but the row and its offset are
              // halved separately. At 1000 x 900, output row 3 has ys 7 and hy 1: luma is read
              // from rows 7 and 8, chroma from row 3 both times, not from row 4.
              const int cx = px[s4] / 2, cy = ys / 2 + (s4 >= 2 ? hy / 2 : 0);
              if (k.kind == 3) {
                uSum += c[size_t(cy) * (w / 2) + cx], vSum += a[size_t(cy) * (w / 2) + cx];
              } else {
                // k.u is the place of U in the pair, 0 or 1, and 1 - k.u is then the place of V.
                uSum += c[size_t(cy) * w + 2 * cx + k.u], vSum += c[size_t(cy) * w + 2 * cx + 1 - k.u];
              }
            }
            // The mask drops the fraction of the average, leaving ySum / 4 in 14-bit form: a sum
            // of 7 gives 28672, masked to 16384, which is 1.
            const int y14 = (ySum * 4096) & ~0x3FFF, u = uSum / 4 - 128, v = vSum / 4 - 128;
            // Adding 8192, half of 1 << 14, rounds to nearest. With luma 100, v 10 and u 0, red is
            // 1638400 + 229870 + 8192 = 1876462, which shifts to 114.
            want[0] = clampByte(y14 + 22987 * v + 8192);
            want[1] = clampByte(y14 - 5636 * u - 11698 * v + 8192);
            want[2] = clampByte(y14 + 29049 * u + 8192);
          }
          for (int ch = 0; ch < 3; ++ch)
            ASSERT_EQ(rgb[(size_t(y) * 384 + x) * 3 + ch], want[ch])
                << std::hex << k.code << std::dec << " " << w << "x" << h << " at " << x << ", " << y
                << " channel " << ch;
        }
    }
  }
}

// The mask's nearest resize: source index (2 x i x 384 + min(384, size) - 1) / (2 x size). Worked:
// to 1000 columns, 0 -> 0, 5 -> 2, 999 -> 383; to 200, 1 -> 2, 199 -> 382; to 100, 99 -> 380.
TEST(OrbelMask, NearestResizeIndices) {
  std::vector<uint8_t> data(384 * 384);
  // Neighbouring samples differ by 7 across, 13 down and 20 along the diagonal, modulo 256, so an
  // index that is off by one picks a different value.
  for (int y = 0; y < 384; ++y)
    for (int x = 0; x < 384; ++x) data[y * 384 + x] = static_cast<uint8_t>(x * 7 + y * 13);
  const orbel::Image src{384, 384, 384, data.data()};
  struct Pick {
    int size, index, source;
  };
  for (const Pick p : {Pick{1000, 0, 0}, Pick{1000, 5, 2}, Pick{1000, 999, 383}, Pick{200, 1, 2},
                       Pick{200, 199, 382}, Pick{100, 99, 380}, Pick{384, 383, 383}}) {
    std::vector<uint8_t> out(size_t(p.size) * p.size, 1);
    orbel::Image dst{p.size, p.size, p.size, out.data()};
    ASSERT_EQ(orbel::resizeMaskNearest(nullptr, src, dst), 0);
    // The diagonal checks row and column together; the check in row 0 that follows isolates the
    // column, as row 0 maps to source row 0 at all these sizes.
    EXPECT_EQ(out[size_t(p.index) * p.size + p.index], data[p.source * 384 + p.source])
        << p.size << ", " << p.index;
    EXPECT_EQ(out[p.index], data[p.source]) << p.size << ", " << p.index;
  }
}

TEST(OrbelMask, SmallRegionsTakeTheirNeighboursValues) {
  std::vector<uint8_t> data(100 * 100, 0);
  orbel::Image mask{100, 100, 100, data.data()};
  auto fill = [&](int x0, int y0, int w, int h, uint8_t v) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) data[y * 100 + x] = v;
  };
  // The areas straddle the limit of 276 passed below: 25 x 11 is one short, 23 x 12 meets it
  // exactly, so the limit itself is kept.
  fill(5, 5, 25, 11, 1);   // 275 pixels: removed
  fill(50, 5, 23, 12, 1);  // 276 pixels: kept
  fill(40, 40, 40, 40, 1);
  fill(55, 55, 10, 10, 0);  // a hole of 100 pixels: filled
  ASSERT_EQ(orbel::cleanMask(nullptr, mask, 276, 2), 0);
  size_t ones = 0;
  for (uint8_t v : data) ones += v == 1;
  // The large square counts as its full 40 x 40, which holds only if the hole was filled, and
  // nothing remains of the 275-pixel region.
  EXPECT_EQ(ones, 276u + 1600u);
  EXPECT_EQ(data[10 * 100 + 10], 0);
  EXPECT_EQ(data[60 * 100 + 60], 1);
}

}  // namespace
}  // namespace vorta
