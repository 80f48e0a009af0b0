// Symbolic kernels beside the float64 ones, measured in one run on stores of the same size:
//   rotation rows/s (fixed angle and parameter angle) and merge rows/s, symbolic and float64, and the
//   ratio of their costs per row; nodes made per second by the symbolic kernels; bytes of resident
//   memory per node; the node allocator against the general one; compile time of a 1e6-node model.
//
//   build/bench/surrogate_bench [rows] [threads]      (defaults: 1000000 rows, 1 and 8 threads)
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "core/src/pool.h"
#include "core/src/soa/flush.h"
#include "core/src/soa/kernels.h"
#include "core/src/soa/merge.h"
#include "core/src/soa/store.h"
#include "pauli/src/kind.h"
#include "surrogate/src/kernels.h"
#include "surrogate/src/tape.h"

namespace velkor {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

/// Resident set size in bytes.
double resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * 4096.0;
}

/// n random Pauli rows on 64 qubits; `distinct` keys at most, so that merges find duplicates.
template <typename Coeff, typename MakeCoeff>
TermStore<PauliKind, Coeff> random_store(uint64_t n, uint64_t distinct, uint64_t seed, MakeCoeff make) {
  TermStore<PauliKind, Coeff> s(64);
  s.reserve_rows(n);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> keys(2 * distinct);
  for (auto& k : keys) k = rng();
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t k = rng() % distinct;
    const uint64_t x = keys[2 * k], z = keys[2 * k + 1];
    s.push_term(std::span<const uint64_t>(&x, 1), std::span<const uint64_t>(&z, 1), make(i));
  }
  return s;
}

struct Timing {
  double seconds = 1e300;
  uint64_t appended = 0;
};

/// Best of `reps` runs of `kernel` on a fresh copy made by `make`.
template <typename Make, typename Kernel>
Timing best_of(int reps, WorkerPool& pool, Make make, Kernel kernel) {
  Timing best;
  for (int r = 0; r < reps; ++r) {
    auto store = make();
    const auto t0 = Clock::now();
    const uint64_t appended = pool.run([&] { return kernel(store); });
    const double t = seconds_since(t0);
    if (t < best.seconds) best = {t, appended};
  }
  return best;
}

void run(uint64_t rows, uint32_t threads) {
  PoolRef pool = make_pool(threads);
  const uint64_t gx = 0x0000000000000003ull, gz = 0x0000000000000100ull;  // X0 X1 Z8: no local shortcut
  const std::span<const uint64_t> gxs(&gx, 1), gzs(&gz, 1);
  auto numeric = [&] { return random_store<double>(rows, rows, 1, [](uint64_t i) { return 1.0 + i; }); };
  auto symbolic = [&] {
    return random_store<SymCoeffSlot>(rows, rows, 1, [](uint64_t i) { return sym::Const(1.0 + i); });
  };
  std::printf("rows %llu, threads %u\n", static_cast<unsigned long long>(rows), threads);

  const Timing num_rot = best_of(
      5, *pool, numeric, [&](auto& s) { return apply_rotation<PauliKind, double>(s, gxs, gzs, 0.3, false); });
  const Timing sym_fixed = best_of(5, *pool, symbolic, [&](auto& s) {
    return apply_surrogate_gate<PauliKind>(s, gxs, gzs, GateAngle::Fixed(0.3), false);
  });
  const Timing sym_param = best_of(5, *pool, symbolic, [&](auto& s) {
    return apply_surrogate_gate<PauliKind>(s, gxs, gzs, GateAngle::Param(0), false);
  });
  auto line = [&](const char* what, const Timing& t, double nodes_per_split, const Timing& base) {
    const double rps = static_cast<double>(rows) / t.seconds;
    std::printf("  %-28s %10.3e rows/s", what, rps);
    if (nodes_per_split > 0)
      std::printf("  %10.3e nodes/s  cost/row vs float64 %.2fx", nodes_per_split * t.appended / t.seconds,
                  t.seconds / base.seconds);
    std::printf("  (%llu rows appended)\n", static_cast<unsigned long long>(t.appended));
  };
  line("rotation float64", num_rot, 0, num_rot);
  line("rotation symbolic, fixed", sym_fixed, 2, num_rot);
  // A parameter split makes Cos and Sin, plus a Scale for half of the phases.
  line("rotation symbolic, param", sym_param, 2.5, num_rot);

  // Merge: the whole store is outbox; about 1/3 of the rows are duplicates of earlier ones.
  const uint64_t distinct = rows * 2 / 3;
  auto num_dup = [&] { return random_store<double>(rows, distinct, 2, [](uint64_t i) { return 1.0 + i; }); };
  auto sym_dup = [&] {
    return random_store<SymCoeffSlot>(rows, distinct, 2, [](uint64_t i) { return sym::Const(1.0 + i); });
  };
  const Timing num_merge = best_of(5, *pool, num_dup, [&](auto& s) {
    const CompactCounts c = compact_store<PauliKind, double>(s, nullptr);
    return rows - c.merged;
  });
  const Timing sym_merge = best_of(5, *pool, sym_dup, [&](auto& s) {
    merge_surrogate_outboxes<PauliKind>(s);
    return rows - s.len();
  });
  std::printf("  %-28s %10.3e rows/s  (%llu duplicates)\n", "merge float64", rows / num_merge.seconds,
              static_cast<unsigned long long>(num_merge.appended));
  std::printf("  %-28s %10.3e rows/s  %10.3e nodes/s  cost/row vs float64 %.2fx\n", "merge symbolic",
              rows / sym_merge.seconds, sym_merge.appended / sym_merge.seconds,
              sym_merge.seconds / num_merge.seconds);
}

/// Node blocks against the general allocator: make and release 1e6 nodes, and 1e6 aligned 64-byte
/// blocks from operator new, each on every thread of the pool at once.
void allocator(uint32_t threads) {
  PoolRef pool = make_pool(threads);
  const uint64_t n = 1000000;
  auto timed = [&](auto body) {
    double best = 1e300;
    for (int r = 0; r < 5; ++r) {
      const auto t0 = Clock::now();
      pool->run([&] { tbb::parallel_for(uint32_t{0}, threads, [&](uint32_t) { body(); }); });
      best = std::min(best, seconds_since(t0));
    }
    return best * 1e9 / static_cast<double>(n);
  };
  const double nodes = timed([&] {
    std::vector<SymCoeffSlot> v(n);
    for (auto& s : v) s = sym::Const(1.0);
  });
  const double general = timed([&] {
    std::vector<void*> v(n);
    for (auto& p : v) {
      p = ::operator new (64, std::align_val_t{64});
      *static_cast<double*>(p) = 1.0;
    }
    for (void* p : v) ::operator delete (p, std::align_val_t{64});
  });
  std::printf("  allocate+release per node, %u threads: node blocks %.1f ns, operator new %.1f ns (%.2fx)\n",
              threads, nodes, general, general / nodes);
}

/// Resident bytes per node of 1e7 live Const nodes; run first, before any block is pooled.
void memory_per_node() {
  std::vector<SymCoeffSlot> v(10000000);
  const double before = resident_bytes();
  for (auto& s : v) s = sym::Const(2.0);
  std::printf("  resident bytes per node: %.1f (slot column excluded)\n", (resident_bytes() - before) / 1e7);
}

void compile_time() {
  // A model of 1e6 nodes: 1e5 rows, each a chain of ten nodes over shared leaves.
  for (uint32_t threads : {1u, 8u}) {
    PoolRef pool = make_pool(threads);
    TermStore<PauliKind, SymCoeffSlot> s(64);
    std::vector<SymCoeffSlot> leaves;
    for (int i = 0; i < 1000; ++i) leaves.push_back(sym::Const(1.0 + i));
    for (uint64_t i = 0; i < 100000; ++i) {
      SymCoeffSlot c = sym::Add(leaves[i % 1000], leaves[(i * 7) % 1000]);
      for (int d = 0; d < 9; ++d) c = d % 2 ? sym::Cos(d, std::move(c)) : sym::Scale(0.5, std::move(c));
      const uint64_t zero = 0, z = i;
      s.push_term(std::span<const uint64_t>(&zero, 1), std::span<const uint64_t>(&z, 1), std::move(c));
    }
    leaves.clear();
    const auto t0 = Clock::now();
    SurrogateCompilation c = pool->run([&] { return compile_surrogate_coeffs<PauliKind>(s, {}); });
    std::printf("  compile of a %zu-op model (1e6 nodes), %u threads: %.3f s\n", c.tape.size(), threads,
                seconds_since(t0));
  }
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  std::vector<uint32_t> threads;
  if (argc > 2) {
    threads.push_back(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
  } else {
    threads = {1, 8};
  }
  velkor::memory_per_node();
  for (uint32_t t : threads) velkor::run(rows, t);
  for (uint32_t t : threads) velkor::allocator(t);
  velkor::compile_time();
  return 0;
}
