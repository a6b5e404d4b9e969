/*
 * Checks that format_text expands its arguments and cuts long text to kTextRecordBytes - 1
 * characters plus a terminator.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/format_text.h"

namespace vorta {
namespace {

TEST(FormatText, FormatsAndCutsAtTheRecordSize) {
  char dst[kTextRecordBytes + 8];
  // With no zero byte beforehand, the string comparison depends on format_text writing the
  // terminator.
  std::string(sizeof dst, 'x').copy(dst, sizeof dst);
  format_text(dst, "%s_%d", "run", 7);
  EXPECT_STREQ(dst, "run_7");
  const std::string longer(2000, 'a');
  dst[kTextRecordBytes] = 'z';
  format_text(dst, "%s", longer.c_str());
  EXPECT_EQ(std::string(dst), longer.substr(0, kTextRecordBytes - 1));
  EXPECT_EQ(dst[kTextRecordBytes], 'z');  // nothing past the record
}

}  // namespace
}  // namespace vorta
