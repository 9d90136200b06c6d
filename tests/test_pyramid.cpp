// Multi-resolution detection (pyramid.h): the levels against a direct
// evaluation of their filter, the regions of coarse levels against their
// pixels, one level against today's detection, the duplicate rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pass.h"
#include "peaklet.h"
#include "pyramid.h"

namespace {

using namespace peaklet;

// A plain image without a frame, stored row by row. The reference computations use it so that they
// share no indexing with the framed images under test. at() takes the row first and checks no
// range, so callers clamp or test their coordinates.
struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
  unsigned char at(int r, int c) const { return pixels[static_cast<size_t>(r) * width + c]; }
};

// Noise that depends on the seed alone: the output of mt19937 is fixed by the standard and its low
// byte is taken directly, without a distribution.
Image Random(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  Image im{width, height, std::vector<unsigned char>(static_cast<size_t>(width) * height)};
  for (auto& p : im.pixels) p = static_cast<unsigned char>(rng() & 0xFF);
  return im;
}

// Blobs of random grey levels on a random background, smooth enough that
// the coarse levels hold regions.
Image Blobs(int width, int height, unsigned seed) {
  // The draws below are made in a fixed order, so adding or moving one changes every image made
  // from a seed, and with it the region counts that the tests demand.
  std::mt19937 rng(seed);
  Image im{width, height, std::vector<unsigned char>(static_cast<size_t>(width) * height, 128)};
  for (int b = 0; b < 25; ++b) {
    const double cx = rng() % width, cy = rng() % height;
    // Half axes run from 2 to 10 pixels. A later ellipse paints over the earlier ones.
    const double rx = 2 + rng() % 9, ry = 2 + rng() % 9;
    const unsigned char v = static_cast<unsigned char>(rng() % 256);
    for (int r = 0; r < height; ++r)
      for (int c = 0; c < width; ++c) {
        const double dx = (c + 0.5 - cx) / rx, dy = (r + 0.5 - cy) / ry;
        if (dx * dx + dy * dy <= 1) im.pixels[static_cast<size_t>(r) * width + c] = v;
      }
  }
  // Adds noise of -3 to 3 to each pixel, computed in int and clamped so that it cannot wrap around
  // at black or white.
  for (auto& p : im.pixels)
    p = static_cast<unsigned char>(std::clamp(int(p) + int(rng() % 7) - 3, 0, 255));
  return im;
}

// The view borrows the pixels, so the image must outlive it and its vector must not be resized
// meanwhile.
ImageView View(const Image& im) {
  ImageView v;
  v.data = im.pixels.data();
  v.width = im.width;
  v.height = im.height;
  return v;
}

// Level k + 1 by the filter's definition: the 6 x 6 binomial weights
// around each 2 x 2 block, edge pixels repeated, one rounding.
Image HalveDirect(const Image& in) {
  // The weights sum to 32, so a 6 x 6 window weighs 1024 in total. Adding 512 before dividing by
  // 1024 rounds to nearest, and an even area of 128 gives (131072 + 512) / 1024 = 128.
  const int b[6] = {1, 5, 10, 10, 5, 1};
  // Integer division drops the last column or row of an odd side: 33 x 18 becomes 16 x 9.
  Image out{in.width / 2, in.height / 2, {}};
  out.pixels.resize(static_cast<size_t>(out.width) * out.height);
  for (int r = 0; r < out.height; ++r)
    for (int c = 0; c < out.width; ++c) {
      long sum = 0;
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
          // The window covers rows 2r - 2 to 2r + 3, two more than the block on each side. For r =
          // 0 the rows -2 to 3 are read as 0, 0, 0, 1, 2, 3.
          const int y = std::clamp(2 * r - 2 + i, 0, in.height - 1);
          const int x = std::clamp(2 * c - 2 + j, 0, in.width - 1);
          sum += b[i] * b[j] * in.at(y, x);
        }
      out.pixels[static_cast<size_t>(r) * out.width + c] =
          static_cast<unsigned char>((sum + 512) / 1024);
    }
  return out;
}

// The caller owns the framed copy and either frees it with DestFramedImage or attaches it for
// detection.
BAry* Framed(const Image& im) {
  BAry* f = ConsFramedImage(im.width, im.height);
  for (int r = 0; r < im.height; ++r)
    for (int c = 0; c < im.width; ++c) f->row_ptr[r][c] = im.at(r, c);
  return f;
}

TEST(Pyramid, HalvingIsTheBinomialFilterOfEachBlock) {
  // The sizes mix even and odd sides. 2 x 2 and 3 x 9 give levels one pixel wide, where the window
  // is clamped on both sides at once.
  for (auto size : {std::pair<int, int>{7, 5}, {16, 16}, {33, 18}, {2, 2}, {3, 9}}) {
    const Image in = Random(size.first, size.second, 7u + size.first);
    BAry* framed = Framed(in);
    BAry* level = HalveChannel(framed);
    // The source is freed before the level is examined, so the level must have storage of its own.
    DestFramedImage(framed);
    const Image expected = HalveDirect(in);
    ASSERT_EQ(level->cols - 2, expected.width);
    ASSERT_EQ(level->rows - 2, expected.height);
    // The loop includes the frame, which has to be 0 on all four sides of the new level.
    for (int r = -1; r <= expected.height; ++r)
      for (int c = -1; c <= expected.width; ++c) {
        const bool frame = r < 0 || c < 0 || r == expected.height || c == expected.width;
        EXPECT_EQ(level->row_ptr[r][c], frame ? 0 : expected.at(r, c))
            << size.first << "x" << size.second << " at " << r << "," << c;
      }
    DestFramedImage(level);
  }
}

// 64 x 64 goes to 32 and 16 and stops, so 5 octaves still give 3 levels. 31 x 64 would halve to 15
// and keeps one level, and 10 x 4 shows that level 0 exists even when the image itself is below
// the limit. 640 x 480 is limited by the octaves asked for.
TEST(Pyramid, LevelsStopBeforeASideBelowSixteen) {
  struct Case {
    int width, height, octaves, levels;
  } cases[] = {{64, 64, 3, 3}, {64, 64, 5, 3}, {31, 64, 2, 1}, {32, 33, 2, 2},
               {32, 32, 9, 2}, {16, 16, 2, 1}, {10, 4, 3, 1},  {640, 480, 3, 3}};
  for (const Case& c : cases)
    EXPECT_EQ(PyramidLevels(c.width, c.height, c.octaves), c.levels)
        << c.width << "x" << c.height << " octaves " << c.octaves;
}

// Floating-point fields are compared exactly on purpose: the tests that use this ask for the same
// records and not for close ones. id and octave count too, so the order of the records matters.
bool SameRegion(const Region& a, const Region& b) {
  return a.label == b.label && a.parent_label == b.parent_label && a.minimum_int == b.minimum_int &&
         a.maximum_int == b.maximum_int && a.margin == b.margin && a.threshold == b.threshold &&
         a.minimum_pos_x == b.minimum_pos_x && a.minimum_pos_y == b.minimum_pos_y &&
         a.area == b.area && a.border == b.border && a.cx == b.cx && a.cy == b.cy &&
         a.sxx == b.sxx && a.sxy == b.sxy && a.syy == b.syy && a.id == b.id && a.octave == b.octave;
}

bool SameRLE(const RLERegion& a, const RLERegion& b) {
  if (!SameRegion(a, b) || a.rle.size() != b.rle.size()) return false;
  for (size_t i = 0; i < a.rle.size(); ++i)
    if (a.rle[i].row != b.rle[i].row || a.rle[i].col_first != b.rle[i].col_first ||
        a.rle[i].col_last != b.rle[i].col_last)
      return false;
  return true;
}

// The runs of a boundary record are not compared. CoarseBoundariesWithoutRunsAreThoseWithRuns
// looks at them separately.
bool SameBoundary(const BoundaryRegion& a, const BoundaryRegion& b) {
  if (!SameRegion(a, b) || a.extboundary.size() != b.extboundary.size()) return false;
  for (size_t i = 0; i < a.extboundary.size(); ++i)
    if (a.extboundary[i].row != b.extboundary[i].row ||
        a.extboundary[i].col != b.extboundary[i].col)
      return false;
  return true;
}

// Runs the whole detection with one fixed set of parameters, so two results differ only through
// the octaves, output, types or threads given. The output decides which list of each TypeRegions
// is filled, rle or boundary.
std::vector<TypeRegions> Detect(const Image& im, int octaves, RegionOutput output,
                                const std::vector<int>& types = {1, 2}, int threads = 1) {
  PeakletParams params;
  params.min_size = 8;
  params.max_area = 0.25;
  DetectSettings settings;
  settings.output = output;
  settings.threads = threads;
  settings.octaves = octaves;
  return detect(View(im), types, params, settings);
}

TEST(Pyramid, OneOctaveIsTheDetectionOfTheImage) {
  const Image im = Blobs(80, 60, 3);
  PeakletParams params;
  params.min_size = 8;
  params.max_area = 0.25;
  const PeakletImage pixels = {80u, 60u, 1u, im.pixels.data()};
  const auto drivers = getRLEPeaklet(params, pixels, 3);
  const auto types = Detect(im, 1, RegionOutput::RLE);
  ASSERT_EQ(types.size(), 2u);
  // Type 1 is compared with the first list of the drivers and type 2 with the second.
  const std::vector<RLERegion>* expected[2] = {&drivers.first, &drivers.second};
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(types[t].rle.size(), expected[t]->size());
    // Without this, two empty lists would pass the comparison below.
    ASSERT_FALSE(types[t].rle.empty());
    for (size_t i = 0; i < types[t].rle.size(); ++i)
      EXPECT_TRUE(SameRLE(types[t].rle[i], (*expected[t])[i])) << "type " << t + 1 << " #" << i;
  }
}

// With more octaves, the regions of level 0 come first and are those of
// one octave.
TEST(Pyramid, LevelZeroIsTheOneOctaveDetection) {
  // 96 x 80 halves to 48 x 40 and 24 x 20, so three octaves really give three levels.
  const Image im = Blobs(96, 80, 5);
  for (RegionOutput output : {RegionOutput::RLE, RegionOutput::BoundaryEll}) {
    const auto one = Detect(im, 1, output);
    const auto three = Detect(im, 3, output);
    for (size_t t = 0; t < one.size(); ++t) {
      const bool rle = output == RegionOutput::RLE;
      const size_t n = rle ? one[t].rle.size() : one[t].boundary.size();
      const size_t m = rle ? three[t].rle.size() : three[t].boundary.size();
      ASSERT_GT(m, n) << "the coarse levels add regions";
      for (size_t i = 0; i < n; ++i)
        EXPECT_TRUE(rle ? SameRLE(one[t].rle[i], three[t].rle[i])
                        : SameBoundary(one[t].boundary[i], three[t].boundary[i]));
      // Whatever follows the first n records must come from the two coarse levels, so no region of
      // level 0 may be appended late.
      for (size_t i = n; i < m; ++i) {
        const int octave = rle ? three[t].rle[i].octave : three[t].boundary[i].octave;
        EXPECT_TRUE(octave == 1 || octave == 2) << octave;
      }
    }
  }
}

// The pixels of a region of level k: the 4-connected component of its root
// at its level on the level's channel (made by HalveDirect), each pixel
// blown up to its 2^k x 2^k block.
std::set<std::pair<int, int>> BlockPixels(const std::vector<Image>& levels, const Region& r,
                                          bool bright, int image_width) {
  // s is the side of the block that one pixel of level k covers in the image, for example 4 for k
  // = 2.
  const int k = r.octave, s = 1 << k;
  const Image& level = levels[k];
  // The root is stored as an index into the framed image, (row + 1) * (width + 2) + column + 1.
  // With width 101, index 522 is row 522 / 103 - 1 = 4 and column 522 % 103 - 1 = 6. On level 1
  // that is pixel (2, 3).
  const int root_r = (r.minimum_pos_x / (image_width + 2) - 1) / s;
  const int root_c = (r.minimum_pos_x % (image_width + 2) - 1) / s;
  // Bright regions are filled on the inverted channel, so the threshold is inverted as well: 200
  // becomes 55, and the test "at or below" serves both polarities.
  const int t = bright ? 255 - r.threshold : r.threshold;
  auto value = [&](int y, int x) { return bright ? 255 - level.at(y, x) : level.at(y, x); };
  std::set<std::pair<int, int>> seen{{root_r, root_c}}, out;
  std::vector<std::pair<int, int>> stack{{root_r, root_c}};
  EXPECT_LE(value(root_r, root_c), t);
  while (!stack.empty()) {
    auto [y, x] = stack.back();
    stack.pop_back();
    for (int i = 0; i < s; ++i)
      for (int j = 0; j < s; ++j) out.insert({s * y + i, s * x + j});
    const int dy[4] = {-1, 1, 0, 0}, dx[4] = {0, 0, -1, 1};
    for (int d = 0; d < 4; ++d) {
      const int ny = y + dy[d], nx = x + dx[d];
      if (ny < 0 || nx < 0 || ny >= level.height || nx >= level.width) continue;
      // A pixel is marked when it is pushed, not when it is popped, so none enters the stack
      // twice. The grey test comes first, which keeps rejected pixels out of the set.
      if (value(ny, nx) > t || !seen.insert({ny, nx}).second) continue;
      stack.push_back({ny, nx});
    }
  }
  return out;
}

// Recomputes area, centre and second moments from a set of pixels, which must not be empty. The
// block functions include at least the root, so their result meets this.
void ExpectMomentsOf(const std::set<std::pair<int, int>>& pixels, const Region& r) {
  double sx = 0, sy = 0;
  // Pixel centres lie at half coordinates: pixel (0, 0) counts as the point (0.5, 0.5).
  for (auto [y, x] : pixels) sx += x + 0.5, sy += y + 0.5;
  const double n = static_cast<double>(pixels.size());
  const double cx = sx / n, cy = sy / n;
  double xx = 0, xy = 0, yy = 0;
  for (auto [y, x] : pixels) {
    const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
    xx += dx * dx, xy += dx * dy, yy += dy * dy;
  }
  EXPECT_EQ(r.area, static_cast<int>(pixels.size()));
  EXPECT_NEAR(r.cx, cx, 1e-9 * (1 + cx));
  EXPECT_NEAR(r.cy, cy, 1e-9 * (1 + cy));
  // The 1/12 is the variance of a unit square, since a pixel counts as an area and not as a point.
  // A 2 x 2 block has 0.25 + 1/12 = 1/3, the variance of a square of side 2. The mixed moment has
  // no such term.
  EXPECT_NEAR(r.sxx, xx / n + 1.0 / 12, 1e-7 * (1 + r.sxx));
  EXPECT_NEAR(r.sxy, xy / n, 1e-7 * (1 + std::fabs(r.sxx)));
  EXPECT_NEAR(r.syy, yy / n + 1.0 / 12, 1e-7 * (1 + r.syy));
}

// Odd sizes: the last column and row of a level belong to no block.
TEST(Pyramid, CoarseRegionsAreTheirBlocksInTheImage) {
  // 101 x 83 halves to 50 x 41 and then to 25 x 20, so both steps drop a column or a row of an odd
  // side.
  const Image im = Blobs(101, 83, 11);
  std::vector<Image> levels{im};
  for (int k = 1; k < 3; ++k) levels.push_back(HalveDirect(levels.back()));
  const auto rle = Detect(im, 3, RegionOutput::RLE);
  const auto ell = Detect(im, 3, RegionOutput::BoundaryEll);
  int coarse = 0;
  for (size_t t = 0; t < rle.size(); ++t) {
    // Both outputs must list the same regions in the same order, because the loop below pairs them
    // by index.
    ASSERT_EQ(rle[t].rle.size(), ell[t].boundary.size());
    for (size_t i = 0; i < rle[t].rle.size(); ++i) {
      const RLERegion& r = rle[t].rle[i];
      const BoundaryRegion& b = ell[t].boundary[i];
      ASSERT_EQ(r.octave, b.octave);
      if (r.octave == 0) continue;
      ++coarse;
      const auto pixels = BlockPixels(levels, r, rle[t].bright, im.width);
      // Collected in a set, so the comparison depends on the pixels covered and not on how they
      // are split into runs.
      std::set<std::pair<int, int>> runs;
      for (const RLEItem& run : r.rle)
        for (int c = run.col_first; c <= run.col_last; ++c) {
          EXPECT_TRUE(run.row >= 0 && run.row < im.height && c >= 0 && c < im.width);
          runs.insert({run.row, c});
        }
      EXPECT_EQ(runs, pixels) << "type " << rle[t].type << " #" << i;
      ExpectMomentsOf(pixels, r);
      ExpectMomentsOf(pixels, b);
      // The outside pixels of the blocks, once per crack, in raster order.
      std::vector<std::pair<int, int>> cracks;
      // An outside pixel is listed once for each region pixel it touches by a side. One in a
      // corner notch of the region appears twice, so a set would lose the count.
      for (auto [y, x] : pixels) {
        const int dy[4] = {-1, 1, 0, 0}, dx[4] = {0, 0, -1, 1};
        for (int d = 0; d < 4; ++d)
          if (!pixels.count({y + dy[d], x + dx[d]})) cracks.push_back({y + dy[d], x + dx[d]});
      }
      // Pairs compare by row and then by column, so sorting yields the raster order that the
      // record promises.
      std::sort(cracks.begin(), cracks.end());
      std::vector<std::pair<int, int>> ext;
      for (const BoundaryPoint& p : b.extboundary) ext.push_back({p.row, p.col});
      EXPECT_EQ(ext, cracks) << "type " << rle[t].type << " #" << i;
      // The border field is the length of the outline in cracks: a single pixel would have 4, its
      // 2 x 2 block 8.
      EXPECT_EQ(b.border, static_cast<int>(cracks.size()));
    }
  }
  // Guards against a test that passes because hardly any coarse region was found.
  EXPECT_GT(coarse, 5);
}

// A dark ellipse drawn at twice the size, found on level 1, is the ellipse
// found on level 0 of the small drawing, scaled by 2 (within what the
// filter blurs at its edge).
TEST(Pyramid, LevelOneOfATwiceLargerBlobIsTheBlob) {
  // The ellipse has centre (30, 26) and half axes 11 and 6, all multiplied by the scale. At scale
  // 2 they are (60, 52), 22 and 12.
  auto draw = [](int size, double scale) {
    Image im{size, size, std::vector<unsigned char>(static_cast<size_t>(size) * size, 200)};
    for (int r = 0; r < size; ++r)
      for (int c = 0; c < size; ++c) {
        const double dx = (c + 0.5 - 30 * scale) / (11 * scale);
        const double dy = (r + 0.5 - 26 * scale) / (6 * scale);
        if (dx * dx + dy * dy <= 1) im.pixels[static_cast<size_t>(r) * size + c] = 50;
      }
    return im;
  };
  const Image small = draw(64, 1), large = draw(128, 2);
  PeakletParams params;
  params.min_size = 8;
  params.max_area = 0.5;
  std::vector<RLERegion> found_small, found_level;
  {
    // The image has to be attached before the regions are asked for, and peakletCleanup ends its
    // use before the next one is attached.
    peakletAttachImage(params, Framed(small));
    peakletRLERegions(params, false, found_small);
    peakletCleanup(false);
  }
  {
    BAry* full = Framed(large);
    peakletAttachImage(params, HalveChannel(full));
    // The full image is freed here as it was never attached. The halved one is the image that is
    // detected.
    DestFramedImage(full);
    peakletRLERegions(params, false, found_level);
    peakletCleanup(false);
  }
  ASSERT_EQ(found_small.size(), 1u);
  // The blurred edge adds a less stable region about the blob.
  ASSERT_GE(found_level.size(), 1u);
  // Takes the first record in the order of the records' own operator<, as the blurred edge may
  // have added others.
  RLERegion r = *std::min_element(found_level.begin(), found_level.end());
  // Turns the record of level 1, 64 pixels wide, into the coordinates of the 128 pixel wide image
  // and sets its octave.
  ScaleToImage(r, 1, 64, 128);
  const RLERegion& s = found_small[0];
  EXPECT_EQ(r.octave, 1);
  // Doubling the size multiplies the centre by 2 and both area and second moments by 4. The wide
  // tolerances allow for the pixels that the blur moves across the edge.
  EXPECT_NEAR(r.cx, 2 * s.cx, 0.5);
  EXPECT_NEAR(r.cy, 2 * s.cy, 0.5);
  EXPECT_NEAR(r.area, 4.0 * s.area, 0.1 * 4 * s.area);
  EXPECT_NEAR(r.sxx, 4 * s.sxx, 0.1 * 4 * s.sxx);
  EXPECT_NEAR(r.syy, 4 * s.syy, 0.1 * 4 * s.syy);
  EXPECT_NEAR(r.sxy, 4 * s.sxy, 0.05 * 4 * s.sxx);
  // Detected at two octaves, the large drawing's level 1 repeats its level 0.
  const auto both = Detect(large, 2, RegionOutput::RLE, {1});
  for (const RLERegion& x : both[0].rle) EXPECT_EQ(x.octave, 0);
}

// Sets just the centre and the second moments, the fields an ellipse is made of. The others keep
// their defaults.
Region Ellipse(double cx, double cy, double sxx, double sxy, double syy) {
  Region r;
  r.cx = cx, r.cy = cy, r.sxx = sxx, r.sxy = sxy, r.syy = syy;
  return r;
}

// The overlap error by counting the points of a fine grid over both
// ellipses.
double GridError(const Region& a, const Region& b) {
  // Gives the matrix of the ellipse as the inverse of 4k times the second moments. With k = 1 and
  // sxx = 9 alone on its axis, the half axis is 2 * 3 = 6. The moments must have a nonzero
  // determinant, or the division fails.
  auto inverse = [](const Region& r, double k, double e[3]) {
    const double det = 16 * k * k * (r.sxx * r.syy - r.sxy * r.sxy);
    e[0] = 4 * k * r.syy / det, e[1] = -4 * k * r.sxy / det, e[2] = 4 * k * r.sxx / det;
  };
  const double k = 1;
  double ea[3], eb[3];
  inverse(a, k, ea);
  inverse(b, k, eb);
  // Twice the largest half extent of either ellipse along an axis, so that the grid surely covers
  // both. For sxx = 9 as the largest moment this is 12.
  const double reach = 2 * std::sqrt(k) * 2 * std::sqrt(std::max({a.sxx, a.syy, b.sxx, b.syy}));
  const double x0 = std::min(a.cx, b.cx) - reach, y0 = std::min(a.cy, b.cy) - reach;
  const double x1 = std::max(a.cx, b.cx) + reach, y1 = std::max(a.cy, b.cy) + reach;
  // 1500 x 1500 sample points, placed at the centres of their cells. This is accurate enough for
  // the tolerance of 0.005 that the caller applies.
  const int n = 1500;
  long both = 0, either = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double x = x0 + (x1 - x0) * (j + 0.5) / n, y = y0 + (y1 - y0) * (i + 0.5) / n;
      auto in = [&](const Region& r, const double* e) {
        const double dx = x - r.cx, dy = y - r.cy;
        return e[0] * dx * dx + 2 * e[1] * dx * dy + e[2] * dy * dy <= 1;
      };
      const bool ia = in(a, ea), ib = in(b, eb);
      both += ia && ib, either += ia || ib;
    }
  // One minus intersection over union: 0 for equal ellipses and 1 for ellipses that share no
  // sample point.
  return 1 - double(both) / double(either);
}

TEST(Pyramid, OverlapErrorOfHandMadePairs) {
  struct Case {
    Region coarse, fine;
    bool duplicate;
  } cases[] = {
      {Ellipse(50, 50, 9, 0, 4), Ellipse(50, 50, 9, 0, 4), true},
      {Ellipse(50, 50, 9, 0, 4), Ellipse(50, 50, 9 * 1.21, 0, 4 * 1.21), true},   // error 0.17
      {Ellipse(50, 50, 9, 0, 4), Ellipse(50, 50, 9 * 2.25, 0, 4 * 2.25), false},  // 0.56
      {Ellipse(50, 50, 16, 0, 1), Ellipse(50, 50, 1, 0, 16), false},              // crossed
      {Ellipse(50, 50, 9, 0, 4), Ellipse(50, 50, 4, 0, 9), false},    // crossed, error 0.40
      {Ellipse(50, 50, 9, 0, 4), Ellipse(51.2, 50, 9, 0, 4), true},   // error 0.26
      {Ellipse(50, 50, 9, 0, 4), Ellipse(52.5, 50, 9, 0, 4), false},  // error 0.52
      {Ellipse(50, 50, 9, 2, 4), Ellipse(50.5, 50.3, 9, 2, 4), true},
      {Ellipse(50, 50, 9, 0, 4), Ellipse(58, 50, 9, 0, 4), false},  // a diameter apart
      {Ellipse(500, 50, 900, 0, 400), Ellipse(505, 50, 900, 0, 400), true},
      {Ellipse(50, 50, 1, 0, 1), Ellipse(50, 50, 0, 0, 0), false},  // no ellipse
  };
  // The pairs bracket the limit from both sides, with noted errors of 0.26 for a duplicate and
  // 0.40 for a pair that is none.
  for (const Case& c : cases) {
    const double error = OverlapError(c.coarse, c.fine);
    EXPECT_EQ(error < MAX_DUPLICATE_ERROR, c.duplicate) << error << " " << (&c - cases);
    // The pair without an ellipse is skipped, as GridError would divide by a zero determinant.
    if (c.fine.sxx > 0) {
      EXPECT_NEAR(error, GridError(c.coarse, c.fine), 0.005);
    }
  }
  // The ellipses are concentric and the smaller lies inside the larger, so the error is one minus
  // the ratio of their areas. The moments grow by 1.21 and so does the area, which gives 1 - 1 /
  // 1.21 = 0.174.
  EXPECT_NEAR(OverlapError(cases[1].coarse, cases[1].fine), 1 - 1 / 1.21, 1e-3);
}

TEST(Pyramid, CoarseRegionsRepeatingFinerOnesAreDropped) {
  // Assigns the Region part of the record as a whole and sets the octave afterwards, since the
  // assignment would overwrite it.
  auto record = [](double cx, double cy, double sxx, double syy, int octave) {
    RLERegion r;
    static_cast<Region&>(r) = Ellipse(cx, cy, sxx, 0, syy);
    r.octave = octave;
    return r;
  };
  std::vector<RLERegion> out = {record(20, 20, 9, 4, 0), record(80, 30, 16, 16, 0)};
  // The first and the last repeat a finer region closely and must go. The second lies where no
  // finer one is. The third shares its centre with a finer region but has four times its area, an
  // error of 0.75, so it stays.
  std::vector<RLERegion> coarse = {record(20.2, 20.1, 9.5, 4.2, 1), record(50, 50, 9, 4, 1),
                                   record(80, 30, 64, 64, 1), record(80.3, 30, 16.5, 16, 1)};
  AppendNewRegions(out, coarse);
  ASSERT_EQ(out.size(), 4u);
  // The kept records follow the finer ones in their own order, with the dropped ones leaving no
  // gap.
  EXPECT_EQ(out[2].cx, 50);
  EXPECT_EQ(out[3].sxx, 64);
  // Two coarse regions that repeat each other but no finer one both stay.
  std::vector<RLERegion> more = {record(120, 30, 9, 4, 2), record(120, 30, 9, 4, 2)};
  AppendNewRegions(out, more);
  EXPECT_EQ(out.size(), 6u);
}

TEST(Pyramid, BadOctavesAreRefusedAndSmallImagesClipped) {
  const Image im = Blobs(40, 24, 2);
  for (int octaves : {0, -1, -100}) {
    try {
      Detect(im, octaves, RegionOutput::RLE);
      ADD_FAILURE() << octaves;
    } catch (const PeakletError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Octaves " + std::to_string(octaves) + " is not a level count of 1 or more.");
    }
    // A refused call must leave no image attached in the thread's state, or a later detection
    // would start from it.
    EXPECT_EQ(g_preprocessed_image, nullptr);
  }
  // A mask is taken with octaves: an all-ones one detects what no mask does.
  const Image large = Blobs(90, 70, 2);
  // With every pixel inside, the masked path must reach the same records as the path without a
  // mask, down to the last bit.
  const std::vector<unsigned char> inside(large.pixels.size(), 1);
  ImageView masked = View(large);
  masked.mask = inside.data();
  DetectSettings settings;
  settings.octaves = 2;
  PeakletParams params;
  params.min_size = 8;
  params.max_area = 0.25;
  const auto with_mask = detect(masked, {1, 2}, params, settings);
  const auto without = Detect(large, 2, RegionOutput::RLE);
  ASSERT_EQ(with_mask.size(), without.size());
  for (size_t t = 0; t < without.size(); ++t) {
    ASSERT_EQ(with_mask[t].rle.size(), without[t].rle.size());
    for (size_t i = 0; i < without[t].rle.size(); ++i)
      EXPECT_TRUE(SameRLE(with_mask[t].rle[i], without[t].rle[i]));
  }
  EXPECT_EQ(g_preprocessed_image, nullptr);
  // 24 rows halve to 12: one level only, whatever is asked.
  const auto one = Detect(im, 1, RegionOutput::RLE), many = Detect(im, 6, RegionOutput::RLE);
  for (size_t t = 0; t < one.size(); ++t) {
    ASSERT_EQ(one[t].rle.size(), many[t].rle.size());
    for (size_t i = 0; i < one[t].rle.size(); ++i)
      EXPECT_TRUE(SameRLE(one[t].rle[i], many[t].rle[i]));
  }
}

TEST(Pyramid, RecordsAreTheSameOnAnyThreadCount) {
  const Image im = Blobs(120, 90, 9);
  // Four types in one call give the threads several passes to share, so the order in which these
  // finish could show in the records if it mattered.
  const std::vector<int> types = {1, 2, 3, 4};
  for (RegionOutput output : {RegionOutput::RLE, RegionOutput::BoundaryEll}) {
    const auto one = Detect(im, 3, output, types, 1);
    // Each count is compared with the result of one thread, field by field and in the same order.
    for (int threads : {2, 3, 8}) {
      const auto many = Detect(im, 3, output, types, threads);
      ASSERT_EQ(one.size(), many.size());
      for (size_t t = 0; t < one.size(); ++t) {
        ASSERT_EQ(one[t].rle.size(), many[t].rle.size());
        ASSERT_EQ(one[t].boundary.size(), many[t].boundary.size());
        for (size_t i = 0; i < one[t].rle.size(); ++i)
          EXPECT_TRUE(SameRLE(one[t].rle[i], many[t].rle[i]));
        for (size_t i = 0; i < one[t].boundary.size(); ++i)
          EXPECT_TRUE(SameBoundary(one[t].boundary[i], many[t].boundary[i]));
      }
    }
  }
}

// A mask of an image's size, row by row, nonzero inside.
typedef std::vector<unsigned char> Mask;

// The mask of level k + 1 by its rule: a pixel is inside when the 6 x 6
// pixels of level k that its filter reads (edge pixels repeated) all are.
Mask HalveMaskDirect(const Mask& in, int width, int height) {
  // The sizes round down as in HalveDirect, so a halved mask fits the halved image of the same
  // level.
  const int w = width / 2, h = height / 2;
  Mask out(static_cast<size_t>(w) * h, 0);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      bool all = true;
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
          const int y = std::clamp(2 * r - 2 + i, 0, height - 1);
          const int x = std::clamp(2 * c - 2 + j, 0, width - 1);
          // One outside pixel excludes every coarse pixel whose window reads it. Windows are 6
          // wide and step by 2, so row 10 is read for the coarse rows 4, 5 and 6, and holes grow
          // from level to level.
          all = all && in[static_cast<size_t>(y) * width + x] != 0;
        }
      out[static_cast<size_t>(r) * w + c] = all;
    }
  return out;
}

// Random discs inside, random square holes out of them.
Mask Discs(int width, int height, unsigned seed) {
  // As in Blobs, the sequence of draws fixes the mask for a seed, so its order must be kept.
  std::mt19937 rng(seed);
  Mask m(static_cast<size_t>(width) * height, 0);
  auto paint = [&](int count, int radius, bool value, bool square) {
    for (int b = 0; b < count; ++b) {
      // The radius runs from 2 to radius + 1. The argument must be at least 1 because of the
      // remainder, which the smallest side used here, 2, still meets after halving.
      const int cx = rng() % width, cy = rng() % height, rad = 2 + rng() % radius;
      for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
          const int dx = c - cx, dy = r - cy;
          const bool in =
              square ? std::max(std::abs(dx), std::abs(dy)) <= rad : dx * dx + dy * dy <= rad * rad;
          if (in) m[static_cast<size_t>(r) * width + c] = value;
        }
    }
  };
  // The discs are painted first. In the other order they would fill the holes again.
  paint(6, std::min(width, height) / 2, true, false);
  paint(8, 4, false, true);
  return m;
}

TEST(Pyramid, HalvedMaskIsInsideWhereTheFilterReadsOnlyInside) {
  for (auto size : {std::pair<int, int>{7, 5}, {16, 16}, {33, 18}, {2, 2}, {3, 9}, {64, 41}}) {
    const int w = size.first, h = size.second;
    for (unsigned seed = 0; seed < 4; ++seed) {
      Mask mask = Discs(w, h, seed * 31 + w);
      // The last seed uses a full mask. Its halved mask must be full as well, which fails if
      // pixels beyond the edge are taken as outside instead of repeated.
      if (seed == 3) mask.assign(mask.size(), 1);
      s_pass_mask framed, half;
      FramePassMask(mask.data(), w, w, h, framed);
      HalveMask(framed, half);
      const Mask expected = HalveMaskDirect(mask, w, h);
      ASSERT_EQ(half.width, w / 2);
      ASSERT_EQ(half.height, h / 2);
      // The halved mask is framed like an image, with one extra element on every side that counts
      // as outside.
      ASSERT_EQ(half.inside.size(), static_cast<size_t>(w / 2 + 2) * (h / 2 + 2));
      for (int r = -1; r <= h / 2; ++r)
        for (int c = -1; c <= w / 2; ++c) {
          const bool frame = r < 0 || c < 0 || r == h / 2 || c == w / 2;
          const unsigned char want = frame ? 0 : expected[static_cast<size_t>(r) * (w / 2) + c];
          // The first element of the vector is the frame's corner (-1, -1), so both coordinates
          // are shifted by one.
          EXPECT_EQ(half.inside[(r + 1) * (w / 2 + 2) + c + 1], want)
              << w << "x" << h << " seed " << seed << " at " << r << "," << c;
        }
    }
  }
}

// Uses the same parameters as Detect, so masked and unmasked results can be compared. The mask is
// borrowed and must have one element per pixel of the image.
std::vector<TypeRegions> DetectMasked(const Image& im, const Mask& mask, int octaves,
                                      RegionOutput output, int threads = 1) {
  PeakletParams params;
  params.min_size = 8;
  params.max_area = 0.25;
  DetectSettings settings;
  settings.output = output;
  settings.threads = threads;
  settings.octaves = octaves;
  ImageView view = View(im);
  view.mask = mask.data();
  return detect(view, {1, 2}, params, settings);
}

// The masked pixels of a region of level k: the 4-connected component of
// its root among the level's masked pixels at or below its threshold, on
// the level's channel and mask as their rules make them, each pixel blown
// up to its block.
std::set<std::pair<int, int>> MaskedBlockPixels(const std::vector<Image>& levels,
                                                const std::vector<Mask>& masks, const Region& r,
                                                bool bright, int image_width) {
  // The walk is that of BlockPixels with one more condition: a pixel outside the level's mask
  // neither belongs to the region nor connects two parts of it.
  const int k = r.octave, s = 1 << k;
  const Image& level = levels[k];
  const Mask& mask = masks[k];
  auto in = [&](int y, int x) { return mask[static_cast<size_t>(y) * level.width + x] != 0; };
  const int root_r = (r.minimum_pos_x / (image_width + 2) - 1) / s;
  const int root_c = (r.minimum_pos_x % (image_width + 2) - 1) / s;
  const int t = bright ? 255 - r.threshold : r.threshold;
  auto value = [&](int y, int x) { return bright ? 255 - level.at(y, x) : level.at(y, x); };
  std::set<std::pair<int, int>> seen{{root_r, root_c}}, out;
  std::vector<std::pair<int, int>> stack{{root_r, root_c}};
  EXPECT_TRUE(in(root_r, root_c));
  EXPECT_LE(value(root_r, root_c), t);
  while (!stack.empty()) {
    auto [y, x] = stack.back();
    stack.pop_back();
    for (int i = 0; i < s; ++i)
      for (int j = 0; j < s; ++j) out.insert({s * y + i, s * x + j});
    const int dy[4] = {-1, 1, 0, 0}, dx[4] = {0, 0, -1, 1};
    for (int d = 0; d < 4; ++d) {
      const int ny = y + dy[d], nx = x + dx[d];
      // This test has to come first, since neither the mask nor the pixel lookup checks its range.
      if (ny < 0 || nx < 0 || ny >= level.height || nx >= level.width) continue;
      if (!in(ny, nx) || value(ny, nx) > t || !seen.insert({ny, nx}).second) continue;
      stack.push_back({ny, nx});
    }
  }
  return out;
}

// Every coarse region of a masked pyramid is the masked flood fill of its
// level, lies inside the caller's mask, and has the moments and boundary of
// its blocks; and a level's regions are those of the level detected on its
// own with its mask, less those that repeat a finer region.
TEST(Pyramid, MaskedCoarseRegionsAreTheMaskedFloodFillOfTheirLevel) {
  const Image im = Blobs(101, 83, 11);
  const Mask mask = Discs(101, 83, 5);
  std::vector<Image> levels{im};
  std::vector<Mask> masks{mask};
  for (int k = 1; k < 3; ++k) {
    // The mask is halved before the level is added, because it needs the size of the level it is
    // made from. In the other order levels.back() would already be the smaller image.
    masks.push_back(HalveMaskDirect(masks.back(), levels.back().width, levels.back().height));
    levels.push_back(HalveDirect(levels.back()));
  }
  const auto rle = DetectMasked(im, mask, 3, RegionOutput::RLE);
  const auto ell = DetectMasked(im, mask, 3, RegionOutput::BoundaryEll);
  int coarse = 0;
  for (size_t t = 0; t < rle.size(); ++t) {
    ASSERT_EQ(rle[t].rle.size(), ell[t].boundary.size());
    for (size_t i = 0; i < rle[t].rle.size(); ++i) {
      const RLERegion& r = rle[t].rle[i];
      const BoundaryRegion& b = ell[t].boundary[i];
      std::set<std::pair<int, int>> runs;
      for (const RLEItem& run : r.rle)
        for (int c = run.col_first; c <= run.col_last; ++c) {
          ASSERT_TRUE(run.row >= 0 && run.row < im.height && c >= 0 && c < im.width);
          // The caller's full-size mask is checked for every level. A coarse pixel is inside only
          // when its whole window was, so its block cannot reach outside.
          EXPECT_TRUE(mask[static_cast<size_t>(run.row) * im.width + c]) << run.row << "," << c;
          runs.insert({run.row, c});
        }
      // Regions of level 0 have been checked against the mask above and need no blocks.
      if (r.octave == 0) continue;
      ++coarse;
      const auto pixels = MaskedBlockPixels(levels, masks, r, rle[t].bright, im.width);
      EXPECT_EQ(runs, pixels) << "type " << rle[t].type << " #" << i;
      ExpectMomentsOf(pixels, r);
      ExpectMomentsOf(pixels, b);
      std::vector<std::pair<int, int>> cracks;
      // The mask plays no part in the outline: a neighbour outside the mask is an outside pixel
      // like one above the threshold.
      for (auto [y, x] : pixels) {
        const int dy[4] = {-1, 1, 0, 0}, dx[4] = {0, 0, -1, 1};
        for (int d = 0; d < 4; ++d)
          if (!pixels.count({y + dy[d], x + dx[d]})) cracks.push_back({y + dy[d], x + dx[d]});
      }
      std::sort(cracks.begin(), cracks.end());
      std::vector<std::pair<int, int>> ext;
      for (const BoundaryPoint& p : b.extboundary) ext.push_back({p.row, p.col});
      EXPECT_EQ(ext, cracks) << "type " << rle[t].type << " #" << i;
    }
  }
  EXPECT_GT(coarse, 5);
  // Level by level against the level detected alone with its mask.
  for (size_t t = 0; t < rle.size(); ++t) {
    // Builds the expected list from separate detections: each level is detected as an image of its
    // own, scaled, and filtered against the finer levels.
    std::vector<RLERegion> expected;
    for (int k = 0; k < 3; ++k) {
      auto alone = DetectMasked(levels[k], masks[k], 1, RegionOutput::RLE)[t].rle;
      // Scaling comes before the comparison, because OverlapError needs both regions in the
      // coordinates of the same image.
      for (RLERegion& a : alone)
        if (k > 0) ScaleToImage(a, k, levels[k].width, im.width);
      // Fixed before the level's own regions are added, so these are compared with finer levels
      // alone and do not remove each other.
      const size_t finer = expected.size();
      for (RLERegion& a : alone) {
        bool repeats = false;
        for (size_t j = 0; j < finer && !repeats; ++j)
          repeats = OverlapError(a, expected[j]) < MAX_DUPLICATE_ERROR;
        if (!repeats) expected.push_back(a);
      }
    }
    ASSERT_EQ(rle[t].rle.size(), expected.size()) << "type " << rle[t].type;
    for (size_t i = 0; i < expected.size(); ++i) {
      // Ids are positions in the final list. Those from the separate detections count per level
      // and include the dropped regions.
      expected[i].id = static_cast<int>(i);
      EXPECT_TRUE(SameRLE(rle[t].rle[i], expected[i])) << "type " << rle[t].type << " #" << i;
    }
  }
}

// What lies outside the mask, at any level, changes nothing; nor do the
// thread count and the output.
TEST(Pyramid, PixelsOutsideTheMaskDoNotChangeAMaskedPyramid) {
  const Mask mask = Discs(120, 90, 5);
  const Image im = Blobs(120, 90, 9);
  // A copy that agrees with the original inside the mask and holds noise outside. The noise could
  // reach a coarse pixel only through a window that crosses the mask's edge, and such pixels are
  // outside the coarse mask.
  Image other = im;
  std::mt19937 rng(4);
  for (size_t i = 0; i < other.pixels.size(); ++i)
    if (!mask[i]) other.pixels[i] = static_cast<unsigned char>(rng() % 256);
  for (RegionOutput output : {RegionOutput::RLE, RegionOutput::BoundaryEll}) {
    const auto one = DetectMasked(im, mask, 3, output);
    int coarse = 0;
    for (const TypeRegions& t : one) {
      for (const RLERegion& r : t.rle) coarse += r.octave > 0;
      for (const BoundaryRegion& r : t.boundary) coarse += r.octave > 0;
    }
    // Enough coarse regions are needed for the comparison to say anything about the halved masks.
    EXPECT_GT(coarse, 5);
    // One thread is included, so a difference caused by the pixels can be told from one caused by
    // the threads.
    for (int threads : {1, 3, 8}) {
      const auto many = DetectMasked(other, mask, 3, output, threads);
      ASSERT_EQ(one.size(), many.size());
      for (size_t t = 0; t < one.size(); ++t) {
        ASSERT_EQ(one[t].rle.size(), many[t].rle.size()) << threads;
        ASSERT_EQ(one[t].boundary.size(), many[t].boundary.size()) << threads;
        for (size_t i = 0; i < one[t].rle.size(); ++i)
          EXPECT_TRUE(SameRLE(one[t].rle[i], many[t].rle[i])) << threads << " #" << i;
        for (size_t i = 0; i < one[t].boundary.size(); ++i)
          EXPECT_TRUE(SameBoundary(one[t].boundary[i], many[t].boundary[i])) << threads;
      }
    }
  }
}

// Boundary records keep no runs: their coarse boundaries are rebuilt from
// the level's pixels alone, and equal those of the records that keep runs.
TEST(Pyramid, CoarseBoundariesWithoutRunsAreThoseWithRuns) {
  const Image im = Blobs(101, 83, 11);
  const Mask mask = Discs(101, 83, 5);
  // Runs once with everything inside and once with a real mask. The cast gives both list elements
  // one type, which the loop needs to deduce the list.
  for (const Mask* m : {static_cast<const Mask*>(nullptr), &mask}) {
    const Mask ones(im.pixels.size(), 1);
    const Mask& use = m ? *m : ones;
    const auto ell = DetectMasked(im, use, 3, RegionOutput::BoundaryEll);
    const auto plain = DetectMasked(im, use, 3, RegionOutput::Boundary);
    int compared = 0;
    for (size_t t = 0; t < ell.size(); ++t)
      for (const BoundaryRegion& e : ell[t].boundary) {
        if (e.octave == 0) continue;
        // The two outputs are not paired by index. Octave, root, threshold and area pick out the
        // matching record.
        const BoundaryRegion* same = nullptr;
        for (const BoundaryRegion& b : plain[t].boundary)
          if (b.octave == e.octave && b.minimum_pos_x == e.minimum_pos_x &&
              b.threshold == e.threshold && b.area == e.area)
            same = &b;
        ASSERT_NE(same, nullptr);
        // Shows that the record really has no runs, so its boundary cannot have been made from
        // them.
        EXPECT_TRUE(same->rle.empty());
        ASSERT_EQ(same->extboundary.size(), e.extboundary.size());
        for (size_t i = 0; i < e.extboundary.size(); ++i) {
          EXPECT_EQ(same->extboundary[i].row, e.extboundary[i].row);
          EXPECT_EQ(same->extboundary[i].col, e.extboundary[i].col);
        }
        ++compared;
      }
    EXPECT_GT(compared, 5);
  }
}

// A coarse record whose root pixel, scaled, has no index in the image's
// frame is refused with the pixel, not wrapped.
TEST(Pyramid, ScaledRootPixelsWithoutAnIndexAreRefused) {
  // The image is 536870912 pixels wide and level 1 half of that. The record needs no pixels, so no
  // such image is allocated.
  const int image_width = 1 << 29, level_width = image_width >> 1;
  RLERegion r;
  // The root (268435455, 3) scales to (536870910, 6). Its index would be 7 * 536870914 + 536870911
  // = 4294967309, more than an int holds. In 32 bits it would wrap to 13.
  SetRootPixel(r, level_width - 1, 3, level_width);
  const int before = r.minimum_pos_x;
  try {
    ScaleToImage(r, 1, level_width, image_width);
    ADD_FAILURE() << "the root pixel's index wrapped to " << r.minimum_pos_x;
  } catch (const PeakletError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The root pixel (536870910, 6) of a region has no index in an image "
              "536870912 pixels wide.");
  }
  // The refusal comes before the record is changed, so the caller keeps the root of the level.
  EXPECT_EQ(r.minimum_pos_x, before);
  // One row up the index fits.
  RLERegion fits;
  // From row 0 the index is 536870914 + 536870911 = 1073741825, which is below 2^31.
  SetRootPixel(fits, level_width - 1, 0, level_width);
  ScaleToImage(fits, 1, level_width, image_width);
  EXPECT_EQ(RootPixel(fits, image_width).x, image_width - 2);
  EXPECT_EQ(RootPixel(fits, image_width).y, 0);
}

// A masked pyramid of several types on one channel (each level its own
// channel and halved mask, its types sharing it): run at once on several
// threads, every type gets the records it gets detected alone on one thread,
// extrema replaced under its level's mask.
TEST(Pyramid, TypesSharingAChannelOfAMaskedPyramidAreThoseDetectedAlone) {
  const Mask mask = Discs(120, 90, 11);
  const Image im = Blobs(120, 90, 13);
  ImageView view = View(im);
  view.mask = mask.data();
  PeakletParams params;
  params.min_size = 8;
  params.max_area = 0.25;
  // Replacing extrema needs the pixels of each level's channel together with that level's mask, so
  // a mix-up among types that share the channel would show in the records.
  params.replace_with_ext = true;
  const std::vector<int> types = {1, 2, 9, 10};  // one intensity channel
  for (int octaves : {2, 3})
    for (RegionOutput output : {RegionOutput::RLE, RegionOutput::BoundaryEll}) {
      DetectSettings settings;
      settings.output = output;
      settings.octaves = octaves;
      settings.threads = 1;
      std::vector<TypeRegions> alone;
      // Each type runs in a call of its own on one thread. This reference shares no channel with
      // another type.
      for (int id : types) alone.push_back(detect(view, {id}, params, settings)[0]);
      int coarse = 0;
      for (const TypeRegions& t : alone) {
        for (const RLERegion& r : t.rle) coarse += r.octave > 0;
        for (const BoundaryRegion& r : t.boundary) coarse += r.octave > 0;
      }
      EXPECT_GT(coarse, 5) << octaves;
      // One thread is tried too: there the types share the channel but run without concurrency.
      for (int threads : {1, 3, 8}) {
        settings.threads = threads;
        const auto together = detect(view, types, params, settings);
        ASSERT_EQ(together.size(), types.size());
        for (size_t t = 0; t < types.size(); ++t) {
          const std::string what = std::to_string(octaves) + " octaves, type " +
                                   std::to_string(types[t]) + " on " + std::to_string(threads);
          ASSERT_EQ(together[t].rle.size(), alone[t].rle.size()) << what;
          ASSERT_EQ(together[t].boundary.size(), alone[t].boundary.size()) << what;
          for (size_t i = 0; i < alone[t].rle.size(); ++i)
            EXPECT_TRUE(SameRLE(together[t].rle[i], alone[t].rle[i])) << what << " #" << i;
          for (size_t i = 0; i < alone[t].boundary.size(); ++i)
            EXPECT_TRUE(SameBoundary(together[t].boundary[i], alone[t].boundary[i]))
                << what << " #" << i;
        }
      }
    }
}

}  // namespace
