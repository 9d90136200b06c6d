// Small fixtures shared by the detection tests.
#ifndef PEAKLET_TESTS_TEST_SUPPORT_H
#define PEAKLET_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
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
