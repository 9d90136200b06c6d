// Tiled region growing (see tiledGrowing.h).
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
#include "tiledGrowing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "growCells.h"
#include "libPeaklet.h"
#include "optThresh.h"
#include "pass.h"
#include "threads.h"

namespace peaklet {

using namespace utls;
using namespace cells;

namespace {

const uint64_t BORDER_PIXEL = 4;
const uint64_t FRAGMENT_ROOT = 4;
const uint64_t SMALL_FRAGMENT = uint64_t(1) << 63;
const int NO_LEVEL = 256;
const double MIN_TILE_PIXELS = 65536;  // tiles smaller log too much for what they share
const double IN_TURN_PIXELS = 8e6;     // see TiledPassesInTurn
const int IN_TURN_MAX_THREADS = 4;
// Border fragments this large (and of P pixels) take joins unlogged; the
// smaller ones, whose joins are logged, need no 2 KB descriptor.
const int LARGE_FRAGMENT = 64;
const unsigned long TILE_POOL_BLOCK = 4;  // records per block of a tile's pool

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
  // Made by the calling thread (see PrepareTile); filled and freed by the
  // tile's thread.
  Ary<uint64_t>* labels = nullptr;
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

// ---- Rules shared by the tiles and the replay ------------------------------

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
s_region* NewRecord(const s_records& rs, int root_pos, int pixel_pos, int area, int perimeter,
                    int level) {
  s_region* r = TakeRecord(rs.pool, rs.regions, root_pos, area, perimeter, level);
  r->pos_spare = pixel_pos;
  return r;
}

// ---- Growing one tile --------------------------------------------------------

// A tile grows in a label array of its own, framed like the image's: the
// cells of the pixels of other tiles are frame cells to it. Positions that
// leave the tile (records, the log) are those of the image.
struct s_grow {
  s_tile* tile;
  s_records records;
  uint64_t* labels_ptr;        // the tile's cells
  int cols;                    // of the tile's array
  const unsigned char* image;  // the byte of image position p is image[p]
  int image_cols;
  int height, width;  // of the image
  int promotion;      // P
  int fragment_area;  // max(P, LARGE_FRAGMENT): a large border fragment
};

// The image position of the tile's cell `cell`.
inline int ImagePos(const s_grow& g, const uint64_t* cell) {
  const int local = static_cast<int>(cell - g.labels_ptr);
  const int r = local / g.cols + g.tile->r0, c = local % g.cols + g.tile->c0;
  return r * g.image_cols + c;
}

// Whether the pixel at row r, column c of the tile (counted in the tile)
// has a 4-neighbour in another tile.
inline bool IsBorderPixel(const s_tile& t, int r, int c) {
  return (t.cut_above && r == 0) || (t.cut_below && r == t.r1 - t.r0 - 1) ||
         (t.cut_left && c == 0) || (t.cut_right && c == t.c1 - t.c0 - 1);
}

// The place of a border pixel (row and column in the tile) in border_ids.
inline int BorderSlot(const s_tile& t, int r, int c) {
  const int w = t.c1 - t.c0, h = t.r1 - t.r0;
  if (r == 0) return c;
  if (r == h - 1) return w + c;
  if (c == 0) return 2 * w + r;
  return 2 * w + h + r;
}

int LocalArea(uint64_t cell) {
  return Tag(cell) == TAG_SMALL ? SmallArea(cell) : CellRecord(cell)->area;
}

int FragmentIdOf(uint64_t cell) {
  return IsSmallFragment(cell) ? SmallFragmentId(cell) : CellFragment(cell)->id;
}

s_ref RefOf(const s_grow& g, uint64_t* root) {
  const uint64_t cell = *root;
  if (IsBorderRoot(cell)) return {REF_FRAGMENT, FragmentIdOf(cell), 0};
  if (Tag(cell) == TAG_SMALL)
    return SmallRef(SmallArea(cell), SmallPerimeter(cell), ImagePos(g, root));
  return {REF_RECORD, 0, AddressCell(CellRecord(cell))};
}

// Appends an event with its neighbours to the tile's log.
void Log(s_tile& t, s_event& e, const s_ref* ref) {
  e.first_ref = static_cast<uint32_t>(t.refs.size());
  t.refs.insert(t.refs.end(), ref, ref + e.refs);
  t.log.push_back(e);
}

// A large fragment's descriptor. One absorbed at an earlier level serves
// again: its histories above that level were never written.
s_fragment* NewFragment(s_tile& t, int id, int area) {
  s_fragment* f;
  if (!t.spare.empty()) {
    f = t.spare.back();
    t.spare.pop_back();
  } else {
    t.fragments.emplace_back(new s_fragment());
    f = t.fragments.back().get();
  }
  f->sums.area = area;
  f->sums.label = AddressCell(f) | TAG_RECORD | FRAGMENT_ROOT;
  f->id = id;
  f->absorbed_level = NO_LEVEL;
  t.large_roots.push_back(f);
  return f;
}

// The large border fragment among `roots` when all others are small
// interior fragments, else null. A merge of these only adds to the large
// fragment's history: its component has a record, which survives the small
// regions whatever their order.
uint64_t* SoleLargeFragment(uint64_t* const* roots, int n) {
  uint64_t* large = nullptr;
  for (int i = 0; i < n; ++i) {
    const uint64_t cell = *roots[i];
    if (IsFragmentRecord(cell)) {
      if (large) return nullptr;
      large = roots[i];
    } else if (Tag(cell) != TAG_SMALL || (cell & SMALL_FRAGMENT)) {
      return nullptr;
    }
  }
  return large;
}

// The pixel and the small interior roots join the large border fragment
// rooted at `large`.
void JoinLargeFragment(uint64_t* const* roots, int n, uint64_t* large, uint64_t* pixel, int level,
                       int delta) {
  int area = 1;
  int perimeter = delta;
  for (int i = 0; i < n; ++i) {
    if (roots[i] == large) continue;
    area += SmallArea(*roots[i]);
    perimeter += SmallPerimeter(*roots[i]);
    *roots[i] = AddressCell(large);
  }
  *pixel = AddressCell(large);
  AddToRecord(&CellFragment(*large)->sums, level, area, perimeter);
}

// A pixel whose neighbours reach into another tile or into a border
// fragment. It joins a large border fragment like a record when no
// processed neighbour lies in another tile and no other root is involved;
// otherwise it is logged and its roots become one border fragment.
[[gnu::noinline]] void SlowPixel(const s_grow& g, uint64_t* pixel, int level) {
  s_tile& t = *g.tile;
  const int cols = g.cols;
  const int h = t.r1 - t.r0, w = t.c1 - t.c0;
  const int local_pos = static_cast<int>(pixel - g.labels_ptr);
  const int r = local_pos / cols - 1, c = local_pos % cols - 1;  // in the tile
  const int p = ImagePos(g, pixel);
  const int offsets[4] = {-cols, -1, 1, cols};
  const int image_offsets[4] = {-g.image_cols, -1, 1, g.image_cols};
  const int dr[4] = {-1, 0, 0, 1};
  const int dc[4] = {0, -1, 1, 0};
  s_event e;
  e.pos = static_cast<uint32_t>(p);
  e.level = static_cast<uint8_t>(level);
  e.refs = 0;
  e.kind = EVENT_PIXEL;
  s_ref ref[4];
  uint64_t* local[4];
  int locals = 0;
  int processed = 0;
  bool cross = false;
  for (int k = 0; k < 4; ++k) {
    const int nr = r + dr[k], nc = c + dc[k];
    if (nr >= 0 && nr < h && nc >= 0 && nc < w) {
      uint64_t* q = pixel + offsets[k];
      if (Tag(*q) == TAG_WAITING) continue;
      ++processed;
      uint64_t* root = FindRoot(q);
      if (std::find(local, local + locals, root) != local + locals) continue;
      local[locals++] = root;
      ref[e.refs++] = RefOf(g, root);
    } else {
      const int ir = t.r0 + nr, ic = t.c0 + nc;
      if (ir < 0 || ir >= g.height || ic < 0 || ic >= g.width) continue;
      const int q = p + image_offsets[k];
      const int v = g.image[q];
      if (v > level || (v == level && q > p)) continue;
      ++processed;
      cross = true;
      ref[e.refs++] = {REF_CROSS, q, 0};
    }
  }
  const int delta = 4 - 2 * processed;
  const bool border = IsBorderPixel(t, r, c);
  if (!cross) {
    if (uint64_t* large = SoleLargeFragment(local, locals)) {
      JoinLargeFragment(local, locals, large, pixel, level, delta);
      if (border) t.border_ids[BorderSlot(t, r, c)] = CellFragment(*large)->id;
      return;
    }
  }
  e.delta = static_cast<int8_t>(delta);
  // The pixel's fragment keeps the root of a large border fragment, else of
  // a small one, else the pixel becomes the root of a new one.
  uint64_t* root = nullptr;
  for (int i = 0; i < locals && !root; ++i)
    if (IsFragmentRecord(*local[i])) root = local[i];
  for (int i = 0; i < locals && !root; ++i)
    if (IsSmallFragment(*local[i])) root = local[i];
  int area = 1;
  for (int i = 0; i < locals; ++i) area += LocalArea(*local[i]);
  const int id = root ? FragmentIdOf(*root) : t.fragment_ids++;
  const bool large_root = root && IsFragmentRecord(*root);
  for (int i = 0; i < locals; ++i) {
    if (local[i] == root) continue;
    if (IsFragmentRecord(*local[i])) CellFragment(*local[i])->absorbed_level = level;
    *local[i] = AddressCell(root ? root : pixel);
  }
  if (root)
    *pixel = AddressCell(root);
  else
    root = pixel;
  if (large_root)
    CellFragment(*root)->sums.area = area;
  else if (area >= g.fragment_area)
    *root = NewFragment(t, id, area)->sums.label;
  else
    *root = PackSmallFragment(area, id);
  e.result = id;
  if (border) t.border_ids[BorderSlot(t, r, c)] = id;
  Log(t, e, ref);
}

void Promote(const s_grow& g, uint64_t* root, uint64_t* pixel, int area, int perimeter, int level) {
  s_region* r = NewRecord(g.records, ImagePos(g, root), ImagePos(g, pixel), area, perimeter, level);
  *root = r->label;
}

// A merge of roots of which one is a border fragment, else the sequential
// merge.
void Merge(const s_grow& g, uint64_t* const* labelled, int label_num, uint64_t* pixel, int level,
           int delta) {
  for (int i = 0; i < label_num; ++i)
    if (IsBorderRoot(*labelled[i])) {
      if (uint64_t* large = SoleLargeFragment(labelled, label_num))
        JoinLargeFragment(labelled, label_num, large, pixel, level, delta);
      else
        SlowPixel(g, pixel, level);
      return;
    }
  MergeCells(
      labelled, label_num, pixel, level, delta, g.promotion,
      [&](uint64_t* root, int area, int perimeter) {
        Promote(g, root, pixel, area, perimeter, level);
      },
      [&](s_region* O, s_region* S) { Die(g.records.pool, O, S, level, *g.records.par); });
}

// A pixel none of whose neighbours lies in another tile: the sequential
// step (a join into a large border fragment adds to its history like one
// into a record), unless a root is a border fragment.
inline void FastPixel(const s_grow& g, uint64_t* pixel, int level) {
  WithNeighbourRoots(
      pixel, g.cols,
      [&](uint64_t* root, int roots, int delta) {
        JoinOne(
            pixel, root, roots, level, delta, g.promotion,
            [&](uint64_t cell) {
              if (!(cell & SMALL_FRAGMENT)) return false;
              SlowPixel(g, pixel, level);
              return true;
            },
            [&](uint64_t* target, int area, int perimeter) {
              Promote(g, target, pixel, area, perimeter, level);
            });
      },
      [&](uint64_t* const* labelled, int roots, int delta) {
        Merge(g, labelled, roots, pixel, level, delta);
      });
}

// The level queues of the tile's pixels, as the sequential pass builds them
// for the whole image, with the border pixels marked.
void BuildTileQueues(const s_grow& g, const BAry* image, uint64_t* end,
                     uint64_t* first[256][QUEUE_LANES], unsigned count[256]) {
  const s_tile& t = *g.tile;
  const int h = t.r1 - t.r0, w = t.c1 - t.c0;
  BuildLevelQueues(
      h, w, [&](int r) { return image->row_ptr[t.r0 + r] + t.c0; },
      [&](int r) { return g.labels_ptr + static_cast<ptrdiff_t>(r + 1) * g.cols + 1; },
      [&](int r, int c) {
        const bool border = (t.cut_above && r == 0) || (t.cut_below && r == h - 1) ||
                            (t.cut_left && c == 0) || (t.cut_right && c == w - 1);
        return border ? BORDER_PIXEL : 0;
      },
      end, first, count);
}

// A pixel of another tile next to `a.pixel` has been processed: the pixel's
// fragment, if interior until now, becomes a border fragment, announced to
// the replay with its state at this moment.
[[gnu::noinline]] void Activate(const s_grow& g, const s_activation& a, int level) {
  s_tile& t = *g.tile;
  uint64_t* root = FindRoot(a.pixel);
  int id;
  if (IsBorderRoot(*root)) {
    id = FragmentIdOf(*root);
  } else {
    id = t.fragment_ids++;
    s_event e;
    e.pos = a.other;
    e.level = static_cast<uint8_t>(level);
    e.delta = 0;
    e.refs = 1;
    e.kind = EVENT_CONVERSION;
    e.result = id;
    const s_ref ref = RefOf(g, root);
    Log(t, e, &ref);
    const int area = LocalArea(*root);
    if (area >= g.fragment_area)
      *root = NewFragment(t, id, area)->sums.label;
    else
      *root = PackSmallFragment(area, id);
  }
  const int local = static_cast<int>(a.pixel - g.labels_ptr);
  int32_t& slot = t.border_ids[BorderSlot(t, local / g.cols - 1, local % g.cols - 1)];
  if (slot < 0) slot = id;
}

// Whether a neighbour of the border pixel in another tile has been
// processed: then the pixel joins fragments of two tiles.
bool MeetsOtherTile(const s_grow& g, uint64_t* pixel, int level) {
  const s_tile& t = *g.tile;
  const int local = static_cast<int>(pixel - g.labels_ptr);
  const int r = local / g.cols - 1, c = local % g.cols - 1;
  const int h = t.r1 - t.r0, w = t.c1 - t.c0;
  const int p = ImagePos(g, pixel);
  const int image_offsets[4] = {-g.image_cols, -1, 1, g.image_cols};
  const bool other[4] = {r == 0 && t.cut_above, c == 0 && t.cut_left, c == w - 1 && t.cut_right,
                         r == h - 1 && t.cut_below};
  for (int k = 0; k < 4; ++k) {
    if (!other[k]) continue;
    const int q = p + image_offsets[k];
    const int v = g.image[q];
    if (v < level || (v == level && q < p)) return true;
  }
  return false;
}

void GrowTileLevel(const s_grow& g, int level, uint64_t* const first[QUEUE_LANES], unsigned count) {
  const s_tile& t = *g.tile;
  const s_activation* activation = t.activations.data() + t.activation_start[level];
  const s_activation* const activations_end = t.activations.data() + t.activation_start[level + 1];
  uint64_t* next_activation = activation != activations_end ? activation->before : nullptr;
  WalkLevel(first, count, g.cols, [&](uint64_t* cell, uint64_t waiting) {
    while (next_activation && cell >= next_activation) {
      Activate(g, *activation, level);
      ++activation;
      next_activation = activation != activations_end ? activation->before : nullptr;
    }
    if ((waiting & BORDER_PIXEL) && MeetsOtherTile(g, cell, level))
      SlowPixel(g, cell, level);
    else
      FastPixel(g, cell, level);
  });
  for (; activation != activations_end; ++activation) Activate(g, *activation, level);
}

// For every border pixel and each of its neighbours in another tile that
// comes later in (level, position) order: where that neighbour falls among
// the tile's cells of its level.
void FindActivations(const s_grow& g, const Ary<uint64_t>* labels) {
  s_tile& t = *g.tile;
  const int h = t.r1 - t.r0, w = t.c1 - t.c0;
  uint64_t* const end = labels->data + static_cast<size_t>(labels->rows) * labels->cols;
  std::vector<std::pair<int, s_activation>> found;  // (level, activation)
  auto consider = [&](int r, int c, int dr, int dc) {
    const int p = (t.r0 + r + 1) * g.image_cols + (t.c0 + c + 1);
    const int q = p + dr * g.image_cols + dc;
    const int vp = g.image[p], vq = g.image[q];
    if (vq < vp || (vq == vp && q < p)) return;
    uint64_t* before;
    if (dr < 0)
      before = labels->row_ptr[0];
    else if (dr > 0)
      before = end;
    else if (dc < 0)
      before = labels->row_ptr[r];
    else
      before = r + 1 < h ? labels->row_ptr[r + 1] : end;
    found.push_back({vq, {before, &labels->row_ptr[r][c], static_cast<uint32_t>(q)}});
  };
  for (int c = 0; c < w; ++c) {
    if (t.cut_above) consider(0, c, -1, 0);
    if (t.cut_below) consider(h - 1, c, 1, 0);
  }
  for (int r = 0; r < h; ++r) {
    if (t.cut_left) consider(r, 0, 0, -1);
    if (t.cut_right) consider(r, w - 1, 0, 1);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second.before != b.second.before) return a.second.before < b.second.before;
    return a.second.other < b.second.other;
  });
  t.activations.clear();
  size_t i = 0;
  for (int level = 0; level <= 256; ++level) {
    t.activation_start[level] = static_cast<uint32_t>(t.activations.size());
    for (; i < found.size() && found[i].first == level; ++i)
      t.activations.push_back(found[i].second);
  }
}

// The sums the large fragments took at `level`; the fragments absorbed at
// it are roots no more.
void CollectLevelSums(s_tile& t, int level) {
  t.sums_start[level] = static_cast<uint32_t>(t.sums.size());
  size_t kept = 0;
  for (s_fragment* f : t.large_roots) {
    const int area = f->sums.area_hist[level];
    if (area != 0) t.sums.push_back({f->id, area, f->sums.border_hist[level]});
    if (f->absorbed_level != level)
      t.large_roots[kept++] = f;
    else
      t.spare.push_back(f);
  }
  t.large_roots.resize(kept);
}

// Grows tile `t` of the pass in its label array, which it frees.
void GrowTile(const s_pass& pass, s_tile& t) {
  const BAry* image = pass.image;
  Ary<uint64_t>* labels = t.labels;
  try {
    FillFrame(labels);
    s_grow g;
    g.tile = &t;
    g.records = {&t.pool, t.regions, &pass.par};
    g.labels_ptr = labels->data;
    g.cols = labels->cols;
    g.image = image->data;
    g.image_cols = image->cols;
    g.height = image->rows - 2;
    g.width = image->cols - 2;
    g.promotion = pass.par.promote_packed / 4;
    g.fragment_area = std::max(g.promotion, LARGE_FRAGMENT);
    auto first = reinterpret_cast<uint64_t*(*)[QUEUE_LANES]>(t.queue_heads.data());
    unsigned count[256];
    BuildTileQueues(g, image, labels->row_ptr[0] - 1, first, count);
    FindActivations(g, labels);
    for (int level = 0; level < 256; ++level) {
      t.log_start[level] = static_cast<uint32_t>(t.log.size());
      if (count[level] == 0 && t.activation_start[level] == t.activation_start[level + 1]) {
        // Nothing happens in the tile at this level: no fragment takes a sum.
        t.sums_start[level] = static_cast<uint32_t>(t.sums.size());
        continue;
      }
      GrowTileLevel(g, level, first[level], count[level]);
      CollectLevelSums(t, level);
    }
    t.sums_start[256] = static_cast<uint32_t>(t.sums.size());
    t.log_start[256] = static_cast<uint32_t>(t.log.size());
    t.first_root = *FindRoot(labels->row_ptr[0]);
  } catch (...) {
    DestAry(labels);
    t.labels = nullptr;
    throw;
  }
  DestAry(labels);
  t.labels = nullptr;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- Replay ----------------------------------------------------------------

// A component of the replay: small (area, perimeter, root pixel) or with a
// record.
struct s_component {
  s_region* record;
  int area;
  int perimeter;
  int root_pos;
};

struct s_replay {
  std::vector<s_tile>* tiles;
  const s_tiling* tiling;
  std::vector<int> tile_of_row, tile_of_col;
  std::vector<int> offset;      // first global fragment id of every tile
  std::vector<int32_t> parent;  // union-find over global fragment ids
  std::vector<int32_t> size;    // of the trees, at their roots
  std::vector<s_component> state;
  s_records records;
  int cols;
  int promotion;
  // The records that died, evaluated after the replay: a dead record is no
  // one's root, and what its death decides depends on it alone.
  struct s_death {
    s_region* record;
    s_region* survivor;
    int level;
    bool kept;
  };
  std::vector<s_death> deaths;
};

int Find(s_replay& rp, int x) {
  while (rp.parent[x] != x) {
    rp.parent[x] = rp.parent[rp.parent[x]];
    x = rp.parent[x];
  }
  return x;
}

// The fragment of the processed pixel `q`, which lies in another tile than
// the logged pixel, when it was processed.
int CrossFragment(s_replay& rp, int q) {
  const int r = q / rp.cols - 1, c = q % rp.cols - 1;
  const int u =
      rp.tile_of_row[r] * static_cast<int>(rp.tiling->col_starts.size()) + rp.tile_of_col[c];
  const s_tile& t = (*rp.tiles)[u];
  return rp.offset[u] + t.border_ids[BorderSlot(t, r - t.r0, c - t.c0)];
}

// The pixel at `pos` joining component `cp` (roots 1) or starting one
// (roots 0), as JoinOne does with cells.
s_component JoinComponent(s_replay& rp, s_component cp, int roots, int level, int delta, int pos) {
  if (roots == 0) cp = {nullptr, 0, 0, pos};
  if (cp.record) {
    AddPixel(cp.record, level, delta);
    return cp;
  }
  cp.area += 1;
  cp.perimeter += delta;
  if (Promotes(roots, cp.area, rp.promotion))
    cp.record = NewRecord(rp.records, cp.root_pos, pos, cp.area, cp.perimeter, level);
  return cp;
}

// The distinct roots of a replayed merge as components, for the rules'
// MergeRoots (growRules.h). A component's links are the fragments' tree
// (ReplayEvent); a death waits for EvaluateDeaths.
struct s_component_roots {
  s_replay& rp;
  s_component* roots;
  int level;
  int pos;  // of the merging pixel
  s_region* record(int i) const { return roots[i].record; }
  int area(int i) const { return roots[i].area; }
  int perimeter(int i) const { return roots[i].perimeter; }
  void link(int, int) {}
  void promote(int s, int area, int perimeter) {
    roots[s] = {NewRecord(rp.records, roots[s].root_pos, pos, area, perimeter, level), area,
                perimeter, roots[s].root_pos};
  }
  void set_small(int s, int area, int perimeter) {
    roots[s].area = area;
    roots[s].perimeter = perimeter;
  }
  void die(s_region* O, s_region* S) { rp.deaths.push_back({O, S, level, false}); }
};

// The sequential step of a pixel whose distinct roots are `roots`, in
// neighbour order.
s_component ApplyStep(s_replay& rp, s_component* roots, int n, int level, int delta, int pos) {
  if (n <= 1)
    return JoinComponent(rp, n ? roots[0] : s_component{nullptr, 0, 0, 0}, n, level, delta, pos);
  s_component_roots view{rp, roots, level, pos};
  return roots[MergeRoots(view, n, level, delta, rp.promotion)];
}

// The state of an interior fragment handed over.
s_component ComponentOf(const s_ref& ref) {
  return ref.kind == REF_SMALL ? s_component{nullptr, RefArea(ref), RefPerimeter(ref), ref.pos}
                               : s_component{RefRecord(ref), 0, 0, 0};
}

// An event and its neighbours, with global fragment ids (see MergeLogs).
struct s_step {
  const s_event* event;
  const s_ref* ref;
};

void ReplayEvent(s_replay& rp, const s_step& step) {
  const s_event& e = *step.event;
  if (e.kind == EVENT_CONVERSION) {
    rp.state[Find(rp, e.result)] = ComponentOf(step.ref[0]);
    return;
  }
  s_component roots[4];
  int nodes[4] = {-1, -1, -1, -1};
  int n = 0;
  for (int i = 0; i < e.refs; ++i) {
    const s_ref& ref = step.ref[i];
    int node = -1;
    s_component cp = {nullptr, 0, 0, 0};
    if (ref.kind == REF_FRAGMENT)
      node = Find(rp, ref.pos);
    else
      cp = ComponentOf(ref);
    if (node >= 0) {
      if (std::find(nodes, nodes + n, node) != nodes + n) continue;
      cp = rp.state[node];
    }
    nodes[n] = node;
    roots[n] = cp;
    ++n;
  }
  const s_component result = ApplyStep(rp, roots, n, e.level, e.delta, static_cast<int>(e.pos));
  // One tree for the pixel's fragment and its roots' fragments; the largest
  // tree's root stays the root.
  const int own = Find(rp, e.result);
  int rep = own;
  for (int i = 0; i < n; ++i)
    if (nodes[i] >= 0 && rp.size[nodes[i]] > rp.size[rep]) rep = nodes[i];
  for (int node : {own, nodes[0], nodes[1], nodes[2], nodes[3]}) {
    if (node < 0 || node == rep || rp.parent[node] != node) continue;
    rp.parent[node] = rep;
    rp.size[rep] += rp.size[node];
  }
  rp.state[rep] = result;
}

// The sums the large border fragments took at one level go to the records
// of their components.
void AddLevelSums(s_replay& rp, const s_level_sum* sum, const s_level_sum* end, int level) {
  for (; sum != end; ++sum) {
    s_region* R = rp.state[Find(rp, sum->id)].record;
    AddToRecord(R, level, sum->area, sum->perimeter);
    R->maximum_int = level;
  }
}

// The logs and level sums of all tiles, level by level, the events of a
// level in position order, with global fragment ids: a tile's ids are
// offset, a processed neighbour in another tile becomes the fragment it
// belonged to then (the events are rewritten so in their tiles' logs).
// Levels are merged on up to `threads` threads.
struct s_merged_logs {
  std::vector<s_step> events;
  std::vector<s_level_sum> sums;
  size_t event_start[257];
  size_t sum_start[257];
};

struct s_logged {
  uint32_t pos;
  int tile;
  const s_event* event;
};

void MergeLevel(s_replay& rp, s_merged_logs& m, int level, std::vector<s_logged>& order) {
  std::vector<s_tile>& tiles = *rp.tiles;
  order.clear();
  for (size_t t = 0; t < tiles.size(); ++t)
    for (uint32_t i = tiles[t].log_start[level]; i < tiles[t].log_start[level + 1]; ++i)
      order.push_back({tiles[t].log[i].pos, static_cast<int>(t), &tiles[t].log[i]});
  // A fragment's conversion comes before the pixel that meets it.
  std::sort(order.begin(), order.end(), [](const s_logged& a, const s_logged& b) {
    return a.pos != b.pos ? a.pos < b.pos : a.event->kind < b.event->kind;
  });
  s_step* out = m.events.data() + m.event_start[level];
  for (const s_logged& entry : order) {
    s_event& e = *const_cast<s_event*>(entry.event);
    const int t = entry.tile;
    s_ref* refs = tiles[t].refs.data() + e.first_ref;
    *out = {&e, refs};
    e.result += rp.offset[t];
    for (int i = 0; i < e.refs; ++i) {
      s_ref& ref = refs[i];
      if (ref.kind == REF_FRAGMENT) {
        ref.pos += rp.offset[t];
      } else if (ref.kind == REF_CROSS) {
        ref.kind = REF_FRAGMENT;
        ref.pos = CrossFragment(rp, ref.pos);
      }
    }
    ++out;
  }
  s_level_sum* sum = m.sums.data() + m.sum_start[level];
  for (size_t t = 0; t < tiles.size(); ++t)
    for (uint32_t i = tiles[t].sums_start[level]; i < tiles[t].sums_start[level + 1]; ++i) {
      *sum = tiles[t].sums[i];
      sum->id += rp.offset[t];
      ++sum;
    }
}

void MergeLogs(s_replay& rp, s_merged_logs& m, int threads) {
  const std::vector<s_tile>& tiles = *rp.tiles;
  size_t events = 0, sums = 0;
  for (int level = 0; level < 256; ++level) {
    m.event_start[level] = events;
    m.sum_start[level] = sums;
    for (const s_tile& t : tiles) {
      events += t.log_start[level + 1] - t.log_start[level];
      sums += t.sums_start[level + 1] - t.sums_start[level];
    }
  }
  m.event_start[256] = events;
  m.sum_start[256] = sums;
  m.events.resize(events);
  m.sums.resize(sums);
  // A thread merges some 20 000 events in a millisecond.
  const int useful = static_cast<int>(std::min<size_t>(events / 10000 + 1, 256));
  const int groups = std::min(threads, useful);
  ParallelFor(groups, groups, [&](int k) {
    std::vector<s_logged> order;
    for (int level = k; level < 256; level += groups) MergeLevel(rp, m, level, order);
  });
}

// What an event will read, fetched ahead in two steps: first its fragments'
// tree links and states and the records it hands over, later the records of
// the fragments' components (through the links as they are then, which
// lead to the root or near it).
void FetchRecord(const s_region* r, int level) {
  __builtin_prefetch(&r->area);
  __builtin_prefetch(&r->area_hist[level]);
  __builtin_prefetch(&r->border_hist[level]);
}

void FetchLinks(const s_replay& rp, const s_step& step) {
  const s_event& e = *step.event;
  for (int i = 0; i < e.refs; ++i) {
    const s_ref& ref = step.ref[i];
    if (ref.kind == REF_FRAGMENT) {
      __builtin_prefetch(&rp.parent[ref.pos]);
      __builtin_prefetch(&rp.state[ref.pos]);
    } else if (ref.kind == REF_RECORD) {
      FetchRecord(RefRecord(ref), e.level);
    }
  }
}

void FetchComponents(const s_replay& rp, const s_step& step) {
  const s_event& e = *step.event;
  for (int i = 0; i < e.refs; ++i) {
    const s_ref& ref = step.ref[i];
    if (ref.kind != REF_FRAGMENT) continue;
    const s_region* r = rp.state[rp.parent[ref.pos]].record;
    if (r) FetchRecord(r, e.level);
  }
}

void Replay(s_replay& rp, const s_merged_logs& m) {
  const size_t links_ahead = 16, components_ahead = 6;
  const size_t total = m.events.size();
  for (size_t i = 0; i < links_ahead && i < total; ++i) FetchLinks(rp, m.events[i]);
  for (int level = 0; level < 256; ++level) {
    for (size_t i = m.event_start[level]; i < m.event_start[level + 1]; ++i) {
      if (i + links_ahead < total) FetchLinks(rp, m.events[i + links_ahead]);
      if (i + components_ahead < total) FetchComponents(rp, m.events[i + components_ahead]);
      ReplayEvent(rp, m.events[i]);
    }
    AddLevelSums(rp, m.sums.data() + m.sum_start[level], m.sums.data() + m.sum_start[level + 1],
                 level);
  }
}

// Thresholds for the records that died in the replay, on up to `threads`
// threads; then the kept ones keep their survivors, the others go.
void EvaluateDeaths(s_replay& rp, int threads) {
  std::vector<s_replay::s_death>& deaths = rp.deaths;
  const size_t chunk = 64;
  const int chunks = static_cast<int>((deaths.size() + chunk - 1) / chunk);
  const s_thresh_par& par = *rp.records.par;
  ParallelFor(chunks, threads, [&](int k) {
    const size_t first = static_cast<size_t>(k) * chunk;
    for (size_t i = first; i < std::min(first + chunk, deaths.size()); ++i)
      deaths[i].kept = KeptAtDeath(deaths[i].record, deaths[i].survivor, deaths[i].level, par);
  });
  for (const s_replay::s_death& d : deaths)
    if (d.kept) MarkKeptParent(d.survivor);
  for (const s_replay::s_death& d : deaths)
    if (!d.kept) ReleaseRecord(rp.records.pool, d.record);
}

// ---- The pass ----------------------------------------------------------------

std::vector<s_tile> MakeTiles(const BAry* image, const s_tiling& tiling) {
  const int height = image->rows - 2, width = image->cols - 2;
  const int bands = static_cast<int>(tiling.row_starts.size());
  const int columns = static_cast<int>(tiling.col_starts.size());
  std::vector<s_tile> tiles(static_cast<size_t>(bands) * columns);
  for (int b = 0; b < bands; ++b)
    for (int k = 0; k < columns; ++k) {
      s_tile& t = tiles[static_cast<size_t>(b) * columns + k];
      t.r0 = tiling.row_starts[b];
      t.r1 = b + 1 < bands ? tiling.row_starts[b + 1] : height;
      t.c0 = tiling.col_starts[k];
      t.c1 = k + 1 < columns ? tiling.col_starts[k + 1] : width;
      t.cut_above = b > 0;
      t.cut_below = b + 1 < bands;
      t.cut_left = k > 0;
      t.cut_right = k + 1 < columns;
    }
  return tiles;
}

// What a tile needs, made by the calling thread: what the tile's thread
// frees then goes back to where the calling thread's next allocations come
// from, and the logs' usual sizes are no garbage of a thread that ends.
void PrepareTile(s_tile& t) {
  const int h = t.r1 - t.r0, w = t.c1 - t.c0;
  const size_t next_to_others =
      size_t(t.cut_above + t.cut_below) * w + size_t(t.cut_left + t.cut_right) * h;
  t.labels = ConsAry<uint64_t>(-1, -1, h, w);
  t.queue_heads.resize(256 * QUEUE_LANES);
  t.border_ids.assign(2 * size_t(h) + 2 * size_t(w), -1);
  t.activations.reserve(next_to_others);
  t.log.reserve(2 * next_to_others);
  t.refs.reserve(3 * next_to_others);
}

void RunTiles(const s_pass& pass, std::vector<s_tile>& tiles, int threads) {
  ParallelFor(static_cast<int>(tiles.size()), threads, [&](int i) {
    const double start = Now();
    GrowTile(pass, tiles[i]);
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
    DestAry(t.labels);
    t.labels = nullptr;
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

bool TiledPassesInTurn(int threads, int passes, double pixels, const PeakletParams& params) {
  return threads >= 2 && threads <= IN_TURN_MAX_THREADS && passes >= 2 && threads < 2 * passes &&
         pixels >= IN_TURN_PIXELS && TiledGrowingExact(params);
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
      InitSuballocator(&t.pool, TILE_POOL_BLOCK, pass.pool->element_size, 1);
      t.regions = ConsLL();
      PrepareTile(t);
    }
    RunTiles(pass, tiles, threads);
    profile.queues_and_tiles = Now() - clock;
    clock = Now();
    s_replay rp;
    rp.tiles = &tiles;
    rp.tiling = &tiling;
    const int height = image->rows - 2, width = image->cols - 2;
    rp.tile_of_row.resize(height);
    rp.tile_of_col.resize(width);
    for (size_t b = 0; b < tiling.row_starts.size(); ++b)
      for (int r = tiling.row_starts[b]; r < height; ++r) rp.tile_of_row[r] = static_cast<int>(b);
    for (size_t k = 0; k < tiling.col_starts.size(); ++k)
      for (int c = tiling.col_starts[k]; c < width; ++c) rp.tile_of_col[c] = static_cast<int>(k);
    int ids = 0;
    for (s_tile& t : tiles) {
      rp.offset.push_back(ids);
      ids += t.fragment_ids;
    }
    rp.parent.resize(ids);
    for (int i = 0; i < ids; ++i) rp.parent[i] = i;
    rp.size.assign(ids, 1);
    rp.state.assign(ids, {nullptr, 0, 0, 0});
    replayed = ConsLL();
    rp.records = {pass.pool, replayed, &pass.par};
    rp.cols = image->cols;
    rp.promotion = pass.par.promote_packed / 4;
    s_merged_logs merged;
    MergeLogs(rp, merged, threads);
    profile.merge_logs = Now() - clock;
    clock = Now();
    Replay(rp, merged);
    profile.replay = Now() - clock;
    clock = Now();
    EvaluateDeaths(rp, threads);
    // The finish: the root of the first interior pixel, a border fragment of
    // the first tile.
    const uint64_t root = tiles[0].first_root;
    s_region* last = nullptr;
    if (IsBorderRoot(root))
      last = rp.state[Find(rp, rp.offset[0] + FragmentIdOf(root))].record;
    else if (Tag(root) == TAG_RECORD)
      last = CellRecord(root);
    if (last) FastSetOptThresholds4StableRegion(last, pass.par);
    profile.deaths = Now() - clock;
    profile.replayed_deaths = static_cast<long>(rp.deaths.size());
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
  if (!TiledGrowingExact(par) || image->rows <= 2 || image->cols <= 2) return false;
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
