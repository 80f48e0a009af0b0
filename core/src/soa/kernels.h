// The parallel kernels that rewrite a TermStore: rotation gates, Clifford tables, noise damping and the
// expectation value. One set of templates over the term kind and the coefficient type, dispatched once
// per call on the row width.
//
// Execution rules of every kernel: an empty store is no work; up to 511 rows a kernel runs on the
// calling thread in row order; from 512 rows on it runs in the current pool (the caller enters the
// pool). Results are bit-identical for every thread count.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/partitioner.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/src/damping_table.h"
#include "core/src/fault.h"
#include "core/src/kinds.h"
#include "core/src/parallel.h"
#include "core/src/plugins.h"
#include "core/src/soa/gate_plan.h"
#include "core/src/soa/rows.h"
#include "core/src/soa/store.h"
#include "core/src/tasks.h"

namespace velkor {

namespace kernel_detail {

/// Chunk size of the in-place replacement pass, whose chunks each report whether they replaced a row.
/// A few chunks per thread balance the load; rows of `row_bytes` bytes that are not worth splitting are
/// one chunk.
inline uint64_t replace_chunk(uint64_t n, uint64_t row_bytes) {
  if (!worth_splitting(n, row_bytes)) return n;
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

/// `anti ? scaled : old`, without a branch: the choice is unpredictable from row to row.
template <NumericCoeff Coeff>
inline Coeff select_coeff(bool anti, Coeff scaled, Coeff old) {
  using Bits = std::conditional_t<sizeof(Coeff) == 8, uint64_t, uint32_t>;
  const Bits mask = static_cast<Bits>(0) - static_cast<Bits>(anti);
  return std::bit_cast<Coeff>((std::bit_cast<Bits>(scaled) & mask) | (std::bit_cast<Bits>(old) & ~mask));
}

/// What a rotation does to numeric coefficients: products in the coefficient type, with sin a and cos a
/// rounded to it. The kernels' row loops call these hooks wherever a coefficient changes, so that other
/// coefficient types (symbolic ones) run the same row mechanics with their own rule.
///   table_factor / apply_table: a table entry's factor, and c ← factor · c;
///   scale_if:  negligible sine, c ← cos a · c for an anticommuting row;
///   replace:   negligible cosine, c ← sign · sin a · c for an anticommuting row replaced in place;
///   split:     an anticommuting row's own coefficient and its appended product's;
///   prefetch:  the coefficient of a row some splits ahead of the loop, for rules that follow it to
///              memory.
/// `sign` is −im(i^k) of the product's phase.
template <NumericCoeff Coeff>
struct NumericRotation {
  Coeff sine;
  Coeff cosine;

  using TableFactor = Coeff;
  static Coeff table_factor(double f) { return static_cast<Coeff>(f); }
  static void apply_table(Coeff& c, Coeff factor) { c = factor * c; }
  void scale_if(bool anti, Coeff& c) const { c = select_coeff(anti, cosine * c, c); }
  void replace(Coeff& c, double sign) const { c = static_cast<Coeff>(sign) * (sine * c); }
  void split(Coeff& kept, Coeff& added, double sign) const {
    const Coeff old = kept;
    added = static_cast<Coeff>(sign) * (sine * old);
    kept = cosine * old;
  }
  static void prefetch(const Coeff&) {}
};

/// How many splits ahead the append loop announces a coefficient to its rule.
inline constexpr uint64_t kCoeffLookahead = 16;

/// Rewrites word `plan.word` of every row through the plan's local map and scales the coefficient.
template <size_t kW, TermKind Kind, typename Coeff, typename Rule>
void table_rows(TermStore<Kind, Coeff>& store, const GatePlan& plan, const Rule& rule) {
  const size_t w = kW ? kW : store.words_per_term();
  const uint64_t n = store.len();
  if (plan.word >= w) throw InternalFault("index out of bounds: table word beyond words_per_term");
  struct Entry {
    uint64_t x, z;
    typename Rule::TableFactor factor;
  };
  Entry entries[16];
  for (size_t e = 0; e < 16; ++e)
    entries[e] = Entry{plan.entries[e].x, plan.entries[e].z, rule.table_factor(plan.entries[e].factor)};
  const uint64_t keep = ~plan.mask;
  const unsigned s1 = plan.s1, s2 = plan.s2;
  const bool two = plan.n_sites == 2;
  uint64_t* x = store.x.data() + plan.word;
  uint64_t* z = store.z.data() + plan.word;
  Coeff* c = store.coeffs.data();
  for_row_ranges(n, store.row_bytes(), [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
      const uint64_t xw = x[i * w], zw = z[i * w];
      uint64_t idx = ((xw >> s1) & 1) | (((zw >> s1) & 1) << 1);
      if (two) idx |= (((xw >> s2) & 1) << 2) | (((zw >> s2) & 1) << 3);
      const Entry& e = entries[idx];
      x[i * w] = (xw & keep) | e.x;
      z[i * w] = (zw & keep) | e.z;
      rule.apply_table(c[i], e.factor);
    }
  });
}

/// Which words of a row a commutation test reads (see `RotationRows::with_reads`).
enum class WordReads { kBoth, kX, kZ };

/// The per-row operations of one rotation. kLocal: the generator lies in one word, so commutation and
/// product touch that word only. Holds the gate data by value: the row loops copy it into locals, which
/// the stores into the columns cannot alias, so it stays in registers.
template <TermKind Kind, size_t kW, bool kLocal>
struct RotationRows {
  const uint64_t* gx;
  const uint64_t* gz;
  size_t w;
  size_t lw;
  uint64_t lx, lz;

  size_t width() const { return kW ? kW : w; }

  /// f(reads) with the words `anticommutes<reads>` must read for this generator: a local generator
  /// word without z bits needs only the row's z word, one without x bits only its x word, so a scan
  /// streams one column instead of two.
  template <typename F>
  decltype(auto) with_reads(F&& f) const {
    if constexpr (kLocal) {
      if (lz == 0) return f(std::integral_constant<WordReads, WordReads::kZ>{});
      if (lx == 0) return f(std::integral_constant<WordReads, WordReads::kX>{});
    }
    return f(std::integral_constant<WordReads, WordReads::kBoth>{});
  }

  template <WordReads kReads = WordReads::kBoth>
  bool anticommutes(const uint64_t* xr, const uint64_t* zr) const {
    if constexpr (kLocal) {
      const uint64_t px = kReads == WordReads::kZ ? 0 : xr[lw];
      const uint64_t pz = kReads == WordReads::kX ? 0 : zr[lw];
      return !Kind::commutes_at_word(px, pz, lx, lz);
    } else {
      const size_t n = width();
      return !Kind::commutes(std::span<const uint64_t>(xr, n), std::span<const uint64_t>(zr, n),
                             std::span<const uint64_t>(gx, n), std::span<const uint64_t>(gz, n));
    }
  }

  /// Writes the product rows N of G·P = i^k·N to (xd, zd), which must not overlap (xr, zr); returns
  /// −im(i^k).
  double product_into(const uint64_t* xr, const uint64_t* zr, uint64_t* xd, uint64_t* zd) const {
    const size_t n = width();
    if constexpr (kLocal) {
      copy_row<kW>(xd, xr, n);
      copy_row<kW>(zd, zr, n);
      return -Kind::product_at_word(xr[lw], zr[lw], lx, lz, xd[lw], zd[lw]).im;
    } else {
      return -Kind::product(std::span<const uint64_t>(xr, n), std::span<const uint64_t>(zr, n),
                            std::span<const uint64_t>(gx, n), std::span<const uint64_t>(gz, n),
                            std::span<uint64_t>(xd, n), std::span<uint64_t>(zd, n))
                  .im;
    }
  }
};

/// Scratch rows for full-row products: on the stack for the common widths, one buffer per task
/// otherwise.
template <size_t kW>
struct ScratchRows {
  uint64_t fixed[2 * (kW ? kW : 1)];
  std::vector<uint64_t> wide;
  explicit ScratchRows(size_t w) {
    if constexpr (kW == 0) wide.assign(2 * w, 0);
  }
  uint64_t* x() { return kW ? fixed : wide.data(); }
  uint64_t* z(size_t w) { return kW ? fixed + kW : wide.data() + w; }
};

/// How the append pass cuts a store into blocks: rows of about kAppendBlockBytes, so that a core's
/// cache holds two blocks (one kept for its second walk while the next is listed) and their products,
/// and at least four blocks a thread when the pool splits the pass. Blocks start at multiples of
/// `align` rows (a power of two up to 64).
class AppendBlocks {
 public:
  static constexpr uint64_t kAppendBlockBytes = uint64_t{192} << 10;
  /// Rows of a block are listed by their 16-bit place in it.
  static constexpr uint64_t kMaxRows = 8192;

  AppendBlocks(uint64_t n, uint64_t row_bytes, uint64_t align = 1)
      : n_(n), parallel_(worth_splitting(n, row_bytes)) {
    rows_ = std::clamp<uint64_t>(kAppendBlockBytes / row_bytes, 64, kMaxRows);
    if (parallel_) {
      const uint64_t pieces = uint64_t{4} * current_concurrency();
      rows_ = std::min(rows_, std::max<uint64_t>(256, (n + pieces - 1) / pieces));
    }
    rows_ = (rows_ + align - 1) & ~(align - 1);
    count_ = (n + rows_ - 1) / rows_;
    if (count_ < 2) parallel_ = false;
  }
  uint64_t count() const { return count_; }
  uint64_t begin(uint64_t k) const { return k * rows_; }
  uint64_t end(uint64_t k) const { return std::min(n_, (k + 1) * rows_); }
  bool parallel() const { return parallel_; }

 private:
  uint64_t n_;
  uint64_t rows_;
  uint64_t count_;
  bool parallel_;
};

/// body(k, rows) for every block k of `ks`, over the pool when `parallel` and there are several; `rows` is
/// room for one block's list, the task's own.
template <typename Body>
void for_each_of(const std::vector<uint64_t>& ks, bool parallel, Body&& body) {
  if (!parallel || ks.size() < 2) {
    uint16_t rows[AppendBlocks::kMaxRows];
    for (uint64_t k : ks) body(k, rows);
    return;
  }
  tasks::parallel_for(tbb::blocked_range<size_t>(0, ks.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
    uint16_t rows[AppendBlocks::kMaxRows];
    for (size_t j = r.begin(); j < r.end(); ++j) body(ks[j], rows);
  });
}

/// One pause of a spinning wait.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

/// Where the blocks of an append pass put their new rows: ends[k] is the count of blocks 0 … k (so
/// ends.back() is the total), and written[k] says whether block k's rows were written.
struct BlockScan {
  std::vector<uint64_t> ends;
  std::vector<uint8_t> written;
  uint64_t start(uint64_t k) const { return k ? ends[k - 1] : 0; }
};

/// `scan_blocks_in_order` (below) on the calling thread: every block listed and written in turn.
template <typename List, typename Write>
BlockScan scan_blocks_serially(uint64_t m, uint64_t room, const List& list, const Write& write) {
  BlockScan scan{std::vector<uint64_t>(m, 0), std::vector<uint8_t>(m, 0)};
  uint16_t rows[AppendBlocks::kMaxRows];
  uint64_t start = 0;
  for (uint64_t k = 0; k < m; ++k) {
    const uint64_t count = list(k, rows);
    if (start + count <= room) {
      write(k, start, rows, count);
      scan.written[k] = 1;
    }
    start += count;
    scan.ends[k] = start;
  }
  return scan;
}

/// The shared state of a parallel `scan_blocks_in_order` over m blocks, and the loop each of its
/// workers runs (`work`).
template <typename List, typename Write>
class OrderedBlockScan {
 public:
  OrderedBlockScan(uint64_t m, uint64_t room, const List& list, const Write& write)
      : m_(m),
        room_(room),
        list_(list),
        write_(write),
        scan_{std::vector<uint64_t>(m, 0), std::vector<uint8_t>(m, 0)},
        published_(m),
        counts_(m, 0) {}

  /// One worker: claims blocks in order, lists each and finishes it once its start is known.
  void work() {
    // A block whose start is not known when it has been listed waits while the worker lists its next
    // one, instead of the worker waiting idle.
    uint16_t rows_a[AppendBlocks::kMaxRows], rows_b[AppendBlocks::kMaxRows], spare[AppendBlocks::kMaxRows];
    std::optional<Listed> pending;
    for (;;) {
      const uint64_t k = next_.fetch_add(1, std::memory_order_relaxed);
      std::optional<Listed> fresh;
      if (k < m_) {
        uint16_t* const rows = pending && pending->rows == rows_a ? rows_b : rows_a;
        const Clock::time_point claimed = Clock::now();
        const uint64_t count = list_(k, rows);
        counts_[k] = count;
        published_[k].store(count << 2 | kCount, std::memory_order_release);
        fresh = Listed{k, count, Clock::now() - claimed, rows};
      }
      if (pending) {
        uint64_t start = 0;
        const Clock::time_point deadline = Clock::now() + std::max(pending->took, kMinWait);
        find_start(pending->k, deadline, start, spare);
        finish(*pending, start);
        pending.reset();
      }
      if (!fresh) return;
      uint64_t start = 0;
      if (find_start(fresh->k, Clock::time_point::min(), start, nullptr)) {
        finish(*fresh, start);
      } else {
        pending = fresh;
      }
    }
  }

  /// The scan, once every worker is done.
  BlockScan take() {
    uint64_t end = 0;
    for (uint64_t k = 0; k < m_; ++k) {
      end += counts_[k];
      scan_.ends[k] = end;
    }
    return std::move(scan_);
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Per block: 0 while nothing is known, count << 2 | kCount, or end << 2 | kEnd.
  static constexpr uint64_t kCount = 1, kEnd = 2;
  static constexpr Clock::duration kMinWait = std::chrono::microseconds(2);

  struct Listed {
    uint64_t k;
    uint64_t count;
    Clock::duration took;
    uint16_t* rows;
  };

  /// Block k's start from the counts published before it, back to a block that published its end. A
  /// block on the way still unpublished at `deadline` is listed into `spare` and its count published
  /// here (its own worker publishes the same count later); without `spare` the lookup returns false.
  bool find_start(uint64_t k, Clock::time_point deadline, uint64_t& start, uint16_t* spare) {
    start = 0;
    for (uint64_t j = k; j-- > 0;) {
      uint64_t v = published_[j].load(std::memory_order_acquire);
      for (uint64_t spins = 0; v == 0; ++spins) {
        if (spins % 64 == 0 && Clock::now() >= deadline) {
          if (!spare) return false;
          const uint64_t mine = list_(j, spare) << 2 | kCount;
          v = 0;
          if (published_[j].compare_exchange_strong(v, mine, std::memory_order_acq_rel)) v = mine;
          break;
        }
        spin_pause();
        v = published_[j].load(std::memory_order_acquire);
      }
      start += v >> 2;
      if ((v & 3) == kEnd) return true;
    }
    return true;
  }

  void finish(const Listed& b, uint64_t start) {
    published_[b.k].store((start + b.count) << 2 | kEnd, std::memory_order_release);
    if (start + b.count <= room_) {
      write_(b.k, start, b.rows, b.count);
      scan_.written[b.k] = 1;
    }
  }

  const uint64_t m_;
  const uint64_t room_;
  const List& list_;
  const Write& write_;
  BlockScan scan_;
  std::vector<std::atomic<uint64_t>> published_;
  std::vector<uint64_t> counts_;
  std::atomic<uint64_t> next_{0};
};

/// The counted appends of a pass over blocks: list(k, rows) lists block k's rows that add a new row and
/// returns how many (it may be called more than once for a block, from any worker); write(k, start,
/// rows, count) writes their new rows from place `start`, the count of all blocks before k, once per
/// block. Blocks whose rows would end beyond `room` are left unwritten for the caller.
///
/// In parallel, workers claim blocks in increasing order. A block, once listed, publishes its count and
/// looks back for its start: the counts of the blocks before it, back to one that published its end.
/// A block that knows its start publishes its end and writes its rows while they are still in the
/// core's cache. One whose start is not known yet (a block before it is still being listed) is kept
/// while its worker lists the next block, then looked up again, waiting at most about as long as its
/// own listing took for the blocks before it: one still unpublished then (its worker was descheduled,
/// say) is listed by the waiting worker, which publishes its count in its place, so that no block
/// waits for a stalled worker longer than one listing and the blocks behind pass it without waiting.
/// Nothing waits for a block not yet claimed, so every pass ends.
template <typename List, typename Write>
BlockScan scan_blocks_in_order(const AppendBlocks& blocks, uint64_t room, const List& list,
                               const Write& write) {
  const uint64_t m = blocks.count();
  if (!blocks.parallel()) return scan_blocks_serially(m, room, list, write);
  OrderedBlockScan<List, Write> scan(m, room, list, write);
  const uint64_t workers = std::min<uint64_t>(m, current_concurrency());
  tasks::parallel_for(
      tbb::blocked_range<uint64_t>(0, workers, 1), [&](const tbb::blocked_range<uint64_t>&) { scan.work(); },
      tbb::simple_partitioner());
  return scan.take();
}

/// Lists the rows of [begin, end) that anticommute with the generator, by their place from `begin`
/// (without a branch per row: every place is written, only an anticommuting row advances the list);
/// returns how many.
template <TermKind Kind, size_t kW, bool kLocal>
uint64_t list_anticommuting(const RotationRows<Kind, kW, kLocal> ops, const uint64_t* const xs,
                            const uint64_t* const zs, uint64_t begin, uint64_t end, uint16_t* const rows) {
  const auto o = ops;
  const size_t rw = o.width();
  return o.with_reads([&](auto reads) {
    uint64_t count = 0;
    for (uint64_t i = begin; i < end; ++i) {
      rows[count] = static_cast<uint16_t>(i - begin);
      count += o.template anticommutes<reads()>(xs + i * rw, zs + i * rw);
    }
    return count;
  });
}

/// Replaces every row of [begin, end) that anticommutes with the generator by its product, in place
/// (a rotation with a negligible cosine); returns how many it replaced. The rows are listed first, a
/// block at a time, so that the loop that rewrites them has no branch on the row's commutation.
template <TermKind Kind, size_t kW, bool kLocal, typename Coeff, typename Rule>
uint64_t replace_rows(const RotationRows<Kind, kW, kLocal> ops, const Rule rule, uint64_t* const xs,
                      uint64_t* const zs, Coeff* const coeffs, uint64_t begin, uint64_t end) {
  const auto o = ops;
  const auto r = rule;
  const size_t rw = o.width();
  ScratchRows<kW> scratch(rw);
  uint64_t* const sx = scratch.x();
  uint64_t* const sz = scratch.z(rw);
  uint16_t rows[AppendBlocks::kMaxRows];
  uint64_t count = 0;
  for (uint64_t b = begin; b < end; b += AppendBlocks::kMaxRows) {
    const uint64_t listed = list_anticommuting(o, xs, zs, b, std::min(end, b + AppendBlocks::kMaxRows), rows);
    for (uint64_t j = 0; j < listed; ++j) {
      const uint64_t i = b + rows[j];
      uint64_t* xr = xs + i * rw;
      uint64_t* zr = zs + i * rw;
      double sign;
      if constexpr (kLocal) {
        // Only the generator's word changes.
        uint64_t nx, nz;
        sign = -Kind::product_at_word(xr[o.lw], zr[o.lw], o.lx, o.lz, nx, nz).im;
        xr[o.lw] = nx;
        zr[o.lw] = nz;
      } else {
        sign = o.product_into(xr, zr, sx, sz);
        copy_row<kW>(xr, sx, rw);
        copy_row<kW>(zr, sz, rw);
      }
      r.replace(coeffs[i], sign);
    }
    count += listed;
  }
  return count;
}

/// Writes the products of the listed rows of the block that starts at row `begin` to rows d, d + 1, …,
/// in the list's order, and splits their coefficients.
template <TermKind Kind, size_t kW, bool kLocal, typename Coeff, typename Rule>
void append_products(const RotationRows<Kind, kW, kLocal> ops, const Rule rule, uint64_t* const xs,
                     uint64_t* const zs, Coeff* const coeffs, uint64_t begin, const uint16_t* const rows,
                     uint64_t count, uint64_t d) {
  const auto o = ops;
  const auto r = rule;
  const size_t rw = o.width();
  for (uint64_t j = 0; j < count; ++j, ++d) {
    if (j + kCoeffLookahead < count) r.prefetch(coeffs[begin + rows[j + kCoeffLookahead]]);
    const uint64_t i = begin + rows[j];
    r.split(coeffs[i], coeffs[d], o.product_into(xs + i * rw, zs + i * rw, xs + d * rw, zs + d * rw));
  }
}

/// The row work of a rotation: with a negligible sine, scaling only; with a negligible cosine, in-place
/// replacement; otherwise scaling and appending. `rule` says what happens to the coefficients.
template <TermKind Kind, size_t kW, bool kLocal, typename Coeff, typename Rule>
uint64_t rotate_rows(TermStore<Kind, Coeff>& store, const RotationRows<Kind, kW, kLocal> ops, const Rule rule,
                     bool sine_negligible, bool cos_negligible) {
  const uint64_t n = store.len();

  // Sine negligible: only the anticommuting coefficients change, by cos a (about −1).
  if (sine_negligible) {
    uint64_t* const x = store.x.data();
    uint64_t* const z = store.z.data();
    Coeff* const c = store.coeffs.data();
    for_row_ranges(n, store.row_bytes(), [ops, x, z, c, rule](uint64_t begin, uint64_t end) {
      const auto o = ops;
      const auto r = rule;
      uint64_t* const xs = x;
      uint64_t* const zs = z;
      Coeff* const coeffs = c;
      const size_t rw = o.width();
      o.with_reads([&](auto reads) {
        for (uint64_t i = begin; i < end; ++i)
          r.scale_if(o.template anticommutes<reads()>(xs + i * rw, zs + i * rw), coeffs[i]);
      });
    });
    return 0;
  }

  const uint64_t chunk = replace_chunk(n, store.row_bytes());
  const uint64_t n_chunks = (n + chunk - 1) / chunk;

  // Cosine negligible: every anticommuting row is replaced by its product, in place.
  if (cos_negligible) {
    uint64_t* const x = store.x.data();
    uint64_t* const z = store.z.data();
    Coeff* const c = store.coeffs.data();
    std::vector<uint64_t> replaced(n_chunks, 0);
    uint64_t* const replaced_out = replaced.data();
    for_each_chunk(n, chunk, [ops, x, z, c, rule, replaced_out](uint64_t k, uint64_t begin, uint64_t end) {
      replaced_out[k] = replace_rows(ops, rule, x, z, c, begin, end);
    });
    for (uint64_t r : replaced)
      if (r) {
        store.set_map_len(0);
        break;
      }
    return 0;
  }

  // Append: blocks of rows that stay in a core's cache, each walked twice (its anticommuting rows
  // listed, then their products written after the blocks before it), so the store is read from memory
  // once.
  const uint64_t room = store.capacity() - n;
  uint64_t* const x = store.x.data();
  uint64_t* const z = store.z.data();
  Coeff* const c = store.coeffs.data();
  const AppendBlocks blocks(n, store.row_bytes());
  auto list = [ops, x, z, &blocks](uint64_t k, uint16_t* rows) {
    return list_anticommuting(ops, x, z, blocks.begin(k), blocks.end(k), rows);
  };
  auto write = [ops, rule, x, z, c, n, &blocks](uint64_t k, uint64_t start, const uint16_t* rows,
                                                uint64_t count) {
    append_products(ops, rule, x, z, c, blocks.begin(k), rows, count, n + start);
  };
  const BlockScan scan = scan_blocks_in_order(blocks, room, list, write);
  const uint64_t added = scan.ends.back();
  if (added == 0) return 0;
  // Blocks left unwritten (their rows did not fit in the store's capacity) are listed and written
  // again, after the columns have grown.
  std::vector<uint64_t> pending;
  for (uint64_t k = 0; k < blocks.count(); ++k)
    if (!scan.written[k] && scan.ends[k] != scan.start(k)) pending.push_back(k);
  if (!pending.empty()) {
    store.reserve_rows(n + added);
    uint64_t* const gx = store.x.data();
    uint64_t* const gz = store.z.data();
    Coeff* const gc = store.coeffs.data();
    for_each_of(pending, blocks.parallel(), [&](uint64_t k, uint16_t* rows) {
      const uint64_t count = list_anticommuting(ops, gx, gz, blocks.begin(k), blocks.end(k), rows);
      append_products(ops, rule, gx, gz, gc, blocks.begin(k), rows, count, n + scan.start(k));
    });
  }
  store.set_len(n + added);
  return added;
}

/// A rotation's row work after the caller's skip test: the one-qubit table, or the flags and rewrites
/// of `rotate_rows`. `angle` is read only by the table (for kinds with local words).
template <TermKind Kind, size_t kW, typename Coeff, typename Rule>
uint64_t rotate(TermStore<Kind, Coeff>& store, std::span<const uint64_t> gx, std::span<const uint64_t> gz,
                double angle, bool sine_negligible, bool cos_negligible, const Rule& rule) {
  const size_t w = kW ? kW : store.words_per_term();
  const std::optional<LocalWord> local = Kind::local_word(gx, gz);
  const uint32_t gen_weight = Kind::weight(gx, gz, store.n_sites());

  if constexpr (Kind::kHasLocalWords) {
    if (local) {
      // One qubit and a negligible cosine: a 4-entry table over every row, no flags and no growth.
      if (gen_weight == 1 && cos_negligible) {
        const uint64_t sites = local->row0 | local->row1;
        const PlanGate gate{gx, gz, angle};
        GatePlan plan;
        build_clifford_table<Kind>({&gate, 1}, local->index, sites & (~sites + 1), plan);
        table_rows<kW>(store, plan, rule);
        store.set_map_len(0);
        return 0;
      }
      const RotationRows<Kind, kW, true> ops{gx.data(), gz.data(), w, local->index, local->row0, local->row1};
      return rotate_rows(store, ops, rule, sine_negligible, cos_negligible);
    }
  }
  const RotationRows<Kind, kW, false> ops{gx.data(), gz.data(), w, 0, 0, 0};
  return rotate_rows(store, ops, rule, sine_negligible, cos_negligible);
}

}  // namespace kernel_detail

/// Applies the rotation exp(−i·a·G/2) to every term P in the Heisenberg picture: a term that commutes
/// with G is unchanged; one that anticommutes becomes cos(a)·P + i·sin(a)·G·P, that is the row scaled by
/// cos a and a new row G·P/i^k = N with coefficient −im(i^k)·sin(a)·c appended after the existing rows,
/// in the order of their source rows. `cos_negligible` is |cos a| < kNegligible, decided by the caller.
/// Returns the number of rows appended.
///
/// Special cases: no rotation (|sin a| and |cos a − 1| negligible) changes nothing; a negligible sine
/// only scales the anticommuting coefficients by cos a; a negligible cosine replaces the anticommuting
/// rows in place (and a one-qubit generator of a kind with local words rewrites every row through a
/// 4-entry table). In-place rewrites set `map_len` to 0.
template <TermKind Kind, NumericCoeff Coeff>
uint64_t apply_rotation(TermStore<Kind, Coeff>& store, std::span<const uint64_t> gx,
                        std::span<const uint64_t> gz, double angle, bool cos_negligible) {
  if (store.len() == 0) return 0;
  const double sin_a = std::sin(angle), cos_a = std::cos(angle);
  if (std::fabs(sin_a) < kNegligible && std::fabs(cos_a - 1.0) < kNegligible) return 0;
  kernel_detail::check_generator(gx, gz, store.words_per_term());
  return dispatch_row_width(store.words_per_term(), [&](auto width) {
    const kernel_detail::NumericRotation<Coeff> rule{static_cast<Coeff>(sin_a), static_cast<Coeff>(cos_a)};
    return kernel_detail::rotate<Kind, decltype(width)::value>(
        store, gx, gz, angle, std::fabs(sin_a) < kNegligible, cos_negligible, rule);
  });
}

/// Whether `apply_in_place_rotations` takes this gate: a negligible cosine (every anticommuting row is
/// replaced in place, nothing is appended) and not the one-site case that rewrites rows through a table.
template <TermKind Kind>
bool replaces_in_place(std::span<const uint64_t> gx, std::span<const uint64_t> gz, uint64_t n_sites,
                       bool cos_negligible) {
  if (!cos_negligible) return false;
  if constexpr (Kind::kHasLocalWords) {
    if (Kind::local_word(gx, gz) && Kind::weight(gx, gz, n_sites) == 1) return false;
  }
  return true;
}

/// Applies consecutive rotations that each replace rows in place (`replaces_in_place`), in processing
/// order, exactly as `apply_rotation` one after the other would: a row's result depends on that row
/// alone, so the rows are taken in blocks that stay in a core's cache, and each block goes through
/// every gate before the next is read, instead of each gate streaming the whole store. Sets `map_len`
/// to 0 when any row was replaced.
template <TermKind Kind, NumericCoeff Coeff>
void apply_in_place_rotations(TermStore<Kind, Coeff>& store, std::span<const PlanGate> gates) {
  const uint64_t n = store.len();
  if (n == 0 || gates.empty()) return;
  const size_t w = store.words_per_term();
  for (const PlanGate& g : gates) kernel_detail::check_generator(g.x, g.z, w);
  dispatch_row_width(w, [&](auto width) {
    constexpr size_t kW = decltype(width)::value;
    using Local = kernel_detail::RotationRows<Kind, kW, true>;
    using Wide = kernel_detail::RotationRows<Kind, kW, false>;
    struct Step {
      std::optional<Local> local;
      Wide wide;
      kernel_detail::NumericRotation<Coeff> rule;
    };
    std::vector<Step> steps;
    steps.reserve(gates.size());
    for (const PlanGate& g : gates) {
      Step step{std::nullopt,
                Wide{g.x.data(), g.z.data(), w, 0, 0, 0},
                {static_cast<Coeff>(std::sin(g.angle)), static_cast<Coeff>(std::cos(g.angle))}};
      if constexpr (Kind::kHasLocalWords) {
        if (const std::optional<LocalWord> local = Kind::local_word(g.x, g.z))
          step.local = Local{g.x.data(), g.z.data(), w, local->index, local->row0, local->row1};
      }
      steps.push_back(step);
    }
    // Blocks of about 128 KiB of rows: a core's share of the cache with room for the neighbours.
    constexpr uint64_t kBlockBytes = uint64_t{1} << 17;
    const uint64_t block = std::max<uint64_t>(1024, kBlockBytes / store.row_bytes());
    const uint64_t n_blocks = (n + block - 1) / block;
    std::vector<uint8_t> replaced(n_blocks, 0);
    uint64_t* const x = store.x.data();
    uint64_t* const z = store.z.data();
    Coeff* const c = store.coeffs.data();
    kernel_detail::for_each_chunk(n, block, [&](uint64_t k, uint64_t begin, uint64_t end) {
      uint64_t count = 0;
      for (const Step& step : steps)
        count += step.local ? kernel_detail::replace_rows(*step.local, step.rule, x, z, c, begin, end)
                            : kernel_detail::replace_rows(step.wide, step.rule, x, z, c, begin, end);
      replaced[k] = count != 0;
    });
    for (uint8_t r : replaced)
      if (r) {
        store.set_map_len(0);
        break;
      }
  });
}

/// Rewrites every row through a Clifford-run plan (PlanTag::kTable): the bits of the plan's sites in its word
/// are replaced from the entry of the row's local configuration and the coefficient is multiplied by the
/// entry's factor (rounded to the coefficient type). Appends nothing; sets `map_len` to 0 unless the
/// store is empty.
template <TermKind Kind, NumericCoeff Coeff>
void apply_clifford_table(TermStore<Kind, Coeff>& store, const GatePlan& plan) {
  if (store.len() == 0) return;
  dispatch_row_width(store.words_per_term(), [&](auto width) {
    kernel_detail::table_rows<decltype(width)::value>(store, plan, kernel_detail::NumericRotation<Coeff>{});
  });
  store.set_map_len(0);
}

namespace kernel_detail {

/// c_i ← factor_of(weight_i) · c_i over every row, the factor rounded to the coefficient type.
template <TermKind Kind, NumericCoeff Coeff, typename FactorOf>
void damp_by_weight(TermStore<Kind, Coeff>& store, const FactorOf& factor_of) {
  dispatch_row_width(store.words_per_term(), [&](auto width) {
    const RowColumns<decltype(width)::value> rows(store);
    Coeff* c = store.coeffs.data();
    for_row_ranges(store.len(), [&](uint64_t begin, uint64_t end) {
      for (uint64_t i = begin; i < end; ++i) {
        const uint32_t weight = Kind::weight(rows.x_row(i), rows.z_row(i), rows.n_sites);
        c[i] = static_cast<Coeff>(factor_of(weight)) * c[i];
      }
    });
  });
}

}  // namespace kernel_detail

/// Multiplies every coefficient by table[min(weight, L − 1)], L = table.size() ≥ 1, the weight being the
/// kind's weight of the row. Rows, `len` and `map_len` are unchanged.
template <TermKind Kind, NumericCoeff Coeff>
void apply_weight_damping(TermStore<Kind, Coeff>& store, std::span<const double> table) {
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
void apply_weight_damping(TermStore<Kind, Coeff>& store, const WeightDampingTable& table) {
  if (store.len() == 0) return;
  kernel_detail::damp_by_weight<Kind>(store, [&table](uint32_t weight) { return table.factor(weight); });
}

/// Multiplies every coefficient by the factor a native noise plug-in gives for the row's weight. Rows
/// are cut into chunks of ceil(len / T) rows (one chunk up to 511 rows); each chunk first tries the
/// plug-in's batch entry point and, when it is absent or returns non-zero, asks for one factor per row.
template <TermKind Kind, NumericCoeff Coeff>
void apply_native_noise_damping(TermStore<Kind, Coeff>& store, const NativeNoisePlugin& plugin) {
  const uint64_t n = store.len();
  if (n == 0) return;
  dispatch_row_width(store.words_per_term(), [&](auto width) {
    const RowColumns<decltype(width)::value> rows(store);
    Coeff* c = store.coeffs.data();
    auto damp_chunk = [&](uint64_t, uint64_t begin, uint64_t end) {
      const size_t m = static_cast<size_t>(end - begin);
      std::vector<uint32_t> weights(m), active_modes(m, 0);
      std::vector<double> factors(m, 0.0);
      for (size_t j = 0; j < m; ++j)
        weights[j] = Kind::weight(rows.x_row(begin + j), rows.z_row(begin + j), rows.n_sites);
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
/// store gives −0.0. From 512 rows on, blocks of 4096 rows are summed in parallel, each in row order,
/// and the block sums added in block order, so the result does not depend on the pool.
template <TermKind Kind, NumericCoeff Coeff>
double expectation_value(const TermStore<Kind, Coeff>& store, std::span<const uint64_t> state) {
  const uint64_t n = store.len();
  if (n == 0) return -0.0;
  return dispatch_row_width(store.words_per_term(), [&](auto width) -> double {
    const RowColumns<decltype(width)::value> rows(store);
    const Coeff* c = store.coeffs.data();
    auto sum_rows = [&](uint64_t begin, uint64_t end, double r) {
      for (uint64_t i = begin; i < end; ++i) {
        const double v = Kind::basis_value(rows.x_row(i), rows.z_row(i), rows.n_sites, state);
        r = r + v * static_cast<double>(c[i]);
      }
      return r;
    };
    if (n <= kSerialRows) return sum_rows(0, n, -0.0);
    // Fixed blocks, each summed in row order, then the block sums in block order: the grouping depends
    // on the row count alone, so a run gives the same bits on every repetition and every pool size.
    constexpr uint64_t kBlockRows = 4096;
    const uint64_t n_blocks = (n + kBlockRows - 1) / kBlockRows;
    std::vector<double> block_sums(n_blocks);
    auto sum_blocks = [&](uint64_t begin, uint64_t end) {
      for (uint64_t b = begin; b < end; ++b)
        block_sums[b] = sum_rows(b * kBlockRows, std::min(n, (b + 1) * kBlockRows), -0.0);
    };
    if (worth_splitting(n, store.row_bytes())) {
      tasks::parallel_for(tbb::blocked_range<uint64_t>(0, n_blocks),
                          [&](const tbb::blocked_range<uint64_t>& r) { sum_blocks(r.begin(), r.end()); });
    } else {
      sum_blocks(0, n_blocks);
    }
    double total = -0.0;
    for (const double s : block_sums) total = total + s;
    return total;
  });
}

}  // namespace velkor
