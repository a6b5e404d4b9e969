/*
 * Tone-maps a luminance image in place through a per-pixel gain worked out in fixed-point
 * logarithms, where 1024 stands for 1.0. apply_retinex builds an object for one image; its apply
 * fills scale_ with a log gain, builds the gain and tone tables, then rewrites the pixels through
 * them. The log gain depends on strict order: log image, shift by a target level, local mean,
 * local variance, deviation, score. Buffers change meaning on the way: scale_ holds squared
 * contrasts before the gain, and varI_ holds variances before deviations.
 */
#include "stages/fusion/retinex.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <vector>

#include "stages/fusion/fusion_base.h"
#include "stages/fusion/pyramid_stripes.h"

namespace vorta {
namespace {

constexpr int kLogTableSize = 4096;
// Added before the logarithm, so a zero sample gives 1024 ln 30, about 3483, instead of minus
// infinity.
constexpr int kLogOffset = 30;
constexpr double kTargetLog = 6345.158786861589;  // 1024 ln 491
// The fade limits are 8-bit codes that apply shifts up to the image's depth: at 10 bits, 96 and
// 192 become 384 and 768.
constexpr int kFadeStart = 96;
constexpr int kFadeEnd = 192;
// Floor of the local variance. The smallest deviation is then sqrt(1024 * 64) = 256, which bounds
// the amplification of flat areas and keeps index 0 of the reciprocal table out of use.
constexpr int kMinVariance = 64;
constexpr int kMax14 = 16383;
constexpr float kLevelDecay = 0.65f;
constexpr float kBaseWeight = 0.9f;

// The integer division drops the remainder before the conversion: 255 rows give 0, 600 give 2.
double rowStripes(int rows) { return static_cast<double>(rows / 256); }

int16_t sat16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }

// The integer mean of the rows' integer means, added up on the calling thread.
int32_t meanOfMeans(const std::vector<int32_t>& rowMean) {
  // Each mean fits 16 bits, so the 32-bit total holds for up to 65536 rows.
  int32_t total = 0;
  for (int32_t v : rowMean) total += v;
  return rowMean.empty() ? 0 : total / static_cast<int32_t>(rowMean.size());
}

// The sum fits 32 bits for up to 65536 columns; the quotient truncates toward zero, and a row
// without columns counts as 0.
int32_t rowMean(const int16_t* row, int cols) {
  int32_t sum = 0;
  for (int x = 0; x < cols; ++x) sum += row[x];
  return cols ? sum / cols : 0;
}

constexpr const char* kTypeCheck =
    "src.type() == ((3) | ((1 - 1) << 3)) || src.type() == ((2) | ((1 - 1) << 3))";

// The tone mapper's 16-bit type check, reported as its own source reports it.
void checkType(const cv::Mat& src, const char* function, int line) {
  if (src.type() != CV_16UC1 && src.type() != CV_16SC1)
    mqv::assertFailed(kTypeCheck, function, "yul/retinex", line);
}

// A multi-scale mean of src: from the second-coarsest level down, each level is mixed with the
// up-sampled coarser one, the coarser one weighing more at every finer level.
void alpha_blend(const cv::Mat& src, cv::Mat& dst, float decay, float baseWeight) {
  const int n = fusion::fullPyramidDepth(std::min(src.rows, src.cols));
  if (n == 1) {
    src.copyTo(dst);  // nothing to average over: the mean is the image itself
    return;
  }
  std::vector<cv::Mat> pyr;
  fusion::buildPyramidRows(src, pyr, n - 1);
  for (int i = 0; i <= n - 2; ++i) {
    const int j = n - 2 - i;
    const float alpha = static_cast<float>(std::pow(static_cast<double>(decay), i)) * baseWeight;
    // Both weights are truncated, so they can add up to 1023 instead of 1024: the first pass takes
    // 921 of the level and 102 of the coarser one, the next 599 and 424.
    const int32_t wf = static_cast<int32_t>(1024.0f * alpha);
    const int32_t wc = static_cast<int32_t>(1024.0f * (1.0f - alpha));
    // The memory of dst doubles as scratch for every up-sampled level, so it must already be
    // continuous 16-bit storage of src's size.
    cv::Mat up(pyr[j].size(), CV_16SC1, dst.data);
    fusion::pyrUpRows(pyr[j + 1], up, pyr[j].size());
    // A coarser result overwrites its own pyramid level, where the next pass up-samples it. At
    // level 0 it replaces the up-sampled data instead, which already lies in dst.
    cv::Mat& out = j > 0 ? pyr[j] : up;
    const cv::Mat& level = pyr[j];
    fusion::parallelRows(0, level.rows, fusion::pixelStripes(level.total()), [&](int begin, int end) {
      for (int y = begin; y < end; ++y) {
        const int16_t* f = level.ptr<int16_t>(y);
        const int16_t* c = up.ptr<int16_t>(y);
        int16_t* o = out.ptr<int16_t>(y);
        for (int x = 0; x < level.cols; ++x) o[x] = static_cast<int16_t>((wf * f[x] + wc * c[x]) >> 10);
      }
    });
  }
}

// logI = L[(src << shift) >> 2]: each sample taken to 14 bits, then to the table's 12.
void calc_logI(const cv::Mat& src, cv::Mat& logI, const uint16_t* logTable, int32_t shift) {
  const int cols = src.cols;
  fusion::parallelRows(0, src.rows, rowStripes(src.rows), [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      const uint16_t* s = src.ptr<uint16_t>(y);
      int16_t* l = logI.ptr<int16_t>(y);
      // Capping at 16383 keeps the index within the table's last entry, 4095. At 10 bits a sample
      // of 600 becomes 9600 and reads entry 2400.
      for (int x = 0; x < cols; ++x)
        l[x] = static_cast<int16_t>(logTable[(std::min<int>(s[x] << shift, kMax14)) >> 2]);
    }
  });
}

// Subtracts value from every log luminance, saturated to 16 bits.
void adjust_meanLogI(cv::Mat& logI, int32_t value) {
  const int cols = logI.cols;
  fusion::parallelRows(0, logI.rows, rowStripes(logI.rows), [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      int16_t* l = logI.ptr<int16_t>(y);
      for (int x = 0; x < cols; ++x) l[x] = sat16(int64_t{l[x]} - value);
    }
  });
}

// Replaces each variance in place by its deviation S[max(v, 64)] and returns their mean of row means;
// each row's mean is taken as it is written.
int32_t calc_logI_mean2(cv::Mat& var, const uint16_t* S) {
  const int cols = var.cols;
  std::vector<int32_t> deviationMeans(var.rows);
  fusion::parallelRows(0, var.rows, rowStripes(var.rows), [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      uint16_t* v = var.ptr<uint16_t>(y);
      for (int x = 0; x < cols; ++x) v[x] = S[std::max<int>(v[x], kMinVariance)];
      deviationMeans[y] = rowMean(var.ptr<int16_t>(y), cols);
    }
  });
  return meanOfMeans(deviationMeans);
}

// The log gain: the local contrast logI - meanI over the local deviation std, scaled to the global
// deviation sigma and centred on the target level.
void genetate_score(const cv::Mat& logI, const cv::Mat& meanI, cv::Mat& scale, const cv::Mat& std,
                    const int32_t* reciprocal, int32_t sigma) {
  const int cols = logI.cols;
  fusion::parallelRows(
      0, logI.rows, fusion::pixelStripes(int64_t{logI.rows} * cols), [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
          const int16_t* a = logI.ptr<int16_t>(y);
          const int16_t* b = meanI.ptr<int16_t>(y);
          const uint16_t* d = std.ptr<uint16_t>(y);
          int16_t* s = scale.ptr<int16_t>(y);
          // The shifts by 4 and 15 together undo the 2^19 in the reciprocal, leaving contrast *
          // sigma / deviation. With a = 300, b = 100, sigma = 512 and d = 256 that is 200 * 512 >>
          // 4 = 6400, then 6400 * 2048 >> 15 = 400.
          for (int x = 0; x < cols; ++x) {
            // Products are taken in 64 bits: a contrast of the full log range against the smallest
            // deviation would not fit 32.
            const int64_t normalised = ((int64_t{a[x] - b[x]} * sigma) >> 4) * reciprocal[d[x]] >> 15;
            // logI is already relative to the target level, so taking a[x] off cancels the pixel's
            // own distance from it; the example above ends as a gain of 100.
            s[x] = sat16(normalised - a[x]);
          }
        }
      });
}

class Retinex {
 public:
  // Virtual because apply_retinex destroys the implementation through a pointer to this base.
  virtual ~Retinex() = default;
  virtual void apply() = 0;
};

class RetinexImpl final : public Retinex {
 public:
  RetinexImpl(cv::Mat& src, int tone_length, int tone_contrast, int bits)
      : src_(src), bits_(bits), tone_length_(tone_length), tone_contrast_(tone_contrast) {
    checkType(src, "RetinexImpl", 391);
    // The lower bound keeps the fade shifts by bits - 8 from going negative, the upper one the
    // shifts by 14 - bits.
    FUSION_CHECK(bits >= 8 && bits <= 14);
    logI_.create(src.size(), CV_16SC1);
    varI_.create(src.size(), CV_16SC1);
    meanI_.create(src.size(), CV_16SC1);
    scale_.create(src.size(), CV_16SC1);
  }

  void apply() override {
    FUSION_LOG(2, "RetinexImpl:tone_length=%d,tone_contrast=%d", tone_length_, tone_contrast_);
    calcRetinexLogGain();
    calcToneLUT();
    const int shift = 14 - bits_;
    const int maxv = (1 << bits_) - 1;
    const int lo = kFadeStart << (bits_ - 8);
    const int hi = kFadeEnd << (bits_ - 8);
    const uint16_t* lin = retinex_lin_curve();
    fusion::parallelRows(0, src_.rows, rowStripes(src_.rows), [&](int begin, int end) {
      for (int y = begin; y < end; ++y) {
        uint16_t* row = src_.ptr<uint16_t>(y);
        const int16_t* gain = scale_.ptr<int16_t>(y);
        for (int x = 0; x < src_.cols; ++x) {
          // Read as signed, so a sample with its top bit set counts as negative and becomes 0; the
          // upper clamp keeps v << shift inside the 14-bit curve.
          const int v = std::clamp<int>(static_cast<int16_t>(row[x]), 0, maxv);
          const int32_t yl = lin[v << shift];
          int32_t g = 1024;
          if (v <= hi) {
            // The signed log gain is used as an unsigned index, so -k lands on entry 65536 - k,
            // where calcToneLUT puts the attenuations.
            g = gainTable_[static_cast<uint16_t>(gain[x])];
            // Fades linearly from the full gain at lo to 1024, which is unity, at hi. At 10 bits,
            // v = 576 with g = 2048 gives 1024 * 192 / 384 + 1024 = 1536.
            if (v > lo) g = (g - 1024) * (hi - v) / (hi - lo) + 1024;
          }
          // The product stays below 2^31 even for the largest gain, 65535, times 16383.
          const int32_t r = std::clamp((g * yl) >> 10, 0, kMax14);
          row[x] = static_cast<uint16_t>(toneTable_[r] >> shift);
        }
      }
    });
  }

 private:
  void calcRetinexLogGain() {
    const uint16_t* lin = retinex_lin_curve();
    std::vector<uint16_t> logTable(kLogTableSize);
    for (int i = 0; i < kLogTableSize; ++i) {
      const double v = std::rint(1024.0 * std::log(static_cast<double>((lin[4 * i] >> 2) + kLogOffset)));
      logTable[i] = static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0));
    }
    const int rows = src_.rows;
    const int cols = src_.cols;
    calc_logI(src_, logI_, logTable.data(), 14 - bits_);

    const int32_t avg = calc_avgLum(logI_);
    // The reference level lies halfway from the average to kTargetLog, plus 512, half a unit of
    // natural logarithm. An average of 5345 gives 5345 + 1012 = 6357.
    const int32_t target = avg + static_cast<int32_t>((kTargetLog - avg) * 0.5 + 512.0);
    adjust_meanLogI(logI_, target);

    alpha_blend(logI_, meanI_, kLevelDecay, kBaseWeight);
    const double pixelStripes = fusion::pixelStripes(int64_t{rows} * cols);
    fusion::parallelRows(0, rows, pixelStripes, [&](int begin, int end) {
      for (int y = begin; y < end; ++y) {
        const int16_t* a = logI_.ptr<int16_t>(y);
        const int16_t* b = meanI_.ptr<int16_t>(y);
        int16_t* s = scale_.ptr<int16_t>(y);
        for (int x = 0; x < cols; ++x) {
          // Squaring doubles the 10 fraction bits and the shift takes them off again, so a
          // contrast of 1024 gives a variance of 1024. The cap keeps the result positive in the
          // signed buffer.
          const int32_t d = a[x] - b[x];
          s[x] = static_cast<int16_t>(std::min((d * d) >> 10, 32767));
        }
      }
    });
    alpha_blend(scale_, varI_, kLevelDecay, kBaseWeight);

    std::vector<uint16_t> sqrtTable(65536);
    // The factor 1024 keeps the root in the same scale: a variance of 256, or 0.25, gives 512, or
    // 0.5.
    for (int i = 0; i < 65536; ++i) sqrtTable[i] = static_cast<uint16_t>(std::round(std::sqrt(1024.0f * i)));
    const int32_t m = calc_logI_mean2(varI_, sqrtTable.data());

    std::vector<int32_t> reciprocal(65536);
    for (int i = 1; i < 65535; ++i) reciprocal[i] = static_cast<int32_t>(524288u / static_cast<uint32_t>(i));
    reciprocal[65535] = 8;
    // A mean deviation of 256 gives a sigma of 512.
    const int32_t sigma = static_cast<int32_t>(1024.0 * std::sqrt(m / 1024.0));
    genetate_score(logI_, meanI_, scale_, varI_, reciprocal.data(), sigma);
  }

  void calcToneLUT() {
    // Unity everywhere is also the final table when tone_length is not positive, which leaves just
    // the tone curve at work.
    gainTable_.assign(65536, 1024);
    if (tone_length_ > 0) {
      const double A = (tone_length_ * 1.33) * 0.02;
      const int32_t gmax = static_cast<int32_t>(std::min(std::trunc(1024.0 * std::exp(A)), 65535.0));
      // tanh turns the log gain k into a soft limit: gains approach exp(A) and cuts its inverse. A
      // tone_length of 50 gives A = 1.33 and a ceiling gmax of 3871, about 3.8 times.
      const double s = 1024.0 * std::pow(A + 0.0625, 0.25);
      int32_t p = 1024, nGain = 1024;
      for (int k = 1; k <= 32767; ++k) {
        // Once the ceiling is reached, the remaining entries repeat the last pair without further
        // exponentials.
        if (p < gmax) {
          const double e = std::exp(A * std::tanh(k / s));
          p = static_cast<int32_t>(std::min(std::trunc(1024.0 * e + 0.5), 65535.0));
          nGain = static_cast<int32_t>(1024.0 / e + 0.5);
        }
        gainTable_[k] = static_cast<uint16_t>(p);
        gainTable_[65536 - k] = static_cast<uint16_t>(nGain);
      }
      // -32768 has no positive counterpart, so the loop does not reach its entry; it takes the
      // value of -32767.
      gainTable_[32768] = gainTable_[32769];
    }
    // Adding and removing 1.0f rounds the slope to the float spacing near 1, so folding the two
    // away could shift some entries.
    const float kc = (1.0f + 0.005f * static_cast<float>(tone_contrast_)) - 1.0f;
    const uint16_t* out = retinex_out_curve();
    toneTable_.resize(kRetinexCurveSize);
    for (int i = 0; i < kRetinexCurveSize; ++i) {
      // Two triangular offsets form the S and vanish at 0, 2948, 2949 and 16383, so those points
      // stay put. At a contrast of 100, kc is 0.5: 9666 rises to 13024 and 1474 falls to 737.
      int32_t t = i > 2948 ? i + static_cast<int32_t>(kc * static_cast<float>(6717 - std::abs(i - 9666)))
                           : i - static_cast<int32_t>(kc * static_cast<float>(1474 - std::abs(i - 1474)));
      // A contrast beyond +-200 could leave the curve's domain: hold it at its ends.
      t = std::clamp(t, 0, kMax14);
      toneTable_[i] = out[t];
    }
  }

  // A cv::Mat copy shares its pixels, so writing here changes the caller's image.
  cv::Mat src_;
  int bits_;
  int tone_length_;
  int tone_contrast_;
  cv::Mat logI_, varI_, meanI_, scale_;
  std::vector<uint16_t> gainTable_;
  std::vector<uint16_t> toneTable_;
};

}  // namespace

int32_t calc_avgLum(const cv::Mat& m) {
  checkType(m, "calc_avgLum", 433);
  std::vector<int32_t> means(m.rows);
  fusion::parallelRows(0, m.rows, rowStripes(m.rows), [&](int begin, int end) {
    // Each row writes just its own slot, so the stripes need no lock.
    for (int y = begin; y < end; ++y) means[y] = rowMean(m.ptr<int16_t>(y), m.cols);
  });
  return meanOfMeans(means);
}

void apply_retinex(cv::Mat& img, int tone_length, int tone_contrast, int bits) {
  std::unique_ptr<Retinex> impl = std::make_unique<RetinexImpl>(img, tone_length, tone_contrast, bits);
  impl->apply();
}

}  // namespace vorta
