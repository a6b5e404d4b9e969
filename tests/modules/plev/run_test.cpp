#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "burst.h"
#include "image/hx/parallel.h"
#include "modules/plev/clm.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/tone_mapping.h"

namespace vorta {
namespace {

// The runs here take the CPU's routes, whatever device the machine offers: their lines and counts
// are the CPU's (the device routes have their own tests, in gpu_fusion_test.cpp).
class PlevRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* choice = std::getenv("VORTA_OPENCL")) opencl_ = choice;
    setenv("VORTA_OPENCL", "off", 1);
    plev::setBlockNetworkOverride({&Recorder::run, &recorder});
  }
  void TearDown() override {
    plev::setBlockNetworkOverride({});
    if (opencl_) {
      setenv("VORTA_OPENCL", opencl_->c_str(), 1);
    } else {
      unsetenv("VORTA_OPENCL");
    }
  }
  Recorder recorder;

 private:
  std::optional<std::string> opencl_;
};

TEST_F(PlevRun, QuadBayerBurstKeepsItsColours) {
  for (int p = 0; p < 4; ++p) {
    Burst b(640, 544, 2, kRaw14 + p);
    // Each colour site is a 2 x 2 block: the quad (r >> 1, c >> 1) takes the colour of the cell.
    for (auto& f : b.frames) {
      for (int r = 0; r < b.height; ++r) {
        for (int c = 0; c < b.width; ++c) {
          const int pos = 2 * ((r >> 1) & 1) + ((c >> 1) & 1);
          f[static_cast<size_t>(r) * b.width + c] = pos == 3 - p ? 512 : 4096;
        }
      }
    }
    b.mr.align_mode = kModeRgb | (1 << 15);
    ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
    b.fill({2, 1, 2});
    ASSERT_EQ(zel_plev_run_all(&b.mr), kOk) << "pattern " << p;
    const int want[3] = {1024, 4096, 8192};
    int worst = 0;
    for (int i = 0; i < b.width * b.height; ++i) {
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(b.image(1)[3 * i + c] - want[c]));
    }
    EXPECT_LE(worst, 1) << "pattern " << p;
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  }
}

// A quad-Bayer burst through the Bayer network: the merge reads the flows at their own quarter scale
// and the mosaic keeps its 2 x 2 colour sites, in the network's RGGB phase.
TEST_F(PlevRun, QuadBayerBurstThroughTheBayerNetworkKeepsItsSites) {
  for (int p = 0; p < 4; ++p) {
    Burst b(1280, 1088, 2, kRaw14 + p);
    for (auto& f : b.frames) {
      for (int r = 0; r < b.height; ++r) {
        for (int c = 0; c < b.width; ++c) {
          const int pos = 2 * ((r >> 1) & 1) + ((c >> 1) & 1);
          f[size_t(r) * b.width + c] = pos == 3 - p ? 512 : pos == p ? 2048 : 4096;
        }
      }
    }
    b.mr.align_mode = 131 | (1 << 15);
    ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3833, 1), kOk);
    b.fill({2, 1, 2});
    b.mr.output.pi32Pitch[0] = b.width * 2;
    ASSERT_EQ(zel_plev_run_all(&b.mr), kOk) << "pattern " << p;
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
    int worst = 0;
    for (int r = 0; r < b.height; ++r) {
      for (int c = 0; c < b.width; ++c) {
        const int pos = 2 * ((r >> 1) & 1) + ((c >> 1) & 1);
        const int want = pos == 3 - p ? 1024 : 4096;
        worst = std::max(worst, std::abs(b.output[size_t(r) * b.width + c] - want));
      }
    }
    EXPECT_LE(worst, 1) << "pattern " << p;
  }
}

// Also through the homographies, whose fit fails on a featureless burst and must leave a zero flow.
TEST_F(PlevRun, FlatBurstKeepsItsColoursForEveryPattern) {
  for (int run = 0; run < 24; ++run) {
    const int p = run % 4, mode = (int[]){kModeRgb, 2, 259, 99, 35, 291}[run / 4];
    recorder.blocks = 0;
    for (double& m : recorder.mean) m = 0;
    Burst b(640, 544, 2, kRaw14 + p);
    // The red and green sites hold 4096 and the blue ones 512, whatever the pattern.
    const int redPos = p == 0 ? 0 : p == 1 ? 1 : p == 2 ? 2 : 3;
    const int bluePos = 3 - redPos;
    for (auto& f : b.frames) {
      for (int r = 0; r < b.height; ++r) {
        for (int c = 0; c < b.width; ++c) {
          const int pos = 2 * (r & 1) + (c & 1);
          f[static_cast<size_t>(r) * b.width + c] = pos == bluePos ? 512 : 4096;
        }
      }
    }
    b.mr.align_mode = mode;
    ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
    b.fill({2, 1, 2});
    ASSERT_EQ(zel_plev_run_all(&b.mr), kOk) << "pattern " << p << ", mode " << mode;
    EXPECT_NEAR(recorder.mean[0], 47825, 8) << "pattern " << p << ", mode " << mode;
    EXPECT_NEAR(recorder.mean[1], 34900, 8);
    EXPECT_NEAR(recorder.mean[2], 18585, 8);
    for (int k = 0; k < 2; ++k) {
      const uint16_t* img = b.image(k);
      int worst = 0;
      const int want[3] = {1024, 4096, 8192};
      for (int i = 0; i < b.width * b.height; ++i) {
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(img[3 * i + c] - want[c]));
      }
      EXPECT_LE(worst, 1) << "pattern " << p << ", mode " << mode << ", image " << k;
    }
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  }
}

TEST_F(PlevRun, LensShadingGainsScaleTheFrames) {
  for (float gain : {1.0f, 2.0f}) {
    Burst b(640, 544, 2);
    for (auto& f : b.frames) {
      for (int r = 0; r < b.height; ++r) {
        for (int c = 0; c < b.width; ++c)
          f[static_cast<size_t>(r) * b.width + c] = (r & 1) && (c & 1) ? 1000 : 2000;
      }
    }
    const int gridW = 17, gridH = 13;
    std::vector<float> grid(gridW * gridH, gain);
    ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
    b.fill();
    b.mr.lsc = true;
    b.mr.lsc_cols = gridW;
    b.mr.lsc_rows = gridH;
    for (int i = 0; i < 4; ++i) {
      b.mr.lsc_table[i] = grid.data();
      b.mr.lsc_step[i] = gridW * 4;
    }
    ASSERT_EQ(zel_plev_run_all(&b.mr), kOk);
    const int want[3] = {int(1000 * gain), int(2000 * gain), int(2000 * gain)};
    for (int k = 0; k < 2; ++k) {
      int worst = 0;
      for (int i = 0; i < b.width * b.height; ++i) {
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(b.image(k)[3 * i + c] - want[c]));
      }
      EXPECT_LE(worst, 1) << "gain " << gain << " image " << k;
    }
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  }
}

// The Bayer network sees the fused mosaic in RGGB phase and gives back one Bayer picture per slot.
TEST_F(PlevRun, BayerNetworkModeKeepsTheMosaic) {
  for (int p = 0; p < 4; ++p) {
    recorder.blocks = 0;
    for (double& m : recorder.mean) m = 0;
    Burst b(1280, 1088, 2, kRaw14 + p);
    const int redPos = p, bluePos = 3 - redPos;
    for (auto& f : b.frames) {
      for (int r = 0; r < b.height; ++r) {
        for (int c = 0; c < b.width; ++c) {
          const int pos = 2 * (r & 1) + (c & 1);
          f[static_cast<size_t>(r) * b.width + c] = pos == bluePos ? 512 : 4096;
        }
      }
    }
    b.mr.align_mode = 131;
    ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3833, 1), kOk);
    EXPECT_EQ(b.mr.align_mode, 643);
    b.fill({2, 1, 2});
    b.mr.output.pi32Pitch[0] = b.width * 2;
    ASSERT_EQ(zel_plev_run_all(&b.mr), kOk) << "pattern " << p;
    EXPECT_NEAR(recorder.mean[0], 8192, 8) << "pattern " << p;
    EXPECT_NEAR(recorder.mean[1], 4096, 8);
    EXPECT_NEAR(recorder.mean[2], 1024, 8);
    for (int k = 0; k < 2; ++k) {
      const uint16_t* img = b.output.data() + static_cast<size_t>(k) * b.width * b.height;
      int worst = 0;
      for (int r = 0; r < b.height; ++r) {
        for (int c = 0; c < b.width; ++c) {
          const int pos = 2 * (r & 1) + (c & 1);
          const int want = pos == bluePos ? 1024 : pos == redPos ? 8192 : 4096;
          worst = std::max(worst, std::abs(img[static_cast<size_t>(r) * b.width + c] - want));
        }
      }
      EXPECT_LE(worst, 1) << "pattern " << p << ", image " << k;
    }
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  }
}

// Smooth shading, with squares every 48 pixels when asked: corners for the tracker.
float texture(float x, float y, bool squares = false) {
  const float dx = std::fmod(x + 4800.0f, 48.0f) - 24.0f, dy = std::fmod(y + 4800.0f, 48.0f) - 24.0f;
  const float square = squares && std::fabs(dx) < 10 && std::fabs(dy) < 10 ? 3000.0f : 0.0f;
  return 5000 + 1800 * std::sin(x * 0.045f + 0.7f) * std::cos(y * 0.037f) +
         1200 * std::sin(x * 0.013f + y * 0.021f) + square;
}

TEST_F(PlevRun, SixShiftedNoisyFramesHalveTheNoise) {
  const int W = 1024, H = 768;
  const int shifts[6][2] = {{0, 0}, {6, -4}, {-8, 2}, {12, 6}, {-4, -10}, {2, 8}};
  const struct {
    int mode, idxref;
  } runs[] = {{kModeRgb, 0}, {kModeRgb, 2}, {259, 0}, {259, 2}, {2, 0},   {2, 2},
              {99, 0},       {99, 2},       {35, 0},  {35, 2},  {291, 0}, {291, 2}};
  for (const auto [mode, idxref] : runs) {
    double rms[2] = {};
    for (int n : {1, 6}) {
      Burst b(W, H, n);
      std::mt19937 rng(7);
      std::normal_distribution<float> noise(0, 150);
      for (int i = 0; i < n; ++i) {
        const int f = n == 1 ? idxref : i;
        for (int r = 0; r < H; ++r) {
          for (int c = 0; c < W; ++c) {
            float v = texture(float(c - shifts[f][0]), float(r - shifts[f][1]), mode == 2) + noise(rng);
            // An object that only frame 3 saw.
            if (f == 3 && r >= 300 && r < 340 && c >= 500 && c < 540) v = 15000;
            b.frames[i][static_cast<size_t>(r) * W + c] =
                static_cast<uint16_t>(std::clamp(v, 0.0f, 16383.0f));
          }
        }
      }
      b.mr.align_mode = mode;
      ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
      b.fill();
      b.mr.noise_scale = 100;
      b.mr.idxref = n == 1 ? 0 : idxref;
      ASSERT_EQ(zel_plev_run_all(&b.mr), kOk);
      EXPECT_EQ(b.mr.idxref, n == 1 ? 0 : idxref);
      const uint16_t* fused = b.image(1);
      double sum = 0;
      int cnt = 0;
      int leaks = 0;
      for (int r = 64; r < H - 64; ++r) {
        for (int c = 64; c < W - 64; ++c) {
          const float truth = texture(float(c - shifts[idxref][0]), float(r - shifts[idxref][1]), mode == 2);
          const double e = fused[3 * (static_cast<size_t>(r) * W + c) + 1] - truth;
          const int sr = r + shifts[idxref][1] - shifts[3][1], sc = c + shifts[idxref][0] - shifts[3][0];
          if (sr >= 300 && sr < 340 && sc >= 500 && sc < 540) {
            leaks += e > 2000;
            continue;
          }
          sum += e * e;
          ++cnt;
        }
      }
      rms[n == 6] = std::sqrt(sum / cnt);
      EXPECT_EQ(leaks, 0) << "mode " << mode << ", idxref " << idxref;
      EXPECT_EQ(zel_plev_release(&b.mr), kOk);
    }
    std::printf("mode %d, idxref %d: rms one frame %.3f, six frames %.3f\n", mode, idxref, rms[0], rms[1]);
    EXPECT_LE(rms[1], 0.5 * rms[0]) << "mode " << mode << ", idxref " << idxref;
  }
}

// A crop whose row and column offsets differ, on a burst whose reference is frame 1. Frame 0 moves
// 6 px right above frame row 320, holds still below it and holds a bright patch frame 1 lacks; each
// colour site has its own gain. Every output channel is the reference's texture at the crop's place
// with that channel's gain: a flow or a weight read at another place than the pixel's shows as a band
// of error away from the motion edge, a channel taken from the wrong site as an error of its gain.
TEST_F(PlevRun, ACropFusesEachPixelWithItsOwnFlowAndWeight) {
  // The crop lies near the frames' top: the window the flows cover is cut there, so the crop's row
  // offset in it is far from its column offset.
  constexpr int kTop = 40, kBottom = 680, kLeft = 400, kRight = 1040, kOut = 640, kEdge = 320;
  constexpr int kGhostTop = 440, kGhostBottom = 520, kGhostLeft = 600, kGhostRight = 700;
  auto tex = [](float x, float y) {
    return 5000 + 1800 * std::sin(x * 0.045f + 0.7f) * std::cos(y * 0.037f) +
           1200 * std::sin(x * 0.013f + y * 0.021f);
  };
  // Gains of the sites (row parity, column parity) and of the output channels they make.
  const float site[2][2] = {{0.7f, 1.0f}, {1.0f, 1.3f}};
  const float channel[3] = {1.3f, 1.0f, 0.7f};
  Burst b(1280, 960, 2);
  for (int i = 0; i < 2; ++i) {
    for (int r = 0; r < b.height; ++r) {
      for (int c = 0; c < b.width; ++c) {
        const int shift = i == 0 && r < kEdge ? 6 : 0;
        const bool ghost = i == 0 && r >= kGhostTop && r < kGhostBottom && c >= kGhostLeft && c < kGhostRight;
        b.frames[i][size_t(r) * b.width + c] =
            uint16_t((tex(float(c - shift), float(r)) + (ghost ? 4000 : 0)) * site[r & 1][c & 1]);
      }
    }
  }
  // The whole-image fusion and the tile merge, both with the reference swapped in.
  for (const int mode : {263, 39}) {
    b.mr.align_mode = mode;
    ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk) << mode;
    b.fill();
    b.mr.idxref = 1;
    b.output.assign(size_t(kOut) * kOut * 6, 0xDEAD);
    b.mr.output.i32Width = kOut;
    b.mr.output.i32Height = kOut;
    b.mr.output.ppu8Plane[0] = reinterpret_cast<uint8_t*>(b.output.data());
    b.mr.output.pi32Pitch[0] = kOut * 6;
    b.mr.top = kTop, b.mr.bottom = kBottom, b.mr.left = kLeft, b.mr.right = kRight;
    ASSERT_EQ(zel_plev_run_all(&b.mr), kOk) << mode;
    // Rms error of each band of 40 output rows, each channel: small where the frames agree once
    // aligned; the bands near the edge (output row 280) and the patch (rows 400-479) keep a few
    // pixels that the search or the weights cannot tell apart.
    auto near = [](int y0, int top, int bottom) { return y0 + 40 > top - 40 && y0 < bottom + 80; };
    for (int y0 = 0; y0 < kOut; y0 += 40) {
      const bool loose =
          near(y0, kEdge - kTop, kEdge - kTop) || near(y0, kGhostTop - kTop, kGhostBottom - kTop);
      for (int ch = 0; ch < 3; ++ch) {
        double sum = 0;
        long count = 0;
        for (int y = std::max(y0, 8); y < std::min(y0 + 40, kOut - 8); ++y) {
          for (int x = 8; x < kOut - 8; ++x) {
            const double want = tex(float(x + kLeft), float(y + kTop)) * channel[ch];
            const double e = b.output[3 * (size_t(y) * kOut + x) + ch] - want;
            sum += e * e, ++count;
          }
        }
        const double rms = std::sqrt(sum / count);
        EXPECT_LE(rms, loose ? 40.0 : 8.0) << "mode " << mode << ", output rows " << y0 << ", channel " << ch;
      }
    }
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  }
}

// A ramp in every channel: a crop of it, scaled or not, is the same ramp where the crop maps; without
// a crop an output of another size starts at the frames' origin, unscaled. The whole-image fusion
// zooms only at stage 0 (bit 20 moves the zoom there), the tile merge only after it; an output larger
// than the frames without a crop has blocks no frame holds.
TEST_F(PlevRun, CropsAndZoomsTakeTheirPixelsFromTheCrop) {
  struct Case {
    const char* name;
    int mode;
    int top, bottom, left, right;
    int outW, outH;
    Status status = kOk;
  };
  constexpr int kZoomAtStage0 = 1 << 20;
  const Case cases[] = {
      {"no crop, smaller output", kModeRgb, 0, 0, 0, 0, 1024, 640},
      {"whole-image fusion, no crop, smaller output", 259, 0, 0, 0, 0, 1024, 640},
      {"tile merge, no crop, smaller output", 99, 0, 0, 0, 0, 1024, 640},
      {"tile merge, crop zoomed 1.5", 99, 200, 800, 240, 840, 900, 900},
      {"tile merge, no network, crop zoomed 2", 39, 160, 760, 200, 800, 1200, 1200},
      {"whole-image fusion, crop zoomed 1.5 at stage 0", 259 | kZoomAtStage0, 200, 800, 240, 840, 900, 900},
      {"whole-image fusion, no network, crop zoomed 2 at stage 0", 263 | kZoomAtStage0, 160, 760, 200, 800,
       1200, 1200},
      {"whole-image fusion zoomed after stage 0", 259, 200, 800, 240, 840, 900, 900, kInvalidArgument},
      {"tile merge zoomed at stage 0", 99 | kZoomAtStage0, 200, 800, 240, 840, 900, 900, kInvalidArgument},
      {"whole-image tile fusion zoomed", 291 | kZoomAtStage0, 200, 800, 240, 840, 900, 900, kInvalidArgument},
      {"no crop, larger output", kModeRgb, 0, 0, 0, 0, 1344, 960, kInvalidArgument},
      {"crop", kModeRgb, 100, 740, 200, 840, 640, 640},
      {"whole-image fusion, crop", 259, 100, 740, 200, 840, 640, 640},
      {"tile merge, crop", 99, 100, 740, 200, 840, 640, 640},
      {"whole-image tile fusion, crop", 291, 100, 740, 200, 840, 640, 640},
      {"crop zoomed 1.5", kModeRgb, 200, 800, 240, 840, 900, 900},
      {"no network, crop zoomed 2", 7, 160, 760, 200, 800, 1200, 1200},
      {"one scaling thread, crop zoomed 2 in the middle", 3 | 0xC00 | 0x1000, 160, 760, 200, 800, 1200, 1200},
  };
  auto ramp = [](float x, float y) { return 2000.0f + 4.0f * x + 3.0f * y; };
  for (const Case& c : cases) {
    Burst b(1280, 960, 2);
    for (auto& f : b.frames) {
      for (int r = 0; r < b.height; ++r) {
        for (int x = 0; x < b.width; ++x)
          f[static_cast<size_t>(r) * b.width + x] = uint16_t(ramp(float(x), float(r)));
      }
    }
    b.mr.align_mode = c.mode;
    ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk) << c.name;
    b.fill();
    b.output.assign(static_cast<size_t>(c.outW) * c.outH * 6, 0xDEAD);
    b.mr.output.i32Width = c.outW;
    b.mr.output.i32Height = c.outH;
    b.mr.output.ppu8Plane[0] = reinterpret_cast<uint8_t*>(b.output.data());
    b.mr.output.pi32Pitch[0] = c.outW * 6;
    b.mr.top = c.top, b.mr.bottom = c.bottom, b.mr.left = c.left, b.mr.right = c.right;
    ASSERT_EQ(zel_plev_run_all(&b.mr), c.status) << c.name;
    if (c.status != kOk) {
      EXPECT_EQ(zel_plev_release(&b.mr), kOk);
      continue;
    }
    const bool crop = c.top | c.bottom | c.left | c.right;
    const float zx = float(c.outW) / float(c.right - c.left), zy = float(c.outH) / float(c.bottom - c.top);
    const float z = crop ? std::max(zx, zy) : 1.0f;
    // Both pictures, where the run writes both.
    const bool network = !(c.mode & 4);
    for (int k = 0; k < (network ? 2 : 1); ++k) {
      const uint16_t* img = b.output.data() + size_t(k) * c.outW * c.outH * 3;
      float worst = 0;
      for (int y = 8; y < c.outH - 8; ++y) {
        for (int x = 8; x < c.outW - 8; ++x) {
          const float want = ramp((x + 0.5f) / z - 0.5f + c.left, (y + 0.5f) / z - 0.5f + c.top);
          for (int ch = 0; ch < 3; ++ch) {
            worst = std::max(worst, std::fabs(float(img[3 * (size_t(y) * c.outW + x) + ch]) - want));
          }
        }
      }
      EXPECT_LE(worst, 1.5f) << c.name << ", image " << k;
    }
    // Without a network the fused picture is the only one.
    if (!network) {
      EXPECT_EQ(b.output[size_t(c.outW) * c.outH * 3], 0xDEAD) << c.name;
    }
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  }
}

// The real block denoiser: the picture steps across a block edge no more than inside a block.
TEST(PlevRealNetwork, LeavesNoSeamBetweenBlocks) {
  const int W = 1024, H = 544;
  Burst b(W, H, 2);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0, 200);
  for (auto& f : b.frames) {
    for (int r = 0; r < H; ++r) {
      for (int c = 0; c < W; ++c) {
        const float v = 6000 + 2000 * std::sin(c * 0.01f) + noise(rng);
        f[static_cast<size_t>(r) * W + c] = static_cast<uint16_t>(std::clamp(v, 0.0f, 16383.0f));
      }
    }
  }
  ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3831, 1), kOk);
  b.fill();
  ASSERT_EQ(zel_plev_run_all(&b.mr), kOk);
  EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  // Mean horizontal step of the green channel at each column, over all rows.
  auto step = [&](int x) {
    double s = 0;
    for (int r = 0; r < H; ++r) {
      const uint16_t* row = b.image(0) + static_cast<size_t>(r) * W * 3;
      s += std::abs(row[3 * x + 1] - row[3 * (x - 1) + 1]);
    }
    return s / H;
  };
  double inside = 0;
  for (int x = 100; x < 400; ++x) inside += step(x) / 300;
  std::printf("step inside %.2f, at the block edges %.2f and %.2f\n", inside, step(480), step(960));
  EXPECT_LT(step(480), 2 * inside + 1);
  EXPECT_LT(step(960), 2 * inside + 1);
}

TEST_F(PlevRun, VerboseBitsPrintTheModeTheStepsAndEachFramesTrace) {
  const struct {
    int mode;
    uint8_t verbose;
    const char* expected;
    int frames = 2;
    const char* then = nullptr;    // a line that follows the expected one
    const char* absent = nullptr;  // a line that must not print
    int clmmodel = 3496;
  } cases[] = {
      {kModeRgb, plev::kVerboseValues, "RETURN_TYPE_=int\n", 2, "              plev->lCodebase=1\n"},
      // Each stage of a block, timed: the start with the trace bit too, the end with the timing bit.
      {kModeRgb, plev::kVerboseTiming | plev::kVerboseTrace, "block   0: ", 2,
       "\t| module_0_thread_0_begin\n"},
      {kModeRgb, plev::kVerboseTiming | plev::kVerboseTrace, "\t| module_0_thread_0_begin\n", 2,
       "\t| module_0_thread_0_end\n"},
      // Either network thread may take a block: the end line of whichever did, and no start line.
      {kModeRgb, plev::kVerboseTiming, "\t| module_1_thread_", 2, "_end\n", "_thread_0_begin\n"},
      // Only the motion-compensated merge prints its own lines.
      {kModeRgb, plev::kVerboseValues, "block   0 :task0 mf_fusion in\n", 2,
       "block   0 :task0 mf_fusion out\n"},
      {4 | 256, plev::kVerboseValues, "block   0 :task2", 6, nullptr, "mf_fusion in"},
      // The network's start-up prints its parameters without a model too.
      {kModeRgb, plev::kVerboseValues, "clmmodel:-1\n", 2, "inverQnt_offset:0\n", nullptr, -1},
      {kModeRgb, plev::kVerboseValues, "CURRENT MODE:\tRGBCLM\n"},
      {7, plev::kVerboseValues, "CURRENT MODE:\tRAWCLM\n"},
      {kModeRgb, plev::kVerboseValues, "DUMP_PATH=/data/local/tmp/plev_dump\n"},
      {kModeRgb, plev::kVerboseValues, "              plev->lCodebase=1\n"},
      {kModeRgb, plev::kVerboseValues, "            calmora->BuildDate=06/05/2024\n"},
      {kModeRgb, plev::kVerboseValues,
       "           plev_ocl->Version=Morvane_vorta_hdr_ocl_1.1.125235105.57\n"},
      {kModeRgb, plev::kVerboseValues, "        before_warp_rect.width=640\n"},
      {kModeRgb, plev::kVerboseTiming, "| ret=process()"},
      {kModeRgb, plev::kVerboseTiming, "| postprocess()"},
      {kModeRgb, plev::kVerboseTiming, "=PerfInfo="},
      {kModeRgb, plev::kVerboseTiming, "PLEV_COST_BLOCK_CPU: "},
      {35, plev::kVerboseTiming, "| patch match"},
      {35, plev::kVerboseTrace,
       "virtual void plev::PLEV::BGR2Lum::operator()(int *const, const int) const, iimg 1\n"},
      {35, plev::kVerboseTrace, "void plev::PLEV::Matcher::op(int *const, const int) const, iimg 1 (-> 2)\n"},
      {35, plev::kVerboseTrace, "[DOp = TDL2<32>], level 0 radius 3\n"},
      {35, plev::kVerboseTrace, "[DOp = TDL2<32>], level 0, dir 1\n"},
      {35, plev::kVerboseTrace, "[DOp = TDL2<32>], level 0, dir -1\n"},
      {kModeRgb, plev::kVerboseTrace,
       "virtual void plev::PLEV::LuminaryLSC::operator()(int *const, const int) const, iimg 1\n"},
      {kModeRgb | (1 << 15), plev::kVerboseTrace,
       "virtual void plev::PLEV::LuminaryQuadLSC::operator()(int *const, const int) const, iimg 1\n"},
      // The quad luminance of a multi-frame network's burst times each frame and each worker.
      {5 | (1 << 15), plev::kVerboseTrace, " process lum 5 | cost time : ", 6},
      {5 | (1 << 15), plev::kVerboseTrace, "Luminary: thread_", 6}};
  for (const auto& c : cases) {
    Burst b(640, 544, c.frames);
    for (auto& f : b.frames) std::fill(f.begin(), f.end(), 3000);
    b.mr.align_mode = c.mode;
    b.mr.verbose = c.verbose;
    testing::internal::CaptureStdout();
    ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, c.clmmodel, 1), kOk);
    b.fill();
    EXPECT_EQ(zel_plev_run_all(&b.mr), kOk) << c.mode << " " << c.expected;
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t at = out.find(c.expected);
    EXPECT_NE(at, std::string::npos) << c.expected;
    if (c.then && at != std::string::npos) {
      EXPECT_NE(out.find(c.then, at), std::string::npos) << c.then;
    }
    if (c.absent) {
      EXPECT_EQ(out.find(c.absent), std::string::npos) << c.absent;
    }
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  }
}

// Where a refusal's line goes. The module's own refusals are ordinary lines ("zel_plev_run_all: ...");
// a broken check of the record is reported on the error sink as the core reports its own, and the
// run returns its status instead of stopping.
enum class Sink { kNone, kInfo, kError };

std::string assertionLine(const std::string& check) {
  return "Error Assertion failed (-215): (HX_Assert failed: " + check + ") in , file , line -1\n";
}

void expectLine(Sink sink, const std::string& line, const std::string& out, const std::string& err,
                const std::string& name) {
  if (sink == Sink::kError) {
    EXPECT_NE(err.find(line), std::string::npos) << name << ": " << err;
    EXPECT_NE(err.find("E/plev::error: " + line), std::string::npos) << name << ": " << err;
    EXPECT_EQ(out.find(line), std::string::npos) << name << " on standard output";
  } else if (sink == Sink::kInfo) {
    EXPECT_NE(out.find(line), std::string::npos) << name << ": " << out;
    EXPECT_NE(err.find("I/plev::printf: " + line), std::string::npos) << name << ": " << err;
  }
  if (sink != Sink::kError) {
    EXPECT_EQ(err.find("E/plev::error"), std::string::npos) << name << ": " << err;
  }
}

void flatBurst(Burst& b) {
  for (auto& f : b.frames) std::fill(f.begin(), f.end(), 3000);
}

size_t countOf(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// The value lines of the block stages on every route through the last stage, the dequantisation
// parameters wherever a network runs, and the block buffers' size (6 frames of 544 blocks and 800
// windows fused first take 47,898,624 bytes, 45M).
TEST_F(PlevRun, ValueLinesFollowEveryBlockAndTheNetworksParameters) {
  const struct {
    int mode;
    int frames, width, height;
    bool network;
    const char* buffers;  // the block buffers' line, or null to skip it
  } cases[] = {
      {7, 6, 1088, 544, false, "\n45M\n"},     {4, 6, 1088, 544, false, "\n16M\n"},
      {5, 6, 1088, 544, false, "\n0M\n"},      {133, 6, 1088, 544, false, "\n0M\n"},
      {kModeRgb, 2, 1088, 544, true, nullptr}, {643, 2, 1088, 1088, true, "\n52M\n"},
  };
  for (const auto& c : cases) {
    Burst b(c.width, c.height, c.frames);
    flatBurst(b);
    b.mr.align_mode = c.mode;
    b.mr.verbose = plev::kVerboseValues;
    ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, c.mode & 128 ? 3833 : 3496, 1), kOk)
        << "mode " << c.mode;
    b.fill();
    if (c.mode & 128) b.mr.output.pi32Pitch[0] = c.width * 2;
    // The record's resize switch, not the window's margin, is the window's "(int)rsz" line.
    b.mr.rsz = c.network;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zel_plev_run_all(&b.mr), kOk) << "mode " << c.mode;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
    EXPECT_EQ(
        countOf(out, c.network ? "                      (int)rsz=1\n" : "                      (int)rsz=0\n"),
        1u)
        << "mode " << c.mode;
    for (const char* block : {"block   0 :task2", "block   1 :task2"}) {
      const std::string in = std::string(block) + " in\n", done = std::string(block) + " out\n";
      EXPECT_GT(countOf(out, in), 0u) << "mode " << c.mode << ": " << block;
      EXPECT_EQ(countOf(out, done), countOf(out, in)) << "mode " << c.mode << ": " << block;
    }
    EXPECT_EQ(countOf(out, "get param -- inverQnt_scale: ") > 0, c.network) << "mode " << c.mode;
    EXPECT_EQ(countOf(out, "get param -- inverQnt_offset: ") > 0, c.network) << "mode " << c.mode;
    if (c.buffers) {
      EXPECT_GT(countOf(out, c.buffers), 0u) << "mode " << c.mode;
    }
  }
}

TEST_F(PlevRun, DumpBitWritesEveryBlocksNetworkInputAndOutput) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("plev_dump_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "data/local/tmp/plev_dump");
  setenv("VORTA_DEVICE_ROOT", root.c_str(), 1);
  Burst b(640, 544, 2);
  flatBurst(b);
  b.mr.verbose = plev::kVerboseDumps;
  ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
  b.fill();
  ASSERT_EQ(zel_plev_run_all(&b.mr), kOk);
  EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  unsetenv("VORTA_DEVICE_ROOT");
  const std::filesystem::path dir = root / "data/local/tmp/plev_dump";
  for (const char* block : {"000", "001", "002", "003"}) {
    const std::string in = std::string("PLEV_netin_block_") + block + "_u16_512_512_3.bgr16";
    const std::string out = std::string("PLEV_netout_block_") + block + "_u16";
    ASSERT_TRUE(std::filesystem::exists(dir / in)) << in;
    EXPECT_EQ(std::filesystem::file_size(dir / in), 512u * 512 * 6);
    EXPECT_EQ(std::filesystem::file_size(dir / (out + "_512_512_3.bgr16")), 512u * 512 * 6);
    EXPECT_EQ(std::filesystem::file_size(dir / (out + "_512x512.bgr24")), 512u * 512 * 3);
  }
  std::filesystem::remove_all(root);
}

// Without a network the frames that enter together run through the warp and the last stage, which
// reads the multi-frame input as its picture. The homography and the Bayer-warp routes build the same
// input from a still burst, so their pictures agree; the wrong frame counts are refused with their line.
TEST_F(PlevRun, FramesEnteringTogetherRunWithoutANetwork) {
  const struct {
    int mode, frames;
    Status status;
  } cases[] = {
      {4, 6, kOk},
      {5, 6, kOk},
      {4 | 0x400, 4, kOk},
      {5 | 0x400, 4, kOk},
      {5, 5, kInvalidArgument},
      {5, 4, kInvalidArgument},
      {4 | 0x400, 6, kInvalidArgument},
      {5 | 0x400, 3, kInvalidArgument},
  };
  std::vector<uint16_t> previous;
  for (const auto& c : cases) {
    Burst b(640, 544, c.frames);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> v(800, 9000);
    for (uint16_t& s : b.frames[0]) s = static_cast<uint16_t>(v(rng));
    for (auto& f : b.frames) f = b.frames[0];
    b.mr.align_mode = c.mode;
    ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk) << "mode " << c.mode;
    b.fill();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const Status status = zel_plev_run_all(&b.mr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, c.status) << "mode " << c.mode << ", " << c.frames << " frames";
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
    if (c.status != kOk) {
      expectLine(Sink::kError, assertionLine(c.mode & 0x400 ? "4 == mr->count" : "6==mr->count"), out, err,
                 "mode " + std::to_string(c.mode));
      continue;
    }
    EXPECT_EQ(recorder.blocks.load(), 0);
    const size_t n = size_t(b.width) * b.height * 3;
    const std::vector<uint16_t> picture(b.image(0), b.image(0) + n);
    EXPECT_EQ(std::count(picture.begin(), picture.end(), uint16_t{0xDEAD}), 0) << "mode " << c.mode;
    EXPECT_EQ(std::count(b.image(1), b.image(1) + n, uint16_t{0xDEAD}), static_cast<long>(n))
        << "only one picture, mode " << c.mode;
    if (c.mode & 1) {
      EXPECT_EQ(picture, previous) << "routes differ, mode " << c.mode;
    }
    previous = picture;
  }
}

// The gain of every cell position at half resolution, from the grid as the lens-shading Part gives
// it: along the rows in single precision into Q12, then down the columns in Q12.
std::array<std::vector<int>, 4> referenceGains(const std::array<std::vector<float>, 4>& grid, int gridRows,
                                               int gridCols, int rows, int cols) {
  const int hr = rows / 2, hc = cols / 2;
  const float sx = float(gridCols - 1) / float(hc), sy = float(gridRows - 1) / float(hr);
  std::array<std::vector<int>, 4> gains;
  for (int q = 0; q < 4; ++q) {
    const std::vector<float>& g = grid[q];
    gains[q].resize(size_t(hr) * hc);
    for (int r = 0; r < hr; ++r) {
      const float y = sy * (float(r) + 0.5f);
      const int y0 = int(y), f = int((y - float(y0)) * 4096.0f);
      for (int j = 0; j < hc; ++j) {
        const float x = sx * (float(j) + 0.5f);
        const int x0 = int(x);
        const float t = x - float(x0);
        int T[2];
        for (int k = 0; k < 2; ++k) {
          const float* row = &g[size_t(y0 + k) * gridCols];
          T[k] = std::min(int((row[x0] + t * (row[x0 + 1] - row[x0])) * 4096.0f), 32767);
        }
        gains[q][size_t(r) * hc + j] = std::clamp(((4096 - f) * T[0] + f * T[1]) >> 12, -32768, 32767);
      }
    }
  }
  return gains;
}

// Without frames fused first the grid shades the finished blocks: the run with a grid that is not
// flat gives the run without it, each sample shaded by the gains of its cell, both for B, G, R
// blocks and for Bayer blocks; green takes the mean of the two greens' gains. The same with an
// OpenCL device started (PoCL here), whose runs take the same route.
TEST_F(PlevRun, BlockLensShadingFollowsTheGrid) {
  const int gridCols = 9, gridRows = 7;
  for (const char* opencl : {"off", "any"}) {
    setenv("VORTA_OPENCL", opencl, 1);
    const bool device = opencl == std::string("any");
    for (const int mode : {5, 4, 5 | 128}) {
      for (const int p : {0, 1, 3}) {
        if (device && p != 0) continue;
        std::vector<uint16_t> plain;
        for (const bool shade : {false, true}) {
          Burst b(640, 544, 6, kRaw14 + p);
          std::mt19937 rng(3);
          std::uniform_int_distribution<int> v(800, 9000);
          for (uint16_t& s : b.frames[0]) s = static_cast<uint16_t>(v(rng));
          for (auto& f : b.frames) f = b.frames[0];
          std::array<std::vector<float>, 4> grid;  // R, G on R's rows, G on B's rows, B
          for (int k = 0; k < 4; ++k) {
            for (int r = 0; r < gridRows; ++r) {
              for (int c = 0; c < gridCols; ++c)
                grid[k].push_back(0.7f + 0.15f * k + 0.09f * r + 0.05f * c * (k - 1));
            }
          }
          b.mr.align_mode = mode;
          ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk) << "mode " << mode;
          b.fill();
          const bool bayer = mode & 128;
          if (bayer) b.mr.output.pi32Pitch[0] = b.width * 2;
          b.mr.lsc = shade;
          b.mr.lsc_cols = gridCols, b.mr.lsc_rows = gridRows;
          for (int k = 0; k < 4; ++k) b.mr.lsc_table[k] = grid[k].data(), b.mr.lsc_step[k] = gridCols * 4;
          ASSERT_EQ(zel_plev_run_all(&b.mr), kOk) << "mode " << mode;
          EXPECT_EQ(zel_plev_release(&b.mr), kOk);
          const size_t n = size_t(b.width) * b.height * (bayer ? 1 : 3);
          const std::vector<uint16_t> picture(b.output.begin(), b.output.begin() + n);
          if (!shade) {
            plain = picture;
            continue;
          }
          // Format p puts R at cell position p and B opposite; the grids by cell position, the green on
          // R's rows taking grid 1.
          const int posR = p, posB = 3 - p;
          std::array<std::vector<float>, 4> byPos;
          int greens = 0;
          int posG[2] = {};
          for (int q = 0; q < 4; ++q) {
            if (q == posR) {
              byPos[q] = grid[0];
            } else if (q == posB) {
              byPos[q] = grid[3];
            } else {
              posG[greens++] = q;
              byPos[q] = grid[(q >> 1) == (posR >> 1) ? 1 : 2];
            }
          }
          const auto gains = referenceGains(byPos, gridRows, gridCols, b.height, b.width);
          const int hc = b.width / 2;
          int wrong = 0, changed = 0;
          for (int y = 0; y < b.height; ++y) {
            for (int x = 0; x < b.width; ++x) {
              const size_t cell = size_t(y / 2) * hc + x / 2;
              auto shadeSample = [](int g, int v) { return std::clamp((g * v + 2048) >> 12, 0, 16383); };
              if (bayer) {
                const size_t i = size_t(y) * b.width + x;
                const int want = shadeSample(gains[2 * (y & 1) + (x & 1)][cell], plain[i]);
                wrong += picture[i] != want;
                changed += picture[i] != plain[i];
                continue;
              }
              const size_t i = 3 * (size_t(y) * b.width + x);
              const int gG = gains[posG[0]][cell] + gains[posG[1]][cell];
              const int want[3] = {shadeSample(gains[posB][cell], plain[i]),
                                   std::clamp((gG * plain[i + 1] / 2 + 2048) >> 12, 0, 16383),
                                   shadeSample(gains[posR][cell], plain[i + 2])};
              for (int c = 0; c < 3; ++c) {
                wrong += picture[i + c] != want[c];
                changed += picture[i + c] != plain[i + c];
              }
            }
          }
          EXPECT_EQ(wrong, 0) << "mode " << mode << ", pattern " << p << ", OpenCL " << opencl;
          EXPECT_GT(changed, int(n / 4)) << "the grid changes the picture, mode " << mode;
        }
      }
    }
  }
  unsetenv("VORTA_OPENCL");
}

// Every frame reaches the brightest frame's exposure through its ISP gain: products 1, 4 and 4 all
// become 4, times the fivefold sensor gain of the modes that fuse first.
TEST_F(PlevRun, ExposureEqualisationBringsEveryFrameToTheBrightest) {
  Burst b(640, 544, 3);
  ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
  b.fill();
  const float shutter[3] = {0.01f, 0.02f, 0.01f}, isp[3] = {1.0f, 2.0f, 4.0f};
  for (int i = 0; i < 3; ++i) {
    b.mr.frame[i].shutter = shutter[i];
    b.mr.frame[i].ispgain = isp[i];
    b.mr.frame[i].sensorgain = 100;
  }
  plev::PLEV& m = *b.mr.impl;
  m.prepareBuffers(b.mr);
  for (int i = 0; i < 3; ++i) {
    const PLEV_FrameParam& f = m.run().frames[i];
    EXPECT_NEAR(double(f.ispgain) * f.adrcgain * f.sensorgain * f.shutter, 4.0 * 5, 2e-5) << i;
  }
  EXPECT_FLOAT_EQ(m.run().levels.ispgain, 4.0f);
  EXPECT_EQ(zel_plev_release(&b.mr), kOk);
}

// The 10- and 12-bit codes and the second family of codes give the picture of the 14-bit code with
// the samples scaled to 14 bits, within a step of the coarser code.
TEST_F(PlevRun, EveryRawFamilyGivesThePictureOfItsFourteenBitScale) {
  struct Family {
    uint32_t base;
    int depth;
  };
  const Family families[] = {{3393, 14}, {3337, 10}, {3345, 12}, {4373, 10}, {4389, 12}, {4405, 14}};
  for (const int p : {0, 3}) {
    std::vector<uint16_t> reference;
    for (const Family& fam : families) {
      Burst b(640, 544, 2, fam.base + p);
      const int shift = 14 - fam.depth;
      for (auto& f : b.frames) {
        for (int r = 0; r < b.height; ++r) {
          for (int c = 0; c < b.width; ++c) {
            const int pos = 2 * (r & 1) + (c & 1);
            f[size_t(r) * b.width + c] = uint16_t((pos == 3 - p ? 1024 : pos == p ? 4096 : 8192) >> shift);
          }
        }
      }
      ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
      b.fill();
      for (int i = 0; i < 2; ++i) b.mr.frame[i].depth = fam.depth;
      ASSERT_EQ(zel_plev_run_all(&b.mr), kOk) << "code " << fam.base + p;
      EXPECT_EQ(zel_plev_release(&b.mr), kOk);
      const std::vector<uint16_t> picture(b.image(0), b.image(0) + size_t(b.width) * b.height * 3);
      if (reference.empty()) {
        reference = picture;
        continue;
      }
      int worst = 0;
      for (size_t i = 0; i < picture.size(); ++i)
        worst = std::max(worst, std::abs(picture[i] - reference[i]));
      EXPECT_LE(worst, 1 << shift) << "code " << fam.base + p;
    }
  }
}

// The routes of frames entering together that the tile merge and the whole-image fusion serve fill
// the picture; on a still burst the tile flow and the patch matcher find no motion and build the same
// picture.
TEST_F(PlevRun, TileAndWholeImageRoutesRunWithoutANetwork) {
  std::vector<uint16_t> tilePicture;
  for (const int mode : {4 | 32, 4 | 32 | 64, 4 | 256, 5 | 256}) {
    Burst b(640, 544, 6);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> v(800, 9000);
    for (uint16_t& s : b.frames[0]) s = static_cast<uint16_t>(v(rng));
    for (auto& f : b.frames) f = b.frames[0];
    b.mr.align_mode = mode;
    ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk) << "mode " << mode;
    b.fill({2, 1, 2});
    ASSERT_EQ(zel_plev_run_all(&b.mr), kOk) << "mode " << mode;
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
    const size_t n = size_t(b.width) * b.height * 3;
    const std::vector<uint16_t> picture(b.image(0), b.image(0) + n);
    EXPECT_EQ(std::count(picture.begin(), picture.end(), uint16_t{0xDEAD}), 0) << "mode " << mode;
    if (mode & 32) {
      if (!tilePicture.empty()) {
        EXPECT_EQ(picture, tilePicture) << "tile routes differ";
      }
      tilePicture = picture;
    }
  }
}

// The whole-image fusion makes no warp rectangles, and keeps none of an earlier run's.
TEST_F(PlevRun, WholeImageRunsLeaveNoWarpRectangles) {
  Burst b(640, 544, 6);
  flatBurst(b);
  b.mr.align_mode = 4 | 32;
  ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
  b.fill();
  ASSERT_EQ(zel_plev_run_all(&b.mr), kOk);
  EXPECT_EQ(b.mr.impl->layout().warp_rects.frames.size(), 6u);
  EXPECT_FALSE(b.mr.impl->layout().warp_rects.ref_cells.empty());
  b.mr.align_mode = 4 | 256;
  ASSERT_EQ(zel_plev_run_all(&b.mr), kOk);
  EXPECT_TRUE(b.mr.impl->layout().warp_rects.frames.empty());
  EXPECT_TRUE(b.mr.impl->layout().warp_rects.ref_cells.empty());
  EXPECT_EQ(zel_plev_release(&b.mr), kOk);
}

// A quad-Bayer burst through the tile merge into one picture, moving by whole quad cells, keeps its
// colours: the tile flow and the patch matcher align the quad demosaic. The tile merge of frames that
// enter together and the whole-image fusion refuse quad frames.
TEST_F(PlevRun, QuadBayerTileRouteKeepsItsColours) {
  for (const int mode : {6 | 32, 6 | 32 | 64, 4 | 32, 4 | 256}) {
    for (int p = 0; p < 4; ++p) {
      Burst b(640, 544, 6, kRaw14 + p);
      // Colour sites of 2 x 2 samples; a light square moves by 4 samples a frame.
      for (int f = 0; f < 6; ++f) {
        for (int r = 0; r < b.height; ++r) {
          for (int c = 0; c < b.width; ++c) {
            const int pos = 2 * ((r >> 1) & 1) + ((c >> 1) & 1);
            const bool lit = r >= 200 && r < 328 && c >= 200 + 4 * f && c < 328 + 4 * f;
            b.frames[f][size_t(r) * b.width + c] =
                static_cast<uint16_t>((pos == 3 - p ? 512 : 4096) * (lit ? 2 : 1));
          }
        }
      }
      b.mr.align_mode = mode | (1 << 15);
      ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk) << "mode " << mode;
      b.fill({2, 1, 2});
      const Status st = zel_plev_run_all(&b.mr);
      EXPECT_EQ(zel_plev_release(&b.mr), kOk);
      if (!(mode & 2)) {
        EXPECT_EQ(st, kInvalidArgument) << "mode " << mode;
        continue;
      }
      ASSERT_EQ(st, kOk) << "mode " << mode << " pattern " << p;
      int worst = 0;
      for (int r = 0; r < b.height; ++r) {
        for (int c = 0; c < b.width; ++c) {
          // Away from the square's edges, where the tiles blend the two levels.
          const bool near = r >= 176 && r < 352 && c >= 176 && c < 352;
          if (near && !(r >= 224 && r < 304 && c >= 224 && c < 304)) continue;
          const int k = (r >= 200 && r < 328 && c >= 200 && c < 328) ? 2 : 1;
          const int want[3] = {1024 * k, 4096 * k, 8192 * k};
          for (int ch = 0; ch < 3; ++ch)
            worst = std::max(worst, std::abs(b.image(0)[(size_t(r) * b.width + c) * 3 + ch] - want[ch]));
        }
      }
      EXPECT_LE(worst, 1) << "mode " << mode << " pattern " << p;
    }
  }
}

// Sets a crop whose 640 x 640 window has 320 x 320 half-size maps, and a grid of rows x cols over a
// 1280 x 960 burst, which the frame's 480 x 640 half size could hold.
void gridOverCrop(Burst& b, int rows, int cols) {
  static std::vector<float> grid(size_t{1} << 13, 1.0f);
  b.output.assign(size_t(640) * 640 * 6, 0);
  b.mr.output.i32Width = b.mr.output.i32Height = 640;
  b.mr.output.ppu8Plane[0] = reinterpret_cast<uint8_t*>(b.output.data());
  b.mr.output.pi32Pitch[0] = 640 * 6;
  b.mr.top = 100, b.mr.bottom = 740, b.mr.left = 200, b.mr.right = 840;
  b.mr.lsc = true;
  b.mr.lsc_rows = rows, b.mr.lsc_cols = cols;
  for (int i = 0; i < 4; ++i) {
    b.mr.lsc_table[i] = grid.data();
    b.mr.lsc_step[i] = cols * 4;
  }
}

// The run's black level and bit depth are frame 0's, whatever the record's black level and the format
// code's depth say: only frame 0's record changes the picture. Both the fused-first route (mode 3) and
// the frames entering together (mode 5, which reads the black level in its raw tables).
TEST_F(PlevRun, FrameZeroGivesTheRunItsBlackLevelAndDepth) {
  const struct {
    uint32_t format;
    int rawdark, depth0, black0;
    bool same;  // as the first row's picture
  } cases[] = {
      {3345, 256, 12, 256, true},   // 12-bit frames with the record's black level their own
      {3393, 256, 12, 256, true},   // a 14-bit code
      {3345, 0, 12, 256, true},     // the record's black level 0
      {3345, 256, 12, 0, false},    // frame 0's black level 0
      {3345, 256, 10, 256, false},  // frame 0's depth 10
  };
  for (const int mode : {3, 5}) {
    std::vector<uint16_t> first;
    for (const auto& c : cases) {
      Burst b(640, 544, mode == 3 ? 2 : 6, c.format);
      std::mt19937 rng(11);
      std::uniform_int_distribution<int> v(300, 3800);
      for (uint16_t& s : b.frames[0]) s = static_cast<uint16_t>(v(rng));
      for (auto& f : b.frames) f = b.frames[0];
      b.mr.align_mode = mode;
      ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
      b.fill();
      b.mr.rawdark = c.rawdark;
      for (int i = 0; i < b.mr.count; ++i) {
        b.mr.frame[i].depth = i == 0 ? c.depth0 : 12;
        b.mr.frame[i].blacklevel.fill(i == 0 ? c.black0 : 256);
      }
      ASSERT_EQ(zel_plev_run_all(&b.mr), kOk) << c.format << ", " << c.rawdark;
      EXPECT_EQ(zel_plev_release(&b.mr), kOk);
      const std::vector<uint16_t> picture(b.image(0), b.image(0) + size_t(b.width) * b.height * 3);
      if (first.empty()) {
        first = picture;
        continue;
      }
      EXPECT_EQ(picture == first, c.same)
          << "mode " << mode << ", code " << c.format << ", record black " << c.rawdark << ", frame 0 depth "
          << c.depth0 << " and black " << c.black0;
    }
  }
}

TEST_F(PlevRun, RecordsThatCannotRunAreRefused) {
  // Records refused before anything runs, values that only scale, which may be 0, and records that
  // initialisation refuses (their spoil runs before zel_plev_initialize).
  const struct {
    const char* name;
    std::function<void(Burst&)> spoil;
    Status status = kInvalidArgument;
    Sink sink = Sink::kNone;
    std::string line = {};
    bool atInit = false;
    int iUse_hta = 1, width = 640, height = 544;
  } cases[] = {
      {"zero shutter", [](Burst& b) { b.mr.frame[1].shutter = 0; }},
      {"zero gain", [](Burst& b) { b.mr.frame[0].ispgain = 0; }},
      {"more frames than the record holds", [](Burst& b) { b.mr.count = 17; }, kInvalidArgument, Sink::kInfo,
       "zel_plev_run_all: frame count out of range\n"},
      {"no frames", [](Burst& b) { b.mr.count = 0; }, kInvalidArgument, Sink::kError,
       assertionLine("mr->count > 0")},
      // A padded frame is taken with its row step and then refused by the window, which needs packed
      // rows; a step that is odd or shorter than a row, or a missing plane, is refused first.
      {"padded rows", [](Burst& b) { b.mr.input[1].pi32Pitch[0] = b.width * 2 + 64; }, kInvalidArgument,
       Sink::kError, assertionLine("input[i].isContinuous()")},
      {"odd row step", [](Burst& b) { b.mr.input[1].pi32Pitch[0] = b.width * 2 + 1; }, kInvalidArgument,
       Sink::kError,
       "Error Image step is wrong (-13): (step must be a multiple of esz1) in , file , line -1\n"},
      {"row step shorter than a row", [](Burst& b) { b.mr.input[1].pi32Pitch[0] = b.width; },
       kInvalidArgument, Sink::kInfo, "zel_plev_run_all: frame row step shorter than a row\n"},
      {"no frame plane", [](Burst& b) { b.mr.input[1].ppu8Plane[0] = nullptr; }, kInvalidArgument,
       Sink::kError, assertionLine("total() == 0 || data != NULL")},
      {"16-bit raw", [](Burst& b) { b.mr.input[0].u32PixelArrayFormat = 3361; }, kInvalidArgument,
       Sink::kError,
       "Error Unsupported format or combination of formats (-210): (unsupport Kovi_PAF_RAW type 3361\n) in , "
       "file , line -1\n"},
      {"black level at white", [](Burst& b) { b.mr.rawdark = 16383; }, kInvalidArgument, Sink::kError,
       assertionLine("(rawdark>>(14-depth)) < rawsat")},
      {"frames of two sizes", [](Burst& b) { b.mr.input[1].i32Width -= 2; }},
      {"odd crop", [](Burst& b) { b.mr.left = 3, b.mr.right = 601, b.mr.bottom = 500; }, kInvalidArgument,
       Sink::kError, assertionLine("(top | bottom | left | right) % 2 == 0")},
      {"crop past the frame", [](Burst& b) { b.mr.left = 2, b.mr.right = 642, b.mr.bottom = 500; },
       kInvalidArgument, Sink::kInfo, "zel_plev_run_all: crop\n"},
      {"another network", [](Burst& b) { b.mr.align_mode = 7; }},
      {"unknown mode bits", [](Burst& b) { b.mr.align_mode = 3 | (1 << 25); }},
      {"fourth zoom choice", [](Burst& b) { b.mr.align_mode = 3 | (3 << 12); }, kInvalidArgument,
       Sink::kError, assertionLine("0 <= val && val <= 2")},
      {"no output", [](Burst& b) { b.mr.output.ppu8Plane[0] = nullptr; }},
      // With a crop, a grid finer than the window's half-size maps, though within the frame's, is
      // refused with its line before any shading.
      {"grid rows past the window", [](Burst& b) { gridOverCrop(b, 470, 9); }, kInvalidArgument, Sink::kError,
       assertionLine("2 < lscrow && lscrow <= hrows"), false, 1, 1280, 960},
      {"grid columns past the window", [](Burst& b) { gridOverCrop(b, 9, 630); }, kInvalidArgument,
       Sink::kError, assertionLine("2 < lsccol && lsccol <= hcols"), false, 1, 1280, 960},
      {"grid of two rows", [](Burst& b) { gridOverCrop(b, 2, 9); }, kInvalidArgument, Sink::kError,
       assertionLine("!(rows <= 2) || (cols <= 2)"), false, 1, 1280, 960},
      {"frame white balance 0",
       [](Burst& b) {
         b.mr.frame[1].awb = {0, 0, 0};
       },
       kOk},
      {"dni 0", [](Burst& b) { b.mr.dni = 0; }, kOk},
      // Initialisations refused with their line: the fourth zoom choice, and a fourth network input type.
      {"fourth zoom choice at initialisation", [](Burst& b) { b.mr.align_mode = 3 | (3 << 12); },
       kInvalidArgument, Sink::kError, assertionLine("0 <= val && val <= 2"), true},
      {"network input type 3", [](Burst&) {}, kInvalidArgument, Sink::kError,
       assertionLine("iUse_hta_in >= 0 && iUse_hta_in <= 2"), true, 3},
      {"network input type -1", [](Burst&) {}, kInvalidArgument, Sink::kError,
       assertionLine("iUse_hta_in >= 0 && iUse_hta_in <= 2"), true, -1},
  };
  for (const auto& c : cases) {
    Burst b(c.width, c.height, 2);
    flatBurst(b);
    if (c.atInit) c.spoil(b);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Status status = zel_plev_initialize(&b.mr, b.width, b.height, 3496, c.iUse_hta);
    if (!c.atInit) {
      EXPECT_EQ(status, kOk) << c.name;
      b.fill();
      c.spoil(b);
      status = zel_plev_run_all(&b.mr);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status) << c.name;
    expectLine(c.sink, c.line, out, err, c.name);
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  }
  // Modes whose network stage leaves no picture: the raw variant's and the single-thread variants'
  // empty hooks, and the frames entering a network together, whose input no network here takes (the
  // test network would see it as one picture).
  for (const int mode : {3 | 0x400, 3 | 0xC00, 3 | 0xE00, 1}) {
    Burst b(640, 544, (mode & 2) ? 2 : 6);
    flatBurst(b);
    b.mr.align_mode = mode;
    ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk) << "mode " << mode;
    b.fill();
    EXPECT_EQ(zel_plev_run_all(&b.mr), kInvalidArgument) << "mode " << mode;
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  }
  {
    // Without the test network the multi-frame denoiser's start-up answers itself.
    plev::setBlockNetworkOverride({});
    Burst b(640, 544, 2);
    b.mr.align_mode = 1;
    EXPECT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kInvalidArgument);
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
    plev::setBlockNetworkOverride({&Recorder::run, &recorder});
  }
  {
    Burst small(320, 240, 2);
    flatBurst(small);
    ASSERT_EQ(zel_plev_initialize(&small.mr, small.width, small.height, 3496, 1), kOk);
    small.fill();
    EXPECT_EQ(zel_plev_run_all(&small.mr), kInvalidArgument) << "frame smaller than a block";
    EXPECT_EQ(zel_plev_release(&small.mr), kOk);
  }
  PLEV_Param empty;
  EXPECT_EQ(zel_plev_release(&empty), kOk);
  EXPECT_EQ(zel_plev_release(&empty), kOk);
}

// The caller lays the run record out as its own state, so every field sits at its fixed place: the
// offsets of a 64-bit build, worked by hand from the field list (u8 switches, 4-byte words, 8-byte
// pointers and counters; 17 frame records of 168 bytes, 16 input images of 64).
TEST(PlevRecord, FieldsSitAtTheirPlaces) {
  const struct {
    const char* field;
    size_t offset, expected;
  } fields[] = {
      {"impl", offsetof(PLEV_Param, impl), 0},
      {"verbose", offsetof(PLEV_Param, verbose), 8},
      {"rawdark", offsetof(PLEV_Param, rawdark), 12},
      {"wbbgr", offsetof(PLEV_Param, wbbgr), 16},
      {"ccm", offsetof(PLEV_Param, ccm), 28},
      {"sensorgain", offsetof(PLEV_Param, sensorgain), 64},
      {"ispgain", offsetof(PLEV_Param, ispgain), 68},
      {"adrcgain", offsetof(PLEV_Param, adrcgain), 72},
      {"luxindex", offsetof(PLEV_Param, luxindex), 76},
      {"noise_scale", offsetof(PLEV_Param, noise_scale), 80},
      {"lsc_cols", offsetof(PLEV_Param, lsc_cols), 84},
      {"lsc_rows", offsetof(PLEV_Param, lsc_rows), 88},
      {"lsc_table", offsetof(PLEV_Param, lsc_table), 96},
      {"lsc_step", offsetof(PLEV_Param, lsc_step), 128},
      {"count", offsetof(PLEV_Param, count), 144},
      {"idxref", offsetof(PLEV_Param, idxref), 148},
      {"bpc", offsetof(PLEV_Param, bpc), 152},
      {"lsc", offsetof(PLEV_Param, lsc), 153},
      {"dni", offsetof(PLEV_Param, dni), 156},
      {"deblur", offsetof(PLEV_Param, deblur), 160},
      {"usm", offsetof(PLEV_Param, usm), 161},
      {"newfilter", offsetof(PLEV_Param, newfilter), 162},
      {"align_mode", offsetof(PLEV_Param, align_mode), 164},
      {"rsz", offsetof(PLEV_Param, rsz), 168},
      {"top", offsetof(PLEV_Param, top), 172},
      {"bottom", offsetof(PLEV_Param, bottom), 176},
      {"left", offsetof(PLEV_Param, left), 180},
      {"right", offsetof(PLEV_Param, right), 184},
      {"frame", offsetof(PLEV_Param, frame), 188},
      {"input", offsetof(PLEV_Param, input), 3048},
      {"output", offsetof(PLEV_Param, output), 4072},
      {"rpc_fd", offsetof(PLEV_Param, rpc_fd), 4136},
      {"gain_before_clm", offsetof(PLEV_Param, gain_before_clm), 4204},
      {"step_no", offsetof(PLEV_Param, step_no), 4208},
      {"tick", offsetof(PLEV_Param, tick), 4216},
      {"sum", offsetof(PLEV_Param, sum), 4224},
      {"handle", offsetof(PLEV_Param, handle), 4232},
      {"callback", offsetof(PLEV_Param, callback), 4296},
      {"user", offsetof(PLEV_Param, user), 4304},
      {"end of the record", sizeof(PLEV_Param), 4312},
      // The frame record: five words of layout, six gains and the shutter, the white balance, nine
      // copied words, the black levels, the lux index, thirteen further words of the frame and a reserved
      // word.
      {"frame: ev", offsetof(PLEV_FrameParam, ev), 20},
      {"frame: shutter", offsetof(PLEV_FrameParam, shutter), 40},
      {"frame: awb", offsetof(PLEV_FrameParam, awb), 44},
      {"frame: blacklevel", offsetof(PLEV_FrameParam, blacklevel), 92},
      {"frame: luxindex", offsetof(PLEV_FrameParam, luxindex), 108},
      {"end of a frame record", sizeof(PLEV_FrameParam), 168},
  };
  static_assert(sizeof(void*) == 8, "the offsets are those of a 64-bit build");
  for (const auto& f : fields) EXPECT_EQ(f.offset, f.expected) << f.field;
}

// The record takes up to 16 frames, and with bit 1 the run's check passes any of those counts; the
// frames then pass the GPU's parameter records, which take 6 at most, on every route. Without bit 1 the
// frames enter the network together and the count must be the network's.
TEST_F(PlevRun, FrameCountsUpToSixteenPassTheRunsCheck) {
  std::vector<uint16_t> twoFrames;
  const struct {
    int mode, count;
    Status status;
    Sink sink;
    std::string line;
  } cases[] = {
      {kModeRgb, 2, kOk, Sink::kNone, ""},
      {kModeRgb, 6, kOk, Sink::kNone, ""},
      {kModeRgb, 7, kInvalidArgument, Sink::kError, assertionLine("count <= OCL_MAX_FRAME")},
      {kModeRgb, 16, kInvalidArgument, Sink::kError, assertionLine("count <= OCL_MAX_FRAME")},
      {1, 16, kInvalidArgument, Sink::kError, assertionLine("6==mr->count")},
  };
  for (const auto& c : cases) {
    const std::string name = "mode " + std::to_string(c.mode) + ", " + std::to_string(c.count) + " frames";
    Burst b(640, 544, c.count);
    flatBurst(b);
    b.mr.align_mode = c.mode;
    ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk) << name;
    b.fill();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const Status status = zel_plev_run_all(&b.mr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
    EXPECT_EQ(status, c.status) << name;
    expectLine(c.sink, c.line, out, err, name);
    if (status != kOk) continue;
    // Flat frames fuse to the same picture whatever their number.
    const std::vector<uint16_t> picture(b.image(0), b.image(0) + size_t(b.width) * b.height * 3);
    if (twoFrames.empty()) {
      EXPECT_EQ(std::count(picture.begin(), picture.end(), uint16_t{0xDEAD}), 0) << name;
      twoFrames = picture;
    } else {
      EXPECT_EQ(picture, twoFrames) << name;
    }
  }
}

// The entry timer's labels of an output, in order ("\xA9\xC0\xA9\xA4" step, time, label).
std::vector<std::string> entryLabels(const std::string& out) {
  std::vector<std::string> labels;
  const std::string mark = "\xA9\xC0\xA9\xA4";
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, mark.size(), mark) != 0) continue;
    int step = 0, used = 0;
    double ms = 0;
    if (std::sscanf(line.c_str() + mark.size(), "%d %lf %n", &step, &ms, &used) == 2 && used > 0)
      labels.push_back(line.substr(mark.size() + used));
  }
  return labels;
}

// The post-processing branches, off by default, each turned on alone over the same burst: the
// shift multiplies the output read as a Y plane and a UV plane by 64 (16-bit wrap) and leaves the
// rest; the tone mapping raises the picture by its gains of at least 1.
TEST_F(PlevRun, PostprocessBranchesRunWhenTurnedOn) {
  Burst b(640, 544, 2);
  for (auto& f : b.frames)
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint16_t>(600 + (i * 37 + i / 640 * 11) % 9000);
  b.mr.verbose = plev::kVerboseTiming;
  ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
  auto runWith = [&](bool shift, bool tone, std::string* log) {
    b.fill();
    std::fill(b.output.begin(), b.output.end(), 0xDEAD);
    b.mr.impl->setPostprocess(shift, tone);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zel_plev_run_all(&b.mr), kOk);
    *log = testing::internal::GetCapturedStdout();
    return b.output;
  };
  std::string log;
  const std::vector<uint16_t> plain = runWith(false, false, &log);
  EXPECT_EQ(log.find("| shift\n"), std::string::npos);
  EXPECT_EQ(log.find("| callhdrp\n"), std::string::npos);
  EXPECT_NE(log.find("| postprocess()\n"), std::string::npos);
  // The fusion memory's steps print on the CPU's route too, where they have nothing to do.
  EXPECT_LT(log.find("| OclMfCreateMem_fusion\n"), log.find("| AI_run\n"));
  EXPECT_LT(log.find("| AI_run\n"), log.find("| OclMfReleaseMem_fusion(ocl)\n"));
  EXPECT_NE(log.find("| OclMfReleaseMem_fusion(ocl)\n"), std::string::npos);
  // A failed block pipeline still prints the step that failed, and nothing after it.
  recorder.blocks = 0;
  recorder.failBlock = 0;
  b.fill();
  testing::internal::CaptureStdout();
  EXPECT_EQ(zel_plev_run_all(&b.mr), 9);
  log = testing::internal::GetCapturedStdout();
  recorder.failBlock = -1;
  EXPECT_NE(log.find("| ret=process()\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("| postprocess()\n"), std::string::npos) << log;

  const std::vector<uint16_t> shifted = runWith(true, false, &log);
  EXPECT_NE(log.find("| shift\n"), std::string::npos);
  const size_t planes = size_t{640} * 544 * 3 / 2;  // Y, then UV of half the rows
  for (size_t i = 0; i < shifted.size(); ++i) {
    const uint16_t want = i < planes ? static_cast<uint16_t>(plain[i] * 64) : plain[i];
    ASSERT_EQ(shifted[i], want) << i;
  }

  const std::vector<uint16_t> mapped = runWith(false, true, &log);
  EXPECT_NE(log.find("| callhdrp\n"), std::string::npos);
  // The first slot is the plain picture tone-mapped at the 14-bit white level 16383 with the
  // transfer tables of a fresh start-up; the second slot keeps the fused picture.
  const size_t slot = size_t{640} * 544 * 3;
  std::vector<uint16_t> want(plain.begin(), plain.begin() + slot);
  {
    plev::hdrp_ctx ctx;
    plev::hdrp_init(&ctx);
    ctx.maxval = 16383;
    ctx.image = plev::Mat(544, 640, hx::HX_16SC3, want.data());
    plev::hdrp_run(&ctx);
  }
  ASSERT_NE(want, std::vector<uint16_t>(plain.begin(), plain.begin() + slot)) << "the mapping moves nothing";
  EXPECT_TRUE(std::equal(want.begin(), want.end(), mapped.begin()));
  EXPECT_TRUE(std::equal(plain.begin() + slot, plain.end(), mapped.begin() + slot));
  EXPECT_EQ(zel_plev_release(&b.mr), kOk);
}

// The entry points' step lines and banners: initialisation prints nothing of a release; a run, good,
// refused or failed, ends with "PLEV impl", its result and its banner, and only a good one gives its
// buffers back; the release names every step.
TEST_F(PlevRun, EntryPointsPrintTheirSteps) {
  Burst b(640, 544, 2);
  for (auto& f : b.frames) std::fill(f.begin(), f.end(), 3000);
  b.mr.verbose = plev::kVerboseValues | plev::kVerboseTiming;
  testing::internal::CaptureStdout();
  ASSERT_EQ(zel_plev_initialize(&b.mr, b.width, b.height, 3496, 1), kOk);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("zel_plev_post_release"), std::string::npos);
  EXPECT_EQ(out.find("delete impl"), std::string::npos);
  EXPECT_NE(out.find("========  zel_plev_initialize end  ========\n"), std::string::npos);
  // The record owns the block pipeline in handle slot 4, beside the database marker and ION record.
  EXPECT_NE(b.mr.handle[1], nullptr);
  EXPECT_NE(b.mr.handle[3], nullptr);
  EXPECT_NE(b.mr.handle[4], nullptr);

  const std::string end = "========  zel_plev_run_all end  ========\n";
  const struct {
    const char* what;
    int failBlock;
    int depth;
    Status status;
    std::vector<std::string> labels;
  } runs[] = {
      {"good",
       -1,
       14,
       kOk,
       {"check_para", "bpc", "prepare_impl_buffer", "prepareLSC", "impl_run_all", "releaseBuffer()",
        "PLEV impl"}},
      {"refused", -1, 3, kInvalidArgument, {"check_para", "PLEV impl"}},
      {"failed", 0, 14, 9, {"check_para", "bpc", "prepare_impl_buffer", "prepareLSC", "PLEV impl"}},
  };
  for (const auto& r : runs) {
    b.fill();
    for (int i = 0; i < b.mr.count; ++i) b.mr.frame[i].depth = r.depth;
    recorder.blocks = 0;
    recorder.failBlock = r.failBlock;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zel_plev_run_all(&b.mr), r.status) << r.what;
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(entryLabels(out), r.labels) << r.what;
    // The parameter check opens with the build configuration, before the version records.
    EXPECT_LT(out.find("RETURN_TYPE_=int\n"), out.find("plev->lCodebase")) << r.what;
    EXPECT_NE(out.find("zel_plev_run_all ret=" + std::to_string(r.status) + "\n" + end), std::string::npos)
        << r.what;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(entryLabels(out),
            (std::vector<std::string>{"end_allthread", "releaseCLM", "end_allthread", "OclMfUnInit",
                                      "delete impl", "releaseCLMB", "ION_UnInit", "releaseAIFactory",
                                      "memset_handle_0", "zel_plev_ocl_release"}));
  for (void* h : b.mr.handle) EXPECT_EQ(h, nullptr);
}

// Every entry point fixes the mode word itself: the initialisation once and its pre-initialisation
// again, each with its line; a mode without the Bayer network prints none.
TEST_F(PlevRun, EachEntryFixesTheModeWord) {
  const auto countFixes = [](const std::string& out) {
    size_t n = 0;
    for (size_t at = out.find("fix input para: align |= (1 << 9);\n"); at != std::string::npos;
         at = out.find("fix input para", at + 1))
      ++n;
    return n;
  };
  for (const auto& [mode, fixes] : {std::pair{131, size_t{2}}, std::pair{3, size_t{0}}}) {
    Burst b(640, 544, 2);
    b.mr.verbose = plev::kVerboseValues;
    b.mr.align_mode = mode;
    testing::internal::CaptureStdout();
    const Status status = zel_plev_initialize(&b.mr, b.width, b.height, 3833, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, kOk) << mode;
    EXPECT_EQ(countFixes(out), fixes) << mode;
    EXPECT_EQ(b.mr.align_mode, mode == 131 ? 643 : mode);
    EXPECT_EQ(zel_plev_release(&b.mr), kOk);
  }
}

}  // namespace
}  // namespace vorta
