/*
 * Keeps a per-thread pointer to a cancel flag, which nested scopes replace and put back.
 */
#include "cancel.h"

namespace peaklet {

namespace {

thread_local const std::atomic<bool>* t_cancel = nullptr;

}  // namespace

const std::atomic<bool>* CancelFlag() {
  return t_cancel;
}

s_cancel_scope::s_cancel_scope(const std::atomic<bool>* flag) : before(t_cancel) {
  t_cancel = flag;
}

// Scopes must end in reverse order, on the thread that made them, or a stale flag pointer stays
// set.
s_cancel_scope::~s_cancel_scope() {
  t_cancel = before;
}

void ThrowCancelled() {
  throw PeakletCancelled();
}

}  // namespace peaklet
