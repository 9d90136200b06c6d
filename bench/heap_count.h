// Live heap byte counter of the benchmark process. The benchmark replaces
// the C allocation functions (heap_count.c); every block is counted by its
// usable size while counting is on.
#ifndef PEAKLET_BENCH_HEAP_COUNT_H
#define PEAKLET_BENCH_HEAP_COUNT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the allocation functions are replaced on this platform.
int heap_count_available(void);

// Starts counting from zero live bytes; the peak restarts too.
void heap_count_start(void);
void heap_count_stop(void);

// Bytes allocated and not freed since heap_count_start (negative when
// blocks from before were freed), and the largest such value.
long long heap_count_live(void);
long long heap_count_peak(void);

// Counts `bytes` more (fewer when negative) as live while counting is on:
// memory mapped outside malloc, such as the label cells' own mappings.
void heap_count_add(long long bytes);

#ifdef __cplusplus
}
#endif

#endif
