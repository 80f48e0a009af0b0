/*
 * Checks the generic term sum and term map through their Pauli instantiation, on stores small
 * enough to work out by hand. Two helpers turn bit words into strings and stores, which then go
 * through conversion, lookup, merging and filtering. Lookups often pass another qubit count than
 * the stored one, because key equality rests on the x and z bits alone.
 */
#include "core/src/termsum/termsum.h"

#include <gtest/gtest.h>

#include "pauli/src/terms.h"

namespace velkor {
namespace {

PauliString ps(uint64_t x, uint64_t z, uint64_t n) {
  return PauliString(Bitset::from_words(std::span<const uint64_t>(&x, 1)),
                     Bitset::from_words(std::span<const uint64_t>(&z, 1)), n);
}

template <typename C>
TermStore<PauliKind, C> store_of(std::initializer_list<std::tuple<uint64_t, uint64_t, C>> rows,
                                 uint64_t n_sites) {
  TermStore<PauliKind, C> s(n_sites);
  for (auto [x, z, c] : rows) s.push_term({&x, 1}, {&z, 1}, c);
  return s;
}

TEST(PauliTermsFromStore, LastRepeatedRowWinsAndFloatsWiden) {
  auto map =
      pauli_terms_from_store(store_of<double>({{1, 0, 1.0}, {2, 0, 5.0}, {0, 1, 3.0}, {1, 0, 2.0}}, 7));
  // Four rows give three entries: x=1 occurs twice and keeps its first position, but takes the
  // later coefficient, 2.0, not the sum 3.0.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.entries()[0].first, ps(1, 0, 0));
  EXPECT_EQ(map.entries()[0].first.n_qubits, 7u);
  EXPECT_EQ(map.entries()[0].second, 2.0);
  EXPECT_TRUE(pauli_terms_from_store(TermStore<PauliKind, double>(3)).empty());
  auto widened = pauli_terms_from_store(store_of<float>({{1, 0, 0.1f}}, 1));
  EXPECT_EQ(widened.entries()[0].second, static_cast<double>(0.1f));
}

TEST(PauliTermSumCore, FromStoreIndexesEveryRow) {
  auto sum = PauliTermSum::from_store(store_of<float>({{1, 0, 1.0f}, {0, 1, 2.0f}, {3, 3, -1.0f}}, 2));
  EXPECT_EQ(sum.dtype(), DType::kFloat32);
  EXPECT_EQ(sum.find(ps(0, 1, 9)), std::optional<uint64_t>(1));
  EXPECT_EQ(sum.get(ps(3, 3, 2)), -1.0);
  EXPECT_EQ(sum.row_weight(2), 2u);
  TermStore<PauliKind, double> wide = sum.to_f64_store();
  EXPECT_EQ(wide.len(), 3u);
  EXPECT_EQ(wide.capacity(), 3u);
  EXPECT_EQ(wide.coeffs[1], 2.0);
  EXPECT_EQ(wide.n_sites(), 2u);
}

TEST(PauliTermSumCore, MergeAcrossWordsPerTerm) {
  PauliTermSum wide;
  uint64_t words[2] = {4, 1};
  wide.add(PauliString(Bitset::from_words(words), Bitset(), 100), 1.0);
  wide.add(ps(2, 0, 100), 1.0);
  PauliTermSum narrow;
  narrow.add(ps(2, 0, 10), 0.5);
  narrow.add(ps(8, 0, 10), 0.25);
  // The one-word row x=2 must match its zero-padded two-word form, giving 1.0 + 0.5 = 1.5, while
  // x=8 is new. The reverse merge throws and leaves narrow's two rows in place.
  wide.merge(narrow);
  EXPECT_EQ(wide.len(), 3u);
  EXPECT_EQ(wide.get(ps(2, 0, 1)), 1.5);
  EXPECT_EQ(wide.words_per_term(), 2u);
  EXPECT_THROW(narrow.merge(wide), ValueError);
  EXPECT_EQ(narrow.len(), 2u);
}

TEST(PauliTermSumCore, RetainKeepsOrderAndGeometry) {
  PauliTermSum sum;
  for (uint64_t i = 1; i <= 5; ++i) sum.add(ps(i, 0, 70), static_cast<double>(i));
  // The mask has one entry per row, so x = 1, 3, 5 stay and the index must be renumbered: x=5
  // moves from row 4 to row 2.
  sum.retain({1, 0, 1, 0, 1});
  ASSERT_EQ(sum.len(), 3u);
  EXPECT_EQ(sum.term_at(1), ps(3, 0, 0));
  EXPECT_EQ(sum.term_at(1).n_qubits, 70u);
  EXPECT_EQ(sum.words_per_term(), 2u);
  EXPECT_EQ(sum.find(ps(5, 0, 1)), std::optional<uint64_t>(2));
  EXPECT_FALSE(sum.find(ps(2, 0, 1)));
}

}  // namespace
}  // namespace velkor
