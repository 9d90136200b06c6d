// Detection state, timing table, region output helpers and text exports.
#include <cmath>
#include <limits>

#include "test_support.h"

using namespace peaklet;
using peaklet_test::Attached;
using peaklet_test::Grey;
using peaklet_test::StreamCapture;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

const unsigned char kPixels[] = {1, 2, 3, 4, 5, 6};
const PeakletImage kGrey3x2 = {3, 2, 1, kPixels};

std::string RefusalOf(const PeakletParams& params, const PeakletImage& image) {
  try {
    peakletPrepareImage(params, image);
  } catch (const PeakletError& e) {
    return e.what();
  }
  peakletCleanup(false);
  return "";
}

}  // namespace

TEST(DetectionState, SecondAttachIsRefusedUntilCleanup) {
  PeakletParams params;
  peakletPrepareImage(params, kGrey3x2);
  BAry* attached = g_preprocessed_image;
  int cols = g_cols;
  EXPECT_EQ(RefusalOf(params, kGrey3x2),
            "Preprocessed image already assigned. Missing call to peakletCleanup?");
  BAry* other = ConsFramedImage(4, 4);
  EXPECT_THROW(peakletAttachImage(params, other), PeakletError);
  EXPECT_EQ(g_preprocessed_image, attached);
  EXPECT_EQ(g_cols, cols);
  peakletCleanup(false);
  EXPECT_EQ(g_preprocessed_image, nullptr);
  peakletAttachImage(params, other);  // takes ownership now
  EXPECT_EQ(g_preprocessed_image, other);
  EXPECT_EQ(g_cols, 6);
  peakletCleanup(false);
}

TEST(DetectionState, PrepareRefusalsNameTheCauseAndAttachNothing) {
  const unsigned char rgb[18] = {};
  struct Case {
    unsigned channels;
    int preprocess;
    const char* message;
  } cases[] = {
      {1, 1, "Preprocessing defined on one channel image!"},
      {3, 0, "No preprocessing defined on three channel image!"},
      {2, 1, "Unsupported number of colour channels!"},
      {4, 1, "Unsupported number of colour channels!"},
      {0, 0, "Unsupported number of colour channels!"},
      {3, 8, "Can't preprocess image."},
  };
  for (const Case& c : cases) {
    PeakletParams params;
    params.preprocess = c.preprocess;
    CaptureStdout();
    EXPECT_EQ(RefusalOf(params, {3, 2, c.channels, rgb}), c.message);
    GetCapturedStdout();
    EXPECT_EQ(g_preprocessed_image, nullptr);
  }
}

TEST(DetectionState, ImagesThatCannotBeFramedAreRefused) {
  PeakletParams params;
  EXPECT_NE(RefusalOf(params, {3, 2, 1, nullptr}), "");
  // Never read: the size is refused first.
  const unsigned char one = 0;
  EXPECT_NE(RefusalOf(params, {70000, 70000, 1, &one}), "");
  EXPECT_NE(RefusalOf(params, {0xFFFFFFFFu, 1, 1, &one}), "");
  EXPECT_EQ(g_preprocessed_image, nullptr);
  EXPECT_THROW(peakletAttachImage(params, nullptr), PeakletError);
}

TEST(DetectionState, EmptyImagesAreValid) {
  PeakletParams params;
  for (PeakletImage image : {PeakletImage{0, 5, 1, nullptr}, PeakletImage{5, 0, 1, nullptr}}) {
    auto result = getRLEPeaklet(params, image, 3);
    EXPECT_TRUE(result.first.empty());
    EXPECT_TRUE(result.second.empty());
  }
}

TEST(DetectionState, CleanupWithoutImageOnlyMovesTheEndStamp) {
  PeakletStats before = g_peaklet_stats;
  peakletCleanup(false);
  EXPECT_EQ(g_preprocessed_image, nullptr);
  EXPECT_GE(g_peaklet_stats.t_end, before.t_end);
  EXPECT_EQ(g_peaklet_stats.t_start, before.t_start);
  EXPECT_EQ(g_peaklet_stats.t_regions, before.t_regions);
}

TEST(DetectionState, AttachStampsAndReplacement) {
  PeakletParams params;
  peakletAttachImage(params, ConsFramedImage(3, 3));
  const PeakletStats& s = *peakletStats();
  EXPECT_EQ(s.replaced_pixels, 0);
  EXPECT_LT(s.t_preprocess - s.t_start, 0.01);
  EXPECT_LE(s.t_replace, s.t_histogram);
  EXPECT_LE(s.t_histogram, s.t_sort);
  EXPECT_LT(s.t_sort - s.t_replace, 0.01);
  peakletCleanup(false);

  params.replace_with_ext = true;
  const unsigned char peak[9] = {0, 0, 0, 0, 9, 0, 0, 0, 0};
  peakletPrepareImage(params, {3, 3, 1, peak});
  EXPECT_EQ(peakletStats()->replaced_pixels, 1);
  EXPECT_EQ(g_preprocessed_image->row_ptr[1][1], 0);
  peakletCleanup(false);
}

TEST(DetectionState, InversionTwiceRestoresAndOneChannelIsCopied) {
  PeakletParams params;
  Attached attached(Grey(3, 2, {1, 2, 3, 4, 5, 250}), params);
  BAry* image = g_preprocessed_image;
  EXPECT_EQ(image->row_ptr[1][2], 250);
  peakletInvertImage();
  EXPECT_EQ(image->row_ptr[0][0], 254);
  EXPECT_EQ(image->row_ptr[1][2], 5);
  peakletInvertImage();
  EXPECT_EQ(image->row_ptr[0][0], 1);
  EXPECT_EQ(image->row_ptr[1][2], 250);
}

TEST(DetectionState, DriversWithoutImageAreRefused) {
  PeakletParams params;
  std::vector<RLERegion> out;
  EXPECT_THROW(peakletRLERegions(params, false, out), PeakletError);
  EXPECT_THROW(peakletInvertImage(), PeakletError);
}

TEST(TimingTable, ExactLines) {
  PeakletStats s;
  s.t_start = 10.0;
  s.t_preprocess = 10.5;
  s.t_replace = 10.5;
  s.t_histogram = 10.5;
  s.t_sort = 10.5;
  s.t_regions_plus = 11.5;
  s.t_output_plus = 12.0;
  s.t_regions = 13.0;
  s.t_output = 14.0;
  s.t_end = 14.0;
  CaptureStdout();
  s.DumpTimeStats(false);
  EXPECT_EQ(GetCapturedStdout(),
            "\nPreprocessing        : 0.5000 sec (12.50 %)\n"
            "Replace peaklet      : 0.0000 sec ( 0.00 %)\n"
            "Histogram            : 0.0000 sec ( 0.00 %)\n"
            "Sort                 : 0.0000 sec ( 0.00 %)\n"
            "Peaklet and thresh + : 1.0000 sec (25.00 %)\n"
            "Output             + : 0.5000 sec (12.50 %)\n"
            "Total                : 4.0000 sec\n\n");
  CaptureStdout();
  s.DumpTimeStats(true);
  std::string both = GetCapturedStdout();
  EXPECT_NE(both.find("Output             + : 0.5000 sec (12.50 %)\n"
                      "Peaklet and thresh - : 1.0000 sec (25.00 %)\n"
                      "Output             - : 1.0000 sec (25.00 %)\n"
                      "Total                : 4.0000 sec\n\n"),
            std::string::npos);
}

TEST(TimingTable, ZeroTotalGivesDivisionResults) {
  PeakletStats s;
  CaptureStdout();
  s.DumpTimeStats(false);
  std::string text = GetCapturedStdout();
  EXPECT_NE(text.find("Preprocessing        : 0.0000 sec ("), std::string::npos) << text;
  EXPECT_NE(text.find("nan %)\nReplace peaklet      : 0.0000 sec ("), std::string::npos) << text;
  EXPECT_NE(text.find("Total                : 0.0000 sec\n\n"), std::string::npos);
}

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
  EXPECT_EQ(g_preprocessed_image, nullptr);

  auto both = getRLEPeaklet(params, image.view(), 3);
  ASSERT_FALSE(both.first.empty());
  ASSERT_FALSE(both.second.empty());

  g_peaklet_stats.t_regions = 123.0;
  g_peaklet_stats.t_output = 456.0;
  auto second = getRLEPeaklet(params, image.view(), 2);
  EXPECT_TRUE(second.first.empty());
  EXPECT_EQ(second.second.size(), both.second.size());
  EXPECT_EQ(g_peaklet_stats.t_regions_plus, 123.0);
  EXPECT_EQ(g_peaklet_stats.t_output_plus, 456.0);

  params.verbose_level = 1;
  CaptureStdout();
  getRLEPeaklet(params, image.view(), 0);
  std::string table = GetCapturedStdout();
  EXPECT_EQ(table.rfind("\nPreprocessing        : ", 0), 0u);
  EXPECT_NE(table.find("Output             - : "), std::string::npos);
}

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
  double mx = cx, my = cy;
  double xs[] = {0.5, 0.5, 1.5}, ys[] = {0.5, 1.5, 1.5}, cxy = 0;
  for (int i = 0; i < 3; ++i) cxy += (xs[i] - mx) * (ys[i] - my) / 3;
  EXPECT_NEAR(sxy, cxy, 1e-15);

  RLE2Ellipse({}, cx, cy, sxx, sxy, syy);
  EXPECT_TRUE(std::isnan(cx) && std::isnan(sxx));
}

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

RLERegion RleRegion(int margin, std::vector<RLEItem> rle) {
  RLERegion r;
  r.margin = margin;
  r.rle = std::move(rle);
  return r;
}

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
  std::vector<RLERegion> r = {RleRegion(5, {{0, 1, 1}}), RleRegion(9, {{4, 7, 9}})};
  StreamCapture rle;
  EXPECT_EQ(exportRLEVector(rle.file(), r), 0);
  EXPECT_EQ(rle.text(), "2\n1 4 7 9\n1 0 1 1\n");
  EXPECT_EQ(r[0].margin, 9);  // the caller's vector stays sorted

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
  std::vector<RLERegion> r = {RleRegion(3, {{4, 7, 7}})};
  StreamCapture out;
  try {
    exportAffVector(out.file(), r, 0.0, 1);
    ADD_FAILURE() << "no exception";
  } catch (const utls::PreconditionViolation& e) {
    EXPECT_STREQ(e.what(), "Precondition violation: Inverse of singular matrix.\n");
  }
  std::vector<RLERegion> empty = {RleRegion(2, {})};
  StreamCapture nan;
  EXPECT_EQ(exportAffVector(nan.file(), empty, 1.0, 0), 0);
  EXPECT_EQ(nan.text(), "1\n-nan -nan -nan -nan -nan -nan 2\n");
}

TEST(TextExport, OxfordEllipseOfOnePixelAndARun) {
  // One pixel at column 7, row 4: centre (7, 4); 4 M = I / 3, so a = c = 3.
  RLERegion pixel = RleRegion(3, {{4, 7, 7}});
  RLE2Ellipse(pixel.rle, pixel.cx, pixel.cy, pixel.sxx, pixel.sxy, pixel.syy);
  double e[5];
  ASSERT_TRUE(OxfordEllipse(pixel, 1.0, e));
  EXPECT_DOUBLE_EQ(e[0], 7.0);
  EXPECT_DOUBLE_EQ(e[1], 4.0);
  EXPECT_DOUBLE_EQ(e[2], 3.0);
  EXPECT_EQ(e[3], 0.0);
  EXPECT_FALSE(std::signbit(e[3]));
  EXPECT_DOUBLE_EQ(e[4], 3.0);
  ASSERT_TRUE(OxfordEllipse(pixel, 2.0, e));  // axes twice as long
  EXPECT_DOUBLE_EQ(e[2], 0.75);
  // A tilted moment matrix: [a b; b c] (4 M) = I.
  Region tilted;
  tilted.sxx = 2.0, tilted.sxy = 0.5, tilted.syy = 1.0;
  ASSERT_TRUE(OxfordEllipse(tilted, 1.0, e));
  EXPECT_NEAR(e[2] * 8.0 + e[3] * 2.0, 1.0, 1e-15);
  EXPECT_NEAR(e[2] * 2.0 + e[3] * 4.0, 0.0, 1e-15);
  EXPECT_NEAR(e[3] * 2.0 + e[4] * 4.0, 1.0, 1e-15);
  // Moments never computed, and scales whose square leaves the doubles.
  EXPECT_FALSE(OxfordEllipse(Region(), 1.0, e));
  EXPECT_FALSE(OxfordEllipse(pixel, 1e300, e));
  EXPECT_FALSE(OxfordEllipse(pixel, 1e-300, e));
}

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
  StreamCapture refused;
  EXPECT_EQ(exportOxfordVectors(refused.file(), {&first}, 1e200), -2);
  EXPECT_EQ(refused.text(), "");
}

TEST(TextExport, FailedWritesAreReported) {
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::vector<RLERegion> r = {RleRegion(3, {{4, 7, 7}})};
  EXPECT_EQ(exportRLEVector(full, r), -1);
  std::fclose(full);
}
