// Selection method 4, area-variation stability, against a reference written
// from the definition alone: every 4-connected component at every level by
// flood fill, its area Delta levels on (the component containing it), its
// variation, the variation of the component one level up and of its largest
// child one level down, the local minimum, the area limits and min_diversity
// along the largest-child chain. The reference's regions (level and pixel
// set) must be the run-length records of both polarities, for every Delta
// from 1 to 20, on the oracle images, plateaus and noise; the tiled pass must
// give the sequential pass's records on the tilings of the tiled tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "libPeaklet.h"
#include "oracle_images.h"
#include "testHooks.h"
#include "threads.h"

namespace {

using oracle::GreyImage;
using oracle::Pick;
using peaklet::PeakletParams;
using peaklet::RLERegion;

// A reported region: the level on the channel as given (255 minus the
// detection level on the inverted pass) and its pixels, raster indices.
typedef std::pair<int, std::vector<int>> Found;

// The components of the pixels at or below each level.
struct Levels {
  int width = 0;
  int height = 0;
  std::vector<std::vector<int>> id;    // [level][pixel]: component, -1 above the level
  std::vector<std::vector<int>> area;  // [level][component]
  // One pixel is enough to find the component that contains this one at a higher level, since
  // components only grow as the level rises.
  std::vector<std::vector<int>> rep;   // [level][component]: its first pixel
};

// Labels each level from scratch by flood fill and shares nothing between levels, which keeps the
// reference independent of any incremental method. Levels below the darkest pixel get no
// components, and at level 255 the whole image is one.
Levels Components(const std::vector<int>& channel, int width, int height) {
  Levels lv;
  lv.width = width;
  lv.height = height;
  const int n = width * height;
  lv.id.assign(256, std::vector<int>(n, -1));
  lv.area.resize(256);
  lv.rep.resize(256);
  for (int L = 0; L < 256; ++L) {
    std::vector<int>& id = lv.id[L];
    for (int p = 0; p < n; ++p) {
      // The scan runs in raster order and skips labelled pixels, so the pixel that opens a
      // component is its first one and can serve as rep.
      if (channel[p] > L || id[p] >= 0) continue;
      const int c = static_cast<int>(lv.area[L].size());
      lv.area[L].push_back(0);
      lv.rep[L].push_back(p);
      std::vector<int> stack = {p};
      // Pixels are labelled when pushed and counted when popped. Labelling at the pop would let a
      // pixel enter the stack several times and inflate the area.
      id[p] = c;
      while (!stack.empty()) {
        const int q = stack.back();
        stack.pop_back();
        ++lv.area[L][c];
        const int r = q / width, col = q % width;
        const int next[4][2] = {{r - 1, col}, {r + 1, col}, {r, col - 1}, {r, col + 1}};
        for (const auto& m : next) {
          if (m[0] < 0 || m[0] >= height || m[1] < 0 || m[1] >= width) continue;
          const int s = m[0] * width + m[1];
          if (channel[s] <= L && id[s] < 0) {
            id[s] = c;
            stack.push_back(s);
          }
        }
      }
    }
  }
  return lv;
}

struct Criterion {
  int delta;
  double max_variation;
  double min_diversity;
  int min_size;
  // An absolute pixel count, already converted from the max_area fraction by the caller.
  int max_area_pixels;
};

// The regions of method 4 on one channel.
std::vector<Found> ReferenceRegions(const Levels& lv, const Criterion& c, bool inverted) {
  // The size a child must have before it can serve as the lower neighbour in the local-minimum
  // test; it is min_size limited to 0..10000.
  const int promotion = std::max(0, std::min(10000, c.min_size));
  // q and the largest child of every component at every level.
  std::vector<std::vector<double>> q(256);
  std::vector<std::vector<int>> child(256);  // component at level - 1, or -1
  // The first pass fills q and child for the whole range, because the second pass also looks one
  // level up at q[L + 1].
  for (int L = 0; L < 256; ++L) {
    const int count = static_cast<int>(lv.area[L].size());
    q[L].resize(count);
    child[L].assign(count, -1);
    // Near the top the distance is cut short: with delta 20, level 250 is compared with level 255.
    const int up = std::min(255, L + c.delta);
    for (int k = 0; k < count; ++k) {
      const int a = lv.area[L][k];
      const int above = lv.area[up][lv.id[up][lv.rep[L][k]]];
      // Relative growth: an area of 50 that becomes 60 after delta levels gives 0.2. A component
      // holds at least its own first pixel, so the divisor is not zero.
      q[L][k] = static_cast<double>(above - a) / static_cast<double>(a);
    }
    if (L == 0) continue;
    // Walks the components one level down and offers each to the one that contains it. The strict
    // comparison lets the first in raster order win among equal areas; a component that has just
    // appeared keeps -1.
    for (size_t j = 0; j < lv.area[L - 1].size(); ++j) {
      const int k = lv.id[L][lv.rep[L - 1][j]];
      if (child[L][k] < 0 || lv.area[L - 1][j] > lv.area[L - 1][child[L][k]])
        child[L][k] = static_cast<int>(j);
    }
  }
  std::vector<Found> found;
  std::vector<std::vector<int>> nearest_kept(256);  // area of the nearest kept one on the chain
  // The order must be ascending, since a component reads nearest_kept of its child from the level
  // below.
  for (int L = 0; L < 256; ++L) {
    const int count = static_cast<int>(lv.area[L].size());
    nearest_kept[L].assign(count, -1);
    for (int k = 0; k < count; ++k) {
      const int a = lv.area[L][k];
      const int ch = child[L][k];
      const int below = ch >= 0 ? nearest_kept[L - 1][ch] : -1;
      // Inherited first and overwritten only if this component is kept, so a rejected level passes
      // the last kept area further up the chain.
      nearest_kept[L][k] = below;
      // A region of one pixel has no record: it is never reported.
      if (!(c.min_size < a && a >= 2 && a <= c.max_area_pixels)) continue;
      if (!(q[L][k] <= c.max_variation)) continue;
      // Without a child, or with one that is too small, the comparison with the level below is
      // skipped, and the component can be a minimum on the strength of its upper neighbour alone.
      const bool has_lower = ch >= 0 && lv.area[L - 1][ch] >= std::max(2, promotion);
      // Strict towards the level below and not strict towards the level above, so a run of equal
      // values yields its lowest level: for 0.3, 0.1, 0.1, 0.2 the first 0.1 is kept and the
      // second fails here.
      if (has_lower && !(q[L][k] < q[L - 1][ch])) continue;
      if (L < 255 && !(q[L][k] <= q[L + 1][lv.id[L + 1][lv.rep[L][k]]])) continue;
      // Compares with the last kept area on the chain. With a minimum of 0.2, an area of 100 after
      // a kept 85 is dropped, since 15 < 20, while after a kept 80 it stays. The smaller region is
      // decided first and is not displaced by a larger one.
      if (below >= 0 && static_cast<double>(a - below) < c.min_diversity * a) continue;
      nearest_kept[L][k] = a;
      std::vector<int> pixels;
      for (int p = 0; p < lv.width * lv.height; ++p)
        if (lv.id[L][p] == k) pixels.push_back(p);
      // Converts the level back to the original channel: a detection level of 55 on the inverted
      // image is reported as 200.
      found.push_back({inverted ? 255 - L : L, pixels});
    }
  }
  // Sorted by level and then by pixels, as RecordRegions does, so the comparison does not depend
  // on the order of discovery.
  std::sort(found.begin(), found.end());
  return found;
}

// Expands the runs into the raster indices used by the reference; col_last belongs to the run. The
// pixel count is checked against the stored area on the way.
std::vector<Found> RecordRegions(const std::vector<RLERegion>& records, int width) {
  std::vector<Found> found;
  for (const RLERegion& r : records) {
    std::vector<int> pixels;
    for (const auto& run : r.rle)
      for (int col = run.col_first; col <= run.col_last; ++col)
        pixels.push_back(run.row * width + col);
    std::sort(pixels.begin(), pixels.end());
    EXPECT_EQ(static_cast<int>(pixels.size()), r.area);
    found.push_back({r.threshold, pixels});
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Sets the parameters that matter to method 4 and leaves the others at their defaults.
PeakletParams Method4(int delta, double max_variation, double min_diversity, int min_size,
                      double max_area) {
  PeakletParams p;
  p.nms_method = 4;
  p.delta = delta;
  p.max_variation = max_variation;
  p.min_diversity = min_diversity;
  p.min_size = min_size;
  p.max_area = max_area;
  return p;
}

std::string Describe(const GreyImage& image, const PeakletParams& p) {
  return std::to_string(image.width) + "x" + std::to_string(image.height) + " delta " +
         std::to_string(p.delta) + " max_variation " + std::to_string(p.max_variation) +
         " min_diversity " + std::to_string(p.min_diversity) + " min_size " +
         std::to_string(p.min_size) + " max_area " + std::to_string(p.max_area);
}

// Compares the records of both polarities with the reference; returns the
// number of regions compared.
int CompareWithReference(const GreyImage& image, const std::vector<Levels>& levels,
                         const PeakletParams& p) {
  // The view points at the pixels of image without copying them, so image must outlive the
  // detection call.
  const peaklet::PeakletImage view = {static_cast<unsigned>(image.width),
                                      static_cast<unsigned>(image.height), 1, image.pixels.data()};
  auto records = peaklet::getRLEPeaklet(p, view, 3);
  const double limit = static_cast<double>(image.width) * image.height * p.max_area;
  const int interior = image.width * image.height;
  // The area fraction becomes a pixel count, rounded down and capped at the image size: 0.3 of a
  // 20 x 20 image gives 120.
  Criterion c = {p.delta, p.max_variation, p.min_diversity, p.min_size,
                 limit >= interior ? interior : static_cast<int>(limit)};
  int compared = 0;
  // Index 0 is the dark polarity and pairs with records.first; index 1 is the bright one and pairs
  // with records.second.
  for (int inverted = 0; inverted < 2; ++inverted) {
    std::vector<Found> want = ReferenceRegions(levels[inverted], c, inverted != 0);
    std::vector<Found> got = RecordRegions(inverted ? records.second : records.first, image.width);
    compared += static_cast<int>(want.size());
    if (want != got) {
      // Both lists are sorted, so the first position where they differ names a region that one
      // side lacks, which is easier to trace than two differing totals.
      size_t i = 0;
      while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
      if (i < want.size())
        ADD_FAILURE() << "first reference region not matched: level " << want[i].first << ", "
                      << want[i].second.size() << " pixels from " << want[i].second[0];
      else if (i < got.size())
        ADD_FAILURE() << "first record not in the reference: level " << got[i].first << ", "
                      << got[i].second.size() << " pixels from " << got[i].second[0];
      ADD_FAILURE() << Describe(image, p) << (inverted ? " bright" : " dark") << ": reference "
                    << want.size() << " regions, records " << got.size();
      // A negative result tells the caller to stop, since a success returns a count of zero or
      // more.
      return -1;
    }
    // Method 4 reports its delta in the margin field of the records.
    for (const RLERegion& r : inverted ? records.second : records.first)
      EXPECT_EQ(r.margin, p.delta);
  }
  return compared;
}

std::vector<Levels> BothPolarities(const GreyImage& image) {
  std::vector<int> dark(image.pixels.begin(), image.pixels.end());
  std::vector<int> bright(dark.size());
  // The complement turns bright regions into dark ones, so Components needs to handle one
  // direction only. The result order, dark then bright, is what CompareWithReference indexes.
  for (size_t i = 0; i < dark.size(); ++i) bright[i] = 255 - dark[i];
  return {Components(dark, image.width, image.height),
          Components(bright, image.width, image.height)};
}

// Plateaus: a few levels in blocks, so that many levels hold no pixel and
// regions keep their pixel set over many levels.
GreyImage Plateaus(std::mt19937& rng) {
  GreyImage image;
  image.width = 4 + Pick(rng, 20);
  image.height = 4 + Pick(rng, 20);
  // The list holds both ends of the range and the neighbouring pair 40 and 41, so plateaus can
  // differ by a single level or by many empty ones.
  const int levels[] = {0, 40, 41, 90, 128, 200, 255};
  const int block = 1 + Pick(rng, 4);
  std::vector<int> values;
  for (int i = 0; i < 64; ++i) values.push_back(levels[Pick(rng, 7)]);
  // Blocks take their value from a table read as 8 per row of blocks. Wider images run on into the
  // values of the next row, and the index wraps at 64.
  for (int r = 0; r < image.height; ++r)
    for (int col = 0; col < image.width; ++col)
      image.pixels.push_back(
          static_cast<unsigned char>(values[(r / block * 8 + col / block) % 64]));
  return image;
}

GreyImage Noise(std::mt19937& rng, int width, int height, int spread) {
  GreyImage image{width, height, {}};
  // The base leaves room for the spread, so base plus noise stays within 255. A spread of 255
  // leaves 0 as the one possible base and gives noise over the full range.
  const int base = Pick(rng, 256 - spread);
  for (int i = 0; i < width * height; ++i)
    image.pixels.push_back(static_cast<unsigned char>(base + Pick(rng, spread + 1)));
  return image;
}

TEST(Stability, EveryDeltaEqualsTheReference) {
  std::mt19937 rng(2202);
  std::vector<GreyImage> images;
  for (int i = 0; i < 10; ++i) images.push_back(Plateaus(rng));
  for (int i = 0; i < 10; ++i)
    images.push_back(Noise(rng, 4 + Pick(rng, 20), 4 + Pick(rng, 20), 8 << Pick(rng, 5)));
  int compared = 0;
  for (const GreyImage& image : images) {
    // The components depend on the image alone, so they are built once and reused for the twenty
    // deltas.
    std::vector<Levels> levels = BothPolarities(image);
    for (int delta = 1; delta <= 20; ++delta) {
      const int min_size = Pick(rng, 6);
      const double max_area = Pick(rng, 2) ? 1.0 : 0.3;
      const double max_variation = Pick(rng, 3) ? 0.25 : 1.5;
      // Mixes no diversity limit, the moderate 0.2 and the stricter 0.45, so that the chain rule
      // is sometimes idle and sometimes decisive.
      const double min_diversity = Pick(rng, 2) ? 0.2 : (Pick(rng, 2) ? 0.0 : 0.45);
      int n = CompareWithReference(
          image, levels, Method4(delta, max_variation, min_diversity, min_size, max_area));
      // One mismatch ends the test; the failure has already been described in detail.
      if (n < 0) return;
      compared += n;
    }
  }
  // Equality of empty results would prove nothing, so the comparisons must have covered a fair
  // number of regions in total.
  EXPECT_GT(compared, 500);
}

TEST(Stability, OracleImagesEqualTheReference) {
  std::mt19937 rng(2203);
  std::vector<GreyImage> images = oracle::OracleImages();
  int compared = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    std::vector<Levels> levels = BothPolarities(images[i]);
    // One random distance per image, plus a fixed 5 that the whole set shares.
    const int deltas[] = {1 + Pick(rng, 20), 5};
    for (int delta : deltas) {
      PeakletParams p = Method4(delta, Pick(rng, 2) ? 0.25 : 2.0, Pick(rng, 2) ? 0.2 : 0.0,
                                Pick(rng, 4) == 0 ? 0 : 1 + Pick(rng, 8), Pick(rng, 2) ? 1.0 : 0.5);
      int n = CompareWithReference(images[i], levels, p);
      if (n < 0) {
        ADD_FAILURE() << "oracle image #" << i;
        return;
      }
      compared += n;
    }
  }
  EXPECT_GT(compared, 1000);
}

// Defaults: the parameters the peers' users know.
TEST(Stability, DefaultsOnALargerImageEqualTheReference) {
  std::mt19937 rng(2204);
  GreyImage image{60, 50, {}};
  // Three base values, 0, 70 and 140, in blocks of 7 rows by 9 columns, with noise below 30 on
  // top. The bases stay further apart than the noise, so the blocks remain distinct regions.
  for (int r = 0; r < image.height; ++r)
    for (int col = 0; col < image.width; ++col)
      image.pixels.push_back(
          static_cast<unsigned char>(((r / 7 + col / 9) % 3) * 70 + Pick(rng, 30)));
  std::vector<Levels> levels = BothPolarities(image);
  // delta, max_variation and min_diversity are left untouched here, so this is the case that
  // checks their default values. The area limit of 0.25 allows 750 of the 3000 pixels.
  PeakletParams p;
  p.nms_method = 4;
  p.min_size = 10;
  p.max_area = 0.25;
  // A mismatch returns -1 and so fails this check as well.
  EXPECT_GT(CompareWithReference(image, levels, p), 5);
}

TEST(Stability, ABadDeltaOrAnUnknownMethodSelectsNothing) {
  std::mt19937 rng(2205);
  GreyImage image = Noise(rng, 20, 20, 255);
  const peaklet::PeakletImage view = {20, 20, 1, image.pixels.data()};
  for (int delta : {0, -3}) {
    // The other limits are wide open: a variation up to 10, no diversity demand, no minimum size
    // and the full area. An empty result can therefore be put down to the delta.
    PeakletParams p = Method4(delta, 10.0, 0.0, 0, 1.0);
    auto records = peaklet::getRLEPeaklet(p, view, 3);
    EXPECT_TRUE(records.first.empty() && records.second.empty()) << delta;
  }
  PeakletParams p = Method4(5, 10.0, 0.0, 0, 1.0);
  // The delta is valid again here, so that the method number alone is what rules out a selection.
  p.nms_method = 5;
  auto records = peaklet::getRLEPeaklet(p, view, 3);
  EXPECT_TRUE(records.first.empty() && records.second.empty());
}

// ---- The tiled pass ------------------------------------------------------

std::string Listing(const std::vector<RLERegion>& records) {
  // Writes out labels, parent labels, levels, sizes and runs in the order of the records.
  // Comparing these texts is stricter than comparing region sets, as a different numbering or
  // order also counts as a difference.
  std::string s;
  for (const RLERegion& r : records) {
    s += std::to_string(r.label) + " " + std::to_string(r.parent_label) + " " +
         std::to_string(r.minimum_int) + " " + std::to_string(r.maximum_int) + " " +
         std::to_string(r.margin) + " " + std::to_string(r.threshold) + " " +
         std::to_string(r.area) + " " + std::to_string(r.border) + ":";
    for (const auto& run : r.rle)
      s += " " + std::to_string(run.row) + "," + std::to_string(run.col_first) + "," +
           std::to_string(run.col_last);
    s += "\n";
  }
  return s;
}

std::string Detected(const GreyImage& image, const PeakletParams& p) {
  const peaklet::PeakletImage view = {static_cast<unsigned>(image.width),
                                      static_cast<unsigned>(image.height), 1, image.pixels.data()};
  auto records = peaklet::getRLEPeaklet(p, view, 3);
  // The separator keeps the polarities apart, so a record that moved from one to the other would
  // change the text.
  return Listing(records.first) + "--\n" + Listing(records.second);
}

// A start at each index gives tiles one pixel wide or high.
std::vector<int> Every(int extent) {
  std::vector<int> starts;
  for (int i = 0; i < extent; ++i) starts.push_back(i);
  return starts;
}

std::vector<int> RandomStarts(std::mt19937& rng, int extent, int most) {
  // The set keeps the starts sorted and distinct, with 0 as the first. Repeated draws merge, so
  // there may be fewer cuts than wanted.
  std::set<int> starts = {0};
  const int wanted = Pick(rng, std::min(extent, most));
  for (int i = 0; i < wanted; ++i) starts.insert(1 + Pick(rng, std::max(1, extent - 1)));
  std::vector<int> out;
  for (int s : starts)
    if (s < extent) out.push_back(s);
  return out;
}

struct Tiling {
  // First row of each tile row; cols does the same for the columns. Both begin with 0.
  std::vector<int> rows;
  std::vector<int> cols;
  int threads;
};

// The tilings of the tiled tests: random cuts, one-pixel columns, rows and
// tiles, halves.
std::vector<Tiling> TilingsFor(std::mt19937& rng, int width, int height) {
  std::vector<Tiling> tilings;
  for (int i = 0; i < 2; ++i)
    tilings.push_back(
        {RandomStarts(rng, height, 6), RandomStarts(rng, width, 6), 1 + Pick(rng, 6)});
  tilings.push_back({{0}, Every(width), 3});
  tilings.push_back({Every(height), {0}, 2});
  // This tiling has as many tiles as pixels, so it is limited to images of at most 400 pixels.
  if (width * height <= 400) tilings.push_back({Every(height), Every(width), 4});
  tilings.push_back({{0, height / 2}, {0, width / 2}, 4});
  return tilings;
}

TEST(Stability, TiledPassEqualsTheSequentialPass) {
  std::mt19937 rng(2206);
  std::vector<GreyImage> images = oracle::OracleImages();
  images.resize(120);
  for (int i = 0; i < 8; ++i) images.push_back(Plateaus(rng));
  for (int i = 0; i < 6; ++i)
    images.push_back(Noise(rng, 90 + Pick(rng, 40), 70, 64 << Pick(rng, 2)));
  // The counter is read before the loop, so the difference at the end covers this test alone.
  const long tiled_before = peaklet::TiledPassCount();
  int comparisons = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    const GreyImage& image = images[i];
    PeakletParams p =
        Method4(1 + Pick(rng, 20), Pick(rng, 2) ? 0.25 : 2.0, Pick(rng, 2) ? 0.2 : 0.0,
                Pick(rng, 3) ? 1 + Pick(rng, 30) : 0, Pick(rng, 2) ? 1.0 : 0.2);
    // The reference run uses one thread, and the setting goes back to 0 before the tilings bring
    // their own thread counts.
    peaklet::setNumThreads(1);
    const std::string sequential = Detected(image, p);
    peaklet::setNumThreads(0);
    for (const Tiling& t : TilingsFor(rng, image.width, image.height)) {
      peaklet::SetTestTiling(t.rows, t.cols, t.threads);
      const std::string tiled = Detected(image, p);
      // The tiling stays in force until it is replaced, so it is cleared straight after the
      // detection; otherwise the sequential run of the next image would be tiled too.
      peaklet::SetTestTiling({}, {}, 0);
      ++comparisons;
      if (tiled != sequential) {
        ADD_FAILURE() << "image #" << i << " " << Describe(image, p) << " tiling of "
                      << t.rows.size() << "x" << t.cols.size() << " tiles";
        return;
      }
    }
  }
  // There are 120 + 8 + 6 = 134 images with at least five tilings each, which makes 670
  // comparisons or more.
  EXPECT_GT(comparisons, 500);
  // Shows that the tiled code really ran: had detection fallen back to the sequential pass, the
  // texts would match without testing anything.
  EXPECT_GT(peaklet::TiledPassCount() - tiled_before, 500);
}

}  // namespace
