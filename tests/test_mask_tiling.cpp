// The tiling of a masked pass on several threads follows the mask: its bands
// and columns hold even shares of the inside pixels (against a count of them
// pixel by pixel), the tiles go to the threads heaviest first, so that the
// threads, taking them in that order, end together; and the regions grown
// over such tiles equal the sequential pass's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "oracle_images.h"
#include "peaklet/peaklet.h"
#include "preprocess.h"
#include "support/sequential_passes.h"
#include "support/records.h"
#include "testHooks.h"
#include "tiledGrowing.h"

namespace {

using oracle::GreyImage;

// What an outside pixel costs next to an inside one, and what an inside
// pixel next to another tile adds, as the tiling counts.
const double OUTSIDE = 1.0 / 16;
const double BORDER = 4;

enum Shape { DISC, CORNER, RING, STRIPES, SCATTERED, HALF };

bool Inside(Shape shape, int r, int c, int width, int height, std::mt19937& rng) {
  const double x = c - width / 2.0, y = r - height / 2.0;
  const double radius = std::min(width, height) / 2.0;
  switch (shape) {
    case DISC:
      return std::hypot(x, y) <= radius;
    case CORNER:  // a quarter disc: the inside piles up in one corner
      return std::hypot(c, r) <= std::max(width, height);
    case RING:
      return std::hypot(x, y) <= radius && std::hypot(x, y) >= 0.7 * radius;
    case STRIPES:
      return (r / 40) % 3 == 0 || c < 20;
    case SCATTERED:
      return rng() % 4 == 0;
    case HALF:
      return c + r < width;
  }
  return false;
}

// A mask by framed image position: (height + 2) x (width + 2), 0 on the frame.
std::vector<unsigned char> FramedMask(Shape shape, int width, int height) {
  std::mt19937 rng(11);
  std::vector<unsigned char> mask(static_cast<size_t>(width + 2) * (height + 2), 0);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      mask[static_cast<size_t>(r + 1) * (width + 2) + c + 1] =
          Inside(shape, r, c, width, height, rng) ? 1 + rng() % 255 : 0;
  return mask;
}

double PixelCost(const std::vector<unsigned char>& mask, int width, int r, int c) {
  return mask[static_cast<size_t>(r + 1) * (width + 2) + c + 1] ? 1.0 : OUTSIDE;
}

// The cost of rows r0..r1-1, columns c0..c1-1, pixel by pixel.
double Cost(const std::vector<unsigned char>& mask, int width, int r0, int r1, int c0, int c1) {
  double sum = 0;
  for (int r = r0; r < r1; ++r)
    for (int c = c0; c < c1; ++c) sum += PixelCost(mask, width, r, c);
  return sum;
}

// The cost of the tile of rows r0..r1-1, columns c0..c1-1 of an image
// height x width: its pixels', and its inside pixels' next to other tiles.
double TileCost(const std::vector<unsigned char>& mask, int width, int height, int r0, int r1,
                int c0, int c1) {
  double inside = 0;
  for (int r = r0; r < r1; ++r)
    for (int c = c0; c < c1; ++c)
      inside += mask[static_cast<size_t>(r + 1) * (width + 2) + c + 1] != 0;
  const double pixels = static_cast<double>(r1 - r0) * (c1 - c0);
  // The sides next to other tiles, taken to be as much inside as the tile.
  const double sides = (r0 > 0) * (c1 - c0) + (r1 < height) * (c1 - c0) + (c0 > 0) * (r1 - r0) +
                       (c1 < width) * (r1 - r0);
  return inside + OUTSIDE * (pixels - inside) + BORDER * sides * inside / pixels;
}

std::vector<int> Ends(const std::vector<int>& starts, int extent) {
  std::vector<int> ends(starts.begin() + 1, starts.end());
  ends.push_back(extent);
  return ends;
}

// When `threads` threads take the tiles in `order`, each the next one as
// it becomes free: when the last one ends.
double Finish(const std::vector<double>& costs, const std::vector<int>& order, int threads) {
  std::vector<double> busy(threads, 0);
  for (int i : order) *std::min_element(busy.begin(), busy.end()) += costs[i];
  return *std::max_element(busy.begin(), busy.end());
}

struct TilingCase {
  Shape shape;
  int width, height, threads;
};

const TilingCase kCases[] = {
    {DISC, 1400, 1400, 7},   {DISC, 1400, 1400, 8},    {DISC, 1400, 1400, 15},
    {DISC, 2000, 1200, 15},  {CORNER, 1200, 900, 4},   {RING, 1500, 1500, 7},
    {STRIPES, 1000, 800, 6}, {SCATTERED, 900, 700, 3}, {HALF, 1600, 1000, 15},
    {DISC, 700, 600, 2},
};

std::string Name(const TilingCase& c) {
  return "shape " + std::to_string(c.shape) + ", " + std::to_string(c.width) + " x " +
         std::to_string(c.height) + ", " + std::to_string(c.threads) + " threads";
}

peaklet::s_thresh_par TiledParams() {
  peaklet::s_thresh_par par = {};
  par.min_size = 30;
  par.min_margin = 10;
  return par;
}

// Every band (every column) holds at most an even share of the cost plus
// what one block of eight rows (columns) adds; the tiles come in the order
// of their costs, every tile once; there are at least three per thread.
TEST(MaskTiling, BandsAndColumnsHoldEvenSharesOfTheInsidePixels) {
  for (const TilingCase& c : kCases) {
    const std::vector<unsigned char> mask = FramedMask(c.shape, c.width, c.height);
    utls::BAry* image = peaklet::ConsFramedImage(c.width, c.height);
    peaklet::s_tiling tiling;
    int threads = 0;
    const bool tiled =
        peaklet::ChooseTiling(image, TiledParams(), c.threads, tiling, threads, mask.data());
    peaklet::DestFramedImage(image);
    ASSERT_TRUE(tiled) << Name(c);
    EXPECT_EQ(threads, c.threads) << Name(c);
    const std::vector<int>& rows = tiling.row_starts;
    const std::vector<int>& cols = tiling.col_starts;
    ASSERT_FALSE(rows.empty());
    ASSERT_FALSE(cols.empty());
    EXPECT_EQ(rows[0], 0);
    EXPECT_EQ(cols[0], 0);
    EXPECT_TRUE(std::adjacent_find(rows.begin(), rows.end(), std::greater_equal<int>()) ==
                    rows.end() &&
                rows.back() < c.height)
        << Name(c);
    EXPECT_TRUE(std::adjacent_find(cols.begin(), cols.end(), std::greater_equal<int>()) ==
                    cols.end() &&
                cols.back() < c.width)
        << Name(c);
    const size_t tiles = rows.size() * cols.size();
    // Three per thread at the least, or two thirds of as many tiles of 64 k
    // pixels as fill the image.
    const double most = std::min(8.0 * c.threads, c.width * c.height / 65536.0);
    const size_t fewest = std::min<size_t>(3 * c.threads, static_cast<size_t>(most) * 2 / 3);
    const bool enough = fewest == 3u * c.threads;
    EXPECT_GE(tiles, fewest) << Name(c);
    EXPECT_LE(tiles, static_cast<size_t>(most)) << Name(c);

    const double total = Cost(mask, c.width, 0, c.height, 0, c.width);
    double widest_row_block = 0, widest_col_block = 0;
    for (int r = 0; r < c.height; r += 8)
      widest_row_block =
          std::max(widest_row_block, Cost(mask, c.width, r, std::min(c.height, r + 8), 0, c.width));
    for (int k = 0; k < c.width; k += 8)
      widest_col_block =
          std::max(widest_col_block, Cost(mask, c.width, 0, c.height, k, std::min(c.width, k + 8)));
    const std::vector<int> row_ends = Ends(rows, c.height), col_ends = Ends(cols, c.width);
    for (size_t b = 0; b < rows.size(); ++b)
      EXPECT_LE(Cost(mask, c.width, rows[b], row_ends[b], 0, c.width),
                total / rows.size() + widest_row_block + 1e-6)
          << Name(c) << ", band " << b;
    for (size_t k = 0; k < cols.size(); ++k)
      EXPECT_LE(Cost(mask, c.width, 0, c.height, cols[k], col_ends[k]),
                total / cols.size() + widest_col_block + 1e-6)
          << Name(c) << ", column " << k;

    std::vector<double> costs;
    for (size_t b = 0; b < rows.size(); ++b)
      for (size_t k = 0; k < cols.size(); ++k)
        costs.push_back(
            TileCost(mask, c.width, c.height, rows[b], row_ends[b], cols[k], col_ends[k]));
    ASSERT_EQ(tiling.order.size(), tiles) << Name(c);
    std::vector<int> sorted = tiling.order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> all(tiles);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(sorted, all) << Name(c);
    for (size_t i = 1; i < tiles; ++i)
      EXPECT_GE(costs[tiling.order[i - 1]] + 1e-6, costs[tiling.order[i]]) << Name(c);
    // Taken in that order, the threads end within a tenth of the even share
    // (a quarter with fewer tiles than that).
    const double share = std::accumulate(costs.begin(), costs.end(), 0.0) / c.threads;
    EXPECT_LE(Finish(costs, tiling.order, c.threads), (enough ? 1.1 : 1.25) * share) << Name(c);
  }
}

// The tiles the image's own tiling makes for a disc, taken row by row, end
// far later than the even share: the fault the mask's tiling mends.
TEST(MaskTiling, EvenTilesOfADiscLeaveThreadsIdle) {
  const int width = 1400, height = 1400, threads = 7;
  const std::vector<unsigned char> mask = FramedMask(DISC, width, height);
  utls::BAry* image = peaklet::ConsFramedImage(width, height);
  peaklet::s_tiling even, masked;
  int used = 0;
  ASSERT_TRUE(peaklet::ChooseTiling(image, TiledParams(), threads, even, used));
  ASSERT_TRUE(peaklet::ChooseTiling(image, TiledParams(), threads, masked, used, mask.data()));
  peaklet::DestFramedImage(image);
  auto finish = [&](const peaklet::s_tiling& t) {
    const std::vector<int> row_ends = Ends(t.row_starts, height),
                           col_ends = Ends(t.col_starts, width);
    std::vector<double> costs;
    for (size_t b = 0; b < t.row_starts.size(); ++b)
      for (size_t k = 0; k < t.col_starts.size(); ++k)
        costs.push_back(TileCost(mask, width, height, t.row_starts[b], row_ends[b], t.col_starts[k],
                                 col_ends[k]));
    std::vector<int> order = t.order;
    if (order.empty()) {
      order.resize(costs.size());
      std::iota(order.begin(), order.end(), 0);
    }
    return Finish(costs, order, threads);
  };
  const double share = Cost(mask, width, 0, height, 0, width) / threads;
  EXPECT_GT(finish(even), 1.3 * share);
  EXPECT_LT(finish(masked), 1.1 * share);
}

GreyImage Photo(int width, int height) {
  GreyImage image{width, height, {}};
  std::mt19937 rng(3);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      image.pixels.push_back(static_cast<unsigned char>(
          std::clamp(128 + 90 * std::sin(c * 0.043) * std::sin(r * 0.061) + oracle::Pick(rng, 50),
                     0.0, 255.0)));
  return image;
}

std::string Text(const std::vector<peaklet::TypeRegions>& types) {
  std::string s;
  for (const peaklet::TypeRegions& t : types)
    s += "type " + std::to_string(t.type) + "\n" + records::Describe(t.rle) +
         records::Describe(t.boundary);
  return s;
}

// Masks of several shapes, the tiles following each on several threads:
// every output equals the sequential pass's byte for byte, and the
// detection of the whole image on one thread, whose records and moments
// are made in the image's frame (not moved there from the mask's rectangle
// in tasks on the threads).
TEST(MaskTiling, TilesFollowingTheMaskEqualTheSequentialPass) {
  const int width = 900, height = 800;
  const GreyImage image = Photo(width, height);
  const struct {
    Shape shape;
    int threads;
    peaklet::RegionOutput output;
    double min_margin;
  } cases[] = {{DISC, 8, peaklet::RegionOutput::RLE, 10},
               {RING, 3, peaklet::RegionOutput::BoundaryEll, 10},
               {CORNER, 15, peaklet::RegionOutput::Boundary, 10},
               {STRIPES, 5, peaklet::RegionOutput::RLE, 10},
               {HALF, 4, peaklet::RegionOutput::BoundaryEll, 10},
               {DISC, 6, peaklet::RegionOutput::RLE, 2}};
  size_t records = 0;  // the most of one type
  for (const auto& c : cases) {
    std::mt19937 rng(11);
    std::vector<unsigned char> mask(static_cast<size_t>(width) * height);
    for (int r = 0; r < height; ++r)
      for (int k = 0; k < width; ++k)
        mask[static_cast<size_t>(r) * width + k] = Inside(c.shape, r, k, width, height, rng);
    peaklet::ImageView view;
    view.data = image.pixels.data();
    view.width = width;
    view.height = height;
    view.mask = mask.data();
    peaklet::DetectSettings settings;
    settings.output = c.output;
    settings.threads = c.threads;
    peaklet::PeakletParams params;
    params.min_margin = c.min_margin;
    const std::string sequential = [&] {
      peaklet_test::SequentialPasses passes;
      return Text(peaklet::detect(view, {1, 2}, params, settings));
    }();
    const long before = peaklet::TiledPassCount();
    const std::string tiled = Text(peaklet::detect(view, {1, 2}, params, settings));
    EXPECT_GT(peaklet::TiledPassCount(), before) << "shape " << c.shape;
    EXPECT_GE(peaklet::LastTiledProfile().tiles, 6) << "shape " << c.shape;
    EXPECT_EQ(tiled, sequential) << "shape " << c.shape;
    peaklet::DetectSettings one = settings;
    one.threads = 1;
    peaklet::SetTestMaskCropping(false);
    const std::vector<peaklet::TypeRegions> whole = peaklet::detect(view, {1, 2}, params, one);
    peaklet::SetTestMaskCropping(true);
    EXPECT_EQ(Text(whole), tiled) << "shape " << c.shape << ", the whole image on one thread";
    records = std::max(records, whole[0].rle.size() + whole[0].boundary.size());
  }
  EXPECT_GT(records, 512u) << "no type with records enough for several tasks on threads";
}

}  // namespace
