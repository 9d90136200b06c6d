// The caller's mask of a detection, framed as the pass's image, and the
// finish of a masked pass.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "optThresh.h"
#include "pass.h"
#include "threads.h"

namespace peaklet {

namespace {

// A plain pointer: the mask belongs to the detection that set it.
thread_local const s_pass_mask* t_pass_mask = nullptr;

// The rows one task frames. The block count is rounded up, so 130 rows make (130 + 63) / 64 = 3
// blocks and the last one holds 2 rows.
const int MASK_ROWS_PER_TASK = 64;

}  // namespace

void FramePassMask(const unsigned char* mask, std::ptrdiff_t stride, int width, int height,
                   s_pass_mask& out, int threads) {
  const size_t cols = static_cast<size_t>(width) + 2;
  out.width = width;
  out.height = height;
  // Zeroing the whole buffer sets the frame to 0 and clears what a reused `out` held; the loop
  // below writes only inner pixels.
  out.inside.assign(cols * (static_cast<size_t>(height) + 2), 0);
  const int blocks = (height + MASK_ROWS_PER_TASK - 1) / MASK_ROWS_PER_TASK;
  ParallelFor(blocks, threads, [&](int b) {
    const int end = std::min(height, (b + 1) * MASK_ROWS_PER_TASK);
    for (int r = b * MASK_ROWS_PER_TASK; r < end; ++r) {
      const unsigned char* row = mask + r * stride;
      // Skips the frame's top row and left column: with width 10, cols is 12 and pixel (0, 0)
      // lands at index 13. Blocks write disjoint rows, so the tasks need no lock.
      unsigned char* framed = out.inside.data() + (r + 1) * cols + 1;
      int c = 0;
      // Whole words only while 8 bytes remain, so nothing past the row is read: width 10 takes one
      // word, then two single bytes. memcpy allows any alignment.
      for (; c + 8 <= width; c += 8) {
        uint64_t v;
        std::memcpy(&v, row + c, 8);
        v = NonzeroBytes(v);
        std::memcpy(framed + c, &v, 8);
      }
      for (; c < width; ++c) framed[c] = row[c] != 0;
    }
  });
}

std::string MaskSizeMismatch(int width, int height, int image_width, int image_height) {
  return "Mask of " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels for an image of " + std::to_string(image_width) + " x " +
         std::to_string(image_height) + " pixels.";
}

const s_pass_mask* PassMask() {
  return t_pass_mask;
}

// Scopes nest: each keeps the mask it replaced and puts it back, so they must end in reverse
// order, on the thread that made them.
s_pass_mask_scope::s_pass_mask_scope(const s_pass_mask* mask) : before(t_pass_mask) {
  t_pass_mask = mask;
}

s_pass_mask_scope::~s_pass_mask_scope() {
  t_pass_mask = before;
}

// Selection turns the histograms into running sums in place, so a record that already has
// thresholds is skipped: a second run would sum them again and append further thresholds.
void FinishMaskedPass(s_LL* regions, const s_thresh_par& par) {
  for (void* e = utls::FirstElmLL(regions); utls::IsElmLL(e); e = utls::NextElmLL(e)) {
    s_region* r = static_cast<s_region*>(e);
    if (!r->thresholds) FastSetOptThresholds4StableRegion(r, par);
  }
}

}  // namespace peaklet
