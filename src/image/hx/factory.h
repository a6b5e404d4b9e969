#pragma once

// A block pipeline: a chain of modules runs over the blocks of an image, each module on a fixed
// number of threads, with a bounded set of hand-off slots between one module and the next, so that
// while one module works on block k the next one already works on block k - 1. A subclass sets the
// modules' threads, the slots and their buffers, and does the work of one module on one block. The
// first module asks the host's progress callback after every block; a cancel or a failed block stops
// the whole pipeline, and the run reports the first failure.

#include <vorta/hdr.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "image/hx/mat.h"

namespace vorta::plev {

/// The host's callback and the two values it is called with.
struct FactoryCallback {
  BRHDR_ProgressCallback callback = nullptr;
  void* user = nullptr;
  long progress = 0;
  long status = 0;
};

/// Debug bits of a pipeline.
enum FactoryDebug : int {
  kFactoryStatus = 1,  ///< Print every thread's status when it is read.
  kFactoryTiming = 2,  ///< Record step times per thread and block; print joins.
  kFactoryTrace = 8,   ///< Trace every wait, claim and mark.
};

/// Milliseconds that thread t spent in each step of its r-th block: element (r, t) of `table`, channel
/// 0 waiting for slots, 1 claiming, 2 the module work, 3 the first mark after it, 4 the rest of the
/// hand-off.
struct FactoryTiming {
  static constexpr int kSteps = 5;
  Mat table;
  int threadCount = 0;
  int blockCount = 0;
  int steps = kSteps;
  std::vector<int> offsets;  ///< Column of thread 0 of each module.
  std::vector<double> last;  ///< Each thread's latest stamp.
  std::vector<int> rows;     ///< Blocks each thread has finished.
};

class Factory {
 public:
  /// Slots per hand-off word: both halves of a slot's state fit in 32 bits.
  static constexpr int kMaxSlots = 16;

  explicit Factory(int nmodules);
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;
  virtual ~Factory() = default;

  /// Makes the slot buffers of every hand-off word (`buffers`, `slots`); the subclass calls it from
  /// its own setup.
  virtual void prepare_buffers() = 0;
  /// The work of one module on one block, 0 on success. The first module gets a pointer to the block
  /// index and its output slot; a middle one its input and output slots; the last one its input slot
  /// and null.
  virtual int run_module(void* arg, void* in, void* out, int module, int thread) = 0;

  /// Clears the statuses and frees every slot; called before each run.
  void reset_status();
  /// Builds the timing record for the current blocks and threads (debug bit 2 only).
  void init_perf();
  /// Runs every block through every module and returns when all threads are joined. When a thread
  /// cannot start, the run stops and get_thread_status() answers kBadState.
  void run();
  /// The last non-zero thread status in module-then-thread order, else the run's first failure, 0 when
  /// every block succeeded. A cancel alone gives 0.
  int get_thread_status();

  static void set_callback(FactoryCallback* record, const BRHDR_ProgressCallback* fn, void* user);
  /// True exactly when the record's callback answers 6.
  static bool is_cancelled(const FactoryCallback* record);

  void* arg = nullptr;
  /// Word k holds the states of the slots between module k - 1 and module k: slot s is free (low bit
  /// s and high bit s + n clear), being filled (low), full (both) or being emptied (high).
  std::vector<std::atomic<uint32_t>> ready;
  std::vector<int> threads;                 ///< Threads of each module.
  std::vector<std::vector<void*>> buffers;  ///< buffers[k][s]: the buffer of slot s of word k.
  std::vector<int> slots;                   ///< slots[k]: the slot count of word k, 1 to 16.
  int nmodules;
  int total = 0;                 ///< Blocks of the run.
  int next = 0;                  ///< Next block to start (under the first module's lock).
  std::atomic<int> finished{0};  ///< Blocks claimed by the last module.
  std::atomic<bool> stop{false};
  int debug = kFactoryStatus;
  FactoryCallback* callback = nullptr;
  std::vector<std::vector<int>> thread_status;  ///< The latest result of each thread.
  FactoryTiming timing;

 private:
  struct Sync {
    std::mutex mutex;
    std::condition_variable wake;
  };
  class Stamps;

  /// The loop of one thread: the first, a middle or the last module's.
  void moduleLoop(int module, int thread);
  void firstLoop(int thread);
  void middleLoop(int module, int thread);
  void lastLoop(int thread);
  void wakeModule(int module);
  void stopPipeline();
  void fail(int status);
  void trace(int module, int thread, const char* what, uint32_t word, int slot = -1) const;
  /// The middle stages' form: both words, and both claimed slots when given.
  void trace(int module, int thread, const char* what, uint32_t in, uint32_t out, int inSlot,
             int outSlot) const;
  /// "MD_<module>_<step>" on standard output with the trace flag.
  void tag(int module, const char* step) const;

  std::vector<Sync> sync_;
  std::atomic<int> firstError_{0};
};

/// Pins nothing: returns 1.
int SetCpuAffinity();

}  // namespace vorta::plev
