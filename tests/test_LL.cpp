/*
 * Exercises a circular doubly linked list whose elements are payloads behind a 24-byte header, and
 * whose head takes part in the ring as the end position. MakeList builds lists of ints, and
 * ExpectOrder reads them back over both link directions. The fixture destroys the lists registered
 * with it after each test, so heads living on the stack are kept out of it. The splicing
 * operations share one table of cases: a single test builds target and source, records their
 * elements before the move, then checks the returned pointer and both lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "utls/LL.h"

using namespace utls;

namespace {

s_LL* MakeList(const std::vector<int>& values) {
  s_LL* list = ConsLL();
  for (int v : values) InsLastLLf(list, sizeof v, &v);
  return list;
}

// The element must hold an int. The end position has no payload and must not be passed.
int Value(void* element) {
  return *static_cast<int*>(element);
}

std::vector<int> Forward(s_LL* list) {
  std::vector<int> values;
  for (void* e = FirstElmLL(list); IsElmLL(e); e = NextElmLL(e)) values.push_back(Value(e));
  return values;
}

// Walks from the last element over the prev links but inserts each value at the front, so an
// intact list gives the same vector as Forward.
std::vector<int> Backward(s_LL* list) {
  std::vector<int> values;
  for (void* e = LastElmLL(list); IsElmLL(e); e = PrevElmLL(e))
    values.insert(values.begin(), Value(e));
  return values;
}

// Checks the order through both link directions.
void ExpectOrder(s_LL* list, const std::vector<int>& expected) {
  EXPECT_EQ(Forward(list), expected);
  EXPECT_EQ(Backward(list), expected);
  EXPECT_EQ(SizeLL(list), expected.size());
}

// Collects the element pointers in list order, so a test can still name an element after it has
// been moved or unlinked. The pointers of deleted elements may only be compared, not followed.
std::vector<void*> Elements(s_LL* list) {
  std::vector<void*> elements;
  for (void* e = FirstElmLL(list); IsElmLL(e); e = NextElmLL(e)) elements.push_back(e);
  return elements;
}

// The end position is the address a payload would have if the head were an element: 24 bytes past
// the head, the size of HeaderWords. Stepping past the last element or before the first one gives
// this pointer.
void* EndOf(s_LL* list) {
  return reinterpret_cast<char*>(list) + 24;
}

struct HeaderWords {
  uintptr_t next, prev;
  uint64_t size;
};

// Copies the three words in front of the payload as raw bytes, so the layout is checked without
// relying on the s_LL declaration.
HeaderWords ReadHeader(void* element) {
  HeaderWords words;
  memcpy(&words, static_cast<char*>(element) - 24, sizeof words);
  return words;
}

uintptr_t HeaderAddress(void* element) {
  return reinterpret_cast<uintptr_t>(static_cast<char*>(element) - 24);
}

// Owns the lists that List builds and Own registers; TearDown destroys each of them once. A test
// must not call DestLL on them itself, and may empty them only in ways that leave the head valid.
class ListTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (s_LL* list : lists_) DestLL(list);
  }
  s_LL* List(const std::vector<int>& values) {
    lists_.push_back(MakeList(values));
    return lists_.back();
  }
  // Takes over a list that the library itself built, such as the result of ConsCopyLL or
  // ConsPtrLL.
  s_LL* Own(s_LL* list) {
    lists_.push_back(list);
    return list;
  }

 private:
  std::vector<s_LL*> lists_;
};

}  // namespace

TEST_F(ListTest, NewListIsEmpty) {
  s_LL* list = List({});
  EXPECT_EQ(IsEmptyLL(list), 1);
  EXPECT_EQ(SizeLL(list), 0u);
  EXPECT_EQ(FirstElmLL(list), EndOf(list));
  EXPECT_EQ(LastElmLL(list), EndOf(list));
  EXPECT_EQ(IsElmLL(EndOf(list)), 0);
  // In an empty ring the head is its own successor and predecessor.
  EXPECT_EQ(list->next, list);
  EXPECT_EQ(list->prev, list);
  EXPECT_EQ(list->size, 0u);
}

TEST_F(ListTest, InitLLEmptiesAHeadLivingElsewhere) {
  // Starts from null links and a wrong size, so the checks below hold only if InitLL sets all of
  // them.
  s_LL head{nullptr, nullptr, 99};
  EXPECT_EQ(InitLL(&head), &head);
  EXPECT_EQ(IsEmptyLL(&head), 1);
  EXPECT_EQ(head.size, 0u);
}

TEST_F(ListTest, HeaderLayoutIsNextPrevSizeInFrontOfThePayload) {
  s_LL* list = List({});
  const char text[] = "abcde";
  void* first = InsLastLLf(list, sizeof text, text);
  int v = 7;
  void* second = InsLastLLf(list, sizeof v, &v);

  HeaderWords h1 = ReadHeader(first);
  EXPECT_EQ(h1.next, HeaderAddress(second));
  EXPECT_EQ(h1.prev, reinterpret_cast<uintptr_t>(list));
  // The size counts the payload alone, here 6 bytes with the terminating zero, and not the header.
  EXPECT_EQ(h1.size, sizeof text);
  EXPECT_STREQ(static_cast<char*>(first), "abcde");

  HeaderWords h2 = ReadHeader(second);
  EXPECT_EQ(h2.next, reinterpret_cast<uintptr_t>(list));
  EXPECT_EQ(h2.prev, HeaderAddress(first));
  EXPECT_EQ(h2.size, sizeof v);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list->next), HeaderAddress(first));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list->prev), HeaderAddress(second));
}

TEST_F(ListTest, AllocatingInsertionsPlaceTheirElements) {
  s_LL* list = List({});
  int v[] = {1, 2, 3, 4, 5};
  // The order grows as 3; 3 5; 1 3 5; 1 2 3 5; 1 2 3 4 5. `three` stays usable as an anchor
  // throughout, so insertions do not move existing elements.
  void* three = InsFirstLLf(list, sizeof(int), &v[2]);
  InsLastLLf(list, sizeof(int), &v[4]);
  InsFirstLLf(list, sizeof(int), &v[0]);
  void* two = InsBefLLf(three, sizeof(int), &v[1]);
  void* four = InsAftLLf(three, sizeof(int), &v[3]);
  ExpectOrder(list, {1, 2, 3, 4, 5});
  EXPECT_EQ(Value(two), 2);
  EXPECT_EQ(Value(four), 4);
  EXPECT_NE(two, static_cast<void*>(&v[1]));  // the payload is a copy
}

TEST_F(ListTest, LinkingUsesCallerMemoryAndSetsSizeOnlyInTheLLfForms) {
  // Mirrors the layout of an allocated element: the payload directly follows its header, so &value
  // serves as the element pointer. Head and slots live on the stack, so this list is not
  // registered with the fixture.
  struct Slot {
    s_LL header;
    int value;
  } slots[6];
  s_LL head;
  InitLL(&head);
  for (int i = 0; i < 6; ++i) {
    // Distinct sizes from 100 up show later which link calls wrote the size field: those given a
    // size of 4 replace it, while slots 0 and 1 keep 100 and 101.
    slots[i].header.size = 100 + i;
    slots[i].value = i;
  }
  void* e[6];
  for (int i = 0; i < 6; ++i) e[i] = &slots[i].value;

  EXPECT_EQ(LinkInsFirstLLf(&head, 4, e[2]), e[2]);
  EXPECT_EQ(LinkInsLastLLf(&head, 4, e[4]), e[4]);
  EXPECT_EQ(LinkInsBefLLf(e[4], 4, e[3]), e[3]);
  EXPECT_EQ(LinkInsAftLLf(e[4], 4, e[5]), e[5]);
  EXPECT_EQ(LinkFirstLL(&head, e[0]), e[0]);
  EXPECT_EQ(LinkAftLL(e[0], e[1]), e[1]);
  ExpectOrder(&head, {0, 1, 2, 3, 4, 5});

  for (int i : {2, 3, 4, 5}) EXPECT_EQ(slots[i].header.size, 4u) << i;
  EXPECT_EQ(slots[0].header.size, 100u);
  EXPECT_EQ(slots[1].header.size, 101u);

  // Leaves 1 2 3 4. Appending 0 and then placing 5 before 2 gives 1 5 2 3 4 0.
  UnlinkLL(e[0]);
  UnlinkLL(e[5]);
  EXPECT_EQ(LinkLastLL(&head, e[0]), e[0]);
  EXPECT_EQ(LinkBefLL(e[2], e[5]), e[5]);
  ExpectOrder(&head, {1, 5, 2, 3, 4, 0});
}

TEST_F(ListTest, UnlinkReturnsTheFormerNeighbours) {
  s_LL* list = List({1, 2, 3});
  std::vector<void*> e = Elements(list);

  // The three unlink forms differ in what they return: the predecessor, the successor, or the
  // element itself. None of them frees the element, which is why the same memory can be linked
  // back in each time.
  EXPECT_EQ(UnlinkPrLL(e[1]), e[0]);
  ExpectOrder(list, {1, 3});
  LinkAftLL(e[0], e[1]);

  EXPECT_EQ(UnlinkNeLL(e[1]), e[2]);
  ExpectOrder(list, {1, 3});
  LinkBefLL(e[2], e[1]);

  EXPECT_EQ(UnlinkLL(e[2]), e[2]);
  ExpectOrder(list, {1, 2});
  LinkLastLL(list, e[2]);
  ExpectOrder(list, {1, 2, 3});
}

TEST_F(ListTest, DeleteReturnsTheFormerNeighbours) {
  s_LL* list = List({1, 2, 3, 4});
  std::vector<void*> e = Elements(list);
  // Unlike unlinking, deletion ends the element's life: from here on e[1] must not be followed,
  // and the same goes for each element deleted below.
  EXPECT_EQ(DelElmPrLL(e[1]), e[0]);
  EXPECT_EQ(DelElmNeLL(e[2]), e[3]);
  ExpectOrder(list, {1, 4});
  DelElmLL(e[0]);
  // The deleted element was the last one left, so its successor is the end position.
  EXPECT_EQ(DelElmNeLL(e[3]), EndOf(list));
  ExpectOrder(list, {});
}

TEST_F(ListTest, NthElmLLCountsStepsFromTheHead) {
  s_LL* list = List({10, 20, 30});
  // Step 0 is the end position and elements count from 1. Three elements make a ring of 4
  // positions, so step 4 is the end again and step 5 is the first element.
  EXPECT_EQ(NthElmLL(list, 0), EndOf(list));
  EXPECT_EQ(Value(NthElmLL(list, 1)), 10);
  EXPECT_EQ(Value(NthElmLL(list, 3)), 30);
  EXPECT_EQ(NthElmLL(list, SizeLL(list) + 1), EndOf(list));
  EXPECT_EQ(Value(NthElmLL(list, 5)), 10);  // the ring goes round

  void* second = NthElmLL(list, 2);
  EXPECT_EQ(IsNthElmLL(list, 2, second), 1);
  EXPECT_EQ(IsNthElmLL(list, 1, second), 0);
}

TEST_F(ListTest, CyclicNeighboursSkipTheEndPosition) {
  s_LL* list = List({1, 2, 3});
  void* first = FirstElmLL(list);
  void* last = LastElmLL(list);
  EXPECT_EQ(NextElmLL(last), EndOf(list));
  EXPECT_EQ(PrevElmLL(first), EndOf(list));
  EXPECT_EQ(NextCElmLL(last), first);
  EXPECT_EQ(PrevCElmLL(first), last);
  EXPECT_EQ(Value(NextCElmLL(first)), 2);
  EXPECT_EQ(Value(PrevCElmLL(last)), 2);

  s_LL* single = List({9});
  void* only = FirstElmLL(single);
  // A lone element is its own cyclic neighbour on both sides.
  EXPECT_EQ(NextCElmLL(only), only);
  EXPECT_EQ(PrevCElmLL(only), only);
}

TEST_F(ListTest, RelativeStepsCountTheEndPositionUnlessCyclic) {
  s_LL* list = List({1, 2, 3});
  std::vector<void*> e = Elements(list);
  void* end = EndOf(list);
  // For three elements the plain ring has 4 positions and the cyclic one 3. From index 1, 7 steps
  // reach 8: 8 mod 4 = 0 gives e[0], and 8 mod 3 = 2 gives e[2]. From index 2, -4 steps reach -2,
  // which is 2 mod 4 and 1 mod 3. A plain position of 3 is the end.
  struct Case {
    int from;
    long n;
    void* plain;
    void* cyclic;
  } cases[] = {
      {0, 0, e[0], e[0]},  {0, 1, e[1], e[1]}, {0, 2, e[2], e[2]},  {0, 3, end, e[0]},
      {0, 4, e[0], e[1]},  {0, -1, end, e[2]}, {0, -2, e[2], e[1]}, {2, -2, e[0], e[0]},
      {2, -4, e[2], e[1]}, {1, 7, e[0], e[2]},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RelNthElmLL(e[c.from], c.n), c.plain) << c.from << " " << c.n;
    EXPECT_EQ(RelCNthElmLL(e[c.from], c.n), c.cyclic) << c.from << " " << c.n;
  }
}

TEST_F(ListTest, PositionQueries) {
  s_LL* list = List({1, 2, 3});
  std::vector<void*> e = Elements(list);
  EXPECT_EQ(IsFirstElmLL(e[0]), 1);
  EXPECT_EQ(IsFirstElmLL(e[1]), 0);
  EXPECT_EQ(IsLastElmLL(e[2]), 1);
  EXPECT_EQ(IsLastElmLL(e[1]), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(IsElmLL(e[i]), 0);
    // Indices start at 1, matching NthElmLL, which leaves 0 free to mean that the element is not
    // in the list.
    EXPECT_EQ(IndexElmLL(list, e[i]), static_cast<unsigned long>(i + 1));
  }
  s_LL* other = List({1});
  EXPECT_EQ(IndexElmLL(list, FirstElmLL(other)), 0u);
}

TEST_F(ListTest, IsShorterThanLL) {
  s_LL* empty = List({});
  s_LL* three = List({1, 2, 3});
  EXPECT_EQ(IsShorterThanLL(empty, 1), 1);
  EXPECT_EQ(IsShorterThanLL(three, 1), 0);
  // The comparison is strict: three elements are not shorter than 3. A limit far above the length
  // must not be met by going round the ring again.
  EXPECT_EQ(IsShorterThanLL(three, 3), 0);
  EXPECT_EQ(IsShorterThanLL(three, 4), 1);
  EXPECT_EQ(IsShorterThanLL(three, INT_MAX), 1);
}

TEST_F(ListTest, LookInLLListsHeadAndElements) {
  s_LL* list = List({4, 5, 6});
  // The array holds the head in slot 0 and the elements from slot 1 on, in list order. The caller
  // frees it.
  void** slots = LookInLL(list);
  EXPECT_EQ(slots[0], static_cast<void*>(list));
  EXPECT_EQ(std::vector<void*>(slots + 1, slots + 4), Elements(list));
  free(slots);

  s_LL* empty = List({});
  slots = LookInLL(empty);
  EXPECT_EQ(slots[0], static_cast<void*>(empty));
  free(slots);
}

TEST_F(ListTest, EmptyLLLeavesAReusableHead) {
  s_LL* list = List({1, 2, 3});
  EXPECT_EQ(EmptyLL(list), list);
  ExpectOrder(list, {});
  int v = 8;
  InsLastLLf(list, sizeof v, &v);
  ExpectOrder(list, {8});
}

TEST_F(ListTest, ConsCopyLLCopiesSizesAndBytes) {
  s_LL* list = List({});
  InsLastLLf(list, 3, "ab");
  InsLastLLf(list, 6, "hello");
  s_LL* copy = Own(ConsCopyLL(list));
  std::vector<void*> original = Elements(list), copied = Elements(copy);
  // Stops the test on a wrong count, since the loop below indexes both vectors up to 1.
  ASSERT_EQ(copied.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(copied[i], original[i]);
    EXPECT_EQ(ReadHeader(copied[i]).size, ReadHeader(original[i]).size);
    EXPECT_STREQ(static_cast<char*>(copied[i]), static_cast<char*>(original[i]));
  }
  EXPECT_EQ(SizeLL(Own(ConsCopyLL(List({})))), 0u);
}

TEST_F(ListTest, ConsPtrLLHoldsTheElementPointers) {
  s_LL* list = List({1, 2, 3});
  s_LL* pointers = Own(ConsPtrLL(list));
  std::vector<void*> original = Elements(list), held;
  for (void* e = FirstElmLL(pointers); IsElmLL(e); e = NextElmLL(e)) {
    // Each payload is one 8-byte pointer to an element of `list`, not a copy of its value, so it
    // is valid only while that element lives.
    EXPECT_EQ(ReadHeader(e).size, 8u);
    held.push_back(*static_cast<void**>(e));
  }
  EXPECT_EQ(held, original);
}

namespace {
int g_visits;

// Removes the element it was called with, so the traversal must not depend on that element's links
// once the callback returns.
intptr_t DeleteAndCount(void* element) {
  ++g_visits;
  DelElmLL(element);
  return 0;
}

intptr_t StopAtThree(void* element) {
  ++g_visits;
  return Value(element) == 3 ? 42 : 0;
}
}  // namespace

TEST_F(ListTest, ApplyLLMayDeleteEveryElement) {
  s_LL* list = List({1, 2, 3, 4});
  g_visits = 0;
  EXPECT_EQ(ApplyLL(list, DeleteAndCount), 0);
  EXPECT_EQ(g_visits, 4);
  ExpectOrder(list, {});
}

TEST_F(ListTest, ApplyLLStopsAtTheFirstNonzeroResult) {
  s_LL* list = List({1, 2, 3, 4});
  g_visits = 0;
  // The callback returns 0 for 1 and 2 and 42 for 3. That value becomes the result, and element 4
  // is never visited.
  EXPECT_EQ(ApplyLL(list, StopAtThree), 42);
  EXPECT_EQ(g_visits, 3);
}

TEST_F(ListTest, ReverseLL) {
  s_LL* list = List({1, 2, 3, 4});
  EXPECT_EQ(ReverseLL(list), list);
  ExpectOrder(list, {4, 3, 2, 1});
  s_LL* empty = List({});
  ReverseLL(empty);
  ExpectOrder(empty, {});
}

namespace {
// Receives the elements themselves, not pointers to them. Subtracting two comparisons gives -1, 0
// or 1 without the overflow that x - y could cause for distant values.
int CompareInts(const void* a, const void* b) {
  int x = Value(const_cast<void*>(a)), y = Value(const_cast<void*>(b));
  return (x > y) - (x < y);
}
}  // namespace

TEST_F(ListTest, SysSortLLSortsByRelinkingTheSameElements) {
  s_LL* list = List({5, 3, 9, 1, 3, 7});
  std::vector<void*> before = Elements(list);
  EXPECT_EQ(SysSortLL(list, CompareInts), list);
  ExpectOrder(list, {1, 3, 3, 5, 7, 9});
  std::vector<void*> after = Elements(list);
  // Compares the two pointer sets regardless of order: if they are equal, sorting only relinked
  // the elements and copied no payload into new ones.
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
}

TEST_F(ListTest, SysSortLLOnEmptyAndEqualLists) {
  s_LL* empty = List({});
  SysSortLL(empty, CompareInts);
  ExpectOrder(empty, {});
  s_LL* equal = List({7, 7, 7});
  SysSortLL(equal, CompareInts);
  ExpectOrder(equal, {7, 7, 7});
  s_LL* single = List({2});
  SysSortLL(single, CompareInts);
  ExpectOrder(single, {2});
}

TEST_F(ListTest, FailedAllocationIsReportedAndThrown) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer aborts on impossible allocations";
#else
  s_LL* list = List({1, 2});
  int v = 0;
  testing::internal::CaptureStderr();
  // Half of ULONG_MAX cannot be allocated, yet leaves room to add the header size without wrapping
  // to a small request. The payload `v` is far shorter than that, so the allocation must fail
  // before anything is copied.
  EXPECT_THROW(InsLastLLf(list, ULONG_MAX / 2, &v), std::bad_alloc);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "In InsLLf: malloc returned NULL \n");
  EXPECT_EQ(SizeLL(list), 2u);  // the list is unchanged
#endif
}

// ---- splicing ----

namespace {

// The state a case works on. The element vectors are filled before the move and keep naming the
// same elements afterwards, whichever list then holds them.
struct Splice {
  s_LL* target;
  s_LL* source;
  std::vector<void*> t, s;  // elements of target and source, in order
  void* source_end;
};

// One splicing call with its expected outcome. `first_argument` picks the list or element that the
// call was aimed at, because each of the operations returns its first argument.
struct SpliceCase {
  const char* name;
  std::vector<int> target, source;
  std::function<void*(Splice&)> move;  // returns the operation's result
  std::function<void*(Splice&)> first_argument;
  std::vector<int> target_after, source_after;
};

void* TargetList(Splice& x) {
  return x.target;
}
// Captures the index by value, since the returned function outlives this call.
std::function<void*(Splice&)> TargetElement(int i) {
  return [i](Splice& x) { return x.t[i]; };
}

// A Tail move takes the given source element and all that follow it: from 10 11 12, s[1] moves 11
// 12. A Head move takes those before the given element and leaves it behind: s[1] moves only 10.
// With the end position a Tail move therefore takes nothing and a Head move takes the whole
// source.
std::vector<SpliceCase> SpliceCases() {
  // The values of the two lists do not overlap, so the expected orders show which list each
  // element came from.
  const std::vector<int> T = {1, 2, 3}, S = {10, 11, 12};
  return {
      {"ListFirst",
       T,
       S,
       [](Splice& x) -> void* { return MoveListFirstLL(x.target, x.source); },
       TargetList,
       {10, 11, 12, 1, 2, 3},
       {}},
      {"ListLast",
       T,
       S,
       [](Splice& x) -> void* { return MoveListLastLL(x.target, x.source); },
       TargetList,
       {1, 2, 3, 10, 11, 12},
       {}},
      {"ListLastEmptySource",
       T,
       {},
       [](Splice& x) -> void* { return MoveListLastLL(x.target, x.source); },
       TargetList,
       T,
       {}},
      {"ListFirstIntoEmpty",
       {},
       S,
       [](Splice& x) -> void* { return MoveListFirstLL(x.target, x.source); },
       TargetList,
       S,
       {}},
      {"ListBef",
       T,
       S,
       [](Splice& x) { return MoveListBefLL(x.t[1], x.source); },
       TargetElement(1),
       {1, 10, 11, 12, 2, 3},
       {}},
      {"ListBefFirst",
       T,
       S,
       [](Splice& x) { return MoveListBefLL(x.t[0], x.source); },
       TargetElement(0),
       {10, 11, 12, 1, 2, 3},
       {}},
      {"ListAft",
       T,
       S,
       [](Splice& x) { return MoveListAftLL(x.t[1], x.source); },
       TargetElement(1),
       {1, 2, 10, 11, 12, 3},
       {}},
      {"ListAftLast",
       T,
       S,
       [](Splice& x) { return MoveListAftLL(x.t[2], x.source); },
       TargetElement(2),
       {1, 2, 3, 10, 11, 12},
       {}},
      {"ListAftEmptySource",
       T,
       {},
       [](Splice& x) { return MoveListAftLL(x.t[0], x.source); },
       TargetElement(0),
       T,
       {}},
      {"TailFirst",
       T,
       S,
       [](Splice& x) -> void* { return MoveTailFirstLL(x.target, x.source, x.s[1]); },
       TargetList,
       {11, 12, 1, 2, 3},
       {10}},
      {"TailLast",
       T,
       S,
       [](Splice& x) -> void* { return MoveTailLastLL(x.target, x.source, x.s[1]); },
       TargetList,
       {1, 2, 3, 11, 12},
       {10}},
      {"TailLastWhole",
       T,
       S,
       [](Splice& x) -> void* { return MoveTailLastLL(x.target, x.source, x.s[0]); },
       TargetList,
       {1, 2, 3, 10, 11, 12},
       {}},
      {"TailLastFromEnd", T, S,
       [](Splice& x) -> void* { return MoveTailLastLL(x.target, x.source, x.source_end); },
       TargetList, T, S},
      {"TailBef",
       T,
       S,
       [](Splice& x) { return MoveTailBefLL(x.t[2], x.source, x.s[2]); },
       TargetElement(2),
       {1, 2, 12, 3},
       {10, 11}},
      {"TailAft",
       T,
       S,
       [](Splice& x) { return MoveTailAftLL(x.t[0], x.source, x.s[1]); },
       TargetElement(0),
       {1, 11, 12, 2, 3},
       {10}},
      {"TailAftFromEnd", T, S,
       [](Splice& x) { return MoveTailAftLL(x.t[0], x.source, x.source_end); }, TargetElement(0), T,
       S},
      {"HeadFirst",
       T,
       S,
       [](Splice& x) -> void* { return MoveHeadFirstLL(x.target, x.source, x.s[2]); },
       TargetList,
       {10, 11, 1, 2, 3},
       {12}},
      {"HeadLast",
       T,
       S,
       [](Splice& x) -> void* { return MoveHeadLastLL(x.target, x.source, x.s[1]); },
       TargetList,
       {1, 2, 3, 10},
       {11, 12}},
      {"HeadLastStopAtFirst", T, S,
       [](Splice& x) -> void* { return MoveHeadLastLL(x.target, x.source, x.s[0]); }, TargetList, T,
       S},
      {"HeadLastStopAtEnd",
       T,
       S,
       [](Splice& x) -> void* { return MoveHeadLastLL(x.target, x.source, x.source_end); },
       TargetList,
       {1, 2, 3, 10, 11, 12},
       {}},
      {"HeadLastEmptySource",
       T,
       {},
       [](Splice& x) -> void* { return MoveHeadLastLL(x.target, x.source, x.source_end); },
       TargetList,
       T,
       {}},
      {"HeadBef",
       T,
       S,
       [](Splice& x) { return MoveHeadBefLL(x.t[1], x.source, x.s[2]); },
       TargetElement(1),
       {1, 10, 11, 2, 3},
       {12}},
      {"HeadBefStopAtEnd",
       T,
       S,
       [](Splice& x) { return MoveHeadBefLL(x.t[0], x.source, x.source_end); },
       TargetElement(0),
       {10, 11, 12, 1, 2, 3},
       {}},
      {"HeadAft",
       T,
       S,
       [](Splice& x) { return MoveHeadAftLL(x.t[2], x.source, x.s[1]); },
       TargetElement(2),
       {1, 2, 3, 10},
       {11, 12}},
      {"HeadAftStopAtFirst", T, S,
       [](Splice& x) { return MoveHeadAftLL(x.t[1], x.source, x.s[0]); }, TargetElement(1), T, S},
  };
}

}  // namespace

TEST_F(ListTest, SplicingMovesRangesInOrder) {
  for (const SpliceCase& c : SpliceCases()) {
    SCOPED_TRACE(c.name);
    Splice x;
    x.target = List(c.target);
    x.source = List(c.source);
    x.t = Elements(x.target);
    x.s = Elements(x.source);
    x.source_end = EndOf(x.source);
    // Fetched before the move, while the target is still as the case describes it.
    void* expected_result = c.first_argument(x);
    EXPECT_EQ(c.move(x), expected_result);
    ExpectOrder(x.target, c.target_after);
    // The source must stay a well-formed list even when it has been emptied, both for this check
    // and for its destruction in TearDown.
    ExpectOrder(x.source, c.source_after);
  }
}
