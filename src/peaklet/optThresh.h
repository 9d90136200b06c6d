// Stable threshold selection: when a region record dies, its per-level area
// and perimeter history is turned into running sums and the levels at which
// the region is stable are appended to its thresholds list, in increasing
// order. Four methods (nms_method): 0 margin maxima with suppression,
// 1 regular isophote steps, 2 largest relative growth, 3 margin scores with
// area-overlap suppression. Methods 0 and 3 measure stability with one of
// four growth allowances (stability_method): perimeter, twice the perimeter,
// 7 sqrt(area), 14 sqrt(area).
#ifndef PEAKLET_OPTTHRESH_H
#define PEAKLET_OPTTHRESH_H

#include "getPeaklet.h"

namespace peaklet {

// The thresholds of a dead record with the parameters of its pass.
void FastSetOptThresholds4StableRegion(s_region* region, const s_thresh_par& par);
// The same with the thread's pass parameters (g_thresh_params).
void FastSetOptThresholds4StableRegion(s_region* region);

void OriginalNMSThresholds(s_region* region, const s_thresh_par& par);
void IsophoteThresholds(s_region* region, const s_thresh_par& par);
void DeltaOptThresholds(s_region* region, const s_thresh_par& par);
void AreaOverlapNMSThresholds(s_region* region, const s_thresh_par& par);

}  // namespace peaklet

#endif
