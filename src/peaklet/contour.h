// Contour geometry of boundary records: closed contours traced from a
// region's extended boundary (its outside pixels, once per crack), Gaussian
// smoothing of a contour and recursive-split simplification of a closed
// polygon. The command-line tool, the Octave/MATLAB function and other hosts
// share it.
//
// Contour points are pixel corners: BoundaryPoint (row r, col c) is the
// top-left corner of the pixel in row r and column c, 0-based. A closed
// contour repeats its first point at its end.
#ifndef PEAKLET_CONTOUR_H
#define PEAKLET_CONTOUR_H

#include <vector>

#include "libPeaklet.h"

namespace peaklet {

struct Point {
  float x;  // grows with the column
  float y;  // grows with the row
};

struct Hole {
  std::vector<BoundaryPoint> contour;
};

// Cells row after row; cell (x, y) is data[y * width + x].
template <class T>
struct vector2 {
  std::vector<T> data;
  int width = 0;
  int height = 0;
};

// Tracer table, 11 ints per heading 0..3: the emitted corner (dx, dy), then
// three candidate moves (dx, dy, new heading) tried in order.
extern const int dirInfo[44];

// Follows the cracks counted in `bitmap` from cell (x, y) with `heading`,
// appending one corner per crack; (ox, oy) is the image column and row of
// cell (0, 0). Cells outside the bitmap read as 0.
void traceBoundary(vector2<unsigned char>& bitmap, int heading, int x, int y,
                   std::vector<BoundaryPoint>& out, int ox, int oy);

// Appends the outer contour of the region whose extended boundary is `ext`
// and one Hole per hole. Returns 1, or 0 when `ext` is empty or a contour did
// not close. Uses a count bitmap of a shared pool, one per running
// conversion, all zero between calls, also after a failure or an exception.
int convertExtBoundary2Contour(const std::vector<BoundaryPoint>& ext,
                               std::vector<BoundaryPoint>& contour, std::vector<Hole>& holes);
// The same on a caller's count bitmap, which must be all zero; it is resized
// when the region's window does not fit and is all zero again afterwards.
int convertExtBoundary2Contour(vector2<unsigned char>& bitmap,
                               const std::vector<BoundaryPoint>& ext,
                               std::vector<BoundaryPoint>& contour, std::vector<Hole>& holes);

// The ordered contours of a region from its extended boundary: `outer` and
// `holes` are replaced by the closed outer contour (counter-clockwise on the
// screen, rows growing downward, starting at the top-right corner of the
// leftmost pixel of the top row) and the closed hole contours (clockwise, in
// the raster order of their first pixels). Points are pixel corners. Returns
// false, with both emptied, when `ext` is empty or a contour does not close;
// the extended boundaries of detection always close.
bool RegionContours(const std::vector<BoundaryPoint>& ext, std::vector<BoundaryPoint>& outer,
                    std::vector<Hole>& holes);

// The runs of a region from its extended boundary, appended to `runs` in
// raster order: every vertical crack of the traced contours separates a
// region pixel from an outside one in its row, so the sorted crack columns
// of a row pair up as (first column, last column + 1). False, with nothing
// appended, when `ext` is empty or a contour does not close.
bool RunsFromBoundary(const std::vector<BoundaryPoint>& ext, std::vector<RLEItem>& runs);

// The extended boundary of a region from its runs, appended to `ext`: in
// raster order over the region's bounding box with a one-pixel margin, every
// outside pixel once per region pixel among its four neighbours. Runs whose
// last column lies before their first are empty. Throws
// std::invalid_argument "the runs span too large an area" when the box has
// more than 2^40 cells.
void BoundaryFromRuns(const std::vector<RLEItem>& runs, std::vector<BoundaryPoint>& ext);

double Distance(Point& a, Point& b);
// Distance of p from the segment a-b.
double Distance2Line(Point& a, Point& b, Point& p);

// Appends the Gaussian-smoothed closed contour (one point per input point);
// the kernel widens with the region's pixel count `area`.
void smoothContour(const std::vector<BoundaryPoint>& contour, std::vector<Point>& out, double area);

// Appends the points strictly between indices a and b (walking forward,
// cyclically) that the simplified polygon keeps; false when it keeps none.
bool simplifySegment(std::vector<Point>& points, unsigned long a, unsigned long b, double tolerance,
                     std::vector<Point>& out);
// Replaces a closed contour by its simplified polygon.
void simplifyContour(std::vector<Point>& points, double tolerance);

}  // namespace peaklet

#endif
