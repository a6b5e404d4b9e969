#pragma once

// The bounded formatter of the run's fixed text records, such as the multi-frame dump prefix.

#include <cstddef>

namespace vorta {

/// Bytes of every text record that format_text writes, terminator included.
inline constexpr size_t kTextRecordBytes = 1024;

/// Formats like sprintf into dst, which holds kTextRecordBytes; a longer text is cut to
/// kTextRecordBytes - 1 characters and always terminated.
void format_text(char* dst, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vorta
