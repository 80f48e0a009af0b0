// The loop runs without an interpreter: a counting hooks object stands in for the caller.
#include "core/src/soa/propagator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <fstream>
#include <numbers>
#include <optional>
#include <regex>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/src/soa/dense_test_util.h"
#include "core/src/soa/kernel_test_util.h"
#include "pauli/src/kind.h"

namespace velkor {
namespace {

using testing::Mat;
constexpr double kPi = std::numbers::pi;
constexpr int kQubits = 3;

/// Records every hook call; `check_interrupt` throws on call number `stop_at` (counting from 0).
struct CountingHooks {
  int interrupt_checks = 0;
  int long_work_calls = 0;
  int noise_calls = 0;
  int walks_done = 0;
  int stop_at = -1;
  /// When set, the most holes this store held after a gate.
  const TermStore<PauliKind, double>* store = nullptr;
  uint64_t most_holes = 0;
  bool in_long_work = false;
  bool hook_inside_long_work = false;
  std::vector<uint64_t> gate_terms;

  static double factor(uint32_t weight) { return 1.0 - 0.125 * weight; }

  void check_interrupt() {
    hook_inside_long_work |= in_long_work;
    if (interrupt_checks++ == stop_at) throw std::runtime_error("stop requested");
  }
  template <typename F>
  decltype(auto) long_work(F&& f) {
    ++long_work_calls;
    in_long_work = true;
    struct Leave {
      bool& flag;
      ~Leave() { flag = false; }
    } leave{in_long_work};
    return std::forward<F>(f)();
  }
  void callback_noise(std::span<const uint32_t> weights, std::span<double> factors) {
    hook_inside_long_work |= in_long_work;
    ++noise_calls;
    for (size_t i = 0; i < weights.size(); ++i) factors[i] = factor(weights[i]);
  }
  void gate_done(uint64_t terms, std::optional<unsigned __int128>) {
    hook_inside_long_work |= in_long_work;
    if (store) most_holes = std::max(most_holes, store->holes());
    gate_terms.push_back(terms);
  }
  void walk_done() { ++walks_done; }
};

static_assert(RunHooks<CountingHooks>);

CompiledGate gate(uint64_t x, uint64_t z, double angle) { return CompiledGate{{x}, {z}, angle, false, {}}; }

/// Layers in circuit order; the first holds two-qubit gates by ±pi/2 on different pairs, which the loop
/// applies together as one run of in-place rotations; the third a Clifford run (ZZ by -pi/2, then X by
/// pi/2 on one of its qubits) that it fuses into one table.
CompiledLayers test_circuit() {
  return {
      {gate(0, 0b011, -kPi / 2), gate(0b110, 0b010, kPi / 2), gate(0b001, 0b101, kPi / 2)},
      {gate(0b001, 0, 0.3), gate(0b010, 0b010, -1.1), gate(0, 0b100, 0.5)},
      {gate(0b001, 0, kPi / 2), gate(0, 0b011, -kPi / 2)},
      {gate(0b010, 0b100, 0.9), gate(0, 0b001, 1.3)},
  };
}

Mat store_matrix(const TermStore<PauliKind, double>& s) {
  Mat m = Mat::Zero(1 << kQubits, 1 << kQubits);
  for (uint64_t i = 0; i < s.len(); ++i)
    m += s.coeffs[i] * testing::pauli_matrix(s.x_row(i)[0], s.z_row(i)[0], kQubits);
  return m;
}

/// Scales every Pauli component of `o` by the factor of its weight.
Mat damp_dense(const Mat& o) {
  Mat out = Mat::Zero(o.rows(), o.cols());
  for (uint64_t x = 0; x < (1u << kQubits); ++x)
    for (uint64_t z = 0; z < (1u << kQubits); ++z) {
      const Mat p = testing::pauli_matrix(x, z, kQubits);
      const std::complex<double> c = (p.adjoint() * o).trace() / double(1 << kQubits);
      out += CountingHooks::factor(static_cast<uint32_t>(std::popcount(x | z))) * c * p;
    }
  return out;
}

/// The dense Heisenberg picture of the whole circuit: last gate first, damping before every layer.
Mat dense_back_propagate(Mat o, const CompiledLayers& layers, bool noisy) {
  for (size_t li = layers.size(); li-- > 0;) {
    if (noisy) o = damp_dense(o);
    for (size_t g = layers[li].size(); g-- > 0;) {
      const CompiledGate& cg = layers[li][g];
      o = testing::heisenberg_rotate(o, testing::pauli_matrix(cg.row0[0], cg.row1[0], kQubits), cg.angle);
    }
  }
  return o;
}

TermStore<PauliKind, double> observable() {
  TermStore<PauliKind, double> s(kQubits);
  s.push_term(std::vector<uint64_t>{0}, std::vector<uint64_t>{0b010}, 1.0);
  s.push_term(std::vector<uint64_t>{0b001}, std::vector<uint64_t>{0b100}, 0.5);
  return s;
}

TEST(BackPropagate, RunsThroughHooksAndMatchesDenseReference) {
  const CompiledLayers layers = test_circuit();
  PoolRef pool = make_pool(2);
  for (bool noisy : {false, true}) {
    RunSettings settings;
    settings.pool = pool.get();
    settings.tuning = current_tuning();
    settings.tuning.merge_max_terms = 1;
    if (noisy) settings.noise = noise::Callback{};
    settings.history = true;
    TermStore<PauliKind, double> store = observable();
    const Mat want = dense_back_propagate(store_matrix(store), layers, noisy);
    CountingHooks hooks;
    const std::vector<uint64_t> counts = back_propagate(layers, settings, store, hooks);

    EXPECT_LT(testing::max_abs(store_matrix(store) - want), 1e-12) << "noisy " << noisy;
    const uint64_t gates = gate_count(layers);
    EXPECT_EQ(hooks.interrupt_checks, static_cast<int>(gates));
    EXPECT_EQ(hooks.gate_terms, counts);
    EXPECT_EQ(counts.size(), gates);
    EXPECT_EQ(hooks.walks_done, 1);
    // One callback per layer (each fits one range of rows), none without callback noise.
    EXPECT_EQ(hooks.noise_calls, noisy ? static_cast<int>(layers.size()) : 0);
    // The rotations and the table (the skipped gate of the Clifford run needs no work), then the final
    // flush.
    EXPECT_GE(hooks.long_work_calls, 7);
    EXPECT_FALSE(hooks.hook_inside_long_work);
  }
}

std::atomic<int> g_native_noise_calls{0};
double native_factor(void*, uint32_t weight, uint32_t) {
  ++g_native_noise_calls;
  return 1.0 / (1.0 + weight);
}

/// A run's event lines without their timings.
std::vector<std::string> untimed_events(const std::string& path) {
  std::ifstream in(path);
  const std::regex timing("\"(elapsed_ms|avg_ms_per_gate)\":[^,}]*");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(std::regex_replace(l, timing, ""));
  return lines;
}

TEST(BackPropagate, HolesChangeNoResultCountOrEvent) {
  // A flush that leaves its dropped rows as holes: before the in-place run and the Clifford table,
  // before noise of every kind, before the final flush, with a term budget that counts terms only.
  const CompiledLayers layers = test_circuit();
  PoolRef pool = make_pool(3);
  NativeNoisePlugin plugin;
  plugin.damping_factor = &native_factor;
  const std::string path = ::testing::TempDir() + "velkor_holes_" + std::to_string(::getpid());
  const std::vector<std::pair<const char*, std::optional<ResolvedNoise>>> noises = {
      {"no noise", std::nullopt},
      {"uniform", ResolvedNoise{noise::Uniform{0.2}}},
      {"native", ResolvedNoise{noise::Native{&plugin}}},
      {"callback", ResolvedNoise{noise::Callback{}}}};
  for (const auto& [name, noise] : noises) {
    struct Run {
      TermStore<PauliKind, double> store = observable();
      std::vector<uint64_t> counts, gate_terms;
      std::vector<std::string> events;
      int native_calls = 0;
      uint64_t most_holes = 0;
    };
    auto run = [&](HoleRule rule) {
      Run r;
      r.store.push_term(std::vector<uint64_t>{0}, std::vector<uint64_t>{0}, 0.75);  // the identity
      auto log = EventLog::open(path);
      RunSettings settings;
      settings.pool = pool.get();
      settings.tuning = current_tuning();
      settings.tuning.hole_rule = rule;
      settings.tuning.merge_max_terms = 1;
      settings.truncation.coeff_cutoff = 0.08;
      settings.truncation.max_terms = 5;
      settings.noise = noise;
      settings.log = log.get();
      settings.history = true;
      CountingHooks hooks;
      hooks.store = &r.store;
      g_native_noise_calls = 0;
      r.counts = back_propagate(layers, settings, r.store, hooks);
      r.native_calls = g_native_noise_calls;
      r.gate_terms = hooks.gate_terms;
      r.most_holes = hooks.most_holes;
      log.reset();
      r.events = untimed_events(path);
      ::unlink(path.c_str());
      return r;
    };
    SCOPED_TRACE(name);
    const Run compacting = run({0.0, false});
    const Run holes = run({1.0, false});
    EXPECT_EQ(compacting.most_holes, 0u);
    EXPECT_GT(holes.most_holes, 0u);
    EXPECT_EQ(holes.store.holes(), 0u);
    testing::expect_same_store(holes.store, compacting.store);
    EXPECT_EQ(holes.counts, compacting.counts);
    EXPECT_EQ(holes.gate_terms, compacting.gate_terms);
    EXPECT_EQ(holes.native_calls, compacting.native_calls);
    EXPECT_EQ(holes.events, compacting.events);
    EXPECT_GT(compacting.events.size(), gate_count(layers));
  }
}

TEST(BackPropagate, InterruptStopsBeforeTheNextGate) {
  const CompiledLayers layers = test_circuit();
  PoolRef pool = make_pool(1);
  RunSettings settings;
  settings.pool = pool.get();
  settings.tuning = current_tuning();
  TermStore<PauliKind, double> store = observable();
  CountingHooks hooks;
  hooks.stop_at = 2;
  EXPECT_THROW(back_propagate(layers, settings, store, hooks), std::runtime_error);
  EXPECT_EQ(hooks.gate_terms.size(), 2u);
  EXPECT_EQ(hooks.walks_done, 0);
}

}  // namespace
}  // namespace velkor
