// The tool's work on one image: read it, detect the regions of every
// requested type, write its outputs and its overlay. It reads nothing but
// its arguments (and the image), so that images can be processed apart from
// each other; what it has to say and what goes to standard output come back
// in the report, for the caller to print in image order.
#ifndef PEAKLET_TOOLS_PROCESS_H
#define PEAKLET_TOOLS_PROCESS_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "options.h"

struct ImageReport {
  bool ok = true;               // false: the image could not be read or detected, or an
                                // output not written
  std::string messages;         // lines for standard error, in order
  std::string standard_output;  // the outputs that go to standard output
};

ImageReport ProcessImage(const ToolOptions& options, size_t index);

// Every file the run will write: the outputs and overlays of all images
// (not standard output).
std::vector<std::string> FilesToWrite(const ToolOptions& options);

// Makes the reports of images 0 .. n - 1 with make(i) on up to `threads`
// threads and hands each to `print` as soon as every report before it has
// been printed, one print at a time, in image order. At most `window`
// reports are made or being made and not yet printed: an image starts once
// the report `window` places before it is printed, so that a slow image does
// not make the others pile up in memory behind it. True when every print
// returned true; an exception of make is rethrown after the others are
// printed.
bool ProcessInOrder(size_t n, int threads, size_t window,
                    const std::function<ImageReport(size_t)>& make,
                    const std::function<bool(ImageReport&)>& print);

#endif
