// The Pauli term kind: the row operations the engine's kernels apply to Pauli rows.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/src/fault.h"
#include "core/src/fxhash.h"
#include "core/src/term_kind.h"

namespace velkor {

namespace pauli_detail {

/// popcount(a AND b) over the words both slices have.
inline uint64_t and_popcount(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) total += std::popcount(a[i] & b[i]);
  return total;
}

}  // namespace pauli_detail

/// The Pauli kind. A term is two rows of words: row 0 the x bits, row 1 the z bits; per qubit
/// (x, z) = (0,0) I, (1,0) X, (0,1) Z, (1,1) Y, and the row pair denotes i^|x AND z| X^x Z^z.
/// P is a term's rows (px, pz), G a generator's (gx, gz). Every product has the generator on the left.
struct PauliKind {
  /// Generators may lie in one word, so the one-word fast paths exist.
  static constexpr bool kHasLocalWords = true;
  /// Hashing and equality read both rows.
  static constexpr bool kKeyHasRow1 = true;
  /// A string commutes with a generator when no x bit meets a z bit of the other; products flip the
  /// generator's bits only.
  static constexpr bool kCrossedBitsDecideCommutation = true;

  /// Non-identity qubits: popcount(x OR z) over all words. `n_sites` is not read.
  static uint32_t weight(std::span<const uint64_t> x, std::span<const uint64_t> z, uint64_t n_sites = 0) {
    size_t n = x.size() < z.size() ? x.size() : z.size();
    uint64_t total = 0;
    for (size_t i = 0; i < n; ++i) total += std::popcount(x[i] | z[i]);
    for (size_t i = n; i < x.size(); ++i) total += std::popcount(x[i]);
    for (size_t i = n; i < z.size(); ++i) total += std::popcount(z[i]);
    return static_cast<uint32_t>(total);
  }

  /// Whether P and G commute: |G.z AND P.x| + |G.x AND P.z| is even.
  static bool commutes(std::span<const uint64_t> px, std::span<const uint64_t> pz,
                       std::span<const uint64_t> gx, std::span<const uint64_t> gz) {
    return ((pauli_detail::and_popcount(gz, px) + pauli_detail::and_popcount(gx, pz)) & 1) == 0;
  }

  /// N = (P.x XOR G.x, P.z XOR G.z) and the phase of G·P = i^k N. N's rows set the word count; every
  /// input row must hold at least that many words.
  static Phase product(std::span<const uint64_t> px, std::span<const uint64_t> pz,
                       std::span<const uint64_t> gx, std::span<const uint64_t> gz, std::span<uint64_t> nx,
                       std::span<uint64_t> nz) {
    size_t n = nx.size();
    if (px.size() < n || pz.size() < n || gx.size() < n || gz.size() < n || nz.size() < n)
      throw InternalFault("index out of bounds: product row shorter than its output row");
    uint64_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      uint64_t x = px[i] ^ gx[i], z = pz[i] ^ gz[i];
      nx[i] = x;
      nz[i] = z;
      k += std::popcount(gx[i] & gz[i]) + std::popcount(px[i] & pz[i]) + 2 * std::popcount(px[i] & gz[i]) -
           std::popcount(x & z);
    }
    return phase_of(static_cast<unsigned>(k & 3));
  }

  /// The only word index at which G's x or z row is non-zero; none for no such word or several.
  static std::optional<LocalWord> local_word(std::span<const uint64_t> gx, std::span<const uint64_t> gz) {
    size_t n = gx.size() > gz.size() ? gx.size() : gz.size();
    std::optional<LocalWord> found;
    for (size_t i = 0; i < n; ++i) {
      uint64_t x = i < gx.size() ? gx[i] : 0, z = i < gz.size() ? gz[i] : 0;
      if (x == 0 && z == 0) continue;
      if (found) return std::nullopt;
      found = LocalWord{i, x, z};
    }
    return found;
  }

  /// `commutes` on the single words of P and G at the generator's local word.
  static bool commutes_at_word(uint64_t px, uint64_t pz, uint64_t gx, uint64_t gz) {
    return ((std::popcount(gz & px) + std::popcount(gx & pz)) & 1) == 0;
  }

  /// `product` on single words: the new words and the phase of G·P.
  static Phase product_at_word(uint64_t px, uint64_t pz, uint64_t gx, uint64_t gz, uint64_t& nx,
                               uint64_t& nz) {
    nx = px ^ gx;
    nz = pz ^ gz;
    unsigned k = static_cast<unsigned>(std::popcount(gx & gz) + std::popcount(px & pz) +
                                       2 * std::popcount(gz & px) - std::popcount(nx & nz));
    return phase_of(k & 3);
  }

  /// The term's value in a computational-basis state: 0.0 with any X or Y factor, else
  /// (-1)^|z AND state|. State words past the state's end count as zero.
  static double basis_value(std::span<const uint64_t> x, std::span<const uint64_t> z, uint64_t n_sites,
                            std::span<const uint64_t> state) {
    for (uint64_t w : x)
      if (w) return 0.0;
    return (pauli_detail::and_popcount(z, state) & 1) ? -1.0 : 1.0;
  }

  /// The engine's row hash: FxHash of the x row then the z row, each as a length-prefixed word slice.
  static uint64_t row_hash(std::span<const uint64_t> x, std::span<const uint64_t> z) {
    return fx_hash_words(x, z);
  }

  /// Row equality over both rows (rows of one store have equal lengths).
  static bool rows_equal(std::span<const uint64_t> ax, std::span<const uint64_t> az,
                         std::span<const uint64_t> bx, std::span<const uint64_t> bz) {
    if (ax.size() != bx.size() || az.size() != bz.size()) return false;
    for (size_t i = 0; i < ax.size(); ++i)
      if (ax[i] != bx[i]) return false;
    for (size_t i = 0; i < az.size(); ++i)
      if (az[i] != bz[i]) return false;
    return true;
  }
};

}  // namespace velkor
