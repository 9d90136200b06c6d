// Overlay pictures: the image in colour with the outline of every region
// drawn in its type's colour. A region's outline is its extended boundary,
// the pixels just outside the region that share an edge with it, where they
// lie inside the image.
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

void DrawBoundaryOutlines(imageio::Image& rgb, const std::vector<peaklet::BoundaryRegion>& regions,
                          const OverlayColour& colour);
void DrawRLEOutlines(imageio::Image& rgb, const std::vector<peaklet::RLERegion>& regions,
                     const OverlayColour& colour);

#endif
