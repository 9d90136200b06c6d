// A scope in which every pass grows sequentially over the whole image
// (SetTestSequential), the reference of the tiled passes; it ends with the
// scope, also when a test throws or a fatal assertion returns.
#ifndef PEAKLET_TESTS_SEQUENTIAL_PASSES_H
#define PEAKLET_TESTS_SEQUENTIAL_PASSES_H

#include "testHooks.h"

namespace peaklet_test {

struct SequentialPasses {
  SequentialPasses() { peaklet::SetTestSequential(true); }
  ~SequentialPasses() { peaklet::SetTestSequential(false); }
  SequentialPasses(const SequentialPasses&) = delete;
  SequentialPasses& operator=(const SequentialPasses&) = delete;
};

}  // namespace peaklet_test

#endif
