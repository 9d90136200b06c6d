// The legacy interface: the names older callers of the library rely on,
// gathered apart from the interface of peaklet.h (detect.h, the records and
// exports of libPeaklet.h, contour.h, threads.h). They work on the
// detection state of the calling thread: one image attached at a time,
// detected on one polarity after the other and released, and the stage
// entries that take their pass from that state. New code calls detect()
// (detect.h), which does all of this for every region type in one call.
//
// Call order: peakletPrepareImage or peakletAttachImage, then for each
// polarity a region driver (peakletInvertImage before the bright one), then
// peakletCleanup; or the top-level drivers getRLEPeaklet and
// getBoundaryPeaklet, which do all of that for both polarities of a caller's
// image.
//
// The headers that declared these names before (libPeaklet.h, getPeaklet.h,
// optThresh.h, boundary.h, sortPixels.h) include this one at their end, so
// that their callers keep compiling. It includes none of them back: the
// types it takes from them are declared ahead below, and a caller includes
// the header of the types it uses (peaklet.h has them all).
#ifndef PEAKLET_LEGACY_H
#define PEAKLET_LEGACY_H

#include <cstdio>
#include <utility>
#include <vector>

#include "utls/LL.h"
#include "utls/ary.h"
#include "peakletTypes.h"
#include "suballoc.h"

namespace peaklet {

using utls::BAry;
using utls::s_LL;

struct s_sortpixels;    // sortPixels.h
struct s_thresh_par;    // getPeaklet.h
struct s_thresh_def;    // getPeaklet.h
struct s_region;        // getPeaklet.h
struct Region;          // libPeaklet.h
struct RLERegion;       // libPeaklet.h
struct BoundaryRegion;  // libPeaklet.h

// ---- Detection state (one set per thread) -------------------------------

extern thread_local BAry* g_preprocessed_image;          // attached image or null
extern thread_local s_sortpixels g_preprocessed_pixels;  // stays all zero in the detection flow
extern thread_local PeakletStats g_peaklet_stats;
extern thread_local int g_region_statistics;  // region_statistics of the last attach
extern thread_local int g_cols;               // row length of the attached image with frame

// The parameters of the thread's current pass, the level table of its
// boundary stage and its record pool.
extern thread_local s_thresh_par g_thresh_params;
extern thread_local s_LL* g_thresholds[256];
extern thread_local s_suballocator* regionSuballocator;

void peakletPrepareImage(const PeakletParams& params, const PeakletImage& image);
// Takes ownership of `image` once attached; a refused attach leaves it with
// the caller.
void peakletAttachImage(const PeakletParams& params, BAry* image);
void peakletInvertImage();
void peakletCleanup(bool keep_image);
PeakletStats* peakletStats();
// Throws PeakletError when no image is attached.
void RequireAttachedImage();
// Throws PeakletError "Preprocessed image already assigned. Missing call to
// peakletCleanup?" when an image is attached.
void RequireNothingAttached();

// Converts `image` into a new framed image in `out`; returns true, or throws
// PeakletError with the reason.
bool PreparePixels(const PeakletImage& image, const PeakletParams& params, BAry*& out);
void HistoImage(const PeakletParams& params, BAry*& image, s_sortpixels& pixels);

// ---- Drivers ------------------------------------------------------------

// Region drivers: one pass on the attached image; `inverted` tells that the
// image has been inverted. They append to `out`.
void peakletRLERegions(const PeakletParams& params, bool inverted, std::vector<RLERegion>& out);
void peakletBoundaryEllRegions(const PeakletParams& params, bool inverted,
                               std::vector<BoundaryRegion>& out);
void peakletBoundaryRegions(const PeakletParams& params, bool inverted,
                            std::vector<BoundaryRegion>& out);

// Top-level drivers: bit 0 of `polarities` requests the regions of the image
// (first vector: the regions darker than their surroundings), bit 1 those of
// the inverted image (second vector: the brighter ones).
std::pair<std::vector<RLERegion>, std::vector<RLERegion>> getRLEPeaklet(const PeakletParams& params,
                                                                        const PeakletImage& image,
                                                                        int polarities);
std::pair<std::vector<BoundaryRegion>, std::vector<BoundaryRegion>> getBoundaryPeaklet(
    const PeakletParams& params, const PeakletImage& image, int polarities);

// ---- Stages on the thread's pass ----------------------------------------

// Region growing on `image` for the thread's state: writes g_thresh_params
// (PrepareThresholds), creates the thread's pool (InitRegionRecycling) and
// reads g_cols of the attached image and g_region_statistics. Requires no
// pool from an earlier pass. The list is traced, output and released on
// this thread.
s_LL* GetPeaklet(BAry* image, const PeakletParams& params, bool inverted);
void InitRegionRecycling();
void DestRegionRecycling();
// Releases the boundaries and threshold lists of every region of the list,
// returns the records to the thread's pool and frees the list head.
void DestRegions(s_LL* regions);

// The thresholds of a dead record with the thread's pass parameters
// (g_thresh_params).
void FastSetOptThresholds4StableRegion(s_region* region);

// The level table of the boundary stage (SortRegionThresholds, boundary.h)
// filled into the thread's table, g_thresholds.
int SortRegionThresholds(s_LL* regions);
// RegionBoundaries on `image` with the thread's pass (g_cols,
// g_thresh_params, PassThreads()).
void RegionBoundaries(BAry* image, s_LL* regions);

// The output records for the thread's pass (PeakletRegion2Region and the
// output functions of libPeaklet.h): the attached image, g_cols,
// g_thresh_params, g_region_statistics and PassThreads().
void PeakletRegion2Region(s_region* region, s_thresh_def* thresh, Region& out);
void OutputRLEAndEll(s_LL* regions, std::vector<RLERegion>& out);
void OutputExtBoundaryAndEll(s_LL* regions, std::vector<BoundaryRegion>& out);
void OutputExtBoundary(s_LL* regions, std::vector<BoundaryRegion>& out);

// exportBoundaryVectorGFWithStatistics at the statistics level of the
// thread's last attach (g_region_statistics).
int exportBoundaryVectorGF(FILE* out, std::vector<BoundaryRegion>& regions);

// ---- Pixel histogram and bin sort ---------------------------------------
// Library operations the detection flow does not call (growing orders the
// pixels itself).

void CalcHistogram(BAry*& image, s_sortpixels& pixels);
// Requires a filled histogram; allocates pixels (with new[]; the caller
// releases it with delete[]) and fills bins.
void BinSortPixels(BAry*& image, s_sortpixels& pixels);

}  // namespace peaklet

#endif
