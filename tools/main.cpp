// peaklet: detects MSER regions in image files and writes them as text.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "options.h"
#include "outfile.h"
#include "peaklet.h"
#include "process.h"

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
  int status = 0;
  for (size_t i = 0; i < options.images.size(); ++i) {
    ImageReport report = ProcessImage(options, i);
    fputs(report.messages.c_str(), stderr);
    const std::string& text = report.standard_output;
    errno = 0;
    if (!text.empty() &&
        (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0)) {
      fprintf(stderr, "peaklet: cannot write standard output: %s\n",
              errno != 0 ? strerror(errno) : "write error");
      report.ok = false;
    }
    if (!report.ok) status = 1;
  }
  return status;
}
