// The tool's image decoders and PNG writer, on images encoded here with
// libpng and libjpeg directly, and on broken files.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "imageio.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// ---- Encoding test images -------------------------------------------------

void AppendToBytes(png_structp png, png_bytep data, png_size_t size) {
  Bytes* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

// Encodes rows of packed samples (as PNG stores them) with libpng.
Bytes EncodePNG(unsigned width, unsigned height, int colour_type, int bit_depth,
                const std::vector<Bytes>& rows, const std::vector<png_color>& palette = {},
                int interlace = PNG_INTERLACE_NONE) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not encode the test image";
    return Bytes();
  }
  png_set_write_fn(png, &out, AppendToBytes, nullptr);
  png_set_IHDR(png, info, width, height, bit_depth, colour_type, interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) {
    png_set_PLTE(png, info, palette.data(), int(palette.size()));
    png_byte alpha[1] = {17};  // a transparent first entry: alpha is dropped all the same
    png_set_tRNS(png, info, alpha, 1, nullptr);
  }
  png_write_info(png, info);
  std::vector<png_bytep> row_pointers;
  for (const Bytes& row : rows) row_pointers.push_back(const_cast<png_bytep>(row.data()));
  png_write_image(png, row_pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes EncodeJPEG(const imageio::Image& image) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = int(image.channels);
  cinfo.in_color_space = image.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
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
  return static_cast<unsigned char>((r * 37 + c * 11 + s * 101) % 256);
}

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

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// ---- PNG colour types -------------------------------------------------------

struct PngCase {
  const char* name;
  int colour_type;
  int bit_depth;
  unsigned stored_samples;  // samples per pixel in the file
  unsigned channels;        // decoded channels
};

void PrintTo(const PngCase& c, std::ostream* os) {
  *os << c.name;
}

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
        bool alpha = s == p.channels;
        unsigned char value = alpha ? static_cast<unsigned char>(255 - r * c) : Truth(r, c, s);
        rows[r].push_back(value);
        if (p.bit_depth == 16) rows[r].push_back(static_cast<unsigned char>(r * 7 + c));
      }
    }
  }
  Bytes file = EncodePNG(width, height, p.colour_type, p.bit_depth, rows);
  imageio::Image image;
  std::string error;
  ASSERT_TRUE(imageio::DecodeImage(file.data(), file.size(), image, error)) << error;
  EXPECT_EQ(image.width, width);
  EXPECT_EQ(image.height, height);
  EXPECT_EQ(image.channels, p.channels);
  EXPECT_EQ(image.pixels, TruthImage(width, height, p.channels).pixels);
}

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

TEST(Imageio, PalettePNGBecomesRGB) {
  std::vector<png_color> palette = {{10, 20, 30}, {200, 100, 0}, {0, 255, 7}, {90, 90, 90}};
  const unsigned width = 5, height = 3;
  std::vector<Bytes> rows(height);
  Bytes expected;
  for (unsigned r = 0; r < height; ++r) {
    for (unsigned c = 0; c < width; ++c) {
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
  Bytes file = EncodePNG(10, 2, PNG_COLOR_TYPE_GRAY, 1, rows);
  imageio::Image image;
  std::string error;
  ASSERT_TRUE(imageio::DecodePNG(file.data(), file.size(), image, error)) << error;
  Bytes first = {255, 0, 255, 255, 0, 0, 0, 255, 255, 0};
  ASSERT_EQ(image.pixels.size(), 20u);
  for (unsigned c = 0; c < 10; ++c) {
    EXPECT_EQ(image.pixels[c], first[c]) << c;
    EXPECT_EQ(image.pixels[10 + c], 255 - first[c]) << c;
  }
}

TEST(Imageio, InterlacedPNGDecodesLikeAPlainOne) {
  const unsigned width = 19, height = 11;
  imageio::Image truth = TruthImage(width, height, 3);
  std::vector<Bytes> rows(height);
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
  ASSERT_EQ(std::string(file.begin() + 6, file.begin() + 11), std::string("JFIF\0", 5));
  file[11] = 2;  // major version
  imageio::Image image;
  std::string error;
  EXPECT_TRUE(imageio::DecodeJPEG(file.data(), file.size(), image, error)) << error;
  EXPECT_EQ(image.pixels.size(), 16u * 16 * 3);
}

TEST(Imageio, PNMWithCommentsIsReadExactly) {
  Bytes pgm = Text("P5 # grey\n# a comment line\n3 #width\n2\n#maxval next\n255\n");
  Bytes ppm = Text("P6\n2 1 255\n");
  Bytes grey = {0, 1, 2, 253, 254, 255};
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
  ASSERT_TRUE(imageio::DecodeImage(ppm.data(), ppm.size(), image, error)) << error;
  EXPECT_EQ(image.channels, 3u);
  EXPECT_EQ(image.pixels, colour);
}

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
  Bytes file;
  const char* reason;  // part of the expected message
};

Bytes Truncated(Bytes file, size_t keep) {
  file.resize(keep);
  return file;
}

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
  for (size_t i = file.size() / 2; i < file.size() / 2 + 64; i += 2) {
    file[i] = 0xFF;
    file[i + 1] = 0x00;
  }
  return file;
}

Bytes FlippedByte(Bytes file, size_t position) {
  file[position] ^= 0x55;
  return file;
}

std::vector<BrokenCase> BrokenCases() {
  Bytes png = NoisePNG();
  Bytes jpeg = EncodeJPEG(TruthImage(64, 64, 3));
  std::string data = PEAKLET_TEST_DATA "/tool/";
  Bytes long_pgm = Text("P5\n4 4\n255\n");
  long_pgm.resize(long_pgm.size() + 10);
  Bytes over_maxval = Text("P5 2 1 15\n");
  over_maxval.insert(over_maxval.end(), {3, 20});
  return {
      {"empty", Bytes(), "empty file"},
      {"text", Text("width = 100\nheight = 100\n"), "not a PNG, JPEG or binary PGM/PPM"},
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
      {"pnm_16_bit", Text("P5 1 1 65535\n\x01\x02"), "maxval 65535"},
      {"pnm_ascii", Text("P2 1 1 255\n7\n"), "P2"},
      {"pnm_no_pixels", Text("P5 0 4 255\n"), "no pixels"},
      {"pnm_value_above_maxval", over_maxval, "above maxval"},
  };
}

TEST(Imageio, BrokenFilesAreRefusedWithAReason) {
  for (const BrokenCase& c : BrokenCases()) {
    imageio::Image image;
    std::string error;
    EXPECT_FALSE(imageio::DecodeImage(c.file.data(), c.file.size(), image, error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(image.pixels.empty()) << c.name;
  }
}

// ---- Files ------------------------------------------------------------------

TEST(Imageio, WrittenPNGReadsBackUnchanged) {
  peaklet_test::TempFolder temp;
  const std::string path = temp.path() + "roundtrip.png";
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

TEST(Imageio, FileErrorsNameTheCause) {
  imageio::Image image;
  std::string error;
  EXPECT_FALSE(imageio::ReadImageFile("/nonexistent/picture.png", image, error));
  EXPECT_EQ(error, strerror(ENOENT));
  EXPECT_FALSE(imageio::ReadImageFile("/", image, error));
  EXPECT_EQ(error, strerror(EISDIR));
  EXPECT_FALSE(imageio::WritePNG("/dev/full", TruthImage(300, 300, 3), error));
  EXPECT_EQ(error, strerror(ENOSPC));
}

}  // namespace
