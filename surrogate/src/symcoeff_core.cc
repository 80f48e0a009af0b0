#include <malloc.h>
#include <oneapi/tbb/blocked_range.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/src/fault.h"
#include "core/src/memory_budget.h"
#include "core/src/parallel.h"
#include "core/src/pool.h"
#include "core/src/tasks.h"
#include "surrogate/src/symcoeff.h"

namespace velkor {

namespace sym_detail {

int32_t scale_exponent(double g) {
  const double e = std::ceil(std::log2(std::fabs(g)));
  if (std::isnan(e)) return 0;
  if (e >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (e <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(e);
}

int32_t low_log_of_bound(double b) {
  if (!(b > 0.0)) return b == 0.0 ? kLowLogUnknown : kLowLogMax;
  // Scaling by a power of two is exact, so the floor is taken of the very log2 the truncation test
  // compares.
  const double q = std::floor(std::log2(b) * kLowLogSteps);
  if (q <= kLowLogUnknown) return kLowLogUnknown;
  if (q >= kLowLogMax) return kLowLogMax;
  return static_cast<int32_t>(q);
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Sanitized builds give every node its own block, so that a use after release or a leaked node is
// reported at the node itself instead of hiding inside a recycled block.
SymCoeff* take_block() {
  return static_cast<SymCoeff*>(::operator new (sizeof(SymCoeff), std::align_val_t{64}));
}
void give_block(SymCoeff* node) noexcept { ::operator delete (node, std::align_val_t{64}); }
#else
// The kernels make and drop millions of nodes on every worker, and a general allocator costs several
// times the kernel's own work per node (measured in bench/surrogate_bench.cc). Each thread keeps a stack
// of free 64-byte blocks carved from large slabs: a stack of pointers rather than a list threaded through
// the blocks, because freed blocks lie scattered and a list would make every allocation wait for the
// memory of the block before. A thread whose stack fills up (it frees more than it allocates, as when
// another thread made the nodes) hands half of it to a shared depot, from which a thread that runs dry
// takes blocks back before carving a new slab. Slabs are kept for the process's life and reused.
constexpr size_t kBatch = 4096;
constexpr size_t kCacheBlocks = 2 * kBatch;
constexpr size_t kSlabBytes = kBatch * sizeof(SymCoeff);
constexpr size_t kCheckedSlabs = 64;

class Depot {
 public:
  /// Never fails: blocks that find no room in the stack are linked through their own memory instead,
  /// since a release that needs memory may run while a failed allocation unwinds.
  void put(SymCoeff* const* blocks, size_t n) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      free_.insert(free_.end(), blocks, blocks + n);
    } catch (const std::bad_alloc&) {
      for (size_t i = 0; i < n; ++i) link(blocks[i]);
    }
  }
  void put_one(SymCoeff* block) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    link(block);
  }
  /// Moves up to n blocks into `out`; returns how many.
  size_t take(SymCoeff** out, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t m = n < free_.size() ? n : free_.size();
    std::copy(free_.end() - static_cast<ptrdiff_t>(m), free_.end(), out);
    free_.resize(free_.size() - m);
    size_t taken = m;
    for (; taken < n && linked_; ++taken) {
      out[taken] = reinterpret_cast<SymCoeff*>(linked_);
      linked_ = linked_->next;
    }
    return taken;
  }
  /// Gives back to the system every slab all of whose blocks are free here, and the room the free stack
  /// took. Blocks in threads' stacks keep their slabs. Allocates only a count per slab: it runs when
  /// memory is short.
  void release_free_slabs() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint32_t> counts;
    std::vector<void*> kept;
    try {
      counts.assign(slabs_.size(), 0);
      kept.reserve(slabs_.size());
    } catch (const std::bad_alloc&) {
      return;
    }
    std::sort(slabs_.begin(), slabs_.end());
    auto slab_of = [&](const void* block) {
      return static_cast<size_t>(std::upper_bound(slabs_.begin(), slabs_.end(), block) - slabs_.begin()) - 1;
    };
    for (const SymCoeff* b : free_) ++counts[slab_of(b)];
    for (const LinkedBlock* b = linked_; b; b = b->next) ++counts[slab_of(b)];
    auto freed = [&](const void* block) { return counts[slab_of(block)] == kBatch; };
    free_.erase(std::remove_if(free_.begin(), free_.end(), freed), free_.end());
    LinkedBlock** link = &linked_;
    while (*link) {
      if (freed(*link)) {
        *link = (*link)->next;
      } else {
        link = &(*link)->next;
      }
    }
    for (size_t i = 0; i < slabs_.size(); ++i) {
      if (counts[i] == kBatch) {
        ::operator delete (slabs_[i], std::align_val_t{64});
      } else {
        kept.push_back(slabs_[i]);
      }
    }
    slabs_.swap(kept);
    free_.shrink_to_fit();
  }

  /// A fresh slab of kSlabBytes, kept reachable for the process's life. Every kCheckedSlabs slabs, the
  /// memory for as many more is checked first: stores check their own growth, but coefficients made
  /// without rows being added (merges, the rows a rotation keeps) grow only here.
  char* new_slab() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!slabs_.empty() && slabs_.size() % kCheckedSlabs == 0)
      check_memory_for(kCheckedSlabs * kSlabBytes, "for more coefficient nodes, with " +
                                                       std::to_string(slabs_.size() * kBatch) + " made");
    slabs_.reserve(slabs_.size() + 1);
    void* p = ::operator new (kSlabBytes, std::align_val_t{64});
    slabs_.push_back(p);
    return static_cast<char*>(p);
  }

 private:
  struct LinkedBlock {
    LinkedBlock* next;
  };
  void link(SymCoeff* block) { linked_ = new (block) LinkedBlock{linked_}; }

  std::mutex mutex_;
  std::vector<SymCoeff*> free_;
  LinkedBlock* linked_ = nullptr;
  std::vector<void*> slabs_;
};

Depot& depot() {
  static Depot* d = new Depot;  // never destroyed: threads may release nodes during process exit
  return *d;
}

/// One thread's free blocks. Trivially destructible, so that nodes released while the thread's other
/// thread-local objects are being destroyed still find it.
struct ThreadCache {
  SymCoeff** blocks = nullptr;  // kCacheBlocks entries once set up
  size_t count = 0;
};

thread_local ThreadCache cache;

/// Returns a finished thread's free blocks to the depot.
struct CacheFlusher {
  ~CacheFlusher() {
    if (!cache.blocks) return;
    depot().put(cache.blocks, cache.count);
    delete[] cache.blocks;
    cache = ThreadCache{};
  }
};

thread_local CacheFlusher flusher;

/// Whether the thread's stack could be set up (it needs memory).
bool set_up(ThreadCache& c) noexcept {
  (void)&flusher;  // constructs the thread's flusher, whose destructor runs at thread exit
  c.blocks = new (std::nothrow) SymCoeff*[kCacheBlocks];
  c.count = 0;
  return c.blocks != nullptr;
}

void refill(ThreadCache& c) {
  if (!c.blocks && !set_up(c)) throw std::bad_alloc();
  c.count = depot().take(c.blocks, kBatch);
  if (c.count) return;
  // A new slab, stacked so that blocks are taken in ascending order.
  char* slab = depot().new_slab();
  for (size_t i = kBatch; i-- > 0;)
    c.blocks[c.count++] = reinterpret_cast<SymCoeff*>(slab + i * sizeof(SymCoeff));
}

SymCoeff* take_block() {
  ThreadCache& c = cache;
  if (c.count == 0) refill(c);
  SymCoeff* b = c.blocks[--c.count];
  // The block a few allocations ahead is fetched now, so that filling it later does not wait.
  if (c.count >= 8) __builtin_prefetch(c.blocks[c.count - 8], 1);
  return b;
}

void give_block(SymCoeff* node) noexcept {
  ThreadCache& c = cache;
  if (!c.blocks && !set_up(c)) {
    depot().put_one(node);
    return;
  }
  if (c.count == kCacheBlocks) {
    depot().put(c.blocks + kBatch, kBatch);
    c.count = kBatch;
  }
  c.blocks[c.count++] = node;
}
#endif

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
void release_free_slabs() noexcept { malloc_trim(0); }
#else
void release_free_slabs() noexcept {
  // Every worker's free blocks go to the depot first: a block left in a worker's stack keeps its slab.
  try {
    run_on_every_worker([] {
      ThreadCache& c = cache;
      if (c.blocks && c.count) depot().put(c.blocks, c.count);
      c.count = 0;
    });
  } catch (...) {
    // Not run everywhere: what is left keeps its slabs, for the next nodes.
  }
  depot().release_free_slabs();
  // The general allocator keeps freed pages too (the expansions' lists, the tables): give them back.
  malloc_trim(0);
}
#endif

SymCoeff* allocate_node() { return take_block(); }

void free_node(SymCoeff* node) noexcept {
  node->~SymCoeff();
  give_block(node);
}

void release_last_reference(SymCoeff* node) noexcept {
  // Deep chains are walked here, not on the call stack. An Add whose second child is followed first
  // waits, with its first child still to release, in a list linked through its own (already read)
  // second-child field: releasing allocates nothing, so it cannot fail, also while a store is destroyed
  // because an allocation failed.
  SymCoeff* waiting = nullptr;
  for (;;) {
    SymCoeff* next = nullptr;
    switch (node->tag) {
      case SymTag::Const:
        free_node(node);
        break;
      case SymTag::Add:
        next = node->op_b;
        node->op_b = waiting;
        waiting = node;
        break;
      case SymTag::Scale:
        next = node->op_b;
        free_node(node);
        break;
      case SymTag::Cos:
      case SymTag::Sin:
        next = node->op_a.node;
        free_node(node);
        break;
    }
    // A single child is followed at once: chains, the common shape, never touch the list.
    if (next && next->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      node = next;
      continue;
    }
    node = nullptr;
    while (waiting) {
      SymCoeff* add = waiting;
      waiting = add->op_b;
      SymCoeff* first = add->op_a.node;
      free_node(add);
      if (first->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        node = first;
        break;
      }
    }
    if (!node) return;
  }
}

}  // namespace sym_detail

namespace {

uint32_t raise_frequency(uint32_t f) { return (f < kFrequencyMax - 1 ? f : kFrequencyMax - 1) + 1; }

/// The larger bound, a NaN side ignored (two NaN bounds give NaN).
double max_bound(double a, double b) {
  const double m = a > b ? a : b;
  return std::isnan(m) ? a : m;
}

SymCoeff* new_node(SymTag tag) {
  SymCoeff* n = sym_detail::allocate_node();
  new (n) SymCoeff;
  n->refs.store(1, std::memory_order_relaxed);
  n->tag = tag;
  n->param = 0;
  n->op_a.node = nullptr;
  n->op_b = nullptr;
  return n;
}

/// low_log2 of Scale(factor, x) with the given bound: its own bound's, or x's shifted by the factor's
/// power of two, whichever is lower. A factor above 1 makes it unknown: scales only fall on the way down
/// then, so the 32-bit scale of the truncation test can saturate only downwards, where it drops less.
int32_t scaled_low_log(double factor, double bound, int32_t child) {
  if (child == sym_detail::kLowLogUnknown) return child;
  const double g = std::fabs(factor);
  if (g == 1.0) return child;  // the node's bound is x's, and x's floor is already counted in child
  const int32_t e = sym_detail::scale_exponent(factor);
  if (e > 0) return sym_detail::kLowLogUnknown;
  const int64_t shifted = int64_t{child} + int64_t{e} * sym_detail::kLowLogSteps;
  const int32_t below =
      shifted <= sym_detail::kLowLogUnknown ? sym_detail::kLowLogUnknown : static_cast<int32_t>(shifted);
  const int32_t own = sym_detail::low_log_of_bound(bound);
  return own < below ? own : below;
}

const SymCoeff* require(const SymCoeffSlot& s) {
  if (!s) throw InternalFault("a symbolic coefficient node needs a non-null child");
  return s.get();
}

SymCoeff* mutable_node(SymCoeffSlot& s) { return const_cast<SymCoeff*>(s.release()); }

SymCoeffSlot wrap(SymTag tag, uint32_t param, SymCoeffSlot child) {
  const SymCoeff* x = require(child);
  SymCoeff* n = new_node(tag);
  n->param = param;
  n->monomials = x->monomials;
  n->bound = x->bound;
  n->min_freq = raise_frequency(x->min_freq);
  n->max_freq = raise_frequency(x->max_freq);
  n->low_log2 = x->low_log2;
  n->op_a.node = mutable_node(child);
  return SymCoeffSlot::adopt(n);
}

}  // namespace

namespace sym {

SymCoeffSlot Const(double value) {
  SymCoeff* n = new_node(SymTag::Const);
  n->monomials = 1;
  n->bound = std::fabs(value);
  n->low_log2 = sym_detail::low_log_of_bound(n->bound);
  n->min_freq = n->max_freq = 0;
  n->op_a.number = value;
  return SymCoeffSlot::adopt(n);
}

SymCoeffSlot Add(SymCoeffSlot first, SymCoeffSlot second) {
  const SymCoeff* a = require(first);
  const SymCoeff* b = require(second);
  SymCoeff* n = new_node(SymTag::Add);
  n->monomials = saturating_add(a->monomials, b->monomials);
  n->bound = max_bound(a->bound, b->bound);
  n->min_freq = a->min_freq < b->min_freq ? a->min_freq : b->min_freq;
  n->max_freq = a->max_freq > b->max_freq ? a->max_freq : b->max_freq;
  // The Add's own bound is one of its children's, so it never lowers the minimum.
  n->low_log2 = a->low_log2 < b->low_log2 ? a->low_log2 : b->low_log2;
  n->op_a.node = mutable_node(first);
  n->op_b = mutable_node(second);
  return SymCoeffSlot::adopt(n);
}

SymCoeffSlot Scale(double factor, SymCoeffSlot child) {
  const SymCoeff* x = require(child);
  SymCoeff* n = new_node(SymTag::Scale);
  n->monomials = x->monomials;
  n->bound = std::fabs(factor) * x->bound;
  n->min_freq = x->min_freq;
  n->max_freq = x->max_freq;
  n->low_log2 = scaled_low_log(factor, n->bound, x->low_log2);
  n->op_a.number = factor;
  n->op_b = mutable_node(child);
  return SymCoeffSlot::adopt(n);
}

SymCoeffSlot Cos(uint32_t param, SymCoeffSlot child) { return wrap(SymTag::Cos, param, std::move(child)); }
SymCoeffSlot Sin(uint32_t param, SymCoeffSlot child) { return wrap(SymTag::Sin, param, std::move(child)); }

SymCoeffSlot make(SymTag tag, uint32_t param, double number, SymCoeffSlot a, SymCoeffSlot b) {
  switch (tag) {
    case SymTag::Const:
      return Const(number);
    case SymTag::Add:
      return Add(std::move(a), std::move(b));
    case SymTag::Scale:
      return Scale(number, std::move(a));
    case SymTag::Cos:
      return Cos(param, std::move(a));
    case SymTag::Sin:
      return Sin(param, std::move(a));
  }
  throw InternalFault("unknown symbolic coefficient tag");
}

}  // namespace sym

SymCoeffSlot rotate_coeff(SymCoeffSlot& slot, const GateAngle& angle, double re, double im) {
  if (!slot) return {};
  if (angle.is_param()) return split_coeff(slot, angle, 0.0, 0.0, re, im);
  return split_coeff(slot, angle, std::cos(angle.angle), std::sin(angle.angle), re, im);
}

SymCoeffSlot split_coeff(SymCoeffSlot& slot, const GateAngle& angle, double cosine, double sine, double re,
                         double im) {
  SymCoeffSlot x = slot.take();
  if (!x) return {};
  SymCoeffSlot shared = x;
  if (!angle.is_param()) {
    // The real part of (re + i·im)·(i·sin t).
    const double f = re * 0.0 - im * sine;
    slot = sym::Scale(cosine, std::move(x));
    return sym::Scale(f, std::move(shared));
  }
  slot = sym::Cos(angle.index, std::move(x));
  SymCoeffSlot sine_part = sym::Sin(angle.index, std::move(shared));
  const double f = re * 0.0 - im;
  if (f == 1.0) return sine_part;
  return sym::Scale(f, std::move(sine_part));
}

u128 count_monomials(std::span<const SymCoeffSlot> slots) {
  auto sum = [&](size_t begin, size_t end, u128 acc) {
    for (size_t i = begin; i < end; ++i)
      if (slots[i]) acc = saturating_add(acc, slots[i]->monomials);
    return acc;
  };
  if (slots.size() <= kSerialRows) return sum(0, slots.size(), 0);
  return tasks::parallel_reduce(
      tbb::blocked_range<size_t>(0, slots.size(), 256), u128{0},
      [&](const tbb::blocked_range<size_t>& r, u128 acc) { return sum(r.begin(), r.end(), acc); },
      [](u128 a, u128 b) { return saturating_add(a, b); });
}

}  // namespace velkor
