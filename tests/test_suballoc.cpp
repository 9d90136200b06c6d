/*
 * Tests a pool that cuts equal elements out of larger blocks and keeps the unused ones on a free
 * list. Taking an element adds a block when the free list has run out, and giving one back puts it
 * at the front of that list. The fixture holds one pool and a list of the elements in use, because
 * the pool's elements are list elements with a header in front. The tests follow the free count
 * and both lists through these steps, check the byte layout of a block, and end with layouts that
 * must be refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "suballoc.h"

using namespace peaklet;
using namespace utls;

namespace {

// Small sizes keep the arithmetic visible: a slot is a 24-byte header and 16 bytes of content, 40
// bytes, so the four slots of a block take 160.
const unsigned long kBlockElements = 4;
const unsigned long kElementSize = 16;
const unsigned long kSlot = kElementSize + 24;

// A block is itself a list element, so its memory begins one 24-byte header before the pointer the
// list hands out.
char* BlockStart(void* block_element) {
  return static_cast<char*>(block_element) - 24;
}

// The size is the last 8 bytes of the header, right before the content. It is copied out with
// memcpy, which needs no alignment.
uint64_t HeaderSize(void* element) {
  uint64_t size;
  memcpy(&size, static_cast<char*>(element) - 8, sizeof size);
  return size;
}

class SuballocTest : public ::testing::Test {
 protected:
  // Take links into this list, so it has to be initialised before the first element is taken.
  void SetUp() override { InitLL(&in_use_); }
  // The check keeps a pool from being destroyed twice when a test did so itself, and skips it when
  // a test never called Init.
  void TearDown() override {
    if (pool_.block_list != nullptr) DestSuballocator(&pool_);
  }

  void Init(int clear_blocks) {
    InitSuballocator(&pool_, kBlockElements, kElementSize, clear_blocks);
  }

  // Takes an element and keeps it on a list, as the pool's users do.
  void* Take() { return LinkLastLL(&in_use_, SuballocatorTake(&pool_)); }

  // The braces matter: tests that use only a local pool never initialise this one, yet TearDown
  // reads its block_list.
  s_suballocator pool_{};
  s_LL in_use_;
};

}  // namespace

TEST_F(SuballocTest, InitAllocatesNoBlock) {
  Init(0);
  EXPECT_EQ(pool_.free_count, 0u);
  EXPECT_EQ(pool_.element_size, kElementSize);
  EXPECT_EQ(pool_.block_elements, kBlockElements);
  EXPECT_EQ(pool_.clear_blocks, 0);
  EXPECT_EQ(IsEmptyLL(pool_.free_list), 1);
  EXPECT_EQ(IsEmptyLL(pool_.block_list), 1);
}

TEST_F(SuballocTest, FirstTakeAddsExactlyOneBlock) {
  Init(0);
  Take();
  EXPECT_EQ(SizeLL(pool_.block_list), 1u);
  EXPECT_EQ(pool_.free_count, kBlockElements - 1);
  EXPECT_EQ(SizeLL(pool_.free_list), pool_.free_count);
}

// Five takes from blocks of four: two blocks hold 8 elements, which leaves 3 free.
TEST_F(SuballocTest, OneMoreTakeThanABlockHoldsAddsASecondBlock) {
  Init(0);
  for (unsigned long i = 0; i < kBlockElements + 1; ++i) Take();
  EXPECT_EQ(SizeLL(pool_.block_list), 2u);
  EXPECT_EQ(pool_.free_count, kBlockElements - 1);
  EXPECT_EQ(SizeLL(pool_.free_list), pool_.free_count);
}

TEST_F(SuballocTest, ElementsOfABlockComeInAddressOrderAtTheirSlots) {
  Init(0);
  std::vector<void*> taken;
  for (unsigned long i = 0; i < kBlockElements; ++i) taken.push_back(Take());

  void* block = FirstElmLL(pool_.block_list);
  EXPECT_EQ(HeaderSize(block), kBlockElements * kSlot);
  char* start = BlockStart(block);
  // The first content lies behind two headers, the block's and its own, so the offsets are 48, 88,
  // 128 and 168. The last one ends at 184, which is 24 + 160.
  for (unsigned long i = 0; i < kBlockElements; ++i) {
    EXPECT_EQ(static_cast<char*>(taken[i]), start + 48 + i * kSlot) << i;
    EXPECT_EQ(HeaderSize(taken[i]), kElementSize) << i;
  }
}

// Adding a block does not depend on the free list being empty: the second call brings the count
// from 4 to 8.
TEST_F(SuballocTest, AddBlockPutsEveryElementOnTheFreeList) {
  Init(0);
  SuballocatorAddBlock(&pool_);
  SuballocatorAddBlock(&pool_);
  EXPECT_EQ(pool_.free_count, 2 * kBlockElements);
  EXPECT_EQ(SizeLL(pool_.free_list), 2 * kBlockElements);
  EXPECT_EQ(SizeLL(pool_.block_list), 2u);
}

// The free list works as a stack: b is given back last and comes out first. Both texts fit the 16
// bytes with their terminators, and neither giving nor taking may write over them.
TEST_F(SuballocTest, ReturnedElementIsTakenNextWithItsContent) {
  Init(0);
  void* a = Take();
  void* b = Take();
  memcpy(a, "first element", 14);
  memcpy(b, "second element", 15);

  SuballocatorGive(&pool_, a);
  SuballocatorGive(&pool_, b);
  EXPECT_EQ(pool_.free_count, kBlockElements);
  // Giving an element back also unlinks it from the list it was on.
  EXPECT_EQ(IsEmptyLL(&in_use_), 1);

  EXPECT_EQ(Take(), b);
  EXPECT_STREQ(static_cast<char*>(b), "second element");
  EXPECT_EQ(Take(), a);
  EXPECT_STREQ(static_cast<char*>(a), "first element");
  EXPECT_EQ(pool_.free_count, kBlockElements - 2);
}

TEST_F(SuballocTest, ClearedBlocksHandOutZeroElements) {
  Init(1);
  // Leave dirty memory of the block's size behind for the allocator to reuse.
  const size_t block_bytes = 24 + kBlockElements * kSlot;
  volatile unsigned char* dirty = static_cast<unsigned char*>(malloc(block_bytes));
  for (size_t k = 0; k < block_bytes; ++k) dirty[k] = 0xAB;  // volatile: kept before free
  free(const_cast<unsigned char*>(dirty));

  for (unsigned long i = 0; i < kBlockElements; ++i) {
    const unsigned char* e = static_cast<unsigned char*>(Take());
    for (unsigned long k = 0; k < kElementSize; ++k) ASSERT_EQ(e[k], 0) << i << " " << k;
  }
}

// TearDown finds block_list null afterwards and leaves the pool alone.
TEST_F(SuballocTest, DestSuballocatorResetsAllButClearBlocks) {
  Init(1);
  Take();
  DestSuballocator(&pool_);
  EXPECT_EQ(pool_.free_list, nullptr);
  EXPECT_EQ(pool_.block_list, nullptr);
  EXPECT_EQ(pool_.free_count, 0u);
  EXPECT_EQ(pool_.element_size, 0u);
  EXPECT_EQ(pool_.block_elements, 0u);
  EXPECT_EQ(pool_.clear_blocks, 1);
}

// Initialising accepts these values; the refusal comes with the first block and must leave the
// pool empty. The first two cases sit exactly on the limit, as 2^25 * (40 + 24) = 2^31. In the
// last two, 2^40 cut to 32 bits would be 0, so the check has to come before any narrowing.
TEST_F(SuballocTest, RefusesLayoutsBeyond32BitSizes) {
  struct Case {
    unsigned long block_elements, element_size;
  } cases[] = {
      {1u << 25, 40},         // 64-byte slots: exactly 2^31 bytes
      {1, (1ul << 31) - 24},  // one slot of 2^31 bytes
      {2, 1ul << 40},         // element size beyond 32 bits
      {1ul << 40, 8},         // element count beyond 32 bits
  };
  for (const Case& c : cases) {
    s_suballocator pool;
    InitSuballocator(&pool, c.block_elements, c.element_size, 0);
    EXPECT_THROW(SuballocatorAddBlock(&pool), std::length_error) << c.block_elements;
    EXPECT_EQ(pool.free_count, 0u);
    EXPECT_EQ(IsEmptyLL(pool.free_list), 1);
    EXPECT_EQ(IsEmptyLL(pool.block_list), 1);
    DestSuballocator(&pool);
  }
}

TEST_F(SuballocTest, RefusesEmptyElementsAndBlocks) {
  for (unsigned long block_elements : {0ul, 4ul}) {
    s_suballocator pool;
    // Pairs 0 elements with size 8, then 4 elements with size 0, so just one of the two values is
    // zero each time.
    InitSuballocator(&pool, block_elements, block_elements == 0 ? 8 : 0, 0);
    EXPECT_THROW(SuballocatorAddBlock(&pool), std::invalid_argument);
    EXPECT_EQ(IsEmptyLL(pool.block_list), 1);
    DestSuballocator(&pool);
  }
}
