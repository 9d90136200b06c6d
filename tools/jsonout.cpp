/*
 * Streams an image's detected regions to an open file as one line of JSON. The outer braces and
 * lists are written by hand as text, while each region is built as a small JSON value, dumped and
 * released before the next, so memory doesn't grow with the whole document. The pieces must
 * therefore be put in exactly this order for brackets and commas to match. The first failure stops
 * the writing and returns false with a reason, leaving the text already written as an incomplete
 * document.
 */
#include "jsonout.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "contour.h"
#include "regionTypes.h"

namespace {

using Json = nlohmann::ordered_json;
using peaklet::BoundaryPoint;
using peaklet::BoundaryRegion;

Json Polygon(const std::vector<BoundaryPoint>& contour) {
  Json points = Json::array();
  for (const BoundaryPoint& p : contour) points.push_back({p.col, p.row});
  return points;
}

// The corner box of the outer contour, which runs around all pixels.
Json BoundingBox(const std::vector<BoundaryPoint>& outer) {
  // Starts from the first point, so the contour must not be empty. Points (2,3), (5,3), (5,4),
  // (2,4) give [2,3,5,4].
  int x0 = outer[0].col, x1 = x0, y0 = outer[0].row, y1 = y0;
  for (const BoundaryPoint& p : outer) {
    x0 = std::min(x0, p.col);
    x1 = std::max(x1, p.col);
    y0 = std::min(y0, p.row);
    y1 = std::max(y1, p.row);
  }
  return {x0, y0, x1, y1};
}

bool RegionJson(const BoundaryRegion& r, double scale, Json& out, std::string& error) {
  const std::string which = "region " + std::to_string(r.id);
  double ellipse[5];
  // One sum tests five moments: a NaN or infinity in any term leaves the total non-finite, even
  // when opposite infinities meet. Without the check the library would write such numbers as null.
  if (!peaklet::OxfordEllipse(r, scale, ellipse) ||
      !std::isfinite(r.cx + r.cy + r.sxx + r.sxy + r.syy)) {
    error = "the moments or the ellipse of " + which + " are not finite";
    return false;
  }
  std::vector<BoundaryPoint> outer;
  std::vector<peaklet::Hole> holes;
  if (!peaklet::RegionContours(r.extboundary, outer, holes)) {
    error = "the contour of " + which + " does not close";
    return false;
  }
  Json hole_list = Json::array();
  for (const peaklet::Hole& hole : holes) hole_list.push_back(Polygon(hole.contour));
  // The ordered JSON type keeps the keys in the order listed here.
  out = {{"id", r.id},
         {"label", r.label},
         {"parent_label", r.parent_label},
         {"threshold", r.threshold},
         {"margin", r.margin},
         {"area", r.area},
         {"border", r.border},
         {"cx", r.cx},
         {"cy", r.cy},
         {"sxx", r.sxx},
         {"sxy", r.sxy},
         {"syy", r.syy},
         {"bbox", BoundingBox(outer)},
         {"ellipse", Json(std::vector<double>(ellipse, ellipse + 5))},
         {"contour", Polygon(outer)},
         {"holes", std::move(hole_list)}};
  if (r.octave > 0) out["octave"] = r.octave;  // a coarse pyramid level (--octaves)
  return true;
}

// The compact text of a value; invalid UTF-8 (in a file name) is replaced
// rather than refused.
std::string Dumped(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool Put(FILE* out, const std::string& text, std::string& error) {
  // Cleared first so that an error left by an earlier call isn't reported as the reason for this
  // one.
  errno = 0;
  if (fwrite(text.data(), 1, text.size(), out) == text.size()) return true;
  error = errno != 0 ? strerror(errno) : "write error";
  return false;
}

// One type's object, its regions written one at a time.
bool WriteType(FILE* out, const peaklet::TypeRegions& t, double scale, bool variation,
               std::string& error) {
  // Sorts pointers, leaving the caller's regions unmoved and uncopied; regions that compare equal
  // keep their order.
  std::vector<const BoundaryRegion*> order;
  for (const BoundaryRegion& r : t.boundary) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(),
                   [](const BoundaryRegion* a, const BoundaryRegion* b) { return *a < *b; });
  // Types count from 1, so type 1 takes its name from region_types[0].
  const std::string head = "{\"id\":" + Dumped(t.type) +
                           ",\"name\":" + Dumped(peaklet::region_types[t.type - 1].name) +
                           ",\"bright\":" + Dumped(t.bright) + ",\"regions\":[";
  if (!Put(out, head, error)) return false;
  for (size_t i = 0; i < order.size(); ++i) {
    Json region;
    if (!RegionJson(*order[i], scale, region, error)) {
      // Gives, for example, "type 2: the contour of region 7 does not close".
      error = "type " + std::to_string(t.type) + ": " + error;
      return false;
    }
    if (variation) region["variation"] = order[i]->variation;
    // The comma goes before every region but the first, so none trails the last.
    if (!Put(out, (i ? "," : "") + Dumped(region), error)) return false;
  }
  return Put(out, "]}", error);
}

}  // namespace

bool WriteJSON(FILE* out, const ImageSummary& image,
               const std::vector<const peaklet::TypeRegions*>& types, double scale,
               std::string& error, bool variation) {
  const Json image_entry = {{"name", image.name},
                            {"path", image.path},
                            {"width", image.width},
                            {"height", image.height},
                            {"channels", image.channels}};
  const std::string head =
      "{\"image\":" + Dumped(image_entry) + ",\"scale\":" + Dumped(scale) + ",\"types\":[";
  if (!Put(out, head, error)) return false;
  for (size_t i = 0; i < types.size(); ++i) {
    if (i && !Put(out, ",", error)) return false;
    if (!WriteType(out, *types[i], scale, variation, error)) return false;
  }
  return Put(out, "]}\n", error);
}
