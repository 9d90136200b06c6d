// Image files of the command-line tool: PNG, JPEG, TIFF and binary PGM/PPM
// in, PNG out.
//
// Decoded images are 8-bit grey (1 channel) or RGB (3 channels), pixels row
// by row, samples interleaved. Alpha and other extra samples are dropped,
// palettes are expanded to RGB, grey samples of 1, 2 or 4 bits and PNM
// samples with a maxval below 255 are rescaled to 0..255 (v * 255 / maxval,
// rounded), TIFF min-is-white samples are inverted so that values mean
// brightness. Only a TIFF file's first image is read.
//
// 16-bit samples (PNG, TIFF, and PNM with a maxval of 256..65535) are
// reduced to 8 bits by one rule for every format (Bits16):
//   High     a sample of maxval 65535 keeps its high byte, v >> 8; a PNM
//            sample of another maxval m becomes (v * 255 + m / 2) / m, as the
//            8-bit PNM samples below maxval 255 do;
//   Stretch  the image's own smallest..largest sample (over all its colour
//            samples) maps to 0..255: (v - lo) * 255 / (hi - lo), rounded; an
//            image whose samples are all equal is reduced as by High.
// Palettes of 16-bit colour entries (TIFF) keep their high bytes, or the
// entries themselves when all are below 256 (writers that store 8-bit
// colours there).
//
// Decoding never trusts a header: the size it claims is checked against
// MAX_IMAGE_SIDE and MAX_IMAGE_PIXELS, and against the data that follows (PNM:
// its bytes; PNG and TIFF: the compressed data at the largest ratio its
// compression reaches) before anything of that size is allocated. Corrupt,
// truncated or missing data ends the decoding with a message instead of a
// partly filled or invented image: PNG palette indices beyond the palette and
// image data beyond the last row, TIFF strips or tiles without data or with
// data in the header, the directory or past the end of the file.
// Nothing is written to standard error.
#ifndef PEAKLET_TOOLS_IMAGEIO_H
#define PEAKLET_TOOLS_IMAGEIO_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace imageio {

const unsigned MAX_IMAGE_SIDE = 65500;
const unsigned long MAX_IMAGE_PIXELS = 100000000;  // 10^8
const unsigned long MAX_FILE_BYTES = 1UL << 30;

enum class Bits16 { High, Stretch };

struct Image {
  unsigned width = 0;
  unsigned height = 0;
  unsigned channels = 0;  // 1 grey, 3 RGB
  std::vector<unsigned char> pixels;
};

// Each returns true with `out` filled, or false with the reason in `error`
// (`out` then holds no image).
bool DecodePNG(const unsigned char* data, size_t size, Image& out, std::string& error,
               Bits16 bits16 = Bits16::High);
bool DecodeJPEG(const unsigned char* data, size_t size, Image& out, std::string& error);
bool DecodePNM(const unsigned char* data, size_t size, Image& out, std::string& error,
               Bits16 bits16 = Bits16::High);
bool DecodeTIFF(const unsigned char* data, size_t size, Image& out, std::string& error,
                Bits16 bits16 = Bits16::High);

// True when the first bytes of a file (SIGNATURE_BYTES of them, or all of a
// shorter file) begin an image of a format that DecodeImage reads.
const size_t SIGNATURE_BYTES = 8;
bool HasImageSignature(const unsigned char* data, size_t size);

// Chooses the decoder by the file's first bytes, not by a file name.
bool DecodeImage(const unsigned char* data, size_t size, Image& out, std::string& error,
                 Bits16 bits16 = Bits16::High);

bool ReadImageFile(const std::string& path, Image& out, std::string& error,
                   Bits16 bits16 = Bits16::High);
// Reads `file` to its end (at most MAX_FILE_BYTES) and decodes it. What does
// not begin with an image's signature is refused after its first
// SIGNATURE_BYTES bytes; a regular file larger than MAX_FILE_BYTES before it
// is read.
bool ReadImageStream(FILE* file, Image& out, std::string& error, Bits16 bits16 = Bits16::High);

// Writes an 8-bit grey or RGB image as PNG, at the fast zlib level 1. On
// failure the reason is in `error`; a partly written file may remain.
bool WritePNG(const std::string& path, const Image& image, std::string& error);
// The same into an open stream, which stays open; false also when a write to
// it failed.
bool WritePNGStream(FILE* file, const Image& image, std::string& error);

// The reason a size cannot be decoded, or empty when it can.
std::string CheckImageSize(unsigned long width, unsigned long height);

}  // namespace imageio

#endif
