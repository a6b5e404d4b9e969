// The fuzz target's short replay: the committed seeds and every committed finding (fuzz/ovra/seeds.txt
// and findings.txt), then a fixed corpus of edit lists for each seed net (one flipped byte at every
// fourth stored offset, then seeded random runs of edits), each through creation and two forward
// passes. Every seed net must also run undamaged.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../committed_inputs.h"

namespace vorta::ovra::fuzz {
uint32_t runDamaged(const uint8_t* data, size_t size);
}

namespace {

constexpr uint8_t kSeedNets = 11;  // net_fuzz.cpp's seed(), the camera and shape chains last
constexpr uint32_t kRandomInputs = 3000;
constexpr uint32_t kMaxEdits = 12;
constexpr uint32_t kStoredBytes = 1 << 13;  // covers the seed nets' stored part; larger offsets wrap

// Each committed finding is a regression case: it must now give a status (a crash or a sanitizer's
// report ends the test).
TEST(NetFuzzReplay, CommittedInputsGiveStatuses) { vorta::fuzz::replayCommittedInputs(VORTA_FUZZ_DIR); }

TEST(NetFuzzReplay, DamagedBlocksGiveStatuses) {
  for (uint8_t net = 0; net < kSeedNets; ++net)
    ASSERT_EQ(vorta::ovra::fuzz::runDamaged(&net, 1), 0u) << "seed net " << int{net};
  for (uint8_t net = 0; net < kSeedNets; ++net)
    for (uint32_t at = 0; at < kStoredBytes; at += 4) {
      const uint8_t edit[] = {net, static_cast<uint8_t>(at), static_cast<uint8_t>(at >> 8), 0x80};
      LLVMFuzzerTestOneInput(edit, sizeof edit);
    }
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::vector<uint8_t> input;
  for (uint32_t i = 0; i < kRandomInputs; ++i) {
    input.assign(1 + 3 * (1 + next() % kMaxEdits), 0);
    for (uint8_t& b : input) b = static_cast<uint8_t>(next());
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
