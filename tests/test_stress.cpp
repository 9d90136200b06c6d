// Hostile images and parameters on small images: constant images, fine
// checkerboards and noise (very many tiny regions), every region type,
// margins below 1 and 2 (thresholds at levels 0 and 255), the smallest
// sizes and the whole image as largest region. Every record is checked
// against brute force (region_checks.h), every driver against the others,
// and every text export runs.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <random>

#include "support/region_checks.h"

using namespace peaklet;

namespace {

// Owns its samples in one row-major buffer, with the channels of a pixel side by side. The name is
// only a pointer, so its text has to outlive the picture, as the string literals used here do.
struct Picture {
  const char* name;
  unsigned width;
  unsigned height;
  unsigned channels;
  std::vector<unsigned char> data;

  // The returned image points into data, so it is valid only while this picture lives and data is
  // not resized.
  PeakletImage view() const { return {width, height, channels, data.data()}; }
};

// The samples are only appended, so the loop order is the buffer's layout: with 3 channels, sample
// (r, c, s) lands at index (r * w + c) * 3 + s.
Picture Make(const char* name, unsigned w, unsigned h, unsigned channels,
             const std::function<unsigned char(unsigned r, unsigned c, unsigned s)>& sample) {
  Picture p{name, w, h, channels, {}};
  for (unsigned r = 0; r < h; ++r)
    for (unsigned c = 0; c < w; ++c)
      for (unsigned s = 0; s < channels; ++s) p.data.push_back(sample(r, c, s));
  return p;
}

// The fixed seed makes each call return the same pictures in the same order. The tests rely on
// that, as they pick a picture by its index in a freshly built list: 0 to 8 are grey, 9 to 17 have
// three channels.
std::vector<Picture> Pictures() {
  std::mt19937 rng(7);
  // One generator feeds the noise pictures in turn, so adding or resizing one of them changes the
  // samples of those made after it.
  auto noise = [&rng](unsigned, unsigned, unsigned) {
    return static_cast<unsigned char>(rng() & 255);
  };
  // A step to a horizontal or vertical neighbour changes r + c by one, so such neighbours always
  // differ: (0, 0) is 0 and (0, 1) is 255.
  auto checker = [](unsigned r, unsigned c, unsigned) {
    return static_cast<unsigned char>((r + c) % 2 ? 255 : 0);
  };
  std::vector<Picture> pictures;
  for (unsigned channels : {1u, 3u}) {
    pictures.push_back(Make("constant 0", 23, 17, channels, [](auto...) { return 0; }));
    pictures.push_back(Make("constant 128", 23, 17, channels, [](auto...) { return 128; }));
    pictures.push_back(Make("constant 255", 23, 17, channels, [](auto...) { return 255; }));
    pictures.push_back(Make("checkerboard 0/255", 24, 16, channels, checker));
    // Blocks one level apart, with adjacent channels in opposite phase: pixel (2, 0) gets 100 + (1
    // + 0 + 0) % 2 = 101 in channel 0 and 100 in channel 1.
    pictures.push_back(
        Make("checkerboard 2x2 100/101", 24, 16, channels, [](unsigned r, unsigned c, unsigned s) {
          return static_cast<unsigned char>(100 + (r / 2 + c / 2 + s) % 2);
        }));
    pictures.push_back(Make("uniform noise", 16, 16, channels, noise));
    pictures.push_back(Make("single row", 32, 1, channels, noise));
    pictures.push_back(Make("single column", 1, 32, channels, noise));
    pictures.push_back(Make("one pixel", 1, 1, channels, noise));
  }
  return pictures;
}

// A setting is applied to fresh parameters, so the fields it leaves alone keep their defaults.
struct Setting {
  const char* name;
  std::function<void(PeakletParams&)> apply;
};

// Each setting runs with every selection method; max_area is 1 (the whole
// image) in all but the defaults.
const std::vector<Setting> kSettings = {
    {"defaults", [](PeakletParams&) {}},
    {"min_margin 0.5", [](PeakletParams& p) { p.max_area = 1, p.min_margin = 0.5; }},
    {"min_margin 1.5", [](PeakletParams& p) { p.max_area = 1, p.min_margin = 1.5; }},
    {"min_margin 0, min_size 0",
     [](PeakletParams& p) { p.max_area = 1, p.min_margin = 0, p.min_size = 0; }},
    {"min_size 0", [](PeakletParams& p) { p.max_area = 1, p.min_size = 0; }},
    {"min_size 1, min_margin 0.5",
     [](PeakletParams& p) { p.max_area = 1, p.min_size = 1, p.min_margin = 0.5; }},
    {"min_size 0, min_margin 1.5, no suppression",
     [](PeakletParams& p) {
       p.max_area = 1, p.min_size = 0, p.min_margin = 1.5;
       p.suppress_multiple_thresholds = false;
     }},
    {"relative min_margin 0.5, replaced extrema",
     [](PeakletParams& p) {
       p.max_area = 1, p.min_size = 0, p.min_margin = 0.5;
       p.relative = true, p.replace_with_ext = true;
     }},
    {"min_margin 300",
     [](PeakletParams& p) { p.max_area = 1, p.min_size = 0, p.min_margin = 300; }},
};

// Gathered over every setting, selection method and region type of one picture, so the two flags
// may come from different runs.
struct Tally {
  size_t regions = 0;
  bool level0 = false;    // a region at threshold 0 of the levels detection saw
  bool level255 = false;  // and at 255
};

// Runs one picture and setting through four selection methods and every entry of region_types, and
// adds what was found to the tally. A failed ASSERT leaves only this function, not the test that
// called it.
void DetectEveryType(const Picture& picture, const Setting& setting, Tally& tally) {
  FILE* sink = std::fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  for (int nms = 0; nms < 4; ++nms) {
    for (int t = 0; t < REGION_TYPE_COUNT; ++t) {
      const s_region_type& type = region_types[t];
      PeakletParams params;
      // The setting goes first: the method and the type's own fields are written over it, so a
      // setting cannot choose those.
      setting.apply(params);
      params.nms_method = nms;
      params.stability_method = type.stability_method;
      // Grey pictures use 0 whatever the type asks for; only the pictures with three channels take
      // the type's preprocessing.
      params.preprocess = picture.channels == 1 ? 0 : type.preprocess;
      SCOPED_TRACE(std::string(picture.name) + ", " + setting.name + ", nms " +
                   std::to_string(nms) + ", type " + type.name);
      region_checks::Detection d = region_checks::Detect(params, picture.view(), type.invert == 1);
      EXPECT_EQ(g_preprocessed_image, nullptr);
      EXPECT_EQ(region_checks::CheckDetection(d, params), "");
      for (const RLERegion& r : d.rle) {
        // Undoes the inversion of the recorded threshold, so a record at 255 of an inverted
        // detection counts as level 0.
        int level = d.inverted ? 255 - r.threshold : r.threshold;
        tally.level0 |= level == 0;
        tally.level255 |= level == 255;
      }
      tally.regions += d.rle.size();
      EXPECT_EQ(region_checks::ExportAll(sink, d, 1.0), "");
    }
  }
  std::fclose(sink);
}

// The brute-force checks themselves: a sound detection passes, and every
// kind of damage to one record is found.
TEST(RegionChecks, FindDamagedRecords) {
  // Index 5 is the grey noise picture; the assertion after it stops the test if the list is
  // reordered.
  Picture picture = Pictures()[5];
  ASSERT_STREQ(picture.name, "uniform noise");
  PeakletParams params;
  params.min_size = 0, params.max_area = 1, params.min_margin = 0.5;
  region_checks::Detection sound = region_checks::Detect(params, picture.view(), false);
  ASSERT_FALSE(sound.rle.empty());
  EXPECT_EQ(region_checks::CheckDetection(sound, params), "");
  // Where a field is changed alike in rle, ell and plain, the three still agree on it, so
  // comparing them with each other would not be enough. The last entry is damage only as long as
  // the first record's threshold is not 255 already.
  const std::vector<std::function<void(region_checks::Detection&)>> damage = {
      [](auto& d) { ++d.rle[0].area, ++d.ell[0].area, ++d.plain[0].area; },
      [](auto& d) { d.rle[0].border += 2, d.ell[0].border += 2, d.plain[0].border += 2; },
      [](auto& d) { d.rle[0].rle[0].col_last += 1; },
      [](auto& d) { d.rle[0].cx += 0.25; },
      [](auto& d) { d.ell[0].syy *= 2; },
      [](auto& d) { d.ell[0].extboundary[0].col += 1, d.plain[0].extboundary[0].col += 1; },
      [](auto& d) { d.plain[0].extboundary.pop_back(); },
      [](auto& d) { d.ell.pop_back(); },
      [](auto& d) { d.rle[0].threshold = d.ell[0].threshold = d.plain[0].threshold = 255; },
  };
  for (size_t k = 0; k < damage.size(); ++k) {
    // Each damage gets its own copy, so a finding can't stem from the damage before it.
    region_checks::Detection d = sound;
    damage[k](d);
    EXPECT_NE(region_checks::CheckDetection(d, params), "") << "damage " << k;
  }
}

class Stress : public testing::TestWithParam<size_t> {};

TEST_P(Stress, HostileParametersGiveSoundRegions) {
  // This must be a copy: the list is a temporary, so a reference to its element would dangle, and
  // the views handed to detection point into this picture's data.
  const Picture picture = Pictures()[GetParam()];
  Tally tally;
  for (const Setting& setting : kSettings) DetectEveryType(picture, setting, tally);
  std::string name = picture.name;
  // The brute-force checks must meet real records, at both extreme levels.
  if (name != "one pixel") {
    // The single pixel is exempt from this count, though its detections pass through the same
    // checks.
    EXPECT_GT(tally.regions, 0u);
  }
  if (name == "checkerboard 0/255" || name == "constant 0" || name == "constant 255") {
    EXPECT_TRUE(tally.level0);
    EXPECT_TRUE(tally.level255);
  }
}

// Test names take letters, digits and underscores and must be unique, so "checkerboard 0/255"
// becomes "checkerboard_0_255_grey". The suffix is needed because the grey and colour pictures
// share their names.
std::string PictureName(const testing::TestParamInfo<size_t>& info) {
  const Picture picture = Pictures()[info.param];
  std::string name;
  for (const char* c = picture.name; *c; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name + (picture.channels == 1 ? "_grey" : "_colour");
}

// The end of the range is exclusive, so the 18 pictures give the indices 0 to 17.
INSTANTIATE_TEST_SUITE_P(Images, Stress, testing::Range<size_t>(0, Pictures().size()), PictureName);

}  // namespace
