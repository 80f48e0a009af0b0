// A test-only driver of the symbolic kernels for the Python reference tests (tests/test_surrogate_engine.py):
// reads a case from stdin, runs its gates, merges and flushes on a symbolic store of one-word rows, and
// prints every row's summaries, then the compiled tape and terms. Floats are read and written as hex
// floats, so nothing is lost in the exchange.
//
// Input tokens:  kind pauli|majorana  sites N  threads T  terms M  (x z c | mask c){M}
//                ops K  (gate gx gz fixed ANGLE | gate gx gz param K | merge
//                        | flush FREQ CUTOFF WEIGHT SIMPLIFY MIN_TERMS){K}   state S
//                where FREQ, CUTOFF, WEIGHT and MIN_TERMS are '-' when unset.
// Output: the rows, a tape of every row's coefficient with one register per row, then the compiled model.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/src/pool.h"
#include "majorana/src/kind.h"
#include "pauli/src/kind.h"
#include "surrogate/src/kernels.h"
#include "surrogate/src/tape.h"

namespace velkor {
namespace {

std::string token() {
  std::string t;
  if (!(std::cin >> t)) {
    std::fprintf(stderr, "probe: unexpected end of input\n");
    std::exit(2);
  }
  return t;
}

void expect(const char* word) {
  const std::string t = token();
  if (t != word) {
    std::fprintf(stderr, "probe: expected %s, got %s\n", word, t.c_str());
    std::exit(2);
  }
}

uint64_t number() { return std::stoull(token()); }
double real() { return std::strtod(token().c_str(), nullptr); }

/// Bit k of the parity row: XOR over sites j <= k of mode bits 2j and 2j+1.
uint64_t parity_row(uint64_t mask, uint64_t n_modes) {
  uint64_t out = 0;
  unsigned p = 0;
  for (uint64_t k = 0; k < n_modes / 2 && k < 64; ++k) {
    p ^= static_cast<unsigned>(((mask >> (2 * k)) & 1) ^ ((mask >> (2 * k + 1)) & 1));
    if (p) out |= uint64_t{1} << k;
  }
  return out;
}

std::optional<uint64_t> optional_number() {
  const std::string t = token();
  if (t == "-") return std::nullopt;
  return std::stoull(t);
}

template <typename Kind>
int run(uint64_t sites, bool majorana, WorkerPool& pool) {
  SymStore<Kind> store(sites);
  if (store.words_per_term() != 1) {
    std::fprintf(stderr, "probe: rows of one word only\n");
    return 2;
  }
  expect("terms");
  const uint64_t m = number();
  for (uint64_t i = 0; i < m; ++i) {
    uint64_t x = number();
    uint64_t z = majorana ? parity_row(x, sites) : number();
    store.push_term(std::span<const uint64_t>(&x, 1), std::span<const uint64_t>(&z, 1), sym::Const(real()));
  }
  expect("ops");
  const uint64_t k = number();
  for (uint64_t op = 0; op < k; ++op) {
    const std::string what = token();
    if (what == "gate") {
      uint64_t gx = number();
      uint64_t gz = majorana ? parity_row(gx, sites) : number();
      const std::string variant = token();
      GateAngle angle =
          variant == "param" ? GateAngle::Param(static_cast<uint32_t>(number())) : GateAngle::Fixed(real());
      const bool cz = !angle.is_param() && std::fabs(std::cos(angle.angle)) < 1e-9;
      pool.run([&] {
        apply_surrogate_gate<Kind>(store, std::span<const uint64_t>(&gx, 1),
                                   std::span<const uint64_t>(&gz, 1), angle, cz);
      });
    } else if (what == "merge") {
      pool.run([&] { merge_surrogate_outboxes<Kind>(store); });
    } else if (what == "flush") {
      ResolvedTruncation t;
      t.max_frequency = optional_number();
      const std::string cutoff = token();
      if (cutoff != "-") t.coeff_cutoff = std::strtod(cutoff.c_str(), nullptr);
      if (auto w = optional_number()) t.weight_cutoff = static_cast<uint32_t>(*w);
      t.simplify = number() != 0;
      t.min_terms = optional_number();
      pool.run([&] {
        merge_surrogate_outboxes<Kind>(store);
        const u128 total = count_monomials(std::span<const SymCoeffSlot>(store.coeffs.data(), store.len()));
        truncate_surrogate_terms<Kind>(store, t, total);
      });
    } else {
      std::fprintf(stderr, "probe: unknown op %s\n", what.c_str());
      return 2;
    }
  }
  expect("state");
  const uint64_t state = number();
  std::printf("rows %" PRIu64 "\n", store.len());
  for (uint64_t i = 0; i < store.len(); ++i) {
    const SymCoeffSlot& c = store.coeffs[i];
    std::printf("%" PRIu64 " %" PRIu64, store.x[i], store.z[i]);
    if (!c) {
      std::printf(" null\n");
      continue;
    }
    const bool saturated = c->monomials > UINT64_MAX;
    std::printf(" %s %a %u %u\n",
                saturated ? "big" : std::to_string(static_cast<uint64_t>(c->monomials)).c_str(), c->bound,
                c->min_freq, c->max_freq);
  }
  // Every row's coefficient as a tape, so that each row's value can be checked, weight or not.
  const TapeShard row_tape = compile_tape(std::span<const SymCoeffSlot>(store.coeffs.data(), store.len()));
  std::printf("rowtape %zu\n", row_tape.tape.size());
  for (const TapeOp& op : row_tape.tape)
    std::printf("%u %u %" PRIu64 " %" PRIu64 "\n", op.tag, op.param, op.a, op.b);
  for (uint64_t r : row_tape.registers) std::printf("%" PRIu64 "\n", r);
  const uint64_t state_words[1] = {state};
  SurrogateCompilation compiled =
      pool.run([&] { return compile_surrogate_coeffs<Kind>(store, state_words); });
  std::printf("tape %zu\n", compiled.tape.size());
  for (const TapeOp& op : compiled.tape)
    std::printf("%u %u %" PRIu64 " %" PRIu64 "\n", op.tag, op.param, op.a, op.b);
  std::printf("terms %zu\n", compiled.terms.size());
  for (const SurrogateTerm& t : compiled.terms) std::printf("%a %" PRIu64 "\n", t.weight, t.reg);
  return 0;
}

}  // namespace
}  // namespace velkor

int main() {
  using namespace velkor;
  expect("kind");
  const std::string kind = token();
  expect("sites");
  const uint64_t sites = number();
  expect("threads");
  const auto threads = static_cast<uint32_t>(number());
  PoolRef pool = make_pool(threads);
  try {
    if (kind == "pauli") return run<PauliKind>(sites, false, *pool);
    if (kind == "majorana") return run<MajoranaKind>(sites, true, *pool);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "probe: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "probe: unknown kind %s\n", kind.c_str());
  return 2;
}
