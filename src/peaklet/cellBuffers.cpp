// The thread's buffer of label cells (cellBuffers.h).
#include "cellBuffers.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "testHooks.h"
#include "threads.h"

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#define PEAKLET_THREAD_END_RELEASE 1
#endif

namespace peaklet {

using utls::Ary;

namespace {

const size_t HUGE_PAGE_BYTES = size_t{2} << 20;
// Smaller arrays stay within what the small pages' translation cache covers.
const size_t HUGE_PAGE_ARRAY_BYTES = size_t{8} << 20;

// A plain record: a thread_local with a destructor would keep a loaded
// module (a MEX file) from ever being unloaded. The thread's end frees the
// buffer through a thread-specific key instead.
struct s_cell_buffer {
  void* data = nullptr;
  size_t bytes = 0;
  bool in_use = false;
};

thread_local s_cell_buffer t_buffer;

std::atomic<void (*)(size_t)> g_take_hook{nullptr};

#ifdef PEAKLET_THREAD_END_RELEASE
void FreeAtThreadEnd(void* data) {
  t_buffer = s_cell_buffer();
  std::free(data);
}

// The key whose value is the thread's buffer. Deleted when the library is
// unloaded, so that no thread ending later calls into unloaded code.
struct s_thread_end_key {
  pthread_key_t key;
  bool made;
  s_thread_end_key() { made = pthread_key_create(&key, FreeAtThreadEnd) == 0; }
  ~s_thread_end_key() {
    s_cell_buffer& buffer = t_buffer;
    if (!buffer.in_use) {
      std::free(buffer.data);
      buffer = s_cell_buffer();
    }
    if (made) pthread_key_delete(key);
    made = false;
  }
};

s_thread_end_key& ThreadEndKey() {
  static s_thread_end_key key;
  return key;
}
#endif

void NoteBuffer(void* data) {
#ifdef PEAKLET_THREAD_END_RELEASE
  s_thread_end_key& key = ThreadEndKey();
  if (key.made) pthread_setspecific(key.key, data);
#else
  (void)data;
#endif
}

// `bytes` of memory for cells; at 8 MiB or more aligned to a huge page
// and advised to be backed by huge pages.
void* AllocateCells(size_t bytes) {
  void* data = nullptr;
#ifdef PEAKLET_THREAD_END_RELEASE
  if (bytes >= HUGE_PAGE_ARRAY_BYTES) {
    if (posix_memalign(&data, HUGE_PAGE_BYTES, bytes) != 0) data = nullptr;
#if defined(MADV_HUGEPAGE)
    // Advice only: where huge pages are not offered, small pages serve. The
    // whole huge pages of the buffer only: a huge page over its end would
    // make up to 2 MiB of memory resident that no cell uses.
    if (data) madvise(data, bytes / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES, MADV_HUGEPAGE);
#endif
  } else
#endif
  {
    data = std::malloc(bytes > 0 ? bytes : 1);
  }
  if (!data) throw std::bad_alloc();
  return data;
}

// Memory for `bytes` of cells: the thread's buffer when it is free (grown
// to `bytes` when that may be kept), else an allocation of its own.
void* TakeCells(size_t bytes) {
  if (void (*hook)(size_t) = g_take_hook.load(std::memory_order_relaxed)) hook(bytes);
  s_cell_buffer& buffer = ThreadLocal(t_buffer);
  if (buffer.in_use) return AllocateCells(bytes);
  if (bytes > KEPT_CELL_BYTES) {
    // The kept buffer goes first, so that the peak holds the large array only.
    releaseThreadBuffers();
    return AllocateCells(bytes);
  }
  if (buffer.bytes < bytes || !buffer.data) {
    // The old buffer goes first: the peak holds one of them only.
    std::free(buffer.data);
    buffer = s_cell_buffer();
    NoteBuffer(nullptr);
    buffer.data = AllocateCells(bytes);
    buffer.bytes = bytes;
    NoteBuffer(buffer.data);
  }
  buffer.in_use = true;
  return buffer.data;
}

void GiveCells(void* data) {
  s_cell_buffer& buffer = ThreadLocal(t_buffer);
  if (data && data == buffer.data)
    buffer.in_use = false;
  else
    std::free(data);
}

template <class T>
Ary<T>* ConsBufferAry(int first_row, int first_col, int last_row, int last_col) {
  if (!utls::AryBoundsFit(first_row, first_col, last_row, last_col))
    throw std::length_error("array would hold 2^31 or more elements");
  Ary<T>* a = new Ary<T>;
  a->first_row = first_row;
  a->first_col = first_col;
  a->last_row = last_row;
  a->last_col = last_col;
  a->rows = last_row - first_row + 1;
  a->cols = last_col - first_col + 1;
  T** table = nullptr;
  try {
    table = new T*[a->rows > 0 ? a->rows : 1];
    a->data = static_cast<T*>(TakeCells(static_cast<size_t>(a->rows) * a->cols * sizeof(T)));
  } catch (...) {
    delete[] table;
    delete a;
    throw;
  }
  a->row_ptr = table - first_row;
  for (int r = first_row; r <= last_row; ++r)
    a->row_ptr[r] = a->data + static_cast<ptrdiff_t>(r - first_row) * a->cols - first_col;
  return a;
}

template <class T>
void DestBufferAry(Ary<T>* a) {
  if (!a) return;
  GiveCells(a->data);
  delete[](a->row_ptr + a->first_row);
  delete a;
}

}  // namespace

Ary<uint64_t>* ConsCellAry(int first_row, int first_col, int last_row, int last_col) {
  return ConsBufferAry<uint64_t>(first_row, first_col, last_row, last_col);
}

void DestCellAry(Ary<uint64_t>* cells) {
  DestBufferAry(cells);
}

Ary<unsigned short>* ConsMarkAry(int first_row, int first_col, int last_row, int last_col) {
  return ConsBufferAry<unsigned short>(first_row, first_col, last_row, last_col);
}

void DestMarkAry(Ary<unsigned short>* marks) {
  DestBufferAry(marks);
}

size_t ThreadBufferBytes() {
  return t_buffer.data ? t_buffer.bytes : 0;
}

void SetCellTakeHook(void (*hook)(size_t bytes)) {
  g_take_hook.store(hook);
}

void releaseThreadBuffers() {
  s_cell_buffer& buffer = ThreadLocal(t_buffer);
  if (buffer.in_use || !buffer.data) return;
  std::free(buffer.data);
  buffer = s_cell_buffer();
  NoteBuffer(nullptr);
}

}  // namespace peaklet
