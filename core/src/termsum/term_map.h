// A term map: distinct terms with f64 coefficients, in the order they were first inserted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/src/soa/partition_index.h"
#include "core/src/soa/store.h"

namespace velkor {

/// A hash map from a term to an f64 coefficient; inserting a present key replaces its coefficient and
/// keeps its place. Iteration follows first insertion, so a map built from a store's rows lists them in
/// row order and the files written from it do not depend on hashing. `Terms` is the kind's value-level
/// traits (PauliTerms, ...).
template <typename Terms>
class TermMap {
 public:
  using Term = typename Terms::Term;
  using Entry = std::pair<Term, double>;

  void reserve(size_t n) {
    entries_.reserve(n);
    hashes_.reserve(n);
    index_.reserve(n, hasher());
  }

  /// Inserts or overwrites; a present key keeps its entry and the new key is dropped.
  void insert(Term key, double coeff) {
    uint64_t h = Terms::hash(key);
    auto eq = [&](uint64_t i) { return Terms::same_key(entries_[i].first, key); };
    if (auto at = index_.find(h, eq)) {
      entries_[*at].second = coeff;
      return;
    }
    hashes_.push_back(h);
    if (!index_.has_room(1)) index_.rehash(hasher(), 1, entries_.size() + 1);
    index_.insert_new(entries_.size(), h);
    entries_.emplace_back(std::move(key), coeff);
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }

 private:
  /// The index grows from the entries' hashes, kept beside them, rather than hashing every key again.
  RowHasher hasher() const {
    return RowHasher(hashes_.data(), hashes_.data(), 1,
                     [](const uint64_t* h, const uint64_t*, size_t) { return *h; });
  }

  std::vector<Entry> entries_;
  std::vector<uint64_t> hashes_;
  PartitionIndex index_;
};

/// The map of a store's live rows, in row order (a repeated row overwrites the earlier coefficient);
/// every term gets the store's n_sites, and f32 coefficients are widened exactly.
template <typename Terms, typename Coeff>
TermMap<Terms> terms_from_store(const TermStore<typename Terms::Kind, Coeff>& store) {
  TermMap<Terms> map;
  if (store.len() > 0) map.reserve(store.len());
  for (uint64_t i = 0; i < store.len(); ++i)
    map.insert(Terms::from_rows(store.x_row(i), store.z_row(i), store.n_sites()),
               static_cast<double>(store.coeffs[i]));
  return map;
}

}  // namespace velkor
