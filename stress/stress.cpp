// Stress runs of whole detections on large hostile images: a 64-megapixel
// photograph, a constant image, a one-pixel checkerboard and uniform noise
// (very many tiny regions), every region type, and the extreme parameters;
// and the contours of a page of text, whose background has thousands of
// holes.
//
// Each case runs in a child process of its own. The child builds the image,
// resets its peak resident memory, detects both polarities, and reports the
// time, the region count and the peak memory beyond the image and the
// output. A sample of the regions is then checked against brute force
// (tests/region_checks.h).
//
//   peaklet_stress [--threads N] PHOTO [CASE...]
//                                      PHOTO: a PNG/JPEG/PNM photograph to
//                                      upscale; CASEs: names to run (all);
//                                      N: setNumThreads(N) (default 0, all
//                                      cores)
// Exit status 0 when every case ran, passed its checks and stayed within
// MEMORY_BOUND bytes per pixel (and THREAD_HEAP_BYTES per thread beyond the
// first), and the contours of a region held no more than ContourBound; 1
// otherwise.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "imageio.h"
#include "peaklet.h"
#include "support/region_checks.h"

using namespace peaklet;

namespace {

// Memory beyond the image and the output: 24 bytes per pixel, plus what the
// detection keeps of each reported region until the output is built: its
// record with list header once, and per reported threshold its list element
// and crack list (allocation overhead included).
const double MEMORY_BOUND = 24.0;
// What the heap of each further thread of a pass (its allocator arena, its
// stack) may keep resident beyond the detection's own blocks: the tiled
// growing spreads the records over the threads' heaps.
const double THREAD_HEAP_BYTES = 1 << 20;
const double KEPT_RECORD_BYTES = RegionRecordSize(0) + utls::LL_HEADER_SIZE;
const double KEPT_THRESHOLD_BYTES = 384;
const size_t CHECKED_REGIONS = 60;  // per polarity, spread over the output

struct Picture {
  unsigned width = 0, height = 0, channels = 1;
  std::vector<unsigned char> data;
  PeakletImage view() const { return {width, height, channels, data.data()}; }
};

// Bilinear upscaling of a photograph to width x height.
Picture Upscale(const imageio::Image& photo, unsigned width, unsigned height) {
  Picture p{width, height, photo.channels, {}};
  p.data.resize(size_t(width) * height * photo.channels);
  double sx = double(photo.width - 1) / (width - 1), sy = double(photo.height - 1) / (height - 1);
  for (unsigned r = 0; r < height; ++r) {
    double y = r * sy;
    unsigned y0 = static_cast<unsigned>(y), y1 = std::min(y0 + 1, photo.height - 1);
    double fy = y - y0;
    for (unsigned c = 0; c < width; ++c) {
      double x = c * sx;
      unsigned x0 = static_cast<unsigned>(x), x1 = std::min(x0 + 1, photo.width - 1);
      double fx = x - x0;
      for (unsigned s = 0; s < photo.channels; ++s) {
        auto at = [&](unsigned yy, unsigned xx) {
          return photo.pixels[(size_t(yy) * photo.width + xx) * photo.channels + s];
        };
        double v = (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x1)) +
                   fy * ((1 - fx) * at(y1, x0) + fx * at(y1, x1));
        p.data[(size_t(r) * width + c) * photo.channels + s] =
            static_cast<unsigned char>(std::lround(v));
      }
    }
  }
  return p;
}

Picture Synthetic(unsigned width, unsigned height,
                  const std::function<unsigned char(unsigned, unsigned)>& level) {
  Picture p{width, height, 1, {}};
  p.data.resize(size_t(width) * height);
  for (unsigned r = 0; r < height; ++r)
    for (unsigned c = 0; c < width; ++c) p.data[size_t(r) * width + c] = level(r, c);
  return p;
}

Picture Noise(unsigned width, unsigned height) {
  std::mt19937 rng(12345);
  return Synthetic(width, height, [&rng](unsigned, unsigned) { return rng() & 255; });
}

// A white page of 30 lines of 74 dark glyphs each (rings, bars and open
// rings of 20 x 28 pixels): with max_area 1 its background is one bright
// region with 2220 holes.
Picture TextPage() {
  const unsigned width = 2480, height = 3508;
  Picture p = Synthetic(width, height, [](unsigned, unsigned) { return 255; });
  for (unsigned line = 0; line < 30; ++line)
    for (unsigned k = 0; k < 74; ++k) {
      const unsigned top = 150 + line * 110, left = 60 + k * 32, shape = (line + k) % 3;
      for (unsigned r = 0; r < 28; ++r)
        for (unsigned c = 0; c < 20; ++c) {
          const bool stroke = r < 3 || r >= 25 || c < 3 || c >= 17;
          const bool ink = shape == 0   ? stroke
                           : shape == 1 ? c >= 8 && c < 12
                                        : stroke && !(c >= 17 && r >= 10 && r < 18);
          if (ink) p.data[size_t(top + r) * width + left + c] = 20;
        }
    }
  return p;
}

enum Output { RLE_OUTPUT, BOUNDARY_OUTPUT };

struct Case {
  std::string name;
  std::function<Picture(const imageio::Image&)> picture;
  std::function<void(PeakletParams&)> params;
  std::vector<int> types;  // region type ids; 1, 2 by default
  Output output = RLE_OUTPUT;
  bool contours = false;  // also trace every boundary region's contours
};

void SmallestRegions(PeakletParams& p) {
  p.min_size = 0, p.max_area = 1.0, p.min_margin = 0.5;
}

std::vector<Case> Cases() {
  const unsigned W64 = 9260, H64 = 6916;  // 64.04 million pixels
  auto photo64 = [=](const imageio::Image& photo) { return Upscale(photo, W64, H64); };
  auto photo16 = [](const imageio::Image& photo) { return Upscale(photo, 4630, 3458); };
  auto constant = [](const imageio::Image&) {
    return Synthetic(4096, 4096, [](unsigned, unsigned) { return 128; });
  };
  auto checker = [](const imageio::Image&) {
    return Synthetic(4096, 4096, [](unsigned r, unsigned c) { return (r + c) % 2 ? 255 : 0; });
  };
  auto checker2 = [](const imageio::Image&) {
    return Synthetic(4096, 4096,
                     [](unsigned r, unsigned c) { return (r / 2 + c / 2) % 2 ? 101 : 100; });
  };
  auto noise = [](const imageio::Image&) { return Noise(4096, 4096); };
  auto noise4 = [](const imageio::Image&) { return Noise(2048, 2048); };
  auto noise1 = [](const imageio::Image&) { return Noise(1024, 1024); };
  auto checker2x2_1 = [](const imageio::Image&) {
    return Synthetic(1024, 1024,
                     [](unsigned r, unsigned c) { return (r / 2 + c / 2) % 2 ? 101 : 100; });
  };
  auto keep = [](PeakletParams&) {};
  auto page = [](const imageio::Image&) { return TextPage(); };
  std::vector<int> all_types;
  for (int t = 1; t <= REGION_TYPE_COUNT; ++t) all_types.push_back(t);
  return {
      {"photo-64mp", photo64, keep, {1, 2}},
      {"photo-64mp-boundary", photo64, keep, {1, 2}, BOUNDARY_OUTPUT},
      {"photo-64mp-smallest", photo64, SmallestRegions, {1, 2}},
      {"photo-16mp-all-types", photo16, keep, all_types},
      {"photo-16mp-smallest", photo16, SmallestRegions, {1, 2}},
      {"photo-16mp-min-margin-1.5",
       photo16,
       [](PeakletParams& p) { p.min_margin = 1.5, p.max_area = 1.0; },
       {1, 2}},
      {"constant-16mp", constant, keep, {1, 2}},
      {"constant-16mp-smallest", constant, SmallestRegions, {1, 2}},
      {"checker-16mp", checker, keep, {1, 2}},
      {"checker-16mp-smallest", checker, SmallestRegions, {1, 2}},
      {"checker2x2-16mp-smallest", checker2, SmallestRegions, {1, 2}},
      {"noise-16mp", noise, keep, {1, 2}},
      {"noise-16mp-min-size-0", noise, SmallestRegions, {1, 2}},
      {"noise-16mp-min-size-1",
       noise,
       [](PeakletParams& p) { p.min_size = 1, p.max_area = 1.0, p.min_margin = 1.5; },
       {1, 2}},
      {"noise-1mp-min-size-0", noise1, SmallestRegions, {1, 2}},
      {"checker2x2-1mp-smallest", checker2x2_1, SmallestRegions, {1, 2}},
      {"noise-4mp-all-criteria",
       noise4,
       [](PeakletParams& p) { p.min_size = 0, p.max_area = 1.0, p.min_margin = 0.5; },
       {1, 2, 9, 10, 11, 12, 13, 14}},
      {"text-page-contours",
       page,
       [](PeakletParams& p) { p.max_area = 1.0; },
       {1, 2},
       BOUNDARY_OUTPUT,
       true},
  };
}

long StatusKiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') value = std::atol(line + n + 1);
  std::fclose(f);
  return value;
}

bool ResetPeak() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

struct Result {
  size_t regions = 0;
  size_t records = 0;       // most kept records of one pass: distinct reported labels
  size_t most_regions = 0;  // most reported regions of one pass
  double seconds = 0;
  double peak_mib = 0;    // peak resident memory beyond the image
  double output_mib = 0;  // the region vectors and their contents
  size_t checked = 0;
  std::string error;
  // The contours of one region at a time, as the json output and the Python
  // package trace them: the most heap they held, and its bound.
  double contour_mib = 0;
  double contour_bound_mib = 0;
  size_t most_holes = 0;
};

template <class R>
size_t DistinctLabels(const std::vector<R>& regions) {
  std::vector<int> labels;
  for (const R& r : regions) labels.push_back(r.label);
  std::sort(labels.begin(), labels.end());
  return std::unique(labels.begin(), labels.end()) - labels.begin();
}

template <class R>
size_t OutputBytes(const std::vector<R>& regions) {
  size_t bytes = regions.capacity() * sizeof(R);
  for (const R& r : regions) {
    if constexpr (std::is_same_v<R, RLERegion>)
      bytes += r.rle.capacity() * sizeof(RLEItem);
    else
      bytes += r.extboundary.capacity() * sizeof(BoundaryPoint);
  }
  return bytes;
}

// Checks a spread sample of the regions against brute force.
template <class R>
std::string CheckSample(const region_checks::Channel& channel, const std::vector<R>& regions,
                        bool inverted, size_t& checked) {
  if (regions.empty()) return "";
  size_t step = std::max<size_t>(1, regions.size() / CHECKED_REGIONS);
  for (size_t i = 0; i < regions.size(); i += step, ++checked) {
    std::string error;
    if constexpr (std::is_same_v<R, RLERegion>)
      error = region_checks::CheckRLERegion(channel, regions[i], inverted);
    else
      error = region_checks::CheckBoundaryRegion(channel, regions[i], inverted, true);
    if (!error.empty()) return error;
  }
  return "";
}

struct TypeRegions {
  const s_region_type* type;
  std::vector<RLERegion> rle;
  std::vector<BoundaryRegion> boundary;
};

double HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

// Traces the contours of every boundary region, one region at a time, and
// records the most heap they held with their count bitmap. A region's
// contours need about its boundary's points (the outer contour reserves
// them once, a hole doubles its room as it grows), and its bitmap one byte
// per cell of its window; a megabyte covers the allocator's rounding.
void TraceContours(const std::vector<TypeRegions>& found, Result& result) {
  const double base = HeapInUse();
  double most = 0, window_cells = 0, points_bytes = 0;
  for (const TypeRegions& t : found)
    for (const BoundaryRegion& r : t.boundary) {
      std::vector<BoundaryPoint> outer;
      std::vector<Hole> holes;
      if (!RegionContours(r.extboundary, outer, holes)) {
        result.error = "a contour does not close";
        return;
      }
      most = std::max(most, HeapInUse() - base);
      int r0 = INT_MAX, r1 = INT_MIN, c0 = INT_MAX, c1 = INT_MIN;
      for (const BoundaryPoint& p : r.extboundary) {
        r0 = std::min(r0, p.row), r1 = std::max(r1, p.row);
        c0 = std::min(c0, p.col), c1 = std::max(c1, p.col);
      }
      window_cells = std::max(window_cells, double(r1 - r0 + 1) * (c1 - c0 + 1));
      points_bytes = std::max(
          points_bytes, 3.0 * sizeof(BoundaryPoint) * r.extboundary.size() + 128.0 * holes.size());
      result.most_holes = std::max(result.most_holes, holes.size());
    }
  result.contour_mib = most / 1048576.0;
  result.contour_bound_mib = (window_cells + points_bytes + 1048576.0) / 1048576.0;
}

// Detects the case's types the way the tool and the MATLAB function do: one
// attach per channel, inverted in place for the dark regions.
Result RunCase(const Case& c, const Picture& picture) {
  Result result;
  std::vector<TypeRegions> found;
  long base_kib = StatusKiB("VmRSS");
  if (!ResetPeak()) {
    result.error = "cannot reset the peak memory (/proc/self/clear_refs)";
    return result;
  }
  auto start = std::chrono::steady_clock::now();
  int attached = -1;
  bool inverted = false;
  for (int id : c.types) {
    const s_region_type& type = region_types[id - 1];
    PeakletParams params;
    c.params(params);
    params.stability_method = type.stability_method;
    params.preprocess = picture.channels == 1 ? 0 : type.preprocess;
    if (params.preprocess != attached) {
      peakletCleanup(false);
      peakletPrepareImage(params, picture.view());
      attached = params.preprocess;
      inverted = false;
    }
    if (inverted != (type.invert == 1)) {
      peakletInvertImage();
      inverted = !inverted;
    }
    found.push_back({&type, {}, {}});
    if (c.output == RLE_OUTPUT)
      peakletRLERegions(params, inverted, found.back().rle);
    else
      peakletBoundaryEllRegions(params, inverted, found.back().boundary);
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long peak_kib = StatusKiB("VmHWM");
  size_t output = 0;
  for (const TypeRegions& t : found) {
    output += OutputBytes(t.rle) + OutputBytes(t.boundary);
    result.regions += t.rle.size() + t.boundary.size();
    result.records =
        std::max(result.records, std::max(DistinctLabels(t.rle), DistinctLabels(t.boundary)));
    result.most_regions = std::max(result.most_regions, t.rle.size() + t.boundary.size());
  }
  result.peak_mib = (peak_kib - base_kib) / 1024.0;
  result.output_mib = output / 1048576.0;
  if (c.contours) TraceContours(found, result);

  // The sample checks need the channel of each type: the attached one for
  // the last channel, otherwise attached anew.
  peakletCleanup(false);
  attached = -1;
  for (const TypeRegions& t : found) {
    PeakletParams params;
    c.params(params);
    params.preprocess = picture.channels == 1 ? 0 : t.type->preprocess;
    peakletPrepareImage(params, picture.view());
    if (t.type->invert) peakletInvertImage();
    region_checks::Channel channel = region_checks::AttachedChannel();
    peakletCleanup(false);
    bool dark = t.type->invert == 1;
    result.error = CheckSample(channel, t.rle, dark, result.checked);
    if (result.error.empty()) result.error = CheckSample(channel, t.boundary, dark, result.checked);
    if (!result.error.empty()) {
      result.error = std::string(t.type->name) + ": " + result.error;
      break;
    }
  }
  return result;
}

// Runs one case in a child process; false when it crashed or failed.
bool RunInChild(const Case& c, const imageio::Image& photo) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(pipe_fds[0]);
    Result r;
    try {
      Picture picture = c.picture(photo);
      r = RunCase(c, picture);
      double pixels = double(picture.width) * picture.height;
      double extra = (r.peak_mib - r.output_mib) * 1048576.0 / pixels;
      double bound =
          MEMORY_BOUND + (peaklet::getNumThreads() - 1) * THREAD_HEAP_BYTES / pixels +
          (r.records * KEPT_RECORD_BYTES + r.most_regions * KEPT_THRESHOLD_BYTES) / pixels;
      char line[512];
      std::snprintf(line, sizeof line, "%-28s %6.1f %9zu %8.2f %9.1f %9.1f %8.2f %8.2f %4zu %s\n",
                    c.name.c_str(), pixels / 1e6, r.regions, r.seconds, r.peak_mib, r.output_mib,
                    extra, bound, r.checked, r.error.empty() ? "ok" : r.error.c_str());
      std::string text = line;
      if (c.contours) {
        std::snprintf(line, sizeof line,
                      "  contours, one region at a time: %.1f MiB of heap at most (bound %.1f "
                      "MiB), %zu holes in a region\n",
                      r.contour_mib, r.contour_bound_mib, r.most_holes);
        text += line;
      }
      ssize_t written = write(pipe_fds[1], text.data(), text.size());
      _exit(written > 0 && r.error.empty() && extra <= bound && r.contour_mib <= r.contour_bound_mib
                ? 0
                : 1);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", c.name.c_str(), e.what());
      _exit(1);
    }
  }
  close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status))
    std::printf("%-28s crashed with signal %d\n", c.name.c_str(), WTERMSIG(status));
  else if (text.empty())
    std::printf("%-28s failed (exit status %d)\n", c.name.c_str(), WEXITSTATUS(status));
  else
    std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 0;
  if (argc > 2 && std::strcmp(argv[1], "--threads") == 0) {
    threads = std::atoi(argv[2]);
    argc -= 2;
    argv += 2;
  }
  if (argc < 2 || threads < 0) {
    std::fprintf(stderr, "usage: peaklet_stress [--threads N] PHOTO [CASE...]\n");
    return 2;
  }
  peaklet::setNumThreads(threads);
  imageio::Image photo;
  std::string error;
  if (!imageio::ReadImageFile(argv[1], photo, error)) {
    std::fprintf(stderr, "peaklet_stress: cannot read %s: %s\n", argv[1], error.c_str());
    return 2;
  }
  std::printf(
      "Peak memory beyond the image; extra = (peak - output) per pixel; bound = %.0f B/px\n"
      "plus, for the most of one pass, %.0f bytes per region record kept until the output\n"
      "and %.0f bytes per reported threshold (its list element and crack list); %d threads,\n"
      "each beyond the first with %.0f MiB for its heap.\n",
      MEMORY_BOUND, KEPT_RECORD_BYTES, KEPT_THRESHOLD_BYTES, peaklet::getNumThreads(),
      THREAD_HEAP_BYTES / 1048576);
  std::printf("%-28s %6s %9s %8s %9s %9s %8s %8s %4s %s\n", "case", "MP", "regions", "time s",
              "peak MiB", "out MiB", "extra/px", "bound/px", "chk", "checks");
  bool ok = true;
  for (const Case& c : Cases()) {
    bool wanted = argc == 2;
    for (int i = 2; i < argc; ++i) wanted |= c.name == argv[i];
    if (wanted) ok &= RunInChild(c, photo);
  }
  return ok ? 0 : 1;
}
