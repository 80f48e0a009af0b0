// The Majorana term kind: the row operations the engine's kernels apply to Majorana rows.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/src/fxhash.h"
#include "core/src/kinds.h"
#include "core/src/soa/rows.h"
#include "core/src/term_kind.h"

namespace velkor {

namespace majorana_detail {

inline constexpr uint64_t kEvenModes = 0x5555555555555555ull;
inline constexpr uint64_t kOddModes = 0xaaaaaaaaaaaaaaaaull;

/// Word `i` of the per-site bits of a mode mask: bit k of the result is mode 2(64i + k) (even) or
/// 2(64i + k) + 1 (odd). Mask words past the row's end count as zero.
inline uint64_t site_word(std::span<const uint64_t> mask, size_t i, uint64_t select) {
  uint64_t lo = 2 * i < mask.size() ? mask[2 * i] : 0;
  uint64_t hi = 2 * i + 1 < mask.size() ? mask[2 * i + 1] : 0;
  return _pext_u64(lo, select) | (_pext_u64(hi, select) << 32);
}

/// The low bits of word `i` of the set {0, ..., n - 1}.
inline uint64_t full_word(uint64_t n, size_t i) {
  uint64_t lo = uint64_t{64} * i;
  if (n <= lo) return 0;
  return n - lo >= 64 ? ~uint64_t{0} : (uint64_t{1} << (n - lo)) - 1;
}

inline unsigned popcount_parity(std::span<const uint64_t> row) {
  uint64_t acc = 0;
  for (uint64_t w : row) acc ^= w;
  return static_cast<unsigned>(std::popcount(acc) & 1);
}

/// b(m): bit 1 of m, the exponent in M(A) = i^b(|A|)·γ(a1)···γ(am).
inline unsigned half_parity(uint64_t m) { return static_cast<unsigned>((m >> 1) & 1); }

}  // namespace majorana_detail

/// The Majorana kind. Row 0 is the mode mask (bits 2k and 2k+1 are γ(2k) and γ(2k+1) of site k), row 1
/// the Jordan-Wigner parity row (bit k = XOR over sites j <= k of bit 2j XOR bit 2j+1). The mode set
/// A = {a1 < ... < am} denotes M(A) = i^b(m)·γ(a1)···γ(am) with b(m) = bit 1 of m. A is the term's
/// mask, B the generator's. Generators never lie in one word, so there are no one-word fast paths.
struct MajoranaKind : WithoutLocalWords {
  /// Hashing and equality read the mode mask alone: the parity row follows from it.
  static constexpr bool kKeyHasRow1 = false;

  /// The Jordan-Wigner weight: the number of qubits on which the image of the monomial acts, over the
  /// n_modes / 2 sites; 0 below two modes. With X = even XOR odd site bits, O = even OR odd, and J' the
  /// parity row complemented over the sites when |X| is odd: popcount(X OR (O XOR J')).
  static uint32_t weight(std::span<const uint64_t> mask, std::span<const uint64_t> parity, uint64_t n_modes) {
    using namespace majorana_detail;
    if (n_modes < 2) return 0;
    const uint64_t n_sites = n_modes / 2;
    const size_t site_words = static_cast<size_t>((n_sites + 63) / 64);
    const size_t words = site_words > parity.size() ? site_words : parity.size();
    uint64_t x_parity = 0;
    for (size_t i = 0; i < site_words; ++i)
      x_parity ^= site_word(mask, i, kEvenModes) ^ site_word(mask, i, kOddModes);
    const bool odd = (std::popcount(x_parity) & 1) != 0;
    uint64_t total = 0;
    for (size_t i = 0; i < words; ++i) {
      uint64_t even = i < site_words ? site_word(mask, i, kEvenModes) : 0;
      uint64_t oddm = i < site_words ? site_word(mask, i, kOddModes) : 0;
      uint64_t j = i < parity.size() ? parity[i] : 0;
      if (odd) j ^= full_word(n_sites, i);
      total += std::popcount((even ^ oddm) | ((even | oddm) ^ j));
    }
    return static_cast<uint32_t>(total);
  }

  /// M(A) and M(B) commute iff |A|·|B| + |A AND B| is even. Row 1 is not read.
  static bool commutes(std::span<const uint64_t> px, std::span<const uint64_t> pz,
                       std::span<const uint64_t> gx, std::span<const uint64_t> gz) {
    if (px.size() == gx.size()) {
      bool equal = true;
      for (size_t i = 0; i < px.size() && equal; ++i) equal = px[i] == gx[i];
      if (equal) return true;
    }
    const size_t n = px.size() < gx.size() ? px.size() : gx.size();
    uint64_t both = 0;
    for (size_t i = 0; i < n; ++i) both ^= px[i] & gx[i];
    unsigned anti = static_cast<unsigned>(std::popcount(both) & 1) ^
                    (majorana_detail::popcount_parity(px) & majorana_detail::popcount_parity(gx));
    return anti == 0;
  }

  /// N = (A XOR B, P's row 1 XOR G's row 1) and the phase of M(B)·M(A) = i^k·M(N):
  /// k = b(|A|) + b(|B|) - b(|N|) + 2·(number of pairs a in A, g in B with g > a), mod 4.
  static Phase product(std::span<const uint64_t> px, std::span<const uint64_t> pz,
                       std::span<const uint64_t> gx, std::span<const uint64_t> gz, std::span<uint64_t> nx,
                       std::span<uint64_t> nz) {
    using namespace majorana_detail;
    const size_t n = nx.size();
    if (px.size() < n || pz.size() < n || gx.size() < n || gz.size() < n || nz.size() < n)
      throw InternalFault("index out of bounds: product row shorter than its output row");
    uint64_t count_a = 0, count_b = 0, count_n = 0;
    unsigned pairs = 0;    // parity of the pair count
    unsigned b_above = 0;  // parity of B's bits in the words above the current one
    for (size_t w = n; w-- > 0;) {
      const uint64_t a = px[w], b = gx[w];
      count_a += std::popcount(a);
      count_b += std::popcount(b);
      pairs ^= (static_cast<unsigned>(std::popcount(a)) & b_above) ^
               static_cast<unsigned>(std::popcount(b & xor_below(a)) & 1);
      b_above ^= static_cast<unsigned>(std::popcount(b) & 1);
    }
    // The product rows are written after every input word was read, so N may alias P.
    for (size_t w = 0; w < n; ++w) {
      uint64_t m = px[w] ^ gx[w];
      uint64_t j = pz[w] ^ gz[w];
      count_n += std::popcount(m);
      nx[w] = m;
      nz[w] = j;
    }
    unsigned k = half_parity(count_a) + half_parity(count_b) - half_parity(count_n) + 2 * pairs;
    return phase_of(k & 3);
  }

  /// `fock_state_value`: 1.0 below two modes; otherwise 0.0 as soon as a site holds exactly one of its
  /// two modes, else the product over sites holding both of (+1 if the state bit is set, -1 if not),
  /// negated when (the number of such sites) / 2 is odd. State bits past its end count as clear.
  static double basis_value(std::span<const uint64_t> mask, std::span<const uint64_t>, uint64_t n_modes,
                            std::span<const uint64_t> state) {
    using namespace majorana_detail;
    if (n_modes < 2) return 1.0;
    const uint64_t n_sites = n_modes / 2;
    // Sites past the mask's words hold no mode and change nothing: the walk follows the mask.
    const uint64_t all_site_words = (n_sites + 63) / 64;
    const size_t site_words = static_cast<size_t>(std::min<uint64_t>(all_site_words, (mask.size() + 1) / 2));
    uint64_t pairs = 0, clear = 0;
    for (size_t i = 0; i < site_words; ++i) {
      uint64_t live = full_word(n_sites, i);
      uint64_t even = site_word(mask, i, kEvenModes) & live;
      uint64_t oddm = site_word(mask, i, kOddModes) & live;
      if (even ^ oddm) return 0.0;
      uint64_t s = i < state.size() ? state[i] : 0;
      pairs += std::popcount(even);
      clear += std::popcount(even & ~s);
    }
    bool negative = ((clear & 1) != 0) != (((pairs / 2) & 1) != 0);
    return negative ? -1.0 : 1.0;
  }

  /// The engine's row hash: FxHash of the mode mask as a length-prefixed word slice.
  static uint64_t row_hash(std::span<const uint64_t> mask, std::span<const uint64_t>) {
    return fx_hash_words(mask);
  }

  /// Row equality over the mode masks.
  static bool rows_equal(std::span<const uint64_t> ax, std::span<const uint64_t>,
                         std::span<const uint64_t> bx, std::span<const uint64_t>) {
    if (ax.size() != bx.size()) return false;
    for (size_t i = 0; i < ax.size(); ++i)
      if (ax[i] != bx[i]) return false;
    return true;
  }
};

}  // namespace velkor
