// The tiled pass (tiledGrowing.h): its tiles grown at once, their logs
// replayed, the region lists merged; the choice of a tiling, and the test
// hooks and profile of the pass.
#include "tiledGrowing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "testHooks.h"
#include "threads.h"
#include "tiledParts.h"

namespace peaklet {

using namespace utls;
using namespace tiled;

namespace {

const double MIN_TILE_PIXELS = 65536;     // tiles smaller log too much for what they share
const unsigned long TILE_POOL_BLOCK = 4;  // records per block of a tile's pool
// On one thread: tiles whose label cells stay in the cache (2 MiB), on
// images large enough that this wins over what the tiles' logs cost.
const double ONE_THREAD_TILE_PIXELS = 250000;
const double ONE_THREAD_TILED_PIXELS = 950000;

bool SplitIntoTiles(int height, int width, int tiles, s_tiling& tiling);

void RunTiles(const s_pass& pass, std::vector<s_tile>& tiles, int threads) {
  ParallelFor(static_cast<int>(tiles.size()), threads, [&](int i) {
    const double start = Now();
    GrowTile(pass, tiles[i]);
    // A thread sharing the pass keeps no cells after its tile: a buffer
    // on every thread of the call would outlast the growing and add to the
    // peak of the stages after it.
    if (threads > 1 && InWorkerThread()) releaseThreadBuffers();
    tiles[i].seconds = Now() - start;
  });
}

// The records of the replay's list and of every tile's list, in the order
// of the (level, position) of the pixels that created them, into `regions`.
void MergeLists(s_LL* replayed, std::vector<s_tile>& tiles, s_LL* regions) {
  std::vector<s_region*> records;
  auto gather = [&](s_LL* list) {
    for (void* e = FirstElmLL(list); IsElmLL(e); e = NextElmLL(e))
      records.push_back(static_cast<s_region*>(e));
  };
  gather(replayed);
  for (s_tile& t : tiles) gather(t.regions);
  std::sort(records.begin(), records.end(), [](const s_region* a, const s_region* b) {
    return a->minimum_int != b->minimum_int ? a->minimum_int < b->minimum_int
                                            : a->pos_spare < b->pos_spare;
  });
  for (s_region* r : records) {
    UnlinkLL(r);
    r->pos_spare = 0;
    LinkLastLL(regions, r);
  }
}

// Hands a tile's pool over to the pass's pool, which then frees its blocks.
void AdoptPool(s_suballocator* pool, s_suballocator& tile_pool) {
  MoveListLastLL(pool->block_list, tile_pool.block_list);
  MoveListLastLL(pool->free_list, tile_pool.free_list);
  pool->free_count += tile_pool.free_count;
  std::free(tile_pool.block_list);
  std::free(tile_pool.free_list);
  tile_pool.block_list = tile_pool.free_list = nullptr;
  tile_pool.free_count = 0;
}

// Whatever records the lists still hold go to `regions`, the tiles' pools
// to the pass's pool.
void ReleaseTiles(std::vector<s_tile>& tiles, s_LL*& replayed, s_LL* regions,
                  s_suballocator* pool) {
  if (replayed) {
    MoveListLastLL(regions, replayed);
    std::free(replayed);
    replayed = nullptr;
  }
  for (s_tile& t : tiles) {
    if (t.regions) {
      MoveListLastLL(regions, t.regions);
      std::free(t.regions);
      t.regions = nullptr;
    }
    if (t.pool.block_list) AdoptPool(pool, t.pool);
  }
}

std::atomic<long> g_tiled_passes{0};
s_tiled_profile g_profile;  // of the last tiled pass to end
std::mutex g_profile_mutex;
s_tiling g_test_tiling;
int g_test_threads = 0;
bool g_test_sequential = false;

}  // namespace

bool TiledGrowingExact(const s_thresh_par& par) {
  switch (par.nms_method) {
    case 0:
      return !(par.min_margin < 0) && par.min_size <= PROMOTION_LIMIT;
    case 2:
    case 3:
      return false;
    default:
      return true;
  }
}

bool TiledGrowingExact(const PeakletParams& params) {
  s_thresh_par par = {};
  par.min_size = params.min_size;
  par.min_margin = params.min_margin;  // the sign is all that counts
  par.nms_method = params.nms_method;
  return TiledGrowingExact(par);
}

void GrowRegionsTiled(const s_pass& pass, const s_tiling& tiling, int threads, s_LL* regions) {
  const BAry* image = pass.image;
  g_tiled_passes.fetch_add(1);
  s_tiled_profile profile;
  double clock = Now();
  std::vector<s_tile> tiles = MakeTiles(image, tiling);
  s_LL* replayed = nullptr;
  try {
    for (s_tile& t : tiles) {
      InitSuballocator(&t.pool, TILE_POOL_BLOCK, pass.pool->element_size, pass.pool->clear_blocks);
      t.regions = ConsLL();
      PrepareTile(t);
    }
    RunTiles(pass, tiles, threads);
    profile.queues_and_tiles = Now() - clock;
    clock = Now();
    replayed = ConsLL();
    ReplayTiles(pass, tiling, tiles, threads, replayed, profile);
    clock = Now();
    profile.replayed_records = static_cast<long>(SizeLL(replayed));
    MergeLists(replayed, tiles, regions);
  } catch (...) {
    ReleaseTiles(tiles, replayed, regions, pass.pool);
    throw;
  }
  ReleaseTiles(tiles, replayed, regions, pass.pool);
  profile.merge = Now() - clock;
  profile.tiles = static_cast<int>(tiles.size());
  profile.pixels = static_cast<long>(image->rows - 2) * (image->cols - 2);
  profile.records = static_cast<long>(SizeLL(regions));
  for (const s_tile& t : tiles) {
    profile.slowest_tile = std::max(profile.slowest_tile, t.seconds);
    profile.sum_of_tiles += t.seconds;
    profile.logged += static_cast<long>(t.log.size());
    profile.fragments += t.fragment_ids;
    profile.large_fragments += static_cast<long>(t.fragments.size());
  }
  std::lock_guard<std::mutex> lock(g_profile_mutex);
  g_profile = profile;
}

namespace {

// 0 and the given starts inside 1..extent-1, increasing, each once.
std::vector<int> TileStarts(const std::vector<int>& wanted, int extent) {
  std::vector<int> starts = {0};
  for (int s : wanted)
    if (s > 0 && s < extent) starts.push_back(s);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

}  // namespace

bool ChooseTiling(const BAry* image, const s_thresh_par& par, int pass_threads, s_tiling& tiling,
                  int& threads) {
  if (!TiledGrowingExact(par) || image->rows <= 2 || image->cols <= 2 || g_test_sequential)
    return false;
  const int height = image->rows - 2, width = image->cols - 2;
  if (!g_test_tiling.row_starts.empty()) {
    tiling.row_starts = TileStarts(g_test_tiling.row_starts, height);
    tiling.col_starts = TileStarts(g_test_tiling.col_starts, width);
    threads = std::max(1, g_test_threads);
    return tiling.row_starts.size() * tiling.col_starts.size() > 1;
  }
  threads = pass_threads;
  const double pixels = static_cast<double>(height) * width;
  if (threads < 2 || pixels < 2 * MIN_TILE_PIXELS) return false;
  // Tiles of a quarter megapixel, at least two and at most eight per thread
  // for an even load, none below MIN_TILE_PIXELS.
  const double wanted = std::max(2.0 * threads, std::min(8.0 * threads, pixels / 250000));
  const int tiles = static_cast<int>(std::min(wanted, pixels / MIN_TILE_PIXELS));
  return SplitIntoTiles(height, width, tiles, tiling);
}

bool ChooseOneThreadTiling(const BAry* image, const s_thresh_par& par, s_tiling& tiling) {
  if (!TiledGrowingExact(par) || image->rows <= 2 || image->cols <= 2) return false;
  const int height = image->rows - 2, width = image->cols - 2;
  const double pixels = static_cast<double>(height) * width;
  if (pixels < ONE_THREAD_TILED_PIXELS) return false;
  return SplitIntoTiles(height, width,
                        static_cast<int>(std::lround(pixels / ONE_THREAD_TILE_PIXELS)), tiling);
}

namespace {

bool SplitIntoTiles(int height, int width, int tiles, s_tiling& tiling) {
  // columns x bands <= tiles: a wide, short image gets one band of them.
  const int columns = std::max(
      1, std::min({width, tiles,
                   static_cast<int>(std::lround(std::sqrt(1.0 * tiles * width / height)))}));
  const int bands = std::max(1, std::min(height, tiles / columns));
  if (columns * bands < 2) return false;
  tiling.row_starts.clear();
  tiling.col_starts.clear();
  for (int b = 0; b < bands; ++b)
    tiling.row_starts.push_back(static_cast<int>(static_cast<int64_t>(height) * b / bands));
  for (int k = 0; k < columns; ++k)
    tiling.col_starts.push_back(static_cast<int>(static_cast<int64_t>(width) * k / columns));
  return true;
}

}  // namespace

bool TestTilingSet() {
  return g_test_sequential || !g_test_tiling.row_starts.empty();
}

void SetTestSequential(bool sequential) {
  g_test_sequential = sequential;
}

void SetTestTiling(const std::vector<int>& row_starts, const std::vector<int>& col_starts,
                   int threads) {
  g_test_tiling.row_starts = row_starts;
  g_test_tiling.col_starts = col_starts;
  if (row_starts.empty() || col_starts.empty()) g_test_tiling = s_tiling();
  g_test_threads = threads;
}

long TiledPassCount() {
  return g_tiled_passes.load();
}

s_tiled_profile LastTiledProfile() {
  std::lock_guard<std::mutex> lock(g_profile_mutex);
  return g_profile;
}

}  // namespace peaklet
