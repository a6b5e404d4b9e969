#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  // The tests read the library's lines of every priority; on Linux an unset log.tag shows warnings and
  // above only. A LOG_TAG in the environment is kept.
  setenv("LOG_TAG", "V", 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
