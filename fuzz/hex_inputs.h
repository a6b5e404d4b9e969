#pragma once

// The inputs of a fuzzer's text lists (seeds.txt, findings.txt): one input in hex a line, blanks
// between the digits allowed, '#' starting a comment. Each input keeps the number of its line.

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace vorta::fuzz {

struct HexInput {
  int line;
  std::vector<uint8_t> bytes;
};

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
      if (!hex) *ok = false;
      digits += c;
    }
    if (digits.empty()) continue;
    if (digits.size() % 2 != 0) *ok = false;
    HexInput input{line, {}};
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
      input.bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    inputs.push_back(std::move(input));
  }
  return inputs;
}

}  // namespace vorta::fuzz
