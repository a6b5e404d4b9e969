/*
 * Bounds every write by kTextRecordBytes through vsnprintf, whatever size dst really has.
 */
#include "engine/format_text.h"

#include <cstdarg>
#include <cstdio>

namespace vorta {

void format_text(char* dst, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(dst, kTextRecordBytes, format, args);
  va_end(args);
}

}  // namespace vorta
