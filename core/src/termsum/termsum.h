// A term sum: distinct terms with real coefficients in a TermStore, and an index from term to row.
// Generic over the term kind's value-level traits (`Terms`, e.g. PauliTerms).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/bitset.h"
#include "core/src/fault.h"
#include "core/src/soa/partition_index.h"
#include "core/src/soa/store.h"
#include "core/src/truncation.h"

namespace velkor {

/// Coefficient precision of a term sum.
enum class DType : uint8_t { kFloat64 = 0, kFloat32 = 1 };

inline const char* dtype_name(DType d) { return d == DType::kFloat64 ? "float64" : "float32"; }

/// Words per row of a store for n sites, refusing (as an allocation failure) a geometry so wide that not
/// even the first rows of a store could exist.
inline uint64_t checked_words_per_term(uint64_t n_sites) {
  uint64_t w = words_per_term_for(n_sites);
  if (w > (uint64_t{1} << 54)) throw std::bad_alloc();
  return w;
}

/// The traits a term kind supplies (see PauliTerms for the Pauli kind):
///   Term; Kind (the engine kind of its rows); n_sites(t); hash(t); same_key(a, b); words_needed(t);
///   to_rows(t, n, x, z) for a store of n sites; convert_rows(x, z, from_n, to_n, out_x, out_z) for rows
///   moving between stores of those site counts; from_rows(x, z, n); rows_hash(x, z); rows_same_key(ax,
///   az, bx, bz) for rows of any lengths; rows_words_needed(x, z); weight(x, z, n).
/// Invariants: rows [0, len) are pairwise distinct terms, the index maps each to its row, row order is
/// the order of first addition, and the store's words_per_term is the one its n_sites gives.
template <typename Terms>
class TermSum {
 public:
  using Term = typename Terms::Term;
  using Kind = typename Terms::Kind;
  using Store = std::variant<TermStore<Kind, double>, TermStore<Kind, float>>;

  explicit TermSum(DType dtype = DType::kFloat64) : dtype_(dtype), store_(make_store(dtype, 0)) {}

  /// A sum over the rows of a store written without an index (a run's result, a truncation). Rows are
  /// expected to be distinct; for equal rows the later one keeps the key.
  template <typename Coeff>
  static TermSum from_store(TermStore<Kind, Coeff>&& store) {
    TermSum sum(std::is_same_v<Coeff, float> ? DType::kFloat32 : DType::kFloat64);
    sum.index_ = index_rows(store);
    sum.store_ = std::move(store);
    return sum;
  }

  DType dtype() const { return dtype_; }
  uint64_t len() const {
    return std::visit([](const auto& s) { return s.len(); }, store_);
  }
  uint64_t n_sites() const {
    return std::visit([](const auto& s) { return s.n_sites(); }, store_);
  }
  uint64_t words_per_term() const {
    return std::visit([](const auto& s) { return s.words_per_term(); }, store_);
  }
  const Store& store() const { return store_; }

  /// Room in the index for n terms.
  void reserve_terms(size_t n) {
    std::visit([&](const auto& s) { index_.reserve(n, hasher_of(s)); }, store_);
  }

  /// The row of a term (any n_sites; a term wider than the rows is simply absent).
  std::optional<uint64_t> find(const Term& t) const { return find_hashed(t, Terms::hash(t)); }

  /// A row's coefficient, widened to f64.
  double coeff(uint64_t row) const {
    return std::visit([&](const auto& s) { return static_cast<double>(s.coeffs[row]); }, store_);
  }
  /// The coefficient of a term, 0.0 when absent.
  double get(const Term& t) const {
    auto row = find(t);
    return row ? coeff(*row) : 0.0;
  }
  Term term_at(uint64_t row) const {
    return std::visit(
        [&](const auto& s) { return Terms::from_rows(s.x_row(row), s.z_row(row), s.n_sites()); }, store_);
  }
  uint32_t row_weight(uint64_t row) const {
    return std::visit([&](const auto& s) { return Terms::weight(s.x_row(row), s.z_row(row), s.n_sites()); },
                      store_);
  }

  /// Adds `value` to the term's coefficient (f32 sums round it first and add in f32), appending the term
  /// when absent. A term too wide for the sum is refused with ValueError and nothing changes.
  void add(Term t, double value) { upsert(std::move(t), value, true); }
  /// Sets the term's coefficient, appending the term when absent; refused as `add` is.
  void set(Term t, double value) { upsert(std::move(t), value, false); }

  /// Every coefficient times `factor` (f32 sums round the factor to f32 first).
  void scale(double factor) {
    std::visit(
        [&](auto& s) {
          using C = std::decay_t<decltype(s.coeffs[0])>;
          C f = static_cast<C>(factor);
          for (uint64_t i = 0; i < s.len(); ++i) s.coeffs[i] = f * s.coeffs[i];
        },
        store_);
  }
  void scale_row(uint64_t row, double factor) {
    std::visit(
        [&](auto& s) {
          using C = std::decay_t<decltype(s.coeffs[0])>;
          s.coeffs[row] = static_cast<C>(factor) * s.coeffs[row];
        },
        store_);
  }
  /// exp(-gamma * weight) on every row, computed in f64 per row.
  void damp_uniform(double gamma) {
    for (uint64_t i = 0; i < len(); ++i) scale_row(i, std::exp(-gamma * static_cast<double>(row_weight(i))));
  }

  /// Sum of squared coefficients in f64, from -0.0, strictly in row order.
  double norm_squared() const {
    double total = -0.0;
    for (uint64_t i = 0; i < len(); ++i) {
      double c = coeff(i);
      total += c * c;
    }
    return total;
  }

  /// The rows that `rule` keeps.
  std::vector<uint8_t> kept_by(const TruncationRule& rule) const {
    std::vector<uint8_t> keep(len());
    for (uint64_t i = 0; i < len(); ++i)
      keep[i] = rule.keeps([&] { return row_weight(i); }, TruncationRule::magnitude(coeff(i)));
    return keep;
  }

  /// Keeps the rows flagged in `keep`, in order, in a fresh store of the same geometry.
  void retain(const std::vector<uint8_t>& keep) {
    TermSum kept = std::visit(
        [&](const auto& s) {
          std::decay_t<decltype(s)> fresh(s.n_sites());
          for (uint64_t i = 0; i < s.len(); ++i)
            if (keep[i]) fresh.push_term(s.x_row(i), s.z_row(i), s.coeffs[i]);
          return from_store(std::move(fresh));
        },
        store_);
    *this = std::move(kept);
  }

  /// Adds every term of `other` (same dtype) in its row order. Every row is checked against this sum's
  /// geometry first, so a refused merge changes nothing.
  void merge(const TermSum& other) {
    if (other.dtype_ != dtype_) throw InternalFault("merge of term sums with different dtypes");
    uint64_t n = other.len();
    if (n == 0) return;
    bool remake = len() == 0 && n_sites() != other.n_sites();
    std::optional<Store> fresh;
    if (remake) {
      checked_words_per_term(other.n_sites());
      fresh = make_store(dtype_, other.n_sites());
    } else {
      uint64_t w = words_per_term();
      std::visit(
          [&](const auto& o) {
            for (uint64_t i = 0; i < n; ++i) {
              uint64_t need = Terms::rows_words_needed(o.x_row(i), o.z_row(i));
              if (need > w) throw ValueError(too_wide_message(need, w));
            }
          },
          other.store_);
    }
    Store& target = fresh ? *fresh : store_;
    PartitionIndex fresh_index;
    PartitionIndex& index = fresh ? fresh_index : index_;
    std::visit(
        [&](auto& s) {
          s.reserve_rows(s.len() + n);
          index.reserve(index.count() + n, hasher_of(s));
        },
        target);
    if (fresh) {
      store_ = std::move(*fresh);
      index_ = std::move(fresh_index);
    }
    std::visit(
        [&](auto& s) {
          const auto& o = std::get<std::decay_t<decltype(s)>>(other.store_);
          uint64_t w = s.words_per_term();
          Bitset::Words xr(w, 0), zr(w, 0);
          for (uint64_t i = 0; i < n; ++i) {
            auto ox = o.x_row(i), oz = o.z_row(i);
            uint64_t h = Terms::rows_hash(ox, oz);
            auto eq = [&](uint64_t r) { return Terms::rows_same_key(ox, oz, s.x_row(r), s.z_row(r)); };
            if (auto row = index_.find(h, eq)) {
              s.coeffs[*row] = o.coeffs[i] + s.coeffs[*row];
              continue;
            }
            Terms::convert_rows(ox, oz, o.n_sites(), s.n_sites(), {xr.data(), w}, {zr.data(), w});
            index_.insert_new(s.len(), h);
            s.push_term({xr.data(), w}, {zr.data(), w}, o.coeffs[i]);
          }
        },
        store_);
  }

  /// A fresh f64 store of exactly the live rows (f32 coefficients widened); the sum is unchanged.
  TermStore<Kind, double> to_f64_store() const {
    return std::visit(
        [](const auto& s) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, TermStore<Kind, double>>) {
            return s.clone();
          } else {
            TermStore<Kind, double> out(s.n_sites());
            uint64_t words = s.len() * s.words_per_term();
            out.x.resize(words);
            out.z.resize(words);
            out.coeffs.resize(s.len());
            std::copy(s.x.data(), s.x.data() + words, out.x.data());
            std::copy(s.z.data(), s.z.data() + words, out.z.data());
            for (uint64_t i = 0; i < s.len(); ++i) out.coeffs[i] = static_cast<double>(s.coeffs[i]);
            out.set_len(s.len());
            return out;
          }
        },
        store_);
  }

  /// An independent copy: exactly the live rows, the same index.
  TermSum copy() const {
    TermSum out(dtype_);
    out.store_ = std::visit([](const auto& s) -> Store { return s.clone(); }, store_);
    out.index_ = index_.clone();
    return out;
  }

 private:
  static Store make_store(DType dtype, uint64_t n_sites) {
    if (dtype == DType::kFloat32) return Store(std::in_place_index<1>, n_sites);
    return Store(std::in_place_index<0>, n_sites);
  }

  static std::string too_wide_message(uint64_t need, uint64_t w) {
    return "term too wide for this term sum: it needs " + std::to_string(need) +
           " words per row, the sum holds " + std::to_string(w) + " (" + std::to_string(64 * w) + " sites)";
  }

  /// The hasher of a store's rows for the index: the terms' own row hash, which `Terms::hash` of a
  /// term gives too.
  template <typename Coeff>
  static RowHasher hasher_of(const TermStore<Kind, Coeff>& s) {
    return RowHasher(s.x.data(), s.z.data(), s.words_per_term(),
                     [](const uint64_t* x, const uint64_t* z, size_t w) {
                       return Terms::rows_hash({x, w}, {z, w});
                     });
  }

  template <typename Coeff>
  static PartitionIndex index_rows(const TermStore<Kind, Coeff>& s) {
    PartitionIndex index;
    const RowHasher hasher = hasher_of(s);
    index.reserve(s.len(), hasher);
    for (uint64_t i = 0; i < s.len(); ++i) {
      auto x = s.x_row(i), z = s.z_row(i);
      index.assign(
          i, Terms::rows_hash(x, z),
          [&](uint64_t r) { return Terms::rows_same_key(x, z, s.x_row(r), s.z_row(r)); }, hasher);
    }
    return index;
  }

  std::optional<uint64_t> find_hashed(const Term& t, uint64_t h) const {
    return std::visit(
        [&](const auto& s) {
          return index_.find(h, [&](uint64_t r) { return Terms::same_key_rows(t, s.x_row(r), s.z_row(r)); });
        },
        store_);
  }

  void upsert(Term t, double value, bool accumulate) {
    uint64_t h = Terms::hash(t);
    uint64_t n = Terms::n_sites(t);
    bool remake = len() == 0 && n != n_sites();
    uint64_t w = remake ? checked_words_per_term(n) : words_per_term();
    uint64_t need = Terms::words_needed(t);
    if (need > w) throw ValueError(too_wide_message(need, w));
    if (!remake) {
      if (auto row = find_hashed(t, h)) {
        std::visit(
            [&](auto& s) {
              using C = std::decay_t<decltype(s.coeffs[0])>;
              C v = static_cast<C>(value);
              s.coeffs[*row] = accumulate ? v + s.coeffs[*row] : v;
            },
            store_);
        return;
      }
    }
    // Append: everything that can fail happens before the sum changes.
    std::optional<Store> fresh;
    if (remake) fresh = make_store(dtype_, n);
    Store& target = fresh ? *fresh : store_;
    PartitionIndex fresh_index;
    PartitionIndex& index = fresh ? fresh_index : index_;
    std::visit([&](const auto& s) { index.reserve(index.count() + 1, hasher_of(s)); }, target);
    std::visit(
        [&](auto& s) {
          using C = std::decay_t<decltype(s.coeffs[0])>;
          Bitset::Words xr(w, 0), zr(w, 0);
          Terms::to_rows(t, s.n_sites(), {xr.data(), w}, {zr.data(), w});
          uint64_t row = s.len();
          s.push_term({xr.data(), w}, {zr.data(), w}, static_cast<C>(value));
          index.insert_new(row, h);
        },
        target);
    if (fresh) {
      store_ = std::move(*fresh);
      index_ = std::move(fresh_index);
    }
  }

  DType dtype_;
  Store store_;
  PartitionIndex index_;
};

}  // namespace velkor
