// Boundaries (boundary.cpp): the cracks of hand-made regions over small
// attached images.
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
