// The Majorana monomial value: a mode mask, its mode count, the Jordan-Wigner fields derived from them,
// its algebra and its byte form.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/src/bitset.h"
#include "core/src/term_kind.h"

namespace velkor {

/// A product of distinct Majorana operators. Mode 2k is the even operator of site k, mode 2k + 1 the
/// odd one; the mode set A = {a1 < ... < am} stands for M(A) = i^b(m)·γ(a1)···γ(am), b(m) = bit 1 of m,
/// which is Hermitian and squares to the identity. Under the Jordan-Wigner mapping γ(2j) = Z..Z X_j and
/// γ(2j+1) = Z..Z Y_j (Z on the sites below j).
///
/// `jw_parity` (bit k = parity of the modes on sites 0..k) and `weight` are functions of `modes` and
/// `n_modes`; keeping the parity lets products XOR it instead of rescanning the sites. Equality and
/// hashing read `modes` alone.
struct MajoranaMonomial {
  Bitset modes;
  uint64_t n_modes = 0;
  Bitset jw_parity;
  uint32_t weight = 0;
  bool is_number_preserving = true;

  friend bool operator==(const MajoranaMonomial& a, const MajoranaMonomial& b) { return a.modes == b.modes; }
};

/// The Jordan-Wigner fields of a mask for `n_modes` modes.
struct JordanWignerFields {
  uint32_t weight;
  Bitset jw_parity;
};

/// `jw_parity` and `weight` of `modes` on `n_modes` modes (none below two modes). The site sets take
/// ceil(n_modes / 128) words; a mode count whose sets cannot be allocated raises std::bad_alloc.
JordanWignerFields majorana_monomial_from_modes(const Bitset& modes, uint64_t n_modes);

/// A monomial of `modes` on `n_modes` modes, with the flag as given.
MajoranaMonomial make_majorana_monomial(Bitset modes, uint64_t n_modes, bool is_number_preserving);

/// A monomial whose flag says whether it is fully paired (as read back from rows or a file key).
MajoranaMonomial make_paired_majorana_monomial(Bitset modes, uint64_t n_modes);

/// The prefix parities of `mask` for `n_modes` modes: a site-indexed set of ceil(s / 64) words, s =
/// n_modes / 2, in which bit k < s is the parity of the modes on sites 0..k and bits at sites >= s in
/// the last word are their own site's parity. Empty below two modes.
Bitset majorana_jw_parity(std::span<const uint64_t> mask, uint64_t n_modes);

/// Whether every site below n_modes / 2 holds both of its modes or neither. Bits past `mask` count as
/// clear, so the walk stops where the mask ends.
bool majorana_fully_paired(std::span<const uint64_t> mask, uint64_t n_modes);

/// The value held in a store's row pair (mode row, parity row; any padding) with the store's mode count.
/// The parity row is taken as it is.
MajoranaMonomial majorana_monomial_from_rows(std::span<const uint64_t> modes,
                                             std::span<const uint64_t> parity, uint64_t n_modes);

/// Whether the mode words of `m` fit rows of `w` words. The parity row always fits once computed for the
/// store's mode count, whose rows are sized for it.
inline bool majorana_monomial_fits(const MajoranaMonomial& m, uint64_t w) { return m.modes.size() <= w; }

/// Copies `m` into a store's rows for a store of `n_modes` modes: the mode words, and the parity row
/// the monomial carries when it was built for that mode count, else its parity recomputed for the
/// store's count (a parity row is only meaningful for the mode count it was computed for). The caller
/// checks `majorana_monomial_fits` first.
void majorana_monomial_to_rows(const MajoranaMonomial& m, uint64_t n_modes, std::span<uint64_t> mode_row,
                               std::span<uint64_t> parity_row);

/// M(a)·M(b) = phase·M(product). The product takes a's mode count; its parity is the XOR of the
/// factors' parities when both were built for that count, else recomputed from the product's mask.
std::pair<Phase, MajoranaMonomial> majorana_product(const MajoranaMonomial& a, const MajoranaMonomial& b);

/// Whether M(a) and M(b) commute.
bool majorana_commutes(const MajoranaMonomial& a, const MajoranaMonomial& b);

/// The number of modes a and b share.
uint32_t majorana_overlap(const MajoranaMonomial& a, const MajoranaMonomial& b);

/// The weight of a·b on a's mode count, computed from the product's mask without building it.
uint32_t majorana_resulting_weight(const MajoranaMonomial& a, const MajoranaMonomial& b);

/// <s| M |s> for the Fock basis state s (bit j set: site j occupied): 0.0, 1.0 or -1.0.
double majorana_trace_with_fock_state(const MajoranaMonomial& m, const Bitset& state);

/// The number of modes in the monomial.
inline uint32_t majorana_length(const MajoranaMonomial& m) {
  return static_cast<uint32_t>(m.modes.popcount());
}

/// FxHash of the mode words (count, then bytes).
uint64_t majorana_monomial_hash(const MajoranaMonomial& m);

/// The hash `majorana_monomial_hash` gives the monomial held in a mode row, whatever its zero padding.
uint64_t majorana_mode_row_hash(std::span<const uint64_t> modes);

/// Whether `m` is the monomial held in a mode row (rows may carry trailing zero words).
bool majorana_equals_mode_row(const MajoranaMonomial& m, std::span<const uint64_t> modes);

/// The byte form (the file key) for `n_modes` modes: ceil(n_modes / 8) bytes.
uint64_t majorana_key_bytes(uint64_t n_modes);

/// Writes the byte form of `m` for `n_modes` modes into `out` (majorana_key_bytes(n_modes) bytes): the
/// mode words as little-endian bytes, cut or zero-padded.
void encode_majorana_key_into(const MajoranaMonomial& m, uint64_t n_modes, uint8_t* out);

/// The byte form of `m` for its own mode count.
std::vector<uint8_t> encode_majorana_key(const MajoranaMonomial& m);

/// A monomial from a file key: the mask from every byte of the key, the fields computed for `n_modes`.
MajoranaMonomial decode_majorana_key(std::span<const uint8_t> key, uint64_t n_modes);

}  // namespace velkor
