// Independent checks of detected regions against the channel image they were
// found on, shared by the stress tests and the fuzz targets.
//
// Each check returns an empty string when the region is sound, otherwise the
// first violation found. The reference is the flood fill of bruteforce.h:
// the region at threshold t is the 4-connected component of the pixels at
// level <= t that holds the root pixel. A check costs about the region's
// size, not the image's.
#ifndef PEAKLET_TESTS_REGION_CHECKS_H
#define PEAKLET_TESTS_REGION_CHECKS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bruteforce.h"
#include "peaklet.h"
#include "records.h"

namespace region_checks {

// The levels detection saw: the attached channel, inverted for dark regions.
typedef oracle::GreyImage Channel;

// A copy of the image attached to the detection state, without its frame.
inline Channel AttachedChannel() {
  Channel c;
  const peaklet::BAry* image = peaklet::g_preprocessed_image;
  if (!image) return c;
  c.width = image->cols - 2;
  c.height = image->rows - 2;
  c.pixels.reserve(static_cast<size_t>(c.width) * c.height);
  for (int r = 0; r < c.height; ++r)
    c.pixels.insert(c.pixels.end(), image->row_ptr[r], image->row_ptr[r] + c.width);
  return c;
}

inline std::string Where(const peaklet::Region& r) {
  return " (region id " + std::to_string(r.id) + ", label " + std::to_string(r.label) +
         ", threshold " + std::to_string(r.threshold) + ", area " + std::to_string(r.area) + ")";
}

inline bool Near(double a, double b) {
  return std::fabs(a - b) <= 1e-6 * (1 + std::fabs(a) + std::fabs(b));
}

inline std::string CheckMoments(const Channel& c, const peaklet::Region& r,
                                const oracle::PixelSet& component) {
  const oracle::Moments want = oracle::PixelMoments(c, component);
  if (!Near(r.cx, want.cx) || !Near(r.cy, want.cy) || !Near(r.sxx, want.sxx) ||
      !Near(r.sxy, want.sxy) || !Near(r.syy, want.syy))
    return "moments differ from the pixels'" + Where(r);
  return "";
}

// The statistics every record must satisfy; fills `component` with the
// brute-force region.
inline std::string CheckStatistics(const Channel& c, const peaklet::Region& r, bool inverted,
                                   oracle::PixelSet& component) {
  int level = inverted ? 255 - r.threshold : r.threshold;
  if (level < 0 || level > 255) return "threshold outside 0..255" + Where(r);
  if (level < r.minimum_int || level > r.maximum_int)
    return "threshold outside [minimum_int, maximum_int] = [" + std::to_string(r.minimum_int) +
           ", " + std::to_string(r.maximum_int) + "]" + Where(r);
  int cols = c.width + 2;
  int root_row = r.minimum_pos_x / cols - 1, root_col = r.minimum_pos_x % cols - 1;
  if (r.minimum_pos_x < 0 || root_row < 0 || root_row >= c.height || root_col < 0 ||
      root_col >= c.width)
    return "root pixel outside the image" + Where(r);
  if (oracle::Value(c, root_row, root_col) > r.minimum_int)
    return "root pixel above minimum_int" + Where(r);
  component = oracle::Component(c, oracle::FramedIndex(c, root_row, root_col), level);
  if (static_cast<size_t>(r.area) != component.positions.size())
    return "area " + std::to_string(r.area) + " but the component has " +
           std::to_string(component.positions.size()) + " pixels" + Where(r);
  size_t perimeter = oracle::Cracks(c, component).size();
  if (static_cast<size_t>(r.border) != perimeter)
    return "border " + std::to_string(r.border) + " but the component's perimeter is " +
           std::to_string(perimeter) + Where(r);
  return "";
}

inline std::string CheckRLERegion(const Channel& c, const peaklet::RLERegion& r, bool inverted) {
  oracle::PixelSet component;
  std::string error = CheckStatistics(c, r, inverted, component);
  if (!error.empty()) return error;
  std::vector<int> covered;
  for (const peaklet::RLEItem& run : r.rle) {
    if (run.row < 0 || run.row >= c.height || run.col_first < 0 || run.col_last >= c.width ||
        run.col_first > run.col_last)
      return "run outside the image or empty" + Where(r);
    for (int col = run.col_first; col <= run.col_last; ++col) {
      const int i = oracle::FramedIndex(c, run.row, col);
      if (!component.Has(i)) return "a run covers a pixel outside" + Where(r);
      covered.push_back(i);
    }
  }
  std::sort(covered.begin(), covered.end());
  if (std::adjacent_find(covered.begin(), covered.end()) != covered.end())
    return "runs overlap" + Where(r);
  if (covered.size() != component.positions.size())
    return "runs miss pixels of the region" + Where(r);
  return CheckMoments(c, r, component);
}

// Every crack of the region once: the pixel outside next to each region
// pixel edge. With `moments` the record's moments are checked too.
inline std::string CheckBoundaryRegion(const Channel& c, const peaklet::BoundaryRegion& r,
                                       bool inverted, bool moments) {
  oracle::PixelSet component;
  std::string error = CheckStatistics(c, r, inverted, component);
  if (!error.empty()) return error;
  std::vector<int> got;
  for (const peaklet::BoundaryPoint& p : r.extboundary) {
    if (p.row < -1 || p.row > c.height || p.col < -1 || p.col > c.width)
      return "boundary point outside the framed image" + Where(r);
    got.push_back(oracle::FramedIndex(c, p.row, p.col));
  }
  std::sort(got.begin(), got.end());
  if (got != oracle::Cracks(c, component))
    return "boundary points differ from the component's cracks" + Where(r);
  return moments ? CheckMoments(c, r, component) : "";
}

// The size limits that selection applies. Only for the selection methods
// that never move a threshold after checking its area (all but method 0
// with threshold suppression).
inline std::string CheckAcceptable(const peaklet::Region& r, const peaklet::PeakletParams& p,
                                   int width, int height) {
  double limit = static_cast<double>(width) * height * p.max_area;
  if (!(r.area > p.min_size && r.area <= limit))
    return "area outside (min_size, max_area pixels]" + Where(r);
  return "";
}

inline bool AreaLimitsHold(const peaklet::PeakletParams& p) {
  return p.nms_method != 0 || !p.suppress_multiple_thresholds;
}

// The regions of one polarity from all three region drivers, on one attach.
struct Detection {
  Channel channel;
  bool inverted = false;
  std::vector<peaklet::RLERegion> rle;
  std::vector<peaklet::BoundaryRegion> ell;    // boundaries with moments
  std::vector<peaklet::BoundaryRegion> plain;  // boundaries without moments
  bool boundaries = true;                      // false when the boundary drivers were not run
};

// Detects the regions of `image` (of its inverted channel with `invert`)
// with every region driver; the boundary drivers only when the run-length
// driver found at most `boundary_limit` regions. Throws what the library
// throws and leaves no image attached in either case.
inline Detection Detect(const peaklet::PeakletParams& params, const peaklet::PeakletImage& image,
                        bool invert, size_t boundary_limit = SIZE_MAX) {
  struct Release {
    ~Release() { peaklet::peakletCleanup(false); }
  };
  Detection d;
  d.inverted = invert;
  peaklet::peakletPrepareImage(params, image);
  Release release;
  if (invert) peaklet::peakletInvertImage();
  d.channel = AttachedChannel();
  peaklet::peakletRLERegions(params, invert, d.rle);
  d.boundaries = d.rle.size() <= boundary_limit;
  if (!d.boundaries) return d;
  peaklet::peakletBoundaryEllRegions(params, invert, d.ell);
  peaklet::peakletBoundaryRegions(params, invert, d.plain);
  return d;
}

// Record equality is that of every output comparison (records.h).
using records::SamePoints;
using records::SameStatistics;

// The run-length records alone against brute force, as CheckDetection
// checks them.
inline std::string CheckRLEDetection(const Detection& d, const peaklet::PeakletParams& params,
                                     size_t brute_force_limit) {
  if (!d.rle.empty() && (params.nms_method < 0 || params.nms_method > 4))
    return "regions from an unknown selection method";
  size_t step = d.rle.size() <= brute_force_limit ? 1 : d.rle.size() / brute_force_limit + 1;
  for (size_t i = 0; i < d.rle.size(); i += step) {
    const peaklet::RLERegion& r = d.rle[i];
    std::string error = CheckRLERegion(d.channel, r, d.inverted);
    if (error.empty() && AreaLimitsHold(params))
      error = CheckAcceptable(r, params, d.channel.width, d.channel.height);
    if (!error.empty()) return error;
  }
  return "";
}

// Every record against brute force (only every k-th when there are more
// than `brute_force_limit`), and the three drivers against each other: the
// same regions in the same order.
inline std::string CheckDetection(const Detection& d, const peaklet::PeakletParams& params,
                                  size_t brute_force_limit = SIZE_MAX) {
  if (!d.boundaries) return CheckRLEDetection(d, params, brute_force_limit);
  if (d.rle.size() != d.ell.size() || d.rle.size() != d.plain.size())
    return "the region drivers found different numbers of regions";
  if (!d.rle.empty() && (params.nms_method < 0 || params.nms_method > 4))
    return "regions from an unknown selection method";
  size_t step = d.rle.size() <= brute_force_limit ? 1 : d.rle.size() / brute_force_limit + 1;
  for (size_t i = 0; i < d.rle.size(); ++i) {
    const peaklet::RLERegion& r = d.rle[i];
    if (!SameStatistics(r, d.ell[i]) || !SameStatistics(r, d.plain[i]))
      return "the region drivers disagree on record " + std::to_string(i) + Where(r);
    if (!SamePoints(d.ell[i].extboundary, d.plain[i].extboundary))
      return "the boundary drivers disagree on the boundary" + Where(r);
    if (i % step != 0) continue;
    std::string error = CheckRLERegion(d.channel, r, d.inverted);
    if (error.empty()) error = CheckBoundaryRegion(d.channel, d.ell[i], d.inverted, true);
    if (error.empty() && AreaLimitsHold(params))
      error = CheckAcceptable(r, params, d.channel.width, d.channel.height);
    if (!error.empty()) return error;
  }
  return "";
}

// Writes the regions in every text format; returns the first failing
// format's name, or an empty string. Singular ellipses (a zero scale) are
// refused with PreconditionViolation, which is no failure.
inline std::string ExportAll(FILE* out, Detection& d, double scale) {
  if (peaklet::exportBoundaryVectorGF(out, d.ell) != 0) return "gf";
  if (peaklet::exportBoundaryVector(out, d.plain) != 0) return "boundary";
  if (peaklet::exportRLEVector(out, d.rle) != 0) return "rle";
  if (peaklet::exportAffVector(out, d.rle, scale, 0) != 0) return "aff";
  try {
    if (peaklet::exportAffVector(out, d.rle, scale, 1) != 0) return "ell";
  } catch (const utls::PreconditionViolation&) {
  }
  return "";
}

}  // namespace region_checks

#endif
