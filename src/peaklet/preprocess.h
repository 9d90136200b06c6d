// Conversion of a caller's image to the single 8-bit channel that detection
// works on, held in a framed byte image: a BAry with rows and columns -1 ..
// height and -1 .. width, the image in rows/columns 0 .. height-1 / width-1.
//
// Preprocessing type codes:
//   0 none (first sample / plane 0)   1 intensity (R+G+B)/3   2 saturation
//   3 hue   4 red-blue opponent   5 red   6 green   7 blue
//   9 half intensity (R+G+B)/6;   8 and every other value are unknown.
//
// CPreprocessRGBSeq reads interleaved pixels (`channels` bytes per pixel, row
// by row); CPreprocessRGBPlanes reads up to three planes of width x height
// bytes, column by column (MATLAB's order) when column_major is non-zero.
// An unknown code prints "Unknown preprocessing type %0x\n" and leaves `out`
// untouched. A null `out` receives a new image that the caller owns.
//
// Refusals (PeakletError, `out` untouched): a null data pointer for a
// non-empty image, an interleaved image with no channels or with fewer than
// the three samples the conversion reads, and sizes whose framed array would
// hold 2^31 or more elements.
#ifndef PEAKLET_PREPROCESS_H
#define PEAKLET_PREPROCESS_H

#include <cstddef>

#include "utls/ary.h"
#include "peakletTypes.h"

namespace peaklet {

// Where the samples of an interleaved image lie: `stride` bytes from one row
// to the next, and red and blue at samples `red` and `blue` of a pixel (0 and
// 2 in RGB order, 2 and 0 in BGR order; green is sample 1).
struct InterleavedLayout {
  std::ptrdiff_t stride;
  unsigned int red;
  unsigned int blue;
};

// Converts interleaved pixels laid out as `layout` for a preprocessing type,
// as CPreprocessRGBSeq does for rows without gaps in RGB order.
void PreprocessInterleaved(const PeakletImage& image, const InterleavedLayout& layout, int type,
                           BAry*& out);

// Throws PeakletError unless a width x height image can be framed.
void CheckFramedSize(unsigned int width, unsigned int height);

// Creates the framed image of a width x height channel with a cleared frame;
// the image area is not set.
BAry* ConsFramedImage(unsigned int width, unsigned int height);

// A new framed image with the bounds and every byte (frame included) of
// `image`.
BAry* CopyFramedImage(const BAry* image);

// Destroys an image made by a conversion (null is harmless).
void DestFramedImage(BAry* image);

class CPreprocessRGBSeq {
 public:
  void preprocess(const PeakletImage& image, int type, BAry*& out);

  void preprocess_none_none(const PeakletImage& image, int type, BAry*& out);
  void preprocess_intensity_none(const PeakletImage& image, int type, BAry*& out);
  void preprocess_saturation_none(const PeakletImage& image, int type, BAry*& out);
  void preprocess_hue_none(const PeakletImage& image, int type, BAry*& out);
  void preprocess_redblue_none(const PeakletImage& image, int type, BAry*& out);
  void preprocess_red_none(const PeakletImage& image, int type, BAry*& out);
  void preprocess_green_none(const PeakletImage& image, int type, BAry*& out);
  void preprocess_blue_none(const PeakletImage& image, int type, BAry*& out);
  void preprocess_intensity_half_none(const PeakletImage& image, int type, BAry*& out);
};

class CPreprocessRGBPlanes {
 public:
  void preprocess(const PeakletImage& image, int type, int column_major, BAry*& out);

  void preprocess_none_none(const PeakletImage& image, int type, int column_major, BAry*& out);
  void preprocess_intensity_none(const PeakletImage& image, int type, int column_major, BAry*& out);
  void preprocess_saturation_none(const PeakletImage& image, int type, int column_major,
                                  BAry*& out);
  void preprocess_hue_none(const PeakletImage& image, int type, int column_major, BAry*& out);
  void preprocess_redblue_none(const PeakletImage& image, int type, int column_major, BAry*& out);
  void preprocess_red_none(const PeakletImage& image, int type, int column_major, BAry*& out);
  void preprocess_green_none(const PeakletImage& image, int type, int column_major, BAry*& out);
  void preprocess_blue_none(const PeakletImage& image, int type, int column_major, BAry*& out);
  void preprocess_intensity_half_none(const PeakletImage& image, int type, int column_major,
                                      BAry*& out);
};

}  // namespace peaklet

#endif
