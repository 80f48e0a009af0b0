#include "surrogate/src/table_growth.h"

#include <absl/container/flat_hash_map.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace velkor::sym_detail {
namespace {

/// An allocator that refuses the allocation after `*budget` more have been made.
template <typename T>
struct RationedAllocator {
  using value_type = T;
  std::shared_ptr<int> budget;
  explicit RationedAllocator(std::shared_ptr<int> b) : budget(std::move(b)) {}
  template <typename U>
  RationedAllocator(const RationedAllocator<U>& other) : budget(other.budget) {}
  T* allocate(size_t n) {
    if (*budget <= 0) throw std::bad_alloc();
    --*budget;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  template <typename U>
  bool operator==(const RationedAllocator<U>& other) const {
    return budget == other.budget;
  }
};

using Table = absl::flat_hash_map<uint64_t, std::string, absl::Hash<uint64_t>, std::equal_to<uint64_t>,
                                  RationedAllocator<std::pair<const uint64_t, std::string>>>;

// A growth refused at any size leaves the table whole: every entry still found, further entries go in
// once memory is there again, and the table is destroyed normally (a table grown by absl itself is left
// broken instead, and crashes when destroyed).
TEST(TableGrowth, ARefusedGrowthLeavesTheTableWhole) {
  for (int allowed : {0, 1, 3, 6}) {
    SCOPED_TRACE("growths allowed: " + std::to_string(allowed));
    auto budget = std::make_shared<int>(allowed);
    Table table(0, absl::Hash<uint64_t>(), std::equal_to<uint64_t>(),
                RationedAllocator<std::pair<const uint64_t, std::string>>(budget));
    uint64_t inserted = 0;
    try {
      for (;; ++inserted) {
        make_room(table);
        table.emplace(inserted, std::string(40, static_cast<char>('a' + inserted % 26)));
      }
    } catch (const std::bad_alloc&) {
    }
    ASSERT_EQ(table.size(), inserted);
    for (uint64_t k = 0; k < inserted; ++k) {
      auto it = table.find(k);
      ASSERT_NE(it, table.end()) << k;
      EXPECT_EQ(it->second, std::string(40, static_cast<char>('a' + k % 26)));
    }
    *budget = 1000;
    for (uint64_t k = inserted; k < inserted + 1000; ++k) {
      make_room(table);
      table.emplace(k, "x");
    }
    EXPECT_EQ(table.size(), inserted + 1000);
  }
}

}  // namespace
}  // namespace velkor::sym_detail
