// The scale pyramid and the regions of its levels (pyramid.h).
#include "pyramid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "pass.h"
#include "preprocess.h"

namespace peaklet {

int PyramidLevels(int width, int height, int octaves) {
  int levels = 1;
  while (levels < octaves && width / 2 >= MIN_LEVEL_SIDE && height / 2 >= MIN_LEVEL_SIDE) {
    width /= 2;
    height /= 2;
    ++levels;
  }
  return levels;
}

namespace {

// [1 4 6 4 1] / 16 convolved with [1 1] / 2, times 32.
const int TAPS = 6;
const int BINOMIAL[TAPS] = {1, 5, 10, 10, 5, 1};

int Clamp(int i, int n) {
  return i < 0 ? 0 : (i >= n ? n - 1 : i);
}

}  // namespace

BAry* HalveChannel(const BAry* level) {
  const int w = level->cols - 2, h = level->rows - 2;
  const int half_w = w / 2, half_h = h / 2;
  BAry* out = ConsFramedImage(static_cast<unsigned>(half_w), static_cast<unsigned>(half_h));
  // Rows filtered along x, then the columns of those along y.
  std::vector<uint16_t> across(static_cast<size_t>(h) * half_w);
  for (int r = 0; r < h; ++r) {
    const unsigned char* row = level->row_ptr[r];
    uint16_t* dst = across.data() + static_cast<size_t>(r) * half_w;
    for (int c = 0; c < half_w; ++c) {
      int sum = 0;
      for (int j = 0; j < TAPS; ++j) sum += BINOMIAL[j] * row[Clamp(2 * c - 2 + j, w)];
      dst[c] = static_cast<uint16_t>(sum);
    }
  }
  for (int r = 0; r < half_h; ++r) {
    const uint16_t* rows[TAPS];
    for (int j = 0; j < TAPS; ++j)
      rows[j] = across.data() + static_cast<size_t>(Clamp(2 * r - 2 + j, h)) * half_w;
    unsigned char* dst = out->row_ptr[r];
    for (int c = 0; c < half_w; ++c) {
      int sum = 0;
      for (int j = 0; j < TAPS; ++j) sum += BINOMIAL[j] * rows[j][c];
      dst[c] = static_cast<unsigned char>((sum + 512) >> 10);
    }
  }
  return out;
}

void HalveMask(const s_pass_mask& level, s_pass_mask& out) {
  const int w = level.width, h = level.height;
  const size_t cols = static_cast<size_t>(w) + 2;
  auto inside = [&](int r, int c) { return level.inside[(r + 1) * cols + c + 1] != 0; };
  out.width = w / 2;
  out.height = h / 2;
  const size_t out_cols = static_cast<size_t>(out.width) + 2;
  out.inside.assign(out_cols * (static_cast<size_t>(out.height) + 2), 0);
  // Along x, then the columns of that along y, as HalveChannel filters.
  std::vector<unsigned char> across(static_cast<size_t>(h) * out.width);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < out.width; ++c) {
      bool all = true;
      for (int j = 0; j < TAPS && all; ++j) all = inside(r, Clamp(2 * c - 2 + j, w));
      across[static_cast<size_t>(r) * out.width + c] = all;
    }
  for (int r = 0; r < out.height; ++r)
    for (int c = 0; c < out.width; ++c) {
      bool all = true;
      for (int j = 0; j < TAPS && all; ++j)
        all = across[static_cast<size_t>(Clamp(2 * r - 2 + j, h)) * out.width + c] != 0;
      out.inside[(r + 1) * out_cols + c + 1] = all;
    }
}

namespace {

void ScaleRegionFields(Region& region, int octave, int level_width, int image_width) {
  const int s = 1 << octave;
  region.octave = octave;
  region.area *= s * s;
  region.border *= s;
  region.cx *= s;
  region.cy *= s;
  region.sxx *= double(s) * s;
  region.sxy *= double(s) * s;
  region.syy *= double(s) * s;
  const PixelXY root = RootPixel(region, level_width);
  MoveRootPixel(region, int64_t{s} * root.x, int64_t{s} * root.y, image_width);
}

// Runs of a level s times finer: each run becomes the s x s blocks it covers.
void ScaleRuns(std::vector<RLEItem>& rle, int s) {
  std::vector<RLEItem> runs;
  runs.reserve(rle.size() * s);
  for (size_t first = 0; first < rle.size();) {
    size_t end = first;
    while (end < rle.size() && rle[end].row == rle[first].row) ++end;
    for (int i = 0; i < s; ++i)
      for (size_t k = first; k < end; ++k) {
        const RLEItem& run = rle[k];
        runs.push_back({s * run.row + i, s * run.col_first, s * run.col_last + s - 1});
      }
    first = end;
  }
  rle.swap(runs);
}

// The extended boundary of a region of a level s times coarser (in the
// level's frame) as that of its blocks.
void ScaleBoundary(BoundaryRegion& region, int s, int root_r, int root_c) {
  // The region's pixels within the window of its outside pixels, which
  // surround it: from its runs when the record keeps them, else those
  // reached from its root without crossing an outside pixel.
  int r0 = root_r, r1 = root_r, c0 = root_c, c1 = root_c;
  for (const BoundaryPoint& p : region.extboundary) {
    r0 = std::min(r0, p.row), r1 = std::max(r1, p.row);
    c0 = std::min(c0, p.col), c1 = std::max(c1, p.col);
  }
  const int bw = c1 - c0 + 1, bh = r1 - r0 + 1;
  enum : unsigned char { UNSEEN, OUTSIDE, INSIDE };
  std::vector<unsigned char> cell(static_cast<size_t>(bw) * bh, UNSEEN);
  auto at = [&](int r, int c) -> unsigned char& {
    return cell[static_cast<size_t>(r - r0) * bw + (c - c0)];
  };
  auto inside = [&](int r, int c) {
    return r >= r0 && r <= r1 && c >= c0 && c <= c1 && at(r, c) == INSIDE;
  };
  if (!region.rle.empty()) {
    for (const RLEItem& run : region.rle)
      std::fill_n(&at(run.row, run.col_first), run.col_last - run.col_first + 1, INSIDE);
  } else {
    for (const BoundaryPoint& p : region.extboundary) at(p.row, p.col) = OUTSIDE;
    std::vector<BoundaryPoint> stack(1, BoundaryPoint{root_r, root_c});
    at(root_r, root_c) = INSIDE;
    const int dr[4] = {-1, 1, 0, 0}, dc[4] = {0, 0, -1, 1};
    while (!stack.empty()) {
      const BoundaryPoint p = stack.back();
      stack.pop_back();
      for (int d = 0; d < 4; ++d) {
        const int r = p.row + dr[d], c = p.col + dc[d];
        if (r < r0 || r > r1 || c < c0 || c > c1 || at(r, c) != UNSEEN) continue;
        at(r, c) = INSIDE;
        stack.push_back({r, c});
      }
    }
  }
  // Each outside pixel of the level is a block whose edge pixels face the
  // region's blocks, once per crack. The level's points are in raster order
  // (a pixel next to several cracks repeated in a row): taken row by row,
  // each row of blocks once per image row, they come out in raster order.
  const std::vector<BoundaryPoint>& outside = region.extboundary;
  std::vector<BoundaryPoint> ext;
  ext.reserve(outside.size() * s);
  for (size_t first = 0; first < outside.size();) {
    size_t end = first;
    while (end < outside.size() && outside[end].row == outside[first].row) ++end;
    const int qr = outside[first].row;
    for (int i = 0; i < s; ++i) {
      for (size_t k = first; k < end; ++k) {
        if (k > first && outside[k].col == outside[k - 1].col) continue;
        const int qc = outside[k].col;
        const int across = (i == 0 && inside(qr - 1, qc)) + (i == s - 1 && inside(qr + 1, qc));
        const bool left = inside(qr, qc - 1), right = inside(qr, qc + 1);
        for (int j = 0; j < s; ++j)
          for (int n = across + (j == 0 && left) + (j == s - 1 && right); n > 0; --n)
            ext.push_back({s * qr + i, s * qc + j});
      }
    }
    first = end;
  }
  region.extboundary.swap(ext);
}

}  // namespace

void ScaleToImage(RLERegion& region, int octave, int level_width, int image_width) {
  ScaleRegionFields(region, octave, level_width, image_width);
  ScaleRuns(region.rle, 1 << octave);
}

void ScaleToImage(BoundaryRegion& region, int octave, int level_width, int image_width) {
  const int s = 1 << octave;
  const PixelXY root = RootPixel(region, level_width);
  const int root_r = root.y, root_c = root.x;
  ScaleRegionFields(region, octave, level_width, image_width);
  if (!region.extboundary.empty()) ScaleBoundary(region, s, root_r, root_c);
  ScaleRuns(region.rle, s);  // the runs boundary-and-ellipse output keeps
}

namespace {

const int STRIPS = 64;

// u v a b c: the points x with (x - m)^T [a b; b c] (x - m) <= 1.
struct s_ellipse {
  double u, v, a, b, c;
};

// The ellipse [a b; b c] = (4 M)^-1 of a region's moments; false when M is
// not positive definite.
bool MomentEllipse(const Region& region, s_ellipse& e) {
  const double det = 16 * (region.sxx * region.syy - region.sxy * region.sxy);
  if (!(det > 0) || !(region.sxx > 0) || !std::isfinite(det)) return false;
  e = {region.cx, region.cy, 4 * region.syy / det, -4 * region.sxy / det, 4 * region.sxx / det};
  return true;
}

double Det(const s_ellipse& e) {
  return e.a * e.c - e.b * e.b;
}
double HalfWidth(const s_ellipse& e) {
  return std::sqrt(e.c / Det(e));
}
double HalfHeight(const s_ellipse& e) {
  return std::sqrt(e.a / Det(e));
}

void Chord(const s_ellipse& e, double x, double& lo, double& hi) {
  const double dx = x - e.u;
  const double root = std::sqrt(std::max(e.c - Det(e) * dx * dx, 0.0));
  const double centre = e.v - e.b * dx / e.c;
  lo = centre - root / e.c;
  hi = centre + root / e.c;
}

// The common vertical chords integrated over x = mid + half sin(t), as the
// repeatability protocol integrates them.
double IntersectionArea(const s_ellipse& e1, const s_ellipse& e2) {
  const double w1 = HalfWidth(e1), w2 = HalfWidth(e2);
  const double left = std::max(e1.u - w1, e2.u - w2), right = std::min(e1.u + w1, e2.u + w2);
  if (right <= left) return 0;
  const double mid = 0.5 * (left + right), half = 0.5 * (right - left);
  const double step = M_PI / STRIPS;
  double area = 0;
  for (int k = 0; k < STRIPS; ++k) {
    const double t = -0.5 * M_PI + step * (k + 0.5);
    const double x = mid + half * std::sin(t);
    double lo1, hi1, lo2, hi2;
    Chord(e1, x, lo1, hi1);
    Chord(e2, x, lo2, hi2);
    area += std::max(std::min(hi1, hi2) - std::max(lo1, lo2), 0.0) * half * std::cos(t) * step;
  }
  return area;
}

double Area(const s_ellipse& e) {
  return M_PI / std::sqrt(Det(e));
}

double OverlapErrorOf(const s_ellipse& coarse, const s_ellipse& fine) {
  if (std::fabs(coarse.u - fine.u) >= HalfWidth(coarse) + HalfWidth(fine) ||
      std::fabs(coarse.v - fine.v) >= HalfHeight(coarse) + HalfHeight(fine))
    return 1;
  const double inter = IntersectionArea(coarse, fine);
  return 1 - inter / (Area(coarse) + Area(fine) - inter);
}

template <class Record>
void AppendNew(std::vector<Record>& out, std::vector<Record>& coarse) {
  // The finer regions' ellipses by centre column: a pair can be below the
  // error only when the areas are within a factor 1 / (1 - error) (the
  // intersection is at most the smaller area) and the ellipses' boxes
  // overlap.
  struct s_fine {
    s_ellipse e;
    double area;
  };
  std::vector<s_fine> fine;
  for (const Record& r : out) {
    s_fine f;
    if (MomentEllipse(r, f.e)) f.area = Area(f.e), fine.push_back(f);
  }
  std::sort(fine.begin(), fine.end(), [](const s_fine& a, const s_fine& b) {
    return a.e.u != b.e.u ? a.e.u < b.e.u : a.e.v < b.e.v;
  });
  double widest = 0;
  for (const s_fine& f : fine) widest = std::max(widest, HalfWidth(f.e));
  const double ratio = 1 / (1 - MAX_DUPLICATE_ERROR);
  std::vector<Record> kept;
  kept.reserve(coarse.size());
  for (Record& r : coarse) {
    s_ellipse e;
    bool repeats = false;
    if (MomentEllipse(r, e)) {
      const double area = Area(e);
      const double reach = HalfWidth(e) + widest;
      auto first = std::lower_bound(fine.begin(), fine.end(), e.u - reach,
                                    [](const s_fine& f, double u) { return f.e.u < u; });
      for (auto f = first; f != fine.end() && f->e.u <= e.u + reach && !repeats; ++f) {
        if (f->area > ratio * area || area > ratio * f->area) continue;
        repeats = OverlapErrorOf(e, f->e) < MAX_DUPLICATE_ERROR;
      }
    }
    if (!repeats) kept.push_back(std::move(r));
  }
  for (Record& r : kept) out.push_back(std::move(r));
}

}  // namespace

double OverlapError(const Region& coarse, const Region& fine) {
  s_ellipse a, b;
  if (!MomentEllipse(coarse, a) || !MomentEllipse(fine, b)) return 1;
  return OverlapErrorOf(a, b);
}

void AppendNewRegions(std::vector<RLERegion>& out, std::vector<RLERegion>& coarse) {
  AppendNew(out, coarse);
}

void AppendNewRegions(std::vector<BoundaryRegion>& out, std::vector<BoundaryRegion>& coarse) {
  AppendNew(out, coarse);
}

}  // namespace peaklet
