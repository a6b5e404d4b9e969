/*
 * Replaces a real net behind NetBase, so a test can script the results and then inspect what the
 * caller passed. Set the input sizes and answers before running; seen, layout and hadDims describe
 * the latest Run, while runs counts every kind of run.
 */
#pragma once

// A Lunq net double: records the inputs it is given (inputBytes[k] bytes of input k) and answers each
// output k with answer[k].

#include <cstring>
#include <vector>

#include "modules/lunq/lunq_context.h"

namespace vorta::lunq {

class RecordingNet final : public NetBase {
 public:
  int32_t Run(const uint8_t* const* in, float* const* out, int32_t layoutMode,
              const uint32_t (*dims)[5]) override {
    ++runs;
    seen.clear();
    // inputBytes needs an entry for each of the inputCount inputs; a null input is recorded as an
    // empty vector.
    for (int32_t k = 0; k < inputCount; ++k)
      seen.emplace_back(in[k] == nullptr ? std::vector<uint8_t>{}
                                         : std::vector<uint8_t>(in[k], in[k] + inputBytes[k]));
    // Answers are copied even when status reports a failure, and each out[k] needs room for all of
    // answer[k].
    for (size_t k = 0; k < answer.size(); ++k) std::memcpy(out[k], answer[k].data(), answer[k].size() * 4);
    layout = layoutMode, hadDims = dims != nullptr;
    return status;
  }
  int32_t GetStateSize(uint64_t* bytes) override {
    *bytes = 2;
    return stateSizeStatus;
  }
  int32_t RunWithState(const uint8_t* const*, uint8_t* in, uint8_t* out, float* const*) override {
    ++runs;
    // The new state depends on the old: a first byte of 4 gives {5, 9}.
    out[0] = static_cast<uint8_t>(in[0] + 1), out[1] = 9;
    return 0;
  }
  int32_t RunWithInitState(const uint8_t* const*, uint8_t*, uint8_t* out, float* const*, int32_t,
                           const void*) override {
    ++runs;
    out[0] = 42, out[1] = 43;
    return -1;
  }

  std::vector<int32_t> inputBytes;
  std::vector<std::vector<float>> answer;
  std::vector<std::vector<uint8_t>> seen;
  int32_t runs = 0, status = 0, stateSizeStatus = 0, layout = -1;
  bool hadDims = true;
};

}  // namespace vorta::lunq
