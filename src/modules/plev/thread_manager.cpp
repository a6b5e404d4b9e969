#include "modules/plev/thread_manager.h"

#include "image/hx/error.h"

namespace vorta::plev {

void ThreadManager::startThread(int thread_id, std::function<Status()> fn) {
  HX_Assert(hx::PlevCore, thread_id >= 0 && thread_id < nthreads);
  if (threads_[thread_id].joinable()) return;
  threads_[thread_id] = std::thread([this, thread_id, fn = std::move(fn)] { results_[thread_id] = fn(); });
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
