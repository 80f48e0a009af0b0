#include "core/src/soa/partition_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/src/fault.h"
#include "core/src/pool.h"
#include "core/src/soa/index_test_util.h"
#include "core/src/soa/survivors.h"

namespace velkor {
namespace {

using testing::hasher_of;
using testing::insert_rows;
using testing::reachable_rows;
using testing::remove_rows;
using testing::renumber_table;

/// A table whose runs wrap round its end: the first `shared` of `entries` rows share one home two
/// slots before the end, the others spread; hashes for `size` rows. With `shared` beyond the largest
/// distance a slot records, the run holds entries too far from home to tell it from their slot.
struct WrappingTable {
  const char* name;
  uint64_t size, entries, shared;
  std::vector<uint64_t> hashes;
  PartitionIndex table;
  WrappingTable(const char* name, uint64_t size, uint64_t entries, uint64_t shared)
      : name(name), size(size), entries(entries), shared(shared), hashes(size) {
    const uint64_t mask = size - 1;
    for (uint64_t r = 0; r < size; ++r)
      hashes[r] = (uint64_t{0xabc0 + r % 3} << 48) | (r << 20) | ((r * 5 + size - 4) & mask);
    for (uint64_t r = 0; r < shared; ++r) hashes[r] = (hashes[r] & ~mask) | (size - 2);
    table.reset(size);
    std::vector<uint64_t> rows(entries);
    for (uint64_t r = 0; r < entries; ++r) rows[r] = r;
    insert_rows(table, hashes, rows);
  }
};

std::vector<WrappingTable> wrapping_tables() {
  std::vector<WrappingTable> out;
  out.emplace_back("32 slots", 32, 20, 8);
  out.emplace_back("runs past the farthest recorded distance", 1024, 700, 400);
  return out;
}

TEST(PartitionIndex, LoadLimitLeavesFreeSlotsAndGrowingMakesRoom) {
  // Probes end at a free slot, so a table within the load limit always keeps some; and a table that
  // doubles holds at least what it held, so growth by doubling always makes room.
  for (uint64_t slots = 16; slots <= (uint64_t{1} << 34); slots *= 2) {
    SCOPED_TRACE(slots);
    uint64_t lo = 0, hi = slots;  // the most entries within the limit: in [lo, hi)
    while (hi - lo > 1) {
      const uint64_t mid = lo + (hi - lo) / 2;
      (partition_index_within_load(mid, slots) ? lo : hi) = mid;
    }
    EXPECT_TRUE(partition_index_within_load(lo, slots));
    EXPECT_FALSE(partition_index_within_load(slots, slots));
    EXPECT_GE(slots - lo, slots / 8);
    EXPECT_GE(lo, slots / 2);
    EXPECT_TRUE(partition_index_within_load(lo, 2 * slots));
    EXPECT_TRUE(partition_index_within_load(lo + 1, 2 * slots));
  }
}

TEST(PartitionIndex, ClearingSizesTheTableForTheExpectedEntries) {
  struct Case {
    uint64_t slots, expected, want;
  };
  // `fit`: the smallest power of two that holds 100 entries within the load limit. A table up to four
  // times that is kept, a larger one shrinks, a smaller one grows before any entry goes in.
  uint64_t fit = 16;
  while (!partition_index_within_load(100, fit)) fit *= 2;
  ASSERT_GE(fit, 128u);  // at least 100 slots, a power of two
  const Case cases[] = {
      {0, 100, fit}, {fit / 2, 100, fit}, {fit, 100, fit}, {4 * fit, 100, 4 * fit}, {8 * fit, 100, fit}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.slots << " slots, " << c.expected << " expected");
    PartitionIndex t;
    if (c.slots != 0) {
      // Nearly full, one slot removed.
      t.reset(c.slots);
      std::vector<uint64_t> hashes(c.slots - 1);
      for (uint64_t r = 0; r < hashes.size(); ++r) {
        hashes[r] = r * 0x9e3779b97f4a7c15ull;
        t.insert_new(r, hashes[r]);
      }
      ASSERT_TRUE(t.erase(0, hashes[0]));
    }
    t.clear(c.expected);
    EXPECT_EQ(t.slot_count(), c.want);
    EXPECT_TRUE(std::all_of(t.slots().begin(), t.slots().end(),
                            [](uint64_t e) { return e == PartitionIndex::kEmpty; }));
    EXPECT_EQ(t.count(), 0u);
    EXPECT_EQ(t.removed(), 0u);
  }
}

TEST(PartitionIndex, RehashRebuildsInPlaceOrGrows) {
  std::vector<uint64_t> hashes(64);
  for (uint64_t i = 0; i < 64; ++i) hashes[i] = i * 0x9e3779b97f4a7c15ull;
  PartitionIndex t;
  const RowHasher hasher = hasher_of(hashes);
  t.rehash(hasher, 1);
  EXPECT_EQ(t.slot_count(), 16u);
  // Fill to the load limit, then remove most entries: an in-place rebuild reclaims their slots.
  auto insert = [&](uint64_t r) {
    if (!t.has_room(1)) t.rehash(hasher, 1);
    t.insert_new(r, hashes[r]);
  };
  for (uint64_t r = 0; r < 8; ++r) insert(r);  // half full
  EXPECT_EQ(t.slot_count(), 16u);
  // Only row 3 survives.
  std::vector<uint8_t> flags(64, 0);
  flags[3] = 1;
  SurvivorRanks ranks;
  EXPECT_EQ(ranks.build(flags.data(), 64), 1u);
  renumber_table(t, ranks, hasher);
  EXPECT_EQ(t.count(), 1u);
  EXPECT_EQ(t.removed(), 0u);
  t.rehash(hasher, 1);
  EXPECT_EQ(t.slot_count(), 16u);
  EXPECT_EQ(t.removed(), 0u);
  EXPECT_EQ(t.count(), 1u);
  // Growing: many live entries need a larger table, within the load limit but filled to it before
  // growing (half the table would not hold them); every entry keeps its row and its hash bits (row 0
  // is row 3 renumbered, with row 3's bits) and is reached from its home.
  hashes[0] = hashes[3];
  for (uint64_t r = 1; r < 60; ++r) insert(r);
  EXPECT_EQ(t.count(), 60u);
  EXPECT_TRUE(partition_index_within_load(t.count(), t.slot_count()));
  EXPECT_FALSE(partition_index_within_load(t.count(), t.slot_count() / 2));
  const std::vector<uint64_t> rows = reachable_rows(t, hashes);
  EXPECT_EQ(rows.size(), 60u);
  for (uint64_t r = 0; r < rows.size(); ++r) EXPECT_EQ(rows[r], r);
}

TEST(PartitionIndex, RenumberingFreesDroppedSlotsAndKeepsEntriesReachable) {
  // Runs that wrap round the table's end, rows dropped inside them: every survivor is renumbered to its
  // rank, keeps its hash bits and is found from its home slot before any free slot; no removed slot is
  // left behind. In the long run entries too far from home to tell it from their slot move, placed from
  // the hashes of their compacted rows, at the end of the walk or by the caller once the walk (which
  // reads no row) is done. Dropped rows may have left the table already (holes), their slots marked
  // removed.
  struct Mode {
    const char* name;
    bool far_left_out, holes;
  };
  for (const Mode mode :
       {Mode{"one walk", false, false}, Mode{"far entries placed after the walk", true, false},
        Mode{"holes' slots removed", false, true}})
    for (WrappingTable& fixture : wrapping_tables()) {
      SCOPED_TRACE(std::string(fixture.name) + ", " + mode.name);
      const uint64_t size = fixture.size;
      const std::vector<uint64_t>& hashes = fixture.hashes;
      PartitionIndex& t = fixture.table;
      std::vector<uint8_t> flags(size, 0);
      std::vector<uint64_t> offsets(size, 0), compacted(size, 0), source;
      uint64_t kept = 0;
      // With holes, only they go: the first slot freed in a run is then a removed one.
      const auto hole = [&](uint64_t r) { return mode.holes && r % 5 == 2; };
      for (uint64_t r = 0; r < size; ++r) {
        flags[r] = mode.holes ? !hole(r) : r % 3 != 1;
        offsets[r] = kept;
        if (flags[r]) {
          compacted[kept++] = hashes[r];
          if (r < fixture.entries) source.push_back(r);
        }
      }
      if (mode.holes) {
        remove_rows(t, hashes, hole);
        ASSERT_GT(t.removed(), 0u);
      }
      SurvivorRanks ranks;
      EXPECT_EQ(ranks.build(flags.data(), size), kept);
      if (mode.far_left_out) {
        std::vector<PartitionIndex> tables(1);
        tables[0] = std::move(t);
        std::vector<FarEntry> far;
        renumber_partition_indexes(tables, ranks, false, far);
        // Only the long run has entries that far from home, and they wait outside the table.
        EXPECT_EQ(far.empty(), fixture.shared < PartitionIndex::kFar);
        for (const FarEntry& f : far) {
          EXPECT_EQ(f.table, 0u);
          EXPECT_EQ(std::count(tables[0].slots().begin(), tables[0].slots().end(), f.entry), 0);
        }
        place_far_entries(tables, far, hasher_of(compacted));
        t = std::move(tables[0]);
      } else {
        renumber_table(t, ranks, hasher_of(compacted));
      }
      EXPECT_EQ(t.count(), source.size());
      EXPECT_EQ(t.removed(), 0u);
      const std::vector<uint64_t> found = reachable_rows(t, compacted);
      std::vector<uint64_t> expected;
      for (uint64_t r : source) expected.push_back(offsets[r]);
      EXPECT_EQ(found, expected);
    }
}

TEST(PartitionIndex, RenumberingInPiecesMatchesOneWalk) {
  // A table large enough to be cut into several pieces, a third of its rows dropped: the pieces walked
  // over a pool leave exactly the slots of one walk round the table, and every survivor is reached
  // from its home. At 7/8 full, runs of occupied slots are long enough to span the walk's batches.
  for (const uint64_t eighths : {5, 7}) {
    SCOPED_TRACE(eighths);
    const uint64_t size = uint64_t{1} << 17, rows = size / 8 * eighths;
    std::mt19937_64 rng(7);
    std::vector<uint64_t> hashes(rows);
    for (auto& h : hashes) h = rng();
    PartitionIndex original;
    original.reset(size);
    std::vector<uint64_t> all(rows);
    for (uint64_t r = 0; r < rows; ++r) all[r] = r;
    insert_rows(original, hashes, all);
    std::vector<uint8_t> flags(rows);
    std::vector<uint64_t> compacted;
    for (uint64_t r = 0; r < rows; ++r) {
      flags[r] = rng() % 3 != 0;
      if (flags[r]) compacted.push_back(hashes[r]);
    }
    SurvivorRanks ranks;
    EXPECT_EQ(ranks.build(flags.data(), rows), compacted.size());
    auto copy_of = [&] { return original.clone(); };
    PartitionIndex whole = copy_of();
    renumber_table(whole, ranks, hasher_of(compacted));
    std::vector<PartitionIndex> tables;
    tables.push_back(copy_of());
    tables.push_back(copy_of());
    PoolRef pool = make_pool(3);
    std::vector<FarEntry> far;
    pool->run([&] { renumber_partition_indexes(tables, ranks, true, far); });
    place_far_entries(tables, far, hasher_of(compacted));
    EXPECT_EQ(whole.count(), compacted.size());
    for (const PartitionIndex& t : tables) {
      EXPECT_EQ(t.count(), whole.count());
      EXPECT_EQ(t.removed(), 0u);
      EXPECT_TRUE(std::equal(t.slots().begin(), t.slots().end(), whole.slots().begin()));
    }
    const std::vector<uint64_t> found = reachable_rows(whole, compacted);
    ASSERT_EQ(found.size(), compacted.size());
    for (uint64_t r = 0; r < found.size(); ++r) ASSERT_EQ(found[r], r);
  }
}

TEST(PartitionIndex, LookupsFollowTheProbeSequenceOfInsertion) {
  // Keys filed under hashes that share a home and hash bits (so only the key test tells them apart),
  // some removed, one repointed, more added until the table grows: each key is found at its row, a
  // removed one is not, an insertion fills the first removed slot of its run, and `assign` keeps a
  // present key's slot.
  struct Case {
    const char* name;
    std::function<uint64_t(uint64_t key)> hash;
  };
  const std::vector<Case> cases = {
      {"one home, one tag", [](uint64_t) { return (uint64_t{0xabcd} << 48) | 5; }},
      {"one home, three tags", [](uint64_t k) { return (uint64_t{0x1234 + k % 3} << 48) | 9; }},
      {"spread", [](uint64_t k) { return k * 0x9e3779b97f4a7c15ull; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> key_of_row, hash_of_row;
    PartitionIndex t;
    const auto hasher = [&] { return hasher_of(hash_of_row); };
    const auto find = [&](uint64_t key) {
      return t.find(c.hash(key), [&](uint64_t r) { return key_of_row[r] == key; });
    };
    const auto add = [&](uint64_t key) {
      key_of_row.push_back(key);
      hash_of_row.push_back(c.hash(key));
      t.assign(
          key_of_row.size() - 1, c.hash(key), [&](uint64_t r) { return key_of_row[r] == key; }, hasher());
    };
    for (uint64_t key = 0; key < 40; ++key) add(key);
    EXPECT_EQ(t.count(), 40u);
    for (uint64_t key = 0; key < 40; ++key) EXPECT_EQ(find(key), std::optional<uint64_t>(key)) << key;
    EXPECT_EQ(find(1000), std::nullopt);
    // Keys 0, 5, 10, ... leave the table.
    for (uint64_t key = 0; key < 40; key += 5) EXPECT_TRUE(t.erase(key, c.hash(key)));
    EXPECT_FALSE(t.erase(0, c.hash(0)));
    EXPECT_EQ(t.count(), 32u);
    EXPECT_EQ(t.removed(), 8u);
    for (uint64_t key = 0; key < 40; ++key)
      EXPECT_EQ(find(key), key % 5 == 0 ? std::nullopt : std::optional<uint64_t>(key)) << key;
    // Key 7 moves to a new row in its slot; key 5 comes back into a removed slot.
    add(7);
    EXPECT_EQ(find(7), std::optional<uint64_t>(40));
    EXPECT_EQ(t.count(), 32u);
    add(5);
    EXPECT_EQ(find(5), std::optional<uint64_t>(41));
    EXPECT_EQ(t.count(), 33u);
    EXPECT_EQ(t.removed(), 7u);
    // Enough new keys to grow the table: every key is still found at its latest row.
    for (uint64_t key = 100; key < 300; ++key) add(key);
    EXPECT_EQ(t.removed(), 0u);
    EXPECT_EQ(t.count(), 233u);
    for (uint64_t r = 0; r < key_of_row.size(); ++r) {
      const uint64_t key = key_of_row[r];
      if (key % 5 == 0 && key < 40 && key != 5) continue;
      const uint64_t latest = key == 7 ? 40 : key == 5 ? 41 : r;
      EXPECT_EQ(find(key), std::optional<uint64_t>(latest)) << key;
    }
    for (uint64_t key = 10; key < 40; key += 5) EXPECT_EQ(find(key), std::nullopt) << key;
    // A copy answers alike and does not share slots.
    PartitionIndex copy = t.clone();
    EXPECT_TRUE(t.erase(*find(101), c.hash(101)));
    EXPECT_EQ(find(101), std::nullopt);
    EXPECT_EQ(copy.count(), 233u);
    EXPECT_TRUE(copy.find(c.hash(101), [&](uint64_t r) { return key_of_row[r] == 101; }).has_value());
  }
}

TEST(PartitionIndex, RebuildingOrShrinkingKeepsEveryEntryReachable) {
  // Runs of entries that wrap round the table's end, with removed slots inside them: after the
  // rebuild in place, or into a smaller table when few entries are left, every live entry is found
  // from its home slot before any free slot, and none is lost. The long run holds entries too far from
  // home to tell it from their slot.
  struct Case {
    uint64_t removed_of_eight;  // rows r with r % 8 below this are removed
    uint64_t size_after;        // for each fixture (0: the fixture's own size)
  };
  for (const Case c : {Case{3, 0}, Case{7, 128}}) {
    for (WrappingTable& fixture : wrapping_tables()) {
      if (c.size_after > fixture.size) continue;
      SCOPED_TRACE(::testing::Message() << fixture.name << ", " << c.removed_of_eight << "/8 removed");
      const std::vector<uint64_t>& hashes = fixture.hashes;
      PartitionIndex& t = fixture.table;
      std::vector<uint64_t> live =
          remove_rows(t, hashes, [&](uint64_t r) { return r % 8 < c.removed_of_eight; });
      t.rehash(hasher_of(hashes), 1);
      ASSERT_EQ(t.slot_count(), c.size_after ? c.size_after : fixture.size);
      EXPECT_EQ(t.removed(), 0u);
      EXPECT_EQ(t.count(), live.size());
      const std::vector<uint64_t> found = reachable_rows(t, hashes);
      std::sort(live.begin(), live.end());
      EXPECT_EQ(found, live);
    }
  }
}

TEST(PartitionIndex, GrowthInPlaceKeepsEveryEntryReachable) {
  // Dense tables whose runs wrap round the end, with removed slots, grown two and four times over their
  // own buffer: entries whose new home lies in the added range probe round the new end into the old
  // slots. Every live entry must be found from its new home before any free slot, none lost or doubled.
  struct Case {
    const char* name;
    uint64_t size, entries, removed, room;
    unsigned home_bits;  // hash bits that vary above the old table's mask: 0 keeps every home low
  };
  for (Case c : std::vector<Case>{{"twice, homes spread", 32, 27, 2, 1, 1},
                                  {"twice, homes low", 32, 27, 0, 1, 0},
                                  {"four times", 64, 40, 6, 60, 2},
                                  {"nearly full, homes spread", 128, 126, 0, 1, 1},
                                  {"larger, with removed slots", 256, 180, 20, 1, 1},
                                  {"runs past the farthest recorded distance", 1024, 700, 40, 1, 1}}) {
    for (uint64_t seed = 0; seed < 40; ++seed) {
      SCOPED_TRACE(::testing::Message() << c.name << ", seed " << seed);
      std::mt19937_64 rng(seed);
      const uint64_t mask = c.size - 1;
      std::vector<uint64_t> hashes(c.entries + c.removed);
      // Homes crowd one end of the table so that runs wrap round it.
      for (auto& h : hashes) {
        const uint64_t low = (mask - rng() % (c.size / 4) + (rng() % 3 == 0 ? rng() % c.size : 0)) & mask;
        const uint64_t high = c.home_bits ? rng() % (uint64_t{1} << c.home_bits) : 0;
        h = (rng() << 32) | (high * c.size) | low;
      }
      PartitionIndex t;
      t.reset(c.size);
      std::vector<uint64_t> all(hashes.size()), live(c.entries);
      for (uint64_t r = 0; r < hashes.size(); ++r) all[r] = r;
      for (uint64_t r = 0; r < c.entries; ++r) live[r] = r;
      insert_rows(t, hashes, all);
      remove_rows(t, hashes, [&](uint64_t r) { return r >= c.entries; });
      ASSERT_EQ(t.removed(), c.removed);
      t.rehash(hasher_of(hashes), c.room);
      ASSERT_GT(t.slot_count(), c.size);
      EXPECT_EQ(t.count(), c.entries);
      EXPECT_EQ(t.removed(), 0u);
      EXPECT_EQ(reachable_rows(t, hashes), live);
    }
  }
}

}  // namespace
}  // namespace velkor
