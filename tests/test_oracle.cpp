// Detection checked against brute force on a few hundred small images with
// few grey levels (plateaus, ties, the extreme levels 0 and 255), for every
// threshold selection method and stability criterion, both polarities, with
// and without the local extremum replacement and relative margins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "support/oracle_checks.h"
#include "support/oracle_images.h"

namespace {

using namespace oracle;

// The parameters of variant `k` of image `i` under one selection method.
// The stability criterion, the replacement and relative margins cycle
// through all their combinations; the rest is drawn at random.
PeakletParams VariantParams(int nms_method, int i, int k, int variants) {
  int combo = i * variants + k;
  std::mt19937 rng(static_cast<unsigned>(1000003 * nms_method + 7919 * i + k));
  PeakletParams p;
  p.nms_method = nms_method;
  p.stability_method = combo % 4;
  p.replace_with_ext = (combo / 4) % 2 == 1;
  p.relative = (combo / 8) % 2 == 1;
  p.suppress_multiple_thresholds = Pick(rng, 2) == 1;
  p.min_size = PickOf(rng, std::vector<int>{0, 1, 2, 5});
  p.max_area = PickOf(rng, std::vector<double>{0.05, 0.3, 0.6, 1.0, 1.0});
  p.min_areadiff = PickOf(rng, std::vector<double>{0.2, 0.0, 0.5});
  p.min_margin = p.relative ? PickOf(rng, std::vector<double>{10, 50, 100, 150, 199, 300})
                            : PickOf(rng, std::vector<double>{0.5, 1, 1.5, 2, 3, 5, 10});
  return p;
}

// What the runs exercised, so that the oracle is known not to be vacuous.
struct Coverage {
  int runs = 0;
  int failing = 0;
  int records = 0;
  int labels = 0;
  int inverted_records = 0;
  int multi_threshold_labels = 0;
  int with_parent = 0;
  int at_level_0 = 0;
  int at_level_255 = 0;
  int at_last_level = 0;  // reported at the record's maximum_int
  Tally tally;
};

void Count(const std::vector<RLERegion>& out, bool inverted, Coverage& c) {
  for (size_t i = 0; i < out.size(); ++i) {
    int level = inverted ? 255 - out[i].threshold : out[i].threshold;
    bool new_label = i == 0 || out[i].label != out[i - 1].label;
    c.records += 1;
    c.labels += new_label;
    c.inverted_records += inverted;
    c.at_level_0 += level == 0;
    c.at_level_255 += level == 255;
    c.at_last_level += level == out[i].maximum_int;
    c.with_parent += out[i].parent_label >= 0;
    c.multi_threshold_labels += !new_label && (i < 2 || out[i - 2].label != out[i].label);
  }
}

// Detects and checks one image; reports the first few failing runs of a test
// in full.
void RunCase(const GreyImage& image, const PeakletParams& params, const std::string& name,
             Coverage& c) {
  OracleOptions options;
  options.tally = &c.tally;
  Findings f;
  Detection d;
  try {
    d = RunDetection(params, ViewOf(image));
    CheckBothPasses(image, params, d, options, options, f);
  } catch (const std::exception& e) {
    Note(f, std::string("detection threw: ") + e.what());
  }
  c.runs += 1;
  Count(d.rle.first, false, c);
  Count(d.rle.second, true, c);
  if (f.count > 0 && ++c.failing <= 5) {
    ADD_FAILURE() << name << ": " << DescribeParams(params) << "\n"
                  << DescribeImage(image) << Summary(f);
  }
}

void Print(const char* what, const Coverage& c) {
  std::printf(
      "%s: %d runs, %d records (%d inverted), %d labels (%d with several thresholds, "
      "%d merged, %d open), %d with parent, %d at level 0, %d at level 255, %d at "
      "maximum_int\n",
      what, c.runs, c.records, c.inverted_records, c.labels, c.multi_threshold_labels,
      c.tally.merged, c.tally.open, c.with_parent, c.at_level_0, c.at_level_255, c.at_last_level);
}

class OracleByMethod : public testing::TestWithParam<int> {};

TEST_P(OracleByMethod, RegionsMatchBruteForce) {
  const int nms_method = GetParam();
  // One threshold per level and region under nms_method 1 with small
  // margins: fewer variants keep its runtime near that of the others.
  const int variants = nms_method == 1 ? 2 : 4;
  std::vector<GreyImage> images = OracleImages();
  Coverage c;
  for (size_t i = 0; i < images.size(); ++i) {
    for (int k = 0; k < variants; ++k) {
      RunCase(images[i], VariantParams(nms_method, static_cast<int>(i), k, variants),
              "image #" + std::to_string(i) + " variant " + std::to_string(k), c);
    }
  }
  Print(("nms_method " + std::to_string(nms_method)).c_str(), c);
  EXPECT_EQ(c.failing, 0) << "of " << c.runs << " runs";
  EXPECT_GT(c.records, 1000);
  EXPECT_GT(c.inverted_records, 300);
  EXPECT_GT(c.with_parent, 100);
  EXPECT_EQ(c.tally.selections, c.labels);
  if (nms_method != 2) {
    EXPECT_GT(c.multi_threshold_labels, 20);
  }
  if (nms_method >= 2) {
    EXPECT_GT(c.tally.open, 0);
  }
}

// The merge pass of threshold suppression needs regions that grow slowly
// through many levels; cones provide them.
TEST(OracleSuppression, MergedThresholdsOnCones) {
  std::mt19937 rng(314159);
  Coverage c;
  for (int i = 0; i < 120; ++i) {
    GreyImage image = Cone(rng);
    PeakletParams params;
    params.nms_method = 0;
    params.stability_method = i % 2;
    params.relative = i % 5 == 4;
    params.min_margin = params.relative ? 150 : PickOf(rng, std::vector<double>{1, 2, 3, 5});
    params.min_size = Pick(rng, 6);
    params.max_area = 1.0;
    RunCase(image, params, "cone #" + std::to_string(i), c);
  }
  Print("cones", c);
  EXPECT_EQ(c.failing, 0) << "of " << c.runs << " runs";
  EXPECT_GT(c.tally.merged, 0);
}

// Margins below 1 and 2 allow thresholds at the levels 0 and 255, where the
// whole image or the pixels of value 0 form the region.
TEST(OracleExtremeLevels, ThresholdsAtZeroAndFullScale) {
  std::mt19937 rng(2718);
  std::vector<Coverage> by_method(4);
  for (int i = 0; i < 800; ++i) {
    std::vector<int> near_ends = {0, 1, 2, 128, 253, 254, 255};
    std::shuffle(near_ends.begin(), near_ends.end(), rng);
    near_ends.resize(2 + Pick(rng, 4));
    GreyImage image{1 + Pick(rng, 12), 1 + Pick(rng, 12), {}};
    for (int p = 0; p < image.width * image.height; ++p) {
      image.pixels.push_back(static_cast<unsigned char>(PickOf(rng, near_ends)));
    }
    PeakletParams params;
    params.nms_method = i % 4;
    params.stability_method = (i / 4) % 4;
    params.relative = (i / 16) % 2 == 1;
    params.replace_with_ext = (i / 32) % 2 == 1;
    params.suppress_multiple_thresholds = Pick(rng, 2) == 1;
    params.min_margin = params.relative ? PickOf(rng, std::vector<double>{50, 150})
                                        : PickOf(rng, std::vector<double>{0.5, 0.9, 1.5});
    params.min_size = PickOf(rng, std::vector<int>{0, 1, 2, 5});
    params.max_area = 1.0;
    RunCase(image, params, "extreme #" + std::to_string(i), by_method[params.nms_method]);
  }
  for (int m = 0; m < 4; ++m) {
    const Coverage& c = by_method[m];
    Print(("extreme levels, nms_method " + std::to_string(m)).c_str(), c);
    EXPECT_EQ(c.failing, 0) << "nms_method " << m << ", of " << c.runs << " runs";
    if (m != 1) {
      EXPECT_GT(c.at_level_0, 0) << "nms_method " << m;
    }
    if (m >= 2) {
      EXPECT_GT(c.at_level_255, 0) << "nms_method " << m;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllMethods, OracleByMethod, testing::Values(0, 1, 2, 3),
                         [](const testing::TestParamInfo<int>& info) {
                           return "nms" + std::to_string(info.param);
                         });

}  // namespace
