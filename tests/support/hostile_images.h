// Image files built byte by byte, for the decoder tests and the fuzz corpus:
// TIFF files with a directory written here (so that offsets, counts and sizes
// can claim anything) and PNG files with chunks and image data written here
// (palette indices and image data that no encoder would write).
#ifndef PEAKLET_TESTS_HOSTILE_IMAGES_H
#define PEAKLET_TESTS_HOSTILE_IMAGES_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

namespace hostile_images {

using Bytes = std::vector<unsigned char>;

// ---- TIFF -------------------------------------------------------------------

// A value of StripOffsets or TileOffsets at or above AT_DATA stands for the
// position of the file's data plus (value - AT_DATA).
const uint32_t AT_DATA = 0xFFFF0000u;

const uint16_t TIFF_TYPE_SHORT = 3, TIFF_TYPE_LONG = 4;

struct TiffField {
  uint16_t tag;
  uint16_t type;  // TIFF_TYPE_SHORT or TIFF_TYPE_LONG
  std::vector<uint32_t> values;
  uint32_t count = 0;  // 0: values.size(); another count claims more or fewer values
};

inline void PutLE(Bytes& b, size_t at, uint32_t v, unsigned bytes) {
  for (unsigned k = 0; k < bytes; ++k) b[at + k] = static_cast<unsigned char>(v >> 8 * k);
}

// A little-endian classic TIFF: the header, the directory at 8 (its fields
// sorted by tag), the values that do not fit an entry, then `data`.
inline Bytes HandTIFF(std::vector<TiffField> fields, const Bytes& data) {
  std::sort(fields.begin(), fields.end(),
            [](const TiffField& a, const TiffField& b) { return a.tag < b.tag; });
  const size_t directory = 8, table_end = directory + 2 + 12 * fields.size() + 4;
  size_t data_at = table_end;
  for (const TiffField& f : fields) {
    const size_t bytes = f.values.size() * (f.type == TIFF_TYPE_SHORT ? 2 : 4);
    if (bytes > 4) data_at += bytes;
  }
  Bytes file(data_at, 0);
  file[0] = file[1] = 'I';
  PutLE(file, 2, 42, 2);
  PutLE(file, 4, directory, 4);
  PutLE(file, directory, static_cast<uint32_t>(fields.size()), 2);
  size_t outside = table_end;
  for (size_t i = 0; i < fields.size(); ++i) {
    const TiffField& f = fields[i];
    const size_t entry = directory + 2 + 12 * i;
    const unsigned size = f.type == TIFF_TYPE_SHORT ? 2 : 4;
    PutLE(file, entry, f.tag, 2);
    PutLE(file, entry + 2, f.type, 2);
    PutLE(file, entry + 4, f.count ? f.count : static_cast<uint32_t>(f.values.size()), 4);
    size_t at = entry + 8;
    if (f.values.size() * size > 4) {
      PutLE(file, entry + 8, static_cast<uint32_t>(outside), 4);
      at = outside;
      outside += f.values.size() * size;
    }
    for (uint32_t v : f.values) {
      PutLE(file, at, v >= AT_DATA ? static_cast<uint32_t>(data_at + (v - AT_DATA)) : v, size);
      at += size;
    }
  }
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

// Tags of the images below.
enum : uint16_t {
  T_WIDTH = 256,
  T_HEIGHT = 257,
  T_BITS = 258,
  T_COMPRESSION = 259,
  T_PHOTOMETRIC = 262,
  T_STRIP_OFFSETS = 273,
  T_SAMPLES = 277,
  T_ROWS_PER_STRIP = 278,
  T_STRIP_BYTES = 279,
  T_TILE_WIDTH = 322,
  T_TILE_LENGTH = 323,
  T_TILE_OFFSETS = 324,
  T_TILE_BYTES = 325,
};

// An uncompressed 8-bit grey image of `width` x `height` in strips of
// `rows` rows, with the fields given for its strips, and `data` after its
// directory.
inline Bytes GreyStripsTIFF(uint32_t width, uint32_t height, uint32_t rows,
                            const TiffField& offsets, const TiffField& byte_counts,
                            const Bytes& data) {
  return HandTIFF({{T_WIDTH, TIFF_TYPE_LONG, {width}},
                   {T_HEIGHT, TIFF_TYPE_LONG, {height}},
                   {T_BITS, TIFF_TYPE_SHORT, {8}},
                   {T_COMPRESSION, TIFF_TYPE_SHORT, {1}},
                   {T_PHOTOMETRIC, TIFF_TYPE_SHORT, {1}},
                   {T_ROWS_PER_STRIP, TIFF_TYPE_LONG, {rows}},
                   offsets,
                   byte_counts},
                  data);
}

// 4 x 3 grey pixels 0, 10, .., 110 in one strip.
inline Bytes GreyPixels12() {
  Bytes b;
  for (unsigned char v = 0; v < 120; v += 10) b.push_back(v);
  return b;
}

inline Bytes GoodStripTIFF() {
  return GreyStripsTIFF(4, 3, 3, {T_STRIP_OFFSETS, TIFF_TYPE_LONG, {AT_DATA}},
                        {T_STRIP_BYTES, TIFF_TYPE_LONG, {12}}, GreyPixels12());
}

// The same image with its strip offset replaced.
inline Bytes StripAtTIFF(uint32_t offset) {
  return GreyStripsTIFF(4, 3, 3, {T_STRIP_OFFSETS, TIFF_TYPE_LONG, {offset}},
                        {T_STRIP_BYTES, TIFF_TYPE_LONG, {12}}, GreyPixels12());
}

// Strips of one row: three strips, fewer offsets claimed.
inline Bytes FewerOffsetsTIFF() {
  return GreyStripsTIFF(4, 3, 1, {T_STRIP_OFFSETS, TIFF_TYPE_LONG, {AT_DATA}},
                        {T_STRIP_BYTES, TIFF_TYPE_LONG, {4, 4, 4}}, GreyPixels12());
}

// One offset and one byte count for 65500 strips of one row.
inline Bytes OneOffsetForManyStripsTIFF() {
  return GreyStripsTIFF(1, 65500, 1, {T_STRIP_OFFSETS, TIFF_TYPE_LONG, {AT_DATA}},
                        {T_STRIP_BYTES, TIFF_TYPE_LONG, {1}}, Bytes{7});
}

// A strip byte count far below the strip's size, its data absent: the file
// ends with the directory.
inline Bytes BogusByteCountTIFF() {
  return GreyStripsTIFF(64, 64, 64, {T_STRIP_OFFSETS, TIFF_TYPE_LONG, {8}},
                        {T_STRIP_BYTES, TIFF_TYPE_LONG, {1}}, Bytes());
}

// A grey image in tiles of `tile` x `tile`, one tile's `data` at AT_DATA.
inline Bytes GreyTileTIFF(uint32_t width, uint32_t height, uint32_t tile, uint32_t offset,
                          const Bytes& data) {
  return HandTIFF({{T_WIDTH, TIFF_TYPE_LONG, {width}},
                   {T_HEIGHT, TIFF_TYPE_LONG, {height}},
                   {T_BITS, TIFF_TYPE_SHORT, {8}},
                   {T_COMPRESSION, TIFF_TYPE_SHORT, {1}},
                   {T_PHOTOMETRIC, TIFF_TYPE_SHORT, {1}},
                   {T_TILE_WIDTH, TIFF_TYPE_LONG, {tile}},
                   {T_TILE_LENGTH, TIFF_TYPE_LONG, {tile}},
                   {T_TILE_OFFSETS, TIFF_TYPE_LONG, {offset}},
                   {T_TILE_BYTES, TIFF_TYPE_LONG, {static_cast<uint32_t>(data.size())}}},
                  data);
}

// `samples` samples of `bits` bits per pixel (RGB from three on), one strip
// of `compression` claiming all of it, `data` the only data of the file.
inline Bytes ClaimingTIFF(uint32_t width, uint32_t height, uint16_t samples, uint16_t bits,
                          uint16_t compression, const Bytes& data) {
  return HandTIFF(
      {{T_WIDTH, TIFF_TYPE_LONG, {width}},
       {T_HEIGHT, TIFF_TYPE_LONG, {height}},
       {T_BITS, TIFF_TYPE_SHORT, std::vector<uint32_t>(samples < 4 ? samples : 1, bits)},
       {T_COMPRESSION, TIFF_TYPE_SHORT, {compression}},
       {T_PHOTOMETRIC, TIFF_TYPE_SHORT, {samples >= 3 ? 2u : 1u}},
       {T_SAMPLES, TIFF_TYPE_SHORT, {samples}},
       {T_ROWS_PER_STRIP, TIFF_TYPE_LONG, {height}},
       {T_STRIP_OFFSETS, TIFF_TYPE_LONG, {AT_DATA}},
       {T_STRIP_BYTES, TIFF_TYPE_LONG, {static_cast<uint32_t>(data.size())}}},
      data);
}

// ---- PNG --------------------------------------------------------------------

inline void PutBE(Bytes& b, uint32_t v) {
  for (int k = 3; k >= 0; --k) b.push_back(static_cast<unsigned char>(v >> 8 * k));
}

inline void AppendChunk(Bytes& file, const char* type, const Bytes& body) {
  PutBE(file, static_cast<uint32_t>(body.size()));
  const size_t start = file.size();
  file.insert(file.end(), type, type + 4);
  file.insert(file.end(), body.begin(), body.end());
  PutBE(file, static_cast<uint32_t>(crc32(0, file.data() + start, uInt(file.size() - start))));
}

inline Bytes Deflated(const Bytes& raw) {
  uLongf size = compressBound(uLong(raw.size()));
  Bytes out(size);
  compress2(out.data(), &size, raw.data(), uLong(raw.size()), 9);
  out.resize(size);
  return out;
}

// A PNG of `raw`, the image data with the filter byte before each row,
// deflated into one IDAT chunk (or the IDATs given); `palette` holds RGB
// triples.
inline Bytes HandPNG(uint32_t width, uint32_t height, unsigned char depth,
                     unsigned char colour_type, const Bytes& raw, const Bytes& palette = Bytes(),
                     const std::vector<Bytes>& idats = {}) {
  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  PutBE(header, width);
  PutBE(header, height);
  header.insert(header.end(), {depth, colour_type, 0, 0, 0});
  AppendChunk(file, "IHDR", header);
  if (!palette.empty()) AppendChunk(file, "PLTE", palette);
  if (idats.empty()) AppendChunk(file, "IDAT", Deflated(raw));
  for (const Bytes& idat : idats) AppendChunk(file, "IDAT", idat);
  AppendChunk(file, "IEND", Bytes());
  return file;
}

// Rows of 8-bit samples, each after the filter byte 0.
inline Bytes Unfiltered(const std::vector<Bytes>& rows) {
  Bytes raw;
  for (const Bytes& row : rows) {
    raw.push_back(0);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  return raw;
}

const Bytes kTwoColours = {10, 20, 30, 200, 100, 0};

// 4 x 1 palette indices 0 1 0 1 (good) or 0 1 2 3 (two beyond the palette).
inline Bytes PalettePNG(bool beyond) {
  const Bytes indices = beyond ? Bytes{0, 1, 2, 3} : Bytes{0, 1, 0, 1};
  return HandPNG(4, 1, 8, 3, Unfiltered({indices}), kTwoColours);
}

// 3 x 2 grey with a third row of image data after the last row.
inline Bytes ExtraRowPNG() {
  return HandPNG(3, 2, 8, 0, Unfiltered({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}));
}

// 3 x 2 grey, its deflate stream complete, then more bytes in its IDAT.
inline Bytes ExtraCompressedPNG() {
  Bytes image = Deflated(Unfiltered({{1, 2, 3}, {4, 5, 6}}));
  const Bytes more = Deflated(Unfiltered({{7, 8, 9}}));
  image.insert(image.end(), more.begin(), more.end());
  return HandPNG(3, 2, 8, 0, Bytes(), Bytes(), {image});
}

// 3 x 2 grey, its deflate stream complete at the end of its IDAT, then
// another IDAT chunk.
inline Bytes ExtraIdatPNG() {
  const Bytes image = Deflated(Unfiltered({{1, 2, 3}, {4, 5, 6}}));
  return HandPNG(3, 2, 8, 0, Bytes(), Bytes(), {image, Deflated(Unfiltered({{7, 8, 9}}))});
}

// 10000 x 10000 RGB with 16-bit samples from a few bytes of image data.
inline Bytes HugeClaimPNG() {
  return HandPNG(10000, 10000, 16, 2, Bytes(), Bytes(), {Deflated(Bytes(300, 0))});
}

}  // namespace hostile_images

#endif
