// TIFF files written with libtiff into memory, for the decoder tests and the
// fuzz corpus: one or more pages of any layout libtiff writes.
#ifndef PEAKLET_TESTS_TIFF_ENCODER_H
#define PEAKLET_TESTS_TIFF_ENCODER_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <tiffio.h>

namespace tiff_encoder {

using Bytes = std::vector<unsigned char>;

// A growable file in memory for libtiff to write into.
struct MemoryFile {
  Bytes bytes;
  // Offset of the next read or write. It may lie past the end of `bytes`: a read there returns 0,
  // and a write first grows the file up to it.
  uint64_t pos = 0;
};

// Reads come up short at the end: with 10 bytes held and pos at 8, a request for 4 copies 2,
// returns 2 and moves pos to 10.
inline tmsize_t MemoryRead(thandle_t handle, void* buffer, tmsize_t count) {
  MemoryFile* f = static_cast<MemoryFile*>(handle);
  uint64_t n = f->pos >= f->bytes.size() ? 0 : std::min<uint64_t>(count, f->bytes.size() - f->pos);
  std::memcpy(buffer, f->bytes.data() + f->pos, n);
  f->pos += n;
  return tmsize_t(n);
}

// Overwrites bytes that exist and grows the vector only for the rest, because libtiff goes back to
// patch offsets it wrote earlier. A gap left by seeking past the end is filled with zeros by
// resize.
inline tmsize_t MemoryWrite(thandle_t handle, void* buffer, tmsize_t count) {
  MemoryFile* f = static_cast<MemoryFile*>(handle);
  if (f->bytes.size() < f->pos + count) f->bytes.resize(f->pos + count);
  std::memcpy(f->bytes.data() + f->pos, buffer, count);
  f->pos += count;
  return count;
}

// toff_t is unsigned, so a negative step arrives as a huge value and the sum wraps round to the
// intended position. Seeking never resizes the file.
inline toff_t MemorySeek(thandle_t handle, toff_t offset, int whence) {
  MemoryFile* f = static_cast<MemoryFile*>(handle);
  f->pos = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->bytes.size()) + offset;
  return f->pos;
}

// Nothing to release here: the MemoryFile belongs to EncodeTIFF, which still reads its bytes after
// the close.
inline int MemoryClose(thandle_t) {
  return 0;
}

inline toff_t MemorySize(thandle_t handle) {
  return static_cast<MemoryFile*>(handle)->bytes.size();
}

// Returning 0 tells libtiff that the file cannot be mapped, so it uses MemoryRead instead.
inline int MemoryMap(thandle_t, void**, toff_t*) {
  return 0;
}

inline void MemoryUnmap(thandle_t, void*, toff_t) {}

// One page of a TIFF test file; value(r, c, s) gives the stored samples.
struct TiffPage {
  uint32_t width = 13, height = 7;
  uint16_t samples = 1, bits = 8;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t sample_format = SAMPLEFORMAT_UINT;
  bool tiled = false;              // 16 x 16 tiles, else strips of 3 rows (16 with JPEG)
  std::vector<uint16_t> colormap;  // red, green, blue entries in a row
  // Must be set before encoding: TiffBlock calls it without a null check for each sample inside
  // the image.
  unsigned (*value)(unsigned r, unsigned c, unsigned s) = nullptr;
  unsigned variant = 0;  // added to every value (another page)
};

// The packed branch only sets bits, so the row must start zeroed. With 4 bits, index 1 and v = 5
// (0101), it sets bits 5 and 7 of byte 0, giving 0x05. The wider samples are stored in host byte
// order, which is what libtiff expects from its caller.
inline void PutSample(unsigned char* row, size_t index, unsigned bits, unsigned v) {
  if (bits == 8) {
    row[index] = static_cast<unsigned char>(v);
  } else if (bits == 16) {
    uint16_t wide = static_cast<uint16_t>(v);
    std::memcpy(row + 2 * index, &wide, 2);
  } else if (bits == 32) {
    uint32_t word = v;
    std::memcpy(row + 4 * index, &word, 4);
  } else {  // packed, most significant bit first (1, 2, 4, 12 bits)
    size_t bit = index * bits;
    for (unsigned k = 0; k < bits; ++k, ++bit)
      if ((v >> (bits - 1 - k)) & 1) row[bit / 8] |= static_cast<unsigned char>(0x80 >> bit % 8);
  }
}

// Rows y0.. of the block of pixels x0.., samples `first`..`first + count`.
inline Bytes TiffBlock(const TiffPage& p, uint32_t x0, uint32_t y0, uint32_t cols, uint32_t rows,
                       unsigned first, unsigned count, size_t row_bytes) {
  Bytes block(row_bytes * rows, 0);
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < cols; ++x)
      for (unsigned s = 0; s < count; ++s) {
        unsigned r = y0 + y, c = x0 + x;
        // Tiles reach past the right and bottom edges; the pixels out there are stored as 0
        // without calling value().
        unsigned v = r < p.height && c < p.width ? p.value(r, c, first + s) + p.variant : 0;
        // Keeps the low `bits` bits, so 250 plus variant 10 is stored as 4 with 8 bits. For 32
        // bits the mask is 0 - 1, all ones, which avoids an undefined shift by 32.
        PutSample(block.data() + y * row_bytes, size_t(x) * count + s, p.bits,
                  v & ((p.bits == 32 ? 0 : 1u << p.bits) - 1));
      }
  return block;
}

inline bool WriteTiffPage(TIFF* tif, const TiffPage& p) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, p.sample_format);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, p.planar);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
  const bool alpha = (p.photometric == PHOTOMETRIC_RGB && p.samples == 4) ||
                     (p.photometric == PHOTOMETRIC_MINISBLACK && p.samples == 2);
  if (alpha) {
    uint16_t kind = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  // libtiff assumes 2 x 2 chroma subsampling unless told otherwise, but TiffBlock stores full
  // chroma for every pixel.
  if (p.photometric == PHOTOMETRIC_YCBCR && p.compression == COMPRESSION_NONE)
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
  // These tags belong to the JPEG codec, so they can be set only after the compression tag has
  // selected it.
  if (p.compression == COMPRESSION_JPEG) {
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  if (!p.colormap.empty()) {
    const size_t n = p.colormap.size() / 3;
    TIFFSetField(tif, TIFFTAG_COLORMAP, p.colormap.data(), p.colormap.data() + n,
                 p.colormap.data() + 2 * n);
  }
  const bool separate = p.planar == PLANARCONFIG_SEPARATE;
  // With 3 samples, separate planes give 3 passes of 1 sample per pixel, and contiguous storage
  // gives 1 pass of 3.
  const unsigned planes = separate ? p.samples : 1, per_block = separate ? 1 : p.samples;
  if (p.tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    // The row size follows from the tile width and the sample tags, so it is asked for only after
    // they are set.
    const size_t row_bytes = TIFFTileRowSize(tif);
    for (unsigned plane = 0; plane < planes; ++plane)
      for (uint32_t y = 0; y < p.height; y += 16)
        for (uint32_t x = 0; x < p.width; x += 16) {
          Bytes tile = TiffBlock(p, x, y, 16, 16, plane, per_block, row_bytes);
          if (TIFFWriteTile(tif, tile.data(), x, y, 0, plane) < 0) return false;
        }
  } else {
    // JPEG strips must hold whole MCU rows, which are 16 lines high with 2 x 2 subsampling.
    const uint32_t rows = p.compression == COMPRESSION_JPEG ? 16 : 3;
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
    const size_t row_bytes = TIFFScanlineSize(tif);
    for (unsigned plane = 0; plane < planes; ++plane)
      for (uint32_t y = 0; y < p.height; y += rows) {
        // The last strip holds only the rows left: a height of 7 gives strips of 3, 3 and 1.
        uint32_t n = std::min(rows, p.height - y);
        Bytes strip = TiffBlock(p, 0, y, p.width, n, plane, per_block, row_bytes);
        if (TIFFWriteEncodedStrip(tif, TIFFComputeStrip(tif, y, plane), strip.data(),
                                  tmsize_t(strip.size())) < 0)
          return false;
      }
  }
  return TIFFWriteDirectory(tif) == 1;
}

// Encodes the pages with libtiff; "wb" for a big-endian file.
// Empty when libtiff refuses the pages.
inline Bytes EncodeTIFF(const std::vector<TiffPage>& pages, const char* mode = "w") {
  MemoryFile file;
  TIFF* tif = TIFFClientOpen("test", mode, &file, MemoryRead, MemoryWrite, MemorySeek, MemoryClose,
                             MemorySize, MemoryMap, MemoryUnmap);
  if (!tif) return Bytes();
  bool ok = true;
  // After a failed page the remaining ones are skipped, but the file is still closed below.
  for (const TiffPage& page : pages) ok = ok && WriteTiffPage(tif, page);
  TIFFClose(tif);
  return ok ? file.bytes : Bytes();
}

}  // namespace tiff_encoder

#endif
