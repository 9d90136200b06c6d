// Text export formats: boundary lists with statistics, bare boundary lists,
// run-length lists and affine ellipses.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "libPeaklet.h"
#include "utls/matrix.h"

namespace peaklet {

namespace {

// Flushes the stream and tells whether every write to it succeeded.
int Finish(FILE* out) {
  bool flushed = std::fflush(out) == 0;
  return flushed && !std::ferror(out) ? 0 : -1;
}

template <class Record>
void SortByMargin(std::vector<Record>& regions) {
  std::stable_sort(regions.begin(), regions.end());
}

void WritePoints(FILE* out, const std::vector<BoundaryPoint>& points) {
  for (const BoundaryPoint& p : points) std::fprintf(out, " %d %d", p.col, p.row);
}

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
  SortByMargin(regions);
  const bool stats = g_region_statistics > 0;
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

}  // namespace peaklet
