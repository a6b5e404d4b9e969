#pragma once

namespace vorta {

struct WorkerThread;

/// Starts fn(arg) on a thread of its own; null for a null function or a failed start.
WorkerThread* createThread(void* (*fn)(void*), void* arg);
/// Waits for the thread; 0 for a null handle, else the join's error code.
int joinThread(WorkerThread* handle);
/// Releases a joined handle (null allowed). Returns 0.
int destroyThread(WorkerThread* handle);

}  // namespace vorta
