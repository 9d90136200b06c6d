// The region records of a pass come from a pool whose blocks are not
// cleared: whatever a block holds when it is allocated, the detections are
// those of the brute-force oracle and those of cleared blocks byte for byte,
// on the sequential and on the tiled pass.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "detect.h"
#include "support/oracle_checks.h"
#include "support/oracle_images.h"
#include "support/records.h"
#include "support/sequential_passes.h"
#include "support/test_support.h"
#include "testHooks.h"
#include "threads.h"
#include "tiledGrowing.h"

namespace {

using namespace oracle;
using peaklet::PeakletParams;

// Every pool block allocated in its scope holds `byte` at first.
struct FilledPools {
  explicit FilledPools(int byte) { peaklet::SetTestPoolFill(byte); }
  ~FilledPools() { peaklet::SetTestPoolFill(-1); }
  FilledPools(const FilledPools&) = delete;
  FilledPools& operator=(const FilledPools&) = delete;
};

std::string Text(const Detection& d) {
  return records::Describe(d.rle.first) + records::Describe(d.rle.second) +
         records::Describe(d.boundary.first) + records::Describe(d.boundary.second) +
         records::Describe(d.ellipse.first) + records::Describe(d.ellipse.second);
}

// Every selection method, keeping small regions and, on the small images of
// the oracle, the largest too.
std::vector<PeakletParams> EveryMethod(double max_area = 1.0) {
  std::vector<PeakletParams> all;
  for (int method = 0; method <= 4; ++method) {
    PeakletParams p;
    p.nms_method = method;
    p.min_size = 0;
    p.min_margin = method == 4 ? 0 : 2;
    p.max_area = max_area;
    all.push_back(p);
  }
  return all;
}

TEST(RecordPool, UnclearedBlocksGiveTheOraclesRegions) {
  const std::vector<GreyImage> images = OracleImages();
  const std::vector<PeakletParams> methods = EveryMethod();
  int checked = 0;
  for (size_t i = 0; i < images.size(); i += 6) {
    for (const PeakletParams& params : methods) {
      for (int byte : {0xFF, 0x5A}) {
        Detection d;
        {
          FilledPools pools(byte);
          d = RunDetection(params, ViewOf(images[i]));
        }
        // The oracle covers the methods 0 to 3; method 4 meets its own
        // brute force in test_stability.cpp, and the cleared pool here.
        OracleOptions options;
        Findings f;
        if (params.nms_method <= 3) CheckBothPasses(images[i], params, d, options, options, f);
        ASSERT_EQ(f.count, 0) << DescribeImage(images[i]) << DescribeParams(params) << "fill "
                              << byte << "\n"
                              << Summary(f);
        Detection zero;
        {
          FilledPools pools(0);
          zero = RunDetection(params, ViewOf(images[i]));
        }
        ASSERT_EQ(Text(d), Text(zero)) << DescribeImage(images[i]) << DescribeParams(params);
        ++checked;
      }
    }
  }
  EXPECT_GE(checked, 400);
}

GreyImage Speckled(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  GreyImage image{width, height, {}};
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      image.pixels.push_back(
          static_cast<unsigned char>((r / 7 * 37 + c / 5 * 11 + rng() % 40) % 256));
  return image;
}

// The tiles' pools and the records the replay makes start uncleared too.
TEST(RecordPool, UnclearedBlocksOnTiledPassesEqualTheSequentialPass) {
  const GreyImage image = Speckled(331, 217, 7);
  std::vector<std::string> reference;
  peaklet::setNumThreads(1);
  const std::vector<PeakletParams> methods = EveryMethod(0.05);
  for (const PeakletParams& params : methods) {
    FilledPools pools(0);
    peaklet_test::SequentialPasses sequential;
    reference.push_back(Text(RunDetection(params, ViewOf(image))));
  }
  const struct {
    std::vector<int> rows, cols;
    int threads;
  } tilings[] = {{{100}, {150}, 1}, {{50, 120}, {80, 200, 300}, 3}, {{0}, {166}, 2}};
  for (const auto& t : tilings) {
    peaklet::SetTestTiling(t.rows, t.cols, t.threads);
    peaklet::setNumThreads(t.threads);
    for (size_t m = 0; m < methods.size(); ++m) {
      for (int byte : {0xFF, 0xA5}) {
        FilledPools pools(byte);
        const long before = peaklet::TiledPassCount();
        const std::string got = Text(RunDetection(methods[m], ViewOf(image)));
        EXPECT_EQ(peaklet::TiledPassCount() > before, peaklet::TiledGrowingExact(methods[m]))
            << "method " << m;
        EXPECT_EQ(got, reference[m])
            << "method " << m << ", " << t.threads << " threads, fill " << byte;
      }
    }
  }
  peaklet::SetTestTiling({}, {}, 0);
  peaklet::setNumThreads(0);
}

}  // namespace
