// Region boundaries by incremental walks over a mark image.
//
// A mark holds 0 for a pixel no walk has taken, FRAME_MARK for a frame pixel,
// and L + 1 for a pixel taken by the most recent walk at level L. Marks are
// never cleared: levels only increase, so an older mark reads as not visited
// at the current level. With 16-bit marks every level 0..255 has its own
// value, so the walks are exact at the extreme levels too.
#include "boundary.h"

#include <algorithm>
#include <iterator>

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

// Scratch lists reused by every threshold of a call.
s_borderlist carried_cracks;
s_borderlist new_cracks;

// Carries the previous boundary over, in its sorted order: cracks whose
// outside pixel now joins the region are closed and their pixel goes on the
// stack; the others stay.
void CarryOver(const s_borderlist& previous, int level, unsigned short mark,
               std::vector<uint32_t>& stack) {
  carried_cracks.clear();
  for (const s_borderpixel& e : previous) {
    if (Joins(e.pos, level)) {
      bck_ptr[e.pos + BackOffset(e.dir)] = mark;
      if (bck_ptr[e.pos] != mark) {
        stack.push_back(e.pos);
        bck_ptr[e.pos] = mark;
      }
    } else {
      carried_cracks.push_back(e);
    }
  }
}

// Takes every pixel reachable from the stack at `level` and records the
// cracks found on the way.
void Walk(int level, unsigned short mark, std::vector<uint32_t>& stack) {
  const int offsets[4] = {g_cols, -g_cols, 1, -1};
  const uint8_t dirs[4] = {DIR_BELOW, DIR_ABOVE, DIR_RIGHT, DIR_LEFT};
  new_cracks.clear();
  while (!stack.empty()) {
    uint32_t p = stack.back();
    stack.pop_back();
    for (int k = 0; k < 4; ++k) {
      uint32_t n = p + offsets[k];
      if (bck_ptr[n] == mark) continue;
      if (Joins(n, level)) {
        stack.push_back(n);
        bck_ptr[n] = mark;
      } else {
        new_cracks.push_back({n, dirs[k]});
      }
    }
  }
}

// The boundary of a region at a threshold grows from its boundary at the
// region's previous threshold, which is complete when this one is traced:
// levels are traced in increasing order, and a level's entries in list order.
void TraceThreshold(s_level_entry& entry, int level, std::vector<uint32_t>& stack) {
  const unsigned short mark = static_cast<unsigned short>(level + 1);
  s_thresh_def* t = entry.thresh;
  carried_cracks.clear();
  if (IsFirstElmLL(t)) {
    uint32_t root = static_cast<uint32_t>(entry.region->minimum_pos);
    stack.push_back(root);
    bck_ptr[root] = mark;
  } else {
    CarryOver(*static_cast<s_thresh_def*>(PrevElmLL(t))->boundary, level, mark, stack);
  }
  Walk(level, mark, stack);
  std::sort(new_cracks.begin(), new_cracks.end());
  s_borderlist* boundary = new s_borderlist;
  t->boundary = boundary;
  boundary->reserve(carried_cracks.size() + new_cracks.size());
  std::merge(carried_cracks.begin(), carried_cracks.end(), new_cracks.begin(), new_cracks.end(),
             std::back_inserter(*boundary));
}

void ReleaseScratch(Ary<unsigned short>* marks) {
  DestAry(marks);
  bck_ptr = nullptr;
  s_borderlist().swap(carried_cracks);
  s_borderlist().swap(new_cracks);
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
    std::vector<uint32_t> stack;
    stack.reserve(static_cast<size_t>(max(g_thresh_params.max_area_pixels, 1)));
    for (int L = 0; L < 256; ++L) {
      s_LL* list = g_thresholds[L];
      if (!list) continue;
      for (void* e = FirstElmLL(list); IsElmLL(e); e = NextElmLL(e))
        TraceThreshold(*static_cast<s_level_entry*>(e), L, stack);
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
