// The static interface of a term kind: what the engine's kernels need to know about a row pair.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/src/fault.h"
#include "core/src/term_kind.h"

namespace velkor {

/// A term kind is a traits type with static row operations, bound at compile time so that the kernels
/// inline them (no per-row dynamic dispatch). A term is two rows of `words_per_term` words: Pauli x and z
/// rows, or a Majorana mode mask and its Jordan-Wigner parity row. P is a term's row pair, G a
/// generator's; every product stands the generator on the left (G·P = i^k·N).
///
/// - `kHasLocalWords`: whether `local_word` can be present; only then are `commutes_at_word` and
///   `product_at_word` called. `commutes_at_word(px, pz, gx, gz)` must not depend on px when gz is 0,
///   nor on pz when gx is 0: the kernels then read one of the row's words only.
/// - `kKeyHasRow1`: whether row 1 belongs to the key that `row_hash` and `rows_equal` read.
template <typename K>
concept TermKind = requires(std::span<const uint64_t> r, std::span<uint64_t> out, uint64_t word,
                            uint64_t& word_out, uint64_t n_sites) {
  { K::kHasLocalWords } -> std::convertible_to<bool>;
  { K::kKeyHasRow1 } -> std::convertible_to<bool>;
  { K::weight(r, r, n_sites) } -> std::same_as<uint32_t>;
  { K::commutes(r, r, r, r) } -> std::same_as<bool>;
  { K::product(r, r, r, r, out, out) } -> std::same_as<Phase>;
  { K::local_word(r, r) } -> std::same_as<std::optional<LocalWord>>;
  { K::commutes_at_word(word, word, word, word) } -> std::same_as<bool>;
  { K::product_at_word(word, word, word, word, word_out, word_out) } -> std::same_as<Phase>;
  { K::basis_value(r, r, n_sites, r) } -> std::same_as<double>;
  { K::row_hash(r, r) } -> std::same_as<uint64_t>;
  { K::rows_equal(r, r, r, r) } -> std::same_as<bool>;
};

/// Whether a row (p0, p1) commutes with every generator (g0, g1) whose bits cross none of its own
/// (p0 AND g1 and p1 AND g0 zero in every word), and a product or rewrite by a generator changes a
/// row's bits only where the generator's rows have bits (a Clifford table: at its sites). Pauli
/// strings qualify; Majorana monomials (odd ones anticommute on disjoint modes) do not. A kind opts
/// in with `static constexpr bool kCrossedBitsDecideCommutation = true`.
template <typename K>
inline constexpr bool crossed_bits_decide_commutation = requires {
  requires K::kCrossedBitsDecideCommutation;
};

/// Defaults for a kind whose generators never lie in one word: no local word, and the one-word
/// operations report a broken invariant if the engine ever reached them.
struct WithoutLocalWords {
  static constexpr bool kHasLocalWords = false;

  static std::optional<LocalWord> local_word(std::span<const uint64_t>, std::span<const uint64_t>) {
    return std::nullopt;
  }
  [[noreturn]] static bool commutes_at_word(uint64_t, uint64_t, uint64_t, uint64_t) {
    throw InternalFault(
        "not implemented: commutes_at_word must be implemented whenever local_word can return Some");
  }
  [[noreturn]] static Phase product_at_word(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t&, uint64_t&) {
    throw InternalFault(
        "not implemented: product_at_word must be implemented whenever local_word can return Some");
  }
};

}  // namespace velkor
