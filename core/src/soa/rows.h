// Row access shared by the store kernels: the one-time dispatch on the row width and row views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace velkor {

/// A row width known at compile time (1, 2, 4), or 0 for a width read from the store at run time.
template <size_t kW>
using RowWidth = std::integral_constant<size_t, kW>;

/// Calls f(RowWidth<kW>{}) with kW = words for the common widths 1, 2 and 4 and kW = 0 otherwise, so
/// that kernels instantiate straight-line inner loops for the common widths. Decided once per kernel.
template <typename F>
decltype(auto) dispatch_row_width(uint64_t words, F&& f) {
  switch (words) {
    case 1:
      return f(RowWidth<1>{});
    case 2:
      return f(RowWidth<2>{});
    case 4:
      return f(RowWidth<4>{});
    default:
      return f(RowWidth<0>{});
  }
}

/// The words of row i of a word column whose rows are `w` words long.
template <size_t kW>
inline std::span<const uint64_t> row_view(const uint64_t* column, uint64_t i, size_t w) {
  const size_t width = kW ? kW : w;
  return {column + i * width, width};
}

template <size_t kW>
inline std::span<uint64_t> row_view(uint64_t* column, uint64_t i, size_t w) {
  const size_t width = kW ? kW : w;
  return {column + i * width, width};
}

/// Copies one row of `w` words.
template <size_t kW>
inline void copy_row(uint64_t* dst, const uint64_t* src, size_t w) {
  const size_t width = kW ? kW : w;
  for (size_t j = 0; j < width; ++j) dst[j] = src[j];
}

}  // namespace velkor
