// Region output (peakletOutput.cpp): the records of the region and top-level
// drivers, their moments, runs and root pixels; and the text exports
// (peakletExport.cpp), by function and by format name.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "support/records.h"
#include "support/test_support.h"

using namespace peaklet;
using peaklet_test::Attached;
using peaklet_test::Grey;
using peaklet_test::StreamCapture;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The last argument is a bit mask: bit 0 asks for the first vector of the pair and bit 1 for the
// second, so 0 gives two empty vectors, 3 fills both and 2 fills only the second. The left half of
// the image holds a dark blob (10 on 200) and the right half a bright one (240 on 50), so each
// polarity has something to find.
TEST(TopLevelDrivers, PolarityBitsSelectTheVectors) {
  PeakletParams params;
  params.min_size = 1;
  params.max_area = 1.0;
  params.min_margin = 3;
  // A dark 2 x 2 blob on bright ground and a bright one on dark ground.
  auto image = Grey(8, 4, {200, 200, 200, 200, 50, 50,  50,  50,  //
                           200, 10,  10,  200, 50, 240, 240, 50,  //
                           200, 10,  10,  200, 50, 240, 240, 50,  //
                           200, 200, 200, 200, 50, 50,  50,  50});
  auto none = getRLEPeaklet(params, image.view(), 0);
  EXPECT_TRUE(none.first.empty() && none.second.empty());
  // Even a call that detects nothing must leave no image attached in the global once it returns.
  EXPECT_EQ(g_preprocessed_image, nullptr);

  auto both = getRLEPeaklet(params, image.view(), 3);
  ASSERT_FALSE(both.first.empty());
  ASSERT_FALSE(both.second.empty());

  // Sentinel timings: with bit 0 clear, the call below must carry what t_regions and t_output held
  // beforehand into the _plus fields, so 123 and 456 turn up there unchanged.
  g_peaklet_stats.t_regions = 123.0;
  g_peaklet_stats.t_output = 456.0;
  auto second = getRLEPeaklet(params, image.view(), 2);
  EXPECT_TRUE(second.first.empty());
  EXPECT_EQ(second.second.size(), both.second.size());
  EXPECT_EQ(g_peaklet_stats.t_regions_plus, 123.0);
  EXPECT_EQ(g_peaklet_stats.t_output_plus, 456.0);

  // The timing table goes to stdout, and it is printed even when the mask selects no polarity. The
  // rfind with position 0 is a "starts with" test, so nothing may be printed ahead of the table.
  params.verbose_level = 1;
  CaptureStdout();
  getRLEPeaklet(params, image.view(), 0);
  std::string table = GetCapturedStdout();
  EXPECT_EQ(table.rfind("\nPreprocessing        : ", 0), 0u);
  EXPECT_NE(table.find("Output             - : "), std::string::npos);
}

// Pixels count as unit squares, not as points: column 7, row 4 covers 7..8 by 4..5, which puts the
// centre at (7.5, 4.5) and gives a variance of 1/12 per axis. A block of 3 columns by 2 rows has
// 9/12 = 0.75 across and 4/12 = 1/3 down.
TEST(RegionOutput, MomentsOfPixelSquares) {
  double cx, cy, sxx, sxy, syy;
  RLE2Ellipse({{4, 7, 7}}, cx, cy, sxx, sxy, syy);
  EXPECT_DOUBLE_EQ(cx, 7.5);
  EXPECT_DOUBLE_EQ(cy, 4.5);
  EXPECT_DOUBLE_EQ(sxx, 1.0 / 12);
  EXPECT_DOUBLE_EQ(syy, 1.0 / 12);
  EXPECT_DOUBLE_EQ(sxy, 0.0);

  RLE2Ellipse({{0, 0, 2}, {1, 0, 2}}, cx, cy, sxx, sxy, syy);
  EXPECT_DOUBLE_EQ(cx, 1.5);
  EXPECT_DOUBLE_EQ(cy, 1.0);
  EXPECT_DOUBLE_EQ(sxx, 0.75);
  EXPECT_DOUBLE_EQ(syy, 1.0 / 3);
  EXPECT_NEAR(sxy, 0.0, 1e-15);

  // An L shape: (0,0), (1,0), (1,1) as (row, col); sxy = mean(dx * dy).
  RLE2Ellipse({{0, 0, 0}, {1, 0, 1}}, cx, cy, sxx, sxy, syy);
  EXPECT_DOUBLE_EQ(cx, (0.5 + 0.5 + 1.5) / 3);
  EXPECT_DOUBLE_EQ(cy, (0.5 + 1.5 + 1.5) / 3);
  // The expected covariance is computed from the pixel centres alone, because a unit square adds
  // variance but no covariance of its own. Here the products are 2/9, -1/9 and 2/9, so their mean
  // is 1/9.
  double mx = cx, my = cy;
  double xs[] = {0.5, 0.5, 1.5}, ys[] = {0.5, 1.5, 1.5}, cxy = 0;
  for (int i = 0; i < 3; ++i) cxy += (xs[i] - mx) * (ys[i] - my) / 3;
  EXPECT_NEAR(sxy, cxy, 1e-15);

  // With no runs the area is zero, and the moments come out as NaN rather than as zeros.
  RLE2Ellipse({}, cx, cy, sxx, sxy, syy);
  EXPECT_TRUE(std::isnan(cx) && std::isnan(sxx));
}

// Points are (row, column) and are consumed in pairs. Both columns lie just outside the run, so
// the pair 6 and 8 in row 4 gives the single pixel 7, and 1 and 5 in row 5 gives columns 2 to 4.
TEST(RegionOutput, RunsFromReducedBoundary) {
  std::vector<BoundaryPoint> reduced = {{4, 6}, {4, 8}, {5, 1}, {5, 5}, {6, 2}};
  std::vector<RLEItem> rle;
  ReducedBoundary2RLE(reduced, rle);
  ASSERT_EQ(rle.size(), 2u);  // the odd last point starts a run that never ends
  EXPECT_EQ(rle[0].row, 4);
  EXPECT_EQ(rle[0].col_first, 7);
  EXPECT_EQ(rle[0].col_last, 7);
  EXPECT_EQ(rle[1].col_first, 2);
  EXPECT_EQ(rle[1].col_last, 4);

  // A pair whose rows differ is reported on stdout but still yields a run, in the row of its start
  // point. The message shows the start column already moved inside (2 becomes 3), while the end
  // column is the raw 9; the run itself ends at 8.
  std::vector<BoundaryPoint> mismatch = {{3, 2}, {5, 9}};
  rle.clear();
  CaptureStdout();
  ReducedBoundary2RLE(mismatch, rle);
  EXPECT_EQ(GetCapturedStdout(), "error-start [3, 3] end [5, 9]\n");
  ASSERT_EQ(rle.size(), 1u);
  EXPECT_EQ(rle[0].row, 3);
  EXPECT_EQ(rle[0].col_first, 3);
  EXPECT_EQ(rle[0].col_last, 8);
}

namespace {

// Sets only the margin and the runs. The moment fields stay at their defaults, so tests of code
// that reads them must call RLE2Ellipse first; exportAffVector gets by with the runs.
RLERegion RleRegion(int margin, std::vector<RLEItem> rle) {
  RLERegion r;
  r.margin = margin;
  r.rle = std::move(rle);
  return r;
}

// The fixed fields have distinct values, so that a swapped column shows up in the expected text:
// 33 appears in the first of the two position columns, and the untouched minimum_pos_y follows it
// as 0.
BoundaryRegion BoundaryRec(int label, int margin, std::vector<BoundaryPoint> points) {
  BoundaryRegion r;
  r.label = label;
  r.margin = margin;
  r.minimum_int = 7;
  r.threshold = 12;
  r.minimum_pos_x = 33;
  r.area = 5;
  r.border = 8;
  r.extboundary = std::move(points);
  return r;
}

}  // namespace

// The level 0 selects the GF header without the pointcross column; as this is a global, each test
// that depends on it sets it itself. Of the two affine variants only type 0 starts with a count,
// so type 1 writes nothing at all for an empty vector.
TEST(TextExport, EmptyVectors) {
  g_region_statistics = 0;
  std::vector<BoundaryRegion> b;
  std::vector<RLERegion> r;
  StreamCapture gf, bare, rle, aff0, aff1;
  EXPECT_EQ(exportBoundaryVectorGF(gf.file(), b), 0);
  EXPECT_EQ(exportBoundaryVector(bare.file(), b), 0);
  EXPECT_EQ(exportRLEVector(rle.file(), r), 0);
  EXPECT_EQ(exportAffVector(aff0.file(), r, 1.0, 0), 0);
  EXPECT_EQ(exportAffVector(aff1.file(), r, 1.0, 1), 0);
  EXPECT_EQ(gf.text(),
            "Format num reg_id mini thresh margin min_y min_x area border Pointset\n@\n");
  EXPECT_EQ(bare.text(), "0\n");
  EXPECT_EQ(rle.text(), "0\n");
  EXPECT_EQ(aff0.text(), "0\n");
  EXPECT_EQ(aff1.text(), "");
}

TEST(TextExport, SortsByMarginAndWritesEveryFormat) {
  g_region_statistics = 0;
  // Given in ascending margin order, so the output shows that the exporter sorts by descending
  // margin. Each line holds the number of runs, then row, first and last column for each run.
  std::vector<RLERegion> r = {RleRegion(5, {{0, 1, 1}}), RleRegion(9, {{4, 7, 9}})};
  StreamCapture rle;
  EXPECT_EQ(exportRLEVector(rle.file(), r), 0);
  EXPECT_EQ(rle.text(), "2\n1 4 7 9\n1 0 1 1\n");
  EXPECT_EQ(r[0].margin, 9);  // the caller's vector stays sorted

  // The GF export numbers the records after sorting, so label 4 with margin 6 becomes record 1.
  // Points are stored as (row, column) but written column first: {0, 1}, {2, 3} becomes "1 0 3 2".
  std::vector<BoundaryRegion> b = {BoundaryRec(3, 2, {{0, 1}, {2, 3}}), BoundaryRec(4, 6, {})};
  StreamCapture gf, bare;
  EXPECT_EQ(exportBoundaryVectorGF(gf.file(), b), 0);
  EXPECT_EQ(gf.text(),
            "Format num reg_id mini thresh margin min_y min_x area border Pointset\n"
            "1   4       7  12   6    33   0        5      8 0   \n"
            "2   3       7  12   2    33   0        5      8 2    1 0 3 2\n"
            "@\n");
  EXPECT_EQ(exportBoundaryVector(bare.file(), b), 0);
  EXPECT_EQ(bare.text(), "2\n0\n2 1 0 3 2\n");

  g_region_statistics = 1;
  // The export above has sorted b, so b[0] is now the record with label 4, and its centre must
  // appear in the first line.
  b[0].cx = 1.5;
  b[0].cy = 0.25;
  StreamCapture stats;
  exportBoundaryVectorGF(stats.file(), b);
  EXPECT_EQ(stats.text(),
            "Format num reg_id mini thresh margin min_y min_x pointcross area border Pointset\n"
            "1   4       7  12   6    33   0   1.5 0.25        5      8 0   \n"
            "2   3       7  12   2    33   0     0   0        5      8 2    1 0 3 2\n"
            "@\n");
  g_region_statistics = 0;
}

// Type 0 writes a square root of the moment matrix, sqrt(1/12) = 0.288675, and type 1 its inverse,
// 12. The scale multiplies the axes, so the inverse is divided by its square: a scale of 2 turns
// 12 into 3. The "-0" is the negated off-diagonal element of the 2 x 2 inverse and is part of the
// compared text.
TEST(TextExport, AffineEllipsesOfOnePixel) {
  std::vector<RLERegion> r = {RleRegion(3, {{4, 7, 7}})};
  StreamCapture aff0, aff1, scaled;
  exportAffVector(aff0.file(), r, 1.0, 0);
  EXPECT_EQ(aff0.text(), "1\n7.5 4.5 0.288675 0 0 0.288675 3\n");
  exportAffVector(aff1.file(), r, 1.0, 1);
  EXPECT_EQ(aff1.text(), "7.5 4.5 12 -0 12 3\n");
  exportAffVector(scaled.file(), r, 2.0, 1);
  EXPECT_EQ(scaled.text(), "7.5 4.5 3 -0 3 3\n");

  // A 1 x 3 run: sxx = 9/12, syy = 1/12, so A = diag(sqrt(0.75), sqrt(1/12)).
  std::vector<RLERegion> wide = {RleRegion(1, {{0, 0, 2}})};
  StreamCapture w;
  exportAffVector(w.file(), wide, 1.0, 0);
  EXPECT_EQ(w.text(), "1\n1.5 0.5 0.866025 0 0 0.288675 1\n");
}

TEST(TextExport, SingularEllipseThrowsAndEmptyRegionWritesNaN) {
  // A scale of 0 turns the matrix into zeros, which type 1 cannot invert.
  std::vector<RLERegion> r = {RleRegion(3, {{4, 7, 7}})};
  StreamCapture out;
  try {
    exportAffVector(out.file(), r, 0.0, 1);
    ADD_FAILURE() << "no exception";
  } catch (const utls::PreconditionViolation& e) {
    EXPECT_STREQ(e.what(), "Precondition violation: Inverse of singular matrix.\n");
  }
  // An empty region has NaN moments, and type 0, which needs no inverse, writes them and still
  // returns 0. The expected text also fixes the sign of the NaN as printf shows it.
  std::vector<RLERegion> empty = {RleRegion(2, {})};
  StreamCapture nan;
  EXPECT_EQ(exportAffVector(nan.file(), empty, 1.0, 0), 0);
  EXPECT_EQ(nan.text(), "1\n-nan -nan -nan -nan -nan -nan 2\n");
}

TEST(TextExport, OxfordEllipseOfOnePixelAndARun) {
  // One pixel at column 7, row 4: centre (7, 4); 4 M = I / 3, so a = c = 3.
  RLERegion pixel = RleRegion(3, {{4, 7, 7}});
  // OxfordEllipse reads the stored moments, not the runs, so they must be filled in first. It also
  // moves the centre by half a pixel, from (7.5, 4.5) to (7, 4), so that whole numbers denote
  // pixel centres.
  RLE2Ellipse(pixel.rle, pixel.cx, pixel.cy, pixel.sxx, pixel.sxy, pixel.syy);
  double e[5];
  ASSERT_TRUE(OxfordEllipse(pixel, 1.0, e));
  EXPECT_DOUBLE_EQ(e[0], 7.0);
  EXPECT_DOUBLE_EQ(e[1], 4.0);
  EXPECT_DOUBLE_EQ(e[2], 3.0);
  EXPECT_EQ(e[3], 0.0);
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is tested separately; a negative zero
  // would be printed as "-0".
  EXPECT_FALSE(std::signbit(e[3]));
  EXPECT_DOUBLE_EQ(e[4], 3.0);
  ASSERT_TRUE(OxfordEllipse(pixel, 2.0, e));  // axes twice as long
  EXPECT_DOUBLE_EQ(e[2], 0.75);
  // A tilted moment matrix: [a b; b c] (4 M) = I.
  Region tilted;
  // Here 4 M is [8 2; 2 4], and the three checks are entries of its product with the result: a =
  // 1/7, b = -1/14, c = 2/7.
  tilted.sxx = 2.0, tilted.sxy = 0.5, tilted.syy = 1.0;
  ASSERT_TRUE(OxfordEllipse(tilted, 1.0, e));
  EXPECT_NEAR(e[2] * 8.0 + e[3] * 2.0, 1.0, 1e-15);
  EXPECT_NEAR(e[2] * 2.0 + e[3] * 4.0, 0.0, 1e-15);
  EXPECT_NEAR(e[3] * 2.0 + e[4] * 4.0, 1.0, 1e-15);
  // Moments never computed, and scales whose square leaves the doubles.
  EXPECT_FALSE(OxfordEllipse(Region(), 1.0, e));
  // The square of 1e300 overflows to infinity and that of 1e-300 underflows to zero, so neither
  // leaves a usable ellipse.
  EXPECT_FALSE(OxfordEllipse(pixel, 1e300, e));
  EXPECT_FALSE(OxfordEllipse(pixel, 1e-300, e));
}

// The count on the second line covers all parts together (2 + 1 = 3). Sorting stays within a part:
// the margins come out as 9, 2, 5, not 9, 5, 2.
TEST(TextExport, OxfordFileHoldsEveryPartUnderOneCount) {
  std::vector<RLERegion> first = {RleRegion(2, {{0, 0, 0}}), RleRegion(9, {{4, 7, 9}})};
  std::vector<RLERegion> second = {RleRegion(5, {{1, 2, 2}})};
  for (auto* part : {&first, &second})
    for (RLERegion& r : *part) RLE2Ellipse(r.rle, r.cx, r.cy, r.sxx, r.sxy, r.syy);
  StreamCapture out, none;
  EXPECT_EQ(exportOxfordVectors(out.file(), {&first, &second}, 1.0), 0);
  // 1 x 3 run: 4 M = diag(3, 1/3).
  EXPECT_EQ(out.text(), "1.0\n3\n8 4 0.3333333333 0 3\n0 0 3 0 3\n2 1 3 0 3\n");
  EXPECT_EQ(first[0].margin, 9);  // each part sorted by margin, parts kept in order
  EXPECT_EQ(exportOxfordVectors(none.file(), {}, 1.0), 0);
  EXPECT_EQ(none.text(), "1.0\n0\n");
  // The square of 1e200 overflows. The empty output shows that the ellipses are checked before
  // even the header is written.
  StreamCapture refused;
  EXPECT_EQ(exportOxfordVectors(refused.file(), {&first}, 1e200), -2);
  EXPECT_EQ(refused.text(), "");
}

// These few bytes fit into the stream's buffer, so /dev/full reports its error only on a flush.
// The exporter therefore has to flush before it returns, or it would report success.
TEST(TextExport, FailedWritesAreReported) {
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::vector<RLERegion> r = {RleRegion(3, {{4, 7, 7}})};
  EXPECT_EQ(exportRLEVector(full, r), -1);
  std::fclose(full);
}

namespace {

// Dark blobs of several sizes on a brighter, uneven ground.
peaklet_test::GreyImage Blobs() {
  std::vector<unsigned char> pixels;
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x) {
      // The ground ranges from 120 to 159. The first blob is 3 x 4 pixels with values 24 to 29,
      // the second 6 x 6 with values 60 to 62; they do not touch, and both are darker than any
      // ground pixel. Pixels are appended row by row, as the tests index them.
      int v = 120 + (x * 7 + y * 3) % 40;
      if (x >= 2 && x < 5 && y >= 2 && y < 6) v = 20 + x + y;
      if (x >= 8 && x < 14 && y >= 5 && y < 11) v = 60 + (x + y) % 3;
      pixels.push_back(static_cast<unsigned char>(v));
    }
  return Grey(16, 12, pixels);
}

PeakletParams BlobParams() {
  // Shared by the tests below, so that separate detections on the same image can be compared
  // record by record.
  PeakletParams params;
  params.min_size = 2;
  params.max_area = 1.0;
  params.min_margin = 3;
  return params;
}

}  // namespace

TEST(RegionOutput, RootPixelIsTheDarkestPixelOfTheRegionAndRoundTrips) {
  const peaklet_test::GreyImage image = Blobs();
  auto regions = getRLEPeaklet(BlobParams(), image.view(), 1).first;
  ASSERT_FALSE(regions.empty());
  for (const RLERegion& r : regions) {
    // The record stores the root pixel as one index that depends on the image width, so the same
    // width must be used to decode it here and to encode it again below.
    const PixelXY root = RootPixel(r, image.width);
    bool inside = false;
    int darkest = 255;
    // Decodes the runs against the raw image, which checks the root pixel without relying on any
    // other field of the record.
    for (const RLEItem& run : r.rle) {
      inside |= run.row == root.y && run.col_first <= root.x && root.x <= run.col_last;
      for (int x = run.col_first; x <= run.col_last; ++x)
        darkest = std::min<int>(darkest, image.pixels[run.row * image.width + x]);
    }
    EXPECT_TRUE(inside) << records::Describe(r);
    const int value = image.pixels[root.y * image.width + root.x];
    EXPECT_EQ(value, darkest) << records::Describe(r);
    EXPECT_LE(value, r.minimum_int) << records::Describe(r);
    Region back;
    // A nonzero value beforehand shows that SetRootPixel clears minimum_pos_y instead of leaving
    // it alone.
    back.minimum_pos_y = 5;
    ASSERT_TRUE(SetRootPixel(back, root.x, root.y, image.width));
    EXPECT_EQ(back.minimum_pos_x, r.minimum_pos_x);
    EXPECT_EQ(back.minimum_pos_y, 0);
  }
}

TEST(RegionOutput, RootPixelsWhoseIndexDoesNotFitAreRefused) {
  // The index counts pixels in an image with a frame one pixel wide: (y + 1) * (width + 2) + x +
  // 1. Coordinates of -1 are therefore valid, and (3, 2) at width 10 gives 3 * 12 + 4 = 40. The 17
  // is a marker: a refused call must not change the record.
  Region r;
  r.minimum_pos_x = 17;
  EXPECT_FALSE(SetRootPixel(r, 0, int64_t{1} << 31, 10));
  EXPECT_FALSE(SetRootPixel(r, -(int64_t{1} << 33), 0, 10));
  EXPECT_EQ(r.minimum_pos_x, 17);
  ASSERT_TRUE(SetRootPixel(r, -1, -1, 10));  // the frame's corner
  EXPECT_EQ(r.minimum_pos_x, 0);
  EXPECT_EQ(RootPixel(r, 10).x, -1);
  EXPECT_EQ(RootPixel(r, 10).y, -1);
  ASSERT_TRUE(SetRootPixel(r, 3, 2, 10));
  EXPECT_EQ(r.minimum_pos_x, 3 * 12 + 4);
}

TEST(RegionOutput, BoundaryEllipseRecordsKeepTheRunsOfTheirMoments) {
  const peaklet_test::GreyImage image = Blobs();
  std::vector<RLERegion> rle;
  std::vector<BoundaryRegion> ell, plain;
  {
    // The region drivers take no image argument and work on the attached one, so they must run
    // while this object lives. The records are compared after the scope ends.
    Attached attached(image, BlobParams());
    peakletRLERegions(BlobParams(), false, rle);
    peakletBoundaryEllRegions(BlobParams(), false, ell);
    peakletBoundaryRegions(BlobParams(), false, plain);
  }
  ASSERT_FALSE(rle.empty());
  ASSERT_EQ(ell.size(), rle.size());
  ASSERT_EQ(plain.size(), rle.size());
  // Comparing by position also requires the drivers to deliver the regions in the same order. The
  // plain boundary driver leaves the runs empty.
  for (size_t i = 0; i < rle.size(); ++i) {
    EXPECT_TRUE(records::SameRuns(ell[i].rle, rle[i].rle)) << i;
    EXPECT_TRUE(records::SameMoments(ell[i], rle[i])) << i;
    EXPECT_TRUE(plain[i].rle.empty()) << i;
  }
}

TEST(TextExport, ByFormatNameWritesWhatTheNamedExportWrites) {
  g_region_statistics = 0;
  const peaklet_test::GreyImage image = Blobs();
  auto boundary = getBoundaryPeaklet(BlobParams(), image.view(), 1).first;
  auto rle = getRLEPeaklet(BlobParams(), image.view(), 1).first;
  ASSERT_FALSE(rle.empty());
  struct Case {
    const char* format;
    ExportSource source;
  } cases[] = {{"gf", ExportSource::Boundary},
               {"boundary", ExportSource::Boundary},
               {"rle", ExportSource::Runs},
               {"aff", ExportSource::Runs},
               {"ell", ExportSource::Runs}};
  // The scale of 2 rather than 1 would expose a scale that is not passed on. The names "aff" and
  // "ell" stand for types 0 and 1 of the same exporter.
  for (const Case& c : cases) {
    EXPECT_EQ(ExportSourceOf(c.format), c.source) << c.format;
    StreamCapture named, direct;
    std::string error;
    EXPECT_EQ(exportNamed(named.file(), c.format, boundary, rle, 2.0, error), 0) << c.format;
    EXPECT_EQ(error, "");
    const std::string f = c.format;
    if (f == "gf") exportBoundaryVectorGF(direct.file(), boundary);
    if (f == "boundary") exportBoundaryVector(direct.file(), boundary);
    if (f == "rle") exportRLEVector(direct.file(), rle);
    if (f == "aff" || f == "ell") exportAffVector(direct.file(), rle, 2.0, f == "aff" ? 0 : 1);
    EXPECT_EQ(named.text(), direct.text()) << c.format;
    EXPECT_FALSE(named.text().empty()) << c.format;
  }
  // Names are matched exactly, including case, and "oxford" is not among them although it has an
  // exporter of its own. An unknown name returns -3 and writes nothing.
  for (const char* unknown : {"json", "oxford", "", "GF"}) {
    EXPECT_EQ(ExportSourceOf(unknown), ExportSource::Unknown) << unknown;
    StreamCapture out;
    std::string error;
    EXPECT_EQ(exportNamed(out.file(), unknown, boundary, rle, 1.0, error), -3) << unknown;
    EXPECT_EQ(out.text(), "") << unknown;
  }
}

TEST(TextExport, ByFormatNameRefusesANonFiniteEllipseWritingNothing) {
  std::vector<BoundaryRegion> boundary;
  // The valid region has the higher margin and would be written first, so the empty output shows
  // that the ellipses are all checked before any output. The message names the region by its id,
  // 6, not by its position.
  std::vector<RLERegion> rle(2);
  rle[0].id = 4;
  rle[0].margin = 9;
  rle[0].rle = {{0, 0, 1}};
  RLE2Ellipse(rle[0].rle, rle[0].cx, rle[0].cy, rle[0].sxx, rle[0].sxy, rle[0].syy);
  rle[1].id = 6;  // moments never computed: all zero, a singular ellipse
  rle[1].rle = {{3, 3, 3}};
  for (const char* format : {"aff", "ell"}) {
    StreamCapture out;
    std::string error;
    EXPECT_EQ(exportNamed(out.file(), format, boundary, rle, 1.0, error), -2) << format;
    EXPECT_EQ(error, "the ellipse of region 6 is not finite") << format;
    EXPECT_EQ(out.text(), "") << format;
  }
  StreamCapture runs;  // the runs need no ellipse
  std::string error;
  EXPECT_EQ(exportNamed(runs.file(), "rle", boundary, rle, 1.0, error), 0);
  EXPECT_EQ(runs.text(), "2\n1 0 0 1\n1 3 3 3\n");
}

// The export by name writes the columns of the level it is given, whatever
// the thread's last attach left in g_region_statistics.
TEST(TextExport, ByFormatNameTakesTheStatisticsLevelItIsGiven) {
  const peaklet_test::GreyImage image = Blobs();
  auto boundary = getBoundaryPeaklet(BlobParams(), image.view(), 1).first;
  ASSERT_FALSE(boundary.empty());
  const std::string plain =
      "Format num reg_id mini thresh margin min_y min_x area border Pointset\n";
  const std::string with_stats =
      "Format num reg_id mini thresh margin min_y min_x pointcross area border Pointset\n";
  // The mixed pairs (0, 1) and (1, 0) are the telling ones: there, an export that followed the
  // global would choose the wrong header.
  for (int thread_level : {0, 1}) {
    for (int level : {0, 1}) {
      g_region_statistics = thread_level;
      StreamCapture named, direct;
      std::string error;
      std::vector<RLERegion> no_runs;
      EXPECT_EQ(exportNamed(named.file(), "gf", boundary, no_runs, 1.0, error, level), 0);
      exportBoundaryVectorGFWithStatistics(direct.file(), boundary, level);
      EXPECT_EQ(named.text(), direct.text()) << thread_level << " " << level;
      // Checked against the literal header too, since both exports could agree and still ignore
      // the level.
      EXPECT_EQ(named.text().rfind(level ? with_stats : plain, 0), 0u)
          << thread_level << " " << level;
    }
  }
  g_region_statistics = 0;
}

// MoveRootPixel sets what SetRootPixel sets, and where SetRootPixel refuses
// it throws with the pixel and the width, leaving the record as it was.
TEST(RegionOutput, MovingARootPixelWithoutAnIndexThrows) {
  // The fifth case, x = 2^30 - 8 and y = 2 at width 2^30, has the index 3 * (2^30 + 2) + 2^30 - 7
  // = 2^32 - 1, which exceeds an int. The third has y = -1, so the row term vanishes and the index
  // is just 2^30, which fits.
  struct Case {
    int64_t x, y;
    int width;
    const char* refusal;  // null: the index fits
  } cases[] = {
      {3, 2, 10, nullptr},
      {-1, -1, 10, nullptr},
      {(int64_t{1} << 30) - 1, -1, 1 << 30, nullptr},  // the frame row of a wide image
      {0, int64_t{1} << 31, 10,
       "The root pixel (0, 2147483648) of a region has no index in an image 10 pixels wide."},
      {(int64_t{1} << 30) - 8, 2, 1 << 30,
       "The root pixel (1073741816, 2) of a region has no index in an image 1073741824 pixels "
       "wide."},
      {-(int64_t{1} << 33), 0, 10,
       "The root pixel (-8589934592, 0) of a region has no index in an image 10 pixels wide."},
  };
  for (const Case& c : cases) {
    Region moved, set;
    // Both records start with the same markers, so the comparisons after the call hold for refused
    // cases only if neither function touched its record.
    moved.minimum_pos_x = set.minimum_pos_x = 17;
    moved.minimum_pos_y = set.minimum_pos_y = 5;
    const bool fits = SetRootPixel(set, c.x, c.y, c.width);
    EXPECT_EQ(fits, c.refusal == nullptr) << c.x << ", " << c.y;
    try {
      MoveRootPixel(moved, c.x, c.y, c.width);
      // Reached only when nothing was thrown, which is right just for the cases without a refusal
      // text.
      EXPECT_EQ(c.refusal, nullptr) << c.x << ", " << c.y;
    } catch (const PeakletError& e) {
      ASSERT_NE(c.refusal, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
    EXPECT_EQ(moved.minimum_pos_x, set.minimum_pos_x) << c.x << ", " << c.y;
    EXPECT_EQ(moved.minimum_pos_y, set.minimum_pos_y) << c.x << ", " << c.y;
    if (fits) {
      // Computed in 64 bits, so that the expected value itself cannot wrap for the wide image.
      EXPECT_EQ(moved.minimum_pos_x, (c.y + 1) * (int64_t{c.width} + 2) + c.x + 1);
      EXPECT_EQ(moved.minimum_pos_y, 0);
    }
  }
}
