// Region growing with union-find over 64-bit label cells.
//
// The two low bits of a cell are its tag:
//   3  not processed yet: the address of the next cell of its level queue
//      lane (see BuildLevelQueues; frame cells are all ones and stay so);
//   0  processed, not a root: the address of its parent cell;
//   1  root of a small region: area in bits 2..16, perimeter in bits 17..63;
//   2  root of a region with a record: the record's address.
#include "getPeaklet.h"

#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "libPeaklet.h"
#include "optThresh.h"
#include "sortPixels.h"
#include "threads.h"

namespace peaklet {

using namespace utls;

thread_local s_thresh_par g_thresh_params;
thread_local s_LL* g_thresholds[256];
thread_local s_suballocator* regionSuballocator = nullptr;

namespace {

const uint64_t TAG_MASK = 3;
const uint64_t TAG_LINKED = 0;
const uint64_t TAG_SMALL = 1;
const uint64_t TAG_RECORD = 2;
const uint64_t TAG_WAITING = 3;
const int MAX_PROMOTION_SIZE = 10000;
const unsigned QUEUE_LANES = 8;  // a power of two

// Working state of the pass that runs on this thread. The growing loop
// itself needs none of it: only the rare steps (a merge, a promotion) take
// the thread's instance, once per step.
struct s_grow_state {
  Ary<uint64_t>* labels = nullptr;    // label cells of the pass's image
  uint64_t* labels_ptr = nullptr;     // the cell of the top-left frame corner
  s_LL* regions = nullptr;            // the pass's region list
  s_suballocator* pool = nullptr;     // regionSuballocator
  const s_thresh_par* par = nullptr;  // g_thresh_params
  // Records that are the parent of a kept record. They are never handed out
  // again in the same pass, so a kept record's parent pointer stays valid; a
  // released one reads as label -1.
  std::unordered_set<const s_region*> kept_parents;
};

thread_local s_grow_state grow_state;

// The distinct roots among the processed neighbours of a pixel that merges
// regions, in neighbour order.
struct s_merge_roots {
  uint64_t* labelled[4];
  int label_num;
};

inline uint64_t Tag(uint64_t cell) {
  return cell & TAG_MASK;
}
inline uint64_t* CellAddress(uint64_t cell) {
  return reinterpret_cast<uint64_t*>(cell & ~TAG_MASK);
}
inline s_region* CellRecord(uint64_t cell) {
  return reinterpret_cast<s_region*>(cell & ~TAG_MASK);
}
inline uint64_t AddressCell(const void* p) {
  return reinterpret_cast<uint64_t>(p);
}
inline int SmallArea(uint64_t cell) {
  return static_cast<int>((cell >> 2) & 0x7FFF);
}
inline int SmallPerimeter(uint64_t cell) {
  return static_cast<int>(cell >> 17);
}
inline uint64_t PackSmall(int area, int perimeter) {
  return (static_cast<uint64_t>(perimeter) << 17) | (static_cast<uint64_t>(area) << 2) | TAG_SMALL;
}

// Root of the tree holding `cell`, with full path compression.
inline uint64_t* FindRoot(uint64_t* cell) {
  if (Tag(*cell) != TAG_LINKED) return cell;
  uint64_t* root = CellAddress(*cell);
  if (Tag(*root) != TAG_LINKED) return root;  // the path is compressed already
  while (Tag(*root) == TAG_LINKED) root = CellAddress(*root);
  while (cell != root) {
    uint64_t* next = CellAddress(*cell);
    *cell = AddressCell(root);
    cell = next;
  }
  return root;
}

// Rare: kept out of the growing loop, whose registers it would take.
[[gnu::noinline]] void Promote(uint64_t* root, int area, int perimeter, int level) {
  s_grow_state& g = ThreadLocal(grow_state);
  s_region* r = static_cast<s_region*>(SuballocatorTake(g.pool));
  r->label = AddressCell(r) | TAG_RECORD;
  r->parent = nullptr;
  r->thresholds = nullptr;
  r->minimum_int = level;
  r->maximum_int = level;
  r->minimum_pos = static_cast<int>(root - g.labels_ptr);
  r->area = area;
  r->border = perimeter;
  r->area_hist[level] = area;
  r->border_hist[level] = perimeter;
  // The element size is the record size the pool hands out, so that the
  // list operations that copy elements copy whole records and no more.
  LinkInsLastLLf(g.regions, g.pool->element_size, r);
  *root = r->label;
}

// Gives a record back to the pool. A record that is some kept record's
// parent is only taken out of the list and marked released.
void ReleaseRegion(s_grow_state& g, s_region* r) {
  if (!g.kept_parents.empty() && g.kept_parents.count(r)) {
    UnlinkLL(r);
    r->label = ~0ull;
    return;
  }
  SuballocatorGive(g.pool, r);
}

// A threshold at the level where a region merged describes the merged
// region, not this one: it is not reported.
void DropThresholdsAtDeath(s_region* r) {
  if (!r->thresholds) return;
  void* e = LastElmLL(r->thresholds);
  while (IsElmLL(e) && static_cast<s_thresh_def*>(e)->threshold >= r->maximum_int)
    e = DelElmPrLL(e);
  if (IsEmptyLL(r->thresholds)) {
    DestLL(r->thresholds);
    r->thresholds = nullptr;
  }
}

// A record absorbed by `survivor` at `level` dies.
void Die(s_grow_state& g, s_region* r, s_region* survivor, int level) {
  const s_thresh_par& par = *g.par;
  if (!par.relative && par.min_margin >= level - r->minimum_int + 1) {
    ReleaseRegion(g, r);
    return;
  }
  r->parent = survivor;
  r->maximum_int = level;
  FastSetOptThresholds4StableRegion(r);
  DropThresholdsAtDeath(r);
  if (!r->thresholds) {
    ReleaseRegion(g, r);
    return;
  }
  g.kept_parents.insert(survivor);
}

// `linked` when `cell` links to a parent, else `other`; a conditional move,
// as which of them it is cannot be predicted.
inline uint64_t SelectLinked(uint64_t cell, uint64_t linked, uint64_t other) {
#if defined(__GNUC__) && defined(__x86_64__)
  __asm__("test $3, %1\n\tcmovne %2, %0" : "+r"(linked) : "r"(cell), "r"(other) : "cc");
  return linked;
#else
  return Tag(cell) == TAG_LINKED ? linked : other;
#endif
}

// `if_set` when `flag` is non-zero, else `if_clear`; a conditional move too.
inline uint64_t Choose(unsigned flag, uint64_t if_set, uint64_t if_clear) {
#if defined(__GNUC__) && defined(__x86_64__)
  __asm__("test %k1, %k1\n\tcmovz %2, %0" : "+r"(if_set) : "r"(flag), "r"(if_clear) : "cc");
  return if_set;
#else
  return flag ? if_set : if_clear;
#endif
}

// A pixel joining the region rooted at `root` when `roots` is 1, or starting
// a region of its own when it is 0. The two share one path: which of them
// occurs cannot be predicted, and a new pixel is a small root of area 0 and
// perimeter 0 that grows by one pixel.
inline void JoinOne(uint64_t* pixel, uint64_t* root, int roots, int level, int delta,
                    int promotion) {
  uint64_t* target =
      reinterpret_cast<uint64_t*>(Choose(roots, AddressCell(root), AddressCell(pixel)));
  const uint64_t cell = Choose(roots, *target, TAG_SMALL);
  *pixel = AddressCell(target);  // replaced below when the pixel is the root
  if (Tag(cell) != TAG_SMALL) {
    s_region* r = CellRecord(cell);
    r->area += 1;
    r->border += delta;
    r->area_hist[level] += 1;
    r->border_hist[level] += delta;
    r->maximum_int = level;
    return;
  }
  const uint64_t packed = cell + (uint64_t(1) << 2) + (static_cast<uint64_t>(delta) << 17);
  if ((roots != 0) & (SmallArea(packed) >= promotion))
    Promote(target, SmallArea(packed), SmallPerimeter(packed), level);
  else
    *target = packed;
}

// Index in `labelled` of the surviving root.
int ChooseSurvivor(const s_merge_roots& m, int level) {
  int best = -1;
  int best_area = 0;
  for (int i = 0; i < m.label_num; ++i) {
    if (Tag(*m.labelled[i]) != TAG_RECORD) continue;
    s_region* r = CellRecord(*m.labelled[i]);
    int before = r->area - r->area_hist[level];
    if (best < 0 || before > best_area) {
      best = i;
      best_area = before;
    }
  }
  return best < 0 ? 0 : best;
}

void Merge(const s_merge_roots& m, uint64_t* pixel, int level, int delta, int promotion) {
  const int label_num = m.label_num;
  uint64_t* const* labelled = m.labelled;
  int s = ChooseSurvivor(m, level);
  uint64_t* survivor = labelled[s];
  if (Tag(*survivor) == TAG_SMALL) {
    // All roots are small: exact sums, then the pixel.
    int area = 0;
    int perimeter = 0;
    for (int i = 0; i < label_num; ++i) {
      area += SmallArea(*labelled[i]);
      perimeter += SmallPerimeter(*labelled[i]);
      if (i != s) *labelled[i] = AddressCell(survivor);
    }
    *pixel = AddressCell(survivor);
    area += 1;
    perimeter += delta;
    if (area >= promotion)
      Promote(survivor, area, perimeter, level);
    else
      *survivor = PackSmall(area, perimeter);
    return;
  }
  s_grow_state& g = ThreadLocal(grow_state);
  s_region* S = CellRecord(*survivor);
  for (int i = 0; i < label_num; ++i) {
    if (i == s) continue;
    uint64_t cell = *labelled[i];
    *labelled[i] = AddressCell(survivor);
    int area, perimeter;
    s_region* O = nullptr;
    if (Tag(cell) == TAG_SMALL) {
      area = SmallArea(cell);
      perimeter = SmallPerimeter(cell);
    } else {
      O = CellRecord(cell);
      area = O->area;
      perimeter = O->border;
    }
    S->area += area;
    S->border += perimeter;
    S->area_hist[level] += area;
    S->border_hist[level] += perimeter;
    if (O) Die(g, O, S, level);
  }
  JoinOne(pixel, survivor, 1, level, delta, promotion);
}

// The parent of cell `p` holding `cell`, or `p` itself when it has none.
inline uint64_t* Up(uint64_t* p, uint64_t cell) {
  return reinterpret_cast<uint64_t*>(SelectLinked(cell, cell, AddressCell(p)));
}

// Root of the tree of neighbour cell `q` holding `cell`, or `q` itself for a
// waiting cell. Paths of up to two links are followed without branching (the
// link left behind by a merge makes the second one common) and `q` is pointed
// at the root; longer paths are followed and compressed.
inline uint64_t* NeighbourRoot(uint64_t* q, uint64_t cell) {
  uint64_t* parent = Up(q, cell);
  uint64_t* root = Up(parent, *parent);
  if (Tag(*root) == TAG_LINKED) return FindRoot(q);
  *q = SelectLinked(cell, AddressCell(root), cell);
  return root;
}

// The neighbours are taken in the order above, left, right, below. A
// neighbour is processed when its cell no longer waits (frame cells wait
// forever). The distinct roots of the processed ones are gathered without
// branching on the image content; a merge hands them on in `labelled`.
inline void ProcessPixel(uint64_t* pixel, int level, int cols, int promotion) {
  uint64_t* q0 = pixel - cols;
  uint64_t* q1 = pixel - 1;
  uint64_t* q2 = pixel + 1;
  uint64_t* q3 = pixel + cols;
  const uint64_t c0 = *q0, c1 = *q1, c2 = *q2, c3 = *q3;
  const bool v0 = Tag(c0) != TAG_WAITING, v1 = Tag(c1) != TAG_WAITING;
  const bool v2 = Tag(c2) != TAG_WAITING, v3 = Tag(c3) != TAG_WAITING;
  uint64_t* r0 = NeighbourRoot(q0, c0);
  uint64_t* r1 = NeighbourRoot(q1, c1);
  uint64_t* r2 = NeighbourRoot(q2, c2);
  uint64_t* r3 = NeighbourRoot(q3, c3);
  // A waiting neighbour stands for itself, never a root: no other neighbour
  // can share it, so its flag need not enter the comparisons.
  const bool n1 = v1 & (r1 != r0);
  const bool n2 = v2 & (r2 != r0) & (r2 != r1);
  const bool n3 = v3 & (r3 != r0) & (r3 != r1) & (r3 != r2);
  const int roots = v0 + n1 + n2 + n3;
  const int processed = v0 + v1 + v2 + v3;
  const int delta = 4 - 2 * processed;
  if (roots <= 1) {
    // The root of the first processed neighbour is the only one.
    uint64_t first = Choose(v2, AddressCell(r2), AddressCell(r3));
    first = Choose(v1, AddressCell(r1), first);
    first = Choose(v0, AddressCell(r0), first);
    JoinOne(pixel, reinterpret_cast<uint64_t*>(first), roots, level, delta, promotion);
    return;
  }
  s_merge_roots m;
  int n = 0;
  m.labelled[n] = r0;
  n += v0;
  m.labelled[n] = r1;
  n += n1;
  m.labelled[n] = r2;
  n += n2;
  m.labelled[n] = r3;
  m.label_num = roots;
  Merge(m, pixel, level, delta, promotion);
}

// The queue of a level is threaded through the cells of its pixels in raster
// order as QUEUE_LANES interleaved lanes: a waiting cell holds the address of
// the cell QUEUE_LANES places further on in its level's order. Walking the
// lanes in turn visits the pixels in raster order, while the lanes' loads do
// not wait for each other, so the cells of the coming pixels can be fetched
// ahead. `first` receives the first QUEUE_LANES cells of every level and
// `count` its number of pixels. Lanes end at `end`, a frame cell whose
// neighbours can be fetched like a pixel's.
void BuildLevelQueues(const BAry* image, const Ary<uint64_t>* labels, uint64_t* end,
                      uint64_t* first[256][QUEUE_LANES], unsigned count[256]) {
  for (int v = 0; v < 256; ++v) {
    count[v] = 0;
    for (unsigned k = 0; k < QUEUE_LANES; ++k) first[v][k] = end;
  }
  const int width = image->cols - 2;
  for (int r = image->rows - 3; r >= 0; --r) {
    const unsigned char* row = image->row_ptr[r];
    uint64_t* cells = labels->row_ptr[r];
    for (int c = width - 1; c >= 0; --c) {
      unsigned char v = row[c];
      uint64_t*& lane = first[v][count[v]++ & (QUEUE_LANES - 1)];
      cells[c] = AddressCell(lane) | TAG_WAITING;
      lane = &cells[c];
    }
  }
  // Rotate each level's lanes so that lane k starts with the k-th pixel.
  for (int v = 0; v < 256; ++v) {
    uint64_t* lanes[QUEUE_LANES];
    unsigned n = count[v];
    for (unsigned k = 0; k < QUEUE_LANES; ++k)
      lanes[k] = k < n ? first[v][(n - 1 - k) & (QUEUE_LANES - 1)] : end;
    for (unsigned k = 0; k < QUEUE_LANES; ++k) first[v][k] = lanes[k];
  }
}

inline void FetchAhead(uint64_t* cell, int cols) {
  __builtin_prefetch(cell, 1);
  __builtin_prefetch(cell - cols, 1);
  __builtin_prefetch(cell + cols, 1);
}

void GrowLevel(int level, uint64_t* const first[QUEUE_LANES], unsigned count, int cols,
               int promotion) {
  uint64_t* lanes[QUEUE_LANES];
  for (unsigned k = 0; k < QUEUE_LANES; ++k) {
    lanes[k] = first[k];
    FetchAhead(lanes[k], cols);
  }
  auto step = [&](unsigned k) {
    uint64_t* cell = lanes[k];
    uint64_t* next = CellAddress(*cell);
    FetchAhead(next, cols);
    lanes[k] = next;
    ProcessPixel(cell, level, cols, promotion);
  };
  unsigned i = 0;
  for (; i + QUEUE_LANES <= count; i += QUEUE_LANES)
    for (unsigned k = 0; k < QUEUE_LANES; ++k) step(k);
  for (unsigned k = 0; i < count; ++i, ++k) step(k);
}

void GrowRegions(s_grow_state& g, const BAry* image, int cols) {
  if (image->rows <= 2 || image->cols <= 2) return;
  uint64_t* first[256][QUEUE_LANES];
  unsigned count[256];
  BuildLevelQueues(image, g.labels, g.labels->row_ptr[0] - 1, first, count);
  const int promotion = g.par->promote_packed / 4;
  for (int level = 0; level < 256; ++level)
    GrowLevel(level, first[level], count[level], cols, promotion);
  uint64_t* root = FindRoot(g.labels_ptr + cols + 1);
  if (Tag(*root) == TAG_RECORD) FastSetOptThresholds4StableRegion(CellRecord(*root));
}

// Frame cells are all ones; every interior cell is written by the queues.
void FillFrame(Ary<uint64_t>* cells) {
  const int height = cells->rows - 2, width = cells->cols - 2;
  std::memset(cells->row_ptr[-1] - 1, 0xFF, sizeof(uint64_t) * cells->cols);
  std::memset(cells->row_ptr[height] - 1, 0xFF, sizeof(uint64_t) * cells->cols);
  for (int r = 0; r < height; ++r) cells->row_ptr[r][-1] = cells->row_ptr[r][width] = ~0ull;
}

void DestLabels(s_grow_state& g) {
  DestAry(g.labels);
  g.labels = nullptr;
  g.labels_ptr = nullptr;
  g.regions = nullptr;
}

}  // namespace

unsigned long RegionRecordSize(int region_statistics) {
  if (region_statistics == 0) return sizeof(s_region);
  if (region_statistics == 1) return sizeof(s_region) + 256 * 2 * sizeof(double);
  return sizeof(s_region) + 256 * 2 * sizeof(double) + 256 * 24;
}

static_assert(sizeof(s_region) == 2096, "region record layout");
static_assert(sizeof(s_thresh_def) == 24, "threshold record layout");
static_assert(sizeof(s_level_entry) == 16, "level entry layout");

void PrepareThresholds(BAry* image, const PeakletParams& params, s_thresh_par& out, bool invert) {
  out.min_size = params.min_size;
  // A negative size promotes like 0 and keeps the product in range.
  out.promote_packed = max(0, min(MAX_PROMOTION_SIZE, params.min_size)) * 4;
  int interior = (image->cols - 2) * (image->rows - 2);
  double limit = static_cast<double>(interior) * params.max_area;
  // No region exceeds the image, and a NaN limit accepts nothing.
  if (!(limit > 0))
    out.max_area_pixels = 0;
  else if (limit >= interior)
    out.max_area_pixels = interior;
  else
    out.max_area_pixels = static_cast<int>(limit);
  out.min_margin = params.relative ? params.min_margin / 100.0 : params.min_margin;
  out.min_areadiff = params.min_areadiff;
  out.relative = params.relative;
  out.invert = invert ? 1 : 0;
  out.suppress_multiple_thresholds = params.suppress_multiple_thresholds;
  out.stability_method = params.stability_method;
  out.nms_method = params.nms_method;
}

void InitRegionRecycling() {
  if (regionSuballocator) return;
  s_suballocator* pool = new s_suballocator;
  InitSuballocator(pool, 100, RegionRecordSize(g_region_statistics), 1);
  regionSuballocator = pool;
}

void DestRegionRecycling() {
  std::unordered_set<const s_region*>().swap(grow_state.kept_parents);
  if (!regionSuballocator) return;
  DestSuballocator(regionSuballocator);
  delete regionSuballocator;
  regionSuballocator = nullptr;
}

void DestRegions(s_LL* regions) {
  if (!regions) return;
  for (void* e = FirstElmLL(regions); IsElmLL(e); e = NextElmLL(e)) {
    s_region* r = static_cast<s_region*>(e);
    if (!r->thresholds) continue;
    for (void* t = FirstElmLL(r->thresholds); IsElmLL(t); t = NextElmLL(t))
      delete static_cast<s_thresh_def*>(t)->boundary;
    DestLL(r->thresholds);
  }
  void* e = FirstElmLL(regions);
  while (IsElmLL(e)) {
    void* next = NextElmLL(e);
    SuballocatorGive(regionSuballocator, e);
    e = next;
  }
  std::free(regions);
}

s_LL* GetPeaklet(BAry* image, const PeakletParams& params, bool inverted) {
  s_grow_state& g = ThreadLocal(grow_state);
  s_LL* regions = ConsLL();
  try {
    PrepareThresholds(image, params, g_thresh_params, inverted);
    g.par = &g_thresh_params;
    g.regions = regions;
    g.labels =
        ConsAry<uint64_t>(image->first_row, image->first_col, image->last_row, image->last_col);
    g.labels_ptr = g.labels->data;
    FillFrame(g.labels);
    g.kept_parents.clear();
    InitRegionRecycling();
    g.pool = regionSuballocator;
    GrowRegions(g, image, g_cols);
  } catch (...) {
    DestLabels(g);
    DestRegions(regions);
    DestRegionRecycling();
    throw;
  }
  DestLabels(g);
  return regions;
}

}  // namespace peaklet
