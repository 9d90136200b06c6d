#include "process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "imageio.h"
#include "jsonout.h"
#include "outfile.h"
#include "overlay.h"
#include "peaklet.h"

namespace {

using peaklet::TypeRegions;

peaklet::RegionOutput OutputOf(OutputFormat format) {
  switch (format) {
    case FORMAT_GF:
    case FORMAT_JSON:
      return peaklet::RegionOutput::BoundaryEll;
    case FORMAT_BOUNDARY:
      return peaklet::RegionOutput::Boundary;
    default:
      return peaklet::RegionOutput::RLE;
  }
}

int Export(FILE* out, const ToolOptions& o, TypeRegions& regions) {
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
    default:
      return -1;
  }
}

std::string Trimmed(const char* text) {
  std::string s = text;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool WriteFailed(std::string& error) {
  error = errno != 0 ? strerror(errno) : "write error";
  return false;
}

bool EllipsesFinite(const std::vector<peaklet::RLERegion>& regions, double scale,
                    std::string& error) {
  const peaklet::RLERegion* bad = peaklet::FirstNonFiniteEllipse(regions, scale);
  if (bad) error = "the ellipse of region " + std::to_string(bad->id) + " is not finite";
  return !bad;
}

// Writes one output file's content: the regions of `types` in the format.
bool ExportRegions(FILE* out, const ToolOptions& o, const ImageSummary& image,
                   const std::vector<TypeRegions*>& types, std::string& error) {
  errno = 0;
  if (o.format == FORMAT_JSON)
    return WriteJSON(out, image, std::vector<const TypeRegions*>(types.begin(), types.end()),
                     o.scale, error);
  if (o.format == FORMAT_OXFORD) {
    std::vector<std::vector<peaklet::RLERegion>*> parts;
    for (TypeRegions* t : types) parts.push_back(&t->rle);
    const int status = peaklet::exportOxfordVectors(out, parts, o.scale);
    if (status == 0) return true;
    if (status != -2) return WriteFailed(error);
    error = "the ellipse of a region is not finite";
    return false;
  }
  TypeRegions& t = *types[0];
  if ((o.format == FORMAT_AFF || o.format == FORMAT_ELL) && !EllipsesFinite(t.rle, o.scale, error))
    return false;
  try {
    if (Export(out, o, t) == 0) return true;
  } catch (const utls::ConditionViolation& e) {
    error = Trimmed(e.what());
    return false;
  }
  return WriteFailed(error);
}

// Runs `write` into memory and appends what it wrote to `text`.
bool WriteToText(const ContentWriter& write, std::string& text, std::string& error) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* memory = open_memstream(&buffer, &size);
  if (!memory) return WriteFailed(error);
  bool ok = false;
  try {
    ok = write(memory, error);
  } catch (...) {
    fclose(memory);
    free(buffer);
    throw;
  }
  if (fclose(memory) != 0 && ok) ok = WriteFailed(error);
  if (ok) text.append(buffer, size);
  free(buffer);
  return ok;
}

void Complain(ImageReport& report, const std::string& message) {
  report.messages += "peaklet: " + message + "\n";
  report.ok = false;
}

void Summarise(ImageReport& report, const ToolOptions& o, const TypeRegions& t) {
  if (o.quiet) return;
  char line[160];
  snprintf(line, sizeof line, "  type %2d %-18s: %6zu regions in %.3f s\n", t.type,
           peaklet::region_types[t.type - 1].name, t.boundary.size() + t.rle.size(), t.seconds);
  report.messages += line;
}

bool ReadImage(const ToolOptions& o, const std::string& path, imageio::Image& image,
               std::string& error) {
  if (path == "-") return imageio::ReadImageStream(stdin, image, error, o.bits16);
  return imageio::ReadImageFile(path, image, error, o.bits16);
}

bool Detect(const ToolOptions& o, const imageio::Image& image, std::vector<TypeRegions>& detected,
            std::string& error) {
  peaklet::ImageView view;
  view.data = image.pixels.data();
  view.width = static_cast<int>(image.width);
  view.height = static_cast<int>(image.height);
  view.channels = static_cast<int>(image.channels);
  try {
    peaklet::DetectSettings settings;
    settings.output = OutputOf(o.format);
    settings.octaves = o.octaves;
    detected = peaklet::detect(view, o.types, o.params, settings);
    return true;
  } catch (const std::bad_alloc&) {
    throw;  // the image fails as out of memory
  } catch (const std::exception& e) {
    error = e.what();
  } catch (const utls::ConditionViolation& e) {
    error = Trimmed(e.what());
  }
  return false;
}

TypeRegions* RegionsOf(std::vector<TypeRegions>& detected, int type) {
  for (TypeRegions& t : detected)
    if (t.type == type) return &t;
  return nullptr;
}

void WriteOverlay(const ToolOptions& o, const std::string& path, const imageio::Image& image,
                  const std::vector<TypeRegions>& detected, ImageReport& report) {
  imageio::Image overlay = ColourCopy(image);
  const int width = OutlineWidth(overlay);
  for (const TypeRegions& t : detected) {
    DrawBoundaryOutlines(overlay, t.boundary, overlay_colours[t.type - 1], width);
    DrawRLEOutlines(overlay, t.rle, overlay_colours[t.type - 1], width);
  }
  const std::string target = ExpandPath(o.overlay, path, 0);
  std::string error;
  if (!WriteFileAtomically(
          target, [&](FILE* f, std::string& e) { return imageio::WritePNGStream(f, overlay, e); },
          error))
    Complain(report, "cannot write " + Quoted(target) + ": " + error);
}

}  // namespace

std::vector<std::string> FilesToWrite(const ToolOptions& o) {
  std::vector<std::string> paths;
  for (const std::string& image : o.images) {
    for (const OutputFile& file : OutputFilesOf(o, image))
      if (!file.path.empty()) paths.push_back(file.path);
    if (!o.overlay.empty()) paths.push_back(ExpandPath(o.overlay, image, 0));
  }
  return paths;
}

namespace {

ImageReport ProcessImageOrThrow(const ToolOptions& o, size_t index) {
  ImageReport report;
  const std::string& path = o.images[index];
  imageio::Image image;
  std::string error;
  if (!ReadImage(o, path, image, error)) {
    Complain(report, "cannot read " + ShownImage(path) + ": " + error);
    return report;
  }
  if (!o.quiet) {
    char line[128];
    if (o.images.size() > 1) {
      snprintf(line, sizeof line, "[%zu of %zu] ", index + 1, o.images.size());
      report.messages += line;
    }
    snprintf(line, sizeof line, ": %u x %u, %s\n", image.width, image.height,
             image.channels == 1 ? "grey" : "colour");
    report.messages += (path == "-" ? "standard input" : path) + line;
  }
  std::vector<TypeRegions> detected;
  if (!Detect(o, image, detected, error)) {
    Complain(report, "cannot detect the regions of " + ShownImage(path) + ": " + error);
    return report;
  }
  const ImageSummary summary = {ImageName(path), path, image.width, image.height, image.channels};
  for (const OutputFile& file : OutputFilesOf(o, path)) {
    std::vector<TypeRegions*> types;
    for (int type : file.types) {
      types.push_back(RegionsOf(detected, type));
      Summarise(report, o, *types.back());
    }
    const ContentWriter write = [&](FILE* f, std::string& e) {
      return ExportRegions(f, o, summary, types, e);
    };
    bool written = file.path.empty() ? WriteToText(write, report.standard_output, error)
                                     : WriteFileAtomically(file.path, write, error);
    if (!written) {
      Complain(report, "cannot write " +
                           (file.path.empty() ? "standard output" : Quoted(file.path)) + ": " +
                           error);
      error.clear();
    }
  }
  if (!o.overlay.empty()) WriteOverlay(o, path, image, detected, report);
  return report;
}

}  // namespace

ImageReport ProcessImage(const ToolOptions& o, size_t index) {
  try {
    return ProcessImageOrThrow(o, index);
  } catch (const std::exception& e) {
    // Memory ran out beyond the steps that report it themselves: this image
    // fails, the others go on.
    ImageReport report;
    Complain(report, "cannot process " + ShownImage(o.images[index]) + ": " +
                         (dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what()));
    return report;
  }
}
