// Several passes of one call (executor.cpp) on several threads: the top-level
// drivers and detect() on several threads give the records of one thread;
// many detections at once on different threads; failures on worker threads;
// nested detections stay on their thread.
//
// Which thread does the work is seen through the allocations of label cells
// (8 bytes per pixel, the largest block of a pass): this test program
// replaces operator new with a probe that records the thread of every block
// of at least a given size, and can make those fail on all threads but one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peaklet.h"
#include "support/records.h"
#include "testHooks.h"
#include "support/test_support.h"

// ---- Allocation probe ---------------------------------------------------------

namespace probe {

std::atomic<size_t> threshold{0};  // 0: off
std::atomic<bool> fail_elsewhere{false};
std::thread::id home;
std::mutex mutex;
const int kSlots = 256;
std::thread::id seen[kSlots];
std::atomic<int> count{0};

// With `meet`, the first recording thread waits (a few seconds at most) until
// a second one records: two passes meant to run at once then do, however
// late the system starts the second thread.
std::atomic<bool> meet{false};
std::condition_variable second_seen;

void Note() {
  std::unique_lock<std::mutex> lock(mutex);
  const int k = count.load();
  if (k < kSlots) seen[k] = std::this_thread::get_id();
  count.store(k + 1);
  if (!meet.load()) return;
  if (k == 0)
    second_seen.wait_for(lock, std::chrono::seconds(10), [] { return count.load() > 1; });
  else
    second_seen.notify_all();
}

// A block of `n` bytes, or the label cells of a pass (which may come from
// its thread's buffer without an allocation).
void Observe(std::size_t n) {
  const size_t t = threshold.load(std::memory_order_relaxed);
  if (t != 0 && n >= t) {
    Note();
    if (fail_elsewhere.load() && std::this_thread::get_id() != home) throw std::bad_alloc();
  }
}

void* Allocate(std::size_t n) {
  Observe(n);
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

// Records blocks of at least `bytes`; with `fail`, those of every thread
// but the calling one throw std::bad_alloc; with `meet_second`, see meet.
void Arm(size_t bytes, bool fail = false, bool meet_second = false) {
  count.store(0);
  home = std::this_thread::get_id();
  fail_elsewhere.store(fail);
  meet.store(meet_second);
  threshold.store(bytes);
  peaklet::SetCellTakeHook(Observe);
}

// Stops and returns the threads of the recorded blocks, in order.
std::vector<std::thread::id> Disarm() {
  peaklet::SetCellTakeHook(nullptr);
  threshold.store(0);
  fail_elsewhere.store(false);
  meet.store(false);
  std::lock_guard<std::mutex> lock(mutex);
  return std::vector<std::thread::id>(seen, seen + std::min(count.load(), kSlots));
}

}  // namespace probe

void* operator new(std::size_t n) {
  return probe::Allocate(n);
}
void* operator new[](std::size_t n) {
  return probe::Allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return probe::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return probe::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace {

using peaklet_test::AllTypes;

using peaklet::BoundaryRegion;
using peaklet::PeakletImage;
using peaklet::PeakletParams;
using peaklet::RegionOutput;
using peaklet::RLERegion;
using peaklet::TypeRegions;
using peaklet_test::Netpbm;
using peaklet_test::ReadTestImage;
using peaklet_test::ViewOf;

// Sets the thread count for the life of the object, then the default again.
class Threads {
 public:
  explicit Threads(int n) { peaklet::setNumThreads(n); }
  ~Threads() { peaklet::setNumThreads(0); }
};

std::set<std::thread::id> Distinct(const std::vector<std::thread::id>& ids) {
  return std::set<std::thread::id>(ids.begin(), ids.end());
}

// ---- Images and listings ------------------------------------------------------

PeakletImage InputOf(const Netpbm& image) {
  return {static_cast<unsigned>(image.width), static_cast<unsigned>(image.height),
          static_cast<unsigned>(image.channels), image.samples.data()};
}

// Every field of every record in the vector's order (records.h), then the
// sorted text exports: any difference in records, order or export shows.
template <class T>
void AppendBytes(std::string& s, const T* data, size_t n) {
  s.append(reinterpret_cast<const char*>(data), n * sizeof(T));
}

std::string Listing(std::vector<RLERegion> regions) {
  std::string s = records::Describe(regions);
  peaklet_test::StreamCapture rle, ell;
  peaklet::exportRLEVector(rle.file(), regions);
  try {
    peaklet::exportAffVector(ell.file(), regions, 2.0, 1);
  } catch (const utls::ConditionViolation&) {
    // a singular ellipse: the records and the other export still tell apart
  }
  return s + rle.text() + ell.text();
}

std::string Listing(std::vector<BoundaryRegion> regions) {
  std::string s = records::Describe(regions);
  peaklet_test::StreamCapture gf, boundary;
  peaklet::exportBoundaryVectorGF(gf.file(), regions);
  peaklet::exportBoundaryVector(boundary.file(), regions);
  return s + gf.text() + boundary.text();
}

std::string Listing(const TypeRegions& t) {
  std::string s = std::to_string(t.type) + (t.bright ? "b" : "d") + (t.fresh_channel ? "f" : "r") +
                  (t.inverted_channel ? "i" : "n") + " replaced " +
                  std::to_string(t.stats.replaced_pixels) + "\n";
  AppendBytes(s, t.channel.data(), t.channel.size());
  return s + Listing(t.rle) + Listing(t.boundary);
}

std::string Listing(const std::vector<TypeRegions>& types) {
  std::string s;
  for (const TypeRegions& t : types) s += Listing(t);
  return s;
}

struct ParamCase {
  const char* name;
  std::function<void(PeakletParams&)> set;
};

const ParamCase kParams[] = {
    {"defaults", [](PeakletParams&) {}},
    {"replaced_extrema", [](PeakletParams& p) { p.replace_with_ext = true; }},
    {"small_margin_all_sizes",
     [](PeakletParams& p) {
       p.min_margin = 2;
       p.min_size = 1;
       p.max_area = 0.5;
     }},
    {"relative_sqrt_criterion",
     [](PeakletParams& p) {
       p.relative = true;
       p.min_margin = 8;
       p.stability_method = 2;
     }},
    {"overlap_selection_statistics",
     [](PeakletParams& p) {
       p.nms_method = 3;
       p.region_statistics = 1;
     }},
};

struct ImageCase {
  const char* file;
  int preprocess;  // for the colour images
};

const ImageCase kImages[] = {{"box.pgm", 0}, {"spots.ppm", 1}, {"roofs1.ppm", 4}};

PeakletParams ParamsFor(const ParamCase& c, const Netpbm& image, int preprocess) {
  PeakletParams p;
  c.set(p);
  p.preprocess = image.channels == 1 ? 0 : preprocess;
  return p;
}

std::string RLEOf(const PeakletParams& p, const Netpbm& image, int polarities) {
  auto result = peaklet::getRLEPeaklet(p, InputOf(image), polarities);
  return Listing(result.first) + "--\n" + Listing(result.second);
}

std::string BoundaryOf(const PeakletParams& p, const Netpbm& image, int polarities) {
  auto result = peaklet::getBoundaryPeaklet(p, InputOf(image), polarities);
  return Listing(result.first) + "--\n" + Listing(result.second);
}

// ---- Top-level drivers ---------------------------------------------------------

TEST(ThreadedDrivers, EqualOneThreadByteForByte) {
  for (const ImageCase& ic : kImages) {
    const Netpbm image = ReadTestImage(ic.file);
    for (const ParamCase& pc : kParams) {
      const PeakletParams p = ParamsFor(pc, image, ic.preprocess);
      const std::vector<int> polarity_sets =
          &pc == &kParams[0] ? std::vector<int>{3, 1, 2} : std::vector<int>{3};
      for (int polarities : polarity_sets) {
        std::string rle, boundary;
        {
          Threads one(1);
          rle = RLEOf(p, image, polarities);
          boundary = BoundaryOf(p, image, polarities);
        }
        EXPECT_GT(rle.size(), 100u) << ic.file << " " << pc.name;
        for (int n : {2, 0}) {
          Threads threads(n);
          EXPECT_EQ(RLEOf(p, image, polarities), rle) << ic.file << " " << pc.name << " " << n;
          EXPECT_EQ(BoundaryOf(p, image, polarities), boundary)
              << ic.file << " " << pc.name << " " << n;
          EXPECT_EQ(peaklet::g_preprocessed_image, nullptr);
        }
      }
    }
  }
}

// The label cells of a pass are the only blocks of 8 bytes per pixel.
size_t LabelCellBytes(const Netpbm& image) {
  return static_cast<size_t>(image.width + 2) * (image.height + 2) * 8;
}

// An image too small to be grown over tiles: each pass makes one label array,
// on the thread it runs on.
TEST(ThreadedDrivers, RunThePolaritiesOnTwoThreadsAndOnOneWhenSetTo1) {
  const Netpbm image = ReadTestImage("box.pgm");
  PeakletParams p;
  p.preprocess = 0;
  const bool several_cores = [] {
    Threads all(0);
    return peaklet::getNumThreads() > 1;
  }();
  const struct {
    int threads, polarities;
    size_t distinct;
  } cases[] = {{1, 3, 1}, {2, 3, 2}, {0, 3, several_cores ? 2u : 1u}, {2, 1, 1}, {2, 2, 1}};
  for (const auto& c : cases) {
    Threads threads(c.threads);
    probe::Arm(LabelCellBytes(image), false, c.distinct > 1);
    peaklet::getRLEPeaklet(p, InputOf(image), c.polarities);
    const std::vector<std::thread::id> used = probe::Disarm();
    EXPECT_EQ(used.size(), c.polarities == 3 ? 2u : 1u) << c.threads << " " << c.polarities;
    EXPECT_EQ(Distinct(used).size(), c.distinct) << c.threads << " " << c.polarities;
    if (c.distinct == 1) {
      EXPECT_EQ(used[0], std::this_thread::get_id());
    }
  }
}

// "Name : 0.1234 sec (12.34 %)" lines of the timing table, as seconds.
std::vector<double> StageSeconds(const std::string& table) {
  std::vector<double> seconds;
  size_t at = 0;
  while ((at = table.find(": ", at)) != std::string::npos) {
    at += 2;
    seconds.push_back(std::atof(table.c_str() + at));
  }
  return seconds;
}

TEST(ThreadedDrivers, TheTimingTableShowsEachPassesOwnDurations) {
  const Netpbm image = ReadTestImage("roofs1.ppm");
  PeakletParams p;
  p.preprocess = 1;
  p.verbose_level = 1;
  Threads threads(2);
  testing::internal::CaptureStdout();
  peaklet::getBoundaryPeaklet(p, InputOf(image), 3);
  const std::vector<double> s = StageSeconds(testing::internal::GetCapturedStdout());
  ASSERT_EQ(s.size(), 9u);  // eight stages and the total
  double sum = 0;
  for (int k = 0; k < 8; ++k) {
    EXPECT_GE(s[k], 0) << k;
    sum += s[k];
  }
  EXPECT_GT(s[4], 0);  // regions of the first pass
  EXPECT_GT(s[6], 0);  // regions of the second pass
  EXPECT_NEAR(s[8], sum, 1e-3);
  const peaklet::PeakletStats& t = peaklet::g_peaklet_stats;
  const double order[] = {t.t_start,   t.t_preprocess,   t.t_replace,     t.t_histogram,
                          t.t_sort,    t.t_regions_plus, t.t_output_plus, t.t_invert,
                          t.t_regions, t.t_output,       t.t_end};
  for (size_t k = 1; k < sizeof order / sizeof order[0]; ++k)
    EXPECT_LE(order[k - 1], order[k]) << k;
}

// ---- detect() -------------------------------------------------------------------

std::string DetectChannelsListing(const Netpbm& image, const std::vector<int>& types,
                                  const PeakletParams& params, RegionOutput output,
                                  int threads = 0) {
  peaklet::DetectSettings settings;
  settings.output = output;
  settings.keep_channels = true;
  settings.threads = threads;
  const PeakletImage input = InputOf(image);
  return Listing(peaklet::detectChannels(
      [&input](int code) {
        peaklet::BAry* channel = nullptr;
        peaklet::CPreprocessRGBSeq().preprocess(input, code, channel);
        return channel;
      },
      image.channels == 1, types, params, settings));
}

TEST(ThreadedDetect, EqualsOneThreadForEveryTypeListAndOutput) {
  const std::vector<std::vector<int>> lists = {
      {1, 2}, {2, 1}, {2, 1, 9, 3, 2}, {5}, {4, 4, 3, 14, 13, 12}, AllTypes()};
  const Netpbm image = ReadTestImage("spots.ppm");
  for (RegionOutput output :
       {RegionOutput::RLE, RegionOutput::Boundary, RegionOutput::BoundaryEll}) {
    for (const ParamCase& pc : {kParams[0], kParams[1]}) {
      const PeakletParams p = ParamsFor(pc, image, 0);
      for (const std::vector<int>& types : lists) {
        std::string expected;
        {
          Threads one(1);
          expected = DetectChannelsListing(image, types, p, output);
        }
        for (int n : {2, 3, 0}) {
          Threads threads(n);
          EXPECT_EQ(DetectChannelsListing(image, types, p, output), expected)
              << pc.name << " " << types.size() << " types, " << n << " threads";
          EXPECT_EQ(peaklet::g_preprocessed_image, nullptr);
        }
        // The call's own count overrides the setting.
        EXPECT_EQ(DetectChannelsListing(image, types, p, output, 1), expected);
        Threads one(1);
        EXPECT_EQ(DetectChannelsListing(image, types, p, output, 4), expected);
      }
    }
  }
}

TEST(ThreadedDetect, TypesRunOnSeveralThreadsAndOnOneWhenSetTo1) {
  const Netpbm image = ReadTestImage("roofs1.ppm");
  for (int n : {1, 2, 4}) {
    Threads threads(n);
    probe::Arm(LabelCellBytes(image), false, n > 1);
    peaklet::detect(ViewOf(image), {1, 2, 3, 4});
    const std::vector<std::thread::id> used = probe::Disarm();
    EXPECT_EQ(used.size(), 4u);
    EXPECT_EQ(Distinct(used).size() > 1, n > 1) << n;
    EXPECT_LE(Distinct(used).size(), static_cast<size_t>(n));
    if (n == 1) {
      EXPECT_EQ(Distinct(used), std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

// ---- Many detections at once ---------------------------------------------------

// One detection of the mix: its result as a listing.
struct Job {
  std::string name;
  std::function<std::string()> run;
};

std::vector<Job> MixedJobs(const std::vector<Netpbm>& images) {
  std::vector<Job> jobs;
  for (size_t i = 0; i < images.size(); ++i) {
    const Netpbm* image = &images[i];
    const std::string tag = std::to_string(i);
    for (size_t k = i; k < i + 2; ++k) {  // two settings per image
      const PeakletParams p = ParamsFor(kParams[k], *image, k % 2 ? 1 : 4);
      const std::string name = tag + " " + kParams[k].name;
      jobs.push_back({name + " rle", [=] { return RLEOf(p, *image, 3); }});
      jobs.push_back({name + " boundary", [=] { return BoundaryOf(p, *image, 3); }});
      const RegionOutput output = static_cast<RegionOutput>(k % 3);
      jobs.push_back({name + " detect", [=] {
                        return Listing(peaklet::detect(ViewOf(*image), {2, 1, 9, 6, 3}, p, output));
                      }});
      jobs.push_back({name + " drivers", [=] {
                        // The region drivers on an image this thread attaches itself.
                        PeakletParams q = p;
                        q.preprocess = image->channels == 1 ? 0 : 1;
                        std::vector<RLERegion> dark;
                        std::vector<BoundaryRegion> bright;
                        peaklet::peakletPrepareImage(q, InputOf(*image));
                        peaklet::peakletRLERegions(q, false, dark);
                        peaklet::peakletInvertImage();
                        peaklet::peakletBoundaryEllRegions(q, true, bright);
                        peaklet::peakletCleanup(false);
                        return Listing(dark) + Listing(bright);
                      }});
    }
  }
  return jobs;
}

TEST(ManyDetectionsAtOnce, EachEqualsItsRunOnOneThread) {
  std::vector<Netpbm> images;
  for (const ImageCase& ic : kImages) images.push_back(ReadTestImage(ic.file));
  const std::vector<Job> jobs = MixedJobs(images);
  std::vector<std::string> expected;
  {
    Threads one(1);
    for (const Job& job : jobs) expected.push_back(job.run());
  }
  for (int inner : {1, 0}) {  // sequential detections, or each on several threads itself
    Threads threads(inner);
    const int kThreads = 6, kRounds = 2;
    std::atomic<int> next{0};
    std::vector<std::string> got(jobs.size() * kRounds);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
      pool.emplace_back([&] {
        for (int k; (k = next++) < static_cast<int>(got.size());) {
          // Neighbouring threads take different jobs of the mix.
          got[k] = jobs[(k * 7) % jobs.size()].run();
          EXPECT_EQ(peaklet::g_preprocessed_image, nullptr);
        }
      });
    for (std::thread& t : pool) t.join();
    for (size_t k = 0; k < got.size(); ++k)
      EXPECT_EQ(got[k], expected[(k * 7) % jobs.size()])
          << jobs[(k * 7) % jobs.size()].name << " with inner threads " << inner;
  }
}

// ---- Failures on worker threads -------------------------------------------------

TEST(ThreadedFailures, AFailingTypeOnAWorkerReachesTheCallerAsOnOneThread) {
  const Netpbm image = ReadTestImage("spots.ppm");
  const PeakletImage input = InputOf(image);
  // Codes 4 (type 3) and 2 (type 5) fail with their code; type 5 comes
  // first in the list, so its failure is the one a single thread meets.
  auto convert = [&input](int code) -> peaklet::BAry* {
    if (code == 4 || code == 2) throw std::runtime_error("code " + std::to_string(code));
    peaklet::BAry* channel = nullptr;
    peaklet::CPreprocessRGBSeq().preprocess(input, code, channel);
    return channel;
  };
  auto null_for_hue = [&input](int code) -> peaklet::BAry* {
    if (code == 3) return nullptr;
    peaklet::BAry* channel = nullptr;
    peaklet::CPreprocessRGBSeq().preprocess(input, code, channel);
    return channel;
  };
  for (int n : {1, 2, 8}) {
    for (int round = 0; round < 5; ++round) {
      peaklet::DetectSettings settings;
      settings.threads = n;
      try {
        peaklet::detectChannels(convert, false, {1, 2, 9, 5, 6, 3, 4}, PeakletParams(), settings);
        ADD_FAILURE() << "nothing thrown";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "code 2") << n;  // type 5 before type 3 in the list
      }
      EXPECT_EQ(peaklet::g_preprocessed_image, nullptr);
      try {
        peaklet::detectChannels(null_for_hue, false, {7, 8, 1, 2}, PeakletParams(), settings);
        ADD_FAILURE() << "nothing thrown";
      } catch (const peaklet::PeakletError& e) {
        EXPECT_STREQ(e.what(), "Can't preprocess image.") << n;
      }
      EXPECT_EQ(peaklet::g_preprocessed_image, nullptr);
    }
  }
}

// Both polarities by getRLEPeaklet and `types` by detect() on the intensity
// of a colour image, with the thread count as it is set.
std::string DriversAndDetect(const Netpbm& image, const std::vector<int>& types) {
  PeakletParams p;
  p.preprocess = 1;
  return RLEOf(p, image, 3) + Listing(peaklet::detect(ViewOf(image), types));
}

std::string DriversAndDetectOnOneThread(const Netpbm& image, const std::vector<int>& types) {
  Threads one(1);
  return DriversAndDetect(image, types);
}

TEST(ThreadedFailures, AnAllocationFailingOnAWorkerReachesTheCaller) {
  const Netpbm image = ReadTestImage("roofs1.ppm");
  PeakletParams p;
  p.preprocess = 1;
  const std::string expected = DriversAndDetectOnOneThread(image, {1, 2, 4});
  Threads threads(2);
  int failed_on_workers = 0;
  const std::function<void()> calls[] = {[&] { peaklet::getRLEPeaklet(p, InputOf(image), 3); },
                                         [&] {
                                           peaklet::detect(ViewOf(image), {1, 2, 4});
                                         }};
  for (int round = 0; round < 5; ++round) {
    for (const auto& call : calls) {
      probe::Arm(LabelCellBytes(image), true);
      bool threw = false;
      try {
        call();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      const std::vector<std::thread::id> used = probe::Disarm();
      // The passes that ran on a worker failed; the call fails exactly then.
      const bool on_workers = std::any_of(used.begin(), used.end(), [](std::thread::id id) {
        return id != std::this_thread::get_id();
      });
      EXPECT_EQ(threw, on_workers);
      failed_on_workers += on_workers;
      EXPECT_EQ(peaklet::g_preprocessed_image, nullptr);
    }
    EXPECT_EQ(DriversAndDetect(image, {1, 2, 4}), expected);
  }
  EXPECT_GT(failed_on_workers, 0);
}

TEST(ThreadedFailures, ARefusedImageIsRefusedAsOnOneThread) {
  const Netpbm image = ReadTestImage("spots.ppm");
  PeakletImage input = InputOf(image);
  input.channels = 2;
  for (int n : {1, 2}) {
    Threads threads(n);
    try {
      peaklet::getBoundaryPeaklet(PeakletParams(), input, 3);
      ADD_FAILURE() << "not refused";
    } catch (const peaklet::PeakletError& e) {
      EXPECT_STREQ(e.what(), "Unsupported number of colour channels!");
    }
    EXPECT_EQ(peaklet::g_preprocessed_image, nullptr);
  }
}

// ---- Detections inside worker threads --------------------------------------------

TEST(NestedDetection, RunsOnTheWorkerThatStartedIt) {
  const Netpbm image = ReadTestImage("roofs1.ppm");
  const std::string expected = DriversAndDetectOnOneThread(image, {1, 2, 3, 4});
  Threads threads(4);
  std::mutex mutex;
  std::set<std::thread::id> tasks;
  std::vector<std::string> got(3);
  probe::Arm(LabelCellBytes(image));
  peaklet::ParallelFor(3, 3, [&](int k) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      tasks.insert(std::this_thread::get_id());
    }
    got[k] = DriversAndDetect(image, {1, 2, 3, 4});
  });
  const std::vector<std::thread::id> used = probe::Disarm();
  EXPECT_EQ(used.size(), 3u * 6u);
  EXPECT_EQ(Distinct(used), tasks);
  for (const std::string& g : got) EXPECT_EQ(g, expected);
}

}  // namespace
