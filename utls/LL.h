// Intrusive circular doubly linked lists.
//
// Every element is one block: a 24-byte header (next, prev, size) followed by
// the caller's payload. Callers hold element pointers, which point at the
// payload; the header sits 24 bytes in front of it. A list head has the same
// shape with size 0, so the head seen as an element (the end position) is
// recognised by IsElmLL returning 0.
//
// The Ins...LLf operations allocate an element and copy the payload into it;
// the Link... operations link memory that the caller owns and carved with 24
// free bytes in front of each element (see suballoc.h).
//
// An allocation that fails writes "In <operation>: malloc returned NULL \n"
// to standard error and throws std::bad_alloc; the lists are left unchanged.
#ifndef PEAKLET_UTLS_LL_H
#define PEAKLET_UTLS_LL_H

#include <cstdint>

namespace utls {

// List head, and the header in front of every element.
struct s_LL {
  s_LL* next;     // header of the first element (head) / next element
  s_LL* prev;     // header of the last element (head) / previous element
  uint64_t size;  // payload size in bytes; 0 for a head
};

// Size of the header in front of every payload.
const unsigned long LL_HEADER_SIZE = 24;

extern const char* NullMall;  // "malloc returned NULL"
// Comparison of the SysSortLL running on this thread.
extern thread_local int (*UserCompare)(const void*, const void*);

// Creation and destruction.
s_LL* ConsLL();
s_LL* InitLL(s_LL* head);
s_LL* ConsCopyLL(s_LL* list);
s_LL* ConsPtrLL(s_LL* list);
s_LL* EmptyLL(s_LL* list);
int DestLL(s_LL* list);

// Allocating insertion: copies `size` payload bytes from `data` into a new
// element and returns the new element pointer.
void* InsFirstLLf(s_LL* list, unsigned long size, const void* data);
void* InsLastLLf(s_LL* list, unsigned long size, const void* data);
void* InsBefLLf(void* element, unsigned long size, const void* data);
void* InsAftLLf(void* element, unsigned long size, const void* data);

// Linking without allocation; `element` must have 24 free bytes in front.
void* LinkInsFirstLLf(s_LL* list, unsigned long size, void* element);
void* LinkInsLastLLf(s_LL* list, unsigned long size, void* element);
void* LinkInsBefLLf(void* position, unsigned long size, void* element);
void* LinkInsAftLLf(void* position, unsigned long size, void* element);
void* LinkFirstLL(s_LL* list, void* element);
void* LinkLastLL(s_LL* list, void* element);
void* LinkBefLL(void* position, void* element);
void* LinkAftLL(void* position, void* element);

// Removal.
void* UnlinkLL(void* element);
void* UnlinkPrLL(void* element);
void* UnlinkNeLL(void* element);
void DelElmLL(void* element);
void* DelElmPrLL(void* element);
void* DelElmNeLL(void* element);

// Navigation and queries.
inline void* FirstElmLL(s_LL* list);
inline void* LastElmLL(s_LL* list);
inline void* NextElmLL(void* element);
inline void* PrevElmLL(void* element);
void* NextCElmLL(void* element);
void* PrevCElmLL(void* element);
void* NthElmLL(s_LL* list, unsigned long n);
void* RelNthElmLL(void* element, long n);
void* RelCNthElmLL(void* element, long n);
inline int IsElmLL(void* element);
inline int IsFirstElmLL(void* element);
inline int IsLastElmLL(void* element);
int IsNthElmLL(s_LL* list, unsigned long n, void* element);
int IsEmptyLL(s_LL* list);
int IsShorterThanLL(s_LL* list, int n);
uint64_t SizeLL(s_LL* list);
unsigned long IndexElmLL(s_LL* list, void* element);
void** LookInLL(s_LL* list);

// Whole-list operations.
intptr_t ApplyLL(s_LL* list, intptr_t (*fn)(void* element));
s_LL* ReverseLL(s_LL* list);
s_LL* SysSortLL(s_LL* list, int (*compare)(const void*, const void*));

// Splicing: moves ranges of `source` without allocation; returns the first
// argument. Positions are elements of the target list.
s_LL* MoveListFirstLL(s_LL* target, s_LL* source);
s_LL* MoveListLastLL(s_LL* target, s_LL* source);
void* MoveListBefLL(void* position, s_LL* source);
void* MoveListAftLL(void* position, s_LL* source);
s_LL* MoveTailFirstLL(s_LL* target, s_LL* source, void* start);
s_LL* MoveTailLastLL(s_LL* target, s_LL* source, void* start);
void* MoveTailBefLL(void* position, s_LL* source, void* start);
void* MoveTailAftLL(void* position, s_LL* source, void* start);
s_LL* MoveHeadFirstLL(s_LL* target, s_LL* source, void* stop);
s_LL* MoveHeadLastLL(s_LL* target, s_LL* source, void* stop);
void* MoveHeadBefLL(void* position, s_LL* source, void* stop);
void* MoveHeadAftLL(void* position, s_LL* source, void* stop);

// Navigation is inline: it runs in the inner loops of its callers.
inline void* FirstElmLL(s_LL* list) {
  return reinterpret_cast<char*>(list->next) + LL_HEADER_SIZE;
}
inline void* LastElmLL(s_LL* list) {
  return reinterpret_cast<char*>(list->prev) + LL_HEADER_SIZE;
}
inline s_LL* HeaderOfElmLL(void* element) {
  return reinterpret_cast<s_LL*>(static_cast<char*>(element) - LL_HEADER_SIZE);
}
inline void* NextElmLL(void* element) {
  return reinterpret_cast<char*>(HeaderOfElmLL(element)->next) + LL_HEADER_SIZE;
}
inline void* PrevElmLL(void* element) {
  return reinterpret_cast<char*>(HeaderOfElmLL(element)->prev) + LL_HEADER_SIZE;
}
inline int IsElmLL(void* element) {
  return static_cast<int>(static_cast<uint32_t>(HeaderOfElmLL(element)->size));
}
inline int IsFirstElmLL(void* element) {
  return IsElmLL(PrevElmLL(element)) ? 0 : 1;
}
inline int IsLastElmLL(void* element) {
  return IsElmLL(NextElmLL(element)) ? 0 : 1;
}

}  // namespace utls

#endif
