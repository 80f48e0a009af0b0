#include "core/src/aligned_vec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace velkor {
namespace {

TEST(AlignedVec, GrowsAndShrinksAcrossTheHugePageSize) {
  // Buffers of 4 MiB and more take another alignment; every move between the two sizes keeps the
  // cells and releases with the alignment it allocated with.
  const size_t big = (AlignedVec<uint64_t>::kHugeBytes / 8) + 3, small = 100;
  AlignedVec<uint64_t> v;
  v.resize(small);
  for (size_t i = 0; i < small; ++i) v[i] = i;
  v.resize(big);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % AlignedVec<uint64_t>::kHugeAlign, 0u);
  EXPECT_EQ(v[99], 99u);
  EXPECT_EQ(v[big - 1], 0u);
  v[big - 1] = 7;
  AlignedVec<uint64_t> moved(std::move(v));
  EXPECT_EQ(moved[big - 1], 7u);
  moved.resize(small);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(moved.data()) % AlignedVec<uint64_t>::kAlign, 0u);
  EXPECT_EQ(moved[99], 99u);
  moved.reallocate_for_overwrite(big);
  EXPECT_EQ(moved.size(), big);
  moved.swap(v);
  EXPECT_EQ(v.size(), big);
  EXPECT_EQ(moved.size(), 0u);
}

TEST(AlignedVec, MappedColumnsKeepCellsAndZeroWhatTheyRegain) {
  // Large columns grow and shrink by remapping: kept cells survive, and cells regained after a
  // shrink read zero again, also those that shared a huge page with kept ones.
  using V = AlignedVec<uint64_t>;
  const size_t page = V::kHugeAlign / 8, base = V::kHugeBytes / 8;
  V v;
  v.resize(base + 5);
  for (size_t i = 0; i < v.size(); ++i) v[i] = i + 1;
  v.resize(4 * base + 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % V::kHugeAlign, 0u);
  EXPECT_EQ(v[base + 4], base + 5);
  EXPECT_EQ(v[base + 5], 0u);
  EXPECT_EQ(v[4 * base], 0u);
  for (size_t i = 0; i < v.size(); ++i) v[i] = i + 1;
  v.resize(base + page / 2);  // shrinks within a huge page
  EXPECT_EQ(v[base + page / 2 - 1], base + page / 2);
  v.resize(3 * base);
  for (size_t i : {base + page / 2, base + page - 1, base + page, 3 * base - 1}) EXPECT_EQ(v[i], 0u) << i;
  EXPECT_EQ(v[7], 8u);
}

TEST(AlignedVec, PageMappedColumnsGrowIntoHugeOnesAndBack) {
  // Columns from 256 KiB are mappings of whole pages, huge ones from 4 MiB: growing from the heap into
  // the first, on into the second, and shrinking back keeps the cells, and regained cells read zero.
  using V = AlignedVec<uint64_t>;
  const size_t mapped = V::kMapBytes / 8 + 5, huge = V::kHugeBytes / 8 + 7, heap = 1000;
  V v;
  v.resize(heap);
  for (size_t i = 0; i < heap; ++i) v[i] = i + 1;
  for (size_t n : {mapped, huge, mapped + 100, huge, heap}) {
    SCOPED_TRACE(n);
    const size_t old = v.size();
    v.resize(n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % V::kAlign, 0u);
    if (n * 8 >= V::kHugeBytes) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % V::kHugeAlign, 0u);
    }
    for (size_t i = 0; i < std::min(old, n); ++i) ASSERT_EQ(v[i], i + 1) << i;
    for (size_t i = old; i < n; ++i) ASSERT_EQ(v[i], 0u) << i;
    for (size_t i = 0; i < n; ++i) v[i] = i + 1;
  }
}

}  // namespace
}  // namespace velkor
