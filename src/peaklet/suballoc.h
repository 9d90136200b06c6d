// Pool of equally sized elements carved from large blocks. Every element is
// carved with a 24-byte list header in front of it, so that it can move
// between the pool's free list and any other list by linking alone.
//
// Block layout: a 24-byte header (the block's own element of block_list),
// then block_elements slots of element_size + 24 bytes: a list header, then
// the element.
#ifndef PEAKLET_SUBALLOC_H
#define PEAKLET_SUBALLOC_H

#include <cstdint>

#include "utls/LL.h"

namespace peaklet {

using utls::s_LL;

struct s_suballocator {
  s_LL* free_list;
  s_LL* block_list;
  uint64_t free_count;
  uint64_t element_size;
  uint64_t block_elements;
  int clear_blocks;  // 0: a block's elements are not initialised
};

void InitSuballocator(s_suballocator* pool, unsigned long block_elements,
                      unsigned long element_size, int clear_blocks);

// Adds one block and puts its elements on the free list in address order.
// Throws std::bad_alloc when the block cannot be allocated.
void SuballocatorAddBlock(s_suballocator* pool);

void DestSuballocator(s_suballocator* pool);

// Takes the first free element, adding a block when none is free.
inline void* SuballocatorTake(s_suballocator* pool) {
  if (pool->free_count == 0) SuballocatorAddBlock(pool);
  --pool->free_count;
  return utls::UnlinkLL(utls::FirstElmLL(pool->free_list));
}

// Unlinks an element from the list holding it and returns it to the front of
// the free list; its content is kept.
inline void SuballocatorGive(s_suballocator* pool, void* element) {
  utls::UnlinkLL(element);
  ++pool->free_count;
  utls::LinkFirstLL(pool->free_list, element);
}

}  // namespace peaklet

#endif
