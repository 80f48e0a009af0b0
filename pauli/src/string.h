// The Pauli string value: two bit sets, its algebra, its key bytes and its row form.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/src/bitset.h"
#include "core/src/term_kind.h"

namespace velkor {

/// One n-qubit Pauli operator without a coefficient. Per qubit q, (x bit, z bit) = (0,0) I, (1,0) X,
/// (0,1) Z, (1,1) Y, and the qubit stands for i^(x z) X^x Z^z. Both sets are trimmed, so equal
/// operators have identical word lists. `n_qubits` takes part in no comparison and no hash: it sizes
/// the key bytes and is what a product inherits from its left factor.
struct PauliString {
  Bitset x;
  Bitset z;
  uint64_t n_qubits = 0;
  uint32_t weight = 0;

  PauliString() = default;
  PauliString(Bitset x_bits, Bitset z_bits, uint64_t n);

  /// Equal x words and equal z words; `n_qubits` and `weight` are ignored.
  friend bool operator==(const PauliString& a, const PauliString& b) { return a.x == b.x && a.z == b.z; }
};

/// FxHash over the x words (count, then bytes) and the z words (count, then bytes).
uint64_t pauli_string_hash(const PauliString& s);

/// The hash `pauli_string_hash` gives the string held in rows (x row, z row), whatever their zero padding.
uint64_t pauli_rows_hash(std::span<const uint64_t> x, std::span<const uint64_t> z);

/// Whether `s` is the string held in the rows (rows may carry trailing zero words).
bool pauli_string_equals_rows(const PauliString& s, std::span<const uint64_t> x, std::span<const uint64_t> z);

/// a·b = phase·r; r carries a's `n_qubits`.
std::pair<Phase, PauliString> pauli_string_product(const PauliString& a, const PauliString& b);

/// Row form of the product, operands in the engine's order: out = rows of b·a and b·a = phase·out.
/// out.x sets the word count; every other row must hold at least that many words.
Phase pauli_product_rows(std::span<const uint64_t> ax, std::span<const uint64_t> az,
                         std::span<const uint64_t> bx, std::span<const uint64_t> bz,
                         std::span<uint64_t> out_x, std::span<uint64_t> out_z);

/// Whether a and b commute.
bool pauli_strings_commute(const PauliString& a, const PauliString& b);

/// The value of s in the computational-basis state psi: 0.0, 1.0 or -1.0.
double trace_with_fock_state(const PauliString& s, const Bitset& psi);

/// Key bytes for n qubits: 2 * ceil(n / 8).
uint64_t pauli_key_bytes(uint64_t n_qubits);

/// Writes the key of s for `n_qubits` qubits into `out` (pauli_key_bytes(n_qubits) bytes): the x words as
/// little-endian bytes cut or zero-padded to ceil(n/8) bytes, then the z words the same way.
void encode_term_key_into(const PauliString& s, uint64_t n_qubits, uint8_t* out);

/// The key of s for its own `n_qubits`.
std::vector<uint8_t> encode_term_key(const PauliString& s);

/// Inverse of the key encoding for n qubits: x from bytes [0, k), z from [k, 2k), k = ceil(n/8). Bytes
/// past 2k are ignored; a key shorter than 2k bytes stands for one whose missing bytes are zero.
PauliString decode_term_key(std::span<const uint8_t> key, uint64_t n_qubits);

/// A string from a store's row pair (rows of any lengths), trimmed, with the given qubit count.
PauliString pauli_string_from_rows(std::span<const uint64_t> x, std::span<const uint64_t> z,
                                   uint64_t n_qubits);

/// Whether s fits rows of w words.
inline bool pauli_string_fits(const PauliString& s, uint64_t w) { return s.x.size() <= w && s.z.size() <= w; }

/// Copies s into two rows (zero-padded). The caller checks `pauli_string_fits` first.
void pauli_string_to_rows(const PauliString& s, std::span<uint64_t> x_row, std::span<uint64_t> z_row);

/// Highest set bit of x or z plus one: the fewest qubits whose key keeps every bit of s.
inline uint64_t pauli_string_bit_length(const PauliString& s) {
  uint64_t a = s.x.bit_length(), b = s.z.bit_length();
  return a > b ? a : b;
}

}  // namespace velkor
