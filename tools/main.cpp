// peaklet: detects MSER regions in image files and writes them as text.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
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

// An image read and detected, waiting to be reported and written.
struct DetectedImage {
  bool read = false;
  std::string read_error;    // why it could not be read
  std::string detect_error;  // why its regions could not be detected
  imageio::Image image;      // its pixels are kept only for an overlay
  std::vector<peaklet::TypeRegions> detected;
};

// Reads and detects one image; writes nothing.
std::unique_ptr<DetectedImage> ReadAndDetect(const ToolOptions& o, size_t index) {
  auto d = std::make_unique<DetectedImage>();
  const std::string& path = o.images[index];
  d->read = imageio::ReadImageFile(path, d->image, d->read_error);
  if (!d->read) return d;
  peaklet::ImageView view;
  view.data = d->image.pixels.data();
  view.width = static_cast<int>(d->image.width);
  view.height = static_cast<int>(d->image.height);
  view.channels = static_cast<int>(d->image.channels);
  try {
    d->detected = peaklet::detect(view, o.types, o.params, OutputOf(o.format));
  } catch (const std::exception& e) {
    d->detect_error = e.what();
  } catch (const utls::ConditionViolation& e) {
    d->detect_error = Trimmed(e.what());
  }
  if (o.overlay.empty()) std::vector<unsigned char>().swap(d->image.pixels);
  return d;
}

// The summary, the outputs and the overlay of one detected image; false when
// it could not be read or detected or an output could not be written.
bool Report(const ToolOptions& o, size_t index, DetectedImage& d) {
  const std::string& path = o.images[index];
  if (!d.read) {
    Complain("cannot read " + Quoted(path) + ": " + d.read_error);
    return false;
  }
  const imageio::Image& image = d.image;
  if (!o.quiet) {
    if (o.images.size() > 1) fprintf(stderr, "[%zu of %zu] ", index + 1, o.images.size());
    fprintf(stderr, "%s: %u x %u, %s\n", path.c_str(), image.width, image.height,
            image.channels == 1 ? "grey" : "colour");
  }
  if (!d.detect_error.empty()) {
    Complain("cannot detect the regions of " + Quoted(path) + ": " + d.detect_error);
    return false;
  }
  imageio::Image overlay;
  if (!o.overlay.empty()) overlay = ColourCopy(image);
  bool ok = true;
  std::string error;
  for (peaklet::TypeRegions& regions : d.detected) {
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

// Detects the images on up to `threads` threads and reports each as soon as
// every image before it has been reported: standard output, standard error
// and the files receive what one image after the other would give them.
// True when every image was read, detected and written.
bool ProcessImages(const ToolOptions& o, int threads) {
  const size_t n = o.images.size();
  std::vector<std::unique_ptr<DetectedImage>> waiting(n);
  std::vector<char> ok(n, 0);
  std::mutex mutex;
  size_t next = 0;         // the image to report next
  bool reporting = false;  // a thread is reporting
  peaklet::ParallelFor(static_cast<int>(n), threads, [&](int i) {
    std::unique_ptr<DetectedImage> d = ReadAndDetect(o, static_cast<size_t>(i));
    std::unique_lock<std::mutex> lock(mutex);
    waiting[i] = std::move(d);
    if (reporting) return;  // the reporting thread will come to it
    reporting = true;
    while (next < n && waiting[next]) {
      std::unique_ptr<DetectedImage> current = std::move(waiting[next]);
      lock.unlock();
      ok[next] = Report(o, next, *current);
      current.reset();
      lock.lock();
      ++next;
    }
    reporting = false;
  });
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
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
  peaklet::setNumThreads(options.jobs);
  const int threads = OutputsMayBeInputs(options) ? 1 : peaklet::getNumThreads();
  return ProcessImages(options, threads) ? 0 : 1;
}
