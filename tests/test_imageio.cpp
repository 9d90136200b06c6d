// The tool's image decoders and PNG writer, on images encoded here with
// libpng, libjpeg and libtiff directly, and on broken files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "support/hostile_images.h"
#include "imageio.h"
#include "support/test_support.h"
#include "support/tiff_encoder.h"

namespace {

using Bytes = std::vector<unsigned char>;
using namespace tiff_encoder;

// ---- Encoding test images -------------------------------------------------

void AppendToBytes(png_structp png, png_bytep data, png_size_t size) {
  // The pointer libpng returns here is the one EncodePNG registered with png_set_write_fn, so the
  // bytes land in its `out`. libpng calls this many times for one image, so each piece is appended
  // and none replaces what came before.
  Bytes* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

// Encodes rows of packed samples (as PNG stores them) with libpng.
Bytes EncodePNG(unsigned width, unsigned height, int colour_type, int bit_depth,
                const std::vector<Bytes>& rows, const std::vector<png_color>& palette = {},
                int interlace = PNG_INTERLACE_NONE) {
  // Declared outside the setjmp branch because libpng keeps its address as the write target until
  // the write struct is destroyed.
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With null error handlers libpng reports an error by jumping back to this point, so it has to
  // be set before the calls below. The failed path returns a new empty Bytes and not `out`, which
  // may hold half a file; the caller's test then fails through ADD_FAILURE.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not encode the test image";
    return Bytes();
  }
  png_set_write_fn(png, &out, AppendToBytes, nullptr);
  // The order is fixed by the format: the header fields first, then palette and transparency, then
  // png_write_info, which writes all of them ahead of the image data.
  png_set_IHDR(png, info, width, height, bit_depth, colour_type, interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) {
    png_set_PLTE(png, info, palette.data(), int(palette.size()));
    png_byte alpha[1] = {17};  // a transparent first entry: alpha is dropped all the same
    png_set_tRNS(png, info, alpha, 1, nullptr);
  }
  png_write_info(png, info);
  // libpng takes an array of row pointers that are not const, though it only reads the rows while
  // writing. `rows` must hold `height` entries, each a whole packed row. png_write_image makes the
  // Adam7 passes itself, so callers pass plain full rows for interlaced files too.
  std::vector<png_bytep> row_pointers;
  for (const Bytes& row : rows) row_pointers.push_back(const_cast<png_bytep>(row.data()));
  png_write_image(png, row_pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Encodes 1 (grey), 3 (RGB) or 4 (CMYK) samples per pixel; `stored` names
// another colour space for the file (JCS_YCCK).
Bytes EncodeJPEG(const imageio::Image& image, J_COLOR_SPACE stored = JCS_UNKNOWN) {
  // jpeg_std_error installs libjpeg's default handler, which ends the process on an error. A
  // failed encoding therefore stops the test program and never comes back as an empty result.
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the output with malloc, enlarges it as needed and sets `buffer` and `size`
  // to their final values when compression finishes. That is why the bytes are copied only after
  // jpeg_finish_compress and the buffer goes back with free.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = int(image.channels);
  // This must be set before jpeg_set_defaults, which derives the colour space stored in the file
  // from it: RGB input is stored as YCbCr, while CMYK stays CMYK.
  cinfo.in_color_space = image.channels == 1   ? JCS_GRAYSCALE
                         : image.channels == 4 ? JCS_CMYK
                                               : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Comes after the defaults, which would otherwise overwrite it. With JCS_YCCK the input is still
  // CMYK and libjpeg converts it while compressing.
  if (stored != JCS_UNKNOWN) jpeg_set_colorspace(&cinfo, stored);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own. The row
  // address follows from it: row 2 of a 40-pixel RGB image starts at byte 2 * 40 * 3 = 240.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data()) +
                   size_t(cinfo.next_scanline) * image.width * image.channels;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  free(buffer);
  return out;
}

// 8-bit sample s of pixel (r, c): an arbitrary but fixed pattern.
unsigned char Truth(unsigned r, unsigned c, unsigned s) {
  // For example r = 1, c = 2, s = 1 gives 37 + 22 + 101 = 160, and r = 6, c = 4, s = 0 gives 266,
  // which wraps to 10. Neighbouring rows, columns and samples differ, so swapped axes or channels
  // show up in a comparison.
  return static_cast<unsigned char>((r * 37 + c * 11 + s * 101) % 256);
}

// Samples are laid out row by row with the channels of a pixel side by side, which is the order
// the decoded `pixels` are compared in.
imageio::Image TruthImage(unsigned width, unsigned height, unsigned channels) {
  imageio::Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  for (unsigned r = 0; r < height; ++r)
    for (unsigned c = 0; c < width; ++c)
      for (unsigned s = 0; s < channels; ++s) image.pixels.push_back(Truth(r, c, s));
  return image;
}

// A smooth picture that JPEG keeps nearly unchanged.
imageio::Image SmoothImage(unsigned width, unsigned height, unsigned channels) {
  // The values must stay below 256, or the cast would wrap and put a sharp edge into the picture.
  // The largest image used, 40 x 24 with 3 channels, peaks at 40 + 2 * 23 + 39 + 30 * 2 = 185.
  imageio::Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  for (unsigned r = 0; r < height; ++r)
    for (unsigned c = 0; c < width; ++c)
      for (unsigned s = 0; s < channels; ++s)
        image.pixels.push_back(static_cast<unsigned char>(40 + 2 * r + c + 30 * s));
  return image;
}

// A file that cannot be opened yields no bytes and no error here. A missing test file then shows
// up in ExpectRefused, because the decoder says "empty file" and not the reason the case expects.
Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A literal passed here becomes a std::string first and would end at its first zero byte. Samples
// that contain zeros are therefore appended to the header separately by the tests.
Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// ---- PNG colour types -------------------------------------------------------

struct PngCase {
  // Used as the last part of the gtest name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  int colour_type;
  int bit_depth;
  // One more than `channels` when the file has alpha, and equal to it otherwise; the test finds
  // the alpha sample by this difference.
  unsigned stored_samples;  // samples per pixel in the file
  unsigned channels;        // decoded channels
};

// gtest finds this overload through the argument's namespace and prints the case name in failure
// messages; without it the struct would appear as raw bytes.
void PrintTo(const PngCase& c, std::ostream* os) {
  *os << c.name;
}

// Holds no state of its own; TEST_P needs a fixture class that carries the parameter.
class PngColourTypes : public ::testing::TestWithParam<PngCase> {};

// The 8-bit truth is stored as the file's samples: 16-bit samples carry it in
// their high byte with noise in the low byte; alpha samples carry noise.
TEST_P(PngColourTypes, DecodeToGreyOrRGBWithAlphaDropped) {
  const PngCase& p = GetParam();
  const unsigned width = 13, height = 7;
  std::vector<Bytes> rows(height);
  for (unsigned r = 0; r < height; ++r) {
    for (unsigned c = 0; c < width; ++c) {
      for (unsigned s = 0; s < p.stored_samples; ++s) {
        // Colour samples have the indices 0 to channels - 1, so the index equal to `channels` is
        // alpha: 1 for grey with alpha, 3 for RGBA. In files without alpha the loop ends before
        // reaching it.
        bool alpha = s == p.channels;
        // r * c is at most 6 * 12 = 72, so alpha runs from 183 to 255. It varies over the image,
        // and a decoder that blended with it would change the colours.
        unsigned char value = alpha ? static_cast<unsigned char>(255 - r * c) : Truth(r, c, s);
        rows[r].push_back(value);
        // PNG stores 16-bit samples with the high byte first, so the truth is pushed before the
        // noise. The expected result is the plain high byte: a decoder that divided by 257 and
        // rounded would turn high 200, low 0 into 199.
        if (p.bit_depth == 16) rows[r].push_back(static_cast<unsigned char>(r * 7 + c));
      }
    }
  }
  Bytes file = EncodePNG(width, height, p.colour_type, p.bit_depth, rows);
  imageio::Image image;
  std::string error;
  // ASSERT, because the checks below mean nothing without a decoded image. The call passes no
  // 16-bit mode, so the expected bytes also pin the default to the high-byte rule.
  ASSERT_TRUE(imageio::DecodeImage(file.data(), file.size(), image, error)) << error;
  EXPECT_EQ(image.width, width);
  EXPECT_EQ(image.height, height);
  EXPECT_EQ(image.channels, p.channels);
  EXPECT_EQ(image.pixels, TruthImage(width, height, p.channels).pixels);
}

// The last two numbers of each case are the samples stored per pixel and the channels left after
// decoding. Colour types with alpha lose exactly one, at both bit depths.
INSTANTIATE_TEST_SUITE_P(
    Imageio, PngColourTypes,
    ::testing::Values(PngCase{"grey", PNG_COLOR_TYPE_GRAY, 8, 1, 1},
                      PngCase{"grey_alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, 1},
                      PngCase{"rgb", PNG_COLOR_TYPE_RGB, 8, 3, 3},
                      PngCase{"rgba", PNG_COLOR_TYPE_RGB_ALPHA, 8, 4, 3},
                      PngCase{"grey16", PNG_COLOR_TYPE_GRAY, 16, 1, 1},
                      PngCase{"grey_alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, 2, 1},
                      PngCase{"rgb16", PNG_COLOR_TYPE_RGB, 16, 3, 3},
                      PngCase{"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, 4, 3}),
    [](const ::testing::TestParamInfo<PngCase>& info) { return std::string(info.param.name); });

// The palette goes through EncodePNG, which also marks entry 0 as nearly transparent. The result
// must still have three channels, with entry 0 in its plain colour.
TEST(Imageio, PalettePNGBecomesRGB) {
  std::vector<png_color> palette = {{10, 20, 30}, {200, 100, 0}, {0, 255, 7}, {90, 90, 90}};
  const unsigned width = 5, height = 3;
  std::vector<Bytes> rows(height);
  Bytes expected;
  for (unsigned r = 0; r < height; ++r) {
    for (unsigned c = 0; c < width; ++c) {
      // Row 0 uses the entries 0 and 2 in turn and row 1 the entries 1 and 3, so all four colours
      // occur. At bit depth 8 an index takes one byte.
      unsigned index = (r + 2 * c) % 4;
      rows[r].push_back(static_cast<unsigned char>(index));
      expected.insert(expected.end(),
                      {palette[index].red, palette[index].green, palette[index].blue});
    }
  }
  Bytes file = EncodePNG(width, height, PNG_COLOR_TYPE_PALETTE, 8, rows, palette);
  imageio::Image image;
  std::string error;
  ASSERT_TRUE(imageio::DecodePNG(file.data(), file.size(), image, error)) << error;
  EXPECT_EQ(image.channels, 3u);
  EXPECT_EQ(image.pixels, expected);
}

TEST(Imageio, OneBitGreyPNGExpandsToBlackAndWhite) {
  // Row 0: bits 1 0 1 1 0 0 0 1 1 0; row 1: the complement.
  std::vector<Bytes> rows = {{0xB1, 0x80}, {0x4E, 0x40}};
  // Ten one-bit pixels take two bytes per row, the leftmost pixel in the highest bit: 0xB1 is
  // 10110001, and the top two bits of 0x80 give 1 0. The last six bits are padding and must not
  // become pixels.
  Bytes file = EncodePNG(10, 2, PNG_COLOR_TYPE_GRAY, 1, rows);
  imageio::Image image;
  std::string error;
  ASSERT_TRUE(imageio::DecodePNG(file.data(), file.size(), image, error)) << error;
  Bytes first = {255, 0, 255, 255, 0, 0, 0, 255, 255, 0};
  // ASSERT, because the loop reads pixels up to index 19.
  ASSERT_EQ(image.pixels.size(), 20u);
  for (unsigned c = 0; c < 10; ++c) {
    EXPECT_EQ(image.pixels[c], first[c]) << c;
    EXPECT_EQ(image.pixels[10 + c], 255 - first[c]) << c;
  }
}

TEST(Imageio, InterlacedPNGDecodesLikeAPlainOne) {
  // Neither size is a multiple of 8, so the Adam7 passes end in incomplete 8 x 8 blocks at the
  // right and the bottom.
  const unsigned width = 19, height = 11;
  imageio::Image truth = TruthImage(width, height, 3);
  std::vector<Bytes> rows(height);
  // Cuts the truth into rows of 19 * 3 = 57 bytes. They are handed over in normal order, and the
  // interlacing is done by libpng while writing.
  for (unsigned r = 0; r < height; ++r)
    rows[r].assign(truth.pixels.begin() + r * width * 3,
                   truth.pixels.begin() + (r + 1) * width * 3);
  Bytes file = EncodePNG(width, height, PNG_COLOR_TYPE_RGB, 8, rows, {}, PNG_INTERLACE_ADAM7);
  imageio::Image image;
  std::string error;
  ASSERT_TRUE(imageio::DecodePNG(file.data(), file.size(), image, error)) << error;
  EXPECT_EQ(image.pixels, truth.pixels);
}

// ---- JPEG and PNM -----------------------------------------------------------

TEST(Imageio, JPEGDecodesGreyAndColourCloseToTheOriginal) {
  // One channel takes the greyscale path, three go through YCbCr and back. JPEG is lossy, so the
  // pixels are compared by their largest deviation, with 6 levels allowed, and not for equality.
  for (unsigned channels : {1u, 3u}) {
    imageio::Image original = SmoothImage(40, 24, channels);
    Bytes file = EncodeJPEG(original);
    imageio::Image image;
    std::string error;
    ASSERT_TRUE(imageio::DecodeImage(file.data(), file.size(), image, error)) << error;
    EXPECT_EQ(image.width, 40u);
    EXPECT_EQ(image.height, 24u);
    ASSERT_EQ(image.channels, channels);
    int worst = 0;
    for (size_t i = 0; i < image.pixels.size(); ++i)
      worst = std::max(worst, std::abs(int(image.pixels[i]) - int(original.pixels[i])));
    EXPECT_LE(worst, 6) << channels << " channels";
  }
}

// libjpeg warns about a JFIF version it does not know; the pixels are fine.
TEST(Imageio, JPEGWithAnUnknownJFIFVersionDecodes) {
  Bytes file = EncodeJPEG(SmoothImage(16, 16, 3));
  // The file starts with a two-byte SOI, a two-byte APP0 marker and a two-byte length, so the
  // identifier takes bytes 6 to 10 and the major version is byte 11. The explicit length 5 keeps
  // the closing zero in the expected string. The check makes sure the next line really changes the
  // version.
  ASSERT_EQ(std::string(file.begin() + 6, file.begin() + 11), std::string("JFIF\0", 5));
  file[11] = 2;  // major version
  imageio::Image image;
  std::string error;
  EXPECT_TRUE(imageio::DecodeJPEG(file.data(), file.size(), image, error)) << error;
  EXPECT_EQ(image.pixels.size(), 16u * 16 * 3);
}

// Comments may follow any header field, on its line or on a line of their own. After maxval
// exactly one whitespace byte is part of the header.
TEST(Imageio, PNMWithCommentsIsReadExactly) {
  Bytes pgm = Text("P5 # grey\n# a comment line\n3 #width\n2\n#maxval next\n255\n");
  Bytes ppm = Text("P6\n2 1 255\n");
  Bytes grey = {0, 1, 2, 253, 254, 255};
  // The first sample, 9, is also the code of a tab. A reader that skipped all whitespace after
  // maxval would swallow it and come out one byte short.
  Bytes colour = {9, 8, 7, 200, 150, 100};
  pgm.insert(pgm.end(), grey.begin(), grey.end());
  ppm.insert(ppm.end(), colour.begin(), colour.end());
  imageio::Image image;
  std::string error;
  ASSERT_TRUE(imageio::DecodeImage(pgm.data(), pgm.size(), image, error)) << error;
  EXPECT_EQ(image.width, 3u);
  EXPECT_EQ(image.height, 2u);
  EXPECT_EQ(image.channels, 1u);
  EXPECT_EQ(image.pixels, grey);
  // Decodes into the same `image`, so nothing of the grey picture may remain in it.
  ASSERT_TRUE(imageio::DecodeImage(ppm.data(), ppm.size(), image, error)) << error;
  EXPECT_EQ(image.channels, 3u);
  EXPECT_EQ(image.pixels, colour);
}

// 255 is a whole multiple of 15, so the expected values hold whichever way the decoder rounds;
// rounding is covered by the test with maxval 1000.
TEST(Imageio, PNMBelowMaxval255IsRescaled) {
  Bytes pgm = Text("P5 4 1 15\n");
  pgm.insert(pgm.end(), {0, 15, 7, 8});
  imageio::Image image;
  std::string error;
  ASSERT_TRUE(imageio::DecodePNM(pgm.data(), pgm.size(), image, error)) << error;
  // v * 255 / 15 = 17 v.
  EXPECT_EQ(image.pixels, (Bytes{0, 255, 119, 136}));
}

// ---- Broken files -----------------------------------------------------------

struct BrokenCase {
  const char* name;
  // Held by value, so a table of cases stays valid after the function that built its bytes has
  // returned.
  Bytes file;
  const char* reason;  // part of the expected message
};

// Works on its own copy, so one good file can serve several cases. `keep` has to be at most the
// file's size, since resize would pad a longer one with zeros.
Bytes Truncated(Bytes file, size_t keep) {
  file.resize(keep);
  return file;
}

// Each row is 64 * 3 = 192 bytes. The picture is large enough for the middle of the file to fall
// in the image data, which the truncated and the flipped case rely on.
Bytes NoisePNG() {
  imageio::Image noise = TruthImage(64, 64, 3);
  std::vector<Bytes> rows(64);
  for (unsigned r = 0; r < 64; ++r)
    rows[r].assign(noise.pixels.begin() + r * 192, noise.pixels.begin() + (r + 1) * 192);
  return EncodePNG(64, 64, PNG_COLOR_TYPE_RGB, 8, rows);
}

// Replaces the middle of the entropy-coded data by all-one bits, which no
// Huffman table holds as a code.
Bytes CorruptJPEG() {
  Bytes file = EncodeJPEG(TruthImage(64, 64, 3));
  // In JPEG data a byte 0xFF must be followed by 0x00 to count as data; otherwise it would be read
  // as a marker. The 64 bytes written here therefore carry 32 bytes of ones, 256 bits in a row.
  for (size_t i = file.size() / 2; i < file.size() / 2 + 64; i += 2) {
    file[i] = 0xFF;
    file[i + 1] = 0x00;
  }
  return file;
}

// XOR with a value other than zero changes the byte whatever it was. A PNG chunk's CRC detects any
// change within a single byte.
Bytes FlippedByte(Bytes file, size_t position) {
  file[position] ^= 0x55;
  return file;
}

std::vector<BrokenCase> BrokenCases() {
  Bytes png = NoisePNG();
  Bytes jpeg = EncodeJPEG(TruthImage(64, 64, 3));
  std::string data = PEAKLET_TEST_DATA "/tool/";
  // The header promises 4 * 4 = 16 samples, but only 10 zero bytes follow.
  Bytes long_pgm = Text("P5\n4 4\n255\n");
  long_pgm.resize(long_pgm.size() + 10);
  // 3 is within maxval 15 and 20 is not. It is the second sample, so a check of the first one
  // alone would miss it.
  Bytes over_maxval = Text("P5 2 1 15\n");
  over_maxval.insert(over_maxval.end(), {3, 20});
  // Where the wording comes from an image library, the case asks only for the prefix, such as
  // "PNG:"; elsewhere it asks for the telling part of the message. In pnm_16_bit_above_maxval the
  // samples are 0x03e8 = 1000, still allowed, and 0x03e9 = 1001, one too many.
  return {
      {"empty", Bytes(), "empty file"},
      {"text", Text("width = 100\nheight = 100\n"), "not a PNG, JPEG, TIFF or binary PGM/PPM"},
      {"png_signature_only", Truncated(png, 8), "PNG:"},
      {"png_truncated", Truncated(png, png.size() / 2), "PNG:"},
      {"png_bad_crc", FlippedByte(png, png.size() / 2), "PNG:"},
      {"png_huge", ReadFileBytes(data + "huge.png"), "too large: 100000 x 100000"},
      {"jpeg_soi_only", Bytes{0xFF, 0xD8, 0xFF}, "JPEG:"},
      {"jpeg_truncated", Truncated(jpeg, jpeg.size() / 2), "JPEG:"},
      {"jpeg_corrupt", CorruptJPEG(), "JPEG:"},
      {"jpeg_huge", ReadFileBytes(data + "huge.jpg"), "too large: 65000 x 65000"},
      {"pnm_huge", ReadFileBytes(data + "huge.pgm"), "too large: 100000 x 100000"},
      {"pnm_truncated", long_pgm, "truncated"},
      {"pnm_no_maxval", Text("P5\n4 4\n"), "maxval missing"},
      {"pnm_bad_height", Text("P6\n4 x\n255\n"), "height"},
      {"pnm_maxval_above_16_bits", Text("P5 1 1 65536\n\x01\x02"), "maxval 65536"},
      {"pnm_16_bit_truncated", Text("P5 2 1 65535\n\x01\x02\x03"), "truncated (3 of 4"},
      {"pnm_16_bit_above_maxval", Text("P5 2 1 1000\n\x03\xe8\x03\xe9"), "above maxval"},
      {"pnm_ascii", Text("P2 1 1 255\n7\n"), "P2"},
      {"pnm_no_pixels", Text("P5 0 4 255\n"), "no pixels"},
      {"pnm_value_above_maxval", over_maxval, "above maxval"},
  };
}

// Checks three things for each case: the decoder returns false, the message contains the expected
// part, and the image is left empty even when the failure came after some rows were decoded.
// EXPECT is used throughout, so one bad case does not hide the others, and each message names its
// case.
void ExpectRefused(const std::vector<BrokenCase>& cases) {
  for (const BrokenCase& c : cases) {
    imageio::Image image;
    std::string error;
    EXPECT_FALSE(imageio::DecodeImage(c.file.data(), c.file.size(), image, error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(image.pixels.empty()) << c.name;
    EXPECT_EQ(image.width, 0u) << c.name;
  }
}

TEST(Imageio, BrokenFilesAreRefusedWithAReason) {
  ExpectRefused(BrokenCases());
}

// ---- 16-bit samples ---------------------------------------------------------

// The reduction rules, computed here in floating point.
unsigned char HighOf(unsigned v, unsigned maxval) {
  // Maxval 65535 takes the high byte, rounding down; any other maxval scales to 255 and rounds to
  // nearest. With maxval 1000, 1 gives 0.255 and becomes 0, 2 gives 0.51 and becomes 1, and 500
  // gives 127.5 and becomes 128.
  return static_cast<unsigned char>(maxval == 65535 ? std::floor(v / 256.0)
                                                    : std::floor(v * 255.0 / maxval + 0.5));
}

// Maps `lo` to 0 and `hi` to 255, rounding halves up: 30500 between 1000 and 60000 gives 29500 *
// 255 / 59000 = 127.5, hence 128. Needs lo < hi, to avoid dividing by zero, and v >= lo, because
// the difference is unsigned.
unsigned char StretchOf(unsigned v, unsigned lo, unsigned hi) {
  return static_cast<unsigned char>(std::floor((v - lo) * 255.0 / (hi - lo) + 0.5));
}

// 16-bit test samples between 1000 and 60000 (with the extremes present).
unsigned Wide(unsigned r, unsigned c, unsigned s) {
  // ExpectedWide stretches from exactly 1000 to 60000, so both values must occur in the image. The
  // first two pixels of row 0 provide them in every channel, which requires a width of at least 2.
  if (r == 0 && c < 2) return c == 0 ? 1000 : 60000;
  // The remainder is at most 59000, so the sum never passes 60000. For r = 1, c = 0, s = 0 it is
  // 1000 + 7919 = 8919.
  return 1000 + (r * 7919 + c * 104729 + s * 15485863) % 59001;
}

// PNG and binary PNM both store the high byte first, so the same bytes serve for both formats.
Bytes BigEndianSamples(unsigned width, unsigned height, unsigned channels) {
  Bytes b;
  for (unsigned r = 0; r < height; ++r)
    for (unsigned c = 0; c < width; ++c)
      for (unsigned s = 0; s < channels; ++s) {
        unsigned v = Wide(r, c, s);
        b.push_back(static_cast<unsigned char>(v >> 8));
        b.push_back(static_cast<unsigned char>(v & 255));
      }
  return b;
}

// Recomputes the samples from Wide and does not read them from a file, so the expectation is
// independent of byte order and encoding. Every channel contains 1000 and 60000, so one pair of
// limits fits all of them.
Bytes ExpectedWide(unsigned width, unsigned height, unsigned channels, imageio::Bits16 mode) {
  Bytes b;
  for (unsigned r = 0; r < height; ++r)
    for (unsigned c = 0; c < width; ++c)
      for (unsigned s = 0; s < channels; ++s)
        b.push_back(mode == imageio::Bits16::High ? HighOf(Wide(r, c, s), 65535)
                                                  : StretchOf(Wide(r, c, s), 1000, 60000));
  return b;
}

Bytes Pnm16(const std::string& header, const Bytes& samples) {
  Bytes file = Text(header);
  file.insert(file.end(), samples.begin(), samples.end());
  return file;
}

Bytes Png16(unsigned width, unsigned height, int colour_type, const Bytes& samples) {
  // Derived from the samples, so grey and RGB need no separate handling: 9 RGB pixels of 16 bits
  // give 9 * 3 * 2 = 54 bytes. `samples` must hold exactly `height` equal rows.
  const size_t row_bytes = samples.size() / height;
  std::vector<Bytes> rows(height);
  for (unsigned r = 0; r < height; ++r)
    rows[r].assign(samples.begin() + r * row_bytes, samples.begin() + (r + 1) * row_bytes);
  return EncodePNG(width, height, colour_type, 16, rows);
}

TEST(Imageio, SixteenBitPNGAndPNMReduceByOneRule) {
  const unsigned width = 9, height = 5;
  for (unsigned channels : {1u, 3u}) {
    Bytes samples = BigEndianSamples(width, height, channels);
    // The size in this text repeats `width` and `height` and has to change together with them.
    std::string header = std::string(channels == 1 ? "P5" : "P6") + " 9 5 65535\n";
    const Bytes files[] = {
        Png16(width, height, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, samples),
        Pnm16(header, samples)};
    for (const Bytes& file : files) {
      // Both files hold the same samples, so comparing each with the same ExpectedWide shows that
      // the two decoders follow one rule in both modes.
      for (imageio::Bits16 mode : {imageio::Bits16::High, imageio::Bits16::Stretch}) {
        imageio::Image image;
        std::string error;
        ASSERT_TRUE(imageio::DecodeImage(file.data(), file.size(), image, error, mode)) << error;
        EXPECT_EQ(image.channels, channels);
        // A PNM file starts with the letter P and a PNG with the byte 0x89, so the first byte is
        // enough to name the format in the message.
        EXPECT_EQ(image.pixels, ExpectedWide(width, height, channels, mode))
            << channels << " channels, " << (file[0] == 'P' ? "PNM" : "PNG") << ", "
            << (mode == imageio::Bits16::High ? "high" : "stretch");
      }
    }
  }
}

TEST(Imageio, PNMWithAMaxvalBetween256And65535IsRescaled) {
  Bytes file = Text("P5 5 1 1000\n");
  // Two bytes per sample, as PNM requires once maxval exceeds 255: 1000 is written as 3, 232.
  for (unsigned v : {0u, 1u, 2u, 500u, 1000u}) {
    file.push_back(static_cast<unsigned char>(v >> 8));
    file.push_back(static_cast<unsigned char>(v & 255));
  }
  imageio::Image image;
  std::string error;
  ASSERT_TRUE(imageio::DecodePNM(file.data(), file.size(), image, error)) << error;
  // The values are 0, 0, 1, 128 and 255. The scale comes from maxval 1000, not from 65535, under
  // which all of these samples would be nearly black.
  EXPECT_EQ(image.pixels, (Bytes{0, HighOf(1, 1000), HighOf(2, 1000), 128, 255}));
  ASSERT_TRUE(imageio::DecodePNM(file.data(), file.size(), image, error, imageio::Bits16::Stretch));
  // The samples reach from 0 to maxval, so stretching uses the same range as scaling and gives the
  // same bytes.
  EXPECT_EQ(image.pixels, (Bytes{0, StretchOf(1, 0, 1000), StretchOf(2, 0, 1000), 128, 255}));
}

// A constant image has nothing to stretch: it keeps the level High gives it;
// 8-bit images are never stretched.
TEST(Imageio, StretchLeavesConstantAndEightBitImagesAlone) {
  // All samples are 0x8010. Their smallest and largest value coincide, so the stretch formula
  // would divide by zero; the expected level is the high byte 0x80.
  Bytes constant = Pnm16("P5 3 1 65535\n", Bytes{0x80, 0x10, 0x80, 0x10, 0x80, 0x10});
  Bytes eight = Text("P5 3 1 255\n");
  // If these were stretched they would become 0, 128 and 255, so the narrow range makes a wrong
  // stretch obvious.
  eight.insert(eight.end(), {100, 101, 102});
  imageio::Image image;
  std::string error;
  ASSERT_TRUE(imageio::DecodeImage(constant.data(), constant.size(), image, error,
                                   imageio::Bits16::Stretch));
  EXPECT_EQ(image.pixels, (Bytes{0x80, 0x80, 0x80}));
  ASSERT_TRUE(
      imageio::DecodeImage(eight.data(), eight.size(), image, error, imageio::Bits16::Stretch));
  EXPECT_EQ(image.pixels, (Bytes{100, 101, 102}));
}

// ---- TIFF ---------------------------------------------------------------------

unsigned TruthSample(unsigned r, unsigned c, unsigned s) {
  return Truth(r, c, s);
}

// 16 bits: the truth in the high byte, noise in the low byte.
unsigned TruthHigh(unsigned r, unsigned c, unsigned s) {
  return Truth(r, c, s) << 8 | ((r * 7 + c * 3 + s) & 255);
}

// In a min-is-white file 0 means white, so storing the complement makes a correct decoder return
// the plain truth.
unsigned TruthInverted(unsigned r, unsigned c, unsigned s) {
  return 255 - Truth(r, c, s);
}

// A set bit is black in the min-is-white file that uses it, so that case expects 0 for a one and
// 255 for a zero. The sample index is unused but needed for the common signature.
unsigned Bit(unsigned r, unsigned c, unsigned) {
  return (r * 3 + c * 5) % 7 < 3;
}

// Yields 0 to 15, the full range of a 4-bit sample. It serves both as a grey level, expected back
// multiplied by 17, and as an index into a 16-entry palette.
unsigned Nibble(unsigned r, unsigned c, unsigned) {
  return (r * 5 + c) % 16;
}

// Alpha and other extra samples get noise.
unsigned TruthWithAlpha(unsigned r, unsigned c, unsigned s) {
  return s == 3 || (s == 1 && c == 1000) ? 0 : Truth(r, c, s);
}

// Sample 1 is the alpha, which differs from pixel to pixel and is 0 along the first row and
// column. Grey values must come through unchanged even there.
unsigned GreyAlpha(unsigned r, unsigned c, unsigned s) {
  return s == 1 ? (r * c) & 255 : Truth(r, c, 0);
}

struct TiffCase {
  const char* name;
  TiffPage page;
  // The open mode for libtiff: "w" writes in the host's byte order, "wb" forces big-endian.
  const char* mode;
  unsigned channels;
  // A std::function and not a plain pointer, because the palette cases capture their colour map.
  std::function<unsigned char(unsigned r, unsigned c, unsigned s)> expected;
};

void PrintTo(const TiffCase& c, std::ostream* os) {
  *os << c.name;
}

// Sets only what tells the sample formats apart; the size, layout and compression keep TiffPage's
// defaults unless With or the test changes them.
TiffPage Page(uint16_t samples, uint16_t bits, uint16_t photometric,
              unsigned (*value)(unsigned, unsigned, unsigned)) {
  TiffPage p;
  p.samples = samples;
  p.bits = bits;
  p.photometric = photometric;
  p.value = value;
  return p;
}

TiffPage With(TiffPage p, uint16_t planar, uint16_t compression, bool tiled) {
  p.planar = planar;
  p.compression = compression;
  p.tiled = tiled;
  // TIFF tile sides are multiples of 16, so neither 37 nor 21 can be filled by whole tiles. The
  // strip width 13 leaves padding bits at the end of a one-bit row.
  p.width = tiled ? 37 : 13;  // partial tiles at the right and the bottom
  p.height = tiled ? 21 : 7;
  return p;
}

std::vector<uint16_t> Colormap(unsigned entries, bool eight_bit) {
  std::vector<uint16_t> map(3 * entries);
  for (unsigned i = 0; i < entries; ++i)
    for (unsigned k = 0; k < 3; ++k) {
      unsigned v = (i * 53 + k * 97) % 256;
      // A TIFF colour map lists all reds, then all greens, then all blues, hence k * entries + i.
      // Entry 1 has blue 53 + 2 * 97 = 247, stored as 247 in the 8-bit form and as 0xF77F in the
      // 16-bit form. The low byte 0x7f is noise that the decoder has to drop.
      map[k * entries + i] = static_cast<uint16_t>(eight_bit ? v : v << 8 | 0x7f);
    }
  return map;
}

// The colour the decoder gives palette entry `index`: entries are 16-bit,
// unless all are below 256.
unsigned char FromMap(const std::vector<uint16_t>& map, unsigned index, unsigned k) {
  // The choice is made once for the whole map, not per entry: a single entry of 256 or more makes
  // all of them 16-bit. Otherwise a dark entry in a 16-bit map would be taken for a bright 8-bit
  // one.
  const bool eight_bit = *std::max_element(map.begin(), map.end()) < 256;
  const uint16_t entry = map[k * (map.size() / 3) + index];
  return static_cast<unsigned char>(eight_bit ? entry : entry >> 8);
}

std::vector<TiffCase> TiffCases() {
  const auto truth = [](unsigned r, unsigned c, unsigned s) { return Truth(r, c, s); };
  const uint16_t contig = PLANARCONFIG_CONTIG, separate = PLANARCONFIG_SEPARATE;
  TiffPage palette8 = Page(1, 8, PHOTOMETRIC_PALETTE, TruthSample);
  palette8.colormap = Colormap(256, false);
  TiffPage palette4 = Page(1, 4, PHOTOMETRIC_PALETTE, Nibble);
  palette4.colormap = Colormap(16, true);
  // The lambdas below capture these copies by value, because the cases are used long after this
  // function has returned.
  const std::vector<uint16_t> map8 = palette8.colormap, map4 = palette4.colormap;
  // The table varies sample format, planes, strips or tiles, compression and byte order together.
  // Most cases expect the same `truth`, since the layout of a file must not affect its pixels.
  return {
      {"grey8_strips", Page(1, 8, PHOTOMETRIC_MINISBLACK, TruthSample), "w", 1, truth},
      {"grey8_tiles_lzw",
       With(Page(1, 8, PHOTOMETRIC_MINISBLACK, TruthSample), contig, COMPRESSION_LZW, true), "w", 1,
       truth},
      {"grey16_strips_deflate",
       With(Page(1, 16, PHOTOMETRIC_MINISBLACK, TruthHigh), contig, COMPRESSION_ADOBE_DEFLATE,
            false),
       "w", 1, truth},
      {"grey16_tiles_big_endian",
       With(Page(1, 16, PHOTOMETRIC_MINISBLACK, TruthHigh), contig, COMPRESSION_NONE, true), "wb",
       1, truth},
      {"rgb8_strips", Page(3, 8, PHOTOMETRIC_RGB, TruthSample), "w", 3, truth},
      {"rgb8_planes_packbits",
       With(Page(3, 8, PHOTOMETRIC_RGB, TruthSample), separate, COMPRESSION_PACKBITS, false), "w",
       3, truth},
      {"rgb16_planes_tiles_big_endian",
       With(Page(3, 16, PHOTOMETRIC_RGB, TruthHigh), separate, COMPRESSION_LZW, true), "wb", 3,
       truth},
      {"rgba8_alpha_dropped", Page(4, 8, PHOTOMETRIC_RGB, TruthWithAlpha), "w", 3, truth},
      {"rgba8_planes_alpha_dropped",
       With(Page(4, 8, PHOTOMETRIC_RGB, TruthWithAlpha), separate, COMPRESSION_NONE, true), "w", 3,
       truth},
      {"grey_alpha8", Page(2, 8, PHOTOMETRIC_MINISBLACK, GreyAlpha), "w", 1, truth},
      {"min_is_white8", Page(1, 8, PHOTOMETRIC_MINISWHITE, TruthInverted), "w", 1, truth},
      {"min_is_white1_fax",
       With(Page(1, 1, PHOTOMETRIC_MINISWHITE, Bit), contig, COMPRESSION_CCITTFAX4, false), "w", 1,
       [](unsigned r, unsigned c, unsigned) { return Bit(r, c, 0) ? 0 : 255; }},
      {"grey4_tiles",
       With(Page(1, 4, PHOTOMETRIC_MINISBLACK, Nibble), contig, COMPRESSION_NONE, true), "w", 1,
       [](unsigned r, unsigned c, unsigned) {
         // 15 * 17 = 255, so the 4-bit range spreads exactly over the 8-bit one.
         return static_cast<unsigned char>(Nibble(r, c, 0) * 17);
       }},
      {"palette8", palette8, "w", 3,
       [map8](unsigned r, unsigned c, unsigned s) { return FromMap(map8, Truth(r, c, 0), s); }},
      {"palette4_eight_bit_entries", palette4, "w", 3,
       [map4](unsigned r, unsigned c, unsigned s) { return FromMap(map4, Nibble(r, c, 0), s); }},
  };
}

class TiffLayouts : public ::testing::TestWithParam<TiffCase> {};

TEST_P(TiffLayouts, DecodeExactly) {
  const TiffCase& p = GetParam();
  Bytes file = EncodeTIFF({p.page}, p.mode);
  // An empty result means the encoding failed. Stopping here keeps that from looking like a fault
  // of the decoder, for instance when libtiff was built without a codec.
  ASSERT_FALSE(file.empty()) << "libtiff could not encode the test image";
  imageio::Image image;
  std::string error;
  ASSERT_TRUE(imageio::DecodeImage(file.data(), file.size(), image, error)) << error;
  EXPECT_EQ(image.width, p.page.width);
  EXPECT_EQ(image.height, p.page.height);
  // ASSERT, because the expected pixels are built for p.channels and would not match an image with
  // another channel count in any useful way.
  ASSERT_EQ(image.channels, p.channels);
  Bytes expected;
  for (unsigned r = 0; r < p.page.height; ++r)
    for (unsigned c = 0; c < p.page.width; ++c)
      for (unsigned s = 0; s < p.channels; ++s) expected.push_back(p.expected(r, c, s));
  EXPECT_EQ(image.pixels, expected);
}

// The table is built before the tests run, and each name becomes part of a test's name, so a
// single layout can be picked with a gtest filter.
INSTANTIATE_TEST_SUITE_P(Imageio, TiffLayouts, ::testing::ValuesIn(TiffCases()),
                         [](const ::testing::TestParamInfo<TiffCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Imageio, SixteenBitTIFFReducesLikePNGAndPNM) {
  for (unsigned channels : {1u, 3u}) {
    TiffPage page =
        Page(channels, 16, channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB, Wide);
    // The same 9 x 5 size and the same Wide samples as in the PNG and PNM test, so matching
    // ExpectedWide here means that all three formats reduce alike.
    page.width = 9;
    page.height = 5;
    Bytes file = EncodeTIFF({page});
    for (imageio::Bits16 mode : {imageio::Bits16::High, imageio::Bits16::Stretch}) {
      imageio::Image image;
      std::string error;
      ASSERT_TRUE(imageio::DecodeTIFF(file.data(), file.size(), image, error, mode)) << error;
      EXPECT_EQ(image.pixels, ExpectedWide(9, 5, channels, mode)) << channels;
    }
  }
}

TEST(Imageio, JPEGCompressedYCbCrTIFFDecodesAsRGB) {
  imageio::Image original = SmoothImage(40, 24, 3);
  TiffPage page = Page(3, 8, PHOTOMETRIC_YCBCR, nullptr);
  page.width = 40;
  page.height = 24;
  page.compression = COMPRESSION_JPEG;
  // A lambda without captures can still use a static variable, so the picture is passed through
  // this pointer. It refers to a local image and is valid only until the test returns, which is
  // enough because the page is encoded within it.
  static const imageio::Image* smooth = nullptr;
  smooth = &original;
  page.value = [](unsigned r, unsigned c, unsigned s) {
    // The inverse of the order SmoothImage fills: row, then column, then channel, with three
    // samples per pixel.
    return unsigned(smooth->pixels[(r * smooth->width + c) * 3 + s]);
  };
  Bytes file = EncodeTIFF({page});
  imageio::Image image;
  std::string error;
  ASSERT_TRUE(imageio::DecodeImage(file.data(), file.size(), image, error)) << error;
  ASSERT_EQ(image.channels, 3u);
  ASSERT_EQ(image.pixels.size(), original.pixels.size());
  int worst = 0;
  for (size_t i = 0; i < image.pixels.size(); ++i)
    worst = std::max(worst, std::abs(int(image.pixels[i]) - int(original.pixels[i])));
  // The same tolerance as for plain JPEG files. It is far too small for YCbCr values passed
  // through as if they were RGB.
  EXPECT_LE(worst, 6);
}

TEST(Imageio, OnlyTheFirstTIFFPageIsRead) {
  TiffPage first = Page(1, 8, PHOTOMETRIC_MINISBLACK, TruthSample);
  TiffPage second = first;
  second.variant = 1;
  // The second page has a different width, so a decoder that read the last page, or joined the
  // two, would fail the size check as well as the pixel check.
  second.width = 5;
  Bytes file = EncodeTIFF({first, second});
  imageio::Image image;
  std::string error;
  ASSERT_TRUE(imageio::DecodeTIFF(file.data(), file.size(), image, error)) << error;
  EXPECT_EQ(image.width, first.width);
  EXPECT_EQ(image.pixels, TruthImage(first.width, first.height, 1).pixels);
}

// Huge sizes: the header alone, no strip is written.
Bytes HugeTIFF() {
  MemoryFile file;
  TIFF* tif = TIFFClientOpen("test", "w", &file, MemoryRead, MemoryWrite, MemorySeek, MemoryClose,
                             MemorySize, MemoryMap, MemoryUnmap);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 100000);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 100000);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  // One strip covers all rows, so the file needs a single strip entry even though it claims 100000
  // * 100000 pixels.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 100000);
  unsigned char byte = 0;
  // Stores one byte as the strip's entire data without passing it through an encoder, so building
  // the file takes no memory for the claimed picture.
  TIFFWriteRawStrip(tif, 0, &byte, 1);
  TIFFWriteDirectory(tif);
  TIFFClose(tif);
  // Read only after TIFFClose, when libtiff has handed over everything it still held.
  return file.bytes;
}

// The file with the value of a one-value SHORT or LONG tag of its first
// directory replaced (a little-endian classic TIFF).
Bytes WithTag(Bytes file, uint16_t tag, uint32_t value) {
  // Bytes 4 to 7 of the header hold the directory's offset, lowest byte first. The top byte is
  // widened to 32 unsigned bits before the shift, because as an int a value of 128 or more would
  // be shifted into the sign bit.
  const uint32_t ifd = file[4] | file[5] << 8 | file[6] << 16 | uint32_t(file[7]) << 24;
  const unsigned entries = file[ifd] | file[ifd + 1] << 8;
  for (unsigned i = 0; i < entries; ++i) {
    // The directory starts with a two-byte count, followed by entries of 12 bytes: tag at 0, type
    // at 2, value count at 4 and the value itself at 8.
    unsigned char* entry = &file[ifd + 2 + 12 * i];
    if ((entry[0] | entry[1] << 8) != tag) continue;
    // A SHORT fills only the first two of the four value bytes. Writing 400 = 0x0190 stores 0x90
    // and then 0x01. A tag that is not in the directory leaves the file unchanged.
    const int bytes = (entry[2] | entry[3] << 8) == TIFF_SHORT ? 2 : 4;
    for (int k = 0; k < bytes; ++k) entry[8 + k] = static_cast<unsigned char>(value >> 8 * k);
  }
  return file;
}

std::vector<BrokenCase> BrokenTIFFs() {
  TiffPage cmyk = Page(4, 8, PHOTOMETRIC_SEPARATED, TruthSample);
  TiffPage floats = Page(1, 32, PHOTOMETRIC_MINISBLACK, TruthSample);
  floats.sample_format = SAMPLEFORMAT_IEEEFP;
  TiffPage wide = Page(1, 32, PHOTOMETRIC_MINISBLACK, TruthSample);
  TiffPage signed8 = Page(1, 8, PHOTOMETRIC_MINISBLACK, TruthSample);
  signed8.sample_format = SAMPLEFORMAT_INT;
  TiffPage ycbcr = Page(3, 8, PHOTOMETRIC_YCBCR, TruthSample);
  TiffPage lab = Page(3, 8, PHOTOMETRIC_CIELAB, TruthSample);
  TiffPage rgb12 = Page(3, 12, PHOTOMETRIC_RGB, TruthSample);
  // A compressed page of 64 x 64 RGB pixels, the common base of the truncated and the damaged
  // case.
  TiffPage noise = With(Page(3, 8, PHOTOMETRIC_RGB, TruthSample), PLANARCONFIG_CONTIG,
                        COMPRESSION_ADOBE_DEFLATE, false);
  noise.width = noise.height = 64;
  Bytes deflated = EncodeTIFF({noise});
  TiffPage fax_page = With(Page(1, 1, PHOTOMETRIC_MINISWHITE, Bit), PLANARCONFIG_CONTIG,
                           COMPRESSION_CCITTFAX4, false);
  const Bytes fax = EncodeTIFF({fax_page});
  Bytes damaged = deflated;
  // Starts after the 8-byte header, so the file is still recognised as TIFF and fails in the TIFF
  // decoder, not for an unknown format. The second bound keeps the loop inside a file shorter than
  // 400 bytes.
  for (size_t i = 16; i < 400 && i < damaged.size(); ++i) damaged[i] ^= 0x5a;
  // In the last case the fax data holds 7 rows while the tags claim 400. The strip height is
  // raised together with the image height, so the file still claims a single strip and its missing
  // rows are the only fault.
  return {
      {"tiff_cmyk", EncodeTIFF({cmyk}), "CMYK TIFF is not supported"},
      {"tiff_float", EncodeTIFF({floats}), "TIFF with floating-point samples is not supported"},
      {"tiff_32_bit", EncodeTIFF({wide}), "TIFF with 32-bit samples is not supported"},
      {"tiff_signed", EncodeTIFF({signed8}), "TIFF with signed samples is not supported"},
      {"tiff_ycbcr_raw", EncodeTIFF({ycbcr}), "YCbCr TIFF is supported only with JPEG"},
      {"tiff_lab", EncodeTIFF({lab}), "L*a*b* TIFF is not supported"},
      {"tiff_rgb_12_bit", EncodeTIFF({rgb12}), "TIFF with 12-bit RGB samples is not supported"},
      {"tiff_huge", HugeTIFF(), "TIFF: image too large: 100000 x 100000"},
      {"tiff_header_only", Bytes{'I', 'I', 42, 0}, "TIFF: "},
      {"tiff_truncated", Truncated(deflated, deflated.size() / 2), "TIFF: "},
      {"tiff_damaged", damaged, "TIFF: "},
      // libtiff warns of the missing rows and would fill them.
      {"tiff_fax_rows_missing",
       WithTag(WithTag(fax, TIFFTAG_IMAGELENGTH, 400), TIFFTAG_ROWSPERSTRIP, 400), "TIFF: "},
  };
}

TEST(Imageio, UnsupportedTIFFsNameWhatTheyHold) {
  ExpectRefused(BrokenTIFFs());
}

// Files whose data is missing, or far less than their header claims: they
// decode from no bytes of their own (a TIFF strip read from the header or the
// directory, PNG palette entries that do not exist) or would allocate what
// their data cannot fill.
std::vector<BrokenCase> HostileFiles() {
  using namespace hostile_images;
  const uint16_t none = COMPRESSION_NONE, deflate = COMPRESSION_ADOBE_DEFLATE;
  // Uncompressed data can be measured against the claim directly, so those files fail because the
  // strip runs past the end. Deflated data may expand, so there the refusal rests on how much so
  // few bytes can yield: 10000 x 10000 RGB pixels of 16 bits would need 600,000,000 bytes.
  return {
      {"tiff_strip_offset_0", StripAtTIFF(0), "TIFF: strip 0 has no data"},
      {"tiff_strip_in_header", StripAtTIFF(4),
       "TIFF: strip 0 lies in the file's header or directory"},
      {"tiff_strip_in_directory", StripAtTIFF(10),
       "TIFF: strip 0 lies in the file's header or directory"},
      {"tiff_strip_past_the_end", StripAtTIFF(AT_DATA + 1000),
       "TIFF: strip 0 runs past the end of the file"},
      {"tiff_fewer_offsets_than_strips", FewerOffsetsTIFF(), "TIFF: strip 1 has no data"},
      {"tiff_one_offset_for_65500_strips", OneOffsetForManyStripsTIFF(),
       "TIFF: strip 1 has no data"},
      {"tiff_byte_count_bogus_data_absent", BogusByteCountTIFF(),
       "TIFF: strip 0 runs past the end of the file"},
      {"tiff_tile_offset_0", GreyTileTIFF(16, 16, 16, 0, Bytes(256, 5)),
       "TIFF: tile 0 has no data"},
      {"tiff_16384_tile_for_one_pixel", GreyTileTIFF(1, 1, 16384, AT_DATA, Bytes(8, 5)),
       "TIFF: its 8 bytes of data cannot hold 1 x 1 pixels"},
      {"tiff_65535_samples", ClaimingTIFF(4000, 1, 65535, 8, none, Bytes(4, 1)),
       "TIFF: strip 0 runs past the end of the file"},
      {"tiff_65535_samples_deflated",
       ClaimingTIFF(4000, 1, 65535, 8, deflate, Deflated(Bytes(9, 0))),
       "data cannot hold 4000 x 1 pixels"},
      {"tiff_rgb16_10000_squared", ClaimingTIFF(10000, 10000, 3, 16, none, Bytes(4, 1)),
       "TIFF: strip 0 runs past the end of the file"},
      {"tiff_rgb16_10000_squared_deflated",
       ClaimingTIFF(10000, 10000, 3, 16, deflate, Deflated(Bytes(100, 0))),
       "data cannot hold 10000 x 10000 pixels"},
      {"png_palette_index_beyond_palette", PalettePNG(true),
       "PNG: palette index 2 beyond the 2 colours of its palette"},
      {"png_row_after_the_last", ExtraRowPNG(), "PNG: IDAT: Too much image data"},
      {"png_data_after_the_stream", ExtraCompressedPNG(), "PNG: IDAT: Extra compressed data"},
      {"png_idat_after_the_stream", ExtraIdatPNG(), "PNG: image data after the last row"},
      {"png_rgb16_10000_squared", HugeClaimPNG(),
       "PNG: its 13 bytes of image data cannot hold 10000 x 10000 pixels"},
  };
}

TEST(Imageio, MissingOrOverclaimedDataIsRefused) {
  ExpectRefused(HostileFiles());
}

// The files above without their fault decode exactly: the refusals come from
// the fault, not from the way the files are built. A tile larger than the
// image gives the image's part of it.
TEST(Imageio, HandBuiltFilesWithoutTheFaultDecode) {
  using namespace hostile_images;
  Bytes tile(64 * 64);
  // The modulus 251 is no divisor or multiple of the row length 64, so the rows of the tile differ
  // and a wrong stride shows in the pixels.
  for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<unsigned char>(i % 251);
  Bytes tile_part;
  for (unsigned r = 0; r < 20; ++r)
    for (unsigned c = 0; c < 30; ++c) tile_part.push_back(tile[r * 64 + c]);
  // 30 * 20 pixels with three samples of two bytes each.
  Bytes rgb16(30 * 20 * 6);
  for (size_t i = 0; i < rgb16.size(); ++i) rgb16[i] = static_cast<unsigned char>(i * 7);
  Bytes rgb_high;  // the high bytes, in the host order libtiff delivers
  for (size_t i = 0; i < rgb16.size(); i += 2) rgb_high.push_back(rgb16[i + 1]);
  // Mirrors BrokenCase for files that must decode: the bytes together with the exact image they
  // should give.
  struct Good {
    const char* name;
    Bytes file;
    unsigned width, height, channels;
    Bytes pixels;
  };
  const Good cases[] = {
      {"tiff_strip", GoodStripTIFF(), 4, 3, 1, GreyPixels12()},
      {"tiff_tile_larger_than_the_image", GreyTileTIFF(30, 20, 64, AT_DATA, tile), 30, 20, 1,
       tile_part},
      {"tiff_rgb16_deflated",
       ClaimingTIFF(30, 20, 3, 16, COMPRESSION_ADOBE_DEFLATE, Deflated(rgb16)), 30, 20, 3,
       rgb_high},
      {"png_palette", PalettePNG(false), 4, 1, 3,
       Bytes{10, 20, 30, 200, 100, 0, 10, 20, 30, 200, 100, 0}},
  };
  for (const Good& g : cases) {
    imageio::Image image;
    std::string error;
    ASSERT_TRUE(imageio::DecodeImage(g.file.data(), g.file.size(), image, error))
        << g.name << ": " << error;
    EXPECT_EQ(image.width, g.width) << g.name;
    EXPECT_EQ(image.height, g.height) << g.name;
    EXPECT_EQ(image.channels, g.channels) << g.name;
    EXPECT_EQ(image.pixels, g.pixels) << g.name;
  }
}

TEST(Imageio, CMYKJPEGIsRefusedByName) {
  // Four-component JPEGs come in two forms, plain CMYK and YCCK, and both must get the same exact
  // message rather than a picture in wrong colours.
  for (J_COLOR_SPACE space : {JCS_CMYK, JCS_YCCK}) {
    Bytes file = EncodeJPEG(SmoothImage(8, 8, 4), space);
    imageio::Image image;
    std::string error;
    EXPECT_FALSE(imageio::DecodeImage(file.data(), file.size(), image, error));
    EXPECT_EQ(error, "CMYK JPEG is not supported");
  }
}

// ---- Files ------------------------------------------------------------------

TEST(Imageio, WrittenPNGReadsBackUnchanged) {
  peaklet_test::TempFolder temp;
  const std::string path = temp.path() + "roundtrip.png";
  // Both rounds use the same path, so the second also shows that WritePNG replaces an existing
  // file. PNG is lossless, hence the comparison for equality.
  for (unsigned channels : {1u, 3u}) {
    imageio::Image original = TruthImage(31, 17, channels);
    std::string error;
    ASSERT_TRUE(imageio::WritePNG(path, original, error)) << error;
    imageio::Image image;
    ASSERT_TRUE(imageio::ReadImageFile(path, image, error)) << error;
    EXPECT_EQ(image.width, original.width);
    EXPECT_EQ(image.height, original.height);
    EXPECT_EQ(image.channels, channels);
    EXPECT_EQ(image.pixels, original.pixels);
  }
}

// A stream that is no image is refused after its first bytes, not read to
// its end: the writer here keeps the pipe open until the reader has answered
// (or 20 s have passed).
TEST(Imageio, AStreamThatIsNoImageIsRefusedFromItsFirstBytes) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::mutex mutex;
  std::condition_variable answered;
  // Both flags are shared between the threads and touched only with `mutex` held once the writer
  // has started. `done` tells the writer that the reader has answered; `closed` records that the
  // write end was shut.
  bool done = false, closed = false;
  std::thread writer([&] {
    EXPECT_EQ(write(ends[1], "no image, only text", 19), 19);
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers the case where the answer comes before the wait begins, when the
    // notification alone would be lost. The time limit keeps a reader that waits for the end of
    // the stream from hanging the test: the pipe is closed after 20 s and that reader returns.
    answered.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
    close(ends[1]);
    closed = true;
  });
  // The stream takes over the read end, so fclose releases it; the write end is closed by the
  // writer thread.
  FILE* stream = fdopen(ends[0], "rb");
  ASSERT_NE(stream, nullptr);
  imageio::Image image;
  std::string error;
  EXPECT_FALSE(imageio::ReadImageStream(stream, image, error));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A reader that needed the end of the stream can return only after the writer has closed the
    // pipe, so `closed` would be true by now. The lock makes the flag's value dependable, as the
    // writer sets it while holding the same mutex.
    EXPECT_FALSE(closed) << "the stream was read to its end";
    done = true;
  }
  answered.notify_all();
  // Must come before the test returns, because the thread uses the mutex, the condition variable
  // and the flags on this stack frame.
  writer.join();
  fclose(stream);
  EXPECT_EQ(error, "not a PNG, JPEG, TIFF or binary PGM/PPM image");
}

// A regular file is refused by its size before it is read; a short one is
// read whole.
TEST(Imageio, ARegularFileTooLargeIsRefusedByItsSize) {
  peaklet_test::TempFolder temp;
  const std::string big = temp.path() + "big.png", small = temp.path() + "small.pgm";
  const Bytes png = NoisePNG();
  // The temporary stream is closed at the end of this statement, so the eight signature bytes are
  // on file before truncate extends it. They make the start look like a PNG, which leaves the size
  // as the reason for refusal.
  std::ofstream(big, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), 8);
  // One byte over the limit, the smallest size that must be refused. The added part is a hole and
  // takes no disk space.
  ASSERT_EQ(truncate(big.c_str(), off_t(imageio::MAX_FILE_BYTES) + 1), 0);  // sparse
  imageio::Image image;
  std::string error;
  EXPECT_FALSE(imageio::ReadImageFile(big, image, error));
  EXPECT_EQ(error,
            "file too large (more than " + std::to_string(imageio::MAX_FILE_BYTES) + " bytes)");
  std::ofstream(small, std::ios::binary) << "P5 2 1 255\n\x01\x02";
  // Uses the same `image` and `error` after the refusal, which must not affect a later read.
  ASSERT_TRUE(imageio::ReadImageFile(small, image, error)) << error;
  EXPECT_EQ(image.pixels, (Bytes{1, 2}));
}

TEST(Imageio, FileErrorsNameTheCause) {
  imageio::Image image;
  std::string error;
  EXPECT_FALSE(imageio::ReadImageFile("/nonexistent/picture.png", image, error));
  EXPECT_EQ(error, strerror(ENOENT));
  // A directory can be opened for reading on Linux, and the error arises only at the first read,
  // so this covers a failure later than the one for a missing file.
  EXPECT_FALSE(imageio::ReadImageFile("/", image, error));
  EXPECT_EQ(error, strerror(EISDIR));
  // Every write to /dev/full fails for lack of space. With buffered output such an error may
  // appear only when the buffer is flushed, so success must not be reported before that.
  EXPECT_FALSE(imageio::WritePNG("/dev/full", TruthImage(300, 300, 3), error));
  EXPECT_EQ(error, strerror(ENOSPC));
}

}  // namespace
