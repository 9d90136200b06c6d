// Detection checked against brute force on a few hundred small images with
// few grey levels (plateaus, ties, the extreme levels 0 and 255), for every
// threshold selection method and stability criterion, both polarities, with
// and without the local extremum replacement and relative margins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "oracle_checks.h"

namespace {

using namespace oracle;

int Pick(std::mt19937& rng, int count) {
  return static_cast<int>(rng() % count);
}

template <typename T>
T PickOf(std::mt19937& rng, const std::vector<T>& values) {
  return values[Pick(rng, static_cast<int>(values.size()))];
}

// A few grey levels, usually including 0 and 255.
std::vector<int> Palette(std::mt19937& rng) {
  std::vector<int> levels;
  if (Pick(rng, 4) != 0) levels.push_back(0);
  if (Pick(rng, 4) != 0) levels.push_back(255);
  int count = 2 + Pick(rng, 5);
  while (static_cast<int>(levels.size()) < count) levels.push_back(Pick(rng, 256));
  return levels;
}

int Side(std::mt19937& rng) {
  return Pick(rng, 2) ? 1 + Pick(rng, 40) : 1 + Pick(rng, 12);
}

GreyImage Noise(std::mt19937& rng) {
  GreyImage image{Side(rng), Side(rng), {}};
  std::vector<int> palette = Palette(rng);
  for (int i = 0; i < image.width * image.height; ++i) {
    image.pixels.push_back(static_cast<unsigned char>(PickOf(rng, palette)));
  }
  return image;
}

GreyImage Blocks(std::mt19937& rng) {
  GreyImage image{Side(rng), Side(rng), {}};
  std::vector<int> palette = Palette(rng);
  int bw = 1 + Pick(rng, 6);
  int bh = 1 + Pick(rng, 6);
  std::vector<int> block((image.width / bw + 1) * (image.height / bh + 1));
  for (int& v : block) v = PickOf(rng, palette);
  for (int r = 0; r < image.height; ++r) {
    for (int c = 0; c < image.width; ++c) {
      int v = block[(r / bh) * (image.width / bw + 1) + c / bw];
      if (Pick(rng, 20) == 0) v = PickOf(rng, palette);
      image.pixels.push_back(static_cast<unsigned char>(v));
    }
  }
  return image;
}

GreyImage Rectangles(std::mt19937& rng) {
  GreyImage image{Side(rng), Side(rng), {}};
  std::vector<int> palette = Palette(rng);
  image.pixels.assign(image.width * image.height, static_cast<unsigned char>(palette[0]));
  int count = 1 + Pick(rng, 6);
  for (int k = 0; k < count; ++k) {
    int r0 = Pick(rng, image.height), c0 = Pick(rng, image.width);
    int r1 = r0 + Pick(rng, image.height - r0), c1 = c0 + Pick(rng, image.width - c0);
    int v = PickOf(rng, palette);
    bool frame_only = Pick(rng, 3) == 0;  // rectangle outlines make holes
    for (int r = r0; r <= r1; ++r) {
      for (int c = c0; c <= c1; ++c) {
        if (frame_only && r != r0 && r != r1 && c != c0 && c != c1) continue;
        image.pixels[r * image.width + c] = static_cast<unsigned char>(v);
      }
    }
  }
  return image;
}

// Concentric bands around a few centres: nested regions and rings.
GreyImage Rings(std::mt19937& rng) {
  GreyImage image{Side(rng), Side(rng), {}};
  std::vector<int> palette = Palette(rng);
  int centres = 1 + Pick(rng, 3);
  std::vector<std::pair<int, int>> at;
  for (int k = 0; k < centres; ++k) at.push_back({Pick(rng, image.height), Pick(rng, image.width)});
  int band = 1 + Pick(rng, 4);
  for (int r = 0; r < image.height; ++r) {
    for (int c = 0; c < image.width; ++c) {
      int nearest = 1 << 30;
      for (auto [y, x] : at) nearest = std::min(nearest, std::abs(y - r) + std::abs(x - c));
      image.pixels.push_back(
          static_cast<unsigned char>(palette[(nearest / band) % palette.size()]));
    }
  }
  return image;
}

// Box-filtered noise over many levels, optionally quantised: slowly growing
// regions with long stable intervals, as in photographs.
GreyImage Smooth(std::mt19937& rng) {
  GreyImage image{8 + Pick(rng, 33), 8 + Pick(rng, 33), {}};
  int w = image.width, h = image.height;
  std::vector<double> v(w * h);
  for (double& x : v) x = Pick(rng, 256);
  int passes = 1 + Pick(rng, 4);
  for (int pass = 0; pass < passes; ++pass) {
    std::vector<double> next(w * h);
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        double sum = 0;
        int n = 0;
        for (int dr = -1; dr <= 1; ++dr) {
          for (int dc = -1; dc <= 1; ++dc) {
            int rr = r + dr, cc = c + dc;
            if (rr < 0 || rr >= h || cc < 0 || cc >= w) continue;
            sum += v[rr * w + cc];
            ++n;
          }
        }
        next[r * w + c] = sum / n;
      }
    }
    v = next;
  }
  double lo = *std::min_element(v.begin(), v.end());
  double hi = *std::max_element(v.begin(), v.end());
  int step = PickOf(rng, std::vector<int>{1, 1, 4, 16, 32});
  for (double x : v) {
    int level = hi > lo ? static_cast<int>((x - lo) / (hi - lo) * 255 + 0.5) : 0;
    image.pixels.push_back(static_cast<unsigned char>(std::min(255, level / step * step)));
  }
  return image;
}

// A noisy cone around one centre, in steps: a region that grows slowly
// through many levels, where neighbouring stable intervals get merged.
GreyImage Cone(std::mt19937& rng) {
  GreyImage image{10 + Pick(rng, 31), 10 + Pick(rng, 31), {}};
  int cr = Pick(rng, image.height), cc = Pick(rng, image.width);
  int slope = 1 + Pick(rng, 12);
  int noise = 1 + Pick(rng, 20);
  int step = 1 + Pick(rng, 8);
  for (int r = 0; r < image.height; ++r) {
    for (int c = 0; c < image.width; ++c) {
      double d = std::sqrt((r - cr) * (r - cr) + (c - cc) * (c - cc));
      int v = static_cast<int>(d * slope) + Pick(rng, noise);
      image.pixels.push_back(static_cast<unsigned char>(std::min(255, v / step * step)));
    }
  }
  return image;
}

GreyImage FullRange(std::mt19937& rng) {
  GreyImage image{1 + Pick(rng, 12), 1 + Pick(rng, 12), {}};
  for (int i = 0; i < image.width * image.height; ++i) {
    image.pixels.push_back(static_cast<unsigned char>(Pick(rng, 256)));
  }
  return image;
}

GreyImage Ramp(std::mt19937& rng) {
  GreyImage image{Side(rng), Side(rng), {}};
  int levels = 2 + Pick(rng, 6);
  int dr = Pick(rng, 9) - 4, dc = Pick(rng, 9) - 4;
  for (int r = 0; r < image.height; ++r) {
    for (int c = 0; c < image.width; ++c) {
      int v = ((r * dr + c * dc + Pick(rng, 5)) % levels + levels) % levels;
      image.pixels.push_back(static_cast<unsigned char>(v * 255 / (levels - 1)));
    }
  }
  return image;
}

std::vector<GreyImage> FixedImages() {
  std::vector<GreyImage> images = {
      MakeImage(1, 1, {0}),
      MakeImage(1, 1, {255}),
      MakeImage(1, 1, {128}),
      MakeImage(2, 1, {0, 255}),
      MakeImage(7, 1, {0, 255, 0, 0, 255, 255, 0}),
      MakeImage(1, 7, {255, 0, 0, 128, 0, 255, 255}),
      MakeImage(3, 3, {0, 0, 0, 0, 9, 0, 0, 0, 0}),
      MakeImage(3, 3, {255, 255, 255, 255, 0, 255, 255, 255, 255}),
      MakeImage(4, 4, {1, 1, 1, 1, 1, 9, 9, 1, 1, 9, 9, 1, 1, 1, 1, 1}),
      MakeImage(5, 4, {5, 5, 5, 5, 5, 5, 5, 1, 5, 5, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}),
      MakeImage(3, 2, {0, 255, 0, 0, 0, 0}),
  };
  for (int v : {0, 255, 77}) images.push_back(GreyImage{5, 5, std::vector<unsigned char>(25, v)});
  GreyImage board{6, 6, {}};
  for (int i = 0; i < 36; ++i) board.pixels.push_back((i / 6 + i % 6) % 2 ? 255 : 0);
  images.push_back(board);
  GreyImage squares{9, 9, {}};
  for (int r = 0; r < 9; ++r) {
    for (int c = 0; c < 9; ++c) {
      int ring = std::min({r, c, 8 - r, 8 - c});
      squares.pixels.push_back(static_cast<unsigned char>(255 - 60 * ring));
    }
  }
  images.push_back(squares);
  images.push_back(Complement(squares));
  return images;
}

std::vector<GreyImage> OracleImages() {
  std::vector<GreyImage> images = FixedImages();
  std::mt19937 rng(20240611);
  GreyImage (*makers[])(std::mt19937&) = {Noise,     Blocks, Rectangles, Rings,
                                          FullRange, Ramp,   Smooth,     Cone};
  for (int i = 0; images.size() < 300; ++i) images.push_back(makers[i % 8](rng));
  return images;
}

// The parameters of variant `k` of image `i` under one selection method.
// The stability criterion, the replacement and relative margins cycle
// through all their combinations; the rest is drawn at random.
PeakletParams VariantParams(int nms_method, int i, int k, int variants) {
  int combo = i * variants + k;
  std::mt19937 rng(static_cast<unsigned>(1000003 * nms_method + 7919 * i + k));
  PeakletParams p;
  p.nms_method = nms_method;
  p.stability_method = combo % 4;
  p.replace_with_ext = (combo / 4) % 2 == 1;
  p.relative = (combo / 8) % 2 == 1;
  p.suppress_multiple_thresholds = Pick(rng, 2) == 1;
  p.min_size = PickOf(rng, std::vector<int>{0, 1, 2, 5});
  p.max_area = PickOf(rng, std::vector<double>{0.05, 0.3, 0.6, 1.0, 1.0});
  p.min_areadiff = PickOf(rng, std::vector<double>{0.2, 0.0, 0.5});
  p.min_margin = p.relative ? PickOf(rng, std::vector<double>{10, 50, 100, 150, 199, 300})
                            : PickOf(rng, std::vector<double>{0.5, 1, 1.5, 2, 3, 5, 10});
  return p;
}

// What the runs exercised, so that the oracle is known not to be vacuous.
struct Coverage {
  int runs = 0;
  int failing = 0;
  int records = 0;
  int labels = 0;
  int inverted_records = 0;
  int multi_threshold_labels = 0;
  int with_parent = 0;
  int at_level_0 = 0;
  int at_level_255 = 0;
  int at_last_level = 0;  // reported at the record's maximum_int
  Tally tally;
};

void Count(const std::vector<RLERegion>& out, bool inverted, Coverage& c) {
  for (size_t i = 0; i < out.size(); ++i) {
    int level = inverted ? 255 - out[i].threshold : out[i].threshold;
    bool new_label = i == 0 || out[i].label != out[i - 1].label;
    c.records += 1;
    c.labels += new_label;
    c.inverted_records += inverted;
    c.at_level_0 += level == 0;
    c.at_level_255 += level == 255;
    c.at_last_level += level == out[i].maximum_int;
    c.with_parent += out[i].parent_label >= 0;
    c.multi_threshold_labels += !new_label && (i < 2 || out[i - 2].label != out[i].label);
  }
}

// Detects and checks one image; reports the first few failing runs of a test
// in full.
void RunCase(const GreyImage& image, const PeakletParams& params, const std::string& name,
             Coverage& c) {
  OracleOptions options;
  options.tally = &c.tally;
  Findings f;
  Detection d;
  try {
    d = RunDetection(params, ViewOf(image));
    CheckBothPasses(image, params, d, options, options, f);
  } catch (const std::exception& e) {
    Note(f, std::string("detection threw: ") + e.what());
  }
  c.runs += 1;
  Count(d.rle.first, false, c);
  Count(d.rle.second, true, c);
  if (f.count > 0 && ++c.failing <= 5) {
    ADD_FAILURE() << name << ": " << DescribeParams(params) << "\n"
                  << DescribeImage(image) << Summary(f);
  }
}

void Print(const char* what, const Coverage& c) {
  std::printf(
      "%s: %d runs, %d records (%d inverted), %d labels (%d with several thresholds, "
      "%d merged, %d open), %d with parent, %d at level 0, %d at level 255, %d at "
      "maximum_int\n",
      what, c.runs, c.records, c.inverted_records, c.labels, c.multi_threshold_labels,
      c.tally.merged, c.tally.open, c.with_parent, c.at_level_0, c.at_level_255, c.at_last_level);
}

class OracleByMethod : public testing::TestWithParam<int> {};

TEST_P(OracleByMethod, RegionsMatchBruteForce) {
  const int nms_method = GetParam();
  // One threshold per level and region under nms_method 1 with small
  // margins: fewer variants keep its runtime near that of the others.
  const int variants = nms_method == 1 ? 2 : 4;
  std::vector<GreyImage> images = OracleImages();
  Coverage c;
  for (size_t i = 0; i < images.size(); ++i) {
    for (int k = 0; k < variants; ++k) {
      RunCase(images[i], VariantParams(nms_method, static_cast<int>(i), k, variants),
              "image #" + std::to_string(i) + " variant " + std::to_string(k), c);
    }
  }
  Print(("nms_method " + std::to_string(nms_method)).c_str(), c);
  EXPECT_EQ(c.failing, 0) << "of " << c.runs << " runs";
  EXPECT_GT(c.records, 1000);
  EXPECT_GT(c.inverted_records, 300);
  EXPECT_GT(c.with_parent, 100);
  EXPECT_EQ(c.tally.selections, c.labels);
  if (nms_method != 2) {
    EXPECT_GT(c.multi_threshold_labels, 20);
  }
  if (nms_method >= 2) {
    EXPECT_GT(c.tally.open, 0);
  }
}

// The merge pass of threshold suppression needs regions that grow slowly
// through many levels; cones provide them.
TEST(OracleSuppression, MergedThresholdsOnCones) {
  std::mt19937 rng(314159);
  Coverage c;
  for (int i = 0; i < 120; ++i) {
    GreyImage image = Cone(rng);
    PeakletParams params;
    params.nms_method = 0;
    params.stability_method = i % 2;
    params.relative = i % 5 == 4;
    params.min_margin = params.relative ? 150 : PickOf(rng, std::vector<double>{1, 2, 3, 5});
    params.min_size = Pick(rng, 6);
    params.max_area = 1.0;
    RunCase(image, params, "cone #" + std::to_string(i), c);
  }
  Print("cones", c);
  EXPECT_EQ(c.failing, 0) << "of " << c.runs << " runs";
  EXPECT_GT(c.tally.merged, 0);
}

// Margins below 1 and 2 allow thresholds at the levels 0 and 255, where the
// whole image or the pixels of value 0 form the region.
TEST(OracleExtremeLevels, ThresholdsAtZeroAndFullScale) {
  std::mt19937 rng(2718);
  std::vector<Coverage> by_method(4);
  for (int i = 0; i < 800; ++i) {
    std::vector<int> near_ends = {0, 1, 2, 128, 253, 254, 255};
    std::shuffle(near_ends.begin(), near_ends.end(), rng);
    near_ends.resize(2 + Pick(rng, 4));
    GreyImage image{1 + Pick(rng, 12), 1 + Pick(rng, 12), {}};
    for (int p = 0; p < image.width * image.height; ++p) {
      image.pixels.push_back(static_cast<unsigned char>(PickOf(rng, near_ends)));
    }
    PeakletParams params;
    params.nms_method = i % 4;
    params.stability_method = (i / 4) % 4;
    params.relative = (i / 16) % 2 == 1;
    params.replace_with_ext = (i / 32) % 2 == 1;
    params.suppress_multiple_thresholds = Pick(rng, 2) == 1;
    params.min_margin = params.relative ? PickOf(rng, std::vector<double>{50, 150})
                                        : PickOf(rng, std::vector<double>{0.5, 0.9, 1.5});
    params.min_size = PickOf(rng, std::vector<int>{0, 1, 2, 5});
    params.max_area = 1.0;
    RunCase(image, params, "extreme #" + std::to_string(i), by_method[params.nms_method]);
  }
  for (int m = 0; m < 4; ++m) {
    const Coverage& c = by_method[m];
    Print(("extreme levels, nms_method " + std::to_string(m)).c_str(), c);
    EXPECT_EQ(c.failing, 0) << "nms_method " << m << ", of " << c.runs << " runs";
    if (m != 1) {
      EXPECT_GT(c.at_level_0, 0) << "nms_method " << m;
    }
    if (m >= 2) {
      EXPECT_GT(c.at_level_255, 0) << "nms_method " << m;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllMethods, OracleByMethod, testing::Values(0, 1, 2, 3),
                         [](const testing::TestParamInfo<int>& info) {
                           return "nms" + std::to_string(info.param);
                         });

}  // namespace
