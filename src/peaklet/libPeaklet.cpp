// Detection state: attaching, inverting and releasing the image, and the
// stage timestamps.
#include "libPeaklet.h"

#include <cstdio>
#include <string>

#include "cancel.h"
#include "pass.h"
#include "preprocess.h"
#include "threads.h"

namespace peaklet {

// One set of state per thread carries a detection run from attach to cleanup. Attaching checks
// that no image is held, replaces extrema if asked, and only then stores the pointer, so a
// non-null g_preprocessed_image is what marks a run as open. Inversion works on that stored image,
// and PassOfThread gathers the state into the s_pass that the later stages take. Cleanup clears
// the pointer, which permits the next attach.
thread_local BAry* g_preprocessed_image = nullptr;
thread_local s_sortpixels g_preprocessed_pixels = {};
thread_local PeakletStats g_peaklet_stats;
thread_local int g_region_statistics = 0;
thread_local int g_cols = 0;

void RequireNothingAttached() {
  if (g_preprocessed_image)
    throw PeakletError("Preprocessed image already assigned. Missing call to peakletCleanup?");
}

namespace {

// A framed image has its first row and column at index -1, and its rows and cols count the frame
// on both sides. An image 640 pixels wide thus has cols 642, which is why mask sizes are compared
// with cols - 2 and rows - 2.
bool IsFramedImage(const BAry* image) {
  return image && image->data && image->row_ptr && image->first_row == -1 &&
         image->first_col == -1 && image->rows >= 2 && image->cols >= 2;
}

// `format` must take two doubles, the seconds and the percentage: 0.5 of a total of 2.0 prints as
// 0.5000 and 25.00.
void PrintStage(const char* format, double duration, double total) {
  std::printf(format, duration, 100.0 * duration / total);
}

// The detection's mask laid out as `image` (null without a mask). A mask
// of another size is refused.
const unsigned char* MaskOfImage(const BAry* image) {
  const s_pass_mask* mask = PassMask();
  if (!mask) return nullptr;
  if (mask->width != image->cols - 2 || mask->height != image->rows - 2)
    throw PeakletError(
        MaskSizeMismatch(mask->width, mask->height, image->cols - 2, image->rows - 2));
  return mask->inside.data();
}

}  // namespace

void RequireAttachedImage() {
  if (!g_preprocessed_image)
    throw PeakletError("No image attached. Missing call to peakletAttachImage?");
}

// Each stage lasts from the previous timestamp to its own, so the stamps must be taken in this
// order. t_invert is not printed: an inversion made after t_output_plus counts in the second
// polarity's region line.
void PeakletStats::DumpTimeStats(bool both) const {
  const double total = t_end - t_start;
  PrintStage("\nPreprocessing        : %.4f sec (%5.2f %%)\n", t_preprocess - t_start, total);
  PrintStage("Replace peaklet      : %.4f sec (%5.2f %%)\n", t_replace - t_preprocess, total);
  PrintStage("Histogram            : %.4f sec (%5.2f %%)\n", t_histogram - t_replace, total);
  PrintStage("Sort                 : %.4f sec (%5.2f %%)\n", t_sort - t_histogram, total);
  PrintStage("Peaklet and thresh + : %.4f sec (%5.2f %%)\n", t_regions_plus - t_sort, total);
  PrintStage("Output             + : %.4f sec (%5.2f %%)\n", t_output_plus - t_regions_plus, total);
  if (both) {
    PrintStage("Peaklet and thresh - : %.4f sec (%5.2f %%)\n", t_regions - t_output_plus, total);
    PrintStage("Output             - : %.4f sec (%5.2f %%)\n", t_output - t_regions, total);
  }
  std::printf("Total                : %.4f sec\n\n", total);
}

bool PreparePixels(const PeakletImage& image, const PeakletParams& params, BAry*& out) {
  if (image.channels == 1 && params.preprocess != 0)
    throw PeakletError("Preprocessing defined on one channel image!");
  if (image.channels == 3 && params.preprocess == 0)
    throw PeakletError("No preprocessing defined on three channel image!");
  if (image.channels != 1 && image.channels != 3)
    throw PeakletError("Unsupported number of colour channels!");
  CPreprocessRGBSeq().preprocess(image, params.preprocess, out);
  if (!out) throw PeakletError("Can't preprocess image.");
  g_peaklet_stats.t_preprocess = get_time();
  return true;
}

void HistoImage(const PeakletParams& params, BAry*& image, s_sortpixels& pixels) {
  (void)pixels;
  g_peaklet_stats.replaced_pixels = 0;
  // Set from the framed image, so it includes the two frame columns; PassOfThread later hands it
  // on as the pass's row length.
  g_cols = image->cols;
  if (params.replace_with_ext)
    g_peaklet_stats.replaced_pixels = ReplaceExtWithSecond(image, MaskOfImage(image));
  // Three stamps in a row: no histogram or sort is made here, so those two stages report next to
  // nothing.
  g_peaklet_stats.t_replace = get_time();
  g_peaklet_stats.t_histogram = get_time();
  g_peaklet_stats.t_sort = get_time();
}

void peakletPrepareImage(const PeakletParams& params, const PeakletImage& image) {
  g_peaklet_stats.t_start = get_time();
  RequireNothingAttached();
  BAry* prepared = nullptr;
  PreparePixels(image, params, prepared);
  try {
    HistoImage(params, prepared, g_preprocessed_pixels);
  } catch (...) {
    // Until it is stored in the state, the converted image belongs to this function; a mask of the
    // wrong size, for example, throws from HistoImage and would otherwise leak it.
    DestFramedImage(prepared);
    throw;
  }
  g_preprocessed_image = prepared;
  g_region_statistics = params.region_statistics;
}

void peakletAttachImage(const PeakletParams& params, BAry* image) {
  g_peaklet_stats.t_start = get_time();
  g_peaklet_stats.t_preprocess = get_time();
  RequireNothingAttached();
  if (!IsFramedImage(image)) throw PeakletError("Image to attach is not a framed byte image.");
  // A refused image stays the caller's: the state takes it only once its
  // extrema are replaced.
  HistoImage(params, image, g_preprocessed_pixels);
  g_preprocessed_image = image;
  g_region_statistics = params.region_statistics;
}

void peakletInvertImage() {
  RequireAttachedImage();
  InvertImageAndHistogram(g_preprocessed_image, g_preprocessed_pixels);
  g_peaklet_stats.t_invert = get_time();
}

void peakletCleanup(bool keep_image) {
  delete[] g_preprocessed_pixels.pixels;
  g_preprocessed_pixels.pixels = nullptr;
  // With keep_image the pointer is only forgotten, so the caller needs its own copy to free the
  // image later.
  if (!keep_image && g_preprocessed_image) DestFramedImage(g_preprocessed_image);
  g_preprocessed_image = nullptr;
  g_peaklet_stats.t_end = get_time();
}

s_pass PassOfThread(BAry* image) {
  s_pass pass;
  // A null `image` selects the attached one; if that is null too, the mask's size goes unchecked
  // below.
  pass.image = image ? image : g_preprocessed_image;
  pass.cols = g_cols;
  pass.par = g_thresh_params;
  pass.region_statistics = g_region_statistics;
  pass.pool = regionSuballocator;
  pass.threads = PassThreads();
  pass.cancel = CancelFlag();
  if (const s_pass_mask* mask = PassMask()) {
    const BAry* framed = pass.image;
    if (framed && (mask->width != framed->cols - 2 || mask->height != framed->rows - 2))
      throw PeakletError(
          MaskSizeMismatch(mask->width, mask->height, framed->cols - 2, framed->rows - 2));
    // Borrowed from the thread's mask, not copied: the mask must outlive the pass.
    pass.mask = mask->inside.data();
  }
  return pass;
}

PeakletStats* peakletStats() {
  return &g_peaklet_stats;
}

}  // namespace peaklet
