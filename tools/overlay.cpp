/*
 * Turns regions into outline pixels of an RGB picture. Boundary regions bring their outline as
 * points, which are painted as they come; RLE regions have only runs, so their outline is worked
 * out by sorting the runs and painting the pixels around each. Both ways end in PaintPixel, which
 * clips, so coordinates such as -1 are allowed. Drawing needs three bytes per pixel, as ColourCopy
 * delivers, and a later outline paints over an earlier one.
 */
#include "overlay.h"

#include <algorithm>
#include <utility>

using peaklet::BoundaryRegion;
using peaklet::RLEItem;
using peaklet::RLERegion;

const OverlayColour overlay_colours[peaklet::REGION_TYPE_COUNT] = {
    {"yellow", 255, 255, 0},  {"cyan", 0, 255, 255},    {"red", 255, 0, 0},
    {"blue", 0, 64, 255},     {"magenta", 255, 0, 255}, {"green", 0, 200, 0},
    {"orange", 255, 128, 0},  {"violet", 128, 0, 255},  {"pink", 255, 128, 192},
    {"sky", 0, 160, 255},     {"lime", 160, 255, 0},    {"teal", 0, 128, 128},
    {"white", 255, 255, 255}, {"black", 0, 0, 0},
};

namespace {

void PaintPixel(imageio::Image& rgb, int row, int col, const OverlayColour& colour) {
  if (row < 0 || col < 0 || row >= int(rgb.height) || col >= int(rgb.width)) return;
  // Rows lie one after another, three bytes a pixel: in an image 10 wide, row 2, column 3 starts
  // at byte (2 * 10 + 3) * 3 = 69.
  unsigned char* pixel = &rgb.pixels[(size_t(row) * rgb.width + col) * 3];
  pixel[0] = colour.red;
  pixel[1] = colour.green;
  pixel[2] = colour.blue;
}

// The outline pixel (row, col) and, at width 2, its neighbours right and below.
void Paint(imageio::Image& rgb, int row, int col, const OverlayColour& colour, int width) {
  for (int dr = 0; dr < width; ++dr)
    for (int dc = 0; dc < width; ++dc) PaintPixel(rgb, row + dr, col + dc, colour);
}

// Runs sorted by row and column are also sorted by row and last column.
bool EndsBefore(const RLEItem& run, const std::pair<int, int>& row_col) {
  // Comparing the last column makes the search find a run that starts left of the wanted column
  // but reaches it.
  return run.row < row_col.first || (run.row == row_col.first && run.col_last < row_col.second);
}

// Paints the columns first..last of `row` that no run covers.
void PaintUncovered(imageio::Image& rgb, const std::vector<RLEItem>& sorted_runs, int row,
                    int first, int last, const OverlayColour& colour, int width) {
  auto run = std::lower_bound(sorted_runs.begin(), sorted_runs.end(), std::make_pair(row, first),
                              EndsBefore);
  int col = first;
  // With runs 2..3 and 6..7 in the row and first..last = 1..8, this paints 1, then 4 and 5, and
  // the loop after it paints 8. A row without runs is painted whole by that last loop.
  for (; run != sorted_runs.end() && run->row == row && run->col_first <= last; ++run) {
    for (; col < run->col_first; ++col) Paint(rgb, row, col, colour, width);
    col = std::max(col, run->col_last + 1);
  }
  for (; col <= last; ++col) Paint(rgb, row, col, colour, width);
}

}  // namespace

imageio::Image ColourCopy(const imageio::Image& image) {
  if (image.channels == 3) return image;
  imageio::Image rgb;
  rgb.width = image.width;
  rgb.height = image.height;
  rgb.channels = 3;
  rgb.pixels.resize(image.pixels.size() * 3);
  for (size_t i = 0; i < image.pixels.size(); ++i)
    std::fill_n(&rgb.pixels[i * 3], 3, image.pixels[i]);
  return rgb;
}

int OutlineWidth(const imageio::Image& image) {
  // Widened before multiplying. The limit itself still gives 1: 2000 x 2000 is width 1, 2001 x
  // 2000 is width 2.
  return static_cast<unsigned long>(image.width) * image.height > THICK_OUTLINE_PIXELS ? 2 : 1;
}

void DrawBoundaryOutlines(imageio::Image& rgb, const std::vector<BoundaryRegion>& regions,
                          const OverlayColour& colour, int width) {
  for (const BoundaryRegion& region : regions)
    for (const peaklet::BoundaryPoint& point : region.extboundary)
      Paint(rgb, point.row, point.col, colour, width);
}

void DrawRLEOutlines(imageio::Image& rgb, const std::vector<RLERegion>& regions,
                     const OverlayColour& colour, int width) {
  std::vector<RLEItem> runs;
  for (const RLERegion& region : regions) {
    runs = region.rle;
    // PaintUncovered searches the runs by bisection and needs this order.
    std::sort(runs.begin(), runs.end(), [](const RLEItem& a, const RLEItem& b) {
      return a.row < b.row || (a.row == b.row && a.col_first < b.col_first);
    });
    for (const RLEItem& run : runs) {
      // Both end neighbours are painted without a look at the other runs, so runs of one row must
      // not touch: 2..4 paints columns 1 and 5.
      Paint(rgb, run.row, run.col_first - 1, colour, width);
      Paint(rgb, run.row, run.col_last + 1, colour, width);
      PaintUncovered(rgb, runs, run.row - 1, run.col_first, run.col_last, colour, width);
      PaintUncovered(rgb, runs, run.row + 1, run.col_first, run.col_last, colour, width);
    }
  }
}
