// The tool's work on one image: read it, detect the regions of every
// requested type, write its outputs and its overlay. It reads nothing but
// its arguments (and the image), so that images can be processed apart from
// each other; what it has to say and what goes to standard output come back
// in the report, for the caller to print in image order.
#ifndef PEAKLET_TOOLS_PROCESS_H
#define PEAKLET_TOOLS_PROCESS_H

#include <cstddef>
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

// Every file the run will write: the outputs and overlays of all images.
std::vector<std::string> FilesToWrite(const ToolOptions& options);

#endif
