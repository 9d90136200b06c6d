// The replay of the tiled pass (tiledParts.h): the tiles' logs merged in
// (level, position) order and replayed over a union-find of the border
// fragments with the rules of growRules.h, the level sums, and the deaths.
#include <algorithm>

#include "cancel.h"
#include "threads.h"
#include "tiledParts.h"

namespace peaklet {
namespace tiled {

using namespace utls;

namespace {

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
  const std::atomic<bool>* cancel = nullptr;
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
    CheckCancelled(rp.cancel);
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

}  // namespace

void ReplayTiles(const s_pass& pass, const s_tiling& tiling, std::vector<s_tile>& tiles,
                 int threads, s_LL* replayed, s_tiled_profile& profile) {
  double clock = Now();
  const BAry* image = pass.image;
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
  rp.records = {pass.pool, replayed, &pass.par};
  rp.cols = image->cols;
  rp.promotion = pass.par.promote_packed / 4;
  rp.cancel = pass.cancel;
  s_merged_logs merged;
  MergeLogs(rp, merged, threads);
  profile.merge_logs = Now() - clock;
  clock = Now();
  Replay(rp, merged);
  profile.replay = Now() - clock;
  clock = Now();
  EvaluateDeaths(rp, threads);
  // The finish: the root of the first interior pixel, a border fragment of
  // the first tile. A masked pass finishes on its merged list instead
  // (FinishMaskedPass): its pixels may form several components.
  const uint64_t root = tiles[0].first_root;
  s_region* last = nullptr;
  if (!pass.mask) {
    if (IsBorderRoot(root))
      last = rp.state[Find(rp, rp.offset[0] + FragmentIdOf(root))].record;
    else if (Tag(root) == TAG_RECORD)
      last = CellRecord(root);
  }
  if (last) FastSetOptThresholds4StableRegion(last, pass.par);
  profile.deaths = Now() - clock;
  profile.replayed_deaths = static_cast<long>(rp.deaths.size());
}

}  // namespace tiled
}  // namespace peaklet
