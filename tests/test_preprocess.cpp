/*
 * Converts small byte arrays into framed one-channel images with the interleaved and the planar
 * converter and checks the bytes that come out. ConvertSeq and ConvertPlanes build the input with
 * MakeInput, let the converter allocate the output and hand it to Own, which frees it at the end
 * of the test. ConvertPixel runs one pixel through both converters, so the value tables hold for
 * either layout. The remaining tests cover the frame around the image, output images given by the
 * caller, the order of samples in memory, unknown codes and refused inputs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "preprocess.h"

using peaklet::BAry;
using peaklet::CPreprocessRGBPlanes;
using peaklet::CPreprocessRGBSeq;
using peaklet::PeakletError;
using peaklet::PeakletImage;

namespace {

using Bytes = std::vector<unsigned char>;
using ImagePtr = std::unique_ptr<BAry, decltype(&peaklet::DestFramedImage)>;

// Takes ownership of a framed image, which DestFramedImage then frees. A null image may be passed:
// the pointer holds null and the deleter is not run.
ImagePtr Own(BAry* image) {
  return ImagePtr(image, &peaklet::DestFramedImage);
}

PeakletImage MakeInput(const Bytes& data, unsigned width, unsigned height, unsigned channels) {
  // An empty vector is passed as a null pointer, as data() of an empty vector may or may not be
  // null. ZeroHeightImageIsOnlyItsFrame relies on this.
  return PeakletImage{width, height, channels, data.empty() ? nullptr : data.data()};
}

ImagePtr ConvertSeq(const Bytes& data, unsigned width, unsigned height, unsigned channels,
                    int type) {
  // A null output makes the converter allocate the image. With an unknown type it stays null, so
  // callers here pass known codes before they dereference the result.
  BAry* out = nullptr;
  CPreprocessRGBSeq().preprocess(MakeInput(data, width, height, channels), type, out);
  return Own(out);
}

ImagePtr ConvertPlanes(const Bytes& data, unsigned width, unsigned height, int column_major,
                       int type) {
  BAry* out = nullptr;
  // The channel count is given as 0: the planes follow each other in data, and the planar
  // converter has to work without a count.
  CPreprocessRGBPlanes().preprocess(MakeInput(data, width, height, 0), type, column_major, out);
  return Own(out);
}

// The image area, row by row.
Bytes ImageArea(const BAry& image) {
  Bytes area;
  // last_row and last_col are the indices of the frame just after the image, so the strict
  // comparison leaves the frame out. A 4 x 3 image has last_row 3 and last_col 4.
  for (int r = 0; r < image.last_row; ++r)
    for (int c = 0; c < image.last_col; ++c) area.push_back(image.row_ptr[r][c]);
  return area;
}

// Converts the single pixel (R, G, B) with both converters; they must agree.
int ConvertPixel(int red, int green, int blue, int type) {
  // The same three bytes are one interleaved pixel and also three planes of one pixel each, so one
  // buffer serves both converters.
  const Bytes rgb = {static_cast<unsigned char>(red), static_cast<unsigned char>(green),
                     static_cast<unsigned char>(blue)};
  ImagePtr seq = ConvertSeq(rgb, 1, 1, 3, type);
  ImagePtr planes = ConvertPlanes(rgb, 1, 1, 1, type);
  EXPECT_EQ(seq->row_ptr[0][0], planes->row_ptr[0][0]) << "type " << type;
  return seq->row_ptr[0][0];
}

// One row of a value table: the preprocessing code, the colour and the byte that both converters
// must give for it.
struct PixelCase {
  int type;
  int red, green, blue;
  int expected;
};

// Found by GoogleTest through argument-dependent lookup, so a failing case is printed with its
// code and colour and not as raw bytes.
std::ostream& operator<<(std::ostream& os, const PixelCase& p) {
  return os << "type " << p.type << " (" << p.red << ", " << p.green << ", " << p.blue << ")";
}

class PixelValueTest : public testing::TestWithParam<PixelCase> {};

TEST_P(PixelValueTest, GivesExpectedValue) {
  const PixelCase& p = GetParam();
  EXPECT_EQ(ConvertPixel(p.red, p.green, p.blue, p.type), p.expected);
}

// Codes 1 and 9 round down: (2, 2, 1) sums to 5 and 5 / 3 gives 1, while white under code 9 sums
// to 765 and 765 / 6 gives 127. The colour (10, 20, 30) has three different samples, so a code
// that picks the wrong one shows.
INSTANTIATE_TEST_SUITE_P(IntensityAndChannels, PixelValueTest,
                         testing::Values(PixelCase{1, 255, 255, 255, 255}, PixelCase{1, 2, 2, 1, 1},
                                         PixelCase{9, 255, 255, 255, 127}, PixelCase{9, 3, 2, 0, 0},
                                         PixelCase{0, 10, 20, 30, 10}, PixelCase{5, 10, 20, 30, 10},
                                         PixelCase{6, 10, 20, 30, 20},
                                         PixelCase{7, 10, 20, 30, 30}));

// The last two rows are worked by hand: h just above -pi/2 gives -63 (193),
// and a small negative h rounds toward zero.
INSTANTIATE_TEST_SUITE_P(Hue, PixelValueTest,
                         testing::Values(PixelCase{3, 255, 0, 0, 170}, PixelCase{3, 0, 255, 0, 85},
                                         PixelCase{3, 0, 0, 255, 0}, PixelCase{3, 255, 255, 0, 128},
                                         PixelCase{3, 0, 255, 255, 42},
                                         PixelCase{3, 255, 0, 255, 214},
                                         PixelCase{3, 128, 128, 128, 0}, PixelCase{3, 10, 0, 5, 0},
                                         PixelCase{3, 255, 0, 128, 193},
                                         PixelCase{3, 1, 0, 255, 0}));

// The last two rows are worked by hand: s = 254.7 and 256.4 at the clamp.
INSTANTIATE_TEST_SUITE_P(Saturation, PixelValueTest,
                         testing::Values(PixelCase{2, 255, 0, 0, 255},
                                         PixelCase{2, 200, 100, 100, 163}, PixelCase{2, 1, 0, 0, 2},
                                         PixelCase{2, 10, 10, 10, 0}, PixelCase{2, 156, 0, 0, 254},
                                         PixelCase{2, 157, 0, 0, 255}));

// Green varies to show that red-blue ignores it.
INSTANTIATE_TEST_SUITE_P(RedBlue, PixelValueTest,
                         testing::Values(PixelCase{4, 0, 0, 0, 126}, PixelCase{4, 1, 77, 0, 128},
                                         PixelCase{4, 0, 255, 1, 126}, PixelCase{4, 128, 3, 0, 254},
                                         PixelCase{4, 129, 0, 0, 255}, PixelCase{4, 0, 9, 125, 2},
                                         PixelCase{4, 0, 0, 126, 0}, PixelCase{4, 0, 200, 255, 0}));

TEST(Hue, NeverWrites192ButReachesBothEndsOfItsRange) {
  // All red/green pairs, blue in steps of 3.
  std::vector<bool> seen(256, false);
  // One 256 x 256 image holds every red/green pair for a fixed blue, which needs 86 conversions in
  // place of millions of single pixels. Element i has red i % 256 and green i / 256: i = 513 is
  // red 1, green 2.
  Bytes rgb(256 * 256 * 3);
  for (int blue = 0; blue < 256; blue += 3) {
    for (int i = 0; i < 256 * 256; ++i) {
      rgb[3 * i] = static_cast<unsigned char>(i % 256);
      rgb[3 * i + 1] = static_cast<unsigned char>(i / 256);
      rgb[3 * i + 2] = static_cast<unsigned char>(blue);
    }
    ImagePtr hue = ConvertSeq(rgb, 256, 256, 3, 3);
    for (unsigned char v : ImageArea(*hue)) seen[v] = true;
  }
  // Negative codes wrap by 256, so -63 is stored as 193, and 192 would be -64. The value is the
  // gap between the largest positive code and the lowest negative one.
  EXPECT_FALSE(seen[192]);
  EXPECT_TRUE(seen[191]);  // largest non-wrapped code
  EXPECT_TRUE(seen[193]);  // -63 wrapped
}

TEST(RedBlue, DependsOnlyOnRedMinusBlueAndTakesEvenValuesOr255) {
  // One entry for each difference from -255 to 255, with -1 for a difference not met yet. The
  // index is the difference plus 255, so red 0 with blue 255 uses entry 0.
  std::vector<int> by_difference(511, -1);
  for (int red = 0; red < 256; ++red) {
    for (int blue = 0; blue < 256; ++blue) {
      const int v = ConvertPixel(red, 50, blue, 4);
      const int diff = red - blue;
      int& known = by_difference[diff + 255];
      // The first pair with a difference sets its value, and each later pair with that difference
      // must repeat it.
      if (known < 0) known = v;
      ASSERT_EQ(v, known) << red << " " << blue;
      // The values follow the difference plus 127 with the lowest bit dropped: 0 gives 126, 1
      // gives 128, 128 gives 254. From 129 on the result is held at 255, the one odd value.
      ASSERT_TRUE(v % 2 == 0 || v == 255) << v;
      if (diff <= -126) {
        ASSERT_EQ(v, 0) << diff;
      }
      if (diff >= 129) {
        ASSERT_EQ(v, 255) << diff;
      }
    }
  }
  // The loops above have met all 511 differences, so no -1 is left to upset the comparison of
  // neighbours.
  for (int i = 1; i < 511; ++i) EXPECT_LE(by_difference[i - 1], by_difference[i]) << i - 255;
}

TEST(Saturation, GreyPixelsGiveZero) {
  for (int grey = 0; grey < 256; ++grey) EXPECT_EQ(ConvertPixel(grey, grey, grey, 2), 0) << grey;
}

// ---- framed image ----

TEST(FramedImage, BoundsAndRowPointersCoverTheFrame) {
  ImagePtr image = Own(peaklet::ConsFramedImage(4, 3));
  EXPECT_EQ(image->first_row, -1);
  EXPECT_EQ(image->first_col, -1);
  EXPECT_EQ(image->last_row, 3);
  EXPECT_EQ(image->last_col, 4);
  EXPECT_EQ(image->rows, 5);
  EXPECT_EQ(image->cols, 6);
  EXPECT_EQ(&image->row_ptr[-1][-1], image->data);
  // Rows are stored one after the other with the frame included, 6 elements each here. Pixel (0,
  // 0) is therefore element 7, and row_ptr accepts -1 as a row and as a column.
  for (int r = -1; r <= 3; ++r)
    for (int c = -1; c <= 4; ++c)
      EXPECT_EQ(&image->row_ptr[r][c], image->data + (r + 1) * 6 + (c + 1)) << r << " " << c;
}

TEST(FramedImage, OnePixelImageHasThreeByThreeElements) {
  ImagePtr image = ConvertSeq({42}, 1, 1, 1, 0);
  EXPECT_EQ(image->rows, 3);
  EXPECT_EQ(image->cols, 3);
  // The pixel is the centre of the 3 x 3 elements: row 1, column 1 gives 1 * 3 + 1 = 4.
  EXPECT_EQ(image->data[4], 42);
}

TEST(FramedImage, ZeroHeightImageIsOnlyItsFrame) {
  // No pixel is read, so null data is accepted here, while NullDataOfNonEmptyImage expects a
  // refusal. The list leaves out 8, an unknown code that would yield no image.
  for (int type : {0, 1, 2, 3, 4, 5, 6, 7, 9}) {
    ImagePtr seq = ConvertSeq({}, 5, 0, 3, type);
    ASSERT_NE(seq, nullptr);
    EXPECT_EQ(seq->rows, 2);
    EXPECT_EQ(seq->cols, 7);
    ImagePtr planes = ConvertPlanes({}, 5, 0, 1, type);
    ASSERT_NE(planes, nullptr);
    EXPECT_EQ(planes->rows, 2);
  }
}

TEST(FramedImage, ConversionIntoGivenImageWritesOnlyTheImageArea) {
  const Bytes rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 2 x 2 pixels
  ImagePtr image = Own(peaklet::ConsFramedImage(2, 2));
  // The fill marks all 4 x 4 elements, so a write into the frame shows as a missing 0xEE.
  std::fill(image->data, image->data + 16, 0xEE);
  BAry* out = image.get();
  CPreprocessRGBSeq().preprocess(MakeInput(rgb, 2, 2, 3), 7, out);
  EXPECT_EQ(out, image.get());
  // Code 7 takes the blue samples 3, 6, 9 and 12, which land at elements 5, 6, 9 and 10.
  const Bytes expected = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 3,    6,    0xEE,
                          0xEE, 9,    12,   0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(Bytes(image->data, image->data + 16), expected);
}

TEST(FramedImage, GivenImageOfAnotherSizeIsRefused) {
  const Bytes rgb(3 * 3 * 2, 0);
  // Width and height are swapped against the 3 x 2 input. Both framed sizes are 20 elements (4 x 5
  // and 5 x 4), so comparing element counts alone would miss the mismatch.
  ImagePtr image = Own(peaklet::ConsFramedImage(2, 3));
  BAry* out = image.get();
  EXPECT_THROW(CPreprocessRGBSeq().preprocess(MakeInput(rgb, 3, 2, 3), 1, out), PeakletError);
  EXPECT_EQ(out, image.get());
}

TEST(FramedImage, SizeCheckAcceptsBelowAndRefusesFrom2To31Elements) {
  // (width + 2) x (height + 2) = 2^31 - 2, 2^31 and far beyond.
  EXPECT_NO_THROW(peaklet::CheckFramedSize((1u << 30) - 3, 0));
  EXPECT_NO_THROW(peaklet::CheckFramedSize(0, (1u << 30) - 3));
  EXPECT_THROW(peaklet::CheckFramedSize((1u << 30) - 2, 0), PeakletError);
  EXPECT_THROW(peaklet::CheckFramedSize(0, (1u << 30) - 2), PeakletError);
  // 70002 x 70002 is 4900280004. Cut to 32 bits it would be 605312708 and look acceptable, so the
  // product needs a wider type.
  EXPECT_THROW(peaklet::CheckFramedSize(70000, 70000), PeakletError);
  // Adding the frame in 32 bits would wrap the sides to 1 here and to 0 in the next case, so the
  // sum must be widened too.
  EXPECT_THROW(peaklet::CheckFramedSize(0xFFFFFFFFu, 0xFFFFFFFFu), PeakletError);
  EXPECT_THROW(peaklet::CheckFramedSize(0xFFFFFFFEu, 0), PeakletError);
  EXPECT_THROW(peaklet::ConsFramedImage(70000, 70000), PeakletError);
}

TEST(FramedImage, TooLargeImageIsRefusedByBothConverters) {
  const unsigned char pixel[3] = {0, 0, 0};  // never read
  const PeakletImage huge{70000, 70000, 3, pixel};
  BAry* out = nullptr;
  // A try block is used because the text of the message is checked as well as the type of the
  // exception.
  try {
    CPreprocessRGBSeq().preprocess(huge, 1, out);
    FAIL() << "no exception";
  } catch (const PeakletError& e) {
    EXPECT_STREQ(e.what(),
                 "Image too large: a 70000 x 70000 image cannot be framed (2^31 or more "
                 "elements).");
  }
  EXPECT_THROW(CPreprocessRGBPlanes().preprocess(huge, 3, 1, out), PeakletError);
  EXPECT_EQ(out, nullptr);
}

// ---- input layouts ----

TEST(PlanarInput, ColumnMajorAndRowMajorOrder) {
  // In column-major order pixel (r, c) is element r + c * height, so (0, 1) is element 2, the 'c'.
  // In row-major order it is r * width + c, element 1.
  const Bytes plane = {'a', 'b', 'c', 'd', 'e', 'f'};  // width 3, height 2, one plane
  ImagePtr column_major = ConvertPlanes(plane, 3, 2, 1, 0);
  EXPECT_EQ(ImageArea(*column_major), (Bytes{'a', 'c', 'e', 'b', 'd', 'f'}));
  ImagePtr row_major = ConvertPlanes(plane, 3, 2, 0, 0);
  EXPECT_EQ(ImageArea(*row_major), (Bytes{'a', 'b', 'c', 'd', 'e', 'f'}));
}

TEST(PlanarInput, RedAndNoneReadOnlyTheFirstPlane) {
  // With a single plane in the buffer, a converter that touched green or blue for codes 0 and 5
  // would read past its end.
  const Bytes plane = {1, 2, 3, 4, 5, 6};  // exactly one plane
  for (int type : {0, 5}) {
    EXPECT_EQ(ImageArea(*ConvertPlanes(plane, 2, 3, 0, type)), plane);
    EXPECT_EQ(ImageArea(*ConvertPlanes(plane, 2, 3, 1, type)), (Bytes{1, 4, 2, 5, 3, 6}));
  }
}

TEST(InterleavedInput, NoneAndRedGiveTheRedSamples) {
  const Bytes rgb = {10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52, 60, 61, 62};
  const Bytes red = {10, 20, 30, 40, 50, 60};
  EXPECT_EQ(ImageArea(*ConvertSeq(rgb, 3, 2, 3, 0)), red);
  EXPECT_EQ(ImageArea(*ConvertSeq(rgb, 3, 2, 3, 5)), red);
}

TEST(InterleavedInput, OneChannelImageIsCopiedUnchanged) {
  const Bytes grey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 255, 128};
  EXPECT_EQ(ImageArea(*ConvertSeq(grey, 4, 3, 1, 0)), grey);
  EXPECT_EQ(ImageArea(*ConvertSeq(grey, 4, 3, 1, 5)), grey);
}

TEST(InterleavedInput, StepsChannelsBytesPerPixel) {
  // The fourth byte of each pixel must not count. A step of 3 would take (1, 0, 0) as the second
  // pixel and give intensity 0 where 1 is expected.
  const Bytes rgba = {30, 60, 90, 1, 0, 0, 3, 2, 255, 255, 255, 3, 6, 6, 6, 4};
  EXPECT_EQ(ImageArea(*ConvertSeq(rgba, 2, 2, 4, 1)), (Bytes{60, 1, 255, 6}));
  EXPECT_EQ(ImageArea(*ConvertSeq(rgba, 2, 2, 4, 7)), (Bytes{90, 3, 255, 6}));
}

TEST(InputLayouts, InterleavedAndColumnMajorPlanesGiveIdenticalImages) {
  const unsigned width = 7, height = 5, n = width * height;
  std::mt19937 rng(12345);
  // The distribution may give other bytes with another standard library. That does no harm, as the
  // two conversions are compared with each other and not with stored values.
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes interleaved(3 * n), planes(3 * n);
  for (unsigned r = 0; r < height; ++r) {
    for (unsigned c = 0; c < width; ++c) {
      for (unsigned k = 0; k < 3; ++k) {
        const auto v = static_cast<unsigned char>(byte(rng));
        // The same sample goes to both layouts. For r = 1, c = 2 it is element 27 + k of the
        // interleaved data and element 11 of plane k, which starts at 35 * k.
        interleaved[(r * width + c) * 3 + k] = v;
        planes[k * n + r + c * height] = v;
      }
    }
  }
  for (int type : {0, 1, 2, 3, 4, 5, 6, 7, 9}) {
    ImagePtr seq = ConvertSeq(interleaved, width, height, 3, type);
    ImagePtr planar = ConvertPlanes(planes, width, height, 1, type);
    EXPECT_EQ(ImageArea(*seq), ImageArea(*planar)) << "type " << type;
  }
}

// ---- unknown codes and refusals ----

TEST(UnknownType, PrintsHexCodeAndLeavesOutNull) {
  const Bytes rgb = {1, 2, 3};
  // The code is printed as unsigned hexadecimal, which turns -1 into ffffffff. An unknown code is
  // reported on standard output and raises no exception.
  const std::vector<std::pair<int, std::string>> cases = {
      {8, "8"}, {-1, "ffffffff"}, {10, "a"}, {255, "ff"}};
  for (const auto& [type, hex] : cases) {
    const std::string expected = "Unknown preprocessing type " + hex + "\n";
    BAry* out = nullptr;
    // GoogleTest allows one capture of standard output at a time, so each is read back before the
    // next begins.
    testing::internal::CaptureStdout();
    CPreprocessRGBSeq().preprocess(MakeInput(rgb, 1, 1, 3), type, out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    EXPECT_EQ(out, nullptr);
    testing::internal::CaptureStdout();
    CPreprocessRGBPlanes().preprocess(MakeInput(rgb, 1, 1, 3), type, 1, out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    EXPECT_EQ(out, nullptr);
  }
}

TEST(Refusal, NullDataOfNonEmptyImage) {
  const PeakletImage image{2, 2, 3, nullptr};
  BAry* out = nullptr;
  for (int type : {0, 1, 3, 5, 9}) {
    EXPECT_THROW(CPreprocessRGBSeq().preprocess(image, type, out), PeakletError);
    EXPECT_THROW(CPreprocessRGBPlanes().preprocess(image, type, 1, out), PeakletError);
  }
  EXPECT_EQ(out, nullptr);
}

TEST(Refusal, InterleavedImageWithoutChannels) {
  const Bytes data(4, 0);
  BAry* out = nullptr;
  // Codes 0 and 5 need just the first sample of a pixel, yet a channel count of 0 is refused for
  // them too.
  for (int type : {0, 1, 5})
    EXPECT_THROW(CPreprocessRGBSeq().preprocess(MakeInput(data, 2, 2, 0), type, out), PeakletError);
  EXPECT_EQ(out, nullptr);
}

TEST(Refusal, InterleavedImageWithTooFewSamplesForColourCodes) {
  const Bytes data(8, 0);
  BAry* out = nullptr;
  for (unsigned channels : {1u, 2u}) {
    // Codes 0 and 5 are left out because they read red alone, which
    // OneChannelImageIsCopiedUnchanged shows to work with one channel.
    for (int type : {1, 2, 3, 4, 6, 7, 9})
      EXPECT_THROW(CPreprocessRGBSeq().preprocess(MakeInput(data, 2, 2, channels), type, out),
                   PeakletError)
          << channels << " channels, type " << type;
  }
  EXPECT_EQ(out, nullptr);
}

}  // namespace
