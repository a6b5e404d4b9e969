// The real denoiser behind model 3833 and the CPU share's network, on a noisy textured mosaic whose
// clean form is known.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "modules/calmora/bayer_context.h"
#include "modules/calmora/calmora_bayer.h"
#include "modules/calmora/noise_table.h"
#include "runtime/platform/htp_model.h"
#include "support/textured_tile.h"

namespace vorta {
namespace {

constexpr uint32_t kMax14 = 16383;

std::vector<uint16_t> mosaicRggb(uint32_t rows, uint32_t columns, uint32_t seed) {
  const std::vector<uint16_t> rgb = testing::texturedPicture(rows, columns, 3, seed);
  std::vector<uint16_t> out(size_t{rows} * columns);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t x = 0; x < columns; ++x) {
      const int c = (r % 2 == 0 && x % 2 == 0) ? 0 : (r % 2 == 1 && x % 2 == 1) ? 2 : 1;
      out[size_t{r} * columns + x] = static_cast<uint16_t>(rgb[(size_t{r} * columns + x) * 3 + c] >> 2);
    }
  return out;
}

std::vector<uint16_t> clip14(std::vector<uint16_t> v) {
  for (uint16_t& s : v) s = std::min<uint16_t>(s, kMax14);
  return v;
}

// A handle whose network started runs in mode 2. `cpuShare` makes its start fail: the handle keeps
// mode 1, and only the CPU share runs.
struct Handle {
  explicit Handle(const ZCMParam& p, bool cpuShare = false) {
    if (cpuShare) setenv("VORTA_STANDIN_FAIL", "htp_init", 1);
    EXPECT_EQ(Calmora_Init(&handle, &p), cpuShare ? static_cast<int32_t>(kHtpNoMemory) : 0);
    unsetenv("VORTA_STANDIN_FAIL");
    EXPECT_EQ(Calmoracpu_Init(nullptr, handle, &p), 0);
  }
  ~Handle() {
    // Teardown: releases are checked where they are under test.
    static_cast<void>(Calmoracpu_UnInit(nullptr, handle, nullptr));
    static_cast<void>(Calmora_UnInit(handle));
  }
  void* handle = nullptr;
};

ZCMParam params(uint32_t rows, uint32_t columns, uint32_t mode) {
  ZCMParam p{};
  Calmora_GetDefaultParam(&p);
  p.iHeight = rows, p.iWidth = columns, p.iModelindex = 3833, p.iUse_hta = mode;
  return p;
}

TEST(CalmoraBayerDenoise, GainsWithoutSeamsAndKeepsTheMean) {
  const uint32_t rows = 1000, columns = 1500;
  const std::vector<uint16_t> clean = mosaicRggb(rows, columns, 21);
  const std::vector<uint16_t> noisy = clip14(testing::withNoise(clean, 0.02 * kMax14, 22));
  const ZCMParam p = params(rows, columns, 2);
  Handle h(p);
  std::vector<uint16_t> image = noisy;
  ASSERT_EQ(Calmora(h.handle, &p, image.data(), nullptr, nullptr), 0);
  const double before = testing::psnr(noisy, clean, kMax14), after = testing::psnr(image, clean, kMax14);
  EXPECT_GE(after - before, 5.0) << before << " -> " << after;
  EXPECT_NEAR(testing::mean(image) / testing::mean(clean), 1.0, 0.005);

  // Tiles meet at cell column 496 (pixel 992). The same columns shifted by 240 cells lie inside a tile.
  constexpr uint32_t kShift = 480, kBand0 = 976, kBand1 = 1008;
  const ZCMParam q = params(rows, columns - kShift, 2);
  Handle shifted(q);
  std::vector<uint16_t> moved;
  for (uint32_t y = 0; y < rows; ++y)
    moved.insert(moved.end(), noisy.begin() + size_t{y} * columns + kShift,
                 noisy.begin() + size_t{y + 1} * columns);
  ASSERT_EQ(Calmora(shifted.handle, &q, moved.data(), nullptr, nullptr), 0);
  double seam = 0, inside = 0;
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = kBand0; x < kBand1; ++x) {
      const double truth = clean[size_t{y} * columns + x];
      seam += std::pow(image[size_t{y} * columns + x] - truth, 2);
      inside += std::pow(moved[size_t{y} * (columns - kShift) + x - kShift] - truth, 2);
    }
  EXPECT_LE(seam, 1.05 * inside) << seam / inside;

  image = clean;
  ASSERT_EQ(Calmora(h.handle, &p, image.data(), nullptr, nullptr), 0);
  EXPECT_GE(testing::psnr(image, clean, kMax14), 40.0);
}

// Mode 1 gives the last two of eight tiles (2 x 4) to the CPU's smoothing network. Its windows must gain too,
// stay near the HTP's result on the same samples, and keep the mean; the HTP's tiles, without a started
// network, fail and keep their samples.
TEST(CalmoraBayerDenoise, CpuShareStaysNearTheHtp) {
  const uint32_t rows = 1984, columns = 3904;
  const std::vector<uint16_t> clean = mosaicRggb(rows, columns, 31);
  const std::vector<uint16_t> noisy = clip14(testing::withNoise(clean, 0.02 * kMax14, 32));
  const ZCMParam htpOnly = params(rows, columns, 2), shared = params(rows, columns, 1);
  Handle a(htpOnly), b(shared, true);
  ASSERT_EQ(static_cast<CalmoraBayerContext*>(b.handle)->plan.cpuTiles, 2u);
  std::vector<uint16_t> byHtp = noisy, byBoth = noisy;
  ASSERT_EQ(Calmora(a.handle, &htpOnly, byHtp.data(), nullptr, nullptr), 0);
  ASSERT_EQ(Calmora(b.handle, &shared, byBoth.data(), nullptr, nullptr), kCalmoraRefused);
  // Tiles 6 and 7 write cell rows 496 .. 991 and cell columns 976 .. 1951.
  auto cpuWindow = [&](size_t i) { return (i / columns) >= 992 && (i % columns) >= 1952; };
  const double noisyDb = testing::psnr(noisy, clean, kMax14, cpuWindow);
  const double htpDb = testing::psnr(byHtp, clean, kMax14, cpuWindow);
  const double cpuDb = testing::psnr(byBoth, clean, kMax14, cpuWindow);
  // Measured: noisy 34.0 dB, HTP 44.5, CPU 42.9; the two results 45.4 dB apart.
  EXPECT_GE(cpuDb - noisyDb, 5.0) << noisyDb << " -> " << cpuDb;
  EXPECT_GE(cpuDb, htpDb - 3.0) << htpDb;
  const double apart = testing::psnr(byBoth, byHtp, kMax14, cpuWindow);
  EXPECT_GE(apart, 40.0);  // an RMS difference under 1% of the range
  EXPECT_LT(apart, 90.0);  // and the CPU did run
  double cpuMean = 0, cleanMean = 0;
  for (size_t i = 0; i < clean.size(); ++i)
    if (cpuWindow(i)) cpuMean += byBoth[i], cleanMean += clean[i];
  EXPECT_NEAR(cpuMean / cleanMean, 1.0, 0.005);
  // Outside the CPU's windows nothing was written.
  for (size_t i = 0; i < clean.size(); ++i)
    if (!cpuWindow(i)) {
      ASSERT_EQ(byBoth[i], noisy[i]) << i;
    }
}

// The grain table: mean exactly 0, the stated spread; a run that adds it stays near the run without.
TEST(CalmoraBayerDenoise, NoiseTableIsZeroMeanGrain) {
  const float* t = calmoraNoiseTable();
  double sum = 0, square = 0;
  for (uint32_t i = 0; i < kCalmoraNoiseSide * kCalmoraNoiseSide; ++i)
    sum += t[i], square += double{t[i]} * t[i];
  const double n = kCalmoraNoiseSide * kCalmoraNoiseSide;
  EXPECT_NEAR(sum / n, 0.0, 1e-9);
  EXPECT_NEAR(std::sqrt(square / n), kCalmoraNoiseSigma, 0.02 * kCalmoraNoiseSigma);

  const uint32_t rows = 600, columns = 600;
  const std::vector<uint16_t> clean = mosaicRggb(rows, columns, 41);
  ZCMParam p = params(rows, columns, 2);
  Handle plain(p);
  p.iAdd_noise = 1;
  Handle grainy(p);
  std::vector<uint16_t> a = clean, b = clean;
  ASSERT_EQ(Calmora(plain.handle, &p, a.data(), nullptr, nullptr), 0);
  ASSERT_EQ(Calmora(grainy.handle, &p, b.data(), nullptr, nullptr), 0);
  EXPECT_NE(a, b);
  EXPECT_NEAR(testing::mean(b) / testing::mean(a), 1.0, 0.002);
  EXPECT_GE(testing::psnr(b, a, kMax14), 45.0);
}

}  // namespace
}  // namespace vorta
