// Region growing: one detection pass over the attached framed image.
//
// Pixels are visited in increasing order of value through level queues
// threaded through the label cells (no sort). The 4-connected components of
// the processed pixels grow in a union-find forest of 64-bit label cells; a
// component lives packed in its root cell until its area reaches the
// promotion size P = min(10000, min_size), when it gets a region record with
// a per-level area and perimeter history. When components meet, the record
// that was largest before the current level survives; a dying record gets
// its stable thresholds at once (optThresh.h) and stays in the result only if
// it got any.
#ifndef PEAKLET_GETPEAKLET_H
#define PEAKLET_GETPEAKLET_H

#include <cstdint>
#include <vector>

#include "utls/LL.h"
#include "utls/ary.h"
#include "peakletTypes.h"
#include "suballoc.h"

namespace peaklet {

using utls::s_LL;

// One crack of a region boundary (see boundary.h): the outside pixel's linear
// framed index and the side on which it lies. Ordered by position alone.
struct s_borderpixel {
  uint32_t pos;
  uint8_t dir;
  bool operator<(const s_borderpixel& other) const { return pos < other.pos; }
};
typedef std::vector<s_borderpixel> s_borderlist;

// Parameters of one detection pass, derived by PrepareThresholds.
struct s_thresh_par {
  int min_size;
  int promote_packed;   // min(10000, min_size) * 4: promotion size in packed units
  int max_area_pixels;  // interior pixel count * max_area, truncated
  double min_margin;    // divided by 100 when relative
  double min_areadiff;
  bool relative;
  int invert;  // 1 on the inverted pass, which finds the bright regions
  bool suppress_multiple_thresholds;
  int stability_method;
  int nms_method;
  int delta;  // nms_method 4: level step, variation limit, diversity
  double max_variation;
  double min_diversity;
};

// One selected threshold of a region (the payload of a thresholds element).
struct s_thresh_def {
  int threshold;           // level at which the region is reported
  int start;               // first level of the stable interval
  int margin;              // stability margin (nms_method 4: delta)
  float variation;         // nms_method 4: area variation at the threshold, else 0
  s_borderlist* boundary;  // cracks at this threshold (boundary.h); owned
};

// One region record. The record is followed in memory by its statistics
// space when g_region_statistics > 0 (see RegionRecordSize).
struct s_region {
  uint64_t label;   // address | 2 while growing; the region number afterwards
  int minimum_int;  // level at which the record was created
  int area;
  int border;            // perimeter in pixel edges, frame edges included
  int minimum_pos;       // linear framed index of the root pixel
  int pos_spare;         // 0 in the list a pass returns (the tiled pass keeps
                         // the creating pixel there until its lists are merged)
  int maximum_int;       // last level of the region's life
  s_region* parent;      // record it merged into; null while alive and for the last region
  s_LL* thresholds;      // s_thresh_def elements in increasing threshold order
  int area_hist[256];    // growth per level while growing; area per level once dead
  int border_hist[256];  // likewise for the perimeter
};

// Element of a g_thresholds level list.
struct s_level_entry {
  s_region* region;
  s_thresh_def* thresh;
};

// Region record size for a statistics level: 2096, 6192 or 12336 bytes.
unsigned long RegionRecordSize(int region_statistics);

// The two-double statistics entry of a record at a level (level > 0 only).
inline double* RegionStats(s_region* region) {
  return reinterpret_cast<double*>(region + 1);
}

void PrepareThresholds(BAry* image, const PeakletParams& params, s_thresh_par& out, bool invert);

// Releases the boundaries and threshold lists of every region of the list,
// returns the records to `pool` and frees the list head.
void DestRegions(s_LL* regions, s_suballocator* pool);

struct s_pass;

// Region growing of a pass (pass.h); returns the region list (records in
// creation order: every record that died with a threshold, and the last
// region's record), its records from pass.pool. Grown over tiles on the
// pass's threads when the pass allows it (ChooseTiling, tiledGrowing.h),
// else sequentially: the list is the same.
s_LL* GrowRegions(const s_pass& pass);

// The sequential growing of a pass into the empty list `regions`.
void GrowRegionsSequential(const s_pass& pass, s_LL* regions);

}  // namespace peaklet

// The legacy names declared here before live in legacy.h.
#include "legacy.h"

#endif
