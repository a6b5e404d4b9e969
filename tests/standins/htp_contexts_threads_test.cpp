/*
 * Runs one denoise network, opened with four contexts on a single handle, first context by context
 * on one thread and then on four threads at once. Outputs must match bit for bit, so working state
 * leaking between contexts would show as a difference.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/platform/htp.h"
#include "runtime/platform/htp_model.h"
#include "support/textured_tile.h"

namespace vorta {
namespace {

// Four threads on four contexts of one network give what one thread gives alone.
TEST(HtpContexts, ConcurrentCallsOnDistinctContexts) {
  constexpr HtpShape kShape = {128, 128, 3, 2};
  constexpr uint32_t kContexts = 4;
  const HtpModelBlob blob = makeHtpModelBlob({HtpAlgorithm::kDenoiseRgb, kShape, 1});
  void* handle = nullptr;
  ASSERT_EQ(Zel_HTP_Init(&handle, 0, blob.data(), blob.size(), kContexts), 0u);
  const uint64_t bytes = uint64_t{128} * 128 * 3 * 2;
  std::vector<std::vector<uint16_t>> in, out(kContexts), alone(kContexts);
  // Each context gets its own picture and noise seed; with equal inputs, swapped contexts would go
  // unnoticed.
  for (uint32_t k = 0; k < kContexts; ++k)
    in.push_back(testing::withNoise(testing::texturedPicture(128, 128, 3, k), 1300, k + 10));
  auto run = [&](uint32_t k, std::vector<uint16_t>& result) {
    result.assign(in[k].size(), 0);
    HtpTensor input = {128, 128, 3, 2, bytes, in[k].data(), 0};
    HtpTensor output = {128, 128, 3, 2, bytes, result.data(), 0};
    for (int repeat = 0; repeat < 3; ++repeat)
      EXPECT_EQ(Zel_HTP_Process_WithDsp(handle, &input, 1, &output, 1, k, kContexts), 0u);
  };
  for (uint32_t k = 0; k < kContexts; ++k) run(k, alone[k]);
  std::vector<std::thread> threads;
  // std::thread copies its arguments, so std::ref is needed for run to fill out[k] itself.
  for (uint32_t k = 0; k < kContexts; ++k) threads.emplace_back(run, k, std::ref(out[k]));
  for (std::thread& t : threads) t.join();
  for (uint32_t k = 0; k < kContexts; ++k) EXPECT_EQ(out[k], alone[k]) << k;
  EXPECT_EQ(Zel_HTP_UnInit(&handle, kContexts), 0u);
}

}  // namespace
}  // namespace vorta
