// Region output: records with statistics, run-lengths or extended
// boundaries and exact moments; the region drivers and top-level drivers.
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "boundary.h"
#include "cancel.h"
#include "executor.h"
#include "libPeaklet.h"
#include "pass.h"
#include "preprocess.h"
#include "testHooks.h"
#include "threads.h"

namespace peaklet {

using namespace utls;

namespace {

inline int LowLabel(uint64_t label) {
  return static_cast<int32_t>(static_cast<uint32_t>(label));
}

// Turns linear framed indices into positions. The cracks of a boundary come
// sorted by index, so the row is only recomputed when it changes.
struct s_row_cursor {
  explicit s_row_cursor(int row_length) : cols(row_length) {}
  int cols;
  int row = 0;
  uint32_t row_start = 0;
};

inline BoundaryPoint PositionOf(s_row_cursor& cursor, uint32_t pos) {
  if (pos < cursor.row_start || pos >= cursor.row_start + cursor.cols) {
    cursor.row = static_cast<int>(pos) / cursor.cols;
    cursor.row_start = static_cast<uint32_t>(cursor.row * cursor.cols);
  }
  return {cursor.row - 1, static_cast<int>(pos - cursor.row_start) - 1};
}

inline bool IsHorizontalCrack(uint8_t dir) {
  return (dir & (DIR_ABOVE | DIR_BELOW)) == 0;
}

const s_borderlist& BoundaryOf(const s_thresh_def* t) {
  static const s_borderlist none;
  return t->boundary ? *t->boundary : none;
}

// Appends to `reduced` the position at(i) of every horizontal crack i. Every
// position is written and kept only for a horizontal crack: the sides of
// sorted cracks follow no pattern a branch could predict.
template <class PositionAt>
void AppendHorizontal(const s_borderlist& cracks, PositionAt at,
                      std::vector<BoundaryPoint>& reduced) {
  size_t n = reduced.size();
  reduced.resize(n + cracks.size());
  for (size_t i = 0; i < cracks.size(); ++i) {
    reduced[n] = at(i);
    n += IsHorizontalCrack(cracks[i].dir);
  }
  reduced.resize(n);
}

// The positions of the horizontal cracks, appended to `reduced`; `cols` is
// the row length of the framed image.
void ReducedBoundary(const s_borderlist& cracks, int cols, std::vector<BoundaryPoint>& reduced) {
  s_row_cursor cursor(cols);
  AppendHorizontal(
      cracks, [&](size_t i) { return PositionOf(cursor, cracks[i].pos); }, reduced);
}

// Every crack's position into `ext`; the horizontal ones also into
// `reduced` when it is given.
void ExtendedBoundary(const s_borderlist& cracks, int cols, std::vector<BoundaryPoint>& ext,
                      std::vector<BoundaryPoint>* reduced = nullptr) {
  s_row_cursor cursor(cols);
  const size_t first = ext.size();
  ext.reserve(first + cracks.size());
  for (const s_borderpixel& b : cracks) ext.push_back(PositionOf(cursor, b.pos));
  if (reduced)
    AppendHorizontal(
        cracks, [&](size_t i) { return ext[first + i]; }, *reduced);
}

void FillMoments(const std::vector<RLEItem>& rle, Region& r) {
  RLE2Ellipse(rle, r.cx, r.cy, r.sxx, r.sxy, r.syy);
}

// Calls emit(region, threshold, id) for every selected threshold of every
// region of the list, in list order.
template <class Emit>
void ForEachThreshold(s_LL* regions, Emit emit) {
  int n = 0;
  for (void* e = FirstElmLL(regions); IsElmLL(e); e = NextElmLL(e)) {
    s_region* r = static_cast<s_region*>(e);
    if (!r->thresholds) continue;
    for (void* t = FirstElmLL(r->thresholds); IsElmLL(t); t = NextElmLL(t))
      emit(r, static_cast<s_thresh_def*>(t), n++);
  }
}

// One pass on the attached image, built from the thread's state; the
// thread's pass parameters (g_thresh_params) become the pass's.
template <class Record, class Output>
void RunPass(const PeakletParams& params, bool inverted, std::vector<Record>& out, Output output) {
  RequireAttachedImage();
  CheckCancelled(CancelFlag());
  s_pass pass = PassOfThread();
  PrepareThresholds(pass.image, params, pass.par, inverted);
  g_thresh_params = pass.par;
  pass.pool = NewRegionPool(pass.region_statistics);
  s_LL* regions = nullptr;
  try {
    regions = GrowRegions(pass);
    g_peaklet_stats.t_regions = get_time();
    CheckCancelled(pass.cancel);
    RegionBoundaries(pass, regions);
    CheckCancelled(pass.cancel);
    output(pass, regions, out);
  } catch (...) {
    DestRegions(regions, pass.pool);
    DestRegionPool(pass.pool);
    throw;
  }
  DestRegions(regions, pass.pool);
  DestRegionPool(pass.pool);
  g_peaklet_stats.t_output = get_time();
  g_peaklet_stats.t_end = get_time();
}

// The drivers' list of passes on the converted channel: the dark regions
// (bit 0 of `polarities`) on it, the bright ones (bit 1) on it complemented;
// the channel is complemented also when the bright pass is skipped. The
// stamps left in g_peaklet_stats: the conversion inside t_preprocess, the
// dark pass's stages in the "plus" stamps and the bright pass's in the
// others. In turn, they are the thread's own, the "plus" ones copied from
// the dark pass's (whatever they were when it is skipped); at once, the
// preparation's followed by the passes' own durations (executor.h).
template <class Record, class Driver>
std::pair<std::vector<Record>, std::vector<Record>> RunBothPolarities(const PeakletParams& params,
                                                                      const PeakletImage& image,
                                                                      int polarities,
                                                                      Driver driver) {
  std::pair<std::vector<Record>, std::vector<Record>> result;
  s_job_list list;
  list.channels.push_back({[&] {
                             BAry* channel = nullptr;
                             PreparePixels(image, params, channel);
                             return channel;
                           },
                           params});
  s_job dark, bright;
  bright.bright = true;
  if (polarities & 1) dark.pass = [&] { driver(params, false, result.first); };
  if (polarities & 2) bright.pass = [&] { driver(params, true, result.second); };
  list.jobs = {dark, bright};
  const int threads = AvailableThreads();
  const double pixels = static_cast<double>(image.width) * image.height;
  const s_list_stamps stamps = RunJobs(list, threads, pixels, params);
  const s_job_stamps& dark_stamps = stamps.jobs[0];
  const double t_start = dark_stamps.stats.t_preprocess - dark_stamps.conversion;
  if (stamps.at_once) {
    PeakletStats prepared = dark_stamps.stats;
    prepared.t_start = t_start;
    g_peaklet_stats = StatsOfPolaritiesAtOnce(prepared, dark_stamps.times, stamps.jobs[1].times);
  } else {
    g_peaklet_stats.t_start = t_start;
    g_peaklet_stats.t_regions_plus = dark_stamps.stats.t_regions;
    g_peaklet_stats.t_output_plus = dark_stamps.stats.t_output;
  }
  if (params.verbose_level > 0) g_peaklet_stats.DumpTimeStats(true);
  return result;
}

// The record of threshold `t` of region `r`, the id-th of the output, from
// its boundary; `reduced` is scratch.
RLERegion RLERecord(const s_pass& pass, s_region* r, s_thresh_def* t, int id,
                    std::vector<BoundaryPoint>& reduced) {
  RLERegion rec;
  rec.id = id;
  PeakletRegion2Region(pass, r, t, rec);
  reduced.clear();
  ReducedBoundary(BoundaryOf(t), pass.cols, reduced);
  rec.rle.reserve(reduced.size() / 2);
  ReducedBoundary2RLE(reduced, rec.rle);
  FillMoments(rec.rle, rec);
  return rec;
}

BoundaryRegion BoundaryEllRecord(const s_pass& pass, s_region* r, s_thresh_def* t, int id,
                                 std::vector<BoundaryPoint>& reduced) {
  BoundaryRegion rec;
  rec.id = id;
  PeakletRegion2Region(pass, r, t, rec);
  reduced.clear();
  ExtendedBoundary(BoundaryOf(t), pass.cols, rec.extboundary, &reduced);
  rec.rle.reserve(reduced.size() / 2);
  ReducedBoundary2RLE(reduced, rec.rle);
  FillMoments(rec.rle, rec);
  return rec;
}

BoundaryRegion BoundaryRecord(const s_pass& pass, s_region* r, s_thresh_def* t, int id) {
  BoundaryRegion rec;
  rec.id = id;
  PeakletRegion2Region(pass, r, t, rec);
  ExtendedBoundary(BoundaryOf(t), pass.cols, rec.extboundary);
  return rec;
}

// Records made at once on several threads, each in its place in the list
// order: from 512 on (fewer are made faster on one thread than handed out
// to the call's workers in tasks of RECORDS_PER_TASK), and while there are
// 256 pixels of the attached image per record or more (the threads' heaps
// would hold the many records of a dense output with room to spare, beyond
// what the detection may take).
const size_t RECORDS_FOR_THREADS = 512;
const double PIXELS_PER_RECORD_FOR_THREADS = 256;
const size_t RECORDS_PER_TASK = 256;

std::atomic<long> g_outputs_on_threads{0};

bool RecordsOnThreads(const s_pass& pass, size_t records) {
  if (records < RECORDS_FOR_THREADS || !pass.image) return false;
  const BAry* image = pass.image;
  const double pixels = static_cast<double>(image->rows - 2) * (image->cols - 2);
  return pixels >= PIXELS_PER_RECORD_FOR_THREADS * static_cast<double>(records);
}

// Appends the record of every selected threshold of every region to `out`,
// in list order: make(region, threshold, id, scratch) on the pass's
// threads when there are many.
template <class Record, class Scratch, class Make>
void OutputRecords(const s_pass& pass, s_LL* regions, std::vector<Record>& out, Make make) {
  const int threads = pass.threads;
  const std::atomic<bool>* cancel = pass.cancel;
  size_t count = 0;
  if (threads > 1) ForEachThreshold(regions, [&](s_region*, s_thresh_def*, int) { ++count; });
  if (!RecordsOnThreads(pass, count)) {
    Scratch scratch;
    ForEachThreshold(regions, [&](s_region* r, s_thresh_def* t, int id) {
      CheckCancelled(cancel);
      out.push_back(make(r, t, id, scratch));
    });
    return;
  }
  g_outputs_on_threads.fetch_add(1);
  std::vector<std::pair<s_region*, s_thresh_def*>> pairs;
  pairs.reserve(count);
  ForEachThreshold(regions, [&](s_region* r, s_thresh_def* t, int) { pairs.push_back({r, t}); });
  const size_t first = out.size();
  out.resize(first + pairs.size());
  const int tasks = static_cast<int>((pairs.size() + RECORDS_PER_TASK - 1) / RECORDS_PER_TASK);
  ParallelFor(tasks, threads, [&](int k) {
    Scratch scratch;
    const size_t begin = static_cast<size_t>(k) * RECORDS_PER_TASK;
    const size_t end = std::min(begin + RECORDS_PER_TASK, pairs.size());
    for (size_t i = begin; i < end; ++i) {
      CheckCancelled(cancel);
      out[first + i] = make(pairs[i].first, pairs[i].second, static_cast<int>(i), scratch);
    }
  });
}

struct s_rle_scratch {
  std::vector<BoundaryPoint> reduced;
};

struct s_no_scratch {};

}  // namespace

void PeakletRegion2Region(const s_pass& pass, s_region* region, s_thresh_def* thresh, Region& out) {
  const int t = thresh->threshold;
  out.label = LowLabel(region->label);
  out.parent_label = region->parent ? LowLabel(region->parent->label) : -1;
  out.minimum_int = region->minimum_int;
  out.maximum_int = region->maximum_int;
  out.minimum_pos_x = region->minimum_pos;
  out.minimum_pos_y = region->pos_spare;
  out.threshold = pass.par.invert ? 255 - t : t;
  out.margin = thresh->margin;
  out.variation = thresh->variation;
  out.area = region->area_hist[t];
  out.border = region->border_hist[t];
  if (pass.region_statistics > 0) {
    const double* stats = RegionStats(region) + 2 * t;
    out.cx = stats[0];
    out.cy = stats[1];
  }
}

void PeakletRegion2Region(s_region* region, s_thresh_def* thresh, Region& out) {
  PeakletRegion2Region(PassOfThread(), region, thresh, out);
}

PixelXY RootPixel(const Region& region, int width) {
  const int cols = width + 2;
  return {region.minimum_pos_x % cols - 1, region.minimum_pos_x / cols - 1};
}

bool SetRootPixel(Region& region, int64_t x, int64_t y, int width) {
  const int64_t index = (y + 1) * (int64_t{width} + 2) + x + 1;
  if (index < INT32_MIN || index > INT32_MAX) return false;
  region.minimum_pos_x = static_cast<int>(index);
  region.minimum_pos_y = 0;
  return true;
}

void MoveRootPixel(Region& region, int64_t x, int64_t y, int width) {
  if (!SetRootPixel(region, x, y, width))
    throw PeakletError("The root pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                       ") of a region has no index in an image " + std::to_string(width) +
                       " pixels wide.");
}

void ReducedBoundary2RLE(std::vector<BoundaryPoint>& reduced, std::vector<RLEItem>& rle) {
  for (size_t i = 0; i + 1 < reduced.size(); i += 2) {
    const BoundaryPoint& start = reduced[i];
    const BoundaryPoint& end = reduced[i + 1];
    RLEItem run = {start.row, start.col + 1, end.col - 1};
    if (end.row != run.row)
      std::printf("error-start [%d, %d] end [%d, %d]\n", run.row, run.col_first, end.row, end.col);
    rle.push_back(run);
  }
}

void RLE2Ellipse(const std::vector<RLEItem>& rle, double& cx, double& cy, double& sxx, double& sxy,
                 double& syy) {
  double area = 0, sum_x = 0, sum_y = 0;
  for (const RLEItem& run : rle) {
    const double xf = run.col_first, xr = run.col_last + 1.0, y = run.row;
    const double length = xr - xf;
    area += length;
    sum_x += (xr * xr - xf * xf) / 2;
    sum_y += (y + 0.5) * length;
  }
  cx = sum_x / area;
  cy = sum_y / area;
  sxx = sxy = syy = 0;
  for (const RLEItem& run : rle) {
    const double dl = run.col_first - cx, dr = run.col_last + 1.0 - cx, dt = run.row - cy;
    const double length = run.col_last + 1.0 - run.col_first;
    sxx += (dr * dr * dr - dl * dl * dl) / 3;
    syy += length * (3 * dt * dt + 3 * dt + 1) / 3;
    sxy += 0.25 * (dr * dr - dl * dl) * (2 * dt + 1);
  }
  sxx /= area;
  sxy /= area;
  syy /= area;
}

void OutputRLEAndEll(const s_pass& pass, s_LL* regions, std::vector<RLERegion>& out) {
  OutputRecords<RLERegion, s_rle_scratch>(
      pass, regions, out, [&pass](s_region* r, s_thresh_def* t, int id, s_rle_scratch& scratch) {
        return RLERecord(pass, r, t, id, scratch.reduced);
      });
}

void OutputExtBoundaryAndEll(const s_pass& pass, s_LL* regions, std::vector<BoundaryRegion>& out) {
  OutputRecords<BoundaryRegion, s_rle_scratch>(
      pass, regions, out, [&pass](s_region* r, s_thresh_def* t, int id, s_rle_scratch& scratch) {
        return BoundaryEllRecord(pass, r, t, id, scratch.reduced);
      });
}

void OutputExtBoundary(const s_pass& pass, s_LL* regions, std::vector<BoundaryRegion>& out) {
  OutputRecords<BoundaryRegion, s_no_scratch>(
      pass, regions, out, [&pass](s_region* r, s_thresh_def* t, int id, s_no_scratch&) {
        return BoundaryRecord(pass, r, t, id);
      });
}

void OutputRLEAndEll(s_LL* regions, std::vector<RLERegion>& out) {
  OutputRLEAndEll(PassOfThread(), regions, out);
}

void OutputExtBoundaryAndEll(s_LL* regions, std::vector<BoundaryRegion>& out) {
  OutputExtBoundaryAndEll(PassOfThread(), regions, out);
}

void OutputExtBoundary(s_LL* regions, std::vector<BoundaryRegion>& out) {
  OutputExtBoundary(PassOfThread(), regions, out);
}

long OutputsOnThreads() {
  return g_outputs_on_threads.load();
}

void peakletRLERegions(const PeakletParams& params, bool inverted, std::vector<RLERegion>& out) {
  RunPass(params, inverted, out,
          [](const s_pass& pass, s_LL* regions, std::vector<RLERegion>& records) {
            OutputRLEAndEll(pass, regions, records);
          });
}

void peakletBoundaryEllRegions(const PeakletParams& params, bool inverted,
                               std::vector<BoundaryRegion>& out) {
  RunPass(params, inverted, out,
          [](const s_pass& pass, s_LL* regions, std::vector<BoundaryRegion>& records) {
            OutputExtBoundaryAndEll(pass, regions, records);
          });
}

void peakletBoundaryRegions(const PeakletParams& params, bool inverted,
                            std::vector<BoundaryRegion>& out) {
  RunPass(params, inverted, out,
          [](const s_pass& pass, s_LL* regions, std::vector<BoundaryRegion>& records) {
            OutputExtBoundary(pass, regions, records);
          });
}

std::pair<std::vector<RLERegion>, std::vector<RLERegion>> getRLEPeaklet(const PeakletParams& params,
                                                                        const PeakletImage& image,
                                                                        int polarities) {
  return RunBothPolarities<RLERegion>(params, image, polarities, peakletRLERegions);
}

std::pair<std::vector<BoundaryRegion>, std::vector<BoundaryRegion>> getBoundaryPeaklet(
    const PeakletParams& params, const PeakletImage& image, int polarities) {
  return RunBothPolarities<BoundaryRegion>(params, image, polarities, peakletBoundaryRegions);
}

}  // namespace peaklet
