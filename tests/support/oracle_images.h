// The small images of the brute-force tests: fixed cases and random images
// with few grey levels (plateaus, ties, the extreme levels 0 and 255), made
// by a few generators from a seeded random engine.
#ifndef PEAKLET_TESTS_ORACLE_IMAGES_H
#define PEAKLET_TESTS_ORACLE_IMAGES_H

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "bruteforce.h"
#include "test_support.h"

namespace oracle {

// Gives 0 to `count` - 1, so `count` must be positive. The raw output of std::mt19937 is fixed by
// the standard while that of the library's distributions is not, so taking the remainder gives the
// same images with every standard library.
inline int Pick(std::mt19937& rng, int count) {
  return static_cast<int>(rng() % count);
}

template <typename T>
inline T PickOf(std::mt19937& rng, const std::vector<T>& values) {
  // `values` must not be empty. Repeating a value raises its chance.
  return values[Pick(rng, static_cast<int>(values.size()))];
}

// A few grey levels, usually including 0 and 255.
inline std::vector<int> Palette(std::mt19937& rng) {
  std::vector<int> levels;
  if (Pick(rng, 4) != 0) levels.push_back(0);
  if (Pick(rng, 4) != 0) levels.push_back(255);
  // Aims at 2 to 6 entries, so a palette is never empty and PickOf can draw from it. Entries may
  // repeat, which can leave an image with fewer distinct levels than entries.
  int count = 2 + Pick(rng, 5);
  while (static_cast<int>(levels.size()) < count) levels.push_back(Pick(rng, 256));
  return levels;
}

inline int Side(std::mt19937& rng) {
  // Half of the sides are drawn from 1 to 40 and half from 1 to 12, which favours small images;
  // single rows, single columns and single pixels can occur.
  return Pick(rng, 2) ? 1 + Pick(rng, 40) : 1 + Pick(rng, 12);
}

inline GreyImage Noise(std::mt19937& rng) {
  // Braces evaluate from left to right, so the width is drawn before the height. Function
  // arguments would leave that order open, and the image could then vary between compilers.
  GreyImage image{Side(rng), Side(rng), {}};
  std::vector<int> palette = Palette(rng);
  for (int i = 0; i < image.width * image.height; ++i) {
    image.pixels.push_back(static_cast<unsigned char>(PickOf(rng, palette)));
  }
  return image;
}

inline GreyImage Blocks(std::mt19937& rng) {
  GreyImage image{Side(rng), Side(rng), {}};
  std::vector<int> palette = Palette(rng);
  int bw = 1 + Pick(rng, 6);
  int bh = 1 + Pick(rng, 6);
  // The extra row and column hold the cut-off blocks at the edges: a width of 10 with blocks of 4
  // needs 10 / 4 + 1 = 3 columns, the last covering pixels 8 and 9.
  std::vector<int> block((image.width / bw + 1) * (image.height / bh + 1));
  for (int& v : block) v = PickOf(rng, palette);
  for (int r = 0; r < image.height; ++r) {
    for (int c = 0; c < image.width; ++c) {
      int v = block[(r / bh) * (image.width / bw + 1) + c / bw];
      // About one pixel in twenty is drawn afresh, which puts specks into the flat blocks.
      if (Pick(rng, 20) == 0) v = PickOf(rng, palette);
      image.pixels.push_back(static_cast<unsigned char>(v));
    }
  }
  return image;
}

inline GreyImage Rectangles(std::mt19937& rng) {
  GreyImage image{Side(rng), Side(rng), {}};
  std::vector<int> palette = Palette(rng);
  // The first palette entry is the background, and Palette puts 0 there in at least three of four
  // cases.
  image.pixels.assign(image.width * image.height, static_cast<unsigned char>(palette[0]));
  int count = 1 + Pick(rng, 6);
  for (int k = 0; k < count; ++k) {
    int r0 = Pick(rng, image.height), c0 = Pick(rng, image.width);
    // Both corners are inclusive and stay inside the image. Later rectangles paint over earlier
    // ones.
    int r1 = r0 + Pick(rng, image.height - r0), c1 = c0 + Pick(rng, image.width - c0);
    int v = PickOf(rng, palette);
    bool frame_only = Pick(rng, 3) == 0;  // rectangle outlines make holes
    for (int r = r0; r <= r1; ++r) {
      for (int c = c0; c <= c1; ++c) {
        // Leaves the inside of an outline as it was, so earlier shapes remain visible in the hole.
        if (frame_only && r != r0 && r != r1 && c != c0 && c != c1) continue;
        image.pixels[r * image.width + c] = static_cast<unsigned char>(v);
      }
    }
  }
  return image;
}

// Concentric bands around a few centres: nested regions and rings.
inline GreyImage Rings(std::mt19937& rng) {
  GreyImage image{Side(rng), Side(rng), {}};
  std::vector<int> palette = Palette(rng);
  int centres = 1 + Pick(rng, 3);
  std::vector<std::pair<int, int>> at;
  for (int k = 0; k < centres; ++k) at.push_back({Pick(rng, image.height), Pick(rng, image.width)});
  int band = 1 + Pick(rng, 4);
  for (int r = 0; r < image.height; ++r) {
    for (int c = 0; c < image.width; ++c) {
      int nearest = 1 << 30;
      // The distance is the sum of row and column steps, so the bands are diamonds rather than
      // circles.
      for (auto [y, x] : at) nearest = std::min(nearest, std::abs(y - r) + std::abs(x - c));
      // With bands 3 wide, distance 7 falls in band 2. Beyond the last palette entry the levels
      // start over, so the same grey returns in separate rings.
      image.pixels.push_back(
          static_cast<unsigned char>(palette[(nearest / band) % palette.size()]));
    }
  }
  return image;
}

// Box-filtered noise over many levels, optionally quantised: slowly growing
// regions with long stable intervals, as in photographs.
inline GreyImage Smooth(std::mt19937& rng) {
  GreyImage image{8 + Pick(rng, 33), 8 + Pick(rng, 33), {}};
  int w = image.width, h = image.height;
  std::vector<double> v(w * h);
  for (double& x : v) x = Pick(rng, 256);
  int passes = 1 + Pick(rng, 4);
  for (int pass = 0; pass < passes; ++pass) {
    // Each pass writes to a second buffer, so that the sums read values of the previous pass
    // alone.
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
        // Divides by the neighbours actually inside the image, 4 at a corner and 9 in the middle,
        // so the edges do not darken.
        next[r * w + c] = sum / n;
      }
    }
    v = next;
  }
  double lo = *std::min_element(v.begin(), v.end());
  double hi = *std::max_element(v.begin(), v.end());
  // The value 1, which leaves the levels unquantised, is listed twice and so comes up in two of
  // five cases.
  int step = PickOf(rng, std::vector<int>{1, 1, 4, 16, 32});
  for (double x : v) {
    // Averaging narrows the range, so it is stretched back to 0..255 and rounded. A flat image has
    // no range to divide by and becomes 0.
    int level = hi > lo ? static_cast<int>((x - lo) / (hi - lo) * 255 + 0.5) : 0;
    // Rounds down to a multiple of the step: level 77 with step 16 becomes 64.
    image.pixels.push_back(static_cast<unsigned char>(std::min(255, level / step * step)));
  }
  return image;
}

// A noisy cone around one centre, in steps: a region that grows slowly
// through many levels, where neighbouring stable intervals get merged.
inline GreyImage Cone(std::mt19937& rng) {
  GreyImage image{10 + Pick(rng, 31), 10 + Pick(rng, 31), {}};
  int cr = Pick(rng, image.height), cc = Pick(rng, image.width);
  int slope = 1 + Pick(rng, 12);
  int noise = 1 + Pick(rng, 20);
  int step = 1 + Pick(rng, 8);
  for (int r = 0; r < image.height; ++r) {
    for (int c = 0; c < image.width; ++c) {
      double d = std::sqrt((r - cr) * (r - cr) + (c - cc) * (c - cc));
      int v = static_cast<int>(d * slope) + Pick(rng, noise);
      // At distance 5 with slope 10 and noise 3 the value is 53, which step 8 lowers to 48. Far
      // from the centre, values are capped and form a plateau at 255.
      image.pixels.push_back(static_cast<unsigned char>(std::min(255, v / step * step)));
    }
  }
  return image;
}

inline GreyImage FullRange(std::mt19937& rng) {
  // Small sides with all 256 levels allowed: most pixels differ from their neighbours, unlike in
  // the palette images.
  GreyImage image{1 + Pick(rng, 12), 1 + Pick(rng, 12), {}};
  for (int i = 0; i < image.width * image.height; ++i) {
    image.pixels.push_back(static_cast<unsigned char>(Pick(rng, 256)));
  }
  return image;
}

inline GreyImage Ramp(std::mt19937& rng) {
  GreyImage image{Side(rng), Side(rng), {}};
  int levels = 2 + Pick(rng, 6);
  int dr = Pick(rng, 9) - 4, dc = Pick(rng, 9) - 4;
  for (int r = 0; r < image.height; ++r) {
    for (int c = 0; c < image.width; ++c) {
      // The remainder of a negative number is negative in C++, so `levels` is added and the
      // remainder taken again: with 5 levels, -7 gives -2, then 3.
      int v = ((r * dr + c * dc + Pick(rng, 5)) % levels + levels) % levels;
      // Spreads the levels over 0..255: level 3 of 5 becomes 3 * 255 / 4 = 191. There are at least
      // 2 levels, so the divisor is never 0.
      image.pixels.push_back(static_cast<unsigned char>(v * 255 / (levels - 1)));
    }
  }
  return image;
}

inline std::vector<GreyImage> FixedImages() {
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
  // On this checkerboard, pixels of one grey level touch only at corners, so the result depends on
  // diagonal pixels not being neighbours.
  for (int i = 0; i < 36; ++i) board.pixels.push_back((i / 6 + i % 6) % 2 ? 255 : 0);
  images.push_back(board);
  GreyImage squares{9, 9, {}};
  for (int r = 0; r < 9; ++r) {
    for (int c = 0; c < 9; ++c) {
      // The ring number is the distance to the nearest edge, 0 outside and 4 in the centre, giving
      // 255, 195, 135, 75 and 15: nested squares that darken inwards.
      int ring = std::min({r, c, 8 - r, 8 - c});
      squares.pixels.push_back(static_cast<unsigned char>(255 - 60 * ring));
    }
  }
  images.push_back(squares);
  images.push_back(Complement(squares));
  return images;
}

inline std::vector<GreyImage> OracleImages() {
  std::vector<GreyImage> images = FixedImages();
  // The seed is fixed and all makers share one engine, so the list is the same in each run.
  // Changing how many numbers one maker draws changes all the images after it.
  std::mt19937 rng(20240611);
  GreyImage (*makers[])(std::mt19937&) = {Noise,     Blocks, Rectangles, Rings,
                                          FullRange, Ramp,   Smooth,     Cone};
  // The 17 fixed images are followed by 283 random ones, the eight makers taking turns.
  for (int i = 0; images.size() < 300; ++i) images.push_back(makers[i % 8](rng));
  return images;
}

// The channel detection works on: the pixels of a grey image, the
// intensity (R + G + B) / 3 of a colour one.
inline GreyImage ChannelOf(const peaklet_test::Netpbm& image) {
  GreyImage grey{image.width, image.height, {}};
  for (int i = 0; i < image.width * image.height; ++i) {
    const unsigned char* s = &image.samples[i * image.channels];
    // The sum is divided as an integer, so 10, 20 and 25 give 55 / 3 = 18. Samples of one pixel
    // lie side by side, and an image that does not have one channel must have at least three.
    int v = image.channels == 1 ? s[0] : (s[0] + s[1] + s[2]) / 3;
    grey.pixels.push_back(static_cast<unsigned char>(v));
  }
  return grey;
}

}  // namespace oracle

#endif
