// Region records, threshold selection, region growing and boundaries on
// hand-made records and images whose answers are worked out by hand.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "test_support.h"

using namespace peaklet;
using namespace utls;
using peaklet_test::Attached;
using peaklet_test::Grey;
using peaklet_test::GreyImage;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

struct Threshold {
  int threshold, start, margin;
  bool operator==(const Threshold& o) const {
    return threshold == o.threshold && start == o.start && margin == o.margin;
  }
};

std::ostream& operator<<(std::ostream& os, const Threshold& t) {
  return os << "{" << t.threshold << ", " << t.start << ", " << t.margin << "}";
}

// A dead record with a growth history: area_growth[i] and border_growth[i]
// belong to level lo + i.
class SyntheticRecord {
 public:
  SyntheticRecord(int lo, std::vector<int> area_growth, std::vector<int> border_growth) {
    std::fill(std::begin(storage_), std::end(storage_), 0);
    r_ = reinterpret_cast<s_region*>(storage_);
    r_->minimum_int = lo;
    r_->maximum_int = lo + static_cast<int>(area_growth.size()) - 1;
    for (size_t i = 0; i < area_growth.size(); ++i) {
      r_->area += area_growth[i];
      r_->area_hist[lo + i] = area_growth[i];
      r_->border_hist[lo + i] = border_growth[i];
    }
  }
  ~SyntheticRecord() {
    if (r_->thresholds) DestLL(r_->thresholds);
  }
  s_region* get() { return r_; }

  std::vector<Threshold> thresholds() const {
    std::vector<Threshold> out;
    if (!r_->thresholds) return out;
    for (void* e = FirstElmLL(r_->thresholds); IsElmLL(e); e = NextElmLL(e)) {
      auto* t = static_cast<s_thresh_def*>(e);
      out.push_back({t->threshold, t->start, t->margin});
      EXPECT_EQ(t->boundary, nullptr);
    }
    return out;
  }

 private:
  alignas(8) unsigned char storage_[sizeof(s_region)];
  s_region* r_;
};

s_thresh_par Params(int nms, int stability, double mm) {
  s_thresh_par p = {};
  p.min_size = 30;
  p.promote_packed = 120;
  p.max_area_pixels = 100000;
  p.min_margin = mm;
  p.min_areadiff = 0.2;
  p.suppress_multiple_thresholds = true;
  p.stability_method = stability;
  p.nms_method = nms;
  return p;
}

std::vector<Threshold> Select(SyntheticRecord& record, const s_thresh_par& p) {
  g_thresh_params = p;
  FastSetOptThresholds4StableRegion(record.get());
  return record.thresholds();
}

// Levels 10..40: area 100 at 10, +10 per level; perimeter 80, 80, 30, D13,
// 30, 30, ... so that the margin function reads 8, 8, 3, D13/10, 3, 3, ...
SyntheticRecord TwoPeaks(int perimeter_at_13) {
  std::vector<int> area(31, 10), border(31, 0);
  area[0] = 100;
  border[0] = 80;
  border[2] = -50;
  border[3] = perimeter_at_13 - 30;
  border[4] = 30 - perimeter_at_13;
  return SyntheticRecord(10, area, border);
}

}  // namespace

TEST(ThresholdParameters, DerivedFromParametersAndImage) {
  BAry* image = ConsFramedImage(10, 10);
  PeakletParams params;
  s_thresh_par p;
  struct Case {
    double max_area;
    int expected;
  } areas[] = {{0.01, 1},
               {0.5, 50},
               {1.0, 100},
               {5.0, 100},
               {0.0, 0},
               {-1, 0},
               {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const Case& c : areas) {
    params.max_area = c.max_area;
    PrepareThresholds(image, params, p, false);
    EXPECT_EQ(p.max_area_pixels, c.expected) << c.max_area;
  }
  struct SizeCase {
    int min_size, promote;
  } sizes[] = {{30, 120}, {50000, 40000}, {0, 0}, {1, 4}, {-5, 0}, {INT_MIN, 0}};
  for (const SizeCase& c : sizes) {
    params.min_size = c.min_size;
    PrepareThresholds(image, params, p, true);
    EXPECT_EQ(p.promote_packed, c.promote) << c.min_size;
    EXPECT_EQ(p.min_size, c.min_size);
    EXPECT_EQ(p.invert, 1);
  }
  params.relative = true;
  params.min_margin = 10;
  PrepareThresholds(image, params, p, false);
  EXPECT_DOUBLE_EQ(p.min_margin, 0.1);
  EXPECT_EQ(p.invert, 0);
  DestFramedImage(image);
}

TEST(RegionPool, RecordSizesAndLifetime) {
  EXPECT_EQ(RegionRecordSize(0), 2096u);
  EXPECT_EQ(RegionRecordSize(1), 6192u);
  for (int level : {2, 5, -1}) EXPECT_EQ(RegionRecordSize(level), 12336u);

  g_region_statistics = 1;
  InitRegionRecycling();
  EXPECT_EQ(regionSuballocator->element_size, 6192u);
  EXPECT_EQ(regionSuballocator->block_elements, 100u);
  g_region_statistics = 2;
  InitRegionRecycling();
  EXPECT_EQ(regionSuballocator->element_size, 6192u);  // an existing pool keeps its size

  s_LL* list = ConsLL();
  for (int i = 0; i < 3; ++i) {
    auto* r = static_cast<s_region*>(SuballocatorTake(regionSuballocator));
    r->thresholds = nullptr;
    LinkInsLastLLf(list, 12336, r);
  }
  uint64_t free_before = regionSuballocator->free_count;
  DestRegions(list);
  EXPECT_EQ(regionSuballocator->free_count, free_before + 3);
  DestRegionRecycling();
  EXPECT_EQ(regionSuballocator, nullptr);
  g_region_statistics = 0;
}

TEST(ThresholdSelection, MarginMaximaWithAndWithoutSuppression) {
  s_thresh_par p = Params(0, 0, 2.0);
  p.suppress_multiple_thresholds = false;
  auto plain = TwoPeaks(80);
  EXPECT_EQ(Select(plain, p), (std::vector<Threshold>{{15, 11, 8}, {17, 13, 8}, {38, 37, 3}}));

  p.suppress_multiple_thresholds = true;
  auto tie = TwoPeaks(80);  // overlapping, equal margins: the earlier stays
  EXPECT_EQ(Select(tie, p), (std::vector<Threshold>{{15, 11, 8}, {38, 37, 3}}));
  auto larger = TwoPeaks(90);  // the later has the larger margin
  EXPECT_EQ(Select(larger, p), (std::vector<Threshold>{{17, 13, 9}, {38, 37, 3}}));
}

TEST(ThresholdSelection, MarginMaximaRespectAreaAndLife) {
  auto record = TwoPeaks(80);
  s_thresh_par p = Params(0, 0, 2.0);
  p.min_size = 500;  // larger than the record: nothing, not even the running sums
  EXPECT_TRUE(Select(record, p).empty());
  EXPECT_EQ(record.get()->area_hist[11], 10);

  auto short_lived = TwoPeaks(80);  // lives 10..40: a margin of 31 never fits
  EXPECT_TRUE(Select(short_lived, Params(0, 0, 31.0)).empty());

  auto acceptable = TwoPeaks(80);
  p = Params(0, 0, 2.0);
  p.max_area_pixels = 200;  // 380 at level 38 is too large
  EXPECT_EQ(Select(acceptable, p), (std::vector<Threshold>{{15, 11, 8}}));
}

TEST(ThresholdSelection, RelativeMarginAtLevelZero) {
  // Lives 0..1 and grows beyond D at level 1: M(0) = 1 over P(0) = 0.
  SyntheticRecord record(0, {100, 100}, {40, 0});
  s_thresh_par p = Params(0, 0, 0.1);
  p.relative = true;
  EXPECT_EQ(Select(record, p), (std::vector<Threshold>{{0, 0, 1}}));
}

TEST(ThresholdSelection, UnknownMethodsSelectNothing) {
  auto record = TwoPeaks(80);
  CaptureStdout();
  EXPECT_TRUE(Select(record, Params(0, 4, 2.0)).empty());
  EXPECT_EQ(GetCapturedStdout(), "oops: unknown stability method\n");
  auto area = TwoPeaks(80);
  CaptureStdout();
  EXPECT_TRUE(Select(area, Params(3, -1, 2.0)).empty());
  EXPECT_EQ(GetCapturedStdout(), "oops: unknown stability method\n");
  auto nms = TwoPeaks(80);
  CaptureStdout();
  EXPECT_TRUE(Select(nms, Params(7, 0, 2.0)).empty());
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(ThresholdSelection, IsophoteSteps) {
  std::vector<int> growth(41, 10);
  growth[0] = 100;
  SyntheticRecord every10(0, growth, std::vector<int>(41, 0));
  EXPECT_EQ(Select(every10, Params(1, 0, 10.0)),
            (std::vector<Threshold>{{6, 1, 10}, {16, 11, 10}, {26, 21, 10}}));

  SyntheticRecord small(0, {2, 1, 1, 1, 1}, {6, 0, 0, 0, 0});  // area at most 6
  EXPECT_TRUE(Select(small, Params(1, 0, 1.0)).empty());
  std::vector<int> border(5, 0);
  SyntheticRecord unit(0, {100, 1, 1, 1, 1}, border);
  EXPECT_EQ(Select(unit, Params(1, 0, 0.5)),
            (std::vector<Threshold>{{1, 1, 1}, {2, 2, 1}}));  // d = 1: one level per step
  SyntheticRecord negative(0, {100, 1, 1, 1, 1}, border);
  EXPECT_EQ(Select(negative, Params(1, 0, -3.0)), (std::vector<Threshold>{{1, 1, 1}, {2, 2, 1}}));
  SyntheticRecord nan(0, {100, 1, 1, 1, 1}, border);
  EXPECT_TRUE(Select(nan, Params(1, 0, std::nan(""))).empty());
}

TEST(ThresholdSelection, LargestRelativeGrowth) {
  // Area 100 up to level 20, 200 from level 21: q = 1.0 first at L = 17.
  std::vector<int> growth(41, 0), border(41, 0);
  growth[0] = 100;
  growth[11] = 100;
  SyntheticRecord record(10, growth, border);
  EXPECT_EQ(Select(record, Params(2, 0, 4.0)), (std::vector<Threshold>{{19, 17, 4}}));

  SyntheticRecord flat(10, {100, 0, 0}, {40, 0, 0});
  EXPECT_EQ(Select(flat, Params(2, 0, 0.5)), (std::vector<Threshold>{{10, 10, 0}}));
  SyntheticRecord too_short(10, {100, 0, 0}, {40, 0, 0});
  EXPECT_TRUE(Select(too_short, Params(2, 0, 3.0)).empty());
}

TEST(ThresholdSelection, AreaOverlapSingleLevelLife) {
  SyntheticRecord below_one(50, {100}, {40});
  EXPECT_EQ(Select(below_one, Params(3, 0, 0.5)), (std::vector<Threshold>{{50, 50, 0}}));
  SyntheticRecord one(50, {100}, {40});
  EXPECT_TRUE(Select(one, Params(3, 0, 1.0)).empty());
}

TEST(ThresholdSelection, AreaOverlapPicksTheLongestStableInterval) {
  // Area 100 at 10..29, then +40 per level to 40; perimeter 40.
  std::vector<int> growth(31, 0), border(31, 0);
  growth[0] = 100;
  for (int i = 20; i <= 30; ++i) growth[i] = 40;
  border[0] = 40;
  SyntheticRecord record(10, growth, border);
  // Intervals: L = 10..29 end at 30, centred on (L + 30) / 2; the longest
  // (20 levels) is centred at 20, with score 20 - 5 = 15.
  EXPECT_EQ(Select(record, Params(3, 0, 5.0)), (std::vector<Threshold>{{20, 10, 15}}));
}

// ---- Region growing ----------------------------------------------------

namespace {

struct Grown {
  s_LL* list = nullptr;
  ~Grown() {
    if (list) {
      DestRegions(list);
      DestRegionRecycling();
    }
  }
  std::vector<s_region*> records() const {
    std::vector<s_region*> out;
    for (void* e = FirstElmLL(list); IsElmLL(e); e = NextElmLL(e))
      out.push_back(static_cast<s_region*>(e));
    return out;
  }
};

PeakletParams Small(int min_size, double min_margin) {
  PeakletParams p;
  p.min_size = min_size;
  p.min_margin = min_margin;
  p.max_area = 1.0;
  return p;
}

}  // namespace

TEST(RegionGrowing, TinyImagesGiveNoRecord) {
  PeakletParams params = Small(1, 1.0);
  for (const GreyImage& image : {Grey(1, 1, {7}), Grey(2, 2, {1, 2, 3, 4})}) {
    PeakletParams p = params;
    p.min_size = image.width * image.height + 1;
    if (image.width == 1) p.min_size = 1;  // a lone pixel is never promoted
    Attached attached(image, p);
    Grown g;
    g.list = GetPeaklet(g_preprocessed_image, p, false);
    EXPECT_TRUE(IsEmptyLL(g.list));
  }
}

// A record's list element is as large as the record the pool made, at every
// statistics level, so that copying the list copies whole records.
TEST(RegionGrowing, RecordElementsHaveTheSizeOfTheirRecords) {
  auto image = Grey(4, 4, {9, 9, 9, 9, 9, 1, 2, 9, 9, 3, 4, 9, 9, 9, 9, 9});
  for (int statistics : {0, 1, 2}) {
    PeakletParams params = Small(1, 1.0);
    params.region_statistics = statistics;
    Attached attached(image, params);
    Grown g;
    g.list = GetPeaklet(g_preprocessed_image, params, false);
    ASSERT_FALSE(IsEmptyLL(g.list));
    s_LL* copy = ConsCopyLL(g.list);
    void* c = FirstElmLL(copy);
    for (void* e = FirstElmLL(g.list); IsElmLL(e); e = NextElmLL(e), c = NextElmLL(c)) {
      EXPECT_EQ(HeaderOfElmLL(e)->size, RegionRecordSize(statistics));
      EXPECT_EQ(std::memcmp(c, e, sizeof(s_region)), 0);
    }
    DestLL(copy);
  }
}

TEST(RegionGrowing, ConstantImageHasOneRecordAtItsValue) {
  PeakletParams params = Small(5, 10.0);
  auto image = Grey(3, 3, std::vector<unsigned char>(9, 7));
  Attached attached(image, params);
  Grown g;
  g.list = GetPeaklet(g_preprocessed_image, params, false);
  auto records = g.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->minimum_int, 7);
  EXPECT_EQ(records[0]->maximum_int, 7);
  EXPECT_EQ(records[0]->minimum_pos, image.index(0, 0));
  EXPECT_EQ(records[0]->area, 9);
  EXPECT_EQ(records[0]->border, 12);
  EXPECT_EQ(records[0]->parent, nullptr);
  EXPECT_EQ(records[0]->thresholds, nullptr);  // the last region stays without thresholds
}

TEST(RegionGrowing, PromotionAtTheSecondPixelWhenSizeIsOne) {
  PeakletParams params = Small(1, 1.0);
  auto image = Grey(2, 1, {3, 8});
  Attached attached(image, params);
  Grown g;
  g.list = GetPeaklet(g_preprocessed_image, params, false);
  auto records = g.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->minimum_int, 8);
  EXPECT_EQ(records[0]->minimum_pos, image.index(0, 0));
  EXPECT_EQ(records[0]->area, 2);
  EXPECT_EQ(records[0]->border, 6);  // edges to the frame count
}

TEST(RegionGrowing, EqualRecordsMeetingLeftSurvives) {
  PeakletParams params = Small(1, 5.0);
  auto image = Grey(5, 1, {0, 0, 9, 0, 0});
  auto result = getRLEPeaklet(params, image.view(), 1);
  const RLERegion* left = nullptr;
  const RLERegion* right = nullptr;
  for (const RLERegion& r : result.first) {
    if (r.minimum_pos_x == image.index(0, 0)) left = &r;
    if (r.minimum_pos_x == image.index(0, 3)) right = &r;
  }
  ASSERT_TRUE(left && right);
  EXPECT_EQ(right->parent_label, left->label);
  EXPECT_EQ(right->maximum_int, 9);
  EXPECT_EQ(left->parent_label, -1);
}

TEST(RegionGrowing, ShortLivedRecordsAreReleasedUnevaluated) {
  // A record born at 20 meets the record of the left at level 29 or 30. An
  // unknown stability method makes every evaluation print one line.
  auto count_evaluations = [](unsigned char join, bool relative) {
    PeakletParams params = Small(2, 10.0);
    params.relative = relative;
    params.stability_method = 9;
    if (relative) params.min_margin = 500.0;  // 5 levels once divided by 100
    auto image = Grey(6, 1, {0, 0, 0, join, 20, 20});
    CaptureStdout();
    getRLEPeaklet(params, image.view(), 1);
    std::string out = GetCapturedStdout();
    return std::count(out.begin(), out.end(), '\n');
  };
  EXPECT_EQ(count_evaluations(29, false), 1);  // only the last region
  EXPECT_EQ(count_evaluations(30, false), 2);
  EXPECT_EQ(count_evaluations(29, true), 2);
}

TEST(RegionGrowing, ReleasedParentIsReportedAsNone) {
  // C (two zeros) is absorbed at level 10 by the larger P (the 9s) and kept.
  // P itself merges into G at 11, too young to be evaluated, and is
  // released; Q is created afterwards, at 100, and kept too. C must report
  // no parent, never Q's label.
  PeakletParams params = Small(1, 3.0);
  std::vector<unsigned char> row = {0,   0,  0, 0, 0, 0, 0, 0, 0, 0,  // G
                                    11,                               // joins G and P
                                    9,   9,  9, 9, 9,                 // P
                                    10,                               // joins P and C
                                    0,   0,                           // C
                                    200,                              // joins C and Q
                                    100, 100};                        // Q
  auto image = Grey(static_cast<int>(row.size()), 1, row);
  auto result = getRLEPeaklet(params, image.view(), 1);
  const RLERegion* c = nullptr;
  const RLERegion* q = nullptr;
  for (const RLERegion& r : result.first) {
    if (r.minimum_pos_x == image.index(0, 17)) c = &r;
    if (r.minimum_pos_x == image.index(0, 20)) q = &r;
  }
  ASSERT_TRUE(c && q);
  EXPECT_EQ(c->maximum_int, 10);
  EXPECT_EQ(c->parent_label, -1);
  EXPECT_NE(q->label, -1);
  EXPECT_EQ(q->parent_label, 0);  // G, the first record created
}

TEST(RegionGrowing, DeathLevelThresholdsAreNotReported) {
  // With a margin below 1 every selection method may pick a record's last
  // level; for a record that merged there, that level describes the merged
  // region. Every reported threshold of a record with a parent lies below
  // the level where it merged.
  PeakletParams params = Small(1, 0.5);
  auto image = Grey(6, 2, {3, 3, 9, 5, 5, 5, 3, 3, 9, 5, 5, 5});
  for (int nms = 0; nms < 4; ++nms) {
    params.nms_method = nms;
    auto result = getRLEPeaklet(params, image.view(), 3);
    for (const auto* side : {&result.first, &result.second})
      for (const RLERegion& r : *side) {
        if (r.parent_label < 0) continue;
        int level = side == &result.second ? 255 - r.threshold : r.threshold;
        EXPECT_LT(level, r.maximum_int) << "nms " << nms;
      }
  }
}

// ---- Boundaries --------------------------------------------------------

namespace {

// A hand-made region list over an attached image: one record per root with
// the given thresholds.
class HandRegions {
 public:
  HandRegions() {
    InitRegionRecycling();
    list_ = ConsLL();
  }
  ~HandRegions() {
    DestRegions(list_);
    DestRegionRecycling();
  }
  s_region* Add(int root, std::vector<int> levels) {
    auto* r = static_cast<s_region*>(SuballocatorTake(regionSuballocator));
    r->minimum_pos = root;
    r->minimum_int = levels.front();
    r->maximum_int = levels.back();
    r->thresholds = ConsLL();
    for (int level : levels) {
      s_thresh_def def = {level, level, 1, 0.0f, nullptr};
      InsLastLLf(r->thresholds, sizeof def, &def);
    }
    LinkInsLastLLf(list_, 12336, r);
    return r;
  }
  s_LL* list() { return list_; }

 private:
  s_LL* list_;
};

std::vector<std::pair<uint32_t, int>> Cracks(s_region* r, int nth) {
  auto* t = static_cast<s_thresh_def*>(NthElmLL(r->thresholds, nth));
  std::vector<std::pair<uint32_t, int>> out;
  if (!t->boundary) return out;
  for (const s_borderpixel& b : *t->boundary) out.push_back({b.pos, b.dir});
  return out;
}

// Cracks with equal positions in no particular order: sort by side too.
std::vector<std::pair<uint32_t, int>> Sorted(std::vector<std::pair<uint32_t, int>> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(Boundaries, OnePixelRegionHasFourSortedCracks) {
  PeakletParams params;
  auto image = Grey(4, 3, {9, 9, 9, 9, 9, 2, 9, 9, 9, 9, 9, 9});
  Attached attached(image, params);
  HandRegions regions;
  s_region* r = regions.Add(image.index(1, 1), {5});
  RegionBoundaries(g_preprocessed_image, regions.list());
  EXPECT_EQ(r->label, 0u);
  std::vector<std::pair<uint32_t, int>> expected = {{uint32_t(image.index(0, 1)), 1},
                                                    {uint32_t(image.index(1, 0)), 8},
                                                    {uint32_t(image.index(1, 2)), 2},
                                                    {uint32_t(image.index(2, 1)), 4}};
  EXPECT_EQ(Cracks(r, 1), expected);
  for (int L = 0; L < 256; ++L) EXPECT_EQ(g_thresholds[L], nullptr);
}

TEST(Boundaries, EdgeCracksAreCarriedOverAndPocketsCountPerSide) {
  // Column 0 is the region at level 10; at 20 it grows around (1, 2)... the
  // pixel (1, 1) at 30 stays outside with region pixels on three sides.
  PeakletParams params;
  auto image = Grey(3, 3,
                    {10, 20, 20,  //
                     10, 30, 20,  //
                     10, 10, 20});
  Attached attached(image, params);
  HandRegions regions;
  s_region* r = regions.Add(image.index(0, 0), {10, 20});
  RegionBoundaries(g_preprocessed_image, regions.list());
  auto at10 = Cracks(r, 1);
  auto at20 = Cracks(r, 2);
  auto left_edge = [&](const std::vector<std::pair<uint32_t, int>>& cracks) {
    int n = 0;
    for (auto& c : cracks) n += (c.first % (image.width + 2) == 0 && c.second == 8);
    return n;
  };
  EXPECT_EQ(left_edge(at10), 3);
  EXPECT_EQ(left_edge(at20), 3);
  int pocket = 0;
  for (auto& c : at20) pocket += c.first == uint32_t(image.index(1, 1));
  EXPECT_EQ(pocket, 4);  // (1,1) is surrounded on all four sides at level 20
  int three_sided = 0;
  for (auto& c : at10) three_sided += c.first == uint32_t(image.index(1, 1));
  EXPECT_EQ(three_sided, 2);        // left of it (1,0) and below it (2,1)
  EXPECT_EQ(at20.size(), 12u + 4);  // the frame all around, and the pocket
}

TEST(Boundaries, IncrementalEqualsFreshWalk) {
  PeakletParams params;
  std::vector<unsigned char> pixels(12 * 9);
  unsigned state = 12345;
  for (auto& v : pixels) v = (state = state * 1103515245u + 12345u) >> 24 & 0x7F;
  pixels[4 * 12 + 5] = 0;
  auto image = Grey(12, 9, pixels);
  int root = image.index(4, 5);
  std::vector<std::pair<uint32_t, int>> incremental, fresh;
  {
    Attached attached(image, params);
    HandRegions regions;
    s_region* r = regions.Add(root, {40, 60, 100});
    RegionBoundaries(g_preprocessed_image, regions.list());
    incremental = Cracks(r, 3);
  }
  {
    Attached attached(image, params);
    HandRegions regions;
    s_region* r = regions.Add(root, {100});
    RegionBoundaries(g_preprocessed_image, regions.list());
    fresh = Cracks(r, 1);
  }
  EXPECT_FALSE(fresh.empty());
  EXPECT_EQ(Sorted(incremental), Sorted(fresh));
}

TEST(Boundaries, ExtremeLevelsAreExact) {
  // Level 0 and level 255 get their own marks: the region of zeros at 0 and
  // the whole image at 255.
  PeakletParams params;
  auto image = Grey(3, 2, {0, 0, 255, 7, 0, 255});
  Attached attached(image, params);
  HandRegions regions;
  s_region* r = regions.Add(image.index(0, 0), {0, 255});
  RegionBoundaries(g_preprocessed_image, regions.list());
  auto at0 = Cracks(r, 1);
  // The zeros (0,0), (0,1), (1,1): 3 + 2 + 3 cracks.
  EXPECT_EQ(at0.size(), 8u);
  auto at255 = Cracks(r, 2);
  EXPECT_EQ(at255.size(), 10u);  // every frame crack of a 3 x 2 image
  for (auto& c : at255) {
    int row = c.first / 5 - 1, col = c.first % 5 - 1;
    EXPECT_TRUE(row == -1 || row == 2 || col == -1 || col == 3) << row << "," << col;
  }
}

TEST(Boundaries, NoThresholdsNoWork) {
  PeakletParams params;
  auto image = Grey(2, 2, {1, 2, 3, 4});
  Attached attached(image, params);
  HandRegions regions;
  s_region* r = regions.Add(image.index(0, 0), {1});
  DestLL(r->thresholds);
  r->thresholds = nullptr;
  EXPECT_EQ(SortRegionThresholds(regions.list()), 0);
  EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(r->label)), -1);
  RegionBoundaries(g_preprocessed_image, regions.list());
  EXPECT_EQ(r->thresholds, nullptr);
}
