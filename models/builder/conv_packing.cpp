/*
 * Reorders 2-D convolution weights into quads of output channels with the four lanes innermost,
 * and for the Winograd layout transforms each 3x3 kernel into 16 values first. The packers differ
 * in how they treat leftovers: the 1x1 and direct forms can end in plain rows, whereas the
 * Winograd forms pad both channel counts to multiples of 4. Results start zero-filled, so skipped
 * positions serve as padding. The caller must pass a plain vector of full size, as nothing checks
 * it.
 */
#include "models/builder/conv_packing.h"

namespace vorta::ovra::builder {
namespace {

constexpr uint32_t kTaps = 9;

uint32_t round4(uint32_t v) { return (v + 3) & ~3u; }

}  // namespace

template <class T>
std::vector<T> packConv1x1(const std::vector<T>& plain, uint32_t outC, uint32_t inC) {
  // Only the quads use the even input count; the leftover rows keep the true one. With outC 6 and
  // inC 3 the size is 4 * 1 * 4 + 2 * 3 = 22, and the last weight of output 5 lands at 16 + 3 + 2
  // = 21.
  const uint64_t inC2 = (inC + 1) & ~1u, quads = outC / 4, rest = outC % 4;
  std::vector<T> out(4 * quads * inC2 + rest * inC, T{});
  for (uint64_t q = 0; q < quads; ++q)
    for (uint64_t c = 0; c < inC; ++c)
      for (uint64_t l = 0; l < 4; ++l) out[4 * q * inC2 + 4 * c + l] = plain[(4 * q + l) * inC + c];
  for (uint64_t k = 0; k < rest; ++k)
    for (uint64_t c = 0; c < inC; ++c) out[4 * quads * inC2 + k * inC + c] = plain[(4 * quads + k) * inC + c];
  return out;
}

template <class T>
std::vector<T> packConvDirect3x3(const std::vector<T>& plain, uint32_t outC, uint32_t inC) {
  // Three leftover channels fill a padded quad, one or two stay as rows: outC 7 gives 2 blocks and
  // room for 8 channels, outC 6 gives 1 block and 2 rows.
  const uint64_t full = outC / 4, rest = outC % 4, blocks = full + (rest == 3 ? 1 : 0);
  std::vector<T> out(kTaps * inC * (rest == 3 ? outC + 1 : outC), T{});
  for (uint64_t b = 0; b < blocks; ++b)
    for (uint64_t c = 0; c < inC; ++c)
      for (uint64_t t = 0; t < kTaps; ++t)
        for (uint64_t l = 0; l < 4; ++l) {
          const uint64_t o = 4 * b + l;
          // In the padded quad the fourth lane has no source channel; reading it would run past
          // the end of plain.
          if (o < outC) out[((b * inC + c) * kTaps + t) * 4 + l] = plain[(o * inC + c) * kTaps + t];
        }
  if (rest != 3) {
    for (uint64_t k = 0; k < rest; ++k)
      for (uint64_t c = 0; c < inC; ++c)
        for (uint64_t t = 0; t < kTaps; ++t)
          out[36 * full * inC + (k * inC + c) * kTaps + t] = plain[((4 * full + k) * inC + c) * kTaps + t];
  }
  return out;
}

std::vector<float> packConvWinograd(const std::vector<float>& plain, uint32_t outC, uint32_t inC) {
  static constexpr double kG[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
  const uint64_t inC4 = round4(inC), outC4 = round4(outC);
  std::vector<float> out(16 * inC4 * outC4, 0.0f);
  for (uint64_t o = 0; o < outC; ++o) {
    for (uint64_t c = 0; c < inC; ++c) {
      const float* k = &plain[(o * inC + c) * kTaps];
      // First half of the transform, G times the kernel, combining rows; the loop after it applies
      // G to the columns. Sums are kept in double and narrowed to float once, at the store.
      double gk[4][3] = {};
      for (int i = 0; i < 4; ++i)
        for (int s = 0; s < 3; ++s)
          for (int r = 0; r < 3; ++r) gk[i][s] += kG[i][r] * k[3 * r + s];
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          double u = 0;
          for (int s = 0; s < 3; ++s) u += gk[i][s] * kG[j][s];
          // Each frequency block holds inC4 * outC4 values. With outC 6 and inC 3, f 1, output 5,
          // input 2 goes to 32 + 16 + 8 + 1 = 57.
          const uint64_t f = 4 * i + j;
          out[f * inC4 * outC4 + (o / 4) * 4 * inC4 + 4 * c + o % 4] = static_cast<float>(u);
        }
    }
  }
  return out;
}

std::vector<int16_t> packConvWinogradBytes(const std::vector<uint8_t>& plain, uint32_t outC, uint32_t inC,
                                           uint8_t zeroPoint) {
  static constexpr int32_t kG2[4][3] = {{2, 0, 0}, {1, 1, 1}, {1, -1, 1}, {0, 0, 2}};
  const uint64_t inC4 = round4(inC), outC4 = round4(outC);
  std::vector<int16_t> out(16 * inC4 * outC4, 0);
  for (uint64_t o = 0; o < outC; ++o) {
    for (uint64_t c = 0; c < inC; ++c) {
      const uint8_t* k = &plain[(o * inC + c) * kTaps];
      // The zero point is removed before the transform, so a padding 0 here means a true zero
      // weight. Two doubled axes give 4 times the float transform, at most 9 * 255 = 2295 in
      // magnitude, which fits 16 bits.
      int32_t gk[4][3] = {};
      for (int i = 0; i < 4; ++i)
        for (int s = 0; s < 3; ++s)
          for (int r = 0; r < 3; ++r) gk[i][s] += kG2[i][r] * (k[3 * r + s] - zeroPoint);
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          int32_t u = 0;
          for (int s = 0; s < 3; ++s) u += gk[i][s] * kG2[j][s];
          const uint64_t f = 4 * i + j;
          out[f * inC4 * outC4 + (o / 4) * 4 * inC4 + 4 * c + o % 4] = static_cast<int16_t>(u);
        }
    }
  }
  return out;
}

template std::vector<float> packConv1x1(const std::vector<float>&, uint32_t, uint32_t);
template std::vector<uint8_t> packConv1x1(const std::vector<uint8_t>&, uint32_t, uint32_t);
template std::vector<float> packConvDirect3x3(const std::vector<float>&, uint32_t, uint32_t);
template std::vector<uint8_t> packConvDirect3x3(const std::vector<uint8_t>&, uint32_t, uint32_t);

}  // namespace vorta::ovra::builder
