// Region boundaries: for every selected threshold of every region, the list
// of its cracks (unit edges between a region pixel and a 4-neighbour outside
// it), each named by the outside pixel and the side on which it lies, sorted
// by position. A region's later thresholds grow from the boundary of the
// previous one, visiting only the pixels that joined in between.
#ifndef PEAKLET_BOUNDARY_H
#define PEAKLET_BOUNDARY_H

#include <cstdint>
#include <vector>

#include "getPeaklet.h"

namespace peaklet {

// Side codes: where the outside pixel lies relative to the inside one.
enum { DIR_ABOVE = 1, DIR_RIGHT = 2, DIR_BELOW = 4, DIR_LEFT = 8 };

// Enters every (region, threshold) pair into the level table `levels` (a
// list per level, null where there is none) and numbers the regions;
// returns the number of pairs.
int SortRegionThresholds(s_LL* regions, s_LL* levels[256]);

struct s_pass;

// Sets the boundary of every threshold of every region of the pass's list,
// on the pass's image. With many thresholds and more than one thread for
// the pass, the regions of each level are traced at once, level after
// level.
void RegionBoundaries(const s_pass& pass, s_LL* regions);

}  // namespace peaklet

// The legacy names declared here before live in legacy.h.
#include "legacy.h"

#endif
