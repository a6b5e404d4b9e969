#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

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

/// The engine's "tag@line: " prefix and the formatted message, as one text.
std::string taggedText(const char* tag, int line, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

/// Writes "tag@line: " and the message, as given, to standard output in one write, so that the lines of
/// threads that run operators side by side never interleave.
void kernelReport(const char* tag, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace vorta::ovra

// A kernel's report line: the engine's "tag@line: " prefix, then the message as given. The tag is the
// routine's own name (or its fixed hex tag), never the C++ function that happens to print it.
#define OVRA_KERNEL_TAG_LOG(tag, ...) ::vorta::ovra::kernelReport(tag, __LINE__, __VA_ARGS__)
/// The same line under the C++ function that writes it, for the engine's own routines.
#define OVRA_FUNCTION_LOG(...) ::vorta::ovra::kernelReport(__func__, __LINE__, __VA_ARGS__)
