// The thread setting and the parallel loop. A loop's worker threads come
// from the pool of the worker pool's scope in force, started when a loop
// first needs them and joined when the scope ends; a loop outside any scope
// has a pool of its own for its length. Nothing of peaklet runs once a call
// has returned, so a host may unload the library at any time.
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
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
// The pool the loops started on this thread take their workers from; null:
// each loop starts its own.
thread_local s_pool* t_pool = nullptr;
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
  // In a pool, under its mutex: helpers still wanted, and those inside.
  int wanted = 0;
  int tickets = 0;  // handed out for it
  int helping = 0;
  std::condition_variable helpers_left;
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

// Worker threads kept for the loops of one scope. A waiting worker waits for
// a ticket, which a loop hands out for each helper it wants; with one it
// helps the loops still wanting helpers, oldest first, then waits again.
// Always idle + tickets = the waiting workers, counting those being started
// (which wait from the moment a loop decides to start them), so that a loop
// starts workers only where none is waiting.
struct s_pool {
  std::mutex mutex;
  std::condition_variable tickets_given;
  std::deque<s_loop*> wanting;  // loops still wanting helpers, oldest first
  int idle = 0;                 // waiting workers without a ticket
  int tickets = 0;
  int being_started = 0;  // workers started outside the lock, not yet listed
  bool closing = false;
  std::vector<std::thread> threads;
};

namespace {

void Help(s_pool& pool) {
  std::unique_lock<std::mutex> lock(pool.mutex);
  for (;;) {
    pool.tickets_given.wait(lock, [&pool] { return pool.tickets > 0 || pool.closing; });
    if (pool.tickets == 0) break;  // closing
    --pool.tickets;
    while (!pool.wanting.empty()) {
      s_loop& loop = *pool.wanting.front();
      if (--loop.wanted == 0) pool.wanting.pop_front();
      ++loop.helping;
      lock.unlock();
      RunTasks(loop);
      lock.lock();
      if (--loop.helping == 0) loop.helpers_left.notify_all();
    }
    ++pool.idle;
  }
  --pool.idle;
}

void PoolWorker(s_pool& pool) {
  t_pool = &pool;
  Help(pool);
  t_pool = nullptr;
}

// Offers `loop` to the pool's workers: a ticket for each helper it wants,
// and workers started where too few are idle (outside the lock, which the
// working ones take between loops). A worker the system refuses to start
// leaves its share to the others; memory running out while starting one is
// thrown once the loop is withdrawn.
void OfferLoop(s_pool& pool, s_loop& loop, int helpers) {
  int missing;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    missing = std::max(0, helpers - pool.idle);
    // Room in the list for every worker being started, so that adding one
    // cannot fail once its thread runs.
    pool.threads.reserve(pool.threads.size() + pool.being_started + missing);
    pool.wanting.push_back(&loop);
    loop.wanted = helpers;
    loop.tickets = helpers;
    pool.idle += missing - helpers;
    pool.tickets += helpers;
    pool.being_started += missing;
    // The workers being started look for a ticket before they first wait.
    for (int k = missing; k < helpers; ++k) pool.tickets_given.notify_one();
  }
  std::vector<std::thread> started;
  std::exception_ptr failure;
  try {
    started.reserve(missing);
    for (int k = 0; k < missing; ++k) started.emplace_back(PoolWorker, std::ref(pool));
  } catch (const std::system_error&) {
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    const int refused = missing - static_cast<int>(started.size());
    for (std::thread& worker : started) pool.threads.push_back(std::move(worker));
    pool.being_started -= missing;
    // The workers not started wait no more.
    const int taken = std::min(refused, pool.tickets);
    pool.tickets -= taken;
    pool.idle -= refused - taken;
  }
  if (failure) std::rethrow_exception(failure);
}

// Takes `loop` back from the pool once its tasks are done and waits for its
// helpers to leave it. Its tickets that no worker took yet are taken back,
// so that their workers stay idle for the next loop instead of waking to
// find nothing while that loop starts others.
void WithdrawLoop(s_pool& pool, s_loop& loop) {
  std::unique_lock<std::mutex> lock(pool.mutex);
  if (loop.wanted > 0) {
    const auto listed = std::find(pool.wanting.begin(), pool.wanting.end(), &loop);
    if (listed != pool.wanting.end()) pool.wanting.erase(listed);
    const int unused = std::min({loop.wanted, loop.tickets, pool.tickets});
    pool.tickets -= unused;
    pool.idle += unused;
    loop.wanted = 0;
  }
  loop.helpers_left.wait(lock, [&loop] { return loop.helping == 0; });
}

void RunInPool(s_pool& pool, s_loop& loop, int helpers) {
  std::exception_ptr start_failure;
  try {
    OfferLoop(pool, loop, helpers);
  } catch (...) {
    start_failure = std::current_exception();
    loop.failed.store(true);
  }
  RunTasks(loop);
  WithdrawLoop(pool, loop);
  if (start_failure) std::rethrow_exception(start_failure);
}

}  // namespace

s_worker_pool_scope::s_worker_pool_scope() : pool(nullptr) {
  if (t_pool) return;
  pool = new s_pool;
  t_pool = pool;
}

s_worker_pool_scope::~s_worker_pool_scope() {
  if (!pool) return;
  t_pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->closing = true;
  }
  pool->tickets_given.notify_all();
  for (std::thread& worker : pool->threads) worker.join();
  delete pool;
}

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
  const int extra = (threads < count ? threads : count) - 1;
  // Outside a pool's scope the loop has a pool of its own, whose workers
  // end with it.
  s_worker_pool_scope own;
  RunInPool(*t_pool, loop, extra);
  if (loop.failure) std::rethrow_exception(loop.failure);
}

}  // namespace peaklet
