// Detection on real photographs with the default parameters, both
// polarities, checked against brute force: every region of the small image,
// an evenly spread sample of the regions of the larger ones.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>

#include "oracle_checks.h"

namespace {

using namespace oracle;

// A binary PGM (P5) or PPM (P6) file with 8-bit samples.
struct Netpbm {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<unsigned char> samples;
};

// Skips whitespace and '#' comments, then reads a decimal number.
bool ReadHeaderNumber(const std::string& text, size_t& at, int& value) {
  while (at < text.size()) {
    if (text[at] == '#') {
      while (at < text.size() && text[at] != '\n') ++at;
    } else if (std::isspace(static_cast<unsigned char>(text[at]))) {
      ++at;
    } else {
      break;
    }
  }
  if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return false;
  value = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
    value = value * 10 + (text[at++] - '0');
  }
  return true;
}

bool ReadNetpbm(const std::string& path, Netpbm& image) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() < 2 || text[0] != 'P' || (text[1] != '5' && text[1] != '6')) return false;
  image.channels = text[1] == '5' ? 1 : 3;
  size_t at = 2;
  int maxval = 0;
  if (!ReadHeaderNumber(text, at, image.width) || !ReadHeaderNumber(text, at, image.height) ||
      !ReadHeaderNumber(text, at, maxval) || maxval != 255) {
    return false;
  }
  at += 1;  // the single whitespace byte before the samples
  size_t count = static_cast<size_t>(image.width) * image.height * image.channels;
  if (text.size() < at + count) return false;
  image.samples.assign(text.begin() + at, text.begin() + at + count);
  return true;
}

// The channel detection works on: the pixels of a grey image, the
// intensity (R + G + B) / 3 of a colour one.
GreyImage ChannelOf(const Netpbm& image) {
  GreyImage grey{image.width, image.height, {}};
  for (int i = 0; i < image.width * image.height; ++i) {
    const unsigned char* s = &image.samples[i * image.channels];
    int v = image.channels == 1 ? s[0] : (s[0] + s[1] + s[2]) / 3;
    grey.pixels.push_back(static_cast<unsigned char>(v));
  }
  return grey;
}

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

  EXPECT_GE(d.rle.first.size(), photo.least_count) << "bright regions of " << photo.file;
  EXPECT_GE(d.rle.second.size(), photo.least_count) << "dark regions of " << photo.file;
  std::printf("%s: %zu bright and %zu dark records\n", photo.name, d.rle.first.size(),
              d.rle.second.size());

  OracleOptions bright;
  OracleOptions dark;
  if (!photo.check_all) {
    bright = SampleOf(d.rle.first.size(), 150, 25);
    dark = SampleOf(d.rle.second.size(), 150, 25);
  }
  Findings f;
  CheckBothPasses(ChannelOf(file), params, d, bright, dark, f);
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
