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
  const char* file;
  bool check_all;  // every record, or an evenly spread sample
};

class PhotoOracle : public testing::TestWithParam<Photo> {};

TEST_P(PhotoOracle, DefaultParametersBothPolarities) {
  const Photo& photo = GetParam();
  Netpbm file;
  ASSERT_TRUE(ReadNetpbm(std::string(PEAKLET_TEST_DATA) + "/" + photo.file, file)) << photo.file;
  PeakletParams params;
  params.preprocess = file.channels == 1 ? 0 : 1;
  PeakletImage input{static_cast<unsigned>(file.width), static_cast<unsigned>(file.height),
                     static_cast<unsigned>(file.channels), file.samples.data()};
  Detection d = RunDetection(params, input);

  EXPECT_GE(d.rle.first.size(), 10u) << "bright regions of " << photo.file;
  EXPECT_GE(d.rle.second.size(), 10u) << "dark regions of " << photo.file;
  std::printf("%s: %zu bright and %zu dark records\n", photo.file, d.rle.first.size(),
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

INSTANTIATE_TEST_SUITE_P(Photos, PhotoOracle,
                         testing::Values(Photo{"spots.ppm", true}, Photo{"box.pgm", false},
                                         Photo{"roofs1.ppm", false}),
                         [](const testing::TestParamInfo<Photo>& info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
