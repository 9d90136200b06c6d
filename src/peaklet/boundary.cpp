// Region boundaries by incremental walks over a mark image.
//
// A mark holds 0 for a pixel no walk has taken, FRAME_MARK for a frame pixel,
// and L + 1 for a pixel taken by the most recent walk at level L. Marks are
// never cleared: levels only increase, so an older mark reads as not visited
// at the current level. With 16-bit marks every level 0..255 has its own
// value, so the walks are exact at the extreme levels too.
#include "boundary.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cancel.h"
#include "cellBuffers.h"
#include "libPeaklet.h"
#include "pass.h"
#include "testHooks.h"
#include "threads.h"

namespace peaklet {

using namespace utls;

namespace {

const unsigned short FRAME_MARK = 0xFFFF;
// Fewer thresholds are traced faster than threads start.
const int PAIRS_FOR_THREADS = 500;
// The walks of one level cover at most the pass's pixels, and a level starts
// only when the levels below it are done: on fewer pixels the threads spend
// more time waiting at the levels than walking (2x slower on 15 threads for
// 3,500 pixels and 100,000 thresholds, even at 65,536 pixels).
const double PIXELS_FOR_THREADS = 1 << 18;
// Scratch a walk may need per pixel it takes: its stack entry and the
// cracks of the pixel, with room to grow.
const double WALK_BYTES_PER_PIXEL = 36;
// Scratch all walks at once may take, per pixel of the image.
const double SCRATCH_BYTES_PER_PIXEL = 4;

// State of one call of the boundary stage: what the walks read (the image,
// the marks and the row length) and the scratch reused by
// every threshold of the call. The walk's stack and
// its list of new cracks only grow and are filled up to a count: the walk
// writes each neighbour ahead of the count and moves the count on only when
// it keeps it.
struct s_walk_state {
  const unsigned char* image = nullptr;
  unsigned short* marks = nullptr;
  int cols = 0;
  std::vector<uint32_t> stack;
  size_t stack_top = 0;
  s_borderlist new_cracks;
  size_t new_count = 0;
  s_borderlist sort_scratch;
  // What a walk beside others writes for a neighbour it does not take.
  unsigned short unused_mark = 0;
};

inline int BackOffset(uint8_t dir, int cols) {
  switch (dir) {
    case DIR_ABOVE:
      return cols;
    case DIR_RIGHT:
      return -1;
    case DIR_BELOW:
      return -cols;
    default:
      return 1;
  }
}

const int MARK_ROWS_PER_TASK = 64;
// How long a waiting task yields before it sleeps.
const std::chrono::microseconds GATE_SPIN_TIME(200);

// Pixels outside the pass's mask are marked as the frame is. The rows are
// made in blocks on `threads` threads, which also take the array's fresh
// pages.
Ary<unsigned short>* ConsMarks(const BAry* image, const unsigned char* mask, int threads) {
  Ary<unsigned short>* marks =
      ConsMarkAry(image->first_row, image->first_col, image->last_row, image->last_col);
  const int height = image->rows - 2;
  const size_t cols = static_cast<size_t>(marks->cols);
  unsigned short* const data = marks->data;
  auto frame_row = [&](size_t r) {
    std::fill(data + r * cols, data + (r + 1) * cols, FRAME_MARK);
    data[r * cols] = data[(r + 1) * cols - 1] = 0;  // the corners, which no walk reads
  };
  frame_row(0);
  frame_row(static_cast<size_t>(height) + 1);
  const int blocks = (height + MARK_ROWS_PER_TASK - 1) / MARK_ROWS_PER_TASK;
  ParallelFor(blocks, threads, [&](int b) {
    const size_t end = std::min<size_t>(height, (b + 1) * MARK_ROWS_PER_TASK) + 1;
    for (size_t r = static_cast<size_t>(b) * MARK_ROWS_PER_TASK + 1; r < end; ++r) {
      unsigned short* row = data + r * cols;
      if (mask)
        for (size_t c = 0; c < cols; ++c)
          row[c] = static_cast<unsigned short>(mask[r * cols + c] ? 0 : FRAME_MARK);
      else
        std::fill(row, row + cols, 0);
      row[0] = row[cols - 1] = FRAME_MARK;
    }
  });
  return marks;
}

inline bool Joins(const s_walk_state& w, uint32_t p, int level) {
  return w.marks[p] != FRAME_MARK && w.image[p] <= level;
}

template <typename T>
inline void MakeRoom(std::vector<T>& buffer, size_t n) {
  if (buffer.size() < n) buffer.resize(std::max(n, 2 * buffer.size()));
}

inline void Push(s_walk_state& w, uint32_t p) {
  MakeRoom(w.stack, w.stack_top + 1);
  w.stack[w.stack_top++] = p;
}

// Closes the cracks of the previous boundary whose outside pixel now joins
// the region and puts those pixels on the stack; returns how many cracks
// stay open.
size_t CarryOver(s_walk_state& w, const s_borderlist& previous, int level, unsigned short mark) {
  unsigned short* const marks = w.marks;
  size_t open = 0;
  for (const s_borderpixel& e : previous) {
    if (Joins(w, e.pos, level)) {
      marks[e.pos + BackOffset(e.dir, w.cols)] = mark;
      if (marks[e.pos] != mark) {
        Push(w, e.pos);
        marks[e.pos] = mark;
      }
    } else {
      ++open;
    }
  }
  return open;
}

// Merges the cracks of `previous` that stay open (they are in sorted order)
// with the sorted new ones; a crack stays open when its outside pixel still
// does not join, which the walk has not changed.
void MergeOpenCracks(const s_walk_state& w, const s_borderlist* previous, int level,
                     const s_borderpixel* found, const s_borderpixel* found_end,
                     s_borderpixel* out) {
  if (previous) {
    for (const s_borderpixel& e : *previous) {
      if (Joins(w, e.pos, level)) continue;
      while (found != found_end && *found < e) *out++ = *found++;
      *out++ = e;
    }
  }
  std::copy(found, found_end, out);
}

// Takes every pixel reachable from the stack at `level` and records the
// cracks found on the way. A neighbour is taken, recorded as a crack or
// passed over (taken before) without branching on the image. Alone, the
// walk writes every neighbour's mark back (unchanged unless taken); beside
// walks of other regions, only the marks it changes, into its own region:
// the neighbours outside it may be another walk's too.
template <bool kAlone>
void Walk(s_walk_state& w, int level, unsigned short mark) {
  const int offsets[4] = {w.cols, -w.cols, 1, -1};
  const uint8_t dirs[4] = {DIR_BELOW, DIR_ABOVE, DIR_RIGHT, DIR_LEFT};
  const unsigned char* const image = w.image;
  unsigned short* const marks = w.marks;
  size_t stack_top = w.stack_top;
  size_t new_count = 0;
  while (stack_top > 0) {
    const uint32_t p = w.stack[--stack_top];
    MakeRoom(w.stack, stack_top + 4);
    MakeRoom(w.new_cracks, new_count + 4);
    uint32_t* pending = w.stack.data();
    s_borderpixel* cracks = w.new_cracks.data();
    for (int k = 0; k < 4; ++k) {
      const uint32_t n = p + offsets[k];
      const unsigned short m = marks[n];
      const bool fresh = m != mark;
      const bool joins = fresh & (m != FRAME_MARK) & (image[n] <= level);
      pending[stack_top] = n;
      stack_top += joins;
      if (kAlone) {
        marks[n] = joins ? mark : m;
      } else {
        unsigned short* target = joins ? &marks[n] : &w.unused_mark;
        *target = mark;
      }
      cracks[new_count] = {n, dirs[k]};
      new_count += fresh & !joins;
    }
  }
  w.stack_top = 0;
  w.new_count = new_count;
}

// Sorts cracks by position. Only their order by position matters: cracks at
// one position differ only in their side, and what is made of a boundary
// (its positions, its horizontal cracks' positions, the closing of cracks)
// does not depend on the order of those. Short lists by insertion, longer
// ones by a radix sort on the bytes of the position above the smallest.
void InsertionSortCracks(s_borderpixel* a, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    const s_borderpixel e = a[i];
    size_t j = i;
    for (; j > 0 && e < a[j - 1]; --j) a[j] = a[j - 1];
    a[j] = e;
  }
}

void SortCracks(s_borderpixel* a, size_t n, s_borderlist& scratch) {
  if (n < 64) {
    InsertionSortCracks(a, n);
    return;
  }
  uint32_t lo = a[0].pos, hi = a[0].pos;
  for (size_t i = 1; i < n; ++i) {
    lo = std::min(lo, a[i].pos);
    hi = std::max(hi, a[i].pos);
  }
  MakeRoom(scratch, n);
  s_borderpixel* from = a;
  s_borderpixel* to = scratch.data();
  for (unsigned shift = 0; shift < 32 && ((hi - lo) >> shift) != 0; shift += 8) {
    size_t start[257] = {};
    for (size_t i = 0; i < n; ++i) ++start[(((from[i].pos - lo) >> shift) & 0xFF) + 1];
    for (int d = 0; d < 256; ++d) start[d + 1] += start[d];
    for (size_t i = 0; i < n; ++i) to[start[((from[i].pos - lo) >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  if (from != a) std::copy(from, from + n, a);
}

// The boundary of a region at a threshold grows from its boundary at the
// region's previous threshold, which is complete when this one is traced:
// levels are traced in increasing order, and a level's entries in list order.
template <bool kAlone>
void TraceThreshold(s_walk_state& w, s_level_entry& entry, int level) {
  const unsigned short mark = static_cast<unsigned short>(level + 1);
  s_thresh_def* t = entry.thresh;
  const s_borderlist* previous = nullptr;
  size_t open = 0;
  w.stack_top = 0;
  if (IsFirstElmLL(t)) {
    uint32_t root = static_cast<uint32_t>(entry.region->minimum_pos);
    Push(w, root);
    w.marks[root] = mark;
  } else {
    previous = static_cast<s_thresh_def*>(PrevElmLL(t))->boundary;
    open = CarryOver(w, *previous, level, mark);
  }
  Walk<kAlone>(w, level, mark);
  s_borderpixel* found = w.new_cracks.data();
  SortCracks(found, w.new_count, w.sort_scratch);
  s_borderlist* boundary = new s_borderlist;
  t->boundary = boundary;
  boundary->resize(open + w.new_count);
  MergeOpenCracks(w, previous, level, found, found + w.new_count, boundary->data());
}

void ReleaseScratch(s_walk_state& w, Ary<unsigned short>* marks) {
  DestMarkAry(marks);
  w.image = nullptr;
  w.marks = nullptr;
  std::vector<uint32_t>().swap(w.stack);
  w.stack_top = 0;
  s_borderlist().swap(w.new_cracks);
  w.new_count = 0;
  s_borderlist().swap(w.sort_scratch);
}

void DestLevelLists(s_LL* levels[256]) {
  for (int L = 0; L < 256; ++L) {
    if (levels[L]) DestLL(levels[L]);
    levels[L] = nullptr;
  }
}

// The thresholds of one region at one level, traced in list order by one
// thread: the second one at a level starts from the first one's boundary.
struct s_trace_task {
  void* first;  // element of the level's list
  int count;
  int level;
};

// Every level's tasks, level after level; tasks_before[L] of them lie at
// the levels below L.
void ListTasks(s_LL* const levels[256], std::vector<s_trace_task>& tasks,
               size_t tasks_before[257]) {
  for (int L = 0; L < 256; ++L) {
    tasks_before[L] = tasks.size();
    s_LL* list = levels[L];
    if (!list) continue;
    for (void* e = FirstElmLL(list); IsElmLL(e); e = NextElmLL(e)) {
      const s_region* r = static_cast<s_level_entry*>(e)->region;
      if (!tasks.empty() && tasks.back().level == L &&
          static_cast<s_level_entry*>(tasks.back().first)->region == r)
        ++tasks.back().count;
      else
        tasks.push_back({e, 1, L});
    }
  }
  tasks_before[256] = tasks.size();
}

// How many tasks are done, for the tasks that wait for those below them: a
// waiting thread yields for up to GATE_SPIN_TIME (most waits are shorter,
// and waking from sleep costs as much), then sleeps until the count it
// needs is reached (or a task failed), so that the threads at work keep
// their cores when the machine has no spare ones.
struct s_level_gate {
  std::atomic<size_t> done{0};
  std::atomic<bool> failed{false};
  std::atomic<int> sleepers{0};
  std::mutex mutex;
  std::condition_variable wake;

  // False when a task failed.
  bool WaitFor(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + GATE_SPIN_TIME;
    for (int spin = 0;; ++spin) {
      if (done.load(std::memory_order_acquire) >= count) return true;
      if (failed.load(std::memory_order_relaxed)) return false;
      if (spin % 8 == 7 && std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::yield();
    }
    sleepers.fetch_add(1);
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [&] { return done.load() >= count || failed.load(); });
    sleepers.fetch_sub(1);
    return !failed.load();
  }
  void Done() {
    done.fetch_add(1);
    Wake();
  }
  void Fail() {
    failed.store(true);
    Wake();
  }
  void Wake() {
    if (sleepers.load() == 0) return;
    { std::lock_guard<std::mutex> lock(mutex); }
    wake.notify_all();
  }
};

std::atomic<long> g_stages_on_threads{0};

// The boundaries on up to `threads` threads over one mark image. The regions
// of thresholds at one level have disjoint pixels that touch no other
// one's, so their walks can run at once; a level starts when every level
// below it is done, which is all a region's later threshold needs of its
// earlier ones and all a walk needs of the marks.
void TraceLevelsAtOnce(s_LL* const levels[256], const s_walk_state& shared, int threads,
                       const std::atomic<bool>* cancel) {
  g_stages_on_threads.fetch_add(1);
  std::vector<s_trace_task> tasks;
  size_t tasks_before[257];
  ListTasks(levels, tasks, tasks_before);
  std::atomic<size_t> next{0};
  s_level_gate gate;
  ParallelFor(threads, threads, [&](int) {
    s_walk_state w;
    w.image = shared.image;
    w.marks = shared.marks;
    w.cols = shared.cols;
    try {
      for (size_t i; (i = next.fetch_add(1)) < tasks.size();) {
        CheckCancelled(cancel);
        const s_trace_task& task = tasks[i];
        if (!gate.WaitFor(tasks_before[task.level])) return;
        void* e = task.first;
        for (int k = 0; k < task.count; ++k, e = NextElmLL(e))
          TraceThreshold<false>(w, *static_cast<s_level_entry*>(e), task.level);
        gate.Done();
      }
    } catch (...) {
      gate.Fail();
      throw;
    }
  });
}

// Threads for the boundaries of `pairs` thresholds: the pass's, as many as
// the walks' scratch allows (each may grow to the largest accepted region).
int BoundaryThreads(const s_pass& pass, int pairs) {
  if (pairs < PAIRS_FOR_THREADS) return 1;
  const BAry* image = pass.image;
  double pixels = static_cast<double>(image->rows - 2) * (image->cols - 2);
  if (pixels < PIXELS_FOR_THREADS) return 1;
  // A pass on the rectangle around a mask may take what one on its image may.
  const s_pass_mask* mask = PassMask();
  if (mask && mask->image_pixels > pixels) pixels = static_cast<double>(mask->image_pixels);
  const double largest = std::max(1, pass.par.max_area_pixels);
  const double affordable = SCRATCH_BYTES_PER_PIXEL * pixels / (WALK_BYTES_PER_PIXEL * largest);
  return static_cast<int>(std::max(1.0, std::min<double>(pass.threads, affordable)));
}

}  // namespace

int SortRegionThresholds(s_LL* regions, s_LL* levels[256]) {
  for (int L = 0; L < 256; ++L) levels[L] = nullptr;
  int n = 0;
  int count = 0;
  for (void* e = FirstElmLL(regions); IsElmLL(e); e = NextElmLL(e)) {
    s_region* r = static_cast<s_region*>(e);
    if (!r->thresholds) {
      r->label = ~0ull;
      continue;
    }
    r->label = static_cast<uint64_t>(n);
    for (void* t = FirstElmLL(r->thresholds); IsElmLL(t); t = NextElmLL(t)) {
      s_level_entry entry = {r, static_cast<s_thresh_def*>(t)};
      s_LL*& list = levels[entry.thresh->threshold];
      if (!list) list = ConsLL();
      InsLastLLf(list, sizeof entry, &entry);
      ++count;
    }
    ++n;
  }
  return count;
}

int SortRegionThresholds(s_LL* regions) {
  return SortRegionThresholds(regions, ThreadLocal(g_thresholds));
}

void RegionBoundaries(const s_pass& pass, s_LL* regions) {
  s_LL* levels[256];
  s_walk_state w;
  Ary<unsigned short>* marks = nullptr;
  try {
    const int pairs = SortRegionThresholds(regions, levels);
    if (pairs < 1) return;
    marks = ConsMarks(pass.image, pass.mask, pass.threads);
    w.image = pass.image->data;
    w.marks = marks->data;
    w.cols = pass.cols;
    const int threads = BoundaryThreads(pass, pairs);
    if (threads > 1) {
      TraceLevelsAtOnce(levels, w, threads, pass.cancel);
      DestLevelLists(levels);
    } else {
      for (int L = 0; L < 256; ++L) {
        s_LL* list = levels[L];
        if (!list) continue;
        for (void* e = FirstElmLL(list); IsElmLL(e); e = NextElmLL(e)) {
          CheckCancelled(pass.cancel);
          TraceThreshold<true>(w, *static_cast<s_level_entry*>(e), L);
        }
        DestLL(list);
        levels[L] = nullptr;
      }
    }
  } catch (...) {
    DestLevelLists(levels);
    ReleaseScratch(w, marks);
    throw;
  }
  ReleaseScratch(w, marks);
}

void RegionBoundaries(BAry* image, s_LL* regions) {
  RegionBoundaries(PassOfThread(image), regions);
}

long BoundaryStagesOnThreads() {
  return g_stages_on_threads.load();
}

}  // namespace peaklet
