// Text export formats: boundary lists with statistics, bare boundary lists,
// run-length lists, affine ellipses and affine-region files.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "libPeaklet.h"
#include "utls/matrix.h"

namespace peaklet {

namespace {

// Flushes the stream and tells whether every write to it succeeded.
int Finish(FILE* out) {
  // Buffered data may fail only when it is written out, so the flush comes before the error check.
  // The error flag stays set on the stream, so one check at the end covers every earlier fprintf.
  bool flushed = std::fflush(out) == 0;
  return flushed && !std::ferror(out) ? 0 : -1;
}

// Orders the caller's own vector by the record's operator<, so every export leaves its input
// reordered. Records that compare equal keep their relative order, which makes the output
// repeatable.
template <class Record>
void SortByMargin(std::vector<Record>& regions) {
  std::stable_sort(regions.begin(), regions.end());
}

void WritePoints(FILE* out, const std::vector<BoundaryPoint>& points) {
  for (const BoundaryPoint& p : points) std::fprintf(out, " %d %d", p.col, p.row);
}

// The index i runs over the four elements row by row: i = 2 reads m(1, 0).
bool HasNaN(const utls::Matrix2& m) {
  for (int i = 0; i < 4; ++i)
    if (std::isnan(m(i / 2, i % 2))) return true;
  return false;
}

// Symmetric square root U sqrt(D) U^T of a second-moment matrix.
utls::Matrix2 SymmetricSqrt(const utls::Matrix2& m) {
  if (HasNaN(m)) return m;  // moments of an empty region: written as they are
  utls::Matrix2 U(1, 0, 0, 1), D(1, 0, 0, 1);
  m.schur_sym(U, D);
  return U * D.sqrt() * U.transpose();
}

}  // namespace

int exportBoundaryVectorGF(FILE* out, std::vector<BoundaryRegion>& regions) {
  return exportBoundaryVectorGFWithStatistics(out, regions, g_region_statistics);
}

// Numbers the regions from 1 in sorted order, so `num` is a rank while reg_id is the record's
// label. A positive region_statistics adds the cx and cy columns to both the header and the rows;
// the two must change together. A line with a single @ ends the list.
int exportBoundaryVectorGFWithStatistics(FILE* out, std::vector<BoundaryRegion>& regions,
                                         int region_statistics) {
  SortByMargin(regions);
  const bool stats = region_statistics > 0;
  std::fprintf(out, "Format %s\n",
               stats ? "num reg_id mini thresh margin min_y min_x pointcross area border Pointset"
                     : "num reg_id mini thresh margin min_y min_x area border Pointset");
  int i = 0;
  for (const BoundaryRegion& r : regions) {
    std::fprintf(out, "%-3d ", ++i);
    std::fprintf(out, "%-5d ", r.label);
    std::fprintf(out, "%3d ", r.minimum_int);
    std::fprintf(out, "%3d ", r.threshold);
    std::fprintf(out, "%3d   ", r.margin);
    std::fprintf(out, "%3d %3d   ", r.minimum_pos_x, r.minimum_pos_y);
    if (stats) std::fprintf(out, "%3g %3g   ", r.cx, r.cy);
    std::fprintf(out, "%6d %6d ", r.area, r.border);
    std::fprintf(out, "%d   ", static_cast<int>(r.extboundary.size()));
    WritePoints(out, r.extboundary);
    std::fputc('\n', out);
  }
  std::fputs("@\n", out);
  return Finish(out);
}

int exportBoundaryVector(FILE* out, std::vector<BoundaryRegion>& regions) {
  SortByMargin(regions);
  std::fprintf(out, "%d\n", static_cast<int>(regions.size()));
  for (const BoundaryRegion& r : regions) {
    std::fprintf(out, "%d", static_cast<int>(r.extboundary.size()));
    WritePoints(out, r.extboundary);
    std::fputc('\n', out);
  }
  return Finish(out);
}

// The first line is the region count. Each region then takes one line: its number of runs,
// followed by row, first column and last column of each run.
int exportRLEVector(FILE* out, std::vector<RLERegion>& regions) {
  SortByMargin(regions);
  std::fprintf(out, "%d\n", static_cast<int>(regions.size()));
  for (const RLERegion& r : regions) {
    std::fprintf(out, "%d", static_cast<int>(r.rle.size()));
    for (const RLEItem& run : r.rle)
      std::fprintf(out, " %d %d %d", run.row, run.col_first, run.col_last);
    std::fputc('\n', out);
  }
  return Finish(out);
}

// Format 0 writes a count line and the four elements of the square root of the moment matrix; any
// other value writes no count and the three distinct elements of its inverse. The moments are
// squared lengths, hence the squared scale: a scale of 2 multiplies them by 4 and the square root
// by 2.
int exportAffVector(FILE* out, std::vector<RLERegion>& regions, double scale, int ellipse_format) {
  SortByMargin(regions);
  if (ellipse_format == 0) std::fprintf(out, "%d\n", static_cast<int>(regions.size()));
  for (const RLERegion& r : regions) {
    double cx, cy, sxx, sxy, syy;
    RLE2Ellipse(r.rle, cx, cy, sxx, sxy, syy);
    const utls::Matrix2 M = utls::Matrix2(sxx, sxy, sxy, syy) * (scale * scale);
    if (ellipse_format == 0) {
      const utls::Matrix2 A = SymmetricSqrt(M);
      std::fprintf(out, "%g %g %g %g %g %g %d\n", cx, cy, A(0, 0), A(0, 1), A(1, 0), A(1, 1),
                   r.margin);
    } else {
      const utls::Matrix2 E = M.inv();
      std::fprintf(out, "%g %g %g %g %g %d\n", cx, cy, E(0, 0), E(0, 1), E(1, 1), r.margin);
    }
  }
  return Finish(out);
}

// Tells which of the two region lists exportNamed will read for a format, so the names here and
// there must stay in step.
ExportSource ExportSourceOf(const std::string& format) {
  if (format == "gf" || format == "boundary") return ExportSource::Boundary;
  if (format == "rle" || format == "aff" || format == "ell") return ExportSource::Runs;
  return ExportSource::Unknown;
}

// Returns -3 for an unknown format, -2 with `error` set for an ellipse that is not finite, and
// otherwise the writer's result, 0 or -1. The ellipses are checked before the writer starts, so on
// -2 nothing has been written to `out`.
int exportNamed(FILE* out, const std::string& format, std::vector<BoundaryRegion>& boundary,
                std::vector<RLERegion>& rle, double scale, std::string& error,
                int region_statistics) {
  if (format == "gf") return exportBoundaryVectorGFWithStatistics(out, boundary, region_statistics);
  if (format == "boundary") return exportBoundaryVector(out, boundary);
  if (format == "rle") return exportRLEVector(out, rle);
  if (format != "aff" && format != "ell") return -3;
  if (const RLERegion* bad = FirstNonFiniteEllipse(rle, scale)) {
    error = "the ellipse of region " + std::to_string(bad->id) + " is not finite";
    return -2;
  }
  return exportAffVector(out, rle, scale, format == "aff" ? 0 : 1);
}

// Fills out with the centre, shifted by half a pixel, and the inverse of the moment matrix times 4
// scale^2. With sxx = 4, sxy = 0, syy = 1 and scale 1 the matrix has 16 and 4 on its diagonal, det
// is 64, and the result is 1/16, 0, 1/4: semi-axes 4 and 2, twice the standard deviations.
bool OxfordEllipse(const Region& region, double scale, double out[5]) {
  const double s2 = 4 * scale * scale;
  const double mxx = s2 * region.sxx, mxy = s2 * region.sxy, myy = s2 * region.syy;
  const double det = mxx * myy - mxy * mxy;
  out[0] = region.cx - 0.5;
  out[1] = region.cy - 0.5;
  out[2] = myy / det;
  out[3] = -mxy / det + 0.0;  // + 0.0: a zero is written as 0, not -0
  out[4] = mxx / det;
  // A det of 0, as for pixels on one straight line, makes quotients infinite or NaN and ends here.
  // By then out has been overwritten, so a caller must not use it after false.
  for (int i = 0; i < 5; ++i)
    if (!std::isfinite(out[i])) return false;
  return true;
}

int exportOxfordVectors(FILE* out, const std::vector<std::vector<RLERegion>*>& parts,
                        double scale) {
  // All values are gathered before the first write, because the count line comes first and a bad
  // ellipse must return -2 with the stream untouched. Each part is sorted on its own and the parts
  // follow one another: parts of 3 and 2 regions give 25 values, a count of 5.
  std::vector<double> values;
  for (std::vector<RLERegion>* regions : parts) {
    SortByMargin(*regions);
    for (const RLERegion& r : *regions) {
      double e[5];
      if (!OxfordEllipse(r, scale, e)) return -2;
      values.insert(values.end(), e, e + 5);
    }
  }
  std::fprintf(out, "1.0\n%zu\n", values.size() / 5);
  for (size_t i = 0; i < values.size(); i += 5)
    std::fprintf(out, "%.10g %.10g %.10g %.10g %.10g\n", values[i], values[i + 1], values[i + 2],
                 values[i + 3], values[i + 4]);
  return Finish(out);
}

}  // namespace peaklet
