/*
 * Turns a region's list of outside pixels into closed corner polygons by counting every listed
 * pixel in a byte bitmap and using up one count per step walked; also converts between such lists
 * and row runs. RegionContours, and RunsFromBoundary through it, borrow a pooled bitmap and hand
 * it to the overload that fits, fills and traces it. The next borrower expects that bitmap all
 * zero, so a conversion that fails or throws has to clear its counts before the bitmap goes back.
 * Smoothing and simplification work on the traced points afterwards, and smoothing keeps a closed
 * contour closed.
 */
#include "contour.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace peaklet {

// clang-format off
const int dirInfo[44] = {
//  corner   candidate 1   candidate 2   candidate 3
    0, 1,    -1,  1, 1,    -1,  0, 0,    0, 0, 3,   // 0: bottom edge, walking west
    1, 1,     1,  1, 2,     0,  1, 1,    0, 0, 0,   // 1: right edge, walking south
    1, 0,     1, -1, 3,     1,  0, 2,    0, 0, 1,   // 2: top edge, walking east
    0, 0,    -1, -1, 0,     0, -1, 3,    0, 0, 2,   // 3: left edge, walking north
};
// clang-format on

namespace {

const int kInitialBitmapSide = 1026;

// The column is tested apart from the row because x == width would otherwise address the first
// cell of the next row. The tracer probes neighbours beyond the window's edge, so null is an
// ordinary answer here.
unsigned char* CellAt(vector2<unsigned char>& bitmap, int x, int y) {
  if (x < 0 || y < 0 || x >= bitmap.width || y >= bitmap.height) return nullptr;
  return &bitmap.data[static_cast<size_t>(y) * bitmap.width + x];
}

int CountAt(vector2<unsigned char>& bitmap, int x, int y) {
  const unsigned char* cell = CellAt(bitmap, x, y);
  return cell ? *cell : 0;
}

struct Window {
  int min_row;
  int min_col;
  int width;
  int height;
};

// Needs a non-empty list, since the first point seeds the bounds.
Window WindowOf(const std::vector<BoundaryPoint>& ext) {
  int min_row = ext[0].row, max_row = ext[0].row;
  int min_col = ext[0].col, max_col = ext[0].col;
  for (const BoundaryPoint& p : ext) {
    if (p.row < min_row) min_row = p.row;
    if (p.row > max_row) max_row = p.row;
    if (p.col < min_col) min_col = p.col;
    if (p.col > max_col) max_col = p.col;
  }
  // Widened before subtracting: the span of two int columns plus 1 can exceed INT_MAX.
  long long w = static_cast<long long>(max_col) - min_col + 1;
  long long h = static_cast<long long>(max_row) - min_row + 1;
  if (w > INT_MAX || h > INT_MAX) throw std::length_error("contour window too large");
  return {min_row, min_col, static_cast<int>(w), static_cast<int>(h)};
}

// Relies on the bitmap being all zero: its cells can then take a new row width without clearing,
// and resize fills added cells with 0. A 1026 x 1026 bitmap given a 2000 x 10 window becomes 2000
// x 10, so one side may shrink. The sides are set after resize, so a failed allocation leaves the
// old ones valid.
void FitBitmap(vector2<unsigned char>& bitmap, const Window& window) {
  if (bitmap.width >= window.width && bitmap.height >= window.height) return;
  bitmap.data.resize(static_cast<size_t>(window.width) * window.height);
  bitmap.width = window.width;
  bitmap.height = window.height;
}

// The cell is not tested for null: p must lie in the window and the bitmap must already be fitted
// to it.
unsigned char& CellOf(vector2<unsigned char>& bitmap, const Window& window,
                      const BoundaryPoint& p) {
  return *CellAt(bitmap, p.col - window.min_col, p.row - window.min_row);
}

// Tracing only lowers counts that were raised for ext, so zeroing these cells restores the whole
// bitmap at the cost of the boundary's length, not of the bitmap's size.
void ClearCounts(vector2<unsigned char>& bitmap, const Window& window,
                 const std::vector<BoundaryPoint>& ext) {
  for (const BoundaryPoint& p : ext) CellOf(bitmap, window, p) = 0;
}

bool SamePoint(const BoundaryPoint& a, const BoundaryPoint& b) {
  return a.col == b.col && a.row == b.row;
}

// A start point alone would equal itself, but a trace begun on a nonzero cell adds at least one
// corner, so a real step is compared.
bool Closed(const std::vector<BoundaryPoint>& contour, size_t first) {
  return contour.size() > first && SamePoint(contour[first], contour.back());
}

// Traces the outer contour and the holes; false when a contour stays open.
bool TraceRegion(vector2<unsigned char>& bitmap, const Window& window,
                 const std::vector<BoundaryPoint>& ext, std::vector<BoundaryPoint>& contour,
                 std::vector<Hole>& holes) {
  // The window's top row lies just above the region, so its first counted cell sits on the
  // leftmost pixel of the region's top row. Heading 0 walks west along that cell's bottom edge,
  // which is why the start point is the edge's right end.
  int x0 = 0;
  while (x0 < window.width && CountAt(bitmap, x0, 0) == 0) ++x0;
  if (x0 == window.width) return false;

  // The contour is appended to, so closure is judged from this index and not from earlier points.
  const size_t first = contour.size();
  contour.reserve(first + ext.size() + 1);
  contour.push_back({window.min_row + 1, window.min_col + x0 + 1});
  traceBoundary(bitmap, 0, x0, 0, contour, window.min_col, window.min_row);
  if (!Closed(contour, first)) return false;

  // Each hole grows as it is traced: reserving the boundary left over for
  // every hole would hold holes x boundary points at once.
  holes.reserve(holes.size() + 10);
  for (const BoundaryPoint& p : ext) {
    // Cells the outer contour used up are 0 by now; what is left borders holes. A pixel listed
    // several times is skipped once a trace has emptied it.
    if (CellOf(bitmap, window, p) == 0) continue;
    holes.emplace_back();
    std::vector<BoundaryPoint>& hole = holes.back().contour;
    hole.push_back(p);
    // Heading 2 walks east along the top edge of p, so the pixel above p must belong to the
    // region. That holds for the first pixel of a hole in raster order, the order ext has to have.
    traceBoundary(bitmap, 2, p.col - window.min_col, p.row - window.min_row, hole, window.min_col,
                  window.min_row);
    if (!Closed(hole, 0)) return false;
  }
  // Every count is used up here: a cell's count is at most the number of times ext lists it, and
  // each listing either finds 0 or starts a trace that takes at least 1.
  return true;
}

// An area of 8100 gives 90 / 30 = 3. The upper limit keeps three sigmas within an int for the
// kernel size.
double SmoothingSigma(double area) {
  double sigma = std::sqrt(area) / 30.0;
  if (!(sigma >= 1.0)) return 1.0;  // small areas, and NaN
  return sigma < 1e6 ? sigma : 1e6;
}

}  // namespace

// For the single pixel (5, 5) the window starts at (4, 4) and the walk starts at cell (1, 0) with
// (row 5, column 6) already in the list. It appends (5, 5), (6, 5), (6, 6) and (5, 6), which
// closes the contour, and stops as no count is left.
void traceBoundary(vector2<unsigned char>& bitmap, int heading, int x, int y,
                   std::vector<BoundaryPoint>& out, int ox, int oy) {
  for (;;) {
    unsigned char* cell = CellAt(bitmap, x, y);
    if (!cell || *cell == 0) return;
    // One count is one crack, so the walk cannot pass a crack twice and must end.
    --*cell;
    const int* info = &dirInfo[heading * 11];
    out.push_back({y + oy + info[1], x + ox + info[0]});
    const int* move = info + 2;
    int k = 0;
    // The first candidate turns around the same region pixel, so regions touching only at a corner
    // are kept apart. The third stays on this cell and succeeds only if it has another crack left
    // after the decrement.
    while (k < 3 && CountAt(bitmap, x + move[0], y + move[1]) == 0) {
      ++k;
      move += 3;
    }
    if (k == 3) return;
    x += move[0];
    y += move[1];
    heading = move[2];
  }
}

int convertExtBoundary2Contour(vector2<unsigned char>& bitmap,
                               const std::vector<BoundaryPoint>& ext,
                               std::vector<BoundaryPoint>& contour, std::vector<Hole>& holes) {
  if (ext.empty()) return 0;
  const Window window = WindowOf(ext);
  FitBitmap(bitmap, window);
  for (const BoundaryPoint& p : ext) ++CellOf(bitmap, window, p);
  bool closed = false;
  try {
    closed = TraceRegion(bitmap, window, ext, contour, holes);
  } catch (...) {
    ClearCounts(bitmap, window, ext);
    throw;
  }
  // A successful trace has already brought the counts to 0; an open one stopped early. Points
  // appended before the failure stay in the outputs.
  if (!closed) ClearCounts(bitmap, window, ext);
  return closed ? 1 : 0;
}

namespace {

// Count bitmaps for the conversions without a bitmap of their own: one per
// conversion running at the moment, taken from a pool and given back (all
// zero) when it ends. A bitmap grows to the window of the largest region it
// has traced; beyond kKeptBitmapCells it goes back to its initial size, so
// that the pool never keeps the memory of one huge region. The pool is an
// ordinary static, so that a host can unload the library, which a
// thread_local with a destructor would prevent.
const size_t kKeptBitmapCells = size_t{16} << 20;
std::mutex bitmap_pool_mutex;
std::vector<std::unique_ptr<vector2<unsigned char>>> bitmap_pool;

// The lock covers only the pool access; a new bitmap is allocated and zeroed outside it, so other
// conversions need not wait.
std::unique_ptr<vector2<unsigned char>> TakeBitmap() {
  {
    std::lock_guard<std::mutex> lock(bitmap_pool_mutex);
    if (!bitmap_pool.empty()) {
      std::unique_ptr<vector2<unsigned char>> bitmap = std::move(bitmap_pool.back());
      bitmap_pool.pop_back();
      return bitmap;
    }
  }
  auto bitmap = std::make_unique<vector2<unsigned char>>();
  bitmap->data.assign(static_cast<size_t>(kInitialBitmapSide) * kInitialBitmapSide, 0);
  bitmap->width = bitmap->height = kInitialBitmapSide;
  return bitmap;
}

void GiveBitmap(std::unique_ptr<vector2<unsigned char>> bitmap) {
  if (bitmap->data.size() > kKeptBitmapCells) {
    const size_t initial = static_cast<size_t>(kInitialBitmapSide) * kInitialBitmapSide;
    // Swapping with a fresh vector releases the memory, where shrinking with resize would keep the
    // capacity.
    std::vector<unsigned char>(initial, 0).swap(bitmap->data);
    bitmap->width = bitmap->height = kInitialBitmapSide;
  }
  std::lock_guard<std::mutex> lock(bitmap_pool_mutex);
  bitmap_pool.push_back(std::move(bitmap));
}

}  // namespace

int convertExtBoundary2Contour(const std::vector<BoundaryPoint>& ext,
                               std::vector<BoundaryPoint>& contour, std::vector<Hole>& holes) {
  std::unique_ptr<vector2<unsigned char>> bitmap = TakeBitmap();
  int result = 0;
  try {
    result = convertExtBoundary2Contour(*bitmap, ext, contour, holes);
  } catch (...) {
    // The inner call has cleared its counts before rethrowing, so the bitmap can be pooled again.
    GiveBitmap(std::move(bitmap));
    throw;
  }
  GiveBitmap(std::move(bitmap));
  return result;
}

bool RegionContours(const std::vector<BoundaryPoint>& ext, std::vector<BoundaryPoint>& outer,
                    std::vector<Hole>& holes) {
  outer.clear();
  holes.clear();
  if (convertExtBoundary2Contour(ext, outer, holes) == 1) return true;
  outer.clear();
  holes.clear();
  return false;
}

bool RunsFromBoundary(const std::vector<BoundaryPoint>& ext, std::vector<RLEItem>& runs) {
  std::vector<BoundaryPoint> outer;
  std::vector<Hole> holes;
  if (!RegionContours(ext, outer, holes)) return false;
  std::vector<std::pair<int, int>> cracks;  // (row, column) of each vertical crack
  auto add = [&cracks](const std::vector<BoundaryPoint>& contour) {
    for (size_t k = 1; k < contour.size(); ++k) {
      const BoundaryPoint& a = contour[k - 1];
      const BoundaryPoint& b = contour[k];
      // The smaller row names the pixel row beside the crack, whichever way the contour walks.
      if (a.col == b.col && a.row != b.row) cracks.push_back({std::min(a.row, b.row), a.col});
    }
  };
  add(outer);
  for (const Hole& h : holes) add(h.contour);
  std::sort(cracks.begin(), cracks.end());
  // Closed contours cross a row an even number of times, so pairs never span two rows. A row with
  // pixels 3..8 and a hole at 5..6 has cracks 3, 5, 7, 9 and gives the runs 3..4 and 7..8.
  for (size_t k = 0; k + 1 < cracks.size(); k += 2)
    runs.push_back({cracks[k].first, cracks[k].second, cracks[k + 1].second - 1});
  return true;
}

void BoundaryFromRuns(const std::vector<RLEItem>& runs, std::vector<BoundaryPoint>& ext) {
  int min_row = 0, max_row = -1, min_col = 0, max_col = -1;
  for (const RLEItem& r : runs) {
    if (r.col_last < r.col_first) continue;
    // The box is still empty, so the first non-empty run seeds it; starting from 0 would stretch
    // it to the origin.
    if (max_row < min_row) {
      min_row = max_row = r.row;
      min_col = r.col_first;
      max_col = r.col_last;
    }
    min_row = std::min(min_row, r.row);
    max_row = std::max(max_row, r.row);
    min_col = std::min(min_col, r.col_first);
    max_col = std::max(max_col, r.col_last);
  }
  if (max_row < min_row) return;
  const int64_t w = static_cast<int64_t>(max_col) - min_col + 3;
  const int64_t h = static_cast<int64_t>(max_row) - min_row + 3;
  // Divides because w * h could overflow 64 bits; h is at least 3 here.
  if (w > (int64_t(1) << 40) / h) throw std::invalid_argument("the runs span too large an area");
  std::vector<unsigned char> mask(static_cast<size_t>(w * h), 0);
  auto at = [&](int64_t x, int64_t y) -> int {
    return x >= 0 && y >= 0 && x < w && y < h ? mask[static_cast<size_t>(y * w + x)] : 0;
  };
  for (const RLEItem& r : runs)
    for (int64_t c = r.col_first; c <= r.col_last; ++c)
      mask[static_cast<size_t>((int64_t(r.row) - min_row + 1) * w + c - min_col + 1)] = 1;
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      if (at(x, y)) continue;
      // Between 0 and 4; inserting 0 copies adds nothing. Overlapping runs set the same mask cell
      // to 1, so a neighbour still counts once.
      const int n = at(x - 1, y) + at(x + 1, y) + at(x, y - 1) + at(x, y + 1);
      const BoundaryPoint p = {static_cast<int>(y + min_row - 1),
                               static_cast<int>(x + min_col - 1)};
      ext.insert(ext.end(), static_cast<size_t>(n), p);
    }
  }
}

double Distance(Point& a, Point& b) {
  float dx = a.x - b.x;
  float dy = a.y - b.y;
  return std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
}

double Distance2Line(Point& a, Point& b, Point& p) {
  double d = Distance(a, b);
  // A segment without length has no direction to project on; the negated test sends NaN here too.
  if (!(d > 1e-12)) return Distance(p, a);
  float ux = b.x - a.x;
  float uy = b.y - a.y;
  float dot = (p.x - a.x) * ux + (p.y - a.y) * uy;
  // Position of the projection along the segment, 0 at a and 1 at b. With a (0, 0), b (4, 0) and p
  // (1, 3) it is 4 / 16 = 0.25 and the distance is 3; p (6, 0) gives 1.5, so the distance to b, 2,
  // is returned.
  double t = static_cast<double>(dot) / (d * d);
  if (t < 0) return Distance(p, a);
  if (t > 1) return Distance(p, b);
  double ex = a.x + ux * t - p.x;
  double ey = a.y + uy * t - p.y;
  return std::sqrt(ex * ex + ey * ey);
}

void smoothContour(const std::vector<BoundaryPoint>& contour, std::vector<Point>& out,
                   double area) {
  const long long n_points = static_cast<long long>(contour.size());
  if (n_points == 0) return;
  const double sigma = SmoothingSigma(area);
  const int half = static_cast<int>(3.0 * sigma);
  std::vector<double> weights(2 * static_cast<size_t>(half) + 1);
  double sum = 0.0;
  for (size_t k = 0; k < weights.size(); ++k) {
    double u = (static_cast<double>(k) - half) / sigma;
    weights[k] = std::exp((u * -0.5) * u) / (sigma * 2.5066282746310002);
    // Dividing by this sum makes up for the tails cut off at three sigmas, which would otherwise
    // pull the points towards the origin.
    sum += weights[k];
  }
  const long long m = n_points > 1 ? n_points - 1 : 1;  // the repeated last point is dropped
  out.reserve(out.size() + contour.size());
  for (long long i = 0; i < n_points; ++i) {
    double sx = 0, sy = 0;
    for (size_t k = 0; k < weights.size(); ++k) {
      // The remainder of a negative number is negative: with 5 points, m = 4 and half = 3, i = 0
      // and k = 0 give -3, which becomes index 1. The last i reads the same points as i = 0, so
      // the output repeats its first point.
      long long j = (i - half + static_cast<long long>(k)) % m;
      const BoundaryPoint& q = contour[j < 0 ? j + m : j];
      sx += weights[k] * q.col;
      sy += weights[k] * q.row;
    }
    out.push_back({static_cast<float>(sx / sum), static_cast<float>(sy / sum)});
  }
}

bool simplifySegment(std::vector<Point>& points, unsigned long a, unsigned long b, double tolerance,
                     std::vector<Point>& out) {
  const unsigned long n = points.size();
  if (a == b || a >= n || b >= n) return false;
  double best = 0.0;
  unsigned long split = 0;
  // Wraps past the end: with 6 points, a = 4 and b = 0 visit 4 and 5.
  for (unsigned long i = a; i != b; i = (i + 1) % n) {
    double d = Distance2Line(points[a], points[b], points[i]);
    if (d > best) {
      best = d;
      split = i;
    }
  }
  // best > 0 puts split strictly between a and b, so the recursion shrinks.
  if (!(best > tolerance) || !(best > 0.0)) return false;
  // Each half gets its own list so that the kept points join in walking order around split; a half
  // that keeps none leaves its list empty.
  std::vector<Point> left, right;
  simplifySegment(points, a, split, tolerance, left);
  simplifySegment(points, split, b, tolerance, right);
  out.insert(out.end(), left.begin(), left.end());
  out.push_back(points[split]);
  out.insert(out.end(), right.begin(), right.end());
  return true;
}

void simplifyContour(std::vector<Point>& points, double tolerance) {
  if (points.size() <= 2) return;
  // A closed contour has no two distinct ends to split between, so the point farthest from the
  // first serves as the second anchor.
  double best = 0.0;
  unsigned long far = 0;
  for (unsigned long i = 1; i < points.size(); ++i) {
    double d = Distance(points[i], points[0]);
    if (d > best) {
      best = d;
      far = i;
    }
  }
  // All points coincide, and the contour is left as it is.
  if (!(best > 0.0)) return;
  std::vector<Point> left, right;
  simplifySegment(points, 0, far, tolerance, left);
  // Walks from the far point through the end of the list back to index 0. If neither half keeps a
  // point, the result is three points: first, far, first.
  simplifySegment(points, far, 0, tolerance, right);
  std::vector<Point> simplified;
  simplified.reserve(left.size() + right.size() + 3);
  simplified.push_back(points[0]);
  simplified.insert(simplified.end(), left.begin(), left.end());
  simplified.push_back(points[far]);
  simplified.insert(simplified.end(), right.begin(), right.end());
  simplified.push_back(points[0]);
  points.swap(simplified);
}

}  // namespace peaklet
