// Threshold selection (optThresh.cpp) on hand-made records whose answers are
// worked out by hand: the pass's selection parameters and every selection
// method.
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

// Holds the three numbers of a selected threshold, so that a whole selection can be compared and
// printed as one vector.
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
  // Both vectors need the same length, because border_growth is read at the indices of
  // area_growth. The life runs from lo to lo + size - 1, and the area is the sum of the growths:
  // 100 followed by thirty tens, starting at 10, gives levels 10..40 and area 400.
  SyntheticRecord(int lo, std::vector<int> area_growth, std::vector<int> border_growth) {
    // The zeroing must come first: the area is built up with +=, and the destructor and
    // thresholds() both test the list pointer for null.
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
  // The list that selection hangs on the record is released here, so a test must copy out what it
  // needs through thresholds() while the record lives.
  ~SyntheticRecord() {
    if (r_->thresholds) DestLL(r_->thresholds);
  }
  s_region* get() { return r_; }

  // Copies the list in its own order; a record without a list yields an empty vector, which is how
  // the tests recognise that nothing was selected.
  std::vector<Threshold> thresholds() const {
    std::vector<Threshold> out;
    if (!r_->thresholds) return out;
    for (void* e = FirstElmLL(r_->thresholds); IsElmLL(e); e = NextElmLL(e)) {
      auto* t = static_cast<s_thresh_def*>(e);
      out.push_back({t->threshold, t->start, t->margin});
      // Selection is expected to fill in the numbers alone and leave the boundary unset.
      EXPECT_EQ(t->boundary, nullptr);
    }
    return out;
  }

 private:
  alignas(8) unsigned char storage_[sizeof(s_region)];
  // Points into storage_ of this same object, so the record has to stay where it was built.
  s_region* r_;
};

// Fields not named here start at zero or false, relative among them. The area limit of 100000 is
// far above the records used below, so it has no effect until a test lowers it.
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
  // The parameters reach the selection through this global, so they have to be stored before the
  // call.
  g_thresh_params = p;
  FastSetOptThresholds4StableRegion(record.get());
  return record.thresholds();
}

// Levels 10..40: area 100 at 10, +10 per level; perimeter 80, 80, 30, D13,
// 30, 30, ... so that the margin function reads 8, 8, 3, D13/10, 3, 3, ...
SyntheticRecord TwoPeaks(int perimeter_at_13) {
  // The entries of border are changes from level to level, and the perimeter is their running sum.
  std::vector<int> area(31, 10), border(31, 0);
  area[0] = 100;
  border[0] = 80;
  border[2] = -50;
  // This change and the next cancel out: with 80 they are +50 and -50, a one-level spike from 30
  // to 80 and back at level 13.
  border[3] = perimeter_at_13 - 30;
  border[4] = 30 - perimeter_at_13;
  return SyntheticRecord(10, area, border);
}

}  // namespace

TEST(ThresholdParameters, DerivedFromParametersAndImage) {
  BAry* image = ConsFramedImage(10, 10);
  PeakletParams params;
  s_thresh_par p;
  // The image has 100 pixels, so a fraction of 0.5 becomes 50. Fractions above 1 are held at the
  // whole image, while negative values and NaN become 0.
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
  // The promotion size is four times min_size after clamping it to 0..10000: 30 gives 120 and
  // 50000 gives 40000. INT_MIN checks that the clamp precedes the multiplication, which would
  // overflow otherwise.
  struct SizeCase {
    int min_size, promote;
  } sizes[] = {{30, 120}, {50000, 40000}, {0, 0}, {1, 4}, {-5, 0}, {INT_MIN, 0}};
  for (const SizeCase& c : sizes) {
    params.min_size = c.min_size;
    PrepareThresholds(image, params, p, true);
    EXPECT_EQ(p.promote_packed, c.promote) << c.min_size;
    // The clamp applies to the promotion size alone; min_size itself passes through unchanged,
    // negative values included.
    EXPECT_EQ(p.min_size, c.min_size);
    EXPECT_EQ(p.invert, 1);
  }
  params.relative = true;
  // A relative margin is given in percent and stored as a fraction, so 10 becomes 0.1.
  params.min_margin = 10;
  PrepareThresholds(image, params, p, false);
  EXPECT_DOUBLE_EQ(p.min_margin, 0.1);
  EXPECT_EQ(p.invert, 0);
  DestFramedImage(image);
}

TEST(ThresholdSelection, MarginMaximaWithAndWithoutSuppression) {
  s_thresh_par p = Params(0, 0, 2.0);
  p.suppress_multiple_thresholds = false;
  auto plain = TwoPeaks(80);
  // A threshold lies half a margin, rounded down, above its start: 11 + 4 = 15, 13 + 4 = 17, 37 +
  // 1 = 38. Where equal margins follow one another, the last level is the start, hence 11 and not
  // 10; 37 is the last start whose margin of 3 still ends within the life, at 40.
  EXPECT_EQ(Select(plain, p), (std::vector<Threshold>{{15, 11, 8}, {17, 13, 8}, {38, 37, 3}}));

  p.suppress_multiple_thresholds = true;
  auto tie = TwoPeaks(80);  // overlapping, equal margins: the earlier stays
  // The intervals 11..19 and 13..21 share levels, so one has to go; 37..40 touches neither and
  // stays.
  EXPECT_EQ(Select(tie, p), (std::vector<Threshold>{{15, 11, 8}, {38, 37, 3}}));
  // A perimeter of 90 over a growth of 10 per level gives margin 9 at level 13, which beats the 8
  // at level 11.
  auto larger = TwoPeaks(90);  // the later has the larger margin
  EXPECT_EQ(Select(larger, p), (std::vector<Threshold>{{17, 13, 9}, {38, 37, 3}}));
}

TEST(ThresholdSelection, MarginMaximaRespectAreaAndLife) {
  auto record = TwoPeaks(80);
  s_thresh_par p = Params(0, 0, 2.0);
  p.min_size = 500;  // larger than the record: nothing, not even the running sums
  EXPECT_TRUE(Select(record, p).empty());
  // Level 11 would read 110 if the growths had been summed in place, so the unchanged 10 shows
  // that the record was turned away before that step.
  EXPECT_EQ(record.get()->area_hist[11], 10);

  auto short_lived = TwoPeaks(80);  // lives 10..40: a margin of 31 never fits
  EXPECT_TRUE(Select(short_lived, Params(0, 0, 31.0)).empty());

  auto acceptable = TwoPeaks(80);
  p = Params(0, 0, 2.0);
  // The area at the threshold is what counts: 150 at level 15 passes.
  p.max_area_pixels = 200;  // 380 at level 38 is too large
  EXPECT_EQ(Select(acceptable, p), (std::vector<Threshold>{{15, 11, 8}}));
}

TEST(ThresholdSelection, RelativeMarginAtLevelZero) {
  // Lives 0..1 and grows beyond D at level 1: M(0) = 1 over P(0) = 0.
  SyntheticRecord record(0, {100, 100}, {40, 0});
  // The ratio has a zero denominator at level 0, and the level must still be accepted.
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
  // Method 3 consults the stability method as well, so a bad value is reported there too.
  EXPECT_TRUE(Select(area, Params(3, -1, 2.0)).empty());
  EXPECT_EQ(GetCapturedStdout(), "oops: unknown stability method\n");
  auto nms = TwoPeaks(80);
  CaptureStdout();
  // With a valid stability method, an unknown selection method yields nothing and prints nothing.
  EXPECT_TRUE(Select(nms, Params(7, 0, 2.0)).empty());
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(ThresholdSelection, IsophoteSteps) {
  std::vector<int> growth(41, 10);
  growth[0] = 100;
  SyntheticRecord every10(0, growth, std::vector<int>(41, 0));
  // Starts are one step of 10 apart, and the threshold lies half a step above the start: 1 + 5 =
  // 6.
  EXPECT_EQ(Select(every10, Params(1, 0, 10.0)),
            (std::vector<Threshold>{{6, 1, 10}, {16, 11, 10}, {26, 21, 10}}));

  SyntheticRecord small(0, {2, 1, 1, 1, 1}, {6, 0, 0, 0, 0});  // area at most 6
  EXPECT_TRUE(Select(small, Params(1, 0, 1.0)).empty());
  std::vector<int> border(5, 0);
  SyntheticRecord unit(0, {100, 1, 1, 1, 1}, border);
  EXPECT_EQ(Select(unit, Params(1, 0, 0.5)),
            (std::vector<Threshold>{{1, 1, 1}, {2, 2, 1}}));  // d = 1: one level per step
  SyntheticRecord negative(0, {100, 1, 1, 1, 1}, border);
  // A negative margin behaves like 0.5: the step is raised to one level. A NaN margin, below,
  // selects nothing.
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
  // With a distance of 4, q(17) = (200 - 100) / 100 = 1.0. Levels 18 to 20 reach the same value,
  // but the first one wins, and the threshold is 17 + 4 / 2 = 19.
  EXPECT_EQ(Select(record, Params(2, 0, 4.0)), (std::vector<Threshold>{{19, 17, 4}}));

  // A margin of 0.5 truncates to a distance of 0, so q is 0 at the three levels and the first is
  // taken. With a distance of 3, the next case would need level 13, but its life ends at 12.
  SyntheticRecord flat(10, {100, 0, 0}, {40, 0, 0});
  EXPECT_EQ(Select(flat, Params(2, 0, 0.5)), (std::vector<Threshold>{{10, 10, 0}}));
  SyntheticRecord too_short(10, {100, 0, 0}, {40, 0, 0});
  EXPECT_TRUE(Select(too_short, Params(2, 0, 3.0)).empty());
}

TEST(ThresholdSelection, AreaOverlapSingleLevelLife) {
  // A single level spans an interval of length 0. That is enough for a minimum below one, but not
  // for a minimum of 1.
  SyntheticRecord below_one(50, {100}, {40});
  EXPECT_EQ(Select(below_one, Params(3, 0, 0.5)), (std::vector<Threshold>{{50, 50, 0}}));
  SyntheticRecord one(50, {100}, {40});
  EXPECT_TRUE(Select(one, Params(3, 0, 1.0)).empty());
}

TEST(ThresholdSelection, AreaOverlapPicksTheLongestStableInterval) {
  // Area 100 at 10..29, then +40 per level to 40; perimeter 40.
  std::vector<int> growth(31, 0), border(31, 0);
  growth[0] = 100;
  // Index 20 is level 30, as the record starts at 10. The 40 pixels added there equal the
  // perimeter, which ends the intervals begun at levels 10..29.
  for (int i = 20; i <= 30; ++i) growth[i] = 40;
  border[0] = 40;
  SyntheticRecord record(10, growth, border);
  // Intervals: L = 10..29 end at 30, centred on (L + 30) / 2; the longest
  // (20 levels) is centred at 20, with score 20 - 5 = 15.
  EXPECT_EQ(Select(record, Params(3, 0, 5.0)), (std::vector<Threshold>{{20, 10, 15}}));
}
