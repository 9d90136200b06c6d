// Growing one tile of the tiled pass (tiledParts.h): its own label array,
// its level queues, its fragments and its log.
#include <algorithm>

#include "cancel.h"
#include "cellBuffers.h"
#include "tiledParts.h"

namespace peaklet {
namespace tiled {

using namespace utls;

namespace {

const uint64_t BORDER_PIXEL = 4;
const int NO_LEVEL = 256;
// Border fragments this large (and of P pixels) take joins unlogged; the
// smaller ones, whose joins are logged, need no 2 KB descriptor.
const int LARGE_FRAGMENT = 64;

// A tile grows in a label array of its own, framed like the image's: the
// cells of the pixels of other tiles are frame cells to it. Positions that
// leave the tile (records, the log) are those of the image.
struct s_grow {
  s_tile* tile;
  s_records records;
  uint64_t* labels_ptr;        // the tile's cells
  int cols;                    // of the tile's array
  const unsigned char* image;  // the byte of image position p is image[p]
  const unsigned char* mask;   // the pass's mask by image position, or null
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

// Whether the pixel at image position p lies outside the pass's mask: it is
// never processed, in any tile.
inline bool Outside(const s_grow& g, int p) {
  return g.mask && !g.mask[p];
}

// Whether the pixel at row r, column c of the tile (counted in the tile)
// has a 4-neighbour in another tile.
inline bool IsBorderPixel(const s_tile& t, int r, int c) {
  return (t.cut_above && r == 0) || (t.cut_below && r == t.r1 - t.r0 - 1) ||
         (t.cut_left && c == 0) || (t.cut_right && c == t.c1 - t.c0 - 1);
}

int LocalArea(uint64_t cell) {
  return Tag(cell) == TAG_SMALL ? SmallArea(cell) : CellRecord(cell)->area;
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
[[gnu::noinline]] void BorderStep(const s_grow& g, uint64_t* pixel, int level) {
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
      if (v > level || (v == level && q > p) || Outside(g, q)) continue;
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
        BorderStep(g, pixel, level);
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
inline void SequentialStep(const s_grow& g, uint64_t* pixel, int level) {
  WithNeighbourRoots(
      pixel, g.cols,
      [&](uint64_t* root, int roots, int delta) {
        JoinOne(
            pixel, root, roots, level, delta, g.promotion,
            [&](uint64_t cell) {
              if (!(cell & SMALL_FRAGMENT)) return false;
              BorderStep(g, pixel, level);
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
  auto pixels = [&](int r) { return image->row_ptr[t.r0 + r] + t.c0; };
  auto cells = [&](int r) { return g.labels_ptr + static_cast<ptrdiff_t>(r + 1) * g.cols + 1; };
  auto flags = [&](int r, int c) {
    const bool border = (t.cut_above && r == 0) || (t.cut_below && r == h - 1) ||
                        (t.cut_left && c == 0) || (t.cut_right && c == w - 1);
    return border ? BORDER_PIXEL : 0;
  };
  if (const unsigned char* mask = g.mask)
    BuildLevelQueues(
        h, w, pixels, cells, flags,
        [&](int r, int c) {
          return mask[static_cast<ptrdiff_t>(t.r0 + r + 1) * g.image_cols + t.c0 + c + 1] != 0;
        },
        end, first, count);
  else
    BuildLevelQueues(h, w, pixels, cells, flags, end, first, count);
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
    if ((v < level || (v == level && q < p)) && !Outside(g, q)) return true;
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
      BorderStep(g, cell, level);
    else
      SequentialStep(g, cell, level);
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
    if (vq < vp || (vq == vp && q < p) || Outside(g, p) || Outside(g, q)) return;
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

}  // namespace

void GrowTile(const s_pass& pass, s_tile& t) {
  const BAry* image = pass.image;
  // The cells are taken when the tile grows, not when it is prepared: one
  // tile's cells per thread at a time, the same memory for each.
  Ary<uint64_t>* labels = ConsCellAry(-1, -1, t.r1 - t.r0, t.c1 - t.c0);
  try {
    FillFrame(labels);
    s_grow g;
    g.tile = &t;
    g.records = {&t.pool, t.regions, &pass.par};
    g.labels_ptr = labels->data;
    g.cols = labels->cols;
    g.image = image->data;
    g.mask = pass.mask;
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
      CheckCancelled(pass.cancel);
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
    DestCellAry(labels);
    throw;
  }
  DestCellAry(labels);
}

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

void PrepareTile(s_tile& t) {
  const int h = t.r1 - t.r0, w = t.c1 - t.c0;
  const size_t next_to_others =
      size_t(t.cut_above + t.cut_below) * w + size_t(t.cut_left + t.cut_right) * h;
  t.queue_heads.resize(256 * QUEUE_LANES);
  t.border_ids.assign(2 * size_t(h) + 2 * size_t(w), -1);
  t.activations.reserve(next_to_others);
  t.log.reserve(2 * next_to_others);
  t.refs.reserve(3 * next_to_others);
}

}  // namespace tiled
}  // namespace peaklet
