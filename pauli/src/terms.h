// The Pauli kind's value-level traits: what term sums, term maps and term-sum files need of a PauliString.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "core/src/soa/rows.h"
#include "core/src/termsum/file.h"
#include "core/src/termsum/term_map.h"
#include "core/src/termsum/termsum.h"
#include "pauli/src/kind.h"
#include "pauli/src/string.h"

namespace velkor {

struct PauliTerms {
  using Term = PauliString;
  using Kind = PauliKind;

  static uint64_t n_sites(const Term& t) { return t.n_qubits; }
  static uint64_t hash(const Term& t) { return pauli_string_hash(t); }
  static bool same_key(const Term& a, const Term& b) { return a == b; }
  static uint64_t words_needed(const Term& t) { return t.x.size() > t.z.size() ? t.x.size() : t.z.size(); }
  /// A string's rows do not depend on the store's qubit count.
  static void to_rows(const Term& t, uint64_t, std::span<uint64_t> x, std::span<uint64_t> z) {
    pauli_string_to_rows(t, x, z);
  }
  static void convert_rows(std::span<const uint64_t> x, std::span<const uint64_t> z, uint64_t, uint64_t,
                           std::span<uint64_t> out_x, std::span<uint64_t> out_z) {
    copy_padded(x, out_x);
    copy_padded(z, out_z);
  }
  static Term from_rows(std::span<const uint64_t> x, std::span<const uint64_t> z, uint64_t n) {
    return pauli_string_from_rows(x, z, n);
  }
  /// The hash of the term held in the rows: equal to `hash` of that term, whatever the padding.
  static uint64_t rows_hash(std::span<const uint64_t> x, std::span<const uint64_t> z) {
    return pauli_rows_hash(x, z);
  }
  static bool same_key_rows(const Term& t, std::span<const uint64_t> x, std::span<const uint64_t> z) {
    return pauli_string_equals_rows(t, x, z);
  }
  /// Key equality of two row pairs of any lengths (missing words are zero).
  static bool rows_same_key(std::span<const uint64_t> ax, std::span<const uint64_t> az,
                            std::span<const uint64_t> bx, std::span<const uint64_t> bz) {
    return same_padded(ax, bx) && same_padded(az, bz);
  }
  static uint64_t rows_words_needed(std::span<const uint64_t> x, std::span<const uint64_t> z) {
    uint64_t a = trimmed_length(x), b = trimmed_length(z);
    return a > b ? a : b;
  }
  static uint32_t weight(std::span<const uint64_t> x, std::span<const uint64_t> z, uint64_t n) {
    return PauliKind::weight(x, z, n);
  }

  // The key codec of the term-sum file.

  /// Key length for n sites: 2 * ceil(n / 8).
  static uint64_t key_bytes(uint64_t n) { return pauli_key_bytes(n); }
  /// Whether keys of `key_bytes` bytes can hold n sites (extra bytes are ignored).
  static bool key_holds(uint64_t key_bytes, uint64_t n) { return key_bytes >= pauli_key_bytes(n); }
  /// The decoder reads 2 * ceil(n / 8) bytes for the header's n, so a string with bits past the first
  /// term's key widens the site count of the whole file.
  static KeyLayout key_layout(uint64_t n, uint64_t widest) {
    if (widest > key_sites(n)) n = widest;
    return {n, key_bytes(n)};
  }
  static void encode_key(const Term& t, const KeyLayout& layout, uint8_t* out) {
    encode_term_key_into(t, layout.n_sites, out);
  }
  /// The leading bytes of a key that decode_key reads (the reader skips the others).
  static uint64_t decoded_key_bytes(uint64_t, uint64_t n) { return pauli_key_bytes(n); }
  static Term decode_key(std::span<const uint8_t> key, uint64_t n) { return decode_term_key(key, n); }
  /// The fewest sites whose key keeps every bit of t.
  static uint64_t sites_needed(const Term& t) { return pauli_string_bit_length(t); }
  /// The sites a key for n sites holds: whole bytes, 8 * ceil(n / 8).
  static uint64_t key_sites(uint64_t n) {
    uint64_t bytes = n / 8 + (n % 8 != 0);
    return bytes >= (uint64_t{1} << 61) ? UINT64_MAX : 8 * bytes;
  }
};

using PauliTermSum = TermSum<PauliTerms>;
using PauliTermMap = TermMap<PauliTerms>;

/// The map of a Pauli store's live rows, as a sum or a run's result is saved from it.
template <typename Coeff>
PauliTermMap pauli_terms_from_store(const TermStore<PauliKind, Coeff>& store) {
  return terms_from_store<PauliTerms>(store);
}

}  // namespace velkor
