#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "core/src/fxhash.h"
#include "core/src/soa/rows.h"
#include "majorana/src/kind.h"
#include "majorana/src/monomial.h"

namespace velkor {

namespace {

using majorana_detail::full_word;
using majorana_detail::kEvenModes;
using majorana_detail::kOddModes;
using majorana_detail::site_word;

/// Words of the site-indexed sets for n_modes modes: ceil((n_modes / 2) / 64).
uint64_t site_word_count(uint64_t n_modes) {
  const uint64_t n_sites = n_modes / 2;
  return n_sites / 64 + (n_sites % 64 != 0);
}

/// Site words worth walking for a rule that sees nothing beyond the mask's words: site word i is made
/// of mode words 2i and 2i + 1.
size_t walked_site_words(std::span<const uint64_t> mask, uint64_t n_modes) {
  return static_cast<size_t>(std::min<uint64_t>(site_word_count(n_modes), (mask.size() + 1) / 2));
}

/// Length of a row without its trailing zero words.
size_t trimmed_size(std::span<const uint64_t> row) {
  size_t n = row.size();
  while (n > 0 && row[n - 1] == 0) --n;
  return n;
}

/// Two trimmed masks as rows of one width (the longer one's), for the kind's row routines.
struct SameWidth {
  Bitset::Words a, b;
  SameWidth(const Bitset& x, const Bitset& y) {
    size_t n = std::max(x.size(), y.size());
    a.assign(n, 0);
    b.assign(n, 0);
    std::copy(x.words().begin(), x.words().end(), a.begin());
    std::copy(y.words().begin(), y.words().end(), b.begin());
  }
};

uint32_t weight_of(const Bitset& modes, const Bitset& parity, uint64_t n_modes) {
  return MajoranaKind::weight(modes.words(), parity.words(), n_modes);
}

}  // namespace

Bitset majorana_jw_parity(std::span<const uint64_t> mask, uint64_t n_modes) {
  if (n_modes < 2) return Bitset();
  const uint64_t n_sites = n_modes / 2;
  // A set no machine could hold fails as an allocation failure rather than as a size overflow.
  if (site_word_count(n_modes) > (uint64_t{1} << 56)) throw std::bad_alloc();
  const size_t words = static_cast<size_t>(site_word_count(n_modes));
  Bitset::Words out(words, 0);
  // A running prefix XOR, a word at a time: within a word by doubling shifts, across words by carrying
  // the parity so far. Sites past the mask's words hold no mode and just repeat the carry.
  uint64_t carry = 0;
  for (size_t i = 0; i < words; ++i) {
    const uint64_t x = site_word(mask, i, kEvenModes) ^ site_word(mask, i, kOddModes);
    const uint64_t y = xor_at_or_below(x) ^ carry;
    carry = (y >> 63) ? ~uint64_t{0} : 0;
    const uint64_t live = full_word(n_sites, i);
    // Sites at or above s inside the last word keep their own parity.
    out[i] = (y & live) | (x & ~live);
  }
  return Bitset(std::move(out));
}

JordanWignerFields majorana_monomial_from_modes(const Bitset& modes, uint64_t n_modes) {
  if (n_modes < 2) return {0, Bitset()};
  Bitset parity = majorana_jw_parity(modes.words(), n_modes);
  uint32_t weight = weight_of(modes, parity, n_modes);
  return {weight, std::move(parity)};
}

bool majorana_fully_paired(std::span<const uint64_t> mask, uint64_t n_modes) {
  if (n_modes < 2) return true;
  const uint64_t n_sites = n_modes / 2;
  const size_t words = walked_site_words(mask, n_modes);
  for (size_t i = 0; i < words; ++i) {
    const uint64_t single = site_word(mask, i, kEvenModes) ^ site_word(mask, i, kOddModes);
    if (single & full_word(n_sites, i)) return false;
  }
  return true;
}

MajoranaMonomial make_majorana_monomial(Bitset modes, uint64_t n_modes, bool is_number_preserving) {
  JordanWignerFields jw = majorana_monomial_from_modes(modes, n_modes);
  return MajoranaMonomial{std::move(modes), n_modes, std::move(jw.jw_parity), jw.weight,
                          is_number_preserving};
}

MajoranaMonomial make_paired_majorana_monomial(Bitset modes, uint64_t n_modes) {
  bool paired = majorana_fully_paired(modes.words(), n_modes);
  return make_majorana_monomial(std::move(modes), n_modes, paired);
}

MajoranaMonomial majorana_monomial_from_rows(std::span<const uint64_t> modes,
                                             std::span<const uint64_t> parity, uint64_t n_modes) {
  MajoranaMonomial m;
  m.modes = Bitset::from_words(modes);
  m.n_modes = n_modes;
  if (n_modes >= 2) {
    m.jw_parity = Bitset::from_words(parity);
    m.weight = MajoranaKind::weight(modes, parity, n_modes);
  }
  m.is_number_preserving = majorana_fully_paired(modes, n_modes);
  return m;
}

void majorana_monomial_to_rows(const MajoranaMonomial& m, uint64_t n_modes, std::span<uint64_t> mode_row,
                               std::span<uint64_t> parity_row) {
  const Bitset parity = m.n_modes == n_modes ? m.jw_parity : majorana_jw_parity(m.modes.words(), n_modes);
  if (m.modes.size() > mode_row.size() || parity.size() > parity_row.size())
    throw InternalFault("majorana_monomial_to_rows: monomial wider than its rows");
  std::fill(mode_row.begin(), mode_row.end(), 0);
  std::fill(parity_row.begin(), parity_row.end(), 0);
  std::copy(m.modes.words().begin(), m.modes.words().end(), mode_row.begin());
  std::copy(parity.words().begin(), parity.words().end(), parity_row.begin());
}

std::pair<Phase, MajoranaMonomial> majorana_product(const MajoranaMonomial& a, const MajoranaMonomial& b) {
  // The kind's row product gives the phase of (second)·(first); a·b takes b as the first pair.
  SameWidth masks(b.modes, a.modes);
  const size_t n = masks.a.size();
  Bitset::Words product(n, 0), unused_parity(n, 0);
  const Bitset::Words zero(n, 0);
  Phase phase = MajoranaKind::product(masks.a, zero, masks.b, zero, product, unused_parity);
  MajoranaMonomial out;
  out.modes = Bitset(std::move(product));
  out.n_modes = a.n_modes;
  if (a.n_modes >= 2) {
    // Parities add by XOR, but only between parities of one mode count; b's otherwise describes sites a
    // does not have.
    out.jw_parity =
        b.n_modes == a.n_modes ? a.jw_parity ^ b.jw_parity : majorana_jw_parity(out.modes.words(), a.n_modes);
    out.weight = weight_of(out.modes, out.jw_parity, a.n_modes);
  }
  out.is_number_preserving = majorana_fully_paired(out.modes.words(), a.n_modes);
  return {phase, std::move(out)};
}

bool majorana_commutes(const MajoranaMonomial& a, const MajoranaMonomial& b) {
  const auto none = std::span<const uint64_t>();
  return MajoranaKind::commutes(a.modes.words(), none, b.modes.words(), none);
}

uint32_t majorana_overlap(const MajoranaMonomial& a, const MajoranaMonomial& b) {
  return static_cast<uint32_t>((a.modes & b.modes).popcount());
}

uint32_t majorana_resulting_weight(const MajoranaMonomial& a, const MajoranaMonomial& b) {
  if (a.n_modes < 2) return 0;
  Bitset c = a.modes ^ b.modes;
  return weight_of(c, majorana_jw_parity(c.words(), a.n_modes), a.n_modes);
}

double majorana_trace_with_fock_state(const MajoranaMonomial& m, const Bitset& state) {
  return MajoranaKind::basis_value(m.modes.words(), {}, m.n_modes, state.words());
}

uint64_t majorana_monomial_hash(const MajoranaMonomial& m) { return fx_hash_words(m.modes.words()); }

uint64_t majorana_mode_row_hash(std::span<const uint64_t> modes) {
  return fx_hash_words(modes.first(trimmed_size(modes)));
}

bool majorana_equals_mode_row(const MajoranaMonomial& m, std::span<const uint64_t> modes) {
  auto words = m.modes.words();
  if (words.size() != trimmed_size(modes)) return false;
  return std::equal(words.begin(), words.end(), modes.begin());
}

uint64_t majorana_key_bytes(uint64_t n_modes) { return n_modes / 8 + (n_modes % 8 != 0); }

void encode_majorana_key_into(const MajoranaMonomial& m, uint64_t n_modes, uint8_t* out) {
  const uint64_t k = majorana_key_bytes(n_modes);
  auto words = m.modes.words();
  const uint64_t have = std::min<uint64_t>(uint64_t{words.size()} * 8, k);
  for (uint64_t i = 0; i < have; ++i) out[i] = static_cast<uint8_t>(words[i / 8] >> (8 * (i % 8)));
  if (k > have) std::memset(out + have, 0, static_cast<size_t>(k - have));
}

std::vector<uint8_t> encode_majorana_key(const MajoranaMonomial& m) {
  std::vector<uint8_t> key(static_cast<size_t>(majorana_key_bytes(m.n_modes)));
  encode_majorana_key_into(m, m.n_modes, key.data());
  return key;
}

MajoranaMonomial decode_majorana_key(std::span<const uint8_t> key, uint64_t n_modes) {
  return make_paired_majorana_monomial(Bitset::from_le_bytes(key), n_modes);
}

}  // namespace velkor
