#pragma once

#include <cstdint>
#include <cstdio>

namespace vorta::ovra {

/// A fixed report tag of 32 uppercase hexadecimal digits: two 64-bit FNV-1a hashes (of two offset
/// bases) of "file:function", the source file's base name and the routine's, so the same routine gives
/// the same tag in every build.
struct HexTag {
  char text[33];
};
constexpr HexTag hexTag(const char* file, const char* function) {
  HexTag tag{};
  const char* base = file;
  for (const char* p = file; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  uint64_t h[2] = {0xCBF29CE484222325ull, 0x84222325CBF29CE4ull};
  const auto mix = [&h](char c) {
    for (uint64_t& v : h) v = (v ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
  };
  for (const char* p = base; *p != '\0'; ++p) mix(*p);
  mix(':');
  for (const char* p = function; *p != '\0'; ++p) mix(*p);
  constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 32; ++i) tag.text[i] = kHex[(h[i / 16] >> (60 - 4 * (i % 16))) & 0xF];
  return tag;
}

}  // namespace vorta::ovra

// A kernel's report line: the engine's "tag@line: " prefix, then the message as given. The tag is the
// routine's own name (or its fixed hex tag), never the C++ function that happens to print it.
#define OVRA_KERNEL_TAG_LOG(tag, ...) (std::printf("%s@%d: ", tag, __LINE__), std::printf(__VA_ARGS__))
