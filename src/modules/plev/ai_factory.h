#pragma once

// The block pipeline of a run: task 0 fuses a block, task 1 (one thread per network handle) denoises
// it, task 2 maps the codes back to 14-bit values and writes the block into the output. Without a
// network the pipeline has two stages and task 0 feeds task 2. The CPU merge fuses several blocks at
// once, each thread in its own work images; the host's callback is still called by one thread at a
// time.

#include <memory>
#include <mutex>
#include <vector>

#include "image/hx/factory.h"
#include "image/hx/mat.h"

namespace vorta::plev {

class PLEV;

/// One slot of a hand-off queue: its buffer and the block that occupies it.
struct StageBuffer {
  Mat image;
  int block = 0;
};

class AIFactory final : public Factory {
 public:
  AIFactory() : Factory(3) {}
  /// Sizes the stages and the queues for owner's run and makes their buffers.
  void setup(PLEV& owner);
  int run_module(void* arg, void* in, void* out, int module, int thread) override;

 private:
  int task0(PLEV& m, int block, StageBuffer& out, int thread);
  int task1(PLEV& m, StageBuffer& in, StageBuffer& out, int thread);
  int task2(PLEV& m, StageBuffer& in, int module);

  /// Calls the host's callback under callbackMutex_, with the host's record as user.
  static long serialCallback(long progress, long status, void* user);

  PLEV* owner_ = nullptr;
  FactoryCallback serial_;
  std::mutex callbackMutex_;
  std::vector<std::vector<std::unique_ptr<StageBuffer>>> records_;
};

}  // namespace vorta::plev
