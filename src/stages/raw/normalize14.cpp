#include "stages/raw/normalize14.h"

#include <algorithm>
#include <cstdint>

#include "image/mqv/error.h"
#include "image/mqv/parallel.h"

namespace vorta {
namespace {

// First black level from which the record is taken as already on the 14-bit scale.
constexpr int kPixelsPerStripe = 262144;

// The four normalisers differ in their gain rounding and in what they keep below black.
enum class Form { kShaded, kShadedKeepBelowBlack, kSigned, kPedestal };

struct Constants {
  int shift;     // left shift to 14 bits (negative: right shift)
  int black[4];  // per phase
  int gain[4];   // Q10 per phase
  int pedestal;
  int squeeze;  // Q10 compression into 0 .. 16383 - pedestal
};

int gain_float(float isp_gain, int black) {
  const float stretch = (isp_gain * 16383.0f) / static_cast<float>(std::max(kWhite14 - black, 1)) * 1024.0f;
  return static_cast<int>(static_cast<double>(stretch) + 0.5);
}

Constants prepare(_tag_RAWImage& frame, Form form) {
  Constants k{};
  const int d = frame.depth;
  const int first = frame.lBlackLevel[0];
  for (int& b : frame.lBlackLevel) b = black_to_14bit(b, first, d);
  k.shift = 14 - d;
  const BayerLayout layout{frame.bayer & 3};
  const bool integer_gain = form == Form::kShaded || form == Form::kShadedKeepBelowBlack;
  for (int phase = 0; phase < 4; ++phase) {
    k.black[phase] = frame.lBlackLevel[static_cast<int>(layout.colour(phase))];
    k.gain[phase] = integer_gain ? shading_gain_q10(frame.ispGain, k.black[phase])
                                 : gain_float(frame.ispGain, k.black[phase]);
  }
  k.pedestal = frame.lBlackLevel[0];
  k.squeeze = static_cast<int>(static_cast<double>(kWhite14 - k.pedestal) / 16383.0 * 1024.0 + 0.5);
  frame.depth = 14;
  return k;
}

// One phase's constants, held in locals by the row loop: its 16-bit stores would otherwise reload
// them through the record.
struct PhaseConstants {
  int shift, black, gain, pedestal, squeeze;
};

template <Form F>
int16_t normalise(int s, int64_t lsc, const PhaseConstants& k) {
  const int s14 = k.shift >= 0 ? s << k.shift : s >> -k.shift;
  const int64_t v = s14 - k.black;
  int64_t out = 0;
  // 64-bit products: shading x white balance x ISP gain may pass 2^31 / 16383.
  if constexpr (F == Form::kShaded) {
    out = std::min((std::max((v * lsc) >> 10, int64_t{0}) * k.gain) >> 10, int64_t{kWhite14});
  } else if constexpr (F == Form::kShadedKeepBelowBlack) {
    out = std::clamp((((v * lsc) >> 10) * k.gain) >> 10, int64_t{-kWhite14}, int64_t{kWhite14});
  } else if constexpr (F == Form::kSigned) {
    out = std::clamp((v * k.gain) >> 10, int64_t{-kWhite14}, int64_t{kWhite14});
  } else {
    out = std::clamp(k.pedestal + ((((v * k.gain) >> 10) * k.squeeze) >> 10), int64_t{0}, int64_t{kWhite14});
  }
  return static_cast<int16_t>(out);
}

// One row's even and odd samples (`gains`: the row of the shading map, or null for unit gains).
template <Form F>
void normalise_row(uint16_t* row, const int16_t* gains, int pairs, PhaseConstants even, PhaseConstants odd) {
  for (int i = 0; i < pairs; ++i) {
    const int64_t g0 = gains != nullptr ? gains[2 * i] : 1024;
    const int64_t g1 = gains != nullptr ? gains[2 * i + 1] : 1024;
    const int s0 = row[2 * i];
    const int s1 = row[2 * i + 1];
    row[2 * i] = static_cast<uint16_t>(normalise<F>(s0, g0, even));
    row[2 * i + 1] = static_cast<uint16_t>(normalise<F>(s1, g1, odd));
  }
}

// The shaded form in 32-bit lanes, which the compiler can vectorise eight wide. It equals the 64-bit
// rule wherever a row's 14-bit samples stay at most 32767, a black at most white and a gain in
// 1 .. 2^20: then |v x shading| < 2^31, and the shaded value, clamped to the least value whose product
// with the gain already reaches white (`limit`), gives the same output with a product below 2^31.
struct ShadedLanes {
  int32_t black, gain, limit;
};

bool lanes_fit(const PhaseConstants& k) {
  return k.black >= 0 && k.black <= kWhite14 && k.gain >= 1 && k.gain <= (1 << 20);
}

ShadedLanes shaded_lanes(const PhaseConstants& k) {
  return {k.black, k.gain, (kWhite14 * 1024 + k.gain - 1) / k.gain};
}

bool row_fits_lanes(const uint16_t* row, int n, int shift) {
  int top = 0;
  for (int x = 0; x < n; ++x) top = std::max<int>(top, row[x]);
  return (shift >= 0 ? top << shift : top >> -shift) <= 32767;
}

void shade_row_lanes(uint16_t* row, const int16_t* gains, int pairs, int shift, ShadedLanes even,
                     ShadedLanes odd) {
  auto one = [shift](int s, int32_t lsc, const ShadedLanes& k) {
    const int32_t v = (shift >= 0 ? s << shift : s >> -shift) - k.black;
    const int32_t a = std::clamp((v * lsc) >> 10, 0, k.limit);
    return static_cast<uint16_t>(std::min((a * k.gain) >> 10, kWhite14));
  };
  for (int i = 0; i < pairs; ++i) {
    const int s0 = row[2 * i], s1 = row[2 * i + 1];
    row[2 * i] = one(s0, gains[2 * i], even);
    row[2 * i + 1] = one(s1, gains[2 * i + 1], odd);
  }
}

template <Form F>
void run(_tag_RAWImage& frame, const mqv::Mat* lsc, double stripes) {
  const Constants k = prepare(frame, F);
  const int w = frame.i32Width;
  const int h = frame.i32Height;
  const int step = frame.step > 0 ? frame.step : 2 * w;
  uint8_t* base = reinterpret_cast<uint8_t*>(frame.data);
  PhaseConstants phase[4];
  for (int p = 0; p < 4; ++p) phase[p] = {k.shift, k.black[p], k.gain[p], k.pedestal, k.squeeze};
  bool lanes = F == Form::kShaded && lsc != nullptr;
  ShadedLanes lanes_of[4] = {};
  for (int p = 0; p < 4 && lanes; ++p) {
    lanes = lanes_fit(phase[p]);
    if (lanes) lanes_of[p] = shaded_lanes(phase[p]);
  }
  mqv::parallel_for(
      mqv::Range(0, h / 2),
      [&](const mqv::Range& r) {
        for (int y = 2 * r.start; y < 2 * r.end; ++y) {
          uint16_t* row = reinterpret_cast<uint16_t*>(base + static_cast<ptrdiff_t>(y) * step);
          const int16_t* gains = lsc != nullptr ? lsc->ptr<int16_t>(y) : nullptr;
          const int dy = y & 1;
          if (F == Form::kShaded && lanes && row_fits_lanes(row, w & ~1, k.shift))
            shade_row_lanes(row, gains, w / 2, k.shift, lanes_of[2 * dy], lanes_of[2 * dy + 1]);
          else
            normalise_row<F>(row, gains, w / 2, phase[2 * dy], phase[2 * dy + 1]);
        }
      },
      stripes);
}

}  // namespace

int shading_gain_q10(float isp_gain, int black) {
  const int q = 16776192 / std::max(kWhite14 - black, 1);
  return static_cast<int>(isp_gain * static_cast<float>(q) + 0.5f);
}

int black_to_14bit(int black, int first_black, int depth) {
  if (first_black >= kBlack14Threshold) return black;
  return depth <= 14 ? black << (14 - depth) : black >> (depth - 14);
}

void apply_lsc_digitalgain_to14b(_tag_RAWImage& frame, const mqv::Mat& lsc) {
  const double stripes = static_cast<double>(int64_t{frame.i32Width} * frame.i32Height / kPixelsPerStripe);
  run<Form::kShaded>(frame, &lsc, stripes);
}

void apply_lsc_digitalgain_to14b_ob(_tag_RAWImage& frame, const mqv::Mat& lsc) {
  const double stripes = static_cast<double>(int64_t{frame.i32Width} * frame.i32Height / kPixelsPerStripe);
  run<Form::kShadedKeepBelowBlack>(frame, &lsc, stripes);
}

void apply_digitalgain_to14b(_tag_RAWImage& frame) {
  run<Form::kSigned>(frame, nullptr, -1);
  for (int& b : frame.lBlackLevel) b = 0;
  frame.ispGain = 1.0f;
}

void apply_digitalgain_aitolq_to14b(_tag_RAWImage& frame) {
  run<Form::kPedestal>(frame, nullptr, -1);
  const int pedestal = frame.lBlackLevel[0];
  for (int& b : frame.lBlackLevel) b = pedestal;
  frame.sensorGain *= frame.ispGain;
  frame.ispGain = 1.0f;
}

void apply_rgb_digitalgain(mqv::Mat& img, float gain, int bits) {
  const int g = static_cast<int>(static_cast<double>(gain * 1024.0f) + 0.5);
  const int64_t maxv = (int64_t{1} << bits) - 1;
  const int n = img.cols * img.channels();
  mqv::parallel_for(
      mqv::Range(0, img.rows),
      [&](const mqv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
          int16_t* row = img.ptr<int16_t>(y);
          for (int x = 0; x < n; ++x)
            row[x] = static_cast<int16_t>(std::clamp((int64_t{row[x]} * g) >> 10, -maxv, maxv));
        }
      },
      -1);
}

void CovertRawToCertainBit(unsigned char* src, unsigned char* dst, int width, int height, int stride,
                           int src_bits, int dst_bits) {
  if (src_bits == dst_bits) return;
  MQV_Assert(dst_bits - src_bits >= -10 && dst_bits - src_bits <= 5);
  const int64_t scale = int64_t{1} << (dst_bits - src_bits + 10);
  const int64_t maxv = (int64_t{1} << dst_bits) - 1;
  mqv::parallel_for(
      mqv::Range(0, height),
      [&](const mqv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
          const auto* in = reinterpret_cast<const uint16_t*>(src + static_cast<ptrdiff_t>(y) * stride);
          auto* out = reinterpret_cast<uint16_t*>(dst + static_cast<ptrdiff_t>(y) * stride);
          for (int x = 0; x < width; ++x)
            out[x] = static_cast<uint16_t>(std::min((in[x] * scale + 512) >> 10, maxv));
        }
      },
      static_cast<double>(int64_t{width} * height / 65536));
}

}  // namespace vorta
