// Detection on real photographs with the default parameters, both
// polarities, checked against brute force: every region of the small image,
// an evenly spread sample of the regions of the larger ones.
#include <gtest/gtest.h>

#include "support/oracle_checks.h"
#include "support/oracle_images.h"
#include "support/test_support.h"

namespace {

using namespace oracle;
using peaklet_test::Netpbm;
using peaklet_test::ReadNetpbm;

// Strides that check about `records` records and `labels` threshold
// selections of an output.
OracleOptions SampleOf(size_t count, size_t records, size_t labels) {
  OracleOptions options;
  options.record_stride = static_cast<int>(std::max<size_t>(1, count / records));
  options.selection_stride = static_cast<int>(std::max<size_t>(1, count / labels));
  return options;
}

struct Photo {
  const char* name;
  const char* file;
  double max_area;     // the default, or larger to get more regions of a small image
  bool check_all;      // every record, or an evenly spread sample
  size_t least_count;  // records expected at least, per polarity
};

void PrintTo(const Photo& photo, std::ostream* out) {
  *out << photo.file << " with max_area " << photo.max_area;
}

class PhotoOracle : public testing::TestWithParam<Photo> {};

TEST_P(PhotoOracle, DefaultParametersBothPolarities) {
  const Photo& photo = GetParam();
  Netpbm file;
  ASSERT_TRUE(ReadNetpbm(std::string(PEAKLET_TEST_DATA) + "/" + photo.file, file)) << photo.file;
  PeakletParams params;
  params.preprocess = file.channels == 1 ? 0 : 1;
  params.max_area = photo.max_area;
  PeakletImage input{static_cast<unsigned>(file.width), static_cast<unsigned>(file.height),
                     static_cast<unsigned>(file.channels), file.samples.data()};
  Detection d = RunDetection(params, input);

  EXPECT_GE(d.rle.first.size(), photo.least_count) << "dark regions of " << photo.file;
  EXPECT_GE(d.rle.second.size(), photo.least_count) << "bright regions of " << photo.file;
  std::printf("%s: %zu dark and %zu bright records\n", photo.name, d.rle.first.size(),
              d.rle.second.size());

  OracleOptions dark;
  OracleOptions bright;
  if (!photo.check_all) {
    dark = SampleOf(d.rle.first.size(), 150, 25);
    bright = SampleOf(d.rle.second.size(), 150, 25);
  }
  Findings f;
  CheckBothPasses(ChannelOf(file), params, d, dark, bright, f);
  EXPECT_EQ(f.count, 0) << photo.file << " with " << DescribeParams(params) << "\n" << Summary(f);
}

const double kDefaultMaxArea = PeakletParams().max_area;

INSTANTIATE_TEST_SUITE_P(Photos, PhotoOracle,
                         testing::Values(Photo{"spots", "spots.ppm", kDefaultMaxArea, true, 5},
                                         Photo{"spots_large", "spots.ppm", 0.5, true, 5},
                                         Photo{"box", "box.pgm", kDefaultMaxArea, false, 40},
                                         Photo{"roofs1", "roofs1.ppm", kDefaultMaxArea, false,
                                               200}),
                         [](const testing::TestParamInfo<Photo>& info) { return info.param.name; });

}  // namespace
