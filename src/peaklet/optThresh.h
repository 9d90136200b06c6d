// Stable threshold selection: when a region record dies, its per-level area
// and perimeter history is turned into running sums and the levels at which
// the region is stable are appended to its thresholds list, in increasing
// order. Four methods (nms_method): 0 margin maxima with suppression,
// 1 regular isophote steps, 2 largest relative growth, 3 margin scores with
// area-overlap suppression. Methods 0 and 3 measure stability with one of
// four growth allowances (stability_method): perimeter, twice the perimeter,
// 7 sqrt(area), 14 sqrt(area). Method 4, area-variation stability, needs
// the regions a record merged into and selects once the pass has grown
// (SelectVariationThresholds).
#ifndef PEAKLET_OPTTHRESH_H
#define PEAKLET_OPTTHRESH_H

#include "getPeaklet.h"

namespace peaklet {

// The thresholds of a dead record with the parameters of its pass.
void FastSetOptThresholds4StableRegion(s_region* region, const s_thresh_par& par);

void OriginalNMSThresholds(s_region* region, const s_thresh_par& par);
void IsophoteThresholds(s_region* region, const s_thresh_par& par);
void DeltaOptThresholds(s_region* region, const s_thresh_par& par);
void AreaOverlapNMSThresholds(s_region* region, const s_thresh_par& par);

// Selection method 4 over the region list of a grown pass, in which every
// record is still present (dead ones with their parent and death level):
// the stable levels of every record, then every dead record without one
// released to `pool` (a parent of another record unlinked, marked released).
//
// Q(L) is the region at level L and, once it merged, the region it merged
// into; A(L) its area, A(L) = A(255) above 255. With d = delta the variation
// is q(L) = (A(L + d) - A(L)) / A(L) (Matas et al., BMVC 2002, as VLFeat and
// OpenCV document it). A level L of a record's life (the death level
// belongs to the merged region; the last region's life ends at 255) is
// selected when min_size < A(L) <= max area (a region of one pixel has no
// record and is never selected), q(L) <= max_variation,
// q(L) < q(L - 1) unless L is the record's first level (the region below it
// then has fewer than max(2, min(10000, min_size)) pixels), and
// q(L) <= q(L + 1) unless L = 255. Of the selected levels in increasing
// order, one whose area exceeds the last kept one's by less than
// min_diversity times its own area is dropped: the smaller region stays.
// A threshold's start is L, its margin delta, its variation q(L). A delta
// below 1 selects nothing.
void SelectVariationThresholds(s_LL* regions, const s_thresh_par& par, s_suballocator* pool);

}  // namespace peaklet

// The legacy names declared here before live in legacy.h.
#include "legacy.h"

#endif
