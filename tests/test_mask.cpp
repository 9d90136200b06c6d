// Masks and regions of interest: detection restricted to a mask against a
// brute-force flood fill over the masked pixels (both polarities, every
// threshold selection method, the sequential pass and forced tilings), an
// all-ones mask against no mask, an all-zero mask, the coordinates of a
// region of interest against the same detection on the cropped image, and
// the refused masks and rectangles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/mask_bruteforce.h"
#include "oracle_checks.h"
#include "oracle_images.h"
#include "peaklet/peaklet.h"
#include "testHooks.h"

namespace {

using oracle::GreyImage;
using oracle::Mask;
using peaklet::BoundaryRegion;
using peaklet::DetectSettings;
using peaklet::ImageRect;
using peaklet::ImageView;
using peaklet::PeakletParams;
using peaklet::RegionOutput;
using peaklet::RLERegion;
using peaklet::TypeRegions;

// The view only points at the pixels and mask bytes held by the arguments, so both must outlive
// each detection run on it. Strides keep their defaults; a test whose mask rows are padded sets
// mask_stride itself afterwards.
ImageView ViewOf(const GreyImage& image, const Mask* mask) {
  ImageView view;
  view.data = image.pixels.data();
  view.width = image.width;
  view.height = image.height;
  if (mask) view.mask = mask->data();
  return view;
}

// Asks for a single thread, so that a tiled pass comes from a ForcedTiling alive around the call
// and not from the settings. Callers compare this result with and without such a tiling.
std::vector<TypeRegions> Detect(const ImageView& view, const std::vector<int>& types,
                                const PeakletParams& params,
                                RegionOutput output = RegionOutput::RLE) {
  DetectSettings settings;
  settings.output = output;
  settings.threads = 1;
  return peaklet::detect(view, types, params, settings);
}

// Masks of a few shapes: random pixels, a disc, stripes that cut the image
// into several parts, a frame, all ones, all zeros.
Mask MakeMask(std::mt19937& rng, int width, int height, int kind) {
  Mask mask(static_cast<size_t>(width) * height, 1);
  // Centre, radius and period are drawn for every kind, even where the kind ignores them. The
  // std::max calls keep each range at one or more for an image without width or height.
  const double cx = oracle::Pick(rng, std::max(1, width)),
               cy = oracle::Pick(rng, std::max(1, height));
  const double radius = 1 + oracle::Pick(rng, std::max(1, std::max(width, height)));
  const int period = 2 + oracle::Pick(rng, 4);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      unsigned char& m = mask[static_cast<size_t>(r) * width + c];
      switch (kind) {
        case 0:
          // About seven pixels in ten are inside, each with a random nonzero byte, so a detector
          // that accepted only 1 or only 255 as inside would differ from the brute force.
          m = oracle::Pick(rng, 10) < 7 ? 1 + oracle::Pick(rng, 255) : 0;
          break;
        case 1:
          m = std::hypot(c - cx, r - cy) <= radius ? 255 : 0;
          break;
        case 2:
          // The excluded diagonals move one column left every three rows. With a period of 4, row
          // 0 leaves out columns 0, 4, 8 and row 3 leaves out columns 3, 7.
          m = (c + r / 3) % period != 0;
          break;
        case 3:
          // Leaves out the outermost pixels on all four sides. An image one or two pixels wide or
          // high has nothing inside under this kind.
          m = r > 0 && c > 0 && r + 1 < height && c + 1 < width;
          break;
        case 4:
          m = 1;
          break;
        default:
          m = 0;
      }
    }
  }
  return mask;
}
// Must match the switch in MakeMask: kinds 0 to 4 have a case and 5 falls to the default, all
// zeros. Tests that take an index modulo 4 instead never reach the all-ones and all-zeros kinds.
const int MASK_KINDS = 6;

std::string Describe(const GreyImage& image, const Mask& mask) {
  std::string s = std::to_string(image.width) + " x " + std::to_string(image.height) + ":";
  // Only the top left 12 x 16 pixels are printed, to keep a failure message readable. An x after a
  // value marks a pixel outside the mask.
  for (int r = 0; r < image.height && r < 12; ++r) {
    s += "\n ";
    for (int c = 0; c < image.width && c < 16; ++c) {
      char cell[12];
      std::snprintf(cell, sizeof cell, " %3d%c", oracle::Value(image, r, c),
                    mask[static_cast<size_t>(r) * image.width + c] ? ' ' : 'x');
      s += cell;
    }
  }
  return s;
}

// The records the brute force gives one pass: every threshold of every
// record in creation order, with the masked flood fill at it.
struct Expected {
  RLERegion region;
  std::vector<oracle::PixelRun> runs;
};

// Works on one type at a time. The type number counts from 1, hence the index type - 1 into
// region_types, and that row supplies both the polarity and the stability method, overriding the
// one in params.
std::vector<Expected> ExpectedRecords(const GreyImage& channel, const Mask& mask,
                                      const PeakletParams& params, int type) {
  const peaklet::s_region_type& row = peaklet::region_types[type - 1];
  const bool inverted = row.invert == 1;
  // An inverted type is grown on the complemented image, so the same growth serves both
  // polarities. Everything below that reads pixels must use seen, not channel.
  const GreyImage seen = inverted ? oracle::Complement(channel) : channel;
  PeakletParams p = params;
  p.stability_method = row.stability_method;
  oracle::Selection sel = oracle::SelectionOf(p, seen, inverted);
  std::vector<oracle::GrowthRecord> records =
      oracle::MaskedGrowRegions(seen, mask, sel, params.nms_method);
  std::vector<Expected> out;
  for (const oracle::GrowthRecord& r : records) {
    for (const oracle::Threshold& t : r.thresholds) {
      // The pixels are found again by a flood fill from the root at this threshold, rather than
      // taken from the growth, so area, border, moments and runs all follow from one independently
      // built set.
      oracle::PixelSet set = oracle::MaskedComponent(seen, mask, r.root, t.threshold);
      oracle::Moments m = oracle::PixelMoments(seen, set);
      Expected e;
      e.region.label = r.label;
      // The parent is held as an index into records and is turned into that record's label here;
      // -1 stands for a region without a parent.
      e.region.parent_label = r.parent >= 0 ? records[r.parent].label : -1;
      e.region.minimum_int = r.lo;
      e.region.maximum_int = r.hi;
      e.region.minimum_pos_x = r.root;
      // Only the threshold is brought back to the levels of the original image: 55 on the
      // complement becomes 200. The minimum and maximum intensities stay in the levels of the
      // image that was grown.
      e.region.threshold = inverted ? 255 - t.threshold : t.threshold;
      e.region.margin = t.margin;
      e.region.area = static_cast<int>(set.positions.size());
      e.region.border = static_cast<int>(oracle::Cracks(seen, set).size());
      e.region.cx = m.cx;
      e.region.cy = m.cy;
      e.region.sxx = m.sxx;
      e.region.sxy = m.sxy;
      e.region.syy = m.syy;
      e.runs = oracle::Runs(seen, set);
      out.push_back(e);
    }
  }
  return out;
}

// The tolerance is relative to the first value once that exceeds 1 in size and absolute below it:
// 1000 allows a gap of 1e-6, while 0.01 allows 1e-9. Moments summed in a different order may
// differ in their last digits.
bool Near(double a, double b) {
  return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(a));
}

// The first difference of one type's records from the brute force, or "".
std::string Difference(const std::vector<RLERegion>& got, const std::vector<Expected>& want) {
  // Runs to the end of the longer list, so a missing or surplus record is reported as such.
  // Records are paired by position, which makes their order part of what is compared.
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    if (i >= got.size()) return "record " + std::to_string(i) + " missing";
    if (i >= want.size()) return "record " + std::to_string(i) + " is one too many";
    const RLERegion& g = got[i];
    const RLERegion& w = want[i].region;
    const bool same = g.label == w.label && g.parent_label == w.parent_label &&
                      g.minimum_int == w.minimum_int && g.maximum_int == w.maximum_int &&
                      g.minimum_pos_x == w.minimum_pos_x && g.threshold == w.threshold &&
                      g.margin == w.margin && g.area == w.area && g.border == w.border &&
                      Near(g.cx, w.cx) && Near(g.cy, w.cy) && Near(g.sxx, w.sxx) &&
                      Near(g.sxy, w.sxy) && Near(g.syy, w.syy);
    // When the numbers of runs differ the loop below is never entered, so want[i].runs is not
    // indexed past its end.
    bool same_runs = g.rle.size() == want[i].runs.size();
    for (size_t k = 0; same_runs && k < g.rle.size(); ++k) {
      const oracle::PixelRun& run = want[i].runs[k];
      same_runs = g.rle[k].row == run.row && g.rle[k].col_first == run.first &&
                  g.rle[k].col_last == run.last;
    }
    // The message leaves out the parent label, the intensities, the moments and the run
    // coordinates. If all the printed values agree, the difference lies in one of those.
    if (!same || !same_runs)
      return "record " + std::to_string(i) + ": got label " + std::to_string(g.label) + " root " +
             std::to_string(g.minimum_pos_x) + " threshold " + std::to_string(g.threshold) +
             " area " + std::to_string(g.area) + " border " + std::to_string(g.border) +
             " margin " + std::to_string(g.margin) + " runs " + std::to_string(g.rle.size()) +
             "; expected label " + std::to_string(w.label) + " root " +
             std::to_string(w.minimum_pos_x) + " threshold " + std::to_string(w.threshold) +
             " area " + std::to_string(w.area) + " border " + std::to_string(w.border) +
             " margin " + std::to_string(w.margin) + " runs " + std::to_string(want[i].runs.size());
  }
  return "";
}

// Everything of a record list, for comparisons byte for byte.
std::string Text(const std::vector<TypeRegions>& types) {
  std::string s;
  char line[400];
  // Seventeen significant digits are enough to tell any two different doubles apart, so equal
  // texts mean equal moments with no tolerance. Ten integers and five such doubles stay well below
  // the 400 bytes of the line buffer.
  auto region = [&](const peaklet::Region& r) {
    std::snprintf(
        line, sizeof line, "%d %d %d %d %d %d %d %d %d %d %.17g %.17g %.17g %.17g %.17g\n", r.label,
        r.parent_label, r.minimum_int, r.maximum_int, r.margin, r.threshold, r.minimum_pos_x,
        r.minimum_pos_y, r.area, r.border, r.cx, r.cy, r.sxx, r.sxy, r.syy);
    s += line;
  };
  for (const TypeRegions& t : types) {
    s += "type " + std::to_string(t.type) + "\n";
    // Both lists are written whichever output was asked for, so records turning up in the wrong
    // list would also change the text.
    for (const RLERegion& r : t.rle) {
      region(r);
      for (const peaklet::RLEItem& run : r.rle)
        s += std::to_string(run.row) + ":" + std::to_string(run.col_first) + "-" +
             std::to_string(run.col_last) + " ";
      s += "\n";
    }
    for (const BoundaryRegion& r : t.boundary) {
      region(r);
      for (const peaklet::BoundaryPoint& p : r.extboundary)
        s += std::to_string(p.row) + "," + std::to_string(p.col) + " ";
      s += "\n";
    }
  }
  return s;
}

// Holds the first row of each band of tiles, the first column of each tile within a band, and the
// number of threads. The lists built below all begin with 0, so that the tiles start at the
// image's edge.
struct Tiling {
  std::vector<int> rows, cols;
  int threads;
};

std::vector<int> Every(int extent) {
  std::vector<int> starts;
  for (int i = 0; i < extent; ++i) starts.push_back(i);
  return starts;
}

// Gives a sorted list of distinct starts below extent, beginning with 0. Draws of 7, 3 and 7 for
// an extent of 10 give 0, 3, 7.
std::vector<int> RandomStarts(std::mt19937& rng, int extent, int most) {
  std::vector<int> starts = {0};
  const int wanted = oracle::Pick(rng, std::min(extent, most));
  for (int i = 0; i < wanted; ++i) starts.push_back(1 + oracle::Pick(rng, std::max(1, extent - 1)));
  std::sort(starts.begin(), starts.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  // With an extent of 1 the smallest cut that can be drawn is 1, already past the end; this step
  // removes it.
  starts.erase(std::remove_if(starts.begin(), starts.end(), [&](int s) { return s >= extent; }),
               starts.end());
  return starts;
}

// The tilings of the tiled pass's tests: random cuts, one-pixel columns,
// one-pixel rows, one-pixel tiles (small images), halves.
std::vector<Tiling> TilingsFor(std::mt19937& rng, int width, int height) {
  // A failure names its tiling by position, counting from 1: 1 and 2 are the random cuts, 3 the
  // one-pixel columns, 4 the one-pixel rows. The halves come last, as 5 or, after the one-pixel
  // tiles of a small image, as 6.
  std::vector<Tiling> tilings;
  for (int i = 0; i < 2; ++i)
    tilings.push_back(
        {RandomStarts(rng, height, 6), RandomStarts(rng, width, 6), 1 + oracle::Pick(rng, 6)});
  tilings.push_back({{0}, Every(width), 3});
  tilings.push_back({Every(height), {0}, 2});
  // One tile per pixel makes width times height tiles, so this tiling is kept to images of at most
  // 400 pixels, such as 20 x 20.
  if (width * height <= 400) tilings.push_back({Every(height), Every(width), 4});
  tilings.push_back({{0, height / 2}, {0, width / 2}, 4});
  return tilings;
}

// The tiling is set outside any detection's arguments and lasts until cleared, so it is tied to a
// scope: the destructor clears it even when the detection throws. It needs a named object, as an
// unnamed temporary would be gone before the next statement.
struct ForcedTiling {
  explicit ForcedTiling(const Tiling& t) { peaklet::SetTestTiling(t.rows, t.cols, t.threads); }
  ~ForcedTiling() { peaklet::SetTestTiling({}, {}, 0); }
};

// Numbers as ExpectedRecords and detect both take them. Results are matched to these by position,
// so got[t] and want[t] belong to kTypes[t].
const std::vector<int> kTypes = {1, 2, 9, 12};

// Every oracle image under masks of every kind and each selection method:
// the sequential pass and every tiling against the masked brute force.
TEST(Mask, EqualsMaskedFloodFillSequentialAndTiled) {
  std::vector<GreyImage> images = oracle::OracleImages();
  // The fixed seed gives the same masks, settings and tilings on each run. Adding or moving a draw
  // changes every case after it.
  std::mt19937 rng(2412);
  long compared = 0, records = 0, tiled_runs = 0, failures = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    const GreyImage& image = images[i];
    const int kind = static_cast<int>(i % MASK_KINDS);
    const Mask mask = MakeMask(rng, image.width, image.height, kind);
    PeakletParams params;
    // The mask kind changes with each image and the method after every six, so images 0 to 5 meet
    // all kinds under method 0 and images 6 to 11 under method 1. All 24 pairs come up once in 24
    // images.
    params.nms_method = static_cast<int>((i / MASK_KINDS) % 4);
    params.min_size = 1 + oracle::Pick(rng, 4);
    params.min_margin = oracle::PickOf(rng, std::vector<double>{0, 2, 5});
    params.max_area = 0.5;
    std::vector<std::vector<Expected>> want;
    // The expectation is worked out once per image, as it does not depend on how the pass is
    // tiled.
    for (int type : kTypes) want.push_back(ExpectedRecords(image, mask, params, type));
    std::vector<Tiling> tilings = TilingsFor(rng, image.width, image.height);
    // Round 0 is the sequential pass and round k uses tilings[k - 1], hence the <= in the
    // condition.
    for (size_t k = 0; k <= tilings.size(); ++k) {
      std::vector<TypeRegions> got;
      const long before = peaklet::TiledPassCount();
      if (k == 0) {
        got = Detect(ViewOf(image, &mask), kTypes, params);
      } else {
        ForcedTiling forced(tilings[k - 1]);
        got = Detect(ViewOf(image, &mask), kTypes, params);
      }
      // Adds one for a detection in which the counter moved at all, however many of its types ran
      // tiled.
      tiled_runs += peaklet::TiledPassCount() > before;
      for (size_t t = 0; t < kTypes.size(); ++t) {
        ++compared;
        records += static_cast<long>(got[t].rle.size());
        const std::string d = Difference(got[t].rle, want[t]);
        if (d.empty()) continue;
        // Every failure is counted, but only the first five are printed in full; the check after
        // the loops still fails on the rest.
        if (++failures <= 5)
          ADD_FAILURE() << "image " << i << " mask kind " << kind << " type " << kTypes[t]
                        << " nms " << params.nms_method << " min_size " << params.min_size
                        << " margin " << params.min_margin
                        << (k == 0 ? std::string(" sequential") : " tiling " + std::to_string(k))
                        << ": " << d << "\n"
                        << Describe(image, mask);
      }
    }
  }
  EXPECT_EQ(failures, 0);
  // Two empty lists compare as equal, so these lower bounds make sure that the test has really
  // compared records and really run tiled.
  EXPECT_GT(records, 2000) << "too few records to compare";
  EXPECT_GT(tiled_runs, 300) << "the tiled pass ran too rarely";
  std::printf("compared %ld type outputs, %ld records, %ld tiled detections\n", compared, records,
              tiled_runs);
}

// Larger random images, where the pass is tiled in tiles of many pixels
// and masks cut many components apart.
TEST(Mask, EqualsMaskedFloodFillOnLargerImages) {
  std::mt19937 rng(977);
  for (int i = 0; i < 8; ++i) {
    const int width = 20 + oracle::Pick(rng, 25), height = 20 + oracle::Pick(rng, 25);
    GreyImage image{width, height, {}};
    // Smooth blobs plus noise: nested regions over many levels.
    for (int r = 0; r < height; ++r)
      for (int c = 0; c < width; ++c)
        image.pixels.push_back(static_cast<unsigned char>(std::clamp(
            128.0 + 90 * std::sin(c * 0.4 + i) * std::cos(r * 0.3) + oracle::Pick(rng, 30), 0.0,
            255.0)));
    // Mask kind and selection method share the index i % 4, so each of the four pairs is tried on
    // two images with different pixels.
    const Mask mask = MakeMask(rng, width, height, i % 4);
    PeakletParams params;
    params.nms_method = i % 4;
    params.min_size = 5;
    params.min_margin = 3;
    params.max_area = 0.5;
    std::vector<std::vector<Expected>> want;
    for (int type : kTypes) want.push_back(ExpectedRecords(image, mask, params, type));
    std::vector<Tiling> tilings = TilingsFor(rng, width, height);
    for (size_t k = 0; k <= tilings.size(); ++k) {
      std::vector<TypeRegions> got;
      if (k == 0) {
        got = Detect(ViewOf(image, &mask), kTypes, params);
      } else {
        ForcedTiling forced(tilings[k - 1]);
        got = Detect(ViewOf(image, &mask), kTypes, params);
      }
      for (size_t t = 0; t < kTypes.size(); ++t)
        EXPECT_EQ(Difference(got[t].rle, want[t]), "")
            << "image " << i << " type " << kTypes[t] << " tiling " << k;
    }
  }
}

// An all-ones mask (any nonzero byte, with its own stride) detects exactly
// what no mask does, in every output; an all-zero mask finds nothing.
TEST(Mask, AllOnesEqualsNoMaskAllZerosFindsNothing) {
  std::vector<GreyImage> images = oracle::OracleImages();
  std::mt19937 rng(31);
  const std::vector<int> types = {1, 2, 9, 10, 11, 12, 13, 14};
  // Steps of 3 still reach all four selection methods through i % 4: images 0, 3, 6 and 9 give
  // methods 0, 3, 2 and 1.
  for (size_t i = 0; i < images.size(); i += 3) {
    const GreyImage& image = images[i];
    const int stride = image.width + oracle::Pick(rng, 3);
    // The bytes between the end of a row and the next stay zero. If the detection stepped by the
    // width instead of the stride, it would read them as pixels outside the mask and the texts
    // would differ.
    Mask ones(static_cast<size_t>(stride) * image.height + 1, 0);
    for (int r = 0; r < image.height; ++r)
      for (int c = 0; c < image.width; ++c)
        ones[static_cast<size_t>(r) * stride + c] =
            static_cast<unsigned char>(1 + oracle::Pick(rng, 255));
    Mask zeros(static_cast<size_t>(image.width) * image.height, 0);
    PeakletParams params;
    params.min_size = 1 + oracle::Pick(rng, 3);
    params.min_margin = 2;
    params.nms_method = static_cast<int>(i % 4);
    for (RegionOutput output :
         {RegionOutput::RLE, RegionOutput::Boundary, RegionOutput::BoundaryEll}) {
      const std::string plain = Text(Detect(ViewOf(image, nullptr), types, params, output));
      // The view is changed after it is built because ViewOf knows nothing of a stride. The stride
      // is at least the image's width, as a smaller one is refused.
      ImageView masked = ViewOf(image, &ones);
      masked.mask_stride = stride;
      EXPECT_EQ(Text(Detect(masked, types, params, output)), plain) << "image " << i;
      for (const TypeRegions& t : Detect(ViewOf(image, &zeros), types, params, output))
        EXPECT_TRUE(t.rle.empty() && t.boundary.empty()) << "image " << i << " type " << t.type;
    }
  }
}

// A mask covering a photograph-like image through the tiled pass of the
// library's own choice (every thread), against the sequential pass.
TEST(Mask, AutomaticTilingEqualsSequential) {
  const int width = 700, height = 500;
  GreyImage image{width, height, {}};
  std::mt19937 rng(5);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      image.pixels.push_back(static_cast<unsigned char>(
          std::clamp(128 + 100 * std::sin(c * 0.05) * std::sin(r * 0.07) + oracle::Pick(rng, 40),
                     0.0, 255.0)));
  const Mask mask = MakeMask(rng, width, height, 1);
  PeakletParams params;
  DetectSettings one, all;
  one.threads = 1;
  all.threads = 8;
  // Read before both detections, so the check below needs a tiled pass in at least one of them.
  // Without it the two texts could agree merely because neither was tiled.
  const long before = peaklet::TiledPassCount();
  const std::string sequential = Text(peaklet::detect(ViewOf(image, &mask), {1, 2}, params, one));
  const std::string threaded = Text(peaklet::detect(ViewOf(image, &mask), {1, 2}, params, all));
  EXPECT_GT(peaklet::TiledPassCount(), before);
  EXPECT_EQ(threaded, sequential);
  // The two masked runs would also agree if both ignored the mask, so the result must differ from
  // the one without it.
  EXPECT_NE(sequential, Text(peaklet::detect(ViewOf(image, nullptr), {1, 2}, params, one)));
}

// The rectangle must lie within the image, since nothing here checks the index.
GreyImage Crop(const GreyImage& image, const ImageRect& r) {
  GreyImage out{r.width, r.height, {}};
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x)
      out.pixels.push_back(image.pixels[static_cast<size_t>(r.y + y) * image.width + r.x + x]);
  return out;
}

// The crop's records moved by hand into the full image's frame.
void MoveByHand(std::vector<TypeRegions>& types, const ImageRect& r, int width, bool centroids) {
  auto region = [&](peaklet::Region& g) {
    // The position is an index into an image with a border one pixel wide, so a row has width + 2
    // entries. In a crop 5 wide, index 16 is row 1, column 1; with the crop at x 3, y 4 of an
    // image 10 wide it becomes 6 * 12 + 5 = 77.
    const int cols = r.width + 2;
    const int row = g.minimum_pos_x / cols - 1, col = g.minimum_pos_x % cols - 1;
    g.minimum_pos_x = (row + r.y + 1) * (width + 2) + col + r.x + 1;
    // The caller passes false for the plain Boundary output, whose centroid fields are expected to
    // be the same with and without the offset.
    if (centroids) {
      g.cx += r.x;
      g.cy += r.y;
    }
  };
  for (TypeRegions& t : types) {
    for (RLERegion& g : t.rle) {
      region(g);
      // Runs and boundary points count from the image's own first pixel, without the border, so
      // adding the corner of the rectangle is enough.
      for (peaklet::RLEItem& run : g.rle) {
        run.row += r.y;
        run.col_first += r.x;
        run.col_last += r.x;
      }
    }
    for (BoundaryRegion& g : t.boundary) {
      region(g);
      for (peaklet::BoundaryPoint& p : g.extboundary) {
        p.row += r.y;
        p.col += r.x;
      }
    }
  }
}

// A region of interest, with and without a mask, detects what the cropped
// image (and mask) does, every coordinate in the full image's frame.
TEST(Roi, EqualsTheCropInTheImagesFrame) {
  std::mt19937 rng(88);
  std::vector<GreyImage> images = oracle::OracleImages();
  int nonempty = 0;
  for (size_t i = 0; i < images.size(); i += 2) {
    const GreyImage& image = images[i];
    ImageRect roi;
    roi.x = oracle::Pick(rng, image.width);
    roi.y = oracle::Pick(rng, image.height);
    // The size is drawn from what the corner leaves over, so the rectangle always fits: a corner
    // at x 7 in a width of 10 leaves a width of 1 to 3.
    roi.width = 1 + oracle::Pick(rng, image.width - roi.x);
    roi.height = 1 + oracle::Pick(rng, image.height - roi.y);
    // The loop goes up in twos, so i % 4 is 0 or 2 here: random pixels or stripes.
    const Mask mask = MakeMask(rng, image.width, image.height, static_cast<int>(i % 4));
    const GreyImage crop = Crop(image, roi);
    Mask crop_mask;
    for (int y = 0; y < roi.height; ++y)
      for (int x = 0; x < roi.width; ++x)
        crop_mask.push_back(mask[static_cast<size_t>(roi.y + y) * image.width + roi.x + x]);
    PeakletParams params;
    params.min_size = 2;
    params.min_margin = 2;
    params.max_area = 0.5;
    for (bool masked : {false, true}) {
      for (RegionOutput output :
           {RegionOutput::RLE, RegionOutput::Boundary, RegionOutput::BoundaryEll}) {
        std::vector<TypeRegions> want =
            Detect(ViewOf(crop, masked ? &crop_mask : nullptr), {1, 2}, params, output);
        MoveByHand(want, roi, image.width, output != RegionOutput::Boundary);
        ImageView view = ViewOf(image, masked ? &mask : nullptr);
        view.use_roi = true;
        view.roi = roi;
        const std::vector<TypeRegions> got = Detect(view, {1, 2}, params, output);
        EXPECT_EQ(Text(got), Text(want)) << "image " << i << " roi " << roi.x << "," << roi.y << " "
                                         << roi.width << "x" << roi.height;
        // Counts the detections where the first type found something, so that the test cannot pass
        // by comparing empty results alone.
        nonempty += !got[0].rle.empty() || !got[0].boundary.empty();
      }
    }
  }
  EXPECT_GT(nonempty, 50);
}

// The ROI's records are the full image's where a region lies inside the
// ROI and does not touch its edge: one dark square on a light image.
TEST(Roi, RegionInsideHasTheFullImagesCoordinates) {
  GreyImage image{40, 30, std::vector<unsigned char>(1200, 200)};
  // The square covers rows 12 to 17 and columns 20 to 26, which is 6 * 7 = 42 pixels. The
  // rectangle below spans columns 15 to 34 and rows 8 to 22, so light pixels surround the square
  // on every side.
  for (int r = 12; r < 18; ++r)
    for (int c = 20; c < 27; ++c) image.pixels[r * 40 + c] = 20;
  PeakletParams params;
  params.max_area = 0.5;
  ImageView view = ViewOf(image, nullptr);
  view.use_roi = true;
  view.roi = {15, 8, 20, 15};
  const std::vector<TypeRegions> got = Detect(view, {1}, params);
  ASSERT_EQ(got[0].rle.size(), 1u);
  const RLERegion& r = got[0].rle[0];
  EXPECT_EQ(r.area, 42);
  // A pixel's centre lies half a pixel past its index: columns 20 to 26 average 23, which gives
  // 23.5, and rows 12 to 17 average 14.5, which gives 15.
  EXPECT_DOUBLE_EQ(r.cx, 23.5);
  EXPECT_DOUBLE_EQ(r.cy, 15.0);
  // The square's top left pixel in the bordered full image, whose rows are 42 long: 13 * 42 + 21 =
  // 567. An index in the crop's frame would be smaller.
  EXPECT_EQ(r.minimum_pos_x, (12 + 1) * 42 + 20 + 1);
  ASSERT_EQ(r.rle.size(), 6u);
  EXPECT_EQ(r.rle[0].row, 12);
  EXPECT_EQ(r.rle[0].col_first, 20);
  EXPECT_EQ(r.rle[0].col_last, 26);
}

// One way of spoiling a valid request, with the exact message it must give. As spoil is a plain
// function pointer, its lambdas cannot capture anything.
struct Refusal {
  const char* name;
  void (*spoil)(ImageView&, DetectSettings&);
  const char* message;
};

TEST(Mask, BadMasksAndRectanglesAreRefused) {
  static GreyImage image{10, 8, std::vector<unsigned char>(80, 100)};
  static Mask mask(80, 1);
  // Static, like tight below, so that the lambdas can name them without a capture. Its 20 bytes
  // fit the 5 x 4 it is declared as, so the size is all that is wrong with it.
  static Mask small(20, 1);
  // Two rows of 5 bytes: a scan of rows of 10 would read past it.
  static Mask tight(10, 1);
  const Refusal refusals[] = {
      {"mask stride below a row", [](ImageView& v, DetectSettings&) { v.mask_stride = 9; },
       "Mask row stride of 9 bytes is smaller than a mask row of 10 bytes."},
      {"roi left of the image",
       [](ImageView& v, DetectSettings&) {
         v.use_roi = true;
         v.roi = {-1, 0, 5, 5};
       },
       "Region of interest (x -1, y 0, 5 x 5) is not within the image of 10 x 8 pixels."},
      {"roi past the right edge",
       [](ImageView& v, DetectSettings&) {
         v.use_roi = true;
         // Columns 6 to 10 would be needed, and the last one of the image is 9.
         v.roi = {6, 0, 5, 5};
       },
       "Region of interest (x 6, y 0, 5 x 5) is not within the image of 10 x 8 pixels."},
      {"roi past the bottom",
       [](ImageView& v, DetectSettings&) {
         v.use_roi = true;
         v.roi = {0, 4, 5, 5};
       },
       "Region of interest (x 0, y 4, 5 x 5) is not within the image of 10 x 8 pixels."},
      {"roi of negative size",
       [](ImageView& v, DetectSettings&) {
         v.use_roi = true;
         // 2 - 1 = 1 lies within the width, so a check of the right edge alone would let this
         // through; the size itself has to be checked.
         v.roi = {2, 2, -1, 3};
       },
       "Region of interest (x 2, y 2, -1 x 3) is not within the image of 10 x 8 pixels."},
      {"settings mask of another size",
       [](ImageView& v, DetectSettings& s) {
         // Takes the view's mask away, so that the one in the settings is the only mask the
         // detection has to judge.
         v.mask = nullptr;
         s.mask = {small.data(), 5, 4, 0};
       },
       "Mask of 5 x 4 pixels for an image of 10 x 8 pixels."},
      {"settings mask stride below a row",
       [](ImageView& v, DetectSettings& s) {
         v.mask = nullptr;
         // This mask differs from the image in height too, yet the expected message speaks of the
         // stride: a mask must be sound in itself before its size is compared with the image.
         s.mask = {tight.data(), 10, 2, 5};
       },
       "Mask of 10 x 2 pixels with a row stride of 5 bytes is not a mask."},
  };
  // With the replacement of extrema a mask of another size is refused as
  // the channel is attached, which then stays the detection's to free.
  for (bool replace : {false, true})
    for (const Refusal& r : refusals) {
      // View and settings are built afresh for each case, so the spoiling of one does not carry
      // over into the next.
      ImageView view = ViewOf(image, &mask);
      DetectSettings settings;
      r.spoil(view, settings);
      PeakletParams params;
      params.replace_with_ext = replace;
      try {
        peaklet::detect(view, {1, 2}, params, settings);
        ADD_FAILURE() << r.name << ": not refused";
      } catch (const peaklet::PeakletError& e) {
        EXPECT_EQ(std::string(e.what()), r.message) << r.name;
      }
      // A refusal must leave no channel attached, whether it came before or after the attaching,
      // or it would be left over for the next detection.
      EXPECT_EQ(peaklet::g_preprocessed_image, nullptr) << r.name;
    }
}

}  // namespace
