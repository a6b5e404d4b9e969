/*
 * Drives the HTP network entry points through their whole cycle: a descriptor is packed into a
 * blob, init turns the blob into a handle with a fixed number of contexts, process runs one
 * context over caller-owned tensors, and uninit must be given that same number. The early tests
 * check symbol lookup, an exact round trip and the error codes for bad input. The later ones judge
 * picture quality, comparing the denoiser and the Bayer merge with clean pictures by PSNR. Noise
 * and pictures come from fixed seeds or formulas, so the thresholds meet the same data on each
 * run.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/platform/htp.h"
#include "runtime/platform/htp_model.h"
#include "support/textured_tile.h"

namespace vorta {
namespace {

constexpr HtpShape kRgbTile = {512, 512, 3, 2};
constexpr HtpShape kBayerTile = {512, 512, 4, 2};

// Wraps a buffer without owning it, so the vector behind data must outlive the call. Starting the
// product with uint64_t keeps the byte count in 64 bits; kRgbTile gives 512 * 512 * 3 * 2 =
// 1572864.
HtpTensor tensorOver(const HtpShape& s, void* data) {
  return {
      s.rows, s.columns, s.channels, s.elementSize, uint64_t{s.rows} * s.columns * s.channels * s.elementSize,
      data,   0};
}

// One set of entry points with matching signatures, so a single test body can run over both sets.
// The last two arguments of process are the context index and the context count given to init.
struct Family {
  const char* name;
  uint32_t (*init)(void**, uint32_t, const void*, uint32_t, uint32_t);
  uint32_t (*process)(void*, HtpTensor*, uint32_t, HtpTensor*, uint32_t, uint32_t, uint32_t);
  uint32_t (*uninit)(void**, uint32_t);
};

const Family kFamilies[] = {
    {"first", Zel_HTP_Init, Zel_HTP_Process_WithDsp, Zel_HTP_UnInit},
    {"second", Zel_HTP_Init_Alt, Zel_HTP_Process_Alt, Zel_HTP_UnInit_Alt},
};

TEST(HtpNetwork, BothFamiliesExportedUnderTheirOpaqueNames) {
  void* library = dlopen(QNNHTP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* symbol : {ZEL_HTP_INIT_SYMBOL, ZEL_HTP_PROCESS_WITH_DSP_SYMBOL, ZEL_HTP_UNINIT_SYMBOL,
                             ZEL_HTP_INIT_ALT_SYMBOL, ZEL_HTP_PROCESS_ALT_SYMBOL, ZEL_HTP_UNINIT_ALT_SYMBOL})
    EXPECT_NE(dlsym(library, symbol), nullptr) << symbol;
  EXPECT_EQ(dlsym(library, "Zel_HTP_Init"), nullptr);
  dlclose(library);
}

TEST(HtpNetwork, IdentityRoundTripInBothFamilies) {
  const HtpModelBlob blob = makeHtpModelBlob({HtpAlgorithm::kIdentity, {8, 6, 3, 2}, 1});
  std::vector<uint16_t> in(8 * 6 * 3), out(in.size());
  // The cast wraps modulo 65536: i = 68 gives 66436, stored as 900. As 977 is odd, all 144 samples
  // differ, and a swapped or dropped one shows.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint16_t>(i * 977);
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    void* handle = nullptr;
    ASSERT_EQ(f.init(&handle, 0, blob.data(), blob.size(), 2), 0u);
    HtpTensor input = tensorOver({8, 6, 3, 2}, in.data()), output = tensorOver({8, 6, 3, 2}, out.data());
    // Index 1 of 2 picks the last context, as indices start at 0.
    EXPECT_EQ(f.process(handle, &input, 1, &output, 1, 1, 2), 0u);
    EXPECT_EQ(out, in);
    EXPECT_EQ(f.uninit(&handle, 2), 0u);
    EXPECT_EQ(handle, nullptr);
  }
}

TEST(HtpNetwork, RefusesBadBlobsAndArguments) {
  HtpModelBlob blob = makeHtpModelBlob({HtpAlgorithm::kDenoiseRgb, kRgbTile, 1});
  void* handle = nullptr;
  HtpModelBlob badTag = blob;
  badTag[0] = 'X';
  EXPECT_EQ(Zel_HTP_Init(&handle, 0, badTag.data(), badTag.size(), 1), kHtpBadBlob);
  EXPECT_EQ(Zel_HTP_Init(&handle, 0, blob.data(), blob.size() - 1, 1), kHtpBadBlob);
  EXPECT_EQ(Zel_HTP_Init(&handle, 0, nullptr, blob.size(), 1), kHtpBadBlob);
  // An unknown algorithm, an RGB denoiser with four channels, and a Bayer denoiser with one-byte
  // elements: the blobs are well formed, but init must still check that their fields agree.
  for (HtpModelDescriptor bad : {HtpModelDescriptor{static_cast<HtpAlgorithm>(99), kRgbTile, 1},
                                 HtpModelDescriptor{HtpAlgorithm::kDenoiseRgb, kBayerTile, 1},
                                 HtpModelDescriptor{HtpAlgorithm::kDenoiseBayer, {512, 512, 4, 1}, 1}}) {
    const HtpModelBlob b = makeHtpModelBlob(bad);
    EXPECT_EQ(Zel_HTP_Init(&handle, 0, b.data(), b.size(), 1), kHtpBadBlob);
  }
  EXPECT_EQ(Zel_HTP_Init(&handle, 0, blob.data(), blob.size(), 0), kHtpBadArgument);
  EXPECT_EQ(handle, nullptr);

  ASSERT_EQ(Zel_HTP_Init(&handle, 0, blob.data(), blob.size(), 2), 0u);
  // The attempt works on a copy, so the live handle stays at hand for the calls below whatever
  // init does to its argument.
  void* again = handle;
  EXPECT_EQ(Zel_HTP_Init(&again, 0, blob.data(), blob.size(), 2), kHtpBadArgument);  // not cleared
  std::vector<uint16_t> in(512 * 512 * 3), out(in.size());
  HtpTensor input = tensorOver(kRgbTile, in.data()), output = tensorOver(kRgbTile, out.data());
  EXPECT_EQ(Zel_HTP_Process_WithDsp(handle, &input, 1, &output, 1, 2, 2), kHtpBadArgument);
  EXPECT_EQ(Zel_HTP_Process_WithDsp(handle, &input, 1, &output, 1, 0, 4), kHtpBadArgument);
  // Only one tensor stands behind the pointer, so the count has to be refused before a second one
  // is read.
  EXPECT_EQ(Zel_HTP_Process_WithDsp(handle, &input, 2, &output, 1, 0, 2), kHtpBadArgument);
  // Four channels would need 2097152 bytes while out holds 1572864, so the refusal must come
  // before any sample is written.
  HtpTensor wrong = tensorOver(kBayerTile, out.data());
  EXPECT_EQ(Zel_HTP_Process_WithDsp(handle, &input, 1, &wrong, 1, 0, 2), kHtpBadShape);
  wrong = tensorOver(kRgbTile, out.data());
  // The dimensions still match here; only the byte count is one sample short, so it must be
  // checked separately.
  wrong.byteSize -= 2;
  EXPECT_EQ(Zel_HTP_Process_WithDsp(handle, &input, 1, &wrong, 1, 0, 2), kHtpBadShape);
  wrong = tensorOver(kRgbTile, nullptr);
  EXPECT_EQ(Zel_HTP_Process_WithDsp(handle, &input, 1, &wrong, 1, 0, 2), kHtpBadShape);
  // A refused uninit must leave the handle usable, because the next line releases it with the
  // right count. That release nulls the handle, which is why the third call fails.
  EXPECT_EQ(Zel_HTP_UnInit(&handle, 1), kHtpBadArgument);
  EXPECT_EQ(Zel_HTP_UnInit(&handle, 2), 0u);
  EXPECT_EQ(Zel_HTP_UnInit(&handle, 2), kHtpBadArgument);
}

// At strength 0 the smoother keeps every deviation, so each sample comes back as its code: at sizes
// that are no multiple of a vector's samples, and at the ends of the code range, where the planes'
// clamping and rounding show.
TEST(HtpNetwork, DenoiserAtStrengthZeroGivesBackAnyTile) {
  for (const HtpShape shape :
       {HtpShape{5, 7, 3, 2}, HtpShape{3, 37, 4, 2}, HtpShape{16, 16, 4, 2}, HtpShape{1, 1, 4, 2}}) {
    SCOPED_TRACE(::testing::Message() << shape.rows << " x " << shape.columns << " x " << shape.channels);
    const HtpAlgorithm algorithm =
        shape.channels == 3 ? HtpAlgorithm::kDenoiseRgb : HtpAlgorithm::kDenoiseBayer;
    const HtpModelBlob blob = makeHtpModelBlob({algorithm, shape, 0});
    void* handle = nullptr;
    ASSERT_EQ(Zel_HTP_Init(&handle, 0, blob.data(), blob.size(), 1), 0u);
    std::vector<uint16_t> in(size_t{shape.rows} * shape.columns * shape.channels), out(in.size());
    // Every fifth sample is an end of the range: i = 0 gives 0, i = 5 gives 65535, i = 10 gives 0
    // again. The rest wrap modulo 65536, so i = 9 gives 71271 - 65536 = 5735.
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = static_cast<uint16_t>(i % 5 == 0 ? 65535 * (i % 2) : i * 7919);
    HtpTensor input = tensorOver(shape, in.data()), output = tensorOver(shape, out.data());
    EXPECT_EQ(Zel_HTP_Process_WithDsp(handle, &input, 1, &output, 1, 0, 1), 0u);
    EXPECT_EQ(out, in);
    EXPECT_EQ(Zel_HTP_UnInit(&handle, 1), 0u);
  }
}

// The denoiser on one tile: noise of 2% of the range, the figures a picture needs.
struct DenoiseCase {
  const char* name;
  HtpAlgorithm algorithm;
  HtpShape shape;
  float strength;
};

// Each run opens and closes its own handle, so the noisy and the clean pass share no network
// state.
class HtpDenoise : public ::testing::TestWithParam<DenoiseCase> {
 protected:
  std::vector<uint16_t> run(const std::vector<uint16_t>& in) {
    const DenoiseCase& c = GetParam();
    const HtpModelBlob blob = makeHtpModelBlob({c.algorithm, c.shape, c.strength});
    void* handle = nullptr;
    // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
    // function returning a vector.
    EXPECT_EQ(Zel_HTP_Init(&handle, 0, blob.data(), blob.size(), 1), 0u);
    std::vector<uint16_t> input = in, out(in.size());
    HtpTensor ti = tensorOver(c.shape, input.data()), to = tensorOver(c.shape, out.data());
    EXPECT_EQ(Zel_HTP_Process_WithDsp(handle, &ti, 1, &to, 1, 0, 1), 0u);
    EXPECT_EQ(input, in);  // the input stays intact
    EXPECT_EQ(Zel_HTP_UnInit(&handle, 1), 0u);
    return out;
  }
};

TEST_P(HtpDenoise, RemovesNoiseKeepsMeanAndCleanPictures) {
  const HtpShape& s = GetParam().shape;
  const auto clean = testing::texturedPicture(s.rows, s.columns, s.channels, 5);
  const auto noisy = testing::withNoise(clean, 0.02 * 65535, 6);
  const auto denoised = run(noisy);
  const double before = testing::psnr(noisy, clean, 65535), after = testing::psnr(denoised, clean, 65535);
  // A gain of 5 dB means the mean squared error falls to about 32% of its former value.
  EXPECT_GE(after - before, 5.0) << before << " -> " << after;
  EXPECT_NEAR(testing::mean(denoised) / testing::mean(noisy), 1.0, 0.005);
  // Guards against oversmoothing: 40 dB allows an RMS error of 1% of the range, about 655 codes.
  EXPECT_GE(testing::psnr(run(clean), clean, 65535), 40.0);
}

INSTANTIATE_TEST_SUITE_P(
    Models, HtpDenoise,
    ::testing::Values(DenoiseCase{"RgbStrong", HtpAlgorithm::kDenoiseRgb, kRgbTile, 1.5f},
                      DenoiseCase{"RgbLight", HtpAlgorithm::kDenoiseRgb, kRgbTile, 0.8f},
                      DenoiseCase{"Bayer", HtpAlgorithm::kDenoiseBayer, kBayerTile, 1.2f}),
    [](const auto& info) { return std::string(info.param.name); });

// The Bayer merge on one frame, the single-frame road: each colour of an RGGB mosaic with noise of 2%
// of the range against a plain bilinear demosaic of the same mosaic. Its own-colour neighbours two
// pixels away let red and blue lose their noise too; a clean mosaic keeps its detail.
TEST(HtpBayerMerge, OneFrameDenoisesEachColourBeyondABilinearDemosaic) {
  // A cell is a 2 x 2 block of pixels, so 128 cells a side make a 256-pixel frame. The 12 input
  // channels are four sites of three colour slots.
  constexpr uint32_t kCells = 128, kSize = 2 * kCells;
  HtpModelDescriptor d{HtpAlgorithm::kBayerMerge, {kCells, kCells, 12, 2}, 1};
  d.output = {kSize, kSize, 3, 2};
  d.channelStep = 12;
  d.quant = {1.0f / 65535, 0, 1.0f / 65535, 0};
  const HtpModelBlob blob = makeHtpModelBlob(d);
  void* handle = nullptr;
  ASSERT_EQ(Zel_HTP_Init(&handle, 0, blob.data(), blob.size(), 1), 0u);
  auto colourAt = [](uint32_t x, uint32_t y) { return (x & 1) + (y & 1); };  // R, G, B of RGGB
  auto merge = [&](const std::vector<uint16_t>& rgb) {
    std::vector<uint16_t> in(size_t{kCells} * kCells * 12, 0), out(size_t{kSize} * kSize * 3);
    for (uint32_t y = 0; y < kSize; ++y)
      for (uint32_t x = 0; x < kSize; ++x) {
        const uint32_t c = colourAt(x, y);
        // Pixel x = 3, y = 1 is blue (c = 2) in cell 1 and lands at 12 + 3 * 3 + 2 = 23. The
        // site's other two slots stay 0, and the floor of 1 keeps a real sample distinct from
        // them.
        in[((y / 2) * kCells + x / 2) * 12 + 3 * (2 * (y & 1) + (x & 1)) + c] =
            std::max<uint16_t>(rgb[(size_t{y} * kSize + x) * 3 + c], 1);
      }
    HtpTensor ti = tensorOver(d.shape, in.data()), to = tensorOver(d.output, out.data());
    EXPECT_EQ(Zel_HTP_Process_WithDsp(handle, &ti, 1, &to, 1, 0, 1), 0u);
    return out;
  };
  auto bilinear = [&](const std::vector<uint16_t>& rgb) {
    std::vector<uint16_t> out(rgb.size());
    for (uint32_t y = 0; y < kSize; ++y)
      for (uint32_t x = 0; x < kSize; ++x)
        for (uint32_t c = 0; c < 3; ++c) {
          double sum = 0;
          int n = 0;
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              // At x = 0, dx = -1 wraps to 4294967295, so the single test against kSize rejects
              // neighbours beyond either edge.
              const uint32_t qx = x + dx, qy = y + dy;
              // A site keeps its own sample; the others average their neighbours of the colour.
              const bool own = colourAt(x, y) == c;
              if (qx >= kSize || qy >= kSize || colourAt(qx, qy) != c || (own && (dx != 0 || dy != 0)))
                continue;
              sum += rgb[(size_t{qy} * kSize + qx) * 3 + c];
              ++n;
            }
          // n is at least 1 even in the corners, since any pixel has its own colour and finds the
          // other two among its neighbours inside the frame.
          out[(size_t{y} * kSize + x) * 3 + c] = static_cast<uint16_t>(std::lround(sum / n));
        }
    return out;
  };
  // Smooth shading of each colour and a few sharp-edged patches of other colours.
  std::vector<uint16_t> clean(size_t{kSize} * kSize * 3);
  const struct {
    uint32_t x0, y0, x1, y1;
    double level[3];
  } patches[] = {{20, 30, 90, 100, {0.7, 0.3, 0.2}},
                 {120, 40, 200, 90, {0.2, 0.5, 0.8}},
                 {60, 150, 230, 220, {0.4, 0.8, 0.35}},
                 {150, 120, 170, 240, {0.9, 0.9, 0.9}}};
  for (uint32_t y = 0; y < kSize; ++y)
    for (uint32_t x = 0; x < kSize; ++x)
      for (uint32_t c = 0; c < 3; ++c) {
        double v = 0.3 + 0.2 * std::sin(0.02 * x + 0.7 * c) * std::cos(0.015 * y);
        // Where patches overlap the later one wins: the fourth covers part of the third.
        for (const auto& r : patches)
          if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) v = r.level[c];
        clean[(size_t{y} * kSize + x) * 3 + c] = static_cast<uint16_t>(std::lround(v * 65535));
      }
  const auto noisy = testing::withNoise(clean, 0.02 * 65535, 12);
  const auto mergedNoisy = merge(noisy), plainNoisy = bilinear(noisy);
  // Smooth parts lose their noise; at the patches' edges the merge is no worse than bilinear.
  auto nearEdge = [&](uint32_t x, uint32_t y) {
    for (const auto& r : patches) {
      // True within three pixels of a vertical side: for x0 = 20 and x1 = 90, x from 17 to 22 or
      // 87 to 92. Adding 3 rather than subtracting it avoids unsigned wraparound.
      const bool acrossX = x + 3 >= r.x0 && x < r.x1 + 3 && (x < r.x0 + 3 || x + 3 >= r.x1);
      const bool acrossY = y + 3 >= r.y0 && y < r.y1 + 3 && (y < r.y0 + 3 || y + 3 >= r.y1);
      if ((acrossX && y + 3 >= r.y0 && y < r.y1 + 3) || (acrossY && x + 3 >= r.x0 && x < r.x1 + 3))
        return true;
    }
    return false;
  };
  for (uint32_t c = 0; c < 3; ++c) {
    auto in = [&](bool edges) {
      // edges is captured by value because the returned predicate outlives that parameter. Sample
      // i = 1540 is colour 1 of pixel 513, at x = 1, y = 2.
      return [&, edges](size_t i) {
        const uint32_t x = static_cast<uint32_t>(i / 3 % kSize), y = static_cast<uint32_t>(i / 3 / kSize);
        return i % 3 == c && x >= 4 && y >= 4 && x < kSize - 4 && y < kSize - 4 && nearEdge(x, y) == edges;
      };
    };
    const double smooth = testing::psnr(mergedNoisy, clean, 65535, in(false));
    const double plainSmooth = testing::psnr(plainNoisy, clean, 65535, in(false));
    const double edge = testing::psnr(mergedNoisy, clean, 65535, in(true));
    const double plainEdge = testing::psnr(plainNoisy, clean, 65535, in(true));
    // 3 dB is about half the mean squared error of the bilinear result.
    EXPECT_GE(smooth - plainSmooth, 3.0) << "colour " << c << ": " << plainSmooth << " -> " << smooth;
    EXPECT_GE(edge, plainEdge) << "colour " << c;
    // The colour is part of the key because a repeated key would overwrite the earlier value in
    // the test report.
    RecordProperty("smooth_gain_db_colour_" + std::to_string(c), std::to_string(smooth - plainSmooth));
  }
  EXPECT_EQ(Zel_HTP_UnInit(&handle, 1), 0u);
}

}  // namespace
}  // namespace vorta
