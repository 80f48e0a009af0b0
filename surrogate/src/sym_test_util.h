// Test helpers for symbolic coefficients: random shared graphs, direct evaluation and a naive expansion
// written independently of the rewrites under test.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "surrogate/src/symcoeff.h"

namespace velkor::sym_testing {

/// Parameters of the test graphs stay below this.
inline constexpr uint32_t kMaxParams = 8;

/// The value of a node at θ, each distinct node computed once.
inline double evaluate(const SymCoeff& root, const std::vector<double>& theta) {
  std::map<const SymCoeff*, double> memo;
  std::vector<std::pair<const SymCoeff*, bool>> stack{{&root, false}};
  while (!stack.empty()) {
    auto [n, ready] = stack.back();
    stack.pop_back();
    if (memo.count(n)) continue;
    if (!ready) {
      stack.push_back({n, true});
      if (n->tag == SymTag::Add) {
        stack.push_back({n->first(), false});
        stack.push_back({n->second(), false});
      } else if (n->tag != SymTag::Const) {
        stack.push_back({n->child(), false});
      }
      continue;
    }
    double v = 0.0;
    switch (n->tag) {
      case SymTag::Const:
        v = n->value();
        break;
      case SymTag::Add:
        v = memo.at(n->first()) + memo.at(n->second());
        break;
      case SymTag::Scale:
        v = n->factor() * memo.at(n->child());
        break;
      case SymTag::Cos:
        v = std::cos(theta.at(n->param)) * memo.at(n->child());
        break;
      case SymTag::Sin:
        v = std::sin(theta.at(n->param)) * memo.at(n->child());
        break;
    }
    memo[n] = v;
  }
  return memo.at(&root);
}

/// A monomial as (powers, factor): powers[2k] is the cos power of θ_k, powers[2k + 1] the sin power.
using NaiveMonomial = std::pair<std::vector<uint32_t>, double>;

/// Every monomial of the expansion, like monomials not combined, factors multiplied bottom-up.
inline std::vector<NaiveMonomial> naive_expansion(const SymCoeff& n) {
  switch (n.tag) {
    case SymTag::Const:
      return {{std::vector<uint32_t>(2 * kMaxParams, 0), n.value()}};
    case SymTag::Add: {
      auto a = naive_expansion(*n.first());
      auto b = naive_expansion(*n.second());
      a.insert(a.end(), b.begin(), b.end());
      return a;
    }
    case SymTag::Scale: {
      auto x = naive_expansion(*n.child());
      for (auto& m : x) m.second = n.factor() * m.second;
      return x;
    }
    case SymTag::Cos:
    case SymTag::Sin: {
      auto x = naive_expansion(*n.child());
      for (auto& m : x) ++m.first.at(2 * n.param + (n.tag == SymTag::Sin ? 1 : 0));
      return x;
    }
  }
  return {};
}

/// A random coefficient of about `depth` levels over parameters [0, n_params), reusing nodes of `seen`
/// now and then so that graphs share sub-graphs; every node made is added to `seen`.
inline SymCoeffSlot random_coeff(std::mt19937_64& rng, std::vector<SymCoeffSlot>& seen, int depth,
                                 uint32_t n_params) {
  if (!seen.empty() && rng() % 5 == 0) return seen[rng() % seen.size()];
  SymCoeffSlot out;
  const uint64_t pick = depth <= 0 ? 0 : rng() % 5;
  const double values[] = {1.0, -0.5, 2.0, 0.25, -3.0, 0.75};
  switch (pick) {
    case 0:
      out = sym::Const(values[rng() % 6]);
      break;
    case 1:
      out = sym::Add(random_coeff(rng, seen, depth - 1, n_params),
                     random_coeff(rng, seen, depth - 1, n_params));
      break;
    case 2:
      out = sym::Scale(values[rng() % 6], random_coeff(rng, seen, depth - 1, n_params));
      break;
    case 3:
      out = sym::Cos(static_cast<uint32_t>(rng() % n_params), random_coeff(rng, seen, depth - 1, n_params));
      break;
    default:
      out = sym::Sin(static_cast<uint32_t>(rng() % n_params), random_coeff(rng, seen, depth - 1, n_params));
      break;
  }
  seen.push_back(out);
  return out;
}

/// Runs a tape at θ: one register per operation, in order (an independent reading of the tape layout).
template <typename Op>
std::vector<double> run_tape(const std::vector<Op>& tape, const std::vector<double>& theta) {
  std::vector<double> r(tape.size());
  for (size_t i = 0; i < tape.size(); ++i) {
    const Op& op = tape[i];
    const bool reads_a = op.tag == 1 || op.tag == 3 || op.tag == 4;
    const bool reads_b = op.tag == 1 || op.tag == 2;
    if ((reads_a && op.a >= i) || (reads_b && op.b >= i))
      throw std::logic_error("a tape operand does not precede its operation");
    switch (op.tag) {
      case 0:
        r[i] = std::bit_cast<double>(op.a);
        break;
      case 1:
        r[i] = r.at(op.a) + r.at(op.b);
        break;
      case 2:
        r[i] = std::bit_cast<double>(op.a) * r.at(op.b);
        break;
      case 3:
        r[i] = std::cos(theta.at(op.param)) * r.at(op.a);
        break;
      case 4:
        r[i] = std::sin(theta.at(op.param)) * r.at(op.a);
        break;
    }
  }
  return r;
}

}  // namespace velkor::sym_testing
