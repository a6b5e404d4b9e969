/*
 * Checks how errors, printed lines, clock values and live allocations are reported. Errors end the
 * process, so they run as death tests whose patterns match the stderr text, including the tag that
 * tells the hx core from the plev core. Printed lines are captured on both stdout and stderr,
 * since each goes to both. The allocation test follows blocks from alignMalloc through the live
 * table and its printed report to alignFree.
 */
#include "image/hx/error.h"

#include <gtest/gtest.h>

#include <string>

#include "image/hx/alloc.h"

// Under the address sanitizer an impossible allocation must fail, not stop the process itself.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace vorta::hx {
namespace {

// Codes without a text of their own, here -6 and -22, get a fallback that carries the number.
TEST(ErrorString, TextsOfTheCodes) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {0, "No Error"},
      {-4, "Insufficient memory"},
      {-13, "Image step is wrong"},
      {-209, "Sizes of input arguments do not match_layer"},
      {-215, "Assertion failed"},
      {-219, "OpenGL API call"},
      {-6, "Unknown error code -6"},
      {-22, "Unknown error code -22"},
  };
  for (const Case& c : cases) EXPECT_STREQ(errorString(c.code), c.text);
}

TEST(Print, LinesGoUnchangedToStdoutAndTheLogOfTheirCore) {
  // Longer than a single call prints: of the 20000 characters only the first 16383 are expected in
  // either stream.
  const std::string longText(20000, 'm');
  struct Case {
    LogTags tags;
    const char* tag;
  };
  for (const Case& c : {Case{HxCore::kTags, "hx::printf"}, Case{PlevCore::kTags, "plev::printf"}}) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The first letter of the tag picks the core whose printf is called; printWith below is handed
    // the tags directly.
    if (c.tag[0] == 'h') {
      hx::printf(0, "%s", longText.c_str());
    } else {
      plev::printf(0, "%s", longText.c_str());
    }
    printWith(c.tags, 0, "no newline %d", 7);
    // Stdout gets no added newline, so the two texts run together, whereas the log ends each one
    // with a newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(16383, 'm') + "no newline 7");
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "I/" + std::string(c.tag) + ": " + std::string(16383, 'm') + "\nI/" + c.tag + ": no newline 7\n");
  }
}

TEST(Clock, NanosecondTicks) {
  EXPECT_EQ(getTickFrequency(), 1e9);
  // Ticks times 1000 over the frequency gives milliseconds: 2500000 ticks are 2.5 ms.
  EXPECT_DOUBLE_EQ(2500000 * 1000.0 / getTickFrequency(), 2.5);
  const int64_t t0 = getTickCount();
  // Two reads may fall on the same tick, so equality must pass.
  EXPECT_GE(getTickCount(), t0);
  EXPECT_NE(getThreadID(), 0ul);
}

TEST(ErrorDeathTest, ReportsEndTheProcessWithOneLine) {
  // The assertion reports its expression as text, with empty function and file names and line -1.
  EXPECT_DEATH(HX_Assert(HxCore, 1 + 1 == 3),
               "Error Assertion failed \\(-215\\): \\(HX_Assert failed: 1 \\+ 1 == 3\\) in , file , line -1\n"
               "E/hx::error: Error Assertion failed");
  EXPECT_DEATH(plev::error(-4, "Failed to allocate 128 bytes", "", "", -1),
               "Error Insufficient memory \\(-4\\): \\(Failed to allocate 128 bytes\\) in , file , line -1\n"
               "E/plev::error: ");
  EXPECT_DEATH(hx::error(-213, "no", "f", "g", 3),
               "Error The function/feature is not implemented \\(-213\\): "
               "\\(no\\) in f, file g, line 3\nE/hx::error: ");
  EXPECT_DEATH(fail<PlevCore>(-22, "odd"),
               "Error Unknown error code -22 \\(-22\\): \\(odd\\).*E/plev::error: ");
  // Address 64 never came from alignMalloc. The exact message matters, because a plain crash on
  // touching that address would also end the process.
  EXPECT_DEATH(
      alignFree(reinterpret_cast<void*>(64)),
      "Memory block has been corrupted \\(-214\\): \\(Try to alignFree pointer that is not allocated by "
      "alignMalloc\\)");
  // Half the range of size_t cannot be allocated. The pattern accepts any byte count.
  EXPECT_DEATH(alignMalloc(~size_t{0} >> 1),
               "Insufficient memory \\(-4\\): \\(Failed to allocate [0-9]+ bytes\\)");
  EXPECT_DEATH(plev::fastMalloc(~size_t{0} >> 1), "E/plev::error: Error Insufficient memory");
}

TEST(AllocationTable, ListsLiveBlocksWithTheirIdsInAllocationOrder) {
  // Other blocks may be live in the process, so the list is narrowed to this test's pointers.
  // Looping over the table on the outside keeps the table's order, which the checks below rely on.
  auto ours = [](const std::vector<LiveBlock>& all, std::initializer_list<void*> mine) {
    std::vector<LiveBlock> out;
    for (const LiveBlock& b : all) {
      for (void* p : mine) {
        if (b.ptr == p) out.push_back(b);
      }
    }
    return out;
  };
  void* a = alignMalloc(10);
  void* b = alignMalloc(20);
  void* c = alignMalloc(30);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % kBlockAlignment, 0u);
  // Freeing the middle block shows that the order survives a removal and that ids are not
  // renumbered: c stays two above a.
  alignFree(b);
  const std::vector<LiveBlock> live = ours(liveBlocks(), {a, b, c});
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].ptr, a);
  EXPECT_EQ(live[0].size, 10u);
  EXPECT_EQ(live[1].ptr, c);
  EXPECT_EQ(live[1].size, 30u);
  EXPECT_EQ(live[1].id, live[0].id + 2);

  testing::internal::CaptureStdout();
  reportLiveBlocks();
  const std::string report = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can only match at the start, so this tests the prefix of
  // the report.
  EXPECT_EQ(report.rfind("\n********** Possible leaked memory blocks **********\n(address | id | size)\n", 0),
            0u);
  char line[64];
  std::snprintf(line, sizeof line, "%p | %zu | 30\n", c, static_cast<size_t>(live[1].id));
  EXPECT_NE(report.find(line), std::string::npos);
  alignFree(a);
  alignFree(c);
  EXPECT_TRUE(ours(liveBlocks(), {a, c}).empty());
}

}  // namespace
}  // namespace vorta::hx
