// The thread's buffer of label cells (cellBuffers.h).
#include "cellBuffers.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "testHooks.h"
#include "threads.h"

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#define PEAKLET_THREAD_END_RELEASE 1
#if defined(MAP_ANONYMOUS)
#define PEAKLET_MAPPED_CELLS 1
#endif
#endif

namespace peaklet {

using utls::Ary;

namespace {

// Arrays of this size and more are mapped on their own, aligned to a huge
// page; smaller ones stay within what the small pages' translation cache
// covers and come from malloc.
const size_t HUGE_PAGE_BYTES = size_t{2} << 20;
const size_t HUGE_PAGE_ARRAY_BYTES = size_t{8} << 20;
// A kept buffer is always malloc's, whatever frees it.
static_assert(KEPT_CELL_BYTES < HUGE_PAGE_ARRAY_BYTES, "kept buffers are not mapped");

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
std::atomic<void (*)(long long)> g_map_hook{nullptr};
std::atomic<bool> g_refuse_thread_key{false};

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

// Makes `data` the buffer that the thread's end frees (null: none). False
// when that cannot be arranged: then the thread must not keep a buffer.
bool NoteBuffer(void* data) {
#ifdef PEAKLET_THREAD_END_RELEASE
  if (g_refuse_thread_key.load(std::memory_order_relaxed)) return false;
  s_thread_end_key& key = ThreadEndKey();
  return key.made && pthread_setspecific(key.key, data) == 0;
#else
  (void)data;
  return false;
#endif
}

#ifdef PEAKLET_MAPPED_CELLS
bool MappedSize(size_t bytes) {
  return bytes >= HUGE_PAGE_ARRAY_BYTES;
}

size_t PageRounded(size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

void NoteMapped(long long bytes) {
  if (void (*hook)(long long) = g_map_hook.load(std::memory_order_relaxed)) hook(bytes);
}

// A mapping of its own for `bytes`, starting on a huge page and advised to
// be backed by huge pages where the system offers them. The advice covers
// this mapping only, and goes with it when it is unmapped.
void* MapCells(size_t bytes) {
  const size_t length = PageRounded(bytes);
  const size_t reserved = length + HUGE_PAGE_BYTES;
  void* base = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  char* const first = static_cast<char*>(base);
  const uintptr_t address = reinterpret_cast<uintptr_t>(first);
  char* const start = first + ((HUGE_PAGE_BYTES - address % HUGE_PAGE_BYTES) % HUGE_PAGE_BYTES);
  // The slack around the aligned range goes back at once.
  if (start > first) munmap(first, static_cast<size_t>(start - first));
  char* const end = start + length;
  if (first + reserved > end) munmap(end, static_cast<size_t>(first + reserved - end));
#if defined(MADV_HUGEPAGE)
  madvise(start, length, MADV_HUGEPAGE);  // advice only: small pages serve where it is refused
#endif
  NoteMapped(static_cast<long long>(length));
  return start;
}

void UnmapCells(void* data, size_t bytes) {
  const size_t length = PageRounded(bytes);
  munmap(data, length);
  NoteMapped(-static_cast<long long>(length));
}
#endif

// `bytes` of memory for cells, mapped on its own at HUGE_PAGE_ARRAY_BYTES
// and more; release it with FreeCells with the same `bytes`.
void* AllocateCells(size_t bytes) {
#ifdef PEAKLET_MAPPED_CELLS
  if (MappedSize(bytes)) return MapCells(bytes);
#endif
  void* data = std::malloc(bytes > 0 ? bytes : 1);
  if (!data) throw std::bad_alloc();
  return data;
}

void FreeCells(void* data, size_t bytes) {
#ifdef PEAKLET_MAPPED_CELLS
  if (MappedSize(bytes)) return UnmapCells(data, bytes);
#endif
  (void)bytes;
  std::free(data);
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
    void* data = AllocateCells(bytes);
    // Kept only where the thread's end will free it.
    if (!NoteBuffer(data)) return data;
    buffer.data = data;
    buffer.bytes = bytes;
  }
  buffer.in_use = true;
  return buffer.data;
}

void GiveCells(void* data, size_t bytes) {
  s_cell_buffer& buffer = ThreadLocal(t_buffer);
  if (data && data == buffer.data)
    buffer.in_use = false;
  else
    FreeCells(data, bytes);
}

template <class T>
size_t DataBytes(const Ary<T>* a) {
  return static_cast<size_t>(a->rows) * a->cols * sizeof(T);
}

// utls::ConsAry's array with its elements from TakeCells instead of new[].
template <class T>
Ary<T>* ConsBufferAry(int first_row, int first_col, int last_row, int last_col) {
  Ary<T>* a = utls::ConsAryWithoutData<T>(first_row, first_col, last_row, last_col);
  try {
    utls::SetAryData(a, static_cast<T*>(TakeCells(DataBytes(a))));
  } catch (...) {
    utls::DestAry(a);
    throw;
  }
  return a;
}

template <class T>
void DestBufferAry(Ary<T>* a) {
  if (!a) return;
  GiveCells(a->data, DataBytes(a));
  a->data = nullptr;
  utls::DestAry(a);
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

void SetCellMapHook(void (*hook)(long long bytes)) {
  g_map_hook.store(hook);
}

void SetTestThreadKeyRefused(bool refused) {
  g_refuse_thread_key.store(refused);
}

void releaseThreadBuffers() {
  s_cell_buffer& buffer = ThreadLocal(t_buffer);
  if (buffer.in_use || !buffer.data) return;
  std::free(buffer.data);
  buffer = s_cell_buffer();
  NoteBuffer(nullptr);
}

}  // namespace peaklet
