/*
 * Exercises strict-extremum replacement, inversion, histogram and bin sort on small framed images.
 * MakeImage paints the whole block, frame included, with a marker byte and then writes the pixels,
 * so a test can read back either the image area or the full block and notice when a frame byte is
 * read or changed. Replacement is checked against hand-worked cases and against a second
 * implementation of the rule run on a copy of the values. Bin sorting depends on counts made
 * beforehand, so SortedImage runs the two steps in that order and owns the resulting pixel array.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "preprocess.h"
#include "sortPixels.h"

using peaklet::BAry;
using peaklet::s_sortpixels;

namespace {

using Bytes = std::vector<unsigned char>;
using ImagePtr = std::unique_ptr<BAry, decltype(&peaklet::DestFramedImage)>;

// The value is 165, above the 0..20 used in the histogram test, so a frame byte counted by mistake
// would show up in a bin that must stay empty.
const unsigned char kFrame = 0xA5;

// A framed image holding `values` row by row, every frame byte set to `frame`.
ImagePtr MakeImage(unsigned width, unsigned height, const Bytes& values,
                   unsigned char frame = kFrame) {
  ImagePtr image(peaklet::ConsFramedImage(width, height), &peaklet::DestFramedImage);
  // The whole block is painted before the pixels are written; the other way round the fill would
  // wipe them out. The vector must hold width * height values.
  std::fill(image->data, image->data + image->rows * image->cols, frame);
  for (unsigned r = 0; r < height; ++r)
    for (unsigned c = 0; c < width; ++c) image->row_ptr[r][c] = values[r * width + c];
  return image;
}

// Returns the pixels without the frame, in raster order, so the result compares directly with the
// vector given to MakeImage.
Bytes ImageArea(const BAry& image) {
  Bytes area;
  for (int r = 0; r < image.last_row; ++r)
    for (int c = 0; c < image.last_col; ++c) area.push_back(image.row_ptr[r][c]);
  return area;
}

// Includes the frame, for tests that must show that bytes outside the image were left alone or
// changed on purpose.
Bytes Block(const BAry& image) {
  return Bytes(image.data, image.data + image.rows * image.cols);
}

Bytes RandomValues(std::mt19937& rng, size_t n, int max_value) {
  // The distribution draws int because the standard does not allow character types here; max_value
  // itself can be drawn.
  std::uniform_int_distribution<int> value(0, max_value);
  Bytes values(n);
  for (auto& v : values) v = static_cast<unsigned char>(value(rng));
  return values;
}

// Returns the number of pixels replaced. A local pointer is passed on, and the unique_ptr keeps
// ownership.
int Replace(ImagePtr& image) {
  BAry* raw = image.get();
  return peaklet::ReplaceExtWithSecond(raw);
}

// ---- replacement of strict extrema ----

TEST(ReplaceExtWithSecond, InPlaceOrderDecidesTheSecondPixel) {
  // The 1 in the second row is a strict minimum and becomes 3, its second smallest value. The 3
  // below it then has an equal neighbour above and stays; judged on the original values it would
  // have been a strict maximum and changed as well.
  ImagePtr image = MakeImage(5, 4, {5, 5, 5, 5, 5, 5, 5, 1, 5, 5, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Replace(image), 1);
  EXPECT_EQ(ImageArea(*image), (Bytes{5, 5, 5, 5, 5, 5, 5, 3, 5, 5, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ReplaceExtWithSecond, ThreeByThreePeakBecomesFlat) {
  ImagePtr image = MakeImage(3, 3, {0, 0, 0, 0, 9, 0, 0, 0, 0});
  EXPECT_EQ(Replace(image), 1);
  EXPECT_EQ(ImageArea(*image), Bytes(9, 0));
}

TEST(ReplaceExtWithSecond, OutermostPixelsNeverChangeWhateverTheFrameHolds) {
  // Each edge centre is a strict extremum of its in-image neighbours.
  const Bytes values = {4, 9, 4, 0, 5, 9, 4, 0, 4};
  // If the outermost pixels were visited, a frame of 0 would let the two 9s count as maxima and a
  // frame of 255 would let the two 0s count as minima, so the two runs together cover both
  // mistakes. The centre 5 lies between its neighbours and stays as well.
  for (unsigned char frame : {0, 255}) {
    ImagePtr image = MakeImage(3, 3, values, frame);
    EXPECT_EQ(Replace(image), 0);
    EXPECT_EQ(ImageArea(*image), values);
  }
}

TEST(ReplaceExtWithSecond, ImagesWithoutInteriorStayUnchanged) {
  struct Size {
    unsigned width, height;
  };
  // An interior pixel needs at least three rows and three columns. The sizes fall short in one
  // direction or both, including images with no pixels at all, and the comparison covers the frame
  // too.
  for (Size s : {Size{1, 1}, Size{5, 2}, Size{2, 5}, Size{5, 0}, Size{0, 5}, Size{2, 2}}) {
    std::mt19937 rng(s.width * 10 + s.height);
    const Bytes values = RandomValues(rng, s.width * s.height, 255);
    ImagePtr image = MakeImage(s.width, s.height, values);
    const Bytes before = Block(*image);
    EXPECT_EQ(Replace(image), 0) << s.width << " x " << s.height;
    EXPECT_EQ(Block(*image), before) << s.width << " x " << s.height;
  }
}

struct CrossCase {
  const char* name;
  int above, left, centre, right, below;
  // The centre after replacement; a value equal to centre means that no replacement is expected.
  int expected;
};

std::ostream& operator<<(std::ostream& os, const CrossCase& p) {
  return os << p.name;
}

class ReplaceCrossTest : public testing::TestWithParam<CrossCase> {};

TEST_P(ReplaceCrossTest, CentreOfThreeByThree) {
  const CrossCase& p = GetParam();
  // The corners exceed the cross values, which reach at most 9. If diagonal neighbours were
  // consulted, no centre could be a maximum and StrictMax would fail.
  const int corner = 50;
  ImagePtr image = MakeImage(
      3, 3,
      {corner, static_cast<unsigned char>(p.above), corner, static_cast<unsigned char>(p.left),
       static_cast<unsigned char>(p.centre), static_cast<unsigned char>(p.right), corner,
       static_cast<unsigned char>(p.below), corner});
  EXPECT_EQ(Replace(image), p.expected != p.centre ? 1 : 0);
  EXPECT_EQ(image->row_ptr[1][1], p.expected);
}

// The numbers are above, left, centre, right, below, expected. In StrictMax the 7 tops 6, 1, 2 and
// 3 and drops to 6; in MaxWithEqualAbove a second 7 makes the maximum not unique, so it stays.
INSTANTIATE_TEST_SUITE_P(Cases, ReplaceCrossTest,
                         testing::Values(CrossCase{"EqualLeft", 0, 5, 5, 0, 0, 5},
                                         CrossCase{"EqualRight", 9, 0, 5, 5, 9, 5},
                                         CrossCase{"EqualLeftMinimum", 9, 5, 5, 9, 9, 5},
                                         CrossCase{"MaxWithEqualAbove", 7, 1, 7, 2, 3, 7},
                                         CrossCase{"MaxWithLargerBelow", 3, 1, 7, 2, 8, 7},
                                         CrossCase{"MinWithEqualAbove", 2, 9, 2, 8, 7, 2},
                                         CrossCase{"MinWithSmallerBelow", 7, 9, 2, 8, 1, 2},
                                         CrossCase{"StrictMax", 6, 1, 7, 2, 3, 6},
                                         CrossCase{"StrictMin", 7, 9, 2, 8, 4, 4},
                                         CrossCase{"HorizontalSlope", 9, 1, 5, 9, 0, 5}),
                         [](const testing::TestParamInfo<CrossCase>& info) {
                           // The case name becomes part of the test name, so it has to be unique
                           // and limited to letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// The rule in its cross form: scanning the interior in raster order, a pixel
// that is the unique largest of its current 5-pixel cross takes the second
// largest value, the unique smallest the second smallest.
int ReplaceByCrossRule(Bytes& v, int width, int height) {
  int count = 0;
  for (int i = 1; i + 1 < height; ++i) {
    for (int j = 1; j + 1 < width; ++j) {
      const int at = i * width + j;
      // The cross is read from the vector being modified, so a replacement above or to the left
      // already influences this pixel, as in the function under test.
      std::vector<int> cross = {v[at], v[at - 1], v[at + 1], v[at - width], v[at + width]};
      std::sort(cross.begin(), cross.end());
      // Uniqueness follows from the sorted order: the largest is unique when the fourth value is
      // smaller. For 1, 2, 3, 6, 7 the centre 7 becomes 6.
      if (v[at] == cross[4] && cross[3] < cross[4]) {
        v[at] = static_cast<unsigned char>(cross[3]);
        ++count;
      } else if (v[at] == cross[0] && cross[1] > cross[0]) {
        v[at] = static_cast<unsigned char>(cross[1]);
        ++count;
      }
    }
  }
  return count;
}

TEST(ReplaceExtWithSecond, AgreesWithCrossRuleOnRandomImages) {
  std::mt19937 rng(777);
  // Sides start at 1, so some trials have no interior and must report no replacement.
  std::uniform_int_distribution<int> side(1, 9);
  int total_replaced = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    const int width = side(rng), height = side(rng);
    // Odd trials draw from 0..3, which makes ties frequent; even trials use the full range.
    Bytes values = RandomValues(rng, width * height, trial % 2 ? 3 : 255);
    ImagePtr image = MakeImage(width, height, values);
    const int count = Replace(image);
    // This rewrites values in place, so it must run after MakeImage has taken its copy; afterwards
    // values holds the expected image.
    const int expected_count = ReplaceByCrossRule(values, width, height);
    ASSERT_EQ(count, expected_count) << "trial " << trial;
    ASSERT_EQ(ImageArea(*image), values) << "trial " << trial;
    total_replaced += count;
  }
  // Guards against two implementations that agree merely because neither replaces anything.
  EXPECT_GT(total_replaced, 0);
}

// ---- inversion ----

TEST(InvertImageAndHistogram, ComplementsExactlyTheSpanFromFirstPixel) {
  const unsigned width = 4, height = 3, cols = width + 2;
  ImagePtr image = MakeImage(width, height, Bytes(width * height, 0));
  for (int k = 0; k < image->rows * image->cols; ++k)
    image->data[k] = static_cast<unsigned char>(k * 7);
  const Bytes before = Block(*image);
  s_sortpixels pixels{};
  // A marker count: despite the function's name, the histogram and the null pixel pointer are
  // expected to come back as they were.
  pixels.histogram[3] = 17;
  peaklet::InvertImageAndHistogram(image.get(), pixels);
  const Bytes after = Block(*image);
  // With 6 columns the first pixel is at 7 and the span ends before 7 + 18 = 25. The last pixel is
  // at 22, so the span also covers the side frame bytes between rows and the two bytes after the
  // last pixel.
  const unsigned first = cols + 1, end = first + height * cols;  // pixel (0, 0) onwards
  for (unsigned k = 0; k < after.size(); ++k) {
    const bool inside = k >= first && k < end;
    EXPECT_EQ(after[k], inside ? 255 - before[k] : before[k]) << "byte " << k;
  }
  EXPECT_EQ(pixels.histogram[3], 17);
  EXPECT_EQ(pixels.pixels, nullptr);
}

TEST(InvertImageAndHistogram, TwiceRestoresEveryByte) {
  std::mt19937 rng(5);
  ImagePtr image = MakeImage(6, 5, RandomValues(rng, 30, 255));
  const Bytes before = Block(*image);
  s_sortpixels pixels{};
  peaklet::InvertImageAndHistogram(image.get(), pixels);
  // Without this check, an inversion that did nothing would pass. No byte equals its own
  // complement, since 255 is odd.
  EXPECT_NE(Block(*image), before);
  peaklet::InvertImageAndHistogram(image.get(), pixels);
  EXPECT_EQ(Block(*image), before);
}

TEST(InvertImageAndHistogram, ImageWithoutRowsIsUnchanged) {
  // With a height of 0 the inverted span is 0 * cols bytes long, so even the frame must keep its
  // values.
  ImagePtr image = MakeImage(4, 0, {});
  const Bytes before = Block(*image);
  s_sortpixels pixels{};
  peaklet::InvertImageAndHistogram(image.get(), pixels);
  EXPECT_EQ(Block(*image), before);
}

// ---- histogram and bin sort ----

struct SortedImage {
  ImagePtr image;
  Bytes values;
  s_sortpixels pixels{};
  // Members are initialised in declaration order, so image reads v before values moves it away;
  // swapping the two declarations would hand MakeImage an emptied vector. The histogram must come
  // before the sort, which lays out its groups by those counts.
  SortedImage(unsigned width, unsigned height, Bytes v)
      : image(MakeImage(width, height, v)), values(std::move(v)) {
    BAry* raw = image.get();
    peaklet::CalcHistogram(raw, pixels);
    peaklet::BinSortPixels(raw, pixels);
  }
  // The sort allocates the position array, and this object releases it; bins point into it and
  // must not be used afterwards.
  ~SortedImage() { delete[] pixels.pixels; }
};

TEST(CalcHistogram, CountsEveryPixelButNoFrameByte) {
  std::mt19937 rng(9);
  const Bytes values = RandomValues(rng, 11 * 7, 20);
  ImagePtr image = MakeImage(11, 7, values);
  s_sortpixels pixels{};
  // Starting from 99 shows that the counts are reset and not added to what was there.
  std::fill(std::begin(pixels.histogram), std::end(pixels.histogram), 99);
  BAry* raw = image.get();
  peaklet::CalcHistogram(raw, pixels);
  int sum = 0;
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(pixels.histogram[v], std::count(values.begin(), values.end(), v)) << v;
    sum += pixels.histogram[v];
  }
  EXPECT_EQ(sum, 11 * 7);
  EXPECT_EQ(pixels.histogram[kFrame], 0);
}

TEST(BinSortPixels, GroupsHoldRasterOrderedPositionsByIntensity) {
  const unsigned width = 9, height = 6;
  std::mt19937 rng(21);
  SortedImage sorted(width, height, RandomValues(rng, width * height, 255));
  const s_sortpixels& p = sorted.pixels;

  std::vector<std::vector<uint32_t>> expected(256);
  // Positions are offsets into the framed block, so row and column shift by one and a row is width
  // + 2 long. For width 9, pixel (0, 0) is at 11 + 1 = 12.
  for (unsigned r = 0; r < height; ++r)
    for (unsigned c = 0; c < width; ++c)
      expected[sorted.values[r * width + c]].push_back((r + 1) * (width + 2) + (c + 1));

  // Walks the array group by group. An empty intensity has a null bin and takes no room, and a
  // group of 3 puts the next one 4 entries later because of the spare entry.
  const uint32_t* next_group = p.pixels;
  for (int v = 0; v < 256; ++v) {
    if (expected[v].empty()) {
      EXPECT_EQ(p.bins[v], nullptr) << v;
      continue;
    }
    ASSERT_EQ(p.bins[v], next_group) << v;  // increasing order, one spare entry apart
    EXPECT_EQ(std::vector<uint32_t>(p.bins[v], p.bins[v] + p.histogram[v]), expected[v]) << v;
    next_group = p.bins[v] + p.histogram[v] + 1;
  }
  // The first pixel in raster order must head the group of its intensity, at offset (width + 2) +
  // 1.
  EXPECT_EQ(p.bins[sorted.values[0]][0], width + 3);
}

TEST(BinSortPixels, SingleValueImage) {
  SortedImage sorted(3, 2, Bytes(6, 200));
  const s_sortpixels& p = sorted.pixels;
  for (int v = 0; v < 256; ++v) {
    if (v != 200) {
      EXPECT_EQ(p.bins[v], nullptr) << v;
    }
  }
  // With a single intensity the one group starts at the beginning of the array. Rows are 5 bytes
  // long here, so the positions are 6..8 and 11..13.
  ASSERT_EQ(p.bins[200], p.pixels);
  EXPECT_EQ(std::vector<uint32_t>(p.pixels, p.pixels + 6),
            (std::vector<uint32_t>{6, 7, 8, 11, 12, 13}));
}

TEST(MinMax, PlainComparisons) {
  EXPECT_EQ(peaklet::min(3, -4), -4);
  EXPECT_EQ(peaklet::max(3, -4), 3);
  EXPECT_EQ(peaklet::min(-4, 3), -4);
  EXPECT_EQ(peaklet::max(-4, 3), 3);
  EXPECT_EQ(peaklet::min(7, 7), 7);
  EXPECT_EQ(peaklet::max(7, 7), 7);
}

}  // namespace
