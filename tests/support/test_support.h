// Small fixtures shared by the tests.
#ifndef PEAKLET_TESTS_TEST_SUPPORT_H
#define PEAKLET_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <string>
#include <vector>

#include "peaklet.h"

namespace peaklet_test {

// The ids of all region types, 1..14.
inline std::vector<int> AllTypes() {
  std::vector<int> types;
  for (int id = 1; id <= peaklet::REGION_TYPE_COUNT; ++id) types.push_back(id);
  return types;
}

// A grey image given row by row.
struct GreyImage {
  int width;
  int height;
  std::vector<unsigned char> pixels;

  peaklet::PeakletImage view() const {
    return {static_cast<unsigned>(width), static_cast<unsigned>(height), 1u, pixels.data()};
  }
  int index(int row, int col) const { return (row + 1) * (width + 2) + col + 1; }
};

inline GreyImage Grey(int width, int height, std::vector<unsigned char> pixels) {
  return {width, height, std::move(pixels)};
}

// Attaches a grey image to the detection state for the life of the object.
class Attached {
 public:
  Attached(const GreyImage& image, const peaklet::PeakletParams& params) {
    peaklet::peakletPrepareImage(params, image.view());
  }
  ~Attached() { peaklet::peakletCleanup(false); }
};

// A fresh folder for one test's outputs, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = ::testing::TempDir() + "peaklet_test_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    EXPECT_NE(mkdtemp(name.data()), nullptr);
    path_ = std::string(name.data()) + "/";
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A binary PGM (P5) or PPM (P6) file with 8-bit samples.
struct Netpbm {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<unsigned char> samples;
};

// Skips whitespace and '#' comments, then reads a decimal number.
inline bool ReadHeaderNumber(const std::string& text, size_t& at, int& value) {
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

inline bool ReadNetpbm(const std::string& path, Netpbm& image) {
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

#ifdef PEAKLET_TEST_DATA
// A PGM or PPM file of tests/data.
inline Netpbm ReadTestImage(const char* file) {
  Netpbm image;
  EXPECT_TRUE(ReadNetpbm(std::string(PEAKLET_TEST_DATA) + "/" + file, image)) << file;
  return image;
}
#endif

// The image as detect() takes it: tight rows, RGB order.
inline peaklet::ImageView ViewOf(const Netpbm& image) {
  peaklet::ImageView view;
  view.data = image.samples.data();
  view.width = image.width;
  view.height = image.height;
  view.channels = image.channels;
  return view;
}

// Everything a FILE* stream received, as a string.
class StreamCapture {
 public:
  StreamCapture() : file_(std::tmpfile()) {}
  ~StreamCapture() {
    if (file_) std::fclose(file_);
  }
  FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    std::string s;
    std::rewind(file_);
    int c;
    while ((c = std::fgetc(file_)) != EOF) s.push_back(static_cast<char>(c));
    return s;
  }

 private:
  FILE* file_;
};

}  // namespace peaklet_test

#endif
