// Prints the detection library's run-length regions of one region type on a
// binary PGM (grey) or PPM (RGB) image, for the Octave tests to compare with
// the MATLAB function's output. One region per line:
//   id label parent_label minimum_int maximum_int margin threshold
//   minimum_pos_x minimum_pos_y area border cx cy sxx sxy syy K
//   followed by K runs "row col_first col_last".
//
// Usage: peaklet_reference IMAGE TYPE [name=value ...]
//   names: min_size min_margin max_area min_areadiff relative replace_with_ext
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "libPeaklet.h"
#include "regionTypes.h"

namespace {

struct Pnm {
  unsigned width = 0;
  unsigned height = 0;
  unsigned channels = 0;
  std::vector<unsigned char> pixels;
};

std::string HeaderToken(std::istream& in) {
  std::string token;
  while (token.empty() && in) {
    in >> std::ws;
    if (in.peek() == '#') {
      std::string comment;
      std::getline(in, comment);
      continue;
    }
    in >> token;
  }
  return token;
}

bool ReadPnm(const char* path, Pnm& image) {
  std::ifstream in(path, std::ios::binary);
  std::string magic = HeaderToken(in);
  if (magic != "P5" && magic != "P6") return false;
  image.channels = magic == "P5" ? 1 : 3;
  image.width = std::stoul(HeaderToken(in));
  image.height = std::stoul(HeaderToken(in));
  if (std::stoul(HeaderToken(in)) != 255) return false;
  in.get();  // the single white space before the samples
  image.pixels.resize(static_cast<size_t>(image.width) * image.height * image.channels);
  in.read(reinterpret_cast<char*>(image.pixels.data()), image.pixels.size());
  return static_cast<size_t>(in.gcount()) == image.pixels.size();
}

bool SetParameter(const std::string& setting, peaklet::PeakletParams& p) {
  size_t eq = setting.find('=');
  if (eq == std::string::npos) return false;
  std::string name = setting.substr(0, eq);
  double v = std::strtod(setting.c_str() + eq + 1, nullptr);
  if (name == "min_size")
    p.min_size = static_cast<int>(v);
  else if (name == "min_margin")
    p.min_margin = v;
  else if (name == "max_area")
    p.max_area = v;
  else if (name == "min_areadiff")
    p.min_areadiff = v;
  else if (name == "relative")
    p.relative = v > 0;
  else if (name == "replace_with_ext")
    p.replace_with_ext = v > 0;
  else
    return false;
  return true;
}

void PrintRegion(const peaklet::RLERegion& r) {
  std::printf("%d %d %d %d %d %d %d %d %d %d %d %.17g %.17g %.17g %.17g %.17g %zu", r.id, r.label,
              r.parent_label, r.minimum_int, r.maximum_int, r.margin, r.threshold, r.minimum_pos_x,
              r.minimum_pos_y, r.area, r.border, r.cx, r.cy, r.sxx, r.sxy, r.syy, r.rle.size());
  for (const peaklet::RLEItem& run : r.rle)
    std::printf(" %d %d %d", run.row, run.col_first, run.col_last);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: peaklet_reference IMAGE TYPE [name=value ...]\n");
    return 2;
  }
  Pnm pnm;
  if (!ReadPnm(argv[1], pnm)) {
    std::fprintf(stderr, "peaklet_reference: cannot read %s as binary PGM/PPM\n", argv[1]);
    return 1;
  }
  int type = std::atoi(argv[2]);
  if (type < 1 || type > peaklet::REGION_TYPE_COUNT) {
    std::fprintf(stderr, "peaklet_reference: region type %s out of range\n", argv[2]);
    return 2;
  }
  const peaklet::s_region_type& row = peaklet::region_types[type - 1];
  peaklet::PeakletParams params;
  for (int i = 3; i < argc; ++i) {
    if (!SetParameter(argv[i], params)) {
      std::fprintf(stderr, "peaklet_reference: bad setting %s\n", argv[i]);
      return 2;
    }
  }
  params.stability_method = row.stability_method;
  params.region_statistics = row.region_statistics;
  params.preprocess = pnm.channels == 3 ? row.preprocess : 0;
  peaklet::PeakletImage image = {pnm.width, pnm.height, pnm.channels, pnm.pixels.data()};
  std::vector<peaklet::RLERegion> regions;
  peaklet::peakletPrepareImage(params, image);
  if (row.invert) peaklet::peakletInvertImage();
  peaklet::peakletRLERegions(params, row.invert == 1, regions);
  peaklet::peakletCleanup(false);
  for (const peaklet::RLERegion& r : regions) PrintRegion(r);
  return 0;
}
