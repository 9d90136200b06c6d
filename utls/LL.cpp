/*
 * Keeps circular lists in which the head and the elements are chained by the same header, so that
 * insertion, removal and splicing need no special case for an empty list or for either end.
 * Allocating insertions build a block and link it with the same two primitives that the Link
 * operations apply to the caller's memory. Splicing picks a run of headers, cuts it out and pastes
 * it at an anchor. Sorting orders an array of element pointers and relinks the ring, so payloads
 * stay where they are.
 */
#include "LL.h"

#include <new>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace utls {

const char* NullMall = "malloc returned NULL";
// qsort passes no context to its comparison, so SysSortLL leaves the caller's function here for
// IntCompare. Being thread-local, it lets sorts on different threads use different functions.
thread_local int (*UserCompare)(const void*, const void*) = nullptr;

namespace {

// Element and HeaderOfElmLL step over the header by this constant, so the build must stop where
// the struct has another size: 4-byte pointers, for instance, could give 4 + 4 + 8 = 16.
static_assert(sizeof(s_LL) == LL_HEADER_SIZE, "list header must be 24 bytes");

void* Element(s_LL* header) {
  return reinterpret_cast<char*>(header) + LL_HEADER_SIZE;
}

// The message names the operation; the exception lets a host process (MATLAB,
// Octave) that called the library go on.
[[noreturn]] void AllocationFailed(const char* where) {
  fprintf(stderr, "In %s: %s \n", where, NullMall);
  throw std::bad_alloc();
}

void* AllocateOrThrow(size_t bytes, const char* where) {
  void* memory = malloc(bytes);
  if (memory == nullptr) AllocationFailed(where);
  return memory;
}

void l_lafter(s_LL* anchor, s_LL* h) {
  h->prev = anchor;
  h->next = anchor->next;
  // anchor->next must still be the old neighbour here; were it set to h first, h would become its
  // own predecessor.
  anchor->next->prev = h;
  anchor->next = h;
}

void l_lbefore(s_LL* anchor, s_LL* h) {
  h->next = anchor;
  h->prev = anchor->prev;
  anchor->prev->next = h;
  anchor->prev = h;
}

void l_unlink(s_LL* h) {
  h->next->prev = h->prev;
  h->prev->next = h->next;
}

// The links stay unset until the caller puts the header into a ring. size must not be 0, since
// IsElmLL would take the element for the end of the list.
s_LL* NewElement(unsigned long size, const void* data) {
  s_LL* h = static_cast<s_LL*>(AllocateOrThrow(size + LL_HEADER_SIZE, "InsLLf"));
  h->size = size;
  memcpy(Element(h), data, size);
  return h;
}

bool IsEnd(s_LL* h) {
  return !IsElmLL(Element(h));
}

// A contiguous run of headers, first to last, inside one ring.
struct Range {
  s_LL* first;
  s_LL* last;
};

// The range's outer links keep their old values until PasteAfter overwrites them. When a whole
// list is cut, both neighbours are its head, which then points to itself and is empty without
// InitLL.
void CutRange(const Range& r) {
  r.first->prev->next = r.last->next;
  r.last->next->prev = r.first->prev;
}

void PasteAfter(s_LL* anchor, const Range& r) {
  r.first->prev = anchor;
  r.last->next = anchor->next;
  anchor->next->prev = r.last;
  anchor->next = r.first;
}

// The anchors are looked up only after the cut, so that moves within one
// list (a rotation, say) see the ring without the range.
void MoveToFront(s_LL* target, const Range& r) {
  CutRange(r);
  PasteAfter(target, r);
}

void MoveToBack(s_LL* target, const Range& r) {
  CutRange(r);
  // When the tail B C of A B C goes to the back of its own list, target->prev is A by now; before
  // the cut it was C, a header inside the range.
  PasteAfter(target->prev, r);
}

// position must lie outside the range, because its links have to lead into the target ring after
// the cut.
void MoveBefore(void* position, const Range& r) {
  CutRange(r);
  PasteAfter(HeaderOfElmLL(position)->prev, r);
}

void MoveAfter(void* position, const Range& r) {
  CutRange(r);
  PasteAfter(HeaderOfElmLL(position), r);
}

bool WholeList(s_LL* source, Range* r) {
  if (IsEmptyLL(source)) return false;
  *r = {source->next, source->prev};
  return true;
}

bool TailRange(s_LL* source, void* start, Range* r) {
  // A start at the end position means an empty tail, which a Range cannot express.
  if (!IsElmLL(start)) return false;
  *r = {HeaderOfElmLL(start), source->prev};
  return true;
}

bool HeadRange(s_LL* source, void* stop, Range* r) {
  // Nothing precedes stop when it is the first element. For A B C, stop C selects A to B, and the
  // end position selects the whole list.
  if (source->next == HeaderOfElmLL(stop)) return false;
  *r = {source->next, HeaderOfElmLL(stop)->prev};
  return true;
}

// qsort hands over addresses of array slots; one dereference yields the element pointers that the
// user's function expects.
int IntCompare(const void* a, const void* b) {
  return UserCompare(*static_cast<void* const*>(a), *static_cast<void* const*>(b));
}

}  // namespace

// ---- creation and destruction ----

s_LL* ConsLL() {
  return InitLL(static_cast<s_LL*>(AllocateOrThrow(sizeof(s_LL), "CreatLL")));
}

s_LL* InitLL(s_LL* head) {
  head->next = head;
  head->prev = head;
  head->size = 0;
  return head;
}

s_LL* ConsCopyLL(s_LL* list) {
  s_LL* copy = ConsLL();
  for (void* e = FirstElmLL(list); IsElmLL(e); e = NextElmLL(e)) {
    InsLastLLf(copy, HeaderOfElmLL(e)->size, e);
  }
  return copy;
}

// Each payload is a pointer into the original list, not a copy, so it is valid only as long as
// that element is.
s_LL* ConsPtrLL(s_LL* list) {
  s_LL* pointers = ConsLL();
  for (void* e = FirstElmLL(list); IsElmLL(e); e = NextElmLL(e)) {
    InsLastLLf(pointers, sizeof(void*), &e);
  }
  return pointers;
}

// Each header is passed to free, so the elements must be separate malloc blocks, as NewElement
// makes them, not pieces carved from a larger block.
s_LL* EmptyLL(s_LL* list) {
  s_LL* h = list->next;
  while (h != list) {
    s_LL* next = h->next;
    free(h);
    h = next;
  }
  return InitLL(list);
}

// The head is freed too, so it must come from ConsLL and not be the caller's own storage set up
// with InitLL.
int DestLL(s_LL* list) {
  free(EmptyLL(list));
  return 0;
}

// ---- allocating insertion ----

void* InsFirstLLf(s_LL* list, unsigned long size, const void* data) {
  s_LL* h = NewElement(size, data);
  l_lafter(list, h);
  return Element(h);
}

void* InsLastLLf(s_LL* list, unsigned long size, const void* data) {
  s_LL* h = NewElement(size, data);
  l_lbefore(list, h);
  return Element(h);
}

// With the end position as element, the new one becomes the last of the list.
void* InsBefLLf(void* element, unsigned long size, const void* data) {
  s_LL* h = NewElement(size, data);
  l_lbefore(HeaderOfElmLL(element), h);
  return Element(h);
}

void* InsAftLLf(void* element, unsigned long size, const void* data) {
  s_LL* h = NewElement(size, data);
  l_lafter(HeaderOfElmLL(element), h);
  return Element(h);
}

// ---- linking without allocation ----

void* LinkInsFirstLLf(s_LL* list, unsigned long size, void* element) {
  // The size has to be non-zero, or a walk that tests IsElmLL would stop at this element.
  HeaderOfElmLL(element)->size = size;
  return LinkFirstLL(list, element);
}

void* LinkInsLastLLf(s_LL* list, unsigned long size, void* element) {
  HeaderOfElmLL(element)->size = size;
  return LinkLastLL(list, element);
}

void* LinkInsBefLLf(void* position, unsigned long size, void* element) {
  HeaderOfElmLL(element)->size = size;
  return LinkBefLL(position, element);
}

void* LinkInsAftLLf(void* position, unsigned long size, void* element) {
  HeaderOfElmLL(element)->size = size;
  return LinkAftLL(position, element);
}

// The size in the header is left as it stands, which suits an element taken out by UnlinkLL.
void* LinkFirstLL(s_LL* list, void* element) {
  l_lafter(list, HeaderOfElmLL(element));
  return element;
}

void* LinkLastLL(s_LL* list, void* element) {
  l_lbefore(list, HeaderOfElmLL(element));
  return element;
}

void* LinkBefLL(void* position, void* element) {
  l_lbefore(HeaderOfElmLL(position), HeaderOfElmLL(element));
  return element;
}

void* LinkAftLL(void* position, void* element) {
  l_lafter(HeaderOfElmLL(position), HeaderOfElmLL(element));
  return element;
}

// ---- removal ----

void* UnlinkLL(void* element) {
  l_unlink(HeaderOfElmLL(element));
  return element;
}

// l_unlink does not touch the element's own links, so the neighbour can still be read afterwards;
// it may be the end position.
void* UnlinkPrLL(void* element) {
  l_unlink(HeaderOfElmLL(element));
  return PrevElmLL(element);
}

void* UnlinkNeLL(void* element) {
  l_unlink(HeaderOfElmLL(element));
  return NextElmLL(element);
}

void DelElmLL(void* element) {
  s_LL* h = HeaderOfElmLL(element);
  l_unlink(h);
  free(h);
}

void* DelElmPrLL(void* element) {
  // The neighbour must be fetched first, because deletion frees the header that holds the link.
  void* prev = PrevElmLL(element);
  DelElmLL(element);
  return prev;
}

void* DelElmNeLL(void* element) {
  void* next = NextElmLL(element);
  DelElmLL(element);
  return next;
}

// ---- navigation and queries ----

void* NextCElmLL(void* element) {
  s_LL* h = HeaderOfElmLL(element)->next;
  // One step past the head is enough; in a list of one element this leads back to the same
  // element.
  if (IsEnd(h)) h = h->next;
  return Element(h);
}

void* PrevCElmLL(void* element) {
  s_LL* h = HeaderOfElmLL(element)->prev;
  if (IsEnd(h)) h = h->prev;
  return Element(h);
}

// n = 0 gives the end position and n = 1 the first element. Larger n wraps through the head: in A
// B C, 4 gives the end and 5 gives A.
void* NthElmLL(s_LL* list, unsigned long n) {
  s_LL* h = list;
  for (; n > 0; --n) h = h->next;
  return Element(h);
}

// The end position counts as a step: from C in A B C, n = 1 gives the end and n = 2 gives A,
// whereas RelCNthElmLL gives A for n = 1.
void* RelNthElmLL(void* element, long n) {
  for (; n > 0; --n) element = NextElmLL(element);
  for (; n < 0; ++n) element = PrevElmLL(element);
  return element;
}

void* RelCNthElmLL(void* element, long n) {
  for (; n > 0; --n) element = NextCElmLL(element);
  for (; n < 0; ++n) element = PrevCElmLL(element);
  return element;
}

int IsNthElmLL(s_LL* list, unsigned long n, void* element) {
  return NthElmLL(list, n) == element ? 1 : 0;
}

int IsEmptyLL(s_LL* list) {
  return list->next == list ? 1 : 0;
}

int IsShorterThanLL(s_LL* list, int n) {
  int count = 0;
  for (s_LL* h = list->next; h != list; h = h->next) {
    // Stops at element n, so a long list is not walked to its end.
    if (++count >= n) return 0;
  }
  return 1;
}

uint64_t SizeLL(s_LL* list) {
  uint64_t count = 0;
  for (s_LL* h = list->next; h != list; h = h->next) ++count;
  return count;
}

// Compares addresses, not payloads. Positions start at 1 as in NthElmLL, which leaves 0 for an
// element not in the list.
unsigned long IndexElmLL(s_LL* list, void* element) {
  unsigned long index = 0;
  for (s_LL* h = list->next; h != list; h = h->next) {
    ++index;
    if (Element(h) == element) return index;
  }
  return 0;
}

void** LookInLL(s_LL* list) {
  size_t count = SizeLL(list);
  // The extra slot holds the head, so that slots[i] is element i. The caller releases the array
  // with free.
  void** slots = static_cast<void**>(AllocateOrThrow((count + 1) * sizeof(void*), "LookInLL"));
  slots[0] = list;
  size_t i = 1;
  for (s_LL* h = list->next; h != list; h = h->next) slots[i++] = Element(h);
  return slots;
}

// ---- whole-list operations ----

intptr_t ApplyLL(s_LL* list, intptr_t (*fn)(void* element)) {
  void* e = FirstElmLL(list);
  while (IsElmLL(e)) {
    // Taken before the call, so that fn may unlink or free its element; the following element must
    // survive the call.
    void* next = NextElmLL(e);
    intptr_t result = fn(e);
    if (result != 0) return result;
    e = next;
  }
  return 0;
}

s_LL* ReverseLL(s_LL* list) {
  s_LL* h = list;
  // The head's links are swapped as well, so the end test has to come after the body. The walk
  // follows old_next because h->next already points backwards.
  do {
    s_LL* old_next = h->next;
    h->next = h->prev;
    h->prev = old_next;
    h = old_next;
  } while (h != list);
  return list;
}

s_LL* SysSortLL(s_LL* list, int (*compare)(const void*, const void*)) {
  size_t count = SizeLL(list);
  if (count < 2) return list;
  // Allocated before the ring is touched, so a failure leaves the list as it was.
  void** elements = static_cast<void**>(AllocateOrThrow(count * sizeof(void*), "SysSortLL"));
  size_t i = 0;
  for (s_LL* h = list->next; h != list; h = h->next) elements[i++] = Element(h);
  UserCompare = compare;
  qsort(elements, count, sizeof(void*), IntCompare);
  // Resets the head without freeing anything: the array holds the elements, and LinkLastLL
  // rewrites both links of each. Elements that compare equal may end up in any order.
  InitLL(list);
  for (i = 0; i < count; ++i) LinkLastLL(list, elements[i]);
  free(elements);
  return list;
}

// ---- splicing ----

s_LL* MoveListFirstLL(s_LL* target, s_LL* source) {
  Range r;
  if (WholeList(source, &r)) MoveToFront(target, r);
  return target;
}

s_LL* MoveListLastLL(s_LL* target, s_LL* source) {
  Range r;
  if (WholeList(source, &r)) MoveToBack(target, r);
  return target;
}

void* MoveListBefLL(void* position, s_LL* source) {
  Range r;
  if (WholeList(source, &r)) MoveBefore(position, r);
  return position;
}

void* MoveListAftLL(void* position, s_LL* source) {
  Range r;
  if (WholeList(source, &r)) MoveAfter(position, r);
  return position;
}

// Source and target may be the same list: with start C, A B C becomes C A B.
s_LL* MoveTailFirstLL(s_LL* target, s_LL* source, void* start) {
  Range r;
  if (TailRange(source, start, &r)) MoveToFront(target, r);
  return target;
}

s_LL* MoveTailLastLL(s_LL* target, s_LL* source, void* start) {
  Range r;
  if (TailRange(source, start, &r)) MoveToBack(target, r);
  return target;
}

void* MoveTailBefLL(void* position, s_LL* source, void* start) {
  Range r;
  if (TailRange(source, start, &r)) MoveBefore(position, r);
  return position;
}

void* MoveTailAftLL(void* position, s_LL* source, void* start) {
  Range r;
  if (TailRange(source, start, &r)) MoveAfter(position, r);
  return position;
}

s_LL* MoveHeadFirstLL(s_LL* target, s_LL* source, void* stop) {
  Range r;
  if (HeadRange(source, stop, &r)) MoveToFront(target, r);
  return target;
}

// stop itself stays in source. Within one list this rotates the other way: with stop B, A B C
// becomes B C A.
s_LL* MoveHeadLastLL(s_LL* target, s_LL* source, void* stop) {
  Range r;
  if (HeadRange(source, stop, &r)) MoveToBack(target, r);
  return target;
}

void* MoveHeadBefLL(void* position, s_LL* source, void* stop) {
  Range r;
  if (HeadRange(source, stop, &r)) MoveBefore(position, r);
  return position;
}

void* MoveHeadAftLL(void* position, s_LL* source, void* stop) {
  Range r;
  if (HeadRange(source, stop, &r)) MoveAfter(position, r);
  return position;
}

}  // namespace utls
