// Little-endian fixed-width fields, as the term-sum and model files store them.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::io {

template <std::unsigned_integral T>
T get_le(const uint8_t* p) {
  T v = 0;
  // Byte i lands at bit 8 * i, so 34 12 reads as 0x1234. Widening to T before the shift lets byte
  // 7 of a 64-bit field move by 56 bits.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T{p[i]} << (8 * i));
  return v;
}

template <std::unsigned_integral T>
void put_le(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <std::unsigned_integral T>
void append_le(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof(T)];
  put_le(b, v);
  out.insert(out.end(), b, b + sizeof(T));
}

// The bit pattern is carried over unchanged, so NaN payloads and the sign of zero survive a round
// trip.
inline double get_le_f64(const uint8_t* p) { return std::bit_cast<double>(get_le<uint64_t>(p)); }
inline void put_le_f64(uint8_t* p, double v) { put_le(p, std::bit_cast<uint64_t>(v)); }

}  // namespace velkor::io
