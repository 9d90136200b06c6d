// Small fixtures shared by the tests.
#ifndef PEAKLET_TESTS_TEST_SUPPORT_H
#define PEAKLET_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include "peaklet.h"

namespace peaklet_test {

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
