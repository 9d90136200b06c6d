// The rules of region growing, written once for every pass that grows
// regions: the sequential pass and a tile of the tiled pass, whose roots are
// label cells (growCells.h), and the tiled pass's replay, whose roots are
// replayed components (tiledReplay.cpp). Each gives the rules a view of its
// roots; the rules decide.
//
// A region is a 4-connected component of the processed pixels. It stays
// small (an area and a perimeter, no record) until its area reaches the
// promotion size P = min(PROMOTION_LIMIT, min_size), when it gets a record
// with a per-level history. When regions meet at a pixel, the one whose
// record was the largest before the current level survives and absorbs the
// others; an absorbed record dies, and its death decides on it alone whether
// it is kept (it got thresholds) or given back.
#ifndef PEAKLET_GROWRULES_H
#define PEAKLET_GROWRULES_H

#include <cstdint>

#include "getPeaklet.h"
#include "optThresh.h"

namespace peaklet {
namespace growing {

// The largest promotion size: packed areas (15 bits) stay below it.
const int PROMOTION_LIMIT = 10000;

// Whether a region of `area` pixels after a step gets its record. `roots`
// is the number of regions the step's pixel joined: a pixel that starts a
// region (roots 0) never promotes, whatever P is. A record is made by a join
// or a merge, at the level and from the root pixel of that step; so with
// P <= 1 a region gets its record with its second pixel, and a region of one
// pixel has none. Written without branches, for the growing loop.
inline bool Promotes(int roots, int area, int promotion) {
  return (roots != 0) & (area >= promotion);
}

// A pixel or a merged region added to a record at `level`.
inline void AddToRecord(s_region* r, int level, int area, int perimeter) {
  r->area += area;
  r->border += perimeter;
  r->area_hist[level] += area;
  r->border_hist[level] += perimeter;
}

inline void AddPixel(s_region* r, int level, int delta) {
  AddToRecord(r, level, 1, delta);
  r->maximum_int = level;
}

// Index of the surviving one of `n` distinct roots in neighbour order:
// among those with a record (record(i), null for a small root) the one
// largest before this level, the first on equal areas; the first when none
// has a record.
template <class RecordOf>
inline int ChooseSurvivor(int n, int level, RecordOf record) {
  int best = -1;
  int best_area = 0;
  for (int i = 0; i < n; ++i) {
    const s_region* r = record(i);
    if (!r) continue;
    const int before = r->area - r->area_hist[level];
    if (best < 0 || before > best_area) {
      best = i;
      best_area = before;
    }
  }
  return best < 0 ? 0 : best;
}

// A pixel with perimeter change `delta` merging the `n` distinct roots of
// `roots` (n >= 2) at `level`; returns the survivor's index. `roots` is a
// view of the pass's roots:
//   record(i)              root i's record, null for a small root
//   area(i), perimeter(i)  a small root's sums
//   link(i, s)             root i becomes part of survivor s (after the
//                          reads of root i)
//   promote(s, area, perimeter)    survivor s gets its record
//   set_small(s, area, perimeter)  survivor s stays small with these sums
//   die(record, survivor_record)   an absorbed record dies
// When all roots are small, their exact sums and the pixel's make the
// survivor (the first root), promoted on reaching `promotion`; otherwise the
// survivor's record adds the others' areas and perimeters and the pixel.
template <class Roots>
inline int MergeRoots(Roots& roots, int n, int level, int delta, int promotion) {
  const int s = ChooseSurvivor(n, level, [&roots](int i) { return roots.record(i); });
  s_region* S = roots.record(s);
  if (!S) {
    int area = 0;
    int perimeter = 0;
    for (int i = 0; i < n; ++i) {
      area += roots.area(i);
      perimeter += roots.perimeter(i);
      if (i != s) roots.link(i, s);
    }
    area += 1;
    perimeter += delta;
    if (Promotes(n, area, promotion))
      roots.promote(s, area, perimeter);
    else
      roots.set_small(s, area, perimeter);
    return s;
  }
  for (int i = 0; i < n; ++i) {
    if (i == s) continue;
    s_region* O = roots.record(i);
    if (O) {
      roots.link(i, s);
      AddToRecord(S, level, O->area, O->border);
      roots.die(O, S);
    } else {
      AddToRecord(S, level, roots.area(i), roots.perimeter(i));
      roots.link(i, s);
    }
  }
  AddPixel(S, level, delta);
  return s;
}

// ---- Records -----------------------------------------------------------------

// A kept record's parent is marked in its label word (whose value the
// record's root cell took when the record was made, and which the boundary
// stage sets anew): it is never handed out again in the pass, so the kept
// record's parent pointer stays valid; released, it reads as label -1.
const uint64_t KEPT_PARENT = uint64_t(1) << 62;

inline void MarkKeptParent(s_region* r) {
  r->label |= KEPT_PARENT;
}

// Gives a record back to the pool, or takes a kept record's parent out of
// its list, marked released.
inline void ReleaseRecord(s_suballocator* pool, s_region* r) {
  if (r->label & KEPT_PARENT) {
    utls::UnlinkLL(r);
    r->label = ~0ull;
    return;
  }
  SuballocatorGive(pool, r);
}

// A threshold at the level where a region merged describes the merged
// region, not this one: it is not reported.
inline void DropThresholdsAtDeath(s_region* r) {
  if (!r->thresholds) return;
  void* e = utls::LastElmLL(r->thresholds);
  while (utls::IsElmLL(e) && static_cast<s_thresh_def*>(e)->threshold >= r->maximum_int)
    e = utls::DelElmPrLL(e);
  if (utls::IsEmptyLL(r->thresholds)) {
    utls::DestLL(r->thresholds);
    r->thresholds = nullptr;
  }
}

// What the death of record `r`, absorbed by `survivor` at `level`, decides
// on the record alone: whether it is kept, with its thresholds, parent and
// last level, or given up (the caller releases it). Under selection method
// 4 a record's stability needs the areas of the regions it merged into,
// Delta levels on: every record is kept until the pass ends, when
// SelectVariationThresholds (optThresh.h) selects and releases.
// Out of line: inlined, the rare branch of method 4 costs the growing loop
// of every method about 2 % of its instructions.
[[gnu::noinline]] inline bool KeptUntilSelection(s_region* r, s_region* survivor, int level) {
  r->parent = survivor;
  r->maximum_int = level;
  return true;
}

inline bool KeptAtDeath(s_region* r, s_region* survivor, int level, const s_thresh_par& par) {
  if (__builtin_expect(par.nms_method == 4, 0)) return KeptUntilSelection(r, survivor, level);
  if (!par.relative && par.min_margin >= level - r->minimum_int + 1) return false;
  r->parent = survivor;
  r->maximum_int = level;
  FastSetOptThresholds4StableRegion(r, par);
  DropThresholdsAtDeath(r);
  return r->thresholds != nullptr;
}

// The death of `r` at once: kept (its survivor marked as a kept record's
// parent) or given back to `pool`.
inline void Die(s_suballocator* pool, s_region* r, s_region* survivor, int level,
                const s_thresh_par& par) {
  if (KeptAtDeath(r, survivor, level, par))
    MarkKeptParent(survivor);
  else
    ReleaseRecord(pool, r);
}

}  // namespace growing
}  // namespace peaklet

#endif
