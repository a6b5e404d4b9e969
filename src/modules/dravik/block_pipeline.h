#pragma once

// The three stages of the blocks of a run, on three threads: the calling thread prepares each
// block's network input, a second thread runs the network, a third finishes the block into the
// output. Blocks pass through two single-slot mailboxes and three rotating buffers per hand-over, so
// the three stages work on different blocks at once. The first failure of any stage stops all three,
// and is the pipeline's result.

#include <cstdint>
#include <functional>

#include "runtime/base/status.h"

namespace vorta::dravik {

/// Block timing: `mark`(block, t0, label) after each sub-step, t0 being the tick at which the block's
/// step began; no callback, no timing.
using BlockMark = std::function<void(int block, int64_t t0, const char* label)>;

struct PipelineSteps {
  int blocks;
  /// Each step gets the block index, its buffer (block mod 3) and the tick at which its step began.
  std::function<Status(int block, int buffer, int64_t t0)> prepare;  ///< calling thread
  std::function<Status(int block, int buffer, int64_t t0)> infer;    ///< network thread
  std::function<Status(int block, int buffer, int64_t t0)> finish;   ///< CPU thread
  /// Marks the hand-overs of the network and CPU threads: "npu wait_0" .. "npu wait_5" around the
  /// network's take and put, "cpu wait_0" and "cpu wait_1" around the CPU's take.
  BlockMark mark;
  /// The run's stage clock on the calling thread: "start npu loop" and "start cpu loop" as the threads
  /// start, "finish loop %3d" after each block's first step, "finish npu loop" and "finish cpu loop"
  /// as they are joined. Optional.
  std::function<void(const char* label)> stage;
};

/// Runs every block through the three steps, in block order in each; kOk or the first failure, and
/// kNoMemory when a loop's thread does not start.
Status runBlockPipeline(const PipelineSteps& steps);

}  // namespace vorta::dravik
