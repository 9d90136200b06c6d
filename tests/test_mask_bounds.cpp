// A masked detection runs on the rectangle around its mask: the records
// equal those of the pass over the whole image byte for byte (every output,
// grey and colour images, the tiled pass, with a region of interest, through
// a host's converter), the work covers only the rectangle, and max_area stays
// a fraction of the whole image. The extremum replacement reads and changes
// only masked pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "oracle_images.h"
#include "peaklet/peaklet.h"
#include "preprocess.h"
#include "support/mask_bruteforce.h"
#include "support/records.h"
#include "testHooks.h"

namespace {

using oracle::GreyImage;
using oracle::Mask;
using peaklet::DetectSettings;
using peaklet::ImageRect;
using peaklet::ImageView;
using peaklet::PeakletParams;
using peaklet::RegionOutput;
using peaklet::TypeRegions;

std::string Text(const std::vector<TypeRegions>& types) {
  std::string s;
  for (const TypeRegions& t : types) {
    s += "type " + std::to_string(t.type) + "\n";
    s += records::Describe(t.rle) + records::Describe(t.boundary);
  }
  return s;
}

// Empty when the texts are the same; else their first differing lines.
std::string FirstDifference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  const size_t start = a.rfind('\n', i) == std::string::npos ? 0 : a.rfind('\n', i) + 1;
  auto line = [&](const std::string& s) { return s.substr(start, s.find('\n', start) - start); };
  return "\n  " + line(a) + "\n  " + line(b);
}

size_t RecordCount(const std::vector<TypeRegions>& types) {
  size_t n = 0;
  for (const TypeRegions& t : types) n += t.rle.size() + t.boundary.size();
  return n;
}

struct WholeImage {
  WholeImage() { peaklet::SetTestMaskCropping(false); }
  ~WholeImage() { peaklet::SetTestMaskCropping(true); }
};

struct ForcedTiling {
  ForcedTiling(const std::vector<int>& rows, const std::vector<int>& cols, int threads) {
    peaklet::SetTestTiling(rows, cols, threads);
  }
  ~ForcedTiling() { peaklet::SetTestTiling({}, {}, 0); }
};

// A smooth image with noise, so that regions of many sizes exist.
std::vector<unsigned char> MakePixels(std::mt19937& rng, int width, int height, int channels) {
  std::vector<unsigned char> pixels;
  const double fx = 0.1 + 0.05 * oracle::Pick(rng, 5), fy = 0.1 + 0.05 * oracle::Pick(rng, 5);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      for (int k = 0; k < channels; ++k)
        pixels.push_back(static_cast<unsigned char>(std::clamp(
            128 + 90 * std::sin(c * fx + k) * std::sin(r * fy) + oracle::Pick(rng, 50) - 25, 0.0,
            255.0)));
  return pixels;
}

// Masks that leave most of the image out: a disc, a rectangle of random
// pixels, one pixel, a band along an edge, two blobs far apart, a disc with
// holes.
Mask MakeSmallMask(std::mt19937& rng, int width, int height, int kind) {
  Mask mask(static_cast<size_t>(width) * height, 0);
  const int cx = oracle::Pick(rng, width), cy = oracle::Pick(rng, height);
  const double radius = 1 + oracle::Pick(rng, std::max(1, std::min(width, height) / 3));
  const int x0 = oracle::Pick(rng, width), y0 = oracle::Pick(rng, height);
  const int x1 = x0 + oracle::Pick(rng, width - x0), y1 = y0 + oracle::Pick(rng, height - y0);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      const bool in_disc = std::hypot(c - cx, r - cy) <= radius;
      bool in = false;
      switch (kind) {
        case 0:
          in = in_disc;
          break;
        case 1:
          in = c >= x0 && c <= x1 && r >= y0 && r <= y1 && oracle::Pick(rng, 4) != 0;
          break;
        case 2:
          in = c == cx && r == cy;
          break;
        case 3:
          in = c < 1 + width / 5;
          break;
        case 4:
          in = std::hypot(c - 2, r - 2) <= 2 || std::hypot(c - width + 3, r - height + 3) <= 3;
          break;
        default:
          in = in_disc && (c + r) % 7 != 0;
      }
      mask[static_cast<size_t>(r) * width + c] = in ? static_cast<unsigned char>(1 + (r % 250)) : 0;
    }
  }
  return mask;
}
const int SMALL_MASK_KINDS = 6;

PeakletParams RandomParams(std::mt19937& rng) {
  PeakletParams params;
  params.min_size = 1 + oracle::Pick(rng, 3);
  params.min_margin = oracle::PickOf(rng, std::vector<double>{0, 2, 5});
  params.nms_method = oracle::Pick(rng, 4);
  // Small fractions of the whole image: a region may exceed them within the
  // rectangle and still be accepted.
  params.max_area = oracle::PickOf(rng, std::vector<double>{0.01, 0.05, 0.5});
  params.replace_with_ext = oracle::Pick(rng, 2) == 0;
  return params;
}

std::vector<TypeRegions> Detect(const ImageView& view, const std::vector<int>& types,
                                const PeakletParams& params, RegionOutput output, int threads) {
  DetectSettings settings;
  settings.output = output;
  settings.threads = threads;
  return peaklet::detect(view, types, params, settings);
}

// Random grey and colour images under small masks, with and without a
// region of interest, in every output, sequential and tiled: the rectangle
// around the mask detects what the whole image does.
TEST(MaskBounds, EqualsTheWholeImageByteForByte) {
  std::mt19937 rng(2424);
  size_t compared = 0, records = 0;
  for (int i = 0; i < 72; ++i) {
    const int width = 6 + oracle::Pick(rng, 60), height = 6 + oracle::Pick(rng, 50);
    const int channels = i % 3 == 2 ? 3 : 1;
    const std::vector<unsigned char> pixels = MakePixels(rng, width, height, channels);
    const Mask mask = MakeSmallMask(rng, width, height, i % SMALL_MASK_KINDS);
    const std::vector<int> types =
        channels == 1 ? std::vector<int>{1, 2, 9, 12} : std::vector<int>{3, 4, 5, 8};
    const PeakletParams params = RandomParams(rng);
    ImageView view;
    view.data = pixels.data();
    view.width = width;
    view.height = height;
    view.channels = channels;
    view.mask = mask.data();
    if (i % 4 == 3) {
      view.use_roi = true;
      view.roi.x = oracle::Pick(rng, width / 2);
      view.roi.y = oracle::Pick(rng, height / 2);
      view.roi.width = width / 2 + oracle::Pick(rng, width - width / 2 - view.roi.x + 1);
      view.roi.height = height / 2 + oracle::Pick(rng, height - height / 2 - view.roi.y + 1);
    }
    const RegionOutput output =
        std::vector<RegionOutput>{RegionOutput::RLE, RegionOutput::Boundary,
                                  RegionOutput::BoundaryEll}[i % 3 == 2 ? (i / 3) % 3 : i % 3];
    std::string whole;
    {
      WholeImage no_crop;
      whole = Text(Detect(view, types, params, output, 1));
    }
    const std::vector<TypeRegions> cropped = Detect(view, types, params, output, 1);
    records += RecordCount(cropped);
    ++compared;
    EXPECT_EQ(FirstDifference(Text(cropped), whole), "")
        << "image " << i << " (" << width << " x " << height << " x " << channels << ")";
    ForcedTiling tiling({0, 1 + oracle::Pick(rng, height - 1)},
                        {0, 1 + oracle::Pick(rng, width - 1)}, 3);
    EXPECT_EQ(FirstDifference(Text(Detect(view, types, params, output, 3)), whole), "")
        << "image " << i << " tiled";
  }
  EXPECT_GT(records, 1000u) << "too few records to compare";
  std::printf("compared %zu detections, %zu records\n", compared, records);
}

// A host's own converter (as the MATLAB gateway has) gets the same crop.
TEST(MaskBounds, HostConverterEqualsTheWholeImage) {
  std::mt19937 rng(77);
  size_t records = 0;
  for (int i = 0; i < 24; ++i) {
    const int width = 8 + oracle::Pick(rng, 50), height = 8 + oracle::Pick(rng, 40);
    const std::vector<unsigned char> pixels = MakePixels(rng, width, height, 1);
    const Mask mask = MakeSmallMask(rng, width, height, i % SMALL_MASK_KINDS);
    const peaklet::PeakletImage image = {static_cast<unsigned int>(width),
                                         static_cast<unsigned int>(height), 1u, pixels.data()};
    const peaklet::ChannelConverter convert = [&](int code) {
      peaklet::BAry* channel = nullptr;
      peaklet::PreprocessInterleaved(image, {width, 0, 2}, code, channel);
      return channel;
    };
    DetectSettings settings;
    settings.threads = 1;
    settings.output = i % 2 ? RegionOutput::BoundaryEll : RegionOutput::RLE;
    settings.mask = {mask.data(), width, height, 0};
    const PeakletParams params = RandomParams(rng);
    std::string whole;
    {
      WholeImage no_crop;
      whole = Text(peaklet::detectChannels(convert, true, {1, 2}, params, settings));
    }
    const std::vector<TypeRegions> cropped =
        peaklet::detectChannels(convert, true, {1, 2}, params, settings);
    records += RecordCount(cropped);
    EXPECT_EQ(FirstDifference(Text(cropped), whole), "") << "image " << i;
  }
  EXPECT_GT(records, 100u);
}

// A mask with every pixel inside detects what no mask does, whether it is
// left out or run through the masked pass; through a host's converter, one
// of another size than the channel is still refused.
TEST(MaskBounds, AllInsideIsNoMaskEitherWay) {
  std::vector<GreyImage> images = oracle::OracleImages();
  std::mt19937 rng(15);
  for (size_t i = 0; i < images.size(); i += 7) {
    const GreyImage& image = images[i];
    Mask ones(image.pixels.size());
    for (unsigned char& m : ones) m = static_cast<unsigned char>(1 + oracle::Pick(rng, 255));
    ImageView view;
    view.data = image.pixels.data();
    view.width = image.width;
    view.height = image.height;
    PeakletParams params = RandomParams(rng);
    const RegionOutput output = static_cast<RegionOutput>(i % 3);
    const std::string plain = Text(Detect(view, {1, 2, 9, 12}, params, output, 1));
    view.mask = ones.data();
    EXPECT_EQ(FirstDifference(Text(Detect(view, {1, 2, 9, 12}, params, output, 1)), plain), "")
        << "image " << i;
    WholeImage masked_pass;
    EXPECT_EQ(FirstDifference(Text(Detect(view, {1, 2, 9, 12}, params, output, 1)), plain), "")
        << "image " << i << " through the masked pass";
  }
  const int width = 9, height = 7;
  const std::vector<unsigned char> pixels(static_cast<size_t>(width) * height, 50);
  const Mask ones(pixels.size(), 1);
  const peaklet::PeakletImage image = {static_cast<unsigned int>(width),
                                       static_cast<unsigned int>(height), 1u, pixels.data()};
  const peaklet::ChannelConverter convert = [&](int code) {
    peaklet::BAry* channel = nullptr;
    peaklet::PreprocessInterleaved(image, {width, 0, 2}, code, channel);
    return channel;
  };
  DetectSettings settings;
  settings.mask = {ones.data(), width - 1, height, width};
  try {
    peaklet::detectChannels(convert, true, {1, 2}, PeakletParams(), settings);
    ADD_FAILURE() << "a mask of another size was not refused";
  } catch (const peaklet::PeakletError& e) {
    EXPECT_EQ(std::string(e.what()), "Mask of 8 x 7 pixels for an image of 9 x 7 pixels.");
  }
  EXPECT_EQ(peaklet::g_preprocessed_image, nullptr);
}

// The pass covers the mask's rectangle only: a tiled pass's pixel count is
// the rectangle's.
TEST(MaskBounds, PassCoversTheRectangleOnly) {
  const int width = 90, height = 70;
  std::mt19937 rng(5);
  const std::vector<unsigned char> pixels = MakePixels(rng, width, height, 1);
  Mask mask(static_cast<size_t>(width) * height, 0);
  for (int r = 20; r < 31; ++r)
    for (int c = 40; c < 57; ++c)
      if ((r + c) % 5) mask[static_cast<size_t>(r) * width + c] = 1;
  ImageView view;
  view.data = pixels.data();
  view.width = width;
  view.height = height;
  view.mask = mask.data();
  ForcedTiling tiling({0, 5}, {0, 8}, 2);
  const long before = peaklet::TiledPassCount();
  Detect(view, {1}, PeakletParams(), RegionOutput::RLE, 2);
  ASSERT_GT(peaklet::TiledPassCount(), before);
  EXPECT_EQ(peaklet::LastTiledProfile().pixels, 11 * 17);
}

// On images of many rows (their bounds found in blocks on several threads),
// the pass's rectangle is the mask's bounding box by brute force: a few
// scattered pixels, single pixels at the corners, a full row, a full column.
TEST(MaskBounds, RectangleIsTheBoundingBox) {
  std::mt19937 rng(9);
  int checked = 0;
  for (int i = 0; i < 40; ++i) {
    const int width = 2 + oracle::Pick(rng, i % 2 ? 300 : 40);
    const int height = 2 + oracle::Pick(rng, i % 2 ? 40 : 700);
    Mask mask(static_cast<size_t>(width) * height, 0);
    auto set = [&](int r, int c) { mask[static_cast<size_t>(r) * width + c] = 7; };
    switch (i % 5) {
      case 0:
        for (int k = 0, n = 1 + oracle::Pick(rng, 6); k < n; ++k)
          set(oracle::Pick(rng, height), oracle::Pick(rng, width));
        break;
      case 1:
        set(0, width - 1);
        set(height - 1, 0);
        break;
      case 2:
        set(0, 0);
        set(height - 1, width - 1);
        break;
      case 3:
        for (int c = 0; c < width; ++c) set(height / 2, c);
        set(height - 1, width / 2);
        break;
      default:
        for (int r = 0; r < height; ++r) set(r, width / 3);
        set(oracle::Pick(rng, height), width - 1);
    }
    int top = height, bottom = -1, left = width, right = -1;
    for (int r = 0; r < height; ++r)
      for (int c = 0; c < width; ++c)
        if (mask[static_cast<size_t>(r) * width + c]) {
          top = std::min(top, r), bottom = std::max(bottom, r);
          left = std::min(left, c), right = std::max(right, c);
        }
    const std::vector<unsigned char> pixels = MakePixels(rng, width, height, 1);
    ImageView view;
    view.data = pixels.data();
    view.width = width;
    view.height = height;
    view.mask = mask.data();
    if (bottom == top || right == left) continue;  // one tile: the pass is not tiled
    ForcedTiling tiling({0, 1}, {0, 1}, 2);
    const long before = peaklet::TiledPassCount();
    Detect(view, {1}, PeakletParams(), RegionOutput::RLE, 4);
    ASSERT_GT(peaklet::TiledPassCount(), before) << "mask " << i;
    EXPECT_EQ(peaklet::LastTiledProfile().pixels,
              static_cast<long>(bottom - top + 1) * (right - left + 1))
        << "mask " << i << " of " << width << " x " << height;
    ++checked;
  }
  EXPECT_GT(checked, 30);
}

// max_area is a fraction of the whole image, not of the rectangle: a region
// larger than max_area of the rectangle but within max_area of the image is
// found, one larger than max_area of the image is not.
TEST(MaskBounds, MaxAreaStaysAFractionOfTheImage) {
  const int width = 40, height = 40;
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height, 200);
  Mask mask(pixels.size(), 0);
  // A dark 6 x 6 square (36 pixels) on a masked 10 x 10 square.
  for (int r = 10; r < 20; ++r)
    for (int c = 10; c < 20; ++c) {
      mask[static_cast<size_t>(r) * width + c] = 1;
      if (r >= 12 && r < 18 && c >= 12 && c < 18) pixels[static_cast<size_t>(r) * width + c] = 20;
    }
  ImageView view;
  view.data = pixels.data();
  view.width = width;
  view.height = height;
  view.mask = mask.data();
  PeakletParams params;
  params.min_size = 1;
  auto areas = [&](double max_area) {
    params.max_area = max_area;
    std::vector<int> out;
    const std::vector<TypeRegions> found = Detect(view, {1}, params, RegionOutput::RLE, 1);
    for (const peaklet::RLERegion& r : found[0].rle) out.push_back(r.area);
    return out;
  };
  // 0.03 of 1600 pixels is 48, of the 100-pixel rectangle 3.
  EXPECT_EQ(areas(0.03), std::vector<int>{36});
  // 0.02 of 1600 is 32.
  EXPECT_TRUE(areas(0.02).empty());
}

// The masked replacement by hand: in one raster pass, a masked pixel whose
// four neighbours are masked too, strictly above (below) all of them as they
// are at that moment, becomes the largest (smallest) of them.
int ReplaceWithinMask(GreyImage& image, const Mask& mask) {
  auto in = [&](int r, int c) {
    return r >= 0 && c >= 0 && r < image.height && c < image.width &&
           mask[static_cast<size_t>(r) * image.width + c] != 0;
  };
  int count = 0;
  for (int i = 0; i < image.height; ++i) {
    for (int j = 0; j < image.width; ++j) {
      if (!(in(i, j) && in(i - 1, j) && in(i + 1, j) && in(i, j - 1) && in(i, j + 1))) continue;
      const int p = oracle::Value(image, i, j);
      const int n[4] = {oracle::Value(image, i - 1, j), oracle::Value(image, i + 1, j),
                        oracle::Value(image, i, j - 1), oracle::Value(image, i, j + 1)};
      const int hi = *std::max_element(n, n + 4), lo = *std::min_element(n, n + 4);
      unsigned char& v = image.pixels[static_cast<size_t>(i) * image.width + j];
      if (p > hi) {
        v = static_cast<unsigned char>(hi);
        ++count;
      } else if (p < lo) {
        v = static_cast<unsigned char>(lo);
        ++count;
      }
    }
  }
  return count;
}

// With replace_with_ext, what lies outside the mask (a no-data border, say)
// changes nothing: the replacement equals the masked replacement by hand,
// and the pixels outside may hold anything.
TEST(MaskBounds, ReplacementSeesOnlyMaskedPixels) {
  std::vector<GreyImage> images = oracle::OracleImages();
  std::mt19937 rng(12);
  size_t records = 0;
  int replaced = 0;
  for (size_t i = 0; i < images.size(); i += 2) {
    GreyImage image = images[i];
    Mask mask(image.pixels.size(), 0);
    for (int r = 0; r < image.height; ++r)
      for (int c = 0; c < image.width; ++c)
        mask[static_cast<size_t>(r) * image.width + c] =
            oracle::Pick(rng, 8) != 0 && r != (static_cast<int>(i) % std::max(1, image.height));
    PeakletParams params;
    params.min_size = 1;
    params.max_area = 0.5;
    params.nms_method = static_cast<int>(i % 4);
    params.replace_with_ext = true;
    ImageView view;
    view.data = image.pixels.data();
    view.width = image.width;
    view.height = image.height;
    view.mask = mask.data();
    const std::vector<TypeRegions> got = Detect(view, {1, 2}, params, RegionOutput::RLE, 1);
    // The pixels outside replaced by extremes, which would become the
    // masked neighbours' second values if the replacement read them.
    GreyImage other = image;
    for (size_t k = 0; k < mask.size(); ++k)
      if (!mask[k]) other.pixels[k] = oracle::Pick(rng, 2) ? 0 : 255;
    view.data = other.pixels.data();
    EXPECT_EQ(FirstDifference(Text(Detect(view, {1, 2}, params, RegionOutput::RLE, 1)), Text(got)),
              "")
        << "image " << i << ": the pixels outside the mask changed the output";
    GreyImage by_hand = image;
    const int count = ReplaceWithinMask(by_hand, mask);
    replaced += count;
    params.replace_with_ext = false;
    view.data = by_hand.pixels.data();
    EXPECT_EQ(FirstDifference(Text(Detect(view, {1, 2}, params, RegionOutput::RLE, 1)), Text(got)),
              "")
        << "image " << i;
    EXPECT_EQ(got[0].stats.replaced_pixels, count) << "image " << i;
    records += RecordCount(got);
  }
  EXPECT_GT(replaced, 50);
  EXPECT_GT(records, 500u);
}

}  // namespace
