#include "simulator/burst.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vorta::sim {
namespace {

// Channel (0 R, 1 G, 2 B) of a sample, from the definition of the patterns: R at row p >> 1, column
// p & 1 of each cell, B diagonally opposite, G elsewhere.
int channelAt(int pattern, int x, int y) {
  const int rx = pattern & 1, ry = pattern >> 1;
  if ((x & 1) == rx && (y & 1) == ry) return 0;
  if ((x & 1) != rx && (y & 1) != ry) return 2;
  return 1;
}

float truthAt(const Truth& truth, int x, int y, int channel) {
  return truth.radiance[(static_cast<size_t>(y) * truth.width + x) * 3 + (2 - channel)];
}

// A scene without the burst's disturbances, so that frames can be predicted from the truth.
BurstConfig clean(int width = 256, int height = 192) {
  BurstConfig config;
  config.width = width;
  config.height = height;
  config.noise = false;
  config.lens_shading = 0;
  config.shake_px = 0;
  config.shake_deg = 0;
  config.moving_object = false;
  return config;
}

TEST(Simulator, DefaultsAreTheValidShot) {
  const Burst burst = simulateBurst();
  ASSERT_EQ(burst.frameCount(), 5);
  EXPECT_EQ(burst.camera_mode, 1516);
  EXPECT_EQ(burst.input.i32ImgNum, 5);
  EXPECT_EQ(burst.input.i32CameraState, ZEL_VORTA_HDR_CAMERA_STATE_AUTOMODE);
  const float evs[] = {-4, -2, 0, 0, 0};
  const ZEL_HDR_RAWINFO& ref = burst.raw_info[4];
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const KoviOFFSCREEN& image = burst.input.InputImages[i];
    EXPECT_EQ(image.u32PixelArrayFormat, 3337u);
    EXPECT_EQ(image.i32Width, 768);
    EXPECT_EQ(image.i32Height, 576);
    EXPECT_EQ(image.pi32Pitch[0], 2 * 768);
    EXPECT_EQ(image.ppu8Plane[0], reinterpret_cast<const uint8_t*>(burst.plane(i)));
    EXPECT_EQ(burst.input.InputImagesEV[i], evs[i]);

    const ZEL_HDR_RAWINFO& raw = burst.raw_info[i];
    for (int k = 0; k < 4; ++k) EXPECT_EQ(raw.blackLevel[k], 64);
    // The recomputed EV: exposure relative to the reference frame.
    const double exposure = raw.shutter * raw.sensorGain * raw.ispGain;
    EXPECT_NEAR(std::log2(exposure / (ref.shutter * ref.sensorGain * ref.ispGain)), evs[i], 1e-6);
    EXPECT_FLOAT_EQ(raw.fTotalGain, raw.sensorGain * raw.ispGain);
    EXPECT_EQ(raw.bEnableLSC, 1);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(raw.nLscChannelLength[k], 17 * 13);
      EXPECT_GE(*std::min_element(raw.fLensShadingTable[k], raw.fLensShadingTable[k] + 221), 1.0f);
    }

    const ZEL_HDR_INPUTINFO one = burst.frameInput(i);
    EXPECT_EQ(one.nCurIndex, i);
    EXPECT_EQ(one.i32ImgNum, 5);
    EXPECT_EQ(one.InputImages[0].ppu8Plane[0], image.ppu8Plane[0]);
    EXPECT_EQ(one.InputImagesEV[0], evs[i]);
  }
  // Green is the reference colour: white balance lifts red and blue, the greens keep 1.
  EXPECT_FLOAT_EQ(ref.fChannelGains[1], 1.0f);
  EXPECT_FLOAT_EQ(ref.fChannelGains[2], 1.0f);
  EXPECT_GT(ref.fChannelGains[0], 1.0f);
  EXPECT_GT(ref.fChannelGains[3], 1.0f);
  ASSERT_NE(burst.camera.pCCM, nullptr);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(burst.camera.pCCM[k], k % 4 == 0 ? 1.0f : 0.0f);
  EXPECT_EQ(burst.faces.i32FaceNum, 0);

  const auto [lo, hi] = std::minmax_element(burst.truth.radiance.begin(), burst.truth.radiance.end());
  EXPECT_FLOAT_EQ(*hi, 6.0f);  // the sun: highlights to six EV 0 whites
  EXPECT_LT(*lo, 0.01f);       // and deep shadows
}

// Every sample of a clean frame is the truth through the colour filter, exposure, black level and
// clipping, for every pattern and depth.
TEST(Simulator, SamplesAreTheTruthThroughTheSensor) {
  struct Case {
    int bits, pattern, black, pedestal;  // a black of 961 or more is on the 14-bit scale
  };
  const Case cases[] = {{10, 0, 64, 64}, {12, 1, 256, 256}, {14, 2, 1024, 1024}, {16, 3, 1024, 4096},
                        {16, 0, 0, 0},   {10, 3, 64, 64},   {10, 1, 2000, 125},  {16, 2, 900, 900}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, pattern " << c.pattern);
    BurstConfig config = clean();
    config.bits = c.bits;
    config.pattern = c.pattern;
    config.black_level = c.black;
    config.evs = {-4, 0};
    const Burst burst = simulateBurst(config);
    EXPECT_EQ(burst.input.InputImages[0].u32PixelArrayFormat, uint32_t(c.bits == 10   ? 3337
                                                                       : c.bits == 12 ? 3345
                                                                       : c.bits == 14 ? 3393
                                                                                      : 3361) +
                                                                  c.pattern);
    const int white = (1 << c.bits) - 1;
    EXPECT_EQ(burst.black_level, c.pedestal);
    const double range = white - c.pedestal;
    for (int frame = 0; frame < 2; ++frame) {
      int mismatches = 0, clipped = 0;
      for (int y = 0; y < burst.height(); ++y) {
        for (int x = 0; x < burst.width(); ++x) {
          const int ch = channelAt(c.pattern, x, y);
          const double signal =
              truthAt(burst.truth, x, y, ch) * config.sensitivity[ch] * std::exp2(config.evs[frame]);
          const double expected = std::clamp(std::round(c.pedestal + range * signal), 0.0, double(white));
          const int got = burst.at(frame, x, y);
          mismatches += std::abs(got - expected) > 1;
          clipped += got == white;
        }
      }
      EXPECT_EQ(mismatches, 0) << "frame " << frame;
      if (frame == 0) {
        EXPECT_EQ(clipped, 0) << "the sun stays below white at EV -4";
      } else {
        EXPECT_GT(clipped, 100) << "the sky and the sun clip at EV 0";
      }
    }
  }
}

// With noise and lens shading on, the mean signal of each frame follows its shutter x gains.
TEST(Simulator, ExposureRatiosFollowShutterAndGains) {
  BurstConfig config;
  config.width = 384;
  config.height = 288;
  config.shake_px = 0;
  config.shake_deg = 0;
  config.moving_object = false;
  const Burst burst = simulateBurst(config);
  const int white = (1 << config.bits) - 1, black = burst.black_level, ref = burst.truth.reference;
  const ZEL_HDR_RAWINFO& r = burst.raw_info[ref];
  for (int i = 0; i < burst.frameCount(); ++i) {
    double sum_i = 0, sum_ref = 0;
    for (int y = 0; y < burst.height(); ++y) {
      for (int x = 0; x < burst.width(); ++x) {
        const int a = burst.at(i, x, y), b = burst.at(ref, x, y);
        if (channelAt(0, x, y) != 1 || b >= white * 0.9 || a >= white * 0.9) continue;
        sum_i += a - black;
        sum_ref += b - black;
      }
    }
    const ZEL_HDR_RAWINFO& f = burst.raw_info[i];
    const double expected = (f.shutter * f.sensorGain * f.ispGain) / (r.shutter * r.sensorGain * r.ispGain);
    EXPECT_NEAR(sum_i / sum_ref / expected, 1.0, 0.01) << "frame " << i;
  }
}

// Two frames of one exposure differ by noise whose variance is that of shot noise on the truth's signal
// plus read noise (plus rounding), and whose mean is 0: the black level is unbiased.
TEST(Simulator, NoiseIsShotAndReadNoise) {
  BurstConfig config = clean(384, 288);
  config.evs = {0, 0};
  const Burst flat = simulateBurst(config);
  config.noise = true;
  const Burst noisy = simulateBurst(config);
  const double range = (1 << config.bits) - 1 - noisy.black_level;
  const double gain = config.sensor_gain * config.isp_gain;
  double sum_z2 = 0, sum_d = 0;
  long count = 0;
  for (int y = 0; y < noisy.height(); ++y) {
    for (int x = 0; x < noisy.width(); ++x) {
      const double signal = flat.at(0, x, y) - noisy.black_level;
      if (signal > 0.85 * range) continue;  // stay clear of clipping
      const double variance = signal * range * gain / config.full_well +
                              std::pow(range * config.read_noise * gain / config.full_well, 2) + 1.0 / 12;
      const double d = double(noisy.at(0, x, y)) - noisy.at(1, x, y);
      sum_z2 += d * d / (2 * variance);
      sum_d += noisy.at(0, x, y) - double(flat.at(0, x, y));
      ++count;
    }
  }
  EXPECT_NEAR(sum_z2 / count, 1.0, 0.05);
  EXPECT_NEAR(sum_d / count, 0.0, 0.05);
}

// The fall-off is what the host's grid undoes: shaded / flat = 1 / gain, the gain interpolated from the
// 17 x 13 grid with its nodes on the image's edges.
TEST(Simulator, LensShadingIsUndoneByItsGrid) {
  BurstConfig config = clean(320, 240);
  config.evs = {-2};
  const Burst flat = simulateBurst(config);
  config.lens_shading = 1;
  const Burst shaded = simulateBurst(config);
  const ZEL_HDR_RAWINFO& raw = shaded.raw_info[0];
  const int w = config.width, h = config.height;
  double worst = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double f = flat.at(0, x, y) - flat.black_level;
      if (f < 100 || flat.at(0, x, y) >= 1000) continue;
      const int colour = (((y & 1) << 1) | (x & 1)) ^ config.pattern;
      const double gx = (x + 0.5) * 16.0 / w, gy = (y + 0.5) * 12.0 / h;
      const int cx = std::min(int(gx), 15), cy = std::min(int(gy), 11);
      const double tx = gx - cx, ty = gy - cy;
      const float* g = raw.fLensShadingTable[colour];
      const double gain = (1 - ty) * ((1 - tx) * g[cy * 17 + cx] + tx * g[cy * 17 + cx + 1]) +
                          ty * ((1 - tx) * g[(cy + 1) * 17 + cx] + tx * g[(cy + 1) * 17 + cx + 1]);
      worst = std::max(worst, std::abs((shaded.at(0, x, y) - shaded.black_level) * gain / f - 1));
    }
  }
  EXPECT_LT(worst, 0.03);
  // Corners darker than the centre, red falling the most.
  EXPECT_NEAR(raw.fLensShadingTable[1][0], 2.0f, 0.05f);
  EXPECT_FLOAT_EQ(raw.fLensShadingTable[1][6 * 17 + 8], 1.0f);
  EXPECT_GT(raw.fLensShadingTable[0][0], raw.fLensShadingTable[1][0]);
  EXPECT_LT(raw.fLensShadingTable[3][0], raw.fLensShadingTable[1][0]);
}

// A frame's motion moves its content: an even shift exactly, the random shake as phase correlation
// measures it.
TEST(Simulator, ShiftsMoveTheContent) {
  BurstConfig config = clean();
  config.evs = {0, 0};
  config.motions = {{12, -8, 0}, {0, 0, 0}};
  const Burst shifted = simulateBurst(config);
  int mismatches = 0;
  for (int y = 8; y < shifted.height() - 8; ++y)
    for (int x = 0; x < shifted.width() - 12; ++x)
      mismatches += shifted.at(0, x + 12, y - 8) != shifted.at(1, x, y);
  EXPECT_EQ(mismatches, 0);
  const std::array<double, 9> m = shifted.truth.toScene(0);
  EXPECT_DOUBLE_EQ(m[2], -12);
  EXPECT_DOUBLE_EQ(m[5], 8);

  // Random shake, on the half-size sum of each 2x2 cell.
  BurstConfig shaky = clean(384, 288);
  shaky.evs = {-2, 0, 0};
  shaky.shake_px = 4;
  shaky.shake_deg = 0.1f;
  const Burst burst = simulateBurst(shaky);
  const auto half = [&](int frame) {
    cv::Mat out(burst.height() / 2, burst.width() / 2, CV_64F);
    for (int y = 0; y < out.rows; ++y)
      for (int x = 0; x < out.cols; ++x)
        out.at<double>(y, x) =
            std::min(burst.at(frame, 2 * x, 2 * y) + burst.at(frame, 2 * x + 1, 2 * y) +
                         burst.at(frame, 2 * x, 2 * y + 1) + burst.at(frame, 2 * x + 1, 2 * y + 1),
                     3000);
    return out;
  };
  cv::Mat window;
  cv::createHanningWindow(window, cv::Size(burst.width() / 2, burst.height() / 2), CV_64F);
  const cv::Mat reference = half(2);
  for (int frame = 0; frame < 2; ++frame) {
    const cv::Point2d measured = cv::phaseCorrelate(reference, half(frame), window);
    const FrameMotion& truth = burst.truth.motions[frame];
    EXPECT_NEAR(2 * measured.x, truth.dx, 0.6) << "frame " << frame;
    EXPECT_NEAR(2 * measured.y, truth.dy, 0.6) << "frame " << frame;
    EXPECT_LE(std::abs(truth.dx), 4);
    EXPECT_LE(std::abs(truth.rotation_deg), 0.1);
  }
  EXPECT_EQ(burst.truth.motions[2].dx, 0);
}

// A rotated and shifted frame shows the scene as its documented motion says: toScene inverts
// p = c + R(angle) (q - c) + shift, and the frame's green samples are the truth resampled through it.
TEST(Simulator, RotationFollowsTheDocumentedMotion) {
  BurstConfig config = clean();
  config.evs = {0, 0};
  config.motions = {{3.5, -2.25, 3.0}, {0, 0, 0}};
  const Burst burst = simulateBurst(config);
  const int w = burst.width(), h = burst.height();
  const std::array<double, 9> m = burst.truth.toScene(0);
  const double a = 3.0 * std::acos(-1.0) / 180, cx = 0.5 * w, cy = 0.5 * h, qx = 40, qy = 150;
  const double px = cx + std::cos(a) * (qx - cx) - std::sin(a) * (qy - cy) + 3.5;
  const double py = cy + std::sin(a) * (qx - cx) + std::cos(a) * (qy - cy) - 2.25;
  EXPECT_NEAR(m[0] * px + m[1] * py + m[2], qx, 1e-9);
  EXPECT_NEAR(m[3] * px + m[4] * py + m[5], qy, 1e-9);

  cv::Mat green(h, w, CV_32F), map_x(h, w, CV_32F), map_y(h, w, CV_32F);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      green.at<float>(y, x) = truthAt(burst.truth, x, y, 1);
      // Pixel centres are at half-integers; remap samples at whole ones.
      map_x.at<float>(y, x) = static_cast<float>(m[0] * (x + 0.5) + m[1] * (y + 0.5) + m[2] - 0.5);
      map_y.at<float>(y, x) = static_cast<float>(m[3] * (x + 0.5) + m[4] * (y + 0.5) + m[5] - 0.5);
    }
  }
  cv::Mat predicted;
  cv::remap(green, predicted, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  const double range = (1 << config.bits) - 1 - burst.black_level;
  double error = 0;
  int count = 0;
  for (int y = 12; y < h - 12; ++y) {
    for (int x = 12; x < w - 12; ++x) {
      if (channelAt(config.pattern, x, y) != 1 || predicted.at<float>(y, x) > 0.9f) continue;
      error += std::abs((burst.at(0, x, y) - burst.black_level) / range - predicted.at<float>(y, x));
      ++count;
    }
  }
  EXPECT_LT(error / count, 0.003);
}

// Frames differ from the reference exactly where their motion mask says the object moved.
TEST(Simulator, MotionMasksCoverTheMovingObject) {
  BurstConfig config = clean();
  config.evs = {0, 0, 0};
  config.moving_object = true;
  const Burst burst = simulateBurst(config);
  const Truth& truth = burst.truth;
  ASSERT_EQ(truth.reference, 2);
  for (int frame = 0; frame < 3; ++frame) {
    int marked = 0, differing = 0, outside = 0;
    for (int y = 0; y < burst.height(); ++y) {
      for (int x = 0; x < burst.width(); ++x) {
        const bool mask = truth.motion_masks[frame][static_cast<size_t>(y) * burst.width() + x] == 255;
        const bool differs = burst.at(frame, x, y) != burst.at(2, x, y);
        marked += mask;
        differing += differs;
        outside += differs && !mask;
      }
    }
    EXPECT_EQ(outside, 0) << "frame " << frame;
    if (frame == 2) {
      EXPECT_EQ(marked, 0);
    } else {
      const double radius = 0.045 * burst.height();  // the object's
      EXPECT_GT(marked, 3.14 * radius * radius) << "frame " << frame;
      EXPECT_GT(differing, marked / 2) << "frame " << frame;
    }
  }
}

TEST(Simulator, SeedDecidesEverything) {
  BurstConfig config;
  config.width = 128;
  config.height = 96;
  const Burst a = simulateBurst(config), b = simulateBurst(config);
  config.seed = 2;
  const Burst c = simulateBurst(config);
  const size_t samples = size_t(a.width()) * a.height();
  for (int i = 0; i < a.frameCount(); ++i) {
    EXPECT_TRUE(std::equal(a.plane(i), a.plane(i) + samples, b.plane(i))) << "frame " << i;
    EXPECT_FALSE(std::equal(a.plane(i), a.plane(i) + samples, c.plane(i))) << "frame " << i;
  }
}

uint64_t fnv1a(uint64_t hash, const void* data, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) hash = (hash ^ static_cast<const uint8_t*>(data)[i]) * 0x100000001b3ull;
  return hash;
}

// The same seed gives the same bytes on every machine and thread count: tests may compare results that
// follow from a burst with constants. Changing the scene or the sensor changes this value on purpose.
TEST(Simulator, BurstBytesAreTheSameEverywhere) {
  BurstConfig config;
  config.width = 96;
  config.height = 64;
  config.face = true;
  const Burst burst = simulateBurst(config);
  uint64_t hash = 0xcbf29ce484222325ull;
  for (int i = 0; i < burst.frameCount(); ++i) {
    hash = fnv1a(hash, burst.plane(i), size_t(burst.pitch()) * burst.height());
    hash = fnv1a(hash, burst.truth.motion_masks[i].data(), burst.truth.motion_masks[i].size());
    hash = fnv1a(hash, &burst.raw_info[i], sizeof(ZEL_HDR_RAWINFO));
  }
  hash = fnv1a(hash, burst.truth.radiance.data(), burst.truth.radiance.size() * sizeof(float));
  EXPECT_EQ(hash, 0x8538fd0ceea311fbull) << std::hex << hash;
}

TEST(Simulator, FaceAndPaddedPitch) {
  BurstConfig config = clean();
  config.face = true;
  config.pitch_bytes = 2 * config.width + 64;
  config.evs = {0};
  const Burst burst = simulateBurst(config);
  EXPECT_EQ(burst.pitch(), 2 * config.width + 64);
  ASSERT_EQ(burst.faces.i32FaceNum, 1);
  const __tag_rect face = burst.faces.pFaceRects[0];
  EXPECT_LT(face.left, face.right);
  EXPECT_LT(face.top, face.bottom);
  // Skin in the middle of the face: red above green above blue.
  const int cx = (face.left + face.right) / 2, cy = (face.top + face.bottom) / 2 + 10;
  EXPECT_GT(truthAt(burst.truth, cx, cy, 0), truthAt(burst.truth, cx, cy, 1));
  EXPECT_GT(truthAt(burst.truth, cx, cy, 1), truthAt(burst.truth, cx, cy, 2));
}

TEST(Simulator, RejectsWhatNoSensorProduces) {
  const auto with = [](auto change) {
    BurstConfig config = clean(64, 48);
    change(config);
    return config;
  };
  const BurstConfig bad[] = {
      with([](BurstConfig& c) { c.bits = 11; }),
      with([](BurstConfig& c) { c.pattern = 4; }),
      with([](BurstConfig& c) { c.evs.assign(21, 0.0f); }),
      with([](BurstConfig& c) { c.evs.clear(); }),
      with([](BurstConfig& c) { c.width = 63; }),
      with([](BurstConfig& c) { c.pitch_bytes = 100; }),
      with([](BurstConfig& c) { c.black_level = 16383; }),  // 1023 in 10-bit samples: the white
      with([](BurstConfig& c) {
        c.motions = {{1, 1, 0}};
      }),
      with([](BurstConfig& c) { c.reference = 5; }),
      with([](BurstConfig& c) {
        c.motions = {{0, 0, 46}};
        c.evs = {0};
      }),
  };
  for (const BurstConfig& config : bad) EXPECT_THROW(simulateBurst(config), std::invalid_argument);
}

}  // namespace
}  // namespace vorta::sim
