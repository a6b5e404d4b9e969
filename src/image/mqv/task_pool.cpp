/*
 * Queues tasks in a fixed ring that worker threads empty, and keeps the ids of finished tasks
 * until someone collects them. mcvAddTask puts a record in tasks, a worker runs it and moves the
 * record to done, or to lost when done is full, and mcvWaitTask takes the id out again. taskMutex
 * and doneMutex are never held together, so they need no order between them. mcvParallelUninit
 * must be the last call, since it frees the pool itself.
 */
#include "image/mqv/task_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>

namespace vorta::mqv {
namespace {

struct TaskRecord {
  mcvTaskFunction fn = nullptr;
  void* arg = nullptr;
  uint32_t id = 0;
};

// A ring of kTaskRing records: head is the oldest, count the number held.
struct Ring {
  TaskRecord slots[kTaskRing];
  uint32_t head = 0;
  uint32_t count = 0;

  bool full() const { return count >= kTaskRing; }
  void push(const TaskRecord& r) {
    slots[(head + count) % kTaskRing] = r;
    ++count;
  }
  TaskRecord pop() {
    const TaskRecord r = slots[head];
    head = (head + 1) % kTaskRing;
    --count;
    return r;
  }
  // Removes the record with the id, keeping the order of the others.
  bool take(uint32_t id) {
    // Turns the ring: records that do not match go back in at the end, so a miss leaves it as it
    // was after one full round. Taking 7 from 5, 7, 9 leaves 9, 5.
    for (uint32_t n = 0; n < count; ++n) {
      const TaskRecord r = pop();
      if (r.id == id) return true;
      push(r);
    }
    return false;
  }
};

struct WorkerArg {
  uint32_t index;
  mcvParallelPool* pool;
};

void* allocate(MHandle manager, size_t bytes) { return MMemAlloc(manager, static_cast<int32_t>(bytes)); }

}  // namespace

struct mcvParallelPool {
  std::mutex taskMutex;  // the task ring, quit and the ids
  std::mutex doneMutex;  // the done and lost rings
  std::condition_variable taskAvailable;
  std::condition_variable taskDone;
  Ring tasks;
  Ring done;
  Ring lost;  // ids whose completion could not be recorded
  bool quit = false;
  pthread_t* threads = nullptr;
  uint32_t threadCount = 0;
  WorkerArg* args[kMaxTaskThreads] = {};
  MHandle manager = nullptr;
  uint32_t onlineCpus = 0;
  uint32_t cpuLimit = 0;
  uint32_t nextId = 0;
  bool idsWrapped = false;
};

namespace {

constexpr uint32_t kLastId = INT32_MAX - 1;

void* workerLoop(void* raw) {
  mcvParallelPool& pool = *static_cast<WorkerArg*>(raw)->pool;
  while (true) {
    TaskRecord task;
    {
      std::unique_lock lock(pool.taskMutex);
      pool.taskAvailable.wait(lock, [&] { return pool.quit || pool.tasks.count > 0; });
      if (pool.quit) return nullptr;  // queued tasks that no worker took are dropped
      task = pool.tasks.pop();
    }
    // Runs with no lock held, so other workers go on and the task may itself add tasks.
    task.fn(task.arg);
    {
      std::lock_guard lock(pool.doneMutex);
      // Ids leave done only through mcvWaitTask, so 128 uncollected ones fill it. The lost ring
      // then lets a wait end with kTaskUnknown instead of sleeping on.
      if (!pool.done.full()) {
        pool.done.push(task);
      } else {
        std::fputs("Task lost\n", stdout);
        if (pool.lost.full()) pool.lost.pop();
        pool.lost.push(task);
      }
    }
    // Every waiter looks for its own id, so all of them must look again.
    pool.taskDone.notify_all();
  }
}

// Stops and joins the first `started` workers and frees everything; the pool's own memory last.
void tearDown(mcvParallelPool* pool, uint32_t started) {
  {
    // Set under the lock, so that a worker cannot test quit, miss the change and then sleep
    // through the notify.
    std::lock_guard lock(pool->taskMutex);
    pool->quit = true;
  }
  pool->taskAvailable.notify_all();
  for (uint32_t i = 0; i < started; ++i) pthread_join(pool->threads[i], nullptr);
  // Copied out because the pool's own field is gone after the destructor call, which pairs with
  // the placement new in mcvParallelInit.
  MHandle manager = pool->manager;
  MMemFree(manager, pool->threads);
  for (WorkerArg* arg : pool->args) MMemFree(manager, arg);
  pool->~mcvParallelPool();
  MMemFree(manager, pool);
}

}  // namespace

mcvParallelPool* mcvParallelInit(MHandle memoryManager, uint32_t threads) {
  void* memory = allocate(memoryManager, sizeof(mcvParallelPool));
  if (!memory) return nullptr;
  auto* pool = new (memory) mcvParallelPool;
  pool->manager = memoryManager;
  pool->onlineCpus = static_cast<uint32_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  pool->cpuLimit =
      static_cast<uint32_t>(std::clamp(sysconf(_SC_NPROCESSORS_CONF), 1L, long{kMaxTaskThreads}));
  // With 8 configured and 6 online CPUs, a request for 12 gives 8 workers and a request for 0
  // gives 6.
  pool->threadCount =
      threads != 0 ? std::min(pool->cpuLimit, threads) : std::min(pool->onlineCpus, kMaxTaskThreads);

  pool->threads = static_cast<pthread_t*>(allocate(memoryManager, sizeof(pthread_t) * pool->threadCount));
  if (!pool->threads) {
    tearDown(pool, 0);
    return nullptr;
  }
  for (uint32_t i = 0; i < pool->threadCount; ++i) {
    auto* arg = static_cast<WorkerArg*>(allocate(memoryManager, sizeof(WorkerArg)));
    if (arg) *arg = {i, pool};
    pool->args[i] = arg;
    if (!arg || pthread_create(&pool->threads[i], nullptr, workerLoop, arg) != 0) {
      // Workers 0 to i - 1 are running. Slot i holds no thread to join, but its argument is
      // already in args and is freed from there.
      tearDown(pool, i);
      return nullptr;
    }
  }
  return pool;
}

int32_t mcvAddTask(mcvParallelPool* pool, mcvTaskFunction fn, void* arg) {
  if (!pool) return kTaskNullPool;
  uint32_t id;
  {
    std::lock_guard lock(pool->taskMutex);
    if (pool->tasks.full()) return kTaskQueueFull;
    id = pool->nextId;
    // After id 2147483646 the next task gets 0, so an id always fits int32_t and cannot look like
    // a negative result code.
    if (id > kLastId) {  // ids run 0 .. INT32_MAX - 1, then start again
      id = 0;
      pool->idsWrapped = true;
    }
    pool->nextId = id + 1;
    pool->tasks.push({fn, arg, id});
  }
  pool->taskAvailable.notify_all();
  return static_cast<int32_t>(id);
}

int32_t mcvWaitTask(mcvParallelPool* pool, uint32_t id) {
  if (!pool) return kTaskNullPool;
  {
    std::lock_guard lock(pool->taskMutex);
    // Until the ids wrap, one at or above nextId was never given out and waiting for it would not
    // end. After a wrap the comparison proves nothing.
    if (!pool->idsWrapped && id >= pool->nextId) return kTaskUnknown;
  }
  std::unique_lock lock(pool->doneMutex);
  while (true) {
    if (pool->done.take(id)) return 0;
    if (pool->lost.take(id)) return kTaskUnknown;
    pool->taskDone.wait(lock);
  }
}

int32_t mcvParallelUninit(mcvParallelPool* pool) {
  if (!pool) return kTaskNullPool;
  {
    std::lock_guard lock(pool->taskMutex);
    // Tested and set in one hold of the lock, so of two overlapping calls only one goes on to
    // tearDown.
    if (pool->quit) return kTaskStopping;
    pool->quit = true;
  }
  tearDown(pool, pool->threadCount);
  return 0;
}

uint32_t mcvThreadCount(const mcvParallelPool* pool) { return pool ? pool->threadCount : 0; }

}  // namespace vorta::mqv
