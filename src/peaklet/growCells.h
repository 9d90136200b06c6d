// Label cells of region growing, shared by the sequential pass
// (getPeaklet.cpp) and the tiles of the tiled one (tiledTiles.cpp): the tags
// of a cell, union-find over cells, the steps of a pixel (its processed
// neighbours' roots, a join, a merge) under the rules of growRules.h, the
// level queues threaded through the cells in lanes, and a record's cell.
//
// The two low bits of a cell are its tag:
//   3  not processed yet: the address of the next cell of its level queue
//      lane (see BuildLevelQueues; frame cells are all ones and stay so);
//   0  processed, not a root: the address of its parent cell;
//   1  root of a small region: area in bits 2..16, perimeter in bits 17..63;
//   2  root of a region with a record: the record's address.
// Cells and records are 8-byte aligned, so bit 2 of a waiting or a record
// cell is free; the tiled pass gives it a meaning of its own.
#ifndef PEAKLET_GROWCELLS_H
#define PEAKLET_GROWCELLS_H

#include <cstdint>
#include <cstring>

#include "getPeaklet.h"
#include "growRules.h"

namespace peaklet {
namespace cells {

using namespace growing;

const uint64_t TAG_MASK = 3;
const uint64_t TAG_LINKED = 0;
const uint64_t TAG_SMALL = 1;
const uint64_t TAG_RECORD = 2;
const uint64_t TAG_WAITING = 3;
const uint64_t ADDRESS_MASK = ~uint64_t(7);
const unsigned QUEUE_LANES = 8;  // a power of two

inline uint64_t Tag(uint64_t cell) {
  return cell & TAG_MASK;
}
inline uint64_t* CellAddress(uint64_t cell) {
  return reinterpret_cast<uint64_t*>(cell & ~TAG_MASK);
}
inline s_region* CellRecord(uint64_t cell) {
  return reinterpret_cast<s_region*>(cell & ADDRESS_MASK);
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

// The neighbours of `pixel` are taken in the order above, left, right,
// below. A neighbour is processed when its cell no longer waits (frame cells
// wait forever). The distinct roots of the processed ones are gathered
// without branching on the image content: join(root, roots, delta) when
// there is at most one (`roots`: 0 or 1; the root of the first processed
// neighbour), merge(labelled, roots, delta) with them in neighbour order
// otherwise; delta is the pixel's perimeter change.
template <class Join, class Merge>
inline void WithNeighbourRoots(uint64_t* pixel, int cols, Join join, Merge merge) {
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
    uint64_t first = Choose(v2, AddressCell(r2), AddressCell(r3));
    first = Choose(v1, AddressCell(r1), first);
    first = Choose(v0, AddressCell(r0), first);
    join(reinterpret_cast<uint64_t*>(first), roots, delta);
    return;
  }
  uint64_t* labelled[4];
  int n = 0;
  labelled[n] = r0;
  n += v0;
  labelled[n] = r1;
  n += n1;
  labelled[n] = r2;
  n += n2;
  labelled[n] = r3;
  merge(static_cast<uint64_t* const*>(labelled), roots, delta);
}

// A pixel joining the region rooted at `root` when `roots` is 1, or starting
// a region of its own when it is 0. The two share one path: which of them
// occurs cannot be predicted, and a new pixel is a small root of area 0 and
// perimeter 0 that grows by one pixel. A small root for which
// diverted(cell) holds is left alone (the caller takes another road);
// promote(target, area, perimeter) gives a root that reaches `promotion` its
// record.
template <class Diverted, class Promote>
inline void JoinOne(uint64_t* pixel, uint64_t* root, int roots, int level, int delta, int promotion,
                    Diverted diverted, Promote promote) {
  uint64_t* target =
      reinterpret_cast<uint64_t*>(Choose(roots, AddressCell(root), AddressCell(pixel)));
  const uint64_t cell = Choose(roots, *target, TAG_SMALL);
  if (Tag(cell) != TAG_SMALL) {
    *pixel = AddressCell(target);
    AddPixel(CellRecord(cell), level, delta);
    return;
  }
  if (diverted(cell)) return;
  *pixel = AddressCell(target);  // replaced below when the pixel is the root
  const uint64_t packed = cell + (uint64_t(1) << 2) + (static_cast<uint64_t>(delta) << 17);
  if (Promotes(roots, SmallArea(packed), promotion))
    promote(target, SmallArea(packed), SmallPerimeter(packed));
  else
    *target = packed;
}

// The distinct roots of a pixel's merge as label cells, for the rules'
// MergeRoots (growRules.h).
template <class Promote, class Die>
struct s_cell_roots {
  uint64_t* const* labelled;
  Promote& promote_root;  // promote_root(root cell, area, perimeter)
  Die& die_record;        // die_record(record, survivor's record)
  s_region* record(int i) const {
    const uint64_t cell = *labelled[i];
    return Tag(cell) == TAG_RECORD ? CellRecord(cell) : nullptr;
  }
  int area(int i) const { return SmallArea(*labelled[i]); }
  int perimeter(int i) const { return SmallPerimeter(*labelled[i]); }
  void link(int i, int s) { *labelled[i] = AddressCell(labelled[s]); }
  void promote(int s, int area, int perimeter) { promote_root(labelled[s], area, perimeter); }
  void set_small(int s, int area, int perimeter) { *labelled[s] = PackSmall(area, perimeter); }
  void die(s_region* O, s_region* S) { die_record(O, S); }
};

// A pixel merging the distinct roots `labelled`, in neighbour order: the
// rules' merge, and the pixel links to the survivor.
template <class Promote, class Die>
inline void MergeCells(uint64_t* const* labelled, int label_num, uint64_t* pixel, int level,
                       int delta, int promotion, Promote promote, Die die) {
  s_cell_roots<Promote, Die> roots{labelled, promote, die};
  const int s = MergeRoots(roots, label_num, level, delta, promotion);
  *pixel = AddressCell(labelled[s]);
}

// The queue of a level is threaded through the cells of its pixels in raster
// order as QUEUE_LANES interleaved lanes: a waiting cell holds the address of
// the cell QUEUE_LANES places further on in its level's order. Walking the
// lanes in turn visits the pixels in raster order, while the lanes' loads do
// not wait for each other, so the cells of the coming pixels can be fetched
// ahead. The pixels are `rows` rows of `width`, row r's values pixels(r) and
// its cells cells(r); flags(r, c) are further bits of a waiting cell (bit 2
// at most). `first` receives the first QUEUE_LANES cells of every level and
// `count` its number of pixels. Lanes end at `end`, a frame cell whose
// neighbours can be fetched like a pixel's.
// inside(r, c) false: the pixel is never processed, its cell waits forever
// as a frame cell does and is in no queue.
template <class Pixels, class Cells, class Flags, class Inside>
void BuildLevelQueues(int rows, int width, Pixels pixels, Cells cells, Flags flags, Inside inside,
                      uint64_t* end, uint64_t* first[256][QUEUE_LANES], unsigned count[256]) {
  for (int v = 0; v < 256; ++v) {
    count[v] = 0;
    for (unsigned k = 0; k < QUEUE_LANES; ++k) first[v][k] = end;
  }
  for (int r = rows - 1; r >= 0; --r) {
    const unsigned char* row = pixels(r);
    uint64_t* row_cells = cells(r);
    for (int c = width - 1; c >= 0; --c) {
      if (!inside(r, c)) {
        row_cells[c] = ~uint64_t(0);
        continue;
      }
      unsigned char v = row[c];
      uint64_t*& lane = first[v][count[v]++ & (QUEUE_LANES - 1)];
      row_cells[c] = AddressCell(lane) | TAG_WAITING | flags(r, c);
      lane = &row_cells[c];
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

template <class Pixels, class Cells, class Flags>
void BuildLevelQueues(int rows, int width, Pixels pixels, Cells cells, Flags flags, uint64_t* end,
                      uint64_t* first[256][QUEUE_LANES], unsigned count[256]) {
  BuildLevelQueues(
      rows, width, pixels, cells, flags, [](int, int) { return true; }, end, first, count);
}

inline void FetchAhead(uint64_t* cell, int cols) {
  __builtin_prefetch(cell, 1);
  __builtin_prefetch(cell - cols, 1);
  __builtin_prefetch(cell + cols, 1);
}

// step(cell, waiting) for each of the `count` cells of a level, in raster
// order, `waiting` being the cell's value before the step.
template <class Step>
inline void WalkLevel(uint64_t* const first[QUEUE_LANES], unsigned count, int cols, Step step) {
  uint64_t* lanes[QUEUE_LANES];
  for (unsigned k = 0; k < QUEUE_LANES; ++k) {
    lanes[k] = first[k];
    FetchAhead(lanes[k], cols);
  }
  auto one = [&](unsigned k) {
    uint64_t* cell = lanes[k];
    const uint64_t waiting = *cell;
    uint64_t* next = reinterpret_cast<uint64_t*>(waiting & ADDRESS_MASK);
    FetchAhead(next, cols);
    lanes[k] = next;
    step(cell, waiting);
  };
  unsigned i = 0;
  for (; i + QUEUE_LANES <= count; i += QUEUE_LANES)
    for (unsigned k = 0; k < QUEUE_LANES; ++k) one(k);
  for (unsigned k = 0; i < count; ++i, ++k) one(k);
}

// Frame cells are all ones; every interior cell is written by the queues.
inline void FillFrame(utls::Ary<uint64_t>* cells) {
  const int height = cells->rows - 2, width = cells->cols - 2;
  std::memset(cells->row_ptr[-1] - 1, 0xFF, sizeof(uint64_t) * cells->cols);
  std::memset(cells->row_ptr[height] - 1, 0xFF, sizeof(uint64_t) * cells->cols);
  for (int r = 0; r < height; ++r) cells->row_ptr[r][-1] = cells->row_ptr[r][width] = ~0ull;
}

// A record from `pool` for a region of `area` pixels and `perimeter` edges
// with root pixel `root_pos`, created at `level`, linked at the back of
// `regions`. The element size is the record size the pool hands out, so that
// the list operations that copy elements copy whole records and no more.
// A pool that does not clear its blocks hands out records of the bare size:
// every field is written here, and the histories from `level` up, the only
// levels a record ever reads (a pass's levels only rise).
inline s_region* TakeRecord(s_suballocator* pool, s_LL* regions, int root_pos, int area,
                            int perimeter, int level) {
  s_region* r = static_cast<s_region*>(SuballocatorTake(pool));
  r->label = AddressCell(r) | TAG_RECORD;
  r->parent = nullptr;
  r->thresholds = nullptr;
  r->minimum_int = level;
  r->maximum_int = level;
  r->minimum_pos = root_pos;
  r->pos_spare = 0;
  r->area = area;
  r->border = perimeter;
  if (!pool->clear_blocks) {
    const size_t above = sizeof(int) * static_cast<size_t>(255 - level);
    std::memset(&r->area_hist[level + 1], 0, above);
    std::memset(&r->border_hist[level + 1], 0, above);
  }
  r->area_hist[level] = area;
  r->border_hist[level] = perimeter;
  utls::LinkInsLastLLf(regions, pool->element_size, r);
  return r;
}

}  // namespace cells
}  // namespace peaklet

#endif
