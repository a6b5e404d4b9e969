/*
 * Holds the arithmetic helpers to tables of worked values on every processor, and compares the
 * maxima, half-float and reciprocal functions with the processor's own instructions where the
 * build has them. Most float results are compared as bit patterns, through bits_float and
 * float_bits, because == takes +0 for -0 and no NaN equals itself. The sweeps draw their operands
 * from fixed seeds, so a failure can be repeated.
 */
#include "runtime/base/arith.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__F16C__)
#include <immintrin.h>
#endif

namespace vorta {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// NaN becomes 0, a value out of range becomes the nearest limit, and the rest is cut towards zero.
// A plain cast would be undefined for the first two.
TEST(Arith, SaturatingTruncation) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    float in;
    int32_t i32;
    uint8_t u8;
    uint16_t u16;
    int16_t i16;
  };
  // 2147483648 is 2^31, one past the largest int32_t, while 2147483520 is the largest float below
  // it and converts exactly. -2^31 is itself in range. 300 is clamped for uint8_t only.
  const Case cases[] = {
      {kNan, 0, 0, 0, 0},
      {-kNan, 0, 0, 0, 0},
      {kInf, kMax, 255, 65535, 32767},
      {-kInf, kMin, 0, 0, -32768},
      {2147483648.0f, kMax, 255, 65535, 32767},
      {-2147483648.0f, kMin, 0, 0, -32768},
      {2147483520.0f, 2147483520, 255, 65535, 32767},
      {2.9f, 2, 2, 2, 2},
      {-2.9f, -2, 0, 0, -2},
      {255.99f, 255, 255, 255, 255},
      {300.0f, 300, 255, 300, 300},
      {65535.9f, 65535, 255, 65535, 32767},
      {-32768.5f, -32768, 0, 0, -32768},
      {-0.75f, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(saturate_trunc<int32_t>(c.in), c.i32);
    EXPECT_EQ(saturate_trunc<uint8_t>(c.in), c.u8);
    EXPECT_EQ(saturate_trunc<uint16_t>(c.in), c.u16);
    EXPECT_EQ(saturate_trunc<int16_t>(c.in), c.i16);
  }
  EXPECT_EQ(saturate_trunc<int64_t>(1e30), std::numeric_limits<int64_t>::max());
  // These literals are doubles, which hold 2^32 - 1 exactly; a float would round it up to 2^32 and
  // blur the limit.
  EXPECT_EQ(saturate_trunc<uint32_t>(4294967296.0), 4294967295u);
  EXPECT_EQ(saturate_trunc<uint32_t>(4294967295.0), 4294967295u);
  // Ties go to the even neighbour: 2.5 to 2, 3.5 to 4 and 254.5 to 254.
  EXPECT_EQ(saturate_round<int32_t>(2.5f), 2);
  EXPECT_EQ(saturate_round<int32_t>(3.5f), 4);
  EXPECT_EQ(saturate_round<int32_t>(-2.5f), -2);
  EXPECT_EQ(saturate_round<uint8_t>(254.5f), 254);
  EXPECT_EQ(saturate_round<uint8_t>(1e9f), 255);
  EXPECT_EQ(saturate_round<int16_t>(kNan), 0);
}

// Division by zero gives 0 and leaves the dividend as the remainder; the smallest integer divided
// by -1 wraps to itself with remainder 0. Both are undefined for the plain C++ operators, so the
// helpers must catch them first. In each row the remainder is a - quotient * b, with wrapping: 7 -
// 0 * 0 = 7.
TEST(Arith, DivisionAsArmDivides) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    int32_t a, b, quotient, remainder;
  };
  const Case cases[] = {
      {7, 2, 3, 1}, {-7, 2, -3, -1},     {7, -2, -3, 1},     {7, 0, 0, 7},
      {0, 0, 0, 0}, {kMin, -1, kMin, 0}, {kMin, 0, 0, kMin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(div_or_zero(c.a, c.b), c.quotient) << c.a << " / " << c.b;
    EXPECT_EQ(rem_or_self(c.a, c.b), c.remainder) << c.a << " % " << c.b;
  }
  EXPECT_EQ(div_or_zero<uint32_t>(9, 0), 0u);
  EXPECT_EQ(div_or_zero<int64_t>(std::numeric_limits<int64_t>::min(), -1),
            std::numeric_limits<int64_t>::min());
  // Evaluated by the compiler, which rejects undefined behaviour in a constant expression, so this
  // also proves that the zero divisor never reaches the operator.
  static_assert(div_or_zero(5, 0) == 0);
}

// Operands that exercise the corners of the maxima: both zeros, both infinities, quiet and
// signalling NaNs with payloads.
const uint32_t kMaxOperands[] = {
    0x00000000, 0x80000000, 0x3f800000, 0xbf800000, 0x7f800000, 0xff800000,
    0x00000001, 0x7fc00000, 0xffc12345, 0x7f800001, 0xff812345, 0x7f7fffff,
};

// The two maxima differ only when one operand is a quiet NaN and the other a number: max_nan
// returns the NaN, max_num the number.
TEST(Arith, Maxima) {
  // The rules, spelt out on a few pairs.
  struct Case {
    uint32_t a, b, maxNan, maxNum;
  };
  // Making a NaN quiet sets bit 22 and keeps sign and payload: 0x7f800001 becomes 0x7fc00001 and
  // 0xff812345 becomes 0xffc12345. A signalling NaN wins even as the second operand against a
  // quiet first one.
  const Case cases[] = {
      {0x00000000, 0x80000000, 0x00000000, 0x00000000},  // +0 beats -0
      {0x80000000, 0x80000000, 0x80000000, 0x80000000},
      {0x3f800000, 0x7fc00000, 0x7fc00000, 0x3f800000},  // quiet NaN: NaN wins, or the number
      {0x7fc00000, 0xbf800000, 0x7fc00000, 0xbf800000},
      {0x7fc00000, 0xffc12345, 0x7fc00000, 0x7fc00000},  // two quiet NaNs: the first
      {0x3f800000, 0x7f800001, 0x7fc00001, 0x7fc00001},  // a signalling NaN wins both, made quiet
      {0x7fc00000, 0xff812345, 0xffc12345, 0xffc12345},
      {0xff800000, 0x7f7fffff, 0x7f7fffff, 0x7f7fffff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.a << " " << c.b);
    EXPECT_EQ(float_bits(max_nan(bits_float(c.a), bits_float(c.b))), c.maxNan);
    EXPECT_EQ(float_bits(max_num(bits_float(c.a), bits_float(c.b))), c.maxNum);
  }
#if defined(__aarch64__)
  // All 144 ordered pairs, since with two NaNs the order decides the result.
  for (uint32_t a : kMaxOperands) {
    for (uint32_t b : kMaxOperands) {
      const float32x2_t va = vdup_n_f32(bits_float(a)), vb = vdup_n_f32(bits_float(b));
      EXPECT_EQ(float_bits(max_nan(bits_float(a), bits_float(b))),
                float_bits(vget_lane_f32(vmax_f32(va, vb), 0)));
      EXPECT_EQ(float_bits(max_num(bits_float(a), bits_float(b))),
                float_bits(vget_lane_f32(vmaxnm_f32(va, vb), 0)));
    }
  }
#endif
}

// The hardware's conversions where this processor has them.
#if defined(__aarch64__)
uint16_t hardwareToHalf(float f) {
  // The bits are then copied out with memcpy, because using an __fp16 in an expression would
  // promote it to float.
  const __fp16 h = static_cast<__fp16>(f);
  uint16_t bits;
  std::memcpy(&bits, &h, sizeof bits);
  return bits;
}
float hardwareFromHalf(uint16_t bits) {
  __fp16 h;
  std::memcpy(&h, &bits, sizeof h);
  return static_cast<float>(h);
}
constexpr bool kHardwareHalf = true;
#elif defined(__F16C__)
// The rounding mode is given explicitly, so the result does not depend on the mode set in the
// control register.
uint16_t hardwareToHalf(float f) { return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT); }
float hardwareFromHalf(uint16_t bits) { return _cvtsh_ss(bits); }
constexpr bool kHardwareHalf = true;
#else
uint16_t hardwareToHalf(float) { return 0; }
float hardwareFromHalf(uint16_t) { return 0; }
constexpr bool kHardwareHalf = false;
#endif

TEST(Arith, HalfFloatWorkedValues) {
  struct Case {
    uint32_t f;
    uint16_t h;
  };
  // A normal half keeps 10 of the 23 fraction bits, so 13 are dropped and 0x1000 is exactly half a
  // step. 0x3f801000 has an even kept part, 0, and stays 0x3c00; 0x3f803000 has an odd one, 1, and
  // goes up to 0x3c02. 65520 lies midway between 65504 and 65536.
  const Case toHalf[] = {
      {0x00000000, 0x0000},                                              // 0
      {0x80000000, 0x8000},                                              // -0
      {0x3f800000, 0x3c00},                                              // 1
      {0xc0000000, 0xc000},                                              // -2
      {0x477fe000, 0x7bff},                                              // 65504, the largest half
      {0x477fefff, 0x7bff},                                              // just below 65520 rounds down
      {0x477ff000, 0x7c00},                                              // 65520 rounds to infinity
      {0x7f800000, 0x7c00}, {0xff800000, 0xfc00}, {0x38800000, 0x0400},  // 2^-14, the smallest normal half
      {0x33800000, 0x0001},                                              // 2^-24, the smallest subnormal
      {0x33000000, 0x0000},                                              // 2^-25: a tie, to even
      {0x33000001, 0x0001}, {0x3f801000, 0x3c00},                        // 1 + 2^-11: a tie, to even
      {0x3f803000, 0x3c02},                                              // 1 + 3 x 2^-11: a tie, to even
      {0x7fc00000, 0x7e00}, {0x7f802000, 0x7e01},  // signalling NaN: made quiet, payload kept
  };
  for (const Case& c : toHalf) EXPECT_EQ(float_to_half(bits_float(c.f)), c.h) << std::hex << c.f;
  // The float still comes first, but the half is now the input. Widening is exact: 0x03ff, the
  // largest subnormal, is 1023 x 2^-24, a normal float.
  const Case fromHalf[] = {
      {0x3f800000, 0x3c00}, {0x477fe000, 0x7bff}, {0x38800000, 0x0400}, {0x33800000, 0x0001},
      {0x387fc000, 0x03ff}, {0x80000000, 0x8000}, {0xff800000, 0xfc00}, {0x7fc02000, 0x7c01},
  };
  for (const Case& c : fromHalf) EXPECT_EQ(float_bits(half_to_float(c.h)), c.f) << std::hex << c.h;
}

TEST(Arith, HalfFloatMatchesTheHardware) {
  if (!kHardwareHalf) GTEST_SKIP() << "no half conversion instructions on this processor";
  // The counter is wider than the half, because a uint16_t would wrap after 0xffff and the loop
  // would not end.
  for (uint32_t h = 0; h <= 0xffff; ++h) {
    const float mine = half_to_float(static_cast<uint16_t>(h));
    ASSERT_EQ(float_bits(mine), float_bits(hardwareFromHalf(static_cast<uint16_t>(h)))) << std::hex << h;
  }
  // Every exponent that reaches the half range, with random fractions and the rounding ties.
  std::mt19937 random(7);
  // Starts at 2^-37, well below the 2^-25 tie, so results that vanish to zero are covered; 255
  // brings in the NaNs.
  for (uint32_t exponent = 90; exponent <= 255; ++exponent) {
    for (int i = 0; i < 400; ++i) {
      uint32_t fraction = random() & 0x7fffff;
      // The first eight fractions get chosen low bits: 0x1000 for odd i, a tie for normal halves,
      // and 0x0fff for even i, just below it.
      if (i < 8) fraction = (fraction & ~0x1fffu) | (i & 1 ? 0x1000u : 0x0fffu);
      for (uint32_t sign : {0u, 0x80000000u}) {
        const float f = bits_float(sign | exponent << 23 | fraction);
        ASSERT_EQ(float_to_half(f), hardwareToHalf(f)) << std::hex << float_bits(f);
      }
    }
  }
}

TEST(Arith, ReciprocalEstimateWorkedValues) {
  struct Case {
    uint32_t in, out;
  };
  // Powers of two share a fraction: the estimate for 2 is half that for 1. 0x00100000 is 2^-129,
  // whose reciprocal is too large for a float.
  const Case cases[] = {
      {0x3f800000, 0x3f7f8000},                            // 1 -> 0.998046875
      {0x40000000, 0x3eff8000},                            // 2
      {0xc0400000, 0xbeaa8000},                            // -3
      {0x00000000, 0x7f800000},                            // +0 -> +inf
      {0x80000000, 0xff800000}, {0x7f800000, 0x00000000},  // inf -> 0
      {0xff800000, 0x80000000}, {0x00100000, 0x7f800000},  // below 2^-128: overflows
      {0x7fc00000, 0x7fc00000}, {0x7f800001, 0x7fc00001}, {0x7e800000, 0x007fc000},  // 2^126 -> a subnormal
  };
  for (const Case& c : cases) {
    EXPECT_EQ(float_bits(reciprocal_estimate(bits_float(c.in))), c.out) << std::hex << c.in;
  }
}

TEST(Arith, ReciprocalEstimateIsCloseAndMatchesTheHardware) {
  std::mt19937 random(11);
  // Exponent 255, infinities and NaNs, is left to the table above.
  for (uint32_t exponent = 0; exponent < 255; ++exponent) {
    for (int i = 0; i < 64; ++i) {
      const uint32_t bits = exponent << 23 | (random() & 0x7fffff);
      const float x = bits_float(bits);
      const float r = reciprocal_estimate(x);
#if defined(__aarch64__)
      ASSERT_EQ(float_bits(r), float_bits(vrecpes_f32(x))) << std::hex << bits;
#endif
      // From exponent 253 on, operands are at least 2^126 and the estimate is subnormal, with
      // fewer fraction bits, so the relative bound is not asked of it.
      if (exponent >= 2 && exponent <= 252) {  // normal operand and normal result
        // The product of two floats is exact in double, so only the estimate's own error is
        // measured: for 1 it is 1/512.
        ASSERT_LT(std::fabs(static_cast<double>(r) * x - 1.0), 1.0 / 256) << std::hex << bits;
      }
    }
  }
}

}  // namespace
}  // namespace vorta
