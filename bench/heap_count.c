// Replacement of the C allocation functions that forwards to glibc's own
// allocator and, while counting is on, keeps the live and peak byte counts.
// C++ operator new and delete reach these through malloc and free. Blocks
// are counted by malloc_usable_size, so a block adds and removes the same
// amount whenever it was allocated.
#include "heap_count.h"

#include <stdlib.h>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)

#include <errno.h>
#include <malloc.h>
#include <stdatomic.h>

// The replacements call these glibc entry points, since calling malloc from malloc would never
// end. glibc declares them in no public header, so the prototypes stand here.
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* block);

static atomic_int counting;
static atomic_llong live_bytes;
static atomic_llong peak_bytes;

// The fetch-add returns the value from before the addition, so size is added once more: 100 live
// bytes plus a block of 40 give now = 140. A failed exchange reloads peak, so the loop ends as
// soon as another thread has stored 140 or more.
static void count_bytes(long long size) {
  long long now = atomic_fetch_add_explicit(&live_bytes, size, memory_order_relaxed) + size;
  long long peak = atomic_load_explicit(&peak_bytes, memory_order_relaxed);
  while (now > peak && !atomic_compare_exchange_weak_explicit(
                           &peak_bytes, &peak, now, memory_order_relaxed, memory_order_relaxed)) {
  }
}

static void count_allocated(void* block) {
  if (!block || !atomic_load_explicit(&counting, memory_order_relaxed)) return;
  count_bytes((long long)malloc_usable_size(block));
}

// Must run before the block goes back to glibc, because malloc_usable_size reads the block's own
// bookkeeping.
static void count_freed(void* block) {
  if (!block || !atomic_load_explicit(&counting, memory_order_relaxed)) return;
  atomic_fetch_sub_explicit(&live_bytes, (long long)malloc_usable_size(block),
                            memory_order_relaxed);
}

void* malloc(size_t size) {
  void* block = __libc_malloc(size);
  count_allocated(block);
  return block;
}

void* calloc(size_t count, size_t size) {
  void* block = __libc_calloc(count, size);
  count_allocated(block);
  return block;
}

void* realloc(void* block, size_t size) {
  // Read first, since the old block may be gone once __libc_realloc returns.
  long long old_size = block ? (long long)malloc_usable_size(block) : 0;
  void* moved = __libc_realloc(block, size);
  // Null with a nonzero size is a failure that leaves the old block alive, so the counts stay.
  // With size 0 glibc frees the block and returns null, and its bytes must come off.
  if (moved || size == 0) {
    if (atomic_load_explicit(&counting, memory_order_relaxed))
      atomic_fetch_sub_explicit(&live_bytes, old_size, memory_order_relaxed);
    count_allocated(moved);
  }
  return moved;
}

void free(void* block) {
  count_freed(block);
  __libc_free(block);
}

void* memalign(size_t alignment, size_t size) {
  void* block = __libc_memalign(alignment, size);
  count_allocated(block);
  return block;
}

void* aligned_alloc(size_t alignment, size_t size) {
  return memalign(alignment, size);
}

void* valloc(size_t size) {
  return memalign(4096, size);
}

void* pvalloc(size_t size) {
  return memalign(4096, (size + 4095) & ~(size_t)4095);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  // A power of two shares no bit with its predecessor: 16 & 15 is 0, while 24 & 23 is 16 and is
  // refused. The first test also rules out 0.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = memalign(alignment, size);
  if (!block && size != 0) return ENOMEM;
  *out = block;
  return 0;
}

int heap_count_available(void) {
  return 1;
}

void heap_count_start(void) {
  // Both counters are cleared before counting goes on, so no counted block is wiped out by the
  // reset.
  atomic_store(&live_bytes, 0);
  atomic_store(&peak_bytes, 0);
  atomic_store(&counting, 1);
}

void heap_count_stop(void) {
  // The totals stay readable after the stop, until the next start.
  atomic_store(&counting, 0);
}

long long heap_count_live(void) {
  return atomic_load(&live_bytes);
}

long long heap_count_peak(void) {
  return atomic_load(&peak_bytes);
}

void heap_count_add(long long bytes) {
  if (atomic_load_explicit(&counting, memory_order_relaxed)) count_bytes(bytes);
}

#else

int heap_count_available(void) {
  return 0;
}
void heap_count_start(void) {}
void heap_count_stop(void) {}
long long heap_count_live(void) {
  return 0;
}
long long heap_count_peak(void) {
  return 0;
}
void heap_count_add(long long bytes) {
  (void)bytes;
}

#endif
