// Overlay pictures: the image in colour with the outline of every region
// drawn in its type's colour. A region's outline is its extended boundary,
// the pixels just outside the region that share an edge with it, where they
// lie inside the image. Outlines of width 2 (OutlineWidth, images of more
// than 4 megapixels, so that they stay visible when the picture is shown
// scaled down) also paint the pixels right of, below and right-below each
// outline pixel.
#ifndef PEAKLET_TOOLS_OVERLAY_H
#define PEAKLET_TOOLS_OVERLAY_H

#include <vector>

#include "imageio.h"
#include "libPeaklet.h"
#include "regionTypes.h"

struct OverlayColour {
  const char* name;
  unsigned char red, green, blue;
};

// Colour of region type id k at index k - 1.
extern const OverlayColour overlay_colours[peaklet::REGION_TYPE_COUNT];

// A grey or RGB image as RGB.
imageio::Image ColourCopy(const imageio::Image& image);

const unsigned long THICK_OUTLINE_PIXELS = 4000000;  // images above it get 2-pixel outlines

// 1, or 2 for an image of more than THICK_OUTLINE_PIXELS pixels.
int OutlineWidth(const imageio::Image& image);

void DrawBoundaryOutlines(imageio::Image& rgb, const std::vector<peaklet::BoundaryRegion>& regions,
                          const OverlayColour& colour, int width = 1);
void DrawRLEOutlines(imageio::Image& rgb, const std::vector<peaklet::RLERegion>& regions,
                     const OverlayColour& colour, int width = 1);

#endif
