// Writes the seed corpus of the fuzz targets: tiny PNG, JPEG, TIFF and PNM
// images in every layout the decoders handle (decode/), and detection inputs for
// every region type and the extreme parameters (detect/), and contour inputs
// (contour/).
//
//   fuzz_make_corpus DIR      writes DIR/decode/*, DIR/detect/*, DIR/contour/*
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "support/hostile_images.h"
#include "support/tiff_encoder.h"

namespace {

// Builds small images in memory with libpng, libjpeg and helper encoders, and writes them out as
// starting inputs for fuzzing. One synthetic gradient feeds the PNG, JPEG, PNM and detection
// seeds, while the TIFF pages compute their samples through a callback. The encoders return whole
// files as byte vectors, and main builds its image table completely before it writes the first
// entry. A detection seed is a fixed parameter prefix followed by raw pixels, and a contour seed
// puts five more bytes in front of that. The byte orders must match what the fuzz targets parse,
// and nothing here checks that they do.
typedef std::vector<unsigned char> Bytes;

// The directory must already exist, because fopen does not create it. Buffered data may reach the
// disk only in fclose, so its result counts too; it stands before ok so that the file is closed
// even after a short write. An empty vector gives an empty file and true.
bool Write(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// A small gradient with a spot, `samples` per pixel of `depth` bits.
Bytes Pixels(int w, int h, int samples, int depth) {
  Bytes b;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      for (int s = 0; s < samples; ++s) {
        int v = (r * 37 + c * 23 + s * 71 + (r == h / 2 && c == w / 2 ? 128 : 0)) & 255;
        // A 16-bit sample is the same byte twice, so it reads the same in either byte order.
        if (depth == 16) b.push_back(static_cast<unsigned char>(v));
        b.push_back(static_cast<unsigned char>(depth < 8 ? v >> (8 - depth) : v));
      }
  return b;
}

// libpng calls this with one piece of the file after another, so it must append. The io pointer is
// the Bytes that Png passed to png_set_write_fn.
void AppendPng(png_structp png, png_bytep data, png_size_t size) {
  Bytes* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

Bytes Png(int w, int h, int colour_type, int depth, bool interlaced) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here. The empty result makes main count the seed as
  // failed instead of writing it.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Bytes();
  }
  png_set_write_fn(png, &out, AppendPng, nullptr);
  png_set_IHDR(png, info, w, h, depth, colour_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Palette images have one sample per pixel, the index, and so fall under 1 with plain grey.
  int samples = colour_type == PNG_COLOR_TYPE_RGB         ? 3
                : colour_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                : colour_type == PNG_COLOR_TYPE_GA        ? 2
                                                          : 1;
  png_color palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 4);
  png_write_info(png, info);
  Bytes pixels = Pixels(w, h, samples, depth);
  // PNG allows depths below 8 only for grey and palette images, so there is one sample per pixel
  // and r * w + c finds it.
  if (depth < 8) {
    // Pack the samples, most significant bits first.
    Bytes packed;
    for (int r = 0; r < h; ++r) {
      // Every row starts on a fresh byte, as PNG requires. Nine 1-bit pixels take two bytes, the
      // second holding a single pixel in its top bit.
      int bit = 0;
      for (int c = 0; c < w; ++c) {
        if (bit == 0) packed.push_back(0);
        int v = pixels[r * w + c] & ((1 << depth) - 1);
        // Keeps the index inside the four-entry palette when the depth would allow larger ones.
        if (colour_type == PNG_COLOR_TYPE_PALETTE) v &= 3;
        // At depth 4 the first pixel is shifted by 4 and the second by 0; bit then returns to 0
        // and the next pixel opens a new byte.
        packed.back() |= static_cast<unsigned char>(v << (8 - depth - bit));
        bit = (bit + depth) % 8;
      }
    }
    pixels = packed;
  }
  // Taken from the final buffer, so it holds for packed, 8-bit and 16-bit rows alike: 9 by 3 at 1
  // bit is 6 / 3 = 2 bytes, and 5 by 5 RGB at 16 bits is 150 / 5 = 30. The height must not be 0.
  size_t row_bytes = pixels.size() / h;
  std::vector<png_bytep> rows(h);
  for (int r = 0; r < h; ++r) rows[r] = pixels.data() + r * row_bytes;
  // Takes full rows for interlaced images too; libpng picks the pixels of each Adam7 pass itself.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The standard error manager ends the process on a fatal error, so there is no failure result to
// check.
Bytes Jpeg(int w, int h, int components, bool progressive) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates the output itself, and the caller has to free it.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space, so that is set first; quality and progression then
  // change the defaults and must follow.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 50, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  Bytes pixels = Pixels(w, h, components, 8);
  while (cinfo.next_scanline < cinfo.image_height) {
    // jpeg_write_scanlines advances next_scanline, which both selects the row and ends the loop.
    JSAMPROW row = pixels.data() + cinfo.next_scanline * w * components;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // buffer and size are final only after jpeg_finish_compress. Destroying the compressor does not
  // release the buffer, hence the copy and the free.
  Bytes out(buffer, buffer + size);
  free(buffer);
  return out;
}

// The header text must state the same size and maxval as the arguments; nothing compares them.
Bytes Pnm(const char* header, int w, int h, int samples, int maxval) {
  std::string text = header;
  Bytes out(text.begin(), text.end());
  for (unsigned char v : Pixels(w, h, samples, 8)) {
    // Maps 0..255 onto 0..maxval, rounding down. With maxval 1000, 128 becomes 501, written as the
    // bytes 1 and 245, since PNM stores samples above 255 in two bytes, high byte first.
    unsigned scaled = v * maxval / 255;
    if (maxval > 255) out.push_back(static_cast<unsigned char>(scaled >> 8));
    out.push_back(static_cast<unsigned char>(scaled));
  }
  return out;
}

// The factor 257 repeats a byte: row 1, column 1, sample 0 gives 60 * 257 = 0x3C3C.
unsigned TiffSample(unsigned r, unsigned c, unsigned s) {
  return (r * 37 + c * 23 + s * 71) * 257;  // cut to the page's bits
}

Bytes Tiff(uint16_t samples, uint16_t bits, uint16_t photometric, uint16_t planar,
           uint16_t compression, bool tiled, const char* mode = "w") {
  tiff_encoder::TiffPage page;
  // TIFF tile sides are multiples of 16, which 19 and 17 are not, so tiles at the right and bottom
  // edges reach past the image.
  page.width = tiled ? 19 : 7;
  page.height = tiled ? 17 : 5;
  page.samples = samples;
  page.bits = bits;
  page.photometric = photometric;
  page.planar = planar;
  page.compression = compression;
  page.tiled = tiled;
  page.value = TiffSample;
  // A colour map has 2^bits entries for each of red, green and blue, 48 values at 4 bits.
  if (photometric == PHOTOMETRIC_PALETTE)
    for (unsigned i = 0; i < 3u << bits; ++i)
      page.colormap.push_back(static_cast<uint16_t>(i * 997));
  if (bits == 32) page.sample_format = SAMPLEFORMAT_IEEEFP;
  return tiff_encoder::EncodeTIFF({page}, mode);
}

// A detection input in the layout of fuzz_detect.cpp.
struct DetectSeed {
  int width, height, channel_code, type;
  int flags = 0, nms = 0;
  int32_t min_size = 30;
  int max_area = 0, min_margin = 12, min_areadiff = 11, scale = 1;  // kSpecial indices
};

// The prefix is 49 bytes: nine single bytes, min_size in four with the lowest first (30 is 1E 00
// 00 00), then four groups of a selector and eight zeros, starting at bytes 13, 22, 31 and 40.
// Pixels follow from byte 49. Moving any field shifts all that come after it.
Bytes Detect(const DetectSeed& s, const Bytes& pixels) {
  Bytes b = {static_cast<unsigned char>(s.width),
             static_cast<unsigned char>(s.height),
             static_cast<unsigned char>(s.channel_code),
             static_cast<unsigned char>(s.type),
             0,
             static_cast<unsigned char>(s.flags),
             0,
             static_cast<unsigned char>(s.nms),
             0};
  for (int k = 0; k < 4; ++k)
    b.push_back(static_cast<unsigned char>(uint32_t(s.min_size) >> 8 * k));
  for (int selector : {s.max_area, s.min_margin, s.min_areadiff, s.scale}) {
    b.push_back(static_cast<unsigned char>(selector));
    b.insert(b.end(), 8, 0);
  }
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_corpus DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  struct Named {
    const char* name;
    Bytes bytes;
  };
  const std::vector<Named> images = {
      {"grey.png", Png(7, 5, PNG_COLOR_TYPE_GRAY, 8, false)},
      {"grey1.png", Png(9, 3, PNG_COLOR_TYPE_GRAY, 1, false)},
      {"grey4-interlaced.png", Png(9, 9, PNG_COLOR_TYPE_GRAY, 4, true)},
      {"grey-alpha.png", Png(4, 4, PNG_COLOR_TYPE_GA, 8, false)},
      {"rgb.png", Png(6, 4, PNG_COLOR_TYPE_RGB, 8, false)},
      {"rgb16-interlaced.png", Png(5, 5, PNG_COLOR_TYPE_RGB, 16, true)},
      {"rgba.png", Png(3, 3, PNG_COLOR_TYPE_RGB_ALPHA, 8, false)},
      {"palette2.png", Png(8, 2, PNG_COLOR_TYPE_PALETTE, 2, false)},
      {"grey.jpg", Jpeg(8, 8, 1, false)},
      {"rgb.jpg", Jpeg(17, 9, 3, false)},
      {"rgb-progressive.jpg", Jpeg(16, 16, 3, true)},
      {"grey.pgm", Pnm("P5\n6 4\n255\n", 6, 4, 1, 255)},
      {"grey15-comment.pgm", Pnm("P5 # a comment\n5 3 15\n", 5, 3, 1, 15)},
      {"rgb.ppm", Pnm("P6\n4 3\n255\n", 4, 3, 3, 255)},
      {"grey16.pgm", Pnm("P5\n5 3\n65535\n", 5, 3, 1, 65535)},
      {"rgb1000.ppm", Pnm("P6 3 2 1000\n", 3, 2, 3, 1000)},
      {"grey16.png", Png(5, 4, PNG_COLOR_TYPE_GRAY, 16, false)},
      {"grey8.tif",
       Tiff(1, 8, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false)},
      {"grey16-deflate-tiles.tif",
       Tiff(1, 16, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, true)},
      {"rgb16-planes-tiles-be.tif",
       Tiff(3, 16, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, COMPRESSION_LZW, true, "wb")},
      {"rgba8-lzw.tif", Tiff(4, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_LZW, false)},
      {"rgb8-packbits-planes.tif",
       Tiff(3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, COMPRESSION_PACKBITS, false)},
      {"palette4.tif",
       Tiff(1, 4, PHOTOMETRIC_PALETTE, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false)},
      {"miniswhite1-fax.tif",
       Tiff(1, 1, PHOTOMETRIC_MINISWHITE, PLANARCONFIG_CONTIG, COMPRESSION_CCITTFAX4, false)},
      {"ycbcr-jpeg.tif",
       Tiff(3, 8, PHOTOMETRIC_YCBCR, PLANARCONFIG_CONTIG, COMPRESSION_JPEG, false)},
      {"float32.tif",
       Tiff(1, 32, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false)},
      {"cmyk.tif", Tiff(4, 8, PHOTOMETRIC_SEPARATED, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false)},
      // Files whose data is missing or far less than they claim (refused), and
      // the same layouts with their data (decoded).
      {"hand-strip.tif", hostile_images::GoodStripTIFF()},
      {"hand-strip-offset-0.tif", hostile_images::StripAtTIFF(0)},
      {"hand-strip-in-directory.tif", hostile_images::StripAtTIFF(10)},
      {"hand-fewer-offsets.tif", hostile_images::FewerOffsetsTIFF()},
      {"hand-one-offset-65500-strips.tif", hostile_images::OneOffsetForManyStripsTIFF()},
      {"hand-tile-larger-than-image.tif",
       hostile_images::GreyTileTIFF(30, 20, 64, hostile_images::AT_DATA, Bytes(4096, 9))},
      {"hand-16384-tile-one-pixel.tif",
       hostile_images::GreyTileTIFF(1, 1, 16384, hostile_images::AT_DATA, Bytes(8, 5))},
      {"hand-rgb16-claims-10000-squared.tif",
       hostile_images::ClaimingTIFF(10000, 10000, 3, 16, COMPRESSION_ADOBE_DEFLATE,
                                    hostile_images::Deflated(Bytes(100, 0)))},
      {"hand-palette.png", hostile_images::PalettePNG(false)},
      {"hand-palette-index-beyond.png", hostile_images::PalettePNG(true)},
      {"hand-row-after-last.png", hostile_images::ExtraRowPNG()},
      {"hand-idat-after-last.png", hostile_images::ExtraIdatPNG()},
      {"hand-rgb16-claims-10000-squared.png", hostile_images::HugeClaimPNG()},
  };
  // The &= keeps going after a failure, so the remaining files are still written and only the exit
  // code tells.
  bool ok = true;
  for (const Named& n : images) ok &= !n.bytes.empty() && Write(dir + "/decode/" + n.name, n.bytes);

  Bytes grey = Pixels(12, 10, 1, 8), colour = Pixels(12, 10, 3, 8);
  const Bytes checker = {0, 255, 255, 0};
  // File names count from 1: type 0 becomes type1 and type 13 becomes type14.
  for (int type = 0; type < 14; ++type) {
    DetectSeed s{12, 10, 1, type};
    s.min_size = 3, s.max_area = 1, s.min_margin = 2;  // max_area 1, min_margin 0.5
    ok &= Write(dir + "/detect/type" + std::to_string(type + 1), Detect(s, colour));
  }
  DetectSeed defaults{12, 10, 0, 0};  // max_area 0.01, min_margin 10
  DetectSeed smallest{12, 10, 0, 0};
  smallest.min_size = 0, smallest.max_area = 1, smallest.min_margin = 14;  // 1.5
  DetectSeed one{8, 8, 0, 1};
  one.min_size = 1, one.max_area = 1, one.min_margin = 3, one.nms = 3;  // min_margin 0
  DetectSeed isophote{12, 10, 0, 0};                                    // min_margin 0.999
  isophote.min_size = 0, isophote.max_area = 1, isophote.min_margin = 13, isophote.nms = 1;
  DetectSeed delta{12, 10, 0, 1};
  delta.min_size = 0, delta.max_area = 1, delta.nms = 2, delta.flags = 1 | 2;  // relative, replace
  DetectSeed variation{12, 10, 0, 0};  // method 4: delta 1, max_variation 1, min_diversity 0.2
  variation.min_size = 2, variation.max_area = 1, variation.min_margin = 11;
  variation.min_areadiff = 1, variation.nms = 4;
  // Type 14 lies just past the range of the loop above.
  DetectSeed odd{5, 5, 0, 14};
  odd.flags = 8 | 16 | 128;  // code and methods from the input, inverted
  const std::vector<Named> special = {
      {"defaults-grey", Detect(defaults, grey)},
      {"checker-min-size-0", Detect(smallest, checker)},
      {"checker-min-size-1-nms-3", Detect(one, checker)},
      {"isophote-min-margin-below-1", Detect(isophote, grey)},
      {"delta-relative-replaced", Detect(delta, grey)},
      {"any-code-and-methods-inverted", Detect(odd, grey)},
      {"variation-delta-1", Detect(variation, grey)},
  };
  for (const Named& n : special) ok &= Write(dir + "/detect/" + n.name, n.bytes);

  // The contour inputs: a damage header (fuzz_contour.cpp) before a
  // detection input.
  DetectSeed blobs{12, 10, 0, 0};
  blobs.min_size = 2, blobs.max_area = 1, blobs.min_margin = 2;
  const Bytes detect_blobs = Detect(blobs, grey), detect_checker = Detect(smallest, checker);
  for (int damage = 0; damage <= 5; ++damage) {
    // Read by fuzz_contour.cpp as which = 3 + 256 = 259: region 259 % count, and point 259 >> 4 =
    // 16, modulo the boundary's length. The last two bytes are signed offsets, so an added or
    // moved point lands one row down and one column left (0xFF is -1).
    Bytes header = {static_cast<unsigned char>(damage), 3, 1, 1, 0xFF};
    Bytes input = header;
    input.insert(input.end(), detect_blobs.begin(), detect_blobs.end());
    ok &= Write(dir + "/contour/blobs-damage" + std::to_string(damage), input);
  }
  // Damage 0 leaves the boundaries as detected, so this seed runs only the checks on intact
  // regions.
  Bytes checker_input = {0, 0, 0, 0, 0};
  checker_input.insert(checker_input.end(), detect_checker.begin(), detect_checker.end());
  ok &= Write(dir + "/contour/checker", checker_input);
  if (!ok) std::fprintf(stderr, "fuzz_make_corpus: cannot write into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
