#pragma once

// The context blobs of our HTP networks: the tag "UPNA" and a small descriptor naming an algorithm of
// the wrapper, the one tensor shape it takes and gives, and a strength. The library builds its blobs
// from these descriptors; the wrapper reads nothing else.

#include <array>
#include <cstdint>
#include <cstring>

namespace vorta {

/// The algorithms that the wrapper computes. New networks add a value here and a row to the wrapper's
/// table.
enum class HtpAlgorithm : uint32_t {
  kIdentity = 1,       // the output is the input: a test network
  kDenoiseRgb = 2,     // three channels R, G, B in gamma 1/2.2
  kDenoiseBayer = 3,   // four channels R, G, G, B of a Bayer cell in gamma 1/2.2
  kSkySegment = 4,     // three channels R, G, B in; two 8-bit scores out, sky where the second is larger
  kBayerMerge = 5,     // cells of sparse R, G, B per frame in, full-size R, G, B out (linear)
  kChannelRotate = 6,  // output channel n is input channel n + 1 (mod the count): a test network
};

struct HtpShape {
  uint32_t rows;
  uint32_t columns;
  uint32_t channels;
  uint32_t elementSize;
};

/// How a network codes its values: value = (code - zero) x scale, in and out.
struct HtpQuantisation {
  float inScale;
  int32_t inZero;
  float outScale;
  int32_t outZero;
};

struct HtpModelDescriptor {
  HtpAlgorithm algorithm;
  HtpShape shape;
  float strength;  // 1 is the algorithm's nominal strength
  /// The output's shape where it differs from the input's (all zero: the same shape).
  HtpShape output{};
  /// Where the input's channel count may be any multiple of this up to shape.channels (0: exact).
  uint32_t channelStep = 0;
  HtpQuantisation quant{};  // for algorithms that take coded values
};

inline constexpr char kHtpBlobTag[4] = {'U', 'P', 'N', 'A'};
inline constexpr uint32_t kHtpBlobVersion = 1;
inline constexpr uint32_t kHtpBlobSize = 4 + 4 + sizeof(HtpModelDescriptor);

using HtpModelBlob = std::array<uint8_t, kHtpBlobSize>;

/// The blob of a network: tag, version, descriptor (native byte order).
inline HtpModelBlob makeHtpModelBlob(const HtpModelDescriptor& model) {
  HtpModelBlob blob{};
  std::memcpy(blob.data(), kHtpBlobTag, 4);
  std::memcpy(blob.data() + 4, &kHtpBlobVersion, 4);
  std::memcpy(blob.data() + 8, &model, sizeof model);
  return blob;
}

/// Reads a blob back; false for a wrong tag, version or size.
inline bool readHtpModelBlob(const void* blob, uint32_t size, HtpModelDescriptor* model) {
  if (blob == nullptr || size != kHtpBlobSize) return false;
  const auto* bytes = static_cast<const uint8_t*>(blob);
  uint32_t version = 0;
  std::memcpy(&version, bytes + 4, 4);
  if (std::memcmp(bytes, kHtpBlobTag, 4) != 0 || version != kHtpBlobVersion) return false;
  std::memcpy(model, bytes + 8, sizeof *model);
  return true;
}

/// The wrapper's statuses other than 0.
inline constexpr uint32_t kHtpBadArgument = 0x1001;  // null pointer, wrong count or context index
inline constexpr uint32_t kHtpBadBlob = 0x1002;      // not one of our blobs, or an unknown algorithm
inline constexpr uint32_t kHtpBadShape = 0x1003;     // a tensor unlike the network's shape
inline constexpr uint32_t kHtpNoMemory = 0x1004;

}  // namespace vorta
