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

namespace peaklet {

using namespace utls;

unsigned char* image_ptr = nullptr;
unsigned short* bck_ptr = nullptr;

namespace {

const unsigned short FRAME_MARK = 0xFFFF;

inline int BackOffset(uint8_t dir) {
  switch (dir) {
    case DIR_ABOVE:
      return g_cols;
    case DIR_RIGHT:
      return -1;
    case DIR_BELOW:
      return -g_cols;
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

inline bool Joins(uint32_t p, int level) {
  return bck_ptr[p] != FRAME_MARK && image_ptr[p] <= level;
}

// Scratch reused by every threshold of a call. The walk's stack and its list
// of new cracks only grow and are filled up to a count: the walk writes each
// neighbour ahead of the count and moves the count on only when it keeps it.
std::vector<uint32_t> stack;
size_t stack_top = 0;
s_borderlist new_cracks;
size_t new_count = 0;

template <typename T>
inline void MakeRoom(std::vector<T>& buffer, size_t n) {
  if (buffer.size() < n) buffer.resize(std::max(n, 2 * buffer.size()));
}

inline void Push(uint32_t p) {
  MakeRoom(stack, stack_top + 1);
  stack[stack_top++] = p;
}

// Closes the cracks of the previous boundary whose outside pixel now joins
// the region and puts those pixels on the stack; returns how many cracks
// stay open.
size_t CarryOver(const s_borderlist& previous, int level, unsigned short mark) {
  size_t open = 0;
  for (const s_borderpixel& e : previous) {
    if (Joins(e.pos, level)) {
      bck_ptr[e.pos + BackOffset(e.dir)] = mark;
      if (bck_ptr[e.pos] != mark) {
        Push(e.pos);
        bck_ptr[e.pos] = mark;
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
void MergeOpenCracks(const s_borderlist* previous, int level, const s_borderpixel* found,
                     const s_borderpixel* found_end, s_borderpixel* out) {
  if (previous) {
    for (const s_borderpixel& e : *previous) {
      if (Joins(e.pos, level)) continue;
      while (found != found_end && *found < e) *out++ = *found++;
      *out++ = e;
    }
  }
  std::copy(found, found_end, out);
}

// Takes every pixel reachable from the stack at `level` and records the
// cracks found on the way. A neighbour is taken, recorded as a crack or
// passed over (taken before) without branching on the image.
void Walk(int level, unsigned short mark) {
  const int offsets[4] = {g_cols, -g_cols, 1, -1};
  const uint8_t dirs[4] = {DIR_BELOW, DIR_ABOVE, DIR_RIGHT, DIR_LEFT};
  new_count = 0;
  while (stack_top > 0) {
    const uint32_t p = stack[--stack_top];
    MakeRoom(stack, stack_top + 4);
    MakeRoom(new_cracks, new_count + 4);
    uint32_t* pending = stack.data();
    s_borderpixel* cracks = new_cracks.data();
    for (int k = 0; k < 4; ++k) {
      const uint32_t n = p + offsets[k];
      const unsigned short m = bck_ptr[n];
      const bool fresh = m != mark;
      const bool joins = fresh & (m != FRAME_MARK) & (image_ptr[n] <= level);
      pending[stack_top] = n;
      stack_top += joins;
      bck_ptr[n] = joins ? mark : m;
      cracks[new_count] = {n, dirs[k]};
      new_count += fresh & !joins;
    }
  }
}

// Sorts cracks by position. Only their order by position matters: cracks at
// one position differ only in their side, and what is made of a boundary
// (its positions, its horizontal cracks' positions, the closing of cracks)
// does not depend on the order of those. Short lists by insertion, longer
// ones by a radix sort on the bytes of the position above the smallest.
s_borderlist sort_scratch;

void InsertionSortCracks(s_borderpixel* a, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    const s_borderpixel e = a[i];
    size_t j = i;
    for (; j > 0 && e < a[j - 1]; --j) a[j] = a[j - 1];
    a[j] = e;
  }
}

void SortCracks(s_borderpixel* a, size_t n) {
  if (n < 64) {
    InsertionSortCracks(a, n);
    return;
  }
  uint32_t lo = a[0].pos, hi = a[0].pos;
  for (size_t i = 1; i < n; ++i) {
    lo = std::min(lo, a[i].pos);
    hi = std::max(hi, a[i].pos);
  }
  MakeRoom(sort_scratch, n);
  s_borderpixel* from = a;
  s_borderpixel* to = sort_scratch.data();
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
void TraceThreshold(s_level_entry& entry, int level) {
  const unsigned short mark = static_cast<unsigned short>(level + 1);
  s_thresh_def* t = entry.thresh;
  const s_borderlist* previous = nullptr;
  size_t open = 0;
  stack_top = 0;
  if (IsFirstElmLL(t)) {
    uint32_t root = static_cast<uint32_t>(entry.region->minimum_pos);
    Push(root);
    bck_ptr[root] = mark;
  } else {
    previous = static_cast<s_thresh_def*>(PrevElmLL(t))->boundary;
    open = CarryOver(*previous, level, mark);
  }
  Walk(level, mark);
  s_borderpixel* found = new_cracks.data();
  SortCracks(found, new_count);
  s_borderlist* boundary = new s_borderlist;
  t->boundary = boundary;
  boundary->resize(open + new_count);
  MergeOpenCracks(previous, level, found, found + new_count, boundary->data());
}

void ReleaseScratch(Ary<unsigned short>* marks) {
  DestAry(marks);
  bck_ptr = nullptr;
  std::vector<uint32_t>().swap(stack);
  s_borderlist().swap(new_cracks);
  s_borderlist().swap(sort_scratch);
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
  image_ptr = image->data;
  Ary<unsigned short>* marks = nullptr;
  try {
    if (SortRegionThresholds(regions) < 1) return;
    marks = ConsMarks(image);
    bck_ptr = marks->data;
    for (int L = 0; L < 256; ++L) {
      s_LL* list = g_thresholds[L];
      if (!list) continue;
      for (void* e = FirstElmLL(list); IsElmLL(e); e = NextElmLL(e))
        TraceThreshold(*static_cast<s_level_entry*>(e), L);
      DestLL(list);
      g_thresholds[L] = nullptr;
    }
  } catch (...) {
    DestLevelLists();
    ReleaseScratch(marks);
    throw;
  }
  ReleaseScratch(marks);
}

}  // namespace peaklet
