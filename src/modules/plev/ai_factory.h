#pragma once

// The block pipeline of a run: task 0 fuses a block, task 1 (one thread per network handle) denoises
// it, task 2 maps the codes back to 14-bit values and writes the block into the output. Without a
// network the pipeline has two stages and task 0 feeds task 2. Task 0 has one thread, which alone
// asks the host's callback, after each block.

#include <memory>
#include <vector>

#include "image/hx/factory.h"
#include "image/hx/mat.h"
#include "modules/plev/flow_release.h"
#include "runtime/base/status.h"

namespace vorta::plev {

struct RunParams;
struct RunSwitches;
struct AlignmentResults;
struct BlockLayout;
struct ValueTables;
struct LensShading;
struct Engines;

/// What the block pipeline reads of its run: the parameters and switches, the flows that the CPU merge
/// gives back, the block layout, the output tables, the pass-1 shading gains, and the network handles
/// with the shared-memory record. They belong to the pipeline's owner and outlive it.
struct PipelineRecords {
  const RunParams& run;
  const RunSwitches& switches;
  const AlignmentResults& aligned;
  const BlockLayout& layout;
  const ValueTables& tables;
  const LensShading& shading;
  const Engines& engines;
};

/// What the block pipeline asks its owner to do: task 0 fuses a block into the network's input, task 2
/// writes a finished block into the output; a stage buffer that cannot be had fails the run, whose
/// status the last stage returns. A new run asks for the host's callback and drops the blocks that
/// the last run demosaiced ahead.
class BlockSteps {
 public:
  virtual Status fuseBlock(int block, Mat& out, int thread) = 0;
  virtual void putBackBlock(const int16_t* buffer, int block, int stage) = 0;
  virtual Status status() const = 0;
  virtual void fail(Status s) = 0;
  virtual FactoryCallback* hostCallback() = 0;
  virtual void forgetBlocksAhead() = 0;

 protected:
  ~BlockSteps() = default;
};

/// One slot of a hand-off queue: its buffer in shared memory, the buffer's descriptor and the block
/// that occupies it.
struct StageBuffer {
  Mat image;
  int32_t fd = 0;
  const int32_t* memtype = nullptr;
  int block = 0;
};

class AIFactory final : public Factory {
 public:
  AIFactory(const PipelineRecords& records, BlockSteps& steps) : Factory(3), r_(records), steps_(steps) {}
  ~AIFactory() override;
  /// Sizes the stages and the queues for the run and makes their buffers; a buffer that cannot be had
  /// fails the run (kSharedMemoryFailed) and leaves the pipeline unready.
  void setup();
  /// Gives the stage buffers back.
  void freeStageBuffers();
  int run_module(void* arg, void* in, void* out, int module, int thread) override;

 private:
  void allocStageBuffers();
  void startFlowRelease();
  int task0(int block, StageBuffer& out, int thread);
  int task1(StageBuffer& in, StageBuffer& out, int thread);
  int task2(StageBuffer& in, int module);
  bool logValues() const;

  const PipelineRecords r_;
  BlockSteps& steps_;
  FlowRowRelease flowRows_;  // the CPU merge's flows, given back behind the blocks that task 0 ends
  std::vector<std::vector<std::unique_ptr<StageBuffer>>> records_;
};

}  // namespace vorta::plev
