// Command line of the peaklet tool: options, their validation, and the
// output paths with their {name} and {type} placeholders.
#ifndef PEAKLET_TOOLS_OPTIONS_H
#define PEAKLET_TOOLS_OPTIONS_H

#include <string>
#include <vector>

#include "detect.h"
#include "imageio.h"
#include "libPeaklet.h"

enum OutputFormat {
  FORMAT_GF,
  FORMAT_BOUNDARY,
  FORMAT_RLE,
  FORMAT_AFF,
  FORMAT_ELL,
  FORMAT_OXFORD,
  FORMAT_JSON
};

// The range of --scale: every ellipse value of a region stays finite in it
// (second moments lie between 1/12 and the square of the image side).
const double MIN_SCALE = 1e-6;
const double MAX_SCALE = 1e6;

struct ToolOptions {
  std::vector<int> types{1, 2};  // region type ids 1..14
  OutputFormat format = FORMAT_GF;
  std::string output;   // empty or "-": standard output
  std::string overlay;  // empty: no overlay
  double scale = 1;
  imageio::Bits16 bits16 = imageio::Bits16::High;
  peaklet::PeakletParams params;
  bool quiet = false;
  int jobs = 0;          // images detected at once; 0: one per core
  std::string mask;      // empty: no mask; {name} allowed
  bool use_roi = false;  // detect within `roi` only
  peaklet::ImageRect roi;
  int octaves = 1;                  // pyramid levels per type (DetectSettings::octaves)
  std::vector<std::string> images;  // "-": standard input
};

// One output file (or standard output) of an image and the region types it
// holds, in order.
struct OutputFile {
  std::string path;  // empty: standard output
  std::vector<int> types;
};

enum ParseResult { PARSE_RUN, PARSE_HELP, PARSE_VERSION, PARSE_BAD_USAGE };

// Fills `options` from the arguments; on PARSE_BAD_USAGE `error` says why.
ParseResult ParseOptions(int argc, char** argv, ToolOptions& options, std::string& error);

// Refuses output paths that would receive more than one output (the files
// are compared: other spellings of a path, symbolic links and hard links
// included), outputs that would replace an input image, paths that can only
// name a folder, and outputs that cannot be told apart on standard output.
bool CheckOutputPaths(const ToolOptions& options, std::string& error);

bool WritesToStandardOutput(const ToolOptions& options);

// The name of `format` as --format takes it ("gf", "rle", ...).
const char* FormatNameOf(OutputFormat format);

// The outputs of one image: one per region type, or, for oxford without
// {type} in --output and for json, one for all types.
std::vector<OutputFile> OutputFilesOf(const ToolOptions& options, const std::string& image_path);

// True for '-' and the other names of standard input: /dev/stdin,
// /dev/fd/0, /proc/self/fd/0, and the pipe or terminal it reads.
bool ReadsStandardInput(const std::string& image);

// The file name of `path` without folder and extension; "stdin" for "-".
std::string ImageName(const std::string& path);

// How messages name an image: quoted, or "standard input".
std::string ShownImage(const std::string& path);

// How the summary line names an image: as it is, quoted when it holds a
// control character (a newline), or "standard input".
std::string SummaryName(const std::string& path);

// `text` in single quotes, as messages show paths and values; control
// characters as \n, \t, \r or \xHH, so that a message stays one line.
std::string Quoted(const std::string& text);

// `pattern` with {name} and {type} replaced (type 0: the overlay, which has
// no {type}).
std::string ExpandPath(const std::string& pattern, const std::string& image_path, int type);

void PrintHelp(FILE* out);

#endif
