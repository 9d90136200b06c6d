/*
 * Decodes PNG, JPEG, binary PGM/PPM and TIFF data held in memory into 8-bit grey or RGB pixels,
 * and writes such pixels as PNG. ReadImageFile opens a path for ReadImageStream, which reads the
 * bytes up to a limit and hands them to DecodeImage, where the signature picks the decoder. The
 * decoders check the claimed size before allocating pixels and give the libraries callbacks that
 * keep an error message in a state struct. PNG and JPEG errors come back by longjmp, TIFF errors
 * by return values; a failed decode leaves the image empty and a reason in `error`.
 */
#include "imageio.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>

namespace imageio {

namespace {

// FormatSizeError and the error callbacks write up to this many bytes without being told the
// buffer's size, so a buffer handed to them must be at least this long.
const int MESSAGE_LENGTH = 256;
const int MAX_JPEG_SCANS = 500;  // more scans than any encoder writes; bounds the work
const long MAX_JPEG_MEMORY = 1L << 30;
const png_alloc_size_t MAX_CHUNK_BYTES = 8 << 20;  // metadata chunks held in memory

// The sides are tested before the product, so a huge claimed side never reaches the
// multiplication.
bool SizeFits(unsigned long width, unsigned long height) {
  return width > 0 && height > 0 && width <= MAX_IMAGE_SIDE && height <= MAX_IMAGE_SIDE &&
         width * height <= MAX_IMAGE_PIXELS;
}

// Classic TIFF ("II*\0", "MM\0*") and BigTIFF ("II+\0", "MM\0+").
bool IsTiff(const unsigned char* data, size_t size) {
  if (size < 4) return false;
  return (data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0) ||
         (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43));
}

// For a size SizeFits has refused; it does not test the limits itself, and any size without a zero
// side is reported as too large.
void FormatSizeError(char* message, unsigned long width, unsigned long height) {
  if (width == 0 || height == 0)
    snprintf(message, MESSAGE_LENGTH, "image has no pixels (%lu x %lu)", width, height);
  else
    snprintf(message, MESSAGE_LENGTH,
             "image too large: %lu x %lu pixels (at most %u per side and %lu in all)", width,
             height, MAX_IMAGE_SIDE, MAX_IMAGE_PIXELS);
}

// ---- 16-bit samples -----------------------------------------------------

unsigned ReduceHigh(unsigned v, unsigned maxval) {
  // With maxval 65535 the high byte is taken: 0xABCD gives 0xAB. Otherwise the value is scaled and
  // rounded to the nearest: 512 of 1023 gives (130560 + 511) / 1023 = 128. A value above maxval
  // would exceed 255, so callers must rule it out first.
  return maxval == 65535 ? v >> 8 : (v * 255 + maxval / 2) / maxval;
}

// Reduces `count` 16-bit samples, sample(i) giving the i-th, into `out`.
template <class Sample>
void Reduce16(size_t count, unsigned maxval, Bits16 mode, const Sample& sample,
              unsigned char* out) {
  // Reversed limits: the first sample sets both, and with no samples hi stays below lo.
  unsigned lo = 65535, hi = 0;
  // Stretching needs the extremes of the whole image first, so sample(i) is called twice for each
  // index and must give the same value both times.
  if (mode == Bits16::Stretch) {
    for (size_t i = 0; i < count; ++i) {
      unsigned v = sample(i);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  // An image of one single value, or one without samples, has no range to stretch; it is reduced
  // as in High mode, which also keeps the division below from dividing by zero.
  if (mode == Bits16::High || hi <= lo) {
    for (size_t i = 0; i < count; ++i)
      out[i] = static_cast<unsigned char>(ReduceHigh(sample(i), maxval));
    return;
  }
  // Maps lo to 0 and hi to 255 with rounding. With lo 1000 and hi 3000, a sample of 2000 gives
  // (1000 * 255 + 1000) / 2000 = 128.
  const unsigned range = hi - lo;
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<unsigned char>(((sample(i) - lo) * 255 + range / 2) / range);
}

unsigned BigEndian16(const unsigned char* p) {
  return unsigned(p[0]) << 8 | p[1];
}

// Reduces big-endian 16-bit samples (PNG, PNM) in place: `bytes` ends up
// holding one byte per sample.
void ReduceBigEndian16(std::vector<unsigned char>& bytes, unsigned maxval, Bits16 mode) {
  // Two bytes make a sample, so the buffer's length must be even.
  const size_t count = bytes.size() / 2;
  const unsigned char* wide = bytes.data();
  std::vector<unsigned char> narrow(count);
  Reduce16(
      count, maxval, mode, [wide](size_t i) { return BigEndian16(wide + 2 * i); }, narrow.data());
  // Wide and narrow samples exist side by side up to here; after the swap the wide buffer is freed
  // on return.
  bytes.swap(narrow);
}

// ---- PNG ----------------------------------------------------------------

struct PngReadState {
  // Borrowed from DecodePNG's caller, not copied.
  const unsigned char* data;
  size_t size;
  // Never beyond size, which keeps the subtraction size - pos from wrapping.
  size_t pos;
  // Empty until the first error; PngFail relies on that to keep the first reason.
  char message[MESSAGE_LENGTH];
  // Kept here rather than in ReadPngPixels, where a longjmp would skip the vector's destructor.
  std::vector<png_bytep> rows;
  bool sixteen;                    // out.pixels holds two big-endian bytes per sample
  bool decoding;                   // the image data is being read
  bool image_read;                 // all rows have been read
  std::vector<png_color> palette;  // of a palette image, whose indices out.pixels holds
};

// libpng's read callback: it delivers exactly `count` bytes or raises an error, and png_error does
// not return.
void PngReadBytes(png_structp png, png_bytep dst, png_size_t count) {
  PngReadState* state = static_cast<PngReadState*>(png_get_io_ptr(png));
  if (state->size - state->pos < count) png_error(png, "file is truncated");
  const unsigned char* src = state->data + state->pos;
  // libpng reads a chunk's length and type at once; once every row is read,
  // an IDAT chunk with data is data after the image, which it would skip.
  if (state->image_read && count == 8 && memcmp(src + 4, "IDAT", 4) == 0 &&
      (src[0] | src[1] | src[2] | src[3]) != 0)
    png_error(png, "image data after the last row");
  memcpy(dst, src, count);
  state->pos += count;
}

// The error callback for both reading and writing. The first message is kept, so later errors
// cannot hide it. libpng demands that this function does not return, so it jumps to the setjmp in
// ReadPngPixels or WritePngRows.
void PngFail(png_structp png, png_const_charp message) {
  char* text = static_cast<char*>(png_get_error_ptr(png));
  if (text[0] == '\0') snprintf(text, MESSAGE_LENGTH, "%s", message);
  png_longjmp(png, 1);
}

// Used when writing, where warnings do not make the output fail.
void PngIgnoreWarning(png_structp, png_const_charp) {}

// While the image data is read, a warning about it reports data that libpng
// would pass over (more data than the image holds, data after it): an error.
// Warnings about other chunks concern metadata and are ignored.
void PngReadWarning(png_structp png, png_const_charp message) {
  const PngReadState* state = static_cast<const PngReadState*>(png_get_io_ptr(png));
  const png_uint_32 idat = 0x49444154;  // "IDAT"
  // The state comes from the I/O pointer because the error pointer holds only the message buffer.
  // PngFail turns the warning into a jump, so decoding stops there.
  if (state->decoding && png_get_io_chunk_type(png) == idat) PngFail(png, message);
}

// Each byte is widened before the shift: a byte of 0x80 or more shifted by 24 would overflow a
// signed int.
uint32_t BigEndian32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// libpng leaves this function by longjmp on an error, so no object with a
// destructor lives in its frame.
bool ReadPngPixels(png_structp png, png_infop info, PngReadState& state, Image& out) {
  // Returns 0 when set and non-zero when PngFail jumps back here. What has been allocated by then
  // belongs to `state` and `out`, which the caller cleans up.
  if (setjmp(png_jmpbuf(png))) return false;
  // libpng then enforces the side limit itself as it parses the header; SizeFits below adds the
  // limit on the total.
  png_set_user_limits(png, MAX_IMAGE_SIDE, MAX_IMAGE_SIDE);
  png_set_chunk_malloc_max(png, MAX_CHUNK_BYTES);
  png_read_info(png, info);
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  if (!SizeFits(width, height)) {
    FormatSizeError(state.message, width, height);
    return false;
  }
  int colour_type = png_get_color_type(png, info);
  if (colour_type == PNG_COLOR_TYPE_PALETTE) {
    // Expanded by ExpandPngPalette, which refuses indices beyond the palette.
    png_colorp entries = nullptr;
    int count = 0;
    // Copied because `entries` points into libpng's own data. If there is no palette chunk the
    // copy stays empty and ExpandPngPalette refuses any index.
    if (png_get_PLTE(png, info, &entries, &count)) state.palette.assign(entries, entries + count);
    // Indices of 1, 2 or 4 bits arrive one per byte, unscaled, as ExpandPngPalette needs them.
    png_set_packing(png);
  }
  // Grey samples, unlike indices, are also scaled to the full range: a 1-bit sample of 1 becomes
  // 255.
  if (colour_type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
    png_set_expand_gray_1_2_4_to_8(png);
  // Grey with alpha becomes one channel and RGBA three, the only counts accepted below.
  png_set_strip_alpha(png);
  png_set_interlace_handling(png);
  // Applies the transformations requested above, so they must come before it, and the channels,
  // depth and row size must be asked for after it.
  png_read_update_info(png, info);
  unsigned channels = png_get_channels(png, info);
  state.sixteen = png_get_bit_depth(png, info) == 16;
  const size_t row_bytes = size_t(width) * channels * (state.sixteen ? 2 : 1);
  // The row pointers are spaced by row_bytes; if libpng wrote rows of another length, they would
  // overlap or run past the buffer.
  if ((channels != 1 && channels != 3) || png_get_rowbytes(png, info) != row_bytes) {
    snprintf(state.message, MESSAGE_LENGTH, "unexpected pixel layout after conversion");
    return false;
  }
  out.width = width;
  out.height = height;
  out.channels = channels;
  out.pixels.resize(row_bytes * height);
  state.rows.resize(height);
  // The pointers lead into out.pixels, which must not be resized until the image has been read.
  for (png_uint_32 r = 0; r < height; ++r) state.rows[r] = out.pixels.data() + r * row_bytes;
  // From here PngReadWarning treats warnings about image data as errors.
  state.decoding = true;
  png_read_image(png, state.rows.data());
  // Set between the last row and png_read_end, so that PngReadBytes refuses image data met on the
  // way to the end of the file.
  state.image_read = true;
  png_read_end(png, nullptr);
  return true;
}

// Turns one index per pixel into three colour bytes. Needs the single-channel pixels ReadPngPixels
// leaves for a palette image.
bool ExpandPngPalette(PngReadState& state, Image& out) {
  const size_t colours = state.palette.size();
  std::vector<unsigned char> rgb(out.pixels.size() * 3);
  unsigned char* p = rgb.data();
  for (unsigned char index : out.pixels) {
    // With four colours the indices 0 to 3 pass and 4 is refused, since it would read beyond the
    // palette.
    if (index >= colours) {
      snprintf(state.message, MESSAGE_LENGTH,
               "palette index %u beyond the %zu colours of its palette", index, colours);
      return false;
    }
    const png_color& c = state.palette[index];
    *p++ = c.red;
    *p++ = c.green;
    *p++ = c.blue;
  }
  // Done only after every index has passed, so `out` never holds a half-expanded image.
  out.pixels.swap(rgb);
  out.channels = 3;
  return true;
}

// The bytes of image data (IDAT chunks) the file holds.
size_t PngImageDataBytes(const unsigned char* data, size_t size) {
  // Walks the chunks without decoding or checking them. Needs at least the 8 signature bytes; the
  // data of a truncated chunk counts only as far as the file goes.
  size_t total = 0;
  for (size_t pos = 8; size - pos >= 8;) {
    const size_t length = BigEndian32(data + pos);
    if (memcmp(data + pos + 4, "IDAT", 4) == 0) total += std::min(length, size - pos - 8);
    if (memcmp(data + pos + 4, "IEND", 4) == 0 || length > size - pos - 8) break;
    // Length, type and checksum take 12 bytes besides the data: a first chunk of 13 bytes moves
    // the position from 8 to 33.
    pos += 12 + length;
    // A chunk whose checksum is cut off can push the position past the end, where size - pos would
    // wrap.
    if (pos > size) break;
  }
  return total;
}

// The reason the image data of a PNG whose IHDR claims `width` x `height`
// pixels cannot hold them (the deflate format decodes a byte to at most 1032
// bytes), or empty.
std::string CheckPngData(const unsigned char* data, size_t size, unsigned long width,
                         unsigned long height) {
  // The depth and colour type bytes of IHDR; the caller makes sure that at least 26 bytes exist.
  const unsigned depth = data[24], colour_type = data[25];
  const unsigned samples = colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
  // Rows are padded to whole bytes: 10 pixels of 1 bit take 2 bytes. Doubles avoid overflow with
  // large claimed sizes.
  const double pixel_bytes = double(height) * std::ceil(double(width) * samples * depth / 8);
  const size_t stored = PngImageDataBytes(data, size);
  // 1000 x 1000 RGB pixels of 8 bits need 3000000 bytes. 2000 stored bytes can give at most
  // 2064000 and, with 1024 bytes of tolerance, are still refused; 3000 stored bytes pass.
  if (pixel_bytes <= double(stored) * 1032 + 1024) return std::string();
  char message[MESSAGE_LENGTH];
  snprintf(message, MESSAGE_LENGTH, "PNG: its %zu bytes of image data cannot hold %lu x %lu pixels",
           stored, width, height);
  return message;
}

void PngWriteBytes(png_structp png, png_bytep data, png_size_t count) {
  FILE* file = static_cast<FILE*>(png_get_io_ptr(png));
  // A short write becomes a libpng error and so a jump out of WritePngRows, with the system's
  // reason as the message.
  if (fwrite(data, 1, count, file) != count) png_error(png, strerror(errno));
}

// Nothing to do here: WritePNGStream flushes the file once at the end and checks the result.
void PngFlush(png_structp) {}

// Leaves by longjmp on an error, like ReadPngPixels.
bool WritePngRows(png_structp png, png_infop info, const Image& image, FILE* file,
                  std::vector<png_bytep>& rows) {
  // `rows` belongs to the caller, so the jump skips no destructor. The caller has also checked the
  // size, the channels and the length of the pixel buffer.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, file, PngWriteBytes, PngFlush);
  png_set_IHDR(png, info, image.width, image.height, 8,
               image.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Speed over size: zlib's fastest level and one cheap filter write a
  // 12-megapixel overlay in a seventh of the default's time, about 20 % larger.
  png_set_compression_level(png, 1);
  png_set_filter(png, 0, PNG_FILTER_SUB);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  return true;
}

// ---- JPEG ---------------------------------------------------------------

struct JpegErrorState {
  jpeg_error_mgr manager;  // first: libjpeg hands out its address
  // Set by ReadJpegPixels; the callbacks below may jump only while that function is running.
  jmp_buf jump;
  // libjpeg formats up to JMSG_LENGTH_MAX bytes and FormatSizeError up to MESSAGE_LENGTH, so the
  // buffer takes the larger of the two.
  char message[JMSG_LENGTH_MAX > MESSAGE_LENGTH ? JMSG_LENGTH_MAX : MESSAGE_LENGTH];
  bool names_format;  // the message already says "JPEG"
};

// Replaces libjpeg's default handler, which would end the process. It must not return. The cast
// from the manager to the whole state works because the manager is the first member.
void JpegFail(j_common_ptr cinfo) {
  JpegErrorState* state = reinterpret_cast<JpegErrorState*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, state->message);
  longjmp(state->jump, 1);
}

// Warnings report corrupt or missing data that libjpeg would paper over,
// except those about metadata.
void JpegMessage(j_common_ptr cinfo, int level) {
  // Warnings have level -1; levels from 0 up are trace messages and are dropped.
  int code = cinfo->err->msg_code;
  bool metadata = code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM || code == JWRN_BOGUS_ICC;
  if (level < 0 && !metadata) JpegFail(cinfo);
}

// Called by libjpeg as work progresses. A progressive file can hold many tiny scans that each cost
// a pass over the image, so a small file could otherwise take very long. The message is written
// directly, as libjpeg has no code for it.
void JpegCountScans(j_common_ptr cinfo) {
  j_decompress_ptr dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (dinfo->input_scan_number <= MAX_JPEG_SCANS) return;
  JpegErrorState* state = reinterpret_cast<JpegErrorState*>(cinfo->err);
  snprintf(state->message, sizeof state->message, "more than %d scans", MAX_JPEG_SCANS);
  longjmp(state->jump, 1);
}

// libjpeg leaves this function by longjmp on an error, so no object with a
// destructor lives in its frame.
bool ReadJpegPixels(jpeg_decompress_struct* cinfo, JpegErrorState* errors,
                    jpeg_progress_mgr* progress, const unsigned char* data, size_t size,
                    Image& out) {
  // Set before jpeg_create_decompress, which can itself fail and call JpegFail.
  if (setjmp(errors->jump)) return false;
  jpeg_create_decompress(cinfo);
  // Creation sets up the memory manager and clears the other fields, so this limit and the
  // progress monitor can be set only after it.
  cinfo->mem->max_memory_to_use = MAX_JPEG_MEMORY;
  cinfo->progress = progress;
  jpeg_mem_src(cinfo, data, size);
  // TRUE makes a file that holds only tables, without an image, an error.
  jpeg_read_header(cinfo, TRUE);
  if (!SizeFits(cinfo->image_width, cinfo->image_height)) {
    FormatSizeError(errors->message, cinfo->image_width, cinfo->image_height);
    return false;
  }
  if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
    snprintf(errors->message, sizeof errors->message, "CMYK JPEG is not supported");
    // The message names the format already, so DecodeJPEG leaves out its "JPEG: " prefix.
    errors->names_format = true;
    return false;
  }
  // One component stays grey; the rest is converted to RGB by libjpeg. Must be set between reading
  // the header and starting decompression.
  cinfo->out_color_space = cinfo->num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(cinfo);
  // The output sizes and component count are valid only after jpeg_start_decompress.
  unsigned channels = cinfo->output_components;
  if (channels != 1 && channels != 3) {
    snprintf(errors->message, sizeof errors->message, "unexpected pixel layout after conversion");
    return false;
  }
  out.width = cinfo->output_width;
  out.height = cinfo->output_height;
  out.channels = channels;
  out.pixels.resize(size_t(out.width) * out.height * channels);
  while (cinfo->output_scanline < cinfo->output_height) {
    // libjpeg advances output_scanline with each row it delivers, so the row's place follows from
    // it and the loop needs no counter.
    JSAMPROW row = out.pixels.data() + size_t(cinfo->output_scanline) * out.width * channels;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  // Processes the data up to the end of the image, so damage found there still fails the decode.
  jpeg_finish_decompress(cinfo);
  return true;
}

// ---- PNM ----------------------------------------------------------------

struct PnmCursor {
  const unsigned char* data;
  size_t size;
  // Starts behind the two signature bytes and never passes size.
  size_t pos;
};

// Written out instead of calling isspace, so the result does not depend on the locale.
bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A comment runs from # to the end of its line; its newline is then skipped as white space. Stops
// at the first other byte or at the end of the data, without reporting an error.
void SkipSpaceAndComments(PnmCursor& c) {
  while (c.pos < c.size) {
    if (IsSpace(c.data[c.pos])) {
      ++c.pos;
    } else if (c.data[c.pos] == '#') {
      while (c.pos < c.size && c.data[c.pos] != '\n') ++c.pos;
    } else {
      return;
    }
  }
}

// Reads decimal digits only, so a sign is refused. It leaves the cursor on the byte after the last
// digit, where DecodePNM looks for the white space that ends the header.
bool ReadHeaderNumber(PnmCursor& c, const char* what, unsigned long& value, std::string& error) {
  SkipSpaceAndComments(c);
  if (c.pos >= c.size || c.data[c.pos] < '0' || c.data[c.pos] > '9') {
    error = std::string("PNM header: ") + what + " missing or not a number";
    return false;
  }
  value = 0;
  while (c.pos < c.size && c.data[c.pos] >= '0' && c.data[c.pos] <= '9') {
    value = value * 10 + (c.data[c.pos++] - '0');
    // Tested after every digit, so a long run of digits ends early: 2000000000 is refused at its
    // tenth digit.
    if (value > 1000000000UL) {
      error = std::string("PNM header: ") + what + " is too large";
      return false;
    }
  }
  return true;
}

// Drops whatever has been filled in so far, so a failed decode never hands out a partial image.
// Always returns false, so callers can return its result directly.
bool Fail(Image& out, std::string& error, const std::string& reason) {
  out = Image();
  error = reason;
  return false;
}

// ---- TIFF ---------------------------------------------------------------

const tmsize_t MAX_TIFF_BLOCK_BYTES = tmsize_t(256) << 20;  // one decoded strip or tile
const tmsize_t MAX_TIFF_ALLOCATION = tmsize_t(512) << 20;   // any one allocation of libtiff

// The file in memory that libtiff reads through the procedures below, and
// the first error libtiff reported. While pixels are decoded, warnings count
// as errors: they report corrupt or missing data (a premature end of the
// data, a bad code) that libtiff would paper over.
struct TiffSource {
  const unsigned char* data;
  uint64_t size;
  // A seek may leave it beyond size; TiffRead then delivers nothing.
  uint64_t pos;
  // Doubles as the error flag: a non-empty message makes the decode fail even where libtiff's call
  // reports success.
  char message[MESSAGE_LENGTH];
  bool decoding;
};

// Delivers fewer bytes near the end and 0 at or beyond it, leaving it to libtiff to report the
// short read. The first test also keeps the subtraction from wrapping.
tmsize_t TiffRead(thandle_t handle, void* buffer, tmsize_t count) {
  TiffSource* source = static_cast<TiffSource*>(handle);
  if (count <= 0 || source->pos >= source->size) return 0;
  uint64_t n = std::min<uint64_t>(uint64_t(count), source->size - source->pos);
  memcpy(buffer, source->data + source->pos, n);
  source->pos += n;
  return tmsize_t(n);
}

// The data is read only, so any attempt to write fails.
tmsize_t TiffWrite(thandle_t, void*, tmsize_t) {
  return -1;
}

toff_t TiffSeek(thandle_t handle, toff_t offset, int whence) {
  TiffSource* source = static_cast<TiffSource*>(handle);
  uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? source->pos : source->size;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return toff_t(-1);
  // From position 100, an offset of -20 arrives as 2^64 - 20 and the sum wraps to 80. From
  // position 10 the same offset wraps to a value near 2^64, which the next test refuses.
  uint64_t target = base + offset;  // a negative offset comes as its two's complement
  if (target > (uint64_t(1) << 62)) return toff_t(-1);
  source->pos = target;
  return target;
}

// The bytes belong to DecodeTIFF's caller, so there is nothing to release.
int TiffClose(thandle_t) {
  return 0;
}

toff_t TiffSize(thandle_t handle) {
  return static_cast<TiffSource*>(handle)->size;
}

// 0 tells libtiff that the file cannot be mapped, so it reads through TiffRead.
int TiffMap(thandle_t, void**, toff_t*) {
  return 0;
}

void TiffUnmap(thandle_t, void*, toff_t) {}

// Keeps only the first message, as later ones often just follow from it.
int TiffKeepError(TIFF*, void* user_data, const char*, const char* format, va_list arguments) {
  char* message = static_cast<TiffSource*>(user_data)->message;
  if (message[0] == '\0') vsnprintf(message, MESSAGE_LENGTH, format, arguments);
  return 1;  // handled: libtiff prints nothing
}

int TiffWarning(TIFF* tif, void* user_data, const char* module, const char* format,
                va_list arguments) {
  if (static_cast<TiffSource*>(user_data)->decoding)
    return TiffKeepError(tif, user_data, module, format, arguments);
  return 1;  // metadata: ignored
}

// Lets a unique_ptr close the handle on each way out of DecodeTIFF, including an exception.
struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};

// What the decoder reads of a TIFF image.
struct TiffLayout {
  uint32_t width, height;
  // May be larger than `kept`, as with RGB plus alpha; the extra samples are skipped.
  uint16_t samples_per_pixel;
  // 1, 2, 4, 8 or 16 once ReadTiffLayout has accepted the image; below 8 only with one kept
  // sample.
  uint16_t bits;
  bool separate;  // one plane per sample
  bool palette;
  bool min_is_white;
  unsigned kept;  // samples per pixel decoded: 1 grey or palette index, 3 RGB
};

unsigned SampleAt(const unsigned char* row, size_t index, unsigned bits) {
  if (bits == 8) return row[index];
  if (bits == 16) {
    uint16_t v;
    memcpy(&v, row + 2 * index, 2);  // libtiff delivers samples in host order
    return v;
  }
  size_t bit = index * bits;
  // Samples of 1, 2 or 4 bits never straddle two bytes. With 4 bits, index 3 starts at bit 12:
  // byte 1, shifted by 8 - 4 - 4 = 0, gives its low half.
  return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

// Copies the kept samples of a decoded strip or tile: `rows` rows of
// `row_bytes` bytes for pixels (x0.., y0..), `block_samples` samples per
// pixel in the block, the first of them being sample `first` of a pixel.
template <class T>
void CopyBlock(const TiffLayout& t, const unsigned char* block, tmsize_t row_bytes, uint32_t x0,
               uint32_t y0, uint32_t cols, uint32_t rows, unsigned block_samples, unsigned first,
               std::vector<T>& samples) {
  const unsigned copied = t.separate ? 1 : t.kept;
  // Tiles at the right and bottom edges reach beyond the image and are cut here: a tile of 256
  // columns at x0 = 256 in an image 300 wide yields 44. The sums are 64-bit so that they cannot
  // wrap.
  const uint32_t last_row = std::min<uint64_t>(uint64_t(y0) + rows, t.height);
  const uint32_t last_col = std::min<uint64_t>(uint64_t(x0) + cols, t.width);
  for (uint32_t y = y0; y < last_row; ++y) {
    const unsigned char* row = block + (y - y0) * row_bytes;
    // With separate planes, `first` is the plane's number: plane 1 fills offset 1 of each pixel
    // and then steps by `kept`, so successive calls interleave the planes.
    T* out = samples.data() + (size_t(y) * t.width + x0) * t.kept + first;
    if (t.bits == 8 * sizeof(T) && copied == block_samples && copied == t.kept) {
      memcpy(out, row, size_t(last_col - x0) * copied * sizeof(T));  // the same layout
      continue;
    }
    if (t.bits < 8 && block_samples == 1) {  // packed from the high bits down
      const unsigned mask = (1u << t.bits) - 1;
      unsigned shift = 8;
      for (uint32_t x = x0; x < last_col; ++x, out += t.kept) {
        // Moves on only when another sample is needed, so the byte after the row is never read.
        // With 2 bits the shifts are 6, 4, 2, 0, then the next byte.
        if (shift == 0) ++row, shift = 8;
        shift -= t.bits;
        *out = static_cast<T>((*row >> shift) & mask);
      }
      continue;
    }
    // The general case: steps through the block by block_samples, which passes over extra samples
    // such as alpha.
    for (uint32_t x = x0; x < last_col; ++x, out += t.kept)
      for (unsigned s = 0; s < copied; ++s)
        out[s] = static_cast<T>(SampleAt(row, size_t(x - x0) * block_samples + s, t.bits));
  }
}

// Keeps libtiff's own reason when there is one. Always returns false.
bool TiffReadFailed(TiffSource& source, const char* what, uint32_t index) {
  if (source.message[0] == '\0')
    snprintf(source.message, MESSAGE_LENGTH, "%s %u cannot be decoded", what, index);
  return false;
}

template <class T>
bool ReadTiffSamples(TIFF* tif, const TiffLayout& t, TiffSource& source, std::vector<T>& samples) {
  // Only the planes that are kept are decoded; a separate alpha plane is never read.
  const unsigned planes = t.separate ? t.kept : 1;
  const unsigned block_samples = t.separate ? 1 : t.samples_per_pixel;
  std::vector<unsigned char> block;
  // Stays set from here on, so TiffWarning turns each further warning into an error.
  source.decoding = true;
  if (TIFFIsTiled(tif)) {
    uint32_t tile_width = 0, tile_height = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_height);
    const tmsize_t tile_bytes = TIFFTileSize(tif), row_bytes = TIFFTileRowSize(tif);
    // Only the rows of a tile inside the image are decoded: a tile far
    // larger than the image costs no more than the image's rows.
    const uint32_t block_rows = std::min(tile_height, t.height);
    // The zero tests must come first, since block_rows is a divisor further on. Dividing the limit
    // instead of multiplying the sizes avoids an overflow. A tile smaller than its rows claim is
    // refused too.
    if (tile_width == 0 || tile_height == 0 || row_bytes <= 0 ||
        tile_bytes < tmsize_t(tile_height) * row_bytes ||
        row_bytes > MAX_TIFF_BLOCK_BYTES / block_rows) {
      snprintf(source.message, MESSAGE_LENGTH, "unsupported tile size %u x %u", tile_width,
               tile_height);
      return false;
    }
    block.resize(row_bytes * block_rows);
    for (unsigned plane = 0; plane < planes; ++plane)
      for (uint32_t y = 0; y < t.height; y += tile_height)
        for (uint32_t x = 0; x < t.width; x += tile_width) {
          // Only the rows inside the image are asked for: with 300 rows and tiles of 256, the
          // second row of tiles gives 44.
          const tmsize_t wanted = row_bytes * std::min(tile_height, t.height - y);
          const uint32_t tile = TIFFComputeTile(tif, x, y, 0, plane);
          // A recorded message fails the tile even if all its bytes arrived, because it may be a
          // warning about damaged data.
          if (TIFFReadEncodedTile(tif, tile, block.data(), wanted) < wanted || source.message[0])
            return TiffReadFailed(source, "tile", tile);
          CopyBlock(t, block.data(), row_bytes, x, y, tile_width, tile_height, block_samples, plane,
                    samples);
        }
    return true;
  }
  uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  // Without the tag libtiff reports a huge default meaning one strip for the whole image; it is
  // cut to the height, so the buffer is sized by real rows.
  if (rows_per_strip == 0 || rows_per_strip > t.height) rows_per_strip = t.height;
  const tmsize_t row_bytes = TIFFScanlineSize(tif);
  if (row_bytes <= 0 || row_bytes > MAX_TIFF_BLOCK_BYTES / rows_per_strip) {
    snprintf(source.message, MESSAGE_LENGTH, "unsupported strip of %u rows", rows_per_strip);
    return false;
  }
  block.resize(row_bytes * rows_per_strip);
  for (unsigned plane = 0; plane < planes; ++plane)
    for (uint32_t y = 0; y < t.height; y += rows_per_strip) {
      // The last strip may be shorter: 100 rows in strips of 32 end with one of 4.
      const uint32_t rows = std::min(rows_per_strip, t.height - y);
      const uint32_t strip = TIFFComputeStrip(tif, y, plane);
      // The index is tested before anything is read, so an image with too few strips fails here.
      if (strip >= TIFFNumberOfStrips(tif) ||
          TIFFReadEncodedStrip(tif, strip, block.data(), row_bytes * rows) < row_bytes * rows ||
          source.message[0])
        return TiffReadFailed(source, "strip", strip);
      CopyBlock(t, block.data(), row_bytes, 0, y, t.width, rows, block_samples, plane, samples);
    }
  return true;
}

// Called for interpretations ReadTiffLayout does not accept. YCbCr with JPEG compression has been
// turned into RGB by then, so only other YCbCr files get here.
std::string UnsupportedPhotometric(uint16_t photometric) {
  switch (photometric) {
    case PHOTOMETRIC_SEPARATED:
      return "CMYK TIFF is not supported";
    case PHOTOMETRIC_YCBCR:
      return "YCbCr TIFF is supported only with JPEG compression";
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
      return "L*a*b* TIFF is not supported";
    case PHOTOMETRIC_MASK:
      return "TIFF transparency masks are not supported";
    case PHOTOMETRIC_CFA:
      return "raw colour-filter-array (camera raw) TIFF is not supported";
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV:
      return "LogLuv high-dynamic-range TIFF is not supported";
  }
  return "TIFF with photometric interpretation " + std::to_string(photometric) +
         " is not supported";
}

// The layout of the current image, or the reason it is not supported.
std::string ReadTiffLayout(TIFF* tif, TiffLayout& t) {
  uint16_t sample_format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photometric = 0;
  uint16_t compression = COMPRESSION_NONE;
  // Zero in case a tag is absent; the size check then reports an image without pixels.
  t.width = t.height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
  std::string size_error = CheckImageSize(t.width, t.height);
  if (!size_error.empty()) return "TIFF: " + size_error;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &t.samples_per_pixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  // The tag is missing in some files; three or more samples are then taken as RGB, fewer as grey.
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = t.samples_per_pixel >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
    // libtiff's JPEG codec converts to RGB itself.
    if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
      return "TIFF: its JPEG-compressed YCbCr cannot be converted to RGB";
    photometric = PHOTOMETRIC_RGB;
  }
  if (sample_format == SAMPLEFORMAT_IEEEFP)
    return "TIFF with floating-point samples is not supported";
  if (sample_format == SAMPLEFORMAT_INT) return "TIFF with signed samples is not supported";
  // Untyped samples are read as unsigned numbers.
  if (sample_format != SAMPLEFORMAT_UINT && sample_format != SAMPLEFORMAT_VOID)
    return "TIFF with sample format " + std::to_string(sample_format) + " is not supported";
  t.separate = planar == PLANARCONFIG_SEPARATE;
  t.palette = photometric == PHOTOMETRIC_PALETTE;
  t.min_is_white = photometric == PHOTOMETRIC_MINISWHITE;
  if (photometric == PHOTOMETRIC_RGB) {
    t.kept = 3;
    // More than three samples are accepted, and those after the third are ignored.
    if (t.samples_per_pixel < 3)
      return "RGB TIFF with " + std::to_string(t.samples_per_pixel) +
             " samples per pixel is not supported";
  } else if (photometric == PHOTOMETRIC_MINISBLACK || t.min_is_white || t.palette) {
    t.kept = 1;
    if (t.samples_per_pixel < 1) return "TIFF without samples is not supported";
    if (t.palette && t.samples_per_pixel != 1)
      return "palette TIFF with " + std::to_string(t.samples_per_pixel) +
             " samples per pixel is not supported";
  } else {
    return UnsupportedPhotometric(photometric);
  }
  const bool small_bits = t.bits == 1 || t.bits == 2 || t.bits == 4;
  // Samples narrower than a byte are accepted only for grey and palette images.
  if (t.bits != 8 && t.bits != 16 && !(small_bits && t.kept == 1))
    return "TIFF with " + std::to_string(t.bits) + "-bit " + (t.kept == 3 ? "RGB " : "") +
           "samples is not supported";
  // ReadTiffImage expands palettes only on its path for samples of up to 8 bits.
  if (t.palette && t.bits == 16) return "16-bit palette TIFF is not supported";
  return std::string();
}

// Expands palette indices through the colour map into RGB.
bool ExpandTiffPalette(TIFF* tif, const TiffLayout& t, const std::vector<unsigned char>& indices,
                       Image& out) {
  uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) return false;
  // An index of `bits` bits is always below this count, so the lookups need no range check.
  const size_t entries = size_t(1) << t.bits;
  // Colour maps hold 16-bit values, but some files store 8-bit ones in them. If no entry reaches
  // 256 the values are used as they are; shifting them by 8 would turn the whole image black.
  // Otherwise 0xFF00 becomes 255.
  bool eight_bit = true;
  for (size_t i = 0; i < entries; ++i)
    eight_bit = eight_bit && red[i] < 256 && green[i] < 256 && blue[i] < 256;
  const unsigned shift = eight_bit ? 0 : 8;
  out.pixels.resize(indices.size() * 3);
  unsigned char* rgb = out.pixels.data();
  for (unsigned char index : indices) {
    *rgb++ = static_cast<unsigned char>(red[index] >> shift);
    *rgb++ = static_cast<unsigned char>(green[index] >> shift);
    *rgb++ = static_cast<unsigned char>(blue[index] >> shift);
  }
  return true;
}

// ---- TIFF data checks -----------------------------------------------------

struct ByteRange {
  // Half open: `end` is the first byte after the range.
  uint64_t begin, end;
};

// The unsigned number of `bytes` bytes at `at` in the file's byte order; 0
// beyond the end of the file.
uint64_t TiffNumber(const TiffSource& source, uint64_t at, unsigned bytes) {
  // The position is tested first, so the subtraction cannot wrap. At most 8 bytes fit the result.
  if (at > source.size || source.size - at < bytes) return 0;
  const bool big_endian = source.data[0] == 'M';
  uint64_t v = 0;
  // The bytes 01 02 give 0x0102 in a big-endian file and 0x0201 in a little-endian one.
  for (unsigned k = 0; k < bytes; ++k)
    v |= uint64_t(source.data[at + k]) << 8 * (big_endian ? bytes - 1 - k : k);
  return v;
}

// 0 for an unknown type, so TiffStructure sees an entry without outside values.
unsigned TiffTypeSize(uint64_t type) {
  switch (type) {
    case TIFF_BYTE:
    case TIFF_ASCII:
    case TIFF_SBYTE:
    case TIFF_UNDEFINED:
      return 1;
    case TIFF_SHORT:
    case TIFF_SSHORT:
      return 2;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
    case TIFF_IFD:
      return 4;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_DOUBLE:
    case TIFF_LONG8:
    case TIFF_SLONG8:
    case TIFF_IFD8:
      return 8;
  }
  return 0;
}

// Where the header and the first directory lie: the header, the directory's
// table of entries and the values stored outside it. No image data belongs
// there.
std::vector<ByteRange> TiffStructure(const TiffSource& source) {
  const bool big_tiff = TiffNumber(source, 2, 2) == 43;
  // Classic files use 4-byte offsets, a 2-byte entry count and 12-byte entries; BigTIFF uses 8, 8
  // and 20.
  const unsigned word = big_tiff ? 8 : 4, count_bytes = big_tiff ? 8 : 2;
  const unsigned entry_bytes = big_tiff ? 20 : 12;
  std::vector<ByteRange> ranges = {{0, big_tiff ? 16u : 8u}};
  const uint64_t directory = TiffNumber(source, big_tiff ? 8 : 4, word);
  const uint64_t entries = TiffNumber(source, directory, count_bytes);
  // Bounding the entry count by the file's size keeps the loop short and the sums below from
  // overflowing. A directory that fails this leaves only the header in the list.
  if (directory >= source.size || entries > source.size / entry_bytes) return ranges;
  // The count, the entries and the link to the next directory. A classic directory at 8 with 10
  // entries ends at 8 + 2 + 120 + 4 = 134.
  ranges.push_back({directory, directory + count_bytes + entries * entry_bytes + word});
  for (uint64_t i = 0; i < entries; ++i) {
    const uint64_t entry = directory + count_bytes + i * entry_bytes;
    const uint64_t count = TiffNumber(source, entry + 4, word);
    if (count > source.size) continue;  // a value libtiff cannot have read
    const uint64_t bytes = count * TiffTypeSize(TiffNumber(source, entry + 2, 2));
    const uint64_t at = TiffNumber(source, entry + 4 + word, word);
    // Values that fit the offset field are stored in the entry itself. Three 2-byte numbers take 6
    // bytes: outside the entry in a classic file, inside it in BigTIFF.
    if (bytes > word && at < source.size) ranges.push_back({at, at + bytes});
  }
  return ranges;
}

// The most bytes one byte of a compression's data decodes to (a row of fax
// data can take one bit; other codecs get as much).
double MaxCompressionRatio(uint16_t compression) {
  // Used by CheckTiffData to refuse impossible sizes, so a ratio must never be too small: that
  // would refuse valid files, while one too large only weakens the check.
  switch (compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_PACKBITS:
      return 64;  // 2 bytes for a run of 128
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ADOBE_DEFLATE:
      return 1032;  // 2 bits for a match of 258 bytes
    case COMPRESSION_LZW:
      return 2048;  // codes of 9..12 bits for strings growing by a byte each
  }
  return 65536;
}

// `reason` follows the strip's or tile's name.
bool RefuseTiffData(TiffSource& source, bool tiled, uint32_t strile, const char* reason) {
  snprintf(source.message, MESSAGE_LENGTH, "%s %u %s", tiled ? "tile" : "strip", strile, reason);
  return false;
}

// Refuses strips or tiles whose data is missing (offset or byte count 0),
// lies in the header or the directory, or runs past the end of the file, and
// an image whose data, at its compression's largest ratio, cannot hold its
// pixels: nothing of the image is then allocated.
bool CheckTiffData(TIFF* tif, const TiffLayout& t, TiffSource& source) {
  const bool tiled = TIFFIsTiled(tif);
  const uint64_t total = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  const unsigned planes = t.separate ? t.kept : 1;
  // Strips and tiles are numbered plane by plane, so the first `read` ones are those
  // ReadTiffSamples decodes. Four separate planes of 10 strips make 40, of which 40 / 4 * 3 = 30
  // are read for RGB.
  const uint64_t read = (t.separate ? total / t.samples_per_pixel : total) * planes;
  const std::vector<ByteRange> structure = TiffStructure(source);
  double stored = 0;
  for (uint32_t s = 0; s < read; ++s) {
    const uint64_t offset = TIFFGetStrileOffset(tif, s), bytes = TIFFGetStrileByteCount(tif, s);
    if (offset == 0 || bytes == 0) return RefuseTiffData(source, tiled, s, "has no data");
    // The offset is tested first, so size - offset cannot wrap.
    if (offset >= source.size || bytes > source.size - offset)
      return RefuseTiffData(source, tiled, s, "runs past the end of the file");
    // Two half-open ranges overlap exactly when each begins before the other ends.
    for (const ByteRange& r : structure)
      if (offset < r.end && r.begin < offset + bytes)
        return RefuseTiffData(source, tiled, s, "lies in the file's header or directory");
    stored += double(bytes);
  }
  const double decoded = tiled ? double(TIFFTileSize64(tif)) * double(read)
                               : double(TIFFScanlineSize64(tif)) * t.height * planes;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const double ratio = MaxCompressionRatio(compression);
  // Uncompressed data must be complete: 100 x 100 grey pixels of 8 bits need all 10000 bytes.
  // Compressed data gets 1024 bytes of tolerance.
  if (read == 0 || decoded > stored * ratio + (ratio > 1 ? 1024 : 0)) {
    snprintf(source.message, MESSAGE_LENGTH, "its %.0f bytes of data cannot hold %u x %u pixels",
             stored, t.width, t.height);
    return false;
  }
  return true;
}

// Checks the layout and then the stored data before any pixel buffer is allocated; decoding and
// conversion to 8 bits follow.
bool ReadTiffImage(TIFF* tif, TiffSource& source, Bits16 bits16, Image& out, std::string& error) {
  TiffLayout t{};
  std::string refusal = ReadTiffLayout(tif, t);
  if (!refusal.empty()) return Fail(out, error, refusal);
  // An error libtiff recorded while its tags were read counts too, even if the layout looks
  // usable.
  if (source.message[0] != '\0' || !CheckTiffData(tif, t, source))
    return Fail(out, error, std::string("TIFF: ") + source.message);
  const size_t count = size_t(t.width) * t.height * t.kept;
  // The largest sample value: 4 bits give 15.
  const unsigned maxval = (1u << t.bits) - 1;
  out.width = t.width;
  out.height = t.height;
  out.channels = t.palette ? 3 : t.kept;
  if (t.bits == 16) {
    std::vector<uint16_t> wide(count);
    if (!ReadTiffSamples(tif, t, source, wide))
      return Fail(out, error, std::string("TIFF: ") + source.message);
    // Inverted before the reduction, so stretching works on the values as they will be shown.
    if (t.min_is_white)
      for (uint16_t& v : wide) v = static_cast<uint16_t>(maxval - v);
    out.pixels.resize(count);
    Reduce16(
        count, maxval, bits16, [&wide](size_t i) { return unsigned(wide[i]); }, out.pixels.data());
    return true;
  }
  std::vector<unsigned char> narrow(count);
  if (!ReadTiffSamples(tif, t, source, narrow))
    return Fail(out, error, std::string("TIFF: ") + source.message);
  if (t.palette) {
    if (!ExpandTiffPalette(tif, t, narrow, out))
      return Fail(out, error, "TIFF: palette image without a colour map");
    return true;
  }
  for (unsigned char& v : narrow) {
    unsigned value = t.min_is_white ? maxval - v : v;
    // For 1, 2, 4 and 8 bits, 255 is a multiple of maxval, so the division is exact: a 4-bit 7
    // gives 7 * 255 / 15 = 119, and 8-bit values do not change.
    v = static_cast<unsigned char>(value * 255 / maxval);
  }
  out.pixels.swap(narrow);
  return true;
}

}  // namespace

// Empty when the size is acceptable, otherwise the reason without a format name, which the
// decoders put in front.
std::string CheckImageSize(unsigned long width, unsigned long height) {
  if (SizeFits(width, height)) return std::string();
  char message[MESSAGE_LENGTH];
  FormatSizeError(message, width, height);
  return message;
}

bool DecodePNG(const unsigned char* data, size_t size, Image& out, std::string& error,
               Bits16 bits16) {
  out = Image();
  if (size < 8 || png_sig_cmp(data, 0, 8) != 0) {
    error = "not a PNG file";
    return false;
  }
  // The size in IHDR is checked here so that the message names it.
  if (size >= 24 && memcmp(data + 12, "IHDR", 4) == 0) {
    // The signature, the chunk's length and its type take 16 bytes, so the width starts at 16 and
    // the height at 20. A file that does not begin with IHDR skips these checks and is left to
    // libpng.
    const unsigned long width = BigEndian32(data + 16), height = BigEndian32(data + 20);
    std::string size_error = CheckImageSize(width, height);
    if (!size_error.empty()) {
      error = "PNG: " + size_error;
      return false;
    }
    // Before anything of that size is allocated.
    if (size >= 26) error = CheckPngData(data, size, width, height);
    if (!error.empty()) return false;
  }
  PngReadState state{data, size, 0, {0}, {}, false, false, false, {}};
  // The message buffer itself is the error pointer, which is why PngFail casts that pointer to
  // char.
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, state.message, PngFail, PngReadWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    // Also reached when the first allocation failed; libpng accepts a null structure here.
    png_destroy_read_struct(&png, nullptr, nullptr);
    error = "out of memory";
    return false;
  }
  // Both PngReadBytes and PngReadWarning find the state through this pointer.
  png_set_read_fn(png, &state, PngReadBytes);
  bool ok = false;
  try {
    ok = ReadPngPixels(png, info, state, out);
    // The conversions run after ReadPngPixels has returned, so their vectors are never crossed by
    // a longjmp.
    if (ok && state.sixteen) ReduceBigEndian16(out.pixels, 65535, bits16);
    if (ok && png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE)
      ok = ExpandPngPalette(state, out);
  } catch (const std::bad_alloc&) {
    // Memory may run out in the conversions, after `ok` has already become true.
    ok = false;
    snprintf(state.message, MESSAGE_LENGTH, "out of memory");
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok || Fail(out, error, std::string("PNG: ") + state.message);
}

// Owns the libjpeg structures and the error state, while ReadJpegPixels does the work that may
// jump. The structures are destroyed here on success and failure alike.
bool DecodeJPEG(const unsigned char* data, size_t size, Image& out, std::string& error) {
  out = Image();
  if (size < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) {
    error = "not a JPEG file";
    return false;
  }
  jpeg_decompress_struct cinfo;
  // jpeg_destroy_decompress below must work even if creation failed at its start; it skips a
  // memory manager that is null.
  memset(&cinfo, 0, sizeof cinfo);
  JpegErrorState errors;
  memset(&errors, 0, sizeof errors);
  // Fills in libjpeg's default handlers, so the replacements must be assigned after it.
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = JpegFail;
  errors.manager.emit_message = JpegMessage;
  jpeg_progress_mgr progress;
  memset(&progress, 0, sizeof progress);
  progress.progress_monitor = JpegCountScans;
  bool ok = false;
  try {
    ok = ReadJpegPixels(&cinfo, &errors, &progress, data, size, out);
  } catch (const std::bad_alloc&) {
    snprintf(errors.message, sizeof errors.message, "out of memory");
  }
  jpeg_destroy_decompress(&cinfo);
  return ok || Fail(out, error, std::string(errors.names_format ? "" : "JPEG: ") + errors.message);
}

bool DecodePNM(const unsigned char* data, size_t size, Image& out, std::string& error,
               Bits16 bits16) {
  out = Image();
  if (size < 2 || data[0] != 'P' || data[1] < '1' || data[1] > '7') {
    error = "not a PNM file";
    return false;
  }
  // The other kinds of the family get a message naming them instead of "not a PNM file".
  if (data[1] != '5' && data[1] != '6') {
    error =
        std::string("PNM: only binary PGM (P5) and PPM (P6) are supported, not P") + char(data[1]);
    return false;
  }
  unsigned channels = data[1] == '5' ? 1 : 3;
  // Starts behind the P and the digit.
  PnmCursor c{data, size, 2};
  unsigned long width, height, maxval;
  if (!ReadHeaderNumber(c, "width", width, error) ||
      !ReadHeaderNumber(c, "height", height, error) ||
      !ReadHeaderNumber(c, "maxval", maxval, error))
    return false;
  std::string size_error = CheckImageSize(width, height);
  if (!size_error.empty()) return Fail(out, error, "PNM: " + size_error);
  if (maxval == 0 || maxval > 65535)
    return Fail(out, error, "PNM: maxval " + std::to_string(maxval) + " (only 1..65535 supported)");
  if (c.pos >= c.size || !IsSpace(c.data[c.pos]))
    return Fail(out, error, "PNM header: no white space after maxval");
  // Exactly one byte of white space ends the header. The next byte is a pixel even if its value
  // looks like a space.
  ++c.pos;
  const size_t bytes_per_sample = maxval > 255 ? 2 : 1;
  size_t needed = size_t(width) * height * channels * bytes_per_sample;
  // Checked before anything is copied. Bytes after the last pixel are ignored.
  if (c.size - c.pos < needed)
    return Fail(out, error,
                "PNM: file is truncated (" + std::to_string(c.size - c.pos) + " of " +
                    std::to_string(needed) + " pixel bytes)");
  out.pixels.assign(data + c.pos, data + c.pos + needed);
  if (bytes_per_sample == 2) {
    // Must come before the reduction, where a sample above maxval could exceed 255 and be cut to a
    // wrong value.
    for (size_t i = 0; i < needed; i += 2)
      if (BigEndian16(&out.pixels[i]) > maxval)
        return Fail(out, error, "PNM: sample value above maxval");
    ReduceBigEndian16(out.pixels, maxval, bits16);
  } else if (maxval < 255) {
    for (unsigned char& v : out.pixels) {
      if (v > maxval) return Fail(out, error, "PNM: sample value above maxval");
      // With maxval 15, a sample of 8 gives (2040 + 7) / 15 = 136. A maxval of 255 needs no
      // scaling and skips this loop.
      v = static_cast<unsigned char>((v * 255 + maxval / 2) / maxval);
    }
  }
  out.width = width;
  out.height = height;
  out.channels = channels;
  return true;
}

bool DecodeTIFF(const unsigned char* data, size_t size, Image& out, std::string& error,
                Bits16 bits16) {
  out = Image();
  if (!IsTiff(data, size)) {
    error = "not a TIFF file";
    return false;
  }
  // Declared before the TIFF handle and so destroyed after it; libtiff's callbacks use it until
  // the handle is closed.
  TiffSource source{data, size, 0, {0}, false};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return Fail(out, error, "TIFF: out of memory");
  // Limits what a damaged tag can make libtiff allocate at once.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, MAX_TIFF_ALLOCATION);
  TIFFOpenOptionsSetErrorHandlerExtR(options, TiffKeepError, &source);
  TIFFOpenOptionsSetWarningHandlerExtR(options, TiffWarning, &source);
  // "m": no memory mapping, every byte comes through TiffRead.
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("TIFF", "rm", &source, TiffRead,
                                                          TiffWrite, TiffSeek, TiffClose, TiffSize,
                                                          TiffMap, TiffUnmap, options));
  // The options are needed only for the opening call, so they are freed whether it worked or not.
  TIFFOpenOptionsFree(options);
  if (!tif) {
    return Fail(out, error,
                std::string("TIFF: ") + (source.message[0] ? source.message : "cannot be opened"));
  }
  try {
    return ReadTiffImage(tif.get(), source, bits16, out, error);
  } catch (const std::bad_alloc&) {
    return Fail(out, error, "TIFF: out of memory");
  }
}

// Repeats the tests of DecodeImage and must stay in step with them: ReadImageStream stops after
// the first bytes of a file that passes none of them.
bool HasImageSignature(const unsigned char* data, size_t size) {
  return (size >= 8 && png_sig_cmp(data, 0, 8) == 0) ||
         (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) ||
         (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7') || IsTiff(data, size);
}

// Goes by content alone; a file's name plays no part. The signatures differ in their first byte,
// so the order of the tests does not matter.
bool DecodeImage(const unsigned char* data, size_t size, Image& out, std::string& error,
                 Bits16 bits16) {
  out = Image();
  if (size == 0) {
    error = "empty file";
    return false;
  }
  if (size >= 8 && png_sig_cmp(data, 0, 8) == 0) return DecodePNG(data, size, out, error, bits16);
  if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
    return DecodeJPEG(data, size, out, error);
  if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7')
    return DecodePNM(data, size, out, error, bits16);
  if (IsTiff(data, size)) return DecodeTIFF(data, size, out, error, bits16);
  error = "not a PNG, JPEG, TIFF or binary PGM/PPM image";
  return false;
}

bool ReadImageFile(const std::string& path, Image& out, std::string& error, Bits16 bits16) {
  out = Image();
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    error = strerror(errno);
    return false;
  }
  // Closes the file on every return, after ReadImageStream is done with it.
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, fclose);
  return ReadImageStream(file, out, error, bits16);
}

// Reads from the stream's current position and does not close it. Reading and decoding are
// separate steps: the decoders see the complete data in memory.
bool ReadImageStream(FILE* file, Image& out, std::string& error, Bits16 bits16) {
  out = Image();
  // A regular file's size is known before it is read; other files (pipes,
  // devices) are read up to MAX_FILE_BYTES.
  struct stat st;
  // A regular file that reports size 0 is read like a pipe, since some special files have content
  // all the same.
  const bool sized = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  const std::string too_large =
      "file too large (more than " + std::to_string(MAX_FILE_BYTES) + " bytes)";
  if (sized && uint64_t(st.st_size) > MAX_FILE_BYTES) {
    error = too_large;
    return false;
  }
  // The signature first: what is no image is refused after its first bytes.
  std::vector<unsigned char> bytes(SIGNATURE_BYTES);
  // Shrunk to what was really read, so a file shorter than the signature goes on to DecodeImage
  // with its true length.
  bytes.resize(fread(bytes.data(), 1, SIGNATURE_BYTES, file));
  if (!ferror(file) && bytes.size() == SIGNATURE_BYTES &&
      !HasImageSignature(bytes.data(), bytes.size()))
    return DecodeImage(bytes.data(), bytes.size(), out, error, bits16);
  // A regular file in one read (and one byte more, to see its end).
  size_t chunk = sized ? size_t(st.st_size) + 1 : size_t(1) << 16;
  if (sized) bytes.reserve(SIGNATURE_BYTES + chunk);
  // A short first read means the end of the file, so the loop is skipped.
  bool more = bytes.size() == SIGNATURE_BYTES && !ferror(file);
  while (more) {
    // Tested before each further read, so an endless pipe is stopped soon after the limit.
    if (bytes.size() > MAX_FILE_BYTES) {
      error = too_large;
      return false;
    }
    const size_t old_size = bytes.size();
    bytes.resize(old_size + chunk);
    const size_t got = fread(bytes.data() + old_size, 1, chunk, file);
    bytes.resize(old_size + got);
    // A full chunk means there may be more. A regular file of n bytes asks for n + 1, gets fewer
    // and ends after one pass, unless it has grown meanwhile.
    more = got == chunk;
    // For pipes the chunks grow from 64 KiB to 16 MiB, which keeps the number of reads low without
    // a large buffer for small inputs.
    if (chunk < (1 << 24)) chunk *= 2;
  }
  // errno is taken at once, before another call can change it.
  int read_errno = ferror(file) ? errno : 0;
  if (read_errno != 0) {
    error = strerror(read_errno);
    return false;
  }
  // The last read may have crossed the limit after the test inside the loop.
  if (bytes.size() > MAX_FILE_BYTES) {
    error = too_large;
    return false;
  }
  return DecodeImage(bytes.data(), bytes.size(), out, error, bits16);
}

// Truncates an existing file before the image is checked, and a failed write leaves on disk what
// has been written so far.
bool WritePNG(const std::string& path, const Image& image, std::string& error) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) {
    error = strerror(errno);
    return false;
  }
  bool ok = WritePNGStream(file, image, error);
  // Closing can be the first call to report a write error. An earlier reason in `error` is not
  // overwritten.
  if (fclose(file) != 0 && ok) {
    ok = false;
    error = strerror(errno);
  }
  return ok;
}

bool WritePNGStream(FILE* file, const Image& image, std::string& error) {
  // The row pointers below trust these numbers, so a pixel buffer of any other length is refused.
  // An empty image ends here too.
  if ((image.channels != 1 && image.channels != 3) || !SizeFits(image.width, image.height) ||
      image.pixels.size() != size_t(image.width) * image.height * image.channels) {
    error = "no image to write";
    return false;
  }
  // Must begin with a zero byte, or PngFail would take it for an earlier message.
  char message[MESSAGE_LENGTH] = {0};
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, message, PngFail, PngIgnoreWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<png_bytep> rows(image.height);
  // libpng's interface takes non-const rows, but writing only reads them. The vector lives here,
  // outside the function that may be left by longjmp.
  for (unsigned r = 0; r < image.height; ++r)
    rows[r] = const_cast<png_bytep>(image.pixels.data()) + size_t(r) * image.width * image.channels;
  bool ok = info && WritePngRows(png, info, image, file, rows);
  if (!info) snprintf(message, MESSAGE_LENGTH, "out of memory");
  png_destroy_write_struct(&png, &info);
  // The last bytes may still be in the stream's buffer; flushing here reports a full disk as a
  // failure of this call. The stream stays open for the caller.
  if (ok && (fflush(file) != 0 || ferror(file))) {
    ok = false;
    snprintf(message, MESSAGE_LENGTH, "%s", strerror(errno));
  }
  if (!ok) error = message;
  return ok;
}

}  // namespace imageio
