/*
 * Keeps each pthread behind a heap handle, and runs an owner's stored body on it through a plain
 * function that receives the body's address.
 */
#include "runtime/base/worker_thread.h"

#include <pthread.h>

#include <new>
#include <utility>

namespace vorta {

struct WorkerThread {
  pthread_t id;
};

WorkerThread* createThread(void* (*fn)(void*), void* arg) {
  if (fn == nullptr) return nullptr;
  auto* handle = new (std::nothrow) WorkerThread{};
  if (handle == nullptr) return nullptr;
  if (pthread_create(&handle->id, nullptr, fn, arg) != 0) {
    // No thread exists to join, so the handle is freed here and null leaves the caller nothing to
    // release.
    delete handle;
    return nullptr;
  }
  return handle;
}

int joinThread(WorkerThread* handle) { return handle == nullptr ? 0 : pthread_join(handle->id, nullptr); }

int destroyThread(WorkerThread* handle) {
  delete handle;
  return 0;
}

namespace {

void* runBody(void* body) {
  (*static_cast<std::function<void()>*>(body))();
  return nullptr;
}

}  // namespace

bool JoiningThread::start(std::function<void()> body) {
  join();
  // Replaced only after the join above, since the old thread may still be executing the function
  // held here.
  body_ = std::move(body);
  thread_ = createThread(runBody, &body_);
  return thread_ != nullptr;
}

void JoiningThread::join() {
  if (thread_ == nullptr) return;
  joinThread(thread_);
  destroyThread(thread_);
  thread_ = nullptr;
}

}  // namespace vorta
