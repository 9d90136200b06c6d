// Straightforward reference computations for the detection tests: the local
// extremum replacement, 4-connected components by flood fill, their cracks,
// runs and moments, the per-level area and perimeter of a root pixel's
// component, the threshold selection rules evaluated on those numbers, and
// region growing followed pixel by pixel with plain component bookkeeping.
// Everything here is written for clarity, not speed, and uses nothing of the
// library.
#ifndef PEAKLET_TESTS_BRUTEFORCE_H
#define PEAKLET_TESTS_BRUTEFORCE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace oracle {

// A grey image, row by row, as detection sees it.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
};

inline int Value(const GreyImage& image, int row, int col) {
  return image.pixels[row * image.width + col];
}

inline GreyImage MakeImage(int width, int height, const std::vector<int>& values) {
  GreyImage image{width, height, {}};
  for (int v : values) image.pixels.push_back(static_cast<unsigned char>(v));
  return image;
}

// Positions in the framed image: a frame one pixel wide around the image,
// pixels numbered row by row including the frame.
inline int FramedCols(const GreyImage& image) {
  return image.width + 2;
}
inline int FramedSize(const GreyImage& image) {
  return (image.width + 2) * (image.height + 2);
}
inline int FramedIndex(const GreyImage& image, int row, int col) {
  return (row + 1) * (image.width + 2) + (col + 1);
}
inline int FramedRow(const GreyImage& image, int pos) {
  return pos / (image.width + 2) - 1;
}
inline int FramedCol(const GreyImage& image, int pos) {
  return pos % (image.width + 2) - 1;
}
inline bool IsInterior(const GreyImage& image, int pos) {
  int row = FramedRow(image, pos);
  int col = FramedCol(image, pos);
  return row >= 0 && row < image.height && col >= 0 && col < image.width;
}
inline int ValueAt(const GreyImage& image, int pos) {
  return Value(image, FramedRow(image, pos), FramedCol(image, pos));
}

// The 4-neighbours of a framed position: above, left, right, below.
inline std::array<int, 4> Neighbours(const GreyImage& image, int pos) {
  int cols = FramedCols(image);
  return {pos - cols, pos - 1, pos + 1, pos + cols};
}

inline GreyImage Complement(const GreyImage& image) {
  GreyImage out = image;
  for (auto& v : out.pixels) v = static_cast<unsigned char>(255 - v);
  return out;
}

// Replaces, in one in-place raster pass over the pixels off the image's
// outermost rows and columns, every pixel that is strictly above (below) all
// four of its neighbours, as they are at that moment, by the largest
// (smallest) neighbour. Returns the number of replaced pixels.
inline int ReplaceStrictExtrema(GreyImage& image) {
  if (image.height < 3) return 0;
  int count = 0;
  for (int i = 1; i + 1 < image.height; ++i) {
    for (int j = 1; j + 1 < image.width; ++j) {
      int p = Value(image, i, j);
      int l = Value(image, i, j - 1);
      int r = Value(image, i, j + 1);
      int a = Value(image, i - 1, j);
      int b = Value(image, i + 1, j);
      bool above_all = p > l && p > r && p > a && p > b;
      bool below_all = p < l && p < r && p < a && p < b;
      if (above_all) {
        image.pixels[i * image.width + j] = static_cast<unsigned char>(std::max({l, r, a, b}));
        ++count;
      } else if (below_all) {
        image.pixels[i * image.width + j] = static_cast<unsigned char>(std::min({l, r, a, b}));
        ++count;
      }
    }
  }
  return count;
}

// A set of image pixels: ascending framed positions (frame positions are
// never members).
struct PixelSet {
  std::vector<int> positions;
  bool Has(int pos) const { return std::binary_search(positions.begin(), positions.end(), pos); }
};

// The visited marks of the fills of one thread, a stamp per framed position
// of the last image size: cleared only when the size changes or the stamps
// wrap, so that a fill costs its component's size, not the image's.
struct FillMarks {
  std::vector<unsigned> stamp;
  unsigned mark = 0;
};

inline unsigned NextFillMark(FillMarks& marks, size_t cells) {
  if (marks.stamp.size() != cells || marks.mark == ~0u) {
    marks.stamp.assign(cells, 0);
    marks.mark = 0;
  }
  return ++marks.mark;
}

inline FillMarks& ThreadFillMarks() {
  static thread_local FillMarks marks;
  return marks;
}

// The 4-connected component of the interior pixels q with joins(q) that
// holds `root` (framed positions); empty when the root does not join.
template <class Joins>
PixelSet Fill(const GreyImage& image, int root, Joins joins) {
  PixelSet set;
  if (!IsInterior(image, root) || !joins(root)) return set;
  FillMarks& marks = ThreadFillMarks();
  const unsigned mark = NextFillMark(marks, static_cast<size_t>(FramedSize(image)));
  std::vector<int> todo{root};
  marks.stamp[root] = mark;
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    set.positions.push_back(p);
    for (int q : Neighbours(image, p)) {
      if (marks.stamp[q] == mark || !IsInterior(image, q) || !joins(q)) continue;
      marks.stamp[q] = mark;
      todo.push_back(q);
    }
  }
  std::sort(set.positions.begin(), set.positions.end());
  return set;
}

// The 4-connected component of the pixels with value <= level that holds
// `root` (a framed position); empty when the root's value is above level.
inline PixelSet Component(const GreyImage& image, int root, int level) {
  return Fill(image, root, [&image, level](int q) { return ValueAt(image, q) <= level; });
}

// One framed position per crack (an edge between a member and a non-member
// 4-neighbour, frame pixels included), naming the outside pixel, ascending.
inline std::vector<int> Cracks(const GreyImage& image, const PixelSet& set) {
  std::vector<int> outside;
  for (int p : set.positions) {
    for (int q : Neighbours(image, p)) {
      if (!set.Has(q)) outside.push_back(q);
    }
  }
  std::sort(outside.begin(), outside.end());
  return outside;
}

struct PixelRun {
  int row;
  int first;
  int last;  // inclusive
};

inline bool operator==(const PixelRun& a, const PixelRun& b) {
  return a.row == b.row && a.first == b.first && a.last == b.last;
}

// Maximal horizontal runs, row by row from the top, left to right.
inline std::vector<PixelRun> Runs(const GreyImage& image, const PixelSet& set) {
  std::vector<PixelRun> runs;
  int previous = -2;
  for (int p : set.positions) {
    int row = FramedRow(image, p);
    int col = FramedCol(image, p);
    if (p == previous + 1) {
      runs.back().last = col;
    } else {
      runs.push_back({row, col, col});
    }
    previous = p;
  }
  return runs;
}

struct Moments {
  double cx = 0;
  double cy = 0;
  double sxx = 0;
  double sxy = 0;
  double syy = 0;
};

// Moments of the union of the pixel squares [x, x + 1] x [y, y + 1]: means of
// the centres, central second moments of the centres plus 1/12 on the
// diagonal for the spread inside each square.
inline Moments PixelMoments(const GreyImage& image, const PixelSet& set) {
  Moments m;
  double n = static_cast<double>(set.positions.size());
  for (int p : set.positions) {
    m.cx += FramedCol(image, p) + 0.5;
    m.cy += FramedRow(image, p) + 0.5;
  }
  m.cx /= n;
  m.cy /= n;
  for (int p : set.positions) {
    double dx = FramedCol(image, p) + 0.5 - m.cx;
    double dy = FramedRow(image, p) + 0.5 - m.cy;
    m.sxx += dx * dx;
    m.sxy += dx * dy;
    m.syy += dy * dy;
  }
  m.sxx = m.sxx / n + 1.0 / 12.0;
  m.sxy = m.sxy / n;
  m.syy = m.syy / n + 1.0 / 12.0;
  return m;
}

// Area and perimeter of the root's component at every level 0..255.
struct LevelProfile {
  std::array<int, 256> area{};
  std::array<int, 256> border{};
};

// Reusable work space of BoundedProfile: join levels over the framed image
// (256 where unknown) and the positions set in the last call.
struct ProfileScratch {
  std::vector<int> join;
  std::vector<int> reached;
};

// Area and perimeter of the root's component at the levels 0..top (entries
// above top are meaningless). A pixel's join level is the smallest, over all
// 4-connected paths from the root, of the largest value on the path; it
// belongs to the component at level L exactly when its join level is at most
// L, and an edge (inside p, outside q) is a crack at the levels
// join[p] <= L < join[q]. The join levels come from a bucket queue over the
// levels, which visits only the component at level top and its rim.
inline LevelProfile BoundedProfile(const GreyImage& image, int root, int top,
                                   ProfileScratch& scratch) {
  std::vector<int>& join = scratch.join;
  if (join.size() != static_cast<size_t>(FramedSize(image))) join.assign(FramedSize(image), 256);
  for (int p : scratch.reached) join[p] = 256;
  scratch.reached.clear();
  std::vector<std::vector<int>> buckets(top + 1);
  auto reach = [&](int p, int level) {
    if (level > top || level >= join[p]) return;
    if (join[p] == 256) scratch.reached.push_back(p);
    join[p] = level;
    buckets[level].push_back(p);
  };
  reach(root, ValueAt(image, root));
  std::array<int, 257> area_step{};
  std::array<int, 257> border_step{};
  for (int level = 0; level <= top; ++level) {
    while (!buckets[level].empty()) {
      int p = buckets[level].back();
      buckets[level].pop_back();
      if (join[p] != level) continue;
      for (int q : Neighbours(image, p)) {
        if (IsInterior(image, q)) reach(q, std::max(level, ValueAt(image, q)));
      }
    }
  }
  for (int p : scratch.reached) {
    area_step[join[p]] += 1;
    for (int q : Neighbours(image, p)) {
      if (join[p] < join[q]) {
        border_step[join[p]] += 1;
        border_step[join[q]] -= 1;
      }
    }
  }
  LevelProfile profile;
  int area = 0;
  int border = 0;
  for (int level = 0; level < 256; ++level) {
    area += area_step[level];
    border += border_step[level];
    profile.area[level] = area;
    profile.border[level] = border;
  }
  return profile;
}

inline LevelProfile ProfileOf(const GreyImage& image, int root) {
  ProfileScratch scratch;
  return BoundedProfile(image, root, 255, scratch);
}

// Per-level profile by one flood fill per level (slow; used to check the
// bucket-queue version).
inline LevelProfile ProfileByFloodFills(const GreyImage& image, int root) {
  LevelProfile profile;
  for (int level = 0; level < 256; ++level) {
    PixelSet set = Component(image, root, level);
    profile.area[level] = static_cast<int>(set.positions.size());
    profile.border[level] = static_cast<int>(Cracks(image, set).size());
  }
  return profile;
}

// ---- Threshold selection on a known profile --------------------------------

// The settings of one detection pass as threshold selection uses them.
struct Selection {
  double min_margin = 10;  // already divided by 100 when relative
  bool relative = false;
  bool inverted = false;
  int stability_method = 0;
  int min_size = 30;
  int max_area_pixels = 0;
  bool suppress = true;
  double min_areadiff = 0.2;
};

struct Threshold {
  int threshold;
  int start;
  int margin;
};

inline bool SameLevelAndMargin(const std::vector<Threshold>& a, const std::vector<Threshold>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].threshold != b[i].threshold || a[i].margin != b[i].margin) return false;
  }
  return true;
}

inline bool Acceptable(const Selection& s, int area) {
  return s.min_size < area && area <= s.max_area_pixels;
}

// The area growth a region may show over its stable interval.
inline int GrowthAllowance(const Selection& s, int area, int border) {
  switch (s.stability_method) {
    case 0:
      return border;
    case 1:
      return 2 * border;
    case 2:
      return static_cast<int>(7.0 * std::sqrt(static_cast<float>(area)));
    default:
      return static_cast<int>(14.0 * std::sqrt(static_cast<float>(area)));
  }
}

// The first level E >= from, E <= hi, at which the area has grown by the
// allowance since L; hi when no level qualifies.
inline int StableEnd(const LevelProfile& p, const Selection& s, int level, int from, int hi) {
  int allowance = GrowthAllowance(s, p.area[level], p.border[level]);
  for (int e = from; e < hi; ++e) {
    if (p.area[e] - p.area[level] >= allowance) return e;
  }
  return hi;
}

// Margin of the stable interval starting at `level` for the margin-maximum
// method: the interval is at least trunc(min_margin) long.
inline int MarginAt(const LevelProfile& p, const Selection& s, int level, int hi) {
  int first = static_cast<int>(level + s.min_margin);
  return StableEnd(p, s, level, std::min(first, hi), hi) - level;
}

inline void SuppressOverlapping(std::vector<Threshold>& list) {
  size_t i = 0;
  while (i + 1 < list.size()) {
    const Threshold& b = list[i];
    const Threshold& n = list[i + 1];
    bool overlap = n.threshold <= b.start + b.margin || n.start <= b.threshold;
    if (!overlap) {
      ++i;
    } else if (b.margin < n.margin) {
      list.erase(list.begin() + i);
    } else {
      list.erase(list.begin() + i + 1);
    }
  }
}

inline void MergeAdjacent(const LevelProfile& p, std::vector<Threshold>& list) {
  size_t i = 0;
  while (i + 1 < list.size()) {
    Threshold& b = list[i];
    const Threshold& n = list[i + 1];
    double growth = p.area[n.threshold] - p.area[b.threshold];
    if (b.start + b.margin < n.start || 0.1 * p.area[b.threshold] < growth) {
      ++i;
      continue;
    }
    b.margin = n.start + n.margin - b.start;
    b.threshold = b.start + b.margin / 2;
    list.erase(list.begin() + i + 1);
  }
}

// Local maxima of the margin function above min_margin, reported in the
// middle of their stable interval; optionally thinned out.
inline std::vector<Threshold> MarginMaximaThresholds(const LevelProfile& p, const Selection& s,
                                                     int lo, int hi) {
  std::vector<Threshold> list;
  auto emit = [&](int cand, int margin) {
    int t = cand + margin / 2;
    if (Acceptable(s, p.area[t])) list.push_back({t, cand, margin});
  };
  int prev_margin = -1;
  int cand = -1;
  for (int level = lo;; ++level) {
    if (static_cast<int>(level + s.min_margin) > hi) break;
    int margin = MarginAt(p, s, level, hi);
    double value = margin;
    if (s.relative) {
      int mid = level + margin / 2;
      value = margin / static_cast<double>(s.inverted ? 255 - mid : mid);
    }
    if (value > s.min_margin && prev_margin <= margin) {
      cand = level;
    } else if (cand >= 0) {
      emit(cand, prev_margin);
      cand = -1;
    }
    prev_margin = margin;
    if (level + margin >= hi) break;
  }
  if (cand >= 0) emit(cand, prev_margin);
  if (s.suppress && !list.empty()) {
    SuppressOverlapping(list);
    MergeAdjacent(p, list);
  }
  std::stable_sort(list.begin(), list.end(), [](const Threshold& a, const Threshold& b) {
    return a.threshold < b.threshold;
  });
  return list;
}

// Thresholds at regular steps of trunc(min_margin) levels (at least one).
inline std::vector<Threshold> IsophoteThresholds(const LevelProfile& p, const Selection& s, int lo,
                                                 int hi) {
  int step = std::max(1, static_cast<int>(s.min_margin));
  std::vector<Threshold> list;
  for (int start = lo + 1; start < hi - step; start += step) {
    int t = start + step / 2;
    if (Acceptable(s, p.area[t])) list.push_back({t, start, step});
  }
  return list;
}

// The possible areas of the root's component at the record's last level hi
// as the record saw it: a record that merged into another at hi only holds
// the pixels that joined it there before the merge, so its area lies between
// the area at hi - 1 and the full component's area at hi.
struct TopArea {
  int least;
  int most;
};

inline TopArea TopAreaRange(const LevelProfile& p, int lo, int hi) {
  return {lo < hi ? p.area[hi - 1] : 1, p.area[hi]};
}

inline bool CanBeAcceptable(const Selection& s, TopArea top) {
  return std::max(top.least, s.min_size + 1) <= std::min(top.most, s.max_area_pixels);
}

inline bool CanBeUnacceptable(const Selection& s, TopArea top) {
  return top.least <= s.min_size || top.most > s.max_area_pixels;
}

inline float GrowthRate(int grown, int area) {
  return static_cast<float>(grown) / static_cast<float>(area);
}

// The single level of largest relative growth over trunc(min_margin) levels.
// The rate of the last window depends on the area at hi, which is known only
// within TopAreaRange; every outcome that some area in that range gives is
// returned.
inline std::vector<std::vector<Threshold>> GrowthRateAlternatives(const LevelProfile& p,
                                                                  const Selection& s, int lo,
                                                                  int hi, TopArea top) {
  int step = static_cast<int>(s.min_margin);
  int half = static_cast<int>(s.min_margin * 0.5);
  if (hi - step < lo) return {{}};
  float best = -1.0f;
  int best_level = -1;
  for (int level = lo; level + step < hi; ++level) {
    float rate = GrowthRate(p.area[level + step] - p.area[level], p.area[level + half]);
    if (rate > best && Acceptable(s, p.area[level + half])) {
      best = rate;
      best_level = level;
    }
  }
  int last = hi - step;
  bool can_win;
  bool can_lose;
  if (step == 0) {
    can_win = best < 0.0f && CanBeAcceptable(s, top);
    can_lose = best >= 0.0f || CanBeUnacceptable(s, top);
  } else {
    int area = p.area[last + half];
    float least = GrowthRate(top.least - p.area[last], area);
    float most = GrowthRate(top.most - p.area[last], area);
    can_win = Acceptable(s, area) && most > best;
    can_lose = !Acceptable(s, area) || least <= best;
  }
  std::vector<std::vector<Threshold>> outcomes;
  if (can_win) outcomes.push_back({{last + half, last, step}});
  if (can_lose) {
    if (best_level >= 0) {
      outcomes.push_back({{best_level + half, best_level, step}});
    } else {
      outcomes.push_back({});
    }
  }
  return outcomes;
}

// Margin scores with suppression by area overlap, for one assumption about
// the area at hi: whether it exceeds min_size (`top_large`) and whether it
// is at most max_area_pixels (`top_fits`).
inline std::vector<Threshold> AreaOverlapThresholds(const LevelProfile& p, const Selection& s,
                                                    int lo, int hi, bool top_large, bool top_fits) {
  std::array<int, 257> marg{};
  for (int level = lo; level <= hi; ++level) {
    int end = level == hi ? hi + 1 : StableEnd(p, s, level, level + 1, hi);
    int mid = (level + end) / 2;
    marg[mid] = std::max(marg[mid], end - level);
  }
  std::array<float, 258> score{};
  for (int level = lo; level <= hi; ++level) {
    bool large = level == hi ? top_large : p.area[level] > s.min_size;
    if (marg[level] > s.min_margin && large) {
      score[level] = static_cast<float>(marg[level] - s.min_margin);
    }
  }
  if (hi > lo) {
    std::array<float, 258> before = score;
    for (int level = lo; level < hi; ++level) {
      float prev = level == lo ? 0.0f : before[level - 1];
      if (!(before[level] >= prev && before[level] > before[level + 1])) score[level] = 0.0f;
    }
  }
  std::vector<Threshold> list;
  int level = lo;
  for (;;) {
    int j = level + 1;
    if (score[level] > 0.0f) {
      int area = p.area[level];
      int limit = std::max(area + p.border[level], static_cast<int>((1.0 + s.min_areadiff) * area));
      bool decided = false;
      bool selected = false;
      while (j < hi) {
        if (score[level] <= score[j]) {
          decided = true;
          break;
        }
        if (p.area[j] >= limit) {
          selected = true;
          decided = true;
          break;
        }
        score[j] = 0.0f;
        ++j;
      }
      if (!decided) selected = score[level] > score[j];
      bool fits = level == hi ? top_fits : area <= s.max_area_pixels;
      if (selected && fits) list.push_back({level, lo, static_cast<int>(score[level])});
    }
    if (j >= hi) break;
    level = j;
  }
  return list;
}

inline std::vector<std::vector<Threshold>> AreaOverlapAlternatives(const LevelProfile& p,
                                                                   const Selection& s, int lo,
                                                                   int hi, TopArea top) {
  std::vector<std::vector<Threshold>> outcomes;
  for (bool large : {true, false}) {
    for (bool fits : {true, false}) {
      int least = std::max(top.least, large ? s.min_size + 1 : 0);
      int most = std::min(top.most, large ? top.most : s.min_size);
      least = std::max(least, fits ? 0 : s.max_area_pixels + 1);
      most = std::min(most, fits ? s.max_area_pixels : most);
      if (least > most) continue;
      outcomes.push_back(AreaOverlapThresholds(p, s, lo, hi, large, fits));
    }
  }
  return outcomes;
}

// ---- Region growing, followed step by step ---------------------------------
//
// The regions and their records as detection grows them: pixels in
// increasing order of value and, within a value, in raster order; the
// 4-connected components of the pixels taken so far, kept with plain
// component numbers. A component gets a record when its area reaches the
// promotion size (an isolated new pixel never does on its own); when
// components meet, the record that was largest before the current level
// survives (ties and record-less meetings: the first in the order above,
// left, right, below), and the others die there and get their thresholds.

struct GrowthRecord {
  int lo = 0;           // level at which the record was created
  int hi = 0;           // level of its latest pixel, then of its death
  int root = 0;         // framed position of its root pixel
  int parent = -1;      // record it merged into
  int final_area = 0;   // area when it died, or at the end
  int area_before = 0;  // area before the level `touched`
  int touched = -1;     // last level at which its area changed
  std::vector<Threshold> thresholds;
  int label = -1;  // number among the records with thresholds
};

// The thresholds a record that lived from lo to hi and ended with
// `final_area` pixels gets.
inline std::vector<Threshold> SelectedThresholds(const GreyImage& image, const Selection& s,
                                                 int nms_method, const GrowthRecord& r,
                                                 ProfileScratch& scratch) {
  if (nms_method != 1 && r.final_area < s.min_size) return {};
  LevelProfile p = BoundedProfile(image, r.root, r.hi, scratch);
  p.area[r.hi] = r.final_area;
  TopArea exact{r.final_area, r.final_area};
  switch (nms_method) {
    case 0:
      return MarginMaximaThresholds(p, s, r.lo, r.hi);
    case 1:
      return IsophoteThresholds(p, s, r.lo, r.hi);
    case 2:
      return GrowthRateAlternatives(p, s, r.lo, r.hi, exact).front();
    default:
      return AreaOverlapAlternatives(p, s, r.lo, r.hi, exact).front();
  }
}

// All records of one detection pass in creation order, with their
// thresholds, labels and parents.
//
// With a margin below 1, methods 2 and 3 can select a record's death level
// hi itself. At hi such a region is no longer a region of its own: it has
// merged into its parent, it holds only part of the pixels there, and its
// pixel set there overlaps its parent's. Detection does not report it at that
// level; `keep_death_level` true keeps those thresholds as the plain
// selection rules give them.
inline std::vector<GrowthRecord> GrowRegions(const GreyImage& image, const Selection& s,
                                             int nms_method, bool keep_death_level = false) {
  const int promotion = std::min(10000, s.min_size);
  std::vector<int> component(FramedSize(image), -1);  // -1: not yet taken
  std::vector<int> merged_into;                       // component -> later component
  std::vector<int> comp_area;
  std::vector<int> comp_root;
  std::vector<int> comp_record;
  std::vector<GrowthRecord> records;
  ProfileScratch scratch;
  auto find = [&](int c) {
    while (merged_into[c] != c) c = merged_into[c] = merged_into[merged_into[c]];
    return c;
  };
  auto area_before = [&](int c, int level) {
    const GrowthRecord& r = records[comp_record[c]];
    return r.touched == level ? r.area_before : comp_area[c];
  };
  auto grow = [&](int c, int by, int level) {
    if (comp_record[c] >= 0) {
      GrowthRecord& r = records[comp_record[c]];
      if (r.touched != level) r.area_before = comp_area[c];
      r.touched = level;
    }
    comp_area[c] += by;
  };
  auto promote = [&](int c, int level) {
    GrowthRecord r;
    r.lo = r.hi = level;
    r.root = comp_root[c];
    r.touched = level;  // its whole area counts as grown at this level
    comp_record[c] = static_cast<int>(records.size());
    records.push_back(r);
  };
  auto evaluate = [&](GrowthRecord& r) {
    r.thresholds = SelectedThresholds(image, s, nms_method, r, scratch);
  };
  auto die = [&](int c, int survivor, int level) {
    GrowthRecord& r = records[comp_record[c]];
    r.hi = level;
    r.final_area = comp_area[c];
    if (!s.relative && s.min_margin >= level - r.lo + 1) return;  // released unevaluated
    r.parent = comp_record[survivor];
    evaluate(r);
    if (keep_death_level) return;
    auto at_death = [&](const Threshold& t) { return t.threshold == level; };
    r.thresholds.erase(std::remove_if(r.thresholds.begin(), r.thresholds.end(), at_death),
                       r.thresholds.end());
  };

  std::array<std::vector<int>, 256> by_value;
  for (int p = 0; p < FramedSize(image); ++p) {
    if (IsInterior(image, p)) by_value[ValueAt(image, p)].push_back(p);
  }
  for (int level = 0; level < 256; ++level) {
    for (int p : by_value[level]) {
      std::vector<int> roots;
      for (int q : Neighbours(image, p)) {
        if (component[q] < 0) continue;
        int c = find(component[q]);
        if (std::find(roots.begin(), roots.end(), c) == roots.end()) roots.push_back(c);
      }
      if (roots.empty()) {
        component[p] = static_cast<int>(comp_area.size());
        merged_into.push_back(component[p]);
        comp_area.push_back(1);
        comp_root.push_back(p);
        comp_record.push_back(-1);
        continue;
      }
      int survivor = roots[0];
      bool any_record = false;
      for (int c : roots) {
        if (comp_record[c] < 0) continue;
        if (!any_record || area_before(c, level) > area_before(survivor, level)) survivor = c;
        any_record = true;
      }
      for (int c : roots) {
        if (c == survivor) continue;
        if (comp_record[c] >= 0) die(c, survivor, level);
        grow(survivor, comp_area[c], level);
        merged_into[c] = survivor;
      }
      grow(survivor, 1, level);
      component[p] = survivor;
      if (comp_record[survivor] >= 0) {
        records[comp_record[survivor]].hi = level;
      } else if (comp_area[survivor] >= promotion) {
        promote(survivor, level);
      }
    }
  }
  if (image.width > 0 && image.height > 0) {
    int last = find(component[FramedIndex(image, 0, 0)]);
    if (comp_record[last] >= 0) {
      GrowthRecord& r = records[comp_record[last]];
      r.final_area = comp_area[last];
      evaluate(r);
    }
  }
  int label = 0;
  for (GrowthRecord& r : records) {
    if (!r.thresholds.empty()) r.label = label++;
  }
  return records;
}

}  // namespace oracle

#endif
