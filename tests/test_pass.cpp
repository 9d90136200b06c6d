// The detection pass as a record (pass.h): its stages read the pass they are
// given and nothing of the thread's detection state.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "cancel.h"
#include "pass.h"
#include "support/oracle_images.h"
#include "support/records.h"
#include "support/test_support.h"
#include "testHooks.h"
#include "tiledGrowing.h"

namespace {

using namespace peaklet;

using records::Describe;

// Thread state that no stage of a pass may follow: another row length,
// other selection parameters and polarity, another statistics level, no
// pool and a share of one thread.
void PoisonThreadState() {
  g_cols = 3;
  s_thresh_par other = {};
  other.min_size = 100000;
  other.nms_method = 2;
  other.min_margin = 200;
  other.invert = 1;
  g_thresh_params = other;
  g_region_statistics = 2;
}

struct Outputs {
  std::vector<RLERegion> rle;
  std::vector<BoundaryRegion> ell;
  std::vector<BoundaryRegion> plain;
};

// The three outputs of the attached image by the region drivers, on one
// thread.
Outputs ByDrivers(const PeakletParams& params, bool inverted) {
  Outputs out;
  peakletRLERegions(params, inverted, out.rle);
  peakletBoundaryEllRegions(params, inverted, out.ell);
  peakletBoundaryRegions(params, inverted, out.plain);
  return out;
}

// The same from passes built here, with the thread's state poisoned before
// every stage.
template <class Record, class Output>
void ByPass(const PeakletParams& params, bool inverted, int threads, Output output,
            std::vector<Record>& out) {
  s_pass pass;
  pass.image = g_preprocessed_image;
  pass.cols = pass.image->cols;
  PrepareThresholds(pass.image, params, pass.par, inverted);
  pass.region_statistics = params.region_statistics;
  pass.pool = NewRegionPool(pass.region_statistics);
  pass.threads = threads;
  PoisonThreadState();
  s_LL* regions = GrowRegions(pass);
  PoisonThreadState();
  RegionBoundaries(pass, regions);
  PoisonThreadState();
  output(pass, regions, out);
  DestRegions(regions, pass.pool);
  DestRegionPool(pass.pool);
  EXPECT_EQ(pass.pool, nullptr);
}

TEST(Pass, StagesReadThePassAndNotTheThreadsState) {
  peaklet_test::Netpbm netpbm;
  ASSERT_TRUE(peaklet_test::ReadNetpbm(std::string(PEAKLET_TEST_DATA) + "/roofs1.ppm", netpbm));
  const oracle::GreyImage grey = oracle::ChannelOf(netpbm);
  const PeakletImage image = {static_cast<unsigned>(grey.width), static_cast<unsigned>(grey.height),
                              1u, grey.pixels.data()};
  PeakletParams params;
  params.min_size = 5;
  params.min_margin = 4;
  params.max_area = 0.5;
  const struct {
    bool inverted;
    int threads;  // for the pass's stages; from 2 on grown over 2 x 3 tiles
    int statistics;
  } cases[] = {{false, 1, 0}, {true, 1, 0}, {false, 1, 1}, {false, 4, 0}, {true, 3, 0}};
  for (const auto& c : cases) {
    params.region_statistics = c.statistics;
    setNumThreads(1);
    peakletPrepareImage(params, image);
    if (c.inverted) peakletInvertImage();
    const Outputs want = ByDrivers(params, c.inverted);
    ASSERT_GT(want.rle.size(), 500u);
    const int cols = g_cols;
    if (c.threads > 1) SetTestTiling({grey.height / 2}, {grey.width / 3, 2 * grey.width / 3}, 3);
    const long tiled_before = TiledPassCount();
    Outputs got;
    ByPass(
        params, c.inverted, c.threads,
        [](const s_pass& pass, s_LL* regions, std::vector<RLERegion>& out) {
          OutputRLEAndEll(pass, regions, out);
        },
        got.rle);
    ByPass(
        params, c.inverted, c.threads,
        [](const s_pass& pass, s_LL* regions, std::vector<BoundaryRegion>& out) {
          OutputExtBoundaryAndEll(pass, regions, out);
        },
        got.ell);
    ByPass(
        params, c.inverted, c.threads,
        [](const s_pass& pass, s_LL* regions, std::vector<BoundaryRegion>& out) {
          OutputExtBoundary(pass, regions, out);
        },
        got.plain);
    const long tiled = TiledPassCount() - tiled_before;
    SetTestTiling({}, {}, 0);
    setNumThreads(0);
    // What the stages left of the poisoned state: nothing written.
    EXPECT_EQ(g_cols, 3);
    EXPECT_EQ(g_thresh_params.nms_method, 2);
    EXPECT_EQ(g_region_statistics, 2);
    g_cols = cols;
    peakletCleanup(false);
    const std::string where = std::string(c.inverted ? "inverted" : "plain") + ", " +
                              std::to_string(c.threads) + " threads, statistics " +
                              std::to_string(c.statistics);
    EXPECT_EQ(tiled, c.threads > 1 ? 3 : 0) << where;
    EXPECT_EQ(Describe(got.rle), Describe(want.rle)) << where;
    EXPECT_EQ(Describe(got.ell), Describe(want.ell)) << where;
    EXPECT_EQ(Describe(got.plain), Describe(want.plain)) << where;
  }
  g_region_statistics = 0;
}

// A pass stops on its own cancel flag, whatever the thread's, in growing
// sequentially and over tiles, in the boundaries and in the output.
TEST(Pass, StagesStopOnThePassCancelFlag) {
  peaklet_test::Netpbm netpbm;
  ASSERT_TRUE(peaklet_test::ReadNetpbm(std::string(PEAKLET_TEST_DATA) + "/box.pgm", netpbm));
  const oracle::GreyImage grey = oracle::ChannelOf(netpbm);
  const PeakletImage image = {static_cast<unsigned>(grey.width), static_cast<unsigned>(grey.height),
                              1u, grey.pixels.data()};
  PeakletParams params;
  params.min_margin = 4;
  peakletPrepareImage(params, image);
  std::atomic<bool> stop{true};
  ASSERT_EQ(CancelFlag(), nullptr);
  for (int threads : {1, 2}) {
    if (threads > 1) SetTestTiling({grey.height / 2}, {grey.width / 2}, 2);
    s_pass pass;
    pass.image = g_preprocessed_image;
    pass.cols = pass.image->cols;
    PrepareThresholds(pass.image, params, pass.par, false);
    pass.pool = NewRegionPool(0);
    pass.threads = threads;
    pass.cancel = &stop;
    EXPECT_THROW(GrowRegions(pass), PeakletCancelled) << threads << " threads";
    pass.cancel = nullptr;
    s_LL* regions = GrowRegions(pass);
    ASSERT_FALSE(IsEmptyLL(regions));
    pass.cancel = &stop;
    EXPECT_THROW(RegionBoundaries(pass, regions), PeakletCancelled) << threads << " threads";
    std::vector<RLERegion> out;
    EXPECT_THROW(OutputRLEAndEll(pass, regions, out), PeakletCancelled) << threads << " threads";
    DestRegions(regions, pass.pool);
    DestRegionPool(pass.pool);
    SetTestTiling({}, {}, 0);
  }
  peakletCleanup(false);
}

// The gf export takes its statistics level as it is given.
TEST(Pass, BoundaryExportTakesTheStatisticsLevelGiven) {
  BoundaryRegion r;
  r.cx = 1.5;
  r.cy = 2.5;
  r.extboundary = {{0, 1}};
  for (int level : {0, 1}) {
    std::vector<BoundaryRegion> records = {r};
    g_region_statistics = 1 - level;
    peaklet_test::StreamCapture capture;
    EXPECT_EQ(exportBoundaryVectorGFWithStatistics(capture.file(), records, level), 0);
    const std::string text = capture.text();
    EXPECT_EQ(text.find("pointcross") != std::string::npos, level > 0) << text;
    EXPECT_EQ(text.find("1.5 2.5") != std::string::npos, level > 0) << text;
  }
  g_region_statistics = 0;
}

}  // namespace
