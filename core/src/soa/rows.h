// Row access shared by the store kernels and the kinds: the one-time dispatch on the row width, row views,
// and rows of different lengths compared and copied as if padded with zero words.
#pragma once

#include <algorithm>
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

/// A store's two word columns as the kernels read them, at a row width fixed at compile time (kW) or read
/// from the store (kW = 0), with the store's site count that the kinds' row operations take.
template <size_t kW>
struct RowColumns {
  template <typename Store>
  explicit RowColumns(const Store& store)
      : x(store.x.data()), z(store.z.data()), w(kW ? kW : store.words_per_term()), n_sites(store.n_sites()) {}

  std::span<const uint64_t> x_row(uint64_t i) const { return row_view<kW>(x, i, w); }
  std::span<const uint64_t> z_row(uint64_t i) const { return row_view<kW>(z, i, w); }

  const uint64_t* x;
  const uint64_t* z;
  size_t w;
  uint64_t n_sites;
};

/// Copies one row of `w` words.
template <size_t kW>
inline void copy_row(uint64_t* dst, const uint64_t* src, size_t w) {
  const size_t width = kW ? kW : w;
  for (size_t j = 0; j < width; ++j) dst[j] = src[j];
}

/// Copies `src` into `dst`: cut to dst's length, or padded with zero words.
inline void copy_padded(std::span<const uint64_t> src, std::span<uint64_t> dst) {
  const size_t n = std::min(src.size(), dst.size());
  std::copy(src.begin(), src.begin() + n, dst.begin());
  std::fill(dst.begin() + n, dst.end(), 0);
}

/// Whether two rows of any lengths hold the same words, missing words counting as zero.
inline bool same_padded(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  const size_t n = std::min(a.size(), b.size());
  if (!std::equal(a.begin(), a.begin() + n, b.begin())) return false;
  return std::all_of(a.begin() + n, a.end(), [](uint64_t w) { return w == 0; }) &&
         std::all_of(b.begin() + n, b.end(), [](uint64_t w) { return w == 0; });
}

/// The row's length without its trailing zero words.
inline uint64_t trimmed_length(std::span<const uint64_t> row) {
  uint64_t n = row.size();
  while (n > 0 && row[n - 1] == 0) --n;
  return n;
}

/// Bit g of the result is the XOR of the bits of `a` at or below g: a prefix parity within one word.
inline uint64_t xor_at_or_below(uint64_t a) {
  uint64_t y = a;
  y ^= y << 1;
  y ^= y << 2;
  y ^= y << 4;
  y ^= y << 8;
  y ^= y << 16;
  y ^= y << 32;
  return y;
}

/// Bit g of the result is the XOR of the bits of `a` strictly below g.
inline uint64_t xor_below(uint64_t a) { return xor_at_or_below(a) << 1; }

}  // namespace velkor
