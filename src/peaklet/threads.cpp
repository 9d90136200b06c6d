// The thread setting and the parallel loop. Worker threads are started for
// one loop and joined at its end: nothing of peaklet runs once a call has
// returned, so a host may unload the library at any time.
#include "threads.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "cancel.h"

#ifdef __linux__
#include <sched.h>
#endif

namespace peaklet {

namespace {

std::atomic<int> g_num_threads{0};

// Set while the thread runs tasks of a parallel loop.
thread_local bool t_worker = false;
// The share of threads given to the passes on this thread; 0: none.
thread_local int t_pass_threads = 0;

int CoreCount() {
#ifdef __linux__
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
    return CPU_COUNT(&cpus);
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// The tasks of one loop and their outcome. Tasks are handed out in
// increasing order; after a failure no further task is started.
struct s_loop {
  const std::function<void(int)>* task;
  int count;
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  int first_failed = -1;  // lowest task that threw
  std::exception_ptr failure;
  const std::atomic<bool>* cancel = nullptr;  // the calling thread's flag, for every worker
};

void RecordFailure(s_loop& loop, int index) {
  std::lock_guard<std::mutex> lock(loop.mutex);
  if (loop.first_failed < 0 || index < loop.first_failed) {
    loop.first_failed = index;
    loop.failure = std::current_exception();
  }
  loop.failed.store(true, std::memory_order_relaxed);
}

void RunTasks(s_loop& loop) {
  const bool was_worker = t_worker;
  t_worker = true;
  s_cancel_scope cancel(loop.cancel);
  while (!loop.failed.load(std::memory_order_relaxed)) {
    const int index = loop.next.fetch_add(1, std::memory_order_relaxed);
    if (index >= loop.count) break;
    try {
      (*loop.task)(index);
    } catch (...) {
      RecordFailure(loop, index);
    }
  }
  t_worker = was_worker;
}

}  // namespace

void setNumThreads(int n) {
  g_num_threads.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

int getNumThreads() {
  const int n = g_num_threads.load(std::memory_order_relaxed);
  return n > 0 ? n : CoreCount();
}

bool InWorkerThread() {
  return t_worker;
}

int AvailableThreads() {
  return t_worker ? 1 : getNumThreads();
}

int PassThreads() {
  return t_pass_threads > 0 ? t_pass_threads : AvailableThreads();
}

void WithPassThreads(int n, const std::function<void()>& passes) {
  const int before = t_pass_threads;
  t_pass_threads = n;
  try {
    passes();
  } catch (...) {
    t_pass_threads = before;
    throw;
  }
  t_pass_threads = before;
}

int ThreadShare(int threads, int count, int k) {
  if (count <= 0) return 1;
  const int share = threads / count + (k < threads % count ? 1 : 0);
  return share > 1 ? share : 1;
}

void ParallelFor(int count, int threads, const std::function<void(int)>& task) {
  if (threads <= 1 || count <= 1) {
    for (int i = 0; i < count; ++i) task(i);
    return;
  }
  s_loop loop;
  loop.task = &task;
  loop.count = count;
  loop.cancel = CancelFlag();
  std::vector<std::thread> workers;
  const int extra = (threads < count ? threads : count) - 1;
  // A thread the system refuses to start leaves its share to the others (the
  // calling thread alone can do all of it); memory running out while
  // starting them ends the loop as a task's failure would, once the started
  // ones have finished.
  std::exception_ptr start_failure;
  try {
    workers.reserve(extra);
    for (int k = 0; k < extra; ++k) workers.emplace_back(RunTasks, std::ref(loop));
  } catch (const std::system_error&) {
  } catch (...) {
    start_failure = std::current_exception();
    loop.failed.store(true);
  }
  RunTasks(loop);
  for (std::thread& worker : workers) worker.join();
  if (start_failure) std::rethrow_exception(start_failure);
  if (loop.failure) std::rethrow_exception(loop.failure);
}

}  // namespace peaklet
