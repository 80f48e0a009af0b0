#include <absl/container/inlined_vector.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <cmath>
#include <mutex>
#include <new>
#include <vector>

#include "core/src/fault.h"
#include "core/src/parallel.h"
#include "surrogate/src/symcoeff.h"

namespace velkor {

namespace sym_detail {

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Sanitized builds give every node its own block, so that a use after release or a leaked node is
// reported at the node itself instead of hiding inside a recycled block.
SymCoeff* take_block() {
  return static_cast<SymCoeff*>(::operator new (sizeof(SymCoeff), std::align_val_t{64}));
}
void give_block(SymCoeff* node) { ::operator delete (node, std::align_val_t{64}); }
#else
// The kernels make and drop millions of nodes on every worker, and a general allocator costs several
// times the kernel's own work per node (measured in bench/surrogate_bench.cc). Each thread keeps a free
// list of 64-byte blocks carved from large slabs; a thread whose list grows long (it frees more than it
// allocates, as happens when another thread made the nodes) hands batches to a shared depot, from which
// a thread that runs dry takes them back before carving a new slab. Slabs are kept for the process's
// life and reused by later runs.
struct FreeBlock {
  FreeBlock* next;
};

constexpr size_t kSlabBytes = size_t{1} << 20;
constexpr size_t kBatch = 4096;

class Depot {
 public:
  struct Batch {
    FreeBlock* head;
    size_t count;
  };
  void put(Batch batch) {
    std::lock_guard<std::mutex> lock(mutex_);
    batches_.push_back(batch);
  }
  Batch take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (batches_.empty()) return {nullptr, 0};
    Batch b = batches_.back();
    batches_.pop_back();
    return b;
  }
  /// A fresh slab of kSlabBytes, kept reachable for the process's life.
  char* new_slab() {
    void* p = ::operator new (kSlabBytes, std::align_val_t{64});
    std::lock_guard<std::mutex> lock(mutex_);
    slabs_.push_back(p);
    return static_cast<char*>(p);
  }

 private:
  std::mutex mutex_;
  std::vector<Batch> batches_;
  std::vector<void*> slabs_;
};

Depot& depot() {
  static Depot* d = new Depot;  // never destroyed: threads may release nodes during process exit
  return *d;
}

/// One thread's free list. Trivially destructible, so that nodes released while the thread's other
/// thread-local objects are being destroyed still find it.
struct ThreadCache {
  FreeBlock* free = nullptr;
  size_t count = 0;
  bool flusher_armed = false;
};

thread_local ThreadCache cache;

/// Pops the first `n` blocks of the list as one batch (the list holds at least n).
Depot::Batch cut_batch(ThreadCache& c, size_t n) {
  FreeBlock* batch = c.free;
  FreeBlock* last = c.free;
  for (size_t i = 1; i < n; ++i) last = last->next;
  c.free = last->next;
  last->next = nullptr;
  c.count -= n;
  return {batch, n};
}

/// Returns a finished thread's free blocks to the depot.
struct CacheFlusher {
  ~CacheFlusher() {
    while (cache.count > 0) depot().put(cut_batch(cache, cache.count < kBatch ? cache.count : kBatch));
  }
};

thread_local CacheFlusher flusher;

void refill(ThreadCache& c) {
  if (!c.flusher_armed) {
    c.flusher_armed = true;
    (void)&flusher;  // constructs the thread's flusher, whose destructor runs at thread exit
  }
  if (const Depot::Batch batch = depot().take(); batch.head) {
    c.free = batch.head;
    c.count = batch.count;
    return;
  }
  char* slab = depot().new_slab();
  const size_t n = kSlabBytes / sizeof(SymCoeff);
  for (size_t i = n; i-- > 0;) {
    FreeBlock* b = reinterpret_cast<FreeBlock*>(slab + i * sizeof(SymCoeff));
    b->next = c.free;
    c.free = b;
  }
  c.count = n;
}

SymCoeff* take_block() {
  ThreadCache& c = cache;
  if (!c.free) refill(c);
  FreeBlock* b = c.free;
  c.free = b->next;
  --c.count;
  return reinterpret_cast<SymCoeff*>(b);
}

void give_block(SymCoeff* node) {
  ThreadCache& c = cache;
  FreeBlock* b = reinterpret_cast<FreeBlock*>(node);
  b->next = c.free;
  c.free = b;
  // A thread that frees more than it allocates hands batches on instead of hoarding them.
  if (++c.count >= 2 * kBatch) depot().put(cut_batch(c, kBatch));
}
#endif

}  // namespace

SymCoeff* allocate_node() { return take_block(); }

void free_node(SymCoeff* node) {
  node->~SymCoeff();
  give_block(node);
}

void release_last_reference(SymCoeff* node) {
  // Children whose last reference a freed node held; deep chains are walked here, not on the call stack.
  absl::InlinedVector<SymCoeff*, 32> pending;
  for (;;) {
    SymCoeff* next = nullptr;
    switch (node->tag) {
      case SymTag::Const:
        break;
      case SymTag::Add:
        pending.push_back(node->op_a.node);
        next = node->op_b;
        break;
      case SymTag::Scale:
        next = node->op_b;
        break;
      case SymTag::Cos:
      case SymTag::Sin:
        next = node->op_a.node;
        break;
    }
    free_node(node);
    // A single child is followed at once: chains, the common shape, never touch the stack.
    if (next && next->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      node = next;
      continue;
    }
    node = nullptr;
    while (!pending.empty()) {
      SymCoeff* r = pending.back();
      pending.pop_back();
      if (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        node = r;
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
  n->op_a.node = mutable_node(child);
  return SymCoeffSlot::adopt(n);
}

}  // namespace

namespace sym {

SymCoeffSlot Const(double value) {
  SymCoeff* n = new_node(SymTag::Const);
  n->monomials = 1;
  n->bound = std::fabs(value);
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
  SymCoeffSlot x = slot.take();
  if (!x) return {};
  if (!angle.is_param()) {
    const double c = std::cos(angle.angle), s = std::sin(angle.angle);
    // The real part of (re + i·im)·(i·s).
    const double f = re * 0.0 - im * s;
    SymCoeffSlot shared = x;
    slot = sym::Scale(c, std::move(x));
    return sym::Scale(f, std::move(shared));
  }
  SymCoeffSlot shared = x;
  slot = sym::Cos(angle.index, std::move(x));
  SymCoeffSlot sine = sym::Sin(angle.index, std::move(shared));
  const double f = re * 0.0 - im;
  if (f == 1.0) return sine;
  return sym::Scale(f, std::move(sine));
}

u128 count_monomials(std::span<const SymCoeffSlot> slots) {
  auto sum = [&](size_t begin, size_t end, u128 acc) {
    for (size_t i = begin; i < end; ++i)
      if (slots[i]) acc = saturating_add(acc, slots[i]->monomials);
    return acc;
  };
  if (slots.size() <= kSerialRows) return sum(0, slots.size(), 0);
  return tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, slots.size(), 256), u128{0},
      [&](const tbb::blocked_range<size_t>& r, u128 acc) { return sum(r.begin(), r.end(), acc); },
      [](u128 a, u128 b) { return saturating_add(a, b); });
}

}  // namespace velkor
