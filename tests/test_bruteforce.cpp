// Checks of the reference computations in bruteforce.h on small cases worked
// out by hand, so that the detection oracle rests on verified ground.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/bruteforce.h"

namespace {

using namespace oracle;

std::vector<std::pair<int, int>> Points(const GreyImage& image, const std::vector<int>& positions) {
  std::vector<std::pair<int, int>> points;
  for (int p : positions) points.push_back({FramedRow(image, p), FramedCol(image, p)});
  return points;
}

TEST(BruteForceReplacement, InPlaceOrderDecides) {
  GreyImage image = MakeImage(5, 4, {5, 5, 5, 5, 5,  //
                                     5, 5, 1, 5, 5,  //
                                     0, 0, 3, 0, 0,  //
                                     0, 0, 0, 0, 0});
  EXPECT_EQ(ReplaceStrictExtrema(image), 1);
  EXPECT_EQ(image.pixels, MakeImage(5, 4, {5, 5, 5, 5, 5,  //
                                           5, 5, 3, 5, 5,  //
                                           0, 0, 3, 0, 0,  //
                                           0, 0, 0, 0, 0})
                              .pixels);
}

TEST(BruteForceReplacement, PeakBecomesSecondLargest) {
  GreyImage peak = MakeImage(3, 3, {0, 0, 0, 0, 9, 0, 0, 0, 0});
  EXPECT_EQ(ReplaceStrictExtrema(peak), 1);
  EXPECT_EQ(peak.pixels, std::vector<unsigned char>(9, 0));

  GreyImage pit = MakeImage(3, 3, {7, 6, 7, 8, 2, 4, 7, 5, 7});
  EXPECT_EQ(ReplaceStrictExtrema(pit), 1);
  EXPECT_EQ(Value(pit, 1, 1), 4);
}

TEST(BruteForceReplacement, LeavesTiesAndSmallImages) {
  GreyImage tie = MakeImage(3, 3, {0, 0, 0, 9, 9, 0, 0, 0, 0});
  EXPECT_EQ(ReplaceStrictExtrema(tie), 0);
  GreyImage flat = MakeImage(3, 2, {0, 9, 0, 0, 9, 0});
  EXPECT_EQ(ReplaceStrictExtrema(flat), 0);
  GreyImage thin = MakeImage(2, 3, {0, 0, 9, 0, 0, 0});
  EXPECT_EQ(ReplaceStrictExtrema(thin), 0);
  GreyImage shoulder = MakeImage(3, 3, {0, 9, 0, 0, 5, 0, 0, 0, 0});
  EXPECT_EQ(ReplaceStrictExtrema(shoulder), 0);
}

TEST(BruteForceComponent, TwoPixelColumn) {
  GreyImage image = MakeImage(3, 3,
                              {5, 9, 9,  //
                               5, 9, 5,  //
                               9, 5, 5});
  PixelSet set = Component(image, FramedIndex(image, 0, 0), 5);
  EXPECT_EQ(set.positions, (std::vector<int>{6, 11}));
  std::vector<int> cracks = Cracks(image, set);
  EXPECT_EQ(cracks, (std::vector<int>{1, 5, 7, 10, 12, 16}));
  EXPECT_EQ(Points(image, cracks),
            (std::vector<std::pair<int, int>>{{-1, 0}, {0, -1}, {0, 1}, {1, -1}, {1, 1}, {2, 0}}));
  EXPECT_EQ(Runs(image, set), (std::vector<PixelRun>{{0, 0, 0}, {1, 0, 0}}));
  Moments m = PixelMoments(image, set);
  EXPECT_DOUBLE_EQ(m.cx, 0.5);
  EXPECT_DOUBLE_EQ(m.cy, 1.0);
  EXPECT_DOUBLE_EQ(m.sxx, 1.0 / 12.0);
  EXPECT_DOUBLE_EQ(m.syy, 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(m.sxy, 0.0);

  EXPECT_TRUE(Component(image, FramedIndex(image, 0, 1), 5).positions.empty());
  EXPECT_EQ(Component(image, FramedIndex(image, 2, 2), 5).positions.size(), 3u);
  EXPECT_EQ(Component(image, FramedIndex(image, 2, 2), 9).positions.size(), 9u);
}

TEST(BruteForceComponent, OutsidePixelWithThreeInsideNeighbours) {
  GreyImage image = MakeImage(3, 2,
                              {0, 9, 0,  //
                               0, 0, 0});
  PixelSet set = Component(image, FramedIndex(image, 1, 1), 0);
  ASSERT_EQ(set.positions.size(), 5u);
  EXPECT_EQ(Cracks(image, set), (std::vector<int>{1, 3, 5, 7, 7, 7, 9, 10, 14, 16, 17, 18}));
  EXPECT_EQ(Runs(image, set), (std::vector<PixelRun>{{0, 0, 0}, {0, 2, 2}, {1, 0, 2}}));
}

TEST(BruteForceComponent, RingHasInnerCracks) {
  GreyImage image = MakeImage(4, 4,
                              {1, 1, 1, 1,  //
                               1, 9, 9, 1,  //
                               1, 9, 9, 1,  //
                               1, 1, 1, 1});
  PixelSet set = Component(image, FramedIndex(image, 3, 3), 1);
  EXPECT_EQ(set.positions.size(), 12u);
  EXPECT_EQ(Cracks(image, set).size(), 24u);
  EXPECT_EQ(
      Runs(image, set),
      (std::vector<PixelRun>{{0, 0, 3}, {1, 0, 0}, {1, 3, 3}, {2, 0, 0}, {2, 3, 3}, {3, 0, 3}}));
}

TEST(BruteForceMoments, SinglePixelAndBlock) {
  GreyImage image{8, 5, std::vector<unsigned char>(40, 9)};
  image.pixels[4 * 8 + 7] = 0;
  PixelSet one = Component(image, FramedIndex(image, 4, 7), 0);
  EXPECT_EQ(Points(image, Cracks(image, one)),
            (std::vector<std::pair<int, int>>{{3, 7}, {4, 6}, {4, 8}, {5, 7}}));
  Moments m = PixelMoments(image, one);
  EXPECT_DOUBLE_EQ(m.cx, 7.5);
  EXPECT_DOUBLE_EQ(m.cy, 4.5);
  EXPECT_DOUBLE_EQ(m.sxx, 1.0 / 12.0);
  EXPECT_DOUBLE_EQ(m.syy, 1.0 / 12.0);
  EXPECT_DOUBLE_EQ(m.sxy, 0.0);

  GreyImage block{3, 2, std::vector<unsigned char>(6, 0)};
  Moments b = PixelMoments(block, Component(block, FramedIndex(block, 0, 0), 0));
  EXPECT_DOUBLE_EQ(b.cx, 1.5);
  EXPECT_DOUBLE_EQ(b.cy, 1.0);
  EXPECT_DOUBLE_EQ(b.sxx, 0.75);
  EXPECT_DOUBLE_EQ(b.syy, 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(b.sxy, 0.0);

  GreyImage diagonal = MakeImage(2, 2, {0, 9, 9, 0});
  PixelSet both = Component(diagonal, FramedIndex(diagonal, 0, 0), 9);
  ASSERT_EQ(both.positions.size(), 4u);
  EXPECT_DOUBLE_EQ(PixelMoments(diagonal, both).sxy, 0.0);
  GreyImage tilted = MakeImage(2, 2, {0, 0, 9, 0});
  PixelSet ell = Component(tilted, FramedIndex(tilted, 0, 0), 0);
  // Centres (0.5, 0.5), (1.5, 0.5), (1.5, 1.5): mean (7/6, 5/6).
  EXPECT_DOUBLE_EQ(PixelMoments(tilted, ell).sxy,
                   (-2.0 / 3 * -1.0 / 3 + 1.0 / 3 * -1.0 / 3 + 1.0 / 3 * 2.0 / 3) / 3);
}

TEST(BruteForceProfile, RowOfThree) {
  GreyImage image = MakeImage(3, 1, {3, 1, 2});
  LevelProfile p = ProfileOf(image, FramedIndex(image, 0, 1));
  EXPECT_EQ(p.area[0], 0);
  EXPECT_EQ(p.area[1], 1);
  EXPECT_EQ(p.area[2], 2);
  EXPECT_EQ(p.area[3], 3);
  EXPECT_EQ(p.area[255], 3);
  EXPECT_EQ(p.border[0], 0);
  EXPECT_EQ(p.border[1], 4);
  EXPECT_EQ(p.border[2], 6);
  EXPECT_EQ(p.border[3], 8);
}

TEST(BruteForceProfile, BucketQueueMatchesFloodFills) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    int width = 1 + static_cast<int>(rng() % 9);
    int height = 1 + static_cast<int>(rng() % 9);
    int levels = 2 + static_cast<int>(rng() % 5);
    GreyImage image{width, height, {}};
    for (int i = 0; i < width * height; ++i) {
      image.pixels.push_back(static_cast<unsigned char>((rng() % levels) * 255 / (levels - 1)));
    }
    int root =
        FramedIndex(image, static_cast<int>(rng() % height), static_cast<int>(rng() % width));
    LevelProfile fast = ProfileOf(image, root);
    LevelProfile slow = ProfileByFloodFills(image, root);
    EXPECT_EQ(fast.area, slow.area) << "trial " << trial;
    EXPECT_EQ(fast.border, slow.border) << "trial " << trial;
  }
}

// A hand-made history: area and perimeter from level `lo` on.
LevelProfile History(int lo, const std::vector<int>& area, const std::vector<int>& border) {
  LevelProfile p;
  for (size_t i = 0; i < area.size(); ++i) {
    p.area[lo + i] = area[i];
    p.border[lo + i] = border[i];
  }
  return p;
}

Selection Settings(double min_margin, bool suppress) {
  Selection s;
  s.min_margin = min_margin;
  s.min_size = 5;
  s.max_area_pixels = 100;
  s.suppress = suppress;
  return s;
}

std::vector<std::tuple<int, int, int>> Triples(const std::vector<Threshold>& list) {
  std::vector<std::tuple<int, int, int>> out;
  for (const Threshold& t : list) out.emplace_back(t.threshold, t.start, t.margin);
  return out;
}

using Triple = std::tuple<int, int, int>;

TEST(BruteForceMarginMaxima, TwoPlateaus) {
  LevelProfile p = History(10, {10, 10, 10, 10, 10, 40, 40, 40, 40, 40, 40},
                           {12, 12, 12, 12, 12, 26, 26, 26, 26, 26, 26});
  EXPECT_EQ(MarginAt(p, Settings(2, false), 10, 20), 5);
  EXPECT_EQ(MarginAt(p, Settings(2, false), 13, 20), 2);
  EXPECT_EQ(MarginAt(p, Settings(2, false), 15, 20), 5);
  EXPECT_EQ(Triples(MarginMaximaThresholds(p, Settings(2, false), 10, 20)),
            (std::vector<Triple>{{12, 10, 5}, {17, 15, 5}}));
  EXPECT_EQ(Triples(MarginMaximaThresholds(p, Settings(2, true), 10, 20)),
            (std::vector<Triple>{{12, 10, 5}, {17, 15, 5}}));
  Selection small = Settings(2, false);
  small.max_area_pixels = 39;
  EXPECT_EQ(Triples(MarginMaximaThresholds(p, small, 10, 20)), (std::vector<Triple>{{12, 10, 5}}));
}

TEST(BruteForceMarginMaxima, SuppressionMergesSlowGrowth) {
  LevelProfile p = History(10, {10, 10, 10, 11, 11, 11, 11, 11, 11, 11, 11},
                           {1, 1, 1, 50, 50, 50, 50, 50, 50, 50, 50});
  EXPECT_EQ(Triples(MarginMaximaThresholds(p, Settings(1, false), 10, 20)),
            (std::vector<Triple>{{11, 10, 3}, {16, 13, 7}}));
  EXPECT_EQ(Triples(MarginMaximaThresholds(p, Settings(1, true), 10, 20)),
            (std::vector<Triple>{{15, 10, 10}}));
}

TEST(BruteForceMarginMaxima, SuppressionDropsOverlapping) {
  LevelProfile p = History(10, {10, 10, 10, 10, 13, 14, 20, 30, 30, 30, 30},
                           {5, 3, 15, 4, 100, 100, 100, 100, 100, 100, 100});
  EXPECT_EQ(Triples(MarginMaximaThresholds(p, Settings(1, false), 10, 20)),
            (std::vector<Triple>{{13, 10, 6}, {14, 12, 5}, {17, 14, 6}}));
  EXPECT_EQ(Triples(MarginMaximaThresholds(p, Settings(1, true), 10, 20)),
            (std::vector<Triple>{{13, 10, 6}, {17, 14, 6}}));
}

TEST(BruteForceMarginMaxima, RelativeMarginAtLevelZero) {
  // First (not inverted) pass of a region living from level 0: M / level is
  // infinite at 0.
  LevelProfile p = History(0, {10, 20, 30, 40}, {4, 4, 4, 4});
  Selection s = Settings(1.5, false);
  s.relative = true;
  EXPECT_EQ(Triples(MarginMaximaThresholds(p, s, 0, 3)), (std::vector<Triple>{{0, 0, 1}}));
  s.inverted = true;  // 1 / 255 is below 1.5
  EXPECT_TRUE(MarginMaximaThresholds(p, s, 0, 3).empty());
}

TEST(BruteForceIsophote, RegularSteps) {
  LevelProfile p;
  p.area.fill(50);
  EXPECT_EQ(Triples(IsophoteThresholds(p, Settings(10, false), 0, 40)),
            (std::vector<Triple>{{6, 1, 10}, {16, 11, 10}, {26, 21, 10}}));
  EXPECT_EQ(IsophoteThresholds(p, Settings(0.5, false), 0, 4).size(), 2u);
}

TEST(BruteForceGrowthRate, BestWindowAndUncertainLastWindow) {
  LevelProfile p = History(10, {10, 12, 20, 21, 22}, {4, 4, 4, 4, 4});
  std::vector<std::vector<Threshold>> outcomes =
      GrowthRateAlternatives(p, Settings(2, false), 10, 14, TopAreaRange(p, 10, 14));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(Triples(outcomes[0]), (std::vector<Triple>{{11, 10, 2}}));

  p.area[14] = 40;  // a dead record may hold anything from 21 to 40 at level 14
  outcomes = GrowthRateAlternatives(p, Settings(2, false), 10, 14, TopAreaRange(p, 10, 14));
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(Triples(outcomes[0]), (std::vector<Triple>{{13, 12, 2}}));
  EXPECT_EQ(Triples(outcomes[1]), (std::vector<Triple>{{11, 10, 2}}));
}

TEST(BruteForceAreaOverlap, SelectsLocalMaximumOfMargins) {
  LevelProfile p = History(10, {10, 10, 10, 20, 20}, {4, 4, 4, 4, 4});
  EXPECT_EQ(Triples(AreaOverlapThresholds(p, Settings(1, false), 10, 14, true, true)),
            (std::vector<Triple>{{11, 10, 2}}));
  std::vector<std::vector<Threshold>> outcomes =
      AreaOverlapAlternatives(p, Settings(1, false), 10, 14, TopAreaRange(p, 10, 14));
  ASSERT_EQ(outcomes.size(), 1u);  // the area at 14 is 20 for sure: above min_size, fits
  EXPECT_EQ(Triples(outcomes[0]), (std::vector<Triple>{{11, 10, 2}}));
  p.area[14] = 200;  // anything from 20 to 200: fits or not, the selection stays
  outcomes = AreaOverlapAlternatives(p, Settings(1, false), 10, 14, TopAreaRange(p, 10, 14));
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(Triples(outcomes[1]), (std::vector<Triple>{{11, 10, 2}}));
}

TEST(BruteForceAreaOverlap, SingleLevelLife) {
  LevelProfile p = History(10, {30}, {20});
  EXPECT_EQ(Triples(AreaOverlapThresholds(p, Settings(0.5, false), 10, 10, true, true)),
            (std::vector<Triple>{{10, 10, 0}}));
  EXPECT_TRUE(AreaOverlapThresholds(p, Settings(1, false), 10, 10, true, true).empty());
  EXPECT_TRUE(AreaOverlapThresholds(p, Settings(0.5, false), 10, 10, false, true).empty());
}

// Region growing followed by hand on the row 0 5 1 0 3 2 0 with min_size 2
// (a record from two pixels on), margin 3, margin maxima, perimeter
// criterion:
// - level 0: the pixels in columns 0, 3 and 6 stay single;
// - level 1: column 2 joins column 3: record A, root in column 3;
// - level 2: column 5 joins column 6: record B, root in column 6;
// - level 3: column 4 meets A and B, both of area 2 before the level; A is
//   found first (to the left) and survives; B dies after two levels of life,
//   which a margin of 3 does not allow: released without thresholds;
// - level 5: column 1 joins A and the single pixel of column 0.
TEST(BruteForceGrowth, RowWithTwoRecords) {
  GreyImage image = MakeImage(7, 1, {0, 5, 1, 0, 3, 2, 0});
  Selection s = Settings(3, false);
  s.min_size = 2;
  s.max_area_pixels = 7;
  std::vector<GrowthRecord> records = GrowRegions(image, s, 0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].lo, 1);
  EXPECT_EQ(records[0].hi, 5);
  EXPECT_EQ(records[0].root, FramedIndex(image, 0, 3));
  EXPECT_EQ(records[0].parent, -1);
  EXPECT_EQ(records[0].final_area, 7);
  EXPECT_EQ(records[1].lo, 2);
  EXPECT_EQ(records[1].hi, 3);
  EXPECT_EQ(records[1].root, FramedIndex(image, 0, 6));
  EXPECT_EQ(records[1].final_area, 2);
  EXPECT_TRUE(records[1].thresholds.empty());
  EXPECT_EQ(records[1].label, -1);
  // A has areas 2, 2, 5, 5, 7 and perimeters 6, 6, 12, 12, 16 at the levels
  // 1..5. From 1 the window of 3 levels grows by 3 < 6 and runs to the end:
  // margin 4, the only candidate; threshold 1 + 4/2 = 3 with area 5.
  EXPECT_EQ(Triples(records[0].thresholds), (std::vector<Triple>{{3, 1, 4}}));
  EXPECT_EQ(records[0].label, 0);
}

// The rows 9 9 7 7 / 0 0 7 9 with min_size 1: record A (the two 0s) at level
// 0; at level 7 the pixels (0, 2) and (0, 3) make record B, then (1, 2)
// joins B (above, created at this level: area 0 before it) and A (left, area
// 2 before it): A survives and B dies at 7, the level it was created at.
// With margin 0.5 the margin-score method selects that level (margin
// trunc(1 - 0.5) = 0); detection does not report it.
TEST(BruteForceGrowth, DeathLevelThresholdsAreDropped) {
  GreyImage image = MakeImage(4, 2, {9, 9, 7, 7, 0, 0, 7, 9});
  Selection s = Settings(0.5, false);
  s.min_size = 1;
  s.max_area_pixels = 8;
  std::vector<GrowthRecord> plain = GrowRegions(image, s, 3, true);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].root, FramedIndex(image, 1, 0));
  EXPECT_EQ(plain[0].lo, 0);
  EXPECT_EQ(plain[0].hi, 9);
  EXPECT_EQ(plain[0].final_area, 8);
  EXPECT_EQ(plain[1].root, FramedIndex(image, 0, 2));
  EXPECT_EQ(plain[1].lo, 7);
  EXPECT_EQ(plain[1].hi, 7);
  EXPECT_EQ(plain[1].parent, 0);
  EXPECT_EQ(plain[1].final_area, 2);
  EXPECT_EQ(Triples(plain[1].thresholds), (std::vector<Triple>{{7, 7, 0}}));
  EXPECT_GE(plain[1].label, 0);

  std::vector<GrowthRecord> reported = GrowRegions(image, s, 3);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_TRUE(reported[1].thresholds.empty());
  EXPECT_EQ(reported[1].label, -1);
}

// The fills share one thread's visited marks: a fill on another image size,
// many fills, and the marks wrapping around leave every later component as a
// fill on fresh marks finds it. The expected sets are listed by hand.
TEST(BruteForceComponents, FillsOnSharedMarksStayIndependent) {
  GreyImage a = MakeImage(4, 3,
                          {1, 1, 5, 1,  //
                           5, 1, 5, 1,  //
                           1, 5, 5, 1});
  GreyImage b = MakeImage(2, 2, {0, 0, 0, 0});
  auto positions = [&a](std::vector<std::pair<int, int>> pixels) {
    std::vector<int> p;
    for (auto [r, c] : pixels) p.push_back(FramedIndex(a, r, c));
    std::sort(p.begin(), p.end());
    return p;
  };
  const std::vector<int> left = positions({{0, 0}, {0, 1}, {1, 1}});
  const std::vector<int> right = positions({{0, 3}, {1, 3}, {2, 3}});
  for (unsigned start : {0u, ~0u - 2, ~0u - 1, ~0u}) {
    // No stamp of an earlier fill may look like one of this round's.
    std::fill(ThreadFillMarks().stamp.begin(), ThreadFillMarks().stamp.end(), 0u);
    ThreadFillMarks().mark = start;
    for (int round = 0; round < 4; ++round) {
      EXPECT_EQ(Component(a, FramedIndex(a, 0, 0), 1).positions, left) << start << " " << round;
      EXPECT_EQ(Component(b, FramedIndex(b, 1, 1), 0).positions.size(), 4u) << start;
      EXPECT_EQ(Component(a, FramedIndex(a, 2, 3), 4).positions, right) << start << " " << round;
      EXPECT_TRUE(Component(a, FramedIndex(a, 2, 0), 0).positions.empty()) << start;
      EXPECT_EQ(Component(a, FramedIndex(a, 2, 0), 1).positions, positions({{2, 0}})) << start;
    }
  }
  PixelSet set = Component(a, FramedIndex(a, 0, 0), 1);
  Component(a, FramedIndex(a, 0, 3), 9);  // a later fill does not change an earlier set
  for (int p = 0; p < FramedSize(a); ++p)
    EXPECT_EQ(set.Has(p), std::binary_search(left.begin(), left.end(), p)) << p;
}

}  // namespace
