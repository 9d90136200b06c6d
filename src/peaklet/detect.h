// One call for a whole detection: the regions of every requested region type
// of a caller's image.
//
// Polarity: detection grows the pixels at or below a threshold, so a region
// is darker than its surroundings on the channel it was found on. The types
// that do not invert their channel (1, 3, 5, 7, 9, 11, 13) therefore find
// the regions darker than their surroundings, the inverted types (2, 4, ...,
// 14) the brighter ones; TypeRegions::bright says which. On an inverted type
// `threshold` is reported on the image's own scale (255 minus the level on
// the inverted channel), while `minimum_int` and `maximum_int` stay on the
// inverted channel.
//
// Each type's records equal those of the region drivers on the type's
// channel: RegionOutput::RLE as peakletRLERegions, Boundary as
// peakletBoundaryRegions, BoundaryEll as peakletBoundaryEllRegions, in the
// drivers' order (unsorted). Consecutive types on one channel share its
// conversion. detect attaches its own images: it requires that none is
// attached and leaves none attached.
//
// Threads (threads.h): with more than one thread the types are detected at
// once, each on a worker thread with a channel of its own (a copy where
// types share a conversion); the records, their order and the exception
// thrown are those of one thread. Called on one of peaklet's worker threads,
// detect runs on that thread alone.
//
// Refusals throw PeakletError with the reason before anything is attached:
// a null `data` for a non-empty image, a negative size, `channels` other than
// 1 or 3, a `stride` smaller than a row, a type id outside 1..14, a
// `mask_stride` smaller than a row of the mask, an ROI not within the image.
//
// Mask: with ImageView::mask, only the pixels whose mask byte is nonzero are
// detected. The regions are the 4-connected components of masked pixels at
// or below a level; a pixel outside the mask belongs to no region, is never
// sorted nor grown, and borders a region next to it as a frame pixel does
// (it counts in the region's perimeter and boundary). max_area stays a
// fraction of the whole image (of the ROI with one): whether a region is
// accepted does not depend on how much of the image is masked elsewhere, and
// an all-ones mask detects exactly what no mask does. The pass runs on the
// smallest rectangle holding the mask's inside pixels (the records are
// those of the whole image), unless the channels are kept; with
// replace_with_ext only a pixel whose cross is wholly inside changes.
//
// ROI: with ImageView::use_roi, the rectangle `roi` is detected as an image
// of its own (its size decides max_area and the tiling; the mask is read
// within it), and every coordinate of the records is moved into the full
// image's frame by MoveToImageFrame: runs, boundary points, centroids (the
// moments are central and do not change) and the root pixels' framed
// indices (those of the full image). TypeRegions::channel stays the ROI's.
#ifndef PEAKLET_DETECT_H
#define PEAKLET_DETECT_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

#include "libPeaklet.h"
#include "peakletTypes.h"

namespace peaklet {

enum class ChannelOrder { RGB, BGR };

// A caller's 8-bit image. Pixel (r, c) starts at data + r * stride +
// c * channels; a colour pixel's samples are interleaved in `order`. A grey
// image is detected on its grey values for every type, a colour image on
// the channel of each type (intensity (R + G + B) / 3, red-blue opponent,
// saturation or hue).
// A rectangle of an image: columns x .. x + width - 1 of rows y .. y + height - 1.
struct ImageRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Pixel (r, c) of a width x height mask is inside when data[r * stride + c]
// is nonzero; a null `data`: every pixel is.
struct MaskView {
  const unsigned char* data = nullptr;
  int width = 0, height = 0;
  std::ptrdiff_t stride = 0;  // 0: width
};

struct ImageView {
  const unsigned char* data = nullptr;
  int width = 0, height = 0;
  int channels = 1;           // 1 grey, 3 interleaved colour
  std::ptrdiff_t stride = 0;  // bytes from one row to the next; 0: width * channels
  ChannelOrder order = ChannelOrder::RGB;
  // The pixels to detect: width x height bytes, nonzero inside; null: all.
  const unsigned char* mask = nullptr;
  std::ptrdiff_t mask_stride = 0;  // bytes from one mask row to the next; 0: width
  // Detect only within `roi` (which must lie within the image).
  bool use_roi = false;
  ImageRect roi;
};

enum class RegionOutput { RLE, Boundary, BoundaryEll };

// The regions of one requested type.
struct TypeRegions {
  int type = 0;                          // region type id, 1..14
  bool bright = false;                   // the regions are brighter than their surroundings
  std::vector<RLERegion> rle;            // RegionOutput::RLE
  std::vector<BoundaryRegion> boundary;  // RegionOutput::Boundary and BoundaryEll

  // How the type ran, in seconds of get_time() (CPU time of the thread that
  // detected the type; stamps of different types may come from different
  // threads and are compared only within a type): from the type's start (the
  // release of the previous type's channel) to its region records, and the
  // stage stamps of its run. `fresh_channel` is false when the type re-used
  // the previous type's channel, `inverted_channel` when the type complemented
  // the channel it found (stats.t_invert is then its own).
  double seconds = 0;
  double t_begin = 0;
  PeakletStats stats;
  bool fresh_channel = false;
  bool inverted_channel = false;
  // With DetectSettings::keep_channels: the channel the type was detected
  // on, width x height bytes row after row (inverted for the bright types).
  std::vector<unsigned char> channel;
};

std::vector<TypeRegions> detect(const ImageView& image, const std::vector<int>& types = {1, 2},
                                const PeakletParams& params = PeakletParams(),
                                RegionOutput output = RegionOutput::RLE);

// ---- For hosts that convert the image themselves ---------------------------

struct DetectSettings {
  RegionOutput output = RegionOutput::RLE;
  bool find_regions = true;    // false: only convert, attach and invert each type's channel
  bool keep_channels = false;  // fill TypeRegions::channel
  int threads = 0;             // most threads for the call; 0: getNumThreads() (threads.h)
  // Cancels the call once it reads true (from any thread): the detection,
  // on every thread it uses, stops at its next check (between stages, and
  // within them between levels, regions and blocks of rows: a few
  // milliseconds) and throws PeakletCancelled, leaving nothing attached.
  // Null: the call cannot be cancelled.
  const std::atomic<bool>* cancel = nullptr;
  // The pixels to detect (see detect above), of the size of every channel
  // the converter makes (a pass on a channel of another size throws
  // PeakletError); no data: every pixel.
  MaskView mask;
  // Levels of the scale pyramid each type's channel is detected on
  // (pyramid.h): 1, the channel alone; more adds the levels that halve to
  // at least 16 x 16 pixels (a larger count gets the levels there are).
  // Every type's regions are those of level 0, then those of each coarser
  // level in the full image's frame without the ones that repeat a region
  // of a finer level (Region::octave says which). The ids of the coarse
  // regions continue those before them (an id is a record's position);
  // label and parent_label name regions of the same level. A type's
  // seconds add up its levels; its stats and channel are those of level 0.
  // A mask is halved with the levels (HalveMask in pyramid.h). Below 1:
  // PeakletError.
  int octaves = 1;
};

// Makes the framed channel image of a width x height image for a
// preprocessing code (preprocess.h); null when it cannot.
typedef std::function<BAry*(int preprocess)> ChannelConverter;

// detect() on an image that `convert` turns into channels; `grey` images are
// converted with code 0 for every type. A null channel throws PeakletError
// "Can't preprocess image.". With more than one thread `convert` is called
// on worker threads, for several types at once: it must be safe to call
// from any thread (and call no host function that must stay on the calling
// thread). `pixels`, the image's pixel count, decides how the threads are
// shared out; 0 (not known) runs several types at once whatever the size.
std::vector<TypeRegions> detectChannels(const ChannelConverter& convert, bool grey,
                                        const std::vector<int>& types, const PeakletParams& params,
                                        const DetectSettings& settings, double pixels = 0);

// detect() with the settings of detectChannels: the thread count of one
// call, the channels kept. The view is checked as by detect().
std::vector<TypeRegions> detect(const ImageView& image, const std::vector<int>& types,
                                const PeakletParams& params, const DetectSettings& settings);

// Moves the coordinates of records detected on the rectangle `roi` of an
// image `image_width` pixels wide into the image's frame (see ROI above):
// what detect does with ImageView::use_roi, for hosts that crop themselves.
void MoveToImageFrame(std::vector<TypeRegions>& types, RegionOutput output, const ImageRect& roi,
                      int image_width);

// Throws PeakletError unless `roi` lies within a width x height image.
void CheckImageRect(const ImageRect& roi, int width, int height);

// Throws PeakletError unless every id is a region type id 1..14.
void CheckRegionTypes(const std::vector<int>& types);

}  // namespace peaklet

#endif
