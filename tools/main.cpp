// peaklet: detects MSER regions in image files and writes them as text.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "imageio.h"
#include "options.h"
#include "overlay.h"
#include "peaklet.h"

namespace {

peaklet::RegionOutput OutputOf(OutputFormat format) {
  switch (format) {
    case FORMAT_GF:
      return peaklet::RegionOutput::BoundaryEll;
    case FORMAT_BOUNDARY:
      return peaklet::RegionOutput::Boundary;
    default:
      return peaklet::RegionOutput::RLE;
  }
}

int Export(FILE* out, const ToolOptions& o, peaklet::TypeRegions& regions) {
  switch (o.format) {
    case FORMAT_GF:
      return peaklet::exportBoundaryVectorGF(out, regions.boundary);
    case FORMAT_BOUNDARY:
      return peaklet::exportBoundaryVector(out, regions.boundary);
    case FORMAT_RLE:
      return peaklet::exportRLEVector(out, regions.rle);
    case FORMAT_AFF:
      return peaklet::exportAffVector(out, regions.rle, o.scale, 0);
    case FORMAT_ELL:
      return peaklet::exportAffVector(out, regions.rle, o.scale, 1);
  }
  return -1;
}

std::string Trimmed(const char* text) {
  std::string s = text;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Writes the regions to `path`, or to standard output when it is empty.
bool WriteRegions(const ToolOptions& o, const std::string& path, peaklet::TypeRegions& regions,
                  std::string& error) {
  FILE* out = path.empty() ? stdout : fopen(path.c_str(), "w");
  if (!out) {
    error = strerror(errno);
    return false;
  }
  errno = 0;
  int status = -1;
  try {
    status = Export(out, o, regions);
  } catch (const utls::ConditionViolation& e) {
    error = Trimmed(e.what());
  }
  int write_errno = errno;
  if (out != stdout && fclose(out) != 0 && status == 0) {
    status = -1;
    write_errno = errno;
  }
  if (status == 0) return true;
  if (error.empty()) error = write_errno != 0 ? strerror(write_errno) : "write error";
  return false;
}

void Complain(const std::string& message) {
  fprintf(stderr, "peaklet: %s\n", message.c_str());
}

std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

bool ProcessImage(const ToolOptions& o, size_t index) {
  const std::string& path = o.images[index];
  imageio::Image image;
  std::string error;
  if (!imageio::ReadImageFile(path, image, error)) {
    Complain("cannot read " + Quoted(path) + ": " + error);
    return false;
  }
  if (!o.quiet) {
    if (o.images.size() > 1) fprintf(stderr, "[%zu of %zu] ", index + 1, o.images.size());
    fprintf(stderr, "%s: %u x %u, %s\n", path.c_str(), image.width, image.height,
            image.channels == 1 ? "grey" : "colour");
  }
  peaklet::ImageView view;
  view.data = image.pixels.data();
  view.width = static_cast<int>(image.width);
  view.height = static_cast<int>(image.height);
  view.channels = static_cast<int>(image.channels);
  std::vector<peaklet::TypeRegions> detected;
  try {
    detected = peaklet::detect(view, o.types, o.params, OutputOf(o.format));
  } catch (const std::exception& e) {
    error = e.what();
  } catch (const utls::ConditionViolation& e) {
    error = Trimmed(e.what());
  }
  if (!error.empty()) {
    Complain("cannot detect the regions of " + Quoted(path) + ": " + error);
    return false;
  }
  imageio::Image overlay;
  if (!o.overlay.empty()) overlay = ColourCopy(image);
  bool ok = true;
  for (peaklet::TypeRegions& regions : detected) {
    const int type = regions.type;
    size_t count = regions.boundary.size() + regions.rle.size();
    std::string target = WritesToStandardOutput(o) ? "" : ExpandPath(o.output, path, type);
    if (!o.quiet)
      fprintf(stderr, "  type %2d %-18s: %6zu regions in %.3f s\n", type,
              peaklet::region_types[type - 1].name, count, regions.seconds);
    if (!WriteRegions(o, target, regions, error)) {
      Complain("cannot write " + (target.empty() ? "standard output" : Quoted(target)) + ": " +
               error);
      error.clear();
      ok = false;
    }
    if (!o.overlay.empty()) {
      DrawBoundaryOutlines(overlay, regions.boundary, overlay_colours[type - 1]);
      DrawRLEOutlines(overlay, regions.rle, overlay_colours[type - 1]);
    }
  }
  if (!o.overlay.empty()) {
    std::string target = ExpandPath(o.overlay, path, 0);
    if (!imageio::WritePNG(target, overlay, error)) {
      Complain("cannot write " + Quoted(target) + ": " + error);
      ok = false;
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  ToolOptions options;
  std::string error;
  ParseResult parsed = ParseOptions(argc, argv, options, error);
  if (parsed == PARSE_HELP) {
    PrintHelp(stdout);
    return 0;
  }
  if (parsed == PARSE_VERSION) {
    printf("peaklet %s\n", PEAKLET_VERSION);
    return 0;
  }
  if (parsed == PARSE_RUN && !CheckOutputPaths(options, error)) parsed = PARSE_BAD_USAGE;
  if (parsed == PARSE_BAD_USAGE) {
    fprintf(stderr, "peaklet: %s\nTry 'peaklet --help' for more information.\n", error.c_str());
    return 2;
  }
  int status = 0;
  for (size_t i = 0; i < options.images.size(); ++i)
    if (!ProcessImage(options, i)) status = 1;
  return status;
}
