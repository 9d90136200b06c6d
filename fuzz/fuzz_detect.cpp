// Detection with any region type and any parameter values on a small image,
// every record checked against brute force, the three region drivers and
// the top-level drivers against each other, the same detection grown over
// tiles that the input picks against the sequential one (selection method 4
// included), then every text export.
//
// Input layout: detect_input.h.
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

#include "detect_input.h"
#include "peaklet.h"
#include "support/region_checks.h"
#include "testHooks.h"
#include "tiledGrowing.h"

namespace {

using namespace peaklet;
using detect_input::Case;

// Tiny images can still yield some 100 000 records (a threshold at every
// level of every region); beyond these counts the brute-force checks take a
// sample, the exports a prefix, the top-level drivers are not compared, and
// beyond the last the boundary drivers are not run, to keep every input
// within seconds.
const size_t BRUTE_FORCE_LIMIT = 4000;
const size_t EXPORT_LIMIT = 4000;
const size_t BOUNDARY_LIMIT = 20000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_detect: %s\n", what.c_str());
  std::abort();
}

FILE* Sink() {
  static FILE* sink = std::fopen("/dev/null", "w");
  if (!sink) Fail("cannot open /dev/null");
  return sink;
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
    if (!records::SameRecord(rle_regions[i], d.rle[i]))
      Fail("getRLEPeaklet differs from peakletRLERegions at record " + std::to_string(i) + ":\n" +
           records::Describe(rle_regions[i]) + "\n" + records::Describe(d.rle[i]));
    if (!records::SameRecord(boundary_regions[i], d.plain[i]))
      Fail("getBoundaryPeaklet differs from peakletBoundaryRegions at record " + std::to_string(i) +
           ":\n" + records::Describe(boundary_regions[i]) + "\n" + records::Describe(d.plain[i]));
  }
}

// Tile starts below `extent` drawn from `seed`: up to four cuts, or every
// position (one-pixel tiles) for one seed in eight on extents up to 32 (each
// tile of a pass costs some work of its own at every level).
std::vector<int> TileStarts(uint64_t& seed, unsigned extent) {
  seed = seed * 6364136223846793005ull + 1442695040888963407ull;
  std::vector<int> starts = {0};
  if (extent == 0) return starts;
  if ((seed >> 61) == 0 && extent <= 32) {
    for (unsigned i = 1; i < extent; ++i) starts.push_back(static_cast<int>(i));
    return starts;
  }
  for (int k = static_cast<int>((seed >> 40) % 5); k > 0; --k) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    starts.push_back(static_cast<int>((seed >> 33) % extent));
  }
  return starts;
}

// Growing over tiles gives the records of the sequential pass, bit for bit
// (the settings that the tiled pass cannot reproduce stay sequential).
void CompareTiled(const Case& c, const region_checks::Detection& d, const uint8_t* data,
                  size_t size) {
  uint64_t seed = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 1099511628211ull;
  const std::vector<int> rows = TileStarts(seed, c.height);
  const std::vector<int> cols = TileStarts(seed, c.width);
  SetTestTiling(rows, cols, 1 + static_cast<int>(seed % 4));
  region_checks::Detection t;
  try {
    t = region_checks::Detect(c.params, c.view(), c.invert);
  } catch (...) {
    SetTestTiling({}, {}, 0);
    Fail("the tiled detection threw, the sequential one did not");
  }
  SetTestTiling({}, {}, 0);
  const std::string rle = records::FirstDifference(t.rle, d.rle);
  if (!rle.empty()) Fail("tiled run-length output differs, " + rle);
  const std::string ell = records::FirstDifference(t.ell, d.ell);
  if (!ell.empty()) Fail("tiled boundary output differs, " + ell);
  const std::string plain = records::FirstDifference(t.plain, d.plain);
  if (!plain.empty()) Fail("tiled plain boundary output differs, " + plain);
}

void CheckInput(const uint8_t* data, size_t size) {
  Case c = detect_input::Parse(data, size);
  region_checks::Detection d;
  try {
    d = region_checks::Detect(c.params, c.view(), c.invert, BOUNDARY_LIMIT);
  } catch (const PeakletError& e) {
    if (c.standard) Fail(std::string("refused a valid image: ") + e.what());
    if (g_preprocessed_image) Fail("a refused image stays attached");
    if (std::strlen(e.what()) == 0) Fail("a refusal without a reason");
    return;
  }
  if (g_preprocessed_image) Fail("detection left an image attached");
  std::string error = region_checks::CheckDetection(d, c.params, BRUTE_FORCE_LIMIT);
  if (!error.empty()) Fail(error);
  const PeakletParams& p = c.params;
  bool measured = p.nms_method == 0 || p.nms_method == 3;
  if (measured && (p.stability_method < 0 || p.stability_method > 3) && !d.rle.empty())
    Fail("regions from an unknown stability method");
  if (d.rle.size() <= EXPORT_LIMIT) {
    CompareTopLevel(c, d);
    CompareTiled(c, d, data, size);
  }
  auto prefix = [](auto& records) {
    if (records.size() > EXPORT_LIMIT) records.resize(EXPORT_LIMIT);
  };
  prefix(d.rle);
  prefix(d.ell);
  prefix(d.plain);
  error = region_checks::ExportAll(Sink(), d, c.scale);
  if (!error.empty()) Fail("export " + error + " failed");
}

}  // namespace

// What the library keeps for the thread's next detection is given back after
// every input: an input that ends with more allocations than frees is run a
// second time under the leak checker, which made dense inputs several times
// slower.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckInput(data, size);
  releaseThreadBuffers();
  DestRegionRecycling();
  return 0;
}
