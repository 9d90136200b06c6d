// Image files of the command-line tool: PNG, JPEG and binary PGM/PPM in, PNG
// out.
//
// Decoded images are 8-bit grey (1 channel) or RGB (3 channels), pixels row
// by row, samples interleaved. Alpha is dropped, palettes are expanded to
// RGB, 16-bit PNG samples are cut to 8 bits, PNM samples with a maxval below
// 255 are rescaled to 0..255.
//
// Decoding never trusts a header: the size it claims is checked against
// MAX_IMAGE_SIDE and MAX_IMAGE_PIXELS (and, for PNM, against the bytes that
// follow) before anything of that size is allocated, and corrupt or truncated
// data ends the decoding with a message instead of a partly filled image.
#ifndef PEAKLET_TOOLS_IMAGEIO_H
#define PEAKLET_TOOLS_IMAGEIO_H

#include <cstddef>
#include <string>
#include <vector>

namespace imageio {

const unsigned MAX_IMAGE_SIDE = 65500;
const unsigned long MAX_IMAGE_PIXELS = 100000000;  // 10^8
const unsigned long MAX_FILE_BYTES = 1UL << 30;

struct Image {
  unsigned width = 0;
  unsigned height = 0;
  unsigned channels = 0;  // 1 grey, 3 RGB
  std::vector<unsigned char> pixels;
};

// Each returns true with `out` filled, or false with the reason in `error`
// (`out` then holds no image).
bool DecodePNG(const unsigned char* data, size_t size, Image& out, std::string& error);
bool DecodeJPEG(const unsigned char* data, size_t size, Image& out, std::string& error);
bool DecodePNM(const unsigned char* data, size_t size, Image& out, std::string& error);

// Chooses the decoder by the file's first bytes, not by a file name.
bool DecodeImage(const unsigned char* data, size_t size, Image& out, std::string& error);

bool ReadImageFile(const std::string& path, Image& out, std::string& error);

// Writes an 8-bit grey or RGB image as PNG. On failure the reason is in
// `error`; a partly written file may remain.
bool WritePNG(const std::string& path, const Image& image, std::string& error);

// The reason a size cannot be decoded, or empty when it can.
std::string CheckImageSize(unsigned long width, unsigned long height);

}  // namespace imageio

#endif
