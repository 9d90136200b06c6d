// Side-by-side timing of MSER detection by peaklet, OpenCV and VLFeat on the
// same grey images, in one process: the photographs of a folder and one of
// them upscaled to about 1, 4 and 16 megapixels; peaklet on one thread, on
// two and on every core; and batches of 1-megapixel images detected on 1, 2,
// 4, ... threads at once by peaklet and by OpenCV; one photograph upscaled to
// 4, 16 and 64 megapixels on 1, 2, 4, 8 and all threads.
//
//   peaklet_bench [--images DIR] [--image PATH] [--only NAMES] [--reps N] [--budget S]
//                 [--no-upscaled] [--no-batch] [--no-scaling] [--threads N]
//
// NAMES: detectors among peaklet, peaklet2, peakletall, boundary, opencv,
// vlfeat, comma-separated, batch or scaling. With --only peaklet or --only boundary
// the program also times the stages of the detection.
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vl/generic.h>
#include <vl/mser.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "heap_count.h"
#include "peaklet.h"
#include "support/records.h"
#include "testHooks.h"
#include "tiledGrowing.h"

#ifndef PEAKLET_BENCH_IMAGES
// The default folder of --images, also printed by Usage. A build can define the macro as its own
// image folder; otherwise the current directory is read.
#define PEAKLET_BENCH_IMAGES "."
#endif

namespace {

using peaklet::BoundaryRegion;
using peaklet::PeakletParams;
using peaklet::RLERegion;
using utls::BAry;

// Marks a value that was not measured. Ratio turns it into an empty table cell, and PrintSummary
// drops the lines that depend on it. Comparisons with NaN are false, which some of the minimum
// searches below use to accept their first value.
const double kNan = std::numeric_limits<double>::quiet_NaN();

// The steady clock never goes back, so a change of the system time cannot spoil a measurement. Its
// epoch is arbitrary: only the difference of two calls means anything.
double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- Detectors ------------------------------------------------------------
//
// Each runs a detection of both polarities on a grey image and hands back
// its region count and its output, which the caller releases after the clock
// has stopped.

struct Detection {
  size_t regions = 0;
  // A shared_ptr<void> keeps the deleter of the type it was made with, so one field can hold the
  // output of every library and reset() still destroys the right vectors. MeasureScaling casts it
  // back to the pair of RLE vectors that PeakletRLEOn stores.
  std::shared_ptr<void> output;
};

typedef Detection (*DetectFn)(const cv::Mat& grey);

// The key is the word that --only accepts and that BestOf, WorkOf, IsPeer and IsThreaded compare
// with literals, so a changed key must be changed there too. The label is only printed.
struct Detector {
  const char* key;
  const char* label;
  DetectFn detect;
};

// Borrows the pixels without a copy, so the Mat must outlive the result. No row step is handed
// over, which is why the Mat has to be continuous.
peaklet::PeakletImage AsPeakletImage(const cv::Mat& grey) {
  return {static_cast<unsigned>(grey.cols), static_cast<unsigned>(grey.rows), 1, grey.data};
}

// Copies row by row through row_ptr, because the rows of the framed image do not have to follow
// each other as they do in grey. Only grey.cols bytes of each row are written; the frame stays as
// ConsFramedImage made it.
BAry* FramedCopy(const cv::Mat& grey) {
  BAry* framed = peaklet::ConsFramedImage(grey.cols, grey.rows);
  for (int r = 0; r < grey.rows; ++r) std::memcpy(&framed->row_ptr[r][0], grey.ptr(r), grey.cols);
  return framed;
}

// The thread count is a setting that outlasts the call, so it is set before each detection. The
// detectors can then take turns in any order without inheriting the count of the one before.
Detection PeakletRLEOn(int threads, const cv::Mat& grey) {
  peaklet::setNumThreads(threads);
  auto result = std::make_shared<std::pair<std::vector<RLERegion>, std::vector<RLERegion>>>(
      peaklet::getRLEPeaklet(PeakletParams(), AsPeakletImage(grey), 3));
  return {result->first.size() + result->second.size(), result};
}

Detection PeakletRLE(const cv::Mat& grey) {
  return PeakletRLEOn(1, grey);
}

Detection PeakletRLE2(const cv::Mat& grey) {
  return PeakletRLEOn(2, grey);
}

Detection PeakletRLEAll(const cv::Mat& grey) {
  return PeakletRLEOn(0, grey);
}

// The road of the MATLAB function's boundary output: attach a framed image,
// one pass, invert, the second pass, release.
Detection PeakletBoundary(const cv::Mat& grey) {
  const PeakletParams params;
  // The result exists before the image is attached, so a failed allocation here leaves no attached
  // image behind.
  auto result =
      std::make_shared<std::pair<std::vector<BoundaryRegion>, std::vector<BoundaryRegion>>>();
  peaklet::peakletAttachImage(params, FramedCopy(grey));
  try {
    peaklet::peakletBoundaryEllRegions(params, false, result->first);
    peaklet::peakletInvertImage();
    peaklet::peakletBoundaryEllRegions(params, true, result->second);
  } catch (...) {
    // The passes work on an image that peaklet holds between calls, so it is released on the
    // failing path as well before the exception goes on.
    peaklet::peakletCleanup(false);
    throw;
  }
  peaklet::peakletCleanup(false);
  return {result->first.size() + result->second.size(), result};
}

// The limit of 1 % as a pixel count, rounded down: an image of 1155x866 has 1000230 pixels and
// gets 10002.
int MaxAreaPixels(const cv::Mat& grey) {
  return static_cast<int>(0.01 * static_cast<double>(grey.total()));
}

Detection OpenCVMser(const cv::Mat& grey) {
  auto result =
      std::make_shared<std::pair<std::vector<std::vector<cv::Point>>, std::vector<cv::Rect>>>();
  // One call covers both polarities and puts them in the same list, so the region count is the
  // size of one vector here and not the sum of two.
  cv::MSER::create(5, 30, MaxAreaPixels(grey))->detectRegions(grey, result->first, result->second);
  return {result->first.size(), result};
}

// The seeds belong to the filter and are replaced by its next run, so they are copied out. This
// lets VLFeatMser use one filter for both polarities.
std::vector<vl_uint> VLFeatRegions(VlMserFilt* filter, const vl_mser_pix* pixels) {
  vl_mser_process(filter, pixels);
  const vl_uint* seeds = vl_mser_get_regions(filter);
  return std::vector<vl_uint>(seeds, seeds + vl_mser_get_regions_num(filter));
}

Detection VLFeatMser(const cv::Mat& grey) {
  int dims[2] = {grey.cols, grey.rows};  // the first dimension varies fastest
  std::unique_ptr<VlMserFilt, void (*)(VlMserFilt*)> filter(vl_mser_new(2, dims), vl_mser_delete);
  if (!filter) throw std::bad_alloc();
  vl_mser_set_delta(filter.get(), 5);
  // VLFeat takes its area limits as fractions of the image, so the 30 pixels are divided by the
  // pixel count: 30 / 1000000 = 0.00003 for one megapixel.
  vl_mser_set_min_area(filter.get(), 30.0 / static_cast<double>(grey.total()));
  vl_mser_set_max_area(filter.get(), 0.01);
  auto result = std::make_shared<std::pair<std::vector<vl_uint>, std::vector<vl_uint>>>();
  // The second polarity is found by running the same filter on the inverted grey values: 200
  // becomes 55, so bright regions turn into dark ones. The inversion is part of the timed work.
  cv::Mat complement = 255 - grey;
  result->first = VLFeatRegions(filter.get(), grey.data);
  result->second = VLFeatRegions(filter.get(), complement.data);
  // The filter is freed while the clock still runs, as the other detectors also release their
  // working memory within the call. Only the copied seeds remain as output.
  filter.reset();
  return {result->first.size() + result->second.size(), result};
}

// The table order is also the order of the rows printed for each image and of the turns within a
// repetition, whatever order --only names the detectors in.
const Detector kDetectors[] = {
    {"peaklet", "peaklet rle", PeakletRLE},
    {"peaklet2", "peaklet rle 2T", PeakletRLE2},
    {"peakletall", "peaklet rle allT", PeakletRLEAll},
    {"boundary", "peaklet boundary", PeakletBoundary},
    {"opencv", "OpenCV", OpenCVMser},
    {"vlfeat", "VLFeat", VLFeatMser},
};
const size_t kDetectorCount = sizeof(kDetectors) / sizeof(kDetectors[0]);

// ---- Images ----------------------------------------------------------------

struct BenchImage {
  std::string name;
  cv::Mat grey;  // CV_8UC1, continuous
  // Starts as DefaultReps of the pixel count; --reps replaces it.
  int reps;
};

// Small images get more runs because their short times are noisier: 640x480 has 307200 pixels and
// gets 10 runs, as does 4 MP, while 16 MP gets 5.
int DefaultReps(size_t pixels) {
  if (pixels < 250000) return 20;
  return pixels < 8000000 ? 10 : 5;
}

bool IsImageFile(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // The extension is put in lower case so that .JPG matches as well. The lambda takes an unsigned
  // char because std::tolower is undefined for negative values, which a plain char can hold.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".pgm" || ext == ".ppm" ||
         ext == ".bmp" || ext == ".tif" || ext == ".tiff";
}

bool LoadGrey(const std::string& path, BenchImage& out) {
  out.grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
  // imread reports a missing or unreadable file by an empty Mat and not by an exception. The
  // caller drops the image and the benchmark goes on with the others.
  if (out.grey.empty()) {
    std::fprintf(stderr, "peaklet_bench: cannot read %s\n", path.c_str());
    return false;
  }
  // The name is kept without its folder, because UpscaleSource compares it with a bare file name
  // and the table column is narrow.
  out.name = std::filesystem::path(path).filename().string();
  out.reps = DefaultReps(out.grey.total());
  return true;
}

std::vector<BenchImage> LoadFolder(const std::string& folder) {
  std::vector<std::string> paths;
  std::error_code error;
  // With an error code, a folder that cannot be opened gives an iterator at its end instead of an
  // exception, so the result is an empty list and a message.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.is_regular_file() && IsImageFile(entry.path()))
      paths.push_back(entry.path().string());
  if (error) std::fprintf(stderr, "peaklet_bench: cannot list %s\n", folder.c_str());
  // The directory order is unspecified; sorting makes the rows come in the same order on every
  // run.
  std::sort(paths.begin(), paths.end());
  std::vector<BenchImage> images;
  for (const std::string& path : paths) {
    BenchImage image;
    if (LoadGrey(path, image)) images.push_back(image);
  }
  return images;
}

// The photograph to upscale: river1.jpg when present, else the largest.
const BenchImage* UpscaleSource(const std::vector<BenchImage>& photos) {
  // The returned pointer points into photos and is valid only while that vector is unchanged. It
  // is null for an empty list. Of several images with the same largest size the first one is kept.
  const BenchImage* source = nullptr;
  for (const BenchImage& photo : photos) {
    if (photo.name == "river1.jpg") return &photo;
    if (!source || photo.grey.total() > source->grey.total()) source = &photo;
  }
  return source;
}

BenchImage Upscaled(const BenchImage& source, double megapixels) {
  // The pixel count grows with the square of the scale, hence the root. For 640x480 and 1 MP the
  // scale is sqrt(1000000 / 307200) = 1.804, which gives 1155x866 or 1000230 pixels: about the
  // target, with the proportions kept up to rounding.
  const double scale = std::sqrt(megapixels * 1e6 / static_cast<double>(source.grey.total()));
  const cv::Size size(static_cast<int>(std::lround(source.grey.cols * scale)),
                      static_cast<int>(std::lround(source.grey.rows * scale)));
  BenchImage image;
  cv::resize(source.grey, image.grey, size, 0, 0, cv::INTER_LINEAR);
  char name[64];
  // The suffix is read again later: PrintSummary looks for @1MP and @16MP, and an @ in the name
  // marks an upscaled image for the batches and for method 4. %g prints 16.0 as 16, which that
  // match needs.
  std::snprintf(name, sizeof(name), "%s@%gMP", source.name.c_str(), megapixels);
  image.name = name;
  image.reps = DefaultReps(image.grey.total());
  return image;
}

// ---- Measuring -------------------------------------------------------------

struct Measurement {
  int runs = 0;
  // Starts at infinity so that the first run always replaces it. It is meaningful only when runs
  // is above 0, which BestOf checks.
  double best = std::numeric_limits<double>::infinity();  // seconds
  double spent = 0;                                       // seconds of all runs
  size_t regions = 0;
  double work_per_pixel = kNan;    // peak heap beyond the output, bytes per pixel
  double output_per_pixel = kNan;  // heap still held by the output
  long long retained = 0;          // heap kept after the output was released
};

// One timed detection; the clock stops before the output is released. With
// `count_heap` the heap is counted from just before the call: the input
// image exists by then and is not counted, and what is still live when the
// call returns is its output.
// The label cells the thread keeps for its next detection are made within
// the counted run (its buffer is released first) and count as work, not as
// output or as retained heap.
void RunOnce(const Detector& detector, const cv::Mat& grey, bool count_heap, Measurement& m) {
  if (count_heap) {
    // Cells kept from an earlier detection would otherwise be reused without an allocation, and
    // this detection would seem to need less memory than it does. They are released before
    // counting starts, so that their release is not subtracted from the new count.
    peaklet::releaseThreadBuffers();
    heap_count_start();
  }
  const double start = Seconds();
  Detection detection = detector.detect(grey);
  const double elapsed = Seconds() - start;
  // Read before the output is released, so that live still includes it. Without counting, the two
  // values are read but not used.
  const long long live = heap_count_live();
  const long long peak = heap_count_peak();
  detection.output.reset();
  if (count_heap) {
    // What is live now is the cells kept by the thread plus whatever is retained for good;
    // releasing the thread's buffers then leaves the retained part alone. Their difference is the
    // size of the cells.
    const long long held = heap_count_live();
    peaklet::releaseThreadBuffers();
    m.retained = heap_count_live();
    // The cells are taken off so that they count as work. With live 50, held 20, retained 0 and
    // peak 70 bytes, the output is 50 - 20 = 30 and the work is 70 - 30 = 40.
    const long long output = live - (held - m.retained);
    heap_count_stop();
    const double pixels = static_cast<double>(grey.total());
    m.work_per_pixel = static_cast<double>(peak - output) / pixels;
    m.output_per_pixel = static_cast<double>(output) / pixels;
  }
  m.regions = detection.regions;
  // The run that counts the heap enters the best time like the others, and its seconds are charged
  // to the budget as well.
  m.best = std::min(m.best, elapsed);
  m.spent += elapsed;
  ++m.runs;
}

// Limits that keep a whole run short: a detector stops repeating on an image
// once its runs there took `budget` seconds, and is left out on larger images
// once one of its runs took half the budget.
struct Budget {
  double seconds = 10;
  // Indexed like the detector list given to MeasureImage, so it must be sized to that list before
  // the first call.
  std::vector<size_t> skip_above;  // pixel count per detector; 0: no limit
};

// The comparison is strict: another image of exactly the size that was too slow is still measured,
// only larger ones are left out.
bool Skipped(const Budget& budget, size_t d, size_t pixels) {
  return budget.skip_above[d] != 0 && pixels > budget.skip_above[d];
}

// Best of the image's repetitions; the detectors take turns within each
// repetition so that slow drifts of the machine hit all of them alike. The
// first run of each detector also counts the heap.
std::vector<Measurement> MeasureImage(const BenchImage& image,
                                      const std::vector<const Detector*>& detectors,
                                      Budget& budget) {
  const size_t pixels = image.grey.total();
  // One entry per detector, in the same order. An entry whose runs stay 0 was skipped, and
  // PrintRows says so in its row.
  std::vector<Measurement> results(detectors.size());
  for (int rep = 0; rep < image.reps; ++rep)
    for (size_t d = 0; d < detectors.size(); ++d) {
      Measurement& m = results[d];
      // The budget is tested only after a first run, so a detector that is not skipped gives at
      // least one time, even if that run alone takes longer than the budget.
      if (Skipped(budget, d, pixels) || (m.runs > 0 && m.spent >= budget.seconds)) continue;
      RunOnce(*detectors[d], image.grey, rep == 0 && heap_count_available(), m);
    }
  // The limits change only after all repetitions, so a detector cannot drop out halfway through an
  // image. With a budget of 10 s and a best run of 6 s at 4 MP, the limit becomes that pixel
  // count: 16 MP is skipped, 1 MP is still run. A limit that is already lower is kept.
  for (size_t d = 0; d < detectors.size(); ++d)
    if (results[d].runs > 0 && results[d].best > budget.seconds / 2 &&
        (budget.skip_above[d] == 0 || budget.skip_above[d] > pixels))
      budget.skip_above[d] = pixels;
  return results;
}

// ---- Stage timings of one peaklet detection -------------------------------

struct StageClock {
  // The two vectors run in parallel, one entry per stage in the order of the laps. They are filled
  // by the first run and keep their entries through the later ones, while Start only rewinds the
  // position and the clock.
  std::vector<const char*> names;
  std::vector<double> best;
  size_t next = 0;
  double last = 0;

  void Start() {
    next = 0;
    last = Seconds();
  }
  // Stages are matched by position and not by name, so every run between two calls of Start must
  // make the same laps in the same order. Otherwise the times of different stages would be mixed
  // under the name of the first run.
  void Lap(const char* name) {
    const double now = Seconds();
    if (next == names.size()) {
      names.push_back(name);
      best.push_back(std::numeric_limits<double>::infinity());
    }
    best[next] = std::min(best[next], now - last);
    ++next;
    // The end of one lap is the start of the next, so the stages join without gaps and their times
    // add up to the time of the whole run.
    last = now;
  }
};

template <class Record>
size_t TimedPass(bool inverted, void (*output)(peaklet::s_LL*, std::vector<Record>&),
                 StageClock& clock) {
  const PeakletParams params;
  std::vector<Record> records;
  // Works on the image that peaklet holds globally. The caller must have prepared or attached it,
  // and inverted it before the pass with inverted set.
  peaklet::s_LL* regions = peaklet::GetPeaklet(peaklet::g_preprocessed_image, params, inverted);
  clock.Lap(inverted ? "grow regions -" : "grow regions +");
  peaklet::RegionBoundaries(peaklet::g_preprocessed_image, regions);
  clock.Lap(inverted ? "boundaries -" : "boundaries +");
  output(regions, records);
  clock.Lap(inverted ? "output records -" : "output records +");
  // The regions are destroyed only after the records were written from them, and the recycling
  // store goes after the regions.
  peaklet::DestRegions(regions);
  peaklet::DestRegionRecycling();
  clock.Lap(inverted ? "release regions -" : "release regions +");
  const size_t count = records.size();
  // Assigning an empty vector frees the memory within the lap; clear() would keep the capacity and
  // move that cost out of the measured stage. The count is taken before, since the records are
  // gone afterwards.
  records = std::vector<Record>();
  clock.Lap(inverted ? "free output -" : "free output +");
  return count;
}

// Where the tiled growing of the last pass of each run spent its time: the
// run with the fastest tiles.
void PrintTiledProfile(const std::vector<peaklet::s_tiled_profile>& runs) {
  // The list must not be empty, because the result of min_element is dereferenced at once.
  // PrintStages calls this only when a run left a profile.
  const peaklet::s_tiled_profile& p =
      *std::min_element(runs.begin(), runs.end(),
                        [](const peaklet::s_tiled_profile& a, const peaklet::s_tiled_profile& b) {
                          return a.queues_and_tiles < b.queues_and_tiles;
                        });
  std::printf(
      "  tiled growing of the second pass: %d tiles; tiles %.1f ms (slowest %.1f, sum %.1f),\n"
      "    log merge %.1f ms, replay %.1f ms, deaths %.1f ms, lists %.1f ms; %ld of %ld pixels\n"
      "    logged (%.2f %%), %ld border fragments, %ld of the %ld records made by the replay\n",
      p.tiles, 1e3 * p.queues_and_tiles, 1e3 * p.slowest_tile, 1e3 * p.sum_of_tiles,
      1e3 * p.merge_logs, 1e3 * p.replay, 1e3 * p.deaths, 1e3 * p.merge, p.logged, p.pixels,
      100.0 * p.logged / p.pixels, p.fragments, p.replayed_records, p.records);
}

// The steps of getRLEPeaklet (rle) or of the boundary road, with a clock
// read between them. Returns the region count.
size_t TimedStages(const cv::Mat& grey, bool boundary_road, StageClock& clock) {
  const PeakletParams params;
  clock.Start();
  if (boundary_road)
    peaklet::peakletAttachImage(params, FramedCopy(grey));
  else
    peaklet::peakletPrepareImage(params, AsPeakletImage(grey));
  clock.Lap(boundary_road ? "frame and attach" : "prepare image");
  size_t count = 0;
  // The plain image comes first and is then inverted in place for the second pass, so the order
  // cannot be swapped. Both passes add their laps to the same clock under names ending in + and -.
  for (bool inverted : {false, true}) {
    if (inverted) {
      peaklet::peakletInvertImage();
      clock.Lap("invert");
    }
    count += boundary_road
                 ? TimedPass<BoundaryRegion>(inverted, peaklet::OutputExtBoundaryAndEll, clock)
                 : TimedPass<RLERegion>(inverted, peaklet::OutputRLEAndEll, clock);
  }
  peaklet::peakletCleanup(false);
  clock.Lap("cleanup");
  return count;
}

// The stages of the passes, one after the other on the calling thread, each
// pass with `threads` threads for its own stages (0: every core).
void PrintStages(const BenchImage& image, bool boundary_road, int threads) {
  StageClock clock;
  size_t count = 0;
  peaklet::setNumThreads(threads);
  std::vector<peaklet::s_tiled_profile> tiled;
  for (int rep = 0; rep < image.reps; ++rep) {
    // The profile is that of the last tiled pass, whenever it happened. It is taken only if the
    // counter rose during this run, so that an old profile is not reported for a run that did not
    // use tiles.
    const long before = peaklet::TiledPassCount();
    count = TimedStages(image.grey, boundary_road, clock);
    if (peaklet::TiledPassCount() > before) tiled.push_back(peaklet::LastTiledProfile());
  }
  // Back to every core, so that the thread count of the stage timings does not carry over into
  // later work.
  peaklet::setNumThreads(0);
  double total = 0;
  // The sum of the best time of each stage, which can be lower than any single run: runs of 3 + 5
  // and 4 + 4 ms give 3 + 4 = 7 ms. The shares refer to this sum.
  for (double t : clock.best) total += t;
  const double megapixels = static_cast<double>(image.grey.total()) / 1e6;
  std::printf("\nStages of peaklet %s on %s (%dx%d), best of %d per stage, %zu regions\n",
              boundary_road ? "boundary" : "rle", image.name.c_str(), image.grey.cols,
              image.grey.rows, image.reps, count);
  std::printf("  %-20s %10s %10s %7s\n", "stage", "ms", "ms/MP", "share");
  for (size_t i = 0; i < clock.names.size(); ++i)
    std::printf("  %-20s %10.3f %10.3f %6.1f%%\n", clock.names[i], 1e3 * clock.best[i],
                1e3 * clock.best[i] / megapixels, 100.0 * clock.best[i] / total);
  std::printf("  %-20s %10.3f %10.3f\n", "sum", 1e3 * total, 1e3 * total / megapixels);
  // The setting is back at every core by now, so getNumThreads gives the number that a request of
  // 0 stood for.
  std::printf("  on %d threads per pass\n", threads > 0 ? threads : peaklet::getNumThreads());
  if (!tiled.empty()) PrintTiledProfile(tiled);
}

// ---- Report ----------------------------------------------------------------

std::string FirstLineAfter(const char* path, const char* key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, std::strlen(key), key) == 0) {
      const size_t colon = line.find(':');
      size_t start = line.find_first_not_of(" \t", colon + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  return "?";
}

void PrintHeader(const std::string& images_folder, double budget_seconds) {
  char when[64];
  const std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S %Z", std::localtime(&now));
  std::printf("peaklet %s benchmark, %s\n", PEAKLET_VERSION, when);
  // The strings returned by FirstLineAfter live until the end of the whole printf statement, so
  // taking c_str() of them here is valid.
  std::printf("machine: %s, %u logical CPUs, memory %s\n",
              FirstLineAfter("/proc/cpuinfo", "model name").c_str(),
              std::thread::hardware_concurrency(),
              FirstLineAfter("/proc/meminfo", "MemTotal").c_str());
  std::printf("peers: OpenCV %s, VLFeat %s\n", CV_VERSION, vl_get_version_string());
  std::printf(
      "images: %s, read with cv::imread(IMREAD_GRAYSCALE); NAME@kMP is NAME upscaled "
      "with cv::resize INTER_LINEAR\n",
      images_folder.c_str());
  std::printf(
      "settings: both polarities everywhere; min area 30 px, max area 1%% of the pixels;\n"
      "  peaklet default PeakletParams (min_margin 10); OpenCV MSER::create(5, 30, 1%%) and\n"
      "  detectRegions; VLFeat delta 5, min_area 30/pixels, max_area 0.01, other settings\n"
      "  default, vl_mser_process on the image and its complement, no ellipse fit\n");
  std::printf(
      "time: wall clock, best of N runs (shared VM: timings are noisy); a detector stops\n"
      "  repeating on an image after %g s there and is left out on larger images after\n"
      "  a run over %g s; its first run on an image also counts the heap\n\n",
      budget_seconds, budget_seconds / 2);
}

void PrintTableHead() {
  std::printf("%-18s %-10s %-17s %3s %10s %8s %8s %6s %6s %6s %6s %7s %7s\n", "image", "size",
              "detector", "N", "best ms", "ms/MP", "regions", "/1T", "rle/x", "2T/x", "bnd/x",
              "work", "out");
  std::printf("%-18s %-10s %-17s %3s %10s %8s %8s %6s %6s %6s %6s %7s %7s\n", "", "", "", "", "",
              "", "", "", "", "", "", "B/px", "B/px");
}

// Best time of the detector with this key, NaN when it did not run.
double BestOf(const char* key, const std::vector<const Detector*>& detectors,
              const std::vector<Measurement>& results) {
  for (size_t d = 0; d < detectors.size(); ++d)
    if (std::strcmp(detectors[d]->key, key) == 0 && results[d].runs > 0) return results[d].best;
  return kNan;
}

// Returns NaN for a detector that is not in the list as well as for one whose heap was not
// counted, so callers need only one test.
double WorkOf(const char* key, const std::vector<const Detector*>& detectors,
              const std::vector<Measurement>& results) {
  for (size_t d = 0; d < detectors.size(); ++d)
    if (std::strcmp(detectors[d]->key, key) == 0) return results[d].work_per_pixel;
  return kNan;
}

// An empty string stands for a ratio that cannot be formed. Printed with %6s it leaves a blank
// cell, and callers test it with empty() to leave out a whole line.
std::string Ratio(double numerator, double denominator) {
  if (std::isnan(numerator) || std::isnan(denominator)) return "";
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", numerator / denominator);
  return text;
}

bool IsPeer(const Detector& detector) {
  return std::strcmp(detector.key, "opencv") == 0 || std::strcmp(detector.key, "vlfeat") == 0;
}

bool IsThreaded(const Detector& detector) {
  return std::strcmp(detector.key, "peaklet2") == 0 || std::strcmp(detector.key, "peakletall") == 0;
}

// Notes on rows go to `notes`, printed after the table.
void PrintRows(const BenchImage& image, const std::vector<const Detector*>& detectors,
               const std::vector<Measurement>& results, std::vector<std::string>& notes) {
  const double megapixels = static_cast<double>(image.grey.total()) / 1e6;
  // The times that the ratio columns are built from. Each is NaN when its detector was not
  // selected or was skipped, and its column then stays blank.
  const double rle = BestOf("peaklet", detectors, results);
  const double rle2 = BestOf("peaklet2", detectors, results);
  const double boundary = BestOf("boundary", detectors, results);
  char size[32];
  std::snprintf(size, sizeof(size), "%dx%d", image.grey.cols, image.grey.rows);
  for (size_t d = 0; d < detectors.size(); ++d) {
    const Measurement& m = results[d];
    // Name and size appear only in the first row of an image, so the rows below read as one group.
    const char* name = d == 0 ? image.name.c_str() : "";
    std::printf("%-18s %-10s %-17s ", name, d == 0 ? size : "", detectors[d]->label);
    if (m.runs == 0) {
      std::printf("skipped: a run on a smaller image took over half the time budget\n");
      continue;
    }
    const bool peer = IsPeer(*detectors[d]);
    const bool threaded = IsThreaded(*detectors[d]);
    // The ratios to a peer put peaklet on top: 40 ms against 100 ms prints 0.40, so below 1 means
    // that peaklet is faster. The /1T column divides a threaded peaklet by the one-threaded one.
    // Heap columns that were not counted print as nan.
    std::printf("%3d %10.2f %8.2f %8zu %6s %6s %6s %6s %7.1f %7.1f%s\n", m.runs, 1e3 * m.best,
                1e3 * m.best / megapixels, m.regions, threaded ? Ratio(m.best, rle).c_str() : "",
                peer ? Ratio(rle, m.best).c_str() : "", peer ? Ratio(rle2, m.best).c_str() : "",
                peer ? Ratio(boundary, m.best).c_str() : "", m.work_per_pixel, m.output_per_pixel,
                m.retained != 0 ? "*" : "");
    // The value is negative when memory from before the count was freed during it, and that is
    // noted too. The number goes to the notes because the table has room only for the star.
    if (m.retained != 0)
      notes.push_back("* " + image.name + ", " + detectors[d]->label + ": " +
                      std::to_string(m.retained) +
                      " heap bytes still held after the output was released");
  }
}

void PrintLegend(const std::vector<std::string>& notes) {
  for (const std::string& note : notes) std::printf("%s\n", note.c_str());
  std::printf(
      "\npeaklet rle: getRLEPeaklet on one thread (setNumThreads(1)); rle 2T, rle allT: the\n"
      "  same with setNumThreads(2) and setNumThreads(0), every core (the polarities run\n"
      "  at once, each with half the threads; on 2 to 4 threads and 8 MP or more one after\n"
      "  the other, each over tiles on all of them); /1T: their time divided by the time\n"
      "  on one thread.\n"
      "rle/x, 2T/x, bnd/x: time of peaklet rle, of peaklet rle 2T and of peaklet boundary\n"
      "  (attach, peakletBoundaryEllRegions twice with inversion) divided by the peer's.\n"
      "work: peak live heap during one detection minus its output, per pixel of the input\n"
      "  image (the input image is allocated before counting and never counted);\n"
      "out: heap held by the output when the detection returns, per pixel. Counted by\n"
      "  replacing malloc/calloc/realloc/free/memalign in this process (operator new ends\n"
      "  in malloc); blocks count with their usable size, label cells mapped on their own\n"
      "  with their mapping's size.\n");
  if (!heap_count_available())
    std::printf(
        "  This build does not replace the allocator (sanitizers or not glibc): no counts.\n");
}

bool EndsWith(const std::string& text, const char* tail) {
  const size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// Linearity, the ratio to OpenCV on the upscaled images and the largest
// work heap of peaklet rle.
void PrintSummary(const std::vector<BenchImage>& images,
                  const std::vector<std::vector<Measurement>>& all,
                  const std::vector<const Detector*>& detectors) {
  // Every line of the summary rests on the one-threaded peaklet, so without it nothing is printed,
  // not even the heading.
  if (std::none_of(detectors.begin(), detectors.end(),
                   [](const Detector* d) { return std::strcmp(d->key, "peaklet") == 0; }))
    return;
  std::printf("\nsummary of peaklet rle:\n");
  // All start as NaN, so a line whose image or detector was missing in this run is left out
  // instead of showing a zero.
  double per_mp_1 = kNan, per_mp_16 = kNan, worst_work = kNan, work_16 = kNan;
  std::string worst_image;
  for (size_t i = 0; i < images.size(); ++i) {
    const double rle = BestOf("peaklet", detectors, all[i]);
    // NaN passes through the division, so a skipped detector needs no test here.
    const double per_mp = rle / (static_cast<double>(images[i].grey.total()) / 1e6);
    const std::string& name = images[i].name;
    if (EndsWith(name, "@1MP")) per_mp_1 = per_mp;
    if (EndsWith(name, "@16MP")) per_mp_16 = per_mp;
    const double work = WorkOf("peaklet", detectors, all[i]);
    if (EndsWith(name, "@16MP")) work_16 = work;
    // Written as a negated <= because worst_work starts as NaN: the comparison is false then and
    // the first known value is taken. A plain > would never accept one.
    if (!std::isnan(work) && !(work <= worst_work)) {
      worst_work = work;
      worst_image = name;
    }
    const double opencv = BestOf("opencv", detectors, all[i]);
    const double rle2 = BestOf("peaklet2", detectors, all[i]);
    const std::string ratio = Ratio(rle, opencv);
    // Only upscaled images, whose names hold an @, are held against the goal; the photographs
    // themselves appear in the table alone.
    if (name.find('@') != std::string::npos && !ratio.empty())
      std::printf("  %-18s time / OpenCV time %s (goal <= 0.50)\n", name.c_str(), ratio.c_str());
    const std::string ratio2 = Ratio(rle2, opencv), own2 = Ratio(rle2, rle);
    if (name.find('@') != std::string::npos && !ratio2.empty())
      std::printf(
          "  %-18s 2 threads: time / OpenCV time %s (goal <= 0.40), / one thread %s (goal "
          "<= 0.55)\n",
          name.c_str(), ratio2.c_str(), own2.c_str());
  }
  // A ratio of 1 means that the time grows in step with the pixels. 60 ms/MP at 16 MP against 50
  // ms/MP at 1 MP gives 1.20.
  const std::string linearity = Ratio(per_mp_16, per_mp_1);
  if (!linearity.empty())
    std::printf("  ms/MP at 16 MP / ms/MP at 1 MP %s (goal <= 1.25)\n", linearity.c_str());
  if (!std::isnan(worst_work))
    std::printf("  largest work heap %.1f B/px on %s (goal <= 24)\n", worst_work,
                worst_image.c_str());
  if (!std::isnan(work_16)) std::printf("  work heap at 16 MP %.1f B/px (goal <= 24)\n", work_16);
}

// ---- Batches of images on several threads -----------------------------------

// One thread count of the batch: images per second of both detectors.
struct BatchRow {
  int threads = 0;
  double peaklet = 0;  // images per second, best run
  double opencv = 0;
};

// 1, 2, 4, ... below `cores`, then `cores`.
std::vector<int> BatchThreadCounts(int cores) {
  std::vector<int> counts;
  // 6 cores give 1, 2, 4, 6 and 8 cores give 1, 2, 4, 8. The loop stops below cores, so the last
  // count is not listed twice. The first count is 1, which the efficiency in PrintBatches relies
  // on.
  for (int t = 1; t < cores; t *= 2) counts.push_back(t);
  counts.push_back(cores);
  return counts;
}

// A detector for one thread of a batch: it detects both polarities of an
// image and returns the region count.
typedef std::function<size_t(const cv::Mat&)> BatchWorker;

// Wall-clock seconds that `threads` threads take for `count` images: each
// thread makes its worker, then takes the next image (cycling through
// `images`) until none is left.
double BatchSeconds(int threads, int count, const std::vector<cv::Mat>& images,
                    const std::function<BatchWorker()>& make_worker) {
  // The shared counter hands out the images, so a thread that gets easy ones takes more of them
  // and no fixed split can leave threads idle early.
  std::atomic<int> next{0};
  std::atomic<size_t> regions{0};
  // Starting the threads and making their workers falls within the measured time, for both
  // libraries alike.
  const double start = Seconds();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      BatchWorker worker = make_worker();
      size_t found = 0;
      // The old value of next is this thread's image number, so no two threads get the same one.
      // Each thread ends on the first number at or above count. With 5 images, number 7 is image
      // 2; images must not be empty, since its size is the divisor.
      for (int k; (k = next++) < count;) found += worker(images[k % images.size()]);
      regions += found;
    });
  // The threads use the local variables by reference, so all of them must have ended before the
  // function returns.
  for (std::thread& thread : pool) thread.join();
  return Seconds() - start;
}

BatchWorker PeakletBatchWorker() {
  return [](const cv::Mat& grey) {
    auto result = peaklet::getRLEPeaklet(PeakletParams(), AsPeakletImage(grey), 3);
    return result.first.size() + result.second.size();
  };
}

// One MSER object per thread, its largest area set for each image.
BatchWorker OpenCVBatchWorker() {
  // The area limit given here is only a start value, since the worker sets the real one before
  // each detection.
  cv::Ptr<cv::MSER> mser = cv::MSER::create(5, 30, 10000);
  // The smart pointer is copied into the lambda, which keeps the detector alive as long as the
  // worker. Each thread makes its own worker, so no two threads share one MSER object.
  return [mser](const cv::Mat& grey) {
    mser->setMaxArea(MaxAreaPixels(grey));
    std::vector<std::vector<cv::Point>> regions;
    std::vector<cv::Rect> boxes;
    mser->detectRegions(grey, regions, boxes);
    return regions.size();
  };
}

// Best of `reps` runs per thread count, the detectors and the thread counts
// taking turns. peaklet runs each image on the thread that took it
// (setNumThreads(1)).
std::vector<BatchRow> MeasureBatches(const std::vector<cv::Mat>& images, int count, int cores,
                                     int reps) {
  std::vector<BatchRow> rows;
  for (int t : BatchThreadCounts(cores)) rows.push_back({t, 0, 0});
  peaklet::setNumThreads(1);
  for (int rep = 0; rep < reps; ++rep)
    for (BatchRow& row : rows) {
      // Higher is better here, so the best run is a maximum: 64 images in 4 s are 16 images per
      // second. The rows start at 0, which any run exceeds.
      row.peaklet = std::max(row.peaklet,
                             count / BatchSeconds(row.threads, count, images, PeakletBatchWorker));
      row.opencv =
          std::max(row.opencv, count / BatchSeconds(row.threads, count, images, OpenCVBatchWorker));
    }
  peaklet::setNumThreads(0);
  return rows;
}

void PrintBatches(const std::vector<BatchRow>& rows, int count, size_t photos, int reps) {
  std::printf(
      "\nbatch: %d images of about 1 MP (the %zu photographs resized to 1 MP, in turn), T\n"
      "  threads each detecting the next image (both polarities): peaklet getRLEPeaklet on\n"
      "  the thread (setNumThreads(1)), OpenCV one MSER object per thread; images per second\n"
      "  of the best of %d runs; eff: (images/s) / (T x images/s on one thread)\n",
      count, photos, reps);
  std::printf("%8s %14s %6s %14s %6s %16s\n", "threads", "peaklet img/s", "eff", "OpenCV img/s",
              "eff", "time pk/OpenCV");
  // The efficiency compares with perfect scaling: 30 images/s on 4 threads against 10 on one are
  // 30 / (4 x 10) = 0.75. The last column is a ratio of times, so the rates are swapped: 10
  // images/s for peaklet and 5 for OpenCV give 0.50.
  for (const BatchRow& row : rows)
    std::printf("%8d %14.1f %6.2f %14.1f %6.2f %16.2f\n", row.threads, row.peaklet,
                row.peaklet / (row.threads * rows[0].peaklet), row.opencv,
                row.opencv / (row.threads * rows[0].opencv), row.opencv / row.peaklet);
}

// ---- One large image on every core ------------------------------------------

// 1, 2, 4, 8 below `cores`, then `cores`.
std::vector<int> ScalingThreadCounts(int cores) {
  std::vector<int> counts;
  // 16 cores give 1, 2, 4, 8, 16 and 8 cores give 1, 2, 4, 8. The first entry is 1 for every
  // machine, and MeasureScaling and PrintScaling use it as the reference.
  for (int t = 1; t <= 8 && t < cores; t *= 2) counts.push_back(t);
  counts.push_back(cores);
  return counts;
}

// Best wall-clock seconds of getRLEPeaklet (both polarities) on each thread
// count and of OpenCV, the runs taking turns; whether every run gave the
// output of the first run on one thread; the tiled profile of the last pass
// of the fastest run on all cores.
struct ScalingResult {
  std::vector<int> threads;
  std::vector<double> peaklet;
  std::vector<bool> same;
  double opencv = std::numeric_limits<double>::infinity();
  size_t regions = 0;
  bool tiled = false;
  peaklet::s_tiled_profile profile;
};

ScalingResult MeasureScaling(const BenchImage& image, int cores, int reps) {
  ScalingResult r;
  r.threads = ScalingThreadCounts(cores);
  r.peaklet.assign(r.threads.size(), std::numeric_limits<double>::infinity());
  r.same.assign(r.threads.size(), true);
  typedef std::pair<std::vector<RLERegion>, std::vector<RLERegion>> Output;
  // Keeps the first output alive through all repetitions, so that the later ones can be compared
  // with it.
  std::shared_ptr<void> one_thread;
  for (int rep = 0; rep < reps; ++rep) {
    for (size_t k = 0; k < r.threads.size(); ++k) {
      // Taken before the run, to tell afterwards whether it used the tiled growing at all.
      const long before = peaklet::TiledPassCount();
      const double start = Seconds();
      Detection d = PeakletRLEOn(r.threads[k], image.grey);
      const double elapsed = Seconds() - start;
      // The very first run has k = 0 and therefore one thread, so this is the reference for all
      // counts. It is then compared with itself.
      if (!one_thread) one_thread = d.output;
      const Output& got = *static_cast<const Output*>(d.output.get());
      const Output& want = *static_cast<const Output*>(one_thread.get());
      // Once false it stays false, so a single differing run is enough to mark the thread count.
      // The comparison happens after the clock was read and costs no measured time.
      r.same[k] = r.same[k] && records::SameRecords(got.first, want.first) &&
                  records::SameRecords(got.second, want.second);
      // This test must come before the minimum is updated below, because it asks whether this run
      // beats the earlier ones. The profile kept is then the one that belongs to the best time
      // shown for all cores.
      if (k + 1 == r.threads.size() && elapsed < r.peaklet[k] &&
          peaklet::TiledPassCount() > before) {
        r.tiled = true;
        r.profile = peaklet::LastTiledProfile();
      }
      r.peaklet[k] = std::min(r.peaklet[k], elapsed);
      r.regions = d.regions;
    }
    const double start = Seconds();
    Detection d = OpenCVMser(image.grey);
    r.opencv = std::min(r.opencv, Seconds() - start);
  }
  // Leaves the library on every core again, whatever count the last run used.
  peaklet::setNumThreads(0);
  return r;
}

void PrintScaling(const BenchImage& image, const ScalingResult& r, int reps) {
  std::printf("\n%s (%dx%d, %.1f MP), best of %d, %zu regions:\n", image.name.c_str(),
              image.grey.cols, image.grey.rows, static_cast<double>(image.grey.total()) / 1e6, reps,
              r.regions);
  std::printf("  %-20s %10s %8s %8s  %s\n", "detector", "best ms", "/1T", "/OpenCV", "output");
  for (size_t k = 0; k < r.threads.size(); ++k) {
    char label[32];
    std::snprintf(label, sizeof label, "peaklet rle %dT", r.threads[k]);
    // The first row is the reference and has nothing to be compared with, so its output column
    // stays empty.
    std::printf("  %-20s %10.1f %8.3f %8.3f  %s\n", label, 1e3 * r.peaklet[k],
                r.peaklet[k] / r.peaklet[0], r.peaklet[k] / r.opencv,
                k == 0      ? ""
                : r.same[k] ? "= 1T"
                            : "DIFFERS from 1T");
  }
  std::printf("  %-20s %10.1f\n", "OpenCV", 1e3 * r.opencv);
  if (!r.tiled) return;
  const peaklet::s_tiled_profile& p = r.profile;
  std::printf(
      "  on all cores, one polarity's region growing: %d tiles; tiles %.1f ms (slowest %.1f,\n"
      "    sum %.1f), log merge %.1f, replay %.1f, deaths %.1f, lists %.1f ms; logged %.2f %%\n"
      "    of the pixels, %ld of %ld records made by the replay\n",
      p.tiles, 1e3 * p.queues_and_tiles, 1e3 * p.slowest_tile, 1e3 * p.sum_of_tiles,
      1e3 * p.merge_logs, 1e3 * p.replay, 1e3 * p.deaths, 1e3 * p.merge,
      100.0 * p.logged / p.pixels, p.replayed_records, p.records);
}

// The photograph upscaled to 4, 16 and 64 MP, detected on 1, 2, 4, 8 and
// all threads, with OpenCV beside; the targets of the tiled passes.
// `reps` runs of each (0: three, two at 64 MP).
int RunScaling(int reps_wanted, const std::vector<BenchImage>& photos) {
  const BenchImage* source = UpscaleSource(photos);
  if (!source) {
    std::fprintf(stderr, "peaklet_bench: no photograph to upscale (see --images)\n");
    return 1;
  }
  peaklet::setNumThreads(0);
  const int cores = peaklet::getNumThreads();
  std::printf(
      "\none large image on every core: %s upscaled, getRLEPeaklet (both polarities) on T\n"
      "  threads (setNumThreads(T)), OpenCV's MSER beside; %d cores\n",
      source->name.c_str(), cores);
  std::vector<std::string> summary;
  for (double megapixels : {4.0, 16.0, 64.0}) {
    const BenchImage image = Upscaled(*source, megapixels);
    // The runs at 64 MP take longest, so they get one repetition less unless --reps asks for a
    // number.
    const int reps = reps_wanted > 0 ? reps_wanted : (megapixels > 20 ? 2 : 3);
    const ScalingResult r = MeasureScaling(image, cores, reps);
    PrintScaling(image, r, reps);
    char line[160];
    // The last entry is the count for all cores.
    const double all = r.peaklet.back() / r.opencv;
    if (megapixels == 4.0 || megapixels == 16.0) {
      std::snprintf(line, sizeof line, "  %-18s all %d cores: time / OpenCV time %.3f (goal <= %s)",
                    image.name.c_str(), cores, all, megapixels == 4.0 ? "0.20" : "0.12");
      summary.push_back(line);
    }
    // Entry 1 is the run on 2 threads on every machine with more than one core: 2 cores give 1, 2
    // and 3 cores give 1, 2, 3. With a single core there is no such entry.
    if (r.threads.size() > 1) {
      std::snprintf(line, sizeof line, "  %-18s 2 threads: time / one thread %.2f (goal <= 0.55)",
                    image.name.c_str(), r.peaklet[1] / r.peaklet[0]);
      summary.push_back(line);
    }
    // Each size takes a while, so its rows are shown at once even when the output goes to a file
    // or a pipe.
    std::fflush(stdout);
  }
  std::printf("\nsummary of one large image on every core:\n");
  for (const std::string& line : summary) std::printf("%s\n", line.c_str());
  return 0;
}

// ---- Masks ---------------------------------------------------------------------

// Best wall-clock seconds of `reps` detections of types 1 and 2 (RLE) of
// `grey` with `mask` (null: none) on `threads` threads (0: every core).
double BestMaskedSeconds(const cv::Mat& grey, const std::vector<unsigned char>* mask, int threads,
                         int reps, size_t& regions) {
  // A view borrows the pixels and the mask, so both must live through all repetitions. Unlike the
  // other road it is told the row step.
  peaklet::ImageView view;
  view.data = grey.data;
  view.width = grey.cols;
  view.height = grey.rows;
  view.stride = static_cast<std::ptrdiff_t>(grey.step);
  if (mask) view.mask = mask->data();
  peaklet::DetectSettings settings;
  settings.threads = threads;
  // Stays NaN if there are no repetitions. The negated comparison below takes the first time
  // because no number is >= NaN.
  double best = kNan;
  for (int i = 0; i < reps; ++i) {
    const double start = Seconds();
    const std::vector<peaklet::TypeRegions> found =
        peaklet::detect(view, {1, 2}, PeakletParams(), settings);
    const double seconds = Seconds() - start;
    if (!(seconds >= best)) best = seconds;
    // Entries 0 and 1 answer the two types asked for. The count is overwritten by each run and the
    // last one is returned.
    regions = found[0].rle.size() + found[1].rle.size();
  }
  return best;
}

// The photograph upscaled to 16 MP, detected without a mask, with a disc
// covering 10 % of its pixels and with an all-ones mask, on one thread and
// on every core.
int RunMasks(int reps_wanted, const std::vector<BenchImage>& photos) {
  const BenchImage* source = UpscaleSource(photos);
  if (!source) {
    std::fprintf(stderr, "peaklet_bench: no photograph to upscale (see --images)\n");
    return 1;
  }
  const BenchImage image = Upscaled(*source, 16.0);
  const cv::Mat& grey = image.grey;
  const int reps = reps_wanted > 0 ? reps_wanted : 3;
  std::vector<unsigned char> ones(grey.total(), 1), disc(grey.total(), 0);
  // Solves pi r^2 = 0.1 x pixels for r: with 16000000 pixels r is about 714. At this share the
  // disc fits into the image unless it is very elongated.
  const double radius = std::sqrt(0.1 * static_cast<double>(grey.total()) / M_PI);
  size_t inside = 0;
  for (int r = 0; r < grey.rows; ++r)
    for (int c = 0; c < grey.cols; ++c)
      if (std::hypot(c - grey.cols / 2.0, r - grey.rows / 2.0) <= radius) {
        // The mask is indexed by row times width without padding. The pixels that really fall
        // inside are counted, and the heading prints their share instead of the nominal one.
        disc[static_cast<size_t>(r) * grey.cols + c] = 1;
        ++inside;
      }
  peaklet::setNumThreads(0);
  const int cores = peaklet::getNumThreads();
  std::printf(
      "\nmasks: %s, detect() of types 1 and 2 (RLE) without a mask, with a disc of %.1f %% of\n"
      "  the pixels and with an all-ones mask; best of %d wall-clock runs\n",
      image.name.c_str(), 100.0 * inside / grey.total(), reps);
  std::printf("  %-10s %8s %12s %9s %12s %8s\n", "mask", "threads", "best ms", "regions",
              "/ no mask", "goal");
  std::vector<std::string> summary;
  for (int threads : {1, 0}) {
    size_t regions = 0;
    // The time without a mask on the same number of threads is the base of both ratios below, so
    // it has to be measured first for each thread count.
    const double plain = BestMaskedSeconds(grey, nullptr, threads, reps, regions);
    const int shown = threads == 0 ? cores : threads;
    std::printf("  %-10s %8d %12.1f %9zu\n", "none", shown, 1e3 * plain, regions);
    // The goals are ratios to the time without a mask. The disc leaves about a tenth of the pixels
    // to work on, so a large saving is expected, while the all-ones mask removes nothing and shows
    // what the mask handling itself costs.
    const struct {
      const char* name;
      const std::vector<unsigned char>* mask;
      double goal;
    } rows[] = {{"disc 10%", &disc, 0.15}, {"all ones", &ones, 1.03}};
    for (const auto& row : rows) {
      const double t = BestMaskedSeconds(grey, row.mask, threads, reps, regions);
      std::printf("  %-10s %8d %12.1f %9zu %12.3f %8.2f\n", row.name, shown, 1e3 * t, regions,
                  t / plain, row.goal);
      char line[160];
      std::snprintf(line, sizeof line, "  %-10s on %2d threads: time / no mask %.3f (goal <= %.2f)",
                    row.name, shown, t / plain, row.goal);
      summary.push_back(line);
    }
    std::fflush(stdout);
  }
  std::printf("\nsummary of the masks:\n");
  for (const std::string& line : summary) std::printf("%s\n", line.c_str());
  return 0;
}

// ---- Selection method 4 against OpenCV's MSER ---------------------------------
//
// Both find the regions of area variation over delta levels, with the same
// delta, variation limit, diversity and area limits, on one thread. OpenCV
// counts its minimum area inclusively, peaklet's min_size exclusively.

PeakletParams Method4Params() {
  // Only the selection method differs from the defaults; the limits are read from the same object
  // in OpenCVMserSameLimits, so both sides follow if a default changes.
  PeakletParams params;
  params.nms_method = 4;
  return params;
}

Detection PeakletMethod4(const cv::Mat& grey) {
  peaklet::setNumThreads(1);
  auto result = std::make_shared<std::pair<std::vector<RLERegion>, std::vector<RLERegion>>>(
      peaklet::getRLEPeaklet(Method4Params(), AsPeakletImage(grey), 3));
  return {result->first.size() + result->second.size(), result};
}

Detection OpenCVMserSameLimits(const cv::Mat& grey) {
  const PeakletParams params = Method4Params();
  // The largest area is a fraction in PeakletParams and a pixel count in OpenCV, so it is
  // multiplied out and rounded down.
  const int max_area = static_cast<int>(params.max_area * static_cast<double>(grey.total()));
  auto result =
      std::make_shared<std::pair<std::vector<std::vector<cv::Point>>, std::vector<cv::Rect>>>();
  // One is added because of the different bounds: regions over 30 pixels are those of at least 31.
  cv::MSER::create(params.delta, params.min_size + 1, max_area, params.max_variation,
                   params.min_diversity)
      ->detectRegions(grey, result->first, result->second);
  return {result->first.size(), result};
}

int RunMethod4(int reps_wanted, const std::vector<BenchImage>& photos) {
  // These two are not in kDetectors, so --only cannot mix them into the main table. They live on
  // the stack, and the list below holds pointers to them.
  const Detector m4 = {"m4", "peaklet m4 rle", PeakletMethod4};
  const Detector cv4 = {"opencv", "OpenCV", OpenCVMserSameLimits};
  const std::vector<const Detector*> detectors = {&m4, &cv4};
  std::printf(
      "\nselection method 4 (delta 5, max variation 0.25, min diversity 0.2, areas over 30\n"
      "pixels up to 1 %% of the image) against OpenCV's MSER_create with the same values,\n"
      "both polarities, one thread:\n");
  std::printf("%-18s %-10s %3s %10s %8s %10s %8s %6s\n", "image", "size", "N", "m4 ms", "m4 N",
              "OpenCV ms", "OpenCV N", "m4/x");
  double worst = 0;
  // Taken by value so that the repetitions can be changed without touching the caller's list. The
  // copied Mat shares its pixels, so this is cheap.
  for (BenchImage image : photos) {
    // The list may come from the main run with upscaled images in it; they are left out here.
    if (image.name.find('@') != std::string::npos) continue;
    if (reps_wanted > 0) image.reps = reps_wanted;
    // A new budget for each image, so a slow run on one never skips a detector on another. Both
    // entries of the result therefore hold at least one run, and the ratio below is defined.
    Budget budget;
    budget.skip_above.assign(detectors.size(), 0);
    const std::vector<Measurement> m = MeasureImage(image, detectors, budget);
    char size[32];
    std::snprintf(size, sizeof(size), "%dx%d", image.grey.cols, image.grey.rows);
    const double ratio = m[0].best / m[1].best;
    worst = std::max(worst, ratio);
    std::printf("%-18s %-10s %3d %10.2f %8zu %10.2f %8zu %6.2f\n", image.name.c_str(), size,
                m[0].runs, 1e3 * m[0].best, m[0].regions, 1e3 * m[1].best, m[1].regions, ratio);
    std::fflush(stdout);
  }
  std::printf("\nsummary of method 4:\n  largest time / OpenCV time %.2f (goal < 1)\n", worst);
  return 0;
}

// ---- Scale pyramid -------------------------------------------------------------

// Best wall-clock seconds of `reps` detections of types 1 and 2 of `grey`
// on one thread over `octaves` pyramid levels, with `output`.
double BestPyramidSeconds(const cv::Mat& grey, int octaves, peaklet::RegionOutput output, int reps,
                          size_t& regions) {
  peaklet::ImageView view;
  view.data = grey.data;
  view.width = grey.cols;
  view.height = grey.rows;
  view.stride = static_cast<std::ptrdiff_t>(grey.step);
  peaklet::DetectSettings settings;
  settings.threads = 1;
  settings.output = output;
  settings.octaves = octaves;
  double best = kNan;
  for (int i = 0; i < reps; ++i) {
    const double start = Seconds();
    const std::vector<peaklet::TypeRegions> found =
        peaklet::detect(view, {1, 2}, PeakletParams(), settings);
    const double seconds = Seconds() - start;
    if (!(seconds >= best)) best = seconds;
    // Counts both forms of output, so the same function serves runs and boundaries whichever was
    // asked for.
    regions = 0;
    for (const peaklet::TypeRegions& t : found) regions += t.rle.size() + t.boundary.size();
  }
  return best;
}

// Every photograph detected over 1, 2 and 3 pyramid levels on one thread,
// runs and boundaries with moments.
int RunPyramid(int reps_wanted, const std::vector<BenchImage>& photos) {
  if (photos.empty()) {
    std::fprintf(stderr, "peaklet_bench: no photographs for the pyramid (see --images)\n");
    return 1;
  }
  std::printf(
      "\npyramid: detect() of types 1 and 2 over 1, 2 and 3 octaves on one thread; best of\n"
      "  the wall-clock runs\n");
  std::printf("  %-12s %-11s %7s %5s %10s %9s %12s %6s\n", "image", "size", "output", "oct",
              "best ms", "regions", "/ 1 octave", "goal");
  const struct {
    const char* name;
    peaklet::RegionOutput output;
  } outputs[] = {{"rle", peaklet::RegionOutput::RLE}, {"ell", peaklet::RegionOutput::BoundaryEll}};
  double worst = 0, sum_one = 0, sum_three = 0;
  for (const BenchImage& image : photos) {
    const int reps = reps_wanted > 0 ? reps_wanted : std::max(5, image.reps);
    size_t warm = 0;  // the first detection of an image pays for its pages
    // Its time is thrown away. Without it the first measured octave count alone would carry the
    // cost of the cold image.
    BestPyramidSeconds(image.grey, 1, peaklet::RegionOutput::RLE, 1, warm);
    char size[32];
    std::snprintf(size, sizeof size, "%dx%d", image.grey.cols, image.grey.rows);
    for (const auto& out : outputs) {
      // The octave counts take turns, so that a slower spell of a shared
      // machine falls on all of them.
      double best[4] = {kNan, kNan, kNan, kNan};
      // Indexed by the octave count itself, so entries 1 to 3 are used and entry 0 is left empty.
      size_t regions[4] = {0, 0, 0, 0};
      for (int rep = 0; rep < reps; ++rep)
        for (int octaves = 1; octaves <= 3; ++octaves) {
          // Asks for a single run at a time, because the loops around it do the repeating and keep
          // the best.
          const double t = BestPyramidSeconds(image.grey, octaves, out.output, 1, regions[octaves]);
          if (!(t >= best[octaves])) best[octaves] = t;
        }
      std::printf("  %-12s %-11s %7s %5d %10.1f %9zu\n", image.name.c_str(), size, out.name, 1,
                  1e3 * best[1], regions[1]);
      for (int octaves : {2, 3}) {
        const double ratio = best[octaves] / best[1];
        std::printf("  %-12s %-11s %7s %5d %10.1f %9zu %12.3f", image.name.c_str(), size, out.name,
                    octaves, 1e3 * best[octaves], regions[octaves], ratio);
        // Only three octaves have a goal, so only they enter the worst ratio and the two sums.
        if (octaves == 3) {
          std::printf(" %6.2f", 1.5);
          worst = std::max(worst, ratio);
          sum_one += best[1];
          sum_three += best[3];
        }
        std::printf("\n");
      }
      std::fflush(stdout);
    }
  }
  // The overall figure is a ratio of sums, so slow images weigh more than quick ones: 10 and 90 ms
  // on one octave against 20 and 110 ms on three give 130 / 100 = 1.30, though the worst ratio is
  // 2.00.
  std::printf(
      "\nsummary of the pyramid:\n  time of 3 octaves / 1 octave on one thread: %.3f over all "
      "images, %.3f at worst (goal <= 1.50)\n",
      sum_three / sum_one, worst);
  return 0;
}

// ---- Command line ------------------------------------------------------------

struct Options {
  std::string images = PEAKLET_BENCH_IMAGES;
  std::string image;
  std::string only;
  // 0 leaves the choice to each part of the benchmark, which has its own default.
  int reps = 0;
  double budget = 10;
  bool upscaled = true;
  bool batch = true;
  bool scaling = true;
  bool masks = true;
  bool pyramid = true;
  int threads = 1;  // per pass, for the stage timings
};

void Usage() {
  std::fprintf(
      stderr,
      "usage: peaklet_bench [--images DIR] [--image PATH] [--only NAMES] [--reps N] "
      "[--budget S] [--no-upscaled] [--no-batch]\n"
      "  --images DIR    photographs to time (default %s), plus river1.jpg\n"
      "                  (or the largest) upscaled to about 1, 4 and 16 megapixels\n"
      "  --image PATH    time this one image only\n"
      "  --only NAMES    comma-separated detectors: peaklet (one thread), peaklet2\n"
      "                  (two threads), peakletall (every core), boundary, opencv,\n"
      "                  vlfeat; peaklet or boundary alone also print stage timings;\n"
      "                  or batch: only the batches; or scaling: only the large\n"
      "                  image on 1, 2, 4, 8 and all threads; or masks: only the\n"
      "                  masked detections; or m4: only selection method 4 against\n"
      "                  OpenCV's MSER with the same parameters; or pyramid: only\n"
      "                  the detections over 1, 2 and 3 octaves\n"
      "  --reps N        runs per image (default 20 below 0.25 MP, 10 below 8 MP, else 5)\n"
      "  --budget S      a detector stops repeating on an image once its runs there\n"
      "                  took S seconds (default 10) and is left out on larger images\n"
      "                  once one run took over S/2\n"
      "  --no-upscaled   skip the upscaled images\n"
      "  --no-batch      skip the batches of 1-megapixel images on 1, 2, 4, ...\n"
      "                  threads (run without --image and --only, or with --only batch)\n"
      "  --threads N     threads of each pass for the stage timings (default 1; 0:\n"
      "                  every core)\n"
      "  --no-scaling    skip the photograph upscaled to 4, 16 and 64 MP on 1, 2, 4, 8\n"
      "                  and all threads (run without --image and --only, or with\n"
      "                  --only scaling)\n"
      "  --no-masks      skip the photograph upscaled to 16 MP without a mask, with a\n"
      "                  disc of 10 %% of its pixels and with an all-ones mask (run\n"
      "                  without --image and --only, or with --only masks)\n"
      "  --no-pyramid    skip the photographs over 1, 2 and 3 octaves on one thread\n"
      "                  (run without --image and --only, or with --only pyramid)\n",
      PEAKLET_BENCH_IMAGES);
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but stands last fails this test, falls through to the final
    // branch and is refused like an unknown one.
    const bool has_value = i + 1 < argc;
    if (arg == "--images" && has_value)
      options.images = argv[++i];
    else if (arg == "--image" && has_value)
      options.image = argv[++i];
    else if (arg == "--only" && has_value)
      options.only = argv[++i];
    else if (arg == "--reps" && has_value)
      options.reps = std::atoi(argv[++i]);
    else if (arg == "--budget" && has_value)
      options.budget = std::atof(argv[++i]);
    else if (arg == "--no-upscaled")
      options.upscaled = false;
    else if (arg == "--no-batch")
      options.batch = false;
    else if (arg == "--no-scaling")
      options.scaling = false;
    else if (arg == "--no-masks")
      options.masks = false;
    else if (arg == "--no-pyramid")
      options.pyramid = false;
    else if (arg == "--threads" && has_value)
      options.threads = std::atoi(argv[++i]);
    else
      return false;
  }
  // Text that is not a number reads as 0, which is refused for the budget. For --reps and
  // --threads 0 is a valid value with its own meaning.
  return options.reps >= 0 && options.budget > 0 && options.threads >= 0;
}

// The detectors named in the comma-separated `only`, in table order; all
// for an empty list, none when a name is unknown.
std::vector<const Detector*> SelectDetectors(const std::string& only) {
  std::vector<const Detector*> selected;
  // Counts the names by stepping from comma to comma. For "opencv,vlfeat" start goes 0, 7, 14 and
  // stops past the length of 13, so named is 2. A comma at the very end adds no name.
  size_t named = 0;
  for (size_t start = 0; start < only.size();
       start = std::min(only.find(',', start), only.size()) + 1)
    ++named;
  for (size_t d = 0; d < kDetectorCount; ++d) {
    // The commas on both sides make the search match whole names only: ",peaklet," is not found in
    // ",peaklet2,".
    const std::string key = std::string(",") + kDetectors[d].key + ",";
    if (only.empty() || ("," + only + ",").find(key) != std::string::npos)
      selected.push_back(&kDetectors[d]);
  }
  // Fewer matches than names means that a name is unknown or was given twice. The list is emptied
  // then, and main reports the whole argument.
  if (selected.size() != (only.empty() ? kDetectorCount : named)) selected.clear();
  return selected;
}

std::vector<BenchImage> CollectImages(const Options& options) {
  std::vector<BenchImage> images;
  // A single image is timed as it is, without the folder and without upscaled versions. If it
  // cannot be read the list stays empty and main stops.
  if (!options.image.empty()) {
    BenchImage image;
    if (LoadGrey(options.image, image)) images.push_back(image);
    return images;
  }
  images = LoadFolder(options.images);
  const BenchImage* source = UpscaleSource(images);
  if (options.upscaled && source) {
    // A copy, because source points into images and push_back may move its elements. The upscaled
    // images go to the end in rising size, so that a detector found too slow at 4 MP can be
    // skipped at 16 MP.
    const BenchImage original = *source;
    for (double megapixels : {1.0, 4.0, 16.0}) images.push_back(Upscaled(original, megapixels));
  }
  return images;
}

}  // namespace

// The photographs of the folder, each resized to about 1 MP.
std::vector<cv::Mat> BatchImages(const std::vector<BenchImage>& images) {
  std::vector<cv::Mat> batch;
  // Names with an @ are already upscaled versions of one photograph and would give it extra weight
  // in the batch.
  for (const BenchImage& image : images)
    if (image.name.find('@') == std::string::npos) batch.push_back(Upscaled(image, 1.0).grey);
  return batch;
}

int RunBatches(const Options& options, const std::vector<BenchImage>& images) {
  const std::vector<cv::Mat> batch = BatchImages(images);
  // Must be checked before measuring, since the workers divide by the number of images.
  if (batch.empty()) {
    std::fprintf(stderr, "peaklet_bench: no photographs for the batches (see --images)\n");
    return 1;
  }
  // Sets the library to every core first, so that getNumThreads answers with the core count and
  // not with the number left by an earlier detector.
  peaklet::setNumThreads(0);
  const int cores = peaklet::getNumThreads();
  // Eight images per thread on all cores: the threads that run out of images
  // first wait for the others a short part of the run only.
  const int count = std::max(16, 8 * cores);
  const int reps = options.reps > 0 ? options.reps : 3;
  const std::vector<BatchRow> rows = MeasureBatches(batch, count, cores, reps);
  PrintBatches(rows, count, batch.size(), reps);
  // The last row is the one for all cores and the first the one for one thread: 64 images/s on 8
  // cores against 10 on one give 64 / 80 = 0.80.
  std::printf(
      "\nsummary of the batch:\n  efficiency of peaklet on all %d cores %.2f (goal >= 0.60)\n",
      cores, rows.back().peaklet / (cores * rows[0].peaklet));
  return 0;
}

int main(int argc, char** argv) {
  // Set before any detection, so that cells mapped outside malloc enter the heap counts from the
  // first counted run on.
  peaklet::SetCellMapHook(heap_count_add);
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    Usage();
    return 2;
  }
  // These words name whole sections and not detectors, so they are handled before SelectDetectors,
  // which would refuse them. They load the folder without upscaled versions, and the matching
  // --no- option has no effect on them.
  if (options.only == "batch" || options.only == "scaling" || options.only == "masks" ||
      options.only == "m4" || options.only == "pyramid") {
    std::vector<BenchImage> photos = LoadFolder(options.images);
    PrintHeader(options.images, options.budget);
    if (options.only == "masks") return RunMasks(options.reps, photos);
    if (options.only == "m4") return RunMethod4(options.reps, photos);
    if (options.only == "pyramid") return RunPyramid(options.reps, photos);
    return options.only == "batch" ? RunBatches(options, photos) : RunScaling(options.reps, photos);
  }
  const std::vector<const Detector*> detectors = SelectDetectors(options.only);
  if (detectors.empty()) {
    std::fprintf(stderr, "peaklet_bench: unknown detector '%s'\n", options.only.c_str());
    Usage();
    return 2;
  }
  std::vector<BenchImage> images = CollectImages(options);
  if (images.empty()) {
    std::fprintf(stderr, "peaklet_bench: no images to time (see --images, --image)\n");
    return 1;
  }
  // Also replaces the counts that Upscaled set, so all images get the same number of runs.
  if (options.reps > 0)
    for (BenchImage& image : images) image.reps = options.reps;

  PrintHeader(options.image.empty() ? options.images : options.image, options.budget);
  PrintTableHead();
  std::vector<std::vector<Measurement>> all;
  std::vector<std::string> notes;
  Budget budget;
  budget.seconds = options.budget;
  // One budget serves the whole table, so what a detector took on one image decides whether it
  // runs on the larger ones that follow.
  budget.skip_above.assign(detectors.size(), 0);
  for (const BenchImage& image : images) {
    // PrintRows follows at once and the output is flushed, so the table grows while the benchmark
    // runs. The results are kept as well, because the summary needs all images together.
    all.push_back(MeasureImage(image, detectors, budget));
    PrintRows(image, detectors, all.back(), notes);
    std::fflush(stdout);
  }
  PrintLegend(notes);
  PrintSummary(images, all, detectors);
  // The further sections run only in a full run, without --only and --image. Their return values
  // are not used here, so a section that finds no photograph prints its message and the program
  // still ends with 0.
  if (options.batch && options.only.empty() && options.image.empty()) RunBatches(options, images);
  if (options.scaling && options.only.empty() && options.image.empty())
    RunScaling(options.reps, images);
  if (options.masks && options.only.empty() && options.image.empty())
    RunMasks(options.reps, images);
  if (options.only.empty() && options.image.empty()) RunMethod4(options.reps, images);
  if (options.pyramid && options.only.empty() && options.image.empty())
    RunPyramid(options.reps, images);
  // Needs exactly one of the two names: a list such as "peaklet,opencv" prints no stages.
  if (options.only == "peaklet" || options.only == "boundary")
    for (const BenchImage& image : images)
      PrintStages(image, options.only == "boundary", options.threads);
  return 0;
}
