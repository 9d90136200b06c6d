// The json output format: one document per image with the regions of all
// requested types, written with nlohmann::json one region at a time (a
// region's values are built, written and released before the next one).
//
//   {"image": {"name", "path", "width", "height", "channels"},
//    "scale": S,
//    "types": [{"id", "name", "bright", "regions": [
//      {"id", "label", "parent_label", "threshold", "margin", "area", "border",
//       "cx", "cy", "sxx", "sxy", "syy", "bbox": [x0, y0, x1, y1],
//       "ellipse": [u, v, a, b, c], "contour": [[x, y], ...],
//       "holes": [[[x, y], ...], ...], "variation"}, ...]}, ...]}
//
// Types come in the order requested, regions of a type by margin (largest
// first, as in the text formats). The fields of a region are those of its
// record (ids 0-based, parent_label -1 without a parent, cx cy the mean of
// the pixel centres at corner + 0.5); "ellipse" is the oxford ellipse at
// --scale S; "contour" and "holes" are closed polygons of pixel corners
// (x = column, y = row), the outer one counter-clockwise on the screen and
// the holes clockwise; "bbox" is the box of the region's pixels in corner
// coordinates (x1 - x0 pixels wide). "variation", the area variation of
// selection method 4 at the threshold, only with `variation` set (method 4).
#ifndef PEAKLET_TOOLS_JSONOUT_H
#define PEAKLET_TOOLS_JSONOUT_H

#include <cstdio>
#include <string>
#include <vector>

#include "detect.h"

struct ImageSummary {
  std::string name;  // as {name}
  std::string path;  // as given, "-" for standard input
  unsigned width = 0, height = 0, channels = 0;
};

// Writes the document of one image, followed by a newline. `types` need
// boundary records with moments (RegionOutput::BoundaryEll). Returns false
// with the reason in `error` when a value would not be finite, a contour
// does not close, or a write fails; `out` then holds the document up to
// that region, to be discarded.
bool WriteJSON(FILE* out, const ImageSummary& image,
               const std::vector<const peaklet::TypeRegions*>& types, double scale,
               std::string& error, bool variation = false);

#endif
