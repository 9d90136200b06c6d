// One detection pass as its stages see it: the driver builds this record
// once and hands it to region growing, threshold selection, the boundaries
// and the output, which read nothing of the thread's detection state.
//
// The detection state (g_preprocessed_image, g_cols, g_region_statistics,
// g_thresh_params, regionSuballocator, PassThreads) stays what the attach
// interface sets and the legacy stage entries (GetPeaklet(image, ...),
// RegionBoundaries(image, ...), OutputRLEAndEll(regions, ...)) read: they
// build a pass from it once (PassOfThread) and run the stage on that.
#ifndef PEAKLET_PASS_H
#define PEAKLET_PASS_H

#include <atomic>

#include "getPeaklet.h"

namespace peaklet {

struct s_pass {
  BAry* image = nullptr;                      // the channel, framed, as detection sees it
  int cols = 0;                               // its row length with the frame
  s_thresh_par par = {};                      // selection parameters; par.invert: the polarity
  int region_statistics = 0;                  // record size and the statistics pair of the output
  s_suballocator* pool = nullptr;             // where the pass's records come from
  int threads = 1;                            // threads for the pass's own stages
  const std::atomic<bool>* cancel = nullptr;  // once set, the stages stop (cancel.h)
};

// The pass the thread's state describes: the attached image (or `image`
// when given), g_cols, g_thresh_params, g_region_statistics,
// regionSuballocator, PassThreads() and the detection's CancelFlag().
s_pass PassOfThread(BAry* image = nullptr);

// A record pool for the records of a statistics level (RegionRecordSize),
// and its release.
s_suballocator* NewRegionPool(int region_statistics);
void DestRegionPool(s_suballocator*& pool);

}  // namespace peaklet

#endif
