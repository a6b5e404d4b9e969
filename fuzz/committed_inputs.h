#pragma once

// A fuzzer's committed inputs, for its replay test: its seeds (seeds.txt) and every finding
// (findings.txt), one input in hex a line, blanks between the digits allowed, '#' starting a comment.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace vorta::fuzz {

/// One input of a list, with the number of its line.
struct HexInput {
  int line;
  std::vector<uint8_t> bytes;
};

/// The inputs of one list; `ok` turns false when the list cannot be read or holds a line that is not
/// whole bytes of hex.
inline std::vector<HexInput> readHexInputs(const std::string& path, bool* ok) {
  std::vector<HexInput> inputs;
  std::ifstream in(path);
  *ok = in.good();
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    std::string digits;
    for (const char c : text.substr(0, text.find('#'))) {
      if (c == ' ' || c == '\t' || c == '\r') continue;
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) {
        *ok = false;
        return inputs;
      }
      digits += c;
    }
    if (digits.empty()) continue;
    if (digits.size() % 2 != 0) {
      *ok = false;
      return inputs;
    }
    HexInput input{line, {}};
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
      input.bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    inputs.push_back(std::move(input));
  }
  return inputs;
}

/// Runs every committed input of the fuzzer whose lists lie in `dir` through its target: each finding
/// is a regression case, and a crash or a sanitizer's report ends the test.
inline void replayCommittedInputs(const std::string& dir) {
  for (const char* name : {"/seeds.txt", "/findings.txt"}) {
    const std::string list = dir + name;
    bool ok = false;
    const std::vector<HexInput> inputs = readHexInputs(list, &ok);
    ASSERT_TRUE(ok) << list;
    for (const HexInput& input : inputs) {
      SCOPED_TRACE(list + ":" + std::to_string(input.line));
      LLVMFuzzerTestOneInput(input.bytes.data(), input.bytes.size());
    }
  }
}

}  // namespace vorta::fuzz
