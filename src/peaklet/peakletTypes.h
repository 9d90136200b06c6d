// Records shared by every stage of the detection library: the detection
// parameters, a caller's interleaved image, the stage timestamps, and the
// exceptions that report a refused or cancelled call.
#ifndef PEAKLET_PEAKLETTYPES_H
#define PEAKLET_PEAKLETTYPES_H

#include <stdexcept>
#include <string>

#include "utls/ary.h"

namespace peaklet {

using utls::BAry;

// Detection parameters. A default-constructed record holds the defaults.
struct PeakletParams {
  bool relative = false;          // min_margin is a percentage
  int preprocess = 0;             // preprocessing type code (0: none, one-channel images)
  int min_size = 30;              // smallest accepted region, in pixels
  double max_area = 0.01;         // largest accepted region, fraction of the pixel count
  double min_margin = 10.0;       // levels a region must persist to be stable
  double min_areadiff = 0.2;      // relative area difference for threshold suppression
  int region_statistics = 0;      // region statistics level 0, 1 or 2+
  int verbose_level = 0;          // > 0: top-level drivers print the timing table
  bool replace_with_ext = false;  // replace strict local extrema before detection
  int stability_method = 0;       // stability criterion 0..3
  int nms_method = 0;             // threshold selection method 0..4
  bool suppress_multiple_thresholds = true;
  // Area-variation stability (nms_method 4): the level step, the largest
  // variation and the smallest relative area difference of nested regions.
  int delta = 5;
  double max_variation = 0.25;
  double min_diversity = 0.2;
};

// A caller's image: width x height pixels row by row without gaps, `channels`
// interleaved 8-bit samples per pixel (red, green, blue for three channels).
struct PeakletImage {
  unsigned int width;
  unsigned int height;
  unsigned int channels;
  const unsigned char* data;
};

// Stage timestamps of the current detection run, in seconds of get_time():
// CPU time of the thread that took them. A stamp's difference to a stamp of
// the same thread is the CPU time spent in between; stamps of different
// threads are not comparable.
struct PeakletStats {
  int replaced_pixels = 0;
  double t_start = 0;
  double t_preprocess = 0;
  double t_replace = 0;
  double t_histogram = 0;
  double t_sort = 0;
  double t_regions_plus = 0;
  double t_output_plus = 0;
  double t_invert = 0;
  double t_regions = 0;
  double t_output = 0;
  double t_end = 0;

  // Prints the stage timing table to standard output; `both` adds the lines
  // of the second (inverted) pass.
  void DumpTimeStats(bool both) const;
};

// A call the library refuses: a broken calling order (attaching twice) or an
// image that cannot be processed with the given settings. what() is the
// reason, for example "Preprocessed image already assigned. Missing call to
// peakletCleanup?". A refused call leaves no image attached that it attached
// itself and changes nothing but the stage timestamps taken before the check.
class PeakletError : public std::runtime_error {
 public:
  explicit PeakletError(const std::string& message) : std::runtime_error(message) {}
};

// A detection stopped because its DetectSettings::cancel flag was set;
// what() is "Detection cancelled.". Like any failure of a detection it
// leaves nothing attached.
class PeakletCancelled : public PeakletError {
 public:
  PeakletCancelled() : PeakletError("Detection cancelled.") {}
};

}  // namespace peaklet

#endif
