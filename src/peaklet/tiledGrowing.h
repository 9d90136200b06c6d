// Tiled region growing: one pass of region growing over rectangular tiles of
// the image on several threads, with the region list the sequential pass
// makes, record for record, in the same order.
//
// Every tile grows the components of its own pixels in (level, position)
// order with the sequential rules; whether a neighbour in another tile has
// been processed is read from the image (it has when its (level, position)
// comes first). A component of a tile that has not met another tile (an
// interior fragment) is a whole component of the image and grows exactly as
// it would sequentially. Once a pixel of another tile next to it has been
// processed, it is a border fragment: every pixel that touches one is
// logged with its level, position, perimeter change and neighbours in
// neighbour order, except a join into a border fragment of at least
// max(P, 64) pixels, alone or with small interior fragments: its component
// has a record then, which survives them whatever the order, so the join
// only adds to that record's history, and the tile sums such joins per
// fragment and level. One thread then replays the logs in (level, position)
// order over a union-find of the fragments with the sequential rules
// (promotion at P, the root pixel, the survivor by area before the level and
// neighbour order, deaths, parents, kept parents) and adds each fragment's
// sums of a level to its component's record when the level ends. The region
// list is the tiles' and the replay's records merged by the (level,
// position) of the pixel that created them; a pixel creates one at most.
//
// The sums of a level arrive when the level ends, so a record that dies at a
// level lacks, at that level, the joins of its fragments that came before its
// death; its history below that level and every other record's history are
// exact. TiledGrowingExact says for which parameters threshold selection
// never reads a record's area or history at its death level.
//
// Files: the tiles grow in tiledTiles.cpp, the replay is tiledReplay.cpp,
// the pass (tiles at once, replay, merged lists) and the choice of a tiling
// are tiledGrowing.cpp, over the internals of tiledParts.h (what a cell of
// a tile holds, fragments, logs). The rules of growing are growRules.h, the
// same as the sequential pass's; GrowRegions (getPeaklet.h) chooses between
// the tiled and the sequential pass.
#ifndef PEAKLET_TILEDGROWING_H
#define PEAKLET_TILEDGROWING_H

#include <cstdint>
#include <vector>

#include "getPeaklet.h"

namespace peaklet {

// Tiles: the first image row of every band of tiles and the first image
// column of every column of tiles, each list starting with 0 and increasing.
struct s_tiling {
  std::vector<int> row_starts;
  std::vector<int> col_starts;
  // The tiles (by index, row by row) in the order their threads take them;
  // empty: row by row.
  std::vector<int> order;
};

// True when the tiled pass yields the sequential pass's region list for
// these parameters: selection method 1, method 4 (which reads no record at
// its death level and selects once the pass has grown), a method outside
// 0..4, or method 0
// with a minimum margin that is not negative (NaN included) and a min_size
// of at most 10000. Method 0 then never selects a threshold at a record's
// death level (dropped anyway), decides nothing on the area or history at
// that level, and every record is at least min_size large; methods 2 and 3
// read the death level, and so does method 0 with a negative margin (a
// candidate at the death level takes part in the suppression) or a larger
// min_size (the area test).
bool TiledGrowingExact(const s_thresh_par& par);

// TiledGrowingExact for the parameters of a call.
bool TiledGrowingExact(const PeakletParams& params);

struct s_pass;

// Grows the regions of the pass's image into the empty list `regions` over
// the tiles of `tiling` on up to `threads` threads, as the sequential pass
// would, the finish included, with records from the pass's pool; each tile
// has a label array of its own. Requires at least two tiles, each of at
// least one pixel.
void GrowRegionsTiled(const s_pass& pass, const s_tiling& tiling, int threads, s_LL* regions);

// The tiling and thread count for a pass over `image` with parameters
// `par` and `pass_threads` threads for its stages, or false for the
// sequential pass: with the parameters above, at least two threads and an
// image of at least two tiles of 64 k pixels; tiles of a quarter megapixel,
// but two to eight per thread, as square as the image allows. With the
// pass's `mask` (by image position, nonzero inside), the bands and columns
// hold even shares of the inside pixels instead: of the grids of three to
// eight tiles per thread, the one whose threads end first when they take
// the tiles heaviest first (tiling.order).
bool ChooseTiling(const BAry* image, const s_thresh_par& par, int pass_threads, s_tiling& tiling,
                  int& threads, const unsigned char* mask = nullptr);

// The tiling of an unmasked pass on one thread, or false for the sequential
// pass: with the parameters above and from three megapixels, tiles of about
// a quarter megapixel, as square as the image allows. Their label cells stay
// in the cache (and in the thread's buffer) where the sequential pass's
// cells of the whole image would not; below three megapixels the whole
// image's cells mostly stay in the cache too, and the tiles' logs cost more
// than they save.
bool ChooseOneThreadTiling(const BAry* image, const s_thresh_par& par, s_tiling& tiling);

// True while a test hook (SetTestTiling, SetTestSequential) decides the
// tiling of every pass.
bool TestTilingSet();

}  // namespace peaklet

#endif
