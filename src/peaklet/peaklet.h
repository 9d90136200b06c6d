// peaklet: maximally stable extremal regions of 8-bit images.
// Umbrella header of the whole library interface.
//
// Regions. Detection works on one 8-bit channel I of an image (the grey
// values, or a colour conversion: intensity, red-blue opponent, saturation,
// hue). For a level t in 0..255 the pixels p with I(p) <= t split into
// 4-connected components, the extremal regions at t. As t rises a region
// grows and finally merges into a larger one: its life runs from the level
// at which its first pixels appear (minimum_int) to the level at which it
// merges (maximum_int), and it has an area and a perimeter at every level
// of it. A region is stable at t when its area grows little over at least
// min_margin levels about t, measured against a growth allowance (the
// perimeter, twice it, 7 or 14 times the square root of the area); the
// levels it is reported at are its thresholds, chosen by one of four
// selection methods. These are the regions darker than their surroundings;
// the brighter ones are those of the inverted channel 255 - I. This is the
// MSER definition of J. Matas, O. Chum, M. Urban and T. Pajdla, "Robust
// wide baseline stereo from maximally stable extremal regions", BMVC 2002,
// with their algorithm: the pixels in increasing order of level, their
// components kept by union-find.
//
// Stages of one pass, each in its own file:
//   1. channel conversion of the caller's image into a framed byte image
//      (preprocess.h), attached to the thread's detection state
//      (libPeaklet.h), where strict local extrema may be replaced;
//   2. region growing: the components level by level with union-find over
//      label cells, a region record made once a component reaches
//      min(10000, min_size) pixels (getPeaklet.h; the rules in growRules.h; over tiles on several
//      threads for a large image, tiledGrowing.h);
//   3. threshold selection, once per record when it dies (optThresh.h);
//   4. boundaries: the cracks of every region at every threshold
//      (boundary.h);
//   5. output records with statistics, run-lengths or boundaries and
//      moments (libPeaklet.h), and their text exports; the contours of a
//      boundary record (contour.h).
// The driver of a pass builds its description once (the channel, the
// selection parameters and polarity, the record pool, its threads) and
// hands it to every stage; several passes over one image (polarities,
// region types) share the threads through one executor.
//
// Call order:
//   detect(image, types, params) (detect.h): every requested region type in
//     one call, nothing left attached;
//   or, for one channel: peakletPrepareImage or peakletAttachImage, then for
//     each polarity a region driver (peakletRLERegions,
//     peakletBoundaryRegions, peakletBoundaryEllRegions; peakletInvertImage
//     before the bright one), then peakletCleanup;
//   or the top-level drivers getRLEPeaklet and getBoundaryPeaklet, which do
//     all of that for both polarities of a caller's image.
// The names of the one-channel call order and the stage entries that take
// their pass from the thread's state are the legacy interface (legacy.h).
// setNumThreads (threads.h) bounds the threads of a detection; the records
// are those of one thread on any count.
#ifndef PEAKLET_PEAKLET_H
#define PEAKLET_PEAKLET_H

#include "utls/LL.h"
#include "utls/ary.h"
#include "utls/error.h"
#include "utls/matrix.h"
#include "utls/timeutls.h"

#include "peakletTypes.h"
#include "suballoc.h"
#include "preprocess.h"
#include "sortPixels.h"
#include "getPeaklet.h"
#include "optThresh.h"
#include "boundary.h"
#include "libPeaklet.h"
#include "legacy.h"
#include "regionTypes.h"
#include "detect.h"
#include "contour.h"
#include "threads.h"

#define PEAKLET_VERSION "0.1.0"

#endif
