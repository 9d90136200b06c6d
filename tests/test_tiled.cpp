// Tiled region growing against the sequential pass: every output (run-length,
// boundary and ellipse records with all their fields and their order, the
// text exports) of a detection grown over forced tilings equals, byte for
// byte, the output of the sequential pass. Tilings: random cuts, tiles one
// pixel wide or tall, tiles of one pixel; images: the brute-force tests'
// small images, noise, plateaus that span every tile, the levels 0 and 255,
// photographs; parameters: every selection method, both suppression
// settings, relative margins, margins below 1, min_size from 0 to beyond the
// promotion limit, the extremum replacement. Settings for which the tiled
// pass could differ must run sequentially.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "detect.h"
#include "support/oracle_checks.h"
#include "support/oracle_images.h"
#include "support/records.h"
#include "support/sequential_passes.h"
#include "support/test_support.h"
#include "threads.h"
#include "testHooks.h"
#include "tiledGrowing.h"

namespace {

using namespace oracle;
using peaklet_test::Netpbm;
using peaklet_test::ReadNetpbm;
using peaklet_test::SequentialPasses;
using peaklet_test::StreamCapture;

// The records as text: two outputs are the same when their texts are.
template <class Record>
std::string Serialise(const std::vector<Record>& records) {
  return records::Describe(records);
}

template <class Records, class Export>
std::string Exported(Records records, Export write) {
  StreamCapture capture;
  write(capture.file(), records);
  return capture.text();
}

// Everything a detection of both polarities hands out, as text.
std::vector<std::string> Outputs(const PeakletParams& params, const PeakletImage& image) {
  Detection d = RunDetection(params, image);
  std::vector<std::string> out = {Serialise(d.rle.first),      Serialise(d.rle.second),
                                  Serialise(d.boundary.first), Serialise(d.boundary.second),
                                  Serialise(d.ellipse.first),  Serialise(d.ellipse.second)};
  for (const auto* pair : {&d.boundary, &d.ellipse}) {
    out.push_back(Exported(pair->first, peaklet::exportBoundaryVectorGF));
    out.push_back(Exported(pair->second, peaklet::exportBoundaryVector));
  }
  out.push_back(Exported(d.rle.first, peaklet::exportRLEVector));
  out.push_back(Exported(d.rle.second, [](FILE* f, std::vector<RLERegion>& r) {
    return peaklet::exportAffVector(f, r, 1.0, 0);
  }));
  return out;
}

// The outputs of the sequential pass: one thread, no pass tiled.
std::vector<std::string> SequentialOutputs(const PeakletParams& params, const PeakletImage& image) {
  peaklet::setNumThreads(1);
  std::vector<std::string> out;
  try {
    SequentialPasses sequential;
    out = Outputs(params, image);
  } catch (...) {
    peaklet::setNumThreads(0);
    throw;
  }
  peaklet::setNumThreads(0);
  return out;
}

struct Tiling {
  std::vector<int> rows;
  std::vector<int> cols;
  int threads;
};

std::string DescribeTiling(const Tiling& t) {
  std::string s = "rows starting at";
  for (int r : t.rows) s += " " + std::to_string(r);
  s += ", columns starting at";
  for (int c : t.cols) s += " " + std::to_string(c);
  return s + " on " + std::to_string(t.threads) + " threads";
}

std::vector<int> Every(int extent) {
  std::vector<int> starts;
  for (int i = 0; i < extent; ++i) starts.push_back(i);
  return starts;
}

// 0 and up to `most` - 1 further distinct starts below `extent`.
std::vector<int> RandomStarts(std::mt19937& rng, int extent, int most) {
  std::vector<int> starts = {0};
  const int wanted = Pick(rng, std::min(extent, most));
  for (int i = 0; i < wanted; ++i) starts.push_back(1 + Pick(rng, std::max(1, extent - 1)));
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  starts.erase(std::remove_if(starts.begin(), starts.end(), [&](int s) { return s >= extent; }),
               starts.end());
  return starts;
}

// The tilings one image is grown over: random cuts, one-pixel columns,
// one-pixel rows, one-pixel tiles (on small images), and a split in halves.
std::vector<Tiling> TilingsFor(std::mt19937& rng, int width, int height, int random_count) {
  std::vector<Tiling> tilings;
  for (int i = 0; i < random_count; ++i)
    tilings.push_back(
        {RandomStarts(rng, height, 6), RandomStarts(rng, width, 6), 1 + Pick(rng, 6)});
  tilings.push_back({{0}, Every(width), 3});
  tilings.push_back({Every(height), {0}, 2});
  if (width * height <= 400) tilings.push_back({Every(height), Every(width), 4});
  tilings.push_back({{0, height / 2}, {0, width / 2}, 4});
  return tilings;
}

// Counts what the comparisons covered.
struct Coverage {
  int comparisons = 0;
  int tiled = 0;       // comparisons that ran the tiled pass
  int sequential = 0;  // comparisons whose settings kept the sequential pass
  int records = 0;
  int failures = 0;
};

class TestTiling {
 public:
  explicit TestTiling(const Tiling& t) { peaklet::SetTestTiling(t.rows, t.cols, t.threads); }
  ~TestTiling() { peaklet::SetTestTiling({}, {}, 0); }
};

// Detects `image` sequentially and over `tiling`; the outputs must agree.
// Returns whether the tiled pass ran.
bool Compare(const PeakletImage& image, const PeakletParams& params, const Tiling& tiling,
             const std::vector<std::string>& sequential, const std::string& name, Coverage& c) {
  std::vector<std::string> tiled;
  const long before = peaklet::TiledPassCount();
  {
    TestTiling forced(tiling);
    tiled = Outputs(params, image);
  }
  const bool ran = peaklet::TiledPassCount() > before;
  c.comparisons += 1;
  c.tiled += ran;
  c.sequential += !ran;
  c.records += static_cast<int>(std::count(sequential[0].begin(), sequential[0].end(), '\n') +
                                std::count(sequential[1].begin(), sequential[1].end(), '\n'));
  for (size_t i = 0; i < tiled.size(); ++i) {
    if (tiled[i] == sequential[i]) continue;
    if (++c.failures <= 5) {
      size_t at = 0;
      while (at < tiled[i].size() && at < sequential[i].size() && tiled[i][at] == sequential[i][at])
        ++at;
      const size_t line = sequential[i].rfind('\n', at);
      const size_t from = line == std::string::npos ? 0 : line + 1;
      ADD_FAILURE() << name << ", output " << i << ", " << DescribeParams(params) << ", "
                    << DescribeTiling(tiling) << "\nsequential: " << sequential[i].substr(from, 300)
                    << "\ntiled:      " << tiled[i].substr(from, 300);
    }
    break;
  }
  return ran;
}

void CompareTilings(const GreyImage& image, const PeakletParams& params,
                    const std::vector<Tiling>& tilings, const std::string& name, Coverage& c) {
  const PeakletImage view = ViewOf(image);
  const std::vector<std::string> sequential = SequentialOutputs(params, view);
  for (const Tiling& t : tilings) Compare(view, params, t, sequential, name, c);
}

// Prints what the comparisons covered; none may have failed, and enough of
// them must have been tiled and have found records.
void ExpectCovered(const char* what, const Coverage& c, int least_tiled, int least_records) {
  std::printf("%s: %d comparisons, %d tiled, %d sequential, %d records\n", what, c.comparisons,
              c.tiled, c.sequential, c.records);
  EXPECT_EQ(c.failures, 0) << what;
  EXPECT_GE(c.tiled, least_tiled) << what;
  EXPECT_GE(c.records, least_records) << what;
}

// Parameters drawn for one comparison: every selection method and stability
// criterion, both suppression settings, absolute and relative margins.
PeakletParams RandomParams(std::mt19937& rng) {
  PeakletParams p;
  p.nms_method = Pick(rng, 4);
  p.stability_method = Pick(rng, 4);
  p.suppress_multiple_thresholds = Pick(rng, 2) == 1;
  p.replace_with_ext = Pick(rng, 4) == 0;
  p.relative = Pick(rng, 5) == 0;
  p.min_size = PickOf(rng, std::vector<int>{0, 1, 2, 5, 30});
  p.max_area = PickOf(rng, std::vector<double>{0.05, 0.3, 1.0});
  p.min_areadiff = PickOf(rng, std::vector<double>{0.2, 0.0, 0.5});
  p.min_margin = p.relative ? PickOf(rng, std::vector<double>{0, 10, 50, 150, -20})
                            : PickOf(rng, std::vector<double>{0, 0.5, 1, 1.5, 2, 3, 5, 10, -1});
  return p;
}

TEST(TiledGrowing, OracleImagesEveryMethod) {
  std::mt19937 rng(16016);
  Coverage c;
  std::vector<GreyImage> images = OracleImages();
  for (size_t i = 0; i < images.size(); ++i) {
    const GreyImage& image = images[i];
    PeakletParams params = RandomParams(rng);
    if (i % 3 == 0) {
      params.nms_method = static_cast<int>(i / 3) % 2;  // settings that tile for a third
      params.min_margin = std::abs(params.min_margin);
    }
    CompareTilings(image, params, TilingsFor(rng, image.width, image.height, 2),
                   "oracle image #" + std::to_string(i), c);
  }
  ExpectCovered("oracle images", c, 500, 5000);
  EXPECT_GT(c.sequential, 100);
}

GreyImage RandomImage(std::mt19937& rng, int width, int height, const std::vector<int>& palette) {
  GreyImage image{width, height, {}};
  for (int i = 0; i < width * height; ++i)
    image.pixels.push_back(static_cast<unsigned char>(PickOf(rng, palette)));
  return image;
}

// Larger images: noise over few or all levels, smooth noise, plateaus at 0
// and 255 that span every tile, rings, with the exact settings and sizes
// that keep components small across tiles for long (min_size up to 10000).
std::vector<GreyImage> MediumImages(std::mt19937& rng) {
  std::vector<GreyImage> images;
  images.push_back(GreyImage{70, 50, std::vector<unsigned char>(3500, 0)});
  images.push_back(GreyImage{64, 64, std::vector<unsigned char>(4096, 255)});
  images.push_back(RandomImage(rng, 90, 70, {0, 255}));
  images.push_back(RandomImage(rng, 80, 60, {0, 0, 0, 0, 255}));
  images.push_back(RandomImage(rng, 80, 60, {255, 255, 255, 255, 0}));
  images.push_back(RandomImage(rng, 100, 40, {0, 1, 2, 128, 254, 255}));
  std::vector<int> all;
  for (int v = 0; v < 256; ++v) all.push_back(v);
  images.push_back(RandomImage(rng, 120, 90, all));
  GreyImage stripes{96, 72, {}};
  for (int r = 0; r < 72; ++r)
    for (int c = 0; c < 96; ++c)
      stripes.pixels.push_back(static_cast<unsigned char>(((r / 3) % 2) ? 0 : (c % 17 == 0) * 40));
  images.push_back(stripes);
  GreyImage board{60, 60, {}};
  for (int i = 0; i < 3600; ++i) board.pixels.push_back((i / 60 + i % 60) % 2 ? 255 : 0);
  images.push_back(board);
  for (int k = 0; k < 6; ++k) {
    GreyImage smooth = Smooth(rng);
    images.push_back(smooth);
    images.push_back(Rings(rng));
    images.push_back(Cone(rng));
  }
  return images;
}

TEST(TiledGrowing, NoisePlateausAndExtremeLevels) {
  std::mt19937 rng(4242);
  Coverage c;
  std::vector<GreyImage> images = MediumImages(rng);
  const std::vector<int> sizes = {0, 1, 2, 5, 30, 200, 1000, 10000, 10001};
  for (size_t i = 0; i < images.size(); ++i) {
    const GreyImage& image = images[i];
    for (int variant = 0; variant < 2; ++variant) {
      PeakletParams params;
      params.nms_method = (static_cast<int>(i) + variant) % 2;
      params.stability_method = Pick(rng, 4);
      params.suppress_multiple_thresholds = variant == 0;
      params.replace_with_ext = Pick(rng, 3) == 0;
      params.min_size = PickOf(rng, sizes);
      params.max_area = PickOf(rng, std::vector<double>{0.01, 0.3, 1.0});
      params.min_margin = PickOf(rng, std::vector<double>{1, 1.5, 3, 10});
      if (Pick(rng, 4) == 0) params = RandomParams(rng);
      CompareTilings(image, params, TilingsFor(rng, image.width, image.height, 2),
                     "medium image #" + std::to_string(i), c);
    }
  }
  ExpectCovered("medium images", c, 150, 10000);
}

// The settings that keep the sequential pass, and some that do not.
TEST(TiledGrowing, SettingsThatReadAPartialLevelStaySequential) {
  struct Case {
    const char* what;
    int nms_method;
    bool relative;
    double min_margin;
    int min_size;
    bool tiled;
  };
  const Case cases[] = {
      {"defaults", 0, false, 10, 30, true},
      {"method 0, margin 1", 0, false, 1, 0, true},
      {"method 0, min_size 10000", 0, false, 10, 10000, true},
      {"method 0, min_size 10001", 0, false, 10, 10001, false},
      {"method 0, margin 0.5", 0, false, 0.5, 30, true},
      {"method 0, margin 0", 0, false, 0, 30, true},
      {"method 0, margin -1", 0, false, -1, 30, false},
      {"method 0, relative", 0, true, 150, 30, true},
      {"method 0, relative margin 0.1", 0, true, 0.1, 0, true},
      {"method 0, relative margin -5", 0, true, -5, 0, false},
      {"method 1, margin 0.5", 1, false, 0.5, 30, true},
      {"method 1, relative", 1, true, 50, 30, true},
      {"method 1, min_size 20000", 1, false, 10, 20000, true},
      {"method 2", 2, false, 10, 30, false},
      {"method 3", 3, false, 10, 30, false},
      {"method 7", 7, false, 10, 30, true},
  };
  std::mt19937 rng(77);
  GreyImage image = RandomImage(rng, 40, 30, {0, 60, 61, 62, 200, 255});
  const PeakletImage view = ViewOf(image);
  Coverage c;
  for (const Case& k : cases) {
    PeakletParams params;
    params.nms_method = k.nms_method;
    params.relative = k.relative;
    params.min_margin = k.min_margin;
    params.min_size = k.min_size;
    const std::vector<std::string> sequential = SequentialOutputs(params, view);
    EXPECT_EQ(Compare(view, params, {{0, 7, 20}, {0, 13}, 3}, sequential, k.what, c), k.tiled)
        << k.what;
  }
  EXPECT_EQ(c.failures, 0);
}

// Bilinear enlargement by `factor`, as photographs of more megapixels.
GreyImage Enlarged(const GreyImage& image, int factor) {
  GreyImage out{image.width * factor, image.height * factor, {}};
  for (int r = 0; r < out.height; ++r)
    for (int c = 0; c < out.width; ++c) {
      const double y =
          std::min(image.height - 1.0, (r + 0.5) / factor - 0.5 > 0 ? (r + 0.5) / factor - 0.5 : 0);
      const double x =
          std::min(image.width - 1.0, (c + 0.5) / factor - 0.5 > 0 ? (c + 0.5) / factor - 0.5 : 0);
      const int y0 = static_cast<int>(y), x0 = static_cast<int>(x);
      const int y1 = std::min(y0 + 1, image.height - 1), x1 = std::min(x0 + 1, image.width - 1);
      const double fy = y - y0, fx = x - x0;
      const double v = (1 - fy) * ((1 - fx) * Value(image, y0, x0) + fx * Value(image, y0, x1)) +
                       fy * ((1 - fx) * Value(image, y1, x0) + fx * Value(image, y1, x1));
      out.pixels.push_back(static_cast<unsigned char>(v + 0.5));
    }
  return out;
}

TEST(TiledGrowing, Photographs) {
  std::mt19937 rng(1616);
  Coverage c;
  std::vector<GreyImage> photos;
  for (const char* file : {"spots.ppm", "box.pgm", "roofs1.ppm"}) {
    Netpbm netpbm;
    ASSERT_TRUE(ReadNetpbm(std::string(PEAKLET_TEST_DATA) + "/" + file, netpbm)) << file;
    photos.push_back(ChannelOf(netpbm));
  }
  photos.push_back(Enlarged(photos.back(), 2));
  for (size_t i = 0; i < photos.size(); ++i) {
    const GreyImage& photo = photos[i];
    const bool large = photo.width * photo.height > 500000;
    std::vector<PeakletParams> settings(large ? 1 : 4);
    if (!large) {
      settings[1].nms_method = 1;
      settings[2].min_size = 10000;
      settings[2].max_area = 0.5;
      settings[3].suppress_multiple_thresholds = false;
      settings[3].replace_with_ext = true;
      settings[3].min_size = 1;
      settings[3].min_margin = 3;
    }
    std::vector<Tiling> tilings = {{{0, photo.height / 2}, {0, photo.width / 2}, 4}};
    for (int k = 0; k < (large ? 1 : 3); ++k)
      tilings.push_back({RandomStarts(rng, photo.height, 8), RandomStarts(rng, photo.width, 8),
                         1 + Pick(rng, 8)});
    for (const PeakletParams& params : settings)
      CompareTilings(photo, params, tilings, "photograph #" + std::to_string(i), c);
  }
  ExpectCovered("photographs", c, c.comparisons, 2000);
}

}  // namespace

// Which passes the drivers grow over tiles on their own: those whose share
// of the threads is two or more, on images of at least two tiles' size, with
// settings the tiled pass reproduces, and on images of 8 megapixels or more
// both polarities one after the other when a share would be one thread;
// a pass of one thread from three megapixels; their output is that of one
// thread.
TEST(TiledGrowing, LargeImagesAreTiledWhenAPassHasThreads) {
  Netpbm netpbm;
  ASSERT_TRUE(ReadNetpbm(std::string(PEAKLET_TEST_DATA) + "/roofs1.ppm", netpbm));
  const GreyImage large = Enlarged(ChannelOf(netpbm), 2);
  const GreyImage huge = Enlarged(ChannelOf(netpbm), 6);  // 11 MP
  ASSERT_TRUE(ReadNetpbm(std::string(PEAKLET_TEST_DATA) + "/box.pgm", netpbm));
  const GreyImage small = ChannelOf(netpbm);
  PeakletParams method2;
  method2.nms_method = 2;
  struct Case {
    const GreyImage* image;
    PeakletParams params;
    int threads, polarities;
    long tiled;  // passes grown over tiles
  };
  const Case cases[] = {
      {&large, PeakletParams(), 1, 3, 0}, {&large, PeakletParams(), 2, 3, 0},
      {&huge, PeakletParams(), 1, 3, 2},  {&huge, PeakletParams(), 1, 2, 1},
      {&small, PeakletParams(), 1, 3, 0}, {&large, method2, 1, 3, 0},
      {&large, PeakletParams(), 2, 1, 1}, {&large, PeakletParams(), 3, 3, 1},
      {&large, PeakletParams(), 4, 3, 2}, {&large, PeakletParams(), 4, 2, 1},
      {&small, PeakletParams(), 8, 3, 0}, {&large, method2, 8, 3, 0},
      {&huge, PeakletParams(), 2, 3, 2},  {&huge, PeakletParams(), 3, 3, 2},
      {&huge, PeakletParams(), 4, 3, 2},  {&huge, PeakletParams(), 2, 1, 1},
      {&huge, method2, 2, 3, 0},
  };
  // The sequential output of each image, method and polarities, made once.
  std::map<std::tuple<const GreyImage*, int, int>, std::pair<std::string, std::string>> one_thread;
  for (const Case& c : cases) {
    const PeakletImage view = ViewOf(*c.image);
    auto& one = one_thread[{c.image, c.params.nms_method, c.polarities}];
    if (one.first.empty() && one.second.empty()) {
      peaklet::setNumThreads(1);
      SequentialPasses sequential;
      const auto regions = peaklet::getRLEPeaklet(c.params, view, c.polarities);
      one = {Serialise(regions.first), Serialise(regions.second)};
    }
    peaklet::setNumThreads(c.threads);
    const long before = peaklet::TiledPassCount();
    const auto got = peaklet::getRLEPeaklet(c.params, view, c.polarities);
    const long tiled = peaklet::TiledPassCount() - before;
    peaklet::setNumThreads(0);
    EXPECT_EQ(tiled, c.tiled) << c.threads << " threads, polarities " << c.polarities << ", "
                              << c.image->width << " x " << c.image->height;
    EXPECT_EQ(Serialise(got.first), one.first) << c.threads << " threads";
    EXPECT_EQ(Serialise(got.second), one.second) << c.threads << " threads";
  }
  peaklet::setNumThreads(2);
  peaklet::getRLEPeaklet(PeakletParams(), ViewOf(large), 1);
  peaklet::setNumThreads(0);
  EXPECT_GE(peaklet::LastTiledProfile().tiles, 4);  // two to eight tiles per thread
}

// The automatic tiling keeps its tiles' count and size on images of every
// shape: a wide, short image gets one band of at most that many tiles.
TEST(TiledGrowing, TilesOfEveryImageShapeAreLargeEnough) {
  peaklet::s_thresh_par par = {};
  par.min_size = 30;
  par.min_margin = 10;
  const struct {
    int width, height, threads;
  } cases[] = {{100000, 100, 8}, {200000, 1, 2}, {1, 300000, 4}, {4000, 3000, 15}, {600, 500, 2}};
  for (const auto& c : cases) {
    utls::BAry* image = peaklet::ConsFramedImage(c.width, c.height);
    peaklet::s_tiling tiling;
    int threads = 0;
    const bool tiled = peaklet::ChooseTiling(image, par, c.threads, tiling, threads);
    peaklet::DestFramedImage(image);
    ASSERT_TRUE(tiled) << c.width << " x " << c.height;
    const size_t tiles = tiling.row_starts.size() * tiling.col_starts.size();
    EXPECT_GE(tiles, 2u) << c.width << " x " << c.height;
    EXPECT_LE(tiles, 8u * c.threads) << c.width << " x " << c.height;
    EXPECT_GE(static_cast<double>(c.width) * c.height / tiles, 65536.0 * 0.99)
        << c.width << " x " << c.height;
  }
}

// detect() shares its threads as the drivers do, and a call's own thread
// count holds for the stages of its passes: one thread grows untiled
// whatever the library's setting.
TEST(TiledGrowing, DetectTilesTheTypesOfALargeImageOnTheCallsThreads) {
  Netpbm netpbm;
  ASSERT_TRUE(ReadNetpbm(std::string(PEAKLET_TEST_DATA) + "/roofs1.ppm", netpbm));
  const GreyImage huge = Enlarged(ChannelOf(netpbm), 6);  // 11 MP
  peaklet::ImageView view;
  view.data = huge.pixels.data();
  view.width = huge.width;
  view.height = huge.height;
  auto listing = [](const std::vector<peaklet::TypeRegions>& result) {
    std::vector<std::string> out;
    for (const peaklet::TypeRegions& t : result) out.push_back(Serialise(t.rle));
    return out;
  };
  peaklet::setNumThreads(0);
  const std::vector<std::string> one = [&] {
    SequentialPasses sequential;
    return listing(peaklet::detect(view, {1, 2}, PeakletParams()));
  }();
  // One thread tiles the large image too (ChooseOneThreadTiling).
  const struct {
    int threads;
    std::vector<int> types;
    long tiled;
  } cases[] = {{1, {1, 2}, 2}, {1, {2}, 1}, {2, {1, 2}, 2}, {3, {1, 2, 9}, 3}, {6, {1, 2}, 2}};
  for (const auto& c : cases) {
    peaklet::DetectSettings settings;
    settings.threads = c.threads;
    const long before = peaklet::TiledPassCount();
    const std::vector<std::string> got =
        listing(peaklet::detect(view, c.types, PeakletParams(), settings));
    EXPECT_EQ(peaklet::TiledPassCount() - before, c.tiled) << c.threads << " threads";
    if (c.types.size() >= 2) {
      EXPECT_EQ(got[0], one[0]) << c.threads << " threads";
      EXPECT_EQ(got[1], one[1]) << c.threads << " threads";
    }
  }
}

// The boundaries and the records made on several threads, for every
// selection method (tiled or not), equal those made on one.
TEST(ThreadedStages, BoundariesAndRecordsOnThreadsEqualOneThread) {
  Netpbm netpbm;
  ASSERT_TRUE(ReadNetpbm(std::string(PEAKLET_TEST_DATA) + "/roofs1.ppm", netpbm));
  const GreyImage roofs = ChannelOf(netpbm);
  const GreyImage large = Enlarged(roofs, 2);
  const long boundaries_before = peaklet::BoundaryStagesOnThreads();
  const long outputs_before = peaklet::OutputsOnThreads();
  int compared = 0;
  for (const GreyImage* image : {&roofs, &large}) {
    for (int nms = 0; nms < 4; ++nms) {
      for (bool suppress : {true, false}) {
        PeakletParams params;
        params.nms_method = nms;
        params.suppress_multiple_thresholds = suppress;
        params.min_margin = nms == 1 ? 5 : 10;
        const std::vector<std::string> one = SequentialOutputs(params, ViewOf(*image));
        peaklet::setNumThreads(8);
        const std::vector<std::string> many = Outputs(params, ViewOf(*image));
        peaklet::setNumThreads(0);
        for (size_t i = 0; i < one.size(); ++i)
          EXPECT_EQ(many[i], one[i]) << "output " << i << ", " << DescribeParams(params) << ", "
                                     << image->width << " x " << image->height;
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 16);
  std::printf("boundary stages on threads: %ld, outputs on threads: %ld\n",
              peaklet::BoundaryStagesOnThreads() - boundaries_before,
              peaklet::OutputsOnThreads() - outputs_before);
  EXPECT_GT(peaklet::BoundaryStagesOnThreads(), boundaries_before);
  EXPECT_GT(peaklet::OutputsOnThreads(), outputs_before);
}
