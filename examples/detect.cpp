// A small program built against the installed peaklet library: reads a
// binary PGM image, detects the regions darker and brighter than their
// surroundings (region types 1 and 2) and prints them as affine ellipses
// ("cx cy A00 A01 A10 A11 margin" per region).
//
//   detect IMAGE.pgm
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <peaklet/peaklet.h>

// Reads the next header number of a PGM file, skipping white space and
// comments.
static bool ReadNumber(std::istream& in, unsigned& value) {
  while (in >> std::ws && in.peek() == '#') in.ignore(1 << 20, '\n');
  return static_cast<bool>(in >> value);
}

// Reads a binary PGM with maxval 255; returns false for anything else.
static bool ReadPGM(const char* path, unsigned& width, unsigned& height,
                    std::vector<unsigned char>& pixels) {
  std::ifstream in(path, std::ios::binary);
  char magic[2] = {0, 0};
  unsigned maxval = 0;
  if (!in.read(magic, 2) || magic[0] != 'P' || magic[1] != '5') return false;
  if (!ReadNumber(in, width) || !ReadNumber(in, height) || !ReadNumber(in, maxval) || maxval != 255)
    return false;
  in.get();  // the single white space before the pixels
  pixels.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return pixels.size() >= size_t(width) * height;
}

int main(int argc, char** argv) {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> pixels;
  if (argc != 2 || !ReadPGM(argv[1], width, height, pixels)) {
    std::cerr << "usage: detect IMAGE.pgm (binary PGM, maxval 255)\n";
    return 2;
  }

  peaklet::ImageView image;
  image.data = pixels.data();
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  try {
    for (peaklet::TypeRegions& t : peaklet::detect(image, {1, 2})) {
      std::printf("# %zu %s regions\n", t.rle.size(), t.bright ? "bright" : "dark");
      if (peaklet::exportAffVector(stdout, t.rle, 1.0, 0) != 0) return 1;
    }
  } catch (const peaklet::PeakletError& e) {
    std::cerr << "detect: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
