// Label cells of a pass from its thread's buffer, which outlives the pass:
// the next pass on the thread (the other polarity, the next image, the next
// tile) takes the same memory, already mapped and often still in the cache,
// instead of allocating and faulting in 8 bytes per pixel again.
//
// Each thread keeps one buffer, of at most KEPT_CELL_BYTES; a larger one is
// freed when its pass ends. releaseThreadBuffers (threads.h) frees the
// calling thread's buffer; a thread's buffer is also freed when the thread
// ends, and a thread that cannot arrange that keeps none. Arrays of 8 MiB
// and more get a mapping of their own, aligned to 2 MiB and asked to be
// backed by huge pages where the system offers them (madvise), which cuts
// the address-translation misses of the growing's scattered accesses.
#ifndef PEAKLET_CELLBUFFERS_H
#define PEAKLET_CELLBUFFERS_H

#include <cstddef>
#include <cstdint>

#include "utls/ary.h"

namespace peaklet {

// The most a thread keeps between passes: the cells of a tile of the tiled
// pass (a quarter megapixel) or of a pass over half a megapixel. More would
// raise the peak of the stages after the growing, which no longer free them.
const size_t KEPT_CELL_BYTES = size_t{4} << 20;

// An array of label cells with these bounds (utls::ConsAry's), its elements
// not initialised, its data the thread's buffer when that is free and large
// enough. Throws as ConsAry does; release it with DestCellAry only.
utls::Ary<uint64_t>* ConsCellAry(int first_row, int first_col, int last_row, int last_col);

// Releases an array of ConsCellAry (null: nothing): its data goes back to
// the thread's buffer, or is freed when it is larger than KEPT_CELL_BYTES.
void DestCellAry(utls::Ary<uint64_t>* cells);

// The same for the boundary stage's 16-bit marks, which run after the
// growing has given its cells back: one buffer serves both.
utls::Ary<unsigned short>* ConsMarkAry(int first_row, int first_col, int last_row, int last_col);
void DestMarkAry(utls::Ary<unsigned short>* marks);

// Bytes the calling thread keeps in its buffer now (0 when none).
size_t ThreadBufferBytes();

}  // namespace peaklet

#endif
