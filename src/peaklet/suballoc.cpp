/*
 * Carves malloc'd blocks into equal slots, a list header followed by an element, and threads them
 * onto a pool's free list. InitSuballocator must run first, since it makes the two lists that
 * SuballocatorAddBlock appends to. The second list holds the blocks themselves, and
 * DestSuballocator tears the pool down through it, so elements still in use end with their block.
 */
#include "suballoc.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "testHooks.h"

namespace peaklet {

using utls::LL_HEADER_SIZE;

namespace {

std::atomic<int> g_test_fill{-1};

// Slot and block sizes are kept in 32-bit signed arithmetic; a layout that
// does not fit is refused instead of wrapping around.
int32_t SlotBytes(const s_suballocator* pool) {
  if (pool->element_size == 0) throw std::invalid_argument("suballocator: element_size is 0");
  if (pool->element_size > INT32_MAX - LL_HEADER_SIZE)
    throw std::length_error("suballocator: element size too large");
  return static_cast<int32_t>(pool->element_size + LL_HEADER_SIZE);
}

int32_t BlockPayloadBytes(const s_suballocator* pool, int32_t slot) {
  if (pool->block_elements == 0) throw std::invalid_argument("suballocator: block_elements is 0");
  // Dividing first keeps the test itself from overflowing: a 48-byte slot allows at most 44739242
  // elements.
  if (pool->block_elements > static_cast<uint64_t>(INT32_MAX / slot))
    throw std::length_error("suballocator: block too large");
  return static_cast<int32_t>(slot * static_cast<int32_t>(pool->block_elements));
}

}  // namespace

void InitSuballocator(s_suballocator* pool, unsigned long block_elements,
                      unsigned long element_size, int clear_blocks) {
  pool->free_list = utls::ConsLL();
  pool->block_list = utls::ConsLL();
  pool->free_count = 0;
  pool->element_size = element_size;
  pool->block_elements = block_elements;
  pool->clear_blocks = clear_blocks;
}

void SuballocatorAddBlock(s_suballocator* pool) {
  // Both sizes are checked before the allocation, so a refusal leaves the pool unchanged.
  const int32_t slot = SlotBytes(pool);
  const int32_t bytes = BlockPayloadBytes(pool, slot);
  char* block = static_cast<char*>(malloc(static_cast<size_t>(bytes) + LL_HEADER_SIZE));
  if (block == nullptr) throw std::bad_alloc();
  char* payload = block + LL_HEADER_SIZE;
  // Clearing takes precedence over the test fill, which applies only when it is 0 or more.
  if (pool->clear_blocks)
    memset(payload, 0, static_cast<size_t>(bytes));
  else if (const int fill = g_test_fill.load(std::memory_order_relaxed); fill >= 0)
    memset(payload, fill, static_cast<size_t>(bytes));
  for (uint64_t i = 0; i < pool->block_elements; ++i) {
    // The list links an element by the address just past its header, hence the extra
    // LL_HEADER_SIZE.
    char* element = payload + i * slot + LL_HEADER_SIZE;
    utls::LinkInsLastLLf(pool->free_list, pool->element_size, element);
  }
  pool->free_count += pool->block_elements;
  utls::LinkInsLastLLf(pool->block_list, static_cast<unsigned long>(bytes), payload);
}

void SetTestPoolFill(int byte) {
  g_test_fill.store(byte);
}

// A second call finds null lists and frees nothing; adding a block afterwards throws, because
// element_size is 0.
void DestSuballocator(s_suballocator* pool) {
  // The free elements live inside the blocks: only the head is freed here.
  free(pool->free_list);
  if (pool->block_list != nullptr) utls::DestLL(pool->block_list);
  pool->free_list = nullptr;
  pool->block_list = nullptr;
  pool->free_count = 0;
  pool->element_size = 0;
  pool->block_elements = 0;
}

}  // namespace peaklet
