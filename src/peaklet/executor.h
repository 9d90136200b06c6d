// The pass executor: how the passes of one call over one image (the two
// polarities of getRLEPeaklet and getBoundaryPeaklet, the region types of
// detect and of the MATLAB gateway through detectChannels) share the
// threads. A caller gives it its list of passes (s_job_list): the executor
// converts and attaches the channels, decides at once or in turn, gives
// every pass its share of the threads, makes the channel copies of passes on
// other threads and returns every pass's stamps, which the caller folds.
#ifndef PEAKLET_EXECUTOR_H
#define PEAKLET_EXECUTOR_H

#include <functional>
#include <vector>

#include "preprocess.h"

namespace peaklet {

// Whether `passes` passes over an image of `pixels` pixels finish sooner one
// after another, each over tiles on all `threads` threads, than at once with
// a share of the threads each: on two to four threads, when a share would
// leave a pass one thread (an untiled pass), on images of 8 megapixels or
// more, whose untiled passes at once wait on the memory. Measured here on a
// photograph: on two threads the two polarities at 16 megapixels took 0.33
// to 0.39 of one thread's time in turn against 0.56 to 0.64 at once, at 8
// megapixels 0.52 to 0.58 against 0.51 to 0.62, at 4 and 6 megapixels at
// once was faster; four colour types on four threads at 16 megapixels 0.62 s
// in turn against 0.93 s; from six threads on at once was as fast or faster.
bool TiledPassesInTurn(int threads, int passes, double pixels, const PeakletParams& params);

// Whether a list of `passes` passes runs at once on `threads` threads: more
// than one of each, unless TiledPassesInTurn.
bool PassesAtOnce(int threads, int passes, double pixels, const PeakletParams& params);

// A list of passes over one image, each a job: a channel of the list, the
// polarity it runs on and its pass, which writes the job's own output slot.
// Consecutive jobs on one channel share it: the first converts and attaches
// it, each later one finds it as the job before it left it (complemented
// after a bright job) and complements it when its polarity differs. Run at
// once, every later job of a run gets a copy of the channel as it would find
// it in turn, so that either way a job reports the same stages.
struct s_pass_mask;

struct s_job_channel {
  std::function<BAry*()> convert;     // a new framed channel; null: it can't be made
  PeakletParams attach;               // what it is attached with
  const s_pass_mask* mask = nullptr;  // its jobs' mask; null: the calling thread's
};

struct s_job {
  size_t channel = 0;  // index into s_job_list::channels
  bool bright = false;
  // The pass on the attached channel; empty: the job only puts the channel
  // in its polarity (a polarity the caller skips).
  std::function<void()> pass;
  // Called after the job's stamps with its channel still attached; may be empty.
  std::function<void()> keep;
};

struct s_job_list {
  std::vector<s_job_channel> channels;
  std::vector<s_job> jobs;
};

// CPU time a pass took on the thread that ran it, from the moment its
// channel was in place: the inversion (a bright pass), region growing, and
// boundaries with the output records.
struct s_pass_times {
  double invert = 0;
  double regions = 0;
  double output = 0;
};

// The stamps of one job, all of the thread that ran it.
struct s_job_stamps {
  double begin = 0;    // its start: before the conversion of a fresh channel
  double seconds = 0;  // from begin to the end of its pass
  // With a fresh channel: the CPU seconds its conversion took (the rest of
  // the attach is in the stats), else 0.
  double conversion = 0;
  PeakletStats stats;  // the thread's stage stamps after its pass
  s_pass_times times;
  bool fresh_channel = false;     // it converted and attached its channel
  bool inverted_channel = false;  // it complemented the channel it found
};

struct s_list_stamps {
  std::vector<s_job_stamps> jobs;  // by position in the list
  bool at_once = false;            // the jobs ran at once, each on a thread of its own
};

// Runs the list at once (PassesAtOnce, counting the jobs with a pass) or in
// turn on up to `threads` threads; `pixels` and `params` are those of the
// image. Nothing may be attached to the calling thread, and nothing is
// attached when it returns. Results and the exception thrown (that of the
// first failing job) are those of the run in turn.
s_list_stamps RunJobs(const s_job_list& list, int threads, double pixels,
                      const PeakletParams& params);

// The list in turn on the calling thread, each job's stages with `threads`.
s_list_stamps RunJobsInTurn(const s_job_list& list, int threads);

// The list at once, every job on a thread of its own with its share of
// `threads` (ThreadShare) for its stages; each job, its attach included,
// sees its channel's mask (or the calling thread's).
s_list_stamps RunJobsAtOnce(const s_job_list& list, int threads);

// The stage stamps of a dark and a bright pass that ran at once on other
// threads after `prepared` (the preparation's stamps): the preparation's
// stamps followed by each pass's own durations, as if they had run one
// after the other on the calling thread.
PeakletStats StatsOfPolaritiesAtOnce(const PeakletStats& prepared, const s_pass_times& dark,
                                     const s_pass_times& bright);

}  // namespace peaklet

#endif
