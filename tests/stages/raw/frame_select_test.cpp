#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "image/mqv/log.h"
#include "raw_fixtures.h"
#include "stages/raw/alignment.h"
#include "stages/raw/demosaic.h"
#include "stages/raw/frame_select.h"
#include "stages/raw/fusion_weights.h"
#include "stages/raw/homography.h"
#include "stages/raw/normalize14.h"
#include "support/synthetic_scene.h"

namespace vorta {
namespace {

using testing::BayerFrame;
using testing::make_bayer;

// A textured 10-bit frame; `blur` averages each sample with its neighbours that many times.
BayerFrame textured(int blur, uint32_t seed, int offset = 0) {
  std::mt19937 rng(seed);
  constexpr int W = 96, H = 64;
  std::vector<int> v(W * H);
  for (int& s : v) s = 64 + static_cast<int>(rng() % 200);
  for (int k = 0; k < blur; ++k) {
    std::vector<int> t = v;
    for (int y = 2; y < H - 2; ++y) {
      for (int x = 2; x < W - 2; ++x)
        t[y * W + x] = (v[y * W + x - 2] + 2 * v[y * W + x] + v[y * W + x + 2]) / 4;
    }
    for (int y = 2; y < H - 2; ++y) {
      for (int x = 2; x < W - 2; ++x)
        v[y * W + x] = (t[(y - 2) * W + x] + 2 * t[y * W + x] + t[(y + 2) * W + x]) / 4;
    }
  }
  auto f = make_bayer(W, H, ZBP_RGGB, 10, [&](int y, int x, CfaColour) { return v[y * W + x] + offset; });
  for (int& b : f.record.lBlackLevel) b = 64;
  return f;
}

std::vector<RAWImageSelect> candidates(std::vector<BayerFrame>& frames) {
  std::vector<RAWImageSelect> out(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    frames[i].record.data = frames[i].pixels.data();
    out[i].image = frames[i].record;
  }
  return out;
}

TEST(FrameSelect, SharpestLeadingFrameFirstThenBySharpness) {
  std::vector<BayerFrame> frames;
  for (int blur : {2, 0, 3, 1}) frames.push_back(textured(blur, 1));
  std::vector<RAWImageSelect> list = candidates(frames);
  int ref = -1, ghost = 0;
  select_frames_keshdr(list, 3, ref, nullptr, false, ghost);
  EXPECT_EQ(ref, 1);
  EXPECT_EQ(list[0].image.data, frames[1].pixels.data());
  EXPECT_EQ(list[1].image.data, frames[3].pixels.data());  // blur 1, then 2, then 3
  EXPECT_EQ(list[2].image.data, frames[0].pixels.data());
  EXPECT_EQ(list[3].image.data, frames[2].pixels.data());
  EXPECT_FLOAT_EQ(list[1].blurvalue, 0.0f);
  EXPECT_GT(list[3].blurvalue, list[2].blurvalue);
  EXPECT_EQ(ghost, 0);  // the same scene in every frame

  // select_range 1 keeps frame 0; a blur penalty sorts a frame behind the others.
  list = candidates(frames);
  list[3].blur_offset = 1;
  select_frames_keshdr(list, 1, ref, nullptr, false, ghost);
  EXPECT_EQ(ref, 0);
  EXPECT_EQ(list[3].image.data, frames[3].pixels.data());
}

// Every thumbnail is made (each tells its "width,height,..." line) before the per-frame lines.
TEST(FrameSelect, ThumbnailsComeBeforeTheInputLines) {
  std::vector<BayerFrame> frames;
  for (int blur : {0, 1, 2}) frames.push_back(textured(blur, 3));
  std::vector<RAWImageSelect> list = candidates(frames);
  int ref = -1, ghost = 0;
  mqv::default_loglevel = 1;
  ::testing::internal::CaptureStderr();
  select_frames_keshdr(list, 3, ref, nullptr, false, ghost);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  mqv::default_loglevel = 0;
  std::vector<size_t> thumbnails, inputs;
  for (size_t at = lines.find("width,height,black_g"); at != std::string::npos;
       at = lines.find("width,height,black_g", at + 1))
    thumbnails.push_back(at);
  for (size_t at = lines.find("mf select input["); at != std::string::npos;
       at = lines.find("mf select input[", at + 1))
    inputs.push_back(at);
  ASSERT_EQ(thumbnails.size(), 3u) << lines;
  ASSERT_EQ(inputs.size(), 3u) << lines;
  EXPECT_LT(thumbnails.back(), inputs.front()) << lines;
  EXPECT_NE(lines.find("mf select input[0/3]"), std::string::npos);
  EXPECT_NE(lines.find("mf select input[2/3]"), std::string::npos);
}

TEST(FrameSelect, FlatFramesAndMovingScenes) {
  std::vector<BayerFrame> flat;
  for (int i = 0; i < 3; ++i)
    flat.push_back(make_bayer(64, 64, ZBP_GRBG, 10, [](int, int, CfaColour) { return 300; }));
  std::vector<RAWImageSelect> list = candidates(flat);
  int ref = -1, ghost = 0;
  select_frames_keshdr(list, 3, ref, nullptr, false, ghost);
  EXPECT_EQ(ref, 0);
  for (const RAWImageSelect& s : list) EXPECT_FALSE(std::isnan(s.blurvalue));

  // The bright and dark halves swap between the frames: most of the scene moves.
  std::vector<BayerFrame> moving;
  for (int side : {0, 1}) {
    moving.push_back(make_bayer(256, 192, ZBP_RGGB, 10,
                                [&](int, int x, CfaColour) { return (x < 128) == (side == 0) ? 400 : 100; }));
    for (int& b : moving.back().record.lBlackLevel) b = 64;
  }
  list = candidates(moving);
  select_frames_keshdr(list, 2, ref, nullptr, false, ghost);
  EXPECT_EQ(ghost, 1);

  // One frame is its own reference.
  list.resize(1);
  ghost = 0;
  select_frames_keshdr(list, 3, ref, nullptr, false, ghost);
  EXPECT_EQ(ref, 0);
  EXPECT_EQ(ghost, 0);
}

TEST(FrameSelect, TheFirstOfEqualMaximaIsTheReference) {
  // Frames 1 and 2 are the same sharp frame, frame 0 a blurred one.
  std::vector<BayerFrame> frames;
  for (int blur : {2, 0, 0}) frames.push_back(textured(blur, 4));
  std::vector<RAWImageSelect> list = candidates(frames);
  int ref = -1, ghost = 0;
  select_frames_keshdr(list, 3, ref, nullptr, false, ghost);
  EXPECT_EQ(ref, 1);
  EXPECT_EQ(list[0].image.data, frames[1].pixels.data());
  EXPECT_EQ(list[1].image.data, frames[2].pixels.data());
  EXPECT_FLOAT_EQ(list[1].blurvalue, 0.0f);
  EXPECT_GT(list[2].blurvalue, 0.0f);
}

TEST(FrameSelect, GhostFlagOnlyAboveHalfTheScene) {
  // Thumbnails of 16 x 12 blocks of 8 x 8 pixels (so the eighth-size images hold the block values):
  // the reference dark above, brighter below; a frame swaps the two in the first 14 block columns,
  // which moves exactly half of the 192 small pixels; a third frame swapping a 3 x 3 block at the
  // right edge moves one more. Thumbnails below 8 x 8 have no eighth-size image and move nothing.
  const auto thumbnails = [](int w, int h, int frames) {
    std::vector<mqv::Mat> g(frames);
    for (int i = 0; i < frames; ++i) {
      g[i].create(h, w, mqv::MQV_8UC1);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const int by = y / 8, bx = x / 8;
          const bool swapped = (i == 1 && bx < 14) || (i == 2 && bx >= 13 && by >= 3 && by < 6);
          const int v = (y < h / 2) != swapped ? 40 : 100;
          g[i].ptr(y)[x] = static_cast<uint8_t>(v);
        }
      }
    }
    return g;
  };
  struct Case {
    int w, h, frames, preset;
    const char* ratio;
    int flag;
  } const cases[] = {
      {128, 96, 2, 0, "0.500000", 0},
      {128, 96, 2, 1, "0.500000", 1},  // never cleared
      {128, 96, 3, 0, "0.505208", 1},
      {7, 7, 3, 0, "0.000000", 0},
  };
  for (const Case& c : cases) {
    int flag = c.preset;
    mqv::default_loglevel = 1;
    ::testing::internal::CaptureStderr();
    detectSceneGhostRatio(thumbnails(c.w, c.h, c.frames), 0, flag);
    const std::string log = ::testing::internal::GetCapturedStderr();
    mqv::default_loglevel = 0;
    EXPECT_NE(log.find(std::string("scene detect ghost ratio=") + c.ratio), std::string::npos) << log;
    EXPECT_EQ(flag, c.flag) << c.frames << " " << c.w;
  }
}

TEST(FrameSelect, ThumbnailAndSharpnessMeasure) {
  // 10-bit frame with black 64: shift 1; a black of 1024 is on the 14-bit scale and means 64.
  for (int black : {64, 1024}) {
    auto f = make_bayer(8, 4, ZBP_GBRG, 10, [](int, int, CfaColour c) {
      return c == CfaColour::kGr || c == CfaColour::kGb ? 100 : 900;
    });
    for (int& b : f.record.lBlackLevel) b = black;
    f.record.ispGain = 1.4f;  // rounds to 1
    mqv::Mat gray;
    RAWImage_G_downsample(f.record, gray, 2);
    EXPECT_EQ(gray.rows, 2);
    EXPECT_EQ(gray.ptr(1)[3], (2 * 100 - 2 * 64) >> 1);
  }
  // Varied samples in every pattern, rows that are not a whole number of vectors: each output is its
  // cell's two greens, less two blacks, times the rounded gain, shifted to 9 bits and clamped.
  for (int pattern = 0; pattern < 4; ++pattern) {
    auto f = make_bayer(78, 6, pattern, 12, [](int y, int x, CfaColour c) {
      return (y * 977 + x * 131 + static_cast<int>(c) * 59) % 4096;
    });
    for (int& b : f.record.lBlackLevel) b = 256;
    f.record.ispGain = 2.6f;  // rounds to 3
    mqv::Mat gray;
    RAWImage_G_downsample(f.record, gray, 2);
    const BayerLayout layout{pattern};
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 39; ++x) {
        int greens = 0;
        for (int phase = 0; phase < 4; ++phase) {
          const CfaColour c = layout.colour(phase);
          if (c == CfaColour::kGr || c == CfaColour::kGb)
            greens += f.pixels[static_cast<size_t>(2 * y + (phase >> 1)) * 78 + 2 * x + (phase & 1)];
        }
        ASSERT_EQ(gray.ptr(y)[x], std::clamp(((greens - 2 * 256) * 3) >> 3, 0, 255)) << pattern << " " << x;
      }
    }
  }
  mqv::Mat g(10, 10, mqv::MQV_8UC1);
  g.setTo(0);
  g.ptr(4)[4] = 40;
  int hist[512] = {}, sharp = 0;
  calc_top_var(g, hist, &sharp);
  // Region rows and columns 2 .. 7: three gradients touch the bright pixel (40 + 40 from (4, 4), 40
  // from each of its upper and left neighbours); the top 5 percent of 36 is one more 80.
  EXPECT_EQ(sharp, 80 + 40 + 40 + 80);
  int hist_face[512] = {}, face_sharp = 0;
  const __tag_rect outside{100, 100, 140, 140};
  calc_top_var_face(g, hist_face, &face_sharp, &outside, 2);
  EXPECT_EQ(face_sharp, 0);
}

TEST(FusionWeights, FlowMapsAndNoiseWeights) {
  mqv::Mat u(4, 4, mqv::MQV_32FC1), v(4, 4, mqv::MQV_32FC1), mx, my;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) u.ptr<float>(y)[x] = 1.5f, v.ptr<float>(y)[x] = -0.5f;
  }
  get_flow_map(u, v, mx, my, mqv::Size(8, 8));  // half the width: vectors double
  EXPECT_FLOAT_EQ(mx.ptr<float>(3)[5], 5 + 3.0f);
  EXPECT_FLOAT_EQ(my.ptr<float>(3)[5], 3 - 1.0f);
  get_flow_map(u, v, mx, my, mqv::Size(4, 4));
  EXPECT_FLOAT_EQ(mx.ptr<float>(1)[2], 2 + 1.5f);

  mqv::Mat a(3, 5, mqv::MQV_16SC1), b(3, 5, mqv::MQV_16SC1), d(3, 5, mqv::MQV_32SC1), I(3, 5, mqv::MQV_16SC1),
      W;
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x)
      a.ptr<int16_t>(y)[x] = 1000, b.ptr<int16_t>(y)[x] = 1000 - 30, I.ptr<int16_t>(y)[x] = 100;
  }
  a.ptr<int16_t>(0)[0] = 32767;
  b.ptr<int16_t>(0)[0] = -32768;
  get_square_diff(a, b, d);
  EXPECT_EQ(d.ptr<int32_t>(0)[0], 32767 * 32767);
  EXPECT_EQ(d.ptr<int32_t>(2)[4], 900);
  calc_weight(I, d, W, 8.0f, 100.0f);  // var 900 = e: half weight
  EXPECT_EQ(W.ptr<uint16_t>(2)[4], 512);
  EXPECT_LT(W.ptr<uint16_t>(0)[0], 5);  // a huge difference: the window sum saturates, weight near 0
  d.setTo(0);
  calc_weight(I, d, W, 0.0f, 0.0f);
  EXPECT_EQ(W.ptr<uint16_t>(1)[1], 0);
  // var + e = 0 gives 0 only where var is 0 too: var = -e = -1 over the zero sum saturates to
  // -32768, stored as its 16-bit pattern; var = 1 over var + e = 1 + 1 is the plain half weight.
  auto unit_squares = [&d] {
    for (int y = 0; y < 3; ++y) std::fill_n(d.ptr<int32_t>(y), 5, 1);  // a 3x3 sum of 9: e = 1
  };
  unit_squares();
  calc_weight(I, d, W, 0.0f, -1.0f);
  EXPECT_EQ(W.ptr<uint16_t>(1)[1], 0x8000);
  unit_squares();
  calc_weight(I, d, W, 0.0f, 1.0f);
  EXPECT_EQ(W.ptr<uint16_t>(1)[1], 512);
}

TEST(LargeFrames, RowLoopsOnThePoolMatchTheFormula) {
  // Frames large enough for the pool to split them.
  constexpr int W = 1024, H = 640;
  std::mt19937 rng(9);
  auto f =
      make_bayer(W, H, ZBP_BGGR, 12, [&](int, int, CfaColour) { return static_cast<int>(rng() % 4096); });
  const std::vector<uint16_t> in = f.pixels;
  for (int c = 0; c < 4; ++c) f.record.lBlackLevel[c] = 200 + 10 * c;
  mqv::Mat lsc(H, W, mqv::MQV_16SC1);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) lsc.ptr<int16_t>(y)[x] = static_cast<int16_t>(900 + (x + y) % 400);
  }
  apply_lsc_digitalgain_to14b(f.record, lsc);
  const BayerLayout layout{ZBP_BGGR};
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const int b = (200 + 10 * static_cast<int>(layout.colour(BayerLayout::phase(y, x)))) << 2;
      const int g = 16776192 / (16383 - b);
      const int64_t v = std::max<int64_t>((int64_t{in[y * W + x] * 4 - b} * lsc.ptr<int16_t>(y)[x]) >> 10, 0);
      ASSERT_EQ(f.pixels[y * W + x], std::min<int64_t>((v * g) >> 10, 16383)) << y << "," << x;
    }
  }
  auto flat = make_bayer(W, H, ZBP_RGGB, 14, [](int, int, CfaColour c) {
    return c == CfaColour::kR ? 1000 : c == CfaColour::kB ? 4000 : 2000;
  });
  for (int method = 0; method < 4; ++method) {
    mqv::Mat out;
    raw_engine::makeDemosaic(flat.view(), out, ZBP_RGGB, method);
    for (int y = 0; y < H; y += 7) {
      for (int x = 0; x < W; x += 5) {
        const uint16_t* px = out.ptr<uint16_t>(y) + 3 * x;
        ASSERT_EQ(px[0], 4000);
        ASSERT_EQ(px[2], 1000);
        ASSERT_EQ(px[1], 2000);
      }
    }
  }
}

TEST(Alignment, EngineCallsFindAShift) {
  constexpr int W = 200, H = 150;
  const vorta::testing::RectScene scene(50, W, H, 3);
  std::vector<uint8_t> ref(W * H), cur(W * H);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      ref[y * W + x] = vorta::testing::to_u8(scene(x, y));
      cur[y * W + x] =
          vorta::testing::to_u8(scene(x - 3, y + 2));  // the frame sees the scene moved by (3, -2)
    }
  }
  auto image = [](std::vector<uint8_t>& p) {
    KoviOFFSCREEN k{};
    k.u32PixelArrayFormat = KOVI_PAF_GRAY8;
    k.i32Width = W, k.i32Height = H, k.ppu8Plane[0] = p.data(), k.pi32Pitch[0] = W;
    return k;
  };
  const KoviOFFSCREEN r = image(ref), c = image(cur);
  float px[128], py[128];
  EXPECT_EQ(CreateTrackMT(nullptr, nullptr, 4, 5, 5, 128, 1, px, py), nullptr);
  EXPECT_EQ(CreateTrackMT(nullptr, &r, 4, 5, 5, 128, 0, px, py), nullptr);
  TrackMT* t = CreateTrackMT(nullptr, &r, 4, 5, 5, 128, 1, px, py);
  ASSERT_NE(t, nullptr);
  EXPECT_GT(TrackFrameMT(t, &c, px, py, 0, 0), 10);
  EXPECT_EQ(TrackFrameMT(t, &c, px, py, 1, 0), 0);  // no such slot
  float x0[128], y0[128], x1[128], y1[128];
  const int n = getValidPointPairs(t, 0, x0, y0, x1, y1);
  double A[4], T[2], P[2];
  ASSERT_EQ(RansacPerspective(W, H, x0, y0, x1, y1, n, A, T, P), 0);
  EXPECT_NEAR(T[0], 3, 0.2);
  EXPECT_NEAR(T[1], -2, 0.2);
  std::vector<double> homo(9);
  CopyHomoMatrix(homo, A, T, P);
  EXPECT_NEAR(homo[0], 1, 0.01);
  ReleaseTrackMT(nullptr, t);
  EXPECT_NE(RansacPerspective(W, H, x0, y0, x1, y1, 3, A, T, P), 0);
}

}  // namespace
}  // namespace vorta
