// The host fuzzer's short replay: the committed seeds and every committed finding (fuzz/api/seeds.txt
// and findings.txt), then seeded random programs of calls over damaged records, each run to its end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "../committed_inputs.h"

namespace {

constexpr uint32_t kRandomPrograms = 150;
constexpr uint32_t kMaxSteps = 24;

// Each committed finding is a regression case: it must now run to its end (a crash or a sanitizer's
// report ends the test). The first seed is the camera's own order of calls.
TEST(HostFuzzReplay, CommittedInputsRun) { vorta::fuzz::replayCommittedInputs(VORTA_FUZZ_DIR); }

TEST(HostFuzzReplay, ProgramsOfCallsGiveStatuses) {
  uint32_t state = 2024;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::vector<uint8_t> program;
  for (uint32_t i = 0; i < kRandomPrograms; ++i) {
    // Most programs open a handle and add whole frames first, so that the calls behind them reach the
    // engine.
    program.assign(4 * (1 + next() % kMaxSteps), 0);
    for (uint8_t& b : program) b = static_cast<uint8_t>(next());
    if (i % 4 != 0) {
      const uint8_t open[] = {0, 1, 1, 1, 1, 0, 0, 0, 2, 0, 0, 0, 2, 1,
                              0, 0, 2, 2, 0, 0, 2, 3, 0, 0, 2, 4, 0, 0};
      if (program.size() < sizeof open) program.resize(sizeof open);
      std::copy(std::begin(open), std::end(open), program.begin());
    }
    LLVMFuzzerTestOneInput(program.data(), program.size());
  }
}

}  // namespace
