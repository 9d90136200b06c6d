// The boundary output's contour geometry on the extended boundaries that
// detection produces: tracing into the outer contour and holes, smoothing
// and simplification. The extended boundary of one region may be damaged
// first (a point dropped, doubled, added or moved), which must fail or
// succeed cleanly. After every conversion the count bitmap is all zero: a
// caller's bitmap is checked directly, the thread's own one by converting
// again and getting the same result.
//
// Input layout:
//   0      damage b % 8: 0, 6, 7 none, 1 drop a point, 2 double a point,
//          3 add a point, 4 move a point, 5 reverse the order
//   1, 2   which region and which of its points (little-endian)
//   3, 4   row and column of an added or moved point (signed, near it)
//   5..    the detection input of detect_input.h
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "contour.h"
#include "detect_input.h"
#include "peaklet.h"

namespace {

using namespace peaklet;

// Regions converted per input; the rest of a huge output is skipped.
const size_t REGION_LIMIT = 2000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_contour: %s\n", what.c_str());
  std::abort();
}

struct Traced {
  int result = 0;
  std::vector<BoundaryPoint> outer;
  std::vector<Hole> holes;
};

bool SamePoints(const std::vector<BoundaryPoint>& a, const std::vector<BoundaryPoint>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].row != b[i].row || a[i].col != b[i].col) return false;
  return true;
}

bool Same(const Traced& a, const Traced& b) {
  if (a.result != b.result || !SamePoints(a.outer, b.outer) || a.holes.size() != b.holes.size())
    return false;
  for (size_t k = 0; k < a.holes.size(); ++k)
    if (!SamePoints(a.holes[k].contour, b.holes[k].contour)) return false;
  return true;
}

bool AllZero(const vector2<unsigned char>& bitmap) {
  return std::all_of(bitmap.data.begin(), bitmap.data.end(), [](unsigned char v) { return !v; });
}

// Converts `ext` with the thread's bitmap twice and with a caller's
// bitmap (small, so that it must grow); all three must agree and leave their
// bitmaps all zero.
Traced Convert(std::vector<BoundaryPoint> ext) {
  Traced first, again, own;
  std::vector<BoundaryPoint> copy = ext;
  first.result = convertExtBoundary2Contour(ext, first.outer, first.holes);
  again.result = convertExtBoundary2Contour(ext, again.outer, again.holes);
  vector2<unsigned char> bitmap;
  bitmap.data.assign(4, 0);
  bitmap.width = bitmap.height = 2;
  own.result = convertExtBoundary2Contour(bitmap, ext, own.outer, own.holes);
  if (!SamePoints(ext, copy)) Fail("the conversion changed the extended boundary");
  if (!AllZero(bitmap)) Fail("a conversion left counts in the caller's bitmap");
  if (!Same(first, again)) Fail("a second conversion differs: the thread's bitmap kept counts");
  if (!Same(first, own)) Fail("the thread's and the caller's bitmap give different contours");
  if (ext.empty() && (first.result != 0 || !first.outer.empty() || !first.holes.empty()))
    Fail("an empty boundary gave contours");
  return first;
}

bool UnitSteps(const std::vector<BoundaryPoint>& c) {
  for (size_t i = 1; i < c.size(); ++i)
    if (std::abs(c[i].row - c[i - 1].row) + std::abs(c[i].col - c[i - 1].col) != 1) return false;
  return true;
}

bool Closed(const std::vector<BoundaryPoint>& c) {
  return c.size() > 1 && c.front().row == c.back().row && c.front().col == c.back().col;
}

long long TwiceArea(const std::vector<BoundaryPoint>& c) {
  long long sum = 0;
  for (size_t i = 1; i < c.size(); ++i)
    sum += static_cast<long long>(c[i - 1].col) * c[i].row -
           static_cast<long long>(c[i].col) * c[i - 1].row;
  return std::llabs(sum);
}

// A successful conversion walks every crack once, in unit steps, around
// closed contours.
void CheckContours(const Traced& t, size_t cracks) {
  if (!Closed(t.outer) || !UnitSteps(t.outer)) Fail("the outer contour is open or jumps");
  size_t corners = t.outer.size() - 1;
  for (const Hole& hole : t.holes) {
    if (!Closed(hole.contour) || !UnitSteps(hole.contour)) Fail("a hole is open or jumps");
    corners += hole.contour.size() - 1;
  }
  if (corners != cracks) Fail("the contours do not walk every crack once");
}

// Smoothing keeps one point per contour point inside the contour's box;
// simplification keeps a closed subset of them.
void CheckSmoothing(const std::vector<BoundaryPoint>& contour, double area) {
  std::vector<Point> points;
  smoothContour(contour, points, area);
  if (points.size() != contour.size()) Fail("smoothing changed the point count");
  int min_row = contour[0].row, max_row = min_row, min_col = contour[0].col, max_col = min_col;
  for (const BoundaryPoint& p : contour) {
    min_row = std::min(min_row, p.row), max_row = std::max(max_row, p.row);
    min_col = std::min(min_col, p.col), max_col = std::max(max_col, p.col);
  }
  const float slack = 1e-3f;
  for (const Point& p : points)
    if (!(p.x >= min_col - slack && p.x <= max_col + slack && p.y >= min_row - slack &&
          p.y <= max_row + slack))
      Fail("a smoothed point lies outside the contour's box");
  std::vector<Point> simplified = points;
  simplifyContour(simplified, 0.2);
  if (simplified.size() > points.size() + 1) Fail("simplification added points");
  for (const Point& q : simplified)
    if (std::none_of(points.begin(), points.end(),
                     [&q](const Point& p) { return p.x == q.x && p.y == q.y; }))
      Fail("simplification invented a point");
}

std::vector<BoundaryRegion> DetectBoundaries(const detect_input::Case& c) {
  std::vector<BoundaryRegion> regions;
  try {
    peakletPrepareImage(c.params, c.view());
  } catch (const PeakletError&) {
    return regions;
  }
  try {
    if (c.invert) peakletInvertImage();
    peakletBoundaryEllRegions(c.params, c.invert, regions);
  } catch (...) {
    peakletCleanup(false);
    throw;
  }
  peakletCleanup(false);
  return regions;
}

std::vector<BoundaryPoint> Damaged(std::vector<BoundaryPoint> ext, int damage, size_t which,
                                   int row_offset, int col_offset) {
  if (ext.empty()) return ext;
  size_t i = which % ext.size();
  BoundaryPoint moved = {ext[i].row + row_offset, ext[i].col + col_offset};
  switch (damage) {
    case 1:
      ext.erase(ext.begin() + i);
      break;
    case 2:
      ext.insert(ext.begin() + i, ext[i]);
      break;
    case 3:
      ext.insert(ext.begin() + i, moved);
      break;
    case 4:
      ext[i] = moved;
      break;
    case 5:
      std::reverse(ext.begin(), ext.end());
      break;
  }
  return ext;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t header = 5;
  auto byte = [&](size_t i) { return i < size ? data[i] : 0; };
  int damage = byte(0) % 8;
  size_t which = byte(1) | byte(2) << 8;
  int row_offset = static_cast<int8_t>(byte(3)) % 4, col_offset = static_cast<int8_t>(byte(4)) % 4;
  detect_input::Case c =
      detect_input::Parse(data + std::min(size, header), size - std::min(size, header));
  std::vector<BoundaryRegion> regions = DetectBoundaries(c);
  size_t count = std::min(regions.size(), REGION_LIMIT);
  for (size_t i = 0; i < count; ++i) {
    const BoundaryRegion& region = regions[i];
    Traced t = Convert(region.extboundary);
    if (t.result != 1) Fail("a detected region's boundary did not convert");
    CheckContours(t, region.extboundary.size());
    long long enclosed = TwiceArea(t.outer);
    for (const Hole& hole : t.holes) enclosed -= TwiceArea(hole.contour);
    if (enclosed != 2LL * region.area) Fail("the contours do not enclose the region's area");
    CheckSmoothing(t.outer, region.area);
  }
  if (count > 0 && damage >= 1 && damage <= 5) {
    const BoundaryRegion& region = regions[which % count];
    std::vector<BoundaryPoint> ext =
        Damaged(region.extboundary, damage, which >> 4, row_offset, col_offset);
    Traced t = Convert(ext);
    if (t.result == 1) {
      CheckContours(t, ext.size());
      CheckSmoothing(t.outer, region.area);
    }
  }
  return 0;
}
