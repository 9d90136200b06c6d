// The pass executor (executor.h).
#include "executor.h"

#include "preprocess.h"
#include "sortPixels.h"
#include "threads.h"
#include "tiledGrowing.h"

namespace peaklet {

namespace {

const double IN_TURN_PIXELS = 8e6;  // see TiledPassesInTurn
const int IN_TURN_MAX_THREADS = 4;

}  // namespace

bool TiledPassesInTurn(int threads, int passes, double pixels, const PeakletParams& params) {
  return threads >= 2 && threads <= IN_TURN_MAX_THREADS && passes >= 2 && threads < 2 * passes &&
         pixels >= IN_TURN_PIXELS && TiledGrowingExact(params);
}

bool PassesAtOnce(int threads, int passes, double pixels, const PeakletParams& params) {
  return threads > 1 && passes > 1 && !TiledPassesInTurn(threads, passes, pixels, params);
}

void RunPassesAtOnce(int count, int threads, const std::function<void(int)>& pass) {
  ParallelFor(count, threads,
              [&](int k) { WithPassThreads(ThreadShare(threads, count, k), [&] { pass(k); }); });
}

void RunPassesInTurn(int threads, const std::function<void()>& passes) {
  WithPassThreads(threads, passes);
}

BAry* ChannelCopy(const BAry* channel, bool inverted) {
  BAry* copy = CopyFramedImage(channel);
  if (inverted) {
    s_sortpixels unused = {};
    InvertImageAndHistogram(copy, unused);
  }
  return copy;
}

namespace {

void Publish(s_shared_channel& run, std::vector<BAry*> copies, int replaced_pixels) {
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    run.copies = std::move(copies);
    run.replaced_pixels = replaced_pixels;
    run.published = true;
  }
  run.ready.notify_all();
}

}  // namespace

void PublishCopies(s_shared_channel& run, const BAry* channel, const std::vector<bool>& inverted,
                   int replaced_pixels) {
  std::vector<BAry*> copies(1, nullptr);  // position 0: the first pass's own channel
  try {
    copies.reserve(inverted.size() + 1);
    for (bool invert : inverted) copies.push_back(ChannelCopy(channel, invert));
  } catch (...) {
    for (BAry* copy : copies) DestFramedImage(copy);
    throw;
  }
  Publish(run, std::move(copies), replaced_pixels);
}

void PublishFailure(s_shared_channel& run) {
  bool published;
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    published = run.published;
  }
  if (!published) Publish(run, std::vector<BAry*>(), 0);
}

BAry* TakeCopy(s_shared_channel& run, size_t k) {
  std::unique_lock<std::mutex> lock(run.mutex);
  run.ready.wait(lock, [&run] { return run.published; });
  BAry* copy = k < run.copies.size() ? run.copies[k] : nullptr;
  if (copy) run.copies[k] = nullptr;
  return copy;
}

void ReleaseCopies(s_shared_channel& run) {
  for (BAry* copy : run.copies) DestFramedImage(copy);
  run.copies.clear();
}

s_pass_times PassTimes(const PeakletStats& stats, double start, bool inverted) {
  s_pass_times times;
  if (inverted) {
    times.invert = stats.t_invert - start;
    start = stats.t_invert;
  }
  times.regions = stats.t_regions - start;
  times.output = stats.t_output - stats.t_regions;
  return times;
}

PeakletStats StatsOfPolaritiesAtOnce(const PeakletStats& prepared, const s_pass_times& dark,
                                     const s_pass_times& bright) {
  PeakletStats s = prepared;
  s.t_regions_plus = s.t_sort + dark.regions;
  s.t_output_plus = s.t_regions_plus + dark.output;
  s.t_invert = s.t_output_plus + bright.invert;
  s.t_regions = s.t_invert + bright.regions;
  s.t_output = s.t_regions + bright.output;
  s.t_end = s.t_output;
  return s;
}

}  // namespace peaklet
