// Cancelling a detection (DetectSettings::cancel). detect sets the flag for
// the thread of its call, and the parallel loops hand it on to their worker
// threads (the passes of a call at once, the channel conversions); a pass
// takes it into its record where the pass is built (pass.h), and its stages
// read it there. A stage checks it between its levels, regions or blocks of rows,
// so that a cancelled detection stops within a few milliseconds and throws
// PeakletCancelled, releasing what it made as any failure does.
#ifndef PEAKLET_CANCEL_H
#define PEAKLET_CANCEL_H

#include <atomic>

#include "peakletTypes.h"

namespace peaklet {

// The flag of the detection running on this thread; null: it cannot be
// cancelled.
const std::atomic<bool>* CancelFlag();

// Makes `flag` this thread's flag for as long as it lives.
struct s_cancel_scope {
  explicit s_cancel_scope(const std::atomic<bool>* flag);
  ~s_cancel_scope();
  s_cancel_scope(const s_cancel_scope&) = delete;
  s_cancel_scope& operator=(const s_cancel_scope&) = delete;
  const std::atomic<bool>* before;
};

inline bool Cancelled(const std::atomic<bool>* flag) {
  return flag && flag->load(std::memory_order_relaxed);
}

[[noreturn]] void ThrowCancelled();

// Throws PeakletCancelled once `flag` is set.
inline void CheckCancelled(const std::atomic<bool>* flag) {
  if (__builtin_expect(Cancelled(flag), 0)) ThrowCancelled();
}

}  // namespace peaklet

#endif
