/*
 * Computes per-channel sums, means and standard deviations of matrices with up to four channels,
 * optionally counting just the pixels whose mask byte is nonzero. forEachPlane cuts the matrix
 * into runs, and a typed run function picked by depth adds each run to totals shared across the
 * runs. sum and mean work from those totals, trace is a sum over the diagonal, and meanStdDev also
 * gathers squares. Floating-point addition depends on order, so the grouping inside the run
 * functions is part of the result.
 */
#include "image/quib/statistics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "image/quib/log.h"

namespace vorta::qb {
namespace {

constexpr int kMaxChannels = 4;
constexpr int kFloatBlock = 512;
constexpr int kSquareBlock = 1024;

// The runs of a matrix: one plane when source and mask are continuous, else one per row.
template <typename Visit>
void forEachPlane(const Mat& src, const Mat& mask, const Visit& visit) {
  if (!mask.empty()) QB_AssertAs("A.size() == arrays[i0]->size()", mask.size() == src.size(), 372);
  if (src.empty()) return;
  const bool one = src.isContinuous() && (mask.empty() || mask.isContinuous());
  // total counts pixels, not channel values. A continuous 3 x 5 matrix gives one run of 15,
  // otherwise three runs of 5; groups restart with each run, so the layout can change the last
  // bits of a float sum.
  const int planes = one ? 1 : src.rows, total = one ? src.rows * src.cols : src.cols;
  for (int i = 0; i < planes; ++i) visit(src.ptr(i), mask.empty() ? nullptr : mask.ptr(i), total);
}

template <typename T>
T at(const uint8_t* p, int i) {
  T v;
  // The copy reads a value without requiring p to be aligned for T.
  std::memcpy(&v, p + static_cast<size_t>(i) * sizeof(T), sizeof(T));
  return v;
}

// Adds one run into the binary64 totals, in the orders that define the float results.
template <typename T>
int64_t sumRun(const uint8_t* p, const uint8_t* m, int len, int cn, double* s) {
  int64_t counted = 0;
  int start = 0;
  if constexpr (std::is_same_v<T, float>) {
    // Single-channel floats add up in four float lanes that are folded into the double total every
    // 512 pixels, which limits how much rounding error a lane collects. Shorter runs and several
    // channels go straight to the double loop below.
    if (cn == 1 && ((!m && len >= 4) || (m && len >= 8))) {
      const int group = m ? 8 : 4;
      const int blocked = len - len % group;
      for (int b = 0; b < blocked; b += kFloatBlock) {
        float lane[4] = {0, 0, 0, 0};
        const int end = std::min(blocked, b + kFloatBlock);
        for (int g = b; g < end; g += group) {
          for (int k = 0; k < group; ++k) {
            // Masked-out pixels add 0 rather than being skipped, so the others keep their lanes.
            const bool on = !m || m[g + k];
            lane[k % 4] += on ? at<float>(p, g + k) : 0.0f;
          }
        }
        s[0] += static_cast<double>((lane[0] + lane[1]) + (lane[2] + lane[3]));
      }
      if (m) {
        for (int i = 0; i < blocked; ++i) counted += m[i] != 0;
      } else {
        counted += blocked;
      }
      start = blocked;
    }
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, int32_t>) {
    if (cn == 1 && !m) {
      const int blocked = len - len % 4;
      for (int g = 0; g < blocked; g += 4) {
        if constexpr (std::is_same_v<T, double>) {
          // Four values are added together before they meet the total, which can change the
          // result: with a total of 2^53, four ones added singly are each lost, while the group
          // adds 4.
          s[0] += ((at<T>(p, g) + at<T>(p, g + 1)) + at<T>(p, g + 2)) + at<T>(p, g + 3);
        } else {
          // The first operand is widened to 64 bits, so four 32-bit values can't overflow, and
          // their sum converts to double exactly.
          s[0] +=
              static_cast<double>(int64_t{at<T>(p, g)} + at<T>(p, g + 1) + at<T>(p, g + 2) + at<T>(p, g + 3));
        }
      }
      counted += blocked;
      start = blocked;
    }
  }
  // Handles what the grouped paths left over, or the whole run when start is still 0.
  for (int i = start; i < len; ++i) {
    if (m && !m[i]) continue;
    ++counted;
    for (int k = 0; k < cn; ++k) s[k] += static_cast<double>(at<T>(p, i * cn + k));
  }
  return counted;
}

// Integer depths: exact sums, so 64-bit accumulation gives the same totals as emptied 32-bit ones.
template <typename T>
int64_t sumIntegerRun(const uint8_t* p, const uint8_t* m, int len, int cn, int64_t* acc) {
  int64_t counted = 0;
  for (int i = 0; i < len; ++i) {
    if (m && !m[i]) continue;
    ++counted;
    for (int k = 0; k < cn; ++k) acc[k] += at<T>(p, i * cn + k);
  }
  return counted;
}

struct Totals {
  double s[kMaxChannels] = {0, 0, 0, 0};
  uint64_t counted = 0;
};

Totals sumTotals(const Mat& src, const Mat& mask, int line) {
  const int cn = src.channels(), depth = src.depth();
  const bool func = depth != 7;
  QB_Assert(cn <= 4 && func != 0, line);
  Totals t;
  int64_t acc[kMaxChannels] = {0, 0, 0, 0};
  forEachPlane(src, mask, [&](const uint8_t* p, const uint8_t* m, int total) {
    switch (depth) {
      case QB_8U: t.counted += sumIntegerRun<uint8_t>(p, m, total, cn, acc); break;
      case QB_8S: t.counted += sumIntegerRun<int8_t>(p, m, total, cn, acc); break;
      case QB_16U: t.counted += sumIntegerRun<uint16_t>(p, m, total, cn, acc); break;
      case QB_16S: t.counted += sumIntegerRun<int16_t>(p, m, total, cn, acc); break;
      case QB_32S: t.counted += sumRun<int32_t>(p, m, total, cn, t.s); break;
      case QB_32F: t.counted += sumRun<float>(p, m, total, cn, t.s); break;
      default: t.counted += sumRun<double>(p, m, total, cn, t.s); break;
    }
  });
  // The narrow integer depths gathered in acc, the others directly in t.s. Copying acc for the
  // others would replace their sums with zeros.
  if (depth <= QB_16S) {
    for (int k = 0; k < cn; ++k) t.s[k] = static_cast<double>(acc[k]);
  }
  return t;
}

void writeVector(Mat& dst, const double* values, int cn) {
  if (dst.flags & kNoArray) return;
  // An empty or reference-counted output is created as a cn x 1 column. A header over memory it
  // doesn't count is kept and must be a continuous double vector of at least cn entries; surplus
  // entries become 0, such as the fourth of four when cn is 3.
  if (dst.empty() || dst.refcount) dst.create(cn, 1, QB_64F, true);
  const int dcn = dst.rows * dst.cols;
  QB_Assert(dst.type() == QB_64F && dst.isContinuous() && (dst.cols == 1 || dst.rows == 1) && dcn >= cn, 853);
  double* d = reinterpret_cast<double*>(dst.data);
  for (int i = 0; i < dcn; ++i) d[i] = i < cn ? values[i] : 0.0;
}

template <typename T>
void sumSqrRun(const uint8_t* p, const uint8_t* m, int len, int cn, double* s, double* sq,
               uint64_t& counted) {
  int start = 0;
  if constexpr (std::is_same_v<T, uint16_t>) {
    if (cn == 1 && len >= 8) {
      const int blocked = len - len % 8;
      for (int b = 0; b < blocked; b += kSquareBlock) {
        float lane[4] = {0, 0, 0, 0};
        const int end = std::min(blocked, b + kSquareBlock);
        for (int g = b; g < end; g += 8) {
          for (int k = 0; k < 8; ++k) {
            const bool on = !m || m[g + k];
            // Widening to uint32_t matters: 65535 squared is 4294836225, which fits here but would
            // overflow the int that 16-bit operands promote to.
            const uint32_t v = at<T>(p, g + k);
            // The float lanes round large squares: 4097 squared is 16785409 and is stored as
            // 16785408. The plain sum beside them goes straight to double and stays exact.
            lane[k % 4] += on ? static_cast<float>(v * v) : 0.0f;
            if (on) {
              s[0] += v;
              ++counted;
            }
          }
        }
        sq[0] += static_cast<double>((lane[0] + lane[1]) + (lane[2] + lane[3]));
      }
      start = blocked;
    }
  }
  for (int i = start; i < len; ++i) {
    if (m && !m[i]) continue;
    ++counted;
    for (int k = 0; k < cn; ++k) {
      const double x = static_cast<double>(at<T>(p, i * cn + k));
      s[k] += x;
      const double square = x * x;
      sq[k] += square;
    }
  }
}

}  // namespace

Scalar sum(const Mat& src, const Mat& mask) {
  QB_Assert(mask.empty() || mask.type() == QB_8U, 339);
  const Totals t = sumTotals(src, mask, 343);
  Scalar r;
  for (int k = 0; k < kMaxChannels; ++k) r.val[k] = t.s[k];
  return r;
}

Scalar mean(const Mat& src, const Mat& mask) {
  QB_Assert(mask.empty() || mask.type() == QB_8U, 339);
  const Totals t = sumTotals(src, mask, 343);
  // A mask that selects nothing gives a scale of 0 and so a mean of 0 instead of a division by
  // zero. Multiplying by the reciprocal may differ from dividing in the last bit.
  const double scale = t.counted ? 1.0 / static_cast<double>(t.counted) : 0.0;
  Scalar r;
  for (int k = 0; k < kMaxChannels; ++k) r.val[k] = t.s[k] * scale;
  return r;
}

Scalar trace(const Mat& m) {
  Mat none;
  // The marked matrix is also empty, so sum takes it as no mask and counts the whole diagonal.
  none.flags = kNoArray;
  return sum(m.diag(0), none);
}

void meanStdDev(const Mat& src, Mat& meanOut, Mat& stddevOut, const Mat& mask) {
  QB_Assert(mask.empty() || mask.type() == QB_8U, 768);
  const int cn = src.channels(), depth = src.depth();
  const bool func = depth != 7;
  QB_Assert(cn <= 4 && func != 0, 772);
  // Integer sums and 8-bit squares are exact in any order; binary64 squares go in pixel order.
  double s[kMaxChannels] = {0, 0, 0, 0}, sq[kMaxChannels] = {0, 0, 0, 0};
  uint64_t counted = 0;
  forEachPlane(src, mask, [&](const uint8_t* p, const uint8_t* m, int total) {
    switch (depth) {
      case QB_8U: sumSqrRun<uint8_t>(p, m, total, cn, s, sq, counted); break;
      case QB_8S: sumSqrRun<int8_t>(p, m, total, cn, s, sq, counted); break;
      case QB_16U: sumSqrRun<uint16_t>(p, m, total, cn, s, sq, counted); break;
      case QB_16S: sumSqrRun<int16_t>(p, m, total, cn, s, sq, counted); break;
      case QB_32S: sumSqrRun<int32_t>(p, m, total, cn, s, sq, counted); break;
      case QB_32F: sumSqrRun<float>(p, m, total, cn, s, sq, counted); break;
      default: sumSqrRun<double>(p, m, total, cn, s, sq, counted); break;
    }
  });
  const double scale = counted ? 1.0 / static_cast<double>(counted) : 0.0;
  double dev[kMaxChannels] = {0, 0, 0, 0};
  for (int k = 0; k < cn; ++k) {
    // s[k] becomes the mean here, before b squares it. The values 1 and 3 give a mean of 2, a = 5,
    // b = 4 and a deviation of 1.
    s[k] = scale * s[k];
    const double a = scale * sq[k], b = s[k] * s[k];
    const double v = a - b;
    // Rounding can push the difference slightly below zero for nearly constant input; the test
    // turns that, and NaN, into 0 before the square root.
    dev[k] = v >= 0 ? std::sqrt(v) : 0.0;
  }
  writeVector(meanOut, s, cn);
  writeVector(stddevOut, dev, cn);
}

}  // namespace vorta::qb
