/*
 * Checks what a flush does to a small Pauli store and what it reports about it. The statistics
 * tests call `discarded_coeff_stats` directly on unmerged rows and compare its (L1 sum, max) with
 * hand-computed values, under cutoffs, under a plug-in and with a hole in the store. The last test
 * sends one store through three flushes in a row, so each depends on the rows the one before left,
 * then reads the event log back from disk.
 */
#include "core/src/soa/flush.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pauli/src/kind.h"

namespace velkor {
namespace {

// Builds a four-site store from ((x word, z word), coefficient) rows, bit k of each word standing
// for site k: {1, 0} is X0, {0, 1} is Z0, {2, 2} is Y1. Repeated keys stay separate rows until a
// flush merges them.
template <typename Coeff>
TermStore<PauliKind, Coeff> store_of(std::vector<std::pair<std::pair<uint64_t, uint64_t>, Coeff>> rows) {
  TermStore<PauliKind, Coeff> s(4);
  for (auto& [key, c] : rows) {
    uint64_t x = key.first, z = key.second;
    s.push_term({&x, 1}, {&z, 1}, c);
  }
  return s;
}

// The plug-in's entry is a plain function pointer, so the count lives in a global; a test that
// reads it sets it to zero first.
std::atomic<int> g_keep_calls{0};
int32_t keep_light(void*, uint32_t weight, double magnitude, uint32_t active_modes) {
  ++g_keep_calls;
  EXPECT_EQ(active_modes, 0u);
  EXPECT_GE(magnitude, 0.0);
  return weight <= 1;
}

TEST(FlushStatistics, CountUnmergedRowsOneByOne) {
  ResolvedTruncation t;
  t.coeff_cutoff = 0.5;
  // Two duplicates of X0, each below the cutoff (their sum is not), one Z0 above, one Y1 below.
  auto s = store_of<double>({{{1, 0}, 0.3}, {{0, 1}, 0.9}, {{1, 0}, 0.3}, {{2, 2}, -0.25}});
  auto [l1, max] = discarded_coeff_stats<PauliKind, double>(s, t);
  // 0.3 + 0.3 + 0.25: both X0 rows count, although their merged 0.6 would pass the cutoff.
  EXPECT_DOUBLE_EQ(l1, 0.85);
  EXPECT_DOUBLE_EQ(max, 0.3);

  t.coeff_cutoff.reset();
  t.weight_cutoff = 1;
  // x = 3 covers sites 0 and 1 and z = 6 sites 1 and 2, so both have weight 2 and go: 0.5 + 0.125.
  // X0 stays for its weight 1, whatever its size.
  auto w = store_of<float>({{{3, 0}, -0.5f}, {{1, 0}, 2.0f}, {{0, 6}, 0.125f}});
  auto [wl1, wmax] = discarded_coeff_stats<PauliKind, float>(w, t);
  EXPECT_EQ(wl1, 0.625);
  EXPECT_EQ(wmax, 0.5);

  // A NaN coefficient fails the cutoff test: the sum becomes NaN, the maximum ignores it.
  t = ResolvedTruncation{};
  t.coeff_cutoff = 0.1;
  auto n = store_of<double>({{{1, 0}, std::nan("")}, {{0, 1}, 0.05}});
  auto [nl1, nmax] = discarded_coeff_stats<PauliKind, double>(n, t);
  EXPECT_TRUE(std::isnan(nl1));
  EXPECT_EQ(nmax, 0.05);
}

TEST(FlushStatistics, PluginDecidesAndIsAskedForEveryRow) {
  auto plugin = std::make_shared<NativeTruncatorPlugin>();
  plugin->keep = &keep_light;
  ResolvedTruncation t;
  t.native = plugin;
  t.weight_cutoff = 0;  // ignored when a plug-in is set
  auto s = store_of<double>({{{1, 0}, 0.5}, {{3, 0}, -0.75}, {{1, 0}, 0.5}, {{0, 0}, 1.0}});
  g_keep_calls = 0;
  auto [l1, max] = discarded_coeff_stats<PauliKind, double>(s, t);
  // Four rows, four calls: the duplicate X0 is asked about again. Only {3, 0}, of weight 2, is
  // rejected.
  EXPECT_EQ(g_keep_calls.load(), 4);
  EXPECT_EQ(l1, 0.75);
  EXPECT_EQ(max, 0.75);
}

TEST(FlushStatistics, PassHoles) {
  // A flush leaves X0 (below the cutoff) as a hole: the plug-in is asked about the two terms only.
  EngineTuning tuning = current_tuning();
  tuning.hole_rule = {1.0, false};
  const UseTuning every_flush(tuning);
  ResolvedTruncation cutoff;
  cutoff.coeff_cutoff = 0.5;
  auto s = store_of<double>({{{1, 0}, 0.3}, {{0, 1}, 0.9}, {{3, 0}, -0.75}});
  ASSERT_EQ(compact_store<PauliKind>(s, &cutoff, true), (CompactCounts{3, 2}));
  // Without a hole left behind, the call count below would prove nothing about skipping.
  ASSERT_EQ(s.holes(), 1u);
  auto plugin = std::make_shared<NativeTruncatorPlugin>();
  plugin->keep = &keep_light;
  ResolvedTruncation t;
  t.native = plugin;
  g_keep_calls = 0;
  auto [l1, max] = discarded_coeff_stats<PauliKind, double>(s, t);
  EXPECT_EQ(g_keep_calls.load(), 2);
  EXPECT_EQ(l1, 0.75);
  EXPECT_EQ(max, 0.75);
}

std::string read_all(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Cuts the line where the run-dependent time begins; a line without that key comes back whole.
std::string without_elapsed(std::string line) {
  auto at = line.find("\"elapsed_ms\":");
  return line.substr(0, at);
}

TEST(Flush, MergesTruncatesAndReportsOneEvent) {
  std::string path = ::testing::TempDir() + "velkor_flush_" + std::to_string(::getpid());
  auto log = EventLog::open(path);
  WorkerPool pool(2);
  ResolvedTruncation t;
  t.coeff_cutoff = 0.5;
  t.max_terms = 4;  // budgets decide when flushes run, not what they drop
  auto s = store_of<double>({{{1, 0}, 0.3}, {{0, 1}, 0.9}, {{1, 0}, 0.3}, {{2, 2}, -0.25}});
  // The statistics are taken before the merge, so the event reports 0.85 discarded, while the
  // flush itself drops only Y1 (0.25) from the three merged terms.
  flush_and_truncate<PauliKind, double>(s, &t, pool, log.get(), 17, 3, 1, "threshold");
  ASSERT_EQ(s.len(), 2u);  // X0 (0.6) and Z0 (0.9) survive, in their order
  EXPECT_EQ(s.x_row(0)[0], 1u);
  EXPECT_DOUBLE_EQ(s.coeffs[0], 0.6);
  // Both rows are indexed now, so the X0 pushed next is an outbox row that folds into row 0: 0.6 +
  // 1.0.
  EXPECT_EQ(s.map_len(), 2u);

  // Merge only: no statistics, no cutoffs reported.
  s.push_term(std::vector<uint64_t>{1}, std::vector<uint64_t>{0}, 1.0);
  flush_and_truncate<PauliKind, double>(s, nullptr, pool, log.get(), std::nullopt, 4, 2, "noise");
  EXPECT_EQ(s.len(), 2u);
  EXPECT_DOUBLE_EQ(s.coeffs[0], 1.6);

  // Without a log: the same work, nothing written.
  flush_and_truncate<PauliKind, double>(s, &t, pool, nullptr, 1, 5, 2, "final");
  log->write_out();

  std::istringstream in(read_all(path));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(without_elapsed(l));
  // Three flushes ran, but the one with a null log wrote no event.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "{\"event\":\"truncation\",\"gate_idx\":3,\"layer_idx\":1,\"qiskit_gate_idx\":17,\"trigger\":"
            "\"threshold\","
            "\"terms_before\":3,\"terms_after\":2,\"terms_discarded\":1,\"discarded_coeff_l1\":8.500000e-1,"
            "\"discarded_coeff_max\":3.000000e-1,\"weight_cutoff\":null,\"coeff_cutoff\":5.000000e-1,");
  EXPECT_EQ(lines[1],
            "{\"event\":\"truncation\",\"gate_idx\":4,\"layer_idx\":2,\"qiskit_gate_idx\":null,\"trigger\":"
            "\"noise\","
            "\"terms_before\":2,\"terms_after\":2,\"terms_discarded\":0,\"discarded_coeff_l1\":0.000000e0,"
            "\"discarded_coeff_max\":0.000000e0,\"weight_cutoff\":null,\"coeff_cutoff\":0.000000e0,");
  log.reset();
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace velkor
