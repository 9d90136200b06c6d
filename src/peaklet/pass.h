// One detection pass as its stages see it: the driver builds this record
// once and hands it to region growing, threshold selection, the boundaries
// and the output, which read nothing of the thread's detection state.
//
// The detection state (g_preprocessed_image, g_cols, g_region_statistics,
// g_thresh_params, regionSuballocator, PassThreads) stays what the attach
// interface sets and the legacy stage entries (GetPeaklet(image, ...),
// RegionBoundaries(image, ...), OutputRLEAndEll(regions, ...)) read: they
// build a pass from it once (PassOfThread) and run the stage on that.
#ifndef PEAKLET_PASS_H
#define PEAKLET_PASS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "getPeaklet.h"

namespace peaklet {

struct s_pass {
  BAry* image = nullptr;                      // the channel, framed, as detection sees it
  int cols = 0;                               // its row length with the frame
  s_thresh_par par = {};                      // selection parameters; par.invert: the polarity
  int region_statistics = 0;                  // record size and the statistics pair of the output
  s_suballocator* pool = nullptr;             // where the pass's records come from
  int threads = 1;                            // threads for the pass's own stages
  const std::atomic<bool>* cancel = nullptr;  // once set, the stages stop (cancel.h)
  // The pixels detected, one byte per byte of `image` at the same index:
  // nonzero inside the caller's mask, 0 outside it and on the frame. Null:
  // every pixel. Outside pixels are never processed: they stay waiting
  // cells to the growing, frame marks to the boundaries.
  const unsigned char* mask = nullptr;
};

// A caller's mask in the layout of a framed image of its size.
struct s_pass_mask {
  std::vector<unsigned char> inside;  // (height + 2) x (width + 2)
  int width = 0, height = 0;
  // The pixel count max_area is a fraction of, when the channels are a
  // rectangle cut from a larger image around the mask; 0: the channel's.
  long image_pixels = 0;
};

// Each byte of `v`, eight mask bytes read as one word: 1 when nonzero,
// else 0.
inline uint64_t NonzeroBytes(uint64_t v) {
  const uint64_t low7 = 0x7f7f7f7f7f7f7f7full;
  return ((((v & low7) + low7) | v) >> 7) & 0x0101010101010101ull;
}

// The refusal of a width x height mask on an image_width x image_height
// channel.
std::string MaskSizeMismatch(int width, int height, int image_width, int image_height);

// Pixel (r, c) of a width x height mask is inside when
// mask[r * stride + c] is nonzero. The rows are framed on up to `threads`
// threads.
void FramePassMask(const unsigned char* mask, std::ptrdiff_t stride, int width, int height,
                   s_pass_mask& out, int threads = 1);

// The mask of the detection running on this thread, or null.
const s_pass_mask* PassMask();

// Makes `mask` this thread's mask for as long as it lives.
struct s_pass_mask_scope {
  explicit s_pass_mask_scope(const s_pass_mask* mask);
  ~s_pass_mask_scope();
  s_pass_mask_scope(const s_pass_mask_scope&) = delete;
  s_pass_mask_scope& operator=(const s_pass_mask_scope&) = delete;
  const s_pass_mask* before;
};

// The finish of a masked pass: the masked pixels may form several
// components at the last level, each with its record (if it reached P) still
// alive in the list, without thresholds; each has them selected, as the last
// region of an unmasked pass has.
void FinishMaskedPass(s_LL* regions, const s_thresh_par& par);

// The pass the thread's state describes: the attached image (or `image`
// when given), g_cols, g_thresh_params, g_region_statistics,
// regionSuballocator, PassThreads(), the detection's CancelFlag() and
// PassMask() (PeakletError when it is not the image's size).
s_pass PassOfThread(BAry* image = nullptr);

// A record pool for the records of a statistics level (RegionRecordSize),
// and its release.
s_suballocator* NewRegionPool(int region_statistics);
void DestRegionPool(s_suballocator*& pool);

}  // namespace peaklet

#endif
