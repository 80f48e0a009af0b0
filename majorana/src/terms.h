// The Majorana kind's value-level traits: what term sums, term maps and term-sum files need of a
// MajoranaMonomial.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "core/src/soa/rows.h"
#include "core/src/termsum/file.h"
#include "core/src/termsum/term_map.h"
#include "core/src/termsum/termsum.h"
#include "majorana/src/kind.h"
#include "majorana/src/monomial.h"

namespace velkor {

/// A monomial's rows are its mode words and its parity words. The parity row only means something for
/// the mode count it was computed for, so a monomial entering a store of another mode count gets its
/// parity recomputed for the store's count; within one count the stored row is reused.
struct MajoranaTerms {
  using Term = MajoranaMonomial;
  using Kind = MajoranaKind;

  static uint64_t n_sites(const Term& t) { return t.n_modes; }
  static uint64_t hash(const Term& t) { return majorana_monomial_hash(t); }
  static bool same_key(const Term& a, const Term& b) { return a == b; }
  /// The key decides the width: the parity row is recomputed for the store, whose rows hold it.
  static uint64_t words_needed(const Term& t) { return t.modes.size(); }
  static void to_rows(const Term& t, uint64_t n_modes, std::span<uint64_t> modes,
                      std::span<uint64_t> parity) {
    majorana_monomial_to_rows(t, n_modes, modes, parity);
  }
  /// Rows of a store of `from_n` modes as rows of a store of `to_n` modes.
  static void convert_rows(std::span<const uint64_t> modes, std::span<const uint64_t> parity, uint64_t from_n,
                           uint64_t to_n, std::span<uint64_t> out_modes, std::span<uint64_t> out_parity) {
    copy_padded(modes, out_modes);
    if (from_n == to_n) {
      copy_padded(parity, out_parity);
    } else {
      Bitset fresh = majorana_jw_parity(modes, to_n);
      copy_padded(fresh.words(), out_parity);
    }
  }
  static Term from_rows(std::span<const uint64_t> modes, std::span<const uint64_t> parity, uint64_t n) {
    return majorana_monomial_from_rows(modes, parity, n);
  }
  /// The hash of the monomial held in the rows: equal to `hash` of that monomial, whatever the padding.
  static uint64_t rows_hash(std::span<const uint64_t> modes, std::span<const uint64_t>) {
    return majorana_mode_row_hash(modes);
  }
  static bool same_key_rows(const Term& t, std::span<const uint64_t> modes, std::span<const uint64_t>) {
    return majorana_equals_mode_row(t, modes);
  }
  /// Key equality of two row pairs of any lengths (missing words are zero): the mode rows alone.
  static bool rows_same_key(std::span<const uint64_t> a, std::span<const uint64_t>,
                            std::span<const uint64_t> b, std::span<const uint64_t>) {
    return same_padded(a, b);
  }
  static uint64_t rows_words_needed(std::span<const uint64_t> modes, std::span<const uint64_t>) {
    return trimmed_length(modes);
  }
  static uint32_t weight(std::span<const uint64_t> modes, std::span<const uint64_t> parity, uint64_t n) {
    return MajoranaKind::weight(modes, parity, n);
  }

  // The key codec of the term-sum file. The decoder reads every key byte, so a key longer than the mode
  // count needs keeps the bits a monomial has past it while the header keeps the mode count.

  static uint64_t key_bytes(uint64_t n) { return majorana_key_bytes(n); }
  /// Whether keys of `key_bytes` bytes can hold n modes.
  static bool key_holds(uint64_t key_bytes, uint64_t n) { return key_bytes >= majorana_key_bytes(n); }
  /// The fewest modes whose key keeps every mode bit of t.
  static uint64_t sites_needed(const Term& t) { return t.modes.bit_length(); }
  /// The header keeps the mode count, which decides every weight and parity on reading; only the keys
  /// grow when some monomial holds modes past ceil(n / 8) bytes.
  static KeyLayout key_layout(uint64_t n, uint64_t widest) {
    return {n, std::max(key_bytes(n), majorana_key_bytes(widest))};
  }
  static void encode_key(const Term& t, const KeyLayout& layout, uint8_t* out) {
    encode_majorana_key_into(t, 8 * layout.key_bytes, out);
  }
  /// The leading bytes of a key that decode_key reads: all of them.
  static uint64_t decoded_key_bytes(uint64_t key_bytes, uint64_t) { return key_bytes; }
  static Term decode_key(std::span<const uint8_t> key, uint64_t n) { return decode_majorana_key(key, n); }
};

using MajoranaTermSum = TermSum<MajoranaTerms>;
using MajoranaTermMap = TermMap<MajoranaTerms>;

}  // namespace velkor
