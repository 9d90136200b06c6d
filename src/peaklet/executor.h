// The pass executor: how the passes of one call over one image (the two
// polarities of getRLEPeaklet and getBoundaryPeaklet, the region types of
// detect and of the MATLAB gateway through detectChannels) share the
// threads. A caller gives it its list of passes, each a task that attaches
// its channel, runs its pass and releases the channel; the executor decides
// at once or in turn, gives every pass its share of the threads, makes the
// channel copies of passes on other threads and the stage times of passes
// that ran at once.
#ifndef PEAKLET_EXECUTOR_H
#define PEAKLET_EXECUTOR_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "peakletTypes.h"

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

// Runs pass(0) .. pass(count - 1) at once on up to `threads` threads, each
// with its share of them (ThreadShare) for its own stages (PassThreads).
// Results and the exception thrown are those of the passes run in order.
void RunPassesAtOnce(int count, int threads, const std::function<void(int)>& pass);

// Runs `passes` (the list in turn) on the calling thread with `threads` for
// the stages of each.
void RunPassesInTurn(int threads, const std::function<void()>& passes);

// A copy of `channel` for a pass on another thread, complemented when
// `inverted`.
BAry* ChannelCopy(const BAry* channel, bool inverted);

// A run of consecutive passes on one channel, run at once. Its first pass
// converts and attaches the channel and then hands every later pass of the
// run a copy of it as that pass finds it on one thread (inverted when the
// pass before it detects bright regions), so that each pass inverts, or
// not, as it would on one thread, and reports the same stages.
struct s_shared_channel {
  std::mutex mutex;
  std::condition_variable ready;
  bool published = false;     // the copies are made, or the first pass failed
  std::vector<BAry*> copies;  // by position in the run; null: not made, or taken
  int replaced_pixels = 0;    // of the channel the copies were made of
};

// The run's first pass publishes a copy of `channel` for every later pass,
// complemented where `inverted` says so (one entry per later pass, in
// order); `replaced_pixels` is what the channel's attach replaced. A failure
// to make them publishes none and is thrown.
void PublishCopies(s_shared_channel& run, const BAry* channel, const std::vector<bool>& inverted,
                   int replaced_pixels);
// The run's first pass failed: the later ones find no copy (unless it
// published them already).
void PublishFailure(s_shared_channel& run);
// The copy for position `k` (1 on) of the run once the first pass has
// published; null when it failed.
BAry* TakeCopy(s_shared_channel& run, size_t k);
// Destroys the copies no pass took.
void ReleaseCopies(s_shared_channel& run);

// CPU time a pass took on the thread that ran it, from the attach of its
// channel: the inversion (a bright pass), region growing, and boundaries
// with the output records.
struct s_pass_times {
  double invert = 0;
  double regions = 0;
  double output = 0;
};

// The pass's times from the stamps of its thread; `start` is the stamp at
// which its channel was attached and replaced.
s_pass_times PassTimes(const PeakletStats& stats, double start, bool inverted);

// The stage stamps of a dark and a bright pass that ran at once on other
// threads after `prepared` (the preparation's stamps): the preparation's
// stamps followed by each pass's own durations, as if they had run one
// after the other on the calling thread.
PeakletStats StatsOfPolaritiesAtOnce(const PeakletStats& prepared, const s_pass_times& dark,
                                     const s_pass_times& bright);

}  // namespace peaklet

#endif
