// An open-addressing hash index from a term's key to its row number.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/src/memory_budget.h"

namespace velkor {

/// Maps keys to row numbers without holding the keys: each slot keeps the key's hash and its row, and the
/// caller's equality test compares a probe with the key stored at a row. So a term sum's index costs
/// 16 bytes a slot and moves with its store without dangling references.
class RowIndex {
 public:
  RowIndex() = default;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  /// Room for n entries without growing.
  void reserve(size_t n) {
    size_t want = capacity_for(n);
    if (want > slots_.size()) rehash(want);
  }

  void clear() {
    slots_.clear();
    count_ = 0;
    shift_ = 64;
  }

  /// The row of the key with this hash for which `eq(row)` holds.
  template <typename Eq>
  std::optional<uint64_t> find(uint64_t hash, Eq&& eq) const {
    if (slots_.empty()) return std::nullopt;
    size_t mask = slots_.size() - 1;
    for (size_t i = home(hash);; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.row == kEmpty) return std::nullopt;
      if (s.hash == hash && eq(s.row)) return s.row;
    }
  }

  /// Adds a key known to be absent.
  void insert_new(uint64_t hash, uint64_t row) {
    if ((count_ + 1) * 4 > slots_.size() * 3) rehash(capacity_for(count_ + 1));
    place(hash, row);
    ++count_;
  }

  /// Points the key at `row`, adding it when absent (a present key keeps its slot).
  template <typename Eq>
  void assign(uint64_t hash, uint64_t row, Eq&& eq) {
    if (!slots_.empty()) {
      size_t mask = slots_.size() - 1;
      for (size_t i = home(hash);; i = (i + 1) & mask) {
        Slot& s = slots_[i];
        if (s.row == kEmpty) break;
        if (s.hash == hash && eq(s.row)) {
          s.row = row;
          return;
        }
      }
    }
    insert_new(hash, row);
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  struct Slot {
    uint64_t hash;
    uint64_t row;
  };

  /// Slots for n entries at a load of at most 3/4: a power of two, at least 8.
  static size_t capacity_for(size_t n) {
    size_t need = n + n / 3 + 1;
    return need <= 8 ? 8 : std::bit_ceil(need);
  }

  size_t home(uint64_t hash) const { return static_cast<size_t>((hash * 0x9e3779b97f4a7c15ull) >> shift_); }

  void place(uint64_t hash, uint64_t row) {
    size_t mask = slots_.size() - 1;
    size_t i = home(hash);
    while (slots_[i].row != kEmpty) i = (i + 1) & mask;
    slots_[i] = {hash, row};
  }

  void rehash(size_t capacity) {
    check_memory_growth(column_growth_bytes(slots_.size(), capacity, sizeof(Slot)), count_);
    std::vector<Slot> old(capacity, Slot{0, kEmpty});
    old.swap(slots_);
    shift_ = 64 - std::countr_zero(capacity);
    for (const Slot& s : old)
      if (s.row != kEmpty) place(s.hash, s.row);
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
  int shift_ = 64;
};

}  // namespace velkor
