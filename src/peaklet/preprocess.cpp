/*
 * Converts a caller's 8-bit interleaved or planar image into a one-channel framed image, with the
 * formula picked by a numeric type code. Interleaved input goes through a switch and planar input
 * through a member table; both end in a row loop that applies a small per-pixel function. The
 * loops obtain their target first, either the caller's matching array or a new one with a zeroed
 * one-pixel frame, and store it in `out` after the last row. A refused or cancelled conversion
 * therefore leaves the caller's pointer as it was, and an unknown code prints a message and also
 * leaves it alone.
 */
#include "preprocess.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cancel.h"

namespace peaklet {

namespace {

const double kPi = 3.141592653589793;
const double kInvSqrt6 = 0.4082482904638631;
const double kInvSqrt2 = 0.7071067811865475;

// Maps the colour's angle in the plane of two opponent axes to 0..255, half a turn being 128
// codes. Pure red (255, 0, 0) gives atan(1.732) = pi/3, is moved to 4*pi/3 and becomes 170; pure
// green becomes 85 and pure blue 0.
unsigned char HueOf(int r, int g, int b) {
  const double o2 = static_cast<double>(2 * b - r - g) * kInvSqrt6;
  // Besides giving grey pixels code 0, this keeps the division below from having a zero divisor.
  // The comparison is exact because the integer factor is zero exactly when the product is.
  if (o2 == 0) return 0;
  double h = std::atan(static_cast<double>(g - r) * kInvSqrt2 / o2);
  // atan covers half a turn, so the sign of g - r selects the other half: r < g ends between 0 and
  // pi, r > g between pi and 3*pi/2 or stays negative. Magenta (255, 0, 255) stays at -pi/3, code
  // -42, which wraps to 214.
  if (r < g && h < 0) h += kPi;
  if (r > g && h > 0) h += kPi;
  // With r == g the arctangent is zero on both sides of the axis, so b decides: more blue falls
  // through to 0, less blue is the opposite direction, half a turn away.
  if (r == g && b < r) return 128;
  // Negative codes wrap to their low 8 bits (-1 -> 255).
  return static_cast<unsigned char>(static_cast<int32_t>(h / kPi * 128.0) & 0xff);
}

// Twice the distance of the colour from its grey point, capped at 255. The mean is an integer
// division: (100, 50, 50) has m = 66, q = 1156 + 256 + 256 = 1668 and s = 81.7, giving 81.
unsigned char SaturationOf(int r, int g, int b) {
  const int m = (r + g + b) / 3;
  const int q = (r - m) * (r - m) + (g - m) * (g - m) + (b - m) * (b - m);
  const double s = 2 * std::sqrt(static_cast<double>(q));
  // The cap has to come before the narrowing: pure red reaches about 416, which would not fit in a
  // byte.
  return s < 255.0 ? static_cast<unsigned char>(static_cast<int32_t>(s)) : 255;
}

// Red minus blue, shifted and clamped to a byte. Halving and doubling v drops its lowest bit, so
// results are even except for the cap of 255. Equal samples give v = 255 and d = 126; r - b <=
// -126 gives 0 and r - b >= 129 gives 255.
unsigned char RedBlueOf(int r, int b) {
  const int v = r - b + 255;
  const int d = (v / 2) * 2 - 128;
  const double dd = d;
  if (dd <= 0) return 0;
  if (dd < 255) return static_cast<unsigned char>(d);
  return 255;
}

// The sum is formed in int and is at most 765, so the quotient fits a byte without clamping.
unsigned char IntensityOf(int r, int g, int b) {
  return static_cast<unsigned char>((r + g + b) / 3);
}

// Dividing the sum by 6 in one step truncates once and keeps the result within 0..127.
unsigned char HalfIntensityOf(int r, int g, int b) {
  return static_cast<unsigned char>((r + g + b) / 6);
}

std::string ImageSize(unsigned int width, unsigned int height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

// A null pointer is accepted for an image with no pixels, since the loops then read nothing.
void CheckImageData(const PeakletImage& image) {
  if (image.data == nullptr && image.width != 0 && image.height != 0)
    throw PeakletError("Image data pointer is null.");
}

// Callers pass 1 or 3 as `needed`. For 1 the first test already covers every failure, so the
// message about three channels appears just when three were asked for.
void CheckChannels(const PeakletImage& image, unsigned int needed) {
  if (image.channels == 0) throw PeakletError("Image has no colour channels.");
  if (image.channels < needed)
    throw PeakletError("Preprocessing needs three colour channels, the image has " +
                       std::to_string(image.channels) + ".");
}

// Returns the array to fill: `out` itself when the caller supplied one of the
// right size, else a new framed image that the caller stores in `out` once
// the conversion is complete.
BAry* TargetImage(const PeakletImage& image, BAry* out) {
  // The input is checked before anything is allocated, so a refusal here has nothing to release.
  CheckImageData(image);
  if (out == nullptr) return ConsFramedImage(image.width, image.height);
  // A matching target has its frame at row and column -1 and at row `height` and column `width`.
  // Comparing in 64 bits keeps an unsigned size above INT_MAX from matching a negative bound.
  if (out->first_row != -1 || out->first_col != -1 ||
      static_cast<int64_t>(out->last_row) != image.height ||
      static_cast<int64_t>(out->last_col) != image.width)
    throw PeakletError("Target image does not match the " + ImageSize(image.width, image.height) +
                       " input image.");
  return out;
}

// Checked every ROWS_PER_CHECK rows of a conversion.
const unsigned int ROWS_PER_CHECK = 64;

// Throws PeakletCancelled at row r of a conversion into `target` once `flag`
// is set, releasing `target` unless it is the caller's `out`.
inline void CheckRow(const std::atomic<bool>* flag, unsigned int r, BAry* target, BAry* out) {
  // The row test comes first, so the flag is consulted at rows 0, 64, 128 and so on; row 0 catches
  // a cancellation requested before the conversion began.
  if (r % ROWS_PER_CHECK != 0 || !Cancelled(flag)) return;
  // At this point `out` does not yet refer to a newly made target, so nobody else could release it
  // once the exception leaves.
  if (target != out) DestFramedImage(target);
  ThrowCancelled();
}

// Writes pixel(samples of pixel (r, c)) for every pixel of an interleaved
// image, row by row, `layout.stride` bytes from one row to the next.
template <class PixelFn>
void ConvertInterleaved(const PeakletImage& image, const InterleavedLayout& layout,
                        unsigned int needed_channels, BAry*& out, PixelFn pixel) {
  CheckChannels(image, needed_channels);
  BAry* target = TargetImage(image, out);
  const std::atomic<bool>* cancel = CancelFlag();
  for (unsigned int r = 0; r < image.height; ++r) {
    CheckRow(cancel, r, target, out);
    // The row offset is computed in a signed pointer-sized type, so it neither wraps at 32 bits
    // nor loses the sign of the stride.
    const unsigned char* samples = image.data + static_cast<std::ptrdiff_t>(r) * layout.stride;
    unsigned char* row = target->row_ptr[r];
    // Stepping by the image's own channel count skips samples beyond those `pixel` reads, such as
    // a fourth one.
    for (unsigned int c = 0; c < image.width; ++c, samples += image.channels)
      row[c] = pixel(samples);
  }
  out = target;
}

// Writes pixel(data, offset, plane_size) for every pixel of a planar image,
// row by row; offset is the pixel's position within a plane.
template <class PixelFn>
void ConvertPlanar(const PeakletImage& image, int column_major, BAry*& out, PixelFn pixel) {
  BAry* target = TargetImage(image, out);
  // Computed after TargetImage, which for a new target has refused sizes whose framed element
  // count reaches 2^31, so the 32-bit product does not wrap there.
  const size_t plane_size = static_cast<uint32_t>(image.width * image.height);
  // The two steps hide the storage order from the loop. In an image 4 wide and 3 high, pixel (row
  // 1, column 2) is at offset 1 * 4 + 2 = 6 row by row and at 1 + 2 * 3 = 7 column by column.
  const size_t row_step = column_major ? 1 : image.width;
  const size_t col_step = column_major ? image.height : 1;
  const std::atomic<bool>* cancel = CancelFlag();
  for (unsigned int r = 0; r < image.height; ++r) {
    CheckRow(cancel, r, target, out);
    unsigned char* row = target->row_ptr[r];
    size_t offset = r * row_step;
    for (unsigned int c = 0; c < image.width; ++c, offset += col_step)
      row[c] = pixel(image.data, offset, plane_size);
  }
  out = target;
}

// Rows are copied one at a time because the target's rows are wider by the frame and the source
// may have its own stride. The width test avoids calling memcpy with the null data pointer an
// empty image may have.
void CopyRows(const PeakletImage& image, std::ptrdiff_t stride, BAry*& out) {
  BAry* target = TargetImage(image, out);
  for (unsigned int r = 0; r < image.height && image.width > 0; ++r)
    std::memcpy(target->row_ptr[r], image.data + static_cast<std::ptrdiff_t>(r) * stride,
                image.width);
  out = target;
}

void ConvertSampleInterleaved(const PeakletImage& image, const InterleavedLayout& layout,
                              unsigned int sample, BAry*& out) {
  // One-channel input needs no per-pixel work. It is accepted for whichever code resolves to
  // sample 0; samples 1 and 2 demand three channels.
  if (sample == 0 && image.channels == 1) return CopyRows(image, layout.stride, out);
  ConvertInterleaved(image, layout, sample == 0 ? 1 : 3, out,
                     [sample](const unsigned char* s) { return s[sample]; });
}

// Plane `plane` starts `plane * n` bytes into the data, the planes lying one after another.
void ConvertPlaneCopy(const PeakletImage& image, int column_major, size_t plane, BAry*& out) {
  ConvertPlanar(image, column_major, out,
                [plane](const unsigned char* d, size_t i, size_t n) { return d[i + plane * n]; });
}

// Applies fn(R, G, B) to an interleaved image.
template <class RgbFn>
void ConvertRgbInterleaved(const PeakletImage& image, const InterleavedLayout& layout, BAry*& out,
                           RgbFn fn) {
  // Green is read from sample 1 in either order; just red and blue change places between layouts.
  const unsigned red = layout.red, blue = layout.blue;
  ConvertInterleaved(image, layout, 3, out,
                     [fn, red, blue](const unsigned char* s) { return fn(s[red], s[1], s[blue]); });
}

// The sample of a pixel that holds channel 0 (red), 1 (green) or 2 (blue).
unsigned int SampleOf(const InterleavedLayout& layout, unsigned int channel) {
  return channel == 0 ? layout.red : channel == 2 ? layout.blue : channel;
}

void ConvertRedBlueInterleaved(const PeakletImage& image, const InterleavedLayout& layout,
                               BAry*& out) {
  const unsigned red = layout.red, blue = layout.blue;
  ConvertInterleaved(image, layout, 3, out,
                     [red, blue](const unsigned char* s) { return RedBlueOf(s[red], s[blue]); });
}

// Width is widened before the multiplication so that the row length of a large image does not wrap
// in 32 bits.
InterleavedLayout TightRGB(const PeakletImage& image) {
  return {static_cast<std::ptrdiff_t>(image.width) * image.channels, 0, 2};
}

// Applies fn(R, G, B) to a planar image.
template <class RgbFn>
void ConvertRgbPlanar(const PeakletImage& image, int column_major, BAry*& out, RgbFn fn) {
  ConvertPlanar(image, column_major, out, [fn](const unsigned char* d, size_t i, size_t n) {
    return fn(d[i], d[i + n], d[i + 2 * n]);
  });
}

// Type codes index the member tables; code 8 has no member.
const int kTypeCount = 10;

// Taking the table by reference to an array of kTypeCount entries makes a table of another length
// fail to compile. The range tests must precede the lookup, which is out of bounds otherwise.
template <class Member>
bool IsKnownType(int type, const Member (&members)[kTypeCount]) {
  return type >= 0 && type < kTypeCount && members[type] != nullptr;
}

void PrintUnknownType(int type) {
  std::printf("Unknown preprocessing type %0x\n", static_cast<unsigned int>(type));
}

}  // namespace

// Guarantees that the framed element count fits a signed 32-bit index. A square of 46338 passes
// (46340 squared is 2147395600), one of 46339 does not. Widening before adding 2 keeps the largest
// unsigned width from wrapping to 1.
void CheckFramedSize(unsigned int width, unsigned int height) {
  const uint64_t limit = uint64_t{1} << 31;
  const uint64_t cols = uint64_t{width} + 2;
  const uint64_t rows = uint64_t{height} + 2;
  // Either factor alone reaching the limit decides it (rows, cols >= 2), and
  // keeps the product below 2^62.
  if (cols >= limit || rows >= limit || rows * cols >= limit)
    throw PeakletError("Image too large: a " + ImageSize(width, height) +
                       " image cannot be framed (2^31 or more elements).");
}

// The interior is left unset, so the caller must write every pixel. The size check runs first
// because the int conversions below depend on it. Release the result with DestFramedImage.
BAry* ConsFramedImage(unsigned int width, unsigned int height) {
  CheckFramedSize(width, height);
  BAry* image =
      utls::ConsAry<unsigned char>(-1, -1, static_cast<int>(height), static_cast<int>(width));
  // A cleared frame keeps every read of the whole block defined.
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  // Each of these clears a whole frame row, corners included, starting one element before column
  // 0; the loop then clears the two side columns.
  std::memset(image->row_ptr[-1] - 1, 0, w + 2);
  std::memset(image->row_ptr[h] - 1, 0, w + 2);
  for (int r = 0; r < h; ++r) image->row_ptr[r][-1] = image->row_ptr[r][w] = 0;
  return image;
}

// Gives the copy the same bounds and copies the whole block at once, frame included; the caller
// owns the result.
BAry* CopyFramedImage(const BAry* image) {
  BAry* copy = utls::ConsAry<unsigned char>(image->first_row, image->first_col, image->last_row,
                                            image->last_col);
  // The cast makes the product size_t instead of int.
  std::memcpy(copy->data, image->data, static_cast<size_t>(image->rows) * image->cols);
  return copy;
}

void DestFramedImage(BAry* image) {
  utls::DestAry(image);
}

// ---- interleaved pixels ----

void PreprocessInterleaved(const PeakletImage& image, const InterleavedLayout& layout, int type,
                           BAry*& out) {
  // Code 0 takes the first sample whatever the layout calls it, while 5 to 7 go through SampleOf
  // and follow the colour. Code 8 reaches the default, which throws nothing and leaves `out`
  // unchanged, so a caller has to look at `out` to notice.
  switch (type) {
    case 0:
      return ConvertSampleInterleaved(image, layout, 0, out);
    case 1:
      return ConvertRgbInterleaved(image, layout, out, IntensityOf);
    case 2:
      return ConvertRgbInterleaved(image, layout, out, SaturationOf);
    case 3:
      return ConvertRgbInterleaved(image, layout, out, HueOf);
    case 4:
      return ConvertRedBlueInterleaved(image, layout, out);
    case 5:
    case 6:
    case 7:
      return ConvertSampleInterleaved(image, layout, SampleOf(layout, type - 5), out);
    case 9:
      return ConvertRgbInterleaved(image, layout, out, HalfIntensityOf);
    default:
      PrintUnknownType(type);
  }
}

void CPreprocessRGBSeq::preprocess(const PeakletImage& image, int type, BAry*& out) {
  PreprocessInterleaved(image, TightRGB(image), type, out);
}

// Each conversion of rows without gaps in RGB order is the dispatcher's for
// its own code.
void CPreprocessRGBSeq::preprocess_none_none(const PeakletImage& image, int, BAry*& out) {
  // The int parameter is unnamed and ignored; the literal code decides the conversion.
  PreprocessInterleaved(image, TightRGB(image), 0, out);
}

void CPreprocessRGBSeq::preprocess_intensity_none(const PeakletImage& image, int, BAry*& out) {
  PreprocessInterleaved(image, TightRGB(image), 1, out);
}

void CPreprocessRGBSeq::preprocess_saturation_none(const PeakletImage& image, int, BAry*& out) {
  PreprocessInterleaved(image, TightRGB(image), 2, out);
}

void CPreprocessRGBSeq::preprocess_hue_none(const PeakletImage& image, int, BAry*& out) {
  PreprocessInterleaved(image, TightRGB(image), 3, out);
}

void CPreprocessRGBSeq::preprocess_redblue_none(const PeakletImage& image, int, BAry*& out) {
  PreprocessInterleaved(image, TightRGB(image), 4, out);
}

void CPreprocessRGBSeq::preprocess_red_none(const PeakletImage& image, int, BAry*& out) {
  PreprocessInterleaved(image, TightRGB(image), 5, out);
}

void CPreprocessRGBSeq::preprocess_green_none(const PeakletImage& image, int, BAry*& out) {
  PreprocessInterleaved(image, TightRGB(image), 6, out);
}

void CPreprocessRGBSeq::preprocess_blue_none(const PeakletImage& image, int, BAry*& out) {
  PreprocessInterleaved(image, TightRGB(image), 7, out);
}

void CPreprocessRGBSeq::preprocess_intensity_half_none(const PeakletImage& image, int, BAry*& out) {
  PreprocessInterleaved(image, TightRGB(image), 9, out);
}

// ---- planar pixels ----

void CPreprocessRGBPlanes::preprocess(const PeakletImage& image, int type, int column_major,
                                      BAry*& out) {
  using Member = void (CPreprocessRGBPlanes::*)(const PeakletImage&, int, int, BAry*&);
  // The position in this table is the type code, so entries must stay in this order and the null
  // entry must keep slot 8.
  static const Member members[kTypeCount] = {&CPreprocessRGBPlanes::preprocess_none_none,
                                             &CPreprocessRGBPlanes::preprocess_intensity_none,
                                             &CPreprocessRGBPlanes::preprocess_saturation_none,
                                             &CPreprocessRGBPlanes::preprocess_hue_none,
                                             &CPreprocessRGBPlanes::preprocess_redblue_none,
                                             &CPreprocessRGBPlanes::preprocess_red_none,
                                             &CPreprocessRGBPlanes::preprocess_green_none,
                                             &CPreprocessRGBPlanes::preprocess_blue_none,
                                             nullptr,
                                             &CPreprocessRGBPlanes::preprocess_intensity_half_none};
  // Must come before the call: calling through a null member pointer is undefined.
  if (!IsKnownType(type, members)) {
    PrintUnknownType(type);
    return;
  }
  const Member member = members[type];
  (this->*member)(image, type, column_major, out);
}

void CPreprocessRGBPlanes::preprocess_none_none(const PeakletImage& image, int, int column_major,
                                                BAry*& out) {
  ConvertPlaneCopy(image, column_major, 0, out);
}

void CPreprocessRGBPlanes::preprocess_intensity_none(const PeakletImage& image, int,
                                                     int column_major, BAry*& out) {
  ConvertRgbPlanar(image, column_major, out, IntensityOf);
}

void CPreprocessRGBPlanes::preprocess_saturation_none(const PeakletImage& image, int,
                                                      int column_major, BAry*& out) {
  ConvertRgbPlanar(image, column_major, out, SaturationOf);
}

void CPreprocessRGBPlanes::preprocess_hue_none(const PeakletImage& image, int, int column_major,
                                               BAry*& out) {
  ConvertRgbPlanar(image, column_major, out, HueOf);
}

void CPreprocessRGBPlanes::preprocess_redblue_none(const PeakletImage& image, int, int column_major,
                                                   BAry*& out) {
  // Reads the first and third planes and passes over the green one.
  ConvertPlanar(image, column_major, out, [](const unsigned char* d, size_t i, size_t n) {
    return RedBlueOf(d[i], d[i + 2 * n]);
  });
}

void CPreprocessRGBPlanes::preprocess_red_none(const PeakletImage& image, int, int column_major,
                                               BAry*& out) {
  // Red is plane 0, so this gives the same result as code 0.
  ConvertPlaneCopy(image, column_major, 0, out);
}

void CPreprocessRGBPlanes::preprocess_green_none(const PeakletImage& image, int, int column_major,
                                                 BAry*& out) {
  ConvertPlaneCopy(image, column_major, 1, out);
}

void CPreprocessRGBPlanes::preprocess_blue_none(const PeakletImage& image, int, int column_major,
                                                BAry*& out) {
  ConvertPlaneCopy(image, column_major, 2, out);
}

void CPreprocessRGBPlanes::preprocess_intensity_half_none(const PeakletImage& image, int,
                                                          int column_major, BAry*& out) {
  ConvertRgbPlanar(image, column_major, out, HalfIntensityOf);
}

}  // namespace peaklet
