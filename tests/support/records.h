// What "the same output" means for region records, once for every check that
// compares two outputs (the tests, the fuzz targets, the benchmark): the
// same records in the same order, every field equal, moments bit for bit,
// the same runs and extended boundary points. Describe writes a record with
// every field (moments as exact hexadecimal floats) on one line, so that two
// outputs are the same exactly when their descriptions are, and a failure
// message can show the first record that differs.
#ifndef PEAKLET_TESTS_SUPPORT_RECORDS_H
#define PEAKLET_TESTS_SUPPORT_RECORDS_H

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "peaklet.h"

namespace records {

// Every field but the moments: label, parent, levels, margin, threshold,
// root pixel, area, border and id.
inline bool SameStatistics(const peaklet::Region& a, const peaklet::Region& b) {
  return a.label == b.label && a.parent_label == b.parent_label && a.minimum_int == b.minimum_int &&
         a.maximum_int == b.maximum_int && a.margin == b.margin && a.threshold == b.threshold &&
         a.minimum_pos_x == b.minimum_pos_x && a.minimum_pos_y == b.minimum_pos_y &&
         a.area == b.area && a.border == b.border && a.id == b.id;
}

// The centroid and second moments, bit for bit.
inline bool SameMoments(const peaklet::Region& a, const peaklet::Region& b) {
  const double x[5] = {a.cx, a.cy, a.sxx, a.sxy, a.syy};
  const double y[5] = {b.cx, b.cy, b.sxx, b.sxy, b.syy};
  return std::memcmp(x, y, sizeof x) == 0;
}

inline bool SameRuns(const std::vector<peaklet::RLEItem>& a,
                     const std::vector<peaklet::RLEItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].row != b[i].row || a[i].col_first != b[i].col_first || a[i].col_last != b[i].col_last)
      return false;
  return true;
}

inline bool SamePoints(const std::vector<peaklet::BoundaryPoint>& a,
                       const std::vector<peaklet::BoundaryPoint>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].row != b[i].row || a[i].col != b[i].col) return false;
  return true;
}

inline bool SameRecord(const peaklet::RLERegion& a, const peaklet::RLERegion& b) {
  return SameStatistics(a, b) && SameMoments(a, b) && SameRuns(a.rle, b.rle);
}

inline bool SameRecord(const peaklet::BoundaryRegion& a, const peaklet::BoundaryRegion& b) {
  return SameStatistics(a, b) && SameMoments(a, b) && SamePoints(a.extboundary, b.extboundary) &&
         SameRuns(a.rle, b.rle);
}

template <class Record>
bool SameRecords(const std::vector<Record>& a, const std::vector<Record>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!SameRecord(a[i], b[i])) return false;
  return true;
}

// "label parent minimum maximum margin threshold root_x root_y area border
// cx cy sxx sxy syy id:".
inline std::string Describe(const peaklet::Region& r) {
  char line[512];
  std::snprintf(line, sizeof line, "%d %d %d %d %d %d %d %d %d %d %a %a %a %a %a %d:", r.label,
                r.parent_label, r.minimum_int, r.maximum_int, r.margin, r.threshold,
                r.minimum_pos_x, r.minimum_pos_y, r.area, r.border, r.cx, r.cy, r.sxx, r.sxy, r.syy,
                r.id);
  return line;
}

inline void AppendRuns(std::string& s, const std::vector<peaklet::RLEItem>& runs) {
  for (const peaklet::RLEItem& run : runs)
    s += " " + std::to_string(run.row) + "," + std::to_string(run.col_first) + "," +
         std::to_string(run.col_last);
}

// The statistics, then the runs " row,first,last".
inline std::string Describe(const peaklet::RLERegion& r) {
  std::string s = Describe(static_cast<const peaklet::Region&>(r));
  AppendRuns(s, r.rle);
  return s;
}

// The statistics, then the extended boundary " row,col", then, when the
// record kept them, " |" and its runs.
inline std::string Describe(const peaklet::BoundaryRegion& r) {
  std::string s = Describe(static_cast<const peaklet::Region&>(r));
  for (const peaklet::BoundaryPoint& p : r.extboundary)
    s += " " + std::to_string(p.row) + "," + std::to_string(p.col);
  if (!r.rle.empty()) {
    s += " |";
    AppendRuns(s, r.rle);
  }
  return s;
}

// One line per record, in the vector's order.
template <class Record>
std::string Describe(const std::vector<Record>& records) {
  std::string s;
  for (const Record& r : records) s += Describe(r) + "\n";
  return s;
}

// Empty when the outputs are the same; else where they first differ, with
// both records described.
template <class Record>
std::string FirstDifference(const std::vector<Record>& a, const std::vector<Record>& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i)
    if (!SameRecord(a[i], b[i]))
      return "record " + std::to_string(i) + ":\n  " + Describe(a[i]) + "\n  " + Describe(b[i]);
  if (a.size() != b.size())
    return std::to_string(a.size()) + " records against " + std::to_string(b.size());
  return "";
}

}  // namespace records

#endif
