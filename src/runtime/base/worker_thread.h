#pragma once

#include <functional>

namespace vorta {

struct WorkerThread;

/// Starts fn(arg) on a thread of its own; null for a null function or a failed start.
WorkerThread* createThread(void* (*fn)(void*), void* arg);
/// Waits for the thread; 0 for a null handle, else the join's error code.
int joinThread(WorkerThread* handle);
/// Releases a joined handle (null allowed). Returns 0.
int destroyThread(WorkerThread* handle);

/// One thread started through createThread and joined at most once: by join() or on destruction, so
/// that no exit leaves it running over what it reads. A start that the system refuses is an answer,
/// not an exception: the library must never end its host's process.
class JoiningThread {
 public:
  JoiningThread() = default;
  ~JoiningThread() { join(); }
  // The thread runs the body where it lies: the owner is neither copied nor moved.
  JoiningThread(JoiningThread&&) = delete;

  /// Joins a thread still running, then runs `body` on a new one. False when no thread could start;
  /// the body has not run then.
  bool start(std::function<void()> body);
  /// Waits for the thread (joinThread, then destroyThread); returns at once when none runs.
  void join();
  /// True from a start that succeeded until its join.
  bool joinable() const { return thread_ != nullptr; }

 private:
  std::function<void()> body_;
  WorkerThread* thread_ = nullptr;  // null when no thread runs
};

}  // namespace vorta
