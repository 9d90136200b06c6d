// Detection checked against brute force on a few hundred small images with
// few grey levels (plateaus, ties, the extreme levels 0 and 255), for every
// threshold selection method and stability criterion, both polarities, with
// and without the local extremum replacement and relative margins.
#include <gtest/gtest.h>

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
  GreyImage (*makers[])(std::mt19937&) = {Noise, Blocks, Rectangles, Rings, FullRange, Ramp};
  for (int i = 0; images.size() < 300; ++i) images.push_back(makers[i % 6](rng));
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
  int records = 0;
  int inverted_records = 0;
  int multi_threshold_labels = 0;
  int with_parent = 0;
  int at_level_0 = 0;
  int at_level_255 = 0;
};

void Count(const std::vector<RLERegion>& out, bool inverted, Coverage& c) {
  for (size_t i = 0; i < out.size(); ++i) {
    int level = inverted ? 255 - out[i].threshold : out[i].threshold;
    c.records += 1;
    c.inverted_records += inverted;
    c.at_level_0 += level == 0;
    c.at_level_255 += level == 255;
    c.with_parent += out[i].parent_label >= 0;
    c.multi_threshold_labels +=
        i > 0 && out[i].label == out[i - 1].label && (i < 2 || out[i - 2].label != out[i].label);
  }
}

class OracleByMethod : public testing::TestWithParam<int> {};

TEST_P(OracleByMethod, RegionsMatchBruteForce) {
  const int nms_method = GetParam();
  const int variants = 4;
  std::vector<GreyImage> images = OracleImages();
  Coverage coverage;
  int failing = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    for (int k = 0; k < variants; ++k) {
      PeakletParams params = VariantParams(nms_method, static_cast<int>(i), k, variants);
      Findings f;
      Detection d;
      try {
        d = RunDetection(params, ViewOf(images[i]));
        CheckBothPasses(images[i], params, d, OracleOptions{}, OracleOptions{}, f);
      } catch (const std::exception& e) {
        Note(f, std::string("detection threw: ") + e.what());
      }
      coverage.runs += 1;
      Count(d.rle.first, false, coverage);
      Count(d.rle.second, true, coverage);
      if (f.count == 0) continue;
      if (++failing <= 5) {
        ADD_FAILURE() << "image #" << i << " variant " << k << ": " << DescribeParams(params)
                      << "\n"
                      << DescribeImage(images[i]) << Summary(f);
      }
    }
  }
  EXPECT_EQ(failing, 0) << "of " << coverage.runs << " runs";
  EXPECT_GT(coverage.records, 1000);
  EXPECT_GT(coverage.inverted_records, 300);
  EXPECT_GT(coverage.with_parent, 100);
  if (nms_method != 2) {
    EXPECT_GT(coverage.multi_threshold_labels, 20);
  }
  if (nms_method != 1) {
    EXPECT_GT(coverage.at_level_0, 0);
  }
  if (nms_method >= 2) {
    EXPECT_GT(coverage.at_level_255, 0);
  }
  std::printf(
      "nms_method %d: %d runs, %d records (%d inverted), %d labels with several "
      "thresholds, %d with parent, %d at level 0, %d at level 255\n",
      nms_method, coverage.runs, coverage.records, coverage.inverted_records,
      coverage.multi_threshold_labels, coverage.with_parent, coverage.at_level_0,
      coverage.at_level_255);
}

INSTANTIATE_TEST_SUITE_P(AllMethods, OracleByMethod, testing::Values(0, 1, 2, 3),
                         [](const testing::TestParamInfo<int>& info) {
                           return "nms" + std::to_string(info.param);
                         });

}  // namespace
