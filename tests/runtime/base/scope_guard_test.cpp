/*
 * Checks that a ScopeExit callable runs on an early return and at the normal end of its scope, but
 * not after dismiss().
 */
#include "runtime/base/scope_guard.h"

#include <gtest/gtest.h>

namespace vorta {
namespace {

TEST(ScopeExit, RunsOnEveryExitUnlessDismissed) {
  int runs = 0;
  auto leave = [&](bool early, bool keep) {
    ScopeExit undo([&] { ++runs; });
    if (early) return;
    if (keep) undo.dismiss();
  };
  leave(true, false);
  leave(false, false);
  EXPECT_EQ(runs, 2);
  leave(false, true);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace vorta
