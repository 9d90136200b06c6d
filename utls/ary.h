// Two-dimensional array whose row and column indices run over inclusive
// ranges that may start below zero, with a row pointer table so that element
// (r, c) is row_ptr[r][c] for negative r and c too.
//
// Layout: data holds rows x cols elements row after row; row_ptr[r] =
// data + (r - first_row) * cols - first_col. The element count is a signed
// 32-bit quantity: ConsAry refuses bounds that would reach 2^31 elements.
#ifndef PEAKLET_UTLS_ARY_H
#define PEAKLET_UTLS_ARY_H

#include <cstdint>
#include <new>
#include <stdexcept>

namespace utls {

template <class T>
struct Ary {
  int first_row;
  int first_col;
  int last_row;
  int last_col;
  int rows;
  int cols;
  T* data;
  T** row_ptr;
};

typedef Ary<unsigned char> BAry;

// True when an array with these bounds holds fewer than 2^31 elements.
inline bool AryBoundsFit(int64_t first_row, int64_t first_col, int64_t last_row, int64_t last_col) {
  int64_t rows = last_row - first_row + 1;
  int64_t cols = last_col - first_col + 1;
  return rows >= 0 && cols >= 0 && rows <= INT32_MAX && cols <= INT32_MAX &&
         rows * cols <= INT32_MAX;
}

// Frees the data and the row table, clears the fields, frees the object.
template <class T>
void DestAry(Ary<T>* a) {
  if (!a) return;
  delete[] a->data;
  delete[](a->row_ptr + a->first_row);
  a->data = nullptr;
  a->row_ptr = nullptr;
  a->first_row = a->first_col = a->last_row = a->last_col = a->rows = a->cols = 0;
  delete a;
}

// Creates an array with the given bounds and its row table, without
// elements: data is null until SetAryData gives it some. Throws
// std::length_error for bounds that do not fit and std::bad_alloc when
// memory runs out (nothing is leaked then).
template <class T>
Ary<T>* ConsAryWithoutData(int first_row, int first_col, int last_row, int last_col) {
  if (!AryBoundsFit(first_row, first_col, last_row, last_col))
    throw std::length_error("array would hold 2^31 or more elements");
  Ary<T>* a = new Ary<T>;
  a->first_row = first_row;
  a->first_col = first_col;
  a->last_row = last_row;
  a->last_col = last_col;
  a->rows = last_row - first_row + 1;
  a->cols = last_col - first_col + 1;
  a->data = nullptr;
  try {
    a->row_ptr = new T*[a->rows > 0 ? a->rows : 1] - first_row;
  } catch (...) {
    delete a;
    throw;
  }
  return a;
}

// Makes `data` (rows x cols elements) the array's elements and points the
// row table into it.
template <class T>
void SetAryData(Ary<T>* a, T* data) {
  a->data = data;
  for (int r = a->first_row; r <= a->last_row; ++r)
    a->row_ptr[r] = data + static_cast<ptrdiff_t>(r - a->first_row) * a->cols - a->first_col;
}

// Creates an array with the given bounds; its elements are not initialised.
// Throws as ConsAryWithoutData, and std::bad_alloc when the elements cannot
// be allocated (nothing is leaked then).
template <class T>
Ary<T>* ConsAry(int first_row, int first_col, int last_row, int last_col) {
  Ary<T>* a = ConsAryWithoutData<T>(first_row, first_col, last_row, last_col);
  T* data = nullptr;
  try {
    data = new T[static_cast<size_t>(a->rows) * a->cols];
  } catch (...) {
    DestAry(a);
    throw;
  }
  SetAryData(a, data);
  return a;
}

}  // namespace utls

#endif
