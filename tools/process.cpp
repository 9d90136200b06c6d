/*
 * Takes an image from reading through detection to its written outputs, and runs many images at
 * once while handing on their reports in order. Detection runs once per image for all types; the
 * exports and the overlay then draw on that one result. Messages and standard output are collected
 * in an ImageReport instead of being printed, so images made at the same time do not mix.
 * ProcessInOrder passes the reports to its print callback strictly by index and holds back images
 * too far ahead of the printing.
 */
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "imageio.h"
#include "jsonout.h"
#include "outfile.h"
#include "overlay.h"
#include "peaklet.h"

namespace {

using peaklet::TypeRegions;

// Picks the representation detection fills, which must be the one ExportRegions reads for the
// format: oxford falls under the default because its export takes the runs.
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

std::string Trimmed(const char* text) {
  std::string s = text;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Reads errno, so it must come straight after the failed call, before anything that could change
// it.
bool WriteFailed(std::string& error) {
  error = errno != 0 ? strerror(errno) : "write error";
  return false;
}

// Writes one output file's content: the regions of `types` in the format.
bool ExportRegions(FILE* out, const ToolOptions& o, const ImageSummary& image,
                   const std::vector<TypeRegions*>& types, std::string& error) {
  // Clears what earlier calls left, so that WriteFailed cannot name an old error.
  errno = 0;
  if (o.format == FORMAT_JSON)
    return WriteJSON(out, image, std::vector<const TypeRegions*>(types.begin(), types.end()),
                     o.scale, error, o.params.nms_method == 4);
  if (o.format == FORMAT_OXFORD) {
    // Pointers into the detected regions, one entry per type in the order of the file; no region
    // is copied.
    std::vector<std::vector<peaklet::RLERegion>*> parts;
    for (TypeRegions* t : types) parts.push_back(&t->rle);
    const int status = peaklet::exportOxfordVectors(out, parts, o.scale);
    if (status == 0) return true;
    if (status != -2) return WriteFailed(error);
    error = "the ellipse of a region is not finite";
    return false;
  }
  // The remaining formats hold one type per file, as OutputFilesOf splits them, so only the first
  // entry is read.
  TypeRegions& t = *types[0];
  try {
    const int status =
        peaklet::exportNamed(out, FormatNameOf(o.format), t.boundary, t.rle, o.scale, error,
                             peaklet::region_types[t.type - 1].region_statistics);
    if (status == 0) return true;
    // Passes on `error` as exportNamed was given it; any other non-zero status is explained by
    // errno below.
    if (status == -2) return false;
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
  // The stream must be closed before `buffer` and `size` are read: only a flush or close brings
  // them up to date.
  if (fclose(memory) != 0 && ok) ok = WriteFailed(error);
  // Appended only on success, so a failed output leaves no partial content in `text`; earlier
  // outputs stay in front.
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
  // Adding both sizes gives the count whichever representation the format asked for.
  snprintf(line, sizeof line, "  type %2d %-18s: %6zu regions in %.3f s\n", t.type,
           peaklet::region_types[t.type - 1].name, t.boundary.size() + t.rle.size(), t.seconds);
  report.messages += line;
}

bool ReadImage(const ToolOptions& o, const std::string& path, imageio::Image& image,
               std::string& error) {
  if (path == "-") return imageio::ReadImageStream(stdin, image, error, o.bits16);
  return imageio::ReadImageFile(path, image, error, o.bits16);
}

// The --mask image of the image at `path`: grey, of the image's size.
bool ReadMask(const ToolOptions& o, const std::string& path, const imageio::Image& image,
              imageio::Image& mask, std::string& error) {
  // Type 0, as for the overlay: the pattern may hold {name} but no {type}.
  const std::string file = ExpandPath(o.mask, path, 0);
  if (!imageio::ReadImageFile(file, mask, error, o.bits16)) {
    error = "cannot read the mask " + Quoted(file) + ": " + error;
    return false;
  }
  if (mask.channels != 1) {
    error = "the mask " + Quoted(file) + " is a colour image; a mask is a grey image";
    return false;
  }
  // Detection gets the mask as a bare pointer without a size, so a mismatch has to be caught here.
  if (mask.width != image.width || mask.height != image.height) {
    error = "the mask " + Quoted(file) + " is " + std::to_string(mask.width) + " x " +
            std::to_string(mask.height) + " pixels, the image " + std::to_string(image.width) +
            " x " + std::to_string(image.height);
    return false;
  }
  return true;
}

bool Detect(const ToolOptions& o, const std::string& path, const imageio::Image& image,
            std::vector<TypeRegions>& detected, std::string& error) {
  peaklet::ImageView view;
  view.data = image.pixels.data();
  view.width = static_cast<int>(image.width);
  view.height = static_cast<int>(image.height);
  view.channels = static_cast<int>(image.channels);
  // Declared outside the condition because the view only points at its pixels, which must live
  // until detect returns.
  imageio::Image mask;
  if (!o.mask.empty()) {
    if (!ReadMask(o, path, image, mask, error)) return false;
    view.mask = mask.pixels.data();
  }
  view.use_roi = o.use_roi;
  view.roi = o.roi;
  try {
    peaklet::DetectSettings settings;
    settings.output = OutputOf(o.format);
    settings.octaves = o.octaves;
    detected = peaklet::detect(view, o.types, o.params, settings);
    return true;
  } catch (const std::bad_alloc&) {
    // Must be caught ahead of std::exception, its base class, which would turn it into an ordinary
    // detection error.
    throw;  // the image fails as out of memory
  } catch (const std::exception& e) {
    error = e.what();
  } catch (const utls::ConditionViolation& e) {
    error = Trimmed(e.what());
  }
  return false;
}

// The pointer leads into `detected` and holds only while that vector is unchanged; null when the
// type is not there.
TypeRegions* RegionsOf(std::vector<TypeRegions>& detected, int type) {
  for (TypeRegions& t : detected)
    if (t.type == type) return &t;
  return nullptr;
}

// Types are drawn in the order of `detected`, so where outlines cross, the later type's colour
// shows. Failures are added to the report and do not undo the region files already written.
void WriteOverlay(const ToolOptions& o, const std::string& path, const imageio::Image& image,
                  const std::vector<TypeRegions>& detected, ImageReport& report) {
  imageio::Image overlay = ColourCopy(image);
  const int width = OutlineWidth(overlay);
  for (const TypeRegions& t : detected) {
    DrawBoundaryOutlines(overlay, t.boundary, overlay_colours[t.type - 1], width);
    DrawRLEOutlines(overlay, t.rle, overlay_colours[t.type - 1], width);
  }
  const ContentWriter write = [&](FILE* f, std::string& e) {
    return imageio::WritePNGStream(f, overlay, e);
  };
  std::string error;
  if (o.overlay == "-") {  // like -o -: the picture goes to standard output
    if (!WriteToText(write, report.standard_output, error))
      Complain(report, "cannot write standard output: " + error);
    return;
  }
  const std::string target = ExpandPath(o.overlay, path, 0);
  if (!WriteFileAtomically(target, write, error))
    Complain(report, "cannot write " + Quoted(target) + ": " + error);
}

}  // namespace

// Builds the paths with the same OutputFilesOf and ExpandPath calls as the processing, so a change
// to how outputs are named must keep both in step. Standard output is left out, and repeated paths
// are kept.
std::vector<std::string> FilesToWrite(const ToolOptions& o) {
  std::vector<std::string> paths;
  for (const std::string& image : o.images) {
    for (const OutputFile& file : OutputFilesOf(o, image))
      if (!file.path.empty()) paths.push_back(file.path);
    if (!o.overlay.empty() && o.overlay != "-") paths.push_back(ExpandPath(o.overlay, image, 0));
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
    // The name is joined outside the fixed buffer, so a long path is not cut off.
    report.messages += SummaryName(path) + line;
  }
  std::vector<TypeRegions> detected;
  if (!Detect(o, path, image, detected, error)) {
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
    // The writer runs within this call, which is why it may capture the loop's locals by
    // reference.
    bool written = file.path.empty() ? WriteToText(write, report.standard_output, error)
                                     : WriteFileAtomically(file.path, write, error);
    if (!written) {
      Complain(report, "cannot write " +
                           (file.path.empty() ? "standard output" : Quoted(file.path)) + ": " +
                           error);
      // WriteAndClose falls back to errno only when the reason is empty; an old text would be
      // reported for the next file. The loop goes on, so one failed output does not stop the
      // others.
      error.clear();
    }
  }
  if (!o.overlay.empty()) WriteOverlay(o, path, image, detected, report);
  return report;
}

}  // namespace

// Turns an exception into a failed report. Messages and output collected up to then are lost with
// the inner report, and the new one holds only the complaint.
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

// Calls `make` for 0..n-1 on several threads and `print` for one report at a time, in index order.
// There is no separate printing thread: whichever worker finds nobody printing takes the job.
// `window` must be at least 1, or task 0 would wait for itself. The result is true when every
// print returned true, also for n = 0.
bool ProcessInOrder(size_t n, int threads, size_t window,
                    const std::function<ImageReport(size_t)>& make,
                    const std::function<bool(ImageReport&)>& print) {
  // A null entry means the report is not made yet, or already printed.
  std::vector<std::unique_ptr<ImageReport>> waiting(n);
  std::vector<char> ok(n, 0);
  std::mutex mutex;
  std::condition_variable printed;
  size_t next = 0;        // the report to print next
  bool printing = false;  // a thread is printing
  std::exception_ptr failure;
  peaklet::ParallelFor(static_cast<int>(n), threads, [&](int task) {
    const size_t i = static_cast<size_t>(task);
    {
      // Images start in order, so the one `window` places before this one
      // is made or being made: waiting for it to be printed cannot block.
      std::unique_lock<std::mutex> lock(mutex);
      // With window 4 and nothing printed, tasks 0 to 3 pass and task 4 waits until `next` is 1.
      // This bounds the finished reports held in memory when one early image is slow.
      printed.wait(lock, [&] { return i < next + window; });
    }
    std::unique_ptr<ImageReport> report;
    try {
      // Made without the lock, so the images really run side by side.
      report = std::make_unique<ImageReport>(make(i));
    } catch (...) {
      // The images after it still get printed; the first failure is
      // rethrown at the end.
      std::lock_guard<std::mutex> lock(mutex);
      if (!failure) failure = std::current_exception();
      report = std::make_unique<ImageReport>();
      // An empty failed report fills the place; without it the printing would stop at this index
      // and the waiting tasks would never wake.
      report->ok = false;
    }
    std::unique_lock<std::mutex> lock(mutex);
    waiting[i] = std::move(report);
    // No report is missed: it was stored under the lock, and the printing thread looks at the next
    // place under the same lock before it clears the flag.
    if (printing) return;  // the printing thread will come to it
    printing = true;
    // If 2, 0 and 1 finish in that order, the thread of 2 finds place 0 empty and leaves, that of
    // 0 prints 0, and that of 1 prints 1 and 2.
    while (next < n && waiting[next]) {
      std::unique_ptr<ImageReport> current = std::move(waiting[next]);
      // Unlocked so that other threads can store reports during slow output. `next` and `ok` stay
      // with this thread meanwhile, as `printing` keeps the others out.
      lock.unlock();
      ok[next] = print(*current);
      current.reset();
      lock.lock();
      // Advanced only after printing and freeing the report, so the window counts the one being
      // printed too.
      ++next;
      printed.notify_all();
    }
    printing = false;
  });
  // Reached when all tasks have ended, so the other images are already printed.
  if (failure) std::rethrow_exception(failure);
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}
