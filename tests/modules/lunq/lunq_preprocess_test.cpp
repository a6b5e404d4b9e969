// Lunq's pre-processing routes: the modes that a model forces, gray sources, the turns of the YUV
// routines, the mode-1 fallbacks and the region's alignment, each against a route that it must equal
// or against OpenCV.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "modules/lunq/lunq_context.h"
#include "support/segment_scenes.h"
#include "support/yuv_frames.h"

namespace vorta::lunq {
namespace {

constexpr int32_t kSide = 320;  // model 169's input
constexpr size_t kOut = kSide * kSide * 3;

// Model 169's data under another id or kind: the pre-processing reads only the id, kind and sizes.
template <int32_t kKind>
ModelDesc* portraitAs(ModelDesc* d) {
  LunqRegistryFill();
  d = registryLookup(kLunqPortraitModel)(d);
  if (d != nullptr) d->kind = kKind, d->nets[0].backendKind = 1;  // an Ovra net whatever the id
  return d;
}

// Model 169's data with another input size: the pre-processing reads only the sizes.
template <int32_t kWidth, int32_t kHeight>
ModelDesc* portraitSized(ModelDesc* d) {
  LunqRegistryFill();
  d = registryLookup(kLunqPortraitModel)(d);
  if (d != nullptr) d->inWidth = kWidth, d->inHeight = kHeight, d->nets[0].backendKind = 1;
  return d;
}

struct Handle {
  explicit Handle(int32_t model) { EXPECT_EQ(LUNQ_Init(nullptr, model, &h), 0); }
  ~Handle() { LUNQ_Uninit(&h); }
  LUNQ_HANDLE h = nullptr;
};

struct Picture {
  int w, h;
  std::vector<uint8_t> bgr;
  KoviOFFSCREEN record(uint32_t code = KOVI_PAF_BGR24) {
    return {code, w, h, {bgr.data()}, {code == KOVI_PAF_GRAY8 ? w : 3 * w}};
  }
};

Picture photo(int w, int h) {
  testing::Scene s = testing::bustScene(w, h, 0.5, 1.0);
  for (int i = 0; i < w * h * 3; ++i) s.bgr[i] = static_cast<uint8_t>(s.bgr[i] ^ (i * 7 % 23));  // texture
  return {w, h, s.bgr};
}

// A packed image of n bytes a pixel turned clockwise by `degrees` (90, 180, 270).
std::vector<uint8_t> turned(const std::vector<uint8_t>& src, int w, int h, int n, int degrees) {
  const bool quarter = degrees != 180;
  const int dw = quarter ? h : w;
  std::vector<uint8_t> out(src.size());
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      int dr = h - 1 - r, dc = w - 1 - c;
      if (degrees == 90) dr = c, dc = h - 1 - r;
      if (degrees == 270) dr = w - 1 - c, dc = r;
      for (int k = 0; k < n; ++k) out[(dr * dw + dc) * n + k] = src[(r * w + c) * n + k];
    }
  return out;
}

std::vector<uint8_t> run(LUNQ_HANDLE h, const KoviOFFSCREEN& src, const __tag_rect* region, int32_t orient,
                         uint8_t mode, int32_t* status = nullptr, size_t bytes = kOut) {
  std::vector<uint8_t> out(bytes, 7);
  const int32_t s = LUNQ_PreProcess(h, &src, region, orient, out.data(), mode);
  if (status != nullptr)
    *status = s;
  else
    EXPECT_EQ(s, 0);
  return out;
}

TEST(LunqPreProcessRoutes, ModelsThatForcePixelArea) {
  registerModel(9711, portraitAs<17>);
  registerModel(5030, portraitAs<0>);
  Picture p = photo(640, 480);
  std::vector<uint8_t> want(kOut);
  ResizePixelArea8(p.bgr.data(), 3 * 640, 640, 480, want.data(), 3 * kSide, kSide, kSide, 3, 2);
  for (int32_t model : {9711, 5030}) {
    SCOPED_TRACE(model);
    Handle h(model);
    for (uint8_t mode : {0, 1, 2, 3}) EXPECT_EQ(run(h.h, p.record(), nullptr, 0, mode), want) << int(mode);
  }
  Handle plain(kLunqPortraitModel);
  int32_t status = 0;
  run(plain.h, p.record(), nullptr, 0, 2, &status);
  EXPECT_EQ(status, 2);
  EXPECT_NE(run(plain.h, p.record(), nullptr, 0, 0), want);
}

// An input of 320 x 192: a quarter turn resamples to 192 x 320 and turns that, so it equals the
// unturned output of a 192 x 320 model turned; a half turn keeps the size. Gray sources likewise.
TEST(LunqPreProcessRoutes, WideInputsTurnTheUnturnedSize) {
  registerModel(9721, portraitSized<320, 192>);
  registerModel(9722, portraitSized<192, 320>);
  Handle wide(9721), tall(9722);
  Picture p = photo(640, 480);
  constexpr size_t kBytes = 320 * 192 * 3;
  const std::vector<uint8_t> upright = run(wide.h, p.record(), nullptr, 0, 0, nullptr, kBytes);
  const std::vector<uint8_t> standing = run(tall.h, p.record(), nullptr, 0, 0, nullptr, kBytes);
  EXPECT_EQ(run(wide.h, p.record(), nullptr, 90, 0, nullptr, kBytes), turned(standing, 192, 320, 3, 90));
  EXPECT_EQ(run(wide.h, p.record(), nullptr, 270, 0, nullptr, kBytes), turned(standing, 192, 320, 3, 270));
  EXPECT_EQ(run(wide.h, p.record(), nullptr, 180, 0, nullptr, kBytes), turned(upright, 320, 192, 3, 180));
  cv::Mat bgr(480, 640, CV_8UC3, p.bgr.data()), gray;
  cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
  Picture g{640, 480, std::vector<uint8_t>(gray.data, gray.data + 640 * 480)};
  const std::vector<uint8_t> grayStanding =
      run(tall.h, g.record(KOVI_PAF_GRAY8), nullptr, 0, 0, nullptr, kBytes / 3);
  EXPECT_EQ(run(wide.h, g.record(KOVI_PAF_GRAY8), nullptr, 90, 0, nullptr, kBytes / 3),
            turned(grayStanding, 192, 320, 1, 90));
}

// A gray source gives one byte a pixel: bilinear in every mode, turned like the others.
TEST(LunqPreProcessRoutes, GraySources) {
  Handle h(kLunqPortraitModel);
  Picture p = photo(640, 480);
  cv::Mat bgr(480, 640, CV_8UC3, p.bgr.data()), gray, reference;
  cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
  Picture g{640, 480, std::vector<uint8_t>(gray.data, gray.data + 640 * 480)};
  const std::vector<uint8_t> out = run(h.h, g.record(KOVI_PAF_GRAY8), nullptr, 0, 0, nullptr, kSide * kSide);
  cv::resize(gray, reference, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
  double err = 0;
  for (int i = 0; i < kSide * kSide; ++i) err += std::abs(out[i] - reference.data[i]);
  EXPECT_LT(err / (kSide * kSide), 2.0);
  for (uint8_t mode : {1, 3})
    EXPECT_EQ(run(h.h, g.record(KOVI_PAF_GRAY8), nullptr, 0, mode, nullptr, kSide * kSide), out);
  for (int32_t degrees : {90, 180, 270})
    EXPECT_EQ(run(h.h, g.record(KOVI_PAF_GRAY8), nullptr, degrees, 0, nullptr, kSide * kSide),
              turned(out, kSide, kSide, 1, degrees))
        << degrees;
  Picture exact{kSide, kSide, std::vector<uint8_t>(gray.data, gray.data + kSide * kSide)};
  EXPECT_EQ(run(h.h, exact.record(KOVI_PAF_GRAY8), nullptr, 0, 0, nullptr, kSide * kSide), exact.bgr);
}

// The YUV routines turn the image themselves: every mode's turned output is its unturned output turned.
// An orientation the routines do not know leaves modes 0 and 1 unturned and fails modes 2 and 3.
TEST(LunqPreProcessRoutes, YuvTurns) {
  registerModel(9712, portraitAs<18>);
  Handle plain(kLunqPortraitModel), forced(9712);
  Picture p = photo(640, 480);
  for (uint32_t code : {0x801u, 0x802u}) {
    testing::YuvFrames frames = testing::yuvFramesOf(p.bgr.data(), 640, 480);
    std::vector<uint8_t>& nv = code == 0x801 ? frames.nv12 : frames.nv21;
    const KoviOFFSCREEN yuv{code, 640, 480, {nv.data(), nv.data() + 640 * 480}, {640, 640}};
    struct Route {
      LUNQ_HANDLE h;
      uint8_t mode;
    };
    for (const Route r : {Route{plain.h, 0}, Route{plain.h, 1}, Route{forced.h, 0}, Route{plain.h, 3}}) {
      SCOPED_TRACE(::testing::Message()
                   << code << " mode " << int(r.mode) << (r.h == forced.h ? " (2)" : ""));
      const std::vector<uint8_t> upright = run(r.h, yuv, nullptr, 0, r.mode);
      for (int32_t degrees : {90, 180, 270})
        EXPECT_EQ(run(r.h, yuv, nullptr, degrees, r.mode), turned(upright, kSide, kSide, 3, degrees))
            << degrees;
      int32_t status = 0;
      const std::vector<uint8_t> odd = run(r.h, yuv, nullptr, 45, r.mode, &status);
      if (r.h == plain.h && r.mode != 3) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(odd, upright);
      } else {
        EXPECT_EQ(status, 2);
      }
    }
  }
}

// Mode 1 averages areas, but takes the bilinear route for a region or a source smaller than the target.
TEST(LunqPreProcessRoutes, AreaModeFallsBackToBilinear) {
  Handle h(kLunqPortraitModel);
  Picture big = photo(640, 480), small = photo(160, 120);
  EXPECT_NE(run(h.h, big.record(), nullptr, 0, 1), run(h.h, big.record(), nullptr, 0, 0));
  EXPECT_EQ(run(h.h, small.record(), nullptr, 0, 1), run(h.h, small.record(), nullptr, 0, 0));
  const __tag_rect region{100, 100, 200, 200};
  EXPECT_EQ(run(h.h, big.record(), &region, 0, 1), run(h.h, big.record(), &region, 0, 0));
  const __tag_rect wide{0, 0, 400, 400};  // 400 x 400 covers the target: areas
  EXPECT_NE(run(h.h, big.record(), &wide, 0, 1), run(h.h, big.record(), &wide, 0, 0));
}

// A region cuts even starts and even widths: {10, 11, 100, 50} of a 200 x 100 image is columns 10-99
// and rows 10-49; {5, 5, 5, 5} and {4, 4, 4, 4} are columns and rows 4-5; a reversed region is the same
// region; one outside the image clamps to its last two columns and rows.
TEST(LunqPreProcessRoutes, RegionAlignment) {
  Handle h(kLunqPortraitModel);
  Picture p = photo(200, 100);
  auto cut = [&](int x, int y, int w, int hh) {
    Picture c{w, hh, std::vector<uint8_t>(size_t(w) * hh * 3)};
    for (int r = 0; r < hh; ++r)
      std::copy_n(&p.bgr[((y + r) * 200 + x) * 3], 3 * w, &c.bgr[size_t(r) * w * 3]);
    return run(h.h, c.record(), nullptr, 0, 0);
  };
  struct Case {
    __tag_rect region;
    int x, y, w, h;
  };
  const Case cases[] = {{{10, 11, 100, 50}, 10, 10, 90, 40},
                        {{100, 50, 10, 11}, 10, 10, 90, 40},
                        {{5, 5, 5, 5}, 4, 4, 2, 2},
                        {{4, 4, 4, 4}, 4, 4, 2, 2},
                        {{500, 500, 600, 600}, 198, 98, 2, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.region.left << ", " << k.region.top << ", " << k.region.right
                                      << ", " << k.region.bottom);
    EXPECT_EQ(run(h.h, p.record(), &k.region, 0, 0), cut(k.x, k.y, k.w, k.h));
  }
  Picture tiny = photo(1, 4);
  int32_t status = 0;
  const __tag_rect any{0, 0, 1, 1};
  run(h.h, tiny.record(), &any, 0, 0, &status);
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace vorta::lunq
