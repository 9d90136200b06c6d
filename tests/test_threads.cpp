// The thread setting and the parallel loop (threads.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "peaklet.h"
#include "threads.h"

namespace {

// Sets the thread count for the life of the object, then the default again.
class Threads {
 public:
  explicit Threads(int n) { peaklet::setNumThreads(n); }
  // Goes back to the default, not to the count set before, so an inner object would also end the
  // setting of an outer one.
  ~Threads() { peaklet::setNumThreads(0); }
};

// A worker pool's scope when `pooled`, else nothing.
std::unique_ptr<peaklet::s_worker_pool_scope> PoolIf(bool pooled) {
  // The scope lasts as long as the returned pointer, so callers keep it in a variable around all
  // the loops that are to share the pool.
  return pooled ? std::make_unique<peaklet::s_worker_pool_scope>() : nullptr;
}

// The system's id of the calling thread.
long SystemThreadId() {
  // The entries of /proc/self/task carry this id; a std::thread::id could not be looked up there.
  return static_cast<long>(syscall(SYS_gettid));
}

// Whether thread `tid` of this process still runs, from /proc. A joined
// thread may still be listed for a moment while the system finishes it.
bool ThreadRuns(long tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid);
  // Polls every millisecond and returns as soon as the entry is gone; true comes only after ten
  // seconds of waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (access(path.c_str(), F_OK) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// ---- The thread setting and the parallel loop ----------------------------------

TEST(Threads, TheSettingCountsCoresForZeroAndNegativeValues) {
  // The value is read before the destructor of the local object runs, so it is the count that
  // setting 0 yields.
  const int cores = [] {
    Threads all(0);
    return peaklet::getNumThreads();
  }();
  EXPECT_GE(cores, 1);
  // hardware_concurrency() may return 0 when the number is unknown, hence the lower bound of 1.
  EXPECT_LE(cores, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  const struct {
    int set, expected;
  } cases[] = {{1, 1}, {2, 2}, {7, 7}, {0, cores}, {-1, cores}, {-100, cores}};
  for (const auto& c : cases) {
    Threads threads(c.set);
    EXPECT_EQ(peaklet::getNumThreads(), c.expected) << c.set;
    EXPECT_EQ(peaklet::AvailableThreads(), c.expected) << c.set;
  }
  // The last object of the loop has set the default again, so the count must be back at its first
  // value.
  EXPECT_EQ(peaklet::getNumThreads(), cores);
}

TEST(Threads, ParallelForRunsEveryTaskOnceOnAtMostTheGivenThreads) {
  for (bool pooled : {false, true}) {
    // Made outside the loops over threads and counts, so loops of different sizes run one after
    // the other in the same scope.
    auto pool = PoolIf(pooled);
    for (int threads : {1, 2, 3, 8}) {
      for (int count : {0, 1, 2, 5, 64}) {
        // One counter per task shows both a skipped task (0) and a repeated one (2 or more).
        // Atomics cannot be moved, so the vector gets its final size here.
        std::vector<std::atomic<int>> runs(count);
        std::mutex mutex;
        std::set<std::thread::id> used;
        peaklet::ParallelFor(count, threads, [&](int i) {
          runs[i].fetch_add(1);
          // The set is shared by the running tasks and needs the lock; the counters are atomic and
          // do not.
          std::lock_guard<std::mutex> lock(mutex);
          used.insert(std::this_thread::get_id());
        });
        for (int i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << threads << " " << i;
        // No more threads than tasks may take part: 8 threads and 5 tasks allow 5. With no tasks
        // the set is empty, and the bound of 1 still holds.
        EXPECT_LE(static_cast<int>(used.size()), std::max(1, std::min(threads, count))) << pooled;
      }
    }
  }
}

// The vector and the set are filled without a lock, which is sound only because one thread runs
// the tasks on the caller itself. Such a loop doesn't count as a worker thread either.
TEST(Threads, OneThreadRunsTheTasksInOrderOnTheCallingThread) {
  std::vector<int> order;
  std::set<std::thread::id> used;
  peaklet::ParallelFor(6, 1, [&](int i) {
    order.push_back(i);
    used.insert(std::this_thread::get_id());
    EXPECT_FALSE(peaklet::InWorkerThread());
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(used, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(Threads, TheLowestFailingTaskIsRethrownAfterTheTasksBeforeItRan) {
  for (bool pooled : {false, true}) {
    auto pool = PoolIf(pooled);
    for (int threads : {1, 2, 4}) {
      // Which failing task throws first depends on scheduling, so the loop is repeated to meet
      // different orders.
      for (int round = 0; round < 20; ++round) {
        std::vector<std::atomic<int>> ran(40);
        try {
          peaklet::ParallelFor(40, threads, [&](int i) {
            ran[i] = 1;
            // Task 9 or 30 may fail before task 5 has started on another thread. Task 5 must still
            // run and its exception must win, as it would in a sequential loop.
            if (i == 9 || i == 5 || i == 30) throw std::runtime_error(std::to_string(i));
          });
          ADD_FAILURE() << "nothing thrown";
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "5") << threads;
        }
        for (int i = 0; i <= 5; ++i) EXPECT_EQ(ran[i].load(), 1) << threads << " " << i;
        // With one thread the loop stops at task 5. With more, later tasks may already have
        // started, so nothing is asked of them.
        if (threads == 1) {
          for (int i = 6; i < 40; ++i) EXPECT_EQ(ran[i].load(), 0) << i;
        }
      }
    }
  }
}

// Inside a task the available threads drop to 1 while the setting still reads 4. A nested loop
// that asks for the available threads therefore stays on its own thread, and the mark of a worker
// thread is gone once the outer loop returns.
TEST(Threads, LoopsInsideWorkerThreadsStayOnTheirThread) {
  for (bool pooled : {false, true}) {
    auto pool = PoolIf(pooled);
    EXPECT_FALSE(peaklet::InWorkerThread());
    Threads threads(4);
    std::atomic<int> nested_elsewhere{0};
    peaklet::ParallelFor(4, 4, [&](int) {
      EXPECT_TRUE(peaklet::InWorkerThread());
      EXPECT_EQ(peaklet::AvailableThreads(), 1);
      EXPECT_EQ(peaklet::getNumThreads(), 4);
      const std::thread::id self = std::this_thread::get_id();
      peaklet::ParallelFor(5, peaklet::AvailableThreads(), [&](int) {
        // Counts nested tasks that ran on a thread other than the one that started their loop.
        if (std::this_thread::get_id() != self) ++nested_elsewhere;
      });
    });
    EXPECT_EQ(nested_elsewhere.load(), 0);
    EXPECT_FALSE(peaklet::InWorkerThread());
  }
}

// ---- A worker pool's scope --------------------------------------------------

TEST(WorkerPool, LoopsOfAScopeShareItsWorkersWhichEndWithIt) {
  // Collects thread ids over all the loops, and outlives the scope so that the workers can be
  // looked up after it ended.
  std::set<long> used;
  {
    peaklet::s_worker_pool_scope scope;
    std::mutex mutex;
    for (int loop = 0; loop < 20; ++loop)
      peaklet::ParallelFor(8, 4, [&](int) {
        // Makes the tasks long enough for the workers to get some; otherwise the caller could
        // finish all eight alone and the check for more than one thread would fail.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::lock_guard<std::mutex> lock(mutex);
        used.insert(SystemThreadId());
      });
    // The workers wait for the next loop.
    for (long tid : used)
      EXPECT_TRUE(access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0) << tid;
  }
  EXPECT_GT(used.size(), 1u);
  EXPECT_LE(used.size(), 4u);  // the caller and three workers, for all 20 loops
  // The calling thread goes on running, so it must be taken out before the check that the others
  // have ended.
  used.erase(SystemThreadId());
  for (long tid : used) EXPECT_FALSE(ThreadRuns(tid)) << tid;
}

// Only the outermost scope owns a pool. A scope opened inside it, or inside a task of a loop, has
// a null pool.
TEST(WorkerPool, AScopeInsideAScopeOrALoopAddsNoPool) {
  peaklet::s_worker_pool_scope outer;
  EXPECT_NE(outer.pool, nullptr);
  {
    peaklet::s_worker_pool_scope inner;
    EXPECT_EQ(inner.pool, nullptr);
  }
  std::atomic<int> pools{0};
  peaklet::ParallelFor(4, 4, [&](int) {
    peaklet::s_worker_pool_scope in_task;
    if (in_task.pool) ++pools;
  });
  EXPECT_EQ(pools.load(), 0);
}

// Loops inside the tasks of a loop, each with a share of the threads as the
// passes run at once have: every inner task runs once, a failing inner task
// is rethrown through both loops, and the threads stay within the shares.
TEST(WorkerPool, NestedLoopsWithThreadSharesRunEveryTaskOnce) {
  for (bool pooled : {false, true}) {
    auto pool = PoolIf(pooled);
    // Three outer tasks with a share of three threads allow at most 9 threads. Each inner task has
    // its own slot, k * inner + i, so task 5 of outer task 2 counts at 405.
    const int outer = 3, share = 3, inner = 200;
    std::vector<std::atomic<int>> runs(outer * inner);
    std::mutex mutex;
    std::set<std::thread::id> used;
    peaklet::ParallelFor(outer, outer, [&](int k) {
      peaklet::WithPassThreads(share, [&] {
        // PassThreads() is read inside WithPassThreads, where the share set for this outer task
        // applies.
        peaklet::ParallelFor(inner, peaklet::PassThreads(), [&](int i) {
          runs[k * inner + i].fetch_add(1);
          std::lock_guard<std::mutex> lock(mutex);
          used.insert(std::this_thread::get_id());
        });
      });
    });
    for (int i = 0; i < outer * inner; ++i) ASSERT_EQ(runs[i].load(), 1) << pooled << " " << i;
    EXPECT_LE(static_cast<int>(used.size()), outer * share) << pooled;
    try {
      peaklet::ParallelFor(outer, outer, [&](int k) {
        peaklet::WithPassThreads(share, [&] {
          peaklet::ParallelFor(inner, peaklet::PassThreads(), [&](int i) {
            // Just one of the 600 inner tasks throws, so its exception has to leave the inner
            // loop, the share around it and the outer loop before it is caught below.
            if (k == 1 && i == 77) throw std::runtime_error("inner");
          });
        });
      });
      ADD_FAILURE() << "nothing thrown " << pooled;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "inner");
    }
  }
}

}  // namespace
