#pragma once
// What an operator prints while it runs, line by line: without each line's "tag@line: " prefix, so that
// a test compares the messages and their order, or with the tag kept ("tag: message", the line number
// dropped), so that it compares under which tag each line went out.

#include <gtest/gtest.h>

#include "ovra/cpu/kernels/kernel_log.h"

#include <string>
#include <vector>

namespace vorta::ovra::testing {

/// The fixed tag under which a function of a source file (its base name) reports operator-level lines.
inline std::string fixedTag(const char* file, const char* function) { return hexTag(file, function).text; }

/// True for a tag of 32 uppercase hexadecimal digits.
inline bool isFixedTag(const std::string& tag) {
  return tag.size() == 32 && tag.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

inline std::vector<std::string> reportedLines(const std::string& log, bool keepTags = false) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < log.size()) {
    const size_t end = log.find('\n', at);
    std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t tag = line.find('@');
    const size_t colon = tag == std::string::npos ? std::string::npos : line.find(": ", tag);
    if (colon != std::string::npos)
      line = keepTags ? line.substr(0, tag) + line.substr(colon) : line.substr(colon + 2);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

/// Runs `run` with standard output captured; returns its status and the lines it printed.
template <class Run>
std::pair<uint32_t, std::vector<std::string>> runReporting(Run&& run) {
  ::testing::internal::CaptureStdout();
  const uint32_t status = run();
  return {status, reportedLines(::testing::internal::GetCapturedStdout())};
}

/// The same, each line as "tag: message".
template <class Run>
std::pair<uint32_t, std::vector<std::string>> runReportingTagged(Run&& run) {
  ::testing::internal::CaptureStdout();
  const uint32_t status = run();
  return {status, reportedLines(::testing::internal::GetCapturedStdout(), true)};
}

/// The fixed tag of an operator-level function, as a tagged line starts: "<32 hex digits>: ". The
/// file and function name which function must have printed the line.
inline std::string hexTagOf(const char* file, const char* function) {
  return fixedTag(file, function) + ": ";
}

}  // namespace vorta::ovra::testing
