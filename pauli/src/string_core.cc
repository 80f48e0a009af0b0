/*
 * Implements the PauliString operations on trimmed bit sets and on raw word rows, leaving
 * commutation, weight and row products to PauliKind. Trimming links the two forms: a set has no
 * trailing zero words, so the row functions drop or check the padding before they hash or compare.
 * Operand order differs between the forms, with the first operand on the left in the string
 * product and the second one in the row product. Keys are sized in whole bytes per set.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "core/src/fault.h"
#include "core/src/fxhash.h"
#include "pauli/src/kind.h"
#include "pauli/src/string.h"

namespace velkor {

namespace {

/// Length of a row without its trailing zero words.
size_t trimmed_size(std::span<const uint64_t> row) {
  size_t n = row.size();
  while (n > 0 && row[n - 1] == 0) --n;
  return n;
}

/// popcount(a AND b) over the words both sets have.
uint64_t and_count(const Bitset& a, const Bitset& b) {
  return pauli_detail::and_popcount(a.words(), b.words());
}

/// Writes the first `k` little-endian bytes of `words` (zero-padded) to `out`.
void put_le_bytes(std::span<const uint64_t> words, uint64_t k, uint8_t* out) {
  uint64_t have = uint64_t{words.size()} * 8;
  uint64_t n = std::min(have, k);
  // Extracting bytes by shifts gives little-endian output on any host byte order.
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(words[i / 8] >> (8 * (i % 8)));
  if (k > n) std::memset(out + n, 0, k - n);
}

}  // namespace

// `weight` reads the members `x` and `z`, not the moved-from parameters. This relies on both being
// declared before `weight` in the struct.
PauliString::PauliString(Bitset x_bits, Bitset z_bits, uint64_t n)
    : x(std::move(x_bits)),
      z(std::move(z_bits)),
      n_qubits(n),
      weight(PauliKind::weight(x.words(), z.words())) {}

uint64_t pauli_string_hash(const PauliString& s) { return fx_hash_words(s.x.words(), s.z.words()); }

uint64_t pauli_rows_hash(std::span<const uint64_t> x, std::span<const uint64_t> z) {
  return fx_hash_words(x.first(trimmed_size(x)), z.first(trimmed_size(z)));
}

bool pauli_string_equals_rows(const PauliString& s, std::span<const uint64_t> x,
                              std::span<const uint64_t> z) {
  auto same = [](std::span<const uint64_t> bits, std::span<const uint64_t> row) {
    // Must precede std::equal, which reads bits.size() words of the row. A longer set cannot match
    // anyway, since its last word is non-zero.
    if (bits.size() > row.size()) return false;
    if (!std::equal(bits.begin(), bits.end(), row.begin())) return false;
    for (size_t i = bits.size(); i < row.size(); ++i)
      if (row[i]) return false;
    return true;
  };
  return same(s.x.words(), x) && same(s.z.words(), z);
}

std::pair<Phase, PauliString> pauli_string_product(const PauliString& a, const PauliString& b) {
  Bitset rx = a.x ^ b.x, rz = a.z ^ b.z;
  // The exponent of i, needed only modulo 4, so unsigned wrap-around in the subtraction is
  // harmless. X·Z gives 0 + 0 + 0 - 1, and the low two bits are 3: -i. Z·X gives 2 - 1 = 1: i.
  uint64_t k = and_count(a.x, a.z) + and_count(b.x, b.z) + 2 * and_count(a.z, b.x) - and_count(rx, rz);
  return {phase_of(static_cast<unsigned>(k & 3)), PauliString(std::move(rx), std::move(rz), a.n_qubits)};
}

Phase pauli_product_rows(std::span<const uint64_t> ax, std::span<const uint64_t> az,
                         std::span<const uint64_t> bx, std::span<const uint64_t> bz,
                         std::span<uint64_t> out_x, std::span<uint64_t> out_z) {
  // The kind's product has the generator (second pair) on the left: b·a.
  return PauliKind::product(ax, az, bx, bz, out_x, out_z);
}

bool pauli_strings_commute(const PauliString& a, const PauliString& b) {
  return PauliKind::commutes(a.x.words(), a.z.words(), b.x.words(), b.z.words());
}

double trace_with_fock_state(const PauliString& s, const Bitset& psi) {
  if (!s.x.empty()) return 0.0;
  return (and_count(s.z, psi) & 1) ? -1.0 : 1.0;
}

// Adding the remainder test instead of rounding up with n + 7 avoids overflow for counts near the
// top of the range. Nine qubits give 2 * (1 + 1) = 4.
uint64_t pauli_key_bytes(uint64_t n_qubits) { return 2 * (n_qubits / 8 + (n_qubits % 8 != 0)); }

void encode_term_key_into(const PauliString& s, uint64_t n_qubits, uint8_t* out) {
  uint64_t k = pauli_key_bytes(n_qubits) / 2;
  put_le_bytes(s.x.words(), k, out);
  put_le_bytes(s.z.words(), k, out + k);
}

std::vector<uint8_t> encode_term_key(const PauliString& s) {
  std::vector<uint8_t> key(pauli_key_bytes(s.n_qubits));
  encode_term_key_into(s, s.n_qubits, key.data());
  return key;
}

PauliString decode_term_key(std::span<const uint8_t> key, uint64_t n_qubits) {
  const uint64_t k = pauli_key_bytes(n_qubits) / 2;
  auto half = [&](uint64_t at) {
    // Clamping the start keeps subspan within a short key: with 3 bytes and k = 2, the z half
    // starts at 2 and has one byte.
    const size_t begin = static_cast<size_t>(std::min<uint64_t>(at, key.size()));
    return key.subspan(begin, static_cast<size_t>(std::min<uint64_t>(k, key.size() - begin)));
  };
  return PauliString(Bitset::from_le_bytes(half(0)), Bitset::from_le_bytes(half(k)), n_qubits);
}

PauliString pauli_string_from_rows(std::span<const uint64_t> x, std::span<const uint64_t> z,
                                   uint64_t n_qubits) {
  return PauliString(Bitset::from_words(x), Bitset::from_words(z), n_qubits);
}

void pauli_string_to_rows(const PauliString& s, std::span<uint64_t> x_row, std::span<uint64_t> z_row) {
  if (!pauli_string_fits(s, x_row.size()) || z_row.size() < s.z.size())
    throw InternalFault("pauli_string_to_rows: string wider than its rows");
  // The sets are trimmed, so the copies below may not reach the end of the rows; old contents
  // would otherwise remain there.
  std::fill(x_row.begin(), x_row.end(), 0);
  std::fill(z_row.begin(), z_row.end(), 0);
  std::copy(s.x.words().begin(), s.x.words().end(), x_row.begin());
  std::copy(s.z.words().begin(), s.z.words().end(), z_row.begin());
}

}  // namespace velkor
