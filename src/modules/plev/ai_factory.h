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
#include "modules/plev/plev_impl.h"

namespace vorta::plev {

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
  /// The pipeline of the run whose records are given, that outlive it, and whose owner does its steps.
  AIFactory(const FusionRecords& records, const RunSwitches& switches, const Engines& engines,
            BlockSteps& steps)
      : Factory(3), r_(records), switches_(switches), engines_(engines), steps_(steps) {}
  ~AIFactory() override;
  /// Sizes the stages and the queues for the run and makes their buffers; a buffer that cannot be had
  /// fails the run (kSharedMemoryFailed) and leaves the pipeline unready.
  void setup();
  /// Makes a shared-memory buffer for every slot of every queue; one that cannot be had fails the run.
  void prepare_buffers() override;
  /// Gives the stage buffers back.
  void freeStageBuffers();
  int run_module(void* arg, void* in, void* out, int module, int thread) override;

 private:
  void startFlowRelease();
  int task0(int block, StageBuffer& out, int thread);
  int task1(StageBuffer& in, StageBuffer& out, int thread);
  int task2(StageBuffer& in, int module);
  bool logValues() const;

  const FusionRecords r_;
  const RunSwitches& switches_;
  const Engines& engines_;  // the network handles and the shared-memory record
  BlockSteps& steps_;
  FlowRowRelease flowRows_;  // the CPU merge's flows, given back behind the blocks that task 0 ends
  std::vector<std::vector<std::unique_ptr<StageBuffer>>> records_;
};

}  // namespace vorta::plev
