// peaklet: detects MSER regions in image files and writes them as text.
#include <cerrno>
#include <cstdio>
#include <cstring>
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

}  // namespace

int main(int argc, char** argv) {
  RemoveTemporaryFilesOnSignals();  // before any other thread starts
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
  peaklet::setNumThreads(options.jobs);
  const int threads = peaklet::getNumThreads();
  // What goes to standard output waits in memory for the images before it:
  // a few images ahead of the one printed next, no more.
  const size_t n = options.images.size();
  const bool standard_output = WritesToStandardOutput(options) || options.overlay == "-";
  const size_t window = standard_output ? 2 * static_cast<size_t>(threads) : n;
  try {
    return ProcessInOrder(
               n, threads, window, [&](size_t i) { return ProcessImage(options, i); }, Print)
               ? 0
               : 1;
  } catch (const std::bad_alloc&) {
    fprintf(stderr, "peaklet: out of memory\n");
    return 1;
  }
}
