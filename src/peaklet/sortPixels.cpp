#include "sortPixels.h"

#include <cstddef>

namespace peaklet {

// All operations take a framed image: rows -1 .. height, columns -1 .. width.

namespace {

int ImageHeight(const BAry* image) {
  return image->last_row;
}
int ImageWidth(const BAry* image) {
  return image->last_col;
}

// Replaces pixel j of `row` if it is a strict extremum of its cross and
// `cross_inside(j)` says its cross may change it (asked of extrema only);
// returns whether it did.
template <class CrossInside>
bool ReplaceIfStrictExtremum(const unsigned char* above, unsigned char* row,
                             const unsigned char* below, int j, CrossInside cross_inside) {
  const int p = row[j];
  const int l = row[j - 1];
  const int rt = row[j + 1];
  const int a = above[j];
  const int b = below[j];
  if ((p - l) * (p - rt) <= 0) return false;
  if (l < p) {
    if (a >= p || b >= p || !cross_inside(j)) return false;
    row[j] = static_cast<unsigned char>(max(max(l, rt), max(a, b)));
  } else {
    if (a <= p || b <= p || !cross_inside(j)) return false;
    row[j] = static_cast<unsigned char>(min(min(l, rt), min(a, b)));
  }
  return true;
}

}  // namespace

int ReplaceExtWithSecond(BAry*& image, const unsigned char* inside) {
  const int height = ImageHeight(image);
  const int width = ImageWidth(image);
  if (height < 3 || width < 3) return 0;
  const ptrdiff_t cols = static_cast<ptrdiff_t>(width) + 2;
  int count = 0;
  for (int i = 1; i <= height - 2; ++i) {
    const unsigned char* above = image->row_ptr[i - 1];
    unsigned char* row = image->row_ptr[i];
    const unsigned char* below = image->row_ptr[i + 1];
    if (!inside) {
      for (int j = 1; j <= width - 2; ++j)
        count += ReplaceIfStrictExtremum(above, row, below, j, [](int) { return true; });
      continue;
    }
    // A pixel outside is passed over before its cross is read; the cross of
    // an extremum inside is looked up only then.
    const unsigned char* in = inside + (i + 1) * cols + 1;
    auto cross_inside = [in, cols](int j) {
      return in[j - 1] && in[j + 1] && in[j - cols] && in[j + cols];
    };
    for (int j = 1; j <= width - 2; ++j)
      if (in[j]) count += ReplaceIfStrictExtremum(above, row, below, j, cross_inside);
  }
  return count;
}

void InvertImageAndHistogram(BAry* image, s_sortpixels&) {
  // From pixel (0, 0) through the first byte of the bottom frame row: every
  // pixel and the frame bytes between rows, one contiguous span.
  const size_t span = static_cast<size_t>(ImageHeight(image)) * (ImageWidth(image) + 2);
  unsigned char* bytes = image->row_ptr[0];
  for (size_t k = 0; k < span; ++k) bytes[k] = static_cast<unsigned char>(255 - bytes[k]);
}

void CalcHistogram(BAry*& image, s_sortpixels& pixels) {
  for (int& count : pixels.histogram) count = 0;
  const int height = ImageHeight(image);
  const int width = ImageWidth(image);
  for (int i = 0; i < height; ++i) {
    const unsigned char* row = image->row_ptr[i];
    for (int j = 0; j < width; ++j) ++pixels.histogram[row[j]];
  }
}

void BinSortPixels(BAry*& image, s_sortpixels& pixels) {
  size_t total = 0;
  for (int count : pixels.histogram) total += static_cast<size_t>(count) + 1;
  pixels.pixels = new uint32_t[total];

  uint32_t* write[256];
  uint32_t* cursor = pixels.pixels;
  for (int v = 0; v < 256; ++v) {
    const int count = pixels.histogram[v];
    pixels.bins[v] = count > 0 ? cursor : nullptr;
    write[v] = pixels.bins[v];
    if (count > 0) cursor += count + 1;  // one spare entry after each group
  }

  const int height = ImageHeight(image);
  const int width = ImageWidth(image);
  const uint32_t cols = static_cast<uint32_t>(width) + 2;
  for (int i = 0; i < height; ++i) {
    const unsigned char* row = image->row_ptr[i];
    uint32_t index = (static_cast<uint32_t>(i) + 1) * cols + 1;
    for (int j = 0; j < width; ++j, ++index) *write[row[j]]++ = index;
  }
}

int min(int a, int b) {
  return a < b ? a : b;
}

int max(int a, int b) {
  return a > b ? a : b;
}

}  // namespace peaklet
