// The parallel kernels that rewrite a TermStore: rotation gates, Clifford tables, noise damping and the
// expectation value. One set of templates over the term kind and the coefficient type, dispatched once
// per call on the row width.
//
// Execution rules of every kernel: an empty store is no work; up to 511 rows a kernel runs on the
// calling thread in row order; from 512 rows on it runs in the current pool (the caller enters the
// pool). Results are bit-identical for every thread count, except the last bits of the expectation.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/src/damping_table.h"
#include "core/src/fault.h"
#include "core/src/kinds.h"
#include "core/src/parallel.h"
#include "core/src/plugins.h"
#include "core/src/soa/gate_plan.h"
#include "core/src/soa/rows.h"
#include "core/src/soa/store.h"

namespace velkor {

/// A numeric coefficient: f64 or f32. Factors are computed in f64 and rounded once to the coefficient
/// type before one multiplication in that type.
template <typename C>
concept NumericCoeff = std::same_as<C, double> || std::same_as<C, float>;

namespace kernel_detail {

inline constexpr double kNegImag[4] = {-0.0, -1.0, -0.0, 1.0};  // −im(i^k)

/// Chunk size of the two-pass (count, then write) kernels. Any split gives the same result: chunk k's
/// rows land after the rows counted in the chunks before it. A few chunks per thread balance the load.
inline uint64_t two_pass_chunk(uint64_t n) {
  if (n <= kSerialRows) return n;
  const uint64_t pieces = uint64_t{4} * current_concurrency();
  const uint64_t c = (n + pieces - 1) / pieces;
  return c < 1024 ? 1024 : c;
}

/// body(k, begin, end) for every chunk of `chunk` rows; serial when the rows fit one chunk.
template <typename Body>
void for_each_chunk(uint64_t n, uint64_t chunk, Body&& body) {
  if (n == 0) return;
  if (chunk >= n) {
    body(uint64_t{0}, uint64_t{0}, n);
    return;
  }
  for_chunks(n, chunk, body);
}

inline void check_generator(std::span<const uint64_t> gx, std::span<const uint64_t> gz, uint64_t w) {
  if (gx.size() != w || gz.size() != w)
    throw InternalFault("index out of bounds: generator rows do not match words_per_term");
}

/// Rewrites word `plan.word` of every row through the plan's local map and scales the coefficient.
template <size_t kW, NumericCoeff Coeff>
void table_rows(TermStore<Coeff>& store, const GatePlan& plan) {
  const size_t w = kW ? kW : store.words_per_term();
  const uint64_t n = store.len();
  if (plan.word >= w) throw InternalFault("index out of bounds: table word beyond words_per_term");
  struct Entry {
    uint64_t x, z;
    Coeff factor;
  };
  Entry entries[16];
  for (size_t e = 0; e < 16; ++e)
    entries[e] = Entry{plan.entries[e].x, plan.entries[e].z, static_cast<Coeff>(plan.entries[e].factor)};
  const uint64_t keep = ~plan.mask;
  const unsigned s1 = plan.s1, s2 = plan.s2;
  const bool two = plan.n_sites == 2;
  uint64_t* x = store.x.data() + plan.word;
  uint64_t* z = store.z.data() + plan.word;
  Coeff* c = store.coeffs.data();
  for_row_ranges(n, [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
      const uint64_t xw = x[i * w], zw = z[i * w];
      uint64_t idx = ((xw >> s1) & 1) | (((zw >> s1) & 1) << 1);
      if (two) idx |= (((xw >> s2) & 1) << 2) | (((zw >> s2) & 1) << 3);
      const Entry& e = entries[idx];
      x[i * w] = (xw & keep) | e.x;
      z[i * w] = (zw & keep) | e.z;
      c[i] = e.factor * c[i];
    }
  });
}

template <TermKind Kind, size_t kW, NumericCoeff Coeff>
uint64_t rotate(TermStore<Coeff>& store, std::span<const uint64_t> gx, std::span<const uint64_t> gz, double s,
                double cs, bool cz) {
  const size_t w = kW ? kW : store.words_per_term();
  const uint64_t n = store.len();
  const uint64_t n_sites = store.n_sites();
  const std::optional<LocalWord> local = Kind::local_word(gx, gz);
  const uint32_t gen_weight = Kind::weight(gx, gz, n_sites);

  // One qubit and a negligible cosine: a 4-entry table over every row, no flags and no growth.
  if constexpr (Kind::kHasLocalWords) {
    if (gen_weight == 1 && cz && local) {
      const uint64_t bit = (local->row0 | local->row1) & (~(local->row0 | local->row1) + 1);
      GatePlan plan;
      plan.word = local->index;
      plan.s1 = plan.s2 = static_cast<uint32_t>(std::countr_zero(bit));
      plan.n_sites = 1;
      plan.mask = bit;
      for (unsigned idx = 1; idx < 4; ++idx) {
        const uint64_t px = (idx & 1) ? bit : 0, pz = (idx & 2) ? bit : 0;
        if (Kind::commutes_at_word(px, pz, local->row0, local->row1)) {
          plan.entries[idx] = PlanEntry{px, pz, 1.0};
        } else {
          uint64_t nx, nz;
          Phase ph = Kind::product_at_word(px, pz, local->row0, local->row1, nx, nz);
          plan.entries[idx] = PlanEntry{nx, nz, -ph.im * s};
        }
      }
      table_rows<kW>(store, plan);
      store.set_map_len(0);
      return 0;
    }
  }

  const Coeff s32 = static_cast<Coeff>(s);
  const Coeff c32 = static_cast<Coeff>(cs);
  const uint64_t* gxp = gx.data();
  const uint64_t* gzp = gz.data();
  const bool use_word = Kind::kHasLocalWords && local.has_value();
  const size_t lw = use_word ? local->index : 0;
  const uint64_t lx = use_word ? local->row0 : 0, lz = use_word ? local->row1 : 0;

  // Whether row i (pointers into the columns) anticommutes with the generator.
  auto anticommutes = [&](const uint64_t* xr, const uint64_t* zr) -> bool {
    if constexpr (Kind::kHasLocalWords) {
      if (use_word) return !Kind::commutes_at_word(xr[lw], zr[lw], lx, lz);
    }
    return !Kind::commutes(std::span<const uint64_t>(xr, w), std::span<const uint64_t>(zr, w),
                           std::span<const uint64_t>(gxp, w), std::span<const uint64_t>(gzp, w));
  };

  // Sine negligible: only the anticommuting coefficients change, by cos a (about −1).
  if (std::fabs(s) < kNegligible) {
    uint64_t* x = store.x.data();
    uint64_t* z = store.z.data();
    Coeff* c = store.coeffs.data();
    for_row_ranges(n, [&](uint64_t begin, uint64_t end) {
      for (uint64_t i = begin; i < end; ++i)
        if (anticommutes(x + i * w, z + i * w)) c[i] = c32 * c[i];
    });
    return 0;
  }

  // Cosine negligible: every anticommuting row is replaced by its product, in place.
  if (cz) {
    uint64_t* x = store.x.data();
    uint64_t* z = store.z.data();
    Coeff* c = store.coeffs.data();
    const uint64_t chunk = two_pass_chunk(n);
    std::vector<uint64_t> replaced((n + chunk - 1) / chunk, 0);
    for_each_chunk(n, chunk, [&](uint64_t k, uint64_t begin, uint64_t end) {
      uint64_t count = 0;
      // Scratch rows for full-row products: on the stack for the common widths.
      uint64_t fixed_x[kW ? kW : 1], fixed_z[kW ? kW : 1];
      std::vector<uint64_t> wide_x, wide_z;
      if constexpr (kW == 0) {
        if (!use_word) {
          wide_x.assign(w, 0);
          wide_z.assign(w, 0);
        }
      }
      uint64_t* sx = kW ? fixed_x : wide_x.data();
      uint64_t* sz = kW ? fixed_z : wide_z.data();
      for (uint64_t i = begin; i < end; ++i) {
        uint64_t* xr = x + i * w;
        uint64_t* zr = z + i * w;
        if (!anticommutes(xr, zr)) continue;
        Phase ph;
        if (use_word) {
          uint64_t nx, nz;
          ph = Kind::product_at_word(xr[lw], zr[lw], lx, lz, nx, nz);
          xr[lw] = nx;
          zr[lw] = nz;
        } else {
          ph = Kind::product(std::span<const uint64_t>(xr, w), std::span<const uint64_t>(zr, w),
                             std::span<const uint64_t>(gxp, w), std::span<const uint64_t>(gzp, w),
                             std::span<uint64_t>(sx, w), std::span<uint64_t>(sz, w));
          copy_row<kW>(xr, sx, w);
          copy_row<kW>(zr, sz, w);
        }
        c[i] = static_cast<Coeff>(-ph.im) * (s32 * c[i]);
        ++count;
      }
      replaced[k] = count;
    });
    for (uint64_t r : replaced)
      if (r) {
        store.set_map_len(0);
        break;
      }
    return 0;
  }

  // Append: count the anticommuting rows per chunk, place chunk k's products after those of the
  // chunks before it, then write them in row order.
  const uint64_t chunk = two_pass_chunk(n);
  const uint64_t n_chunks = (n + chunk - 1) / chunk;
  std::vector<uint64_t> starts(n_chunks, 0);
  {
    const uint64_t* x = store.x.data();
    const uint64_t* z = store.z.data();
    for_each_chunk(n, chunk, [&](uint64_t k, uint64_t begin, uint64_t end) {
      uint64_t count = 0;
      for (uint64_t i = begin; i < end; ++i) count += anticommutes(x + i * w, z + i * w);
      starts[k] = count;
    });
  }
  uint64_t added = 0;
  for (uint64_t& s_k : starts) {
    uint64_t count = s_k;
    s_k = added;
    added += count;
  }
  if (added == 0) return 0;
  store.reserve_rows(n + added);
  uint64_t* x = store.x.data();
  uint64_t* z = store.z.data();
  Coeff* c = store.coeffs.data();
  for_each_chunk(n, chunk, [&](uint64_t k, uint64_t begin, uint64_t end) {
    uint64_t d = n + starts[k];
    for (uint64_t i = begin; i < end; ++i) {
      const uint64_t* xr = x + i * w;
      const uint64_t* zr = z + i * w;
      if (!anticommutes(xr, zr)) continue;
      uint64_t* xd = x + d * w;
      uint64_t* zd = z + d * w;
      Phase ph;
      if (use_word) {
        copy_row<kW>(xd, xr, w);
        copy_row<kW>(zd, zr, w);
        ph = Kind::product_at_word(xr[lw], zr[lw], lx, lz, xd[lw], zd[lw]);
      } else {
        ph = Kind::product(std::span<const uint64_t>(xr, w), std::span<const uint64_t>(zr, w),
                           std::span<const uint64_t>(gxp, w), std::span<const uint64_t>(gzp, w),
                           std::span<uint64_t>(xd, w), std::span<uint64_t>(zd, w));
      }
      const Coeff old = c[i];
      c[d] = static_cast<Coeff>(-ph.im) * (s32 * old);
      c[i] = c32 * old;
      ++d;
    }
  });
  store.set_len(n + added);
  return added;
}

}  // namespace kernel_detail

/// Applies the rotation exp(−i·a·G/2) to every term P in the Heisenberg picture: a term that commutes
/// with G is unchanged; one that anticommutes becomes cos(a)·P + i·sin(a)·G·P, that is the row scaled by
/// cos a and a new row G·P/i^k = N with coefficient −im(i^k)·sin(a)·c appended after the existing rows,
/// in the order of their source rows. `cz` is |cos a| < 1e-9, decided by the caller. Returns the number
/// of rows appended.
///
/// Special cases: no rotation (|sin a| and |cos a − 1| negligible) changes nothing; a negligible sine
/// only scales the anticommuting coefficients by cos a; a negligible cosine replaces the anticommuting
/// rows in place (and a one-qubit generator of a kind with local words rewrites every row through a
/// 4-entry table). In-place rewrites set `map_len` to 0.
template <TermKind Kind, NumericCoeff Coeff>
uint64_t apply_rotation(TermStore<Coeff>& store, std::span<const uint64_t> gx, std::span<const uint64_t> gz,
                        double angle, bool cz) {
  if (store.len() == 0) return 0;
  const double s = std::sin(angle), cs = std::cos(angle);
  if (std::fabs(s) < kNegligible && std::fabs(cs - 1.0) < kNegligible) return 0;
  kernel_detail::check_generator(gx, gz, store.words_per_term());
  return dispatch_row_width(store.words_per_term(), [&](auto width) {
    return kernel_detail::rotate<Kind, decltype(width)::value>(store, gx, gz, s, cs, cz);
  });
}

/// Rewrites every row through a Clifford-run plan (tag 2): the bits of the plan's sites in its word are
/// replaced from the entry of the row's local configuration and the coefficient is multiplied by the
/// entry's factor (rounded to the coefficient type). Appends nothing; sets `map_len` to 0 unless the
/// store is empty.
template <NumericCoeff Coeff>
void apply_clifford_table(TermStore<Coeff>& store, const GatePlan& plan) {
  if (store.len() == 0) return;
  dispatch_row_width(store.words_per_term(),
                     [&](auto width) { kernel_detail::table_rows<decltype(width)::value>(store, plan); });
  store.set_map_len(0);
}

namespace kernel_detail {

/// c_i ← factor_of(weight_i) · c_i over every row, the factor rounded to the coefficient type.
template <TermKind Kind, NumericCoeff Coeff, typename FactorOf>
void damp_by_weight(TermStore<Coeff>& store, const FactorOf& factor_of) {
  dispatch_row_width(store.words_per_term(), [&](auto width) {
    constexpr size_t kW = decltype(width)::value;
    const size_t w = kW ? kW : store.words_per_term();
    const uint64_t n_sites = store.n_sites();
    const uint64_t* x = store.x.data();
    const uint64_t* z = store.z.data();
    Coeff* c = store.coeffs.data();
    for_row_ranges(store.len(), [&](uint64_t begin, uint64_t end) {
      for (uint64_t i = begin; i < end; ++i) {
        const uint32_t weight = Kind::weight(row_view<kW>(x, i, w), row_view<kW>(z, i, w), n_sites);
        c[i] = static_cast<Coeff>(factor_of(weight)) * c[i];
      }
    });
  });
}

}  // namespace kernel_detail

/// Multiplies every coefficient by table[min(weight, L − 1)], L = table.size() ≥ 1, the weight being the
/// kind's weight of the row. Rows, `len` and `map_len` are unchanged.
template <TermKind Kind, NumericCoeff Coeff>
void apply_weight_damping(TermStore<Coeff>& store, std::span<const double> table) {
  if (store.len() == 0) return;
  if (table.empty()) throw InternalFault("apply_weight_damping: empty damping table");
  const double* t = table.data();
  const uint64_t last = table.size() - 1;
  kernel_detail::damp_by_weight<Kind>(
      store, [t, last](uint32_t weight) { return t[weight < last ? weight : last]; });
}

/// Uniform noise: multiplies every coefficient by exp(−γ·weight), from the table for weights up to 4096
/// and computed exactly for heavier terms.
template <TermKind Kind, NumericCoeff Coeff>
void apply_weight_damping(TermStore<Coeff>& store, const WeightDampingTable& table) {
  if (store.len() == 0) return;
  kernel_detail::damp_by_weight<Kind>(store, [&table](uint32_t weight) { return table.factor(weight); });
}

/// Multiplies every coefficient by the factor a native noise plug-in gives for the row's weight. Rows
/// are cut into chunks of ceil(len / T) rows (one chunk up to 511 rows); each chunk first tries the
/// plug-in's batch entry point and, when it is absent or returns non-zero, asks for one factor per row.
template <TermKind Kind, NumericCoeff Coeff>
void apply_native_noise_damping(TermStore<Coeff>& store, const NativeNoisePlugin& plugin) {
  const uint64_t n = store.len();
  if (n == 0) return;
  dispatch_row_width(store.words_per_term(), [&](auto width) {
    constexpr size_t kW = decltype(width)::value;
    const size_t w = kW ? kW : store.words_per_term();
    const uint64_t n_sites = store.n_sites();
    const uint64_t* x = store.x.data();
    const uint64_t* z = store.z.data();
    Coeff* c = store.coeffs.data();
    auto damp_chunk = [&](uint64_t, uint64_t begin, uint64_t end) {
      const size_t m = static_cast<size_t>(end - begin);
      std::vector<uint32_t> weights(m), active_modes(m, 0);
      std::vector<double> factors(m, 0.0);
      for (size_t j = 0; j < m; ++j)
        weights[j] = Kind::weight(row_view<kW>(x, begin + j, w), row_view<kW>(z, begin + j, w), n_sites);
      if (plugin.damping_batch &&
          plugin.damping_batch(plugin.state, weights.data(), active_modes.data(), factors.data(), m) == 0) {
        for (size_t j = 0; j < m; ++j) c[begin + j] = static_cast<Coeff>(factors[j]) * c[begin + j];
        return;
      }
      for (size_t j = 0; j < m; ++j) {
        const double f = plugin.damping_factor(plugin.state, weights[j], 0);
        c[begin + j] = static_cast<Coeff>(f) * c[begin + j];
      }
    };
    if (n <= kSerialRows) {
      damp_chunk(0, 0, n);
    } else {
      for_chunks(n, chunk_size_for(n), damp_chunk);
    }
  });
}

/// The sum over rows of basis_value(row) · coefficient, in f64 (f32 coefficients widened first), for
/// the basis state given as words (words past its end count as zero). Starts from −0.0, so an empty
/// store gives −0.0. From 512 rows on, pieces of rows are summed in row order and joined left + right;
/// the grouping of the pieces is the pool's, so the last bits may vary.
template <TermKind Kind, NumericCoeff Coeff>
double expectation_value(const TermStore<Coeff>& store, std::span<const uint64_t> state) {
  const uint64_t n = store.len();
  if (n == 0) return -0.0;
  return dispatch_row_width(store.words_per_term(), [&](auto width) -> double {
    constexpr size_t kW = decltype(width)::value;
    const size_t w = kW ? kW : store.words_per_term();
    const uint64_t n_sites = store.n_sites();
    const uint64_t* x = store.x.data();
    const uint64_t* z = store.z.data();
    const Coeff* c = store.coeffs.data();
    auto sum_rows = [&](uint64_t begin, uint64_t end, double r) {
      for (uint64_t i = begin; i < end; ++i) {
        const double v = Kind::basis_value(row_view<kW>(x, i, w), row_view<kW>(z, i, w), n_sites, state);
        r = r + v * static_cast<double>(c[i]);
      }
      return r;
    };
    if (n <= kSerialRows) return sum_rows(0, n, -0.0);
    return tbb::parallel_reduce(
        tbb::blocked_range<uint64_t>(0, n, 256), -0.0,
        [&](const tbb::blocked_range<uint64_t>& r, double acc) { return sum_rows(r.begin(), r.end(), acc); },
        [](double left, double right) { return left + right; });
  });
}

}  // namespace velkor
