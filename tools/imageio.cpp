#include "imageio.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace imageio {

namespace {

const int MESSAGE_LENGTH = 256;
const int MAX_JPEG_SCANS = 500;  // more scans than any encoder writes; bounds the work
const long MAX_JPEG_MEMORY = 1L << 30;
const png_alloc_size_t MAX_CHUNK_BYTES = 8 << 20;  // metadata chunks held in memory

bool SizeFits(unsigned long width, unsigned long height) {
  return width > 0 && height > 0 && width <= MAX_IMAGE_SIDE && height <= MAX_IMAGE_SIDE &&
         width * height <= MAX_IMAGE_PIXELS;
}

void FormatSizeError(char* message, unsigned long width, unsigned long height) {
  if (width == 0 || height == 0)
    snprintf(message, MESSAGE_LENGTH, "image has no pixels (%lu x %lu)", width, height);
  else
    snprintf(message, MESSAGE_LENGTH,
             "image too large: %lu x %lu pixels (at most %u per side and %lu in all)", width,
             height, MAX_IMAGE_SIDE, MAX_IMAGE_PIXELS);
}

// ---- PNG ----------------------------------------------------------------

struct PngReadState {
  const unsigned char* data;
  size_t size;
  size_t pos;
  char message[MESSAGE_LENGTH];
  std::vector<png_bytep> rows;
};

void PngReadBytes(png_structp png, png_bytep dst, png_size_t count) {
  PngReadState* state = static_cast<PngReadState*>(png_get_io_ptr(png));
  if (state->size - state->pos < count) png_error(png, "file is truncated");
  memcpy(dst, state->data + state->pos, count);
  state->pos += count;
}

void PngFail(png_structp png, png_const_charp message) {
  char* text = static_cast<char*>(png_get_error_ptr(png));
  if (text[0] == '\0') snprintf(text, MESSAGE_LENGTH, "%s", message);
  png_longjmp(png, 1);
}

void PngIgnoreWarning(png_structp, png_const_charp) {}

uint32_t BigEndian32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// libpng leaves this function by longjmp on an error, so no object with a
// destructor lives in its frame.
bool ReadPngPixels(png_structp png, png_infop info, PngReadState& state, Image& out) {
  if (setjmp(png_jmpbuf(png))) return false;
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
  if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour_type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
    png_set_expand_gray_1_2_4_to_8(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  unsigned channels = png_get_channels(png, info);
  if ((channels != 1 && channels != 3) || png_get_rowbytes(png, info) != width * channels) {
    snprintf(state.message, MESSAGE_LENGTH, "unexpected pixel layout after conversion");
    return false;
  }
  out.width = width;
  out.height = height;
  out.channels = channels;
  out.pixels.resize(size_t(width) * height * channels);
  state.rows.resize(height);
  for (png_uint_32 r = 0; r < height; ++r)
    state.rows[r] = out.pixels.data() + size_t(r) * width * channels;
  png_read_image(png, state.rows.data());
  png_read_end(png, nullptr);
  return true;
}

void PngWriteBytes(png_structp png, png_bytep data, png_size_t count) {
  FILE* file = static_cast<FILE*>(png_get_io_ptr(png));
  if (fwrite(data, 1, count, file) != count) png_error(png, strerror(errno));
}

void PngFlush(png_structp) {}

// Leaves by longjmp on an error, like ReadPngPixels.
bool WritePngRows(png_structp png, png_infop info, const Image& image, FILE* file,
                  std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, file, PngWriteBytes, PngFlush);
  png_set_IHDR(png, info, image.width, image.height, 8,
               image.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  return true;
}

// ---- JPEG ---------------------------------------------------------------

struct JpegErrorState {
  jpeg_error_mgr manager;  // first: libjpeg hands out its address
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX > MESSAGE_LENGTH ? JMSG_LENGTH_MAX : MESSAGE_LENGTH];
};

void JpegFail(j_common_ptr cinfo) {
  JpegErrorState* state = reinterpret_cast<JpegErrorState*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, state->message);
  longjmp(state->jump, 1);
}

// Warnings report corrupt or missing data that libjpeg would paper over,
// except those about metadata.
void JpegMessage(j_common_ptr cinfo, int level) {
  int code = cinfo->err->msg_code;
  bool metadata = code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM || code == JWRN_BOGUS_ICC;
  if (level < 0 && !metadata) JpegFail(cinfo);
}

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
  if (setjmp(errors->jump)) return false;
  jpeg_create_decompress(cinfo);
  cinfo->mem->max_memory_to_use = MAX_JPEG_MEMORY;
  cinfo->progress = progress;
  jpeg_mem_src(cinfo, data, size);
  jpeg_read_header(cinfo, TRUE);
  if (!SizeFits(cinfo->image_width, cinfo->image_height)) {
    FormatSizeError(errors->message, cinfo->image_width, cinfo->image_height);
    return false;
  }
  if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
    snprintf(errors->message, sizeof errors->message, "CMYK images are not supported");
    return false;
  }
  cinfo->out_color_space = cinfo->num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(cinfo);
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
    JSAMPROW row = out.pixels.data() + size_t(cinfo->output_scanline) * out.width * channels;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

// ---- PNM ----------------------------------------------------------------

struct PnmCursor {
  const unsigned char* data;
  size_t size;
  size_t pos;
};

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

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

bool ReadHeaderNumber(PnmCursor& c, const char* what, unsigned long& value, std::string& error) {
  SkipSpaceAndComments(c);
  if (c.pos >= c.size || c.data[c.pos] < '0' || c.data[c.pos] > '9') {
    error = std::string("PNM header: ") + what + " missing or not a number";
    return false;
  }
  value = 0;
  while (c.pos < c.size && c.data[c.pos] >= '0' && c.data[c.pos] <= '9') {
    value = value * 10 + (c.data[c.pos++] - '0');
    if (value > 1000000000UL) {
      error = std::string("PNM header: ") + what + " is too large";
      return false;
    }
  }
  return true;
}

bool Fail(Image& out, std::string& error, const std::string& reason) {
  out = Image();
  error = reason;
  return false;
}

}  // namespace

std::string CheckImageSize(unsigned long width, unsigned long height) {
  if (SizeFits(width, height)) return std::string();
  char message[MESSAGE_LENGTH];
  FormatSizeError(message, width, height);
  return message;
}

bool DecodePNG(const unsigned char* data, size_t size, Image& out, std::string& error) {
  out = Image();
  if (size < 8 || png_sig_cmp(data, 0, 8) != 0) {
    error = "not a PNG file";
    return false;
  }
  // The size in IHDR is checked here so that the message names it.
  if (size >= 24 && memcmp(data + 12, "IHDR", 4) == 0) {
    std::string size_error = CheckImageSize(BigEndian32(data + 16), BigEndian32(data + 20));
    if (!size_error.empty()) {
      error = "PNG: " + size_error;
      return false;
    }
  }
  PngReadState state{data, size, 0, {0}, {}};
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, state.message, PngFail, PngIgnoreWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    error = "out of memory";
    return false;
  }
  png_set_read_fn(png, &state, PngReadBytes);
  bool ok = false;
  try {
    ok = ReadPngPixels(png, info, state, out);
  } catch (const std::bad_alloc&) {
    snprintf(state.message, MESSAGE_LENGTH, "out of memory");
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok || Fail(out, error, std::string("PNG: ") + state.message);
}

bool DecodeJPEG(const unsigned char* data, size_t size, Image& out, std::string& error) {
  out = Image();
  if (size < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) {
    error = "not a JPEG file";
    return false;
  }
  jpeg_decompress_struct cinfo;
  memset(&cinfo, 0, sizeof cinfo);
  JpegErrorState errors;
  memset(&errors, 0, sizeof errors);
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
  return ok || Fail(out, error, std::string("JPEG: ") + errors.message);
}

bool DecodePNM(const unsigned char* data, size_t size, Image& out, std::string& error) {
  out = Image();
  if (size < 2 || data[0] != 'P' || data[1] < '1' || data[1] > '7') {
    error = "not a PNM file";
    return false;
  }
  if (data[1] != '5' && data[1] != '6') {
    error =
        std::string("PNM: only binary PGM (P5) and PPM (P6) are supported, not P") + char(data[1]);
    return false;
  }
  unsigned channels = data[1] == '5' ? 1 : 3;
  PnmCursor c{data, size, 2};
  unsigned long width, height, maxval;
  if (!ReadHeaderNumber(c, "width", width, error) ||
      !ReadHeaderNumber(c, "height", height, error) ||
      !ReadHeaderNumber(c, "maxval", maxval, error))
    return false;
  std::string size_error = CheckImageSize(width, height);
  if (!size_error.empty()) return Fail(out, error, "PNM: " + size_error);
  if (maxval == 0 || maxval > 255)
    return Fail(out, error, "PNM: maxval " + std::to_string(maxval) + " (only 1..255 supported)");
  if (c.pos >= c.size || !IsSpace(c.data[c.pos]))
    return Fail(out, error, "PNM header: no white space after maxval");
  ++c.pos;
  size_t needed = size_t(width) * height * channels;
  if (c.size - c.pos < needed)
    return Fail(out, error,
                "PNM: file is truncated (" + std::to_string(c.size - c.pos) + " of " +
                    std::to_string(needed) + " pixel bytes)");
  out.pixels.assign(data + c.pos, data + c.pos + needed);
  if (maxval < 255) {
    for (unsigned char& v : out.pixels) {
      if (v > maxval) return Fail(out, error, "PNM: sample value above maxval");
      v = static_cast<unsigned char>((v * 255 + maxval / 2) / maxval);
    }
  }
  out.width = width;
  out.height = height;
  out.channels = channels;
  return true;
}

bool DecodeImage(const unsigned char* data, size_t size, Image& out, std::string& error) {
  out = Image();
  if (size == 0) {
    error = "empty file";
    return false;
  }
  if (size >= 8 && png_sig_cmp(data, 0, 8) == 0) return DecodePNG(data, size, out, error);
  if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
    return DecodeJPEG(data, size, out, error);
  if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7')
    return DecodePNM(data, size, out, error);
  error = "not a PNG, JPEG or binary PGM/PPM image";
  return false;
}

bool ReadImageFile(const std::string& path, Image& out, std::string& error) {
  out = Image();
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    error = strerror(errno);
    return false;
  }
  std::vector<unsigned char> bytes;
  size_t chunk = 1 << 16;
  bool too_large = false;
  while (!too_large) {
    size_t old_size = bytes.size();
    bytes.resize(old_size + chunk);
    size_t got = fread(bytes.data() + old_size, 1, chunk, file);
    bytes.resize(old_size + got);
    if (got < chunk) break;
    too_large = bytes.size() > MAX_FILE_BYTES;
    if (chunk < (1 << 24)) chunk *= 2;
  }
  int read_errno = ferror(file) ? errno : 0;
  fclose(file);
  if (read_errno != 0) {
    error = strerror(read_errno);
    return false;
  }
  if (too_large) {
    error = "file too large (more than " + std::to_string(MAX_FILE_BYTES) + " bytes)";
    return false;
  }
  return DecodeImage(bytes.data(), bytes.size(), out, error);
}

bool WritePNG(const std::string& path, const Image& image, std::string& error) {
  if ((image.channels != 1 && image.channels != 3) || !SizeFits(image.width, image.height) ||
      image.pixels.size() != size_t(image.width) * image.height * image.channels) {
    error = "no image to write";
    return false;
  }
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) {
    error = strerror(errno);
    return false;
  }
  char message[MESSAGE_LENGTH] = {0};
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, message, PngFail, PngIgnoreWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<png_bytep> rows(image.height);
  for (unsigned r = 0; r < image.height; ++r)
    rows[r] = const_cast<png_bytep>(image.pixels.data()) + size_t(r) * image.width * image.channels;
  bool ok = info && WritePngRows(png, info, image, file, rows);
  if (!info) snprintf(message, MESSAGE_LENGTH, "out of memory");
  png_destroy_write_struct(&png, &info);
  if (fclose(file) != 0 && ok) {
    ok = false;
    snprintf(message, MESSAGE_LENGTH, "%s", strerror(errno));
  }
  if (!ok) error = message;
  return ok;
}

}  // namespace imageio
