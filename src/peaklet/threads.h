// Threads of the detection library: the one setting for how many threads a
// detection may use, a parallel loop over independent tasks, and the access
// to a thread's detection state.
//
// The detection state (libPeaklet.h and the stages behind it) exists once
// per thread, so any thread can run a detection pass on its own image. With
// more than one thread, detect() and the top-level drivers run independent
// passes (the two polarities, the region types) on worker threads; their
// results are the same as on one thread. A detection started on one of
// peaklet's worker threads runs on that thread alone, so that parallel work
// inside parallel work does not multiply the threads; only the passes that
// peaklet's drivers run at once get a share of the threads each
// (PassThreads), which a large image's pass uses for its own stages.
#ifndef PEAKLET_THREADS_H
#define PEAKLET_THREADS_H

#include <functional>

namespace peaklet {

// n > 0: detections use at most n threads; 1 is the sequential path. 0 (the
// default) or a negative n: one thread per core the process may run on.
void setNumThreads(int n);
// The number of threads a detection started now may use, at least 1 (on a
// worker thread of peaklet, too: the setting, not the 1 used there).
int getNumThreads();

// Frees the memory the calling thread keeps between detections (the label
// cells of its last pass, at most 4 MiB; cellBuffers.h). A thread's kept
// memory is also freed when the thread ends. Detections after the call
// allocate it again.
void releaseThreadBuffers();

// True on a thread that runs tasks of ParallelFor with more than one thread.
bool InWorkerThread();

// Threads a parallel loop started on the calling thread may use: 1 on a
// worker thread, else getNumThreads().
int AvailableThreads();

// The threads a detection pass started now on this thread may use for its
// own stages (region growing over tiles, boundaries, output): the share set
// by WithPassThreads, else AvailableThreads().
int PassThreads();

// Runs `passes` with PassThreads() = n on the calling thread.
void WithPassThreads(int n, const std::function<void()>& passes);

// The share of pass k (0-based) of `count` passes run at once on `threads`
// threads: threads / count, one more for the first threads % count, at least
// one.
int ThreadShare(int threads, int count, int k);

// Runs task(0) .. task(count - 1), each once, on up to `threads` threads: the
// calling thread and up to threads - 1 new worker threads, which end before
// ParallelFor returns (inside a s_worker_pool_scope: worker threads of its
// pool, which end with the scope). With threads <= 1 (or count <= 1) the tasks run in
// order on the calling thread, as plain calls. Tasks are started in
// increasing order. When tasks throw, the tasks not started yet are skipped,
// those already running finish, and the exception of the lowest task that
// threw is rethrown: the one the run in order would have thrown. A task
// releases what it made itself, also when it throws.
void ParallelFor(int count, int threads, const std::function<void(int)>& task);

struct s_pool;

// While it lives, the parallel loops started on the calling thread, and
// those their tasks start, take their worker threads from one pool instead
// of starting threads for each loop: a worker is started when a loop finds
// no idle one, and every worker is joined when the scope ends. Starting a
// thread costs as much as a small loop's work. A scope made while another
// is in force on the thread, or inside one of its loops, does nothing.
struct s_worker_pool_scope {
  s_worker_pool_scope();
  ~s_worker_pool_scope();
  s_worker_pool_scope(const s_worker_pool_scope&) = delete;
  s_worker_pool_scope& operator=(const s_worker_pool_scope&) = delete;
  s_pool* pool;  // null when another scope is in force
};

// The calling thread's instance of a thread_local `state`, as a plain
// reference. A pass takes its thread's state once through it and hands the
// reference down: the address then stays in a register instead of being
// looked up again (in position-independent code a call into the runtime) at
// every use the compiler derives from the thread_local itself.
template <class T>
inline T& ThreadLocal(T& state) {
  T* address = &state;
#if defined(__GNUC__)
  __asm__("" : "+r"(address));
#endif
  return *address;
}

}  // namespace peaklet

#endif
