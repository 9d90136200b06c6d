// The pass executor (executor.h).
#include "executor.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "cancel.h"
#include "libPeaklet.h"
#include "pass.h"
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

namespace {

// A copy of `channel` for a job on another thread, complemented when
// `inverted`.
BAry* ChannelCopy(const BAry* channel, bool inverted) {
  BAry* copy = CopyFramedImage(channel);
  if (inverted) {
    s_sortpixels unused = {};
    InvertImageAndHistogram(copy, unused);
  }
  return copy;
}

// The channel a run of consecutive jobs shares when they run at once: the
// run's first job publishes a copy for every later one, as that job would
// find the channel in turn.
struct s_shared_channel {
  std::mutex mutex;
  std::condition_variable ready;
  bool published = false;     // the copies are made, or the first job failed
  std::vector<BAry*> copies;  // by position in the run; null: not made, or taken
  int replaced_pixels = 0;    // of the channel the copies were made of
};

void Publish(s_shared_channel& run, std::vector<BAry*> copies, int replaced_pixels) {
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    run.copies = std::move(copies);
    run.replaced_pixels = replaced_pixels;
    run.published = true;
  }
  run.ready.notify_all();
}

// A copy of `channel` for every later job of the run, complemented where
// `inverted` says so (one entry per later job, in order); a failure to make
// them publishes none and is thrown.
void PublishCopies(s_shared_channel& run, const BAry* channel, const std::vector<bool>& inverted,
                   int replaced_pixels) {
  std::vector<BAry*> copies(1, nullptr);  // position 0: the first job's own channel
  try {
    copies.reserve(inverted.size() + 1);
    for (bool invert : inverted) copies.push_back(ChannelCopy(channel, invert));
  } catch (...) {
    for (BAry* copy : copies) DestFramedImage(copy);
    throw;
  }
  Publish(run, std::move(copies), replaced_pixels);
}

// The run's first job failed: the later ones find no copy (unless it
// published them already).
void PublishFailure(s_shared_channel& run) {
  bool published;
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    published = run.published;
  }
  if (!published) Publish(run, std::vector<BAry*>(), 0);
}

// The copy for position `k` (1 on) of the run once the first job has
// published; null when it failed.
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

// What a job's thread has attached.
struct s_attached_channel {
  size_t channel = SIZE_MAX;  // SIZE_MAX: no channel of the list
  bool inverted = false;
};

void Attach(const PeakletParams& params, BAry* channel) {
  try {
    peakletAttachImage(params, channel);
  } catch (...) {
    DestFramedImage(channel);
    throw;
  }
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

// The mask of job `k`: its channel's, else `caller` (the calling thread's).
const s_pass_mask* JobMask(const s_job_list& list, size_t k, const s_pass_mask* caller) {
  const s_pass_mask* own = list.channels[list.jobs[k].channel].mask;
  return own ? own : caller;
}

// Job `k` on the calling thread, which has `attached`: converts and attaches
// its channel when it is not the attached one (then calls `share`),
// complements it when its polarity differs, runs the pass and stamps.
void RunJob(const s_job_list& list, size_t k, s_attached_channel& attached, s_list_stamps& stamps,
            const std::function<void()>& share = std::function<void()>()) {
  const s_job& job = list.jobs[k];
  s_job_stamps& st = stamps.jobs[k];
  s_pass_mask_scope mask_scope(JobMask(list, k, PassMask()));
  CheckCancelled(CancelFlag());
  st.begin = get_time();
  double ready = st.begin;
  st.fresh_channel = attached.channel != job.channel;
  if (st.fresh_channel) {
    attached = s_attached_channel();
    if (g_preprocessed_image) peakletCleanup(false);
    const double before = get_time();
    BAry* channel = list.channels[job.channel].convert();
    st.conversion = get_time() - before;
    if (!channel) throw PeakletError("Can't preprocess image.");
    Attach(list.channels[job.channel].attach, channel);
    attached.channel = job.channel;
    if (share) share();
    ready = g_peaklet_stats.t_sort;
  }
  st.inverted_channel = attached.inverted != job.bright;
  if (st.inverted_channel) {
    peakletInvertImage();
    attached.inverted = job.bright;
  }
  if (job.pass) job.pass();
  st.seconds = get_time() - st.begin;
  st.stats = g_peaklet_stats;
  st.times = PassTimes(st.stats, ready, st.inverted_channel);
  if (job.keep) job.keep();
}

s_list_stamps EmptyStamps(const s_job_list& list) {
  s_list_stamps stamps;
  stamps.jobs.resize(list.jobs.size());
  return stamps;
}

}  // namespace

s_list_stamps RunJobsInTurn(const s_job_list& list, int threads) {
  RequireNothingAttached();
  s_list_stamps stamps = EmptyStamps(list);
  s_attached_channel attached;
  try {
    WithPassThreads(threads, [&] {
      for (size_t k = 0; k < list.jobs.size(); ++k) RunJob(list, k, attached, stamps);
    });
  } catch (...) {
    peakletCleanup(false);
    throw;
  }
  peakletCleanup(false);
  return stamps;
}

s_list_stamps RunJobsAtOnce(const s_job_list& list, int threads) {
  RequireNothingAttached();
  const size_t n = list.jobs.size();
  s_list_stamps stamps = EmptyStamps(list);
  const s_pass_mask* caller_mask = PassMask();
  std::vector<size_t> run_of(n), position(n);
  size_t run_count = 0;
  for (size_t i = 0; i < n; ++i) {
    const bool first = i == 0 || list.jobs[i].channel != list.jobs[i - 1].channel;
    if (first) ++run_count;
    run_of[i] = run_count - 1;
    position[i] = first ? 0 : position[i - 1] + 1;
  }
  std::vector<s_shared_channel> runs(run_count);
  auto run_job = [&](size_t i) {
    const s_job& job = list.jobs[i];
    s_shared_channel& run = runs[run_of[i]];
    s_pass_mask_scope mask_scope(JobMask(list, i, caller_mask));
    s_attached_channel attached;
    try {
      if (position[i] == 0) {
        auto share = [&] {
          std::vector<bool> inverted;  // as each later job of the run finds the channel
          for (size_t j = i + 1; j < n && run_of[j] == run_of[i]; ++j)
            inverted.push_back(list.jobs[j - 1].bright);
          PublishCopies(run, g_preprocessed_image, inverted, g_peaklet_stats.replaced_pixels);
        };
        // Whatever fails before the copies are published must publish the
        // failure: the later jobs of the run wait for it.
        try {
          RunJob(list, i, attached, stamps, share);
        } catch (...) {
          PublishFailure(run);
          throw;
        }
      } else {
        BAry* copy = TakeCopy(run, position[i]);
        if (!copy) return;  // the run's first job failed and reports it
        PeakletParams p = list.channels[job.channel].attach;
        p.replace_with_ext = false;  // done on the channel that was copied
        Attach(p, copy);
        // What the first job's attach replaced, as a re-used channel reports.
        g_peaklet_stats.replaced_pixels = run.replaced_pixels;
        attached.channel = job.channel;
        attached.inverted = list.jobs[i - 1].bright;
        RunJob(list, i, attached, stamps);
      }
    } catch (...) {
      peakletCleanup(false);
      throw;
    }
    peakletCleanup(false);
  };
  const int count = static_cast<int>(n);
  try {
    ParallelFor(count, threads, [&](int k) {
      WithPassThreads(ThreadShare(threads, count, k), [&] { run_job(static_cast<size_t>(k)); });
    });
  } catch (...) {
    for (s_shared_channel& run : runs) ReleaseCopies(run);
    throw;
  }
  for (s_shared_channel& run : runs) ReleaseCopies(run);
  stamps.at_once = true;
  return stamps;
}

s_list_stamps RunJobs(const s_job_list& list, int threads, double pixels,
                      const PeakletParams& params) {
  s_worker_pool_scope workers;
  int passes = 0;
  for (const s_job& job : list.jobs) passes += job.pass ? 1 : 0;
  if (PassesAtOnce(threads, passes, pixels, params)) return RunJobsAtOnce(list, threads);
  return RunJobsInTurn(list, threads);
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
