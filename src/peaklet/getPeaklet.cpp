// Region growing with union-find over 64-bit label cells (growCells.h).
#include "getPeaklet.h"

#include <cstdlib>
#include <cstring>

#include "cancel.h"
#include "cellBuffers.h"
#include "growCells.h"
#include "libPeaklet.h"
#include "optThresh.h"
#include "pass.h"
#include "sortPixels.h"
#include "threads.h"
#include "tiledGrowing.h"

namespace peaklet {

using namespace utls;
using namespace cells;

thread_local s_thresh_par g_thresh_params;
thread_local s_LL* g_thresholds[256];
thread_local s_suballocator* regionSuballocator = nullptr;

namespace {

// Working state of a pass, on the stack of the thread that runs it. The
// growing loop itself needs none of it: only the rare steps (a merge, a
// promotion) reach it, through the thread's pointer, once per step.
struct s_grow_state {
  Ary<uint64_t>* labels = nullptr;            // label cells of the pass's image
  uint64_t* labels_ptr = nullptr;             // the cell of the top-left frame corner
  s_LL* regions = nullptr;                    // the pass's region list
  s_suballocator* pool = nullptr;             // the pass's
  const s_thresh_par* par = nullptr;          // the pass's
  const std::atomic<bool>* cancel = nullptr;  // the pass's
  const unsigned char* mask = nullptr;        // the pass's
};

// A plain pointer, not the state itself: a thread_local with a destructor
// would keep a loaded module (a MEX file) from ever being unloaded.
thread_local s_grow_state* t_grow_state = nullptr;

// Points this thread's steps at `state` for as long as it lives.
struct s_grow_scope {
  explicit s_grow_scope(s_grow_state& state) { t_grow_state = &state; }
  ~s_grow_scope() { t_grow_state = nullptr; }
  s_grow_scope(const s_grow_scope&) = delete;
  s_grow_scope& operator=(const s_grow_scope&) = delete;
};

// Rare: kept out of the growing loop, whose registers it would take.
[[gnu::noinline]] void Promote(uint64_t* root, int area, int perimeter, int level) {
  s_grow_state& g = *ThreadLocal(t_grow_state);
  s_region* r =
      TakeRecord(g.pool, g.regions, static_cast<int>(root - g.labels_ptr), area, perimeter, level);
  *root = r->label;
}

void Merge(uint64_t* const* labelled, int label_num, uint64_t* pixel, int level, int delta,
           int promotion) {
  MergeCells(
      labelled, label_num, pixel, level, delta, promotion,
      [&](uint64_t* root, int area, int perimeter) { Promote(root, area, perimeter, level); },
      [&](s_region* O, s_region* S) {
        const s_grow_state& g = *ThreadLocal(t_grow_state);
        Die(g.pool, O, S, level, *g.par);
      });
}

// One pixel: a join or a merge of its processed neighbours' regions.
inline void ProcessPixel(uint64_t* pixel, int level, int cols, int promotion) {
  WithNeighbourRoots(
      pixel, cols,
      [&](uint64_t* root, int roots, int delta) {
        JoinOne(
            pixel, root, roots, level, delta, promotion, [](uint64_t) { return false; },
            [&](uint64_t* target, int area, int perimeter) {
              Promote(target, area, perimeter, level);
            });
      },
      [&](uint64_t* const* labelled, int roots, int delta) {
        Merge(labelled, roots, pixel, level, delta, promotion);
      });
}

void GrowLevel(int level, uint64_t* const first[QUEUE_LANES], unsigned count, int cols,
               int promotion) {
  WalkLevel(first, count, cols,
            [&](uint64_t* cell, uint64_t) { ProcessPixel(cell, level, cols, promotion); });
}

void GrowLevels(s_grow_state& g, const BAry* image, int cols) {
  if (image->rows <= 2 || image->cols <= 2) return;
  uint64_t* first[256][QUEUE_LANES];
  unsigned count[256];
  const Ary<uint64_t>* labels = g.labels;
  auto pixels = [&](int r) { return image->row_ptr[r]; };
  auto cells = [&](int r) { return labels->row_ptr[r]; };
  auto no_flags = [](int, int) { return uint64_t(0); };
  if (const unsigned char* mask = g.mask)
    BuildLevelQueues(
        image->rows - 2, image->cols - 2, pixels, cells, no_flags,
        [&](int r, int c) { return mask[static_cast<ptrdiff_t>(r + 1) * cols + c + 1] != 0; },
        labels->row_ptr[0] - 1, first, count);
  else
    BuildLevelQueues(image->rows - 2, image->cols - 2, pixels, cells, no_flags,
                     labels->row_ptr[0] - 1, first, count);
  const int promotion = g.par->promote_packed / 4;
  for (int level = 0; level < 256; ++level) {
    CheckCancelled(g.cancel);
    GrowLevel(level, first[level], count[level], cols, promotion);
  }
  if (g.mask) return FinishMaskedPass(g.regions, *g.par);
  uint64_t* root = FindRoot(g.labels_ptr + cols + 1);
  if (Tag(*root) == TAG_RECORD) FastSetOptThresholds4StableRegion(CellRecord(*root), *g.par);
}

void DestLabels(s_grow_state& g) {
  DestCellAry(g.labels);
  g.labels = nullptr;
  g.labels_ptr = nullptr;
  g.regions = nullptr;
}

}  // namespace

unsigned long RegionRecordSize(int region_statistics) {
  if (region_statistics == 0) return sizeof(s_region);
  if (region_statistics == 1) return sizeof(s_region) + 256 * 2 * sizeof(double);
  return sizeof(s_region) + 256 * 2 * sizeof(double) + 256 * 24;
}

static_assert(sizeof(s_region) == 2096, "region record layout");
static_assert(sizeof(s_thresh_def) == 24, "threshold record layout");
static_assert(sizeof(s_level_entry) == 16, "level entry layout");

void PrepareThresholds(BAry* image, const PeakletParams& params, s_thresh_par& out, bool invert) {
  out.min_size = params.min_size;
  // A negative size promotes like 0 and keeps the product in range.
  out.promote_packed = max(0, min(PROMOTION_LIMIT, params.min_size)) * 4;
  int interior = (image->cols - 2) * (image->rows - 2);
  // A pass on the rectangle around a mask: the image it was cut from.
  const s_pass_mask* mask = PassMask();
  if (mask && mask->image_pixels > 0) interior = static_cast<int>(mask->image_pixels);
  double limit = static_cast<double>(interior) * params.max_area;
  // No region exceeds the image, and a NaN limit accepts nothing.
  if (!(limit > 0))
    out.max_area_pixels = 0;
  else if (limit >= interior)
    out.max_area_pixels = interior;
  else
    out.max_area_pixels = static_cast<int>(limit);
  out.min_margin = params.relative ? params.min_margin / 100.0 : params.min_margin;
  out.min_areadiff = params.min_areadiff;
  out.relative = params.relative;
  out.invert = invert ? 1 : 0;
  out.suppress_multiple_thresholds = params.suppress_multiple_thresholds;
  out.stability_method = params.stability_method;
  out.nms_method = params.nms_method;
  out.delta = params.delta;
  out.max_variation = params.max_variation;
  out.min_diversity = params.min_diversity;
}

s_suballocator* NewRegionPool(int region_statistics) {
  s_suballocator* pool = new s_suballocator;
  // The statistics after a record are read without being written: only
  // their blocks are cleared. TakeRecord writes what a bare record reads.
  InitSuballocator(pool, 100, RegionRecordSize(region_statistics), region_statistics != 0);
  return pool;
}

void DestRegionPool(s_suballocator*& pool) {
  if (!pool) return;
  DestSuballocator(pool);
  delete pool;
  pool = nullptr;
}

void InitRegionRecycling() {
  if (regionSuballocator) return;
  regionSuballocator = NewRegionPool(g_region_statistics);
}

void DestRegionRecycling() {
  DestRegionPool(regionSuballocator);
}

void DestRegions(s_LL* regions) {
  DestRegions(regions, regionSuballocator);
}

void DestRegions(s_LL* regions, s_suballocator* pool) {
  if (!regions) return;
  for (void* e = FirstElmLL(regions); IsElmLL(e); e = NextElmLL(e)) {
    s_region* r = static_cast<s_region*>(e);
    if (!r->thresholds) continue;
    for (void* t = FirstElmLL(r->thresholds); IsElmLL(t); t = NextElmLL(t))
      delete static_cast<s_thresh_def*>(t)->boundary;
    DestLL(r->thresholds);
  }
  void* e = FirstElmLL(regions);
  while (IsElmLL(e)) {
    void* next = NextElmLL(e);
    SuballocatorGive(pool, e);
    e = next;
  }
  std::free(regions);
}

void GrowRegionsSequential(const s_pass& pass, s_LL* regions) {
  const BAry* image = pass.image;
  s_grow_state g;
  try {
    g.par = &pass.par;
    g.regions = regions;
    g.labels = ConsCellAry(image->first_row, image->first_col, image->last_row, image->last_col);
    g.labels_ptr = g.labels->data;
    FillFrame(g.labels);
    g.pool = pass.pool;
    g.cancel = pass.cancel;
    g.mask = pass.mask;
    s_grow_scope scope(g);
    GrowLevels(g, image, pass.cols);
  } catch (...) {
    DestLabels(g);
    throw;
  }
  DestLabels(g);
}

s_LL* GrowRegions(const s_pass& pass) {
  s_LL* regions = ConsLL();
  try {
    s_tiling tiling;
    int threads = 1;
    const bool one_thread_tiled = pass.threads < 2 && !pass.mask && !TestTilingSet() &&
                                  ChooseOneThreadTiling(pass.image, pass.par, tiling);
    if (one_thread_tiled ||
        ChooseTiling(pass.image, pass.par, pass.threads, tiling, threads, pass.mask)) {
      GrowRegionsTiled(pass, tiling, threads, regions);
      if (pass.mask) FinishMaskedPass(regions, pass.par);
    } else
      GrowRegionsSequential(pass, regions);
    if (pass.par.nms_method == 4) SelectVariationThresholds(regions, pass.par, pass.pool);
  } catch (...) {
    DestRegions(regions, pass.pool);
    throw;
  }
  return regions;
}

s_LL* GetPeaklet(BAry* image, const PeakletParams& params, bool inverted) {
  try {
    PrepareThresholds(image, params, g_thresh_params, inverted);
    InitRegionRecycling();
    return GrowRegions(PassOfThread(image));
  } catch (...) {
    DestRegionRecycling();
    throw;
  }
}

}  // namespace peaklet
