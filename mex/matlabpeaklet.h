// Conversion of detection results to MATLAB arrays: the boundary output (a
// 3 x N cell array per region type), the run-length output (a 1 x N
// structure array), and the reverse run-length conversions.
#ifndef PEAKLET_MEX_MATLABPEAKLET_H
#define PEAKLET_MEX_MATLABPEAKLET_H

#include <vector>

#include "mex.h"

#include "contour.h"
#include "libPeaklet.h"

namespace peaklet {

// Parameters of the MATLAB function: the detection parameters and the
// gateway's own fields.
struct PeakletMEXParams : PeakletParams {
  int export_image = 0;             // also return the channel images
  int precise_border = 0;           // read from PARAMS, used by no stage
  int* region_type_list = nullptr;  // zero-based rows of region_types
  int region_type_count = 0;
  int verbose = 1;      // one progress line per type
  int output_type = 0;  // 0 boundaries, 1 run-length encoding
  bool simplify_contour = true;
  int threads = 0;  // most threads detecting the types at once; 0 (or less): one per core
  const mxArray* mask = nullptr;  // PARAMS.mask: logical or uint8, M x N; null: none
  const mxArray* roi = nullptr;   // PARAMS.roi: [x y width height], 1-based; null: none
  int octaves = 1;                // levels of the scale pyramid (DetectSettings::octaves)
};

// Field names of the region statistics structure.
extern const char* region_stats_names[20];
extern const char* adv_region_stats_names[24];

// A double truncated toward zero and saturated to the int range; NaN gives 0.
int TruncatedInt(double value);

// The 2 x Y matrix [x; y] of a contour's corners.
mxArray* exportContour(std::vector<BoundaryPoint>& contour);
// The 1 x B cell array of the outer contour and the holes; the outer contour
// is left in `contour`.
mxArray* exportExtendedBoundary(std::vector<BoundaryPoint>& ext,
                                std::vector<BoundaryPoint>& contour);
// The 3 x N cell array of one region type: contours, statistics, smoothed
// (and with params.simplify_contour simplified) outer boundary.
mxArray* ConvertResult(std::vector<BoundaryRegion>& regions, PeakletMEXParams& params);

// The 1 x N structure array of run-length regions.
mxArray* ExportRLEPeaklet(std::vector<RLERegion>& regions);
// The 3 x K matrix of runs (row, first column, last column).
mxArray* exportRLE(std::vector<RLEItem>& rle);
// The runs of the region enlarged sx times in columns and sy times in rows;
// throws std::invalid_argument when sy < 1.
mxArray* exportRLE(std::vector<RLEItem>& rle, int sx, int sy);
// Replace the content of `rle` / `regions`. Throw std::invalid_argument for
// a matrix that is not a real double matrix of three rows, or for something
// that is not a structure array.
void importRLE(const mxArray* m, std::vector<RLEItem>& rle);
void ImportRLEPeaklet(const mxArray* s, std::vector<RLERegion>& regions);

}  // namespace peaklet

#endif
