// Detection with any region type and any parameter values on a small image,
// every record checked against brute force, the three region drivers and
// the top-level drivers against each other, then every text export.
//
// Input layout (missing bytes read as 0; make_corpus.cpp writes seeds):
//   0      width % 65            1      height % 65
//   2      channel count, kChannels[b % 8]
//   3      region type b % 16: 0..13 a row of region_types, 14 and 15 the
//          preprocessing code of byte 4 with the polarity of flag bit 7
//   4      preprocessing code (signed)
//   5      flags: 0 relative, 1 replace_with_ext, 2 no suppression,
//          3 stability method from byte 6, 4 any nms_method (else b % 4),
//          7 inverted (types 14, 15)
//   6      stability method (signed)   7  nms_method (signed when bit 4)
//   8      region_statistics (signed)
//   9..12  min_size, int32 little-endian
//   13..   max_area, min_margin, min_areadiff, export scale: 9 bytes each,
//          a selector (below 16: kSpecial[selector]) and a raw double
//   49..   pixels, repeated to fill the image
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "peaklet.h"
#include "region_checks.h"

namespace {

using namespace peaklet;

const unsigned kChannels[8] = {1, 3, 1, 3, 1, 3, 4, 0};
const double kInf = std::numeric_limits<double>::infinity();
const double kSpecial[16] = {0.01,   1.0,   0.5, 0.0, -1.0, std::nan(""), kInf, -kInf,
                             1e-300, 1e300, 2.0, 0.2, 10.0, 0.999,        1.5,  255.0};

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;

  uint8_t Byte() { return pos < size ? data[pos++] : (pos++, 0); }
  int32_t Int() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= uint32_t(Byte()) << (8 * k);
    int32_t s;
    std::memcpy(&s, &v, sizeof s);
    return s;
  }
  double Real() {
    uint8_t selector = Byte();
    uint8_t raw[8];
    for (uint8_t& b : raw) b = Byte();
    if (selector < 16) return kSpecial[selector];
    double v;
    std::memcpy(&v, raw, sizeof v);
    return v;
  }
};

// Tiny images can still yield some 100 000 records (a threshold at every
// level of every region); beyond these counts the brute-force checks take a
// sample and the exports a prefix, to keep every input below a second.
const size_t BRUTE_FORCE_LIMIT = 4000;
const size_t EXPORT_LIMIT = 4000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_detect: %s\n", what.c_str());
  std::abort();
}

struct Case {
  PeakletParams params;
  bool invert = false;
  bool standard = true;  // a combination the library must accept
  double scale = 1;
  unsigned width = 0, height = 0, channels = 1;
  std::vector<unsigned char> pixels;

  PeakletImage view() const { return {width, height, channels, pixels.data()}; }
};

Case Parse(const uint8_t* data, size_t size) {
  Reader in{data, size};
  Case c;
  c.width = in.Byte() % 65;
  c.height = in.Byte() % 65;
  c.channels = kChannels[in.Byte() % 8];
  int type = in.Byte() % 16;
  int preprocess = static_cast<int8_t>(in.Byte());
  uint8_t flags = in.Byte();
  int stability = static_cast<int8_t>(in.Byte());
  uint8_t nms = in.Byte();
  int statistics = static_cast<int8_t>(in.Byte());
  PeakletParams& p = c.params;
  p.min_size = in.Int();
  p.max_area = in.Real();
  p.min_margin = in.Real();
  p.min_areadiff = in.Real();
  c.scale = in.Real();
  p.relative = flags & 1;
  p.replace_with_ext = flags & 2;
  p.suppress_multiple_thresholds = !(flags & 4);
  p.nms_method = flags & 16 ? static_cast<int8_t>(nms) : nms % 4;
  p.region_statistics = statistics;
  if (type < REGION_TYPE_COUNT) {
    const s_region_type& row = region_types[type];
    p.preprocess = c.channels == 1 ? 0 : row.preprocess;
    p.stability_method = row.stability_method;
    c.invert = row.invert == 1;
  } else {
    p.preprocess = preprocess;
    c.invert = flags & 128;
    c.standard = false;
  }
  if (flags & 8) p.stability_method = stability;
  if (c.channels != 1 && c.channels != 3) c.standard = false;
  // Never an empty buffer: a null pointer is no image.
  size_t count = size_t(c.width) * c.height * c.channels;
  c.pixels.assign(count ? count : 1, 0);
  if (in.pos < size)
    for (size_t i = 0; i < count; ++i) c.pixels[i] = data[in.pos + i % (size - in.pos)];
  return c;
}

FILE* Sink() {
  static FILE* sink = std::fopen("/dev/null", "w");
  if (!sink) Fail("cannot open /dev/null");
  return sink;
}

bool SameRuns(const std::vector<RLEItem>& a, const std::vector<RLEItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].row != b[i].row || a[i].col_first != b[i].col_first || a[i].col_last != b[i].col_last)
      return false;
  return true;
}

// The top-level drivers run the same passes as the region drivers.
void CompareTopLevel(const Case& c, const region_checks::Detection& d) {
  int polarity = c.invert ? 2 : 1;
  auto rle = getRLEPeaklet(c.params, c.view(), polarity);
  auto boundary = getBoundaryPeaklet(c.params, c.view(), polarity);
  const auto& rle_regions = c.invert ? rle.second : rle.first;
  const auto& boundary_regions = c.invert ? boundary.second : boundary.first;
  if (!(c.invert ? rle.first : rle.second).empty() ||
      !(c.invert ? boundary.first : boundary.second).empty())
    Fail("a top-level driver filled the unrequested polarity");
  if (rle_regions.size() != d.rle.size() || boundary_regions.size() != d.plain.size())
    Fail("the top-level drivers found other regions than the region drivers");
  for (size_t i = 0; i < d.rle.size(); ++i) {
    if (!region_checks::SameStatistics(rle_regions[i], d.rle[i]) ||
        !SameRuns(rle_regions[i].rle, d.rle[i].rle))
      Fail("getRLEPeaklet differs from peakletRLERegions at record " + std::to_string(i));
    if (!region_checks::SameStatistics(boundary_regions[i], d.plain[i]) ||
        !region_checks::SamePoints(boundary_regions[i].extboundary, d.plain[i].extboundary))
      Fail("getBoundaryPeaklet differs from peakletBoundaryRegions at record " + std::to_string(i));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Case c = Parse(data, size);
  region_checks::Detection d;
  try {
    d = region_checks::Detect(c.params, c.view(), c.invert);
  } catch (const PeakletError& e) {
    if (c.standard) Fail(std::string("refused a valid image: ") + e.what());
    if (g_preprocessed_image) Fail("a refused image stays attached");
    if (std::strlen(e.what()) == 0) Fail("a refusal without a reason");
    return 0;
  }
  if (g_preprocessed_image) Fail("detection left an image attached");
  std::string error = region_checks::CheckDetection(d, c.params, BRUTE_FORCE_LIMIT);
  if (!error.empty()) Fail(error);
  const PeakletParams& p = c.params;
  bool measured = p.nms_method == 0 || p.nms_method == 3;
  if (measured && (p.stability_method < 0 || p.stability_method > 3) && !d.rle.empty())
    Fail("regions from an unknown stability method");
  CompareTopLevel(c, d);
  if (d.rle.size() > EXPORT_LIMIT) {
    d.rle.resize(EXPORT_LIMIT);
    d.ell.resize(EXPORT_LIMIT);
    d.plain.resize(EXPORT_LIMIT);
  }
  error = region_checks::ExportAll(Sink(), d, c.scale);
  if (!error.empty()) Fail("export " + error + " failed");
  return 0;
}
