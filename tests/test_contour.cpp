// Contour geometry of the boundary output: tracing, smoothing, simplification.
#include "contour.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/records.h"
#include "support/test_support.h"

namespace peaklet {

// Defined in namespace peaklet, beside BoundaryPoint, so that argument-dependent lookup finds it
// from inside std::vector's operator== and GoogleTest's macros. In the unnamed namespace below,
// comparing whole contours would not compile.
bool operator==(const BoundaryPoint& a, const BoundaryPoint& b) {
  return a.row == b.row && a.col == b.col;
}

// GoogleTest finds this by argument-dependent lookup too, so a failed contour comparison prints
// its points as (row, col) instead of raw bytes.
void PrintTo(const BoundaryPoint& p, std::ostream* out) {
  *out << "(" << p.row << ", " << p.col << ")";
}

}  // namespace peaklet

namespace {

using peaklet::BoundaryPoint;
using peaklet::Hole;
using peaklet::Point;
using peaklet::vector2;
using Mask = std::vector<std::string>;  // rows of '#' (region) and '.'
using Contour = std::vector<BoundaryPoint>;

// Any coordinate off the grid counts as outside the region, so callers probe neighbours without
// guards of their own. The bounds of r are tested before mask[r] is indexed, and each row is
// measured by its own length.
bool InMask(const Mask& mask, int r, int c) {
  return r >= 0 && c >= 0 && r < static_cast<int>(mask.size()) &&
         c < static_cast<int>(mask[r].size()) && mask[r][c] == '#';
}

// Every crack of the region once, as its outside pixel, in row-major order.
Contour ExtBoundary(const Mask& mask) {
  Contour ext;
  // The width comes from the first row, so the mask needs at least one row.
  const int h = static_cast<int>(mask.size()), w = static_cast<int>(mask[0].size());
  // The scan runs one pixel beyond the mask on every side, because a region pixel at the edge has
  // its outside neighbour in that frame, at row or column -1 or at h or w.
  for (int r = -1; r <= h; ++r)
    for (int c = -1; c <= w; ++c) {
      if (InMask(mask, r, c)) continue;
      const int neighbours[4][2] = {{r - 1, c}, {r + 1, c}, {r, c - 1}, {r, c + 1}};
      // An outside pixel is added once for each region pixel beside it, so duplicates are part of
      // the format: the hole of a 3x3 ring appears four times in a row.
      for (auto& n : neighbours)
        if (InMask(mask, n[0], n[1])) ext.push_back({r, c});
    }
  return ext;
}

// A cleared bitmap of a chosen size, so that a test can start below or above the window a region
// needs. The cast comes before the product, which is thus computed in size_t and not in int.
vector2<unsigned char> Bitmap(int width, int height) {
  vector2<unsigned char> b;
  b.data.assign(static_cast<size_t>(width) * height, 0);
  b.width = width;
  b.height = height;
  return b;
}

// Looks at the whole allocation and not just the window last used, so a count left anywhere by a
// conversion shows up.
bool AllZero(const vector2<unsigned char>& b) {
  for (unsigned char v : b.data)
    if (v) return false;
  return true;
}

Contour Corners(std::vector<std::pair<int, int>> rows_cols) {
  Contour c;
  for (auto& p : rows_cols) c.push_back({p.first, p.second});
  return c;
}

// Twice the enclosed area (shoelace), positive for either orientation.
long long TwiceArea(const Contour& c) {
  // The sum stays doubled to remain in integers. The edge from the last point back to the first is
  // not added, so the contour must repeat its first point at the end. The contour of one pixel,
  // (0,1) (0,0) (1,0) (1,1) (0,1), sums to 0 + 0 - 1 - 1 = -2, which gives 2.
  long long s = 0;
  for (size_t i = 0; i + 1 < c.size(); ++i)
    s += static_cast<long long>(c[i].col) * c[i + 1].row -
         static_cast<long long>(c[i + 1].col) * c[i].row;
  return std::llabs(s);
}

// Each step must change one coordinate by exactly one: a repeated point gives 0 and a diagonal
// step 2, and both fail. A contour of fewer than two points passes, so callers check sizes or
// closure separately.
bool UnitSteps(const Contour& c) {
  for (size_t i = 0; i + 1 < c.size(); ++i)
    if (std::abs(c[i].row - c[i + 1].row) + std::abs(c[i].col - c[i + 1].col) != 1) return false;
  return true;
}

// In a closed contour the starting corner counts twice, since it is repeated at the end.
int CountOf(const Contour& c, BoundaryPoint p) {
  int n = 0;
  for (const BoundaryPoint& q : c) n += q == p;
  return n;
}

struct Traced {
  int result;
  Contour outer;
  std::vector<Hole> holes;
};

// The bitmap is taken by reference so that the caller can inspect what the conversion leaves in
// it, its size included. The outputs start empty.
Traced Trace(vector2<unsigned char>& bitmap, Contour ext) {
  Traced t;
  t.result = peaklet::convertExtBoundary2Contour(bitmap, ext, t.outer, t.holes);
  return t;
}

}  // namespace

// Checks the helper itself, because the tracing tests take their input from it. The order is
// row-major: above, left, right, below.
TEST(ContourTracing, ExtendedBoundaryOfOnePixel) {
  EXPECT_EQ(ExtBoundary({"#"}), Corners({{-1, 0}, {0, -1}, {0, 1}, {1, 0}}));
}

TEST(ContourTracing, HandMadeRegions) {
  struct Case {
    const char* name;
    Mask mask;
    Contour outer;
    std::vector<Contour> holes;
  };
  // Contours run through pixel corners: pixel (r, c) spans the corners (r, c) to (r + 1, c + 1).
  // The outer contour starts at (0, 1), goes left to (0, 0) and then down, counter-clockwise on
  // the screen. A hole runs the other way, clockwise from its top-left corner. Both repeat their
  // first point at the end, so a contour has one point more than it has cracks.
  const std::vector<Case> cases = {
      {"one pixel", {"#"}, Corners({{0, 1}, {0, 0}, {1, 0}, {1, 1}, {0, 1}}), {}},
      {"2x2 block",
       {"##", "##"},
       Corners({{0, 1}, {0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}}),
       {}},
      {"ring",
       {"###", "#.#", "###"},
       Corners({{0, 1},
                {0, 0},
                {1, 0},
                {2, 0},
                {3, 0},
                {3, 1},
                {3, 2},
                {3, 3},
                {2, 3},
                {1, 3},
                {0, 3},
                {0, 2},
                {0, 1}}),
       {Corners({{1, 1}, {1, 2}, {2, 2}, {2, 1}, {1, 1}})}},
  };
  for (const Case& c : cases) {
    auto bitmap = Bitmap(1026, 1026);
    Traced t = Trace(bitmap, ExtBoundary(c.mask));
    EXPECT_EQ(t.result, 1) << c.name;
    EXPECT_EQ(t.outer, c.outer) << c.name;
    // Fatal on a mismatch, because the loop below indexes both lists by the same k.
    ASSERT_EQ(t.holes.size(), c.holes.size()) << c.name;
    for (size_t k = 0; k < c.holes.size(); ++k) EXPECT_EQ(t.holes[k].contour, c.holes[k]) << c.name;
    EXPECT_TRUE(AllZero(bitmap)) << c.name;
  }
}

// The empty pixels (1, 1) and (2, 2) meet only at the corner (2, 2). That joins the pocket to the
// outside, so a single contour goes in and out through that corner and passes it twice. The seven
// pixels have 16 cracks, which with the closing point makes 17 points, and the enclosed area still
// leaves the pocket out.
TEST(ContourTracing, PocketOpenAtACornerIsNoHole) {
  auto bitmap = Bitmap(1026, 1026);
  Traced t = Trace(bitmap, ExtBoundary({"###", "#.#", "##."}));
  EXPECT_EQ(t.result, 1);
  EXPECT_TRUE(t.holes.empty());
  EXPECT_EQ(t.outer.size(), 17u);
  EXPECT_EQ(CountOf(t.outer, {2, 2}), 2);
  EXPECT_EQ(t.outer.front(), t.outer.back());
  EXPECT_TRUE(UnitSteps(t.outer));
  EXPECT_EQ(TwiceArea(t.outer), 2 * 7);
  EXPECT_TRUE(AllZero(bitmap));
}

TEST(ContourTracing, RegionAtTheImageEdgeStaysInsideTheImage) {
  // The extended boundary reaches into the frame (row -1, column -1); the
  // contour's corners stay within 0..height and 0..width.
  auto bitmap = Bitmap(1026, 1026);
  Contour ext = ExtBoundary({"##.", "#.."});
  Traced t = Trace(bitmap, ext);
  ASSERT_EQ(t.result, 1);
  EXPECT_EQ(t.outer,
            Corners({{0, 1}, {0, 0}, {1, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}, {0, 1}}));
  for (const BoundaryPoint& p : t.outer) {
    EXPECT_GE(p.row, 0);
    EXPECT_GE(p.col, 0);
  }
}

TEST(ContourTracing, RandomRegionsCloseAndEncloseTheirArea) {
  // Random 4-connected regions: the outer contour minus the holes encloses
  // exactly the region's pixels, every crack is walked once (unit steps),
  // and the bitmap is all zero after each conversion.
  std::srand(7);
  auto bitmap = Bitmap(8, 8);  // too small at first: it grows
  for (int trial = 0; trial < 300; ++trial) {
    // Heights and widths of 1 to 9 include single rows and columns; two cells in three are filled
    // on average, which leaves room for holes and pockets.
    const int h = 1 + std::rand() % 9, w = 1 + std::rand() % 9;
    Mask grid(h, std::string(w, '.'));
    for (auto& row : grid)
      for (char& cell : row) cell = std::rand() % 3 ? '#' : '.';
    // Keep the 4-connected component of a seed pixel.
    Mask region(h, std::string(w, '.'));
    std::vector<std::pair<int, int>> stack = {{std::rand() % h, std::rand() % w}};
    // The seed cell is filled by force, so the region has at least one pixel and its boundary is
    // never empty.
    grid[stack[0].first][stack[0].second] = '#';
    int area = 0;
    while (!stack.empty()) {
      // The pair is copied out before pop_back, which would leave a reference to it dangling.
      auto [r, c] = stack.back();
      stack.pop_back();
      // Neighbours are pushed unchecked, so cells off the grid and cells already taken are dropped
      // here. InMask has to come first: it keeps region[r][c] within bounds. The second test also
      // keeps the area from counting a pixel twice.
      if (!InMask(grid, r, c) || region[r][c] == '#') continue;
      region[r][c] = '#';
      ++area;
      stack.insert(stack.end(), {{r + 1, c}, {r - 1, c}, {r, c + 1}, {r, c - 1}});
    }
    Traced t = Trace(bitmap, ExtBoundary(region));
    ASSERT_EQ(t.result, 1) << trial;
    long long enclosed = TwiceArea(t.outer);
    EXPECT_TRUE(UnitSteps(t.outer)) << trial;
    for (const Hole& hole : t.holes) {
      EXPECT_TRUE(UnitSteps(hole.contour)) << trial;
      EXPECT_EQ(hole.contour.front(), hole.contour.back()) << trial;
      enclosed -= TwiceArea(hole.contour);
    }
    EXPECT_EQ(enclosed, 2 * area) << trial;
    // Fatal, because the next trial reuses this bitmap and leftovers would make it fail for a
    // reason not its own.
    ASSERT_TRUE(AllZero(bitmap)) << trial;
  }
}

// The maximal runs of a mask, row by row from the top, left to right,
// shifted by (row0, col0).
std::vector<peaklet::RLEItem> MaskRuns(const Mask& mask, int row0, int col0) {
  std::vector<peaklet::RLEItem> runs;
  for (int r = 0; r < static_cast<int>(mask.size()); ++r)
    for (int c = 0; c < static_cast<int>(mask[r].size()); ++c) {
      // A run starts at a region pixel whose left neighbour is not in the region. Its last column
      // is inclusive: the row "#.##" gives the runs 0..0 and 2..3 before the shift.
      if (!InMask(mask, r, c) || InMask(mask, r, c - 1)) continue;
      int last = c;
      while (InMask(mask, r, last + 1)) ++last;
      runs.push_back({r + row0, c + col0, last + col0});
    }
  return runs;
}

Contour Shifted(Contour points, int row0, int col0) {
  for (BoundaryPoint& p : points) p = {p.row + row0, p.col + col0};
  return points;
}

TEST(RunsAndBoundaries, ConvertIntoEachOtherOnRandomRegions) {
  // Random 4-connected regions, anywhere (negative rows and columns too):
  // the runs from the extended boundary are the mask's runs, and the
  // extended boundary from the runs is the mask's, point for point.
  std::srand(11);
  for (int trial = 0; trial < 300; ++trial) {
    const int h = 1 + std::rand() % 9, w = 1 + std::rand() % 9;
    // Offsets of -3 to 3 put some regions partly or wholly at negative coordinates, where an index
    // that assumed an image starting at 0 would break.
    const int row0 = std::rand() % 7 - 3, col0 = std::rand() % 7 - 3;
    Mask grid(h, std::string(w, '.'));
    for (auto& row : grid)
      for (char& cell : row) cell = std::rand() % 3 ? '#' : '.';
    Mask region(h, std::string(w, '.'));
    std::vector<std::pair<int, int>> stack = {{std::rand() % h, std::rand() % w}};
    grid[stack[0].first][stack[0].second] = '#';
    while (!stack.empty()) {
      auto [r, c] = stack.back();
      stack.pop_back();
      if (!InMask(grid, r, c) || region[r][c] == '#') continue;
      region[r][c] = '#';
      stack.insert(stack.end(), {{r + 1, c}, {r - 1, c}, {r, c + 1}, {r, c - 1}});
    }
    const Contour ext = Shifted(ExtBoundary(region), row0, col0);
    const std::vector<peaklet::RLEItem> runs = MaskRuns(region, row0, col0);
    std::vector<peaklet::RLEItem> got_runs = {{99, 1, 0}};  // appended to
    ASSERT_TRUE(peaklet::RunsFromBoundary(ext, got_runs)) << trial;
    // Removing the sentinel also tests that it was kept: had the call cleared the vector first,
    // this would remove a real run and the comparison would fail.
    got_runs.erase(got_runs.begin());
    EXPECT_TRUE(records::SameRuns(got_runs, runs)) << trial;
    // The same sentinel scheme, for the points that BoundaryFromRuns appends.
    Contour got_ext = {{99, 99}};
    peaklet::BoundaryFromRuns(runs, got_ext);
    got_ext.erase(got_ext.begin());
    EXPECT_EQ(got_ext, ext) << trial;
  }
}

TEST(RunsAndBoundaries, EmptyOrOpenBoundariesAndEmptyOrHugeRuns) {
  std::vector<peaklet::RLEItem> runs;
  EXPECT_FALSE(peaklet::RunsFromBoundary({}, runs));
  EXPECT_FALSE(peaklet::RunsFromBoundary({{0, 1}, {1, 0}}, runs));  // two cracks of four
  EXPECT_TRUE(runs.empty());
  Contour ext;
  peaklet::BoundaryFromRuns({}, ext);
  peaklet::BoundaryFromRuns({{3, 5, 4}}, ext);  // a run that ends before it starts
  EXPECT_TRUE(ext.empty());
  // The empty run does not widen the box.
  peaklet::BoundaryFromRuns({{0, 0, 0}, {7, 100, 50}}, ext);
  // Just the four cracks of pixel (0, 0): the run from column 100 to 50 is empty and adds none.
  EXPECT_EQ(ext, Contour({{-1, 0}, {0, -1}, {0, 1}, {1, 0}}));
  try {
    // The two runs are one pixel each, but the box around them has about 2^21 rows and 2^21
    // columns. The call must refuse it by its extent, however few pixels are set.
    peaklet::BoundaryFromRuns({{0, 0, 0}, {1 << 21, 1 << 21, 1 << 21}}, ext);
    ADD_FAILURE() << "a box of 2^42 cells was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "the runs span too large an area");
  }
}

// The corners around a rectangle of pixels, rows r0..r1 and columns c0..c1,
// clockwise on the screen from its top-left corner (east first), once each.
Contour RectangleRing(int r0, int c0, int r1, int c1) {
  // Each loop leaves out the last corner of its side, which the next loop starts with, so no
  // corner comes twice. The far sides lie at r1 + 1 and c1 + 1, since corners are one past the
  // last pixel. Pixel (1, 1) alone gives (1,1) (1,2) (2,2) (2,1).
  Contour ring;
  for (int c = c0; c <= c1; ++c) ring.push_back({r0, c});
  for (int r = r0; r <= r1; ++r) ring.push_back({r, c1 + 1});
  for (int c = c1 + 1; c > c0; --c) ring.push_back({r1 + 1, c});
  for (int r = r1 + 1; r > r0; --r) ring.push_back({r, c0});
  return ring;
}

// Repeats the first corner, as traced contours do; the ring must not be empty.
Contour ClosedRing(Contour ring) {
  ring.push_back(ring.front());
  return ring;
}

TEST(ContourTracing, ManyHolesAreTracedExactlyAndHoldOnlyTheirOwnPoints) {
  // A page of 34 x 30 small rectangular glyphs of 1..3 x 1..3 pixels, each
  // a hole of the background around them: every hole is its rectangle's
  // ring, and the holes together keep room for about their own points, not
  // for the rest of the boundary each (which grows with holes x boundary).
  const int cell = 5, across = 34, down = 30;
  // The extra row and column keep the last glyphs off the edge. A glyph takes at most offsets 1 to
  // 3 of its cell of 5, so two background pixels or more separate neighbours and no two holes
  // meet, not even at a corner.
  const int w = across * cell + 1, h = down * cell + 1;
  Mask page(h, std::string(w, '#'));
  struct Glyph {
    int r0, c0, r1, c1;
  };
  std::vector<Glyph> glyphs;
  for (int i = 0; i < down; ++i)
    for (int j = 0; j < across; ++j) {
      const Glyph g = {i * cell + 1, j * cell + 1, i * cell + 1 + (i + j) % 3,
                       j * cell + 1 + (i * j) % 3};
      for (int r = g.r0; r <= g.r1; ++r)
        for (int c = g.c0; c <= g.c1; ++c) page[r][c] = '.';
      // Glyphs are stored by cell row, then column, and the checks below expect the traced holes
      // in this same order.
      glyphs.push_back(g);
    }
  auto bitmap = Bitmap(8, 8);
  const Contour ext = ExtBoundary(page);
  Traced t = Trace(bitmap, ext);
  ASSERT_EQ(t.result, 1);
  // The outer contour: counter-clockwise from the top-right corner of the
  // top-left pixel, (0, 1), then (0, 0).
  Contour outer = RectangleRing(0, 0, h - 1, w - 1);
  // The ring runs clockwise from (0, 0). Reversed, it ends with (0, 1), (0, 0), and the rotation
  // brings those two to the front, which is where the tracer starts.
  std::reverse(outer.begin(), outer.end());
  std::rotate(outer.begin(), outer.end() - 2, outer.end());
  EXPECT_EQ(t.outer, ClosedRing(outer));
  ASSERT_EQ(t.holes.size(), glyphs.size());
  size_t points = 0, room = 0;
  for (size_t k = 0; k < glyphs.size(); ++k) {
    const Glyph& g = glyphs[k];
    EXPECT_EQ(t.holes[k].contour, ClosedRing(RectangleRing(g.r0, g.c0, g.r1, g.c1))) << k;
    points += t.holes[k].contour.size();
    room += t.holes[k].contour.capacity();
  }
  // Twice the points allows for a vector that grows by doubling. A hole has 5 to 13 points here,
  // so reserving the whole boundary for each of the 1020 holes would go far beyond this bound.
  EXPECT_LE(room, 2 * points);
  EXPECT_TRUE(AllZero(bitmap));
}

TEST(ContourTracing, LibraryBoundariesConvert) {
  // Regions detected by the library on a small image of smooth blobs.
  const int w = 40, h = 30;
  std::vector<unsigned char> pixels(w * h);
  // The sum stays between 128 - 80 = 48 and 128 + 80 = 208, so the cast to unsigned char neither
  // wraps nor clips.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      pixels[r * w + c] = static_cast<unsigned char>(
          128 + 60 * std::sin(c * 0.45) * std::cos(r * 0.5) + 20 * std::sin((r + c) * 1.3));
  auto image = peaklet_test::Grey(w, h, pixels);
  peaklet::PeakletParams params;
  params.min_size = 3;
  params.max_area = 0.5;
  params.min_margin = 5;
  std::vector<peaklet::BoundaryRegion> regions;
  {
    // The attachment lasts for the detection alone; the regions are declared outside this block
    // and are converted after it ends.
    peaklet_test::Attached attached(image, params);
    peaklet::peakletBoundaryEllRegions(params, false, regions);
  }
  // Without enough regions the loop below would pass while checking little or nothing.
  ASSERT_GT(regions.size(), 3u);
  auto bitmap = Bitmap(1026, 1026);
  for (const peaklet::BoundaryRegion& region : regions) {
    Traced t = Trace(bitmap, region.extboundary);
    ASSERT_EQ(t.result, 1);
    long long enclosed = TwiceArea(t.outer);
    for (const Hole& hole : t.holes) enclosed -= TwiceArea(hole.contour);
    EXPECT_EQ(enclosed, 2LL * region.area);
    for (const BoundaryPoint& p : t.outer) {
      // Equality with h and w is allowed: the corners below the last row and right of the last
      // column lie there.
      EXPECT_TRUE(p.row >= 0 && p.row <= h && p.col >= 0 && p.col <= w);
    }
    EXPECT_TRUE(AllZero(bitmap));
  }
}

// An empty boundary counts as a failure, result 0, and not as a region without contours.
TEST(ContourTracing, EmptyBoundaryGivesNothing) {
  auto bitmap = Bitmap(4, 4);
  Traced t = Trace(bitmap, {});
  EXPECT_EQ(t.result, 0);
  EXPECT_TRUE(t.outer.empty());
  EXPECT_TRUE(t.holes.empty());
}

TEST(ContourTracing, BitmapResizesToTheWindowInBothDimensions) {
  auto bitmap = Bitmap(1026, 1026);
  // The window is the region plus a one-pixel frame: 8 rows of 1998 pixels need 10 x 2000. The
  // bitmap is wide enough in neither case by area alone: 1026 columns are too few, so both
  // dimensions are set anew and the height shrinks to 10.
  Traced wide = Trace(bitmap, ExtBoundary(Mask(8, std::string(1998, '#'))));
  EXPECT_EQ(wide.result, 1);
  EXPECT_EQ(wide.outer.size(), 2u * (8 + 1998) + 1);
  EXPECT_EQ(bitmap.width, 2000);
  EXPECT_EQ(bitmap.height, 10);
  EXPECT_EQ(bitmap.data.size(), 2000u * 10);
  // Now the height is what does not fit: 1498 rows of 3 pixels need 1500 x 5, although the data of
  // the previous window was larger than that.
  Traced tall = Trace(bitmap, ExtBoundary(Mask(1498, std::string(3, '#'))));
  EXPECT_EQ(tall.result, 1);
  EXPECT_EQ(tall.outer.size(), 2u * (1498 + 3) + 1);
  EXPECT_EQ(bitmap.width, 5);
  EXPECT_EQ(bitmap.height, 1500);
  Traced small = Trace(bitmap, ExtBoundary({"##", "##"}));
  EXPECT_EQ(small.outer.size(), 9u);
  EXPECT_EQ(bitmap.width, 5);  // fits: size and stride stay
  EXPECT_EQ(bitmap.height, 1500);
  EXPECT_TRUE(AllZero(bitmap));
}

TEST(ContourTracing, ContourThatDoesNotCloseLeavesTheBitmapClean) {
  Contour broken = ExtBoundary({"###", "###"});
  // Indices 0 to 2 are the cracks above row 0 and index 3 is (0, -1), so index 4 is (0, 3).
  broken.erase(broken.begin() + 4);  // the right crack of row 0 is missing
  Contour broken_hole = ExtBoundary({"###", "#.#", "###"});
  // Three cracks above row 0, two beside it and (1, -1) come first, so the hole pixel (1, 1) fills
  // indices 6 to 9.
  broken_hole.erase(broken_hole.begin() + 6);  // one of the hole pixel's four cracks
  for (const Contour& ext : {broken, broken_hole}) {
    auto bitmap = Bitmap(1026, 1026);
    EXPECT_EQ(Trace(bitmap, ext).result, 0);
    EXPECT_TRUE(AllZero(bitmap));
  }
  // The thread's bitmap: a failed conversion, then a good one in the
  // same window traces correctly.
  std::vector<Hole> holes;
  Contour outer;
  // This overload takes no bitmap and works on the one kept for the calling thread, so both
  // conversions here share it.
  EXPECT_EQ(peaklet::convertExtBoundary2Contour(broken, outer, holes), 0);
  Contour ext = ExtBoundary({"##", "##"});
  // Emptied by hand for this overload; RegionContours, tested next, replaces what its outputs
  // held.
  outer.clear();
  holes.clear();
  EXPECT_EQ(peaklet::convertExtBoundary2Contour(ext, outer, holes), 1);
  EXPECT_EQ(outer,
            Corners({{0, 1}, {0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}}));
  EXPECT_TRUE(holes.empty());
}

TEST(ContourTracing, RegionContoursReplaceTheirOutputs) {
  // Stale content in both outputs, which must be gone after success as well as after failure.
  Contour outer = Corners({{9, 9}});
  std::vector<Hole> holes(3);
  ASSERT_TRUE(peaklet::RegionContours(ExtBoundary({"###", "#.#", "###"}), outer, holes));
  EXPECT_EQ(outer.size(), 13u);
  EXPECT_EQ(outer.front(), outer.back());
  ASSERT_EQ(holes.size(), 1u);
  EXPECT_EQ(holes[0].contour, Corners({{1, 1}, {1, 2}, {2, 2}, {2, 1}, {1, 1}}));
  Contour broken = ExtBoundary({"###", "###"});
  broken.erase(broken.begin() + 4);
  EXPECT_FALSE(peaklet::RegionContours(broken, outer, holes));
  EXPECT_TRUE(outer.empty());
  EXPECT_TRUE(holes.empty());
  EXPECT_FALSE(peaklet::RegionContours(Contour(), outer, holes));
  // The failure left the bitmap clean: the next region traces correctly.
  ASSERT_TRUE(peaklet::RegionContours(ExtBoundary({"##", "##"}), outer, holes));
  EXPECT_EQ(outer,
            Corners({{0, 1}, {0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}}));
}

// Threads converting at the same time each use a bitmap of their own: with
// one shared bitmap their counts would mix and the contours break.
TEST(ContourTracing, ThreadsConvertIndependently) {
  const std::vector<Mask> masks = {{"######", "#..#.#", "#..#.#", "######"},
                                   {"##.##", "#####", ".###.", "##.##"},
                                   {"#"},
                                   {"###", "#.#", "###", "#.#", "###"}};
  std::vector<Traced> expected;
  for (const Mask& mask : masks) {
    expected.push_back({0, {}, {}});
    expected.back().result = peaklet::convertExtBoundary2Contour(
        ExtBoundary(mask), expected.back().outer, expected.back().holes);
    ASSERT_EQ(expected.back().result, 1);
  }
  // One counter per thread, and the vector is not resized while they run, so no lock is needed.
  // The elements are int because vector<bool> packs its bits and neighbouring threads would then
  // write to the same memory.
  std::vector<int> mismatches(masks.size(), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < masks.size(); ++t) {
    // The index is captured by value because the loop changes t while the threads run. All else is
    // captured by reference and outlives them, as they are joined in this function.
    threads.emplace_back([&, t] {
      const Contour ext = ExtBoundary(masks[t]);
      for (int i = 0; i < 3000; ++i) {
        Contour outer;
        std::vector<Hole> holes;
        // The conversion runs first, and the hole counts are compared before the loop below
        // indexes both lists.
        bool same = peaklet::convertExtBoundary2Contour(ext, outer, holes) == 1 &&
                    outer == expected[t].outer && holes.size() == expected[t].holes.size();
        for (size_t h = 0; same && h < holes.size(); ++h)
          same = holes[h].contour == expected[t].holes[h].contour;
        mismatches[t] += !same;
      }
    });
  }
  // The joins make the counters' final values visible here, so they must come before the checks.
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < masks.size(); ++t) EXPECT_EQ(mismatches[t], 0) << "mask " << t;
}

TEST(ContourTracing, MalformedBoundariesStayInsideTheBitmap) {
  // Cracks that do not describe a region are traced as far as they go.
  const std::vector<Contour> cases = {Corners({{0, 0}}), Corners({{0, 0}, {0, 0}, {0, 0}}),
                                      Corners({{5, 5}, {-3, 9}, {0, 1}}),
                                      Corners({{0, 0}, {1, 1}, {2, 2}, {3, 3}})};
  for (const Contour& ext : cases) {
    auto bitmap = Bitmap(2, 2);
    // The result is ignored on purpose: what counts is that the bitmap is zero afterwards, also
    // where the points span more than its initial 2 x 2 cells.
    Trace(bitmap, ext);
    EXPECT_TRUE(AllZero(bitmap));
  }
}

// ---- Smoothing and simplification ------------------------------------------

namespace {

// The centre weight of the normalised kernel: 1 / sum of exp(-(k/s)^2 / 2).
double CentreWeight(double sigma, int half) {
  // For sigma 1 and half 3 the sum is 1 + 2 (0.6065 + 0.1353 + 0.0111) = 2.506, so the weight is
  // about 0.399.
  double sum = 0;
  for (int k = -half; k <= half; ++k) sum += std::exp(-0.5 * (k / sigma) * (k / sigma));
  return 1.0 / sum;
}

// A closed contour of n + 1 points, all at (0, 0) except point `at`, at
// column 1.
Contour Impulse(int n, int at) {
  // The index must lie strictly between 0 and n: the first and last points are the same corner,
  // and moving one of them would open the contour.
  Contour c(n + 1, BoundaryPoint{0, 0});
  c[at].col = 1;
  return c;
}

// The pairs are x, y, thus column before row, the reverse of Corners.
std::vector<Point> Points(std::vector<std::pair<float, float>> xy) {
  std::vector<Point> p;
  for (auto& v : xy) p.push_back({v.first, v.second});
  return p;
}

void ExpectPoints(const std::vector<Point>& actual, const std::vector<Point>& expected,
                  double tolerance) {
  // Stops just this helper, before it reads past the shorter vector; the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i].x, expected[i].x, tolerance) << i;
    EXPECT_NEAR(actual[i].y, expected[i].y, tolerance) << i;
  }
}

}  // namespace

TEST(ContourSmoothing, KernelWidthGrowsWithTheArea) {
  struct Case {
    double area;
    double sigma;
    int taps;
  };
  // The expected sigmas fit sqrt(area) / 30 with a floor of 1: 900 gives 30 / 30 = 1, 1000 gives
  // 31.62 / 30 = 1.054 and 8100 gives 90 / 30 = 3. The taps fit three sigmas to each side, rounded
  // down, plus the centre: 3.16 becomes 3, hence 7, and 9 gives 19.
  for (const Case& c : {Case{100, 1.0, 7}, Case{900, 1.0, 7}, Case{1000, 1.0540925533894598, 7},
                        Case{8100, 3.0, 19}}) {
    std::vector<Point> out;
    peaklet::smoothContour(Impulse(100, 50), out, c.area);
    ASSERT_EQ(out.size(), 101u);
    int touched = 0;
    // Smoothing a single 1 among zeros writes out the kernel itself, so the non-zero values number
    // its taps. With 100 points around, the 19 taps do not overlap themselves.
    for (const Point& p : out) touched += p.x != 0.0f;
    EXPECT_EQ(touched, c.taps) << c.area;
    EXPECT_NEAR(out[50].x, CentreWeight(c.sigma, c.taps / 2), 1e-7) << c.area;
    for (const Point& p : out) EXPECT_EQ(p.y, 0.0f);
  }
}

TEST(ContourSmoothing, OnePixelContourWrapsAround) {
  std::vector<Point> out;
  peaklet::smoothContour(Corners({{0, 1}, {0, 0}, {1, 0}, {1, 1}, {0, 1}}), out, 1.0);
  // The 7 taps go around the 4 distinct corners more than once; the repeated closing point must
  // not count as a fifth. With weights 0.3991, 0.2420, 0.0540 and 0.0044 at distances 0 to 3, the
  // first x collects distances 0, 1 and 3: 0.6455. The rest, 0.3545, is b.
  const float a = 0.6455195546f, b = 0.3544804454f;
  ExpectPoints(out, Points({{a, b}, {b, b}, {b, a}, {a, a}, {a, b}}), 1e-7);
  EXPECT_EQ(out.front().x, out.back().x);
  EXPECT_EQ(out.front().y, out.back().y);
}

TEST(ContourSmoothing, AppendsAndKeepsClosedContoursClosed) {
  std::vector<Point> out = Points({{9, 9}});
  // An empty contour adds nothing and leaves the earlier point in place.
  peaklet::smoothContour({}, out, 50);
  EXPECT_EQ(out.size(), 1u);
  auto bitmap = Bitmap(1026, 1026);
  Traced t = Trace(bitmap, ExtBoundary({"####.", "#..##", "#####"}));
  peaklet::smoothContour(t.outer, out, 12);
  ASSERT_EQ(out.size(), 1 + t.outer.size());
  EXPECT_EQ(out[1].x, out.back().x);
  EXPECT_EQ(out[1].y, out.back().y);
}

TEST(ContourDistance, PointsAndSegments) {
  Point a{0, 0}, b{4, 0}, same{0, 0};
  struct Case {
    Point p;
    double to_segment;
  };
  // The first point projects inside the segment. The next two project beyond its ends and are
  // measured to the nearer end, 3 across and 4 up, hence 5; the infinite line would give 4.
  for (const Case& c :
       {Case{{2, 3}, 3.0}, Case{{-3, 4}, 5.0}, Case{{7, 4}, 5.0}, Case{{4, 0}, 0.0}}) {
    Point p = c.p;
    EXPECT_DOUBLE_EQ(peaklet::Distance2Line(a, b, p), c.to_segment);
  }
  Point p{3, 4};
  EXPECT_DOUBLE_EQ(peaklet::Distance(a, p), 5.0);
  // With equal ends there is no direction to project on, and dividing by the zero length must be
  // avoided: the result is the distance to that one point.
  EXPECT_DOUBLE_EQ(peaklet::Distance2Line(a, same, p), 5.0);  // a degenerate segment
}

TEST(ContourSimplification, OnePixelSmoothedKeepsAllPoints) {
  std::vector<Point> smoothed;
  peaklet::smoothContour(Corners({{0, 1}, {0, 0}, {1, 0}, {1, 1}, {0, 1}}), smoothed, 1.0);
  std::vector<Point> simplified = smoothed;
  // The smoothed square has sides of 0.6455 - 0.3545 = 0.291, so its corners lie 0.291 / sqrt(2) =
  // 0.206 from the diagonal, just above the tolerance.
  peaklet::simplifyContour(simplified, 0.2);
  ExpectPoints(simplified, smoothed, 0.0);
}

TEST(ContourSimplification, SquareKeepsItsCorners) {
  auto square = Points({{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}, {0, 0}});
  // The edge midpoints lie at distance 0 from the line between their corners and go; the closing
  // point stays.
  peaklet::simplifyContour(square, 0.2);
  ExpectPoints(square, Points({{0, 0}, {2, 0}, {2, 2}, {0, 2}, {0, 0}}), 0.0);
}

TEST(ContourSimplification, DegenerateContoursStay) {
  for (auto points :
       {Points({{1, 2}, {3, 4}}), Points({{1, 1}, {1, 1}, {1, 1}, {1, 1}}), Points({})}) {
    auto before = points;
    peaklet::simplifyContour(points, 0.2);
    ExpectPoints(points, before, 0.0);
  }
}

TEST(ContourSimplification, DistanceEqualToToleranceIsDropped) {
  auto points = Points({{0, 0}, {1, 0.25f}, {2, 0}});
  std::vector<Point> kept;
  // 0.25 is exact in binary, so this tests the comparison itself: a point must lie farther than
  // the tolerance to be kept. The result tells whether points were added, and the two end points
  // are not among them.
  EXPECT_FALSE(peaklet::simplifySegment(points, 0, 2, 0.25, kept));
  EXPECT_TRUE(kept.empty());
  EXPECT_TRUE(peaklet::simplifySegment(points, 0, 2, 0.2499, kept));
  ExpectPoints(kept, Points({{1, 0.25f}}), 0.0);
  // Equal indices leave no points in between, so nothing is kept even at tolerance 0.
  EXPECT_FALSE(peaklet::simplifySegment(points, 1, 1, 0.0, kept));
}

TEST(ContourSimplification, SegmentsWrapAroundAndRecurse) {
  // From index 3 forward to index 1: the points 3, 4 and 0; the split is at
  // 0, and point 4 lies on the segment from 3 to 0.
  auto points = Points({{0, 3}, {4, 0}, {3, 0}, {0, 0}, {0, 1.5f}});
  std::vector<Point> kept;
  EXPECT_TRUE(peaklet::simplifySegment(points, 3, 1, 0.1, kept));
  ExpectPoints(kept, Points({{0, 3}}), 0.0);
  // Split at 3 (distance 2), then on the left at 2 and 1: left, split, right.
  auto zigzag = Points({{0, 0}, {1, 1}, {2, 0}, {3, 2}, {4, 0}});
  kept.clear();
  // Point 1 is just 0.28 from the segment 0 to 3, below the tolerance, but point 2 is 1.11 away
  // and splits it. Measured again from 0 to 2, point 1 is at distance 1 and stays.
  EXPECT_TRUE(peaklet::simplifySegment(zigzag, 0, 4, 0.5, kept));
  ExpectPoints(kept, Points({{1, 1}, {2, 0}, {3, 2}}), 0.0);
}
