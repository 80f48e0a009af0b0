/*
 * Builds and combines bit sets held as 64-bit words. The factories and operators collect raw words
 * and pass them to the Bitset constructor, whose trim drops trailing zero words. The rest of the
 * code leans on that canonical form: bit_length looks only at the last word, and to_le_bytes sizes
 * its output from bit_length. Words past the end read as zero through word(), so operands may
 * differ in length.
 */
#include "core/src/bitset.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace velkor {

Bitset Bitset::from_words(std::span<const uint64_t> words) {
  return Bitset(Words(words.begin(), words.end()));
}

Bitset Bitset::from_le_bytes(std::span<const uint8_t> bytes) {
  Words words;
  // Rounds up to whole words, zero-filled because the loop ORs bytes in: 9 bytes give 2 words, and
  // byte 8 lands in the low byte of word 1.
  words.resize((bytes.size() + 7) / 8, 0);
  for (size_t i = 0; i < bytes.size(); ++i) words[i / 8] |= uint64_t{bytes[i]} << (8 * (i % 8));
  return Bitset(std::move(words));
}

Bitset Bitset::full(uint64_t n) {
  Words words(static_cast<size_t>((n + 63) / 64), ~uint64_t{0});
  // A partial last word keeps only its low n % 64 bits: n = 65 gives two words, the second equal
  // to 1. With n = 0 there are no words, and this branch is skipped.
  if (n % 64 != 0) words.back() = (uint64_t{1} << (n % 64)) - 1;
  return Bitset(std::move(words));
}

uint64_t Bitset::popcount() const {
  uint64_t total = 0;
  for (uint64_t w : words_) total += std::popcount(w);
  return total;
}

uint64_t Bitset::bit_length() const {
  if (words_.empty()) return 0;
  // Trimming guarantees a nonzero last word, so countl_zero is at most 63. Words {0, 1} give 64 +
  // (64 - 63) = 65.
  return 64 * (words_.size() - 1) + (64 - std::countl_zero(words_.back()));
}

std::vector<uint8_t> Bitset::to_le_bytes() const {
  std::vector<uint8_t> bytes((bit_length() + 7) / 8);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(words_[i / 8] >> (8 * (i % 8)));
  return bytes;
}

namespace {
template <typename Op>
Bitset combine_long(const Bitset& a, const Bitset& b, Op op) {
  const Bitset& longer = a.size() >= b.size() ? a : b;
  // Words beyond the shorter operand are kept as copied, which is right only for an op with op(x,
  // 0) == x. XOR and OR qualify; AND does not and has its own loop.
  Bitset::Words words(longer.words().begin(), longer.words().end());
  size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) words[i] = op(a.words()[i], b.words()[i]);
  return Bitset(std::move(words));
}
}  // namespace

Bitset operator^(const Bitset& a, const Bitset& b) {
  return combine_long(a, b, [](uint64_t x, uint64_t y) { return x ^ y; });
}

Bitset operator|(const Bitset& a, const Bitset& b) {
  return combine_long(a, b, [](uint64_t x, uint64_t y) { return x | y; });
}

Bitset operator&(const Bitset& a, const Bitset& b) {
  size_t common = std::min(a.size(), b.size());
  Bitset::Words words(common);
  for (size_t i = 0; i < common; ++i) words[i] = a.words()[i] & b.words()[i];
  return Bitset(std::move(words));
}

Bitset extract_mode_bits(const Bitset& mask, uint64_t n, int parity) {
  const uint64_t select = parity ? 0xaaaaaaaaaaaaaaaaull : 0x5555555555555555ull;
  Bitset::Words words(static_cast<size_t>((n + 63) / 64));
  for (size_t i = 0; i < words.size(); ++i) {
    // Each mask word holds 32 sites of two bits, so pext packs 32 selected bits from it and two
    // mask words fill one output word. With mask 0b1110 and parity 0, bits 0 and 2 are picked,
    // giving 0b10.
    uint64_t lo = _pext_u64(mask.word(2 * i), select);
    uint64_t hi = _pext_u64(mask.word(2 * i + 1), select);
    words[i] = lo | (hi << 32);
  }
  return Bitset(std::move(words));
}

std::pair<Bitset::Words, Bitset::Words> zeroed_row_pair(size_t n) {
  return {Bitset::Words(n, 0), Bitset::Words(n, 0)};
}

}  // namespace velkor
