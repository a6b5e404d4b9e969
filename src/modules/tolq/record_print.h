#pragma once

// The glue's record prints: each line to standard output and to the log at INFO under a tag.

namespace vorta {

inline constexpr char kTolqVersionTag[] = "Yul";
inline constexpr char kTolqRunTag[] = "plev";

void tolqPrint(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vorta
