// peaklet: detects MSER regions in image files and writes them as text.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "options.h"
#include "outfile.h"
#include "peaklet.h"
#include "process.h"

namespace {

// Prints an image's messages and standard output; false when it failed.
bool Print(ImageReport& report) {
  fputs(report.messages.c_str(), stderr);
  const std::string& text = report.standard_output;
  errno = 0;
  if (!text.empty() &&
      (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0)) {
    fprintf(stderr, "peaklet: cannot write standard output: %s\n",
            errno != 0 ? strerror(errno) : "write error");
    report.ok = false;
  }
  return report.ok;
}

// Processes the images on up to `threads` threads. Each image's report is
// printed as soon as every image before it has been, by one thread at a
// time: standard output and standard error receive what one image after the
// other gives them. True when every image succeeded.
bool ProcessImages(const ToolOptions& options, int threads) {
  const size_t n = options.images.size();
  std::vector<std::unique_ptr<ImageReport>> waiting(n);
  std::vector<char> ok(n, 0);
  std::mutex mutex;
  size_t next = 0;        // the image to print next
  bool printing = false;  // a thread is printing
  peaklet::ParallelFor(static_cast<int>(n), threads, [&](int i) {
    auto report = std::make_unique<ImageReport>(ProcessImage(options, static_cast<size_t>(i)));
    std::unique_lock<std::mutex> lock(mutex);
    waiting[i] = std::move(report);
    if (printing) return;  // the printing thread will come to it
    printing = true;
    while (next < n && waiting[next]) {
      std::unique_ptr<ImageReport> current = std::move(waiting[next]);
      lock.unlock();
      ok[next] = Print(*current);
      current.reset();
      lock.lock();
      ++next;
    }
    printing = false;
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
  // Before any detection: an output that could not be written is known now.
  if (!PrepareOutputFolders(FilesToWrite(options), error)) {
    fprintf(stderr, "peaklet: %s\n", error.c_str());
    return 1;
  }
  // Images are detected at once unless one's output is another's input.
  peaklet::setNumThreads(options.jobs);
  const int threads = OutputsMayBeInputs(options) ? 1 : peaklet::getNumThreads();
  try {
    return ProcessImages(options, threads) ? 0 : 1;
  } catch (const std::bad_alloc&) {
    fprintf(stderr, "peaklet: out of memory\n");
    return 1;
  }
}
