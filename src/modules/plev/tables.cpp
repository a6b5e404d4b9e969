// The value tables of a run: half floats, the per-frame noise model, the network's input codes and the
// two tables that map network codes back to 14-bit values.

#include <algorithm>
#include <cmath>

#include "modules/plev/cv_bridge.h"
#include "modules/plev/tables.h"

#include "modules/plev/plev_impl.h"
#include "runtime/base/plain_gamma.h"

namespace vorta::plev {
namespace {

// One entry for each 16-bit code, so a table can be indexed by any uint16_t without a range check.
constexpr int kLutSize = 65536;
// Added to a signed 16-bit value to make an index: -32768 goes to entry 0 and 0 to entry 32768.
constexpr int kLutMid = 32768;
constexpr int kWhite = 16383;
constexpr double kNoiseK = 2.0009775171065494;

// Rounds to the nearest integer, ties to even.
double roundEven(double v) { return std::nearbyint(v); }

// The binary16 code of a non-negative value, rounded to nearest with ties away from zero; values
// below the smallest normal stay subnormal.
uint16_t halfCode(float value) {
  // Written as a negated comparison so that NaN returns 0 along with zero and negative values.
  const double v = value;
  if (!(v > 0)) return 0;
  // Subnormal codes count steps of 2^-24. A value that rounds up to 1024 steps gives 0x0400, which
  // is already the code of the smallest normal number, so no carry is needed.
  if (v < std::ldexp(1.0, -14)) return static_cast<uint16_t>(std::floor(v * std::ldexp(1.0, 24) + 0.5));
  int e;
  const double m = std::frexp(v, &e);  // v = m 2^e, m in [0.5, 1)
  int mant = static_cast<int>(std::floor((2 * m - 1) * 1024 + 0.5));
  // frexp's mantissa lies in [0.5, 1), so the binary16 exponent is one less than e, plus the bias
  // of 15. For 1.0, m is 0.5 and e is 1, which gives exponent 15, mantissa 0 and code 0x3C00.
  int exp = e - 1 + 15;
  // Rounding can fill the mantissa: 1.9999 gives 1024, which becomes mantissa 0 with the next
  // exponent, the code of 2.0.
  if (mant == 1024) mant = 0, ++exp;
  // Past the largest finite exponent the result is the code of infinity.
  if (exp >= 31) return 0x7C00;
  return static_cast<uint16_t>((exp << 10) | mant);
}

}  // namespace

// Derives the stabilising line from the total gain G. It must run before setVstLut and
// setHalfFloatInverseLut, which read vst_alpha and vst_beta from the tables. For G of zero or
// more, A stays positive, so the divisions are defined.
void setVstParam(const RawLevels& levels, ValueTables& t) {
  const float sensorgain = levels.sensorgain, dni = levels.dni, ispgain = levels.ispgain;
  float& vst_alpha = t.vst_alpha;
  float& vst_beta = t.vst_beta;
  const float G = sensorgain * 100.0f * dni * ispgain;
  const float A = G * 0.00052926224f + 0.014463904f;
  const float B = G * (G * 8.163604e-7f) + G * 0.00088776695f + 0.058539607f;
  vst_alpha = 0.9999502f / A;
  vst_beta = (B / A / A - 4.5423717f) * 0.9999502f;
}

// Builds one row per colour, with column j standing for the signed raw value j - rawsat. With
// rawsat 1023 there are 2047 columns and raw 0 is column 1023. rawsat must exceed rawdark, since
// the span between them is a divisor.
void setVstLut(const RawLevels& levels, bool halfFloat, ValueTables& t) {
  const int rawdark = levels.rawdark, rawsat = levels.rawsat;
  const float ispgain = levels.ispgain, vst_alpha = t.vst_alpha, vst_beta = t.vst_beta;
  const std::array<float, 3>& wbbgr = levels.wbbgr;
  Mat& vst_lut = t.vst_lut;
  const int n = 2 * rawsat + 1;
  ensure(vst_lut, 3, n, hx::HX_16UC1);
  const double span = rawsat - rawdark;
  // The curve's value at full span with no gain. It caps the half-float entries, so gains cannot
  // push a highlight past it.
  const float U = static_cast<float>((vst_alpha * span + vst_beta) / span);
  for (int c = 0; c < 3; ++c) {
    uint16_t* row = vst_lut.ptr<uint16_t>(c);
    for (int j = 0; j < n; ++j) {
      const int d = j - rawsat - rawdark;
      if (halfFloat) {
        // Values below black are raised to 0 here, whereas the integer branch keeps them negative.
        const float lin = static_cast<float>(ispgain * static_cast<float>(std::max(d, 0)));
        const double y = (vst_alpha * lin + vst_beta) / span;
        row[j] = halfCode(std::clamp(static_cast<float>(y * wbbgr[c]), 0.0f, U));
      } else {
        // Scales the span to 14 bits and stores the signed result in two's complement. With rawsat
        // 1023, rawdark 64 and gains of 1, raw 0 has d = -64, which gives -1093, stored as 64443.
        const double v = roundEven(kWhite / span * ispgain * d * wbbgr[c]);
        row[j] = static_cast<uint16_t>(static_cast<int16_t>(std::clamp(v, -16384.0, 16383.0)));
      }
    }
  }
  // One pointer per cell of the 2x2 mosaic, moved to the middle of its colour's row so that it
  // accepts indexes from -rawsat to rawsat. The pointers do not own the data: they must be set
  // again whenever vst_lut is reallocated.
  for (int q = 0; q < 4; ++q) t.vst_tables[q] = vst_lut.ptr<uint16_t>(cellColour(levels.pattern, q)) + rawsat;
}

// Decodes every binary16 code to a float. prepare() fills this table before prepareAI() builds the
// half-float output table from it.
void setHalfLut(Mat& half_lut) {
  ensure(half_lut, 1, kLutSize, hx::HX_32FC1);
  float* table = half_lut.ptr<float>();
  for (int i = 0; i < kLutSize; ++i) {
    const int e = (i >> 10) & 31;
    const int m = i & 1023;
    const float sign = (i & 0x8000) ? -1.0f : 1.0f;
    float v;
    if (e == 0) {
      v = std::ldexp(static_cast<float>(m), -24);
    } else {
      // Exponent 31 gets no special case: 0x7C00 decodes to 65536, not infinity. Every entry is
      // therefore finite, and setHalfFloatInverseLut never has to convert a NaN to an integer.
      v = std::ldexp(1.0f + static_cast<float>(m) / 1024.0f, e - 15);
    }
    table[i] = sign * v;
  }
}

// Gives each frame a noise variance of a * v + b at level v, growing with its gain. frames must
// hold at least count entries. In prepare() the gains already include gain_before_clm, so the
// order there matters.
void setNoiseModel(std::vector<double>& a, std::vector<double>& b, int count, float noise_scale,
                   std::span<const PLEV_FrameParam> frames) {
  const float h = noise_scale * 0.5f;
  a.resize(count);
  b.resize(count);
  for (int f = 0; f < count; ++f) {
    const double g = static_cast<double>(frames[f].sensorgain * frames[f].ispgain * 100.0f);
    a[f] = (g * 0.0005 + 0.0050057) * kNoiseK * kNoiseK * h;
    b[f] = ((g * 7.06e-7 + 0.000394) * g + 0.225) * kNoiseK * kNoiseK * h;
  }
}

// Splits total among the frames at each level in inverse proportion to their variance, so the
// quieter frame weighs more. For variances 1 and 3 and a total of 2, S is 4/3 and the shares are
// 1.5 and 0.5. Every variance must be above zero.
std::vector<std::array<double, kMergeLevels>> inverseVarianceShares(std::span<const double> a,
                                                                    std::span<const double> b, int count,
                                                                    double total) {
  std::vector<std::array<double, kMergeLevels>> shares(count);
  for (int v = 0; v < kMergeLevels; ++v) {
    double S = 0;
    for (int f = 0; f < count; ++f) S += 1.0 / (a[f] * v + b[f]);
    for (int f = 0; f < count; ++f) shares[f][v] = (1.0 / (a[f] * v + b[f])) / S * total;
  }
  return shares;
}

void setFrameWeights(std::vector<std::vector<float>>& weights, const std::vector<double>& a,
                     const std::vector<double>& b, int count) {
  // The total equals the frame count, so the weights average 1 and equally noisy frames get 1
  // each.
  const auto shares = inverseVarianceShares(a, b, count, count);
  weights.assign(count, std::vector<float>(kMergeLevels));
  for (int f = 0; f < count; ++f) std::copy(shares[f].begin(), shares[f].end(), weights[f].begin());
}

void setMergeNoise(MergeNoise& noise, int count, float noise_scale, std::span<const PLEV_FrameParam> frames) {
  std::vector<double> a, b;
  setNoiseModel(a, b, count, noise_scale, frames);
  // The shares need each frame's own variance, so they are taken before the reference's noise is
  // added to the others below.
  noise.share = inverseVarianceShares(a, b, count, kMergeWeightOne);
  // A difference with the reference carries both frames' noise.
  for (int f = 1; f < count; ++f) a[f] += a[0], b[f] += b[0];
  noise.a = std::move(a);
  noise.b = std::move(b);
}

void setQuantLut(const ModePlan& plan, ValueTables& tables) {
  const int aimax = tables.aimax;
  Mat& quant_lut = tables.quant_lut;
  ensure(quant_lut, 1, kLutSize, hx::HX_16SC1);
  // The matrix is signed but the codes are written as unsigned, so a code above 32767 reads back
  // as negative through an int16_t pointer.
  uint16_t* t = reinterpret_cast<uint16_t*>(quant_lut.ptr<int16_t>());
  for (int v = -kLutMid; v < kLutMid; ++v) {
    int code;
    // Keeps zero and negative values away from the power below, which is undefined for a negative
    // base with a fractional exponent.
    if (v < 1) {
      code = 0;
    } else if (v >= kWhite) {
      code = aimax;
    } else if (!plan.bayerNetwork) {
      code = static_cast<int>(roundEven(std::pow(v / 16383.0, PlainGamma::kInvPow) * aimax));
    } else {
      // Linear for a Bayer network: with aimax 1023, the value 8192 gives 511.53 and is stored as
      // 512.
      code = static_cast<int>(roundEven(static_cast<double>(v) * aimax / 16383.0));
    }
    t[v + kLutMid] = static_cast<uint16_t>(std::min(code, aimax));
  }
}

void setOutputLuts(const RawLevels& levels, const ModePlan& plan, ValueTables& tables) {
  const float gain_before_clm = levels.gain_before_clm;
  const int aimax = tables.aimax;
  // Fills one table from a code offset o and a scale s, which only the gamma branch uses.
  // gain_before_clm is divided out in both branches, because prepare() multiplied it into the
  // frame gains.
  auto make = [&](Mat& lut, int o, float s) {
    ensure(lut, 1, kLutSize, hx::HX_16UC1);
    uint16_t* t = lut.ptr<uint16_t>();
    const bool gamma = plan.fuseFirst && !plan.bayerNetwork;
    for (int i = 0; i < kLutSize; ++i) {
      double v;
      if (gamma) {
        // Out-of-range codes are clamped before the power. With aimax 1023 and no offset, code
        // 1024 becomes 1.0; a gain of 2 then makes it 8191.5, stored as 8192.
        const float x = std::clamp(static_cast<float>(o + i) * s, 0.0f, 1.0f);
        v = roundEven(std::pow(static_cast<double>(x), PlainGamma::kPow) * kWhite / gain_before_clm);
      } else {
        v = roundEven(i / static_cast<double>(gain_before_clm));
      }
      // A gain below 1 can lift a value past 14 bits, so the top is capped before the narrowing.
      t[i] = static_cast<uint16_t>(std::min(v, static_cast<double>(kWhite)));
    }
  };
  // This variant fills only inverse_lut and leaves plain_lut as it was.
  if (plan.variant == NetworkVariant::kRaw) {
    setHalfFloatInverseLut(levels, tables);
    return;
  }
  make(tables.plain_lut, 0, 1.0f / static_cast<float>(aimax));
  // Uses the scale and offset that prepareAI() has offered to the network handles by pointer, so
  // this must run after that exchange.
  make(tables.inverse_lut, tables.inverQnt_offset, tables.inverQnt_scale);
}

// The half-float transfer mode's output table has one row per colour, B, G, R: each undoes the
// stabilising curve and the colour's gain of the raw table, and scales the span to 14 bits.
void setHalfFloatInverseLut(const RawLevels& levels, ValueTables& t) {
  const int rawdark = levels.rawdark, rawsat = levels.rawsat;
  const float vst_alpha = t.vst_alpha, vst_beta = t.vst_beta;
  const std::array<float, 3>& wbbgr = levels.wbbgr;
  Mat& inverse_lut = t.inverse_lut;
  ensure(inverse_lut, 3, kLutSize, hx::HX_16UC1);
  const double span = rawsat - rawdark;
  const float invAlpha = 1.0f / vst_alpha;
  const float* h = t.half_lut.ptr<float>();
  for (int c = 0; c < 3; ++c) {
    const float invGain = 1.0f / wbbgr[c];
    uint16_t* row = inverse_lut.ptr<uint16_t>(c);
    for (int i = 0; i < kLutSize; ++i) {
      // Runs setVstLut's half-float steps backwards: the colour gain was applied last, to the
      // whole curve including vst_beta, so it is divided out first.
      const double lin = (static_cast<double>(h[i]) * invGain * span - vst_beta) * invAlpha;
      // The colour gain is applied again, now to the linear value, so the output is white
      // balanced; ispgain is not divided out.
      const double v = roundEven(lin / span * wbbgr[c] * kWhite);
      // Negative half floats and codes below the curve's start come out negative and are stored as
      // 0.
      row[i] = static_cast<uint16_t>(std::clamp(v, 0.0, static_cast<double>(kWhite)));
    }
  }
}

}  // namespace vorta::plev
