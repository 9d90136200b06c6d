// Front end of the detection library.
//
// A detection run: attach an image (peakletPrepareImage converts a caller's
// interleaved image, peakletAttachImage takes a framed image the caller has
// converted), optionally invert it, run region drivers on it, and release it
// with peakletCleanup.
//
// Threads: every variable of the detection state below (and of every stage
// behind it) exists once per thread. A thread attaches, detects on and
// releases its own image, unaffected by other threads doing the same; one
// image can be attached at a time per thread. Region lists and records stay
// with the thread that made them: the thread that grows a list traces,
// outputs and releases it. Stage timestamps are CPU time of the thread that
// took them (get_time).
//
// The top-level drivers getRLEPeaklet and getBoundaryPeaklet do a whole run
// on a caller's image for both polarities. The text exports write region
// vectors to open streams.
//
// Failures: a refused call throws PeakletError with the reason (attaching
// while an image is attached, a channel count or preprocessing code the image
// does not fit, an image that cannot be framed). Memory exhaustion throws
// std::bad_alloc. In both cases the drivers leave no image attached that they
// attached themselves and no region records behind.
#ifndef PEAKLET_LIBPEAKLET_H
#define PEAKLET_LIBPEAKLET_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "utls/LL.h"
#include "utls/ary.h"
#include "getPeaklet.h"
#include "peakletTypes.h"
#include "sortPixels.h"
#include "utls/timeutls.h"

namespace peaklet {

using ::get_time;
using ::get_user_time;

// ---- Output records -----------------------------------------------------

// Statistics of one region at one selected threshold. Positions are 0-based
// image rows and columns. Centroids and moments are those of the union of
// the pixel squares: the pixel in column x spans x..x+1 and has its centre
// at x + 0.5.
struct Region {
  int label = 0;
  int parent_label = -1;
  int minimum_int = 0;  // first level of the region's life, on the channel as
  int maximum_int = 0;  // detected: inverted on an inverted pass
  int margin = 0;
  int threshold = 0;      // on an inverted pass 255 minus the level: the image's scale
  int minimum_pos_x = 0;  // linear framed index of the root pixel
  int minimum_pos_y = 0;
  int area = 0;
  int border = 0;
  double cx = 0;
  double cy = 0;
  double sxx = 0;
  double sxy = 0;
  double syy = 0;
  int id = 0;
  double variation = 0;  // selection method 4: the area variation at the threshold, else 0
  int octave = 0;        // pyramid level the region was found on (pyramid.h); 0: the image
};

// A pixel of the image: column x and row y, 0-based.
struct PixelXY {
  int x;
  int y;
};

// The root pixel of a record (the first pixel of the region's life) of an
// image `width` columns wide: minimum_pos_x decoded from its framed index.
PixelXY RootPixel(const Region& region, int width);
// Sets the record's root pixel (minimum_pos_x to its framed index,
// minimum_pos_y to 0); false, leaving the record unchanged, when the index
// does not fit an int.
bool SetRootPixel(Region& region, int64_t x, int64_t y, int width);
// SetRootPixel, throwing PeakletError "The root pixel (x, y) of a region has
// no index in an image <width> pixels wide." when the index does not fit.
void MoveRootPixel(Region& region, int64_t x, int64_t y, int width);

struct RLEItem {
  int row;
  int col_first;
  int col_last;  // inclusive
};

struct RLERegion : Region {
  std::vector<RLEItem> rle;
  // Larger margin first.
  bool operator<(const RLERegion& other) const { return margin > other.margin; }
};

struct BoundaryPoint {
  int row;
  int col;
};

// The extended boundary is a set in raster order, not a polygon: the pixels
// just outside the region, once per crack edge between a region pixel and an
// outside one (rows -1..height, columns -1..width).
struct BoundaryRegion : Region {
  std::vector<BoundaryPoint> extboundary;
  // The region's runs where the output computed them for the moments
  // (OutputExtBoundaryAndEll, RegionOutput::BoundaryEll), else empty.
  std::vector<RLEItem> rle;
  bool operator<(const BoundaryRegion& other) const { return margin > other.margin; }
};

struct s_pass;

// The statistics of threshold `thresh` of `region`, grown in `pass`
// (pass.h): the threshold on the image's scale for the pass's polarity, the
// statistics pair when its statistics level asks for it.
void PeakletRegion2Region(const s_pass& pass, s_region* region, s_thresh_def* thresh, Region& out);
void ReducedBoundary2RLE(std::vector<BoundaryPoint>& reduced, std::vector<RLEItem>& rle);
void RLE2Ellipse(const std::vector<RLEItem>& rle, double& cx, double& cy, double& sxx, double& sxy,
                 double& syy);

// The records of every selected threshold of every region of the pass's
// list, appended to `out` in list order. With many records, more than one
// thread for the pass and an image of 256 pixels or more per record, they
// are made on several threads, each into its place.
void OutputRLEAndEll(const s_pass& pass, s_LL* regions, std::vector<RLERegion>& out);
void OutputExtBoundaryAndEll(const s_pass& pass, s_LL* regions, std::vector<BoundaryRegion>& out);
// Moments are not computed here: cx, cy (without statistics), sxx, sxy and
// syy are 0.
void OutputExtBoundary(const s_pass& pass, s_LL* regions, std::vector<BoundaryRegion>& out);

// ---- Text exports -------------------------------------------------------
//
// Each sorts `regions` in place (largest margin first) and writes them all.
// They return 0, or -1 when a write to the stream failed (the stream is
// flushed before returning).

// With `region_statistics` > 0 the records' cx and cy make a column pair
// (exportBoundaryVectorGF, legacy.h, takes the level of the thread's last
// attach).
int exportBoundaryVectorGFWithStatistics(FILE* out, std::vector<BoundaryRegion>& regions,
                                         int region_statistics);
int exportBoundaryVector(FILE* out, std::vector<BoundaryRegion>& regions);
int exportRLEVector(FILE* out, std::vector<RLERegion>& regions);
// ellipse_format 0: "cx cy A00 A01 A10 A11 margin" with A the square root of
// scale^2 times the second-moment matrix M, after a count line; otherwise
// "cx cy E00 E01 E11 margin" with E its inverse. At scale 1 both describe the
// one-sigma ellipse x^T M^-1 x = 1, at scale 2 the ellipse whose own second
// moments are M. Throws
// utls::PreconditionViolation for a singular matrix (format != 0).
int exportAffVector(FILE* out, std::vector<RLERegion>& regions, double scale, int ellipse_format);

// What the text export named `format` writes: the extended boundaries
// ("gf", "boundary"), the runs ("rle", "aff", "ell"), or nothing (an unknown
// name).
enum class ExportSource { Unknown, Boundary, Runs };
ExportSource ExportSourceOf(const std::string& format);

// The text export named `format` of one type's regions: "gf"
// (exportBoundaryVectorGFWithStatistics at `region_statistics`, the level the
// regions were detected with) and "boundary" of `boundary`, "rle", "aff" and
// "ell" (exportAffVector at `scale`, format 0 and 1) of `rle`. Returns 0, -1
// when a write failed, -2 (having written nothing) when the ellipse of a
// region is not finite, with `error` "the ellipse of region <id> is not
// finite", or -3 (nothing written) for an unknown name.
int exportNamed(FILE* out, const std::string& format, std::vector<BoundaryRegion>& boundary,
                std::vector<RLERegion>& rle, double scale, std::string& error,
                int region_statistics = 0);

// The region as an ellipse of the affine-region files that the repeatability
// benchmark and descriptor tools read ("u v a b c"): out = {u, v, a, b, c}
// with (u, v) the centroid in pixel-centre coordinates (the pixel in column
// c and row r lies at (c, r): u = cx - 0.5, v = cy - 0.5) and [a b; b c] the
// inverse of 4 scale^2 M, M the record's second moments [sxx sxy; sxy syy].
// The points x with x^T [a b; b c] x = 1 around (u, v) form, at scale 1, the
// ellipse whose own second moments are M, the same size as the region.
// Reads the record's moments (RLE and BoundaryEll output fill them). Returns
// false when a value is not finite (moments never computed, a scale whose
// square overflows or underflows).
bool OxfordEllipse(const Region& region, double scale, double out[5]);
// The first of `regions` whose oxford ellipse at `scale` is not finite, or
// null. When every one is finite, so are aff's and ell's matrices at that
// scale: A = sqrt(S^2 M) and E = (S^2 M)^-1 = 4 (4 S^2 M)^-1.
template <class Record>
const Record* FirstNonFiniteEllipse(const std::vector<Record>& regions, double scale) {
  double ellipse[5];
  for (const Record& r : regions)
    if (!OxfordEllipse(r, scale, ellipse)) return &r;
  return nullptr;
}

// The affine-region file: a line "1.0", a line with the number of regions,
// then one line "u v a b c" per region (OxfordEllipse, ten significant
// digits). Each vector of `parts` is sorted by margin in place and written
// after the one before it, all under one count. Returns 0, -1 when a write
// failed, or -2 (having written nothing) when a region's ellipse is not
// finite.
int exportOxfordVectors(FILE* out, const std::vector<std::vector<RLERegion>*>& parts, double scale);

}  // namespace peaklet

// The legacy names declared here before live in legacy.h.
#include "legacy.h"

#endif
