/*
 * Pins the retinex tone mapper down to its integers. The first tests check the two lookup curves
 * and the effect of gain and contrast on simple images. RetinexReference then repeats the
 * computation in scalar steps: log luminance, a smoothed mean and deviation, a gain looked up per
 * pixel and a final tone table. The last test runs both on noisy ramps at three bit depths and
 * accepts no difference. apply_retinex works in place, so tests clone what they need afterwards.
 */
#include "stages/fusion/retinex.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace vorta {
namespace {

TEST(RetinexCurves, KeepTheirRowsAndInvertEachOther) {
  const int xs[] = {0, 16, 64, 256, 1024, 2048, 4096, 6144, 8192, 10240, 12288, 14336, 16383};
  const int lin[] = {0, 8, 36, 136, 436, 716, 1307, 2166, 3301, 4984, 7757, 11521, 16383};
  const int out[] = {0, 16, 96, 512, 3202, 5892, 9286, 11270, 12549, 13701, 14660, 15556, 16383};
  for (size_t i = 0; i < std::size(xs); ++i) {
    EXPECT_EQ(retinex_lin_curve()[xs[i]], lin[i]) << xs[i];
    EXPECT_EQ(retinex_out_curve()[xs[i]], out[i]) << xs[i];
  }
  int worst = 0;
  for (int x = 1; x < kRetinexCurveSize; ++x) {
    EXPECT_GE(retinex_lin_curve()[x], retinex_lin_curve()[x - 1]);
    EXPECT_GE(retinex_out_curve()[x], retinex_out_curve()[x - 1]);
    // The round trip is not exact: 16 goes to 8 and back to 0, which is 16 off. Neither curve
    // falls and both end at 16383, so a value of one is a valid index into the other.
    worst = std::max(worst, std::abs(retinex_out_curve()[retinex_lin_curve()[x]] - x));
  }
  EXPECT_LE(worst, 49);
  EXPECT_EQ(retinex_lin_curve()[5], 2);  // slope 1/2 at the dark end
}

TEST(RetinexCurves, OutputRisesInStepsOfFourAtTheDarkEnd) {
  struct Run {
    int from, to, value;
  };
  for (const Run r : {Run{0, 8, 0}, Run{9, 9, 4}, Run{10, 10, 8}, Run{11, 11, 12}, Run{12, 20, 16}})
    for (int x = r.from; x <= r.to; ++x) EXPECT_EQ(retinex_out_curve()[x], r.value) << x;
  for (int x = 1; x < 256; ++x) {
    const int rise = retinex_out_curve()[x] - retinex_out_curve()[x - 1];
    EXPECT_TRUE(rise == 0 || rise == 4) << x << " rises by " << rise;
  }
}

cv::Mat scene() {
  cv::Mat img(48, 64, CV_16SC1);
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x)
      img.at<int16_t>(y, x) = static_cast<int16_t>(x < 32 ? 600 + 20 * y : 9000 + 40 * (x - 32));
  return img;
}

TEST(Retinex, NoGainOnlyRoundTripsTheCurves) {
  cv::Mat img = scene();
  const cv::Mat orig = img.clone();
  // Zero length leaves each gain at 1 and zero contrast leaves the tone table equal to the output
  // curve, so only the two lookups remain.
  apply_retinex(img, 0, 0, 14);
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x) {
      const int v = orig.at<int16_t>(y, x);
      EXPECT_EQ(img.at<int16_t>(y, x), retinex_out_curve()[retinex_lin_curve()[v]]);
    }
}

TEST(Retinex, LiftsShadowsAndLeavesHighlights) {
  cv::Mat img = scene();
  const cv::Mat orig = img.clone();
  apply_retinex(img, 15, 0, 14);
  // The curves alone already shift values, so the gain is judged against a run without gain and
  // not against the input.
  const cv::Mat plain = [&] {
    cv::Mat p = orig.clone();
    apply_retinex(p, 0, 0, 14);
    return p;
  }();
  // Dark side: brighter than without gain. Above 192/256 of full scale the gain is 1.
  EXPECT_GT(cv::mean(img(cv::Rect(0, 0, 32, 48)))[0], cv::mean(plain(cv::Rect(0, 0, 32, 48)))[0] + 50);
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x)
      if (orig.at<int16_t>(y, x) > 12288) {
        EXPECT_EQ(img.at<int16_t>(y, x), plain.at<int16_t>(y, x));
      }
}

TEST(Retinex, ContrastBendsTheCurve) {
  // The first curve takes 1474 below 2948, where contrast bends the tone table down, and 9666
  // above it, where the table bends up.
  cv::Mat dark(8, 8, CV_16UC1, cv::Scalar(1474)), mid(8, 8, CV_16UC1, cv::Scalar(9666));
  cv::Mat dark0 = dark.clone(), mid0 = mid.clone();
  apply_retinex(dark, 0, 100, 14);
  apply_retinex(mid, 0, 100, 14);
  apply_retinex(dark0, 0, 0, 14);
  apply_retinex(mid0, 0, 0, 14);
  EXPECT_LT(dark.at<uint16_t>(4, 4), dark0.at<uint16_t>(4, 4));
  EXPECT_GT(mid.at<uint16_t>(4, 4), mid0.at<uint16_t>(4, 4));
}

// The tone mapper written out step by step, in its plain scalar form, with OpenCV's own pyramid.
class RetinexReference {
 public:
  RetinexReference(int toneLength, int toneContrast, int bits)
      : toneLength_(toneLength), toneContrast_(toneContrast), bits_(bits) {}

  cv::Mat run(const cv::Mat& img) {
    const int rows = img.rows, cols = img.cols, shift = 14 - bits_;
    const uint16_t* lin = retinex_lin_curve();
    // Log table, then the log luminance quantised to 12 bits.
    for (int i = 0; i < 4096; ++i)
      L[i] = static_cast<uint16_t>(std::rint(1024.0 * std::log((lin[4 * i] >> 2) + 30)));
    cv::Mat logI(rows, cols, CV_32S), meanI, varI, scale(rows, cols, CV_32S);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) logI.at<int>(y, x) = L[(img.at<uint16_t>(y, x) << shift) >> 2];
    // The average truncates in each row and again over the rows, which can differ from dividing
    // one grand total, so both divisions have to stay.
    int64_t rowSum = 0;
    for (int y = 0; y < rows; ++y) {
      int32_t sum = 0;
      for (int x = 0; x < cols; ++x) sum += logI.at<int>(y, x);
      rowSum += sum / cols;
    }
    const int32_t avg = static_cast<int32_t>(rowSum / rows);
    // Moves the average halfway towards 6345.16 and adds 512: an average of 5345 gives 5345 + 1012
    // = 6357, so the centred logs then average about -1012.
    const int32_t target = avg + static_cast<int32_t>(std::trunc((6345.158786861589 - avg) * 0.5 + 512.0));
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) logI.at<int>(y, x) = sat16(logI.at<int>(y, x) - target);
    meanI = blend(logI);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const int32_t d = logI.at<int>(y, x) - meanI.at<int>(y, x);
        scale.at<int>(y, x) = std::min((d * d) >> 10, 32767);
      }
    varI = blend(scale);
    for (int i = 0; i < 65536; ++i)
      S[i] = static_cast<uint16_t>(std::lround(std::sqrt(1024.0f * static_cast<float>(i))));
    int64_t devSum = 0;
    for (int y = 0; y < rows; ++y) {
      int32_t sum = 0;
      for (int x = 0; x < cols; ++x) {
        int& v = varI.at<int>(y, x);
        // The floor of 64 holds the deviation at sqrt(1024 * 64) = 256 or more, so flat areas
        // cannot blow up the division that follows.
        v = S[std::max(static_cast<int>(static_cast<uint16_t>(v)), 64)];
        sum += static_cast<int16_t>(v);
      }
      devSum += sum / cols;
    }
    const int32_t m = static_cast<int32_t>(devSum / rows);
    for (int i = 1; i < 65535; ++i) R[i] = static_cast<int32_t>(524288u / static_cast<uint32_t>(i));
    R[65535] = 8;
    const int32_t sigma = static_cast<int32_t>(std::trunc(1024.0 * std::sqrt(m / 1024.0)));
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const int32_t a = logI.at<int>(y, x), b = meanI.at<int>(y, x), c = R[varI.at<int>(y, x)];
        // The shifts cancel the 2^19 in R and leave (a - b) * sigma / deviation. With a - b = 100,
        // sigma = 512 and a deviation of 256: 51200 >> 4 = 3200, times 2048, >> 15 gives 200.
        // Subtracting a then raises the gain index of dark pixels.
        const int32_t p = ((a - b) * sigma) >> 4;
        const int64_t q = static_cast<int64_t>(p) * c;
        fits32 = fits32 && q >= INT32_MIN && q <= INT32_MAX;  // where the 32-bit rule holds
        scale.at<int>(y, x) = sat16((q >> 15) - a);
      }
    buildTables();
    cv::Mat out = img.clone();
    const int lo = 96 << (bits_ - 8), hi = 192 << (bits_ - 8);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const int v = static_cast<int16_t>(img.at<uint16_t>(y, x));
        const int32_t yl = lin[v << shift];
        int32_t g = 1024;
        if (v <= hi) {
          // The cast sends a negative index to the upper half of the table: -1 reads entry 65535.
          g = G[static_cast<uint16_t>(scale.at<int>(y, x))];
          // Fades the gain to 1 between lo and hi. At 14 bits these are 6144 and 12288, so a gain
          // of 2048 at v = 9216 becomes 1024 * 3072 / 6144 + 1024 = 1536.
          if (v > lo) g = (g - 1024) * (hi - v) / (hi - lo) + 1024;
        }
        const int32_t r = std::clamp((g * yl) >> 10, 0, 16383);
        out.at<uint16_t>(y, x) = static_cast<uint16_t>(T[r] >> shift);
      }
    return out;
  }

  uint16_t L[4096];
  uint16_t S[65536];
  int32_t R[65536] = {};
  int wf0 = 0, wc0 = 0;
  bool fits32 = true;

 private:
  static int32_t sat16(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, -32768, 32767)); }

  cv::Mat blend(const cv::Mat& src32) {
    cv::Mat src;
    // The conversion makes a new image, so the blending below, which also overwrites level 0,
    // leaves the caller's data alone.
    src32.convertTo(src, CV_16S);
    int n = 1;
    for (int side = std::min(src.rows, src.cols); side > 1; side = (side + 1) / 2) ++n;
    std::vector<cv::Mat> pyr;
    cv::buildPyramid(src, pyr, n - 1, cv::BORDER_REFLECT_101);
    for (int i = 0; i <= n - 2; ++i) {
      const int j = n - 2 - i;
      // The share of the finer level falls from step to step, 921 of 1024 at the coarsest pair and
      // 599 at the next, so the smooth part gains weight towards full size.
      const float alpha = static_cast<float>(std::pow(static_cast<double>(0.65f), i)) * 0.9f;
      const int32_t wf = static_cast<int32_t>(1024.0f * alpha),
                    wc = static_cast<int32_t>(1024.0f * (1.0f - alpha));
      if (i == 0) wf0 = wf, wc0 = wc;
      cv::Mat up;
      cv::pyrUp(pyr[j + 1], up, pyr[j].size(), cv::BORDER_REFLECT_101);
      for (int y = 0; y < up.rows; ++y)
        for (int x = 0; x < up.cols; ++x)
          pyr[j].at<int16_t>(y, x) =
              static_cast<int16_t>((wf * pyr[j].at<int16_t>(y, x) + wc * up.at<int16_t>(y, x)) >> 10);
    }
    cv::Mat out;
    pyr[0].convertTo(out, CV_32S);
    return out;
  }

  void buildTables() {
    for (int k = 0; k < 65536; ++k) G[k] = 1024;
    if (toneLength_ > 0) {
      const double A = (toneLength_ * 1.33) * 0.02;
      const double gmax = std::min(std::trunc(1024.0 * std::exp(A)), 65535.0);
      const double s = 1024.0 * std::pow(A + 0.0625, 0.25);
      double p = 1024, nGain = 1024;
      for (int k = 1; k <= 32767; ++k) {
        // Once p reaches gmax, the rest of the table repeats the last pair of gains. A length of
        // 15 gives A = 0.399 and gmax = 1526.
        if (p < gmax) {
          const double e = std::exp(A * std::tanh(k / s));
          p = std::min(std::trunc(1024.0 * e + 0.5), 65535.0);
          nGain = std::trunc(1024.0 / e + 0.5);
        }
        G[k] = static_cast<uint16_t>(p);
        G[65536 - k] = static_cast<uint16_t>(nGain);
      }
      // Index -32768 has no positive counterpart in the loop, so it copies the entry of -32767.
      G[32768] = G[32769];
    }
    // Adding and removing 1 rounds kc as a float, and the truncation to int below can depend on
    // that last bit.
    const float kc = (1.0f + 0.005f * static_cast<float>(toneContrast_)) - 1.0f;
    for (int i = 0; i < 16384; ++i) {
      // Both bends are zero at the ends of their ranges, 0 and 2948 or 2949 and 16383, so black
      // and white stay put. Contrast 100 makes kc 0.5: 1474 reads entry 737 and 9666 reads 13024.
      // At 200 the latter reaches 16383, the last entry, so that is the largest contrast the table
      // allows.
      const int t = i > 2948 ? i + static_cast<int>(kc * static_cast<float>(6717 - std::abs(i - 9666)))
                             : i - static_cast<int>(kc * static_cast<float>(1474 - std::abs(i - 1474)));
      T[i] = retinex_out_curve()[t];
    }
  }

  int toneLength_, toneContrast_, bits_;
  uint16_t G[65536];
  uint16_t T[16384];
};

TEST(Retinex, EveryStepFollowsItsIntegerRulesBitForBit) {
  struct Case {
    int rows, cols, toneLength, toneContrast, bits;
  };
  uint32_t state = 12345;
  for (const Case c : {Case{48, 64, 15, 0, 14}, Case{37, 53, 40, 120, 14}, Case{29, 41, 25, -80, 12},
                       Case{64, 23, 8, 200, 10}}) {
    // Smooth ramps with noise and a bright block, to reach every fade branch.
    cv::Mat img(c.rows, c.cols, CV_16UC1);
    const int maxv = (1 << c.bits) - 1;
    for (int y = 0; y < c.rows; ++y)
      for (int x = 0; x < c.cols; ++x) {
        state = state * 1664525u + 1013904223u;
        const int ramp = (x * maxv) / c.cols;
        // In the bright block only the low six bits count, so it stays within 63 of full scale.
        // Even at 10 bits that is 960 or more, above the 768 where the gain becomes 1.
        const int noise = static_cast<int>(state >> 24) - 128;
        const int v =
            (y > c.rows / 2 && x > c.cols / 2) ? maxv - (noise & 63) : ramp + noise * (maxv >> 8) / 16;
        img.at<uint16_t>(y, x) = static_cast<uint16_t>(std::clamp(v, 0, maxv));
      }
    // The tables take about 550 KB, so the object lives on the heap and not on the stack.
    auto reference = std::make_unique<RetinexReference>(c.toneLength, c.toneContrast, c.bits);
    const cv::Mat expected = reference->run(img);
    // The tables' worked values.
    EXPECT_EQ(reference->L[0], 3483);
    EXPECT_EQ(reference->L[4095], 8524);
    EXPECT_EQ(reference->S[65535], 8192);
    EXPECT_EQ(reference->wf0, 921);
    EXPECT_EQ(reference->wc0, 102);
    EXPECT_TRUE(reference->fits32);
    cv::Mat got = img.clone();
    apply_retinex(got, c.toneLength, c.toneContrast, c.bits);
    EXPECT_EQ(cv::countNonZero(got != expected), 0)
        << c.rows << "x" << c.cols << " tone_length " << c.toneLength << " tone_contrast " << c.toneContrast;
  }
}

}  // namespace
}  // namespace vorta
