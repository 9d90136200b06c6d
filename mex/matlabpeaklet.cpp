/*
 * Turns detected regions into MATLAB arrays and reads run-length structure arrays back into
 * records. The boundary path splits each extended boundary into an outer contour and holes, then
 * smooths that same contour and takes the bounding box from the result. The run-length path keeps
 * the runs as they are. Both paths write their statistics through one helper that shifts ids and
 * labels from zero-based to 1-based, and the import undoes that shift.
 */
#include "matlabpeaklet.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace peaklet {

const char* region_stats_names[20] = {
    "id",          "label",         "parent_label",  "minimum_int",
    "maximum_int", "minimum_pos_x", "minimum_pos_y", "margin",
    "threshold",   "area",          "border",        "cx",
    "cy",          "sxx",           "sxy",           "syy",
    "bbminx",      "bbmaxx",        "bbminy",        "bbmaxy"};

// Begins with the same twenty names so that SetStatistics serves both layouts. ExportRLEPeaklet
// fills the sixteen statistics and "rle"; the remaining fields stay unset, which MATLAB shows as
// [].
const char* adv_region_stats_names[24] = {
    "id",          "label",         "parent_label",  "minimum_int",
    "maximum_int", "minimum_pos_x", "minimum_pos_y", "margin",
    "threshold",   "area",          "border",        "cx",
    "cy",          "sxx",           "sxy",           "syy",
    "bbminx",      "bbmaxx",        "bbminy",        "bbmaxy",
    "rle",         "extboundary",   "boundary",      "holes"};

namespace {

// The structure takes ownership of the new scalar. mxSetField does not free a value already there,
// so a field should be set once per element.
void SetScalar(mxArray* s, mwIndex i, const char* name, double value) {
  mxSetField(s, i, name, mxCreateDoubleScalar(value));
}

// The sixteen statistics fields, in the order both outputs set them.
void SetStatistics(mxArray* s, mwIndex i, const Region& r) {
  // Only the three index fields are shifted: 0 becomes 1, and -1 becomes 0. ReadIndex reverses
  // this, so a change here needs one there.
  SetScalar(s, i, "id", r.id + 1);
  SetScalar(s, i, "label", r.label + 1);
  SetScalar(s, i, "parent_label", r.parent_label + 1);
  SetScalar(s, i, "minimum_int", r.minimum_int);
  SetScalar(s, i, "maximum_int", r.maximum_int);
  SetScalar(s, i, "threshold", r.threshold);
  SetScalar(s, i, "margin", r.margin);
  SetScalar(s, i, "minimum_pos_x", r.minimum_pos_x);
  SetScalar(s, i, "minimum_pos_y", r.minimum_pos_y);
  SetScalar(s, i, "area", r.area);
  SetScalar(s, i, "border", r.border);
  SetScalar(s, i, "cx", r.cx);
  SetScalar(s, i, "cy", r.cy);
  SetScalar(s, i, "sxx", r.sxx);
  SetScalar(s, i, "sxy", r.sxy);
  SetScalar(s, i, "syy", r.syy);
}

// The smoothed outer boundary as a 2 x R matrix, with its bounding box.
mxArray* ExportSmoothedBoundary(const std::vector<Point>& points, mxArray* stats) {
  // MATLAB stores columns first, so writing x then y for each point fills one column per point.
  mxArray* m = mxCreateDoubleMatrix(2, points.size(), mxREAL);
  double* out = mxGetPr(m);
  // With no points these start values are exported unchanged, leaving the minimum above the
  // maximum.
  double min_x = DBL_MAX, max_x = 0.0, min_y = DBL_MAX, max_y = 0.0;
  for (const Point& p : points) {
    *out++ = p.x;
    *out++ = p.y;
    if (p.x < min_x) min_x = p.x;
    if (p.x > max_x) max_x = p.x;
    if (p.y < min_y) min_y = p.y;
    if (p.y > max_y) max_y = p.y;
  }
  SetScalar(stats, 0, "bbminx", min_x);
  SetScalar(stats, 0, "bbmaxx", max_x);
  SetScalar(stats, 0, "bbminy", min_y);
  SetScalar(stats, 0, "bbmaxy", max_y);
  return m;
}

// Reads a structure field as a double; false when it is absent, empty or
// not numeric.
bool FieldValue(const mxArray* s, mwIndex i, const char* name, double& value) {
  const mxArray* f = mxGetField(s, i, name);
  // The element count is tested first because mxGetScalar has no defined result for an empty
  // array.
  if (!f || mxGetNumberOfElements(f) == 0 || mxIsSparse(f)) return false;
  if (!mxIsNumeric(f) && !mxIsLogical(f)) return false;
  value = mxGetScalar(f);
  return true;
}

// A field that cannot be read leaves the record's present value in place.
void ReadInt(const mxArray* s, mwIndex i, const char* name, int& field) {
  double v;
  if (FieldValue(s, i, name, v)) field = TruncatedInt(v);
}

// Stored 1-based: the record keeps the value minus one.
void ReadIndex(const mxArray* s, mwIndex i, const char* name, int& field) {
  double v;
  if (!FieldValue(s, i, name, v)) return;
  // The wider type keeps the subtraction from overflowing: -3e9 saturates to INT_MIN, and one less
  // no longer fits an int, so it is clamped back. A stored 1 gives 0.
  long long t = TruncatedInt(v);
  field = static_cast<int>(t - 1 < INT_MIN ? INT_MIN : t - 1);
}

void ReadDouble(const mxArray* s, mwIndex i, const char* name, double& field) {
  double v;
  if (FieldValue(s, i, name, v)) field = v;
}

}  // namespace

int TruncatedInt(double value) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it. The
  // range tests come before the cast for the same reason: 3e9 gives INT_MAX, -2.9 gives -2.
  if (std::isnan(value)) return 0;
  if (value <= INT_MIN) return INT_MIN;
  if (value >= INT_MAX) return INT_MAX;
  return static_cast<int>(value);
}

mxArray* exportContour(std::vector<BoundaryPoint>& contour) {
  mxArray* m = mxCreateDoubleMatrix(2, contour.size(), mxREAL);
  double* out = mxGetPr(m);
  for (const BoundaryPoint& p : contour) {
    *out++ = p.col;
    *out++ = p.row;
  }
  return m;
}

mxArray* exportExtendedBoundary(std::vector<BoundaryPoint>& ext,
                                std::vector<BoundaryPoint>& contour) {
  std::vector<Hole> holes;
  convertExtBoundary2Contour(ext, contour, holes);
  mxArray* cell = mxCreateCellMatrix(1, holes.size() + 1);
  mxSetCell(cell, 0, exportContour(contour));
  for (size_t k = 0; k < holes.size(); ++k) mxSetCell(cell, k + 1, exportContour(holes[k].contour));
  return cell;
}

mxArray* ConvertResult(std::vector<BoundaryRegion>& regions, PeakletMEXParams& params) {
  // Linear indices run down the columns, so region i owns cells 3 * i to 3 * i + 2; region 2 has
  // 6, 7 and 8.
  mxArray* result = mxCreateCellMatrix(3, regions.size());
  for (size_t i = 0; i < regions.size(); ++i) {
    BoundaryRegion& region = regions[i];
    std::vector<BoundaryPoint> contour;
    // This call also fills `contour`, which the smoothing below needs, so it must come first.
    mxSetCell(result, 3 * i, exportExtendedBoundary(region.extboundary, contour));
    mxArray* stats = mxCreateStructMatrix(1, 1, 20, region_stats_names);
    SetStatistics(stats, 0, region);
    // The extra field exists only with several octaves; otherwise the structure keeps its twenty
    // fields.
    if (params.octaves > 1) {
      mxAddField(stats, "octave");
      SetScalar(stats, 0, "octave", region.octave);
    }
    mxSetCell(result, 3 * i + 1, stats);
    std::vector<Point> points;
    smoothContour(contour, points, static_cast<double>(region.area));
    if (params.simplify_contour) simplifyContour(points, 0.2);
    // The bounding box goes into `stats` after it was placed in the cell. This works because
    // mxSetCell stores the pointer itself, not a copy.
    mxSetCell(result, 3 * i + 2, ExportSmoothedBoundary(points, stats));
  }
  return result;
}

mxArray* ExportRLEPeaklet(std::vector<RLERegion>& regions) {
  mxArray* s = mxCreateStructMatrix(1, regions.size(), 24, adv_region_stats_names);
  for (size_t i = 0; i < regions.size(); ++i) {
    SetStatistics(s, i, regions[i]);
    mxSetField(s, i, "rle", exportRLE(regions[i].rle));
  }
  return s;
}

mxArray* exportRLE(std::vector<RLEItem>& rle) {
  mxArray* m = mxCreateDoubleMatrix(3, rle.size(), mxREAL);
  double* out = mxGetPr(m);
  for (const RLEItem& run : rle) {
    *out++ = run.row;
    *out++ = run.col_first;
    *out++ = run.col_last;
  }
  return m;
}

mxArray* exportRLE(std::vector<RLEItem>& rle, int sx, int sy) {
  // Checked before the allocation, where a negative scale would wrap to a huge size_t.
  if (sy < 1)
    throw std::invalid_argument("the row scale of a run-length export must be at least 1");
  mxArray* m = mxCreateDoubleMatrix(3, rle.size() * static_cast<size_t>(sy), mxREAL);
  double* out = mxGetPr(m);
  // Columns are inclusive, hence the sx - 1. With sx = 2 and sy = 3, a run in row 2 over columns 3
  // to 5 becomes columns 6 to 11 in rows 6, 7 and 8.
  auto write = [&](const RLEItem& run, int d) {
    *out++ = static_cast<double>(run.row) * sy + d;
    *out++ = static_cast<double>(run.col_first) * sx;
    *out++ = static_cast<double>(run.col_last) * sx + sx - 1;
  };
  // Index of the first run in the current row. Once the row's last run is written, the whole group
  // is repeated for each further enlarged row, so the output stays grouped by row: rows 4, 4, 7
  // with sy = 2 give 8, 8, 9, 9, 14, 15. Each run is written sy times, exactly filling the matrix.
  size_t group = 0;
  for (size_t k = 0; k < rle.size(); ++k) {
    write(rle[k], 0);
    bool group_ends = k + 1 == rle.size() || rle[k + 1].row != rle[k].row;
    if (!group_ends) continue;
    for (int d = 1; d < sy; ++d)
      for (size_t g = group; g <= k; ++g) write(rle[g], d);
    group = k + 1;
  }
  return m;
}

void importRLE(const mxArray* m, std::vector<RLEItem>& rle) {
  // An empty two-dimensional matrix of any shape passes and means no runs. The test precedes the
  // clear, so a rejected matrix leaves `rle` untouched.
  if (!m || !mxIsDouble(m) || mxIsComplex(m) || mxIsSparse(m) || mxGetNumberOfDimensions(m) != 2 ||
      (mxGetNumberOfElements(m) > 0 && mxGetM(m) != 3))
    throw std::invalid_argument("a run-length matrix has three rows of doubles");
  rle.clear();
  const size_t runs = mxGetNumberOfElements(m) / 3;
  const double* v = mxGetPr(m);
  rle.reserve(runs);
  for (size_t k = 0; k < runs; ++k, v += 3)
    rle.push_back({TruncatedInt(v[0]), TruncatedInt(v[1]), TruncatedInt(v[2])});
}

void ImportRLEPeaklet(const mxArray* s, std::vector<RLERegion>& regions) {
  if (!s || !mxIsStruct(s)) throw std::invalid_argument("run-length regions are a structure array");
  // If importRLE throws further down, `regions` keeps the elements read so far, including the one
  // in progress.
  regions.clear();
  const size_t count = mxGetNumberOfElements(s);
  regions.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    regions.emplace_back();
    RLERegion& r = regions.back();
    ReadIndex(s, i, "id", r.id);
    ReadIndex(s, i, "label", r.label);
    ReadIndex(s, i, "parent_label", r.parent_label);
    ReadInt(s, i, "minimum_int", r.minimum_int);
    ReadInt(s, i, "maximum_int", r.maximum_int);
    ReadInt(s, i, "threshold", r.threshold);
    ReadInt(s, i, "margin", r.margin);
    ReadInt(s, i, "minimum_pos_x", r.minimum_pos_x);
    ReadInt(s, i, "minimum_pos_y", r.minimum_pos_y);
    ReadInt(s, i, "area", r.area);
    ReadInt(s, i, "border", r.border);
    ReadDouble(s, i, "cx", r.cx);
    ReadDouble(s, i, "cy", r.cy);
    ReadDouble(s, i, "sxx", r.sxx);
    ReadDouble(s, i, "sxy", r.sxy);
    ReadDouble(s, i, "syy", r.syy);
    const mxArray* rle = mxGetField(s, i, "rle");
    // A missing "rle" is skipped, but one of the wrong type or shape throws, whereas unreadable
    // statistics are passed over.
    if (rle) importRLE(rle, r.rle);
  }
}

}  // namespace peaklet
