// Throughput of the rotation kernel and of merge + compaction, against the bandwidth of a plain memcpy
// of the store's columns measured with the same thread count in the same run.
//
// Counters: rows_per_s (input rows per second); memcpy_GBps (bytes read + written per second by a
// parallel memcpy of the x, z and coefficient columns); kernel_GBps (the bytes the kernel must move,
// rows read plus rows written over all its columns, per second); ratio = kernel_GBps / memcpy_GBps.
//
//   build/bench/kernels_bench --benchmark_filter='rows:10000/'    (the smallest stores: a few seconds)
#include <benchmark/benchmark.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "core/src/pool.h"
#include "core/src/soa/flush.h"
#include "core/src/soa/kernels.h"
#include "core/src/soa/merge.h"
#include "core/src/soa/store.h"
#include "pauli/src/kind.h"

namespace velkor {
namespace {

using Clock = std::chrono::steady_clock;

WorkerPool& pool_of(uint32_t threads) {
  static std::map<uint32_t, PoolRef> pools;
  PoolRef& p = pools[threads];
  if (!p) p = make_pool(threads);
  return *p;
}

/// Copies `bytes` from src to dst in pieces spread over the current pool.
void parallel_copy(void* dst, const void* src, size_t bytes) {
  const size_t pieces = 4 * static_cast<size_t>(current_concurrency());
  const size_t piece = (bytes / pieces + 63) / 64 * 64;
  tbb::parallel_for(size_t{0}, pieces, [&](size_t k) {
    const size_t begin = std::min(bytes, k * piece), end = std::min(bytes, begin + piece);
    if (end > begin)
      std::memcpy(static_cast<char*>(dst) + begin, static_cast<const char*>(src) + begin, end - begin);
  });
}

/// Bytes read plus written per second by a parallel memcpy of the live columns; best of five.
double memcpy_bandwidth(WorkerPool& pool, const TermStore<PauliKind, double>& s) {
  const size_t words = s.len() * s.words_per_term();
  AlignedVec<uint64_t> x, z;
  AlignedVec<double> c;
  x.resize(words);
  z.resize(words);
  c.resize(s.len());
  const double bytes = 2.0 * static_cast<double>(2 * words * 8 + s.len() * 8);
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = Clock::now();
    pool.run([&] {
      parallel_copy(x.data(), s.x.data(), words * 8);
      parallel_copy(z.data(), s.z.data(), words * 8);
      parallel_copy(c.data(), s.coeffs.data(), s.len() * 8);
    });
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return bytes / best;
}

/// n rows of random x and z words (Pauli strings on 64·W qubits) with coefficients in (−1, 1).
TermStore<PauliKind, double> random_store(uint64_t n, uint64_t w, uint64_t seed) {
  TermStore<PauliKind, double> s(64 * w);
  s.reserve_rows(n);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> coeff(-1, 1);
  for (uint64_t i = 0; i < n * w; ++i) {
    s.x[i] = rng();
    s.z[i] = rng();
  }
  for (uint64_t i = 0; i < n; ++i) s.coeffs[i] = coeff(rng);
  s.set_len(n);
  return s;
}

void report(benchmark::State& state, uint64_t rows, double seconds, double bytes, double memcpy_bytes_per_s) {
  const double iterations = static_cast<double>(state.iterations());
  state.counters["rows_per_s"] = static_cast<double>(rows) * iterations / seconds;
  state.counters["memcpy_GBps"] = memcpy_bytes_per_s / 1e9;
  state.counters["kernel_GBps"] = bytes * iterations / seconds / 1e9;
  state.counters["ratio"] = bytes * iterations / seconds / memcpy_bytes_per_s;
}

/// One rotation by a generic angle with a two-qubit generator in word 0: about half the rows
/// anticommute, are scaled and have their products appended. The store is cut back to its n rows
/// between iterations (its capacity stays).
void BM_Rotation(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0)), w = static_cast<uint64_t>(state.range(1));
  WorkerPool& pool = pool_of(static_cast<uint32_t>(state.range(2)));
  TermStore<PauliKind, double> s = random_store(n, w, 1);
  const double bandwidth = memcpy_bandwidth(pool, s);
  std::vector<uint64_t> gx(w, 0), gz(w, 0);
  gx[0] = 0b11;
  gz[0] = 0b01;
  const double angle = 0.1;
  uint64_t added = pool.run([&] { return apply_rotation<PauliKind>(s, gx, gz, angle, false); });
  s.set_len(n);
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    added = pool.run([&] { return apply_rotation<PauliKind>(s, gx, gz, angle, false); });
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(dt);
    seconds += dt;
    s.set_len(n);
  }
  const double row_bytes = static_cast<double>(16 * w + 8);
  // Every row read; each anticommuting row's product written and its coefficient rewritten.
  const double bytes = static_cast<double>(n) * row_bytes + static_cast<double>(added) * (row_bytes + 8);
  report(state, n, seconds, bytes, bandwidth);
  state.counters["appended"] = static_cast<double>(added);
}

/// A layer of ZZ rotations by −π/2 on neighbouring qubits (every anticommuting row replaced in place)
/// over n sparse rows (12 random non-identity sites each, as in a truncated propagation): the blocked
/// in-place run. Bytes: every row read and written once.
void BM_InPlaceRun(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0)), w = static_cast<uint64_t>(state.range(1));
  WorkerPool& pool = pool_of(static_cast<uint32_t>(state.range(2)));
  const uint64_t sites = 64 * w;
  TermStore<PauliKind, double> s = random_store(n, w, 7);
  std::mt19937_64 rng(8);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < w; ++j) s.x[i * w + j] = s.z[i * w + j] = 0;
    for (int k = 0; k < 12; ++k) {
      const uint64_t q = rng() % sites, p = 1 + rng() % 3;
      if (p & 1) s.x[i * w + q / 64] |= uint64_t{1} << (q % 64);
      if (p & 2) s.z[i * w + q / 64] |= uint64_t{1} << (q % 64);
    }
  }
  const double bandwidth = memcpy_bandwidth(pool, s);
  std::vector<std::vector<uint64_t>> gx, gz;
  for (uint64_t q = 0; q + 1 < sites; q += 2) {
    gx.emplace_back(w, 0);
    gz.emplace_back(w, 0);
    gz.back()[q / 64] |= uint64_t{3} << (q % 64);
  }
  std::vector<PlanGate> gates;
  for (size_t g = 0; g < gx.size(); ++g) gates.push_back(PlanGate{gx[g], gz[g], -std::numbers::pi / 2});
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    pool.run([&] { apply_in_place_rotations<PauliKind>(s, gates); });
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(dt);
    seconds += dt;
  }
  report(state, n, seconds, 2.0 * static_cast<double>(n * s.row_bytes()), bandwidth);
  state.counters["gates"] = static_cast<double>(gates.size());
}

/// Copies a store's rows and index into `to`, whose capacity is kept.
void restore(const TermStore<PauliKind, double>& from, TermStore<PauliKind, double>& to, WorkerPool& pool) {
  to.reserve_rows(from.capacity());
  pool.run([&] {
    parallel_copy(to.x.data(), from.x.data(), from.len() * from.words_per_term() * 8);
    parallel_copy(to.z.data(), from.z.data(), from.len() * from.words_per_term() * 8);
    parallel_copy(to.coeffs.data(), from.coeffs.data(), from.len() * 8);
  });
  to.partitions.resize(from.partitions.size());
  for (size_t p = 0; p < from.partitions.size(); ++p) to.partitions[p] = from.partitions[p].clone();
  to.set_len(from.len());
  to.set_map_len(from.map_len());
}

/// A flush: a merged, indexed map of n/2 rows and an outbox of n/2 rows, half of them keys of the map
/// and half new keys that occur about twice each; a coefficient cutoff of 0.1 then drops rows.
void BM_MergeCompact(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0)), w = static_cast<uint64_t>(state.range(1));
  WorkerPool& pool = pool_of(static_cast<uint32_t>(state.range(2)));
  const uint64_t map_rows = n / 2;
  TermStore<PauliKind, double> full = random_store(n, w, 2);
  pool.run([&] {
    full.set_len(map_rows);
    compact_store<PauliKind>(full, nullptr);
  });
  std::mt19937_64 rng(3);
  const TermStore<PauliKind, double> fresh = random_store(std::max<uint64_t>(1, n / 4), w, 4);
  for (uint64_t i = map_rows; i < n; ++i) {
    const bool old_key = rng() % 2;
    const TermStore<PauliKind, double>& from = old_key ? full : fresh;
    const uint64_t source = rng() % (old_key ? map_rows : fresh.len());
    for (uint64_t j = 0; j < w; ++j) {
      full.x[i * w + j] = from.x[source * w + j];
      full.z[i * w + j] = from.z[source * w + j];
    }
  }
  full.set_len(n);
  const double bandwidth = memcpy_bandwidth(pool, full);
  ResolvedTruncation truncation;
  truncation.coeff_cutoff = 0.1;
  TermStore<PauliKind, double> work(64 * w);
  // One untimed flush first: a run's first flush allocates the spare columns, later ones reuse them.
  restore(full, work, pool);
  CompactCounts counts = pool.run([&] { return compact_store<PauliKind>(work, &truncation); });
  double seconds = 0;
  for (auto _ : state) {
    restore(full, work, pool);
    const auto t0 = Clock::now();
    counts = pool.run([&] { return compact_store<PauliKind>(work, &truncation); });
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(dt);
    seconds += dt;
  }
  // Every row read (words, coefficient, hash); every survivor written (the same columns).
  const double row_bytes = static_cast<double>(16 * w + 8 + 8);
  const double bytes = static_cast<double>(n) * row_bytes + static_cast<double>(counts.kept) * row_bytes;
  report(state, n, seconds, bytes, bandwidth);
  state.counters["merged"] = static_cast<double>(counts.merged);
  state.counters["kept"] = static_cast<double>(counts.kept);
}

/// Renumbering the index after a compaction: a map of n distinct rows, indexed in the pool's partition
/// tables, of which a random fifth is dropped. Each iteration walks copies of the tables. Bytes: every
/// slot read and written.
void BM_Renumber(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0)), w = static_cast<uint64_t>(state.range(1));
  WorkerPool& pool = pool_of(static_cast<uint32_t>(state.range(2)));
  TermStore<PauliKind, double> s = random_store(n, w, 5);
  pool.run([&] { compact_store<PauliKind>(s, nullptr); });
  std::mt19937_64 rng(6);
  std::vector<uint8_t> flags(n);
  for (uint8_t& f : flags) f = rng() % 5 != 0;
  SurvivorRanks ranks;
  ranks.build(flags.data(), n);
  std::vector<PartitionIndex> work(s.partitions.size());
  uint64_t slots = 0;
  for (const PartitionIndex& t : s.partitions) slots += t.slot_count();
  const double bandwidth = memcpy_bandwidth(pool, s);
  double seconds = 0;
  std::vector<FarEntry> far;
  for (auto _ : state) {
    far.clear();
    for (size_t p = 0; p < work.size(); ++p) work[p] = s.partitions[p].clone();
    const auto t0 = Clock::now();
    // The far entries are placed from the rows of their new numbers: not the compacted rows here, but
    // rows as costly to hash.
    pool.run([&] {
      renumber_partition_indexes(work, ranks, true, far);
      place_far_entries(work, far, row_hasher(s));
    });
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(dt);
    seconds += dt;
  }
  report(state, n, seconds, 16.0 * static_cast<double>(slots), bandwidth);
  state.counters["slots"] = static_cast<double>(slots);
}

void kernel_args(benchmark::internal::Benchmark* b) {
  const int64_t all = static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int64_t> threads = {1};
  if (all > 8) threads.push_back(8);
  if (all > 1) threads.push_back(all);
  for (int64_t rows : {10000, 100000, 1000000, 10000000})
    for (int64_t w : {1, 2})
      for (int64_t t : threads) b->Args({rows, w, t});
  b->ArgNames({"rows", "W", "threads"});
}

BENCHMARK(BM_Rotation)->Apply(kernel_args)->UseManualTime()->MinTime(0.2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InPlaceRun)->Apply(kernel_args)->UseManualTime()->MinTime(0.2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeCompact)->Apply(kernel_args)->UseManualTime()->MinTime(0.2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Renumber)->Apply(kernel_args)->UseManualTime()->MinTime(0.2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor

BENCHMARK_MAIN();
