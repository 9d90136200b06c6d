// Internals of the tiled pass (tiledGrowing.h), shared by its three jobs:
// growing the tiles (tiledTiles.cpp), replaying their logs
// (tiledReplay.cpp) and running the pass (tiledGrowing.cpp).
//
// Every tile grows in a label array of its own, framed like the image's, so
// that the cells of other tiles' pixels are frame cells to it; it reads the
// image to learn whether such a neighbour has been processed. Cells hold
// what they hold in the sequential pass, with three more meanings:
//   waiting cell with bit 2 set  the pixel has a neighbour in another tile
//                                (a border pixel);
//   small cell with bit 63 set   root of a border fragment below max(P, 64)
//                                pixels: bits 2..16 its pixel count, bits
//                                17..62 its id;
//   record cell with bit 2 set   root of a border fragment of at least
//                                max(P, 64) pixels: the address of its
//                                s_fragment, whose history takes the joins
//                                exactly as a record's would.
// A fragment is interior (grown exactly as sequentially, with records of the
// tile's pool) until a pixel of another tile next to it is processed: then it
// becomes a border fragment with an id, announced to the replay with its
// state (a conversion), or a pixel of the tile meets a processed pixel of
// another tile (a logged pixel). Logged pixels and conversions carry the
// (level, position) at which they happen; the replay takes them in that
// order, the sequential order.
#ifndef PEAKLET_TILEDPARTS_H
#define PEAKLET_TILEDPARTS_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "growCells.h"
#include "pass.h"
#include "testHooks.h"
#include "tiledGrowing.h"

namespace peaklet {
namespace tiled {

using namespace cells;

const uint64_t FRAGMENT_ROOT = 4;
const uint64_t SMALL_FRAGMENT = uint64_t(1) << 63;

// A border fragment of at least max(P, LARGE_FRAGMENT) pixels: its component
// has reached P, so it has a record. `sums` is laid out as a record so that
// the growing loop adds a join to it as to a record: its area is the
// fragment's pixel count, its histories the joins that were not logged, per
// level.
struct s_fragment {
  s_region sums;
  int id;
  int absorbed_level;  // the level at which it stopped being a root, else NO_LEVEL
};

// A neighbour of a logged pixel: a border fragment of the same tile (by id),
// a processed pixel of another tile, or an interior fragment of the same
// tile, small (its area, perimeter and root pixel) or with a record.
enum : uint8_t { REF_FRAGMENT, REF_CROSS, REF_SMALL, REF_RECORD };

struct s_ref {
  uint8_t kind;
  int32_t pos;     // fragment id, neighbour position or root pixel
  uint64_t value;  // REF_SMALL: area, perimeter << 32; REF_RECORD: the record's address
};

inline s_ref SmallRef(int area, int perimeter, int root) {
  return {REF_SMALL, root, static_cast<uint32_t>(area) | static_cast<uint64_t>(perimeter) << 32};
}
inline int RefArea(const s_ref& ref) {
  return static_cast<int>(ref.value & 0xFFFFFFFFu);
}
inline int RefPerimeter(const s_ref& ref) {
  return static_cast<int>(ref.value >> 32);
}
inline s_region* RefRecord(const s_ref& ref) {
  return reinterpret_cast<s_region*>(ref.value);
}

// A logged pixel: its neighbours' fragments in neighbour order (distinct
// within the tile) and the id of the fragment it belongs to afterwards. Or a
// conversion: at the (level, position) of a pixel of another tile that has
// just been processed next to the fragment, an interior fragment becomes the
// border fragment `result`, with the state of ref[0] (small or a record).
enum : uint8_t { EVENT_CONVERSION, EVENT_PIXEL };

struct s_event {
  uint32_t pos;
  uint8_t level;
  int8_t delta;
  uint8_t refs;
  uint8_t kind;
  int32_t result;
  uint32_t first_ref;  // its neighbours: the tile's refs first_ref .. first_ref + refs - 1
};

// A pixel of the tile next to a pixel of another tile that comes later: at
// the level of that pixel, before the tile's first cell that comes after it
// (`before`), the pixel's fragment meets another tile.
struct s_activation {
  uint64_t* before;
  uint64_t* pixel;
  uint32_t other;  // the image position of the pixel in the other tile
};

// What a large border fragment took at one level without being logged.
struct s_level_sum {
  int32_t id;
  int32_t area;
  int32_t perimeter;
};

struct s_tile {
  int r0, r1, c0, c1;  // interior rows r0..r1-1 and columns c0..c1-1
  bool cut_above, cut_left, cut_right, cut_below;
  s_suballocator pool = {};
  s_LL* regions = nullptr;
  std::vector<s_event> log;
  std::vector<s_ref> refs;
  std::vector<std::unique_ptr<s_fragment>> fragments;
  std::vector<s_fragment*> large_roots;   // the large fragments that are roots
  std::vector<s_fragment*> spare;         // absorbed ones, to be used again
  std::vector<s_level_sum> sums;          // what they took, level by level
  uint32_t sums_start[257] = {};          // the entries of level L: sums_start[L] ..
  uint32_t log_start[257] = {};           // likewise for the log
  std::vector<s_activation> activations;  // by level, then by `before`
  uint32_t activation_start[257] = {};
  int fragment_ids = 0;
  std::vector<int32_t> border_ids;  // the fragment id of every border pixel
  std::vector<uint64_t*> queue_heads;
  double seconds = 0;
  uint64_t first_root = 0;  // the root cell of the tile's first pixel at the end
};

inline s_fragment* CellFragment(uint64_t cell) {
  return reinterpret_cast<s_fragment*>(cell & ADDRESS_MASK);
}
inline bool IsFragmentRecord(uint64_t cell) {
  return (cell & 7) == (TAG_RECORD | FRAGMENT_ROOT);
}
inline bool IsSmallFragment(uint64_t cell) {
  return Tag(cell) == TAG_SMALL && (cell & SMALL_FRAGMENT);
}
inline bool IsBorderRoot(uint64_t cell) {
  return IsFragmentRecord(cell) || IsSmallFragment(cell);
}
inline uint64_t PackSmallFragment(int area, int id) {
  return SMALL_FRAGMENT | (static_cast<uint64_t>(id) << 17) | (static_cast<uint64_t>(area) << 2) |
         TAG_SMALL;
}
inline int SmallFragmentId(uint64_t cell) {
  return static_cast<int>((cell & ~SMALL_FRAGMENT) >> 17);
}

// The place of a border pixel (row and column in the tile) in border_ids.
inline int BorderSlot(const s_tile& t, int r, int c) {
  const int w = t.c1 - t.c0, h = t.r1 - t.r0;
  if (r == 0) return c;
  if (r == h - 1) return w + c;
  if (c == 0) return 2 * w + r;
  return 2 * w + h + r;
}

inline int FragmentIdOf(uint64_t cell) {
  return IsSmallFragment(cell) ? SmallFragmentId(cell) : CellFragment(cell)->id;
}

// Where records come from and go to (a tile's pool and list, or the
// pass's), and the pass's selection parameters that decide their deaths.
struct s_records {
  s_suballocator* pool;
  s_LL* regions;
  const s_thresh_par* par;
};

// A record for a region of `area` pixels and `perimeter` edges, created at
// `level` by the pixel at `pixel_pos` with root pixel `root_pos`. The
// creating pixel is kept in pos_spare until the lists are merged.
inline s_region* NewRecord(const s_records& rs, int root_pos, int pixel_pos, int area,
                           int perimeter, int level) {
  s_region* r = TakeRecord(rs.pool, rs.regions, root_pos, area, perimeter, level);
  r->pos_spare = pixel_pos;
  return r;
}

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The tiles of `tiling` over `image`, row by row.
std::vector<s_tile> MakeTiles(const BAry* image, const s_tiling& tiling);

// What a tile needs, made by the calling thread: what the tile's thread
// frees then goes back to where the calling thread's next allocations come
// from, and the logs' usual sizes are no garbage of a thread that ends.
void PrepareTile(s_tile& t);

// Grows tile `t` of the pass in label cells it takes and gives back.
void GrowTile(const s_pass& pass, s_tile& t);

// Replays the logs of the grown tiles of `tiling` on up to `threads`
// threads, with new records from the pass's pool into `replayed`, the deaths
// and the finish included; the times and counts go to `profile`.
void ReplayTiles(const s_pass& pass, const s_tiling& tiling, std::vector<s_tile>& tiles,
                 int threads, s_LL* replayed, s_tiled_profile& profile);

}  // namespace tiled
}  // namespace peaklet

#endif
