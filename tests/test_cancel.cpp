// Cancelling a detection through DetectSettings::cancel: each stage stops at
// its own checks, detect throws PeakletCancelled and leaves nothing attached
// on any thread, and a detection cancelled at any moment either throws or
// returns the regions of one that was not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cancel.h"
#include "peaklet.h"
#include "testHooks.h"
#include "tiledGrowing.h"

using namespace peaklet;

namespace {

// A colour image of blobs with noise: many regions with holes on every
// channel.
std::vector<unsigned char> Blobs(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      for (int s = 0; s < 3; ++s) {
        const double v = 128 + 70 * std::sin(c * (0.11 + 0.03 * s)) * std::cos(r * 0.13) +
                         static_cast<double>(rng() % 40);
        pixels[(static_cast<size_t>(r) * width + c) * 3 + s] =
            static_cast<unsigned char>(std::min(255.0, std::max(0.0, v)));
      }
  return pixels;
}

struct Picture {
  int width, height;
  std::vector<unsigned char> pixels;
  ImageView view() const {
    ImageView v;
    v.data = pixels.data();
    v.width = width;
    v.height = height;
    v.channels = 3;
    return v;
  }
  PeakletImage image() const {
    return {static_cast<unsigned>(width), static_cast<unsigned>(height), 3u, pixels.data()};
  }
};

Picture Photo(int width = 320, int height = 240) {
  return {width, height, Blobs(width, height, 5)};
}

PeakletParams Dense() {
  PeakletParams p;
  p.min_size = 5;
  p.max_area = 0.5;
  p.min_margin = 3;
  return p;
}

// Every record's text: what a comparison of two detections looks at.
std::string Text(const std::vector<TypeRegions>& result) {
  std::string text;
  for (const TypeRegions& t : result) {
    text += "type " + std::to_string(t.type) + "\n";
    for (const BoundaryRegion& r : t.boundary) {
      text += std::to_string(r.label) + " " + std::to_string(r.threshold) + " " +
              std::to_string(r.area) + " " + std::to_string(r.cx) + " " + std::to_string(r.syy);
      for (const BoundaryPoint& p : r.extboundary)
        text += " " + std::to_string(p.row) + "," + std::to_string(p.col);
      text += "\n";
    }
  }
  return text;
}

bool ThrowsCancelled(const std::function<void()>& run) {
  try {
    run();
  } catch (const PeakletCancelled& e) {
    EXPECT_STREQ(e.what(), "Detection cancelled.");
    return true;
  }
  return false;
}

}  // namespace

TEST(Cancel, PeakletCancelledIsAPeakletError) {
  const PeakletCancelled cancelled;
  const PeakletError& error = cancelled;
  EXPECT_STREQ(error.what(), "Detection cancelled.");
}

TEST(Cancel, ASetFlagStopsDetectOnEveryThreadCountWithNothingAttached) {
  const Picture photo = Photo();
  for (int threads : {1, 2, 4}) {
    std::atomic<bool> cancel{true};
    DetectSettings settings;
    settings.output = RegionOutput::BoundaryEll;
    settings.threads = threads;
    settings.cancel = &cancel;
    EXPECT_TRUE(ThrowsCancelled([&] {
      detect(photo.view(), {1, 2, 3, 4, 13}, Dense(), settings);
    })) << threads
        << " threads";
    EXPECT_EQ(g_preprocessed_image, nullptr);
    EXPECT_EQ(CancelFlag(), nullptr) << "the flag stays set on the calling thread";
    // The same call without the flag detects as ever.
    cancel = false;
    const auto found = detect(photo.view(), {1, 2, 3, 4, 13}, Dense(), settings);
    settings.cancel = nullptr;
    EXPECT_EQ(Text(found), Text(detect(photo.view(), {1, 2, 3, 4, 13}, Dense(), settings)));
  }
}

TEST(Cancel, DetectStopsBeforeTheNextTypeOnceTheFlagIsSet) {
  // The channel converter of the second type sets the flag: the third type
  // is never converted, and nothing stays attached.
  const Picture photo = Photo();
  for (int threads : {1, 3}) {
    std::atomic<bool> cancel{false};
    std::atomic<int> conversions{0};
    DetectSettings settings;
    settings.threads = threads;
    settings.cancel = &cancel;
    const PeakletImage image = photo.image();
    auto convert = [&](int code) {
      if (++conversions == 2) cancel = true;
      BAry* channel = nullptr;
      CPreprocessRGBSeq().preprocess(image, code, channel);
      return channel;
    };
    // Types 1, 3 and 5 each on a channel of their own, converted in turn on
    // one thread.
    EXPECT_TRUE(ThrowsCancelled([&] {
      detectChannels(convert, false, {1, 3, 5}, Dense(), settings, 0);
    }));
    if (threads == 1) {
      EXPECT_EQ(conversions.load(), 2);
    }
    EXPECT_EQ(g_preprocessed_image, nullptr);
  }
}

// Each stage on its own, with the flag set before it starts: each checks it
// within its loop, releasing what it made.
TEST(Cancel, EveryStageChecksTheFlag) {
  // Large enough for the boundaries and the records on several threads.
  const Picture photo = Photo(1200, 1000);
  PeakletParams params = Dense();
  params.preprocess = 1;
  params.min_size = 30;
  params.max_area = 0.01;
  params.min_margin = 6;
  std::atomic<bool> set{true};
  auto cancelled = [&](const std::function<void()>& stage) {
    s_cancel_scope scope(&set);
    return ThrowsCancelled(stage);
  };
  // Preprocessing, a block of rows at a time.
  for (int code : {1, 2, 3, 4}) {
    BAry* channel = nullptr;
    EXPECT_TRUE(cancelled([&] {
      PreprocessInterleaved(photo.image(), {photo.width * 3, 0, 2}, code, channel);
    })) << "preprocessing "
        << code;
    EXPECT_EQ(channel, nullptr);
  }
  peakletPrepareImage(params, photo.image());
  // Region growing, level by level, in one piece and over tiles.
  EXPECT_TRUE(cancelled([&] { GetPeaklet(g_preprocessed_image, params, false); }));
  for (int threads : {1, 3}) {
    SetTestTiling({0, 400, 700}, {0, 600}, threads);
    const long before = TiledPassCount();
    EXPECT_TRUE(cancelled([&] { GetPeaklet(g_preprocessed_image, params, false); }))
        << "tiles on " << threads << " threads";
    EXPECT_EQ(TiledPassCount(), before + 1);
    SetTestTiling({}, {}, 0);
  }
  // Boundaries and output, region by region, on one thread and on several.
  for (int threads : {1, 4}) {
    const long boundaries_before = BoundaryStagesOnThreads();
    const long outputs_before = OutputsOnThreads();
    WithPassThreads(threads, [&] {
      s_LL* regions = GetPeaklet(g_preprocessed_image, params, false);
      EXPECT_TRUE(cancelled([&] { RegionBoundaries(g_preprocessed_image, regions); }))
          << "boundaries on " << threads << " threads";
      DestRegions(regions);
      DestRegionRecycling();
      regions = GetPeaklet(g_preprocessed_image, params, false);
      RegionBoundaries(g_preprocessed_image, regions);
      std::vector<RLERegion> out;
      EXPECT_TRUE(cancelled([&] { OutputRLEAndEll(regions, out); }))
          << "output on " << threads << " threads";
      DestRegions(regions);
      DestRegionRecycling();
    });
    // The boundaries ran twice: cancelled, and for the output.
    EXPECT_EQ(BoundaryStagesOnThreads() - boundaries_before, threads > 1 ? 2 : 0);
    EXPECT_EQ(OutputsOnThreads() - outputs_before, threads > 1 ? 1 : 0);
  }
  // The region drivers, before they begin.
  std::vector<BoundaryRegion> boundary;
  EXPECT_TRUE(cancelled([&] { peakletBoundaryEllRegions(params, false, boundary); }));
  EXPECT_TRUE(boundary.empty());
  peakletCleanup(false);
}

TEST(Cancel, CancelledAtAnyMomentThrowsOrGivesTheRegionsOfAWholeRun) {
  // Another thread sets the flag after a delay spread over the detection's
  // duration: the call either throws PeakletCancelled or returns what the
  // uncancelled detection returns, and a detection afterwards is complete.
  const Picture photo = Photo(400, 300);
  const std::vector<int> types = {1, 2, 3, 6, 7, 12};
  for (int threads : {1, 4}) {
    DetectSettings settings;
    settings.output = RegionOutput::BoundaryEll;
    settings.threads = threads;
    const auto start = std::chrono::steady_clock::now();
    const std::string whole = Text(detect(photo.view(), types, Dense(), settings));
    const auto duration = std::chrono::steady_clock::now() - start;
    int cancelled = 0;
    const int runs = 10;
    for (int k = 0; k < runs; ++k) {
      std::atomic<bool> cancel{k == 0};  // the first run is surely cancelled
      settings.cancel = &cancel;
      std::thread canceller([&] {
        std::this_thread::sleep_for(duration * k / runs);
        cancel = true;
      });
      std::string text;
      const bool threw =
          ThrowsCancelled([&] { text = Text(detect(photo.view(), types, Dense(), settings)); });
      canceller.join();
      cancelled += threw;
      if (!threw) {
        EXPECT_EQ(text, whole) << "run " << k << " on " << threads << " threads";
      }
      EXPECT_EQ(g_preprocessed_image, nullptr);
    }
    EXPECT_GT(cancelled, 0);
    settings.cancel = nullptr;
    EXPECT_EQ(Text(detect(photo.view(), types, Dense(), settings)), whole);
  }
}
