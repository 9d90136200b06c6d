// Operations on the attached framed image before and between detection
// passes: replacement of strict local extrema (a speed-up), inversion for the
// bright-region pass, and an intensity histogram with a bin sort of pixel
// positions (linear framed indices).
#ifndef PEAKLET_SORTPIXELS_H
#define PEAKLET_SORTPIXELS_H

#include <cstdint>

#include "utls/ary.h"

namespace peaklet {

using utls::BAry;

struct s_sortpixels {
  uint32_t* pixels;     // positions grouped by intensity; null when not sorted
  uint32_t* bins[256];  // first position of each intensity; null when empty
  int histogram[256];   // pixel count per intensity, frame excluded
};

// Replaces, in one in-place raster pass, every strict maximum of its 5-pixel
// cross by the second largest value of the cross and every strict minimum by
// the second smallest; the outermost image rows and columns never change.
// Within a mask laid out as the framed image (`inside`, nonzero inside;
// null: every pixel), only a pixel whose cross lies wholly inside changes,
// so that no value outside the mask enters the pixels inside. Returns the
// number of pixels changed.
int ReplaceExtWithSecond(BAry*& image, const unsigned char* inside = nullptr);

// Complements the image bytes in place (v becomes 255 - v). `pixels` is not
// changed.
void InvertImageAndHistogram(BAry* image, s_sortpixels& pixels);

int min(int a, int b);
int max(int a, int b);

}  // namespace peaklet

// The legacy names declared here before live in legacy.h.
#include "legacy.h"

#endif
