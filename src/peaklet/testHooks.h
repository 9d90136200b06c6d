// Hooks of the library for its tests and its benchmark: settings that
// force a code path, counters of the paths taken, and the profile of the
// last tiled pass. Not part of the interface.
#ifndef PEAKLET_TESTHOOKS_H
#define PEAKLET_TESTHOOKS_H

#include <cstddef>
#include <vector>

namespace peaklet {

// Every later pass whose parameters allow it is tiled with the
// row and column starts below the image's size (a pass without a second tile
// stays sequential), on `threads` threads. An empty call (no starts) ends it.
void SetTestTiling(const std::vector<int>& row_starts, const std::vector<int>& col_starts,
                   int threads);
// With true, every later pass grows sequentially, over the whole image, on
// any thread count and size (the reference of tiled passes); false ends it.
void SetTestSequential(bool sequential);
// The number of tiled passes run so far in the process.
long TiledPassCount();

// Where the tiled pass that ended last in this process spent its time (wall
// clock) and how much it logged, for the benchmark.
struct s_tiled_profile {
  int tiles = 0;
  double queues_and_tiles = 0;  // the parallel part
  double slowest_tile = 0;
  double sum_of_tiles = 0;
  double merge_logs = 0;  // the tiles' logs into one, in parallel
  double replay = 0;      // the logs and level sums
  double deaths = 0;      // thresholds of the records that died in the replay, the finish
  double merge = 0;       // the region lists, the pools
  long pixels = 0;
  long logged = 0;     // pixels replayed
  long fragments = 0;  // border fragments
  long large_fragments = 0;
  long records = 0;           // in the region list
  long replayed_records = 0;  // of them created by the replay
  long replayed_deaths = 0;   // records that died in the replay
};
s_tiled_profile LastTiledProfile();

// Calls `hook` (null: none) with the byte count every time a pass takes its
// label cells (cellBuffers.h), from the thread's buffer or not, before it
// has them: a hook that throws makes the take throw.
void SetCellTakeHook(void (*hook)(size_t bytes));

// Calls `hook` (null: none) with the bytes of every mapping that label cells
// get of their own (cellBuffers.h), and with their negative when it goes,
// for the benchmark's count of memory.
void SetCellMapHook(void (*hook)(long long bytes));

// Every later block of a pool that does not clear its blocks (suballoc.h)
// is filled with `byte` (0..255) instead of left as malloc gives it; -1 ends
// it.
void SetTestPoolFill(int byte);

// With true, the thread key that frees a thread's buffer at its end counts
// as not settable, as when the system runs out of keys; false ends it.
void SetTestThreadKeyRefused(bool refused);

// How many boundary stages ran on several threads so far (boundary.cpp).
long BoundaryStagesOnThreads();

// How many outputs made their records on several threads so far
// (peakletOutput.cpp).
long OutputsOnThreads();

// Whether a masked detection runs on the rectangle around its mask and
// leaves out a mask with every pixel inside (the default), or runs on the
// whole image with its mask, for the tests that compare the two.
void SetTestMaskCropping(bool crop);

}  // namespace peaklet

#endif
