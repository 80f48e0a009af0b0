#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "core/src/fault.h"
#include "core/src/memory_budget.h"
#include "core/src/pool.h"
#include "core/src/tasks.h"
#include "surrogate/src/graph_walk.h"
#include "surrogate/src/rewrite.h"
#include "surrogate/src/table_growth.h"

namespace velkor {

namespace {

using MonomialList = std::vector<TrigMonomial>;
using Powers = absl::InlinedVector<TrigPower, 2>;

/// Raises the cos (or sin) power of `param` by one, keeping the entries in ascending parameter order.
void raise_power(Powers& powers, uint32_t param, bool sine) {
  auto it = std::lower_bound(powers.begin(), powers.end(), param,
                             [](const TrigPower& p, uint32_t k) { return p.param < k; });
  // The sorted, duplicate-free order matters beyond lookup: combine uses the whole vector as a
  // hash key, so equal products must hold equal sequences. insert returns a fresh iterator because
  // the old one may be invalidated.
  if (it == powers.end() || it->param != param) it = powers.insert(it, TrigPower{param, 0, 0});
  if (sine) {
    ++it->sin_power;
  } else {
    ++it->cos_power;
  }
}

/// Bytes of one monomial beyond its list's cell: its powers, once they outgrow the inline room.
uint64_t heap_bytes(const TrigMonomial& m) {
  static const size_t kInline = Powers().capacity();
  // A heap block carries the allocator's header.
  return m.powers.size() > kInline ? m.powers.capacity() * sizeof(TrigPower) + 16 : 0;
}

/// Bytes a list holds: its cells and its monomials' powers.
uint64_t list_bytes(const MonomialList& list) {
  uint64_t bytes = list.capacity() * sizeof(TrigMonomial);
  for (const TrigMonomial& m : list) bytes += heap_bytes(m);
  return bytes;
}

/// What the table of one `combine` of `entries` monomials takes beside its output: a slot and a copy of
/// the powers per entry, at most 8/7 of them live.
uint64_t combine_table_bytes(uint64_t entries, uint64_t powers_bytes) {
  return entries * (sizeof(std::pair<Powers, size_t>) + 1) * 8 / 7 + powers_bytes;
}

/// a's list then b's, with like monomials summed from 0.0 in that order; one monomial per kind, in the
/// order the kinds are first met.
MonomialList combine(MonomialList a, const MonomialList& b) {
  absl::flat_hash_map<Powers, size_t> position;
  sym_detail::make_room(position, a.size() + b.size());
  MonomialList out;
  out.reserve(a.size() + b.size());
  auto add = [&](auto&& m) {
    auto [it, inserted] = position.try_emplace(m.powers, out.size());
    if (inserted) {
      out.push_back(TrigMonomial{std::forward<decltype(m)>(m).powers, 0.0});
    }
    out[it->second].coeff = out[it->second].coeff + m.coeff;
  };
  for (TrigMonomial& m : a) add(std::move(m));
  for (const TrigMonomial& m : b) add(m);
  return out;
}

/// The expansion tables of one chunk of rows. The lists it holds are counted on a meter shared by every
/// chunk of one simplification, which stops it with MemoryError once they pass the memory the process
/// could get.
class Expander {
 public:
  explicit Expander(MemoryMeter* meter = nullptr) : meter_(meter) {}
  ~Expander() {
    if (meter_) meter_->release(held_);
  }
  Expander(const Expander&) = delete;
  Expander& operator=(const Expander&) = delete;

  /// Monomials in the lists held now.
  uint64_t monomials() const { return monomials_; }

  /// Pass 0: every node's uses, its parent edges within the walked graphs plus the rows rooted at it.
  void count_uses(std::span<const SymCoeff* const> roots) {
    std::vector<const SymCoeff*> stack;
    for (const SymCoeff* r : roots) {
      if (!r) continue;
      auto [it, met_before] = bump(r);
      if (met_before) continue;
      stack.push_back(r);
      while (!stack.empty()) {
        const SymCoeff* n = stack.back();
        stack.pop_back();
        sym_detail::for_each_child_last_first(n, [&](const SymCoeff* child) {
          if (!bump(child).second) stack.push_back(child);
        });
      }
    }
  }

  /// Pass 1: the expansion of every node reachable from the roots, children first.
  void expand(std::span<const SymCoeff* const> roots) {
    sym_detail::for_each_post_order(roots, [&](const SymCoeff* n) { finish(n); });
  }

  // Valid after expand, and only for nodes whose list was not moved into a parent; the roots
  // qualify because of their extra use.
  const MonomialList& list_of(const SymCoeff* n) const {
    auto it = lists_.find(n);
    if (it == lists_.end()) throw InternalFault("no entry found for key");
    return it->second;
  }

  /// Counts bytes about to be held (false: the meter's limit is passed) or given back.
  void hold(uint64_t bytes) {
    held_ += bytes;
    if (meter_ && !meter_->hold(bytes)) {
      meter_->release(bytes);
      held_ -= bytes;
      throw MemoryError("not enough memory to simplify: the expansion reached " + std::to_string(monomials_) +
                        " monomials in " + std::to_string(meter_->held()) + " bytes, " +
                        std::to_string(bytes) + " more bytes needed, " +
                        std::to_string(meter_->limit().value_or(0)) + " available");
    }
  }
  void release(uint64_t bytes) {
    held_ -= bytes;
    if (meter_) meter_->release(bytes);
  }

 private:
  /// Adds one use; returns the entry and whether the node was met before.
  std::pair<absl::flat_hash_map<const SymCoeff*, uint32_t>::iterator, bool> bump(const SymCoeff* n) {
    sym_detail::make_room(uses_);
    auto [it, inserted] = uses_.try_emplace(n, 0);
    ++it->second;
    return {it, !inserted};
  }

  /// The child's list for one use by a parent: moved out at its last outstanding use, copied before.
  MonomialList use(const SymCoeff* child) {
    auto u = uses_.find(child);
    if (u == uses_.end()) throw InternalFault("remaining must already have an entry from pass 0");
    auto it = lists_.find(child);
    if (it == lists_.end()) throw InternalFault("child must already be deduped by post-order exit ordering");
    if (u->second > 0 && --u->second == 0) {
      // The entry stays, empty: its table never has entries erased (see make_room).
      MonomialList out = std::move(it->second);
      it->second = MonomialList();
      const uint64_t bytes = list_bytes(out);
      release(bytes);
      monomials_ -= out.size();
      // Held again, for the parent, until its own list is stored.
      transient_ += bytes;
      hold(bytes);
      return out;
    }
    const uint64_t bytes = list_bytes(it->second);
    transient_ += bytes;
    hold(bytes);
    return it->second;
  }

  void finish(const SymCoeff* n) {
    MonomialList out;
    switch (n->tag) {
      case SymTag::Const:
        out.push_back(TrigMonomial{{}, n->value()});
        break;
      case SymTag::Add: {
        MonomialList a = use(n->first());
        MonomialList b = use(n->second());
        // The table and the output, held while both inputs are.
        const uint64_t entries = a.size() + b.size();
        const uint64_t table = combine_table_bytes(entries, transient_) + entries * sizeof(TrigMonomial);
        hold(table);
        out = combine(std::move(a), b);
        release(table);
        break;
      }
      case SymTag::Scale: {
        out = use(n->child());
        const double f = n->factor();
        for (TrigMonomial& m : out) m.coeff = f * m.coeff;
        break;
      }
      case SymTag::Cos:
      case SymTag::Sin: {
        out = use(n->child());
        const bool sine = n->tag == SymTag::Sin;
        for (TrigMonomial& m : out) raise_power(m.powers, n->param, sine);
        break;
      }
    }
    release(transient_);
    transient_ = 0;
    hold(list_bytes(out));
    monomials_ += out.size();
    sym_detail::make_room(lists_);
    lists_.insert_or_assign(n, std::move(out));
  }

  absl::flat_hash_map<const SymCoeff*, uint32_t> uses_;
  absl::flat_hash_map<const SymCoeff*, MonomialList> lists_;
  MemoryMeter* meter_;
  /// Bytes this expander counts on the meter; of them, those of the inputs of the node being finished.
  uint64_t held_ = 0;
  uint64_t transient_ = 0;
  uint64_t monomials_ = 0;
};

}  // namespace

std::vector<TrigMonomial> expand_coeff(const SymCoeff& node) {
  Expander e;
  const SymCoeff* root = &node;
  e.count_uses({&root, 1});
  e.expand({&root, 1});
  return e.list_of(root);
}

// Inverse of the expansion: each nonzero monomial becomes a chain around a constant, and the
// chains are then summed. An empty or all-zero list gives a null slot.
SymCoeffSlot rebuild_coeff(const std::vector<TrigMonomial>& monomials) {
  std::vector<SymCoeffSlot> chains;
  for (const TrigMonomial& m : monomials) {
    if (m.coeff == 0.0) continue;  // +0.0 and −0.0; NaN stays
    SymCoeffSlot c = sym::Const(m.coeff);
    for (const TrigPower& p : m.powers) {
      // Factors wrap from the inside out, cos before sin for each parameter. Coefficient 2 with
      // one cos and one sin power of parameter 3 becomes Sin(3, Cos(3, Const(2))).
      for (uint32_t i = 0; i < p.cos_power; ++i) c = sym::Cos(p.param, std::move(c));
      for (uint32_t i = 0; i < p.sin_power; ++i) c = sym::Sin(p.param, std::move(c));
    }
    chains.push_back(std::move(c));
  }
  if (chains.empty()) return {};
  // Adding neighbours in rounds keeps the sum's depth logarithmic instead of linear. Five chains
  // become 3, then 2, then 1, with an odd last chain carried over unchanged.
  while (chains.size() > 1) {
    std::vector<SymCoeffSlot> next;
    next.reserve((chains.size() + 1) / 2);
    for (size_t i = 0; i + 1 < chains.size(); i += 2)
      next.push_back(sym::Add(std::move(chains[i]), std::move(chains[i + 1])));
    if (chains.size() % 2) next.push_back(std::move(chains.back()));
    chains = std::move(next);
  }
  return std::move(chains.front());
}

void expand_coeff_chunk(std::span<SymCoeffSlot> slots, MemoryMeter* meter) {
  std::vector<const SymCoeff*> roots(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) roots[i] = slots[i].get();
  Expander e(meter);
  e.count_uses(roots);
  e.expand(roots);
  absl::flat_hash_map<const SymCoeff*, SymCoeffSlot> rebuilt;
  for (size_t i = 0; i < slots.size(); ++i) {
    const SymCoeff* root = roots[i];
    if (!root) continue;
    auto it = rebuilt.find(root);
    if (it == rebuilt.end()) {
      sym_detail::make_room(rebuilt);
      const MonomialList& list = e.list_of(root);
      // The new nodes: a chain per monomial and the Adds joining them. The old graph they replace is
      // not counted off, since other rows may share it.
      uint64_t nodes = list.size();
      for (const TrigMonomial& m : list)
        for (const TrigPower& p : m.powers) nodes += uint64_t{p.cos_power} + p.sin_power + 1;
      e.hold(nodes * sizeof(SymCoeff));
      it = rebuilt.emplace(root, rebuild_coeff(list)).first;
    }
    // Overwriting may free the old root; the tables are only looked up with roots that later rows
    // still hold, so a freed address is never looked up again.
    slots[i] = it->second;
  }
}

void expand_coeffs(std::span<SymCoeffSlot> slots) {
  const uint64_t n = slots.size();
  if (n == 0) return;
  const uint64_t pieces = std::max<uint64_t>(1, uint64_t{4} * current_concurrency());
  const uint64_t chunk = std::max<uint64_t>(1, (n + pieces - 1) / pieces);
  const uint64_t chunks = (n + chunk - 1) / chunk;
  MemoryMeter meter;
  auto one = [&](uint64_t k) {
    const uint64_t begin = k * chunk, end = std::min(n, begin + chunk);
    expand_coeff_chunk(slots.subspan(begin, end - begin), &meter);
  };
  try {
    if (chunks == 1) {
      one(0);
    } else {
      tasks::parallel_for(uint64_t{0}, chunks, one);
    }
  } catch (const std::bad_alloc&) {
    throw MemoryError("out of memory while simplifying the coefficients of " + std::to_string(n) +
                      " rows: their expansion had reached " + std::to_string(meter.peak()) + " bytes");
  }
}

namespace {

// Saturating sum. Comparing b with the room left above a avoids forming a sum that could wrap; a
// must not exceed kFrequencyMax.
uint32_t add_frequency(uint32_t a, uint32_t b) { return b > kFrequencyMax - a ? kFrequencyMax : a + b; }

int32_t add_scale(int32_t a, int32_t b) {
  const int64_t s = int64_t{a} + int64_t{b};
  if (s > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (s < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(s);
}

// Memo key of the truncation walk. A shared node can be dropped on one path and kept on another,
// so its result depends on the frequency and scale gathered above it as well as on the node.
struct VisitKey {
  const SymCoeff* node;
  uint32_t freq;  // Cos and Sin factors passed on the way down
  int32_t scale;  // power-of-two scale of the Scale factors passed
  friend bool operator==(const VisitKey&, const VisitKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const VisitKey& k) {
    return H::combine(std::move(h), k.node, k.freq, k.scale);
  }
};

class Truncation {
 public:
  Truncation(bool freq_on, uint32_t freq_limit, bool mag_req, double threshold)
      : freq_on_(freq_on),
        freq_limit_(freq_limit),
        mag_req_(mag_req),
        mag_on_(mag_req && !(threshold <= 0.0)),
        log_threshold_(std::log2(threshold)),
        scaled_log_threshold_(log_threshold_ * sym_detail::kLowLogSteps) {}

  // Drop yields a null result, Keep returns the node with its whole subgraph unwalked, and Descend
  // settles the children first.
  enum class Decision { Drop, Keep, Descend };

  Decision decide(const VisitKey& k) const {
    const SymCoeff* n = k.node;
    if (freq_on_ && add_frequency(k.freq, n->min_freq) > freq_limit_) return Decision::Drop;
    if (mag_on_ && log_threshold_ > std::log2(n->bound) + static_cast<double>(k.scale)) return Decision::Drop;
    // Keep whole what no test below can drop: the node's frequency range, and its low_log2 for the
    // magnitude, settle that without a walk. A graph that survived an earlier pass at this cutoff is
    // then kept after one test at its root, so a pass costs what it drops, not the graph's size.
    const bool freq_whole = !freq_on_ || add_frequency(k.freq, n->max_freq) <= freq_limit_;
    if (freq_whole && (!mag_on_ || magnitude_whole(n, k.scale))) return Decision::Keep;
    return Decision::Descend;
  }

  /// Whether the magnitude test passes at every key below (n, scale): the cutoff is at most n's
  /// low_log2 shifted by the scale, compared exactly (both sides are integers or exact multiples).
  bool magnitude_whole(const SymCoeff* n, int32_t scale) const {
    if (n->low_log2 == sym_detail::kLowLogUnknown) return false;
    const int64_t floor = int64_t{n->low_log2} + int64_t{scale} * sym_detail::kLowLogSteps;
    return scaled_log_threshold_ <= static_cast<double>(floor);
  }

  VisitKey below(const VisitKey& k, const SymCoeff* child) const {
    const SymCoeff* n = k.node;
    switch (n->tag) {
      case SymTag::Scale:
        return {child, k.freq, mag_req_ ? add_scale(k.scale, sym_detail::scale_exponent(n->factor())) : 0};
      case SymTag::Cos:
      case SymTag::Sin:
        return {child, freq_on_ ? add_frequency(k.freq, 1) : 0, k.scale};
      default:
        return {child, k.freq, k.scale};
    }
  }

  /// The truncated form of the root key, walking each key once in post-order with an explicit stack.
  SymCoeffSlot run(const SymCoeffSlot& root) {
    const VisitKey start{root.get(), 0, 0};
    switch (decide(start)) {
      case Decision::Drop:
        return {};
      case Decision::Keep:
        return root;
      case Decision::Descend:
        break;
    }
    enum : uint8_t { kPushed, kEntered, kFinished };
    struct Entry {
      uint8_t state;
      SymCoeffSlot result;
    };
    absl::flat_hash_map<VisitKey, Entry> table;
    std::vector<VisitKey> stack{start};
    sym_detail::make_room(table);
    table.try_emplace(start, Entry{kPushed, {}});
    auto result_of = [&](const VisitKey& k) -> const SymCoeffSlot& {
      auto it = table.find(k);
      if (it == table.end() || it->second.state != kFinished) throw InternalFault("no entry found for key");
      return it->second.result;
    };
    while (!stack.empty()) {
      const VisitKey k = stack.back();
      Entry& e = table.find(k)->second;
      if (e.state == kFinished) {
        stack.pop_back();
        continue;
      }
      const SymCoeff* n = k.node;
      if (e.state == kEntered) {
        stack.pop_back();
        SymCoeffSlot out = leave(k, result_of);
        Entry& done = table.find(k)->second;
        done.result = std::move(out);
        done.state = kFinished;
        continue;
      }
      switch (decide(k)) {
        case Decision::Drop:
          e.state = kFinished;
          stack.pop_back();
          continue;
        case Decision::Keep:
          e.state = kFinished;
          e.result = SymCoeffSlot(node_ref(n));
          stack.pop_back();
          continue;
        case Decision::Descend:
          e.state = kEntered;
          break;
      }
      auto consider = [&](const SymCoeff* child) {
        const VisitKey c = below(k, child);
        sym_detail::make_room(table);
        auto [it, inserted] = table.try_emplace(c, Entry{kPushed, {}});
        if (inserted || it->second.state == kPushed) stack.push_back(c);
      };
      sym_detail::for_each_child_last_first(n, consider);
    }
    return result_of(start);
  }

 private:
  /// A new reference to a node that some slot or parent keeps alive for the whole call.
  static SymCoeffSlot node_ref(const SymCoeff* n) {
    sym_detail::add_ref(n);
    return SymCoeffSlot::adopt(n);
  }

  // Combines the finished child results. It recomputes the child keys with below, which must give
  // the same keys as on the way down or result_of throws.
  template <typename ResultOf>
  SymCoeffSlot leave(const VisitKey& k, ResultOf& result_of) const {
    const SymCoeff* n = k.node;
    switch (n->tag) {
      case SymTag::Const:
        return node_ref(n);
      case SymTag::Add: {
        const SymCoeffSlot& ra = result_of(below(k, n->first()));
        const SymCoeffSlot& rb = result_of(below(k, n->second()));
        if (ra && rb) {
          // Pointer equality means that nothing beneath changed, so the original node is reused
          // and sharing is preserved.
          if (ra.get() == n->first() && rb.get() == n->second()) return node_ref(n);
          return sym::Add(ra, rb);
        }
        // With one side dropped, the Add collapses to the survivor; with both dropped, rb is null
        // and so is the result.
        if (ra) return ra;
        return rb;
      }
      case SymTag::Scale:
      case SymTag::Cos:
      case SymTag::Sin: {
        const SymCoeffSlot& rx = result_of(below(k, n->child()));
        if (!rx) return {};
        if (rx.get() == n->child()) return node_ref(n);
        return sym::make(n->tag, n->param, n->tag == SymTag::Scale ? n->factor() : 0.0, rx, {});
      }
    }
    throw InternalFault("unknown symbolic coefficient tag");
  }

  bool freq_on_;
  uint32_t freq_limit_;
  bool mag_req_;
  bool mag_on_;
  double log_threshold_;
  double scaled_log_threshold_;  // exact: a power-of-two multiple
};

}  // namespace

// Replaces slot with its truncated form, which is null if everything is dropped. With both
// criteria off, or an empty slot, nothing changes.
void truncate_coeff(SymCoeffSlot& slot, bool freq_on, uint32_t freq_limit, bool mag_req, double threshold) {
  if (!freq_on && !mag_req) return;
  if (!slot) return;
  // The local slot keeps the old graph alive during run, whose keys and node_ref calls work on raw
  // node pointers.
  SymCoeffSlot root = slot.take();
  slot = Truncation(freq_on, freq_limit, mag_req, threshold).run(root);
}

}  // namespace velkor
