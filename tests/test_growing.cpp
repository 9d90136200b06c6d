// Region growing (getPeaklet.cpp, growRules.h) on images whose records are
// worked out by hand, and the pool the records come from.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "support/test_support.h"

using namespace peaklet;
using namespace utls;
using peaklet_test::Attached;
using peaklet_test::Grey;
using peaklet_test::GreyImage;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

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
