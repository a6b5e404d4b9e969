/*
 * Converts a matrix from one element depth to another, with an optional alpha x + beta. Two tables
 * of 49 template kernels, one per ordered pair of the seven depths, are filled at compile time and
 * indexed by source depth times 7 plus destination depth. Mat::convertTo picks the table, sizes
 * the destination, and hands the kernel channels as extra columns, so the kernels see plain
 * scalars. Near-identity scaling takes the plain table, or a straight copy when the depth does not
 * change either.
 */
#include "image/quib/convert.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "image/quib/log.h"
#include "image/quib/saturate.h"

namespace vorta::qb {
namespace {

using Types = std::tuple<uint8_t, int8_t, uint16_t, int16_t, int32_t, float, double>;
// A type's position in Types is its depth code, so reordering the tuple would redirect both kernel
// tables.
template <int kDepth>
using DepthType = std::tuple_element_t<kDepth, Types>;

// Integer pairs are compared in int64_t, which holds the full range of the integer types here:
// int32_t 300 to uint8_t gives 255, and int8_t -5 to uint8_t gives 0.
template <typename D, typename S>
D convertValue(S v) {
  if constexpr (std::is_floating_point_v<S> && !std::is_floating_point_v<D>) {
    return saturateCast<D>(static_cast<double>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<D>(v);
  } else {
    constexpr int64_t lo = std::numeric_limits<D>::min(), hi = std::numeric_limits<D>::max();
    const int64_t x = v;
    return static_cast<D>(x < lo ? lo : x > hi ? hi : x);
  }
}

template <typename S, typename D>
void convertBlock(const uint8_t* src, uint64_t sstep, uint8_t* dst, uint64_t dstep, Size size) {
  if constexpr (std::is_same_v<S, D>) {
    const uint64_t rowBytes = static_cast<uint64_t>(size.width) * sizeof(S);
    // Rows packed in both buffers move as one run. With padding on either side, rows move singly
    // and the padding bytes of dst stay as they were.
    if (rowBytes == sstep && rowBytes == dstep) {
      std::memmove(dst, src, rowBytes * size.height);
      return;
    }
    for (int y = 0; y < size.height; ++y) std::memmove(dst + dstep * y, src + sstep * y, rowBytes);
  } else {
    for (int y = 0; y < size.height; ++y, src += sstep, dst += dstep) {
      // Values of the same element size may convert in place: each is read before it is written.
      for (int x = 0; x < size.width; ++x) {
        S v;
        // Reading and writing through memcpy puts no alignment demand on src or dst.
        std::memcpy(&v, src + x * sizeof(S), sizeof(S));
        const D d = convertValue<D>(v);
        std::memcpy(dst + x * sizeof(D), &d, sizeof(D));
      }
    }
  }
}

// Integer results of a value already in the working precision.
template <typename D>
D saturateRounded(double r) {
  // NaN fails both comparisons below, and casting it to an integer is undefined, so it is turned
  // into 0 first.
  if (std::isnan(r)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<D>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<D>::max());
  // The limits are tested before the cast because an out-of-range cast is undefined; 300.0 to
  // uint8_t returns 255 here.
  if (r <= lo) return std::numeric_limits<D>::min();
  if (r >= hi) return std::numeric_limits<D>::max();
  return static_cast<D>(r);
}

// Double is used for a double result, and when an int32_t or double source goes to int32_t or
// float. Other pairs, such as int32_t to uint8_t, work in float, which cannot hold every integer
// above 2^24.
template <typename S, typename D>
constexpr bool kDoubleWork = std::is_same_v<D, double> ||
                             ((std::is_same_v<S, int32_t> ||
                               std::is_same_v<S, double>)&&(std::is_same_v<D, int32_t> ||
                                                            std::is_same_v<D, float>));

// Rows split into a block part (one fused multiply-add; integer results to nearest, ties to even in
// single precision and away from zero in double) and an element part (multiply, add, add a half).
template <typename S, typename D>
void convertScaleBlock(const uint8_t* src, size_t sstep, uint8_t* dst, size_t dstep, Size size, double alpha,
                       double beta) {
  using W = std::conditional_t<kDoubleWork<S, D>, double, float>;
  constexpr int kBlock = kDoubleWork<S, D> ? 4 : 8;
  const W a = static_cast<W>(alpha), b = static_cast<W>(beta);
  if (size.width <= 0) return;
  // With width 19 and a block of 8, columns 0 to 15 take the fused path and 16 to 18 the element
  // path. The two round differently, so moving this split can change results.
  const int blocked = size.width >= kBlock ? size.width / kBlock * kBlock : 0;
  for (int y = 0; y < size.height; ++y, src += sstep, dst += dstep) {
    const S* s = reinterpret_cast<const S*>(src);
    D* d = reinterpret_cast<D*>(dst);
    for (int x = 0; x < blocked; ++x) {
      const W v = std::fma(a, static_cast<W>(s[x]), b);
      if constexpr (std::is_floating_point_v<D>) {
        d[x] = static_cast<D>(v);
      } else if constexpr (std::is_same_v<W, float>) {
        // With the default rounding mode 2.5 becomes 2 and 3.5 becomes 4; std::round in the double
        // branch turns 2.5 into 3.
        d[x] = saturateRounded<D>(static_cast<double>(std::nearbyint(v)));
      } else {
        d[x] = saturateRounded<D>(std::round(v));
      }
    }
    for (int x = blocked; x < size.width; ++x) {
      // A double source with a small integer result is multiplied in double here, though alpha and
      // beta were already rounded to float. The block part rounds the source to float as well.
      if constexpr (std::is_same_v<S, double> && std::is_same_v<W, float>) {
        const double p = double{a} * s[x];
        const double v = p + double{b};
        d[x] = saturateCast<D>(v);
      } else {
        const W p = a * static_cast<W>(s[x]);
        const W v = p + b;
        if constexpr (std::is_floating_point_v<D>) {
          d[x] = static_cast<D>(v);
        } else {
          d[x] = saturateCast<D>(static_cast<double>(v));
        }
      }
    }
  }
}

// Entry k converts from depth k / 7 to depth k % 7: entry 39 is 5 * 7 + 4, float to int32_t. The
// getters must use the same formula.
template <int... kPairs>
constexpr auto makeConvertTable(std::integer_sequence<int, kPairs...>) {
  return std::array<ConvertFunc, 49>{convertBlock<DepthType<kPairs / 7>, DepthType<kPairs % 7>>...};
}

template <int... kPairs>
constexpr auto makeScaleTable(std::integer_sequence<int, kPairs...>) {
  return std::array<ConvertScaleFunc, 49>{convertScaleBlock<DepthType<kPairs / 7>, DepthType<kPairs % 7>>...};
}

constexpr auto kConvertTable = makeConvertTable(std::make_integer_sequence<int, 49>{});
constexpr auto kConvertScaleTable = makeScaleTable(std::make_integer_sequence<int, 49>{});

}  // namespace

// The unsigned casts turn a negative depth into a huge value, so one comparison rejects both ends
// of the range.
ConvertFunc getConvertFunc(int sdepth, int ddepth) {
  // The expression is the text that the log shows.
  // clang-format off
  QB_Assert((unsigned) sdepth <= QB_64F && (unsigned) ddepth <= QB_64F, 654);
  // clang-format on
  return kConvertTable[sdepth * 7 + ddepth];
}

ConvertScaleFunc getConvertScaleFunc(int sdepth, int ddepth) {
  // The expression is the text that the log shows.
  // clang-format off
  QB_Assert((unsigned) sdepth <= QB_64F && (unsigned) ddepth <= QB_64F, 660);
  // clang-format on
  return kConvertScaleTable[sdepth * 7 + ddepth];
}

// Only the depth of rtype matters; the channel count comes from this matrix.
void Mat::convertTo(Mat& dst, int rtype, double alpha, double beta) const {
  // A negative rtype means no preference: a non-empty dst without a counter keeps its own type,
  // and otherwise the source type is used.
  if (rtype < 0) rtype = (!dst.empty() && !dst.refcount) ? dst.type() : type();
  const int ddepth = depthOf(rtype), sdepth = depth();
  const bool noScale = std::fabs(alpha - 1) < DBL_EPSILON && std::fabs(beta) < DBL_EPSILON;
  if (sdepth == ddepth && noScale) {
    copyTo(dst);
    return;
  }
  // dst may be this same matrix, so the header is copied before create can change its pointer,
  // step and size.
  const Mat src = *this;
  dst.create(rows, cols, makeType(ddepth, channels()));
  // Tested after create, when the layout of dst is known. A continuous 640 by 480 matrix of 3
  // channels becomes one row of 921600 values, which leaves a single tail for the scaled kernel.
  const bool oneRow = src.isContinuous() && dst.isContinuous();
  const Size size = oneRow ? Size{rows * cols * channels(), 1} : Size{cols * channels(), rows};
  if (noScale) {
    const ConvertFunc func = getConvertFunc(sdepth, ddepth);
    QB_Assert(func != 0, 687);
    func(src.data, src.step, dst.data, dst.step, size);
  } else {
    const ConvertScaleFunc func = getConvertScaleFunc(sdepth, ddepth);
    QB_Assert(func != 0, 693);
    func(src.data, src.step, dst.data, dst.step, size, alpha, beta);
  }
}

}  // namespace vorta::qb
