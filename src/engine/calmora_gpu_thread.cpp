/*
 * Runs one denoise on a worker thread: start launches run_calmora_gpu on its own copy of the task,
 * and the status comes back in that copy.
 */
#include "engine/calmora_gpu_thread.h"

#include "engine/trace.h"
#include "image/mqv/log.h"
#include "image/mqv/stopwatch.h"

namespace vorta {

void run_calmora_gpu(CalmoraGpuTask* task) {
  TraceScope trace("Func3", "ZEL_Thread3");
  mqv::StopWatch sw("Calmora -||");
  MQV_LOG_AT(2, "Calmora begin");
  int32_t r;
  // Any nonzero level, negative included, selects the signed entry point, which reads the same
  // buffer as int16_t.
  if (task->black_level != 0) {
    MQV_LOG_AT(2, "Calmora with bl");
    r = Calmora_WithBlackLevel(task->calmora, task->param, reinterpret_cast<int16_t*>(task->input),
                               task->callback, task->user);
  } else {
    r = Calmora(task->calmora, task->param, task->input, task->callback, task->user);
  }
  MQV_LOG_AT(2, "Calmora end and return %d", r);
  stopwatch_step(&sw, "Calmora");
  task->result = r;
}

void CalmoraGpuThread::start(const CalmoraGpuTask& task) {
  // The join must come before the copy, since a run in flight still reads task_ and writes its
  // result there.
  join();
  task_ = task;
  if (!thread_.start([this] { run_calmora_gpu(&task_); }))
    MQV_LOG("Run_Calmora_GPU_thread: the thread did not start");
}

}  // namespace vorta
