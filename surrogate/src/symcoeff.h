// Symbolic coefficients: trigonometric polynomials in a circuit's parameters, kept as a graph of shared,
// immutable nodes. A coefficient slot is an intrusive reference to a node; a null slot is the coefficient
// zero. Every node carries three summaries of its expansion (monomial count, magnitude bound, frequency
// range) so that truncation and budget tests are constant-time per node.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>

#include "core/src/memory_budget.h"

namespace velkor {

using u128 = unsigned __int128;

/// The largest monomial count; counts saturate there instead of wrapping.
inline constexpr u128 kMonomialsMax = ~u128{0};

/// a + b, stopping at 2^128 − 1.
inline u128 saturating_add(u128 a, u128 b) {
  const u128 s = a + b;
  return s < a ? kMonomialsMax : s;
}

/// v in decimal digits.
inline std::string decimal_text(u128 v) {
  char digits[40];
  char* p = digits + sizeof digits;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, digits + sizeof digits);
}

/// The largest trigonometric frequency; a Cos or Sin over a node at that frequency stays there.
inline constexpr uint32_t kFrequencyMax = 0xFFFFFFFFu;

/// The node kinds. The numbers are those of the tape and of the model file.
enum class SymTag : uint32_t { Const = 0, Add = 1, Scale = 2, Cos = 3, Sin = 4 };

/// One node of a symbolic coefficient, 64 bytes, immutable once built. Its value is a polynomial in
/// cos θ_k and sin θ_k; its expansion is what distributing every product over every sum gives, before
/// like monomials are combined. Payload by kind:
///   Const: value v                 → v
///   Add:   children first, second  → first + second
///   Scale: factor f, child x       → f · x
///   Cos:   parameter k, child x    → cos θ_k · x   (Sin likewise)
/// Children are never null. The operand layout follows the tape's: `op_a` holds the Const value, the
/// Scale factor, the first child of an Add, or the child of Cos and Sin; `op_b` the second child of an
/// Add or the child of a Scale.
struct alignas(64) SymCoeff {
  /// Monomials of the expansion (before combining), saturating at 2^128 − 1.
  u128 monomials;
  union {
    double number;
    SymCoeff* node;
  } op_a;
  SymCoeff* op_b;
  /// The largest |factor| among the monomials of the expansion (NaN when a NaN factor wins).
  double bound;
  /// Shared ownership: one count per slot or parent holding the node.
  mutable std::atomic<uint64_t> refs;
  SymTag tag : 8;
  /// A lower bound, in steps of 2^-12, on log2 of the bound of every node reachable from this one
  /// (itself included), each times 2^ceil(log2 |g|) for every Scale factor g on the way down: what a
  /// magnitude truncation tests at each of them. A cutoff at or below 2^(low_log2 / 4096) times the
  /// scale reached above this node therefore drops nothing inside it. kLowLogUnknown when some bound
  /// below is 0, or when a factor above 1 could carry that scale past its 32-bit range.
  int32_t low_log2 : 24;
  uint32_t param;
  /// The smallest and largest number of Cos and Sin factors among the monomials.
  uint32_t min_freq;
  uint32_t max_freq;

  double value() const { return op_a.number; }   ///< Const
  double factor() const { return op_a.number; }  ///< Scale
  /// The single child of Scale, Cos and Sin.
  const SymCoeff* child() const { return tag == SymTag::Scale ? op_b : op_a.node; }
  const SymCoeff* first() const { return op_a.node; }  ///< Add
  const SymCoeff* second() const { return op_b; }      ///< Add
};
static_assert(sizeof(SymCoeff) == 64, "a node is one cache line");

class SymCoeffSlot;

/// A row added by a rotation brings up to three new nodes: the cosine part of its source row's
/// coefficient, and the sine part and its sign of its own.
template <>
inline constexpr uint64_t kCoeffPayloadBytes<SymCoeffSlot> = 3 * sizeof(SymCoeff);

namespace sym_detail {

inline constexpr int32_t kLowLogSteps = 4096;  // low_log2 units per power of two
inline constexpr int32_t kLowLogUnknown = -(1 << 23);
inline constexpr int32_t kLowLogMax = (1 << 23) - 1;

/// ceil(log2 |g|) as a saturating 32-bit integer: NaN gives 0, g = 0 the smallest value. The
/// power-of-two scale a Scale factor contributes to the magnitude truncation test.
int32_t scale_exponent(double g);

/// floor(log2(b) · kLowLogSteps) for a bound b, clamped to the range of low_log2: 0 gives
/// kLowLogUnknown, NaN (never dropped) and infinity the largest value.
int32_t low_log_of_bound(double b);

/// Frees one node's block (its references must already be moved out).
void free_node(SymCoeff* node) noexcept;
/// A block for one node, uninitialised.
SymCoeff* allocate_node();
/// Gives the memory of freed nodes, and the pages the general allocator keeps free, back to the system
/// where it can (blocks are otherwise kept for the next nodes): after a build that failed, so that the
/// memory it took goes back with it.
void release_free_slabs() noexcept;
/// Releases every node whose last reference was held by `node` (whose count just reached zero),
/// walking the graph without recursion and without allocating.
void release_last_reference(SymCoeff* node) noexcept;

inline void add_ref(const SymCoeff* node) {
  // 64-bit counts cannot overflow: every reference needs at least a slot or a node in memory.
  node->refs.fetch_add(1, std::memory_order_relaxed);
}

inline void drop_ref(const SymCoeff* node) {
  if (node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    release_last_reference(const_cast<SymCoeff*>(node));
}

}  // namespace sym_detail

/// A coefficient slot: an owning, atomically counted reference to a node, or null (the coefficient 0).
/// Copying shares the node; moving transfers the reference and leaves the source null.
class SymCoeffSlot {
 public:
  SymCoeffSlot() = default;
  SymCoeffSlot(const SymCoeffSlot& other) : node_(other.node_) {
    if (node_) sym_detail::add_ref(node_);
  }
  SymCoeffSlot(SymCoeffSlot&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  SymCoeffSlot& operator=(const SymCoeffSlot& other) {
    SymCoeffSlot(other).swap(*this);
    return *this;
  }
  SymCoeffSlot& operator=(SymCoeffSlot&& other) noexcept {
    SymCoeffSlot(std::move(other)).swap(*this);
    return *this;
  }
  ~SymCoeffSlot() {
    if (node_) sym_detail::drop_ref(node_);
  }

  /// Takes over one reference that the caller already holds.
  static SymCoeffSlot adopt(const SymCoeff* node) {
    SymCoeffSlot s;
    s.node_ = node;
    return s;
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool is_null() const { return node_ == nullptr; }
  const SymCoeff* get() const { return node_; }
  const SymCoeff* operator->() const { return node_; }
  const SymCoeff& operator*() const { return *node_; }

  /// The reference, moved out; the slot is null afterwards.
  SymCoeffSlot take() { return std::move(*this); }
  /// Gives up the reference without releasing it (the caller now owns it).
  const SymCoeff* release() { return std::exchange(node_, nullptr); }
  void reset() { SymCoeffSlot().swap(*this); }
  void swap(SymCoeffSlot& other) noexcept { std::swap(node_, other.node_); }
  friend void swap(SymCoeffSlot& a, SymCoeffSlot& b) noexcept { a.swap(b); }

  /// Whether both slots hold the same node (both null included).
  friend bool operator==(const SymCoeffSlot& a, const SymCoeffSlot& b) { return a.node_ == b.node_; }

 private:
  const SymCoeff* node_ = nullptr;
};

/// The node constructors. Each takes over the references it is given, computes the summaries and
/// never simplifies (Scale(1, x), Scale(0, x) and Add(x, x) are ordinary nodes). A null child is a
/// broken invariant.
namespace sym {
SymCoeffSlot Const(double value);
SymCoeffSlot Add(SymCoeffSlot first, SymCoeffSlot second);
SymCoeffSlot Scale(double factor, SymCoeffSlot child);
SymCoeffSlot Cos(uint32_t param, SymCoeffSlot child);
SymCoeffSlot Sin(uint32_t param, SymCoeffSlot child);
/// A node of `tag` as the constructor of that kind builds it: `number` is the Const value or the Scale
/// factor, `param` the Cos or Sin parameter, `a` the single child (Scale, Cos, Sin) or the first child
/// and `b` the second child of an Add.
SymCoeffSlot make(SymTag tag, uint32_t param, double number, SymCoeffSlot a, SymCoeffSlot b);
}  // namespace sym

/// The angle of one surrogate gate: a fixed angle in radians, or the index of a model parameter whose
/// value is known only when the model is evaluated.
struct GateAngle {
  enum class Variant : uint8_t { Fixed, Param };
  Variant variant = Variant::Fixed;
  double angle = 0.0;  ///< Fixed
  uint32_t index = 0;  ///< Param

  static GateAngle Fixed(double t) { return {Variant::Fixed, t, 0}; }
  static GateAngle Param(uint32_t k) { return {Variant::Param, 0.0, k}; }
  bool is_param() const { return variant == Variant::Param; }
  friend bool operator==(const GateAngle&, const GateAngle&) = default;
};

/// The split of one coefficient x by a rotation, for a term whose product with the generator has phase
/// (re, im). The slot keeps the cosine part: Scale(cos t, x) for a fixed angle t, Cos(k, x) for
/// parameter k. The result is the new term's coefficient: Scale(re·0 − im·sin t, x), or for a
/// parameter Sin(k, x) when re·0 − im is exactly 1 and Scale(re·0 − im, Sin(k, x)) otherwise. Both parts
/// share x. A null slot stays null and gives null.
SymCoeffSlot rotate_coeff(SymCoeffSlot& slot, const GateAngle& angle, double re, double im);

/// `rotate_coeff` with a fixed angle's cosine and sine computed by the caller (once per gate); they are
/// not read for a parameter angle.
SymCoeffSlot split_coeff(SymCoeffSlot& slot, const GateAngle& angle, double cosine, double sine, double re,
                         double im);

/// The merge of a duplicate row into the first row of its key: Add(first, duplicate), earlier row
/// first; a null duplicate changes nothing and a null first row takes the duplicate's node itself.
inline void merge_coeff_into(SymCoeffSlot& first, const SymCoeffSlot& duplicate) {
  if (!duplicate) return;
  if (!first) {
    first = duplicate;
    return;
  }
  first = sym::Add(first.take(), duplicate);
}

/// The saturating sum of the monomial counts of the non-null slots. From 512 slots on, split over the
/// current pool (the sum does not depend on the split).
u128 count_monomials(std::span<const SymCoeffSlot> slots);

}  // namespace velkor
