#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

// The model data that our SDK stand-ins take in an external op's container: a net blob and its
// parameter blob packed together, each starting at a multiple of 8 bytes. The stand-ins run it as a
// CPU net.

namespace vorta::ovra {

inline constexpr char kPackedNetTag[4] = {'O', 'V', 'P', 'K'};
inline constexpr uint32_t kPackedNetHead = 16;

/// Tag, net length, parameter length, 0; then the net blob and the parameter blob.
inline std::vector<uint8_t> packNet(const std::vector<uint8_t>& net, const std::vector<uint8_t>& param) {
  const size_t netSpan = (net.size() + 7) & ~size_t{7};
  std::vector<uint8_t> out(kPackedNetHead + netSpan + param.size(), 0);
  const uint32_t head[4] = {0, static_cast<uint32_t>(net.size()), static_cast<uint32_t>(param.size()), 0};
  std::memcpy(out.data(), head, sizeof(head));
  std::memcpy(out.data(), kPackedNetTag, 4);
  std::memcpy(out.data() + kPackedNetHead, net.data(), net.size());
  std::memcpy(out.data() + kPackedNetHead + netSpan, param.data(), param.size());
  return out;
}

struct PackedNet {
  const uint8_t* net;
  uint32_t netLength;
  const uint8_t* param;
  uint32_t paramLength;
};

/// Finds the two blobs; false for data of another form or a size that does not hold them.
inline bool readPackedNet(const void* data, uint64_t size, PackedNet* out) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (bytes == nullptr || size < kPackedNetHead || std::memcmp(bytes, kPackedNetTag, 4) != 0) return false;
  uint32_t netLength, paramLength;
  std::memcpy(&netLength, bytes + 4, 4);
  std::memcpy(&paramLength, bytes + 8, 4);
  const uint64_t netSpan = (uint64_t{netLength} + 7) & ~uint64_t{7};
  if (kPackedNetHead + netSpan + paramLength > size) return false;
  *out = {bytes + kPackedNetHead, netLength, bytes + kPackedNetHead + netSpan, paramLength};
  return true;
}

}  // namespace vorta::ovra
