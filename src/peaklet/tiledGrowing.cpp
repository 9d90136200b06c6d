// The tiled pass (tiledGrowing.h): its tiles grown at once, their logs
// replayed, the region lists merged; the choice of a tiling, and the test
// hooks and profile of the pass.
#include "tiledGrowing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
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
const double ONE_THREAD_TILED_PIXELS = 3000000;

// An outside pixel of a masked pass costs its tile about this share of
// what an inside one costs: it is only passed over.
const double OUTSIDE_PIXEL_COST = 1.0 / 16;
// An inside pixel next to another tile costs about this many more: it is
// logged and replayed.
const double BORDER_PIXEL_COST = 4;
// The longest side of a masked pass's tile over its shortest, at most.
const double MAX_TILE_ASPECT = 3;

bool SplitIntoTiles(int height, int width, int tiles, s_tiling& tiling);
bool SplitMaskedIntoTiles(const unsigned char* mask, int height, int width, int threads,
                          s_tiling& tiling);

void RunTiles(const s_pass& pass, const s_tiling& tiling, std::vector<s_tile>& tiles, int threads) {
  ParallelFor(static_cast<int>(tiles.size()), threads, [&](int k) {
    const int i = tiling.order.empty() ? k : tiling.order[k];
    const double start = Now();
    GrowTile(pass, tiles[i]);
    tiles[i].seconds = Now() - start;
  });
  // The loop's own threads end with it, and their cells with them; the
  // calling thread keeps none after the growing either: a buffer on every
  // thread of the call would outlast the growing and add to the peak of the
  // stages after it. Between its tiles a thread reuses its buffer.
  if (threads > 1) releaseThreadBuffers();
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
    RunTiles(pass, tiling, tiles, threads);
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
                  int& threads, const unsigned char* mask) {
  if (!TiledGrowingExact(par) || image->rows <= 2 || image->cols <= 2 || g_test_sequential)
    return false;
  const int height = image->rows - 2, width = image->cols - 2;
  if (!g_test_tiling.row_starts.empty()) {
    tiling.row_starts = TileStarts(g_test_tiling.row_starts, height);
    tiling.col_starts = TileStarts(g_test_tiling.col_starts, width);
    tiling.order.clear();
    threads = std::max(1, g_test_threads);
    return tiling.row_starts.size() * tiling.col_starts.size() > 1;
  }
  threads = pass_threads;
  const double pixels = static_cast<double>(height) * width;
  if (threads < 2 || pixels < 2 * MIN_TILE_PIXELS) return false;
  if (mask) return SplitMaskedIntoTiles(mask, height, width, threads, tiling);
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
  tiling.order.clear();
  return true;
}

// The inside pixels of a masked pass counted in blocks of BLOCK x BLOCK
// pixels (the last row and column of blocks may be smaller): the tiles'
// costs at a resolution that serves to balance them, for a scan of the
// mask a word at a time.
const int BLOCK = 8;
const int BLOCK_ROWS_PER_TASK = 16;  // rows of blocks counted by one thread at the least

struct s_block_counts {
  int rows = 0, cols = 0;        // of blocks
  int height = 0, width = 0;     // of the image
  std::vector<uint32_t> inside;  // rows x cols
};

// The counts, rows of blocks in parts on `threads` threads.
s_block_counts CountBlocks(const unsigned char* mask, int height, int width, int threads) {
  s_block_counts b;
  b.rows = (height + BLOCK - 1) / BLOCK;
  b.cols = (width + BLOCK - 1) / BLOCK;
  b.height = height;
  b.width = width;
  b.inside.assign(static_cast<size_t>(b.rows) * b.cols, 0);
  const std::ptrdiff_t cols = static_cast<std::ptrdiff_t>(width) + 2;
  const int whole = width / BLOCK;  // blocks of BLOCK columns
  const int parts = std::min(threads, (b.rows + BLOCK_ROWS_PER_TASK - 1) / BLOCK_ROWS_PER_TASK);
  ParallelFor(parts, threads, [&](int k) {
    const int r1 = std::min(height, static_cast<int>(int64_t{b.rows} * (k + 1) / parts) * BLOCK);
    for (int r = static_cast<int>(int64_t{b.rows} * k / parts) * BLOCK; r < r1; ++r) {
      const unsigned char* row = mask + (r + 1) * cols + 1;
      uint32_t* out = b.inside.data() + static_cast<size_t>(r / BLOCK) * b.cols;
      for (int j = 0; j < whole; ++j) {
        uint64_t v;
        std::memcpy(&v, row + j * BLOCK, sizeof v);
        out[j] += static_cast<uint32_t>((NonzeroBytes(v) * 0x0101010101010101ull) >> 56);
      }
      for (int c = whole * BLOCK; c < width; ++c) out[whole] += row[c] != 0;
    }
  });
  return b;
}

// The sums of the counts: entry (i, j) of (rows + 1) x (cols + 1) holds
// those of blocks rows 0..i-1, columns 0..j-1.
std::vector<double> SumsOfCounts(const s_block_counts& b) {
  const size_t cols = static_cast<size_t>(b.cols) + 1;
  std::vector<double> sums(cols * (b.rows + 1), 0);
  for (int i = 0; i < b.rows; ++i) {
    double row = 0;
    for (int j = 0; j < b.cols; ++j) {
      row += b.inside[static_cast<size_t>(i) * b.cols + j];
      sums[(i + 1) * cols + j + 1] = sums[i * cols + j + 1] + row;
    }
  }
  return sums;
}

// The cost of growing blocks rows r0..r1-1, columns c0..c1-1, given the
// sums of the counts; as one tile, with the logging of its pixels next to
// other tiles when `cuts`.
double BlocksCost(const s_block_counts& b, const std::vector<double>& sums, int r0, int r1, int c0,
                  int c1, bool cuts) {
  const size_t cols = static_cast<size_t>(b.cols) + 1;
  const double inside =
      sums[r1 * cols + c1] - sums[r0 * cols + c1] - sums[r1 * cols + c0] + sums[r0 * cols + c0];
  const int height = std::min(b.height, r1 * BLOCK) - r0 * BLOCK;
  const int width = std::min(b.width, c1 * BLOCK) - c0 * BLOCK;
  const double pixels = static_cast<double>(height) * width;
  const double cost = inside + OUTSIDE_PIXEL_COST * (pixels - inside);
  if (!cuts) return cost;
  const double cut =
      (r0 > 0) * width + (r1 < b.rows) * width + (c0 > 0) * height + (c1 < b.cols) * height;
  return cost + BORDER_PIXEL_COST * cut * inside / pixels;
}

// The starts of `parts` consecutive runs of `cost` (one entry per row or
// column of blocks) with even shares of its sum, each run at least one
// entry long, fewer runs where the entries are too few.
std::vector<int> EvenShareStarts(const std::vector<double>& cost, int parts) {
  const int n = static_cast<int>(cost.size());
  double total = 0;
  for (double c : cost) total += c;
  std::vector<int> starts = {0};
  double before = 0;  // the cost of the entries before `i`
  int i = 0;
  for (int k = 1; k < parts; ++k) {
    const double share = total * k / parts;
    while (i < n && before + cost[i] <= share) before += cost[i++];
    const int start = std::max(i, starts.back() + 1);
    if (start >= n) break;
    for (; i < start; ++i) before += cost[i];
    starts.push_back(start);
  }
  return starts;
}

struct s_masked_tiling {
  std::vector<int> bands, columns;  // starts, in blocks
  std::vector<double> costs;        // of the tiles, row by row
  std::vector<int> order;           // heaviest first
  double finish = 0;                // when the last thread ends, taking them in that order
};

// Bands and columns with even shares of `row_cost` and `col_cost`, the
// tiles' costs, and when `threads` threads taking them heaviest first end.
s_masked_tiling TryMaskedTiling(const s_block_counts& b, const std::vector<double>& sums,
                                const std::vector<double>& row_cost,
                                const std::vector<double>& col_cost, int bands, int columns,
                                int threads) {
  s_masked_tiling t;
  t.bands = EvenShareStarts(row_cost, bands);
  t.columns = EvenShareStarts(col_cost, columns);
  const size_t n = t.bands.size(), m = t.columns.size();
  t.costs.resize(n * m);
  for (size_t i = 0; i < n; ++i) {
    const int r1 = i + 1 < n ? t.bands[i + 1] : b.rows;
    for (size_t j = 0; j < m; ++j) {
      const int c1 = j + 1 < m ? t.columns[j + 1] : b.cols;
      t.costs[i * m + j] = BlocksCost(b, sums, t.bands[i], r1, t.columns[j], c1, true);
    }
  }
  t.order.resize(t.costs.size());
  for (size_t i = 0; i < t.order.size(); ++i) t.order[i] = static_cast<int>(i);
  std::stable_sort(t.order.begin(), t.order.end(),
                   [&](int x, int y) { return t.costs[x] > t.costs[y]; });
  std::vector<double> busy(static_cast<size_t>(threads), 0);
  for (int i : t.order) *std::min_element(busy.begin(), busy.end()) += t.costs[i];
  t.finish = *std::max_element(busy.begin(), busy.end());
  return t;
}

// A masked pass's tiles: bands of rows, then columns, each with an even
// share of the growing's cost, which the inside pixels make, and of the
// tiles' own logging; of the grids of three to eight tiles per thread
// (fewer where tiles of MIN_TILE_PIXELS would not fill them), not far from
// square, the one whose threads end first when they take the tiles
// heaviest first.
bool SplitMaskedIntoTiles(const unsigned char* mask, int height, int width, int threads,
                          s_tiling& tiling) {
  const s_block_counts b = CountBlocks(mask, height, width, threads);
  const std::vector<double> sums = SumsOfCounts(b);
  std::vector<double> row_cost(b.rows), col_cost(b.cols);
  for (int i = 0; i < b.rows; ++i) row_cost[i] = BlocksCost(b, sums, i, i + 1, 0, b.cols, false);
  for (int j = 0; j < b.cols; ++j) col_cost[j] = BlocksCost(b, sums, 0, b.rows, j, j + 1, false);
  const double pixels = static_cast<double>(height) * width;
  const int most = std::max(2, static_cast<int>(std::min(8.0 * threads, pixels / MIN_TILE_PIXELS)));
  const int fewest = std::min(3 * threads, std::max(2, most * 2 / 3));
  s_masked_tiling best;
  bool found = false;
  for (int bands = 1; bands <= std::min(most, b.rows); ++bands)
    for (int columns = (fewest + bands - 1) / bands; columns <= std::min(most / bands, b.cols);
         ++columns) {
      const double aspect =
          (static_cast<double>(height) / bands) / (static_cast<double>(width) / columns);
      if (aspect > MAX_TILE_ASPECT || aspect < 1 / MAX_TILE_ASPECT) continue;
      s_masked_tiling t = TryMaskedTiling(b, sums, row_cost, col_cost, bands, columns, threads);
      if (t.costs.size() < 2) continue;
      if (!found || t.finish < best.finish) best = std::move(t);
      found = true;
    }
  if (!found) return SplitIntoTiles(height, width, static_cast<int>(most), tiling);
  tiling.row_starts.clear();
  tiling.col_starts.clear();
  for (int i : best.bands) tiling.row_starts.push_back(i * BLOCK);
  for (int j : best.columns) tiling.col_starts.push_back(j * BLOCK);
  tiling.order = best.order;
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
