/*
 * Runs one function per slot on that slot's thread and keeps the Status it returns, or kBadState
 * where no thread started.
 */
#include "modules/plev/thread_manager.h"

#include "image/hx/error.h"

namespace vorta::plev {

void ThreadManager::startThread(int thread_id, std::function<Status()> fn) {
  HX_Assert(hx::PlevCore, thread_id >= 0 && thread_id < nthreads);
  // While the slot is joinable the call drops fn, so the slot's earlier result stands.
  if (threads_[thread_id].joinable()) return;
  if (!threads_[thread_id].start([this, thread_id, fn = std::move(fn)] { results_[thread_id] = fn(); })) {
    plev::printf(0, "startThread(%d): the thread did not start\n", thread_id);
    results_[thread_id] = kBadState;
  }
}

bool ThreadManager::endThread(int thread_id) {
  if (!threads_[thread_id].joinable()) return false;
  threads_[thread_id].join();
  return true;
}

void ThreadManager::end_allthread() {
  endThread(kOpenCl);
  endThread(kClm);
}

}  // namespace vorta::plev
