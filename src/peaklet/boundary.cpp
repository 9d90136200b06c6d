// Region boundaries by incremental walks over a mark image.
//
// A mark holds 0 for a pixel no walk has taken, FRAME_MARK for a frame pixel,
// and L + 1 for a pixel taken by the most recent walk at level L. Marks are
// never cleared: levels only increase, so an older mark reads as not visited
// at the current level. With 16-bit marks every level 0..255 has its own
// value, so the walks are exact at the extreme levels too.
#include "boundary.h"

#include <algorithm>

#include "libPeaklet.h"
#include "threads.h"

namespace peaklet {

using namespace utls;

thread_local unsigned char* image_ptr = nullptr;
thread_local unsigned short* bck_ptr = nullptr;

namespace {

const unsigned short FRAME_MARK = 0xFFFF;

// State of the boundary stage of the pass that runs on this thread: what the
// walks read (copies of image_ptr, bck_ptr and g_cols, taken once per call)
// and the scratch reused by every threshold of a call. The walk's stack and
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
};

thread_local s_walk_state walk_state;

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

Ary<unsigned short>* ConsMarks(const BAry* image) {
  Ary<unsigned short>* marks =
      ConsAry<unsigned short>(image->first_row, image->first_col, image->last_row, image->last_col);
  std::fill(marks->data, marks->data + static_cast<size_t>(marks->rows) * marks->cols, 0);
  const int height = image->rows - 2;
  const int width = image->cols - 2;
  for (int c = 0; c < width; ++c) marks->row_ptr[-1][c] = marks->row_ptr[height][c] = FRAME_MARK;
  for (int r = 0; r < height; ++r) marks->row_ptr[r][-1] = marks->row_ptr[r][width] = FRAME_MARK;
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
// passed over (taken before) without branching on the image.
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
      marks[n] = joins ? mark : m;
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
  Walk(w, level, mark);
  s_borderpixel* found = w.new_cracks.data();
  SortCracks(found, w.new_count, w.sort_scratch);
  s_borderlist* boundary = new s_borderlist;
  t->boundary = boundary;
  boundary->resize(open + w.new_count);
  MergeOpenCracks(w, previous, level, found, found + w.new_count, boundary->data());
}

void ReleaseScratch(s_walk_state& w, Ary<unsigned short>* marks) {
  DestAry(marks);
  bck_ptr = nullptr;
  w.image = nullptr;
  w.marks = nullptr;
  std::vector<uint32_t>().swap(w.stack);
  w.stack_top = 0;
  s_borderlist().swap(w.new_cracks);
  w.new_count = 0;
  s_borderlist().swap(w.sort_scratch);
}

void DestLevelLists() {
  for (int L = 0; L < 256; ++L) {
    if (g_thresholds[L]) DestLL(g_thresholds[L]);
    g_thresholds[L] = nullptr;
  }
}

}  // namespace

int SortRegionThresholds(s_LL* regions) {
  for (int L = 0; L < 256; ++L) g_thresholds[L] = nullptr;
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
      s_LL*& list = g_thresholds[entry.thresh->threshold];
      if (!list) list = ConsLL();
      InsLastLLf(list, sizeof entry, &entry);
      ++count;
    }
    ++n;
  }
  return count;
}

void RegionBoundaries(BAry* image, s_LL* regions) {
  s_walk_state& w = ThreadLocal(walk_state);
  image_ptr = image->data;
  Ary<unsigned short>* marks = nullptr;
  try {
    if (SortRegionThresholds(regions) < 1) return;
    marks = ConsMarks(image);
    bck_ptr = marks->data;
    w.image = image_ptr;
    w.marks = bck_ptr;
    w.cols = g_cols;
    for (int L = 0; L < 256; ++L) {
      s_LL* list = g_thresholds[L];
      if (!list) continue;
      for (void* e = FirstElmLL(list); IsElmLL(e); e = NextElmLL(e))
        TraceThreshold(w, *static_cast<s_level_entry*>(e), L);
      DestLL(list);
      g_thresholds[L] = nullptr;
    }
  } catch (...) {
    DestLevelLists();
    ReleaseScratch(w, marks);
    throw;
  }
  ReleaseScratch(w, marks);
}

}  // namespace peaklet
