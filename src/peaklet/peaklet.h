// peaklet: maximally stable extremal regions of 8-bit images.
// Umbrella header of the whole library interface.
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
#include "regionTypes.h"
#include "detect.h"
#include "contour.h"
#include "threads.h"

#define PEAKLET_VERSION "0.1.0"

#endif
